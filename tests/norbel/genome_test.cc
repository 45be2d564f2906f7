// norbel genome access: which record serves a seqid, the bases of every
// line layout, a samtools index used or, when it does not hold, dropped,
// and a compressed genome read forward and opened again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <htslib/bgzf.h>

#include "compat.h"
#include "norbel.h"
#include "program_runner.h"
#include "quorix.h"

namespace {

// The stretch first..last of the sequence in use, or "<error>".
std::string fetch(nb_genome_t *genome, int64_t first, int64_t last)
{
    const char *bases;
    size_t len;
    if (nb_genome_fetch(genome, first, last, &bases, &len) != NB_RECORD)
        return "<error>";
    return std::string(bases, len);
}

// The whole sequence that serves seqid, "<none>" when none does.
std::string sequence(nb_genome_t *genome, const std::string &seqid)
{
    int status = nb_genome_find(genome, seqid.c_str());
    if (status != NB_RECORD)
        return status == NB_END ? "<none>" : "<error>";
    return fetch(genome, 1, nb_genome_length(genome));
}

// Bases first..last of the sequence that serves seqid.
std::string fetch_of(nb_genome_t *genome, const std::string &seqid, int64_t first, int64_t last)
{
    int status = nb_genome_find(genome, seqid.c_str());
    if (status != NB_RECORD)
        return status == NB_END ? "<none>" : "<error>";
    return fetch(genome, first, last);
}

struct Lookup {
    std::string seqid, bases;
};

// Looks every seqid up in turn, then every stretch of the first found one.
void check_lookups(nb_genome_t *genome, const std::vector<Lookup> &lookups)
{
    for (const Lookup &l : lookups)
        EXPECT_EQ(l.bases, sequence(genome, l.seqid)) << "seqid " << l.seqid;
    for (const Lookup &l : lookups) {
        if (l.bases.empty() || l.bases[0] == '<')
            continue;
        ASSERT_EQ(NB_RECORD, nb_genome_find(genome, l.seqid.c_str()));
        const int64_t n = static_cast<int64_t>(l.bases.size());
        for (int64_t first = 1; first <= n; first++)
            for (int64_t last = first; last <= n; last++)
                ASSERT_EQ(l.bases.substr(first - 1, last - first + 1), fetch(genome, first, last))
                    << l.seqid << ":" << first << "-" << last;
        return;
    }
}

// text as bgzip with its .gzi, a block every step bytes, so that the
// index has entries to seek by.
void write_bgzip(const std::string &path, const std::string &text, size_t step)
{
    BGZF *out = bgzf_open(path.c_str(), "w");
    ASSERT_NE(nullptr, out);
    ASSERT_EQ(0, bgzf_index_build_init(out));
    for (size_t at = 0; at < text.size(); at += step) {
        const std::string piece = text.substr(at, step);
        ASSERT_EQ(static_cast<ssize_t>(piece.size()), bgzf_write(out, piece.data(), piece.size()));
        ASSERT_EQ(0, bgzf_flush(out));
    }
    ASSERT_EQ(0, bgzf_index_dump(out, path.c_str(), ".gzi"));
    ASSERT_EQ(0, bgzf_close(out));
}

// Which record serves a seqid: the one of that name, of several the first
// that holds bases (as samtools faidx indexes them), else the first whose
// name begins with it.  Each seqid gets one answer for the whole run, read
// through a samtools .fai (also one dropped midway), scanned, or read
// forward from gzip.
TEST(Genome, WhichRecordServes)
{
    const std::string dir = progtest::scratch_dir();
    struct Served {
        std::string seqid, bases; // "<none>": no record serves it
        int by_prefix;
    };
    struct Genome {
        std::string name, text, fai; // fai as samtools faidx writes it
        std::vector<Served> lookups;
    } genomes[] = {
        // The .fai holds b and the second a: a name not in it drops it,
        // and the scan must then serve a as the index did.
        {"first copy empty", ">a\n>b\nGG\n>a\nCCCC\n", "b\t2\t6\t2\t3\na\t4\t12\t4\t5\n",
         {{"a", "CCCC", 0}, {"zz", "<none>", 0}, {"a", "CCCC", 0}, {"b", "GG", 0}}},
        {"first copy empty, next to it", ">a\n>a\nCCCC\n>b\nG\n", "a\t4\t6\t4\t5\nb\t1\t14\t1\t2\n",
         {{"b", "G", 0}, {"a", "CCCC", 0}, {"zz", "<none>", 0}, {"a", "CCCC", 0}}},
        {"both copies hold bases", ">a\nTT\n>a\nCCCC\n", "a\t2\t3\t2\t3\n",
         {{"a", "TT", 0}, {"zz", "<none>", 0}, {"a", "TT", 0}}},
        {"no copy holds bases", ">a\n>b\nGG\n>a\n", "",
         {{"a", "", 0}, {"b", "GG", 0}, {"a", "", 0}}},
        // By prefix: 1 at the seqid's first lookup, 2 at later ones.
        {"by prefix", ">chr10\nAC\n>chr1\nGG\n>chrUn_7 x\nTT\n",
         "chr10\t2\t7\t2\t3\nchr1\t2\t16\t2\t3\nchrUn_7\t2\t30\t2\t3\n",
         {{"chr1", "GG", 0}, {"chrUn", "TT", 1}, {"chr", "AC", 1}, {"chr2", "<none>", 0},
          {"chrUn", "TT", 2}, {"chrUn_7", "TT", 0}, {"chr", "AC", 2}}},
    };
    for (const Genome &g : genomes) {
        for (const std::string way : {"fai", "scan", "gzip"}) {
            if (way == "fai" && g.fai.empty())
                continue;
            SCOPED_TRACE(g.name + ", " + way);
            std::string path = dir + "/" + way + ".fa";
            progtest::write_file(path, g.text);
            if (way == "fai")
                progtest::write_file(path + ".fai", g.fai);
            if (way == "gzip") {
                ASSERT_EQ(0, std::system(("gzip -f '" + path + "'").c_str()));
                path += ".gz";
            }
            nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
            ASSERT_NE(nullptr, genome);
            for (const Served &l : g.lookups) {
                EXPECT_EQ(l.bases, sequence(genome, l.seqid)) << "seqid " << l.seqid;
                EXPECT_EQ(l.by_prefix, nb_genome_by_prefix(genome)) << "seqid " << l.seqid;
            }
            nb_genome_close(genome);
        }
    }
}

// Every layout a FASTA file may have, each read as the joined lines.
TEST(Genome, Layouts)
{
    const std::string dir = progtest::scratch_dir();
    struct Layout {
        std::string name, text;
        std::vector<Lookup> lookups;
    } layouts[] = {
        {"fixed width, chr10 before chr1",
         ">chr10 long\nAAAAC\nCCCGG\nT\n>chr1\nACGTA\nCGTAC\n>chrUn_7 x\nGGGTT\n",
         {{"chr1", "ACGTACGTAC"}, {"chr10", "AAAACCCCGGT"}, {"chrUn", "GGGTT"},
          {"chr", "AAAACCCCGGT"}, {"chr2", "<none>"}}},
        {"lines of several widths, blank lines",
         "\n\n>a\nACG\nTACGTA\n\nCC\n>b\n\nGGG\nT\n>c\n>d\nAC",
         {{"a", "ACGTACGTACC"}, {"b", "GGGT"}, {"c", ""}, {"d", "AC"}}},
        {"CRLF line ends", ">a x\r\nACGT\r\nACGT\r\nAC\r\n>b\r\nTT\r\n",
         {{"a", "ACGTACGTAC"}, {"b", "TT"}}},
        {"a CR inside a line is a base", ">a\nAC\rG\nTTT\n", {{"a", "AC\rGTTT"}}},
        {"one line, no final newline", ">a\nACGTACGTAC", {{"a", "ACGTACGTAC"}}},
    };
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string path = dir + "/genome.fa";
        progtest::write_file(path, layout.text);
        nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
        ASSERT_NE(nullptr, genome);
        EXPECT_EQ(NB_RECORD, nb_genome_check(genome));
        EXPECT_EQ(NB_GENOME_SCAN, nb_genome_access(genome));
        check_lookups(genome, layout.lookups);
        nb_genome_close(genome);
    }
}

