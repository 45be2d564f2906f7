#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "program_runner.h"

using progtest::Case;
using progtest::Stdin;

namespace {

// The values of one report, in its line order; the composition lines are
// given as "count (percent%)".
struct Report {
    std::string name, sequences, bases, mean, sd, min, max;
    std::string a, c, g, t, n, gc;
    std::string format = "FASTA";  // of the first record; "" for none
};

std::string text(const Report &r)
{
    return "\nFilename:           " + r.name + "\n" +
           "Sequences:          " + r.sequences + "\n" +
           "Bases:              " + r.bases + "\n" +
           "Mean-length:        " + r.mean + "\n" +
           "Standard-deviation: " + r.sd + "\n" +
           "Min-length:         " + r.min + "\n" +
           "Max-length:         " + r.max + "\n" +
           "A:                  " + r.a + "\n" +
           "C:                  " + r.c + "\n" +
           "G:                  " + r.g + "\n" +
           "T:                  " + r.t + "\n" +
           "N:                  " + r.n + "\n" +
           "GC:                 " + r.gc + "\n";
}

// One sequence of each of A, C, G, T and N, in either case.
Report acgtn(const std::string &name)
{
    return {name, "1", "5", "5.00", "0.00", "5", "5",
            "1 (20.00%)", "1 (20.00%)", "1 (20.00%)", "1 (20.00%)", "1 (20.00%)", "2 (40.00%)"};
}

// tests/fixtures/base-census/two.fa: lengths 2 and 4, population sd 1.
Report two_fa(const std::string &name)
{
    return {name, "2", "6", "3.00", "1.00", "2", "4",
            "1 (16.67%)", "1 (16.67%)", "2 (33.33%)", "2 (33.33%)", "0 (0.00%)", "3 (50.00%)"};
}

// tests/fixtures/base-census/reads.fq: ACGTN and acgtn.
Report reads_fq(const std::string &name)
{
    return {name, "2", "10", "5.00", "0.00", "5", "5",
            "2 (20.00%)", "2 (20.00%)", "2 (20.00%)", "2 (20.00%)", "2 (20.00%)", "4 (40.00%)",
            "FASTQ"};
}

// An input without records: every count and share 0, no format or type.
Report nothing(const std::string &name)
{
    return {name, "0", "0", "0.00", "0.00", "0", "0", "0 (0.00%)", "0 (0.00%)", "0 (0.00%)",
            "0 (0.00%)", "0 (0.00%)", "0 (0.00%)", ""};
}

// What an input without bases reports for every mean, deviation and share:
// 0, as other tools report it, never a NaN that breaks the tables read
// downstream.
const std::string kNone = "0.00";

// The table's heading: the columns seqkit stats -T has, by its names and
// in its order, then the census's own.
const std::string kTableHeader =
    "file\tformat\ttype\tnum_seqs\tsum_len\tmin_len\tavg_len\tmax_len\tGC(%)\tsum_n\tstd_len"
    "\tA\tA_pct\tC\tC_pct\tG\tG_pct\tT\tT_pct\tN_pct\tGC\n";

// "count (percent%)" as its two numbers.
std::pair<std::string, std::string> split(const std::string &composition)
{
    std::string count, percent;
    bool inside = false;
    for (char c : composition) {
        if (c == '(')
            inside = true;
        else if (c != ' ' && c != '%' && c != ')')
            (inside ? percent : count) += c;
    }
    return {count, percent};
}

// The columns of a table line from file to max_len, and those after GC(%).
std::string row_head(const Report &r)
{
    return r.name + "\t" + r.format + "\t" + (r.format.empty() ? "" : "DNA") + "\t" +
           r.sequences + "\t" + r.bases + "\t" + r.min + "\t" + r.mean + "\t" + r.max;
}
std::string row_tail(const Report &r)
{
    std::vector<std::string> cells = {split(r.gc).second, split(r.n).first, r.sd};
    for (const std::string &composition : {r.a, r.c, r.g, r.t}) {
        cells.push_back(split(composition).first);
        cells.push_back(split(composition).second);
    }
    cells.push_back(split(r.n).second);
    cells.push_back(split(r.gc).first);
    std::string line;
    for (const std::string &cell : cells)
        line.append(1, '\t').append(cell);
    return line;
}

// The report as one line of the table: the same values, in the table's order.
std::string row(const Report &r)
{
    return row_head(r) + row_tail(r) + "\n";
}

TEST(BaseCensus, Cases)
{
    const std::string two = progtest::fixture("base-census/two.fa");
    const std::string reads = progtest::fixture("base-census/reads.fq");
    const std::string cut = progtest::fixture("base-census/cut-short.fq");
    const std::string missing = progtest::scratch_dir() + "/no-such.fa";

    progtest::check_cases("base-census", {
        {"lower case, standard input", {}, ">s\nacgtn\n", text(acgtn("-")), "", 0},
        {"upper case counts alike", {}, ">s\nACGTN\n", text(acgtn("-")), "", 0},
        {"FASTQ on a regular file", {}, "@q\nAcGtN\n+\nIIIII\n", text(acgtn("-")), "", 0,
         Stdin::file},
        {"lengths 2 and 4", {two}, "", text(two_fa(two)), "", 0},
        {"a dash is standard input", {"-"}, ">s\nacgtn\n", text(acgtn("-")), "", 0},
        {"a dash among files", {two, "-", reads}, ">s\nACGTN\n",
         text(two_fa(two)) + text(acgtn("-")) + text(reads_fq(reads)), "", 0},
        {"the same file twice is counted afresh", {two, two}, "",
         text(two_fa(two)) + text(two_fa(two)), "", 0},

        // Letters other than ACGTN, and bytes that are no letters at all
        // (just below 'a', just past 'z', punctuation, bytes of 128 and
        // up), are in Bases only.
        {"other characters are in Bases only", {},
         ">s\nA`{|}~zZ@[RYUu-*.09C\x80\xff" "GT\n", text({"-", "1", "24", "24.00", "0.00", "24",
         "24", "1 (4.17%)", "1 (4.17%)", "1 (4.17%)", "1 (4.17%)", "0 (0.00%)", "2 (8.33%)"}),
         "", 0},

        {"empty input", {}, "", text({"-", "0", "0", kNone, kNone, "0", "0",
         "0 (" + kNone + "%)", "0 (" + kNone + "%)", "0 (" + kNone + "%)", "0 (" + kNone + "%)",
         "0 (" + kNone + "%)", "0 (" + kNone + "%)"}), "", 0},
        {"only empty sequences", {}, ">a\n>b\n", text({"-", "2", "0", "0.00", "0.00", "0", "0",
         "0 (" + kNone + "%)", "0 (" + kNone + "%)", "0 (" + kNone + "%)", "0 (" + kNone + "%)",
         "0 (" + kNone + "%)", "0 (" + kNone + "%)"}), "", 0},

        {"cannot open", {missing}, "", "",
         "base-census: Cannot open " + missing + ": No such file or directory\n", 66},
        {"gzip on standard input", {}, progtest::compressed(">s\nacgtn\n"), text(acgtn("-")), "",
         0},
        {"gzip on standard input, regular file", {}, progtest::compressed(">s\nacgtn\n"),
         text(acgtn("-")), "", 0, Stdin::file},
        {"tabular: one header, one line per input", {"-T", two, "-", reads}, ">s\nACGTN\n",
         kTableHeader + row(two_fa(two)) + row(acgtn("-")) + row(reads_fq(reads)), "", 0},
        {"tabular, long, empty input", {"--tabular"}, "", kTableHeader + row(nothing("-")), "",
         0},
        {"closed standard input", {}, "", "",
         "Error reading file: base-census: -: line 1: Bad file descriptor\n", 65, Stdin::closed},
        {"missing second file ends the run", {two, missing, reads}, "", text(two_fa(two)),
         "base-census: Cannot open " + missing + ": No such file or directory\n", 66},
        {"read error: no report for that input", {two, cut, reads}, "", text(two_fa(two)),
         "Error reading file: base-census: " + cut + ": line 6: FASTQ record cut short: no '+' "
         "line\n", 65},
        {"read error on standard input", {}, "@r1\nACGT\n+\nIIII\n@r2\nAC\n", "",
         "Error reading file: base-census: -: line 6: FASTQ record cut short: no '+' line\n",
         65},
    });
}

// Runs a shell command; the test fails when it does.
void shell(const std::string &command)
{
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

// Compressed inputs read as their text, known by their first bytes.
TEST(BaseCensus, CompressedInput)
{
    const std::string dir = progtest::scratch_dir();
    const std::string plain = dir + "/reads.fq";
    progtest::write_file(plain, progtest::read_file(progtest::fixture("base-census/reads.fq")));
    shell("cd " + dir + " && gzip -c reads.fq > reads.fq.gz && bzip2 -c reads.fq > reads.fq.bz2"
          " && xz -c reads.fq > reads.fq.xz && zstd -q -c reads.fq > reads.fq.zst"
          " && gzip -c reads.fq > reads-gzipped.txt");

    std::vector<Case> cases;
    for (const char *name : {"reads.fq.gz", "reads.fq.bz2", "reads.fq.xz", "reads.fq.zst",
                             "reads-gzipped.txt"}) {
        std::string path = dir + "/" + name;
        cases.push_back({name, {path}, "", text(reads_fq(path)), "", 0});
    }
    std::string gz = dir + "/reads.fq.gz", bz2 = dir + "/reads.fq.bz2";
    cases.push_back({"several compressed files", {gz, plain, bz2}, "",
                     text(reads_fq(gz)) + text(reads_fq(plain)) + text(reads_fq(bz2)), "", 0});

    // A gzip file that lost its last bytes: a read error, reported with
    // the error of the read.
    std::string whole = progtest::read_file(gz);
    std::string truncated = dir + "/truncated.fq.gz";
    progtest::write_file(truncated, whole.substr(0, whole.size() - 12));
    cases.push_back({"truncated gzip", {truncated}, "", "",
                     "Error reading file: base-census: " + truncated +
                         ": line 6: compressed data is truncated\n", 65});

    progtest::check_cases("base-census", cases);
}

// A record longer than any buffer is counted as it streams past: the
// counts are those of the whole sequence.
TEST(BaseCensus, LongRecord)
{
    std::string seq = std::string(3000000, 'A') + std::string(1000001, 'c') + "GT\n";
    progtest::Result r = progtest::run("base-census", {"-T"}, ">big\n" + seq + ">s\nN\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kTableHeader + row({"-", "2", "4000004", "2000002.00", "2000001.00", "1",
                                  "4000003", "3000000 (75.00%)", "1000001 (25.00%)",
                                  "1 (0.00%)", "1 (0.00%)", "1 (0.00%)", "1000002 (25.00%)"}),
              r.out);
}

