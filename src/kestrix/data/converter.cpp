// kestrix.data.converter: the rules that turn the stored integers of a day-bar
// table into the values strategies see (prices times 0.0001 rounded per field,
// volumes as stored), and one converter per day-bar table.
#include "common/capi.h"
#include "common/pyclass.h"
#include "common/scaling.h"

#include <pybind11/numpy.h>

namespace {

// Looks up a field's rule by name and turns a stored column into bar values with it. convert hands
// the column to fast_convert, which picks a typed C++ loop through scale_array, and when that
// declines it uses the column's own multiplication and numpy's round. field_type reads only the
// element type from the same rule. An instance holds nothing but a reference to its rule mapping,
// and module initialisation builds one instance per table once Rule and the class exist.
struct Converter {
    py::object rules;
};

// rules[name], or nothing when the table has no such key; any other failure of
// the lookup passes.
py::object find_rule(const Converter &c, py::handle name) {
    PyObject *rule = PyObject_GetItem(c.rules.ptr(), name.ptr());
    if (!rule) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            throw py::error_already_set();
        // The KeyError has to be cleared here: left pending, it would surface in a later,
        // unrelated Python call although a missing rule is a normal answer.
        PyErr_Clear();
        return py::object();
    }
    return kx::steal(rule);
}

// T must match the array's element type exactly, because the untyped data pointer is simply cast
// to it. fast_convert establishes that, along with contiguity and alignment, before calling.
template <typename T>
py::array scale_array(const py::array &data, double multiplier, int decimals) {
    py::array_t<double> out(data.size());
    kx::scaling::scale(static_cast<const T *>(data.data()), data.size(), multiplier, decimals,
                       out.mutable_data());
    return std::move(out);
}

// data * multiplier, rounded, in C++ where numpy's own result is a float64
// array of the same values: a contiguous native integer (or float64) column
// times a float multiplier, aligned. Empty when another path is needed, also
// for an array subclass (a masked array, say), whose own arithmetic must run.
py::object fast_convert(py::handle data, py::handle multiplier, py::handle decimals) {
    // The exact float check also turns away an int multiplier, such as the 1 of the volume rules,
    // so numpy's integer product keeps those columns integer.
    if (Py_TYPE(data.ptr()) != py::detail::npy_api::get().PyArray_Type_ ||
        !PyFloat_CheckExact(multiplier.ptr()) || !PyLong_CheckExact(decimals.ptr()))
        return py::object();
    py::array arr = py::reinterpret_borrow<py::array>(data);
    // The kernels read elements through typed pointers: a buffer at an odd
    // offset (a view into a bytearray, say) goes through numpy instead.
    if (arr.ndim() != 1 || !(arr.flags() & py::array::c_style) ||
        !(arr.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) ||
        (arr.dtype().byteorder() == '>'))
        return py::object();
    long d = PyLong_AsLong(decimals.ptr());
    // -1 is both a legal value and the error result, so the pending error decides. An int too
    // large for a long raises here instead of falling back to numpy.
    if (d == -1 && PyErr_Occurred())
        throw py::error_already_set();
    // Only 0 to 15 places are handled here; -1 or 16, for example, goes to numpy's round.
    if (d < 0 || d > 15)
        return py::object();
    double m = PyFloat_AS_DOUBLE(multiplier.ptr());
    int dec = static_cast<int>(d);
    char kind = arr.dtype().kind();
    // Size and kind together select T. Pairs without a case, such as bool, float32 or datetime64,
    // leave the switch and reach the empty return, which sends convert to numpy.
    switch (arr.itemsize()) {
    case 1:
        if (kind == 'i')
            return scale_array<int8_t>(arr, m, dec);
        if (kind == 'u')
            return scale_array<uint8_t>(arr, m, dec);
        break;
    case 2:
        if (kind == 'i')
            return scale_array<int16_t>(arr, m, dec);
        if (kind == 'u')
            return scale_array<uint16_t>(arr, m, dec);
        break;
    case 4:
        if (kind == 'i')
            return scale_array<int32_t>(arr, m, dec);
        if (kind == 'u')
            return scale_array<uint32_t>(arr, m, dec);
        break;
    case 8:
        if (kind == 'i')
            return scale_array<int64_t>(arr, m, dec);
        if (kind == 'u')
            return scale_array<uint64_t>(arr, m, dec);
        if (kind == 'f')
            return scale_array<double>(arr, m, dec);
        break;
    }
    return py::object();
}

