// The one writer of program output.  Every program writes what it selects
// or computes through here: buffered for where the output goes, with the
// first failed write kept (its cause taken at once) so that the program
// stops its work and ends with status 74 naming that cause.
#include "quorix.h"

#include "buffer.h"
#include "compat.h"
#include "output_file_internal.h"
#include "progress_internal.h"
#include "remote_internal.h"
#include "sink_internal.h"
#include "stdio_internal.h"
#include "writer_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <new>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Into files and devices: blocks that stay in cache between the copy into
// them and the write (128 KiB ran 5-20% faster than 256 KiB or 1 MiB).
constexpr size_t kFileBlock = size_t{1} << 17;

// Into a pipe, where no helper writes it (relay.cc: one CPU, or no thread
// to be had): at most one pipe's default capacity (16 pages) a write.  A
// larger write is cut by the kernel anyway and keeps the writer waiting
// until the reader has emptied the pipe more than once; measured on a
// 2-CPU machine into `cat > /dev/null`, 64 KiB writes moved 300 MB as fast
// as 128 KiB or 1 MiB ones, and faster than 16 KiB or smaller ones, which
// pay a system call and a wake-up of the reader for every few pages.
constexpr size_t kPipeChunk = size_t{1} << 16;

// A piece at least this large goes from the caller's memory straight to
// the descriptor, after what the buffer holds: copied into the buffer
// first, it would only be written from there a moment later.
constexpr size_t kDirectPiece = size_t{1} << 16;

struct Output {
    FILE *stream = nullptr;
    size_t chunk = 0;          // the most one write hands over (0: not set up)
    bool whole_buffer = false; // fully buffered: emptied to make room
    bool failed = false;
    int err = 0;               // the first failed write's errno
    bool staged = false;       // qx_reserve handed out the staging area
    std::vector<char> staging;
};

// The program's outputs: standard output, and any file a program writes
// besides it.  A deque, so that an output stays where it is as others join.
std::deque<Output> outputs;

// The output asked for last: a program writes one line after another to
// the same output, and is spared the search (kept out of line) for each.
Output *last_found = nullptr;

Output *search(FILE *stream)
{
    for (Output &o : outputs)
        if (o.stream == stream)
            return last_found = &o;
    try {
        outputs.emplace_back();
    } catch (const std::bad_alloc &) {
        qx_out_of_memory();
    }
    outputs.back().stream = stream;
    return last_found = &outputs.back();
}

inline Output *find(FILE *stream)
{
    if (last_found != nullptr && last_found->stream == stream)
        return last_found;
    return search(stream);
}

void mark_failed(Output *o, int err)
{
    if (o->failed)
        return;
    o->failed = true;
    o->err = err != 0 ? err : EIO;
}

size_t raw_write(FILE *stream, const void *data, size_t n)
{
    return compat::write_unlocked(data, 1, n, stream);
}

// The room left in out's buffer for a line put together in place: NULL
// when fewer than n bytes are left, or the buffer is not ours to look into.
char *room_in_buffer(FILE *out, size_t n)
{
    if (!stdio_internal::kBufferAccess)
        return nullptr;
    char *next = stdio_internal::write_next(out);
    if (next == nullptr || static_cast<size_t>(stdio_internal::write_end(out) - next) < n)
        return nullptr;
    return next;
}

// Writes a large piece from the caller's memory to the descriptor, after
// what the stream's buffer holds; into a pipe in writes of the size that
// moves fastest there (a remainder smaller than that rides with the last).
int put_direct(Output *o, const char *bytes, size_t n)
{
    if (qx_flush(o->stream) != 0)
        return -1;
    int fd = fileno(o->stream);
    while (n > 0) {
        size_t piece = n / 2 < o->chunk ? n : o->chunk;
        ssize_t written = write(fd, bytes, piece);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            mark_failed(o, written < 0 ? errno : EIO);
            return -1;
        }
        bytes += written;
        n -= static_cast<size_t>(written);
    }
    return 0;
}

// The stream's error indicator, read without taking its lock.
int stream_error(FILE *stream)
{
    return compat::error_unlocked(stream);
}

// Sets out up for where it goes, once: fd is its descriptor, or -1 for a
// compressing stream, which has none of its own and takes blocks, as a
// file does.
void set_up(FILE *out, int fd)
{
    Output *o = find(out);
    if (o->chunk != 0 || o->failed)
        return;
    if (quorix::is_relay(out)) {
        // Its buffer is the relay's own, handed on whole when full.
        o->chunk = SIZE_MAX;
        o->whole_buffer = true;
    } else if (fd >= 0 && isatty(fd)) {
        // A person at a terminal sees each line as it comes: stdio's own
        // line buffering stays.
        o->chunk = SIZE_MAX;
    } else if (fd >= 0 && quorix::is_pipe(fd)) {
        o->chunk = kPipeChunk;
        o->whole_buffer = true;
        quorix::give_stream_buffer(out, kPipeChunk);
    } else {
        o->chunk = SIZE_MAX;
        o->whole_buffer = true;
        quorix::give_stream_buffer(out, kFileBlock);
    }
}

}  // namespace

extern "C" FILE *qx_output(void)
{
    // Standard output, or the file that -o named.
    FILE *out = quorix::output_stream();
    set_up(out, quorix::output_fd());
    return out;
}

