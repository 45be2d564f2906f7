// Whole numbers as the formats write them: GFF3 coordinates, VCF positions
// and the lengths and offsets of a samtools index.  One parser for all, run
// on every feature and call line, so it is kept small enough to inline.
#ifndef NORBEL_NUMBER_H
#define NORBEL_NUMBER_H

#include <cstddef>
#include <cstdint>

namespace nb {

// Reads the len bytes at text as a whole number into *value: decimal
// digits only (leading zeros are fine), no sign, no blanks, at most
// INT64_MAX.  Returns false, leaving *value alone, for anything else: an
// empty text, a sign, a byte that is not a digit, a value past INT64_MAX.
inline bool parse_count(const char *text, size_t len, int64_t *value)
{
    if (len == 0)
        return false;
    uint64_t n = 0;
    // Eighteen digits cannot pass INT64_MAX: only longer texts (positions
    // never are) need the check for overflow.  Two whole loops: one loop
    // split at digit eighteen ran 4% more instructions per VCF line.
    if (len <= 18) {
        for (size_t i = 0; i < len; i++) {
            unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
            if (digit > 9)
                return false;
            n = n * 10 + digit;
        }
        *value = static_cast<int64_t>(n);
        return true;
    }
    for (size_t i = 0; i < len; i++) {
        unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
        if (digit > 9 || n > (static_cast<uint64_t>(INT64_MAX) - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    *value = static_cast<int64_t>(n);
    return true;
}

} // namespace nb

#endif
