// What every program of the suite does alike, run over each program that
// programs/list.txt names: --help and -h, --version, an unknown option,
// "--" ending the options, and a write that fails (a full output device, a
// closed standard output).  Each program's own table keeps what is its
// own.  Expectations come from the programs' behaviour (the usage text a
// usage error prints is the one --help prints), never from a copy of
// their text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "program_runner.h"

namespace {

// Arguments and standard input (a sample of examples/, or none) that
// make a program write to its standard output.  A program added to
// programs/list.txt needs its line here.
struct Sample {
    std::vector<std::string> args;
    std::string stdin_sample;
};

const std::map<std::string, Sample> &samples()
{
    static const std::map<std::string, Sample> table = {
        {"fastq-dedup", {{}, "reads.fq"}},
        {"base-census", {{}, "reads.fq"}},
        {"recs2cols", {{}, "reads.fq"}},
        {"fasta-lengths", {{}, "genome.fa"}},
        {"fasta-concat", {{}, "genome.fa"}},
        {"codon-scan", {{"0"}, "raw.txt"}},
        {"feature-slice",
         {{progtest::example("annotation.gff3"), progtest::example("genome.fa"), "gene",
           "Name=jun;"},
          ""}},
        {"accession-namer",
         {{progtest::example("annotation.gff3"), progtest::example("ids.txt")}, ""}},
        {"gff3-to-bed", {{}, "annotation.gff3"}},
        // More than the sample holds: every call is kept, whatever the draw.
        {"call-thinner", {{"100000"}, "calls.vcf"}},
        {"site-filter", {{"1", "75"}, "calls.vcf"}},
    };
    return table;
}

// The programs of the suite, as the build reads them.
std::vector<std::string> suite()
{
    std::vector<std::string> programs;
    std::ifstream list(SUITE_PROGRAM_LIST);
    for (std::string line; std::getline(list, line);)
        if (!line.empty() && line[0] != '#')
            programs.push_back(line);
    return programs;
}

std::vector<std::string> joined(std::vector<std::string> front, const std::vector<std::string> &back)
{
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// line is lead, or lead and a blank and more.
bool begins_with_word(const std::string &line, const std::string &lead)
{
    return line.compare(0, lead.size(), lead) == 0 &&
           (line.size() == lead.size() || line[lead.size()] == ' ');
}

// Reports of counts and timings vary in their figures from run to run.
std::string figures_masked(const std::string &text)
{
    // With the blanks that pad a number to its width: a figure that gains
    // a digit (9 MiB, then 10) takes one of them.
    return progtest::regex_replace(text, " *[0-9]+", "#");
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    if (from < text.size())
        lines.push_back(text.substr(from));
    return lines;
}

class EveryProgram : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        auto found = samples().find(program);
        ASSERT_NE(samples().end(), found)
            << program << " is in programs/list.txt but has no sample in common_test.cc";
        sample = found->second;
        if (!sample.stdin_sample.empty())
            input = progtest::read_file(progtest::example(sample.stdin_sample));
    }

    progtest::Result run(const std::vector<std::string> &args, bool out_full = false) const
    {
        return progtest::run(program, args, input, progtest::Stdin::pipe, out_full);
    }

    // How standard output is taken from the program: closed, or a pipe
    // whose reader is gone, SIGPIPE left as it is or ignored (as some job
    // runners start their jobs).
    enum class Gone { closed, pipe, pipe_sigpipe_ignored };

    // Runs the sample without its standard output; standard error is kept.
    progtest::Result run_output_gone(Gone how) const
    {
        const std::string dir = progtest::scratch_dir();
        progtest::write_file(dir + "/in", input);
        std::vector<std::string> argv_text = joined({program}, sample.args);
        std::vector<char *> argv;
        for (std::string &arg : argv_text)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string path = progtest::program_path(program);
        const std::string in = dir + "/in", err = dir + "/err";
        pid_t pid = fork();
        if (pid == 0) {
            int in_fd = open(in.c_str(), O_RDONLY);
            int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in_fd < 0 || err_fd < 0)
                _exit(127);
            dup2(in_fd, 0);
            dup2(err_fd, 2);
            close(1);
            int ends[2];
            if (how != Gone::closed && (pipe(ends) != 0 || dup2(ends[1], 1) != 1))
                _exit(127);
            for (int fd = 3; fd < 1024; fd++)
                close(fd);
            signal(SIGPIPE, how == Gone::pipe_sigpipe_ignored ? SIG_IGN : SIG_DFL);
            alarm(300);  // a hung program is stopped, not waited for
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        progtest::Result result;
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "cannot run " << path << ": " << std::strerror(errno);
            return result;
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.err = progtest::read_file(err);
        return result;
    }

