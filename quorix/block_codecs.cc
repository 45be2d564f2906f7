// Decoders that know their blocks, for compressed regular files that can
// seek (points.cc): bzip2 pausing at each block's start so that it becomes
// a place, and bzip2 and xz taking up decoding at such a place.
#include "lzma_step.h"
#include "points_internal.h"

#include <bzlib.h>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <new>

namespace quorix {

namespace {

constexpr std::uint64_t none = UINT64_MAX;

// ---- bzip2 -------------------------------------------------------------
//
// A bzip2 stream is "BZh" and a block size digit, then blocks that each
// begin with a 48-bit magic number at any bit, then a 48-bit end-of-stream
// number and the CRC of the whole stream.  libbz2 says nothing of blocks,
// so the bytes are looked at on their way to it: where a block's magic
// number begins, libbz2 is given the bytes up to it and no more, and once
// it has handed out all its text and waits for input, the block's start
// is a place.
//
// To start at a place, libbz2 is given a stream of its own making: a
// header with the block size, then the file's bits from the block's first
// bit on, shifted into whole bytes.  The end-of-stream CRC in the file
// covers the blocks before the place too, so it is replaced by the CRC of
// the blocks that libbz2 is given (each block's CRC follows its magic
// number).  After that stream the bytes are the file's again.
//
// A magic number can turn up by chance inside a block (about once in 2^48
// bits): such a place fails, and points.cc decodes again from an earlier
// one.

constexpr std::uint64_t block_magic = 0x314159265359;
constexpr std::uint64_t end_magic = 0x177245385090;
constexpr std::uint64_t magic_mask = (std::uint64_t{1} << 48) - 1;
// A magic number is seen only when its last byte has been looked at, at
// most 7 bytes after its first: libbz2 lags that far behind the looking.
constexpr std::uint64_t lag = 8;
constexpr std::size_t batch_size = 64 * 1024;
// "BZh" and the digit.
constexpr std::uint64_t header_bits = 32;

// libbz2 counts its windows in 32-bit units.
unsigned clamp32(std::size_t n)
{
    return n < (1u << 30) ? static_cast<unsigned>(n) : 1u << 30;
}

class Bzip2Blocks final : public Decoder {
public:
    ~Bzip2Blocks() override
    {
        if (in_stream_)
            BZ2_bzDecompressEnd(&bz_);
    }

    bool resume(const Saved &saved) override
    {
        if (saved.len != 2 || saved.bytes[0] > 7 || saved.bytes[1] < '1' || saved.bytes[1] > '9')
            return false;
        remade_ = true;
        shift_ = saved.bytes[0];
        level_ = saved.bytes[1];
        return true;
    }

    bool mark(std::size_t *back, Saved *saved) override
    {
        *back = 0;
        *saved = Saved{};
        if (!at_place_)
            return false;
        // The place's bit in the file, counted from the first byte of this
        // stream (or of the place it was taken up at).
        const std::uint64_t bit = remade_ ? place_bit_ - header_bits + shift_ : place_bit_;
        const std::uint64_t used = fed_ - header_len();
        saved->bytes = static_cast<unsigned char *>(malloc(2));
        if (saved->bytes == nullptr)
            return false;
        saved->bytes[0] = static_cast<unsigned char>(bit % 8);
        saved->bytes[1] = level_;
        saved->len = 2;
        *back = static_cast<std::size_t>(used - bit / 8);
        return true;
    }

