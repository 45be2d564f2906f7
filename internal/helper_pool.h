// The one way a library of the suite runs helper threads: htslib's thread
// pool, there while any helper works, and fed through ordered queues (hts_tpool_process), whose results come back
// in the order their jobs were given whatever the order they finished in.
//
// A new helper is a job function and a queue of its own on this pool:
// whoever gives the jobs takes their results in order and alone decides
// when the memory a result lies in may be used again, so no helper ever
// writes where a reader still reads.  The pool is private to each library
// (hidden, like everything here); htslib's BGZF writer runs on a pool of
// its own, sized by the program's -@.
#ifndef BIOFILTERS_HELPER_POOL_H
#define BIOFILTERS_HELPER_POOL_H

#include <csignal>
#include <mutex>

#include <htslib/thread_pool.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include "compat.h"

namespace helpers {

// A thread for every CPU beside the caller's, four at most, since the
// readers feeding them are one thread each.  The reader is the last
// helper: when it would wait for a result while the helpers have jobs not
// yet begun, it does the next job itself (quorix/pipeline.cc,
// norbel/block_prefetch.cc).  A thread more than the CPUs would share
// the reader's CPU and hold up the very job the reader waits for.
inline int pool_threads()
{
    int cpus = compat::cpu_count();
    return cpus < 2 ? 0 : cpus - 1 < 4 ? cpus - 1 : 4;
}

// Whether the pool's threads have jobs of queue not yet begun: only then
// does a reader that would wait for a result gain by doing the next job
// itself; one that the helpers keep up with waits, and goes on the sooner.
inline bool behind(hts_tpool *pool, hts_tpool_process *queue)
{
    return hts_tpool_process_sz(queue) - hts_tpool_process_len(queue) > hts_tpool_size(pool);
}

// The job for work the reader did itself: given to the queue, its result
// comes back in its place among the helpers' results.
inline void *done_by_reader(void *result)
{
    return result;
}

// An htslib pool whose threads take no signal: a signal sent to the
// process comes to one of the program's own threads, which hold the
// ending signals back while an output's hidden name changes hands.
// keep_sigpipe leaves SIGPIPE to threads that write into the program's
// output themselves, so that a write into a closed pipe ends the program
// by it as when the program writes itself.
inline hts_tpool *start_pool_without_signals(int threads, bool keep_sigpipe)
{
    sigset_t all, old;
    sigfillset(&all);
    if (keep_sigpipe)
        sigdelset(&all, SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    hts_tpool *pool = hts_tpool_init(threads);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pool;
}

class Pool {
public:
    Pool() = default;
    ~Pool()
    {
        // Clients left at exit (a reader never closed): their jobs end
        // with the pool.  A forked child has none of its parent's threads
        // to join.
        if (pool_ != nullptr && owner_ == getpid())
            hts_tpool_destroy(pool_);
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    hts_tpool *acquire()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (owner_ != getpid()) {
            // A child forked from a process with a pool: the parent's
            // threads did not come along, and its pool is left as it is.
            owner_ = getpid();
            pool_ = nullptr;
            users_ = 0;
        }
        if (users_ == 0)
            pool_ = start();
        if (pool_ != nullptr)
            users_++;
        return pool_;
    }

    void release()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (users_ > 0 && --users_ == 0) {
            hts_tpool_destroy(pool_);
            pool_ = nullptr;
        }
    }

private:
    static hts_tpool *start()
    {
        int threads = pool_threads();
        if (threads == 0)
            return nullptr;
        return start_pool_without_signals(threads, false);
    }

    std::mutex lock_;
    hts_tpool *pool_ = nullptr;
    int users_ = 0;
    pid_t owner_ = 0;
};

inline Pool &shared()
{
    static Pool pool;
    return pool;
}

// The library's pool, for a client that gives jobs until it calls
// release: started by the first client and ended (its threads joined) when
// the last one is done, so that a process with no helper at work has no
// thread of ours, whether it forks or ends.  Null on one CPU, where a
// helper gains nothing, or when no thread could be had (the caller then
// works alone, and does not call release).
inline hts_tpool *acquire() { return shared().acquire(); }
inline void release() { shared().release(); }

} // namespace helpers

#endif
