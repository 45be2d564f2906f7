/*
 * Checks the recs2cols program end to end: each record of FASTA or FASTQ input should come out as
 * one line, with its lines joined by tabs and any tab inside the header line turned into a space.
 * Scratch files are written first, then progtest::check_cases runs the program once per case. Each
 * case gives the arguments, standard input, expected standard output, expected standard error and
 * exit status, optionally followed by how standard input is supplied.
 */
#include <string>

#include <gtest/gtest.h>

#include "program_runner.h"

using progtest::Case;
using progtest::Match;
using progtest::Stdin;

namespace {

// Opens standard error on every non-quiet run, including failed ones, where the error message and
// the count follow it; the quiet cases expect none of it.
const std::string kNotice =
    "\nBe aware than recs2cols replaces TABs with spaces in the description\n"
    "so that they won't be interpreted as separators.\n\n";

// Expected standard error of a successful, non-quiet run; for example, counted(3) is the notice
// followed by "3 records processed.\n".
std::string counted(int records)
{
    return kNotice + std::to_string(records) + " records processed.\n";
}

TEST(Recs2cols, Cases)
{
    using namespace std::string_literals;
    // One FASTQ record whose header holds a tab, so it tests both the joining of its four lines
    // and the tab-to-space rule.
    const std::string fastq = "@r1 run=7\tlane=2\nACGT\n+r1\nII#!\n";
    const std::string fastq_cols = "@r1 run=7 lane=2\tACGT\t+r1\tII#!\n";
    const std::string dir = progtest::scratch_dir();
    const std::string gz = dir + "/r.fq.gz", plain = dir + "/a.fa";
    // The file is named .gz but holds bzip2 data, and the "files in order" case still expects its
    // record, so reading must not depend on that extension.
    progtest::write_file(gz, progtest::compressed(fastq, "bzip2"));
    progtest::write_file(plain, ">a\tb\nA\n");

    // Output over many blocks, with a record longer than a block among
    // short ones: every line whole and in order.
    std::string many, many_cols;
    for (int i = 0; i < 3000; i++) {
        // Record 1500 has a 200000-base sequence and every other record has 100; the base cycles
        // through ACGT by i % 4, so i = 5 gives 'C'.
        std::string seq(i == 1500 ? 200000 : 100, "ACGT"[i % 4]);
        many += ">r" + std::to_string(i) + "\n" + seq + "\n";
        // Same header and sequence joined by a tab, which is the expected line for each record.
        many_cols += ">r" + std::to_string(i) + "\t" + seq + "\n";
    }

    progtest::check_cases("recs2cols", {
        {"many blocks, one record longer than a block", {}, many, many_cols, counted(3000), 0},
        {"description without tabs is unchanged", {}, ">seq1 sample\nAC\nGT\n",
         ">seq1 sample\tACGT\n", counted(1), 0},
        {"two tabs in a FASTA description", {}, ">a\tb\tc\nACGT\n", ">a b c\tACGT\n",
         counted(1), 0},
        {"FASTQ: four columns", {}, fastq, fastq_cols, counted(1), 0},
        {"tab at the ends of a description", {}, "@\tq\t\nA\n+\nI\n", "@ q \tA\t+\tI\n",
         counted(1), 0},
        {"tabs outside the description stay", {}, ">a\tb\nAC\tGT\n", ">a b\tAC\tGT\n",
         counted(1), 0},
        {"FASTA and FASTQ mixed", {}, ">f1\nAC\n" + fastq + ">f2\n\n",
         ">f1\tAC\n" + fastq_cols + ">f2\t\n", counted(3), 0},
        {"regular file", {}, fastq + fastq, fastq_cols + fastq_cols, counted(2), 0, Stdin::file},
        {"gzip on standard input", {}, progtest::compressed(fastq), fastq_cols, counted(1), 0},
        {"gzip on standard input, regular file", {}, progtest::compressed(fastq), fastq_cols,
         counted(1), 0, Stdin::file},
        {"files in order, a dash among them", {gz, "-", plain}, ">s\nC\n",
         fastq_cols + ">s\tC\n>a b\tA\n", counted(3), 0},
        {"quiet", {"-q", plain}, "", ">a b\tA\n", "", 0},
        {"quiet, long", {"--quiet"}, ">a\tb\nA\n", ">a b\tA\n", "", 0},
        {"quiet keeps error messages", {"--quiet", "-", plain}, ">a\n>\0\n"s, ">a\t\n",
         "recs2cols: Error reading sequence stream: -: line 2: NUL byte in line\n", 65},
        {"cannot open", {dir + "/none"}, "", "",
         kNotice + "recs2cols: Cannot open " + dir + "/none: No such file or directory\n"
                   "0 records processed.\n", 66},
        {"closed standard input", {}, "", "",
         kNotice + "recs2cols: Error reading sequence stream: -: line 1: Bad file descriptor\n"
                   "0 records processed.\n", 65, Stdin::closed},

        {"empty input", {}, "", "", counted(0), 0},
        {"null device", {}, "", "", counted(0), 0, Stdin::null},

        // A failed read is no record: it is reported, reading stops, and
        // the count holds the records read before it.
        {"record cut short mid-stream", {}, ">a\nAC\n" + fastq + "@cut\nACGT\n>b\nA\n",
         ">a\tAC\n" + fastq_cols,
         kNotice + "recs2cols: Error reading sequence stream: -: line 9: FASTQ record has no '+' line\n"
                   "2 records processed.\n",
         65},
        {"text before the first record", {}, "junk\n>a\nAC\n", "",
         kNotice + "recs2cols: Error reading sequence stream: -: line 1: sequence line before the first header\n"
                   "0 records processed.\n",
         65},

        // The count still follows the notice when the output is lost.
        {"full output device: the count comes first", {}, fastq, "",
         counted(1) + "recs2cols: Error writing output: No space left on device\n", 74,
         Stdin::pipe, Match::exact, true},
    });
}

}  // namespace
