// A small writer of bcolz directories for the reader's tests and the fuzz seeds:
// the same files a bcolz 1.x writer leaves (JSON metadata, one blosc chunk per
// file behind the 16-byte "blpk" header), with switches for the variants readers
// meet (dtype spelling, codec, shuffle, chunk length).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kx::bcolz::testing {

struct Column {
    std::string name;
    std::string dtype; // as meta/storage spells it: "uint32", "<u4", "|S12"
    size_t itemsize = 0;
    std::string data; // size() / itemsize rows, little-endian
    int64_t chunklen = 0;
    int typesize = 0; // blosc typesize; 0: as bcolz picks it (1 for bytes, else itemsize)
    int clevel = 5;
    int shuffle = 1;
    std::string cname = "lz4";
    std::string attrs = "{}";

    int64_t rows() const { return static_cast<int64_t>(data.size() / itemsize); }
};

template <class T>
Column column(const std::string &name, const std::string &dtype, const std::vector<T> &values,
              int64_t chunklen) {
    Column c;
    c.name = name;
    c.dtype = dtype;
    c.itemsize = sizeof(T);
    c.data.assign(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(T));
    c.chunklen = chunklen;
    return c;
}

// Writes a carray at dir (created, with its parents).
void write_carray(const std::string &dir, const Column &c);
// Writes a ctable at dir: __rootdirs__ with the names in order, the root __attrs__
// and one carray per column.
void write_ctable(const std::string &dir, const std::vector<Column> &columns,
                  const std::string &attrs = "{}");
// The bytes of one .blp file holding `data` as one chunk.
std::string chunk_file(const std::string &data, int typesize, int clevel, int shuffle,
                       const std::string &cname);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
void make_dirs(const std::string &dir);
void remove_all(const std::string &path);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace kx::bcolz::testing
