// base-census: length and base-composition statistics for each FASTA or
// FASTQ input, plain or compressed.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s [-T|--tabular] [fastx ...] (none or \"-\": standard input)\n";

// Reads one input to its end and prints its report, as a block of labelled
// lines or, when tabular, as one tab-separated line.  Returns 0, 65 (read
// error, no report) or 66 (cannot open).
static int census_file(const char *name, bool tabular)
{
    // Of the letters only a, c, g, t and n are reported, case folded as in
    // the POSIX locale; every other byte is part of the base total alone.
    // The bases are looked at sixteen at a time: a byte-wide hit counter per
    // letter and lane, added into 64-bit totals before it can wrap.
    typedef unsigned char bytes16 __attribute__((vector_size(16)));
    enum { kA, kC, kG, kT, kN, kCounted };
    struct Tally {
        bytes16 hits[kCounted];
        unsigned steps;  // since the hits were last added up
        uint64_t totals[kCounted];
    };
    nb_seq_sink *count_bases = [](void *context, const char *bases, size_t n) {
        Tally *tally = static_cast<Tally *>(context);
        bytes16 a = tally->hits[kA], c = tally->hits[kC], g = tally->hits[kG],
                t = tally->hits[kT], nn = tally->hits[kN];
        unsigned steps = tally->steps;
        auto count = [&](bytes16 chunk) {
            chunk |= 0x20;  // 'A'..'Z' to 'a'..'z'; no other byte lands on a, c, g, t, n
            a -= reinterpret_cast<bytes16>(chunk == 'a');
            c -= reinterpret_cast<bytes16>(chunk == 'c');
            g -= reinterpret_cast<bytes16>(chunk == 'g');
            t -= reinterpret_cast<bytes16>(chunk == 't');
            nn -= reinterpret_cast<bytes16>(chunk == 'n');
            if (++steps == 255) {
                bytes16 *hits[kCounted] = {&a, &c, &g, &t, &nn};
                for (int letter = 0; letter < kCounted; ++letter) {
                    // The sixteen byte counts, summed as two words: pairs
                    // first, so that no partial sum outgrows its bits.
                    uint64_t halves[2];
                    memcpy(halves, hits[letter], sizeof halves);
                    for (uint64_t half : halves) {
                        half = (half & 0x00ff00ff00ff00ff) + ((half >> 8) & 0x00ff00ff00ff00ff);
                        tally->totals[letter] += (half * 0x0001000100010001) >> 48;
                    }
                    *hits[letter] = bytes16{};
                }
                steps = 0;
            }
        };
        bytes16 chunk = {};
        size_t at = 0;
        for (; n - at >= 16; at += 16) {
            memcpy(&chunk, bases + at, 16);
            count(chunk);
        }
        if (at < n && n >= 16) {
            // The last sixteen bytes, those counted already masked out.
            const bytes16 lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
            memcpy(&chunk, bases + n - 16, 16);
            count(chunk & reinterpret_cast<bytes16>(lane >= static_cast<unsigned char>(16 - (n - at))));
        } else if (at < n) {
            memcpy(&chunk, bases, n);  // padded with NULs, which are no letter
            count(chunk);
        }
        tally->hits[kA] = a;
        tally->hits[kC] = c;
        tally->hits[kG] = g;
        tally->hits[kT] = t;
        tally->hits[kN] = nn;
        tally->steps = steps;
    };

    nb_fastx_t fastx_rec;
    FILE *stream;
    uint64_t seq_count = 0, base_total = 0;
    uint64_t min_len = UINT64_MAX, max_len = 0;
    Tally tally = {};
    double sum_sq_len = 0.0;
    int status;

    if ((stream = qx_open_input("base-census", name)) == NULL)
        return 66;

    memset(&fastx_rec, 0, sizeof fastx_rec);
    nb_fastx_init(&fastx_rec, stream);
    while ((status = nb_fastx_read_streamed(&fastx_rec, stream, count_bases, &tally)) ==
           NB_RECORD) {
        uint64_t seq_len = nb_fastx_seq_len(&fastx_rec);
        ++seq_count;
        base_total += seq_len;
        // Past 2^32 the integer square would wrap; the double product
        // keeps its magnitude.
        if (seq_len < (UINT64_C(1) << 32))
            sum_sq_len += static_cast<double>(seq_len * seq_len);
        else
            sum_sq_len += static_cast<double>(seq_len) * static_cast<double>(seq_len);
        if (seq_len > max_len)
            max_len = seq_len;
        if (seq_len < min_len)
            min_len = seq_len;
    }
    // Said before the close: a decompressing stream knows what was wrong
    // with its data only while it is open.
    if (status != NB_END)
        qx_error("Error reading file: base-census", name, fastx_rec.where.error_line,
                 qx_read_cause(stream, fastx_rec.where.cause, errno));

    if (stream != stdin)
        qx_fclose(stream);
    nb_fastx_free(&fastx_rec);
    if (status != NB_END)
        return 65;

    for (int letter = 0; letter < kCounted; ++letter)
        for (int lane = 0; lane < 16; ++lane)
            tally.totals[letter] += tally.hits[letter][lane];  // the counts not yet added up

    double bases = static_cast<double>(base_total);
    double seqs = static_cast<double>(seq_count);
    double mean = bases / seqs;
    double variance = (sum_sq_len / seqs) - mean * mean;
    double std_dev = sqrt(variance);
    uint64_t a = tally.totals[kA], c = tally.totals[kC], g = tally.totals[kG],
             t = tally.totals[kT], n = tally.totals[kN], gc = c + g;

    if (tabular) {
        printf("%s\t%lu\t%lu\t%0.2f\t%0.2f\t%lu\t%lu", name, seq_count, base_total, mean, std_dev,
               min_len, max_len);
        for (uint64_t count : {a, c, g, t, n, gc})
            printf("\t%lu\t%0.2f", count, (static_cast<double>(count) * 100.0) / bases);
        putchar('\n');
        return 0;
    }
    printf("\nFilename:           %s\n", name);
    printf("Sequences:          %lu\n", seq_count);
    printf("Bases:              %lu\n", base_total);
    printf("Mean-length:        %0.2f\n", mean);
    printf("Standard-deviation: %0.2f\n", std_dev);
    printf("Min-length:         %lu\n", min_len);
    printf("Max-length:         %lu\n", max_len);
    printf("A:                  %lu (%0.2f%%)\n", a, (static_cast<double>(a) * 100.0) / bases);
    printf("C:                  %lu (%0.2f%%)\n", c, (static_cast<double>(c) * 100.0) / bases);
    printf("G:                  %lu (%0.2f%%)\n", g, (static_cast<double>(g) * 100.0) / bases);
    printf("T:                  %lu (%0.2f%%)\n", t, (static_cast<double>(t) * 100.0) / bases);
    printf("N:                  %lu (%0.2f%%)\n", n, (static_cast<double>(n) * 100.0) / bases);
    printf("GC:                 %lu (%0.2f%%)\n", gc, (static_cast<double>(gc) * 100.0) / bases);
    return 0;
}

int main(int argc, char *argv[])
{
    static const char *const flags[] = {"-T", "--tabular", NULL};
    int tabular = 0, first, status = 0;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "base-census -T reads.fq.gz genome.fa", flags,
                       &tabular);
    qx_stdio_buffers(1 << 17);
    if (tabular)
        printf("file\tnum_seqs\tsum_len\tavg_len\tstd_len\tmin_len\tmax_len\tA\tA_pct\tC\tC_pct"
               "\tG\tG_pct\tT\tT_pct\tN\tN_pct\tGC\tGC_pct\n");
    if (first == argc)
        status = census_file("-", tabular);
    // The first input that fails ends the run; later ones are not opened,
    // nor is anything read once the output has failed.
    for (int i = first; i < argc && status == 0 && !ferror(stdout); ++i)
        status = census_file(argv[i], tabular);
    return qx_exit_status(argv[0], status, ferror(stdout) ? errno : 0);
}
