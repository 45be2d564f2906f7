// GFF3 families: every descendant of a feature, found by the Parent links
// wherever the lines stand.  One pass notes, for each ID that a Parent
// names, the stretch of the file holding the lines that name it, and which
// of those IDs hang under which; a walk reads the stretches of one family
// again and orders what it finds.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "compat.h"
#include "norbel.h"

namespace {

using Offset = compat::file_offset;

// An ID that some Parent names: the lines before the first line naming it,
// and the line of the last.
struct Parent {
    uint64_t first_line;
    uint64_t last_line;
};

// A place to start reading again: the stream offset after line `line`.
struct Mark {
    Offset offset;
    uint64_t line;
};

// A mark every so many lines of the pass, and every so many records of
// the caller's scan, where asking the stream where it stands costs a
// system call: a walk that starts before its feature passes over at most
// this many lines in vain, unparsed.
constexpr unsigned kMarkEvery = 64;
constexpr unsigned kScanMarkEvery = 1024;

// How much of the file a walk reads at once.
constexpr Offset kReadAhead = 1 << 20;

// A feature with an ID under a parent: the hash of its ID, resolved to a
// parent entry of its own (if it has children) once the pass is done.
struct Link {
    uint64_t child_hash;
    uint32_t parent;
};

uint64_t hash_of(std::string_view name)
{
    return std::hash<std::string_view>{}(name);
}

// The IDs that Parents name, each numbered in the order first met: their
// text in one arena and an open-addressed table of their numbers, so that
// a name costs no allocation of its own (annotations name hundreds of
// thousands of them).
class Names {
public:
    size_t size() const { return spans_.size(); }
    std::string_view name(uint32_t index) const
    {
        return std::string_view(text_.data() + spans_[index].offset, spans_[index].len);
    }
    uint64_t hash(uint32_t index) const { return spans_[index].hash; }

    // The number of name, or -1.
    int64_t find(std::string_view name) const { return find(name, hash_of(name)); }
    int64_t find(std::string_view name, uint64_t h) const
    {
        if (slots_.empty())
            return -1;
        for (size_t at = h & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const uint32_t slot = slots_[at];
            if (slot == 0)
                return -1;
            if (spans_[slot - 1].hash == h && this->name(slot - 1) == name)
                return slot - 1;
        }
    }
    // The number of name, entered when new; *added tells which.
    uint32_t enter(std::string_view name, bool *added)
    {
        const uint64_t h = hash_of(name);
        const int64_t found = find(name, h);
        *added = found < 0;
        if (found >= 0)
            return static_cast<uint32_t>(found);
        if (2 * (spans_.size() + 1) > slots_.size())
            grow();
        const uint32_t index = static_cast<uint32_t>(spans_.size());
        spans_.push_back(Span{h, text_.size(), static_cast<uint32_t>(name.size())});
        text_.insert(text_.end(), name.begin(), name.end());
        place(index);
        return index;
    }
    // Calls f with the number of every name whose hash is h.
    template <typename F> void each_with_hash(uint64_t h, F f) const
    {
        if (slots_.empty())
            return;
        for (size_t at = h & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const uint32_t slot = slots_[at];
            if (slot == 0)
                return;
            if (spans_[slot - 1].hash == h)
                f(slot - 1);
        }
    }

private:
    struct Span {
        uint64_t hash;
        size_t offset;
        uint32_t len;
    };
    void place(uint32_t index)
    {
        size_t at = spans_[index].hash & (slots_.size() - 1);
        while (slots_[at] != 0)
            at = (at + 1) & (slots_.size() - 1);
        slots_[at] = index + 1;
    }
    void grow()
    {
        slots_.assign(slots_.empty() ? 1024 : 2 * slots_.size(), 0);
        for (uint32_t i = 0; i < spans_.size(); i++)
            place(i);
    }

