// The FILE glue of qx_fopen: compressed text is decoded in-process behind
// a FILE over our own calls (compat.h), so the caller reads, and closes, an
// ordinary stream.  A plain pipe replays the bytes it lent to the
// sniffing, and a plain regular file is handed over as a plain FILE.
// Standard input is borrowed, never closed: its descriptor stays open, so
// no later open can take its number.
//
// A decoding stream that meets a corrupt or truncated file reports the
// text decoded before the fault, then fails on that read and on every
// later one, and keeps the cause for qx_stream_fault.  When more than one
// CPU is at hand, a helper thread, started at the first read, decodes
// while the program parses the text before it.
//
// A decoding stream over a regular file seeks by text offset (points.cc
// finds where to decode from); over a pipe it fails with ESPIPE.
//
// A gzip member or zstd frame checks its text only at its end, with its
// CRC32 and length or its content checksum.  A reader that stops early,
// or seeks away, has taken text that nothing checked: before a success,
// qx_finish decodes on to the end of every member that text was taken
// from, and reports one that does not pass as its input's fault.  A
// stream closed with such members is kept, its file open, until then; a
// failure does not wait for any (a pipe may never bring the end).
#include "quorix.h"

#include "buffer.h"
#include "compat.h"
#include "open_internal.h"
#include "progress_internal.h"
#include "remote_internal.h"
#include "stdio_internal.h"
#include "writer_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace quorix {

namespace {

// Plain files are read whole, genomes over and over; 128 KiB stays in
// cache between the read and the parse (256 KiB ran slower).
constexpr std::size_t plain_buffer = 128 * 1024;

// After a seek the text is decoded in line until this much has been read
// on: a helper would decode ahead text that the next seek throws away.
constexpr std::uint64_t in_line_after_seek = 4u << 20;

void stop_helpers_at_exit();

// Closes fd unless it is standard input, which the stream only borrowed.
int release_fd(int fd)
{
    return fd == STDIN_FILENO ? 0 : close(fd);
}

// The stream's cookie: the decoding, decoded in line or by a helper.
struct DecodingStream {
    Decoding decoding;
    Pipeline *pipeline = nullptr;
    bool first_read = true;
    // Where the reader stands in the text, and where a seek asked it to
    // be: taken up at the next read, so that a seek that no read follows
    // (exit gives back unread text so) costs nothing.
    std::uint64_t position = 0, wanted = 0;
    bool seek_pending = false;
    std::uint64_t in_line_until = 0;  // no helper before this position
    const char *fault = nullptr;  // for qx_stream_fault, once a read failed
    char *text = nullptr;         // the stream's buffer
    // gzip and zstd, whose members check their text at their ends: how far
    // the text handed out since the decoding last moved reaches.
    bool checks = false;
    std::uint64_t taken = 0;
    char *path = nullptr;  // as the caller named it, for the check's report
    // Open decoding streams, for qx_stream_fault to find theirs.
    FILE *stream = nullptr;
    DecodingStream *prev = nullptr, *next = nullptr;