// What -a adds to a report, in its line order; quality is empty for an
// input without FASTQ records.
struct Full {
    std::string q1, q2, q3, n50, n90, l50, gc_acgt;
    std::vector<std::string> quality;  // Q20 and Q30 shares, mean quality
};

std::string full_text(const Report &r, const Full &f)
{
    std::string lines = text(r) +
                        "Q1-length:          " + f.q1 + "\n" +
                        "Q2-length:          " + f.q2 + "\n" +
                        "Q3-length:          " + f.q3 + "\n" +
                        "N50:                " + f.n50 + "\n" +
                        "N90:                " + f.n90 + "\n" +
                        "L50:                " + f.l50 + "\n" +
                        "GC-of-ACGT:         " + f.gc_acgt + "%\n";
    if (!f.quality.empty())
        lines += "Q20-bases:          " + f.quality[0] + "%\n" +
                 "Q30-bases:          " + f.quality[1] + "%\n" +
                 "Mean-quality:       " + f.quality[2] + "\n";
    return lines;
}

std::string full_row(const Report &r, const Full &f)
{
    std::string line = row_head(r);
    for (const std::string &value : {f.q1, f.q2, f.q3, f.n50, f.l50})
        line += "\t" + value;
    for (int i = 0; i < 3; ++i)
        line += "\t" + (f.quality.empty() ? std::string("NA") : f.quality[i]);
    return line + row_tail(r) + "\t" + f.n90 + "\t" + f.gc_acgt + "\n";
}