    std::vector<char> text_;
    std::vector<Span> spans_;
    std::vector<uint32_t> slots_; // 0: empty, else a number + 1
};

// Calls f on each value of a comma-separated Parent list.
template <typename F> void each_parent(std::string_view parents, F f)
{
    for (;;) {
        const size_t comma = parents.find(',');
        std::string_view name = parents.substr(0, comma);
        if (!name.empty())
            f(name);
        if (comma == std::string_view::npos)
            return;
        parents.remove_prefix(comma + 1);
    }
}

// The ID and Parent values of a feature line's attributes column, as the
// reader takes them: a key counts at the column's start or after a ';'
// (and one blank after it), and the first of each key wins.
void find_links(std::string_view column, std::string_view *id, std::string_view *parent)
{
    bool have_id = false, have_parent = false;
    while (!(have_id && have_parent)) {
        const size_t semi = column.find(';');
        const std::string_view attr = column.substr(0, semi);
        if (!have_id && attr.substr(0, 3) == "ID=") {
            *id = attr.substr(3);
            have_id = true;
        } else if (!have_parent && attr.substr(0, 7) == "Parent=") {
            *parent = attr.substr(7);
            have_parent = true;
        }
        if (semi == std::string_view::npos)
            return;
        column.remove_prefix(semi + 1);
        if (!column.empty() && column[0] == ' ')
            column.remove_prefix(1);
    }
}

// A spool file under $TMPDIR, gone from the directory once made.
FILE *make_spool()
{
    const char *dir = getenv("TMPDIR");
    std::string path = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
    path += "/feature-family.XXXXXX";
    int fd = mkstemp(path.data());
    if (fd == -1)
        return nullptr;
    unlink(path.c_str());
    FILE *spool = fdopen(fd, "w+");
    if (spool == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    setvbuf(spool, nullptr, _IOFBF, 1 << 17);
    return spool;
}

void set_cause(nb_gff3_t *gff3, const char *format, const char *detail)
{
    gff3->where.error_line = 0;
    snprintf(gff3->where.cause, sizeof gff3->where.cause, format, detail);
}

} // namespace

struct nb_gff3_family {
    FILE *stream = nullptr; // what the caller's scan and the walks read
    FILE *spool = nullptr;  // ours to close, when the input was copied
    Names ids; // parent names
    std::vector<Parent> parents;
    std::vector<Mark> marks; // in file order, the first where the pass began
    // Children that are parents themselves, by parent: kids[kid_start[p],
    // kid_start[p + 1]).
    std::vector<uint32_t> kid_start, kids;

    // The walk: its records, read into reused slots, and the order they
    // come out in (slot, child number).
    std::vector<nb_gff3_t> slots;
    size_t used = 0;
    std::vector<std::pair<uint32_t, uint32_t>> order;
    size_t next = 0;
    std::vector<uint32_t> seen; // per parent: the walk that last reached it
    std::vector<uint32_t> todo; // parents still to look below
    // Bytes of the file from span_off on, read ahead of the walks: in a
    // tidy annotation the next family lies in them already.
    std::vector<char> span_room;
    std::string_view span;
    Offset span_off = 0;
    uint32_t walk = 0;
    // Lines written by walks that the scan has not passed yet.
    std::unordered_set<uint64_t> written;

    nb_gff3_family() = default;
    nb_gff3_family(const nb_gff3_family &) = delete;
    nb_gff3_family &operator=(const nb_gff3_family &) = delete;
    ~nb_gff3_family()
    {
        for (nb_gff3_t &slot : slots)
            nb_gff3_free(&slot);
        if (spool != nullptr)
            fclose(spool);
    }

    int64_t parent_of(std::string_view name) const { return ids.find(name); }
    // The links are noted as the caller's scan reads the lines, and the
    // rest of the file is passed over for them at the first walk: an
    // annotation whose one wanted gene comes last is read once.
    std::vector<Link> links;
    std::string last_name; // the parent named last, and its number
    uint32_t last_index = 0;
    unsigned since_mark = 0;
    bool complete = false;

