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

}  // namespace quorix

#endif