const std::string kFullHeader =
    "file\tformat\ttype\tnum_seqs\tsum_len\tmin_len\tavg_len\tmax_len\tQ1\tQ2\tQ3\tN50"
    "\tN50_num\tQ20(%)\tQ30(%)\tAvgQual\tGC(%)\tsum_n\tstd_len\tA\tA_pct\tC\tC_pct\tG\tG_pct"
    "\tT\tT_pct\tN_pct\tGC\tN90\tGC_ACGT_pct\n";

// tests/fixtures/base-census/lengths.fa: lengths 5, 2, 10, 1 and 7, 25
// bases; longest first 10, 7 (17, past half), 5, 2 (24, past 90%).  GC
// among A, C, G and T: 15 of 24.
Report lengths_fa(const std::string &name)
{
    return {name, "5", "25", "5.00", "3.29", "1", "10",
            "6 (24.00%)", "5 (20.00%)", "10 (40.00%)", "3 (12.00%)", "1 (4.00%)", "15 (60.00%)"};
}
const Full kLengthsFull = {"2.0", "5.0", "7.0", "7", "2", "2", "62.50", {}};

// tests/fixtures/base-census/quality.fq: IIII! and 5?+, Phred 40 40 40 40
// 0 and 20 30 10: 6 of 8 at 20 or more, 5 at 30 or more, mean 220 / 8.
Report quality_fq(const std::string &name)
{
    return {name, "2", "8", "4.00", "1.00", "3", "5",
            "2 (25.00%)", "2 (25.00%)", "2 (25.00%)", "1 (12.50%)", "1 (12.50%)", "4 (50.00%)",
            "FASTQ"};
}
const Full kQualityFull = {"3.0", "4.0", "5.0", "5", "3", "1", "57.14",
                           {"75.00", "62.50", "27.50"}};