    Step decode(const unsigned char *&in, std::size_t &in_len, unsigned char *&out,
                std::size_t &out_len, bool input_ended) override
    {
        at_place_ = false;
        if (!in_stream_) {
            if (in_len == 0)
                return remade_ ? Step::going : Step::boundary;
            bz_ = bz_stream{};
            int status = BZ2_bzDecompressInit(&bz_, 0, 0);
            if (status != BZ_OK)
                return status == BZ_MEM_ERROR ? Step::no_memory : Step::corrupt;
            in_stream_ = true;
            fed_ = scanned_ = 0;
            window_ = 0;
            stop_ = end_bit_ = crc_from_ = none;
            combined_ = 0;
        }

        const std::uint64_t available = available_end(in_len, input_ended);
        while (scanned_ < available && stop_ == none && end_bit_ == none)
            scan(byte_at(scanned_, in, in_len, false));

        std::uint64_t limit = available;
        if (stop_ != none)
            limit = stop_ < limit ? stop_ : limit;
        else if (end_bit_ != none)
            limit = (end_bit_ + 7) / 8 < limit ? (end_bit_ + 7) / 8 : limit;
        else if (!input_ended)
            limit = scanned_ > lag ? scanned_ - lag : 0;
        if (limit < fed_)
            limit = fed_;

        std::size_t given;
        if (remade_) {
            given = static_cast<std::size_t>(limit - fed_ < batch_size ? limit - fed_ : batch_size);
            for (std::size_t i = 0; i < given; ++i)
                batch_[i] = byte_at(fed_ + i, in, in_len, true);
            bz_.next_in = reinterpret_cast<char *>(batch_);
        } else {
            given = static_cast<std::size_t>(limit - fed_);
            bz_.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
        }
        bz_.avail_in = clamp32(given);
        bz_.next_out = reinterpret_cast<char *>(out);
        bz_.avail_out = clamp32(out_len);
        const std::size_t room = out_len;
        int status = BZ2_bzDecompress(&bz_);
        const std::size_t took = clamp32(given) - bz_.avail_in;
        const std::uint64_t used_before = data_used();
        fed_ += took;
        const std::size_t used = static_cast<std::size_t>(data_used() - used_before);
        in += used;
        in_len -= used;
        out_len -= reinterpret_cast<unsigned char *>(bz_.next_out) - out;
        out = reinterpret_cast<unsigned char *>(bz_.next_out);

        switch (status) {
        case BZ_STREAM_END:
            if (remade_) {
                // The file's stream ends inside the byte after the last
                // one used, or with it.
                const std::uint64_t end =
                    end_bit_ == none ? 0 : (shift_ + end_bit_ - header_bits + 7) / 8;
                std::size_t extra = end > data_used() ? static_cast<std::size_t>(end - data_used()) : 0;
                if (extra > in_len)
                    extra = in_len;
                in += extra;
                in_len -= extra;
                remade_ = false;
                shift_ = 0;
            }
            BZ2_bzDecompressEnd(&bz_);
            in_stream_ = false;
            return Step::boundary;
        case BZ_OK:
            break;
        case BZ_MEM_ERROR:
            return Step::no_memory;
        default:
            return Step::corrupt;
        }
        if (stop_ != none && fed_ == stop_ && out_len == room && room > 0) {
            // All text before the block is out, and libbz2 waits for it.
            at_place_ = true;
            stop_ = none;
            return Step::place;
        }
        return Step::going;
    }

private:
    std::uint64_t header_len() const { return remade_ ? header_bits / 8 : 0; }

    // File bytes used up by the bytes fed so far.
    std::uint64_t data_used() const { return fed_ > header_len() ? fed_ - header_len() : 0; }

    // One past the last byte libbz2 could be given now.
    std::uint64_t available_end(std::size_t in_len, bool input_ended) const
    {
        std::uint64_t data = in_len;
        if (shift_ != 0 && !input_ended)
            data = in_len > 0 ? in_len - 1 : 0;  // a shifted byte needs the next one
        return header_len() + data_used() + data;
    }

    // Byte f of what libbz2 is given in this stream (f at or past fed_,
    // before available_end), with the end-of-stream CRC replaced when
    // patched.
    unsigned char byte_at(std::uint64_t f, const unsigned char *in, std::size_t in_len,
                          bool patched) const
    {
        if (f < header_len())
            return f == 3 ? level_ : static_cast<unsigned char>("BZh"[f]);
        const std::size_t i = static_cast<std::size_t>(f - header_len() - data_used());
        unsigned v = in[i];
        if (shift_ != 0) {
            const unsigned next = i + 1 < in_len ? in[i + 1] : 0;
            v = ((v << shift_) | (next >> (8 - shift_))) & 0xff;
        }
        if (patched && end_bit_ != none) {
            const std::uint64_t crc_bit = end_bit_ - 32;
            for (unsigned j = 0; j < 8; ++j) {
                const std::uint64_t b = 8 * f + j;
                if (b >= crc_bit && b < end_bit_) {
                    const unsigned bit = (combined_ >> (31 - (b - crc_bit))) & 1;
                    v = (v & ~(0x80u >> j)) | (bit << (7 - j));
                }
            }
        }
        return static_cast<unsigned char>(v);
    }

