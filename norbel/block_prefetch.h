// Decompressing BGZF blocks ahead of a reader, on the library's helper
// pool (internal/helper_pool.h): the blocks that begin the stretches of an
// indexed read, which the reader would otherwise decompress one by one
// between its parsing.
#ifndef NORBEL_BLOCK_PREFETCH_H
#define NORBEL_BLOCK_PREFETCH_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <htslib/bgzf.h>
#include <htslib/thread_pool.h>

namespace nb {

// A block as a helper left it.
struct Block {
    int64_t address = 0, next = 0; // of this block and of the next
    int length = 0;
    bool ok = false; // false: it could not be read (the reader meets why)
    char *data = nullptr;
};

class BlockPrefetch {
public:
    struct Source; // a helper's way into the file (block_prefetch.cc)

    // Helpers decompressing blocks (compressed offsets, in the reader's
    // order) of the bgzip file at path; null when no helper can be had,
    // and the reader reads alone.
    static BlockPrefetch *start(const char *path, std::vector<int64_t> blocks);

    // Waits for what the helpers still do, then frees everything.
    ~BlockPrefetch();

    BlockPrefetch(const BlockPrefetch &) = delete;
    BlockPrefetch &operator=(const BlockPrefetch &) = delete;

    // The blocks, by their place in the reader's order.
    size_t count() const { return blocks_.size(); }
    int64_t block(size_t k) const { return blocks_[k]; }

    // The block after the one last asked for: where a reader that runs on
    // past the end of its block goes next.
    size_t next() const { return asked_ + 1; }

    // Block k, once a helper has it: the reader is done with the block it
    // held before (its memory is given to a later job only now), and the
    // blocks between that one and k, which it does not want, are dropped
    // as they come.  Null when block k cannot be had from the helpers
    // (read failed, or k is behind them): the reader then reads it itself.
    const Block *take(size_t k);

private:
    // A run of blocks, next to each other in the reader's order, read by
    // one helper in one go: a job costs a few wake-ups of both sides, and
    // four blocks a job cut them to a quarter of one a block.
    static constexpr size_t kBatch = 4;
    struct Job {
        BlockPrefetch *owner;
        size_t k = 0, n = 0; // blocks k to k + n - 1
        Block blocks[kBatch];
        std::vector<char> memory;
    };

    BlockPrefetch(const char *path, std::vector<int64_t> blocks, hts_tpool *pool,
                  hts_tpool_process *queue);
    static void *fill(void *job);
    bool give_job(bool here);
    void give_jobs();
    hts_tpool_result *next_result();
    Source *borrow();
    void give_back(Source *source);

    std::string path_;
    std::vector<int64_t> blocks_;
    hts_tpool *pool_;
    hts_tpool_process *queue_;
    std::vector<Job> jobs_;
    std::vector<Job *> idle_;    // the reader's alone: jobs it may give out
    Job *held_ = nullptr;        // the block the reader reads in
    size_t given_ = 0, taken_ = 0; // blocks given to helpers, taken back
    size_t asked_ = SIZE_MAX;      // the block take was last asked for

    // Open handles on the file, one per helper at work at once.
    std::mutex handles_lock_;
    std::vector<Source *> handles_;
};

} // namespace nb

#endif
