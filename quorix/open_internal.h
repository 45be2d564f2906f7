// qx_fopen's private parts, in three files along the way a stream is made:
//
//   sniff.cc     qx_fopen: the first bytes of the file say what it is, and
//                which of the streams below it becomes;
//   pipeline.cc  decoding compressed input into text (Decoding), in line
//                or by jobs on the helper pool that fill slots ahead of the
//                reader (Pipeline);
//   stream.cc    the FILE glue: cookie streams over a decoding or over a
//                pipe's replayed head, plain files in large blocks, the
//                list of open decoding streams behind qx_stream_fault, and
//                qx_fclose;
//   points.cc    places in a compressed regular file from which decoding
//                can begin again, kept as the text passes, so that the
//                stream can seek (block_codecs.cc: the bzip2 and xz
//                decoders that stop at, and start from, their blocks).
#ifndef QUORIX_OPEN_INTERNAL_H
#define QUORIX_OPEN_INTERNAL_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

#include "codecs.h"
#include "compat.h"

namespace quorix {

// Large reads of the compressed file, and large chunks of text asked of
// the decoder, keep the per-call overhead out of the way.
constexpr std::size_t compressed_chunk = 256 * 1024;
constexpr std::size_t text_buffer = 128 * 1024;

inline ssize_t read_retrying(int fd, void *buf, std::size_t len)
{
    ssize_t n;
    do
        n = read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

inline ssize_t pread_retrying(int fd, void *buf, std::size_t len, off_t at)
{
    ssize_t n;
    do
        n = pread(fd, buf, len, at);
    while (n < 0 && errno == EINTR);
    return n;
}

// ---- pipeline.cc -------------------------------------------------------

// Why a call of Decoding::decode stopped.
enum class Outcome {
    full,         // out is full
    handed_over,  // some text is there, and more would mean waiting for input
    ended,        // the input ended between members: no more text
    failed,       // error (and fault) say why; every later call fails too
    stopped,      // the stream is being closed (a helper thread only)
};

// The places of a compressed regular file (points.cc).
struct Seeking;
void free_seeking(Seeking *s);

// A compressed file being decoded: the window of compressed bytes read
// but not yet decoded, the decoder, and why decoding stopped.  Once a
// helper thread decodes (Pipeline), these belong to that thread.
struct Remote;

struct Decoding {
    int fd = -1;
    Remote *remote = nullptr;  // a remote file read in fd's stead (remote.cc)
    bool may_block = false;  // fd is a pipe, FIFO, socket or terminal
    compat::Wake wake;       // readable when a helper thread is to stop
    unsigned char *in = nullptr;  // compressed_chunk bytes
    std::size_t in_pos = 0, in_len = 0;
    bool in_ended = false;
    int error = 0;
    const char *fault = nullptr;  // null for a read error
    std::unique_ptr<Decoder> codec;
    // Where the decoding stands: the file offset just past in[in_len],
    // and how much text it has made.
    off_t in_offset = 0;
    std::uint64_t out_offset = 0;
    // Where the member (gzip) or frame (zstd) being decoded begins in the
    // text: its checksum is met only at its end.
    std::uint64_t member_start = 0;
    Seeking *seeking = nullptr;  // a regular file's places; null for a pipe
    Format format = Format::plain;
    unsigned char *check = nullptr;  // a BGZF member inflated only to check it

    ~Decoding();

    // Decodes into out[0, size), *produced bytes.  With hand_over, text
    // already made is handed over before a read of more input, which
    // might wait: an interactive stream is not held up.
    Outcome decode(unsigned char *out, std::size_t size, bool hand_over,
                   std::size_t *produced);

    // The whole BGZF member that comes next, read on as needed (from a
    // pipe only when that need not wait, unless wait): its size, with
    // *member pointing to it until the next call, and the decoding past
    // it.  0 when none is to be had now; *more is then false when none will
    // be, and the decoding stands where its decoder goes on from (the end,
    // a fault, or a member of another kind).
    std::size_t next_bgzf_member(bool wait, const unsigned char **member, bool *more);

private:
    bool whole_bgzf_member(unsigned char *&out, std::size_t &room, bool made, bool *end);
    void fail(int err, const char *why);
    bool await_input();
    bool refill();
};

// Helpers decoding ahead of the reader.
struct Pipeline;

// True when another CPU can run a helper beside the program.
bool several_cpus();

// Starts a helper decoding d; null when it cannot be had (no memory, no
// thread), and the caller decodes in line.  d stays the helper's until
// stop_pipeline.
Pipeline *start_pipeline(Decoding *d);

// Copies up to size bytes of text into buf, in order, waiting for the
// helper when it has none ready.  Returns the count, 0 at the end, or -1
// with errno set and *fault the cause (null for a read error).
ssize_t pipeline_read(Pipeline *p, char *buf, std::size_t size, const char **fault);

// Stops the helper, even one waiting on a pipe, and frees the pipeline.
void stop_pipeline(Pipeline *p);

// ---- points.cc ---------------------------------------------------------

// Makes d, over a regular file whose compressed data begin at fd's
// offset, keep places as it decodes; it gets its first codec here.  False
// when memory ran out.
bool start_seeking(Decoding &d, Format format);

// Called after each codec step that left no fault, with the text it made:
// keeps that text for seeks back once there have been any, and the place
// the codec stopped at when one is due.
void note_text(Decoding &d, Step step, const unsigned char *text, std::size_t len);

// Called as a helper's text of whole BGZF members, the first at the file
// offset input, is taken without a fault: text bytes at text offset at.
// Keeps the first member's start as a place when one is due.
void note_members(Decoding &d, off_t input, std::uint64_t at, std::size_t text);

// With no helper running: makes d decode from the BGZF member that begins
// at the file offset input, whose text begins at at.  False with d's error
// set when the file cannot be read there.
bool decode_from_member(Decoding &d, off_t input, std::uint64_t at);

// With no helper running: copies up to size bytes of the text at offset
// at into buf when the text decoded last still holds them; returns how
// many (0: none are held).
std::size_t recent_text(Decoding &d, std::uint64_t at, char *buf, std::size_t size);

// After a fault in text that an earlier decoding passed without one: the
// place this decoding began from was no place after all.  Drops it and
// decodes again, from an earlier place, up to where the fault came; true
// when that went well and decoding can go on.
bool recover(Decoding &d);

// With no helper running: makes the next text that d decodes the text at
// target (past the end: none), from the nearest place at or before it or
// by decoding on.  False with d's error and fault set when that failed.
bool seek_decoding(Decoding &d, std::uint64_t target);

// With no helper running: the length of the whole text, decoding on to
// the end.  False with d's error and fault set when that failed.
bool text_length(Decoding &d, std::uint64_t *length);

// Called when decoding met the end of a member (or frame) that began at
// d.member_start and ends at d.out_offset: its checksum passed.
void member_checked(Decoding &d);

// With no helper running, before the decoding moves elsewhere: the reader
// took text of this decoding up to taken.  When that reaches into the
// member being decoded, whose checksum is still to come, the member is
// noted to be checked before the stream reports success.  False with d's
// error and fault set when too many were noted and checking the oldest
// failed.
bool note_taken(Decoding &d, std::uint64_t taken);

// With no helper running: whether check_taken has members to check.
bool taken_unchecked(const Decoding &d, std::uint64_t taken);

// With no helper running: decodes on to the end of the member being
// decoded when the reader took text of it (up to taken), then of every
// member noted by note_taken, so that each one's checksum is met.  False
// with d's error and fault set when one failed.
bool check_taken(Decoding &d, std::uint64_t taken);

// ---- stream.cc ---------------------------------------------------------

// The streams qx_fopen hands out, over fd (standard input or a file it
// opened).  On failure each returns null with errno set and leaves fd
// open; on success the stream owns fd (standard input only borrowed).

// Decoding format.  head holds the head_len bytes that the sniffing took
// from fd (none when it read them in place), decoded first.  may_block:
// fd is not a regular file.
FILE *open_decoding(int fd, bool may_block, Format format, const unsigned char *head,
                    std::size_t head_len);

// A plain pipe, FIFO or terminal: the head_len (<= magic_max) bytes read
// while sniffing come first.
FILE *open_replay(int fd, const unsigned char *head, std::size_t head_len);

// A plain regular file, or standard input when it is one.
FILE *open_plain(int fd, const char *mode);

// Names the decoding stream (any other is left alone) for the report of a
// failed check.
void name_input(FILE *stream, const char *path);

}  // namespace quorix

#endif
