// Blocks decompressed ahead of the reader, as jobs of one ordered queue on
// the helper pool.  Each job owns the memory its block lands in, and only
// the reader hands a job out again: after it took the job's result and
// moved on past its block.  A helper can therefore never write into a
// block that the reader still parses, however the threads are scheduled.
#include "block_prefetch.h"

#include <algorithm>
#include <cstring>
#include <new>

#ifdef NB_INFLATE_ISAL
#include <fcntl.h>
#include <unistd.h>

#include "bgzf_member.h"
#endif

#include <htslib/hfile.h>

#include "helper_pool.h"

namespace nb {

#ifdef NB_INFLATE_ISAL
// One BGZF block read and inflated by hand, for the helpers: a pread of
// the compressed block, isa-l's inflate straight into the job's memory,
// and the gzip trailer's CRC-32 and length checked as htslib checks them.
// On 1,000 sites of a 1 M-call file the helpers do little but inflate:
// through htslib's block reads (libdeflate, a buffered seek and read, a
// copy out of the handle's buffer) the run took 71 ms against 57 ms so
// (hyperfine, medians of 30 runs, alternating).
class BlockInflater {
public:
    BlockInflater(const char *path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~BlockInflater()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    BlockInflater(const BlockInflater &) = delete;
    BlockInflater &operator=(const BlockInflater &) = delete;

    bool ok() const { return fd_ >= 0; }

    // The block at address into out (room for BGZF_MAX_BLOCK_SIZE bytes):
    // its text's length, and in *next the address of the block after it;
    // -1 when it cannot be read or is corrupt.
    int read(int64_t address, char *out, int64_t *next)
    {
        // The compressed block is read in one go when it is no larger than
        // the last one by a page: reading the most a block may take would
        // copy four times what a block of calls takes.
        size_t have = read_at(address, 0, guess_);
        const unsigned char *b = in_;
        if (have == 0 && at_end_) {
            *next = address;
            return 0; // the end of a file without bgzip's empty last block
        }
        size_t size = bgzf_member::size(b, have);
        if (size > have)
            have += read_at(address, have, size - have);
        guess_ = std::min(sizeof in_, std::max<size_t>(size + 4096, 8192));
        if (size == 0 || size > have || !bgzf_member::inflate(b, size, reinterpret_cast<unsigned char *>(out)))
            return -1;
        *next = address + static_cast<int64_t>(size);
        return static_cast<int>(bgzf_member::text_size(b, size));
    }

private:
    // Up to n bytes of the block at address, from its byte from on, into
    // in_: how many came (0 on a failed read).
    size_t read_at(int64_t address, size_t from, size_t n)
    {
        ssize_t got;
        do
            got = pread(fd_, in_ + from, n, address + static_cast<int64_t>(from));
        while (got < 0 && errno == EINTR);
        at_end_ = got == 0;
        return got > 0 ? static_cast<size_t>(got) : 0;
    }

    int fd_;
    bool at_end_ = false;
    size_t guess_ = 32 * 1024;
    unsigned char in_[BGZF_MAX_BLOCK_SIZE];
};


struct BlockPrefetch::Source : BlockInflater {
    using BlockInflater::BlockInflater;
};

namespace {

BlockPrefetch::Source *open_source(const std::string &path)
{
    auto *source = new (std::nothrow) BlockPrefetch::Source(path.c_str());
    if (source != nullptr && !source->ok()) {
        delete source;
        source = nullptr;
    }
    return source;
}

void close_source(BlockPrefetch::Source *source)
{
    delete source;
}

// The block at block.address into block.data: false when it cannot be
// read (or the file ends there).
bool read_block(BlockPrefetch::Source *source, Block &block)
{
    block.length = source->read(block.address, block.data, &block.next);
    return block.length > 0;
}

} // namespace
#else
struct BlockPrefetch::Source {
    BGZF *fp;
};

namespace {

BlockPrefetch::Source *open_source(const std::string &path)
{
    BGZF *fp = bgzf_open(path.c_str(), "r");
    if (fp == nullptr)
        return nullptr;
    auto *source = new (std::nothrow) BlockPrefetch::Source{fp};
    if (source == nullptr)
        (void)bgzf_close(fp);
    return source;
}

void close_source(BlockPrefetch::Source *source)
{
    (void)bgzf_close(source->fp);
    delete source;
}

bool read_block(BlockPrefetch::Source *source, Block &block)
{
    BGZF *fp = source->fp;
    // A block in the handle's cache is in place at the seek; else it is
    // read.
    if (bgzf_seek(fp, block.address << 16, SEEK_SET) != 0 ||
        (fp->block_length <= 0 && bgzf_read_block(fp) != 0) || fp->block_length <= 0)
        return false;
    block.length = fp->block_length;
    block.next = htell(fp->fp);
    memcpy(block.data, fp->uncompressed_block, static_cast<size_t>(block.length));
    return true;
}

} // namespace
#endif

namespace {

// Blocks given out ahead of the reader: enough to keep every helper busy
// while the reader parses, and 1 MiB of memory in all.
constexpr size_t kAhead = 16;

} // namespace

BlockPrefetch *BlockPrefetch::start(const char *path, std::vector<int64_t> blocks)
{
    hts_tpool *pool = helpers::acquire();
    if (pool == nullptr)
        return nullptr;
    // Twice the jobs given out at most: giving one never waits.
    hts_tpool_process *queue = hts_tpool_process_init(pool, 2 * kAhead, 0);
    if (queue != nullptr) {
        try {
            return new BlockPrefetch(path, std::move(blocks), pool, queue);
        } catch (const std::exception &) {
            hts_tpool_process_destroy(queue); // memory short: the reader reads alone
        }
    }
    helpers::release();
    return nullptr;
}

BlockPrefetch::BlockPrefetch(const char *path, std::vector<int64_t> blocks, hts_tpool *pool,
                             hts_tpool_process *queue)
    : path_(path), blocks_(std::move(blocks)), pool_(pool), queue_(queue),
      jobs_(kAhead / kBatch + 3) // and the held one, and two the reader may fill
{
    handles_.reserve(static_cast<size_t>(hts_tpool_size(pool)));
    idle_.reserve(jobs_.size());
    for (Job &job : jobs_) {
        job.owner = this;
        job.memory.resize(kBatch * BGZF_MAX_BLOCK_SIZE);
        for (size_t i = 0; i < kBatch; i++)
            job.blocks[i].data = job.memory.data() + i * BGZF_MAX_BLOCK_SIZE;
        idle_.push_back(&job);
    }
    give_jobs();
}

BlockPrefetch::~BlockPrefetch()
{
    // Every job given out is taken back before its memory goes: a helper
    // may be filling one still.
    while (taken_ < given_) {
        hts_tpool_result *result = hts_tpool_next_result_wait(queue_);
        if (result == nullptr)
            break; // the queue was shut down: nothing runs on it
        taken_ += static_cast<Job *>(hts_tpool_result_data(result))->n;
        hts_tpool_delete_result(result, 0);
    }
    hts_tpool_process_destroy(queue_);
    helpers::release();
    for (Source *source : handles_)
        close_source(source);
}

// Runs on a helper: the job's blocks into the job's own memory.
void *BlockPrefetch::fill(void *arg)
{
    Job &job = *static_cast<Job *>(arg);
    BlockPrefetch &owner = *job.owner;
    Source *source = owner.borrow();
    for (size_t i = 0; i < job.n; i++) {
        Block &block = job.blocks[i];
        block.address = owner.blocks_[job.k + i];
        block.ok = source != nullptr && read_block(source, block);
    }
    if (source != nullptr)
        owner.give_back(source);
    return &job;
}

// Gives an idle job the next blocks, for a helper to fill or filled here
// by the reader; false when the queue refused it.
bool BlockPrefetch::give_job(bool here)
{
    Job *job = idle_.back();
    job->k = given_;
    job->n = std::min(kBatch, blocks_.size() - given_);
    if (here)
        fill(job);
    if (hts_tpool_dispatch(pool_, queue_, here ? helpers::done_by_reader : fill, job) != 0)
        return false;
    idle_.pop_back();
    given_ += job->n;
    return true;
}

// Gives idle jobs the next blocks, up to kAhead ahead of the reader.
void BlockPrefetch::give_jobs()
{
    while (given_ < blocks_.size() && given_ - taken_ < kAhead && !idle_.empty())
        if (!give_job(false))
            return; // the reader reads what was not given
}

// The next job's result.  A reader that would wait for it while the
// helpers are behind fills the next job itself, as a helper would (the
// pool has a thread for every CPU but the reader's).
hts_tpool_result *BlockPrefetch::next_result()
{
    for (;;) {
        if (hts_tpool_result *result = hts_tpool_next_result(queue_))
            return result;
        if (given_ == blocks_.size() || idle_.empty() || !helpers::behind(pool_, queue_) ||
            !give_job(true))
            return hts_tpool_next_result_wait(queue_);
    }
}

const Block *BlockPrefetch::take(size_t k)
{
    asked_ = k;
    if (held_ != nullptr && k >= held_->k && k < held_->k + held_->n) {
        const Block &block = held_->blocks[k - held_->k];
        return block.ok ? &block : nullptr;
    }
    if (held_ != nullptr) {
        idle_.push_back(held_);
        held_ = nullptr;
    }
    if (k < taken_)
        return nullptr;
    while (taken_ <= k) {
        give_jobs();
        if (taken_ == given_) {
            // Nothing could be given: the reader reads on alone.
            taken_ = given_ = k + 1;
            return nullptr;
        }
        hts_tpool_result *result = next_result();
        if (result == nullptr)
            return nullptr;
        Job *job = static_cast<Job *>(hts_tpool_result_data(result));
        hts_tpool_delete_result(result, 0);
        taken_ += job->n;
        if (k < job->k + job->n)
            held_ = job;
        else
            idle_.push_back(job); // passed over by the reader
    }
    give_jobs();
    if (held_ == nullptr)
        return nullptr;
    const Block &block = held_->blocks[k - held_->k];
    return block.ok ? &block : nullptr;
}

BlockPrefetch::Source *BlockPrefetch::borrow()
{
    {
        std::lock_guard<std::mutex> lock(handles_lock_);
        if (!handles_.empty()) {
            Source *source = handles_.back();
            handles_.pop_back();
            return source;
        }
    }
    return open_source(path_);
}

void BlockPrefetch::give_back(Source *source)
{
    std::lock_guard<std::mutex> lock(handles_lock_);
    try {
        handles_.push_back(source);
    } catch (const std::bad_alloc &) {
        close_source(source);
    }
}

} // namespace nb
