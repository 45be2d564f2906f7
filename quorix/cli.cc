// What every program of the suite shares on its command line and in its
// messages: the shared options, strict numbers, and one shape of error.
#include "quorix.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef QX_SUITE_VERSION
#error "the build sets QX_SUITE_VERSION from the project's version"
#endif

extern "C" const char *qx_version(void)
{
    return QX_SUITE_VERSION;
}

extern "C" void qx_usage(const char *argv0, const char *usage)
{
    qx_message(usage, argv0);
    exit(EX_USAGE);
}

extern "C" int qx_options(int argc, char *argv[], const char *usage, const char *example,
                          const char *const *flags, int *found)
{
    int i = 1;
    qx_set_program(argv[0]);
    for (; i < argc; ++i) {
        const char *arg = argv[i];
        // A negative number is left to the program's check, which names it.
        if (arg[0] != '-' || arg[1] == '\0' || (arg[1] >= '0' && arg[1] <= '9'))
            break;
        if (strcmp(arg, "--") == 0)
            return i + 1;
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            printf(usage, argv[0]);
            printf("Example: %s\n", example);
            exit(qx_stdout_status(argv[0], 0));
        }
        if (strcmp(arg, "--version") == 0) {
            const char *slash = strrchr(argv[0], '/');
            printf("%s %s\n", slash != NULL ? slash + 1 : argv[0], qx_version());
            exit(qx_stdout_status(argv[0], 0));
        }
        int pair = 0;
        while (flags != NULL && flags[2 * pair] != NULL && strcmp(arg, flags[2 * pair]) != 0 &&
               strcmp(arg, flags[2 * pair + 1]) != 0)
            ++pair;
        if (flags == NULL || flags[2 * pair] == NULL)
            qx_usage(argv[0], usage);
        found[pair] = 1;
    }
    return i;
}

extern "C" FILE *qx_open_input(const char *lead, const char *name)
{
    FILE *stream = qx_fopen(name, "r");
    if (stream != NULL)
        return stream;
    // Standard input is there whatever state it is in: reading it tells
    // the program what is wrong, in the words of its read errors.
    if (strcmp(name, "-") == 0 && errno != ENOMEM)
        return stdin;
    qx_message("%s: Cannot open %s: %s\n", lead, name, strerror(errno));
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