// Sequences of many lines, as assemblies have them, so that the index scan
// takes lines a block at a time: a line of another width anywhere in a
// record must make its stretches come out right all the same.
TEST(Genome, LongRecordLayouts)
{
    const std::string dir = progtest::scratch_dir();
    struct Shape {
        std::string name;
        std::vector<int> widths;  // 0: a blank line
        const char *line_end;
    } shapes[] = {
        {"fixed, short last line", {60, 60, 60, 60, 60, 60, 60, 20}, "\n"},
        {"fixed, CRLF", {60, 60, 60, 60, 60, 60, 33}, "\r\n"},
        {"a short line inside", {60, 60, 60, 30, 60, 60, 60, 60}, "\n"},
        {"a long line inside", {60, 60, 60, 61, 60, 60, 60}, "\n"},
        {"a blank line inside", {60, 60, 60, 0, 60, 60, 60}, "\n"},
        {"full last line", {70, 70, 70, 70, 70, 70, 70}, "\n"},
        {"short lines after a short one", {60, 60, 60, 60, 40, 40, 40, 40}, "\n"},
    };
    std::string text;
    std::vector<std::string> bases;
    unsigned state = 12345;
    for (const Shape &shape : shapes) {
        text.append(">r").append(std::to_string(bases.size()));
        text.append(" ").append(shape.name).append(shape.line_end);
        std::string seq;
        for (int width : shape.widths) {
            const std::string line = progtest::random_bases(width, &state);
            seq += line;
            text += line;
            text += shape.line_end;
        }
        bases.push_back(seq);
    }
    const std::string path = dir + "/long.fa";
    progtest::write_file(path, text);
    nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
    ASSERT_NE(nullptr, genome);
    EXPECT_EQ(NB_RECORD, nb_genome_check(genome));
    // The last record first: the scan passes every other one to reach it.
    for (size_t k = bases.size(); k-- > 0;) {
        SCOPED_TRACE(shapes[k].name);
        std::string seqid = "r";
        seqid += std::to_string(k);
        ASSERT_EQ(bases[k], sequence(genome, seqid));
        const int64_t n = static_cast<int64_t>(bases[k].size());
        for (int64_t first = 1; first <= n; first += 7)
            for (int64_t last = first; last <= n; last += (last < first + 130 ? 1 : 11))
                ASSERT_EQ(bases[k].substr(first - 1, last - first + 1), fetch(genome, first, last))
                    << seqid << ":" << first << "-" << last;
    }
    nb_genome_close(genome);
}

