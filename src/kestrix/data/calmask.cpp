// kestrix.data.calmask: per-instrument sets of special days (special
// treatment, suspension, no subscription, no redemption), one table each. The
// whole table is loaded once; an instrument's set is built on first use and
// memoised through legacyshim, so clear_all_cached_functions empties it.
#include "common/argcast.h"
#include "common/bcolz_py.h"
#include "common/capi.h"
#include "common/dates.h"
#include "common/hostcache.h"
#include "common/pyclass.h"
#include "kestrix/data/feedkit.h"

#include <optional>
#include <string>
#include <vector>

namespace bz = kx::bcolz;
namespace bp = kx::bcolz_py;
using kx::Ref;

namespace {

class DateSet {
  public:
    explicit DateSet(const std::string &f) {
        bz::CArray arr(f);
        bp::require_dates(arr);
        index_ = bp::line_map(arr);
        dtype_ = arr.dtype();
        size_ = arr.size();
        data_.resize(static_cast<size_t>(size_) * dtype_.itemsize);
        if (size_ > 0)
            arr.read_all(data_.data());
    }

    const py::object &index() const { return index_; }
    int64_t size() const { return size_; }

    py::array dates(py::handle self) const {
        return bp::view(self, bp::numpy_dtype(dtype_), data_.data(), size_,
                        static_cast<ssize_t>(dtype_.itemsize));
    }

    // The set of the plain integers stored in rows s up to e.
    py::set make_set(py::handle s, py::handle e) const {
        bp::Rows rows = bp::checked_rows(s, e, size_);
        py::set out;
        bp::visit_kind(dtype_.kind, [&](auto tag) {
            using T = decltype(tag);
            // the days are integers: the column's type is checked at opening
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                for (int64_t i = rows.start; i < rows.stop; ++i) {
                    T v;
                    std::memcpy(&v, data_.data() + i * sizeof(T), sizeof(T));
                    py::int_ item(v);
                    if (PySet_Add(out.ptr(), item.ptr()) < 0)
                        throw py::error_already_set();
                }
            }
        });
        return out;
    }

  private:
    py::object index_;
    bz::DType dtype_{bz::Kind::Int64, 8};
    int64_t size_ = 0;
    std::vector<char> data_;
};

// Held for the process: the numpy integer types a day may come as, and the
// memo table of the class's own _get_set.
struct State {
    PyObject *int64 = nullptr, *uint64 = nullptr;
    PyObject *get_set = nullptr; // the lru_cache wrapper the class holds
    kx::MemoTable sets;
};
State S;

