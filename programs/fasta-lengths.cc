// fasta-lengths: the name and sequence length of every FASTA record.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] = "Usage: %s [fasta ...] (none or \"-\": standard input)\n";

int main(int argc, char *argv[])
{
    static const char *const standard_input[] = {"-"};
    nb_fasta_t fasta_rec;
    char *cursor, *name;
    int first, status = NB_END;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "fasta-lengths genome.fa.gz", NULL, NULL);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    nb_fasta_init(&fasta_rec);
    // The sequence is only measured, never held: a chromosome costs no memory.
    // The inputs are read in turn as one stream; a failed write ends the
    // work at once, rather than reading on for output nobody receives.
    for (int i = 0; i < input_count && !qx_output_failed(out); ++i) {
        FILE *stream = qx_open_input(argv[0], inputs[i]);
        if (stream == NULL)
            return qx_finish(EX_NOINPUT);
        while (!qx_output_failed(out) &&
               (status = nb_fasta_read_streamed(&fasta_rec, stream, NULL, NULL)) == NB_RECORD) {
            // The name is the first word after '>'; a blank right after the
            // marker gives an empty name.
            cursor = fasta_rec.desc + 1;
            name = strsep(&cursor, " \t");
            qx_printf(out, "%s\t%" PRIu64 "\n", name, fasta_rec.streamed_len);
        }
        if (status != NB_END && status != NB_RECORD) {
            qx_program_error("Error reading FASTA stream", inputs[i], fasta_rec.where.error_line,
                             qx_read_cause(stream, fasta_rec.where.cause, errno));
            return qx_finish(EX_DATAERR);
        }
        if (stream != stdin)
            qx_fclose(stream);
    }
    return qx_finish(EX_OK);
}
