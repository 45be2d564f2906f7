// Blocks decompressed ahead of the reader, as jobs of one ordered queue on
// the helper pool.  Each job owns the memory its block lands in, and only
// the reader hands a job out again: after it took the job's result and
// moved on past its block.  A helper can therefore never write into a
// block that the reader still parses, however the threads are scheduled.
#include "block_prefetch.h"

#include <cstring>
#include <new>

#include <htslib/hfile.h>

#include "helper_pool.h"

namespace nb {

namespace {

// Blocks given out ahead of the reader: enough to keep every helper busy
// while the reader parses, and 1 MiB of memory in all.
constexpr size_t kAhead = 16;

} // namespace

BlockPrefetch *BlockPrefetch::start(const char *path, std::vector<int64_t> blocks)
{
    hts_tpool *pool = helpers::pool();
    if (pool == nullptr)
        return nullptr;
    // Twice the jobs given out at most: giving one never waits.
    hts_tpool_process *queue = hts_tpool_process_init(pool, 2 * kAhead, 0);
    if (queue == nullptr)
        return nullptr;
    try {
        return new BlockPrefetch(path, std::move(blocks), pool, queue);
    } catch (const std::exception &) {
        hts_tpool_process_destroy(queue);
        return nullptr; // memory short: the reader reads alone
    }
}

BlockPrefetch::BlockPrefetch(const char *path, std::vector<int64_t> blocks, hts_tpool *pool,
                             hts_tpool_process *queue)
    : path_(path), blocks_(std::move(blocks)), pool_(pool), queue_(queue), jobs_(kAhead + 1)
{
    handles_.reserve(static_cast<size_t>(hts_tpool_size(pool)));
    idle_.reserve(jobs_.size());
    for (Job &job : jobs_) {
        job.owner = this;
        job.memory.resize(BGZF_MAX_BLOCK_SIZE);
        job.block.data = job.memory.data();
        idle_.push_back(&job);
    }
    give_jobs();
}

BlockPrefetch::~BlockPrefetch()
{
    // Every job given out is taken back before its memory goes: a helper
    // may be filling one still.
    for (; taken_ < given_; taken_++) {
        hts_tpool_result *result = hts_tpool_next_result_wait(queue_);
        if (result == nullptr)
            break; // the queue was shut down: nothing runs on it
        hts_tpool_delete_result(result, 0);
    }
    hts_tpool_process_destroy(queue_);
    for (BGZF *fp : handles_)
        (void)bgzf_close(fp);
}

// Runs on a helper: the job's block into the job's own memory.
void *BlockPrefetch::fill(void *arg)
{
    Job &job = *static_cast<Job *>(arg);
    BlockPrefetch &owner = *job.owner;
    Block &block = job.block;
    block.address = owner.blocks_[job.k];
    block.ok = false;
    BGZF *fp = owner.borrow();
    if (fp == nullptr)
        return &job;
    // A block in the handle's cache is in place at the seek; else it is read.
    if (bgzf_seek(fp, block.address << 16, SEEK_SET) == 0 &&
        (fp->block_length > 0 || bgzf_read_block(fp) == 0) && fp->block_length > 0) {
        block.length = fp->block_length;
        block.next = htell(fp->fp);
        memcpy(block.data, fp->uncompressed_block, static_cast<size_t>(block.length));
        block.ok = true;
    }
    owner.give_back(fp);
    return &job;
}

// Gives idle jobs the next blocks, up to kAhead ahead of the reader.
void BlockPrefetch::give_jobs()
{
    while (given_ < blocks_.size() && given_ - taken_ < kAhead && !idle_.empty()) {
        Job *job = idle_.back();
        job->k = given_;
        if (hts_tpool_dispatch(pool_, queue_, fill, job) != 0)
            return; // the reader reads what was not given
        idle_.pop_back();
        given_++;
    }
}

const Block *BlockPrefetch::take(size_t k)
{
    if (held_ != nullptr && held_->k == k)
        return held_->block.ok ? &held_->block : nullptr;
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
        hts_tpool_result *result = hts_tpool_next_result_wait(queue_);
        if (result == nullptr)
            return nullptr;
        Job *job = static_cast<Job *>(hts_tpool_result_data(result));
        hts_tpool_delete_result(result, 0);
        taken_++;
        if (job->k == k)
            held_ = job;
        else
            idle_.push_back(job); // passed over by the reader
    }
    give_jobs();
    return held_ != nullptr && held_->block.ok ? &held_->block : nullptr;
}

BGZF *BlockPrefetch::borrow()
{
    {
        std::lock_guard<std::mutex> lock(handles_lock_);
        if (!handles_.empty()) {
            BGZF *fp = handles_.back();
            handles_.pop_back();
            return fp;
        }
    }
    return bgzf_open(path_.c_str(), "r");
}

void BlockPrefetch::give_back(BGZF *fp)
{
    std::lock_guard<std::mutex> lock(handles_lock_);
    try {
        handles_.push_back(fp);
    } catch (const std::bad_alloc &) {
        (void)bgzf_close(fp);
    }
}

} // namespace nb
