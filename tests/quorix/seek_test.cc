// Seeking in a compressed file that qx_fopen decodes: from the places kept
// as the text passes, every offset reads as a forward read gives it, back
// and forth, in every format as the real tools write it; faults are still
// reported; a pipe stays forward-only.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compat.h"
#include "program_runner.h"
#include "quorix.h"

namespace {

// FASTA-like text of n bytes that compresses but never repeats: records of
// random bases in lines of random widths.
std::string genome_text(std::size_t n, unsigned seed)
{
    std::string text;
    text.reserve(n + 128);
    unsigned x = seed;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 16;
    };
    for (unsigned line = 0; text.size() < n; ++line) {
        if (line % 50 == 0) {
            text += ">chr" + std::to_string(line) + " random\n";
            continue;
        }
        unsigned width = 40 + next() % 50;
        for (unsigned i = 0; i < width; ++i)
            text += "ACGTacgtN"[next() % 9];
        text += '\n';
    }
    return text;
}

std::string write_scratch(const std::string &name, const std::string &bytes)
{
    static const std::string dir = progtest::scratch_dir();
    std::string path = dir + "/" + name;
    progtest::write_file(path, bytes);
    return path;
}

// Reads up to n bytes at the stream's position.
std::string read_some(FILE *stream, std::size_t n)
{
    std::string got(n, '\0');
    got.resize(fread(got.data(), 1, n, stream));
    return got;
}

struct Packing {
    const char *what;
    std::string (*pack)(const std::string &text);
};

std::string with(const std::string &text, const char *tool)
{
    return progtest::compressed(text, tool);
}

// Each tool the way it splits its output: members, blocks, frames.
const Packing packings[] = {
    {"gzip", [](const std::string &t) { return with(t, "gzip"); }},
    {"bgzip", [](const std::string &t) { return with(t, "bgzip"); }},
    {"bzip2", [](const std::string &t) { return with(t, "bzip2"); }},
    {"bzip2 -1, small blocks", [](const std::string &t) { return with(t, "bzip2 -1"); }},
    {"xz, blocks of 1 MiB", [](const std::string &t) { return with(t, "xz -T2 -1 --block-size=1MiB"); }},
    {"xz, one block", [](const std::string &t) { return with(t, "xz -1"); }},
    {"zstd", [](const std::string &t) { return with(t, "zstd -q"); }},
    // Members, streams and frames one after another: places at their
    // starts, and a stream taken up inside goes on into the next.
    {"gzip members", [](const std::string &t) {
         return with(t.substr(0, t.size() / 3), "gzip") + with(t.substr(t.size() / 3), "gzip -1");
     }},
    {"bzip2 streams", [](const std::string &t) {
         return with(t.substr(0, t.size() / 3), "bzip2 -2") + with(t.substr(t.size() / 3), "bzip2 -1");
     }},
    {"xz streams", [](const std::string &t) {
         return with(t.substr(0, t.size() / 2), "xz -T2 -1 --block-size=300KiB")
                + std::string(8, '\0')
                + with(t.substr(t.size() / 2), "xz -T2 -1 --block-size=1MiB");
     }},
    {"zstd frames", [](const std::string &t) {
         std::string packed;
         for (std::size_t at = 0; at < t.size(); at += 700 * 1024)
             packed += with(t.substr(at, 700 * 1024), "zstd -q");
         return packed;
     }},
};

// The text every test reads, and the files each packing made of it, made
// once: the tools take seconds over megabytes.
const std::string &the_text()
{
    static const std::string text = genome_text(3u << 20, 11);
    return text;
}

const std::string &packed(const Packing &p)
{
    static std::string made[sizeof packings / sizeof packings[0]];
    std::string &bytes = made[&p - packings];
    if (bytes.empty())
        bytes = p.pack(the_text());
    return bytes;
}

