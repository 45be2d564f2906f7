// Stretches of a FASTA genome in any order: which record serves a seqid,
// found through the index (genome_index.cc) or by scanning on
// (genome_scan.cc), and its bases read by offset in a plain file or taken
// from the record held in a genome read forward.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <htslib/bgzf.h>

#include "genome_internal.h"
#include "remote.h"
#include "lineio.h"

using nb::genome::content_end;
using nb::genome::pread_upto;
using nb::genome::Record;
using nb::genome::Step;

namespace {

// The stdio buffer of a plain genome: 128 KiB stays in cache between the
// read and the scan (1 MiB ran a tenth slower).
constexpr size_t kScanBuffer = size_t{1} << 17;
// The first line of a GFF3 file begins so.
constexpr ssize_t kGff3Mark = 13;

} // namespace

nb_genome::~nb_genome()
{
    if (stream != nullptr)
        fclose(stream);
    else if (fd >= 0)
        close(fd);
    if (bgzf != nullptr)
        bgzf_close(bgzf);
    if (block_fd >= 0)
        close(block_fd);
    free(stream_buffer);
    nb::text_free(&line);
    nb::text_free(&held);
}

Step nb_genome::fail(int status, uint64_t error_line, const char *cause, ...)
{
    int err = status == NB_ERR_FORMAT ? EINVAL : status == NB_ERR_MEMORY ? ENOMEM : errno;
    if (err == 0)
        err = EIO;
    if (cause != nullptr) {
        va_list args;
        va_start(args, cause);
        vsnprintf(where.cause, sizeof where.cause, cause, args);
        va_end(args);
    } else {
        snprintf(where.cause, sizeof where.cause, "%s", strerror(err));
    }
    where.error_line = error_line;
    failure = status;
    errno = err;
    return Step::failed;
}

bool nb_genome::same_as_opened(const struct stat &now) const
{
    return now.st_dev == opened.st_dev && now.st_ino == opened.st_ino &&
           now.st_size == opened.st_size && now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec;
}

bool nb_genome::plain_unchanged() const
{
    struct stat now;
    return !watched || bgzf != nullptr || fd < 0 || (fstat(fd, &now) == 0 && same_as_opened(now));
}

Step nb_genome::changed(const Record &rec)
{
    errno = EIO;
    if (rec.header_line == 0) // a record of the .fai: no line of its own
        return fail(NB_ERR_IO, 0, "the file changed since it was first read");
    return fail(NB_ERR_IO, rec.header_line, "sequence %s changed since it was first read",
                rec.name->c_str());
}

// ---- which record serves a seqid --------------------------------------------

Step nb_genome::use(int64_t r)
{
    // Over the network each look between records would be a request of
    // its own: a remote index is held to the .gzi's last block, the text's
    // length and its age instead (open_remote_bgzf), and to the lines read.
    if (access == NB_GENOME_FAI && remote)
        return Step::done;
    if (access == NB_GENOME_FAI)
        return check_gap(static_cast<size_t>(r)) && check_gap(static_cast<size_t>(r) + 1)
                   ? Step::done
                   : Step::mismatch;
    if (r == pending)
        return scan_body(access == NB_GENOME_STREAM);
    // An empty record has nothing to hold.
    if (access == NB_GENOME_SCAN || r == held_record ||
        records[static_cast<size_t>(r)].length == 0)
        return Step::done;
    return reach_again(r);
}

Step nb_genome::first_with_bases(const std::string &seqid, int64_t *r)
{
    const bool hold = access == NB_GENOME_STREAM;
    if (*r == pending) {
        Step step = scan_body(hold);
        if (step != Step::done)
            return step;
    }
    if (records[static_cast<size_t>(*r)].length != 0)
        return Step::done;
    // Copies the index knows already; all but a pending one are measured.
    const int64_t known = static_cast<int64_t>(records.size());
    for (int64_t k = *r + 1; k < known; k++) {
        if (*records[static_cast<size_t>(k)].name != seqid)
            continue;
        if (k == pending) {
            Step step = scan_body(hold);
            if (step != Step::done)
                return step;
        }
        if (records[static_cast<size_t>(k)].length != 0) {
            *r = k;
            return Step::done;
        }
    }
    // Copies further on.
    while (!complete) {
        Step step = next_header();
        if (step == Step::end)
            break;
        if (step != Step::done)
            return step;
        const int64_t k = pending;
        if (k < known || *records[static_cast<size_t>(k)].name != seqid)
            continue;
        step = scan_body(hold);
        if (step != Step::done)
            return step;
        if (records[static_cast<size_t>(k)].length != 0) {
            *r = k;
            return Step::done;
        }
    }
    return Step::done;
}

