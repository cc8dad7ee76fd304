// Reader errors, line maps, column reads and numpy views for the data stores
// (see bcolz_py.h).
#include "common/bcolz_py.h"
#include "common/pyclass.h"

#include <cerrno>
#include <cstring>

namespace kx::bcolz_py {

namespace {

// The reader's text without its "<path>: " prefix (the path goes to filename).
std::string message_of(const bcolz::Error &e) {
    std::string text = e.what();
    const std::string prefix = e.path + ": ";
    // The prefix is removed only when it is really there, so a text of another form is kept whole.
    if (!e.path.empty() && text.compare(0, prefix.size(), prefix) == 0)
        text.erase(0, prefix.size());
    return text;
}

void set_os_error(PyObject *type, int code, const bcolz::Error &e) {
    // Calling the exception type with three arguments lets OSError fill errno, strerror and
    // filename from them.
    py::object exc = py::reinterpret_borrow<py::object>(type)(code, message_of(e), e.path);
    PyErr_SetObject(type, exc.ptr());
}

} // namespace

void register_errors() {
    // Applies to this module's own bindings. Exceptions that match neither handler leave the
    // lambda and go on to the next translator.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const bcolz::NotFound &e) {
            set_os_error(PyExc_FileNotFoundError, ENOENT, e);
        } catch (const bcolz::Error &e) {
            set_os_error(PyExc_OSError, EIO, e);
        }
    });
}

// Converts recursively, building new Python objects that do not refer back to the Json. For parsed
// values the parser's depth limit bounds the recursion too. The GIL must be held.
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
        // Members are inserted in file order, which the dict keeps; repeated keys were already
        // merged by the parser.
        for (const auto &member : value.as_object())
            out[py::str(member.first)] = to_python(member.second);
        return std::move(out);
    }
    }
    return py::none();
}

py::object line_map(const bcolz::Json &attrs) {
    // find() also returns null when attrs is not an object, so that case ends in the same
    // KeyError. A line_map that is present but null gives None.
    const bcolz::Json *map = attrs.find("line_map");
    if (!map)
        kx::raise_value(PyExc_KeyError, py::str("line_map"));
    return to_python(*map);
}

// Does what "a, b = index[key]" does in Python, except that a missing key gives nullopt instead of
// KeyError.
std::optional<std::pair<py::object, py::object>> entry(py::handle index, py::handle key) {
    PyObject *item;
    // Exact dicts only: a subclass may define its own __getitem__ or __missing__, which the
    // general lookup below respects.
    if (PyDict_CheckExact(index.ptr())) {
        item = PyDict_GetItemWithError(index.ptr(), key.ptr());
        if (!item) {
            // A null result without an error means the key is absent. With one, hashing or
            // comparing the key failed, and that must not pass for absence.
            if (PyErr_Occurred())
                throw py::error_already_set();
            return std::nullopt;
        }
        // The dict lookup returns a borrowed reference and PyObject_GetItem a new one; this makes
        // both branches own item, as the steal below requires.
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
    // The size and item macros below work only on a list or tuple, so another iterable is first
    // turned into one.
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
        PyObject *seq = PySequence_Fast(value.ptr(), "");
        if (!seq) {
            PyErr_Clear();
            kx::raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                           Py_TYPE(value.ptr())->tp_name + " object");
        }
        value = py::reinterpret_steal<py::object>(seq);
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(value.ptr());
    if (n < 2)
        kx::raise(PyExc_ValueError,
                  "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    if (n > 2)
        kx::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    PyObject **items = PySequence_Fast_ITEMS(value.ptr());
    // Takes new references, because value, which holds the items, is released on return.
    return std::make_pair(py::reinterpret_borrow<py::object>(items[0]),
                          py::reinterpret_borrow<py::object>(items[1]));
}

// Gives the rows that Python's sequence[first:end] would select from nrows rows. Negative bounds
// count from the end, None means open, and bounds too large are cut. With nrows 10, -3 and None
// give 7 to 10.
Rows slice_rows(py::handle first, py::handle end, int64_t nrows) {
    py::object s = py::reinterpret_borrow<py::object>(first);
    py::object e = py::reinterpret_borrow<py::object>(end);
    py::object sl = py::reinterpret_steal<py::object>(PySlice_New(s.ptr(), e.ptr(), nullptr));
    if (!sl)
        throw py::error_already_set();
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(sl.ptr(), &start, &stop, &step) < 0)
        throw py::error_already_set();
    PySlice_AdjustIndices(static_cast<Py_ssize_t>(nrows), &start, &stop, step);
    Rows r;
    r.start = start;
    // Adjusting clamps each bound but leaves a reversed range reversed. 8 and 4 become 8 and 8, so
    // stop - start is not negative for the readers.
    r.stop = stop < start ? start : stop;
    return r;
}

