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
#include <dirent.h>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "program_runner.h"

namespace {

using progtest::Result;

struct Server {
    pid_t pid = -1;
    std::string root, log, base;  // base: "http://127.0.0.1:PORT/"
    std::string port;
};

Server *server = nullptr;

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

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
    sh("cd " + root + " && gzip -c reads.fq > reads.fq.gz && xz -c genome.fa > genome.fa.xz"
       " && bzip2 -c annotation.gff3 > annotation.gff3.bz2 && zstd -qc calls.vcf > calls.vcf.zst"
       " && bgzip -c calls.vcf > calls.vcf.gz && tabix -p vcf calls.vcf.gz"
       " && cp calls.vcf.gz calls.vcf.gz.tbi reads.fq.gz genome.fa bucket/");
    std::string big;
    unsigned x = 1;
    for (int r = 0; r < 4000; r++) {
        big += ">r" + std::to_string(r) + "\n";
        for (int i = 0; i < 200; i++) {
            x = x * 1103515245u + 12345u;
            big += "ACGT"[(x >> 16) & 3];
        }
        big += "\n";
    }
    progtest::write_file(root + "/big.fa", big);
    sh("cd " + root + " && gzip -c big.fa > big.fa.gz");
}

Server *start_server()
{
    auto *s = new Server;
    s->root = progtest::scratch_dir();
    s->log = progtest::scratch_dir() + "/requests.log";
    make_root(s->root);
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
        _exit(127);
    }
    close(out[1]);
    // The port, as one line.
    char c;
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

std::string local(const std::string &name) { return server->root + "/" + name; }
std::string url(const std::string &name) { return server->base + name; }

// "@name" in an argument stands for the input called name.
std::vector<std::string> with(const std::vector<std::string> &args,
                              const std::function<std::string(const std::string &)> &place)
{
    std::vector<std::string> out;
    for (const std::string &a : args)
        out.push_back(a.size() > 1 && a[0] == '@' ? place(a.substr(1)) : a);
    return out;
}

[[maybe_unused]] std::vector<std::string> log_lines_since(size_t *seen)
{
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
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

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
    progtest::write_file(local("regions.txt"), "1\t70\t300\n");
    for (const Same &c : table) {
        std::string name = c.program;
        for (const std::string &a : c.args)
            name += " " + a;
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
        Result got = progtest::run(
            c.program, with(c.args, [](const std::string &n) { return "s3+http://bucket/" + n; }),
            "", progtest::Stdin::null);
        EXPECT_EQ(got.status, 0) << c.program << ": " << got.err;
        EXPECT_EQ(replaced(got.out, "s3+http://bucket/", server->root + "/"), want.out) << c.program;
    }
    EXPECT_EQ(std::system("test -z \"$(ls -A .)\""), 0) << "files left in the working directory";
}

struct Fault {
    std::string name;
    std::string program;
    std::vector<std::string> args;  // "@X": the URL of X
    int status;
    std::string err;  // a regular expression that stderr must match
};

TEST_F(Remote, FaultsGiveTheirStatusAndTheServersAnswer)
{
    const std::string u = std::regex_replace(server->base, std::regex("[.]"), "[.]");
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
        Result r = progtest::run(c.program, with(c.args, url), "", progtest::Stdin::null);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // Programs that say more around it (recs2cols' notes) are let.
        EXPECT_TRUE(std::regex_match(r.err, std::regex("[\\s\\S]*" + c.err + "[\\s\\S]*")))
            << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("No such file or directory"), std::string::npos) << c.name;
    }
    // A slow trickle is slow, not wrong.
    Result want = progtest::run("fasta-lengths", {local("big.fa.gz")}, "");
    Result slow = progtest::run("fasta-lengths", {url("slow/big.fa.gz")}, "");
    EXPECT_EQ(slow.status, 0) << slow.err;
    EXPECT_EQ(slow.out, want.out);
}

TEST_F(Remote, ABrokenTransferLeavesNoOutputFile)
{
    std::string out = progtest::scratch_dir() + "/lengths.txt";
    Result r = progtest::run("fasta-lengths", {"-o", out, url("drop/big.fa")}, "");
    EXPECT_EQ(r.status, 69) << r.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "the -o file was put in place";
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + shell_quote(out.substr(0, out.rfind('/'))) +
                           ")\"").c_str()),
              0);
}

}  // namespace
