// kestrix.core.executor: the run loop. It pulls the host's events one at a
// time, keeps the environment's clock and the bar map in step with them and
// publishes each on the bus, the main ones between their PRE_ and POST_ frames.
// Executor is a plain class made by calling `type`; its run is one C++ loop.
#include "common/capi.h"
#include "common/cpython.h"
#include "common/eventbus.h"
#include "common/pyclass.h"

namespace {

// The framing events, in the order they are created.
const char *const kFrames[] = {
    "PRE_BEFORE_TRADING", "POST_BEFORE_TRADING", "PRE_BAR",           "POST_BAR",
    "PRE_TICK",           "POST_TICK",           "PRE_AFTER_TRADING", "POST_AFTER_TRADING",
    "PRE_SETTLEMENT",     "POST_SETTLEMENT",     "PRE_OPEN_AUCTION",  "POST_OPEN_AUCTION",
};
enum Frame {
    PRE_BEFORE_TRADING,
    POST_BEFORE_TRADING,
    PRE_BAR,
    POST_BAR,
    PRE_TICK,
    POST_TICK,
    PRE_AFTER_TRADING,
    POST_AFTER_TRADING,
    PRE_SETTLEMENT,
    POST_SETTLEMENT,
    PRE_OPEN_AUCTION,
    POST_OPEN_AUCTION,
    N_FRAMES
};

const char *const kKnown[] = {"SPLIT_AND_DIVIDEND", "TICK",       "BAR",         "BEFORE_TRADING",
                              "AFTER_TRADING",      "SETTLEMENT", "OPEN_AUCTION"};

// The types of the dispatch, compared in this order.
const char *const kDispatch[] = {"TICK",           "BAR",           "OPEN_AUCTION",
                                 "BEFORE_TRADING", "AFTER_TRADING", "SETTLEMENT"};
enum Kind {
    K_TICK,
    K_BAR,
    K_OPEN_AUCTION,
    K_BEFORE_TRADING,
    K_AFTER_TRADING,
    K_SETTLEMENT,
    N_KINDS,
    K_OTHER = N_KINDS
};
// PRE_ and POST_ frame of each dispatched kind.
const Frame kFrameOf[N_KINDS][2] = {
    {PRE_TICK, POST_TICK},
    {PRE_BAR, POST_BAR},
    {PRE_OPEN_AUCTION, POST_OPEN_AUCTION},
    {PRE_BEFORE_TRADING, POST_BEFORE_TRADING},
    {PRE_AFTER_TRADING, POST_AFTER_TRADING},
    {PRE_SETTLEMENT, POST_SETTLEMENT},
};

inline void check(int rc) {
    if (rc < 0)
        throw py::error_already_set();
}

using kx::getattr;

// Reads of the source's events' own attributes. For an instance of a class
// that keeps the standard attribute lookup and defines none of these names
// (the events' usual class), the lookup finds nothing on the class and
// answers from the instance dict: that dict is read directly. The class is
// checked again whenever its version tag moves (any change of it or of a
// base), so the result is always the one the standard lookup gives.
class EventReader {
  public:
    py::object operator()(PyObject *obj, PyObject *name) {
        PyTypeObject *type = Py_TYPE(obj);
        if (plain(type)) {
            if (PyObject *dict = kx::cpython::instance_dict(obj)) {
                PyObject *value = PyDict_GetItemWithError(dict, name);
                if (value)
                    return py::reinterpret_borrow<py::object>(value);
                if (PyErr_Occurred())
                    throw py::error_already_set();
            }
        }
        return getattr(obj, name); // absent (or unusual object): the standard lookup decides
    }

  private:
    bool plain(PyTypeObject *type) {
        if (type == type_ && version_ != 0 && kx::cpython::type_version(type) == version_)
            return plain_;
        type_ = type;
        version_ = 0;
        plain_ = false;
        if (type->tp_getattro != PyObject_GenericGetAttr)
            return false;
        for (PyObject *name :
             {KX_ID("event_type"), KX_ID("calendar_dt"), KX_ID("trading_dt"), KX_ID("bar_dict")})
            if (kx::cpython::type_lookup(type, name))
                return false;
        // The lookup gives the type a version tag when it can have one.
        version_ = kx::cpython::type_version(type);
        plain_ = version_ != 0;
        return plain_;
    }

    PyTypeObject *type_ = nullptr;
    unsigned int version_ = 0;
    bool plain_ = false;
};

// Everything one run reads once, before its first event.
class Loop {
  public:
    Loop(py::handle self, py::handle bar_dict)
        : bar_dict_(py::reinterpret_borrow<py::object>(bar_dict)) {
        py::module_ mod = kx::module(KX_MODULE_PATH);
        for (int i = 0; i < N_FRAMES; ++i) {
            frames_[i] = mod.attr(kFrames[i]);
            frame_types_[i] = getattr(frames_[i].ptr(), KX_ID("event_type"));
        }
        check(PyObject_SetAttr(frames_[PRE_BAR].ptr(), KX_ID("bar_dict"), bar_dict.ptr()));
        check(PyObject_SetAttr(frames_[POST_BAR].ptr(), KX_ID("bar_dict"), bar_dict.ptr()));

        env_ = self.attr("_env");
        start_ = env_.attr("config").attr("base").attr("start_date");
        end_ = env_.attr("config").attr("base").attr("end_date");
        frequency_ = env_.attr("config").attr("base").attr("frequency");
        bus_ = env_.attr("event_bus");

        py::module_ events = kx::module("kestrix.events");
        fast_bus_ =
            Py_TYPE(bus_.ptr()) == reinterpret_cast<PyTypeObject *>(events.attr("EventBus").ptr());

        // Enum members are equal only to themselves, so for them the
        // membership test and the dispatch are identity tests.
        py::object EVENT = events.attr("EVENT");
        event_cls_ = reinterpret_cast<PyTypeObject *>(EVENT.ptr());
        for (int k = 0; k < N_KINDS; ++k)
            kinds_[k] = EVENT.attr(kDispatch[k]);
        known_ = self.attr("KNOWN_EVENTS");
        known_items_ = py::tuple(known_);
        known_by_identity_ = true;
        for (auto item : known_items_)
            if (Py_TYPE(item.ptr()) != event_cls_)
                known_by_identity_ = false;

        source_ = env_.attr("event_source");
    }

