// Places in a compressed regular file from which decoding can begin again
// (points.cc), and the decoders that stop at, or start from, a block
// (block_codecs.cc).
#ifndef QUORIX_POINTS_INTERNAL_H
#define QUORIX_POINTS_INTERNAL_H

#include <cstdint>
#include <memory>
#include <sys/types.h>

#include "codecs.h"

namespace quorix {

// A place: the text offset there, where its member (or frame) began, the
// compressed byte that decoding reads from, and what the codec keeps to
// take up its work there.
struct Place {
    std::uint64_t text = 0;
    std::uint64_t member = 0;
    off_t input = 0;
    Saved saved;
};

// bzip2 that pauses (Step::place) at each block's start as it decodes, so
// that the block becomes a place: a block begins at any bit, and its place
// keeps that bit and the stream's block size.  Resumed at a place, it
// decodes the rest of that stream from there, then the streams after it.
std::unique_ptr<Decoder> make_bzip2_blocks();

// xz from the start of a block that the file's index names: resume takes
// the stream's check type (one byte, an lzma_check).  It decodes the rest
// of that stream block by block, then the streams after it.
std::unique_ptr<Decoder> make_xz_from_block();

}  // namespace quorix

#endif
