// call-thinner run whole over a VCF text: header lines with blank lines and
// byte-order marks among them, a column-heading line or none, calls, junk.
// Whatever the data, the program must end with a status and touch no
// memory it does not own; and the header must pass whole: with a desired count of 0 the
// output is exactly the input's header (its "##" and blank lines, then the
// column-heading line when one follows), and no call.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "norbel.h"
#include "program_harness.h"
#include "quorix.h"

#define main call_thinner_main
#include "redirect_calls.h"
#include "../programs/call-thinner.cc"
#undef main

namespace {

// The header call-thinner must pass through for text: after a byte-order
// mark at the very start, the "##" and blank lines, then a column-heading
// line (one beginning with '#'), which always leaves with its newline,
// even when the input holds none.
std::string expected_header(std::string text)
{
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    std::string header;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A lone "\r" is a blank line only before its newline.
        bool blank = line.empty() || (line == "\r" && end != std::string::npos);
        if (!blank && line.compare(0, 2, "##") != 0) {
            if (line[0] == '#')
                header += line + "\n";
            return header;
        }
        header += line + (end == std::string::npos ? "" : "\n");
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    // The input ended in its header: the empty column-heading line still
    // leaves with its newline.
    return header + "\n";
}

// Runs the program with its standard output in path; returns the status.
int run_into(const std::string &path, std::vector<std::string> args)
{
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(out >= 0);
    int saved = dup(STDOUT_FILENO);
    dup2(out, STDOUT_FILENO);
    close(out);
    int status = fuzz::program::run(call_thinner_main, std::move(args));
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return status;
}

std::string read_whole(const std::string &path)
{
    std::string text;
    FILE *in = ::fopen(path.c_str(), "rb");
    char block[4096];
    size_t n;
    while ((n = ::fread(block, 1, sizeof block, in)) > 0)
        text.append(block, n);
    ::fclose(in);
    return text;
}

} // namespace

// The call record's buffers live until the program ends, by design, and
// the harness keeps no list of VCF records to release between runs: leaks
// are not looked for here, neither per input nor at exit.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::program::quiet_program_output(argc, argv);
    static char no_leaks[] = "-detect_leaks=0";
    fuzz::prepend_flag(argc, argv, no_leaks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz::program::is_plain(data, size))
        return 0;
    const std::string input = fuzz::program::scratch_path("calls.vcf");
    const std::string output = fuzz::program::scratch_path("out.vcf");
    fuzz::program::write_file(input, data, size);

    int status = run_into(output, {"call-thinner", "--seed", "7", "0", input});
    FUZZ_CHECK(status == 0 || status == 65);
    if (status == 0)
        FUZZ_CHECK(read_whole(output) == expected_header(std::string(data, data + size)));

    status = run_into(output, {"call-thinner", "--seed", "7", "1000000", input});
    FUZZ_CHECK(status == 0 || status == 65);
    return 0;
}
