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
    // The sequence goes out as the reader meets it, gathered here into
    // writes of 64 KiB (a block that stays in cache: 1 MiB ran a quarter
    // slower), rather than a whole chromosome being held first.  Bytes of
    // the record being read stay after `kept`, so that a faulty record adds
    // nothing unless it was longer than the buffer.
    struct Joined {
        size_t len, kept;
        int write_errno;
        char bytes[1 << 16];
    };
    nb_seq_sink *join = [](void *context, const char *bases, size_t n) {
        Joined *out = static_cast<Joined *>(context);
        if (n > sizeof out->bytes - out->len) {
            if (fwrite(out->bytes, 1, out->len, stdout) != out->len && out->write_errno == 0)
                out->write_errno = errno != 0 ? errno : EIO;  // the cause, taken at once
            out->len = out->kept = 0;
            if (n >= sizeof out->bytes) {
                if (fwrite(bases, 1, n, stdout) != n && out->write_errno == 0)
                    out->write_errno = errno != 0 ? errno : EIO;
                return;
            }
        }
        memcpy(out->bytes + out->len, bases, n);
        out->len += n;
    };
    nb_fasta_t fasta_rec;
    char lead[256];
    int first, status = NB_END;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "fasta-concat contigs.fa.gz > joined.txt", NULL, NULL);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    qx_stdio_buffers(1 << 17);
    // The joined sequence is written in blocks of its own: through a stream
    // buffer it would be copied once more.
    setvbuf(stdout, NULL, _IONBF, 0);
    Joined &joined = *static_cast<Joined *>(qx_malloc(1, sizeof(Joined)));
    joined.len = joined.kept = 0;
    joined.write_errno = 0;
    nb_fasta_init(&fasta_rec);
    // The inputs are joined as one stream; a failed write ends the work at
    // once, rather than reading on for output nobody receives.
    for (int i = 0; i < input_count && joined.write_errno == 0; ++i) {
        FILE *stream = qx_open_input(argv[0], inputs[i]);
        if (stream == NULL) {
            fwrite(joined.bytes, 1, joined.len, stdout);
            putchar('\n');
            return qx_stdout_status(argv[0], 66);
        }
        while (joined.write_errno == 0 &&
               (status = nb_fasta_read_streamed(&fasta_rec, stream, join, &joined)) == NB_RECORD)
            joined.kept = joined.len;
        // A faulty record adds nothing: the line ends where the good ones did.
        if (status != NB_END && status != NB_RECORD) {
            // Named before the newline goes out: a failing write may change errno.
            snprintf(lead, sizeof lead, "%s: Error reading FASTA stream", argv[0]);
            qx_error(lead, inputs[i], fasta_rec.where.error_line,
                     qx_read_cause(stream, fasta_rec.where.cause, errno));
            fwrite(joined.bytes, 1, joined.kept, stdout);
            putchar('\n');
            return qx_exit_status(argv[0], 65, joined.write_errno);
        }
        if (stream != stdin)
            qx_fclose(stream);
    }
    if (fwrite(joined.bytes, 1, joined.len, stdout) != joined.len && joined.write_errno == 0)
        joined.write_errno = errno != 0 ? errno : EIO;
    putchar('\n');
    return qx_exit_status(argv[0], 0, joined.write_errno);
}
