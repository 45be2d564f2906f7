biofilters_unit_test(norbel_test norbel/norbel_test.cc)
biofilters_unit_test(genome_test norbel/genome_test.cc)
