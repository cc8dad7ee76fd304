// Orders and trades as native heap types: their fields sit inline in the
// instance as owned references (None until set), like the bar's. This header
// holds the layouts and the slots both share; the order's fill reads a plain
// Trade's fields straight from this layout. Each type is made in one module
// only (trade.cpp, order.cpp).
#pragma once

#include "common/capi.h"
#include "common/native.h"
#include "common/pyclass.h"

#include <structmember.h>

#include <cstddef>
#include <cstdint>

namespace kx::model {

// Fields in the order of the trade's constructor.
struct TradeRecord {
    enum Field {
        CALENDAR_DT,
        TRADING_DT,
        PRICE,
        AMOUNT,
        ORDER_ID,
        COMMISSION,
        TAX,
        TRADE_ID,
        CLOSE_TODAY_AMOUNT,
        SIDE,
        POSITION_EFFECT,
        ORDER_BOOK_ID,
        FROZEN_PRICE,
        N
    };
};

// Fields in the order of the order's state mapping.
struct OrderRecord {
    enum Field {
        ORDER_ID,
        SECONDARY_ORDER_ID,
        CALENDAR_DT,
        TRADING_DT,
        ORDER_BOOK_ID,
        QUANTITY,
        SIDE,
        POSITION_EFFECT,
        MESSAGE,
        FILLED_QUANTITY,
        STATUS,
        FROZEN_PRICE,
        TYPE,
        TRANSACTION_COST,
        AVG_PRICE,
        N
    };
};

// The instance: every field an owned reference, never null once tp_new has
// run (the collector's clear sets them to None).
template <int N> struct RecordObject {
    PyObject_HEAD
    PyObject *f[N];
    PyObject *weakrefs;
};
using TradeObject = RecordObject<TradeRecord::N>;
using OrderObject = RecordObject<OrderRecord::N>;

template <int N> RecordObject<N> &record_of(PyObject *self) {
    return *reinterpret_cast<RecordObject<N> *>(self);
}

// The capsule through which kestrix.model.trade makes its Trade type known to
// the order's fill without the order module importing it.
constexpr const char *kTradeCapsule = "kestrix.model.trade._trade_type";

// slot := stolen (a fresh result), the old value released after the update.
inline void put(PyObject *&slot, PyObject *stolen) { Ref old(std::exchange(slot, stolen)); }

// ---------------------------------------------------------------------------
// Slots shared by both types.

template <int N> PyObject *record_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (self)
        for (PyObject *&field : record_of<N>(self).f)
            field = Py_NewRef(Py_None);
    return self;
}

// __init__ takes no arguments: it only leaves every attribute None.
inline int record_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0))
        return fail_int(PyExc_TypeError, "%s() takes no arguments", Py_TYPE(self)->tp_name);
    return 0;
}

template <int N> int record_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    for (PyObject *field : record_of<N>(self).f)
        Py_VISIT(field);
    return 0;
}

// The collector breaks a cycle by setting every field to None, so a getter
// never meets a null field.
template <int N> int record_clear(PyObject *self) {
    for (PyObject *&field : record_of<N>(self).f)
        set_ref(field, Py_None);
    return 0;
}

template <int N> void record_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (record_of<N>(self).weakrefs)
        PyObject_ClearWeakRefs(self);
    for (PyObject *&field : record_of<N>(self).f)
        clear_ref(field);
    type->tp_free(self);
    Ref owner(reinterpret_cast<PyObject *>(type)); // each instance holds its heap type
}

// Read-only property body (a METH_NOARGS method of the type, which has
// checked the instance).
template <int N, int I> PyObject *field_value(PyObject *self, PyObject *) {
    return Py_NewRef(record_of<N>(self).f[I]);
}

