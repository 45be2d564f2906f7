// The wide kernels: 64 bytes at a time with AVX-512.  Every function here
// is built for the instructions that NORBEL_WIDE names, and runs only where
// the processor has every one of them (dispatch.cc asks, once); the rest
// of the library is built for the baseline processor.  A line's last
// bytes are read with a masked load, which touches nothing past its end.
#include <immintrin.h>

#include "block_runs.h"
#include "sets.h"

#define NORBEL_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi,bmi2")))

namespace nb::simd::wide {

namespace {

// The bytes of p[0, n) that a 64-byte look at p may take.
NORBEL_WIDE inline __mmask64 live_bytes(size_t n)
{
    return n >= 64 ? ~__mmask64{0} : _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(n));
}

// Bit i set when byte i is a line end or a NUL; bytes outside live are
// loaded as NULs, so they are masked out.
NORBEL_WIDE inline uint64_t stops_in(__m512i bytes, __mmask64 live)
{
    return (_mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\n')) | _mm512_testn_epi8_mask(bytes, bytes)) & live;
}

class WideBlocks {
public:
    // Every byte of a block is sorted in one table lookup on its low seven
    // bits: line end, carriage return, or stopper (NUL or marker).  Five
    // comparisons cost more than the lookup and two tests.
    NORBEL_WIDE WideBlocks(char marker1, char marker2) : marker1_(marker1), marker2_(marker2)
    {
        alignas(64) char kinds[128] = {};
        kinds[static_cast<unsigned char>('\n')] |= kLineEnd;
        kinds[static_cast<unsigned char>('\r')] |= kReturn;
        const char stoppers[] = {'\0', marker1, marker2};
        for (char stopper : stoppers)
            kinds[static_cast<unsigned char>(stopper) & 127] |= kStopper;
        low_ = _mm512_load_si512(kinds);
        high_ = _mm512_load_si512(kinds + 64);
    }

    NORBEL_WIDE bool masks(const char *block, BlockMasks *out) const
    {
        __m512i bytes = _mm512_loadu_si512(block);
        __m512i kinds = _mm512_permutex2var_epi8(low_, bytes, high_);
        uint64_t newlines = _mm512_test_epi8_mask(kinds, _mm512_set1_epi8(kLineEnd));
        // Bytes of 128 and up were sorted by their low bits alone.
        uint64_t odd = _mm512_test_epi8_mask(kinds, _mm512_set1_epi8(kReturn | kStopper)) | _mm512_movepi8_mask(bytes);
        if (odd == 0) {
            out->drops = newlines;
            out->returns = 0;
            return true;
        }
        uint64_t stoppers = _mm512_cmpeq_epi8_mask(bytes, _mm512_setzero_si512()) |
                            _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(marker1_)) |
                            _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(marker2_));
        return finish_masks(_mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\n')),
                            _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\r')), stoppers, out);
    }

    // The bases squeezed together in a register and stored as one block:
    // a compressing store straight to memory is slow on every core that
    // has it.
    NORBEL_WIDE static size_t pack(char *to, const char *block, uint64_t drops)
    {
        __m512i bases = _mm512_maskz_compress_epi8(~drops, _mm512_loadu_si512(block));
        _mm512_storeu_si512(to, bases);
        return 64 - static_cast<size_t>(_mm_popcnt_u64(drops));
    }

    NORBEL_WIDE static unsigned count(uint64_t bits) { return static_cast<unsigned>(_mm_popcnt_u64(bits)); }

private:
    static constexpr char kLineEnd = 1, kReturn = 2, kStopper = 4;
    __m512i low_, high_;
    char marker1_, marker2_;
};

} // namespace

NORBEL_WIDE size_t line_span(const char *p, size_t n)
{
    for (size_t at = 0; at < n; at += 64) {
        __mmask64 live = live_bytes(n - at);
        uint64_t stops = stops_in(_mm512_maskz_loadu_epi8(live, p + at), live);
        if (stops != 0)
            return at + static_cast<size_t>(__builtin_ctzll(stops));
    }
    return n;
}

NORBEL_WIDE size_t line_tabs(const char *p, size_t n, size_t *tabs, unsigned want, unsigned *found)
{
    unsigned got = 0;
    for (size_t at = 0; at < n; at += 64) {
        __mmask64 live = live_bytes(n - at);
        __m512i bytes = _mm512_maskz_loadu_epi8(live, p + at);
        uint64_t stops = stops_in(bytes, live);
        uint64_t tab_bits = got < want ? _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\t')) : 0;
        if (stops != 0)
            tab_bits &= (stops & -stops) - 1; // only the tabs before the stop
        for (; tab_bits != 0 && got < want; tab_bits &= tab_bits - 1)
            tabs[got++] = at + static_cast<size_t>(__builtin_ctzll(tab_bits));
        if (stops != 0) {
            *found = got;
            return at + static_cast<size_t>(__builtin_ctzll(stops));
        }
    }
    *found = got;
    return n;
}

NORBEL_WIDE uint64_t newlines_in_block(const char *block)
{
    return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(block), _mm512_set1_epi8('\n'));
}

NORBEL_WIDE size_t count_blocks(const char *p, size_t n, char marker1, char marker2, uint64_t *bases,
                                uint64_t *lines)
{
    return count_runs<WideBlocks>(p, n, marker1, marker2, bases, lines);
}

NORBEL_WIDE size_t pack_blocks(const char *p, size_t n, char marker1, char marker2, char *to, size_t room,
                               size_t *written, uint64_t *lines)
{
    return pack_runs<WideBlocks>(p, n, marker1, marker2, to, room, written, lines);
}

// A letter's hits in 64 bytes are one mask, counted with one instruction:
// no counters to carry between calls, so the tally's lanes stay unused.
NORBEL_WIDE void count_bases(nb_base_tally_t *tally, const char *bases, size_t n)
{
    const __m512i lower = _mm512_set1_epi8(0x20), a = _mm512_set1_epi8('a'), c = _mm512_set1_epi8('c'),
                  g = _mm512_set1_epi8('g'), t = _mm512_set1_epi8('t'), nn = _mm512_set1_epi8('n');
    uint64_t counts[5] = {};
    for (size_t at = 0; at < n; at += 64) {
        // 'A'..'Z' to 'a'..'z'; no other byte lands on a, c, g, t, n (nor
        // does a NUL outside the live bytes).
        __m512i chunk = _mm512_or_si512(_mm512_maskz_loadu_epi8(live_bytes(n - at), bases + at), lower);
        counts[0] += _mm_popcnt_u64(_mm512_cmpeq_epi8_mask(chunk, a));
        counts[1] += _mm_popcnt_u64(_mm512_cmpeq_epi8_mask(chunk, c));
        counts[2] += _mm_popcnt_u64(_mm512_cmpeq_epi8_mask(chunk, g));
        counts[3] += _mm_popcnt_u64(_mm512_cmpeq_epi8_mask(chunk, t));
        counts[4] += _mm_popcnt_u64(_mm512_cmpeq_epi8_mask(chunk, nn));
    }
    tally->a += counts[0];
    tally->c += counts[1];
    tally->g += counts[2];
    tally->t += counts[3];
    tally->n += counts[4];
}

NORBEL_WIDE uint64_t count_newlines(const char *p, size_t n)
{
    const __m512i newline = _mm512_set1_epi8('\n');
    uint64_t count = 0;
    for (size_t at = 0; at < n; at += 64)
        count += _mm_popcnt_u64(
            _mm512_cmpeq_epi8_mask(_mm512_maskz_loadu_epi8(live_bytes(n - at), p + at), newline));
    return count;
}

} // namespace nb::simd::wide
