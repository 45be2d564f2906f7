// Inputs named by URL, read through htslib's hFILE (remote.cc).
#ifndef QUORIX_REMOTE_INTERNAL_H
#define QUORIX_REMOTE_INTERNAL_H

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

#include "codecs.h"

namespace quorix {

// An open remote file.
struct Remote;

// Whether path names a remote file by one of the schemes htslib reads.
bool is_url(const char *path);

// qx_fopen of a URL: the stream over its text, decoded by its first
// bytes.  Null with errno set when it cannot be opened; qx_open_cause then
// gives the server's answer.
FILE *open_remote(const char *url);

// Reads up to size bytes of the file.  Returns the count, 0 at its end,
// or -1 with errno set and remote_fault saying why (the transfer broke
// off); every later read fails too.
ssize_t remote_read(Remote *r, void *buf, std::size_t size);
const char *remote_fault(Remote *r);
int remote_close(Remote *r);

// The fault of a plain remote stream from open_remote; null for others.
const char *remote_stream_fault(FILE *stream);

// The program has reported cause (a remote fault's, or not): qx_finish
// need not.
void remote_fault_reported(const char *cause);

// qx_finish's last word after a remote input failed: says so when the
// program did not, and makes the status 69.
int remote_settle(int status);

// ---- stream.cc ---------------------------------------------------------

// The decoding stream over a remote file's bytes; on success it owns r.
FILE *open_decoding_remote(Remote *r, Format format);

}  // namespace quorix

#endif
