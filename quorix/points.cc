// Seeking in the text of a compressed regular file.  As the text passes,
// places are kept from which decoding can begin again: inside a gzip
// member, isa-l's state with its 32 KiB window, every MiB of text or so;
// the start of each bzip2 block and zstd frame; and for xz the blocks that
// the file's own index names (read once, at the first seek back).  A seek
// decodes on from the nearest place at or before the wanted offset, or
// from where the decoding stands when that is nearer.
//
// Once a seek has gone back, the last 4 MiB of text decoded are kept too,
// so that a small genome read back and forth is not decoded over and over
// (a bzip2 block must be decoded whole to give any of its text).
//
// Memory stays bounded: at most 64 places are kept (the xz index aside,
// which the file brings), and when a 65th is due every other one goes and
// the spacing doubles.  A gzip place holds about 54 KiB, so a gzip file
// keeps at most some 3.5 MiB of places; the others a few bytes each.  The
// recent text is 4 MiB more, for a stream that went back.
#include "open_internal.h"
#include "points_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace quorix {

namespace {

constexpr std::size_t max_places = 64;
// A gzip place costs 54 KiB, the others nearly nothing: they are kept at
// every block or frame until there are too many.
constexpr std::uint64_t gzip_spacing = 1u << 20;
constexpr std::size_t scratch_size = 64 * 1024;
constexpr std::size_t recent_size = 4u << 20;
// Members (or frames) whose text was taken and whose checksum is still to
// come, noted as a seek leaves them; past this many the oldest is checked
// there and then.
constexpr std::size_t max_unchecked = 16;

// A member noted so: where it begins in the text, and how far into it
// text was decoded (a place near there is where its check begins).
struct Unchecked {
    std::uint64_t member = 0, reach = 0;
};

}  // namespace

struct Seeking {
    Format format = Format::plain;
    off_t origin = 0;  // where the compressed data begin in the file
    Place places[max_places];  // in text order
    std::size_t count = 0;
    std::uint64_t spacing = 0;
    // How far text was decoded without a fault: a fault before that, met
    // after starting from a place, is the place's.
    std::uint64_t sound = 0;
    bool from_place = false;  // the decoding began at a place, not the start
    std::uint64_t from_text = 0;
    unsigned char *scratch = nullptr;  // text decoded only to be passed over
    lzma_index *xz_index = nullptr;
    bool xz_index_read = false;
    Place xz_place;  // the block of the index that serves a seek
    // The text decoded last, once a seek went back: the text at offset t
    // (recent_end - recent_len <= t < recent_end) is recent[t % recent_size].
    unsigned char *recent = nullptr;
    std::uint64_t recent_end = 0;
    std::size_t recent_len = 0;
    // Every member that ends at or before this text offset passed its
    // checksum; and the members taken from beyond it that are yet to.
    std::uint64_t checked = 0;
    Unchecked unchecked[max_unchecked];
    std::size_t unchecked_count = 0;

    ~Seeking()
    {
        for (std::size_t i = 0; i < count; ++i)
            free(places[i].saved.bytes);
        free(xz_place.saved.bytes);
        free(scratch);
        free(recent);
        if (xz_index != nullptr)
            lzma_index_end(xz_index, nullptr);
    }
};

void free_seeking(Seeking *s)
{
    delete s;
}

namespace {

std::unique_ptr<Decoder> first_codec(Format format)
{
    return format == Format::bzip2 ? make_bzip2_blocks() : make_codec(format);
}

void set_failure(Decoding &d, int err)
{
    d.error = err;
    d.fault = nullptr;  // errno tells
}

// Keeps a place after the last one, thinning the places when they are
// too many: every other one goes, and the spacing grows to what is left.
void add_place(Seeking &s, const Place &p)
{
    if (s.count == max_places) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < s.count; ++i) {
            if (i % 2 == 1)
                s.places[kept++] = s.places[i];
            else
                free(s.places[i].saved.bytes);
        }
        s.count = kept;
        std::uint64_t even = s.places[s.count - 1].text / s.count;
        s.spacing = 2 * s.spacing > even ? 2 * s.spacing : even;
        if (p.text < s.places[s.count - 1].text + s.spacing) {
            free(p.saved.bytes);
            return;
        }
    }
    s.places[s.count++] = p;
}

