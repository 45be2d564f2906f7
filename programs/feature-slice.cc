// feature-slice: the genome sequence of the GFF3 features that match a type
// and a search key, and of the child features that follow them.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "\nUsage: %s file.gff3 file.fasta[.gz|.bz2|.xz] feature-type 'search-key'\n\n"
    "Search-key is any exact substring of the attributes column in the GFF.\n"
    "To match a gene name exactly, include ';' in the search key. e.g. 'Name=jun;'\n"
    "View your GFF file with \"more file.gff3\" to get ideas for search-key.\n"
    "\nExample:\n\nketh feature-slice Danio_rerio.GRCz11.104.gff3 "
    "Danio_rerio.GRCz11.dna.primary_assembly.fa gene 'Name=jun;'\n\n"
    "Be sure to enclose search-key in hard quotes ('') if it contains any special\n"
    "characters such as *, ?, ;, etc.\n\n"
    "Either file may be compressed with gzip, bzip2, xz or zstd, and either may\n"
    "be \"-\", standard input; a genome that is a plain file is read through its\n"
    "samtools index (file.fasta.fai) when one is there.\n\n"
    "A bgzip genome is read only where the features lie when its index is\n"
    "beside it: make it with 'samtools faidx genome.fa.gz' (genome.fa.gz.fai and\n"
    "genome.fa.gz.gzi), or with 'bgzip -i genome.fa' and then the faidx.\n"
    "The genome may be a GFF3 file whose sequences follow its ##FASTA line,\n"
    "such as the annotation itself.\n\n"
    "Feature-type and search-key are matched ignoring case, and the attributes\n"
    "column as if it ended with ';', so that 'Name=jun;' also finds a Name that\n"
    "is the last attribute.  A gene or transcript is written with every feature\n"
    "below it (Parent by Parent), wherever those lines stand in the file.\n\n"
    "The genome may be a URL (http, https, ftp, s3, gs): a bgzip genome with its\n"
    ".fai and .gzi beside it is fetched only where the features lie.\n\n"
    "Options:\n"
    "  -s, --strand  write features on the minus strand reverse-complemented\n"
    "  --fai FILE, --gzi FILE\n"
    "                the index of a remote bgzip genome, when it is not beside\n"
    "                it (a path or a URL, such as a presigned one)\n\n";

static void usage(const char *argv0)
{
    qx_usage(argv0, kUsage);
}

// The status of a genome that could not be read: a server's fault that
// may pass is a resource unavailable (worth another try), its refusal an
// input that cannot be opened, anything else the file's fault.
static int genome_status(int err)
{
    if (err == EAGAIN)
        return EX_UNAVAILABLE;
    if (err == ENOENT || err == EACCES || err == EPERM || err == ECONNREFUSED)
        return EX_NOINPUT;
    return EX_DATAERR;
}

// Takes the value of --fai or --gzi (pair 1 or 2 of the flags).
static void take_index(void *context, int pair, const char *value)
{
    static_cast<const char **>(context)[pair - 1] = value;
}

// Says once why the index beside a bgzip genome is not used.
static void report_index(nb_genome_t *genome)
{
    const char *why = nb_genome_warning(genome);
    if (why != NULL)
        qx_warn("warning: %s", why);
}

// Writes the feature's stretch of the sequence in use as one line, turned
// to its own strand when stranded is set and it lies on the minus strand.
// A feature that reaches outside the sequence gets what lies inside it,
// and a warning.  A genome that cannot be read ends the program.
static void print_slice(FILE *out, nb_genome_t *genome, const nb_gff3_t *feature,
                        const char *fasta_path, bool stranded)
{
    const char *bases;
    size_t len;
    int64_t seq_len;

    const int fetched = nb_genome_fetch(genome, feature->start, feature->end, &bases, &len);
    report_index(genome);
    if (fetched != NB_RECORD) {
        const int err = errno;
        const nb_where_t *where = nb_genome_where(genome);
        FILE *stream = nb_genome_stream(genome);
        // Broken compressed data is the file's fault, not a line's.
        qx_program_error("Error reading FASTA stream", fasta_path,
                         stream != NULL && qx_stream_fault(stream) != NULL ? 0 : where->error_line,
                         qx_read_cause(stream, where->cause, err));
        exit(qx_finish(genome_status(err)));
    }
    if (stranded && strcmp(feature->strand, "-") == 0) {
        char *turned = qx_reserve(out, len + 1);
        nb_reverse_complement(turned, bases, len);
        turned[len] = '\n';
        qx_commit(out, len + 1);
    } else {
        qx_put(out, bases, len);
        qx_put(out, "\n", 1);
    }
    seq_len = nb_genome_length(genome);
    if (feature->start < 1 || feature->end > seq_len)
        qx_warn("warning: %s %s:%ld-%ld reaches outside sequence %s of %ld bases", feature->type,
                feature->seqid, feature->start, feature->end, nb_genome_name(genome), seq_len);
}

