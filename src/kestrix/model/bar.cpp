// kestrix.model.bar: the bar of one instrument at one step (its record fields
// and derived figures) and the per-step bar map that bar callbacks receive.
//
// Both are read for every instrument at every step, so they are native types:
// a property is one getset slot over the record, the constructor a vectorcall,
// and a bar-map lookup one mapping slot.
#include "common/dates.h"
#include "common/handled.h"
#include "common/native.h"
#include "common/pyclass.h"

#include <structmember.h>

#include <cstddef>
#include <cstring>

namespace {

namespace record = kx::record;

const char *const kEnvModule = "kestrix.environment";
const char *const kDateModule = "kestrix.utils.datetime_func";

// The order fixes which slot of S.fields each name gets: "close" sits at index 1, so its closure
// is S.fields[1]. The same names become the module's NAMES list and the keys of its NaN record, so
// an addition here reaches all three.
const char *const kNames[] = {
    "open",          "close",          "low",           "high",           "settlement",
    "limit_up",      "limit_down",     "volume",        "total_turnover", "discount_rate",
    "acc_net_value", "unit_net_value", "open_interest", "basis_spread",   "prev_settlement",
    "datetime"};
constexpr int kNameCount = sizeof(kNames) / sizeof(kNames[0]);

// What the module makes at import, kept for the process. Interned names are
// KX_ID at their use sites.
struct State {
    // bar_type is compared by identity to tell a plain bar, whose reads may go straight to the
    // record, from a subclass that may have replaced a property.
    PyTypeObject *bar_type, *map_type;
    // The module exports this same dict as NANDict, so a write to it shows up in every bar that
    // has no data.
    PyObject *nandict; // the record of a bar without data: NaN in every field
    PyObject *zero, *million;
    // Property tables hold pointers into this array, so it must stay at one address for the life
    // of the process.
    record::Field fields[kNameCount]; // closures of the record field properties, as kNames
};
State S;

// ---------------------------------------------------------------------------
// BarObject

struct Bar {
    PyObject_HEAD
    PyObject *dt;
    // Either a dict or a record with dtype names; bar_repr has a branch for each.
    PyObject *data;
    // None in this slot and the next two means "no answer yet" and makes the next read that needs
    // the slot work it out again. bar_members exposes all three as they stand, without triggering
    // that work.
    PyObject *prev_close;
    PyObject *prev_settlement;
    PyObject *basis_spread;
    PyObject *instrument;
    // Found by the interpreter through the __dictoffset__ entry of bar_members. bar_fill leaves it
    // alone, so filling a bar again keeps attributes the user has set on it.
    PyObject *dict;
};

Bar *as_bar(PyObject *self) { return reinterpret_cast<Bar *>(self); }

// The result is borrowed, like v itself; a null stands for an argument the caller left out.
PyObject *or_none(PyObject *v) { return v ? v : Py_None; }

// BarObject(instrument, data, dt=None): data of None is the shared NaN record.
int bar_fill(PyObject *self, PyObject *const *a) {
    Bar *b = as_bar(self);
    kx::set_ref(b->dt, or_none(a[2]));
    kx::set_ref(b->data, (a[1] && a[1] != Py_None) ? a[1] : S.nandict);
    // The three remembered answers are dropped here because they belong to the instrument and
    // record of an earlier fill.
    kx::set_ref(b->prev_close, Py_None);
    kx::set_ref(b->prev_settlement, Py_None);
    kx::set_ref(b->basis_spread, Py_None);
    kx::set_ref(b->instrument, or_none(a[0]));
    return 0;
}

const kx::Signature &bar_signature() {
    // Two arguments are required; a missing dt reaches bar_fill as null and becomes None.
    static const kx::Signature sig("BarObject", {"instrument", "data", "dt"}, 2);
    return sig;
}
const kx::Constructor kBarCtor = {bar_signature, bar_fill};

PyObject *bar_new(PyTypeObject *type, PyObject *, PyObject *) {
    return kx::native_new(kBarCtor, type);
}
int bar_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return kx::native_init(kBarCtor, self, args, kwargs);
}
PyObject *bar_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return kx::construct(kBarCtor, S.bar_type, type, args, nargsf, kwnames);
}

// The bar of an instrument without data at the map's time.
PyObject *nan_bar(PyObject *instrument, PyObject *dt) {
    // The array follows the order of bar_signature: instrument, data, dt.
    PyObject *a[3] = {instrument, S.nandict, dt};
    return kx::native_make(kBarCtor, S.bar_type, a);
}

// A property of the bar as a subclass may have replaced it; the bar's own
// reads go straight to the record.
PyObject *bar_prop(PyObject *self, PyObject *name) { return PyObject_GetAttr(self, name); }

// Gives a new reference, or null with an error set. Callers that have a fallback use
// record::missing_field_error to tell an absent field from a real failure.
PyObject *field(PyObject *self, PyObject *key) { return record::get(as_bar(self)->data, key); }

