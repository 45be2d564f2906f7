// The plain twins of every kernel: what each one does, in portable C++.
// They serve where no vector set is built or known, and the tests hold
// every vector kernel against them.
#include <cstring>

#include "block_runs.h"
#include "sets.h"

namespace nb::simd::scalar {

size_t line_span(const char *p, size_t n)
{
    // The C library's own searches are vectorised wherever it runs: one
    // for the line end, one for a NUL before it.
    const char *newline = static_cast<const char *>(memchr(p, '\n', n));
    size_t span = newline ? static_cast<size_t>(newline - p) : n;
    return strnlen(p, span);
}

size_t line_tabs(const char *p, size_t n, size_t *tabs, unsigned want, unsigned *found)
{
    unsigned got = 0;
    size_t i = 0;
    for (; i < n && p[i] != '\n' && p[i] != '\0'; i++)
        if (p[i] == '\t' && got < want)
            tabs[got++] = i;
    *found = got;
    return i;
}

uint64_t newlines_in_block(const char *block)
{
    uint64_t bits = 0;
    for (int i = 0; i < 64; i++)
        bits |= static_cast<uint64_t>(block[i] == '\n') << i;
    return bits;
}

namespace {

class PlainBlocks {
public:
    PlainBlocks(char marker1, char marker2) : marker1_(marker1), marker2_(marker2) {}

    bool masks(const char *block, BlockMasks *out) const
    {
        uint64_t newlines = 0, returns = 0, stoppers = 0;
        for (int i = 0; i < 64; i++) {
            char c = block[i];
            newlines |= static_cast<uint64_t>(c == '\n') << i;
            returns |= static_cast<uint64_t>(c == '\r') << i;
            stoppers |= static_cast<uint64_t>(c == '\0' || c == marker1_ || c == marker2_) << i;
        }
        return finish_masks(newlines, returns, stoppers, out);
    }

    static size_t pack(char *to, const char *block, uint64_t drops) { return pack_by_moves(to, block, drops); }
    static unsigned count(uint64_t bits) { return static_cast<unsigned>(__builtin_popcountll(bits)); }

private:
    char marker1_, marker2_;
};

// The letter each byte counts as (an index into the tally's totals), or
// kOther: a, c, g, t, n in either case, as the POSIX locale folds them.
constexpr unsigned char kOther = 5;
struct LetterTable {
    unsigned char of[256];
    constexpr LetterTable() : of()
    {
        for (unsigned char &letter : of)
            letter = kOther;
        const char letters[] = "acgtn";
        for (unsigned char i = 0; i < 5; i++) {
            of[static_cast<unsigned char>(letters[i])] = i;
            of[static_cast<unsigned char>(letters[i] - 'a' + 'A')] = i;
        }
    }
};
constexpr LetterTable kLetters;

} // namespace

size_t count_blocks(const char *p, size_t n, char marker1, char marker2, uint64_t *bases, uint64_t *lines)
{
    return count_runs<PlainBlocks>(p, n, marker1, marker2, bases, lines);
}

size_t pack_blocks(const char *p, size_t n, char marker1, char marker2, char *to, size_t room, size_t *written,
                   uint64_t *lines)
{
    return pack_runs<PlainBlocks>(p, n, marker1, marker2, to, room, written, lines);
}

void count_bases(nb_base_tally_t *tally, const char *bases, size_t n)
{
    uint64_t counts[6] = {};
    for (size_t i = 0; i < n; i++)
        counts[kLetters.of[static_cast<unsigned char>(bases[i])]]++;
    tally->a += counts[0];
    tally->c += counts[1];
    tally->g += counts[2];
    tally->t += counts[3];
    tally->n += counts[4];
}

uint64_t count_newlines(const char *p, size_t n)
{
    uint64_t count = 0;
    for (size_t i = 0; i < n; i++)
        count += p[i] == '\n';
    return count;
}

} // namespace nb::simd::scalar
