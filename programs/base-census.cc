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
    "Usage: %s [-T|--tabular] [-a|--all] [--json FILE] [fastx ...] (none or \"-\": standard\n"
    "  input)\n"
    "  -T, --tabular  one tab-separated line per input under one heading; the\n"
    "                 columns seqkit stats -T also has come first, named and\n"
    "                 ordered as seqkit names and orders them (file, format,\n"
    "                 type, num_seqs, sum_len, min_len, avg_len, max_len, ...,\n"
    "                 GC(%%)), so that its readers (MultiQC among them) read ours\n"
    "  -a, --all      N50, N90, L50, length quartiles, GC of ACGT, and for FASTQ\n"
    "                 the shares of bases of quality 20 and 30 and the mean quality\n"
    "  --json FILE    the same numbers as JSON into FILE (whole or not at all)\n";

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
    int32_t format; // of the first record: NB_FORMAT_FASTA or _FASTQ; 0: none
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
    census->format = 0;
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
        if (census->format == 0)
            census->format = fastx_rec.format;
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

// A median written exactly: half the sum of two lengths, a whole number
// or a half.
struct Median {
    uint64_t low, high;
};

static void put_median(FILE *out, const char *format, Median m)
{
    uint64_t odd = (m.low & 1) + (m.high & 1);
    qx_printf(out, format, m.low / 2 + m.high / 2 + odd / 2, odd == 1 ? '5' : '0');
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

// Every number of one input's report, worked out once for the three ways
// of writing it.
struct Report {
    double mean, std_dev;
    uint64_t min_len;
    uint64_t counts[6]; // A, C, G, T, N, G + C
    double pcts[6];
    // The full report (-a): Tukey's hinges and median, N50 and N90 with
    // L50, GC among the four bases, and for FASTQ the quality figures.
    Median quartiles[3];
    uint64_t n50, n90, l50;
    double gc_acgt, q20_pct, q30_pct, mean_quality;
};

static void work_out(const Census *census, Report *r)
{
    double bases = static_cast<double>(census->base_total);
    double seqs = static_cast<double>(census->seq_count);
    r->mean = ratio(bases, seqs);
    double variance = ratio(census->sum_sq_len, seqs) - r->mean * r->mean;
    r->std_dev = variance > 0 ? sqrt(variance) : 0.0;
    // No record: no shortest length either.
    r->min_len = census->seq_count > 0 ? census->min_len : 0;
    const nb_base_tally_t &tally = census->tally;
    const uint64_t counts[] = {tally.a, tally.c, tally.g, tally.t, tally.n, tally.c + tally.g};
    for (int i = 0; i < 6; ++i) {
        r->counts[i] = counts[i];
        r->pcts[i] = ratio(static_cast<double>(counts[i]) * 100.0, bases);
    }
    if (!census->all)
        return;

    Histogram lengths;
    for (uint64_t length = 0; length < census->short_lengths.size(); ++length)
        if (census->short_lengths[length] != 0)
            lengths.emplace_back(length, census->short_lengths[length]);
    lengths.insert(lengths.end(), census->long_lengths.begin(), census->long_lengths.end());
    uint64_t n = census->seq_count, total = census->base_total, l90;
    r->n50 = n_statistic(lengths, total - total / 2, &r->l50);
    r->n90 = n_statistic(lengths, total - total / 10, &l90);
    // Tukey's hinges: an odd count's median belongs to both halves.
    uint64_t last = n > 0 ? n - 1 : 0;
    const uint64_t bounds[3][2] = {{0, last / 2}, {0, last}, {(last + 1) / 2, last}};
    for (int q = 0; q < 3; ++q) {
        r->quartiles[q] = Median{0, 0};
        if (!lengths.empty())
            r->quartiles[q] =
                Median{length_at(lengths, bounds[q][0] + (bounds[q][1] - bounds[q][0]) / 2),
                       length_at(lengths, bounds[q][0] + (bounds[q][1] - bounds[q][0] + 1) / 2)};
    }
    r->gc_acgt = ratio(static_cast<double>(tally.c + tally.g) * 100.0,
                       static_cast<double>(tally.a + tally.c + tally.g + tally.t));
    uint64_t q20 = 0, q30 = 0;
    int64_t quality_sum = 0;
    for (int byte = 0; byte < 256; ++byte) {
        const auto &qc = census->qual_counts;
        uint64_t count = qc[0][byte] + qc[1][byte] + qc[2][byte] + qc[3][byte];
        quality_sum += static_cast<int64_t>(count) * (byte - 33);
        q20 += byte >= 33 + 20 ? count : 0;
        q30 += byte >= 33 + 30 ? count : 0;
    }
    double quals = static_cast<double>(census->qual_total);
    r->q20_pct = ratio(static_cast<double>(q20) * 100.0, quals);
    r->q30_pct = ratio(static_cast<double>(q30) * 100.0, quals);
    r->mean_quality = ratio(static_cast<double>(quality_sum), quals);
}

// The format and type columns, as seqkit fills them: empty for an input
// without records.
static const char *format_name(const Census *census)
{
    return census->format == NB_FORMAT_FASTQ ? "FASTQ"
           : census->format == NB_FORMAT_FASTA ? "FASTA"
                                               : "";
}

static const char *type_name(const Census *census)
{
    return census->format != 0 ? "DNA" : "";
}

// The table's heading: the columns seqkit stats -T has, by its names and in
// its order, then the census's own.
static void print_heading(FILE *out, bool all)
{
    qx_printf(out, "file\tformat\ttype\tnum_seqs\tsum_len\tmin_len\tavg_len\tmax_len%s"
                   "\tGC(%%)\tsum_n\tstd_len\tA\tA_pct\tC\tC_pct\tG\tG_pct\tT\tT_pct\tN_pct\tGC%s\n",
              all ? "\tQ1\tQ2\tQ3\tN50\tN50_num\tQ20(%)\tQ30(%)\tAvgQual" : "",
              all ? "\tN90\tGC_ACGT_pct" : "");
}

// Writes the report of one input: a block of labelled lines or, when
// tabular, one tab-separated line under the heading.
static void print_report(FILE *out, const char *name, const Census *census, const Report &r,
                         bool tabular)
{
    static const char *const labels[] = {"A:", "C:", "G:", "T:", "N:", "GC:"};
    static const char *const quartile_labels[] = {"Q1-length:", "Q2-length:", "Q3-length:"};

    if (tabular) {
        qx_printf(out, "%s\t%s\t%s\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%0.2f\t%" PRIu64, name,
                  format_name(census), type_name(census), census->seq_count, census->base_total,
                  r.min_len, r.mean, census->max_len);
        if (census->all) {
            for (int q = 0; q < 3; ++q)
                put_median(out, "\t%" PRIu64 ".%c", r.quartiles[q]);
            qx_printf(out, "\t%" PRIu64 "\t%" PRIu64, r.n50, r.l50);
            if (census->fastq)
                qx_printf(out, "\t%0.2f\t%0.2f\t%0.2f", r.q20_pct, r.q30_pct, r.mean_quality);
            else
                qx_printf(out, "\tNA\tNA\tNA");
        }
        qx_printf(out, "\t%0.2f\t%" PRIu64 "\t%0.2f", r.pcts[5], r.counts[4], r.std_dev);
        for (int letter = 0; letter < 4; ++letter)
            qx_printf(out, "\t%" PRIu64 "\t%0.2f", r.counts[letter], r.pcts[letter]);
        qx_printf(out, "\t%0.2f\t%" PRIu64, r.pcts[4], r.counts[5]);
        if (census->all)
            qx_printf(out, "\t%" PRIu64 "\t%0.2f", r.n90, r.gc_acgt);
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
              name, census->seq_count, census->base_total, r.mean, r.std_dev, r.min_len,
              census->max_len);
    for (int letter = 0; letter < 6; ++letter)
        qx_printf(out, "%-20s%" PRIu64 " (%0.2f%%)\n", labels[letter], r.counts[letter],
                  r.pcts[letter]);
    if (!census->all)
        return;
    for (int q = 0; q < 3; ++q) {
        qx_printf(out, "%-20s", quartile_labels[q]);
        put_median(out, "%" PRIu64 ".%c\n", r.quartiles[q]);
    }
    qx_printf(out,
              "N50:                %" PRIu64 "\n"
              "N90:                %" PRIu64 "\n"
              "L50:                %" PRIu64 "\n"
              "GC-of-ACGT:         %0.2f%%\n",
              r.n50, r.n90, r.l50, r.gc_acgt);
    if (census->fastq)
        qx_printf(out,
                  "Q20-bases:          %0.2f%%\n"
                  "Q30-bases:          %0.2f%%\n"
                  "Mean-quality:       %0.2f\n",
                  r.q20_pct, r.q30_pct, r.mean_quality);
}

// Writes one input's numbers as a JSON object, under the table's names;
// the text of a name is escaped as JSON wants it.
static void print_json(FILE *json, const char *name, const Census *census, const Report &r,
                       bool first)
{
    qx_printf(json, "%s\n  {\"file\": \"", first ? "" : ",");
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; ++c) {
        if (*c == '"' || *c == '\\')
            qx_printf(json, "\\%c", *c);
        else if (*c < 0x20)
            qx_printf(json, "\\u%04x", *c);
        else
            qx_put(json, c, 1);
    }
    qx_printf(json,
              "\", \"format\": \"%s\", \"type\": \"%s\", \"num_seqs\": %" PRIu64
              ", \"sum_len\": %" PRIu64 ", \"min_len\": %" PRIu64 ", \"avg_len\": %0.2f"
              ", \"max_len\": %" PRIu64 ", \"GC(%%)\": %0.2f, \"sum_n\": %" PRIu64
              ", \"std_len\": %0.2f, \"A\": %" PRIu64 ", \"A_pct\": %0.2f, \"C\": %" PRIu64
              ", \"C_pct\": %0.2f, \"G\": %" PRIu64 ", \"G_pct\": %0.2f, \"T\": %" PRIu64
              ", \"T_pct\": %0.2f, \"N_pct\": %0.2f, \"GC\": %" PRIu64,
              format_name(census), type_name(census), census->seq_count, census->base_total,
              r.min_len, r.mean, census->max_len, r.pcts[5], r.counts[4], r.std_dev, r.counts[0],
              r.pcts[0], r.counts[1], r.pcts[1], r.counts[2], r.pcts[2], r.counts[3], r.pcts[3],
              r.pcts[4], r.counts[5]);
    if (census->all) {
        static const char *const quartile_names[] = {"Q1", "Q2", "Q3"};
        for (int q = 0; q < 3; ++q) {
            qx_printf(json, ", \"%s\": ", quartile_names[q]);
            put_median(json, "%" PRIu64 ".%c", r.quartiles[q]);
        }
        qx_printf(json,
                  ", \"N50\": %" PRIu64 ", \"N50_num\": %" PRIu64 ", \"N90\": %" PRIu64
                  ", \"GC_ACGT_pct\": %0.2f",
                  r.n50, r.l50, r.n90, r.gc_acgt);
        if (census->fastq)
            qx_printf(json, ", \"Q20(%%)\": %0.2f, \"Q30(%%)\": %0.2f, \"AvgQual\": %0.2f",
                      r.q20_pct, r.q30_pct, r.mean_quality);
        else
            qx_printf(json, ", \"Q20(%%)\": null, \"Q30(%%)\": null, \"AvgQual\": null");
    }
    qx_put(json, "}", 1);
}

