// Regions of a genome (CHROM, FROM, TO; 1-based, inclusive) and the calls of
// a VCF file that lie in them.  A bgzip file with a tabix or CSI index
// beside it is read through htslib: only the blocks the index names for the
// wanted positions are decompressed.  Anything else is the caller's to
// stream, since a forward read of plain or non-indexed input is faster
// through the library's own readers than through htslib.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#ifdef NB_INFLATE_ISAL
#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>
#endif

#include "lineio.h"
#include "norbel.h"
#include "number.h"
#include "simd/simd.h"

namespace {

struct Span {
    int64_t from, to;
};

struct Chrom {
    std::string name;
    std::vector<Span> spans; // sorted and merged once the set is complete
};

} // namespace

struct nb_regions {
    std::vector<Chrom> chroms;
    std::unordered_map<std::string, size_t> by_name;
    bool merged = true;
    // Calls come grouped by chromosome: the last name looked up is kept,
    // so that most calls cost one string comparison and a binary search.
    std::string last_name;
    const Chrom *last = nullptr;
    bool looked_up = false;
};

namespace {

int add_span(nb_regions_t *regions, const char *chrom, size_t len, int64_t from, int64_t to)
{
    try {
        std::string name(chrom, len);
        auto found = regions->by_name.find(name);
        size_t at;
        if (found == regions->by_name.end()) {
            at = regions->chroms.size();
            regions->chroms.push_back(Chrom{name, {}});
            regions->by_name.emplace(name, at);
        } else {
            at = found->second;
        }
        regions->chroms[at].spans.push_back(Span{from, to});
        regions->merged = false;
        regions->looked_up = false;
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

// Sorts each chromosome's spans and joins those that overlap or touch, so
// that a lookup is one binary search and an index is asked once per span.
void merge(nb_regions_t *regions)
{
    if (regions->merged)
        return;
    for (Chrom &chrom : regions->chroms) {
        std::vector<Span> &s = chrom.spans;
        std::sort(s.begin(), s.end(),
                  [](const Span &a, const Span &b) { return a.from < b.from; });
        size_t out = 0;
        for (size_t i = 0; i < s.size(); i++) {
            if (out > 0 && (s[out - 1].to == INT64_MAX || s[i].from <= s[out - 1].to + 1)) {
                s[out - 1].to = std::max(s[out - 1].to, s[i].to);
                continue;
            }
            s[out++] = s[i];
        }
        s.resize(out);
    }
    regions->merged = true;
}

bool in_spans(const Chrom *chrom, int64_t pos)
{
    const std::vector<Span> &s = chrom->spans;
    auto after = std::upper_bound(s.begin(), s.end(), pos,
                                  [](int64_t p, const Span &span) { return p < span.from; });
    return after != s.begin() && (after - 1)->to >= pos;
}

bool parse_number(const char *text, size_t len, int64_t *value)
{
    return nb::parse_count(text, len, value);
}

// One region of a list: CHROM, CHROM:POS, CHROM:FROM-TO or CHROM:FROM-.
bool parse_region(nb_regions_t *regions, const char *text, size_t len, bool *no_memory)
{
    const char *colon = static_cast<const char *>(memchr(text, ':', len));
    // The last colon parts the name from the positions.
    for (const char *c = colon; c != nullptr;) {
        colon = c;
        c = static_cast<const char *>(
            memchr(c + 1, ':', len - static_cast<size_t>(c + 1 - text)));
    }
    if (len == 0 || colon == text)
        return false;
    int64_t from = 0, to = INT64_MAX;
    size_t name_len = len;
    if (colon != nullptr) {
        name_len = static_cast<size_t>(colon - text);
        const char *at = colon + 1, *end = text + len;
        const char *dash = static_cast<const char *>(memchr(at, '-', static_cast<size_t>(end - at)));
        if (dash == nullptr) {
            if (!parse_number(at, static_cast<size_t>(end - at), &from))
                return false;
            to = from;
        } else {
            if (!parse_number(at, static_cast<size_t>(dash - at), &from))
                return false;
            if (dash + 1 < end && !parse_number(dash + 1, static_cast<size_t>(end - dash - 1), &to))
                return false;
        }
        if (from > to)
            return false;
    }
    if (add_span(regions, text, name_len, from, to) != 0) {
        *no_memory = true;
        return false;
    }
    return true;
}

int fail(nb_where_t *where, int status, uint64_t line, const char *cause)
{
    where->error_line = line;
    snprintf(where->cause, sizeof where->cause, "%s", cause);
    return status;
}

} // namespace

nb_regions_t *nb_regions_new(void)
{
    nb_regions_t *regions = new (std::nothrow) nb_regions;
    if (regions == nullptr)
        errno = ENOMEM;
    return regions;
}

int nb_regions_add(nb_regions_t *regions, const char *chrom, int64_t from, int64_t to)
{
    if (from < 0 || from > to) {
        errno = EINVAL;
        return -1;
    }
    return add_span(regions, chrom, strlen(chrom), from, to);
}

int nb_regions_parse(nb_regions_t *regions, const char *list, size_t *bad_at, size_t *bad_len)
{
    size_t at = 0, total = strlen(list);
    for (;;) {
        const char *comma = strchr(list + at, ',');
        size_t len = comma ? static_cast<size_t>(comma - (list + at)) : total - at;
        bool no_memory = false;
        if (!parse_region(regions, list + at, len, &no_memory)) {
            *bad_at = at;
            *bad_len = len;
            if (no_memory)
                return NB_ERR_MEMORY;
            errno = EINVAL;
            return NB_ERR_FORMAT;
        }
        if (comma == nullptr)
            return NB_RECORD;
        at += len + 1;
    }
}

int nb_regions_read(nb_regions_t *regions, FILE *stream, int bed, nb_where_t *where)
{
    char *line = nullptr;
    size_t cap = 0;
    ssize_t got;
    int status = NB_END;
    where->error_line = 0;
    where->cause[0] = '\0';
    errno = 0;
    while (status == NB_END && (got = getline(&line, &cap, stream)) != -1) {
        uint64_t number = ++where->line;
        size_t len = static_cast<size_t>(got);
        if (len > 0 && line[len - 1] == '\n')
            len--;
        if (len > 0 && line[len - 1] == '\r')
            len--;
        if (len == 0 || line[0] == '#')
            continue;
        if (memchr(line, '\0', len) != nullptr) {
            status = fail(where, NB_ERR_FORMAT, number, "NUL byte in line");
            break;
        }
        // Track and browser lines set up a genome browser, not regions.
        if (bed && ((len >= 5 && memcmp(line, "track", 5) == 0 && (len == 5 || line[5] == ' ' || line[5] == '\t')) ||
                    (len >= 7 && memcmp(line, "browser", 7) == 0 && (len == 7 || line[7] == ' ' || line[7] == '\t'))))
            continue;
        const char *fields[3];
        size_t lens[3], count = 0;
        for (size_t start = 0; count < 3 && start <= len;) {
            const char *tab = static_cast<const char *>(memchr(line + start, '\t', len - start));
            size_t end = tab ? static_cast<size_t>(tab - line) : len;
            fields[count] = line + start;
            lens[count++] = end - start;
            if (!tab)
                break;
            start = end + 1;
        }
        int64_t a = 0, b = 0;
        if (count < (bed ? 3u : 2u)) {
            status = fail(where, NB_ERR_FORMAT, number,
                          bed ? "fewer than three tab-separated columns"
                              : "fewer than two tab-separated columns");
        } else if (lens[0] == 0) {
            status = fail(where, NB_ERR_FORMAT, number, "empty chromosome name");
        } else if (!parse_number(fields[1], lens[1], &a)) {
            status = fail(where, NB_ERR_FORMAT, number,
                          bed ? "start is not a number"
                              : count == 3 ? "FROM is not a number" : "POS is not a number");
        } else if (count == 3 && !parse_number(fields[2], lens[2], &b)) {
            status = fail(where, NB_ERR_FORMAT, number,
                          bed ? "end is not a number" : "TO is not a number");
        } else if (bed) {
            // BED counts from 0 and leaves its end out: [a, b) is a+1..b.
            if (a > b)
                status = fail(where, NB_ERR_FORMAT, number, "start after end");
            else if (a < b && add_span(regions, fields[0], lens[0], a + 1, b) != 0)
                status = fail(where, NB_ERR_MEMORY, number, "no memory for the regions");
        } else {
            if (count == 2)
                b = a;
            if (a > b)
                status = fail(where, NB_ERR_FORMAT, number, "FROM after TO");
            else if (add_span(regions, fields[0], lens[0], a, b) != 0)
                status = fail(where, NB_ERR_MEMORY, number, "no memory for the regions");
        }
    }
    if (status == NB_END && ferror(stream))
        status = fail(where, NB_ERR_IO, 0, strerror(errno ? errno : EIO));
    free(line);
    return status;
}

int nb_regions_has(nb_regions_t *regions, const char *chrom, int64_t pos)
{
    merge(regions);
    if (!regions->looked_up || strcmp(chrom, regions->last_name.c_str()) != 0) {
        auto found = regions->by_name.find(chrom);
        regions->last = found == regions->by_name.end() ? nullptr : &regions->chroms[found->second];
        try {
            regions->last_name = chrom;
            regions->looked_up = true;
        } catch (const std::bad_alloc &) {
            regions->looked_up = false;
        }
    }
    return regions->last != nullptr && in_spans(regions->last, pos);
}

void nb_regions_free(nb_regions_t *regions)
{
    delete regions;
}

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

// ---- reading through an index ---------------------------------------------

namespace {

// A stretch of the file, as virtual offsets, that may hold calls of one
// chromosome in the regions; reading it may stop at the first call past
// stop.
struct Chunk {
    uint64_t begin, end;
    const Chrom *chrom;
    int64_t stop;
};

const char kCorrupt[] = "compressed data is corrupt";

bool is_bgzf(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return false;
    unsigned char head[16];
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    // gzip with an extra field whose first subfield is "BC": bgzip's mark.
    return n == sizeof head && head[0] == 0x1f && head[1] == 0x8b && head[2] == 8 &&
           (head[3] & 4) != 0 && head[12] == 'B' && head[13] == 'C';
}

bool older(const struct stat &a, const struct stat &b)
{
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec)
        return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

#ifdef NB_INFLATE_ISAL
// One BGZF block read and inflated by hand, for the helpers below: a pread
// of the compressed block, isa-l's inflate, and the gzip trailer's CRC-32
// and length checked as htslib checks them.  On 1,000 sites of a 2 M-call
// file the helpers do little but inflate, and isa-l inflates these blocks
// about a quarter faster than the libdeflate under Debian's htslib, with
// one system call a block in place of htslib's buffered seek and read.
class BlockInflater {
public:
    BlockInflater(const char *path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~BlockInflater()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    BlockInflater(const BlockInflater &) = delete;
    BlockInflater &operator=(const BlockInflater &) = delete;

    bool ok() const { return fd_ >= 0; }

    // The block at address into out (room for BGZF_MAX_BLOCK_SIZE bytes):
    // its text's length, and in *next the address of the block after it;
    // -1 when it cannot be read or is corrupt.
    int read(int64_t address, char *out, int64_t *next)
    {
        // The compressed block is read in one go when it is no larger than
        // the last one by a page: reading the most a block may take would
        // copy four times what a block of calls takes.
        size_t have = read_at(address, 0, guess_);
        const unsigned char *b = in_;
        if (have == 0 && at_end_) {
            *next = address;
            return 0; // the end of a file without bgzip's empty last block
        }
        if (have < 18 || b[0] != 0x1f || b[1] != 0x8b || b[2] != 8 || (b[3] & 4) == 0)
            return -1;
        // The extra field's "BC" subfield holds the block's size less one.
        const size_t start = 12 + (b[10] | b[11] << 8);
        size_t size = 0;
        for (size_t at = 12; at + 4 <= start && at + 4 <= have;) {
            size_t len = b[at + 2] | b[at + 3] << 8;
            if (b[at] == 'B' && b[at + 1] == 'C' && len == 2 && at + 6 <= have) {
                size = (b[at + 4] | b[at + 5] << 8) + 1u;
                break;
            }
            at += 4 + len;
        }
        if (size > have)
            have += read_at(address, have, size - have);
        guess_ = std::min(sizeof in_, std::max<size_t>(size + 4096, 8192));
        if (size == 0 || size > have || size < start + 8)
            return -1;
        isal_inflate_init(&state_);
        state_.next_in = const_cast<unsigned char *>(b + start);
        state_.avail_in = static_cast<uint32_t>(size - start - 8);
        state_.next_out = reinterpret_cast<unsigned char *>(out);
        state_.avail_out = BGZF_MAX_BLOCK_SIZE;
        if (isal_inflate_stateless(&state_) != ISAL_DECOMP_OK)
            return -1;
        const unsigned char *tail = b + size - 8;
        uint32_t crc = tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<uint32_t>(tail[3]) << 24;
        uint32_t length = tail[4] | tail[5] << 8 | tail[6] << 16 | static_cast<uint32_t>(tail[7]) << 24;
        if (state_.total_out != length ||
            crc32_gzip_refl(0, reinterpret_cast<unsigned char *>(out), length) != crc)
            return -1;
        *next = address + static_cast<int64_t>(size);
        return static_cast<int>(length);
    }

private:
    // Up to n bytes of the block at address, from its byte from on, into
    // in_: how many came (0 on a failed read).
    size_t read_at(int64_t address, size_t from, size_t n)
    {
        ssize_t got;
        do
            got = pread(fd_, in_ + from, n, address + static_cast<int64_t>(from));
        while (got < 0 && errno == EINTR);
        at_end_ = got == 0;
        return got > 0 ? static_cast<size_t>(got) : 0;
    }

    int fd_;
    bool at_end_ = false;
    size_t guess_ = 32 * 1024;
    inflate_state state_;
    unsigned char in_[BGZF_MAX_BLOCK_SIZE];
};
#endif

#ifndef NB_INFLATE_ISAL
// The block at address into fp's own buffer, through htslib: 0, or -1 when
// it cannot be read.  A block in htslib's cache is in place at the seek.
int read_block(BGZF *fp, int64_t address)
{
    return bgzf_seek(fp, address << 16, SEEK_SET) == 0 &&
                   (fp->block_length > 0 || bgzf_read_block(fp) == 0)
               ? 0
               : -1;
}
#endif

// Many regions mean many stretches, each begun by decompressing one block:
// helper threads, each with its own handle on the file, decompress those
// first blocks ahead of the reader, in the reader's order, into a ring of
// slots.  The reader copies a block in instead of decompressing it, and
// decompresses only the blocks a stretch runs on into.
class Prefetch {
public:
    struct Slot {
        size_t block = SIZE_MAX; // which of the blocks it holds, when ready
        bool ready = false, failed = false;
        int64_t address = 0, next = 0; // of this block and of the next
        int length = 0;
        std::vector<char> data;
    };

    // Starts up to helpers threads over blocks (compressed offsets, in the
    // reader's order).  Running says whether any started.
    Prefetch(const char *path, std::vector<int64_t> blocks, unsigned helpers)
        : blocks_(std::move(blocks)), slots_(kSlots)
    {
        for (Slot &slot : slots_)
            slot.data.resize(BGZF_MAX_BLOCK_SIZE);
        for (unsigned i = 0; i < helpers; i++) {
#ifdef NB_INFLATE_ISAL
            auto *source = new (std::nothrow) BlockInflater(path);
            if (source != nullptr && !source->ok()) {
                delete source;
                source = nullptr;
            }
#else
            BGZF *source = bgzf_open(path, "r");
#endif
            if (source == nullptr)
                break;
            try {
                threads_.emplace_back(&Prefetch::work, this, source);
            } catch (const std::exception &) {
                done_with(source);
                break;
            }
        }
    }

    ~Prefetch()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        freed_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }

    bool running() const { return !threads_.empty(); }

    // The blocks, by their place in the reader's order.
    size_t count() const { return blocks_.size(); }
    int64_t block(size_t k) const { return blocks_[k]; }

    // Block k once a helper has it; NULL when it could not be read (the
    // reader then reads it itself, and meets the fault).
    const Slot *wait(size_t k)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Slot &slot = slots_[k % kSlots];
        ready_.wait(lock, [&] { return slot.ready && slot.block == k; });
        return slot.failed ? nullptr : &slot;
    }

    // The reader is done with every block before k: their slots are free.
    void release(size_t k)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (; released_ < k; released_++)
                slots_[released_ % kSlots].ready = false;
        }
        freed_.notify_all();
    }

private:
    static constexpr size_t kSlots = 16;

#ifdef NB_INFLATE_ISAL
    using Source = BlockInflater;
    static void done_with(BlockInflater *source) { delete source; }

