// kestrix.data.symbolbank: every instrument of the bundle, built once from the
// pickled list of instrument records. The records are plain mappings of texts
// and numbers, so the file is read with an unpickler that admits only plain
// built-in values: a bundle from anywhere cannot run code when it is opened.
#include "common/argcast.h"
#include "common/pyclass.h"

#include <string>

namespace {

const char *const kAdmitted[] = {"dict", "list", "tuple", "str", "bytes", "int", "float", "bool"};

// The refusal names the file and what was asked for. Texts from the file go
// into the message as Python formats them: a name no codec can encode (a lone
// surrogate) is refused like any other.
[[noreturn]] void refuse(py::handle path, py::handle what) {
    py::object error = kx::module("pickle").attr("UnpicklingError");
    PyErr_Format(error.ptr(),
                 "%S: refusing to load %S: instrument records hold only plain built-in values",
                 path.ptr(), what.ptr());
    throw py::error_already_set();
}

py::object path_of(py::handle unpickler) {
    return py::getattr(unpickler, "path", py::str("instrument file"));
}

bool is_text(py::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// Unpickler.find_class: the built-in types of the records, nothing else. Bytes
// pickled with protocols below 3 are rebuilt by _codecs.encode(text, "latin1"):
// that one form is admitted, through a function that does nothing more. It
// holds the file's name, not the unpickler: the memo keeps the function, and a
// reference back would be a cycle the collector cannot see, leaking the
// unpickler with every record it read.
py::object find_class(py::object self, py::object module, py::object name) {
    if (is_text(module, "builtins") || is_text(module, "__builtin__"))
        for (const char *ok : kAdmitted)
            if (is_text(name, ok))
                return kx::module("builtins").attr(ok);
    if (is_text(module, "_codecs") && is_text(name, "encode"))
        return py::cpp_function(
            [path = path_of(self)](py::object text, py::object encoding) -> py::object {
                if (!PyUnicode_CheckExact(text.ptr()) ||
                    (!is_text(encoding, "latin1") && !is_text(encoding, "latin-1")))
                    refuse(path, py::str("_codecs.encode of anything but latin-1 text"));
                return text.attr("encode")("latin1");
            },
            py::arg("obj"), py::arg("encoding"));
    refuse(path_of(self), py::str("{}.{}").format(module, name));
}

py::object read_records(py::object f) {
    py::object file = kx::module("builtins").attr("open")(f, "rb");
    py::object records;
    try {
        py::object unpickler = kx::host(KX_MODULE_PATH, "_RecordUnpickler")(file);
        unpickler.attr("path") = kx::module("os").attr("fsdecode")(f);
        records = unpickler.attr("load")();
    } catch (...) {
        // the file is closed when reading fails too; the reading error wins
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    file.attr("close")();
    return records;
}

struct InstrumentStore {
    py::list instruments;
};

InstrumentStore make_store(py::object f) {
    kx::path_arg(f, "f"); // a file name open() takes, as the other stores take it
    py::object records = read_records(f);
    py::object instrument = kx::host(KX_MODULE_PATH, "Instrument");
    InstrumentStore s;
    for (py::handle record : records)
        s.instruments.append(instrument(record));
    return s;
}

} // namespace

KX_MODULE(m) {
    m.doc() = "The instrument list of the bundle.";
    m.attr("pickle") = kx::module("pickle");
    m.attr("Instrument") = kx::module("kestrix.model.instrument").attr("Instrument");
    m.attr("_RecordUnpickler") =
        kx::ClassBuilder(reinterpret_cast<PyObject *>(&PyType_Type), "_RecordUnpickler",
                         py::make_tuple(kx::module("pickle").attr("Unpickler")), KX_MODULE_PATH)
            .doc("An unpickler of instrument records: plain built-in values only.")
            .def("find_class", &find_class, py::arg("self"), py::arg("module"), py::arg("name"))
            .finish();
    py::class_<InstrumentStore>(m, "InstrumentStore", "Every instrument of the bundle.")
        .def(py::init(&make_store), py::arg("f"))
        .def_readonly("_instruments", &InstrumentStore::instruments)
        .def(
            "get_all_instruments", [](const InstrumentStore &s) { return s.instruments; },
            "The list of instruments, the same list object on every call.");
    kx::place_methods(m.attr("InstrumentStore"));
}
