// -o FILE on every program of the suite: the file holds, once decompressed,
// byte for byte what standard output would have held, in the format its
// extension names; and a run that does not succeed leaves no file under the
// final name and no partial file beside it.  With --write-index the file's
// index comes with it, or neither does.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"

using namespace std::string_literals;
using progtest::Result;

namespace {

// One program with an input it reads to the end from standard input, and
// a run of it that fails after it began.
struct Program {
    std::string name;
    std::vector<std::string> args;  // the program's own flags and operands
    std::string input;
    std::vector<std::string> bad_args;
    std::string bad_input;
    bool writes_before_failing = true;
};

const std::string kNul = ">a\nACGT\n>b\nAC\0GT\n>c\nA\n"s;
const std::string kBadGff3Line = "1\tmade\tgene\tabc\t4\t.\t+\t.\tID=g2\n";
const std::string kBadVcfLine = "1\tx\t.\tA\tG\t.\t.\t.\tGT\t1/1\n";

std::string example(const std::string &name)
{
    return progtest::read_file(progtest::example(name));
}

// The names in programs/list.txt.
std::vector<std::string> listed_programs()
{
    std::ifstream list(OUTPUT_TEST_PROGRAM_LIST);
    std::vector<std::string> names;
    for (std::string line; std::getline(list, line);)
        if (!line.empty() && line[0] != '#')
            names.push_back(line);
    return names;
}

// Every program, each with a small valid input.  The runs are the same
// every time: no timing report, a fixed seed.
const std::vector<Program> &programs()
{
    static const std::vector<Program> table = [] {
        const std::string reads = example("reads.fq"), genome = example("genome.fa"),
                          annotation = example("annotation.gff3"), calls = example("calls.vcf");
        const std::string genome_path = progtest::example("genome.fa"),
                          ids_path = progtest::example("ids.txt");
        const std::string short_quality = "@r1\nACGT\n+\nIIII\n@r2\nACGT\n+\nII\n";
        return std::vector<Program>{
            {"fastq-dedup", {"-q"}, reads, {"-q"}, reads + short_quality},
            {"base-census", {}, reads, {progtest::example("reads.fq"), "-"}, short_quality},
            {"recs2cols", {"-q"}, reads, {"-q"}, kNul},
            {"fasta-lengths", {}, genome, {}, kNul},
            {"fasta-concat", {}, genome, {}, kNul},
            {"codon-scan", {"0"}, example("raw.txt"), {"0", progtest::example("none.txt")}, "",
             false},
            {"feature-slice", {"-", genome_path, "gene", "Name=jun;"}, annotation,
             {"-", genome_path, "gene", "ID="}, annotation + kBadGff3Line},
            {"accession-namer", {"-", ids_path}, annotation, {"-", ids_path},
             annotation + kBadGff3Line},
            {"gff3-to-bed", {}, annotation, {}, annotation + kBadGff3Line},
            {"call-thinner", {"--seed", "7", "5"}, calls, {"5"}, calls + kBadVcfLine},
            {"site-filter", {"1", "75"}, calls, {"1", "39"}, calls + kBadVcfLine},
        };
    }();
    return table;
}

std::vector<std::string> with_output(const std::string &path, const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"-o", path};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

using progtest::entries;

// The text of a file as its format's own tool gives it back; "" and a
// failure when the tool refuses the file.
std::string decompressed(const std::string &path, const std::string &tool)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << path << " is missing";
        return "";
    }
    if (tool.empty())
        return progtest::read_file(path);
    std::string out = path + ".text";
    std::string command = tool + " -dc < '" + path + "' > '" + out + "'";
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    std::string text = progtest::read_file(out);
    unlink(out.c_str());
    return text;
}