    // Block k into slot: false when it cannot be read.
    bool fill(BlockInflater *source, size_t k, Slot &slot)
    {
        int length = source->read(blocks_[k], slot.data.data(), &slot.next);
        slot.length = length;
        slot.address = blocks_[k];
        return length > 0;
    }
#else
    using Source = BGZF;
    static void done_with(BGZF *fp) { (void)bgzf_close(fp); }

    bool fill(BGZF *fp, size_t k, Slot &slot)
    {
        if (read_block(fp, blocks_[k]) != 0 || fp->block_length <= 0)
            return false;
        memcpy(slot.data.data(), fp->uncompressed_block, static_cast<size_t>(fp->block_length));
        slot.length = fp->block_length;
        slot.address = blocks_[k];
        slot.next = htell(fp->fp);
        return true;
    }
#endif

    void work(Source *source)
    {
        for (;;) {
            size_t k;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                freed_.wait(lock, [&] {
                    return stop_ || claimed_ >= blocks_.size() || claimed_ < released_ + kSlots;
                });
                if (stop_ || claimed_ >= blocks_.size())
                    break;
                k = claimed_++;
            }
            // The slot is this helper's alone until it is marked ready.
            Slot &slot = slots_[k % kSlots];
            bool ok = fill(source, k, slot);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot.block = k;
                slot.failed = !ok;
                slot.ready = true;
            }
            ready_.notify_one(); // the reader alone waits for it
        }
        done_with(source);
    }

    std::vector<int64_t> blocks_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    // Helpers wait on freed_ for a slot, the reader on ready_ for a block:
    // each is woken only by what it waits for.
    std::condition_variable freed_, ready_;
    size_t claimed_ = 0, released_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

} // namespace

