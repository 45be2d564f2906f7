// Runs the suite's built programs the way a shell pipeline would, and checks
// what they write and how they end.  A case is a row of a table: arguments,
// standard input, expected standard output, standard error and exit status.
#ifndef PROGRAM_RUNNER_H
#define PROGRAM_RUNNER_H

#include <set>
#include <string>
#include <vector>

namespace progtest {

// How standard input reaches the program.
enum class Stdin {
    pipe,  // the input text through a pipe (a FIFO to fstat)
    file,  // the input text in a regular file, opened read-only
    null,  // /dev/null
    closed,  // no standard input at all: descriptor 0 closed
};

// How standard error is compared.
enum class Match {
    exact,   // byte for byte
    regex,   // the whole of stderr matches the ECMAScript regular expression
    ignore,  // not looked at
};

struct Case {
    std::string name;
    std::vector<std::string> args;  // after argument zero
    std::string input;
    std::string out;
    std::string err;
    int status = 0;
    Stdin in = Stdin::pipe;
    Match err_match = Match::exact;
    bool out_full = false;  // standard output is /dev/full
};

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal number
};

// Path of a built program (the build's bin directory).
std::string program_path(const std::string &program);

// True when the programs run under an emulator (a cross build's tests):
// what the system measures of them, as their peak memory, is then the
// emulator's.
bool emulated();

// Path of a file under tests/fixtures, or of a sample under examples/.
std::string fixture(const std::string &name);
std::string example(const std::string &name);

// A fresh scratch directory for one test; removed at process exit.
std::string scratch_dir();

// The names in dir, hidden ones included ("." and ".." not).
std::set<std::string> entries(const std::string &dir);

// Writes text to path (binary, truncating).
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);

// n random bases (ACGT), from and advancing *state, so that test genomes
// compress as real ones do and a seed gives the same bases every run.
std::string random_bases(std::size_t n, unsigned *state);

// Whether the whole of text matches the ECMAScript regular expression
// pattern, and text with every match of pattern replaced as
// std::regex_replace does it.  Kept here, in one file, because each file
// that builds std::regex costs seconds of compiling.
bool regex_match(const std::string &text, const std::string &pattern);
std::string regex_replace(const std::string &text, const std::string &pattern,
                          const std::string &with);

// text as the compression tool (gzip, bzip2, xz, zstd) writes it with -c.
std::string compressed(const std::string &text, const std::string &tool = "gzip");

// Runs program with argument zero set to its bare name, so messages that
// name the program read the same in every build.
Result run(const std::string &program, const std::vector<std::string> &args,
           const std::string &input, Stdin in = Stdin::pipe,
           bool out_full = false);

// Runs every case of the table and reports each mismatch under the
// case's name (a GoogleTest failure, not an abort, so one run shows all).
void check_cases(const std::string &program, const std::vector<Case> &cases);

// The program's usage text, as its own --help prints it, less the closing
// "Example: " line: what a usage error writes to standard error.  Tables
// compare against it rather than keep a copy of the text.
std::string usage(const std::string &program);

// While one lives, the programs run start with the shared object shim
// loaded ahead of all others (LD_PRELOAD) and with the setting name=value
// in their environment; the sanitizers' runtimes are told to allow it.
class Preloaded {
public:
    Preloaded(const char *shim, const char *name, const char *value);
    ~Preloaded();
    Preloaded(const Preloaded &) = delete;
    Preloaded &operator=(const Preloaded &) = delete;

private:
    std::string name_;
    std::string asan_;
    bool had_asan_;
};

}  // namespace progtest

#endif
