// Compressing output streams: the program writes text to an ordinary FILE
// (a cookie stream), and its bytes leave compressed.  BGZF is htslib's
// writer, so that tabix, samtools faidx and every gzip reader take the
// file; zstd, xz and bzip2 are their libraries' streaming encoders.  Each
// gathers what it has compressed into large writes.
#include "compat.h"
#include "helper_pool.h"
#include "hts_quiet.h"
#include "sink_internal.h"

#include <bzlib.h>
#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/thread_pool.h>
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sched.h>
#include <strings.h>
#include <unistd.h>

namespace quorix {

namespace {

// Compressed bytes are gathered into writes of this size: as large as the
// blocks of plain output (writer.cc).
constexpr size_t kPacked = size_t{1} << 17;

const char *extension(const char *name)
{
    const char *slash = strrchr(name, '/');
    const char *dot = strrchr(slash != nullptr ? slash : name, '.');
    return dot != nullptr ? dot : "";
}

}  // namespace

int write_all(int fd, const char *bytes, size_t n)
{
    while (n > 0) {
        ssize_t written = write(fd, bytes, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return -1;
        }
        bytes += written;
        n -= static_cast<size_t>(written);
    }
    return 0;
}

namespace {

// One compressing stream.  feed and finish return 0, or -1 with errno set.
class Sink {
public:
    explicit Sink(int fd) : fd_(fd) {}
    virtual ~Sink()
    {
        free(packed_);
        if (fd_ >= 0)
            close(fd_);
    }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

    virtual int feed(const char *text, size_t n) = 0;
    // The end of the compressed stream, written; then the descriptor closed.
    virtual int finish() = 0;

    bool abandoned = false;
    FILE *stream = nullptr;
    Sink *next = nullptr;  // the open sinks, for abandon_sink

protected:
    // The room for compressed bytes, made at the start.
    bool make_room()
    {
        packed_ = static_cast<char *>(malloc(kPacked));
        return packed_ != nullptr;
    }
    char *room() { return packed_; }

    // Writes the n gathered bytes out.
    int drain(size_t n) { return write_all(fd_, packed_, n); }

    // Closes the descriptor: a last failure of the file system may show here.
    int close_fd()
    {
        int fd = fd_;
        fd_ = -1;
        return close(fd) == 0 || errno == EINTR ? 0 : -1;
    }

    int fd_;

private:
    char *packed_ = nullptr;
};

// ---- BGZF -----------------------------------------------------------------

// BGZF blocks (64 KiB of text each) queued for each compressing thread.
constexpr int kBlocksPerThread = 16;
constexpr int kBgzfDefaultLevel = 1;

class BgzfSink : public Sink {
public:
    explicit BgzfSink(int fd) : Sink(fd) {}
    // Reached unfinished only for a stream given up: no end-of-file block,
    // so that a reader of a device or pipe can tell the text is cut short.
    ~BgzfSink() override
    {
        if (bgzf_ != nullptr) {
            bgzf_->no_eof_block = 1;
            bgzf_close(bgzf_);  // closes the descriptor too
            fd_ = -1;
        }
        if (pool_ != nullptr)
            hts_tpool_destroy(pool_);
    }

    bool open(int level, int threads)
    {
        // The level is one digit, 0 to 9.  Unless asked otherwise, level 1:
        // measured on a dedup of 1M reads (258 MB), htslib's deflate at 1
        // takes 1.3 s of CPU against 8.2 s at bgzip's default of 6, for a
        // file 3% larger, so the compressing threads keep up with the filter.
        if (level < 0)
            level = kBgzfDefaultLevel;
        char mode[3] = {'w', static_cast<char>('0' + level % 10), '\0'};
        if ((bgzf_ = bgzf_dopen(fd_, mode)) == nullptr)
            return false;
        // htslib's pool, with room for many blocks: the helpers keep
        // compressing while the program's own thread waits for a CPU.
        // Without helper threads it still works, compressing in line.
        if (threads > 1 &&
            (pool_ = helpers::start_pool_without_signals(threads, true)) != nullptr &&
            bgzf_thread_pool(bgzf_, pool_, threads * kBlocksPerThread) != 0) {
            hts_tpool_destroy(pool_);
            pool_ = nullptr;
        }
        return true;
    }