    void link(std::string_view id, std::string_view parent, uint64_t line_before, uint64_t line);
    bool take_line(std::string_view text, uint64_t line);
    bool complete_links(uint64_t line);
    void resolve_links();
    bool copy_to_spool(FILE *from, nb_gff3_t *gff3);
    bool read_span(Offset from, Offset to);
    // whole: every descendant in walk order; else the children alone.
    int64_t walk_from(const nb_gff3_t *feature, bool whole);
    void order_family(uint32_t root);
};

// Copies what is left of the input into the spool, and reads the spool
// from its start.
bool nb_gff3_family::copy_to_spool(FILE *from, nb_gff3_t *gff3)
{
    spool = make_spool();
    if (spool == nullptr) {
        set_cause(gff3, "cannot make a spool file in the temporary directory: %s", strerror(errno));
        return false;
    }
    std::vector<char> buffer(1 << 17);
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), from)) > 0)
        if (fwrite(buffer.data(), 1, n, spool) != n) {
            set_cause(gff3, "cannot write the spool file: %s", strerror(errno));
            return false;
        }
    if (ferror(from)) {
        if (errno == 0)
            errno = EIO;
        set_cause(gff3, "%s", strerror(errno));
        return false;
    }
    if (fflush(spool) != 0 || fseeko(spool, 0, SEEK_SET) != 0) {
        set_cause(gff3, "cannot write the spool file: %s", strerror(errno));
        return false;
    }
    stream = spool;
    return true;
}

// Notes a feature's Parent links: where the lines naming each parent lie,
// and which features with an ID hang under which parent.
void nb_gff3_family::link(std::string_view id, std::string_view parent, uint64_t line_before,
                          uint64_t line)
{
    const uint64_t hash = hash_of(id);
    each_parent(parent, [&](std::string_view name) {
        // Siblings follow each other: the parent of the line before is the
        // likeliest, and costs no lookup.
        if (last_name != name) {
            bool added;
            last_index = ids.enter(name, &added);
            if (added)
                parents.push_back(Parent{line_before, line});
            last_name.assign(name);
        }
        parents[last_index].last_line = line;
        if (!id.empty())
            links.push_back(Link{hash, last_index});
    });
}

// One line of the pass, without its line end: false once the annotation
// ends for the pass (its ##FASTA, or a line the scan will refuse).
bool nb_gff3_family::take_line(std::string_view text, uint64_t line)
{
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (text.empty())
        return true;
    if (text[0] == '#')
        return text.substr(0, 7) != "##FASTA";
    // The ninth column begins after the eighth tab: a plain loop over the
    // short first columns beats a call per tab.
    size_t at = 0;
    for (int tabs = 0; tabs < 8; at++) {
        if (at == text.size())
            return false;
        if (text[at] == '\t')
            tabs++;
    }
    std::string_view id, parent;
    find_links(text.substr(at), &id, &parent);
    if (!parent.empty())
        link(id, parent, line - 1, line);
    return true;
}

// The pass over the rest of the annotation, from where the caller's scan
// stands (after line `line`) to its end; then back there.  Lines are cut
// out of large reads, with their offsets, and only the ninth column's ID
// and Parent are looked at.
bool nb_gff3_family::complete_links(uint64_t line)
{
    const Offset start = ftello(stream);
    if (start < 0)
        return false;
    Offset offset = start;
    marks.push_back(Mark{start, line});
    // Not cleared: every byte used is read into it first.
    constexpr size_t kChunk = 1 << 17;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    std::string carry; // a line cut by the end of a read
    bool going = true;
    uint64_t next_mark = line + kMarkEvery;
    while (going) {
        const size_t n = fread(buffer.get(), 1, kChunk, stream);
        if (n == 0)
            break;
        const char *at = buffer.get(), *const end = at + n;
        while (going && at < end) {
            const char *eol = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
            if (eol == nullptr) {
                carry.append(at, end);
                break;
            }
            if (!carry.empty()) {
                carry.append(at, eol);
                going = take_line(carry, ++line);
                offset += static_cast<Offset>(carry.size()) + 1;
                carry.clear();
            } else {
                going = take_line(std::string_view(at, static_cast<size_t>(eol - at)), ++line);
                offset += (eol - at) + 1;
            }
            at = eol + 1;
            if (line >= next_mark) {
                marks.push_back(Mark{offset, line});
                next_mark = line + kMarkEvery;
            }
        }
    }
    if (ferror(stream)) {
        if (errno == 0)
            errno = EIO;
        return false;
    }
    if (going && !carry.empty())
        take_line(carry, ++line);
    clearerr(stream);
    if (fseeko(stream, start, SEEK_SET) != 0)
        return false;
    resolve_links();
    complete = true;
    return true;
}

