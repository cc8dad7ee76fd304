// Delivery walk of the event bus (see eventbus.h).
#include "common/eventbus.h"

#include "common/capi.h"
#include "common/cpython.h"

#include <utility>
#include <vector>

namespace kx {

using cpython::dict_version;

void bus_clear_cache(EventBusObject *bus) {
    // Moved out first: releasing an entry may run Python code that uses the bus.
    auto entries = std::move(bus->state->cache);
    bus->state->cache.clear();
    bus->state->cache_version = ~uint64_t(0);
    for (auto &entry : entries) {
        Ref key(entry.first), list(entry.second);
    }
}

int bus_traverse_state(EventBusObject *bus, visitproc visit, void *arg) {
    Py_VISIT(bus->listeners);
    if (bus->state)
        for (auto &entry : bus->state->cache) {
            Py_VISIT(entry.first);
            Py_VISIT(entry.second);
        }
    return 0;
}

PyObject *bus_list(EventBusObject *bus, PyObject *event_type) {
    BusState &st = *bus->state;
    PyObject *dict = bus->listeners;
    uint64_t before = dict_version(dict);
    if (before == st.cache_version)
        for (auto &entry : st.cache)
            if (entry.first == event_type)
                return Py_NewRef(entry.second);
    // The lookup (and the insertion of a new list) runs the key's own
    // __hash__ and __eq__, which may change the dict: held at once.
    Ref lst = Ref::borrow(PyDict_GetItemWithError(dict, event_type));
    bool inserted = false;
    if (!lst) {
        if (PyErr_Occurred())
            return nullptr;
        lst.reset(PyList_New(0));
        if (!lst || PyDict_SetItem(dict, event_type, lst.get()) < 0)
            return nullptr;
        inserted = true;
    } else if (!PyList_Check(lst.get())) {
        return fail(PyExc_TypeError, "listeners of %R must be a list, not %.200s", event_type,
                    Py_TYPE(lst.get())->tp_name);
    }
    // The cached pairs still match the dict only if they did before the
    // lookup and the dict has not changed since; an insertion of ours changes
    // it too, and cannot be told from someone else's change.
    std::vector<std::pair<PyObject *, PyObject *>> stale;
    if (before != st.cache_version || inserted || dict_version(dict) != before) {
        stale = std::move(st.cache);
        st.cache.clear();
    }
    // A key equal to a cached one but not the same object (a fresh text, say)
    // finds its list through the dict; caching it too would grow the cache,
    // and keep every such key alive, with each publication.
    bool cached = false;
    for (auto &entry : st.cache)
        cached = cached || entry.second == lst.get();
    if (!cached)
        st.cache.emplace_back(Py_NewRef(event_type), Py_NewRef(lst.get()));
    // Nothing has run since the pairs were checked; any later change of the
    // dict (releasing a stale pair below, say) moves its tag past this one.
    st.cache_version = dict_version(dict);
    for (auto &entry : stale) {
        Ref key(entry.first), list(entry.second);
    }
    return lst.release();
}

int bus_add(EventBusObject *bus, PyObject *event_type, PyObject *listener, bool prepend) {
    Ref lst(bus_list(bus, event_type));
    if (!lst)
        return -1;
    if (prepend) {
        if (PyList_Insert(lst.get(), 0, listener) < 0)
            return -1;
        if (bus->state->depth > 0)
            bus->state->prepends.push_back(lst.release());
        return 0;
    }
    return PyList_Append(lst.get(), listener);
}

int bus_publish(EventBusObject *bus, PyObject *event) {
    Ref event_type(PyObject_GetAttr(event, KX_ID("event_type")));
    return event_type ? bus_publish_as(bus, event, event_type.get()) : -1;
}

int bus_publish_as(EventBusObject *bus, PyObject *event, PyObject *event_type) {
    Ref held_type = Ref::borrow(event_type);
    // A listener may replace the dict entry while we walk: the walk holds the list.
    Ref held_list(bus_list(bus, event_type));
    if (!held_list)
        return -1;
    PyObject *list = held_list.get();
    BusState &st = *bus->state;
    ++st.depth;
    int rc = 0;
    Py_ssize_t pos = 0;
    // The live list is walked by position and its length read at every step,
    // so listeners appended during the delivery are reached too.
    while (pos < PyList_GET_SIZE(list)) {
        Ref listener = Ref::hold(PyList_GET_ITEM(list, pos));
        ++pos;
        size_t mark = st.prepends.size();
        Ref result(PyObject_CallOneArg(listener.get(), event));
        int stop = result ? PyObject_IsTrue(result.get()) : -1;
        if (stop != 0) {
            rc = stop < 0 ? -1 : 0;
            break;
        }
        for (size_t i = mark; i < st.prepends.size(); ++i)
            if (st.prepends[i] == list)
                ++pos;
    }
    if (--st.depth == 0 && !st.prepends.empty()) {
        auto held = std::move(st.prepends);
        st.prepends.clear();
        for (PyObject *prepended : held)
            Ref owned(prepended);
    }
    return rc;
}

} // namespace kx
