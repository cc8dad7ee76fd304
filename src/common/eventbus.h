// Layout and delivery walk of the event bus, shared by the module that makes
// the type (kestrix.events) and the run loop, which publishes straight into
// the bus without a Python call when the environment's bus is one of ours.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace kx {

struct BusState {
    // Identity cache of (event type, listener list), both owned, taken from
    // `listeners`. It is trusted only while the dict's version tag is the
    // one recorded when every entry was known to match the dict.
    std::vector<std::pair<PyObject *, PyObject *>> cache;
    uint64_t cache_version = ~uint64_t(0);
    // Lists prepended to while a delivery is under way (owned until the
    // outermost delivery ends): a walk moves its position past entries
    // inserted in front of it, so it always ends.
    std::vector<PyObject *> prepends;
    int depth = 0;
};

struct EventBusObject {
    PyObject_HEAD
    PyObject *listeners; // dict: event type -> list of listeners
    BusState *state;
};

// The listener list of `event_type` (a new reference), created empty when the
// type is new; nullptr with a Python error set on failure.
PyObject *bus_list(EventBusObject *bus, PyObject *event_type);
// add_listener / prepend_listener. 0 on success, -1 with an error set.
int bus_add(EventBusObject *bus, PyObject *event_type, PyObject *listener, bool prepend);
// publish_event. 0 on success, -1 with an error set.
int bus_publish(EventBusObject *bus, PyObject *event);
// publish_event for a caller that has just read `event.event_type` itself.
int bus_publish_as(EventBusObject *bus, PyObject *event, PyObject *event_type);
// Drops the identity cache (the dict holds the real state).
void bus_clear_cache(EventBusObject *bus);
// tp_traverse's share of the bus: the dict and the cached pairs.
int bus_traverse_state(EventBusObject *bus, visitproc visit, void *arg);

} // namespace kx
