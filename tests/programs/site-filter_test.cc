#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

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

    const std::string bcf("BCF\x02\x02\x16\0\0\0##fileformat=VCFv4.2\n", 31);
    const std::string bcf_error = "site-filter: Error reading VCF stream: -: line 1: NUL byte "
                                  "in line; the input looks like BCF (binary VCF)\n";
    progtest::check_cases("site-filter", {
        // The header never goes out; every call at the site does, in order.
        {"two calls at one site", {"chr1", "10177"}, vcf, snv1 + snv2, "", 0},
        // BCF, as bcftools writes it: magic, version 2.2, header length.
        {"BCF given for VCF", {"chr1", "10177"}, bcf, "", bcf_error, 65},
        {"BCF in BGZF given for VCF", {"chr1", "10177"}, progtest::compressed(bcf), "",
         bcf_error, 65},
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


// ---- regions, and bgzip files read through their index --------------------

// text written as bgzip writes it, in blocks of 0xff00 bytes, into path.
void write_bgzf(const std::string &path, const std::string &text)
{
    BGZF *fp = bgzf_open(path.c_str(), "w");
    ASSERT_NE(nullptr, fp);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), bgzf_write(fp, text.data(), text.size()));
    ASSERT_EQ(0, bgzf_close(fp));
}

// The bgzip file path with a tabix index (".tbi") or a CSI one (".csi"),
// both as htslib's indexers make them.
void index_vcf(const std::string &path, bool csi)
{
    if (csi)
        ASSERT_EQ(0, bcf_index_build3(path.c_str(), (path + ".csi").c_str(), 14, 0));
    else
        ASSERT_EQ(0, tbx_index_build3(path.c_str(), (path + ".tbi").c_str(), 0, 0, &tbx_conf_vcf));
}

// The bytes of a bgzip file, decompressed.
std::string read_bgzf(const std::string &path)
{
    std::string text;
    BGZF *fp = bgzf_open(path.c_str(), "r");
    if (fp == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return text;
    }
    char block[4096];
    for (ssize_t n; (n = bgzf_read(fp, block, sizeof block)) > 0;)
        text.append(block, static_cast<size_t>(n));
    (void)bgzf_close(fp);
    return text;
}

