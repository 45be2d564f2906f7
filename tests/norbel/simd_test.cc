// The vector door: every kernel of every set this build holds and this
// processor runs, held against its plain twin (and the twins against a
// byte-by-byte reference) on random input; the public counting calls; and
// every sequence reader with blocks against itself without them (a stream
// buffer too small for a block).
//
// Inputs are allocated at their exact size, so that the address sanitizer
// sees a kernel that reads past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "norbel.h"
#include "simd.h"

namespace {

using nb::simd::Kernels;
using nb::simd::kBlockReach;

// Random bytes, mostly from plain, now and then from special.
std::vector<char> random_bytes(std::mt19937 &random, size_t size, const std::string &plain,
                               const std::string &special, unsigned special_one_in)
{
    std::vector<char> bytes(size);
    for (char &c : bytes)
        c = random() % special_one_in == 0 ? special[random() % special.size()] : plain[random() % plain.size()];
    return bytes;
}

// Bytes of 128 and up whose low seven bits are those of a line end, a
// return, a tab or a marker: never any of them.
const std::string kLookalikes = "\x8a\x8d\x89\xbe\xc0";

// Each set but the plain twins, with the twins, for the loops below.
std::vector<const Kernels *> vector_sets()
{
    nb::simd::Usable usable = nb::simd::usable_kernels();
    EXPECT_STREQ(usable.sets[0]->name, "scalar");
    return std::vector<const Kernels *>(usable.sets + 1, usable.sets + usable.count);
}

const Kernels &twins()
{
    return *nb::simd::usable_kernels().sets[0];
}

TEST(Simd, ActiveSetIsUsable)
{
    nb::simd::Usable usable = nb::simd::usable_kernels();
    bool found = false;
    for (size_t i = 0; i < usable.count; i++)
        found = found || usable.sets[i] == &nb::simd::kernels();
    EXPECT_TRUE(found) << nb::simd::kernels().name;
    const char *cpu = getenv("BIOFILTERS_CPU");
    if (cpu && strcmp(cpu, "scalar") == 0) {
        EXPECT_STREQ(nb::simd::kernels().name, "scalar");
    }
    if (cpu && strcmp(cpu, "baseline") == 0) {
        EXPECT_STRNE(nb::simd::kernels().name, "wide");
    }
}

// The variable is read once, when the library loads: a program that
// changes its environment later keeps the set it started with.
TEST(Simd, ChoiceReadOnceAtLoad)
{
    const Kernels *chosen = &nb::simd::kernels();
    const char *cpu = getenv("BIOFILTERS_CPU");
    const std::string saved = cpu ? cpu : "";
    for (const char *asked : {"scalar", "baseline", "wide"}) {
        setenv("BIOFILTERS_CPU", asked, 1);
        EXPECT_EQ(&nb::simd::kernels(), chosen) << asked;
    }
    if (cpu)
        setenv("BIOFILTERS_CPU", saved.c_str(), 1);
    else
        unsetenv("BIOFILTERS_CPU");
}

// ---- lines -------------------------------------------------------------

size_t line_span_reference(const std::vector<char> &text, size_t from)
{
    size_t i = from;
    while (i < text.size() && text[i] != '\n' && text[i] != '\0')
        i++;
    return i - from;
}

TEST(Simd, LineSpanAsTheTwin)
{
    std::mt19937 random(3);
    for (int round = 0; round < 4000; round++) {
        // Lines of every length around the 16- and 64-byte steps, ending in
        // a line end, a NUL, or not at all.
        size_t size = random() % (round % 10 == 0 ? 2000 : 200);
        std::vector<char> text = random_bytes(random, size, "ACGTacgt\t\r", std::string("\n\0", 2) + kLookalikes,
                                              1 + static_cast<unsigned>(random() % 300));
        size_t from = size ? random() % size : 0;
        const char *p = text.data() + from;
        size_t n = size - from, want = line_span_reference(text, from);
        if (n == 0)
            continue;
        ASSERT_EQ(twins().line_span(p, n), want) << "round " << round;
        for (const Kernels *set : vector_sets())
            ASSERT_EQ(set->line_span(p, n), want) << set->name << " round " << round;
    }
}

struct Tabs {
    size_t span;
    std::vector<size_t> tabs;
    bool operator==(const Tabs &) const = default;
};

Tabs line_tabs_of(const Kernels &set, const char *p, size_t n, unsigned want)
{
    std::vector<size_t> tabs(want + 1, SIZE_MAX);
    unsigned found = 99;
    size_t span = set.line_tabs(p, n, tabs.data(), want, &found);
    EXPECT_LE(found, want) << set.name;
    EXPECT_EQ(tabs[want], SIZE_MAX) << set.name << ": a tab stored past want";
    tabs.resize(found);
    return {span, tabs};
}

TEST(Simd, LineTabsAsTheTwin)
{
    std::mt19937 random(5);
    for (int round = 0; round < 4000; round++) {
        size_t size = 1 + random() % 300;
        std::vector<char> text = random_bytes(random, size, "0123456789ACGT.;=\t\t", std::string("\n\0\r", 3) + kLookalikes,
                                              1 + static_cast<unsigned>(random() % 200));
        size_t from = random() % size;
        const char *p = text.data() + from;
        size_t n = size - from;
        const unsigned wants[] = {0, 1, 2, 7, 40};
        unsigned want = wants[random() % 5];
        // The twin against the bytes themselves.
        Tabs expected{line_span_reference(text, from), {}};
        for (size_t i = 0; i < expected.span && expected.tabs.size() < want; i++)
            if (p[i] == '\t')
                expected.tabs.push_back(i);
        ASSERT_EQ(line_tabs_of(twins(), p, n, want), expected) << "round " << round;
        for (const Kernels *set : vector_sets())
            ASSERT_EQ(line_tabs_of(*set, p, n, want), expected) << set->name << " round " << round;
    }
}

TEST(Simd, NewlinesInBlockAsTheTwin)
{
    std::mt19937 random(9);
    for (int round = 0; round < 2000; round++) {
        std::vector<char> text = random_bytes(random, 64 + random() % 64, "ACGT\r", std::string("\n\0", 2) + kLookalikes,
                                              1 + static_cast<unsigned>(random() % 40));
        const char *block = text.data() + random() % (text.size() - 63);
        uint64_t want = 0;
        for (int i = 0; i < 64; i++)
            want |= static_cast<uint64_t>(block[i] == '\n') << i;
        ASSERT_EQ(twins().newlines_in_block(block), want) << "round " << round;
        for (const Kernels *set : vector_sets())
            ASSERT_EQ(set->newlines_in_block(block), want) << set->name << " round " << round;
    }
}

// ---- plain blocks --------------------------------------------------------

// What the blocks from the start of text are, byte by byte: the bases
// kept, the line ends, and how many whole plain blocks lead it.
struct Taken {
    std::string bases;
    uint64_t lines = 0;
    size_t took = 0;
    bool operator==(const Taken &) const = default;
};

Taken blocks_reference(const char *text, size_t size, char m1, char m2)
{
    Taken r;
    for (size_t b = 0; b + kBlockReach <= size; b += 64, r.took += 64) {
        const char *block = text + b;
        bool plain = block[63] != '\r';
        for (int i = 0; i < 64; i++)
            plain = plain && block[i] != '\0' && block[i] != m1 && block[i] != m2;
        if (!plain)
            break;
        for (int i = 0; i < 64; i++) {
            bool end = block[i] == '\n', cr_end = block[i] == '\r' && block[i + 1] == '\n';
            r.lines += end;
            if (!end && !cr_end)
                r.bases += block[i];
        }
    }
    return r;
}

// The bases only counted, as a destination would see them (their length).
Taken counted(const Kernels &set, const char *p, size_t n, char m1, char m2)
{
    Taken t;
    uint64_t bases = 0;
    t.took = set.count_blocks(p, n, m1, m2, &bases, &t.lines);
    t.bases.assign(bases, '?');
    return t;
}

// The bases packed into a destination with room bytes at a time (and the
// reach past them), so that running out of room is met again and again.
Taken packed(const Kernels &set, const char *p, size_t n, char m1, char m2, size_t room)
{
    Taken t;
    for (;;) {
        std::vector<char> to(room + kBlockReach);
        size_t written = 0;
        size_t took = set.pack_blocks(p + t.took, n - t.took, m1, m2, to.data(), room, &written, &t.lines);
        t.bases.append(to.data(), written);
        t.took += took;
        if (written < room)
            return t; // the blocks ran out, not the room
    }
}

TEST(Simd, BlocksAsTheTwinAndByteByByte)
{
    std::mt19937 random(7);
    for (int round = 0; round < 3000; round++) {
        // Mostly bases, with line ends and carriage returns, and now and
        // then a marker or a NUL, so that runs of plain blocks end in every
        // way; or bytes of 128 and up whose low bits are those of a line
        // end, a return or a marker, which are bases all the same.
        const std::string plain = round % 2 ? "ACGT\n\n\r" : "ACGTNacgtnACGTN\n\r";
        const std::string special = round % 5 ? std::string(">@\0", 3) : kLookalikes;
        size_t size = kBlockReach + random() % 700;
        std::vector<char> text = random_bytes(random, size, plain, special, 500);
        char m1 = '>', m2 = round % 3 ? '@' : '>';
        size_t from = random() % 64;
        const char *p = text.data() + from;
        size_t n = size - from;
        size_t room = round % 4 ? 1 + random() % 200 : 1 << 16;

        Taken want = blocks_reference(p, n, m1, m2);
        Taken want_counted = want;
        want_counted.bases.assign(want.bases.size(), '?');
        nb::simd::Usable usable = nb::simd::usable_kernels();
        for (size_t i = 0; i < usable.count; i++) {
            const Kernels *set = usable.sets[i];
            ASSERT_EQ(packed(*set, p, n, m1, m2, room), want) << set->name << " round " << round;
            ASSERT_EQ(counted(*set, p, n, m1, m2), want_counted) << set->name << " round " << round;
        }
    }
}

// ---- counting ------------------------------------------------------------

struct Letters {
    uint64_t a = 0, c = 0, g = 0, t = 0, n = 0;
    bool operator==(const Letters &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Letters &l)
{
    return out << l.a << " " << l.c << " " << l.g << " " << l.t << " " << l.n;
}

Letters letters_reference(const char *p, size_t n)
{
    Letters l;
    for (size_t i = 0; i < n; i++) {
        switch (p[i]) {
        case 'a': case 'A': l.a++; break;
        case 'c': case 'C': l.c++; break;
        case 'g': case 'G': l.g++; break;
        case 't': case 'T': l.t++; break;
        case 'n': case 'N': l.n++; break;
        default: break;
        }
    }
    return l;
}

Letters letters_of(const nb_base_tally_t &tally)
{
    nb_base_tally_t done = tally;
    nb_count_bases_finish(&done);
    return {done.a, done.c, done.g, done.t, done.n};
}

// Counts text with the set's kernel in pieces cut at random places, each
// piece copied to storage of its exact size.
Letters counted_in_pieces(const Kernels &set, const std::vector<char> &text, std::mt19937 &random)
{
    nb_base_tally_t tally = {};
    size_t at = 0;
    while (at < text.size()) {
        size_t piece = random() % 4 == 0 ? random() % 40 : random() % (text.size() - at + 1);
        piece = std::min(piece, text.size() - at);
        std::vector<char> bytes(text.begin() + static_cast<ptrdiff_t>(at),
                                text.begin() + static_cast<ptrdiff_t>(at + piece));
        set.count_bases(&tally, bytes.data(), bytes.size());
        at += piece;
        // Finishing midway changes nothing but where the counts wait.
        if (random() % 8 == 0)
            nb_count_bases_finish(&tally);
    }
    return letters_of(tally);
}

TEST(Simd, CountBasesAsTheTwinAndByteByByte)
{
    std::mt19937 random(13);
    // Letters of both cases, their neighbours ('@' and '`' fold onto
    // nothing), and bytes whose low bits or folded case are those of a
    // letter: 0x01 (a - 0x60), 0xc1, 0xe1.
    const std::string plain = "ACGTNacgtnRYKMBDHVUuXx-.*";
    const std::string special = std::string("@`\0\n\r\x01\xc1\xe1\xc3\xee", 10);
    for (int round = 0; round < 1500; round++) {
        // Now and then longer than 255 steps of 16 bytes, so that the byte
        // counters must be added up on the way.
        size_t size = random() % (round % 10 == 0 ? 20000 : 600);
        std::vector<char> text = random_bytes(random, size, plain, special, 1 + static_cast<unsigned>(random() % 20));
        Letters want = letters_reference(text.data(), text.size());
        ASSERT_EQ(counted_in_pieces(twins(), text, random), want) << "round " << round;
        for (const Kernels *set : vector_sets())
            ASSERT_EQ(counted_in_pieces(*set, text, random), want) << set->name << " round " << round;
    }
}

TEST(Simd, CountNewlinesAsTheTwin)
{
    std::mt19937 random(17);
    for (int round = 0; round < 1500; round++) {
        // Past 255 steps of 16 bytes too, and lines of every density.
        size_t size = random() % (round % 10 == 0 ? 20000 : 600);
        std::vector<char> text = random_bytes(random, size, "ACGT\t", std::string("\n\r\0", 3) + kLookalikes,
                                              1 + static_cast<unsigned>(random() % 100));
        size_t from = size ? random() % size : 0;
        uint64_t want = 0;
        for (size_t i = from; i < size; i++)
            want += text[i] == '\n';
        ASSERT_EQ(twins().count_newlines(text.data() + from, size - from), want) << "round " << round;
        for (const Kernels *set : vector_sets())
            ASSERT_EQ(set->count_newlines(text.data() + from, size - from), want) << set->name << " round " << round;
    }
    // Every byte a line end, past where byte-wide counters would wrap.
    std::vector<char> newlines(16 * 300 + 7, '\n');
    nb::simd::Usable usable = nb::simd::usable_kernels();
    for (size_t i = 0; i < usable.count; i++)
        EXPECT_EQ(usable.sets[i]->count_newlines(newlines.data(), newlines.size()), newlines.size()) << usable.sets[i]->name;
}

// The public calls, through whichever set this process runs.
TEST(Simd, PublicCounting)
{
    const std::string reads = "ACGTNacgtn\nRYxx--@@" + std::string(5000, 'g') + "TTTT";
    nb_base_tally_t tally = {};
    // A read at a time, as a FASTQ streams in.
    for (size_t at = 0; at < reads.size(); at += 150)
        nb_count_bases(&tally, reads.data() + at, std::min<size_t>(150, reads.size() - at));
    nb_count_bases_finish(&tally);
    EXPECT_EQ(Letters({tally.a, tally.c, tally.g, tally.t, tally.n}), Letters({2, 2, 5002, 6, 2}));
    // Finished twice, and counting on after it.
    nb_count_bases_finish(&tally);
    nb_count_bases(&tally, "a", 1);
    nb_count_bases(&tally, nullptr, 0);
    nb_count_bases_finish(&tally);
    EXPECT_EQ(Letters({tally.a, tally.c, tally.g, tally.t, tally.n}), Letters({3, 2, 5002, 6, 2}));

    EXPECT_EQ(nb_count_newlines("", 0), 0u);
    EXPECT_EQ(nb_count_newlines("\n\n\r\n", 4), 3u);
    std::string calls;
    for (int i = 0; i < 1000; i++)
        calls += "1\t" + std::to_string(i) + "\t.\tA\tC\t.\tPASS\t.\n";
    EXPECT_EQ(nb_count_newlines(calls.data(), calls.size()), 1000u);
}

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
