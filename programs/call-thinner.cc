// call-thinner: the VCF header, then a random share of the calls, about a
// desired count of them, or exactly a count of them with --exact.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s desired-count [< in.vcf] [> out.vcf]\n"
    "  or with options and a file: [--seed N] desired-count [in.vcf]\n"
    "  or exactly N calls:         [--seed N] --exact N [in.vcf]\n"
    "  (\"-\": standard input); gzip, bzip2, xz and zstd input is decompressed;\n"
    "  --seed N (0 to 4294967295) keeps the same calls on every run.\n";

// random() draws from [0, 2147483647]: a call is kept when its draw is below
// the threshold, so the threshold is desired_count / line_count of that range.
static int64_t keep_threshold_for(int64_t desired_count, int64_t line_count)
{
    int64_t scaled;

    // No counted line (the input ended in or just after its last line):
    // the desired count is then at least the number of lines.
    if (line_count == 0)
        return desired_count > 0 ? INT64_MAX : 0;
    // Too large a count to scale keeps every call.
    if (__builtin_mul_overflow(desired_count, INT64_C(2147483647), &scaled))
        return INT64_MAX;
    return scaled / line_count;
}

// A regular file read from an offset of its own, its newlines counted as
// the bytes pass: by the counting pass, or on their way to the reader,
// which takes them straight into its buffer (the count the threshold comes
// from, made without a second read).
struct CountingFile {
    int fd;
    off_t offset;
    int64_t newlines;
};

static ssize_t counting_read(void *cookie, char *buf, size_t size)
{
    CountingFile *file = static_cast<CountingFile *>(cookie);
    ssize_t n;
    do
        n = pread(file->fd, buf, size, file->offset);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        file->offset += n;
        file->newlines += static_cast<int64_t>(nb_count_newlines(buf, static_cast<size_t>(n)));
    }
    return n;
}

// The draws that pick the calls, one for each call in turn: the sequence
// that srandom and random give for the seed.
struct Draws {
#if defined(__GLIBC__) && !defined(BIOFILTERS_POSIX_ONLY)
    // random_r over a state of 128 bytes (random's own size), without the
    // lock that random takes on every draw.
    struct random_data data;
    int32_t state[32];
#endif
};

static void start_draws(Draws *draws, uint64_t seed)
{
#if defined(__GLIBC__) && !defined(BIOFILTERS_POSIX_ONLY)
    memset(&draws->data, 0, sizeof draws->data);
    initstate_r(static_cast<unsigned>(seed), reinterpret_cast<char *>(draws->state),
                sizeof draws->state, &draws->data);
#else
    (void)draws;
    srandom(static_cast<unsigned>(seed));
#endif
}

static int32_t next_draw(Draws *draws)
{
#if defined(__GLIBC__) && !defined(BIOFILTERS_POSIX_ONLY)
    int32_t draw;
    random_r(&draws->data, &draw);
    return draw;
#else
    (void)draws;
    return static_cast<int32_t>(random());
#endif
}

// Where the calls are read from: the input itself when it is a regular
// file, else the spool that the input is copied into, so that the calls
// can be counted first and read again to sample them.
struct Calls {
    FILE *in;
    const char *name;      // the input's name, for messages
    FILE *source;          // the input or the spool
    const char *spool_dir; // where the spool is made
    off_t start;           // where the calls begin in source
    uint64_t first_line;   // the input's line before the first call
};

