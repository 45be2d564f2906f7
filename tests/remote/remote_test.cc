// The programs over inputs named by URL, served by tests/remote/server.py
// on 127.0.0.1 (started here on a free port, stopped at the end): the
// same answers as over the local files, by HTTP and by path-style S3; the
// server's faults, each with its status and its words; an indexed query
// that fetches the index and its blocks alone; nothing left in the
// working directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <arpa/inet.h>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <htslib/tbx.h>

#include "program_runner.h"

namespace {

using progtest::Result;

// pid is what the suite signals at the end. root is the directory served, log is the server's
// request log, and port is the text the server prints on its stdout.
struct Server {
    pid_t pid = -1;
    std::string root, log, base;  // base: "http://127.0.0.1:PORT/"
    std::string port;
};

// Shared by the fixture and every helper. It stays null under emulation, where each test is
// skipped before any helper runs.
Server *server = nullptr;

// Wraps s in single quotes and turns each embedded quote into '\'' (close, escaped quote, reopen).
// For example, it's becomes 'it'\''s'.
std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the command through the shell and throws on any nonzero status, so a failed setup step
// stops the suite.
void sh(const std::string &command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// The inputs: the examples, compressed, a bgzip VCF with its tabix index,
// and a FASTA large enough that a dropped connection cuts it mid-read.
void make_root(const std::string &root)
{
    sh("mkdir -p " + root + "/bucket");
    for (const char *name : {"annotation.gff3", "calls.vcf", "genome.fa", "ids.txt", "raw.txt",
                             "reads.fq"})
        sh("cp " + shell_quote(progtest::example(name)) + " " + root + "/");
    // Writes one copy in each compression format plus a bgzip VCF with its tabix index. The copies
    // under bucket/ are what path-style S3 URLs reach, since there the bucket is the first path
    // segment.
    sh("cd " + root + " && gzip -c reads.fq > reads.fq.gz && xz -c genome.fa > genome.fa.xz"
       " && bzip2 -c annotation.gff3 > annotation.gff3.bz2 && zstd -qc calls.vcf > calls.vcf.zst"
       " && bgzip -c calls.vcf > calls.vcf.gz && tabix -p vcf calls.vcf.gz"
       " && cp calls.vcf.gz calls.vcf.gz.tbi reads.fq.gz genome.fa bucket/");
    std::string big;
    // x seeds random_bases here and the hash further down, so every generated file is the same on
    // each run.
    unsigned x = 1;
    // 4000 records of 200 bases make roughly 830 KB of FASTA.
    for (int r = 0; r < 4000; r++) {
        big += ">r" + std::to_string(r) + "\n" + progtest::random_bases(200, &x) + "\n";
    }
    progtest::write_file(root + "/big.fa", big);
    sh("cd " + root + " && gzip -c big.fa > big.fa.gz");

    // Calls over three chromosomes, some MB of bgzip blocks, indexed both
    // ways; a genome of five sequences with its .fai and .gzi, and genes
    // on it.
    std::string vcf = "##fileformat=VCFv4.2\n";
    for (const char *chrom : {"1", "2", "3"})
        vcf += std::string("##contig=<ID=") + chrom + ",length=10000000>\n";
    vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    // Each tag digit comes from a 32-bit linear congruential step, x * 1103515245 + 12345 wrapping
    // in unsigned arithmetic, taking bits 16 to 19.
    static const char hex[] = "0123456789abcdef";
    for (const char *chrom : {"1", "2", "3"})
        for (int i = 1; i <= 60000; i++) {
            std::string tag;
            for (int k = 0; k < 16; k++) {
                x = x * 1103515245u + 12345u;
                tag += hex[(x >> 16) & 15];
            }
            // POS is i * 50, so each chromosome holds sites 50 to 3,000,000. QUAL and DP come from
            // the last state of x.
            vcf += std::string(chrom) + "\t" + std::to_string(i * 50) + "\t.\tA\tG\t" +
                   std::to_string(x % 100) + "\tPASS\tDP=" + std::to_string(x % 70) + ";R=" + tag +
                   "\tGT\t0/1\n";
        }
    progtest::write_file(root + "/many.vcf", vcf);
    std::string genome, genes = "##gff-version 3\n";
    // Each of five chromosomes has 6000 lines of 60 bases, or 360,000 bases.
    for (int c = 1; c <= 5; c++) {
        genome += ">chr" + std::to_string(c) + "\n";
        for (int line = 0; line < 6000; line++)
            genome += progtest::random_bases(60, &x) + "\n";
        for (int g = 0; g < 3; g++) {
            // For example, c = 2 and g = 1 give a gene from 111034 to 112234, with ID g21 and Name
            // gene21.
            const int start = 1000 + g * 110000 + c * 17;
            genes += "chr" + std::to_string(c) + "\t.\tgene\t" + std::to_string(start) + "\t" +
                     std::to_string(start + 1200) + "\t.\t+\t.\tID=g" + std::to_string(c) +
                     std::to_string(g) + ";Name=gene" + std::to_string(c) + std::to_string(g) +
                     "\n";
        }
    }
    progtest::write_file(root + "/chroms.fa", genome);
    progtest::write_file(root + "/genes.gff3", genes);
    // many.vcf.gz gets a .tbi beside it and a CSI index under csi/, and faidx on the bgzipped
    // genome writes .fai and .gzi. elsewhere/ holds those indexes under other names for --index,
    // --fai and --gzi. stale/ holds copies whose index is dated far back, earlier than its data
    // file. bucket/ reaches them all through symlinks.
    sh("cd " + root + " && bgzip -c many.vcf > many.vcf.gz && tabix -p vcf many.vcf.gz"
       " && mkdir -p csi elsewhere stale && cp many.vcf.gz csi/ && tabix -C -p vcf csi/many.vcf.gz"
       " && bgzip -c chroms.fa > chroms.fa.gz && samtools faidx chroms.fa.gz"
       " && cp many.vcf.gz.tbi elsewhere/calls.tbi && cp chroms.fa.gz.fai elsewhere/g.fai"
       " && cp chroms.fa.gz.gzi elsewhere/g.gzi"
       " && cp many.vcf.gz many.vcf.gz.tbi chroms.fa.gz chroms.fa.gz.fai chroms.fa.gz.gzi stale/"
       " && touch -d 2001-01-01 stale/many.vcf.gz.tbi stale/chroms.fa.gz.fai"
       " && cd bucket && ln -s ../many.vcf.gz ../many.vcf.gz.tbi ../chroms.fa.gz"
       " ../chroms.fa.gz.fai ../chroms.fa.gz.gzi ../csi .");
}

Server *start_server()
{
    auto *s = new Server;
    s->root = progtest::scratch_dir();
    s->log = progtest::scratch_dir() + "/requests.log";
    make_root(s->root);
    // The child's stdout goes into the pipe, and the server is expected to print its port there as
    // one line.
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe");
    s->pid = fork();
    if (s->pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execlp("python3", "python3", REMOTE_SERVER, s->root.c_str(), s->log.c_str(),
               static_cast<char *>(nullptr));
        // Reached only if exec fails. _exit leaves the parent's buffered output and exit handlers
        // alone.
        _exit(127);
    }
    // The parent closes its write end, so the read loop sees EOF if the child dies before
    // printing.
    close(out[1]);
    // The port, as one line.
    char c;
    // Reads byte by byte up to the newline. An empty port means nothing was printed.
    while (read(out[0], &c, 1) == 1 && c != '\n')
        s->port += c;
    close(out[0]);
    if (s->port.empty())
        throw std::runtime_error("the test server did not start");
    s->base = "http://127.0.0.1:" + s->port + "/";
    // Path-style S3 against the same server, without credentials.
    setenv("HTS_S3_HOST", ("127.0.0.1:" + s->port).c_str(), 1);
    setenv("HTS_S3_ADDRESS_STYLE", "path", 1);
    setenv("AWS_ACCESS_KEY_ID", "test", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "test", 1);
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("https_proxy");
    unsetenv("all_proxy");
    return s;
}

class Remote : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // Under emulation no server starts, and SetUp skips every test.
        if (progtest::emulated())
            return;
        server = start_server();
        // The programs run in an empty directory: nothing may appear there.
        work_dir = new std::string(progtest::scratch_dir());
        if (chdir(work_dir->c_str()) != 0)
            throw std::runtime_error("chdir");
    }
    static void TearDownTestSuite()
    {
        if (server != nullptr) {
            // SIGTERM stops the server, and waitpid reaps it so no zombie outlives the suite.
            kill(server->pid, SIGTERM);
            waitpid(server->pid, nullptr, 0);
        }
    }
    void SetUp() override
    {
        if (progtest::emulated())
            GTEST_SKIP() << "under the emulator every transfer runs through qemu's libcurl "
                            "for minutes; the native run covers the transport";
    }
    static std::string *work_dir;
};
std::string *Remote::work_dir = nullptr;

