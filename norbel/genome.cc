// Stretches of a FASTA genome in any order: an index of where each record
// begins and how its lines are laid out, built as the file is scanned or
// read from a samtools .fai, and stretches read by offset; a genome that
// cannot seek (compressed, a pipe) is read forward, one record held.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bytescan.h"
#include "norbel.h"

namespace {

// Bytes read at a time by the scan: 128 KiB stays in cache between the
// read and the scan (1 MiB ran a tenth slower).
constexpr size_t kChunk = size_t{1} << 17;
// What lies between two records of a .fai (line end, blank lines, the next
// header line) is read whole to check it; more than this is not believed.
constexpr int64_t kMaxGap = int64_t{1} << 20;
// A .fai larger than this is not one.
constexpr int64_t kMaxFai = int64_t{1} << 30;

struct Record {
    const std::string *name; // the key of the names map
    int64_t seq_off;         // first byte after the header line
    int64_t end_off;         // first byte after the record; -1 from a .fai
    int64_t length;          // bases; -1 until the record is scanned
    int64_t line_bases;      // bases of every line but the last; 0: mixed
    int64_t line_bytes;      // the same lines with their line ends
};

// The line layout of one record as its lines pass: fixed-width lines, a
// last one no longer, nothing after it but blank lines.
struct Layout {
    int64_t bases = 0, bytes = 0;
    bool ended = false, mixed = false;

    void line(int64_t n, int64_t b)
    {
        if (mixed)
            return;
        if (ended) {
            mixed = n > 0;
            return;
        }
        if (bytes == 0) {
            if (n == 0)
                ended = true;
            else
                bases = n, bytes = b;
            return;
        }
        if (n == bases && b == bytes)
            return;
        if (n <= bases)
            ended = true;
        else
            mixed = true;
    }
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The first word of a header line after its '>'.
std::string header_name(const char *line, size_t n)
{
    size_t i = 0;
    while (i < n && !is_space(line[i]))
        i++;
    return std::string(line, i);
}

// Reads exactly n bytes at offset; false on a short read (errno EIO) or an
// error (errno from pread).
bool pread_all(int fd, char *to, size_t n, int64_t offset)
{
    while (n > 0) {
        ssize_t got = pread(fd, to, n, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0) {
            errno = EIO;
            return false;
        }
        to += got, n -= static_cast<size_t>(got), offset += got;
    }
    return true;
}

bool parse_count(const char *p, const char *end, int64_t *value)
{
    if (p == end || end - p > 18)
        return false;
    int64_t v = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
    }
    *value = v;
    return true;
}

// Where the bases of a record with fixed-width lines end.
int64_t content_end(const Record &r)
{
    if (r.length <= 0)
        return r.seq_off;
    int64_t i = r.length - 1;
    return r.seq_off + i / r.line_bases * r.line_bytes + i % r.line_bases + 1;
}

// The sign that a fetched stretch does not match the file: the index was
// wrong (or the file changed under the scan).
constexpr int kMismatch = 1;

} // namespace

struct nb_genome {
    std::string path;
    nb_genome_opener_t opener = nullptr;
    int fd = -1;            // a plain file, read by offset
    FILE *stream = nullptr; // anything else, read forward
    bool can_reopen = false;
    int access = NB_GENOME_SCAN;
    int64_t file_size = 0;

    // The index: every record met so far, or every record of the .fai.
    std::vector<Record> records;
    std::unordered_map<std::string, int64_t> names; // first record of each name
    bool complete = false;                          // every record is in it
    std::vector<char> gap_checked;                  // .fai: per gap before record k

    // The scan: buf[pos, end) are the bytes at offset off + pos.
    char *buf = nullptr;
    size_t pos = 0, end = 0;
    int64_t off = 0;
    int64_t next_record = 0; // number of the record whose header comes next
    int64_t pending = -1;    // a record whose header was read, its lines not yet

    // The sequence in use, and the bases held: held[0, held_len) are bases
    // held_first.. (1-based) of record held_record.
    int64_t current = -1;
    std::string current_seqid;
    char *held = nullptr;
    size_t held_len = 0, held_cap = 0;
    int64_t held_first = 1, held_record = -1;

    // The last lookup that needed the whole index (no record of that name).
    std::string miss_seqid;
    int64_t miss_record = -2;

    ~nb_genome()
    {
        if (fd >= 0)
            close(fd);
        if (stream != nullptr)
            fclose(stream);
        free(buf);
        free(held);
    }

