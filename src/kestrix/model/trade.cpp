// kestrix.model.trade: the record of one fill of an order. A trade is made
// once by its factory and never changed; it stores every value unconverted.
// Trades are made at every fill, so Trade is a native heap type with its
// fields inline (records.h); its public members are builtins.property objects
// over method descriptors of the type.
#include "common/capi.h"
#include "common/cpython.h"
#include "common/pyclass.h"
#include "kestrix/model/records.h"

namespace {

namespace model = kx::model;
using kx::Ref;
using F = model::TradeRecord::Field;
// Selects the template instances of records.h used here; it is 13, the enum's closing entry.
constexpr int N = model::TradeRecord::N;

// What the module takes at import, kept for the process.
struct State {
    PyTypeObject *trade_type; // Trade
    // Kept to be compared by identity in the factory, which shows whether the class attribute has
    // been replaced since import.
    PyObject *id_gen_fn;      // the trade_id_gen that Trade defines
    PyObject *zero_float;     // the default commission and tax, 0.0
    PyObject *zero;           // the default close_today_amount and frozen_price, 0
};
State S;

// Must follow the order of the enum, because the position becomes the index of the slot read and
// written: "_tax" is entry 6, as TAX is 6.
const char *const kFieldNames[N] = {"_calendar_dt", "_trading_dt",      "_price",
                                    "_amount",      "_order_id",        "_commission",
                                    "_tax",         "_trade_id",        "_close_today_amount",
                                    "_side",        "_position_effect", "_order_book_id",
                                    "_frozen_price"};

// An unchecked cast: callers must pass a Trade or an instance of a subclass.
model::TradeObject &trade(PyObject *self) { return model::record_of<N>(self); }

// The class is the one the call was made on, so a replacement generator is stored there and not on
// a base.
PyObject *trade_id_gen(PyObject *cls, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    return model::id_gen_method(cls, nargs, kwnames, "trade_id_gen", KX_ID("_trade_id_gen"));
}

// Builds the trade in steps: arguments, environment, instance, clocks, values, id. An early return
// drops the half-filled instance through its Ref, which works at each step because its fields
// start as None and not null.
PyObject *trade_from_create(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    // The first 6 are required; the other five arrive as null when omitted. The positions here are
    // the indexes into a, and they differ from the field order: price is a[1] but field 2.
    static const kx::Signature sig("__from_create__",
                                   {"order_id", "price", "amount", "side", "position_effect",
                                    "order_book_id", "commission", "tax", "trade_id",
                                    "close_today_amount", "frozen_price"},
                                   6);
    PyObject *a[11];
    if (!sig.match(args, nargs, kwnames, a))
        return nullptr;
    // Fetched before the instance is made, so without an environment no class constructor runs.
    Ref env(kx::current_environment());
    if (!env)
        return nullptr;
    bool plain = cls == reinterpret_cast<PyObject *>(S.trade_type);
    Ref inst(model::factory_instance<N>(cls, S.trade_type, "Trade"));
    if (!inst)
        return nullptr;
    PyObject **f = trade(inst.get()).f;
    // Takes over a new reference, releasing the value it replaces. Null means the call that
    // produced it failed, and false passes that on with the error still set.
    auto take = [&](int i, PyObject *value) {
        if (!value)
            return false;
        model::put(f[i], value);
        return true;
    };
    // The second clock is not read if the first fails, so no Python code runs with an error
    // pending.
    if (!take(F::CALENDAR_DT, PyObject_GetAttr(env.get(), KX_ID("calendar_dt"))) ||
        !take(F::TRADING_DT, PyObject_GetAttr(env.get(), KX_ID("trading_dt"))))
        return nullptr;
    kx::set_ref(f[F::PRICE], a[1]);
    kx::set_ref(f[F::AMOUNT], a[2]);
    kx::set_ref(f[F::ORDER_ID], a[0]);
    // The default stands in for an omitted argument only; an explicit None is stored as None. The
    // trade id below treats both alike.
    kx::set_ref(f[F::COMMISSION], a[6] ? a[6] : S.zero_float);
    kx::set_ref(f[F::TAX], a[7] ? a[7] : S.zero_float);
    // A given id draws nothing from the generator. The draw goes through
    // the trade, so a subclass's or a replaced trade_id_gen is used;
    // Trade's own is run without the method call.
    bool drawn;
    // Only None asks for a draw: an id of 0 or an empty string is kept as given.
    if (a[8] && a[8] != Py_None) {
        kx::set_ref(f[F::TRADE_ID], a[8]);
        drawn = true;
    } else if (plain &&
               kx::cpython::type_lookup(S.trade_type, KX_ID("trade_id_gen")) == S.id_gen_fn) {
        // Does what Trade's own trade_id_gen would do for this class, and is taken only when the
        // class is Trade itself and the method is still the one found at import.
        drawn = take(F::TRADE_ID, model::draw_id(cls, KX_ID("_trade_id_gen")));
    } else {
        // May run an override, which sees the clocks, price, amount, order id, commission and tax
        // already set, but not yet the side, position effect or order book id given to the
        // factory.
        drawn = take(F::TRADE_ID, PyObject_CallMethodNoArgs(inst.get(), KX_ID("trade_id_gen")));
    }
    if (!drawn)
        return nullptr;
    kx::set_ref(f[F::CLOSE_TODAY_AMOUNT], a[9] ? a[9] : S.zero);
    kx::set_ref(f[F::SIDE], a[3]);
    kx::set_ref(f[F::POSITION_EFFECT], a[4]);
    kx::set_ref(f[F::ORDER_BOOK_ID], a[5]);
    kx::set_ref(f[F::FROZEN_PRICE], a[10] ? a[10] : S.zero);
    return inst.release();
}

// Added as Python objects, so the result has the type their own addition gives. On an empty trade
// both are None and this raises TypeError.
PyObject *trade_transaction_cost(PyObject *self, PyObject *) {
    return PyNumber_Add(trade(self).f[F::TAX], trade(self).f[F::COMMISSION]);
}

PyObject *trade_simple_object(PyObject *self, PyObject *) {
    return kx::guard(
        [&] { return kx::give(kx::host("kestrix.utils.repr", "properties")(py::handle(self))); });
}

PyObject *trade_output_json(PyObject *, PyObject *) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

// The step through a plain function pointer keeps compilers from warning about the differing
// signatures. The flags in the table must match the real signature, as the interpreter picks its
// way of calling from them alone.
template <typename Fn> PyCFunction c_function(Fn fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyMethodDef trade_methods[] = {
    {"trade_id_gen", c_function(trade_id_gen), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "The next trade id."},
    {"__from_create__", c_function(trade_from_create), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "__from_create__(order_id, price, amount, side, position_effect, order_book_id, "
     "commission=0.0, tax=0.0, trade_id=None, close_today_amount=0, frozen_price=0)\n\nA new "
     "trade of the class, stamped with the environment's clocks."},
    {"__simple_object__", trade_simple_object, METH_NOARGS,
     "The mapping of the trade's public properties."},
    {"output_json", trade_output_json, METH_NOARGS, "Not provided: raises NotImplementedError."},
    {nullptr, nullptr, 0, nullptr}};

// The index is fixed at compile time, so each property gets a function of its own and needs no
// closure.
template <int I> constexpr kx::Unary field = &model::field_value<N, I>;

} // namespace

KX_MODULE(m) {
    m.doc() = "Trades: one fill of an order.";
    py::module_ repr = kx::module("kestrix.utils.repr");

    // These references are never released: the factory hands the same two objects to every trade
    // that takes the defaults.
    S.zero_float = py::float_(0.0).release().ptr();
    S.zero = py::int_(0).release().ptr();
    // The tables behind this call are statics chosen by N alone, so it must run only once for this
    // N.
    S.trade_type = model::make_record_type<N>(
        m, "kestrix.model.trade.Trade",
        "One fill of an order. Trade() is an empty trade (every attribute None); trades are made "
        "by __from_create__.",
        kFieldNames, trade_methods);
    py::handle type(reinterpret_cast<PyObject *>(S.trade_type));
    // Taken right after the type is made, before other code can replace the method.
    S.id_gen_fn = Py_NewRef(kx::cpython::type_lookup(S.trade_type, KX_ID("trade_id_gen")));

    // Public names often differ from the field names: last_price reads PRICE, last_quantity AMOUNT
    // and exec_id TRADE_ID. Since these are added to the finished type, subclasses inherit them.
    kx::add_property(type, "order_book_id", field<F::ORDER_BOOK_ID>, "[str] 合约代码");
    kx::add_property(type, "trading_datetime", field<F::TRADING_DT>,
                     "[datetime.datetime] 成交的交易日期（对应期货夜盘）");
    kx::add_property(type, "datetime", field<F::CALENDAR_DT>, "[datetime.datetime] 成交时间");
    kx::add_property(type, "order_id", field<F::ORDER_ID>, "[int] 对应订单的id");
    kx::add_property(type, "last_price", field<F::PRICE>, "[float] 成交价");
    kx::add_property(type, "last_quantity", field<F::AMOUNT>, "[int] 成交量");
    kx::add_property(type, "commission", field<F::COMMISSION>, "[float] 手续费");
    kx::add_property(type, "tax", field<F::TAX>, "[float] 印花税");
    // Computed at each read; there is no field for it.
    kx::add_property(type, "transaction_cost", &trade_transaction_cost,
                     "[float] 交易费用（税费 + 手续费）");
    kx::add_property(type, "side", field<F::SIDE>, "[SIDE] 成交方向");
    kx::add_property(type, "position_effect", field<F::POSITION_EFFECT>,
                     "[POSITION_EFFECT] 开平（期货专用）");
    kx::add_property(type, "exec_id", field<F::TRADE_ID>, "[int] 唯一标识成交的id");
    kx::add_property(type, "frozen_price", field<F::FROZEN_PRICE>, "[float] 冻结价格");
    kx::add_property(type, "close_today_amount", field<F::CLOSE_TODAY_AMOUNT>, "[int] 平今量");
    // Assigned as a class attribute, which also updates the type's repr slot, so repr() on a trade
    // uses it.
    type.attr("__repr__") = repr.attr("property_repr");

    m.attr("Trade") = type;
    // Holds the bare type pointer without a reference of its own; the one kept in S keeps the type
    // alive. A reader must ask for it by the same capsule name.
    m.attr("_trade_type") = py::capsule(S.trade_type, model::kTradeCapsule);
}
