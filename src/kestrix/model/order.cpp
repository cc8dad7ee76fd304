// kestrix.model.order: one order of a strategy (what it was made with, its
// status and its fills) and the order styles that decide its type and frozen
// price. Orders are made and filled for every trade, so the members are plain
// CPython descriptors over the C++ record; the arithmetic keeps Python's
// number semantics (integer 0 stays an integer, division is true division,
// numpy scalars pass through).
#include "common/capi.h"
#include "common/cpython.h"
#include "common/pyclass.h"
#include "kestrix/model/records.h"

namespace {

using kx::borrow;
using kx::give;
using kx::guard;
using kx::steal;
using kx::model::OrderRecord;
using kx::model::TradeRecord;
using F = OrderRecord::Field;

// Objects taken when the module loads and kept for the process (enumeration
// members and our own classes never go away while the interpreter runs).
struct Loaded {
    PyObject *PENDING_NEW, *ACTIVE, *PENDING_CANCEL, *FILLED, *REJECTED, *CANCELLED;
    PyObject *LIMIT, *MARKET;
    PyObject *ORDER_STATUS, *ORDER_TYPE, *SIDE, *POSITION_EFFECT;
    PyObject *LimitOrder;     // our LimitOrder class
    PyObject *limit_price_fn; // the get_limit_price that LimitOrder defines
    PyObject *id_gen_fn;      // the order_id_gen that Order defines
    PyTypeObject *order_type; // Order
    PyObject *zero, *fzero;   // 0 and 0.0
};
Loaded L;

PyObject *keep(py::handle value) { return value.inc_ref().ptr(); }

const char *const kFieldNames[OrderRecord::N] = {
    "_order_id",      "_secondary_order_id", "_calendar_dt", "_trading_dt",
    "_order_book_id", "_quantity",           "_side",        "_position_effect",
    "_message",       "_filled_quantity",    "_status",      "_frozen_price",
    "_type",          "_transaction_cost",   "_avg_price"};
const char *const kStateKeys[OrderRecord::N] = {
    "order_id",      "secondary_order_id", "calendar_dt", "trading_dt",
    "order_book_id", "quantity",           "side",        "position_effect",
    "message",       "filled_quantity",    "status",      "frozen_price",
    "type",          "transaction_cost",   "avg_price"};

OrderRecord &rec(PyObject *self) { return kx::pybind_self<OrderRecord>(self); }

bool equals(PyObject *a, PyObject *b) {
    int rc = PyObject_RichCompareBool(a, b, Py_EQ);
    if (rc < 0)
        throw py::error_already_set();
    return rc == 1;
}

// An unset status (a bare Order) counts as final, like FILLED or CANCELLED.
bool is_final(const OrderRecord &o) {
    PyObject *s = o.f[F::STATUS].ptr();
    return !(equals(s, L.PENDING_NEW) || equals(s, L.ACTIVE) || equals(s, L.PENDING_CANCEL));
}

void warn_user(const py::object &text) {
    kx::host("kestrix.utils.logger", "user_system_log").attr("warn")(text);
}

py::object enum_to_str(py::handle v) { return steal(PyObject_GetAttr(v.ptr(), KX_ID("name"))); }

py::object str_to_enum(py::handle enum_class, py::handle s) {
    py::object members = steal(PyObject_GetAttr(enum_class.ptr(), KX_ID("__members__")));
    return steal(PyObject_GetItem(members.ptr(), s.ptr()));
}

PyObject *order_id_gen(PyObject *cls, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        if (nargs || kwnames)
            throw py::type_error("order_id_gen() takes no arguments");
        return give(kx::model::draw_id(cls, KX_ID("_order_id_gen")));
    });
}

// ---------------------------------------------------------------------------
// Factory.

