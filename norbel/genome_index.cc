// The index of a FASTA genome: where each record begins and how its lines
// are laid out.  The scan fills it as it passes records; a samtools .fai
// beside the file may stand in for the scan, and is believed only as far
// as the file bears it out, a record at a time.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "genome_internal.h"
#include "number.h"

namespace nb::genome {

namespace {

// What lies between two records of a .fai (line end, blank lines, the next
// header line) is read whole to check it; more than this is not believed.
constexpr int64_t kMaxGap = int64_t{1} << 20;
// No .fai larger than this is read, however large the genome.
constexpr int64_t kMaxFai = int64_t{1} << 30;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The largest .fai a genome of genome_size bytes can have: a line per
// record, each record at least two bytes of the genome (">" and a name),
// each line its name (no longer than the header that holds it), four
// numbers no longer than the genome's size and five separators.  A larger
// file is rejected before it is read.
int64_t max_fai_size(int64_t genome_size)
{
    int64_t digits = 1;
    for (int64_t n = genome_size + 1; n >= 10; n /= 10)
        digits++;
    int64_t records = genome_size / 2 + 1;
    if (records > (kMaxFai - genome_size) / (4 * digits + 5))
        return kMaxFai;
    int64_t size = genome_size + records * (4 * digits + 5);
    return size < kMaxFai ? size : kMaxFai;
}

// Whether a is not older than b.
bool not_older(const struct stat &a, const struct stat &b)
{
    return a.st_mtim.tv_sec > b.st_mtim.tv_sec ||
           (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec);
}

} // namespace

std::string header_name(const char *line, size_t n)
{
    size_t i = 0;
    while (i < n && !is_space(line[i]))
        i++;
    return std::string(line, i);
}

int64_t content_end(const Record &r)
{
    if (r.length <= 0)
        return r.seq_off;
    int64_t i = r.length - 1;
    return r.seq_off + i / r.line_bases * r.line_bytes + i % r.line_bases + 1;
}

int64_t pread_upto(int fd, char *to, size_t n, int64_t offset)
{
    int64_t total = 0;
    while (n > 0) {
        ssize_t got = pread(fd, to, n, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        to += got, n -= static_cast<size_t>(got), offset += got, total += got;
    }
    return total;
}

} // namespace nb::genome

using nb::genome::content_end;
using nb::genome::header_name;
using nb::genome::kMaxGap;
using nb::genome::pread_upto;

bool nb_genome::load_fai(const struct stat &genome)
{
    std::string fai_path = path + ".fai";
    // Whatever lies beside the genome is opened without waiting: a FIFO
    // there would otherwise block the open until a writer came.  Only a
    // regular file is an index.
    int fai = open(fai_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fai < 0)
        return false;
    struct stat st;
    std::string text;
    bool ok = fstat(fai, &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_size <= nb::genome::max_fai_size(genome.st_size) &&
              nb::genome::not_older(st, genome);
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        ok = pread_upto(fai, text.data(), text.size(), 0) == static_cast<int64_t>(text.size());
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

bool nb_genome::parse_fai(const std::string &text)
{
    const char *p = text.data(), *stop = p + text.size();
    int64_t previous_end = 0;
    while (p < stop) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(stop - p)));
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
        for (int i = 0; i < 4; i++) {
            const char *end = i == 3 ? eol : field[i + 2] - 1;
            if (!nb::parse_count(field[i + 1], static_cast<size_t>(end - field[i + 1]), &v[i]))
                return false;
        }
        // A length or an offset past the file's end is wrong, and would
        // overflow the sums below.
        if (v[0] > file_size || v[1] > file_size)
            return false;
        std::string name(field[0], static_cast<size_t>(field[1] - 1 - field[0]));
        if (name.empty() || header_name(name.data(), name.size()).size() != name.size())
            return false;
        Record r{nullptr, v[1], -1, v[0], v[2], v[3], 0};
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
        auto entry = names.try_emplace(std::move(name), static_cast<int64_t>(records.size()));
        if (!entry.second)
            return false;
        r.name = &entry.first->first;
        records.push_back(r);
        p = eol + 1;
    }
    return !records.empty();
}

bool nb_genome::check_gap(size_t k)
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
    const int64_t want = static_cast<int64_t>(bytes.size());
    if (pread_upto(fd, bytes.data(), bytes.size(), from - lead) != want)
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

bool nb_genome::check_all_gaps()
{
    for (size_t k = 0; k <= records.size(); k++)
        if (!check_gap(k))
            return false;
    return true;
}

void nb_genome::drop_fai()
{
    records.clear();
    names.clear();
    gap_checked.clear();
    complete = false;
    access = NB_GENOME_SCAN;
    restart_scan();
    current = held_record = -1;
    // What the index served stays served: the scan finds each such record
    // again by where its bases begin.
    for (auto &answer : answers)
        answer.second.record = -1;
}

int64_t nb_genome::first_with_prefix(const std::string &seqid) const
{
    for (size_t k = 0; k < records.size(); k++)
        if (records[k].name->compare(0, seqid.size(), seqid) == 0)
            return static_cast<int64_t>(k);
    return -1;
}
