// kestrix.model.portfolio: the strategy's accounts keyed by account-kind name,
// measured in units with a unit net value, the money figures summed over the
// accounts, routing of orders to the account of the instrument's kind, the
// saved state, and the merged view of every account's positions.
//
// Both classes are plain classes (the view must be a dict subclass; the host
// may derive from either); the figures read every bar are plain CPython
// functions that sum over the accounts without a Python frame of their own.
#include "common/capi.h"
#include "common/dates.h"
#include "common/pyclass.h"

#include <cmath>
#include <vector>

namespace {

using kx::borrow;
using kx::give;
using kx::guard;
using kx::steal;

// The values of a mapping in its iteration order, as a new list: a plain
// dict's entries directly, any other mapping through its values().
py::object values_of(PyObject *mapping) {
    // The name passed is the method the shortcut stands in for, so a mapping that supplies its own
    // values() is still asked through the call below.
    if (kx::dict_native(mapping, KX_ID("values")))
        return steal(PyDict_Values(mapping));
    // Copying into a list fixes the set of accounts before the caller starts reading attributes,
    // which can run Python code and touch the mapping meanwhile.
    return steal(PySequence_List(steal(PyObject_CallMethodNoArgs(mapping, KX_ID("values"))).ptr()));
}

// The entries of a mapping's items() in its iteration order, as a new list
// (each unpacked as a pair where it is read: a host mapping's may be any).
py::object items_of(PyObject *mapping) {
    // Same choice as in values_of, but keyed on items(): a mapping may override one of the two
    // methods and not the other.
    if (kx::dict_native(mapping, KX_ID("items")))
        return steal(PyDict_Items(mapping));
    return steal(PySequence_List(steal(PyObject_CallMethodNoArgs(mapping, KX_ID("items"))).ptr()));
}

// ---------------------------------------------------------------------------
// MixedPositions: stores nothing, reads the accounts at every call.

py::object view_accounts(PyObject *self) { return kx::getattr(self, KX_ID("_accounts")); }

// Returns an owned reference, so the mapping stays alive while a caller walks it even if the
// account builds it afresh for each read.
py::object positions_of(PyObject *account) { return kx::getattr(account, KX_ID("positions")); }

// Every account's ids in account order, then sorted; an id held by two
// accounts is listed twice.
py::object collect_keys(PyObject *self) {
    // Works in two passes: gather the ids account by account, then sort the whole list once.
    // Accounts holding {B, A} and {A} give [B, A, A] and then [A, A, B]; with no accounts the
    // result is an empty list.
    py::object accounts = view_accounts(self);
    py::object values = values_of(accounts.ptr());
    py::list ids;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        py::object positions = positions_of(PyList_GET_ITEM(values.ptr(), i));
        py::object keys;
        if (kx::dict_native(positions.ptr(), KX_ID("keys")))
            keys = steal(PyDict_Keys(positions.ptr()));
        else
            keys = steal(PyObject_CallMethodNoArgs(positions.ptr(), KX_ID("keys")));
        // Only an exact list may go to the slice call as it is; a keys view or other iterable from
        // a host mapping is walked one id at a time.
        if (PyList_CheckExact(keys.ptr())) {
            // Python clamps both slice bounds to the list's length, so this replaces the empty
            // slice at the end, which appends the whole list in one step: [A] with [B, C] becomes
            // [A, B, C].
            if (PyList_SetSlice(ids.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, keys.ptr()) < 0)
                throw py::error_already_set();
        } else {
            for (auto key : keys)
                ids.append(key);
        }
    }
    // Sorting compares ids with <, so ids of types that cannot be ordered against each other raise
    // TypeError here.
    if (PyList_Sort(ids.ptr()) < 0)
        throw py::error_already_set();
    return std::move(ids);
}