// Reads the index of an xz file, which lists where each block begins in
// the file and in the text.  Without one (a damaged file), seeks decode
// from the start.
void read_xz_index(Decoding &d, Seeking &s)
{
    s.xz_index_read = true;
    struct stat st;
    if (fstat(d.fd, &st) != 0 || st.st_size <= s.origin)
        return;
    lzma_stream lz = LZMA_STREAM_INIT;
    lzma_index *index = nullptr;
    if (lzma_file_info_decoder(&lz, &index, UINT64_MAX,
                               static_cast<std::uint64_t>(st.st_size - s.origin)) != LZMA_OK)
        return;
    std::uint64_t at = 0;
    for (;;) {
        if (lz.avail_in == 0) {
            ssize_t n = pread_retrying(d.fd, s.scratch, scratch_size,
                                       s.origin + static_cast<off_t>(at));
            if (n <= 0)
                break;
            lz.next_in = s.scratch;
            lz.avail_in = static_cast<std::size_t>(n);
            at += static_cast<std::uint64_t>(n);
        }
        lzma_ret ret = lzma_code(&lz, LZMA_RUN);
        if (ret == LZMA_SEEK_NEEDED) {
            at = lz.seek_pos;
            lz.avail_in = 0;
            continue;
        }
        if (ret == LZMA_STREAM_END) {
            s.xz_index = index;
            break;
        }
        if (ret != LZMA_OK)
            break;
    }
    lzma_end(&lz);
}

// The nearest place at or before target; null for the start.
const Place *place_before(Decoding &d, Seeking &s, std::uint64_t target)
{
    const Place *best = nullptr;
    for (std::size_t i = 0; i < s.count && s.places[i].text <= target; ++i)
        best = &s.places[i];
    if (s.format != Format::xz)
        return best;
    if (!s.xz_index_read)
        read_xz_index(d, s);
    if (s.xz_index == nullptr)
        return best;
    const lzma_vli size = lzma_index_uncompressed_size(s.xz_index);
    if (size == 0)
        return best;
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, s.xz_index);
    if (lzma_index_iter_locate(&iter, target < size ? target : size - 1))
        return best;
    if (iter.block.uncompressed_file_offset == 0)
        return best;  // the start is as near, and checks the whole stream
    if (s.xz_place.saved.bytes == nullptr
        && (s.xz_place.saved.bytes = static_cast<unsigned char *>(malloc(1))) == nullptr)
        return best;
    s.xz_place.text = iter.block.uncompressed_file_offset;
    s.xz_place.member = s.xz_place.text;
    s.xz_place.input = s.origin + static_cast<off_t>(iter.block.compressed_file_offset);
    s.xz_place.saved.bytes[0] = static_cast<unsigned char>(iter.stream.flags->check);
    s.xz_place.saved.len = 1;
    return &s.xz_place;
}

// Makes d decode from place p (null: the start) afresh.
bool begin_at(Decoding &d, Seeking &s, const Place *p)
{
    std::unique_ptr<Decoder> codec;
    if (p == nullptr)
        codec = first_codec(s.format);
    else if (s.format == Format::xz)
        codec = make_xz_from_block();
    else
        codec = first_codec(s.format);
    if (codec == nullptr) {
        set_failure(d, ENOMEM);
        return false;
    }
    if (p != nullptr && !codec->resume(p->saved)) {
        set_failure(d, EIO);
        return false;
    }
    const off_t at = p != nullptr ? p->input : s.origin;
    if (lseek(d.fd, at, SEEK_SET) < 0) {
        set_failure(d, errno);
        return false;
    }
    d.codec = std::move(codec);
    d.in_pos = d.in_len = 0;
    d.in_ended = false;
    d.error = 0;
    d.fault = nullptr;
    d.in_offset = at;
    d.out_offset = p != nullptr ? p->text : 0;
    d.member_start = p != nullptr ? p->member : 0;
    s.from_place = p != nullptr;
    s.from_text = d.out_offset;
    return true;
}

// Decodes and drops text up to target, or to the end before it.
bool pass_to(Decoding &d, Seeking &s, std::uint64_t target)
{
    while (d.out_offset < target) {
        const std::uint64_t left = target - d.out_offset;
        std::size_t n;
        Outcome outcome = d.decode(s.scratch, left < scratch_size ? left : scratch_size, false, &n);
        if (outcome == Outcome::failed)
            return false;
        if (outcome == Outcome::ended)
            break;
    }
    return true;
}

bool have_scratch(Decoding &d, Seeking &s)
{
    if (s.scratch == nullptr
        && (s.scratch = static_cast<unsigned char *>(malloc(scratch_size))) == nullptr) {
        set_failure(d, ENOMEM);
        return false;
    }
    return true;
}

// Where the member that begins at member stands among those noted to be
// checked; unchecked_count when it is not among them.
std::size_t find_unchecked(const Seeking &s, std::uint64_t member)
{
    std::size_t i = 0;
    while (i < s.unchecked_count && s.unchecked[i].member != member)
        ++i;
    return i;
}

