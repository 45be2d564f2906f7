// The names a genome's records go by, for messages that say what the
// genome holds when a seqid is not among them.
#include <cstdio>
#include <cstring>

#include "genome_internal.h"

size_t nb_genome_first_names(const nb_genome_t *genome, size_t count, char *text, size_t size)
{
    size_t used = 0;
    if (size > 0)
        text[0] = '\0';
    for (size_t r = 0; r < genome->records.size() && size > 0; r++) {
        const char *name = genome->records[r].name->c_str();
        int n = r == count ? snprintf(text + used, size - used, ", ...")
                           : snprintf(text + used, size - used, "%s%s", r > 0 ? ", " : "", name);
        // A name cut short is no help: end the list before it.
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            text[used] = '\0';
            break;
        }
        used += static_cast<size_t>(n);
        if (r == count)
            break;
    }
    return genome->records.size();
}
