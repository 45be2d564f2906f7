// The one door to the C library calls that are not POSIX, private to the
// two libraries (and their tests).  Each call here has the fast or
// convenient form where the C library has it, and a plain POSIX fallback
// where it has not:
//
//   open_cookie        a FILE over our own read/write/seek/close calls:
//                      fopencookie (glibc, musl), else funopen (the BSDs,
//                      macOS, and libbsd on Linux), else none (ENOTSUP)
//   file_offset        off64_t, or off_t where that is 64 bits already
//   set_caller_locking __fsetlocking, else nothing (the stream locks)
//   caller_locks       whether the caller took over a stream's locking
//   stream_buffer_size __fbufsize, else "unknown" (0)
//   write_unlocked,    fwrite_unlocked, ferror_unlocked, feof_unlocked,
//   error_unlocked,    else the locked calls
//   end_unlocked
//   cpu_count          sched_getaffinity (a container's or taskset's
//                      share), else sysconf
//   Wake               a descriptor to poll for "stop": eventfd, else a pipe
//   cpu_relax          the processor's spin-wait hint, else nothing
//
// BIOFILTERS_POSIX_ONLY (the CMake switch of that name) takes every
// fallback on glibc too, so that the test command runs them all on Linux.
#ifndef BIOFILTERS_COMPAT_H
#define BIOFILTERS_COMPAT_H

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__GLIBC__) && !defined(BIOFILTERS_POSIX_ONLY)
#define BIOFILTERS_GLIBC_CALLS 1
#include <sched.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#else
#define BIOFILTERS_GLIBC_CALLS 0
#endif

// How a FILE is made over our own calls.
#if BIOFILTERS_GLIBC_CALLS || (defined(__linux__) && !defined(__GLIBC__))
#define BIOFILTERS_COOKIE_FOPENCOOKIE 1
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__DragonFly__) || \
    defined(__NetBSD__) || defined(__OpenBSD__)
#define BIOFILTERS_COOKIE_FUNOPEN 1
#elif defined(BIOFILTERS_HAVE_LIBBSD)
#include <bsd/stdio.h>
#define BIOFILTERS_COOKIE_FUNOPEN 1
#endif