py::object convert(const Converter &c, py::object name, py::object data) {
    py::object rule = find_rule(c, name);
    // The caller gets the same object back, not a copy.
    if (!rule)
        return data;
    py::object multiplier = rule.attr("multiplier");
    py::object decimals = rule.attr("round");
    // None and 0 both count as no rounding; -1 means the truth test itself raised.
    int rounds = PyObject_IsTrue(decimals.ptr());
    if (rounds < 0)
        throw py::error_already_set();
    py::object places = rounds ? decimals : py::object(py::int_(0));
    // This tests whether the handle is empty, not the array's Python truth value, which would
    // raise for more than one element.
    if (py::object fast = fast_convert(data, multiplier, places))
        return fast;
    py::object result = kx::steal(PyNumber_Multiply(data.ptr(), multiplier.ptr()));
    // Rounding follows the multiplication: a stored 123456 times 0.0001 is 12.3456, and two
    // decimals give 12.35.
    if (rounds)
        result = kx::module("numpy").attr("round")(result, decimals);
    return result;
}

// The answer comes from the rule, not from what convert returns: volume is declared float64 here
// although convert leaves an integer column integer.
py::object field_type(const Converter &c, py::object name, py::object dt) {
    py::object rule = find_rule(c, name);
    return rule ? py::object(rule.attr("dtype")) : dt;
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Value converters of the day-bar tables.";
    py::object float64 = kx::module("numpy").attr("dtype")("float64");
    m.attr("float64") = float64;

    // The module argument sets the class's __module__, so pickle can find Rule again under this
    // module's attribute of that name.
    py::object rule_cls =
        kx::module("collections")
            .attr("namedtuple")("Rule", py::make_tuple("dtype", "multiplier", "round"),
                                py::arg("module") = KX_MODULE_PATH);
    m.attr("Rule") = rule_cls;

    // The mapping is kept by reference, so later changes to it alter conversions; _rules cannot be
    // rebound, but the mapping it exposes can still be modified.
    py::class_<Converter>(m, "Converter", "Turns stored columns into bar values by a rule table.")
        .def(py::init([](py::object rules) { return Converter{std::move(rules)}; }),
             py::arg("rules"))
        .def_readonly("_rules", &Converter::rules)
        .def("convert", &convert, py::arg("name"), py::arg("data"),
             "data times the field's multiplier, rounded to its decimals; data itself when the "
             "field has no rule.")
        .def("field_type", &field_type, py::arg("name"), py::arg("dt"),
             "The element type of the field in a result record; dt when it has no rule.");
    kx::place_methods(m.attr("Converter"));

    py::object converter_cls = m.attr("Converter");
    // This must be a Python float, since fast_convert accepts no other multiplier type.
    py::float_ scaled(0.0001);
    auto make = [&](std::initializer_list<std::pair<const char *, int>> fields) {
        py::dict rules;
        for (const auto &f : fields) {
            // The number listed beside volume is ignored: its rule is fixed at multiplier 1 and no
            // rounding, so a stored 1500 stays 1500.
            if (std::string(f.first) == "volume")
                rules[f.first] = rule_cls(float64, py::int_(1), py::int_(0));
            else
                rules[f.first] = rule_cls(float64, scaled, py::int_(f.second));
        }
        return converter_cls(rules);
    };
    m.attr("StockBarConverter") = make({{"open", 2},
                                        {"close", 2},
                                        {"high", 2},
                                        {"low", 2},
                                        {"limit_up", 2},
                                        {"limit_down", 2},
                                        {"volume", 0}});
    m.attr("FutureDayBarConverter") = make({{"open", 3},
                                            {"close", 3},
                                            {"high", 3},
                                            {"low", 3},
                                            {"limit_up", 3},
                                            {"limit_down", 3},
                                            {"volume", 0},
                                            {"basis_spread", 4},
                                            {"settlement", 3},
                                            {"prev_settlement", 3}});
    // The limits keep four decimals while the traded prices keep three: a stored 11006 becomes
    // 1.1006 as limit_up but 1.101 as high.
    m.attr("FundDayBarConverter") = make({{"open", 3},
                                          {"close", 3},
                                          {"high", 3},
                                          {"low", 3},
                                          {"acc_net_value", 4},
                                          {"unit_net_value", 4},
                                          {"discount_rate", 4},
                                          {"limit_up", 4},
                                          {"limit_down", 4},
                                          {"volume", 0}});
    m.attr("IndexBarConverter") =
        make({{"open", 2}, {"close", 2}, {"high", 2}, {"low", 2}, {"volume", 0}});
    // There is no volume entry, so convert would return such a column untouched and field_type
    // would give back the caller's dt.
    m.attr("PublicFundDayBarConverter") = make({{"open", 4},
                                                {"close", 4},
                                                {"high", 4},
                                                {"low", 4},
                                                {"acc_net_value", 4},
                                                {"unit_net_value", 4},
                                                {"limit_up", 4},
                                                {"limit_down", 4}});
}
