// Decompressors for gzip, bzip2, xz and zstd streams, fed by pipeline.cc.
#include "codecs.h"
#include "lzma_step.h"

#include <bzlib.h>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <new>
#include <zstd.h>
#include <zstd_errors.h>

#ifdef QX_GZIP_ZLIB
#include <zlib.h>
#else
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace quorix {

namespace {

// 2 GiB.
constexpr int zstd_window_log_max = 31;

// The libraries count their windows in 32-bit units; larger windows are
// served over several calls.
constexpr std::size_t window_max = 1u << 30;

std::size_t clamp(std::size_t n)
{
    return n < window_max ? n : window_max;
}

// The CRC-32 of gzip, carried on over data.
uint32_t gzip_crc(uint32_t crc, const unsigned char *data, std::size_t len)
{
#ifdef QX_GZIP_ZLIB
    return static_cast<uint32_t>(crc32_z(crc, data, len));
#else
    return crc32_gzip_refl(crc, data, static_cast<uint64_t>(len));
#endif
}

struct ByteRange {
    unsigned char lo, hi;
};

struct Magic {
    Format format;
    std::size_t len;
    ByteRange bytes[magic_max];
};

const Magic magics[] = {
    {Format::gzip, 2, {{0x1f, 0x1f}, {0x8b, 0x8b}}},
    // "BZh" and the block size digit.
    {Format::bzip2, 4, {{'B', 'B'}, {'Z', 'Z'}, {'h', 'h'}, {'1', '9'}}},
    {Format::xz, 6, {{0xfd, 0xfd}, {'7', '7'}, {'z', 'z'}, {'X', 'X'},
                     {'Z', 'Z'}, {0x00, 0x00}}},
    {Format::zstd, 4, {{0x28, 0x28}, {0xb5, 0xb5}, {0x2f, 0x2f}, {0xfd, 0xfd}}},
    // A zstd file may begin with a skippable frame.
    {Format::zstd, 4, {{0x50, 0x5f}, {0x2a, 0x2a}, {0x4d, 0x4d}, {0x18, 0x18}}},
};

// A gzip member header, taken in as its bytes arrive: the name, comment
// and extra field may be of any length (gzip itself accepts names of
// megabytes) and are skipped, not held.  The header CRC, when there is
// one, is checked.
class GzipHeader {
public:
    enum Result { more, done, invalid };

    bool fresh() const { return stage_ == fixed && got_ == 0; }
    void reset() { *this = GzipHeader{}; }

    // Consumes from in what belongs to the header.
    Result take(const unsigned char *&in, std::size_t &len)
    {
        while (stage_ != finished) {
            if (len == 0)
                return more;
            const unsigned char *start = in;
            switch (stage_) {
            case fixed:
                gather(in, len, 10);
                // Junk is told from a cut header as soon as it shows.
                if (!fixed_prefix_valid())
                    return invalid;
                break;
            case xlen:
            case hcrc:
                gather(in, len, 2);
                break;
            case extra: {
                std::size_t n = len < extra_left_ ? len : extra_left_;
                in += n;
                len -= n;
                extra_left_ -= n;
                break;
            }
            case name:
            case comment: {
                auto *nul = static_cast<const unsigned char *>(std::memchr(in, 0, len));
                std::size_t n = nul ? static_cast<std::size_t>(nul - in) + 1 : len;
                in += n;
                len -= n;
                if (nul)
                    got_ = 1;  // the field is complete
                break;
            }
            case finished:
                break;
            }
            if (stage_ != hcrc && (flags_ & fhcrc_flag))
                crc_ = gzip_crc(crc_, start, static_cast<std::size_t>(in - start));
            if (!stage_complete())
                continue;
            if (!finish_stage())
                return invalid;
        }
        return done;
    }

private:
    enum Stage { fixed, xlen, extra, name, comment, hcrc, finished };
    enum : unsigned { fhcrc_flag = 2, fextra_flag = 4, fname_flag = 8,
                      fcomment_flag = 16, reserved_flags = 0xe0 };

    void gather(const unsigned char *&in, std::size_t &len, std::size_t want)
    {
        while (got_ < want && len > 0) {
            bytes_[got_++] = *in++;
            --len;
        }
    }

    // The magic, the method (deflate) and no reserved flag, as far as
    // they have come.
    bool fixed_prefix_valid() const
    {
        const unsigned char expected[] = {0x1f, 0x8b, 8};
        for (std::size_t i = 0; i < got_ && i < 3; ++i)
            if (bytes_[i] != expected[i])
                return false;
        return got_ < 4 || (bytes_[3] & reserved_flags) == 0;
    }

    bool stage_complete() const
    {
        switch (stage_) {
        case fixed:
            return got_ == 10;
        case xlen:
        case hcrc:
            return got_ == 2;
        case extra:
            return extra_left_ == 0;
        default:
            return got_ == 1;
        }
    }

    // Checks what the stage gathered and moves to the next field present.
    bool finish_stage()
    {
        switch (stage_) {
        case fixed:
            flags_ = bytes_[3];
            if (flags_ & fhcrc_flag)
                crc_ = gzip_crc(0, bytes_, 10);
            break;
        case xlen:
            extra_left_ = static_cast<std::size_t>(bytes_[0] | bytes_[1] << 8);
            break;
        case hcrc:
            if ((crc_ & 0xffff) != static_cast<uint32_t>(bytes_[0] | bytes_[1] << 8))
                return false;
            break;
        default:
            break;
        }
        got_ = 0;
        const unsigned present[] = {0, fextra_flag, fextra_flag, fname_flag,
                                    fcomment_flag, fhcrc_flag};
        do
            stage_ = static_cast<Stage>(stage_ + 1);
        while (stage_ != finished && (flags_ & present[stage_]) == 0);
        // The extra field's bytes follow only when its length is not zero.
        if (stage_ == extra && extra_left_ == 0)
            return finish_stage();
        return true;
    }

    Stage stage_ = fixed;
    unsigned char bytes_[10] = {};
    std::size_t got_ = 0;
    unsigned flags_ = 0;
    std::size_t extra_left_ = 0;
    uint32_t crc_ = 0;
};

// What comes between two members of a gzip file, whatever inflates them:
// zero bytes of padding to the end, as gzip takes them, or the next
// member's header.
class MemberHeads {
public:
    // True when a member's header is whole and its deflate data follows;
    // otherwise *step says what the decoder returns.
    bool begin(const unsigned char *&in, std::size_t &in_len, Step *step)
    {
        if (padding_ || (header_.fresh() && in_len > 0 && in[0] == 0)) {
            padding_ = true;
            for (; in_len > 0; ++in, --in_len)
                if (*in != 0) {
                    *step = Step::corrupt;
                    return false;
                }
            *step = Step::boundary;
            return false;
        }
        if (in_len == 0 && header_.fresh()) {
            *step = Step::boundary;
            return false;
        }
        switch (header_.take(in, in_len)) {
        case GzipHeader::invalid:
            *step = Step::corrupt;
            return false;
        case GzipHeader::more:
            *step = Step::going;
            return false;
        case GzipHeader::done:
            break;
        }
        header_.reset();
        return true;
    }

    // A place to decode from again: before a member, not in padding.
    bool at_start() const { return !padding_ && header_.fresh(); }

private:
    GzipHeader header_;
    bool padding_ = false;
};

#ifndef QX_GZIP_ZLIB

// gzip through isa-l's inflater, which decodes about three times as fast
// as zlib's.  Members follow one another as bgzip and `cat a.gz b.gz`
// make them; zero bytes after a member are taken as padding, as gzip
// takes them.  The member header is read here (isa-l checks a header CRC
// wrongly when the header comes in pieces); isa-l checks the deflate data
// and the CRC and length in the trailer.
class GzipCodec final : public Decoder {
public:
    bool init()
    {
        state_ = new (std::nothrow) inflate_state;
        return state_ != nullptr;
    }
    ~GzipCodec() override { delete state_; }

    Step decode(const unsigned char *&in, std::size_t &in_len,
                unsigned char *&out, std::size_t &out_len, bool) override
    {
        if (!in_member_) {
            Step step;
            if (!heads_.begin(in, in_len, &step))
                return step;
            isal_inflate_init(state_);
            state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
            in_member_ = true;
        }
        state_->next_in = const_cast<unsigned char *>(in);
        state_->avail_in = static_cast<uint32_t>(clamp(in_len));
        state_->next_out = out;
        state_->avail_out = static_cast<uint32_t>(clamp(out_len));
        int status = isal_inflate(state_);
        in_len -= state_->next_in - in;
        in = state_->next_in;
        out_len -= state_->next_out - out;
        out = state_->next_out;
        if (status < 0 || status == ISAL_NEED_DICT)
            return Step::corrupt;
        if (state_->block_state == ISAL_BLOCK_FINISH) {
            in_member_ = false;
            return Step::boundary;
        }
        return Step::going;
    }

    // isa-l never stops at a deflate block's end, but it can stop anywhere
    // else and go on with fresh buffers: its state, which holds the last
    // 32 KiB of text as its window, is a place.  The part of its output
    // buffer past that window is never read and is not kept (about 54 KiB
    // are).  Between members the place is the next member's header.
    bool mark(std::size_t *back, Saved *saved) override
    {
        *back = 0;
        *saved = Saved{};
        if (!in_member_)
            return heads_.at_start();
        const std::size_t len = offsetof(inflate_state, tmp_out_buffer)
                                + static_cast<std::size_t>(state_->tmp_out_valid);
        saved->bytes = static_cast<unsigned char *>(malloc(len));
        if (saved->bytes == nullptr)
            return false;
        std::memcpy(saved->bytes, state_, len);
        saved->len = len;
        return true;
    }

    bool resume(const Saved &saved) override
    {
        if (saved.len == 0)
            return true;
        if (saved.len < offsetof(inflate_state, tmp_out_buffer) || saved.len > sizeof *state_)
            return false;
        std::memcpy(state_, saved.bytes, saved.len);
        in_member_ = true;
        return true;
    }

    bool between_members() const override { return !in_member_ && heads_.at_start(); }

private:
    inflate_state *state_ = nullptr;
    MemberHeads heads_;
    bool in_member_ = false;
};

#else

// gzip through zlib, where isa-l is not built: the member header is read
// as above, zlib inflates the raw deflate data, and the CRC and length of
// the trailer are checked here.  zlib is asked to stop at every deflate
// block's end (Z_BLOCK): there its state comes down to the last 32 KiB of
// text and the bits left of the last byte taken, a place to decode from
// again, as zlib's own zran example does.
class GzipCodec final : public Decoder {
public:
    bool init()
    {
        ready_ = inflateInit2(&z_, -15) == Z_OK;
        return ready_;
    }
    ~GzipCodec() override
    {
        if (ready_)
            inflateEnd(&z_);
    }

    Step decode(const unsigned char *&in, std::size_t &in_len,
                unsigned char *&out, std::size_t &out_len, bool) override
    {
        if (!in_member_) {
            Step step;
            if (!heads_.begin(in, in_len, &step))
                return step;
            if (inflateReset(&z_) != Z_OK)
                return Step::corrupt;
            crc_ = 0;
            length_ = 0;
            trailer_got_ = 0;
            inflating_ = true;
            in_member_ = true;
        }
        if (inflating_) {
            z_.next_in = const_cast<unsigned char *>(in);
            z_.avail_in = static_cast<uInt>(clamp(in_len));
            z_.next_out = out;
            z_.avail_out = static_cast<uInt>(clamp(out_len));
            int status = inflate(&z_, Z_BLOCK);
            const std::size_t used = static_cast<std::size_t>(z_.next_in - in);
            const std::size_t made = static_cast<std::size_t>(z_.next_out - out);
            if (used > 0)
                last_byte_ = in[used - 1];
            crc_ = gzip_crc(crc_, out, made);
            length_ += static_cast<uint32_t>(made);
            in += used;
            in_len -= used;
            out += made;
            out_len -= made;
            switch (status) {
            case Z_OK:
            case Z_BUF_ERROR:  // no room or no input: more is wanted
                return Step::going;
            case Z_STREAM_END:
                inflating_ = false;
                break;
            case Z_MEM_ERROR:
                return Step::no_memory;
            default:
                return Step::corrupt;
            }
        }
        // The trailer: the CRC and the length (modulo 2^32) of the text.
        while (trailer_got_ < 8 && in_len > 0) {
            trailer_[trailer_got_++] = *in++;
            --in_len;
        }
        if (trailer_got_ < 8)
            return Step::going;
        if (little_endian(trailer_) != crc_ || little_endian(trailer_ + 4) != length_)
            return Step::corrupt;
        in_member_ = false;
        return Step::boundary;
    }

    bool mark(std::size_t *back, Saved *saved) override
    {
        *back = 0;
        *saved = Saved{};
        if (!in_member_)
            return heads_.at_start();
        // At a block's end, and not the last block's.
        if (!inflating_ || (z_.data_type & 128) == 0 || (z_.data_type & 64) != 0)
            return false;
        unsigned char window[32768];
        uInt window_len = 0;
        if (inflateGetDictionary(&z_, window, &window_len) != Z_OK)
            return false;
        const std::size_t len = head_size + window_len;
        saved->bytes = static_cast<unsigned char *>(malloc(len));
        if (saved->bytes == nullptr)
            return false;
        Head head{crc_, length_, static_cast<unsigned char>(z_.data_type & 7), last_byte_};
        std::memcpy(saved->bytes, &head, head_size);
        std::memcpy(saved->bytes + head_size, window, window_len);
        saved->len = len;
        return true;
    }

    bool resume(const Saved &saved) override
    {
        if (saved.len == 0)
            return true;
        if (saved.len < head_size || saved.len > head_size + 32768)
            return false;
        Head head;
        std::memcpy(&head, saved.bytes, head_size);
        const uInt window_len = static_cast<uInt>(saved.len - head_size);
        if (inflateReset(&z_) != Z_OK
            || (head.bits > 0
                && inflatePrime(&z_, head.bits, head.last_byte >> (8 - head.bits)) != Z_OK)
            || (window_len > 0
                && inflateSetDictionary(&z_, saved.bytes + head_size, window_len) != Z_OK))
            return false;
        crc_ = head.crc;
        length_ = head.length;
        last_byte_ = head.last_byte;
        trailer_got_ = 0;
        inflating_ = true;
        in_member_ = true;
        return true;
    }

    bool between_members() const override { return !in_member_ && heads_.at_start(); }

private:
    // What a place keeps before its window.
    struct Head {
        uint32_t crc, length;
        unsigned char bits, last_byte;
    };
    static constexpr std::size_t head_size = sizeof(Head);

    static uint32_t little_endian(const unsigned char *b)
    {
        return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8
               | static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    }

    z_stream z_{};
    bool ready_ = false;
    MemberHeads heads_;
    bool in_member_ = false;
    bool inflating_ = false;  // in the deflate data; else in the trailer
    uint32_t crc_ = 0, length_ = 0;
    unsigned char last_byte_ = 0;
    unsigned char trailer_[8] = {};
    std::size_t trailer_got_ = 0;
};

#endif

// bzip2: each stream of a concatenation needs a decoder of its own.
class Bzip2Codec final : public Decoder {
public:
    ~Bzip2Codec() override
    {
        if (in_stream_)
            BZ2_bzDecompressEnd(&bz_);
    }

    Step decode(const unsigned char *&in, std::size_t &in_len,
                unsigned char *&out, std::size_t &out_len, bool) override
    {
        if (!in_stream_) {
            if (in_len == 0)
                return Step::boundary;
            bz_ = bz_stream{};
            int status = BZ2_bzDecompressInit(&bz_, 0, 0);
            if (status != BZ_OK)
                return status == BZ_MEM_ERROR ? Step::no_memory : Step::corrupt;
            in_stream_ = true;
        }
        bz_.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
        bz_.avail_in = static_cast<unsigned>(clamp(in_len));
        bz_.next_out = reinterpret_cast<char *>(out);
        bz_.avail_out = static_cast<unsigned>(clamp(out_len));
        int status = BZ2_bzDecompress(&bz_);
        in_len -= reinterpret_cast<const unsigned char *>(bz_.next_in) - in;
        in = reinterpret_cast<const unsigned char *>(bz_.next_in);
        out_len -= reinterpret_cast<unsigned char *>(bz_.next_out) - out;
        out = reinterpret_cast<unsigned char *>(bz_.next_out);
        switch (status) {
        case BZ_STREAM_END:
            BZ2_bzDecompressEnd(&bz_);
            in_stream_ = false;
            return Step::boundary;
        case BZ_OK:
            return Step::going;
        case BZ_MEM_ERROR:
            return Step::no_memory;
        default:
            return Step::corrupt;
        }
    }

private:
    bz_stream bz_{};
    bool in_stream_ = false;
};

// xz: liblzma reads concatenated streams and their padding itself, and
// needs to be told where the input ends.
class XzCodec final : public Decoder {
public:
    bool init()
    {
        ready_ = lzma_stream_decoder(&lz_, UINT64_MAX, LZMA_CONCATENATED)
                 == LZMA_OK;
        return ready_;
    }
    ~XzCodec() override
    {
        if (ready_)
            lzma_end(&lz_);
    }

    Step decode(const unsigned char *&in, std::size_t &in_len,
                unsigned char *&out, std::size_t &out_len,
                bool input_ended) override
    {
        if (ended_)
            return in_len == 0 ? Step::boundary : Step::corrupt;
        Step step = lzma_step(&lz_, in, in_len, out, out_len, input_ended);
        if (step == Step::boundary)
            ended_ = true;
        return step;
    }

private:
    lzma_stream lz_ = LZMA_STREAM_INIT;
    bool ready_ = false;
    bool ended_ = false;
};

// zstd: the streaming decoder moves from frame to frame on its own.  Its
// default window limit (128 MiB) refuses what `zstd --long` writes; the
// limit here is the largest window zstd can make (2 GiB), which `zstd -d
// --long=31` accepts too.
class ZstdCodec final : public Decoder {
public:
    bool init()
    {
        dctx_ = ZSTD_createDStream();
        return dctx_ != nullptr
               && !ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax,
                                                       zstd_window_log_max));
    }
    ~ZstdCodec() override { ZSTD_freeDStream(dctx_); }

    Step decode(const unsigned char *&in, std::size_t &in_len,
                unsigned char *&out, std::size_t &out_len, bool) override
    {
        ZSTD_inBuffer source{in, in_len, 0};
        ZSTD_outBuffer sink{out, out_len, 0};
        std::size_t hint = ZSTD_decompressStream(dctx_, &sink, &source);
        in += source.pos;
        in_len -= source.pos;
        out += sink.pos;
        out_len -= sink.pos;
        if (ZSTD_isError(hint)) {
            switch (ZSTD_getErrorCode(hint)) {
            case ZSTD_error_memory_allocation:
                return Step::no_memory;
            case ZSTD_error_frameParameter_windowTooLarge:
                return Step::too_large;
            default:
                return Step::corrupt;
            }
        }
        // 0: a frame is complete and flushed.  A call that moved nothing
        // leaves the frame state as it was.
        if (source.pos > 0 || sink.pos > 0)
            at_frame_end_ = hint == 0;
        return at_frame_end_ ? Step::boundary : Step::going;
    }

    // Frames are decoded apart: each one's start is a place.
    bool mark(std::size_t *back, Saved *saved) override
    {
        *back = 0;
        *saved = Saved{};
        return at_frame_end_;
    }

    bool resume(const Saved &saved) override { return saved.len == 0; }

private:
    ZSTD_DStream *dctx_ = nullptr;
    bool at_frame_end_ = true;
};

template <class C>
std::unique_ptr<Decoder> make_ready()
{
    std::unique_ptr<C> codec(new (std::nothrow) C);
    if (!codec || !codec->init())
        return nullptr;
    return codec;
}

}  // namespace

Format sniff_format(const unsigned char *prefix, std::size_t len,
                    bool *decided)
{
    bool open_question = false;
    for (const Magic &magic : magics) {
        std::size_t i = 0;
        while (i < len && i < magic.len && prefix[i] >= magic.bytes[i].lo
               && prefix[i] <= magic.bytes[i].hi)
            ++i;
        if (i == magic.len) {
            *decided = true;
            return magic.format;
        }
        if (i == len)
            open_question = true;
    }
    *decided = !open_question;
    return Format::plain;
}

std::unique_ptr<Decoder> make_codec(Format format)
{
    switch (format) {
    case Format::gzip:
        return make_ready<GzipCodec>();
    case Format::bzip2: {
        std::unique_ptr<Decoder> codec(new (std::nothrow) Bzip2Codec);
        return codec;
    }
    case Format::xz:
        return make_ready<XzCodec>();
    case Format::zstd:
        return make_ready<ZstdCodec>();
    case Format::plain:
        break;
    }
    return nullptr;
}

}  // namespace quorix
