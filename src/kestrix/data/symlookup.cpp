// kestrix.data.symlookup: instruments found among the bundle's whole list, by
// code or symbol, by type and listing date, by sector or industry, and the
// dated futures contracts of a product. InstrumentMixin is a plain class that
// the host's data proxy takes on as a base (and whose __init__ it calls), so
// it is made by calling `type` with C++ bodies; the two lookup mappings are
// ordinary instance attributes built once by the constructor.
#include "common/dates.h"
#include "common/native.h"
#include "common/pyclass.h"
#include "kestrix/data/feedkit.h"

namespace {

using kx::Ref;
using kx::feed::text_equals;

struct State {
    PyObject *instrument = nullptr; // the class's own _instrument member
    // maps_of() of the object last asked about, by the version tags of its
    // type and instance dict (no references: a tag is never given twice;
    // while the dict keeps its tag it holds the two mappings)
    struct {
        unsigned type_tag = 0;
        uint64_t dict_version = 0;
        PyObject *dict = nullptr, *by_code = nullptr, *by_symbol = nullptr;
    } seen; // of an object whose _instrument is the class's own
};
State S;

PyObject *attr(PyObject *obj, PyObject *name) { return PyObject_GetAttr(obj, name); }

// obj.name == value (-1 on error).
int field_equals(PyObject *obj, PyObject *name, PyObject *value) {
    Ref v(attr(obj, name));
    return v ? text_equals(v.get(), value) : -1;
}

// text.endswith(suffix) for a code; a code that is no text answers as its
// own endswith would. -1 on error.
int ends_with(PyObject *code, PyObject *suffix) {
    if (PyUnicode_Check(code)) {
        Py_ssize_t r = PyUnicode_Tailmatch(code, suffix, 0, PY_SSIZE_T_MAX, 1);
        return r < 0 ? -1 : r > 0;
    }
    Ref r(PyObject_CallMethodOneArg(code, KX_ID("endswith"), suffix));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// mapping[key], or nullptr with no error when the mapping has no such key
// (a key that cannot be hashed raises TypeError).
PyObject *lookup(PyObject *mapping, PyObject *key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject *v = PyDict_GetItemWithError(mapping, key);
        return Py_XNewRef(v);
    }
    PyObject *v = PyObject_GetItem(mapping, key);
    if (!v && PyErr_ExceptionMatches(PyExc_KeyError))
        PyErr_Clear();
    return v;
}

// The instruments of self._instruments, in map order (a new list).
PyObject *all_values(PyObject *self) {
    Ref map(attr(self, KX_ID("_instruments")));
    if (!map)
        return nullptr;
    if (PyDict_CheckExact(map.get()))
        return PyDict_Values(map.get());
    Ref values(PyObject_CallMethodNoArgs(map.get(), KX_ID("values")));
    return values ? PySequence_List(values.get()) : nullptr;
}

// The entries of self._instruments.items(), in map order (each unpacked as
// a pair where it is read).
PyObject *all_items(PyObject *self) {
    Ref map(attr(self, KX_ID("_instruments")));
    if (!map)
        return nullptr;
    if (PyDict_CheckExact(map.get()))
        return PyDict_Items(map.get());
    Ref items(PyObject_CallMethodNoArgs(map.get(), KX_ID("items")));
    return items ? PySequence_List(items.get()) : nullptr;
}

// __init__(self, instruments)
PyObject *init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("__init__", {"self", "instruments"}, 2);
    PyObject *a[2];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    PyObject *self = a[0];
    Ref by_code(PyDict_New()), by_symbol(PyDict_New());
    if (!by_code || !by_symbol)
        return nullptr;
    // a later instrument of a code replaces the earlier one in its place
    Ref it(PyObject_GetIter(a[1]));
    if (!it)
        return nullptr;
    while (Ref inst{PyIter_Next(it.get())}) {
        Ref code(attr(inst.get(), KX_ID("order_book_id")));
        if (!code || PyDict_SetItem(by_code.get(), code.get(), inst.get()) < 0)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    // symbols of everything but the .INDX codes; the last of a shared symbol wins
    PyObject *code, *inst;
    Py_ssize_t pos = 0;
    while (PyDict_Next(by_code.get(), &pos, &code, &inst)) {
        Ref hold_code = Ref::borrow(code), hold_inst = Ref::borrow(inst);
        int indx = ends_with(code, KX_ID("INDX"));
        if (indx < 0)
            return nullptr;
        if (indx)
            continue;
        Ref symbol(attr(inst, KX_ID("symbol")));
        if (!symbol || PyDict_SetItem(by_symbol.get(), symbol.get(), code) < 0)
            return nullptr;
    }
    // fixed symbols, each only while the codes before it are present
    const char *fixed[][2] = {{"000300.XSHG", "000300.XSHG"},
                              {"000905.XSHG", "000905.XSHG"},
                              {"SSE180.INDX", "000010.XSHG"}};
    for (const auto &f : fixed) {
        Ref key(PyUnicode_FromString(f[0]));
        if (!key)
            return nullptr;
        PyObject *holder = PyDict_GetItemWithError(by_code.get(), key.get());
        if (!holder) {
            if (PyErr_Occurred())
                return nullptr;
            break;
        }
        Ref hold = Ref::borrow(holder);
        Ref symbol(attr(holder, KX_ID("symbol")));
        Ref target(symbol ? PyUnicode_FromString(f[1]) : nullptr);
        if (!target || PyDict_SetItem(by_symbol.get(), symbol.get(), target.get()) < 0)
            return nullptr;
    }
    if (PyObject_SetAttr(self, KX_ID("_instruments"), by_code.get()) < 0 ||
        PyObject_SetAttr(self, KX_ID("_sym_id_map"), by_symbol.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Whether self._instrument is the class's own (or, with `own_known`, is being
// run) and, if so, the lookup mappings it reads, as self._instruments and
// self._sym_id_map give them:
// taken from the instance dict while the class defines neither name and
// self's attribute lookup is the standard one, and then remembered when
// self's _instrument was found to be the class's own (a subclass's own
// _instrument that runs the class's must still be asked next time); else
// `by_symbol` is left empty, to be read when needed. False with the error set.
struct Maps {
    Ref by_code, by_symbol;
    bool own = false;
};

bool maps_of(PyObject *self, Maps &out, bool own_known = false) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject *dict = kx::cpython::instance_dict(self);
    const unsigned tag = kx::cpython::type_version(type);
    if (tag && dict && tag == S.seen.type_tag && dict == S.seen.dict &&
        kx::cpython::dict_version(dict) == S.seen.dict_version) {
        out.by_code = Ref::borrow(S.seen.by_code);
        out.by_symbol = Ref::borrow(S.seen.by_symbol);
        out.own = true;
        return true;
    }
    int own = own_known ? 1 : kx::feed::is_own(self, KX_ID("_instrument"), S.instrument);
    if (own <= 0)
        return own == 0; // the subclass's _instrument reads what it reads
    out.own = true;
    if (dict && type->tp_getattro == PyObject_GenericGetAttr &&
        !kx::cpython::type_lookup(type, KX_ID("_instruments")) &&
        !kx::cpython::type_lookup(type, KX_ID("_sym_id_map"))) {
        PyObject *by_code = PyDict_GetItemWithError(dict, KX_ID("_instruments"));
        PyObject *by_symbol =
            by_code ? PyDict_GetItemWithError(dict, KX_ID("_sym_id_map")) : nullptr;
        if (by_symbol) {
            out.by_code = Ref::borrow(by_code);
            out.by_symbol = Ref::borrow(by_symbol);
            // the lookups ran no Python code; they may have given the type its tag
            const unsigned now = kx::cpython::type_version(type);
            if (now && !own_known)
                S.seen = {now, kx::cpython::dict_version(dict), dict, by_code, by_symbol};
            return true;
        }
        if (PyErr_Occurred())
            return false;
    }
    out.by_code.reset(attr(self, KX_ID("_instruments")));
    return static_cast<bool>(out.by_code);
}

// The instrument of a code, else of a symbol, else None.
PyObject *find(PyObject *self, Maps &maps, PyObject *sym_or_id) {
    PyObject *by_code = maps.by_code.get();
    Ref inst(lookup(by_code, sym_or_id));
    if (inst || PyErr_Occurred())
        return inst.release();
    if (!maps.by_symbol)
        maps.by_symbol.reset(attr(self, KX_ID("_sym_id_map")));
    PyObject *by_symbol = maps.by_symbol.get();
    if (!by_symbol)
        return nullptr;
    Ref code(lookup(by_symbol, sym_or_id));
    if (!code) {
        if (PyErr_Occurred())
            return nullptr;
        Py_RETURN_NONE;
    }
    inst.reset(lookup(by_code, code.get()));
    if (inst || PyErr_Occurred())
        return inst.release();
    Py_RETURN_NONE;
}

PyObject *instrument(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("_instrument", {"self", "sym_or_id"}, 2);
    PyObject *a[2];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    Maps maps; // this is _instrument itself, whatever self's class put there
    return maps_of(a[0], maps, true) ? find(a[0], maps, a[1]) : nullptr;
}

// instruments(sym_or_ids): one text gives one instrument or None; any other
// iterable the instruments found, in the order asked.
PyObject *instruments(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("instruments", {"self", "sym_or_ids"}, 2);
    PyObject *a[2];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    PyObject *self = a[0];
    // self._instrument(key), its mappings read anew for each key
    auto one = [&](PyObject *key) -> PyObject * {
        Maps maps;
        if (!maps_of(self, maps))
            return nullptr;
        if (maps.own)
            return find(self, maps, key);
        PyObject *call[2] = {self, key};
        return PyObject_VectorcallMethod(KX_ID("_instrument"), call,
                                         2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    };
    if (PyUnicode_Check(a[1]))
        return one(a[1]);
    Ref out(PyList_New(0));
    Ref it(out ? PyObject_GetIter(a[1]) : nullptr);
    if (!it)
        return nullptr;
    while (Ref key{PyIter_Next(it.get())}) {
        Ref inst(one(key.get()));
        if (!inst)
            return nullptr;
        if (inst.get() != Py_None && PyList_Append(out.get(), inst.get()) < 0)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    return out.release();
}

// a <= b <= c over the calendar dates of three values: in C++ for datetimes,
// else through each value's own date() (a value without one raises
// AttributeError). -1 on error.
int within(PyObject *lo, PyObject *moment, PyObject *hi) {
    if (kx::dates::is_datetime(lo) && kx::dates::is_datetime(moment) &&
        kx::dates::is_datetime(hi)) {
        int64_t l = 0, d = 0, h = 0;
        if (kx::dates::date_int(moment, "dt", d) < 0 ||
            kx::dates::date_int(lo, "listed_date", l) < 0 ||
            kx::dates::date_int(hi, "de_listed_date", h) < 0)
            return -1;
        return l <= d && d <= h;
    }
    Ref a(PyObject_CallMethodNoArgs(lo, KX_ID("date")));
    Ref b(a ? PyObject_CallMethodNoArgs(moment, KX_ID("date")) : nullptr);
    Ref c(b ? PyObject_CallMethodNoArgs(hi, KX_ID("date")) : nullptr);
    if (!c)
        return -1;
    int first = PyObject_RichCompareBool(a.get(), b.get(), Py_LE);
    if (first <= 0)
        return first;
    return PyObject_RichCompareBool(b.get(), c.get(), Py_LE);
}

// all_instruments(types, dt=None): the instruments listed on dt's day (both
// ends included) whose type is among types; None leaves a test out.
PyObject *all_instruments(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("all_instruments", {"self", "types", "dt"}, 2);
    PyObject *a[3];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    PyObject *types = a[1], *dt = a[2] ? a[2] : Py_None;
    if (!kx::dates::not_nat(dt, "dt"))
        return nullptr;
    return kx::guard([&]() -> PyObject * {
        Ref all(all_values(a[0]));
        Ref out(all ? PyList_New(0) : nullptr);
        if (!out)
            return nullptr;
        const Py_ssize_t n = PyList_GET_SIZE(all.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *inst = PyList_GET_ITEM(all.get(), i);
            if (dt != Py_None) {
                Ref listed(attr(inst, KX_ID("listed_date")));
                Ref de_listed(listed ? attr(inst, KX_ID("de_listed_date")) : nullptr);
                if (!de_listed)
                    return nullptr;
                int in = within(listed.get(), dt, de_listed.get());
                if (in < 0)
                    return nullptr;
                if (!in)
                    continue;
            }
            if (types != Py_None) {
                Ref type(attr(inst, KX_ID("type")));
                if (!type)
                    return nullptr;
                int member = PySequence_Contains(types, type.get());
                if (member < 0)
                    return nullptr;
                if (!member)
                    continue;
            }
            if (PyList_Append(out.get(), inst) < 0)
                return nullptr;
        }
        return out.release();
    });
}

// The codes of the stocks whose field `field` equals code, in map order.
PyObject *stocks_with(PyObject *self, PyObject *field, PyObject *code) {
    Ref items(all_items(self));
    Ref out(items ? PyList_New(0) : nullptr);
    if (!out)
        return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref id, inst;
        if (!kx::unpack_pair(PyList_GET_ITEM(items.get(), i), id, inst))
            return nullptr;
        int stock = field_equals(inst.get(), KX_ID("type"), KX_ID("CS"));
        int same = stock > 0 ? field_equals(inst.get(), field, code) : stock;
        if (same < 0 || (same && PyList_Append(out.get(), id.get()) < 0))
            return nullptr;
    }
    return out.release();
}

PyObject *sector(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("sector", {"self", "code"}, 2);
    PyObject *a[2];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    return stocks_with(a[0], KX_ID("sector_code"), a[1]);
}

PyObject *industry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("industry", {"self", "code"}, 2);
    PyObject *a[2];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    return stocks_with(a[0], KX_ID("industry_code"), a[1]);
}

// get_future_contracts(underlying, date): the codes of the product's dated
// contracts trading on date's day, sorted. The day is date at midnight, its
// microseconds zeroed too, so a contract still trades on its de-listing day
// whatever the time of day.
PyObject *get_future_contracts(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    static const kx::Signature sig("get_future_contracts", {"self", "underlying", "date"}, 3);
    PyObject *a[3];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    PyObject *underlying = a[1];
    if (!kx::dates::not_nat(a[2], "date"))
        return nullptr;
    Ref replace(attr(a[2], KX_ID("replace")));
    Ref zero(replace ? PyLong_FromLong(0) : nullptr);
    Ref names(zero ? PyTuple_Pack(4, KX_ID("hour"), KX_ID("minute"), KX_ID("second"),
                                  KX_ID("microsecond"))
                   : nullptr);
    if (!names)
        return nullptr;
    PyObject *zeros[4] = {zero.get(), zero.get(), zero.get(), zero.get()};
    Ref day(PyObject_Vectorcall(replace.get(), zeros, 0, names.get()));
    if (!day)
        return nullptr;

    Ref items(all_items(a[0]));
    Ref candidates(items ? PyList_New(0) : nullptr);
    if (!candidates)
        return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *entry = PyList_GET_ITEM(items.get(), i);
        Ref id, inst;
        if (!kx::unpack_pair(entry, id, inst))
            return nullptr;
        int future = field_equals(inst.get(), KX_ID("type"), KX_ID("Future"));
        int same =
            future > 0 ? field_equals(inst.get(), KX_ID("underlying_symbol"), underlying) : future;
        if (same < 0)
            return nullptr;
        if (!same)
            continue;
        int continuous = ends_with(id.get(), KX_ID("88"));
        if (continuous == 0)
            continuous = ends_with(id.get(), KX_ID("99"));
        if (continuous < 0)
            return nullptr;
        if (continuous)
            continue;
        // the candidates are exact pairs (an exact tuple that unpacked holds two)
        Ref pair(PyTuple_CheckExact(entry) ? Py_NewRef(entry)
                                           : PyTuple_Pack(2, id.get(), inst.get()));
        if (!pair || PyList_Append(candidates.get(), pair.get()) < 0)
            return nullptr;
    }
    Ref out(PyList_New(0));
    if (!out)
        return nullptr;
    const Py_ssize_t m = PyList_GET_SIZE(candidates.get());
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject *pair = PyList_GET_ITEM(candidates.get(), i);
        PyObject *id = PyTuple_GET_ITEM(pair, 0), *inst = PyTuple_GET_ITEM(pair, 1);
        Ref listed(attr(inst, KX_ID("listed_date")));
        Ref de_listed(listed ? attr(inst, KX_ID("de_listed_date")) : nullptr);
        if (!de_listed)
            return nullptr;
        int started = PyObject_RichCompareBool(listed.get(), day.get(), Py_LE);
        if (started < 0)
            return nullptr;
        if (!started)
            continue;
        int trading = PyObject_RichCompareBool(day.get(), de_listed.get(), Py_LE);
        if (trading < 0)
            return nullptr;
        if (trading && PyList_Append(out.get(), id) < 0)
            return nullptr;
    }
    if (PyList_Sort(out.get()) < 0)
        return nullptr;
    return out.release();
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Instrument lookups by code, symbol, type, sector, industry and futures product.";
    py::object type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object base =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    kx::ClassBuilder b(type, "InstrumentMixin", py::make_tuple(base), KX_MODULE_PATH);
    b.doc("Lookups over a list of instruments: by code or symbol, by type and listing date, by "
          "sector or industry, and the dated contracts of a futures product.");
    b.attr("__init__",
           kx::cmethod("__init__", init,
                       "__init__(self, instruments)\n--\n\n"
                       "Maps each instrument's code to it (a later one of a code replaces the "
                       "earlier in its place) and each symbol to a code."));
    b.attr("instruments", kx::cmethod("instruments", instruments,
                                      "instruments($self, sym_or_ids)\n--\n\n"
                                      "The instrument of one code or symbol (or None), or a "
                                      "list of those found for several, in the order asked."));
    b.attr("_instrument", kx::cmethod("_instrument", instrument,
                                      "_instrument(self, sym_or_id)\n--\n\n"
                                      "The instrument of a code, else of a symbol, else None."));
    b.attr("all_instruments",
           kx::cmethod("all_instruments", all_instruments,
                       "all_instruments(self, types, dt=None)\n--\n\n"
                       "The instruments of the given types (None: all) listed on dt's day "
                       "(None: any day), in map order."));
    b.attr("sector", kx::cmethod("sector", sector,
                                 "sector(self, code)\n--\n\n"
                                 "The codes of the stocks of a sector, in map order."));
    b.attr("industry", kx::cmethod("industry", industry,
                                   "industry(self, code)\n--\n\n"
                                   "The codes of the stocks of an industry, in map order."));
    b.attr("get_future_contracts",
           kx::cmethod("get_future_contracts", get_future_contracts,
                       "get_future_contracts(self, underlying, date)\n--\n\n"
                       "The codes of the product's dated contracts trading on date's day, in "
                       "ascending order."));
    py::object cls = b.finish();
    S.instrument = kx::keep(kx::class_own(cls, "_instrument"));
    // the data proxy asks it at every step: it binds without a bound-method object
    kx::feed::as_descriptor(cls, "instruments", &kx::feed::bound<instruments>);
    m.attr("InstrumentMixin") = cls;
}
