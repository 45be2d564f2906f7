// Where a VCF call lies on its chromosome: the stretch of its record, and
// the bases its alternate alleles change, as region queries weigh them.
#ifndef NORBEL_VCF_EXTENT_H
#define NORBEL_VCF_EXTENT_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "norbel.h"

namespace nb {

// A stretch of positions, 1-based and inclusive; between marks an
// insertion, which lies between from and to = from + 1 and touches a
// region only when the region holds both.
struct Stretch {
    int64_t from, to;
    bool between;
};

// The last base of the call's record: INFO/END where it is given (and not
// before POS), else POS + length(REF) - 1.
int64_t record_end(const nb_vcf_t *call);

// The stretches the call's alternate alleles change, into out (emptied
// first): the bases that differ for a substitution, the deleted bases of
// a deletion, the point of an insertion, the whole record for a symbolic
// allele (<DEL>, <*>) or a breakend.  An allele "*" or "." changes
// nothing.  False for a line with fewer than eight columns.
bool variant_stretches(const nb_vcf_t *call, std::vector<Stretch> *out);

} // namespace nb

#endif