Step nb_genome::choose(const std::string &seqid, nb::genome::Answer *answer)
{
    *answer = nb::genome::Answer{};
    int64_t r = -1;
    auto it = names.find(seqid);
    if (it != names.end()) {
        r = it->second;
    } else {
        while (!complete) {
            Step step = next_header();
            if (step == Step::end)
                break;
            if (step != Step::done)
                return step;
            if (*records[static_cast<size_t>(pending)].name == seqid) {
                r = pending;
                break;
            }
        }
    }
    if (r >= 0) {
        // A samtools index holds no empty record, and of records of one
        // name the first it meets: the first copy that has bases.  The
        // scan picks the same, so that an index dropped midway changes
        // nothing.  (A .fai names each record once.)
        if (access != NB_GENOME_FAI) {
            Step step = first_with_bases(seqid, &r);
            if (step != Step::done)
                return step;
        }
    } else {
        // The prefix rule needs every name: an index that does not hold
        // every record of the file cannot give it.
        if (access == NB_GENOME_FAI && !remote && !check_all_gaps())
            return Step::mismatch;
        r = first_with_prefix(seqid);
        answer->by_prefix = r >= 0;
    }
    answer->record = r;
    answer->seq_off = r >= 0 ? records[static_cast<size_t>(r)].seq_off : -1;
    return Step::done;
}

Step nb_genome::find(const char *seqid_text)
{
    current = -1;
    current_by_prefix = 0;
    current_seqid = seqid_text;
    const std::string &seqid = current_seqid;
    nb::genome::Answer answer;
    auto known = answers.find(seqid);
    const bool answered = known != answers.end();
    // The index disagreed with the file: asked again of the file alone.
    auto find_without_index = [&]() {
        // Over the network a failed transfer is no misfit of the index.
        if (remote_errno != 0)
            return transfer_failed();
        if (!drop_fai())
            return fail(NB_ERR_IO, 0, nullptr);
        return find(seqid_text);
    };
    if (answered) {
        answer = known->second;
        if (answer.record < 0 && answer.seq_off >= 0) {
            // Served through a .fai since dropped: the same record again.
            Step step = reach_offset(answer.seq_off, &answer.record);
            if (step != Step::done)
                return step;
            known->second.record = answer.record;
        }
    } else {
        Step step = choose(seqid, &answer);
        if (step == Step::mismatch)
            return find_without_index();
        if (step != Step::done)
            return step;
    }
    if (answer.record >= 0) {
        Step step = use(answer.record);
        if (step == Step::mismatch)
            return find_without_index();
        if (step != Step::done)
            return step;
    }
    if (!answered)
        answers.try_emplace(seqid, answer);
    if (answer.record < 0)
        return Step::end;
    current = answer.record;
    current_by_prefix = !answer.by_prefix ? 0 : answered ? 2 : 1;
    return Step::done;
}

// ---- stretches read by offset ---------------------------------------------

// Holds whole lines line0..line1 of record r, checking that the file has
// the layout the index says.
Step nb_genome::read_lines(int64_t r, int64_t line0, int64_t line1)
{
    const Record &rec = records[static_cast<size_t>(r)];
    const int64_t L = rec.line_bases, W = rec.line_bytes, ends = W - L;
    const int64_t last_len = rec.length - line1 * L < L ? rec.length - line1 * L : L;
    const bool final = (line1 + 1) * L >= rec.length;
    const int64_t start = rec.seq_off + line0 * W;
    const int64_t stop = rec.seq_off + line1 * W + last_len + (final ? 0 : ends);
    const size_t bytes = static_cast<size_t>(stop - start);
    held_record = -1;
    if (!plain_unchanged())
        return changed(rec);
    if (stop > file_size) {
        note_misfit("sequence %s ends past the genome's end", rec.name->c_str());
        return Step::mismatch;
    }
    if (nb::text_reserve(&held, bytes) != 0)
        return fail(NB_ERR_MEMORY, rec.header_line, "stretch too long for memory");
    const int64_t got = read_at(held.text, bytes, start);
    if (got < 0 && remote_errno != 0)
        return transfer_failed();
    if (got < 0) {
        // A block the .gzi leads to that cannot be read: the index does
        // not fit, or the genome is damaged; read forward, it tells which.
        if (bgzf != nullptr)
            return Step::mismatch;
        return fail(NB_ERR_IO, rec.header_line, nullptr);
    }
    if (got != static_cast<int64_t>(bytes)) {
        note_misfit("sequence %s ends before it says", rec.name->c_str());
        return Step::mismatch; // the file ends before the index says
    }
    size_t in = 0, out = 0;
    for (int64_t k = line0; k <= line1; k++) {
        const size_t n = static_cast<size_t>(k == line1 ? last_len : L);
        const char *p = held.text + in;
        bool fits = !((n > 0 && p[0] == '>') || memchr(p, '\n', n) != nullptr);
        if (fits && (k < line1 || !final)) {
            if (ends == 1 && (p[n] != '\n' || (n > 0 && p[n - 1] == '\r')))
                fits = false;
            if (ends == 2 && (p[n] != '\r' || p[n + 1] != '\n'))
                fits = false;
        }
        if (!fits) {
            note_misfit("the lines of sequence %s are not as it says", rec.name->c_str());
            return Step::mismatch;
        }
        memmove(held.text + out, p, n);
        out += n;
        in += n + static_cast<size_t>(ends);
    }
    held.len = out;
    held_first = line0 * L + 1;
    held_record = r;
    return Step::done;
}

