#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "program_runner.h"

using progtest::Case;
using progtest::Match;
using progtest::Stdin;

namespace {

const char kWarning[] =
    "\nRemoving replicate sequences from a FASTQ file may not be a\n"
    "good idea for the following reasons:\n\n"
    "1) It preferentially removes data with no read errors, since\n"
    "   a read error in one read or the other will cause a mismatch.\n"
    "   This can be mitigated by removing replicates after alignment\n"
    "   using samtools, which identifies replicates based on how they\n"
    "   align rather than by 100% identify.\n\n"
    "2) There is no way to distinguish between natural and artificial\n"
    "   replicates at this stage.  Make sure that you either want to\n"
    "   remove both, or that the benefit of removing artificial\n"
    "   replicates outweighs the cost of losing natural ones.  This will\n"
    "   depend on the type of downstream analysis to be done and the\n"
    "   behavior of the sequencer used.\n\n";

std::string escaped(const std::string &text)
{
    std::string re;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            re += '\\';
        re += c;
    }
    return re;
}

// The whole of standard error for a run that read `read` records, wrote
// `written` and ended on `status`: the warning, any error message, the
// report with any elapsed-time line and any timings, then `after` (a
// regular expression).  removed is read - written unless given.
std::string report(int status, int read, int written, const std::string &after = "",
                   const std::string &error = "", int removed = -1)
{
    if (removed < 0)
        removed = read - written;
    std::string counts = "nb_fastx_read() status = " + std::to_string(status) + "\n" +
                         std::to_string(read) + " records read, " + std::to_string(written) +
                         " written, " + std::to_string(removed) + " removed\n";
    return escaped(kWarning) + escaped(error) + escaped(counts) +
           "[^\n]*\n"
           "xxHash encode    = [ 0-9]{10} microseconds\n"
           "uthash find      = [ 0-9]{10} microseconds\n"
           "uthash add       = [ 0-9]{10} microseconds\n"
           "Maximum RAM used = [ 0-9]{10} MiB\n" +
           after;
}

// With nothing read, nothing is timed: the three totals are pinned at 0.
std::string empty_report()
{
    return escaped(kWarning) +
           escaped("nb_fastx_read() status = -1\n0 records read, 0 written, 0 removed\n") +
           "[^\n]*\n" +
           escaped("xxHash encode    =          0 microseconds\n"
                   "uthash find      =          0 microseconds\n"
                   "uthash add       =          0 microseconds\n") +
           "Maximum RAM used = [ 0-9]{10} MiB\n";
}

// One FASTQ record of the given name and bases.
std::string fq_text(const std::string &name, const std::string &bases)
{
    return "@" + name + "\n" + bases + "\n+\n" + std::string(bases.size(), 'I') + "\n";
}

