// The kernels of each set, as dispatch.cc lays them out in tables (see
// simd.h for what each does).  Private to the door: callers go through
// kernels().
#ifndef NORBEL_SIMD_SETS_H
#define NORBEL_SIMD_SETS_H

#include <cstddef>
#include <cstdint>

#include "norbel.h"

namespace nb::simd {

// The plain twins: every kernel, in portable C++ (scalar.cc).
namespace scalar {
size_t line_span(const char *p, size_t n);
size_t line_tabs(const char *p, size_t n, size_t *tabs, unsigned want, unsigned *found);
uint64_t newlines_in_block(const char *block);
size_t count_blocks(const char *p, size_t n, char marker1, char marker2, uint64_t *bases, uint64_t *lines);
size_t pack_blocks(const char *p, size_t n, char marker1, char marker2, char *to, size_t room, size_t *written,
                   uint64_t *lines);
void count_bases(nb_base_tally_t *tally, const char *bases, size_t n);
uint64_t count_newlines(const char *p, size_t n);
} // namespace scalar

// 16 bytes at a time with SSE2, which every x86-64 processor has (sse2.cc).
namespace sse2 {
size_t line_span(const char *p, size_t n);
size_t line_tabs(const char *p, size_t n, size_t *tabs, unsigned want, unsigned *found);
uint64_t newlines_in_block(const char *block);
size_t count_blocks(const char *p, size_t n, char marker1, char marker2, uint64_t *bases, uint64_t *lines);
size_t pack_blocks(const char *p, size_t n, char marker1, char marker2, char *to, size_t room, size_t *written,
                   uint64_t *lines);
} // namespace sse2

// 16 bytes at a time in the compiler's own vectors, which counting can use
// without a movemask, so that they serve every architecture alike: SSE2 on
// x86-64, NEON on AArch64 (vec16.cc).
namespace vec16 {
void count_bases(nb_base_tally_t *tally, const char *bases, size_t n);
uint64_t count_newlines(const char *p, size_t n);
} // namespace vec16

// 64 bytes at a time with AVX-512 (F, BW, VBMI, VBMI2), BMI and BMI2 and
// POPCNT (avx512.cc); run only where the processor has every one of them.
namespace wide {
size_t line_span(const char *p, size_t n);
size_t line_tabs(const char *p, size_t n, size_t *tabs, unsigned want, unsigned *found);
uint64_t newlines_in_block(const char *block);
size_t count_blocks(const char *p, size_t n, char marker1, char marker2, uint64_t *bases, uint64_t *lines);
size_t pack_blocks(const char *p, size_t n, char marker1, char marker2, char *to, size_t room, size_t *written,
                   uint64_t *lines);
void count_bases(nb_base_tally_t *tally, const char *bases, size_t n);
uint64_t count_newlines(const char *p, size_t n);
} // namespace wide

} // namespace nb::simd

#endif
