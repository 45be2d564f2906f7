# quorix units.  The open test compresses its own inputs.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
find_library(ZSTD_LIBRARY zstd REQUIRED)
find_path(ZSTD_INCLUDE_DIR zstd.h REQUIRED)

biofilters_unit_test(quorix_open_test quorix/open_test.cc)
target_include_directories(quorix_open_test PRIVATE ${ZSTD_INCLUDE_DIR})
target_link_libraries(quorix_open_test PRIVATE
  ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA ${ZSTD_LIBRARY})

# Seeks in compressed files that the real tools wrote.
biofilters_unit_test(quorix_seek_test quorix/seek_test.cc)

biofilters_unit_test(quorix_utils_test quorix/utils_test.cc)

biofilters_unit_test(quorix_cli_test quorix/cli_test.cc)
target_compile_definitions(quorix_cli_test PRIVATE QX_TEST_VERSION="${PROJECT_VERSION}")

# -o: the program's output written to a file in every format, whole or not
# at all.
biofilters_unit_test(quorix_output_test quorix/output_test.cc)
