// kestrix.model.ledgerroot: the base of the host's account classes. It keeps
// what every account has (positions, total and frozen cash, transaction cost,
// backward trade set) and answers the available cash and the market value;
// `order` stays abstract, so only the host's concrete accounts can be made.
#include "common/capi.h"
#include "common/pyclass.h"
#include "kestrix/model/abandoned.h"

namespace {

using kx::borrow;
using kx::give;
using kx::guard;
using kx::steal;

// The bound `self` arrives among `args` and is matched by name like the other arguments. The
// fields are stored first and `register_event` runs last, so an override of it already finds
// positions, cash, trade set and cost in place.
PyObject *account_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig(
            "__init__", {"self", "total_cash", "positions", "backward_trade_set", "register_event"},
            3);
        // Slots 3 and 4 stay null when the caller leaves out the optional arguments, so they are
        // tested for null before use. The first three are required.
        PyObject *a[5];
        sig.bind(args, nargs, kwnames, a);
        PyObject *self = a[0];
        // An integer 0, not 0.0, seeds both frozen cash and transaction cost. Sharing one object
        // is harmless because Python integers are immutable.
        py::object zero = py::int_(0);
        kx::setattr(self, KX_ID("_positions"), a[2]);
        kx::setattr(self, KX_ID("_frozen_cash"), zero);
        kx::setattr(self, KX_ID("_total_cash"), a[1]);
        // Each account left without a set gets its own: one shared default
        // would carry the trades of one account (or run) into every other.
        if (a[3] && a[3] != Py_None)
            kx::setattr(self, KX_ID("_backward_trade_set"), a[3]);
        else
            kx::setattr(self, KX_ID("_backward_trade_set"), steal(PySet_New(nullptr)));
        kx::setattr(self, KX_ID("_transaction_cost"), zero);
        // An omitted flag counts as true, and the null test must come first because `kx::truth`
        // needs an object. `steal` takes over the reference to the call's result, which is then
        // dropped.
        if (!a[4] || kx::truth(a[4]))
            steal(PyObject_CallMethodNoArgs(self, KX_ID("register_event")));
        Py_RETURN_NONE;
    });
}

// Hands out the stored container itself as a new reference, not a copy, so a caller that changes
// it changes the account.
PyObject *account_positions(PyObject *, PyObject *self) {
    return PyObject_GetAttr(self, KX_ID("_positions"));
}

PyObject *account_frozen_cash(PyObject *, PyObject *self) {
    return PyObject_GetAttr(self, KX_ID("_frozen_cash"));
}

PyObject *account_transaction_cost(PyObject *, PyObject *self) {
    return PyObject_GetAttr(self, KX_ID("_transaction_cost"));
}

// Computed at every read with Python subtraction, so the operands decide the number type: 100000
// total with 2500 frozen gives 97500. The result is not clamped and goes negative when more is
// frozen than held.
PyObject *account_cash(PyObject *, PyObject *self) {
    return guard([&] {
        return give(kx::getattr(self, KX_ID("_total_cash")) -
                    kx::getattr(self, KX_ID("_frozen_cash")));
    });
}

// Sum of market_value over the container's own values (the positions it only
// caches for reads of absent keys do not count), from the integer 0.
PyObject *account_market_value(PyObject *, PyObject *self) {
    return guard([&] {
        py::object positions = kx::getattr(self, KX_ID("_positions"));
        py::object total = py::int_(0);
        // Adds with Python's `+` and rebinds `total`: market values 1200.0 and 300.5 take it from
        // 0 to 1200.0 to 1500.5. With no positions the answer stays the integer 0. A position that
        // raises ends the whole read, so no partial sum is returned.
        auto add = [&](PyObject *position) {
            total = total + kx::getattr(position, KX_ID("market_value"));
        };
        // Only a container that passes this test for `values` is read directly through the dict
        // API. Any other is asked through its own `values()` method, so an override decides what
        // is counted.
        if (kx::dict_native(positions.ptr(), KX_ID("values"))) {
            // A position's market_value is host code that may touch the
            // container: walk a snapshot of the values.
            py::object values = steal(PyDict_Values(positions.ptr()));
            // The size can be read once and the items borrowed, because the list belongs to this
            // call and keeps every position alive while host code runs.
            Py_ssize_t n = PyList_GET_SIZE(values.ptr());
            for (Py_ssize_t i = 0; i < n; ++i)
                add(PyList_GET_ITEM(values.ptr(), i));
        } else {
            // Walked with Python's iterator protocol, so `values()` may return any iterable, not
            // just a list.
            py::object values = steal(PyObject_CallMethodNoArgs(positions.ptr(), KX_ID("values")));
            for (auto position : values)
                add(position.ptr());
        }
        return give(std::move(total));
    });
}

