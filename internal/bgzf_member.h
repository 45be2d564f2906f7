// BGZF (bgzip, htslib): gzip members of at most 64 KiB that carry their own
// size in a "BC" extra subfield, so that each can be found without
// inflating the one before and inflated apart from the others.  One
// reading of a member for both libraries: the decoding of compressed
// input (quorix) and the blocks read ahead of an indexed reader (norbel).
//
// The member is inflated by isa-l, or by zlib where the includer defines
// BGZF_MEMBER_ZLIB (a build without isa-l).
#ifndef BIOFILTERS_BGZF_MEMBER_H
#define BIOFILTERS_BGZF_MEMBER_H

#include <cstddef>
#include <cstdint>

#ifdef BGZF_MEMBER_ZLIB
#include <zlib.h>
#else
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace bgzf_member {

constexpr std::size_t max_size = 64 * 1024;  // of a member, and of its text
constexpr std::size_t head_min = 18;         // the head up to the size

inline std::uint32_t little_endian(const unsigned char *b)
{
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The whole size of the member whose head is at b (have bytes there, at
// least head_min): 0 when it is not the head of one.
inline std::size_t size(const unsigned char *b, std::size_t have)
{
    // A member with an extra field and no other part of the head, as
    // every BGZF writer makes them.
    if (have < head_min || b[0] != 0x1f || b[1] != 0x8b || b[2] != 8 || b[3] != 4)
        return 0;
    const std::size_t head = 12 + (b[10] | b[11] << 8);
    for (std::size_t at = 12; at + 4 <= head && at + 4 <= have;) {
        const std::size_t len = b[at + 2] | b[at + 3] << 8;
        if (b[at] == 'B' && b[at + 1] == 'C' && len == 2) {
            if (at + 6 > have)
                return 0;
            const std::size_t whole = (b[at + 4] | b[at + 5] << 8) + 1u;
            return whole >= head + 8 ? whole : 0;
        }
        at += 4 + len;
    }
    return 0;
}

// The length of the text the whole member at b (size bytes) says it holds.
inline std::size_t text_size(const unsigned char *b, std::size_t size)
{
    return little_endian(b + size - 4);
}

// Inflates the whole member at b (size bytes) into out, which has room for
// max_size bytes, and checks the text's CRC-32 and length against the
// member's trailer.  False when the member is corrupt.
inline bool inflate(const unsigned char *b, std::size_t size, unsigned char *out)
{
    const std::size_t head = 12 + (b[10] | b[11] << 8);
    const std::size_t text = text_size(b, size);
    if (text > max_size)
        return false;
#ifdef BGZF_MEMBER_ZLIB
    z_stream z = {};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    z.next_in = const_cast<unsigned char *>(b + head);
    z.avail_in = static_cast<uInt>(size - head - 8);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(text);
    const bool whole = ::inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == text;
    inflateEnd(&z);
    return whole && crc32_z(0, out, text) == little_endian(b + size - 8);
#else
    // On the caller's stack: isa-l's state is 85 KiB, a thread's stack
    // megabytes.
    inflate_state state;
    isal_inflate_init(&state);
    state.next_in = const_cast<unsigned char *>(b + head);
    state.avail_in = static_cast<std::uint32_t>(size - head - 8);
    state.next_out = out;
    state.avail_out = static_cast<std::uint32_t>(text);
    return isal_inflate_stateless(&state) == ISAL_DECOMP_OK && state.total_out == text &&
           crc32_gzip_refl(0, out, text) == little_endian(b + size - 8);
#endif
}

}  // namespace bgzf_member

#endif
