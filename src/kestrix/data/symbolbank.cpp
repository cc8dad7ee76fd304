// kestrix.data.symbolbank: every instrument of the bundle, built once from the
// pickled list of instrument records. The records are plain mappings of texts
// and numbers, so the file is read with an unpickler that admits only plain
// built-in values: a bundle from anywhere cannot run code when it is opened.
#include "common/pyclass.h"

#include <string>

namespace {

const char *const kAdmitted[] = {"dict", "list", "tuple", "str", "bytes", "int", "float", "bool"};

[[noreturn]] void refuse(const std::string &path, const std::string &what) {
    py::object error = kx::module("pickle").attr("UnpicklingError");
    kx::raise(error.ptr(), path + ": refusing to load " + what +
                               ": instrument records hold only plain built-in values");
}

std::string path_of(py::handle unpickler) {
    return py::str(py::getattr(unpickler, "path", py::str("instrument file")));
}

// Unpickler.find_class: the built-in types of the records, nothing else. Bytes
// pickled with protocols below 3 are rebuilt by _codecs.encode(text, "latin1"):
// that one form is admitted, through a function that does nothing more. It
// holds the file's name, not the unpickler: the memo keeps the function, and a
// reference back would be a cycle the collector cannot see, leaking the
// unpickler with every record it read.
py::object find_class(py::object self, py::object module, py::object name) {
    const std::string mod = py::str(module), cls = py::str(name);
    if (mod == "builtins" || mod == "__builtin__")
        for (const char *ok : kAdmitted)
            if (cls == ok)
                return kx::module("builtins").attr(ok);
    if (mod == "_codecs" && cls == "encode")
        return py::cpp_function(
            [path = path_of(self)](py::object text, py::object encoding) -> py::object {
                if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_Check(encoding.ptr()) ||
                    (encoding.cast<std::string>() != "latin1" &&
                     encoding.cast<std::string>() != "latin-1"))
                    refuse(path, "_codecs.encode of anything but latin-1 text");
                return text.attr("encode")("latin1");
            },
            py::arg("obj"), py::arg("encoding"));
    refuse(path_of(self), mod + "." + cls);
}

py::object read_records(const std::string &f) {
    py::object file = kx::module("builtins").attr("open")(f, "rb");
    py::object records;
    try {
        py::object unpickler = kx::host(KX_MODULE_PATH, "_RecordUnpickler")(file);
        unpickler.attr("path") = py::str(f);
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

InstrumentStore make_store(const std::string &f) {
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
}
