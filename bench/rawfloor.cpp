// The first-read floor of bench_stores.py, called through ctypes: one call
// makes a whole pass over the chunk files, so the floor carries no Python
// work per file that the reader does not do either.
#include "rawchunks.h"

extern "C" {

// Every chunk file of paths read and decompressed into out (cap bytes, each
// chunk over the last): 0, or -1 when one cannot be read or decompressed.
__attribute__((visibility("default"))) int kx_raw_files(const char *const *paths, int n,
                                                        unsigned char *out, size_t cap) {
    static std::vector<unsigned char> buf;
    for (int i = 0; i < n; ++i) {
        const unsigned char *src = kx::bench::load_chunk(paths[i], buf);
        if (!src || kx::bench::decompress_chunk(src, out, cap) < 0)
            return -1;
    }
    return 0;
}

// The same for blosc buffers already in memory.
__attribute__((visibility("default"))) int kx_raw_memory(const unsigned char *const *chunks, int n,
                                                         unsigned char *out, size_t cap) {
    for (int i = 0; i < n; ++i)
        if (kx::bench::decompress_chunk(chunks[i], out, cap) < 0)
            return -1;
    return 0;
}
}
