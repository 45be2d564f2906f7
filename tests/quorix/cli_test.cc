// quorix's shared program helpers: numbers, messages, causes, version, and
// the writer of program output.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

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
    rewind(out);
    std::string text(expected.size() + 1, '\0');
    text.resize(fread(text.data(), 1, text.size(), out));
    EXPECT_TRUE(text == expected);
    fclose(out);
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
    fclose(other);
    fclose(full);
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