// The little-endian 32-bit number at offset at of bytes.
uint32_t number_at(const std::string &bytes, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

// bytes with the 32-bit number at offset at set to value.
std::string with_number(std::string bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; i++)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// Sets the modification time of path to seconds since the epoch.
void set_mtime(const std::string &path, time_t seconds)
{
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// The calls of the regions fixture, by ID.
std::map<std::string, std::string> fixture_calls(const std::string &vcf)
{
    std::map<std::string, std::string> calls;
    for (size_t at = 0, end; at < vcf.size(); at = end + 1) {
        end = vcf.find('\n', at);
        std::string line = vcf.substr(at, end - at + 1);
        if (line[0] == '#')
            continue;
        size_t id = line.find('\t', line.find('\t') + 1) + 1;
        calls[line.substr(id, line.find('\t', id) - id)] = line;
    }
    return calls;
}

std::string header_of(const std::string &vcf)
{
    return vcf.substr(0, vcf.find("\nchr1\t") + 1);
}

TEST(SiteFilter, Regions)
{
    const std::string vcf = progtest::read_file(progtest::fixture("site-filter/regions.vcf"));
    auto call = fixture_calls(vcf);
    auto calls = [&](std::vector<std::string> ids) {
        std::string out;
        for (const std::string &id : ids)
            out += call.at(id);
        return out;
    };
    const std::string dir = progtest::scratch_dir();
    const std::string tsv = progtest::fixture("site-filter/sites.tsv"),
                      bed = progtest::fixture("site-filter/sites.bed");
    progtest::write_file(dir + "/sites.tsv.gz",
                         progtest::compressed(progtest::read_file(tsv)));
    progtest::write_file(dir + "/sites.bed.gz",
                         progtest::compressed(progtest::read_file(bed)));
    // BED by ".bed" before any compression extension, in any case; a
    // byte-order mark before the first line is passed over.
    const std::string bed_text = progtest::read_file(bed);
    progtest::write_file(dir + "/sites.BED", bed_text);
    progtest::write_file(dir + "/sites.bed.zst", progtest::compressed(bed_text, "zstd"));
    progtest::write_file(dir + "/sites.Bed.XZ", progtest::compressed(bed_text, "xz"));
    progtest::write_file(dir + "/sites.bed.bz2", progtest::compressed(bed_text, "bzip2"));
    progtest::write_file(dir + "/sites.bed.bgz", progtest::compressed(bed_text));
    progtest::write_file(dir + "/mark.bed", "\xEF\xBB\xBF" "chr1\t99\t100\n");
    progtest::write_file(dir + "/mark.tsv", "\xEF\xBB\xBF" "chr1\t150\nchr2\t60\n");
    // The same calls four ways: plain, and bgzip with a tabix index, with
    // a CSI index and with none.
    const std::string plain = dir + "/plain.vcf", tbi = dir + "/tbi.vcf.gz",
                      csi = dir + "/csi.vcf.gz", bare = dir + "/bare.vcf.gz";
    progtest::write_file(plain, vcf);
    write_bgzf(tbi, vcf);
    write_bgzf(csi, vcf);
    write_bgzf(bare, vcf);
    index_vcf(tbi, false);
    index_vcf(csi, true);

    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::string out;
        std::string missing = ""; // the regions' names, when none is in the file
    };
    const std::vector<Row> rows = {
        {"one position, two calls", {"-r", "chr1:150"}, calls({"b1", "b2"})},
        {"a stretch, both ends in", {"-r", "chr1:100-200"}, calls({"a", "b1", "b2", "del", "c"})},
        // A deletion that begins before the region and reaches into it
        // counts, as tabix gives it, unless POS alone is asked to decide.
        {"the span of REF reaches in", {"-r", "chr1:185-190"}, calls({"del"})},
        {"POS decides when asked", {"--regions-overlap", "pos", "-r", "chr1:185-190"}, ""},
        {"whole chromosome", {"--regions", "chr2"}, calls({"e", "f", "g"})},
        {"open end", {"-r", "chr1:200-"}, calls({"c", "d"})},
        {"file order, not list order", {"-r", "chrX:7,chr1:1000"}, calls({"d", "h"})},
        {"overlapping regions give each call once", {"-r", "chr1:100-150,chr1:150-180,chr1:150"},
         calls({"a", "b1", "b2", "del"})},
        {"regions add up", {"-r", "chr1:150", "--regions", "chr2:60"}, calls({"b1", "b2", "f"})},
        {"chromosome absent", {"-r", "chrZ"}, "", "chrZ"},
        {"name is exact", {"-r", "chr"}, "", "chr"},
        {"past the last call", {"-r", "chr2:5001-9223372036854775807"}, ""},
        {"positions past what an index holds", {"-r", "chr1:9223372036854775807,chr1:100"},
         calls({"a"})},
        {"regions file", {"-R", tsv}, calls({"b1", "b2", "f", "h"})},
        {"gzip regions file", {"--regions-file", dir + "/sites.tsv.gz"},
         calls({"b1", "b2", "f", "h"})},
        {"BED counts from 0, end left out", {"-R", bed}, calls({"a", "d", "e", "f"})},
        {"gzip BED", {"-R", dir + "/sites.bed.gz"}, calls({"a", "d", "e", "f"})},
        {"BED in capitals", {"-R", dir + "/sites.BED"}, calls({"a", "d", "e", "f"})},
        {"zstd BED", {"-R", dir + "/sites.bed.zst"}, calls({"a", "d", "e", "f"})},
        {"xz BED, any case", {"-R", dir + "/sites.Bed.XZ"}, calls({"a", "d", "e", "f"})},
        {"bzip2 BED", {"-R", dir + "/sites.bed.bz2"}, calls({"a", "d", "e", "f"})},
        {"bgzip BED", {"-R", dir + "/sites.bed.bgz"}, calls({"a", "d", "e", "f"})},
        {"BED with a byte-order mark", {"-R", dir + "/mark.bed"}, calls({"a"})},
        {"regions file with a byte-order mark", {"-R", dir + "/mark.tsv"},
         calls({"b1", "b2", "f"})},
        {"file and list together", {"-R", bed, "-r", "chrX"}, calls({"a", "d", "e", "f", "h"})},
        {"header first", {"--header", "-r", "chr1:100"}, header_of(vcf) + call.at("a")},
        {"header, no call", {"--header", "-r", "chrZ:1"}, header_of(vcf), "chrZ"},
    };
    std::vector<Case> cases;
    // Said once a file, with the names the file has: the usual cause is
    // one file saying "chr1" where the other says "1".
    auto missed = [](const Row &row, const std::string &file) {
        return row.missing.empty()
                   ? std::string()
                   : "site-filter: warning: " + file + ": no region's chromosome (" +
                         row.missing + ") is in the file, whose first chromosomes are chr1, "
                                       "chr2, chrX\n";
    };
    for (const Row &row : rows) {
        cases.push_back({row.name + " (standard input)", row.args, vcf, row.out, missed(row, "-"),
                         0});
        for (const std::string &file : {plain, tbi, csi, bare}) {
            std::vector<std::string> args = row.args;
            args.push_back(file);
            cases.push_back({row.name + " (" + file + ")", args, "", row.out, missed(row, file),
                             0});
        }
    }
    // One site by its operands is read through the index too.
    cases.push_back({"one site by operands, indexed", {"chr1", "150", tbi}, "",
                     calls({"b1", "b2"}), "", 0});
    cases.push_back({"one site by operands, CSI", {"chr2", "60", csi}, "", calls({"f"}), "", 0});
    progtest::check_cases("site-filter", cases);
}

TEST(SiteFilter, BadRegions)
{
    const std::string vcf = progtest::read_file(progtest::fixture("site-filter/regions.vcf"));
    const std::string dir = progtest::scratch_dir();
    const std::string usage = progtest::usage("site-filter");
    auto invalid = [&](const std::string &region) {
        return "Invalid region: " + region + "\n" + usage;
    };
    const std::string lists = "site-filter: Error reading regions: " + dir;
    progtest::write_file(dir + "/pos.tsv", "chr1\t5\n# note\nchr1\tx\n");
    progtest::write_file(dir + "/order.tsv", "\nchr1\t9\t5\n");
    progtest::write_file(dir + "/one.tsv", "chr1\n");
    progtest::write_file(dir + "/to.tsv", "chr1\t5\t6x\n");
    progtest::write_file(dir + "/short.bed", "chr1\t5\t9\nchr1\t5\n");
    progtest::write_file(dir + "/order.bed", "chr1\t9\t5\n");
    progtest::write_file(dir + "/cut.tsv.gz", progtest::compressed("chr1\t5\n").substr(0, 12));

    progtest::check_cases("site-filter", {
        {"FROM after TO", {"-r", "chr1:200-100"}, vcf, "", invalid("chr1:200-100"), 64},
        {"position not a number", {"-r", "chr1:1,chr1:1x"}, vcf, "", invalid("chr1:1x"), 64},
        {"TO not a number", {"-r", "chr1:1-y"}, vcf, "", invalid("chr1:1-y"), 64},
        {"negative position", {"-r", "chr1:-5"}, vcf, "", invalid("chr1:-5"), 64},
        {"no name", {"-r", ":5"}, vcf, "", invalid(":5"), 64},
        {"empty list", {"-r", ""}, vcf, "", invalid(""), 64},
        {"empty piece", {"-r", "chr1:5,,chr2"}, vcf, "", invalid("chr1:5,,chr2"), 64},
        {"regions without a value", {"-r"}, vcf, "",
         "site-filter: option '-r' needs a value\n" + usage, 64},
        {"regions file without a value", {"-R"}, vcf, "",
         "site-filter: option '-R' needs a value\n" + usage, 64},
        {"regions file missing", {"-R", dir + "/none.tsv"}, vcf, "",
         "site-filter: Cannot open " + dir + "/none.tsv: No such file or directory\n", 66},
        {"POS not a number", {"-R", dir + "/pos.tsv"}, vcf, "",
         lists + "/pos.tsv: line 3: POS is not a number\n", 65},
        {"FROM after TO in a file", {"-R", dir + "/order.tsv"}, vcf, "",
         lists + "/order.tsv: line 2: FROM after TO\n", 65},
        {"one column", {"-R", dir + "/one.tsv"}, vcf, "",
         lists + "/one.tsv: line 1: fewer than two tab-separated columns\n", 65},
        {"TO not a number in a file", {"-R", dir + "/to.tsv"}, vcf, "",
         lists + "/to.tsv: line 1: TO is not a number\n", 65},
        {"BED line of two columns", {"-R", dir + "/short.bed"}, vcf, "",
         lists + "/short.bed: line 2: fewer than three tab-separated columns\n", 65},
        {"BED start after end", {"-R", dir + "/order.bed"}, vcf, "",
         lists + "/order.bed: line 1: start after end\n", 65},
        {"cut gzip regions file", {"-R", dir + "/cut.tsv.gz"}, vcf, "",
         lists + "/cut.tsv.gz: (line 1: )?compressed data is truncated\n", 65, Stdin::pipe,
         progtest::Match::regex},
    });
}

// Calls enough for many BGZF blocks: chr1 at every thousandth position,
// then chr2, each line long enough that a block holds some hundreds.
std::string many_calls()
{
    std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const char *chrom : {"chr1", "chr2"})
        for (int k = 1; k <= 12000; k++) {
            // Digits that do not repeat, so blocks compress as real data do.
            unsigned mix = static_cast<unsigned>(k) * 2654435761u;
            text += std::string(chrom) + "\t" + std::to_string(k * 1000) + "\tid" +
                    std::to_string(mix) + "\tA\tC\t50\tPASS\tDP=" + std::to_string(mix % 997) +
                    ";AF=0." + std::to_string(mix % 1000003) + "\n";
        }
    return text;
}

