// The index of a FASTA genome: where each record begins and how its lines
// are laid out.  The scan fills it as it passes records; a samtools .fai
// beside the file may stand in for the scan, and is believed only as far
// as the file bears it out, a record at a time.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <htslib/bgzf.h>
#include <htslib/hts_endian.h>
#include <htslib/hfile.h>
#include <htslib/hts_log.h>

#include "genome_internal.h"
#include "number.h"
#include "remote_files.h"

namespace nb::genome {

namespace {

// What lies between two records of a .fai (line end, blank lines, the next
// header line) is read whole to check it; more than this is not believed.
constexpr int64_t kMaxGap = int64_t{1} << 20;
// No .fai larger than this is read, however large the genome.
constexpr int64_t kMaxFai = int64_t{1} << 30;
// The empty block that ends a bgzip file, the smallest block there is.
constexpr int64_t kBgzfEofBlock = 28;
// The most text one BGZF block holds.
constexpr uint64_t kBgzfMaxText = 65536;
// Blocks of a bgzip genome kept decompressed: the header before a
// sequence and its first bases usually share one.
constexpr int kBgzfCache = 4 << 20;

// htslib's own messages are kept off the program's standard error while
// it reads for us: what went wrong is told once, by the caller.
class QuietHts {
public:
    QuietHts() : saved_(hts_get_log_level()) { hts_set_log_level(HTS_LOG_OFF); }
    ~QuietHts() { hts_set_log_level(saved_); }
    QuietHts(const QuietHts &) = delete;
    QuietHts &operator=(const QuietHts &) = delete;

private:
    enum htsLogLevel saved_;
};

// A regular file at path, looked at without opening it.
bool regular_file(const std::string &path, struct stat *st)
{
    return stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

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
using nb::genome::kBgzfCache;
using nb::genome::kBgzfEofBlock;
using nb::genome::kBgzfMaxText;
using nb::genome::kMaxGap;
using nb::genome::QuietHts;
using nb::genome::regular_file;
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
    // A bgzip genome's index describes its text, not the file.
    const int64_t described = bgzf != nullptr ? file_size : genome.st_size;
    bool ok = fstat(fai, &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_size <= nb::genome::max_fai_size(described) &&
              nb::genome::not_older(st, genome);
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        ok = pread_upto(fai, text.data(), text.size(), 0) == static_cast<int64_t>(text.size());
    }
    close(fai);
    return ok && take_fai(text);
}

bool nb_genome::take_fai(const std::string &text)
{
    if (!parse_fai(text)) {
        records.clear();
        names.clear();
        return false;
    }
    access = NB_GENOME_FAI;
    complete = true;
    gap_checked.assign(records.size() + 1, 0);
    return true;
}

bool nb_genome::open_bgzf(const struct stat &genome)
{
    const std::string fai_path = path + ".fai", gzi_path = path + ".gzi";
    struct stat fai_st, gzi_st;
    // Without both files there is no index to use, nor to warn about.
    if (!regular_file(fai_path, &fai_st) || !regular_file(gzi_path, &gzi_st))
        return false;
    const char *const tail = "; the genome is read from its start";
    for (const auto *index : {&fai_path, &gzi_path}) {
        if (!nb::genome::not_older(index == &fai_path ? fai_st : gzi_st, genome)) {
            warning = *index + " is older than the genome" + tail;
            return false;
        }
    }
    QuietHts quiet;
    bgzf = bgzf_open(path.c_str(), "r");
    if (bgzf == nullptr)
        return false;
    if (bgzf_compression(bgzf) != 2) {
        warning = gzi_path + " is beside a genome that is not bgzip-compressed" + tail;
    } else if (bgzf_index_load(bgzf, path.c_str(), ".gzi") != 0) {
        warning = gzi_path + " cannot be read as a BGZF index (cut short or damaged)" + tail;
    } else if (!read_gzi(gzi_path, genome)) {
        warning = gzi_path +
                  " does not fit the genome (its entries do not go forward within the file)" + tail;
    } else if (!find_text_end(genome)) {
        warning = gzi_path + " does not fit the genome (its last block is not the file's)" + tail;
    } else if (load_fai(genome)) {
        bgzf_set_cache_size(bgzf, kBgzfCache);
        return true;
    } else {
        warning = fai_path + " is not a samtools index of the genome" + tail;
    }
    bgzf_close(bgzf);
    bgzf = nullptr;
    file_size = 0;
    gzi.clear();
    return false;
}

bool nb_genome::read_gzi(const std::string &gzi_path, const struct stat &genome)
{
    // A count, then pairs of offsets in the file and in the text.
    int fd_gzi = open(gzi_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_gzi < 0)
        return false;
    struct stat st;
    std::string bytes;
    // No more entries than blocks of the smallest size (an empty one) fit
    // in the genome.
    bool ok = fstat(fd_gzi, &st) == 0 && st.st_size >= 8 && (st.st_size - 8) % 16 == 0 &&
              (st.st_size - 8) / 16 <= genome.st_size / kBgzfEofBlock;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        ok = pread_upto(fd_gzi, bytes.data(), bytes.size(), 0) == static_cast<int64_t>(bytes.size());
    }
    close(fd_gzi);
    if (!ok || !take_gzi(bytes, genome.st_size))
        return false;
    block_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return block_fd >= 0;
}

bool nb_genome::take_gzi(const std::string &bytes, int64_t genome_size)
{
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    const int64_t size = static_cast<int64_t>(bytes.size());
    if (size < 8 || (size - 8) % 16 != 0 || (size - 8) / 16 > genome_size / kBgzfEofBlock)
        return false;
    const uint64_t count = le_to_u64(p);
    if (count != static_cast<uint64_t>(size - 8) / 16)
        return false;
    gzi.assign(1, GziEntry{0, 0});
    gzi.reserve(count + 1);
    for (uint64_t i = 0; i < count; i++) {
        const GziEntry e{le_to_u64(p + 8 + 16 * i), le_to_u64(p + 16 + 16 * i)};
        const GziEntry &before = gzi.back();
        // Blocks follow one another, each at least an empty block long in
        // the file and at most 64 KiB of text.
        if (e.caddr <= before.caddr || e.uaddr <= before.uaddr ||
            e.caddr + kBgzfEofBlock > static_cast<uint64_t>(genome_size) ||
            (e.uaddr - before.uaddr - 1) / kBgzfMaxText >= (e.caddr - before.caddr) / kBgzfEofBlock) {
            gzi.clear();
            return false;
        }
        gzi.push_back(e);
    }
    gzi_text.assign(gzi.size(), -1);
    return true;
}

bool nb_genome::block_at(uint64_t caddr, uint64_t *size, uint64_t *text)
{
    // A gzip member with one extra field, BGZF's "BC" holding the block's
    // size less one; the text's length is the member's last four bytes.
    uint8_t head[18], tail[4];
    if (pread_upto(block_fd, reinterpret_cast<char *>(head), sizeof head,
                   static_cast<int64_t>(caddr)) != static_cast<int64_t>(sizeof head))
        return false;
    if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || (head[3] & 4) == 0 ||
        le_to_u16(head + 10) != 6 || head[12] != 'B' || head[13] != 'C' || le_to_u16(head + 14) != 2)
        return false;
    *size = uint64_t{le_to_u16(head + 16)} + 1;
    if (*size < kBgzfEofBlock ||
        pread_upto(block_fd, reinterpret_cast<char *>(tail), sizeof tail,
                   static_cast<int64_t>(caddr + *size - 4)) != static_cast<int64_t>(sizeof tail))
        return false;
    *text = le_to_u32(tail);
    return *text <= kBgzfMaxText;
}

