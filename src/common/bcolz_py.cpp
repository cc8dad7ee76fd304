// Reader errors, line maps, column reads and numpy views for the data stores
// (see bcolz_py.h).
#include "common/bcolz_py.h"
#include "common/dates.h"
#include "common/pyclass.h"
#include "common/ref.h"

#include <cerrno>
#include <cstring>

namespace kx::bcolz_py {

namespace {

// The reader's text without its "<path>: " prefix (the path goes to filename).
std::string message_of(const bcolz::Error &e) {
    std::string text = e.what();
    const std::string prefix = e.path + ": ";
    // The prefix is dropped only when the text really begins with it: "/b/t/__attrs__: invalid
    // JSON" becomes "invalid JSON", and any other text passes unchanged.
    if (!e.path.empty() && text.compare(0, prefix.size(), prefix) == 0)
        text.erase(0, prefix.size());
    return text;
}

// Calls the Python class with (code, text, path), the three-argument form from which OSError fills
// errno, strerror and filename. Python's str() adds the filename itself, so leaving the prefix in
// would show the path twice. The error is left set, not thrown, which is what a pybind11
// translator must do.
void set_os_error(PyObject *type, int code, const bcolz::Error &e) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(code, message_of(e), e.path);
    PyErr_SetObject(type, exc.ptr());
}

} // namespace

// The lambda rethrows the pointer to sort it by type. An exception that neither clause catches
// leaves the lambda, and pybind11 then offers it to the next translator.
void register_errors() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const bcolz::NotFound &e) {
            // NotFound derives from Error, so this clause has to come first; after the other one,
            // a missing file would be reported with EIO.
            set_os_error(PyExc_FileNotFoundError, ENOENT, e);
        } catch (const bcolz::Error &e) {
            set_os_error(PyExc_OSError, EIO, e);
        }
    });
}

// Arrays and objects recurse, so nested values are converted to their full depth. The result is a
// new tree that shares nothing with the Json value.
py::object to_python(const bcolz::Json &value) {
    using T = bcolz::Json::Type;
    switch (value.type()) {
    case T::Null:
        return py::none();
    case T::Bool:
        return py::bool_(value.as_bool());
    case T::Int:
        return py::int_(value.as_int());
    case T::Double:
        return py::float_(value.as_double());
    case T::String:
        return py::str(value.as_string());
    case T::Array: {
        const auto &items = value.as_array();
        py::list out(items.size());
        for (size_t i = 0; i < items.size(); ++i)
            out[i] = to_python(items[i]);
        return std::move(out);
    }
    case T::Object: {
        py::dict out;
        for (const auto &member : value.as_object())
            out[py::str(member.first)] = to_python(member.second);
        return std::move(out);
    }
    }
    return py::none();
}

namespace {

std::string in_dir(const std::string &dir, const char *name) {
    return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + name;
}

// A Python int that is no bool, or a numpy integer (row numbers taken from a
// numpy array are; numpy's bool is none), within int64.
bool integer(PyObject *v, int64_t &out) {
    // Python's bool is a subclass of int, so without this test True would pass PyLong_Check below
    // and count as row 1.
    if (PyBool_Check(v))
        return false;
    // Declared outside the branch because v points at its object until the conversion below has
    // run.
    kx::Ref index;
    if (!PyLong_Check(v)) {
        const int numpy = PyObject_IsInstance(v, kx::module("numpy").attr("integer").ptr());
        if (numpy < 0)
            throw py::error_already_set();
        if (!numpy)
            return false;
        index.reset(PyNumber_Index(v));
        if (!index)
            throw py::error_already_set();
        v = index.get();
    }
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    // -1 is also a legitimate result, so only a pending Python error marks a failure. A value too
    // large, such as 2**63, sets overflow without raising, and the function then returns false
    // like any other non-integer.
    if (x == -1 && PyErr_Occurred())
        throw py::error_already_set();
    out = x;
    return !overflow;
}

// With nrows 10, (3, 10) passes and so does the empty range (10, 10), while (3, 11), (-1, 4) and
// (5, 3) give nothing. An error raised during conversion is thrown, not turned into nothing.
std::optional<Rows> range_of(PyObject *start, PyObject *end, int64_t nrows) {
    Rows r;
    if (integer(start, r.start) && integer(end, r.stop) && 0 <= r.start && r.start <= r.stop &&
        r.stop <= nrows)
        return r;
    return std::nullopt;
}

// A line-map entry unpacked as `start, end = value` unpacks it (an exact list
// or tuple as it is, anything else by iterating it, no further than a third
// item), then checked.
std::optional<Entry> range_of(PyObject *value, int64_t nrows) {
    kx::Ref start, end;
    if (!kx::unpack_pair(value, start, end)) {
        // These two types are taken to mean that the value is no pair. Any other error, such as a
        // KeyboardInterrupt while iterating, must reach the caller.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear(); // no pair: no range
        return std::nullopt;
    }
    auto rows = range_of(start.get(), end.get(), nrows);
    if (!rows)
        return std::nullopt;
    return Entry{*rows, kx::steal(std::move(start)), kx::steal(std::move(end))};
}

// The map is converted first and checked as Python objects, so the same range_of serves here and
// in entry(), and messages can show each key and value by repr. One bad entry refuses the whole
// map.
py::object checked_line_map(const bcolz::Json &attrs, const std::string &root, int64_t nrows) {
    const bcolz::Json *map = attrs.find("line_map");
    if (!map)
        kx::raise_value(PyExc_KeyError, py::str("line_map"));
    const std::string file = in_dir(root, "__attrs__");
    if (!map->is_object())
        throw bcolz::Error(file, "line_map is not a mapping of codes to row ranges");
    py::object index = to_python(*map);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next lends key and value without a new reference, so the dict must not change during
    // the loop.
    while (PyDict_Next(index.ptr(), &pos, &key, &value))
        if (!range_of(value, nrows))
            throw bcolz::Error(file, "line_map entry " + py::repr(key).cast<std::string>() +
                                         " is " + py::repr(value).cast<std::string>() +
                                         ", not a range of the table's " + std::to_string(nrows) +
                                         " rows");
    return index;
}

} // namespace

