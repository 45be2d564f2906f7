/*
 * Provides the helpers that program tests use: paths to built programs and sample files, scratch
 * directories removed at exit, file and regex utilities, and run, which forks a built program with
 * chosen standard input and collects its output and exit status. run feeds input and drains both
 * output pipes from one poll loop, so neither side can stall the other. check_cases drives run
 * over a table of Case rows and reports each difference as a GoogleTest failure. Preloaded changes
 * the process environment for its lifetime, so every run made meanwhile inherits it.
 */
#include "program_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace progtest {

namespace {

// Generous: a safety net against a hung program, not a speed check.
constexpr int kKillAfterSeconds = 300;

// A function-local static, so the list exists before any caller needs it, whatever the order of
// static initialisation.
std::vector<std::string> &scratch_dirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

// Errors are ignored so that cleanup at exit never throws, even when a test has already removed
// its directory.
void remove_scratch_dirs()
{
    for (const auto &dir : scratch_dirs()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

void fail(const std::string &what)
{
    // Reads errno, so it must be called straight after the failing call, before anything else can
    // change errno.
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void set_nonblocking(int fd)
{
    // Adds O_NONBLOCK to the descriptor's existing flags rather than replacing them.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        fail("fcntl");
}

// Visible escapes, so a failure shows tabs, line ends and NULs.
std::string shown(const std::string &text)
{
    std::string s;
    for (unsigned char c : text) {
        switch (c) {
        // A newline prints as \n and also as a real line end, so multi-line output still reads as
        // lines in a failure message.
        case '\n': s += "\\n\n"; break;
        case '\t': s += "\\t"; break;
        case '\r': s += "\\r"; break;
        case '\\': s += "\\\\"; break;
        default:
            // Other control bytes and all bytes from 0x7f up print as \xNN; a NUL, for example,
            // prints as \x00.
            if (c < 0x20 || c >= 0x7f) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\x%02x", c);
                s += buf;
            } else {
                s += static_cast<char>(c);
            }
        }
    }
    return s;
}

}  // namespace

std::string program_path(const std::string &program)
{
    return std::string(PROGTEST_BIN_DIR) + "/" + program;
}

bool emulated()
{
    return PROGTEST_EMULATED;
}

std::string fixture(const std::string &name)
{
    return std::string(PROGTEST_SOURCE_DIR) + "/tests/fixtures/" + name;
}

std::string example(const std::string &name)
{
    return std::string(PROGTEST_SOURCE_DIR) + "/examples/" + name;
}

std::string scratch_dir()
{
    const char *tmp = getenv("TMPDIR");
    // TMPDIR is used only when it is set and non-empty.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/progtest.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        fail("mkdtemp");
    // The list is empty only before the first directory is recorded, so the cleanup is registered
    // exactly once.
    if (scratch_dirs().empty())
        atexit(remove_scratch_dirs);
    scratch_dirs().emplace_back(buf.data());
    return buf.data();
}

std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    // A directory that cannot be opened gives an empty set rather than an error.
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // The stream state is checked after writing, so a failure to open and a failure to write both
    // throw.
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string random_bases(std::size_t n, unsigned *state)
{
    std::string bases(n, 'A');
    for (char &base : bases) {
        *state = *state * 1103515245u + 12345u;
        base = "ACGT"[(*state >> 16) & 3];
    }
    return bases;
}

bool regex_match(const std::string &text, const std::string &pattern)
{
    // The pattern is compiled again on every call.
    return std::regex_match(text, std::regex(pattern));
}

std::string regex_replace(const std::string &text, const std::string &pattern,
                          const std::string &with)
{
    return std::regex_replace(text, std::regex(pattern), with);
}

std::string compressed(const std::string &text, const std::string &tool)
{
    std::string dir = scratch_dir();
    write_file(dir + "/text", text);
    // The tool reads the text through redirection and writes to a second file in a fresh scratch
    // directory; any nonzero status from the shell throws.
    std::string command = tool + " -c < '" + dir + "/text' > '" + dir + "/packed'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
    return read_file(dir + "/packed");
}

Result run(const std::string &program, const std::vector<std::string> &args,
           const std::string &input, Stdin in, bool out_full)
{
    // in_pipe starts at -1 because it is created only for Stdin::pipe.
    int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
    int in_fd = -1;
    if (in == Stdin::pipe) {
        if (pipe(in_pipe) < 0)
            fail("pipe");
    } else if (in == Stdin::file) {
        std::string path = scratch_dir() + "/stdin";
        write_file(path, input);
        in_fd = open(path.c_str(), O_RDONLY);
    } else if (in == Stdin::null) {
        in_fd = open("/dev/null", O_RDONLY);
    }
    if ((in == Stdin::file || in == Stdin::null) && in_fd < 0)
        fail("open stdin");
    if (pipe(out_pipe) < 0 || pipe(err_pipe) < 0)
        fail("pipe");

    // argv points into argv_text and is built before fork, so the child only redirects, closes and
    // execs.
    std::vector<std::string> argv_text;
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = program_path(program);

    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // With Stdin::closed, descriptor 0 is simply closed, so the program finds no standard
        // input at all.
        if (in == Stdin::pipe)
            dup2(in_pipe[0], 0);
        else if (in == Stdin::closed)
            close(0);
        else
            dup2(in_fd, 0);
        // Writes to /dev/full fail with ENOSPC. The parent still gets EOF on out_pipe, because the
        // loop below closes the child's copy of its write end.
        if (out_full) {
            int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
        } else {
            dup2(out_pipe[1], 1);
        }
        dup2(err_pipe[1], 2);
        // Closing descriptors 3 through 1023 drops the child's copies of the pipe ends, so the
        // parent's reads can reach EOF.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        // An ignored SIGPIPE would carry through exec. Restoring the default lets a program that
        // writes to a closed pipe die as it would under a shell.
        signal(SIGPIPE, SIG_DFL);
        // The alarm survives exec, and SIGALRM's default action ends a hung program, giving status
        // 128 + SIGALRM.
        alarm(kKillAfterSeconds);
        execv(path.c_str(), argv.data());
        dprintf(2, "cannot run %s: %s\n", path.c_str(), strerror(errno));
        _exit(127);
    }

    // The parent closes the child's ends; while it held out_pipe[1] or err_pipe[1], its reads
    // would never see EOF.
    if (in == Stdin::pipe)
        close(in_pipe[0]);
    else if (in_fd >= 0)
        close(in_fd);
    close(out_pipe[1]);
    close(err_pipe[1]);

    // The program may stop reading before its input ends (usage errors),
    // so a write that finds the pipe closed is not a failure here.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    // The previous action is kept in old and restored once the child has been reaped.
    sigaction(SIGPIPE, &ignore, &old);

    Result result;
    size_t written = 0;
    int to_child = in == Stdin::pipe ? in_pipe[1] : -1;
    // A non-blocking write cannot stall the parent while the child is itself blocked writing to a
    // full output pipe. Empty input is closed at once, so the child sees EOF.
    if (to_child >= 0) {
        set_nonblocking(to_child);
        if (input.empty()) {
            close(to_child);
            to_child = -1;
        }
    }
    int from_out = out_pipe[0], from_err = err_pipe[0];
    char buf[65536];
    // The loop ends when both output pipes reach EOF; unwritten input alone does not keep it
    // running.
    while (from_out >= 0 || from_err >= 0) {
        struct pollfd fds[3];
        int n = 0;
        if (to_child >= 0)
            fds[n++] = {to_child, POLLOUT, 0};
        if (from_out >= 0)
            fds[n++] = {from_out, POLLIN, 0};
        if (from_err >= 0)
            fds[n++] = {from_err, POLLIN, 0};
        // poll waits with no timeout; the child's alarm bounds how long that can take.
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            if (fd == to_child) {
                ssize_t w = write(fd, input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // Any write error other than EAGAIN, such as EPIPE once the child closes its
                // input, stops feeding, and the rest of the input is dropped.
                if (w < 0 && errno != EAGAIN) {
                    close(fd);
                    to_child = -1;
                } else if (written == input.size()) {
                    close(fd);
                    to_child = -1;
                }
                continue;
            }
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) {
                (fd == from_out ? result.out : result.err).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                close(fd);
                (fd == from_out ? from_out : from_err) = -1;
            }
        }
    }
    if (to_child >= 0)
        close(to_child);
    int wstatus;
    // waitpid is retried after a signal interrupts it.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    sigaction(SIGPIPE, &old, nullptr);
    // A program killed by SIGKILL (9), for example, reports 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

void check_cases(const std::string &program, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(program + ": " + c.name);
        Result r = run(program, c.args, c.input, c.in, c.out_full);
        // A status mismatch prints the program's stderr for context.
        EXPECT_EQ(c.status, r.status) << "stderr:\n" << shown(r.err);
        EXPECT_EQ(shown(c.out), shown(r.out)) << "standard output differs";
        switch (c.err_match) {
        case Match::exact:
            EXPECT_EQ(shown(c.err), shown(r.err)) << "standard error differs";
            break;
        case Match::regex:
            // The pattern is matched against the raw stderr; escapes are added only in the failure
            // message.
            EXPECT_TRUE(regex_match(r.err, c.err))
                << "standard error:\n" << shown(r.err) << "\ndoes not match:\n" << c.err;
            break;
        case Match::ignore:
            break;
        }
    }
}

std::string usage(const std::string &program)
{
    std::string help = run(program, {"--help"}, "").out;
    // The last "\nExample: " is found, and the newline before it is kept, so "Usage: x\nExample: x
    // a\n" gives "Usage: x\n".
    std::size_t example = help.rfind("\nExample: ");
    return example == std::string::npos ? help : help.substr(0, example + 1);
}

Preloaded::Preloaded(const char *shim, const char *name, const char *value)
    : name_(name), had_asan_(getenv("ASAN_OPTIONS") != nullptr)
{
    if (had_asan_)
        asan_ = getenv("ASAN_OPTIONS");
    // The shim comes before a sanitizer's runtime, which it allows when told.
    setenv("ASAN_OPTIONS", (asan_ + (asan_.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", shim, 1);
    setenv(name, value, 1);
}

// LD_PRELOAD and name are removed outright; only ASAN_OPTIONS is put back as it was, or removed if
// it was unset.
Preloaded::~Preloaded()
{
    unsetenv("LD_PRELOAD");
    unsetenv(name_.c_str());
    if (had_asan_)
        setenv("ASAN_OPTIONS", asan_.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

}  // namespace progtest
