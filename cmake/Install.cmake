# What `cmake --install` puts where, and the Debian packages that cpack makes
# of it: zarn-books (the program, zarn_proc_dev, manuals, completions) and
# zarn-proc-sdk-dev (the client library for other programs).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zarn_books RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# A tool for development and tests, not for everyday use: kept off PATH.
install(TARGETS zarn_proc_dev RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zarn_books COMPONENT runtime)

# Manual pages, compressed as Debian installs them.
set(manual_pages "")
foreach(page zarn_books.1 zarn_proc_dev.1)
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
  list(APPEND manual_pages ${compressed})
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${manual_pages})
install(FILES ${manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

install(FILES completions/zarn_books.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zarn_books COMPONENT runtime)
install(FILES completions/zarn_proc_dev.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zarn_proc_dev COMPONENT runtime)

# The client library as a CMake package: find_package(zarn_proc_sdk CONFIG).
install(TARGETS zarn_text openrpc zarn_proc_sdk EXPORT zarn_proc_sdk_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zarn_proc_sdk)
install(EXPORT zarn_proc_sdk_targets NAMESPACE zarn_proc_sdk:: FILE zarn_proc_sdkTargets.cmake
        DESTINATION ${package_dir} COMPONENT development)
configure_package_config_file(cmake/zarn_proc_sdkConfig.cmake.in ${PROJECT_BINARY_DIR}/zarn_proc_sdkConfig.cmake
                              INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zarn_proc_sdkConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zarn_proc_sdkConfig.cmake ${PROJECT_BINARY_DIR}/zarn_proc_sdkConfigVersion.cmake
        DESTINATION ${package_dir} COMPONENT development)

set(CPACK_PACKAGE_NAME zarn-books)
set(CPACK_PACKAGE_VENDOR "Zarn Books developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zarn Books service lifecycle manager")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zarn Books developers <zarn-books@localhost>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME zarn-books)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Installs, starts, stops and inspects the Zarn Books document system\nunder the process manager zarn_proc; with zarn_proc_dev, a process\nmanager for development and tests.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME zarn-proc-sdk-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libboost1.81-dev, libboost-json1.81-dev, libfmt-dev, libutf8proc-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "C++ client library of the zarn_proc process manager: typed JSON-RPC calls\nover its Unix socket and the operations that start and stop a service.")
include(CPack)
