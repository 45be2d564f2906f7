// Whole files or none.  The file -o names is written under a hidden name
// beside it (".NAME.XXXXXX", in the same directory, so that a rename puts
// it in place) and takes its final name only when the run succeeds.  A
// run that fails, exits early, or is stopped by a signal removes the
// partial file, and a file that was there under the final name keeps its
// old contents.  A device or FIFO (/dev/stdout, a named pipe) cannot be
// replaced: it is written as it is.  A program that writes more than one
// file (the two mates of paired reads) has them all put in place
// together, or none.
#include "sink_internal.h"

#include "quorix.h"
#include "writer_internal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorix {

namespace {

// The signals that end a run from outside; their handler removes the
// partial file and lets the signal do what it did before.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int kSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

// The files a run may write: the one -o names, and a few more.
constexpr int kMostFiles = 4;

struct Target {
    FILE *stream = nullptr;  // null: the output is standard output
    int fd = -1;             // for writer.cc; -1 for a compressing stream
    bool compressed = false;
    bool staged = false;     // written under the hidden name
    int slot = 0;            // its hidden name's place below
    std::string name;        // as -o gave it, for messages
    std::string final_path;  // where the rename puts it
};

Target *target = nullptr;  // made at the first -o, kept to the end
Target *extra_targets[kMostFiles - 1];  // the files added after it
int extra_count = 0;

// The level and threads the output options asked for, for the files
// added after -o's (-1: the format's default; 0: every CPU).
int chosen_level = -1;
int chosen_threads = 0;

// What the signal handler needs, in memory it may read: each hidden
// file's name, and whether it is still there to be removed.
char partial_paths[kMostFiles][PATH_MAX + 16];
std::atomic<bool> partial_pending[kMostFiles];
struct sigaction previous_actions[kSignalCount];
bool handlers_installed = false;

void remove_partials()
{
    for (int i = 0; i < kMostFiles; ++i)
        if (partial_pending[i].exchange(false))
            unlink(partial_paths[i]);
}

void on_ending_signal(int sig)
{
    int saved = errno;
    remove_partials();
    for (int i = 0; i < kSignalCount; ++i)
        if (kEndingSignals[i] == sig)
            sigaction(sig, &previous_actions[i], nullptr);
    errno = saved;
    // Blocked until the handler returns, then acted on as before: by
    // default, the end of the process by this signal.
    raise(sig);
}

// Removes the partial file at an exit that did not go through
// settle_output (a usage error found after the options, memory running
// out).  The C library flushes the stream after this: it writes nowhere
// that matters.
void remove_partial_at_exit()
{
    remove_partials();
    if (target != nullptr && target->compressed && target->stream != nullptr)
        abandon_sink(target->stream);
    for (int i = 0; i < extra_count; ++i)
        if (extra_targets[i]->compressed && extra_targets[i]->stream != nullptr)
            abandon_sink(extra_targets[i]->stream);
}

void watch_for_endings()
{
    if (handlers_installed)
        return;
    handlers_installed = true;
    atexit(remove_partial_at_exit);
    struct sigaction action = {};
    action.sa_handler = on_ending_signal;
    sigfillset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
        sigaction(kEndingSignals[i], nullptr, &previous_actions[i]);
        // A signal the program was started to ignore (nohup) stays ignored.
        if (previous_actions[i].sa_handler != SIG_IGN)
            sigaction(kEndingSignals[i], &action, nullptr);
    }
}

void block_endings(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals)
        sigaddset(&set, sig);
    pthread_sigmask(how, &set, nullptr);
}

// Forgets the hidden name of slot, removing the file when remove is set.
void drop_partial(int slot, bool remove)
{
    if (partial_pending[slot].exchange(false) && remove)
        unlink(partial_paths[slot]);
}

