// kestrix.core.watchpool: the strategy's universe, the order_book_id codes it
// has subscribed to. Every change is announced with POST_UNIVERSE_CHANGED;
// instruments leave by themselves at the end of their de-listing day.
// StrategyUniverse is a plain class made by calling `type`.
#include "common/capi.h"
#include "common/pyclass.h"

#include <string>

namespace {

using kx::Ref;

// Keeps a set of code strings on a Python object, saves and restores it as JSON bytes, and tells
// the event bus when its contents change. The constructor stores an empty set in _set and hooks
// _clear_de_listed to AFTER_TRADING. Restoring goes through update, which swaps in a new set,
// while the listener removes members from the stored set in place. Both finish the change before
// they call publish_changed, so a handler that asks for the codes sees the new ones.
void publish_changed(py::object bus, py::object universe) {
    py::object events = kx::module("kestrix.events");
    py::object event = events.attr("Event")(events.attr("EVENT").attr("POST_UNIVERSE_CHANGED"),
                                            py::arg("universe") = universe);
    bus.attr("publish_event")(event);
}

void universe_init(py::object self) {
    // The set must exist before the listener is registered, since _clear_de_listed reads _set when
    // its event arrives.
    self.attr("_set") = py::set();
    // The listener is looked up through self, so a subclass that defines its own _clear_de_listed
    // has that one registered.
    kx::environment()
        .attr("event_bus")
        .attr("prepend_listener")(kx::module("kestrix.events").attr("EVENT").attr("AFTER_TRADING"),
                                  self.attr("_clear_de_listed"));
}

// One JSON string, printable ASCII only: the persisted form must not depend
// on how a reader decodes anything beyond it.
void append_json_string(std::string &out, py::handle text) {
    static const char hex[] = "0123456789abcdef";
    // Writes four lowercase hex digits, highest first: 0xe9 gives 0, 0, e, 9.
    auto u_escape = [&](unsigned v) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += hex[(v >> shift) & 0xf];
    };
    out += '"';
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // DEL (0x7f) lies just above this range and is escaped like the control characters.
            if (c >= 0x20 && c <= 0x7e) {
                out += static_cast<char>(c);
            } else if (c > 0xffff) {
                // A JSON escape holds 16 bits, so a larger code point becomes a surrogate pair:
                // 0x1f600 less 0x10000 is 0xf600, whose upper bits 0x3d give d83d and whose lower
                // ten bits 0x200 give de00.
                c -= 0x10000;
                u_escape(0xd800 | (c >> 10));
                u_escape(0xdc00 | (c & 0x3ff));
            } else {
                // A lone surrogate in the text lands here too and is written as its own escape.
                u_escape(c);
            }
        }
    }
    out += '"';
}

py::bytes universe_get_state(py::object self) {
    auto codes = kx::steal<py::list>(PySequence_List(self.attr("_set").ptr()));
    // The check comes before any output because append_json_string reads characters with macros
    // that require a str object.
    for (auto code : codes)
        if (!PyUnicode_Check(code.ptr()))
            kx::raise_value(PyExc_TypeError,
                            py::str("universe element is not a text: {!r}").format(code));
    // Set order can differ between runs, so sorting makes equal universes give equal bytes.
    if (PyList_Sort(codes.ptr()) < 0)
        throw py::error_already_set();
    std::string out = "[";
    bool first = true;
    for (auto code : codes) {
        if (!first)
            out += ", ";
        first = false;
        append_json_string(out, code);
    }
    out += "]";
    return py::bytes(out);
}

void universe_update(py::object self, py::object universe) {
    // A str is itself iterable, so PySet_New would split "AB" into "A" and "B"; the tuple keeps it
    // one code.
    if (py::isinstance<py::str>(universe)) {
        universe = py::make_tuple(universe);
    } else if (py::isinstance(universe, kx::host(KX_MODULE_PATH, "Instrument"))) {
        // The universe holds codes: a single instrument stands for its own.
        universe = py::make_tuple(universe.attr("order_book_id"));
    }
    // Building a new set means later changes to the caller's collection do not reach the universe;
    // duplicates collapse here.
    py::object codes = kx::steal(PySet_New(universe.ptr()));
    // Equal contents, in whatever order they came, leave the old set in place and publish nothing.
    if (codes.equal(self.attr("_set")))
        return;
    self.attr("_set") = codes;
    publish_changed(kx::environment().attr("event_bus"), codes);
}

void universe_set_state(py::object self, py::object state) {
    py::object text = state.attr("decode")("utf-8");
    // Going through update means that restoring the codes already held is silent, while different
    // ones publish an event.
    self.attr("update")(kx::module("json").attr("loads")(text));
}

py::object universe_get(py::object self) {
    // The stored set is changed in place by _clear_de_listed, so handing it out directly would let
    // it shrink under the caller, or let the caller alter the universe without an event.
    return kx::steal(PySet_New(py::object(self.attr("_set")).ptr()));
}

