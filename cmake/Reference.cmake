# The reference manual of the client library: Doxygen's HTML from the
# comments of the installed headers (the HEADERS file sets), in
# build/.../reference/html, installed with the library. A warning, such as
# a public declaration without its comment, fails the build.
include(GNUInstallDirs)
find_package(Doxygen 1.9 REQUIRED doxygen)

set(reference_headers "")
foreach(target zarn_proc_sdk openrpc)
  get_target_property(headers ${target} HEADER_SET)
  get_target_property(folder ${target} SOURCE_DIR)
  foreach(header IN LISTS headers)
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${folder})
    list(APPEND reference_headers ${header})
  endforeach()
endforeach()
set(reference_mainpage ${PROJECT_SOURCE_DIR}/zarn_proc_sdk/reference.md)
set(reference_dir ${PROJECT_BINARY_DIR}/reference)
list(JOIN reference_headers " " reference_inputs)
string(APPEND reference_inputs " ${reference_mainpage}")
configure_file(cmake/Doxyfile.in ${reference_dir}/Doxyfile @ONLY)

add_custom_command(
  OUTPUT ${reference_dir}/html/index.html
  # A fresh folder each time, so that no page of a removed declaration stays.
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${reference_dir}/html
  COMMAND Doxygen::doxygen ${reference_dir}/Doxyfile
  DEPENDS ${reference_headers} ${reference_mainpage} ${reference_dir}/Doxyfile
  COMMENT "Writing the reference manual of zarn_proc_sdk"
  VERBATIM)
add_custom_target(zarn_proc_sdk_reference ALL DEPENDS ${reference_dir}/html/index.html)

install(DIRECTORY ${reference_dir}/html/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zarn-proc-sdk-dev/html
        COMPONENT development)
# Registered with doc-base, so that documentation browsers list it.
install(FILES packaging/zarn-proc-sdk-dev.doc-base DESTINATION ${CMAKE_INSTALL_DATADIR}/doc-base
        RENAME zarn-proc-sdk-dev COMPONENT development)
