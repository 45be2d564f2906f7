// call-thinner: the VCF header, then a random share of the calls, about a
// desired count of them.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s desired-count [< in.vcf] [> out.vcf]\n"
    "  or with options and a file: [--seed N] desired-count [in.vcf]\n"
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

// The newlines in [p, p + n): sixteen bytes at a time into byte-wide
// counters, summed before they can wrap.  Calls are about a hundred bytes
// long, too short for a memchr call per line to pay off.
static int64_t newlines_in(const char *p, size_t n)
{
    typedef unsigned char bytes16 __attribute__((vector_size(16)));
    int64_t count = 0;
    while (n >= 16) {
        bytes16 sums = {};
        size_t blocks = n / 16 < 255 ? n / 16 : 255;
        n -= blocks * 16;
        for (; blocks > 0; blocks--, p += 16) {
            bytes16 bytes;
            memcpy(&bytes, p, sizeof bytes);
            sums -= reinterpret_cast<bytes16>(bytes == '\n'); // a hit is all ones: -1
        }
        for (int i = 0; i < 16; i++)
            count += sums[i];
    }
    for (; n > 0; n--, p++)
        count += *p == '\n';
    return count;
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
        file->newlines += newlines_in(buf, static_cast<size_t>(n));
    }
    return n;
}

#ifdef __GLIBC__
// The same draws as srandom and random give (a state of 128 bytes is
// theirs), without the lock that random takes on every draw.
static void start_draws(struct random_data *draws, int32_t *state, size_t state_size, uint64_t seed)
{
    memset(draws, 0, sizeof *draws);
    initstate_r(static_cast<unsigned>(seed), reinterpret_cast<char *>(state), state_size, draws);
}

// The calls held back in one pass may take this much memory; past it the
// two passes run instead (a count near the number of calls keeps nearly
// every one).
static const off_t kHeldBytes = 32 << 20;

// Samples the calls of a regular file, from calls_start, in one read.  A
// call whose draw lies below the threshold for the lines read so far (a
// bound that only falls as more lines come) is held in memory after its
// draw; once every line is counted, the file's threshold picks among them.
// Returns 1 when the sample has gone out (a failed write in *write_errno),
// 0 when the two passes must run instead: a call the reader refused, a
// failed read (both reported there, as on any input), or too many calls
// held.
static int sample_in_one_pass(int fd, off_t calls_start, nb_vcf_t *call, uint64_t calls_first_line,
                              uint64_t desired_count, struct random_data *draws, int *write_errno)
{
    CountingFile file = {fd, calls_start, 0};
    cookie_io_functions_t io = {};
    io.read = counting_read;
    char *held_bytes = NULL;
    size_t held_size = 0;
    FILE *calls = fopencookie(&file, "r", io);
    FILE *held = open_memstream(&held_bytes, &held_size);
    int status = NB_ERR_MEMORY;
    if (calls != NULL && held != NULL && setvbuf(calls, NULL, _IOFBF, 1 << 17) == 0) {
        int64_t bound = INT64_MAX;
        uint64_t next_bound_line = 0;
        int32_t draw;
        call->where.line = calls_first_line;
        while ((status = nb_vcf_read_ss_call(call, calls, 4095)) == NB_RECORD) {
            random_r(draws, &draw);
            uint64_t lines = call->where.line - calls_first_line;
            if (lines >= next_bound_line) {
                // This line may be the last, and without a newline.
                bound = keep_threshold_for(static_cast<int64_t>(desired_count),
                                           static_cast<int64_t>(lines) - 1);
                next_bound_line = lines + 4096;
            }
            if (draw < bound && (fwrite(&draw, sizeof draw, 1, held) != 1 ||
                                 nb_vcf_write_ss_call(call, held, 4095) != 0 || ftello(held) > kHeldBytes)) {
                status = NB_ERR_MEMORY;
                break;
            }
        }
    }
    if (calls != NULL)
        fclose(calls);
    if (held != NULL && fclose(held) != 0)
        status = NB_ERR_MEMORY;
    if (status == NB_END) {
        int64_t keep_threshold = keep_threshold_for(static_cast<int64_t>(desired_count), file.newlines);
        int32_t draw;
        for (size_t at = 0; at < held_size && *write_errno == 0;) {
            memcpy(&draw, held_bytes + at, sizeof draw);
            at += sizeof draw;
            const char *end = static_cast<const char *>(memchr(held_bytes + at, '\n', held_size - at));
            if (end == NULL)
                break;
            size_t len = static_cast<size_t>(end - (held_bytes + at)) + 1;
            if (draw < keep_threshold && fwrite(held_bytes + at, 1, len, stdout) != len)
                *write_errno = errno != 0 ? errno : EIO;
            at += len;
        }
    }
    free(held_bytes);
    return status == NB_END;
}
#endif

