// The reading core shared by every norbel reader: growable text buffers,
// "read until a delimiter" over the caller's own stdio stream, and the
// record's place in that stream (lines consumed, the cause of an error).
//
// Everything here works on a stream that the caller has locked with
// flockfile (see Reader); the public readers lock once per record.  Bytes
// are taken only through the stream's own buffer, so after a read the
// stream stands just after the last byte consumed and the caller may go on
// with getc, ftello or fseek.  Searches of many bytes go through the
// vector door (simd/simd.h).
#ifndef NORBEL_LINEIO_H
#define NORBEL_LINEIO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(__GLIBC__) && !defined(BIOFILTERS_POSIX_ONLY) && \
    __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define NB_HAVE_SINGLE_THREADED 1
#endif

#include "compat.h"
#include "norbel.h"
#include "stdio_internal.h"

namespace nb {

// What a scan up to a delimiter met.  Kept apart from the public read
// statuses (NB_RECORD, NB_END, ...) so that neither is taken for the other.
enum class Met {
    delimiter, // met and consumed
    end,       // the input ended (what came before is kept)
    failure,   // the stream failed; errno set
    no_memory  // a buffer could not grow; errno ENOMEM
};

// ---- where the bytes come from ---------------------------------------------
//
// The readers take a stream's bytes from one of two sources, chosen below,
// once, for the build.  Both have one face:
//   kWindow              whether a window can ever hold a byte
//   window(stream)       the bytes that wait unread in the stream's own
//                        buffer, for a reader that takes a whole line in
//                        one look; nothing is read to fill it
//   fill(stream)         reads the next buffer-full when none waits; false
//                        at the end of the input or on an error (the
//                        stream's indicators tell which)
//   consume_to(stream, next)  marks the waiting bytes before next as
//                        consumed
//   peek(stream)         the next byte, left unread; EOF at the end of the
//                        input or on an error

struct Window {
    char *next, *end;
};

// Any C library: bytes one at a time through getc_unlocked, pushed back
// with ungetc.  Nothing ever waits in a window, so every reader takes its
// byte-by-byte path.
struct GetcSource {
    static constexpr bool kWindow = false;
    static Window window(FILE *) { return {nullptr, nullptr}; }
    static bool fill(FILE *) { return false; }
    static void consume_to(FILE *, char *) {}
    static int peek(FILE *stream)
    {
        int c = getc_unlocked(stream);
        if (c != EOF)
            ungetc(c, stream);
        return c;
    }
};

#if BIOFILTERS_STDIO_BUFFER
// glibc: straight from the stream's read buffer (stdio_internal.h), one
// search and one copy per buffer-full instead of a call per byte.
struct BufferSource {
    static constexpr bool kWindow = true;
    static Window window(FILE *stream)
    {
        return {stdio_internal::read_next(stream), stdio_internal::read_end(stream)};
    }
    static bool fill(FILE *stream) { return stdio_internal::fill(stream); }
    static void consume_to(FILE *stream, char *next) { stdio_internal::consume_to(stream, next); }
    static int peek(FILE *stream)
    {
        if (!fill(stream))
            return EOF;
        return static_cast<unsigned char>(*stdio_internal::read_next(stream));
    }
};
using Source = BufferSource;
#else
using Source = GetcSource;
#endif

// A writable empty string for fields that have no storage of their own.
extern char empty_string[1];

// A text with capacity 0 owns no storage: its text is NULL or empty_string.

// Makes room for need bytes of text plus the NUL; capacity doubles.
// Returns 0, or -1 with errno ENOMEM (the buffer is left as it was).
int text_reserve(nb_text_t *text, size_t need);

// Empties the text, allocating a small buffer when it has none.  text->text
// is a valid string afterwards, empty_string when the allocation failed
// (then -1 with errno ENOMEM; else 0).
int text_clear(nb_text_t *text);

// Replaces the text with the n bytes at bytes.  Returns 0 or -1 (ENOMEM).
int text_assign(nb_text_t *text, const char *bytes, size_t n);

void text_free(nb_text_t *text);

// Appends the bytes up to the delimiter to text (the delimiter is consumed
// but not stored); with text NULL they are only consumed.  On Met::no_memory
// the rest of the line is consumed.
Met append_until(FILE *stream, nb_text_t *text, int delim);

// The next byte, left unread; EOF at the end of the input or on error.
int peek(FILE *stream);

// Looks at up to n bytes ahead without consuming them, stopping after a
// newline.  Returns how many bytes were stored in out.
size_t peek_prefix(FILE *stream, char *out, size_t n);

// Drops a "\r" that ended the line just appended to text from offset from.
inline void drop_cr(nb_text_t *text, size_t from)
{
    if (text->len > from && text->text[text->len - 1] == '\r')
        text->text[--text->len] = '\0';
}

// True when the bytes of text from offset from hold a NUL.
bool has_nul(const nb_text_t *text, size_t from);

// Takes a record's sequence as the line readers meet it: into a text, or
// piece by piece into a caller's sink, counting its length either way.
// A sink is handed the bases of many lines at once when a stage is given:
// a call per sequence line cost more than the line's bases.
struct SeqTarget {
    nb_text_t *text;   // or NULL, then:
    nb_seq_sink *sink; //   every piece goes here (NULL: only counted)
    void *context;
    uint64_t len;
    char *stage = nullptr; // stage_size bytes and kBlockReach more, or NULL
    size_t stage_size = 0, staged = 0;
    // A text whose storage may serve as the stage: the record's own
    // sequence text, idle while the sequence streams.  Left empty.
    nb_text_t *spare = nullptr;

