// What every data store needs between the bcolz reader and Python: reader
// errors as Python errors, the line map as a Python mapping and its entries as
// row ranges, numpy types of stored columns, column reads into numpy arrays or
// record fields, and numpy views of memory a store owns.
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

// The table attribute `line_map` as a Python dict; KeyError('line_map') when
// the attributes hold none.
py::object line_map(const bcolz::Json &attrs);

// The line-map entry of `key` unpacked into its two values, or nothing when
// the map has no such key. An entry that is not a pair fails here, when it is
// asked for (ValueError for a sequence of another length, TypeError for a
// value that cannot be unpacked); so does a key that cannot be hashed.
std::optional<std::pair<py::object, py::object>> entry(py::handle index, py::handle key);

// Rows [start, stop) of a table of `nrows` rows that the slice first:end
// selects, as Python slices them: negative values count from the end, values
// past either end are cut to it, None means that end, and a reversed pair
// selects nothing. The values must be integers (or None).
struct Rows {
    int64_t start = 0, stop = 0;
    int64_t size() const { return stop - start; }
};
Rows slice_rows(py::handle first, py::handle end, int64_t nrows);

// The rows of `key` (entry() and slice_rows() together), or nothing.
std::optional<Rows> rows_of(py::handle index, py::handle key, int64_t nrows);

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

// A whole integer column as int64 values (dates, for searching in C++).
std::vector<int64_t> read_int64(const bcolz::CArray &column);

} // namespace kx::bcolz_py
