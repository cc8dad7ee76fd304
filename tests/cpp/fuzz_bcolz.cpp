// libFuzzer entry point of the bcolz reader (built by scripts/fuzz.sh).
// KX_FUZZ_WRITE_SEEDS=dir writes the seed inputs into dir and exits.
#include "fuzz_harness.h"
#include "writer.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace kx::bcolz::testing;

namespace {
std::unique_ptr<TempDir> workdir;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *dir = std::getenv("KX_FUZZ_WRITE_SEEDS")) {
        make_dirs(dir);
        int k = 0;
        for (const std::string &s : fuzz_seeds())
            write_file(std::string(dir) + "/seed" + std::to_string(k++), s);
        std::exit(0);
    }
    workdir = std::make_unique<TempDir>();
    std::atexit([] { workdir.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_one(data, size, workdir->path());
    return 0;
}
