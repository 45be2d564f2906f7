// The narrow line kernels: 16 bytes at a time with SSE2, which every
// x86-64 processor has, so that they need no check before they run.
#include <emmintrin.h>

#include <cstring>

#include "block_runs.h"
#include "sets.h"

namespace nb::simd::sse2 {

namespace {

// Bit i set when p[i] is a or b, for the 16 bytes at p.
inline unsigned either16(const char *p, __m128i a, __m128i b)
{
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, a), _mm_cmpeq_epi8(bytes, b))));
}

// The same for the 64 bytes at block.
inline uint64_t either64(const char *block, __m128i a, __m128i b)
{
    uint64_t bits = 0;
    for (int k = 0; k < 4; k++)
        bits |= static_cast<uint64_t>(either16(block + 16 * k, a, b)) << (16 * k);
    return bits;
}

class NarrowBlocks {
public:
    NarrowBlocks(char marker1, char marker2) : marker1_(_mm_set1_epi8(marker1)), marker2_(_mm_set1_epi8(marker2)) {}

    bool masks(const char *block, BlockMasks *out) const
    {
        uint64_t newlines = 0, returns = 0, stoppers = 0;
        const __m128i nl = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), nul = _mm_setzero_si128();
        for (int k = 0; k < 4; k++) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * k));
            __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(bytes, nul),
                                        _mm_or_si128(_mm_cmpeq_epi8(bytes, marker1_), _mm_cmpeq_epi8(bytes, marker2_)));
            newlines |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, nl))))
                        << (16 * k);
            returns |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, cr))))
                       << (16 * k);
            stoppers |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(stop))) << (16 * k);
        }
        return finish_masks(newlines, returns, stoppers, out);
    }

    static size_t pack(char *to, const char *block, uint64_t drops) { return pack_by_moves(to, block, drops); }
    static unsigned count(uint64_t bits) { return static_cast<unsigned>(__builtin_popcountll(bits)); }

private:
    __m128i marker1_, marker2_;
};

} // namespace

size_t line_span(const char *p, size_t n)
{
    const __m128i newline = _mm_set1_epi8('\n'), nul = _mm_setzero_si128();
    size_t at = 0;
    for (; n - at >= 64; at += 64) {
        uint64_t stops = either64(p + at, newline, nul);
        if (stops != 0)
            return at + static_cast<size_t>(__builtin_ctzll(stops));
    }
    for (; n - at >= 16; at += 16) {
        unsigned stops = either16(p + at, newline, nul);
        if (stops != 0)
            return at + static_cast<size_t>(__builtin_ctz(stops));
    }
    while (at < n && p[at] != '\n' && p[at] != '\0')
        at++;
    return at;
}

// The line's end, a NUL and its first tabs are looked for in the same 16
// bytes at once, instead of a pass for each.
size_t line_tabs(const char *p, size_t n, size_t *tabs, unsigned want, unsigned *found)
{
    const __m128i newline = _mm_set1_epi8('\n'), nul = _mm_setzero_si128(), tab = _mm_set1_epi8('\t');
    unsigned got = 0;
    size_t at = 0;
    for (; n - at >= 16; at += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
        unsigned stops = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, newline), _mm_cmpeq_epi8(bytes, nul))));
        unsigned tab_bits = got < want ? static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, tab))) : 0;
        if (stops != 0)
            tab_bits &= (stops & -stops) - 1; // only the tabs before the stop
        for (; tab_bits != 0 && got < want; tab_bits &= tab_bits - 1)
            tabs[got++] = at + static_cast<size_t>(__builtin_ctz(tab_bits));
        if (stops != 0) {
            *found = got;
            return at + static_cast<size_t>(__builtin_ctz(stops));
        }
    }
    // The last few bytes, one at a time.
    for (; at < n && p[at] != '\n' && p[at] != '\0'; at++)
        if (p[at] == '\t' && got < want)
            tabs[got++] = at;
    *found = got;
    return at;
}

uint64_t newlines_in_block(const char *block)
{
    const __m128i newline = _mm_set1_epi8('\n');
    return either64(block, newline, newline);
}

size_t count_blocks(const char *p, size_t n, char marker1, char marker2, uint64_t *bases, uint64_t *lines)
{
    return count_runs<NarrowBlocks>(p, n, marker1, marker2, bases, lines);
}

size_t pack_blocks(const char *p, size_t n, char marker1, char marker2, char *to, size_t room, size_t *written,
                   uint64_t *lines)
{
    return pack_runs<NarrowBlocks>(p, n, marker1, marker2, to, room, written, lines);
}

} // namespace nb::simd::sse2
