// gff3-to-bed: GFF3 annotations, from files or standard input, as BED lines.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "norbel.h"
#include "quorix.h"

static const char kUsage[] =
    "Usage: %s [--bed12|--bed6]\n"
    "  reads the GFF3 files named after it in turn, or standard input when none\n"
    "  is named and for \"-\"; gzip, bzip2, xz and zstd input is decompressed.\n"
    "  Each feature gives one line of ten columns: seqid, start - 1, end, ID,\n"
    "  score, strand, source, type, phase, attributes.\n"
    "  --bed12  one line for each transcript (a feature with exon children,\n"
    "           wherever they stand): its exons as blocks, its CDS as\n"
    "           thickStart-thickEnd (both chromStart when it has none)\n"
    "  --bed6   the first six columns of each feature's line\n";

// The BED score column: a GFF3 score of "." is none, which BED says as 0.
static const char *bed_score(const char *score)
{
    // An empty score is taken as "." too; any other text is passed through as it stands, not
    // checked as a number.
    return strcmp(score, ".") == 0 || score[0] == '\0' ? "0" : score;
}

// Writes the BED12 line of the transcript held in feature when it has exon
// children: exons that overlap are one block, as genome browsers draw
// them.  Returns the family's status (its count of children, or an error).
static int64_t put_transcript(FILE *out, nb_gff3_family_t *family, const nb_gff3_t *feature,
                              std::vector<std::pair<int64_t, int64_t>> *exons)
{
    // Its count is what the function returns on every path, so a negative error from the family
    // reaches main even though the child loop below still runs.
    const int64_t children = nb_gff3_family_children(family, feature);
    const nb_gff3_t *child;
    uint32_t number;
    // GFF3 is 1-based and inclusive, BED 0-based and half-open: a feature at 100..200 becomes
    // 99..200.
    int64_t start = feature->start - 1, end = feature->end;
    // These sentinels mark "no CDS seen"; if they are still in place at the end, the thick span
    // falls back to chromStart.
    int64_t thick_start = INT64_MAX, thick_end = INT64_MIN;

    // The vector belongs to main and is reused for every transcript, so it is cleared here rather
    // than rebuilt.
    exons->clear();
    while ((child = nb_gff3_family_next(family, &number)) != NULL) {
        if (strcmp(child->type, "exon") == 0) {
            exons->emplace_back(child->start - 1, child->end);
        } else if (strcmp(child->type, "CDS") == 0) {
            thick_start = std::min(thick_start, child->start - 1);
            thick_end = std::max(thick_end, child->end);
        }
    }
    // A feature with children but no exon, such as a gene whose children are mRNAs, writes no
    // line.
    if (children <= 0 || exons->empty())
        return children;
    // After sorting, the exons are merged in place. An exon that starts at or before the last
    // block's end joins it, so abutting exons merge too. For example, (99,150),(139,180),(199,250)
    // becomes (99,180),(199,250).
    std::sort(exons->begin(), exons->end());
    size_t blocks = 0;
    for (const auto &exon : *exons) {
        if (blocks > 0 && exon.first <= (*exons)[blocks - 1].second)
            (*exons)[blocks - 1].second = std::max((*exons)[blocks - 1].second, exon.second);
        else
            (*exons)[blocks++] = exon;
    }
    exons->resize(blocks);
    // chromStart and chromEnd widen to cover exons that reach past the feature's own coordinates,
    // so block starts are never negative.
    start = std::min(start, exons->front().first);
    end = std::max(end, exons->back().second);
    if (thick_start == INT64_MAX)
        thick_start = thick_end = start;

    // The columns are chrom, start, end, name (the ID), score, strand ("." for anything but + or
    // -), thickStart, thickEnd, itemRgb 0 and blockCount.
    qx_printf(out, "%s\t%" PRId64 "\t%" PRId64 "\t%s\t%s\t%s\t%" PRId64 "\t%" PRId64 "\t0\t%zu\t",
              feature->seqid, start, end, feature->feature_id, bed_score(feature->score),
              feature->strand[0] == '+' || feature->strand[0] == '-' ? feature->strand : ".",
              thick_start, thick_end, blocks);
    for (const auto &exon : *exons)
        qx_printf(out, "%" PRId64 ",", exon.second - exon.first);
    qx_put(out, "\t", 1);
    for (const auto &exon : *exons)
        qx_printf(out, "%" PRId64 ",", exon.first - start);
    qx_put(out, "\n", 1);
    return children;
}

