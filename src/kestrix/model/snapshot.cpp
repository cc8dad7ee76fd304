// kestrix.model.snapshot: the market snapshot of one instrument (the day's
// figures up to now) over a mapping, a snapshot record or a Tick, the NaN
// snapshot when there is no data, and the two snapshot record layouts.
// SnapshotObject is a native heap type like the bar (getset properties over
// the record, a vectorcall constructor).
#include "common/native.h"
#include "common/pyclass.h"

#include <structmember.h>

#include <cstddef>

namespace {

namespace record = kx::record;

// The module init imports this module up front, and get_datetime picks one of its two converters
// by name on each read.
const char *const kDateModule = "kestrix.utils.datetime_func";

// Every object pointer here is an owned reference and must appear in the dealloc, traverse and
// clear lists of the module init; one left out would leak and hide reference cycles from the
// collector.
struct Snapshot {
    PyObject_HEAD
    PyObject *dt;
    // Not None once snap_fill has run, since None is exchanged there for the NaN record.
    PyObject *data;
    PyObject *instrument;
    // The instance's __dict__, which the interpreter finds through the __dictoffset__ member.
    PyObject *dict;
};

// The name serves twice: as the Python property and as the key looked up in the data.
struct Prop {
    const char *name;
    const char *doc;
};
// Properties that return the data value under their own name.
const Prop kFields[] = {
    {"open", "[float] the day's opening price"},
    {"last", "[float] the current latest price"},
    {"low", "[float] the lowest price up to now"},
    {"high", "[float] the highest price up to now"},
    {"prev_close", "[float] the previous day's closing price"},
    {"volume", "[float] the volume up to now"},
    {"total_turnover", "[float] the turnover up to now"},
    {"prev_settlement", "[float] the previous day's settlement price (futures only)"},
    {"open_interest", "[float] the open interest up to now (futures only)"},
};
constexpr int kFieldCount = sizeof(kFields) / sizeof(kFields[0]);
// What the module makes at import, kept for the process. Interned names are
// KX_ID at their use sites.
struct State {
    PyTypeObject *type;
    // One dict shared by all snapshots without data and also visible as the class attribute
    // _NANDict, so a change to it would show in all of them.
    PyObject *nandict;                 // the record of a snapshot without data
    PyObject *ms_threshold;            // 10**16: above it a datetime carries milliseconds
    // The getset table keeps pointers to these entries, so the array must stay at a fixed address
    // for the life of the type.
    record::Field fields[kFieldCount]; // closures of the field properties, as kFields
};
State S;

// A linear search, run only while the getset table is built. A name missing from kFields gives
// nullptr, which snap_getset does not expect, so each name passed there must be listed above.
record::Field *field_of(const char *name) {
    for (int j = 0; j < kFieldCount; ++j)
        if (std::string(kFields[j].name) == name)
            return &S.fields[j];
    return nullptr;
}

// SnapshotObject(instrument, data, dt=None): data of None (an identity
// test) is the shared NaN record.
int snap_fill(PyObject *self, PyObject *const *a) {
    auto &s = kx::self_as<Snapshot>(self);
    kx::set_ref(s.dt, a[2] ? a[2] : Py_None);
    // An empty dict is not None, so it is kept as the data and not exchanged for the NaN record.
    kx::set_ref(s.data, (a[1] && a[1] != Py_None) ? a[1] : S.nandict);
    kx::set_ref(s.instrument, a[0] ? a[0] : Py_None);
    return 0;
}

// The order of the names fixes the indexes snap_fill reads (0 instrument, 1 data, 2 dt), and the
// final 2 makes the first two required. An omitted dt arrives as null.
const kx::Signature &snap_signature() {
    static const kx::Signature sig("SnapshotObject", {"instrument", "data", "dt"}, 2);
    return sig;
}
// Shared by tp_new, tp_init and the vectorcall, so each way of building a snapshot follows the
// same argument rules.
const kx::Constructor kCtor = {snap_signature, snap_fill};

// The arguments are ignored here; snap_init applies them.
PyObject *snap_new(PyTypeObject *type, PyObject *, PyObject *) {
    return kx::native_new(kCtor, type);
}
int snap_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return kx::native_init(kCtor, self, args, kwargs);
}
PyObject *snap_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return kx::construct(kCtor, S.type, type, args, nargsf, kwnames);
}