// BGZF, as bgzip writes it: gzip members with the "BC" extra field, the
// last one the empty end-of-file block.
void expect_bgzf(const std::string &bytes)
{
    static const std::string kEof =
        "\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0\x42\x43\x02\0\x1b\0\x03\0\0\0\0\0\0\0\0\0"s;
    ASSERT_GE(bytes.size(), kEof.size());
    EXPECT_EQ(bytes.substr(0, 4), "\x1f\x8b\x08\x04"s);
    EXPECT_EQ(bytes.substr(12, 2), "BC");
    EXPECT_EQ(bytes.substr(bytes.size() - kEof.size()), kEof);
}

struct Format {
    std::string extension;
    std::string tool;  // decompresses it with -dc
};

const std::vector<Format> kFormats = {
    {".gz", "gzip"}, {".bgz", "gzip"}, {".zst", "zstd"}, {".xz", "xz"},
    {".bz2", "bzip2"}, {".txt", ""},
};

TEST(Output, EveryListedProgramHasARow)
{
    std::vector<std::string> names;
    for (const Program &p : programs())
        names.push_back(p.name);
    EXPECT_EQ(listed_programs(), names);
}

TEST(Output, SameTextInEveryFormat)
{
    for (const Program &p : programs()) {
        SCOPED_TRACE(p.name);
        Result plain = progtest::run(p.name, p.args, p.input);
        ASSERT_EQ(0, plain.status) << plain.err;
        ASSERT_FALSE(plain.out.empty());
        // "-o -" is standard output itself, and /dev/stdout is written
        // where it is, as the shell's redirection would write it.
        for (const char *name : {"-", "/dev/stdout"}) {
            Result same = progtest::run(p.name, with_output(name, p.args), p.input);
            EXPECT_EQ(0, same.status) << name << ": " << same.err;
            EXPECT_EQ(plain.out, same.out) << name;
        }

        const std::string dir = progtest::scratch_dir();
        for (const Format &f : kFormats) {
            SCOPED_TRACE(f.extension);
            const std::string path = dir + "/out" + f.extension;
            Result r = progtest::run(p.name, with_output(path, p.args), p.input);
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ("", r.out);
            EXPECT_EQ(plain.err, r.err);
            EXPECT_EQ(plain.out, decompressed(path, f.tool));
            if (f.tool == "gzip" && access(path.c_str(), F_OK) == 0)
                expect_bgzf(progtest::read_file(path));
        }
        // Nothing but the files asked for.
        EXPECT_EQ(kFormats.size(), entries(dir).size());
    }
}

TEST(Output, CompressionLevelsAndThreads)
{
    const Program &p = programs().front();
    const std::string expected = progtest::run(p.name, p.args, p.input).out;
    const std::string dir = progtest::scratch_dir();
    struct Row {
        std::vector<std::string> options;
        std::string name;
        std::string tool;
    } rows[] = {
        {{"--compress-level", "0"}, "l0.gz", "gzip"},
        {{"--compress-level=9", "-@", "1"}, "l9.gz", "gzip"},
        {{"--threads", "3"}, "t3.gz", "gzip"},
        {{"-@4", "--compress-level", "19"}, "l19.zst", "zstd"},
        {{"--compress-level", "1", "--threads=1"}, "l1.zst", "zstd"},
        {{"--compress-level", "0", "-@", "2"}, "l0.xz", "xz"},
        {{"--compress-level", "1"}, "l1.bz2", "bzip2"},
        {{"--compress-level", "5"}, "l5.txt", ""},  // plain output has no level
        {{"-@", "0"}, "t0.gz", "gzip"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.options;
        args.push_back("--output=" + dir + "/" + row.name);
        args.insert(args.end(), p.args.begin(), p.args.end());
        Result r = progtest::run(p.name, args, p.input);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(expected, decompressed(dir + "/" + row.name, row.tool));
    }
}

TEST(Output, BadOptionValuesAreUsageErrors)
{
    const std::string usage = progtest::usage("fasta-lengths");
    const std::string dir = progtest::scratch_dir();
    struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--compress-level", "10", "-o", dir + "/a.gz"},
         "Invalid compression level: 10 (BGZF output takes 0 to 9)\n" + usage},
        {{"-o", dir + "/a.bz2", "--compress-level", "0"},
         "Invalid compression level: 0 (bzip2 output takes 1 to 9)\n" + usage},
        {{"--compress-level", "x", "-o", dir + "/a.txt"}, "Invalid compression level: x\n" + usage},
        {{"-@", "-1", "-o", dir + "/a.gz"}, "Invalid thread count: -1\n" + usage},
        {{"--threads", "many"}, "Invalid thread count: many\n" + usage},
        {{"-o"}, "fasta-lengths: option '-o' needs a value\n" + usage},
        {{"--compress-level"}, "fasta-lengths: option '--compress-level' needs a value\n" + usage},
        // An empty name is no name, not the current directory.
        {{"--output="}, "fasta-lengths: option '--output=' needs a file name\n" + usage},
        {{"-o", ""}, "fasta-lengths: option '-o' needs a file name\n" + usage},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args.front());
        Result r = progtest::run("fasta-lengths", row.args, ">a\nAC\n");
        EXPECT_EQ(64, r.status);
        EXPECT_EQ(row.err, r.err);
        EXPECT_EQ("", r.out);
    }
    EXPECT_TRUE(entries(dir).empty());
}

