// Finding line ends many bytes at a time.  Sequence lines are tens of
// bytes long, too short for a memchr call per line to pay off: the line
// ends of a whole 64-byte block are found in one look.
#ifndef NORBEL_BYTESCAN_H
#define NORBEL_BYTESCAN_H

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nb {

// Bit i set when block[i] is a or b, for the 64 bytes at block.
inline uint64_t bytes_in_block(const char *block, char a, char b)
{
    uint64_t bits = 0;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
    for (int k = 0; k < 4; k++) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * k));
        unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, va), _mm_cmpeq_epi8(bytes, vb))));
        bits |= static_cast<uint64_t>(hits) << (16 * k);
    }
#else
    for (int i = 0; i < 64; i++)
        bits |= static_cast<uint64_t>(block[i] == a || block[i] == b) << i;
#endif
    return bits;
}

} // namespace nb

#endif
