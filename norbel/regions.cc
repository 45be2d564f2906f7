// Regions of a genome (CHROM, FROM, TO; 1-based, inclusive): built from a
// list, a file of positions or a BED file, and asked whether a call lies
// in them.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "norbel.h"
#include "number.h"
#include "regions_internal.h"

using nb::Chrom;
using nb::Span;

namespace {

// Finds or creates the chromosome by name and appends the span unsorted. A new chromosome takes
// whole_piece as given. An ordinary span added to an existing one clears the flag, so that name is
// then listed by nb_regions_missed. Memory failure becomes errno ENOMEM and -1.
int add_span(nb_regions_t *regions, const char *chrom, size_t len, int64_t from, int64_t to,
             bool whole_piece = false)
{
    try {
        std::string name(chrom, len);
        auto found = regions->by_name.find(name);
        size_t at;
        if (found == regions->by_name.end()) {
            at = regions->chroms.size();
            regions->chroms.push_back(Chrom{name, {}, whole_piece});
            regions->by_name.emplace(name, at);
        } else {
            at = found->second;
            // A whole piece added again to an existing chromosome leaves its flag as it was.
            if (!whole_piece)
                regions->chroms[at].whole_piece = false;
        }
        regions->chroms[at].spans.push_back(Span{from, to});
        // Both flags are reset because push_back may move chroms, leaving the cached last pointer
        // dangling, and new spans are unsorted until the next merge.
        regions->merged = false;
        regions->looked_up = false;
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

} // namespace

// Runs at most once between additions. For example, [21,30],[10,20],[40,50] sorts to
// [10,20],[21,30],[40,50] and folds to [10,30],[40,50], because 21 <= 20+1 joins spans that merely
// touch.
void nb::merge_regions(nb_regions_t *regions)
{
    if (regions->merged)
        return;
    for (Chrom &chrom : regions->chroms) {
        std::vector<Span> &s = chrom.spans;
        std::sort(s.begin(), s.end(),
                  [](const Span &a, const Span &b) { return a.from < b.from; });
        size_t out = 0;
        for (size_t i = 0; i < s.size(); i++) {
            // The INT64_MAX test comes first so that to + 1 cannot overflow on an open-ended span.
            if (out > 0 && (s[out - 1].to == INT64_MAX || s[i].from <= s[out - 1].to + 1)) {
                s[out - 1].to = std::max(s[out - 1].to, s[i].to);
                continue;
            }
            s[out++] = s[i];
        }
        s.resize(out);
    }
    regions->merged = true;
}

namespace {

// Needs merged spans. upper_bound finds the first span starting past pos, and only the span before
// it can hold pos. With [10,30],[40,50] and pos 35, the span before is [10,30], which ends at 30,
// so the answer is false.
bool in_spans(const Chrom *chrom, int64_t pos)
{
    const std::vector<Span> &s = chrom->spans;
    auto after = std::upper_bound(s.begin(), s.end(), pos,
                                  [](int64_t p, const Span &span) { return p < span.from; });
    return after != s.begin() && (after - 1)->to >= pos;
}

bool parse_number(const char *text, size_t len, int64_t *value)
{
    return nb::parse_count(text, len, value);
}

// One region of a list: CHROM, CHROM:POS, CHROM:FROM-TO or CHROM:FROM-,
// with a name in braces ({HLA-A*01:01}:1-100) as it stands.
bool parse_region(nb_regions_t *regions, const char *text, size_t len, bool *no_memory)
{
    const char *colon = nullptr;
    const char *name = text;
    bool braced = false;
    // The name counts as braced only when the '}' ends the piece or is followed by ':'. Otherwise
    // the braces are parsed as ordinary characters.
    if (len >= 2 && text[0] == '{') {
        const char *close = static_cast<const char *>(memchr(text, '}', len));
        if (close != nullptr && (close + 1 == text + len || close[1] == ':')) {
            braced = true;
            name = text + 1;
            // No colon is searched for inside a braced name, so colons there stay part of the
            // name.
            colon = close + 1 < text + len ? close + 1 : nullptr;
            // Empty braces "{}" name nothing.
            if (close == name)
                return false;
        }
    }
    // The last colon parts the name from the positions.
    for (const char *c = braced ? nullptr : static_cast<const char *>(memchr(text, ':', len));
         c != nullptr;) {
        // The loop ends holding the last colon, so "HLA-A*01:01:5" parses as name "HLA-A*01:01" at
        // position 5.
        colon = c;
        c = static_cast<const char *>(
            memchr(c + 1, ':', len - static_cast<size_t>(c + 1 - text)));
    }
    // An empty piece, or one that starts with a colon such as ":1-5", has no name.
    if (len == 0 || colon == text)
        return false;
    // Without positions the region is the whole chromosome.
    int64_t from = 0, to = INT64_MAX;
    // For braced pieces the closing brace is left out. For "{chr1}" this gives text+6-1-(text+1) =
    // 4 bytes.
    size_t name_len = braced ? static_cast<size_t>((colon ? colon : text + len) - 1 - name) : len;
    if (colon != nullptr) {
        name_len = static_cast<size_t>(colon - name) - (braced ? 1 : 0);
        const char *at = colon + 1, *end = text + len;
        // Uses the first dash after the colon. "5" gives 5..5, "5-" leaves TO open at INT64_MAX,
        // "5-10" gives 5..10, and "-5" fails on an empty FROM.
        const char *dash = static_cast<const char *>(memchr(at, '-', static_cast<size_t>(end - at)));
        if (dash == nullptr) {
            if (!parse_number(at, static_cast<size_t>(end - at), &from))
                return false;
            to = from;
        } else {
            if (!parse_number(at, static_cast<size_t>(dash - at), &from))
                return false;
            if (dash + 1 < end && !parse_number(dash + 1, static_cast<size_t>(end - dash - 1), &to))
                return false;
        }
        // Rejects reversed ranges such as "chr1:10-5".
        if (from > to)
            return false;
    }
    // A name may hold colons itself (HLA-A*01:01): where the file knows
    // the whole piece as a name, the piece is that chromosome, as htslib
    // reads it; elsewhere it is the name and positions parsed above.
    if (add_span(regions, name, name_len, from, to) != 0 ||
        (colon != nullptr && !braced && add_span(regions, text, len, 0, INT64_MAX, true) != 0)) {
        *no_memory = true;
        return false;
    }
    return true;
}

// Records where and why, cutting the cause to fit its buffer. Returns status so the caller can
// assign it in one step.
int fail(nb_where_t *where, int status, uint64_t line, const char *cause)
{
    where->error_line = line;
    snprintf(where->cause, sizeof where->cause, "%s", cause);
    return status;
}

} // namespace

// The nothrow form returns null instead of throwing, and errno tells the caller why.
nb_regions_t *nb_regions_new(void)
{
    nb_regions_t *regions = new (std::nothrow) nb_regions;
    if (regions == nullptr)
        errno = ENOMEM;
    return regions;
}

// chrom must be NUL-terminated. Negative or reversed ranges fail with EINVAL before anything is
// added.
int nb_regions_add(nb_regions_t *regions, const char *chrom, int64_t from, int64_t to)
{
    if (from < 0 || from > to) {
        errno = EINVAL;
        return -1;
    }
    return add_span(regions, chrom, strlen(chrom), from, to);
}

// Splits the list at commas and stops at the first bad piece, reporting its offset and length.
// Pieces before it stay added. An empty list, or an empty piece as in "a,,b", fails as a format
// error. For example, "chr1,chr2:5" is read as offset 0 length 4, then offset 5 length 6.
int nb_regions_parse(nb_regions_t *regions, const char *list, size_t *bad_at, size_t *bad_len)
{
    size_t at = 0, total = strlen(list);
    for (;;) {
        const char *comma = strchr(list + at, ',');
        size_t len = comma ? static_cast<size_t>(comma - (list + at)) : total - at;
        bool no_memory = false;
        if (!parse_region(regions, list + at, len, &no_memory)) {
            *bad_at = at;
            *bad_len = len;
            if (no_memory)
                return NB_ERR_MEMORY;
            errno = EINVAL;
            return NB_ERR_FORMAT;
        }
        if (comma == nullptr)
            return NB_RECORD;
        at += len + 1;
    }
}

// Reads lines until the first error, which ends the loop. where->line is advanced rather than
// reset, so numbering carries across calls on one where. NB_END means the whole stream was read.
int nb_regions_read(nb_regions_t *regions, FILE *stream, int bed, nb_where_t *where)
{
    char *line = nullptr;
    size_t cap = 0;
    ssize_t got;
    int status = NB_END;
    where->error_line = 0;
    where->cause[0] = '\0';
    // Clearing errno lets a getline failure's own errno reach the cause, with EIO as the fallback.
    errno = 0;
    bool first = true;
    while (status == NB_END && (got = getline(&line, &cap, stream)) != -1) {
        uint64_t number = ++where->line;
        size_t len = static_cast<size_t>(got);
        // A byte-order mark before the first line is no part of it.
        if (first && len >= 3 && memcmp(line, "\xEF\xBB\xBF", 3) == 0) {
            memmove(line, line + 3, len - 3);
            len -= 3;
        }
        first = false;
        // Strips "\n", then a "\r" before it, so CRLF files read the same.
        if (len > 0 && line[len - 1] == '\n')
            len--;
        if (len > 0 && line[len - 1] == '\r')
            len--;
        if (len == 0 || line[0] == '#')
            continue;
        // Stops at a line holding a NUL byte.
        if (memchr(line, '\0', len) != nullptr) {
            status = fail(where, NB_ERR_FORMAT, number, "NUL byte in line");
            break;
        }
        // Track and browser lines set up a genome browser, not regions.
        if (bed && ((len >= 5 && memcmp(line, "track", 5) == 0 && (len == 5 || line[5] == ' ' || line[5] == '\t')) ||
                    (len >= 7 && memcmp(line, "browser", 7) == 0 && (len == 7 || line[7] == ' ' || line[7] == '\t'))))
            continue;
        const char *fields[3];
        size_t lens[3], count = 0;
        // Takes at most the first three tab-separated fields and ignores any further columns.
        // After a trailing tab an empty last field is kept, so "chr1\t" fails as not a number.
        for (size_t start = 0; count < 3 && start <= len;) {
            const char *tab = static_cast<const char *>(memchr(line + start, '\t', len - start));
            size_t end = tab ? static_cast<size_t>(tab - line) : len;
            fields[count] = line + start;
            lens[count++] = end - start;
            if (!tab)
                break;
            start = end + 1;
        }
        int64_t a = 0, b = 0;
        // BED needs three columns. A positions file needs two, CHROM and POS, with an optional TO.
        if (count < (bed ? 3u : 2u)) {
            status = fail(where, NB_ERR_FORMAT, number,
                          bed ? "fewer than three tab-separated columns"
                              : "fewer than two tab-separated columns");
        } else if (lens[0] == 0) {
            status = fail(where, NB_ERR_FORMAT, number, "empty chromosome name");
        } else if (!parse_number(fields[1], lens[1], &a)) {
            status = fail(where, NB_ERR_FORMAT, number,
                          bed ? "start is not a number"
                              : count == 3 ? "FROM is not a number" : "POS is not a number");
        } else if (count == 3 && !parse_number(fields[2], lens[2], &b)) {
            status = fail(where, NB_ERR_FORMAT, number,
                          bed ? "end is not a number" : "TO is not a number");
        } else if (bed) {
            // BED counts from 0 and leaves its end out: [a, b) is a+1..b.
            if (a > b)
                status = fail(where, NB_ERR_FORMAT, number, "start after end");
            else if (a < b && add_span(regions, fields[0], lens[0], a + 1, b) != 0)
                status = fail(where, NB_ERR_MEMORY, number, "no memory for the regions");
        } else {
            // A single POS is the region POS..POS.
            if (count == 2)
                b = a;
            if (a > b)
                status = fail(where, NB_ERR_FORMAT, number, "FROM after TO");
            else if (add_span(regions, fields[0], lens[0], a, b) != 0)
                status = fail(where, NB_ERR_MEMORY, number, "no memory for the regions");
        }
    }
    // getline returns -1 both at end and on error, and only ferror tells the two apart. The error
    // is not tied to a line.
    if (status == NB_END && ferror(stream))
        status = fail(where, NB_ERR_IO, 0, strerror(errno ? errno : EIO));
    // getline's buffer is the caller's to free, error or not.
    free(line);
    return status;
}

int nb_regions_has(nb_regions_t *regions, const char *chrom, int64_t pos)
{
    // Merging happens lazily on the first query after any addition.
    nb::merge_regions(regions);
    // The cached chromosome is reused while calls stay on one name. If storing the name throws,
    // looked_up stays false and the next call searches again, while last still answers this call.
    if (!regions->looked_up || strcmp(chrom, regions->last_name.c_str()) != 0) {
        auto found = regions->by_name.find(chrom);
        regions->last = found == regions->by_name.end() ? nullptr : &regions->chroms[found->second];
        try {
            regions->last_name = chrom;
            regions->looked_up = true;
        } catch (const std::bad_alloc &) {
            regions->looked_up = false;
        }
    }
    return regions->last != nullptr && in_spans(regions->last, pos);
}

namespace {

// Whether a span of the chromosome shares a position with [from, to].
bool touches(const Chrom *chrom, int64_t from, int64_t to)
{
    // lower_bound finds the first span ending at or after from, and it overlaps only if it starts
    // by to. With [10,30],[40,50] and [32,38], the first is [40,50], and 40 > 38 gives false.
    const std::vector<Span> &s = chrom->spans;
    auto first = std::lower_bound(s.begin(), s.end(), from,
                                  [](const Span &span, int64_t p) { return span.to < p; });
    return first != s.end() && first->from <= to;
}

// How many of a file's first chromosome names a warning shows.
constexpr size_t kNamesShown = 5;

} // namespace

// Keeps up to five distinct names in order of first sight. file_has_wanted latches on the first
// name that is a region's chromosome, including whole pieces.
void nb_regions::note_file_name(const char *name)
{
    try {
        if (!file_has_wanted && by_name.count(name) != 0)
            file_has_wanted = true;
        if (file_names.size() < kNamesShown &&
            std::find(file_names.begin(), file_names.end(), name) == file_names.end())
            file_names.emplace_back(name);
    } catch (const std::bad_alloc &) {
        // Only a warning's words are lost.
    }
}

void nb_regions_overlap(nb_regions_t *regions, int mode)
{
    regions->overlap = mode;
}

// A failed copy of the name clears file_last so the next call notes it again. The find in
// note_file_name keeps duplicates out.
int nb_regions_has_call(nb_regions_t *regions, const nb_vcf_t *call)
{
    // The file's names are noted when its chromosome changes.
    if (regions->file_last != call->chrom) {
        regions->note_file_name(call->chrom);
        try {
            regions->file_last = call->chrom;
        } catch (const std::bad_alloc &) {
            regions->file_last.clear();
        }
    }
    // This call must come first, because it sets regions->last to this call's chromosome, which
    // the next line reads.
    const bool at_pos = nb_regions_has(regions, call->chrom, call->pos) != 0;
    const Chrom *chrom = regions->last;
    switch (regions->overlap) {
    case NB_OVERLAP_RECORD:
        // Every stretch begins at POS: one in a region needs no more.
        return at_pos || (chrom != nullptr && touches(chrom, call->pos, nb::record_end(call)));
    // Falls back to the POS test when the stretches cannot be worked out or memory runs out. A
    // between stretch needs both its ends inside spans, and any other stretch needs only to
    // overlap one.
    case NB_OVERLAP_VARIANT:
        if (chrom == nullptr)
            return 0;
        try {
            if (!nb::variant_stretches(call, &regions->stretches))
                return at_pos;
        } catch (const std::bad_alloc &) {
            return at_pos;
        }
        for (const nb::Stretch &s : regions->stretches)
            if (s.between ? in_spans(chrom, s.from) && in_spans(chrom, s.to)
                          : touches(chrom, s.from, s.to))
                return 1;
        return 0;
    // Any other mode tests POS alone.
    default:
        return at_pos;
    }
}

// Reports 1 when regions exist but none of the file's chromosomes is among them. The message lists
// up to five names, skipping whole pieces, then ", ..." when there are more; seven names show
// five. The per-file state is reset in every case, even with size 0, so the next file starts
// fresh.
int nb_regions_missed(nb_regions_t *regions, char *text, size_t size)
{
    const bool missed = !regions->file_has_wanted && !regions->chroms.empty();
    if (missed && size > 0) {
        std::string words = "no region's chromosome (";
        size_t shown = 0, named = 0;
        for (const Chrom &chrom : regions->chroms) {
            if (chrom.whole_piece)
                continue; // the piece's parsed name stands for it
            if (shown < kNamesShown)
                words += (shown++ > 0 ? ", " : "") + chrom.name;
            named++;
        }
        if (named > kNamesShown)
            words += ", ...";
        if (regions->file_names.empty()) {
            words += ") is in the file, which holds no calls";
        } else {
            words += ") is in the file, whose first chromosomes are ";
            for (size_t n = 0; n < regions->file_names.size(); n++)
                words += (n > 0 ? ", " : "") + regions->file_names[n];
        }
        snprintf(text, size, "%s", words.c_str());
    }
    regions->file_names.clear();
    regions->file_has_wanted = false;
    regions->file_last.clear();
    return missed ? 1 : 0;
}

void nb_regions_free(nb_regions_t *regions)
{
    delete regions;
}
