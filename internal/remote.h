// What both libraries say of inputs named by URL: which names are URLs
// (the schemes htslib's hFILE reads), what a failed transfer's errno says
// the server answered, and which failures a workflow may retry.
#ifndef BIOFILTERS_REMOTE_H
#define BIOFILTERS_REMOTE_H

#include <cerrno>
#include <cstring>

namespace remote {

inline bool is_url(const char *path)
{
    static const char *const schemes[] = {"http://", "https://", "ftp://", "s3://",
                                          "s3+http://", "s3+https://", "gs://"};
    for (const char *scheme : schemes)
        if (std::strncmp(path, scheme, std::strlen(scheme)) == 0)
            return true;
    return false;
}

// htslib turns each HTTP status into an errno (404 and 410 ENOENT, 403
// EACCES, 401 and 407 EPERM, 503 EBUSY, 504 and 408 ETIMEDOUT, 501 ENOSYS,
// other 5xx EIO) and libcurl's failures into others.  Null for an errno
// that says nothing of the server: strerror's words then.
inline const char *answer(int err)
{
    switch (err) {
    case ENOENT: return "the server answered 404 Not Found";
    case EACCES: return "the server answered 403 Forbidden";
    case EPERM: return "the server answered 401 Unauthorized (credentials wanted)";
    case EBUSY: return "the server answered 503 Service Unavailable";
    case ETIMEDOUT: return "the server timed out (504 or 408)";
    case EIO: return "the server failed (5xx)";
    case ENOSYS: return "the server answered 501 Not Implemented";
    case ECONNREFUSED: return "connection refused";
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
        return "the connection dropped before the server's whole answer came";
    // libcurl's seek: the server answered a range request with an error
    // (or with the whole file, having no ranges).
    case ESPIPE: return "the server would not give the part of the file asked for";
    case EDESTADDRREQ:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return "the host cannot be reached";
    default: return nullptr;
    }
}

inline const char *cause(int err)
{
    const char *said = answer(err);
    return said != nullptr ? said : std::strerror(err);
}

// The server's trouble, not the request's: worth another try later.
inline bool passing(int err)
{
    return err == EBUSY || err == ETIMEDOUT || err == EIO || err == ENOSYS || err == EPIPE ||
           err == ECONNRESET || err == ECONNABORTED || err == ESPIPE;
}

}  // namespace remote

#endif
