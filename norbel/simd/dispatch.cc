// Which kernel set this process runs: the one place that asks the
// processor what it has, once, when the library loads.
//
// The build says which sets it holds (CMake, from the target processor and
// BIOFILTERS_NO_INTRINSICS): NORBEL_SIMD_X86 the SSE2 and AVX-512 kernels,
// NORBEL_SIMD_VEC16 the counting kernels in the compiler's vectors.  The
// plain twins are always there.
#include <cstdlib>
#include <cstring>

#include "sets.h"
#include "simd.h"

namespace nb::simd {

namespace {

constexpr Kernels kScalar = {"scalar",
                             scalar::line_span,
                             scalar::line_tabs,
                             scalar::newlines_in_block,
                             scalar::count_blocks,
                             scalar::pack_blocks,
                             scalar::count_bases,
                             scalar::count_newlines};

#if NORBEL_SIMD_X86
constexpr Kernels kNarrow = {"narrow",
                             sse2::line_span,
                             sse2::line_tabs,
                             sse2::newlines_in_block,
                             sse2::count_blocks,
                             sse2::pack_blocks,
                             vec16::count_bases,
                             vec16::count_newlines};

constexpr Kernels kWide = {"wide",
                           wide::line_span,
                           wide::line_tabs,
                           wide::newlines_in_block,
                           wide::count_blocks,
                           wide::pack_blocks,
                           wide::count_bases,
                           wide::count_newlines};

// True when the processor has every instruction the wide kernels use, and
// the system saves the 512-bit registers across task switches (which
// __builtin_cpu_supports checks along with the instructions).
bool wide_usable()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}
#elif NORBEL_SIMD_VEC16
// No line kernels in vectors for this processor yet: lines are found by
// the plain twins (the C library's own searches), bases and line ends
// counted in the compiler's vectors.
constexpr Kernels kNarrow = {"narrow",
                             scalar::line_span,
                             scalar::line_tabs,
                             scalar::newlines_in_block,
                             scalar::count_blocks,
                             scalar::pack_blocks,
                             vec16::count_bases,
                             vec16::count_newlines};
#endif

// The widest set the processor can run, unless BIOFILTERS_CPU asks for
// less: "baseline" the narrow set (what every processor of the
// architecture has), "scalar" the plain twins.  Any other value is the
// default.
const Kernels &choose()
{
    const char *cpu = getenv("BIOFILTERS_CPU");
    if (cpu && strcmp(cpu, "scalar") == 0)
        return kScalar;
#if NORBEL_SIMD_X86
    bool baseline = cpu && strcmp(cpu, "baseline") == 0;
    if (!baseline && wide_usable())
        return kWide;
#endif
#if NORBEL_SIMD_X86 || NORBEL_SIMD_VEC16
    return kNarrow;
#else
    return kScalar;
#endif
}

} // namespace

constinit const Kernels *active = &kScalar;

namespace {

// Made when the library loads, before main and before any call into it.
struct ChooseAtLoad {
    ChooseAtLoad() { active = &choose(); }
} const choose_at_load;

} // namespace

Usable usable_kernels()
{
    Usable usable = {{&kScalar, nullptr, nullptr}, 1};
#if NORBEL_SIMD_X86 || NORBEL_SIMD_VEC16
    usable.sets[usable.count++] = &kNarrow;
#endif
#if NORBEL_SIMD_X86
    if (wide_usable())
        usable.sets[usable.count++] = &kWide;
#endif
    return usable;
}

} // namespace nb::simd
