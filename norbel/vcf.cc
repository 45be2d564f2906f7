// Single-sample VCF: the header kept in a stream in memory, then call
// lines kept whole for writing back.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "compat.h"
#include "lineio.h"
#include "norbel.h"
#include "number.h"
#include "simd/simd.h"

namespace {

// Fills chrom and pos from the call line; the line itself is left whole.
// Returns NB_RECORD, or an error recorded in r.
int parse_call(nb::Reader *r, nb_vcf_t *vcf)
{
    const char *line = vcf->line.text;
    const char *end = line + vcf->line.len;
    const char *tabs[7];
    const char *at = line;
    for (int i = 0; i < 7; i++) {
        at = static_cast<const char *>(memchr(at, '\t', static_cast<size_t>(end - at)));
        if (!at)
            return r->fail(NB_ERR_FORMAT, r->current_line(),
                           "%d tab-separated columns, not at least eight", i + 1);
        tabs[i] = at++;
    }
    int64_t pos;
    if (!nb::parse_count(tabs[0] + 1, static_cast<size_t>(tabs[1] - tabs[0] - 1), &pos))
        return r->fail_here(NB_ERR_FORMAT, "POS is not a number");
    vcf->pos = pos;
    if (nb::text_assign(&vcf->chrom_buf, line, static_cast<size_t>(tabs[0] - line)) != 0)
        return r->fail_here(NB_ERR_MEMORY, "no memory for CHROM");
    vcf->chrom = vcf->chrom_buf.text;
    return NB_RECORD;
}

// The common call, kept short: a well-formed line that waits whole in the
// stream's buffer is found, checked and taken in one look at its bytes
// (line_tabs), for its end, a NUL and its first seven tabs together,
// instead of a pass for each.  Returns false, having consumed nothing, for
// anything else (a '#' or blank line, a fault, a line across the buffer's
// end, a build whose stream buffer is closed to us): the general path
// then reads it and says what is wrong.
bool take_plain_call(nb::Reader *r, nb_vcf_t *vcf)
{
    nb::Window w = nb::Source::window(r->stream);
    char *p = w.next;
    if (p >= w.end || *p == '#' || *p == '\n' || *p == '\r')
        return false;
    size_t avail = static_cast<size_t>(w.end - p), tabs[7];
    unsigned found;
    size_t len = nb::simd::kernels().line_tabs(p, avail, tabs, 7, &found);
    if (len == avail || p[len] != '\n' || found < 7)
        return false;
    int64_t pos;
    if (!nb::parse_count(p + tabs[0] + 1, tabs[1] - tabs[0] - 1, &pos))
        return false;
    size_t chrom_len = tabs[0];
    if (nb::text_reserve(&vcf->line, len) != 0 || nb::text_reserve(&vcf->chrom_buf, chrom_len) != 0)
        return false;
    memcpy(vcf->line.text, p, len);
    vcf->line.len = len;
    vcf->line.text[len] = '\0';
    // CHROM is a few bytes: a call to memcpy would cost more than the copy.
    for (size_t i = 0; i < chrom_len; i++)
        vcf->chrom_buf.text[i] = p[i];
    vcf->chrom_buf.len = chrom_len;
    vcf->chrom_buf.text[chrom_len] = '\0';
    vcf->chrom = vcf->chrom_buf.text;
    vcf->pos = pos;
    nb::Source::consume_to(r->stream, p + len + 1);
    r->where->line++;
    return true;
}

// The header stream: a growable block of memory behind a read-write FILE.
// Headers are kilobytes to a few megabytes, and needing no temporary file
// lets a filter run where /tmp is full or read-only.
struct MemoryFile {
    char *data = nullptr;
    size_t len = 0, cap = 0;
    compat::file_offset pos = 0;
};

ssize_t memory_read(void *cookie, char *buf, size_t size)
{
    auto *m = static_cast<MemoryFile *>(cookie);
    size_t at = static_cast<size_t>(m->pos);
    size_t n = at >= m->len ? 0 : m->len - at < size ? m->len - at : size;
    // An empty header has no block at all, and memcpy takes no null pointer.
    if (n > 0)
        memcpy(buf, m->data + at, n);
    m->pos += static_cast<compat::file_offset>(n);
    return static_cast<ssize_t>(n);
}

ssize_t memory_write(void *cookie, const char *buf, size_t size)
{
    auto *m = static_cast<MemoryFile *>(cookie);
    size_t at = static_cast<size_t>(m->pos);
    size_t need = at + size;
    if (need > m->cap) {
        size_t cap = m->cap ? m->cap : 4096;
        while (cap < need)
            cap *= 2;
        char *grown = static_cast<char *>(realloc(m->data, cap));
        if (!grown) {
            errno = ENOMEM;
            return -1;
        }
        m->data = grown;
        m->cap = cap;
    }
    if (at > m->len)
        memset(m->data + m->len, 0, at - m->len);
    memcpy(m->data + at, buf, size);
    m->pos += static_cast<compat::file_offset>(size);
    if (need > m->len)
        m->len = need;
    return static_cast<ssize_t>(size);
}

int memory_seek(void *cookie, compat::file_offset *offset, int whence)
{
    auto *m = static_cast<MemoryFile *>(cookie);
    compat::file_offset base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : static_cast<compat::file_offset>(m->len);
    if (*offset < -base) {
        errno = EINVAL;
        return -1;
    }
    m->pos = base + *offset;
    *offset = m->pos;
    return 0;
}

int memory_close(void *cookie)
{
    auto *m = static_cast<MemoryFile *>(cookie);
    free(m->data);
    delete m;
    return 0;
}

FILE *memory_file()
{
    // A C library that makes no stream over our calls still has tmpfile.
    if (!compat::kCookieStreams)
        return tmpfile();
    auto *m = new (std::nothrow) MemoryFile;
    if (!m) {
        errno = ENOMEM;
        return nullptr;
    }
    compat::CookieCalls io;
    io.read = memory_read;
    io.write = memory_write;
    io.seek = memory_seek;
    io.close = memory_close;
    FILE *stream = compat::open_cookie(m, "w+", io);
    if (!stream) {
        delete m;
        errno = ENOMEM;
    }
    return stream;
}

// Copies the header lines ("##...") of r's stream into a new memory
// stream, counting them, and hands it back at its start; NULL with errno
// set when the input fails or memory runs out.
FILE *read_header(nb::Reader *r)
{
    FILE *header = memory_file();
    if (!header)
        return nullptr;
    nb_text_t line = {nullptr, 0, 0};
    bool failed = false;
    char prefix[2];
    r->skip_byte_order_mark();
    // A blank line among the header lines is kept with them: taken for the
    // column-heading line, it would cut the header short.
    for (size_t n; !failed && (n = nb::peek_prefix(r->stream, prefix, 2)) > 0;) {
        bool meta = n == 2 && prefix[0] == '#' && prefix[1] == '#';
        bool blank = prefix[0] == '\n' || (n == 2 && prefix[0] == '\r' && prefix[1] == '\n');
        if (!meta && !blank)
            break;
        line.len = 0;
        nb::Met got = nb::append_until(r->stream, &line, '\n');
        if (got == nb::Met::delimiter)
            line.text[line.len++] = '\n'; // the NUL's place: no copy needed
        failed = got == nb::Met::failure || got == nb::Met::no_memory ||
                 fwrite(line.text, 1, line.len, header) != line.len;
        r->where->line++;
    }
    if (!failed && r->end_status() == NB_ERR_IO)
        failed = true;
    nb::text_free(&line);
    if (failed || fflush(header) != 0 || fseeko(header, 0, SEEK_SET) != 0) {
        int saved = errno;
        fclose(header);
        errno = saved;
        return nullptr;
    }
    return header;
}

} // namespace

