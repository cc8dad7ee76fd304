// kestrix.data.adjust: day bars rescaled by an instrument's ex-cum factors,
// forward ("pre", relative to the factor in force on an origin day) or
// backward (by the cumulative factor itself). Module functions only; the
// work is adjustkernel's, shared with the data source.
#include "common/native.h"
#include "common/pyclass.h"
#include "kestrix/data/adjustkernel.h"

using kx::Ref;

namespace {

// Offers Python one function that rescales a window of bars by ex-cum factors and another that
// looks up the factor for a single date. adjust_bars settles the cases with nothing to rescale,
// decodes the factor table and passes the rest to the kernel, while _factor_for_date works with
// plain Python operations. Both rely on S, which module start-up fills before it adds the
// functions to the module.
struct State {
    kx::feed::DayKeyHost dates;
    kx::ModuleAttr price_fields; // this module's PRICE_FIELDS
    PyObject *bisect_right = nullptr;
};
State S;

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
        auto window = kx::nd::Window::whole(bars);
        if (ex_factors == Py_None)
            return window.select(fields);
        Py_ssize_t n = window.size();
        // A negative size means a Python error is already set; an empty window returns before the
        // factors are decoded.
        if (n <= 0)
            return n < 0 ? nullptr : window.select(fields);
        kx::adjust::Factors factors;
        if (!kx::adjust::decode(ex_factors, factors))
            return nullptr;
        PyObject *price = S.price_fields.get();
        if (!price)
            return nullptr;
        // The kernel can run Python code while it uses this set, so a reference is held in case
        // the module attribute is replaced meanwhile.
        Ref hold = Ref::borrow(price);
        // For "pre" with an origin factor of 2.0, a bar before the first start date has scale 1.0
        // / 2.0 = 0.5: a price of 10 becomes 5 and a volume of 100 becomes 200.
        return kx::adjust::adjust(window, factors, fields, adjust_type, adjust_orig, price,
                                  S.dates);
    });
}

// d <op> seq[index], as Python compares them (-1 on error).
int compare_at(PyObject *d, PyObject *seq, long index, int op) {
    Ref i(PyLong_FromLong(index));
    Ref item(i ? PyObject_GetItem(seq, i.get()) : nullptr);
    // A failed item lookup, such as index 0 of an empty list, gives -1 just like a failed
    // comparison.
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
    // Nonzero covers two outcomes: -1 passes the error on, and 1 means d precedes the first date.
    if (before)
        return before < 0 ? nullptr : PyLong_FromLong(1);
    // Index -1 relies on negative indexing, so both sequences must support it.
    int after = compare_at(d, dates, -1, Py_GT);
    if (after) {
        Ref last(after < 0 ? nullptr : PyLong_FromLong(-1));
        return last ? PyObject_GetItem(factors, last.get()) : nullptr;
    }
    // Here d lies within the first and last dates, so with ascending dates the position is at
    // least 1 and the index below cannot go negative. For dates 10, 20, 30 and d = 20,
    // bisect_right gives 2, and index 1 picks the factor starting at 20.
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
    S.dates.load();
    S.price_fields.bind(m.ptr(), "PRICE_FIELDS");
    // release() leaves the reference with S, which keeps the raw pointer valid after the temporary
    // object is gone.
    S.bisect_right = py::object(kx::module("bisect").attr("bisect_right")).release().ptr();

    py::set price;
    for (const char *name : {"open", "close", "high", "low", "limit_up", "limit_down",
                             "acc_net_value", "unit_net_value"})
        price.add(py::str(name));
    py::set require;
    for (py::handle name : price)
        require.add(name);
    // Volume joins only this second set. The kernel tests PRICE_FIELDS before the name volume, so
    // a volume listed there would be multiplied instead of divided.
    require.add(py::str("volume"));
    m.attr("PRICE_FIELDS") = price;
    m.attr("FIELDS_REQUIRE_ADJUSTMENT") = require;

    for (PyMethodDef *def = kMethods; def->ml_name; ++def) {
        // The function object keeps the def pointer rather than a copy, so kMethods must outlive
        // it; its null entry ends the loop.
        PyObject *fn = PyCFunction_NewEx(def, m.ptr(), py::str(KX_MODULE_PATH).ptr());
        if (!fn)
            throw py::error_already_set();
        m.attr(def->ml_name) = py::reinterpret_steal<py::object>(fn);
    }
}