// A .fai that holds is used as it is; one that does not is dropped, and
// the bases are those of the file whatever it says.
TEST(Genome, SamtoolsIndex)
{
    const std::string dir = progtest::scratch_dir();
    const std::string text = ">chr10 long\nAAAAC\nCCCGG\nT\n>chr1\nACGTA\nCGTAC\n>chrUn_7 x\nGGGTT\n";
    const std::string valid = "chr10\t11\t12\t5\t6\nchr1\t10\t32\t5\t6\nchrUn_7\t5\t55\t5\t6\n";
    const std::vector<Lookup> lookups = {{"chr1", "ACGTACGTAC"}, {"chr10", "AAAACCCCGGT"},
                                         {"chrUn", "GGGTT"}, {"chr2", "<none>"}};
    struct Index {
        std::string name, fai;
        bool stale;
        int access; // after the lookups
    } indexes[] = {
        {"valid", valid, false, NB_GENOME_FAI},
        {"stale", valid, true, NB_GENOME_SCAN},
        {"offset one byte off", "chr10\t11\t12\t5\t6\nchr1\t10\t33\t5\t6\nchrUn_7\t5\t55\t5\t6\n",
         false, NB_GENOME_SCAN},
        {"other line width", "chr10\t11\t12\t5\t6\nchr1\t10\t32\t4\t5\nchrUn_7\t5\t55\t5\t6\n",
         false, NB_GENOME_SCAN},
        {"too long a sequence", "chr10\t12\t12\t5\t6\nchr1\t10\t32\t5\t6\nchrUn_7\t5\t55\t5\t6\n",
         false, NB_GENOME_SCAN},
        {"names swapped", "chr1\t11\t12\t5\t6\nchr10\t10\t32\t5\t6\nchrUn_7\t5\t55\t5\t6\n", false,
         NB_GENOME_SCAN},
        {"a record left out", "chr10\t11\t12\t5\t6\nchrUn_7\t5\t55\t5\t6\n", false,
         NB_GENOME_SCAN},
        {"not an index", "chr10 11 12 5 6\n", false, NB_GENOME_SCAN},
        {"FASTQ index", "chr10\t11\t12\t5\t6\t30\n", false, NB_GENOME_SCAN},
    };
    for (const Index &index : indexes) {
        SCOPED_TRACE(index.name);
        const std::string path = dir + "/genome.fa";
        progtest::write_file(path, text);
        progtest::write_file(path + ".fai", index.fai);
        if (index.stale) {
            ASSERT_EQ(0, std::system(("touch -d '2001-01-01' '" + path + ".fai'").c_str()));
        }
        nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
        ASSERT_NE(nullptr, genome);
        check_lookups(genome, lookups);
        EXPECT_EQ(index.access, nb_genome_access(genome));
        nb_genome_close(genome);
        EXPECT_EQ(index.fai, progtest::read_file(path + ".fai")) << "the index was changed";
    }
}

