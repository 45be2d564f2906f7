// Decoding compressed input into text: the window of compressed bytes fed
// to the codec (Decoding), and the helper thread that runs it ahead of the
// program (Pipeline).
//
// A decoding that meets a corrupt or truncated file hands over the text
// decoded before the fault, then fails with EIO (ENOMEM when the decoder
// ran out of memory) on that call and on every later one, and keeps the
// cause in words.
#include "compat.h"
#include "open_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace quorix {

namespace {

const char fault_corrupt[] = "compressed data is corrupt";
const char fault_truncated[] = "compressed data is truncated";
const char fault_memory[] = "out of memory while decompressing";
const char fault_window[] = "zstd window larger than 2 GiB";

}  // namespace

Decoding::~Decoding()
{
    free_seeking(seeking);
    free(in);
}

void Decoding::fail(int err, const char *why)
{
    error = err;
    fault = why;
}

// Waits until fd can be read or the wake says stop: a helper blocked on a
// pipe that never ends must not hold up the close.  Returns false when
// told to stop.
bool Decoding::await_input()
{
    if (wake.poll_fd < 0)
        return true;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.poll_fd, POLLIN, 0}};
    int n;
    do
        n = poll(fds, 2, -1);
    while (n < 0 && errno == EINTR);
    return n < 0 || fds[1].revents == 0;  // a poll failure: let read tell
}

// Moves the undecoded bytes to the front and reads more behind them.
// Returns false when told to stop.
bool Decoding::refill()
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
    in_offset += static_cast<off_t>(n);
    return true;
}

Outcome Decoding::decode(unsigned char *out, std::size_t size, bool hand_over,
                         std::size_t *produced)
{
    std::size_t room = size;
    Outcome outcome = Outcome::full;
    while (room > 0) {
        if (error != 0) {
            // A fault met after starting from a place may be the place's.
            if (seeking != nullptr && recover(*this))
                continue;
            outcome = Outcome::failed;
            break;
        }
        const unsigned char *at = in + in_pos;
        std::size_t in_left = in_len - in_pos;
        const std::size_t in_before = in_left, room_before = room;
        Step step = codec->decode(at, in_left, out, room, in_ended);
        in_pos = static_cast<std::size_t>(at - in);
        out_offset += room_before - room;
        if (step == Step::corrupt)
            fail(EIO, fault_corrupt);
        else if (step == Step::no_memory)
            fail(ENOMEM, fault_memory);
        else if (step == Step::too_large)
            fail(EIO, fault_window);
        else if (seeking != nullptr)
            note_text(*this, step, out - (room_before - room), room_before - room);
        if (error != 0 || in_left != in_before || room != room_before || step == Step::place)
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

// Decoding in a helper thread, so that inflating overlaps the program's
// parsing: the helper fills slots of text in turn, and the reader copies
// them out in the same order.  The helper reads input only while a slot
// is free, and stops at once when the stream is closed (even inside a
// read of a pipe that never ends: it polls the wake too).
//
// Slots of 128 KiB stay in cache between the two threads (256 KiB ran
// slower on the benchmark); eight of them let the helper run ahead while
// the program is held up.
constexpr std::size_t slot_count = 8;
constexpr std::size_t slot_size = 128 * 1024;

struct Pipeline {
    struct Slot {
        unsigned char *text = nullptr;
        std::size_t len = 0, pos = 0;  // pos: how much the reader took
        bool last = false;             // no slot follows: the end, or a failure
        int error = 0;
        const char *fault = nullptr;
    };

    Decoding *decoding = nullptr;  // the helper's while it runs
    Slot slots[slot_count];
    // Held for a few instructions at a time: the side that finds it taken
    // spins a moment rather than going to sleep (glibc's adaptive kind).
    // The reader stops spinning on filled_hint just as the helper, still
    // holding the lock, publishes a slot: with a plain mutex that meeting
    // cost a sleep and a wake-up for most slots.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP) && !defined(BIOFILTERS_POSIX_ONLY)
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

namespace {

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
            compat::cpu_relax();
        }
        if (now_ns() > until)
            return;
    }
}

void *produce(void *pipeline)
{
    Pipeline &p = *static_cast<Pipeline *>(pipeline);
    Decoding &d = *p.decoding;
    for (;;) {
        if (p.filled_hint.load(std::memory_order_relaxed) == slot_count)
            spin_until(p.filled_hint, true);
        pthread_mutex_lock(&p.lock);
        while (p.filled == slot_count && !p.stop)
            pthread_cond_wait(&p.freed_cond, &p.lock);
        bool stop = p.stop;
        Pipeline::Slot &s = p.slots[p.head % slot_count];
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

}  // namespace

// A helper pays only when another CPU can run it beside the program.
bool several_cpus()
{
    return compat::cpu_count() > 1;
}

Pipeline *start_pipeline(Decoding *d)
{
    auto *p = new (std::nothrow) Pipeline;
    if (p == nullptr)
        return nullptr;
    for (Pipeline::Slot &s : p->slots)
        if ((s.text = static_cast<unsigned char *>(malloc(slot_size))) == nullptr) {
            delete p;
            return nullptr;
        }
    if (d->may_block && !compat::open_wake(&d->wake)) {
        delete p;
        return nullptr;
    }
    p->decoding = d;
    // The helper takes no signals: they stay the program's main thread's.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = pthread_create(&p->thread, nullptr, produce, p);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        delete p;
        compat::close_wake(&d->wake);
        return nullptr;
    }
    return p;
}

// Copies out of the slot the reader holds, taking the next one when it is
// used up.  A last slot is held for good: later reads end or fail alike.
ssize_t pipeline_read(Pipeline *pipeline, char *buf, std::size_t size, const char **fault)
{
    Pipeline &p = *pipeline;
    for (;;) {
        if (p.holding) {
            Pipeline::Slot &s = p.slots[p.tail % slot_count];
            if (s.pos < s.len) {
                std::size_t n = s.len - s.pos < size ? s.len - s.pos : size;
                std::memcpy(buf, s.text + s.pos, n);
                s.pos += n;
                return static_cast<ssize_t>(n);
            }
            if (s.last) {
                if (s.error == 0)
                    return 0;
                *fault = s.fault;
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

void stop_pipeline(Pipeline *p)
{
    Decoding &d = *p->decoding;
    pthread_mutex_lock(&p->lock);
    p->stop = true;
    pthread_cond_signal(&p->freed_cond);
    pthread_mutex_unlock(&p->lock);
    compat::raise_wake(d.wake);
    pthread_join(p->thread, nullptr);
    delete p;
    compat::close_wake(&d.wake);
}

}  // namespace quorix
