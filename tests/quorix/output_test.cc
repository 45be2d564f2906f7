// The program's output sent to a file with -o: written through qx_output in
// every format and read back through qx_fopen, which knows them all; put
// in place by qx_finish after a clean run only.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "program_runner.h"
#include "quorix.h"

namespace {

// Reads options as a program's main does, from a command line of words.
int options(std::vector<std::string> words)
{
    words.insert(words.begin(), "unit");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return qx_options(static_cast<int>(words.size()), argv.data(), "Usage: %s\n", "unit", nullptr,
                      nullptr);
}

// Standard output as the writer hands it out: stdout, or a relay of it
// when it is a pipe, as under ctest.  Taken while no -o is in force.
FILE *standard_output()
{
    static FILE *standard = nullptr;
    if (standard == nullptr) {
        options({});
        standard = qx_output();
    }
    return standard;
}

using progtest::entries;

// The decompressed text of a file, through quorix's own reader.
std::string read_back(const std::string &path)
{
    FILE *in = qx_fopen(path.c_str(), "r");
    if (in == nullptr)
        return "(cannot open " + path + ")";
    std::string text;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        text.append(buf, n);
    EXPECT_FALSE(ferror(in)) << path;
    qx_fclose(in);
    return text;
}

// Lines enough for several blocks of every codec, not all alike.
std::string lines(size_t count)
{
    std::mt19937 random(11);
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += "line " + std::to_string(i) + "\t";
        for (int j = 0; j < 60; ++j)
            text += "ACGT"[random() & 3];
        text += "\n";
    }
    return text;
}

TEST(QxOutput, EveryFormatRoundTrips)
{
    const std::string text = lines(40000);  // about 3 MB: blocks of every codec
    const std::string dir = progtest::scratch_dir();
    FILE *const standard = standard_output();
    for (const char *name : {"a.gz", "a.bgz", "a.zst", "a.xz", "a.bz2", "a.txt", "a.GZ"}) {
        for (const char *threads : {"1", "3"}) {
            SCOPED_TRACE(std::string(name) + " -@ " + threads);
            const std::string file = std::string("t") + threads + name;
            const std::string path = dir + "/" + file;
            EXPECT_EQ(7, options({"-@", threads, "-o", path, "--compress-level", "1", "x"}));
            FILE *out = qx_output();
            ASSERT_NE(out, standard);
            // Small pieces, large ones, lines put together in place, and a
            // library's own write.
            size_t half = text.size() / 2;
            for (size_t at = 0; at < half; at += 1000)
                ASSERT_EQ(0, qx_put(out, text.data() + at, std::min<size_t>(1000, half - at)));
            ASSERT_EQ(0, qx_put(out, text.data() + half, text.size() - half - 6));
            ASSERT_EQ(0, qx_printf(out, "%s", text.c_str() + text.size() - 6));
            ASSERT_EQ(0, qx_wrote(out, fputs("end\n", out) < 0));
            EXPECT_EQ(0u, entries(dir).count(file)) << "there before the run ended";
            EXPECT_EQ(0, qx_finish(0));
            EXPECT_EQ(text + "end\n", read_back(path));
            EXPECT_EQ(standard, qx_output());  // the file is done with
        }
    }
}

