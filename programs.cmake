# The programs of the suite, named once in programs/list.txt.  A listed
# program whose source is missing stops the build: nothing vanishes quietly.
file(STRINGS ${PROJECT_SOURCE_DIR}/programs/list.txt BIOFILTERS_PROGRAMS REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/programs/list.txt)

foreach(program IN LISTS BIOFILTERS_PROGRAMS)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/programs/${program}.cc)
    message(FATAL_ERROR "programs/list.txt names ${program}, but programs/${program}.cc is missing")
  endif()
  biofilters_program(${program})
endforeach()

# Only fastq-dedup hashes sequences.
find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
find_library(XXHASH_LIBRARY xxhash REQUIRED)
find_path(UTHASH_INCLUDE_DIR uthash.h REQUIRED)
target_include_directories(fastq-dedup PRIVATE ${XXHASH_INCLUDE_DIR} ${UTHASH_INCLUDE_DIR})
target_link_libraries(fastq-dedup PRIVATE ${XXHASH_LIBRARY})