struct nb_vcf_index {
    BGZF *fp = nullptr;
    tbx_t *tbx = nullptr;
    hts_idx_t *idx = nullptr; // owned only when tbx is NULL
    bcf_hdr_t *hdr = nullptr; // names of a CSI index without its own
    nb_regions_t *regions = nullptr;
    std::string path;
    std::vector<Chunk> chunks;
    size_t next = 0;      // the chunk to read after the current one
    bool reading = false; // within chunks[next - 1]
    nb_text_t line{nullptr, 0, 0}; // a line across blocks, put together
    Prefetch *prefetch = nullptr;
    std::vector<size_t> chunk_block; // which prefetched block each chunk begins in
    size_t held = 0;                 // the prefetched block the reader holds
    // The block the reader is on: a helper's slot, or one it read itself.
    // Lines are taken where they lie in it.
    struct Cursor {
        const char *data = nullptr;
        int length = 0, offset = 0;
        int64_t address = -1, next = 0; // of this block and of the one after
        // The virtual offset of the next byte, as the index counts: a block
        // used up stands at the start of the next.
        uint64_t tell() const
        {
            return offset < length ? static_cast<uint64_t>(address) << 16 | static_cast<uint64_t>(offset)
                                   : static_cast<uint64_t>(next) << 16;
        }
    } cursor;
    size_t tabs[7];     // of the line next_line gave, when found is 7
    unsigned found = 0;
#ifdef NB_INFLATE_ISAL
    BlockInflater *inflater = nullptr;
    std::vector<char> own; // the block the reader read itself
#endif
    // htslib reports its failures on standard error; the reader says what
    // went wrong in its own words instead, for as long as it lives (helper
    // threads read blocks all along).
    enum htsLogLevel saved_log = hts_get_log_level();

