// What the rest of the library tells the writer (writer.cc).
#ifndef QUORIX_WRITER_INTERNAL_H
#define QUORIX_WRITER_INTERNAL_H

#include <cstdio>

namespace quorix {

// Forgets what the writer knew of stream, before stream is closed: a later
// stream may be given the same address.
void forget_output(FILE *stream);

// Writes "<progname>: Error writing output: <strerror(err)>" and returns
// EX_IOERR: the one message for output that did not reach its place.
int report_write_failure(const char *progname, int err);

// At the end, with the status the program would end with (stream.cc):
// before a success, decodes on to the end of every gzip member or zstd
// frame that text was taken from, in the input streams still open or
// closed; when one fails its check, writes "<program>: <file>: <cause>"
// and returns EX_DATAERR (QX_EX_NOMEM when memory ran out).  Otherwise
// returns status.  Streams closed with members unchecked are freed.
int check_inputs(int status);

}  // namespace quorix

#endif
