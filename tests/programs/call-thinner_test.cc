#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "program_runner.h"

using progtest::Case;
using progtest::Stdin;

namespace {

const std::string kBadCall = "call-thinner: Error reading VCF stream: ";

// The usage text, as the program's own --help shows it.
const std::string &usage()
{
    static const std::string text = progtest::usage("call-thinner");
    return text;
}

std::string invalid(const std::string &what, const std::string &text)
{
    return "Invalid " + what + ": " + text + "\n" + usage();
}

// The seed is an option of this program's own: its message names the program.
std::string invalid_seed(const std::string &text)
{
    return "call-thinner: " + invalid("seed", text);
}

// The fixture: three header lines, the column-heading line and three calls.
std::string sample_vcf()
{
    return progtest::read_file(progtest::fixture("call-thinner/calls.vcf"));
}

// Everything up to the first call: the header and the column-heading line.
std::string head_of(const std::string &vcf)
{
    return vcf.substr(0, vcf.find("\nchr1\t") + 1);
}

TEST(CallThinner, Cases)
{
    const std::string vcf = sample_vcf();
    const std::string head = head_of(vcf);
    const std::string calls = vcf.substr(head.size());
    const std::string call1 = "chr1\t10177\t.\tA\tAC\t45\tPASS\tDP=12\tGT\t0/1\n";
    const std::string call2 = "chr1\t10352\trs555500075\tT\tTA\t60\tPASS\tDP=30\tGT\t1/1\n";
    ASSERT_EQ(0u, calls.find(call1));
    const std::string dir = progtest::scratch_dir();
    const std::string plain = dir + "/calls.vcf", bz2 = dir + "/calls.vcf.bz2",
                      missing = dir + "/none.vcf";
    progtest::write_file(plain, vcf);
    progtest::write_file(bz2, progtest::compressed(vcf, "bzip2"));
    // Without its last four bytes (the length), the gzip member is cut short.
    std::string cut = progtest::compressed(vcf);
    cut.resize(cut.size() - 4);

    progtest::check_cases("call-thinner", {
        // A threshold above 2147483647 keeps every call, whatever random draws.
        {"count above the calls keeps them all", {"4"}, vcf, vcf, "", 0},
        {"far larger count keeps them all", {"1000000"}, vcf, vcf, "", 0},
        {"input from a regular file", {"4"}, vcf, vcf, "", 0, Stdin::file},
        {"zero keeps only the header", {"0"}, vcf, head, "", 0},
        {"leading blank and plus sign pass", {" +4"}, vcf, vcf, "", 0},

        // Counts whose scaled threshold is past signed 64 bits keep every
        // call; past the largest signed count they are refused.
        {"first count past 64 bits keeps every call", {"4294967299"}, vcf, vcf, "", 0},
        {"largest signed count keeps every call", {"9223372036854775807"}, vcf, vcf, "", 0},
        {"count past signed 64 bits", {"9223372036854775808"}, vcf, "",
         invalid("site count", "9223372036854775808"), 64},
        {"count past 64 bits", {"18446744073709551616"}, vcf, "",
         invalid("site count", "18446744073709551616"), 64},
        {"negative count", {"-5"}, vcf, "", invalid("site count", "-5"), 64},
        {"negative count past 64 bits", {"-18446744073709551565"}, vcf, "",
         invalid("site count", "-18446744073709551565"), 64},
        {"empty count", {""}, vcf, "", invalid("site count", ""), 64},

        // A blank line or a byte-order mark in the header does not cut it
        // short: the real column-heading line follows the header lines.
        {"blank line among the header lines", {"--seed", "1", "0"},
         "##fileformat=VCFv4.2\n\n##contig=<ID=1>\n#CHROM\tPOS\n" + call1,
         "##fileformat=VCFv4.2\n\n##contig=<ID=1>\n#CHROM\tPOS\n", "", 0},
        {"blank line among the header lines, regular file", {"--seed", "1", "9"},
         "##fileformat=VCFv4.2\r\n\r\n##contig=<ID=1>\n#CHROM\tPOS\n" + call1,
         "##fileformat=VCFv4.2\r\n\r\n##contig=<ID=1>\n#CHROM\tPOS\n" + call1, "", 0,
         Stdin::file},
        {"blank line among the header lines, gzip", {"--seed", "1", "0"},
         progtest::compressed("##fileformat=VCFv4.2\n\n##contig=<ID=1>\n#CHROM\tPOS\n" + call1),
         "##fileformat=VCFv4.2\n\n##contig=<ID=1>\n#CHROM\tPOS\n", "", 0},
        {"byte-order mark before the header", {"0"}, "\xEF\xBB\xBF" + head + call1, head, "", 0},
        // Calls without any header: no call is taken for the heading.
        {"calls without a header, zero count", {"0"}, calls, "", "", 0},
        {"calls without a header keep them all", {"9"}, calls, calls, "", 0},
        {"calls without a header, regular file", {"9"}, calls, calls, "", 0, Stdin::file},

        // The column-heading line always leaves with a newline.
        {"input ends inside the column-heading line", {"5"},
         "##fileformat=VCFv4.2\n#CHROM\tPOS\tID", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\n", "", 0},
        {"column-heading line alone", {"5"}, "#CHROM\tPOS\n", "#CHROM\tPOS\n", "", 0},
        {"column-heading line kept byte for byte", {"5"},
         "##fileformat=VCFv4.2\r\n#CHROM\tPOS\r\n" + call1,
         "##fileformat=VCFv4.2\r\n#CHROM\tPOS\r\n" + call1, "", 0},

        // A last call without its newline is not counted; with no counted
        // line at all, a positive count keeps every call and zero none.
        {"no counted line, positive count", {"1"}, head + call1.substr(0, call1.size() - 1),
         head + call1, "", 0},
        {"no counted line, zero count", {"0"}, head + call1.substr(0, call1.size() - 1),
         head, "", 0},
        {"uncounted last call is still sampled", {"2"},
         head + call1 + call2.substr(0, call2.size() - 1), head + call1 + call2, "", 0},
        {"calls kept byte for byte", {"9"},
         head + "chr1\t5\t.\tA\tG\t.\t.\t.\r\n", head + "chr1\t5\t.\tA\tG\t.\t.\t.\r\n", "", 0},

        {"no argument", {}, vcf, "", usage(), 64},
        {"three arguments", {"1", "-", "-"}, vcf, "", usage(), 64},
        {"text after the number", {"10x"}, vcf, "", invalid("site count", "10x"), 64},
        {"fraction", {"1.5"}, vcf, "", invalid("site count", "1.5"), 64},
        {"no digits", {"x"}, vcf, "", invalid("site count", "x"), 64},
        {"seed without a value", {"--seed"}, vcf, "",
         "call-thinner: option '--seed' needs a value\n" + progtest::usage("call-thinner"), 64},
        {"seed past 32 bits", {"--seed", "4294967296", "4"}, vcf, "",
         invalid_seed("4294967296"), 64},
        {"negative seed", {"--seed", "-1", "4"}, vcf, "", invalid_seed("-1"), 64},
        {"largest seed", {"--seed", "4294967295", "4"}, vcf, vcf, "", 0},
        {"seed given twice", {"--seed", "1", "--seed", "2", "4", plain}, "", vcf, "", 0},
        // Options may follow the operands; "--" makes a word a file.
        {"option after the count", {"4", "--seed", "7"}, vcf,
         progtest::run("call-thinner", {"--seed", "7", "4"}, vcf).out, "", 0},
        {"option after the count without its value", {"4", "--seed"}, vcf, "",
         "call-thinner: option '--seed' needs a value\n" + progtest::usage("call-thinner"), 64},
        {"a file named like an option", {"4", "--", "--seed"}, vcf, "",
         "call-thinner: Cannot open --seed: No such file or directory\n", 66},

        // A file after the count, compressed or not; "-" is standard input.
        {"gzip on standard input", {"4"}, progtest::compressed(vcf), vcf, "", 0},
        {"gzip on standard input from a regular file", {"4"}, progtest::compressed(vcf), vcf,
         "", 0, Stdin::file},
        {"plain file", {"4", plain}, "", vcf, "", 0},
        {"bzip2 file", {"0", bz2}, "", head, "", 0},
        {"dash is standard input", {"4", "-"}, vcf, vcf, "", 0},
        {"file that cannot be opened", {"4", missing}, "", "",
         "call-thinner: Cannot open " + missing + ": No such file or directory\n", 66},
        // A compressed input is spooled whole before any call is sampled.
        {"cut gzip", {"4"}, cut, head, kBadCall + "-: line 8: compressed data is truncated\n",
         65},
        {"gzip cut in the header", {"4"}, cut.substr(0, 40), "",
         "call-thinner: Error reading VCF header.: -: compressed data is truncated\n", 65},
        {"closed standard input", {"4"}, "", "",
         "call-thinner: Error reading VCF header.: -: Bad file descriptor\n", 65, Stdin::closed},

        {"help after a seed", {"--seed", "3", "-h"}, "",
         progtest::run("call-thinner", {"--help"}, "").out, "", 0},
        {"a seed joined by \"=\"", {"--seed=3", "4"}, vcf,
         progtest::run("call-thinner", {"--seed", "3", "4"}, vcf).out, "", 0},

        // A rejected call ends the run as a data error; the calls before it
        // have gone out.
        {"POS not a number", {"1000"},
         head + call1 + "chr1\tabc\t.\tA\tG\t.\t.\t.\n" + call2, head + call1,
         kBadCall + "-: line 6: POS is not a number\n", 65},
        {"too few columns", {"1000"}, head + call1 + call2 + "chr1\t5\t.\tA\tG\n" + call1,
         head + call1 + call2, kBadCall + "-: line 7: 5 tab-separated columns, not at least eight\n",
         65},
        {"too few columns, regular file", {"1000"},
         head + call1 + call2 + "chr1\t5\t.\tA\tG\n" + call1, head + call1 + call2,
         kBadCall + "-: line 7: 5 tab-separated columns, not at least eight\n", 65, Stdin::file},
    });
}

// About the desired count is kept, each call independently: with 20000
// calls and 2000 wanted, the kept count has a standard deviation near 42,
// so the bound below fails only on a real fault.
TEST(CallThinner, RandomShare)
{
    const std::string head = head_of(sample_vcf());
    std::string input = head;
    const int kCalls = 20000;
    for (int pos = 1; pos <= kCalls; ++pos)
        input += "chr1\t" + std::to_string(pos) + "\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n";

    progtest::Result r = progtest::run("call-thinner", {"2000"}, input);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    ASSERT_EQ(head, r.out.substr(0, head.size()));

    // Every kept call is whole, from the input, and in input order.
    int kept = 0, last_pos = 0;
    size_t at = head.size();
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        ASSERT_NE(std::string::npos, nl);
        std::string line = r.out.substr(at, nl + 1 - at);
        ASSERT_EQ(0u, line.find("chr1\t")) << line;
        int pos = std::stoi(line.substr(5));
        ASSERT_GT(pos, last_pos);
        ASSERT_LE(pos, kCalls);
        ASSERT_EQ("chr1\t" + std::to_string(pos) + "\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n", line);
        last_pos = pos;
        ++kept;
        at = nl + 1;
    }
    EXPECT_GE(kept, 1500);
    EXPECT_LE(kept, 2500);
}

}  // namespace

