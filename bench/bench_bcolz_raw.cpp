// Whole-table reads through the bcolz reader against raw blosc decompression of
// the same chunk files, side by side in one run: the sides take turns within
// each round (the order reversed every other round), and every ratio is the
// raw side's time over the reader's for that round, so above 1 the reader is
// faster; min and median over the rounds are printed.
//
//   bench_bcolz_raw <ctable dir> [rounds]
//
// raw (memory): every chunk file already in memory, blosc_decompress_ctx of each
//               into its place; the floor no reader can beat.
// raw (files):  the same with each file opened and read per pass the way the
//               reader reads it (its headers, then the compressed bytes into a
//               reused buffer).
// reader:       CTable::column(k).read_all for every column.
// reader, line map: every instrument's rows of every column, one read per range.
#include "bcolz/bcolz.h"
#include "rawchunks.h"

#include <sys/stat.h>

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

// Seconds of each side per round; side k runs once in every round.
std::vector<std::vector<double>> alternate(int rounds,
                                           const std::vector<std::function<void()>> &sides) {
    std::vector<std::vector<double>> times(sides.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t j = 0; j < sides.size(); ++j) {
            const size_t k = r % 2 == 0 ? j : sides.size() - 1 - j;
            auto t0 = std::chrono::steady_clock::now();
            sides[k]();
            auto t1 = std::chrono::steady_clock::now();
            times[k].push_back(std::chrono::duration<double>(t1 - t0).count());
        }
    }
    return times;
}

double least(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Per-round ratios raw / reader.
std::vector<double> ratios(const std::vector<double> &raw, const std::vector<double> &reader) {
    std::vector<double> out;
    for (size_t r = 0; r < raw.size(); ++r)
        out.push_back(raw[r] / reader[r]);
    return out;
}

std::string chunk_path(const CArray &c, int64_t i) {
    return c.path() + "/data/__" + std::to_string(i) + ".blp";
}

// The chunk file read as the reader reads it, or the end of the program.
const unsigned char *load(const std::string &path, std::vector<unsigned char> &buf) {
    const unsigned char *p = kx::bench::load_chunk(path.c_str(), buf);
    if (!p) {
        std::fprintf(stderr, "%s: cannot read the chunk file\n", path.c_str());
        std::exit(1);
    }
    return p;
}

std::string slurp(const std::string &path) {
    std::vector<unsigned char> buf;
    const unsigned char *p = load(path, buf);
    struct stat st;
    ::stat(path.c_str(), &st);
    std::string s(16, '\0');
    s.append(reinterpret_cast<const char *>(p), static_cast<size_t>(st.st_size) - 16);
    return s;
}

int64_t nchunks(const CArray &c) { return (c.size() + c.chunklen() - 1) / c.chunklen(); }

// Decompresses one blosc buffer into out, checking the size.
void decompress(const unsigned char *src, unsigned char *out, size_t want) {
    if (kx::bench::decompress_chunk(src, out, want) != static_cast<long>(want)) {
        std::fprintf(stderr, "decompression failed or an unexpected chunk size\n");
        std::exit(1);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <ctable dir> [rounds]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;

    const double open_s = least(alternate(rounds, {[&] { CTable t(root); }})[0]);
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
    auto place = [&](size_t k, int64_t i) {
        const CArray &c = t.column(k);
        return out[k].data() + static_cast<size_t>(i * c.chunklen()) * c.dtype().itemsize;
    };
    auto raw_mem = [&] {
        for (size_t k = 0; k < ncols; ++k)
            for (int64_t i = 0; i < nchunks(t.column(k)); ++i)
                decompress(reinterpret_cast<const unsigned char *>(files[k][i].data()) + 16,
                           place(k, i), chunk_bytes(t.column(k), i));
    };
    std::vector<unsigned char> buf;
    auto raw_files = [&] {
        for (size_t k = 0; k < ncols; ++k)
            for (int64_t i = 0; i < nchunks(t.column(k)); ++i)
                decompress(load(chunk_path(t.column(k), i), buf), place(k, i),
                           chunk_bytes(t.column(k), i));
    };
    auto reader = [&] {
        for (size_t k = 0; k < ncols; ++k)
            t.column(k).read_all(out[k].data());
    };
    raw_mem();
    const std::vector<std::vector<unsigned char>> expect = out;
    reader();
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
    // On a table of its own: the ranges leave each column's last chunk in the
    // reader's cache, which read_all would then copy instead of decompressing.
    CTable ranged(root);
    auto by_range = [&] {
        for (size_t k = 0; k < ncols; ++k) {
            const CArray &c = ranged.column(k);
            const size_t A = c.dtype().itemsize;
            for (auto [s, e] : ranges)
                c.read(s, e, out[k].data() + static_cast<size_t>(s) * A);
        }
    };
    std::vector<std::function<void()>> sides = {raw_mem, raw_files, reader};
    if (!ranges.empty())
        sides.push_back(by_range);
    const auto times = alternate(rounds, sides);
    if (out != expect) {
        std::fprintf(stderr, "range reads disagree\n");
        return 1;
    }

    const double mb = static_cast<double>(total) / 1e6;
    std::printf("table %s: %lld rows, %zu columns, %zu chunk files, %.1f MB raw, %.1f MB on disk\n",
                root.c_str(), static_cast<long long>(t.size()), ncols, chunks, mb,
                static_cast<double>(compressed) / 1e6);
    std::printf("  open (metadata and line map)   %10.2f ms\n", open_s * 1e3);
    std::printf("  whole table, single thread, best of %d rounds\n", rounds);
    std::printf("  %-34s %9s %8s\n", "side", "ms", "MB/s");
    const char *labels[] = {"raw blosc, chunks in memory", "raw blosc, chunk files",
                            "reader read_all", "reader, every line-map range"};
    for (size_t k = 0; k < sides.size(); ++k)
        std::printf("  %-34s %9.2f %8.0f\n", labels[k], least(times[k]) * 1e3,
                    mb / least(times[k]));
    std::printf("  ratio = raw time / reader time per round (above 1: reader faster)\n");
    std::printf("  %-44s %9s %9s\n", "case", "ratio min", "median");
    auto row = [&](const char *label, size_t raw, size_t ours) {
        const auto r = ratios(times[raw], times[ours]);
        std::printf("  %-44s %8.2fx %8.2fx\n", label, least(r), median(r));
    };
    row("read_all vs raw chunk files (same reads)", 1, 2);
    row("read_all vs raw chunks in memory (floor)", 0, 2);
    if (!ranges.empty())
        row("line-map ranges vs raw chunk files", 1, 3);
    return 0;
}
