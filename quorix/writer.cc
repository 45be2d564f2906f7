// The one writer of program output.  Every program writes what it selects
// or computes through here: buffered for where the output goes, with the
// first failed write kept (its cause taken at once) so that the program
// stops its work and ends with status 74 naming that cause.
#include "quorix.h"

#include "buffer.h"
#include "stdio_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Into files and devices: blocks that stay in cache between the copy into
// them and the write (128 KiB ran 5-20% faster than 256 KiB or 1 MiB).
constexpr size_t kFileBlock = size_t{1} << 17;

// Into a pipe: at most one pipe's default capacity (16 pages) a write.  A
// larger write is cut by the kernel anyway and keeps the writer waiting
// until the reader has emptied the pipe more than once; measured on a
// 2-CPU machine into `cat > /dev/null`, 64 KiB writes moved 300 MB as fast
// as 128 KiB or 1 MiB ones, and faster than 16 KiB or smaller ones, which
// pay a system call and a wake-up of the reader for every few pages.
constexpr size_t kPipeChunk = size_t{1} << 16;

struct Output {
    FILE *stream = nullptr;
    size_t chunk = 0;       // the most one write hands over (0: no limit)
    int err = 0;            // the first failed write's errno
    bool failed = false;
    bool staged = false;    // qx_reserve handed out the staging area
    std::vector<char> staging;
};

// The program's outputs: standard output, and the files a program may
// write besides it.
Output outputs[4];

Output *find(FILE *stream)
{
    for (Output &o : outputs)
        if (o.stream == stream)
            return &o;
    for (Output &o : outputs)
        if (o.stream == nullptr) {
            o.stream = stream;
            return &o;
        }
    return nullptr;
}

void mark_failed(Output *o, int err)
{
    if (o == nullptr || o->failed)
        return;
    o->failed = true;
    o->err = err != 0 ? err : EIO;
}

size_t raw_write(FILE *stream, const void *data, size_t n)
{
#if defined(__GLIBC__)
    return fwrite_unlocked(data, 1, n, stream);
#else
    return fwrite(data, 1, n, stream);
#endif
}

}  // namespace

extern "C" FILE *qx_output(void)
{
    Output *o = find(stdout);
    if (o->chunk != 0 || o->failed)
        return stdout;
    struct stat st;
    if (isatty(STDOUT_FILENO)) {
        // A person at a terminal sees each line as it comes: stdio's own
        // line buffering stays.
        o->chunk = SIZE_MAX;
    } else if (fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        o->chunk = kPipeChunk;
        quorix::give_stream_buffer(stdout, kPipeChunk);
    } else {
        o->chunk = SIZE_MAX;
        quorix::give_stream_buffer(stdout, kFileBlock);
    }
    return stdout;
}

extern "C" int qx_put(FILE *out, const void *data, size_t n)
{
    Output *o = find(out);
    if (o != nullptr && o->failed)
        return -1;
    if (stdio_internal::kBufferAccess) {
        char *next = stdio_internal::write_next(out);
        if (next != nullptr && static_cast<size_t>(stdio_internal::write_end(out) - next) >= n) {
            memcpy(next, data, n);
            stdio_internal::written_to(out, next + n);
            return 0;
        }
    }
    // Into a pipe, a large piece goes in writes of the size that moves
    // fastest there, not in one.
    const char *bytes = static_cast<const char *>(data);
    size_t chunk = o != nullptr && o->chunk != 0 ? o->chunk : SIZE_MAX;
    while (n > 0) {
        size_t piece = n < chunk ? n : chunk;
        errno = 0;
        if (raw_write(out, bytes, piece) != piece) {
            mark_failed(o, errno);
            return -1;
        }
        bytes += piece;
        n -= piece;
    }
    return 0;
}

extern "C" char *qx_reserve(FILE *out, size_t n)
{
    Output *o = find(out);
    if (stdio_internal::kBufferAccess && o != nullptr && !o->failed) {
        char *next = stdio_internal::write_next(out);
        if (next != nullptr && static_cast<size_t>(stdio_internal::write_end(out) - next) >= n)
            return next;
    }
    // Across the end of the stream's buffer (or where its buffer is not
    // ours to look into), the line is put together aside and copied.
    static std::vector<char> spare;
    std::vector<char> &staging = o != nullptr ? o->staging : spare;
    if (staging.size() < n) {
        try {
            staging.resize(n);
        } catch (const std::bad_alloc &) {
            qx_out_of_memory();
        }
    }
    if (o != nullptr)
        o->staged = true;
    return staging.data();
}

extern "C" int qx_commit(FILE *out, size_t n)
{
    Output *o = find(out);
    if (o == nullptr)
        return -1;
    if (o->staged) {
        o->staged = false;
        return qx_put(out, o->staging.data(), n);
    }
    if (o->failed)
        return -1;
    stdio_internal::written_to(out, stdio_internal::write_next(out) + n);
    return 0;
}

extern "C" int qx_wrote(FILE *out, int result)
{
    Output *o = find(out);
    if (result != 0 || ferror(out))
        mark_failed(o, errno);
    return o != nullptr && o->failed ? -1 : 0;
}

extern "C" int qx_flush(FILE *out)
{
    Output *o = find(out);
    if (o != nullptr && o->failed)
        return -1;
    errno = 0;
    if (fflush(out) != 0 || ferror(out)) {
        mark_failed(o, errno);
        return -1;
    }
    return 0;
}

extern "C" int qx_output_failed(FILE *out)
{
    Output *o = find(out);
    return (o != nullptr && o->failed) || ferror(out);
}

extern "C" int qx_finish(int status)
{
    int result = status;
    find(stdout);  // standard output is checked even when never set up
    for (Output &o : outputs) {
        if (o.stream == nullptr)
            continue;
        qx_flush(o.stream);
        if (o.failed && result == status) {
            qx_message("%s: Error writing output: %s\n", qx_program(), strerror(o.err));
            result = EX_IOERR;
        }
    }
    return result;
}

extern "C" int qx_stdout_status(const char *progname, int status)
{
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout))
        return status;
    // A write that failed earlier may have left errno to later calls;
    // without one, say what it was in general.
    int err = errno ? errno : EIO;
    qx_message("%s: Error writing output: %s\n", progname, strerror(err));
    return EX_IOERR;
}

extern "C" int qx_exit_status(const char *progname, int status, int write_errno)
{
    if (write_errno == 0 || !ferror(stdout))
        return qx_stdout_status(progname, status);
    qx_message("%s: Error writing output: %s\n", progname, strerror(write_errno));
    return EX_IOERR;
}