TEST(FastqDedup, Cases)
{
    const std::string r1 = "@r1 lane 1\nACGTACGT\n+\nIIIIIIII\n";
    const std::string r2 = "@r2 lane 2\nACGTACGT\n+\nIIIIIIII\n";        // r1's sequence
    const std::string r3 = "@r3\nACGTACGT\n+r3\n!!!!####\n";              // r1's sequence
    const std::string lower = "@r4\nacgtacgt\n+\nIIIIIIII\n";
    const std::string one_off = "@r5\nACGTACGA\n+\nIIIIIIII\n";
    const std::string empty1 = "@e1\n\n+\n\n";
    const std::string empty2 = "@e2 other\n\n+\n\n";
    const std::string a = "@a\nAAAA\n+\nIIII\n", b = "@b\nCCCC\n+\nIIII\n",
                      c = "@c\nGGGG\n+\nIIII\n";
    const std::string dir = progtest::scratch_dir();
    const std::string gz = dir + "/ab.fq.gz", cut = dir + "/cut.fq";
    progtest::write_file(gz, progtest::compressed(a + b, "zstd"));
    // Cut off within the second record's quality, on line 8.
    progtest::write_file(cut, a + "@b\nCCCCCC\n+\nIII");

    progtest::check_cases("fastq-dedup", {
        {"distinct records all pass", {}, a + b + c, a + b + c, report(-1, 3, 3), 0, Stdin::pipe,
         Match::regex},
        {"replicate differing only in description", {}, r1 + r2, r1, report(-1, 2, 1), 0,
         Stdin::pipe, Match::regex},
        {"replicate differing in plus line and quality", {}, r1 + r3, r1, report(-1, 2, 1), 0,
         Stdin::pipe, Match::regex},
        {"letter case makes a different sequence", {}, r1 + lower + r2, r1 + lower,
         report(-1, 3, 2), 0, Stdin::pipe, Match::regex},
        {"one byte makes a different sequence", {}, r1 + one_off, r1 + one_off,
         report(-1, 2, 2), 0, Stdin::pipe, Match::regex},
        {"empty sequences: the first is kept", {}, empty1 + a + empty2, empty1 + a,
         report(-1, 3, 2), 0, Stdin::pipe, Match::regex},
        {"order of first occurrence", {}, a + b + a + c + b + a, a + b + c, report(-1, 6, 3), 0,
         Stdin::pipe, Match::regex},
        {"regular file", {}, r1 + r2 + a, r1 + a, report(-1, 3, 2), 0, Stdin::file,
         Match::regex},
        {"FASTA is filtered alike", {}, ">x one\nACGT\n>y two\nAC\nGT\n>z\nA\n",
         ">x one\nACGT\n>z\nA\n", report(-1, 3, 2), 0, Stdin::pipe, Match::regex},
        {"gzip on standard input", {}, progtest::compressed(r1 + r2 + a), r1 + a,
         report(-1, 3, 2), 0, Stdin::pipe, Match::regex},
        {"gzip on standard input, regular file", {}, progtest::compressed(r1 + r2 + a), r1 + a,
         report(-1, 3, 2), 0, Stdin::file, Match::regex},
        {"replicates across files, a dash among them", {gz, "-", gz}, r1 + a + c, a + b + r1 + c,
         report(-1, 7, 4), 0, Stdin::pipe, Match::regex},
        {"quiet", {"-q", gz}, "", a + b, "", 0},
        // AACG and CGTT are one molecule's two strands; ACGT is its own.
        {"one strand: a reverse complement is another sequence", {"-q"},
         fq_text("x", "AACG") + fq_text("y", "CGTT"), fq_text("x", "AACG") + fq_text("y", "CGTT"),
         "", 0},
        {"both strands: a reverse complement is a replicate", {"-q", "--both-strands"},
         fq_text("x", "AACG") + fq_text("y", "CGTT") + fq_text("p", "ACGT") +
             fq_text("q", "acgt") + fq_text("r", "ACGT"),
         fq_text("x", "AACG") + fq_text("p", "ACGT") + fq_text("q", "acgt"), "", 0},
        {"quiet, long, keeps errors", {"--quiet", cut}, "", a,
         "fastq-dedup: " + cut + ": line 8: quality is 3 characters, sequence 6\n", 65},
        {"cannot open", {"--", "--help"}, "", "",
         report(-1, 0, 0, "", "fastq-dedup: Cannot open --help: No such file or directory\n"),
         66, Stdin::pipe, Match::regex},

        {"empty input", {}, "", "", empty_report(), 0, Stdin::pipe, Match::regex},
        {"null device", {}, "", "", empty_report(), 0, Stdin::null, Match::regex},

        // A stream that breaks off: what came before is written and the
        // report shows the error, but the run does not end as a success.
        {"record cut short mid-stream", {}, r1 + a + r2 + "@cut\nACGT\n", r1 + a,
         report(-2, 3, 2, "", "fastq-dedup: -: line 14: FASTQ record cut short: no '+' line\n"),
         65, Stdin::pipe, Match::regex},
        {"truncated FASTQ file: file, line and cause", {cut}, "", a,
         report(-2, 1, 1, "",
                "fastq-dedup: " + cut + ": line 8: quality is 3 characters, sequence 6\n"),
         65, Stdin::pipe, Match::regex},
        {"text before the first record", {}, "junk\n" + r1, "",
         report(-2, 0, 0, "", "fastq-dedup: -: line 1: sequence line before the first header\n"),
         65, Stdin::pipe, Match::regex},
        {"closed standard input", {}, "", "",
         report(-3, 0, 0, "", "fastq-dedup: -: line 1: Bad file descriptor\n"), 65,
         Stdin::closed, Match::regex},

        // Nothing reached the device: the report counts none written.
        {"full output device: none written", {}, r1 + r2, "",
         report(-1, 2, 0, "fastq-dedup: Error writing output: No space left on device\n", "", 1),
         74, Stdin::pipe, Match::regex, true},
    });
}

