// The standard streams of a filter: their descriptors held and large
// buffers at the start, and at the end, the check that standard output
// reached its place.
#include "quorix.h"

#include "buffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

extern "C" int qx_stdio_buffers(size_t size)
{
    if (quorix::give_stream_buffer(stdin, size) != 0)
        return -1;
    // A terminal stays line-buffered, so that a person sees lines as they come.
    if (isatty(fileno(stdout)))
        return 0;
    return quorix::give_stream_buffer(stdout, size);
}

extern "C" int qx_guard_std_streams(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The wrong direction, so that the program's own reads and writes
        // there fail (EBADF) as they would have on the closed descriptor.
        int null = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (null < 0)
            return -1;
        if (null != fd) {  // another thread took the number meanwhile
            int moved = dup2(null, fd);
            int err = errno;
            close(null);
            if (moved < 0) {
                errno = err;
                return -1;
            }
        }
    }
    return 0;
}
