// Opening files that may be compressed.  The first bytes of the file say
// what it is; compressed text is decoded in-process behind a FILE made
// with fopencookie, so the caller reads, and closes, an ordinary stream.
//
// The magic bytes of a regular file are read with pread, which leaves the
// file where it stood; a pipe, FIFO or terminal is sniffed with read(2),
// and a plain one then replays the bytes it lent to the sniffing.  A
// plain regular file is handed over as a plain FILE.  "-" is standard
// input, treated alike but never closed: its descriptor stays open, so no
// later open can take its number.
//
// A decoding stream that meets a corrupt or truncated file reports the
// text decoded before the fault, then fails with EIO (ENOMEM when the
// decoder ran out of memory) on that read and on every later one, and
// keeps the cause for qx_stream_fault.
#include "quorix.h"

#include "buffer.h"
#include "codecs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using quorix::Codec;
using quorix::Format;
using quorix::Step;

// Large reads of the compressed file, and large chunks of text asked of
// the decoder, keep the per-call overhead out of the way.
constexpr std::size_t compressed_chunk = 256 * 1024;
constexpr std::size_t text_buffer = 128 * 1024;
// Plain files are read whole, genomes over and over.
constexpr std::size_t plain_buffer = 256 * 1024;

const char fault_corrupt[] = "compressed data is corrupt";
const char fault_truncated[] = "compressed data is truncated";
const char fault_memory[] = "out of memory while decompressing";
const char fault_window[] = "zstd window larger than 2 GiB";

