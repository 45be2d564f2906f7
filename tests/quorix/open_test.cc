// qx_fopen and qx_fclose: compressed and plain files, pipes, standard
// input, faults and their causes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bzlib.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <lzma.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include <zstd.h>

#include "compat.h"

#include "program_runner.h"
#include "quorix.h"

namespace {

// ---- compressors: each makes one member (stream, frame) of its format

// A gzip member; header, when given, sets its optional fields.
std::string gzip_with(const std::string &text, gz_header *header)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (header != nullptr) {
        EXPECT_EQ(deflateSetHeader(&z, header), Z_OK);
    }
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gzip(const std::string &text, bool dressed = false)
{
    if (!dressed)
        return gzip_with(text, nullptr);
    // A header with every optional field, bgzip's extra field among them.
    unsigned char extra[] = {'B', 'C', 2, 0, 0, 0};
    char name[] = "reads.fq", comment[] = "lane 1";
    gz_header header{};
    header.extra = extra;
    header.extra_len = sizeof extra;
    header.name = reinterpret_cast<Bytef *>(name);
    header.comment = reinterpret_cast<Bytef *>(comment);
    header.hcrc = 1;
    return gzip_with(text, &header);
}

std::string bzip2(const std::string &text)
{
    std::string out(text.size() + text.size() / 100 + 600, '\0');
    auto len = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char *>(text.data()),
                                       static_cast<unsigned>(text.size()), 9, 0, 0),
              BZ_OK);
    out.resize(len);
    return out;
}

// As `xz -1` packs: the decoder meets the same stream as from the default
// -6, and packing the tests' megabytes took most of their time at -6.
std::string xz(const std::string &text)
{
    std::string out(lzma_stream_buffer_bound(text.size()), '\0');
    std::size_t len = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr,
                                      reinterpret_cast<const uint8_t *>(text.data()),
                                      text.size(), reinterpret_cast<uint8_t *>(out.data()),
                                      &len, out.size()),
              LZMA_OK);
    out.resize(len);
    return out;
}

std::string zstd(const std::string &text)
{
    std::string out(ZSTD_compressBound(text.size()), '\0');
    std::size_t len = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
    EXPECT_FALSE(ZSTD_isError(len));
    out.resize(len);
    return out;
}

// With a content checksum, as `zstd` writes by default: any changed byte
// is then caught.
std::string zstd_checked(const std::string &text)
{
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::string out(ZSTD_compressBound(text.size()), '\0');
    std::size_t len = ZSTD_compress2(cctx, out.data(), out.size(), text.data(), text.size());
    EXPECT_FALSE(ZSTD_isError(len));
    ZSTD_freeCCtx(cctx);
    out.resize(len);
    return out;
}

std::string gzip_plain(const std::string &text) { return gzip(text); }

struct Format {
    const char *name;
    std::string (*compress)(const std::string &);
};

const Format formats[] = {
    {"gzip", gzip_plain}, {"bzip2", bzip2}, {"xz", xz}, {"zstd", zstd}};

// Formats whose every member carries a checksum of its text.
const Format checked_formats[] = {
    {"gzip", gzip_plain}, {"bzip2", bzip2}, {"xz", xz}, {"zstd", zstd_checked}};

// FASTQ-like text that does not compress to nothing: n records.
std::string reads(std::size_t n, unsigned seed = 1)
{
    std::string text;
    unsigned x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        text += "@read" + std::to_string(i) + "\n";
        std::string seq, qual;
        for (int j = 0; j < 100; ++j) {
            x = x * 1103515245u + 12345u;
            seq += "ACGT"[(x >> 16) & 3];
            qual += static_cast<char>('!' + ((x >> 20) % 40));
        }
        text += seq + "\n+\n" + qual + "\n";
    }
    return text;
}

struct Reading {
    std::string text;
    bool error = false;
    int err = 0;  // errno at the failed read
};

Reading read_all(FILE *stream)
{
    Reading r;
    char buf[7000];  // an odd size, so reads straddle the stream's buffers
    std::size_t n;
    errno = 0;
    while ((n = fread(buf, 1, sizeof buf, stream)) > 0)
        r.text.append(buf, n);
    r.err = errno;
    r.error = ferror(stream) != 0;
    return r;
}