// Only the last price decides: a record whose last is NaN counts as having no data even if other
// figures are present. The result is negative with the error set when the lookup fails, so callers
// test for that before using it as a truth value.
int snap_isnan(PyObject *self) {
    return record::field_is_nan(kx::self_as<Snapshot>(self).data, KX_ID("last"));
}

PyObject *get_isnan(PyObject *self, void *) {
    return record::field_isnan_bool(kx::self_as<Snapshot>(self).data, KX_ID("last"));
}

PyObject *get_instrument(PyObject *self, void *) {
    return Py_NewRef(kx::self_as<Snapshot>(self).instrument);
}

// Read from the instrument at each access and not cached; with an instrument of None this raises
// AttributeError.
PyObject *get_order_book_id(PyObject *self, void *) {
    return PyObject_GetAttr(kx::self_as<Snapshot>(self).instrument, KX_ID("order_book_id"));
}

// A datetime given to the constructor wins; otherwise the value is derived from the data at each
// read.
PyObject *get_datetime(PyObject *self, void *) {
    auto &s = kx::self_as<Snapshot>(self);
    if (s.dt != Py_None)
        return Py_NewRef(s.dt);
    // Must come before the timestamp is read: the NaN record holds NaN under "datetime" too, which
    // is no timestamp to convert. Such a snapshot reports datetime.min instead.
    int nan = snap_isnan(self);
    if (nan < 0)
        return nullptr;
    return kx::guard_py([&]() -> py::object {
        if (nan) {
            py::object min = kx::module("datetime").attr("datetime").attr("min");
            return min;
        }
        py::object v = kx::steal(record::get(s.data, KX_ID("datetime")));
        // The digit count tells the two forms apart: 20240105093000 (14 digits) is below 10**16
        // and goes to convert_int_to_datetime, while 20240105093000123 (17 digits) is above it and
        // goes to convert_ms_int_to_datetime. Comparing as Python objects lets numpy integers work
        // as well as int.
        bool with_ms =
            kx::truth(kx::steal(PyObject_RichCompare(v.ptr(), S.ms_threshold, Py_GT)).ptr());
        return kx::host(kDateModule,
                        with_ms ? "convert_ms_int_to_datetime" : "convert_int_to_datetime")(v);
    });
}

PyObject *snap_getitem(PyObject *self, PyObject *key) {
    auto &s = kx::self_as<Snapshot>(self);
    // Only the stored values and the instance dict are offered to this lookup, not properties such
    // as last; a Tick's subscript differs, being plain attribute access. The count passed below
    // must match this table.
    const kx::NamedMember attrs[] = {
        {KX_ID("_dt"), s.dt}, {KX_ID("_data"), s.data}, {KX_ID("_instrument"), s.instrument}};
    return kx::own_attribute(key, attrs, 3, s.dict);
}

PyObject *snap_repr(PyObject *self) {
    return kx::guard_py([&]() -> py::object {
        // What the text shows is held: reading the code and the datetime runs
        // host code, which may re-initialise the snapshot.
        auto &s = kx::self_as<Snapshot>(self);
        // The datetime is read through the attribute, so a subclass that overrides the property is
        // respected in the text.
        py::handle h(self);
        py::object data = kx::borrow(s.data);
        py::str templ("{0}: {1}");
        py::str sep(", ");
        py::list parts;
        parts.append(templ.format(py::str("order_book_id"),
                                  py::repr(py::handle(s.instrument).attr(KX_ID("order_book_id")))));
        parts.append(templ.format(py::str("datetime"), py::repr(h.attr(KX_ID("datetime")))));
        // Tested on the held data and not through snap_isnan, so that this choice and the values
        // printed below come from the same record.
        int nan = record::field_is_nan(data.ptr(), KX_ID("last"));
        if (nan < 0)
            throw py::error_already_set();
        if (nan) {
            parts.append(templ.format(py::str("error"), py::repr(py::str("DATA UNAVAILABLE"))));
            // The suffix ends up inside the parentheses: Snapshot(order_book_id: 'X', datetime:
            // ..., error: 'DATA UNAVAILABLE' NaN SNAPSHOT).
            return py::str("Snapshot({0})")
                .format(sep.attr("join")(parts) + py::str(" NaN SNAPSHOT"));
        }
        // The raw timestamp is skipped in the loops below because the converted datetime is
        // already in the parts.
        py::object datetime_key = py::reinterpret_borrow<py::object>(KX_ID("datetime"));
        if (PyDict_Check(data.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(data))
                if (!datetime_key.equal(item.first))
                    parts.append(templ.format(item.first, item.second));
        } else if (py::isinstance(data, kx::host("kestrix.model.tick", "Tick"))) {
            // The tick's own text is reused and the parts gathered so far are dropped. The
            // replacement applies to every "Tick" in that text, not just the leading one.
            return py::str(py::repr(data)).attr("replace")(py::str("Tick"), py::str("Snapshot"));
        } else {
            // A numpy record lists its names in its dtype, so the text follows the layout order.
            for (auto name : data.attr("dtype").attr("names"))
                if (!datetime_key.equal(name))
                    parts.append(templ.format(name, data[name]));
        }
        return py::str("Snapshot({0})").format(sep.attr("join")(parts));
    });
}

