// Output into a pipe, written by a helper.  A pipe takes bytes only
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
#include "helper_pool.h"
#include "sink_internal.h"
#include "stdio_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include <htslib/thread_pool.h>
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

struct Relay;

// A write of one slot: a job of the relay's queue.
struct Write {
    Relay *relay = nullptr;
    size_t len = 0;
    int err = 0;  // the write's errno, 0 when it went through
};

// The writes are jobs on a pool of one thread of the relay's own
// (helper_pool.h has the shared one): they must go out one at a time, in
// order, and each may wait on the pipe for as long as its reader likes,
// which on the shared pool would hold up the helpers of the input.
struct Relay {
    int fd = -1;
    FILE *stream = nullptr;
    bool handing_over = false;  // the stream's buffer is a slot
    char *slots[kSlotCount] = {};
    Write writes[kSlotCount];

    hts_tpool *pool = nullptr;  // while the helper runs
    hts_tpool_process *queue = nullptr;
    size_t filling = 0;   // the slot the program fills
    size_t queued = 0;    // slots given to the helper and not taken back
    int err = 0;          // the first failed write's errno, as the program learnt it
    bool failed = false;  // the helper's alone: a write failed, later ones are dropped
    bool wrote_in_line = false; // the program's thread wrote a buffer-full
    bool alone = false;         // no helper could be had: it writes them all

    Relay *next = nullptr;  // the open relays, closed at exit

    ~Relay()
    {
        for (char *slot : slots)
            free(slot);
    }

    // The slot the program fills.
    char *held() const { return slots[filling]; }
};

Relay *open_relays = nullptr;

// Runs on the relay's helper.  What is queued after a failed write is
// dropped: the program learns of the failure at its next buffer-full and
// stops.
void *write_slot(void *arg)
{
    Write &w = *static_cast<Write *>(arg);
    Relay &r = *w.relay;
    const char *slot = r.slots[&w - r.writes];
    w.err = r.failed ? EPIPE : write_all(r.fd, slot, w.len) == 0 ? 0 : errno;
    if (w.err != 0)
        r.failed = true;
    return &w;
}

// Takes back the oldest write given to the helper, keeping its failure.
void take_write(Relay &r)
{
    hts_tpool_result *result = hts_tpool_next_result_wait(r.queue);
    if (result == nullptr) {
        r.queued = 0;
        if (r.err == 0)
            r.err = EIO;
        return;
    }
    auto *w = static_cast<Write *>(hts_tpool_result_data(result));
    hts_tpool_delete_result(result, 0);
    --r.queued;
    if (r.err == 0)
        r.err = w->err;
}

// Queues the n bytes the slot being filled holds, and, when the stream's
// buffer is that slot, gives the stream the next.  Returns 0, or -1 with
// errno set when a write has failed.
int queue_filling(Relay &r, size_t n)
{
    // One slot stays with the program: the queue holds the rest at most.
    while (r.err == 0 && r.queued == kSlotCount - 1)
        take_write(r);
    if (r.err == 0) {
        r.writes[r.filling].len = n;
        if (hts_tpool_dispatch(r.pool, r.queue, write_slot, &r.writes[r.filling]) != 0)
            r.err = EIO;
    }
    if (r.err != 0) {
        errno = r.err;
        return -1;
    }
    ++r.queued;
    r.filling = (r.filling + 1) % kSlotCount;
    if (r.handing_over)
        stdio_internal::swap_write_buffer(r.stream, r.held(), kSlotSize);
    return 0;
}

// Starts the helper, with the rest of its slots.  False when it cannot be
// had: the stream then writes in the program's thread.
bool start_helper(Relay &r)
{
    for (char *&slot : r.slots)
        if (slot == nullptr && (slot = static_cast<char *>(malloc(kSlotSize))) == nullptr)
            return false;
    for (Write &w : r.writes)
        w.relay = &r;
    // The helper writes the program's output: SIGPIPE is left to it.
    r.pool = helpers::start_pool_without_signals(1, true);
    if (r.pool != nullptr && (r.queue = hts_tpool_process_init(r.pool, kSlotCount, 0)) == nullptr) {
        hts_tpool_destroy(r.pool);
        r.pool = nullptr;
    }
    return r.pool != nullptr;
}

ssize_t relay_write(void *cookie, const char *bytes, size_t n)
{
    Relay &r = *static_cast<Relay *>(cookie);
    // The first buffer-full is written in line, and so is the whole of an
    // output that fits in one (a site or a gene): a thread would cost more
    // than it saves.  A second starts the helper.
    bool in_line = r.pool == nullptr && (!r.wrote_in_line || r.alone);
    if (r.pool == nullptr && !in_line && !start_helper(r))
        in_line = r.alone = true;
    if (in_line) {
        r.wrote_in_line = true;
        if (r.err == 0 && write_all(r.fd, bytes, n) != 0)
            r.err = errno;
        errno = r.err;
        return r.err == 0 ? static_cast<ssize_t>(n) : -1;
    }
    // The stream's own buffer, full: handed over whole.
    if (r.handing_over && bytes == r.held())
        return queue_filling(r, n) == 0 ? static_cast<ssize_t>(n) : -1;
    // Anything else (a piece larger than the buffer, which the C library
    // passes on from the program's memory; or every buffer-full where the
    // stream's buffer is its own) is copied into slots.  The stream's
    // buffer is empty then, so the slot it holds is free to fill.
    for (size_t done = 0; done < n;) {
        size_t piece = n - done < kSlotSize ? n - done : kSlotSize;
        memcpy(r.held(), bytes + done, piece);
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
    while (r.queued > 0)
        take_write(r);
    if (r.err != 0) {
        errno = r.err;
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
    int result = r->pool != nullptr ? wait_written(*r) : r->err != 0 ? (errno = r->err, -1) : 0;
    int err = errno;
    if (r->pool != nullptr) {
        hts_tpool_process_destroy(r->queue);
        hts_tpool_destroy(r->pool);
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
    r->stream = compat::open_cookie(r, "w", io);
    if (r->stream == nullptr) {
        delete r;
        return nullptr;
    }
    // Only the program's thread touches the stream.
    compat::set_caller_locking(r->stream);
    r->handing_over = stdio_internal::kBufferAccess &&
                      setvbuf(r->stream, r->held(), _IOFBF, kSlotSize) == 0;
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
            return fflush(stream) != 0 ? -1 : r->pool != nullptr ? wait_written(*r) : 0;
    return 0;
}

}  // namespace quorix