    void run() {
        py::object stream = source_.attr("events")(start_, end_, frequency_);
        py::object iter = kx::steal(PyObject_GetIter(stream.ptr()));
        while (PyObject *next = PyIter_Next(iter.ptr())) {
            py::object event = kx::steal(next);
            step(event.ptr());
        }
        if (PyErr_Occurred())
            throw py::error_already_set();
    }

  private:
    void step(PyObject *event) {
        py::object type = read_(event, KX_ID("event_type"));
        PyObject *et = type.ptr();
        bool member = Py_TYPE(et) == event_cls_;

        if (is_known(et, member)) {
            py::object cal = read_(event, KX_ID("calendar_dt"));
            check(PyObject_SetAttr(env_.ptr(), KX_ID("calendar_dt"), cal.ptr()));
            py::object trd = read_(event, KX_ID("trading_dt"));
            check(PyObject_SetAttr(env_.ptr(), KX_ID("trading_dt"), trd.ptr()));
        }

        int kind = kind_of(et, member);
        if (kind == K_OTHER) {
            publish(event, et);
            return;
        }
        bool with_map = kind == K_BAR || kind == K_OPEN_AUCTION;
        if (with_map) {
            py::object cal = read_(event, KX_ID("calendar_dt"));
            PyObject *args[] = {bar_dict_.ptr(), cal.ptr()};
            kx::steal(PyObject_VectorcallMethod(KX_ID("update_dt"), args,
                                                2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
        publish_frame(kFrameOf[kind][0]);
        if (with_map)
            check(PyObject_SetAttr(event, KX_ID("bar_dict"), bar_dict_.ptr()));
        publish(event, et);
        publish_frame(kFrameOf[kind][1]);
    }

    bool is_known(PyObject *et, bool member) const {
        if (member && known_by_identity_) {
            for (auto item : known_items_)
                if (item.ptr() == et)
                    return true;
            return false;
        }
        int rc = PySequence_Contains(known_.ptr(), et);
        check(rc);
        return rc == 1;
    }

    int kind_of(PyObject *et, bool member) const {
        for (int k = 0; k < N_KINDS; ++k) {
            if (member) {
                if (kinds_[k].ptr() == et)
                    return k;
                continue;
            }
            int rc = PyObject_RichCompareBool(et, kinds_[k].ptr(), Py_EQ);
            check(rc);
            if (rc)
                return k;
        }
        return K_OTHER;
    }

    void publish_frame(Frame f) { publish(frames_[f].ptr(), frame_types_[f].ptr()); }

    // `event_type` is the type just read from the event (a frame's, once per
    // run): our own bus then walks its listeners without reading it again.
    void publish(PyObject *event, PyObject *event_type) {
        if (fast_bus_) {
            auto *bus = reinterpret_cast<kx::EventBusObject *>(bus_.ptr());
            if (!bus->listeners)
                kx::raise(PyExc_RuntimeError, "event bus already torn down");
            check(kx::bus_publish_as(bus, event, event_type));
            return;
        }
        PyObject *args[] = {bus_.ptr(), event};
        kx::steal(PyObject_VectorcallMethod(KX_ID("publish_event"), args,
                                            2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

    py::object frames_[N_FRAMES];
    py::object frame_types_[N_FRAMES];
    py::object kinds_[N_KINDS];
    py::object bar_dict_, env_, start_, end_, frequency_, bus_, source_, known_;
    py::tuple known_items_;
    EventReader read_;
    PyTypeObject *event_cls_ = nullptr;
    bool fast_bus_ = false;
    bool known_by_identity_ = false;
};

void executor_init(py::object self, py::object env) { self.attr("_env") = env; }

void executor_run(py::object self, py::object bar_dict) {
    Loop loop(self, bar_dict);
    loop.run();
}

} // namespace

KX_MODULE(m) {
    m.doc() = "The run loop: turns the host's event source into framed publications on the bus.";

    py::module_ events = kx::module("kestrix.events");
    py::object EVENT = events.attr("EVENT");
    py::object Event = events.attr("Event");
    m.attr("EVENT") = EVENT;
    m.attr("Event") = Event;

    // One set of framing events for the process: the loop never builds one per step.
    for (const char *name : kFrames)
        m.attr(name) = Event(EVENT.attr(name));

    py::set known;
    for (const char *name : kKnown)
        known.add(EVENT.attr(name));

    m.attr("Executor") =
        kx::ClassBuilder(
            reinterpret_cast<PyObject *>(&PyType_Type), "Executor",
            py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))),
            KX_MODULE_PATH)
            .doc("The run loop over the environment's event source.")
            .attr("KNOWN_EVENTS", known)
            .def("__init__", &executor_init, py::arg("self"), py::arg("env"))
            .def("run", &executor_run, py::arg("self"), py::arg("bar_dict"),
                 "Publishes every event of the run on the environment's bus, framing the main "
                 "ones; returns when the source is exhausted.")
            .finish();
}
