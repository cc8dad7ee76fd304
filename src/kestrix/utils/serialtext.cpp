// kestrix.utils.serialtext: JSON (through simplejson) of plain structures
// that may hold dates, datetimes and members of the kestrix.const
// enumerations, each written as a small tagged object:
//   {"__datetime__": true, "as_str": "20240102T09:31:00.000000"}
//   {"__date__": true, "as_str": "20240102"}
//   {"__enum__": true, "as_str": "ORDER_STATUS.FILLED"}
// Enumeration members are written by name, never by value, and read back by
// name from kestrix.const.
#include "common/dates.h"
#include "common/pyclass.h"

#include <cstdio>
#include <string>

namespace {

using kx::dates::Stamp;

const char *const kDatetimeFormat = "%Y%m%dT%H:%M:%S.%f";
const char *const kDateFormat = "%Y%m%d";

py::dict tagged(const char *tag, py::object text) {
    py::dict out;
    out[tag] = py::bool_(true);
    out["as_str"] = std::move(text);
    return out;
}

py::object custom_encode(py::object obj) {
    // Every datetime is a date: test it first, so midnight stays a datetime.
    if (kx::dates::is_datetime(obj)) {
        Stamp s = kx::dates::stamp_of(obj, "obj");
        char text[64];
        std::snprintf(text, sizeof text, "%04d%02d%02dT%02d:%02d:%02d.%06d", s.year, s.month, s.day,
                      s.hour, s.minute, s.second, s.microsecond);
        return tagged("__datetime__", py::str(text));
    }
    if (kx::dates::is_date(obj)) {
        // A date has no clock fields to read: only its day.
        const int64_t day = kx::dates::to_date_int(obj, "obj");
        char text[32];
        std::snprintf(text, sizeof text, "%04d%02d%02d", kx::dates::year_of(day),
                      kx::dates::month_of(day), kx::dates::day_of(day));
        return tagged("__date__", py::str(text));
    }
    py::object custom_enum = kx::module("kestrix.const").attr("CustomEnum");
    if (py::isinstance(obj, custom_enum)) {
        py::str text =
            py::str("{}.{}").format(py::type::of(obj).attr("__name__"), obj.attr("name"));
        return tagged("__enum__", text);
    }
    kx::raise_value(PyExc_TypeError,
                    py::str("Unserializable object {} of type {}").format(obj, py::type::of(obj)));
}

// Digits of text[at, at + n) as a number, or -1 when one is not a digit.
int digits(const std::string &text, size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// The texts this module writes are read without the general datetime reader;
// anything else (other widths, out-of-range fields) goes to strptime, whose
// answer and errors are the reference.
bool fast_stamp(py::handle text, bool with_time, Stamp &s) {
    if (!PyUnicode_Check(text.ptr()))
        return false;
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    std::string t(utf8, static_cast<size_t>(size));
    if (t.size() != (with_time ? 24u : 8u))
        return false;
    s = {digits(t, 0, 4), digits(t, 4, 2), digits(t, 6, 2), 0, 0, 0, 0};
    if (with_time) {
        if (t[8] != 'T' || t[11] != ':' || t[14] != ':' || t[17] != '.')
            return false;
        s.hour = digits(t, 9, 2);
        s.minute = digits(t, 12, 2);
        s.second = digits(t, 15, 2);
        s.microsecond = digits(t, 18, 6);
    }
    return s.year >= 1 && s.month >= 1 && s.month <= 12 && s.day >= 1 && s.day <= 31 &&
           s.hour >= 0 && s.hour <= 23 && s.minute >= 0 && s.minute <= 59 && s.second >= 0 &&
           s.second <= 59 && s.microsecond >= 0;
}

py::object read_stamp(py::object text, bool with_time) {
    Stamp s;
    if (fast_stamp(text, with_time, s)) {
        try {
            return with_time ? kx::dates::make_datetime(s)
                             : kx::dates::make_date(s.year, s.month, s.day);
        } catch (py::error_already_set &) {
            // A day the month lacks: let the reader raise its own error.
        }
    }
    py::object datetime = kx::module("datetime").attr("datetime");
    py::object parsed = datetime.attr("strptime")(text, with_time ? kDatetimeFormat : kDateFormat);
    return with_time ? parsed : parsed.attr("date")();
}

py::object custom_decode(py::object obj) {
    if (obj.contains("__datetime__"))
        return read_stamp(obj["as_str"], true);
    if (obj.contains("__date__"))
        return read_stamp(obj["as_str"], false);
    if (obj.contains("__enum__")) {
        py::list parts = obj["as_str"].attr("split")(".");
        if (parts.size() > 2)
            kx::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        if (parts.size() < 2)
            kx::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                            std::to_string(parts.size()) + ")");
        return kx::module("kestrix.const").attr(parts[0]).attr(parts[1]);
    }
    return obj;
}

} // namespace

KX_MODULE(m) {
    m.doc() = "JSON with tagged dates, datetimes and enumeration members.";

    m.attr("simplejson") = kx::module("simplejson");
    m.attr("datetime") = kx::module("datetime");

    m.def("custom_encode", &custom_encode, py::arg("obj"),
          "The tagged mapping of a datetime, date or CustomEnum member; TypeError for any "
          "other value.");
    m.def("custom_decode", &custom_decode, py::arg("obj"),
          "The datetime, date or enumeration member that a mapping read from JSON tags, or the "
          "mapping itself.");
    m.def(
        "convert_dict_to_json",
        [](py::object dict_obj) {
            return kx::host(KX_MODULE_PATH, "simplejson")
                .attr("dumps")(dict_obj,
                               py::arg("default") = kx::host(KX_MODULE_PATH, "custom_encode"));
        },
        py::arg("dict_obj"),
        "JSON text of dict_obj, with dates, datetimes and enumeration members tagged.");
    m.def(
        "convert_json_to_dict",
        [](py::object json_str) {
            return kx::host(KX_MODULE_PATH, "simplejson")
                .attr("loads")(json_str,
                               py::arg("object_hook") = kx::host(KX_MODULE_PATH, "custom_decode"));
        },
        py::arg("json_str"),
        "The structure a JSON text holds, tagged objects read back as what they stand for.");
}
