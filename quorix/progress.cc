// --progress: how far the input has been read, on standard error, at most
// once a second, and one last line when the program ends:
//
//   fasta-lengths: 1.2 GB of 3.4 GB (35%), 120 MB/s, 2,345,678 records, 18 s left
//
// Bytes are those read from the files, compressed or not, so that the share
// done and the time left of a compressed file are right; "of", the share
// and the time left come when every input so far is a regular file, and the
// records when the program tells their count (qx_progress_records).
//
// Nothing here runs per record or per byte: a compressed input or a pipe
// counts what each large read brought, and a plain file is measured by its
// descriptor's offset only when a line is due.  The clock is looked at
// after every 256 KiB read through a decompressing or pipe stream, and,
// from qx_progress_records, after as many records as take some
// milliseconds.  To a terminal each line overwrites the one before ('\r');
// elsewhere each is a line of its own, so that a log stays readable.
//
// BIOFILTERS_PROGRESS_INTERVAL_MS, when set, replaces the second between
// lines (0: a line whenever the clock is looked at), for tests.
#include "quorix.h"

#include "progress_internal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quorix {

bool progress_on = false;
std::atomic<std::uint64_t> progress_counted{0};

namespace {

constexpr std::int64_t kSecond = 1000000000;
constexpr std::uint64_t kClockEvery = 256 * 1024;
// Between two looks at the clock from the record count.
constexpr std::int64_t kLookEvery = 10 * 1000000;
constexpr std::size_t kMostPlain = 16;

// A plain file, read through its descriptor: it is the same file while
// the descriptor leads to the same device and inode.
struct PlainInput {
    int fd;
    dev_t dev;
    ino_t ino;
    off_t start;
    std::uint64_t size, read;
    bool gone;
};

struct Progress {
    std::int64_t start = 0, last_line = 0, last_look = 0, interval = kSecond;
    std::uint64_t total = 0;
    bool total_known = true;
    PlainInput plain[kMostPlain];
    std::size_t plain_count = 0;
    std::uint64_t since_look = 0;
    std::uint64_t records = 0;
    bool records_known = false;
    std::uint64_t every = 1, countdown = 1;  // records between looks
    bool terminal = false;
    std::size_t last_len = 0;  // of the line a terminal shows unfinished
};
Progress progress;

std::int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * kSecond + t.tv_nsec;
}

// 1234567 bytes as "1.2 MB": decimal units, a decimal below 10.
std::string bytes_text(double bytes)
{
    static const char *const units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    std::size_t unit = 0;
    while (bytes >= 999.5 && unit + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1000;
        ++unit;
    }
    char text[32];
    if (unit > 0 && bytes < 9.95)
        snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    else
        snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
    return text;
}

// 2345678 as "2,345,678".
std::string count_text(std::uint64_t n)
{
    std::string digits = std::to_string(n), text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

// Seconds as "18 s", "3 min 5 s" or "2 h 7 min".
std::string time_text(std::uint64_t seconds)
{
    char text[48];
    if (seconds < 60)
        snprintf(text, sizeof text, "%" PRIu64 " s", seconds);
    else if (seconds < 3600)
        snprintf(text, sizeof text, "%" PRIu64 " min %" PRIu64 " s", seconds / 60, seconds % 60);
    else
        snprintf(text, sizeof text, "%" PRIu64 " h %" PRIu64 " min", seconds / 3600,
                 seconds / 60 % 60);
    return text;
}

// What the inputs have given so far.  A plain file that is closed (its
// descriptor gone or another file's) was read to its end.
std::uint64_t bytes_read()
{
    std::uint64_t bytes = progress_counted.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < progress.plain_count; ++i) {
        PlainInput &p = progress.plain[i];
        struct stat st;
        if (!p.gone && (fstat(p.fd, &st) != 0 || st.st_dev != p.dev || st.st_ino != p.ino)) {
            p.gone = true;
            p.read = p.size;
        }
        if (!p.gone) {
            const off_t at = lseek(p.fd, 0, SEEK_CUR);
            if (at >= p.start)
                p.read = static_cast<std::uint64_t>(at - p.start);
        }
        bytes += p.read;
    }
    return bytes;
}