py::object line_map(const bcolz::CTable &table) {
    return checked_line_map(table.attrs(), table.path(), table.size());
}
py::object line_map(const bcolz::CArray &array) {
    return checked_line_map(array.attrs(), array.path(), array.size());
}

std::optional<Entry> entry(py::handle index, py::handle key, int64_t nrows) {
    PyObject *item;
    // Only an exact dict takes the direct lookup. A subclass may define __getitem__ or
    // __missing__, which PyDict_GetItemWithError would bypass.
    if (PyDict_CheckExact(index.ptr())) {
        item = PyDict_GetItemWithError(index.ptr(), key.ptr());
        if (!item) {
            if (PyErr_Occurred())
                throw py::error_already_set();
            return std::nullopt;
        }
        // The dict only lends the item, while PyObject_GetItem below returns an owned one. Taking
        // a reference here lets both branches end in the same reinterpret_steal.
        Py_INCREF(item);
    } else {
        item = PyObject_GetItem(index.ptr(), key.ptr());
        if (!item) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError))
                throw py::error_already_set();
            PyErr_Clear();
            return std::nullopt;
        }
    }
    py::object value = py::reinterpret_steal<py::object>(item);
    auto checked = range_of(value.ptr(), nrows);
    if (!checked) {
        PyErr_Format(PyExc_ValueError,
                     "line_map entry of %R is %R, not a range of the table's %lld rows", key.ptr(),
                     value.ptr(), static_cast<long long>(nrows));
        throw py::error_already_set();
    }
    return checked;
}

std::optional<Rows> rows_of(py::handle index, py::handle key, int64_t nrows) {
    auto e = entry(index, key, nrows);
    if (!e)
        return std::nullopt;
    return e->rows;
}

Rows checked_rows(py::handle start, py::handle end, int64_t nrows) {
    auto rows = range_of(start.ptr(), end.ptr(), nrows);
    if (!rows) {
        PyErr_Format(PyExc_ValueError, "rows %R to %R are not a range of the table's %lld rows",
                     start.ptr(), end.ptr(), static_cast<long long>(nrows));
        throw py::error_already_set();
    }
    return *rows;
}

// Only Bytes is refused; Bool columns pass, since visit_kind has a case for them.
void require_numeric(const bcolz::CArray &column) {
    if (column.dtype().kind == bcolz::Kind::Bytes)
        throw bcolz::Error(in_dir(column.path(), "meta/storage"),
                           "a column of byte strings ('" + column.dtype().numpy_str() +
                               "') where numbers are stored");
}

void require_dates(const bcolz::CArray &column) {
    using K = bcolz::Kind;
    const K kind = column.dtype().kind;
    // Stays null for every integer kind, signed or unsigned and of any width, and null is what
    // lets the column through.
    const char *held = kind == K::Bytes                           ? "byte strings"
                       : kind == K::Bool                          ? "booleans"
                       : kind == K::Float32 || kind == K::Float64 ? "floats"
                                                                  : nullptr;
    if (held)
        throw bcolz::Error(in_dir(column.path(), "meta/storage"),
                           std::string("a date column of ") + held + " ('" +
                               column.dtype().numpy_str() + "'): dates are stored as integers");
}