// Reads the command line: [--seed N] desired-count [in.vcf], or
// [--seed N] --exact N [in.vcf].  Returns the input's name ("-" for
// standard input); a bad command line ends the program with the usage
// text.
static const char *parse_arguments(int argc, char *argv[], uint64_t *desired_count,
                                   uint64_t *seed, bool *seeded, bool *exact)
{
    static const char *const value_flags[] = {"--seed=", "--seed=", "--exact=", "--exact=",
                                              NULL};
    // The values as given, the last of each.
    const char *values[2] = {"", ""};
    int given[2] = {0, 0};
    int at = qx_options_with_values(
        argc, argv, kUsage, "call-thinner --seed 7 1000 calls.vcf.gz", value_flags, given,
        [](void *context, int pair, const char *text) {
            static_cast<const char **>(context)[pair] = text;
        },
        values);
    if (given[0] && qx_parse_number(values[0], UINT32_MAX, seed) != 0) {
        qx_warn("Invalid seed: %s", values[0]);
        qx_usage(argv[0], kUsage);
    }
    if (given[1] && qx_parse_number(values[1], INT64_MAX, desired_count) != 0) {
        qx_warn("Invalid call count: %s", values[1]);
        qx_usage(argv[0], kUsage);
    }
    *seeded = given[0] != 0;
    *exact = given[1] != 0;
    // The exact count stands in for the desired count: a file may follow.
    int operands = argc - at - (*exact ? 0 : 1);
    if (operands != 0 && operands != 1)
        qx_usage(argv[0], kUsage);
    if (!*exact) {
        if (qx_parse_number(argv[at], INT64_MAX, desired_count) != 0) {
            qx_message("Invalid site count: %s\n", argv[at]);
            qx_usage(argv[0], kUsage);
        }
        ++at;
    }
    return at < argc ? argv[at] : "-";
}

// A seed that differs from run to run, even within a second.
static uint64_t fresh_seed(void)
{
    uint64_t seed;
    struct timespec now;

    if (getentropy(&seed, sizeof seed) == 0)
        return seed;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000007u ^ static_cast<uint64_t>(now.tv_nsec) ^
           static_cast<uint64_t>(getpid()) << 20;
}

// Makes the spool for an input that is not a plain regular file (a pipe,
// or compressed text); a regular file is its own source.  Made before
// anything is written, so that a run without one writes nothing.  Returns
// EX_OK, or EX_IOERR after the message.
static int open_spool(Calls *calls)
{
    struct stat in_stat;
    char spool_path[4096];
    int fd;

    calls->source = calls->in;
    if (fileno(calls->in) >= 0 && fstat(fileno(calls->in), &in_stat) == 0 &&
        S_ISREG(in_stat.st_mode))
        return EX_OK;
    calls->spool_dir = getenv("TMPDIR");
    if (calls->spool_dir == NULL || calls->spool_dir[0] == '\0')
        calls->spool_dir = "/tmp";
    calls->source = NULL;
    errno = ENAMETOOLONG;
    if (static_cast<size_t>(snprintf(spool_path, sizeof spool_path, "%s/call-thinner.XXXXXX",
                                     calls->spool_dir)) < sizeof spool_path &&
        (fd = mkstemp(spool_path)) != -1) {
        unlink(spool_path);  // gone with the process, however it ends
        if ((calls->source = fdopen(fd, "w+")) == NULL)
            close(fd);
    }
    if (calls->source == NULL) {
        qx_program_error("Error spooling VCF calls", calls->spool_dir, 0, strerror(errno));
        return EX_IOERR;
    }
    return EX_OK;
}

// Copies the header and the column-heading line to out, and notes where
// the calls begin.  Returns EX_OK, or EX_DATAERR after the message.
static int copy_header(Calls *calls, nb_vcf_t *call, FILE *out)
{
    char block[1 << 16];
    size_t got, len = 0;
    int c;

    FILE *header = nb_vcf_read_header(call, calls->in);
    if (header == NULL) {
        qx_error("call-thinner: Error reading VCF header.", calls->name, 0,
                 qx_read_cause(calls->in, NULL, errno));
        return EX_DATAERR;
    }
    while ((got = fread(block, 1, sizeof block, header)) > 0)
        qx_put(out, block, got);
    fclose(header);
    // The column-heading line always leaves with its newline, even when the
    // input ends inside it.  Calls without one start at once: the first
    // call is no heading, and is sampled like the others.
    c = getc(calls->in);
    if (c != EOF && c != '#') {
        ungetc(c, calls->in);
    } else {
        for (; c != EOF && c != '\n'; c = getc(calls->in)) {
            block[len++] = static_cast<char>(c);
            if (len == sizeof block) {
                qx_put(out, block, len);
                len = 0;
            }
        }
        block[len++] = '\n';
        qx_put(out, block, len);
        if (c == '\n')
            ++call->where.line;
    }
    calls->first_line = call->where.line;

    calls->start = calls->source == calls->in ? ftello(calls->in) : 0;
    if (calls->start == -1) {
        qx_program_error("Error reading VCF stream", calls->name, 0, strerror(errno));
        return EX_DATAERR;
    }
    return EX_OK;
}