    nb_vcf_index() { hts_set_log_level(HTS_LOG_OFF); }

    ~nb_vcf_index()
    {
        delete prefetch;
#ifdef NB_INFLATE_ISAL
        delete inflater;
#endif
        hts_set_log_level(saved_log);
        if (fp)
            (void)bgzf_close(fp);
        if (tbx)
            tbx_destroy(tbx);
        else if (idx)
            hts_idx_destroy(idx);
        if (hdr)
            bcf_hdr_destroy(hdr);
        nb::text_free(&line);
    }

    int tid(const char *name)
    {
        return tbx ? tbx_name2id(tbx, name) : bcf_hdr_name2id(hdr, name);
    }
};

namespace {

// Reads the block at address for the reader itself, into the cursor.
// Returns 0, or -1 when it cannot be read.
int load_own(nb_vcf_index_t *r, int64_t address)
{
    nb_vcf_index_t::Cursor &c = r->cursor;
#ifdef NB_INFLATE_ISAL
    if (r->inflater == nullptr) {
        try {
            r->own.resize(BGZF_MAX_BLOCK_SIZE);
        } catch (const std::bad_alloc &) {
            return -1;
        }
        r->inflater = new (std::nothrow) BlockInflater(r->path.c_str());
        if (r->inflater == nullptr)
            return -1;
    }
    int64_t next;
    int length = r->inflater->ok() ? r->inflater->read(address, r->own.data(), &next) : -1;
    if (length < 0)
        return -1;
    c.data = r->own.data();
#else
    BGZF *fp = r->fp;
    if (read_block(fp, address) != 0)
        return -1;
    int length = fp->block_length;
    int64_t next = htell(fp->fp);
    c.data = static_cast<const char *>(fp->uncompressed_block);
#endif
    c.length = length;
    c.offset = 0;
    c.address = address;
    c.next = next;
    return 0;
}

// Moves the cursor onto the k-th of the prefetched blocks, once a helper
// has it (the reader reads it itself when the helper could not).  Returns
// 0, or -1 when it cannot be read.
int take_prefetched(nb_vcf_index_t *r, size_t k)
{
    if (k != r->held) {
        r->prefetch->release(k);
        r->held = k;
    }
    const Prefetch::Slot *slot = r->prefetch->wait(k);
    if (slot == nullptr)
        return load_own(r, r->prefetch->block(k));
    nb_vcf_index_t::Cursor &c = r->cursor;
    c.data = slot->data.data();
    c.length = slot->length;
    c.offset = 0;
    c.address = slot->address;
    c.next = slot->next;
    return 0;
}

// The block after the cursor's: the next prefetched one when it is that
// block (a stretch that runs on into where the next begins).
int load_next(nb_vcf_index_t *r)
{
    int64_t address = r->cursor.next;
    if (r->prefetch != nullptr && r->held + 1 < r->prefetch->count() &&
        r->prefetch->block(r->held + 1) == address)
        return take_prefetched(r, r->held + 1);
    return load_own(r, address);
}

// The next line, without its "\n" ("\r" is kept, as the stream readers
// keep it), in *line and *len: where it lies in the block, or put together
// in r->line when it runs across blocks.  Returns 1 for a line, 0 at the
// end of the file, -1 when a block cannot be read, -2 when memory is short.
int next_line(nb_vcf_index_t *r, const char **line, size_t *len)
{
    nb_vcf_index_t::Cursor &c = r->cursor;
    bool pieced = false;
    for (;;) {
        if (c.offset >= c.length) {
            if (c.length > 0 && load_next(r) != 0)
                return -1;
            if (c.length == 0)
                break; // the end of the file
            continue;
        }
        const char *at = c.data + c.offset;
        size_t avail = static_cast<size_t>(c.length - c.offset);
        if (!pieced) {
            // The common case: a line whole in the block, its end and its
            // first columns found in one look for take_call.
            size_t n = nb::simd::kernels().line_tabs(at, avail, r->tabs, 7, &r->found);
            if (n < avail && at[n] == '\n') {
                c.offset += static_cast<int>(n + 1);
                *line = at;
                *len = n;
                return 1;
            }
        }
        r->found = 0;
        const char *nl = static_cast<const char *>(memchr(at, '\n', avail));
        size_t n = nl ? static_cast<size_t>(nl - at) : avail;
        c.offset += static_cast<int>(n + (nl ? 1 : 0));
        if (nl && !pieced) { // a NUL in the line: take_call says so
            *line = at;
            *len = n;
            return 1;
        }
        if (!pieced) {
            r->line.len = 0;
            pieced = true;
        }
        if (nb::text_reserve(&r->line, r->line.len + n) != 0)
            return -2;
        memcpy(r->line.text + r->line.len, at, n);
        r->line.len += n;
        if (nl)
            break;
    }
    if (!pieced)
        return 0;
    r->line.text[r->line.len] = '\0';
    *line = r->line.text;
    *len = r->line.len;
    return 1;
}

// Reads the call on the line into call, all but the line itself: 1 for a
// call, 0 for a line that is no call ('#' or blank), or an error status
// with call->where set.  The line's first seven tabs come with it when
// next_line found them (found is 7 then, and the line holds no NUL).
int take_call(const char *line, size_t len, const size_t *found_tabs, unsigned found,
              nb_vcf_t *call)
{
    if (len == 0 || line[0] == '#' || (len == 1 && line[0] == '\r'))
        return 0;
    const char *end = line + len, *at = line, *tabs[2] = {nullptr, nullptr};
    int count = 0;
    if (found == 7) {
        tabs[0] = line + found_tabs[0];
        tabs[1] = line + found_tabs[1];
        count = 7;
    } else if (memchr(line, '\0', len) != nullptr) {
        return fail(&call->where, NB_ERR_FORMAT, 0, "NUL byte in line");
    }
    for (; count < 7; count++) {
        at = static_cast<const char *>(memchr(at, '\t', static_cast<size_t>(end - at)));
        if (at == nullptr) {
            char cause[64];
            snprintf(cause, sizeof cause, "%d tab-separated columns, not at least eight", count + 1);
            return fail(&call->where, NB_ERR_FORMAT, 0, cause);
        }
        if (count < 2)
            tabs[count] = at;
        at++;
    }
    int64_t pos;
    if (!nb::parse_count(tabs[0] + 1, static_cast<size_t>(tabs[1] - tabs[0] - 1), &pos))
        return fail(&call->where, NB_ERR_FORMAT, 0, "POS is not a number");
    if (nb::text_assign(&call->chrom_buf, line, static_cast<size_t>(tabs[0] - line)) != 0)
        return fail(&call->where, NB_ERR_MEMORY, 0, "no memory for the call");
    call->chrom = call->chrom_buf.text;
    call->pos = pos;
    return 1;
}

// Sets helpers decompressing the first blocks of the stretches ahead of
// the reader, when there are enough of them to gain by it and processors
// to run them; the reader works alone otherwise.
void start_prefetch(nb_vcf_index_t *r, const char *path)
{
    unsigned cpus = std::thread::hardware_concurrency();
    try {
        std::vector<int64_t> blocks;
        r->chunk_block.resize(r->chunks.size());
        for (size_t i = 0; i < r->chunks.size(); i++) {
            int64_t address = static_cast<int64_t>(r->chunks[i].begin >> 16);
            if (blocks.empty() || blocks.back() != address)
                blocks.push_back(address);
            r->chunk_block[i] = blocks.size() - 1;
        }
        if (blocks.size() < 8 || cpus < 2)
            return;
        r->prefetch = new Prefetch(path, std::move(blocks), std::min(cpus, 2u));
        if (!r->prefetch->running()) {
            delete r->prefetch;
            r->prefetch = nullptr;
        }
    } catch (const std::exception &) {
        r->prefetch = nullptr; // memory short: read alone
    }
}

// Moves the reader to the stretch's start: onto the block a helper has
// decompressed (or the block it is on already).  Returns 0, or -1 when the
// block cannot be read.
int begin_chunk(nb_vcf_index_t *r, size_t i)
{
    uint64_t begin = r->chunks[i].begin;
    int64_t address = static_cast<int64_t>(begin >> 16);
    nb_vcf_index_t::Cursor &c = r->cursor;
    if (c.data == nullptr || c.address != address) {
        int got = r->prefetch != nullptr ? take_prefetched(r, r->chunk_block[i]) : load_own(r, address);
        if (got != 0)
            return -1;
    }
    c.offset = static_cast<int>(begin & 0xffff);
    return 0;
}

// Why an index is passed over, for the caller's warning.
void say(char *why, size_t size, const std::string &index, const char *reason)
{
    if (size > 0)
        snprintf(why, size, "%s: %s", index.c_str(), reason);
}

} // namespace