py::dtype numpy_dtype(const bcolz::DType &dtype) { return py::dtype(dtype.numpy_str()); }

py::array read_array(const bcolz::CArray &column, int64_t start, int64_t stop) {
    py::array out(numpy_dtype(column.dtype()),
                  py::array::ShapeContainer{static_cast<ssize_t>(stop - start)});
    // An empty range returns a zero-length array without calling the reader.
    if (stop > start)
        column.read(start, stop, out.mutable_data());
    return out;
}

// Passing owner as the base makes pybind11 point at data; with no base it would copy. The base
// keeps the owner object alive but cannot stop it from moving its memory, so the buffer must not
// be reallocated while a view exists.
py::array view(py::handle owner, const py::dtype &dtype, const void *data, int64_t n,
               ssize_t stride) {
    return py::array(dtype, {static_cast<ssize_t>(n)}, {stride}, data, owner);
}

void read_scatter(const bcolz::CArray &column, int64_t start, int64_t stop, char *dst,
                  ssize_t stride, std::vector<char> &scratch) {
    const int64_t n = stop - start;
    if (n <= 0)
        return;
    const size_t size = column.dtype().itemsize;
    // Items that lie back to back need no scratch copy. Otherwise, with 4-byte items in 24-byte
    // records, row i goes to dst + i * 24 and the other 20 bytes of each record stay untouched.
    if (static_cast<size_t>(stride) == size) {
        column.read(start, stop, dst);
        return;
    }
    scratch.resize(static_cast<size_t>(n) * size);
    column.read(start, stop, scratch.data());
    const char *src = scratch.data();
    for (int64_t i = 0; i < n; ++i)
        std::memcpy(dst + i * stride, src + i * size, size);
}

std::vector<int64_t> read_dates(const bcolz::CArray &column) {
    // Must precede read_cast, which itself refuses only byte strings and would turn floats and
    // booleans into integers.
    require_dates(column);
    std::vector<int64_t> out(static_cast<size_t>(column.size()));
    std::vector<char> scratch;
    read_cast<int64_t>(column, 0, column.size(), reinterpret_cast<char *>(out.data()),
                       sizeof(int64_t), scratch);
    return out;
}

// Rows are absolute positions in values, while the output is filled from i - start. Each day count
// is scaled to nanoseconds, so 19700102, one day after the epoch, becomes 86400000000000.
py::object day_index(const std::vector<int64_t> &values, int64_t start, int64_t stop,
                     const std::string &file) {
    constexpr int64_t kNsPerDay = 86400LL * 1000000000LL;
    py::module_ pd = kx::module("pandas");
    py::array_t<int64_t> ns(static_cast<ssize_t>(stop - start));
    int64_t *out = ns.mutable_data();
    for (int64_t i = start; i < stop; ++i) {
        const int64_t v = values[static_cast<size_t>(i)];
        if (dates::is_ns_date(v)) {
            out[i - start] = dates::days_since_epoch(v) * kNsPerDay;
            continue;
        }
        try {
            out[i - start] =
                pd.attr("Timestamp")(py::str(std::to_string(v))).attr("value").cast<int64_t>();
        } catch (py::error_already_set &e) {
            // pandas' out-of-bounds and parsing errors derive from ValueError; anything else goes
            // on unchanged.
            if (!e.matches(PyExc_ValueError))
                throw;
            // pandas' own error type, with the file and the row
            const std::string text = file + ": row " + std::to_string(i) + " holds " +
                                     std::to_string(v) + ": " +
                                     py::str(e.value()).cast<std::string>();
            // Built from the class of the caught error, so code that catches pandas' own type
            // still matches.
            kx::Ref error(
                PyObject_CallOneArg(py::type::handle_of(e.value()).ptr(), py::str(text).ptr()));
            if (!error) {
                // Drops the error of the failed construction, so that it does not stay pending
                // beside the rethrown one.
                PyErr_Clear();
                throw; // a type that takes no message: pandas' error as it is
            }
            // PyException_SetCause steals a reference to the cause, hence the inc_ref; e still
            // owns and releases its own.
            PyException_SetCause(error.get(), e.value().inc_ref().ptr());
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
            throw py::error_already_set();
        }
    }
    // The view reinterprets the int64 values as datetime64[ns] without converting them, which is
    // why they had to be nanoseconds already.
    return pd.attr("Index")(ns.attr("view")("M8[ns]"));
}

} // namespace kx::bcolz_py
