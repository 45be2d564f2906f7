// Decoding compressed input into text: the window of compressed bytes fed
// to the codec (Decoding), and the helper thread that runs it ahead of the
// program (Pipeline).
//
// A decoding that meets a corrupt or truncated file hands over the text
// decoded before the fault, then fails with EIO (ENOMEM when the decoder
// ran out of memory) on that call and on every later one, and keeps the
// cause in words.
#include "compat.h"
#include "helper_pool.h"
#include "open_internal.h"
#include "remote_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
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
    ssize_t n = remote != nullptr ? remote_read(remote, in + in_len, compressed_chunk - in_len)
                                  : read_retrying(fd, in + in_len, compressed_chunk - in_len);
    if (n < 0) {
        fail(errno, remote != nullptr ? remote_fault(remote) : nullptr);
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

// Decoding in a helper, so that inflating overlaps the program's parsing:
// jobs on the helper pool (helper_pool.h), each decoding one slot of text.
// A job that did not meet the end, a fault or the close gives the job for
// the next slot before it returns, so the jobs run one after another, in
// order, on whichever of the pool's threads is free, and no two at once
// touch the decoding.  Their results come back to the reader in order
// through the queue, which holds the next job back while slots_ahead
// slots wait unread.  A slot is the reader's once taken, freed when used
// up.  A job waiting on a pipe returns at once when the stream is closed
// (it polls the wake too).
//
// Slots of 128 KiB stay in cache between the two threads (256 KiB ran
// slower on the benchmark); eight let the helper run ahead while the
// program is held up.
constexpr int slots_ahead = 8;
constexpr std::size_t slot_size = 128 * 1024;

struct TextSlot {
    std::size_t len = 0, pos = 0;  // pos: how much the reader took
    bool last = false;             // no slot follows: the end, a failure or the close
    int error = 0;
    const char *fault = nullptr;
    unsigned char text[slot_size];
};

struct Pipeline {
    Decoding *decoding = nullptr;  // the jobs' while they run
    hts_tpool *pool = nullptr;
    hts_tpool_process *queue = nullptr;
    std::atomic<bool> stop{false};
    TextSlot *held = nullptr;   // the slot the reader copies out of
    bool drained = false;   // the last slot was taken: no job runs or waits
};

namespace {

// One slot of text, then the job for the next.  The result is the slot,
// or null when no memory was left for one (the reader fails so).
void *decode_slot(void *pipeline)
{
    Pipeline &p = *static_cast<Pipeline *>(pipeline);
    Decoding &d = *p.decoding;
    TextSlot *s = new (std::nothrow) TextSlot;
    if (s == nullptr)
        return nullptr;
    Outcome outcome = p.stop.load(std::memory_order_acquire)
                          ? Outcome::stopped
                          // A regular file is read on until the slot is
                          // full; a pipe's text goes to the reader before
                          // the job may wait for more.
                          : d.decode(s->text, slot_size, d.may_block, &s->len);
    s->last = outcome == Outcome::ended || outcome == Outcome::failed ||
              outcome == Outcome::stopped;
    s->error = d.error;
    s->fault = d.fault;
    if (!s->last && hts_tpool_dispatch(p.pool, p.queue, decode_slot, &p) != 0) {
        s->last = true;  // the queue refused the next job: no more text
        s->error = ENOMEM;
        s->fault = fault_memory;
    }
    return s;
}

// Waiting for the next slot: one takes a fraction of a millisecond to
// decode, and putting the reader to sleep and waking it costs a system
// call on each side plus, on a virtual machine, a trip through the host;
// on the benchmark that was a tenth of the run.  So the reader first looks
// for the slot now and then for at most spin_time, and only then sleeps.
constexpr long spin_time_ns = 500 * 1000;

long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

hts_tpool_result *next_result(hts_tpool_process *queue)
{
    const long until = now_ns() + spin_time_ns;
    do {
        if (hts_tpool_result *result = hts_tpool_next_result(queue))
            return result;
        for (int i = 0; i < 256; ++i)
            compat::cpu_relax();
    } while (now_ns() < until);
    return hts_tpool_next_result_wait(queue);
}

// The next slot, in order, waiting for it when it is not ready.
TextSlot *take_slot(Pipeline &p)
{
    hts_tpool_result *result = next_result(p.queue);
    if (result == nullptr) {
        p.drained = true;  // the queue is gone: nothing runs on it
        return nullptr;
    }
    auto *s = static_cast<TextSlot *>(hts_tpool_result_data(result));
    hts_tpool_delete_result(result, 0);
    if (s == nullptr || s->last)
        p.drained = true;
    return s;
}

}  // namespace

// A helper pays only when another CPU can run it beside the program.
bool several_cpus()
{
    return helpers::pool_threads() > 0;
}

Pipeline *start_pipeline(Decoding *d)
{
    auto *p = new (std::nothrow) Pipeline;
    if (p == nullptr)
        return nullptr;
    if (d->may_block && !compat::open_wake(&d->wake)) {
        delete p;
        return nullptr;
    }
    hts_tpool *pool = helpers::acquire();
    if (pool == nullptr) {
        delete p;
        compat::close_wake(&d->wake);
        return nullptr;
    }
    p->decoding = d;
    p->pool = pool;
    p->queue = hts_tpool_process_init(pool, slots_ahead, 0);
    if (p->queue == nullptr || hts_tpool_dispatch(pool, p->queue, decode_slot, p) != 0) {
        if (p->queue != nullptr)
            hts_tpool_process_destroy(p->queue);
        helpers::release();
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
        if (TextSlot *s = p.held) {
            if (s->pos < s->len) {
                std::size_t n = s->len - s->pos < size ? s->len - s->pos : size;
                std::memcpy(buf, s->text + s->pos, n);
                s->pos += n;
                return static_cast<ssize_t>(n);
            }
            if (s->last) {
                if (s->error == 0)
                    return 0;
                *fault = s->fault;
                errno = s->error;
                return -1;
            }
            delete s;
            p.held = nullptr;
        }
        if (p.drained || (p.held = take_slot(p)) == nullptr) {
            p.drained = true;
            *fault = fault_memory;
            errno = ENOMEM;
            return -1;
        }
    }
}

void stop_pipeline(Pipeline *p)
{
    Decoding &d = *p->decoding;
    p->stop.store(true, std::memory_order_release);
    compat::raise_wake(d.wake);
    // Every job given is taken back: the last one sees the stop (or the
    // end) and gives no other, and then nothing touches the decoding.
    delete p->held;
    while (!p->drained)
        delete take_slot(*p);
    hts_tpool_process_destroy(p->queue);
    helpers::release();
    delete p;
    compat::close_wake(&d.wake);
}

}  // namespace quorix
