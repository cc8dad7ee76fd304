// kestrix.data.adjust: day bars rescaled by an instrument's ex-cum factors,
// forward ("pre", relative to the factor in force on an origin day) or
// backward (by the cumulative factor itself). Module functions only; the
// per-bar factors are found by one binary search per bar in C++ and applied
// to the copy's fields in place.
#include "common/native.h"
#include "common/pyclass.h"
#include "kestrix/data/feedkit.h"
#include "kestrix/data/ndrows.h"

#include <algorithm>
#include <vector>

namespace nd = kx::nd;
using kx::Ref;

namespace {

struct State {
    PyObject *module = nullptr; // this module (borrowed: it outlives its functions)
    kx::feed::DayKeyHost dates;
    PyObject *bisect_right = nullptr;
};
State S;

PyObject *price_fields() { return PyObject_GetAttr(S.module, KX_ID("PRICE_FIELDS")); }

// bars when fields is None, else bars[fields].
PyObject *select(PyObject *bars, PyObject *fields) {
    if (fields == Py_None)
        return Py_NewRef(bars);
    return PyObject_GetItem(bars, fields);
}

// The factor in force at key d: 1 before the first start date, the last
// factor after the last one, else the factor of the last start not after d.
double factor_at(const nd::Column &dates, const nd::Column &factors, int64_t d) {
    const Py_ssize_t n = dates.n;
    if (d < dates.int_at(0))
        return 1.0;
    if (d > dates.int_at(n - 1))
        return factors.float_at(n - 1);
    const Py_ssize_t k = dates.search(d, true);
    return k == 0 ? 1.0 : factors.float_at(k - 1);
}

PyObject *float64_descr() { return nd::api().PyArray_DescrFromType_(12 /* NPY_DOUBLE */); }

PyObject *as_array(const std::vector<double> &values) {
    PyObject *d = float64_descr();
    if (!d)
        return nullptr;
    Ref out(nd::new_rows(d, static_cast<Py_ssize_t>(values.size())));
    Py_DECREF(d);
    if (!out)
        return nullptr;
    if (!values.empty())
        std::memcpy(nd::array(out.get())->data, values.data(), values.size() * sizeof(double));
    return out.release();
}

// column * scale[i] as a new float64 array, where the column's kind is one C++
// reads; else numpy multiplies (and raises for a kind it cannot).
PyObject *scaled_column(PyObject *bars, PyObject *name, const std::vector<double> &scale) {
    nd::Column col;
    if (!nd::column(bars, name, col))
        return nullptr;
    if (!nd::is_number(col.num) || col.n != static_cast<Py_ssize_t>(scale.size())) {
        Ref values(col.owner ? col.owner.give() : PyObject_GetItem(bars, name));
        Ref s(as_array(scale));
        if (!values || !s)
            return nullptr;
        return PyNumber_Multiply(values.get(), s.get());
    }
    PyObject *d = float64_descr();
    if (!d)
        return nullptr;
    Ref out(nd::new_rows(d, col.n));
    Py_DECREF(d);
    if (!out)
        return nullptr;
    double *dst = reinterpret_cast<double *>(nd::array(out.get())->data);
    for (Py_ssize_t i = 0; i < col.n; ++i)
        dst[i] = col.float_at(i) * scale[static_cast<size_t>(i)];
    return out.release();
}

// result[name] *= scale, in place: float fields in C++, any other kind by
// numpy's in-place multiply (which refuses to cast floats into integers).
int scale_in_place(PyObject *result, PyObject *name, const std::vector<double> &scale) {
    nd::Column col;
    if (nd::field_in_place(result, name, col) &&
        (col.num == nd::Num::F64 || col.num == nd::Num::F32)) {
        char *p = const_cast<char *>(col.data);
        for (Py_ssize_t i = 0; i < col.n; ++i, p += col.stride) {
            const double f = scale[static_cast<size_t>(i)];
            if (col.num == nd::Num::F64) {
                double v = nd::load<double>(p) * f;
                std::memcpy(p, &v, sizeof v);
            } else {
                float v = static_cast<float>(static_cast<double>(nd::load<float>(p)) * f);
                std::memcpy(p, &v, sizeof v);
            }
        }
        return 0;
    }
    Ref field(PyObject_GetItem(result, name));
    Ref s(field ? as_array(scale) : nullptr);
    if (!s)
        return -1;
    Ref product(PyNumber_InPlaceMultiply(field.get(), s.get()));
    if (!product)
        return -1;
    // a field of a record array is a view: the product already sits in it
    if (product.get() != field.get() && PyObject_SetItem(result, name, product.get()) < 0)
        return -1;
    return 0;
}

// The dtype of `a` with an integer `volume` field made float64 (names and order
// kept), or nullptr with no error when nothing changes.
PyObject *volume_as_float(PyObject *a) {
    PyObject *names = nd::descr(a)->names;
    PyObject *fields = nd::descr(a)->fields;
    if (!names || !PyTuple_Check(names) || !fields || !PyDict_Check(fields))
        return nullptr;
    PyObject *entry = PyDict_GetItemWithError(fields, KX_ID("volume"));
    if (!entry)
        return nullptr;
    PyObject *vdescr = PyTuple_GET_ITEM(entry, 0);
    const char kind = pybind11::detail::array_descriptor_proxy(vdescr)->kind;
    if (kind != 'i' && kind != 'u' && kind != 'b')
        return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(names);
    Ref layout(PyList_New(n));
    if (!layout)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        PyObject *e = PyDict_GetItemWithError(fields, name);
        if (!e)
            return PyErr_Occurred() ? nullptr : kx::fail(PyExc_KeyError, "%R", name);
        PyObject *type = name == KX_ID("volume") || PyUnicode_Compare(name, KX_ID("volume")) == 0
                             ? float64_descr()
                             : Py_NewRef(PyTuple_GET_ITEM(e, 0));
        if (!type)
            return nullptr;
        PyObject *pair = PyTuple_Pack(2, name, type);
        Py_DECREF(type);
        if (!pair)
            return nullptr;
        PyList_SET_ITEM(layout.get(), i, pair);
    }
    PyObject *out = nullptr;
    if (!nd::api().PyArray_DescrConverter_(layout.get(), &out))
        return nullptr;
    return out;
}

