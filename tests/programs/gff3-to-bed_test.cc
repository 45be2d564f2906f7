#include <gtest/gtest.h>

#include <string>

#include "program_runner.h"
#include "quorix.h"

using progtest::Case;
using progtest::Stdin;

namespace {

const char kUsage[] =
    "Usage: gff3-to-bed\n"
    "  reads the GFF3 files named after it in turn, or standard input when none\n"
    "  is named and for \"-\"; gzip, bzip2, xz and zstd input is decompressed.\n";
const char kExample[] = "Example: gff3-to-bed annotation.gff3.gz > annotation.bed\n";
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
        {"start 0 in a named file", {plain, bad}, "", gene_bed + gene_bed,
         kBadLine + bad + ": line 3: start is below 1\n", 65},
        {"end before start less one", {}, "#c\nchr1\tens\tgene\t5\t3\t.\t+\t.\tID=x\n", "",
         kBadLine + "-: line 2: end is before start\n", 65},
        {"empty feature: end is start less one", {}, "chr1\tens\tgene\t5\t4\t.\t+\t.\tID=x\n",
         "chr1\t4\t4\tx\t.\t+\tens\tgene\t.\tID=x\n", "", 0},
        {"closed standard input", {}, "", "", kBadLine + "-: line 1: Bad file descriptor\n", 65,
         Stdin::closed},

        {"help", {"--help"}, "", std::string(kUsage) + kExample, "", 0},
        {"help, short", {"-h", missing}, "", std::string(kUsage) + kExample, "", 0},
        {"version", {"--version"}, "", std::string("gff3-to-bed ") + qx_version() + "\n", "", 0},
        {"-- ends the options", {"--", "--version"}, "", "",
         "gff3-to-bed: Cannot open --version: No such file or directory\n", 66},
        {"unknown option", {"-x"}, gff3, "", kUsage, 64},
        {"full output device", {}, gff3, "",
         "gff3-to-bed: Error writing output: No space left on device\n", 74, Stdin::pipe,
         progtest::Match::exact, true},
    });
}

}  // namespace