// The AFTER_TRADING listener, run for every member every day: one C walk
// over the live set, the environment, its proxy's instruments and the
// trading time taken once per call (the last two when the first member needs
// them, so an empty universe reads neither).
PyObject *universe_clear_de_listed(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    static const kx::Signature sig("_clear_de_listed", {"self", "event"}, 2);
    PyObject *a[2];
    if (!sig.match(args, nargs, kwnames, a))
        return nullptr;
    // Each step runs only if the one before it succeeded, so a failure in the chain leaves members
    // null with the Python error set, and one test covers them all.
    Ref env(kx::current_environment());
    Ref live(env ? PyObject_GetAttr(a[0], KX_ID("_set")) : nullptr);
    Ref proxy(live ? PyObject_GetAttr(env.get(), KX_ID("data_proxy")) : nullptr);
    Ref members(proxy ? PyObject_GetIter(live.get()) : nullptr);
    if (!members)
        return nullptr;
    // gone stays null until a member is due, which later tells a day without removals from one
    // that needs an event.
    Ref gone, instruments, trading_dt;
    while (Ref code{PyIter_Next(members.get())}) {
        if (!instruments &&
            !(instruments = Ref(PyObject_GetAttr(proxy.get(), KX_ID("instruments")))))
            return nullptr;
        // The spare slot before the argument is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the
        // callee may borrow it to prepend a self without copying the arguments.
        PyObject *call[2] = {nullptr, code.get()};
        Ref instrument(PyObject_Vectorcall(instruments.get(), call + 1,
                                           1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        Ref de_listed(instrument ? PyObject_GetAttr(instrument.get(), KX_ID("de_listed_date"))
                                 : nullptr);
        if (de_listed && !trading_dt)
            trading_dt = Ref(PyObject_GetAttr(env.get(), KX_ID("trading_dt")));
        // Equality counts as due: a de_listed_date of midnight is due when trading_dt is 15:00
        // that day, but the following midnight is not. A failed lookup above yields -1, just like
        // a failed comparison.
        int due = trading_dt && de_listed
                      ? PyObject_RichCompareBool(de_listed.get(), trading_dt.get(), Py_LE)
                      : -1;
        if (due < 0)
            return nullptr;
        // Due codes are gathered apart, because a set that changes size while it is iterated
        // raises RuntimeError.
        if (due && !gone && !(gone = Ref(PySet_New(nullptr))))
            return nullptr;
        if (due && PySet_Add(gone.get(), code.get()) < 0)
            return nullptr;
    }
    // PyIter_Next returns null both at the end and on failure; the error indicator tells them
    // apart.
    if (PyErr_Occurred())
        return nullptr;
    if (!gone)
        Py_RETURN_NONE;
    return kx::guard([&] {
        // difference_update works on the very object held in _set, so nothing has to be stored
        // back.
        kx::steal(PyObject_CallMethodOneArg(live.get(), KX_ID("difference_update"), gone.get()));
        publish_changed(kx::getattr(env.get(), KX_ID("event_bus")), kx::borrow(live.get()));
        Py_RETURN_NONE;
    });
}

} // namespace

KX_MODULE(m) {
    m.doc() = "The strategy universe.";
    py::object events = kx::module("kestrix.events");
    m.attr("EVENT") = events.attr("EVENT");
    m.attr("Event") = events.attr("Event");
    m.attr("Environment") = kx::host("kestrix.environment", "Environment");
    // update reads Instrument back from this module by name for its isinstance test.
    m.attr("Instrument") = kx::host("kestrix.model.instrument", "Instrument");

    // Python's object serves twice: as the base class, and as the way to reach its metaclass,
    // type.
    py::object object_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    m.attr("StrategyUniverse") =
        kx::ClassBuilder(py::type::of(object_type), "StrategyUniverse", py::make_tuple(object_type),
                         KX_MODULE_PATH)
            .doc("The order_book_id codes the strategy has subscribed to.")
            .def("__init__", &universe_init, py::arg("self"))
            .def("get_state", &universe_get_state, py::arg("self"),
                 "The codes, sorted, as the bytes of a JSON array.")
            .def("set_state", &universe_set_state, py::arg("self"), py::arg("state"),
                 "Restores the codes from get_state's bytes.")
            .def("update", &universe_update, py::arg("self"), py::arg("universe"),
                 "Replaces the codes (one code, or a collection of codes) and announces a "
                 "change.")
            .def("get", &universe_get, py::arg("self"), "A copy of the set of codes.")
            .attr("_clear_de_listed",
                  kx::cmethod("_clear_de_listed", &universe_clear_de_listed,
                              "_clear_de_listed($self, event)\n--\n\nDrops the members whose "
                              "de-listing date has come and announces the change."))
            .finish();
}
