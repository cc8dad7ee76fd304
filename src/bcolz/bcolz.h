// Native reader of bcolz tables (carray and ctable directories) as the data
// bundle stores them: JSON metadata plus one blosc chunk per file. Plain C++, no
// Python: the stores wrap it. Everything read from disk is checked before it is
// used, so a damaged bundle gives an Error naming the file, never a crash.
#pragma once

#include "bcolz/error.h"
#include "bcolz/json.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kx::bcolz {

enum class Kind {
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
    Bytes
};

struct DType {
    Kind kind;
    size_t itemsize;
    std::string numpy_str() const; // numpy's array-protocol form: "<u4", "|b1", "|S12"
    // Both spellings numpy reads: names ("uint32", "bool") and the array-protocol
    // form ("<u4", "|S12", "S12"). Throws std::invalid_argument for anything else.
    static DType parse(const std::string &text);
    bool operator==(const DType &o) const { return kind == o.kind && itemsize == o.itemsize; }
};

// One column of fixed-size elements. Opening reads the metadata; chunk files are
// read only by read(), only the ones a range overlaps.
class CArray {
  public:
    explicit CArray(const std::string &rootdir); // reads meta/sizes, meta/storage, __attrs__
    ~CArray();
    CArray(CArray &&) noexcept;
    CArray &operator=(CArray &&) noexcept;
    CArray(const CArray &) = delete;
    CArray &operator=(const CArray &) = delete;

    const std::string &path() const;
    int64_t size() const;
    const DType &dtype() const;
    int64_t chunklen() const;
    // Rows [start, stop) into out, (stop - start) * itemsize bytes. Decompresses only
    // the chunks overlapping the range, straight into out where a chunk is wanted
    // whole. A range outside [0, size()] throws Error; nothing is written outside out.
    void read(int64_t start, int64_t stop, void *out) const;
    void read_all(void *out) const { read(0, size(), out); }
    const Json &attrs() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An ordered set of named columns of equal length.
class CTable {
  public:
    explicit CTable(const std::string &rootdir); // reads __rootdirs__, __attrs__, opens columns
    ~CTable();
    CTable(CTable &&) noexcept;
    CTable &operator=(CTable &&) noexcept;
    CTable(const CTable &) = delete;
    CTable &operator=(const CTable &) = delete;

    const std::string &path() const;
    const std::vector<std::string> &names() const;       // column order
    const CArray &column(const std::string &name) const; // throws Error naming the column
    const CArray *find(const std::string &name) const;   // nullptr when there is none
    const CArray &column(size_t i) const;                // by position in names()
    int64_t size() const;
    const Json &attrs() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True when rootdir holds a ctable (it has a __rootdirs__ file), as bcolz decides.
bool is_ctable(const std::string &rootdir);

} // namespace kx::bcolz