    bool reserve_held(size_t n)
    {
        if (n <= held_cap)
            return true;
        size_t cap = held_cap ? held_cap : 4096;
        while (cap < n)
            cap *= 2;
        char *p = static_cast<char *>(realloc(held, cap));
        if (p == nullptr) {
            errno = ENOMEM;
            return false;
        }
        held = p, held_cap = cap;
        return true;
    }

    // ---- the scan ------------------------------------------------------

    // Keeps the unread bytes and reads more after them.  Returns how many
    // bytes came (0 at the end) or NB_ERR_IO.
    int64_t fill()
    {
        if (buf == nullptr) {
            buf = static_cast<char *>(malloc(kChunk));
            if (buf == nullptr) {
                errno = ENOMEM;
                return NB_ERR_MEMORY;
            }
        }
        if (pos > 0) {
            memmove(buf, buf + pos, end - pos);
            off += static_cast<int64_t>(pos);
            end -= pos;
            pos = 0;
        }
        size_t room = kChunk - end;
        if (fd >= 0) {
            for (;;) {
                ssize_t got = pread(fd, buf + end, room, off + static_cast<int64_t>(end));
                if (got >= 0) {
                    end += static_cast<size_t>(got);
                    return got;
                }
                if (errno != EINTR)
                    return NB_ERR_IO;
            }
        }
        size_t got = fread(buf + end, 1, room, stream);
        end += got;
        if (got == 0 && ferror(stream)) {
            if (errno == 0)
                errno = EIO;
            return NB_ERR_IO;
        }
        return static_cast<int64_t>(got);
    }

    void restart_scan()
    {
        pos = end = 0;
        off = 0;
        next_record = 0;
        pending = -1;
    }

    // Passes blank lines before a header.  Returns the byte that begins
    // the next line, EOF at the end, or an error status (below EOF).
    int skip_blank()
    {
        for (;;) {
            if (end - pos < 2) {
                int64_t got = fill();
                if (got < 0)
                    return static_cast<int>(got) - 100;
                if (pos == end)
                    return EOF;
            }
            char c = buf[pos];
            if (c == '\n')
                pos++;
            else if (c == '\r' && end - pos >= 2 && buf[pos + 1] == '\n')
                pos += 2;
            else
                return static_cast<unsigned char>(c);
        }
    }

    // Hands the rest of the current line to take(bytes, n) a buffer-full at
    // a time, and consumes its newline.  take returns false when it cannot
    // keep the bytes (no memory).  Returns 1 when a newline ended the line,
    // 0 at the end of the file, NB_ERR_MEMORY, or NB_ERR_IO.
    template <typename Take> int64_t pass_line(Take take)
    {
        for (;;) {
            char *p = buf + pos;
            char *nl = static_cast<char *>(memchr(p, '\n', end - pos));
            size_t n = nl ? static_cast<size_t>(nl - p) : end - pos;
            if (n > 0 && !take(p, n))
                return NB_ERR_MEMORY;
            pos += n;
            if (nl) {
                pos++;
                return 1;
            }
            int64_t got = fill();
            if (got <= 0)
                return got;
        }
    }

    // Reads the next header line and enters a record for it when it is new
    // to the index.  Returns NB_RECORD (the record is next_record - 1 and
    // pending), NB_END, or an error.
    int scan_header()
    {
        int c = skip_blank();
        if (c < EOF)
            return c + 100;
        if (c == EOF) {
            if (next_record >= static_cast<int64_t>(records.size()))
                complete = true;
            return NB_END;
        }
        if (c != '>') {
            errno = EINVAL;
            return NB_ERR_FORMAT;
        }
        std::string line;
        int64_t ended = pass_line([&line](const char *bytes, size_t n) {
            line.append(bytes, n);
            return true;
        });
        if (ended < 0)
            return static_cast<int>(ended);
        bool newline = ended == 1;
        if (newline && !line.empty() && line.back() == '\r')
            line.pop_back();
        int64_t k = next_record++;
        if (k == static_cast<int64_t>(records.size())) {
            auto entry = names.try_emplace(header_name(line.data() + 1, line.size() - 1), k);
            records.push_back({&entry.first->first, off + static_cast<int64_t>(pos), -1, -1, 0, 0});
        }
        pending = k;
        return NB_RECORD;
    }

