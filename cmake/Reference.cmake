# The reference manual of the client library: Doxygen's HTML from the
# comments of the installed headers (the HEADERS file sets), in
# build/.../reference/html, installed with the library. A warning, such as
# a public declaration without its comment, fails the build.
include(GNUInstallDirs)
find_package(Doxygen 1.9 REQUIRED doxygen)

set(reference_headers "")
foreach(target zarn_proc_sdk zarn_proc_sdk_protocol)
  get_target_property(folder ${target} SOURCE_DIR)
  get_target_property(header_sets ${target} INTERFACE_HEADER_SETS)
  foreach(header_set IN LISTS header_sets)
    if(header_set STREQUAL "HEADERS")
      get_target_property(headers ${target} HEADER_SET)
    else()
      get_target_property(headers ${target} HEADER_SET_${header_set})
    endif()
    foreach(header IN LISTS headers)
      cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${folder})
      list(APPEND reference_headers ${header})
    endforeach()
  endforeach()
endforeach()
set(reference_mainpage ${PROJECT_SOURCE_DIR}/zarn_proc_sdk/reference.md)
# The examples page shows the examples' sources as they are installed.
set(reference_pages ${reference_mainpage} ${PROJECT_SOURCE_DIR}/zarn_proc_sdk/examples.md)
file(GLOB_RECURSE reference_examples CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.cpp)
set(reference_dir ${PROJECT_BINARY_DIR}/reference)
list(JOIN reference_headers " " reference_inputs)
list(JOIN reference_pages " " reference_page_inputs)
string(APPEND reference_inputs " ${reference_page_inputs}")
configure_file(cmake/Doxyfile.in ${reference_dir}/Doxyfile @ONLY)

add_custom_command(
  OUTPUT ${reference_dir}/html/index.html
  # A fresh folder each time, so that no page of a removed declaration stays.
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${reference_dir}/html
  COMMAND Doxygen::doxygen ${reference_dir}/Doxyfile
  DEPENDS ${reference_headers} ${reference_pages} ${reference_examples} ${reference_dir}/Doxyfile
  COMMENT "Writing the reference manual of zarn_proc_sdk"
  VERBATIM)
add_custom_target(zarn_proc_sdk_reference ALL DEPENDS ${reference_dir}/html/index.html)

install(DIRECTORY ${reference_dir}/html/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zarn-proc-sdk-dev/html
        COMPONENT development)
# Registered with doc-base, so that documentation browsers list it.
install(FILES packaging/zarn-proc-sdk-dev.doc-base DESTINATION ${CMAKE_INSTALL_DATADIR}/doc-base
        RENAME zarn-proc-sdk-dev COMPONENT development)
