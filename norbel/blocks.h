// Taking the bases of a long record a 64-byte block at a time.
//
// Inside a record most blocks hold nothing but bases and line ends.  Such
// a block is taken whole: a mask says which bytes are no bases (a line
// end, or a "\r" just before one) and they are squeezed out, with no work
// per line.  Where the processor can squeeze a block in one instruction
// (AVX-512 VBMI2) it does; elsewhere each run of bases between two line
// ends is copied as one fixed 64-byte move.
#ifndef NORBEL_BLOCKS_H
#define NORBEL_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(NORBEL_PORTABLE_BLOCKS)
#include <immintrin.h>
#define NORBEL_WIDE_BLOCKS 1
#else
#define NORBEL_WIDE_BLOCKS 0
#endif

namespace nb {

// Bytes that must be readable from a block's start for it to be taken
// (the fixed moves read past the block), and that a destination must have
// free.
constexpr ptrdiff_t kBlockReach = 128;

// A block's bytes that are no bases: the line ends and each "\r" just
// before one, and how many of them are such returns.  The line ends are
// counted from the two, with no count of their own.
struct BlockMasks {
    uint64_t drops;
    unsigned returns;
};

// Completes the masks from the bytes equal to '\n', to '\r', and to a NUL
// or a marker.  False when the block is not plain: it holds a NUL or a
// marker (any line may begin a record), or it ends in a "\r" whose line
// end, if any, lies in the next block.
inline bool finish_masks(uint64_t newlines, uint64_t returns, uint64_t stoppers, BlockMasks *out)
{
    if (stoppers != 0 || (returns >> 63) != 0)
        return false;
    uint64_t line_returns = returns & (newlines >> 1);
    out->drops = newlines | line_returns;
    out->returns = static_cast<unsigned>(__builtin_popcountll(line_returns));
    return true;
}

// A kernel is made for one pair of markers and then looks at blocks:
// masks(block, &masks) is false when the block is not plain, pack(to,
// block, drops) writes its bases at to (kBlockReach bytes free there, and
// readable from block) and returns how many, count(bits) counts bits.
class PortableBlocks {
public:
    PortableBlocks(char marker1, char marker2) : marker1_(marker1), marker2_(marker2) {}

    bool masks(const char *block, BlockMasks *out) const
    {
        uint64_t newlines = 0, returns = 0, stoppers = 0;
#if defined(__SSE2__)
        const __m128i nl = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), nul = _mm_setzero_si128(),
                      m1 = _mm_set1_epi8(marker1_), m2 = _mm_set1_epi8(marker2_);
        for (int k = 0; k < 4; k++) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * k));
            __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(bytes, nul),
                                        _mm_or_si128(_mm_cmpeq_epi8(bytes, m1), _mm_cmpeq_epi8(bytes, m2)));
            newlines |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, nl))))
                        << (16 * k);
            returns |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, cr))))
                       << (16 * k);
            stoppers |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(stop))) << (16 * k);
        }
#else
        for (int i = 0; i < 64; i++) {
            char c = block[i];
            newlines |= static_cast<uint64_t>(c == '\n') << i;
            returns |= static_cast<uint64_t>(c == '\r') << i;
            stoppers |= static_cast<uint64_t>(c == '\0' || c == marker1_ || c == marker2_) << i;
        }
#endif
        return finish_masks(newlines, returns, stoppers, out);
    }

    static size_t pack(char *to, const char *block, uint64_t drops)
    {
        char *at = to;
        unsigned from = 0;
        for (; drops != 0; drops &= drops - 1) {
            unsigned drop = static_cast<unsigned>(__builtin_ctzll(drops));
            memcpy(at, block + from, 64);
            at += drop - from;
            from = drop + 1;
        }
        memcpy(at, block + from, 64);
        return static_cast<size_t>(at - to) + (64 - from);
    }

    static unsigned count(uint64_t bits) { return static_cast<unsigned>(__builtin_popcountll(bits)); }

private:
    char marker1_, marker2_;
};

#if NORBEL_WIDE_BLOCKS
#define NORBEL_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi,bmi2")))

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
        uint64_t odd = _mm512_test_epi8_mask(kinds, _mm512_set1_epi8(kReturn | kStopper)) |
                       _mm512_movepi8_mask(bytes);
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

// True when this processor (and its system) has the wide blocks' instructions.
inline bool wide_blocks_usable()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt");
}
#endif

// Takes plain blocks from p while kBlockReach bytes lie before end, into
// out, adding their line ends to *lines.  Returns where it stopped: p
// itself when the first block is not plain.  Out is either a counter
// (copies false; count(n) adds n bases) or a destination: open(&limit)
// gives where to write, with kBlockReach bytes free up to limit and
// beyond (NULL when there is no room), and close(at) keeps what was
// written up to at.
template <typename Blocks, typename Out>
__attribute__((always_inline)) inline char *take_plain_blocks(char *p, const char *end, char marker1,
                                                              char marker2, Out &out, uint64_t *lines)
{
    const Blocks blocks(marker1, marker2);
    uint64_t ends = 0;
    BlockMasks masks;
    if constexpr (Out::copies) {
        // The place written stays in a register: through out it would be
        // loaded and stored again for every block.
        char *limit = nullptr;
        char *at = nullptr;
        while (end - p >= kBlockReach && blocks.masks(p, &masks)) {
            if (at >= limit) {
                if (at != nullptr)
                    out.close(at);
                at = out.open(&limit);
                if (at == nullptr)
                    break;
            }
            at += Blocks::pack(at, p, masks.drops);
            ends += Blocks::count(masks.drops) - masks.returns;
            p += 64;
        }
        if (at != nullptr)
            out.close(at);
    } else {
        size_t bases = 0;
        while (end - p >= kBlockReach && blocks.masks(p, &masks)) {
            unsigned dropped = Blocks::count(masks.drops);
            bases += 64 - dropped;
            ends += dropped - masks.returns;
            p += 64;
        }
        out.count(bases);
    }
    *lines += ends;
    return p;
}

} // namespace nb

#endif
