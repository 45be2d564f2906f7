// What output_file.cc tells the rest of the library beyond sink_internal.h:
// the words for an output that could not be set up; and the index written
// with the -o file (output_index.cc), which output_file.cc puts in place.
#ifndef QUORIX_OUTPUT_FILE_INTERNAL_H
#define QUORIX_OUTPUT_FILE_INTERNAL_H

#include <string>

namespace quorix {

// Writes why the output name, which set_output or add_output could not set
// up (errno err), was refused, and returns the status to end with: 64 when
// it is the same file as another output ("<program>: A and B are the same
// file: each output needs its own"), else 73 ("<program>: Cannot create
// NAME: <strerror>", and what was found, such as a directory that cannot
// be written, in parentheses).
int report_output_failure(const char *name, int err);

// ---- the index written with the -o file (output_index.cc) ---------------

// The most files one index takes: a .fai and a .gzi.
constexpr int kMostIndexFiles = 2;

// Takes --write-index for the -o file name: kind is NULL when it was not
// given, "" for the kind the name asks for, else "tbi" or "csi".  Returns
// 0, or -1 after writing what is wrong (a usage error): no BGZF name, a
// name whose format has no index, a device, a kind its format lacks.
int choose_index(const char *name, const char *kind);

// The final names of the files the index of the file at path takes, in the
// order they take them: 0 when no index was asked for.
int index_names(const std::string &path, std::string names[kMostIndexFiles]);

// Builds the index of the finished BGZF file at data into the files at
// paths (as index_names lists them, the hidden names beside).  Returns 0,
// or -1 with *why in words.
int build_index(const char *data, const char *const paths[], std::string *why);

// Forgets the index asked for: the run is over.
void forget_index();

}  // namespace quorix

#endif
