// kestrix.model.trade: the record of one fill of an order. A trade is made
// once by its factory and never changed; it stores every value unconverted.
#include "common/capi.h"
#include "common/cpython.h"
#include "common/pyclass.h"
#include "kestrix/model/records.h"

namespace {

using kx::borrow;
using kx::give;
using kx::guard;
using kx::steal;
using kx::model::TradeRecord;
using F = TradeRecord::Field;

PyTypeObject *g_trade_type; // Trade, kept for the process
PyObject *g_id_gen_fn;      // the trade_id_gen that Trade defines
PyObject *g_zero_float;     // the default commission and tax, 0.0

const char *const kFieldNames[TradeRecord::N] = {
    "_calendar_dt", "_trading_dt",      "_price",
    "_amount",      "_order_id",        "_commission",
    "_tax",         "_trade_id",        "_close_today_amount",
    "_side",        "_position_effect", "_order_book_id",
    "_frozen_price"};

PyObject *trade_id_gen(PyObject *cls, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        if (nargs || kwnames)
            throw py::type_error("trade_id_gen() takes no arguments");
        return give(kx::model::draw_id(cls, KX_ID("_trade_id_gen")));
    });
}

PyObject *trade_from_create(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("__from_create__",
                                       {"order_id", "price", "amount", "side", "position_effect",
                                        "order_book_id", "commission", "tax", "trade_id",
                                        "close_today_amount", "frozen_price"},
                                       6);
        PyObject *a[11];
        sig.bind(args, nargs, kwnames, a);
        py::object env = kx::environment();
        bool plain = cls == reinterpret_cast<PyObject *>(g_trade_type);
        py::object inst = plain ? kx::new_instance<TradeRecord>() : steal(PyObject_CallNoArgs(cls));
        if (!PyObject_TypeCheck(inst.ptr(), g_trade_type))
            throw py::type_error("__from_create__: the class made no Trade");
        TradeRecord &t = kx::pybind_self<TradeRecord>(inst.ptr());
        t.f[F::CALENDAR_DT] = steal(PyObject_GetAttr(env.ptr(), KX_ID("calendar_dt")));
        t.f[F::TRADING_DT] = steal(PyObject_GetAttr(env.ptr(), KX_ID("trading_dt")));
        t.f[F::PRICE] = borrow(a[1]);
        t.f[F::AMOUNT] = borrow(a[2]);
        t.f[F::ORDER_ID] = borrow(a[0]);
        t.f[F::COMMISSION] = borrow(a[6] ? a[6] : g_zero_float);
        t.f[F::TAX] = borrow(a[7] ? a[7] : g_zero_float);
        // A given id draws nothing from the generator. The draw goes through
        // the trade, so a subclass's or a replaced trade_id_gen is used;
        // Trade's own is run without the method call.
        if (a[8] && a[8] != Py_None)
            t.f[F::TRADE_ID] = borrow(a[8]);
        else if (plain &&
                 kx::cpython::type_lookup(g_trade_type, KX_ID("trade_id_gen")) == g_id_gen_fn)
            t.f[F::TRADE_ID] = kx::model::draw_id(cls, KX_ID("_trade_id_gen"));
        else
            t.f[F::TRADE_ID] = steal(PyObject_CallMethodNoArgs(inst.ptr(), KX_ID("trade_id_gen")));
        t.f[F::CLOSE_TODAY_AMOUNT] = a[9] ? borrow(a[9]) : py::int_(0);
        t.f[F::SIDE] = borrow(a[3]);
        t.f[F::POSITION_EFFECT] = borrow(a[4]);
        t.f[F::ORDER_BOOK_ID] = borrow(a[5]);
        t.f[F::FROZEN_PRICE] = a[10] ? borrow(a[10]) : py::int_(0);
        return give(std::move(inst));
    });
}

PyObject *trade_transaction_cost(PyObject *self, PyObject *) {
    return guard([&] {
        const TradeRecord &t = kx::pybind_self<TradeRecord>(self);
        return give(t.f[F::TAX] + t.f[F::COMMISSION]);
    });
}

PyObject *trade_output_json(PyObject *, PyObject *) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

template <int I> constexpr kx::Unary field = &kx::model::field_value<TradeRecord, I>;

} // namespace

KX_MODULE(m) {
    m.doc() = "Trades: one fill of an order.";
    py::module_ repr = kx::module("kestrix.utils.repr");

    py::class_<TradeRecord> cls(m, "Trade", "One fill of an order.");
    py::handle type = cls;
    g_trade_type = reinterpret_cast<PyTypeObject *>(type.inc_ref().ptr());
    g_zero_float = py::float_(0.0).release().ptr();

    kx::add_classmethod(type, "trade_id_gen", &trade_id_gen, "The next trade id.");
    g_id_gen_fn =
        py::handle(kx::cpython::type_lookup(g_trade_type, KX_ID("trade_id_gen"))).inc_ref().ptr();
    cls.def(py::init<>(), "An empty trade (every attribute None); trades are made by "
                          "__from_create__.");
    kx::add_classmethod(type, "__from_create__", &trade_from_create,
                        "__from_create__(order_id, price, amount, side, position_effect, "
                        "order_book_id, commission=0.0, tax=0.0, trade_id=None, "
                        "close_today_amount=0, frozen_price=0)\n\nA new trade of the class, "
                        "stamped with the environment's clocks.");

    kx::add_property(type, "order_book_id", field<F::ORDER_BOOK_ID>, "[str] 合约代码");
    kx::add_property(type, "trading_datetime", field<F::TRADING_DT>,
                     "[datetime.datetime] 成交的交易日期（对应期货夜盘）");
    kx::add_property(type, "datetime", field<F::CALENDAR_DT>, "[datetime.datetime] 成交时间");
    kx::add_property(type, "order_id", field<F::ORDER_ID>, "[int] 对应订单的id");
    kx::add_property(type, "last_price", field<F::PRICE>, "[float] 成交价");
    kx::add_property(type, "last_quantity", field<F::AMOUNT>, "[int] 成交量");
    kx::add_property(type, "commission", field<F::COMMISSION>, "[float] 手续费");
    kx::add_property(type, "tax", field<F::TAX>, "[float] 印花税");
    kx::add_property(type, "transaction_cost", &trade_transaction_cost,
                     "[float] 交易费用（税费 + 手续费）");
    kx::add_property(type, "side", field<F::SIDE>, "[SIDE] 成交方向");
    kx::add_property(type, "position_effect", field<F::POSITION_EFFECT>,
                     "[POSITION_EFFECT] 开平（期货专用）");
    kx::add_property(type, "exec_id", field<F::TRADE_ID>, "[int] 唯一标识成交的id");
    kx::add_property(type, "frozen_price", field<F::FROZEN_PRICE>, "[float] 冻结价格");
    kx::add_property(type, "close_today_amount", field<F::CLOSE_TODAY_AMOUNT>, "[int] 平今量");

    kx::add_method(
        type, "__simple_object__",
        [](PyObject *self, PyObject *) -> PyObject * {
            return guard([&] {
                return give(kx::host("kestrix.utils.repr", "properties")(py::handle(self)));
            });
        },
        METH_NOARGS, "The mapping of the trade's public properties.");
    kx::add_method(type, "output_json", &trade_output_json, METH_NOARGS,
                   "Not provided: raises NotImplementedError.");
    type.attr("__repr__") = repr.attr("property_repr");
    kx::model::add_fields<TradeRecord>(type, kFieldNames, TradeRecord::N);
}