// Tells a missing key, nullopt, from a key whose range is empty, which gives Rows with start equal
// to stop.
std::optional<Rows> rows_of(py::handle index, py::handle key, int64_t nrows) {
    auto pair = entry(index, key);
    if (!pair)
        return std::nullopt;
    return slice_rows(pair->first, pair->second, nrows);
}

// Refuses byte strings alone, so Bool columns pass as numeric. Because it throws the reader's own
// Error, Python sees an OSError with the metadata file as its filename.
void require_numeric(const bcolz::CArray &column) {
    if (column.dtype().kind == bcolz::Kind::Bytes)
        throw bcolz::Error(column.path() + (column.path().back() == '/' ? "" : "/") +
                               "meta/storage",
                           "a column of byte strings ('" + column.dtype().numpy_str() +
                               "') where numbers are stored");
}

// Goes through numpy's text form, which also carries the width of byte strings, as in "|S12".
py::dtype numpy_dtype(const bcolz::DType &dtype) { return py::dtype(dtype.numpy_str()); }

py::array read_array(const bcolz::CArray &column, int64_t start, int64_t stop) {
    py::array out(numpy_dtype(column.dtype()),
                  py::array::ShapeContainer{static_cast<ssize_t>(stop - start)});
    // An empty range gives an empty array without calling the column at all.
    if (stop > start)
        column.read(start, stop, out.mutable_data());
    return out;
}

// Wraps existing memory without copying. Passing owner as the base makes the array hold a
// reference to it, so data has to stay valid as long as owner lives.
py::array view(py::handle owner, const py::dtype &dtype, const void *data, int64_t n,
               ssize_t stride) {
    return py::array(dtype, {static_cast<ssize_t>(n)}, {stride}, data, owner);
}

// Writes a column into every stride-th byte position of dst, as for one field of an array of
// records; the bytes between elements are left alone. dst needs (n - 1) * stride + itemsize bytes.
// scratch belongs to the caller, so its memory can be reused from column to column.
void read_scatter(const bcolz::CArray &column, int64_t start, int64_t stop, char *dst,
                  ssize_t stride, std::vector<char> &scratch) {
    const int64_t n = stop - start;
    if (n <= 0)
        return;
    const size_t size = column.dtype().itemsize;
    // Elements that lie side by side need no scratch, so the column is read straight into dst.
    if (static_cast<size_t>(stride) == size) {
        column.read(start, stop, dst);
        return;
    }
    scratch.resize(static_cast<size_t>(n) * size);
    column.read(start, stop, scratch.data());
    const char *src = scratch.data();
    // With itemsize 4 and stride 16, row 2 is copied from byte 8 of scratch to byte 32 of dst.
    // memcpy is used because neither address need be aligned for the element type.
    for (int64_t i = 0; i < n; ++i)
        std::memcpy(dst + i * stride, src + i * size, size);
}

std::vector<int64_t> read_int64(const bcolz::CArray &column) {
    // Sized in full before the read, since read_cast gets a bare pointer into the vector. The
    // stride of sizeof(int64_t) places the values side by side.
    std::vector<int64_t> out(static_cast<size_t>(column.size()));
    std::vector<char> scratch;
    read_cast<int64_t>(column, 0, column.size(), reinterpret_cast<char *>(out.data()),
                       sizeof(int64_t), scratch);
    return out;
}

} // namespace kx::bcolz_py
