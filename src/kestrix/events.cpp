// kestrix.events: the event types, the event record and the synchronous event
// bus that carries a run. EVENT is an Enum (made by calling its metaclass);
// the event record, built at every step, and the bus, walked at every step,
// are native heap types.
#include "common/capi.h"
#include "common/eventbus.h"
#include "common/native.h"
#include "common/pyclass.h"

#include <structmember.h>

#include <cstddef>
#include <new>
#include <utility>

namespace {

using kx::EventBusObject;

// Pairs of member name and value, in the order the Enum will iterate. Values must stay distinct,
// since Enum turns a second name with the same value into an alias. A value is not always the
// lower-case name: OPEN_AUCTION holds "auction", so parse_event finds "open_auction" but returns
// None for "auction".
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
// Event: built by the event source at every step and read by every listener,
// so a native type like the bus; its attributes live in its own instance
// dict in insertion order (construction keywords, then event_type, then
// later ones), as a plain object's would. It keeps object's __new__, so that
// it pickles as a plain object does.

struct EventObject {
    PyObject_HEAD
    PyObject *dict;
    // Head of the weak reference list, maintained by the interpreter. The event does not own these
    // references, so event_traverse leaves them out.
    PyObject *weakrefs;
};

EventObject *as_event(PyObject *self) { return reinterpret_cast<EventObject *>(self); }

// What the module makes at import, kept for the process.
struct State {
    PyTypeObject *event_type; // Event
};
// Filled in when the module is initialised; event_vectorcall compares against it to tell Event
// itself from a subclass.
State S;

// The argument errors of Event.__init__, as a Python __init__ would word them.
int too_many(Py_ssize_t nargs) {
    // The extra one counts self, as Python does: Event(a, b) reports that 3 were given.
    return kx::fail_int(PyExc_TypeError,
                        "Event.__init__() takes 2 positional arguments but %zd were given",
                        nargs + 1);
}
int twice() {
    return kx::fail_int(PyExc_TypeError,
                        "Event.__init__() got multiple values for argument 'event_type'");
}
int missing() {
    return kx::fail_int(PyExc_TypeError,
                        "Event.__init__() missing 1 required positional argument: 'event_type'");
}

bool is_event_type_name(PyObject *name) {
    // Keyword names are usually interned, so the pointer test settles the common match; the text
    // comparison catches an equal string that is a different object.
    return name == KX_ID("event_type") ||
           (PyUnicode_Check(name) && PyUnicode_Compare(name, KX_ID("event_type")) == 0);
}

// The attribute mapping of a new event: the keywords in their order, the
// event type last. `attrs` (owned, the keywords without event_type) becomes
// the instance dict, replacing any earlier one.
int install(PyObject *self, kx::Ref attrs, PyObject *event_type) {
    // Stored before the swap, so a failure here leaves the event with its earlier dict untouched.
    if (PyDict_SetItem(attrs.get(), KX_ID("event_type"), event_type) < 0)
        return -1;
    // The new dict is in place before the old one is released. Releasing it can run finalizers of
    // the old values, and those may look at this event again.
    kx::Ref old(std::exchange(as_event(self)->dict, attrs.release()));
    return 0;
}

// Event(event_type, **attributes) through the vectorcall protocol.
int init_vector(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Keyword values follow the positional ones in args, in the order of kwnames. For Event(t,
    // a=1), nargs is 1, kwnames is ('a',) and the value 1 sits at args[1].
    if (nargs > 1)
        return too_many(nargs);
    PyObject *event_type = nargs ? args[0] : nullptr;
    kx::Ref attrs(PyDict_New());
    if (!attrs)
        return -1;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        if (is_event_type_name(name)) {
            // Reached by Event(t, event_type=u): the positional argument has already filled the
            // slot.
            if (event_type)
                return twice();
            // A borrowed reference is enough, since the caller keeps the argument array alive
            // during the call.
            event_type = args[nargs + i];
        } else if (PyDict_SetItem(attrs.get(), name, args[nargs + i]) < 0) {
            return -1;
        }
    }
    if (!event_type)
        return missing();
    return install(self, std::move(attrs), event_type);
}

// __init__ (a subclass's construction, or a call on an existing event).
int event_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    // Same result as init_vector, but starting from the tuple and dict of the ordinary call
    // protocol. On an existing event it replaces the whole attribute dict, so attributes set
    // earlier are dropped.
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 1)
        return too_many(nargs);
    // Copied because event_type is removed from it below and because it becomes the instance dict;
    // the caller's mapping must not change.
    kx::Ref attrs(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!attrs)
        return -1;
    kx::Ref event_type(nargs ? Py_NewRef(PyTuple_GET_ITEM(args, 0)) : nullptr);
    PyObject *by_keyword = PyDict_GetItemWithError(attrs.get(), KX_ID("event_type"));
    if (by_keyword) {
        if (event_type)
            return twice();
        // by_keyword is borrowed from attrs, and deleting the key could free the value, so an own
        // reference is taken first.
        event_type.reset(Py_NewRef(by_keyword));
        // Removing the key lets install add it again at the end: Event(event_type=t, a=1) ends up
        // with the order a, event_type. Overwriting it in place would keep it first.
        if (PyDict_DelItem(attrs.get(), KX_ID("event_type")) < 0)
            return -1;
    } else if (PyErr_Occurred()) {
        return -1;
    }
    if (!event_type)
        return missing();
    return install(self, std::move(attrs), event_type.get());
}