namespace {

// 20000 calls after the fixture's header, 2000 wanted: about one in ten kept.
std::string many_calls()
{
    std::string input = head_of(sample_vcf());
    for (int pos = 1; pos <= 20000; ++pos)
        input += "chr1\t" + std::to_string(pos) + "\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n";
    return input;
}

// One seed keeps the same calls however the input comes; another seed, or
// none, keeps others (two samples of about 2000 in 20000 are alike only by
// a chance too small to matter).
TEST(CallThinner, Seed)
{
    const std::string input = many_calls();
    const std::string dir = progtest::scratch_dir();
    progtest::write_file(dir + "/calls.vcf.gz", progtest::compressed(input));

    progtest::Result first = progtest::run("call-thinner", {"--seed", "42", "2000"}, input);
    ASSERT_EQ(0, first.status) << first.err;
    ASSERT_GT(first.out.size(), head_of(input).size());
    struct {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        Stdin in;
    } same[] = {
        {"again through a pipe", {"--seed", "42", "2000"}, input, Stdin::pipe},
        {"from a regular file", {"--seed", "42", "2000"}, input, Stdin::file},
        {"from a gzip file", {"--seed", "42", "2000", dir + "/calls.vcf.gz"}, "", Stdin::null},
        {"leading zeros", {"--seed", "042", "2000"}, input, Stdin::pipe},
    };
    for (const auto &run : same) {
        SCOPED_TRACE(run.name);
        progtest::Result r = progtest::run("call-thinner", run.args, run.input, run.in);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(r.out == first.out) << "the sample differs";
    }

    progtest::Result other = progtest::run("call-thinner", {"--seed", "43", "2000"}, input);
    EXPECT_EQ(0, other.status);
    EXPECT_FALSE(other.out == first.out) << "another seed kept the same calls";

    // Runs started within one second must not share a sample either.
    progtest::Result a = progtest::run("call-thinner", {"2000"}, input);
    progtest::Result b = progtest::run("call-thinner", {"2000"}, input);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(0, b.status);
    EXPECT_FALSE(a.out == b.out) << "two unseeded runs kept the same calls";
}

// A regular file is read once, its calls held until its lines are all
// counted; a pipe is spooled and read twice.  Both keep the same calls for
// one seed, whatever lines the count meets, and a file whose calls would
// take too much memory to hold, or that holds a faulty call, is read twice
// with the same draws.
TEST(CallThinner, OneReadKeepsWhatTwoReadsKeep)
{
    const std::string calls = many_calls();
    const std::string head = head_of(calls);
    std::string big = head;
    while (big.size() < (33u << 20))
        big += "chr1\t" + std::to_string(big.size()) + "\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n";
    const struct {
        std::string name, input, count;
    } inputs[] = {
        {"plain", calls, "2000"},
        {"last call without its newline", calls.substr(0, calls.size() - 1), "2000"},
        {"blank and comment lines after the calls", calls + "\n\r\n#x\n\n", "2000"},
        {"blank lines among the calls", std::string(calls).insert(calls.find('\n', 5000) + 1, "\n\r\n"), "2000"},
        {"a faulty call near the end", calls + "chr1\tx\t.\tA\tG\t.\t.\t.\n" + calls.substr(head.size(), 4000), "2000"},
        {"more calls than memory holds", big, "100000000"},
        {"more calls than memory holds, sampled", big, "300000"},
    };
    for (const auto &in : inputs) {
        SCOPED_TRACE(in.name);
        progtest::Result piped = progtest::run("call-thinner", {"--seed", "9", in.count}, in.input, Stdin::pipe);
        progtest::Result file = progtest::run("call-thinner", {"--seed", "9", in.count}, in.input, Stdin::file);
        EXPECT_EQ(piped.status, file.status);
        EXPECT_EQ(piped.err, file.err);
        EXPECT_TRUE(piped.out == file.out) << "the samples differ";
        EXPECT_GT(file.out.size(), head.size() + 1000);
        EXPECT_LT(file.out.size(), in.input.size() * 3 / 4 + (in.count == "100000000") * in.input.size());
    }
    // On a few calls a line counted wrong moves the threshold far: over
    // twenty seeds some sample would differ.
    const std::string few = calls.substr(0, calls.find('\n', head.size() + 400) + 1);
    for (int seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::vector<std::string> args = {"--seed", std::to_string(seed), "3"};
        EXPECT_EQ(progtest::run("call-thinner", args, few, Stdin::pipe).out,
                  progtest::run("call-thinner", args, few, Stdin::file).out);
    }
}

// The calls from a pipe are spooled in TMPDIR (by default /tmp); a spool
// that cannot be made there is named with its cause, and nothing is
// written.  Tests run as root, for whom no mode bit stops a write: the
// directories below fail whoever asks.
TEST(CallThinner, SpoolDirectory)
{
    const std::string vcf = sample_vcf();
    const std::string dir = progtest::scratch_dir();
    const std::string not_dir = dir + "/file", missing = dir + "/none";
    const std::string plain = dir + "/calls.vcf", gz = dir + "/calls.vcf.gz";
    progtest::write_file(not_dir, "");
    progtest::write_file(plain, vcf);
    progtest::write_file(gz, progtest::compressed(vcf));
    const char *saved = getenv("TMPDIR");
    const std::string saved_tmpdir = saved != nullptr ? saved : "";

    struct {
        std::string tmpdir;
        Case c;
    } cases[] = {
        {missing, {"directory that does not exist", {"4"}, vcf, "",
                   "call-thinner: Error spooling VCF calls: " + missing +
                       ": No such file or directory\n",
                   74}},
        {not_dir, {"a regular file", {"4"}, vcf, "",
                   "call-thinner: Error spooling VCF calls: " + not_dir + ": Not a directory\n",
                   74}},
        // (Standard input from a file would need a scratch file in TMPDIR.)
        {not_dir, {"compressed file is spooled too", {"4", gz}, "", "",
                   "call-thinner: Error spooling VCF calls: " + not_dir + ": Not a directory\n",
                   74}},
        {not_dir, {"a regular file is read twice, not spooled", {"4", plain}, "", vcf, "", 0}},
        {dir, {"a usable directory", {"4"}, vcf, vcf, "", 0}},
    };
    for (const auto &c : cases) {
        setenv("TMPDIR", c.tmpdir.c_str(), 1);
        progtest::check_cases("call-thinner", {c.c});
    }
    if (saved != nullptr)
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// A huge call line in a regular file costs the memory of one copy: the
// room for held calls is checked before the line is copied there, not
// after (where a 48 MiB call took 120 MB).
TEST(CallThinner, HugeCallHeldOnce)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory swamps the measure";
#else
    if (progtest::emulated())
        GTEST_SKIP() << "under an emulator the peak memory measured is the emulator's";
    const std::string dir = progtest::scratch_dir();
    const std::string path = dir + "/huge.vcf";
    const size_t info = 48u << 20;
    std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    vcf += "1\t5\t.\tA\tC\t.\t.\t" + std::string(info, 'X') + "\n1\t6\t.\tA\tC\t.\t.\t.\n";
    progtest::write_file(path, vcf);
    vcf = std::string();
    const std::string program = progtest::program_path("call-thinner");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int out = open("/dev/null", O_WRONLY);
        if (out < 0 || dup2(out, 1) < 0)
            _exit(99);
        execl(program.c_str(), "call-thinner", "--seed", "1", "9", path.c_str(), (char *)NULL);
        _exit(98);
    }
    int status = 0;
    struct rusage usage;
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(usage.ru_maxrss, 90L * 1024) << "peak resident KiB";
#endif
}

}  // namespace

