// recs2cols: one tab-separated line per FASTA or FASTQ record.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s [-q|--quiet] [fastx ...] (none or \"-\": standard input)\n";

// The lines go out in blocks put together here: a stdio call for each
// field cost more than the field's bytes.
struct Lines {
    size_t len;
    char bytes[1 << 17];
};

// Writes out what the block holds.  Returns false when the write failed.
static bool flush_lines(Lines *out)
{
    size_t len = out->len;
    out->len = 0;
    return fwrite_unlocked(out->bytes, 1, len, stdout) == len;
}

// Adds one field and the byte after it (a tab or the newline), or writes
// them straight out when they would not fit in a block at all.
static void put_field(Lines *out, const char *field, size_t n, char after)
{
    if (n + 1 > sizeof out->bytes - out->len && (!flush_lines(out) || n + 1 > sizeof out->bytes)) {
        fwrite_unlocked(field, 1, n, stdout);
        putc_unlocked(after, stdout);
        return;
    }
    memcpy(out->bytes + out->len, field, n);
    out->bytes[out->len + n] = after;
    out->len += n + 1;
}

int main(int argc, char *argv[])
{
    static const char *const standard_input[] = {"-"};
    static const char *const flags[] = {"-q", "--quiet", NULL};
    nb_fastx_t fastx_rec;
    uint64_t record_count = 0;
    char lead[256];
    int quiet = 0, first, status, exit_status = 0, write_errno = 0;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "recs2cols reads.fq.gz > reads.tsv", flags, &quiet);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    memset(&fastx_rec, 0, sizeof fastx_rec);
    if (!quiet)
        fputs("\nBe aware than recs2cols replaces TABs with spaces in the description\n"
              "so that they won't be interpreted as separators.\n\n",
              stderr);
    qx_stdio_buffers(1 << 17);
    // The lines are gathered in blocks of their own: through a stream
    // buffer they would be copied once more.
    // A person at a terminal still sees each line as it comes.
    const bool line_at_a_time = isatty(fileno(stdout));
    setvbuf(stdout, NULL, _IONBF, 0);
    Lines &lines = *static_cast<Lines *>(qx_malloc(1, sizeof(Lines)));
    lines.len = 0;
    nb_fastx_init(&fastx_rec, stdin);

    // The inputs are read in turn as one stream; a failed write ends the
    // work at once, rather than reading on for output nobody receives.
    for (int i = 0; i < input_count && exit_status == 0 && !ferror(stdout); ++i) {
        FILE *stream = qx_open_input(argv[0], inputs[i]);
        if (stream == NULL) {
            exit_status = 66;
            break;
        }
        while (!ferror(stdout) && (status = nb_fastx_read(&fastx_rec, stream)) != NB_END) {
            if (status != NB_RECORD) {
                // What the record holds after a failed read is no record:
                // stop rather than print it as one.
                snprintf(lead, sizeof lead, "%s: Error reading sequence stream", argv[0]);
                qx_error(lead, inputs[i], fastx_rec.where.error_line,
                         qx_read_cause(stream, fastx_rec.where.cause, errno));
                exit_status = 65;
                break;
            }
            // A tab in the description would shift every later column.
            qx_strtr(nb_fastx_desc(&fastx_rec), "\t", " ", 0);
            // Written field by field: the same bytes as "%s\t%s\n" (FASTA) and
            // "%s\t%s\t%s\t%s\n" (FASTQ), without parsing a format per record.
            if (fastx_rec.format == NB_FORMAT_FASTA) {
                put_field(&lines, nb_fastx_desc(&fastx_rec), fastx_rec.desc.len, '\t');
                put_field(&lines, nb_fastx_seq(&fastx_rec), fastx_rec.seq.len, '\n');
            } else if (fastx_rec.format == NB_FORMAT_FASTQ) {
                put_field(&lines, nb_fastx_desc(&fastx_rec), fastx_rec.desc.len, '\t');
                put_field(&lines, nb_fastx_seq(&fastx_rec), fastx_rec.seq.len, '\t');
                put_field(&lines, nb_fastx_plus(&fastx_rec), fastx_rec.plus.len, '\t');
                put_field(&lines, nb_fastx_qual(&fastx_rec), fastx_rec.qual.len, '\n');
            }
            if (line_at_a_time)
                flush_lines(&lines);
            ++record_count;
        }
        if (ferror(stdout) && write_errno == 0)
            write_errno = errno != 0 ? errno : EIO;  // the failed write's cause, taken at once
        if (stream != stdin)
            qx_fclose(stream);
    }

    if (!flush_lines(&lines) && write_errno == 0)
        write_errno = errno != 0 ? errno : EIO;
    nb_fastx_free(&fastx_rec);
    if (!quiet)
        fprintf(stderr, "%lu records processed.\n", record_count);
    return qx_exit_status(argv[0], exit_status, write_errno);
}
