// Record arrays as the data source and price adjustment read and hand them
// out: typed reads of one field of a one-dimensional array without making a
// column object, row views, new arrays at their final size and the read-only
// flag, over the numpy C-API table that pybind11 already loads.
#pragma once

#include "common/capi.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace kx::nd {

using Api = pybind11::detail::npy_api;
using ArrayView = pybind11::detail::PyArray_Proxy;
using DescrView = pybind11::detail::PyArrayDescr_Proxy;

inline Api &api() { return Api::get(); }
inline ArrayView *array(PyObject *a) { return pybind11::detail::array_proxy(a); }
inline DescrView *descr(PyObject *a) {
    return pybind11::detail::array_descriptor_proxy(array(a)->descr);
}
// A numpy.ndarray itself, not a subclass (whose indexing may differ).
inline bool is_plain(PyObject *o) { return Py_TYPE(o) == api().PyArray_Type_; }
inline bool is_array(PyObject *o) { return api().PyArray_Check_(o); }
inline bool is_1d(PyObject *a) { return array(a)->nd == 1; }
inline Py_ssize_t rows(PyObject *a) { return array(a)->dimensions[0]; }
inline Py_ssize_t stride(PyObject *a) { return array(a)->strides[0]; }
// Items hold Python objects: their bytes may not be copied without counting.
inline bool holds_objects(PyObject *a) { return (descr(a)->flags & 0x01) != 0; }

inline void set_read_only(PyObject *a) { array(a)->flags &= ~Api::NPY_ARRAY_WRITEABLE_; }
inline bool writeable(PyObject *a) { return (array(a)->flags & Api::NPY_ARRAY_WRITEABLE_) != 0; }

// The element kinds read in C++, native byte order only.
enum class Num { Other, Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

inline Num num_of(const DescrView *d) {
    if (d->byteorder == '>' || (d->fields != nullptr && d->fields != Py_None))
        return Num::Other;
    switch (d->kind) {
    case 'b':
        return d->elsize == 1 ? Num::Bool : Num::Other;
    case 'i':
        switch (d->elsize) {
        case 1:
            return Num::I8;
        case 2:
            return Num::I16;
        case 4:
            return Num::I32;
        case 8:
            return Num::I64;
        }
        break;
    case 'u':
        switch (d->elsize) {
        case 1:
            return Num::U8;
        case 2:
            return Num::U16;
        case 4:
            return Num::U32;
        case 8:
            return Num::U64;
        }
        break;
    case 'f':
        if (d->elsize == 4)
            return Num::F32;
        if (d->elsize == 8)
            return Num::F64;
        break;
    }
    return Num::Other;
}

inline bool is_integer(Num n) { return n >= Num::I8 && n <= Num::U64; }
inline bool is_number(Num n) { return n != Num::Other; }

template <typename T> T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One column: `n` elements of kind `num`, `stride` bytes apart. `owner` keeps
// a column object alive when one had to be made.
struct Column {
    const char *data = nullptr;
    Py_ssize_t n = 0;
    Py_ssize_t stride = 0;
    Num num = Num::Other;
    Ref owner;

