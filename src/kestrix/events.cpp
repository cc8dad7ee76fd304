// kestrix.events: the event types, the event record and the synchronous event
// bus that carries a run. EVENT is an Enum and Event a plain class (both made
// by calling their metaclass); the bus, walked at every step, is a native
// heap type.
#include "common/capi.h"
#include "common/eventbus.h"
#include "common/native.h"
#include "common/pyclass.h"

#include <new>

namespace {

using kx::EventBusObject;

const char *const kEvents[][2] = {
    {"POST_SYSTEM_INIT", "post_system_init"},
    {"POST_SYSTEM_RESTORED", "post_system_restored"},
    {"SPLIT_AND_DIVIDEND", "split_and_dividend"},
    {"POST_USER_INIT", "post_user_init"},
    {"POST_UNIVERSE_CHANGED", "post_universe_changed"},
    {"PRE_BEFORE_TRADING", "pre_before_trading"},
    {"BEFORE_TRADING", "before_trading"},
    {"POST_BEFORE_TRADING", "post_before_trading"},
    {"PRE_OPEN_AUCTION", "pre_open_auction"},
    {"OPEN_AUCTION", "auction"},
    {"POST_OPEN_AUCTION", "post_open_auction"},
    {"PRE_BAR", "pre_bar"},
    {"BAR", "bar"},
    {"POST_BAR", "post_bar"},
    {"PRE_TICK", "pre_tick"},
    {"TICK", "tick"},
    {"POST_TICK", "post_tick"},
    {"PRE_SCHEDULED", "pre_scheduled"},
    {"POST_SCHEDULED", "post_scheduled"},
    {"PRE_AFTER_TRADING", "pre_after_trading"},
    {"AFTER_TRADING", "after_trading"},
    {"POST_AFTER_TRADING", "post_after_trading"},
    {"PRE_SETTLEMENT", "pre_settlement"},
    {"SETTLEMENT", "settlement"},
    {"POST_SETTLEMENT", "post_settlement"},
    {"ORDER_PENDING_NEW", "order_pending_new"},
    {"ORDER_CREATION_PASS", "order_creation_pass"},
    {"ORDER_CREATION_REJECT", "order_creation_reject"},
    {"ORDER_PENDING_CANCEL", "order_pending_cancel"},
    {"ORDER_CANCELLATION_PASS", "order_cancellation_pass"},
    {"ORDER_CANCELLATION_REJECT", "order_cancellation_reject"},
    {"ORDER_UNSOLICITED_UPDATE", "order_unsolicited_update"},
    {"TRADE", "trade"},
    {"ON_LINE_PROFILER_RESULT", "on_line_profiler_result"},
    {"DO_PERSIST", "do_persist"},
    {"STRATEGY_HOLD_SET", "strategy_hold_set"},
    {"STRATEGY_HOLD_CANCELLED", "strategy_hold_canceled"},
};

// ---------------------------------------------------------------------------
// Event: a plain Python class; its attributes live in the instance dict in
// insertion order (construction keywords, then event_type, then later ones).

void event_init(py::object self, py::args args, py::kwargs kwargs) {
    auto attrs = kx::steal<py::dict>(PyDict_Copy(kwargs.ptr()));
    py::object event_type;
    py::str key("event_type");
    bool by_keyword = attrs.contains(key);
    if (args.size() > 1)
        kx::raise(PyExc_TypeError, "Event.__init__() takes 2 positional arguments but " +
                                       std::to_string(args.size() + 1) + " were given");
    if (args.size() == 1 && by_keyword)
        kx::raise(PyExc_TypeError,
                  "Event.__init__() got multiple values for argument 'event_type'");
    if (args.size() == 1) {
        event_type = args[0];
    } else if (by_keyword) {
        event_type = attrs[key];
        if (PyDict_DelItem(attrs.ptr(), key.ptr()) < 0)
            throw py::error_already_set();
    } else {
        kx::raise(PyExc_TypeError,
                  "Event.__init__() missing 1 required positional argument: 'event_type'");
    }
    self.attr("__dict__") = attrs;
    self.attr("event_type") = event_type;
}

py::str event_repr(py::object self) {
    py::dict attrs = self.attr("__dict__");
    py::list parts;
    for (auto item : attrs)
        parts.append(py::str(item.first) + py::str(":") + py::str(item.second));
    return py::str(" ").attr("join")(parts);
}

// ---------------------------------------------------------------------------
// EventBus: a native heap type like the bars, so that publication costs one C
// call, not a pybind11 dispatch; the run loop reaches the same walk without
// Python.

EventBusObject *as_bus(PyObject *self) { return reinterpret_cast<EventBusObject *>(self); }

PyObject *bus_new(PyTypeObject *type, PyObject *, PyObject *) {
    kx::Ref self(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    EventBusObject *bus = as_bus(self.get());
    bus->state = new (std::nothrow) kx::BusState();
    if (!bus->state)
        return PyErr_NoMemory();
    bus->listeners = PyDict_New();
    return bus->listeners ? self.release() : nullptr;
}

int bus_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0))
        return kx::fail_int(PyExc_TypeError, "%s() takes no arguments", Py_TYPE(self)->tp_name);
    return 0;
}