TEST(QxOutput, FormatByExtension)
{
    const std::string dir = progtest::scratch_dir();
    struct {
        const char *name;
        std::string magic;
    } rows[] = {
        {"x.gz", "\x1f\x8b\x08\x04"},  // BGZF: a gzip member with an extra field
        {"x.bgz", "\x1f\x8b\x08\x04"},
        {"x.zst", "\x28\xb5\x2f\xfd"},
        {"x.xz", "\xfd" "7zXZ"},
        {"x.bz2", "BZh"},
        {"x.gz.txt", "hello"},
        {"x", "hello"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir + "/" + row.name;
        options({"--output=" + path});
        qx_put(qx_output(), "hello\n", 6);
        EXPECT_EQ(0, qx_finish(0));
        EXPECT_EQ(row.magic, progtest::read_file(path).substr(0, row.magic.size()));
        EXPECT_EQ("hello\n", read_back(path));
    }
}

TEST(QxOutput, NothingWrittenIsAnEmptyFile)
{
    const std::string dir = progtest::scratch_dir();
    for (const char *name : {"e.gz", "e.zst", "e.xz", "e.bz2", "e.txt"}) {
        SCOPED_TRACE(name);
        options({"-o", dir + "/" + name});
        EXPECT_EQ(0, qx_finish(0));  // qx_output never called
        EXPECT_EQ("", read_back(dir + "/" + name));
    }
}

TEST(QxOutput, FailedRunLeavesTheNameAsItWas)
{
    const std::string dir = progtest::scratch_dir();
    progtest::write_file(dir + "/kept.gz", "old\n");
    for (const char *name : {"new.gz", "kept.gz", "new.txt"}) {
        SCOPED_TRACE(name);
        options({"-o", dir + "/" + name});
        qx_put(qx_output(), "partial\n", 8);
        EXPECT_EQ(2u, entries(dir).size());  // kept.gz and the partial file
        EXPECT_EQ(65, qx_finish(65));
        EXPECT_EQ(std::set<std::string>{"kept.gz"}, entries(dir));
    }
    EXPECT_EQ("old\n", progtest::read_file(dir + "/kept.gz"));
}

TEST(QxOutput, LaterOptionsReplaceEarlierOnes)
{
    FILE *const standard = standard_output();
    const std::string dir = progtest::scratch_dir();
    // As a program that reads its options in two calls does.
    options({"-o", dir + "/first.gz"});
    options({"-o", dir + "/second.zst", "--compress-level", "19"});
    qx_put(qx_output(), "text\n", 5);
    EXPECT_EQ(0, qx_finish(0));
    EXPECT_EQ(std::set<std::string>{"second.zst"}, entries(dir));
    EXPECT_EQ("text\n", read_back(dir + "/second.zst"));
    // "-o -" is standard output again.
    options({"-o", dir + "/third.gz"});
    options({"-o", "-"});
    EXPECT_EQ(standard, qx_output());
    EXPECT_EQ(0, qx_finish(0));
    EXPECT_EQ(std::set<std::string>{"second.zst"}, entries(dir));
}

TEST(QxOutput, NewFilesTakeTheUmask)
{
    const std::string dir = progtest::scratch_dir();
    mode_t old = umask(027);
    options({"-o", dir + "/masked.txt"});
    EXPECT_EQ(0, qx_finish(0));
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/masked.txt").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
}

// text as a death test's pattern matches it, letter for letter.
std::string literally(const std::string &text)
{
    std::string pattern;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// A file already there is replaced as the shell's ">" writes it: its
// permissions kept (a private file stays private), through a link to the
// file it leads to, made where a link dangles.
TEST(QxOutput, ReplacedAsTheShellWrites)
{
    const std::string dir = progtest::scratch_dir();
    struct Row {
        std::string name, link_to;  // link_to: name is a link to it, in dir
        mode_t mode;                // of a file there before; 0: none
        std::string written;        // the file that takes the text
        mode_t expected_mode;
    } rows[] = {
        {"private.txt", "", 0600, "private.txt", 0600},
        {"shared.gz", "", 0664, "shared.gz", 0664},
        {"setuid.txt", "", 04755, "setuid.txt", 0755},
        {"link.txt", "target.txt", 0640, "target.txt", 0640},
        {"dangling.txt", "absent.txt", 0, "absent.txt", 0644},
        {"chain.txt", "link2.txt", 0, "end.txt", 0644},
    };
    symlink("end.txt", (dir + "/link2.txt").c_str());
    mode_t old_mask = umask(022);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir + "/" + row.name, written = dir + "/" + row.written;
        if (!row.link_to.empty()) {
            ASSERT_EQ(0, symlink(row.link_to.c_str(), path.c_str()));
        }
        if (row.mode != 0) {
            progtest::write_file(written, "old\n");
            ASSERT_EQ(0, chmod(written.c_str(), row.mode));
        }
        options({"-o", path});
        qx_put(qx_output(), "new\n", 4);
        EXPECT_EQ(0, qx_finish(0));
        EXPECT_EQ("new\n", read_back(written));
        struct stat st;
        ASSERT_EQ(0, stat(written.c_str(), &st));
        EXPECT_EQ(row.expected_mode, st.st_mode & 07777);
        if (!row.link_to.empty()) {
            ASSERT_EQ(0, lstat(path.c_str(), &st));
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
        }
    }
    umask(old_mask);
}

// What the shell would refuse, and what the rename at the end would, is
// refused before anything is read, with the reason: a read-only file, a
// file in a directory that cannot be written, another user's file in a
// sticky directory (as /tmp is).  Run as another user than the files'.
TEST(QxOutputDeathTest, RefusedBeforeReading)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of another user take root to make";
    char pattern[] = "/tmp/qx_output_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string top = pattern;
    const uid_t nobody = 65534;
    struct Row {
        std::string dir;
        mode_t dir_mode, file_mode;
        std::string err;
    } rows[] = {
        {"readonly-file", 0777, 0444, "Permission denied\n"},
        {"readonly-dir", 0755, 0666,
         "Permission denied (the file is written beside its name, in " + top +
             "/readonly-dir, and renamed into place: that directory cannot be written)\n"},
        {"sticky", 01777, 0666,
         "Operation not permitted (" + top +
             "/sticky is sticky and the file there is another user's: it cannot be replaced)\n"},
    };
    chmod(top.c_str(), 0755);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.dir);
        const std::string dir = top + "/" + row.dir, path = dir + "/out.txt";
        ASSERT_EQ(0, mkdir(dir.c_str(), row.dir_mode));
        ASSERT_EQ(0, chmod(dir.c_str(), row.dir_mode));
        progtest::write_file(path, "old\n");
        ASSERT_EQ(0, chmod(path.c_str(), row.file_mode));
        const std::string message = literally("unit: Cannot create " + path + ": " + row.err);
        EXPECT_EXIT(
            {
                // Root again at the exit, for the leak checker's look at
                // the process.
                atexit([] { (void)!seteuid(0); });
                if (seteuid(nobody) != 0)
                    _exit(99);
                options({"-o", path});
            },
            testing::ExitedWithCode(73), message);
        EXPECT_EQ(std::set<std::string>{"out.txt"}, entries(dir));
        EXPECT_EQ("old\n", progtest::read_file(path));
    }
    std::filesystem::remove_all(top);
}

