// kestrix.model.tick: the read-only view of one tick record (latest price,
// the day's running figures, five levels of bids and asks, price limits).
// A native type like the bar: every property is one getset slot over the
// record, read at the moment of reading.
#include "common/native.h"
#include "common/pyclass.h"

#include <structmember.h>

#include <cstddef>

namespace {

namespace record = kx::record;

struct Tick {
    PyObject_HEAD
    PyObject *order_book_id;
    PyObject *tick;
    PyObject *dict;
};

// The record fields that properties of the same name read, in the order the
// properties are defined.
const char *const kFields[] = {"open",
                               "last",
                               "high",
                               "low",
                               "prev_close",
                               "volume",
                               "total_turnover",
                               "open_interest",
                               "prev_settlement",
                               "b1",
                               "b2",
                               "b3",
                               "b4",
                               "b5",
                               "b1_v",
                               "b2_v",
                               "b3_v",
                               "b4_v",
                               "b5_v",
                               "a1",
                               "a2",
                               "a3",
                               "a4",
                               "a5",
                               "a1_v",
                               "a2_v",
                               "a3_v",
                               "a4_v",
                               "a5_v",
                               "limit_up",
                               "limit_down"};
constexpr int kFieldCount = sizeof(kFields) / sizeof(kFields[0]);
// What the module makes at import, kept for the process. Interned names are
// KX_ID at their use sites.
struct State {
    PyTypeObject *tick_type;
    record::Field fields[kFieldCount]; // closures of the field properties, as kFields
};
State S;

// Tick(order_book_id, tick): both kept as given.
int tick_fill(PyObject *self, PyObject *const *a) {
    auto &t = kx::self_as<Tick>(self);
    kx::set_ref(t.order_book_id, a[0] ? a[0] : Py_None);
    kx::set_ref(t.tick, a[1] ? a[1] : Py_None);
    return 0;
}

const kx::Signature &tick_signature() {
    static const kx::Signature sig("Tick", {"order_book_id", "tick"}, 2);
    return sig;
}
const kx::Constructor kCtor = {tick_signature, tick_fill};

PyObject *tick_new(PyTypeObject *type, PyObject *, PyObject *) {
    return kx::native_new(kCtor, type);
}
int tick_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return kx::native_init(kCtor, self, args, kwargs);
}
PyObject *tick_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return kx::construct(kCtor, S.tick_type, type, args, nargsf, kwnames);
}

PyObject *get_order_book_id(PyObject *self, void *) {
    return Py_NewRef(kx::self_as<Tick>(self).order_book_id);
}

PyObject *get_datetime(PyObject *self, void *) {
    // Held: the record's own lookup may run code that re-initialises the tick.
    kx::Ref data = kx::Ref::hold(kx::self_as<Tick>(self).tick);
    kx::Ref date(record::get(data.get(), KX_ID("date")));
    if (!date)
        return nullptr;
    kx::Ref time(record::get(data.get(), KX_ID("time")));
    if (!time)
        return nullptr;
    return kx::guard_py([&]() -> py::object {
        return kx::host("kestrix.utils.datetime_func", "convert_date_time_ms_int_to_datetime")(
            py::handle(date.get()), py::handle(time.get()));
    });
}

// tick[key] is attribute access by name.
PyObject *tick_getitem(PyObject *self, PyObject *key) { return PyObject_GetAttr(self, key); }

// Every public attribute in code-point order, read before any text is built.
PyObject *tick_repr(PyObject *self) {
    return kx::guard_py([&]() -> py::object {
        py::handle h(self);
        auto names = kx::steal<py::list>(PyObject_Dir(self));
        names.attr("sort")();
        py::list pairs;
        for (auto name : names) {
            // a subclass's __dir__ may list a name that is no text: the
            // attribute read below refuses it
            if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
                PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
                continue;
            pairs.append(py::make_tuple(name, h.attr(name)));
        }
        py::list parts;
        py::str templ("{0}: {1}");
        for (auto pair : pairs)
            parts.append(templ.format(pair[py::int_(0)], pair[py::int_(1)]));
        return py::str("Tick({0})").format(py::str(", ").attr("join")(parts));
    });
}

PyGetSetDef *tick_getset() {
    static PyGetSetDef defs[kFieldCount + 3];
    int i = 0;
    defs[i++] = PyGetSetDef{"order_book_id", get_order_book_id, nullptr, nullptr, nullptr};
    defs[i++] = PyGetSetDef{"datetime", get_datetime, nullptr, nullptr, nullptr};
    for (int j = 0; j < kFieldCount; ++j)
        defs[i++] = PyGetSetDef{kFields[j], record::field_getter, nullptr, nullptr, &S.fields[j]};
    defs[i] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
    return defs;
}

PyMemberDef tick_members[] = {
    {"_order_book_id", T_OBJECT, offsetof(Tick, order_book_id), READONLY, nullptr},
    {"_tick", T_OBJECT, offsetof(Tick, tick), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Tick, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

} // namespace

KX_MODULE(m) {
    m.doc() = "Ticks.";
    kx::module("kestrix.utils.datetime_func");
    for (int j = 0; j < kFieldCount; ++j)
        S.fields[j] = record::Field{offsetof(Tick, tick), kx::intern(kFields[j])};

    constexpr auto T = &Tick::order_book_id;
    constexpr auto R = &Tick::tick;
    constexpr auto D = &Tick::dict;
    static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void *>(tick_new)},
                                  {Py_tp_init, reinterpret_cast<void *>(tick_init)},
                                  {Py_tp_dealloc, reinterpret_cast<void *>(kx::dealloc<T, R, D>)},
                                  {Py_tp_traverse, reinterpret_cast<void *>(kx::traverse<T, R, D>)},
                                  {Py_tp_clear, reinterpret_cast<void *>(kx::clear<T, R, D>)},
                                  {Py_tp_repr, reinterpret_cast<void *>(tick_repr)},
                                  {Py_mp_subscript, reinterpret_cast<void *>(tick_getitem)},
                                  {Py_tp_getset, tick_getset()},
                                  {Py_tp_members, tick_members},
                                  {0, nullptr}};
    static PyType_Spec type_def = {"kestrix.model.tick.Tick", sizeof(Tick), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                   slots};
    S.tick_type = kx::make_type(m, &type_def);
    S.tick_type->tp_vectorcall = tick_vectorcall;
    m.attr("Tick") = py::handle(reinterpret_cast<PyObject *>(S.tick_type));
}
