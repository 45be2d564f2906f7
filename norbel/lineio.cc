// The reading core: growable text and "read until a delimiter" on the
// caller's stream, counting the lines it consumes.
//
// The bytes come from the build's one Source (lineio.h): on glibc
// straight from the stream's read buffer, one search and one copy per
// buffer-full, where whole lines and whole blocks of sequence are taken
// in one look; elsewhere a getc_unlocked loop does the same job.  Either
// way no byte is read ahead of what is consumed, except what stays unread
// in the stream's own buffer.
#include "lineio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "simd/simd.h"

namespace nb {

char empty_string[1];

int text_reserve(nb_text_t *text, size_t need)
{
    if (need < text->cap)
        return 0;
    if (need == SIZE_MAX) {
        errno = ENOMEM;
        return -1;
    }
    size_t cap = text->cap ? text->cap : 64;
    while (cap <= need)
        cap = cap > SIZE_MAX / 2 ? need + 1 : cap * 2;
    // Without a capacity the text owns nothing (it may be empty_string).
    char *grown = static_cast<char *>(realloc(text->cap ? text->text : nullptr, cap));
    if (!grown) {
        errno = ENOMEM;
        return -1;
    }
    text->text = grown;
    text->cap = cap;
    return 0;
}

int text_clear(nb_text_t *text)
{
    if (text->cap == 0 && text_reserve(text, 255) != 0) {
        text->text = empty_string;
        text->len = 0;
        return -1;
    }
    text->len = 0;
    text->text[0] = '\0';
    return 0;
}

int text_assign(nb_text_t *text, const char *bytes, size_t n)
{
    if (text_reserve(text, n) != 0)
        return -1;
    memcpy(text->text, bytes, n);
    text->len = n;
    text->text[n] = '\0';
    return 0;
}

void text_free(nb_text_t *text)
{
    if (text->cap)
        free(text->text);
    text->text = nullptr;
    text->len = text->cap = 0;
}

bool has_nul(const nb_text_t *text, size_t from)
{
    return text->len > from && memchr(text->text + from, '\0', text->len - from) != nullptr;
}

namespace {

// The end of a scan: the stream's error indicator tells a failure from the
// end of the input.  errno is EIO when the stream gave none.
Met ended_or_failed(FILE *stream)
{
    if (!compat::error_unlocked(stream))
        return Met::end;
    if (errno == 0)
        errno = EIO;
    return Met::failure;
}

// How a scan that met met ends: a piece that take refused turns it into
// no_memory (ENOMEM), unless the stream itself failed.
Met scan_end(Met met, bool refused)
{
    if (refused && met != Met::failure) {
        errno = ENOMEM;
        return Met::no_memory;
    }
    return met;
}

// Hands the bytes up to the delimiter to take(bytes, n), which returns
// false when it cannot keep them (errno ENOMEM); the delimiter is consumed.
// After a refusal the rest of the line is consumed and no_memory returned.
template <typename Take> Met scan_until(FILE *stream, int delim, Take take)
{
    bool refused = false;
    if constexpr (Source::kWindow) {
        for (;;) {
            Window w = Source::window(stream);
            if (w.next >= w.end) {
                // errno is looked at only when the stream has to be read.
                int saved = errno;
                errno = 0;
                bool filled = Source::fill(stream);
                Met met = filled ? Met::delimiter : ended_or_failed(stream);
                if (met == Met::failure)
                    return met;
                errno = saved;
                if (!filled)
                    return scan_end(met, refused);
                continue;
            }
            char *hit = static_cast<char *>(memchr(w.next, delim, static_cast<size_t>(w.end - w.next)));
            size_t n = static_cast<size_t>((hit ? hit : w.end) - w.next);
            if (!refused && !take(w.next, n))
                refused = true;
            Source::consume_to(stream, hit ? hit + 1 : w.end);
            if (hit)
                return scan_end(Met::delimiter, refused);
        }
    } else {
        // A short run of bytes is handed over at a time.
        int saved = errno;
        errno = 0;
        char run[256];
        size_t n = 0;
        int c;
        while ((c = getc_unlocked(stream)) != EOF && c != delim) {
            run[n++] = static_cast<char>(c);
            if (n == sizeof run) {
                refused = refused || !take(run, n);
                n = 0;
            }
        }
        refused = refused || !take(run, n);
        Met met = c == delim ? Met::delimiter : ended_or_failed(stream);
        if (met == Met::failure)
            return met;
        errno = saved;
        return scan_end(met, refused);
    }
}

} // namespace

Met append_until(FILE *stream, nb_text_t *text, int delim)
{
    if (text == nullptr)
        return scan_until(stream, delim, [](const char *, size_t) { return true; });
    // Make sure text is a valid string even when nothing is appended.
    if (text->cap == 0 && text_reserve(text, 0) != 0) {
        scan_until(stream, delim, [](const char *, size_t) { return true; });
        errno = ENOMEM;
        return Met::no_memory;
    }
    return scan_until(stream, delim, [text](const char *bytes, size_t n) {
        if (text->len + n >= text->cap && text_reserve(text, text->len + n) != 0)
            return false;
        memcpy(text->text + text->len, bytes, n);
        text->len += n;
        text->text[text->len] = '\0';
        return true;
    });
}

int peek(FILE *stream)
{
    return Source::peek(stream);
}

size_t peek_prefix(FILE *stream, char *out, size_t n)
{
    if (n == 0)
        return 0;
    if constexpr (Source::kWindow) {
        // Usually the bytes wait in the buffer already and are only looked at.
        if (!Source::fill(stream))
            return 0;
        Window w = Source::window(stream);
        size_t avail = static_cast<size_t>(w.end - w.next);
        size_t seen = avail < n ? avail : n;
        const char *nl = static_cast<const char *>(memchr(w.next, '\n', seen));
        if (nl || avail >= n) {
            seen = nl ? static_cast<size_t>(nl - w.next) + 1 : seen;
            memcpy(out, w.next, seen);
            return seen;
        }
    }
    // The prefix runs over the end of the buffer: read it and push it back
    // (a handful of bytes at the start of a line; see stdio_internal.h).
    size_t k = 0;
    int c = 0;
    while (k < n && c != '\n' && (c = getc_unlocked(stream)) != EOF)
        out[k++] = static_cast<char>(c);
    for (size_t i = k; i > 0; i--)
        ungetc(static_cast<unsigned char>(out[i - 1]), stream);
    return k;
}

// ---- Reader ----------------------------------------------------------------

bool Reader::ended()
{
    after_error_ = where->error_line != 0;
    where->error_line = 0;
    where->cause[0] = '\0';
    if (compat::end_unlocked(stream) || compat::error_unlocked(stream))
        return true;
    skip_byte_order_mark();
    return false;
}

void Reader::skip_byte_order_mark()
{
    static const char mark[3] = {'\xEF', '\xBB', '\xBF'};
    char ahead[4];
    if (where->line != 0)
        return;
    size_t seen = peek_prefix(stream, ahead, 4);
    // "@" begins a FASTQ header, and also a SAM header line ("@HD\t").
    looks_fastq_ = seen >= 1 && ahead[0] == '@' && !(seen == 4 && ahead[3] == '\t');
    // BCF begins "BCF" and its major version, 1 or 2.
    looks_bcf_ = seen == 4 && memcmp(ahead, "BCF", 3) == 0 && (ahead[3] == 1 || ahead[3] == 2);
    if (seen < 3 || memcmp(ahead, mark, 3) != 0)
        return;
    for (int i = 0; i < 3; i++)
        getc_unlocked(stream);
}

int Reader::finish(int status)
{
    if (status == NB_END)
        where->line = 0;
    return status;
}

int Reader::fail(int status, uint64_t line, const char *cause, ...)
{
    int err = status == NB_ERR_FORMAT ? EINVAL : status == NB_ERR_MEMORY ? ENOMEM : errno;
    if (err == 0)
        err = EIO;
    if (cause) {
        va_list args;
        va_start(args, cause);
        vsnprintf(where->cause, sizeof where->cause, cause, args);
        va_end(args);
    } else {
        snprintf(where->cause, sizeof where->cause, "%s", strerror(err));
    }
    if (status == NB_ERR_FORMAT && line == 1) {
        size_t used = strlen(where->cause);
        snprintf(where->cause + used, sizeof where->cause - used, "%s", fastq_hint());
    }
    where->error_line = line ? line : 1;
    errno = err;
    return status;
}

int Reader::end_status()
{
    if (!compat::error_unlocked(stream))
        return NB_END;
    return fail_io();
}

namespace {

// The status of a line scan that appended from offset from of text.
int line_status(Reader *r, Met met, nb_text_t *text, size_t from)
{
    switch (met) {
    case Met::failure:
        return r->fail_io();
    case Met::no_memory:
        r->where->line++;
        return r->fail_here(NB_ERR_MEMORY, "line too long for memory");
    case Met::end:
        if (text->len == from)
            return NB_END;
        break;
    case Met::delimiter: // its "\r" already dropped
        break;
    }
    r->where->line++;
    if (has_nul(text, from)) {
        // Keep the text a true string, ending where the NUL stood.
        text->len = from + strlen(text->text + from);
        return r->fail_here(NB_ERR_FORMAT, "NUL byte in line");
    }
    return NB_RECORD;
}

} // namespace

int Reader::read_line(nb_text_t *text)
{
    if constexpr (Source::kWindow) {
        // The common case, kept short: the whole line waits in the buffer,
        // and one look finds its end and tells that it holds no NUL.
        Window w = Source::window(stream);
        char *p = w.next;
        size_t avail = static_cast<size_t>(w.end - p);
        size_t span = avail > 0 ? simd::kernels().line_span(p, avail) : 0;
        if (span < avail && p[span] == '\n') {
            size_t n = span;
            if (n > 0 && p[n - 1] == '\r')
                n--;
            size_t need = text->len + n;
            if (need < text->cap || text_reserve(text, need) == 0) {
                memcpy(text->text + text->len, p, n);
                text->len = need;
                text->text[need] = '\0';
                Source::consume_to(stream, p + span + 1);
                where->line++;
                return NB_RECORD;
            }
        }
    }
    size_t from = text->len;
    Met met = append_until(stream, text, '\n');
    if (met == Met::delimiter) {
        // The common case, kept short.
        drop_cr(text, from);
        where->line++;
        if (!has_nul(text, from))
            return NB_RECORD;
        where->line--;
    }
    return line_status(this, met, text, from);
}

int Reader::scan_line(uint64_t *len, uint64_t *bytes, bool *nul)
{
    uint64_t n = 0;
    bool has_nul = false;
    char last = '\0';
    Met met = scan_until(stream, '\n', [&](const char *p, size_t k) {
        if (k) {
            n += k;
            if (nul)
                has_nul = has_nul || memchr(p, '\0', k) != nullptr;
            last = p[k - 1];
        }
        return true;
    });
    if (met == Met::failure)
        return fail_io();
    if (met == Met::end && n == 0)
        return NB_END;
    where->line++;
    const bool newline = met == Met::delimiter;
    *bytes = n + (newline ? 1 : 0);
    *len = n - (newline && last == '\r' ? 1 : 0);
    if (nul)
        *nul = has_nul;
    return NB_RECORD;
}

int Reader::measure_line(uint64_t *len)
{
    uint64_t n, bytes;
    bool nul;
    int status = scan_line(&n, &bytes, &nul);
    if (status != NB_RECORD)
        return status;
    *len += n;
    if (nul)
        return fail_here(NB_ERR_FORMAT, "NUL byte in line");
    return NB_RECORD;
}

int Reader::count_line(uint64_t *len, uint64_t *bytes)
{
    return scan_line(len, bytes, nullptr);
}

int Reader::skip_line()
{
    if (peek(stream) == EOF)
        return end_status();
    if (append_until(stream, nullptr, '\n') == Met::failure)
        return fail_io();
    where->line++;
    return NB_RECORD;
}

int Reader::skip_line_without_memory()
{
    int status = skip_line();
    if (status != NB_RECORD)
        return status;
    return fail_here(NB_ERR_MEMORY, "no memory for the record");
}

int Reader::skip_to_marker(int marker1, int marker2)
{
    for (;;) {
        int c = peek(stream);
        if (c == EOF)
            return end_status() == NB_ERR_IO ? NB_ERR_IO : NB_RECORD;
        if (c == marker1 || c == marker2)
            return NB_RECORD;
        if (skip_line() == NB_ERR_IO)
            return NB_ERR_IO;
    }
}

// Hands one line to target, piece by piece when it goes to a sink, so that
// a line longer than memory still passes.  Returns as read_line does.
int Reader::take_line(SeqTarget *target)
{
    if (target->text) {
        size_t from = target->text->len;
        int got = read_line(target->text);
        target->len += target->text->len - from;
        return got;
    }
    // A "\r" is held back until it is known not to end the line.
    bool pending_cr = false, nul = false, any = false;
    Met met = scan_until(stream, '\n', [&](const char *bytes, size_t n) {
        if (n == 0)
            return true;
        any = true;
        if (pending_cr)
            target->take("\r", 1);
        nul = nul || memchr(bytes, '\0', n) != nullptr;
        pending_cr = bytes[n - 1] == '\r';
        target->take(bytes, n - pending_cr);
        return true;
    });
    if (met == Met::failure)
        return fail_io();
    if (met == Met::end && !any)
        return NB_END;
    if (pending_cr && met == Met::end)
        target->take("\r", 1);
    where->line++;
    if (nul)
        return fail_here(NB_ERR_FORMAT, "NUL byte in line");
    return NB_RECORD;
}

namespace {

// The fast path of take_lines_until_marker: every whole line that waits in
// the stream's buffer is taken without a call per line, and runs of plain
// blocks without work per line.  take(bytes, n, end) keeps a line's bases,
// which have readable bytes up to end, and returns false when it cannot
// (ENOMEM); blocks(p, end, &lines) takes the plain blocks at p and returns
// where they end (p itself when there are none).  Lines are counted in a
// local and added to the record's count when the scan leaves, and the
// stream's read position is moved once per buffer-full, so the loop
// touches no memory but the buffer.
template <typename Take, typename Blocks>
int take_buffered_lines(Reader *r, SeqTarget *target, int marker1, int marker2, Take take, Blocks blocks)
{
    FILE *stream = r->stream;
    const simd::Kernels &kernels = simd::kernels();
    uint64_t lines = 0;
    for (;;) {
        Window w = Source::window(stream);
        char *p = w.next, *end = w.end;
        if (p >= end) {
            if (!Source::fill(stream))
                break;
            continue;
        }
        bool mid_line = false; // p lies inside a line, after bases taken
        for (;;) {
            if (!mid_line) {
                if (*p == marker1 || *p == marker2) {
                    Source::consume_to(stream, p);
                    r->where->line += lines;
                    return NB_RECORD;
                }
                char *after = blocks(p, end, &lines);
                if (after != p) {
                    // The rest of the line the blocks ended in is taken below.
                    mid_line = after[-1] != '\n';
                    p = after;
                    continue;
                }
            }
            mid_line = false;
            char *stop = p + kernels.line_span(p, static_cast<size_t>(end - p));
            if (stop == end || *stop == '\0')
                break;
            size_t n = static_cast<size_t>(stop - p);
            if (n > 0 && p[n - 1] == '\r')
                n--;
            bool kept = take(p, n, end);
            p = stop + 1;
            lines++;
            if (!kept) {
                Source::consume_to(stream, p);
                r->where->line += lines;
                return r->fail_here(NB_ERR_MEMORY, "sequence too long for memory");
            }
            if (p == end)
                break;
        }
        Source::consume_to(stream, p);
        if (p == end)
            continue;
        // The line runs over the end of the buffer, or holds a NUL.
        r->where->line += lines;
        lines = 0;
        int status = r->take_line(target);
        if (status != NB_RECORD)
            return status == NB_END ? NB_RECORD : status;
    }
    r->where->line += lines;
    return r->end_status() == NB_ERR_IO ? NB_ERR_IO : NB_RECORD;
}

// Where the plain blocks of a record go: block takers for
// take_buffered_lines, through the door's kernels.

// Only counted.
auto count_blocks_into(const simd::Kernels &kernels, SeqTarget *target, char marker1, char marker2)
{
    return [&kernels, target, marker1, marker2](char *p, const char *end, uint64_t *lines) {
        uint64_t bases = 0;
        size_t took = kernels.count_blocks(p, static_cast<size_t>(end - p), marker1, marker2, &bases, lines);
        target->len += bases;
        return p + took;
    };
}

// Into the target's stage, handed to its sink each time the stage is full.
auto stage_blocks_into(const simd::Kernels &kernels, SeqTarget *target, char marker1, char marker2)
{
    return [&kernels, target, marker1, marker2](char *p, const char *end, uint64_t *lines) {
        for (;;) {
            size_t staged = target->staged;
            size_t room = target->stage_size > staged ? target->stage_size - staged : 0;
            size_t took = kernels.pack_blocks(p, static_cast<size_t>(end - p), marker1, marker2,
                                              target->stage + staged, room, &target->staged, lines);
            target->len += target->staged - staged;
            p += took;
            if (target->staged < target->stage_size)
                return p; // the blocks ran out, not the room
            target->flush();
        }
    };
}

// Into a text, grown a step at a time.  When it cannot grow the lines are
// left to the line loop, which takes them while they fit and reports the
// failure where they do not.
auto text_blocks_into(const simd::Kernels &kernels, nb_text_t *text, char marker1, char marker2)
{
    return [&kernels, text, marker1, marker2](char *p, const char *end, uint64_t *lines) {
        constexpr size_t step = 4096;
        for (;;) {
            if (text->len + step >= text->cap && text_reserve(text, text->len + step) != 0)
                return p;
            size_t room = text->cap - simd::kBlockReach - text->len;
            size_t took = kernels.pack_blocks(p, static_cast<size_t>(end - p), marker1, marker2,
                                              text->text + text->len, room, &text->len, lines);
            p += took;
            if (text->len < text->cap - simd::kBlockReach)
                return p; // the blocks ran out, not the room
        }
    };
}

} // namespace

int Reader::take_lines_until_marker(SeqTarget *target, int marker1, int marker2)
{
    if constexpr (!Source::kWindow) {
        for (;;) {
            int c = peek(stream);
            if (c == EOF)
                return end_status() == NB_ERR_IO ? NB_ERR_IO : NB_RECORD;
            if (c == marker1 || c == marker2)
                return NB_RECORD;
            int got = take_line(target);
            if (got != NB_RECORD)
                return got == NB_END ? NB_RECORD : got;
        }
    }
    const simd::Kernels &kernels = simd::kernels();
    char m1 = static_cast<char>(marker1), m2 = static_cast<char>(marker2);
    if (!target->text) {
        if (!target->sink)
            return take_buffered_lines(this, target, marker1, marker2,
                                       [target](const char *, size_t n, const char *) {
                                           target->len += n;
                                           return true;
                                       },
                                       count_blocks_into(kernels, target, m1, m2));
        static_assert(simd::kBlockReach >= SeqTarget::stage_slack);
        char small_stage[SeqTarget::small_stage + simd::kBlockReach];
        nb_text_t *spare = target->spare;
        if (spare && text_reserve(spare, SeqTarget::large_stage + simd::kBlockReach) == 0) {
            target->stage = spare->text;
            target->stage_size = SeqTarget::large_stage;
        } else {
            target->stage = small_stage;
            target->stage_size = SeqTarget::small_stage;
        }
        int status = take_buffered_lines(this, target, marker1, marker2,
                                         [target](const char *bases, size_t n, const char *end) {
                                             target->take_short(bases, n, end);
                                             return true;
                                         },
                                         stage_blocks_into(kernels, target, m1, m2));
        target->flush();
        target->stage = nullptr;
        if (spare && spare->cap) {
            spare->len = 0;
            spare->text[0] = '\0';
        }
        return status;
    }
    nb_text_t *text = target->text;
    size_t from = text->len;
    uint64_t len_before = target->len;
    // The NUL is written once at the end, not after every line.
    int status = take_buffered_lines(this, target, marker1, marker2,
                                     [text](const char *bases, size_t n, const char *) {
        size_t need = text->len + n;
        if (need >= text->cap && text_reserve(text, need) != 0)
            return false;
        memcpy(text->text + text->len, bases, n);
        text->len = need;
        return true;
    }, text_blocks_into(kernels, text, m1, m2));
    text->text[text->len] = '\0';
    target->len = len_before + (text->len - from);
    return status;
}

} // namespace nb