// self._get_set(s, e): the memo table read directly while the member is the
// class's own, else the member's own call. A new reference.
PyObject *day_set_of(PyObject *self, PyObject *s, PyObject *e) {
    int own = kx::feed::is_own(self, KX_ID("_get_set"), S.get_set);
    if (own < 0)
        return nullptr;
    if (own)
        return S.sets.call(self, s, e);
    PyObject *args[3] = {self, s, e};
    return PyObject_VectorcallMethod(KX_ID("_get_set"), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

// One given day as YYYYMMDD (a new reference): a plain or 64-bit numpy
// integer is a date, or a datetime YYYYMMDDhhmmss cut to its date; anything
// else is read as a date object (year, month, day), NaT refused.
PyObject *day_key(PyObject *d) {
    int integer = PyLong_Check(d);
    if (!integer && (integer = PyObject_IsInstance(d, S.int64)) == 0)
        integer = PyObject_IsInstance(d, S.uint64);
    if (integer < 0)
        return nullptr;
    if (!integer)
        return kx::guard([&] { return PyLong_FromLongLong(kx::dates::to_date_int(d, "dates")); });
    Ref v(PyNumber_Index(d));
    if (!v)
        return nullptr;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
    if (!overflow) {
        if (x == -1 && PyErr_Occurred())
            return nullptr;
        if (x <= 100000000)
            return PyLong_CheckExact(d) ? Py_NewRef(d) : v.release();
        return PyLong_FromLongLong(x / 1000000);
    }
    if (overflow < 0)
        return v.release(); // below every date: kept as given
    // beyond 64 bits: the same cut in Python's own arithmetic
    Ref million(PyLong_FromLong(1000000));
    return million ? PyNumber_FloorDivide(v.get(), million.get()) : nullptr;
}

// The checked entry of the code in the store's line map, or nothing.
std::optional<bp::Entry> entry(py::handle self, py::handle order_book_id) {
    const DateSet &s = kx::self_arg<DateSet>(self);
    return bp::entry(s.index(), order_book_id, s.size());
}

py::object get_days(py::object self, py::object order_book_id) {
    auto e = entry(self, order_book_id);
    if (!e)
        return py::list();
    return self.attr("_get_set")(e->start, e->stop);
}

// contains(order_book_id, dates): one truth value per given day.
PyObject *contains(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("contains", {"order_book_id", "dates"}, 2);
    PyObject *a[2];
    if (!sig.match(args, nargs, kwnames, a))
        return nullptr;
    PyObject *dates = a[1];
    std::optional<bp::Entry> e;
    Ref found(kx::guard([&] {
        e = entry(self, a[0]);
        return Py_NewRef(Py_None);
    }));
    if (!found)
        return nullptr;
    if (!e) {
        Py_ssize_t n = PyObject_Size(dates);
        Ref out(n < 0 ? nullptr : PyList_New(n));
        if (!out)
            return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i)
            PyList_SET_ITEM(out.get(), i, Py_NewRef(Py_False));
        return out.release();
    }
    Ref days(day_set_of(self, e->start.ptr(), e->stop.ptr()));
    Ref out(days ? PyList_New(0) : nullptr);
    Ref it(out ? PyObject_GetIter(dates) : nullptr);
    if (!it)
        return nullptr;
    while (Ref d{PyIter_Next(it.get())}) {
        Ref key(day_key(d.get()));
        int in = key ? PySequence_Contains(days.get(), key.get()) : -1;
        if (in < 0 || PyList_Append(out.get(), in ? Py_True : Py_False) < 0)
            return nullptr;
    }
    return PyErr_Occurred() ? nullptr : out.release();
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Per-instrument sets of special days.";
    kx::bcolz_py::register_errors();
    py::object lru_cache = kx::module("kestrix.utils.legacyshim").attr("lru_cache");
    m.attr("lru_cache") = lru_cache;

    py::class_<DateSet> cls(m, "DateSet", "The special days of each instrument of one table.");
    cls.def(py::init([](py::handle f) { return std::make_unique<DateSet>(kx::path_arg(f, "f")); }),
            py::arg("f"))
        .def_property_readonly("_index", &DateSet::index)
        .def_property_readonly(
            "_dates", [](py::object self) { return kx::self_arg<DateSet>(self).dates(self); })
        .def("get_days", &get_days, py::arg("order_book_id"),
             "The instrument's set of days (the memoised set itself), or [] for an unknown code.");
    kx::place_methods(cls);
    kx::add_method(cls, "contains", contains,
                   "contains($self, order_book_id, dates)\n--\n\n"
                   "One truth value per given day: whether it is one of the instrument's days.");
    // Memoised per (store, s, e) in the registry that clear_all_cached_functions empties.
    py::object get_set = lru_cache(py::none())(
        py::cpp_function([](py::object self, py::object s,
                            py::object e) { return kx::self_arg<DateSet>(self).make_set(s, e); },
                         py::name("_get_set"), py::arg("self"), py::arg("s"), py::arg("e")));
    cls.attr("_get_set") = get_set;
    S.get_set = get_set.inc_ref().ptr();
    S.sets.bind(get_set);
    py::module_ np = kx::module("numpy");
    S.int64 = py::object(np.attr("int64")).release().ptr();
    S.uint64 = py::object(np.attr("uint64")).release().ptr();
}
