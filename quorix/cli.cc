// What every program of the suite shares on its command line and in its
// messages: the shared options, strict numbers, and one shape of error.
#include "quorix.h"

#include "output_file_internal.h"
#include "progress_internal.h"
#include "sink_internal.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <unistd.h>

#ifndef QX_SUITE_VERSION
#error "the build sets QX_SUITE_VERSION from the project's version"
#endif

extern "C" const char *qx_version(void)
{
    return QX_SUITE_VERSION;
}

namespace {

// The options every program shares, for its usage text: one table, so
// that every --help and every usage error says the same.
const char kSharedOptions[] =
    "Options every program takes, before or after the operands:\n"
    "  -o, --output FILE     write the output to FILE, compressed as its name says\n"
    "                        (.gz, .bgz: BGZF; .zst; .xz; .bz2), whole or not at all\n"
    "  --compress-level N    the compression level of -o's file\n"
    "  -@, --threads N       threads that compress (default: the CPUs at hand)\n"
    "  --progress            how far the input is read, on standard error\n"
    "  -h, --help            this text;  --version  the program's and suite's version\n"
    "  --                    the end of the options: later arguments are operands\n";

} // namespace

extern "C" void qx_usage(const char *argv0, const char *usage)
{
    qx_message(usage, argv0);
    qx_message("%s", kSharedOptions);
    exit(EX_USAGE);
}

namespace {

// The shared options about the program's output, as the command line gave
// them.  A program may read its options in more than one call (one whose
// option takes a value): what each call finds adds to what came before.
// The values are copies: the words they came from need not outlive the call.
struct OutputOptions {
    char *name = nullptr;  // -o; NULL or "-": standard output
    char *level = nullptr;
    char *threads = nullptr;
    char *index = nullptr;  // --write-index: "" the kind -o's name asks for
    bool changed = false;
};
OutputOptions output_options;

void keep(char **slot, const char *value)
{
    free(*slot);
    if ((*slot = strdup(value)) == NULL)
        qx_out_of_memory();
    output_options.changed = true;
}

// More helper threads than this are a mistake, not a wish.
constexpr uint64_t kMostThreads = 1024;

// The value of an option that takes one, spelled "-o VALUE", "-oVALUE",
// "--output VALUE" or "--output=VALUE" (short_name may be NULL): NULL when
// arg is not that option.  A missing value is a usage error.
const char *option_value(int argc, char *argv[], int *i, const char *usage,
                         const char *short_name, const char *long_name)
{
    const char *arg = argv[*i];
    size_t long_len = strlen(long_name);
    if (short_name != NULL && strncmp(arg, short_name, 2) == 0) {
        if (arg[2] != '\0')
            return arg + 2;
    } else if (strncmp(arg, long_name, long_len) == 0 &&
               (arg[long_len] == '\0' || arg[long_len] == '=')) {
        if (arg[long_len] == '=')
            return arg + long_len + 1;
    } else {
        return NULL;
    }
    if (*i + 1 >= argc) {
        qx_message("%s: option '%s' needs a value\n", argv[0], arg);
        qx_usage(argv[0], usage);
    }
    return argv[++*i];
}

// Reads a shared output option at argv[*i]: true when it was one.
bool output_option(int argc, char *argv[], int *i, const char *usage)
{
    const char *value;
    if ((value = option_value(argc, argv, i, usage, "-o", "--output")) != NULL) {
        // An empty name ("--output=", -o '') names no file: it is no name.
        if (*value == '\0') {
            qx_message("%s: option '%s' needs a file name\n", argv[0],
                       argv[*i][0] == '-' ? argv[*i] : argv[*i - 1]);
            qx_usage(argv[0], usage);
        }
        keep(&output_options.name, value);
    }
    else if ((value = option_value(argc, argv, i, usage, "-@", "--threads")) != NULL)
        keep(&output_options.threads, value);
    else if ((value = option_value(argc, argv, i, usage, NULL, "--compress-level")) != NULL)
        keep(&output_options.level, value);
    else if (strcmp(argv[*i], "--write-index") == 0)
        keep(&output_options.index, "");
    else if (strncmp(argv[*i], "--write-index=", 14) == 0) {
        if (argv[*i][14] == '\0') {
            qx_message("%s: option '--write-index=' needs tbi or csi\n", argv[0]);
            qx_usage(argv[0], usage);
        }
        keep(&output_options.index, argv[*i] + 14);
    }
    else
        return false;
    return true;
}

// Sends the output where the options say, before any input is read: a
// bad value, or an index asked for a file that cannot have one, is a usage
// error, a file that cannot be created ends the program with status 73.
void apply_output_options(const char *argv0, const char *usage)
{
    if (!output_options.changed)
        return;
    output_options.changed = false;
    const char *name = output_options.name;
    quorix::Codec codec = quorix::codec_for(name != NULL ? name : "-");
    uint64_t value;
    int threads = quorix::cpu_count(), level = -1, lowest, highest;
    if (output_options.threads != NULL) {
        if (qx_parse_number(output_options.threads, kMostThreads, &value) != 0) {
            qx_message("Invalid thread count: %s\n", output_options.threads);
            qx_usage(argv0, usage);
        }
        threads = value > 1 ? static_cast<int>(value) : 1;
    }
    if (output_options.level != NULL) {
        // Plain output has no level to set: any number will do there.
        bool ranged = quorix::level_range(codec, &lowest, &highest);
        if (qx_parse_number(output_options.level, ranged ? highest : INT_MAX, &value) != 0 ||
            (ranged && value < static_cast<uint64_t>(lowest))) {
            if (ranged)
                qx_message("Invalid compression level: %s (%s output takes %d to %d)\n",
                           output_options.level, quorix::codec_name(codec), lowest, highest);
            else
                qx_message("Invalid compression level: %s\n", output_options.level);
            qx_usage(argv0, usage);
        }
        // Kept for plain output too: a file added later may be compressed.
        level = static_cast<int>(value);
    }
    if (quorix::choose_index(name, output_options.index) != 0)
        qx_usage(argv0, usage);
    if (quorix::set_output(name, level, threads) != 0)
        exit(quorix::report_output_failure(name, errno));
}

}  // namespace