std::string write_scratch(const std::string &name, const std::string &bytes)
{
    static const std::string dir = progtest::scratch_dir();
    std::string path = dir + "/" + name;
    progtest::write_file(path, bytes);
    return path;
}

// Opens path with qx_fopen, reads it whole, closes it with fclose.
Reading read_path(const std::string &path)
{
    FILE *stream = qx_fopen(path.c_str(), "r");
    if (stream == nullptr) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        return {};
    }
    Reading r = read_all(stream);
    if (!r.error) {
        EXPECT_EQ(qx_stream_fault(stream), nullptr);
    }
    EXPECT_EQ(fclose(stream), 0);
    return r;
}

bool is_prefix(const std::string &part, const std::string &whole)
{
    return whole.compare(0, part.size(), part) == 0 && part.size() <= whole.size();
}

// ---- round trips ------------------------------------------------------

TEST(QxFopen, CompressedRoundTrips)
{
    const std::string small = "@r1\nACGT\n+\nIIII\n", other = reads(300, 7);
    const std::string big = reads(12000);  // megabytes, packed or not
    for (const Format &f : formats) {
        SCOPED_TRACE(f.name);
        const std::string packed_big = f.compress(big);
        ASSERT_GT(packed_big.size(), 512u << 10);
        struct {
            const char *what;
            std::string bytes, text;
        } cases[] = {
            {"one member", f.compress(small), small},
            {"larger than every buffer", packed_big, big},
            {"members one after another", f.compress(small) + f.compress(other)
                 + f.compress("") + packed_big + f.compress(small), small + other + big + small},
            {"an empty member", f.compress(""), ""},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            // The name says nothing about the content.
            Reading r = read_path(write_scratch(std::string(f.name) + ".txt", c.bytes));
            EXPECT_FALSE(r.error) << std::strerror(r.err);
            EXPECT_TRUE(r.text == c.text) << r.text.size() << " bytes of " << c.text.size();
        }
    }
}

// Readers stop early (a genome scan that found its chromosome): closing a
// stream in the middle releases everything.
TEST(QxFopen, ClosingMidStream)
{
    const std::string text = reads(4000);
    for (const Format &f : formats) {
        SCOPED_TRACE(f.name);
        std::string path = write_scratch("partly.txt", f.compress(text));
        for (int (*closer)(FILE *) : {fclose, qx_fclose}) {
            FILE *stream = qx_fopen(path.c_str(), "r");
            ASSERT_NE(stream, nullptr);
            char line[64];
            ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
            EXPECT_STREQ(line, "@read0\n");
            EXPECT_EQ(closer(stream), 0);
        }
    }
}

TEST(QxFopen, GzipMembersAsBgzipWritesThem)
{
    std::string a = reads(500, 2), b = reads(800, 3);
    // Dressed headers (extra field, name, comment, header CRC), then the
    // empty end-of-file member bgzip closes with.
    std::string bytes = gzip(a, true) + gzip(b, true) + gzip("", true);
    Reading r = read_path(write_scratch("bgzf.gz", bytes));
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.text == a + b);
}

TEST(QxFopen, GzipZeroPaddingIsNotData)
{
    std::string text = reads(100);
    Reading r = read_path(write_scratch("padded.gz", gzip(text) + std::string(512, '\0')));
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.text == text);
}

// ---- plain files --------------------------------------------------------

