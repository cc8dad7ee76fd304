// kestrix.data.feedcore: the default data source over a bundle directory. It
// opens every table of the bundle once, through the stores, and answers the
// run's data requests: day bars and history windows (adjusted through
// kestrix.data.adjust), the calendar, instruments, dividends, factors, day
// sets, the yield curve and the fee tables.
//
// BaseDataSource derives from the interface AbstractDataSource (a class made
// by `type`), so it is made by calling that metaclass with C++ bodies. The
// two bar loaders are memoised by legacyshim.lru_cache(None), one table per
// loader keyed by (data source, instrument), emptied by
// clear_all_cached_functions. Everything memoised is handed out read-only, so
// a strategy that writes into a window cannot corrupt later requests.
//
// The per-call paths (get_bar, history_bars) run in C++ over the memoised
// array: bisection on its integer datetime field and row views, with the
// members a subclass may replace (the loaders, the field check, the factor
// lookup) still reached through the instance.
#include "common/native.h"
#include "common/pyclass.h"
#include "kestrix/data/adjustkernel.h"

#include <memory>

namespace nd = kx::nd;
using kx::Ref;
using kx::feed::text_equals;

namespace {

// Raw pointers kept for the process (strong references, never released).
struct State {
    kx::feed::DayKeyHost dates;
    kx::ModuleAttr adjust_bars_now, require_adjustment; // this module's names
    kx::ModuleAttr price_fields;                        // kestrix.data.adjust's
    PyObject *adjust_bars = nullptr;                    // kestrix.data.adjust.adjust_bars itself
    PyObject *are_fields_valid = nullptr;               // the class's _are_fields_valid member
    PyObject *get_ex_cum_factor = nullptr;              // the class's get_ex_cum_factor member
    // the memo tables of the two bar loaders, and of the decoded factor rows (below)
    kx::MemoTable all_day_bars, filtered_day_bars, factor_memo;
    nd::DatetimeFields datetimes; // the datetime field of each bar layout seen
    // own_members() of the object last asked about, by the version tags of its
    // type and instance dict (no references: a tag is never given twice)
    struct {
        unsigned type_tag = 0;
        uint64_t dict_version = 0;
        PyObject *dict = nullptr;
        unsigned bits = 0;
    } own;
};
State S;

// -------------------------------------------------------------------------
// Small raw helpers.

PyObject *attr(PyObject *obj, PyObject *name) { return PyObject_GetAttr(obj, name); }

// obj.name(args...) through the instance (so a subclass's member is used).
PyObject *call_method(PyObject *obj, PyObject *name, PyObject *arg) {
    PyObject *args[2] = {obj, arg};
    return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}
PyObject *call_method(PyObject *obj, PyObject *name, PyObject *a, PyObject *b) {
    PyObject *args[3] = {obj, a, b};
    return PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// An array handed out from a memo table or a store's table is made read-only.
PyObject *read_only(PyObject *value) {
    if (value && nd::is_array(value))
        nd::set_read_only(value);
    return value;
}

// Raises NotImplementedError unless frequency == "1d"; -1 on error.
int require_day_bars(PyObject *frequency) {
    int day = text_equals(frequency, KX_ID("1d"));
    if (day < 0)
        return -1;
    if (!day) {
        PyErr_SetNone(PyExc_NotImplementedError);
        return -1;
    }
    return 0;
}

// The members the per-call paths reach through self.
enum Member : unsigned {
    kAllDayBars = 1,
    kFilteredDayBars = 2,
    kAreFieldsValid = 4,
    kGetExCumFactor = 8
};

// The members of self that are still the class's own (kx::feed::is_own), as
// bits of Member; -1 with the error set. The answer stands while self's type
// and instance dict keep their version tags: replacing a member on the
// class, a base or the instance gives one of them a new tag.
int own_members(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject *dict = kx::cpython::instance_dict(self);
    const uint64_t version = dict ? kx::cpython::dict_version(dict) : 0;
    unsigned tag = kx::cpython::type_version(type);
    if (tag && tag == S.own.type_tag && dict == S.own.dict && version == S.own.dict_version)
        return static_cast<int>(S.own.bits);
    const std::pair<PyObject *, PyObject *> members[] = {
        {KX_ID("_all_day_bars_of"), S.all_day_bars.wrapper()},
        {KX_ID("_filtered_day_bars"), S.filtered_day_bars.wrapper()},
        {KX_ID("_are_fields_valid"), S.are_fields_valid},
        {KX_ID("get_ex_cum_factor"), S.get_ex_cum_factor}};
    unsigned bits = 0;
    for (size_t i = 0; i < std::size(members); ++i) {
        int own = kx::feed::is_own(self, members[i].first, members[i].second);
        if (own < 0)
            return -1;
        bits |= own ? 1u << i : 0u;
    }
    // the lookups run no Python code; they may have given the type its tag
    tag = kx::cpython::type_version(type);
    if (tag)
        S.own = {tag, version, dict, bits};
    return static_cast<int>(bits);
}

// self.<name>(instrument) of a memoised loader: the hit read straight from
// its memo table while the loader is the class's own.
PyObject *load(PyObject *self, bool own, PyObject *name, kx::MemoTable &memo,
               PyObject *instrument) {
    return own ? memo.call(self, instrument) : call_method(self, name, instrument);
}

// The instrument's whole history through self (the memo table while the
// member is the class's own): a new reference, nullptr with the error set.
PyObject *whole_history(PyObject *self, PyObject *instrument) {
    int own = own_members(self);
    if (own < 0)
        return nullptr;
    return load(self, own & kAllDayBars, KX_ID("_all_day_bars_of"), S.all_day_bars, instrument);
}

// The datetime field of a memoised array as a column read in place, when the
// array is a plain record array with an integer datetime field.
bool datetimes(PyObject *bars, nd::Column &col) { return S.datetimes.find(bars, col); }

// col.search(key, right) of an ascending column, trying first the point
// found last in the same column and the one after it: a run asks each
// instrument for one day after the other, and a bisection of another
// instrument's array in between reads lines long gone from the cache. A
// point is taken only where it is the insertion point (its neighbours say
// so), which in an ascending column is the one the bisection finds.
Py_ssize_t search(const nd::Column &col, int64_t key, bool right) {
    struct Hint {
        const char *data = nullptr;
        Py_ssize_t n = 0, pos = 0;
    };
    static Hint hints[1024]; // by column address; plain values, no references
    Hint &hint = hints[(reinterpret_cast<uintptr_t>(col.data) >> 6) & 1023];
    if (hint.data == col.data && hint.n == col.n) {
        for (Py_ssize_t pos : {hint.pos, hint.pos + 1}) {
            if (pos <= col.n && col.is_insertion_point(pos, key, right)) {
                hint.pos = pos;
                return pos;
            }
        }
    }
    const Py_ssize_t pos = col.search(key, right);
    hint = {col.data, col.n, pos};
    return pos;
}

// The insertion point of key in the ascending datetimes of bars: after equal
// keys (`right`) or before them. -1 on error.
Py_ssize_t insertion_point(PyObject *bars, int64_t key, bool right) {
    nd::Column col;
    if (datetimes(bars, col))
        return search(col, key, right);
    // any other array: numpy's own search
    Ref column(PyObject_GetItem(bars, KX_ID("datetime")));
    Ref k(column ? PyLong_FromLongLong(key) : nullptr);
    Ref side(k ? PyUnicode_FromString(right ? "right" : "left") : nullptr);
    if (!side)
        return -1;
    PyObject *args[3] = {column.get(), k.get(), side.get()};
    Ref pos(PyObject_VectorcallMethod(KX_ID("searchsorted"), args,
                                      3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return pos ? PyNumber_AsSsize_t(pos.get(), PyExc_OverflowError) : -1;
}

// bars[start:stop] of an array that is no plain one-dimensional array: its
// own slicing.
PyObject *sliced(PyObject *bars, Py_ssize_t start, Py_ssize_t stop) {
    Ref s(PyLong_FromSsize_t(start)), e(PyLong_FromSsize_t(stop));
    Ref slice(s && e ? PySlice_New(s.get(), e.get(), nullptr) : nullptr);
    return slice ? PyObject_GetItem(bars, slice.get()) : nullptr;
}

// _are_fields_valid(fields, valid_fields): None, one name in valid_fields, or
// an iterable whose every name is. -1 on error.
int fields_valid(PyObject *fields, PyObject *valid) {
    if (fields == Py_None)
        return 1;
    if (PyUnicode_Check(fields))
        return PySequence_Contains(valid, fields);
    Ref it(PyObject_GetIter(fields));
    if (!it)
        return -1;
    while (Ref name{PyIter_Next(it.get())}) {
        int in = PySequence_Contains(valid, name.get());
        if (in <= 0)
            return in;
    }
    return PyErr_Occurred() ? -1 : 1;
}

// self._are_fields_valid(fields, bars.dtype.names), in C++ while it is the
// class's own.
int fields_valid_for(PyObject *self, bool own, PyObject *fields, PyObject *bars) {
    if (own && PyUnicode_CheckExact(fields) && nd::is_array(bars)) {
        // one exact text is among the names when it is a key of the fields
        // mapping, which holds the names alone when it holds no titles
        PyObject *names = nd::descr(bars)->names, *by_name = nd::descr(bars)->fields;
        if (names && PyTuple_Check(names) && by_name && PyDict_CheckExact(by_name) &&
            PyDict_GET_SIZE(by_name) == PyTuple_GET_SIZE(names))
            return PyDict_Contains(by_name, fields);
    }
    Ref names(nd::field_names(bars));
    if (!names)
        return -1;
    if (own)
        return fields_valid(fields, names.get());
    Ref r(call_method(self, KX_ID("_are_fields_valid"), fields, names.get()));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// -------------------------------------------------------------------------
// Bars.

// _index_of(instrument): INSTRUMENT_TYPE_MAP[instrument.type], read through self.
PyObject *index_of(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("_index_of", {"self", "instrument"}, 2);
    PyObject *a[2];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    Ref map(attr(a[0], KX_ID("INSTRUMENT_TYPE_MAP")));
    Ref type(map ? attr(a[1], KX_ID("type")) : nullptr);
    return type ? PyObject_GetItem(map.get(), type.get()) : nullptr;
}

// The memoised whole history: the store of the instrument's family gives
// every row with every field (None for an instrument it does not hold).
PyObject *all_day_bars_of(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("_all_day_bars_of", {"self", "instrument"}, 2);
    PyObject *a[2];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    Ref i(call_method(a[0], KX_ID("_index_of"), a[1]));
    Ref stores(i ? attr(a[0], KX_ID("_day_bars")) : nullptr);
    Ref store(stores ? PyObject_GetItem(stores.get(), i.get()) : nullptr);
    Ref code(store ? attr(a[1], KX_ID("order_book_id")) : nullptr);
    if (!code)
        return nullptr;
    return read_only(call_method(store.get(), KX_ID("get_bars"), code.get()));
}

// The memoised traded history: the rows of the whole history whose volume is
// above 0, a new (read-only) array; the whole history itself when every day
// traded and it is read-only (as the memoised one is), so no copy is made of
// what nothing can change.
PyObject *filtered_day_bars(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static const kx::Signature sig("_filtered_day_bars", {"self", "instrument"}, 2);
    PyObject *a[2];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    Ref bars(whole_history(a[0], a[1]));
    if (!bars || bars.get() == Py_None)
        return bars.release();
    nd::Column volume;
    if (nd::field_in_place(bars.get(), KX_ID("volume"), volume) && nd::is_number(volume.num) &&
        !nd::holds_objects(bars.get())) {
        const bool floats = volume.num == nd::Num::F64 || volume.num == nd::Num::F32;
        auto traded = [&](Py_ssize_t r) {
            return floats ? volume.float_at(r) > 0.0 : volume.int_at(r) > 0;
        };
        Py_ssize_t n = 0;
        for (Py_ssize_t r = 0; r < volume.n; ++r)
            n += traded(r);
        if (n == volume.n && !nd::writeable(bars.get()))
            return bars.release();
        Ref out(nd::new_rows(nd::array(bars.get())->descr, n));
        if (!out)
            return nullptr;
        const Py_ssize_t size = nd::descr(bars.get())->elsize, step = nd::stride(bars.get());
        const char *src = nd::array(bars.get())->data;
        char *dst = nd::array(out.get())->data;
        // runs of traded days are copied whole
        for (Py_ssize_t r = 0; r < volume.n;) {
            if (!traded(r)) {
                ++r;
                continue;
            }
            Py_ssize_t e = r + 1;
            while (e < volume.n && traded(e))
                ++e;
            if (step == size) {
                std::memcpy(dst, src + r * step, static_cast<size_t>((e - r) * size));
                dst += (e - r) * size;
            } else {
                for (Py_ssize_t k = r; k < e; ++k, dst += size)
                    std::memcpy(dst, src + k * step, static_cast<size_t>(size));
            }
            r = e;
        }
        return read_only(out.release());
    }
    // any other array: numpy's own boolean selection
    Ref column(PyObject_GetItem(bars.get(), KX_ID("volume")));
    Ref zero(column ? PyLong_FromLong(0) : nullptr);
    Ref mask(zero ? PyObject_RichCompare(column.get(), zero.get(), Py_GT) : nullptr);
    return mask ? read_only(PyObject_GetItem(bars.get(), mask.get())) : nullptr;
}

// get_bar(instrument, dt, frequency): the record of dt's day, or None.
PyObject *get_bar(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("get_bar", {"self", "instrument", "dt", "frequency"}, 4);
    PyObject *a[4];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    return kx::guard([&]() -> PyObject * {
        if (require_day_bars(a[3]) < 0)
            return nullptr;
        Ref bars(whole_history(a[0], a[1]));
        if (!bars || bars.get() == Py_None)
            return bars.release();
        int64_t key;
        if (!kx::feed::day_key(S.dates, a[2], "dt", key))
            return nullptr;
        nd::Column col;
        if (datetimes(bars.get(), col)) {
            const Py_ssize_t pos = search(col, key, false);
            if (pos >= col.n || col.int_at(pos) != key)
                Py_RETURN_NONE;
            return PySequence_GetItem(bars.get(), pos);
        }
        Py_ssize_t pos = insertion_point(bars.get(), key, false);
        if (pos < 0)
            return nullptr;
        Py_ssize_t n = PyObject_Size(bars.get());
        if (n < 0)
            return nullptr;
        if (pos >= n)
            Py_RETURN_NONE;
        Ref column(PyObject_GetItem(bars.get(), KX_ID("datetime")));
        Ref at(column ? PySequence_GetItem(column.get(), pos) : nullptr);
        Ref k(at ? PyLong_FromLongLong(key) : nullptr);
        if (!k)
            return nullptr;
        int same = PyObject_RichCompareBool(at.get(), k.get(), Py_EQ);
        if (same < 0)
            return nullptr;
        if (!same)
            Py_RETURN_NONE;
        return PySequence_GetItem(bars.get(), pos);
    });
}

// get_settle_price(instrument, date): the day's settlement, NaN without a bar.
PyObject *get_settle_price(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("get_settle_price", {"self", "instrument", "date"}, 3);
    PyObject *a[3];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    // read here too, so that an error (NaT, a subclass's bad field) names this
    // call's argument, not get_bar's
    int64_t day = 0;
    if (kx::dates::date_int(a[2], "date", day) < 0)
        return nullptr;
    PyObject *call[4] = {a[0], a[1], a[2], KX_ID("1d")};
    Ref bar(PyObject_VectorcallMethod(KX_ID("get_bar"), call, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      nullptr));
    if (!bar)
        return nullptr;
    if (bar.get() == Py_None)
        return PyFloat_FromDouble(Py_NAN);
    return PyObject_GetItem(bar.get(), KX_ID("settlement"));
}

// _are_fields_valid(fields, valid_fields), a static method.
PyObject *are_fields_valid(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("_are_fields_valid", {"fields", "valid_fields"}, 2);
    PyObject *a[2];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    int valid = fields_valid(a[0], a[1]);
    if (valid < 0)
        return nullptr;
    return PyBool_FromLong(valid);
}

// get_ex_cum_factor(order_book_id): the factor rows of the ex-cum factor store.
PyObject *get_ex_cum_factor(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static const kx::Signature sig("get_ex_cum_factor", {"self", "order_book_id"}, 2);
    PyObject *a[2];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    Ref store(attr(a[0], KX_ID("_ex_cum_factor")));
    return store ? read_only(call_method(store.get(), KX_ID("get_factors"), a[1])) : nullptr;
}

// The decoded ex-cum factor rows of one instrument, memoised per (data
// source, instrument) by legacyshim.lru_cache(None) beside the bar loaders
// (clear_all_cached_functions empties it with them), so an adjusted window
// needs no store call. The entry remembers the store and code it was read
// for; it serves only while the data source still has them.
struct FactorEntry {
    Ref store, code, rows;
    kx::adjust::Factors factors;
};

void drop_entry(PyObject *capsule) {
    delete static_cast<FactorEntry *>(PyCapsule_GetPointer(capsule, nullptr));
}

PyObject *factor_memo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("_factor_memo", {"self", "instrument"}, 2);
    PyObject *a[2];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    return kx::guard([&]() -> PyObject * {
        auto entry = std::make_unique<FactorEntry>();
        entry->store.reset(attr(a[0], KX_ID("_ex_cum_factor")));
        if (entry->store)
            entry->code.reset(attr(a[1], KX_ID("order_book_id")));
        if (entry->code)
            entry->rows.reset(read_only(
                call_method(entry->store.get(), KX_ID("get_factors"), entry->code.get())));
        if (!entry->rows)
            return nullptr;
        if (entry->rows.get() != Py_None && !kx::adjust::decode(entry->rows.get(), entry->factors))
            return nullptr;
        PyObject *capsule = PyCapsule_New(entry.get(), nullptr, drop_entry);
        if (capsule)
            entry.release();
        return capsule;
    });
}

// adjust_bars(window, self.get_ex_cum_factor(code), ...) done here, over the
// memoised decoded factors, while both are the system's own; anything
// replaced is called as it stands.
PyObject *adjusted(PyObject *self, bool own_factors, PyObject *instrument, nd::Window &window,
                   PyObject *fields, PyObject *adjust_type, PyObject *adjust_orig) {
    Ref code(attr(instrument, KX_ID("order_book_id")));
    Ref adjust(code ? Ref::borrow(S.adjust_bars_now.get()) : Ref());
    if (!adjust)
        return nullptr;
    if (own_factors && adjust.get() == S.adjust_bars) {
        Ref capsule(S.factor_memo.call(self, instrument));
        Ref store(capsule ? attr(self, KX_ID("_ex_cum_factor")) : nullptr);
        if (!store)
            return nullptr;
        auto *entry = static_cast<FactorEntry *>(PyCapsule_GetPointer(capsule.get(), nullptr));
        if (!entry)
            return nullptr;
        int same =
            entry->store.get() == store.get() ? text_equals(entry->code.get(), code.get()) : 0;
        if (same < 0)
            return nullptr;
        if (same) {
            const Py_ssize_t n = window.size();
            if (n < 0)
                return nullptr;
            if (entry->rows.get() == Py_None || n == 0)
                return window.select(fields);
            Ref price = Ref::borrow(S.price_fields.get());
            return price ? kx::adjust::adjust(window, entry->factors, fields, adjust_type,
                                              adjust_orig, price.get(), S.dates)
                         : nullptr;
        }
    }
    Ref factors(call_method(self, KX_ID("get_ex_cum_factor"), code.get()));
    PyObject *rows = factors ? window.rows() : nullptr;
    if (!rows)
        return nullptr;
    PyObject *call[5] = {rows, factors.get(), fields, adjust_type, adjust_orig};
    return PyObject_Vectorcall(adjust.get(), call, 5, nullptr);
}

// history_bars(instrument, bar_count, frequency, fields, dt, skip_suspended=True,
//              include_now=False, adjust_type="pre", adjust_orig=None)
PyObject *history_bars(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("history_bars",
                                   {"self", "instrument", "bar_count", "frequency", "fields", "dt",
                                    "skip_suspended", "include_now", "adjust_type", "adjust_orig"},
                                   6);
    PyObject *a[10];
    if (!kx::bind(sig, args, nargs, kwnames, a))
        return nullptr;
    PyObject *self = a[0], *instrument = a[1], *bar_count = a[2], *fields = a[4], *dt = a[5];
    PyObject *skip_suspended = a[6] ? a[6] : Py_True;
    PyObject *adjust_type = a[8] ? a[8] : KX_ID("pre");
    PyObject *adjust_orig = a[9] ? a[9] : Py_None;
    return kx::guard([&]() -> PyObject * {
        if (require_day_bars(a[3]) < 0)
            return nullptr;
        // a stock's suspended (zero-volume) days are left out when asked
        Ref type;
        bool traded_only = false;
        int skip = PyObject_IsTrue(skip_suspended);
        if (skip < 0)
            return nullptr;
        if (skip) {
            type.reset(attr(instrument, KX_ID("type")));
            if (!type)
                return nullptr;
            int stock = text_equals(type.get(), KX_ID("CS"));
            if (stock < 0)
                return nullptr;
            traded_only = stock;
        }
        int own = own_members(self);
        if (own < 0)
            return nullptr;
        Ref bars(traded_only ? load(self, own & kFilteredDayBars, KX_ID("_filtered_day_bars"),
                                    S.filtered_day_bars, instrument)
                             : load(self, own & kAllDayBars, KX_ID("_all_day_bars_of"),
                                    S.all_day_bars, instrument));
        if (!bars || bars.get() == Py_None)
            return bars.release();
        int valid = fields_valid_for(self, own & kAreFieldsValid, fields, bars.get());
        if (valid < 0)
            return nullptr;
        if (!valid)
            Py_RETURN_NONE;

        // the last bar_count bars dated on or before dt's day
        int64_t key;
        if (!kx::feed::day_key(S.dates, dt, "dt", key))
            return nullptr;
        Py_ssize_t end = insertion_point(bars.get(), key, true);
        if (end < 0)
            return nullptr;
        Ref count(PyNumber_Index(bar_count));
        if (!count)
            return nullptr;
        Py_ssize_t n = PyNumber_AsSsize_t(count.get(), nullptr);
        Py_ssize_t start = n <= 0 ? end : (end >= n ? end - n : 0);
        // a plain array's window is made only as what is handed out
        Ref other;
        const bool plain = nd::is_plain(bars.get()) && nd::is_1d(bars.get());
        if (!plain && !(other = Ref(sliced(bars.get(), start, end))))
            return nullptr;
        nd::Window window =
            plain ? nd::Window::of(bars.get(), start, end) : nd::Window::whole(other.get());

        int none = text_equals(adjust_type, KX_ID("none"));
        if (none < 0)
            return nullptr;
        bool unadjusted = none;
        if (!unadjusted) {
            if (!type)
                type.reset(attr(instrument, KX_ID("type")));
            if (!type)
                return nullptr;
            for (PyObject *kind : {KX_ID("Future"), KX_ID("INDX")}) {
                int is = text_equals(type.get(), kind);
                if (is < 0)
                    return nullptr;
                unadjusted = unadjusted || is;
            }
        }
        if (unadjusted)
            return window.select(fields);
        if (PyUnicode_Check(fields)) {
            PyObject *scaled = S.require_adjustment.get();
            if (!scaled)
                return nullptr;
            Ref hold = Ref::borrow(scaled);
            int in = PySequence_Contains(scaled, fields);
            if (in < 0)
                return nullptr;
            if (!in)
                return window.select(fields);
        }
        return adjusted(self, own & kGetExCumFactor, instrument, window, fields, adjust_type,
                        adjust_orig);
    });
}

// -------------------------------------------------------------------------
// Construction and the reference lookups.

py::object feed_attr(const char *name) { return kx::host(KX_MODULE_PATH, name); }

void init(py::object self, py::object path) {
    py::object os_path = kx::module("os").attr("path");
    if (!kx::truth(os_path.attr("exists")(path).ptr())) {
        kx::raise_value(PyExc_RuntimeError,
                        py::str("bundle path {} not exist").format(os_path.attr("abspath")(path)));
    }
    auto file = [&](const char *name) { return os_path.attr("join")(path, name); };
    py::object day_bar_store = feed_attr("DayBarStore");
    py::list day_bars;
    const char *families[][2] = {{"stocks.bcolz", "StockBarConverter"},
                                 {"indexes.bcolz", "IndexBarConverter"},
                                 {"futures.bcolz", "FutureDayBarConverter"},
                                 {"funds.bcolz", "FundDayBarConverter"}};
    for (const auto &f : families)
        day_bars.append(day_bar_store(file(f[0]), feed_attr(f[1])));
    self.attr("_day_bars") = day_bars;
    self.attr("_instruments") = feed_attr("InstrumentStore")(file("instruments.pk"));
    self.attr("_dividends") = feed_attr("DividendStore")(file("original_dividends.bcolz"));
    self.attr("_trading_dates") = feed_attr("TradingDatesStore")(file("trading_dates.bcolz"));
    py::object yield_curve = feed_attr("YieldCurveStore")(file("yield_curve.bcolz"));
    self.attr("_yield_curve") = yield_curve;
    self.attr("_split_factor") = feed_attr("SimpleFactorStore")(file("split_factor.bcolz"));
    self.attr("_ex_cum_factor") = feed_attr("SimpleFactorStore")(file("ex_cum_factor.bcolz"));
    self.attr("_st_stock_days") = feed_attr("DateSet")(file("st_stock_days.bcolz"));
    self.attr("_suspend_days") = feed_attr("DateSet")(file("suspended_days.bcolz"));
    // the store's own operations, bound: an instance call reaches the store directly
    self.attr("get_yield_curve") = yield_curve.attr("get_yield_curve");
    self.attr("get_risk_free_rate") = yield_curve.attr("get_risk_free_rate");

    py::object public_funds = file("public_funds.bcolz");
    if (kx::truth(os_path.attr("exists")(public_funds).ptr())) {
        day_bars.append(day_bar_store(public_funds, feed_attr("PublicFundDayBarConverter")));
        self.attr("_public_fund_dividends") =
            feed_attr("DividendStore")(file("public_fund_dividends.bcolz"));
        self.attr("_non_subscribable_days") =
            feed_attr("DateSet")(file("non_subscribable_days.bcolz"));
        self.attr("_non_redeemable_days") = feed_attr("DateSet")(file("non_redeemable_days.bcolz"));
    }
}

py::object available_data_range(py::object self, py::object frequency) {
    int known = text_equals(frequency.ptr(), KX_ID("tick"));
    if (known == 0)
        known = text_equals(frequency.ptr(), KX_ID("1d"));
    if (known < 0)
        throw py::error_already_set();
    if (!known)
        kx::raise_not_implemented();
    py::object index = self.attr("INSTRUMENT_TYPE_MAP")[py::str("INDX")];
    py::object store = self.attr("_day_bars")[index];
    auto [first, last] = kx::unpack_pair(store.attr("get_date_range")("000001.XSHG"));
    py::object to_date = kx::host("kestrix.utils.datetime_func", "convert_int_to_date");
    return py::make_tuple(to_date(first).attr("date")(), to_date(last).attr("date")());
}

// A day-set query forwarded to the store under `member`.
template <const char *Member> py::object day_set(py::object self, py::object code, py::object d) {
    return self.attr(Member).attr("contains")(code, d);
}
constexpr char kNonSubscribable[] = "_non_subscribable_days";
constexpr char kNonRedeemable[] = "_non_redeemable_days";

// is_suspended / is_st_stock(self, order_book_id, dates): the store's
// contains(order_book_id, dates), asked once per order in a run.
PyObject *day_set_query(PyObject *member, const kx::Signature &sig, PyObject *const *args,
                        Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[3];
    if (!sig.match(args, nargs, kwnames, a))
        return nullptr;
    Ref store(PyObject_GetAttr(a[0], member));
    if (!store)
        return nullptr;
    PyObject *call[3] = {store.get(), a[1], a[2]};
    return PyObject_VectorcallMethod(KX_ID("contains"), call, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}
PyObject *is_suspended(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("is_suspended", {"self", "order_book_id", "dates"}, 3);
    return day_set_query(KX_ID("_suspend_days"), sig, args, nargs, kwnames);
}
PyObject *is_st_stock(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("is_st_stock", {"self", "order_book_id", "dates"}, 3);
    return day_set_query(KX_ID("_st_stock_days"), sig, args, nargs, kwnames);
}
py::object ro(py::object value) {
    read_only(value.ptr());
    return value;
}

py::object make_class(py::module_ &m) {
    using py::arg;
    py::object base = kx::host("kestrix.interface", "AbstractDataSource");
    kx::ClassBuilder b(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())), "BaseDataSource",
                       py::make_tuple(base), KX_MODULE_PATH);
    b.doc("The default data source: every table of a bundle directory, opened once through "
          "the stores, answering the run's data requests.");
    b.def("__init__", &init, arg("self"), arg("path"),
          "Opens every table of the bundle directory at path; RuntimeError when nothing is there.");
    b.def(
        "get_dividend",
        [](py::object self, py::object code, py::object public_fund) {
            py::object store = kx::truth(public_fund.ptr()) ? self.attr("_public_fund_dividends")
                                                            : self.attr("_dividends");
            return ro(store.attr("get_dividend")(code));
        },
        arg("self"), arg("order_book_id"), arg("public_fund") = false,
        "The instrument's dividend records (read-only), from the public-fund table when "
        "public_fund is true; None when there are none.");
    b.def_not_implemented("get_trading_minutes_for", "Not provided by this data source.",
                          arg("self"), arg("order_book_id"), arg("trading_dt"));
    b.def(
        "get_trading_calendar",
        [](py::object self) { return self.attr("_trading_dates").attr("get_trading_calendar")(); },
        arg("self"), "The trading calendar, a pandas index of Timestamp (the store's own).");
    b.def(
        "get_all_instruments",
        [](py::object self) { return self.attr("_instruments").attr("get_all_instruments")(); },
        arg("self"), "Every Instrument of the bundle, in file order (the store's own list).");
    b.attr("is_suspended",
           kx::cmethod("is_suspended", is_suspended,
                       "is_suspended($self, order_book_id, dates)\n--\n\n"
                       "One truth value per day of dates: whether the instrument was suspended."));
    b.attr("is_st_stock",
           kx::cmethod("is_st_stock", is_st_stock,
                       "is_st_stock($self, order_book_id, dates)\n--\n\n"
                       "One truth value per day of dates: whether the stock was under special "
                       "treatment."));

    py::dict type_map;
    const std::pair<const char *, int> types[] = {{"CS", 0},     {"INDX", 1},    {"Future", 2},
                                                  {"ETF", 3},    {"LOF", 3},     {"FenjiA", 3},
                                                  {"FenjiB", 3}, {"FenjiMu", 3}, {"PublicFund", 4}};
    for (const auto &t : types)
        type_map[py::str(t.first)] = py::int_(t.second);
    b.attr("INSTRUMENT_TYPE_MAP", type_map);

    b.attr("_index_of", kx::cmethod("_index_of", index_of,
                                    "_index_of(self, instrument)\n--\n\n"
                                    "The index of the instrument's day-bar store in _day_bars."));
    // A memoised loader: the class's lru_cache table, which the fast paths read.
    py::object lru_cache = m.attr("lru_cache")(py::none());
    auto memoised = [&](const char *name, auto body, const char *doc, kx::MemoTable &table) {
        py::object wrapper = lru_cache(kx::cfunction(name, body, doc));
        table.bind(wrapper);
        b.attr(name, wrapper);
    };
    memoised("_all_day_bars_of", all_day_bars_of,
             "_all_day_bars_of(self, instrument)\n--\n\n"
             "The instrument's whole day-bar history (read-only), or None; memoised per (data "
             "source, instrument).",
             S.all_day_bars);
    memoised("_filtered_day_bars", filtered_day_bars,
             "_filtered_day_bars(self, instrument)\n--\n\n"
             "The days of the whole history with volume above 0 (read-only: the whole history "
             "itself when every day traded), or None; memoised per (data source, instrument).",
             S.filtered_day_bars);
    b.attr("get_bar", kx::cmethod("get_bar", get_bar,
                                  "get_bar($self, instrument, dt, frequency)\n--\n\n"
                                  "The day bar of dt's day (a read-only record), or None."));
    b.attr("get_settle_price",
           kx::cmethod("get_settle_price", get_settle_price,
                       "get_settle_price(self, instrument, date)\n--\n\n"
                       "The settlement price of the day's bar, NaN when there is no bar."));
    py::object check = kx::cfunction("_are_fields_valid", are_fields_valid,
                                     "_are_fields_valid(fields, valid_fields)\n--\n\n"
                                     "Whether fields (None, one name or a list of names) "
                                     "names only valid fields.");
    py::object check_member = kx::steal(PyStaticMethod_New(check.ptr()));
    S.are_fields_valid = check_member.inc_ref().ptr();
    b.attr("_are_fields_valid", check_member);
    b.attr("get_ex_cum_factor",
           kx::cmethod("get_ex_cum_factor", get_ex_cum_factor,
                       "get_ex_cum_factor(self, order_book_id)\n--\n\n"
                       "The instrument's ex-cum factor rows (read-only), or None."));
    b.attr("history_bars",
           kx::cmethod("history_bars", history_bars,
                       "history_bars($self, instrument, bar_count, frequency, fields, dt, "
                       "skip_suspended=True, include_now=False, adjust_type='pre', "
                       "adjust_orig=None)\n--\n\n"
                       "At most bar_count day bars dated on or before dt's day (a read-only "
                       "window of the memoised history, or its adjusted copy), one column of "
                       "them, or None."));
    b.def(
        "get_yield_curve",
        [](py::object self, py::object start, py::object end, py::object tenor) {
            return self.attr("_yield_curve").attr("get_yield_curve")(start, end, tenor);
        },
        arg("self"), arg("start_date"), arg("end_date"), arg("tenor") = py::none(),
        "The yield curve between the dates (every tenor, or one).");
    b.def(
        "get_risk_free_rate",
        [](py::object self, py::object start, py::object end) {
            return self.attr("_yield_curve").attr("get_risk_free_rate")(start, end);
        },
        arg("self"), arg("start_date"), arg("end_date"), "The risk-free rate of the period.");
    b.def_not_implemented("current_snapshot", "Not provided by this data source.", arg("self"),
                          arg("instrument"), arg("frequency"), arg("dt"));
    b.def(
        "get_split",
        [](py::object self, py::object code) {
            return ro(self.attr("_split_factor").attr("get_factors")(code));
        },
        arg("self"), arg("order_book_id"),
        "The instrument's split-factor rows (read-only), or None.");
    b.def("available_data_range", &available_data_range, arg("self"), arg("frequency"),
          "The (first, last) dates of the bundle's bars, as dates.");
    b.def(
        "get_margin_info",
        [](py::object self, py::object instrument) {
            (void)self;
            py::dict out;
            out["margin_type"] = kx::host("kestrix.const", "MARGIN_TYPE").attr("BY_MONEY");
            out["long_margin_ratio"] = instrument.attr("margin_rate");
            out["short_margin_ratio"] = instrument.attr("margin_rate");
            return out;
        },
        arg("self"), arg("instrument"), "The margin record: by money, at the instrument's rate.");
    b.def(
        "get_commission_info",
        [](py::object self, py::object instrument) {
            (void)self;
            py::object table = feed_attr("CN_FUTURE_INFO");
            return table[instrument.attr("underlying_symbol")][py::str("speculation")];
        },
        arg("self"), arg("instrument"),
        "The commission information of speculative trading in the contract's product.");
    b.def_not_implemented("get_ticks", "Not provided by this data source.", arg("self"),
                          arg("order_book_id"), arg("date"));
    b.def(
        "public_fund_commission",
        [](py::object self, py::object instrument, py::object buy) {
            (void)self;
            py::object entry = feed_attr("PUBLIC_FUND_COMMISSION")[instrument.attr("fund_type")];
            return py::object(entry[py::str(kx::truth(buy.ptr()) ? "Buy" : "Sell")]);
        },
        arg("self"), arg("instrument"), arg("buy"),
        "The commission information of buying (or selling) a fund of the instrument's type.");
    b.def("non_subscribable", &day_set<kNonSubscribable>, arg("self"), arg("order_book_id"),
          arg("dates"), "One truth value per day of dates: whether subscription was closed.");
    b.def("non_redeemable", &day_set<kNonRedeemable>, arg("self"), arg("order_book_id"),
          arg("dates"), "One truth value per day of dates: whether redemption was closed.");
    py::object cls = b.finish();
    S.get_ex_cum_factor = kx::keep(kx::class_own(cls, "get_ex_cum_factor"));
    // the two calls made at every step bind without a bound-method object
    kx::feed::as_descriptor(cls, "get_bar", &kx::feed::bound<get_bar>);
    kx::feed::as_descriptor(cls, "history_bars", &kx::feed::bound<history_bars>);
    return cls;
}

} // namespace

KX_MODULE(m) {
    m.doc() = "The default data source over a bundle directory.";
    S.dates.load();

    m.attr("lru_cache") = kx::module("kestrix.utils.legacyshim").attr("lru_cache");
    const char *imports[][2] = {
        {"kestrix.data.ohlcbank", "DayBarStore"},
        {"kestrix.data.symbolbank", "InstrumentStore"},
        {"kestrix.data.payoutbank", "DividendStore"},
        {"kestrix.data.sessioncal", "TradingDatesStore"},
        {"kestrix.data.termratebank", "YieldCurveStore"},
        {"kestrix.data.scalebank", "SimpleFactorStore"},
        {"kestrix.data.calmask", "DateSet"},
        {"kestrix.data.converter", "StockBarConverter"},
        {"kestrix.data.converter", "IndexBarConverter"},
        {"kestrix.data.converter", "FutureDayBarConverter"},
        {"kestrix.data.converter", "FundDayBarConverter"},
        {"kestrix.data.converter", "PublicFundDayBarConverter"},
        {"kestrix.data.adjust", "adjust_bars"},
        {"kestrix.data.adjust", "FIELDS_REQUIRE_ADJUSTMENT"},
        {"kestrix.data.future_info_cn", "CN_FUTURE_INFO"},
        {"kestrix.data.public_fund_commission", "PUBLIC_FUND_COMMISSION"},
    };
    for (const auto &imp : imports)
        m.attr(imp[1]) = kx::module(imp[0]).attr(imp[1]);
    kx::module("kestrix.const");
    py::module_ adjust = kx::module("kestrix.data.adjust");
    S.price_fields.bind(adjust.ptr(), "PRICE_FIELDS");
    S.adjust_bars_now.bind(m.ptr(), "adjust_bars");
    S.require_adjustment.bind(m.ptr(), "FIELDS_REQUIRE_ADJUSTMENT");
    S.adjust_bars = py::object(m.attr("adjust_bars")).release().ptr();
    py::object memo =
        m.attr("lru_cache")(py::none())(kx::cfunction("_factor_memo", factor_memo,
                                                      "_factor_memo(self, instrument)\n--\n\n"
                                                      "The instrument's decoded ex-cum factor "
                                                      "rows, memoised per (data source, "
                                                      "instrument)."));
    S.factor_memo.bind(memo);
    m.attr("_factor_memo") = memo;
    m.attr("BaseDataSource") = make_class(m);
}