    // Notes the whole lines at pos that the buffer holds, up to a header,
    // 64 bytes at a time: an index scan of a genome is mostly this.
    // Returns false when no line ended within the blocks looked at (then
    // the line-at-a-time path takes the next line).
    bool pass_lines_in_buffer(Layout &layout, int64_t &total)
    {
        size_t start = pos, scan = pos;
        for (; end - scan >= 64; scan += 64) {
            for (uint64_t ends = nb::bytes_in_block(buf + scan, '\n', '\n'); ends != 0;
                 ends &= ends - 1) {
                size_t nl = scan + static_cast<size_t>(__builtin_ctzll(ends));
                int64_t n = static_cast<int64_t>(nl - start);
                int64_t bytes = n + 1;
                if (n > 0 && buf[nl - 1] == '\r')
                    n--;
                layout.line(n, bytes);
                total += n;
                start = nl + 1;
                if (start < end && buf[start] == '>') {
                    bool passed = start != pos;
                    pos = start;
                    return passed;
                }
            }
        }
        bool passed = start != pos;
        pos = start;
        return passed;
    }

    // Reads the lines of the pending record up to the next header or the
    // end, noting its length and layout; hold keeps its bases.
    int scan_body(bool hold)
    {
        int64_t k = pending;
        Layout layout;
        int64_t total = 0;
        pending = -1;
        if (hold) {
            held_record = -1;
            held_len = 0;
        }
        for (;;) {
            if (pos == end) {
                int64_t got = fill();
                if (got < 0)
                    return static_cast<int>(got);
                if (got == 0)
                    break;
            }
            if (buf[pos] == '>')
                break;
            if (!hold && pass_lines_in_buffer(layout, total))
                continue;
            int64_t n = 0;
            char last = '\0';
            int64_t ended = pass_line([&](const char *bytes, size_t seg) {
                last = bytes[seg - 1];
                if (hold) {
                    if (!reserve_held(held_len + seg))
                        return false;
                    memcpy(held + held_len, bytes, seg);
                    held_len += seg;
                }
                n += static_cast<int64_t>(seg);
                return true;
            });
            if (ended < 0)
                return static_cast<int>(ended);
            bool newline = ended == 1;
            int64_t bytes = n + (newline ? 1 : 0);
            if (newline && n > 0 && last == '\r') {
                n--;
                if (hold)
                    held_len--;
            }
            layout.line(n, bytes);
            total += n;
        }
        Record &r = records[static_cast<size_t>(k)];
        if (r.length < 0) {
            r.length = total;
            r.end_off = off + static_cast<int64_t>(pos);
            r.line_bases = layout.mixed ? 0 : layout.bases;
            r.line_bytes = layout.mixed ? 0 : layout.bytes;
        } else if (r.length != total) {
            // Read again (a compressed file opened anew), it changed.
            errno = EIO;
            return NB_ERR_IO;
        }
        if (hold) {
            held_record = k;
            held_first = 1;
        }
        return NB_RECORD;
    }

    // ---- the .fai --------------------------------------------------------