void quorix::forget_output_options()
{
    for (char **slot : {&output_options.name, &output_options.level, &output_options.threads,
                        &output_options.index}) {
        free(*slot);
        *slot = NULL;
    }
    output_options.changed = false;
}

namespace {

// Whether the spelling takes a value: it ends with '='.
bool takes_value(const char *spelling)
{
    size_t len = strlen(spelling);
    return len > 1 && spelling[len - 1] == '=';
}

// Whether arg is the spelling (less a value-taking spelling's '='); sets
// *value to a value given in the same word ("--seed=7", "-s7").
bool spelled(const char *arg, const char *spelling, const char **value)
{
    size_t len = strlen(spelling);
    *value = NULL;
    if (!takes_value(spelling))
        return strcmp(arg, spelling) == 0;
    --len;
    if (strncmp(arg, spelling, len) != 0)
        return false;
    if (arg[len] == '\0')
        return true;
    // A long spelling joins its value with '='; a short one directly.
    if (spelling[1] == '-' ? arg[len] == '=' : len == 2) {
        *value = arg + len + (spelling[1] == '-' ? 1 : 0);
        return true;
    }
    return false;
}

} // namespace

extern "C" int qx_options_with_values(int argc, char *argv[], const char *usage,
                                      const char *example, const char *const *flags, int *found,
                                      qx_option_value *value_of, void *context)
{
    qx_set_program(argv[0]);
    // Options may stand anywhere: the operands are gathered, in their
    // order, and put after the options once all are read.
    char **operands = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof *operands));
    if (operands == NULL)
        qx_out_of_memory();
    int operand_count = 0, words = 1;
    bool ended = false;
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        // A negative number is left to the program's check, which names it.
        if (ended || arg[0] != '-' || arg[1] == '\0' || (arg[1] >= '0' && arg[1] <= '9')) {
            operands[operand_count++] = arg;
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            // Kept among the options, so that every word is accounted for.
            argv[words++] = arg;
            ended = true;
            continue;
        }
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            printf(usage, argv[0]);
            printf("%s", kSharedOptions);
            printf("Example: %s\n", example);
            exit(qx_stdout_status(argv[0], 0));
        }
        if (strcmp(arg, "--version") == 0) {
            const char *slash = strrchr(argv[0], '/');
            printf("%s %s\n", slash != NULL ? slash + 1 : argv[0], qx_version());
            exit(qx_stdout_status(argv[0], 0));
        }
        if (strcmp(arg, "--progress") == 0) {
            quorix::progress_start();
            argv[words++] = arg;
            continue;
        }
        int pair = 0;
        const char *value = NULL;
        while (flags != NULL && flags[2 * pair] != NULL && !spelled(arg, flags[2 * pair], &value) &&
               !spelled(arg, flags[2 * pair + 1], &value))
            ++pair;
        if (flags != NULL && flags[2 * pair] != NULL) {
            found[pair] = 1;
            argv[words++] = arg;
            if (takes_value(flags[2 * pair])) {
                if (value == NULL) {
                    if (i + 1 >= argc) {
                        qx_message("%s: option '%s' needs a value\n", argv[0], arg);
                        qx_usage(argv[0], usage);
                    }
                    value = argv[++i];
                    argv[words++] = argv[i];
                }
                if (value_of != NULL)
                    value_of(context, pair, value);
            }
            continue;
        }
        const int at = i;
        if (!output_option(argc, argv, &i, usage)) {
            qx_message("%s: unknown option '%s'\n", argv[0], arg);
            qx_usage(argv[0], usage);
        }
        for (int w = at; w <= i; ++w)
            argv[words++] = argv[w];
    }
    const int first = words;
    for (int k = 0; k < operand_count; ++k)
        argv[words++] = operands[k];
    free(operands);
    apply_output_options(argv[0], usage);
    return first;
}