PyObject *event_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) {
    auto *cls = reinterpret_cast<PyTypeObject *>(type);
    if (cls != S.event_type) // a subclass: its own __new__ and __init__ decide
        return kx::call_type(type, args, nargsf, kwnames);
    // tp_alloc returns zeroed memory, so dict and weakrefs start as null and install finds no
    // earlier dict to release. If the initialisation fails, the reference held here disposes of
    // the new event.
    kx::Ref self(cls->tp_alloc(cls, 0));
    // nargsf may carry the vectorcall offset flag in its top bit; PyVectorcall_NARGS masks it out.
    if (!self || init_vector(self.get(), args, PyVectorcall_NARGS(nargsf), kwnames) < 0)
        return nullptr;
    return self.release();
}

// "name:text" for each attribute, in the mapping's order, joined by blanks;
// the pairs are taken first, since a value's text may change the mapping.
PyObject *event_repr(PyObject *self) {
    PyObject *dict = as_event(self)->dict;
    // The dict is null for an event made by Event.__new__ without __init__, or after event_clear;
    // the text is then empty.
    kx::Ref items(dict ? PyDict_Items(dict) : PyList_New(0));
    if (!items)
        return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    kx::Ref parts(PyList_New(n));
    if (!parts)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GET_ITEM(items.get(), i);
        kx::Ref name(PyObject_Str(PyTuple_GET_ITEM(pair, 0)));
        kx::Ref text(name ? PyObject_Str(PyTuple_GET_ITEM(pair, 1)) : nullptr);
        // Event("x", a=1) prints as "a:1 event_type:x". Each str() call may fail, and the null
        // then carries through to the test below.
        PyObject *part = text ? PyUnicode_FromFormat("%U:%U", name.get(), text.get()) : nullptr;
        if (!part)
            return nullptr;
        // The list takes over the reference to part. Slots not yet filled are null, which list
        // deallocation accepts if an error ends the loop early.
        PyList_SET_ITEM(parts.get(), i, part);
    }
    return PyUnicode_Join(KX_ID(" "), parts.get());
}

int event_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type own a reference to it, so the collector has to be told about the
    // type as well as the dict.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_event(self)->dict);
    return 0;
}

int event_clear(PyObject *self) {
    // Breaks cycles such as an event stored in one of its own attributes. The object stays usable
    // with a null dict, which event_repr and install both accept.
    kx::clear_ref(as_event(self)->dict);
    return 0;
}