// A bgzip genome with its .fai and .gzi (offsets of the text, as for a
// plain file) is read through them; an index that does not fit is
// dropped for reading forward, and says why once.
TEST(Genome, BgzipIndex)
{
    const std::string dir = progtest::scratch_dir();
    const std::string text = ">chr10 long\nAAAAC\nCCCGG\nT\n>chr1\nACGTA\nCGTAC\n>chrUn_7 x\nGGGTT\n";
    const std::string valid = "chr10\t11\t12\t5\t6\nchr1\t10\t32\t5\t6\nchrUn_7\t5\t55\t5\t6\n";
    const std::vector<Lookup> lookups = {{"chr1", "ACGTACGTAC"}, {"chr10", "AAAACCCCGGT"},
                                         {"chrUn", "GGGTT"}, {"chr2", "<none>"}};
    const std::string path = dir + "/genome.fa.gz";
    // Three blocks, so that the .gzi has entries to seek by.
    ASSERT_NO_FATAL_FAILURE(write_bgzip(path, text, 20));
    const std::string gzi = progtest::read_file(path + ".gzi");
    const std::string fai_misfit = path + ".fai does not fit the genome (";
    const std::string tail = "; the genome is read from its start";
    struct Index {
        std::string name, fai, gzi;
        bool stale;
        int access;          // after the lookups
        std::string warning; // its beginning
    } indexes[] = {
        {"valid", valid, gzi, false, NB_GENOME_FAI, ""},
        {"stale", valid, gzi, true, NB_GENOME_STREAM,
         path + ".fai is older than the genome" + tail},
        {"offset one byte off", "chr10\t11\t12\t5\t6\nchr1\t10\t33\t5\t6\nchrUn_7\t5\t55\t5\t6\n",
         gzi, false, NB_GENOME_STREAM, fai_misfit},
        {"names swapped", "chr1\t11\t12\t5\t6\nchr10\t10\t32\t5\t6\nchrUn_7\t5\t55\t5\t6\n", gzi,
         false, NB_GENOME_STREAM, fai_misfit},
        {"a record left out", "chr10\t11\t12\t5\t6\nchrUn_7\t5\t55\t5\t6\n", gzi, false,
         NB_GENOME_STREAM, fai_misfit},
        {"sequence past the end", "chr10\t11\t12\t5\t6\nchr1\t10\t32\t5\t6\nchrUn_7\t9\t55\t5\t6\n",
         gzi, false, NB_GENOME_STREAM, path + ".fai is not a samtools index of the genome" + tail},
        {".gzi cut short", valid, gzi.substr(0, gzi.size() - 3), false, NB_GENOME_STREAM,
         path + ".gzi cannot be read as a BGZF index (cut short or damaged)" + tail},
        {".gzi without its last block", valid, gzi.substr(0, gzi.size() - 16), false,
         NB_GENOME_STREAM, path + ".gzi cannot be read as a BGZF index (cut short or damaged)" + tail},
    };
    for (const Index &index : indexes) {
        SCOPED_TRACE(index.name);
        progtest::write_file(path + ".fai", index.fai);
        progtest::write_file(path + ".gzi", index.gzi);
        if (index.stale) {
            ASSERT_EQ(0, std::system(("touch -d '2001-01-01' '" + path + ".fai'").c_str()));
        }
        nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
        ASSERT_NE(nullptr, genome);
        check_lookups(genome, lookups);
        EXPECT_EQ(index.access, nb_genome_access(genome));
        const char *warning = nb_genome_warning(genome);
        if (index.warning.empty()) {
            EXPECT_EQ(nullptr, warning);
        } else {
            ASSERT_NE(nullptr, warning);
            EXPECT_EQ(index.warning, std::string(warning).substr(0, index.warning.size()));
            EXPECT_EQ(nullptr, nb_genome_warning(genome)) << "a warning said twice";
        }
        nb_genome_close(genome);
        EXPECT_EQ(index.fai, progtest::read_file(path + ".fai")) << "the index was changed";
    }
}

// Every entry of a .gzi is checked before a seek uses it: one that is
// wrong in any way (its block or its text offset moved, out of order,
// past the file) gives the documented warning and a forward read, never
// wrong bases, and never htslib's abort on a block that does not hold
// the offset sought.
TEST(Genome, EveryGziEntryChecked)
{
    const std::string dir = progtest::scratch_dir();
    const std::string text = ">chr10 long\nAAAAC\nCCCGG\nT\n>chr1\nACGTA\nCGTAC\n>chrUn_7 x\nGGGTT\n";
    const std::string fai = "chr10\t11\t12\t5\t6\nchr1\t10\t32\t5\t6\nchrUn_7\t5\t55\t5\t6\n";
    const std::vector<Lookup> lookups = {{"chr1", "ACGTACGTAC"}, {"chr10", "AAAACCCCGGT"},
                                         {"chrUn_7", "GGGTT"}};
    const std::string path = dir + "/genome.fa.gz";
    // A block every few bytes: many entries, each a seek's first choice
    // for some stretch.
    ASSERT_NO_FATAL_FAILURE(write_bgzip(path, text, 7));
    const std::string gzi = progtest::read_file(path + ".gzi");
    const size_t entries = (gzi.size() - 8) / 16;
    ASSERT_GE(entries, 8u);
    auto field = [](const std::string &index, size_t at) {
        uint64_t v = 0;
        for (int b = 7; b >= 0; b--)
            v = v << 8 | static_cast<unsigned char>(index[at + static_cast<size_t>(b)]);
        return v;
    };
    auto with_field = [](std::string index, size_t at, uint64_t v) {
        for (int b = 0; b < 8; b++, v >>= 8)
            index[at + static_cast<size_t>(b)] = static_cast<char>(v & 0xff);
        return index;
    };
    struct Mutant {
        std::string name, gzi;
    };
    std::vector<Mutant> mutants;
    for (size_t e = 0; e < entries; e++) {
        for (size_t f = 0; f < 2; f++) {
            const size_t at = 8 + 16 * e + 8 * f;
            const uint64_t v = field(gzi, at);
            const std::string where = "entry " + std::to_string(e) + (f ? " text " : " file ");
            for (const auto &[how, to] : std::vector<std::pair<std::string, uint64_t>>{
                     {"+1", v + 1}, {"-1", v - 1}, {"0", 0}, {"half", v / 2}, {"double", v * 2},
                     {"far", v + (uint64_t{1} << 40)}})
                mutants.push_back({where + how, with_field(gzi, at, to)});
        }
        if (e + 1 < entries) // two entries swapped
            mutants.push_back({"entries " + std::to_string(e) + " and after swapped",
                               gzi.substr(0, 8 + 16 * e) + gzi.substr(8 + 16 * (e + 1), 16) +
                                   gzi.substr(8 + 16 * e, 16) + gzi.substr(8 + 16 * (e + 2))});
    }
    const std::string tail = "; the genome is read from its start";
    for (const Mutant &m : mutants) {
        SCOPED_TRACE(m.name);
        progtest::write_file(path + ".fai", fai);
        progtest::write_file(path + ".gzi", m.gzi);
        nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
        ASSERT_NE(nullptr, genome);
        check_lookups(genome, lookups);
        const char *warning = nb_genome_warning(genome);
        if (nb_genome_access(genome) != NB_GENOME_FAI) {
            ASSERT_NE(nullptr, warning) << "an index dropped without a word";
            const std::string said = warning;
            EXPECT_EQ(0u, said.find(path + ".")) << said;
            EXPECT_EQ(tail, said.substr(said.size() - tail.size())) << said;
        }
        nb_genome_close(genome);
    }
}

