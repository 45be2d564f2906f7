biofilters_unit_test(norbel_test norbel/norbel_test.cc)
biofilters_unit_test(genome_test norbel/genome_test.cc)
biofilters_unit_test(regions_test norbel/regions_test.cc)
# It writes bgzip genomes and their .gzi with htslib.
target_include_directories(genome_test PRIVATE ${HTS_INCLUDE_DIR})
target_link_libraries(genome_test PRIVATE ${HTS_LIBRARY})
# The private parser of positions and counts, header-only.
biofilters_unit_test(number_test norbel/number_test.cc)
target_include_directories(number_test PRIVATE ${PROJECT_SOURCE_DIR}/norbel)
# The vector door's own copy, so that every kernel set is held against
# the plain twins, not only the one the library chose.
biofilters_unit_test(simd_test norbel/simd_test.cc)
target_link_libraries(simd_test PRIVATE norbel_simd)
