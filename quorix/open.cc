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
//
// When more than one CPU is at hand, a helper thread, started at the
// first read, decodes while the program parses the text before it.
#include "quorix.h"

#include "buffer.h"
#include "codecs.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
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
// Plain files are read whole, genomes over and over; 128 KiB stays in
// cache between the read and the parse (256 KiB ran slower).
constexpr std::size_t plain_buffer = 128 * 1024;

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

// Why a call of Decoding::decode stopped.
enum class Outcome {
    full,         // out is full
    handed_over,  // some text is there, and more would mean waiting for input
    ended,        // the input ended between members: no more text
    failed,       // error (and fault) say why; every later call fails too
    stopped,      // the stream is being closed (a helper thread only)
};

// A compressed file being decoded: the window of compressed bytes read
// but not yet decoded, the decoder, and why decoding stopped.  Once a
// helper thread decodes (Pipeline), these belong to that thread.
struct Decoding {
    int fd = -1;
    bool may_block = false;  // fd is a pipe, FIFO, socket or terminal
    int wake_fd = -1;        // readable when a helper thread is to stop
    unsigned char *in = nullptr;
    std::size_t in_pos = 0, in_len = 0;
    bool in_ended = false;
    int error = 0;
    const char *fault = nullptr;  // null for a read error
    std::unique_ptr<Codec> codec;

    ~Decoding() { free(in); }

    void fail(int err, const char *why)
    {
        error = err;
        fault = why;
    }

    // Waits until fd can be read or wake_fd says stop: a helper blocked on
    // a pipe that never ends must not hold up the close.  Returns false
    // when told to stop.
    bool await_input()
    {
        if (wake_fd < 0)
            return true;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n;
        do
            n = poll(fds, 2, -1);
        while (n < 0 && errno == EINTR);
        return n < 0 || fds[1].revents == 0;  // a poll failure: let read tell
    }

    // Moves the undecoded bytes to the front and reads more behind them.
    // Returns false when told to stop.
    bool refill()
    {
        std::memmove(in, in + in_pos, in_len - in_pos);
        in_len -= in_pos;
        in_pos = 0;
        if (in_len == compressed_chunk) {
            // A decoder that takes nothing from a full window never will.
            fail(EIO, fault_corrupt);
            return true;
        }
        if (!await_input())
            return false;
        ssize_t n = read_retrying(fd, in + in_len, compressed_chunk - in_len);
        if (n < 0) {
            fail(errno, nullptr);
            return true;
        }
        if (n == 0)
            in_ended = true;
        in_len += static_cast<std::size_t>(n);
        return true;
    }

    // Decodes into out[0, size), *produced bytes.  With hand_over, text
    // already made is handed over before a read of more input, which
    // might wait: an interactive stream is not held up.
    Outcome decode(unsigned char *out, std::size_t size, bool hand_over,
                   std::size_t *produced)
    {
        std::size_t room = size;
        Outcome outcome = Outcome::full;
        while (room > 0) {
            if (error != 0) {
                outcome = Outcome::failed;
                break;
            }
            const unsigned char *at = in + in_pos;
            std::size_t in_left = in_len - in_pos;
            const std::size_t in_before = in_left, room_before = room;
            Step step = codec->decode(at, in_left, out, room, in_ended);
            in_pos = static_cast<std::size_t>(at - in);
            if (step == Step::corrupt)
                fail(EIO, fault_corrupt);
            else if (step == Step::no_memory)
                fail(ENOMEM, fault_memory);
            else if (step == Step::too_large)
                fail(EIO, fault_window);
            if (error != 0 || in_left != in_before || room != room_before)
                continue;
            // Nothing moved: the decoder wants input.
            if (in_ended) {
                // The file may end only between members.
                if (step != Step::boundary || in_left != 0) {
                    fail(EIO, fault_truncated);
                    continue;
                }
                outcome = Outcome::ended;
                break;
            }
            if (hand_over && room != size) {
                outcome = Outcome::handed_over;
                break;
            }
            if (!refill()) {
                outcome = Outcome::stopped;
                break;
            }
        }
        *produced = size - room;
        return outcome;
    }
};

// Decoding in a helper thread, so that inflating overlaps the program's
// parsing: the helper fills slots of text in turn, and the stream's read
// function copies them out in the same order.  The helper reads input
// only while a slot is free, and stops at once when the stream is closed
// (even inside a read of a pipe that never ends: it polls wake_fd too).
//
// Slots of 128 KiB stay in cache between the two threads (256 KiB ran
// slower on the benchmark); eight of them let the helper run ahead while
// the program is held up.
constexpr std::size_t slot_count = 8;
constexpr std::size_t slot_size = 128 * 1024;

