// GFF3 features as BED lines of ten columns.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "norbel.h"

int nb_gff3_to_bed(const nb_gff3_t *gff3, nb_bed_t *bed)
{
    // The "###" record has no seqid; a feature line whose type column
    // happens to read "###" is still a feature and is converted.
    if (!gff3->seqid || !gff3->type ||
        (gff3->seqid[0] == '\0' && strcmp(gff3->type, "###") == 0)) {
        *bed = nb_bed_t NB_BED_INIT;
        return 0;
    }
    bed->chrom = gff3->seqid;
    bed->chrom_start = gff3->start - 1;
    bed->chrom_end = gff3->end;
    bed->name = gff3->feature_id ? gff3->feature_id : ".";
    bed->score = gff3->score;
    bed->strand = gff3->strand;
    bed->source = gff3->source;
    bed->type = gff3->type;
    bed->phase = gff3->phase;
    bed->attributes = gff3->attributes;
    return 0;
}

namespace {

// The decimal text of v at out, which has room for 20 characters; returns
// the length.  printf's general machinery was a third of a conversion.
size_t format_position(char *out, int64_t v)
{
    char digits[20];
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t len = 0;
    if (v < 0)
        out[len++] = '-';
    while (n > 0)
        out[len++] = digits[--n];
    return len;
}

} // namespace

int nb_bed_write(const nb_bed_t *bed, FILE *stream, size_t max_field)
{
    (void)max_field;
    if (!bed->chrom)
        return 0;
    auto field = [](const char *text) { return text ? text : "."; };
    // The line is put together here and handed over in one write; a line
    // longer than the room, rare in annotations, goes through printf.
    const char *const texts[8] = {bed->chrom,         field(bed->name),  field(bed->score),
                                  field(bed->strand), field(bed->source), field(bed->type),
                                  field(bed->phase),  field(bed->attributes)};
    size_t lens[8], total = 2 * 21 + 10;
    for (int i = 0; i < 8; i++)
        total += lens[i] = strlen(texts[i]);
    char line[4096];
    if (total > sizeof line) {
        int written = fprintf(stream, "%s\t%" PRId64 "\t%" PRId64 "\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n",
                              texts[0], bed->chrom_start, bed->chrom_end, texts[1], texts[2],
                              texts[3], texts[4], texts[5], texts[6], texts[7]);
        return written < 0 ? EOF : 0;
    }
    char *at = line;
    memcpy(at, texts[0], lens[0]);
    at += lens[0];
    *at++ = '\t';
    at += format_position(at, bed->chrom_start);
    *at++ = '\t';
    at += format_position(at, bed->chrom_end);
    for (int i = 1; i < 8; i++) {
        *at++ = '\t';
        memcpy(at, texts[i], lens[i]);
        at += lens[i];
    }
    *at++ = '\n';
    size_t n = static_cast<size_t>(at - line);
    return fwrite(line, 1, n, stream) == n ? 0 : EOF;
}