// local gives the file's path inside the served root. url gives the same name under the HTTP base.
std::string local(const std::string &name) { return server->root + "/" + name; }
std::string url(const std::string &name) { return server->base + name; }

std::string local(const std::string &name);

// "@name" in an argument stands for the input called name, where place
// puts it; "%name" for the local file.
std::vector<std::string> with(const std::vector<std::string> &args,
                              const std::function<std::string(const std::string &)> &place)
{
    std::vector<std::string> out;
    for (const std::string &a : args)
        out.push_back(a.size() > 1 && a[0] == '@'   ? place(a.substr(1))
                      : a.size() > 1 && a[0] == '%' ? local(a.substr(1))
                                                    : a);
    return out;
}

// Waits until the server serves no request: one whose client hung up
// early is logged only when the server next writes to it, which may come
// after the client has ended.
void settle()
{
    // A raw loopback TCP connection to the server's port, outside the programs under test.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(std::stoi(server->port)));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    // A GET for /settle, sent as HTTP/1.0.
    const std::string ask = "GET /settle HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    char answer[512];
    // Reads until the server closes, so settle returns only after the server has answered this
    // request.
    while (read(fd, answer, sizeof answer) > 0) {
    }
    close(fd);
}

// Settles, then rereads the whole log and returns only the lines at index *seen and beyond, moving
// *seen to the total. Calling it once and discarding the result skips earlier traffic.
std::vector<std::string> log_lines_since(size_t *seen)
{
    settle();
    std::ifstream f(server->log);
    std::vector<std::string> lines;
    std::string line;
    size_t n = 0;
    while (std::getline(f, line))
        if (n++ >= *seen)
            lines.push_back(line);
    *seen = n;
    return lines;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // at moves past each inserted copy, so a to that contains from is not replaced again. For
    // example, ("aa", "a", "ab") gives "abab".
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// A program and its arguments with @ and % markers. It runs once over local files and once over
// URLs, and the outputs must agree.
struct Same {
    std::string program;
    std::vector<std::string> args;
};

TEST_F(Remote, EveryProgramReadsAUrlAsTheLocalFile)
{
    const std::vector<Same> table = {
        {"fastq-dedup", {"@reads.fq.gz"}},
        {"base-census", {"-a", "@reads.fq.gz"}},
        {"recs2cols", {"@reads.fq"}},
        {"fasta-lengths", {"@genome.fa.xz"}},
        {"fasta-concat", {"@genome.fa"}},
        {"codon-scan", {"0", "@raw.txt"}},
        {"feature-slice", {"@annotation.gff3.bz2", "@genome.fa", "gene", "Name=jun;"}},
        {"feature-slice", {"@annotation.gff3", "@genome.fa.xz", "mRNA", "jun"}},
        {"accession-namer", {"@annotation.gff3", "@ids.txt"}},
        {"gff3-to-bed", {"@annotation.gff3.bz2"}},
        {"call-thinner", {"100000", "@calls.vcf.zst"}},
        {"site-filter", {"1", "75", "@calls.vcf"}},
        {"site-filter", {"-R", "@regions.txt", "@calls.vcf.zst"}},
        {"site-filter", {"-r", "1:70-300", "@calls.vcf.gz"}},
        {"site-filter", {"--header", "-r", "1:1-90", "@calls.vcf.gz"}},
        {"fasta-lengths", {"@big.fa.gz"}},
    };
    // regions.txt is written into the served root, so "@regions.txt" names the same content both
    // locally and by URL.
    progtest::write_file(local("regions.txt"), "1\t70\t300\n");
    for (const Same &c : table) {
        std::string name = c.program;
        for (const std::string &a : c.args)
            name += " " + a;
        // Both runs get a null stdin, so a program that falls back to reading stdin cannot hang.
        Result want = progtest::run(c.program, with(c.args, local), "", progtest::Stdin::null);
        Result got = progtest::run(c.program, with(c.args, url), "", progtest::Stdin::null);
        EXPECT_EQ(want.status, 0) << name << ": " << want.err;
        EXPECT_FALSE(want.out.empty()) << name;
        EXPECT_EQ(got.status, want.status) << name << ": " << got.err;
        // base-census and feature-slice name their inputs.
        EXPECT_EQ(replaced(got.out, server->base, server->root + "/"), want.out) << name;
    }
    // Path-style S3, on the same server.
    for (const Same &c : std::vector<Same>{{"base-census", {"-a", "@reads.fq.gz"}},
                                           {"fasta-concat", {"@genome.fa"}},
                                           {"site-filter", {"-r", "1:70-300", "@calls.vcf.gz"}}}) {
        Result want = progtest::run(c.program, with(c.args, local), "", progtest::Stdin::null);
        // The lambda places each name under the bucket for path-style S3.
        Result got = progtest::run(
            c.program, with(c.args, [](const std::string &n) { return "s3+http://bucket/" + n; }),
            "", progtest::Stdin::null);
        EXPECT_EQ(got.status, 0) << c.program << ": " << got.err;
        EXPECT_EQ(replaced(got.out, "s3+http://bucket/", server->root + "/"), want.out) << c.program;
    }
    // test -z succeeds only if ls -A lists nothing in the working directory.
    EXPECT_EQ(std::system("test -z \"$(ls -A .)\""), 0) << "files left in the working directory";
}

struct Fault {
    std::string name;
    std::string program;
    // status is the expected exit code: 66 when an open fails, 69 when the server is unavailable
    // or the transfer breaks, as the table below uses them.
    std::vector<std::string> args;  // "@X": the URL of X
    int status;
    std::string err;  // a regular expression that stderr must match
};

TEST_F(Remote, FaultsGiveTheirStatusAndTheServersAnswer)
{
    // Every '.' in the base becomes "[.]", so the address matches literally inside the patterns.
    const std::string u = progtest::regex_replace(server->base, "[.]", "[.]");
    // The first path segment (404/, 403/, 503/, drop/) names the fault, as each expected message
    // shows. Port 1 on loopback has no listener, so that connection is refused.
    const std::vector<Fault> table = {
        {"not found", "fasta-lengths", {"@404/genome.fa"}, 66,
         ".*Cannot open " + u + "404/genome[.]fa: the server answered 404 Not Found\n"},
        {"forbidden", "base-census", {"@403/reads.fq.gz"}, 66,
         ".*Cannot open " + u + "403/reads[.]fq[.]gz: the server answered 403 Forbidden.*\n"},
        {"no such file", "gff3-to-bed", {"@nothere.gff3"}, 66,
         ".*Cannot open .*nothere[.]gff3: the server answered 404 Not Found\n"},
        {"refused", "fasta-concat", {"http://127.0.0.1:1/genome.fa"}, 66,
         ".*Cannot open http://127[.]0[.]0[.]1:1/genome[.]fa: connection refused\n"},
        {"unavailable at the open", "recs2cols", {"@503/reads.fq"}, 69,
         ".*Cannot open .*503/reads[.]fq: the server answered 503 Service Unavailable\n"},
        {"dropped mid-read, plain", "fasta-lengths", {"@drop/big.fa"}, 69,
         ".*" + u + "drop/big[.]fa: line [0-9]+: the connection dropped before the server's "
                    "whole answer came.*\n"},
        {"dropped mid-read, compressed", "fasta-lengths", {"@drop/big.fa.gz"}, 69,
         ".*" + u + "drop/big[.]fa[.]gz: .*the connection dropped.*\n"},
        // feature-slice's genome reads end a search, not the run: the run
        // still fails, in words the program did not write.
        {"dropped genome", "feature-slice", {"@annotation.gff3", "@drop/big.fa", "gene", "jun"}, 69,
         "feature-slice: Error reading FASTA stream: " + u + "drop/big[.]fa: the connection dropped.*\n"},
        {"an -R list not found", "site-filter", {"-R", "@404/regions.txt", "@calls.vcf"}, 66,
         ".*Cannot open .*404/regions[.]txt: the server answered 404 Not Found\n"},
    };
    progtest::write_file(local("regions.txt"), "1\t70\t300\n");
    for (const Fault &c : table) {
        // Every run gets the server URL, and stderr only has to contain the expected words
        // somewhere.
        Result r = progtest::run(c.program, with(c.args, url), "", progtest::Stdin::null);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // Programs that say more around it (recs2cols' notes) are let.
        EXPECT_TRUE(progtest::regex_match(r.err, "[\\s\\S]*" + c.err + "[\\s\\S]*"))
            << c.name << ": " << r.err;
        // An HTTP failure must not be reported as the text for a missing local file.
        EXPECT_EQ(r.err.find("No such file or directory"), std::string::npos) << c.name;
    }
    // A slow trickle is slow, not wrong.
    Result want = progtest::run("fasta-lengths", {local("big.fa.gz")}, "");
    // The slow/ prefix only delays delivery: the same lengths and status 0 are expected.
    Result slow = progtest::run("fasta-lengths", {url("slow/big.fa.gz")}, "");
    EXPECT_EQ(slow.status, 0) << slow.err;
    EXPECT_EQ(slow.out, want.out);
}

TEST_F(Remote, ABrokenTransferLeavesNoOutputFile)
{
    // The -o target sits in a fresh scratch directory, so anything left behind there is visible.
    std::string out = progtest::scratch_dir() + "/lengths.txt";
    Result r = progtest::run("fasta-lengths", {"-o", out, url("drop/big.fa")}, "");
    EXPECT_EQ(r.status, 69) << r.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "the -o file was put in place";
    // The directory part of out must be empty: neither the output file nor any temporary file
    // remains.
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + shell_quote(out.substr(0, out.rfind('/'))) +
                           ")\"").c_str()),
              0);
}

}  // namespace

