/*
 * Turns one flat byte string into a table directory with two columns and reads it through the
 * bcolz reader. fuzz_files fixes which files exist and in what order; fuzz_input joins file
 * contents in that order with kFuzzSeparator, and fuzz_one splits an input the same way and writes
 * the parts to disk. fuzz_seeds builds real tables and flattens them into starting inputs. The
 * reader's Error is the expected answer to bad data and is swallowed, so a crash or any other
 * exception is what stands out.
 */
#include "fuzz_harness.h"

#include "bcolz/bcolz.h"
#include "rows.h"
#include "writer.h"

#include <unistd.h>

#include <algorithm>

namespace kx::bcolz::testing {

namespace {
// Enough for the largest seed layout, 256 rows in chunks of 64; files of later chunks are neither
// collected nor written.
constexpr int kChunkFiles = 4;
// Reads are skipped past these sizes so that a table claiming billions of rows
// tests the checks, not the machine's memory.
constexpr int64_t kMaxReadBytes = 8 << 20;
constexpr int64_t kMaxChunkBytes = 4 << 20;

void exercise(const CArray &c) {
    const int64_t n = c.size(), A = static_cast<int64_t>(c.dtype().itemsize);
    (void)c.dtype().numpy_str();
    (void)c.attrs().size();
    // chunklen comes from the input, so it is checked before any read is tried.
    if (c.chunklen() * A > kMaxChunkBytes)
        return;
    const int64_t L = c.chunklen();
    // For n = 200 and L = 64 these are 0-200, 0-1, 199-200, 66-133, 63-65 across the first chunk
    // boundary, and 134-200, more than a chunk back from the end. The clamps keep the ranges of an
    // empty table at 0-0 for a positive L.
    std::vector<std::pair<int64_t, int64_t>> ranges = {{0, n},
                                                       {0, std::min<int64_t>(n, 1)},
                                                       {std::max<int64_t>(n - 1, 0), n},
                                                       {n / 3, 2 * n / 3},
                                                       {std::min(n, L - 1), std::min(n, L + 1)},
                                                       {std::max<int64_t>(0, n - L - 2), n}};
    for (auto [s, e] : ranges) {
        if ((e - s) * A > kMaxReadBytes)
            continue;
        // The extra byte gives an empty range a valid, non-null pointer too.
        std::vector<unsigned char> out(static_cast<size_t>((e - s) * A) + 1);
        try {
            c.read(s, e, out.data());
        } catch (const Error &) {
        }
    }
}
} // namespace

const std::vector<std::string> &fuzz_files() {
    // Built once: 2 table files and 7 for each column make 16 parts. The order is the input
    // format, so changing it gives every saved input another meaning.
    static const std::vector<std::string> files = [] {
        std::vector<std::string> f = {"__rootdirs__", "__attrs__"};
        for (const char *col : {"c0", "c1"}) {
            for (const char *m : {"/meta/storage", "/meta/sizes", "/__attrs__"})
                f.push_back(std::string(col) + m);
            for (int k = 0; k < kChunkFiles; ++k)
                f.push_back(std::string(col) + "/data/__" + std::to_string(k) + ".blp");
        }
        return f;
    }();
    return files;
}

std::string fuzz_input(const std::vector<std::string> &contents) {
    std::string out;
    for (size_t k = 0; k < contents.size(); ++k) {
        // Separators stand between parts only, so 16 parts have 15, and an empty part shows as two
        // separators in a row.
        if (k)
            out += kFuzzSeparator;
        out += contents[k];
    }
    return out;
}

std::vector<std::string> fuzz_seeds() {
    struct Layout {
        const char *d0;
        const char *d1;
        int64_t rows, l0, l1;
        const char *cname;
        int shuffle;
    };
    const Layout layouts[] = {
        {"uint32", "float64", 200, 64, 100, "lz4", 1}, // leftovers in both
        {"<u4", "<i8", 256, 64, 128, "blosclz", 2},    // full chunks only
        {"|S6", "bool", 90, 32, 30, "zlib", 0},
        {"int16", "float32", 40, 64, 16, "zstd", 1}, // a lone leftover
        {"uint64", "int8", 0, 64, 64, "lz4", 1},     // empty
    };
    std::vector<std::string> seeds;
    for (const Layout &l : layouts) {
        TempDir tmp;
        std::vector<Column> cols;
        int salt = 0;
        for (auto [name, dtype, chunklen] :
             {std::tuple<const char *, const char *, int64_t>{"c0", l.d0, l.l0},
              {"c1", l.d1, l.l1}}) {
            Column c;
            c.name = name;
            c.dtype = dtype;
            c.itemsize = DType::parse(dtype).itemsize;
            c.data = encode_rows(DType::parse(dtype), 0, l.rows, salt++);
            c.chunklen = chunklen;
            c.cname = l.cname;
            c.shuffle = l.shuffle;
            cols.push_back(c);
        }
        // Splits the rows between two ids at the middle: 200 rows give [0, 100] and [100, 200].
        write_ctable(tmp / "t", cols,
                     "{\"line_map\": {\"000001.XSHE\": [0, " + std::to_string(l.rows / 2) +
                         "], \"000002.XSHG\": [" + std::to_string(l.rows / 2) + ", " +
                         std::to_string(l.rows) + "]}}");
        std::vector<std::string> contents;
        for (const std::string &f : fuzz_files()) {
            // Each file must add exactly one entry, even if it is absent; otherwise the later
            // parts would land in the wrong files. fuzz_one writes such an entry as an empty file,
            // not as a missing one.
            try {
                contents.push_back(read_file(tmp / ("t/" + f)));
            } catch (const std::exception &) {
                contents.push_back(""); // a chunk the layout does not have
            }
        }
        seeds.push_back(fuzz_input(contents));
    }
    return seeds;
}

void fuzz_one(const uint8_t *data, size_t size, const std::string &workdir) {
    const std::string root = workdir + "/t";
    const auto &files = fuzz_files();
    make_dirs(root + "/c0/meta");
    make_dirs(root + "/c0/data");
    make_dirs(root + "/c1/meta");
    make_dirs(root + "/c1/data");
    std::string_view in(reinterpret_cast<const char *>(data), size);
    for (size_t k = 0; k < files.size(); ++k) {
        // The directory is reused from input to input. Unlinking before the test below keeps a
        // file of the previous input from standing in for a missing part, which would make results
        // depend on run order.
        const std::string path = root + "/" + files[k];
        ::unlink(path.c_str());
        // Null data means that no parts are left, unlike an empty part: an input ending in a
        // separator still writes one more, empty file.
        if (in.data() == nullptr)
            continue; // fewer parts than files: the rest are missing
        // Without a further separator the part is all the rest. Text after the last file's part is
        // ignored.
        size_t cut = in.find(kFuzzSeparator);
        std::string_view part = in.substr(0, cut);
        write_file(path, std::string(part));
        in = cut == std::string_view::npos ? std::string_view()
                                           : in.substr(cut + kFuzzSeparator.size());
    }
    try {
        CTable t(root);
        for (size_t k = 0; k < t.names().size(); ++k)
            exercise(t.column(k));
    } catch (const Error &) {
    }
    // Opens the second column on its own in a separate try, so the array reader is reached even
    // when the table as a whole is refused.
    try {
        CArray a(root + "/c1");
        exercise(a);
    } catch (const Error &) {
    }
}

} // namespace kx::bcolz::testing
