// Replays saved inputs through a fuzz target, without libFuzzer: every
// file named, and every file in a directory named, is one call of the
// target, in name order.  Built with g++ and AddressSanitizer by
// fuzz/replay.sh for the test command, so that the corpora's inputs (the
// seeds and every fault found and fixed) keep passing between fuzzing runs.
#include <sanitizer/lsan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

// The arguments as the target's set-up left them: it may put flags before
// them in an array of its own, which lives as long as the process.
static char **arguments;

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    arguments = argv;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        const char *arg = arguments[i];
        // Flags are libFuzzer's; the one that matters here turns off the
        // leak check for a target whose program keeps its records on purpose.
        if (arg[0] == '-') {
            if (strcmp(arg, "-detect_leaks=0") == 0)
                __lsan_disable();
            continue;
        }
        std::filesystem::path path(arg);
        if (std::filesystem::is_directory(path)) {
            std::vector<std::string> files;
            for (const auto &entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file())
                    files.push_back(entry.path().string());
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else {
            inputs.push_back(path.string());
        }
    }
    for (const std::string &name : inputs) {
        std::ifstream in(name, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) {
            fprintf(stderr, "replay: cannot read %s\n", name.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    fprintf(stderr, "replay: %zu inputs passed\n", inputs.size());
    return 0;
}
