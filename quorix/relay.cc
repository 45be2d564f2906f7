// Output into a pipe, written by a helper thread.  A pipe takes bytes only
// as fast as its reader empties it, and a write that fills it waits for
// the reader: written from the program's own thread, parsing and the
// pipe's copies take turns.  The helper does the writes while the program
// goes on with the next records.  Measured on 2 CPUs, recs2cols of 1 M
// reads (369 MB) into `cat > /dev/null`: median 417 ms written in line,
// 320 ms through a helper that copied each buffer of 64 KiB, 285 ms with
// the buffers handed over as below (in one run of ten rounds each).
//
// With glibc the stream's buffer is one of the helper's slots: when it is
// full the C library hands it to the write call, which passes the slot to
// the helper and gives the stream the next free one (stdio_internal.h), so
// the bytes are never copied on their way.  Elsewhere each buffer-full is
// copied into a slot.
#include "compat.h"
#include "sink_internal.h"
#include "stdio_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorix {

namespace {

// Each handing-over costs both threads a little, so slots are large: on
// the measurement above, slots of 64 KiB took 214 ms, 128 KiB 176-198 ms,
// 256 KiB 167-178 ms and 512 KiB 164 ms, against 158 ms for `dd bs=16K |
// cat` on the same reads; four of 512 KiB (2 MiB in all) ran as fast as
// eight, or as four of 1 MiB.
constexpr size_t kSlotSize = size_t{1} << 19;
constexpr size_t kSlotCount = 4;

struct Relay {
    int fd = -1;
    FILE *stream = nullptr;
    bool handing_over = false;  // the stream's buffer is a slot
    char *slots[kSlotCount] = {};
    size_t lens[kSlotCount] = {};

    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t queued_cond = PTHREAD_COND_INITIALIZER;  // a slot was queued, or stop
    pthread_cond_t written_cond = PTHREAD_COND_INITIALIZER; // a slot was written, or failed
    size_t head = 0;    // the next slot the helper writes
    size_t queued = 0;  // slots waiting for the helper, the one it writes included
    int err = 0;        // the first failed write's errno: nothing is written after it
    bool stop = false;
    bool running = false;       // the helper is
    bool wrote_in_line = false; // the program's thread wrote a buffer-full
    bool alone = false;         // no helper could be had: it writes them all
    pthread_t thread{};

    Relay *next = nullptr;  // the open relays, closed at exit

    ~Relay()
    {
        for (char *slot : slots)
            free(slot);
        pthread_cond_destroy(&queued_cond);
        pthread_cond_destroy(&written_cond);
        pthread_mutex_destroy(&lock);
    }