py::object limit_price_of(PyObject *style) {
    // LimitOrder's own get_limit_price answers its attribute: read it without
    // the call unless a subclass or the instance replaced the method.
    if (kx::cpython::type_lookup(Py_TYPE(style), KX_ID("get_limit_price")) == L.limit_price_fn) {
        PyObject *dict = kx::cpython::instance_dict(style);
        if (dict && !PyDict_GetItemWithError(dict, KX_ID("get_limit_price"))) {
            if (PyErr_Occurred())
                throw py::error_already_set();
            return steal(PyObject_GetAttr(style, KX_ID("limit_price")));
        }
    }
    return steal(PyObject_CallMethodNoArgs(style, KX_ID("get_limit_price")));
}

PyObject *order_from_create(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig(
            "__from_create__", {"order_book_id", "quantity", "side", "style", "position_effect"},
            5);
        PyObject *a[5];
        sig.bind(args, nargs, kwnames, a);
        py::object env = kx::environment();
        py::object inst;
        bool plain = cls == reinterpret_cast<PyObject *>(L.order_type);
        if (plain)
            inst = kx::new_instance<OrderRecord>();
        else
            inst = steal(PyObject_CallNoArgs(cls));
        if (!PyObject_TypeCheck(inst.ptr(), L.order_type))
            throw py::type_error("__from_create__: the class made no Order");
        OrderRecord &o = rec(inst.ptr());
        // The draw goes through the order, so a subclass's or a replaced
        // order_id_gen is used; Order's own is run without the method call.
        bool own_draw =
            plain && kx::cpython::type_lookup(L.order_type, KX_ID("order_id_gen")) == L.id_gen_fn;
        o.f[F::ORDER_ID] =
            own_draw ? kx::model::draw_id(cls, KX_ID("_order_id_gen"))
                     : steal(PyObject_CallMethodNoArgs(inst.ptr(), KX_ID("order_id_gen")));
        o.f[F::CALENDAR_DT] = steal(PyObject_GetAttr(env.ptr(), KX_ID("calendar_dt")));
        o.f[F::TRADING_DT] = steal(PyObject_GetAttr(env.ptr(), KX_ID("trading_dt")));
        o.f[F::QUANTITY] = borrow(a[1]);
        o.f[F::ORDER_BOOK_ID] = borrow(a[0]);
        o.f[F::SIDE] = borrow(a[2]);
        o.f[F::POSITION_EFFECT] = borrow(a[4]);
        o.f[F::MESSAGE] = steal(PyUnicode_New(0, 0));
        o.f[F::FILLED_QUANTITY] = borrow(L.zero);
        o.f[F::STATUS] = borrow(L.PENDING_NEW);
        int limit = PyObject_IsInstance(a[3], L.LimitOrder);
        if (limit < 0)
            throw py::error_already_set();
        if (limit) {
            o.f[F::FROZEN_PRICE] = limit_price_of(a[3]);
            o.f[F::TYPE] = borrow(L.LIMIT);
        } else {
            o.f[F::FROZEN_PRICE] = borrow(L.fzero);
            o.f[F::TYPE] = borrow(L.MARKET);
        }
        o.f[F::AVG_PRICE] = borrow(L.zero);
        o.f[F::TRANSACTION_COST] = borrow(L.zero);
        return give(std::move(inst));
    });
}

// ---------------------------------------------------------------------------
// Fills and transitions.

// True when `trade` is exactly a Trade (bound by kestrix.model.trade), whose
// fields can be read without its properties. The last other type seen is
// remembered so the registry is not searched at every fill; a stale entry
// could only send a Trade down the slower, equally correct path.
bool plain_trade(PyObject *trade) {
    static PyTypeObject *trade_type = nullptr;
    static PyTypeObject *other_type = nullptr;
    PyTypeObject *type = Py_TYPE(trade);
    if (type == trade_type)
        return true;
    if (trade_type || type == other_type)
        return false;
    if (auto *info = py::detail::get_type_info(typeid(TradeRecord))) {
        trade_type = info->type;
        return type == trade_type;
    }
    other_type = type;
    return false;
}

