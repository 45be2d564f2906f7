// The forward scan of a FASTA genome, on the line reader's core: header
// lines enter records into the index; a record's lines are counted (and,
// in a plain file, their layout noted so that stretches can be read by
// offset later) or, in a genome read forward, held for the lookups.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "genome_internal.h"
#include "remote.h"
#include "lineio.h"

using nb::genome::Layout;
using nb::genome::Step;

namespace {

// Where the bases of a held record go: appended to the genome's held text.
struct Hold {
    nb_text_t *held;
    bool out_of_memory;
};

void keep_bases(void *context, const char *bases, size_t n)
{
    Hold *hold = static_cast<Hold *>(context);
    nb_text_t *held = hold->held;
    if (hold->out_of_memory || nb::text_reserve(held, held->len + n) != 0) {
        hold->out_of_memory = true;
        return;
    }
    memcpy(held->text + held->len, bases, n);
    held->len += n;
}

// Passes the lines of a record up to the next header or the end, noting
// each in layout and its bases in *total.  Most lines wait whole in the
// stream's buffer and are taken there, one search each: an index scan of
// a genome is mostly this.  The rest (a line across the buffer's end, or
// every line where the buffer cannot be looked into) go through the line
// reader one at a time.  Returns NB_RECORD or NB_ERR_IO (recorded).
int pass_lines(nb::Reader *r, Layout *layout, int64_t *total)
{
    FILE *stream = r->stream;
    for (;;) {
        if constexpr (nb::Source::kWindow) {
            nb::Window w = nb::Source::window(stream);
            char *p = w.next;
            uint64_t lines = 0;
            while (p < w.end && *p != '>') {
                char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(w.end - p)));
                if (nl == nullptr)
                    break;
                int64_t n = nl - p;
                const int64_t bytes = n + 1;
                if (n > 0 && nl[-1] == '\r')
                    n--;
                layout->line(n, bytes);
                *total += n;
                p = nl + 1;
                lines++;
            }
            nb::Source::consume_to(stream, p);
            r->where->line += lines;
            if (p < w.end && *p == '>')
                return NB_RECORD;
        }
        int c = nb::Source::peek(stream);
        if (c == '>')
            return NB_RECORD;
        if (c == EOF)
            return r->end_status() == NB_ERR_IO ? NB_ERR_IO : NB_RECORD;
        uint64_t bases, bytes;
        int got = r->count_line(&bases, &bytes);
        if (got == NB_ERR_IO)
            return NB_ERR_IO;
        if (got == NB_RECORD) {
            layout->line(static_cast<int64_t>(bases), static_cast<int64_t>(bytes));
            *total += static_cast<int64_t>(bases);
        }
    }
}

} // namespace

void nb_genome::restart_scan()
{
    next_record = 0;
    pending = -1;
    where.line = 0;
    if (fd >= 0) {
        // A plain file is the same stream from its start.
        clearerr(stream);
        fseeko(stream, 0, SEEK_SET);
    }
}

// Blank lines come before the first header; a sequence ends at the next
// one or passes its blank lines itself, so any other text met here stands
// before the first record.
Step nb_genome::first_header()
{
    nb::Reader r(stream, &where);
    r.skip_byte_order_mark();
    if (next_record == 0 && where.line == 0) {
        // A GFF3 annotation holds its genome after a ##FASTA line.
        char mark[13];
        if (nb::peek_prefix(stream, mark, sizeof mark) == sizeof mark &&
            memcmp(mark, "##gff-version", sizeof mark) == 0) {
            for (;;) {
                const size_t n = nb::peek_prefix(stream, mark, 7);
                if (n == 0) {
                    if (r.end_status() == NB_ERR_IO)
                        return failed(NB_ERR_IO);
                    return fail(NB_ERR_FORMAT, 0, "annotation without a ##FASTA section");
                }
                const bool fasta = n == 7 && memcmp(mark, "##FASTA", 7) == 0;
                if (r.skip_line() == NB_ERR_IO)
                    return failed(NB_ERR_IO);
                if (fasta)
                    break;
            }
        }
    }
    for (;;) {
        char ahead[2];
        size_t n = nb::peek_prefix(stream, ahead, sizeof ahead);
        if (n == 0) {
            if (r.end_status() == NB_ERR_IO)
                return failed(NB_ERR_IO);
            Step step = check_size();
            return step == Step::done ? Step::end : step;
        }
        if (ahead[0] == '>')
            return Step::done;
        if (ahead[0] != '\n' && !(n == 2 && ahead[0] == '\r' && ahead[1] == '\n'))
            return fail(NB_ERR_FORMAT, where.line + 1, "text before the first '>' header%s",
                        where.line == 0 ? r.fastq_hint() : "");
        if (r.skip_line() == NB_ERR_IO)
            return failed(NB_ERR_IO);
    }
}

