// kestrix.utils.cmdopts: the command-line parameter type that reads a date or
// a date-time as a pandas Timestamp. It derives from click.ParamType, so it
// is made by calling that class's metaclass.
#include "common/dates.h"
#include "common/pyclass.h"

namespace {

void date_init(py::object self, py::object tz) { self.attr("tz") = tz; }

// pandas reads "", "NaT" and "nan" as NaT: no day to run from.
py::object date_convert(py::object, py::object value, py::object, py::object) {
    py::object stamp = kx::module("pandas").attr("Timestamp")(value);
    kx::dates::refuse_nat(stamp, "value");
    return stamp;
}

py::object date_name(py::object self) {
    return py::type::of(self).attr("__name__").attr("upper")();
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Command-line parameter types.";
    py::object ParamType = kx::module("click").attr("ParamType");
    m.attr("Date") =
        kx::ClassBuilder(py::type::of(ParamType), "Date", py::make_tuple(ParamType), KX_MODULE_PATH)
            .def("__init__", &date_init, py::arg("self"), py::arg("tz") = py::none())
            .def("convert", &date_convert, py::arg("self"), py::arg("value"), py::arg("param"),
                 py::arg("ctx"))
            .def_property("name", &date_name)
            .finish();
}