extern "C" int qx_options(int argc, char *argv[], const char *usage, const char *example,
                          const char *const *flags, int *found)
{
    return qx_options_with_values(argc, argv, usage, example, flags, found, NULL, NULL);
}

extern "C" FILE *qx_open_input(const char *lead, const char *name)
{
    // A program left waiting on a terminal looks hung: say why, once.
    static bool said;
    if (!said && strcmp(name, "-") == 0 && isatty(STDIN_FILENO)) {
        said = true;
        qx_message("%s: reading standard input; -h for help\n", qx_program());
    }
    // The output put in place over an input would lose what was read:
    // refused before the input is.
    if (qx_is_output(name)) {
        qx_warn("%s is both an input and an output", name);
        exit(EX_USAGE);
    }
    FILE *stream = qx_fopen(name, "r");
    if (stream != NULL)
        return stream;
    // Standard input is there whatever state it is in: reading it tells
    // the program what is wrong, in the words of its read errors.
    if (strcmp(name, "-") == 0 && errno != ENOMEM)
        return stdin;
    qx_message("%s: Cannot open %s: %s\n", lead, name, qx_open_cause(name, errno));
    return NULL;
}

extern "C" int qx_parse_number(const char *text, uint64_t max, uint64_t *value)
{
    const char *digits = text;
    char *end;
    // strtoull takes "-1" as a huge number: a sign is refused before it.
    while (*digits == ' ' || (*digits >= '\t' && *digits <= '\r'))
        ++digits;
    if (*digits == '+')
        ++digits;
    if (*digits < '0' || *digits > '9')
        return -1;
    errno = 0;
    unsigned long long number = strtoull(digits, &end, 10);
    if (*end != '\0' || errno == ERANGE || number > max)
        return -1;
    *value = number;
    return 0;
}