bool nb_genome::gzi_entry_fits(int64_t offset)
{
    // htslib's seek takes the last entry whose text begins at or before
    // offset; the first, (0, 0), begins before every offset.
    const size_t i = static_cast<size_t>(
        std::upper_bound(gzi.begin(), gzi.end(), static_cast<uint64_t>(offset),
                         [](uint64_t o, const GziEntry &e) { return o < e.uaddr; }) -
        gzi.begin() - 1);
    if (gzi_text[i] < 0) {
        uint64_t size, text, size_before, text_before;
        if (!block_at(gzi[i].caddr, &size, &text))
            return false;
        // Where the next entry's block follows this one at once, its text
        // follows this block's; so for the entry before.
        if (i + 1 < gzi.size() && gzi[i + 1].caddr == gzi[i].caddr + size &&
            gzi[i + 1].uaddr != gzi[i].uaddr + text)
            return false;
        if (i > 0 && (!block_at(gzi[i - 1].caddr, &size_before, &text_before) ||
                      (gzi[i - 1].caddr + size_before == gzi[i].caddr &&
                       gzi[i - 1].uaddr + text_before != gzi[i].uaddr)))
            return false;
        gzi_text[i] = static_cast<int32_t>(text);
    }
    // The offset lies in the entry's block, or at its end where the next
    // block's text begins.
    return static_cast<uint64_t>(offset) - gzi[i].uaddr <= static_cast<uint64_t>(gzi_text[i]);
}

