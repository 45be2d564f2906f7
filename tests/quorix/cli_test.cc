// quorix's shared program helpers: numbers, messages, causes, version.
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

// What qx_error writes to standard error for the given parts.
std::string message_of(const char *lead, const char *file, uint64_t line, const char *cause)
{
    fflush(stderr);
    FILE *capture = tmpfile();
    int saved = dup(2);
    dup2(fileno(capture), 2);
    qx_error(lead, file, line, cause);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text(4096, '\0');
    rewind(capture);
    text.resize(fread(text.data(), 1, text.size(), capture));
    fclose(capture);
    return text;
}

TEST(QxError, Parts)
{
    EXPECT_EQ(message_of("fastq-dedup", "reads.fq", 8, "quality is 98 characters, sequence 100"),
              "fastq-dedup: reads.fq: line 8: quality is 98 characters, sequence 100\n");
    EXPECT_EQ(message_of("fasta-lengths: Error reading FASTA stream", "-", 0, "Bad file descriptor"),
              "fasta-lengths: Error reading FASTA stream: -: Bad file descriptor\n");
    EXPECT_EQ(message_of("p", NULL, 0, "cause"), "p: cause\n");
    EXPECT_EQ(message_of("p", "f", 3, NULL), "p: f: line 3\n");
    // A name too long for one message is cut; the line still ends.
    std::string long_name(3000, 'x');
    std::string text = message_of("p", long_name.c_str(), 1, "c");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.compare(0, 5, "p: xx"), 0);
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
