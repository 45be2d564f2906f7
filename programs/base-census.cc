// base-census: length and base-composition statistics for each FASTA or
// FASTQ input, plain or compressed.
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s [-T|--tabular] [fastx ...] (none or \"-\": standard input)\n";

// Reads one input to its end and prints its report, as a block of labelled
// lines or, when tabular, as one tab-separated line.  Returns 0, 65 (read
// error, no report) or 66 (cannot open).
static int census_file(const char *name, bool tabular)
{
    // Counters 0..25 are the letters a..z with case folded as in the POSIX
    // locale; every other byte (digits, '-', '*', '.', bytes of 128 and up)
    // lands in the extra counter, which is part of no printed count.
    enum { kLetters = 26, kOther = kLetters };
    static constexpr std::array<unsigned char, 256> counter_of = [] {
        std::array<unsigned char, 256> table{};
        for (int c = 0; c < 256; ++c)
            table[c] = kOther;
        for (int c = 0; c < kLetters; ++c) {
            table['a' + c] = static_cast<unsigned char>(c);
            table['A' + c] = static_cast<unsigned char>(c);
        }
        return table;
    }();
    typedef uint64_t lanes_t[4][kLetters + 1];
    // The sequence comes in pieces as the reader meets it, so that memory
    // stays bounded however long a record is.  Four sets of counters take
    // turns, so that a run of one base does not wait on the same counter
    // byte after byte.
    nb_seq_sink *count_bases = [](void *context, const char *bases, size_t n) {
        uint64_t(*lanes)[kLetters + 1] = *static_cast<lanes_t *>(context);
        const unsigned char *p = reinterpret_cast<const unsigned char *>(bases);
        const unsigned char *end = p + n;
        for (; end - p >= 4; p += 4) {
            ++lanes[0][counter_of[p[0]]];
            ++lanes[1][counter_of[p[1]]];
            ++lanes[2][counter_of[p[2]]];
            ++lanes[3][counter_of[p[3]]];
        }
        for (; p < end; ++p)
            ++lanes[0][counter_of[*p]];
    };

    nb_fastx_t fastx_rec;
    FILE *stream;
    uint64_t seq_count = 0, base_total = 0;
    uint64_t min_len = UINT64_MAX, max_len = 0;
    uint64_t letter_counters[kLetters + 1] = {0};
    lanes_t lane_counters = {};
    double sum_sq_len = 0.0;
    int status;

    if ((stream = qx_open_input("base-census", name)) == NULL)
        return 66;

    memset(&fastx_rec, 0, sizeof fastx_rec);
    nb_fastx_init(&fastx_rec, stream);
    while ((status = nb_fastx_read_streamed(&fastx_rec, stream, count_bases, &lane_counters)) ==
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

    for (const auto &lane : lane_counters)
        for (int i = 0; i <= kLetters; ++i)
            letter_counters[i] += lane[i];

    double bases = static_cast<double>(base_total);
    double seqs = static_cast<double>(seq_count);
    double mean = bases / seqs;
    double variance = (sum_sq_len / seqs) - mean * mean;
    double std_dev = sqrt(variance);
    uint64_t a = letter_counters['a' - 'a'], c = letter_counters['c' - 'a'],
             g = letter_counters['g' - 'a'], t = letter_counters['t' - 'a'],
             n = letter_counters['n' - 'a'], gc = c + g;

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
    qx_stdio_buffers(1 << 18);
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
