// quorix's memory, timing and string helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "program_runner.h"
#include "quorix.h"

namespace {

// ---- qx_strtr ---------------------------------------------------------------

TEST(QxStrtr, Table)
{
    // Each case runs qx_strtr in place with flags 0. A byte found in from becomes the byte at the
    // same index in to, and bytes of from past the end of to are left alone. When a byte repeats
    // in from, its first index decides: with from "aa" and to "xy", every a maps to index 0, so
    // "aab" becomes "xxb".
    struct {
        const char *string, *from, *to, *expected;
    } cases[] = {
        {"read 1\tlane 2\t\tx", "\t", " ", "read 1 lane 2  x"},
        {"ACGTNacgt", "ACGT", "TGCA", "TGCANacgt"},
        {"abcabc", "abc", "x", "xbcxbc"},   // from outruns to: b, c stay
        {"abc", "", "xyz", "abc"},
        {"", "a", "b", ""},
        {"aab", "aa", "xy", "xxb"},         // the first place of a counts
        {"ab", "ab", "ba", "ba"},           // a swap, not a chain
        {"caf\xc3\xa9\xff", "\xc3\xa9\xff", "EAZ", "cafEAZ"},  // bytes >= 128
        {"ab", "a", "\xe9", "\xe9" "b"},
    };
    // Each case is copied into a std::string so the call has a writable buffer, and the result is
    // compared both as a pointer and as text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.string);
        std::string s = c.string;
        // The return value must be the same pointer that was passed in, not a copy.
        EXPECT_EQ(qx_strtr(s.data(), c.from, c.to, 0), s.data());
        EXPECT_EQ(s, c.expected);
    }
}

TEST(QxStrtr, UndefinedFlagsChangeNothing)
{
    // With flags 1, the string stays byte for byte as it was, the same pointer comes back, and
    // errno is set to EINVAL.
    char s[] = "a\tb";
    // errno is cleared first, so an EINVAL afterwards can only come from this call.
    errno = 0;
    EXPECT_EQ(qx_strtr(s, "\t", " ", 1), s);
    EXPECT_STREQ(s, "a\tb");
    EXPECT_EQ(errno, EINVAL);
}

// ---- qx_inhale_strings ------------------------------------------------------

FILE *stream_of(const std::string &text)
{
    // Puts text into an anonymous temporary file and rewinds it, so reading starts at byte 0. The
    // caller closes it, and tmpfile removes the file on close.
    FILE *stream = tmpfile();
    fwrite(text.data(), 1, text.size(), stream);
    rewind(stream);
    return stream;
}

TEST(QxInhaleStrings, Table)
{
    using namespace std::string_literals;
    using Lines = std::vector<std::string>;
    // LF and CRLF both end a line, and a last line without a newline still counts. A lone CR, or a
    // CR not directly before the LF, stays in the text. A UTF-8 byte-order mark is dropped only at
    // the very start of the stream.
    struct {
        std::string text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"ENSG01\nENSG02\n", {"ENSG01", "ENSG02"}},
        {"ENSG01\nENSG02", {"ENSG01", "ENSG02"}},          // no final newline
        {"ENSG01\r\nENSG02\r\n", {"ENSG01", "ENSG02"}},    // CRLF
        {"ENSG01\r\nENSG02", {"ENSG01", "ENSG02"}},
        {"a\n\nb\n\n", {"a", "", "b", ""}},                // empty lines kept
        {"\r\n\r\n", {"", ""}},
        {"a\rb\n", {"a\rb"}},                              // a lone CR is text
        {"a\r\r\n", {"a\r"}},
        {" spaced \t\n", {" spaced \t"}},
        {"\xEF\xBB\xBF" "ENSG01\nENSG02\n", {"ENSG01", "ENSG02"}},  // a byte-order mark
        {"\xEF\xBB\xBF", {}},
        {"a\n\xEF\xBB\xBF\n", {"a", "\xEF\xBB\xBF"}},       // only at the start
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        FILE *stream = stream_of(c.text);
        char **list = nullptr;
        // The returned count leaves out the terminating entry. The list is NULL-terminated and is
        // allocated even for empty input, so list[0] is nullptr there.
        int64_t n = qx_inhale_strings(stream, &list);
        fclose(stream);
        ASSERT_EQ(n, static_cast<int64_t>(c.lines.size()));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(Lines(list, list + n), c.lines);
        EXPECT_EQ(list[n], nullptr);
        qx_free_strings(list);
    }
    // qx_free_strings is also called with nullptr, and that call must return quietly.
    qx_free_strings(nullptr);
}

