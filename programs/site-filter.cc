// site-filter: the VCF calls at one chromosome and position, or in regions.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s chromosome position < VCF-file\n"
    "  or with VCF files named after the position, read in turn (\"-\": standard\n"
    "  input); gzip, bzip2, xz and zstd input is decompressed.\n"
    "  -r, --regions CHROM[:FROM[-TO]][,...]\n"
    "                  the calls that lie in the regions, instead of at\n"
    "                  one site: every operand is then a VCF file\n"
    "  -R, --regions-file FILE\n"
    "                  the regions from FILE: tab-separated CHROM POS or CHROM\n"
    "                  FROM TO, 1-based; BED (0-based) for a name ending .bed,\n"
    "                  compressed or not (.bed.gz, .bed.zst, ...), in any case\n"
    "  --regions-overlap pos|record|variant\n"
    "                  what of a call must lie in a region: its POS; any base\n"
    "                  of its record, POS to INFO/END or to the end of REF\n"
    "                  (the default for -r and -R, as tabix gives); or a base\n"
    "                  its alternate alleles change (as bcftools' option)\n"
    "  --header        write the first input's VCF header before the calls\n"
    "  --index FILE    the tabix or CSI index of the VCF file, when it is not\n"
    "                  beside it (a path or a URL)\n"
    "  A bgzip file with a tabix or CSI index beside it (tabix -p vcf FILE,\n"
    "  bcftools index FILE) is read through the index.  A file may be a URL\n"
    "  (http, https, ftp, s3, gs): only the index and the blocks it names are\n"
    "  fetched.\n";

// What the options with values add up to as they are read.
struct Options {
    const char *argv0;
    nb_regions_t *regions;
    int given;   // -r or -R was given
    int overlap; // --regions-overlap's mode; -1 when not given
    const char *index; // --index's file; NULL when not given
};

// Whether a regions file is named as BED: ".bed", in any case, before
// at most one compression extension.
static int is_bed_name(const char *name)
{
    static const char *const compressions[] = {"", ".gz", ".bgz", ".zst", ".bz2", ".xz"};
    size_t len = strlen(name);
    for (const char *ext : compressions) {
        size_t n = strlen(ext) + 4;
        if (len >= n && strncasecmp(name + len - n, ".bed", 4) == 0 &&
            strcasecmp(name + len - n + 4, ext) == 0)
            return 1;
    }
    return 0;
}

// Takes the value of -r, -R, --regions-overlap or --index (pair 1, 2, 3 or
// 4 of the flags): regions add up, and a bad one ends the program.
static void take_value(void *context, int pair, const char *value)
{
    static const char *const overlaps[] = {"pos", "record", "variant"};
    Options *o = static_cast<Options *>(context);

    if (pair == 4) {
        o->index = value;
        return;
    }
    if (pair == 3) {
        // bcftools' numbers 0, 1, 2 name them too.
        o->overlap = -1;
        for (int mode = 0; mode < 3; mode++)
            if (strcmp(value, overlaps[mode]) == 0 || (value[0] == '0' + mode && value[1] == '\0'))
                o->overlap = mode;
        if (o->overlap < 0) {
            qx_message("Invalid overlap: %s\n", value);
            qx_usage(o->argv0, kUsage);
        }
        return;
    }
    o->given = 1;
    if (pair == 1) {
        size_t bad_at, bad_len;
        int got = nb_regions_parse(o->regions, value, &bad_at, &bad_len);
        if (got == NB_ERR_MEMORY)
            qx_out_of_memory();
        if (got != NB_RECORD) {
            // An empty piece ("1:5,") is named by the whole list.
            if (bad_len == 0)
                qx_message("Invalid region: %s\n", value);
            else
                qx_message("Invalid region: %.*s\n", (int)bad_len, value + bad_at);
            qx_usage(o->argv0, kUsage);
        }
        return;
    }
    int bed = is_bed_name(value);
    nb_where_t where = {};
    FILE *list = qx_open_input(o->argv0, value);
    if (list == NULL)
        exit(qx_finish(EX_NOINPUT));
    int got = nb_regions_read(o->regions, list, bed, &where);
    if (got == NB_ERR_MEMORY)
        qx_out_of_memory();
    if (got != NB_END) {
        qx_program_error("Error reading regions", value, where.error_line,
                         qx_read_cause(list, where.cause, errno));
        exit(qx_finish(EX_DATAERR));
    }
    if (list != stdin)
        qx_fclose(list);
}