namespace {

// The calls of a VCF text after its header, one string per line.
std::vector<std::string> calls_of(const std::string &vcf, const std::string &head)
{
    std::vector<std::string> lines;
    for (size_t at = head.size(); at < vcf.size();) {
        size_t nl = vcf.find('\n', at);
        if (nl == std::string::npos)
            nl = vcf.size() - 1;
        lines.push_back(vcf.substr(at, nl + 1 - at));
        at = nl + 1;
    }
    return lines;
}

// n calls after the fixture's header, at positions 1 to n.
std::string numbered_calls(int n)
{
    std::string input = head_of(sample_vcf());
    for (int pos = 1; pos <= n; ++pos)
        input += "chr1\t" + std::to_string(pos) + "\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n";
    return input;
}

// The positions of the calls kept, checking each is whole and in order.
std::vector<int> kept_positions(const std::string &out, const std::string &head)
{
    std::vector<int> kept;
    EXPECT_EQ(head, out.substr(0, head.size()));
    for (const std::string &line : calls_of(out, head)) {
        int pos = std::stoi(line.substr(5));
        EXPECT_EQ("chr1\t" + std::to_string(pos) + "\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n", line);
        if (!kept.empty()) {
            EXPECT_GT(pos, kept.back()) << "out of file order";
        }
        kept.push_back(pos);
    }
    return kept;
}

// --exact N: exactly N calls (all when fewer), in file order.  The rows
// that name a seed pin the sample that seed gives: the draws are those of
// splitmix64 from the seed, call i taking the place of held call
// draw mod i when that is below N.
TEST(CallThinner, ExactCases)
{
    const std::string vcf = sample_vcf();
    const std::string head = head_of(vcf);
    const std::string calls = vcf.substr(head.size());
    const std::vector<std::string> call = calls_of(vcf, head);
    ASSERT_EQ(3u, call.size());
    const std::string dir = progtest::scratch_dir();
    const std::string plain = dir + "/calls.vcf", bz2 = dir + "/calls.vcf.bz2";
    progtest::write_file(plain, vcf);
    progtest::write_file(bz2, progtest::compressed(vcf, "bzip2"));
    const std::string bad = "chr1\tabc\t.\tA\tG\t.\t.\t.\n";
    const std::string crlf = "chr1\t5\t.\tA\tG\t.\t.\t.\r\n";
    const std::string last = call[2].substr(0, call[2].size() - 1);

    progtest::check_cases("call-thinner", {
        {"as many as the calls keeps them all", {"--exact", "3"}, vcf, vcf, "", 0},
        {"more than the calls keeps them all", {"--exact", "1000"}, vcf, vcf, "", 0},
        {"largest count", {"--exact", "9223372036854775807"}, vcf, vcf, "", 0},
        {"zero keeps only the header", {"--exact", "0"}, vcf, head, "", 0},
        {"seed 3, two of three", {"--seed", "3", "--exact", "2"}, vcf, head + call[1] + call[2], "", 0},
        {"seed 2, two of three", {"--seed", "2", "--exact", "2"}, vcf, head + call[0] + call[2], "", 0},
        {"seed 1, one of three", {"--seed", "1", "--exact", "1"}, vcf, head + call[0], "", 0},
        {"seed 7, one of three", {"--seed", "7", "--exact", "1"}, vcf, head + call[2], "", 0},
        {"seed after the count", {"--exact", "1", "--seed", "5"}, vcf, head + call[1], "", 0},
        {"regular file on standard input", {"--seed", "3", "--exact", "2"}, vcf,
         head + call[1] + call[2], "", 0, Stdin::file},
        {"named file", {"--seed", "2", "--exact", "2", plain}, "", head + call[0] + call[2], "", 0},
        {"bzip2 file", {"--seed", "3", "--exact", "2", bz2}, "", head + call[1] + call[2], "", 0},
        {"gzip on standard input", {"--seed", "2", "--exact", "2"}, progtest::compressed(vcf),
         head + call[0] + call[2], "", 0},
        {"header alone", {"--exact", "2"}, head, head, "", 0},
        {"calls without a header", {"--exact", "3"}, calls, calls, "", 0},
        {"last call without its newline gets one", {"--exact", "3"}, head + call[0] + call[1] + last,
         vcf, "", 0},
        {"call kept byte for byte", {"--exact", "1"}, head + crlf, head + crlf, "", 0},
        {"blank and comment lines are no calls", {"--exact", "2"},
         head + call[0] + "\n#note\n" + call[1], head + call[0] + call[1], "", 0},

        // The sample is known only at the end: a faulty call leaves the
        // header alone written.
        {"faulty call", {"--exact", "5"}, head + call[0] + bad + call[1], head,
         kBadCall + "-: line 6: POS is not a number\n", 65},
        {"faulty call, regular file", {"--exact", "1"}, head + call[0] + call[1] + bad, head,
         kBadCall + "-: line 7: POS is not a number\n", 65, Stdin::file},

        {"no count", {"--exact"}, vcf, "",
         "call-thinner: option '--exact' needs a value\n" + usage(), 64},
        {"count not a number", {"--exact", "x"}, vcf, "",
         "call-thinner: " + invalid("call count", "x"), 64},
        {"negative count", {"--exact", "-1"}, vcf, "",
         "call-thinner: " + invalid("call count", "-1"), 64},
        {"count past signed 64 bits", {"--exact", "9223372036854775808"}, vcf, "",
         "call-thinner: " + invalid("call count", "9223372036854775808"), 64},
        {"a desired count besides", {"--exact", "2", "5", plain}, "", "", usage(), 64},
        // The word after an option is its value, whatever it looks like.
        {"seed and count both without a value", {"--exact", "--seed", "1"}, vcf, "",
         "call-thinner: " + invalid("call count", "--seed"), 64},
    });
}

// Exactly N of many calls, whatever the seed and however the input comes;
// one seed keeps one sample.
TEST(CallThinner, ExactCount)
{
    const std::string input = numbered_calls(20000);
    const std::string head = head_of(input);
    const std::string dir = progtest::scratch_dir();
    progtest::write_file(dir + "/calls.vcf.gz", progtest::compressed(input));
    progtest::Result first = progtest::run("call-thinner", {"--seed", "42", "--exact", "2000"}, input);
    ASSERT_EQ(0, first.status) << first.err;
    EXPECT_EQ(2000u, kept_positions(first.out, head).size());
    struct {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        Stdin in;
    } same[] = {
        {"from a regular file", {"--seed", "42", "--exact", "2000"}, input, Stdin::file},
        {"from a gzip file", {"--seed", "42", "--exact", "2000", dir + "/calls.vcf.gz"}, "", Stdin::null},
    };
    for (const auto &run : same) {
        SCOPED_TRACE(run.name);
        progtest::Result r = progtest::run("call-thinner", run.args, run.input, run.in);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(r.out == first.out) << "the sample differs";
    }
    for (const std::string seed : {"1", "43", ""}) {
        SCOPED_TRACE("seed " + seed);
        std::vector<std::string> args = {"--exact", "2000"};
        if (!seed.empty())
            args.insert(args.begin(), {"--seed", seed});
        progtest::Result r = progtest::run("call-thinner", args, input);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(2000u, kept_positions(r.out, head).size());
        EXPECT_FALSE(r.out == first.out) << "another seed kept the same calls";
    }
}

// Every set of N calls is equally likely.  Both checks run on fixed seeds,
// so they give the same verdict on every run; each bound lies past where
// a fair sample falls once in a million.
TEST(CallThinner, ExactSampleIsUniform)
{
    // Two of four calls over 300 seeds: each of the six pairs about 50
    // times (chi-square, 5 degrees of freedom).
    const std::string four = numbered_calls(4);
    const std::string head = head_of(four);
    std::map<std::vector<int>, int> pairs;
    const int kSeeds = 300;
    for (int seed = 1; seed <= kSeeds; ++seed) {
        progtest::Result r =
            progtest::run("call-thinner", {"--seed", std::to_string(seed), "--exact", "2"}, four);
        ASSERT_EQ(0, r.status) << r.err;
        std::vector<int> kept = kept_positions(r.out, head);
        ASSERT_EQ(2u, kept.size());
        ++pairs[kept];
    }
    EXPECT_EQ(6u, pairs.size());
    double chi2 = 0;
    for (const auto &p : pairs)
        chi2 += (p.second - kSeeds / 6.0) * (p.second - kSeeds / 6.0) / (kSeeds / 6.0);
    chi2 += (6.0 - pairs.size()) * kSeeds / 6.0;  // a pair never drawn
    EXPECT_LT(chi2, 35.9) << "pairs drawn unevenly";

    // 10000 of 100000 calls in one run: each tenth of the file gives about
    // 1000 (9 degrees of freedom); the first calls, which fill the
    // reservoir, are not favoured.
    const std::string many = numbered_calls(100000);
    progtest::Result r = progtest::run("call-thinner", {"--seed", "7", "--exact", "10000"}, many);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<int> kept = kept_positions(r.out, head);
    ASSERT_EQ(10000u, kept.size());
    int tenths[10] = {};
    for (int pos : kept)
        ++tenths[(pos - 1) / 10000];
    chi2 = 0;
    for (int n : tenths)
        chi2 += (n - 1000.0) * (n - 1000.0) / 1000.0;
    EXPECT_LT(chi2, 44.5) << "tenths drawn unevenly";
}

}  // namespace