TEST(QxFopen, PlainFilesReadAsTheyAre)
{
    using namespace std::string_literals;
    const std::string cases[] = {
        ">chr1\nACGT\n",
        "",
        "\x1f",            // the first byte of gzip's magic, alone
        "BZh",             // bzip2's magic without its block size
        "BZhx and more\n", // ... with something else in its place
        "\xfd" "7zXZ\x01"s,  // xz's magic but for the last byte
        "(\xb5/",          // most of zstd's
    };
    for (const std::string &text : cases) {
        SCOPED_TRACE(text);
        std::string path = write_scratch("plain.gz", text);
        FILE *stream = qx_fopen(path.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        // The file itself, at its start: it can seek and tell.
        EXPECT_GE(fileno(stream), 0);
        EXPECT_EQ(ftello(stream), 0);
        Reading r = read_all(stream);
        EXPECT_FALSE(r.error);
        EXPECT_EQ(r.text, text);
        EXPECT_EQ(fseeko(stream, 0, SEEK_SET), 0);
        EXPECT_EQ(read_all(stream).text, text);
        EXPECT_EQ(qx_stream_fault(stream), nullptr);
        EXPECT_EQ(qx_fclose(stream), 0);
    }
}

TEST(QxFopen, OpenFailures)
{
    errno = 0;
    EXPECT_EQ(qx_fopen("/nonexistent/reads.fq.gz", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(qx_fopen(progtest::scratch_dir().c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EISDIR);
}

TEST(QxFopen, OtherModesOpenAsFopenDoes)
{
    std::string path = write_scratch("out.gz", "");
    FILE *stream = qx_fopen(path.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    fputs("written as is\n", stream);
    EXPECT_EQ(qx_fclose(stream), 0);
    EXPECT_EQ(progtest::read_file(path), "written as is\n");
    stream = qx_fopen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_all(stream).text, "written as is\n");
    EXPECT_EQ(qx_fclose(stream), 0);
}

// ---- pipes ----------------------------------------------------------------

// Reads a FIFO through qx_fopen while another thread writes bytes into it
// in pieces, so that the magic arrives split over several reads.
Reading read_fifo(const std::vector<std::string> &pieces)
{
    std::string path = progtest::scratch_dir() + "/fifo";
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::thread writer([&] {
        int fd = open(path.c_str(), O_WRONLY);
        for (const std::string &piece : pieces) {
            EXPECT_EQ(write(fd, piece.data(), piece.size()),
                      static_cast<ssize_t>(piece.size()));
            usleep(20000);
        }
        close(fd);
    });
    Reading r;
    FILE *stream = qx_fopen(path.c_str(), "r");
    if (stream != nullptr) {
        r = read_all(stream);
        EXPECT_EQ(qx_fclose(stream), 0);
    } else {
        ADD_FAILURE() << std::strerror(errno);
    }
    writer.join();
    return r;
}

TEST(QxFopen, Fifos)
{
    std::string text = reads(3000);
    std::string packed = gzip(text, true);
    Reading r = read_fifo({packed.substr(0, 1), packed.substr(1, 12), packed.substr(13)});
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.text == text);

    r = read_fifo({"B", "Z", "hx plain\n", text});
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.text == "BZhx plain\n" + text);

    r = read_fifo({">chr1\n", "ACGT\n"});
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.text, ">chr1\nACGT\n");

    r = read_fifo({});
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.text, "");
}

// ---- faults ---------------------------------------------------------------

const char corrupt[] = "compressed data is corrupt";
const char truncated[] = "compressed data is truncated";

// A read that fails: error indicator and EIO, the fault named, text
// before the fault no more than the file holds, and every later read
// fails as well.
void expect_fault(const std::string &name, const std::string &bytes,
                  const std::string &text, bool text_exact, const char *fault)
{
    std::string path = write_scratch(name, bytes);
    FILE *stream = qx_fopen(path.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    Reading r = read_all(stream);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.err, EIO);
    EXPECT_STREQ(qx_stream_fault(stream), fault);
    if (text_exact)
        EXPECT_TRUE(r.text == text) << r.text.size() << " bytes of " << text.size();
    else
        EXPECT_TRUE(is_prefix(r.text, text)) << r.text.size() << " bytes";
    clearerr(stream);
    EXPECT_EQ(getc(stream), EOF);
    EXPECT_TRUE(ferror(stream));
    EXPECT_EQ(qx_fclose(stream), 0);
}

TEST(QxFopen, TruncatedFilesFail)
{
    const std::string text = reads(6000);
    for (const Format &f : formats) {
        SCOPED_TRACE(f.name);
        const std::string whole = f.compress(text);
        for (std::size_t len : {std::size_t{6}, whole.size() / 3, whole.size() - 1}) {
            SCOPED_TRACE(len);
            expect_fault("cut.txt", whole.substr(0, len), text, false, truncated);
        }
        // A cut member after a whole one.
        expect_fault("cut2.txt", f.compress("@a\nAC\n+\nII\n") + whole.substr(0, whole.size() / 2),
                     "@a\nAC\n+\nII\n" + text, false, truncated);
    }
}