    const std::string program = GetParam();
    Sample sample;
    std::string input;
};

// --help writes the usage text and an example to standard output and
// ends with 0: the first line names the program (a usage text may open
// with an empty line), the last shows it at work.  -h is the same, and
// either wins over operands and over an unknown option after it.
TEST_P(EveryProgram, Help)
{
    progtest::Result help = run({"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ("", help.err);
    std::vector<std::string> lines = lines_of(help.out);
    ASSERT_FALSE(lines.empty());
    std::size_t first = 0;
    while (first + 1 < lines.size() && lines[first].empty())
        ++first;
    EXPECT_TRUE(begins_with_word(lines[first], "Usage: " + program)) << help.out;
    EXPECT_TRUE(begins_with_word(lines.back(), "Example: " + program)) << help.out;
    EXPECT_TRUE(ends_with(help.out, "\n")) << help.out;

    const std::vector<std::vector<std::string>> same = {
        {"-h"}, joined({"-h"}, sample.args), joined({"--help"}, sample.args), {"--help", "-Z"}};
    for (const auto &args : same) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] + " ..." : ""));
        progtest::Result r = run(args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(help.out, r.out);
        EXPECT_EQ("", r.err);
    }
}

// --version names the program and the suite's version, whatever follows.
TEST_P(EveryProgram, Version)
{
    for (const auto &args : {std::vector<std::string>{"--version"},
                             joined({"--version"}, sample.args)}) {
        SCOPED_TRACE(args.size() > 1 ? "--version before operands" : "--version");
        progtest::Result r = run(args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(program + " " + SUITE_VERSION + "\n", r.out);
        EXPECT_EQ("", r.err);
    }
}

// An unknown option, short or long, is a usage error: a line that names
// it, then the usage text that --help shows, on standard error, and 64.
// So is an option that needs a value given as the last word.
TEST_P(EveryProgram, UnknownOption)
{
    const std::string usage = progtest::usage(program);
    ASSERT_NE("", usage);
    for (const std::string option : {"-Z", "--no-such-option", "--bogus=1", "-TZ"}) {
        SCOPED_TRACE(option);
        progtest::Result r = run(joined({option}, sample.args));
        EXPECT_EQ(64, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(program + ": unknown option '" + option + "'\n" + usage, r.err);
    }
    for (const std::string option : {"-o", "--output", "--threads", "--compress-level"}) {
        SCOPED_TRACE(option);
        progtest::Result r = run({option});
        EXPECT_EQ(64, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(program + ": option '" + option + "' needs a value\n" + usage, r.err);
    }
}

// Options may follow the operands, as users of seqkit, samtools and
// bcftools write them: -o after the sample's operands writes the file
// that standard output would have held.
TEST_P(EveryProgram, OptionsAfterOperands)
{
    progtest::Result plain = run(sample.args);
    ASSERT_EQ(0, plain.status) << plain.err;
    const std::string file = progtest::scratch_dir() + "/after.out";
    progtest::Result after = run(joined(sample.args, {"-o", file}));
    EXPECT_EQ(0, after.status) << after.err;
    EXPECT_EQ("", after.out);
    EXPECT_EQ(plain.out, progtest::read_file(file));
}

// An output put in place over an input would lose what was read: a file
// named as both, through its name, "./name" or a link, is refused before
// anything is read or written, and stays as it was.
TEST_P(EveryProgram, OutputThatIsAnInput)
{
    const std::string dir = progtest::scratch_dir();
    const std::string copy = dir + "/both.in", link = dir + "/both.link";
    // The sample's first input, standard input or a file operand, as a copy.
    std::vector<std::string> args = sample.args;
    std::string text = input;
    if (input.empty()) {
        auto operand = std::find_if(args.begin(), args.end(),
                                    [](const std::string &a) { return a.find('/') != std::string::npos; });
        ASSERT_NE(args.end(), operand);
        text = progtest::read_file(*operand);
        *operand = copy;
    } else {
        args.push_back(copy);
    }
    progtest::write_file(copy, text);
    unlink(link.c_str());
    ASSERT_EQ(0, symlink(copy.c_str(), link.c_str()));
    for (const std::string &output : {copy, link, dir + "/./both.in"}) {
        SCOPED_TRACE(output);
        progtest::Result r = run(joined(args, {"-o", output}));
        EXPECT_EQ(64, r.status);
        EXPECT_EQ("", r.out);
        // After the warnings some programs give at their start.
        EXPECT_TRUE(ends_with(r.err, program + ": " + copy + " is both an input and an output\n"))
            << r.err;
        EXPECT_EQ(text, progtest::read_file(copy));
    }
}

// "--" ends the options: the sample runs as it does without it, and a
// word after it that would be an option is an operand like any other.
TEST_P(EveryProgram, DashDashEndsTheOptions)
{
    progtest::Result plain = run(sample.args);
    ASSERT_EQ(0, plain.status) << plain.err;
    ASSERT_NE("", plain.out);
    progtest::Result after = run(joined({"--"}, sample.args));
    EXPECT_EQ(plain.status, after.status);
    EXPECT_EQ(plain.out, after.out);
    EXPECT_EQ(figures_masked(plain.err), figures_masked(after.err));

    // The word takes the first operand's place, so the count stays right.
    std::vector<std::string> rest = sample.args;
    if (!rest.empty())
        rest.erase(rest.begin());
    const std::string operand = "zz-operand";
    progtest::Result as_operand = run(joined({operand}, rest));
    for (const std::string word : {"--help", "--version", "-Z"}) {
        SCOPED_TRACE(word);
        progtest::Result r = run(joined({"--", word}, rest));
        EXPECT_EQ(as_operand.status, r.status);
        EXPECT_EQ(replaced(as_operand.out, operand, word), r.out);
        EXPECT_EQ(figures_masked(replaced(as_operand.err, operand, word)), figures_masked(r.err));
    }
}

// A write that fails is a lost output: the message names the program and
// the cause, and the run ends with 74 whatever it had done before.
TEST_P(EveryProgram, FullOutputDevice)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    progtest::Result r = run(sample.args, true);
    EXPECT_EQ(74, r.status);
    EXPECT_TRUE(ends_with(r.err, program + ": Error writing output: No space left on device\n"))
        << r.err;
}

TEST_P(EveryProgram, ClosedStandardOutput)
{
    progtest::Result r = run_output_gone(Gone::closed);
    EXPECT_EQ(74, r.status);
    EXPECT_TRUE(ends_with(r.err, program + ": Error writing output: Bad file descriptor\n"))
        << r.err;
}

// A pipe whose reader has gone (`program | head`): SIGPIPE ends the program
// quietly, as it ends any writer; where it is ignored, the write fails and
// the run ends with 74.
TEST_P(EveryProgram, PipeReaderGone)
{
    progtest::Result r = run_output_gone(Gone::pipe);
    EXPECT_EQ(128 + SIGPIPE, r.status);
    EXPECT_EQ(std::string::npos, r.err.find("Error writing output")) << r.err;
    r = run_output_gone(Gone::pipe_sigpipe_ignored);
    EXPECT_EQ(74, r.status);
    EXPECT_TRUE(ends_with(r.err, program + ": Error writing output: Broken pipe\n")) << r.err;
}

// A FASTQ file given where the program reads its input: the programs of
// FASTA or FASTQ read it, codon-scan reads any bytes; the others fail with
// their reader's cause, and a hint says the input looks like FASTQ.
TEST_P(EveryProgram, FastqGiven)
{
    const std::string gff3 = "Error reading GFF3 stream: -: line 1: 1 tab-separated columns, "
                             "not nine";
    const std::string vcf = "Error reading VCF stream: -: line 1: 1 tab-separated columns, "
                            "not at least eight";
    // The arguments ("-": the FASTQ on standard input) and the start of the
    // error after the program's name; none for a program that reads it.
    const std::map<std::string, std::pair<std::vector<std::string>, std::string>> table = {
        {"fastq-dedup", {{}, ""}},
        {"base-census", {{}, ""}},
        {"recs2cols", {{}, ""}},
        {"fasta-lengths", {{}, ""}},
        {"fasta-concat", {{}, ""}},
        {"codon-scan", {{"0"}, ""}},
        {"feature-slice", {{"-", progtest::example("genome.fa"), "gene", "Name=jun;"}, gff3}},
        {"accession-namer", {{"-", progtest::example("ids.txt")}, gff3}},
        {"gff3-to-bed", {{}, gff3}},
        {"call-thinner", {{"10"}, vcf}},
        {"site-filter", {{"1", "5"}, vcf}},
    };
    auto found = table.find(program);
    ASSERT_NE(table.end(), found) << program << " needs a line in the FastqGiven table";
    const auto &[args, error] = found->second;
    progtest::Result r = progtest::run(program, args, "@r1 sample\nACGT\n+\nIIII\n");
    if (error.empty()) {
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("looks like")) << r.err;
    } else {
        EXPECT_EQ(65, r.status);
        EXPECT_EQ(program + ": " + error + "; the input looks like FASTQ\n", r.err);
    }
}

// --progress: the run writes what it writes without it, and one last line
// on standard error that says how much it read, in how long and how fast.
// Without the option nothing of the kind is written.
TEST_P(EveryProgram, ProgressLastLine)
{
    progtest::Result quiet = run(sample.args);
    progtest::Result told = run(joined({"--progress"}, sample.args));
    EXPECT_EQ(std::string::npos, quiet.err.find(" read in ")) << quiet.err;
    EXPECT_EQ(quiet.status, told.status);
    EXPECT_EQ(quiet.out, told.out);
    // What the program says of itself comes first, its timings aside.
    ASSERT_TRUE(ends_with(told.err, "\n")) << told.err;
    const std::size_t cut = told.err.rfind('\n', told.err.size() - 2);
    const std::size_t last_at = cut == std::string::npos ? 0 : cut + 1;
    EXPECT_EQ(figures_masked(quiet.err), figures_masked(told.err.substr(0, last_at)));
    const std::string last = program + R"(: [0-9.]+ [kMGTP]?B read in [0-9.]+ s, [0-9.]+ [kMGTP]?B/s)"
                                       R"((, [0-9,]+ records?)?\n)";
    EXPECT_TRUE(progtest::regex_match(told.err.substr(last_at), last)) << told.err;
}

INSTANTIATE_TEST_SUITE_P(Suite, EveryProgram, ::testing::ValuesIn(suite()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

// The list and the samples agree: a program gone from the list leaves no
// sample behind, and the list is there to be read.
TEST(Samples, MatchTheList)
{
    const std::vector<std::string> programs = suite();
    ASSERT_FALSE(programs.empty()) << "cannot read " << SUITE_PROGRAM_LIST;
    for (const auto &[program, sample] : samples())
        EXPECT_NE(programs.end(), std::find(programs.begin(), programs.end(), program))
            << program << " has a sample but is not in programs/list.txt";
}

// --progress while a large input is read, with the lines' interval made
// nothing (BIOFILTERS_PROGRESS_INTERVAL_MS=0) so that every look at the
// clock writes one: each line is of the form, the share done and the time
// left come with a regular file alone, and the last line ends the run.
TEST(Progress, LinesWhileReading)
{
    const std::string dir = progtest::scratch_dir();
    std::string fasta, fastq;
    unsigned x = 5;
    for (int r = 0; r < 40000; r++) {
        const std::string seq = progtest::random_bases(60, &x);
        fasta += ">r" + std::to_string(r) + "\n" + seq + "\n";
        fastq += "@r" + std::to_string(r) + "\n" + seq + "\n+\n" + std::string(60, 'I') + "\n";
    }
    const std::string plain = dir + "/reads.fa", packed = dir + "/reads.fa.gz";
    progtest::write_file(plain, fasta);
    progtest::write_file(packed, progtest::compressed(fasta));
    struct Row {
        std::string what, program;
        std::vector<std::string> args;
        std::string input;
        bool sized;  // every input a regular file: its size is known
    };
    const Row rows[] = {
        {"a plain file", "fasta-lengths", {plain}, "", true},
        {"a gzip file", "fasta-lengths", {packed}, "", true},
        {"FASTQ through a pipe", "recs2cols", {"-q"}, fastq, false},
        {"gzip through a pipe", "fasta-concat", {}, progtest::compressed(fasta), false},
    };
    const std::string size = R"([0-9.]+ [kMGTP]?B)", records = R"((, [0-9,]+ records?)?)";
    const std::string left = R"((, ([0-9]+ s|[0-9]+ min [0-9]+ s|[0-9]+ h [0-9]+ min) left)?)";
    setenv("BIOFILTERS_PROGRESS_INTERVAL_MS", "0", 1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string line(row.program + ": " + size + "( of " + size + R"( \([0-9]+%\)))" +
                              (row.sized ? "" : "?") + ", " + size + "/s" + records +
                              (row.sized ? left : ""));
        const std::string last(row.program + ": " + size + R"( read in [0-9.]+ s, )" + size +
                              "/s" + records);
        progtest::Result quiet = progtest::run(row.program, row.args, row.input);
        progtest::Result told = progtest::run(row.program, joined({"--progress"}, row.args), row.input);
        EXPECT_EQ(0, told.status) << told.err;
        EXPECT_EQ(quiet.out, told.out);
        EXPECT_EQ("", quiet.err);
        const std::vector<std::string> lines = lines_of(told.err);
        ASSERT_GE(lines.size(), 3u) << told.err;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_TRUE(progtest::regex_match(lines[i], line)) << lines[i];
        EXPECT_TRUE(progtest::regex_match(lines.back(), last)) << lines.back();
        EXPECT_TRUE(ends_with(told.err, "\n"));
    }
    unsetenv("BIOFILTERS_PROGRESS_INTERVAL_MS");
}

}  // namespace