void drop_unchecked(Seeking &s, std::size_t i)
{
    for (--s.unchecked_count; i < s.unchecked_count; ++i)
        s.unchecked[i] = s.unchecked[i + 1];
}

// Decodes and drops text until the member that begins at member has ended
// (its checksum met), or the text has.  Decoding may begin in an earlier
// member.
bool pass_member(Decoding &d, unsigned char *scratch, std::uint64_t member)
{
    while (d.member_start <= member) {
        std::size_t n;
        Outcome outcome = d.decode(scratch, scratch_size, false, &n);
        if (outcome == Outcome::failed)
            return false;
        if (outcome == Outcome::ended)
            break;
    }
    return true;
}

// Checks the oldest noted member: decoding begins at the place nearest
// before the text decoded in it, and goes on to the member's end.
bool check_oldest(Decoding &d, Seeking &s)
{
    const Unchecked u = s.unchecked[0];
    if (u.member >= s.checked
        && !(begin_at(d, s, place_before(d, s, u.reach)) && pass_member(d, s.scratch, u.member)))
        return false;
    const std::size_t i = find_unchecked(s, u.member);
    if (i < s.unchecked_count)
        drop_unchecked(s, i);
    return true;
}

}  // namespace

bool start_seeking(Decoding &d, Format format)
{
    const off_t origin = lseek(d.fd, 0, SEEK_CUR);
    if (origin < 0)
        return true;  // it stays forward-only
    auto *s = new (std::nothrow) Seeking;
    if (s == nullptr)
        return false;
    if (format == Format::bzip2 && (d.codec = make_bzip2_blocks()) == nullptr) {
        delete s;
        return false;
    }
    s->format = format;
    s->origin = origin;
    s->spacing = format == Format::gzip ? gzip_spacing : 0;
    d.in_offset = origin;
    d.seeking = s;
    return true;
}

void note_text(Decoding &d, Step step, const unsigned char *text, std::size_t len)
{
    Seeking &s = *d.seeking;
    if (d.out_offset > s.sound)
        s.sound = d.out_offset;
    if (s.recent != nullptr && len > 0) {
        const std::uint64_t from = d.out_offset - len;
        if (from != s.recent_end)
            s.recent_len = 0;  // a jump: what is held no longer leads here
        if (len > recent_size) {
            text += len - recent_size;
            len = recent_size;
        }
        const std::size_t at = static_cast<std::size_t>((d.out_offset - len) % recent_size);
        const std::size_t first = len < recent_size - at ? len : recent_size - at;
        std::memcpy(s.recent + at, text, first);
        std::memcpy(s.recent, text + first, len - first);
        s.recent_end = d.out_offset;
        s.recent_len = s.recent_len + len < recent_size ? s.recent_len + len : recent_size;
    }
    // xz's places come from its index; a place in text already passed is
    // kept already.
    const std::uint64_t last = s.count > 0 ? s.places[s.count - 1].text : 0;
    if (s.format == Format::xz || d.out_offset <= last || d.out_offset - last < s.spacing)
        return;
    if (s.format == Format::bzip2 && step != Step::place)
        return;
    std::size_t back;
    Place p;
    if (!d.codec->mark(&back, &p.saved))
        return;
    p.text = d.out_offset;
    p.member = d.member_start;
    p.input = d.in_offset - static_cast<off_t>(d.in_len - d.in_pos) - static_cast<off_t>(back);
    add_place(s, p);
}

void note_members(Decoding &d, off_t input, std::uint64_t at, std::size_t text)
{
    Seeking &s = *d.seeking;
    if (at + text > s.sound)
        s.sound = at + text;
    const std::uint64_t last = s.count > 0 ? s.places[s.count - 1].text : 0;
    if (at <= last || at - last < s.spacing)
        return;
    // Nothing to keep: a member's start is a place for a fresh decoder.
    Place p;
    p.text = p.member = at;
    p.input = input;
    add_place(s, p);
}

bool decode_from_member(Decoding &d, off_t input, std::uint64_t at)
{
    Place p;
    p.text = p.member = at;
    p.input = input;
    return begin_at(d, *d.seeking, &p);
}

