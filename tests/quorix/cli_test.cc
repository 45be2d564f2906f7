// quorix's shared program helpers: numbers, messages, causes, version, and
// the writer of program output.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorix.h"

namespace {

TEST(QxParseNumber, Table)
{
    struct {
        const char *text;
        uint64_t max;
        int result;
        uint64_t value;
    } cases[] = {
        {"0", 10, 0, 0},
        {"10", 10, 0, 10},
        {"+7", 10, 0, 7},
        {" 7", 10, 0, 7},                 // blanks before, as strtoul takes them
        {"007", 10, 0, 7},
        {"11", 10, -1, 0},                // above max
        {"-1", 10, -1, 0},                // strtoul would wrap it
        {" -1", 10, -1, 0},
        {"-0", 10, -1, 0},
        {"", 10, -1, 0},
        {"+", 10, -1, 0},
        {"abc", 10, -1, 0},
        {"12a", 100, -1, 0},
        {"1 ", 10, -1, 0},
        {"0x10", 100, -1, 0},
        {"18446744073709551615", UINT64_MAX, 0, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, -1, 0},  // out of range
        {"9223372036854775807", INT64_MAX, 0, INT64_MAX},
        {"9223372036854775808", INT64_MAX, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t value = 99;
        EXPECT_EQ(qx_parse_number(c.text, c.max, &value), c.result);
        EXPECT_EQ(value, c.result == 0 ? c.value : 99);
    }
}

// What a call writes to standard error.
template <typename Call>
std::string stderr_of(Call call)
{
    fflush(stderr);
    FILE *capture = tmpfile();
    int saved = dup(2);
    dup2(fileno(capture), 2);
    call();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text(1 << 16, '\0');
    rewind(capture);
    text.resize(fread(text.data(), 1, text.size(), capture));
    fclose(capture);
    return text;
}

std::string message_of(const char *lead, const char *file, uint64_t line, const char *cause)
{
    return stderr_of([&] { qx_error(lead, file, line, cause); });
}

TEST(QxError, Parts)
{
    EXPECT_EQ(message_of("fastq-dedup", "reads.fq", 8, "quality is 98 characters, sequence 100"),
              "fastq-dedup: reads.fq: line 8: quality is 98 characters, sequence 100\n");
    EXPECT_EQ(message_of("fasta-lengths: Error reading FASTA stream", "-", 0, "Bad file descriptor"),
              "fasta-lengths: Error reading FASTA stream: -: Bad file descriptor\n");
    EXPECT_EQ(message_of("p", NULL, 0, "cause"), "p: cause\n");
    EXPECT_EQ(message_of("p", "f", 3, NULL), "p: f: line 3\n");
    qx_set_program("prog");
    EXPECT_EQ(message_of(NULL, "f", 0, "c"), "prog: f: c\n");
}

// A message that the program's name and a fixed text begin.
TEST(QxProgramError, Parts)
{
    qx_set_program("prog");
    struct {
        const char *what, *file;
        uint64_t line;
        const char *cause, *message;
    } cases[] = {
        {"Error reading FASTA stream", "-", 4, "NUL byte in line",
         "prog: Error reading FASTA stream: -: line 4: NUL byte in line\n"},
        {"Error reading VCF header", "in.vcf", 0, "Is a directory",
         "prog: Error reading VCF header: in.vcf: Is a directory\n"},
        {"Error spooling VCF calls", NULL, 0, "No space left on device",
         "prog: Error spooling VCF calls: No space left on device\n"},
        {NULL, "f", 3, "c", "prog: f: line 3: c\n"},
        {"Seek failed", NULL, 0, NULL, "prog: Seek failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(stderr_of([&] { qx_program_error(c.what, c.file, c.line, c.cause); }),
                  c.message);
    }
}

// However long a file name, the line and the cause reach the reader.
TEST(QxError, NeverCut)
{
    std::string long_name(5000, 'x');
    EXPECT_EQ(message_of("p", long_name.c_str(), 12, "the cause"),
              "p: " + long_name + ": line 12: the cause\n");
    std::string formatted = stderr_of([&] { qx_message("%s: %s\n", long_name.c_str(), "end"); });
    EXPECT_EQ(formatted, long_name + ": end\n");
    qx_set_program("prog");
    EXPECT_EQ(stderr_of([&] { qx_warn("%s is odd", long_name.c_str()); }),
              "prog: " + long_name + " is odd\n");
}

// Everything written to a file, read back from its start.
std::string contents_of(FILE *file)
{
    std::string text;
    char block[1 << 16];
    size_t got;
    rewind(file);
    while ((got = fread(block, 1, sizeof block, file)) > 0)
        text.append(block, got);
    return text;
}

// The writer takes pieces of every size, put or reserved, and hands over
// exactly those bytes in order, across the ends of its buffer.
TEST(QxWriter, ExactBytesAcrossBuffers)
{
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    setvbuf(out, NULL, _IOFBF, 4096);
    std::string expected;
    unsigned seed = 12345;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1103515245 + 12345;
        size_t n = (seed >> 16) % (i % 50 == 0 ? 20000 : 300);
        std::string piece(n, static_cast<char>('a' + i % 26));
        if (i % 2 == 0) {
            ASSERT_EQ(qx_put(out, piece.data(), n), 0);
        } else {
            char *room = qx_reserve(out, n + 10);
            ASSERT_NE(room, nullptr);
            memcpy(room, piece.data(), n);
            ASSERT_EQ(qx_commit(out, n), 0);
        }
        expected += piece;
    }
    ASSERT_EQ(qx_flush(out), 0);
    EXPECT_FALSE(qx_output_failed(out));
    EXPECT_TRUE(contents_of(out) == expected);
    qx_fclose(out);
}

// The first failed write is kept; later writes do nothing.
TEST(QxWriter, FirstFailureKept)
{
    FILE *full = fopen("/dev/full", "w");
    if (full == nullptr)
        GTEST_SKIP() << "no /dev/full here";
    FILE *other = fopen("/dev/full", "w");
    std::string block(100000, 'x');
    EXPECT_EQ(qx_put(full, block.data(), block.size()), -1);
    EXPECT_TRUE(qx_output_failed(full));
    EXPECT_EQ(qx_put(full, "y", 1), -1);
    char *room = qx_reserve(full, 10);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(qx_commit(full, 10), -1);
    EXPECT_EQ(qx_wrote(full, 0), -1);
    EXPECT_EQ(qx_flush(full), -1);

    // A library's failed write is noted with the errno it left.
    EXPECT_FALSE(qx_output_failed(other));
    errno = ENOSPC;
    EXPECT_EQ(qx_wrote(other, -1), -1);
    EXPECT_TRUE(qx_output_failed(other));
    qx_fclose(other);
    qx_fclose(full);

    // A stream closed with qx_fclose is forgotten: a new one at the same
    // address starts sound.
    FILE *reused = tmpfile();
    ASSERT_NE(reused, nullptr);
    EXPECT_FALSE(qx_output_failed(reused));
    EXPECT_EQ(qx_put(reused, "z", 1), 0);
    qx_fclose(reused);
}

// What qx_printf writes is what printf would, however long; bytes
// reserved but not committed never go out, and a second reservation before
// the commit replaces the first.
TEST(QxWriter, PrintfAndReservations)
{
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    setvbuf(out, NULL, _IOFBF, 512);
    std::string long_name(3000, 'n'), expected;
    for (int i = 0; i < 200; ++i) {
        const char *name = i % 7 == 0 ? long_name.c_str() : "chr1";
        ASSERT_EQ(qx_printf(out, "%s\t%d\t%0.2f%%\n", name, i, i / 3.0), 0);
        char line[4096];
        snprintf(line, sizeof line, "%s\t%d\t%0.2f%%\n", name, i, i / 3.0);
        expected += line;
        char *room = qx_reserve(out, 300);
        memset(room, 'x', 300);
        room = qx_reserve(out, 400);
        memcpy(room, "kept", 4);
        ASSERT_EQ(qx_commit(out, i % 2 == 0 ? 4 : 0), 0);
        if (i % 2 == 0)
            expected += "kept";
    }
    ASSERT_EQ(qx_flush(out), 0);
    EXPECT_TRUE(contents_of(out) == expected);
    qx_fclose(out);
}

// The program's output, set up by qx_output for a pipe or a regular file,
// carries exactly what was written, in order: small pieces, lines put
// together in place, large pieces that go straight to the descriptor, and
// what another library wrote with stdio in between.  Run in a child, whose
// standard output it takes over.  Into a pipe, what a program wrote before
// it called exit without qx_finish arrives whole too.
TEST(QxWriter, ProgramOutputExactBytes)
{
    std::string expected;
    for (int i = 0; i < 400; ++i) {
        size_t n = i % 40 == 0 ? 200000 + i : i % 9 == 0 ? 65536 : static_cast<size_t>(i * 37 % 500);
        expected += std::string(n, static_cast<char>('a' + i % 26)) + "\n";
    }
    for (int mode = 0; mode < 3; ++mode) {
        const bool pipe_out = mode < 2, by_exit = mode == 1;
        SCOPED_TRACE(!pipe_out ? "regular file" : by_exit ? "pipe, exit" : "pipe");
        int fds[2] = {-1, -1};
        FILE *file = nullptr;
        if (pipe_out) {
            ASSERT_EQ(pipe(fds), 0);
        } else {
            file = tmpfile();
            ASSERT_NE(file, nullptr);
        }
        fflush(stdout);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(pipe_out ? fds[1] : fileno(file), STDOUT_FILENO);
            if (pipe_out) {
                close(fds[0]);
                close(fds[1]);
            }
            FILE *out = qx_output();
            size_t at = 0;
            for (int i = 0; at < expected.size(); ++i) {
                size_t end = expected.find('\n', at) + 1, n = end - at;
                if (i % 4 == 0) {
                    qx_put(out, expected.data() + at, n);
                } else if (i % 4 == 1) {
                    char *room = qx_reserve(out, n);
                    memcpy(room, expected.data() + at, n);
                    qx_commit(out, n);
                } else if (i % 4 == 2) {
                    qx_printf(out, "%.*s", static_cast<int>(n), expected.data() + at);
                } else {
                    qx_wrote(out, fwrite(expected.data() + at, 1, n, out) == n ? 0 : -1);
                }
                at = end;
            }
            if (by_exit)
                exit(0);
            _exit(qx_finish(0));
        }
        std::string text;
        if (pipe_out) {
            close(fds[1]);
            char block[1 << 16];
            ssize_t got;
            while ((got = read(fds[0], block, sizeof block)) > 0)
                text.append(block, static_cast<size_t>(got));
            close(fds[0]);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (!pipe_out) {
            text = contents_of(file);
            fclose(file);
        }
        EXPECT_EQ(text.size(), expected.size());
        EXPECT_TRUE(text == expected);
    }
}

// Output of many buffers into a pipe whose reader goes away after the
// first MiB, by when a helper thread writes it: SIGPIPE ends the
// program as it ends any writer, and where SIGPIPE is ignored the failed
// write ends the run with 74.
TEST(QxWriter, PipeReaderGoneMidRun)
{
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE as it is");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fflush(stdout);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            FILE *out = qx_output();
            const std::string line(999, 'x');
            for (int i = 0; i < 4000 && !qx_output_failed(out); ++i)
                qx_printf(out, "%s\n", line.c_str());
            _exit(qx_finish(0));
        }
        close(fds[1]);
        char block[1 << 16];
        for (size_t taken = 0; taken < (size_t{1} << 20);) {
            ssize_t got = read(fds[0], block, sizeof block);
            ASSERT_GT(got, 0);
            taken += static_cast<size_t>(got);
        }
        close(fds[0]);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (ignored)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EX_IOERR) << status;
        else
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    }
}

