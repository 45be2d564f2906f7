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
# The units that go through norbel's vector kernels, labelled "kernels":
# the test command runs them again on the narrow set and on the plain
# twins (BIOFILTERS_CPU).  quorix has no kernels to choose.
set_property(TEST norbel_test genome_test regions_test simd_test APPEND PROPERTY LABELS kernels)