TEST(BaseCensus, All)
{
    const std::string lengths = progtest::fixture("base-census/lengths.fa");
    const std::string quality = progtest::fixture("base-census/quality.fq");
    const std::string two = progtest::fixture("base-census/two.fa");
    // Lengths 20000 and 3: a long length and a short one, median a half.
    const std::string long_short = ">l\n" + std::string(20000, 'C') + "\n>s\nAAT\n";
    const Report long_short_report = {"-", "2", "20003", "10001.50", "9998.50", "3", "20000",
                                      "2 (0.01%)", "20000 (99.99%)", "0 (0.00%)", "1 (0.00%)",
                                      "0 (0.00%)", "20000 (99.99%)"};

    progtest::check_cases("base-census", {
        {"FASTA: hinges, N50, N90, L50", {"-a", lengths}, "",
         full_text(lengths_fa(lengths), kLengthsFull), "", 0},
        {"FASTQ adds quality", {"--all", quality}, "",
         full_text(quality_fq(quality), kQualityFull), "", 0},
        {"tabular, FASTA quality is NA", {"-T", "-a", lengths, quality}, "",
         kFullHeader + full_row(lengths_fa(lengths), kLengthsFull) +
             full_row(quality_fq(quality), kQualityFull), "", 0},
        {"an even count splits the halves", {"-a", two}, "",
         full_text(two_fa(two), {"2.0", "3.0", "4.0", "4", "2", "1", "50.00", {}}), "", 0},
        {"one sequence is every quartile", {"-a"}, ">s\nACGTN\n",
         full_text(acgtn("-"), {"5.0", "5.0", "5.0", "5", "5", "1", "50.00", {}}), "", 0},
        // Half of 8 bases is reached exactly by the longest, 4.
        {"N50 at exactly half", {"-a"}, ">a\nAAAA\n>b\nCC\n>c\nGG\n",
         full_text({"-", "3", "8", "2.67", "0.94", "2", "4", "4 (50.00%)", "2 (25.00%)",
                    "2 (25.00%)", "0 (0.00%)", "0 (0.00%)", "4 (50.00%)"},
                   {"2.0", "2.0", "3.0", "4", "2", "1", "50.00", {}}), "", 0},
        {"long and short lengths", {"-a"}, long_short,
         full_text(long_short_report, {"3.0", "10001.5", "20000.0", "20000", "20000", "1",
                                       "99.99", {}}), "", 0},
        // Quality counts only the FASTQ records; ! is 0, ~ is 93.
        {"FASTA among FASTQ", {"-a", "-T"}, ">f\nGG\n@q\nAT\n+\n!~\n",
         kFullHeader + full_row({"-", "2", "4", "2.00", "0.00", "2", "2", "1 (25.00%)",
                                 "0 (0.00%)", "2 (50.00%)", "1 (25.00%)", "0 (0.00%)",
                                 "2 (50.00%)"},
                                {"2.0", "2.0", "2.0", "2", "2", "1", "50.00",
                                 {"50.00", "50.00", "46.50"}}), "", 0},
        {"empty input", {"-a", "-T"}, "",
         kFullHeader + full_row(nothing("-"), {"0.0", "0.0", "0.0", "0", "0", "0", kNone, {}}),
         "", 0},
        // A space and DEL are no Phred+33 qualities: counted, and said.
        {"quality outside ! to ~ is said", {"-a", "-T"}, "@q\nAC\n+\n \x7f\n",
         progtest::run("base-census", {"-a", "-T"}, "@q\nAC\n+\n \x7f\n").out, "base-census: warning: -: 2 quality characters outside '!'..'~' \\(Phred\\+33\\) "
               "are counted as they stand\n",
         0, Stdin::pipe, progtest::Match::regex},
        {"read error: no report", {"-a", progtest::fixture("base-census/cut-short.fq")}, "",
         "", "Error reading file: base-census: " +
                 progtest::fixture("base-census/cut-short.fq") +
                 ": line 6: FASTQ record cut short: no '+' line\n", 65},
    });
}

