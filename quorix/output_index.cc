// The index written with the -o file (--write-index): a bgzip VCF takes a
// tabix index (.tbi, or .csi when asked: a .tbi holds positions up to
// 2^29 only), a bgzip FASTA or FASTQ the .fai and .gzi of samtools faidx.
// htslib builds them from the finished file, closed and synced under its
// hidden name, so they are the bytes tabix or samtools faidx would write
// afterwards; output_file.cc gives them hidden names of their own and
// renames them into place before the file, all together or none.
#include "hts_quiet.h"
#include "output_file_internal.h"
#include "quorix.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <strings.h>
#include <sys/stat.h>

#include <htslib/bgzf.h>
#include <htslib/faidx.h>
#include <htslib/tbx.h>

namespace quorix {

namespace {

enum class IndexKind { none, tbi, csi, faidx };

IndexKind chosen = IndexKind::none;

// Whether name ends with suffix, in any case.
bool ends_with(const std::string &name, const char *suffix)
{
    size_t n = strlen(suffix);
    return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, suffix) == 0;
}

// The name without its BGZF extension, or "" when it has none.
std::string without_bgzf(const std::string &name)
{
    for (const char *ext : {".gz", ".bgz"})
        if (ends_with(name, ext))
            return name.substr(0, name.size() - strlen(ext));
    return "";
}

bool names_sequences(const std::string &stem)
{
    for (const char *ext : {".fa", ".fasta", ".fna", ".fq", ".fastq"})
        if (ends_with(stem, ext))
            return true;
    return false;
}

// Whether the BGZF file at path holds no text: faidx refuses such a file,
// though its index is plain (no records, no blocks past the first).
// -1 when it cannot be read.
int holds_no_text(const char *path)
{
    BGZF *in = bgzf_open(path, "r");
    if (in == nullptr)
        return -1;
    int c = bgzf_getc(in);
    bgzf_close(in);
    return c == -1 ? 1 : c < -1 ? -1 : 0;
}

// Writes n bytes to the file at path, replacing what it holds.  0 or -1.
int write_bytes(const char *path, const char *bytes, size_t n)
{
    FILE *out = fopen(path, "wb");
    if (out == nullptr)
        return -1;
    bool written = fwrite(bytes, 1, n, out) == n;
    return fclose(out) == 0 && written ? 0 : -1;
}

}  // namespace

int choose_index(const char *name, const char *kind)
{
    chosen = IndexKind::none;
    if (kind == nullptr)
        return 0;
    const char *program = qx_program();
    bool tabix_kind = strcmp(kind, "tbi") == 0 || strcmp(kind, "csi") == 0;
    if (*kind != '\0' && !tabix_kind) {
        qx_message("%s: Invalid index kind: %s (tbi or csi)\n", program, kind);
        return -1;
    }
    std::string stem = name != nullptr && strcmp(name, "-") != 0 ? without_bgzf(name) : "";
    if (stem.empty()) {
        qx_message("%s: --write-index needs -o with a BGZF file name (.gz or .bgz), "
                   "such as calls.vcf.gz or genome.fa.gz\n",
                   program);
        return -1;
    }
    // The index is renamed into place beside the file: a device or a pipe
    // has no place to be beside.
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        qx_message("%s: --write-index needs -o to name a regular file: %s is not one\n",
                   program, name);
        return -1;
    }
    if (ends_with(stem, ".vcf")) {
        chosen = strcmp(kind, "csi") == 0 ? IndexKind::csi : IndexKind::tbi;
        return 0;
    }
    if (names_sequences(stem)) {
        if (tabix_kind) {
            qx_message("%s: --write-index=%s is for VCF: %s takes a .fai and a .gzi "
                       "(--write-index alone)\n",
                       program, kind, name);
            return -1;
        }
        chosen = IndexKind::faidx;
        return 0;
    }
    qx_message("%s: --write-index cannot index %s: it indexes .vcf.gz (tabix) and "
               ".fa.gz, .fasta.gz, .fna.gz, .fq.gz, .fastq.gz (faidx), or .bgz for .gz\n",
               program, name);
    return -1;
}

int index_names(const std::string &path, std::string names[kMostIndexFiles])
{
    switch (chosen) {
    case IndexKind::none:
        return 0;
    case IndexKind::tbi:
        names[0] = path + ".tbi";
        return 1;
    case IndexKind::csi:
        names[0] = path + ".csi";
        return 1;
    case IndexKind::faidx:
        names[0] = path + ".gzi";
        names[1] = path + ".fai";
        return 2;
    }
    return 0;
}

int build_index(const char *data, const char *const paths[], std::string *why)
{
    // htslib's view of a file it cannot index stays off standard error:
    // the program says what is wrong once, in its own words.
    hts_quiet::Hold quiet;
    errno = 0;
    if (chosen == IndexKind::tbi || chosen == IndexKind::csi) {
        // min_shift 14 is tabix's own for a .csi; 0 asks for a .tbi.  The
        // reading is in this thread: parsing the lines is the work, and
        // helpers that decompress gain nothing on it.
        int min_shift = chosen == IndexKind::csi ? 14 : 0;
        if (tbx_index_build3(data, paths[0], min_shift, 0, &tbx_conf_vcf) == 0)
            return 0;
        // htslib leaves errno alone when the text is at fault.
        if (errno == ERANGE)
            *why = "a position is past 2^29, beyond what a .tbi holds (--write-index=csi holds it)";
        else if (errno != 0)
            *why = strerror(errno);
        else
            *why = "the calls are not sorted by chromosome and position, as tabix needs";
        return -1;
    }
    int empty = holds_no_text(data);
    if (empty == 1) {
        // What faidx would make of it: no records, and no block to list.
        static const char kNoBlocks[8] = {};
        if (write_bytes(paths[0], kNoBlocks, sizeof kNoBlocks) == 0 &&
            write_bytes(paths[1], "", 0) == 0)
            return 0;
    } else if (empty == 0 && fai_build3(data, paths[1], paths[0]) == 0) {
        return 0;
    }
    if (errno != 0)
        *why = strerror(errno);
    else
        *why = "faidx cannot index its records (each needs sequence lines of one length, "
               "the last no longer than the rest)";
    return -1;
}

void forget_index()
{
    chosen = IndexKind::none;
}

}  // namespace quorix