// The merged (id, position) pairs in ascending id order, one per id; which
// position stands for an id held twice is the host's merge_dicts's choice.
py::object collect_items(PyObject *self) {
    py::object accounts = view_accounts(self);
    py::object values = values_of(accounts.ptr());
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    // The tuple starts with empty slots, and PyTuple_SET_ITEM takes over the reference it is
    // given, hence the release() below. An exception halfway is harmless, since freeing a tuple
    // skips slots still empty.
    py::tuple collections(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object positions = positions_of(PyList_GET_ITEM(values.ptr(), i));
        PyTuple_SET_ITEM(
            collections.ptr(), i,
            steal(PyObject_CallMethodNoArgs(positions.ptr(), KX_ID("items"))).release().ptr());
    }
    // Each account's items() result is one positional argument, in account order, so with no
    // accounts merge_dicts is called without arguments.
    py::object merged = steal(
        PyObject_Call(kx::host("kestrix.utils", "merge_dicts").ptr(), collections.ptr(), nullptr));
    // Order is settled here and not by the merge: the merged keys are copied into a list and
    // sorted, and the pairs are then built by looking up each id in turn.
    py::object ids =
        steal(PySequence_List(steal(PyObject_CallMethodNoArgs(merged.ptr(), KX_ID("keys"))).ptr()));
    if (PyList_Sort(ids.ptr()) < 0)
        throw py::error_already_set();
    Py_ssize_t count = PyList_GET_SIZE(ids.ptr());
    // Only an exact dict is read through the C lookup. A dict subclass or another mapping returned
    // by merge_dicts may define its own subscript, which the C lookup would bypass.
    bool plain = PyDict_CheckExact(merged.ptr());
    py::list pairs(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *id = PyList_GET_ITEM(ids.ptr(), i);
        py::object position;
        if (plain) {
            // This lookup returns null both for an absent key, with no error set, and for a
            // failure while hashing or comparing, with one set. The first case needs the KeyError
            // raised by hand, or an exception would be thrown with nothing behind it.
            PyObject *found = PyDict_GetItemWithError(merged.ptr(), id);
            if (!found) {
                if (!PyErr_Occurred())
                    PyErr_SetObject(PyExc_KeyError, id);
                throw py::error_already_set();
            }
            // The lookup lends its reference, so one is taken here to match the other branch,
            // where PyObject_GetItem returns a new one.
            position = borrow(found);
        } else {
            position = steal(PyObject_GetItem(merged.ptr(), id));
        }
        // PyTuple_Pack adds its own references to the id and the position, and the list slot takes
        // over the new pair, so nothing is left to release afterwards.
        PyList_SET_ITEM(pairs.ptr(), i, steal(PyTuple_Pack(2, id, position.ptr())).release().ptr());
    }
    return std::move(pairs);
}

// Whether an account holds `item` among its ids (equality, as the sorted id
// list would answer; an unhashable item is simply not held).
bool view_contains(PyObject *self, PyObject *item) {
    py::object accounts = view_accounts(self);
    py::object values = values_of(accounts.ptr());
    bool hashable = true;
    // Hashing once up front decides the route for every account. Only TypeError is read as
    // unhashable; any other exception from the item's __hash__ goes to the caller.
    if (PyObject_Hash(item) == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        hashable = false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        py::object positions = positions_of(PyList_GET_ITEM(values.ptr(), i));
        // Dict membership agrees with a scan of the keys as long as equal objects have equal
        // hashes, and avoids walking the ids. An unhashable item must take the scan, because
        // PyDict_Contains would raise for it.
        if (hashable && kx::dict_native(positions.ptr(), KX_ID("keys"))) {
            int rc = PyDict_Contains(positions.ptr(), item);
            if (rc < 0)
                throw py::error_already_set();
            if (rc)
                return true;
            continue;
        }
        py::object keys = steal(PyObject_CallMethodNoArgs(positions.ptr(), KX_ID("keys")));
        for (auto key : keys) {
            // PyObject_RichCompareBool counts identical objects as equal before it calls __eq__,
            // as Python's own list membership does, so an id that is not equal to itself is still
            // found by identity.
            int rc = PyObject_RichCompareBool(key.ptr(), item, Py_EQ);
            if (rc < 0)
                throw py::error_already_set();
            if (rc)
                return true;
        }
    }
    return false;
}

// Subscript: the position of the account that trades the instrument's kind
// (a fresh, uninserted one when that account does not hold it); None when
// the portfolio has no account of that kind.
py::object view_lookup(PyObject *self, PyObject *key) {
    // The environment maps the instrument to its account kind first, so an instrument it rejects
    // raises here, before any account is read.
    py::object kind =
        steal(PyObject_CallMethodOneArg(kx::environment().ptr(), KX_ID("get_account_type"), key));
    py::object accounts = view_accounts(self);
    // Names are matched by equality in account order instead of by a hash lookup, and the first
    // match decides; an exception raised by the comparison is passed on.
    auto found = [&](PyObject *name) {
        int rc = PyObject_RichCompareBool(name, kind.ptr(), Py_EQ);
        if (rc < 0)
            throw py::error_already_set();
        return rc == 1;
    };
    // Walking the dict in place spares building a list of pairs for each subscript.
    if (kx::dict_native(accounts.ptr(), KX_ID("items"))) {
        Py_ssize_t pos = 0;
        PyObject *name, *account;
        while (PyDict_Next(accounts.ptr(), &pos, &name, &account)) {
            // PyDict_Next lends its references, and the comparison below may run Python code that
            // drops the entry, so both objects are held for the length of the step.
            py::object hold_name = borrow(name), hold_account = borrow(account);
            if (found(name))
                return steal(PyObject_GetItem(positions_of(account).ptr(), key));
        }
        return py::none();
    }
    // A mapping with its own items() is read through a copied list, and each entry must unpack as
    // a name and an account.
    py::object pairs = items_of(accounts.ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        auto [name, account] = kx::unpack_pair(PyList_GET_ITEM(pairs.ptr(), i));
        if (found(name.ptr()))
            return steal(PyObject_GetItem(positions_of(account.ptr()).ptr(), key));
    }
    return py::none();
}

