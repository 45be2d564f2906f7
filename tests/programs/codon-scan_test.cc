#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "program_runner.h"

using progtest::Case;
using progtest::Stdin;

namespace {

const char kNoStart[] = "No start codon found.\n";

// Start 5 characters in, stop 10 characters after it.
const char kWorkedExample[] = "NNNNNATGNNNNNNNNNNTAA\n";
const char kWorkedReport[] =
    "Start codon ATG at 6 (+5)\n"
    "Stop codon TAA at 19 (+10)\n"
    "No start codon found.\n";

TEST(CodonScan, Cases)
{
    const std::string dir = progtest::scratch_dir();
    const std::string gz = dir + "/raw.gz", plain = dir + "/raw.txt";
    progtest::write_file(gz, progtest::compressed("ATGCC", "xz"));
    progtest::write_file(plain, "TAAATGTAG");
    const std::string usage = progtest::usage("codon-scan");
    progtest::check_cases("codon-scan", {
        {"worked example, pipe", {"0"}, kWorkedExample, kWorkedReport, "", 0},
        {"worked example, file", {"0"}, kWorkedExample, kWorkedReport, "", 0, Stdin::file},
        {"codons at the very start", {"0"}, "ATGTAA",
         "Start codon ATG at 1 (+0)\nStop codon TAA at 4 (+0)\nNo start codon found.\n", "", 0},
        {"codons as they stand in the input", {"0"}, "cc\natgcgtga",
         "Start codon atg at 4 (+3)\nStop codon tga at 9 (+2)\nNo start codon found.\n", "", 0},
        {"several pairs", {"0"}, "ATGTAGNATGNNTAA\n",
         "Start codon ATG at 1 (+0)\nStop codon TAG at 4 (+0)\n"
         "Start codon ATG at 8 (+1)\nStop codon TAA at 13 (+2)\n" "No start codon found.\n",
         "", 0},
        {"start without stop", {"0"}, "NNATGNN\n", "Start codon ATG at 3 (+2)\nNo stop codon found.\n",
         "", 0},
        {"no start at all", {"0"}, "TAATAGTGA\nCCC\n", kNoStart, "", 0},
        {"empty input, pipe", {"0"}, "", kNoStart, "", 0},
        {"empty input, file", {"0"}, "", kNoStart, "", 0, Stdin::file},
        {"empty input, null device", {"0"}, "", kNoStart, "", 0, Stdin::null},

        // The offset is 0-based; positions stay those of the whole input.
        {"offset skips a codon, pipe", {"2"}, "ATGATGTAA",
         "Start codon ATG at 4 (+1)\nStop codon TAA at 7 (+0)\nNo start codon found.\n", "", 0},
        {"offset skips a codon, file", {"2"}, "ATGATGTAA",
         "Start codon ATG at 4 (+1)\nStop codon TAA at 7 (+0)\nNo start codon found.\n", "", 0,
         Stdin::file},
        {"newlines count toward the offset", {"4"}, "AT\nG\nATGTAA",
         "Start codon ATG at 6 (+1)\nStop codon TAA at 9 (+0)\nNo start codon found.\n", "", 0},
        {"offset past the end, pipe", {"100"}, "ATGTAA\n", "", "", 0},
        {"offset past the end, file", {"100"}, "ATGTAA\n", kNoStart, "", 0, Stdin::file},
        // A negative, empty or out-of-range offset is no offset.
        {"huge offset", {"99999999999999999999"}, "ATGTAA\n", "",
         "Invalid offset: 99999999999999999999\n" + usage, 64},
        {"largest offset, pipe", {"9223372036854775806"}, "ATGTAA\n", "", "", 0},
        {"one past the largest offset", {"9223372036854775807"}, "ATGTAA\n", "",
         "Invalid offset: 9223372036854775807\n" + usage, 64},
        {"negative offset, file", {"-1"}, "ATGTAA\n", "", "Invalid offset: -1\n" + usage, 64,
         Stdin::file},
        {"negative offset, pipe", {"-3"}, "ATGTAA", "", "Invalid offset: -3\n" + usage, 64},
        {"sign and leading blanks are accepted", {" +2"}, "ATGATGTAA",
         "Start codon ATG at 4 (+1)\nStop codon TAA at 7 (+0)\nNo start codon found.\n", "", 0},
        {"empty argument is no offset", {""}, "ATGTAA", "", "Invalid offset: \n" + usage, 64},

        {"gzip on standard input", {"2"}, progtest::compressed("ATGATGTAA"),
         "Start codon ATG at 4 (+1)\nStop codon TAA at 7 (+0)\nNo start codon found.\n", "", 0},
        {"gzip on standard input, regular file", {"2"}, progtest::compressed("ATGATGTAA"),
         "Start codon ATG at 4 (+1)\nStop codon TAA at 7 (+0)\nNo start codon found.\n", "", 0,
         Stdin::file},
        {"gzip file", {"0", gz}, "", "Start codon ATG at 1 (+0)\nNo stop codon found.\n", "", 0},
        {"plain file, offset sought", {"3", plain}, "",
         "Start codon ATG at 4 (+0)\nStop codon TAG at 7 (+0)\nNo start codon found.\n", "", 0},
        {"a dash is standard input", {"0", "-"}, "TAAATG",
         "Start codon ATG at 4 (+3)\nNo stop codon found.\n", "", 0},
        {"cannot open", {"0", dir + "/none"}, "", "",
         "codon-scan: Cannot open " + dir + "/none: No such file or directory\n", 66},
        {"closed standard input", {"0"}, "", "",
         "codon-scan: Error reading sequence stream: -: Bad file descriptor\n", 65,
         Stdin::closed},
        {"closed standard input, offset", {"5"}, "", "",
         "codon-scan: Error reading sequence stream: -: Bad file descriptor\n", 65,
         Stdin::closed},

        {"trailing text in offset", {"12a"}, "ATGTAA", "", std::string("Invalid offset: 12a\n") + usage,
         64},
        {"no argument", {}, "ATGTAA", "", usage, 64},
        {"three arguments", {"0", "a", "b"}, "ATGTAA", "", usage, 64},
    });
}

// Runs script under /bin/sh in a scratch directory, with $prog the built
// program; the script leaves its results in the files out, err and status.
progtest::Result run_script(const std::string &script, const std::string &input = "")
{
    std::string dir = progtest::scratch_dir();
    progtest::write_file(dir + "/in", input);
    std::string command = "cd '" + dir + "' && prog='" + progtest::program_path("codon-scan") +
                          "' && " + script;
    // A program cut off by a closed pipe must die of it, as in a shell.
    signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    progtest::Result r;
    r.out = progtest::read_file(dir + "/out");
    r.err = progtest::read_file(dir + "/err");
    r.status = std::atoi(progtest::read_file(dir + "/status").c_str());
    return r;
}

// Positions count from where standard input stood when the program
// started, not from the start of the file.
TEST(CodonScan, InputAlreadyPartlyRead)
{
    const char *script =
        "{ dd bs=1 count=5 of=/dev/null 2>/dev/null; \"$prog\" 2; } < in > out 2> err;"
        " echo $? > status";
    progtest::Result r = run_script(script, "ATGAACCATGCTAA");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("Start codon ATG at 3 (+0)\nStop codon TAA at 7 (+1)\nNo start codon found.\n", r.out);
}

// A stream that fails instead of ending (a directory here) is a read error,
// not an endless run of "No start codon found." lines; the output is capped
// so that such a run cannot fill the disk.
TEST(CodonScan, ReadErrorEndsTheScan)
{
    const char *script = "{ \"$prog\" 0 < . 2> err; echo $? > status; } | head -c 65536 > out";
    progtest::Result r = run_script(script);
    EXPECT_EQ(65, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(progtest::program_path("codon-scan") +
                  ": Error reading sequence stream: -: Is a directory\n",
              r.err);
}

// A seek that cannot be done (past the largest file offset) fails, with a
// line of its own.
TEST(CodonScan, SeekFails)
{
    const char *script =
        "{ dd bs=1 count=5 of=/dev/null 2>/dev/null; \"$prog\" 9223372036854775806; }"
        " < in > out 2> err; echo $? > status";
    progtest::Result r = run_script(script, "ATGAACCATGCTAA");
    EXPECT_EQ(70, r.status);
    EXPECT_EQ("Seek failed.\n", r.err);
    EXPECT_EQ("", r.out);
}

// A socket cannot seek, and with offset 0 nothing asks it to.
TEST(CodonScan, SocketInput)
{
    int sockets[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sockets));
    const std::string out = progtest::scratch_dir() + "/out";
    pid_t pid = fork();
    ASSERT_LE(0, pid);
    if (pid == 0) {
        dup2(sockets[1], 0);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        close(sockets[0]);
        execl(progtest::program_path("codon-scan").c_str(), "codon-scan", "0", (char *)nullptr);
        _exit(127);
    }
    close(sockets[1]);
    ASSERT_EQ(6, write(sockets[0], "ATGTAA", 6));
    close(sockets[0]);
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("Start codon ATG at 1 (+0)\nStop codon TAA at 4 (+0)\nNo start codon found.\n",
              progtest::read_file(out));
}

}  // namespace