// Holds the whole of record r, whose lines are of more than one width.
Step nb_genome::read_whole(int64_t r)
{
    const Record &rec = records[static_cast<size_t>(r)];
    const size_t bytes = static_cast<size_t>(rec.end_off - rec.seq_off);
    held_record = -1;
    if (!plain_unchanged())
        return changed(rec);
    if (nb::text_reserve(&held, bytes) != 0)
        return fail(NB_ERR_MEMORY, rec.header_line, "sequence too long for memory");
    const int64_t got = pread_upto(fd, held.text, bytes, rec.seq_off);
    if (got < 0)
        return fail(NB_ERR_IO, rec.header_line, nullptr);
    if (got != static_cast<int64_t>(bytes)) {
        // Cut short since the scan passed it.
        errno = EIO;
        return fail(NB_ERR_IO, rec.header_line, "sequence %s changed since it was first read",
                    rec.name->c_str());
    }
    size_t in = 0, out = 0;
    while (in < bytes) {
        char *p = held.text + in;
        char *nl = static_cast<char *>(memchr(p, '\n', bytes - in));
        size_t n = nl ? static_cast<size_t>(nl - p) : bytes - in;
        in += n + (nl ? 1 : 0);
        if (nl && n > 0 && p[n - 1] == '\r')
            n--;
        memmove(held.text + out, p, n);
        out += n;
    }
    if (static_cast<int64_t>(out) != rec.length) {
        errno = EIO;
        return fail(NB_ERR_IO, rec.header_line, "sequence %s changed since it was first read",
                    rec.name->c_str());
    }
    held.len = out;
    held_first = 1;
    held_record = r;
    return Step::done;
}

// The line of the file that holds base b (1-based) of record r, for a
// message: the file is read again up to it, so only when something is
// wrong.  0 when it cannot be told.
uint64_t nb_genome::line_of_base(int64_t r, int64_t b)
{
    if (access == NB_GENOME_STREAM) {
        // Only the lines that held a NUL byte were noted.
        for (const nb::genome::NulLine &nul : held_nul_lines)
            if (nul.bases_till >= b)
                return nul.line;
        return 0;
    }
    const Record &rec = records[static_cast<size_t>(r)];
    if (!plain_unchanged())
        return 0;
    // Lines are counted from the header when the scan noted its line, else
    // from the file's start.
    int64_t offset = rec.header_line > 0 ? rec.seq_off : 0;
    uint64_t line = rec.header_line > 0 ? rec.header_line + 1 : 1;
    int64_t bases = 0;
    bool cr_pending = false; // a "\r" that is a base unless a "\n" follows
    char chunk[16384];
    while (offset < file_size) {
        size_t n = static_cast<size_t>(file_size - offset < 16384 ? file_size - offset : 16384);
        if (read_at(chunk, n, offset) != static_cast<int64_t>(n))
            return 0;
        for (size_t i = 0; i < n; i++, offset++) {
            const char c = chunk[i];
            const bool in_record = offset >= rec.seq_off;
            if (c == '\n') {
                line++;
                cr_pending = false;
                continue;
            }
            if (!in_record)
                continue;
            if (cr_pending && ++bases == b)
                return line;
            cr_pending = c == '\r';
            if (!cr_pending && ++bases == b)
                return line;
        }
    }
    return 0;
}

