// kestrix.data.calmask: per-instrument sets of special days (special
// treatment, suspension, no subscription, no redemption), one table each. The
// whole table is loaded once; an instrument's set is built on first use and
// memoised through legacyshim, so clear_all_cached_functions empties it.
#include "common/argcast.h"
#include "common/bcolz_py.h"
#include "common/capi.h"
#include "common/dates.h"
#include "common/pyclass.h"

#include <string>
#include <vector>

namespace bz = kx::bcolz;
namespace bp = kx::bcolz_py;

namespace {

class DateSet {
  public:
    explicit DateSet(const std::string &f) {
        bz::CArray arr(f);
        bp::require_numeric(arr);
        index_ = bp::line_map(arr.attrs());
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
        bp::Rows rows = bp::slice_rows(s, e, size_);
        py::set out;
        bp::visit_kind(dtype_.kind, [&](auto tag) {
            using T = decltype(tag);
            for (int64_t i = rows.start; i < rows.stop; ++i) {
                T v;
                std::memcpy(&v, data_.data() + i * sizeof(T), sizeof(T));
                py::object item;
                if constexpr (std::is_floating_point_v<T>)
                    item = py::float_(static_cast<double>(v));
                else if constexpr (std::is_same_v<T, bool>)
                    item = py::bool_(v);
                else
                    item = py::int_(v);
                if (PySet_Add(out.ptr(), item.ptr()) < 0)
                    throw py::error_already_set();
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

// One given day as YYYYMMDD: a plain or 64-bit numpy integer is a date, or a
// datetime YYYYMMDDhhmmss cut to its date; anything else is read as a date
// object (year, month, day).
bool is_instance(py::handle d, py::handle type) {
    int r = PyObject_IsInstance(d.ptr(), type.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

py::object to_dt_int(py::handle d, py::handle int64_type, py::handle uint64_type) {
    const bool integer =
        PyLong_Check(d.ptr()) || is_instance(d, int64_type) || is_instance(d, uint64_type);
    if (!integer)
        return py::int_(kx::dates::to_date_int(d));
    py::object v = kx::steal(PyNumber_Index(d.ptr()));
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (!overflow && !(x == -1 && PyErr_Occurred()))
        return py::int_(x > 100000000 ? x / 1000000 : x);
    PyErr_Clear();
    if (v > py::int_(100000000))
        return v.attr("__floordiv__")(py::int_(1000000));
    return v;
}

py::object get_days(py::object self, py::object order_book_id) {
    auto pair = bp::entry(kx::self_arg<DateSet>(self).index(), order_book_id);
    if (!pair)
        return py::list();
    return self.attr("_get_set")(pair->first, pair->second);
}

py::list contains(py::object self, py::object order_book_id, py::object dates) {
    auto pair = bp::entry(kx::self_arg<DateSet>(self).index(), order_book_id);
    if (!pair) {
        Py_ssize_t n = PyObject_Size(dates.ptr());
        if (n < 0)
            throw py::error_already_set();
        py::list out(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            PyList_SET_ITEM(out.ptr(), i, Py_NewRef(Py_False));
        return out;
    }
    py::object days = self.attr("_get_set")(pair->first, pair->second);
    py::module_ np = kx::module("numpy");
    py::object i64 = np.attr("int64"), u64 = np.attr("uint64");
    py::list out;
    for (py::handle d : dates) {
        py::object key = to_dt_int(d, i64, u64);
        int in = PySequence_Contains(days.ptr(), key.ptr());
        if (in < 0)
            throw py::error_already_set();
        out.append(py::bool_(in == 1));
    }
    return out;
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
             "The instrument's set of days (the memoised set itself), or [] for an unknown code.")
        .def("contains", &contains, py::arg("order_book_id"), py::arg("dates"),
             "One truth value per given day: whether it is one of the instrument's days.");
    // Memoised per (store, s, e) in the registry that clear_all_cached_functions empties.
    cls.attr("_get_set") = lru_cache(py::none())(
        py::cpp_function([](py::object self, py::object s,
                            py::object e) { return kx::self_arg<DateSet>(self).make_set(s, e); },
                         py::name("_get_set"), py::arg("self"), py::arg("s"), py::arg("e")));
}