    // Takes path.fai as the index when it is a samtools index of this
    // file's shape, not older than the file.
    bool load_fai(const struct stat &genome)
    {
        std::string fai_path = path + ".fai";
        int fai = open(fai_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fai < 0)
            return false;
        struct stat st;
        std::string text;
        bool ok = fstat(fai, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < kMaxFai &&
                  (st.st_mtim.tv_sec > genome.st_mtim.tv_sec ||
                   (st.st_mtim.tv_sec == genome.st_mtim.tv_sec &&
                    st.st_mtim.tv_nsec >= genome.st_mtim.tv_nsec));
        if (ok) {
            text.resize(static_cast<size_t>(st.st_size));
            ok = pread_all(fai, text.data(), text.size(), 0);
        }
        close(fai);
        if (!ok || !parse_fai(text)) {
            records.clear();
            names.clear();
            return false;
        }
        access = NB_GENOME_FAI;
        complete = true;
        gap_checked.assign(records.size() + 1, 0);
        return true;
    }

    bool parse_fai(const std::string &text)
    {
        const char *p = text.data(), *stop = p + text.size();
        int64_t previous_end = 0;
        while (p < stop) {
            const char *eol = static_cast<const char *>(memchr(p, '\n', stop - p));
            if (eol == nullptr)
                eol = stop;
            const char *field[6];
            int fields = 0;
            field[fields++] = p;
            for (const char *q = p; q < eol; q++)
                if (*q == '\t') {
                    if (fields == 6)
                        return false;
                    field[fields++] = q + 1;
                }
            // Five columns: name, length, offset, bases and bytes per line.
            if (fields != 5)
                return false;
            int64_t v[4];
            for (int i = 0; i < 4; i++)
                if (!parse_count(field[i + 1], i == 3 ? eol : field[i + 2] - 1, &v[i]))
                    return false;
            std::string name(field[0], static_cast<size_t>(field[1] - 1 - field[0]));
            if (name.empty() || header_name(name.data(), name.size()).size() != name.size())
                return false;
            Record r{nullptr, v[1], -1, v[0], v[2], v[3]};
            if (r.length > 0 && (r.line_bases < 1 || r.line_bytes - r.line_bases < 1 ||
                                 r.line_bytes - r.line_bases > 2))
                return false;
            if (r.length == 0)
                r.line_bases = 1, r.line_bytes = 2;
            // At least ">name\n" lies between one record's bases and the next.
            if (r.seq_off < previous_end + static_cast<int64_t>(name.size()) + 2)
                return false;
            previous_end = content_end(r);
            if (previous_end > file_size)
                return false;
            auto entry = names.try_emplace(std::move(name), records.size());
            if (!entry.second)
                return false;
            r.name = &entry.first->first;
            records.push_back(r);
            p = eol + 1;
        }
        return !records.empty();
    }

    // Checks the bytes before record k (after the bases of record k - 1,
    // or from the file's start): a line end, blank lines, then record k's
    // own header line, ending where the .fai says its bases begin; for k
    // past the last record, nothing but blank lines to the end.
    bool check_gap(size_t k)
    {
        if (gap_checked[k])
            return true;
        const bool last = k == records.size();
        const Record *before = k > 0 ? &records[k - 1] : nullptr;
        int64_t from = before ? content_end(*before) : 0;
        int64_t to = last ? file_size : records[k].seq_off;
        // The last base of the record before: a "\r" there would be a line end.
        int64_t lead = before && before->length > 0 ? 1 : 0;
        if (to < from || to - from > kMaxGap)
            return false;
        std::string bytes(static_cast<size_t>(to - from + lead), '\0');
        if (!pread_all(fd, bytes.data(), bytes.size(), from - lead))
            return false;
        size_t i = static_cast<size_t>(lead), n = bytes.size();
        if (lead) {
            if (bytes[0] == '\n')
                return false;
            if (i < n && bytes[i] == '\n' && bytes[0] == '\r')
                return false;
            if (i < n && bytes[i] == '\n')
                i++;
            else if (i + 1 < n && bytes[i] == '\r' && bytes[i + 1] == '\n')
                i += 2;
            else if (!(last && i == n))
                return false;
        }
        for (;;) {
            if (i < n && bytes[i] == '\n')
                i++;
            else if (i + 1 < n && bytes[i] == '\r' && bytes[i + 1] == '\n')
                i += 2;
            else
                break;
        }
        if (last) {
            gap_checked[k] = i == n;
            return gap_checked[k];
        }
        if (i >= n || bytes[i] != '>')
            return false;
        const char *header = bytes.data() + i + 1;
        const char *nl = static_cast<const char *>(memchr(header, '\n', n - i - 1));
        if (nl == nullptr || nl != bytes.data() + n - 1)
            return false;
        gap_checked[k] = header_name(header, static_cast<size_t>(nl - header)) == *records[k].name;
        return gap_checked[k];
    }

    bool check_all_gaps()
    {
        for (size_t k = 0; k <= records.size(); k++)
            if (!check_gap(k))
                return false;
        return true;
    }

    // The .fai does not describe the file: forget it and scan.
    void drop_fai()
    {
        records.clear();
        names.clear();
        gap_checked.clear();
        complete = false;
        access = NB_GENOME_SCAN;
        restart_scan();
        current = held_record = -1;
        miss_record = -2;
    }

    // ---- lookups ---------------------------------------------------------

    int64_t first_with_prefix(const std::string &seqid) const
    {
        for (size_t k = 0; k < records.size(); k++)
            if (records[k].name->compare(0, seqid.size(), seqid) == 0)
                return static_cast<int64_t>(k);
        return -1;
    }

    // Brings record r into use.  Returns NB_RECORD, kMismatch (.fai wrong)
    // or an error.
    int use(int64_t r)
    {
        if (access == NB_GENOME_FAI)
            return check_gap(static_cast<size_t>(r)) && check_gap(static_cast<size_t>(r) + 1)
                       ? NB_RECORD
                       : kMismatch;
        if (access == NB_GENOME_SCAN)
            return r == pending ? scan_body(false) : NB_RECORD;
        if (r == pending)
            return scan_body(true);
        if (r == held_record)
            return NB_RECORD;
        // Passed: read the file again from its start, when it can be.
        if (!can_reopen) {
            errno = ESPIPE;
            return NB_ERR_IO;
        }
        fclose(stream);
        stream = opener(path.c_str(), "r");
        if (stream == nullptr)
            return NB_ERR_IO;
        restart_scan();
        for (;;) {
            int status = scan_header();
            if (status == NB_END) {
                errno = EIO;
                return NB_ERR_IO;
            }
            if (status != NB_RECORD)
                return status;
            if (pending == r)
                return scan_body(true);
            status = scan_body(false);
            if (status != NB_RECORD)
                return status;
        }
    }

    int find(const char *seqid_text)
    {
        current = -1;
        current_seqid = seqid_text;
        const std::string &seqid = current_seqid;
        int64_t r = -1;
        auto it = names.find(seqid);
        if (it != names.end()) {
            r = it->second;
        } else if (complete && miss_record > -2 && seqid == miss_seqid) {
            r = miss_record;
        } else {
            while (!complete) {
                if (pending >= 0) {
                    int status = scan_body(false);
                    if (status != NB_RECORD)
                        return status;
                }
                int status = scan_header();
                if (status == NB_END)
                    break;
                if (status != NB_RECORD)
                    return status;
                if (*records[static_cast<size_t>(pending)].name == seqid &&
                    names.find(seqid)->second == pending) {
                    r = pending;
                    break;
                }
            }
            if (r < 0) {
                if (access == NB_GENOME_FAI && !check_all_gaps()) {
                    drop_fai();
                    return find(seqid_text);
                }
                r = first_with_prefix(seqid);
                miss_seqid = seqid;
                miss_record = r;
            }
        }
        if (r < 0)
            return NB_END;
        int status = use(r);
        if (status == kMismatch) {
            drop_fai();
            return find(seqid_text);
        }
        if (status != NB_RECORD)
            return status;
        current = r;
        return NB_RECORD;
    }

    // ---- stretches -------------------------------------------------------

    // Holds whole lines line0..line1 of record r, checking that the file has
    // the layout the index says.  Returns NB_RECORD, kMismatch or an error.
    int read_lines(int64_t r, int64_t line0, int64_t line1)
    {
        const Record &rec = records[static_cast<size_t>(r)];
        const int64_t L = rec.line_bases, W = rec.line_bytes, ends = W - L;
        const int64_t last_len = rec.length - line1 * L < L ? rec.length - line1 * L : L;
        const bool final = (line1 + 1) * L >= rec.length;
        const int64_t start = rec.seq_off + line0 * W;
        const int64_t stop = rec.seq_off + line1 * W + last_len + (final ? 0 : ends);
        const size_t bytes = static_cast<size_t>(stop - start);
        held_record = -1;
        if (stop > file_size)
            return kMismatch;
        if (!reserve_held(bytes))
            return NB_ERR_MEMORY;
        if (!pread_all(fd, held, bytes, start))
            return errno == EIO ? kMismatch : NB_ERR_IO;
        size_t in = 0, out = 0;
        for (int64_t line = line0; line <= line1; line++) {
            const size_t n = static_cast<size_t>(line == line1 ? last_len : L);
            const char *p = held + in;
            if ((n > 0 && p[0] == '>') || memchr(p, '\n', n) != nullptr)
                return kMismatch;
            if (line < line1 || !final) {
                if (ends == 1 && (p[n] != '\n' || (n > 0 && p[n - 1] == '\r')))
                    return kMismatch;
                if (ends == 2 && (p[n] != '\r' || p[n + 1] != '\n'))
                    return kMismatch;
            }
            memmove(held + out, p, n);
            out += n;
            in += n + static_cast<size_t>(ends);
        }
        held_len = out;
        held_first = line0 * L + 1;
        held_record = r;
        return NB_RECORD;
    }

    // Holds the whole of record r, whose lines are of more than one width.
    int read_whole(int64_t r)
    {
        const Record &rec = records[static_cast<size_t>(r)];
        const size_t bytes = static_cast<size_t>(rec.end_off - rec.seq_off);
        held_record = -1;
        if (!reserve_held(bytes))
            return NB_ERR_MEMORY;
        if (!pread_all(fd, held, bytes, rec.seq_off))
            return NB_ERR_IO;
        size_t in = 0, out = 0;
        while (in < bytes) {
            char *p = held + in;
            char *nl = static_cast<char *>(memchr(p, '\n', bytes - in));
            size_t n = nl ? static_cast<size_t>(nl - p) : bytes - in;
            in += n + (nl ? 1 : 0);
            if (nl && n > 0 && p[n - 1] == '\r')
                n--;
            memmove(held + out, p, n);
            out += n;
        }
        if (static_cast<int64_t>(out) != rec.length) {
            errno = EIO;
            return NB_ERR_IO;
        }
        held_len = out;
        held_first = 1;
        held_record = r;
        return NB_RECORD;
    }

    int fetch(int64_t first, int64_t last, const char **bases, size_t *len)
    {
        static const char nothing[1] = "";
        *bases = nothing;
        *len = 0;
        if (current < 0)
            return NB_RECORD;
        const Record &rec = records[static_cast<size_t>(current)];
        const int64_t asked_first = first, asked_last = last;
        if (first < 1)
            first = 1;
        if (last > rec.length)
            last = rec.length;
        if (first > last)
            return NB_RECORD;
        if (held_record != current || first < held_first ||
            last >= held_first + static_cast<int64_t>(held_len)) {
            int status;
            if (access == NB_GENOME_STREAM) {
                errno = EIO; // the record in use is always held whole
                status = NB_ERR_IO;
            } else if (rec.line_bases == 0) {
                status = read_whole(current);
            } else {
                status = read_lines(current, (first - 1) / rec.line_bases,
                                    (last - 1) / rec.line_bases);
            }
            if (status == kMismatch) {
                if (access != NB_GENOME_FAI) {
                    errno = EIO; // the file changed since it was scanned
                    return NB_ERR_IO;
                }
                drop_fai();
                std::string seqid = current_seqid;
                status = find(seqid.c_str());
                if (status != NB_RECORD)
                    return status == NB_END ? NB_RECORD : status;
                return fetch(asked_first, asked_last, bases, len);
            }
            if (status != NB_RECORD)
                return status;
        }
        const char *p = held + (first - held_first);
        size_t n = static_cast<size_t>(last - first + 1);
        if (memchr(p, '\0', n) != nullptr) {
            errno = EINVAL;
            return NB_ERR_FORMAT;
        }
        *bases = p;
        *len = n;
        return NB_RECORD;
    }
};

extern "C" {

nb_genome_t *nb_genome_open(const char *path, nb_genome_opener_t opener)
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
            if (S_ISREG(st.st_mode) && got >= 0 && (i == got || head[i] == '>')) {
                g->fd = fd;
                g->file_size = st.st_size;
                g->load_fai(st);
                return g;
            }
            close(fd);
            g->can_reopen = S_ISREG(st.st_mode);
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
    if (genome->access == NB_GENOME_FAI)
        return NB_RECORD; // a plain file that begins with '>', and its index
    if (genome->next_record > 0 || genome->pending >= 0)
        return NB_RECORD;
    int c = genome->skip_blank();
    if (c < EOF)
        return c + 100;
    if (c == EOF)
        return NB_END;
    if (c != '>') {
        errno = EINVAL;
        return NB_ERR_FORMAT;
    }
    return NB_RECORD;
}

int nb_genome_find(nb_genome_t *genome, const char *seqid)
{
    try {
        return genome->find(seqid);
    } catch (const std::bad_alloc &) {
        genome->current = -1;
        errno = ENOMEM;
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

int nb_genome_fetch(nb_genome_t *genome, int64_t first, int64_t last, const char **bases,
                    size_t *len)
{
    try {
        return genome->fetch(first, last, bases, len);
    } catch (const std::bad_alloc &) {
        *len = 0;
        errno = ENOMEM;
        return NB_ERR_MEMORY;
    }
}

int nb_genome_access(const nb_genome_t *genome)
{
    return genome->access;
}

FILE *nb_genome_stream(const nb_genome_t *genome)
{
    return genome->stream;
}

int nb_genome_close(nb_genome_t *genome)
{
    if (genome == nullptr)
        return 0;
    int status = 0;
    if (genome->stream != nullptr) {
        status = fclose(genome->stream);
        genome->stream = nullptr;
    }
    delete genome;
    return status;
}

} // extern "C"
