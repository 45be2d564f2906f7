# A table of cases for every program of the suite: a program without one
# is a build error.
foreach(program IN LISTS BIOFILTERS_PROGRAMS)
  if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/${program}_test.cc)
    message(FATAL_ERROR "tests/programs/${program}_test.cc is missing")
  endif()
  biofilters_program_test(${program})
endforeach()
# feature-slice's table writes bgzip genomes and their indexes with htslib.
target_include_directories(feature-slice_test PRIVATE ${HTS_INCLUDE_DIR})
target_link_libraries(feature-slice_test PRIVATE ${HTS_LIBRARY})
# What every program does alike (help, version, options, lost writes), run
# over every program of programs/list.txt.
add_executable(common_test programs/common_test.cc)
target_link_libraries(common_test PRIVATE program_runner GTest::gtest_main)
target_compile_definitions(common_test PRIVATE
  SUITE_PROGRAM_LIST="${PROJECT_SOURCE_DIR}/programs/list.txt"
  SUITE_VERSION="${PROJECT_VERSION}")
add_dependencies(common_test ${BIOFILTERS_PROGRAMS})
add_test(NAME common_test COMMAND common_test)
# The programs keep their records until exit on purpose.
set_tests_properties(common_test PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
# -o FILE over every program of programs/list.txt: the file in every
# format, whole or not at all.
add_executable(output_test programs/output_test.cc)
target_link_libraries(output_test PRIVATE program_runner GTest::gtest_main)
target_compile_definitions(output_test PRIVATE
  OUTPUT_TEST_PROGRAM_LIST="${PROJECT_SOURCE_DIR}/programs/list.txt")
add_dependencies(output_test ${BIOFILTERS_PROGRAMS})
add_test(NAME output_test COMMAND output_test)
set_tests_properties(output_test PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
# site-filter's table makes bgzip files and their indexes with htslib.
target_include_directories(site-filter_test PRIVATE ${HTS_INCLUDE_DIR})
target_link_libraries(site-filter_test PRIVATE ${HTS_LIBRARY})