// A chromosome-sized record in the full report: streamed like the rest,
// its length the one long entry of the histogram.
TEST(BaseCensus, AllOnLongRecord)
{
    progtest::Result r = progtest::run("base-census", {"-a", "-T"},
                                       ">big\n" + std::string(3000000, 'A') + "\n>s\nN\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(kFullHeader + full_row({"-", "2", "3000001", "1500000.50", "1499999.50", "1",
                                      "3000000", "3000000 (100.00%)", "0 (0.00%)", "0 (0.00%)",
                                      "0 (0.00%)", "1 (0.00%)", "0 (0.00%)"},
                                     {"1.0", "1500000.5", "3000000.0", "3000000", "3000000", "1",
                                      "0.00", {}}),
              r.out);
}

// --json writes the table's numbers under the same names, a name escaped
// as JSON wants it; a run that fails leaves no JSON file.
TEST(BaseCensus, Json)
{
    const std::string dir = progtest::scratch_dir();
    const std::string odd = dir + "/a\"b\\c.fq", json = dir + "/census.json";
    progtest::write_file(odd, "@q\nACGT\n+\nII#I\n");
    progtest::Result r = progtest::run("base-census", {"-a", "--json", json, odd}, "");
    ASSERT_EQ(0, r.status) << r.err;
    std::string escaped = odd;
    for (size_t at = 0; (at = escaped.find_first_of("\"\\", at)) != std::string::npos; at += 2)
        escaped.insert(at, 1, '\\');
    EXPECT_EQ("{\"program\": \"base-census\", \"version\": \"" + progtest::run("base-census",
              {"--version"}, "").out.substr(12, 5) + "\", \"inputs\": [\n  {\"file\": \"" +
                  escaped +
                  "\", \"format\": \"FASTQ\", \"type\": \"DNA\", \"num_seqs\": 1, \"sum_len\": 4, "
                  "\"min_len\": 4, \"avg_len\": 4.00, \"max_len\": 4, \"GC(%)\": 50.00, "
                  "\"sum_n\": 0, \"std_len\": 0.00, \"A\": 1, \"A_pct\": 25.00, \"C\": 1, "
                  "\"C_pct\": 25.00, \"G\": 1, \"G_pct\": 25.00, \"T\": 1, \"T_pct\": 25.00, "
                  "\"N_pct\": 0.00, \"GC\": 2, \"Q1\": 4.0, \"Q2\": 4.0, \"Q3\": 4.0, \"N50\": 4, "
                  "\"N50_num\": 1, \"N90\": 4, \"GC_ACGT_pct\": 50.00, \"Q20(%)\": 75.00, "
                  "\"Q30(%)\": 75.00, \"AvgQual\": 30.50}\n]}\n",
              progtest::read_file(json));

    const std::string kept = dir + "/kept.json";
    r = progtest::run("base-census", {"--json", kept, odd, dir + "/none.fa"}, "");
    EXPECT_EQ(66, r.status);
    EXPECT_NE(0, access(kept.c_str(), F_OK)) << "a failed run left " << kept;
}

}  // namespace