// Which parents hang under which: a child's ID is known by its hash alone,
// so a rare collision may add a stretch to a walk, never take one away;
// the walk itself links records by their names.
void nb_gff3_family::resolve_links()
{
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    for (const Link &l : links)
        ids.each_with_hash(l.child_hash, [&](uint32_t child) { edges.emplace_back(l.parent, child); });
    std::vector<Link>().swap(links);
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    kid_start.assign(parents.size() + 1, 0);
    for (const auto &edge : edges)
        kid_start[edge.first + 1]++;
    for (size_t p = 0; p < parents.size(); p++)
        kid_start[p + 1] += kid_start[p];
    kids.resize(edges.size());
    for (size_t e = 0; e < edges.size(); e++)
        kids[e] = edges[e].second; // sorted by parent, so in place
    seen.assign(parents.size(), 0);
}

// Makes the bytes [from, to) of the file (to -1: to its end) lie in span,
// reading ahead when they are not there yet.
bool nb_gff3_family::read_span(Offset from, Offset to)
{
    const Offset held_end = span_off + static_cast<Offset>(span.size());
    if (from >= span_off && to >= 0 && to <= held_end)
        return true;
    struct stat st;
    if (fstat(fileno(stream), &st) != 0)
        return false;
    Offset want = to >= 0 ? to : st.st_size;
    want = std::min<Offset>(std::max<Offset>(want, from + kReadAhead), st.st_size);
    const size_t need = static_cast<size_t>(std::max<Offset>(want - from, 0));
    // Grown, never shrunk: refilling it costs no clearing.
    if (span_room.size() < need)
        span_room.resize(need);
    span_off = from;
    size_t got = 0;
    while (got < need) {
        ssize_t n = pread(fileno(stream), span_room.data() + got, need - got,
                          from + static_cast<Offset>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    span = std::string_view(span_room.data(), got);
    return true;
}

// Reads the stretches of the family of the feature again, keeping the
// lines that name one of its members as a Parent.
int64_t nb_gff3_family::walk_from(const nb_gff3_t *feature, bool whole)
{
    order.clear();
    next = 0;
    used = 0;
    if (!complete && !complete_links(feature->where.line))
        return NB_ERR_IO;
    if (feature->feature_id == nullptr)
        return 0;
    const int64_t root = parent_of(feature->feature_id);
    if (root < 0)
        return 0;

    // The members: the feature and every parent below it.
    if (++walk == 0) {
        std::fill(seen.begin(), seen.end(), 0);
        walk = 1;
    }
    todo.assign(1, static_cast<uint32_t>(root));
    seen[static_cast<size_t>(root)] = walk;
    uint64_t first_line = parents[static_cast<size_t>(root)].first_line;
    uint64_t last_line = parents[static_cast<size_t>(root)].last_line;
    while (whole && !todo.empty()) {
        const Parent &p = parents[todo.back()];
        const uint32_t member = todo.back();
        todo.pop_back();
        first_line = std::min(first_line, p.first_line);
        last_line = std::max(last_line, p.last_line);
        for (uint32_t k = kid_start[member]; k < kid_start[member + 1]; k++)
            if (seen[kids[k]] != walk) {
                seen[kids[k]] = walk;
                todo.push_back(kids[k]);
            }
    }

    // The stretch is read by offset, from the last mark at or before its
    // first line to the first mark at or after its last, so that the
    // caller's stream stays where it is; the lines before the first are
    // passed over unparsed.
    auto from = std::upper_bound(marks.begin(), marks.end(), first_line,
                                 [](uint64_t line, const Mark &m) { return line < m.line; }) -
                1;
    auto to = std::lower_bound(marks.begin(), marks.end(), last_line,
                               [](const Mark &m, uint64_t line) { return m.line < line; });
    Offset end = to != marks.end() ? to->offset : -1;
    if (!read_span(from->offset, end))
        return NB_ERR_IO;
    // A file that has shrunk since the pass gives what is still there.
    const Offset held = static_cast<Offset>(span.size());
    const char *at = span.data() + std::min(held, from->offset - span_off);
    const char *const stop = span.data() + (end >= 0 ? std::min(held, end - span_off) : held);
    uint64_t line = from->line;
    for (; line < first_line && at < stop; line++) {
        const char *eol = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(stop - at)));
        at = eol != nullptr ? eol + 1 : stop;
    }
    if (at == stop)
        return 0;
    FILE *lines = fmemopen(const_cast<char *>(at), static_cast<size_t>(stop - at), "r");
    if (lines == nullptr)
        return errno == ENOMEM ? NB_ERR_MEMORY : NB_ERR_IO;
    int status = NB_RECORD;
    std::string last_name;
    bool last_member = false;
    for (;;) {
        if (used == slots.size()) {
            slots.emplace_back();
            nb_gff3_init(&slots.back());
        }
        nb_gff3_t *slot = &slots[used];
        // Each read counts on from the line of the one before.
        slot->where.line = line;
        status = nb_gff3_read(slot, lines, 0);
        if (status != NB_RECORD)
            break;
        line = slot->where.line;
        bool member = false;
        if (slot->feature_parent != nullptr)
            each_parent(slot->feature_parent, [&](std::string_view name) {
                if (member)
                    return;
                // Siblings name one parent: the answer for the line before
                // serves again without a lookup.
                if (name != last_name) {
                    last_name.assign(name);
                    const int64_t p = parent_of(name);
                    last_member = p >= 0 && seen[static_cast<size_t>(p)] == walk;
                }
                member = last_member;
            });
        if (member)
            used++;
        if (line >= last_line)
            break;
    }
    const int saved = errno;
    fclose(lines);
    errno = saved;
    // A malformed line ends the family where it stands: the scan reports
    // it when it gets there.
    if (status == NB_ERR_IO || status == NB_ERR_MEMORY)
        return status;
    if (whole) {
        order_family(static_cast<uint32_t>(root));
    } else {
        for (uint32_t s = 0; s < used; s++)
            order.emplace_back(s, s + 1);
    }
    return static_cast<int64_t>(order.size());
}

