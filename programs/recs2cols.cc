// recs2cols: one tab-separated line per FASTA or FASTQ record.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s [-q|--quiet] [fastx ...] (none or \"-\": standard input)\n";

// A line up to this long is put together in the output's buffer; a longer
// one (a chromosome) goes out field by field, its sequence straight from
// the record.
static const size_t kLineInPlace = 1 << 16;

// Writes the fields of one record, a tab between them and a newline after:
// the same bytes as "%s\t%s\n" (FASTA) and "%s\t%s\t%s\t%s\n" (FASTQ),
// without parsing a format per record.
static void put_line(FILE *out, const char *const *fields, const size_t *lens, int count)
{
    size_t line_len = 0;
    for (int i = 0; i < count; ++i)
        line_len += lens[i] + 1;
    if (line_len <= kLineInPlace) {
        char *line = qx_reserve(out, line_len), *at = line;
        for (int i = 0; i < count; ++i) {
            memcpy(at, fields[i], lens[i]);
            at += lens[i];
            *at++ = i + 1 < count ? '\t' : '\n';
        }
        qx_commit(out, line_len);
        return;
    }
    for (int i = 0; i < count; ++i) {
        qx_put(out, fields[i], lens[i]);
        qx_put(out, i + 1 < count ? "\t" : "\n", 1);
    }
}

int main(int argc, char *argv[])
{
    static const char *const standard_input[] = {"-"};
    static const char *const flags[] = {"-q", "--quiet", NULL};
    nb_fastx_t fastx_rec;
    uint64_t record_count = 0;
    int quiet = 0, first, status, exit_status = EX_OK;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "recs2cols reads.fq.gz > reads.tsv", flags, &quiet);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    memset(&fastx_rec, 0, sizeof fastx_rec);
    if (!quiet)
        qx_message("\nBe aware than recs2cols replaces TABs with spaces in the description\n"
                   "so that they won't be interpreted as separators.\n\n");
    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    nb_fastx_init(&fastx_rec, stdin);

    // The inputs are read in turn as one stream; a failed write ends the
    // work at once, rather than reading on for output nobody receives.
    for (int i = 0; i < input_count && exit_status == EX_OK && !qx_output_failed(out); ++i) {
        FILE *stream = qx_open_input(argv[0], inputs[i]);
        if (stream == NULL) {
            exit_status = EX_NOINPUT;
            break;
        }
        while (!qx_output_failed(out) && (status = nb_fastx_read(&fastx_rec, stream)) != NB_END) {
            if (status != NB_RECORD) {
                // What the record holds after a failed read is no record:
                // stop rather than print it as one.
                qx_program_error("Error reading sequence stream", inputs[i],
                                 fastx_rec.where.error_line,
                                 qx_read_cause(stream, fastx_rec.where.cause, errno));
                exit_status = EX_DATAERR;
                break;
            }
            // A tab in the description would shift every later column.
            qx_strtr(nb_fastx_desc(&fastx_rec), "\t", " ", 0);
            const char *fields[] = {nb_fastx_desc(&fastx_rec), nb_fastx_seq(&fastx_rec),
                                    nb_fastx_plus(&fastx_rec), nb_fastx_qual(&fastx_rec)};
            const size_t lens[] = {fastx_rec.desc.len, fastx_rec.seq.len, fastx_rec.plus.len,
                                   fastx_rec.qual.len};
            if (fastx_rec.format == NB_FORMAT_FASTA)
                put_line(out, fields, lens, 2);
            else if (fastx_rec.format == NB_FORMAT_FASTQ)
                put_line(out, fields, lens, 4);
            qx_progress_records(++record_count);
        }
        if (stream != stdin)
            qx_fclose(stream);
    }

    nb_fastx_free(&fastx_rec);
    if (!quiet)
        qx_message("%" PRIu64 " records processed.\n", record_count);
    return qx_finish(exit_status);
}
