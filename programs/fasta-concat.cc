// fasta-concat: the sequences of a whole FASTA stream joined into one line.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] = "Usage: %s [fasta ...] (none or \"-\": standard input)\n";

int main(int argc, char *argv[])
{
    static const char *const standard_input[] = {"-"};
    nb_fasta_t fasta_rec;
    char lead[256];
    int first, status = NB_END, write_errno = 0;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "fasta-concat contigs.fa.gz > joined.txt", NULL, NULL);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    qx_stdio_buffers(1 << 18);
    nb_fasta_init(&fasta_rec);
    // The inputs are joined as one stream; a failed write ends the work at
    // once, rather than reading on for output nobody receives.
    for (int i = 0; i < input_count && !ferror(stdout); ++i) {
        FILE *stream = qx_open_input(argv[0], inputs[i]);
        if (stream == NULL) {
            putchar('\n');
            return qx_stdout_status(argv[0], 66);
        }
        while (!ferror(stdout) && (status = nb_fasta_read(&fasta_rec, stream)) == NB_RECORD)
            fputs(fasta_rec.seq, stdout);
        if (ferror(stdout) && write_errno == 0)
            write_errno = errno != 0 ? errno : EIO;  // the failed write's cause, taken at once
        // A faulty record adds nothing: the line ends where the good ones did.
        if (status != NB_END && status != NB_RECORD) {
            // Named before the newline goes out: a failing write may change errno.
            snprintf(lead, sizeof lead, "%s: Error reading FASTA stream", argv[0]);
            qx_error(lead, inputs[i], fasta_rec.where.error_line,
                     qx_read_cause(stream, fasta_rec.where.cause, errno));
            putchar('\n');
            return qx_exit_status(argv[0], 65, write_errno);
        }
        if (stream != stdin)
            qx_fclose(stream);
    }
    putchar('\n');
    return qx_exit_status(argv[0], 0, write_errno);
}