// The hidden file beside final_path, its name kept in slot: its
// descriptor, or -1 with errno set.  Its mode is the one a new file gets
// under the process's umask.
int make_partial(const std::string &final_path, int slot)
{
    char *partial_path = partial_paths[slot];
    size_t slash = final_path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : final_path.substr(0, slash + 1);
    std::string base = final_path.substr(dir.size());
    if (base.empty()) {
        errno = EISDIR;
        return -1;
    }
    std::string pattern = dir + "." + base + ".XXXXXX";
    // A name near the length limit leaves no room for the hidden one's
    // additions: a short hidden name does as well.
    if (base.size() + 8 > NAME_MAX)
        pattern = dir + ".qx.XXXXXX";
    if (pattern.size() >= sizeof partial_paths[slot]) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The ending signals wait from before the file exists until its name is
    // known to the handlers: one that came in between would leave the file.
    block_endings(SIG_BLOCK);
    memcpy(partial_path, pattern.c_str(), pattern.size() + 1);
    int fd = mkstemp(partial_path);
    int err = errno;
    partial_pending[slot] = fd >= 0;
    block_endings(SIG_UNBLOCK);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return fd;
}

// A name for a descriptor the program already holds (/dev/stdout,
// /dev/stderr, /dev/fd/N): its number, else -1.  Such a name is taken as
// the shell's redirection would take it, the file position shared.
int held_descriptor(const char *name)
{
    if (strcmp(name, "/dev/stdout") == 0)
        return STDOUT_FILENO;
    if (strcmp(name, "/dev/stderr") == 0)
        return STDERR_FILENO;
    uint64_t number;
    if (strncmp(name, "/dev/fd/", 8) == 0 && name[8] >= '0' && name[8] <= '9' &&
        qx_parse_number(name + 8, INT_MAX, &number) == 0)
        return static_cast<int>(number);
    return -1;
}

// The descriptor that t's output is written to, t.staged set when that is
// a hidden file beside the final name; -1 with errno set when it cannot be
// had.  Only a regular file, or a name not yet taken, can be replaced
// whole: a device, a FIFO, or a descriptor held (the links in /proc that
// /dev/stdout and the like lead to) is written where it is.
int open_destination(Target *t)
{
    const char *name = t->name.c_str();
    t->staged = false;
    int held = held_descriptor(name);
    if (held >= 0)
        return fcntl(held, F_DUPFD_CLOEXEC, 0);
    struct stat st;
    bool exists = stat(name, &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    bool direct = exists && (!S_ISREG(st.st_mode) || strncmp(name, "/proc/", 6) == 0);
    // A link to a file is written through, as the shell's ">" does: the
    // file it leads to is replaced, the link stays.
    if (exists && !direct && lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
        char *resolved = realpath(name, nullptr);
        if (resolved != nullptr) {
            t->final_path = resolved;
            free(resolved);
        }
    }
    if (direct)
        return open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    watch_for_endings();
    int fd = make_partial(t->final_path, t->slot);
    if (fd < 0)
        return -1;
    t->staged = true;
    return fd;
}

// Closes what t set up and removes its partial file.
void discard_target(Target *t)
{
    if (t == nullptr || t->stream == nullptr)
        return;
    drop_partial(t->slot, true);
    forget_output(t->stream);
    if (t->compressed)
        abandon_sink(t->stream);
    fclose(t->stream);
    t->stream = nullptr;
    t->fd = -1;
}

// Sets t up to write the file name, in the format its extension asks for.
// Returns 0, or -1 with errno set.
int open_target(Target *t, const char *name, int level, int threads)
{
    Codec codec = codec_for(name);
    t->name = name;
    t->final_path = name;
    int fd = open_destination(t);
    if (fd < 0)
        return -1;

    t->compressed = codec != Codec::plain;
    // A FIFO is written as standard output into a pipe is.
    FILE *relayed = !t->compressed && !t->staged && is_pipe(fd) ? open_relay(fd) : nullptr;
    t->stream = t->compressed ? open_sink(fd, codec, level, threads)
                : relayed != nullptr ? relayed
                                     : fdopen(fd, "w");
    if (t->stream == nullptr) {
        int err = errno;
        if (!t->compressed)
            close(fd);
        drop_partial(t->slot, true);
        errno = err;
        return -1;
    }
    t->fd = t->compressed || relayed != nullptr ? -1 : fd;
    return 0;
}

// Closes t's file after a clean run.  Returns 0, or the errno of the
// failure (its last blocks may still fail to be written).
int close_target(Target *t)
{
    FILE *stream = t->stream;
    t->stream = nullptr;
    t->fd = -1;
    forget_output(stream);
    errno = 0;
    bool failed = ferror(stream) != 0;
    if (fclose(stream) != 0 || failed)
        return errno != 0 ? errno : EIO;
    return 0;
}

}  // namespace

