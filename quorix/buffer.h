// Larger stdio buffers that the stream owns.
#ifndef QUORIX_BUFFER_H
#define QUORIX_BUFFER_H

#include <cstdio>
#include <cstdlib>

#include "stdio_internal.h"

namespace quorix {

// Gives stream a buffer of size bytes that the stream owns: fclose (or the
// C library's clean-up at exit) frees it.  glibc reads and writes files one
// disk block (4 KiB) at a time and ignores the size asked of setvbuf
// without a buffer, so the buffer is ours, handed over to the stream
// (stdio_internal.h).  Where that cannot be done the stream keeps its
// default.  Returns 0, or -1 with errno ENOMEM.
inline int give_stream_buffer(FILE *stream, std::size_t size)
{
    if (!stdio_internal::kOwnBuffers)
        return 0;
    char *buffer = static_cast<char *>(std::malloc(size));
    if (buffer == nullptr)
        return -1;
    if (setvbuf(stream, buffer, _IOFBF, size) != 0) {
        std::free(buffer);
        return 0;
    }
    stdio_internal::hand_over_buffer(stream);
    return 0;
}

}  // namespace quorix

#endif
