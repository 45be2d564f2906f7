// norbel genome access: which record serves a seqid, the bases of every
// line layout, a samtools index used or, when it does not hold, dropped,
// and a compressed genome read forward and opened again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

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
    uint32_t state = 12345;
    for (const Shape &shape : shapes) {
        text.append(">r").append(std::to_string(bases.size()));
        text.append(" ").append(shape.name).append(shape.line_end);
        std::string seq;
        for (int width : shape.widths) {
            for (int i = 0; i < width; i++) {
                state = state * 1103515245u + 12345u;
                seq += "ACGT"[(state >> 16) & 3];
                text += seq.back();
            }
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

// A gzip genome is read forward; a record already passed is reached by
// opening the file again.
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

}  // namespace