PyObject *order_fill(PyObject *self, PyObject *trade) {
    return guard([&] {
        OrderRecord &o = rec(self);
        // Everything the trade gives is read before anything is assigned, so a
        // failing trade leaves the order as it was.
        py::object qty, price, commission, tax;
        if (plain_trade(trade)) {
            auto &t = kx::pybind_self<TradeRecord>(trade);
            qty = t.f[TradeRecord::AMOUNT];
            price = t.f[TradeRecord::PRICE];
            commission = t.f[TradeRecord::COMMISSION];
            tax = t.f[TradeRecord::TAX];
        } else {
            qty = steal(PyObject_GetAttr(trade, KX_ID("last_quantity")));
            price = steal(PyObject_GetAttr(trade, KX_ID("last_price")));
            commission = steal(PyObject_GetAttr(trade, KX_ID("commission")));
            tax = steal(PyObject_GetAttr(trade, KX_ID("tax")));
        }
        py::object filled = o.f[F::FILLED_QUANTITY];
        py::object new_filled = filled + qty;
        // The over-fill guard holds whatever the interpreter's flags (-O).
        if (!(new_filled <= o.f[F::QUANTITY])) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
        // A fill of 0 on an order with nothing filled has no average to take.
        py::object avg = o.f[F::AVG_PRICE];
        if (kx::truth(new_filled.ptr()))
            avg = (avg * filled + price * qty) / new_filled;
        py::object cost = o.f[F::TRANSACTION_COST] + (commission + tax);
        py::object unfilled = o.f[F::QUANTITY] - new_filled;
        bool done = equals(unfilled.ptr(), L.zero);
        o.f[F::AVG_PRICE] = std::move(avg);
        o.f[F::TRANSACTION_COST] = std::move(cost);
        o.f[F::FILLED_QUANTITY] = std::move(new_filled);
        if (done)
            o.f[F::STATUS] = borrow(L.FILLED);
        Py_RETURN_NONE;
    });
}

PyObject *order_is_final(PyObject *self, PyObject *) {
    return guard([&] { return give(py::bool_(is_final(rec(self)))); });
}

PyObject *order_is_active(PyObject *self, PyObject *) {
    return guard([&] { return give(py::bool_(equals(rec(self).f[F::STATUS].ptr(), L.ACTIVE))); });
}

PyObject *order_active(PyObject *self, PyObject *) {
    return guard([&] {
        rec(self).f[F::STATUS] = borrow(L.ACTIVE);
        Py_RETURN_NONE;
    });
}

PyObject *order_set_pending_cancel(PyObject *self, PyObject *) {
    return guard([&] {
        OrderRecord &o = rec(self);
        if (!is_final(o))
            o.f[F::STATUS] = borrow(L.PENDING_CANCEL);
        Py_RETURN_NONE;
    });
}

PyObject *order_mark_rejected(PyObject *self, PyObject *reason) {
    return guard([&] {
        OrderRecord &o = rec(self);
        if (!is_final(o)) {
            o.f[F::MESSAGE] = borrow(reason);
            o.f[F::STATUS] = borrow(L.REJECTED);
            warn_user(borrow(reason));
        }
        Py_RETURN_NONE;
    });
}

PyObject *order_mark_cancelled(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("mark_cancelled", {"cancelled_reason", "user_warn"}, 1);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        OrderRecord &o = rec(self);
        if (!is_final(o)) {
            o.f[F::MESSAGE] = borrow(a[0]);
            o.f[F::STATUS] = borrow(L.CANCELLED);
            if (!a[1] || kx::truth(a[1]))
                warn_user(borrow(a[0]));
        }
        Py_RETURN_NONE;
    });
}

PyObject *order_set_frozen_price(PyObject *self, PyObject *value) {
    return guard([&] {
        rec(self).f[F::FROZEN_PRICE] = borrow(value);
        Py_RETURN_NONE;
    });
}

PyObject *order_set_secondary_order_id(PyObject *self, PyObject *value) {
    return guard([&] {
        rec(self).f[F::SECONDARY_ORDER_ID] = steal(PyObject_Str(value));
        Py_RETURN_NONE;
    });
}

PyObject *order_simple_object(PyObject *self, PyObject *) {
    return guard(
        [&] { return give(kx::host("kestrix.utils.repr", "properties")(py::handle(self))); });
}