// A long list, sorted and searched the way an ID list is.
TEST(QxInhaleStrings, SortAndSearchIgnoringCase)
{
    std::string text;
    // 30000 IDs of 11 bytes each come to about 330 KB, so the input crosses read-buffer
    // boundaries.
    const int count = 30000;  // more text than one read buffer holds
    // Lines are written in descending order and alternate case: odd i gives "ENSG", even i gives
    // "ensg". For example, i = 29999 gives "ENSG129999" first and i = 0 gives "ensg100000" last.
    for (int i = count - 1; i >= 0; --i)
        text += (i % 2 ? "ENSG" : "ensg") + std::to_string(100000 + i) + "\n";
    FILE *stream = stream_of(text);
    char **list;
    ASSERT_EQ(qx_inhale_strings(stream, &list), count);
    fclose(stream);
    // qx_strptrcasecmp receives pointers to the char* elements and ignores case. So "ensg100000"
    // sorts first even though uppercase letters come first in ASCII.
    qsort(list, count, sizeof *list, qx_strptrcasecmp);
    EXPECT_STREQ(list[0], "ensg100000");
    EXPECT_STREQ(list[1], "ENSG100001");
    EXPECT_STREQ(list[count - 1], "ENSG129999");
    // bsearch passes &key in the same pointer-to-pointer form as the list elements, so the one
    // comparator serves both calls.
    const char *key = "Ensg112345";
    auto **found = static_cast<char **>(
        bsearch(&key, list, count, sizeof *list, qx_strptrcasecmp));
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(*found, "ENSG112345");
    // One digit longer than a stored ID: a matching prefix is not a match.
    key = "ENSG1123456";
    EXPECT_EQ(bsearch(&key, list, count, sizeof *list, qx_strptrcasecmp), nullptr);
    qx_free_strings(list);
}