// limit_up / limit_down: a stored 0 (or a missing field) reads as NaN.
PyObject *limit(PyObject *self, PyObject *key) {
    kx::Ref v(field(self, key));
    // 1 means usable, 0 a stored zero, and -1 that an error is pending, from the read or from the
    // comparison. A stored 10.5 gives 1 and is returned as it is; 0.0 gives 0 and reads as NaN. A
    // stored NaN differs from 0, so it also gives 1 and comes back unchanged.
    int nonzero = -1;
    if (!v) {
        // a missing field reads as NaN
    } else if (PyFloat_CheckExact(v.get())) {
        nonzero = PyFloat_AS_DOUBLE(v.get()) != 0.0;
    } else {
        // Anything but an exact float, such as an int or a numpy scalar, is compared through
        // Python, which can raise.
        kx::Ref cmp(PyObject_RichCompare(v.get(), S.zero, Py_NE));
        nonzero = cmp ? PyObject_IsTrue(cmp.get()) : -1;
    }
    if (nonzero > 0)
        return v.release();
    if (nonzero < 0) {
        // Only the missing-field error may turn into NaN; another failure goes to the caller with
        // its error still set.
        if (!record::missing_field_error())
            return nullptr;
        PyErr_Clear();
    }
    return record::nan();
}

// prev_close / prev_settlement: the record wins; otherwise the proxy's answer,
// asked once and kept unless it was None.
PyObject *previous(PyObject *self, PyObject *key, PyObject *Bar::*slot, const char *method) {
    PyObject *v = field(self, key);
    // A value in the record is final even when it is None or NaN; the proxy is asked only when the
    // field itself is absent.
    if (v || !record::missing_field_error())
        return v;
    PyErr_Clear();
    Bar *b = as_bar(self);
    // None cannot be told from "not asked", so a proxy that answers None is asked again at the
    // next read.
    if (b->*slot == Py_None) {
        PyObject *r = kx::guard_py([&]() -> py::object {
            py::object trading_dt = kx::environment().attr("trading_dt");
            py::object proxy = kx::environment().attr("data_proxy");
            py::object code = py::handle(b->instrument).attr(KX_ID("order_book_id"));
            return proxy.attr(method)(code, trading_dt);
        });
        if (!r)
            return nullptr;
        kx::Ref answer(r);
        // set_ref takes a reference of its own, and `answer` gives up the proxy's when the block
        // ends.
        kx::set_ref(b->*slot, answer.get());
    }
    return Py_NewRef(b->*slot);
}

PyObject *get_last(PyObject *self, void *) {
    // A subclass that overrides close must see its own value in last, so only the exact type takes
    // the short way to the record.
    return Py_TYPE(self) == S.bar_type ? field(self, KX_ID("close"))
                                       : bar_prop(self, KX_ID("close"));
}
PyObject *get_limit(PyObject *self, void *closure) {
    // The closure is the Field that bar_getset attached, so one getter serves both limits.
    return limit(self, static_cast<record::Field *>(closure)->key);
}
PyObject *get_prev_close(PyObject *self, void *) {
    return previous(self, KX_ID("prev_close"), &Bar::prev_close, "get_prev_close");
}
PyObject *get_prev_settlement(PyObject *self, void *) {
    return previous(self, KX_ID("prev_settlement"), &Bar::prev_settlement, "get_prev_settlement");
}

PyObject *get_datetime(PyObject *self, void *) {
    Bar *b = as_bar(self);
    // The time given at construction wins over the record's integer. The converted value is not
    // stored, so a bar without dt converts it on each read.
    if (b->dt != Py_None)
        return Py_NewRef(b->dt);
    kx::Ref v(field(self, KX_ID("datetime")));
    if (!v)
        return nullptr;
    return kx::guard_py([&]() -> py::object {
        return kx::host(kDateModule, "convert_int_to_datetime")(py::handle(v.get()));
    });
}

PyObject *get_instrument(PyObject *self, void *) { return Py_NewRef(as_bar(self)->instrument); }
PyObject *get_order_book_id(PyObject *self, void *) {
    return PyObject_GetAttr(as_bar(self)->instrument, KX_ID("order_book_id"));
}
PyObject *get_symbol(PyObject *self, void *) {
    return PyObject_GetAttr(as_bar(self)->instrument, KX_ID("symbol"));
}

PyObject *get_isnan(PyObject *self, void *) {
    // The close alone decides: a bar with NaN in other fields but a real close is not a NaN bar.
    return record::field_isnan_bool(as_bar(self)->data, KX_ID("close"));
}

PyObject *get_is_trading(PyObject *self, void *) {
    kx::Ref v(field(self, KX_ID("volume")));
    // A NaN volume is not greater than 0, so a bar without data reads as not trading. The result
    // is whatever object the comparison yields, which for a numpy value is a numpy bool.
    return v ? PyObject_RichCompare(v.get(), S.zero, Py_GT) : nullptr;
}

// The isnan property as the (possibly derived) class answers it.
bool truth_of_isnan(py::handle self) { return py::bool_(self.attr(KX_ID("isnan"))); }

