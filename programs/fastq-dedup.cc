// fastq-dedup: copies a FASTQ stream and leaves out every record whose
// sequence already occurred earlier, judged by the 64-bit hash of the
// sequence alone.  Reports counts, timings and peak memory at the end.
// With --paired, two files of mates are read in step and a pair is left
// out when both its sequences occurred together before.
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
    "Usage: %s [-q|--quiet] [--both-strands] [fastq ...] (none or \"-\": standard input)\n"
    "  or, paired: [-q] --paired [-o out1.fq] [-O out2.fq] in1.fq in2.fq\n"
    "  (without -O the pairs go out interleaved, first mate first)\n"
    "  --both-strands  a read equal to an earlier one's reverse complement is a\n"
    "                  duplicate too (seqkit rmdup -s counts it so); of pairs,\n"
    "                  one whose mates are an earlier pair's, each on either\n"
    "                  strand and in either order\n";

// Output is sent on its way by the program itself before it would pass
// this many bytes, within any buffer the output has, so that no record is
// split by a write and the program knows how many records reached their
// destination when a write fails.
static const size_t kFlushEvery = 1 << 16;

// The time spent hashing, looking up and adding, in microseconds.
struct Timings {
    uint64_t hash, find, add;
};

// The report at the end: what ended the input, the counts of what was
// read (records or pairs), the times and the peak memory.
static void report(int status, const char *what, size_t read, size_t delivered, size_t removed,
                   struct timeval *start_time, struct rusage *start_usage, const Timings &spent)
{
    struct rusage usage;

    qx_message("nb_fastx_read() status = %d\n", status);
    qx_message("%zu %s read, %zu written, %zu removed\n", read, what, delivered, removed);
    qx_toc(stderr, NULL, start_time, start_usage);
    qx_message("xxHash encode    = %10" PRIu64 " microseconds\n"
               "uthash find      = %10" PRIu64 " microseconds\n"
               "uthash add       = %10" PRIu64 " microseconds\n",
               spent.hash, spent.find, spent.add);
    getrusage(RUSAGE_SELF, &usage);
    qx_message("Maximum RAM used = %10lu MiB\n",
               static_cast<unsigned long>(usage.ru_maxrss) / 1024);
}

// The table's entries, handed out from blocks of many: a malloc of its
// own would add its header and rounding to each (glibc makes 80 bytes of
// a 64-byte entry), and with the table's buckets an entry would come near
// 100 bytes.  Entries are never freed.
struct EntryPool {
    seq_hash_t *next;
    size_t left;
};

static seq_hash_t *new_entry(EntryPool *pool)
{
    static const size_t kBlockEntries = 1 << 14;
    if (pool->left == 0) {
        pool->next = static_cast<seq_hash_t *>(qx_malloc(kBlockEntries, sizeof(seq_hash_t)));
        pool->left = kBlockEntries;
    }
    --pool->left;
    return pool->next++;
}

// True when the hash h is in the table already; else enters it.  The
// lookup and the addition are timed for the report.
static bool seen_before(seq_hash_t **seen, uint64_t h, EntryPool *pool, Timings *spent)
{
    struct timeval t1, t2;
    seq_hash_t *entry;

    gettimeofday(&t1, NULL);
    HASH_FIND(hh, *seen, &h, sizeof(uint64_t), entry);
    gettimeofday(&t2, NULL);
    spent->find += qx_difftimeofday(&t2, &t1);
    if (entry != NULL)
        return true;

    gettimeofday(&t1, NULL);
    entry = new_entry(pool);
    entry->key = h;
    HASH_ADD(hh, *seen, key, sizeof(uint64_t), entry);
    gettimeofday(&t2, NULL);
    spent->add += qx_difftimeofday(&t2, &t1);
    return false;
}

// A read's name as mates share it: the header's first word, without its
// '@' or '>' and without a trailing "/1" or "/2".
static void mate_name(nb_fastx_t *rec, const char **name, size_t *len)
{
    const char *desc = nb_fastx_desc(rec);
    const char *start = desc[0] != '\0' ? desc + 1 : desc;
    size_t n = strcspn(start, " \t");
    if (n >= 2 && start[n - 2] == '/' && (start[n - 1] == '1' || start[n - 1] == '2'))
        n -= 2;
    *name = start;
    *len = n;
}

// Room for a reverse complement, grown as reads need.
struct Turned {
    char *bases;
    size_t room;
};

// The hash of a sequence, seed 0; across both strands, the lesser of its
// own and its reverse complement's, so that the two strands of one
// molecule hash alike.
static uint64_t sequence_hash(const char *seq, size_t len, bool both_strands, Turned *turned)
{
    // A missing sequence is an empty one.
    uint64_t h = seq != NULL ? XXH64(seq, len, 0) : XXH64("", 0, 0);
    if (!both_strands || seq == NULL)
        return h;
    if (len > turned->room) {
        char *grown = static_cast<char *>(realloc(turned->bases, len));
        if (grown == NULL)
            qx_out_of_memory();
        turned->bases = grown;
        turned->room = len;
    }
    nb_reverse_complement(turned->bases, seq, len);
    uint64_t other = XXH64(turned->bases, len, 0);
    return other < h ? other : h;
}