// The bound arguments begin with the instance itself, as the signature's self; the unnamed first
// parameter is not used. The same holds for the other methods here that take an argument array.
PyObject *view_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("__init__", {"self", "accounts"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        PyObject *self = a[0];
        PyObject *accounts = a[1];
        py::tuple no_items;
        // The base dict is initialised with no arguments, so the accounts do not become its
        // entries. That emptiness is what sends subscripts to __missing__; they are reached only
        // through the attribute set next.
        if (PyDict_Type.tp_init(self, no_items.ptr(), nullptr) < 0)
            throw py::error_already_set();
        kx::setattr(self, KX_ID("_accounts"), accounts);
        Py_RETURN_NONE;
    });
}

// Python calls this when a subscript on a dict subclass finds no entry in the dict's own storage.
// An entry stored in the base dict would be returned ahead of it and hide the account's position.
PyObject *view_missing(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("__missing__", {"self", "key"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        PyObject *self = a[0];
        PyObject *key = a[1];
        return give(view_lookup(self, key));
    });
}

// Registered with METH_O, so the instance arrives as the single argument, in the second parameter.
// The answer is a new list, not a live dict view: later changes to the accounts do not show in it.
PyObject *view_keys(PyObject *, PyObject *self) {
    return guard([&] { return give(collect_keys(self)); });
}

// This and produce_items have the plain function shape lazy_iter takes: the instance in, a new
// list out.
PyObject *produce_keys(PyObject *self) {
    return guard([&] { return give(collect_keys(self)); });
}

// Pairs come from the merged view, so iterating items() gives an id once where iterating the view
// itself gives it once per account holding it.
PyObject *produce_items(PyObject *self) {
    return guard([&] { return give(collect_items(self)); });
}

// Without an override, iteration would walk the base dict's own storage and yield nothing.
PyObject *view_iter(PyObject *, PyObject *self) {
    return guard([&] { return give(kx::lazy_iter(&produce_keys, self)); });
}

PyObject *view_items(PyObject *, PyObject *self) {
    return guard([&] { return give(kx::lazy_iter(&produce_items, self)); });
}

// Adds up the accounts' sizes without merging, so it agrees with keys(): accounts holding {A, B}
// and {B} give 3, while items() has 2 pairs.
PyObject *view_len(PyObject *, PyObject *self) {
    return guard([&] {
        py::object accounts = view_accounts(self);
        py::object values = values_of(accounts.ptr());
        Py_ssize_t total = 0;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
            // PyObject_Size reports failure as -1 with an exception set, which must be caught
            // before it is added to the total.
            Py_ssize_t n = PyObject_Size(positions_of(PyList_GET_ITEM(values.ptr(), i)).ptr());
            if (n < 0)
                throw py::error_already_set();
            total += n;
        }
        return PyLong_FromSsize_t(total);
    });
}

PyObject *view_contains_method(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("__contains__", {"self", "item"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        PyObject *self = a[0];
        PyObject *item = a[1];
        return give(py::bool_(view_contains(self, item)));
    });
}

// Shows the sorted ids alone, printed as a list such as ['A', 'B'], without reading any position.
PyObject *view_repr(PyObject *, PyObject *self) {
    return guard([&] { return give(steal(PyObject_Repr(collect_keys(self).ptr()))); });
}

// get, values, copy and == answer over the merged view, as keys, items and
// the subscript do (the empty base dict would answer None, [] and {}).
PyObject *view_get(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("get", {"self", "key", "default"}, 2);
        PyObject *a[3];
        sig.bind(args, nargs, kwnames, a);
        // Membership is tested first because the subscript can answer for an instrument that is
        // not held, with a fresh position or None, and the default would then not be reached.
        if (view_contains(a[0], a[1]))
            return give(view_lookup(a[0], a[1]));
        // An omitted default leaves its slot null, which stands for None; a default passed in is
        // returned as it is.
        return give(borrow(a[2] ? a[2] : Py_None));
    });
}

// Built from collect_items, so the positions follow the ids' ascending order and an id held by two
// accounts contributes one.
PyObject *view_values(PyObject *, PyObject *self) {
    return guard([&] {
        py::object pairs = collect_items(self);
        Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
        py::list positions(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *position = PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.ptr(), i), 1);
            // The pair keeps its own reference to the position and the list slot takes one over,
            // so a second reference is made for the slot.
            PyList_SET_ITEM(positions.ptr(), i, borrow(position).release().ptr());
        }
        return give(std::move(positions));
    });
}

