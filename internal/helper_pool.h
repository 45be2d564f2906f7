// The one way a library of the suite runs helper threads: htslib's thread
// pool, made at a library's first need of a helper and joined at exit, and
// fed through ordered queues (hts_tpool_process), whose results come back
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

#include <htslib/thread_pool.h>
#include <pthread.h>

#include "compat.h"

namespace helpers {

// Threads enough for every CPU beside the caller's, and one more so that a
// helper waiting on a read does not leave a CPU idle; four at most, since
// the readers feeding them are one thread each.
inline int pool_threads()
{
    int cpus = compat::cpu_count();
    return cpus < 2 ? 0 : cpus < 4 ? cpus : 4;
}

class Pool {
public:
    Pool()
    {
        int threads = pool_threads();
        if (threads == 0)
            return;
        // The helpers take no signals: they stay the program's threads'.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pool_ = hts_tpool_init(threads);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~Pool()
    {
        if (pool_ != nullptr)
            hts_tpool_destroy(pool_);
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    hts_tpool *get() const { return pool_; }

private:
    hts_tpool *pool_ = nullptr;
};

// The library's pool; null on one CPU, where a helper gains nothing, or
// when no thread could be had (the caller then works alone).
inline hts_tpool *pool()
{
    static Pool shared;
    return shared.get();
}

} // namespace helpers

#endif
