// gff3-to-bed: GFF3 annotations, from files or standard input, as BED lines.
#include <cerrno>
#include <cstdio>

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
    int first, status = NB_END;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "gff3-to-bed annotation.gff3.gz > annotation.bed",
                       NULL, NULL);
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    nb_gff3_init(&feature);
    // The inputs are converted in turn as one annotation; a failed write
    // ends the work at once, rather than reading on for output nobody gets.
    for (int i = 0; i < input_count && !qx_output_failed(out); ++i) {
        FILE *stream = qx_open_input(argv[0], inputs[i]);
        if (stream == NULL)
            return qx_finish(EX_NOINPUT);
        // Header, comment and directive lines are the library's to pass
        // over; a "###" gives the empty BED record, which writes no line.
        while ((status = nb_gff3_read(&feature, stream, 4095)) == NB_RECORD) {
            nb_gff3_to_bed(&feature, &bed);
            if (qx_wrote(out, nb_bed_write(&bed, out, 255)) != 0)
                break;
        }
        if (status != NB_END && status != NB_RECORD) {
            qx_program_error("Error reading GFF3 stream", inputs[i], feature.where.error_line,
                             qx_read_cause(stream, feature.where.cause, errno));
            return qx_finish(EX_DATAERR);
        }
        if (stream != stdin)
            qx_fclose(stream);
    }
    return qx_finish(EX_OK);
}