int main(int argc, char *argv[])
{
    static const char *const seed_flag[] = {"--seed", "--seed", NULL};
    nb_vcf_t call;
    FILE *in, *header_stream, *calls_in;
    struct stat in_stat;
    uint64_t desired_count, seed = 0;
    int64_t line_count, keep_threshold;
    uint64_t calls_first_line;
    off_t calls_start;
    const char *input, *spool_dir = NULL;
    char spool_path[4096], lead[1024];
    char block[1 << 17];
    size_t got;
    int read_failed = 0, at = 0, seeded = 0, c, fd, status, write_errno = 0, spool_errno = 0;

    qx_guard_std_streams();
    // "--seed N": the value stands where the options would end, so the scan
    // starts again after it, with the value's place naming the program.
    for (;;) {
        int seed_given = 0;
        at += qx_options(argc - at, argv + at, kUsage, "call-thinner --seed 7 1000 calls.vcf.gz",
                         seed_flag, &seed_given);
        if (!seed_given)
            break;
        if (at >= argc || qx_parse_number(argv[at], UINT32_MAX, &seed) != 0) {
            fprintf(stderr, "Invalid seed: %s\n", at < argc ? argv[at] : "");
            qx_usage(argv[0], kUsage);
        }
        seeded = 1;
        argv[at] = argv[0];
    }
    if (argc - at != 1 && argc - at != 2)
        qx_usage(argv[0], kUsage);
    if (qx_parse_number(argv[at], INT64_MAX, &desired_count) != 0) {
        fprintf(stderr, "Invalid site count: %s\n", argv[at]);
        qx_usage(argv[0], kUsage);
    }
    input = at + 1 < argc ? argv[at + 1] : "-";

    qx_stdio_buffers(1 << 17);
    in = qx_open_input(argv[0], input);
    if (in == NULL)
        return qx_stdout_status(argv[0], 66);
    // A pipe or a compressed input is spooled, so that the calls can be
    // counted first and read again to sample them; a plain regular file is
    // read once if it can be (sample_in_one_pass), else twice.  The spool is
    // made before anything is written, so that a run without one writes
    // nothing.
    calls_in = in;
    if (fileno(in) < 0 || fstat(fileno(in), &in_stat) != 0 || !S_ISREG(in_stat.st_mode)) {
        spool_dir = getenv("TMPDIR");
        if (spool_dir == NULL || spool_dir[0] == '\0')
            spool_dir = "/tmp";
        calls_in = NULL;
        errno = ENAMETOOLONG;
        if (static_cast<size_t>(snprintf(spool_path, sizeof spool_path, "%s/call-thinner.XXXXXX",
                                         spool_dir)) < sizeof spool_path &&
            (fd = mkstemp(spool_path)) != -1) {
            unlink(spool_path);  // gone with the process, however it ends
            if ((calls_in = fdopen(fd, "w+")) == NULL)
                close(fd);
        }
        if (calls_in == NULL) {
            snprintf(lead, sizeof lead, "%s: Error spooling VCF calls", argv[0]);
            qx_error(lead, spool_dir, 0, strerror(errno));
            return qx_stdout_status(argv[0], 74);
        }
    }
    nb_vcf_init(&call);
    header_stream = nb_vcf_read_header(&call, in);
    if (header_stream == NULL) {
        qx_error("call-thinner: Error reading VCF header.", input, 0,
                 qx_read_cause(in, NULL, errno));
        return qx_stdout_status(argv[0], 65);
    }

    // The streams are copied in blocks: byte for byte what a getc and putc
    // loop gives, without a call per byte.
    while ((got = fread(block, 1, sizeof block, header_stream)) > 0)
        if (fwrite(block, 1, got, stdout) != got && write_errno == 0)
            write_errno = errno != 0 ? errno : EIO;
    fclose(header_stream);
    // The column-heading line always leaves with its newline, even when the
    // input ends inside it.
    while ((c = getc(in)) != EOF && c != '\n')
        putc(c, stdout);
    if (putc('\n', stdout) == EOF && write_errno == 0)
        write_errno = errno != 0 ? errno : EIO;
    if (c == '\n')
        ++call.where.line;
    calls_first_line = call.where.line;
    if (write_errno != 0)
        return qx_exit_status(argv[0], 0, write_errno);

    calls_start = calls_in == in ? ftello(in) : 0;
    if (calls_start == -1) {
        const char *cause = strerror(errno);
        snprintf(lead, sizeof lead, "%s: Error reading VCF stream", argv[0]);
        qx_error(lead, input, 0, cause);
        return qx_stdout_status(argv[0], 65);
    }
    // Without a seed, one that differs from run to run even within a second.
    if (!seeded && getentropy(&seed, sizeof seed) != 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        seed = static_cast<uint64_t>(now.tv_sec) * 1000000007u ^
               static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(getpid()) << 20;
    }
#ifdef __GLIBC__
    struct random_data draws;
    int32_t draw_state[32], draw;
    start_draws(&draws, draw_state, sizeof draw_state, seed);
    if (calls_in == in) {
        if (sample_in_one_pass(fileno(in), calls_start, &call, calls_first_line, desired_count, &draws,
                               &write_errno))
            return qx_exit_status(argv[0], 0, write_errno);
        // The draws start again for the second try.
        start_draws(&draws, draw_state, sizeof draw_state, seed);
    }
#else
    srandom(static_cast<unsigned>(seed));
#endif
    line_count = 0;
    // The file is read, not mapped: a mapped file that another process cuts
    // short kills the reader with SIGBUS, where a read only ends early.
    if (calls_in == in) {
        // A regular file is counted straight from the file, not through the
        // stream's buffer, which the sampling pass goes back to anyway.
        CountingFile file = {fileno(in), calls_start, 0};
        ssize_t n;
        while ((n = counting_read(&file, block, sizeof block)) > 0)
            continue;
        read_failed = n < 0;
        line_count = file.newlines;
    } else {
        while ((got = fread(block, 1, sizeof block, in)) > 0) {
            if (fwrite(block, 1, got, calls_in) != got) {
                spool_errno = errno != 0 ? errno : EIO;
                break;
            }
            line_count += newlines_in(block, got);
        }
        read_failed = ferror(in);
    }
    // Calls lost to a failed read or a full spool would shrink the sample
    // without a word.
    if (read_failed) {
        const char *cause = qx_read_cause(in, NULL, errno);
        snprintf(lead, sizeof lead, "%s: Error reading VCF stream", argv[0]);
        qx_error(lead, input, calls_first_line + static_cast<uint64_t>(line_count) + 1, cause);
        return qx_stdout_status(argv[0], 65);
    }
    if (calls_in != in && spool_errno == 0 && fflush(calls_in) != 0)
        spool_errno = errno != 0 ? errno : EIO;
    if (spool_errno != 0) {
        const char *cause = strerror(spool_errno);
        snprintf(lead, sizeof lead, "%s: Error spooling VCF calls", argv[0]);
        qx_error(lead, spool_dir, 0, cause);
        return qx_stdout_status(argv[0], 74);
    }

    keep_threshold = keep_threshold_for(static_cast<int64_t>(desired_count), line_count);
    if (fseeko(calls_in, calls_start, SEEK_SET) != 0) {
        const char *cause = strerror(errno);
        snprintf(lead, sizeof lead, "%s: Error reading VCF stream", argv[0]);
        qx_error(lead, input, 0, cause);
        return qx_stdout_status(argv[0], 65);
    }

    call.where.line = calls_first_line;
    while ((status = nb_vcf_read_ss_call(&call, calls_in, 4095)) == NB_RECORD) {
#ifdef __GLIBC__
        random_r(&draws, &draw);
#else
        long draw = random();
#endif
        if (draw < keep_threshold && nb_vcf_write_ss_call(&call, stdout, 4095) != 0) {
            write_errno = errno != 0 ? errno : EIO;
            break;
        }
    }
    if (status != NB_END && status != NB_RECORD) {
        const char *cause = qx_read_cause(calls_in, call.where.cause, errno);
        snprintf(lead, sizeof lead, "%s: Error reading VCF stream", argv[0]);
        qx_error(lead, input, call.where.error_line, cause);
        return qx_exit_status(argv[0], 65, write_errno);
    }
    return qx_exit_status(argv[0], 0, write_errno);
}