int main(int argc, char *argv[])
{
    static const char *const standard_input[] = {"-"};
    static const char *const flags[] = {"--bed12", "--bed12", "--bed6", "--bed6", NULL};
    // shape[0] is set by either --bed12 spelling and shape[1] by either --bed6 spelling.
    int shape[2] = {0, 0};
    nb_bed_t bed = NB_BED_INIT;
    nb_gff3_t feature;
    int first, status = NB_END;
    std::vector<std::pair<int64_t, int64_t>> exons;

    qx_guard_std_streams();
    first = qx_options(argc, argv, kUsage, "gff3-to-bed annotation.gff3.gz > annotation.bed",
                       flags, shape);
    const bool bed12 = shape[0] != 0, bed6 = shape[1] != 0;
    if (bed12 && bed6)
        qx_usage(argv[0], kUsage);
    // With no operands the one input is "-", standard input.
    const char *const *inputs = first < argc ? argv + first : standard_input;
    int input_count = first < argc ? argc - first : 1;

    qx_stdio_buffers(1 << 17);
    FILE *out = qx_output();
    // One record is initialised once and reused for every input.
    nb_gff3_init(&feature);
    // The inputs are converted in turn as one annotation; a failed write
    // ends the work at once, rather than reading on for output nobody gets.
    for (int i = 0; i < input_count && !qx_output_failed(out); ++i) {
        FILE *input = qx_open_input(argv[0], inputs[i]);
        FILE *stream = input;
        nb_gff3_family_t *family = NULL;
        if (input == NULL)
            return qx_finish(EX_NOINPUT);
        // A transcript's exons may stand anywhere: their links come first.
        if (bed12 && (family = nb_gff3_family_open(&stream, &feature)) == NULL) {
            // If opening the family fails with no read error on the input, the cause lies outside
            // the file, and the exit status is EX_UNAVAILABLE rather than a data error.
            if (!ferror(input) && qx_stream_fault(input) == NULL) {
                qx_message("%s: %s: %s\n", argv[0], inputs[i], feature.where.cause);
                return qx_finish(EX_UNAVAILABLE);
            }
            qx_program_error("Error reading GFF3 stream", inputs[i], feature.where.error_line,
                             qx_read_cause(input, feature.where.cause, errno));
            return qx_finish(EX_DATAERR);
        }
        // Header, comment and directive lines are the library's to pass
        // over; a "###" gives the empty BED record, which writes no line.
        while ((status = family != NULL ? nb_gff3_family_read(family, &feature)
                                        : nb_gff3_read(&feature, stream, 4095)) == NB_RECORD) {
            if (bed12) {
                // Only features with an ID are tried as transcripts; a type starting with '#' is a
                // marker record such as "###", not a feature.
                if (feature.feature_id == NULL || feature.type[0] == '#')
                    continue;
                const int64_t got = put_transcript(out, family, &feature, &exons);
                if (got < 0) {
                    if (got == NB_ERR_MEMORY) {
                        qx_message("%s: %s: no memory for the children of %s\n", argv[0],
                                   inputs[i], feature.feature_id);
                        return qx_finish(EX_UNAVAILABLE);
                    }
                    qx_program_error("Error reading GFF3 stream", inputs[i], 0,
                                     qx_read_cause(input, "", errno));
                    return qx_finish(EX_DATAERR);
                }
                if (qx_output_failed(out))
                    break;
                continue;
            }
            // A record that yields no BED line leaves bed.chrom NULL. --bed6 then writes nothing,
            // and the ten-column writer is handed the record as it is.
            nb_gff3_to_bed(&feature, &bed);
            if (bed6 && bed.chrom != NULL) {
                qx_printf(out, "%s\t%" PRId64 "\t%" PRId64 "\t%s\t%s\t%s\n", bed.chrom,
                          bed.chrom_start, bed.chrom_end, bed.name, bed_score(bed.score),
                          bed.strand);
                if (qx_output_failed(out))
                    break;
            } else if (!bed6 && qx_wrote(out, nb_bed_write(&bed, out, 255)) != 0) {
                break;
            }
        }
        // A loop left by a failed write ends with NB_RECORD, which is not treated as a read error.
        if (status != NB_END && status != NB_RECORD) {
            qx_program_error("Error reading GFF3 stream", inputs[i], feature.where.error_line,
                             qx_read_cause(input, feature.where.cause, errno));
            return qx_finish(EX_DATAERR);
        }
        nb_gff3_family_close(family);
        if (input != stdin)
            qx_fclose(input);
    }
    return qx_finish(EX_OK);
}