    static constexpr size_t stage_slack = 64;
    // A stage on the stack stays small; a borrowed one holds 64 KiB, so
    // that a sink writing what it gets makes one call per 64 KiB.
    static constexpr size_t small_stage = 16 * 1024, large_stage = 64 * 1024;

    // Returns false when the text cannot grow (errno ENOMEM).
    bool take(const char *bases, size_t n)
    {
        len += n;
        if (!text) {
            if (n && sink)
                pass(bases, n);
            return true;
        }
        if (text_reserve(text, text->len + n) != 0)
            return false;
        __builtin_memcpy(text->text + text->len, bases, n);
        text->len += n;
        text->text[text->len] = '\0';
        return true;
    }

    // A line of at most stage_slack bases with that many bytes readable at
    // bases is copied as one fixed-size block, which needs no call.
    void take_short(const char *bases, size_t n, const char *readable_end)
    {
        len += n;
        if (n == 0 || !sink)
            return;
        if (stage && n <= stage_slack && readable_end - bases >= static_cast<ptrdiff_t>(stage_slack)) {
            __builtin_memcpy(stage + staged, bases, stage_slack);
            staged += n;
            if (staged >= stage_size)
                flush();
            return;
        }
        pass(bases, n);
    }

    void pass(const char *bases, size_t n)
    {
        if (!stage) {
            sink(context, bases, n);
            return;
        }
        if (staged + n > stage_size)
            flush();
        if (n >= stage_size) {
            sink(context, bases, n);
            return;
        }
        __builtin_memcpy(stage + staged, bases, n);
        staged += n;
    }

    void flush()
    {
        if (staged) {
            sink(context, stage, staged);
            staged = 0;
        }
    }
};

// Holds the stream's lock for the life of one public call.  A process that
// has never started a thread needs no lock (the filters are all such), nor
// does a stream whose locking its owner took on itself (quorix's
// decompressing streams, whose helper thread never touches the FILE).
class StreamLock {
public:
    explicit StreamLock(FILE *stream)
        : stream_(single_threaded() || locked_by_caller(stream) ? nullptr : stream)
    {
        if (stream_)
            flockfile(stream_);
    }
    ~StreamLock()
    {
        if (stream_)
            funlockfile(stream_);
    }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

private:
    static bool locked_by_caller(FILE *stream)
    {
        return compat::caller_locks(stream);
    }
    static bool single_threaded()
    {
#ifdef NB_HAVE_SINGLE_THREADED
        return __libc_single_threaded;
#else
        return false;
#endif
    }
    FILE *stream_;
};

// One public read in progress: the caller's stream, locked for the call,
// and the record's place in it.  The line readers below count every line
// they consume into where->line.
class Reader {
public:
    Reader(FILE *stream, nb_where_t *where) : stream(stream), where(where), lock_(stream) {}
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // The start of a public read.  Returns true when the stream has
    // already ended (its end-of-file or error indicator is set): the read
    // then returns finish(NB_END).  Remembers whether the previous
    // read failed, and clears its error.
    // A UTF-8 byte-order mark before a stream's first line is passed
    // over here, so that no reader takes it for text.
    bool ended();
    bool after_error() const { return after_error_; }

