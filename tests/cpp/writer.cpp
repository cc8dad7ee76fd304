/*
 * Writes columns of raw bytes to disk as bcolz directories and provides the file helpers the tests
 * need for that. A table is written column by column; each column is cut into runs of rows, and
 * each run is compressed into its own chunk file before the JSON metadata that describes them is
 * written. Directories are made first, because the file writer does not create them. Most failures
 * surface as std::runtime_error.
 */
#include "writer.h"

#include <blosc.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kx::bcolz::testing {

// Creates each prefix that ends before a slash or at the end: "/a/b" makes "/a", then "/a/b".
// Starting at 1 keeps a leading slash from giving an empty name, and EEXIST is accepted so that
// calls may repeat.
void make_dirs(const std::string &dir) {
    for (size_t p = 1; p <= dir.size(); ++p) {
        if (p == dir.size() || dir[p] == '/') {
            std::string part = dir.substr(0, p);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("mkdir " + part + " failed");
        }
    }
}

void write_file(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string read_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

namespace {
// A nonzero result stops the nftw walk, so the first entry that can't be removed ends it.
int remove_one(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }
} // namespace

// FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
// FTW_PHYS keeps the walk from following symbolic links out of the tree.
void remove_all(const std::string &path) {
    ::nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kx_bcolz_XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real name only after this
    // call.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}
TempDir::~TempDir() { remove_all(path_); }

std::string chunk_file(const std::string &data, int typesize, int clevel, int shuffle,
                       const std::string &cname) {
    // BLOSC_MAX_OVERHEAD leaves room for data that doesn't compress; the unused tail is cut off
    // below.
    std::string out(16 + data.size() + BLOSC_MAX_OVERHEAD, '\0');
    std::memcpy(out.data(), "blpk\x01\x00\x00\x00", 8);
    // The other seven bytes of the count are already zero from the fill.
    out[8] = 1; // nchunks, int64 little-endian
    int n =
        blosc_compress_ctx(clevel, shuffle, static_cast<size_t>(typesize), data.size(), data.data(),
                           out.data() + 16, data.size() + BLOSC_MAX_OVERHEAD, cname.c_str(), 0, 1);
    if (n <= 0)
        throw std::runtime_error("blosc_compress_ctx failed");
    out.resize(16 + static_cast<size_t>(n));
    return out;
}

void write_carray(const std::string &dir, const Column &c) {
    make_dirs(dir + "/meta");
    make_dirs(dir + "/data");
    const int64_t rows = c.rows();
    const size_t A = c.itemsize;
    // An explicit typesize wins; otherwise string dtypes use 1 and others their item size.
    const int typesize =
        c.typesize ? c.typesize : (c.dtype.find('S') != std::string::npos ? 1 : int(A));
    int64_t full_cbytes = 0;
    int64_t k = 0;
    // Ten rows with a chunklen of 4 give files 0, 1 and 2 with 4, 4 and 2 rows. chunklen must be
    // positive for the loop to advance; with no rows only metadata is written.
    for (int64_t first = 0; first < rows; first += c.chunklen, ++k) {
        const int64_t n = std::min(c.chunklen, rows - first);
        std::string blp =
            chunk_file(c.data.substr(first * A, n * A), typesize, c.clevel, c.shuffle, c.cname);
        if (n == c.chunklen)
            full_cbytes += static_cast<int64_t>(blp.size()) - 16;
        write_file(dir + "/data/__" + std::to_string(k) + ".blp", blp);
    }
    const char *dflt = c.dtype.find('S') != std::string::npos ? "\"\"" : "0";
    write_file(dir + "/meta/storage",
               "{\"dtype\": \"" + c.dtype +
                   "\", \"cparams\": {\"clevel\": " + std::to_string(c.clevel) +
                   ", \"shuffle\": " + std::to_string(c.shuffle) + ", \"cname\": \"" + c.cname +
                   "\", \"quantize\": 0}, \"chunklen\": " + std::to_string(c.chunklen) +
                   ", \"expectedlen\": " + std::to_string(rows) + ", \"dflt\": " + dflt + "}\n");
    // cbytes as bcolz counts it: the full chunks plus one uncompressed chunk buffer.
    write_file(dir + "/meta/sizes",
               "{\"shape\": [" + std::to_string(rows) + "], \"nbytes\": " +
                   std::to_string(rows * static_cast<int64_t>(A)) + ", \"cbytes\": " +
                   std::to_string(full_cbytes + c.chunklen * static_cast<int64_t>(A)) + "}\n");
    // The text goes in as it stands, so attrs must already be JSON.
    write_file(dir + "/__attrs__", c.attrs + "\n");
}

void write_ctable(const std::string &dir, const std::vector<Column> &columns,
                  const std::string &attrs) {
    // Needed for a table without columns, where no write_carray call would create the directory.
    make_dirs(dir);
    std::string names;
    for (const Column &c : columns) {
        if (!names.empty())
            names += ", ";
        names += "\"" + c.name + "\"";
        write_carray(dir + "/" + c.name, c);
    }
    write_file(dir + "/__rootdirs__", "{\"names\": [" + names + "]}\n");
    write_file(dir + "/__attrs__", attrs + "\n");
}

} // namespace kx::bcolz::testing
