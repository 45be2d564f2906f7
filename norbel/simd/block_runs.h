// Taking the bases of a long record a 64-byte block at a time: the loop
// every kernel set shares, made for one set's way of sorting a block's
// bytes and squeezing out its line ends.  Private to the door.
//
// Inside a record most blocks hold nothing but bases and line ends.  Such
// a block is taken whole: a mask says which bytes are no bases (a line
// end, or a "\r" just before one) and they are squeezed out, with no work
// per line.
#ifndef NORBEL_SIMD_BLOCK_RUNS_H
#define NORBEL_SIMD_BLOCK_RUNS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd.h"

namespace nb::simd {

// A block's bytes that are no bases: the line ends and each "\r" just
// before one, and how many of them are such returns.  The line ends are
// counted from the two, with no count of their own.
struct BlockMasks {
    uint64_t drops;
    unsigned returns;
};

// Completes the masks from the bytes equal to '\n', to '\r', and to a NUL
// or a marker.  False when the block is not plain.
inline bool finish_masks(uint64_t newlines, uint64_t returns, uint64_t stoppers, BlockMasks *out)
{
    if (stoppers != 0 || (returns >> 63) != 0)
        return false;
    uint64_t line_returns = returns & (newlines >> 1);
    out->drops = newlines | line_returns;
    out->returns = static_cast<unsigned>(__builtin_popcountll(line_returns));
    return true;
}

// Squeezes a block without vector instructions: each run of bases between
// two line ends is copied as one fixed 64-byte move, which needs no call.
// Writes the bases at to (kBlockReach bytes free there, and readable from
// block) and returns how many.
__attribute__((always_inline)) inline size_t pack_by_moves(char *to, const char *block, uint64_t drops)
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

// A Blocks type is made for one pair of markers and then looks at blocks:
// masks(block, &masks) is false when the block is not plain, pack(to,
// block, drops) squeezes it as pack_by_moves does, count(bits) counts bits.

template <typename Blocks>
__attribute__((always_inline)) inline size_t count_runs(const char *p, size_t n, char marker1, char marker2,
                                                        uint64_t *bases, uint64_t *lines)
{
    const Blocks blocks(marker1, marker2);
    uint64_t kept = 0, ends = 0;
    size_t at = 0;
    BlockMasks masks;
    while (n - at >= kBlockReach && blocks.masks(p + at, &masks)) {
        unsigned dropped = Blocks::count(masks.drops);
        kept += 64 - dropped;
        ends += dropped - masks.returns;
        at += 64;
    }
    *bases += kept;
    *lines += ends;
    return at;
}

template <typename Blocks>
__attribute__((always_inline)) inline size_t pack_runs(const char *p, size_t n, char marker1, char marker2,
                                                       char *to, size_t room, size_t *written, uint64_t *lines)
{
    const Blocks blocks(marker1, marker2);
    // The place written stays in a register: through *written it would be
    // loaded and stored again for every block.
    char *out = to;
    const char *limit = to + room;
    uint64_t ends = 0;
    size_t at = 0;
    BlockMasks masks;
    while (out < limit && n - at >= kBlockReach && blocks.masks(p + at, &masks)) {
        out += Blocks::pack(out, p + at, masks.drops);
        ends += Blocks::count(masks.drops) - masks.returns;
        at += 64;
    }
    *written += static_cast<size_t>(out - to);
    *lines += ends;
    return at;
}

} // namespace nb::simd

#endif