int bus_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    return kx::bus_traverse_state(as_bus(self), visit, arg);
}

int bus_clear(PyObject *self) {
    EventBusObject *bus = as_bus(self);
    if (bus->state)
        kx::bus_clear_cache(bus);
    kx::clear_ref(bus->listeners);
    return 0;
}

void bus_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    bus_clear(self);
    delete as_bus(self)->state;
    as_bus(self)->state = nullptr;
    type->tp_free(self);
    kx::Ref owner(reinterpret_cast<PyObject *>(type)); // each instance holds its heap type
}

bool bus_alive(EventBusObject *bus) {
    if (bus->listeners)
        return true;
    PyErr_SetString(PyExc_RuntimeError, "event bus already torn down");
    return false;
}

PyObject *bus_register(PyObject *self, PyObject *args, PyObject *kwargs, bool prepend) {
    static const char *kwlist[] = {"event", "listener", nullptr};
    PyObject *event = nullptr, *listener = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                     prepend ? "OO:prepend_listener" : "OO:add_listener",
                                     const_cast<char **>(kwlist), &event, &listener))
        return nullptr;
    EventBusObject *bus = as_bus(self);
    if (!bus_alive(bus) || kx::bus_add(bus, event, listener, prepend) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *bus_add_listener(PyObject *self, PyObject *args, PyObject *kwargs) {
    return bus_register(self, args, kwargs, false);
}

PyObject *bus_prepend_listener(PyObject *self, PyObject *args, PyObject *kwargs) {
    return bus_register(self, args, kwargs, true);
}

PyObject *bus_publish_event(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    bool positional = nargs == 1 && nkw == 0;
    bool keyword = nargs == 0 && nkw == 1 &&
                   PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "event") == 0;
    if (!positional && !keyword)
        return kx::fail(PyExc_TypeError, "publish_event() takes exactly one argument, the event");
    EventBusObject *bus = as_bus(self);
    if (!bus_alive(bus) || kx::bus_publish(bus, args[0]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *bus_get_listeners(PyObject *self, void *) {
    EventBusObject *bus = as_bus(self);
    return bus_alive(bus) ? Py_NewRef(bus->listeners) : nullptr;
}

PyMethodDef bus_methods[] = {
    {"add_listener", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bus_add_listener)),
     METH_VARARGS | METH_KEYWORDS,
     "add_listener(event, listener)\n\nAppends listener to the listeners of event."},
    {"prepend_listener",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bus_prepend_listener)),
     METH_VARARGS | METH_KEYWORDS,
     "prepend_listener(event, listener)\n\nPuts listener before every listener of event."},
    {"publish_event",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bus_publish_event)),
     METH_FASTCALL | METH_KEYWORDS,
     "publish_event(event)\n\nCalls the listeners of event.event_type in order; the first "
     "one that returns a true value ends the delivery."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef bus_getset[] = {
    {"_listeners", bus_get_listeners, nullptr, "event type -> ordered list of listeners", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot bus_slots[] = {
    {Py_tp_doc, const_cast<char *>("Synchronous publish/subscribe keyed by event type.")},
    {Py_tp_new, reinterpret_cast<void *>(bus_new)},
    {Py_tp_init, reinterpret_cast<void *>(bus_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(bus_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(bus_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(bus_clear)},
    {Py_tp_methods, bus_methods},
    {Py_tp_getset, bus_getset},
    {0, nullptr}};

PyType_Spec bus_spec = {"kestrix.events.EventBus", sizeof(EventBusObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, bus_slots};

} // namespace

KX_MODULE(m) {
    m.doc() = "Event types, the event record and the synchronous event bus.";

    py::list members;
    for (const auto &e : kEvents)
        members.append(py::make_tuple(e[0], e[1]));
    py::object EVENT = kx::module("enum").attr("Enum")(
        "EVENT", members, py::arg("module") = KX_MODULE_PATH, py::arg("qualname") = "EVENT");
    m.attr("EVENT") = EVENT;

    m.attr("Event") =
        kx::ClassBuilder(
            reinterpret_cast<PyObject *>(&PyType_Type), "Event",
            py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))),
            KX_MODULE_PATH)
            .doc("One published event: event_type plus named attributes.")
            .def("__init__", &event_init)
            .def("__repr__", &event_repr)
            .finish();

    m.attr("EventBus") = py::handle(reinterpret_cast<PyObject *>(kx::make_type(m, &bus_spec)));

    m.def(
        "parse_event",
        [](py::object event_str) -> py::object {
            py::object name = event_str.attr("upper")();
            py::object by_name = kx::module(KX_MODULE_PATH).attr("EVENT").attr("__members__");
            return by_name.attr("get")(name);
        },
        py::arg("event_str"), "The EVENT member whose name is event_str in upper case, else None.");
}
