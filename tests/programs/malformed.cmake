# Malformed input run through every program end to end.
add_executable(malformed_test programs/malformed_test.cc)
target_link_libraries(malformed_test PRIVATE program_runner GTest::gtest_main)
add_dependencies(malformed_test ${BIOFILTERS_PROGRAMS})
add_test(NAME malformed_test COMMAND malformed_test)
# The programs keep their records until exit on purpose.  The peak memory
# checked is the program's own: AddressSanitizer's quarantine of freed
# blocks (256 MB by default, and decoding frees a slot of text at every
# step) is kept small so that it does not count.
set_tests_properties(malformed_test PROPERTIES ENVIRONMENT
                     "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16")