void event_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    // Untracked first, so that a collection triggered by the releases below does not traverse a
    // half-dismantled event.
    PyObject_GC_UnTrack(self);
    if (as_event(self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    // Runs after the weak references are cleared, so nothing run by releasing the attributes can
    // reach the dying event through one of them.
    event_clear(self);
    type->tp_free(self);
    // The type is released last because tp_free is read from it just before; this reference could
    // be the final one.
    kx::Ref owner(reinterpret_cast<PyObject *>(type)); // each instance holds its heap type
}

// The head of the event's weak references, or None, as a plain object shows it.
PyObject *event_weakref(PyObject *self, void *) {
    PyObject *head = as_event(self)->weakrefs;
    return Py_NewRef(head ? head : Py_None);
}

// The generic dict accessors find the dict through the type's dict offset and create one on
// reading if it is still null.
PyGetSetDef event_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__weakref__", event_weakref, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// PyType_FromSpec reads these two special names to set the type's dict and weak list offsets.
// Without them an event would accept no free attributes and no weak references.
PyMemberDef event_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(EventObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(EventObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// There is no tp_new entry, so object's is inherited. That one tolerates constructor arguments
// because tp_init is overridden; dropping event_init would make Event(t) fail.
PyType_Slot event_slots[] = {
    {Py_tp_doc, const_cast<char *>("One published event: event_type plus named attributes.")},
    {Py_tp_init, reinterpret_cast<void *>(event_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(event_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(event_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(event_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(event_repr)},
    {Py_tp_getset, event_getset},
    {Py_tp_members, event_members},
    {0, nullptr}};

// The GC flag obliges the type to supply traverse, and allocation and freeing have to go through
// the type's own tp_alloc and tp_free.
PyType_Spec event_spec = {"kestrix.events.Event", sizeof(EventObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                          event_slots};

// ---------------------------------------------------------------------------
// EventBus: a native heap type like the bars, so that publication costs one C
// call, not a pybind11 dispatch; the run loop reaches the same walk without
// Python.

EventBusObject *as_bus(PyObject *self) { return reinterpret_cast<EventBusObject *>(self); }

// Builds the state and the listener dict here rather than in bus_init, so a subclass whose
// __init__ does not call the base still gets a working bus. The arguments are ignored at this
// point; bus_init judges them.
PyObject *bus_new(PyTypeObject *type, PyObject *, PyObject *) {
    kx::Ref self(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    EventBusObject *bus = as_bus(self.get());
    // The non-throwing form is used because a C++ exception must not travel through the
    // interpreter's C frames. On failure the reference releases the bus, and bus_dealloc copes
    // with a null state or null listeners.
    bus->state = new (std::nothrow) kx::BusState();
    if (!bus->state)
        return PyErr_NoMemory();
    bus->listeners = PyDict_New();
    return bus->listeners ? self.release() : nullptr;
}

int bus_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    // Checked in __init__, so a subclass with its own __init__ may take arguments. Calling it
    // again on a live bus leaves the registered listeners alone.
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0))
        return kx::fail_int(PyExc_TypeError, "%s() takes no arguments", Py_TYPE(self)->tp_name);
    return 0;
}

int bus_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    // The type is visited here and the rest is left to the shared bus code; a nonzero result from
    // it must be passed back to stop the traversal.
    return kx::bus_traverse_state(as_bus(self), visit, arg);
}

int bus_clear(PyObject *self) {
    EventBusObject *bus = as_bus(self);
    // state is null when its allocation in bus_new failed. It is emptied here but not deleted, so
    // a bus cleared by the collector still has a valid state object until bus_dealloc.
    if (bus->state)
        kx::bus_clear_cache(bus);
    kx::clear_ref(bus->listeners);
    return 0;
}

void bus_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    bus_clear(self);
    // Deleted after bus_clear, which still uses the state to drop the cached references.
    delete as_bus(self)->state;
    as_bus(self)->state = nullptr;
    type->tp_free(self);
    kx::Ref owner(reinterpret_cast<PyObject *>(type)); // each instance holds its heap type
}

// Guards the Python-facing methods after bus_clear: a bus cleared as part of a cycle may still be
// reached by finalizers, and its listeners pointer is then null. Sets RuntimeError and returns
// false, so callers just return null.
bool bus_alive(EventBusObject *bus) {
    if (bus->listeners)
        return true;
    kx::fail(PyExc_RuntimeError, "event bus already torn down");
    return false;
}

// Shared body of the two registration methods. prepend selects both the method name shown in
// argument errors and the end of the list where the listener goes. event and listener stay
// borrowed from the call's arguments.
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
    // Accepts publish_event(e) and publish_event(event=e). In both forms the event is args[0],
    // because keyword values follow the positional ones and in the second form there are none.
    bool positional = nargs == 1 && nkw == 0;
    bool keyword = nargs == 0 && nkw == 1 &&
                   PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "event") == 0;
    if (!positional && !keyword)
        return kx::fail(PyExc_TypeError, "publish_event() takes exactly one argument, the event");
    EventBusObject *bus = as_bus(self);
    // A negative result means a Python exception is set, so null is returned and the error reaches
    // the publisher.
    if (!bus_alive(bus) || kx::bus_publish(bus, args[0]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *bus_get_listeners(PyObject *self, void *) {
    EventBusObject *bus = as_bus(self);
    // Hands out a new reference to the bus's own dict, not a copy, so a caller that changes it
    // changes the bus.
    return bus_alive(bus) ? Py_NewRef(bus->listeners) : nullptr;
}

// The flags must match the C signatures, since the casts hide any mismatch from the compiler.
// METH_FASTCALL spares publish_event an argument tuple on each call.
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

// No dict or weak list offset is declared, so a plain EventBus takes no extra attributes and no
// weak references; a Python subclass gains both by default.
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
    // The module is passed explicitly because Enum would otherwise infer it from the calling
    // Python frame, and this call comes from native code. Members need the right module and
    // qualname to pickle by reference.
    py::object EVENT = kx::module("enum").attr("Enum")(
        "EVENT", members, py::arg("module") = KX_MODULE_PATH, py::arg("qualname") = "EVENT");
    m.attr("EVENT") = EVENT;

    S.event_type = kx::make_type(m, &event_spec);
    // Set once the type exists and before it is published on the module. From here a direct
    // Event(...) call skips the tuple and dict that tp_new and tp_init would need.
    S.event_type->tp_vectorcall = event_vectorcall;
    m.attr("Event") = py::handle(reinterpret_cast<PyObject *>(S.event_type));

    m.attr("EventBus") = py::handle(reinterpret_cast<PyObject *>(kx::make_type(m, &bus_spec)));

    m.def(
        "parse_event",
        [](py::object event_str) -> py::object {
            // "bar" becomes "BAR" and finds EVENT.BAR. An argument without an upper method raises
            // AttributeError rather than giving None.
            py::object name = event_str.attr("upper")();
            // Looked up on the module at call time, so a replaced EVENT attribute is respected.
            // __members__ is keyed by name, and its get returns None for an unknown one.
            py::object by_name = kx::module(KX_MODULE_PATH).attr("EVENT").attr("__members__");
            return by_name.attr("get")(name);
        },
        py::arg("event_str"), "The EVENT member whose name is event_str in upper case, else None.");
}
