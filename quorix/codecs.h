// The decompressors behind qx_fopen: one small class per format, each
// turning a window of compressed bytes into a window of text.
#ifndef QUORIX_CODECS_H
#define QUORIX_CODECS_H

#include <cstddef>
#include <memory>

namespace quorix {

enum class Format { plain, gzip, bzip2, xz, zstd };

// What a decode call leaves behind.
enum class Step {
    going,     // inside a member: more input or more output room is wanted
    boundary,  // all output so far is flushed and a member (or padding) is
               // complete, so the input may end here
    corrupt,   // the input is not a valid stream of the format
    no_memory,
    too_large,  // a member needs a zstd window larger than we allow
    place,      // stopped where decoding can begin again (see Decoder::mark);
                // nothing moved, and the next call goes on
};

// What a codec keeps of a place in its input from which it can decode
// again (mark hands it over, resume takes it back): nothing for the start
// of a member, the decoder's state inside one.
struct Saved {
    unsigned char *bytes = nullptr;  // malloc'd, freed by its holder
    std::size_t len = 0;
};

class Decoder {
public:
    virtual ~Decoder() = default;

    // Decodes from in[0, in_len) into out[0, out_len), advancing both
    // windows past what was used.  input_ended says that no byte follows
    // in_len.  After a boundary, a call with more input begins the next
    // member: concatenated members read as one text.
    virtual Step decode(const unsigned char *&in, std::size_t &in_len,
                        unsigned char *&out, std::size_t &out_len,
                        bool input_ended) = 0;

    // Whether decoding can begin again where the last decode call stopped,
    // all text before that place handed out: the place lies *back bytes
    // before the input used so far, and *saved receives what resume needs
    // there.  False where no place is, or when memory ran out.  A codec
    // that never tells its places keeps the defaults.
    virtual bool mark(std::size_t *back, Saved *saved)
    {
        *back = 0;
        *saved = Saved{};
        return false;
    }

    // True when the last decode call ended a member (or none began), so
    // that the next byte of input begins one.
    virtual bool between_members() const { return false; }

    // In a codec just made: takes up decoding at a place that mark gave;
    // the input that follows begins at that place's byte.
    virtual bool resume(const Saved &) { return false; }
};

// Which format the first bytes of a file announce.  prefix holds the
// first len bytes (len <= magic_max).  *decided is false while more
// bytes could still change the answer.
constexpr std::size_t magic_max = 6;
Format sniff_format(const unsigned char *prefix, std::size_t len,
                    bool *decided);

// A decoder ready for the first member, or null when memory ran out.
std::unique_ptr<Decoder> make_codec(Format format);

}  // namespace quorix

#endif