nb_vcf_index_t *nb_vcf_index_open(const char *path, nb_regions_t *regions, char *why,
                                  size_t why_size)
{
    if (why_size > 0)
        why[0] = '\0';
    struct stat data, index;
    if (stat(path, &data) != 0 || !S_ISREG(data.st_mode)) {
        errno = 0;
        return nullptr;
    }
    std::string index_path;
    for (const char *suffix : {".tbi", ".csi"}) {
        std::string candidate = std::string(path) + suffix;
        if (stat(candidate.c_str(), &index) == 0 && S_ISREG(index.st_mode)) {
            index_path = candidate;
            break;
        }
    }
    errno = 0;
    if (index_path.empty())
        return nullptr;
    if (!is_bgzf(path)) {
        say(why, why_size, index_path, "the file it sits beside is not bgzip-compressed");
        return nullptr;
    }
    if (older(index, data)) {
        say(why, why_size, index_path, "older than the file it indexes");
        return nullptr;
    }

    nb_vcf_index_t *r = new (std::nothrow) nb_vcf_index;
    if (r == nullptr) {
        say(why, why_size, index_path, "no memory to read it");
        return nullptr;
    }
    r->regions = regions;
    const char *reason = nullptr;
    try {
        r->path = path;
    } catch (const std::bad_alloc &) {
        reason = "no memory to read it";
    }
    r->tbx = tbx_index_load3(path, index_path.c_str(), HTS_IDX_SILENT_FAIL);
    if (r->tbx != nullptr) {
        r->idx = r->tbx->idx;
    } else {
        // bcftools writes CSI without names: they are the header's contigs.
        r->idx = hts_idx_load3(path, index_path.c_str(), HTS_FMT_CSI, HTS_IDX_SILENT_FAIL);
        if (r->idx != nullptr) {
            htsFile *file = hts_open(path, "r");
            if (file != nullptr) {
                r->hdr = bcf_hdr_read(file);
                hts_close(file);
            }
            if (r->hdr == nullptr)
                reason = "it names no chromosomes and the file's header cannot be read for them";
        } else {
            reason = "it cannot be read (cut short, or not a tabix or CSI index)";
        }
    }
    if (reason == nullptr && (r->fp = bgzf_open(path, "r")) == nullptr)
        reason = "the file it indexes cannot be opened";

    merge(regions);
    uint64_t size = static_cast<uint64_t>(data.st_size);
    try {
        for (size_t c = 0; reason == nullptr && c < regions->chroms.size(); c++) {
            const Chrom &chrom = regions->chroms[c];
            int tid = r->tid(chrom.name.c_str());
            if (tid < 0)
                continue; // no call of that name: nothing to read
            for (const Span &span : chrom.spans) {
                hts_pos_t beg = span.from > 0 ? span.from - 1 : 0;
                hts_pos_t end = span.to >= HTS_POS_MAX ? HTS_POS_MAX : span.to;
                errno = 0;
                hts_itr_t *itr = hts_itr_query(r->idx, tid, beg, end, tbx_readrec);
                if (itr == nullptr && errno == ENOMEM) {
                    reason = "no memory to read it";
                    break;
                }
                // Positions past what the index can hold: no call it
                // indexes lies there.
                if (itr == nullptr)
                    continue;
                for (int i = 0; i < itr->n_off; i++) {
                    uint64_t u = itr->off[i].u, v = itr->off[i].v;
                    if ((u >> 16) > size || (v >> 16) > size || u > v) {
                        reason = "it points past the end of the file: it indexes another file";
                        break;
                    }
                    r->chunks.push_back(Chunk{u, v, &chrom, span.to});
                }
                hts_itr_destroy(itr);
                if (reason != nullptr)
                    break;
            }
        }
        std::sort(r->chunks.begin(), r->chunks.end(),
                  [](const Chunk &a, const Chunk &b) { return a.begin < b.begin; });
        // Stretches that overlap are read once, so each call comes once.
        size_t out = 0;
        for (size_t i = 0; i < r->chunks.size(); i++) {
            Chunk &c = r->chunks[i];
            if (out > 0 && c.begin < r->chunks[out - 1].end) {
                Chunk &last = r->chunks[out - 1];
                last.end = std::max(last.end, c.end);
                if (last.chrom != c.chrom)
                    last.stop = INT64_MAX;
                else
                    last.stop = std::max(last.stop, c.stop);
                continue;
            }
            r->chunks[out++] = c;
        }
        r->chunks.resize(out);
    } catch (const std::bad_alloc &) {
        reason = "no memory to read it";
    }

    // The first call the index names for each chromosome must be there, a
    // call of that chromosome: an index made for another file points
    // elsewhere.  One block each, before any call is given out.
    const Chrom *checked = nullptr;
    nb_vcf_t call;
    nb_vcf_init(&call);
    // The blocks looked at are kept, so that the reader does not decompress
    // them again: a one-site question is mostly one block.
    if (r->fp != nullptr)
        bgzf_set_cache_size(r->fp, 4 * BGZF_MAX_BLOCK_SIZE);
    for (size_t i = 0; reason == nullptr && i < r->chunks.size(); i++) {
        if (r->chunks[i].chrom == checked)
            continue;
        checked = r->chunks[i].chrom;
        // No helper runs yet: the reader reads the block itself.
        const char *line = nullptr;
        size_t len = 0;
        int got = begin_chunk(r, i) == 0 ? next_line(r, &line, &len) : -1;
        if (got < 0) {
            // A block that cannot be read is the file's fault, met again
            // when the calls are read; the index only led there.
            if (got == -2)
                reason = "no memory to read it";
            continue;
        }
        if (got == 0 || take_call(line, len, r->tabs, r->found, &call) != 1 || checked->name != call.chrom)
            reason = "it does not match the calls of the file: it indexes another file";
    }
    nb_vcf_free(&call);
    // From here on blocks are read once each: keeping them would only copy.
    if (r->fp != nullptr)
        bgzf_set_cache_size(r->fp, 0);
    if (reason != nullptr) {
        say(why, why_size, index_path, reason);
        delete r;
        errno = 0;
        return nullptr;
    }
    start_prefetch(r, path);
    return r;
}