// Random seeks back and forth, each followed by a read of random length,
// some long enough that a helper thread takes over again.
void seek_around(FILE *stream, const std::string &text, unsigned seed)
{
    unsigned x = seed;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return (x >> 8) & 0xffffff;
    };
    for (int i = 0; i < 24; ++i) {
        off_t at = static_cast<off_t>(next() % (text.size() + 1000));
        std::size_t len = i % 7 == 3 ? 5u << 20 : 1 + next() % 200000;
        int whence = i % 5 == 1 ? SEEK_CUR : SEEK_SET;
        off_t here = ftello(stream);
        ASSERT_GE(here, 0);
        SCOPED_TRACE("seek " + std::to_string(i) + " to " + std::to_string(at));
        ASSERT_EQ(fseeko(stream, whence == SEEK_CUR ? at - here : at, whence), 0)
            << std::strerror(errno);
        EXPECT_EQ(ftello(stream), at);
        std::string got = read_some(stream, len);
        std::string want = static_cast<std::size_t>(at) < text.size() ? text.substr(at, len) : "";
        ASSERT_FALSE(ferror(stream)) << qx_stream_fault(stream);
        ASSERT_TRUE(got == want) << got.size() << " bytes, " << want.size() << " wanted";
        EXPECT_EQ(ftello(stream), at + static_cast<off_t>(got.size()));
    }
    // The end, found by decoding to it.
    ASSERT_EQ(fseeko(stream, -5, SEEK_END), 0);
    EXPECT_EQ(ftello(stream), static_cast<off_t>(text.size() - 5));
    EXPECT_EQ(read_some(stream, 100), text.substr(text.size() - 5));
    EXPECT_TRUE(feof(stream));
    ASSERT_EQ(fseeko(stream, 0, SEEK_SET), 0);
    EXPECT_EQ(read_some(stream, 1000), text.substr(0, 1000));
}