// Pairs go in by ascending id, and a dict keeps insertion order, so the result iterates in that
// order too. It is a detached snapshot of the mapping, but its values are the same position
// objects, not copies.
py::dict merged_dict(PyObject *self) {
    py::object pairs = collect_items(self);
    py::dict result;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(pairs.ptr(), i);
        if (PyDict_SetItem(result.ptr(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0)
            throw py::error_already_set();
    }
    return result;
}

PyObject *view_copy(PyObject *, PyObject *self) {
    return guard([&] { return give(merged_dict(self)); });
}

// The merged mapping compared with another mapping (a view compares by its
// own merged mapping); NotImplemented for anything that is no mapping.
PyObject *view_compare(PyObject *self, PyObject *other, int op) {
    py::object mine = merged_dict(self);
    py::object theirs;
    py::object view_type = kx::host(KX_MODULE_PATH, "MixedPositions");
    // This test has to come before the dict test: a view is itself a dict subclass, and taken as a
    // plain dict it would be compared by its empty base storage. Classes derived from the view
    // pass as well.
    int is_view = PyObject_IsInstance(other, view_type.ptr());
    if (is_view < 0)
        throw py::error_already_set();
    if (is_view) {
        theirs = merged_dict(other);
    } else if (PyDict_Check(other)) {
        theirs = borrow(other);
    } else {
        // A mapping that is no dict is copied into one first, because a dict compared directly
        // with it would not look at its entries.
        py::object mapping_abc = kx::module("collections.abc").attr("Mapping");
        int is_mapping = PyObject_IsInstance(other, mapping_abc.ptr());
        if (is_mapping < 0)
            throw py::error_already_set();
        // NotImplemented lets Python try the other operand's comparison and then fall back to
        // identity, so view == 5 ends as False instead of raising.
        if (!is_mapping)
            return give(borrow(Py_NotImplemented));
        theirs = steal(PyDict_New());
        if (PyDict_Merge(theirs.ptr(), other, 1) < 0)
            throw py::error_already_set();
    }
    // Both sides are dicts by now, so == asks for the same ids with equal positions, whatever
    // their order; op carries == or != through unchanged.
    return give(steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), op)));
}

PyObject *view_eq(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("__eq__", {"self", "other"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        PyObject *self = a[0];
        PyObject *other = a[1];
        return view_compare(self, other, Py_EQ);
    });
}

// Needed beside __eq__: dict has its own __ne__, which a subclass inherits and which would compare
// the empty base storage.
PyObject *view_ne(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("__ne__", {"self", "other"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        PyObject *self = a[0];
        PyObject *other = a[1];
        return view_compare(self, other, Py_NE);
    });
}

// ---------------------------------------------------------------------------
// Portfolio

py::object accounts_of(PyObject *self) { return kx::getattr(self, KX_ID("_accounts")); }

// Sum of one figure over the accounts in their order, from the integer 0;
// with `missing_is_zero` an account without the attribute counts 0.
py::object sum_accounts(PyObject *self, PyObject *name, bool missing_is_zero = false) {
    // The accounts are read afresh on each call and no total is kept, so a change in an account
    // shows in the next read.
    py::object accounts = accounts_of(self);
    py::object values = values_of(accounts.ptr());
    // Starting from the integer lets the accounts' own number type decide the result: 0 + 100.5 +
    // 20 gives the float 120.5. With no accounts the answer is the integer 0.
    py::object total = py::int_(0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        PyObject *value = PyObject_GetAttr(PyList_GET_ITEM(values.ptr(), i), name);
        if (!value) {
            // Only AttributeError is forgiven, and only on request. That includes one raised
            // inside the account's own property, since Python reports both in the same way.
            if (missing_is_zero && PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                continue;
            }
            throw py::error_already_set();
        }
        // The addition is Python's, so values that cannot be added raise TypeError, and float
        // rounding follows the account order. steal takes over the reference returned by the
        // attribute read.
        total = total + kx::steal(value);
    }
    return total;
}

// Generates one getter per figure; the field name is both what is read from the accounts and, in
// the class below, the name of the portfolio's property.
#define KX_SUM_PROPERTY(fn, field, missing_is_zero)                                                \
    PyObject *fn(PyObject *, PyObject *self) {                                                     \
        return guard([&] { return give(sum_accounts(self, KX_ID(field), missing_is_zero)); });     \
    }
// dividend_receivable alone passes true, so an account lacking it is skipped; an account lacking
// one of the other figures makes that figure raise.
KX_SUM_PROPERTY(portfolio_total_value, "total_value", false)
KX_SUM_PROPERTY(portfolio_cash, "cash", false)
KX_SUM_PROPERTY(portfolio_dividend_receivable, "dividend_receivable", true)
KX_SUM_PROPERTY(portfolio_transaction_cost, "transaction_cost", false)
KX_SUM_PROPERTY(portfolio_market_value, "market_value", false)
KX_SUM_PROPERTY(portfolio_frozen_cash, "frozen_cash", false)
#undef KX_SUM_PROPERTY