// The underscore attributes: read and assigned as they are, never deleted.
template <int N> PyObject *field_get(PyObject *self, void *closure) {
    return Py_NewRef(record_of<N>(self).f[reinterpret_cast<intptr_t>(closure)]);
}
template <int N> int field_set(PyObject *self, PyObject *value, void *closure) {
    if (!value)
        return fail_int(PyExc_TypeError, "record attributes cannot be deleted");
    set_ref(record_of<N>(self).f[reinterpret_cast<intptr_t>(closure)], value);
    return 0;
}
// The getset table of the underscore attributes, made once per type.
template <int N> PyGetSetDef *field_getsets(const char *const *names) {
    static PyGetSetDef defs[N + 1];
    for (intptr_t i = 0; i < N; ++i)
        defs[i] = PyGetSetDef{names[i], &field_get<N>, &field_set<N>, nullptr,
                              reinterpret_cast<void *>(i)};
    defs[N] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
    return defs;
}

template <int N> PyMemberDef *record_members() {
    static PyMemberDef defs[] = {
        {"__weaklistoffset__", T_PYSSIZET, offsetof(RecordObject<N>, weakrefs), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    return defs;
}

// The type of module m named `name`, a base class for the host's own kinds.
template <int N>
PyTypeObject *make_record_type(py::module_ &m, const char *name, const char *doc,
                               const char *const *field_names, PyMethodDef *methods) {
    static PyType_Slot slots[] = {{Py_tp_doc, const_cast<char *>(doc)},
                                  {Py_tp_new, reinterpret_cast<void *>(&record_new<N>)},
                                  {Py_tp_init, reinterpret_cast<void *>(&record_init)},
                                  {Py_tp_dealloc, reinterpret_cast<void *>(&record_dealloc<N>)},
                                  {Py_tp_traverse, reinterpret_cast<void *>(&record_traverse<N>)},
                                  {Py_tp_clear, reinterpret_cast<void *>(&record_clear<N>)},
                                  {Py_tp_getset, field_getsets<N>(field_names)},
                                  {Py_tp_members, record_members<N>()},
                                  {Py_tp_methods, methods},
                                  {0, nullptr}};
    static PyType_Spec type_spec = {name, sizeof(RecordObject<N>), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                    slots};
    return make_type(m, &type_spec);
}

// ---------------------------------------------------------------------------
// Id draw of orders and trades: the generator is the class attribute
// `attr_name` (found through the bases), made by the first draw on the class
// the draw runs on; a missing, broken or exhausted one is replaced by a fresh
// host id_gen(). Errors outside the Exception family pass.

// next(it) for an object that may be no iterator (PyIter_Next takes that on
// trust); exhaustion raises StopIteration.
inline PyObject *next_of(PyObject *it) {
    if (!PyIter_Check(it))
        return fail(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it)->tp_name);
    PyObject *value = PyIter_Next(it);
    if (!value && !PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    return value;
}

// The next id (a new reference), nullptr with the error set.
inline PyObject *draw_id(PyObject *cls, PyObject *attr_name) {
    if (Ref gen{PyObject_GetAttr(cls, attr_name)}) {
        if (PyObject *value = next_of(gen.get()))
            return value;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return nullptr;
    PyErr_Clear();
    // Kept first, then drawn from: what the host returns may be no iterator,
    // which the next draw finds broken and replaces again.
    Ref fresh(guard([] { return give(host("kestrix.utils", "id_gen")()); }));
    if (!fresh || PyObject_SetAttr(cls, attr_name, fresh.get()) < 0)
        return nullptr;
    return next_of(fresh.get());
}

// The draw behind `order_id_gen` / `trade_id_gen` (a class method).
inline PyObject *id_gen_method(PyObject *cls, Py_ssize_t nargs, PyObject *kwnames,
                               const char *fname, PyObject *attr_name) {
    if (nargs || kwnames)
        return fail(PyExc_TypeError, "%s() takes no arguments", fname);
    return draw_id(cls, attr_name);
}

// A new instance of `cls` for a factory, every field None: the plain type is
// allocated directly; any other class is called with no arguments and must
// give an instance of the plain type.
template <int N>
PyObject *factory_instance(PyObject *cls, PyTypeObject *plain, const char *made_what) {
    if (cls == reinterpret_cast<PyObject *>(plain))
        return record_new<N>(plain, nullptr, nullptr);
    Ref inst(PyObject_CallNoArgs(cls));
    if (inst && !PyObject_TypeCheck(inst.get(), plain))
        return fail(PyExc_TypeError, "__from_create__: the class made no %s", made_what);
    return inst.release();
}

} // namespace kx::model
