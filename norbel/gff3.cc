// GFF3: nine tab-separated columns per feature line.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lineio.h"
#include "norbel.h"
#include "number.h"

namespace {

// Points every string field at the empty string that ends the line buffer.
void clear_fields(nb_gff3_t *gff3, char *empty)
{
    gff3->seqid = gff3->source = gff3->type = empty;
    gff3->score = gff3->strand = gff3->phase = gff3->attributes = empty;
    gff3->start = gff3->end = 0;
    gff3->feature_id = gff3->feature_name = gff3->feature_parent = nullptr;
}

// Copies the values of ID, Name and Parent into the names buffer, which
// has room for the whole column.  A key counts at the start of the column
// or after a ';' (and one blank after it); the first of each key wins.
void extract_names(nb_gff3_t *gff3, const char *end)
{
    static const struct {
        const char *key;
        size_t len;
    } keys[] = {{"ID=", 3}, {"Name=", 5}, {"Parent=", 7}};
    char **fields[] = {&gff3->feature_id, &gff3->feature_name, &gff3->feature_parent};
    char *out = gff3->names.text;
    for (const char *attr = gff3->attributes; attr < end;) {
        const char *semi = static_cast<const char *>(memchr(attr, ';', end - attr));
        size_t len = static_cast<size_t>((semi ? semi : end) - attr);
        // The first letter tells which key it can be, so most attributes
        // cost one comparison.
        int k = attr[0] == 'I' ? 0 : attr[0] == 'N' ? 1 : attr[0] == 'P' ? 2 : -1;
        if (k >= 0 && !*fields[k] && len >= keys[k].len &&
            memcmp(attr, keys[k].key, keys[k].len) == 0) {
            size_t value_len = len - keys[k].len;
            memcpy(out, attr + keys[k].len, value_len);
            out[value_len] = '\0';
            *fields[k] = out;
            out += value_len + 1;
        }
        if (!semi)
            break;
        attr = semi + 1;
        if (attr < end && *attr == ' ')
            attr++;
    }
    gff3->names.len = static_cast<size_t>(out - gff3->names.text);
}

// Splits the line held in gff3->line into the record's fields.  A tab
// after the eighth stays in the attributes, so nothing of the line is lost.
// The line holds no NUL (the reader refuses those), so its length bounds
// every search.  Returns NB_RECORD, or an error recorded in r.
int split_feature(nb::Reader *r, nb_gff3_t *gff3)
{
    char *columns[9];
    char *at = gff3->line.text;
    char *const end = at + gff3->line.len;
    columns[0] = at;
    for (int i = 1; i < 9; i++) {
        at = static_cast<char *>(memchr(at, '\t', static_cast<size_t>(end - at)));
        if (!at)
            return r->fail(NB_ERR_FORMAT, r->current_line(),
                           "%d tab-separated columns, not nine", i);
        *at++ = '\0';
        columns[i] = at;
    }
    // Every sequence name begins with the empty one: it would name none.
    if (columns[0][0] == '\0')
        return r->fail_here(NB_ERR_FORMAT, "seqid is empty");
    gff3->seqid = columns[0];
    gff3->source = columns[1];
    gff3->type = columns[2];
    gff3->score = columns[5];
    gff3->strand = columns[6];
    gff3->phase = columns[7];
    gff3->attributes = columns[8];
    // Each column ends where the next begins, less its tab (now a NUL).
    if (!nb::parse_count(columns[3], static_cast<size_t>(columns[4] - columns[3] - 1), &gff3->start))
        return r->fail_here(NB_ERR_FORMAT, "start is not a number");
    if (!nb::parse_count(columns[4], static_cast<size_t>(columns[5] - columns[4] - 1), &gff3->end))
        return r->fail_here(NB_ERR_FORMAT, "end is not a number");
    // Positions are 1-based; end = start - 1 is an empty feature (a site
    // between two bases), anything shorter is a mistake.
    if (gff3->start < 1)
        return r->fail_here(NB_ERR_FORMAT, "start is below 1");
    if (gff3->end < gff3->start - 1)
        return r->fail_here(NB_ERR_FORMAT, "end is before start");
    // Room for every value and its NUL: never more than the column itself.
    if (nb::text_reserve(&gff3->names, static_cast<size_t>(end - columns[8]) + 3) != 0)
        return r->fail_here(NB_ERR_MEMORY, "no memory for the attributes");
    extract_names(gff3, end);
    return NB_RECORD;
}

// The header: lines at the stream's start that begin with '#', up to a
// "###" or "##FASTA" line.  Returns the lines consumed, or NB_ERR_IO.
int skip_header(nb::Reader *r)
{
    int lines = 0;
    r->skip_byte_order_mark();
    char prefix[7];
    for (;;) {
        size_t n = nb::peek_prefix(r->stream, prefix, sizeof prefix);
        if (n == 0 || prefix[0] != '#')
            break;
        if ((n >= 3 && memcmp(prefix, "###", 3) == 0) ||
            (n >= 7 && memcmp(prefix, "##FASTA", 7) == 0))
            break;
        if (r->skip_line() == NB_ERR_IO)
            return NB_ERR_IO;
        lines++;
    }
    if (r->end_status() == NB_ERR_IO)
        return NB_ERR_IO;
    return lines;
}

} // namespace

int nb_gff3_init(nb_gff3_t *gff3)
{
    gff3->line = nb_text_t{nullptr, 0, 0};
    gff3->names = nb_text_t{nullptr, 0, 0};
    clear_fields(gff3, nb::empty_string);
    gff3->where = nb_where_t{};
    return 0;
}

int nb_gff3_skip_header(FILE *stream)
{
    nb_where_t where{};
    nb::Reader r(stream, &where);
    return skip_header(&r);
}

int nb_gff3_read_header(nb_gff3_t *gff3, FILE *stream)
{
    nb::Reader r(stream, &gff3->where);
    return skip_header(&r);
}

int nb_gff3_read(nb_gff3_t *gff3, FILE *stream, size_t max_line)
{
    (void)max_line;
    nb::Reader r(stream, &gff3->where);
    if (r.ended()) {
        clear_fields(gff3, nb::empty_string);
        return r.finish(NB_END);
    }
    for (;;) {
        if (nb::text_clear(&gff3->line) != 0) {
            clear_fields(gff3, nb::empty_string);
            return r.finish(r.skip_line_without_memory());
        }
        int got = r.read_line(&gff3->line);
        char *line = gff3->line.text;
        clear_fields(gff3, line + gff3->line.len);
        if (got != NB_RECORD)
            return r.finish(got);
        if (line[0] == '\0')
            continue;
        if (line[0] == '#') {
            if (strcmp(line, "###") == 0) {
                gff3->type = line;
                return NB_RECORD;
            }
            if (strncmp(line, "##FASTA", 7) == 0) {
                // The annotation ends here; the sequences after it are
                // passed over, so that the stream itself says it has ended.
                while (nb::append_until(stream, nullptr, '\n') == nb::Met::delimiter) {
                }
                return r.finish(r.end_status());
            }
            continue;
        }
        int status = split_feature(&r, gff3);
        if (status != NB_RECORD)
            clear_fields(gff3, line + gff3->line.len);
        return status;
    }
}

void nb_gff3_free(nb_gff3_t *gff3)
{
    nb::text_free(&gff3->line);
    nb::text_free(&gff3->names);
    clear_fields(gff3, nb::empty_string);
}
