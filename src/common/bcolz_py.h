// What every data store needs between the bcolz reader and Python: reader
// errors as Python errors, the line map as a checked Python mapping and its
// entries as row ranges, numpy types of stored columns, the checks of number
// and date columns, column reads into numpy arrays or record fields, stored
// days as timestamps, and numpy views of memory a store owns.
#pragma once

#include "bcolz/bcolz.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kx::bcolz_py {

// Installs, for the calling module's functions only, the translation of reader
// errors: a missing file or directory becomes FileNotFoundError and any other
// reader error (corrupt, truncated, invalid) OSError, both carrying the path
// in `filename` and naming it in the message.
void register_errors();

// The JSON value as Python objects (objects become dicts in file order).
py::object to_python(const bcolz::Json &value);

// Rows [start, stop) of a table.
struct Rows {
    int64_t start = 0, stop = 0;
    int64_t size() const { return stop - start; }
};

// The table attribute `line_map` as a Python dict, each entry checked: a pair
// of integers (Python's or numpy's; booleans are not) with
// 0 <= start <= end <= the table's length.
// The line map is the table's own account of each instrument's rows, so a map
// that is not an object, or any other entry, is the stores' corrupt-table
// error naming the `__attrs__` file; KeyError('line_map') when there is none.
py::object line_map(const bcolz::CTable &table);
py::object line_map(const bcolz::CArray &array);

// The entry of `key` in the line map `index` of a table of `nrows` rows, or
// nothing when the map has no such key (a key that cannot be hashed fails as
// the lookup fails). An entry that fails the check of line_map() (one put in
// after the table was opened) is a ValueError naming the code and the entry.
struct Entry {
    Rows rows;
    py::object start, stop; // its two values as the map holds them
};
std::optional<Entry> entry(py::handle index, py::handle key, int64_t nrows);

// The rows of entry(), or nothing.
std::optional<Rows> rows_of(py::handle index, py::handle key, int64_t nrows);

// The rows start:end, checked as a line-map entry is; ValueError naming them
// when they are not a range of the table's `nrows` rows.
Rows checked_rows(py::handle start, py::handle end, int64_t nrows);

// numpy's dtype of a stored column.
py::dtype numpy_dtype(const bcolz::DType &dtype);

// Rows [start, stop) of the column as a new numpy array of its stored type.
py::array read_array(const bcolz::CArray &column, int64_t start, int64_t stop);

// A numpy view of `n` elements of `dtype` at `data`, `stride` bytes apart,
// which keeps `owner` (the store whose memory it shows) alive. Writable.
py::array view(py::handle owner, const py::dtype &dtype, const void *data, int64_t n,
               ssize_t stride);

// The stores' corrupt-table error (OSError naming the column's meta/storage)
// when the column holds byte strings where a store reads numbers.
void require_numeric(const bcolz::CArray &column);

// The same error when a date column is not of an integer type: dates are
// stored as YYYYMMDD (or YYYYMMDDhhmmss) integers, and floats, booleans or
// byte strings would otherwise be read as dates.
void require_dates(const bcolz::CArray &column);

// Calls f(T()) with the C++ type of a numeric kind; Bytes is refused (callers
// that read a column check it with require_numeric first, to name the file).
template <typename F> decltype(auto) visit_kind(bcolz::Kind kind, F &&f) {
    using K = bcolz::Kind;
    switch (kind) {
    case K::Bool:
        return f(bool());
    case K::Int8:
        return f(int8_t());
    case K::Int16:
        return f(int16_t());
    case K::Int32:
        return f(int32_t());
    case K::Int64:
        return f(int64_t());
    case K::UInt8:
        return f(uint8_t());
    case K::UInt16:
        return f(uint16_t());
    case K::UInt32:
        return f(uint32_t());
    case K::UInt64:
        return f(uint64_t());
    case K::Float32:
        return f(float());
    case K::Float64:
        return f(double());
    case K::Bytes:
        break;
    }
    throw py::type_error("a column of byte strings where numbers are stored");
}

// numpy's unsafe cast of one value (astype): integers wrap, floats truncate;
// a float outside the target's range (or NaN) gives the target's lowest value
// instead of undefined behaviour.
template <typename To, typename From> To cast_value(From v) {
    if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To> &&
                  !std::is_same_v<To, bool>) {
        if (!(v >= static_cast<From>(std::numeric_limits<int64_t>::min()) &&
              v < static_cast<From>(std::numeric_limits<int64_t>::max())))
            return std::numeric_limits<To>::min();
        return static_cast<To>(static_cast<int64_t>(v));
    } else {
        return static_cast<To>(v);
    }
}

// Rows [start, stop) of the column, each cast to To, written `stride` bytes
// apart from dst (a field of a record array). `scratch` is reused between calls.
template <typename To>
void read_cast(const bcolz::CArray &column, int64_t start, int64_t stop, char *dst, ssize_t stride,
               std::vector<char> &scratch) {
    require_numeric(column);
    const int64_t n = stop - start;
    if (n <= 0)
        return;
    scratch.resize(static_cast<size_t>(n) * column.dtype().itemsize);
    column.read(start, stop, scratch.data());
    visit_kind(column.dtype().kind, [&](auto tag) {
        using From = decltype(tag);
        const char *src = scratch.data();
        for (int64_t i = 0; i < n; ++i) {
            From v;
            std::memcpy(&v, src + i * sizeof(From), sizeof(From));
            To out = cast_value<To>(v);
            std::memcpy(dst + i * stride, &out, sizeof(To));
        }
    });
}

// Rows [start, stop) of the column as they are stored, each itemsize bytes
// written `stride` bytes apart from dst.
void read_scatter(const bcolz::CArray &column, int64_t start, int64_t stop, char *dst,
                  ssize_t stride, std::vector<char> &scratch);

// A whole date column (checked with require_dates) as int64 values, for
// searching in C++.
std::vector<int64_t> read_dates(const bcolz::CArray &column);

// A pandas index of the midnight timestamps of rows [start, stop) of YYYYMMDD
// values read from `file`. A value that is not a plain day in numpy's range
// goes through pandas' own parse of its text; one pandas refuses fails with
// pandas' error type, its message naming the file and the row.
py::object day_index(const std::vector<int64_t> &values, int64_t start, int64_t stop,
                     const std::string &file);

} // namespace kx::bcolz_py