// Passes the record in hand, when there is one, and reads the next
// header: as scan_header.
Step nb_genome::next_header()
{
    if (pending >= 0) {
        Step step = scan_body(false);
        if (step != Step::done)
            return step;
    }
    return scan_header();
}

Step nb_genome::scan_header()
{
    Step step = first_header();
    if (step == Step::end && next_record >= static_cast<int64_t>(records.size()))
        complete = true;
    if (step != Step::done)
        return step;
    nb::Reader r(stream, &where);
    // The name is the header's first word; the rest is passed over, a NUL
    // byte too (nothing of it is written).
    line.len = 0;
    nb::Met met = nb::append_until(stream, &line, '\n');
    if (met == nb::Met::failure)
        return failed(r.fail_io());
    if (met == nb::Met::no_memory)
        return fail(NB_ERR_MEMORY, where.line + 1, "header line too long for memory");
    where.line++;
    int64_t k = next_record++;
    if (k < static_cast<int64_t>(records.size())) {
        // Read again (a compressed file opened anew): the same records.
        if (nb::genome::header_name(line.text + 1, line.len - 1) != *records[static_cast<size_t>(k)].name) {
            errno = EIO;
            return fail(NB_ERR_IO, where.line, "the file changed since it was first read");
        }
    } else {
        int64_t seq_off = -1;
        if (fd >= 0 && (seq_off = ftello(stream)) < 0)
            return fail(NB_ERR_IO, where.line, nullptr);
        // A forward-read stream that can seek (a compressed file through
        // qx_fopen) is read again from here; one that cannot says -1.
        if (fd < 0)
            seq_off = ftello(stream);
        auto entry = names.try_emplace(nb::genome::header_name(line.text + 1, line.len - 1), k);
        records.push_back({&entry.first->first, seq_off, -1, -1, 0, 0, where.line});
    }
    pending = k;
    return Step::done;
}

Step nb_genome::scan_body(bool hold)
{
    const int64_t k = pending;
    pending = -1;
    Layout layout;
    int64_t total = 0, end_off = -1;
    nb::Reader r(stream, &where);
    if (fd >= 0) {
        // A plain file: every line's width and line end are noted, so that
        // a stretch of lines of one width is read by offset later.
        int status = pass_lines(&r, &layout, &total);
        if (status != NB_RECORD)
            return failed(status);
        if ((end_off = ftello(stream)) < 0)
            return fail(NB_ERR_IO, where.line, nullptr);
        // The last record ends with the file, which must not have shrunk
        // under it.
        if (feof(stream)) {
            Step step = check_size();
            if (step != Step::done)
                return step;
        }
    } else {
        // A genome read forward: the lines are joined, held or counted.
        Hold keep{&held, false};
        nb::SeqTarget target{nullptr, hold ? keep_bases : nullptr, &keep, 0};
        target.spare = &line;
        if (hold) {
            held_record = -1;
            held.len = 0;
            held_nul_lines.clear();
        }
        for (;;) {
            int status = r.take_lines_until_marker(&target, '>', '>');
            if (status == NB_RECORD)
                break;
            if (status != NB_ERR_FORMAT)
                return failed(status);
            // A NUL byte, its line taken whole: the fetch whose stretch
            // holds it says so, naming that line.
            if (hold)
                held_nul_lines.push_back({where.error_line, static_cast<int64_t>(target.len)});
            where.error_line = 0;
            where.cause[0] = '\0';
        }
        if (keep.out_of_memory)
            return fail(NB_ERR_MEMORY, records[static_cast<size_t>(k)].header_line,
                        "sequence too long for memory");
        total = static_cast<int64_t>(target.len);
    }
    Record &rec = records[static_cast<size_t>(k)];
    if (rec.length < 0) {
        rec.length = total;
        rec.end_off = end_off;
        rec.line_bases = layout.mixed ? 0 : layout.bases;
        rec.line_bytes = layout.mixed ? 0 : layout.bytes;
    } else if (rec.length != total) {
        // Read again (a compressed file opened anew), it is another file.
        errno = EIO;
        return fail(NB_ERR_IO, rec.header_line, "sequence %s changed since it was first read",
                    rec.name->c_str());
    }
    if (hold) {
        held_record = k;
        held_first = 1;
    }
    return Step::done;
}