// fields_for_ / dtype_for_: the futures layout for a "Future", else the stock one.
py::object layout_for(PyObject *cls, PyObject *instrument, const char *future, const char *stock) {
    py::object type = py::handle(instrument).attr(KX_ID("type"));
    bool is_future = type.equal(py::str("Future"));
    // Looked up on the class the method was called on, so a subclass can supply its own layouts.
    return py::handle(cls).attr(is_future ? future : stock);
}

// The result is the class's own list, not a copy, so a caller that changes it changes the class
// attribute.
PyObject *fields_for(PyObject *cls, PyObject *instrument) {
    return kx::guard_py([&]() -> py::object {
        return layout_for(cls, instrument, "_FUTURE_FIELD_NAMES", "_STOCK_FIELD_NAMES");
    });
}

PyObject *dtype_for(PyObject *cls, PyObject *instrument) {
    return kx::guard_py([&]() -> py::object {
        return layout_for(cls, instrument, "_FUTURE_FIELD_DTYPE", "_STOCK_FIELD_DTYPE");
    });
}

PyMethodDef snap_methods[] = {
    {"fields_for_", fields_for, METH_O | METH_CLASS,
     "fields_for_(instrument)\n\nThe snapshot field names of the instrument's kind."},
    {"dtype_for_", dtype_for, METH_O | METH_CLASS,
     "dtype_for_(instrument)\n\nThe snapshot record type of the instrument's kind."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef *snap_getset() {
    // Nine field properties, four with getters of their own and the closing null entry: 9 + 5 =
    // 14.
    static PyGetSetDef defs[kFieldCount + 5];
    int i = 0;
    auto field = [&](const char *name) {
        record::Field *f = field_of(name);
        // The position in S.fields is also the position in kFields: "low" is entry 2 in both, so
        // its doc is kFields[2].doc.
        defs[i++] = PyGetSetDef{name, record::field_getter, nullptr, kFields[f - S.fields].doc, f};
    };
    field("open");
    field("last");
    field("low");
    field("high");
    field("prev_close");
    field("volume");
    field("total_turnover");
    defs[i++] = PyGetSetDef{"datetime", get_datetime, nullptr,
                            "[datetime] the timestamp of the snapshot", nullptr};
    defs[i++] = PyGetSetDef{"instrument", get_instrument, nullptr, nullptr, nullptr};
    defs[i++] =
        PyGetSetDef{"order_book_id", get_order_book_id, nullptr, "[str] the stock code", nullptr};
    field("prev_settlement");
    field("open_interest");
    defs[i++] = PyGetSetDef{"isnan", get_isnan, nullptr, nullptr, nullptr};
    defs[i] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
    return defs;
}

// __dictoffset__ is not an ordinary attribute: type creation reads it to learn where the instance
// dict lies.
PyMemberDef snap_members[] = {
    {"_dt", T_OBJECT, offsetof(Snapshot, dt), READONLY, nullptr},
    {"_data", T_OBJECT, offsetof(Snapshot, data), READONLY, nullptr},
    {"_instrument", T_OBJECT, offsetof(Snapshot, instrument), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Snapshot, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

} // namespace

KX_MODULE(m) {
    m.doc() = "Market snapshots and their record layouts.";
    kx::module("kestrix.model.tick");
    kx::module(kDateModule);
    py::module_ np = kx::module("numpy");

    S.ms_threshold = kx::keep(py::int_(10000000000000000LL));
    // The offset tells the shared getter where a Snapshot keeps its record, so one getter serves
    // all nine properties.
    for (int j = 0; j < kFieldCount; ++j)
        S.fields[j] = record::Field{offsetof(Snapshot, data), kx::intern(kFields[j].name)};

    constexpr auto DT = &Snapshot::dt;
    constexpr auto DA = &Snapshot::data;
    constexpr auto IN = &Snapshot::instrument;
    constexpr auto DI = &Snapshot::dict;
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void *>(snap_new)},
        {Py_tp_init, reinterpret_cast<void *>(snap_init)},
        {Py_tp_dealloc, reinterpret_cast<void *>(kx::dealloc<DT, DA, IN, DI>)},
        {Py_tp_traverse, reinterpret_cast<void *>(kx::traverse<DT, DA, IN, DI>)},
        {Py_tp_clear, reinterpret_cast<void *>(kx::clear<DT, DA, IN, DI>)},
        {Py_tp_repr, reinterpret_cast<void *>(snap_repr)},
        {Py_mp_subscript, reinterpret_cast<void *>(snap_getitem)},
        {Py_tp_getset, snap_getset()},
        {Py_tp_methods, snap_methods},
        {Py_tp_members, snap_members},
        {0, nullptr}};
    static PyType_Spec type_def = {"kestrix.model.snapshot.SnapshotObject", sizeof(Snapshot), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                   slots};
    S.type = kx::make_type(m, &type_def);
    // Set once the type exists; from then on calling the type goes to snap_vectorcall and not
    // through tp_new and tp_init.
    S.type->tp_vectorcall = snap_vectorcall;
    py::handle cls(reinterpret_cast<PyObject *>(S.type));

    // The order is the memory layout, as numpy packs the fields without padding: datetime at byte
    // 0, volume at 40, total_turnover at 44, prev_close at 52, 60 bytes in all. The futures fields
    // add 4 + 8 for 72. Reordering or retyping a field changes how stored records are read.
    const std::pair<const char *, const char *> stock[] = {
        {"datetime", "uint64"},      {"open", "float64"},      {"high", "float64"},
        {"low", "float64"},          {"last", "float64"},      {"volume", "int32"},
        {"total_turnover", "int64"}, {"prev_close", "float64"}};
    const std::pair<const char *, const char *> future_extra[] = {{"open_interest", "int32"},
                                                                  {"prev_settlement", "float64"}};
    py::list stock_fields, stock_names;
    for (const auto &f : stock) {
        stock_fields.append(py::make_tuple(py::str(f.first), np.attr(f.second)));
        stock_names.append(py::str(f.first));
    }
    // Copied first, so that appending the futures fields leaves the stock lists unchanged.
    py::list future_fields(stock_fields.attr("copy")()), future_names(stock_names.attr("copy")());
    for (const auto &f : future_extra) {
        future_fields.append(py::make_tuple(py::str(f.first), np.attr(f.second)));
        future_names.append(py::str(f.first));
    }
    py::dict nandict;
    py::object nan = np.attr("nan");
    // The futures names include all the stock ones, so one NaN record serves both kinds of
    // instrument.
    for (auto name : future_names)
        nandict[name] = nan;
    S.nandict = kx::keep(nandict);

    cls.attr("_STOCK_FIELDS") = stock_fields;
    cls.attr("_FUTURE_FIELDS") = future_fields;
    cls.attr("_STOCK_FIELD_NAMES") = stock_names;
    cls.attr("_FUTURE_FIELD_NAMES") = future_names;
    // The dtypes are built from the finished lists; a later change to a list would not reach its
    // dtype.
    cls.attr("_STOCK_FIELD_DTYPE") = np.attr("dtype")(stock_fields);
    cls.attr("_FUTURE_FIELD_DTYPE") = np.attr("dtype")(future_fields);
    cls.attr("_NANDict") = nandict;
    m.attr("SnapshotObject") = cls;
}