bool nb_genome::find_text_end(const struct stat &genome)
{
    // htslib's seek by text offset trusts the .gzi blindly, and stops the
    // process on an offset past the end of the block the index names: so
    // the text's end is made sure of first, and nothing is sought past it.
    // The last entry of the .gzi names the file's last block with data; an
    // index without entries, the only block.
    const uint64_t caddr = gzi.back().caddr, uaddr = gzi.back().uaddr;
    if (caddr >= static_cast<uint64_t>(genome.st_size) || uaddr > uint64_t{1} << 60)
        return false;
    // A reader of its own, so that the one that serves the lookups keeps
    // its idea of where it stands.
    BGZF *probe = bgzf_open(path.c_str(), "r");
    if (probe == nullptr)
        return false;
    bool ok = bgzf_seek(probe, static_cast<int64_t>(caddr << 16), SEEK_SET) == 0 &&
         bgzf_read_block(probe) == 0;
    // That block ends the data: only the empty closing block may follow.
    const int64_t after = ok ? htell(probe->fp) : -1;
    ok = ok && (after == genome.st_size || after + kBgzfEofBlock == genome.st_size);
    if (ok)
        file_size = static_cast<int64_t>(uaddr) + probe->block_length;
    bgzf_close(probe);
    return ok;
}

int64_t nb_genome::read_at(char *to, size_t n, int64_t offset)
{
    if (bgzf == nullptr)
        return pread_upto(fd, to, n, offset);
    QuietHts quiet;
    // Nothing lies past the text's end, and htslib must not look there.
    if (offset >= file_size)
        return 0;
    if (static_cast<int64_t>(n) > file_size - offset)
        n = static_cast<size_t>(file_size - offset);
    if (remote)
        return remote_read_at(to, n, offset);
    if (!gzi_entry_fits(offset)) {
        note_misfit("no block of the genome is where it says for text offset %lld",
                    static_cast<long long>(offset));
        return -1;
    }
    if (bgzf_useek(bgzf, static_cast<off_t>(offset), SEEK_SET) < 0) {
        note_misfit("no block of the genome can be read at offset %lld",
                    static_cast<long long>(offset));
        return -1;
    }
    return read_on(to, n, offset);
}

// Over the network the .gzi's entries are not looked at block by block
// first (each look would be a request of its own): the seek goes by
// virtual offset, which htslib checks against the block it reads, so an
// entry that is wrong fails the read, not the process.  The block in hand
// serves again without a request.
int64_t nb_genome::remote_read_at(char *to, size_t n, int64_t offset)
{
    const size_t i = static_cast<size_t>(
        std::upper_bound(gzi.begin(), gzi.end(), static_cast<uint64_t>(offset),
                         [](uint64_t o, const GziEntry &e) { return o < e.uaddr; }) -
        gzi.begin() - 1);
    const uint64_t within = static_cast<uint64_t>(offset) - gzi[i].uaddr;
    if (within >= kBgzfMaxText) {
        note_misfit("no block of the genome is where it says for text offset %lld",
                    static_cast<long long>(offset));
        return -1;
    }
    const int64_t caddr = static_cast<int64_t>(gzi[i].caddr);
    errno = 0;
    if (bgzf->block_length > 0 && bgzf->block_address == caddr) {
        bgzf->block_offset = static_cast<int>(within);
    } else if (bgzf_seek(bgzf, caddr << 16 | static_cast<int64_t>(within), SEEK_SET) < 0) {
        remote_errno = remote::answer(errno) != nullptr ? errno : 0;
        note_misfit("no block of the genome can be read at offset %lld",
                    static_cast<long long>(offset));
        return -1;
    }
    return read_on(to, n, offset);
}

