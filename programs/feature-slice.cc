// feature-slice: the genome sequence of the GFF3 features that match a type
// and a search key, and of the child features that follow them.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "norbel.h"
#include "quorix.h"

// What print_children returns when it cannot copy a feature ID or grow its
// list of open walks: positive, so it is never taken for a read status.
static constexpr int kIdCopyFailed = 1;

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
    "Options:\n"
    "  -s, --strand  write features on the minus strand reverse-complemented\n\n";

static void usage(const char *argv0)
{
    qx_usage(argv0, kUsage);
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
        const nb_where_t *where = nb_genome_where(genome);
        FILE *stream = nb_genome_stream(genome);
        // Broken compressed data is the file's fault, not a line's.
        qx_program_error("Error reading FASTA stream", fasta_path,
                         stream != NULL && qx_stream_fault(stream) != NULL ? 0 : where->error_line,
                         qx_read_cause(stream, where->cause, errno));
        exit(qx_finish(EX_DATAERR));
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

// Whether a Parent value, a comma-separated list of IDs (a feature may
// belong to several transcripts), holds id.
static bool names_parent(const char *parents, const char *id)
{
    const size_t id_len = strlen(id);
    for (const char *p = parents; p != NULL;) {
        const char *comma = strchr(p, ',');
        const size_t len = comma != NULL ? static_cast<size_t>(comma - p) : strlen(p);
        if (len == id_len && memcmp(p, id, len) == 0)
            return true;
        p = comma != NULL ? comma + 1 : NULL;
    }
    return false;
}

// Writes the features that follow the one in feature and name it among
// their parents, numbered from 1, walking child genes and mRNAs in turn.
// Returns 0 with the record that ended the walk left in feature (or when a
// write failed), the read status that ended it, or kIdCopyFailed.  The
// open walks are a list on the heap, one entry per level, so nesting as
// deep as the annotation's costs no stack.
static int print_children(FILE *out, nb_genome_t *genome, nb_gff3_t *feature, FILE *gff3_stream,
                          const char *description, const char *fasta_path, bool stranded)
{
    struct Walk {
        char *parent_id;
        uint32_t child_number;
    };
    Walk *walks = NULL, *grown;
    size_t depth = 0, capacity = 0;
    int status, saved_errno;

    // No record can name a missing ID as its parent: the next one ends the walk.
    if (feature->feature_id == NULL)
        return nb_gff3_read(feature, gff3_stream, 4095);
    for (;;) {
        // Open a walk of the feature held, whose ID the next read overwrites.
        if (depth == capacity) {
            capacity = capacity ? 2 * capacity : 16;
            grown = static_cast<Walk *>(realloc(walks, capacity * sizeof *walks));
            if (grown == NULL) {
                status = kIdCopyFailed;
                break;
            }
            walks = grown;
        }
        walks[depth].parent_id = strdup(feature->feature_id);
        walks[depth].child_number = 1;
        if (walks[depth].parent_id == NULL) {
            status = kIdCopyFailed;
            break;
        }
        depth++;

        status = nb_gff3_read(feature, gff3_stream, 4095);
        for (;;) {
            // A record that is not a child of the innermost walk ends it and
            // is tested as the next child of the walk around it.
            while (status == NB_RECORD && depth > 0 &&
                   (feature->feature_parent == NULL ||
                    !names_parent(feature->feature_parent, walks[depth - 1].parent_id) ||
                    strcmp(feature->type, "###") == 0)) {
                free(walks[--depth].parent_id);
                if (depth > 0)
                    walks[depth - 1].child_number++;
            }
            // A failed write ends the work: nothing more is read.
            if (status != NB_RECORD || depth == 0 || qx_output_failed(out))
                break;
            qx_printf(out, ">%s:%s:%u %s %ld %ld %s %s\n", description, feature->type,
                      walks[depth - 1].child_number, feature->seqid, feature->start, feature->end,
                      feature->type, feature->attributes);
            print_slice(out, genome, feature, fasta_path, stranded);
            // Other children (exons, coding regions, other transcripts) are
            // not walked: their own first child ends this level's walk.
            if ((strcmp(feature->type, "gene") == 0 || strcmp(feature->type, "mRNA") == 0) &&
                feature->feature_id != NULL)
                break;
            walks[depth - 1].child_number++;
            status = nb_gff3_read(feature, gff3_stream, 4095);
        }
        if (status != NB_RECORD || depth == 0 || qx_output_failed(out))
            break;
    }

    // The caller reports a read error by errno.
    saved_errno = errno;
    while (depth > 0)
        free(walks[--depth].parent_id);
    free(walks);
    errno = saved_errno;
    return status;
}

int main(int argc, char *argv[])
{
    const char *gff3_path, *fasta_path, *feature_type, *search_key;
    const char *description;
    char *name_copy = NULL;
    FILE *gff3_stream, *out;
    // The genome is opened once and indexed as it is read: each record is
    // read at most once, and a stretch is fetched for each feature.
    nb_genome_t *genome;
    nb_gff3_t feature;
    int first, status, found;
    static const char *const flags[] = {"-s", "--strand", NULL};
    int stranded = 0;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage,
                       "feature-slice annotation.gff3 genome.fa.gz gene 'Name=jun;'", flags,
                       &stranded);
    if (argc - first != 4)
        usage(argv[0]);
    gff3_path = argv[first];
    fasta_path = argv[first + 1];
    feature_type = argv[first + 2];
    search_key = argv[first + 3];

    qx_stdio_buffers(1 << 17);
    out = qx_output();
    gff3_stream = qx_open_input(argv[0], gff3_path);
    if (gff3_stream == NULL)
        return qx_finish(EX_NOINPUT);
    // A genome that cannot be opened or is not FASTA is told at once, not
    // at the first feature that needs it.
    genome = nb_genome_open(fasta_path, qx_fopen);
    if (genome == NULL) {
        qx_message("%s: Cannot open %s: %s\n", argv[0], fasta_path, strerror(errno));
        return qx_finish(EX_NOINPUT);
    }
    report_index(genome);
    found = nb_genome_check(genome);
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

    status = nb_gff3_read(&feature, gff3_stream, 4095);
    // A failed write ends the work at once, rather than reading on for
    // output nobody gets.
    while (status == NB_RECORD && !qx_output_failed(out)) {
        if (strcasecmp(feature.type, feature_type) != 0 ||
            strcasestr(feature.attributes, search_key) == NULL) {
            status = nb_gff3_read(&feature, gff3_stream, 4095);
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
            if (strcmp(feature_type, "gene") == 0 || strcmp(feature_type, "transcript") == 0) {
                // The record that ended the walk is tested like any other.
                status = print_children(out, genome, &feature, gff3_stream, description,
                                        fasta_path, stranded != 0);
                if (status == kIdCopyFailed) {
                    qx_message("feature-slice: Could not strdup() feature ID.\n");
                    return qx_finish(EX_UNAVAILABLE);
                }
                continue;
            }
        } else if (found == NB_ERR_IO && errno == ESPIPE) {
            qx_message("%s: %s: sequence %s comes before the sequences already read, and the "
                       "genome cannot be read again: give it as a file, or the annotation in "
                       "the genome's order\n",
                       argv[0], fasta_path, feature.seqid);
            return qx_finish(EX_DATAERR);
        } else if (found != NB_END) {
            // Broken compressed data is the file's fault, not a line's.
            FILE *stream = nb_genome_stream(genome);
            qx_program_error("Error reading FASTA stream", fasta_path,
                             stream != NULL && qx_stream_fault(stream) != NULL
                                 ? 0
                                 : nb_genome_where(genome)->error_line,
                             qx_read_cause(stream, nb_genome_where(genome)->cause, errno));
            return qx_finish(EX_DATAERR);
        }
        status = nb_gff3_read(&feature, gff3_stream, 4095);
    }

    if (status != NB_END && status != NB_RECORD) {
        qx_program_error("Error reading GFF3 stream", gff3_path, feature.where.error_line,
                         qx_read_cause(gff3_stream, feature.where.cause, errno));
        return qx_finish(EX_DATAERR);
    }
    if (gff3_stream != stdin)
        qx_fclose(gff3_stream);
    nb_genome_close(genome);
    return qx_finish(EX_OK);
}