TEST(Output, FailedRunsLeaveNoFile)
{
    for (const Program &p : programs()) {
        SCOPED_TRACE(p.name);
        Result plain = progtest::run(p.name, p.bad_args, p.bad_input);
        ASSERT_NE(0, plain.status);
        if (p.writes_before_failing) {
            ASSERT_FALSE(plain.out.empty()) << "the failure is not in the middle of the run";
        }
        const std::string dir = progtest::scratch_dir();
        for (const char *name : {"out.gz", "out.txt"}) {
            Result r = progtest::run(p.name, with_output(dir + "/" + name, p.bad_args),
                                     p.bad_input);
            EXPECT_EQ(plain.status, r.status);
            EXPECT_EQ(plain.err, r.err);
        }
        EXPECT_TRUE(entries(dir).empty());
        // A file already under the name keeps what it held.
        progtest::write_file(dir + "/out.zst", "old contents\n");
        Result r = progtest::run(p.name, with_output(dir + "/out.zst", p.bad_args), p.bad_input);
        EXPECT_EQ(plain.status, r.status);
        EXPECT_EQ(std::set<std::string>{"out.zst"}, entries(dir));
        EXPECT_EQ("old contents\n", progtest::read_file(dir + "/out.zst"));
    }
}

TEST(Output, CannotCreate)
{
    const std::string dir = progtest::scratch_dir();
    const std::string missing = dir + "/no-such-dir/out.gz";
    for (const Program &p : programs()) {
        SCOPED_TRACE(p.name);
        // Nothing is read: the input given would have been fine anyway.
        Result r = progtest::run(p.name, with_output(missing, p.args), p.input);
        EXPECT_EQ(73, r.status);
        EXPECT_EQ(p.name + ": Cannot create " + missing + ": No such file or directory\n", r.err);
        EXPECT_EQ("", r.out);
    }
    Result r = progtest::run("gff3-to-bed", {"-o", dir}, "");
    EXPECT_EQ(73, r.status);
    EXPECT_EQ("gff3-to-bed: Cannot create " + dir + ": Is a directory\n", r.err);
    EXPECT_TRUE(entries(dir).empty());
}

// Starts program with standard input a pipe, whose writing end comes back
// in *to_program; standard output and error go to /dev/null.
pid_t start(const std::string &program, const std::vector<std::string> &args, int *to_program)
{
    int in[2];
    if (pipe(in) != 0)
        return -1;
    std::vector<std::string> text = {program};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string path = progtest::program_path(program);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(in[0], 0);
        dup2(null, 1);
        dup2(null, 2);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        // Every signal as a shell leaves it, and no core file of one that dumps.
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                signal(sig, SIG_DFL);
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    *to_program = in[1];
    return pid;
}

