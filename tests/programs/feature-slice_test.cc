#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>

#include <htslib/bgzf.h>
#include <htslib/faidx.h>

#include "program_runner.h"

using progtest::Case;
using progtest::Stdin;

namespace {

// A bad GFF3 line is named by file, line and cause.
std::string bad_gff3(const std::string &file, int line, const std::string &cause)
{
    return "feature-slice: Error reading GFF3 stream: " + file + ": line " + std::to_string(line) +
           ": " + cause + "\n";
}

// The warning, once per seqid, that the genome has no sequence of that name.
std::string no_sequence(const std::string &seqid, const std::string &fasta, const std::string &names)
{
    return "feature-slice: warning: seqid " + seqid + " is not in " + fasta +
           ", whose first sequences are " + names + ": its features have no sequence\n";
}

// The feature lines of a GFF3 file, each as its columns.
std::vector<std::vector<std::string>> feature_lines(const std::string &path)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(progtest::read_file(path));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> column;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            column.push_back(field);
        rows.push_back(column);
    }
    return rows;
}

// Chromosome chrA of the fixture genome, joined.
const std::string kChrA = "ACGTTGCAACGGATCCTTAGCATGCAATTGCCGGAATTCA";

std::string bases(long start, long end)
{
    return kChrA.substr(start - 1, end - start + 1);
}

// The walk fixture: five genes on chrA, with mRNAs, exons, a CDS, an ncRNA,
// "###" lines, a gene whose children run straight into the next gene, and
// an mRNA without an ID.  Every feature is told apart by type and span.
class WalkFixture {
public:
    WalkFixture()
        : gff3(progtest::fixture("feature-slice/walk.gff3")),
          fasta(progtest::fixture("feature-slice/genome.fa"))
    {
        for (const auto &column : feature_lines(gff3))
            rows_.push_back({column[2], std::stol(column[3]), std::stol(column[4]), column[8]});
    }

    // The matched feature's header and sequence lines.
    std::string top(const std::string &desc, const std::string &type, long start, long end,
                    const std::string &type_arg, const std::string &key,
                    const std::string &gff3_arg, const std::string &fasta_arg) const
    {
        return ">" + desc + ":" + type + " chrA " + std::to_string(start) + " " +
               std::to_string(end) + " " + type_arg + " " + key + " " +
               attributes(type, start, end) + " " + gff3_arg + " " + fasta_arg + "\n" +
               bases(start, end) + "\n";
    }
    std::string top(const std::string &desc, const std::string &type, long start, long end,
                    const std::string &type_arg, const std::string &key) const
    {
        return top(desc, type, start, end, type_arg, key, gff3, fasta);
    }

    // A child's header and sequence lines.
    std::string child(const std::string &desc, unsigned number, const std::string &type,
                      long start, long end) const
    {
        return ">" + desc + ":" + type + ":" + std::to_string(number) + " chrA " +
               std::to_string(start) + " " + std::to_string(end) + " " + type + " " +
               attributes(type, start, end) + "\n" + bases(start, end) + "\n";
    }

    // The children of each gene, as its walk writes them.
    std::string g1_children(const std::string &d) const
    {
        return child(d, 1, "mRNA", 1, 30) + child(d, 1, "exon", 1, 5) + child(d, 2, "CDS", 3, 5) +
               child(d, 3, "exon", 10, 14) + child(d, 2, "mRNA", 2, 20) +
               child(d, 1, "exon", 2, 6) + child(d, 2, "exon", 15, 20);
    }
    std::string g2_children(const std::string &d) const
    {
        return child(d, 1, "mRNA", 21, 40) + child(d, 1, "exon", 36, 40);
    }
    std::string g3_children(const std::string &d) const
    {
        return child(d, 1, "mRNA", 31, 40) + child(d, 1, "exon", 31, 33);
    }
    // An ncRNA's exons belong to the gene as an mRNA's do.
    std::string g4_children(const std::string &d) const
    {
        return child(d, 1, "ncRNA", 5, 12) + child(d, 1, "exon", 5, 8) + child(d, 2, "exon", 9, 12);
    }
    // The mRNA has no ID, so the exon after it is tested as the gene's child.
    std::string g5_children(const std::string &d) const
    {
        return child(d, 1, "mRNA", 1, 8) + child(d, 2, "exon", 1, 4);
    }

    std::string gff3, fasta;

private:
    struct Row {
        std::string type;
        long start, end;
        std::string attributes;
    };

    std::string attributes(const std::string &type, long start, long end) const
    {
        for (const Row &row : rows_)
            if (row.type == type && row.start == start && row.end == end)
                return row.attributes;
        ADD_FAILURE() << "no " << type << " " << start << "-" << end << " in the fixture";
        return "";
    }

    std::vector<Row> rows_;
};

TEST(FeatureSlice, ChildWalk)
{
    const WalkFixture w;
    const std::string &g = w.gff3, &f = w.fasta;

    progtest::check_cases("feature-slice", {
        // Two mRNAs numbered 1 and 2, their exons from 1 within each; the
        // "###" ends both walks.
        {"gene by exact name", {g, f, "gene", "Name=jun;"}, "",
         w.top("jun", "gene", 1, 30, "gene", "Name=jun;") + w.g1_children("jun"), "", 0},
        {"case ignored in the key, description is the key", {g, f, "gene", "name=JUN;"}, "",
         w.top("name=JUN;", "gene", 1, 30, "gene", "name=JUN;") + w.g1_children("name=JUN;"),
         "", 0},
        {"type argument of other case matches but walks nothing", {g, f, "GENE", "Name=jun;"}, "",
         w.top("jun", "gene", 1, 30, "GENE", "Name=jun;"), "", 0},
        {"a walk starts only for gene or transcript", {g, f, "mRNA", "ID=transcript:T1;"}, "",
         w.top("ID=transcript:T1;", "mRNA", 1, 30, "mRNA", "ID=transcript:T1;"), "", 0},
        {"gene reached by the scan is reported", {g, f, "gene", "Name=junb"}, "",
         w.top("junb", "gene", 31, 40, "gene", "Name=junb") + w.g3_children("junb"), "", 0},

        // G3 ends G2's walk, and is tested as a match itself.
        {"every gene", {g, f, "gene", "ID=gene:"}, "",
         w.top("ID=gene:", "gene", 1, 30, "gene", "ID=gene:") + w.g1_children("ID=gene:") +
             w.top("ID=gene:", "gene", 21, 40, "gene", "ID=gene:") + w.g2_children("ID=gene:") +
             w.top("ID=gene:", "gene", 31, 40, "gene", "ID=gene:") + w.g3_children("ID=gene:") +
             w.top("ID=gene:", "gene", 5, 12, "gene", "ID=gene:") + w.g4_children("ID=gene:") +
             w.top("ID=gene:", "gene", 1, 8, "gene", "ID=gene:") + w.g5_children("ID=gene:"),
         "", 0},
        // "Name=" also finds G4 by its gene_name attribute; G4 has no Name,
        // so the description stays that of the gene before it (G3).
        {"description follows Name values", {g, f, "gene", "Name="}, "",
         w.top("jun", "gene", 1, 30, "gene", "Name=") + w.g1_children("jun") +
             w.top("fos", "gene", 21, 40, "gene", "Name=") + w.g2_children("fos") +
             w.top("junb", "gene", 31, 40, "gene", "Name=") + w.g3_children("junb") +
             w.top("junb", "gene", 5, 12, "gene", "Name=") + w.g4_children("junb") +
             w.top("sox", "gene", 1, 8, "gene", "Name=") + w.g5_children("sox"),
         "", 0},
        {"nothing matches", {g, f, "gene", "Name=shh;"}, "", "", "", 0},
    });
}

