// fasta-concat: the sequences of a whole FASTA or FASTQ stream joined into
// one line.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] = "Usage: %s [fastx ...] (none or \"-\": standard input)\n";

// The joined line is put together in room reserved in the output, so that
// the sequence goes out as the reader meets it rather than a whole
// chromosome being held first.  The bytes after `kept` belong to the
// record being read: they are committed only once it has been read whole,
// so that a faulty record adds nothing, unless it outgrew the room (its
// first part then went out with the records before it).
struct Joined {
    FILE *out;
    char *room;
    size_t used, kept;
};

// 64 KiB: a block that stays in cache (1 MiB ran a quarter slower).
static const size_t kRoom = 1 << 16;

// Takes the next piece of sequence (an nb_seq_sink).
static void join(void *context, const char *bases, size_t n)
{
    Joined *line = static_cast<Joined *>(context);
    if (n > kRoom - line->used) {
        qx_commit(line->out, line->used);
        line->used = line->kept = 0;
        // A piece as large as the room goes straight out from the reader.
        if (n >= kRoom)
            qx_put(line->out, bases, n);
        line->room = qx_reserve(line->out, kRoom);
        if (n >= kRoom)
            return;
    }
    memcpy(line->room + line->used, bases, n);
    line->used += n;
}

// Hands over the first len bytes of the room and ends the line.
static void end_line(Joined *line, size_t len)
{
    qx_commit(line->out, len);
    qx_put(line->out, "\n", 1);
}

int main(int argc, char *argv[])
{
    static const char *const standard_input[] = {"-"};
    nb_fasta_t fasta_rec;
    nb_fastx_t fastx_rec;
    int first, status = NB_END;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "fasta-concat contigs.fa.gz > joined.txt", NULL, NULL);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    qx_stdio_buffers(1 << 17);
    Joined line = {qx_output(), NULL, 0, 0};
    line.room = qx_reserve(line.out, kRoom);
    nb_fasta_init(&fasta_rec);
    memset(&fastx_rec, 0, sizeof fastx_rec);
    nb_fastx_init(&fastx_rec, NULL);
    // The inputs are joined as one stream; a failed write ends the work at
    // once, rather than reading on for output nobody receives.
    for (int i = 0; i < input_count && !qx_output_failed(line.out); ++i) {
        FILE *stream = qx_open_input(argv[0], inputs[i]);
        if (stream == NULL) {
            end_line(&line, line.used);
            return qx_finish(EX_NOINPUT);
        }
        // Each input is FASTA or FASTQ by its first byte: in FASTA a line
        // that begins with '@' is sequence.
        bool fastq = nb_fastx_begins_fastq(stream);
        while (!qx_output_failed(line.out) &&
               (status = fastq ? nb_fastx_read_streamed(&fastx_rec, stream, join, &line)
                               : nb_fasta_read_streamed(&fasta_rec, stream, join, &line)) ==
                   NB_RECORD)
            line.kept = line.used;
        if (status != NB_END && status != NB_RECORD) {
            const nb_where_t &where = fastq ? fastx_rec.where : fasta_rec.where;
            qx_program_error(fastq ? "Error reading FASTQ stream" : "Error reading FASTA stream",
                             inputs[i], where.error_line,
                             qx_read_cause(stream, where.cause, errno));
            // A faulty record adds nothing: the line ends where the good ones did.
            end_line(&line, line.kept);
            return qx_finish(EX_DATAERR);
        }
        if (stream != stdin)
            qx_fclose(stream);
    }
    end_line(&line, line.used);
    return qx_finish(EX_OK);
}
