// The one door to the C library's FILE internals, private to the two
// libraries.
//
// On glibc, the readers look into a stream's read buffer directly: the
// bytes waiting unread are [read_next, read_end), and taking n of them is
// moving read_next on by n, exactly what getc_unlocked does one byte at a
// time.  That is what makes "read until a delimiter" one memchr and one
// memcpy per buffer-full instead of a call per byte.
//
// The portable fallback (any other C library, or glibc built with
// BIOFILTERS_PORTABLE_STDIO defined, as the test command does once) has
// kBufferAccess false: the readers then go byte by byte through
// getc_unlocked and ungetc, which every C library has, and nothing here
// touches a FILE's fields.  Pushing back several bytes with ungetc (at
// most seven, at the start of a line) is relied on there; glibc, musl and
// the BSDs all allow it.
#ifndef BIOFILTERS_STDIO_INTERNAL_H
#define BIOFILTERS_STDIO_INTERNAL_H

#include <cstddef>
#include <cstdio>

#if defined(__GLIBC__) && !defined(BIOFILTERS_PORTABLE_STDIO)
#define BIOFILTERS_STDIO_BUFFER 1
#else
#define BIOFILTERS_STDIO_BUFFER 0
#endif

namespace stdio_internal {

constexpr bool kBufferAccess = BIOFILTERS_STDIO_BUFFER;

#if BIOFILTERS_STDIO_BUFFER

// The first unread byte of the buffer, and the end of what was read in.
inline char *read_next(FILE *stream) { return stream->_IO_read_ptr; }
inline char *read_end(FILE *stream) { return stream->_IO_read_end; }

// How many bytes of what the stream read in wait unread.
inline size_t unread(FILE *stream)
{
    return static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
}

// Marks the bytes before next as consumed; next lies in
// [read_next, read_end].
inline void consume_to(FILE *stream, char *next) { stream->_IO_read_ptr = next; }

// Reads the next buffer-full when none is left.  Returns true when at
// least one unread byte waits; false at the end of the input or on a read
// error (the stream's indicators tell which).  glibc's __uflow hands out
// the first byte of the new buffer-full; stepping back over it leaves the
// byte unread, as ungetc would.
inline bool fill(FILE *stream)
{
    if (stream->_IO_read_ptr < stream->_IO_read_end)
        return true;
    if (__uflow(stream) == EOF)
        return false;
    stream->_IO_read_ptr--;
    return true;
}

// The room left in a stream's write buffer: [write_next, write_end).  A
// line-buffered or unbuffered stream has none (glibc keeps write_end at the
// buffer's start there, so that every byte goes through its checks).
inline char *write_next(FILE *stream) { return stream->_IO_write_ptr; }
inline char *write_end(FILE *stream) { return stream->_IO_write_end; }

// Marks the bytes before next as written into the buffer; next lies in
// [write_next, write_end].
inline void written_to(FILE *stream, char *next) { stream->_IO_write_ptr = next; }

// The size of a stream's buffer (0 before it has one).
inline size_t buffer_size(FILE *stream)
{
    return static_cast<size_t>(stream->_IO_buf_end - stream->_IO_buf_base);
}

// Sends what the write buffer holds on its way and readies the buffer for
// writing, as putc does when the buffer is full: a fully buffered stream
// then has its whole buffer as room, even before its first write (until
// which glibc leaves it none).  Returns false when the write failed.
inline bool empty_write_buffer(FILE *stream) { return __overflow(stream, EOF) != EOF; }

// Gives a stream [base, base + size) as its buffer in place of the one it
// has, which stays the caller's, as does the new one (setvbuf gave the
// first).  Only from within the stream's own write call while the C
// library empties the buffer into it (a cookie stream's write): glibc sets
// the write area from the buffer afresh when that call returns, so the
// bytes just handed over are never written to again.
inline void swap_write_buffer(FILE *stream, char *base, size_t size)
{
    stream->_IO_buf_base = base;
    stream->_IO_buf_end = base + size;
}

// Lets fclose free a buffer that was handed to setvbuf: glibc frees only
// the buffers it allocated itself, and tells them by this flag.  The
// buffer must come from malloc.
inline void hand_over_buffer(FILE *stream)
{
    constexpr int kUserBuffer = 0x0001; // _IO_USER_BUF
    stream->_flags &= ~kUserBuffer;
}

#else

// Unknown here: all that was read in counts as taken.
inline size_t unread(FILE *) { return 0; }
inline char *write_next(FILE *) { return nullptr; }
inline char *write_end(FILE *) { return nullptr; }
inline void written_to(FILE *, char *) {}
inline size_t buffer_size(FILE *) { return 0; }
inline bool empty_write_buffer(FILE *stream) { return fflush(stream) == 0; }
inline void swap_write_buffer(FILE *, char *, size_t) {}
inline void hand_over_buffer(FILE *) {}

#endif

// True when a stream handed to setvbuf with a buffer of our own frees it
// at fclose (see hand_over_buffer); elsewhere callers keep the default.
constexpr bool kOwnBuffers = BIOFILTERS_STDIO_BUFFER;

} // namespace stdio_internal

#endif
