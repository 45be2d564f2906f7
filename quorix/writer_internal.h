// What the rest of the library tells the writer (writer.cc).
#ifndef QUORIX_WRITER_INTERNAL_H
#define QUORIX_WRITER_INTERNAL_H

#include <cstdio>

namespace quorix {

// Forgets what the writer knew of stream, before stream is closed: a later
// stream may be given the same address.
void forget_output(FILE *stream);

}  // namespace quorix

#endif
