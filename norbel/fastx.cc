// FASTA or FASTQ, told apart by the first byte of each record.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "lineio.h"
#include "norbel.h"
#include "seqrec.h"
#include "simd/simd.h"

namespace {

nb_text_t *texts_of(nb_fastx_t *fastx, int i)
{
    nb_text_t *texts[] = {&fastx->desc, &fastx->seq, &fastx->plus, &fastx->qual};
    return texts[i];
}

// Everything after a FASTQ header line: sequence lines up to the '+' line,
// the '+' line, then quality lines until the quality is as long as the
// sequence (at least one line: an empty sequence has an empty quality).
// The quality is kept in qual, or with qual NULL only measured.
int read_fastq_rest(nb::Reader *r, nb::SeqTarget *seq, nb_text_t *plus, nb_text_t *qual)
{
    int got;
    for (;;) {
        int c = nb::peek(r->stream);
        if (c == '+')
            break;
        if (c == EOF && r->end_status() == NB_ERR_IO)
            return NB_ERR_IO;
        if (c == EOF)
            return r->fail_here(NB_ERR_FORMAT, "FASTQ record cut short: no '+' line");
        if (c == '@' || c == '>')
            return r->fail(NB_ERR_FORMAT, r->current_line() + 1, "FASTQ record has no '+' line");
        if ((got = r->take_line(seq)) != NB_RECORD)
            return got;
    }
    if ((got = r->read_line(plus)) != NB_RECORD)
        return got;
    uint64_t qual_len = 0;
    do {
        if (qual) {
            got = r->read_line(qual);
            qual_len = qual->len;
        } else {
            got = r->measure_line(&qual_len);
        }
        if (got == NB_END)
            break;
        if (got != NB_RECORD)
            return got;
    } while (qual_len < seq->len);
    if (qual_len != seq->len)
        return r->fail(NB_ERR_FORMAT, r->current_line(), "quality is %llu characters, sequence %llu",
                       static_cast<unsigned long long>(qual_len),
                       static_cast<unsigned long long>(seq->len));
    return NB_RECORD;
}

// The common FASTQ record, kept short: four lines that wait whole in the
// stream's buffer, each found with one look (line_span, which stops at a
// NUL too) and copied once; a read of 150 bases paid more in calls per
// line than in bytes.  Returns false, having consumed nothing, for
// anything else (a line across the buffer's end, a NUL, a sequence or
// quality over several lines, a fault, a build whose stream buffer is
// closed to us): the general path reads it and says what is wrong.
bool take_plain_fastq(nb::Reader *r, nb_fastx_t *fastx, nb::SeqTarget *seq, bool keep_quality)
{
    if constexpr (!nb::Source::kWindow)
        return false;
    nb::Window w = nb::Source::window(r->stream);
    char *at = w.next;
    if (at >= w.end || *at != '@')
        return false;
    const nb::simd::Kernels &kernels = nb::simd::kernels();
    const char *line[4];
    size_t len[4];
    for (int i = 0; i < 4; i++) {
        size_t avail = static_cast<size_t>(w.end - at);
        size_t n = kernels.line_span(at, avail);
        if (n == avail || at[n] != '\n')
            return false;
        line[i] = at;
        len[i] = n > 0 && at[n - 1] == '\r' ? n - 1 : n;
        at += n + 1;
    }
    // A sequence line that looks like a marker, or a quality of other
    // length (over several lines, or wrong), is the general path's.
    if (line[2][0] != '+' || len[3] != len[1] || line[1][0] == '+' || line[1][0] == '@' ||
        line[1][0] == '>')
        return false;
    if (nb::text_assign(&fastx->desc, line[0], len[0]) != 0 ||
        nb::text_assign(&fastx->plus, line[2], len[2]) != 0 ||
        (keep_quality && nb::text_assign(&fastx->qual, line[3], len[3]) != 0) ||
        !seq->take(line[1], len[1])) {
        // Memory short: the general path reads the record again, from
        // empty texts, and says so.
        seq->len = 0;
        for (nb_text_t *text : {&fastx->desc, &fastx->plus, &fastx->qual})
            if (text->cap > 0) {
                text->len = 0;
                text->text[0] = '\0';
            }
        return false;
    }
    nb::Source::consume_to(r->stream, at);
    r->where->line += 4;
    return true;
}

// One record, its sequence going to seq.
int read_record(nb_fastx_t *fastx, FILE *stream, nb::SeqTarget *seq, bool keep_quality)
{
    fastx->format = 0;
    bool ready = true;
    for (int i = 0; i < 4; i++)
        ready = nb::text_clear(texts_of(fastx, i)) == 0 && ready;

    nb::Reader r(stream, &fastx->where);
    r.reads_fastq = true;
    if (r.ended())
        return r.finish(NB_END);
    if (!ready)
        return r.finish(r.skip_line_without_memory());
    if (!r.after_error() && take_plain_fastq(&r, fastx, seq, keep_quality)) {
        fastx->format = NB_FORMAT_FASTQ;
        return r.finish(NB_RECORD);
    }
    int status = nb::read_header(&r, &fastx->desc, '>', '@');
    if (status != NB_RECORD)
        return r.finish(status);
    int format;
    if (fastx->desc.text[0] == '>') {
        format = NB_FORMAT_FASTA;
        // A line that begins with either marker starts the next record.
        status = r.take_lines_until_marker(seq, '>', '@');
    } else {
        format = NB_FORMAT_FASTQ;
        status = read_fastq_rest(&r, seq, &fastx->plus, keep_quality ? &fastx->qual : nullptr);
    }
    if (status == NB_ERR_FORMAT || status == NB_ERR_MEMORY)
        status = nb::resync(&r, status, '>', '@');
    if (status == NB_RECORD)
        fastx->format = format;
    return r.finish(status);
}

char *text_of(nb_text_t *text)
{
    return text->text ? text->text : nb::empty_string;
}

bool put_line(FILE *stream, const char *text, size_t len)
{
    return compat::write_unlocked(text, 1, len, stream) == len && putc_unlocked('\n', stream) != EOF;
}

} // namespace