TEST(QxFopen, CorruptFilesFail)
{
    const std::string text = reads(3000);
    for (const Format &f : checked_formats) {
        SCOPED_TRACE(f.name);
        const std::string whole = f.compress(text);
        // Any changed byte of the compressed body is caught.
        for (int tenth = 1; tenth <= 9; ++tenth) {
            SCOPED_TRACE(tenth);
            std::string bytes = whole;
            bytes[bytes.size() * tenth / 10] ^= 0x55;
            std::string path = write_scratch("corrupt.txt", bytes);
            FILE *stream = qx_fopen(path.c_str(), "r");
            ASSERT_NE(stream, nullptr);
            Reading r = read_all(stream);
            EXPECT_TRUE(r.error);
            EXPECT_EQ(r.err, EIO);
            EXPECT_STREQ(qx_stream_fault(stream), corrupt);
            EXPECT_EQ(fclose(stream), 0);
        }
        // Whatever follows the last member must be a member too; the text
        // before the junk is all there.  (Junk shorter than a member
        // header reads to xz as a cut one.)
        expect_fault("junk.txt", whole + "junk after the last member\n", text, true, corrupt);
    }
}

TEST(QxFopen, GzipChecksumsAreChecked)
{
    const std::string text = reads(200);
    const std::string whole = gzip(text);
    // The trailer: CRC-32 of the text, then its length.
    for (std::size_t from_end : {8, 1}) {
        std::string bytes = whole;
        bytes[bytes.size() - from_end] ^= 1;
        expect_fault("trailer.gz", bytes, text, false, corrupt);
    }
    // The header's own CRC, the last two bytes before the deflate data.
    std::string dressed = gzip(text, true);
    dressed[10 + 8 + 9 + 7] ^= 1;
    expect_fault("header.gz", dressed, "", true, corrupt);
}

