// The region set's insides, shared by regions.cc (building and asking it)
// and vcf_index.cc (asking the index for each of its spans).
#ifndef NORBEL_REGIONS_INTERNAL_H
#define NORBEL_REGIONS_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "norbel.h"
#include "vcf_extent.h"

namespace nb {

struct Span {
    int64_t from, to;
};

struct Chrom {
    std::string name;
    std::vector<Span> spans; // sorted and merged once the set is complete
    // Only the whole of a list's piece with a colon, such as HLA-A*01:01,
    // as a name: a file that knows it has that chromosome wanted.
    bool whole_piece = false;
};

// Sorts each chromosome's spans and joins those that overlap or touch, so
// that a lookup is one binary search and an index is asked once per span.
void merge_regions(nb_regions_t *regions);

} // namespace nb

struct nb_regions {
    std::vector<nb::Chrom> chroms;
    std::unordered_map<std::string, size_t> by_name;
    bool merged = true;
    // Calls come grouped by chromosome: the last name looked up is kept,
    // so that most calls cost one string comparison and a binary search.
    std::string last_name;
    const nb::Chrom *last = nullptr;
    bool looked_up = false;

    int overlap = NB_OVERLAP_POS;
    std::vector<nb::Stretch> stretches; // a call's, reused
    // What the file being read holds, for a word when no region's
    // chromosome is in it: its first chromosome names (from its index, or
    // from the calls read), and whether any is a region's.
    std::vector<std::string> file_names;
    bool file_has_wanted = false;
    std::string file_last; // the chromosome of the last call looked at

    // Notes a chromosome of the file: one of its first names, and whether
    // a region is on it.
    void note_file_name(const char *name);
};

#endif