// Enough distinct reads to make the table grow its buckets many times over.
TEST(FastqDedup, ManyReads)
{
    std::string input, expected;
    for (int i = 0; i < 20000; ++i) {
        std::string seq = "ACGT" + std::to_string(i);
        std::string rec = "@r" + std::to_string(i) + "\n" + seq + "\n+\n" +
                          std::string(seq.size(), 'I') + "\n";
        input += rec;
        expected += rec;
        if (i % 2 == 0)
            input += "@dup\n" + seq + "\n+\n" + std::string(seq.size(), '#') + "\n";
    }
    progtest::Result r = progtest::run("fastq-dedup", {}, input);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(expected, r.out);
    EXPECT_NE(std::string::npos, r.err.find("30000 records read, 20000 written, 10000 removed\n"));
}

}  // namespace

namespace {

// The report of a paired run, as report() gives it for single reads.
std::string pair_report(int status, int read, int written, const std::string &error = "")
{
    std::string counts = "nb_fastx_read() status = " + std::to_string(status) + "\n" +
                         std::to_string(read) + " pairs read, " + std::to_string(written) +
                         " written, " + std::to_string(read - written) + " removed\n";
    return escaped(kWarning) + escaped(error) + escaped(counts) +
           "[^\n]*\n"
           "xxHash encode    = [ 0-9]{10} microseconds\n"
           "uthash find      = [ 0-9]{10} microseconds\n"
           "uthash add       = [ 0-9]{10} microseconds\n"
           "Maximum RAM used = [ 0-9]{10} MiB\n";
}

std::string fq(const std::string &name, const std::string &seq)
{
    return "@" + name + "\n" + seq + "\n+\n" + std::string(seq.size(), 'I') + "\n";
}

// The text of a compressed file, as gzip -dc gives it.
std::string gunzipped(const std::string &path)
{
    std::string text;
    FILE *pipe = popen(("gzip -dc '" + path + "'").c_str(), "r");
    if (pipe == nullptr)
        return text;
    char block[4096];
    size_t got;
    while ((got = fread(block, 1, sizeof block, pipe)) > 0)
        text.append(block, got);
    pclose(pipe);
    return text;
}

// The names in dir, hidden ones included, sorted.
std::vector<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names = progtest::entries(dir);
    return {names.begin(), names.end()};
}

