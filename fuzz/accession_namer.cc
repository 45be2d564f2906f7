// accession-namer run whole over an annotation and an ID list, cut from
// the input at a line "~~~~": IDs with and without versions, kind prefixes
// ("gene:"), Names with transcript numbers or dashes of their own, blank
// lines and CRs in the list.  Whatever the data, the program must end with
// a status, lose no memory and touch none it does not own.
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

#define main accession_namer_main
#include "redirect_calls.h"
#include "../programs/accession-namer.cc"
#undef main

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::program::quiet_program_output(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<fuzz::program::Part> parts = fuzz::program::split(data, size, 2);
    for (const auto &part : parts)
        if (!fuzz::program::is_plain(part.bytes, part.len))
            return 0;

    const std::string annotation = fuzz::program::scratch_path("a.gff3");
    const std::string list = fuzz::program::scratch_path("ids.txt");
    fuzz::program::write_file(annotation, parts[0].bytes, parts[0].len);
    fuzz::program::write_file(list, parts[1].bytes, parts[1].len);

    int status = fuzz::program::run(accession_namer_main, {"accession-namer", annotation, list});
    FUZZ_CHECK(status == 0 || status == 65);
    return 0;
}