    // Looks at the next byte for magic numbers and block CRCs.
    void scan(unsigned char v)
    {
        const std::uint64_t f = scanned_++;
        window_ = (window_ << 8) | v;
        if (f == 3 && !remade_)
            level_ = v;
        collect_crc(f, v);
        if (f < 6)
            return;
        for (int s = 7; s >= 0; --s) {
            const std::uint64_t w = (window_ >> s) & magic_mask;
            const std::uint64_t start = 8 * (f + 1) - static_cast<std::uint64_t>(s) - 48;
            if (start < header_bits || (w != block_magic && w != end_magic))
                continue;
            if (w == block_magic) {
                stop_ = start / 8 + 1;
                place_bit_ = start;
                crc_from_ = start + 48;
                crc_got_ = 0;
                crc_ = 0;
                collect_crc(f, v);
                return;
            }
            // The end matters only in a stream of our making, whose CRC
            // is replaced; libbz2 finds the file's own ends itself.
            if (remade_) {
                end_bit_ = start + 80;
                return;
            }
        }
    }

    // The 32 bits after a block's magic number are its CRC; the stream's
    // CRC folds them in order.
    void collect_crc(std::uint64_t f, unsigned char v)
    {
        if (crc_from_ == none)
            return;
        for (unsigned j = 0; j < 8 && crc_got_ < 32; ++j) {
            const std::uint64_t b = 8 * f + j;
            if (b < crc_from_)
                continue;
            crc_ = (crc_ << 1) | ((v >> (7 - j)) & 1u);
            ++crc_got_;
        }
        if (crc_got_ == 32) {
            combined_ = ((combined_ << 1) | (combined_ >> 31)) ^ crc_;
            crc_from_ = none;
        }
    }

    bz_stream bz_{};
    bool in_stream_ = false;
    bool remade_ = false;      // this stream is one of our making, from a place
    unsigned shift_ = 0;       // its first file byte's bits before the block
    unsigned char level_ = 0;  // the stream's block size digit
    // Counted in bytes given to libbz2 in this stream: taken by it, looked
    // at, and (a block's start in the last one) the most it may be given.
    std::uint64_t fed_ = 0, scanned_ = 0, stop_ = none;
    std::uint64_t window_ = 0;     // the last 8 bytes looked at
    std::uint64_t place_bit_ = 0;  // where the block stopped at begins
    bool at_place_ = false;
    std::uint64_t end_bit_ = none;  // past the end-of-stream CRC
    std::uint64_t crc_from_ = none;
    unsigned crc_got_ = 0;
    std::uint32_t crc_ = 0, combined_ = 0;
    unsigned char batch_[batch_size];
};

// ---- xz ------------------------------------------------------------------
//
// An xz stream is a header, blocks, an index of the blocks and a footer;
// streams may follow one another, with zero padding between.  From a
// block that the index names, the blocks are decoded one by one (each
// checks its own sizes and check), the index and footer passed over, and
// the streams after handed to the ordinary decoder.

class XzFromBlock final : public Decoder {
public:
    ~XzFromBlock() override
    {
        lzma_end(&lz_);
        free_filters();
        if (index_ != nullptr)
            lzma_index_end(index_, nullptr);
    }

    bool resume(const Saved &saved) override
    {
        if (saved.len != 1 || saved.bytes[0] > LZMA_CHECK_ID_MAX)
            return false;
        check_ = static_cast<lzma_check>(saved.bytes[0]);
        return true;
    }

