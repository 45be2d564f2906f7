// One call of liblzma's decoder over a codec's buffers, shared by the xz
// codec that reads a whole file and the one that starts at an indexed block.
#ifndef QUORIX_LZMA_STEP_H
#define QUORIX_LZMA_STEP_H

#include <cstddef>
#include <lzma.h>

#include "codecs.h"

namespace quorix {

// Decodes from [in, in + in_len) into [out, out + out_len), moving both on
// past what was used; boundary at the end of the stream (or block).
inline Step lzma_step(lzma_stream *lz, const unsigned char *&in, std::size_t &in_len,
                      unsigned char *&out, std::size_t &out_len, bool input_ended)
{
    lz->next_in = in;
    lz->avail_in = in_len;
    lz->next_out = out;
    lz->avail_out = out_len;
    lzma_ret ret = lzma_code(lz, input_ended ? LZMA_FINISH : LZMA_RUN);
    in = lz->next_in;
    in_len = lz->avail_in;
    out = lz->next_out;
    out_len = lz->avail_out;
    switch (ret) {
    case LZMA_STREAM_END:
        return Step::boundary;
    case LZMA_OK:
    case LZMA_BUF_ERROR:  // cut short: no progress possible
        return Step::going;
    case LZMA_MEM_ERROR:
        return Step::no_memory;
    default:
        return Step::corrupt;
    }
}

}  // namespace quorix

#endif