// What lies beside the genome under the index's name is looked at without
// waiting and without reading more than an index of it could be: a FIFO
// (whose open would wait for a writer) and a sparse file of 1000 MB are
// passed over, and the genome scanned.
TEST(GenomeDeathTest, IndexThatIsNoIndex)
{
    const std::string dir = progtest::scratch_dir();
    const std::string path = dir + "/genome.fa";
    progtest::write_file(path, ">a\nACGT\n");
    ASSERT_EQ(0, mkfifo((path + ".fai").c_str(), 0600));
    // A child, so that an open that waits is ended by the alarm.
    EXPECT_EXIT(
        {
            alarm(30);
            nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
            bool scanned = genome != nullptr && nb_genome_access(genome) == NB_GENOME_SCAN &&
                           sequence(genome, "a") == "ACGT";
            nb_genome_close(genome);
            std::exit(scanned ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The bytes this process has read so far, -1 where it cannot be told.
long long bytes_read()
{
    FILE *io = std::fopen("/proc/self/io", "r");
    if (io == nullptr)
        return -1;
    long long rchar = -1;
    if (std::fscanf(io, "rchar: %lld", &rchar) != 1)
        rchar = -1;
    std::fclose(io);
    return rchar;
}

TEST(Genome, IndexFarLargerThanItsGenome)
{
    if (bytes_read() < 0)
        GTEST_SKIP() << "no /proc/self/io to count the bytes read";
    const std::string dir = progtest::scratch_dir();
    const std::string path = dir + "/genome.fa", fai = path + ".fai";
    std::string text = ">a\n";
    for (int i = 0; i < 50; i++)
        text += std::string(60, "ACGT"[i % 4]) + "\n";
    progtest::write_file(path, text);
    // A true index of the genome, then holes to 1000 MB.
    progtest::write_file(fai, "a\t3000\t3\t60\t61\n");
    ASSERT_EQ(0, truncate(fai.c_str(), 1000LL << 20));
    const long long before = bytes_read();
    nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
    ASSERT_NE(nullptr, genome);
    EXPECT_EQ(NB_GENOME_SCAN, nb_genome_access(genome));
    EXPECT_EQ(std::string(60, 'G'), fetch_of(genome, "a", 121, 180));
    EXPECT_LT(bytes_read() - before, 1LL << 20) << "the index was read";
    nb_genome_close(genome);
}

// A gzip genome is read forward; a record already passed is reached by
// seeking back in its text.
TEST(Genome, Compressed)
{
    const std::string dir = progtest::scratch_dir();
    const std::string path = dir + "/genome.fa", gz = path + ".gz";
    progtest::write_file(path, ">a\nAAAA\nCC\n>b\nGGG\n>ab\nTTTT\n");
    ASSERT_EQ(0, std::system(("gzip -c '" + path + "' > '" + gz + "'").c_str()));
    nb_genome_t *genome = nb_genome_open(gz.c_str(), qx_fopen);
    ASSERT_NE(nullptr, genome);
    EXPECT_EQ(NB_RECORD, nb_genome_check(genome));
    EXPECT_EQ(NB_GENOME_STREAM, nb_genome_access(genome));
    check_lookups(genome, {{"b", "GGG"}, {"a", "AAAACC"}, {"ab", "TTTT"}, {"x", "<none>"},
                           {"a", "AAAACC"}});
    ASSERT_EQ(NB_RECORD, nb_genome_find(genome, "a"));
    EXPECT_STREQ("a", nb_genome_name(genome));
    EXPECT_EQ(6, nb_genome_length(genome));
    nb_genome_close(genome);
}

// Records of a compressed genome asked for back and forth, in every
// format: each is reached again by seeking to its bases, through the
// places kept in blocks and members, and reads as the file holds it.
TEST(Genome, CompressedBackAndForth)
{
    const std::string dir = progtest::scratch_dir();
    const std::string path = dir + "/back-and-forth.fa";
    std::vector<std::string> names, bases;
    std::string text;
    unsigned x = 3;
    for (int k = 0; k < 40; k++) {
        names.push_back("chr" + std::to_string(k));
        const std::string seq = progtest::random_bases(20000 + k * 3000, &x);
        text += ">" + names.back() + " record " + std::to_string(k) + "\n";
        for (size_t at = 0; at < seq.size(); at += 60)
            text += seq.substr(at, 60) + "\n";
        bases.push_back(seq);
    }
    for (const char *tool : {"gzip", "bzip2 -1", "xz -T2 -1 --block-size=256KiB", "zstd -q"}) {
        SCOPED_TRACE(tool);
        const std::string packed = path + ".packed";
        progtest::write_file(packed, progtest::compressed(text, tool));
        nb_genome_t *genome = nb_genome_open(packed.c_str(), qx_fopen);
        ASSERT_NE(nullptr, genome);
        EXPECT_EQ(NB_GENOME_STREAM, nb_genome_access(genome));
        for (int step = 0; step < 60; step++) {
            // From the last record to the first and between, in turn.
            const size_t k = step % 3 == 0 ? names.size() - 1 : step % 3 == 1 ? 0 : step * 7 % names.size();
            ASSERT_EQ(bases[k], sequence(genome, names[k])) << names[k];
        }
        nb_genome_close(genome);
    }
}

// What is wrong with a genome is told before any lookup, or by the fetch
// that meets it.
TEST(Genome, Errors)
{
    const std::string dir = progtest::scratch_dir();
    const std::string path = dir + "/genome.fa";

    errno = 0;
    EXPECT_EQ(nullptr, nb_genome_open((dir + "/none.fa").c_str(), qx_fopen));
    EXPECT_EQ(ENOENT, errno);

    struct {
        std::string name, text;
        int status;
    } checks[] = {
        {"empty", "", NB_END},
        {"blank lines only", "\n\r\n", NB_END},
        {"text before the first record", "ACGT\n>a\nAC\n", NB_ERR_FORMAT},
        {"a record", "\n>a\nAC\n", NB_RECORD},
    };
    for (const auto &c : checks) {
        SCOPED_TRACE(c.name);
        progtest::write_file(path, c.text);
        nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
        ASSERT_NE(nullptr, genome);
        EXPECT_EQ(c.status, nb_genome_check(genome));
        nb_genome_close(genome);
    }

    progtest::write_file(path, std::string(">a\nAC\nG", 8) + std::string(1, '\0') + "T\n");
    nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
    ASSERT_NE(nullptr, genome);
    ASSERT_EQ(NB_RECORD, nb_genome_find(genome, "a"));
    EXPECT_EQ("AC", fetch(genome, 1, 2));
    const char *bases;
    size_t len = 9;
    EXPECT_EQ(NB_ERR_FORMAT, nb_genome_fetch(genome, 2, 4, &bases, &len));
    EXPECT_EQ(0u, len);
    nb_genome_close(genome);
}

// What a failed call leaves in the genome's where: "line N: cause", or the
// cause alone (line 0) when no line is to blame.
std::string where_of(const nb_genome_t *genome)
{
    const nb_where_t *where = nb_genome_where(genome);
    return (where->error_line ? "line " + std::to_string(where->error_line) + ": " : "") +
           where->cause;
}

// Every error names its line and cause, whichever way the genome is read:
// a plain file scanned, a plain file through its .fai, a gzip file read
// forward; a call that succeeds clears them.
TEST(Genome, ErrorsTellWhereAndWhy)
{
    const std::string dir = progtest::scratch_dir();
    const std::string nul(1, '\0');
    struct Case {
        std::string name, text, fai;
        bool gzip;
        std::string seqid; // looked up; then first..last fetched
        int64_t first, last;
        int status;        // of the check, the lookup or the fetch that fails
        std::string where;
    } cases[] = {
        {"text first, plain", "\n\nACGT\n>a\nAC\n", "", false, "a", 1, 2, NB_ERR_FORMAT,
         "line 3: text before the first '>' header"},
        {"text first, gzip", "\r\nACGT\n>a\nAC\n", "", true, "a", 1, 2, NB_ERR_FORMAT,
         "line 2: text before the first '>' header"},
        {"NUL, lines of one width", ">x\nAC\n>a\nACGT\nAC" + nul + "T\nGG\n", "", false, "a", 2, 7,
         NB_ERR_FORMAT, "line 5: NUL byte in sequence a"},
        {"NUL, lines of several widths", ">a\nACG\n\nTTTTT\nA" + nul + "\n", "", false, "a", 1, 10,
         NB_ERR_FORMAT, "line 5: NUL byte in sequence a"},
        {"NUL after CRLF line ends", ">a\r\nAC\r\nG" + nul + "\r\n", "", false, "a", 3, 4,
         NB_ERR_FORMAT, "line 3: NUL byte in sequence a"},
        {"NUL through a .fai", ">x\nAC\n>a\nACGT\nAC" + nul + "T\n", "x\t2\t3\t2\t3\na\t8\t9\t4\t5\n",
         false, "a", 7, 7, NB_ERR_FORMAT, "line 5: NUL byte in sequence a"},
        {"NUL, gzip", ">x\nAC\n>a\nACGT\n" + nul + "C\nGG\n", "", true, "a", 1, 6, NB_ERR_FORMAT,
         "line 5: NUL byte in sequence a"},
        {"NUL outside the stretch, gzip", ">a\nACGT\n" + nul + "C\n", "", true, "a", 1, 4, NB_RECORD,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/where.fa";
        progtest::write_file(path, c.text);
        std::remove((path + ".fai").c_str());
        if (!c.fai.empty())
            progtest::write_file(path + ".fai", c.fai);
        if (c.gzip) {
            ASSERT_EQ(0, std::system(("gzip -f '" + path + "'").c_str()));
            path += ".gz";
        }
        nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
        ASSERT_NE(nullptr, genome);
        int status = nb_genome_check(genome);
        if (status == NB_RECORD) {
            status = nb_genome_find(genome, c.seqid.c_str());
            EXPECT_EQ(NB_RECORD, status);
            EXPECT_EQ("", where_of(genome));
        }
        if (status == NB_RECORD) {
            const char *bases;
            size_t len;
            status = nb_genome_fetch(genome, c.first, c.last, &bases, &len);
        }
        EXPECT_EQ(c.status, status);
        if (c.status == NB_ERR_FORMAT) {
            EXPECT_EQ(EINVAL, errno);
        }
        EXPECT_EQ(c.where, where_of(genome));
        // The next call that succeeds leaves no error behind.
        if (status != NB_RECORD && nb_genome_find(genome, c.seqid.c_str()) == NB_RECORD) {
            EXPECT_EQ("", where_of(genome));
        }
        nb_genome_close(genome);
    }
}

// A plain genome cut short during the run says that it changed, whether
// the fetch reads by offset, reads a whole record or goes through a .fai
// dropped on the way, and when the scan meets the end too soon.
TEST(Genome, PlainFileChangedDuringTheRun)
{
    const std::string dir = progtest::scratch_dir();
    const std::string fixed = ">x\nAC\n>a\nACGT\nACGT\nAC\n";
    // Far more than the scan's buffer holds, so that the cut is noticed
    // by reading, not already read before it.
    std::string long_text = ">a\nACGT\n>b\n";
    for (int i = 0; i < 40000; i++)
        long_text += "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT\n";
    long_text += ">c\nTT\n";
    struct Case {
        std::string name, text, fai;
        std::string seqid;    // found before the cut
        off_t cut_to;         // the file's length after it
        std::string then;     // looked up after the cut; empty: a fetch
        int64_t first, last;  // of the fetch
        std::string where;
    } cases[] = {
        {"lines of one width", fixed, "", "a", 20, "", 5, 10,
         "line 3: sequence a changed since it was first read"},
        {"lines of several widths", ">x\nAC\n>a\nACG\nTACGTA\n\nCC\n", "", "a", 16, "", 1, 5,
         "line 3: sequence a changed since it was first read"},
        {"through a .fai", fixed, "x\t2\t3\t2\t3\na\t10\t9\t4\t5\n", "a", 20, "", 5, 10,
         "the file changed since it was first read"},
        {"the scan ends too soon", long_text, "", "a", 14, "c", 0, 0,
         "the file changed since it was first read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/cut.fa";
        std::remove((path + ".fai").c_str());
        progtest::write_file(path, c.text);
        if (!c.fai.empty())
            progtest::write_file(path + ".fai", c.fai);
        nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
        ASSERT_NE(nullptr, genome);
        ASSERT_EQ(NB_RECORD, nb_genome_find(genome, c.seqid.c_str()));
        EXPECT_EQ(c.fai.empty() ? NB_GENOME_SCAN : NB_GENOME_FAI, nb_genome_access(genome));
        ASSERT_EQ(0, truncate(path.c_str(), c.cut_to));
        int status;
        if (c.then.empty()) {
            const char *bases;
            size_t len;
            status = nb_genome_fetch(genome, c.first, c.last, &bases, &len);
        } else {
            status = nb_genome_find(genome, c.then.c_str());
        }
        EXPECT_EQ(NB_ERR_IO, status);
        EXPECT_EQ(EIO, errno);
        EXPECT_EQ(c.where, where_of(genome));
        nb_genome_close(genome);
    }
}

// A plain genome rewritten in place during the run, to the same length
// with its line breaks where they were, is not read as if it were the
// file first read: its modification time tells.
TEST(Genome, PlainFileRewrittenInPlace)
{
    const std::string dir = progtest::scratch_dir();
    const std::string text = ">x\nAC\n>a\nACGT\nACGT\nAC\n";
    struct Case {
        std::string name, text, fai;
        std::string where;
    } cases[] = {
        {"lines of one width", text, "", "line 3: sequence a changed since it was first read"},
        {"lines of several widths", ">x\nAC\n>a\nACG\nTACGTA\n\nCC\n", "",
         "line 3: sequence a changed since it was first read"},
        {"through a .fai", text, "x\t2\t3\t2\t3\na\t10\t9\t4\t5\n",
         "the file changed since it was first read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/rewritten.fa";
        std::remove((path + ".fai").c_str());
        progtest::write_file(path, c.text);
        if (!c.fai.empty())
            progtest::write_file(path + ".fai", c.fai);
        nb_genome_t *genome = nb_genome_open(path.c_str(), qx_fopen);
        ASSERT_NE(nullptr, genome);
        ASSERT_EQ(NB_RECORD, nb_genome_find(genome, "a"));
        struct stat before;
        ASSERT_EQ(0, stat(path.c_str(), &before));
        // Other bases in the same places, a second later.
        std::string other = c.text;
        for (size_t i = c.text.find(">a\n") + 3; i < other.size(); ++i)
            if (other[i] != '\n')
                other[i] = other[i] == 'T' ? 'G' : 'T';
        progtest::write_file(path, other);
        struct timespec later[2] = {before.st_atim, before.st_mtim};
        later[1].tv_sec += 1;
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), later, 0));
        const char *bases;
        size_t len;
        EXPECT_EQ(NB_ERR_IO, nb_genome_fetch(genome, 1, 10, &bases, &len));
        EXPECT_EQ(EIO, errno);
        EXPECT_EQ(0u, len);
        EXPECT_EQ(c.where, where_of(genome));
        nb_genome_close(genome);
    }
}

// A genome read forward that must be read again: from a pipe it cannot
// be, and a file that is gone, or is another file now, says so.
// An opener whose streams read forward only, as a pipe from a command
// would: a genome opens its file again to go back.
FILE *forward_only_open(const char *path, const char *mode)
{
    FILE *inner = qx_fopen(path, mode);
    if (inner == nullptr)
        return nullptr;
    compat::CookieCalls io;
    io.read = [](void *cookie, char *buf, size_t size) -> ssize_t {
        FILE *from = static_cast<FILE *>(cookie);
        size_t got = fread(buf, 1, size, from);
        return got == 0 && ferror(from) ? -1 : static_cast<ssize_t>(got);
    };
    io.close = [](void *cookie) { return fclose(static_cast<FILE *>(cookie)); };
    FILE *outer = compat::open_cookie(inner, mode, io);
    if (outer == nullptr)
        fclose(inner);
    return outer;
}

TEST(Genome, ReadingAgainTellsWhereAndWhy)
{
    const std::string dir = progtest::scratch_dir();
    const std::string text = "\n>a\nAAAA\nCC\n>b\nGGG\n";

    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(ends[1], text.data(), text.size()));
    close(ends[1]);
    const std::string pipe_path = "/dev/fd/" + std::to_string(ends[0]);
    nb_genome_t *genome = nb_genome_open(pipe_path.c_str(), qx_fopen);
    ASSERT_NE(nullptr, genome);
    EXPECT_EQ(NB_GENOME_STREAM, nb_genome_access(genome));
    ASSERT_EQ(NB_RECORD, nb_genome_find(genome, "b"));
    errno = 0;
    EXPECT_EQ(NB_ERR_IO, nb_genome_find(genome, "a"));
    EXPECT_EQ(ESPIPE, errno);
    EXPECT_EQ("line 2: sequence a was passed in a stream that cannot be read again",
              where_of(genome));
    nb_genome_close(genome);
    close(ends[0]);

    const std::string path = dir + "/again.fa", gz = path + ".gz";
    struct {
        std::string name, rewritten; // empty: the file is removed
        std::string where;
    } changes[] = {
        {"gone", "", std::string("") + strerror(ENOENT)},
        {"another length", "\n>a\nAAAA\nC\n>b\nGGG\n",
         "line 2: sequence a changed since it was first read"},
        // Another file under the name is refused before it is read.
        {"a record gone", ">b\nGGG\n", "line 2: sequence a changed since it was first read"},
        {"records gone", "\n", "line 2: sequence a changed since it was first read"},
        {"the same bytes", text, "line 2: sequence a changed since it was first read"},
    };
    for (const auto &change : changes) {
        SCOPED_TRACE(change.name);
        progtest::write_file(path, text);
        ASSERT_EQ(0, std::system(("gzip -nf '" + path + "'").c_str()));
        genome = nb_genome_open(gz.c_str(), forward_only_open);
        ASSERT_NE(nullptr, genome);
        ASSERT_EQ(NB_RECORD, nb_genome_find(genome, "b"));
        std::remove(gz.c_str());
        if (!change.rewritten.empty()) {
            progtest::write_file(path, change.rewritten);
            ASSERT_EQ(0, std::system(("gzip -nf '" + path + "'").c_str()));
        }
        EXPECT_EQ(NB_ERR_IO, nb_genome_find(genome, "a"));
        EXPECT_EQ(change.where, where_of(genome));
        nb_genome_close(genome);
    }

    // A stream that seeks goes back in the file it opened, whatever has
    // become of the name since.
    progtest::write_file(path, text);
    ASSERT_EQ(0, std::system(("gzip -f '" + path + "'").c_str()));
    genome = nb_genome_open(gz.c_str(), qx_fopen);
    ASSERT_NE(nullptr, genome);
    ASSERT_EQ(NB_RECORD, nb_genome_find(genome, "b"));
    std::remove(gz.c_str());
    EXPECT_EQ("AAAACC", sequence(genome, "a"));
    EXPECT_EQ("GGG", sequence(genome, "b"));
    nb_genome_close(genome);
}

}  // namespace
