// nb_vcf_index_open and nb_vcf_index_read over a bgzip VCF file and an
// index beside it, both made from the input, whatever the index says:
//
//   line 1         the regions, as -r takes them
//   1 byte         bit 0: the index is CSI (".csi"), else tabix (".tbi")
//   4 bytes        n, little-endian
//   n bytes        the VCF text, written bgzip-compressed
//   the rest       the index, uncompressed, written bgzip-compressed
//
// Both go in compressed by the target, so that mutations reach the
// index's bins and offsets and the calls themselves rather than dying in
// a checksum.  Every open ends in a reader or a refusal with a reason,
// every read ends, and when the index is the one htslib makes for the
// file, the calls are exactly those streaming the text selects.
#include <unistd.h>

#include <htslib/bgzf.h>
#include <htslib/tbx.h>

#include <string>

#include "fuzz_input.h"

// htslib sizes its tables from counts in the index and handles a refused
// allocation; an index that claims billions of bins is then refused as a
// cut-short one is, not an abort of the whole run.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

std::string scratch()
{
    static std::string dir;
    if (dir.empty()) {
        char path[] = "/tmp/fuzz-vcf-region.XXXXXX";
        FUZZ_CHECK(mkdtemp(path) != nullptr);
        dir = path;
    }
    return dir;
}

bool write_bgzf(const std::string &path, const char *bytes, size_t n)
{
    BGZF *fp = bgzf_open(path.c_str(), "w");
    if (fp == nullptr)
        return false;
    bool ok = bgzf_write(fp, bytes, n) == static_cast<ssize_t>(n);
    return bgzf_close(fp) == 0 && ok;
}

std::string read_bgzf(const std::string &path)
{
    std::string text;
    BGZF *fp = bgzf_open(path.c_str(), "r");
    if (fp == nullptr)
        return text;
    char block[4096];
    for (ssize_t n; (n = bgzf_read(fp, block, sizeof block)) > 0;)
        text.append(block, static_cast<size_t>(n));
    (void)bgzf_close(fp);
    return text;
}

// The calls streaming the text selects, each line with its "\n"; *sound
// is false when a line cannot be read (the index may pass it by).
std::string streamed(const std::string &text, nb_regions_t *regions, bool *sound)
{
    *sound = false;
    std::string out;
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (in == nullptr)
        return out;
    nb_vcf_t call;
    nb_vcf_init(&call);
    FILE *header = nb_vcf_read_header(&call, in);
    if (header != nullptr) {
        fclose(header);
        int status;
        while ((status = nb_vcf_read_ss_call(&call, in, 4095)) == NB_RECORD)
            if (nb_regions_has(regions, call.chrom, call.pos))
                out += std::string(call.line.text, call.line.len) + "\n";
        *sound = status == NB_END;
    }
    nb_vcf_free(&call);
    fclose(in);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    const char *nl = static_cast<const char *>(memchr(bytes, '\n', size));
    if (nl == nullptr)
        return 0;
    size_t at = static_cast<size_t>(nl - bytes) + 1;
    if (size - at < 5)
        return 0;
    bool csi = (data[at] & 1) != 0;
    size_t n = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8 |
               static_cast<size_t>(data[at + 3]) << 16 | static_cast<size_t>(data[at + 4]) << 24;
    at += 5;
    if (n > size - at)
        return 0;
    std::string list(bytes, static_cast<size_t>(nl - bytes));
    std::string text(bytes + at, n);
    std::string index(bytes + at + n, size - at - n);

    nb_regions_t *regions = nb_regions_new();
    FUZZ_CHECK(regions != nullptr);
    size_t bad_at, bad_len;
    if (list.find('\0') != std::string::npos ||
        nb_regions_parse(regions, list.c_str(), &bad_at, &bad_len) != NB_RECORD) {
        nb_regions_free(regions);
        return 0;
    }
    const std::string dir = scratch(), path = dir + "/calls.vcf.gz";
    const std::string index_path = path + (csi ? ".csi" : ".tbi");
    const std::string other_path = path + (csi ? ".tbi" : ".csi");
    unlink(other_path.c_str());
    unlink(index_path.c_str());
    FUZZ_CHECK(write_bgzf(path, text.data(), text.size()));
    FUZZ_CHECK(write_bgzf(index_path, index.data(), index.size()));

    // Is this index the one htslib makes for the file?
    const std::string made = dir + "/made";
    unlink(made.c_str());
    bool genuine = tbx_index_build3(path.c_str(), made.c_str(), csi ? 14 : 0, 0,
                                    &tbx_conf_vcf) == 0 &&
                   read_bgzf(made) == index;

    char why[512];
    nb_vcf_index_t *reader = nb_vcf_index_open(path.c_str(), regions, why, sizeof why);
    if (reader == nullptr) {
        // A refusal always gives its reason; the genuine index serves.
        FUZZ_CHECK(why[0] != '\0');
        FUZZ_CHECK(!genuine);
        nb_regions_free(regions);
        return 0;
    }
    FUZZ_CHECK(why[0] == '\0');
    nb_vcf_t call;
    nb_vcf_init(&call);
    std::string out;
    int status;
    size_t reads = 0;
    while ((status = nb_vcf_index_read(reader, &call)) == NB_RECORD) {
        FUZZ_CHECK(++reads <= text.size());
        FUZZ_CHECK(call.line.text[0] != '#');
        FUZZ_CHECK(strlen(call.line.text) == call.line.len);
        FUZZ_CHECK(nb_regions_has(regions, call.chrom, call.pos));
        out += std::string(call.line.text, call.line.len) + "\n";
    }
    FUZZ_CHECK(status == NB_END || call.where.cause[0] != '\0');
    if (status != NB_END)
        out += "error\n";
    // A further read after the end stays at the end.
    if (status == NB_END)
        FUZZ_CHECK(nb_vcf_index_read(reader, &call) == NB_END);
    bool sound = false;
    std::string expected = streamed(text, regions, &sound);
    if (genuine && sound)
        FUZZ_CHECK(out == expected);
    nb_vcf_free(&call);
    nb_vcf_index_close(reader);
    nb_regions_free(regions);
    return 0;
}
