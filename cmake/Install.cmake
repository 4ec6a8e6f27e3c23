# What `cmake --install` puts where, and the Debian packages that cpack makes
# of it: zarn-books (the program, zarn_proc_dev, manuals, completions) and
# zarn-proc-sdk-dev (the client library for other programs).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zarn_books RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# A tool for development and tests, not for everyday use: kept off PATH.
install(TARGETS zarn_proc_dev RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zarn_books COMPONENT runtime)

# Files made from the sources at configure time, so that installing a
# component never depends on which targets were built: gzip as Debian
# compresses (best, no name or time stamp).
function(zarn_gzip source compressed)
  get_filename_component(folder ${compressed} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND gzip -9 -n -c ${source} OUTPUT_FILE ${compressed} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Manual pages, with the project's version put in.
set(manual_pages "")
foreach(page zarn_books.1 zarn_proc_dev.1)
  configure_file(man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  zarn_gzip(${PROJECT_BINARY_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz)
  list(APPEND manual_pages ${PROJECT_BINARY_DIR}/man/${page}.gz)
endforeach()
install(FILES ${manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

install(FILES completions/zarn_books.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zarn_books COMPONENT runtime)
install(FILES completions/zarn_proc_dev.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zarn_proc_dev COMPONENT runtime)

# The client library. Its headers install as they lie in the sources, under
# include/zarn_proc_sdk/ (the transport's in include/zarn_proc_sdk/openrpc/,
# the protocol's in include/zarn_proc_sdk/protocol/), with the version header
# that the build writes beside them, so that #include
# <zarn_proc_sdk/factory.hpp> works with the compiler's default include path.
install(TARGETS zarn_text zarn_proc_sdk_openrpc zarn_proc_sdk_protocol zarn_proc_sdk EXPORT zarn_proc_sdk_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
        FILE_SET generated_headers DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# As a CMake package: find_package(zarn_proc_sdk CONFIG).
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zarn_proc_sdk)
install(EXPORT zarn_proc_sdk_targets NAMESPACE zarn_proc_sdk:: FILE zarn_proc_sdkTargets.cmake
        DESTINATION ${package_dir} COMPONENT development)
configure_package_config_file(cmake/zarn_proc_sdkConfig.cmake.in ${PROJECT_BINARY_DIR}/zarn_proc_sdkConfig.cmake
                              INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zarn_proc_sdkConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zarn_proc_sdkConfig.cmake ${PROJECT_BINARY_DIR}/zarn_proc_sdkConfigVersion.cmake
              cmake/zarn_proc_sdkUtf8proc.cmake
        DESTINATION ${package_dir} COMPONENT development)

# As a pkg-config package. Its folders are written when it is installed,
# from the prefix it goes to (cmake --install --prefix, or /usr for the
# packages), so that they come out as /usr/include and /usr/lib/..., which
# pkg-config leaves out of the flags as the system's own.
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(ZARN_PC_PREFIX "@ZARN_PC_PREFIX@")  # kept for the install step
configure_file(cmake/zarn_proc_sdk.pc.in ${PROJECT_BINARY_DIR}/packaging/zarn_proc_sdk.pc.in @ONLY)
install(CODE "
  set(ZARN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/packaging/zarn_proc_sdk.pc.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/installed/zarn_proc_sdk.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/installed/zarn_proc_sdk.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${pkgconfig_dir}\")
  " COMPONENT development)

# The examples of the reference manual, as files to build.
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zarn-proc-sdk-dev/examples
        COMPONENT development)

# Licence and changelog, in each package's documentation folder as Debian
# wants them. The changelog's latest entry is the version being built.
file(STRINGS packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^zarn-books \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${changelog_head}', but the project's version is "
                      "${PROJECT_VERSION}: add an entry for it")
endif()
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog)
zarn_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${changelog_gz})
foreach(pair runtime:zarn-books development:zarn-proc-sdk-dev)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES packaging/copyright ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME zarn-books)
set(CPACK_PACKAGE_VENDOR "The zarn_books authors")
# Each package's description starts with its own summary line. cpack puts
# the project's summary before both unless it is cpack's default one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE zarn-books)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/StripForPackages.cmake)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME zarn-books)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Zarn Books service lifecycle manager\nInstalls, starts, stops and inspects the Zarn Books document system\nunder the process manager zarn_proc; with zarn_proc_dev, a process\nmanager for development and tests.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME zarn-proc-sdk-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libboost1.81-dev, libboost-json1.81-dev, libfmt-dev, libutf8proc-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "C++ client library of the zarn_proc process manager\nTyped JSON-RPC calls to the zarn_proc process manager over its Unix\nsocket, with a coroutine API (Boost.Asio) and a blocking one, and the\noperations that start a service and stop it and wait until it got there.\nStatic libraries, headers, a CMake package and a pkg-config file.")
include(CPack)
