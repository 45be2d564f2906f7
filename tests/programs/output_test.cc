// -o FILE on every program of the suite: the file holds, once decompressed,
// byte for byte what standard output would have held, in the format its
// extension names; and a run that does not succeed leaves no file under the
// final name and no partial file beside it.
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

// What is in dir, by name.
std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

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

}  // namespace
