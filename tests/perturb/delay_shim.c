/* Holds up the reads and writes of a program's helper threads, to shake
 * the order in which helpers and the reader meet: loaded with LD_PRELOAD,
 * it sleeps DELAY_SHIM_MS milliseconds before some of the read, pread and
 * write calls made by any thread but the main one.  Each helper is held up
 * at calls of its own: the first helper to read or write at its first
 * call, the second at its 17th, the third at its 33rd, the fourth at its
 * 49th, and each again 64 calls later.  While one waits the others run
 * ahead, so that helpers finish in another order than they began; forty
 * delays at most per process keep a run short.  The main
 * thread is never held up: it is the reader waiting for the helpers.
 *
 * DELAY_SHIM_MKSTEMP_MS holds up any thread for that long just after
 * mkstemp has made its file: a signal sent as soon as an output's hidden
 * file appears then comes while its name is being noted. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static atomic_int threads_seen;
static atomic_int delays_left = 40;
static _Thread_local int ordinal = -1;
static _Thread_local unsigned calls;

static void maybe_wait(void)
{
    if (syscall(SYS_gettid) == getpid())
        return;
    const char *ms = getenv("DELAY_SHIM_MS");
    if (ms == NULL || atoi(ms) <= 0)
        return;
    if (ordinal < 0)
        ordinal = atomic_fetch_add(&threads_seen, 1);
    unsigned call = calls++;
    if (call % 64 != (unsigned)ordinal * 16 % 64 || atomic_fetch_sub(&delays_left, 1) <= 0)
        return;
    long n = atol(ms);
    struct timespec t = {n / 1000, (n % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0)
        ;
}

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);

/* The C library's own call of that name (dlsym hands out an object
 * pointer; ISO C has no cast from it to a function pointer). */
static void next_call(void *fn, const char *name)
{
    void *found = dlsym(RTLD_NEXT, name);
    memcpy(fn, &found, sizeof found);
}

ssize_t read(int fd, void *buf, size_t n)
{
    static read_fn next;
    if (next == NULL)
        next_call(&next, "read");
    maybe_wait();
    return next(fd, buf, n);
}

ssize_t pread(int fd, void *buf, size_t n, off_t at)
{
    static pread_fn next;
    if (next == NULL)
        next_call(&next, "pread");
    maybe_wait();
    return next(fd, buf, n, at);
}

ssize_t pread64(int fd, void *buf, size_t n, off_t at)
{
    static pread_fn next;
    if (next == NULL)
        next_call(&next, "pread64");
    maybe_wait();
    return next(fd, buf, n, at);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    static write_fn next;
    if (next == NULL)
        next_call(&next, "write");
    maybe_wait();
    return next(fd, buf, n);
}

typedef int (*mkstemp_fn)(char *);

static int held_after(int fd)
{
    const char *ms = getenv("DELAY_SHIM_MKSTEMP_MS");
    if (fd >= 0 && ms != NULL && atoi(ms) > 0) {
        long n = atol(ms);
        struct timespec t = {n / 1000, (n % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0)
            ;
    }
    return fd;
}

int mkstemp(char *pattern)
{
    static mkstemp_fn next;
    if (next == NULL)
        next_call(&next, "mkstemp");
    return held_after(next(pattern));
}

int mkstemp64(char *pattern)
{
    static mkstemp_fn next;
    if (next == NULL)
        next_call(&next, "mkstemp64");
    return held_after(next(pattern));
}