extern "C" FILE *qx_output_file(const char *name)
{
    int fd;
    FILE *out = quorix::add_output(name, &fd);
    if (out == NULL)
        exit(quorix::report_output_failure(name, errno));
    set_up(out, fd);
    return out;
}

extern "C" int qx_put(FILE *out, const void *data, size_t n)
{
    Output *o = find(out);
    if (o->failed)
        return -1;
    const char *bytes = static_cast<const char *>(data);
    if (n >= kDirectPiece && o->chunk != 0 && fileno(out) >= 0)
        return put_direct(o, bytes, n);
    if (char *room = room_in_buffer(out, n)) {
        memcpy(room, data, n);
        stdio_internal::written_to(out, room + n);
        return 0;
    }
    errno = 0;
    if (raw_write(out, bytes, n) != n) {
        mark_failed(o, errno);
        return -1;
    }
    return 0;
}

extern "C" char *qx_reserve(FILE *out, size_t n)
{
    Output *o = find(out);
    o->staged = false;
    if (!o->failed) {
        char *room = room_in_buffer(out, n);
        // A buffer too full for the line is sent on its way first, so
        // that the line is still put together in place.
        if (room == nullptr && o->whole_buffer && n <= stdio_internal::buffer_size(out)) {
            errno = 0;
            if (!stdio_internal::empty_write_buffer(out))
                mark_failed(o, errno);
            else
                room = room_in_buffer(out, n);
        }
        if (room != nullptr)
            return room;
    }
    // Longer than the buffer (or where its buffer is not ours to look
    // into), the line is put together aside and copied.
    if (o->staging.size() < n) {
        try {
            o->staging.resize(n);
        } catch (const std::bad_alloc &) {
            qx_out_of_memory();
        }
    }
    o->staged = true;
    return o->staging.data();
}

extern "C" int qx_commit(FILE *out, size_t n)
{
    Output *o = find(out);
    if (o->staged) {
        o->staged = false;
        return qx_put(out, o->staging.data(), n);
    }
    if (o->failed)
        return -1;
    stdio_internal::written_to(out, stdio_internal::write_next(out) + n);
    return 0;
}

extern "C" int qx_printf(FILE *out, const char *format, ...)
{
    // Most lines fit the first guess; a longer one is formatted again
    // into room of its exact size.
    constexpr size_t kGuess = 256;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char *room = qx_reserve(out, kGuess);
    int len = vsnprintf(room, kGuess, format, args);
    va_end(args);
    if (len >= 0 && static_cast<size_t>(len) >= kGuess) {
        room = qx_reserve(out, static_cast<size_t>(len) + 1);
        vsnprintf(room, static_cast<size_t>(len) + 1, format, again);
    }
    va_end(again);
    return qx_commit(out, len >= 0 ? static_cast<size_t>(len) : 0);
}

extern "C" int qx_wrote(FILE *out, int result)
{
    Output *o = find(out);
    if (result != 0 || stream_error(out))
        mark_failed(o, errno);
    return o->failed ? -1 : 0;
}

extern "C" int qx_flush(FILE *out)
{
    Output *o = find(out);
    if (o->failed)
        return -1;
    errno = 0;
    if (fflush(out) != 0 || stream_error(out)) {
        mark_failed(o, errno);
        return -1;
    }
    return 0;
}

extern "C" int qx_output_failed(FILE *out)
{
    Output *o = find(out);
    return o->failed || stream_error(out);
}

extern "C" int qx_finish(int status)
{
    int result = status;
    bool reported = false;
    // Standard output, the -o file and those of qx_output_file are checked
    // even when never set up; any other stream is the caller's to flush
    // and close.
    int count = quorix::extra_output_count();
    for (int i = -2; i < count; ++i) {
        FILE *stream = i == -2 ? quorix::output_stream() : i == -1 ? stdout : quorix::extra_output(i);
        Output *o = find(stream);
        // Into a pipe, the helper's last writes are waited for here, so
        // that a failure among them decides the status.
        if (qx_flush(stream) == 0 && quorix::drain_relay(stream) != 0)
            mark_failed(o, errno);
        if (o->failed && !reported) {
            result = quorix::report_write_failure(qx_program(), o->err);
            reported = true;
        }
    }
    // A remote input that broke off fails the run; text taken from
    // compressed input is checked before a success.
    result = quorix::check_inputs(quorix::remote_settle(result));
    quorix::progress_end();
    // The -o file takes its name only now, and only after a clean run.
    return quorix::settle_output(result);
}

int quorix::report_write_failure(const char *progname, int err)
{
    qx_message("%s: Error writing output: %s\n", progname, strerror(err));
    // A compressor short of memory (xz at its high levels) is the machine's
    // want, not a fault of the output: memory's status, as everywhere.
    return err == ENOMEM ? QX_EX_NOMEM : EX_IOERR;
}

void quorix::forget_output(FILE *stream)
{
    for (Output &o : outputs)
        if (o.stream == stream)
            o = Output{};
}

extern "C" int qx_stdout_status(const char *progname, int status)
{
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout))
        return status;
    // A write that failed earlier may have left errno to later calls;
    // without one, say what it was in general.
    return quorix::report_write_failure(progname, errno ? errno : EIO);
}

extern "C" int qx_exit_status(const char *progname, int status, int write_errno)
{
    if (write_errno == 0 || !ferror(stdout))
        return qx_stdout_status(progname, status);
    return quorix::report_write_failure(progname, write_errno);
}