// Counts the lines of calls: straight from a regular file, not through the
// stream's buffer, which the sampling pass goes back to anyway; from any
// other input as it is copied into the spool.  The file is read, not
// mapped: a mapped file that another process cuts short kills the reader
// with SIGBUS, where a read only ends early.  Calls lost to a failed read
// or a full spool would shrink the sample without a word: returns EX_OK,
// or EX_DATAERR or EX_IOERR after the message.
static int count_calls(const Calls *calls, int64_t *line_count)
{
    char block[1 << 17];
    size_t got;
    int read_failed, spool_errno = 0;

    *line_count = 0;
    if (calls->source == calls->in) {
        CountingFile file = {fileno(calls->in), calls->start, 0};
        ssize_t n;
        while ((n = counting_read(&file, block, sizeof block)) > 0)
            continue;
        read_failed = n < 0;
        *line_count = file.newlines;
    } else {
        while ((got = fread(block, 1, sizeof block, calls->in)) > 0) {
            if (fwrite(block, 1, got, calls->source) != got) {
                spool_errno = errno;
                break;
            }
            *line_count += static_cast<int64_t>(nb_count_newlines(block, got));
        }
        read_failed = ferror(calls->in);
        if (spool_errno == 0 && fflush(calls->source) != 0)
            spool_errno = errno;
    }
    if (read_failed) {
        qx_program_error("Error reading VCF stream", calls->name,
                         calls->first_line + static_cast<uint64_t>(*line_count) + 1,
                         qx_read_cause(calls->in, NULL, errno));
        return EX_DATAERR;
    }
    if (spool_errno != 0) {
        qx_program_error("Error spooling VCF calls", calls->spool_dir, 0, strerror(spool_errno));
        return EX_IOERR;
    }
    return EX_OK;
}

// Reads the calls from their start and writes those whose draw lies below
// keep_threshold.  Returns EX_OK, or EX_DATAERR after the message.
static int write_sample(const Calls *calls, nb_vcf_t *call, int64_t keep_threshold,
                        Draws *draws, FILE *out)
{
    int status;

    if (fseeko(calls->source, calls->start, SEEK_SET) != 0) {
        qx_program_error("Error reading VCF stream", calls->name, 0, strerror(errno));
        return EX_DATAERR;
    }
    call->where.line = calls->first_line;
    while ((status = nb_vcf_read_ss_call(call, calls->source, 4095)) == NB_RECORD) {
        if (next_draw(draws) < keep_threshold &&
            qx_wrote(out, nb_vcf_write_ss_call(call, out, 4095)) != 0)
            break;
    }
    if (status != NB_END && status != NB_RECORD) {
        qx_program_error("Error reading VCF stream", calls->name, call->where.error_line,
                         qx_read_cause(calls->source, call->where.cause, errno));
        return EX_DATAERR;
    }
    return EX_OK;
}

// An exact sample: a reservoir of at most N calls, filled by the first N
// and then, for call i (counted from 1), taking it in place of a held call
// chosen at random with chance N / i, which leaves every N-call subset
// equally likely (Vitter's algorithm R).  One pass, over a pipe as over a
// file, and memory bounded by N calls; the sample goes out in file order.
struct HeldCall {
    uint64_t ordinal;  // the call's place among the calls
    char *text;        // the line and its newline
    size_t len, cap;
};