// Two outputs that are one file, however named, are a usage error before
// anything is written; an input is told from the outputs the same way.
TEST(QxOutputDeathTest, OneFileForTwoOutputs)
{
    char pattern[] = "/tmp/qx_output_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern;
    progtest::write_file(dir + "/old.txt", "old\n");
    symlink("old.txt", (dir + "/to-old.txt").c_str());
    symlink("new.txt", (dir + "/to-new.txt").c_str());
    const std::string base = dir.substr(dir.rfind('/') + 1);
    const std::pair<std::string, std::string> pairs[] = {
        {"new.txt", "new.txt"},    {"new.txt", "./new.txt"},
        {"new.txt", "to-new.txt"}, {"old.txt", "to-old.txt"},
        {"old.txt", "../" + base + "/old.txt"},
    };
    for (const auto &[first, second] : pairs) {
        SCOPED_TRACE(first + " and " + second);
        const std::string first_path = dir + "/" + first, second_path = dir + "/" + second;
        const std::string message = literally(
            "unit: " + first_path + " and " + second_path +
            " are the same file: each output needs its own\n");
        EXPECT_EXIT(
            {
                options({"-o", first_path});
                qx_set_program("unit");
                qx_output_file(second_path.c_str());
            },
            testing::ExitedWithCode(64), message);
    }
    EXPECT_EQ((std::set<std::string>{"old.txt", "to-old.txt", "to-new.txt"}), entries(dir));
    // Devices are no one's: /dev/null twice is fine.
    options({"-o", "/dev/null"});
    EXPECT_NE(nullptr, qx_output_file("/dev/null"));
    EXPECT_EQ(0, qx_is_output("/dev/null"));
    EXPECT_EQ(0, qx_finish(0));
    // An input that an output replaces, through a link too.
    options({"-o", dir + "/to-old.txt"});
    EXPECT_EQ(1, qx_is_output((dir + "/old.txt").c_str()));
    EXPECT_EQ(1, qx_is_output((dir + "/to-old.txt").c_str()));
    EXPECT_EQ(0, qx_is_output((dir + "/new.txt").c_str()));
    EXPECT_EQ(0, qx_is_output("-"));
    EXPECT_EQ(0, qx_finish(0));
    std::filesystem::remove_all(dir);
}