// --paired: mates read in step from two files; a pair is a replicate only
// when both its sequences came together before.
TEST(FastqDedup, PairedCases)
{
    // (A, G) (C, T) (A, T) (A, G) (G, A) (AC, GT) (ACG, T): the third pair
    // shares each mate with an earlier pair, but not both; the fourth
    // repeats the first; the fifth swaps the first's mates; the last two
    // join to the same bases.
    const std::string a1 = fq("a/1", "AAAA"), b1 = fq("b/1", "CCCC"), c1 = fq("c/1", "AAAA"),
                      d1 = fq("d/1 lane 1", "AAAA"), e1 = fq("e", "GGGG"), f1 = fq("f/1", "AC"),
                      g1 = fq("g/1", "ACG");
    const std::string a2 = fq("a/2", "GGGG"), b2 = fq("b/2", "TTTT"), c2 = fq("c/2", "TTTT"),
                      d2 = fq("d/2 lane 2", "GGGG"), e2 = fq("e/2", "AAAA"), f2 = fq("f/2", "GT"),
                      g2 = fq("g", "T");
    const std::string r1 = a1 + b1 + c1 + d1 + e1 + f1 + g1;
    const std::string r2 = a2 + b2 + c2 + d2 + e2 + f2 + g2;
    const std::string kept = a1 + a2 + b1 + b2 + c1 + c2 + e1 + e2 + f1 + f2 + g1 + g2;
    const std::string dir = progtest::scratch_dir();
    const std::string in1 = dir + "/in_1.fq", in2 = dir + "/in_2.fq", gz2 = dir + "/in_2.fq.gz",
                      missing = dir + "/none.fq";
    progtest::write_file(in1, r1);
    progtest::write_file(in2, r2);
    progtest::write_file(gz2, progtest::compressed(r2));
    const auto file = [&](const std::string &name, const std::string &text) {
        progtest::write_file(dir + "/" + name, text);
        return dir + "/" + name;
    };
    const std::string other = file("other_2.fq", a2 + fq("x/2", "TTTT"));
    const std::string short2 = file("short_2.fq", a2 + b2);
    const std::string cut2 = file("cut_2.fq", a2 + "@b/2\nTTTT\n+\nII");
    const std::string numbered = file("numbered_1.fq", fq("a/3", "AAAA"));
    const std::string usage_text = progtest::usage("fastq-dedup");

    progtest::check_cases("fastq-dedup", {
        {"pairs interleaved on standard output", {"-q", "--paired", in1, in2}, "", kept, "", 0},
        {"report counts pairs", {"--paired", in1, in2}, "", kept, pair_report(-1, 7, 6), 0,
         Stdin::pipe, Match::regex},
        {"second mates from standard input", {"-q", "--paired", in1, "-"}, r2, kept, "", 0},
        {"first mates from standard input", {"-q", "--paired", "-", in2}, r1, kept, "", 0},
        {"gzip mates", {"-q", "--paired", in1, gz2}, "", kept, "", 0},
        {"empty files", {"-q", "--paired", "-", file("empty.fq", "")}, "", "", "", 0},
        // Across strands (A, G) is (C, T) and (G, A), and (AC, GT) one
        // molecule's mates: the first, third, sixth and seventh pairs stay.
        {"both strands: mates on either strand, in either order",
         {"-q", "--paired", "--both-strands", in1, in2}, "", a1 + a2 + c1 + c2 + f1 + f2 + g1 + g2,
         "", 0},

        // Out of step: the pairs before are written, the run fails.
        {"names that differ", {"--paired", in1, other}, "", a1 + a2,
         pair_report(-2, 1, 1, "fastq-dedup: " + in1 + ": line 5: read b out of step with " + other +
                                   ": line 5: read x\n"),
         65, Stdin::pipe, Match::regex},
        {"a name ending in /3 is a name of its own", {"-q", "--paired", numbered, in2}, "", "",
         "fastq-dedup: " + numbered + ": line 1: read a/3 out of step with " + in2 +
             ": line 1: read a\n",
         65},
        {"second file ends first", {"-q", "--paired", in1, short2}, "", a1 + a2 + b1 + b2,
         "fastq-dedup: " + in1 + ": line 9: read c has no mate: " + short2 + " ends after line 8\n",
         65},
        {"first file ends first", {"-q", "--paired", short2, in1}, "", a2 + a1 + b2 + b1,
         "fastq-dedup: " + in1 + ": line 9: read c has no mate: " + short2 + " ends after line 8\n",
         65},
        {"record cut short in the second file", {"-q", "--paired", in1, cut2}, "", a1 + a2,
         "fastq-dedup: " + cut2 + ": line 8: quality is 2 characters, sequence 4\n", 65},
        {"second file cannot be opened", {"-q", "--paired", in1, missing}, "", "",
         "fastq-dedup: Cannot open " + missing + ": No such file or directory\n", 66},

        {"one file", {"--paired", in1}, "", "", usage_text, 64},
        {"three files", {"--paired", in1, in2, in2}, "", "", usage_text, 64},
        {"standard input twice", {"--paired", "-", "-"}, "", "", usage_text, 64},
        {"second output without --paired", {"-O", dir + "/o2.fq", in1, in2}, "", "", usage_text, 64},
        {"second output without a name", {"--paired", "-O"}, "", "",
         "fastq-dedup: option '-O' needs a value\n" + usage_text, 64},
    });
}