#define KX_FIELD_PROPERTY(fn, field)                                                               \
    PyObject *fn(PyObject *, PyObject *self) { return PyObject_GetAttr(self, KX_ID(field)); }
KX_FIELD_PROPERTY(portfolio_accounts, "_accounts")
KX_FIELD_PROPERTY(portfolio_start_date, "_start_date")
KX_FIELD_PROPERTY(portfolio_units, "_units")
KX_FIELD_PROPERTY(portfolio_static_unit_net_value, "_static_unit_net_value")
KX_FIELD_PROPERTY(portfolio_starting_cash, "units")
KX_FIELD_PROPERTY(portfolio_portfolio_value, "total_value")
#undef KX_FIELD_PROPERTY

py::object account_named(PyObject *self, PyObject *name) {
    py::object accounts = accounts_of(self);
    // Both routes answer None for an absent name: the C lookup by the substitution below, a host
    // mapping through its own get().
    if (kx::dict_native(accounts.ptr(), KX_ID("get"))) {
        PyObject *account = PyDict_GetItemWithError(accounts.ptr(), name);
        if (!account && PyErr_Occurred())
            throw py::error_already_set();
        return borrow(account ? account : Py_None);
    }
    return steal(PyObject_CallMethodOneArg(accounts.ptr(), KX_ID("get"), name));
}

// An absent account gives None here, whereas order() subscripts the accounts mapping.
PyObject *portfolio_stock_account(PyObject *, PyObject *self) {
    return guard([&] { return give(account_named(self, KX_ID("STOCK"))); });
}

PyObject *portfolio_future_account(PyObject *, PyObject *self) {
    return guard([&] { return give(account_named(self, KX_ID("FUTURE"))); });
}

// Total value over units: 1,200,000 over 1,000,000 units is 1.2. The total is read as an attribute
// of self, so a derived class that redefines total_value is followed; zero units raise
// ZeroDivisionError for ordinary numbers.
PyObject *portfolio_unit_net_value(PyObject *, PyObject *self) {
    return guard([&] {
        return give(kx::getattr(self, KX_ID("total_value")) / kx::getattr(self, KX_ID("_units")));
    });
}

PyObject *portfolio_daily_pnl(PyObject *, PyObject *self) {
    return guard([&] {
        return give(kx::getattr(self, KX_ID("total_value")) -
                    kx::getattr(self, KX_ID("_static_unit_net_value")) *
                        kx::getattr(self, KX_ID("units")));
    });
}

PyObject *portfolio_daily_returns(PyObject *, PyObject *self) {
    return guard([&] {
        py::object base = kx::getattr(self, KX_ID("_static_unit_net_value"));
        py::object zero = py::int_(0);
        // A zero base would make the division below raise, so the return is reported as the
        // integer 0.
        if (base.equal(zero))
            return give(std::move(zero));
        // The ratio to the static value less 1: 1.2 over 1.25 is 0.96, a return of -0.04.
        return give(kx::getattr(self, KX_ID("unit_net_value")) / base - py::int_(1));
    });
}

PyObject *portfolio_total_returns(PyObject *, PyObject *self) {
    return guard([&] { return give(kx::getattr(self, KX_ID("unit_net_value")) - py::int_(1)); });
}

// Scales the total return by the units, so 1.2 with 1,000,000 units gives 200,000. Like
// total_returns, it measures from a unit net value of 1.
PyObject *portfolio_pnl(PyObject *, PyObject *self) {
    return guard([&] {
        return give((kx::getattr(self, KX_ID("unit_net_value")) - py::int_(1)) *
                    kx::getattr(self, KX_ID("units")));
    });
}

// The unit net value raised to 365 / (calendar days since the start + 1),
// minus 1. A start date with a time of day counts by its date; a negative
// unit net value has no real annualised figure and gives NaN.
PyObject *portfolio_annualized_returns(PyObject *, PyObject *self) {
    return guard([&] {
        py::object current = kx::environment().attr("trading_dt").attr("date")();
        py::object start = kx::getattr(self, KX_ID("_start_date"));
        kx::dates::refuse_nat(start, "start_date"); // NaT would give NaN
        py::module_ datetime = kx::module("datetime");
        // datetime is a subclass of date, but Python refuses to subtract one from the other. Since
        // the current day is already a bare date, a start with a time must be reduced to match.
        int has_time = PyObject_IsInstance(start.ptr(), datetime.attr("datetime").ptr());
        if (has_time < 0)
            throw py::error_already_set();
        if (has_time)
            start = start.attr("date")();
        py::object days = (current - start).attr("days");
        py::object year = kx::module("kestrix.const").attr("DAYS_CNT").attr("DAYS_A_YEAR");
        // The added day keeps the divisor at 1 when the current day is the start day. If 72 days
        // have passed, the exponent is 365 / 73 = 5, and a unit net value of 1.02 annualises to
        // 1.02 ** 5 - 1, about 0.104.
        py::object exponent = year / steal(PyNumber_Float((days + py::int_(1)).ptr()));
        py::object unit = kx::getattr(self, KX_ID("unit_net_value"));
        py::object grown = steal(PyNumber_Power(unit.ptr(), exponent.ptr(), Py_None));
        // Python answers with a complex number when a negative float is raised to a fractional
        // power, so the result's type is what is tested. A unit net value of 0 stays real and
        // gives -1.
        if (PyComplex_Check(grown.ptr()))
            return PyFloat_FromDouble(std::nan(""));
        return give(grown - py::int_(1));
    });
}