int nb_fastx_init(nb_fastx_t *fastx, FILE *stream)
{
    (void)stream; // the end is the stream's own state, nothing to remember
    int status = 0;
    fastx->format = 0;
    fastx->streamed_len = 0;
    fastx->where = nb_where_t{};
    for (int i = 0; i < 4; i++) {
        nb_text_t *text = texts_of(fastx, i);
        *text = nb_text_t{nullptr, 0, 0};
        if (nb::text_clear(text) != 0)
            status = NB_ERR_MEMORY;
    }
    return status;
}

int nb_fastx_read(nb_fastx_t *fastx, FILE *stream)
{
    nb::SeqTarget seq{&fastx->seq, nullptr, nullptr, 0};
    fastx->streamed_len = 0;
    return read_record(fastx, stream, &seq, true);
}

namespace {

// A record whose sequence goes to sink, its quality kept or only measured.
int read_streamed(nb_fastx_t *fastx, FILE *stream, nb_seq_sink *sink, void *context,
                  bool keep_quality)
{
    nb::SeqTarget seq{nullptr, sink, context, 0};
    seq.spare = &fastx->seq;
    int status = read_record(fastx, stream, &seq, keep_quality);
    fastx->streamed_len = seq.len;
    return status;
}

} // namespace

int nb_fastx_read_streamed(nb_fastx_t *fastx, FILE *stream, nb_seq_sink *sink, void *context)
{
    return read_streamed(fastx, stream, sink, context, false);
}

// The look leaves a read error for the reader, which reports it in its
// own words.  A UTF-8 byte-order mark before the first header is looked
// past, as the readers pass it.
int nb_fastx_begins_fastq(FILE *stream)
{
    static const char mark[3] = {'\xEF', '\xBB', '\xBF'};
    char ahead[4];
    size_t seen = nb::peek_prefix(stream, ahead, sizeof ahead);
    if (seen == 0 && ferror(stream))
        clearerr(stream);
    size_t at = seen >= 3 && memcmp(ahead, mark, 3) == 0 ? 3 : 0;
    return seen > at && ahead[at] == '@';
}

int nb_fastx_read_streamed_qual(nb_fastx_t *fastx, FILE *stream, nb_seq_sink *sink, void *context)
{
    return read_streamed(fastx, stream, sink, context, true);
}

char *nb_fastx_desc(nb_fastx_t *fastx)
{
    return text_of(&fastx->desc);
}

char *nb_fastx_seq(nb_fastx_t *fastx)
{
    return text_of(&fastx->seq);
}

char *nb_fastx_plus(nb_fastx_t *fastx)
{
    return text_of(&fastx->plus);
}

char *nb_fastx_qual(nb_fastx_t *fastx)
{
    return text_of(&fastx->qual);
}

uint64_t nb_fastx_seq_len(const nb_fastx_t *fastx)
{
    return fastx->seq.len + fastx->streamed_len;
}

int nb_fastx_write(const nb_fastx_t *fastx, FILE *stream, size_t line_width)
{
    const nb_text_t &seq = fastx->seq;
    bool ok = true;
    nb::StreamLock lock(stream);
    if (fastx->format == NB_FORMAT_FASTQ) {
        ok = put_line(stream, fastx->desc.text, fastx->desc.len) &&
             put_line(stream, seq.text, seq.len) &&
             put_line(stream, fastx->plus.text, fastx->plus.len) &&
             put_line(stream, fastx->qual.text, fastx->qual.len);
    } else if (fastx->format == NB_FORMAT_FASTA) {
        ok = put_line(stream, fastx->desc.text, fastx->desc.len);
        size_t width = line_width ? line_width : seq.len;
        for (size_t at = 0; ok && at < seq.len; at += width)
            ok = put_line(stream, seq.text + at, seq.len - at < width ? seq.len - at : width);
    }
    return ok ? 0 : EOF;
}

void nb_fastx_free(nb_fastx_t *fastx)
{
    for (int i = 0; i < 4; i++)
        nb::text_free(texts_of(fastx, i));
    fastx->format = 0;
    fastx->streamed_len = 0;
    fastx->where = nb_where_t{};
}