TEST(QxReadCause, Order)
{
    FILE *plain = tmpfile();
    EXPECT_STREQ(qx_read_cause(plain, "start is not a number", EIO), "start is not a number");
    EXPECT_STREQ(qx_read_cause(plain, "", EIO), strerror(EIO));
    EXPECT_STREQ(qx_read_cause(NULL, NULL, EBADF), strerror(EBADF));
    fclose(plain);
}

TEST(QxVersion, IsTheBuildsVersion)
{
    EXPECT_STREQ(qx_version(), QX_TEST_VERSION);
}

}  // namespace

namespace {

// What qx_open_input("-") says on standard error, twice over, with
// standard input from a terminal or not: run in a child of its own.
std::string said_opening_stdin(bool terminal)
{
    int err[2];
    if (pipe(err) != 0)
        return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        int in = -1;
        if (terminal) {
            int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
                _exit(2);
            in = open(ptsname(master), O_RDWR | O_NOCTTY);
            // End-of-file typed ahead: each read of the terminal ends at
            // once, as a user's Ctrl-D ends it.
            if (write(master, "\x04\x04\x04\x04", 4) != 4)
                _exit(2);
        } else {
            in = open("/dev/null", O_RDONLY);
        }
        if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(err[1], STDERR_FILENO) < 0)
            _exit(2);
        qx_set_program("prog");
        qx_open_input("prog", "-");
        qx_open_input("prog", "-");
        _exit(0);
    }
    close(err[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(err[0]);
    int status;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

} // namespace

// A program about to read a terminal says so once, and only then.
TEST(QxOpenInput, SaysWhenReadingATerminal)
{
    EXPECT_EQ("prog: reading standard input; -h for help\n", said_opening_stdin(true));
    EXPECT_EQ("", said_opening_stdin(false));
}
