// site-filter: the VCF calls at one chromosome and position.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s chromosome position < VCF-file\n"
    "  or with VCF files named after the position, read in turn (\"-\": standard\n"
    "  input); gzip, bzip2, xz and zstd input is decompressed.\n";

int main(int argc, char *argv[])
{
    static const char *const standard_input[] = {"-"};
    nb_vcf_t call;
    FILE *header;
    const char *chrom;
    uint64_t position;
    int first, status = NB_END;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "site-filter 1 75 calls.vcf.gz", NULL, NULL);
    if (argc - first < 2)
        qx_usage(argv[0], kUsage);
    chrom = argv[first];
    // Positions are those of the POS column: signed 64-bit.
    if (qx_parse_number(argv[first + 1], INT64_MAX, &position) != 0) {
        qx_message("Invalid position: %s\n", argv[first + 1]);
        qx_usage(argv[0], kUsage);
    }
    const char *const *inputs = first + 2 < argc ? argv + first + 2 : standard_input;
    int input_count = first + 2 < argc ? argc - first - 2 : 1;

    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    nb_vcf_init(&call);
    // The inputs are read in turn, each with its header; a failed write
    // ends the work at once, rather than reading on for output nobody gets.
    for (int i = 0; i < input_count && !qx_output_failed(out); ++i) {
        FILE *stream = qx_open_input(argv[0], inputs[i]);
        if (stream == NULL)
            return qx_finish(EX_NOINPUT);
        // The header is kept in memory by the library and not needed here.
        header = nb_vcf_read_header(&call, stream);
        if (header == NULL) {
            qx_program_error("Error reading VCF header", inputs[i], 0,
                             qx_read_cause(stream, NULL, errno));
            return qx_finish(EX_DATAERR);
        }
        fclose(header);
        while ((status = nb_vcf_read_ss_call(&call, stream, 4095)) == NB_RECORD) {
            // Most calls lie elsewhere: one integer test rejects them before
            // any name is compared.
            if (static_cast<uint64_t>(call.pos) != position || strcmp(chrom, call.chrom) != 0)
                continue;
            if (qx_wrote(out, nb_vcf_write_ss_call(&call, out, 4095)) != 0)
                break;
        }
        if (status != NB_END && status != NB_RECORD) {
            qx_program_error("Error reading VCF stream", inputs[i], call.where.error_line,
                             qx_read_cause(stream, call.where.cause, errno));
            return qx_finish(EX_DATAERR);
        }
        if (stream != stdin)
            qx_fclose(stream);
    }
    return qx_finish(EX_OK);
}
