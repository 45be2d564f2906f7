// feature-slice run whole over an annotation, a genome and, when given, the
// genome's .fai index, all cut from the input at lines "~~~~".  The first
// byte picks the feature type and search key; a walk of child features
// (genes, transcripts, their exons, "###" and records that end a walk)
// follows every match of "gene" or "transcript".  Whatever the data, the
// program must end with a status, lose no memory and touch none it does
// not own.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "norbel.h"
#include "program_harness.h"
#include "quorix.h"

namespace {

// The gene's Name, copied as the description of what follows it, is the
// one block the program keeps until it ends.
bool is_name_copy(const char *copied)
{
    const auto &features = fuzz::program::held().features;
    return !features.empty() && copied == features.front()->feature_name;
}

} // namespace

#define main feature_slice_main
#include "redirect_calls.h"
#include "../programs/feature-slice.cc"
#undef main

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::program::quiet_program_output(argc, argv);
    fuzz::program::held().kept_by_design = is_name_copy;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Only "gene" and "transcript" walk children; the others test the
    // plain matching (case-insensitive type, a key anywhere in column 9).
    static const char *const types[] = {"gene", "gene", "gene", "transcript",
                                        "transcript", "mRNA", "GENE", "exon"};
    static const char *const keys[] = {"ID=", "Name=", "Parent=", "", "Name=a;", "gene", ";", "="};
    if (size < 1)
        return 0;
    const char *type = types[data[0] & 7];
    const char *key = keys[(data[0] >> 3) & 7];
    std::vector<fuzz::program::Part> parts = fuzz::program::split(data + 1, size - 1, 3);
    for (const auto &part : parts)
        if (!fuzz::program::is_plain(part.bytes, part.len))
            return 0;

    const std::string annotation = fuzz::program::scratch_path("a.gff3");
    const std::string genome = fuzz::program::scratch_path("g.fa");
    const std::string index = fuzz::program::scratch_path("g.fa.fai");
    fuzz::program::write_file(annotation, parts[0].bytes, parts[0].len);
    fuzz::program::write_file(genome, parts[1].bytes, parts[1].len);
    // Written after the genome, so that it is not older and is used.
    if (parts[2].len > 0)
        fuzz::program::write_file(index, parts[2].bytes, parts[2].len);
    else
        unlink(index.c_str());

    int status = fuzz::program::run(feature_slice_main,
                                    {"feature-slice", annotation, genome, type, key});
    FUZZ_CHECK(status == 0 || status == 65);
    return 0;
}