    // The slot the program fills: the one after those queued.  Only the
    // program's thread changes it (under the lock), so it reads it freely.
    char *held = nullptr;
};

Relay *open_relays = nullptr;

void *write_slots(void *relay)
{
    Relay &r = *static_cast<Relay *>(relay);
    pthread_mutex_lock(&r.lock);
    for (;;) {
        while (r.queued == 0 && !r.stop)
            pthread_cond_wait(&r.queued_cond, &r.lock);
        if (r.queued == 0)
            break;
        const char *slot = r.slots[r.head];
        size_t len = r.lens[r.head];
        pthread_mutex_unlock(&r.lock);
        int err = write_all(r.fd, slot, len) == 0 ? 0 : errno;
        pthread_mutex_lock(&r.lock);
        r.head = (r.head + 1) % kSlotCount;
        --r.queued;
        if (err != 0) {
            // What is queued after a failed write is dropped: the program
            // learns of the failure at its next buffer-full and stops.
            r.err = err;
            r.head = (r.head + r.queued) % kSlotCount;
            r.queued = 0;
        }
        pthread_cond_signal(&r.written_cond);
    }
    pthread_mutex_unlock(&r.lock);
    return nullptr;
}

// Queues the n bytes the slot being filled holds, and, when the stream's
// buffer is that slot, gives the stream the next.  Returns 0, or -1 with
// errno set when a write has failed.
int queue_filling(Relay &r, size_t n)
{
    pthread_mutex_lock(&r.lock);
    // One slot stays with the program: the queue holds the rest at most.
    while (r.err == 0 && r.queued == kSlotCount - 1)
        pthread_cond_wait(&r.written_cond, &r.lock);
    int err = r.err;
    if (err == 0) {
        r.lens[(r.head + r.queued) % kSlotCount] = n;
        ++r.queued;
        r.held = r.slots[(r.head + r.queued) % kSlotCount];
        pthread_cond_signal(&r.queued_cond);
    }
    pthread_mutex_unlock(&r.lock);
    if (err != 0) {
        errno = err;
        return -1;
    }
    if (r.handing_over)
        stdio_internal::swap_write_buffer(r.stream, r.held, kSlotSize);
    return 0;
}

// Starts the helper, with the rest of its slots.  False when it cannot be
// had: the stream then writes in the program's thread.
bool start_helper(Relay &r)
{
    for (char *&slot : r.slots)
        if (slot == nullptr && (slot = static_cast<char *>(malloc(kSlotSize))) == nullptr)
            return false;
    // The helper takes no signals but SIGPIPE, which a failed write into
    // a pipe sends to the thread that wrote: the program then ends by it
    // as it did when it wrote itself.
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = pthread_create(&r.thread, nullptr, write_slots, &r);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    r.running = err == 0;
    return r.running;
}

ssize_t relay_write(void *cookie, const char *bytes, size_t n)
{
    Relay &r = *static_cast<Relay *>(cookie);
    // The first buffer-full is written in line, and so is the whole of an
    // output that fits in one (a site or a gene): a thread would cost more
    // than it saves.  A second starts the helper.
    bool in_line = !r.running && (!r.wrote_in_line || r.alone);
    if (!r.running && !in_line && !start_helper(r))
        in_line = r.alone = true;
    if (in_line) {
        r.wrote_in_line = true;
        if (r.err == 0 && write_all(r.fd, bytes, n) != 0)
            r.err = errno;
        errno = r.err;
        return r.err == 0 ? static_cast<ssize_t>(n) : -1;
    }
    // The stream's own buffer, full: handed over whole.
    if (r.handing_over && bytes == r.held)
        return queue_filling(r, n) == 0 ? static_cast<ssize_t>(n) : -1;
    // Anything else (a piece larger than the buffer, which the C library
    // passes on from the program's memory; or every buffer-full where the
    // stream's buffer is its own) is copied into slots.  The stream's
    // buffer is empty then, so the slot it holds is free to fill.
    for (size_t done = 0; done < n;) {
        size_t piece = n - done < kSlotSize ? n - done : kSlotSize;
        memcpy(r.held, bytes + done, piece);
        if (queue_filling(r, piece) != 0)
            return -1;
        done += piece;
    }
    return static_cast<ssize_t>(n);
}

// Waits until everything queued is written.  Returns 0, or -1 with errno
// set to the first failed write's.
int wait_written(Relay &r)
{
    pthread_mutex_lock(&r.lock);
    while (r.err == 0 && r.queued > 0)
        pthread_cond_wait(&r.written_cond, &r.lock);
    int err = r.err;
    pthread_mutex_unlock(&r.lock);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

void delist(Relay *r)
{
    for (Relay **at = &open_relays; *at != nullptr; at = &(*at)->next)
        if (*at == r) {
            *at = r->next;
            return;
        }
}

// Ends the helper and frees the relay (its descriptor closed).
int close_relay(void *cookie)
{
    auto *r = static_cast<Relay *>(cookie);
    delist(r);
    int result = wait_written(*r);
    int err = errno;
    if (r->running) {
        pthread_mutex_lock(&r->lock);
        r->stop = true;
        pthread_cond_signal(&r->queued_cond);
        pthread_mutex_unlock(&r->lock);
        pthread_join(r->thread, nullptr);
    }
    if (r->fd >= 0 && close(r->fd) != 0 && errno != EINTR && result == 0) {
        result = -1;
        err = errno;
    }
    delete r;
    errno = err;
    return result;
}

// At exit every relay is closed: what a program wrote still reaches the
// pipe when it ended without qx_finish, as it would have without the
// helper, and the helper is joined.
void close_at_exit()
{
    while (open_relays != nullptr)
        fclose(open_relays->stream);  // close_relay takes it off the list
}

}  // namespace

bool is_pipe(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

FILE *open_relay(int fd)
{
    if (!compat::kCookieStreams || compat::cpu_count() < 2)
        return nullptr;
    auto *r = new (std::nothrow) Relay;
    if (r == nullptr)
        return nullptr;
    r->fd = fd;
    if ((r->slots[0] = static_cast<char *>(malloc(kSlotSize))) == nullptr) {
        delete r;
        return nullptr;
    }
    compat::CookieCalls io;
    io.write = relay_write;
    io.close = close_relay;
    r->held = r->slots[0];
    r->stream = compat::open_cookie(r, "w", io);
    if (r->stream == nullptr) {
        delete r;
        return nullptr;
    }
    // Only the program's thread touches the stream.
    compat::set_caller_locking(r->stream);
    r->handing_over = stdio_internal::kBufferAccess &&
                      setvbuf(r->stream, r->held, _IOFBF, kSlotSize) == 0;
    static bool registered = false;
    if (!registered)
        registered = atexit(close_at_exit) == 0;
    r->next = open_relays;
    open_relays = r;
    return r->stream;
}

bool is_relay(FILE *stream)
{
    for (Relay *r = open_relays; r != nullptr; r = r->next)
        if (r->stream == stream)
            return true;
    return false;
}

int drain_relay(FILE *stream)
{
    for (Relay *r = open_relays; r != nullptr; r = r->next)
        if (r->stream == stream)
            return fflush(stream) == 0 ? wait_written(*r) : -1;
    return 0;
}

}  // namespace quorix
