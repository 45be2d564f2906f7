// The vector door: every norbel kernel that looks at many bytes in one
// step, behind one table of function pointers.
//
// Each kernel has a plain scalar twin (scalar.cc) that says what it does
// and serves where no vector code is built (BIOFILTERS_NO_INTRINSICS) or
// known.  The vector sets are narrow (16-byte: SSE2, which every x86-64
// has, and the compiler's own vectors for counting, which are NEON on
// AArch64) and wide (AVX-512 with VBMI2, x86-64 only).  Which set runs is
// chosen once, when the library loads (dispatch.cc), from what the
// processor and its system offer; BIOFILTERS_CPU=baseline in the
// environment keeps the narrow set, BIOFILTERS_CPU=scalar the twins.
// Callers go through kernels(): no hot loop asks the processor anything.
//
// Nothing outside this folder includes an intrinsics header or asks the
// processor what it has.
#ifndef NORBEL_SIMD_H
#define NORBEL_SIMD_H

#include <cstddef>
#include <cstdint>

#include "norbel.h"

namespace nb::simd {

// Bytes that must be readable from where a run of plain blocks starts for
// its first block to be taken (the fixed moves read past a block), and
// that a destination must have free past its room.
constexpr size_t kBlockReach = 128;

struct Kernels {
    // The set's name, for tests and reports: "scalar", "narrow", "wide".
    const char *name;

    // How many bytes of p[0, n) come before the first '\n' or NUL: n when
    // there is none.  A line's end and a NUL in it are found in one look.
    size_t (*line_span)(const char *p, size_t n);

    // As line_span, and the offsets from p of the first tabs before that
    // stop, up to want of them, in tabs; *found says how many were stored.
    // For a call line: its end and its first columns in one look.
    size_t (*line_tabs)(const char *p, size_t n, size_t *tabs, unsigned want, unsigned *found);

    // Bit i set when block[i] is '\n', for the 64 bytes at block.
    uint64_t (*newlines_in_block)(const char *block);

    // Plain blocks: 64 bytes of a record's sequence lines holding no NUL,
    // no marker (any line may begin a record) and no "\r" as their last
    // byte (its line end, if any, lies in the next block).  Their bases are
    // every byte but the line ends and each "\r" just before one.
    //
    // count_blocks takes plain blocks from p while kBlockReach bytes of
    // p[0, n) lie ahead, adds their bases to *bases and their line ends to
    // *lines, and returns how many bytes it took (0 when the first block is
    // not plain).
    size_t (*count_blocks)(const char *p, size_t n, char marker1, char marker2, uint64_t *bases,
                           uint64_t *lines);
    // pack_blocks does the same, writing the bases at to while fewer than
    // room bytes are written (kBlockReach bytes past to + room may be
    // written too), and adds to *written how many it kept.
    size_t (*pack_blocks)(const char *p, size_t n, char marker1, char marker2, char *to, size_t room,
                          size_t *written, uint64_t *lines);

    // Adds the letters of bases[0, n) to the tally (see nb_count_bases).
    void (*count_bases)(nb_base_tally_t *tally, const char *bases, size_t n);

    // The number of '\n' bytes in p[0, n).
    uint64_t (*count_newlines)(const char *p, size_t n);
};

// The set this process runs, chosen when the library loads; until then
// (in a static initialiser elsewhere, say) the plain twins serve.
extern const Kernels *active;

inline const Kernels &kernels()
{
    return *active;
}

// Every set of this build that this processor can run, the plain twins
// first, and how many there are: for tests that hold each against them.
struct Usable {
    const Kernels *sets[3];
    size_t count;
};
Usable usable_kernels();

} // namespace nb::simd

#endif