int nb_vcf_index_read(nb_vcf_index_t *r, nb_vcf_t *call)
{
    call->where.error_line = 0;
    call->where.cause[0] = '\0';
    for (;;) {
        if (!r->reading) {
            if (r->next >= r->chunks.size())
                return NB_END;
            if (begin_chunk(r, r->next) != 0) {
                errno = EIO;
                return fail(&call->where, NB_ERR_IO, 0, kCorrupt);
            }
            r->next++;
            r->reading = true;
        }
        const Chunk &chunk = r->chunks[r->next - 1];
        if (r->cursor.tell() >= chunk.end) {
            r->reading = false;
            continue;
        }
        const char *line;
        size_t len;
        int got = next_line(r, &line, &len);
        if (got == -1) {
            errno = EIO;
            return fail(&call->where, NB_ERR_IO, 0, kCorrupt);
        }
        if (got == -2) {
            errno = ENOMEM;
            return fail(&call->where, NB_ERR_MEMORY, 0, "line too long for memory");
        }
        if (got == 0) {
            r->reading = false;
            continue;
        }
        int status = take_call(line, len, r->tabs, r->found, call);
        if (status == 0)
            continue;
        if (status != 1) {
            errno = status == NB_ERR_MEMORY ? ENOMEM : EINVAL;
            return status;
        }
        // Calls of one chromosome come in order of position: past the
        // last wanted one the stretch has nothing more to give.
        if (call->pos > chunk.stop && chunk.chrom->name == call->chrom) {
            r->reading = false;
            continue;
        }
        if (nb_regions_has(r->regions, call->chrom, call->pos)) {
            if (nb::text_assign(&call->line, line, len) != 0) {
                errno = ENOMEM;
                return fail(&call->where, NB_ERR_MEMORY, 0, "no memory for the call");
            }
            return NB_RECORD;
        }
    }
}

void nb_vcf_index_close(nb_vcf_index_t *r)
{
    delete r;
}
