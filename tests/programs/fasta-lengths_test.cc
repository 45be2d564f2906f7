/*
 * Checks that fasta-lengths prints one line per FASTA or FASTQ record: the name, a tab, then the
 * number of bases. The name is the header up to the first blank or tab, and the length counts
 * bases across wrapped lines, leaving out line ends, including CR. Inputs come from files in
 * order, or from standard input for "-" or no arguments, plain or compressed. A read error still
 * leaves the lines already printed, and the run exits 65. A file that cannot be opened gives exit
 * 66.
 */
#include <gtest/gtest.h>

#include "program_runner.h"

using progtest::Case;
using progtest::Stdin;

namespace {

// The read-error prefix; the source is "-" for standard input and the path for a named file.
const char kReadError[] = "fasta-lengths: Error reading FASTA stream: ";

TEST(FastaLengths, Cases)
{
    using namespace std::string_literals;
    // The header ">a x" gives the name a with length 4, and b has length 2.
    const std::string two = ">a x\nACGT\n>b\nAC\n";
    const std::string dir = progtest::scratch_dir();
    const std::string gz = dir + "/two.fa.gz", plain = dir + "/one.fa";
    progtest::write_file(gz, progtest::compressed(two));
    const std::string bad = dir + "/bad.fa";
    progtest::write_file(plain, ">c\nACG\n");
    const std::string fq = dir + "/q.fq.gz";
    // q.fq.gz holds zstd data, and its case expects "q\t3".
    progtest::write_file(fq, progtest::compressed("@q\nACG\n+\nIII\n", "zstd"));
    progtest::write_file(bad, ">a\nA\n>\0\n"s);
    // Worked example from "windows line ends": ACGT and AC with CR removed give 4+2 = 6.
    progtest::check_cases("fasta-lengths", {
        {"name and length", {}, ">seq7 sample read\nACGTAC\n", "seq7\t6\n", "", 0},
        {"tab ends the name", {}, ">seq7\tlength=6\nACGTAC\n", "seq7\t6\n", "", 0},
        {"name alone", {}, ">chr1\nAC\nGT\n\nA\n", "chr1\t5\n", "", 0},
        {"blank after marker gives empty name", {}, "> seq7\nACGTAC\n", "\t6\n", "", 0},
        {"marker alone", {}, ">\nACG\n", "\t3\n", "", 0},
        {"empty sequence", {}, ">a\n>b\nAC\n", "a\t0\nb\t2\n", "", 0},
        {"no final newline", {}, ">a x\nACGT", "a\t4\n", "", 0},
        {"windows line ends", {}, ">a x\r\nACGT\r\nAC\r\n", "a\t6\n", "", 0},
        {"empty input", {}, "", "", "", 0},
        {"a dash is standard input", {"-"}, ">a\nA\n", "a\t1\n", "", 0},
        {"gzip on standard input", {}, progtest::compressed(two), "a\t4\nb\t2\n", "", 0},
        {"gzip on standard input, regular file", {}, progtest::compressed(two),
         "a\t4\nb\t2\n", "", 0, Stdin::file},
        {"files in order, a dash among them", {gz, "-", plain}, ">s\nA\n",
         "a\t4\nb\t2\ns\t1\nc\t3\n", "", 0},
        {"cannot open", {dir + "/none.fa"}, "", "",
         "fasta-lengths: Cannot open " + dir + "/none.fa: No such file or directory\n", 66},
        {"text before the first record", {}, "ACGT\n>a\nAC\n", "",
         kReadError + "-: line 1: sequence line before the first header\n"s, 65},
        {"error after records keeps their lines", {}, ">a\nACGT\n>b\nAC\0GT\n>c\nA\n"s,
         "a\t4\n", kReadError + "-: line 4: NUL byte in line\n"s, 65},
        {"error in a named file", {plain, bad}, "", "c\t3\na\t1\n",
         kReadError + bad + ": line 3: NUL byte in line\n", 65},
        {"closed standard input", {}, "", "", kReadError + "-: line 1: Bad file descriptor\n"s,
         65, Stdin::closed},
        {"regular file", {}, ">a\nACGT\n", "a\t4\n", "", 0, Stdin::file},
        // FASTQ, told by its first byte '@', gives each read's name and length.
        {"FASTQ reads", {}, "@r1 sample\nACGT\n+\nIIII\n@r2\tx\nAC\n+r2\nII\n",
         "r1\t4\nr2\t2\n", "", 0},
        {"FASTQ wrapped, empty read", {}, "@r\nAC\nGT\n+\nII\nII\n@e\n\n+\n\n", "r\t4\ne\t0\n",
         "", 0},
        {"FASTQ gzip, regular file", {}, progtest::compressed("@q\nACG\n+\nIII\n"), "q\t3\n",
         "", 0, Stdin::file},
        {"FASTA and FASTQ files in turn", {plain, fq, gz}, "", "c\t3\nq\t3\na\t4\nb\t2\n", "",
         0},
        {"'@' inside FASTA is sequence", {}, ">a\n@AC\n", "a\t3\n", "", 0},
        // A byte-order mark, as some editors save files, is no part of the first record.
        {"FASTQ after a byte-order mark", {}, "\xEF\xBB\xBF@r1 x\nACGT\n+\nIIII\n@r2\nAC\n+\nII\n",
         "r1\t4\nr2\t2\n", "", 0},
        {"FASTA after a byte-order mark", {}, "\xEF\xBB\xBF>a\nACG\n", "a\t3\n", "", 0},
        {"FASTQ cut short", {}, "@a\nAC\n+\nII\n@b\nA", "a\t2\n",
         "fasta-lengths: Error reading FASTQ stream: -: line 6: FASTQ record cut short: no '+' "
         "line\n", 65},
    });
}

// A record far larger than any stdio buffer is measured whole.
TEST(FastaLengths, LongRecord)
{
    std::string seq(3 * 1000 * 1000, 'A');
    // The 100000-character description follows a blank, so the name is still "big".
    std::string input = ">big " + std::string(100000, 'x') + "\n" + seq + "\n>small\nC\n";
    progtest::Result r = progtest::run("fasta-lengths", {}, input);
    EXPECT_EQ(0, r.status);
    // Standard error is not compared in this test; only status and output are checked.
    EXPECT_EQ("big\t3000000\nsmall\t1\n", r.out);
}

}  // namespace
