// Field layouts of the order and trade records, shared by the module that
// binds each type and by the order's fill, which reads a trade's fields
// directly when the trade is a plain Trade. Each type is bound in one module
// only (trade.cpp, order.cpp).
#pragma once

#include "common/capi.h"
#include "common/pyclass.h"

#include <cstdint>

namespace kx::model {

// The fields of a record, every one None until set.
template <int N> struct Fields {
    py::object f[N];
    Fields() {
        for (auto &field : f)
            field = py::none();
    }
    py::object &operator[](int i) { return f[i]; }
    const py::object &operator[](int i) const { return f[i]; }
};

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
    Fields<N> f;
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
    Fields<N> f;
};

// Read-only property body (a METH_NOARGS method of the bound type).
template <typename R, int I> PyObject *field_value(PyObject *self, PyObject *) {
    return guard([&] { return give(pybind_self<R>(self).f[I]); });
}

// The underscore attributes: read and assigned as they are, never deleted.
// The getset closure holds the field's index.
inline int field_index(void *closure) {
    return static_cast<int>(reinterpret_cast<intptr_t>(closure));
}
template <typename R> PyObject *field_get(PyObject *self, void *closure) {
    return guard([&] { return give(pybind_self<R>(self).f[field_index(closure)]); });
}
template <typename R> int field_set(PyObject *self, PyObject *value, void *closure) {
    return guarded<int>(-1, [&] {
        if (!value)
            throw py::type_error("record attributes cannot be deleted");
        pybind_self<R>(self).f[field_index(closure)] = py::reinterpret_borrow<py::object>(value);
        return 0;
    });
}
template <typename R> void add_fields(py::handle type, const char *const *names, int count) {
    for (intptr_t i = 0; i < count; ++i)
        add_getset(type, names[i], &field_get<R>, &field_set<R>, reinterpret_cast<void *>(i));
}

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

inline py::object draw_id(PyObject *cls, PyObject *attr_name) {
    if (Ref gen{PyObject_GetAttr(cls, attr_name)}) {
        if (Ref value{next_of(gen.get())})
            return steal(std::move(value));
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        throw py::error_already_set();
    PyErr_Clear();
    // Drawn before it is kept: what the host returns may be no iterator.
    py::object fresh = host("kestrix.utils", "id_gen")();
    py::object value = steal(next_of(fresh.ptr()));
    if (PyObject_SetAttr(cls, attr_name, fresh.ptr()) < 0)
        throw py::error_already_set();
    return value;
}

} // namespace kx::model