// n bytes of text from where the reader stands, offset's; short only at
// the text's end.  A remote read that fails keeps the server's answer.
int64_t nb_genome::read_on(char *to, size_t n, int64_t offset)
{
    int64_t total = 0;
    while (n > 0) {
        errno = 0;
        ssize_t got = bgzf_read(bgzf, to, n);
        if (got < 0) {
            if (remote)
                remote_errno = remote::answer(errno) != nullptr ? errno : 0;
            note_misfit("no block of the genome can be read at offset %lld",
                        static_cast<long long>(offset + total));
            return -1;
        }
        if (got == 0)
            break;
        to += got, n -= static_cast<size_t>(got), total += got;
    }
    return total;
}

nb::genome::Step nb_genome::transfer_failed()
{
    errno = remote_errno;
    fail(NB_ERR_IO, 0, "%s", remote::cause(remote_errno));
    errno = remote::passing(remote_errno) ? EAGAIN : remote_errno;
    return Step::failed;
}

bool nb_genome::open_remote_bgzf(const char *fai_name, const char *gzi_name)
{
    const std::string fai_url = fai_name != nullptr ? fai_name : path + ".fai";
    const std::string gzi_url = gzi_name != nullptr ? gzi_name : path + ".gzi";
    std::string fai_text, gzi_bytes;
    const std::string *names[] = {&fai_url, &gzi_url};
    std::string *texts[] = {&fai_text, &gzi_bytes};
    QuietHts quiet;
    for (int k = 0; k < 2; k++) {
        const bool named = (k == 0 ? fai_name : gzi_name) != nullptr;
        int err = nb::remote_files::fetch(*names[k], texts[k], nb::genome::kMaxFai);
        // Without both files beside it there is no index to use.
        if (err == ENOENT && !named)
            return false;
        if (err != 0) {
            open_failure = std::string(k == 0 ? ".fai: " : ".gzi: ") +
                           (err == EFBIG ? "larger than any index of a genome" : remote::cause(err));
            open_errno = remote::passing(err) ? EAGAIN : err;
            return false;
        }
    }
    const char *const tail = "; the genome is read from its start";
    const nb::remote_files::Facts data = nb::remote_files::facts(path);
    for (const std::string *index : names) {
        if (!remote::is_url(index->c_str()))
            continue;
        const int64_t mtime = nb::remote_files::facts(*index).mtime;
        if (mtime >= 0 && data.mtime >= 0 && mtime < data.mtime) {
            warning = *index + " is older than the genome" + tail;
            return false;
        }
    }
    bgzf = bgzf_open(path.c_str(), "r");
    if (bgzf == nullptr)
        return false; // the forward read says why
    // The genome's size bounds the .gzi's entries where the server tells it.
    const int64_t size = data.size >= 0 ? data.size : INT64_MAX / 2;
    if (bgzf_compression(bgzf) != 2) {
        warning = gzi_url + " is beside a genome that is not bgzip-compressed" + tail;
    } else if (!take_gzi(gzi_bytes, size)) {
        warning = gzi_url +
                  " does not fit the genome (its entries do not go forward within the file)" + tail;
    } else {
        // The text ends with the last block the .gzi names: one request,
        // at the file's end, for its length.
        const GziEntry &last = gzi.back();
        errno = 0;
        const bool read = bgzf_seek(bgzf, static_cast<int64_t>(last.caddr << 16), SEEK_SET) == 0 &&
                          bgzf_read_block(bgzf) == 0;
        const int64_t after = read ? htell(bgzf->fp) : -1;
        if (!read && remote::answer(errno) != nullptr) {
            open_failure = remote::cause(errno);
            open_errno = remote::passing(errno) ? EAGAIN : errno;
        } else if (!read || last.uaddr > uint64_t{1} << 60 ||
                   (data.size >= 0 && after != data.size && after + kBgzfEofBlock != data.size)) {
            warning = gzi_url + " does not fit the genome (its last block is not the file's)" + tail;
        } else {
            file_size = static_cast<int64_t>(last.uaddr) + bgzf->block_length;
            const int64_t described = file_size;
            if (static_cast<int64_t>(fai_text.size()) <= nb::genome::max_fai_size(described) &&
                take_fai(fai_text)) {
                remote = true;
                bgzf_set_cache_size(bgzf, kBgzfCache);
                return true;
            }
            warning = fai_url + " is not a samtools index of the genome" + tail;
        }
    }
    bgzf_close(bgzf);
    bgzf = nullptr;
    file_size = 0;
    gzi.clear();
    return false;
}