PyObject *portfolio_positions(PyObject *, PyObject *self) {
    return guard([&] {
        // The view is made on first use and kept, so later reads return the same object. The test
        // is for None and not for truth, because a view with no positions has length 0 and counts
        // as false.
        py::object view = kx::getattr(self, KX_ID("_mixed_positions"));
        if (view.is_none()) {
            // The view receives the accounts mapping itself, so accounts changed inside that
            // mapping show through. Binding _accounts to another mapping would leave a view
            // already made on the old one.
            view = kx::host(KX_MODULE_PATH, "MixedPositions")(accounts_of(self));
            kx::setattr(self, KX_ID("_mixed_positions"), view);
        }
        return give(std::move(view));
    });
}

PyObject *portfolio_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig(
            "__init__",
            {"self", "start_date", "static_unit_net_value", "units", "accounts", "register_event"},
            5);
        PyObject *a[6];
        // The first five arguments are required; register_event may be left out, and its slot is
        // then null.
        sig.bind(args, nargs, kwnames, a);
        PyObject *self = a[0];
        kx::setattr(self, KX_ID("_start_date"), a[1]);
        kx::setattr(self, KX_ID("_static_unit_net_value"), a[2]);
        kx::setattr(self, KX_ID("_units"), a[3]);
        kx::setattr(self, KX_ID("_accounts"), a[4]);
        // None marks the view as not built yet; the positions getter reads this attribute, so it
        // has to exist before the first read.
        kx::setattr(self, KX_ID("_mixed_positions"), py::none());
        // Registration is the default: omitted or true registers, false skips it. It comes last so
        // that the fields are in place once the listener can be called, and goes through self so
        // that a derived class's register_event is used.
        if (!a[5] || kx::truth(a[5]))
            steal(PyObject_CallMethodNoArgs(self, KX_ID("register_event")));
        Py_RETURN_NONE;
    });
}

PyObject *portfolio_register_event(PyObject *, PyObject *self) {
    return guard([&] {
        py::object bus = kx::environment().attr("event_bus");
        py::object event = kx::module("kestrix.events").attr("EVENT").attr("PRE_BEFORE_TRADING");
        // The listener is the method bound to this portfolio. Putting it in front makes the static
        // value roll over before listeners already registered for the event run, so they see daily
        // figures measured from the new base.
        bus.attr("prepend_listener")(event, kx::getattr(self, KX_ID("_pre_before_trading")));
        Py_RETURN_NONE;
    });
}

PyObject *portfolio_pre_before_trading(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("_pre_before_trading", {"self", "event"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        PyObject *self = a[0];
        // Takes the current unit net value as the base for the day. Right afterwards daily_returns
        // is 0, unless the value itself is 0, and daily_pnl is 0 up to rounding; both then move
        // with the accounts. The event argument is not used.
        kx::setattr(self, KX_ID("_static_unit_net_value"),
                    kx::getattr(self, KX_ID("unit_net_value")));
        Py_RETURN_NONE;
    });
}

PyObject *portfolio_order(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("order",
                                       {"self", "order_book_id", "quantity", "style", "target"}, 4);
        PyObject *a[5];
        sig.bind(args, nargs, kwnames, a);
        py::object kind = steal(
            PyObject_CallMethodOneArg(kx::environment().ptr(), KX_ID("get_account_type"), a[1]));
        // Subscripting raises when there is no account of that kind, KeyError for a plain dict, so
        // an order cannot be dropped silently; the positions view answers None in the same case.
        py::object account = steal(PyObject_GetItem(accounts_of(a[0]).ptr(), kind.ptr()));
        // The account comes first because the method call takes its receiver from slot 0. The
        // target is passed on in every case, as False when the caller left it out.
        PyObject *call[] = {account.ptr(), a[1], a[2], a[3], a[4] ? a[4] : Py_False};
        // The count of 5 includes the receiver. The offset flag lets Python overwrite slot 0 for
        // the duration of the call, which is fine because the array is local and account holds the
        // reference separately. The account's return value goes back unchanged.
        return PyObject_VectorcallMethod(KX_ID("order"), call, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr);
    });
}

