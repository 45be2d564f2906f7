// fasta-lengths: the name and sequence length of every FASTA or FASTQ
// record.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] = "Usage: %s [fastx ...] (none or \"-\": standard input)\n";

int main(int argc, char *argv[])
{
    static const char *const standard_input[] = {"-"};
    nb_fasta_t fasta_rec;
    nb_fastx_t fastx_rec;
    char *cursor, *name;
    int first, status = NB_END;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "fasta-lengths genome.fa.gz", NULL, NULL);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    nb_fasta_init(&fasta_rec);
    memset(&fastx_rec, 0, sizeof fastx_rec);
    nb_fastx_init(&fastx_rec, NULL);
    // The sequence is only measured, never held: a chromosome costs no memory.
    // The inputs are read in turn as one stream; a failed write ends the
    // work at once, rather than reading on for output nobody receives.
    uint64_t records = 0;
    for (int i = 0; i < input_count && !qx_output_failed(out); ++i) {
        FILE *stream = qx_open_input(argv[0], inputs[i]);
        if (stream == NULL)
            return qx_finish(EX_NOINPUT);
        // Each input is FASTA or FASTQ by its first byte: in FASTA a line
        // that begins with '@' is sequence.
        bool fastq = nb_fastx_begins_fastq(stream);
        while (!qx_output_failed(out) &&
               (status = fastq ? nb_fastx_read_streamed(&fastx_rec, stream, NULL, NULL)
                               : nb_fasta_read_streamed(&fasta_rec, stream, NULL, NULL)) ==
                   NB_RECORD) {
            // The name is the first word after the marker; a blank right
            // after it gives an empty name.
            cursor = (fastq ? fastx_rec.desc.text : fasta_rec.desc) + 1;
            name = strsep(&cursor, " \t");
            qx_printf(out, "%s\t%" PRIu64 "\n", name,
                      fastq ? nb_fastx_seq_len(&fastx_rec) : fasta_rec.streamed_len);
            qx_progress_records(++records);
        }
        if (status != NB_END && status != NB_RECORD) {
            const nb_where_t &where = fastq ? fastx_rec.where : fasta_rec.where;
            qx_program_error(fastq ? "Error reading FASTQ stream" : "Error reading FASTA stream",
                             inputs[i], where.error_line,
                             qx_read_cause(stream, where.cause, errno));
            return qx_finish(EX_DATAERR);
        }
        if (stream != stdin)
            qx_fclose(stream);
    }
    return qx_finish(EX_OK);
}
