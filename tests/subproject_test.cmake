# Configures tests/subproject, a project that adds this one with
# add_subdirectory, in a fresh folder and without Doxygen, and builds the
# parent's own targets whose names the client library's parts once had.
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DGENERATOR=... -DCXX_COMPILER=... -P subproject_test.cmake
file(REMOVE_RECURSE ${BINARY_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/subproject -B ${BINARY_DIR} -G ${GENERATOR}
                        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DZARN_SOURCE_DIR=${SOURCE_DIR}
                        -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON
                RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "a project that adds this one does not configure")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target openrpc protocol RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the parent's own targets do not build")
endif()
