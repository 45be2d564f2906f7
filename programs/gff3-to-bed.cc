// gff3-to-bed: GFF3 annotations, from files or standard input, as BED lines.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s\n"
    "  reads the GFF3 files named after it in turn, or standard input when none\n"
    "  is named and for \"-\"; gzip, bzip2, xz and zstd input is decompressed.\n";

int main(int argc, char *argv[])
{
    static const char *const standard_input[] = {"-"};
    nb_bed_t bed = NB_BED_INIT;
    nb_gff3_t feature;
    char lead[256];
    int first, status = NB_END, write_errno = 0;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "gff3-to-bed annotation.gff3.gz > annotation.bed",
                       NULL, NULL);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    qx_stdio_buffers(1 << 17);
    nb_gff3_init(&feature);
    // The inputs are converted in turn as one annotation; a failed write
    // ends the work at once, rather than reading on for output nobody gets.
    for (int i = 0; i < input_count && write_errno == 0; ++i) {
        FILE *stream = qx_open_input(argv[0], inputs[i]);
        if (stream == NULL)
            return qx_stdout_status(argv[0], 66);
        // Header, comment and directive lines are the library's to pass
        // over; a "###" gives the empty BED record, which writes no line.
        while ((status = nb_gff3_read(&feature, stream, 4095)) == NB_RECORD) {
            nb_gff3_to_bed(&feature, &bed);
            if (nb_bed_write(&bed, stdout, 255) != 0) {
                write_errno = errno != 0 ? errno : EIO;
                break;
            }
        }
        if (status != NB_END && status != NB_RECORD) {
            const char *cause = qx_read_cause(stream, feature.where.cause, errno);
            snprintf(lead, sizeof lead, "%s: Error reading GFF3 stream", argv[0]);
            qx_error(lead, inputs[i], feature.where.error_line, cause);
            return qx_exit_status(argv[0], 65, write_errno);
        }
        if (stream != stdin)
            qx_fclose(stream);
    }
    return qx_exit_status(argv[0], 0, write_errno);
}
