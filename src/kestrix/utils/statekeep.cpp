// kestrix.utils.statekeep: the registry of the run's persistable objects.
// PersistHelper saves every registered object whose state changed since it
// was last stored (compared by MD5 digest) and hands stored states back on a
// resumed run; CoreObjectsPersistProxy bundles the host's core objects into
// one persistable entry. Both are plain classes made by calling `type`.
//
// The digest is hashlib's MD5 (OpenSSL underneath), reached from C++: two
// C-level calls per state, and it accepts exactly what the state may be.
#include "common/capi.h"
#include "common/handled.h"
#include "common/pyclass.h"

namespace {

using py::arg;

// Asks kx::host for the name under this module's own path at each use. The names asked for here,
// such as OrderedDict, PERSIST_MODE or system_log, are attributes that KX_MODULE sets below, so
// renaming one there means renaming it here.
py::object own(const char *name) { return kx::host(KX_MODULE_PATH, name); }

// PyObject_IsTrue gives -1 when the object's own truth test raises; that Python error is passed on
// as a C++ exception instead of being read as true. None, b"" and an empty dict are false.
bool truthy(py::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0)
        throw py::error_already_set();
    return t != 0;
}

// The five events on which a real-time run saves, in subscription order.
const char *const kPersistEvents[] = {"POST_BEFORE_TRADING", "POST_AFTER_TRADING", "POST_BAR",
                                      "DO_PERSIST", "POST_SETTLEMENT"};

void helper_init(py::object self, py::object persist_provider, py::object event_bus,
                 py::object persist_mode) {
    // Keeps registration order, which persist and restore both follow.
    self.attr("_objects") = own("OrderedDict")();
    // Maps a key to the hex digest of the state last stored by this helper. It starts empty and
    // restore does not fill it, so the first persist after a resume stores every non-empty state
    // again.
    self.attr("_last_state") = py::dict();
    self.attr("_persist_provider") = persist_provider;
    // In other modes nothing is subscribed, and a save happens only when persist is called.
    if (persist_mode.equal(own("PERSIST_MODE").attr("REAL_TIME"))) {
        py::object event = own("EVENT");
        // Looked up on the instance, so a subclass's own persist would be the one subscribed. The
        // bound method takes the event as an extra positional argument, which helper_persist
        // accepts through py::args and drops.
        py::object listener = self.attr("persist");
        for (const char *name : kPersistEvents)
            event_bus.attr("add_listener")(event.attr(name), listener);
    }
}

void helper_register(py::object self, py::object key, py::object obj) {
    py::object objects = self.attr("_objects");
    // A second object under the same key would replace the first and take over its stored state,
    // so it is refused before the dict is touched.
    if (objects.contains(key))
        kx::raise_value(PyExc_RuntimeError,
                        py::str("duplicated persist key found: {}").format(key));
    objects[key] = obj;
}

void helper_persist(py::object self, py::args) {
    py::object objects = self.attr("_objects");
    py::object last_state = self.attr("_last_state");
    py::object provider = self.attr("_persist_provider");
    py::object md5 = own("hashlib").attr("md5");
    for (auto item : objects.attr("items")()) {
        auto [key, obj] = kx::unpack_pair(item);
        py::object digest;
        try {
            py::object state = obj.attr("get_state")();
            if (!truthy(state))
                continue;
            digest = md5(state).attr("hexdigest")();
            if (last_state.contains(key) && py::object(last_state[key]).equal(digest))
                continue;
            provider.attr("store")(key, state);
        } catch (py::error_already_set &e) {
            // One object failing must not stop the others from being saved; its
            // digest stays, so the next save tries it again.
            if (!e.matches(PyExc_Exception))
                throw;
            kx::HandledScope handled(e);
            own("system_log").attr("exception")("PersistHelper.persist fail");
            continue;
        }
        last_state[key] = digest;
    }
}