ssize_t read_retrying(int fd, void *buf, std::size_t len)
{
    ssize_t n;
    do
        n = read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t pread_retrying(int fd, void *buf, std::size_t len, off_t at)
{
    ssize_t n;
    do
        n = pread(fd, buf, len, at);
    while (n < 0 && errno == EINTR);
    return n;
}

// Closes fd unless it is standard input, which the stream only borrowed.
int release_fd(int fd)
{
    return fd == STDIN_FILENO ? 0 : close(fd);
}

// A compressed file being decoded: the window of compressed bytes read
// but not yet decoded, the decoder, and why decoding stopped.
struct Decoding {
    int fd = -1;
    unsigned char *in = nullptr;
    std::size_t in_pos = 0, in_len = 0;
    bool in_ended = false;
    int error = 0;
    const char *fault = nullptr;  // for qx_stream_fault; null for a read error
    std::unique_ptr<Codec> codec;
    char *text = nullptr;  // the stream's buffer
    // Open decoding streams, for qx_stream_fault to find theirs.
    FILE *stream = nullptr;
    Decoding *prev = nullptr, *next = nullptr;

    ~Decoding()
    {
        free(in);
        free(text);
    }

    void fail(int err, const char *why)
    {
        error = err;
        fault = why;
    }

    // Moves the undecoded bytes to the front and reads more behind them.
    void refill()
    {
        std::memmove(in, in + in_pos, in_len - in_pos);
        in_len -= in_pos;
        in_pos = 0;
        if (in_len == compressed_chunk) {
            // A decoder that takes nothing from a full window never will.
            fail(EIO, fault_corrupt);
            return;
        }
        ssize_t n = read_retrying(fd, in + in_len, compressed_chunk - in_len);
        if (n < 0) {
            fail(errno, nullptr);
            return;
        }
        if (n == 0)
            in_ended = true;
        in_len += static_cast<std::size_t>(n);
    }
};

// The open decoding streams.  A stream leaves the list when it is closed,
// by qx_fclose or fclose alike, before its FILE is freed, so an address
// that glibc hands out again is never taken for the old stream.
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
Decoding *registry = nullptr;

void enlist(Decoding *d, FILE *stream)
{
    pthread_mutex_lock(&registry_lock);
    d->stream = stream;
    d->next = registry;
    if (registry != nullptr)
        registry->prev = d;
    registry = d;
    pthread_mutex_unlock(&registry_lock);
}

void delist(Decoding *d)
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

ssize_t decoding_read(void *cookie, char *buf, std::size_t size)
{
    auto *d = static_cast<Decoding *>(cookie);
    auto *out = reinterpret_cast<unsigned char *>(buf);
    std::size_t room = size;
    while (room > 0 && d->error == 0) {
        const unsigned char *in = d->in + d->in_pos;
        std::size_t in_left = d->in_len - d->in_pos;
        const std::size_t in_before = in_left, room_before = room;
        Step step = d->codec->decode(in, in_left, out, room, d->in_ended);
        d->in_pos = static_cast<std::size_t>(in - d->in);
        if (step == Step::corrupt) {
            d->fail(EIO, fault_corrupt);
            break;
        }
        if (step == Step::no_memory) {
            d->fail(ENOMEM, fault_memory);
            break;
        }
        if (step == Step::too_large) {
            d->fail(EIO, fault_window);
            break;
        }
        if (in_left != in_before || room != room_before)
            continue;
        // Nothing moved: the decoder wants input.
        if (d->in_ended) {
            // The file may end only between members.
            if (step != Step::boundary || in_left != 0)
                d->fail(EIO, fault_truncated);
            break;
        }
        if (room != size)
            break;  // hand over the text we have before waiting for more
        d->refill();
    }
    if (room != size)
        return static_cast<ssize_t>(size - room);
    if (d->error != 0) {
        errno = d->error;
        return -1;
    }
    return 0;
}

int decoding_close(void *cookie)
{
    auto *d = static_cast<Decoding *>(cookie);
    delist(d);
    int status = release_fd(d->fd);
    delete d;
    return status;
}

// A plain pipe: the bytes read while sniffing come first, then the rest
// of the pipe as it arrives.
struct Replay {
    int fd;
    unsigned char head[quorix::magic_max];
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
    return read_retrying(r->fd, buf, size);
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
FILE *cookie_stream(void *cookie, cookie_read_function_t *reader,
                    cookie_close_function_t *closer, char *text)
{
    cookie_io_functions_t io{};
    io.read = reader;
    io.close = closer;
    FILE *stream = fopencookie(cookie, "r", io);
    if (stream != nullptr) {
        // glibc takes the size only together with a buffer.
        setvbuf(stream, text, _IOFBF, text_buffer);
        // glibc would lock a cookie stream on every getc, which costs
        // more than the decoding: a stream from qx_fopen serves one
        // thread, as the suite's programs are single-threaded.
        __fsetlocking(stream, FSETLOCKING_BYCALLER);
    }
    return stream;
}

FILE *open_decoding(int fd, Format format, const unsigned char *head,
                    std::size_t head_len)
{
    auto *d = new (std::nothrow) Decoding;
    if (d == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    d->fd = fd;
    d->in = static_cast<unsigned char *>(malloc(compressed_chunk));
    d->text = static_cast<char *>(malloc(text_buffer));
    if (d->in != nullptr && d->text != nullptr)
        d->codec = quorix::make_codec(format);
    FILE *stream = nullptr;
    if (d->codec != nullptr) {
        std::memcpy(d->in, head, head_len);
        d->in_len = head_len;
        stream = cookie_stream(d, decoding_read, decoding_close, d->text);
    }
    if (stream == nullptr) {
        delete d;
        errno = ENOMEM;
        return nullptr;
    }
    enlist(d, stream);
    return stream;
}

FILE *open_replay(int fd, const unsigned char *head, std::size_t head_len)
{
    auto *r = new (std::nothrow) Replay{fd, {}, 0, head_len, {}};
    FILE *stream = nullptr;
    if (r != nullptr) {
        std::memcpy(r->head, head, head_len);
        stream = cookie_stream(r, replay_read, replay_close, r->text);
        if (stream == nullptr)
            delete r;
    }
    if (stream == nullptr)
        errno = ENOMEM;
    return stream;
}

// A plain file as an ordinary FILE (fileno and seeks work), reading in
// large blocks.
FILE *fdopen_large(int fd, const char *mode)
{
    FILE *stream = fdopen(fd, mode);
    if (stream != nullptr)
        quorix::give_stream_buffer(stream, plain_buffer);
    return stream;
}

// Standard input itself, when it is a plain regular file: the caller gets
// its position and its speed.  It gets the large buffer unless it has a
// buffer already (qx_stdio_buffers gave one, or it was read).
FILE *plain_stdin()
{
    if (__fbufsize(stdin) == 0)
        quorix::give_stream_buffer(stdin, plain_buffer);
    return stdin;
}

// Reads the magic bytes at fd's offset, only as many as the magic numbers
// need so that a plain interactive stream is not held up.  A file that
// can seek is read with pread (positional), which moves nothing.  Returns
// false with errno set when fd cannot be read.
bool sniff(int fd, bool positional, off_t start, unsigned char *head,
           std::size_t *head_len, Format *format)
{
    std::size_t len = 0;
    for (;;) {
        bool decided;
        *format = quorix::sniff_format(head, len, &decided);
        if (decided || len == quorix::magic_max)
            break;
        std::size_t want = quorix::magic_max - len;
        ssize_t n = positional
                        ? pread_retrying(fd, head + len, want, start + static_cast<off_t>(len))
                        : read_retrying(fd, head + len, want);
        if (n == 0)
            break;
        if (n < 0)  // a directory, for one
            return false;
        len += static_cast<std::size_t>(n);
    }
    *head_len = len;
    return true;
}

// The reading stream over fd (standard input, or a file qx_fopen opened),
// decoding it when its first bytes say it is compressed.  On failure
// errno is set and fd is left open.
FILE *open_reading(int fd, const char *mode)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return nullptr;
    off_t start = -1;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        start = lseek(fd, 0, SEEK_CUR);
    const bool positional = start >= 0;

    unsigned char head[quorix::magic_max];
    std::size_t head_len;
    Format format;
    if (!sniff(fd, positional, start, head, &head_len, &format))
        return nullptr;
    if (format != Format::plain)
        // A positional sniff left the magic in the file, for the decoder.
        return open_decoding(fd, format, head, positional ? 0 : head_len);
    if (!positional)
        return open_replay(fd, head, head_len);
    return fd == STDIN_FILENO ? plain_stdin() : fdopen_large(fd, mode);
}

}  // namespace

extern "C" FILE *qx_fopen(const char *path, const char *mode)
{
    if (mode == nullptr || path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (mode[0] != 'r' || std::strchr(mode, '+') != nullptr)
        return fopen(path, mode);
    if (std::strcmp(path, "-") == 0)
        return open_reading(STDIN_FILENO, mode);

    int fd;
    do
        fd = open(path, O_RDONLY | (std::strchr(mode, 'e') ? O_CLOEXEC : 0));
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    FILE *stream = open_reading(fd, mode);
    if (stream == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return stream;
}

extern "C" const char *qx_stream_fault(FILE *stream)
{
    const char *fault = nullptr;
    pthread_mutex_lock(&registry_lock);
    for (Decoding *d = registry; d != nullptr; d = d->next)
        if (d->stream == stream) {
            fault = d->fault;
            break;
        }
    pthread_mutex_unlock(&registry_lock);
    return fault;
}

extern "C" int qx_fclose(FILE *stream)
{
    if (stream == nullptr) {
        errno = EINVAL;
        return EOF;
    }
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