// A copy of `sel` (a record array) whose integer volume, if any, is float64.
PyObject *scalable_copy(PyObject *sel) {
    if (!nd::is_array(sel))
        return PyObject_CallMethodNoArgs(sel, KX_ID("copy"));
    Ref as_float(volume_as_float(sel));
    if (as_float)
        return PyObject_CallMethodOneArg(sel, KX_ID("astype"), as_float.get());
    if (PyErr_Occurred())
        return nullptr;
    if (nd::is_plain(sel) && nd::is_1d(sel) && !nd::holds_objects(sel)) {
        Ref out(nd::new_rows(nd::array(sel)->descr, nd::rows(sel)));
        if (!out)
            return nullptr;
        nd::copy_rows(sel, 0, nd::rows(sel), out.get());
        return out.release();
    }
    return nd::api().PyArray_NewCopy_(sel, 0 /* C order */);
}

// adjust_bars(bars, ex_factors, fields, adjust_type, adjust_orig)
PyObject *adjust_bars(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig(
        "adjust_bars", {"bars", "ex_factors", "fields", "adjust_type", "adjust_orig"}, 5);
    PyObject *a[5];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    PyObject *bars = a[0], *ex_factors = a[1], *fields = a[2], *adjust_type = a[3],
             *adjust_orig = a[4];
    return kx::guard([&]() -> PyObject * {
        if (ex_factors == Py_None)
            return select(bars, fields);
        Py_ssize_t n = PyObject_Size(bars);
        if (n < 0)
            return nullptr;
        if (n == 0)
            return select(bars, fields);

        nd::Column dates, factors;
        if (!nd::column(ex_factors, KX_ID("start_date"), dates) ||
            !nd::column(ex_factors, KX_ID("ex_cum_factor"), factors))
            return nullptr;
        // an empty factor table holds no event: nothing to rescale
        if (dates.n == 0 || factors.n < dates.n)
            return select(bars, fields);
        if (!nd::is_integer(dates.num))
            return kx::fail(PyExc_TypeError, "start_date must hold integer datetimes");
        if (!nd::is_number(factors.num))
            return kx::fail(PyExc_TypeError, "ex_cum_factor must hold numbers");

        int pre = kx::feed::text_equals(adjust_type, KX_ID("pre"));
        if (pre < 0)
            return nullptr;
        double base = 1.0;
        if (pre) {
            int64_t origin;
            if (!kx::feed::day_key(S.dates, adjust_orig, origin))
                return nullptr;
            base = factor_at(dates, factors, origin);
        }

        nd::Column dts;
        if (!nd::column(bars, KX_ID("datetime"), dts))
            return nullptr;
        if (!nd::is_integer(dts.num))
            return kx::fail(PyExc_TypeError, "datetime must hold integer datetimes");
        if (factor_at(dates, factors, dts.int_at(0)) == base &&
            factor_at(dates, factors, dts.int_at(dts.n - 1)) == base)
            return select(bars, fields);

        std::vector<double> scale(static_cast<size_t>(dts.n));
        for (Py_ssize_t i = 0; i < dts.n; ++i) {
            const Py_ssize_t k = dates.search(dts.int_at(i), true);
            scale[static_cast<size_t>(i)] = (k == 0 ? 1.0 : factors.float_at(k - 1)) / base;
        }
        std::vector<double> inverse(scale.size());
        for (size_t i = 0; i < scale.size(); ++i)
            inverse[i] = 1.0 / scale[i];

        Ref price(price_fields());
        if (!price)
            return nullptr;
        if (PyUnicode_Check(fields)) {
            int is_price = PySequence_Contains(price.get(), fields);
            if (is_price < 0)
                return nullptr;
            if (is_price)
                return scaled_column(bars, fields, scale);
            int is_volume = kx::feed::text_equals(fields, KX_ID("volume"));
            if (is_volume < 0)
                return nullptr;
            if (is_volume)
                return scaled_column(bars, fields, inverse);
            return PyObject_GetItem(bars, fields);
        }

        Ref sel(select(bars, fields));
        if (!sel)
            return nullptr;
        Ref result(scalable_copy(sel.get()));
        if (!result)
            return nullptr;
        Ref dtype(PyObject_GetAttr(result.get(), KX_ID("dtype")));
        Ref names(dtype ? PyObject_GetAttr(dtype.get(), KX_ID("names")) : nullptr);
        if (!names)
            return nullptr;
        if (names.get() == Py_None)
            return result.release();
        Ref it(PyObject_GetIter(names.get()));
        if (!it)
            return nullptr;
        while (Ref name{PyIter_Next(it.get())}) {
            int is_price = PySequence_Contains(price.get(), name.get());
            if (is_price < 0)
                return nullptr;
            if (is_price) {
                if (scale_in_place(result.get(), name.get(), scale) < 0)
                    return nullptr;
                continue;
            }
            int is_volume = kx::feed::text_equals(name.get(), KX_ID("volume"));
            if (is_volume < 0)
                return nullptr;
            if (is_volume && scale_in_place(result.get(), name.get(), inverse) < 0)
                return nullptr;
        }
        if (PyErr_Occurred())
            return nullptr;
        return result.release();
    });
}

