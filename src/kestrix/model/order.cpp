// kestrix.model.order: one order of a strategy (what it was made with, its
// status and its fills) and the order styles that decide its type and frozen
// price. Orders are made and filled for every trade, so the members are plain
// CPython descriptors over the C++ record; the arithmetic keeps Python's
// number semantics (integer 0 stays an integer, division is true division,
// numpy scalars pass through). Order is a native heap type with its fields
// inline (records.h), its public members builtins.property objects over
// method descriptors of the type; the order styles are plain classes made by
// calling `type`.
#include "common/capi.h"
#include "common/cpython.h"
#include "common/pyclass.h"
#include "kestrix/model/records.h"

namespace {

namespace model = kx::model;
using kx::Ref;
using F = model::OrderRecord::Field;
using T = model::TradeRecord::Field;
constexpr int N = model::OrderRecord::N;
constexpr int NT = model::TradeRecord::N;

// What the module takes at import, kept for the process (enumeration members
// and our own classes never go away while the interpreter runs).
struct State {
    PyObject *PENDING_NEW, *ACTIVE, *PENDING_CANCEL, *FILLED, *REJECTED, *CANCELLED;
    PyObject *LIMIT, *MARKET;
    PyObject *ORDER_STATUS, *ORDER_TYPE, *SIDE, *POSITION_EFFECT;
    PyObject *LimitOrder;     // our LimitOrder class
    PyObject *limit_price_fn; // the get_limit_price that LimitOrder defines
    PyObject *id_gen_fn;      // the order_id_gen that Order defines
    PyTypeObject *order_type; // Order
    PyObject *zero, *fzero;   // 0 and 0.0
    PyObject *empty_text;     // ""
    // The plain Trade once one has been met (kestrix.model.trade is not
    // imported from here; it keeps its type for the process), and the last
    // other type seen, so the trade module is not asked again at every fill
    // of a duck-typed trade.
    PyTypeObject *trade_type, *other_type;
};
State S;

const char *const kFieldNames[N] = {
    "_order_id",      "_secondary_order_id", "_calendar_dt", "_trading_dt",
    "_order_book_id", "_quantity",           "_side",        "_position_effect",
    "_message",       "_filled_quantity",    "_status",      "_frozen_price",
    "_type",          "_transaction_cost",   "_avg_price"};
const char *const kStateKeys[N] = {
    "order_id",      "secondary_order_id", "calendar_dt", "trading_dt",
    "order_book_id", "quantity",           "side",        "position_effect",
    "message",       "filled_quantity",    "status",      "frozen_price",
    "type",          "transaction_cost",   "avg_price"};

PyObject **fields(PyObject *self) { return model::record_of<N>(self).f; }

// An unset status (a bare Order) counts as final, like FILLED or CANCELLED.
// -1 with the error set.
int is_final(PyObject *self) {
    // Held: a status's own comparison may run code that replaces it.
    Ref status = Ref::hold(fields(self)[F::STATUS]);
    for (PyObject *live : {S.PENDING_NEW, S.ACTIVE, S.PENDING_CANCEL}) {
        int eq = PyObject_RichCompareBool(status.get(), live, Py_EQ);
        if (eq != 0)
            return eq < 0 ? -1 : 0;
    }
    return 1;
}

int warn_user(PyObject *text) {
    return kx::guarded<int>(-1, [&] {
        kx::host("kestrix.utils.logger", "user_system_log").attr("warn")(py::handle(text));
        return 0;
    });
}

py::object enum_to_str(py::handle v) { return kx::getattr(v.ptr(), KX_ID("name")); }

py::object str_to_enum(py::handle enum_class, py::handle s) {
    py::object members = kx::getattr(enum_class.ptr(), KX_ID("__members__"));
    return kx::steal(PyObject_GetItem(members.ptr(), s.ptr()));
}

PyObject *order_id_gen(PyObject *cls, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    return model::id_gen_method(cls, nargs, kwnames, "order_id_gen", KX_ID("_order_id_gen"));
}

// ---------------------------------------------------------------------------
// Factory.

PyObject *limit_price_of(PyObject *style) {
    // LimitOrder's own get_limit_price answers its attribute: read it without
    // the call unless a subclass, its attribute lookup or the instance
    // replaced the method.
    PyTypeObject *type = Py_TYPE(style);
    if (type->tp_getattro == PyObject_GenericGetAttr &&
        kx::cpython::type_lookup(type, KX_ID("get_limit_price")) == S.limit_price_fn) {
        PyObject *dict = kx::cpython::instance_dict(style);
        if (dict && !PyDict_GetItemWithError(dict, KX_ID("get_limit_price"))) {
            if (PyErr_Occurred())
                return nullptr;
            return PyObject_GetAttr(style, KX_ID("limit_price"));
        }
    }
    return PyObject_CallMethodNoArgs(style, KX_ID("get_limit_price"));
}

PyObject *order_from_create(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static const kx::Signature sig(
        "__from_create__", {"order_book_id", "quantity", "side", "style", "position_effect"}, 5);
    PyObject *a[5];
    if (!sig.match(args, nargs, kwnames, a))
        return nullptr;
    Ref env(kx::current_environment());
    if (!env)
        return nullptr;
    bool plain = cls == reinterpret_cast<PyObject *>(S.order_type);
    Ref inst(model::factory_instance<N>(cls, S.order_type, "Order"));
    if (!inst)
        return nullptr;
    PyObject **f = fields(inst.get());
    auto take = [&](int i, PyObject *value) {
        if (!value)
            return false;
        model::put(f[i], value);
        return true;
    };
    // The draw goes through the order, so a subclass's or a replaced
    // order_id_gen is used; Order's own is run without the method call.
    bool own_draw =
        plain && kx::cpython::type_lookup(S.order_type, KX_ID("order_id_gen")) == S.id_gen_fn;
    if (!take(F::ORDER_ID, own_draw
                               ? model::draw_id(cls, KX_ID("_order_id_gen"))
                               : PyObject_CallMethodNoArgs(inst.get(), KX_ID("order_id_gen"))) ||
        !take(F::CALENDAR_DT, PyObject_GetAttr(env.get(), KX_ID("calendar_dt"))) ||
        !take(F::TRADING_DT, PyObject_GetAttr(env.get(), KX_ID("trading_dt"))))
        return nullptr;
    kx::set_ref(f[F::QUANTITY], a[1]);
    kx::set_ref(f[F::ORDER_BOOK_ID], a[0]);
    kx::set_ref(f[F::SIDE], a[2]);
    kx::set_ref(f[F::POSITION_EFFECT], a[4]);
    kx::set_ref(f[F::MESSAGE], S.empty_text);
    kx::set_ref(f[F::FILLED_QUANTITY], S.zero);
    kx::set_ref(f[F::STATUS], S.PENDING_NEW);
    int limit = PyObject_IsInstance(a[3], S.LimitOrder);
    if (limit < 0)
        return nullptr;
    if (limit) {
        if (!take(F::FROZEN_PRICE, limit_price_of(a[3])))
            return nullptr;
        kx::set_ref(f[F::TYPE], S.LIMIT);
    } else {
        kx::set_ref(f[F::FROZEN_PRICE], S.fzero);
        kx::set_ref(f[F::TYPE], S.MARKET);
    }
    kx::set_ref(f[F::AVG_PRICE], S.zero);
    kx::set_ref(f[F::TRANSACTION_COST], S.zero);
    return inst.release();
}

// ---------------------------------------------------------------------------
// Fills and transitions.

// True when `trade` is exactly a Trade of kestrix.model.trade, whose fields
// can be read without its properties. A stale "other" entry could only send
// a Trade down the slower, equally correct path.
bool plain_trade(PyObject *trade) {
    PyTypeObject *type = Py_TYPE(trade);
    if (type == S.trade_type)
        return true;
    if (S.trade_type || type == S.other_type)
        return false;
    // A Trade exists only once its module is loaded: asked, never imported.
    if (Ref mod{PyImport_GetModule(KX_ID("kestrix.model.trade"))}) {
        Ref capsule(PyObject_GetAttrString(mod.get(), "_trade_type"));
        if (capsule && PyCapsule_IsValid(capsule.get(), model::kTradeCapsule))
            S.trade_type = static_cast<PyTypeObject *>(
                PyCapsule_GetPointer(capsule.get(), model::kTradeCapsule));
    }
    PyErr_Clear(); // a module that cannot say leaves the general path
    if (type == S.trade_type)
        return true;
    S.other_type = type;
    return false;
}

// The figures a fill takes from a trade (new references): the quantity
// first, which the over-fill guard needs, then the price, commission and tax.
// All are read before anything is assigned, so that a failing trade leaves
// the order as it was.
struct Fill {
    Ref qty, price, commission, tax;
    PyObject **plain = nullptr; // a plain Trade's fields
    bool read_quantity(PyObject *trade) {
        if (plain_trade(trade)) {
            plain = model::record_of<NT>(trade).f;
            qty = Ref::hold(plain[T::AMOUNT]);
            return true;
        }
        return bool(qty = Ref(PyObject_GetAttr(trade, KX_ID("last_quantity"))));
    }
    bool read_rest(PyObject *trade) {
        if (plain) {
            price = Ref::hold(plain[T::PRICE]);
            commission = Ref::hold(plain[T::COMMISSION]);
            tax = Ref::hold(plain[T::TAX]);
            return true;
        }
        return (price = Ref(PyObject_GetAttr(trade, KX_ID("last_price")))) &&
               (commission = Ref(PyObject_GetAttr(trade, KX_ID("commission")))) &&
               (tax = Ref(PyObject_GetAttr(trade, KX_ID("tax"))));
    }
};

PyObject *order_fill(PyObject *self, PyObject *trade) {
    Fill in;
    if (!in.read_quantity(trade))
        return nullptr;
    PyObject **f = fields(self);
    // Held: a number's own arithmetic may run code that changes the order.
    Ref filled = Ref::borrow(f[F::FILLED_QUANTITY]), quantity = Ref::borrow(f[F::QUANTITY]);
    Ref new_filled(PyNumber_Add(filled.get(), in.qty.get()));
    if (!new_filled)
        return nullptr;
    // The over-fill guard holds whatever the interpreter's flags (-O).
    int within = PyObject_RichCompareBool(new_filled.get(), quantity.get(), Py_LE);
    if (within < 0)
        return nullptr;
    if (!within) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    // A plain trade's fields are read after the comparison above, which may
    // have run host code.
    if (in.plain && !plain_trade(trade))
        in.plain = nullptr;
    if (!in.read_rest(trade))
        return nullptr;
    // A fill of 0 on an order with nothing filled has no average to take.
    Ref avg = Ref::borrow(f[F::AVG_PRICE]);
    int any = PyObject_IsTrue(new_filled.get());
    if (any < 0)
        return nullptr;
    if (any) {
        Ref before(PyNumber_Multiply(avg.get(), filled.get()));
        Ref added(before ? PyNumber_Multiply(in.price.get(), in.qty.get()) : nullptr);
        Ref total(added ? PyNumber_Add(before.get(), added.get()) : nullptr);
        avg.reset(total ? PyNumber_TrueDivide(total.get(), new_filled.get()) : nullptr);
        if (!avg)
            return nullptr;
    }
    Ref fees(PyNumber_Add(in.commission.get(), in.tax.get()));
    Ref cost_before = Ref::hold(f[F::TRANSACTION_COST]);
    Ref cost(fees ? PyNumber_Add(cost_before.get(), fees.get()) : nullptr);
    Ref unfilled(cost ? PyNumber_Subtract(quantity.get(), new_filled.get()) : nullptr);
    int done = unfilled ? PyObject_RichCompareBool(unfilled.get(), S.zero, Py_EQ) : -1;
    if (done < 0)
        return nullptr;
    model::put(f[F::AVG_PRICE], avg.release());
    model::put(f[F::TRANSACTION_COST], cost.release());
    model::put(f[F::FILLED_QUANTITY], new_filled.release());
    if (done)
        kx::set_ref(f[F::STATUS], S.FILLED);
    Py_RETURN_NONE;
}

PyObject *as_bool(int rc) { return rc < 0 ? nullptr : PyBool_FromLong(rc); }

PyObject *order_is_final(PyObject *self, PyObject *) { return as_bool(is_final(self)); }

PyObject *order_is_active(PyObject *self, PyObject *) {
    return as_bool(PyObject_RichCompareBool(fields(self)[F::STATUS], S.ACTIVE, Py_EQ));
}

PyObject *order_active(PyObject *self, PyObject *) {
    kx::set_ref(fields(self)[F::STATUS], S.ACTIVE);
    Py_RETURN_NONE;
}

PyObject *order_set_pending_cancel(PyObject *self, PyObject *) {
    int final = is_final(self);
    if (final < 0)
        return nullptr;
    if (!final)
        kx::set_ref(fields(self)[F::STATUS], S.PENDING_CANCEL);
    Py_RETURN_NONE;
}

// A live order ends with `status` and `reason` as its message; the user is
// warned when `warn` says so.
PyObject *end_live(PyObject *self, PyObject *status, PyObject *reason, PyObject *warn) {
    int final = is_final(self);
    if (final < 0)
        return nullptr;
    if (!final) {
        kx::set_ref(fields(self)[F::MESSAGE], reason);
        kx::set_ref(fields(self)[F::STATUS], status);
        int loud = warn ? PyObject_IsTrue(warn) : 1;
        if (loud < 0 || (loud && warn_user(reason) < 0))
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *order_mark_rejected(PyObject *self, PyObject *reason) {
    return end_live(self, S.REJECTED, reason, nullptr);
}

PyObject *order_mark_cancelled(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    static const kx::Signature sig("mark_cancelled", {"cancelled_reason", "user_warn"}, 1);
    PyObject *a[2];
    if (!sig.match(args, nargs, kwnames, a))
        return nullptr;
    return end_live(self, S.CANCELLED, a[0], a[1]);
}

PyObject *order_set_frozen_price(PyObject *self, PyObject *value) {
    kx::set_ref(fields(self)[F::FROZEN_PRICE], value);
    Py_RETURN_NONE;
}

PyObject *order_set_secondary_order_id(PyObject *self, PyObject *value) {
    PyObject *text = PyObject_Str(value);
    if (!text)
        return nullptr;
    model::put(fields(self)[F::SECONDARY_ORDER_ID], text);
    Py_RETURN_NONE;
}

PyObject *order_simple_object(PyObject *self, PyObject *) {
    return kx::guard(
        [&] { return kx::give(kx::host("kestrix.utils.repr", "properties")(py::handle(self))); });
}

// ---------------------------------------------------------------------------
// State mapping.

PyObject *order_get_state(PyObject *self, PyObject *) {
    return kx::guard([&] {
        PyObject **f = fields(self);
        py::dict d;
        for (int i = 0; i < N; ++i) {
            py::object value = kx::borrow(f[i]);
            if (i == F::SIDE || i == F::STATUS || i == F::TYPE ||
                (i == F::POSITION_EFFECT && !value.is_none()))
                value = enum_to_str(value);
            if (PyDict_SetItemString(d.ptr(), kStateKeys[i], value.ptr()) < 0)
                throw py::error_already_set();
        }
        return kx::give(std::move(d));
    });
}

PyObject *order_set_state(PyObject *self, PyObject *d) {
    return kx::guard([&] {
        // Every key is read and every name resolved before the first
        // assignment: a bad mapping raises and leaves the order untouched.
        py::object next[N];
        for (int i = 0; i < N; ++i)
            next[i] = kx::borrow(fields(self)[i]);
        auto get = [&](int i) {
            return kx::steal(PyObject_GetItem(d, py::str(kStateKeys[i]).ptr()));
        };
        next[F::ORDER_ID] = get(F::ORDER_ID);
        int has_secondary =
            PySequence_Contains(d, py::str(kStateKeys[F::SECONDARY_ORDER_ID]).ptr());
        if (has_secondary < 0)
            throw py::error_already_set();
        if (has_secondary)
            next[F::SECONDARY_ORDER_ID] = get(F::SECONDARY_ORDER_ID);
        for (int i : {F::CALENDAR_DT, F::TRADING_DT, F::ORDER_BOOK_ID, F::QUANTITY})
            next[i] = get(i);
        next[F::SIDE] = str_to_enum(S.SIDE, get(F::SIDE));
        py::object effect = get(F::POSITION_EFFECT);
        next[F::POSITION_EFFECT] =
            effect.is_none() ? effect : str_to_enum(S.POSITION_EFFECT, effect);
        next[F::MESSAGE] = get(F::MESSAGE);
        next[F::FILLED_QUANTITY] = get(F::FILLED_QUANTITY);
        next[F::STATUS] = str_to_enum(S.ORDER_STATUS, get(F::STATUS));
        next[F::FROZEN_PRICE] = get(F::FROZEN_PRICE);
        next[F::TYPE] = str_to_enum(S.ORDER_TYPE, get(F::TYPE));
        next[F::TRANSACTION_COST] = get(F::TRANSACTION_COST);
        next[F::AVG_PRICE] = get(F::AVG_PRICE);
        for (int i = 0; i < N; ++i)
            model::put(fields(self)[i], next[i].release().ptr());
        Py_RETURN_NONE;
    });
}

// ---------------------------------------------------------------------------
// Computed properties.

PyObject *order_unfilled_quantity(PyObject *self, PyObject *) {
    // Held: a number's own arithmetic may run code that changes the order.
    Ref quantity = Ref::hold(fields(self)[F::QUANTITY]);
    Ref filled = Ref::hold(fields(self)[F::FILLED_QUANTITY]);
    return PyNumber_Subtract(quantity.get(), filled.get());
}

PyObject *order_price(PyObject *self, PyObject *) {
    PyObject **f = fields(self);
    int market = PyObject_RichCompareBool(f[F::TYPE], S.MARKET, Py_EQ);
    if (market < 0)
        return nullptr;
    return Py_NewRef(market ? S.zero : f[F::FROZEN_PRICE]);
}

template <typename Fn> PyCFunction c_function(Fn fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyMethodDef order_methods[] = {
    {"order_id_gen", c_function(order_id_gen), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "The next order id."},
    {"get_state", order_get_state, METH_NOARGS,
     "The order's state: a plain mapping of its fifteen fields."},
    {"set_state", order_set_state, METH_O, "Restores the order from a state mapping."},
    {"__from_create__", c_function(order_from_create), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "__from_create__(order_book_id, quantity, side, style, position_effect)\n\nA new order of "
     "the class, stamped with the environment's clocks."},
    {"is_final", order_is_final, METH_NOARGS,
     "True unless the order is PENDING_NEW, ACTIVE or PENDING_CANCEL."},
    {"is_active", order_is_active, METH_NOARGS, "True when the order is ACTIVE."},
    {"active", order_active, METH_NOARGS, "Makes the order ACTIVE."},
    {"set_pending_cancel", order_set_pending_cancel, METH_NOARGS,
     "Marks a live order PENDING_CANCEL."},
    {"fill", order_fill, METH_O,
     "Applies one fill: the trade's last_quantity at its last_price, with its commission and "
     "tax."},
    {"mark_rejected", order_mark_rejected, METH_O,
     "mark_rejected(reject_reason)\n\nRejects a live order and warns the user."},
    {"mark_cancelled", c_function(order_mark_cancelled), METH_FASTCALL | METH_KEYWORDS,
     "mark_cancelled(cancelled_reason, user_warn=True)\n\nCancels a live order."},
    {"set_frozen_price", order_set_frozen_price, METH_O, "Sets the frozen price, unconverted."},
    {"set_secondary_order_id", order_set_secondary_order_id, METH_O,
     "Sets the exchange's order id, as text."},
    {"__simple_object__", order_simple_object, METH_NOARGS,
     "The mapping of the order's public properties."},
    {nullptr, nullptr, 0, nullptr}};

template <int I> constexpr kx::Unary field = &model::field_value<N, I>;

// ---------------------------------------------------------------------------
// Order styles: plain classes, so hosts and users derive their own freely.

PyObject *style_limit_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return kx::guard([&] {
        static const kx::Signature sig("__init__", {"self", "limit_price"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        py::object price = kx::steal(PyNumber_Float(a[1]));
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

    py::object LimitOrder =
        kx::ClassBuilder(type_meta, "LimitOrder", py::make_tuple(OrderStyle), KX_MODULE_PATH)
            .doc("限价单\n\n:param limit_price: 限价，转为 float 保存在 limit_price")
            .attr("__init__", kx::cmethod("__init__", &style_limit_init))
            .attr("get_limit_price", kx::cmethod("get_limit_price", &style_limit_price, METH_O,
                                                 "The limit price, a float."))
            .attr("__repr__", order_type.attr("LIMIT").attr("__repr__"))
            .finish();
    m.attr("LimitOrder") = LimitOrder;
    S.LimitOrder = kx::keep(LimitOrder);
    S.limit_price_fn = kx::keep(kx::class_own(LimitOrder, "get_limit_price"));
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Orders of a strategy and the order styles.";

    py::module_ konst = kx::module("kestrix.const");
    py::object status = konst.attr("ORDER_STATUS");
    S.ORDER_STATUS = kx::keep(status);
    S.ORDER_TYPE = kx::keep(konst.attr("ORDER_TYPE"));
    S.SIDE = kx::keep(konst.attr("SIDE"));
    S.POSITION_EFFECT = kx::keep(konst.attr("POSITION_EFFECT"));
    S.PENDING_NEW = kx::keep(status.attr("PENDING_NEW"));
    S.ACTIVE = kx::keep(status.attr("ACTIVE"));
    S.PENDING_CANCEL = kx::keep(status.attr("PENDING_CANCEL"));
    S.FILLED = kx::keep(status.attr("FILLED"));
    S.REJECTED = kx::keep(status.attr("REJECTED"));
    S.CANCELLED = kx::keep(status.attr("CANCELLED"));
    S.LIMIT = kx::keep(konst.attr("ORDER_TYPE").attr("LIMIT"));
    S.MARKET = kx::keep(konst.attr("ORDER_TYPE").attr("MARKET"));
    S.zero = kx::keep(py::int_(0));
    S.fzero = kx::keep(py::float_(0.0));
    S.empty_text = kx::keep(py::str(""));
    py::module_ repr = kx::module("kestrix.utils.repr");

    S.order_type = model::make_record_type<N>(
        m, "kestrix.model.order.Order",
        "One order of a strategy. Order() is an empty order (every attribute None); orders are "
        "made by __from_create__.",
        kFieldNames, order_methods);
    py::handle type(reinterpret_cast<PyObject *>(S.order_type));
    S.id_gen_fn = kx::keep(kx::cpython::type_lookup(S.order_type, KX_ID("order_id_gen")));
    type.attr("_enum_to_str") = kx::staticmethod(py::cpp_function(
        [](py::object v) { return enum_to_str(v); }, py::name("_enum_to_str"), py::arg("v")));
    type.attr("_str_to_enum") = kx::staticmethod(py::cpp_function(
        [](py::object enum_class, py::object s) { return str_to_enum(enum_class, s); },
        py::name("_str_to_enum"), py::arg("enum_class"), py::arg("s")));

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

    type.attr("__repr__") = repr.attr("property_repr");
    m.attr("Order") = type;

    define_styles(m, konst);
}