// Waits until dir holds more than count entries: the program has made its
// partial file, and so set up its handling of signals.  False when the
// program ended first.
bool wait_for_partial(const std::string &dir, size_t count, pid_t pid)
{
    for (;;) {
        if (entries(dir).size() > count)
            return true;
        int status;
        if (waitpid(pid, &status, WNOHANG) != 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(Output, SignalMidRunLeavesNoFile)
{
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    for (const Program &p : programs()) {
        SCOPED_TRACE(p.name);
        const std::string dir = progtest::scratch_dir();
        progtest::write_file(dir + "/out.gz", "old contents\n");
        int to_program = -1;
        pid_t pid = start(p.name, with_output(dir + "/out.gz", p.args), &to_program);
        ASSERT_GT(pid, 0);
        // Half the input, and the pipe kept open: the program waits for
        // the rest.
        std::string half = p.input.substr(0, p.input.size() / 2);
        ASSERT_EQ(static_cast<ssize_t>(half.size()), write(to_program, half.data(), half.size()));
        EXPECT_TRUE(wait_for_partial(dir, 1, pid));
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        close(to_program);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(std::set<std::string>{"out.gz"}, entries(dir));
        EXPECT_EQ("old contents\n", progtest::read_file(dir + "/out.gz"));
    }
    sigaction(SIGPIPE, &old, nullptr);
}

// Reads enough unlike one another that their compressed text is larger
// than a small file system.
std::string many_unique_reads()
{
    std::mt19937 random(7);
    std::string text;
    for (int i = 0; i < 6000; ++i) {
        text += "@r" + std::to_string(i) + "\n";
        for (int j = 0; j < 100; ++j)
            text += "ACGT"[random() & 3];
        text += "\n+\n";
        for (int j = 0; j < 100; ++j)
            text += static_cast<char>('!' + random() % 40);
        text += "\n";
    }
    return text;
}

// Every signal whose default ends the process, sent from outside, leaves
// no partial file (SIGKILL alone cannot be caught).
TEST(Output, EveryEndingSignalLeavesNoFile)
{
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2,
                                SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT};
#ifdef SIGRTMIN
    signals.push_back(SIGRTMIN + 1);
#endif
    const Program &p = programs().front();
#ifdef DELAY_SHIM
    // Each program is held up just after its hidden file appears, so that
    // the signal comes while the file's name is noted for the handler.
    progtest::Preloaded shim(DELAY_SHIM, "DELAY_SHIM_MKSTEMP_MS", "200");
#endif
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        const std::string dir = progtest::scratch_dir();
        int to_program = -1;
        pid_t pid = start(p.name, with_output(dir + "/out.fq.gz", p.args), &to_program);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(wait_for_partial(dir, 0, pid));
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        close(to_program);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(std::set<std::string>{}, entries(dir));
    }
}

// Paired outputs take their names together or not at all: when the second
// cannot (its name became a directory during the run), the first is taken
// back and what its name held put back.
TEST(Output, PairedOutputsTogetherOrNeither)
{
    const std::string in = progtest::scratch_dir();
    progtest::write_file(in + "/in_1.fq", "@a/1\nAC\n+\nII\n@b/1\nGG\n+\nII\n");
    const std::string mates = "@a/2\nTT\n+\nII\n@b/2\nCC\n+\nII\n";
    for (bool first_there : {true, false}) {
        SCOPED_TRACE(first_there ? "first file there before" : "first file new");
        const std::string dir = progtest::scratch_dir();
        std::set<std::string> before;
        if (first_there) {
            progtest::write_file(dir + "/o1.fq", "old first\n");
            before.insert("o1.fq");
        }
        int to_program = -1;
        pid_t pid = start("fastq-dedup",
                          {"-q", "-o", dir + "/o1.fq", "-O", dir + "/o2.fq", "--paired",
                           in + "/in_1.fq", "-"},
                          &to_program);
        ASSERT_GT(pid, 0);
        // Both hidden files are there once the second is.
        for (int tries = 0; entries(dir).size() < before.size() + 2 && tries < 2000; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(0, mkdir((dir + "/o2.fq").c_str(), 0755));
        ASSERT_EQ(static_cast<ssize_t>(mates.size()), write(to_program, mates.data(), mates.size()));
        close(to_program);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 73) << status;
        before.insert("o2.fq");
        EXPECT_EQ(before, entries(dir));
        if (first_there) {
            EXPECT_EQ("old first\n", progtest::read_file(dir + "/o1.fq"));
        }
    }
}

// Past the file size limit (ulimit -f) the write fails, status 74, and
// leaves no file: SIGXFSZ does not end the run before it can clean up.
TEST(Output, FileSizeLimitLeavesNoFile)
{
    const std::string in = progtest::scratch_dir(), dir = progtest::scratch_dir();
    progtest::write_file(in + "/reads.fq", many_unique_reads());
    const std::string path = progtest::program_path("fastq-dedup");
    const std::string out = dir + "/out.fq", err = in + "/err.txt";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int from = open((in + "/reads.fq").c_str(), O_RDONLY);
        int to = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(from, 0);
        dup2(to, 2);
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit small = {65536, 65536};
        setrlimit(RLIMIT_FSIZE, &small);
        execl(path.c_str(), "fastq-dedup", "-q", "-@", "1", "-o", out.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 74) << status;
    EXPECT_EQ("fastq-dedup: Error writing output: File too large\n", progtest::read_file(err));
    EXPECT_EQ(std::set<std::string>{}, entries(dir));
}

// xz at level 9 needs some 670 MB to compress: with less to be had the
// output is lost for want of memory, status 69 with its cause, not a
// failed write (74).
TEST(Output, CompressorOutOfMemoryIsUnavailable)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#else
    if (progtest::emulated())
        GTEST_SKIP() << "an emulator's address space is not the limit the program has";
    const std::string in = progtest::scratch_dir(), dir = progtest::scratch_dir();
    progtest::write_file(in + "/genome.fa", ">a\nACGT\n");
    const std::string path = progtest::program_path("fasta-lengths");
    const std::string out = dir + "/out.txt.xz", err = in + "/err.txt";
    for (const char *threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int from = open((in + "/genome.fa").c_str(), O_RDONLY);
            int to = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(from, 0);
            dup2(to, 2);
            struct rlimit small = {400L << 20, 400L << 20};
            setrlimit(RLIMIT_AS, &small);
            execl(path.c_str(), "fasta-lengths", "--compress-level", "9", "-@", threads, "-o",
                  out.c_str(), (char *)nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 69) << status;
        // When the encoder is set up, or at its first block.
        const std::string said = progtest::read_file(err);
        EXPECT_TRUE(said == "fasta-lengths: Cannot create " + out + ": Cannot allocate memory\n" ||
                    said == "fasta-lengths: Error writing output: Cannot allocate memory\n")
            << said;
        EXPECT_EQ(std::set<std::string>{}, entries(dir));
    }
#endif
}

