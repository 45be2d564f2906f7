/*
 * Checks that fasta-concat joins the sequences of every FASTA or FASTQ record into a single line
 * ending in a newline, reading standard input or files in command-line order, plain or compressed.
 * The Cases test writes its input files into a scratch directory first, then hands a table to
 * progtest::check_cases. Each row gives a name, arguments, standard input, expected output,
 * expected error text, exit status and, where needed, a Stdin mode. LongSequences runs the program
 * once on its own and checks only status, error text and output.
 */
#include <gtest/gtest.h>

#include "program_runner.h"

using progtest::Case;
using progtest::Stdin;

namespace {

// The read-error prefix; each case adds the source ("-" for standard input), the line number and
// the cause.
const char kReadError[] = "fasta-concat: Error reading FASTA stream: ";

TEST(FastaConcat, Cases)
{
    using namespace std::string_literals;
    // These two records are written xz-compressed to a file below and gzip-compressed to standard
    // input in other cases.
    const std::string two = ">a\nACGT\n>b\nTTGA\n";
    const std::string dir = progtest::scratch_dir();
    // two.fa.gz holds xz data, yet its case expects ACGTTTGA, so the content decides how the file
    // is read, not the suffix.
    const std::string gz = dir + "/two.fa.gz", plain = dir + "/one.fa";
    progtest::write_file(gz, progtest::compressed(two, "xz"));
    progtest::write_file(plain, ">c\nCC\n");
    // Two bzip2-compressed FASTQ reads; in "FASTA and FASTQ files in turn" they give CC, then GG
    // and T, then A from stdin: CCGGTA.
    const std::string fq = dir + "/q.fq.bz2";
    progtest::write_file(fq, progtest::compressed("@q\nGG\n+\nII\n@r\nT\n+\nI\n", "bzip2"));
    // Worked example from "files joined in order": plain gives CC, gz gives ACGTTTGA, "-" gives G,
    // plain again gives CC, so the output is CCACGTTTGAGCC.
    progtest::check_cases("fasta-concat", {
        {"empty input is one newline", {}, "", "\n", "", 0},
        {"two records join", {}, ">a\nACGT\n>b\nTTGA\n", "ACGTTTGA\n", "", 0},
        {"descriptions are dropped", {}, ">a first read\nACGT\n>b\tsecond\nTTGA\n", "ACGTTTGA\n",
         "", 0},
        {"wrapped sequences join without breaks", {}, ">a\nAC\nGT\n\nA\n>b\nTT\nGA", "ACGTATTGA\n",
         "", 0},
        {"empty sequence adds nothing", {}, ">a\n>b\nAC\n>c\n", "AC\n", "", 0},
        {"only empty sequences", {}, ">a\n>b\n", "\n", "", 0},
        {"a dash is standard input", {"-"}, two, "ACGTTTGA\n", "", 0},
        {"gzip on standard input", {}, progtest::compressed(two), "ACGTTTGA\n", "", 0},
        {"gzip on standard input, regular file", {}, progtest::compressed(two), "ACGTTTGA\n",
         "", 0, Stdin::file},
        {"files joined in order", {plain, gz, "-", plain}, ">s\nG\n", "CCACGTTTGAGCC\n", "", 0},
        {"cannot open", {plain, dir + "/x.fasta"}, "", "CC\n",
         "fasta-concat: Cannot open " + dir + "/x.fasta: No such file or directory\n", 66},
        {"regular file", {}, ">a\nACGT\n>b\nTTGA\n", "ACGTTTGA\n", "", 0, Stdin::file},
        // A read error ends the line at the last good record and is reported.
        {"error mid-stream", {}, ">a\nACGT\n>b\nAC\0GT\n>c\nA\n"s, "ACGT\n",
         kReadError + "-: line 4: NUL byte in line\n"s, 65},
        {"text before the first record", {}, "ACGT\n>a\nAC\n", "\n",
         kReadError + "-: line 1: sequence line before the first header\n"s, 65},
        {"closed standard input", {}, "", "\n", kReadError + "-: line 1: Bad file descriptor\n"s,
         65, Stdin::closed},
        // FASTQ, told by its first byte '@': the reads' sequences join.
        {"FASTQ reads join", {}, "@a x\nAC\n+\nII\n@b\nG\nT\n+\nI\nI\n", "ACGT\n", "", 0},
        {"FASTA and FASTQ files in turn", {plain, fq, "-"}, "@s\nA\n+\nI\n", "CCGGTA\n", "", 0},
        // A byte-order mark, as some editors save files, is no part of the first record.
        {"FASTQ after a byte-order mark", {}, "\xEF\xBB\xBF@a\nAC\n+\nII\n@b\nGT\n+\nII\n",
         "ACGT\n", "", 0},
        {"FASTQ cut short keeps the good reads", {}, "@a\nAC\n+\nII\n@b\nGT\n", "AC\n",
         "fasta-concat: Error reading FASTQ stream: -: line 6: FASTQ record cut short: no '+' "
         "line\n", 65},
        {"FASTQ quality too long", {}, "@a\nAC\n+\nIII\n", "\n",
         "fasta-concat: Error reading FASTQ stream: -: line 4: quality is 3 characters, sequence "
         "2\n", 65},
    });
}

// One line of several megabases: nothing is cut or wrapped.
TEST(FastaConcat, LongSequences)
{
    // Two million A's and one million C's must come out as one line of three million bases, with
    // no wrapping.
    std::string a(2 * 1000 * 1000, 'A'), c(1000 * 1000, 'C');
    progtest::Result r = progtest::run("fasta-concat", {}, ">a\n" + a + "\n>c\n" + c + "\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(a + c + "\n", r.out);
}

}  // namespace