struct Slot {
    unsigned char *text = nullptr;
    std::size_t len = 0, pos = 0;  // pos: how much the reader took
    bool last = false;             // no slot follows: the end, or a failure
    int error = 0;
    const char *fault = nullptr;
};

struct Pipeline {
    Slot slots[slot_count];
    // Held for a few instructions at a time: the side that finds it taken
    // spins a moment rather than going to sleep (glibc's adaptive kind).
    // The reader stops spinning on filled_hint just as the helper, still
    // holding the lock, publishes a slot: with a plain mutex that meeting
    // cost a sleep and a wake-up for most slots.
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutex_t lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
#endif
    pthread_cond_t filled_cond = PTHREAD_COND_INITIALIZER;  // a slot was filled
    pthread_cond_t freed_cond = PTHREAD_COND_INITIALIZER;   // a slot was freed
    std::size_t filled = 0;      // slots handed to the reader, its own included
    // filled as last published, read without the lock while a side spins
    std::atomic<std::size_t> filled_hint{0};
    std::size_t head = 0;        // the next slot the helper fills
    std::size_t tail = 0;        // the slot the reader takes or holds
    bool holding = false;        // the reader holds slots[tail]
    bool stop = false;
    pthread_t thread{};

    ~Pipeline()
    {
        for (Slot &s : slots)
            free(s.text);
        pthread_cond_destroy(&filled_cond);
        pthread_cond_destroy(&freed_cond);
        pthread_mutex_destroy(&lock);
    }
};

// The stream's cookie: the decoding, decoded in line or by a helper.
struct DecodingStream {
    Decoding decoding;
    Pipeline *pipeline = nullptr;
    bool first_read = true;
    const char *fault = nullptr;  // for qx_stream_fault, once a read failed
    char *text = nullptr;         // the stream's buffer
    // Open decoding streams, for qx_stream_fault to find theirs.
    FILE *stream = nullptr;
    DecodingStream *prev = nullptr, *next = nullptr;

    ~DecodingStream() { free(text); }
};

// Waiting for the other thread: a slot takes a fraction of a millisecond
// either side, and putting a thread to sleep and waking it costs a system
// call on each side plus, on a virtual machine, a trip through the host;
// on the benchmark that was a tenth of the run.  So a side first spins on
// the published count, without the lock, for at most spin_time, and only
// then sleeps on the condition.
constexpr long spin_time_ns = 500 * 1000;

long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

void spin_until(const std::atomic<std::size_t> &filled, bool want_free)
{
    const long until = now_ns() + spin_time_ns;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            std::size_t n = filled.load(std::memory_order_relaxed);
            if (want_free ? n < slot_count : n > 0)
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        if (now_ns() > until)
            return;
    }
}

void *produce(void *cookie)
{
    auto *ds = static_cast<DecodingStream *>(cookie);
    Decoding &d = ds->decoding;
    Pipeline &p = *ds->pipeline;
    for (;;) {
        if (p.filled_hint.load(std::memory_order_relaxed) == slot_count)
            spin_until(p.filled_hint, true);
        pthread_mutex_lock(&p.lock);
        while (p.filled == slot_count && !p.stop)
            pthread_cond_wait(&p.freed_cond, &p.lock);
        bool stop = p.stop;
        Slot &s = p.slots[p.head % slot_count];
        pthread_mutex_unlock(&p.lock);
        if (stop)
            return nullptr;
        // A regular file is read on until the slot is full; a pipe's text
        // goes to the reader before the helper may wait for more.
        Outcome outcome = d.decode(s.text, slot_size, d.may_block, &s.len);
        if (outcome == Outcome::stopped)
            return nullptr;
        s.pos = 0;
        s.last = outcome == Outcome::ended || outcome == Outcome::failed;
        s.error = d.error;
        s.fault = d.fault;
        pthread_mutex_lock(&p.lock);
        ++p.head;
        p.filled_hint.store(++p.filled, std::memory_order_relaxed);
        pthread_cond_signal(&p.filled_cond);
        pthread_mutex_unlock(&p.lock);
        if (s.last)
            return nullptr;
    }
}

// A helper pays only when another CPU can run it beside the program.
bool several_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set) > 1;
    return sysconf(_SC_NPROCESSORS_ONLN) > 1;  // more CPUs than the set holds
}

void stop_pipeline(DecodingStream *ds)
{
    Pipeline *p = ds->pipeline;
    pthread_mutex_lock(&p->lock);
    p->stop = true;
    pthread_cond_signal(&p->freed_cond);
    pthread_mutex_unlock(&p->lock);
    if (ds->decoding.wake_fd >= 0)
        eventfd_write(ds->decoding.wake_fd, 1);
    pthread_join(p->thread, nullptr);
    delete p;
    ds->pipeline = nullptr;
    if (ds->decoding.wake_fd >= 0) {
        close(ds->decoding.wake_fd);
        ds->decoding.wake_fd = -1;
    }
}

