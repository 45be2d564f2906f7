# A table of cases for every program of the suite: a program without one
# is a build error.
foreach(program IN LISTS BIOFILTERS_PROGRAMS)
  if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/${program}_test.cc)
    message(FATAL_ERROR "tests/programs/${program}_test.cc is missing")
  endif()
  biofilters_program_test(${program})
endforeach()