    const char *at(Py_ssize_t i) const { return data + i * stride; }
    // Integers as int64 (an unsigned value past its range saturates; no
    // stored date or datetime comes near it).
    int64_t int_at(Py_ssize_t i) const {
        const char *p = at(i);
        switch (num) {
        case Num::Bool:
        case Num::U8:
            return load<uint8_t>(p);
        case Num::I8:
            return load<int8_t>(p);
        case Num::I16:
            return load<int16_t>(p);
        case Num::U16:
            return load<uint16_t>(p);
        case Num::I32:
            return load<int32_t>(p);
        case Num::U32:
            return load<uint32_t>(p);
        case Num::I64:
            return load<int64_t>(p);
        case Num::U64: {
            uint64_t v = load<uint64_t>(p);
            return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? std::numeric_limits<int64_t>::max()
                       : static_cast<int64_t>(v);
        }
        default:
            return 0;
        }
    }
    // numpy's searchsorted over ascending integers: the number of elements
    // before key, or not after it (`right`). The datetimes of bar arrays
    // (unsigned 64-bit) are compared in their own type.
    Py_ssize_t search(int64_t key, bool right) const {
        if (num == Num::U64 && key >= 0 && key < std::numeric_limits<int64_t>::max())
            return right ? bisect<uint64_t, true>(static_cast<uint64_t>(key))
                         : bisect<uint64_t, false>(static_cast<uint64_t>(key));
        if (num == Num::I64)
            return right ? bisect<int64_t, true>(key) : bisect<int64_t, false>(key);
        Py_ssize_t lo = 0, hi = n;
        while (lo < hi) {
            const Py_ssize_t mid = lo + (hi - lo) / 2;
            const int64_t v = int_at(mid);
            if (right ? v <= key : v < key)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    // Whether pos (0..n) is where search(key, right) lands in an ascending
    // column: the element before it (if any) comes before key, or not after
    // it (`right`), and the element at it (if any) does not; compared as
    // search compares.
    bool is_insertion_point(Py_ssize_t pos, int64_t key, bool right) const {
        if (num == Num::U64 && key >= 0 && key < std::numeric_limits<int64_t>::max())
            return right ? fits<uint64_t, true>(pos, static_cast<uint64_t>(key))
                         : fits<uint64_t, false>(pos, static_cast<uint64_t>(key));
        if (num == Num::I64)
            return right ? fits<int64_t, true>(pos, key) : fits<int64_t, false>(pos, key);
        auto before = [&](int64_t v) { return right ? v <= key : v < key; };
        return (pos == 0 || before(int_at(pos - 1))) && (pos == n || !before(int_at(pos)));
    }
    template <typename T, bool Right> bool fits(Py_ssize_t pos, T key) const {
        auto before = [&](T v) { return Right ? v <= key : v < key; };
        return (pos == 0 || before(load<T>(at(pos - 1)))) &&
               (pos == n || !before(load<T>(at(pos))));
    }
    template <typename T, bool Right> Py_ssize_t bisect(T key) const {
        Py_ssize_t lo = 0, hi = n;
        while (lo < hi) {
            const Py_ssize_t mid = lo + (hi - lo) / 2;
            const T v = load<T>(at(mid));
            if (Right ? v <= key : v < key)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    // Any kind as numpy casts it to float64.
    double float_at(Py_ssize_t i) const {
        const char *p = at(i);
        switch (num) {
        case Num::F64:
            return load<double>(p);
        case Num::F32:
            return static_cast<double>(load<float>(p));
        case Num::U64:
            return static_cast<double>(load<uint64_t>(p));
        default:
            return static_cast<double>(int_at(i));
        }
    }
};

// The field `name` (a text) of a plain one-dimensional record array, read in
// place: false when `a` is no such array or has no such field (the caller
// then indexes it the ordinary way, which also raises numpy's own errors).
inline bool field_in_place(PyObject *a, PyObject *name, Column &out) {
    if (!is_plain(a) || !is_1d(a) || !PyUnicode_Check(name))
        return false;
    const DescrView *d = descr(a);
    if (!d->fields || !PyDict_Check(d->fields))
        return false;
    PyObject *entry = PyDict_GetItemWithError(d->fields, name);
    if (!entry) {
        PyErr_Clear();
        return false;
    }
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2)
        return false;
    PyObject *field_descr = PyTuple_GET_ITEM(entry, 0);
    Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
    if (offset < 0) {
        PyErr_Clear();
        return false;
    }
    out.num = num_of(pybind11::detail::array_descriptor_proxy(field_descr));
    out.data = array(a)->data + offset;
    out.n = rows(a);
    out.stride = stride(a);
    return true;
}

// A one-dimensional array itself as a column (false for any other shape).
inline bool whole(PyObject *a, Column &out) {
    if (!is_array(a) || !is_1d(a))
        return false;
    out.num = num_of(descr(a));
    out.data = array(a)->data;
    out.n = rows(a);
    out.stride = stride(a);
    return true;
}

// obj[name] as a column: read in place where possible, else indexed (numpy
// raises for a field it lacks) and taken as an array. False with an error set.
inline bool column(PyObject *obj, PyObject *name, Column &out) {
    if (field_in_place(obj, name, out))
        return true;
    Ref item(PyObject_GetItem(obj, name));
    if (!item)
        return false;
    Ref arr(api().PyArray_FromAny_(item.get(), nullptr, 0, 0, 0, nullptr));
    if (!arr)
        return false;
    if (!whole(arr.get(), out)) {
        PyErr_Format(PyExc_ValueError, "the field %R is not one-dimensional", name);
        return false;
    }
    out.owner = std::move(arr);
    return true;
}

// The field names of a record array's layout (a.dtype.names), a new reference.
inline PyObject *field_names(PyObject *a) {
    if (is_array(a)) {
        PyObject *names = descr(a)->names;
        return Py_NewRef(names ? names : Py_None);
    }
    Ref dtype(PyObject_GetAttr(a, KX_ID("dtype")));
    return dtype ? PyObject_GetAttr(dtype.get(), KX_ID("names")) : nullptr;
}

// Items of type `item` (a dtype) at `offset` within rows [start, stop) of a
// plain one-dimensional array, as a read-only view that keeps `a` alive.
inline PyObject *strided_view(PyObject *a, PyObject *item, Py_ssize_t start, Py_ssize_t stop,
                              Py_ssize_t offset) {
    Py_ssize_t n = stop > start ? stop - start : 0;
    Py_ssize_t step = stride(a);
    Py_INCREF(item); // the constructor takes it over
    Ref view(api().PyArray_NewFromDescr_(api().PyArray_Type_, item, 1, &n, &step,
                                         array(a)->data + (n ? start * step : 0) + offset, 0,
                                         nullptr));
    if (!view)
        return nullptr;
    Py_INCREF(a);
    if (api().PyArray_SetBaseObject_(view.get(), a) < 0)
        return nullptr;
    return view.release();
}

// Rows [start, stop) of a plain one-dimensional array as a read-only view
// that keeps `a` alive.
inline PyObject *row_view(PyObject *a, Py_ssize_t start, Py_ssize_t stop) {
    return strided_view(a, array(a)->descr, start, stop, 0);
}

// A new C-ordered one-dimensional array of `n` items of `descr_obj` (a dtype).
inline PyObject *new_rows(PyObject *descr_obj, Py_ssize_t n) {
    Py_INCREF(descr_obj);
    return api().PyArray_NewFromDescr_(api().PyArray_Type_, descr_obj, 1, &n, nullptr, nullptr, 0,
                                       nullptr);
}

// Copies rows [start, stop) of `a` (items of the same dtype) into the new
// contiguous array `out`.
inline void copy_rows(PyObject *a, Py_ssize_t start, Py_ssize_t stop, PyObject *out) {
    const Py_ssize_t size = descr(a)->elsize, step = stride(a);
    const char *src = array(a)->data + start * step;
    char *dst = array(out)->data;
    if (step == size) {
        if (stop > start)
            std::memcpy(dst, src, static_cast<size_t>((stop - start) * size));
        return;
    }
    for (Py_ssize_t i = start; i < stop; ++i, src += step, dst += size)
        std::memcpy(dst, src, static_cast<size_t>(size));
}

} // namespace kx::nd

namespace kx::nd {

// Rows [start, stop) of the field `name` of a plain one-dimensional record
// array as a read-only view that keeps `a` alive: numpy's a[start:stop][name]
// for a field of one number. nullptr with no error for any other field or
// name (the caller then indexes the ordinary way, which raises numpy's own
// errors).
inline PyObject *field_view(PyObject *a, Py_ssize_t start, Py_ssize_t stop, PyObject *name) {
    const DescrView *d = descr(a);
    if (!PyUnicode_CheckExact(name) || !d->fields || !PyDict_Check(d->fields))
        return nullptr;
    PyObject *entry = PyDict_GetItemWithError(d->fields, name);
    if (!entry || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *field = PyTuple_GET_ITEM(entry, 0);
    const Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
    if (offset < 0 || num_of(pybind11::detail::array_descriptor_proxy(field)) == Num::Other) {
        PyErr_Clear();
        return nullptr;
    }
    return strided_view(a, field, start, stop, offset);
}

// The datetime column of the record arrays a data source serves, its field
// found once per record layout: the memoised arrays of one store share one
// dtype, so the per-call paths skip the field lookup. The slots hold the
// dtypes and their fields mappings (renaming a dtype's fields replaces its
// mapping), so a pair seen again is the same layout. Kept for the process.
class DatetimeFields {
  public:
    // The column of a plain one-dimensional record array with an integer
    // datetime field; false for any other array.
    bool find(PyObject *a, Column &out) {
        if (!is_plain(a) || !is_1d(a))
            return false;
        PyObject *dtype = array(a)->descr, *fields = descr(a)->fields;
        Slot *slot = nullptr;
        for (Slot &s : slots_)
            if (s.dtype == dtype && s.fields == fields)
                slot = &s;
        if (!slot) {
            Column col;
            const bool ok = field_in_place(a, KX_ID("datetime"), col) && is_integer(col.num);
            slot = &slots_[next_++ % kSlots];
            set_ref(slot->dtype, dtype);
            set_ref(slot->fields, fields);
            slot->offset = ok ? col.data - array(a)->data : -1;
            slot->num = col.num;
        }
        if (slot->offset < 0)
            return false;
        out.data = array(a)->data + slot->offset;
        out.n = rows(a);
        out.stride = stride(a);
        out.num = slot->num;
        return true;
    }

  private:
    static constexpr unsigned kSlots = 8;
    struct Slot {
        PyObject *dtype = nullptr, *fields = nullptr;
        Py_ssize_t offset = -1;
        Num num = Num::Other;
    };
    Slot slots_[kSlots];
    unsigned next_ = 0;
};

// Rows [start, stop) of a bar array, made into an array only when one is
// handed out: a window over a plain one-dimensional array, or a whole array
// of any kind taken as it stands (the object itself is then the rows).
class Window {
  public:
    static Window whole(PyObject *bars) { return Window(bars, 0, 0, true); }
    static Window of(PyObject *plain, Py_ssize_t start, Py_ssize_t stop) {
        return Window(plain, start, stop > start ? stop : start, false);
    }

    // The number of rows; -1 with the error set.
    Py_ssize_t size() const {
        if (!whole_)
            return stop_ - start_;
        return is_array(source_) && array(source_)->nd > 0 ? nd::rows(source_)
                                                           : PyObject_Size(source_);
    }
    // The rows as an array (borrowed; made once), nullptr with the error set.
    PyObject *rows() {
        if (whole_)
            return source_;
        if (!made_)
            made_.reset(row_view(source_, start_, stop_));
        return made_.get();
    }
    // The rows (fields None), one field's column or the named fields: a new
    // reference.
    PyObject *select(PyObject *fields) {
        if (fields == Py_None)
            return Py_XNewRef(rows());
        if (!whole_ && PyUnicode_Check(fields)) {
            if (PyObject *view = field_view(source_, start_, stop_, fields))
                return view;
            if (PyErr_Occurred())
                return nullptr;
        }
        PyObject *r = rows();
        return r ? PyObject_GetItem(r, fields) : nullptr;
    }
    // The field `name` of the rows read in place, else as numpy indexes it;
    // false with the error set.
    bool column(PyObject *name, Column &out) {
        if (whole_)
            return nd::column(source_, name, out);
        if (field_in_place(source_, name, out)) {
            out.data += start_ * out.stride;
            out.n = stop_ - start_;
            return true;
        }
        PyObject *r = rows();
        return r && nd::column(r, name, out);
    }

  private:
    Window(PyObject *source, Py_ssize_t start, Py_ssize_t stop, bool whole)
        : source_(source), start_(start), stop_(stop), whole_(whole) {}
    PyObject *source_; // borrowed: the caller holds it for the window's life
    Py_ssize_t start_, stop_;
    bool whole_;
    Ref made_;
};

} // namespace kx::nd