// The line of text at chrom:pos, with its newline.
std::string line_at(const std::string &text, const std::string &chrom, int pos)
{
    std::string key = chrom + "\t" + std::to_string(pos) + "\t";
    size_t at = text.find("\n" + key) + 1;
    return text.substr(at, text.find('\n', at) - at + 1);
}

// Spoils the deflate data of the BGZF block that holds byte offset of the
// text (counted in the text, before compression), leaving its header whole;
// with only_crc, its data stays whole and the CRC-32 of its trailer is
// made wrong.  Returns where that block begins in the text.
size_t corrupt_block_holding(const std::string &path, size_t offset, bool only_crc = false)
{
    std::string data = progtest::read_file(path);
    size_t at = 0, text_at = 0;
    while (at + 18 <= data.size()) {
        size_t size = (static_cast<unsigned char>(data[at + 16]) |
                       static_cast<unsigned char>(data[at + 17]) << 8) + 1;
        size_t isize = static_cast<unsigned char>(data[at + size - 4]) |
                       static_cast<unsigned char>(data[at + size - 3]) << 8 |
                       static_cast<unsigned char>(data[at + size - 2]) << 16;
        if (offset < text_at + isize) {
            if (only_crc)
                data[at + size - 8] = static_cast<char>(data[at + size - 8] ^ 1);
            for (size_t i = at + 18 + 16; !only_crc && i < at + size - 16; i++)
                data[i] = static_cast<char>(0xff);
            progtest::write_file(path, data);
            return text_at;
        }
        at += size;
        text_at += isize;
    }
    ADD_FAILURE() << "no block holds offset " << offset;
    return 0;
}

