// The narrow counting kernels, in the compiler's own 16-byte vectors:
// counting needs no movemask, so the same code is SSE2 on x86-64 and NEON
// on AArch64.
//
// Hits are counted per lane in byte-wide counters (a hit compares as all
// ones, -1, so it is subtracted), and added into 64-bit totals before a
// counter can wrap: 255 steps of 16 bytes at most.
#include <cstring>

#include "sets.h"

namespace nb::simd::vec16 {

namespace {

typedef unsigned char bytes16 __attribute__((vector_size(16)));

// The sum of the sixteen byte counts at lanes, as two words: pairs first,
// so that no partial sum outgrows its bits.
uint64_t sum_lanes(const unsigned char *lanes)
{
    uint64_t halves[2], sum = 0;
    memcpy(halves, lanes, sizeof halves);
    for (uint64_t half : halves) {
        half = (half & 0x00ff00ff00ff00ff) + ((half >> 8) & 0x00ff00ff00ff00ff);
        sum += (half * 0x0001000100010001) >> 48;
    }
    return sum;
}

bytes16 load(const char *p)
{
    bytes16 bytes;
    memcpy(&bytes, p, sizeof bytes);
    return bytes;
}

} // namespace

// Of the letters only a, c, g, t and n count, case folded as in the POSIX
// locale.  The tally's lanes keep the byte counters between calls, so that
// a short piece (a read of 150 bases) costs no sum of its own.
void count_bases(nb_base_tally_t *tally, const char *bases, size_t n)
{
    bytes16 hits[5];
    memcpy(hits, tally->lanes, sizeof hits);
    unsigned steps = tally->pending;
    auto count = [&](bytes16 chunk) {
        chunk |= 0x20; // 'A'..'Z' to 'a'..'z'; no other byte lands on a, c, g, t, n
        hits[0] -= reinterpret_cast<bytes16>(chunk == 'a');
        hits[1] -= reinterpret_cast<bytes16>(chunk == 'c');
        hits[2] -= reinterpret_cast<bytes16>(chunk == 'g');
        hits[3] -= reinterpret_cast<bytes16>(chunk == 't');
        hits[4] -= reinterpret_cast<bytes16>(chunk == 'n');
        if (++steps == 255) {
            uint64_t *totals[5] = {&tally->a, &tally->c, &tally->g, &tally->t, &tally->n};
            for (int letter = 0; letter < 5; letter++) {
                unsigned char lanes[16];
                memcpy(lanes, &hits[letter], sizeof lanes);
                *totals[letter] += sum_lanes(lanes);
                hits[letter] = bytes16{};
            }
            steps = 0;
        }
    };
    size_t at = 0;
    for (; n - at >= 16; at += 16)
        count(load(bases + at));
    if (at < n && n >= 16) {
        // The last sixteen bytes, those counted already masked out.
        const bytes16 lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        count(load(bases + n - 16) & reinterpret_cast<bytes16>(lane >= static_cast<unsigned char>(16 - (n - at))));
    } else if (at < n) {
        char padded[16] = {}; // NULs, which are no letter
        memcpy(padded, bases, n);
        count(load(padded));
    }
    memcpy(tally->lanes, hits, sizeof hits);
    tally->pending = steps;
}

// Calls are about a hundred bytes long, too short for a memchr call per
// line to pay off: the newlines of a whole buffer are counted in one go.
uint64_t count_newlines(const char *p, size_t n)
{
    uint64_t count = 0;
    while (n >= 16) {
        bytes16 sums = {};
        size_t blocks = n / 16 < 255 ? n / 16 : 255;
        n -= blocks * 16;
        for (; blocks > 0; blocks--, p += 16)
            sums -= reinterpret_cast<bytes16>(load(p) == '\n');
        unsigned char lanes[16];
        memcpy(lanes, &sums, sizeof lanes);
        count += sum_lanes(lanes);
    }
    for (; n > 0; n--, p++)
        count += *p == '\n';
    return count;
}

} // namespace nb::simd::vec16
