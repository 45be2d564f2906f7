// Files named by URL for the indexed readers: what the server says of a
// file (its size and age), and a small file (an index) fetched whole into
// memory, from where htslib loads it, so that nothing is written beside
// the caller.
#ifndef NORBEL_REMOTE_FILES_H
#define NORBEL_REMOTE_FILES_H

#include <cstdint>
#include <string>

#include "remote.h"

namespace nb::remote_files {

// What a HEAD request tells of a file; -1 where it tells nothing (an
// s3:// or gs:// name, whose requests only htslib can sign, or a server
// that will not answer a HEAD).
struct Facts {
    int64_t size = -1;
    int64_t mtime = -1;  // seconds since the epoch, from Last-Modified
};
Facts facts(const std::string &url);

// Reads the file at url whole into *bytes, at most max bytes.  Returns 0,
// or the errno of the failure (remote::cause says it in words; EFBIG for
// a file larger than max).
int fetch(const std::string &url, std::string *bytes, std::size_t max);

// A "data:" URL holding bytes, which htslib opens in memory.
std::string data_url(const std::string &bytes);

}  // namespace nb::remote_files

#endif
