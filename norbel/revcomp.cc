// The reverse complement of a stretch of nucleotides, for features on the
// minus strand: one table lookup a byte, from the back.
#include <array>
#include <cstddef>

#include "norbel.h"

namespace {

// Every byte to itself but the IUPAC nucleotide codes, each to its
// complement in the same case.
constexpr std::array<unsigned char, 256> complement_table()
{
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; c++)
        t[static_cast<size_t>(c)] = static_cast<unsigned char>(c);
    const char pairs[][2] = {{'A', 'T'}, {'C', 'G'}, {'R', 'Y'}, {'K', 'M'},
                             {'B', 'V'}, {'D', 'H'}, {'S', 'S'}, {'W', 'W'},
                             {'N', 'N'}};
    for (const auto &p : pairs) {
        const int lower = 'a' - 'A';
        t[static_cast<size_t>(p[0])] = static_cast<unsigned char>(p[1]);
        t[static_cast<size_t>(p[1])] = static_cast<unsigned char>(p[0]);
        t[static_cast<size_t>(p[0] + lower)] = static_cast<unsigned char>(p[1] + lower);
        t[static_cast<size_t>(p[1] + lower)] = static_cast<unsigned char>(p[0] + lower);
    }
    // RNA's U pairs with A; A goes to T, as in DNA.
    t['U'] = 'A';
    t['u'] = 'a';
    return t;
}

constexpr std::array<unsigned char, 256> kComplement = complement_table();

} // namespace

void nb_reverse_complement(char *out, const char *bases, size_t n)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(bases) + n;
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<char>(kComplement[*--in]);
}
