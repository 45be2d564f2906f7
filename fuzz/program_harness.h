// Runs one of the suite's programs once per input, inside the fuzz process.
// The target includes the program's source after this header with its main
// renamed and a few calls redirected here (redirect_calls.h): exit()
// ends the run of the program instead of the process, and whatever the
// program holds until exit by design (its records, open files, the ID
// list) is released when it ends, so that LeakSanitizer reports only what
// a run loses.
#ifndef FUZZ_PROGRAM_HARNESS_H
#define FUZZ_PROGRAM_HARNESS_H

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "../quorix/codecs.h"
#include "fuzz_input.h"
#include "quorix.h"

namespace fuzz::program {

// What exit() in the program throws; no frame of the programs has a
// destructor to skip.
struct Exit {
    int status;
};

// What the program holds through the libraries, and blocks it took itself.
struct Held {
    std::vector<nb_gff3_t *> features;
    std::vector<FILE *> streams;
    std::vector<nb_genome_t *> genomes;
    std::vector<nb_gff3_family_t *> families;
    std::vector<char **> lists;
    // A block of the program's own, and whether it is one that the program
    // keeps until exit by design (kept_by_design says so when it is made).
    std::vector<std::pair<void *, bool>> blocks;
    bool (*kept_by_design)(const char *copied) = nullptr;
    bool ended = false;  // a status function or exit() was called
};

inline Held &held()
{
    static Held h;
    return h;
}

template <class T>
bool forget(std::vector<T> &list, T item)
{
    auto at = std::find(list.begin(), list.end(), item);
    if (at == list.end())
        return false;
    list.erase(at);
    return true;
}

// Releases what the libraries gave the program.  Called while the
// program's frames are still alive: its record is one of its locals.
inline void release_library_holdings()
{
    Held &h = held();
    for (nb_gff3_family_t *family : h.families)
        ::nb_gff3_family_close(family);
    for (nb_gff3_t *feature : h.features)
        ::nb_gff3_free(feature);
    for (FILE *stream : h.streams)
        ::qx_fclose(stream);
    for (nb_genome_t *genome : h.genomes)
        ::nb_genome_close(genome);
    for (char **list : h.lists)
        ::qx_free_strings(list);
    h.features.clear();
    h.streams.clear();
    h.genomes.clear();
    h.families.clear();
    h.lists.clear();
    h.ended = true;
}

// ---- the calls redirected from the program's source ----

[[noreturn]] inline void exit_program(int status)
{
    release_library_holdings();
    throw Exit{status};
}

inline int stdout_status(const char *progname, int status)
{
    release_library_holdings();
    return ::qx_stdout_status(progname, status);
}

inline int finish(int status)
{
    release_library_holdings();
    return ::qx_finish(status);
}

inline int exit_status(const char *progname, int status, int write_errno)
{
    release_library_holdings();
    return ::qx_exit_status(progname, status, write_errno);
}

inline int gff3_init(nb_gff3_t *feature)
{
    held().features.push_back(feature);
    return ::nb_gff3_init(feature);
}

inline void gff3_free(nb_gff3_t *feature)
{
    forget(held().features, feature);
    ::nb_gff3_free(feature);
}

inline FILE *open_file(const char *path, const char *mode)
{
    FILE *stream = ::qx_fopen(path, mode);
    if (stream != nullptr && stream != stdin)
        held().streams.push_back(stream);
    return stream;
}

inline FILE *open_input(const char *lead, const char *name)
{
    FILE *stream = ::qx_open_input(lead, name);
    if (stream != nullptr && stream != stdin)
        held().streams.push_back(stream);
    return stream;
}

// The buffers are for the streams' first use; giving new ones on every run
// would free the old ones a run late, which libFuzzer counts as a leak to
// look into on every input.
inline int stdio_buffers(size_t size)
{
    static const int status = ::qx_stdio_buffers(size);
    return status;
}

inline int close_file(FILE *stream)
{
    forget(held().streams, stream);
    return ::qx_fclose(stream);
}

inline nb_genome_t *genome_open(const char *path, nb_genome_opener_t opener)
{
    nb_genome_t *genome = ::nb_genome_open(path, opener);
    if (genome != nullptr)
        held().genomes.push_back(genome);
    return genome;
}

inline nb_genome_t *genome_open_with(const char *path, nb_genome_opener_t opener, const char *fai,
                                     const char *gzi)
{
    nb_genome_t *genome = ::nb_genome_open_with(path, opener, fai, gzi);
    if (genome != nullptr)
        held().genomes.push_back(genome);
    return genome;
}

// The family's spool is its own: the caller's stream stays held as it was.
inline nb_gff3_family_t *family_open(FILE **stream, nb_gff3_t *feature)
{
    nb_gff3_family_t *family = ::nb_gff3_family_open(stream, feature);
    if (family != nullptr)
        held().families.push_back(family);
    return family;
}

inline void family_close(nb_gff3_family_t *family)
{
    forget(held().families, family);
    ::nb_gff3_family_close(family);
}

inline int genome_close(nb_genome_t *genome)
{
    forget(held().genomes, genome);
    return ::nb_genome_close(genome);
}

inline int64_t inhale_strings(FILE *stream, char ***list)
{
    int64_t count = ::qx_inhale_strings(stream, list);
    if (count >= 0)
        held().lists.push_back(*list);
    return count;
}

inline void free_strings(char **list)
{
    forget(held().lists, list);
    ::qx_free_strings(list);
}

inline char *heap_strdup(const char *text)
{
    char *copy = ::strdup(text);
    if (copy != nullptr) {
        Held &h = held();
        h.blocks.emplace_back(copy, h.kept_by_design != nullptr && h.kept_by_design(text));
    }
    return copy;
}

inline void *heap_realloc(void *block, size_t size)
{
    void *grown = ::realloc(block, size);
    if (grown != nullptr) {
        auto &blocks = held().blocks;
        auto at = std::find_if(blocks.begin(), blocks.end(),
                               [block](const auto &b) { return b.first == block; });
        if (block != nullptr && at != blocks.end())
            at->first = grown;
        else
            blocks.emplace_back(grown, false);
    }
    return grown;
}

inline void heap_free(void *block)
{
    auto &blocks = held().blocks;
    auto at = std::find_if(blocks.begin(), blocks.end(),
                           [block](const auto &b) { return b.first == block; });
    if (at != blocks.end())
        blocks.erase(at);
    ::free(block);
}

// ---- running the program ----

// A private folder for the files of one input, made once and removed when
// the fuzzer ends.
inline const std::string &scratch_dir()
{
    static const std::string dir = [] {
        std::string pattern =
            std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        return pattern;
    }();
    return dir;
}

inline std::vector<std::string> &scratch_files()
{
    static std::vector<std::string> files;
    return files;
}

inline void remove_scratch()
{
    for (const std::string &file : scratch_files())
        unlink(file.c_str());
    rmdir(scratch_dir().c_str());
}

// The path of name in the scratch folder, remembered for removal.
inline std::string scratch_path(const char *name)
{
    std::string path = scratch_dir() + "/" + name;
    if (std::find(scratch_files().begin(), scratch_files().end(), path) == scratch_files().end()) {
        if (scratch_files().empty())
            atexit(remove_scratch);
        scratch_files().push_back(path);
    }
    return path;
}

inline void write_file(const std::string &path, const uint8_t *bytes, size_t len)
{
    FILE *file = fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(len == 0 || fwrite(bytes, 1, len, file) == len);
    FUZZ_CHECK(fclose(file) == 0);
}

// True when qx_fopen would take the bytes for plain text: a compressed
// part would only exercise the decoders, which have targets of their own.
inline bool is_plain(const uint8_t *bytes, size_t len)
{
    bool decided;
    return quorix::sniff_format(bytes, std::min(len, quorix::magic_max), &decided) ==
           quorix::Format::plain;
}

struct Part {
    const uint8_t *bytes;
    size_t len;
};

// The input cut into at most max_parts files at lines "~~~~" (each part
// keeps its last newline); parts that are not there are empty.
inline std::vector<Part> split(const uint8_t *data, size_t size, size_t max_parts)
{
    static const char separator[] = "\n~~~~\n";
    const size_t sep_len = sizeof separator - 1;
    std::vector<Part> parts;
    const uint8_t *at = data, *end = data + size;
    while (parts.size() + 1 < max_parts) {
        auto *found = static_cast<const uint8_t *>(
            memmem(at, static_cast<size_t>(end - at), separator, sep_len));
        if (found == nullptr)
            break;
        parts.push_back({at, static_cast<size_t>(found + 1 - at)});
        at = found + sep_len;
    }
    parts.push_back({at, static_cast<size_t>(end - at)});
    while (parts.size() < max_parts)
        parts.push_back({end, 0});
    return parts;
}

// Calls the renamed main with args (args[0] is the program's name) and
// returns its status.  Every way out of the program must have gone through
// a status function or exit(), and left nothing behind but the blocks it
// keeps by design.
inline int run(int (*program_main)(int, char **), std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    Held &h = held();
    h.ended = false;
    int status;
    try {
        status = program_main(static_cast<int>(args.size()), argv.data());
        FUZZ_CHECK(h.ended);
        // A block of its own that the program has not freed by the time it
        // returns is lost, unless it is one kept until exit by design.
        for (const auto &block : h.blocks)
            FUZZ_CHECK(block.second);
    } catch (const Exit &e) {
        status = e.status;
    }
    for (const auto &block : h.blocks)
        ::free(block.first);
    h.blocks.clear();
    FUZZ_CHECK(h.features.empty() && h.streams.empty() && h.genomes.empty() &&
               h.families.empty() && h.lists.empty());
    FUZZ_CHECK(fflush(stdout) == 0);
    clearerr(stdout);
    return status;
}

// libFuzzer's argv with the program's standard output and error sent to
// /dev/null (libFuzzer keeps its own report stream), given first so that
// the command line still wins.
inline void quiet_program_output(int *argc, char ***argv)
{
    static char mask[] = "-close_fd_mask=3";
    prepend_flag(argc, argv, mask);
}

} // namespace fuzz::program

#endif