    int feed(const char *text, size_t n) override
    {
        if (bgzf_write(bgzf_, text, n) == static_cast<ssize_t>(n))
            return 0;
        return failed();
    }

    int finish() override
    {
        BGZF *bgzf = bgzf_;
        bgzf_ = nullptr;
        fd_ = -1;
        // The last blocks are flushed first, so that a failed write met by
        // a helper thread is still read off the file layer: after the close
        // only a bare EIO would be left.
        errno = 0;
        int err = 0;
        if (bgzf_flush(bgzf) != 0)
            err = herrno(bgzf->fp) != 0 ? herrno(bgzf->fp) : errno;
        errno = 0;
        int closed = bgzf_close(bgzf);
        if (err == 0 && closed != 0)
            err = errno;
        if (pool_ != nullptr)
            hts_tpool_destroy(pool_);
        pool_ = nullptr;
        errno = err;
        if (closed == 0 && err == 0)
            return 0;
        if (errno == 0)
            errno = EIO;
        return -1;
    }

private:
    // The cause of a failed write, as the file layer below kept it (a
    // helper thread may have met it).
    int failed()
    {
        int err = herrno(bgzf_->fp);
        errno = err != 0 ? err : errno != 0 ? errno : EIO;
        return -1;
    }

    // htslib's own messages would come between the program's: failures
    // reach the program as errors of the stream instead (from before the
    // open to after the close).
    hts_quiet::Hold quiet_;
    BGZF *bgzf_ = nullptr;
    hts_tpool *pool_ = nullptr;
};

// ---- zstd -----------------------------------------------------------------

class ZstdSink : public Sink {
public:
    explicit ZstdSink(int fd) : Sink(fd) {}
    ~ZstdSink() override { ZSTD_freeCCtx(cctx_); }

    bool open(int level, int threads)
    {
        if (!make_room() || (cctx_ = ZSTD_createCCtx()) == nullptr) {
            errno = ENOMEM;
            return false;
        }
        // A checksum of the content, as the zstd tool writes by default.
        ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
        if (level >= 0 && ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level))) {
            errno = EINVAL;
            return false;
        }
        // A library built without threads refuses workers: it compresses
        // in line.
        if (threads > 1)
            ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, threads);
        out_ = {room(), kPacked, 0};
        return true;
    }

    int feed(const char *text, size_t n) override
    {
        ZSTD_inBuffer in = {text, n, 0};
        while (in.pos < in.size)
            if (step(&in, ZSTD_e_continue) == SIZE_MAX)
                return -1;
        return 0;
    }

    int finish() override
    {
        ZSTD_inBuffer none = {nullptr, 0, 0};
        size_t left;
        do
            left = step(&none, ZSTD_e_end);
        while (left != 0 && left != SIZE_MAX);
        if (left == SIZE_MAX || drain(out_.pos) != 0)
            return -1;
        return close_fd();
    }

private:
    // One call of the encoder, with the gathered bytes written out when the
    // room is full.  Returns what the encoder returns, or SIZE_MAX on a
    // failure.
    size_t step(ZSTD_inBuffer *in, ZSTD_EndDirective end)
    {
        size_t result = ZSTD_compressStream2(cctx_, &out_, in, end);
        if (ZSTD_isError(result)) {
            errno = ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation ? ENOMEM : EIO;
            return SIZE_MAX;
        }
        if (out_.pos == out_.size) {
            if (drain(out_.pos) != 0)
                return SIZE_MAX;
            out_.pos = 0;
        }
        return result;
    }

    ZSTD_CCtx *cctx_ = nullptr;
    ZSTD_outBuffer out_ = {};
};

// ---- xz -------------------------------------------------------------------

class XzSink : public Sink {
public:
    explicit XzSink(int fd) : Sink(fd) {}
    ~XzSink() override { lzma_end(&strm_); }