// -o and -O: each mate to its file, compressed by its name, both put in
// place at a clean end; a run that fails leaves neither, and files that
// were there keep what they held.
TEST(FastqDedup, PairedOutputFiles)
{
    const std::string r1 = fq("a/1", "AAAA") + fq("b/1", "CCCC") + fq("c/1", "AAAA");
    const std::string r2 = fq("a/2", "GGGG") + fq("b/2", "TTTT") + fq("c/2", "GGGG");
    const std::string kept1 = fq("a/1", "AAAA") + fq("b/1", "CCCC");
    const std::string kept2 = fq("a/2", "GGGG") + fq("b/2", "TTTT");
    const std::string in = progtest::scratch_dir();
    progtest::write_file(in + "/in_1.fq", r1);
    progtest::write_file(in + "/in_2.fq", r2);
    progtest::write_file(in + "/bad_2.fq", fq("a/2", "GGGG") + fq("z/2", "TTTT"));

    struct {
        std::string name;
        std::vector<std::string> options;  // before --paired and the inputs
        std::string second;                // in in/
        std::string out, file1, file2;     // expected; "-": no such file
        int status;
    } cases[] = {
        {"both gzip", {"-o", "o1.fq.gz", "-O", "o2.fq.gz"}, "in_2.fq", "", kept1, kept2, 0},
        {"long spelling, plain", {"--output", "o1.fq", "--paired-output", "o2.fq"}, "in_2.fq", "",
         kept1, kept2, 0},
        {"second file only: first mates on standard output", {"-O", "o2.fq.gz"}, "in_2.fq", kept1,
         "-", kept2, 0},
        {"first file only: interleaved there", {"-o", "o1.fq"}, "in_2.fq", "",
         fq("a/1", "AAAA") + fq("a/2", "GGGG") + fq("b/1", "CCCC") + fq("b/2", "TTTT"), "-", 0},
        {"out of step: neither file", {"-o", "o1.fq.gz", "-O", "o2.fq.gz"}, "bad_2.fq", "", "-", "-",
         65},
        {"second cannot be created: neither file", {"-o", "o1.fq", "-O", "none/o2.fq"}, "in_2.fq",
         "", "-", "-", 73},
        {"input missing: neither file", {"-o", "o1.fq", "-O", "o2.fq"}, "none.fq", "", "-", "-", 66},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = progtest::scratch_dir();
        std::vector<std::string> args = {"-q"};
        for (const std::string &option : c.options)
            args.push_back(option[0] == '-' ? option : dir + "/" + option);
        args.insert(args.end(), {"--paired", in + "/in_1.fq", in + "/" + c.second});
        progtest::Result r = progtest::run("fastq-dedup", args, "", Stdin::null);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
        if (c.status != 0) {
            EXPECT_EQ(std::vector<std::string>{}, names_in(dir)) << "a file was left behind";
            continue;
        }
        for (const auto &[name, want] : {std::pair<std::string, std::string>{"o1.fq", c.file1},
                                         std::pair<std::string, std::string>{"o2.fq", c.file2}}) {
            const std::string plain = dir + "/" + name, gz = plain + ".gz";
            std::vector<std::string> names = names_in(dir);
            bool has_plain = std::find(names.begin(), names.end(), name) != names.end();
            bool has_gz = std::find(names.begin(), names.end(), name + ".gz") != names.end();
            if (want == "-") {
                EXPECT_FALSE(has_plain || has_gz) << name;
            } else if (has_gz) {
                EXPECT_EQ(want, gunzipped(gz)) << name;
                // BGZF, as bgzip writes it: its blocks carry the BC field.
                EXPECT_EQ(std::string("\x1f\x8b\x08\x04", 4), progtest::read_file(gz).substr(0, 4));
            } else {
                EXPECT_TRUE(has_plain) << name;
                EXPECT_EQ(want, progtest::read_file(plain)) << name;
            }
        }
    }

    // A run that fails keeps what the names held.
    const std::string dir = progtest::scratch_dir();
    progtest::write_file(dir + "/o1.fq", "old first\n");
    progtest::write_file(dir + "/o2.fq", "old second\n");
    progtest::Result r = progtest::run(
        "fastq-dedup", {"-q", "-o", dir + "/o1.fq", "-O", dir + "/o2.fq", "--paired",
                        in + "/in_1.fq", in + "/bad_2.fq"}, "", Stdin::null);
    EXPECT_EQ(65, r.status);
    EXPECT_EQ("old first\n", progtest::read_file(dir + "/o1.fq"));
    EXPECT_EQ("old second\n", progtest::read_file(dir + "/o2.fq"));
    EXPECT_EQ((std::vector<std::string>{"o1.fq", "o2.fq"}), names_in(dir));
}