void nb_genome::note_misfit(const char *format, ...)
{
    if (!misfit.empty())
        return;
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    misfit = text;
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
    std::string bytes;
    bool fits = to >= from && to - from <= kMaxGap;
    if (fits) {
        bytes.assign(static_cast<size_t>(to - from + lead), '\0');
        const int64_t want = static_cast<int64_t>(bytes.size());
        fits = read_at(bytes.data(), bytes.size(), from - lead) == want &&
               check_gap_bytes(k, bytes, static_cast<size_t>(lead));
    }
    if (!fits) {
        if (last)
            note_misfit("the last sequence does not end where it says");
        else
            note_misfit("sequence %s is not where it says", records[k].name->c_str());
        return false;
    }
    gap_checked[k] = 1;
    return true;
}

bool nb_genome::check_gap_bytes(size_t k, const std::string &bytes, size_t lead)
{
    const bool last = k == records.size();
    size_t i = lead, n = bytes.size();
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
    if (last)
        return i == n;
    if (i >= n || bytes[i] != '>')
        return false;
    const char *header = bytes.data() + i + 1;
    const char *nl = static_cast<const char *>(memchr(header, '\n', n - i - 1));
    if (nl == nullptr || nl != bytes.data() + n - 1)
        return false;
    return header_name(header, static_cast<size_t>(nl - header)) == *records[k].name;
}

bool nb_genome::check_all_gaps()
{
    for (size_t k = 0; k <= records.size(); k++)
        if (!check_gap(k))
            return false;
    return true;
}

bool nb_genome::drop_fai()
{
    records.clear();
    names.clear();
    gap_checked.clear();
    complete = false;
    current = held_record = -1;
    if (bgzf != nullptr) {
        // A bgzip genome is read forward as any compressed one, and looks
        // its seqids up afresh: what the index said of them is void.
        warning = path + (misfit.rfind("no block", 0) == 0 ? ".gzi" : ".fai") +
                  " does not fit the genome (" + (misfit.empty() ? "it says other" : misfit) +
                  "); the genome is read from its start";
        warning_taken = false;
        bgzf_close(bgzf);
        bgzf = nullptr;
        file_size = 0;
        answers.clear();
        access = NB_GENOME_STREAM;
        can_reopen = true;
        stream = opener(path.c_str(), "r");
        restart_scan();
        return stream != nullptr;
    }
    access = NB_GENOME_SCAN;
    restart_scan();
    // What the index served stays served: the scan finds each such record
    // again by where its bases begin.
    for (auto &answer : answers)
        answer.second.record = -1;
    return true;
}

int64_t nb_genome::first_with_prefix(const std::string &seqid) const
{
    for (size_t k = 0; k < records.size(); k++)
        if (records[k].name->compare(0, seqid.size(), seqid) == 0)
            return static_cast<int64_t>(k);
    return -1;
}