// Turns the negative error code into a C++ exception, so callers must run inside a guard such as
// get_bar_status uses.
bool numpy_isnan(py::handle v) {
    int r = record::is_nan(v.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

py::object bar_status_member(const char *name) {
    return kx::host("kestrix.const", "BAR_STATUS").attr(name);
}

PyObject *get_bar_status(PyObject *self, void *) {
    return kx::guard_py([&]() -> py::object {
        py::handle h(self);
        // The NaN tests come first because comparisons with NaN are false and would let such a bar
        // fall through to NORMAL. A limit_up stored as 0 reads as NaN, so it too ends in ERROR.
        if (truth_of_isnan(h) || numpy_isnan(h.attr(KX_ID("limit_up"))))
            return bar_status_member("ERROR");
        // At or beyond the limit counts: close 11.0 with limit_up 11.0 is LIMIT_UP. The upper
        // limit is tested first and wins if both tests would hold. Values are read as attributes,
        // so overrides in a subclass take part.
        if (py::object(h.attr(KX_ID("close"))) >= py::object(h.attr(KX_ID("limit_up"))))
            return bar_status_member("LIMIT_UP");
        // A limit_down of NaN makes this test false, and the bar is then reported as NORMAL.
        if (py::object(h.attr(KX_ID("close"))) <= py::object(h.attr(KX_ID("limit_down"))))
            return bar_status_member("LIMIT_DOWN");
        return bar_status_member("NORMAL");
    });
}

// The bar's date YYYYMMDD (a host integer) from its integer datetime: the
// floor quotient by 1000000 of the value as an integer, or of the value as
// stored (a float, say) turned into one.
PyObject *date_of(PyObject *v) {
    // Integers, numpy's included, take the exact path: 20190102093000 gives 20190102. Floats are
    // left to the division below.
    if (PyIndex_Check(v) && !PyFloat_Check(v)) {
        kx::Ref exact(PyNumber_Index(v));
        if (!exact)
            return nullptr;
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(exact.get(), &overflow);
        // -1 is also a legitimate value and is what an overflow returns, so the pending error
        // decides. An overflow sets no error and is handled further down.
        if (n == -1 && PyErr_Occurred())
            return nullptr;
        if (!overflow) {
            long long q = n / 1000000, r = n % 1000000;
            // C++ division truncates towards zero while Python's floors, hence the correction:
            // -1000001 gives q = -1 and r = -1, so the answer is -2.
            return PyLong_FromLongLong(r < 0 ? q - 1 : q);
        }
        return PyNumber_FloorDivide(exact.get(), S.million);
    }
    // 20190102093000.0 becomes 20190102.0 and then the integer. A NaN stays NaN through the
    // division and makes the conversion to an integer raise ValueError.
    kx::Ref quotient(PyNumber_FloorDivide(v, S.million));
    return quotient ? PyNumber_Long(quotient.get()) : nullptr;
}

// isnan as the bar's class answers it: the record's close for a plain bar.
int bar_isnan(PyObject *self) {
    // Returns 1, 0, or -1 with an error set; get_suspended tells all three apart.
    if (Py_TYPE(self) == S.bar_type)
        return record::field_is_nan(as_bar(self)->data, KX_ID("close"));
    kx::Ref v(PyObject_GetAttr(self, KX_ID("isnan")));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

PyObject *get_suspended(PyObject *self, void *) {
    int nan = bar_isnan(self);
    // A bar without data counts as suspended, and neither its datetime nor the proxy is consulted.
    if (nan != 0)
        return nan < 0 ? nullptr : Py_NewRef(Py_True);
    // The date comes from the record, not from the dt passed at construction. Each step below runs
    // only if the one before it succeeded, so the first error stays pending and the single test of
    // `code` catches them all.
    kx::Ref v(field(self, KX_ID("datetime")));
    kx::Ref date(v ? date_of(v.get()) : nullptr);
    kx::Ref env(date ? kx::current_environment() : nullptr);
    kx::Ref proxy(env ? PyObject_GetAttr(env.get(), KX_ID("data_proxy")) : nullptr);
    // Held because looking up its attribute may run code that fills the bar again and releases the
    // member.
    kx::Ref instrument = kx::Ref::hold(as_bar(self)->instrument);
    kx::Ref code(proxy ? PyObject_GetAttr(instrument.get(), KX_ID("order_book_id")) : nullptr);
    if (!code)
        return nullptr;
    // The empty first slot is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee may write
    // to the place just before its arguments for the duration of the call. The count of 3 includes
    // the proxy as self.
    PyObject *args[4] = {nullptr, proxy.get(), code.get(), date.get()};
    return PyObject_VectorcallMethod(KX_ID("is_suspended"), args + 1,
                                     3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject *get_basis_spread(PyObject *self, void *) {
    PyObject *v = field(self, KX_ID("basis_spread"));
    // A spread stored in the record is returned for any instrument type and run type.
    if (v || !record::missing_field_error())
        return v;
    // Taking the error also clears it, which the Python calls below need; restore() puts it back
    // when no spread is to be computed.
    py::error_already_set missing; // the record's own error, raised again unless computed
    Bar *b = as_bar(self);
    return kx::guard([&]() -> PyObject * {
        py::handle h(self);
        py::object inst = kx::borrow(b->instrument); // held: the tests below run host code
        // Only a future of a paper-trading run computes its spread; anything
        // else fails as a plain field would.
        bool computes = py::object(inst.attr(KX_ID("type"))).equal(py::str("Future")) &&
                        py::object(kx::environment().attr("config").attr("base").attr("run_type"))
                            .equal(kx::host("kestrix.const", "RUN_TYPE").attr("PAPER_TRADING"));
        if (!computes) {
            missing.restore();
            return nullptr;
        }
        // Tested after the type and run checks, so a remembered spread is not given to a bar that
        // no longer qualifies.
        if (b->basis_spread != Py_None)
            return Py_NewRef(b->basis_spread);
        py::object underlying = inst.attr(KX_ID("underlying_symbol"));
        for (const char *sym : {"IH", "IC", "IF"}) {
            if (!underlying.equal(py::str(sym)))
                continue;
            // INDEX_MAP is read through the bar, so a subclass may supply its own table, which
            // needs an entry for each of the three symbols tried here.
            py::object index_id = h.attr("INDEX_MAP")[underlying];
            py::object proxy = kx::environment().attr("data_proxy");
            py::object index_bar = proxy.attr("get_bar")(index_id, py::none(), py::str("1m"));
            // No minute bar of the index yet: NaN for now, asked again next read.
            if (index_bar.is_none())
                return record::nan();
            // With a future closing at 3905.0 and its index at 3900.0 the spread is 5.0. It is
            // kept in the bar, so later reads do not follow the index.
            py::object spread = h.attr(KX_ID("close")) - index_bar.attr(KX_ID("close"));
            kx::set_ref(b->basis_spread, spread.ptr());
            return spread.release().ptr();
        }
        // For any other underlying the NaN is remembered as well, unlike the NaN given while the
        // index has no bar.
        PyObject *nan = record::nan();
        if (nan)
            kx::set_ref(b->basis_spread, nan);
        return nan;
    });
}

// The window of mavg / vwap: the proxy's fast_history ending now, or at the
// previous trading day for a daily window in a minute run and before trading.
py::object history(PyObject *self, py::object intervals, py::object frequency, py::object fields) {
    // "day" and "minute" are accepted as other spellings of "1d" and "1m"; the tests below and the
    // proxy see the short forms.
    if (frequency.equal(py::str("day")))
        frequency = py::str("1d");
    if (frequency.equal(py::str("minute")))
        frequency = py::str("1m");
    py::object env = kx::environment();
    py::object dt = env.attr("calendar_dt");
    // In a minute run a daily window of 5 ends at the previous trading day, so the unfinished
    // current day stays out of the mean.
    bool previous_day =
        py::object(env.attr("config").attr("base").attr("frequency")).equal(py::str("1m")) &&
        frequency.equal(py::str("1d"));
    // The phase matters only when the first test has not already decided. Before trading, the step
    // back applies to windows of every frequency, minute ones included.
    if (!previous_day) {
        py::object phase =
            kx::host("kestrix.execution_context", "ExecutionContext").attr("phase")();
        previous_day =
            phase.equal(kx::host("kestrix.const", "EXECUTION_PHASE").attr("BEFORE_TRADING"));
    }
    if (previous_day)
        dt = env.attr("data_proxy")
                 .attr("get_previous_trading_date")(env.attr("calendar_dt").attr("date")());
    return env.attr("data_proxy")
        .attr("fast_history")(py::handle(as_bar(self)->instrument).attr(KX_ID("order_book_id")),
                              intervals, frequency, fields, dt);
}

// Parses (intervals, frequency='1d'), fetches the window of `fields` and
// hands it to `reduce`.
template <typename F>
PyObject *over_window(const kx::Signature &sig, PyObject *self, PyObject *const *args,
                      Py_ssize_t nargs, PyObject *kwnames, py::object (*fields)(), F reduce) {
    // bind leaves a null for an omitted frequency. The entries are borrowed from the caller's
    // arguments, which is why they are wrapped with reinterpret_borrow.
    PyObject *a[2];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    // `fields` is passed as a function so that its Python objects are built in here, after the
    // arguments have been accepted and where an exception is turned into a Python error.
    return kx::guard_py([&]() -> py::object {
        py::object freq = a[1] ? py::reinterpret_borrow<py::object>(a[1]) : py::str("1d");
        return reduce(history(self, py::reinterpret_borrow<py::object>(a[0]), freq, fields()));
    });
}

PyObject *bar_mavg(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("mavg", {"intervals", "frequency"}, 1);
    return over_window(
        sig, self, args, nargs, kwnames, []() -> py::object { return py::str("close"); },
        [](py::object closes) -> py::object { return closes.attr("mean")(); });
}

PyObject *bar_vwap(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    auto fields = []() -> py::object {
        py::list names;
        names.append(py::str("close"));
        names.append(py::str("volume"));
        // The move hands the list over as a plain object without touching its reference count.
        return std::move(names);
    };
    static const kx::Signature sig("vwap", {"intervals", "frequency"}, 1);
    return over_window(sig, self, args, nargs, kwnames, fields, [](py::object bars) -> py::object {
        py::module_ np = kx::module("numpy");
        py::object volume = bars[py::str("volume")];
        py::object total = np.attr("sum")(volume);
        // No trade in the window would mean dividing by zero, so the answer is the integer 0.
        if (total.equal(py::int_(0)))
            return py::int_(0);
        // Closes 10 and 20 with volumes 1 and 3 give 70 / 4 = 17.5.
        py::object dot = np.attr("dot")(bars[py::str("close")], volume);
        return kx::steal(PyNumber_TrueDivide(dot.ptr(), total.ptr()));
    });
}

// The text goes through str.format, so record values appear in their str form; the header parts of
// bar_repr are passed in as repr already.
py::str pair_text(py::handle name, py::handle text) {
    return py::str("{0}: {1}").format(name, text);
}

PyObject *bar_repr(PyObject *self) {
    return kx::guard_py([&]() -> py::object {
        // What the text shows is held: reading the properties runs host code,
        // which may re-initialise the bar.
        Bar *b = as_bar(self);
        py::handle h(self);
        py::object inst = kx::borrow(b->instrument), data = kx::borrow(b->data);
        py::list parts;
        parts.append(pair_text(py::str("symbol"), py::repr(inst.attr(KX_ID("symbol")))));
        parts.append(
            pair_text(py::str("order_book_id"), py::repr(inst.attr(KX_ID("order_book_id")))));
        parts.append(pair_text(py::str("datetime"), py::repr(h.attr(KX_ID("datetime")))));
        py::str sep(", ");
        // A NaN bar stops here: its fields would all be noise, so the text carries an error part
        // and ends in " NaN BAR" inside the parentheses.
        if (truth_of_isnan(h)) {
            parts.append(pair_text(py::str("error"), py::repr(py::str("DATA UNAVAILABLE"))));
            return py::str("Bar({0})").format(sep.attr("join")(parts) + py::str(" NaN BAR"));
        }
        if (PyDict_Check(data.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(data)) {
                // datetime was already written from the property, which may come from dt and not
                // from the record.
                if (py::reinterpret_borrow<py::object>(item.first)
                        .equal(py::handle(KX_ID("datetime"))))
                    continue;
                parts.append(pair_text(item.first, item.second));
            }
        } else {
            // A record that is not a dict must offer dtype.names, as a numpy structured value
            // does, and allow lookup by those names.
            for (auto name : data.attr("dtype").attr("names")) {
                if (py::reinterpret_borrow<py::object>(name).equal(py::handle(KX_ID("datetime"))))
                    continue;
                parts.append(pair_text(name, data[name]));
            }
        }
        return py::str("Bar({0})").format(sep.attr("join")(parts));
    });
}

// bar[key]: the bar's own attributes only, never the record.
PyObject *bar_getitem(PyObject *self, PyObject *key) {
    Bar *b = as_bar(self);
    // The names match the object members in bar_members, so the same key works as bar._data and
    // bar["_data"]. The count passed below must equal the number of rows.
    const kx::NamedMember attrs[] = {{KX_ID("_dt"), b->dt},
                                     {KX_ID("_data"), b->data},
                                     {KX_ID("_prev_close"), b->prev_close},
                                     {KX_ID("_prev_settlement"), b->prev_settlement},
                                     {KX_ID("_basis_spread"), b->basis_spread},
                                     {KX_ID("_instrument"), b->instrument}};
    return kx::own_attribute(key, attrs, 6, b->dict);
}

// Used while the property table is built. A name absent from kNames gives null, and the getters
// need a real Field as closure, so a new record property must be added to kNames first.
record::Field *field_of(const char *name) {
    for (int j = 0; j < kNameCount; ++j)
        if (std::strcmp(kNames[j], name) == 0)
            return &S.fields[j];
    return nullptr;
}

PyGetSetDef *bar_getset() {
    // Static because the type keeps pointers into the table. There is room for 31 properties and
    // the terminating entry; add() does not check the bound, so a longer list needs a larger
    // array.
    static PyGetSetDef defs[32];
    int i = 0;
    auto add = [&](const char *name, getter fn, void *closure = nullptr,
                   const char *doc = nullptr) {
        // The null setter makes each property read-only.
        defs[i++] = PyGetSetDef{name, fn, nullptr, doc, closure};
    };
    auto plain = [&](const char *name) { add(name, record::field_getter, field_of(name)); };
    plain("open");
    plain("close");
    plain("low");
    plain("high");
    add("last", get_last);
    plain("volume");
    plain("total_turnover");
    plain("discount_rate");
    plain("acc_net_value");
    plain("unit_net_value");
    plain("settlement");
    plain("open_interest");
    add("limit_up", get_limit, field_of("limit_up"));
    add("limit_down", get_limit, field_of("limit_down"));
    // prev_settlement, and datetime and basis_spread below, are in kNames too, but they have a
    // fallback when the record lacks them, so they get their own getters in place of plain().
    add("prev_close", get_prev_close);
    add("prev_settlement", get_prev_settlement);
    add("datetime", get_datetime);
    add("instrument", get_instrument);
    add("order_book_id", get_order_book_id);
    add("symbol", get_symbol);
    add("isnan", get_isnan);
    add("is_trading", get_is_trading);
    add("_bar_status", get_bar_status, nullptr,
        "The bar's limit status (BAR_STATUS); costly, computed on every read: do not read it "
        "repeatedly.");
    add("suspended", get_suspended);
    add("basis_spread", get_basis_spread);
    defs[i] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
    return defs;
}

// The METH flags must agree with the real parameter lists, since the casts hide any mismatch from
// the compiler. The step through void (*)() keeps compilers from warning about the cast.
PyMethodDef bar_methods[] = {
    {"mavg", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bar_mavg)),
     METH_FASTCALL | METH_KEYWORDS,
     "mavg(intervals, frequency='1d')\n\nMean close of the last `intervals` bars."},
    {"vwap", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bar_vwap)),
     METH_FASTCALL | METH_KEYWORDS,
     "vwap(intervals, frequency='1d')\n\nVolume-weighted mean close of the last `intervals` "
     "bars; 0 when their volume sums to 0."},
    {nullptr, nullptr, 0, nullptr}};

// Read-only views of the raw slots, with no fallback or conversion. The __dictoffset__ row is no
// attribute of a bar: type creation reads it to learn where the instance dict is.
PyMemberDef bar_members[] = {
    {"_dt", T_OBJECT, offsetof(Bar, dt), READONLY, nullptr},
    {"_data", T_OBJECT, offsetof(Bar, data), READONLY, nullptr},
    {"_prev_close", T_OBJECT, offsetof(Bar, prev_close), READONLY, nullptr},
    {"_prev_settlement", T_OBJECT, offsetof(Bar, prev_settlement), READONLY, nullptr},
    {"_basis_spread", T_OBJECT, offsetof(Bar, basis_spread), READONLY, nullptr},
    {"_instrument", T_OBJECT, offsetof(Bar, instrument), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Bar, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// BarMap

struct Map {
    // The head must come first, as as_map and the interpreter view the same memory through
    // different types.
    PyObject_HEAD
    PyObject *dt;
    PyObject *data_proxy;
    PyObject *frequency;
    // Holds bars the proxy returned for the current dt; NaN bars made for missing data are not put
    // in it.
    PyObject *cache; // order_book_id -> bar fetched for dt
};

Map *as_map(PyObject *self) { return reinterpret_cast<Map *>(self); }

// BarMap(data_proxy, frequency): no time yet and an empty cache.
int map_fill(PyObject *self, PyObject *const *a) {
    // Made before any member changes, so running out of memory leaves the map as it was.
    kx::Ref cache(PyDict_New());
    if (!cache)
        return -1;
    Map *m = as_map(self);
    kx::set_ref(m->dt, Py_None);
    kx::set_ref(m->data_proxy, or_none(a[0]));
    kx::set_ref(m->frequency, or_none(a[1]));
    kx::set_ref(m->cache, cache.get());
    return 0;
}

const kx::Signature &map_signature() {
    static const kx::Signature sig("BarMap", {"data_proxy", "frequency"}, 2);
    return sig;
}
const kx::Constructor kMapCtor = {map_signature, map_fill};

PyObject *map_new(PyTypeObject *type, PyObject *, PyObject *) {
    return kx::native_new(kMapCtor, type);
}
int map_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return kx::native_init(kMapCtor, self, args, kwargs);
}

PyObject *map_update_dt(PyObject *self, PyObject *dt) {
    // NaT would fail only at the first lookup, reported there as a missing code
    if (!kx::dates::not_nat(dt, "dt"))
        return nullptr;
    Map *m = as_map(self);
    // The time changes before the bars go, so code run by the release of an old bar already sees
    // the new dt.
    kx::set_ref(m->dt, dt);
    // The dict is emptied in place, not replaced, so whoever holds _cache sees it emptied too.
    PyDict_Clear(m->cache);
    Py_RETURN_NONE;
}

PyObject *map_get_dt(PyObject *self, void *) { return Py_NewRef(as_map(self)->dt); }

// Comes from the environment, not from the map's proxy. Length, membership and iteration follow
// this set, while map[key] accepts any code the proxy can resolve.
PyObject *universe() {
    return kx::guard_py([]() -> py::object { return kx::environment().attr("get_universe")(); });
}

PyObject *format_text(const char *templ, PyObject *arg) {
    return kx::guard_py([&]() -> py::object { return py::str(templ).format(py::handle(arg)); });
}

// A ValueError made from text (stolen) and raised as the user's fault.
PyObject *user_value_error(PyObject *text) {
    kx::Ref owned(text);
    // A null text means that formatting failed and its error is already set, so callers can pass
    // the result of format_text without a check.
    if (!owned)
        return nullptr;
    return kx::raise_user_error(PyObject_CallOneArg(PyExc_ValueError, owned.get()));
}

// get_bar failed: log the error (as the exception being handled) and raise
// the user's KeyError, chained to it.
PyObject *bar_fetch_failed(PyObject *key) {
    py::error_already_set failure; // takes the pending error
    return kx::guard([&]() -> PyObject * {
        py::object text;
        {
            // Makes the failure the exception being handled, so that the logger's exception() can
            // record its traceback. The scope closes before the KeyError is made.
            kx::HandledScope handled(failure);
            kx::host("kestrix.utils.logger", "system_log").attr("exception")(failure.value());
            text = kx::host("kestrix.utils.i18n",
                            "gettext")(py::str("id_or_symbols {} does not exist"))
                       .attr("format")(py::handle(key));
        }
        PyObject *err = PyObject_CallOneArg(PyExc_KeyError, text.ptr());
        // PyException_SetContext takes over the reference it is given, hence the extra one.
        if (err)
            PyException_SetContext(err, failure.value().inc_ref().ptr());
        return kx::raise_user_error(err);
    });
}

PyObject *map_getitem(PyObject *self, PyObject *key) {
    Map *m = as_map(self);
    // Strings only; an instrument object passed as key is refused with the hint in the message.
    if (!PyUnicode_Check(key))
        return user_value_error(format_text("invalid key {} (use order_book_id please)", key));
    // The proxy, the time and the frequency are held for the calls: a call
    // (or the lookup of its method) may run code that moves or re-initialises
    // the map and so releases the members it was handed.
    kx::Ref proxy = kx::Ref::hold(m->data_proxy);
    // As in get_suspended, the first slot is scratch space for the callee, and the count includes
    // the proxy.
    PyObject *args[3] = {nullptr, proxy.get(), key};
    kx::Ref inst(PyObject_VectorcallMethod(KX_ID("instruments"), args + 1,
                                           2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!inst)
        return nullptr;
    if (inst.get() == Py_None)
        return user_value_error(format_text("invalid order book id or symbol: {}", key));
    // The cache is keyed by the instrument's own code, not by the text the user typed, so a symbol
    // and a code naming the same instrument share one bar.
    kx::Ref code(PyObject_GetAttr(inst.get(), KX_ID("order_book_id")));
    if (!code)
        return nullptr;
    // The cache is held while a code of the host's own text type hashes and
    // compares. A hit is returned as a strong reference before the code or the
    // instrument is released, which may run code that moves the map.
    kx::Ref cache = kx::Ref::hold(m->cache);
    // The lookup returns a borrowed reference, and null both for a miss and for a failed hash or
    // comparison; the error test below separates the two.
    if (PyObject *cached = PyDict_GetItemWithError(cache.get(), code.get()))
        return Py_NewRef(cached);
    if (PyErr_Occurred())
        return nullptr;
    // Read again from the map, because the calls above may have moved or re-initialised it since
    // the first hold.
    proxy.reset(Py_NewRef(m->data_proxy));
    kx::Ref dt = kx::Ref::hold(m->dt), frequency = kx::Ref::hold(m->frequency);
    PyObject *call[5] = {nullptr, proxy.get(), code.get(), dt.get(), frequency.get()};
    kx::Ref bar(PyObject_VectorcallMethod(KX_ID("get_bar"), call + 1,
                                          4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!bar) {
        // KeyboardInterrupt and SystemExit do not derive from Exception; they must pass through
        // and not become a KeyError.
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            return nullptr;
        return bar_fetch_failed(key);
    }
    // The NaN bar carries the resolved instrument and the map's time. It is not cached, so the
    // next lookup asks the proxy again and can find data that has arrived meanwhile.
    if (bar.get() == Py_None)
        return nan_bar(inst.get(), m->dt);
    cache.reset(Py_NewRef(m->cache));
    if (PyDict_SetItem(cache.get(), code.get(), bar.get()) < 0)
        return nullptr;
    return bar.release();
}

Py_ssize_t map_len(PyObject *) {
    kx::Ref u(universe());
    return u ? PyObject_Size(u.get()) : -1;
}

// False for a code outside the universe even when map[key] would return a bar for it.
int map_contains(PyObject *, PyObject *o) {
    kx::Ref u(universe());
    return u ? PySequence_Contains(u.get(), o) : -1;
}

// keys() / values() / items(): one-pass iterators that ask for the universe
// only when first advanced; values and items look each member up as they go.
PyObject *universe_of(PyObject *) { return universe(); }

PyObject *item_of(PyObject *self, PyObject *key) {
    // Goes through the object protocol, so a subclass's __getitem__ is honoured here as in
    // values_of.
    kx::Ref bar(PyObject_GetItem(self, key));
    return bar ? PyTuple_Pack(2, key, bar.get()) : nullptr;
}

// At namespace scope because the function object made in items_of keeps a pointer to this
// definition.
PyMethodDef kItemOf = {"item", item_of, METH_O, nullptr};

PyObject *values_of(PyObject *self) {
    return kx::guard_py([&]() -> py::object {
        py::object u = kx::steal(universe());
        // The built-in map calls __getitem__ as it is advanced, so a failing lookup surfaces at
        // that element and bars not reached are not fetched.
        return kx::host("builtins", "map")(kx::getattr(self, KX_ID("__getitem__")), u);
    });
}

PyObject *items_of(PyObject *self) {
    return kx::guard_py([&]() -> py::object {
        py::object u = kx::steal(universe());
        // The function object holds a reference to the map, which keeps it alive while the
        // iterator is in use.
        py::object pair = kx::steal(PyCFunction_New(&kItemOf, self));
        return kx::host("builtins", "map")(pair, u);
    });
}

PyObject *lazily(kx::Produce produce, PyObject *self) {
    return kx::guard_py([&]() -> py::object { return kx::lazy_iter(produce, self); });
}
PyObject *map_keys(PyObject *self, PyObject *) { return lazily(universe_of, self); }
PyObject *map_values(PyObject *self, PyObject *) { return lazily(values_of, self); }
PyObject *map_items(PyObject *self, PyObject *) { return lazily(items_of, self); }

PyObject *map_repr(PyObject *self) {
    return kx::guard_py([&]() -> py::object {
        // Only codes are listed, so printing a map fetches no bars.
        py::list keys(kx::steal(map_keys(self, nullptr)));
        py::list head;
        for (size_t i = 0; i < keys.size() && i < 10; ++i)
            head.append(keys[i]);
        py::str text = py::str(", ").attr("join")(head);
        // Twelve codes print as the first ten followed by " ..."; exactly ten print without it.
        if (keys.size() > 10)
            text = text + py::str(" ...");
        return py::str("{}({})").format(py::type::of(py::handle(self)).attr("__name__"), text);
    });
}

PyMethodDef map_methods[] = {
    {"update_dt", map_update_dt, METH_O,
     "update_dt(dt)\n\nMoves the map to dt and forgets the bars of the previous step."},
    {"keys", map_keys, METH_NOARGS, "The codes of the current universe (one pass)."},
    {"values", map_values, METH_NOARGS, "The bars of the current universe (one pass)."},
    {"items", map_items, METH_NOARGS, "(code, bar) pairs of the current universe (one pass)."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef map_getset[] = {{"dt", map_get_dt, nullptr, nullptr, nullptr},
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef map_members[] = {
    {"_dt", T_OBJECT, offsetof(Map, dt), READONLY, nullptr},
    {"_data_proxy", T_OBJECT, offsetof(Map, data_proxy), READONLY, nullptr},
    {"_frequency", T_OBJECT, offsetof(Map, frequency), READONLY, nullptr},
    {"_cache", T_OBJECT, offsetof(Map, cache), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

void init_state() {
    S.zero = kx::keep(py::int_(0));
    S.million = kx::keep(py::int_(1000000));
    // The offset tells the shared field getter where in a Bar the record pointer lies, and the
    // interned key which field to read.
    for (int j = 0; j < kNameCount; ++j)
        S.fields[j] = record::Field{offsetof(Bar, data), kx::intern(kNames[j])};
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Bars and the per-step bar map.";
    kx::module("six");
    py::module_ np = kx::module("numpy");
    // Host modules are imported up front, so one that is absent fails this import and not some
    // later property read.
    kx::module("kestrix.const");
    for (const char *host :
         {"kestrix.execution_context", kEnvModule, kDateModule, "kestrix.utils.i18n",
          "kestrix.utils.logger", "kestrix.utils.exception"})
        kx::module(host);
    m.attr("np") = np;
    // Must come before any bar exists: the getters use the constants and field keys set here
    // without checking them.
    init_state();

    py::list names;
    py::dict nandict;
    py::object nan = np.attr("nan");
    // All sixteen names get NaN, datetime included, so a bar without data has every record field.
    for (const char *n : kNames) {
        names.append(py::str(n));
        nandict[py::str(n)] = nan;
    }
    m.attr("NAMES") = names;
    m.attr("NANDict") = nandict;
    S.nandict = kx::keep(nandict);

    // The dealloc, traverse and clear lists must name each object member of Bar. One left out
    // would leak, or keep a reference cycle through it from being collected.
    static PyType_Slot bar_slots[] = {
        {Py_tp_new, reinterpret_cast<void *>(bar_new)},
        {Py_tp_init, reinterpret_cast<void *>(bar_init)},
        {Py_tp_dealloc,
         reinterpret_cast<void *>(
             kx::dealloc<&Bar::dt, &Bar::data, &Bar::prev_close, &Bar::prev_settlement,
                         &Bar::basis_spread, &Bar::instrument, &Bar::dict>)},
        {Py_tp_traverse,
         reinterpret_cast<void *>(
             kx::traverse<&Bar::dt, &Bar::data, &Bar::prev_close, &Bar::prev_settlement,
                          &Bar::basis_spread, &Bar::instrument, &Bar::dict>)},
        {Py_tp_clear, reinterpret_cast<void *>(
                          kx::clear<&Bar::dt, &Bar::data, &Bar::prev_close, &Bar::prev_settlement,
                                    &Bar::basis_spread, &Bar::instrument, &Bar::dict>)},
        {Py_tp_repr, reinterpret_cast<void *>(bar_repr)},
        {Py_mp_subscript, reinterpret_cast<void *>(bar_getitem)},
        {Py_tp_getset, bar_getset()},
        {Py_tp_methods, bar_methods},
        {Py_tp_members, bar_members},
        {0, nullptr}};
    static PyType_Spec bar_spec = {"kestrix.model.bar.BarObject", sizeof(Bar), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                   bar_slots};
    S.bar_type = kx::make_type(m, &bar_spec);
    // Set on the finished type, so calling BarObject takes this route in place of tp_new and
    // tp_init. The slot is not inherited: subclasses defined in Python are still built through
    // those two.
    S.bar_type->tp_vectorcall = bar_vectorcall;
    py::dict index_map;
    index_map["IF"] = py::str("000300.XSHG");
    index_map["IH"] = py::str("000016.XSHG");
    index_map["IC"] = py::str("000905.XSHG");
    // A class attribute, shared by all bars; get_basis_spread looks the underlying symbol up in
    // it.
    if (PyObject_SetAttrString(reinterpret_cast<PyObject *>(S.bar_type), "INDEX_MAP",
                               index_map.ptr()) < 0)
        throw py::error_already_set();
    m.attr("BarObject") = py::handle(reinterpret_cast<PyObject *>(S.bar_type));

    // Length is given in both the mapping and the sequence slots so that either C protocol finds
    // it. The contains slot lets `in` ask the universe directly.
    static PyType_Slot map_slots[] = {
        {Py_tp_new, reinterpret_cast<void *>(map_new)},
        {Py_tp_init, reinterpret_cast<void *>(map_init)},
        {Py_tp_dealloc, reinterpret_cast<void *>(
                            kx::dealloc<&Map::dt, &Map::data_proxy, &Map::frequency, &Map::cache>)},
        {Py_tp_traverse,
         reinterpret_cast<void *>(
             kx::traverse<&Map::dt, &Map::data_proxy, &Map::frequency, &Map::cache>)},
        {Py_tp_clear, reinterpret_cast<void *>(
                          kx::clear<&Map::dt, &Map::data_proxy, &Map::frequency, &Map::cache>)},
        {Py_tp_repr, reinterpret_cast<void *>(map_repr)},
        {Py_mp_subscript, reinterpret_cast<void *>(map_getitem)},
        {Py_mp_length, reinterpret_cast<void *>(map_len)},
        {Py_sq_length, reinterpret_cast<void *>(map_len)},
        {Py_sq_contains, reinterpret_cast<void *>(map_contains)},
        {Py_tp_methods, map_methods},
        {Py_tp_getset, map_getset},
        {Py_tp_members, map_members},
        {0, nullptr}};
    static PyType_Spec map_spec = {"kestrix.model.bar.BarMap", sizeof(Map), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                   map_slots};
    S.map_type = kx::make_type(m, &map_spec);
    m.attr("BarMap") = py::handle(reinterpret_cast<PyObject *>(S.map_type));
}