int nb_vcf_init(nb_vcf_t *vcf)
{
    vcf->chrom = nb::empty_string;
    vcf->pos = 0;
    vcf->line = nb_text_t{nullptr, 0, 0};
    vcf->chrom_buf = nb_text_t{nullptr, 0, 0};
    vcf->where = nb_where_t{};
    return 0;
}

FILE *nb_vcf_skip_header(FILE *stream)
{
    nb_where_t where{};
    nb::Reader r(stream, &where);
    return read_header(&r);
}

FILE *nb_vcf_read_header(nb_vcf_t *vcf, FILE *stream)
{
    nb::Reader r(stream, &vcf->where);
    return read_header(&r);
}

int nb_vcf_read_ss_call(nb_vcf_t *vcf, FILE *stream, size_t max_line)
{
    (void)max_line;
    nb::Reader r(stream, &vcf->where);
    vcf->chrom = nb::text_clear(&vcf->chrom_buf) == 0 ? vcf->chrom_buf.text : nb::empty_string;
    vcf->pos = 0;
    if (r.ended())
        return r.finish(NB_END);
    if (take_plain_call(&r, vcf))
        return NB_RECORD;
    for (;;) {
        int c = nb::peek(stream);
        if (c == EOF)
            return r.finish(r.end_status());
        if (c == '#') {
            // Header and column-heading lines are never calls.
            if (r.skip_line() == NB_ERR_IO)
                return NB_ERR_IO;
            continue;
        }
        if (nb::text_clear(&vcf->line) != 0)
            return r.finish(r.skip_line_without_memory());
        // The line is kept byte for byte ("\r" included) for writing back.
        nb::Met got = nb::append_until(stream, &vcf->line, '\n');
        if (got == nb::Met::failure)
            return r.fail_io();
        r.where->line++;
        if (got == nb::Met::no_memory)
            return r.fail_here(NB_ERR_MEMORY, "line too long for memory");
        // Blank lines are passed over.
        if (vcf->line.len == 0 || (vcf->line.len == 1 && vcf->line.text[0] == '\r'))
            continue;
        int status = nb::has_nul(&vcf->line, 0) ? r.fail_here(NB_ERR_FORMAT, "NUL byte in line")
                                                : parse_call(&r, vcf);
        if (status != NB_RECORD) {
            vcf->chrom = vcf->chrom_buf.cap ? vcf->chrom_buf.text : nb::empty_string;
            vcf->chrom[0] = '\0';
            vcf->pos = 0;
        }
        return status;
    }
}

