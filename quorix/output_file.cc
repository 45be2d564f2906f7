// Whole files or none.  The file -o names is written under a hidden name
// beside it (".NAME.XXXXXX", in the same directory, so that a rename puts
// it in place), synced to the disk, and takes its final name only when the
// run succeeds.  A run that fails, exits early, or is ended by a signal
// (any whose default ends the process; SIGKILL alone cannot be caught)
// removes the partial file, and a file that was there under the final name
// keeps its old contents.  That file is replaced as the shell's ">" would
// write it: through a link to where the link leads, with its permissions
// (and owner, where the process may give it), and not at all where ">"
// would be refused.  A device or FIFO (/dev/stdout, a named pipe) cannot
// be replaced: it is written as it is.  A program that writes more than
// one file (the two mates of paired reads) has them all put in place
// together, or none, and may not name one file twice.
#include "sink_internal.h"

#include "output_file_internal.h"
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

// The signals whose default is to end the process, where the system has
// them.  Those sent from outside are held back while a hidden name changes
// hands; a fault (SIGSEGV and the like) cannot be held back, only cleaned
// up after.  SIGXFSZ is not among them: it is ignored while a file is
// written, so that a write past the size limit fails (status 74).
constexpr int kOutsideSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM,
    SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};
constexpr int kFaultSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS, SIGTRAP};
// Signal numbers below this have their previous action kept.
constexpr int kSignalLimit = 128;

// Calls f for every signal that ends the process by default; the
// real-time ones are numbered only when the program runs.
template <typename F>
void for_each_ending(F f, bool faults)
{
    for (int sig : kOutsideSignals)
        f(sig);
    if (faults)
        for (int sig : kFaultSignals)
            f(sig);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig < kSignalLimit; ++sig)
        f(sig);
#endif
}

// The files a run may write: the one -o names, and a few more.
constexpr int kMostFiles = 4;

// What a file name stands for, to tell whether two names are one file: an
// existing file by its device and inode, a name not yet taken by its
// directory's and its last part.  A character device (/dev/null, a
// terminal) stands for nothing: writing it twice loses nothing.
struct Identity {
    bool known = false;
    bool entry = false;  // a name not yet taken: dev and ino are its directory's
    dev_t dev = 0;
    ino_t ino = 0;
    std::string base;