// Standard error in one write where it can be, past interruptions.
void write_all(const char *text, std::size_t len)
{
    while (len > 0) {
        const ssize_t n = write(STDERR_FILENO, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

void write_line(bool last)
{
    const std::int64_t now = now_ns();
    progress.last_line = now;
    const std::uint64_t done = bytes_read();
    const double seconds = static_cast<double>(now - progress.start) / kSecond;
    const double rate = seconds > 0.001 ? static_cast<double>(done) / seconds : 0;
    std::string line = std::string(qx_program()) + ": " + bytes_text(static_cast<double>(done));
    const bool share = progress.total_known && progress.total > 0;
    if (last && seconds < 9.95) {
        char taken[32];
        snprintf(taken, sizeof taken, " read in %.1f s", seconds);
        line += taken;
    } else if (last) {
        line += " read in " + time_text(static_cast<std::uint64_t>(seconds + 0.5));
    } else if (share) {
        const std::uint64_t percent = done >= progress.total ? 100 : done * 100 / progress.total;
        line += " of " + bytes_text(static_cast<double>(progress.total)) + " (" +
                std::to_string(percent) + "%)";
    }
    line += ", " + bytes_text(rate) + "/s";
    if (progress.records_known)
        line += ", " + count_text(progress.records) + (progress.records == 1 ? " record" : " records");
    if (!last && share && rate > 0 && done < progress.total)
        line += ", " +
                time_text(static_cast<std::uint64_t>(
                    static_cast<double>(progress.total - done) / rate + 0.5)) +
                " left";
    std::string text;
    if (progress.terminal) {
        // Over the line before, blanks covering what it had more.
        const std::size_t len = line.size();
        text = "\r" + line;
        if (progress.last_len > len)
            text.append(progress.last_len - len, ' ');
        progress.last_len = last ? 0 : len;
        if (last)
            text += '\n';
    } else {
        text = line + '\n';
    }
    write_all(text.data(), text.size());
}

void look_at_clock(std::int64_t now)
{
    if (now - progress.last_line >= progress.interval)
        write_line(false);
}

}  // namespace

void progress_start()
{
    if (progress_on)
        return;
    progress_on = true;
    progress.start = progress.last_line = progress.last_look = now_ns();
    const char *interval = getenv("BIOFILTERS_PROGRESS_INTERVAL_MS");
    uint64_t ms;
    if (interval != nullptr && qx_parse_number(interval, 3600000, &ms) == 0)
        progress.interval = static_cast<std::int64_t>(ms) * 1000000;
    progress.terminal = isatty(STDERR_FILENO) == 1;
}

void progress_input(FILE *stream, int fd)
{
    if (!progress_on)
        return;
    struct stat st;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || at < 0) {
        progress.total_known = false;
        return;
    }
    const std::uint64_t size = st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0;
    progress.total += size;
    if (fileno(stream) < 0)
        return;  // a decompressing stream counts what it reads
    if (progress.plain_count == kMostPlain) {
        progress.total_known = false;  // not measured: no share to tell
        return;
    }
    progress.plain[progress.plain_count++] = PlainInput{fd, st.st_dev, st.st_ino, at, size, 0, false};
}

void progress_after_read(std::size_t n)
{
    if (!progress_on)
        return;
    progress.since_look += n;
    if (progress.since_look < kClockEvery)
        return;
    progress.since_look = 0;
    look_at_clock(now_ns());
}

void progress_break()
{
    if (progress.last_len == 0)
        return;
    progress.last_len = 0;
    write_all("\n", 1);
}

void progress_end()
{
    if (!progress_on)
        return;
    write_line(true);
    progress_on = false;
}

}  // namespace quorix

using quorix::progress;

extern "C" void qx_progress_records(uint64_t records)
{
    if (!quorix::progress_on)
        return;
    progress.records = records;
    progress.records_known = true;
    if (--progress.countdown > 0)
        return;
    // As many records between looks as take some milliseconds to read.
    const std::int64_t now = quorix::now_ns();
    const std::int64_t spent = now - progress.last_look;
    progress.last_look = now;
    if (spent < quorix::kLookEvery / 2 && progress.every < (1u << 20))
        progress.every *= 2;
    else if (spent > 2 * quorix::kLookEvery && progress.every > 1)
        progress.every /= 2;
    progress.countdown = progress.every;
    quorix::look_at_clock(now);
}