// The same walk over a gzip genome and a gzip annotation.
TEST(FeatureSlice, CompressedInputs)
{
    const WalkFixture w;
    const std::string dir = progtest::scratch_dir();
    const std::string gff3_gz = dir + "/walk.gff3.gz", fasta_gz = dir + "/genome.fa.gz";
    ASSERT_EQ(0, std::system(("gzip -c '" + w.gff3 + "' > '" + gff3_gz + "'").c_str()));
    ASSERT_EQ(0, std::system(("gzip -c '" + w.fasta + "' > '" + fasta_gz + "'").c_str()));

    const std::string jun = w.top("jun", "gene", 1, 30, "gene", "Name=jun;", gff3_gz, fasta_gz) +
                            w.g1_children("jun");
    const std::string jun_stdin =
        w.top("jun", "gene", 1, 30, "gene", "Name=jun;", "-", w.fasta) + w.g1_children("jun");
    const std::string corrupt = dir + "/corrupt.fa.gz";
    std::string bytes = progtest::read_file(fasta_gz);
    bytes[bytes.size() / 2] ^= 0x55;
    progtest::write_file(corrupt, bytes.substr(0, bytes.size() - 4));

    progtest::check_cases("feature-slice", {
        {"gzip annotation and genome", {gff3_gz, fasta_gz, "gene", "Name=jun;"}, "", jun, "", 0},
        {"gzip annotation on standard input", {"-", w.fasta, "gene", "Name=jun;"},
         progtest::read_file(gff3_gz), jun_stdin, "", 0},
        // The fault lies after the first record's header, which is read.
        {"corrupt gzip genome says so", {w.gff3, corrupt, "gene", "Name=jun;"}, "",
         ">jun:gene chrA 1 30 gene Name=jun; ID=gene:G1;Name=jun;biotype=protein_coding " +
             w.gff3 + " " + corrupt + "\n",
         "feature-slice: Error reading FASTA stream: " + corrupt + ": compressed data is .*\n", 65,
         Stdin::pipe, progtest::Match::regex},
        // The decoding helpers stop when the output fails.
        {"a full output device", {gff3_gz, fasta_gz, "gene", "Name=jun;"}, "", "",
         "feature-slice: Error writing output: No space left on device\n", 74, Stdin::pipe,
         progtest::Match::exact, true},
    });
}

// The feature lines of an annotation fixture, numbered from 1, for tables
// that say which line comes out where.
class Layout {
public:
    explicit Layout(const std::string &name)
        : gff3(progtest::fixture("feature-slice/" + name)),
          fasta(progtest::fixture("feature-slice/genome.fa")), rows_(feature_lines(gff3))
    {
    }

    // The matched feature on line `row`, as the header and slice lines.
    std::string top(const std::string &desc, size_t row, const std::string &type_arg,
                    const std::string &key, const std::string &gff3_arg) const
    {
        const auto &c = rows_.at(row - 1);
        return ">" + desc + ":" + c[2] + " " + c[0] + " " + c[3] + " " + c[4] + " " + type_arg +
               " " + key + " " + c[8] + " " + gff3_arg + " " + fasta + "\n" +
               bases(std::stol(c[3]), std::stol(c[4])) + "\n";
    }
    // Line `row` written as child `number` of its parent.
    std::string kid(const std::string &desc, size_t row, unsigned number) const
    {
        const auto &c = rows_.at(row - 1);
        return ">" + desc + ":" + c[2] + ":" + std::to_string(number) + " " + c[0] + " " + c[3] +
               " " + c[4] + " " + c[2] + " " + c[8] + "\n" +
               bases(std::stol(c[3]), std::stol(c[4])) + "\n";
    }
    // Lines written as children, (row, number) in order.
    std::string kids(const std::string &desc,
                     std::initializer_list<std::pair<size_t, unsigned>> list) const
    {
        std::string out;
        for (const auto &[row, number] : list)
            out += kid(desc, row, number);
        return out;
    }

    std::string gff3, fasta;

private:
    std::vector<std::vector<std::string>> rows_;
};

// Families in the layouts real annotations have: children after their
// siblings' children, under several parents, before their parents, and
// of any type.  Each comes out whole, depth first, under its parent.
TEST(FeatureSlice, Families)
{
    const Layout eden("eden.gff3"), gencode("gencode.gff3"), sorted("sorted.gff3");
    const std::string dir = progtest::scratch_dir();
    const std::string sorted_gz = dir + "/sorted.gff3.gz", empty = dir + "/empty.fa";
    ASSERT_EQ(0, std::system(("gzip -c '" + sorted.gff3 + "' > '" + sorted_gz + "'").c_str()));
    progtest::write_file(empty, "");

    // The mRNAs come before the exons and CDS, which name one or both mRNAs.
    auto eden_out = [&](const std::string &desc, const std::string &key) {
        return eden.top(desc, 1, "gene", key, eden.gff3) +
               eden.kids(desc, {{2, 1}, {3, 2}, {5, 1}, {6, 2}, {7, 3}, {8, 4}, {9, 5}, {4, 3},
                                {6, 1}, {7, 2}, {10, 3}, {11, 4}});
    };
    // A gene, its transcripts, and under each its exons, CDS, codons, UTRs.
    const std::string gencode_key = "gene_name=GENE1";
    const std::string gencode_out =
        gencode.top(gencode_key, 1, "gene", gencode_key, gencode.gff3) +
        gencode.kids(gencode_key, {{2, 1}, {3, 1}, {4, 2}, {5, 3}, {6, 4}, {7, 5}, {8, 6},
                                   {9, 7}, {10, 2}, {11, 1}});
    const std::string transcript_out =
        gencode.top("ID=ENST1.1;", 2, "transcript", "ID=ENST1.1;", gencode.gff3) +
        gencode.kids("ID=ENST1.1;", {{3, 1}, {4, 2}, {5, 3}, {6, 4}, {7, 5}, {8, 6}, {9, 7}});
    // Sorted by start: an exon before its mRNA and gene, another gene's
    // family in between; each gene is still matched by the scan.
    auto sorted_out = [&](const std::string &gff3_arg) {
        return sorted.top("sorted", 2, "gene", "Name=", gff3_arg) +
               sorted.kids("sorted", {{3, 1}, {1, 1}, {9, 2}, {5, 2}, {4, 1}, {10, 2}}) +
               sorted.top("other", 6, "gene", "Name=", gff3_arg) +
               sorted.kids("other", {{7, 1}, {8, 1}});
    };
    progtest::check_cases("feature-slice", {
        // A key closed by ';' finds Name as the last attribute.
        {"mRNAs listed before their exons", {eden.gff3, eden.fasta, "gene", "Name=EDEN;"}, "",
         eden_out("EDEN", "Name=EDEN;"), "", 0},
        {"case ignored in a key closed by ';'", {eden.gff3, eden.fasta, "gene", "name=eden;"}, "",
         eden_out("name=eden;", "name=eden;"), "", 0},
        {"a key closed by ';' is still a whole value", {eden.gff3, eden.fasta, "gene",
                                                         "Name=EDE;"}, "", "", "", 0},
        {"transcripts of any type are walked", {gencode.gff3, gencode.fasta, "gene", gencode_key},
         "", gencode_out, "", 0},
        {"a transcript walked from itself", {gencode.gff3, gencode.fasta, "transcript",
                                             "ID=ENST1.1;"}, "", transcript_out, "", 0},
        {"children before their parents", {sorted.gff3, sorted.fasta, "gene", "Name="}, "",
         sorted_out(sorted.gff3), "", 0},
        {"the same through a pipe", {"-", sorted.fasta, "gene", "Name="},
         progtest::read_file(sorted.gff3), sorted_out("-"), "", 0, Stdin::pipe},
        {"the same compressed", {sorted_gz, sorted.fasta, "gene", "Name="}, "",
         sorted_out(sorted_gz), "", 0},
        {"the same compressed, through a pipe", {"-", sorted.fasta, "gene", "Name="},
         progtest::read_file(sorted_gz), sorted_out("-"), "", 0, Stdin::pipe},
        // Nothing to cut from: the headers alone, and one word of why.
        {"an empty genome", {sorted.gff3, empty, "gene", "Name="}, "",
         ">sorted:gene chrA 1 30 gene Name= ID=g1;Name=sorted " + sorted.gff3 + " " + empty +
             "\n>other:gene chrA 8 20 gene Name= ID=g2;Name=other " + sorted.gff3 + " " + empty +
             "\n",
         "feature-slice: warning: seqid chrA is not in " + empty +
             ", which holds no sequences: its features have no sequence\n", 0},
        {"both inputs standard input", {"-", "-", "gene", "Name="}, "", "",
         "feature-slice: the annotation and the genome cannot both be standard input\n" +
             progtest::usage("feature-slice"), 64},
    });
}