void helper_restore(py::object self) {
    py::object objects = self.attr("_objects");
    py::object provider = self.attr("_persist_provider");
    for (auto item : objects.attr("items")()) {
        auto [key, obj] = kx::unpack_pair(item);
        py::object state = provider.attr("load")(key);
        own("system_log").attr("debug")("restore {} with state = {}", key, state);
        if (truthy(state))
            obj.attr("set_state")(state);
    }
}

void proxy_init(py::object self, py::object scheduler) {
    // The key is written into the saved text and looked up again in proxy_set_state; under a new
    // name, states saved earlier would be skipped with a warning.
    py::dict objects;
    objects["scheduler"] = scheduler;
    self.attr("_objects") = objects;
}

py::bytes proxy_get_state(py::object self) {
    py::dict result;
    for (auto item : self.attr("_objects").attr("items")()) {
        auto [key, obj] = kx::unpack_pair(item);
        py::object state = obj.attr("get_state")();
        if (!state.is_none())
            result[key] = state;
    }
    py::str text = own("jsonpickle").attr("dumps")(result);
    return kx::steal<py::bytes>(PyUnicode_AsUTF8String(text.ptr()));
}

void proxy_set_state(py::object self, py::object state) {
    py::object entries = own("jsonpickle").attr("loads")(state.attr("decode")("utf-8"));
    py::object objects = self.attr("_objects");
    for (auto item : entries.attr("items")()) {
        auto [key, entry_state] = kx::unpack_pair(item);
        try {
            objects[key].attr("set_state")(entry_state);
        } catch (py::error_already_set &e) {
            // A state saved by a run with other core objects is skipped, not fatal.
            if (!e.matches(PyExc_KeyError))
                throw;
            own("system_log").attr("warn")(py::str("core object state for {} ignored").format(key));
        }
    }
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Registry that saves and restores the run's persistable objects.";

    m.attr("six") = kx::module("six");
    m.attr("jsonpickle") = kx::module("jsonpickle");
    m.attr("hashlib") = kx::module("hashlib");
    m.attr("OrderedDict") = kx::module("collections").attr("OrderedDict");
    m.attr("EVENT") = kx::module("kestrix.events").attr("EVENT");
    m.attr("PERSIST_MODE") = kx::module("kestrix.const").attr("PERSIST_MODE");
    m.attr("system_log") = kx::module("kestrix.utils.logger").attr("system_log");

    // The two handles stand for `type` as the metaclass and `object` as the single base, as in
    // type(name, (object,), namespace).
    py::handle type = reinterpret_cast<PyObject *>(&PyType_Type);
    py::handle object = reinterpret_cast<PyObject *>(&PyBaseObject_Type);

    m.attr("PersistHelper") =
        kx::ClassBuilder(type, "PersistHelper", py::make_tuple(object), KX_MODULE_PATH)
            .doc("Saves the registered objects' changed states through a persist provider and "
                 "restores them; in REAL_TIME mode it saves on the framing events by itself.")
            .def("__init__", &helper_init, arg("self"), arg("persist_provider"), arg("event_bus"),
                 arg("persist_mode"))
            .def("register", &helper_register, arg("self"), arg("key"), arg("obj"),
                 "Registers obj (with get_state and set_state) under a new key.")
            .def("persist", &helper_persist, arg("self"),
                 "Stores every non-empty state whose digest differs from the last one stored "
                 "under its key; any arguments (the event) are ignored.")
            .def("restore", &helper_restore, arg("self"),
                 "Hands every non-empty stored state to its object's set_state.")
            .finish();

    // Has the get_state and set_state pair that PersistHelper calls, so an instance can be
    // registered like any other object.
    m.attr("CoreObjectsPersistProxy") =
        kx::ClassBuilder(type, "CoreObjectsPersistProxy", py::make_tuple(object), KX_MODULE_PATH)
            .doc("One persistable entry over the run's core objects (the scheduler); its state "
                 "is a UTF-8 jsonpickle text.")
            .def("__init__", &proxy_init, arg("self"), arg("scheduler"))
            .def("get_state", &proxy_get_state, arg("self"))
            .def("set_state", &proxy_set_state, arg("self"), arg("state"))
            .finish();
}