// Two outputs that are one file, or an output that would replace an
// input, however spelled: a usage error before anything is read, and the
// files as they were.  Without it, the second rename put the first mates
// away.
TEST(FastqDedup, PairedOutputsThatAreOneFile)
{
    const std::string dir = progtest::scratch_dir();
    const std::string in1 = dir + "/in_1.fq", in2 = dir + "/in_2.fq";
    progtest::write_file(in1, fq("a/1", "AAAA"));
    progtest::write_file(in2, fq("a/2", "GGGG"));
    progtest::write_file(dir + "/old.fq", "old\n");
    ASSERT_EQ(0, symlink("same.fq", (dir + "/to-same.fq").c_str()));
    ASSERT_EQ(0, symlink("old.fq", (dir + "/to-old.fq").c_str()));
    const std::string usage_text = progtest::usage("fastq-dedup");
    const std::string each = " are the same file: each output needs its own\n";
    struct {
        std::string name, o, big_o, err;
    } cases[] = {
        {"one name", "same.fq", "same.fq", "same.fq and same.fq" + each},
        {"through ./", "same.fq", "./same.fq", "same.fq and ./same.fq" + each},
        {"through a link to a new file", "same.fq", "to-same.fq", "same.fq and to-same.fq" + each},
        {"through a link to a file there", "to-old.fq", "old.fq", "to-old.fq and old.fq" + each},
        {"first output is the first input", "in_1.fq", "o2.fq",
         "in_1.fq is both an input and an output\n" + usage_text},
        {"second output is the second input", "o1.fq", "in_2.fq",
         "in_2.fq is both an input and an output\n" + usage_text},
        {"an empty name", "o1.fq", "", "option '-O' needs a file name\n" + usage_text},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Names relative to dir, as the messages show them.
        char *here = getcwd(nullptr, 0);
        ASSERT_EQ(0, chdir(dir.c_str()));
        progtest::Result r = progtest::run(
            "fastq-dedup", {"-q", "-o", c.o, "-O", c.big_o, "--paired", "in_1.fq", "in_2.fq"},
            "", Stdin::null);
        EXPECT_EQ(0, chdir(here));
        free(here);
        EXPECT_EQ(64, r.status);
        EXPECT_EQ("fastq-dedup: " + c.err, r.err);
        EXPECT_EQ((std::vector<std::string>{"in_1.fq", "in_2.fq", "old.fq", "to-old.fq",
                                            "to-same.fq"}),
                  names_in(dir));
        EXPECT_EQ("old\n", progtest::read_file(dir + "/old.fq"));
        EXPECT_EQ(fq("a/1", "AAAA"), progtest::read_file(in1));
    }
}

}  // namespace

// The sanitizer's shadow memory swamps a measure of the program's own.
#if !defined(__SANITIZE_ADDRESS__)
namespace {

// Peak resident KiB of fastq-dedup -q --paired over two files.
long paired_peak_kib(const std::string &in1, const std::string &in2)
{
    const std::string program = progtest::program_path("fastq-dedup");
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        int out = open("/dev/null", O_WRONLY);
        if (out < 0 || dup2(out, 1) < 0)
            _exit(99);
        execl(program.c_str(), "fastq-dedup", "-q", "--paired", in1.c_str(), in2.c_str(),
              (char *)NULL);
        _exit(98);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

// Writes n distinct pairs of random mates to in_1 and in_2 of dir, a
// piece at a time: a child counts the memory its parent ever held (its
// peak is copied at fork), so the reads never gather here.
void write_pairs(const std::string &dir, const std::string &stem, int n)
{
    FILE *out[2] = {fopen((dir + "/" + stem + "_1.fq").c_str(), "w"),
                    fopen((dir + "/" + stem + "_2.fq").c_str(), "w")};
    ASSERT_TRUE(out[0] != nullptr && out[1] != nullptr);
    uint64_t x = 1;
    std::string seq(32, 'A');
    for (int i = 0; i < n; ++i) {
        for (char &c : seq) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            c = "ACGT"[x >> 62];
        }
        fprintf(out[0], "@%d/1\n%s\n+\n%s\n", i, seq.c_str(), std::string(32, 'I').c_str());
        fprintf(out[1], "@%d/2\n%sT\n+\n%s\n", i, seq.c_str(), std::string(33, 'I').c_str());
    }
    ASSERT_EQ(0, fclose(out[0]));
    ASSERT_EQ(0, fclose(out[1]));
}

// A distinct pair costs one table entry: within 100 bytes, the table's
// buckets included, however long the reads.  The cost is the growth of
// the peak from 100000 pairs to 200000, so that what the program holds
// whatever its input, and what it inherits, drop out.
TEST(FastqDedup, MemoryPerDistinctPair)
{
    const std::string dir = progtest::scratch_dir();
    write_pairs(dir, "some", 100000);
    write_pairs(dir, "more", 200000);
    long some = paired_peak_kib(dir + "/some_1.fq", dir + "/some_2.fq");
    long more = paired_peak_kib(dir + "/more_1.fq", dir + "/more_2.fq");
    ASSERT_GT(some, 0);
    ASSERT_GT(more, some);
    EXPECT_LT((more - some) * 1024.0 / 100000, 100.0) << "bytes per distinct pair";
}

}  // namespace
#endif