TEST(QxInhaleStrings, UnreadableStreams)
{
    std::string dir = progtest::scratch_dir();
    std::string file = dir + "/ids.txt";
    // Each stream opens without error but fails on the first read. A directory opened with "r"
    // gives EISDIR, and a write-only stream gives EBADF.
    struct {
        std::string path;
        const char *mode;
        int err;
    } cases[] = {
        {dir, "r", EISDIR},   // a directory opens, but does not read
        {file, "w", EBADF},   // a stream for writing only
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        FILE *stream = fopen(c.path.c_str(), c.mode);
        ASSERT_NE(stream, nullptr);
        // list is first set to its own address, so a nullptr afterwards proves qx_inhale_strings
        // wrote it on failure.
        char **list = reinterpret_cast<char **>(&list);  // not NULL before
        errno = 0;
        EXPECT_EQ(qx_inhale_strings(stream, &list), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(list, nullptr);
        fclose(stream);
    }
}

TEST(QxStrptrcasecmp, Orders)
{
    // a and b differ only in case and compare equal. c's last digit is larger, so it sorts after
    // both.
    const char *a = "enSG1", *b = "ENSG1", *c = "ensg2";
    EXPECT_EQ(qx_strptrcasecmp(&a, &b), 0);
    EXPECT_LT(qx_strptrcasecmp(&b, &c), 0);
    EXPECT_GT(qx_strptrcasecmp(&c, &a), 0);
}

// ---- timing -----------------------------------------------------------------

TEST(QxDifftimeofday, Table)
{
    // The result is later minus earlier in microseconds. For {5,100} minus {4,900000}: 5000100 -
    // 4900000 = 100100, with the borrow from the seconds handled by the arithmetic.
    struct {
        timeval later, earlier;
        int64_t expected;
    } cases[] = {
        {{5, 0}, {3, 0}, 2000000},
        {{5, 250}, {5, 100}, 150},
        {{5, 100}, {4, 900000}, 100100},       // borrow from the seconds
        {{3, 0}, {5, 1}, -2000001},            // later is earlier
        {{4, 900000}, {5, 100}, -100100},
        {{7, 7}, {7, 7}, 0},
        {{4000000000, 999999}, {0, 0}, 4000000000999999},  // no 32-bit overflow
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(qx_difftimeofday(&c.later, &c.earlier), c.expected);
    }
}

// Writes one qx_toc report to a temporary file and reads it back, up to 511 bytes, trailing
// newline included. It also checks that nothing follows that line.
std::string toc_line(const char *message, const timeval &start, const rusage &usage)
{
    FILE *stream = tmpfile();
    EXPECT_EQ(qx_toc(stream, message, &start, &usage), 0);
    rewind(stream);
    char line[512] = "";
    EXPECT_NE(fgets(line, sizeof line, stream), nullptr);
    EXPECT_EQ(getc(stream), EOF);  // one line only
    fclose(stream);
    return line;
}

TEST(QxTicToc, OneLineReport)
{
    timeval start;
    rusage usage;
    // qx_tic records the start wall-clock time and the resource usage that qx_toc later subtracts.
    EXPECT_EQ(qx_tic(&start, &usage), 0);
    const std::string times = "Elapsed time: [0-9]+\\.[0-9]{6} s wall, [0-9]+\\.[0-9]{6} s user, "
                              "[0-9]+\\.[0-9]{6} s system\n";
    // With a null message the report begins "Elapsed time:". With a message, the message and a
    // colon take that place.
    std::string line = toc_line(nullptr, start, usage);
    EXPECT_TRUE(progtest::regex_match(line, times)) << line;
    line = toc_line("dedup", start, usage);
    EXPECT_TRUE(progtest::regex_match(line, "dedup: " + times)) << line;

    // An hour ago, by the report.
    start.tv_sec -= 3600;
    // Moving the recorded start back 3600 s makes the wall figure at least 3600, and a few seconds
    // at most on top.
    line = toc_line(nullptr, start, usage);
    EXPECT_TRUE(progtest::regex_match(line, "Elapsed time: 360[0-9]\\..*\n")) << line;

    // Output to a stream opened only for reading fails, and qx_toc passes that on as EOF.
    FILE *read_only = fopen("/dev/null", "r");
    EXPECT_EQ(qx_toc(read_only, nullptr, &start, &usage), EOF);
    fclose(read_only);
}

// ---- qx_malloc --------------------------------------------------------------

TEST(QxMalloc, UsableBlocks)
{
    // qx_malloc(1000, 8) must give all 1000 * 8 = 8000 bytes, which memset fills. The block is
    // released with plain free.
    auto *block = static_cast<unsigned char *>(qx_malloc(1000, 8));
    memset(block, 0xab, 8000);
    // A zero count or a zero size still yields a non-null pointer, and the two such pointers
    // differ from each other.
    void *none1 = qx_malloc(0, 8), *none2 = qx_malloc(8, 0);
    EXPECT_NE(none1, nullptr);
    EXPECT_NE(none2, nullptr);
    EXPECT_NE(none1, none2);
    free(block);
    free(none1);
    free(none2);
}

TEST(QxMallocDeathTest, ExitsWhenMemoryRunsOut)
{
    // SIZE_MAX / 2 times 3 does not fit in size_t. The test expects the process to exit with
    // QX_EX_NOMEM and "out of memory" on stderr, not to return a smaller block.
    EXPECT_EXIT(qx_malloc(SIZE_MAX / 2, 3), testing::ExitedWithCode(QX_EX_NOMEM), "out of memory");
#if !defined(__SANITIZE_ADDRESS__)
    // (A sanitizer reports an absurd request itself, before malloc fails.)
    EXPECT_EXIT(qx_malloc(1, SIZE_MAX - 4096), testing::ExitedWithCode(QX_EX_NOMEM), "out of memory");
#endif
}

}  // namespace
