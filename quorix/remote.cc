// Inputs named by URL (http, https, ftp, s3, s3+http, s3+https, gs), read
// through htslib's hFILE: its libcurl, S3 and GCS backends do the
// transport and find the credentials.  The first bytes say what the file
// is, as for a local one; compressed text goes through the same decoding
// (pipeline.cc), only its bytes come from here.
//
// A transfer that breaks off (the connection dropped, fewer bytes than the
// server promised, a server error) fails the read, never ends it: libcurl
// tells a short body from a whole one.  Such a fault is noted for the
// whole process, so that qx_finish ends the run as a resource that is
// unavailable (a workflow may retry), and says so when the program did
// not, rather than end well with records missing.
#include "quorix.h"

#include "open_internal.h"
#include "remote.h"
#include "remote_internal.h"

#include <htslib/hfile.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <string>
#include <sysexits.h>

namespace quorix {

struct Remote {
    hFILE *file = nullptr;
    std::string url;
    std::uint64_t got = 0;  // bytes read so far
    char cause[160] = "";   // why the transfer failed, once it did
    FILE *stream = nullptr; // the plain stream over it, for qx_stream_fault
    Remote *next = nullptr;
    char text[text_buffer]; // the plain stream's buffer
};

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
Remote *plain_streams = nullptr;

// The first remote fault of the process, for qx_finish; and the cause of
// the last failed open, for qx_open_cause.
struct Note {
    bool unavailable = false;
    bool reported = false;
    std::string url, cause;
} fault_note;
std::string open_url, open_cause;

void note_fault(const std::string &url, const char *cause, bool unavailable)
{
    pthread_mutex_lock(&lock);
    if (!fault_note.unavailable && unavailable) {
        try {
            fault_note.url = url;
            fault_note.cause = cause;
            fault_note.unavailable = true;
        } catch (const std::bad_alloc &) {
        }
    }
    pthread_mutex_unlock(&lock);
}

ssize_t plain_read(void *cookie, char *buf, std::size_t size)
{
    return remote_read(static_cast<Remote *>(cookie), buf, size);
}

int plain_seek(void *, compat::file_offset *, int)
{
    errno = ESPIPE;
    return -1;
}

int plain_close(void *cookie)
{
    auto *r = static_cast<Remote *>(cookie);
    pthread_mutex_lock(&lock);
    for (Remote **at = &plain_streams; *at != nullptr; at = &(*at)->next)
        if (*at == r) {
            *at = r->next;
            break;
        }
    pthread_mutex_unlock(&lock);
    return remote_close(r);
}

}  // namespace

bool is_url(const char *path)
{
    return remote::is_url(path);
}

ssize_t remote_read(Remote *r, void *buf, std::size_t size)
{
    if (r->cause[0] != '\0') {
        errno = EIO;
        return -1;
    }
    ssize_t n = hread(r->file, buf, size);
    if (n >= 0) {
        r->got += static_cast<std::uint64_t>(n);
        return n;
    }
    int err = errno;
    std::snprintf(r->cause, sizeof r->cause, "%s (%llu bytes read)", remote::cause(err),
                  static_cast<unsigned long long>(r->got));
    note_fault(r->url, r->cause, true);
    errno = err;
    return -1;
}

const char *remote_fault(Remote *r)
{
    return r->cause[0] != '\0' ? r->cause : nullptr;
}

int remote_close(Remote *r)
{
    int status = hclose(r->file);
    delete r;
    return status;
}

FILE *open_remote(const char *url)
{
    auto *r = new (std::nothrow) Remote;
    if (r == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        r->url = url;
    } catch (const std::bad_alloc &) {
        delete r;
        errno = ENOMEM;
        return nullptr;
    }
    r->file = hopen(url, "r");
    unsigned char head[magic_max];
    ssize_t head_len = r->file != nullptr ? hpeek(r->file, head, sizeof head) : -1;
    if (head_len < 0) {
        int err = errno;
        pthread_mutex_lock(&lock);
        try {
            open_url = url;
            open_cause = remote::cause(err);
        } catch (const std::bad_alloc &) {
        }
        pthread_mutex_unlock(&lock);
        if (remote::passing(err))
            note_fault(url, remote::cause(err), true);
        if (r->file != nullptr)
            hclose_abruptly(r->file);
        delete r;
        errno = err;
        return nullptr;
    }
    bool decided;
    Format format = sniff_format(head, static_cast<std::size_t>(head_len), &decided);
    if (format != Format::plain) {
        FILE *stream = open_decoding_remote(r, format);
        if (stream == nullptr) {
            int err = errno;
            remote_close(r);
            errno = err;
        }
        return stream;
    }
    compat::CookieCalls io;
    io.read = plain_read;
    io.seek = plain_seek;
    io.close = plain_close;
    FILE *stream = compat::open_cookie(r, "r", io);
    if (stream == nullptr) {
        int err = errno;
        remote_close(r);
        errno = err;
        return nullptr;
    }
    setvbuf(stream, r->text, _IOFBF, text_buffer);
    compat::set_caller_locking(stream);
    r->stream = stream;
    pthread_mutex_lock(&lock);
    r->next = plain_streams;
    plain_streams = r;
    pthread_mutex_unlock(&lock);
    return stream;
}

const char *remote_stream_fault(FILE *stream)
{
    const char *fault = nullptr;
    pthread_mutex_lock(&lock);
    for (Remote *r = plain_streams; r != nullptr; r = r->next)
        if (r->stream == stream) {
            fault = remote_fault(r);
            break;
        }
    pthread_mutex_unlock(&lock);
    return fault;
}

void remote_fault_reported(const char *cause)
{
    pthread_mutex_lock(&lock);
    if (fault_note.unavailable && cause != nullptr && fault_note.cause == cause)
        fault_note.reported = true;
    pthread_mutex_unlock(&lock);
}

int remote_settle(int status)
{
    pthread_mutex_lock(&lock);
    const bool unavailable = fault_note.unavailable, reported = fault_note.reported;
    std::string url = fault_note.url, cause = fault_note.cause;
    fault_note.reported = true;
    pthread_mutex_unlock(&lock);
    if (!unavailable)
        return status;
    if (!reported)
        qx_message("%s: Error reading %s: %s\n", qx_program(), url.c_str(), cause.c_str());
    // The run read less than its input: whatever it made of that is not
    // its answer.
    if (status == EX_OK || status == EX_DATAERR || status == EX_NOINPUT)
        return EX_UNAVAILABLE;
    return status;
}

}  // namespace quorix

extern "C" const char *qx_open_cause(const char *name, int err)
{
    using namespace quorix;
    if (name != nullptr && is_url(name)) {
        pthread_mutex_lock(&lock);
        const char *cause = nullptr;
        if (open_url == name) {
            cause = open_cause.c_str();
            if (fault_note.unavailable && fault_note.url == name)
                fault_note.reported = true;
        }
        pthread_mutex_unlock(&lock);
        if (cause != nullptr)
            return cause;
    }
    return std::strerror(err);
}