TEST(QxOutputDeathTest, CannotCreateIsStatus73)
{
    // Not a scratch directory: a dying child would remove those at its exit.
    char pattern[] = "/tmp/qx_output_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern;
    EXPECT_EXIT(options({"-o", dir + "/none/x.gz"}), testing::ExitedWithCode(73),
                "unit: Cannot create " + dir + "/none/x.gz: No such file or directory\n");
    EXPECT_EXIT(options({"-o", dir}), testing::ExitedWithCode(73), "Is a directory");
    EXPECT_EXIT(options({"-o", dir + "/x.xz", "--compress-level", "10"}),
                testing::ExitedWithCode(64), "Invalid compression level: 10 \\(xz output");
    EXPECT_TRUE(entries(dir).empty());
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A second file beside -o's, as the mates of paired reads are written:
// its own format by its name, put in place with the first after a clean
// run, and neither left after a failed one.
TEST(QxOutput, SecondFileGoesWithTheFirst)
{
    FILE *const standard = standard_output();
    const std::string dir = progtest::scratch_dir();
    const std::string text = lines(20000);
    for (const char *second : {"b.zst", "b.gz", "b.txt"}) {
        SCOPED_TRACE(second);
        const std::string first = dir + "/a.gz", path = dir + "/" + second;
        options({"-o", first, "--compress-level", "3"});
        FILE *out = qx_output();
        FILE *out2 = qx_output_file(path.c_str());
        ASSERT_NE(out, out2);
        ASSERT_NE(standard, out2);
        ASSERT_EQ(0, qx_put(out, "first\n", 6));
        ASSERT_EQ(0, qx_put(out2, text.data(), text.size()));
        ASSERT_EQ(0, qx_printf(out2, "%s\n", "end"));
        EXPECT_EQ(2u, entries(dir).size()) << "two hidden files";
        EXPECT_EQ(0u, entries(dir).count(second)) << "there before the run ended";
        EXPECT_EQ(0, qx_finish(0));
        EXPECT_EQ(std::set<std::string>({"a.gz", second}), entries(dir));
        EXPECT_EQ("first\n", read_back(first));
        EXPECT_EQ(text + "end\n", read_back(path));

        // A failed run: both names keep what they held.
        options({"-o", first});
        qx_put(qx_output(), "partial\n", 8);
        qx_put(qx_output_file(path.c_str()), "partial\n", 8);
        EXPECT_EQ(4u, entries(dir).size());
        EXPECT_EQ(65, qx_finish(65));
        EXPECT_EQ(std::set<std::string>({"a.gz", second}), entries(dir));
        EXPECT_EQ("first\n", read_back(first));
        EXPECT_EQ(text + "end\n", read_back(path));
        std::filesystem::remove(first);
        std::filesystem::remove(path);
    }
    // Without -o, and "-" for standard output.
    options({});
    EXPECT_EQ(standard, qx_output_file("-"));
    FILE *alone = qx_output_file((dir + "/alone.xz").c_str());
    qx_put(alone, "alone\n", 6);
    EXPECT_EQ(0, qx_finish(0));
    EXPECT_EQ("alone\n", read_back(dir + "/alone.xz"));
}

TEST(QxOutputDeathTest, SecondFileThatCannotBeCreatedIsStatus73)
{
    const std::string dir = progtest::scratch_dir();
    EXPECT_EXIT(
        {
            options({"-o", dir + "/a.txt"});
            qx_set_program("unit");  // the words options() read are gone
            qx_output_file((dir + "/none/b.txt").c_str());
        },
        ::testing::ExitedWithCode(73), "unit: Cannot create .*/none/b.txt: No such file or directory");
    EXPECT_EQ(std::set<std::string>{}, entries(dir)) << "the first file was left";
}

}  // namespace
