// Where the program's output goes when -o names a file, in two files along
// its seams:
//
//   sink.cc         the compressing streams: a FILE whose bytes leave
//                   through BGZF (.gz, .bgz), zstd (.zst), xz (.xz) or
//                   bzip2 (.bz2) on their way to a descriptor;
//   output_file.cc  whole files or none: the output is written to a hidden
//                   file beside the final name and renamed into place only
//                   when the run succeeds; a failed run, or a signal, leaves
//                   no trace under either name.
//
// writer.cc writes through the stream these hand out, as it writes
// through standard output.
#ifndef QUORIX_SINK_INTERNAL_H
#define QUORIX_SINK_INTERNAL_H

#include <cstdio>

namespace quorix {

// ---- compressing streams (sink.cc) --------------------------------------

// Writes all n bytes to fd, past interruptions and short writes.  Returns
// 0, or -1 with errno set (EIO for a write that took nothing).
int write_all(int fd, const char *bytes, size_t n);

enum class Codec { plain, bgzf, zstd, xz, bzip2 };

// The format a file name asks for, by its extension (any case): ".gz" and
// ".bgz" are BGZF, ".zst" zstd, ".xz" xz, ".bz2" bzip2, anything else plain.
Codec codec_for(const char *name);

// The codec's name in messages, such as "zstd".
const char *codec_name(Codec codec);

// The compression levels the codec takes, lowest to highest.  False for
// plain output, which has none.
bool level_range(Codec codec, int *lowest, int *highest);

// The CPUs this process may run on (at least 1).
int cpu_count();

// A FILE whose bytes are compressed with codec at level (-1: the codec's
// own default) by threads threads (1: in the caller's thread) and written
// to fd, which the stream owns from then on.  fclose finishes the
// compressed stream (its end marker, the helpers joined) and closes fd; it
// fails with errno set when a last write fails.  A write that fails sets
// the stream's error indicator with errno telling why.  NULL with errno
// set, and fd closed, when the codec cannot be set up.  Plain is not a
// codec: it is not asked for here.
FILE *open_sink(int fd, Codec codec, int level, int threads);

// Makes every later write to a stream of open_sink succeed without doing
// anything: its file is being thrown away, and the C library's clean-up at
// exit still flushes the stream.
void abandon_sink(FILE *stream);

// ---- into a pipe (relay.cc) ----------------------------------------------

// Whether fd is a pipe or a socket.
bool is_pipe(int fd);

// A FILE whose bytes a helper thread writes to fd, a pipe, which the
// stream owns from then on; fclose waits for the last write and closes fd,
// failing with errno set when a write failed.  A write that fails sets the
// stream's error indicator (at the next buffer-full) with errno telling
// why.  NULL, fd left open, where a helper is no gain (one CPU) or cannot
// be had.  A relay still open at exit is closed then.
FILE *open_relay(int fd);

// Whether stream came from open_relay (and is open).
bool is_relay(FILE *stream);

// Sends what a relay's buffer holds on its way and waits until the helper
// has written everything.  Returns 0, or -1 with errno set to the cause of
// a failed write.  0 for any other stream.
int drain_relay(FILE *stream);

// ---- the -o file (output_file.cc) ----------------------------------------

// Sends the program's output to the file name (NULL or "-": standard
// output), in the format its extension asks for, compressed at level (-1:
// the default) by threads threads.  A regular file, or a name not yet
// taken, is written beside its final name and appears there only at
// settle_output; a device or FIFO is written as it is.  Whatever -o asked
// for before is thrown away.  Returns 0, or -1 with errno set when the
// file cannot be created.
int set_output(const char *name, int level, int threads);

// Standard output as the program writes it: stdout, or over a pipe a
// relay (open_relay) of its descriptor, chosen at the first call.
FILE *standard_output();

// Its descriptor for writer.cc: STDOUT_FILENO, or -1 for a relay.
int standard_output_fd();

// The stream the program's output goes to (standard_output() unless -o
// named a file), and whether writer.cc may look at its descriptor (fd >=
// 0) for how to write it; fd is -1 for a compressing stream or a relay.
FILE *output_stream();
int output_fd();

// A file written besides the program's output (qx_output_file): name as
// set_output takes it ("-": standard output), at the level the output
// options asked for where its format takes it.  It settles with -o's
// file.  The stream, its descriptor in *fd as output_fd gives it, or NULL
// with errno set when the file cannot be created.
FILE *add_output(const char *name, int *fd);

// The streams add_output handed out, for qx_finish: i from 0 to count - 1.
int extra_output_count();
FILE *extra_output(int i);

// Ends the output at the end of a run that ends with status: a -o file,
// and any file added after it, is closed and, when status is 0, put in
// place; otherwise, or when that fails, they are all removed and nothing
// appears under their names.  Writes the message of a failure and returns
// the status the run ends with.
int settle_output(int status);

// ---- cli.cc ----------------------------------------------------------------

// Forgets the output options read so far: the run they were for is over.
void forget_output_options();

}  // namespace quorix

#endif