// Puts the family's records in the order they are written: depth first,
// children in file order under each parent.  A feature on the path already
// (a Parent loop) is written but not walked again, and of several lines
// with one ID under one parent only the first is walked.
void nb_gff3_family::order_family(uint32_t root)
{
    // (parent, slot) for every member a slot names, in slot order; sorted
    // by parent they give each parent's children in file order.
    std::vector<std::pair<uint32_t, uint32_t>> named;
    for (uint32_t s = 0; s < used; s++)
        each_parent(slots[s].feature_parent, [&](std::string_view name) {
            int64_t p = parent_of(name);
            if (p >= 0 && seen[static_cast<size_t>(p)] == walk)
                named.emplace_back(static_cast<uint32_t>(p), s);
        });
    std::sort(named.begin(), named.end());
    // Parent=t1,t1 names one parent.
    named.erase(std::unique(named.begin(), named.end()), named.end());
    auto children_of = [&](uint32_t p) {
        auto first = std::lower_bound(named.begin(), named.end(), std::make_pair(p, 0u));
        size_t at = static_cast<size_t>(first - named.begin());
        return at;
    };

    struct Frame {
        uint32_t parent;
        size_t at; // the next of its children in named
        uint32_t number;
        uint64_t serial;
    };
    uint64_t serials = 0;
    std::vector<Frame> path{{root, children_of(root), 0, serials++}};
    std::unordered_set<uint32_t> on_path{root};
    // The frame under which each feature was walked last: several lines
    // of one ID under one parent are walked once.
    std::unordered_map<uint32_t, uint64_t> walked_under;
    while (!path.empty()) {
        Frame &top = path.back();
        if (top.at == named.size() || named[top.at].first != top.parent) {
            on_path.erase(top.parent);
            path.pop_back();
            continue;
        }
        const uint32_t s = named[top.at++].second;
        order.emplace_back(s, ++top.number);
        const nb_gff3_t &child = slots[s];
        if (child.feature_id == nullptr)
            continue;
        const int64_t found = parent_of(child.feature_id);
        if (found < 0)
            continue;
        const uint32_t p = static_cast<uint32_t>(found);
        auto [it, first_time] = walked_under.try_emplace(p, top.serial);
        if (on_path.count(p) != 0 || (!first_time && it->second == top.serial))
            continue;
        it->second = top.serial;
        on_path.insert(p);
        path.push_back(Frame{p, children_of(p), 0, serials++});
    }
}