TEST(SiteFilter, IndexFaults)
{
    const std::string text = many_calls();
    const std::string dir = progtest::scratch_dir();
    const std::string big = dir + "/big.vcf.gz", big_csi = dir + "/bigc.vcf.gz";
    write_bgzf(big, text);
    index_vcf(big, false);
    write_bgzf(big_csi, text);
    index_vcf(big_csi, true);
    // One block in the middle of chr1, far from chr1:10000 and from chr2.
    const std::string far_line = line_at(text, "chr1", 6000000);
    // Spoilt after indexing, as a disk might: the file keeps its time,
    // so the index is not older than it.
    size_t spoilt_at = 0;
    for (const std::string &file : {big, big_csi}) {
        spoilt_at = corrupt_block_holding(file, text.find(far_line));
        set_mtime(file, 1000000000);
    }
    // Its text whole but its checksum wrong: the text is not trusted either.
    const std::string bad_crc = dir + "/crc.vcf.gz";
    write_bgzf(bad_crc, text);
    index_vcf(bad_crc, false);
    corrupt_block_holding(bad_crc, text.find(far_line), true);
    set_mtime(bad_crc, 1000000000);
    // Sites every 500 calls over both chromosomes: stretches in many
    // blocks, more than one reader alone would decompress in turn.  All
    // of them, and those away from the spoilt block; and what comes out
    // of the first list before the spoilt block stops it.
    std::string all_sites, far_sites, far_calls, calls_before;
    for (const char *chrom : {"chr1", "chr2"})
        for (int k = 250; k <= 12000; k += 500) {
            std::string site = std::string(chrom) + ":" + std::to_string(k * 1000);
            std::string line = line_at(text, chrom, k * 1000);
            all_sites += (all_sites.empty() ? "" : ",") + site;
            if (text.find(line) < spoilt_at)
                calls_before += line;
            if (std::string(chrom) == "chr2" || k < 4000 || k > 8000) {
                far_sites += (far_sites.empty() ? "" : ",") + site;
                far_calls += line;
            }
        }
    const std::string near = line_at(text, "chr1", 10000),
                      wanted = line_at(text, "chr2", 11000000);
    const std::string corrupt = "site-filter: Error reading VCF stream: ";

    // Indexes that cannot serve, beside a copy of the regions fixture.
    const std::string vcf = progtest::read_file(progtest::fixture("site-filter/regions.vcf"));
    const std::string stale = dir + "/stale.vcf.gz", cut_tbi = dir + "/cut.vcf.gz",
                      cut_csi = dir + "/cutc.vcf.gz", other = dir + "/other.vcf.gz",
                      renamed = dir + "/renamed.vcf.gz";
    for (const std::string &file : {stale, cut_tbi, cut_csi})
        write_bgzf(file, vcf);
    index_vcf(stale, false);
    set_mtime(stale + ".tbi", 1000000000);
    index_vcf(cut_tbi, false);
    index_vcf(cut_csi, true);
    for (const std::string &index : {cut_tbi + ".tbi", cut_csi + ".csi"}) {
        std::string bytes = progtest::read_file(index);
        progtest::write_file(index, bytes.substr(0, bytes.size() / 2));
    }
    // The big file's index beside the small one points past its end; the
    // small one's index beside a file of the same layout whose chr1 is
    // named chr3 points to calls of another chromosome.
    write_bgzf(other, vcf);
    progtest::write_file(other + ".tbi", progtest::read_file(big + ".tbi"));
    std::string chr3 = vcf;
    for (size_t at; (at = chr3.find("\nchr1\t")) != std::string::npos;)
        chr3.replace(at, 6, "\nchr3\t");
    write_bgzf(renamed, chr3);
    std::string small_tbi = dir + "/small.vcf.gz";
    write_bgzf(small_tbi, vcf);
    index_vcf(small_tbi, false);
    progtest::write_file(renamed + ".tbi", progtest::read_file(small_tbi + ".tbi"));
    auto ignored = [](const std::string &index, const std::string &why) {
        return "site-filter: Ignoring index " + index + ": " + why + "; reading the whole file\n";
    };
    const std::string b1b2 = "chr1\t150\tb1\tC\tT\t50\tPASS\t.\tGT\t0/1\n"
                             "chr1\t150\tb2\tG\tT\t50\tPASS\t.\tGT\t0/1\n";

    // Indexes whose counts lie, made from the small file's own: htslib
    // would size its tables by them (gigabytes for 2^28 references) or,
    // cut short or with a negative count, fail where it then frees what it
    // never set.  A .tbi: magic, references, seven numbers ending with the
    // names' length, the names, then per reference its bins (number, chunk
    // count, chunks) and intervals.  A CSI: magic, shift, depth, extra
    // data's length, the extra data, references, then bins with an offset.
    const std::string tbi = read_bgzf(small_tbi + ".tbi");
    const size_t bins_at = 36 + number_at(tbi, 32), chunks_at = bins_at + 8;
    std::string small_csi = dir + "/smallc.vcf.gz";
    write_bgzf(small_csi, vcf);
    index_vcf(small_csi, true);
    const std::string csi = read_bgzf(small_csi + ".csi");
    const size_t csi_refs_at = 16 + number_at(csi, 12);
    struct Lie {
        std::string name, bytes;
        bool csi = false;
    };
    const std::vector<Lie> lies = {
        {"cut short within the bins", tbi.substr(0, chunks_at + 1)},
        {"cut short before the last count", tbi.substr(0, tbi.size() - 9)},
        {"2^28 references", with_number(tbi, 4, 1u << 28)},
        {"2^30 bins", with_number(tbi, bins_at, 1u << 30)},
        {"a negative chunk count", with_number(tbi, chunks_at, number_at(tbi, chunks_at) | 0x80000000u)},
        {"names that do not end", with_number(tbi, 32, number_at(tbi, 32) - 1)},
        {"names longer than the file", with_number(tbi, 32, 1u << 30)},
        {"CSI of 2^28 references", with_number(csi, csi_refs_at, 1u << 28), true},
        {"CSI of depth 2^20", with_number(csi, 8, 1u << 20), true},
        {"CSI extra data longer than the file", with_number(csi, 12, 1u << 30), true},
    };
    std::vector<Case> lie_cases;
    for (size_t k = 0; k < lies.size(); k++) {
        const std::string file = dir + "/lie" + std::to_string(k) + ".vcf.gz";
        const std::string index = file + (lies[k].csi ? ".csi" : ".tbi");
        write_bgzf(file, vcf);
        write_bgzf(index, lies[k].bytes);
        lie_cases.push_back(
            {"index with " + lies[k].name, {"chr1", "150", file}, "", b1b2,
             ignored(index, "it cannot be read (cut short, or not a tabix or CSI index)"), 0});
    }
    progtest::check_cases("site-filter", lie_cases);

    // A call at POS 0 (before the first base) is given through an index as
    // it is streamed.
    const std::string zero = "chr1\t0\tz\tN\t<DEL>\t.\tPASS\t.\n",
                      one = "chr1\t1\to\tA\tC\t.\tPASS\t.\n";
    const std::string zero_vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                 zero + one + "chr1\t5\tf\tA\tC\t.\tPASS\t.\n";
    const std::string zero_file = dir + "/zero.vcf.gz";
    write_bgzf(zero_file, zero_vcf);
    index_vcf(zero_file, false);
    progtest::check_cases("site-filter", {
        {"position zero, streamed", {"chr1", "0"}, zero_vcf, zero, "", 0},
        {"position zero, indexed", {"chr1", "0", zero_file}, "", zero, "", 0},
        {"regions from zero, indexed", {"-r", "chr1:0-1", zero_file}, "", zero + one, "", 0},
    });

    progtest::check_cases("site-filter", {
        // Streamed, the spoilt block is met; through the index it is never
        // read, so the calls far from it come out and the run succeeds.
        {"spoilt block, streamed", {"chr1", "10000"}, progtest::read_file(big), near,
         corrupt + "-: line [0-9]+: compressed data is corrupt\n", 65, Stdin::pipe,
         progtest::Match::regex},
        {"spoilt block far away, tabix index", {"chr1", "10000", big}, "", near, "", 0},
        {"spoilt block far away, CSI index", {"-r", "chr1:10000,chr2:11000000", big_csi}, "",
         near + wanted, "", 0},
        {"spoilt block far away, header", {"--header", "-r", "chr2:11000000", big}, "",
         text.substr(0, text.find("\nchr1\t") + 1) + wanted, "", 0},
        {"spoilt block holds the call", {"chr1", "6000000", big}, "", "",
         corrupt + big + ": compressed data is corrupt\n", 65},
        {"checksum wrong in the block of the call", {"chr1", "6000000", bad_crc}, "", "",
         corrupt + bad_crc + ": compressed data is corrupt\n", 65},
        {"many sites, checksum wrong in one block", {"-r", all_sites, bad_crc}, "", calls_before,
         corrupt + bad_crc + ": compressed data is corrupt\n", 65},
        {"many sites, spoilt block far away", {"-r", far_sites, big}, "", far_calls, "", 0},
        {"many sites, spoilt block far away, CSI", {"-r", far_sites, big_csi}, "", far_calls, "",
         0},
        {"many sites, one in the spoilt block", {"-r", all_sites, big}, "", calls_before,
         corrupt + big + ": compressed data is corrupt\n", 65},
        {"chromosome absent from the index", {"-r", "chr9", big}, "", "",
         "site-filter: warning: " + big + ": no region's chromosome (chr9) is in the file, "
                                          "whose first chromosomes are chr1, chr2\n",
         0},
        {"index older than the file", {"chr1", "150", stale}, "", b1b2,
         ignored(stale + ".tbi", "older than the file it indexes"), 0},
        {"tabix index cut short", {"chr1", "150", cut_tbi}, "", b1b2,
         ignored(cut_tbi + ".tbi", "it cannot be read (cut short, or not a tabix or CSI index)"),
         0},
        {"CSI index cut short", {"chr1", "150", cut_csi}, "", b1b2,
         ignored(cut_csi + ".csi", "it cannot be read (cut short, or not a tabix or CSI index)"),
         0},
        {"index of a longer file", {"-r", "chr1:150,chr2:11000000", other}, "", b1b2,
         ignored(other + ".tbi", "it points past the end of the file: it indexes another file"),
         0},
        {"index of another file of one size", {"-r", "chr1,chr3:150", renamed}, "",
         "chr3\t150\tb1\tC\tT\t50\tPASS\t.\tGT\t0/1\nchr3\t150\tb2\tG\tT\t50\tPASS\t.\tGT\t0/1\n",
         ignored(renamed + ".tbi", "it does not match the calls of the file: it indexes another file"),
         0},
    });
}
// Names that hold colons, as HLA alleles' do: the whole piece is the
// chromosome when the file has it, as htslib takes it; braces hold a name
// as it stands.  Streamed and through an index alike.
TEST(SiteFilter, NamesWithColons)
{
    const std::string a = "HLA-A*01:01\t5\ta\tA\tC\t.\tPASS\t.\n",
                      b = "HLA-A*01:01\t30\tb\tA\tC\t.\tPASS\t.\n",
                      c = "chr1\t1\tc\tA\tC\t.\tPASS\t.\n";
    const std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=HLA-A*01:01>\n##contig=<ID=chr1>\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                            a + b + c;
    const std::string file = progtest::scratch_dir() + "/hla.vcf.gz";
    write_bgzf(file, vcf);
    index_vcf(file, false);
    struct Row {
        std::string name, regions, out;
    };
    const std::vector<Row> rows = {
        {"the whole piece a name", "HLA-A*01:01", a + b},
        {"a position after the name", "HLA-A*01:01:30", b},
        {"a name in braces", "{HLA-A*01:01}:1-10", a},
        {"a name in braces alone", "{HLA-A*01:01}", a + b},
        {"other names as before", "chr1:1", c},
    };
    std::vector<Case> cases;
    for (const Row &row : rows) {
        cases.push_back({row.name, {"-r", row.regions}, vcf, row.out, "", 0});
        cases.push_back({row.name + ", indexed", {"-r", row.regions, file}, "", row.out, "", 0});
    }
    // A file without the whole name reads the piece as before: the part
    // before the last colon, at the position after it.
    cases.push_back({"a file without the whole name", {"-r", "HLA-A*01:01"}, c, "",
                     "site-filter: warning: -: no region's chromosome (HLA-A*01) is in the file, "
                     "whose first chromosomes are chr1\n",
                     0});
    progtest::check_cases("site-filter", cases);
}