    // Set by a reader that takes FASTQ.  Any other reader that finds its
    // input's first line malformed, and that line looks like a FASTQ
    // header, says so after the cause.
    bool reads_fastq = false;
    // That hint, "; the input looks like FASTQ", or for a BCF file (binary
    // VCF, which every text reader refuses) "; the input looks like BCF
    // (binary VCF)", or "": for a reader that records its errors itself.
    const char *fastq_hint() const
    {
        if (looks_bcf_)
            return "; the input looks like BCF (binary VCF)";
        return looks_fastq_ && !reads_fastq ? "; the input looks like FASTQ" : "";
    }

    // Passes over the UTF-8 byte-order mark that some editors put before a
    // file's first line; does nothing after the first line.
    void skip_byte_order_mark();

    // The status a public read returns: NB_END starts the count of lines
    // again for the next stream.
    int finish(int status);

    // Records an error: status NB_ERR_FORMAT (errno EINVAL), NB_ERR_MEMORY
    // (ENOMEM) or NB_ERR_IO (errno kept, EIO when none), on the given line,
    // with a printf-style cause (for NB_ERR_IO, NULL: the strerror text).
    // Returns status.
    int fail(int status, uint64_t line, const char *cause, ...)
        __attribute__((format(printf, 4, 5)));
    // The same on the line being read: the last one consumed, or the next
    // when the previous one ended with its newline.
    int fail_here(int status, const char *cause) { return fail(status, current_line(), "%s", cause); }
    int fail_io() { return fail(NB_ERR_IO, current_line() + 1, nullptr); }

    uint64_t current_line() const { return where->line; }

    // NB_ERR_IO (recorded) when the stream's error indicator is set, else
    // NB_END: the status of a read that met the end of its input.
    int end_status();

    // Line readers; a "\r" before the "\n" is dropped.

    // Appends the next line to text.  Returns NB_RECORD for a line (a last
    // line without "\n" counts), NB_END when no line is left, or an error
    // (recorded): NB_ERR_FORMAT when the line holds a NUL byte (the text
    // then ends before it), NB_ERR_IO, NB_ERR_MEMORY; in every case but
    // NB_ERR_IO the whole line is consumed.
    int read_line(nb_text_t *text);

    // Counts the bytes of the next line (without its line end) into *len,
    // keeping none of them.  Returns as read_line does.
    int measure_line(uint64_t *len);

    // Counts the next line as measure_line does, into *len its bytes
    // without the line end, into *bytes all it took from the stream, line
    // end included; a NUL byte is no error here (the genome's fetch, which
    // keeps the bytes, looks for one).  Returns NB_RECORD, NB_END or
    // NB_ERR_IO (recorded).
    int count_line(uint64_t *len, uint64_t *bytes);

    // Consumes the next line.  Returns NB_RECORD, NB_END or NB_ERR_IO.
    int skip_line();

    // Consumes lines up to the next one that begins with marker1 or
    // marker2, which stays unread, or up to the end.  Returns NB_RECORD or
    // NB_ERR_IO.
    int skip_to_marker(int marker1, int marker2);

    // Hands lines to target, joined, up to a line that begins with marker1
    // or marker2 (left unread) or the end.  Returns NB_RECORD, or an error
    // (recorded): NB_ERR_FORMAT (a NUL byte), NB_ERR_IO, NB_ERR_MEMORY.
    int take_lines_until_marker(SeqTarget *target, int marker1, int marker2);

    // Hands the next line to target.  Returns as read_line does.
    int take_line(SeqTarget *target);

    // When a record has no room even to start: consumes one line, so that
    // a caller reading until the end still gets there.  Returns
    // NB_ERR_MEMORY, or NB_END / NB_ERR_IO when no line was left.
    int skip_line_without_memory();

    FILE *const stream;
    nb_where_t *const where;

private:
    // The next line's length without its line end into *len, the bytes it
    // took into *bytes, and, when nul is not null, whether it holds a NUL.
    // Returns NB_RECORD, NB_END or NB_ERR_IO (recorded).
    int scan_line(uint64_t *len, uint64_t *bytes, bool *nul);

    StreamLock lock_;
    bool after_error_ = false;
    bool looks_fastq_ = false;
    bool looks_bcf_ = false;
};

} // namespace nb

#endif