// d <op> seq[index], as Python compares them (-1 on error).
int compare_at(PyObject *d, PyObject *seq, long index, int op) {
    Ref i(PyLong_FromLong(index));
    Ref item(i ? PyObject_GetItem(seq, i.get()) : nullptr);
    return item ? PyObject_RichCompareBool(d, item.get(), op) : -1;
}

// _factor_for_date(dates, factors, d): the same rule over any sequences, by
// Python comparisons and bisect_right.
PyObject *factor_for_date(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("_factor_for_date", {"dates", "factors", "d"}, 3);
    PyObject *a[3];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    PyObject *dates = a[0], *factors = a[1], *d = a[2];
    int before = compare_at(d, dates, 0, Py_LT);
    if (before)
        return before < 0 ? nullptr : PyLong_FromLong(1);
    int after = compare_at(d, dates, -1, Py_GT);
    if (after) {
        Ref last(after < 0 ? nullptr : PyLong_FromLong(-1));
        return last ? PyObject_GetItem(factors, last.get()) : nullptr;
    }
    PyObject *call[2] = {dates, d};
    Ref pos(PyObject_Vectorcall(S.bisect_right, call, 2, nullptr));
    if (!pos)
        return nullptr;
    Ref one(PyLong_FromLong(1));
    Ref index(one ? PyNumber_Subtract(pos.get(), one.get()) : nullptr);
    return index ? PyObject_GetItem(factors, index.get()) : nullptr;
}

PyMethodDef kMethods[] = {
    {"adjust_bars", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(adjust_bars)),
     METH_FASTCALL | METH_KEYWORDS,
     "adjust_bars(bars, ex_factors, fields, adjust_type, adjust_orig)\n--\n\n"
     "The bars (or the selection of fields) rescaled by the ex-cum factors: "
     "forward for \"pre\" against the factor in force on adjust_orig's day, else "
     "by the cumulative factor itself. Prices are multiplied and volume divided by "
     "each bar's factor; the input comes back unscaled and uncopied when nothing "
     "changes."},
    {"_factor_for_date",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(factor_for_date)),
     METH_FASTCALL | METH_KEYWORDS,
     "_factor_for_date(dates, factors, d)\n--\n\n"
     "The factor in force at d: 1 before the first date, the last factor after the "
     "last date, else the factor of the last date not after d."},
    {nullptr, nullptr, 0, nullptr}};

} // namespace

KX_MODULE(m) {
    m.doc() = "Price adjustment of day bars by ex-cum factors.";
    S.module = m.ptr();
    S.dates.load();
    S.bisect_right = py::object(kx::module("bisect").attr("bisect_right")).release().ptr();

    py::set price;
    for (const char *name : {"open", "close", "high", "low", "limit_up", "limit_down",
                             "acc_net_value", "unit_net_value"})
        price.add(py::str(name));
    py::set require;
    for (py::handle name : price)
        require.add(name);
    require.add(py::str("volume"));
    m.attr("PRICE_FIELDS") = price;
    m.attr("FIELDS_REQUIRE_ADJUSTMENT") = require;

    for (PyMethodDef *def = kMethods; def->ml_name; ++def) {
        PyObject *fn = PyCFunction_NewEx(def, m.ptr(), py::str(KX_MODULE_PATH).ptr());
        if (!fn)
            throw py::error_already_set();
        m.attr(def->ml_name) = py::reinterpret_steal<py::object>(fn);
    }
}