    ~DecodingStream()
    {
        free(text);
        free(path);
    }
};

// Takes a failure of d as the stream's: later reads, and the close, fail.
ssize_t fail_read(DecodingStream *ds)
{
    ds->fault = ds->decoding.fault;
    errno = ds->decoding.error;
    return -1;
}

// Before the decoding moves elsewhere: the member that text was taken from
// is noted to be checked.
bool note_before_move(DecodingStream *ds)
{
    if (!ds->checks)
        return true;
    const bool noted = note_taken(ds->decoding, ds->taken);
    ds->taken = 0;
    return noted;
}

// Stops the helper: the decoding is the reader's again, standing past
// the text the helper had decoded ahead.
void stop_helper(DecodingStream *ds)
{
    if (ds->pipeline != nullptr) {
        stop_pipeline(ds->pipeline);
        ds->pipeline = nullptr;
    }
    ds->first_read = true;
    ds->in_line_until = ds->position + in_line_after_seek;
}

ssize_t decoding_read(void *cookie, char *buf, std::size_t size)
{
    auto *ds = static_cast<DecodingStream *>(cookie);
    Decoding &d = ds->decoding;
    if (ds->seek_pending) {
        ds->seek_pending = false;
        if (ds->wanted != ds->position) {
            ds->position = ds->wanted;
            stop_helper(ds);
        }
    }
    if (ds->pipeline == nullptr && d.seeking != nullptr && d.out_offset != ds->position) {
        std::size_t n = recent_text(d, ds->position, buf, size);
        if (n > 0) {
            ds->position += n;
            if (ds->position > ds->taken)
                ds->taken = ds->position;
            return static_cast<ssize_t>(n);
        }
        if (!note_before_move(ds) || !seek_decoding(d, ds->position))
            return fail_read(ds);
    }
    if (ds->first_read && ds->position >= ds->in_line_until) {
        ds->first_read = false;
        if (several_cpus()) {
            ds->pipeline = start_pipeline(&d);
            stop_helpers_at_exit();
        }
    }
    ssize_t got;
    if (ds->pipeline != nullptr) {
        got = pipeline_read(ds->pipeline, buf, size, &ds->fault);
    } else {
        std::size_t n;
        Outcome outcome = d.decode(reinterpret_cast<unsigned char *>(buf), size, true, &n);
        got = static_cast<ssize_t>(n);
        if (n == 0 && outcome == Outcome::failed)
            return fail_read(ds);
    }
    if (got > 0) {
        ds->position += static_cast<std::uint64_t>(got);
        if (ds->position > ds->taken)
            ds->taken = ds->position;
        progress_after_read(static_cast<std::size_t>(got));
    }
    return got;
}

// Takes note of the offset wanted; the next read goes there.  SEEK_END
// has to decode to the end to learn where that is.
int decoding_seek(void *cookie, compat::file_offset *offset, int whence)
{
    auto *ds = static_cast<DecodingStream *>(cookie);
    Decoding &d = ds->decoding;
    if (d.seeking == nullptr) {
        errno = ESPIPE;
        return -1;
    }
    std::uint64_t base = ds->seek_pending ? ds->wanted : ds->position;
    if (whence == SEEK_SET) {
        base = 0;
    } else if (whence == SEEK_END) {
        stop_helper(ds);
        if (!note_before_move(ds) || !text_length(d, &base)) {
            fail_read(ds);
            return -1;
        }
    } else if (whence != SEEK_CUR) {
        errno = EINVAL;
        return -1;
    }
    const compat::file_offset from = static_cast<compat::file_offset>(base);
    if (*offset > 0 && from > INT64_MAX - *offset) {
        errno = EOVERFLOW;
        return -1;
    }
    if (from + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    *offset += from;
    ds->wanted = static_cast<std::uint64_t>(*offset);
    ds->seek_pending = true;
    return 0;
}

// The open decoding streams.  A stream leaves the list when it is closed,
// by qx_fclose or fclose alike, before its FILE is freed, so an address
// that glibc hands out again is never taken for the old stream.
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
DecodingStream *registry = nullptr;

void enlist(DecodingStream *d, FILE *stream)
{
    pthread_mutex_lock(&registry_lock);
    d->stream = stream;
    d->next = registry;
    if (registry != nullptr)
        registry->prev = d;
    registry = d;
    pthread_mutex_unlock(&registry_lock);
}

void delist(DecodingStream *d)
{
    pthread_mutex_lock(&registry_lock);
    if (d->prev != nullptr)
        d->prev->next = d->next;
    else if (registry == d)
        registry = d->next;
    if (d->next != nullptr)
        d->next->prev = d->prev;
    d->prev = d->next = nullptr;
    pthread_mutex_unlock(&registry_lock);
}

// Why the listed decoding stream failed; null for any other stream.
const char *listed_fault(FILE *stream)
{
    const char *fault = nullptr;
    pthread_mutex_lock(&registry_lock);
    for (DecodingStream *d = registry; d != nullptr; d = d->next)
        if (d->stream == stream) {
            fault = d->fault;
            break;
        }
    pthread_mutex_unlock(&registry_lock);
    return fault;
}

// A program that ends without closing its inputs (an error exit, most
// often) still has their helpers joined, not left running into exit.
void stop_open_helpers()
{
    pthread_mutex_lock(&registry_lock);
    for (DecodingStream *d = registry; d != nullptr; d = d->next)
        if (d->pipeline != nullptr) {
            stop_pipeline(d->pipeline);
            d->pipeline = nullptr;
        }
    pthread_mutex_unlock(&registry_lock);
}

void stop_helpers_at_exit()
{
    static bool registered = false;
    if (!registered)
        registered = atexit(stop_open_helpers) == 0;
}

// Streams closed with members still to check, kept for qx_finish.
DecodingStream *unchecked_closed = nullptr;

// How far the text taken by the stream's reader reaches: what the stream
// read in but still holds unread is not taken.
std::uint64_t text_taken(DecodingStream *ds)
{
    std::uint64_t taken = ds->taken;
    if (taken == ds->position && !ds->seek_pending && ds->stream != nullptr) {
        const std::uint64_t unread = stdio_internal::unread(ds->stream);
        taken = unread < taken ? taken - unread : 0;
    }
    return taken;
}

int decoding_close(void *cookie)
{
    auto *ds = static_cast<DecodingStream *>(cookie);
    delist(ds);
    if (ds->pipeline != nullptr) {
        stop_pipeline(ds->pipeline);
        ds->pipeline = nullptr;
    }
    if (ds->checks && ds->fault == nullptr) {
        ds->taken = text_taken(ds);
        ds->stream = nullptr;
        if (taken_unchecked(ds->decoding, ds->taken)) {
            free(ds->text);
            ds->text = nullptr;
            pthread_mutex_lock(&registry_lock);
            ds->next = unchecked_closed;
            unchecked_closed = ds;
            pthread_mutex_unlock(&registry_lock);
            return 0;
        }
    }
    int status = ds->decoding.remote != nullptr ? remote_close(ds->decoding.remote)
                                                : release_fd(ds->decoding.fd);
    delete ds;
    return status;
}

// A plain pipe: the bytes read while sniffing come first, then the rest
// of the pipe as it arrives.
struct Replay {
    int fd;
    unsigned char head[magic_max];
    std::size_t head_pos, head_len;
    char text[text_buffer];  // the stream's buffer
};

ssize_t replay_read(void *cookie, char *buf, std::size_t size)
{
    auto *r = static_cast<Replay *>(cookie);
    if (r->head_pos < r->head_len) {
        std::size_t n = r->head_len - r->head_pos;
        if (n > size)
            n = size;
        std::memcpy(buf, r->head + r->head_pos, n);
        r->head_pos += n;
        return static_cast<ssize_t>(n);
    }
    const ssize_t n = read_retrying(r->fd, buf, size);
    if (n > 0) {
        progress_read(static_cast<std::size_t>(n));
        progress_after_read(static_cast<std::size_t>(n));
    }
    return n;
}

// A pipe goes one way.
int replay_seek(void *, compat::file_offset *, int)
{
    errno = ESPIPE;
    return -1;
}

int replay_close(void *cookie)
{
    auto *r = static_cast<Replay *>(cookie);
    int status = release_fd(r->fd);
    delete r;
    return status;
}

// A read-only stream over cookie, with text (text_buffer bytes, freed by
// closer) as its buffer, large enough that the decoder works in big
// chunks.  On failure the cookie is left alone.
FILE *cookie_stream(void *cookie, ssize_t (*reader)(void *, char *, std::size_t),
                    int (*seeker)(void *, compat::file_offset *, int), int (*closer)(void *),
                    char *text)
{
    compat::CookieCalls io;
    io.read = reader;
    io.seek = seeker;
    io.close = closer;
    FILE *stream = compat::open_cookie(cookie, "r", io);
    if (stream != nullptr) {
        // glibc takes the size only together with a buffer.
        setvbuf(stream, text, _IOFBF, text_buffer);
        // glibc would lock a cookie stream on every getc, which costs
        // more than the decoding: a stream from qx_fopen serves one
        // thread, as the suite's programs are single-threaded.
        compat::set_caller_locking(stream);
    }
    return stream;
}

}  // namespace

FILE *open_decoding(int fd, bool may_block, Format format, const unsigned char *head,
                    std::size_t head_len)
{
    auto *ds = new (std::nothrow) DecodingStream;
    if (ds == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    Decoding &d = ds->decoding;
    d.fd = fd;
    d.may_block = may_block;
    d.format = format;
    d.in = static_cast<unsigned char *>(malloc(compressed_chunk));
    ds->text = static_cast<char *>(malloc(text_buffer));
    if (d.in != nullptr && ds->text != nullptr)
        d.codec = make_codec(format);
    if (d.codec != nullptr && !may_block && !start_seeking(d, format))
        d.codec.reset();
    FILE *stream = nullptr;
    ds->checks = format == Format::gzip || format == Format::zstd;
    if (d.codec != nullptr) {
        std::memcpy(d.in, head, head_len);
        d.in_len = head_len;
        stream = cookie_stream(ds, decoding_read, decoding_seek, decoding_close, ds->text);
    }
    if (stream == nullptr) {
        delete ds;
        errno = ENOMEM;
        return nullptr;
    }
    enlist(ds, stream);
    return stream;
}

// Over a remote file the decoding reads forward only, as over a pipe, but
// never waits on a descriptor: htslib's transfer does the waiting.
FILE *open_decoding_remote(Remote *r, Format format)
{
    auto *ds = new (std::nothrow) DecodingStream;
    if (ds == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    Decoding &d = ds->decoding;
    d.in = static_cast<unsigned char *>(malloc(compressed_chunk));
    ds->text = static_cast<char *>(malloc(text_buffer));
    if (d.in != nullptr && ds->text != nullptr)
        d.codec = make_codec(format);
    FILE *stream = nullptr;
    if (d.codec != nullptr)
        stream = cookie_stream(ds, decoding_read, decoding_seek, decoding_close, ds->text);
    if (stream == nullptr) {
        delete ds;
        errno = ENOMEM;
        return nullptr;
    }
    d.remote = r;
    enlist(ds, stream);
    return stream;
}

FILE *open_replay(int fd, const unsigned char *head, std::size_t head_len)
{
    auto *r = new (std::nothrow) Replay{fd, {}, 0, head_len, {}};
    FILE *stream = nullptr;
    if (r != nullptr) {
        std::memcpy(r->head, head, head_len);
        stream = cookie_stream(r, replay_read, replay_seek, replay_close, r->text);
        if (stream == nullptr)
            delete r;
    }
    if (stream == nullptr)
        errno = ENOMEM;
    return stream;
}

// An ordinary FILE (fileno and seeks work), reading in large blocks.
// Standard input is handed over as stdin itself, so the caller gets its
// position and its speed; it gets the large buffer unless it has a buffer
// already (qx_stdio_buffers gave one, or it was read).
FILE *open_plain(int fd, const char *mode)
{
    // As for the cookie streams above: one thread reads it, and a helper
    // writing the output into a pipe must not cost a lock per record.
    if (fd == STDIN_FILENO) {
        if (compat::stream_buffer_size(stdin) == 0)
            give_stream_buffer(stdin, plain_buffer);
        compat::set_caller_locking(stdin);
        return stdin;
    }
    FILE *stream = fdopen(fd, mode);
    if (stream != nullptr) {
        give_stream_buffer(stream, plain_buffer);
        compat::set_caller_locking(stream);
    }
    return stream;
}

void name_input(FILE *stream, const char *path)
{
    pthread_mutex_lock(&registry_lock);
    for (DecodingStream *d = registry; d != nullptr; d = d->next)
        if (d->stream == stream) {
            free(d->path);
            d->path = strdup(path);
            break;
        }
    pthread_mutex_unlock(&registry_lock);
}

int check_inputs(int status)
{
    pthread_mutex_lock(&registry_lock);
    DecodingStream *closed = unchecked_closed;
    unchecked_closed = nullptr;
    pthread_mutex_unlock(&registry_lock);
    // The first failure is reported; the closed streams go either way.
    const DecodingStream *failed = nullptr;
    for (DecodingStream *ds = closed; ds != nullptr; ds = ds->next)
        if (status == EX_OK && failed == nullptr && !check_taken(ds->decoding, ds->taken))
            failed = ds;
    if (status == EX_OK && failed == nullptr) {
        pthread_mutex_lock(&registry_lock);
        for (DecodingStream *ds = registry; ds != nullptr && failed == nullptr; ds = ds->next) {
            if (!ds->checks || ds->fault != nullptr)
                continue;
            if (ds->pipeline != nullptr) {
                stop_pipeline(ds->pipeline);
                ds->pipeline = nullptr;
            }
            ds->taken = text_taken(ds);
            if (!check_taken(ds->decoding, ds->taken)) {
                ds->fault = ds->decoding.fault;
                failed = ds;
            }
        }
        pthread_mutex_unlock(&registry_lock);
    }
    if (failed != nullptr) {
        const Decoding &d = failed->decoding;
        qx_error(nullptr, failed->path != nullptr ? failed->path : "-", 0,
                 d.fault != nullptr ? d.fault : strerror(d.error));
        status = d.error == ENOMEM ? QX_EX_NOMEM : EX_DATAERR;
    }
    while (closed != nullptr) {
        DecodingStream *ds = closed;
        closed = ds->next;
        release_fd(ds->decoding.fd);
        delete ds;
    }
    return status;
}

}  // namespace quorix

extern "C" const char *qx_stream_fault(FILE *stream)
{
    const char *fault = quorix::listed_fault(stream);
    return fault != nullptr ? fault : quorix::remote_stream_fault(stream);
}

extern "C" int qx_fclose(FILE *stream)
{
    if (stream == nullptr) {
        errno = EINVAL;
        return EOF;
    }
    // The writer's notes on the stream go with it: a later stream may be
    // given the same address.
    quorix::forget_output(stream);
    if (stream != stdin)
        return fclose(stream);
    // Plain standard input was handed over as stdin itself.  Its number
    // stays taken (by /dev/null, unreadable) so that no later open gets it.
    int status = fclose(stdin);
    int err = errno;
    if (fcntl(STDIN_FILENO, F_GETFD) < 0 && errno == EBADF) {
        int fd = open("/dev/null", O_WRONLY);
        if (fd > STDIN_FILENO)
            close(fd);  // another thread took 0 meanwhile
    }
    errno = err;
    return status;
}
