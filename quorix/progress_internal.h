// --progress (progress.cc): how far the input has been read, on standard
// error at most once a second, and a last line when the program ends.
#ifndef QUORIX_PROGRESS_INTERNAL_H
#define QUORIX_PROGRESS_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace quorix {

// Whether --progress was given; set before any input is opened.
extern bool progress_on;

// Bytes read from compressed inputs and pipes, counted where they are
// read (on a decoding helper too).
extern std::atomic<std::uint64_t> progress_counted;

// --progress was given: the clock starts.
void progress_start();

// An input that qx_fopen opened over fd.  A plain file (the stream reads
// fd itself) is measured by fd's offset when a line is due; any other
// counts what it reads into progress_counted.  A regular file's size
// makes the share done known.
void progress_input(FILE *stream, int fd);

// n bytes were read from an input that is not a plain file.
inline void progress_read(std::size_t n)
{
    if (progress_on)
        progress_counted.fetch_add(n, std::memory_order_relaxed);
}

// On the reader's thread, after a read that gave n bytes: the clock is
// looked at only once some KiB have come, and a line written when due.
void progress_after_read(std::size_t n);

// The last line (qx_finish).
void progress_end();

// Before another message to standard error: a line that a terminal shows
// unfinished, to be overwritten, is ended first, so that the message
// stands on a line of its own.
void progress_break();

}  // namespace quorix

#endif