Step nb_genome::check_size()
{
    if (fd < 0)
        return Step::done;
    off_t at = ftello(stream);
    if (at < 0)
        return fail(NB_ERR_IO, where.line, nullptr);
    if (at == file_size)
        return Step::done;
    errno = EIO;
    return fail(NB_ERR_IO, 0, "the file changed since it was first read");
}

Step nb_genome::reach_offset(int64_t seq_off, int64_t *r)
{
    // Records enter the index in the file's order, so by offset too.
    size_t lo = 0, hi = records.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (records[mid].seq_off < seq_off)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < records.size() && records[lo].seq_off == seq_off) {
        *r = static_cast<int64_t>(lo);
        return Step::done;
    }
    while (!complete && (records.empty() || records.back().seq_off < seq_off)) {
        Step step = next_header();
        if (step == Step::end)
            break;
        if (step != Step::done)
            return step;
        if (records[static_cast<size_t>(pending)].seq_off == seq_off) {
            *r = pending;
            return Step::done;
        }
    }
    // The header the index pointed at, and checked, is gone.
    errno = EIO;
    return fail(NB_ERR_IO, 0, "the file changed since it was first read");
}

Step nb_genome::reach_again(int64_t r)
{
    const Record &rec = records[static_cast<size_t>(r)];
    if (rec.seq_off >= 0) {
        clearerr(stream);
        if (fseeko(stream, rec.seq_off, SEEK_SET) == 0) {
            next_record = r + 1;
            pending = r;
            where.line = rec.header_line;
            return scan_body(true);
        }
    }
    if (!can_reopen) {
        errno = ESPIPE;
        return fail(NB_ERR_IO, rec.header_line,
                    "sequence %s was passed in a stream that cannot be read again",
                    rec.name->c_str());
    }
    // Opened again by its name: the name must still lead to the file first
    // read, or the records found again may hold other bases.
    // A remote genome is fetched again; its server keeps no inode.
    struct stat now;
    const bool remote_file = remote::is_url(path.c_str());
    if (!remote_file && stat(path.c_str(), &now) != 0)
        return fail(NB_ERR_IO, 0, nullptr);
    if (!remote_file && watched && !same_as_opened(now))
        return changed(rec);
    FILE *again = opener(path.c_str(), "r");
    if (again == nullptr)
        return fail(NB_ERR_IO, 0, nullptr);
    fclose(stream);
    stream = again;
    restart_scan();
    for (;;) {
        Step step = scan_header();
        if (step == Step::end) {
            errno = EIO;
            return fail(NB_ERR_IO, where.line,
                        "sequence %s is gone from the file since it was first read",
                        rec.name->c_str());
        }
        if (step != Step::done)
            return step;
        step = scan_body(pending == r);
        if (step != Step::done || held_record == r)
            return step;
    }
}