int nb_vcf_write_ss_call(const nb_vcf_t *vcf, FILE *stream, size_t max_line)
{
    (void)max_line;
    const nb_text_t &line = vcf->line;
    if (line.cap == 0)
        return 0;
    // The newline goes where the NUL stands, so the call is one write.
    line.text[line.len] = '\n';
    size_t written = fwrite(line.text, 1, line.len + 1, stream);
    line.text[line.len] = '\0';
    return written == line.len + 1 ? 0 : EOF;
}

// The header for the calls to come: header's bytes (what the reader kept)
// and then the '#' lines still waiting at the head of stream.
int nb_vcf_write_header(nb_vcf_t *vcf, FILE *header, FILE *stream, FILE *out)
{
    char block[8192];
    for (size_t n; (n = fread(block, 1, sizeof block, header)) > 0;)
        if (fwrite(block, 1, n, out) != n)
            return EOF;
    nb_text_t line{nullptr, 0, 0};
    int status = 0;
    while (status == 0 && nb::peek(stream) == '#') {
        if (nb::text_clear(&line) != 0)
            break;
        nb::Met got = nb::append_until(stream, &line, '\n');
        if (got == nb::Met::failure || got == nb::Met::no_memory)
            break;
        vcf->where.line++;
        line.text[line.len] = '\n';
        if (fwrite(line.text, 1, line.len + 1, out) != line.len + 1)
            status = EOF;
    }
    nb::text_free(&line);
    return status;
}

void nb_vcf_free(nb_vcf_t *vcf)
{
    nb::text_free(&vcf->line);
    nb::text_free(&vcf->chrom_buf);
    vcf->chrom = nb::empty_string;
    vcf->pos = 0;
}