nb_gff3_family_t *nb_gff3_family_open(FILE **stream, nb_gff3_t *gff3)
{
    nb_gff3_family *family = new (std::nothrow) nb_gff3_family;
    if (family == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        struct stat st;
        const int fd = fileno(*stream);
        // A plain file seeks as it is; anything else (a pipe, a decoded
        // stream) is read once into the spool.
        bool ok = true;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftello(*stream) >= 0)
            family->stream = *stream;
        else
            ok = family->copy_to_spool(*stream, gff3);
        // The first mark: where the scan begins, after the header.
        const Offset start = ok ? ftello(family->stream) : -1;
        if (ok && start < 0) {
            set_cause(gff3, "%s", strerror(errno));
            ok = false;
        }
        if (ok)
            family->marks.push_back(Mark{start, gff3->where.line});
        if (!ok) {
            int saved = errno != 0 ? errno : EIO;
            delete family;
            errno = saved;
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        delete family;
        set_cause(gff3, "%s", "no memory for the annotation's Parent links");
        errno = ENOMEM;
        return nullptr;
    }
    *stream = family->stream;
    return family;
}

int nb_gff3_family_read(nb_gff3_family_t *family, nb_gff3_t *gff3)
{
    for (;;) {
        const uint64_t line_before = gff3->where.line;
        int status = nb_gff3_read(gff3, family->stream, 0);
        if (status == NB_RECORD && !family->complete) {
            // The links of the lines the scan reads are noted as it goes,
            // with a mark every so many records.
            try {
                if (gff3->feature_parent != nullptr)
                    family->link(gff3->feature_id != nullptr ? gff3->feature_id : "",
                                 gff3->feature_parent, line_before, gff3->where.line);
                if (++family->since_mark == kScanMarkEvery) {
                    family->since_mark = 0;
                    const Offset here = ftello(family->stream);
                    if (here < 0)
                        return NB_ERR_IO;
                    family->marks.push_back(Mark{here, gff3->where.line});
                }
            } catch (const std::bad_alloc &) {
                errno = ENOMEM;
                return NB_ERR_MEMORY;
            }
        }
        if (status != NB_RECORD || family->written.empty() ||
            family->written.erase(gff3->where.line) == 0)
            return status;
    }
}

int64_t nb_gff3_family_children(nb_gff3_family_t *family, const nb_gff3_t *feature)
{
    try {
        return family->walk_from(feature, false);
    } catch (const std::bad_alloc &) {
        family->order.clear();
        errno = ENOMEM;
        return NB_ERR_MEMORY;
    }
}

int64_t nb_gff3_family_walk(nb_gff3_family_t *family, const nb_gff3_t *feature)
{
    try {
        int64_t count = family->walk_from(feature, true);
        if (count > 0)
            for (const auto &[slot, number] : family->order) {
                (void)number;
                if (family->slots[slot].where.line > feature->where.line)
                    family->written.insert(family->slots[slot].where.line);
            }
        return count;
    } catch (const std::bad_alloc &) {
        family->order.clear();
        errno = ENOMEM;
        return NB_ERR_MEMORY;
    }
}

const nb_gff3_t *nb_gff3_family_next(nb_gff3_family_t *family, uint32_t *number)
{
    if (family->next == family->order.size())
        return nullptr;
    const auto &[slot, n] = family->order[family->next++];
    *number = n;
    return &family->slots[slot];
}

void nb_gff3_family_close(nb_gff3_family_t *family)
{
    delete family;
}
