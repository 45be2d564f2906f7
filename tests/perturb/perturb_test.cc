// Helper threads under delays: delay_shim.so holds up the reads and
// writes of the programs' helpers (the indexed reader's block prefetch,
// the decoding of compressed input, the writes into a pipe) by 1, 5, 13
// and 40 ms at different calls of each, so that they finish in another
// order than they began.  Every run must end (the runner kills a hung one)
// and write byte for byte what a forward read of the plain file writes.
#include <htslib/bgzf.h>
#include <htslib/tbx.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.h"

namespace {

// Calls enough for about sixty BGZF blocks, on two chromosomes.
std::string many_calls()
{
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1>\n##contig=<ID=chr2>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    for (int i = 1; i <= 60000; i++) {
        const char *chrom = i <= 40000 ? "chr1" : "chr2";
        vcf += std::string(chrom) + "\t" + std::to_string(10 * i) + "\t.\tA\tG\t" +
               std::to_string(i % 97) + "\tPASS\tDP=" + std::to_string(i % 53) +
               ";AF=0.5\tGT:DP\t0/1:" + std::to_string(i % 31) + "\n";
    }
    return vcf;
}

void write_bgzf(const std::string &path, const std::string &text)
{
    BGZF *fp = bgzf_open(path.c_str(), "w");
    ASSERT_NE(nullptr, fp);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), bgzf_write(fp, text.data(), text.size()));
    ASSERT_EQ(0, bgzf_close(fp));
}

class Perturbed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(progtest::scratch_dir());
        const std::string vcf = many_calls();
        progtest::write_file(path("plain.vcf"), vcf);
        write_bgzf(path("indexed.vcf.gz"), vcf);
        ASSERT_EQ(0, tbx_index_build3(path("indexed.vcf.gz").c_str(),
                                      path("indexed.vcf.gz.tbi").c_str(), 0, 0, &tbx_conf_vcf));
        write_bgzf(path("blocked.vcf.gz"), vcf);
        progtest::write_file(path("deflated.vcf.gz"), progtest::compressed(vcf, "gzip"));
        // Every 150th call, each in a stretch of its own: on both
        // chromosomes, and on the first alone (the reader then stands on
        // the first stretch's block already when the helpers start).
        std::string sites, first;
        for (int i = 150; i <= 60000; i += 150) {
            std::string site = std::string(i <= 40000 ? "chr1" : "chr2") + "\t" + std::to_string(10 * i) + "\n";
            sites += site;
            if (i <= 40000)
                first += site;
        }
        progtest::write_file(path("sites.tsv"), sites);
        progtest::write_file(path("first.tsv"), first);
    }

    static std::string path(const std::string &name) { return *dir_ + "/" + name; }

    static std::string *dir_;
};

std::string *Perturbed::dir_ = nullptr;

TEST_F(Perturbed, HelpersDelayedAtTheirReadsAndWrites)
{
    struct Run {
        std::string name;
        std::vector<std::string> args, forward; // the run, and the plain read it must equal
        int rounds = 1;
    };
    const std::vector<Run> runs = {
        // Many stretches: blocks decompressed ahead of the reader.  The
        // helpers' order is left to chance as well: five rounds each.
        {"sites through the index", {"-R", path("sites.tsv"), path("indexed.vcf.gz")},
         {"-R", path("sites.tsv"), path("plain.vcf")}, 5},
        {"sites of one chromosome through the index", {"-R", path("first.tsv"), path("indexed.vcf.gz")},
         {"-R", path("first.tsv"), path("plain.vcf")}, 5},
        // Every call through the index: a stretch running on over blocks,
        // and output of megabytes into the pipe.
        {"a whole chromosome through the index", {"-r", "chr1", path("indexed.vcf.gz")},
         {"-r", "chr1", path("plain.vcf")}},
        {"gzip streamed", {"-r", "chr1,chr2", path("deflated.vcf.gz")},
         {"-r", "chr1,chr2", path("plain.vcf")}},
        {"bgzip streamed", {"-r", "chr2", path("blocked.vcf.gz")}, {"-r", "chr2", path("plain.vcf")}},
    };
    std::vector<progtest::Result> forward;
    for (const Run &run : runs) {
        forward.push_back(progtest::run("site-filter", run.forward, ""));
        ASSERT_EQ(0, forward.back().status) << run.name << ": " << forward.back().err;
        ASSERT_FALSE(forward.back().out.empty()) << run.name;
    }

    progtest::Preloaded shim(DELAY_SHIM, "DELAY_SHIM_MS", "0");
    for (const char *ms : {"1", "5", "13", "40"}) {
        setenv("DELAY_SHIM_MS", ms, 1);
        for (size_t i = 0; i < runs.size(); i++) {
            for (int round = 0; round < runs[i].rounds; round++) {
                progtest::Result got = progtest::run("site-filter", runs[i].args, "");
                EXPECT_EQ(0, got.status) << runs[i].name << ", " << ms << " ms: " << got.err;
                EXPECT_TRUE(got.out == forward[i].out)
                    << runs[i].name << ", " << ms << " ms: " << got.out.size() << " bytes, not "
                    << forward[i].out.size() << " as read forward";
            }
        }
    }
}

} // namespace