// The draws of an exact sample: splitmix64, whose 64-bit draws the seed
// alone fixes on every platform, and past 2^31 calls still cover them all.
static uint64_t next_draw64(uint64_t *state)
{
    uint64_t z = (*state += UINT64_C(0x9E3779B97F4A7C15));
    z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
    return z ^ (z >> 31);
}

// A draw from [0, n), n > 0, each value equally likely: the few draws at
// the bottom of the range that would favour small values are drawn again.
static uint64_t draw_below(uint64_t *state, uint64_t n)
{
    uint64_t least = (0 - n) % n;
    uint64_t draw;
    do
        draw = next_draw64(state);
    while (draw < least);
    return draw % n;
}

// Reads the calls after the header and writes exactly count of them (all
// when there are fewer), in file order.  A faulty call ends the run with
// no call written: the sample is only known at the end.  Returns EX_OK, or
// EX_DATAERR after the message.
static int write_exact_sample(const Calls *calls, nb_vcf_t *call, uint64_t count, uint64_t seed,
                              FILE *out)
{
    std::vector<HeldCall> held;
    uint64_t state = seed, seen = 0;
    int status;

    while ((status = nb_vcf_read_ss_call(call, calls->in, 4095)) == NB_RECORD) {
        ++seen;
        HeldCall *slot;
        if (held.size() < count) {
            held.push_back(HeldCall{0, NULL, 0, 0});
            slot = &held.back();
        } else {
            uint64_t place = draw_below(&state, seen);
            if (place >= count)
                continue;
            slot = &held[place];
        }
        size_t len = call->line.len + 1;
        if (slot->cap < len) {
            free(slot->text);
            slot->cap = len > 64 ? len : 64;
            slot->text = static_cast<char *>(qx_malloc(1, slot->cap));
        }
        memcpy(slot->text, call->line.text, call->line.len);
        slot->text[call->line.len] = '\n';
        slot->len = len;
        slot->ordinal = seen;
    }
    if (status != NB_END) {
        qx_program_error("Error reading VCF stream", calls->name, call->where.error_line,
                         qx_read_cause(calls->in, call->where.cause, errno));
        status = EX_DATAERR;
    } else {
        std::sort(held.begin(), held.end(),
                  [](const HeldCall &a, const HeldCall &b) { return a.ordinal < b.ordinal; });
        for (size_t i = 0; i < held.size() && qx_put(out, held[i].text, held[i].len) == 0; ++i)
            continue;
        status = EX_OK;
    }
    for (HeldCall &slot : held)
        free(slot.text);
    return status;
}

#if defined(__GLIBC__) && !defined(BIOFILTERS_POSIX_ONLY)
// The calls held back in one pass may take this much memory; past it the
// two passes run instead (a count near the number of calls keeps nearly
// every one).
static const off_t kHeldBytes = 32 << 20;