// ---------------------------------------------------------------------------
// State mapping.

PyObject *order_get_state(PyObject *self, PyObject *) {
    return guard([&] {
        const OrderRecord &o = rec(self);
        py::dict d;
        for (int i = 0; i < OrderRecord::N; ++i) {
            py::object value = o.f[i];
            if (i == F::SIDE || i == F::STATUS || i == F::TYPE ||
                (i == F::POSITION_EFFECT && !value.is_none()))
                value = enum_to_str(value);
            if (PyDict_SetItemString(d.ptr(), kStateKeys[i], value.ptr()) < 0)
                throw py::error_already_set();
        }
        return give(std::move(d));
    });
}

PyObject *order_set_state(PyObject *self, PyObject *d) {
    return guard([&] {
        OrderRecord &o = rec(self);
        // Every key is read and every name resolved before the first
        // assignment: a bad mapping raises and leaves the order untouched.
        OrderRecord next = o;
        auto get = [&](int i) { return steal(PyObject_GetItem(d, py::str(kStateKeys[i]).ptr())); };
        next.f[F::ORDER_ID] = get(F::ORDER_ID);
        int has_secondary =
            PySequence_Contains(d, py::str(kStateKeys[F::SECONDARY_ORDER_ID]).ptr());
        if (has_secondary < 0)
            throw py::error_already_set();
        if (has_secondary)
            next.f[F::SECONDARY_ORDER_ID] = get(F::SECONDARY_ORDER_ID);
        for (int i : {F::CALENDAR_DT, F::TRADING_DT, F::ORDER_BOOK_ID, F::QUANTITY})
            next.f[i] = get(i);
        next.f[F::SIDE] = str_to_enum(L.SIDE, get(F::SIDE));
        py::object effect = get(F::POSITION_EFFECT);
        next.f[F::POSITION_EFFECT] =
            effect.is_none() ? effect : str_to_enum(L.POSITION_EFFECT, effect);
        next.f[F::MESSAGE] = get(F::MESSAGE);
        next.f[F::FILLED_QUANTITY] = get(F::FILLED_QUANTITY);
        next.f[F::STATUS] = str_to_enum(L.ORDER_STATUS, get(F::STATUS));
        next.f[F::FROZEN_PRICE] = get(F::FROZEN_PRICE);
        next.f[F::TYPE] = str_to_enum(L.ORDER_TYPE, get(F::TYPE));
        next.f[F::TRANSACTION_COST] = get(F::TRANSACTION_COST);
        next.f[F::AVG_PRICE] = get(F::AVG_PRICE);
        o = std::move(next);
        Py_RETURN_NONE;
    });
}

// ---------------------------------------------------------------------------
// Computed properties.

PyObject *order_unfilled_quantity(PyObject *self, PyObject *) {
    return guard([&] {
        const OrderRecord &o = rec(self);
        return give(o.f[F::QUANTITY] - o.f[F::FILLED_QUANTITY]);
    });
}

PyObject *order_price(PyObject *self, PyObject *) {
    return guard([&] {
        const OrderRecord &o = rec(self);
        return give(equals(o.f[F::TYPE].ptr(), L.MARKET) ? borrow(L.zero) : o.f[F::FROZEN_PRICE]);
    });
}

template <int I> constexpr kx::Unary field = &kx::model::field_value<OrderRecord, I>;

// ---------------------------------------------------------------------------
// Order styles: plain classes, so hosts and users derive their own freely.

PyObject *style_limit_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("__init__", {"self", "limit_price"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        py::object price = steal(PyNumber_Float(a[1]));
        if (PyObject_SetAttr(a[0], KX_ID("limit_price"), price.ptr()) < 0)
            throw py::error_already_set();
        Py_RETURN_NONE;
    });
}

PyObject *style_limit_price(PyObject *, PyObject *self) {
    return PyObject_GetAttr(self, KX_ID("limit_price"));
}

PyObject *style_market_price(PyObject *, PyObject *) { Py_RETURN_NONE; }

