#include <gtest/gtest.h>

#include <string>

#include "program_runner.h"

using progtest::Case;
using progtest::Stdin;

namespace {

const std::string kBadLine = "gff3-to-bed: Error reading GFF3 stream: ";

TEST(Gff3ToBed, Cases)
{
    // Five features among header, comment and "###" lines: five BED lines.
    const std::string gff3 = progtest::read_file(progtest::fixture("gff3-to-bed/annotation.gff3"));
    const std::string bed = progtest::read_file(progtest::fixture("gff3-to-bed/annotation.bed"));
    const std::string gene = "chr1\tens\tgene\t11\t20\t.\t+\t.\tID=gene:G1\n";
    const std::string gene_bed = "chr1\t10\t20\tgene:G1\t.\t+\tens\tgene\t.\tID=gene:G1\n";
    const std::string dir = progtest::scratch_dir();
    const std::string gz = dir + "/annotation.gff3.gz", xz = dir + "/gene.gff3.xz",
                      plain = dir + "/gene.gff3", bad = dir + "/bad.gff3",
                      missing = dir + "/none.gff3";
    progtest::write_file(gz, progtest::compressed(gff3));
    progtest::write_file(xz, progtest::compressed(gene, "xz"));
    progtest::write_file(plain, gene);
    const std::string xz_fastq = dir + "/reads.fq.xz";
    progtest::write_file(xz_fastq, progtest::compressed("@r1\nAC\n+\nII\n", "xz"));
    progtest::write_file(bad, "##gff-version 3\n" + gene + "chr1\tens\tgene\t0\t20\t.\t+\t.\tID=z\n");
    // Deflate data with its bits flipped after a sound gzip header.
    std::string corrupt = progtest::compressed(gff3);
    for (size_t i = 20; i < corrupt.size() - 8; ++i)
        corrupt[i] = static_cast<char>(~corrupt[i]);

    progtest::check_cases("gff3-to-bed", {
        {"annotation", {}, gff3, bed, "", 0},
        {"annotation from a regular file", {}, gff3, bed, "", 0, Stdin::file},
        {"one feature, no header", {}, gene, gene_bed, "", 0},
        {"directive alone gives no line", {}, "###\n", "", "", 0},
        {"empty input", {}, "", "", "", 0, Stdin::null},
        {"features after ##FASTA are sequence", {}, gene + "##FASTA\n>chr1\nACGT\n", gene_bed,
         "", 0},
        // A UTF-8 byte-order mark, as some editors save files, is no part
        // of the first line.
        {"byte-order mark before the header", {}, "\xEF\xBB\xBF##gff-version 3\n" + gene,
         gene_bed, "", 0},
        {"byte-order mark before a feature", {}, "\xEF\xBB\xBF" + gene, gene_bed, "", 0},
        {"byte-order mark of each file", {plain, "-"}, "\xEF\xBB\xBF" + gene, gene_bed + gene_bed,
         "", 0},

        // Files, compressed or not, in order; "-" is standard input.
        {"gzip on standard input", {}, progtest::compressed(gff3), bed, "", 0},
        {"gzip on standard input from a regular file", {}, progtest::compressed(gff3), bed, "",
         0, Stdin::file},
        {"gzip file", {gz}, "", bed, "", 0},
        {"files in order, a dash among them", {xz, "-", gz}, gene, gene_bed + gene_bed + bed, "",
         0},
        {"dash alone is standard input", {"-"}, gff3, bed, "", 0},
        {"file that cannot be opened", {plain, missing}, "", gene_bed,
         "gff3-to-bed: Cannot open " + missing + ": No such file or directory\n", 66},
        {"corrupt gzip", {}, corrupt, "", kBadLine + "-: line 1: compressed data is corrupt\n",
         65},

        // Bad lines are named by file, line and cause.
        {"malformed line after a feature", {}, gene + "chr1\tens\tgene\t5\n" + gene, gene_bed,
         kBadLine + "-: line 2: 4 tab-separated columns, not nine\n", 65},
        {"start that is not a number", {}, "chr1\tens\tgene\tfive\t20\t.\t+\t.\tID=x\n", "",
         kBadLine + "-: line 1: start is not a number\n", 65},
        // Every sequence name begins with the empty one.
        {"empty seqid", {}, gene + "\tens\tgene\t11\t20\t.\t+\t.\tID=x\n", gene_bed,
         kBadLine + "-: line 2: seqid is empty\n", 65},
        {"start 0 in a named file", {plain, bad}, "", gene_bed + gene_bed,
         kBadLine + bad + ": line 3: start is below 1\n", 65},
        {"end before start less one", {}, "#c\nchr1\tens\tgene\t5\t3\t.\t+\t.\tID=x\n", "",
         kBadLine + "-: line 2: end is before start\n", 65},
        {"empty feature: end is start less one", {}, "chr1\tens\tgene\t5\t4\t.\t+\t.\tID=x\n",
         "chr1\t4\t4\tx\t.\t+\tens\tgene\t.\tID=x\n", "", 0},
        {"closed standard input", {}, "", "", kBadLine + "-: line 1: Bad file descriptor\n", 65,
         Stdin::closed},

        // A first line that looks like a FASTQ header gets a hint; a SAM
        // header line ("@HD" and a tab), or a later line, does not.
        {"FASTQ given", {}, "@r1 sample\nACGT\n+\nIIII\n", "",
         kBadLine + "-: line 1: 1 tab-separated columns, not nine; the input looks like FASTQ\n",
         65},
        {"FASTQ given, compressed file", {xz_fastq}, "", "",
         kBadLine + xz_fastq +
             ": line 1: 1 tab-separated columns, not nine; the input looks like FASTQ\n", 65},
        {"SAM given", {}, "@HD\tVN:1.6\n", "",
         kBadLine + "-: line 1: 2 tab-separated columns, not nine\n", 65},
        {"'@' on a later line", {}, gene + "@r1\n", gene_bed,
         kBadLine + "-: line 2: 1 tab-separated columns, not nine\n", 65},
    });
}

// One BED12 line per transcript, checked against gffread --bed on the same
// files (which writes a score of 100 and an itemRgb of 0,0,0, and a
// non-coding transcript thick from start to end): exons in any order and
// under several transcripts, children before their parents, a CDS in
// parts, transcripts of any type.
TEST(Gff3ToBed, Transcripts)
{
    const std::string eden = progtest::fixture("feature-slice/eden.gff3"),
                      gencode = progtest::fixture("feature-slice/gencode.gff3"),
                      sorted = progtest::fixture("feature-slice/sorted.gff3");
    const std::string eden_bed = "chrA\t1\t40\tmRNA00001\t0\t+\t7\t30\t0\t2\t9,21,\t0,18,\n"
                                 "chrA\t5\t40\tmRNA00002\t0\t+\t7\t30\t0\t2\t5,21,\t0,14,\n";
    const std::string gencode_bed = "chrA\t0\t30\tENST1.1\t0\t+\t4\t25\t0\t2\t10,10,\t0,20,\n"
                                    "chrA\t10\t40\tENST2.1\t0\t+\t10\t10\t0\t1\t30,\t0,\n";
    const std::string sorted_bed = "chrA\t0\t30\tt1\t0\t+\t0\t0\t0\t2\t10,10,\t0,20,\n"
                                   "chrA\t4\t25\tt2\t0\t+\t4\t4\t0\t2\t8,4,\t0,17,\n"
                                   "chrA\t7\t20\tt3\t0\t-\t7\t7\t0\t1\t13,\t0,\n";
    const std::string text = progtest::read_file(sorted);

    progtest::check_cases("gff3-to-bed", {
        {"exons of two transcripts, a CDS in parts", {"--bed12", eden}, "", eden_bed, "", 0},
        {"GENCODE layout", {"--bed12", gencode}, "", gencode_bed, "", 0},
        {"children before their parents", {"--bed12", sorted}, "", sorted_bed, "", 0},
        {"through a pipe, compressed", {"--bed12"}, progtest::compressed(text), sorted_bed, "",
         0},
        {"files in turn", {"--bed12", eden, "-"}, text, eden_bed + sorted_bed, "", 0},
        {"six columns", {"--bed6"}, text.substr(text.find("chrA\t.\tgene")),
         "chrA\t0\t30\tg1\t0\t+\nchrA\t0\t30\tt1\t0\t+\n"
         "chrA\t4\t12\t.\t0\t+\nchrA\t4\t25\tt2\t0\t+\nchrA\t7\t20\tg2\t0\t-\n"
         "chrA\t7\t20\tt3\t0\t-\nchrA\t7\t20\t.\t0\t-\nchrA\t20\t30\t.\t0\t+\n"
         "chrA\t21\t25\t.\t0\t+\n",
         "", 0},
        {"one shape at a time", {"--bed12", "--bed6"}, "", "", progtest::usage("gff3-to-bed"),
         64},
    });
}

}  // namespace
