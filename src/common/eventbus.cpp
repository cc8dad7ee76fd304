// Delivery walk of the event bus (see eventbus.h).
#include "common/eventbus.h"

#include "common/cpython.h"
#include "common/ref.h"

namespace kx {

namespace {

PyObject *event_type_name() {
    static PyObject *name = PyUnicode_InternFromString("event_type");
    return name;
}

using cpython::dict_version;

} // namespace

void bus_clear_cache(EventBusObject *bus) {
    // Moved out first: releasing a key may run Python code that uses the bus.
    auto entries = std::move(bus->state->cache);
    bus->state->cache.clear();
    for (auto &entry : entries)
        Ref key(entry.first);
}

PyObject *bus_list(EventBusObject *bus, PyObject *event_type) {
    BusState &st = *bus->state;
    PyObject *dict = bus->listeners;
    if (dict_version(dict) == st.cache_version) {
        for (auto &entry : st.cache)
            if (entry.first == event_type)
                return entry.second;
    } else {
        bus_clear_cache(bus);
    }
    PyObject *lst = PyDict_GetItemWithError(dict, event_type);
    if (!lst) {
        if (PyErr_Occurred())
            return nullptr;
        Ref fresh(PyList_New(0));
        if (!fresh || PyDict_SetItem(dict, event_type, fresh.get()) < 0)
            return nullptr;
        lst = fresh.get(); // the dict holds it now
    } else if (!PyList_Check(lst)) {
        PyErr_Format(PyExc_TypeError, "listeners of %R must be a list, not %.200s", event_type,
                     Py_TYPE(lst)->tp_name);
        return nullptr;
    }
    // Only this function mutates the dict between the version check and here,
    // so every cached pair is still what the dict holds.
    st.cache_version = dict_version(dict);
    // A key equal to a cached one but not the same object (a fresh text, say)
    // finds its list through the dict; caching it too would grow the cache,
    // and keep every such key alive, with each publication.
    for (auto &entry : st.cache)
        if (entry.second == lst)
            return lst;
    Py_INCREF(event_type);
    st.cache.emplace_back(event_type, lst);
    return lst;
}

int bus_add(EventBusObject *bus, PyObject *event_type, PyObject *listener, bool prepend) {
    PyObject *lst = bus_list(bus, event_type);
    if (!lst)
        return -1;
    if (prepend) {
        if (PyList_Insert(lst, 0, listener) < 0)
            return -1;
        if (bus->state->depth > 0)
            bus->state->prepends.push_back(lst);
        return 0;
    }
    return PyList_Append(lst, listener);
}

int bus_publish(EventBusObject *bus, PyObject *event) {
    Ref event_type(PyObject_GetAttr(event, event_type_name()));
    return event_type ? bus_publish_as(bus, event, event_type.get()) : -1;
}

int bus_publish_as(EventBusObject *bus, PyObject *event, PyObject *event_type) {
    Ref held_type = Ref::borrow(event_type);
    // A listener may replace the dict entry while we walk: the walk holds the list.
    Ref lst = Ref::borrow(bus_list(bus, event_type));
    if (!lst)
        return -1;
    BusState &st = *bus->state;
    ++st.depth;
    int rc = 0;
    Py_ssize_t pos = 0;
    // The live list is walked by position and its length read at every step,
    // so listeners appended during the delivery are reached too.
    while (pos < PyList_GET_SIZE(lst.get())) {
        Ref listener = Ref::borrow(PyList_GET_ITEM(lst.get(), pos));
        ++pos;
        size_t mark = st.prepends.size();
        Ref result(PyObject_CallOneArg(listener.get(), event));
        if (!result) {
            rc = -1;
            break;
        }
        int stop = PyObject_IsTrue(result.get());
        if (stop < 0) {
            rc = -1;
            break;
        }
        if (stop)
            break;
        for (size_t i = mark; i < st.prepends.size(); ++i)
            if (st.prepends[i] == lst.get())
                ++pos;
    }
    if (--st.depth == 0)
        st.prepends.clear();
    return rc;
}

} // namespace kx