Step nb_genome::fetch(int64_t first, int64_t last, const char **bases, size_t *len)
{
    static const char nothing[1] = "";
    *bases = nothing;
    *len = 0;
    if (current < 0)
        return Step::done;
    const Record &rec = records[static_cast<size_t>(current)];
    const int64_t asked_first = first, asked_last = last;
    if (first < 1)
        first = 1;
    if (last > rec.length)
        last = rec.length;
    if (first > last)
        return Step::done;
    if (held_record != current || first < held_first ||
        last >= held_first + static_cast<int64_t>(held.len)) {
        Step step;
        if (access == NB_GENOME_STREAM) {
            // The record in use is always held whole.
            errno = EIO;
            step = fail(NB_ERR_IO, rec.header_line, "sequence %s is no longer held",
                        rec.name->c_str());
        } else if (rec.line_bases == 0) {
            step = read_whole(current);
        } else {
            step = read_lines(current, (first - 1) / rec.line_bases, (last - 1) / rec.line_bases);
        }
        if (step == Step::mismatch) {
            if (access != NB_GENOME_FAI) {
                errno = EIO;
                return fail(NB_ERR_IO, rec.header_line,
                            "sequence %s changed since it was first read", rec.name->c_str());
            }
            if (remote_errno != 0)
                return transfer_failed();
            if (!drop_fai())
                return fail(NB_ERR_IO, 0, nullptr);
            std::string seqid = current_seqid;
            step = find(seqid.c_str());
            if (step != Step::done)
                return step == Step::end ? Step::done : step;
            return fetch(asked_first, asked_last, bases, len);
        }
        if (step != Step::done)
            return step;
    }
    const char *p = held.text + (first - held_first);
    size_t n = static_cast<size_t>(last - first + 1);
    if (const char *nul = static_cast<const char *>(memchr(p, '\0', n))) {
        const int64_t at = first + (nul - p);
        return fail(NB_ERR_FORMAT, line_of_base(current, at), "NUL byte in sequence %s",
                    rec.name->c_str());
    }
    *bases = p;
    *len = n;
    return Step::done;
}

// ---- the public calls -------------------------------------------------------

namespace {

// The status a public call returns for how its step went.
int status_of(const nb_genome_t *genome, Step step)
{
    switch (step) {
    case Step::done:
        return NB_RECORD;
    case Step::end:
        return NB_END;
    case Step::mismatch: // never leaves the lookups: the .fai is dropped there
    case Step::failed:
        break;
    }
    return genome->failure != NB_RECORD ? genome->failure : NB_ERR_IO;
}

// Opens a plain FASTA file as a stream of our own with a large buffer:
// fd is then the stream's.  False with errno set.
bool open_plain(nb_genome_t *g, int fd)
{
    g->stream_buffer = static_cast<char *>(malloc(kScanBuffer));
    g->stream = g->stream_buffer ? fdopen(fd, "r") : nullptr;
    if (g->stream == nullptr) {
        if (g->stream_buffer == nullptr)
            errno = ENOMEM;
        return false;
    }
    g->fd = fd;
    setvbuf(g->stream, g->stream_buffer, _IOFBF, kScanBuffer);
    return true;
}

} // namespace