    static Identity of(const struct stat &st)
    {
        Identity id;
        id.known = !S_ISCHR(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    bool same(const Identity &other) const
    {
        return known && other.known && entry == other.entry && dev == other.dev &&
               ino == other.ino && base == other.base;
    }
};

struct Target {
    FILE *stream = nullptr;  // null: the output is standard output
    int fd = -1;             // for writer.cc; -1 for a compressing stream
    int sync_fd = -1;        // the hidden file's own, to sync it after the stream closes
    bool compressed = false;
    bool staged = false;     // written under the hidden name
    bool replaces = false;   // a file was under the final name
    int slot = 0;            // its hidden name's place below
    std::string name;        // as -o gave it, for messages
    std::string final_path;  // where the rename puts it
    Identity identity;
};

Target *target = nullptr;  // made at the first -o, kept to the end
Target *extra_targets[kMostFiles - 1];  // the files added after it
int extra_count = 0;

// The level and threads the output options asked for, for the files
// added after -o's (-1: the format's default; 0: every CPU).
int chosen_level = -1;
int chosen_threads = 0;

// Why the last file could not be created, beyond errno: words to add to
// the message, or another output of the same file.
std::string failure_detail;
std::string clashing_name;

// What the signal handler needs, in memory it may read: each hidden
// file's name, and whether it is still there to be removed.  The files of
// the -o file's index (--write-index) come after the outputs.
constexpr int kMostHidden = kMostFiles + kMostIndexFiles;
char partial_paths[kMostHidden][PATH_MAX + 16];
std::atomic<bool> partial_pending[kMostHidden];
struct sigaction previous_actions[kSignalLimit];
bool handlers_installed = false;

void remove_partials()
{
    for (int i = 0; i < kMostHidden; ++i)
        if (partial_pending[i].exchange(false))
            unlink(partial_paths[i]);
}

void on_ending_signal(int sig)
{
    int saved = errno;
    remove_partials();
    sigaction(sig, &previous_actions[sig], nullptr);
    errno = saved;
    // Blocked until the handler returns, then acted on as before: by
    // default, the end of the process by this signal (a fault comes
    // again as its instruction runs again).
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
    // Only a signal left to its default is taken over: one the program was
    // started to ignore (nohup) stays ignored, and one that has a handler
    // (a sanitizer's) keeps it.
    for_each_ending(
        [&](int sig) {
            if (sigaction(sig, nullptr, &previous_actions[sig]) == 0 &&
                previous_actions[sig].sa_handler == SIG_DFL)
                sigaction(sig, &action, nullptr);
        },
        true);
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        sigaction(SIGXFSZ, &ignore, nullptr);
}

// Holds back (or lets through) every ending signal in the calling thread.
// The fault signals are among them: they too may be sent from outside
// (SIGABRT by a job runner), and one raised by a fault while held back
// still ends the process, as the system does not hold those back.
void block_endings(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for_each_ending([&](int sig) { sigaddset(&set, sig); }, true);
    pthread_sigmask(how, &set, nullptr);
}

// Forgets the hidden name of slot, removing the file when remove is set.
void drop_partial(int slot, bool remove)
{
    if (partial_pending[slot].exchange(false) && remove)
        unlink(partial_paths[slot]);
}

// The directory part of path, with its slash ("" for none), and the rest.
std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The pattern of a hidden name beside final_path, for mkstemp.
std::string hidden_pattern(const std::string &final_path)
{
    std::string dir = directory_of(final_path);
    std::string base = final_path.substr(dir.size());
    // A name near the length limit leaves no room for the hidden one's
    // additions: a short hidden name does as well.
    if (base.size() + 8 > NAME_MAX)
        return dir + ".qx.XXXXXX";
    return dir + "." + base + ".XXXXXX";
}

// The hidden file beside final_path, its name kept in slot: its
// descriptor, or -1 with errno set.
int make_partial(const std::string &final_path, int slot)
{
    char *partial_path = partial_paths[slot];
    std::string pattern = hidden_pattern(final_path);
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
    return fd;
}

// Gives the hidden file fd what the file it replaces has: its owner and
// group where the process may, and its permissions (a private file stays
// private).  A new file takes the mode of one made under the umask.
void take_mode(int fd, const struct stat *replaced)
{
    if (replaced != nullptr) {
        if (fchown(fd, replaced->st_uid, replaced->st_gid) != 0 &&
            fchown(fd, static_cast<uid_t>(-1), replaced->st_gid) != 0) {
            // Ours, in our group: as the shell's ">" by another user leaves
            // only the contents changed, the permissions are what counts.
        }
        // Set-user and set-group bits go, as a write by ">" drops them.
        fchmod(fd, replaced->st_mode & 0777);
        return;
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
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

// The path that name's file is written at, as the shell's ">" writes
// through links: the links of its last part followed, to a file that
// exists or to the name a dangling link leads to.  0, or -1 with errno set.
int follow_links(const std::string &name, std::string *path)
{
    std::string at = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *path = at;
            return 0;
        }
        char to[PATH_MAX];
        ssize_t n = readlink(at.c_str(), to, sizeof to - 1);
        if (n < 0)
            return -1;
        to[n] = '\0';
        at = to[0] == '/' ? std::string(to) : directory_of(at) + to;
    }
    errno = ELOOP;
    return -1;
}

// Whether a file whose name ends with "/" (a directory by its spelling) or
// is empty is asked for.
bool names_no_file(const std::string &path)
{
    return path.empty() || path.back() == '/';
}

// Everything that would stop the hidden file from taking t's final name,
// found before any input is read: 0, or -1 with errno set and
// failure_detail saying what was found.  existing is the file there now,
// or null.
int check_replaceable(const Target &t, const struct stat *existing, const struct stat &dir_st,
                      const std::string &dir)
{
    // What the shell would refuse, in its words.
    if (existing != nullptr && faccessat(AT_FDCWD, t.final_path.c_str(), W_OK, AT_EACCESS) != 0)
        return -1;
    if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        failure_detail = " (the file is written beside its name, in " + dir +
                         ", and renamed into place: that directory cannot be written)";
        return -1;
    }
    // In a sticky directory (as /tmp is) only a file's owner, the
    // directory's or root may replace it.
    const uid_t me = geteuid();
    if (existing != nullptr && (dir_st.st_mode & S_ISVTX) != 0 && me != 0 &&
        existing->st_uid != me && dir_st.st_uid != me) {
        failure_detail = " (" + dir +
                         " is sticky and the file there is another user's: it cannot be replaced)";
        errno = EPERM;
        return -1;
    }
    return 0;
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
    t->replaces = false;
    t->identity = Identity{};
    if (*name == '\0') {
        errno = ENOENT;
        return -1;
    }
    struct stat st;
    int held = held_descriptor(name);
    if (held >= 0) {
        int fd = fcntl(held, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0 && fstat(fd, &st) == 0)
            t->identity = Identity::of(st);
        return fd;
    }
    bool exists = stat(name, &st) == 0;
    if (!exists && errno != ENOENT)
        return -1;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (exists && (!S_ISREG(st.st_mode) || strncmp(name, "/proc/", 6) == 0)) {
        int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 && fstat(fd, &st) == 0)
            t->identity = Identity::of(st);
        return fd;
    }
    // A link is written through, as the shell's ">" does: the file it
    // leads to is replaced (or made, where the link dangles), the link stays.
    if (follow_links(t->name, &t->final_path) != 0)
        return -1;
    if (names_no_file(t->final_path)) {
        errno = EISDIR;
        return -1;
    }
    std::string dir = directory_of(t->final_path);
    dir = dir.empty() ? "." : dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
    struct stat dir_st;
    if (stat(dir.c_str(), &dir_st) != 0)
        return -1;
    if (!S_ISDIR(dir_st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (check_replaceable(*t, exists ? &st : nullptr, dir_st, dir) != 0)
        return -1;
    if (exists) {
        t->identity = Identity::of(st);
    } else {
        t->identity.known = true;
        t->identity.entry = true;
        t->identity.dev = dir_st.st_dev;
        t->identity.ino = dir_st.st_ino;
        t->identity.base = t->final_path.substr(directory_of(t->final_path).size());
    }
    watch_for_endings();
    int fd = make_partial(t->final_path, t->slot);
    if (fd < 0)
        return -1;
    take_mode(fd, exists ? &st : nullptr);
    t->staged = true;
    t->replaces = exists;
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
    if (t->sync_fd >= 0)
        close(t->sync_fd);
    t->sync_fd = -1;
}

// Sets t up to write the file name, in the format its extension asks for.
// Returns 0, or -1 with errno set.
int open_target(Target *t, const char *name, int level, int threads)
{
    Codec codec = codec_for(name);
    t->name = name;
    t->final_path = name;
    failure_detail.clear();
    clashing_name.clear();
    int fd = open_destination(t);
    if (fd < 0)
        return -1;
    // The stream closes fd: the hidden file keeps a descriptor of its own
    // to be synced by after the stream's last bytes are written.
    t->sync_fd = t->staged ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (t->staged && t->sync_fd < 0) {
        int err = errno;
        close(fd);
        drop_partial(t->slot, true);
        errno = err;
        return -1;
    }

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
        if (t->sync_fd >= 0)
            close(t->sync_fd);
        t->sync_fd = -1;
        drop_partial(t->slot, true);
        errno = err;
        return -1;
    }
    t->fd = t->compressed || relayed != nullptr ? -1 : fd;
    return 0;
}

// Closes t's file after a clean run, and syncs a hidden one to the disk
// before it takes its name: a crash soon after must not leave an empty or
// partial file under a name that says the run succeeded.  Returns 0, or
// the errno of the failure (its last blocks may still fail to be written).
int close_target(Target *t)
{
    FILE *stream = t->stream;
    t->stream = nullptr;
    t->fd = -1;
    forget_output(stream);
    errno = 0;
    bool failed = ferror(stream) != 0;
    int err = 0;
    if (fclose(stream) != 0 || failed)
        err = errno != 0 ? errno : EIO;
    if (t->sync_fd >= 0) {
        if (err == 0 && fsync(t->sync_fd) != 0)
            err = errno;
        close(t->sync_fd);
        t->sync_fd = -1;
    }
    return err;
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
    // Two outputs of one file: one rename would put the other's text away.
    const Target *others[kMostFiles];
    int n = 0;
    if (target != nullptr && target->stream != nullptr)
        others[n++] = target;
    for (int i = 0; i < extra_count; ++i)
        if (extra_targets[i]->stream != nullptr)
            others[n++] = extra_targets[i];
    for (int i = 0; i < n; ++i) {
        if (t->identity.same(others[i]->identity)) {
            discard_target(t);
            delete t;
            clashing_name = others[i]->name;
            errno = EINVAL;
            return nullptr;
        }
    }
    extra_targets[extra_count++] = t;
    *fd = t->fd;
    return t->stream;
}

int report_output_failure(const char *name, int err)
{
    if (!clashing_name.empty()) {
        qx_message("%s: %s and %s are the same file: each output needs its own\n", qx_program(),
                   clashing_name.c_str(), name);
        return EX_USAGE;
    }
    qx_message("%s: Cannot create %s: %s%s\n", qx_program(), name, strerror(err),
               failure_detail.c_str());
    // A compressor that cannot have its memory (xz at its high levels).
    return err == ENOMEM ? QX_EX_NOMEM : EX_CANTCREAT;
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

// Keeps the file under t's final name under a hidden name beside it, so
// that it can be put back if a later file cannot take its name: true,
// with that name in *aside.
bool keep_aside(const Target &t, std::string *aside)
{
    std::string pattern = hidden_pattern(t.final_path);
    std::string made(pattern);
    int fd = mkstemp(made.data());
    if (fd < 0)
        return false;
    close(fd);
    *aside = made;
    // A second link keeps the old file under its name until the new one
    // takes it; where a file takes no second link, it is moved aside and
    // the name stays empty for a moment.
    if (unlink(made.c_str()) == 0 && link(t.final_path.c_str(), made.c_str()) == 0)
        return true;
    if (rename(t.final_path.c_str(), made.c_str()) == 0)
        return true;
    int err = errno;
    unlink(made.c_str());
    errno = err;
    return false;
}

// Puts every staged file of files in place, or none: a file that cannot
// take its name has the ones before it taken back, and what their names
// held put back.  Returns 0, or -1 with errno set and *failed the file
// that could not.
int rename_all(Target *const *files, int n, const Target **failed)
{
    int staged = 0;
    for (int i = 0; i < n; ++i)
        staged += files[i]->staged;
    std::string aside[kMostHidden];
    bool kept[kMostHidden] = {};
    int done = 0, err = 0;
    for (; done < n; ++done) {
        Target &t = *files[done];
        if (!t.staged)
            continue;
        // Alone, a file's rename is all or nothing already.
        if (staged > 1 && t.replaces) {
            if (!keep_aside(t, &aside[done])) {
                err = errno;
                break;
            }
            kept[done] = true;
        }
        if (rename(partial_paths[t.slot], t.final_path.c_str()) != 0) {
            err = errno;
            if (kept[done] && rename(aside[done].c_str(), t.final_path.c_str()) != 0)
                unlink(aside[done].c_str());
            kept[done] = false;
            break;
        }
        drop_partial(t.slot, false);
    }
    if (done == n) {
        for (int i = 0; i < n; ++i)
            if (kept[i])
                unlink(aside[i].c_str());
        return 0;
    }
    *failed = files[done];
    for (int i = 0; i < done; ++i) {
        if (!files[i]->staged)
            continue;
        if (kept[i])
            rename(aside[i].c_str(), files[i]->final_path.c_str());
        else
            unlink(files[i]->final_path.c_str());
    }
    for (int i = done; i < n; ++i)
        drop_partial(files[i]->slot, true);
    errno = err;
    return -1;
}

// Builds the index asked for of t, the -o file, closed and synced, into
// hidden files beside it, synced too, each set up in files to take its
// name before t does.  Returns their number, or -1 after the message
// (t's own hidden file is the caller's to remove).
int stage_index(const Target &t, Target files[kMostIndexFiles])
{
    std::string names[kMostIndexFiles];
    const int n = t.staged ? index_names(t.final_path, names) : 0;
    const char *paths[kMostIndexFiles];
    int made = 0;
    std::string why;
    for (; made < n; ++made) {
        Target &f = files[made];
        f.name = f.final_path = names[made];
        f.slot = kMostFiles + made;
        struct stat st;
        f.replaces = lstat(f.final_path.c_str(), &st) == 0;
        int fd = make_partial(f.final_path, f.slot);
        if (fd < 0) {
            why = strerror(errno);
            break;
        }
        take_mode(fd, f.replaces && S_ISREG(st.st_mode) ? &st : nullptr);
        close(fd);
        f.staged = true;
        paths[made] = partial_paths[f.slot];
    }
    if (made == n && n > 0 && build_index(partial_paths[t.slot], paths, &why) == 0) {
        for (int i = 0; i < n && why.empty(); ++i) {
            int fd = open(paths[i], O_RDONLY | O_CLOEXEC);
            if (fd < 0 || fsync(fd) != 0)
                why = strerror(errno);
            if (fd >= 0)
                close(fd);
        }
    }
    if (made == n && why.empty())
        return n;
    for (int i = 0; i < made; ++i)
        drop_partial(files[i].slot, true);
    qx_message("%s: Cannot index %s: %s\n", qx_program(), t.name.c_str(), why.c_str());
    return -1;
}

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
    // The index of the -o file takes its name first: it appears with the
    // file or not at all.
    Target index_files[kMostIndexFiles];
    int indexes = n > 0 && open_targets[0] == target ? stage_index(*target, index_files) : 0;
    if (indexes < 0) {
        for (int i = 0; i < n; ++i)
            drop_partial(open_targets[i]->slot, true);
        return EX_IOERR;
    }
    Target *in_order[kMostHidden];
    for (int i = 0; i < indexes; ++i)
        in_order[i] = &index_files[i];
    for (int i = 0; i < n; ++i)
        in_order[indexes + i] = open_targets[i];
    // No signal may end the process while names change hands: it would
    // leave some files in place and others not.
    block_endings(SIG_BLOCK);
    const Target *failed = nullptr;
    int renamed = rename_all(in_order, indexes + n, &failed);
    err = errno;
    block_endings(SIG_UNBLOCK);
    if (renamed != 0) {
        qx_message("%s: Cannot create %s: %s\n", qx_program(), failed->name.c_str(), strerror(err));
        return EX_CANTCREAT;
    }
    return status;
}

// The identity of the file name, an input, as an output's is told.
bool input_identity(const char *name, Identity *id)
{
    struct stat st;
    if (strcmp(name, "-") == 0 ? fstat(STDIN_FILENO, &st) != 0 : stat(name, &st) != 0)
        return false;
    *id = Identity::of(st);
    return true;
}

}  // namespace

int settle_output(int status)
{
    forget_output_options();
    status = settle_every_file(status);
    forget_index();
    // The files added are done with: a later run starts without them.
    for (int i = 0; i < extra_count; ++i)
        delete extra_targets[i];
    extra_count = 0;
    return status;
}

}  // namespace quorix

extern "C" int qx_is_output(const char *name)
{
    using namespace quorix;
    Identity id;
    if (!input_identity(name, &id))
        return 0;
    if (target != nullptr && target->stream != nullptr && id.same(target->identity))
        return 1;
    for (int i = 0; i < extra_count; ++i)
        if (extra_targets[i]->stream != nullptr && id.same(extra_targets[i]->identity))
            return 1;
    return 0;
}
