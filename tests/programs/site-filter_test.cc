#include <gtest/gtest.h>

#include <string>

#include "program_runner.h"

using progtest::Case;
using progtest::Stdin;

namespace {

const std::string kBadCall = "site-filter: Error reading VCF stream: ";

// The usage text, as the program's own --help shows it.
const std::string &usage()
{
    static const std::string text = progtest::usage("site-filter");
    return text;
}

std::string invalid(const std::string &position)
{
    return "Invalid position: " + position + "\n" + usage();
}

// Calls named chr1, chr10, Chr1 and chr, two of them at chr1:10177, one at
// position 0, after a header and a column-heading line.
std::string sample_vcf()
{
    return progtest::read_file(progtest::fixture("site-filter/calls.vcf"));
}

TEST(SiteFilter, Cases)
{
    const std::string vcf = sample_vcf();
    const std::string pos0 = "chr1\t0\t.\tN\t<DEL>\t.\tPASS\t.\tGT\t0/1\n";
    const std::string snv1 = "chr1\t10177\tsnv1\tA\tAC\t45\tPASS\tDP=12\tGT\t0/1\n";
    const std::string snv2 = "chr1\t10177\tsnv2\tA\tG\t30\tLowQual\t.\tGT\t0/1\n";
    const std::string ins = "chr1\t10352\t.\tT\tTA\t60\tPASS\tDP=30\tGT\t1/1\n";
    const std::string upper = "Chr1\t10177\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n";
    const std::string chr10 = "chr10\t10177\t.\tG\tT\t50\tPASS\t.\tGT\t0/1\n";
    const std::string short_name = "chr\t10177\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n";
    ASSERT_NE(std::string::npos, vcf.find(snv1));
    ASSERT_NE(std::string::npos, vcf.find(snv2));
    const std::string dir = progtest::scratch_dir();
    const std::string gz = dir + "/calls.vcf.gz", zst = dir + "/calls.vcf.zst",
                      missing = dir + "/none.vcf";
    progtest::write_file(gz, progtest::compressed(vcf));
    progtest::write_file(zst, progtest::compressed(vcf, "zstd"));
    progtest::write_file(dir + "/bad.vcf", snv1 + "chr1\tx\t.\tA\tG\t.\t.\t.\n");
    // Without its last four bytes (the length), the gzip member is cut short.
    std::string cut = progtest::compressed(vcf);
    cut.resize(cut.size() - 4);

    progtest::check_cases("site-filter", {
        // The header never goes out; every call at the site does, in order.
        {"two calls at one site", {"chr1", "10177"}, vcf, snv1 + snv2, "", 0},
        {"input from a regular file", {"chr1", "10177"}, vcf, snv1 + snv2, "", 0, Stdin::file},
        {"one call at a site", {"chr1", "10352"}, vcf, ins, "", 0},
        {"right name, other position", {"chr1", "10178"}, vcf, "", "", 0},
        {"right position, other name", {"chr2", "10177"}, vcf, "", "", 0},
        {"position is not a digit prefix", {"chr1", "1017"}, vcf, "", "", 0},

        // Names match exactly, whole and case-sensitive.
        {"position with a digit more", {"chr1", "101770"}, vcf,
         "chr1\t101770\t.\tC\tT\t50\tPASS\t.\tGT\t1/1\n", "", 0},
        {"longer name only", {"chr10", "10177"}, vcf, chr10, "", 0},
        {"shorter name only", {"chr", "10177"}, vcf, short_name, "", 0},
        {"other letter case", {"Chr1", "10177"}, vcf, upper, "", 0},
        {"no name in that case", {"CHR1", "10177"}, vcf, "", "", 0},
        {"empty name", {"", "10177"}, vcf, "", "", 0},

        {"position zero", {"chr1", "0"}, vcf, pos0, "", 0},
        {"leading blank and plus sign pass", {"chr1", " +10352"}, vcf, ins, "", 0},
        {"largest position", {"chr1", "9223372036854775807"}, vcf, "", "", 0},

        // The column-heading line is neither a call nor an error.
        {"column-heading line by its POS", {"#CHROM", "0"}, vcf, "", "", 0},
        {"input without a header", {"chr1", "5"}, "chr1\t5\t.\tA\tG\t.\t.\t.\n",
         "chr1\t5\t.\tA\tG\t.\t.\t.\n", "", 0},
        {"calls kept byte for byte", {"chr1", "5"},
         "#CHROM\tPOS\r\nchr1\t5\t.\tA\tG\t.\t.\t.\r\nchr1\t5\t.\tA\tG\t.\t.\t.",
         "chr1\t5\t.\tA\tG\t.\t.\t.\r\nchr1\t5\t.\tA\tG\t.\t.\t.\n", "", 0},
        {"empty input", {"chr1", "5"}, "", "", "", 0},

        {"no argument", {}, vcf, "", usage(), 64},
        {"one argument", {"chr1"}, vcf, "", usage(), 64},
        {"text after the position", {"chr1", "12a"}, vcf, "", invalid("12a"), 64},
        {"fractional position", {"chr1", "1.5"}, vcf, "", invalid("1.5"), 64},
        {"empty position", {"chr1", ""}, vcf, "", invalid(""), 64},
        {"minus one", {"chr1", "-1"}, vcf, "", invalid("-1"), 64},
        {"negative past 64 bits", {"1", "-18446744073709551541"}, vcf, "",
         invalid("-18446744073709551541"), 64},
        {"past signed 64 bits", {"chr1", "9223372036854775808"}, vcf, "",
         invalid("9223372036854775808"), 64},
        {"past 64 bits", {"chr1", "18446744073709561793"}, vcf, "",
         invalid("18446744073709561793"), 64},

        // Files after the position, compressed or not, read in order.
        {"gzip on standard input", {"chr1", "10177"}, progtest::compressed(vcf), snv1 + snv2, "",
         0},
        {"gzip on standard input from a regular file", {"chr1", "10177"},
         progtest::compressed(vcf), snv1 + snv2, "", 0, Stdin::file},
        {"gzip file", {"chr1", "10352", gz}, "", ins, "", 0},
        {"files in order, a dash among them", {"chr1", "10352", zst, "-", gz},
         "chr1\t10352\tmid\tA\tG\t.\t.\t.\n", ins + "chr1\t10352\tmid\tA\tG\t.\t.\t.\n" + ins, "",
         0},
        {"file that cannot be opened", {"chr1", "10352", gz, missing}, "", ins,
         "site-filter: Cannot open " + missing + ": No such file or directory\n", 66},
        {"cut gzip: calls before the fault written", {"chr1", "10177"}, cut, snv1 + snv2,
         kBadCall + "-: line 13: compressed data is truncated\n", 65},
        {"gzip cut in the header", {"chr1", "10177"}, cut.substr(0, 40), "",
         "site-filter: Error reading VCF header: -: compressed data is truncated\n", 65},
        {"closed standard input", {"chr1", "10177"}, "", "",
         "site-filter: Error reading VCF header: -: Bad file descriptor\n", 65, Stdin::closed},

        // A malformed call ends the run as a data error, even when it would
        // have matched; the calls written before it stay.
        {"POS not a number", {"chr1", "10177"},
         "#CHROM\tPOS\n" + snv1 + "chr1\t10177x\t.\tA\tG\t.\t.\t.\n" + snv2, snv1,
         kBadCall + "-: line 3: POS is not a number\n", 65},
        {"too few columns", {"chr1", "10177"},
         "##fileformat=VCFv4.2\n#CHROM\tPOS\n" + snv1 + "chr1\t10177\t.\tA\n" + snv2, snv1,
         kBadCall + "-: line 4: 4 tab-separated columns, not at least eight\n", 65},
        {"malformed call in a named file", {"chr1", "10177", gz, dir + "/bad.vcf"}, "",
         snv1 + snv2 + snv1,
         kBadCall + dir + "/bad.vcf: line 2: POS is not a number\n", 65},
    });
}

}  // namespace