// Whether the attributes hold the key, both ignoring case, the attributes
// read as if they ended with ';' so that a key closed by ';' also finds
// the last attribute.
static bool attributes_match(const char *attributes, const char *key)
{
    if (strcasestr(attributes, key) != NULL)
        return true;
    const size_t key_len = strlen(key), len = strlen(attributes);
    return key_len > 0 && key[key_len - 1] == ';' && len >= key_len - 1 &&
           strncasecmp(attributes + len - (key_len - 1), key, key_len - 1) == 0 &&
           (len == 0 || attributes[len - 1] != ';');
}

int main(int argc, char *argv[])
{
    const char *gff3_path, *fasta_path, *feature_type, *search_key;
    const char *description;
    char *name_copy = NULL;
    FILE *gff3_input, *gff3_stream, *out;
    // The genome is opened once and indexed as it is read: each record is
    // read at most once, and a stretch is fetched for each feature.
    nb_genome_t *genome;
    // The Parent links of the whole annotation, for walks of genes and
    // transcripts; NULL when no walk can start.
    nb_gff3_family_t *family = NULL;
    nb_gff3_t feature;
    const nb_gff3_t *child;
    uint32_t child_number;
    int first, status, found;
    int64_t walked;
    static const char *const flags[] = {"-s", "--strand", "--fai=", "--fai=", "--gzi=", "--gzi=",
                                        NULL};
    int found_flags[3] = {0, 0, 0};
    const char *index_files[2] = {NULL, NULL}; // --fai, --gzi
    int stranded;
    bool walks;
    // Seqids already warned of as missing from the genome.
    std::unordered_set<std::string> missing;
    char names[160];

    qx_guard_std_streams();
    first = qx_options_with_values(argc, argv, kUsage,
                                   "feature-slice annotation.gff3 genome.fa.gz gene 'Name=jun;'",
                                   flags, found_flags, take_index, index_files);
    stranded = found_flags[0];
    if (argc - first != 4)
        usage(argv[0]);
    gff3_path = argv[first];
    fasta_path = argv[first + 1];
    feature_type = argv[first + 2];
    search_key = argv[first + 3];
    if (strcmp(gff3_path, "-") == 0 && strcmp(fasta_path, "-") == 0) {
        qx_message("%s: the annotation and the genome cannot both be standard input\n", argv[0]);
        usage(argv[0]);
    }
    walks = strcmp(feature_type, "gene") == 0 || strcmp(feature_type, "transcript") == 0;

    qx_stdio_buffers(1 << 17);
    out = qx_output();
    // The genome is opened past qx_open_input, which asks this of the
    // annotation: the file -o puts in place must be no input.
    if (qx_is_output(fasta_path)) {
        qx_warn("%s is both an input and an output", fasta_path);
        return qx_finish(EX_USAGE);
    }
    gff3_input = gff3_stream = qx_open_input(argv[0], gff3_path);
    if (gff3_stream == NULL)
        return qx_finish(EX_NOINPUT);
    // A genome that cannot be opened or is not FASTA is told at once, not
    // at the first feature that needs it.
    genome = nb_genome_open_with(fasta_path, qx_fopen, index_files[0], index_files[1]);
    if (genome == NULL) {
        qx_message("%s: Cannot open %s: %s\n", argv[0], fasta_path,
                   qx_open_cause(fasta_path, errno));
        return qx_finish(EX_NOINPUT);
    }
    report_index(genome);
    found = nb_genome_check(genome);
    if (found != NB_RECORD && found != NB_END && genome_status(errno) != EX_DATAERR &&
        nb_genome_stream(genome) == NULL) {
        // Its index, or itself, which the server would not give.
        const int err = errno;
        const char *cause = nb_genome_where(genome)->cause;
        std::string name = fasta_path;
        for (int k = 0; k < 2; k++) {
            const char *which = k == 0 ? ".fai: " : ".gzi: ";
            if (strncmp(cause, which, 6) == 0) {
                name = index_files[k] != NULL ? index_files[k] : name + std::string(which, 4);
                cause += 6;
            }
        }
        qx_message("%s: Cannot open %s: %s\n", argv[0], name.c_str(), cause);
        return qx_finish(genome_status(err));
    }
    if (found != NB_RECORD && found != NB_END) {
        // Nothing before the first record is a sequence line: a genome that
        // fails here is at fault as a file.
        qx_program_error("Error reading FASTA stream", fasta_path, 0,
                         qx_read_cause(nb_genome_stream(genome), nb_genome_where(genome)->cause,
                                       errno));
        return qx_finish(EX_DATAERR);
    }
    nb_gff3_init(&feature);
    nb_gff3_read_header(&feature, gff3_stream);
    description = search_key;
    if (walks) {
        // Children may stand anywhere in the file: their links come first.
        family = nb_gff3_family_open(&gff3_stream, &feature);
        if (family == NULL) {
            // Not the annotation's fault: memory, or the spool's directory.
            if (!ferror(gff3_input) && qx_stream_fault(gff3_input) == NULL) {
                qx_message("%s: %s: %s\n", argv[0], gff3_path, feature.where.cause);
                return qx_finish(EX_UNAVAILABLE);
            }
            qx_program_error("Error reading GFF3 stream", gff3_path, feature.where.error_line,
                             qx_read_cause(gff3_input, feature.where.cause, errno));
            return qx_finish(EX_DATAERR);
        }
    }

    status = family != NULL ? nb_gff3_family_read(family, &feature)
                            : nb_gff3_read(&feature, gff3_stream, 4095);
    // A failed write ends the work at once, rather than reading on for
    // output nobody gets.
    while (status == NB_RECORD && !qx_output_failed(out)) {
        if (strcasecmp(feature.type, feature_type) != 0 ||
            !attributes_match(feature.attributes, search_key)) {
            status = family != NULL ? nb_gff3_family_read(family, &feature)
                                    : nb_gff3_read(&feature, gff3_stream, 4095);
            continue;
        }

        // A gene found by its name is described by that name from here on.
        // A key such as "Name=" can match another attribute ("gene_name=")
        // on a gene with no Name: the description stays as it was.
        if (strncmp(search_key, "Name=", 5) == 0 && strcmp(feature.type, "gene") == 0 &&
            feature.feature_name != NULL) {
            free(name_copy);
            name_copy = strdup(feature.feature_name);
            if (name_copy == NULL) {
                qx_message("feature-slice: Could not strdup() description.\n");
                return qx_finish(EX_UNAVAILABLE);
            }
            description = name_copy;
        }

        qx_printf(out, ">%s:%s %s %ld %ld %s %s %s %s %s\n", description, feature.type,
                  feature.seqid, feature.start, feature.end, feature_type, search_key,
                  feature.attributes, gff3_path, fasta_path);

        found = nb_genome_find(genome, feature.seqid);
        report_index(genome);
        // A seqid that names no record is served by the first record whose
        // name begins with it, which may well be the wrong one: say so, at
        // the seqid's first lookup.
        if (found == NB_RECORD && nb_genome_by_prefix(genome) == 1)
            qx_warn("warning: seqid %s matched record %s by its prefix", feature.seqid,
                    nb_genome_name(genome));
        if (found == NB_RECORD) {
            print_slice(out, genome, &feature, fasta_path, stranded != 0);
            walked = family != NULL ? nb_gff3_family_walk(family, &feature) : 0;
            if (walked == NB_ERR_MEMORY) {
                qx_message("%s: %s: no memory for the features below %s\n", argv[0], gff3_path,
                           feature.feature_id);
                return qx_finish(EX_UNAVAILABLE);
            }
            if (walked < 0) {
                qx_program_error("Error reading GFF3 stream", gff3_path, 0,
                                 qx_read_cause(gff3_input, "", errno));
                return qx_finish(EX_DATAERR);
            }
            while (family != NULL && !qx_output_failed(out) &&
                   (child = nb_gff3_family_next(family, &child_number)) != NULL) {
                qx_printf(out, ">%s:%s:%u %s %ld %ld %s %s\n", description, child->type,
                          child_number, child->seqid, child->start, child->end, child->type,
                          child->attributes);
                print_slice(out, genome, child, fasta_path, stranded != 0);
            }
        } else if (found == NB_ERR_IO && errno == ESPIPE) {
            qx_message("%s: %s: sequence %s comes before the sequences already read, and the "
                       "genome cannot be read again: give it as a file, or the annotation in "
                       "the genome's order\n",
                       argv[0], fasta_path, feature.seqid);
            return qx_finish(EX_DATAERR);
        } else if (found != NB_END) {
            const int err = errno;
            // Broken compressed data is the file's fault, not a line's.
            FILE *stream = nb_genome_stream(genome);
            qx_program_error("Error reading FASTA stream", fasta_path,
                             stream != NULL && qx_stream_fault(stream) != NULL
                                 ? 0
                                 : nb_genome_where(genome)->error_line,
                             qx_read_cause(stream, nb_genome_where(genome)->cause, err));
            return qx_finish(genome_status(err));
        } else if (missing.insert(feature.seqid).second) {
            // Most often one file says "chr1" where the other says "1".
            if (nb_genome_first_names(genome, 5, names, sizeof names) == 0)
                qx_warn("warning: seqid %s is not in %s, which holds no sequences: its "
                        "features have no sequence", feature.seqid, fasta_path);
            else
                qx_warn("warning: seqid %s is not in %s, whose first sequences are %s: its "
                        "features have no sequence", feature.seqid, fasta_path, names);
        }
        status = family != NULL ? nb_gff3_family_read(family, &feature)
                                : nb_gff3_read(&feature, gff3_stream, 4095);
    }

    if (status != NB_END && status != NB_RECORD) {
        qx_program_error("Error reading GFF3 stream", gff3_path, feature.where.error_line,
                         qx_read_cause(gff3_input, feature.where.cause, errno));
        return qx_finish(EX_DATAERR);
    }
    nb_gff3_family_close(family);
    if (gff3_input != stdin)
        qx_fclose(gff3_input);
    nb_genome_close(genome);
    return qx_finish(EX_OK);
}