PyObject *portfolio_get_state(PyObject *, PyObject *self) {
    return guard([&] {
        // The keys written here are the ones set_state asks for, so the two methods must change
        // together. The static value is saved because it cannot be worked out from the accounts;
        // the unit net value is not, since it can.
        py::dict state;
        state["start_date"] = kx::getattr(self, KX_ID("_start_date"));
        state["static_unit_net_value"] = kx::getattr(self, KX_ID("_static_unit_net_value"));
        state["units"] = kx::getattr(self, KX_ID("_units"));
        py::dict accounts;
        py::object pairs = items_of(accounts_of(self).ptr());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
            auto [name, account] = kx::unpack_pair(PyList_GET_ITEM(pairs.ptr(), i));
            // Each account supplies its own state, stored under its name and otherwise left alone;
            // set_state hands the same value back to the account of that name.
            accounts[name] = account.attr("get_state")();
        }
        state["accounts"] = accounts;
        // jsonpickle turns the dict into JSON text, tagging objects such as dates so that they
        // decode to their own type, and the text is then encoded into the bytes returned.
        py::object text = kx::module("jsonpickle").attr("encode")(state);
        return give(text.attr("encode")("utf-8"));
    });
}

PyObject *portfolio_set_state(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("set_state", {"self", "state"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        PyObject *self = a[0];
        PyObject *state = a[1];
        // Undoes get_state's two steps in reverse, so the argument must be bytes, or another
        // object with a decode method.
        py::object text = borrow(state).attr("decode")("utf-8");
        py::object d = kx::module("jsonpickle").attr("decode")(text);
        // The whole state is checked before anything is set: a missing key or
        // an account the portfolio does not hold raises and changes nothing.
        auto get = [&](const char *key) {
            // The subscript raises KeyError for an absent entry, and it runs for all four keys
            // ahead of the first assignment.
            return steal(PyObject_GetItem(d.ptr(), py::str(key).ptr()));
        };
        py::object start_date = get("start_date");
        py::object static_unit_net_value = get("static_unit_net_value");
        py::object units = get("units");
        py::object saved = items_of(get("accounts").ptr());
        py::object accounts = accounts_of(self);
        // Each account is paired with its saved state here and restored only after the loop, so an
        // unknown name late in the list cannot leave earlier accounts already changed.
        std::vector<std::pair<py::object, py::object>> restores;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(saved.ptr()); ++i) {
            auto [name, account_state] = kx::unpack_pair(PyList_GET_ITEM(saved.ptr(), i));
            // The saved names must exist in the portfolio, but not the other way round: an account
            // that the saved state does not mention keeps its present state.
            py::object account = steal(PyObject_GetItem(accounts.ptr(), name.ptr()));
            restores.emplace_back(std::move(account), std::move(account_state));
        }
        // The private fields are written because the public names are getters. The accounts
        // mapping is left in place, so a positions view handed out earlier goes on reading the
        // restored accounts.
        kx::setattr(self, KX_ID("_start_date"), start_date);
        kx::setattr(self, KX_ID("_static_unit_net_value"), static_unit_net_value);
        kx::setattr(self, KX_ID("_units"), units);
        // Accounts are restored in the order in which they were saved, each by its own set_state.
        for (auto &restore : restores)
            restore.first.attr("set_state")(restore.second);
        Py_RETURN_NONE;
    });
}

} // namespace