// An annotation on a pipe is spooled under TMPDIR: a directory that is not
// there is a resource missing (69), said with its cause, not a data error.
TEST(FeatureSlice, SpoolUnavailable)
{
    const Layout sorted("sorted.gff3");
    const std::string dir = progtest::scratch_dir();
    const char *saved = getenv("TMPDIR");
    const std::string old = saved != nullptr ? saved : "";
    setenv("TMPDIR", (dir + "/gone").c_str(), 1);
    progtest::Result r = progtest::run("feature-slice", {"-", sorted.fasta, "gene", "Name="},
                                       progtest::read_file(sorted.gff3));
    if (saved != nullptr)
        setenv("TMPDIR", old.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(69, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("feature-slice: -: cannot make a spool file in the temporary directory: No such "
              "file or directory\n",
              r.err);
}

// Small annotations and genomes written for one behaviour each.
TEST(FeatureSlice, Cases)
{
    const std::string dir = progtest::scratch_dir();
    const std::string genome = dir + "/genome.fa";
    progtest::write_file(genome, ">10 first\nTTTTGGGCCC\n>1 second\nAAAAAAAAAA\n"
                                 ">2 third\nACGT\nACGTAC\n>chrUn_5 x\nGGGGCCCC\n");

    // One GFF3 line; header_of gives its header line as matched by key.
    auto feature = [](const std::string &seqid, const std::string &type, long start, long end,
                      const std::string &attributes) {
        return seqid + "\tt\t" + type + "\t" + std::to_string(start) + "\t" +
               std::to_string(end) + "\t.\t+\t.\t" + attributes + "\n";
    };
    auto header = [&](const std::string &desc, const std::string &gff3,
                      const std::string &fasta, const std::string &seqid,
                      const std::string &type, long start, long end, const std::string &key,
                      const std::string &attributes) {
        return ">" + desc + ":" + type + " " + seqid + " " + std::to_string(start) + " " +
               std::to_string(end) + " gene " + key + " " + attributes + " " + gff3 + " " +
               fasta + "\n";
    };
    auto annotation = [&](const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        progtest::write_file(path, text);
        return path;
    };

    const std::string exact = annotation("exact.gff3", feature("1", "gene", 5, 7, "ID=p1"));
    const std::string prefix = annotation(
        "prefix.gff3", feature("chrUn", "gene", 3, 6, "ID=p2") +
                           feature("1", "gene", 1, 2, "ID=p2") +
                           feature("chrUn", "gene", 1, 2, "ID=p2"));
    const std::string slice = annotation("slice.gff3", feature("2", "gene", 5, 7, "ID=s1"));

    // Coordinates past the chromosome's end (ACGTACGTAC) are cut to it, for
    // the matched feature and for its children alike, each with a warning;
    // an empty feature (end = start - 1) inside it is no reason for one.
    const std::string clamp = annotation(
        "clamp.gff3", "##gff-version 3\n" + feature("2", "gene", 9, 12, "ID=c1") +
                          feature("2", "mRNA", 8, 1000000000, "ID=c2;Parent=c1") +
                          feature("2", "exon", 6, 5, "Parent=c2") +
                          feature("2", "exon", 11, 12, "Parent=c2") +
                          feature("2", "exon", 10, 10, "Parent=c2"));
    const std::string clamp_out =
        header("ID=c1", clamp, genome, "2", "gene", 9, 12, "ID=c1", "ID=c1") + "AC\n" +
        ">ID=c1:mRNA:1 2 8 1000000000 mRNA ID=c2;Parent=c1\nTAC\n" +
        ">ID=c1:exon:1 2 6 5 exon Parent=c2\n\n" + ">ID=c1:exon:2 2 11 12 exon Parent=c2\n\n" +
        ">ID=c1:exon:3 2 10 10 exon Parent=c2\nC\n";
    const std::string clamp_err =
        "feature-slice: warning: gene 2:9-12 reaches outside sequence 2 of 10 bases\n"
        "feature-slice: warning: mRNA 2:8-1000000000 reaches outside sequence 2 of 10 bases\n"
        "feature-slice: warning: exon 2:11-12 reaches outside sequence 2 of 10 bases\n";

    // Ten adjacent genes, each with one exon, and no "###" between them:
    // the gene that ends a walk is a match of its own.
    std::string adjacent_text, adjacent_out;
    const std::string adjacent_path = dir + "/adjacent.gff3";
    for (int i = 1; i <= 10; i++) {
        std::string id = "a";
        id += std::to_string(i);
        adjacent_text += feature("1", "gene", i, i, "ID=" + id) +
                         feature("1", "exon", i, i, "Parent=" + id);
        adjacent_out += header("ID=a", adjacent_path, genome, "1", "gene", i, i, "ID=a", "ID=" + id) +
                        "A\n>ID=a:exon:1 1 " + std::to_string(i) + " " + std::to_string(i) +
                        " exon Parent=" + id + "\nA\n";
    }
    const std::string adjacent = annotation("adjacent.gff3", adjacent_text);

    // The first gene's seqid is not in the genome: its header only, and its
    // children are passed over by the scan.
    const std::string unplaced = annotation(
        "unplaced.gff3", feature("chrZ", "gene", 1, 4, "ID=u1;Note=pick") +
                             feature("chrZ", "mRNA", 1, 4, "ID=u2;Parent=u1") +
                             feature("2", "gene", 1, 4, "ID=u3;Note=pick") +
                             feature("2", "exon", 2, 3, "Parent=u3"));
    const std::string unplaced_out =
        header("Note=pick", unplaced, genome, "chrZ", "gene", 1, 4, "Note=pick",
               "ID=u1;Note=pick") +
        header("Note=pick", unplaced, genome, "2", "gene", 1, 4, "Note=pick", "ID=u3;Note=pick") +
        "ACGT\n>Note=pick:exon:1 2 2 3 exon Parent=u3\nCG\n";

    // A malformed line (four columns) among the children.
    const std::string broken_walk = annotation(
        "broken-walk.gff3", feature("2", "gene", 1, 4, "ID=b1") +
                                feature("2", "mRNA", 1, 4, "ID=b2;Parent=b1") +
                                feature("2", "exon", 1, 2, "Parent=b2") + "2\tt\texon\t3\n" +
                                feature("2", "exon", 3, 4, "Parent=b2") +
                                feature("2", "gene", 5, 8, "ID=b3"));
    const std::string broken_walk_out =
        header("ID=b", broken_walk, genome, "2", "gene", 1, 4, "ID=b", "ID=b1") + "ACGT\n" +
        ">ID=b:mRNA:1 2 1 4 mRNA ID=b2;Parent=b1\nACGT\n" +
        ">ID=b:exon:1 2 1 2 exon Parent=b2\nAC\n";
    // A start that is not a number, after a walk that "###" ended.
    const std::string broken_scan = annotation(
        "broken-scan.gff3", feature("2", "gene", 1, 4, "ID=b1") + "###\n" +
                                "2\tt\tgene\tone\t4\t.\t+\t.\tID=b2\n" +
                                feature("2", "gene", 5, 8, "ID=b3"));

    // An exon of two transcripts (GFF3 lists its parents with commas) is
    // written under each; a Parent that only begins with the ID (t22) is
    // not the transcript's.
    const std::string shared_exon = annotation(
        "shared-exon.gff3", feature("2", "gene", 1, 10, "ID=g1;Name=abc") +
                                feature("2", "mRNA", 1, 10, "ID=t1;Parent=g1") +
                                feature("2", "exon", 1, 3, "ID=e1;Parent=t1,t2") +
                                feature("2", "exon", 6, 10, "ID=e2;Parent=tx,t1") +
                                feature("2", "mRNA", 1, 8, "ID=t2;Parent=g1") +
                                feature("2", "exon", 4, 8, "ID=e3;Parent=t2") +
                                feature("2", "exon", 9, 10, "ID=e4;Parent=t22"));
    const std::string shared_exon_out =
        header("abc", shared_exon, genome, "2", "gene", 1, 10, "Name=abc", "ID=g1;Name=abc") +
        "ACGTACGTAC\n" + ">abc:mRNA:1 2 1 10 mRNA ID=t1;Parent=g1\nACGTACGTAC\n" +
        ">abc:exon:1 2 1 3 exon ID=e1;Parent=t1,t2\nACG\n" +
        ">abc:exon:2 2 6 10 exon ID=e2;Parent=tx,t1\nCGTAC\n" +
        ">abc:mRNA:2 2 1 8 mRNA ID=t2;Parent=g1\nACGTACGT\n" +
        ">abc:exon:1 2 1 3 exon ID=e1;Parent=t1,t2\nACG\n" +
        ">abc:exon:2 2 4 8 exon ID=e3;Parent=t2\nTACGT\n";

    // A byte-order mark before the header, as some editors save files.
    const std::string marked = annotation(
        "marked.gff3", "\xEF\xBB\xBF##gff-version 3\n" + feature("2", "gene", 5, 7, "ID=s1"));

    const std::string bad_genome = dir + "/bad.fa";
    progtest::write_file(bad_genome, "ACGT\n>2\nACGTACGTAC\n");
    const std::string fastq_genome = dir + "/reads.fq";
    progtest::write_file(fastq_genome, "@r1\nACGT\n+\nIIII\n");
    const std::string missing = dir + "/missing.fa";

    progtest::check_cases("feature-slice", {
        // The record named as the seqid serves it, though 10 comes first;
        // only a seqid that names no record takes the first that begins
        // with it.
        {"record named 1 serves seqid 1", {exact, genome, "gene", "ID=p1"}, "",
         header("ID=p1", exact, genome, "1", "gene", 5, 7, "ID=p1", "ID=p1") + "AAA\n", "", 0},
        // Served, but perhaps not as meant: a warning, once for the seqid.
        {"record named chrUn_5 serves seqid chrUn", {prefix, genome, "gene", "ID=p2"}, "",
         header("ID=p2", prefix, genome, "chrUn", "gene", 3, 6, "ID=p2", "ID=p2") + "GGCC\n" +
             header("ID=p2", prefix, genome, "1", "gene", 1, 2, "ID=p2", "ID=p2") + "AA\n" +
             header("ID=p2", prefix, genome, "chrUn", "gene", 1, 2, "ID=p2", "ID=p2") + "GG\n",
         "feature-slice: warning: seqid chrUn matched record chrUn_5 by its prefix\n", 0},
        {"start 5 end 7", {slice, genome, "gene", "ID=s1"}, "",
         header("ID=s1", slice, genome, "2", "gene", 5, 7, "ID=s1", "ID=s1") + "ACG\n", "", 0},
        {"coordinates cut to the chromosome", {clamp, genome, "gene", "ID=c1"}, "", clamp_out,
         clamp_err, 0},
        {"adjacent genes without ###", {adjacent, genome, "gene", "ID=a"}, "", adjacent_out, "", 0},
        {"exon shared by two transcripts", {shared_exon, genome, "gene", "Name=abc"}, "",
         shared_exon_out, "", 0},
        {"byte-order mark before the header", {marked, genome, "gene", "ID=s1"}, "",
         header("ID=s1", marked, genome, "2", "gene", 5, 7, "ID=s1", "ID=s1") + "ACG\n", "", 0},
        // Said once for the seqid, with the names the genome has.
        {"seqid not in the genome", {unplaced, genome, "gene", "Note=pick"}, "", unplaced_out,
         no_sequence("chrZ", genome, "10, 1, 2, chrUn_5"), 0},

        {"read error inside the walk", {broken_walk, genome, "gene", "ID=b"}, "", broken_walk_out,
         bad_gff3(broken_walk, 4, "4 tab-separated columns, not nine"), 65},
        {"read error in the scan", {broken_scan, genome, "gene", "ID=b"}, "",
         header("ID=b", broken_scan, genome, "2", "gene", 1, 4, "ID=b", "ID=b1") + "ACGT\n",
         bad_gff3(broken_scan, 3, "start is not a number"), 65},
        // The genome is opened, and its format checked, before any feature.
        {"text before the first FASTA record", {slice, bad_genome, "gene", "ID=s1"}, "", "",
         "feature-slice: Error reading FASTA stream: " + bad_genome +
             ": text before the first '>' header\n", 65},
        {"reads given as the genome", {slice, fastq_genome, "gene", "ID=s1"}, "", "",
         "feature-slice: Error reading FASTA stream: " + fastq_genome +
             ": text before the first '>' header; the input looks like FASTQ\n", 65},

        {"missing annotation", {dir + "/none.gff3", genome, "gene", "ID=s1"}, "", "",
         "feature-slice: Cannot open " + dir + "/none.gff3: No such file or directory\n", 66},
        {"missing genome, nothing matches", {slice, missing, "gene", "ID=zz"}, "", "",
         "feature-slice: Cannot open " + missing + ": No such file or directory\n", 66},
        {"missing genome, a feature matches", {slice, missing, "gene", "ID=s1"}, "", "",
         "feature-slice: Cannot open " + missing + ": No such file or directory\n", 66},
        {"annotation without features", {annotation("empty.gff3", "##gff-version 3\n"), genome,
                                          "gene", "ID="}, "", "", "", 0},

        {"three arguments", {slice, genome, "gene"}, "", "", progtest::usage("feature-slice"), 64},
        {"five arguments", {slice, genome, "gene", "ID=s1", "x"}, "", "",
         progtest::usage("feature-slice"), 64},
    });
}

}  // namespace

namespace {

// Features that follow each other on one chromosome share one read of the
// genome; the output must stay what reading it afresh for each gives.
TEST(FeatureSlice, HeldChromosome)
{
    const std::string dir = progtest::scratch_dir();
    const std::string genome = dir + "/genome.fa", genome_gz = dir + "/genome.fa.gz";
    const std::string gff3 = dir + "/exons.gff3";
    progtest::write_file(genome, ">chrA\nAAAACCCCGG\n>chrB\nTTTTGGGGAA\n>chrAB\nCCCCCCCCCC\n");
    ASSERT_EQ(0, std::system(("gzip -c '" + genome + "' > '" + genome_gz + "'").c_str()));
    struct Exon {
        std::string seqid;
        long start, end;
        std::string slice;  // empty: the seqid is not in the genome
    };
    // chrAB's record also begins with "chrA": only a lookup for chrA itself
    // may be served by the chrA record.
    const std::vector<Exon> exons = {
        {"chrA", 1, 4, "AAAA"}, {"chrA", 5, 8, "CCCC"}, {"chrB", 1, 4, "TTTT"},
        {"chrAB", 1, 3, "CCC"}, {"chrA", 9, 10, "GG"},  {"chrX", 1, 2, ""},
        {"chrX", 1, 2, ""},     {"chrA", 1, 2, "AA"},
    };
    std::string annotation = "##gff-version 3\n";
    for (const Exon &e : exons)
        annotation += e.seqid + "\tt\texon\t" + std::to_string(e.start) + "\t" +
                      std::to_string(e.end) + "\t.\t+\t.\tk=1\n";
    progtest::write_file(gff3, annotation);

    for (const std::string &fasta : {genome, genome_gz}) {
        std::string expected;
        for (const Exon &e : exons) {
            expected += ">k=1:exon " + e.seqid + " " + std::to_string(e.start) + " " +
                        std::to_string(e.end) + " exon k=1 k=1 " + gff3 + " " + fasta + "\n";
            if (!e.slice.empty())
                expected += e.slice + "\n";
        }
        progtest::check_cases("feature-slice",
                              {{"held record, " + fasta, {gff3, fasta, "exon", "k=1"}, "",
                                expected, no_sequence("chrX", fasta, "chrA, chrB, chrAB"), 0}});
    }
}

}  // namespace

namespace {

// A chain of 300,000 features, each gene the parent of an mRNA and each
// mRNA the parent of the next gene: every one is a child of the one before,
// so the walk is as deep as the file is long.
TEST(FeatureSlice, DeepNesting)
{
    const std::string dir = progtest::scratch_dir();
    const std::string genome = dir + "/genome.fa", gff3 = dir + "/chain.gff3";
    progtest::write_file(genome, ">c\nACGT\n");
    const int features = 300000;
    std::string chain;
    chain.reserve(features * 40);
    for (int i = 0; i < features; i++) {
        chain += "c\tt\t";
        chain += i % 2 ? "mRNA" : "gene";
        chain += "\t2\t3\t.\t+\t.\tID=f" + std::to_string(i);
        if (i > 0)
            chain += ";Parent=f" + std::to_string(i - 1);
        chain += "\n";
    }
    progtest::write_file(gff3, chain);

    progtest::Result r = progtest::run("feature-slice", {gff3, genome, "gene", "ID=f0"}, "");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    // The matched gene, then every other feature as child 1 of the one before.
    EXPECT_EQ(static_cast<size_t>(2 * features),
              static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')));
    const std::string last = ">ID=f0:mRNA:1 c 2 3 mRNA ID=f" + std::to_string(features - 1) +
                             ";Parent=f" + std::to_string(features - 2) + "\nCG\n";
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(last, r.out.substr(r.out.size() - last.size()));
}

// The genome as a file, through standard input, a FIFO and with a samtools
// index beside it: the same bases, or a clear stop where a stream cannot
// go back.
TEST(FeatureSlice, GenomeAccess)
{
    const std::string dir = progtest::scratch_dir();
    const std::string genome_text = ">10\nTTTTGGGCCC\n>1\nAAAAAAAAAA\n>2 third\nACGTA\nCGTAC\n";
    const std::string genome = dir + "/genome.fa";
    progtest::write_file(genome, genome_text);
    auto exon = [](const std::string &seqid, long start, long end) {
        return seqid + "\tt\texon\t" + std::to_string(start) + "\t" + std::to_string(end) +
               "\t.\t+\t.\tk=1\n";
    };
    auto title = [&](const std::string &gff3, const std::string &fasta, const std::string &seqid,
                     long start, long end) {
        return ">k=1:exon " + seqid + " " + std::to_string(start) + " " + std::to_string(end) +
               " exon k=1 k=1 " + gff3 + " " + fasta + "\n";
    };
    const std::string in_order = dir + "/in-order.gff3", out_of_order = dir + "/out-of-order.gff3";
    // chrX is in no record: looking for it reads the genome to its end.
    progtest::write_file(in_order, exon("10", 1, 4) + exon("2", 3, 6) + exon("chrX", 1, 2));
    progtest::write_file(out_of_order, exon("2", 3, 6) + exon("10", 1, 4));
    auto in_order_out = [&](const std::string &fasta) {
        return title(in_order, fasta, "10", 1, 4) + "TTTT\n" + title(in_order, fasta, "2", 3, 6) +
               "GTAC\n" + title(in_order, fasta, "chrX", 1, 2);
    };
    const std::string out_of_order_out = title(out_of_order, "/dev/stdin", "2", 3, 6) + "GTAC\n" +
                                         title(out_of_order, "/dev/stdin", "10", 1, 4) + "TTTT\n";

    // A .fai that does not describe the file (offsets one byte off), and one
    // that did describe it before the genome was rewritten with other line
    // widths: neither may give other bases than the file holds.
    const std::string broken = dir + "/broken.fa", stale = dir + "/stale.fa";
    progtest::write_file(broken, genome_text);
    progtest::write_file(broken + ".fai", "10\t10\t5\t10\t11\n1\t10\t18\t10\t11\n2\t10\t37\t5\t6\n");
    progtest::write_file(stale + ".fai", "10\t10\t4\t10\t11\n1\t10\t18\t10\t11\n2\t10\t38\t5\t6\n");
    progtest::write_file(stale, ">10\nTTTTGGGCCC\n>1\nAAAAAAAAAA\n>2 third\nACGT\nACGT\nAC\n");
    ASSERT_EQ(0, std::system(("touch -d '2001-01-01' '" + stale + ".fai'").c_str()));
    const std::string valid = dir + "/valid.fa";
    progtest::write_file(valid, genome_text);
    progtest::write_file(valid + ".fai", "10\t10\t4\t10\t11\n1\t10\t18\t10\t11\n2\t10\t38\t5\t6\n");
    // Two records named 2, the first empty, and the index samtools faidx
    // writes for them (no empty record, so the second 2): seqid 2 gets the
    // second record's bases before and after chrX makes the index go.
    const std::string twice = dir + "/twice.fa", twice_gff3 = dir + "/twice.gff3";
    progtest::write_file(twice, ">2\n>10\nTTTTGGGCCC\n>2 again\nACGTA\nCGTAC\n");
    progtest::write_file(twice + ".fai", "10\t10\t7\t10\t11\n2\t10\t27\t5\t6\n");
    progtest::write_file(twice_gff3, exon("2", 3, 6) + exon("chrX", 1, 2) + exon("2", 3, 6));
    const std::string twice_out = title(twice_gff3, twice, "2", 3, 6) + "GTAC\n" +
                                  title(twice_gff3, twice, "chrX", 1, 2) +
                                  title(twice_gff3, twice, "2", 3, 6) + "GTAC\n";

    // A FIFO is opened once (a second open would wait for a writer that is
    // gone); the writer gives up after a while should the program not read.
    const std::string fifo = dir + "/genome.fifo";
    ASSERT_EQ(0, std::system(("mkfifo '" + fifo + "'").c_str()));
    ASSERT_EQ(0, std::system(("timeout 20 sh -c \"cat '" + genome + "' > '" + fifo + "'\" &").c_str()));

    progtest::check_cases("feature-slice", {
        {"plain file", {in_order, genome, "exon", "k=1"}, "", in_order_out(genome),
         no_sequence("chrX", genome, "10, 1, 2"), 0},
        {"standard input as a pipe", {in_order, "/dev/stdin", "exon", "k=1"}, genome_text,
         in_order_out("/dev/stdin"), no_sequence("chrX", "/dev/stdin", "10, 1, 2"), 0, Stdin::pipe},
        {"FIFO", {in_order, fifo, "exon", "k=1"}, "", in_order_out(fifo),
         no_sequence("chrX", fifo, "10, 1, 2"), 0},
        {"standard input from a file goes back", {out_of_order, "/dev/stdin", "exon", "k=1"},
         genome_text, out_of_order_out, "", 0, Stdin::file},
        {"a pipe cannot go back", {out_of_order, "/dev/stdin", "exon", "k=1"}, genome_text,
         title(out_of_order, "/dev/stdin", "2", 3, 6) + "GTAC\n" +
             title(out_of_order, "/dev/stdin", "10", 1, 4),
         "feature-slice: /dev/stdin: sequence 10 comes before the sequences already read, and "
         "the genome cannot be read again: give it as a file, or the annotation in the "
         "genome's order\n",
         65, Stdin::pipe},
        {"valid index", {in_order, valid, "exon", "k=1"}, "", in_order_out(valid),
         no_sequence("chrX", valid, "10, 1, 2"), 0},
        {"broken index", {in_order, broken, "exon", "k=1"}, "", in_order_out(broken),
         no_sequence("chrX", broken, "10, 1, 2"), 0},
        {"stale index", {in_order, stale, "exon", "k=1"}, "", in_order_out(stale),
         no_sequence("chrX", stale, "10, 1, 2"), 0},
        {"a name twice, with its index", {twice_gff3, twice, "exon", "k=1"}, "", twice_out,
         no_sequence("chrX", twice, "2, 10, 2"), 0},
    });
}

// Three chromosomes chr1..chr3 of random bases (so that they compress as
// real ones do), 60 to a line; their sequences in *chromosomes.
std::string random_genome(int length, unsigned seed, std::vector<std::string> *chromosomes)
{
    std::string text;
    unsigned x = seed;
    for (int c = 1; c <= 3; c++) {
        const std::string seq = progtest::random_bases(length, &x);
        text += ">chr" + std::to_string(c) + "\n";
        for (size_t at = 0; at < seq.size(); at += 60)
            text += seq.substr(at, 60) + "\n";
        chromosomes->push_back(seq);
    }
    return text;
}

// Features that alternate between the chromosomes of a compressed genome:
// each chromosome is reached again by seeking back in the decompressed
// text, in every format, from a file or from standard input that is one.
TEST(FeatureSlice, AlternatingOverCompressedGenomes)
{
    const std::string dir = progtest::scratch_dir();
    const std::string genome = dir + "/alternating.fa", gff3 = dir + "/alternating.gff3";
    std::vector<std::string> chromosomes;
    const std::string genome_text = random_genome(400000, 17, &chromosomes);
    progtest::write_file(genome, genome_text);
    // Last, first, middle, and round again, each at other bases.
    std::string annotation;
    struct Exon {
        int chromosome;
        long start, end;
    };
    std::vector<Exon> exons;
    for (int i = 0; i < 30; i++) {
        const int c = i % 3 == 0 ? 3 : i % 3 == 1 ? 1 : 2;
        const long start = 1 + (i * 12347L) % 399000;
        exons.push_back({c, start, start + 20 + i});
        annotation += "chr" + std::to_string(c) + "\tt\texon\t" + std::to_string(start) + "\t" +
                      std::to_string(start + 20 + i) + "\t.\t+\t.\tk=1\n";
    }
    progtest::write_file(gff3, annotation);
    auto expected = [&](const std::string &fasta) {
        std::string out;
        for (const Exon &e : exons)
            out += ">k=1:exon chr" + std::to_string(e.chromosome) + " " + std::to_string(e.start) +
                   " " + std::to_string(e.end) + " exon k=1 k=1 " + gff3 + " " + fasta + "\n" +
                   chromosomes[e.chromosome - 1].substr(e.start - 1, e.end - e.start + 1) + "\n";
        return out;
    };

    std::vector<Case> cases;
    for (const char *tool : {"gzip", "bzip2 -1", "xz -T2 -1 --block-size=256KiB", "zstd -q"}) {
        const std::string packed = genome + "." + std::string(tool).substr(0, 2);
        progtest::write_file(packed, progtest::compressed(genome_text, tool));
        cases.push_back({std::string(tool) + " genome", {gff3, packed, "exon", "k=1"}, "",
                         expected(packed), "", 0});
    }
    const std::string gz_text = progtest::compressed(genome_text, "gzip");
    cases.push_back({"gzip genome on standard input from a file", {gff3, "-", "exon", "k=1"},
                     gz_text, expected("-"), "", 0, Stdin::file});
    cases.push_back({"gzip genome on standard input from a pipe cannot go back",
                     {gff3, "-", "exon", "k=1"}, gz_text,
                     expected("-").substr(0, expected("-").find(">k=1:exon chr1 ")) +
                         ">k=1:exon chr1 " + std::to_string(exons[1].start) + " " +
                         std::to_string(exons[1].end) + " exon k=1 k=1 " + gff3 + " -\n",
                     "feature-slice: -: sequence chr1 comes before the sequences already read, and "
                     "the genome cannot be read again: give it as a file, or the annotation in the "
                     "genome's order\n",
                     65, Stdin::pipe});
    progtest::check_cases("feature-slice", cases);
}

// A gzip member or zstd frame checks its text only at its end.  The
// features read here all lie before a fault near the end of the genome's
// one member or frame (a flipped bit in its data, or in its checksum):
// the run that stops early, the one that seeks back, and the one that
// reads the genome from a pipe each end 65, naming the file, after the
// output they wrote; the sound file ends 0 with the same output.
TEST(FeatureSlice, ChecksumsOfTheTextRead)
{
    const std::string dir = progtest::scratch_dir();
    std::vector<std::string> chromosomes;
    // Several zstd blocks, so that the fault lies in a later one.
    const std::string genome_text = random_genome(200000, 29, &chromosomes);
    struct Exon {
        int chromosome;
        long start, end;
    };
    // One early feature; and one on chr2 then one on chr1, which seeks back.
    const std::vector<Exon> early = {{1, 11, 40}}, back = {{2, 100, 150}, {1, 11, 40}};
    auto annotation = [&](const std::string &name, const std::vector<Exon> &exons) {
        std::string text;
        for (const Exon &e : exons)
            text += "chr" + std::to_string(e.chromosome) + "\tt\texon\t" + std::to_string(e.start) +
                    "\t" + std::to_string(e.end) + "\t.\t+\t.\tk=1\n";
        progtest::write_file(dir + "/" + name, text);
        return dir + "/" + name;
    };
    const std::string early_gff3 = annotation("early.gff3", early);
    const std::string back_gff3 = annotation("back.gff3", back);
    auto expected = [&](const std::vector<Exon> &exons, const std::string &gff3,
                        const std::string &fasta) {
        std::string out;
        for (const Exon &e : exons)
            out += ">k=1:exon chr" + std::to_string(e.chromosome) + " " + std::to_string(e.start) +
                   " " + std::to_string(e.end) + " exon k=1 k=1 " + gff3 + " " + fasta + "\n" +
                   chromosomes[e.chromosome - 1].substr(e.start - 1, e.end - e.start + 1) + "\n";
        return out;
    };

    struct Packing {
        const char *tool, *test;
        size_t trailer;  // gzip's CRC32 and length; zstd's checksum
    };
    std::vector<Case> cases;
    for (const Packing &p : {Packing{"gzip", "gzip -t", 8}, Packing{"zstd -q", "zstd -qt", 4}}) {
        const std::string sound = progtest::compressed(genome_text, p.tool);
        const std::string name = std::string(p.tool).substr(0, 4);
        const std::string sound_path = dir + "/sound." + name;
        progtest::write_file(sound_path, sound);
        cases.push_back({name + ", sound: an early feature", {early_gff3, sound_path, "exon", "k=1"},
                         "", expected(early, early_gff3, sound_path), "", 0});
        cases.push_back({name + ", sound: a seek back", {back_gff3, sound_path, "exon", "k=1"}, "",
                         expected(back, back_gff3, sound_path), "", 0});
        for (const char *flipped : {"data", "checksum"}) {
            std::string bytes = sound;
            const bool data = std::string(flipped) == "data";
            bytes[data ? bytes.size() - p.trailer - 100 : bytes.size() - p.trailer + 1] ^= 0x10;
            const std::string path = dir + "/" + flipped + "." + name;
            progtest::write_file(path, bytes);
            // The tool itself finds the fault.
            ASSERT_NE(0, std::system((std::string(p.test) + " '" + path + "' 2>/dev/null").c_str()))
                << path;
            const std::string label = name + ", flipped bit in the " + flipped;
            const std::string fault = "feature-slice: " + path + ": compressed data is corrupt\n";
            cases.push_back({label + ": an early feature", {early_gff3, path, "exon", "k=1"}, "",
                             expected(early, early_gff3, path), fault, 65});
            cases.push_back({label + ": a seek back", {back_gff3, path, "exon", "k=1"}, "",
                             expected(back, back_gff3, path), fault, 65});
            cases.push_back({label + ": from a pipe", {early_gff3, "-", "exon", "k=1"}, bytes,
                             expected(early, early_gff3, "-"),
                             "feature-slice: -: compressed data is corrupt\n", 65});
        }
    }
    progtest::check_cases("feature-slice", cases);
}

// -s turns features on the minus strand, and only those, into their own
// strand's bases: every IUPAC code complemented in its case, other bytes
// as they are.  A GFF3 file that carries its genome after ##FASTA serves
// as the genome, itself included.  Bases worked out by hand.
TEST(FeatureSlice, Strand)
{
    const std::string gff3 = progtest::fixture("feature-slice/strand.gff3");
    const std::string fasta = progtest::fixture("feature-slice/strand.fa");
    const std::string both = progtest::fixture("feature-slice/strand-with-fasta.gff3");
    const std::string dir = progtest::scratch_dir();
    const std::string both_gz = dir + "/strand-with-fasta.gff3.gz";
    progtest::write_file(both_gz, progtest::compressed(progtest::read_file(both), "gzip"));
    // chrS: ACGTRYKMBVDHSWNU acgtrykmbvdhswnu -.xZ
    const std::string whole = "ACGTRYKMBVDHSWNUacgtrykmbvdhswnu-.xZ";
    const std::string whole_turned = "Zx.-anwsdhbvkmryacgtANWSDHBVKMRYACGT";
    auto expected = [&](const std::string &annotation, const std::string &genome, bool turned) {
        const std::string tail = " gene Name= ";
        return ">neg:gene chrS 1 36" + tail + "ID=g1;Name=neg " + annotation + " " + genome +
               "\n" + (turned ? whole_turned : whole) + "\n" +
               ">neg:mRNA:1 chrS 1 36 mRNA ID=m1;Parent=g1\n" + (turned ? whole_turned : whole) +
               "\n" + ">neg:exon:1 chrS 1 16 exon Parent=m1\n" +
               (turned ? "ANWSDHBVKMRYACGT" : "ACGTRYKMBVDHSWNU") + "\n" +
               // A child on the plus strand of a minus gene keeps its bases.
               ">neg:exon:2 chrS 17 32 exon Parent=m1\nacgtrykmbvdhswnu\n" +
               ">pos:gene chrS 5 8" + tail + "ID=g2;Name=pos " + annotation + " " + genome +
               "\nRYKM\n" +
               // No strand (".") is no minus strand.
               ">none:gene chrS 31 34" + tail + "ID=g3;Name=none " + annotation + " " + genome +
               "\nnu-.\n";
    };
    progtest::check_cases("feature-slice", {
        {"without -s every strand is the genome's", {gff3, fasta, "gene", "Name="}, "",
         expected(gff3, fasta, false), "", 0},
        {"-s turns minus-strand features", {"-s", gff3, fasta, "gene", "Name="}, "",
         expected(gff3, fasta, true), "", 0},
        {"--strand", {"--strand", gff3, fasta, "gene", "Name="}, "",
         expected(gff3, fasta, true), "", 0},
        {"the genome after ##FASTA in another file", {"-s", gff3, both, "gene", "Name="}, "",
         expected(gff3, both, true), "", 0},
        {"one file as annotation and genome", {"-s", both, both, "gene", "Name="}, "",
         expected(both, both, true), "", 0},
        {"a compressed one as the genome", {both, both_gz, "gene", "Name="}, "",
         expected(both, both_gz, false), "", 0},
        {"an annotation without ##FASTA is no genome", {gff3, gff3, "gene", "Name=neg"}, "",
         "", "feature-slice: Error reading FASTA stream: " + gff3 +
                 ": annotation without a ##FASTA section\n", 65},
    });
}

// A bgzip genome with its .fai and .gzi (made here as samtools faidx makes
// them, through htslib) is read only where the features lie: a damaged
// block far from them is never decompressed.  An index that does not fit
// is named in one warning and the genome read from its start.
TEST(FeatureSlice, BgzipGenomeIndex)
{
    const std::string dir = progtest::scratch_dir();
    // chr1 spans many BGZF blocks; chr2 and chr3 lie in the last ones.
    std::string text;
    unsigned x = 7;
    const std::string chr1 = progtest::random_bases(400000, &x);
    const std::string chr2 = "GGGGAAAACCCCTTTTGATC", chr3 = "TTGCAAGGCCATNNacgt";
    auto add = [&text](const std::string &name, const std::string &seq) {
        text += ">" + name + " a chromosome\n";
        for (size_t i = 0; i < seq.size(); i += 60)
            text += seq.substr(i, 60) + "\n";
    };
    add("chr1", chr1);
    add("chr2", chr2);
    add("chr3", chr3);
    auto bgzip = [](const std::string &path, const std::string &content) {
        BGZF *out = bgzf_open(path.c_str(), "w");
        ASSERT_NE(nullptr, out);
        ASSERT_EQ(static_cast<ssize_t>(content.size()),
                  bgzf_write(out, content.data(), content.size()));
        ASSERT_EQ(0, bgzf_close(out));
    };
    // The index is written after the genome, as samtools faidx does.
    auto index = [](const std::string &path) {
        ASSERT_EQ(0, fai_build3(path.c_str(), NULL, NULL));
    };
    auto copy = [](const std::string &from, const std::string &to) {
        progtest::write_file(to, progtest::read_file(from));
    };
    const std::string genome = dir + "/genome.fa.gz";
    bgzip(genome, text);
    index(genome);
    // The same genome with a block of chr1 damaged, and the intact index.
    const std::string damaged = dir + "/damaged.fa.gz";
    std::string bytes = progtest::read_file(genome);
    for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 64; i++)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    progtest::write_file(damaged, bytes);
    copy(genome + ".fai", damaged + ".fai");
    copy(genome + ".gzi", damaged + ".gzi");
    // An index cut short, an index made for another genome (another
    // layout, so offsets and blocks both differ), an index older than its
    // genome, and a .fai alone.
    const std::string cut = dir + "/cut.fa.gz", other = dir + "/other.fa.gz",
                      old = dir + "/old.fa.gz", lone = dir + "/lone.fa.gz";
    for (const std::string *g : {&cut, &other, &old, &lone})
        copy(genome, *g);
    copy(genome + ".fai", cut + ".fai");
    progtest::write_file(cut + ".gzi", progtest::read_file(genome + ".gzi").substr(0, 20));
    std::string other_text = ">chr3\n" + chr2 + "\n>chr1\n" + chr1.substr(0, 200000) + "\n";
    const std::string other_src = dir + "/other-source.fa.gz";
    bgzip(other_src, other_text);
    index(other_src);
    copy(other_src + ".fai", other + ".fai");
    copy(other_src + ".gzi", other + ".gzi");
    copy(genome + ".fai", old + ".fai");
    copy(genome + ".gzi", old + ".gzi");
    ASSERT_EQ(0, std::system(("touch -d '2001-01-01' '" + old + ".gzi'").c_str()));
    copy(genome + ".fai", lone + ".fai");
    // A plain gzip genome, whatever lies beside it, is read forward.
    const std::string gzip = dir + "/gzip.fa.gz";
    progtest::write_file(gzip, progtest::compressed(text, "gzip"));
    copy(genome + ".fai", gzip + ".fai");
    copy(genome + ".gzi", gzip + ".gzi");

    const std::string gff3 = dir + "/features.gff3";
    progtest::write_file(gff3, "chr3\tt\texon\t3\t14\t.\t-\t.\tk=1\n"
                               "chrX\tt\texon\t1\t2\t.\t+\t.\tk=1\n"
                               "chr2\tt\texon\t5\t8\t.\t+\t.\tk=1\n");
    const std::string chr1_gff3 = dir + "/chr1.gff3";
    progtest::write_file(chr1_gff3, "chr1\tt\texon\t1\t400000\t.\t+\t.\tk=1\n");
    auto out = [&](const std::string &fasta) {
        const std::string tail = " exon k=1 k=1 " + gff3 + " " + fasta + "\n";
        return ">k=1:exon chr3 3 14" + tail + "GCAAGGCCATNN\n" + ">k=1:exon chrX 1 2" + tail +
               ">k=1:exon chr2 5 8" + tail + "AAAA\n";
    };
    auto warning = [](const std::string &text) {
        return "feature-slice: warning: " + text + "; the genome is read from its start\n";
    };

    std::set<std::string> before;
    auto listing = [&dir]() { return progtest::entries(dir); };
    auto no_chrX = [](const std::string &fasta) { return no_sequence("chrX", fasta, "chr1, chr2, chr3"); };
    before = listing();
    progtest::check_cases("feature-slice", {
        {"indexed", {gff3, genome, "exon", "k=1"}, "", out(genome), no_chrX(genome), 0},
        {"indexed, minus strand turned", {"-s", gff3, genome, "exon", "k=1"}, "",
         ">k=1:exon chr3 3 14 exon k=1 k=1 " + gff3 + " " + genome + "\nNNATGGCCTTGC\n" +
             out(genome).substr(out(genome).find(">k=1:exon chrX")),
         no_chrX(genome), 0},
        // Read forward, the damaged block in chr1 would stop the run.
        {"a damaged block far from the features is never read", {gff3, damaged, "exon", "k=1"},
         "", out(damaged), no_chrX(damaged), 0},
        {"a damaged block that is needed", {chr1_gff3, damaged, "exon", "k=1"}, "",
         ">k=1:exon chr1 1 400000 exon k=1 k=1 " + chr1_gff3 + " " + damaged + "\n",
         "feature-slice: warning: " + damaged +
             "\\.gzi does not fit the genome \\(no block of the genome can be read at offset "
             "[0-9]+\\); the genome is read from its start\n" +
             "feature-slice: Error reading FASTA stream: " + damaged +
             ": compressed data is corrupt\n",
         65, Stdin::pipe, progtest::Match::regex},
        {"a .gzi cut short", {gff3, cut, "exon", "k=1"}, "", out(cut),
         warning(cut + ".gzi cannot be read as a BGZF index (cut short or damaged)") +
             no_chrX(cut), 0},
        {"an index made for another genome", {gff3, other, "exon", "k=1"}, "", out(other),
         warning(other + ".gzi does not fit the genome (its last block is not the file's)") +
             no_chrX(other), 0},
        {"an index older than the genome", {gff3, old, "exon", "k=1"}, "", out(old),
         warning(old + ".gzi is older than the genome") + no_chrX(old), 0},
        {"a .fai without a .gzi is read forward", {gff3, lone, "exon", "k=1"}, "", out(lone),
         no_chrX(lone), 0},
        {"an index beside a plain gzip genome", {gff3, gzip, "exon", "k=1"}, "", out(gzip),
         warning(gzip + ".gzi is beside a genome that is not bgzip-compressed") + no_chrX(gzip),
         0},
    });
    // Nothing was written beside any genome.
    EXPECT_EQ(before, listing());
}

}  // namespace