void define_styles(py::module_ &m, py::module_ &konst) {
    py::handle type_meta = reinterpret_cast<PyObject *>(&PyType_Type);
    py::object order_type = konst.attr("ORDER_TYPE");

    py::object OrderStyle =
        kx::ClassBuilder(
            type_meta, "OrderStyle",
            py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))),
            KX_MODULE_PATH)
            .doc("Base of the order styles: decides an order's type and frozen price.")
            .def_not_implemented("get_limit_price", "The limit price of the style.",
                                 py::arg("self"))
            .finish();
    m.attr("OrderStyle") = OrderStyle;

    m.attr("MarketOrder") =
        kx::ClassBuilder(type_meta, "MarketOrder", py::make_tuple(OrderStyle), KX_MODULE_PATH)
            .doc("市价单")
            .attr("get_limit_price", kx::cmethod("get_limit_price", &style_market_price, METH_O,
                                                 "A market order has no limit price: None."))
            .attr("__repr__", order_type.attr("MARKET").attr("__repr__"))
            .finish();

    py::object limit_fn =
        kx::cmethod("get_limit_price", &style_limit_price, METH_O, "The limit price, a float.");
    py::object LimitOrder =
        kx::ClassBuilder(type_meta, "LimitOrder", py::make_tuple(OrderStyle), KX_MODULE_PATH)
            .doc("限价单\n\n:param limit_price: 限价，转为 float 保存在 limit_price")
            .attr("__init__", kx::cmethod("__init__", &style_limit_init))
            .attr("get_limit_price", limit_fn)
            .attr("__repr__", order_type.attr("LIMIT").attr("__repr__"))
            .finish();
    m.attr("LimitOrder") = LimitOrder;
    L.LimitOrder = keep(LimitOrder);
    L.limit_price_fn = keep(limit_fn);
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Orders of a strategy and the order styles.";

    py::module_ konst = kx::module("kestrix.const");
    py::object status = konst.attr("ORDER_STATUS");
    L.ORDER_STATUS = keep(status);
    L.ORDER_TYPE = keep(konst.attr("ORDER_TYPE"));
    L.SIDE = keep(konst.attr("SIDE"));
    L.POSITION_EFFECT = keep(konst.attr("POSITION_EFFECT"));
    L.PENDING_NEW = keep(status.attr("PENDING_NEW"));
    L.ACTIVE = keep(status.attr("ACTIVE"));
    L.PENDING_CANCEL = keep(status.attr("PENDING_CANCEL"));
    L.FILLED = keep(status.attr("FILLED"));
    L.REJECTED = keep(status.attr("REJECTED"));
    L.CANCELLED = keep(status.attr("CANCELLED"));
    L.LIMIT = keep(konst.attr("ORDER_TYPE").attr("LIMIT"));
    L.MARKET = keep(konst.attr("ORDER_TYPE").attr("MARKET"));
    L.zero = keep(py::int_(0));
    L.fzero = keep(py::float_(0.0));
    py::module_ repr = kx::module("kestrix.utils.repr");

    py::class_<OrderRecord> cls(m, "Order", "One order of a strategy.");
    py::handle type = cls;
    L.order_type = reinterpret_cast<PyTypeObject *>(type.ptr());

    kx::add_classmethod(type, "order_id_gen", &order_id_gen, "The next order id.");
    L.id_gen_fn = keep(kx::cpython::type_lookup(L.order_type, KX_ID("order_id_gen")));
    cls.def(py::init<>(), "An empty order (every attribute None); orders are made by "
                          "__from_create__.");
    cls.def_static(
        "_enum_to_str", [](py::object v) { return enum_to_str(v); }, py::arg("v"));
    cls.def_static(
        "_str_to_enum",
        [](py::object enum_class, py::object s) { return str_to_enum(enum_class, s); },
        py::arg("enum_class"), py::arg("s"));
    kx::add_method(type, "get_state", &order_get_state, METH_NOARGS,
                   "The order's state: a plain mapping of its fifteen fields.");
    kx::add_method(type, "set_state", &order_set_state, METH_O,
                   "Restores the order from a state mapping.");
    kx::add_classmethod(type, "__from_create__", &order_from_create,
                        "__from_create__(order_book_id, quantity, side, style, position_effect)"
                        "\n\nA new order of the class, stamped with the environment's clocks.");

    kx::add_property(type, "order_id", field<F::ORDER_ID>, "[int] 唯一标识订单的id");
    kx::add_property(type, "secondary_order_id", field<F::SECONDARY_ORDER_ID>,
                     "[str] 实盘交易中交易所产生的订单id");
    kx::add_property(type, "trading_datetime", field<F::TRADING_DT>,
                     "[datetime.datetime] 订单的交易日期（对应期货夜盘）");
    kx::add_property(type, "datetime", field<F::CALENDAR_DT>, "[datetime.datetime] 订单创建时间");
    kx::add_property(type, "quantity", field<F::QUANTITY>, "[int] 订单数量");
    kx::add_property(type, "unfilled_quantity", &order_unfilled_quantity, "[int] 订单未成交数量");
    kx::add_property(type, "order_book_id", field<F::ORDER_BOOK_ID>, "[str] 合约代码");
    kx::add_property(type, "side", field<F::SIDE>, "[SIDE] 订单方向");
    kx::add_property(type, "position_effect", field<F::POSITION_EFFECT>,
                     "[POSITION_EFFECT] 订单开平（期货专用）");
    kx::add_property(type, "message", field<F::MESSAGE>,
                     "[str] 信息。比如拒单时候此处会提示拒单原因");
    kx::add_property(type, "filled_quantity", field<F::FILLED_QUANTITY>, "[int] 订单已成交数量");
    kx::add_property(type, "status", field<F::STATUS>, "[ORDER_STATUS] 订单状态");
    kx::add_property(type, "price", &order_price,
                     "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义");
    kx::add_property(type, "type", field<F::TYPE>, "[ORDER_TYPE] 订单类型");
    kx::add_property(type, "avg_price", field<F::AVG_PRICE>, "[float] 成交均价");
    kx::add_property(type, "transaction_cost", field<F::TRANSACTION_COST>, "[float] 费用");
    kx::add_property(type, "frozen_price", field<F::FROZEN_PRICE>, "[float] 冻结价格");

    kx::add_method(type, "is_final", &order_is_final, METH_NOARGS,
                   "True unless the order is PENDING_NEW, ACTIVE or PENDING_CANCEL.");
    kx::add_method(type, "is_active", &order_is_active, METH_NOARGS,
                   "True when the order is ACTIVE.");
    kx::add_method(type, "active", &order_active, METH_NOARGS, "Makes the order ACTIVE.");
    kx::add_method(type, "set_pending_cancel", &order_set_pending_cancel, METH_NOARGS,
                   "Marks a live order PENDING_CANCEL.");
    kx::add_method(type, "fill", &order_fill, METH_O,
                   "Applies one fill: the trade's last_quantity at its last_price, with its "
                   "commission and tax.");
    kx::add_method(type, "mark_rejected", &order_mark_rejected, METH_O,
                   "mark_rejected(reject_reason)\n\nRejects a live order and warns the user.");
    kx::add_method(type, "mark_cancelled", &order_mark_cancelled,
                   "mark_cancelled(cancelled_reason, user_warn=True)\n\nCancels a live order.");
    kx::add_method(type, "set_frozen_price", &order_set_frozen_price, METH_O,
                   "Sets the frozen price, unconverted.");
    kx::add_method(type, "set_secondary_order_id", &order_set_secondary_order_id, METH_O,
                   "Sets the exchange's order id, as text.");
    kx::add_method(type, "__simple_object__", &order_simple_object, METH_NOARGS,
                   "The mapping of the order's public properties.");
    type.attr("__repr__") = repr.attr("property_repr");
    kx::model::add_fields<OrderRecord>(type, kFieldNames, OrderRecord::N);

    define_styles(m, konst);
}