int main(int argc, char *argv[])
{
    static const char *const flags[] = {"-T", "--tabular", "-a", "--all", "--json=", "--json=",
                                        NULL};
    static const char *const standard_input[] = {"-"};
    Census census;
    Report report = {};
    int options[3] = {0, 0, 0}, first, status = EX_OK;
    const char *json_name = NULL;
    FILE *json = NULL;

    qx_guard_std_streams();
    first = qx_options_with_values(
        argc, argv, kUsage, "base-census -T -a reads.fq.gz genome.fa", flags, options,
        [](void *context, int, const char *text) { *static_cast<const char **>(context) = text; },
        &json_name);
    if (json_name != NULL && json_name[0] == '\0')
        qx_usage(argv[0], kUsage);
    bool tabular = options[0] != 0;
    census.all = options[1] != 0;
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    if (json_name != NULL && (json = qx_output_file(json_name)) == NULL)
        return qx_finish(EX_CANTCREAT);
    if (tabular)
        print_heading(out, census.all);
    if (json != NULL)
        qx_printf(json, "{\"program\": \"base-census\", \"version\": \"%s\", \"inputs\": [",
                  qx_version());
    // The first input that fails ends the run; later ones are not opened,
    // nor is anything read once the output has failed.
    for (int i = 0; i < input_count && status == EX_OK && !qx_output_failed(out); ++i) {
        status = take_census(inputs[i], &census);
        if (status != EX_OK)
            break;
        work_out(&census, &report);
        if (census.all) {
            // Phred+33 quality runs from '!' to '~': anything else is no
            // quality, counted as it stands, and said.
            uint64_t odd = 0;
            for (int byte = 0; byte < 256; ++byte)
                if (byte < '!' || byte > '~')
                    for (int lane = 0; lane < 4; ++lane)
                        odd += census.qual_counts[lane][byte];
            if (odd > 0)
                qx_warn("warning: %s: %" PRIu64 " quality characters outside '!'..'~' "
                        "(Phred+33) are counted as they stand",
                        inputs[i], odd);
        }
        print_report(out, inputs[i], &census, report, tabular);
        if (json != NULL)
            print_json(json, inputs[i], &census, report, i == 0);
    }
    if (json != NULL)
        qx_put(json, "\n]}\n", 4);
    return qx_finish(status);
}