TEST(Output, FullFileSystemLeavesNoFile)
{
#if defined(__linux__)
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system takes root";
    const std::string dir = progtest::scratch_dir();
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    const std::string reads = many_unique_reads();
    for (const char *name : {"out.fq", "out.fq.gz", "out.fq.zst", "out.fq.xz", "out.fq.bz2"}) {
        SCOPED_TRACE(name);
        for (const char *threads : {"1", "2"}) {
            SCOPED_TRACE(threads);
            Result r = progtest::run("fastq-dedup", {"-q", "-@", threads, "-o", dir + "/" + name},
                                     reads);
            EXPECT_EQ(74, r.status);
            EXPECT_EQ("fastq-dedup: Error writing output: No space left on device\n", r.err);
            EXPECT_TRUE(entries(dir).empty());
        }
    }
#else
    GTEST_SKIP() << "mounting a small file system is done the Linux way here";
#endif
}

// ---- --write-index: the index appears with the -o file or not at all ----

// Calls on chromosomes 1, 2 and 10, in order, enough of them for several
// BGZF blocks; first_pos moves the first call (past 2^29: out of a .tbi's
// reach).
std::string sorted_calls(int per_chromosome, uint64_t first_pos = 100)
{
    std::string text = "##fileformat=VCFv4.2\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";
    std::mt19937 random(11);
    for (const char *chrom : {"1", "2", "10"}) {
        uint64_t pos = first_pos;
        for (int i = 0; i < per_chromosome; ++i) {
            pos += 1 + random() % 500;
            text += std::string(chrom) + "\t" + std::to_string(pos) + "\trs" +
                    std::to_string(random() % 100000) + "\tA\tG\t" +
                    std::to_string(random() % 99) + "\tPASS\tDP=" + std::to_string(random() % 60) +
                    "\tGT\t0/1\n";
        }
    }
    return text;
}

