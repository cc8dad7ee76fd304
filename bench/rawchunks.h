// Raw blosc decompression of bcolz chunk files: the floor the reader is
// measured against. A file is read the way the reader reads it (open, fstat,
// its 32 header bytes, then the compressed bytes into a buffer reused from
// call to call) and decompressed by libblosc on the calling thread.
#pragma once

#include <blosc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace kx::bench {

// The blosc buffer of the chunk file at path, read into buf; nullptr when the
// file cannot be read whole.
inline const unsigned char *load_chunk(const char *path, std::vector<unsigned char> &buf) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    const unsigned char *got = nullptr;
    struct stat st;
    unsigned char h[32];
    if (::fstat(fd, &st) == 0 && st.st_size >= 32 &&
        ::pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h)) {
        const size_t size = static_cast<size_t>(st.st_size) - 16;
        if (buf.size() < size)
            buf.resize(size);
        if (::pread(fd, buf.data(), size, 16) == static_cast<ssize_t>(size))
            got = buf.data();
    }
    ::close(fd);
    return got;
}

// Decompresses one blosc buffer into out, which holds cap bytes: the number of
// bytes written, or -1 when they would not fit or blosc fails.
inline long decompress_chunk(const unsigned char *src, unsigned char *out, size_t cap) {
    size_t nbytes = 0, cbytes = 0, blocksize = 0;
    blosc_cbuffer_sizes(src, &nbytes, &cbytes, &blocksize);
    if (nbytes > cap)
        return -1;
    const int got = blosc_decompress_ctx(src, out, nbytes, 1);
    return got == static_cast<int>(nbytes) ? got : -1;
}

} // namespace kx::bench