extern "C" {

nb_genome_t *nb_genome_open(const char *path, nb_genome_opener_t opener)
{
    return nb_genome_open_with(path, opener, nullptr, nullptr);
}

nb_genome_t *nb_genome_open_with(const char *path, nb_genome_opener_t opener, const char *fai,
                                 const char *gzi)
{
    nb_genome_t *g = new (std::nothrow) nb_genome;
    if (g == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        g->path = path;
        g->opener = opener ? opener : fopen;
        // What cannot be looked at (such as "-", which the opener may take
        // for standard input) is left to the opener.
        struct stat st;
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
            // A plain FASTA file is read by offset; anything else in a
            // regular file (a compressed genome) through the opener.
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0 || fstat(fd, &st) != 0) {
                int saved = errno;
                if (fd >= 0)
                    close(fd);
                delete g;
                errno = saved;
                return nullptr;
            }
            char head[4096];
            ssize_t got;
            while ((got = pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR)
                ;
            int64_t i = 0;
            while (i < got && (head[i] == '\n' || head[i] == '\r'))
                i++;
            // An annotation whose genome follows its ##FASTA line is
            // scanned as a plain genome, passing over the annotation.
            const bool annotation =
                got >= kGff3Mark && memcmp(head, "##gff-version", kGff3Mark) == 0;
            if (S_ISREG(st.st_mode) && got >= 0 && (i == got || head[i] == '>' || annotation)) {
                if (!open_plain(g, fd)) {
                    int saved = errno;
                    close(fd);
                    delete g;
                    errno = saved;
                    return nullptr;
                }
                g->file_size = st.st_size;
                g->opened = st;
                g->watched = true;
                if (!annotation)
                    g->load_fai(st);
                return g;
            }
            close(fd);
            g->can_reopen = S_ISREG(st.st_mode);
            g->opened = st;
            g->watched = g->can_reopen;
            // A bgzip genome with its .fai and .gzi is read by offset.
            if (g->can_reopen && got >= 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
                static_cast<unsigned char>(head[1]) == 0x8b && g->open_bgzf(st))
                return g;
        }
        if (remote::is_url(path)) {
            // A bgzip genome with its .fai and .gzi is read by offset, a
            // request for each stretch; any other is fetched forward, and
            // again from its start when a lookup goes back.
            if (g->open_remote_bgzf(fai, gzi))
                return g;
            g->can_reopen = true;
            if (!g->open_failure.empty())
                return g; // nb_genome_check tells it
        }
        g->access = NB_GENOME_STREAM;
        g->stream = g->opener(path, "r");
        if (g->stream == nullptr) {
            int saved = errno;
            delete g;
            errno = saved;
            return nullptr;
        }
        return g;
    } catch (const std::bad_alloc &) {
        delete g;
        errno = ENOMEM;
        return nullptr;
    }
}

int nb_genome_check(nb_genome_t *genome)
{
    genome->clear_error();
    if (!genome->open_failure.empty()) {
        genome->fail(NB_ERR_IO, 0, "%s", genome->open_failure.c_str());
        errno = genome->open_errno;
        return NB_ERR_IO;
    }
    if (genome->access == NB_GENOME_FAI)
        return NB_RECORD; // a plain file that begins with '>', and its index
    if (genome->next_record > 0 || genome->pending >= 0)
        return NB_RECORD;
    return status_of(genome, genome->first_header());
}

int nb_genome_find(nb_genome_t *genome, const char *seqid)
{
    genome->clear_error();
    if (!genome->open_failure.empty())
        return nb_genome_check(genome);
    try {
        return status_of(genome, genome->find(seqid));
    } catch (const std::bad_alloc &) {
        genome->current = -1;
        genome->fail(NB_ERR_MEMORY, 0, "no memory for the index");
        return NB_ERR_MEMORY;
    }
}

const char *nb_genome_name(const nb_genome_t *genome)
{
    if (genome->current < 0)
        return "";
    return genome->records[static_cast<size_t>(genome->current)].name->c_str();
}

int64_t nb_genome_length(const nb_genome_t *genome)
{
    if (genome->current < 0)
        return 0;
    return genome->records[static_cast<size_t>(genome->current)].length;
}

int nb_genome_by_prefix(const nb_genome_t *genome)
{
    return genome->current >= 0 ? genome->current_by_prefix : 0;
}

int nb_genome_fetch(nb_genome_t *genome, int64_t first, int64_t last, const char **bases,
                    size_t *len)
{
    genome->clear_error();
    try {
        int status = status_of(genome, genome->fetch(first, last, bases, len));
        if (status != NB_RECORD)
            *len = 0;
        return status;
    } catch (const std::bad_alloc &) {
        *len = 0;
        genome->fail(NB_ERR_MEMORY, 0, "no memory for the index");
        return NB_ERR_MEMORY;
    }
}

const char *nb_genome_warning(nb_genome_t *genome)
{
    if (genome->warning.empty() || genome->warning_taken)
        return nullptr;
    genome->warning_taken = true;
    return genome->warning.c_str();
}

const nb_where_t *nb_genome_where(const nb_genome_t *genome)
{
    return &genome->where;
}

int nb_genome_access(const nb_genome_t *genome)
{
    return genome->access;
}

FILE *nb_genome_stream(const nb_genome_t *genome)
{
    return genome->access == NB_GENOME_STREAM ? genome->stream : nullptr;
}

int nb_genome_close(nb_genome_t *genome)
{
    if (genome == nullptr)
        return 0;
    int status = 0;
    if (genome->stream != nullptr) {
        status = fclose(genome->stream);
        genome->stream = nullptr;
        genome->fd = -1;
    }
    delete genome;
    return status;
}

} // extern "C"