KX_MODULE(m) {
    m.doc() = "The portfolio over the strategy's accounts and its merged positions view.";
    // Loaded with the module so the first save does not pay for the import.
    m.attr("jsonpickle") = kx::module("jsonpickle");
    // Importing these with the module makes a failure show at load time instead of at the first
    // event registration or annualised figure.
    kx::module("kestrix.const");
    kx::module("kestrix.events");
    py::object property_repr = kx::module("kestrix.utils.repr").attr("property_repr");
    py::handle type_meta = reinterpret_cast<PyObject *>(&PyType_Type);
    py::handle dict_type = reinterpret_cast<PyObject *>(&PyDict_Type);
    py::handle object_type = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    using kx::cmethod;
    using kx::cproperty;

    // dict's own versions of these methods read its internal storage, which stays empty here, so
    // each reading method has to be replaced. A further dict method that reads entries needs an
    // override too, or it answers for an empty dict.
    m.attr("MixedPositions") =
        kx::ClassBuilder(type_meta, "MixedPositions", py::make_tuple(dict_type), KX_MODULE_PATH)
            .doc("The positions of every account of the portfolio as one mapping, in ascending "
                 "id order; it stores nothing and reads the accounts at every call.")
            .attr("__init__", cmethod("__init__", &view_init))
            .attr("__missing__", cmethod("__missing__", &view_missing))
            .attr("keys", cmethod("keys", &view_keys, METH_O, "Every account's ids, sorted."))
            .attr("__iter__", cmethod("__iter__", &view_iter, METH_O))
            .attr("__len__", cmethod("__len__", &view_len, METH_O))
            .attr("__contains__", cmethod("__contains__", &view_contains_method))
            .attr("items", cmethod("items", &view_items, METH_O,
                                   "(id, position) pairs of the merged accounts, sorted by id."))
            .attr("__repr__", cmethod("__repr__", &view_repr, METH_O))
            .attr("get", cmethod("get", &view_get,
                                 "get(key, default=None): the position under key when an "
                                 "account holds it, else default."))
            .attr("values", cmethod("values", &view_values, METH_O,
                                    "The positions of items(), in its order, as a list."))
            .attr("copy", cmethod("copy", &view_copy, METH_O,
                                  "A plain dict of the merged (id, position) pairs."))
            .attr("__eq__", cmethod("__eq__", &view_eq))
            .attr("__ne__", cmethod("__ne__", &view_ne))
            .finish();

    // Most names map straight to the getters above. starting_cash answers with units, which equals
    // the opening cash when a unit starts at 1, and portfolio_value repeats total_value.
    // _pre_before_trading must stay an attribute, because register_event looks it up by name.
    m.attr("Portfolio") =
        kx::ClassBuilder(type_meta, "Portfolio", py::make_tuple(object_type), KX_MODULE_PATH)
            .doc("The strategy's accounts keyed by account-kind name, measured in units.")
            .attr("__repr__", property_repr)
            .attr("__init__", cmethod("__init__", &portfolio_init))
            .attr("register_event", cmethod("register_event", &portfolio_register_event, METH_O,
                                            "Puts the day-start listener first on "
                                            "PRE_BEFORE_TRADING."))
            .attr("order", cmethod("order", &portfolio_order,
                                   "order(order_book_id, quantity, style, target=False)\n\n"
                                   "Hands the order to the account of the instrument's kind."))
            .attr("get_state", cmethod("get_state", &portfolio_get_state, METH_O,
                                       "The portfolio's state as bytes."))
            .attr("set_state", cmethod("set_state", &portfolio_set_state,
                                       "Restores the portfolio from get_state's bytes."))
            .attr("_pre_before_trading",
                  cmethod("_pre_before_trading", &portfolio_pre_before_trading))
            .attr("accounts", cproperty("accounts", &portfolio_accounts, "[dict] 账户字典"))
            .attr("stock_account",
                  cproperty("stock_account", &portfolio_stock_account, "[StockAccount] 股票账户"))
            .attr("future_account", cproperty("future_account", &portfolio_future_account,
                                              "[FutureAccount] 期货账户"))
            .attr("start_date", cproperty("start_date", &portfolio_start_date,
                                          "[datetime.datetime] 策略投资组合的开始日期"))
            .attr("units", cproperty("units", &portfolio_units, "[float] 份额"))
            .attr("unit_net_value",
                  cproperty("unit_net_value", &portfolio_unit_net_value, "[float] 实时净值"))
            .attr("static_unit_net_value",
                  cproperty("static_unit_net_value", &portfolio_static_unit_net_value))
            .attr("daily_pnl", cproperty("daily_pnl", &portfolio_daily_pnl, "[float] 当日盈亏"))
            .attr("daily_returns", cproperty("daily_returns", &portfolio_daily_returns,
                                             "[float] 当前最新一天的日收益"))
            .attr("total_returns",
                  cproperty("total_returns", &portfolio_total_returns, "[float] 累计收益率"))
            .attr("annualized_returns",
                  cproperty("annualized_returns", &portfolio_annualized_returns,
                            "[float] 累计年化收益率"))
            .attr("total_value", cproperty("total_value", &portfolio_total_value, "[float]总权益"))
            .attr("portfolio_value",
                  cproperty("portfolio_value", &portfolio_portfolio_value, "[Deprecated] 总权益"))
            .attr("positions", cproperty("positions", &portfolio_positions, "[dict] 持仓"))
            .attr("cash", cproperty("cash", &portfolio_cash, "[float] 可用资金"))
            .attr("dividend_receivable",
                  cproperty("dividend_receivable", &portfolio_dividend_receivable))
            .attr("transaction_cost", cproperty("transaction_cost", &portfolio_transaction_cost))
            .attr("market_value",
                  cproperty("market_value", &portfolio_market_value, "[float] 市值"))
            .attr("pnl", cproperty("pnl", &portfolio_pnl))
            .attr("starting_cash", cproperty("starting_cash", &portfolio_starting_cash))
            .attr("frozen_cash", cproperty("frozen_cash", &portfolio_frozen_cash))
            .finish();
}
