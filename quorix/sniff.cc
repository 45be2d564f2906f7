// Opening files that may be compressed.  The first bytes of the file say
// what it is, and so which stream the caller gets (stream.cc): a decoding
// one for compressed text, a plain FILE for a plain regular file, and for
// a plain pipe one that replays the bytes the sniffing took.
//
// The magic bytes of a regular file are read with pread, which leaves the
// file where it stood; a pipe, FIFO or terminal is sniffed with read(2).
// "-" is standard input, treated alike but never closed.
#include "quorix.h"

#include "open_internal.h"
#include "progress_internal.h"
#include "remote_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using quorix::Format;

// Reads the magic bytes at fd's offset, only as many as the magic numbers
// need so that a plain interactive stream is not held up.  A file that
// can seek is read with pread (positional), which moves nothing.  Returns
// false with errno set when fd cannot be read.
bool sniff(int fd, bool positional, off_t start, unsigned char *head,
           std::size_t *head_len, Format *format)
{
    std::size_t len = 0;
    for (;;) {
        bool decided;
        *format = quorix::sniff_format(head, len, &decided);
        if (decided || len == quorix::magic_max)
            break;
        std::size_t want = quorix::magic_max - len;
        ssize_t n = positional ? quorix::pread_retrying(fd, head + len, want,
                                                        start + static_cast<off_t>(len))
                               : quorix::read_retrying(fd, head + len, want);
        if (n == 0)
            break;
        if (n < 0)  // a directory, for one
            return false;
        len += static_cast<std::size_t>(n);
    }
    *head_len = len;
    return true;
}

// The reading stream over fd (standard input, or a file qx_fopen opened),
// decoding it when its first bytes say it is compressed.  On failure
// errno is set and fd is left open.
FILE *open_reading(int fd, const char *mode)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return nullptr;
    off_t start = -1;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        start = lseek(fd, 0, SEEK_CUR);
    const bool positional = start >= 0;

    unsigned char head[quorix::magic_max];
    std::size_t head_len;
    Format format;
    if (!sniff(fd, positional, start, head, &head_len, &format))
        return nullptr;
    if (format != Format::plain)
        // A positional sniff left the magic in the file, for the decoder.
        return quorix::open_decoding(fd, !positional, format, head,
                                     positional ? 0 : head_len);
    if (!positional)
        return quorix::open_replay(fd, head, head_len);
    return quorix::open_plain(fd, mode);
}

}  // namespace

extern "C" FILE *qx_fopen(const char *path, const char *mode)
{
    if (mode == nullptr || path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (mode[0] != 'r' || std::strchr(mode, '+') != nullptr)
        return fopen(path, mode);
    if (std::strcmp(path, "-") == 0) {
        FILE *stream = open_reading(STDIN_FILENO, mode);
        if (stream != nullptr) {
            quorix::name_input(stream, path);
            quorix::progress_input(stream, STDIN_FILENO);
        }
        return stream;
    }
    if (quorix::is_url(path)) {
        FILE *stream = quorix::open_remote(path);
        if (stream != nullptr)
            quorix::progress_input(stream, -1);  // a length it does not know
        return stream;
    }

    int fd;
    do
        fd = open(path, O_RDONLY | (std::strchr(mode, 'e') ? O_CLOEXEC : 0));
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    FILE *stream = open_reading(fd, mode);
    if (stream == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    quorix::name_input(stream, path);
    quorix::progress_input(stream, fd);
    return stream;
}