namespace {

// Places a name under the bucket for path-style S3, with the same shape as url.
std::string s3(const std::string &name) { return "s3+http://bucket/" + name; }

// Indexed reads over HTTP and S3, with the index beside the file or named
// (a presigned URL's query string too), give what the local run gives.
TEST_F(Remote, IndexedQueriesAnswerAsTheLocalFile)
{
    // A query string like a presigned URL's, appended to a named index URL.
    const std::string signed_query = "?X-Amz-Signature=0123abcd&X-Amz-Expires=60";
    const std::vector<Same> table = {
        {"site-filter", {"2", "150000", "@many.vcf.gz"}},
        {"site-filter", {"-r", "1:2000-9000,3:2999000-3000000", "@many.vcf.gz"}},
        {"site-filter", {"--header", "-r", "2:100-400", "@many.vcf.gz"}},
        {"site-filter", {"-r", "3:500000-500500", "@csi/many.vcf.gz"}},
        {"feature-slice", {"%genes.gff3", "@chroms.fa.gz", "gene", "Name=gene31"}},
        {"feature-slice", {"%genes.gff3", "@chroms.fa.gz", "gene", "gene"}},
    };
    for (const Same &c : table) {
        std::string name = c.program;
        for (const std::string &a : c.args)
            name += " " + a;
        Result want = progtest::run(c.program, with(c.args, local), "", progtest::Stdin::null);
        EXPECT_EQ(want.status, 0) << name << ": " << want.err;
        EXPECT_FALSE(want.out.empty()) << name;
        // Each case runs over HTTP and over S3, and stderr must stay empty in both.
        for (const auto &place : {url, s3}) {
            Result got = progtest::run(c.program, with(c.args, place), "", progtest::Stdin::null);
            EXPECT_EQ(got.status, 0) << name << ": " << got.err;
            EXPECT_EQ(got.err, "") << name;
            // Both URL prefixes are mapped back to local paths before comparing.
            std::string out = replaced(got.out, server->base, server->root + "/");
            EXPECT_EQ(replaced(out, "s3+http://bucket/", server->root + "/"), want.out) << name;
        }
    }
    // The index kept elsewhere, under a name of its own.
    Result want = progtest::run("site-filter", {"-r", "2:1000-3000", local("many.vcf.gz")}, "");
    // The index is named by a URL of its own that carries the query string.
    Result got = progtest::run("site-filter", {"--index", url("elsewhere/calls.tbi") + signed_query,
                                               "-r", "2:1000-3000", url("many.vcf.gz")},
                               "");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    want = progtest::run("feature-slice", {local("genes.gff3"), local("chroms.fa.gz"), "gene", "gene2"},
                         "");
    // The .fai comes by URL and the .gzi from a local path, mixed in one run.
    got = progtest::run("feature-slice", {"--fai", url("elsewhere/g.fai") + signed_query, "--gzi",
                                          local("elsewhere/g.gzi"), local("genes.gff3"),
                                          url("chroms.fa.gz"), "gene", "gene2"},
                        "");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(replaced(got.out, server->base, server->root + "/"), want.out);
    // An index older than its file (by Last-Modified) is not trusted: the
    // file is read whole, to the same calls.
    got = progtest::run("site-filter", {"-r", "2:1000-3000", url("stale/many.vcf.gz")}, "");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.status == 0 ? progtest::run("site-filter", {"-r", "2:1000-3000",
                                                                        local("many.vcf.gz")},
                                                        "")
                                              .out
                                        : "");
    EXPECT_NE(got.err.find("stale/many.vcf.gz.tbi: older than the file it indexes"),
              std::string::npos)
        << got.err;
    // The same for the genome: its .fai is dated older than the file, and a warning is expected on
    // stderr.
    got = progtest::run("feature-slice",
                        {local("genes.gff3"), url("stale/chroms.fa.gz"), "gene", "gene2"}, "");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.err.find("stale/chroms.fa.gz.fai is older than the genome"), std::string::npos)
        << got.err;
    EXPECT_EQ(std::system("test -z \"$(ls -A .)\""), 0) << "files left in the working directory";
}

