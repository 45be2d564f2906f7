// base-census: length and base-composition statistics for each FASTA or
// FASTQ input, plain or compressed.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s [-T|--tabular] [-a|--all] [fastx ...] (none or \"-\": standard input)\n";

// Reads are mostly shorter than this: their lengths are counted in place.
static const uint64_t kShortLength = 1 << 14;

// What one input's report is made of.  The lengths are kept as a
// histogram, so that N50 and the quartiles come out exact in memory that
// grows with the number of distinct lengths, not with the number of reads.
// qual_counts counts each quality byte of the FASTQ records.
struct Census {
    uint64_t seq_count, base_total, min_len, max_len;
    double sum_sq_len;
    nb_base_tally_t tally;
    bool all;
    std::vector<uint64_t> short_lengths;
    std::map<uint64_t, uint64_t> long_lengths;
    // Four tallies of the quality bytes, taken in turn: a run of one
    // quality does not wait on its own last count.
    uint64_t qual_counts[4][256], qual_total;
    bool fastq;
};

// The lengths in increasing order with the number of sequences of each.
typedef std::vector<std::pair<uint64_t, uint64_t>> Histogram;

// Counts one sequence of seq_len bases.
static void add_sequence(Census *census, uint64_t seq_len)
{
    if (census->all) {
        if (seq_len < kShortLength)
            ++census->short_lengths[seq_len];
        else
            ++census->long_lengths[seq_len];
    }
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

    bool all = census->all;
    census->seq_count = census->base_total = census->max_len = census->qual_total = 0;
    census->fastq = false;
    census->min_len = UINT64_MAX;
    census->sum_sq_len = 0.0;
    census->tally = nb_base_tally_t{};
    census->long_lengths.clear();
    census->short_lengths.assign(all ? kShortLength : 0, 0);
    memset(census->qual_counts, 0, sizeof census->qual_counts);
    if ((stream = qx_open_input("base-census", name)) == NULL)
        return EX_NOINPUT;

    memset(&fastx_rec, 0, sizeof fastx_rec);
    nb_fastx_init(&fastx_rec, stream);
    // Only the full report keeps each read's quality; the sequence is never
    // kept, so that a chromosome costs no memory.
    while ((status = (all ? nb_fastx_read_streamed_qual : nb_fastx_read_streamed)(
                &fastx_rec, stream, count_bases, &census->tally)) == NB_RECORD) {
        add_sequence(census, nb_fastx_seq_len(&fastx_rec));
        if (all && fastx_rec.format == NB_FORMAT_FASTQ) {
            const unsigned char *qual = reinterpret_cast<unsigned char *>(fastx_rec.qual.text);
            size_t len = fastx_rec.qual.len, i = 0;
            for (; i + 4 <= len; i += 4)
                for (int lane = 0; lane < 4; ++lane)
                    ++census->qual_counts[lane][qual[i + lane]];
            for (; i < len; ++i)
                ++census->qual_counts[0][qual[i]];
            census->qual_total += len;
            census->fastq = true;
        }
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
        return EX_DATAERR;
    nb_count_bases_finish(&census->tally);
    return EX_OK;
}

// The length at rank (from 0) in increasing order.
static uint64_t length_at(const Histogram &lengths, uint64_t rank)
{
    for (const auto &[length, count] : lengths) {
        if (rank < count)
            return length;
        rank -= count;
    }
    return 0;
}

// The median of the lengths at ranks first to last, written exactly: the
// mean of two lengths is a whole number or a half.
static void put_median(FILE *out, const Histogram &lengths, uint64_t first, uint64_t last,
                       const char *format)
{
    uint64_t low = 0, high = 0;
    if (!lengths.empty()) {
        low = length_at(lengths, first + (last - first) / 2);
        high = length_at(lengths, first + (last - first + 1) / 2);
    }
    uint64_t odd = (low & 1) + (high & 1);
    qx_printf(out, format, low / 2 + high / 2 + odd / 2, odd == 1 ? '5' : '0');
}

// The shortest length among the longest sequences that together hold at
// least `need` bases (half of them for N50), and in *seqs how many
// sequences that takes.
static uint64_t n_statistic(const Histogram &lengths, uint64_t need, uint64_t *seqs)
{
    uint64_t held = 0;
    *seqs = 0;
    for (auto bin = lengths.rbegin(); need > 0 && bin != lengths.rend(); ++bin) {
        uint64_t length = bin->first, count = bin->second, missing = need - held;
        uint64_t taken = missing / length + (missing % length != 0);
        if (taken <= count) {
            *seqs += taken;
            return length;
        }
        held += length * count;
        *seqs += count;
    }
    return 0;
}

// part / whole, or 0 for an empty whole: an input without records, or
// with empty ones only, reports 0 as the field's other tools do, never NaN.
static double ratio(double part, double whole)
{
    return whole > 0 ? part / whole : 0.0;
}

// Writes what the full report adds: the length statistics, GC among the
// four bases and, for FASTQ, the share of bases of quality 20 and 30 or
// more (Phred+33) and the mean quality.
static void print_all(FILE *out, const Census *census, bool tabular)
{
    Histogram lengths;
    for (uint64_t length = 0; length < census->short_lengths.size(); ++length)
        if (census->short_lengths[length] != 0)
            lengths.emplace_back(length, census->short_lengths[length]);
    lengths.insert(lengths.end(), census->long_lengths.begin(), census->long_lengths.end());

    uint64_t n = census->seq_count, total = census->base_total, l50, l90;
    uint64_t n50 = n_statistic(lengths, total - total / 2, &l50);
    uint64_t n90 = n_statistic(lengths, total - total / 10, &l90);
    // Tukey's hinges: an odd count's median belongs to both halves.
    uint64_t last = n > 0 ? n - 1 : 0;
    const char *const quartile_labels[] = {"Q1-length:", "Q2-length:", "Q3-length:"};
    const uint64_t bounds[3][2] = {{0, last / 2}, {0, last}, {(last + 1) / 2, last}};
    for (int q = 0; q < 3; ++q) {
        if (!tabular)
            qx_printf(out, "%-20s", quartile_labels[q]);
        put_median(out, lengths, bounds[q][0], bounds[q][1],
                   tabular ? "\t%" PRIu64 ".%c" : "%" PRIu64 ".%c\n");
    }
    const nb_base_tally_t &tally = census->tally;
    double gc = ratio(static_cast<double>(tally.c + tally.g) * 100.0,
                      static_cast<double>(tally.a + tally.c + tally.g + tally.t));
    if (tabular)
        qx_printf(out, "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%0.2f", n50, n90, l50, gc);
    else
        qx_printf(out,
                  "N50:                %" PRIu64 "\n"
                  "N90:                %" PRIu64 "\n"
                  "L50:                %" PRIu64 "\n"
                  "GC-of-ACGT:         %0.2f%%\n",
                  n50, n90, l50, gc);

    if (!census->fastq) {
        if (tabular)
            qx_printf(out, "\tNA\tNA\tNA");
        return;
    }
    uint64_t q20 = 0, q30 = 0;
    int64_t quality_sum = 0;
    for (int byte = 0; byte < 256; ++byte) {
        const auto &counts = census->qual_counts;
        uint64_t count = counts[0][byte] + counts[1][byte] + counts[2][byte] + counts[3][byte];
        quality_sum += static_cast<int64_t>(count) * (byte - 33);
        q20 += byte >= 33 + 20 ? count : 0;
        q30 += byte >= 33 + 30 ? count : 0;
    }
    double quals = static_cast<double>(census->qual_total);
    double q20_pct = ratio(static_cast<double>(q20) * 100.0, quals);
    double q30_pct = ratio(static_cast<double>(q30) * 100.0, quals);
    double mean_quality = ratio(static_cast<double>(quality_sum), quals);
    if (tabular)
        qx_printf(out, "\t%0.2f\t%0.2f\t%0.2f", q20_pct, q30_pct, mean_quality);
    else
        qx_printf(out,
                  "Q20-bases:          %0.2f%%\n"
                  "Q30-bases:          %0.2f%%\n"
                  "Mean-quality:       %0.2f\n",
                  q20_pct, q30_pct, mean_quality);
}

// Writes the report of one input: a block of labelled lines or, when
// tabular, one tab-separated line.
static void print_report(FILE *out, const char *name, const Census *census, bool tabular)
{
    double bases = static_cast<double>(census->base_total);
    double seqs = static_cast<double>(census->seq_count);
    double mean = ratio(bases, seqs);
    double variance = ratio(census->sum_sq_len, seqs) - mean * mean;
    double std_dev = variance > 0 ? sqrt(variance) : 0.0;
    // No record: no shortest length either.
    uint64_t min_len = census->seq_count > 0 ? census->min_len : 0;
    const nb_base_tally_t &tally = census->tally;
    const uint64_t counts[] = {tally.a, tally.c, tally.g, tally.t, tally.n, tally.c + tally.g};
    static const char *const labels[] = {"A:", "C:", "G:", "T:", "N:", "GC:"};

    if (tabular) {
        qx_printf(out, "%s\t%" PRIu64 "\t%" PRIu64 "\t%0.2f\t%0.2f\t%" PRIu64 "\t%" PRIu64, name,
                  census->seq_count, census->base_total, mean, std_dev, min_len,
                  census->max_len);
        for (uint64_t count : counts)
            qx_printf(out, "\t%" PRIu64 "\t%0.2f", count,
                      ratio(static_cast<double>(count) * 100.0, bases));
        if (census->all)
            print_all(out, census, true);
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
              name, census->seq_count, census->base_total, mean, std_dev, min_len,
              census->max_len);
    for (int letter = 0; letter < 6; ++letter)
        qx_printf(out, "%-20s%" PRIu64 " (%0.2f%%)\n", labels[letter], counts[letter],
                  ratio(static_cast<double>(counts[letter]) * 100.0, bases));
    if (census->all)
        print_all(out, census, false);
}

int main(int argc, char *argv[])
{
    static const char *const flags[] = {"-T", "--tabular", "-a", "--all", NULL};
    static const char *const standard_input[] = {"-"};
    Census census;
    int options[2] = {0, 0}, first, status = EX_OK;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "base-census -T -a reads.fq.gz genome.fa", flags,
                       options);
    bool tabular = options[0] != 0;
    census.all = options[1] != 0;
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    if (tabular)
        qx_printf(out, "file\tnum_seqs\tsum_len\tavg_len\tstd_len\tmin_len\tmax_len\tA\tA_pct"
                       "\tC\tC_pct\tG\tG_pct\tT\tT_pct\tN\tN_pct\tGC\tGC_pct%s\n",
                  census.all ? "\tQ1\tQ2\tQ3\tN50\tN90\tL50\tGC_ACGT_pct\tQ20_pct\tQ30_pct"
                               "\tAvgQual"
                             : "");
    // The first input that fails ends the run; later ones are not opened,
    // nor is anything read once the output has failed.
    for (int i = 0; i < input_count && status == EX_OK && !qx_output_failed(out); ++i) {
        status = take_census(inputs[i], &census);
        if (status == EX_OK)
            print_report(out, inputs[i], &census, tabular);
    }
    return qx_finish(status);
}
