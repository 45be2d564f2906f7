// Decoding compressed input into text: the window of compressed bytes fed
// to the codec (Decoding), and the helper thread that runs it ahead of the
// program (Pipeline).
//
// A decoding that meets a corrupt or truncated file hands over the text
// decoded before the fault, then fails with EIO (ENOMEM when the decoder
// ran out of memory) on that call and on every later one, and keeps the
// cause in words.
#ifdef QX_GZIP_ZLIB
#define BGZF_MEMBER_ZLIB
#endif
#include "bgzf_member.h"
#include "compat.h"
#include "helper_pool.h"
#include "open_internal.h"
#include "progress_internal.h"
#include "remote_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <sched.h>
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
    free(check);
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
    progress_read(static_cast<std::size_t>(n));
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
        bool end = false;
        if (format == Format::gzip && whole_bgzf_member(out, room, room != size, &end)) {
            if (end)
                break;
            continue;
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
        if (error == 0 && step == Step::boundary && out_offset != member_start) {
            if (seeking != nullptr)
                member_checked(*this);
            member_start = out_offset;
        }
        if (error == 0 && seeking != nullptr)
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

// A BGZF member is inflated whole and its checks passed before any of its
// text is handed out, as the helpers that inflate members side by side
// do: a damaged member gives no text, however it is read.  (Whole, it is
// also inflated faster than in pieces.)  When its text does not fit in
// what is left of out, the call ends before it if it made text already;
// otherwise (a small read, a seek into the member) the member is checked
// whole first and then decoded in pieces.  Returns whether the member was
// taken (or its fault met), or the call is to end, in *end.
bool Decoding::whole_bgzf_member(unsigned char *&out, std::size_t &room, bool made, bool *end)
{
    const unsigned char *b = in + in_pos;
    const std::size_t have = in_len - in_pos;
    const std::size_t size = have >= bgzf_member::head_min ? bgzf_member::size(b, have) : 0;
    if (size == 0 || size > have || bgzf_member::text_size(b, size) > bgzf_member::max_size ||
        !codec->between_members())
        return false;
    const std::size_t text = bgzf_member::text_size(b, size);
    if (text > room && made) {
        *end = true;
        return true;
    }
    if (text > room) {
        if (check == nullptr && (check = static_cast<unsigned char *>(malloc(bgzf_member::max_size))) == nullptr) {
            fail(ENOMEM, fault_memory);
            return true;
        }
        if (!bgzf_member::inflate(b, size, check))
            fail(EIO, fault_corrupt);
        return error != 0;
    }
    if (!bgzf_member::inflate(b, size, out)) {
        fail(EIO, fault_corrupt);
        return true;
    }
    in_pos += size;
    out += text;
    room -= text;
    out_offset += text;
    if (seeking != nullptr)
        member_checked(*this);
    member_start = out_offset;
    if (seeking != nullptr)
        note_text(*this, Step::boundary, out - text, text);
    return true;
}

// Whether a read of fd would find bytes (or the end) without waiting.
bool readable_now(int fd)
{
    pollfd one = {fd, POLLIN, 0};
    int n;
    do
        n = poll(&one, 1, 0);
    while (n < 0 && errno == EINTR);
    return n != 0;  // a poll failure: let read tell
}

std::size_t Decoding::next_bgzf_member(bool wait, const unsigned char **member, bool *more)
{
    *more = true;
    for (;;) {
        const unsigned char *b = in + in_pos;
        const std::size_t have = in_len - in_pos;
        const std::size_t size = have >= bgzf_member::head_min ? bgzf_member::size(b, have) : 0;
        if (size != 0 && size <= have) {
            if (bgzf_member::text_size(b, size) > bgzf_member::max_size)
                break;  // not BGZF after all: the decoder says what it is
            *member = b;
            in_pos += size;
            out_offset += bgzf_member::text_size(b, size);
            // Its helper checks it whole before its text is handed out.
            member_start = out_offset;
            return size;
        }
        // Another kind of member, the end (padding, a truncated member), or
        // a fault: the decoder takes them in order.
        if ((have >= bgzf_member::head_min && size == 0) || in_ended || error != 0)
            break;
        // (A remote file is read as a regular one: the transfer's own
        // buffers answer most reads at once.)
        if (!wait && may_block && remote == nullptr && !readable_now(fd))
            return 0;
        if (!refill())
            break;
    }
    *more = false;
    return 0;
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
// Batches out at most: slots_ahead handed to the helpers, and a few more
// that the reader inflated itself while it would have waited.
constexpr int batches_out = slots_ahead + 4;

// What the reader copies text out of.
struct Slot {
    std::size_t len = 0, pos = 0;  // pos: how much the reader took
    bool last = false;             // no slot follows: the end, a failure or the close
    bool batch = false;            // a Batch, kept for the next one when used up
    int error = 0;
    const char *fault = nullptr;
    unsigned char *text = nullptr;
};

struct TextSlot : Slot {
    unsigned char bytes[slot_size];
    TextSlot() { text = bytes; }
};

// BGZF input is inflated member by member side by side: its members are
// independent, so the reader cuts the input at the sizes they carry and
// hands them out in batches, one job each, on as many helpers as the pool
// has.  A batch is the job's from the handing out until the reader takes
// its result, and the reader's after that, until it hands it out again.
// Four members of at most 64 KiB of text each: jobs long enough that
// handing them out costs next to nothing.
constexpr std::size_t members_per_batch = 4;
constexpr std::size_t batch_room = members_per_batch * bgzf_member::max_size;

struct Batch : Slot {
    off_t input = 0;         // the file offset of its first member
    std::uint64_t at = 0;    // and of its text
    std::size_t count = 0, packed_len = 0;
    std::size_t sizes[members_per_batch];
    unsigned char packed[batch_room];
    unsigned char bytes[batch_room];
    Batch()
    {
        batch = true;
        text = bytes;
    }
};

struct Pipeline {
    Decoding *decoding = nullptr;  // the jobs' while they run
    hts_tpool *pool = nullptr;
    hts_tpool_process *queue = nullptr;
    std::atomic<bool> stop{false};
    Slot *held = nullptr;   // the slot the reader copies out of
    bool failed = false;    // no memory was left for a slot or a job
    // The input's BGZF members, cut by the reader: batches handed out and
    // not taken back, and those taken back, used up and kept.
    bool batching = false;
    int in_flight = 0;
    Batch *spare[batches_out];
    int spares = 0;
    // Where the text taken without a fault ends, a member's start: a
    // regular file's decoding goes on from there once the batches stop.
    off_t sound_input = 0;
    std::uint64_t sound_at = 0;
    // Decoding one slot after another, from where batching stopped: a
    // job of the chain is out, or was.
    bool chained = false, was_chained = false;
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

hts_tpool_result *next_slot_result(hts_tpool_process *queue)
{
    const long until = now_ns() + spin_time_ns;
    do {
        if (hts_tpool_result *result = hts_tpool_next_result(queue))
            return result;
        for (int i = 0; i < 256; ++i)
            compat::cpu_relax();
        // On a busy machine the helper may wait for this very CPU: let it
        // run.  With a CPU free the call returns at once.
        sched_yield();
    } while (now_ns() < until);
    return hts_tpool_next_result_wait(queue);
}

void hand_out_batches(Pipeline &p, int limit, bool here);

// The next batch's result.  A reader that would wait for it while the
// helpers have batches not yet begun inflates the next batch itself: the
// pool has a thread for every CPU but the reader's, so the reader's
// parsing shares no CPU with a helper, and what the helpers cannot keep
// up with the reader takes on.  (On two CPUs, with a helper for each
// beside the reader, the helper sharing the reader's CPU held up the
// batch the reader waited for while the other helper ran out of work: the
// BGZF calls streamed took 0.80 of igzip -dc, and 0.72 so.)
hts_tpool_result *next_batch(Pipeline &p)
{
    for (;;) {
        if (hts_tpool_result *result = hts_tpool_next_result(p.queue))
            return result;
        const int out = p.in_flight;
        if (p.batching && out < batches_out && !p.stop.load(std::memory_order_relaxed) &&
            helpers::behind(p.pool, p.queue))
            hand_out_batches(p, out + 1, true);
        if (p.in_flight == out)
            return hts_tpool_next_result_wait(p.queue);
    }
}

// The next result, in order, waiting for it when it is not ready; null
// when the queue is gone (nothing runs on it).
Slot *take_slot(Pipeline &p)
{
    // Batches keep every helper busy inflating: a reader spinning for them
    // would take a CPU from the helpers it waits for.
    hts_tpool_result *result = p.in_flight == 0 ? next_slot_result(p.queue) : next_batch(p);
    if (result == nullptr) {
        p.in_flight = 0;
        p.chained = false;
        return nullptr;
    }
    auto *s = static_cast<Slot *>(hts_tpool_result_data(result));
    hts_tpool_delete_result(result, 0);
    if (s != nullptr && s->batch) {
        --p.in_flight;
        auto *b = static_cast<Batch *>(s);
        if (b->error == 0) {
            if (p.decoding->seeking != nullptr)
                note_members(*p.decoding, b->input, b->at, b->len);
            p.sound_input = b->input + static_cast<off_t>(b->packed_len);
            p.sound_at = b->at + b->len;
        }
    } else if (s == nullptr || s->last)
        p.chained = false;
    return s;
}

// A slot the reader is done with.
void put_back(Pipeline &p, Slot *s)
{
    if (s != nullptr && s->batch && p.spares < batches_out)
        p.spare[p.spares++] = static_cast<Batch *>(s);
    else if (s != nullptr && s->batch)
        delete static_cast<Batch *>(s);
    else
        delete static_cast<TextSlot *>(s);
}

// Inflates a batch's members into its text, up to the first corrupt one.
void *inflate_batch(void *slot)
{
    Batch &b = *static_cast<Batch *>(slot);
    const unsigned char *member = b.packed;
    unsigned char *out = b.bytes;
    for (std::size_t i = 0; i < b.count; member += b.sizes[i++]) {
        if (!bgzf_member::inflate(member, b.sizes[i], out)) {
            b.last = true;
            b.error = EIO;
            b.fault = fault_corrupt;
            break;
        }
        out += bgzf_member::text_size(member, b.sizes[i]);
    }
    b.len = static_cast<std::size_t>(out - b.bytes);
    return &b;
}

// Hands out batches of the members that follow while fewer than limit
// are out, waiting for input only when none is; here, the reader
// inflates them.  Batching ends for good where the input holds no more
// BGZF members.
void hand_out_batches(Pipeline &p, int limit, bool here)
{
    Decoding &d = *p.decoding;
    while (p.batching && p.in_flight < limit) {
        Batch *b = p.spares > 0 ? p.spare[--p.spares] : new (std::nothrow) Batch;
        if (b == nullptr) {
            p.batching = false;  // the decoder goes on in order
            return;
        }
        b->count = b->packed_len = 0;
        b->input = d.in_offset - static_cast<off_t>(d.in_len - d.in_pos);
        b->at = d.out_offset;
        while (b->count < members_per_batch) {
            const unsigned char *member;
            bool more;
            std::size_t size = d.next_bgzf_member(p.in_flight == 0 && b->count == 0, &member, &more);
            if (size == 0) {
                p.batching = more;
                break;
            }
            std::memcpy(b->packed + b->packed_len, member, size);
            b->packed_len += size;
            b->sizes[b->count++] = size;
        }
        if (b->count == 0) {
            put_back(p, b);
            return;
        }
        b->len = b->pos = 0;
        b->last = false;
        b->error = 0;
        b->fault = nullptr;
        if (here)
            inflate_batch(b);
        if (hts_tpool_dispatch(p.pool, p.queue, here ? helpers::done_by_reader : inflate_batch, b) != 0) {
            // Its members are taken from the input: nothing can go on.
            delete b;
            p.batching = false;
            p.failed = true;
            return;
        }
        ++p.in_flight;
    }
}

// The next slot of text in order: batches first, then, once none is out
// and batching ended, one slot after another from the decoder.
Slot *next_slot(Pipeline &p)
{
    hand_out_batches(p, slots_ahead, false);
    if (p.in_flight == 0 && !p.chained) {
        if (p.failed || hts_tpool_dispatch(p.pool, p.queue, decode_slot, &p) != 0)
            return nullptr;
        p.chained = p.was_chained = true;
    }
    return take_slot(p);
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
    // Batches from the start of a gzip stream: its first member says
    // whether it is BGZF.
    p->batching = d->format == Format::gzip && d->out_offset == 0;
    p->sound_input = d->in_offset - static_cast<off_t>(d->in_len - d->in_pos);
    p->queue = hts_tpool_process_init(pool, batches_out, 0);
    if (p->queue == nullptr) {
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
        if (Slot *s = p.held) {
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
            put_back(p, s);
            p.held = nullptr;
        }
        if (p.failed || (p.held = next_slot(p)) == nullptr) {
            p.failed = true;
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
    // Every job given is taken back: batches out, and the last slot of a
    // chain (its job sees the stop, or the end, and gives no other); then
    // nothing touches the decoding.
    put_back(*p, p->held);
    while (p->in_flight > 0 || p->chained)
        put_back(*p, take_slot(*p));
    while (p->spares > 0)
        delete p->spare[--p->spares];
    // Members cut from the input but not taken: a regular file's decoding
    // takes them up again, so that every text read after has passed its
    // checks.  (A pipe's stops only at the close.)
    if (d.seeking != nullptr && !p->was_chained && d.out_offset != p->sound_at)
        decode_from_member(d, p->sound_input, p->sound_at);
    hts_tpool_process_destroy(p->queue);
    helpers::release();
    delete p;
    compat::close_wake(&d.wake);
}

}  // namespace quorix
