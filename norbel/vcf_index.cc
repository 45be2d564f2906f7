// The calls of a VCF file that lie in a region set, read through the
// file's tabix or CSI index: htslib finds the stretches of the bgzip file
// that may hold them, and only their blocks are decompressed, the first of
// each stretch by helpers ahead of the reader (block_prefetch.cc).
// Anything else is the caller's to stream, since a forward read of plain
// or non-indexed input is faster through the library's own readers than
// through htslib.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include "block_prefetch.h"
#include "hts_quiet.h"
#include "lineio.h"
#include "norbel.h"
#include "number.h"
#include "regions_internal.h"
#include "remote_files.h"
#include "simd/simd.h"

using nb::Chrom;
using nb::Span;

namespace {

int fail(nb_where_t *where, int status, uint64_t line, const char *cause)
{
    where->error_line = line;
    snprintf(where->cause, sizeof where->cause, "%s", cause);
    return status;
}

} // namespace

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

// When a file was last changed: by the file system, or by a server's
// Last-Modified (whole seconds); not known of every server.
struct Age {
    bool known = false;
    int64_t sec = 0;
    long nsec = 0;
};

Age age_of(const struct stat &st)
{
    return Age{true, static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

bool older(const Age &a, const Age &b)
{
    if (!a.known || !b.known)
        return false;
    if (a.sec != b.sec)
        return a.sec < b.sec;
    return a.nsec < b.nsec;
}

// An index larger than this is no index of a VCF file: not fetched whole.
constexpr size_t kMaxRemoteIndex = size_t{1} << 30;


// The block at address into fp's own buffer, through htslib: 0, or -1 when
// it cannot be read.  A block in htslib's cache is in place at the seek.
int read_block(BGZF *fp, int64_t address)
{
    return bgzf_seek(fp, address << 16, SEEK_SET) == 0 &&
                   (fp->block_length > 0 || bgzf_read_block(fp) == 0)
               ? 0
               : -1;
}

} // namespace

struct nb_vcf_index {
    BGZF *fp = nullptr;
    tbx_t *tbx = nullptr;
    hts_idx_t *idx = nullptr; // owned only when tbx is NULL
    bcf_hdr_t *hdr = nullptr; // names of a CSI index without its own
    nb_regions_t *regions = nullptr;
    std::string path;
    bool remote = false; // path is a URL
    int read_errno = 0;  // why the last block could not be read (0: corrupt)
    // Over the network, each chromosome's first call is checked as the
    // reader comes to it: the last chromosome checked, and whether the
    // next call is to be.
    const Chrom *checked_chrom = nullptr;
    bool check_next_call = false;
    std::vector<Chunk> chunks;
    size_t next = 0;      // the chunk to read after the current one
    bool reading = false; // within chunks[next - 1]
    nb_text_t line{nullptr, 0, 0}; // a line across blocks, put together
    nb::BlockPrefetch *prefetch = nullptr;
    std::vector<size_t> chunk_block; // which prefetched block each chunk begins in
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
    // htslib reports its failures on standard error; the reader says what
    // went wrong in its own words instead, for as long as it lives (helper
    // threads read blocks all along).
    hts_quiet::Hold quiet;

    ~nb_vcf_index()
    {
        delete prefetch;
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
    BGZF *fp = r->fp;
    errno = 0;
    if (read_block(fp, address) != 0) {
        r->read_errno = errno;
        return -1;
    }
    int length = fp->block_length;
    int64_t next = htell(fp->fp);
    c.data = static_cast<const char *>(fp->uncompressed_block);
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
    const nb::Block *block = r->prefetch->take(k);
    if (block == nullptr)
        return load_own(r, r->prefetch->block(k));
    nb_vcf_index_t::Cursor &c = r->cursor;
    c.data = block->data;
    c.length = block->length;
    c.offset = 0;
    c.address = block->address;
    c.next = block->next;
    return 0;
}

// The block after the cursor's: the next prefetched one when it is that
// block (a stretch that runs on into where the next begins).
int load_next(nb_vcf_index_t *r)
{
    int64_t address = r->cursor.next;
    if (r->prefetch != nullptr) {
        size_t k = r->prefetch->next();
        if (k < r->prefetch->count() && r->prefetch->block(k) == address)
            return take_prefetched(r, k);
    }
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
    try {
        std::vector<int64_t> blocks;
        r->chunk_block.resize(r->chunks.size());
        for (size_t i = 0; i < r->chunks.size(); i++) {
            int64_t address = static_cast<int64_t>(r->chunks[i].begin >> 16);
            if (blocks.empty() || blocks.back() != address)
                blocks.push_back(address);
            r->chunk_block[i] = blocks.size() - 1;
        }
        // A remote file's blocks come through one transfer, in order:
        // helpers reading elsewhere would each start another.
        if (blocks.size() < 8 || r->remote)
            return;
        r->prefetch = nb::BlockPrefetch::start(path, std::move(blocks));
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

// The bytes of an index, read forward through htslib's BGZF reader (an
// index is bgzip-compressed, or plain): every count is taken only once the
// bytes it counts are there, so a count that lies costs no more than the
// bytes there are.
class IndexBytes {
  public:
    explicit IndexBytes(BGZF *fp) : fp_(fp) {}

    bool get(void *to, size_t n)
    {
        ok_ = ok_ && bgzf_read(fp_, to, n) == static_cast<ssize_t>(n);
        return ok_;
    }
    bool skip(uint64_t n)
    {
        char buf[4096];
        while (ok_ && n > 0) {
            size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
            get(buf, k);
            n -= k;
        }
        return ok_;
    }
    // A little-endian count, or -1 when it is not there or is negative.
    int64_t count()
    {
        unsigned char b[4];
        if (!get(b, 4))
            return -1;
        int32_t v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
        if (v < 0)
            ok_ = false;
        return ok_ ? v : -1;
    }
    // 1 at the end of the bytes, 0 before it, -1 when they cannot be read.
    int at_end()
    {
        if (!ok_)
            return -1;
        int c = bgzf_peek(fp_);
        return c == -1 ? 1 : c < 0 ? -1 : 0;
    }
    bool ok() const { return ok_; }

  private:
    BGZF *fp_;
    bool ok_ = true;
};

// Tabix's numbers (the format, its columns, the comment mark, the lines
// to skip and l_nm) and l_nm bytes of NUL-ended names, in a .tbi or as a
// CSI index's extra data of room bytes (room -1 in a .tbi, bound by the
// file alone): true when they are there and the names end.
bool tabix_names_fit(IndexBytes &in, int64_t room)
{
    if (room >= 0 && room < 28)
        return false;
    int64_t l_nm = 0;
    for (int i = 0; i < 7 && in.ok(); i++)
        l_nm = in.count();
    if (!in.ok() || (room >= 0 && l_nm > room - 28))
        return false;
    char last = '\0';
    if (l_nm > 0 && (!in.skip(static_cast<uint64_t>(l_nm - 1)) || !in.get(&last, 1)))
        return false;
    // What follows the names in a CSI index's extra data is passed over,
    // as htslib passes it.
    return last == '\0' && (room < 0 || in.skip(static_cast<uint64_t>(room - 28 - l_nm)));
}

enum class IndexKind { bad, tabix, csi_without_names };

// Looks the index at path through before htslib loads it: htslib sizes its
// tables by the counts (of references, bins, chunks and intervals) before
// it reads what they count, so a count that lies is gigabytes of memory,
// and an index cut short fails on a path where htslib 1.16 frees what it
// never set.  Says which one loader serves it: tabix's, for a .tbi or a
// CSI index holding tabix's names, or htslib's own for a CSI index whose
// names are the header's contigs (as bcftools writes it).
IndexKind index_kind(const char *path)
{
    BGZF *fp = bgzf_open(path, "r");
    if (fp == nullptr)
        return IndexKind::bad;
    IndexBytes in(fp);
    IndexKind kind = IndexKind::bad;
    char magic[4];
    if (in.get(magic, 4)) {
        const bool tbi = memcmp(magic, "TBI\1", 4) == 0, csi = memcmp(magic, "CSI\1", 4) == 0;
        int64_t refs = -1;
        if (tbi) {
            refs = in.count();
            if (refs >= 0 && tabix_names_fit(in, -1))
                kind = IndexKind::tabix;
        } else if (csi) {
            int64_t min_shift = in.count(), depth = in.count(), l_aux = in.count();
            // Bins of 2^min_shift bases, eight times wider at each of depth
            // levels: positions must stay in 64 bits.
            if (in.ok() && min_shift > 0 && min_shift + 3 * depth <= 62) {
                if (l_aux >= 28 && tabix_names_fit(in, l_aux))
                    kind = IndexKind::tabix;
                else if (l_aux < 28 && in.skip(static_cast<uint64_t>(l_aux)))
                    kind = IndexKind::csi_without_names;
                refs = in.count();
            }
        }
        const uint64_t bin_head = csi ? 16 : 8; // bin, [first offset,] chunk count
        for (int64_t r = 0; kind != IndexKind::bad && in.ok() && r < refs; r++) {
            int64_t bins = in.count();
            for (int64_t b = 0; in.ok() && b < bins; b++) {
                in.skip(bin_head - 4);
                int64_t chunks = in.count();
                if (chunks >= 0)
                    in.skip(16 * static_cast<uint64_t>(chunks));
            }
            if (tbi) {
                int64_t intervals = in.count();
                if (intervals >= 0)
                    in.skip(8 * static_cast<uint64_t>(intervals));
            }
        }
        // Then, at most, the count of calls without a position.
        if (refs < 0 || !in.ok() || (in.at_end() == 0 && (!in.skip(8) || in.at_end() != 1)))
            kind = IndexKind::bad;
    }
    (void)bgzf_close(fp);
    return kind;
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
    return nb_vcf_index_open_with(path, nullptr, regions, why, why_size);
}

nb_vcf_index_t *nb_vcf_index_open_with(const char *path, const char *index_name,
                                       nb_regions_t *regions, char *why, size_t why_size)
{
    if (why_size > 0)
        why[0] = '\0';
    const bool remote_data = remote::is_url(path);
    Age data_age, index_age;
    int64_t size = INT64_MAX; // unknown of some servers: no offset is past it
    if (!remote_data) {
        struct stat data;
        if (stat(path, &data) != 0 || !S_ISREG(data.st_mode)) {
            errno = 0;
            return nullptr;
        }
        size = data.st_size;
        data_age = age_of(data);
    }
    // The index named, else the .tbi or .csi beside the file.  A remote one
    // is fetched whole into memory (htslib loads it from there), so that
    // nothing is written where the program runs.
    std::string index_path, index_load;
    std::vector<std::string> candidates;
    if (index_name != nullptr)
        candidates.push_back(index_name);
    else
        candidates = {std::string(path) + ".tbi", std::string(path) + ".csi"};
    for (const std::string &candidate : candidates) {
        if (remote::is_url(candidate.c_str())) {
            std::string bytes;
            int err = nb::remote_files::fetch(candidate, &bytes, kMaxRemoteIndex);
            // None beside the file: the next, or the file is streamed.
            if (err == ENOENT && index_name == nullptr)
                continue;
            if (err != 0) {
                say(why, why_size, candidate,
                    err == EFBIG ? "larger than any index of a VCF file" : remote::cause(err));
                errno = remote::passing(err) ? EAGAIN : err;
                return nullptr;
            }
            const int64_t mtime = nb::remote_files::facts(candidate).mtime;
            if (mtime >= 0)
                index_age = Age{true, mtime, 0};
            index_path = candidate;
            index_load = nb::remote_files::data_url(bytes);
            break;
        }
        struct stat index;
        if (stat(candidate.c_str(), &index) == 0 && S_ISREG(index.st_mode)) {
            index_path = index_load = candidate;
            index_age = age_of(index);
            break;
        }
        if (index_name != nullptr) {
            int err = errno != 0 ? errno : ENOENT;
            say(why, why_size, candidate, strerror(err));
            errno = err;
            return nullptr;
        }
    }
    errno = 0;
    if (index_path.empty())
        return nullptr;
    BGZF *remote_fp = nullptr;
    if (remote_data) {
        // The file itself when its server cannot be reached is the
        // caller's to report, as it opens the file to stream it.
        const nb::remote_files::Facts facts = nb::remote_files::facts(path);
        if (facts.size >= 0)
            size = facts.size;
        if (facts.mtime >= 0)
            data_age = Age{true, facts.mtime, 0};
        remote_fp = bgzf_open(path, "r");
        if (remote_fp == nullptr) {
            errno = 0;
            return nullptr;
        }
    }
    if (remote_fp != nullptr ? bgzf_compression(remote_fp) != bgzf : !is_bgzf(path)) {
        if (remote_fp != nullptr)
            (void)bgzf_close(remote_fp);
        say(why, why_size, index_path, "the file it sits beside is not bgzip-compressed");
        errno = 0;
        return nullptr;
    }
    if (older(index_age, data_age)) {
        if (remote_fp != nullptr)
            (void)bgzf_close(remote_fp);
        say(why, why_size, index_path, "older than the file it indexes");
        errno = 0;
        return nullptr;
    }

    nb_vcf_index_t *r = new (std::nothrow) nb_vcf_index;
    if (r == nullptr) {
        if (remote_fp != nullptr)
            (void)bgzf_close(remote_fp);
        say(why, why_size, index_path, "no memory to read it");
        return nullptr;
    }
    r->regions = regions;
    r->fp = remote_fp;
    r->remote = remote_data;
    const char *reason = nullptr;
    try {
        r->path = path;
    } catch (const std::bad_alloc &) {
        reason = "no memory to read it";
    }
    // Loaded once, by the one loader its own bytes call for: after a failed
    // load htslib's state is not to be trusted with another.
    const IndexKind kind = index_kind(index_load.c_str());
    if (kind == IndexKind::bad) {
        reason = "it cannot be read (cut short, or not a tabix or CSI index)";
    } else if (reason != nullptr) {
        // no memory for the path: nothing more is loaded
    } else if (kind == IndexKind::tabix) {
        errno = 0;
        r->tbx = tbx_index_load3(path, index_load.c_str(), HTS_IDX_SILENT_FAIL);
        if (r->tbx != nullptr)
            r->idx = r->tbx->idx;
        else
            reason = errno == ENOMEM ? "no memory to read it"
                                     : "it cannot be read (cut short, or not a tabix or CSI index)";
    } else {
        // bcftools writes CSI without names: they are the header's contigs.
        errno = 0;
        r->idx = hts_idx_load3(path, index_load.c_str(), HTS_FMT_CSI, HTS_IDX_SILENT_FAIL);
        if (r->idx != nullptr) {
            htsFile *file = hts_open(path, "r");
            if (file != nullptr) {
                r->hdr = bcf_hdr_read(file);
                hts_close(file);
            }
            if (r->hdr == nullptr)
                reason = "it names no chromosomes and the file's header cannot be read for them";
        } else {
            reason = errno == ENOMEM ? "no memory to read it"
                                     : "it cannot be read (cut short, or not a tabix or CSI index)";
        }
    }
    if (reason == nullptr && r->fp == nullptr && (r->fp = bgzf_open(path, "r")) == nullptr)
        reason = "the file it indexes cannot be opened";

    nb::merge_regions(regions);
    // What the index names, for a word when no region's chromosome is in it.
    if (reason == nullptr) {
        int count = 0;
        const char **names = r->tbx != nullptr ? tbx_seqnames(r->tbx, &count)
                                               : bcf_hdr_seqnames(r->hdr, &count);
        for (int n = 0; n < count; n++)
            regions->note_file_name(names[n]);
        free(names);
    }
    try {
        for (size_t c = 0; reason == nullptr && c < regions->chroms.size(); c++) {
            const Chrom &chrom = regions->chroms[c];
            int tid = r->tid(chrom.name.c_str());
            if (tid < 0)
                continue; // no call of that name: nothing to read
            for (const Span &span : chrom.spans) {
                hts_pos_t beg = span.from > 0 ? span.from - 1 : 0;
                // A call at POS 0 is indexed as if at 1 (its 0-based start
                // held at 0): a region of position 0 alone asks for that.
                hts_pos_t end = span.to >= HTS_POS_MAX ? HTS_POS_MAX : std::max<hts_pos_t>(span.to, 1);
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
                    if ((u >> 16) > static_cast<uint64_t>(size) || (v >> 16) > static_cast<uint64_t>(size) || u > v) {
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
        // Looking ahead would fetch the blocks of a remote file twice,
        // going back for the first: the reader checks the rest.
        if (r->remote && checked != nullptr)
            break;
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
    r->checked_chrom = checked;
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

namespace {

// A block that could not be read: corrupt, or, from a server, the
// transfer's fault (errno EAGAIN when it may pass, as a server error or a
// dropped connection).
int read_failure(nb_vcf_index_t *r, nb_vcf_t *call)
{
    const int err = r->read_errno;
    if (!r->remote || err == 0) {
        errno = EIO;
        return fail(&call->where, NB_ERR_IO, 0, kCorrupt);
    }
    fail(&call->where, NB_ERR_IO, 0, remote::cause(err));
    errno = remote::passing(err) ? EAGAIN : EIO;
    return NB_ERR_IO;
}

} // namespace

int nb_vcf_index_read(nb_vcf_index_t *r, nb_vcf_t *call)
{
    call->where.error_line = 0;
    call->where.cause[0] = '\0';
    for (;;) {
        if (!r->reading) {
            if (r->next >= r->chunks.size()) {
                // A remote file's transfer ends with the last stretch, not
                // when the caller gets round to closing.
                if (r->remote && r->fp != nullptr && r->prefetch == nullptr) {
                    (void)bgzf_close(r->fp);
                    r->fp = nullptr;
                }
                return NB_END;
            }
            if (begin_chunk(r, r->next) != 0)
                return read_failure(r, call);
            r->check_next_call = r->remote && r->chunks[r->next].chrom != r->checked_chrom;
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
        if (got == -1)
            return read_failure(r, call);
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
        if (r->check_next_call) {
            r->check_next_call = false;
            r->checked_chrom = chunk.chrom;
            if (chunk.chrom->name != call->chrom) {
                errno = EINVAL;
                return fail(&call->where, NB_ERR_FORMAT, 0,
                            "the index does not match the calls: it indexes another file");
            }
        }
        // Calls of one chromosome come in order of position: past the
        // last wanted one the stretch has nothing more to give.
        if (call->pos > chunk.stop && chunk.chrom->name == call->chrom) {
            r->reading = false;
            continue;
        }
        // Past POS, where a call lies is read from its line.
        const bool by_pos = r->regions->overlap == NB_OVERLAP_POS;
        if (!by_pos || nb_regions_has(r->regions, call->chrom, call->pos)) {
            if (nb::text_assign(&call->line, line, len) != 0) {
                errno = ENOMEM;
                return fail(&call->where, NB_ERR_MEMORY, 0, "no memory for the call");
            }
            if (by_pos || nb_regions_has_call(r->regions, call))
                return NB_RECORD;
        }
    }
}

void nb_vcf_index_close(nb_vcf_index_t *r)
{
    delete r;
}
