// Counting bases and line ends: the public faces of the door's counting
// kernels (simd/simd.h).
#include <cstring>

#include "norbel.h"
#include "simd/simd.h"

void nb_count_bases(nb_base_tally_t *tally, const char *bases, size_t n)
{
    nb::simd::kernels().count_bases(tally, bases, n);
}

void nb_count_bases_finish(nb_base_tally_t *tally)
{
    uint64_t *totals[5] = {&tally->a, &tally->c, &tally->g, &tally->t, &tally->n};
    for (int letter = 0; letter < 5; letter++)
        for (unsigned char count : tally->lanes[letter])
            *totals[letter] += count;
    memset(tally->lanes, 0, sizeof tally->lanes);
    tally->pending = 0;
}

uint64_t nb_count_newlines(const char *p, size_t n)
{
    return nb::simd::kernels().count_newlines(p, n);
}
