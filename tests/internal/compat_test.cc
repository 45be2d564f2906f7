// The door to the calls that are not POSIX (internal/compat.h), on
// whichever side of it this build takes: glibc's calls, or the fallbacks
// (-DBIOFILTERS_POSIX_ONLY=ON).
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "compat.h"

namespace {

// A growable block of memory with a position, read, written and sought
// through a cookie stream; writes past failing_from fail.
struct Memory {
    std::string data;
    std::size_t at = 0;
    std::size_t failing_from = std::string::npos;
    bool closed = false;
};

compat::CookieCalls memory_calls()
{
    compat::CookieCalls io;
    io.read = [](void *cookie, char *buf, std::size_t size) -> ssize_t {
        auto *m = static_cast<Memory *>(cookie);
        std::size_t n = m->at >= m->data.size() ? 0 : std::min(size, m->data.size() - m->at);
        std::memcpy(buf, m->data.data() + m->at, n);
        m->at += n;
        return static_cast<ssize_t>(n);
    };
    io.write = [](void *cookie, const char *buf, std::size_t size) -> ssize_t {
        auto *m = static_cast<Memory *>(cookie);
        if (m->at + size > m->failing_from) {
            errno = ENOSPC;
            return -1;
        }
        if (m->data.size() < m->at + size)
            m->data.resize(m->at + size);
        m->data.replace(m->at, size, buf, size);
        m->at += size;
        return static_cast<ssize_t>(size);
    };
    io.seek = [](void *cookie, compat::file_offset *offset, int whence) -> int {
        auto *m = static_cast<Memory *>(cookie);
        compat::file_offset base = whence == SEEK_SET   ? 0
                                   : whence == SEEK_CUR ? static_cast<compat::file_offset>(m->at)
                                                        : static_cast<compat::file_offset>(m->data.size());
        if (base + *offset < 0) {
            errno = EINVAL;
            return -1;
        }
        *offset += base;
        m->at = static_cast<std::size_t>(*offset);
        return 0;
    };
    io.close = [](void *cookie) -> int {
        static_cast<Memory *>(cookie)->closed = true;
        return 0;
    };
    return io;
}

TEST(CompatCookie, WritesSeeksAndReadsBack)
{
    if (!compat::kCookieStreams)
        GTEST_SKIP() << "this C library makes no stream over our own calls";
    Memory m;
    FILE *f = compat::open_cookie(&m, "w+", memory_calls());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fputs("chr1\t100\nchr2\t200\n", f), 1);
    ASSERT_EQ(std::fseek(f, 5, SEEK_SET), 0);
    EXPECT_EQ(std::ftell(f), 5);
    char line[32];
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "100\n");
    ASSERT_EQ(std::fseek(f, -4, SEEK_END), 0);
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "200\n");
    EXPECT_EQ(std::fgetc(f), EOF);
    EXPECT_TRUE(compat::end_unlocked(f));
    EXPECT_FALSE(compat::error_unlocked(f));
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_TRUE(m.closed);
    EXPECT_EQ(m.data, "chr1\t100\nchr2\t200\n");
}

// A read-only stream over a cookie that cannot seek: reads work, a seek
// fails and the stream goes on.
TEST(CompatCookie, ReadOnlyWithoutSeek)
{
    if (!compat::kCookieStreams)
        GTEST_SKIP() << "this C library makes no stream over our own calls";
    Memory m;
    m.data = "ACGT\n";
    compat::CookieCalls io = memory_calls();
    io.write = nullptr;
    io.seek = nullptr;
    FILE *f = compat::open_cookie(&m, "r", io);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(std::fseek(f, 0, SEEK_END), 0);
    char line[8];
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "ACGT\n");
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_TRUE(m.closed);
}

// A write the cookie refuses sets the stream's error indicator, and the
// flush says so.
TEST(CompatCookie, FailedWriteIsAnError)
{
    if (!compat::kCookieStreams)
        GTEST_SKIP() << "this C library makes no stream over our own calls";
    Memory m;
    m.failing_from = 4;
    compat::CookieCalls io = memory_calls();
    io.read = nullptr;
    FILE *f = compat::open_cookie(&m, "w", io);
    ASSERT_NE(f, nullptr);
    const std::string text(100, 'N');
    EXPECT_EQ(compat::write_unlocked(text.data(), 1, text.size(), f), text.size());
    EXPECT_EQ(std::fflush(f), EOF);
    EXPECT_TRUE(compat::error_unlocked(f));
    std::fclose(f);
    EXPECT_TRUE(m.closed);
    EXPECT_EQ(m.data, "");
}

TEST(CompatCpus, AtLeastOne)
{
    EXPECT_GE(compat::cpu_count(), 1);
}

// The wake: not readable until raised, readable after, closed for good.
TEST(CompatWake, ReadableOnceRaised)
{
    compat::Wake w;
    ASSERT_TRUE(compat::open_wake(&w));
    pollfd p = {w.poll_fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    compat::raise_wake(w);
    compat::raise_wake(w);
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    compat::close_wake(&w);
    EXPECT_EQ(w.poll_fd, -1);
    EXPECT_EQ(w.raise_fd, -1);
    compat::close_wake(&w);  // twice is harmless
}

}  // namespace