// What of a call must lie in a region, as bcftools view -r weighs it with
// --regions-overlap pos, record and variant (each row's calls are what
// bcftools 1.16 printed for it): a symbolic deletion with END, deletions,
// insertions and substitutions across a window's edges, a reference block,
// overlapping regions.  Streamed and through an index alike.
TEST(SiteFilter, Overlap)
{
    const std::string vcf = progtest::read_file(progtest::fixture("site-filter/overlap.vcf"));
    const std::string dir = progtest::scratch_dir();
    const std::string tbi = dir + "/overlap.vcf.gz";
    write_bgzf(tbi, vcf);
    index_vcf(tbi, false);
    // The calls of the fixture with the given IDs, in file order.
    auto calls = [&vcf](const std::string &ids) {
        std::string out;
        std::istringstream lines(vcf);
        for (std::string line; std::getline(lines, line);) {
            if (line[0] == '#')
                continue;
            const size_t id = line.find('\t', line.find('\t') + 1) + 1;
            const std::string name = line.substr(id, line.find('\t', id) - id);
            if ((" " + ids + " ").find(" " + name + " ") != std::string::npos)
                out += line + "\n";
        }
        return out;
    };
    struct Row {
        std::string regions, mode, ids;
    };
    const std::vector<Row> rows = {
        {"1:99-99", "pos", "ins1"},
        {"1:99-99", "record", "sv1 del1 ins1"},
        {"1:99-99", "variant", "sv1 del1"},
        {"1:99-100", "variant", "sv1 del1 ins1 snv1 mnp1"},
        {"1:100-100", "pos", "snv1 mnp1"},
        {"1:100-100", "record", "sv1 del1 snv1 mnp1"},
        {"1:101-101", "pos", "del2"},
        {"1:101-101", "record", "sv1 del1 mnp1 del2"},
        {"1:101-101", "variant", "sv1 del1 mnp1"},
        {"1:102-102", "variant", "sv1 del1 del2"},
        {"1:103-103", "record", "sv1 mnp2"},
        {"1:103-103", "variant", "sv1"},
        {"1:104-106", "variant", "sv1 mnp2"},
        {"1:125-125", "pos", ""},
        {"1:125-125", "variant", "sv1 ref"},
        {"1:151-151", "record", ""},
        {"1:200-200", "record", "del3 ins2"},
        {"1:200-200", "variant", "del3"},
        {"1:200-201", "variant", "del3 ins2"},
        {"1:100-101,1:99-105", "pos", "ins1 snv1 mnp1 del2 mnp2"},
        {"1:100-101,1:99-105", "record", "sv1 del1 ins1 snv1 mnp1 del2 mnp2"},
        {"1:100-101,1:99-105", "variant", "sv1 del1 ins1 snv1 mnp1 del2"},
    };
    std::vector<Case> cases;
    for (const Row &row : rows) {
        const std::vector<std::string> args = {"--regions-overlap", row.mode, "-r", row.regions};
        const std::string name = row.regions + " " + row.mode;
        cases.push_back({name, args, vcf, calls(row.ids), "", 0});
        std::vector<std::string> indexed = args;
        indexed.push_back(tbi);
        cases.push_back({name + ", indexed", indexed, "", calls(row.ids), "", 0});
    }
    // Regions take what reaches into them unless told; one site its POS.
    cases.push_back({"regions: record by default", {"-r", "1:101"}, vcf,
                     calls("sv1 del1 mnp1 del2"), "", 0});
    cases.push_back({"one site: POS by default", {"1", "101", tbi}, "", calls("del2"), "", 0});
    cases.push_back({"bcftools' numbers name the modes", {"--regions-overlap", "2", "-r", "1:101"},
                     vcf, calls("sv1 del1 mnp1"), "", 0});
    cases.push_back({"an unknown mode", {"--regions-overlap", "all", "-r", "1:101"}, vcf, "",
                     "Invalid overlap: all\n" + progtest::usage("site-filter"), 64});
    progtest::check_cases("site-filter", cases);
}

}  // namespace