// A fault on the index or on the data of an indexed read: its status and
// the server's answer; a missing index beside the file is no fault (the
// file is streamed), a named one is.
TEST_F(Remote, IndexedReadFaults)
{
    const std::vector<std::string> vcf = {"-r", "2:100000-100400"};
    // Places the extra options first, then the region, then many.vcf.gz under the given fault
    // prefix.
    auto site_filter = [&](const std::string &prefix, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = extra;
        args.insert(args.end(), vcf.begin(), vcf.end());
        args.push_back(url(prefix + "many.vcf.gz"));
        return progtest::run("site-filter", args, "");
    };
    // Reads genes from the local file and the genome by URL under the prefix, then slices gene21.
    auto feature_slice = [&](const std::string &prefix, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = extra;
        for (const std::string &a : {local("genes.gff3"), url(prefix + "chroms.fa.gz"),
                                     std::string("gene"), std::string("Name=gene21")})
            args.push_back(a);
        return progtest::run("feature-slice", args, "");
    };
    struct Row {
        std::string name;
        // Holding each run as a function delays it until the loop, so rows run in table order.
        std::function<Result()> run;
        int status;
        std::string err; // a regular expression for the whole of stderr
    };
    const std::string u = progtest::regex_replace(server->base, "[.]", "[.]");
    // Unlike the earlier fault table, each pattern here has to match the whole of stderr.
    const std::vector<Row> table = {
        {"vcf: index forbidden", [&] { return site_filter("403-index/"); }, 66,
         "site-filter: Cannot open " + u + "403-index/many[.]vcf[.]gz[.]tbi: the server answered "
                                           "403 Forbidden\n"},
        {"vcf: index unavailable", [&] { return site_filter("503-index/"); }, 69,
         "site-filter: Cannot open .*tbi: the server answered 503 Service Unavailable\n"},
        {"vcf: index dropped", [&] { return site_filter("drop-index/"); }, 69,
         "site-filter: Cannot open .*tbi: the connection dropped before the server's whole "
         "answer came\n"},
        {"vcf: named index not found",
         [&] { return site_filter("", {"--index", url("404/x.tbi")}); }, 66,
         "site-filter: Cannot open " + u + "404/x[.]tbi: the server answered 404 Not Found\n"},
        {"vcf: blocks refused", [&] { return site_filter("503-range/"); }, 69,
         "site-filter: Error reading VCF stream: " + u +
             "503-range/many[.]vcf[.]gz: the server would not give the part of the file asked "
             "for\n"},
        // The last blocks: the range asked runs to the file's end, and
        // half of it comes.
        {"vcf: data dropped",
         [&] {
             // Sites run up to 3,000,000 on chromosome 3, the last in the file, so this range
             // reaches the end of the file.
             return progtest::run("site-filter",
                                  {"-r", "3:2990000-3000000", url("drop-data/many.vcf.gz")}, "");
         },
         69, "site-filter: Error reading VCF stream: .*drop-data/many[.]vcf[.]gz: the connection "
             "dropped before the server's whole answer came\n"},
        {"genome: index forbidden", [&] { return feature_slice("403-index/"); }, 66,
         "feature-slice: Cannot open " + u + "403-index/chroms[.]fa[.]gz[.]fai: the server "
                                             "answered 403 Forbidden\n"},
        {"genome: index unavailable", [&] { return feature_slice("503-index/"); }, 69,
         "feature-slice: Cannot open .*fai: the server answered 503 Service Unavailable\n"},
        {"genome: named .gzi not found",
         [&] { return feature_slice("", {"--gzi", url("404/g.gzi")}); }, 66,
         "feature-slice: Cannot open " + u + "404/g[.]gzi: the server answered 404 Not Found\n"},
        {"genome: blocks refused", [&] { return feature_slice("503-range/"); }, 69,
         "feature-slice: Cannot open .*503-range/chroms[.]fa[.]gz: the server would not give "
         "the part of the file asked for\n"},
        {"genome: later blocks refused", [&] { return feature_slice("503-after/"); }, 69,
         "feature-slice: Error reading FASTA stream: .*503-after/chroms[.]fa[.]gz: the server "
         "(answered 503 Service Unavailable|would not give the part of the file asked for)\n"},
        {"genome: data dropped", [&] { return feature_slice("drop-data/"); }, 69,
         "feature-slice: Cannot open .*drop-data/chroms[.]fa[.]gz: the connection dropped.*\n"},
    };
    for (const Row &row : table) {
        Result r = row.run();
        EXPECT_EQ(r.status, row.status) << row.name << ": " << r.err;
        EXPECT_TRUE(progtest::regex_match(r.err, row.err)) << row.name << ": " << r.err;
    }
    // No index beside the file: read whole, as a local one.
    Result want = progtest::run("site-filter", {"-r", "2:100000-100400", local("many.vcf.gz")}, "");
    Result got = site_filter("404-index/");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, "");
}

