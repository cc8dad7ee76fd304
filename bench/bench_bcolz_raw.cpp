// Whole-table reads through the bcolz reader against raw blosc decompression of
// the same chunk files, side by side in one run.
//
//   bench_bcolz_raw <ctable dir> [repeats]
//
// raw (memory): every chunk file already in memory, blosc_decompress_ctx of each
//               into its place; the floor no reader can beat.
// raw (files):  the same with each file opened and read per pass, as a reader must.
// reader:       CTable::column(k).read_all for every column.
// reader, line map: every instrument's rows of every column, one read per range.
#include "bcolz/bcolz.h"

#include <blosc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using kx::bcolz::CArray;
using kx::bcolz::CTable;

namespace {

double best_seconds(int repeats, const std::function<void()> &fn) {
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

std::string chunk_path(const CArray &c, int64_t i) {
    return c.path() + "/data/__" + std::to_string(i) + ".blp";
}

std::string slurp(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    struct stat st;
    ::fstat(fd, &st);
    std::string s(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::read(fd, s.data() + done, s.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return s;
}

int64_t nchunks(const CArray &c) { return (c.size() + c.chunklen() - 1) / c.chunklen(); }

// Decompresses one chunk file's blosc buffer into out, checking the size.
void decompress(const std::string &file, unsigned char *out, size_t want) {
    const unsigned char *src = reinterpret_cast<const unsigned char *>(file.data()) + 16;
    size_t nbytes = 0, cbytes = 0, blocksize = 0;
    blosc_cbuffer_sizes(src, &nbytes, &cbytes, &blocksize);
    if (nbytes != want) {
        std::fprintf(stderr, "unexpected chunk size\n");
        std::exit(1);
    }
    if (blosc_decompress_ctx(src, out, nbytes, 1) != static_cast<int>(nbytes)) {
        std::fprintf(stderr, "decompression failed\n");
        std::exit(1);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <ctable dir> [repeats]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;

    const double open_s = best_seconds(repeats, [&] { CTable t(root); });
    CTable t(root);
    const size_t ncols = t.names().size();
    std::vector<std::vector<unsigned char>> out(ncols);
    std::vector<std::vector<std::string>> files(ncols);
    size_t total = 0, compressed = 0, chunks = 0;
    for (size_t k = 0; k < ncols; ++k) {
        const CArray &c = t.column(k);
        out[k].assign(static_cast<size_t>(c.size()) * c.dtype().itemsize, 1); // touched
        total += out[k].size();
        for (int64_t i = 0; i < nchunks(c); ++i) {
            files[k].push_back(slurp(chunk_path(c, i)));
            compressed += files[k].back().size();
            ++chunks;
        }
    }

    auto chunk_bytes = [&](const CArray &c, int64_t i) {
        return static_cast<size_t>(std::min(c.chunklen(), c.size() - i * c.chunklen())) *
               c.dtype().itemsize;
    };
    const double raw_mem = best_seconds(repeats, [&] {
        for (size_t k = 0; k < ncols; ++k) {
            const CArray &c = t.column(k);
            for (int64_t i = 0; i < nchunks(c); ++i)
                decompress(files[k][i], out[k].data() + i * c.chunklen() * c.dtype().itemsize,
                           chunk_bytes(c, i));
        }
    });
    const double raw_files = best_seconds(repeats, [&] {
        for (size_t k = 0; k < ncols; ++k) {
            const CArray &c = t.column(k);
            for (int64_t i = 0; i < nchunks(c); ++i)
                decompress(slurp(chunk_path(c, i)),
                           out[k].data() + i * c.chunklen() * c.dtype().itemsize,
                           chunk_bytes(c, i));
        }
    });
    std::vector<std::vector<unsigned char>> expect = out;
    const double reader = best_seconds(repeats, [&] {
        for (size_t k = 0; k < ncols; ++k)
            t.column(k).read_all(out[k].data());
    });
    if (out != expect) {
        std::fprintf(stderr, "reader and raw decompression disagree\n");
        return 1;
    }

    // Per-instrument reads, as the day-bar store makes them.
    std::vector<std::pair<int64_t, int64_t>> ranges;
    if (const kx::bcolz::Json *lm = t.attrs().find("line_map")) {
        for (const auto &[code, r] : lm->as_object()) {
            int64_t s = r.as_array()[0].as_int(), e = std::min(r.as_array()[1].as_int(), t.size());
            if (s < e)
                ranges.emplace_back(s, e);
        }
    }
    double by_range = 0;
    if (!ranges.empty()) {
        by_range = best_seconds(repeats, [&] {
            for (size_t k = 0; k < ncols; ++k) {
                const CArray &c = t.column(k);
                const size_t A = c.dtype().itemsize;
                for (auto [s, e] : ranges)
                    c.read(s, e, out[k].data() + s * A);
            }
        });
        if (out != expect) {
            std::fprintf(stderr, "range reads disagree\n");
            return 1;
        }
    }

    const double mb = static_cast<double>(total) / 1e6;
    std::printf("table %s: %lld rows, %zu columns, %zu chunk files, %.1f MB raw, %.1f MB on disk\n",
                root.c_str(), static_cast<long long>(t.size()), ncols, chunks, mb,
                static_cast<double>(compressed) / 1e6);
    std::printf("  open (metadata and line map)   %10.2f ms\n", open_s * 1e3);
    std::printf("  %-30s %10s %10s %10s\n", "whole table, single thread", "ms", "MB/s", "vs raw");
    auto row = [&](const char *label, double s) {
        std::printf("  %-30s %10.2f %10.0f %9.2fx\n", label, s * 1e3, mb / s, s / raw_mem);
    };
    row("raw blosc (chunks in memory)", raw_mem);
    row("raw blosc (chunk files)", raw_files);
    row("reader read_all", reader);
    if (!ranges.empty()) {
        std::printf("  reader by line map (%zu ranges per column)\n", ranges.size());
        row("  every range of every column", by_range);
    }
    std::printf("  reader / raw (files): %.2fx; reader / raw (memory): %.2fx\n", reader / raw_files,
                reader / raw_mem);
    return 0;
}