int set_output(const char *name, int level, int threads)
{
    if (target == nullptr && (target = new (std::nothrow) Target) == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    discard_target(target);
    chosen_level = level;
    chosen_threads = threads;
    if (name == nullptr || strcmp(name, "-") == 0)
        return 0;
    return open_target(target, name, level, threads);
}

FILE *add_output(const char *name, int *fd)
{
    if (strcmp(name, "-") == 0) {
        *fd = standard_output_fd();
        return standard_output();
    }
    if (extra_count == kMostFiles - 1) {
        errno = EMFILE;
        return nullptr;
    }
    Target *t = new (std::nothrow) Target;
    if (t == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    t->slot = extra_count + 1;
    // The level asked for, where this file's format takes it.
    Codec codec = codec_for(name);
    int level = chosen_level, lowest, highest;
    if (!level_range(codec, &lowest, &highest) || level < lowest || level > highest)
        level = -1;
    if (open_target(t, name, level, chosen_threads > 0 ? chosen_threads : cpu_count()) != 0) {
        int err = errno;
        delete t;
        errno = err;
        return nullptr;
    }
    extra_targets[extra_count++] = t;
    *fd = t->fd;
    return t->stream;
}

FILE *standard_output()
{
    // Chosen once, at the first output: a pipe is written by a helper.
    static FILE *relayed = nullptr;
    static bool chosen = false;
    if (!chosen) {
        chosen = true;
        int fd = is_pipe(STDOUT_FILENO) ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0) : -1;
        if (fd >= 0) {
            // Whatever stdout holds goes first.
            fflush(stdout);
            if ((relayed = open_relay(fd)) == nullptr)
                close(fd);
        }
    }
    return relayed != nullptr ? relayed : stdout;
}

int standard_output_fd()
{
    return standard_output() == stdout ? STDOUT_FILENO : -1;
}

int extra_output_count()
{
    return extra_count;
}

FILE *extra_output(int i)
{
    return extra_targets[i]->stream != nullptr ? extra_targets[i]->stream : standard_output();
}

FILE *output_stream()
{
    return target != nullptr && target->stream != nullptr ? target->stream : standard_output();
}

int output_fd()
{
    if (target != nullptr && target->stream != nullptr)
        return target->fd;
    return standard_output_fd();
}

namespace {

int settle_every_file(int status)
{
    Target *open_targets[kMostFiles];
    int n = 0;
    if (target != nullptr && target->stream != nullptr)
        open_targets[n++] = target;
    for (int i = 0; i < extra_count; ++i)
        if (extra_targets[i]->stream != nullptr)
            open_targets[n++] = extra_targets[i];
    if (status != 0) {
        for (int i = 0; i < n; ++i)
            discard_target(open_targets[i]);
        return status;
    }
    // Closing finishes a compressed stream: its last blocks are written
    // now, and may still fail.  Every file is closed before any takes its
    // name: one that fails takes the others with it.
    int err = 0;
    for (int i = 0; i < n; ++i) {
        int closed = close_target(open_targets[i]);
        if (err == 0)
            err = closed;
    }
    if (err != 0) {
        for (int i = 0; i < n; ++i)
            drop_partial(open_targets[i]->slot, true);
        return report_write_failure(qx_program(), err);
    }
    for (int i = 0; i < n; ++i) {
        Target &t = *open_targets[i];
        if (!t.staged)
            continue;
        // No signal may remove the file between its rename and the
        // forgetting of its hidden name.
        block_endings(SIG_BLOCK);
        int renamed = rename(partial_paths[t.slot], t.final_path.c_str());
        err = errno;
        drop_partial(t.slot, renamed != 0);
        block_endings(SIG_UNBLOCK);
        if (renamed != 0) {
            qx_message("%s: Cannot create %s: %s\n", qx_program(), t.name.c_str(), strerror(err));
            for (int j = i + 1; j < n; ++j)
                drop_partial(open_targets[j]->slot, true);
            return EX_CANTCREAT;
        }
    }
    return status;
}

}  // namespace

int settle_output(int status)
{
    forget_output_options();
    status = settle_every_file(status);
    // The files added are done with: a later run starts without them.
    for (int i = 0; i < extra_count; ++i)
        delete extra_targets[i];
    extra_count = 0;
    return status;
}

}  // namespace quorix