// The server's log: an indexed query takes the index, once, and the
// blocks it names, never the file's length over.
TEST_F(Remote, AnIndexedQueryFetchesTheIndexAndItsBlocks)
{
    // The compressed size, used as a ceiling for the bytes the query may take.
    const long long vcf_size = static_cast<long long>(progtest::read_file(local("many.vcf.gz")).size());
    // The block of the site, as the index names it.
    tbx_t *tbx = tbx_index_load(local("many.vcf.gz").c_str());
    ASSERT_NE(tbx, nullptr);
    hts_itr_t *itr = tbx_itr_querys(tbx, "3:2000000-2000000");
    ASSERT_NE(itr, nullptr);
    ASSERT_GT(itr->n_off, 0);
    // off[0].u is a BGZF virtual offset, and shifting out its low 16 bits leaves the compressed
    // byte offset of the block. The expected Range header is open-ended from there.
    const std::string block_range = "bytes=" + std::to_string(itr->off[0].u >> 16) + "-";
    hts_itr_destroy(itr);
    tbx_destroy(tbx);
    size_t seen = 0;
    // This first call only skips the requests logged so far.
    log_lines_since(&seen);
    Result r = progtest::run("site-filter", {"3", "2000000", url("many.vcf.gz")}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    // 2,000,000 is 40000 * 50, so the site exists and its line begins the output.
    EXPECT_EQ(r.out.substr(0, 10), "3\t2000000\t");
    long long data_bytes = 0;
    int index_gets = 0, data_gets = 0;
    for (const std::string &line : log_lines_since(&seen)) {
        std::istringstream in(line);
        std::string method, path, range;
        int status;
        long long sent;
        in >> method >> path >> range >> status >> sent;
        if (path == "/many.vcf.gz.tbi") {
            // The comparison adds 1 for each GET and 0 for other methods.
            index_gets += method == "GET";
        } else if (path == "/many.vcf.gz") {
            data_gets += method == "GET";
            data_bytes += sent;
            // From the start (htslib opens the file so), or the block.
            if (method == "GET" && range != "-") {
                EXPECT_EQ(range, block_range);
            }
        } else {
            // Any other path means the query fetched something it should not have.
            ADD_FAILURE() << "a request for something else: " << line;
        }
    }
    EXPECT_EQ(index_gets, 1);
    // The start of the file (htslib opens it so) and the block of the site.
    EXPECT_LE(data_gets, 2);
    // What went out before the client hung up, not the file over.
    EXPECT_LT(data_bytes, vcf_size) << "of " << vcf_size;

    // A second query. The logged requests read after it cover only this run.
    r = progtest::run("feature-slice",
                      {local("genes.gff3"), url("chroms.fa.gz"), "gene", "Name=gene42"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    int fai = 0, gzi = 0, genome_gets = 0;
    for (const std::string &line : log_lines_since(&seen)) {
        std::istringstream in(line);
        std::string method, path;
        in >> method >> path;
        std::string range;
        int status;
        long long sent;
        in >> range >> status >> sent;
        if (path == "/chroms.fa.gz.fai") {
            fai += method == "GET";
        } else if (path == "/chroms.fa.gz.gzi") {
            gzi += method == "GET";
        } else if (path == "/chroms.fa.gz") {
            genome_gets += method == "GET";
        } else {
            ADD_FAILURE() << "a request for something else: " << line;
        }
    }
    // The index and the .gzi must each be fetched once.
    EXPECT_EQ(fai, 1);
    EXPECT_EQ(gzi, 1);
    // The start, the last block (the text's end), the gene's blocks.
    EXPECT_LE(genome_gets, 4);
}

}  // namespace