// Reads the mates of in1 and in2 in step and writes each pair not seen
// before, the first mate to out1 and the second to out2 (the same stream
// when interleaved).  A pair is judged by one 64-bit hash of both
// sequences, the second hashed with the first's hash as its seed, so each
// distinct pair costs one table entry, as a single read does.  Reads
// whose names differ, or a file that ends before the other, end the run
// as bad data.  Returns the exit status.
static int dedup_pairs(const char *const in[2], FILE *out1, FILE *out2, bool quiet,
                       bool both_strands)
{
    Turned turned = {NULL, 0};
    nb_fastx_t rec[2];
    FILE *stream[2] = {NULL, NULL};
    seq_hash_t *seen = NULL;
    EntryPool pool = {NULL, 0};
    struct timeval start_time, t1, t2;
    struct rusage start_usage;
    Timings spent = {0, 0, 0};
    size_t pairs_read = 0, pairs_written = 0, pairs_delivered = 0, unflushed = 0;
    int status[2] = {NB_END, NB_END}, exit_status = EX_OK;
    uint64_t before[2] = {0, 0};  // the lines of each file before its last read

    for (int m = 0; m < 2; ++m) {
        memset(&rec[m], 0, sizeof rec[m]);
        nb_fastx_init(&rec[m], stdin);
    }
    qx_tic(&start_time, &start_usage);
    for (int m = 0; m < 2 && exit_status == EX_OK; ++m)
        if ((stream[m] = qx_open_input(qx_program(), in[m])) == NULL)
            exit_status = EX_NOINPUT;

    while (exit_status == EX_OK && !qx_output_failed(out1) && !qx_output_failed(out2)) {
        for (int m = 0; m < 2; ++m) {
            before[m] = rec[m].where.line;
            status[m] = nb_fastx_read(&rec[m], stream[m]);
        }
        // A read error in either file comes first: it says what is wrong.
        int bad = status[0] != NB_END && status[0] != NB_RECORD   ? 0
                  : status[1] != NB_END && status[1] != NB_RECORD ? 1
                                                                  : -1;
        if (bad >= 0) {
            qx_error(NULL, in[bad], rec[bad].where.error_line,
                     qx_read_cause(stream[bad], rec[bad].where.cause, errno));
            exit_status = EX_DATAERR;
            break;
        }
        if (status[0] == NB_END && status[1] == NB_END)
            break;
        const char *name[2] = {"", ""};
        size_t len[2] = {0, 0};
        for (int m = 0; m < 2; ++m)
            if (status[m] == NB_RECORD)
                mate_name(&rec[m], &name[m], &len[m]);
        if (status[0] != status[1]) {
            // One file ended: the other's read has no mate.
            int more = status[0] == NB_RECORD ? 0 : 1;
            char cause[8192];
            snprintf(cause, sizeof cause, "read %.*s has no mate: %s ends after line %" PRIu64,
                     static_cast<int>(len[more] < 64 ? len[more] : 64), name[more], in[1 - more],
                     before[1 - more]);
            qx_error(NULL, in[more], before[more] + 1, cause);
            status[1 - more] = NB_ERR_FORMAT;
            exit_status = EX_DATAERR;
            break;
        }
        if (len[0] != len[1] || memcmp(name[0], name[1], len[0]) != 0) {
            char cause[8192];
            snprintf(cause, sizeof cause,
                     "read %.*s out of step with %s: line %" PRIu64 ": read %.*s",
                     static_cast<int>(len[0] < 2048 ? len[0] : 2048), name[0], in[1], before[1] + 1,
                     static_cast<int>(len[1] < 2048 ? len[1] : 2048), name[1]);
            qx_error(NULL, in[0], before[0] + 1, cause);
            status[0] = NB_ERR_FORMAT;
            exit_status = EX_DATAERR;
            break;
        }
        // Both mates are records read.
        qx_progress_records(2 * ++pairs_read);

        gettimeofday(&t1, NULL);
        uint64_t h;
        if (both_strands) {
            // Each mate on its own strand-free hash, the pair in either order.
            uint64_t mates[2];
            for (int m = 0; m < 2; ++m)
                mates[m] = sequence_hash(nb_fastx_seq(&rec[m]), nb_fastx_seq_len(&rec[m]), true,
                                         &turned);
            if (mates[1] < mates[0]) {
                uint64_t first_mate = mates[0];
                mates[0] = mates[1];
                mates[1] = first_mate;
            }
            h = XXH64(mates, sizeof mates, 0);
        } else {
            h = XXH64(nb_fastx_seq(&rec[0]), nb_fastx_seq_len(&rec[0]), 0);
            h = XXH64(nb_fastx_seq(&rec[1]), nb_fastx_seq_len(&rec[1]), h);
        }
        gettimeofday(&t2, NULL);
        spent.hash += qx_difftimeofday(&t2, &t1);

        if (seen_before(&seen, h, &pool, &spent))
            continue;  // a replicate pair: neither written nor stored again

        // At most the records' lines: a FASTA record is shorter.
        size_t pair_len = 0;
        for (int m = 0; m < 2; ++m)
            pair_len += rec[m].desc.len + 2 * nb_fastx_seq_len(&rec[m]) + rec[m].plus.len + 4;
        if (unflushed + pair_len > kFlushEvery) {
            if (qx_flush(out1) != 0 || (out2 != out1 && qx_flush(out2) != 0))
                break;
            pairs_delivered = pairs_written;
            unflushed = 0;
        }
        ++pairs_written;
        if (qx_wrote(out1, nb_fastx_write(&rec[0], out1, 0)) != 0 ||
            qx_wrote(out2, nb_fastx_write(&rec[1], out2, 0)) != 0)
            break;
        unflushed += pair_len;
    }
    for (int m = 0; m < 2; ++m)
        if (stream[m] != NULL && stream[m] != stdin)
            qx_fclose(stream[m]);
    if (qx_flush(out1) == 0 && (out2 == out1 || qx_flush(out2) == 0))
        pairs_delivered = pairs_written;

    if (!quiet)
        report(status[0] != NB_END && status[0] != NB_RECORD ? status[0] : status[1], "pairs",
               pairs_read, pairs_delivered, pairs_read - pairs_written, &start_time, &start_usage,
               spent);
    return exit_status;
}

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
    static const char *const flags[] = {"-q", "--quiet", "--paired", "--paired",
                                        "-O=", "--paired-output=", "--both-strands",
                                        "--both-strands", NULL};
    nb_fastx_t fastx_rec;
    seq_hash_t *seen = NULL;
    EntryPool pool = {NULL, 0};
    struct timeval start_time, t1, t2;
    struct rusage start_usage;
    // Written: handed to the output; delivered: known to have reached it.
    size_t records_read = 0, records_written = 0, records_delivered = 0, unflushed = 0;
    Timings spent = {0, 0, 0};
    int found[4] = {0, 0, 0, 0}, first = 0, status = NB_END, exit_status = EX_OK;
    Turned turned = {NULL, 0};
    const char *second_output = NULL;

    qx_guard_std_streams();
    first = qx_options_with_values(
        argc, argv, kUsage, "fastq-dedup reads.fq.gz > unique.fq", flags, found,
        [](void *context, int, const char *text) { *static_cast<const char **>(context) = text; },
        &second_output);
    int quiet = found[0];
    bool paired = found[1] || second_output != NULL;
    // Mates come as two files, one of them standard input at most.
    if ((second_output != NULL && !found[1]) ||
        (paired && (argc - first != 2 ||
                    (strcmp(argv[first], "-") == 0 && strcmp(argv[first + 1], "-") == 0))))
        qx_usage(argv[0], kUsage);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    // The "%" in the text is plain text, not a format.
    if (!quiet)
        qx_message("%s", warning);

    memset(&fastx_rec, 0, sizeof fastx_rec);
    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    if (paired) {
        if (second_output != NULL && *second_output == '\0') {
            qx_warn("option '%s' needs a file name", "-O");
            qx_usage(argv[0], kUsage);
        }
        FILE *out2 = second_output != NULL ? qx_output_file(second_output) : out;
        // An output put in place over an input would destroy what was read.
        for (int m = 0; m < 2; ++m) {
            if (qx_is_output(inputs[m])) {
                qx_warn("%s is both an input and an output", inputs[m]);
                qx_usage(argv[0], kUsage);
            }
        }
        return qx_finish(dedup_pairs(inputs, out, out2, quiet, found[3] != 0));
    }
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
            qx_progress_records(++records_read);

            gettimeofday(&t1, NULL);
            uint64_t seq_len = nb_fastx_seq_len(&fastx_rec);
            uint64_t h = sequence_hash(nb_fastx_seq(&fastx_rec), seq_len, found[3] != 0, &turned);
            gettimeofday(&t2, NULL);
            spent.hash += qx_difftimeofday(&t2, &t1);

            if (seen_before(&seen, h, &pool, &spent))
                continue;  // a replicate: neither written nor stored again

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

    if (!quiet)
        report(status, "records", records_read, records_delivered, records_read - records_written,
               &start_time, &start_usage, spent);

    // A stream that broke off is not a clean run, though what came before
    // it has been written and reported.
    return qx_finish(exit_status);
}
