// What output_file.cc tells the rest of the library beyond sink_internal.h:
// the words for an output that could not be set up.
#ifndef QUORIX_OUTPUT_FILE_INTERNAL_H
#define QUORIX_OUTPUT_FILE_INTERNAL_H

namespace quorix {

// Writes why the output name, which set_output or add_output could not set
// up (errno err), was refused, and returns the status to end with: 64 when
// it is the same file as another output ("<program>: A and B are the same
// file: each output needs its own"), else 73 ("<program>: Cannot create
// NAME: <strerror>", and what was found, such as a directory that cannot
// be written, in parentheses).
int report_output_failure(const char *name, int err);

}  // namespace quorix

#endif