// The index the tool makes of a copy of the file at path, in a directory
// of its own; the tool's failure is the test's.
std::string tool_index(const std::string &path, const std::string &tool,
                       const std::string &suffix)
{
    const std::string dir = progtest::scratch_dir();
    const std::string copy = dir + "/" + path.substr(path.rfind('/') + 1);
    progtest::write_file(copy, progtest::read_file(path));
    // samtools warns of names met twice: the test wants its index alone.
    const std::string command = tool + " '" + copy + "' 2> /dev/null";
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    return progtest::read_file(copy + suffix);
}

TEST(WriteIndex, SameIndexAsTheToolsMakeAfterwards)
{
    ASSERT_EQ(0, std::system("command -v tabix samtools > /dev/null"))
        << "tabix and samtools (scripts/deps.sh) make the indexes compared with";
    const std::string calls = sorted_calls(3000);
    struct Row {
        std::string program;
        std::vector<std::string> args;  // -o and --write-index come first
        std::string input;
        std::string name;
        std::string index_option;
        std::string tool;
        std::vector<std::string> suffixes;
    } rows[] = {
        {"site-filter", {"--header", "-r", "1,10"}, calls, "sites.vcf.gz", "--write-index",
         "tabix -p vcf", {".tbi"}},
        {"site-filter", {"-@", "1", "-r", "2"}, calls, "sites.vcf.bgz", "--write-index=tbi",
         "tabix -p vcf", {".tbi"}},
        {"call-thinner", {"--seed", "7", "5000"}, calls, "thin.vcf.gz", "--write-index=csi",
         "tabix -C -p vcf", {".csi"}},
        // Past 2^29 a .csi still holds the calls.
        {"site-filter", {"-r", "1"}, sorted_calls(50, 1ULL << 30), "far.vcf.gz",
         "--write-index=csi", "tabix -C -p vcf", {".csi"}},
        {"fastq-dedup", {"-q"}, many_unique_reads(), "unique.fq.gz", "--write-index",
         "samtools faidx", {".fai", ".gzi"}},
        {"feature-slice", {"-", progtest::example("genome.fa"), "exon", "Parent="},
         example("annotation.gff3"), "exons.fa.gz", "--write-index", "samtools faidx",
         {".fai", ".gzi"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = progtest::scratch_dir(), path = dir + "/" + row.name;
        std::vector<std::string> args = {"-o", path, row.index_option};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Result r = progtest::run(row.program, args, row.input);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        std::set<std::string> expected = {row.name};
        for (const std::string &suffix : row.suffixes) {
            expected.insert(row.name + suffix);
            EXPECT_EQ(tool_index(path, row.tool, suffix), progtest::read_file(path + suffix))
                << suffix;
        }
        EXPECT_EQ(expected, entries(dir));
    }
}

// A file with no text has an index with no records, where samtools
// faidx refuses to make one.
TEST(WriteIndex, EmptyFastqHasAnEmptyIndex)
{
    const std::string dir = progtest::scratch_dir(), path = dir + "/none.fq.gz";
    Result r = progtest::run("fastq-dedup", {"-q", "--write-index", "-o", path}, "");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", progtest::read_file(path + ".fai"));
    EXPECT_EQ(std::string(8, '\0'), progtest::read_file(path + ".gzi"));
}

// A run that fails, or whose file cannot be indexed, leaves neither file
// nor index, and what was under their names before as it was.
TEST(WriteIndex, FailedRunsLeaveNeither)
{
    const std::string unsorted = "1\t500\t.\tA\tG\t.\t.\t.\n1\t20\t.\tA\tG\t.\t.\t.\n";
    struct Row {
        std::string what;
        std::string program;
        std::vector<std::string> args;
        std::string input;
        std::string name;
        std::string index_option;
        int status;
        std::string err;  // after "<program>: "; "" to match the run without -o
    } rows[] = {
        {"bad input after some output", "site-filter", {"-r", "1"}, example("calls.vcf") + kBadVcfLine,
         "calls.vcf.gz", "--write-index", 65, ""},
        {"bad reads after some output", "fastq-dedup", {"-q"},
         example("reads.fq") + "@r\nAC\n+\nI\n", "reads.fq.gz", "--write-index", 65, ""},
        {"calls out of order", "site-filter", {"-r", "1"}, unsorted, "calls.vcf.gz",
         "--write-index", 74,
         "Cannot index DIR/calls.vcf.gz: the calls are not sorted by chromosome and position, "
         "as tabix needs\n"},
        {"a position past a .tbi's reach", "site-filter", {"-r", "1"},
         sorted_calls(5, 1ULL << 30), "far.vcf.gz", "--write-index", 74,
         "Cannot index DIR/far.vcf.gz: a position is past 2^29, beyond what a .tbi holds "
         "(--write-index=csi holds it)\n"},
        {"bases without a FASTA header", "fasta-concat", {}, example("genome.fa"),
         "joined.fa.gz", "--write-index", 74,
         "Cannot index DIR/joined.fa.gz: faidx cannot index its records (each needs sequence "
         "lines of one length, the last no longer than the rest)\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string err = row.err;
        const std::string dir = progtest::scratch_dir(), path = dir + "/" + row.name;
        if (err.empty())
            err = progtest::run(row.program, row.args, row.input).err;
        else
            err = row.program + ": " + err.replace(err.find("DIR"), 3, dir);
        std::vector<std::string> args = {"-o", path, row.index_option};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Result r = progtest::run(row.program, args, row.input);
        EXPECT_EQ(row.status, r.status);
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(std::set<std::string>{}, entries(dir));
        // An older file and index keep their contents.
        const std::string index = path + (row.name.find(".vcf") != std::string::npos ? ".tbi" : ".fai");
        progtest::write_file(path, "old file\n");
        progtest::write_file(index, "old index\n");
        r = progtest::run(row.program, args, row.input);
        EXPECT_EQ(row.status, r.status);
        EXPECT_EQ(2u, entries(dir).size());
        EXPECT_EQ("old file\n", progtest::read_file(path));
        EXPECT_EQ("old index\n", progtest::read_file(index));
    }
}

// The index takes its name first and the file last: when the file cannot
// take its name (it became a directory during the run), the index is
// taken back and the old one put back.
TEST(WriteIndex, IndexTakenBackWhenTheFileCannotTakeItsName)
{
    const std::string dir = progtest::scratch_dir(), path = dir + "/calls.vcf.gz";
    progtest::write_file(path + ".tbi", "old index\n");
    int to_program = -1;
    pid_t pid = start("site-filter", {"-o", path, "--write-index", "-r", "1"}, &to_program);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_for_partial(dir, 1, pid));
    ASSERT_EQ(0, mkdir(path.c_str(), 0755));
    const std::string calls = example("calls.vcf");
    ASSERT_EQ(static_cast<ssize_t>(calls.size()), write(to_program, calls.data(), calls.size()));
    close(to_program);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 73) << status;
    EXPECT_EQ((std::set<std::string>{"calls.vcf.gz", "calls.vcf.gz.tbi"}), entries(dir));
    EXPECT_EQ("old index\n", progtest::read_file(path + ".tbi"));
}

// A signal while the index is being built (its hidden file there) leaves
// neither file nor index.
TEST(WriteIndex, SignalWhileIndexingLeavesNeither)
{
    const std::string in = progtest::scratch_dir();
    progtest::write_file(in + "/calls.vcf", sorted_calls(100000));
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string dir = progtest::scratch_dir();
        int to_program = -1;
        pid_t pid = start("site-filter",
                          {"-o", dir + "/calls.vcf.gz", "--write-index", "-r", "1,2,10",
                           in + "/calls.vcf"},
                          &to_program);
        ASSERT_GT(pid, 0);
        close(to_program);
        bool indexing = false;
        int status = 0;
        while (!indexing && waitpid(pid, &status, WNOHANG) == 0)
            for (const std::string &name : entries(dir))
                indexing = indexing || name.find(".tbi.") != std::string::npos;
        if (!indexing)
            continue;  // it finished between two looks: again
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(std::set<std::string>{}, entries(dir));
        return;
    }
    GTEST_SKIP() << "the index was built before a look could see it";
}

