// fastq-dedup: copies a FASTQ stream and leaves out every record whose
// sequence already occurred earlier, judged by the 64-bit hash of the
// sequence alone.  Reports counts, timings and peak memory at the end.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <sys/time.h>

#include <uthash.h>
#include <xxhash.h>

#include "norbel.h"
#include "quorix.h"

// Only the hash of a sequence is kept, never its text, so memory per
// distinct sequence stays the same whatever the read length.
typedef struct {
    uint64_t key;  // XXH64 of the sequence, seed 0
    UT_hash_handle hh;
} seq_hash_t;

static const char kUsage[] =
    "Usage: %s [-q|--quiet] [fastq ...] (none or \"-\": standard input)\n";

int main(int argc, char *argv[])
{
    static const char warning[] =
        "\nRemoving replicate sequences from a FASTQ file may not be a\n"
        "good idea for the following reasons:\n\n"
        "1) It preferentially removes data with no read errors, since\n"
        "   a read error in one read or the other will cause a mismatch.\n"
        "   This can be mitigated by removing replicates after alignment\n"
        "   using samtools, which identifies replicates based on how they\n"
        "   align rather than by 100% identify.\n\n"
        "2) There is no way to distinguish between natural and artificial\n"
        "   replicates at this stage.  Make sure that you either want to\n"
        "   remove both, or that the benefit of removing artificial\n"
        "   replicates outweighs the cost of losing natural ones.  This will\n"
        "   depend on the type of downstream analysis to be done and the\n"
        "   behavior of the sequencer used.\n\n";
    static const char *const standard_input[] = {"-"};
    static const char *const flags[] = {"-q", "--quiet", NULL};
    // Output is sent on its way by the program itself before it would
    // pass this many bytes, within any buffer the output has, so that no
    // record is split by a write and the program knows how many records
    // reached their destination when a write fails.
    static const size_t kFlushEvery = 1 << 16;
    nb_fastx_t fastx_rec;
    seq_hash_t *seen = NULL, *entry;
    struct timeval start_time, t1, t2, t3, t4, t5, t6;
    struct rusage start_usage, usage;
    // Written: handed to the output; delivered: known to have reached it.
    size_t records_read = 0, records_written = 0, records_delivered = 0, unflushed = 0;
    uint64_t hash_time = 0, find_time = 0, add_time = 0;
    int quiet = 0, first, status = NB_END, exit_status = EX_OK;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "fastq-dedup reads.fq.gz > unique.fq", flags, &quiet);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    // The "%" in the text is plain text, not a format.
    if (!quiet)
        qx_message("%s", warning);

    memset(&fastx_rec, 0, sizeof fastx_rec);
    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    nb_fastx_init(&fastx_rec, stdin);
    qx_tic(&start_time, &start_usage);

    // Replicates are judged across all inputs, read in turn as one stream.
    // A failed write ends the work at once: nothing more is read for
    // output that nobody receives.
    for (int i = 0; i < input_count && exit_status == EX_OK && !qx_output_failed(out); ++i) {
        FILE *stream = qx_open_input(argv[0], inputs[i]);
        if (stream == NULL) {
            exit_status = EX_NOINPUT;
            break;
        }
        while (!qx_output_failed(out) && (status = nb_fastx_read(&fastx_rec, stream)) == NB_RECORD) {
            ++records_read;

            gettimeofday(&t1, NULL);
            uint64_t seq_len = nb_fastx_seq_len(&fastx_rec);
            const char *seq = nb_fastx_seq(&fastx_rec);
            // A missing sequence is an empty one.
            uint64_t h = seq != NULL ? XXH64(seq, seq_len, 0) : XXH64("", 0, 0);
            gettimeofday(&t2, NULL);
            hash_time += qx_difftimeofday(&t2, &t1);

            gettimeofday(&t3, NULL);
            HASH_FIND(hh, seen, &h, sizeof(uint64_t), entry);
            gettimeofday(&t4, NULL);
            find_time += qx_difftimeofday(&t4, &t3);
            if (entry != NULL)
                continue;  // a replicate: neither written nor stored again

            gettimeofday(&t5, NULL);
            entry = static_cast<seq_hash_t *>(qx_malloc(1, sizeof(seq_hash_t)));
            entry->key = h;
            HASH_ADD(hh, seen, key, sizeof(uint64_t), entry);
            gettimeofday(&t6, NULL);
            add_time += qx_difftimeofday(&t6, &t5);

            // At most the record's lines: a FASTA record is shorter.
            size_t record_len = fastx_rec.desc.len + 2 * seq_len + fastx_rec.plus.len + 4;
            if (unflushed + record_len > kFlushEvery) {
                if (qx_flush(out) != 0)
                    break;
                records_delivered = records_written;
                unflushed = 0;
            }
            ++records_written;
            if (qx_wrote(out, nb_fastx_write(&fastx_rec, out, 0)) != 0)
                break;
            unflushed += record_len;
        }
        if (status != NB_END && status != NB_RECORD) {
            qx_error(NULL, inputs[i], fastx_rec.where.error_line,
                     qx_read_cause(stream, fastx_rec.where.cause, errno));
            exit_status = EX_DATAERR;
        }
        if (stream != stdin)
            qx_fclose(stream);
    }
    if (qx_flush(out) == 0)
        records_delivered = records_written;

    if (!quiet) {
        qx_message("nb_fastx_read() status = %d\n", status);
        qx_message("%zu records read, %zu written, %zu removed\n", records_read,
                   records_delivered, records_read - records_written);
        qx_toc(stderr, NULL, &start_time, &start_usage);
        qx_message("xxHash encode    = %10" PRIu64 " microseconds\n"
                   "uthash find      = %10" PRIu64 " microseconds\n"
                   "uthash add       = %10" PRIu64 " microseconds\n",
                   hash_time, find_time, add_time);
        getrusage(RUSAGE_SELF, &usage);
        qx_message("Maximum RAM used = %10lu MiB\n",
                   static_cast<unsigned long>(usage.ru_maxrss) / 1024);
    }

    // A stream that broke off is not a clean run, though what came before
    // it has been written and reported.
    return qx_finish(exit_status);
}
