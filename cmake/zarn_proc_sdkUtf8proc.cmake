# utf8proc, whose Unicode tables the library's text part uses inside, as the
# imported target zarn_proc_sdk::utf8proc. Found without pkg-config, the same
# way by the build and by the installed CMake package.
if(NOT TARGET zarn_proc_sdk::utf8proc)
  find_path(ZARN_PROC_SDK_UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
  find_library(ZARN_PROC_SDK_UTF8PROC_LIBRARY utf8proc REQUIRED)
  add_library(zarn_proc_sdk::utf8proc UNKNOWN IMPORTED)
  set_target_properties(zarn_proc_sdk::utf8proc PROPERTIES IMPORTED_LOCATION "${ZARN_PROC_SDK_UTF8PROC_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${ZARN_PROC_SDK_UTF8PROC_INCLUDE_DIR}")
endif()
