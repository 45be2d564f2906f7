biofilters_unit_test(norbel_test norbel/norbel_test.cc)
biofilters_unit_test(genome_test norbel/genome_test.cc)
biofilters_unit_test(blocks_test norbel/blocks_test.cc)
target_include_directories(blocks_test PRIVATE ${PROJECT_SOURCE_DIR}/norbel)