    bool open(int level, int threads)
    {
        if (!make_room()) {
            errno = ENOMEM;
            return false;
        }
        uint32_t preset = level >= 0 ? static_cast<uint32_t>(level) : LZMA_PRESET_DEFAULT;
        lzma_ret ret;
        if (threads > 1) {
            lzma_mt mt = {};
            mt.threads = static_cast<uint32_t>(threads);
            mt.preset = preset;
            mt.check = LZMA_CHECK_CRC64;
            ret = lzma_stream_encoder_mt(&strm_, &mt);
        } else {
            ret = lzma_easy_encoder(&strm_, preset, LZMA_CHECK_CRC64);
        }
        if (ret != LZMA_OK) {
            errno = ret == LZMA_MEM_ERROR ? ENOMEM : EINVAL;
            return false;
        }
        strm_.next_out = reinterpret_cast<uint8_t *>(room());
        strm_.avail_out = kPacked;
        return true;
    }

    int feed(const char *text, size_t n) override
    {
        strm_.next_in = reinterpret_cast<const uint8_t *>(text);
        strm_.avail_in = n;
        while (strm_.avail_in > 0)
            if (step(LZMA_RUN) == LZMA_PROG_ERROR)
                return -1;
        return 0;
    }

    int finish() override
    {
        lzma_ret ret;
        do
            ret = step(LZMA_FINISH);
        while (ret == LZMA_OK);
        if (ret != LZMA_STREAM_END || drain(kPacked - strm_.avail_out) != 0)
            return -1;
        return close_fd();
    }

private:
    // One call of the encoder, with the gathered bytes written out when the
    // room is full.  A failure comes back as LZMA_PROG_ERROR with errno set.
    lzma_ret step(lzma_action action)
    {
        lzma_ret ret = lzma_code(&strm_, action);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
            errno = ret == LZMA_MEM_ERROR ? ENOMEM : EIO;
            return LZMA_PROG_ERROR;
        }
        if (strm_.avail_out == 0) {
            if (drain(kPacked) != 0)
                return LZMA_PROG_ERROR;
            strm_.next_out = reinterpret_cast<uint8_t *>(room());
            strm_.avail_out = kPacked;
        }
        return ret;
    }

    lzma_stream strm_ = LZMA_STREAM_INIT;
};

// ---- bzip2 ----------------------------------------------------------------

class Bzip2Sink : public Sink {
public:
    explicit Bzip2Sink(int fd) : Sink(fd) {}
    ~Bzip2Sink() override
    {
        if (started_)
            BZ2_bzCompressEnd(&strm_);
    }

    bool open(int level)
    {
        if (!make_room()) {
            errno = ENOMEM;
            return false;
        }
        int ret = BZ2_bzCompressInit(&strm_, level >= 0 ? level : 9, 0, 0);
        if (ret != BZ_OK) {
            errno = ret == BZ_MEM_ERROR ? ENOMEM : EINVAL;
            return false;
        }
        started_ = true;
        strm_.next_out = room();
        strm_.avail_out = kPacked;
        return true;
    }

    int feed(const char *text, size_t n) override
    {
        // The library counts its input in an unsigned int.
        while (n > 0) {
            unsigned piece = n < UINT_MAX ? static_cast<unsigned>(n) : UINT_MAX;
            strm_.next_in = const_cast<char *>(text);
            strm_.avail_in = piece;
            while (strm_.avail_in > 0)
                if (step(BZ_RUN) < 0)
                    return -1;
            text += piece;
            n -= piece;
        }
        return 0;
    }

    int finish() override
    {
        int ret;
        do
            ret = step(BZ_FINISH);
        while (ret == BZ_FINISH_OK);
        if (ret != BZ_STREAM_END || drain(kPacked - strm_.avail_out) != 0)
            return -1;
        return close_fd();
    }

private:
    // One call of the encoder, with the gathered bytes written out when the
    // room is full.  A failure comes back negative with errno set.
    int step(int action)
    {
        int ret = BZ2_bzCompress(&strm_, action);
        if (ret < 0) {
            errno = EIO;
            return ret;
        }
        if (strm_.avail_out == 0) {
            if (drain(kPacked) != 0)
                return -1;
            strm_.next_out = room();
            strm_.avail_out = kPacked;
        }
        return ret;
    }

    bz_stream strm_ = {};
    bool started_ = false;
};

