// accession-namer: the gene name of every listed Ensembl stable ID that a
// GFF3 annotation holds.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s file.gff ensembl-id-list.txt\n"
    "  either file may be compressed (gzip, bzip2, xz, zstd); \"-\" is standard input.\n";

// The length of id that IDs are compared over: an Ensembl stable ID ("ENS",
// more letters, digits) without its version suffix, so that
// "ENSG00000206503.13" and "ENSG00000206503" are one gene; any other ID
// whole, so that "EDEN.1" is not "EDEN".
static size_t stable_length(const char *id)
{
    size_t len = strlen(id), at = 3, dot;

    if (strncasecmp(id, "ENS", 3) != 0)
        return len;
    while (isalpha(static_cast<unsigned char>(id[at])))
        ++at;
    if (at == 3 || !isdigit(static_cast<unsigned char>(id[at])))
        return len;
    while (isdigit(static_cast<unsigned char>(id[at])))
        ++at;
    dot = at;
    if (id[at] != '.' || !isdigit(static_cast<unsigned char>(id[at + 1])))
        return len;
    for (++at; isdigit(static_cast<unsigned char>(id[at])); ++at) {
    }
    return at == len ? dot : len;
}

// An ID as written, and the length it is compared over.
struct StableId {
    const char *text;
    size_t len;
};

// Orders two IDs as their stable lengths of text compare, ignoring case:
// one order for sorting the list and searching it.  The lengths are worked
// out once, not at every comparison.
static int compare_ids(const void *a, const void *b)
{
    const StableId *x = static_cast<const StableId *>(a), *y = static_cast<const StableId *>(b);
    int order = strncasecmp(x->text, y->text, x->len < y->len ? x->len : y->len);

    if (order != 0)
        return order;
    return (x->len > y->len) - (x->len < y->len);
}

int main(int argc, char *argv[])
{
    const char *gff3_path, *list_path;
    FILE *list_stream, *gff3_stream;
    char **list;
    StableId *stable_ids, key, *entry;
    char empty[1] = "";
    char *stable_id, *name;
    size_t name_len;
    int64_t id_count;
    nb_gff3_t feature;
    int first, status;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "accession-namer annotation.gff3.gz ids.txt", NULL,
                       NULL);
    if (argc - first != 2)
        qx_usage(argv[0], kUsage);
    gff3_path = argv[first];
    list_path = argv[first + 1];

    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    // The file -o puts in place must be neither input: what was read would
    // be lost.
    for (const char *name : {gff3_path, list_path}) {
        if (qx_is_output(name)) {
            qx_warn("%s is both an input and an output", name);
            return qx_finish(EX_USAGE);
        }
    }
    list_stream = qx_fopen(list_path, "r");
    if (list_stream == NULL) {
        qx_message("accession-namer: Could not open %s for read.: %s\n", list_path,
                   qx_open_cause(list_path, errno));
        return qx_finish(EX_NOINPUT);
    }
    id_count = qx_inhale_strings(list_stream, &list);
    if (id_count < 0) {
        qx_message("accession-namer: Could not read %s: %s\n", list_path,
                   qx_read_cause(list_stream, NULL, errno));
        return qx_finish(EX_DATAERR);
    }
    if (list_stream != stdin)
        qx_fclose(list_stream);
    // Sorted once, so that every feature costs one bisection.
    stable_ids = static_cast<StableId *>(qx_malloc(static_cast<size_t>(id_count) + 1,
                                                   sizeof *stable_ids));
    for (int64_t i = 0; i < id_count; i++)
        stable_ids[i] = StableId{list[i], stable_length(list[i])};
    qsort(stable_ids, static_cast<size_t>(id_count), sizeof *stable_ids, compare_ids);

    gff3_stream = qx_fopen(gff3_path, "r");
    if (gff3_stream == NULL) {
        qx_message("accession-namer: Could not open %s for read.: %s\n", gff3_path,
                   qx_open_cause(gff3_path, errno));
        free(stable_ids);
        return qx_finish(EX_NOINPUT);
    }
    nb_gff3_init(&feature);
    status = nb_gff3_read_header(&feature, gff3_stream) < 0 ? NB_ERR_IO : NB_RECORD;

    while (status == NB_RECORD && !qx_output_failed(out) &&
           (status = nb_gff3_read(&feature, gff3_stream, 4095)) == NB_RECORD) {
        if (feature.feature_id == NULL)
            continue;
        // Ensembl IDs carry a kind prefix ("gene:", "transcript:"); the
        // list holds them bare.  An empty key would match blank lines.
        stable_id = strchr(feature.feature_id, ':');
        stable_id = stable_id != NULL ? stable_id + 1 : feature.feature_id;
        if (*stable_id == '\0')
            continue;
        key = StableId{stable_id, stable_length(stable_id)};
        entry = static_cast<StableId *>(bsearch(&key, stable_ids, static_cast<size_t>(id_count),
                                                sizeof *stable_ids, compare_ids));
        if (entry == NULL)
            continue;
        // A child's Name is its parent's with Ensembl's transcript number
        // ("-201") after it: the gene name is what comes before.  Names
        // that merely hold a dash ("MT-CO1", "HLA-A") are whole.
        name = feature.feature_name != NULL ? feature.feature_name : empty;
        name_len = strlen(name);
        if (feature.feature_parent != NULL) {
            const char *digits = name + name_len;
            while (digits > name && isdigit(static_cast<unsigned char>(digits[-1])))
                --digits;
            if (digits[0] != '\0' && digits - 1 > name && digits[-1] == '-')
                name_len = static_cast<size_t>(digits - 1 - name);
        }
        qx_printf(out, "%s\t%.*s\n", entry->text, static_cast<int>(name_len), name);
    }
    if (status != NB_END && status != NB_RECORD) {
        qx_program_error("Error reading GFF3 stream", gff3_path, feature.where.error_line,
                         qx_read_cause(gff3_stream, feature.where.cause, errno));
        free(stable_ids);
        return qx_finish(EX_DATAERR);
    }

    if (gff3_stream != stdin)
        qx_fclose(gff3_stream);
    free(stable_ids);
    qx_free_strings(list);
    return qx_finish(EX_OK);
}
