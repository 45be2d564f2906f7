// Whole 64-byte blocks of bases: both block kernels against a byte-by-byte
// reference, and every sequence reader with blocks against itself without
// them (a stream buffer too small for a block).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blocks.h"
#include "norbel.h"

namespace {

// A destination that collects what the kernels write, given a little room
// at a time so that opening and closing is exercised.
struct Collect {
    static constexpr bool copies = true;
    std::vector<char> room = std::vector<char>(nb::kBlockReach * 3);
    std::string kept;
    char *open(char **limit)
    {
        *limit = room.data() + room.size() - nb::kBlockReach;
        return room.data();
    }
    void close(char *at) { kept.append(room.data(), static_cast<size_t>(at - room.data())); }
};

struct Count {
    static constexpr bool copies = false;
    size_t bases = 0;
    void count(size_t n) { bases += n; }
};

// What the blocks from the start of text are, byte by byte: the bases
// kept, the line ends, and how many whole plain blocks lead it.
struct Reference {
    std::string bases;
    uint64_t ends = 0;
    size_t blocks = 0;
};

Reference reference(const std::string &text, char m1, char m2)
{
    Reference r;
    for (size_t b = 0; b + nb::kBlockReach <= text.size(); b += 64, r.blocks++) {
        std::string block = text.substr(b, 64);
        if (block.find_first_of(std::string("\0", 1) + m1 + m2) != std::string::npos || block[63] == '\r')
            break;
        for (size_t i = 0; i < 64; i++) {
            bool end = block[i] == '\n', cr_end = block[i] == '\r' && block[i + 1] == '\n';
            r.ends += end;
            if (!end && !cr_end)
                r.bases += block[i];
        }
    }
    return r;
}

template <typename Blocks>
void check_kernel(const char *name)
{
    std::mt19937 random(7);
    for (int round = 0; round < 3000; round++) {
        // Mostly bases, with line ends and carriage returns, and now and
        // then a marker or a NUL, so that runs of plain blocks end in every
        // way; or bytes of 128 and up whose low bits are those of a line
        // end, a return or a marker, which are bases all the same.
        const std::string plain = round % 2 ? "ACGT\n\n\r" : "ACGTNACGTNACGTN\n\r";
        const std::string special = round % 5 ? std::string(">@\0", 3) : "\x8a\x8d\xbe";
        size_t size = nb::kBlockReach + random() % 700;
        // Exactly the text's bytes on the heap: a read past them is caught
        // by the address sanitizer.
        std::vector<char> text(size);
        for (char &c : text)
            c = random() % 500 == 0 ? special[random() % 3] : plain[random() % plain.size()];
        std::string as_string(text.begin(), text.end());
        Reference want = reference(as_string, '>', '@');

        Collect collect;
        Count count;
        uint64_t lines = 0, counted_lines = 0;
        char *after = nb::take_plain_blocks<Blocks>(text.data(), text.data() + size, '>', '@', collect, &lines);
        char *counted =
            nb::take_plain_blocks<Blocks>(text.data(), text.data() + size, '>', '@', count, &counted_lines);
        ASSERT_EQ(static_cast<size_t>(after - text.data()), want.blocks * 64) << name << " round " << round;
        ASSERT_EQ(collect.kept, want.bases) << name << " round " << round;
        ASSERT_EQ(lines, want.ends) << name << " round " << round;
        ASSERT_EQ(counted, after) << name << " round " << round;
        ASSERT_EQ(count.bases, want.bases.size()) << name << " round " << round;
        ASSERT_EQ(counted_lines, want.ends) << name << " round " << round;
    }
}

TEST(Blocks, PortableKernelAsByteByByte)
{
    check_kernel<nb::PortableBlocks>("portable");
}

#if NORBEL_WIDE_BLOCKS
TEST(Blocks, WideKernelAsByteByByte)
{
    if (!nb::wide_blocks_usable())
        GTEST_SKIP() << "no AVX-512 VBMI2 here";
    check_kernel<nb::WideBlocks>("wide");
}
#endif

// ---- the readers, with and without blocks ---------------------------------

FILE *stream_over(const std::string &data, std::vector<char> *buffer)
{
    FILE *fp = tmpfile();
    if (!buffer->empty())
        setvbuf(fp, buffer->data(), _IOFBF, buffer->size());
    fwrite(data.data(), 1, data.size(), fp);
    rewind(fp);
    return fp;
}

// Every read of the input by one reader, described: status, line counts,
// header and sequence.
std::vector<std::string> read_described(const std::string &data, size_t buffer_size, int reader)
{
    std::vector<char> buffer(buffer_size);
    FILE *fp = stream_over(data, &buffer);
    std::vector<std::string> got;
    std::string seq;
    nb_seq_sink *sink = [](void *context, const char *bases, size_t n) {
        static_cast<std::string *>(context)->append(bases, n);
    };
    nb_fasta_t fasta;
    nb_fastx_t fastx;
    nb_fasta_init(&fasta);
    nb_fastx_init(&fastx, fp);
    for (int i = 0; i < 1000; i++) {
        seq.clear();
        int status;
        std::string what;
        switch (reader) {
        case 0:
            status = nb_fasta_read(&fasta, fp);
            what = std::string(fasta.desc) + "|" + fasta.seq + "|" + std::to_string(fasta.seq_len);
            break;
        case 1:
        case 2:
            status = nb_fasta_read_streamed(&fasta, fp, reader == 1 ? sink : nullptr, &seq);
            what = std::string(fasta.desc) + "|" + seq + "|" + std::to_string(fasta.streamed_len);
            break;
        default:
            status = nb_fastx_read_streamed(&fastx, fp, sink, &seq);
            what = std::string(nb_fastx_desc(&fastx)) + "|" + seq + "|" + std::to_string(nb_fastx_seq_len(&fastx));
            break;
        }
        if (status == NB_END)
            break;
        nb_where_t where = reader == 3 ? fastx.where : fasta.where;
        // After an error the sequence is whatever the reader had reached.
        if (status != NB_RECORD)
            what = what.substr(0, what.find('|'));
        got.push_back(std::to_string(status) + " line " + std::to_string(where.line) + " error line " +
                      std::to_string(where.error_line) + " " + what);
    }
    nb_fasta_free(&fasta);
    nb_fastx_free(&fastx);
    fclose(fp);
    return got;
}

TEST(Blocks, ReadersAgreeWithTheLineByLinePath)
{
    std::mt19937 random(11);
    const int widths[] = {1, 59, 60, 61, 63, 64, 65, 127, 128, 200, 1000};
    for (int round = 0; round < 300; round++) {
        std::string data;
        int records = 1 + static_cast<int>(random() % 4);
        for (int r = 0; r < records; r++) {
            data += ">r" + std::to_string(r) + (random() % 4 == 0 ? " a\r\n" : "\n");
            int lines = static_cast<int>(random() % 40);
            int width = widths[random() % (sizeof widths / sizeof *widths)];
            for (int l = 0; l < lines; l++) {
                int w = random() % 5 == 0 ? static_cast<int>(random() % 130) : width;
                for (int k = 0; k < w; k++) {
                    unsigned pick = random() % 400;
                    // Now and then a byte that only the line path may handle:
                    // a marker inside a line, a lone "\r", a NUL.
                    data += pick == 0 ? '>' : pick == 1 ? '\r' : pick == 2 ? '@' : pick == 3 && round % 10 == 0 ? '\0' : "ACGTN"[pick % 5];
                }
                data += random() % 6 == 0 ? "\r\n" : "\n";
            }
        }
        if (random() % 3 == 0 && !data.empty())
            data.pop_back(); // no newline at the end
        for (int reader = 0; reader < 4; reader++) {
            std::vector<std::string> lines = read_described(data, 5, reader);
            for (size_t size : {size_t{0}, size_t{300}, size_t{4096}})
                ASSERT_EQ(read_described(data, size, reader), lines)
                    << "reader " << reader << ", buffer " << size << ", round " << round;
        }
    }
}

} // namespace
