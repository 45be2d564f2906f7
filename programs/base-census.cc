// base-census: length and base-composition statistics for each FASTA or
// FASTQ input, plain or compressed.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s [-T|--tabular] [fastx ...] (none or \"-\": standard input)\n";

// What one input's report is made of.
struct Census {
    uint64_t seq_count, base_total, min_len, max_len;
    double sum_sq_len;
    nb_base_tally_t tally;
};

// Counts one sequence of seq_len bases.
static void add_sequence(Census *census, uint64_t seq_len)
{
    ++census->seq_count;
    census->base_total += seq_len;
    // Past 2^32 the integer square would wrap; the double product keeps
    // its magnitude.
    if (seq_len < (UINT64_C(1) << 32))
        census->sum_sq_len += static_cast<double>(seq_len * seq_len);
    else
        census->sum_sq_len += static_cast<double>(seq_len) * static_cast<double>(seq_len);
    if (seq_len > census->max_len)
        census->max_len = seq_len;
    if (seq_len < census->min_len)
        census->min_len = seq_len;
}

// Reads one input to its end into *census.  Returns EX_OK, EX_DATAERR (a
// read error, reported) or EX_NOINPUT (cannot open, reported).
static int take_census(const char *name, Census *census)
{
    // Of the letters only a, c, g, t and n are reported, case folded as in
    // the POSIX locale; every other byte is part of the base total alone.
    nb_seq_sink *count_bases = [](void *context, const char *bases, size_t n) {
        nb_count_bases(static_cast<nb_base_tally_t *>(context), bases, n);
    };

    nb_fastx_t fastx_rec;
    FILE *stream;
    int status;

    *census = Census{0, 0, UINT64_MAX, 0, 0.0, {}};
    if ((stream = qx_open_input("base-census", name)) == NULL)
        return EX_NOINPUT;

    memset(&fastx_rec, 0, sizeof fastx_rec);
    nb_fastx_init(&fastx_rec, stream);
    while ((status = nb_fastx_read_streamed(&fastx_rec, stream, count_bases, &census->tally)) ==
           NB_RECORD)
        add_sequence(census, nb_fastx_seq_len(&fastx_rec));
    // Said before the close: a decompressing stream knows what was wrong
    // with its data only while it is open.
    if (status != NB_END)
        qx_error("Error reading file: base-census", name, fastx_rec.where.error_line,
                 qx_read_cause(stream, fastx_rec.where.cause, errno));

    if (stream != stdin)
        qx_fclose(stream);
    nb_fastx_free(&fastx_rec);
    if (status != NB_END)
        return EX_DATAERR;
    nb_count_bases_finish(&census->tally);
    return EX_OK;
}

// Writes the report of one input: a block of labelled lines or, when
// tabular, one tab-separated line.
static void print_report(FILE *out, const char *name, const Census *census, bool tabular)
{
    double bases = static_cast<double>(census->base_total);
    double seqs = static_cast<double>(census->seq_count);
    double mean = bases / seqs;
    double variance = (census->sum_sq_len / seqs) - mean * mean;
    double std_dev = sqrt(variance);
    const nb_base_tally_t &tally = census->tally;
    const uint64_t counts[] = {tally.a, tally.c, tally.g, tally.t, tally.n, tally.c + tally.g};
    static const char *const labels[] = {"A:", "C:", "G:", "T:", "N:", "GC:"};

    if (tabular) {
        qx_printf(out, "%s\t%" PRIu64 "\t%" PRIu64 "\t%0.2f\t%0.2f\t%" PRIu64 "\t%" PRIu64, name,
                  census->seq_count, census->base_total, mean, std_dev, census->min_len,
                  census->max_len);
        for (uint64_t count : counts)
            qx_printf(out, "\t%" PRIu64 "\t%0.2f", count,
                      (static_cast<double>(count) * 100.0) / bases);
        qx_put(out, "\n", 1);
        return;
    }
    qx_printf(out,
              "\nFilename:           %s\n"
              "Sequences:          %" PRIu64 "\n"
              "Bases:              %" PRIu64 "\n"
              "Mean-length:        %0.2f\n"
              "Standard-deviation: %0.2f\n"
              "Min-length:         %" PRIu64 "\n"
              "Max-length:         %" PRIu64 "\n",
              name, census->seq_count, census->base_total, mean, std_dev, census->min_len,
              census->max_len);
    for (int letter = 0; letter < 6; ++letter)
        qx_printf(out, "%-20s%" PRIu64 " (%0.2f%%)\n", labels[letter], counts[letter],
                  (static_cast<double>(counts[letter]) * 100.0) / bases);
}

int main(int argc, char *argv[])
{
    static const char *const flags[] = {"-T", "--tabular", NULL};
    static const char *const standard_input[] = {"-"};
    Census census;
    int tabular = 0, first, status = EX_OK;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "base-census -T reads.fq.gz genome.fa", flags,
                       &tabular);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    if (tabular)
        qx_printf(out, "file\tnum_seqs\tsum_len\tavg_len\tstd_len\tmin_len\tmax_len\tA\tA_pct"
                       "\tC\tC_pct\tG\tG_pct\tT\tT_pct\tN\tN_pct\tGC\tGC_pct\n");
    // The first input that fails ends the run; later ones are not opened,
    // nor is anything read once the output has failed.
    for (int i = 0; i < input_count && status == EX_OK && !qx_output_failed(out); ++i) {
        status = take_census(inputs[i], &census);
        if (status == EX_OK)
            print_report(out, inputs[i], &census, tabular);
    }
    return qx_finish(status);
}
