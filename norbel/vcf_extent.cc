// Where a VCF call lies: its record's stretch and the bases its alternate
// alleles change, read from the REF, ALT and INFO columns of its line.
#include "vcf_extent.h"

#include <algorithm>
#include <cstring>

#include "number.h"

namespace {

// The columns that say where a call lies.
struct Columns {
    std::string_view ref, alt, info;
};

bool columns_of(const nb_vcf_t *call, Columns *c)
{
    std::string_view line(call->line.text, call->line.len);
    std::string_view col[8];
    for (int i = 0; i < 8; i++) {
        const size_t tab = line.find('\t');
        col[i] = line.substr(0, tab);
        if (tab == std::string_view::npos) {
            if (i < 7)
                return false;
            line = {};
        } else {
            line.remove_prefix(tab + 1);
        }
    }
    c->ref = col[3];
    c->alt = col[4];
    c->info = col[7];
    if (!c->info.empty() && c->info.back() == '\r')
        c->info.remove_suffix(1);
    return true;
}

// The value of INFO/END, or -1: a key counts at the start of the column or
// after a ';'.
int64_t info_end(std::string_view info)
{
    for (;;) {
        const size_t semi = info.find(';');
        const std::string_view field = info.substr(0, semi);
        int64_t end;
        if (field.size() > 4 && field.substr(0, 4) == "END=" &&
            nb::parse_count(field.data() + 4, field.size() - 4, &end))
            return end;
        if (semi == std::string_view::npos)
            return -1;
        info.remove_prefix(semi + 1);
    }
}

int64_t end_of(const nb_vcf_t *call, const Columns &c)
{
    const int64_t end = info_end(c.info);
    if (end >= call->pos)
        return end;
    return call->pos + std::max<int64_t>(static_cast<int64_t>(c.ref.size()), 1) - 1;
}

} // namespace

int64_t nb::record_end(const nb_vcf_t *call)
{
    Columns c;
    if (!columns_of(call, &c))
        return call->pos;
    return end_of(call, c);
}

bool nb::variant_stretches(const nb_vcf_t *call, std::vector<Stretch> *out)
{
    out->clear();
    Columns c;
    if (!columns_of(call, &c))
        return false;
    std::string_view alts = c.alt;
    for (;;) {
        const size_t comma = alts.find(',');
        const std::string_view alt = alts.substr(0, comma);
        if (alt.empty() || alt == "*" || alt == ".") {
            // changes nothing
        } else if (alt[0] == '<' || alt.find_first_of("[]") != std::string_view::npos) {
            out->push_back(Stretch{call->pos, end_of(call, c), false});
        } else {
            // Bases both alleles begin with are no change.
            const std::string_view ref = c.ref;
            size_t lead = 0;
            while (lead < ref.size() && lead < alt.size() &&
                   (ref[lead] | 0x20) == (alt[lead] | 0x20))
                lead++;
            const int64_t at = call->pos + static_cast<int64_t>(lead);
            const size_t ref_left = ref.size() - lead, alt_left = alt.size() - lead;
            if (ref_left == 0 && alt_left > 0) {
                // Inserted between the last shared base and the next.
                out->push_back(Stretch{at - 1, at, true});
            } else if (ref_left > 0 && ref_left == alt_left) {
                // A substitution: from the first base that differs to the last.
                size_t last = ref.size();
                while (last > lead && (ref[last - 1] | 0x20) == (alt[last - 1] | 0x20))
                    last--;
                out->push_back(Stretch{at, call->pos + static_cast<int64_t>(last) - 1, false});
            } else if (ref_left > 0) {
                out->push_back(Stretch{at, at + static_cast<int64_t>(ref_left) - 1, false});
            }
        }
        if (comma == std::string_view::npos)
            return true;
        alts.remove_prefix(comma + 1);
    }
}