// The cause belongs to the stream: closed, it is forgotten, and a new
// stream (at the same address, as like as not) starts without one.
TEST(QxStreamFault, ForgottenAtClose)
{
    std::string path = write_scratch("junk.gz", gzip("@a\n") + "junk\n");
    for (int (*closer)(FILE *) : {fclose, qx_fclose}) {
        FILE *stream = qx_fopen(path.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(qx_stream_fault(stream), nullptr);
        EXPECT_TRUE(read_all(stream).error);
        EXPECT_STREQ(qx_stream_fault(stream), corrupt);
        EXPECT_EQ(closer(stream), 0);
    }
    FILE *stream = qx_fopen(path.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(qx_stream_fault(stream), nullptr);
    EXPECT_EQ(qx_fclose(stream), 0);
    EXPECT_EQ(qx_stream_fault(nullptr), nullptr);
}

// ---- valid files with large parts -------------------------------------------

// gzip's header fields have no length limit but the extra field's 64 KiB:
// names and comments longer than any read window pass.
TEST(QxFopen, GzipHeadersOfAnyLength)
{
    const std::string text = reads(50);
    std::string long_name(300 * 1024, 'n'), long_comment(300 * 1024, 'c');
    std::vector<unsigned char> big_extra(65535, 'x');
    struct {
        const char *what;
        bool name, comment, extra, hcrc;
    } cases[] = {
        {"name", true, false, false, false},
        {"comment", false, true, false, false},
        {"extra field", false, false, true, false},
        {"all, with a header CRC", true, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gz_header header{};
        if (c.name)
            header.name = reinterpret_cast<Bytef *>(long_name.data());
        if (c.comment)
            header.comment = reinterpret_cast<Bytef *>(long_comment.data());
        if (c.extra) {
            header.extra = big_extra.data();
            header.extra_len = static_cast<uInt>(big_extra.size());
        }
        header.hcrc = c.hcrc;
        const std::string member = gzip_with(text, &header);
        ASSERT_GT(member.size(), c.extra && !c.name ? 65535u : 300u * 1024);
        Reading r = read_path(write_scratch("long.gz", member + member));
        EXPECT_FALSE(r.error) << std::strerror(r.err);
        EXPECT_TRUE(r.text == text + text);
        if (c.hcrc) {
            // The header CRC covers the long fields too.
            std::string bytes = member;
            bytes[bytes.size() / 2] ^= 1;  // inside the name
            expect_fault("badhcrc.gz", bytes, "", true, corrupt);
        }
    }
}

// A zstd frame of raw blocks whose header asks for a window of 2^window_log
// bytes, as `zstd --long` writes them, with the content size given (so
// the decoder needs no more than that).
std::string zstd_frame(const std::string &text, int window_log)
{
    std::string frame = "\x28\xb5\x2f\xfd";
    frame += '\x80';  // frame header: a 4-byte content size, no checksum
    frame += static_cast<char>((window_log - 10) << 3);
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>(text.size() >> (8 * i));
    constexpr std::size_t block_max = 128 * 1024;
    for (std::size_t at = 0; at < text.size(); at += block_max) {
        std::size_t len = std::min(block_max, text.size() - at);
        bool last = at + len == text.size();
        auto header = static_cast<std::uint32_t>(last | len << 3);  // raw
        for (int i = 0; i < 3; ++i)
            frame += static_cast<char>(header >> (8 * i));
        frame += text.substr(at, len);
    }
    return frame;
}

TEST(QxFopen, ZstdWindowsUpTo2GiB)
{
    // More text than one read asks for, so the frame is decoded in pieces.
    const std::string text = reads(1000);
    for (int window_log : {27, 28, 31}) {
        SCOPED_TRACE(window_log);
        Reading r = read_path(write_scratch("long.zst", zstd_frame(text, window_log)));
        EXPECT_FALSE(r.error) << std::strerror(r.err);
        EXPECT_TRUE(r.text == text);
    }
    // No zstd makes a larger window: the refusal says that, not "corrupt".
    expect_fault("huge.zst", zstd_frame(text, 32), "", true,
                 "zstd window larger than 2 GiB");
}

// ---- standard input -----------------------------------------------------------

// Runs body in a child process, whose exit status (0 when all is well,
// else the number of the check that failed) is returned, or 128 + the
// signal that ended it.
int in_child(const std::function<int()> &body, const std::function<void()> &parent = {})
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);  // a child stuck on its standard input is ended
        _exit(body());
    }
    if (parent)
        parent();
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Writes bytes to fd, and closes it, where the reader may be gone.
void feed(int fd, const std::string &bytes)
{
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    signal(SIGPIPE, old);
}

// What a child read from qx_fopen("-") over the given standard input:
// through a pipe, or as a regular file whose descriptor stands past a
// prefix that is not to be read.  The child checks that plain regular
// input comes back as stdin itself at that position, and that closing the
// stream leaves descriptor 0 taken.
struct StdinRead {
    int status;
    std::string text;
};

StdinRead read_stdin(const std::string &input, bool pipe_in, int (*closer)(FILE *),
                     bool expect_stdin)
{
    const std::string out = write_scratch("stdin.out", "");
    const std::string prefix = "not this\n";
    int in[2] = {-1, -1};
    if (pipe_in) {
        EXPECT_EQ(pipe(in), 0);
    } else {
        in[0] = open(write_scratch("stdin.in", prefix + input).c_str(), O_RDONLY);
        EXPECT_EQ(lseek(in[0], static_cast<off_t>(prefix.size()), SEEK_SET),
                  static_cast<off_t>(prefix.size()));
    }
    auto child = [&] {
        dup2(in[0], 0);
        close(in[0]);
        if (in[1] >= 0)
            close(in[1]);
        FILE *stream = qx_fopen("-", "r");
        if (stream == nullptr)
            return 1;
        if ((stream == stdin) != expect_stdin)
            return 2;
        if (stream == stdin && ftello(stream) != static_cast<off_t>(prefix.size()))
            return 3;
        Reading r = read_all(stream);
        if (r.error)
            return 4;
        progtest::write_file(out, r.text);
        if (closer(stream) != 0)
            return 5;
        int fd = open("/dev/null", O_RDONLY);
        return fd == 0 ? 6 : 0;
    };
    int status = in_child(child, [&] {
        close(in[0]);
        if (pipe_in)
            feed(in[1], input);
    });
    return {status, progtest::read_file(out)};
}

TEST(QxFopenStdin, DecompressedByContent)
{
    const std::string text = reads(3000);
    struct Row {
        std::string name, bytes;
    };
    std::vector<Row> rows = {{"plain", text}};
    for (const Format &f : formats)
        rows.push_back({f.name, f.compress(text)});
    for (const Row &row : rows) {
        for (bool pipe_in : {true, false}) {
            SCOPED_TRACE(row.name + (pipe_in ? " through a pipe" : " in a regular file"));
            // Plain regular input is stdin itself, which fclose would close.
            int (*closer)(FILE *) = pipe_in ? fclose : qx_fclose;
            StdinRead r = read_stdin(row.bytes, pipe_in, closer,
                                     row.name == "plain" && !pipe_in);
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(r.text == text) << r.text.size() << " bytes of " << text.size();
        }
    }
}

// The open reads no more than the magic numbers need: a pipe that has
// given only its first line, and waits for the reader, is not waited on.
TEST(QxFopenStdin, InteractivePipeIsNotWaitedOn)
{
    const std::string text = reads(10);
    for (const std::string &input : {text, gzip(text)}) {
        int in[2], ready[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(ready), 0);
        auto child = [&] {
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
            close(ready[0]);
            FILE *stream = qx_fopen("-", "r");
            if (stream == nullptr)
                return 1;
            if (write(ready[1], "", 1) != 1)
                return 2;
            bool same = read_all(stream).text == text;
            return qx_fclose(stream) == 0 && same ? 0 : 3;
        };
        int status = in_child(child, [&] {
            close(in[0]);
            close(ready[1]);
            EXPECT_EQ(write(in[1], input.data(), 3), 3);  // less than any magic
            char c;
            EXPECT_EQ(read(ready[0], &c, 1), 1);  // 0 if the child was ended
            close(ready[0]);
            feed(in[1], input.substr(3));
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(QxFopenStdin, ClosedStandardInputFails)
{
    int status = in_child([] {
        close(0);
        errno = 0;
        return qx_fopen("-", "r") == nullptr && errno == EBADF ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

// ---- decoding in a helper thread ---------------------------------------------

// The threads of this process, from /proc.
int thread_count()
{
    std::string status = progtest::read_file("/proc/self/status");
    std::size_t at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// The threads of this process once a thread just joined has left /proc:
// under qemu-user the joiner is woken before the emulator's own thread for
// it ends, so the count may take a moment to come down to want.
int thread_count_settled(int want)
{
    int n = thread_count();
    for (int tries = 0; n != want && tries < 5000; ++tries) {
        usleep(1000);
        n = thread_count();
    }
    return n;
}

// As many CPUs as the library sees.
bool several_cpus()
{
    return compat::cpu_count() > 1;
}

// All the text before a fault comes first, over many buffers-full, and
// the fault is named only when the read fails.
TEST(QxFopen, FaultAfterAllTheGoodText)
{
    const std::string text = reads(16000);  // more text than the helper holds
    for (const Format &f : formats) {
        SCOPED_TRACE(f.name);
        const std::string whole = f.compress(text);
        struct {
            std::string bytes;
            const char *fault;
        } cases[] = {
            {whole + f.compress("@b\n").substr(0, 6), truncated},
            {whole + "junk after the last member\n", corrupt},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.fault);
            FILE *stream = qx_fopen(write_scratch("late.txt", c.bytes).c_str(), "r");
            ASSERT_NE(stream, nullptr);
            std::string got(text.size(), '\0');
            EXPECT_EQ(fread(got.data(), 1, got.size(), stream), text.size());
            EXPECT_TRUE(got == text);
            EXPECT_FALSE(ferror(stream));
            EXPECT_EQ(qx_stream_fault(stream), nullptr);
            errno = 0;
            EXPECT_EQ(getc(stream), EOF);
            EXPECT_TRUE(ferror(stream));
            EXPECT_EQ(errno, EIO);
            EXPECT_STREQ(qx_stream_fault(stream), c.fault);
            EXPECT_EQ(fclose(stream), 0);
        }
    }
}

// BGZF: members inflated side by side by the helpers (and each whole in
// line): the text in order from a file and from a pipe, members of another
// kind after them decoded as ever, and a damaged or cut member giving none
// of its text, only the fault, after the whole members before it.
TEST(QxFopen, BgzfMembersSideBySide)
{
    const std::string a = reads(12000, 4), b = reads(700, 5);
    const std::string packed = progtest::compressed(a, "bgzip");
    // Where each member begins (its size is in the "BC" subfield); bgzip
    // puts 65280 bytes of text in each but the last.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at + 18 <= packed.size();) {
        starts.push_back(at);
        at += (static_cast<unsigned char>(packed[at + 16]) |
               static_cast<unsigned char>(packed[at + 17]) << 8) + 1u;
    }
    ASSERT_GT(starts.size(), 20u);
    const std::size_t k = starts.size() / 2, per_member = 65280;
    std::string damaged = packed;
    damaged[starts[k] + 60] ^= 0x55;
    struct {
        const char *what;
        std::string bytes, text;
        const char *fault;
    } cases[] = {
        {"bgzip", packed, a, nullptr},
        {"then gzip, then bgzip", packed + gzip(b) + progtest::compressed(b, "bgzip"), a + b + b, nullptr},
        {"then padding", packed + std::string(300, '\0'), a, nullptr},
        {"a damaged member", damaged, a.substr(0, k * per_member), corrupt},
        {"a cut member", packed.substr(0, starts[k] + 30), a.substr(0, k * per_member), truncated},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault == nullptr) {
            EXPECT_TRUE(read_path(write_scratch("bgzf.gz", c.bytes)).text == c.text);
        } else {
            expect_fault("bgzf.gz", c.bytes, c.text, true, c.fault);
        }
        // Through a pipe, read to its end (a reader that stops at a damaged
        // member would leave the writer to a broken pipe).
        if (c.fault == corrupt)
            continue;
        Reading r = read_fifo({c.bytes.substr(0, 100000), c.bytes.substr(100000)});
        EXPECT_EQ(r.error, c.fault != nullptr);
        EXPECT_TRUE(r.text == c.text) << r.text.size() << " bytes of " << c.text.size();
    }
}

// Streams closed unread, after a byte, or while others are read: each
// decodes on its own and releases all at its close.
TEST(QxFopen, SeveralStreamsAndEarlyCloses)
{
    const std::string text = reads(6000);
    std::vector<std::string> paths;
    for (const Format &f : formats)
        paths.push_back(write_scratch(std::string(f.name) + ".many", f.compress(text)));
    for (const std::string &path : paths) {
        FILE *stream = qx_fopen(path.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(fclose(stream), 0);
        stream = qx_fopen(path.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(getc(stream), '@');
        EXPECT_EQ(qx_fclose(stream), 0);
    }
    std::vector<FILE *> streams;
    for (const std::string &path : paths) {
        streams.push_back(qx_fopen(path.c_str(), "r"));
        ASSERT_NE(streams.back(), nullptr);
    }
    std::vector<std::string> got(streams.size());
    std::vector<char> buf(100000);
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            std::size_t n = fread(buf.data(), 1, buf.size(), streams[i]);
            got[i].append(buf.data(), n);
            more = more || n > 0;
        }
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_TRUE(got[i] == text) << paths[i];
        EXPECT_EQ(fclose(streams[i]), 0);
    }
}

// The close does not wait for input that never comes: standard input is
// a pipe that the child holds open itself, and that has given part of a
// member, or an endless run of members (`zcat big.gz | prog | head -1`).
TEST(QxFopenStdin, CloseWhileThePipeWaits)
{
    const std::string text = reads(100);
    const std::string next = gzip(reads(100, 9));
    const std::string start = gzip(text) + next.substr(0, next.size() / 2);
    ASSERT_LT(start.size(), 60000u);  // the pipe takes it all at once
    for (bool read_first : {true, false}) {
        for (int (*closer)(FILE *) : {fclose, qx_fclose}) {
            int status = in_child([&] {
                int fds[2];
                if (pipe(fds) != 0 || dup2(fds[0], 0) != 0)
                    return 1;
                close(fds[0]);
                if (write(fds[1], start.data(), start.size())
                    != static_cast<ssize_t>(start.size()))
                    return 2;
                FILE *stream = qx_fopen("-", "r");
                if (stream == nullptr)
                    return 3;
                std::string got(read_first ? text.size() : 1, '\0');
                if (fread(got.data(), 1, got.size(), stream) != got.size()
                    || text.compare(0, got.size(), got) != 0)
                    return 4;
                return closer(stream) == 0 ? 0 : 5;  // the alarm ends a hang
            });
            EXPECT_EQ(status, 0);
        }
    }

    const std::string member = gzip(reads(2000));
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    int status = in_child(
        [&] {
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
            FILE *stream = qx_fopen("-", "r");
            if (stream == nullptr)
                return 1;
            char line[64];
            if (fgets(line, sizeof line, stream) == nullptr || std::strcmp(line, "@read0\n") != 0)
                return 2;
            return qx_fclose(stream) == 0 ? 0 : 3;
        },
        [&] {
            close(in[0]);
            void (*old)(int) = signal(SIGPIPE, SIG_IGN);
            while (write(in[1], member.data(), member.size()) > 0) {
            }
            close(in[1]);
            signal(SIGPIPE, old);
        });
    EXPECT_EQ(status, 0);
}

// Helpers decode only when another CPU can run them; on one CPU the
// stream decodes in line, to the same text, and starts no thread.  No
// helper outlives the stream.
TEST(QxFopen, OneCpuDecodesInLine)
{
    const std::string text = reads(12000);
    const std::string path = write_scratch("cpus.gz", gzip(text));
    if (thread_count() < 0)
        GTEST_SKIP() << "needs /proc/self/status to count threads";
    for (bool one_cpu : {true, false}) {
        if (!one_cpu && !several_cpus())
            continue;
        // One CPU is had by narrowing the process's affinity, a Linux call.
        if (one_cpu && !BIOFILTERS_CPU_AFFINITY) {
            std::printf("skipped one CPU: needs sched_setaffinity\n");
            continue;
        }
        SCOPED_TRACE(one_cpu ? "one CPU" : "several CPUs");
        int status = in_child([&] {
            if (one_cpu) {
#if BIOFILTERS_CPU_AFFINITY
                cpu_set_t set;
                sched_getaffinity(0, sizeof set, &set);
                int first = 0;
                while (!CPU_ISSET(first, &set))
                    ++first;
                CPU_ZERO(&set);
                CPU_SET(first, &set);
                if (sched_setaffinity(0, sizeof set, &set) != 0)
                    return 1;
#endif
            }
            // Sanitizers may run threads of their own.
            const int before = thread_count();
            if (before < 1)
                return 2;
            FILE *stream = qx_fopen(path.c_str(), "r");
            if (stream == nullptr)
                return 3;
            int c = getc(stream);
            // Several CPUs: the helper pool's threads are there from the
            // first read on, and joined at the close.
            if (one_cpu ? thread_count() != before : thread_count() <= before)
                return 4;
            Reading r = read_all(stream);
            if (c != '@' || r.error || "@" + r.text != text)
                return 5;
            if (fclose(stream) != 0 || thread_count_settled(before) != before)
                return 6;
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
}

// ---- closed standard descriptors ---------------------------------------------

TEST(QxGuardStdStreams, ClosedDescriptorsStayTaken)
{
    const std::vector<int> closed_sets[] = {{0}, {1}, {2}, {0, 1, 2}, {}};
    for (const std::vector<int> &closed : closed_sets) {
        SCOPED_TRACE(closed.size());
        int status = in_child([&] {
            struct stat before[3];
            for (int fd = 0; fd < 3; ++fd)
                fstat(fd, &before[fd]);
            for (int fd : closed)
                close(fd);
            if (qx_guard_std_streams() != 0)
                return 1;
            FILE *later = fopen("/dev/null", "r");
            if (later == nullptr || fileno(later) < 3)
                return 2;
            char c = 'x';
            for (int fd = 0; fd < 3; ++fd) {
                bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
                if (was_closed) {
                    errno = 0;
                    ssize_t n = fd == 0 ? read(fd, &c, 1) : write(fd, &c, 1);
                    if (n != -1 || errno != EBADF)
                        return 10 + fd;
                } else {
                    struct stat now;
                    if (fstat(fd, &now) != 0 || now.st_ino != before[fd].st_ino
                        || now.st_dev != before[fd].st_dev)
                        return 20 + fd;
                }
            }
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