int main(int argc, char *argv[])
{
    static const char *const standard_input[] = {"-"};
    nb_vcf_t call;
    FILE *header;
    const char *chrom = NULL;
    uint64_t position = 0;
    int first, status = NB_END, want_header = 0, by_regions = 0, overlap = -1;
    char missed[512];

    qx_guard_std_streams();
    nb_regions_t *regions = nb_regions_new();
    if (regions == NULL)
        qx_out_of_memory();
    static const char *const flags[] = {"--header", "--header", "-r=", "--regions=",
                                        "-R=", "--regions-file=", "--regions-overlap=",
                                        "--regions-overlap=", "--index=", "--index=", NULL};
    Options options = {argv[0], regions, 0, -1, NULL};
    int found[5] = {0, 0, 0, 0, 0};
    first = qx_options_with_values(argc, argv, kUsage, "site-filter -r 1:70-80 calls.vcf.gz",
                                   flags, found, take_value, &options);
    want_header = found[0];
    by_regions = options.given;
    overlap = options.overlap;
    // Regions take the calls that reach into them, as tabix gives them; one
    // site takes the calls at it.
    if (overlap < 0)
        overlap = by_regions ? NB_OVERLAP_RECORD : NB_OVERLAP_POS;
    nb_regions_overlap(regions, overlap);
    if (!by_regions) {
        if (argc - first < 2)
            qx_usage(argv[0], kUsage);
        chrom = argv[first];
        // Positions are those of the POS column: signed 64-bit.
        if (qx_parse_number(argv[first + 1], INT64_MAX, &position) != 0) {
            qx_message("Invalid position: %s\n", argv[first + 1]);
            qx_usage(argv[0], kUsage);
        }
        if (nb_regions_add(regions, chrom, (int64_t)position, (int64_t)position) != 0)
            qx_out_of_memory();
        first += 2;
    }
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;
    // One index serves one file.
    if (options.index != NULL && (input_count != 1 || strcmp(inputs[0], "-") == 0)) {
        qx_message("%s: --index needs one VCF file, named\n", argv[0]);
        qx_usage(argv[0], kUsage);
    }

    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    nb_vcf_init(&call);
    // The inputs are read in turn, each with its header; a failed write
    // ends the work at once, rather than reading on for output nobody gets.
    for (int i = 0; i < input_count && !qx_output_failed(out); ++i) {
        char why[512] = "";
        // Read through its index, a file is not opened by qx_open_input,
        // which refuses the file -o puts in place: asked here too.
        if (qx_is_output(inputs[i])) {
            qx_warn("%s is both an input and an output", inputs[i]);
            return qx_finish(EX_USAGE);
        }
        errno = 0;
        nb_vcf_index_t *index =
            strcmp(inputs[i], "-") == 0
                ? NULL
                : nb_vcf_index_open_with(inputs[i], options.index, regions, why, sizeof why);
        // An index named, or one a server would not give, is not passed by.
        if (index == NULL && errno != 0) {
            int unavailable = errno == EAGAIN;
            qx_message("%s: Cannot open %s\n", argv[0], why);
            return qx_finish(unavailable ? EX_UNAVAILABLE : EX_NOINPUT);
        }
        if (why[0] != '\0')
            qx_warn("Ignoring index %s; reading the whole file", why);
        FILE *stream = NULL;
        // Through an index, the stream is needed only for the header.
        if (index == NULL || (want_header && i == 0)) {
            stream = qx_open_input(argv[0], inputs[i]);
            if (stream == NULL)
                return qx_finish(EX_NOINPUT);
            header = nb_vcf_read_header(&call, stream);
            if (header == NULL) {
                qx_program_error("Error reading VCF header", inputs[i], 0,
                                 qx_read_cause(stream, NULL, errno));
                return qx_finish(EX_DATAERR);
            }
            if (want_header && i == 0 &&
                qx_wrote(out, nb_vcf_write_header(&call, header, stream, out)) != 0)
                break;
            fclose(header);
        }
        if (index != NULL) {
            while ((status = nb_vcf_index_read(index, &call)) == NB_RECORD)
                if (qx_wrote(out, nb_vcf_write_ss_call(&call, out, 4095)) != 0)
                    break;
            if (status != NB_END && status != NB_RECORD) {
                // A server's fault that may pass is a resource unavailable.
                int unavailable = status == NB_ERR_IO && errno == EAGAIN;
                qx_program_error("Error reading VCF stream", inputs[i], 0, call.where.cause);
                return qx_finish(unavailable ? EX_UNAVAILABLE : EX_DATAERR);
            }
            nb_vcf_index_close(index);
        } else {
            while ((status = nb_vcf_read_ss_call(&call, stream, 4095)) == NB_RECORD) {
                // Most calls lie elsewhere: for one site, one integer test
                // rejects them before any name is compared.
                if (by_regions || overlap != NB_OVERLAP_POS
                        ? !nb_regions_has_call(regions, &call)
                        : (static_cast<uint64_t>(call.pos) != position ||
                           strcmp(chrom, call.chrom) != 0))
                    continue;
                if (qx_wrote(out, nb_vcf_write_ss_call(&call, out, 4095)) != 0)
                    break;
            }
            if (status != NB_END && status != NB_RECORD) {
                qx_program_error("Error reading VCF stream", inputs[i], call.where.error_line,
                                 qx_read_cause(stream, call.where.cause, errno));
                return qx_finish(EX_DATAERR);
            }
        }
        // Most often one file says "chr1" where the other says "1".
        if (nb_regions_missed(regions, missed, sizeof missed) && by_regions)
            qx_warn("warning: %s: %s", inputs[i], missed);
        if (stream != NULL && stream != stdin)
            qx_fclose(stream);
    }
    nb_regions_free(regions);
    return qx_finish(EX_OK);
}