bool recover(Decoding &d)
{
    Seeking &s = *d.seeking;
    if (!s.from_place || d.fault == nullptr || d.out_offset >= s.sound)
        return false;
    const std::uint64_t target = d.out_offset;
    if (s.format == Format::xz) {
        lzma_index_end(s.xz_index, nullptr);
        s.xz_index = nullptr;
    } else {
        std::size_t i = 0;
        while (i < s.count && s.places[i].text != s.from_text)
            ++i;
        if (i < s.count) {
            free(s.places[i].saved.bytes);
            for (--s.count; i < s.count; ++i)
                s.places[i] = s.places[i + 1];
        }
    }
    return have_scratch(d, s) && begin_at(d, s, place_before(d, s, target)) && pass_to(d, s, target);
}

std::size_t recent_text(Decoding &d, std::uint64_t at, char *buf, std::size_t size)
{
    const Seeking &s = *d.seeking;
    if (s.recent == nullptr || at >= s.recent_end || at < s.recent_end - s.recent_len)
        return 0;
    std::uint64_t left = s.recent_end - at;
    std::size_t n = left < size ? static_cast<std::size_t>(left) : size;
    const std::size_t from = static_cast<std::size_t>(at % recent_size);
    const std::size_t first = n < recent_size - from ? n : recent_size - from;
    std::memcpy(buf, s.recent + from, first);
    std::memcpy(buf + first, s.recent, n - first);
    return n;
}

bool seek_decoding(Decoding &d, std::uint64_t target)
{
    Seeking &s = *d.seeking;
    if (!have_scratch(d, s))
        return false;
    // A stream that goes back will likely go back again: the text decoded
    // from here on is kept (without memory for it, it is decoded again).
    if (target < d.out_offset && s.recent == nullptr)
        s.recent = static_cast<unsigned char *>(malloc(recent_size));
    // Going on from where the decoding stands, unless a place lies between.
    if (d.error != 0 || target < d.out_offset) {
        if (!begin_at(d, s, place_before(d, s, target)))
            return false;
    } else {
        const Place *p = place_before(d, s, target);
        if (p != nullptr && p->text > d.out_offset && !begin_at(d, s, p))
            return false;
    }
    return pass_to(d, s, target);
}

void member_checked(Decoding &d)
{
    Seeking &s = *d.seeking;
    if (d.member_start <= s.checked && d.out_offset > s.checked)
        s.checked = d.out_offset;
    const std::size_t i = find_unchecked(s, d.member_start);
    if (i < s.unchecked_count)
        drop_unchecked(s, i);
}

bool note_taken(Decoding &d, std::uint64_t taken)
{
    Seeking &s = *d.seeking;
    if (taken <= d.member_start || d.member_start < s.checked)
        return true;
    const std::size_t i = find_unchecked(s, d.member_start);
    if (i < s.unchecked_count) {
        if (s.unchecked[i].reach < d.out_offset)
            s.unchecked[i].reach = d.out_offset;
        return true;
    }
    if (s.unchecked_count == max_unchecked && !(have_scratch(d, s) && check_oldest(d, s)))
        return false;
    s.unchecked[s.unchecked_count++] = Unchecked{d.member_start, d.out_offset};
    return true;
}

bool taken_unchecked(const Decoding &d, std::uint64_t taken)
{
    if (d.seeking == nullptr)
        return taken > d.member_start;
    const Seeking &s = *d.seeking;
    return s.unchecked_count > 0 || (taken > d.member_start && d.member_start >= s.checked);
}

bool check_taken(Decoding &d, std::uint64_t taken)
{
    if (d.seeking == nullptr) {
        // A pipe: only the member being decoded can be unchecked.
        if (taken <= d.member_start)
            return true;
        unsigned char *scratch = static_cast<unsigned char *>(malloc(scratch_size));
        if (scratch == nullptr) {
            set_failure(d, ENOMEM);
            return false;
        }
        const bool passed = pass_member(d, scratch, d.member_start);
        free(scratch);
        return passed;
    }
    Seeking &s = *d.seeking;
    if (!have_scratch(d, s))
        return false;
    // The member being decoded, when it is to be checked, is checked by
    // decoding on from here.
    if (d.member_start >= s.checked
        && (taken > d.member_start || find_unchecked(s, d.member_start) < s.unchecked_count)
        && !pass_member(d, s.scratch, d.member_start))
        return false;
    while (s.unchecked_count > 0)
        if (!check_oldest(d, s))
            return false;
    return true;
}

bool text_length(Decoding &d, std::uint64_t *length)
{
    Seeking &s = *d.seeking;
    if (!have_scratch(d, s))
        return false;
    if (d.error != 0 && !begin_at(d, s, place_before(d, s, d.out_offset)))
        return false;
    if (!pass_to(d, s, UINT64_MAX))
        return false;
    *length = d.out_offset;
    return true;
}

}  // namespace quorix