// Samples the calls of a regular file in one read.  A call whose draw lies
// below the threshold for the lines read so far (a bound that only falls
// as more lines come) is held in memory after its draw; once every line is
// counted, the file's threshold picks among them.  Returns true when the
// sample has gone out, false when the two passes must run instead: a call
// the reader refused, a failed read (both reported there, as on any
// input), or too many calls held.
static bool sample_in_one_pass(const Calls *calls, nb_vcf_t *call, uint64_t desired_count,
                               Draws *draws, FILE *out)
{
    CountingFile file = {fileno(calls->in), calls->start, 0};
    cookie_io_functions_t io = {};
    io.read = counting_read;
    char *held_bytes = NULL;
    size_t held_size = 0;
    FILE *source = fopencookie(&file, "r", io);
    FILE *held = open_memstream(&held_bytes, &held_size);
    int status = NB_ERR_MEMORY;
    // A buffer of our own: without one glibc reads a cookie stream 8 KiB at
    // a time, whatever size setvbuf is asked for.
    char *source_buffer = static_cast<char *>(qx_malloc(1, 1 << 17));
    if (source != NULL && held != NULL && setvbuf(source, source_buffer, _IOFBF, 1 << 17) == 0) {
        int64_t bound = INT64_MAX;
        uint64_t next_bound_line = 0;
        call->where.line = calls->first_line;
        while ((status = nb_vcf_read_ss_call(call, source, 4095)) == NB_RECORD) {
            int32_t draw = next_draw(draws);
            uint64_t lines = call->where.line - calls->first_line;
            if (lines >= next_bound_line) {
                // This line may be the last, and without a newline.
                bound = keep_threshold_for(static_cast<int64_t>(desired_count),
                                           static_cast<int64_t>(lines) - 1);
                next_bound_line = lines + 4096;
            }
            // The room is checked before the call is copied: one huge call
            // line would otherwise be held twice before it was refused.
            if (draw < bound &&
                (ftello(held) + static_cast<off_t>(sizeof draw + call->line.len + 1) > kHeldBytes ||
                 fwrite(&draw, sizeof draw, 1, held) != 1 ||
                 nb_vcf_write_ss_call(call, held, 4095) != 0)) {
                status = NB_ERR_MEMORY;
                break;
            }
        }
    }
    if (source != NULL)
        fclose(source);
    free(source_buffer);
    if (held != NULL && fclose(held) != 0)
        status = NB_ERR_MEMORY;
    if (status == NB_END) {
        int64_t keep_threshold = keep_threshold_for(static_cast<int64_t>(desired_count), file.newlines);
        int32_t draw;
        for (size_t at = 0; at < held_size && !qx_output_failed(out);) {
            memcpy(&draw, held_bytes + at, sizeof draw);
            at += sizeof draw;
            const char *end = static_cast<const char *>(memchr(held_bytes + at, '\n', held_size - at));
            if (end == NULL)
                break;
            size_t len = static_cast<size_t>(end - (held_bytes + at)) + 1;
            if (draw < keep_threshold)
                qx_put(out, held_bytes + at, len);
            at += len;
        }
    }
    free(held_bytes);
    return status == NB_END;
}
#endif

int main(int argc, char *argv[])
{
    nb_vcf_t call;
    Calls calls = {};
    Draws draws;
    uint64_t desired_count, seed = 0;
    int64_t line_count;
    bool seeded = false, exact = false;
    int status;

    qx_guard_std_streams();
    calls.name = parse_arguments(argc, argv, &desired_count, &seed, &seeded, &exact);
    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    if ((calls.in = qx_open_input(argv[0], calls.name)) == NULL)
        return qx_finish(EX_NOINPUT);
    // An exact sample reads its input once, whatever it is: no spool.
    if (!exact && (status = open_spool(&calls)) != EX_OK)
        return qx_finish(status);
    nb_vcf_init(&call);
    if ((status = copy_header(&calls, &call, out)) != EX_OK || qx_output_failed(out))
        return qx_finish(status);

    if (!seeded)
        seed = fresh_seed();
    if (exact)
        return qx_finish(write_exact_sample(&calls, &call, desired_count, seed, out));
    start_draws(&draws, seed);
#if defined(__GLIBC__) && !defined(BIOFILTERS_POSIX_ONLY)
    if (calls.source == calls.in) {
        if (sample_in_one_pass(&calls, &call, desired_count, &draws, out))
            return qx_finish(EX_OK);
        // The draws start again for the second try.
        start_draws(&draws, seed);
    }
#endif
    if ((status = count_calls(&calls, &line_count)) != EX_OK)
        return qx_finish(status);
    return qx_finish(write_sample(&calls, &call,
                                  keep_threshold_for(static_cast<int64_t>(desired_count), line_count),
                                  &draws, out));
}