namespace compat {

// A position in a file or stream, 64 bits wide everywhere.
#if BIOFILTERS_GLIBC_CALLS
using file_offset = off64_t;
#else
using file_offset = std::int64_t;
#endif

// The calls behind a cookie stream; any may be null (a read-only stream
// has no write, a stream that cannot seek no seek).  read and write return
// the bytes moved, or -1 with errno set; read returns 0 at the end.  seek
// moves to *offset from whence and stores the new position there; it
// returns 0, or -1 with errno set.  close returns 0 or EOF.
struct CookieCalls {
    ssize_t (*read)(void *cookie, char *buf, std::size_t size) = nullptr;
    ssize_t (*write)(void *cookie, const char *buf, std::size_t size) = nullptr;
    int (*seek)(void *cookie, file_offset *offset, int whence) = nullptr;
    int (*close)(void *cookie) = nullptr;
};

namespace detail {

// The cookie the C library holds: ours and our calls.
struct Cookie {
    void *cookie;
    CookieCalls calls;
};

inline int close_cookie(void *c)
{
    auto *k = static_cast<Cookie *>(c);
    int status = k->calls.close != nullptr ? k->calls.close(k->cookie) : 0;
    int err = errno;
    std::free(k);
    errno = err;
    return status;
}

#if defined(BIOFILTERS_COOKIE_FOPENCOOKIE)

inline ssize_t read_cookie(void *c, char *buf, std::size_t size)
{
    auto *k = static_cast<Cookie *>(c);
    return k->calls.read(k->cookie, buf, size);
}

// glibc and musl take a short count as the failure: a negative one would
// be taken as a huge count by some versions.
inline ssize_t write_cookie(void *c, const char *buf, std::size_t size)
{
    auto *k = static_cast<Cookie *>(c);
    ssize_t n = k->calls.write(k->cookie, buf, size);
    return n < 0 ? 0 : n;
}

inline int seek_cookie(void *c, off64_t *offset, int whence)
{
    auto *k = static_cast<Cookie *>(c);
    file_offset at = *offset;
    if (k->calls.seek(k->cookie, &at, whence) != 0)
        return -1;
    *offset = at;
    return 0;
}

#elif defined(BIOFILTERS_COOKIE_FUNOPEN)

// funopen counts in int; a larger request is served in part, which the C
// library takes as a short read or write and goes on with.
inline int clamp_count(std::size_t size)
{
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

inline int read_cookie(void *c, char *buf, int size)
{
    auto *k = static_cast<Cookie *>(c);
    return static_cast<int>(k->calls.read(k->cookie, buf, static_cast<std::size_t>(size)));
}

inline int write_cookie(void *c, const char *buf, int size)
{
    auto *k = static_cast<Cookie *>(c);
    return static_cast<int>(k->calls.write(k->cookie, buf, static_cast<std::size_t>(size)));
}

// macOS, FreeBSD, DragonFly and OpenBSD declare the position as fpos_t (an
// off_t there); NetBSD and libbsd as off_t.
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__DragonFly__) || defined(__OpenBSD__)
using funopen_pos = fpos_t;
#else
using funopen_pos = off_t;
#endif

inline funopen_pos seek_cookie(void *c, funopen_pos offset, int whence)
{
    auto *k = static_cast<Cookie *>(c);
    file_offset at = static_cast<file_offset>(offset);
    if (k->calls.seek(k->cookie, &at, whence) != 0)
        return -1;
    return static_cast<funopen_pos>(at);
}

#endif

} // namespace detail

// A stream in mode ("r", "w" or "w+") over cookie and calls; null with
// errno set when none can be made, the cookie then left alone.  Closing
// the stream calls calls.close.
inline FILE *open_cookie(void *cookie, const char *mode, const CookieCalls &calls)
{
#if defined(BIOFILTERS_COOKIE_FOPENCOOKIE) || defined(BIOFILTERS_COOKIE_FUNOPEN)
    auto *k = static_cast<detail::Cookie *>(std::malloc(sizeof(detail::Cookie)));
    if (k == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    k->cookie = cookie;
    k->calls = calls;
#if defined(BIOFILTERS_COOKIE_FOPENCOOKIE)
    cookie_io_functions_t io{};
    io.read = calls.read != nullptr ? detail::read_cookie : nullptr;
    io.write = calls.write != nullptr ? detail::write_cookie : nullptr;
    io.seek = calls.seek != nullptr ? detail::seek_cookie : nullptr;
    io.close = detail::close_cookie;
    FILE *stream = fopencookie(k, mode, io);
#else
    // funopen takes the mode from the calls given: a read-only stream is
    // given no write call, a write-only one no read call.
    const bool reads = mode[0] == 'r' || mode[1] == '+';
    const bool writes = mode[0] != 'r' || mode[1] == '+';
    if (reads && calls.read == nullptr) {
        std::free(k);
        errno = EINVAL;
        return nullptr;
    }
    FILE *stream = funopen(k, reads ? detail::read_cookie : nullptr,
                           writes && calls.write != nullptr ? detail::write_cookie : nullptr,
                           calls.seek != nullptr ? detail::seek_cookie : nullptr,
                           detail::close_cookie);
#endif
    if (stream == nullptr) {
        int err = errno;
        std::free(k);
        errno = err != 0 ? err : ENOMEM;
    }
    return stream;
#else
    (void)cookie;
    (void)mode;
    (void)calls;
    errno = ENOTSUP;
    return nullptr;
#endif
}

// Whether open_cookie can make streams here at all.
#if defined(BIOFILTERS_COOKIE_FOPENCOOKIE) || defined(BIOFILTERS_COOKIE_FUNOPEN)
constexpr bool kCookieStreams = true;
#else
constexpr bool kCookieStreams = false;
#endif

// Tells the C library that the caller alone uses stream, so that getc and
// the like need not lock it on every call.  Elsewhere the stream keeps
// locking: slower, never wrong.
inline void set_caller_locking(FILE *stream)
{
#if BIOFILTERS_GLIBC_CALLS
    __fsetlocking(stream, FSETLOCKING_BYCALLER);
#else
    (void)stream;
#endif
}

// Whether set_caller_locking was called on stream (false where it does
// nothing).
inline bool caller_locks(FILE *stream)
{
#if BIOFILTERS_GLIBC_CALLS
    return __fsetlocking(stream, FSETLOCKING_QUERY) == FSETLOCKING_BYCALLER;
#else
    (void)stream;
    return false;
#endif
}

// The size of stream's buffer, 0 before it has one; 0 too where that
// cannot be told, which callers take as "no buffer yet".
inline std::size_t stream_buffer_size(FILE *stream)
{
#if BIOFILTERS_GLIBC_CALLS
    return __fbufsize(stream);
#else
    (void)stream;
    return 0;
#endif
}

// fwrite, ferror and feof without the stream's lock, where the C library
// has that; the locked calls elsewhere.
inline std::size_t write_unlocked(const void *data, std::size_t size, std::size_t n, FILE *stream)
{
#if BIOFILTERS_GLIBC_CALLS
    return fwrite_unlocked(data, size, n, stream);
#else
    return std::fwrite(data, size, n, stream);
#endif
}

inline int error_unlocked(FILE *stream)
{
#if BIOFILTERS_GLIBC_CALLS
    return ferror_unlocked(stream);
#else
    return std::ferror(stream);
#endif
}

inline int end_unlocked(FILE *stream)
{
#if BIOFILTERS_GLIBC_CALLS
    return feof_unlocked(stream);
#else
    return std::feof(stream);
#endif
}

// Whether cpu_count follows the process's CPU affinity (sched_setaffinity
// narrows it), which Linux alone has.
#define BIOFILTERS_CPU_AFFINITY BIOFILTERS_GLIBC_CALLS

// The CPUs this process may run on, which a container or taskset may make
// fewer than the machine has; at least 1.
inline int cpu_count()
{
#if BIOFILTERS_GLIBC_CALLS
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online < INT_MAX ? online : INT_MAX) : 1;
}

// A descriptor that poll sees readable once raise_wake was called: one
// eventfd, or the two ends of a pipe.
struct Wake {
    int poll_fd = -1;    // poll this for POLLIN
    int raise_fd = -1;   // raise_wake writes here
};

inline bool open_wake(Wake *w)
{
#if BIOFILTERS_GLIBC_CALLS
    w->poll_fd = w->raise_fd = eventfd(0, EFD_CLOEXEC);
    return w->poll_fd >= 0;
#else
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    for (int fd : fds)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    w->poll_fd = fds[0];
    w->raise_fd = fds[1];
    return true;
#endif
}

inline void raise_wake(const Wake &w)
{
    if (w.raise_fd < 0)
        return;
#if BIOFILTERS_GLIBC_CALLS
    eventfd_write(w.raise_fd, 1);
#else
    const char one = 1;
    ssize_t n;
    do
        n = write(w.raise_fd, &one, 1);
    while (n < 0 && errno == EINTR);
#endif
}

inline void close_wake(Wake *w)
{
    if (w->raise_fd >= 0 && w->raise_fd != w->poll_fd)
        close(w->raise_fd);
    if (w->poll_fd >= 0)
        close(w->poll_fd);
    w->poll_fd = w->raise_fd = -1;
}

// A moment's pause in a spin-wait loop, which lets the other hardware
// thread of the core run.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace compat

#endif
