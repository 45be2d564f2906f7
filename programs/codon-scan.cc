// codon-scan: the start and stop codons of a raw nucleotide stream, in
// turn, from a 0-based offset on, with their 1-based positions.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] = "Usage: %s offset [file]\n(offset is 0-based)\n";
static const char kNoStart[] = "No start codon found.\n", kNoStop[] = "No stop codon found.\n";

// Writes "<kind> codon <codon> at <position> (+<distance>)\n", the same
// bytes as printf with "%s codon %s at %ld (+%ld)\n": a long sequence has a
// codon every few dozen bases, and a format parsed for each line would cost
// more than the search.
static void print_codon(FILE *out, const char *kind, const char *codon, int64_t position,
                        int64_t distance)
{
    char *line = qx_reserve(out, 96);
    size_t len = 0;
    // Appends text, or a number in decimal with its sign.
    auto put_text = [&](const char *text) {
        while (*text != '\0')
            line[len++] = *text++;
    };
    auto put_number = [&](int64_t value) {
        char digits[24];
        int n = 0;
        uint64_t magnitude =
            value < 0 ? -static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        if (value < 0)
            line[len++] = '-';
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (n > 0)
            line[len++] = digits[--n];
    };

    put_text(kind);
    put_text(" codon ");
    put_text(codon);
    put_text(" at ");
    put_number(position);
    put_text(" (+");
    put_number(distance);
    put_text(")\n");
    qx_commit(out, len);
}

int main(int argc, char *argv[])
{
    struct stat input_stat = {};  // a failed query reads as "not a pipe": seek
    const char *name = "-";
    char codon[4];
    FILE *stream;
    uint64_t offset;
    int64_t position, distance;
    int first;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "codon-scan 0 raw.txt.gz", NULL, NULL);
    if (argc - first != 1 && argc - first != 2)
        qx_usage(argv[0], kUsage);
    // The position of the last skipped character must still fit.
    if (qx_parse_number(argv[first], INT64_MAX - 1, &offset) != 0) {
        qx_message("Invalid offset: %s\n", argv[first]);
        qx_usage(argv[0], kUsage);
    }
    if (argc - first == 2)
        name = argv[first + 1];
    position = static_cast<int64_t>(offset) + 1;

    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    if ((stream = qx_open_input(argv[0], name)) == NULL)
        return qx_finish(EX_NOINPUT);
    fstat(fileno(stream), &input_stat);
    if (offset == 0) {
        // Nothing to skip: any input will do, a socket or a terminal too.
    } else if (fileno(stream) < 0 || S_ISFIFO(input_stat.st_mode)) {
        // Decompressed text or a pipe cannot seek: read the skipped
        // characters.  Once the input has ended nothing more can be
        // skipped, so stop there rather than count out a huge offset one
        // EOF at a time.
        for (uint64_t skipped = 0; skipped < offset && getc(stream) != EOF; skipped++) {
        }
    } else if (fseeko(stream, static_cast<off_t>(offset), SEEK_CUR) == -1) {
        qx_message("Seek failed.\n");
        return qx_finish(EX_SOFTWARE);
    }

    // A stream that fails (rather than ends) never sets end-of-file, so it
    // ends the search too, or the loop would report missing codons forever;
    // so does a failed write, for output that nobody receives.
    while (!feof(stream) && !ferror(stream) && !qx_output_failed(out)) {
        distance = nb_next_start_codon(stream, codon);
        if (distance == -1) {
            if (ferror(stream))
                break;
            qx_put(out, kNoStart, sizeof kNoStart - 1);
            continue;
        }
        print_codon(out, "Start", codon, position + distance, distance);
        position += distance + 3;

        distance = nb_next_stop_codon(stream, codon);
        if (distance == -1) {
            if (ferror(stream))
                break;
            qx_put(out, kNoStop, sizeof kNoStop - 1);
            continue;
        }
        print_codon(out, "Stop", codon, position + distance, distance);
        position += distance + 3;
    }
    if (ferror(stream)) {
        qx_program_error("Error reading sequence stream", name, 0,
                         qx_read_cause(stream, NULL, errno));
        return qx_finish(EX_DATAERR);
    }
    return qx_finish(EX_OK);
}