    Step decode(const unsigned char *&in, std::size_t &in_len, unsigned char *&out,
                std::size_t &out_len, bool input_ended) override
    {
        for (;;) {
            switch (stage_) {
            case Stage::header_size:
                if (in_len == 0)
                    return Step::going;
                if (*in == 0) {
                    // The index: this stream has no more blocks.
                    if (lzma_index_decoder(&lz_, &index_, UINT64_MAX) != LZMA_OK)
                        return Step::no_memory;
                    stage_ = Stage::index;
                    break;
                }
                want_ = lzma_block_header_size_decode(*in);
                got_ = 0;
                stage_ = Stage::header;
                break;
            case Stage::header: {
                if (!gather(in, in_len))
                    return Step::going;
                block_ = lzma_block{};
                block_.version = 1;
                block_.check = check_;
                block_.filters = filters_;
                block_.header_size = static_cast<uint32_t>(want_);
                if (lzma_block_header_decode(&block_, nullptr, header_) != LZMA_OK)
                    return Step::corrupt;
                have_filters_ = true;
                lzma_ret ret = lzma_block_decoder(&lz_, &block_);
                if (ret != LZMA_OK)
                    return ret == LZMA_MEM_ERROR ? Step::no_memory : Step::corrupt;
                stage_ = Stage::data;
                break;
            }
            case Stage::data: {
                Step step = code(in, in_len, out, out_len, input_ended);
                if (step != Step::boundary)
                    return step;
                free_filters();
                stage_ = Stage::header_size;
                break;
            }
            case Stage::index: {
                Step step = code(in, in_len, out, out_len, input_ended);
                if (step != Step::boundary)
                    return step;
                lzma_index_end(index_, nullptr);
                index_ = nullptr;
                want_ = LZMA_STREAM_HEADER_SIZE;
                got_ = 0;
                stage_ = Stage::footer;
                break;
            }
            case Stage::footer: {
                if (!gather(in, in_len))
                    return Step::going;
                lzma_stream_flags flags;
                if (lzma_stream_footer_decode(&flags, header_) != LZMA_OK || flags.check != check_)
                    return Step::corrupt;
                padding_ = 0;
                stage_ = Stage::padding;
                break;
            }
            case Stage::padding:
                while (in_len > 0 && *in == 0) {
                    ++in;
                    --in_len;
                    ++padding_;
                }
                if (in_len == 0)
                    return padding_ % 4 == 0 ? Step::boundary : Step::going;
                if (padding_ % 4 != 0)
                    return Step::corrupt;
                next_ = make_codec(Format::xz);
                if (next_ == nullptr)
                    return Step::no_memory;
                stage_ = Stage::next;
                break;
            case Stage::next:
                return next_->decode(in, in_len, out, out_len, input_ended);
            }
        }
    }

private:
    enum class Stage { header_size, header, data, index, footer, padding, next };

    // Gathers want_ bytes into header_; true once they are all there.
    bool gather(const unsigned char *&in, std::size_t &in_len)
    {
        std::size_t n = want_ - got_ < in_len ? want_ - got_ : in_len;
        std::memcpy(header_ + got_, in, n);
        got_ += n;
        in += n;
        in_len -= n;
        return got_ == want_;
    }

    Step code(const unsigned char *&in, std::size_t &in_len, unsigned char *&out,
              std::size_t &out_len, bool input_ended)
    {
        return lzma_step(&lz_, in, in_len, out, out_len, input_ended);
    }

    void free_filters()
    {
        if (!have_filters_)
            return;
        for (lzma_filter &f : filters_) {
            if (f.id == LZMA_VLI_UNKNOWN)
                break;
            free(f.options);
            f.options = nullptr;
        }
        have_filters_ = false;
    }

    lzma_stream lz_ = LZMA_STREAM_INIT;
    lzma_check check_ = LZMA_CHECK_NONE;
    Stage stage_ = Stage::header_size;
    lzma_block block_{};
    lzma_filter filters_[LZMA_FILTERS_MAX + 1]{};
    bool have_filters_ = false;
    lzma_index *index_ = nullptr;
    unsigned char header_[LZMA_BLOCK_HEADER_SIZE_MAX];
    std::size_t want_ = 0, got_ = 0;
    std::uint64_t padding_ = 0;
    std::unique_ptr<Decoder> next_;
};

}  // namespace

std::unique_ptr<Decoder> make_bzip2_blocks()
{
    return std::unique_ptr<Decoder>(new (std::nothrow) Bzip2Blocks);
}

std::unique_ptr<Decoder> make_xz_from_block()
{
    return std::unique_ptr<Decoder>(new (std::nothrow) XzFromBlock);
}

}  // namespace quorix