// ---- the FILE glue --------------------------------------------------------

// The open sinks, for abandon_sink to find theirs.  Output is written by
// the program's main thread alone.
Sink *open_sinks = nullptr;

void delist(Sink *sink)
{
    for (Sink **at = &open_sinks; *at != nullptr; at = &(*at)->next)
        if (*at == sink) {
            *at = sink->next;
            return;
        }
}

bool feed_sink(void *cookie, const char *text, size_t n)
{
    auto *sink = static_cast<Sink *>(cookie);
    return sink->abandoned || sink->feed(text, n) == 0;
}

int close_sink(void *cookie)
{
    auto *sink = static_cast<Sink *>(cookie);
    delist(sink);
    // An abandoned stream is not finished: its file is going away.
    int result = sink->abandoned ? 0 : sink->finish();
    int err = errno;
    delete sink;
    errno = err;
    return result;
}

// A failed feed sets the stream's error indicator.
ssize_t cookie_write(void *cookie, const char *text, size_t n)
{
    return feed_sink(cookie, text, n) ? static_cast<ssize_t>(n) : -1;
}

// Where the C library cannot make a FILE over our own calls, compressed
// output is not to be had; plain output still is.
FILE *stream_over(Sink *sink)
{
    compat::CookieCalls io;
    io.write = cookie_write;
    io.close = close_sink;
    return compat::open_cookie(sink, "w", io);
}

template <typename S, typename... Settings>
Sink *make_sink(int fd, Settings... settings)
{
    auto *sink = new (std::nothrow) S(fd);
    if (sink == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!sink->open(settings...)) {
        int err = errno;
        delete sink;
        errno = err;
        return nullptr;
    }
    return sink;
}

}  // namespace

Codec codec_for(const char *name)
{
    const char *ext = extension(name);
    if (strcasecmp(ext, ".gz") == 0 || strcasecmp(ext, ".bgz") == 0)
        return Codec::bgzf;
    if (strcasecmp(ext, ".zst") == 0)
        return Codec::zstd;
    if (strcasecmp(ext, ".xz") == 0)
        return Codec::xz;
    if (strcasecmp(ext, ".bz2") == 0)
        return Codec::bzip2;
    return Codec::plain;
}

const char *codec_name(Codec codec)
{
    switch (codec) {
    case Codec::bgzf: return "BGZF";
    case Codec::zstd: return "zstd";
    case Codec::xz: return "xz";
    case Codec::bzip2: return "bzip2";
    case Codec::plain: break;
    }
    return "plain";
}

bool level_range(Codec codec, int *lowest, int *highest)
{
    switch (codec) {
    case Codec::bgzf: *lowest = 0; *highest = 9; return true;
    case Codec::zstd: *lowest = 1; *highest = ZSTD_maxCLevel(); return true;
    case Codec::xz: *lowest = 0; *highest = 9; return true;
    case Codec::bzip2: *lowest = 1; *highest = 9; return true;
    case Codec::plain: break;
    }
    return false;
}

int cpu_count()
{
    return compat::cpu_count();
}

FILE *open_sink(int fd, Codec codec, int level, int threads)
{
    Sink *sink = nullptr;
    switch (codec) {
    case Codec::bgzf: sink = make_sink<BgzfSink>(fd, level, threads); break;
    case Codec::zstd: sink = make_sink<ZstdSink>(fd, level, threads); break;
    case Codec::xz: sink = make_sink<XzSink>(fd, level, threads); break;
    case Codec::bzip2: sink = make_sink<Bzip2Sink>(fd, level); break;
    case Codec::plain: errno = EINVAL; return nullptr;
    }
    if (sink == nullptr)
        return nullptr;
    FILE *stream = stream_over(sink);
    if (stream == nullptr) {
        int err = errno;
        delete sink;
        errno = err;
        return nullptr;
    }
    sink->stream = stream;
    sink->next = open_sinks;
    open_sinks = sink;
    return stream;
}

void abandon_sink(FILE *stream)
{
    for (Sink *sink = open_sinks; sink != nullptr; sink = sink->next)
        if (sink->stream == stream)
            sink->abandoned = true;
}

}  // namespace quorix