// Stands behind `type` and `total_value`, which a concrete account has to override with its own.
PyObject *not_implemented_getter(PyObject *, PyObject *) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

// A deprecated property: warns at every read and answers 0.
template <const char *Label> py::object abandoned_zero(py::object) {
    // The label is a template argument, so each property gets its own plain function with no
    // captured state.
    kx::model::warn_abandoned("[abandon] {} is no longer used.", Label);
    return py::int_(0);
}

// These are named arrays because a string literal cannot be a template argument, while an array
// with static storage can.
constexpr char kStartingCash[] = "account.starting_cash";
constexpr char kDailyReturns[] = "account.daily_returns";
constexpr char kTotalReturns[] = "account.total_returns";
constexpr char kPnl[] = "account.pnl";

} // namespace

KX_MODULE(m) {
    m.doc() = "The base of account classes.";
    m.attr("six") = kx::module("six");
    py::object AbstractAccount = kx::module("kestrix.interface").attr("AbstractAccount");
    py::object property_repr = kx::module("kestrix.utils.repr").attr("property_repr");
    using py::arg;

    // These names repeat the five deprecated properties defined on the class below; a change to
    // one list needs the same change in the other.
    py::list abandoned;
    for (const char *name :
         {"portfolio_value", "starting_cash", "daily_returns", "total_returns", "pnl"})
        abandoned.append(name);
    const char *replaced = "[已弃用] 请使用 total_value";

    // The metaclass is taken from AbstractAccount itself, so the new class is built by the same
    // metaclass as its base and the two cannot conflict.
    m.attr("BaseAccount") =
        kx::ClassBuilder(py::type::of(AbstractAccount), "BaseAccount",
                         py::make_tuple(AbstractAccount), KX_MODULE_PATH)
            .doc("Base of the host's account classes.")
            .attr("__abandon_properties__", abandoned)
            .attr("AGGRESSIVE_UPDATE_LAST_PRICE", py::bool_(false))
            .attr("__repr__", property_repr)
            .attr("__init__", kx::cmethod("__init__", &account_init))
            .def_not_implemented("register_event", "注册事件", arg("self"))
            .def_not_implemented(
                "fast_forward",
                "同步账户信息至最新状态\n\n:param orders: 订单列表，主要用来计算冻结资金；为 None "
                "时不计算冻结资金\n:param trades: 成交列表，基于当前持仓推算出最新的持仓",
                arg("self"), arg("orders"), arg("trades") = py::list())
            .attr("type", kx::cproperty("type", &not_implemented_getter, "[str] 账户类型"))
            .attr("total_value",
                  kx::cproperty("total_value", &not_implemented_getter, "[float] 总权益"))
            .def_not_implemented("get_state", "The data to persist for this account.", arg("self"))
            .def_not_implemented("set_state", "Restores the account from persisted data.",
                                 arg("self"), arg("state"))
            .attr("positions", kx::cproperty("positions", &account_positions, "[dict] 持仓"))
            .attr("frozen_cash",
                  kx::cproperty("frozen_cash", &account_frozen_cash, "[float] 冻结资金"))
            .attr("cash", kx::cproperty("cash", &account_cash, "[float] 可用资金"))
            .attr("market_value",
                  kx::cproperty("market_value", &account_market_value, "[float] 市值"))
            .attr("transaction_cost",
                  kx::cproperty("transaction_cost", &account_transaction_cost, "[float] 总费用"))
            .def_property(
                "portfolio_value",
                [](py::object self) {
                    // The warning goes out before the value is read, so it appears even when
                    // `total_value` then raises.
                    kx::model::warn_abandoned("[abandon] {} is no longer used.",
                                              "account.portfolio_value");
                    // Looked up through the instance, so a concrete account's own `total_value`
                    // answers. Unlike the other deprecated properties, this one still gives a real
                    // figure instead of 0.
                    return py::object(self.attr("total_value"));
                },
                replaced)
            .def_property("starting_cash", &abandoned_zero<kStartingCash>, replaced)
            .def_property("daily_returns", &abandoned_zero<kDailyReturns>, replaced)
            .def_property("total_returns", &abandoned_zero<kTotalReturns>, replaced)
            .def_property("pnl", &abandoned_zero<kPnl>, replaced)
            .finish();
}
