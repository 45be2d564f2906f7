// The one way to standard error: every message of every program is put
// together whole and written in one piece, so that the messages of
// processes sharing standard error never interleave within a line, and no
// message is ever cut, however long the file name in it.
#include "quorix.h"

#include "progress_internal.h"

#include "remote_internal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <unistd.h>

namespace {

const char *program_name = "quorix";

// Writes all of text to descriptor 2, past interruptions and short writes.
// A message that cannot be written has nowhere else to go.
void write_whole(const char *text, size_t len)
{
    quorix::progress_break();
    while (len > 0) {
        ssize_t n = write(STDERR_FILENO, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// Formats into a buffer on the stack, or on the heap when the text is
// longer, and writes it with suffix (a newline or nothing) after it.
void write_formatted(const char *prefix, const char *format, va_list args, const char *suffix)
{
    int saved = errno;
    char small[1024];
    std::string message = prefix;
    va_list copy;
    va_copy(copy, args);
    int len = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (len < 0)
        return;
    if (static_cast<size_t>(len) < sizeof small) {
        message.append(small, static_cast<size_t>(len));
    } else {
        std::string large(static_cast<size_t>(len) + 1, '\0');
        vsnprintf(large.data(), large.size(), format, args);
        message.append(large.data(), static_cast<size_t>(len));
    }
    message += suffix;
    write_whole(message.data(), message.size());
    errno = saved;
}

}  // namespace

extern "C" void qx_set_program(const char *argv0)
{
    if (argv0 != NULL && argv0[0] != '\0')
        program_name = argv0;
}

extern "C" const char *qx_program(void)
{
    return program_name;
}

extern "C" void qx_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_formatted("", format, args, "");
    va_end(args);
}

extern "C" void qx_warn(const char *format, ...)
{
    std::string prefix = program_name;
    prefix += ": ";
    va_list args;
    va_start(args, format);
    write_formatted(prefix.c_str(), format, args, "\n");
    va_end(args);
}

extern "C" void qx_out_of_memory(void)
{
    // Nothing is allocated here: the heap is what ran out.
    write_whole(program_name, strlen(program_name));
    write_whole(": out of memory\n", 16);
    exit(QX_EX_NOMEM);
}

namespace {

// "<lead>[: <what>][: <file>][: line <line>][: <cause>]\n", in one write.
void write_error(const char *lead, const char *what, const char *file, uint64_t line,
                 const char *cause)
{
    int saved = errno;
    std::string message = lead;
    for (const char *part : {what, file}) {
        if (part != NULL) {
            message += ": ";
            message += part;
        }
    }
    if (line != 0) {
        char number[32];
        snprintf(number, sizeof number, ": line %" PRIu64, line);
        message += number;
    }
    if (cause != NULL) {
        message += ": ";
        message += cause;
    }
    message += '\n';
    write_whole(message.data(), message.size());
    errno = saved;
}

}  // namespace

extern "C" void qx_error(const char *lead, const char *file, uint64_t line, const char *cause)
{
    write_error(lead != NULL ? lead : program_name, NULL, file, line, cause);
}

extern "C" void qx_program_error(const char *what, const char *file, uint64_t line,
                                 const char *cause)
{
    write_error(program_name, what, file, line, cause);
}

extern "C" const char *qx_read_cause(FILE *stream, const char *cause, int err)
{
    const char *fault = stream != NULL ? qx_stream_fault(stream) : NULL;
    if (fault != NULL) {
        quorix::remote_fault_reported(fault);
        return fault;
    }
    if (cause != NULL && cause[0] != '\0')
        return cause;
    return strerror(err);
}
