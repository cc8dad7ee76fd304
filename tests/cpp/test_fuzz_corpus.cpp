// Replays the fuzz seeds and the kept fuzz corpus (past findings included)
// through the fuzz harness: each input is an Error or a clean read.
#include "fuzz_harness.h"
#include "writer.h"

#include <dirent.h>
#include <gtest/gtest.h>

using namespace kx::bcolz::testing;

TEST(FuzzCorpus, ReplaysWithoutFindings) {
    std::vector<std::string> inputs = fuzz_seeds();
    const std::string dir = KX_SOURCE_DIR "/tests/cpp/fuzz_corpus";
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                inputs.push_back(read_file(dir + "/" + e->d_name));
        ::closedir(d);
    }
    TempDir tmp;
    for (const std::string &in : inputs)
        fuzz_one(reinterpret_cast<const uint8_t *>(in.data()), in.size(), tmp.path());
}
