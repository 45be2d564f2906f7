// qx_fopen on a compressed file of any content: the file is given the
// format's magic bytes (when it does not begin with them already) so that
// the decoder for QX_FUZZ_FORMAT is the one exercised, then read to its end
// by fread and getc.  It must end or fail with an error (EIO, or ENOMEM)
// whose cause qx_stream_fault names, never crash or run on.  Then seeks to
// offsets that the input picks, back and forth, must read the text that
// the forward read gave there; in a damaged file they must only not crash
// (what a decoder makes of damaged data before it notices may differ from
// one read to the next).
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fuzz_input.h"
#include "quorix.h"

namespace {

#define QX_FUZZ_MAGIC_gzip "\x1f\x8b"
#define QX_FUZZ_MAGIC_bzip2 "BZh"
#define QX_FUZZ_MAGIC_xz "\xfd" "7zXZ"
#define QX_FUZZ_MAGIC_zstd "\x28\xb5\x2f\xfd"
#define QX_FUZZ_MAGIC_OF(f) QX_FUZZ_MAGIC_##f
#define QX_FUZZ_MAGIC(f) QX_FUZZ_MAGIC_OF(f)

const std::string magic = QX_FUZZ_MAGIC(QX_FUZZ_FORMAT);

std::string scratch_path()
{
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/qx-fuzz-" + std::to_string(getpid());
}

} // namespace

// A zstd frame may ask for a 2 GiB window, which the decoder allocates at
// once as `zstd -d --long=31` does (untouched pages, not memory in use):
// libFuzzer's malloc limit, the RSS limit unless given, is raised past it.
// Given first, so that a limit on the command line still wins.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static char limit[] = "-malloc_limit_mb=2560";
    fuzz::prepend_flag(argc, argv, limit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = scratch_path();
    FILE *file = fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    if (size < magic.size() || memcmp(data, magic.data(), magic.size()) != 0)
        fwrite(magic.data(), 1, magic.size(), file);
    fwrite(data, 1, size, file);
    FUZZ_CHECK(fclose(file) == 0);

    errno = 0;
    FILE *stream = qx_fopen(path.c_str(), "r");
    FUZZ_CHECK(stream != nullptr);
    // Half the inputs by large reads, half byte by byte.  The first MiB of
    // text is kept for the seeks (a small input can decode to gigabytes).
    static char buffer[1 << 16];
    constexpr std::size_t kept_max = 1 << 20;
    std::string kept;
    std::size_t got;
    if (size % 2 == 0) {
        while ((got = fread(buffer, 1, sizeof buffer, stream)) > 0) {
            kept.append(buffer, std::min(got, kept_max - std::min(kept.size(), kept_max)));
            if (got < sizeof buffer)
                break;
        }
    } else {
        int c;
        while ((c = getc(stream)) != EOF)
            if (kept.size() < kept_max)
                kept += static_cast<char>(c);
    }
    FUZZ_CHECK(feof(stream) || ferror(stream));
    // A decoding failure always has a cause in words, sound data none.
    FUZZ_CHECK((qx_stream_fault(stream) != nullptr) == (ferror(stream) != 0));
    const bool failed = ferror(stream) != 0;
    if (failed) {
        FUZZ_CHECK(errno == EIO || errno == ENOMEM);
        // Once failed, the stream stays failed or at its end.
        FUZZ_CHECK(getc(stream) == EOF);
    }

    // Seeks, to offsets the input's first bytes pick.
    for (std::size_t i = 0; i < 4 && i < size; ++i) {
        const std::size_t at = kept.empty() ? 0 : data[i] * 7919u % (kept.size() + 1);
        clearerr(stream);
        FUZZ_CHECK(fseeko(stream, static_cast<off_t>(at), SEEK_SET) == 0);
        FUZZ_CHECK(ftello(stream) == static_cast<off_t>(at));
        got = fread(buffer, 1, 4096, stream);
        if (failed)
            continue;
        // Sound text is there in full (past the first MiB, at least that).
        const std::size_t there = kept.size() - at;
        const std::size_t whole = std::min<std::size_t>(4096, there);
        FUZZ_CHECK(kept.size() == kept_max ? got >= whole : got == whole);
        FUZZ_CHECK(memcmp(buffer, kept.data() + at, whole) == 0);
    }
    FUZZ_CHECK(qx_fclose(stream) == 0);
    unlink(path.c_str());
    return 0;
}
