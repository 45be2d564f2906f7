// fasta-lengths: the name and sequence length of every FASTA record.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] = "Usage: %s [fasta ...] (none or \"-\": standard input)\n";

int main(int argc, char *argv[])
{
    static const char *const standard_input[] = {"-"};
    nb_fasta_t fasta_rec;
    char *cursor, *name;
    char lead[256];
    int first, status = NB_END, write_errno = 0;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "fasta-lengths genome.fa.gz", NULL, NULL);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    qx_stdio_buffers(1 << 17);
    nb_fasta_init(&fasta_rec);
    // The sequence is only measured, never held: a chromosome costs no memory.
    // The inputs are read in turn as one stream; a failed write ends the
    // work at once, rather than reading on for output nobody receives.
    for (int i = 0; i < input_count && !ferror(stdout); ++i) {
        FILE *stream = qx_open_input(argv[0], inputs[i]);
        if (stream == NULL)
            return qx_stdout_status(argv[0], 66);
        while (!ferror(stdout) &&
               (status = nb_fasta_read_streamed(&fasta_rec, stream, NULL, NULL)) == NB_RECORD) {
            // The name is the first word after '>'; a blank right after the
            // marker gives an empty name.
            cursor = fasta_rec.desc + 1;
            name = strsep(&cursor, " \t");
            printf("%s\t%" PRIu64 "\n", name, fasta_rec.streamed_len);
        }
        if (ferror(stdout) && write_errno == 0)
            write_errno = errno != 0 ? errno : EIO;  // the failed write's cause, taken at once
        if (status != NB_END && status != NB_RECORD) {
            snprintf(lead, sizeof lead, "%s: Error reading FASTA stream", argv[0]);
            qx_error(lead, inputs[i], fasta_rec.where.error_line,
                     qx_read_cause(stream, fasta_rec.where.cause, errno));
            return qx_exit_status(argv[0], 65, write_errno);
        }
        if (stream != stdin)
            qx_fclose(stream);
    }
    return qx_exit_status(argv[0], 0, write_errno);
}