TEST(WriteIndex, NamesWithoutAnIndexAreUsageErrors)
{
    const std::string usage = progtest::usage("site-filter");
    const std::string dir = progtest::scratch_dir();
    const std::string fifo = progtest::scratch_dir() + "/pipe.vcf.gz";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string needs_bgzf = "site-filter: --write-index needs -o with a BGZF file name "
                                   "(.gz or .bgz), such as calls.vcf.gz or genome.fa.gz\n";
    struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--write-index"}, needs_bgzf},
        {{"--write-index", "-o", "-"}, needs_bgzf},
        {{"-o", dir + "/a.vcf", "--write-index"}, needs_bgzf},
        {{"-o", dir + "/a.vcf.zst", "--write-index"}, needs_bgzf},
        {{"-o", dir + "/a.txt.gz", "--write-index"},
         "site-filter: --write-index cannot index " + dir +
             "/a.txt.gz: it indexes .vcf.gz (tabix) and .fa.gz, .fasta.gz, .fna.gz, .fq.gz, "
             ".fastq.gz (faidx), or .bgz for .gz\n"},
        {{"-o", dir + "/a.fa.gz", "--write-index=csi"},
         "site-filter: --write-index=csi is for VCF: " + dir +
             "/a.fa.gz takes a .fai and a .gzi (--write-index alone)\n"},
        {{"-o", dir + "/a.vcf.gz", "--write-index=bai"},
         "site-filter: Invalid index kind: bai (tbi or csi)\n"},
        {{"-o", dir + "/a.vcf.gz", "--write-index="},
         "site-filter: option '--write-index=' needs tbi or csi\n"},
        // A named pipe has nowhere beside it for an index to be renamed.
        {{"-o", fifo, "--write-index"},
         "site-filter: --write-index needs -o to name a regular file: " + fifo +
             " is not one\n"},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.args.back());
        Result r = progtest::run("site-filter", row.args, example("calls.vcf"));
        EXPECT_EQ(64, r.status);
        EXPECT_EQ(row.err + usage, r.err);
        EXPECT_EQ("", r.out);
    }
    EXPECT_TRUE(entries(dir).empty());
}

}  // namespace