TEST(QxFopenSeek, EveryOffsetReadsAsAForwardRead)
{
    const std::string &text = the_text();
    unsigned seed = 1;
    for (const Packing &p : packings) {
        SCOPED_TRACE(p.what);
        const std::string path = write_scratch("seek.txt", packed(p));
        FILE *stream = qx_fopen(path.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(ftello(stream), 0);
        // A forward read first, as a genome scan does: the places are kept
        // on the way.
        std::string forward = read_some(stream, text.size() + 10);
        ASSERT_TRUE(forward == text) << forward.size() << " bytes of " << text.size();
        seek_around(stream, text, seed++);
        EXPECT_EQ(fclose(stream), 0);

        // Seeks before the text has passed once: places are made as the
        // seeks go forward.
        stream = qx_fopen(path.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        seek_around(stream, text, seed++);
        EXPECT_EQ(qx_fclose(stream), 0);
    }
}

// One CPU: no helper thread, the decoding is the reader's throughout.
TEST(QxFopenSeek, InLineToo)
{
    const std::string &text = the_text();
    const std::string path = write_scratch("seek-one-cpu.gz", packed(packings[0]));
    // One CPU is had by narrowing the process's affinity, a Linux call.
    if (!BIOFILTERS_CPU_AFFINITY)
        GTEST_SKIP() << "needs sched_setaffinity";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
#if BIOFILTERS_CPU_AFFINITY
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            _exit(2);
#endif
        FILE *stream = qx_fopen(path.c_str(), "r");
        if (stream == nullptr)
            _exit(3);
        seek_around(stream, text, 77);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A file cut short or damaged tells its fault wherever the reading starts:
// after seeks back, the text before the fault reads as ever.
TEST(QxFopenSeek, FaultsStayFaults)
{
    const std::string &text = the_text();
    for (const Packing &p : packings) {
        SCOPED_TRACE(p.what);
        const std::string &whole = packed(p);
        std::string corrupt = whole;
        for (std::size_t i = 0; i < 64; ++i)
            corrupt[whole.size() * 7 / 10 + i] ^= 0x55;
        struct {
            const char *what;
            std::string bytes;
        } cases[] = {
            {"truncated", whole.substr(0, whole.size() * 7 / 10)},
            {"corrupt", corrupt},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            const std::string path = write_scratch("fault.txt", c.bytes);
            FILE *stream = qx_fopen(path.c_str(), "r");
            ASSERT_NE(stream, nullptr);
            // Damaged data may decode to wrong text before a check fails:
            // what the forward read gave is what every read must give.
            std::string forward = read_some(stream, 2 * text.size());
            ASSERT_TRUE(ferror(stream));
            ASSERT_NE(qx_stream_fault(stream), nullptr);
            if (c.bytes.size() < whole.size()) {
                EXPECT_TRUE(forward == text.substr(0, forward.size()));
            }
            for (off_t at : {off_t{0}, static_cast<off_t>(forward.size() / 2),
                             static_cast<off_t>(forward.size()) - 10}) {
                clearerr(stream);
                ASSERT_EQ(fseeko(stream, at, SEEK_SET), 0);
                std::string again = read_some(stream, 2 * text.size());
                EXPECT_TRUE(ferror(stream)) << at;
                EXPECT_NE(qx_stream_fault(stream), nullptr);
                // How much text comes out before the fault may depend on
                // the decoder's buffers, never what it is.
                EXPECT_TRUE(again == forward.substr(at, again.size())) << at << ": " << again.size();
            }
            // Past the fault: nothing but the fault.
            clearerr(stream);
            ASSERT_EQ(fseeko(stream, static_cast<off_t>(forward.size() + 100), SEEK_SET), 0);
            errno = 0;
            EXPECT_EQ(getc(stream), EOF);
            EXPECT_TRUE(ferror(stream));
            EXPECT_TRUE(errno == EIO || errno == ENOMEM) << std::strerror(errno);
            EXPECT_EQ(fclose(stream), 0);
        }
    }
}

// A gzip member or zstd frame checks its text only at its end.  Text read
// before a fault near that end, then left by a close, a seek or nothing at
// all, is checked by qx_finish before a success: the fault is status 65.
// Only members that text was taken from are checked, and a failing status
// is left as it is, with nothing decoded on.
TEST(QxFopenSeek, TextTakenIsCheckedBeforeSuccess)
{
    const std::string &text = the_text();
    struct Reading {
        const char *what;
        bool seeks, closes;
    };
    const Reading readings[] = {
        {"stops early and closes", false, true},
        {"stops early, left open", false, false},
        {"seeks away and back, then closes", true, true},
    };
    // The fault lies in the last member or frame, near its end.
    for (const Packing *one : {&packings[0], &packings[6], &packings[7], &packings[10]}) {
        const Packing &p = *one;
        SCOPED_TRACE(p.what);
        const bool one_member = one == &packings[0] || one == &packings[6];
        std::string corrupt = packed(p);
        corrupt[corrupt.size() - 100] ^= 0x10;
        for (const Reading &r : readings) {
            SCOPED_TRACE(r.what);
            for (bool sound : {true, false}) {
                const std::string path = write_scratch("taken.txt", sound ? packed(p) : corrupt);
                FILE *stream = qx_fopen(path.c_str(), "r");
                ASSERT_NE(stream, nullptr);
                if (r.seeks) {
                    // Into the last member, then back to the first.  A
                    // corrupt zstd block gives no text at all: the 128 KiB
                    // read from here ends in the block before the fault's.
                    const off_t at = static_cast<off_t>(text.size() - 270000);
                    ASSERT_EQ(fseeko(stream, at, SEEK_SET), 0);
                    EXPECT_EQ(read_some(stream, 1000), text.substr(at, 1000));
                    ASSERT_EQ(fseeko(stream, 0, SEEK_SET), 0);
                }
                EXPECT_EQ(read_some(stream, 1000), text.substr(0, 1000));
                ASSERT_FALSE(ferror(stream));
                if (r.closes) {
                    EXPECT_EQ(qx_fclose(stream), 0);
                }
                // Text only of a sound first member asks for no other.
                const bool faulty = !sound && (one_member || r.seeks);
                EXPECT_EQ(qx_finish(EX_OK), faulty ? EX_DATAERR : EX_OK) << sound;
                if (!r.closes) {
                    EXPECT_EQ(qx_fclose(stream), 0);
                }
            }
        }
        // A run that fails already is not held up by checks.
        const std::string path = write_scratch("taken.txt", corrupt);
        FILE *stream = qx_fopen(path.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(read_some(stream, 1000), text.substr(0, 1000));
        EXPECT_EQ(qx_fclose(stream), 0);
        EXPECT_EQ(qx_finish(EX_IOERR), EX_IOERR);
        EXPECT_EQ(qx_finish(EX_OK), EX_OK);
    }
}

// A pipe cannot be read again: seeks fail with ESPIPE, the text is whole.
TEST(QxFopenSeek, PipesStayForwardOnly)
{
    const std::string &text = the_text();
    const std::string &whole = packed(packings[0]);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < whole.size()) {
            ssize_t n = write(fds[1], whole.data() + at, whole.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        close(fds[1]);
    });
    FILE *stream = qx_fopen(("/dev/fd/" + std::to_string(fds[0])).c_str(), "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_some(stream, 1000), text.substr(0, 1000));
    errno = 0;
    EXPECT_EQ(fseeko(stream, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_TRUE(read_some(stream, text.size()) == text.substr(1000));
    EXPECT_EQ(fclose(stream), 0);
    writer.join();
    close(fds[0]);
}

}  // namespace