// Starts the helper; when it cannot be had (no memory, no thread), the
// stream decodes in line as well.
void start_pipeline(DecodingStream *ds)
{
    auto *p = new (std::nothrow) Pipeline;
    if (p == nullptr)
        return;
    for (Slot &s : p->slots)
        if ((s.text = static_cast<unsigned char *>(malloc(slot_size))) == nullptr) {
            delete p;
            return;
        }
    Decoding &d = ds->decoding;
    if (d.may_block && (d.wake_fd = eventfd(0, EFD_CLOEXEC)) < 0) {
        delete p;
        return;
    }
    // The helper takes no signals: they stay the program's main thread's.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    ds->pipeline = p;
    int err = pthread_create(&p->thread, nullptr, produce, ds);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        ds->pipeline = nullptr;
        delete p;
        if (d.wake_fd >= 0) {
            close(d.wake_fd);
            d.wake_fd = -1;
        }
    }
}

// Copies out of the slot the reader holds, taking the next one when it is
// used up.  A last slot is held for good: later reads end or fail alike.
ssize_t pipeline_read(DecodingStream *ds, char *buf, std::size_t size)
{
    Pipeline &p = *ds->pipeline;
    for (;;) {
        if (p.holding) {
            Slot &s = p.slots[p.tail % slot_count];
            if (s.pos < s.len) {
                std::size_t n = s.len - s.pos < size ? s.len - s.pos : size;
                std::memcpy(buf, s.text + s.pos, n);
                s.pos += n;
                return static_cast<ssize_t>(n);
            }
            if (s.last) {
                if (s.error == 0)
                    return 0;
                ds->fault = s.fault;
                errno = s.error;
                return -1;
            }
        }
        pthread_mutex_lock(&p.lock);
        if (p.holding) {
            ++p.tail;
            p.filled_hint.store(--p.filled, std::memory_order_relaxed);
            p.holding = false;
            pthread_cond_signal(&p.freed_cond);
        }
        if (p.filled == 0) {
            pthread_mutex_unlock(&p.lock);
            spin_until(p.filled_hint, false);
            pthread_mutex_lock(&p.lock);
        }
        while (p.filled == 0)
            pthread_cond_wait(&p.filled_cond, &p.lock);
        p.holding = true;
        pthread_mutex_unlock(&p.lock);
    }
}

ssize_t decoding_read(void *cookie, char *buf, std::size_t size)
{
    auto *ds = static_cast<DecodingStream *>(cookie);
    if (ds->first_read) {
        ds->first_read = false;
        if (several_cpus())
            start_pipeline(ds);
    }
    if (ds->pipeline != nullptr)
        return pipeline_read(ds, buf, size);
    Decoding &d = ds->decoding;
    std::size_t n;
    Outcome outcome = d.decode(reinterpret_cast<unsigned char *>(buf), size, true, &n);
    if (n > 0)
        return static_cast<ssize_t>(n);
    if (outcome == Outcome::failed) {
        ds->fault = d.fault;
        errno = d.error;
        return -1;
    }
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

int decoding_close(void *cookie)
{
    auto *ds = static_cast<DecodingStream *>(cookie);
    delist(ds);
    if (ds->pipeline != nullptr)
        stop_pipeline(ds);
    int status = release_fd(ds->decoding.fd);
    delete ds;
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

FILE *open_decoding(int fd, bool may_block, Format format,
                    const unsigned char *head, std::size_t head_len)
{
    auto *ds = new (std::nothrow) DecodingStream;
    if (ds == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    Decoding &d = ds->decoding;
    d.fd = fd;
    d.may_block = may_block;
    d.in = static_cast<unsigned char *>(malloc(compressed_chunk));
    ds->text = static_cast<char *>(malloc(text_buffer));
    if (d.in != nullptr && ds->text != nullptr)
        d.codec = quorix::make_codec(format);
    FILE *stream = nullptr;
    if (d.codec != nullptr) {
        std::memcpy(d.in, head, head_len);
        d.in_len = head_len;
        stream = cookie_stream(ds, decoding_read, decoding_close, ds->text);
    }
    if (stream == nullptr) {
        delete ds;
        errno = ENOMEM;
        return nullptr;
    }
    enlist(ds, stream);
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
        return open_decoding(fd, !positional, format, head, positional ? 0 : head_len);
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
    for (DecodingStream *d = registry; d != nullptr; d = d->next)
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
