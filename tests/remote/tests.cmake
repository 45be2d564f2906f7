# The programs over URLs, against a server of the test's own on 127.0.0.1
# (tests/remote/server.py, python3's standard library).
add_executable(remote_test remote/remote_test.cc)
# The test asks htslib where the index says a site's block lies.
target_include_directories(remote_test PRIVATE ${HTS_INCLUDE_DIR})
target_link_libraries(remote_test PRIVATE program_runner GTest::gtest_main ${HTS_LIBRARY})
target_compile_definitions(remote_test PRIVATE
  REMOTE_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/remote/server.py")
add_dependencies(remote_test ${BIOFILTERS_PROGRAMS})
add_test(NAME remote_test COMMAND remote_test)
set_tests_properties(remote_test PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
