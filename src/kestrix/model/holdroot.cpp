// kestrix.model.holdroot: the positions container of one account and the base
// of the host's position classes. Both are plain classes (a dict subclass, an
// ABCMeta class) so the host derives from them freely; the members read on
// every bar are plain CPython functions.
#include "common/capi.h"
#include "common/pyclass.h"
#include "kestrix/model/abandoned.h"

namespace {

using kx::borrow;
using kx::give;
using kx::guard;
using kx::steal;

// ---------------------------------------------------------------------------
// Positions

PyObject *positions_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // The instance is args[0], so it comes out of the bind as a[0]; the unnamed first parameter of
    // the C function is not used.
    return guard([&] {
        static const kx::Signature sig("__init__", {"self", "position_cls"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        py::tuple no_items;
        // The dict initialiser is called straight from the type slot, so an override in a subclass
        // is not entered again. With no items it removes nothing: a second __init__ keeps the
        // entries already held, while the kept-aside dict set below starts afresh.
        if (PyDict_Type.tp_init(a[0], no_items.ptr(), nullptr) < 0)
            throw py::error_already_set();
        // The class is stored unchecked. Both __missing__ and get_or_create call it with the key
        // as its only argument, so it must accept that.
        kx::setattr(a[0], KX_ID("_position_cls"), a[1]);
        kx::setattr(a[0], KX_ID("_cached_positions"), py::dict());
        Py_RETURN_NONE;
    });
}

// A read of an absent key answers a position made once for it and kept
// aside: reads never fail, while size and iteration see only real entries.
PyObject *positions_missing(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    // Python calls __missing__ only from a subscript read, p[key], that finds nothing; p.get(key)
    // and `key in p` never get here.
    return guard([&] {
        static const kx::Signature sig("__missing__", {"self", "key"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        py::object cache = kx::getattr(a[0], KX_ID("_cached_positions"));
        // A negative answer means the lookup itself raised, for example on an unhashable key, and
        // must not be taken for "absent".
        int held = PySequence_Contains(cache.ptr(), a[1]);
        if (held < 0)
            throw py::error_already_set();
        if (!held) {
            // If the position class raises, nothing has been stored yet, so the next read of the
            // key tries again.
            py::object position = kx::getattr(a[0], KX_ID("_position_cls"))(py::handle(a[1]));
            if (PyObject_SetItem(cache.ptr(), a[1], position.ptr()) < 0)
                throw py::error_already_set();
        }
        // The answer is read back from the cache, so repeated reads share one object: after p["X"]
        // twice on an empty container both results are the same position and len(p) is still 0.
        return give(steal(PyObject_GetItem(cache.ptr(), a[1])));
    });
}

// Looks only at the container itself, not at the positions __missing__ keeps aside. When p["X"]
// was read before "X" was inserted, this builds a second position, and from then on p["X"] answers
// the inserted one.
PyObject *positions_get_or_create(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("get_or_create", {"self", "key"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        // Membership has to be tested first: a plain subscript read of an absent key would end in
        // __missing__ and hand back a position that was never inserted.
        int held = PySequence_Contains(a[0], a[1]);
        if (held < 0)
            throw py::error_already_set();
        if (!held) {
            py::object position = kx::getattr(a[0], KX_ID("_position_cls"))(py::handle(a[1]));
            // The generic item call honours a __setitem__ defined by a subclass, which
            // PyDict_SetItem would bypass.
            if (PyObject_SetItem(a[0], a[1], position.ptr()) < 0)
                throw py::error_already_set();
        }
        return give(steal(PyObject_GetItem(a[0], a[1])));
    });
}

// ---------------------------------------------------------------------------
// BasePosition

PyObject *position_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        static const kx::Signature sig("__init__", {"self", "order_book_id"}, 2);
        PyObject *a[2];
        sig.bind(args, nargs, kwnames, a);
        py::object env = kx::environment();
        kx::setattr(a[0], KX_ID("_env"), env);
        kx::setattr(a[0], KX_ID("_order_book_id"), a[1]);
        // The instrument is looked up during construction, so an identifier the environment
        // rejects with an exception fails here, before _last_price is set.
        kx::setattr(a[0], KX_ID("_instrument"), env.attr("get_instrument")(py::handle(a[1])));
        // NaN stands for "no price stored yet", the state position_last_price tests for. It is
        // read through the instance, so a subclass may supply its own.
        kx::setattr(a[0], KX_ID("_last_price"), kx::getattr(a[0], KX_ID("NaN")));
        Py_RETURN_NONE;
    });
}

// The instance is the second parameter. PyObject_GetAttr already returns a new reference, or null
// with the error set, so this needs no guard.
PyObject *position_order_book_id(PyObject *, PyObject *self) {
    return PyObject_GetAttr(self, KX_ID("_order_book_id"));
}

// Asks the current environment, not the _env kept at construction, so the price follows a change
// of environment.
py::object environment_price(PyObject *self) {
    py::object order_book_id = kx::getattr(self, KX_ID("_order_book_id"));
    return steal(PyObject_CallMethodOneArg(kx::environment().ptr(), KX_ID("get_last_price"),
                                           order_book_id.ptr()));
}

// While no price is stored the environment's latest one is read afresh.
PyObject *position_last_price(PyObject *, PyObject *self) {
    return guard([&] {
        py::object price = kx::getattr(self, KX_ID("_last_price"));
        // NaN is the float that does not equal itself, so this one test separates a stored price
        // from the initial marker.
        if (kx::self_equal(price.ptr()))
            return give(std::move(price));
        // The fallback price is not stored; each read asks again until position_update_last_price
        // has kept a real one.
        return give(environment_price(self));
    });
}

PyObject *position_update_last_price(PyObject *, PyObject *self) {
    return guard([&] {
        py::object price = environment_price(self);
        // A NaN from the environment leaves the former price standing: with 10.5 stored and NaN
        // read, last_price stays 10.5.
        if (kx::self_equal(price.ptr()))
            kx::setattr(self, KX_ID("_last_price"), price);
        Py_RETURN_NONE;
    });
}

PyObject *position_is_de_listed(PyObject *, PyObject *self) {
    return guard([&] {
        py::object order_book_id = kx::getattr(self, KX_ID("_order_book_id"));
        // The instrument is fetched again here and the _instrument attribute is not consulted.
        py::object instrument = kx::environment().attr("get_instrument")(order_book_id);
        py::object current = kx::environment().attr("trading_dt");
        py::object de_listed = instrument.attr("de_listed_date");
        // The None test must come first, because ordering a datetime against None raises
        // TypeError. The bound is inclusive: a trading time equal to the de-listing date already
        // counts as de-listed.
        return give(py::bool_(!de_listed.is_none() && current >= de_listed));
    });
}

// Shared by market_value, transaction_cost and type, which a subclass has to override. hasattr
// does not hide this error, since it swallows only AttributeError.
PyObject *not_implemented_getter(PyObject *, PyObject *) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

} // namespace

KX_MODULE(m) {
    m.doc() = "The positions container and the base of position classes.";
    // The base class is needed to build BasePosition, so kestrix.interface must be importable
    // while this module is still loading.
    py::object AbstractPosition = kx::module("kestrix.interface").attr("AbstractPosition");
    py::handle type_meta = reinterpret_cast<PyObject *>(&PyType_Type);
    py::handle dict_type = reinterpret_cast<PyObject *>(&PyDict_Type);
    using py::arg;

    // The dict base is what makes __missing__ work, as the hook is honoured for dict subclasses.
    m.attr("Positions") =
        kx::ClassBuilder(type_meta, "Positions", py::make_tuple(dict_type), KX_MODULE_PATH)
            .doc("The positions of one account keyed by order_book_id. A read of an absent key "
                 "answers a position made for it once and kept aside, never inserted.")
            .attr("__init__", kx::cmethod("__init__", &positions_init))
            .attr("__missing__", kx::cmethod("__missing__", &positions_missing))
            .attr("get_or_create",
                  kx::cmethod("get_or_create", &positions_get_or_create,
                              "The position held under key, made and inserted when absent."))
            .finish();

    // These names match the two warning properties at the end of the BasePosition chain; change
    // both together.
    py::list abandoned;
    abandoned.append("total_orders");
    abandoned.append("total_trades");
    auto not_implemented = [](const char *name, const char *doc) {
        return kx::cproperty(name, &not_implemented_getter, doc);
    };
    // The metaclass is taken from AbstractPosition itself, so it stays in step with whatever that
    // class uses.
    m.attr("BasePosition") =
        kx::ClassBuilder(py::type::of(AbstractPosition), "BasePosition",
                         py::make_tuple(AbstractPosition), KX_MODULE_PATH)
            .doc("Base of the host's position classes.")
            .attr("NaN", steal(PyFloat_FromString(py::str("NaN").ptr())))
            .attr("__abandon_properties__", abandoned)
            .attr("__init__", kx::cmethod("__init__", &position_init))
            .def_not_implemented("get_state", "The data to persist for this position.", arg("self"))
            .def_not_implemented("set_state", "Restores the position from persisted data.",
                                 arg("self"), arg("state"))
            .attr("order_book_id",
                  kx::cproperty("order_book_id", &position_order_book_id, "[str] 合约代码"))
            .attr("market_value", not_implemented("market_value", "[float] 当前持仓市值"))
            .attr("transaction_cost", not_implemented("transaction_cost", "[float] 交易费用"))
            .attr("type", not_implemented("type", "[str] 账户类型"))
            .attr("last_price", kx::cproperty("last_price", &position_last_price, "[float] 最新价"))
            .attr("update_last_price",
                  kx::cmethod("update_last_price", &position_update_last_price, METH_O,
                              "Stores the environment's latest price unless it is NaN."))
            .attr("is_de_listed",
                  kx::cmethod("is_de_listed", &position_is_de_listed, METH_O, "判断合约是否过期"))
            .def_not_implemented("apply_settlement", nullptr, arg("self"))
            .def_not_implemented("apply_trade", nullptr, arg("self"), arg("trade"))
            .def_not_implemented("output_json", nullptr, arg("self"))
            .def_property("total_orders",
                          [](py::object) {
                              kx::model::warn_abandoned("[abandon] {} is no longer valid.",
                                                        "position.total_orders");
                              // The caller still gets a number after the warning, so older
                              // arithmetic on the property goes on working.
                              return 0;
                          })
            .def_property("total_trades",
                          [](py::object) {
                              kx::model::warn_abandoned("[abandon] {} is no longer valid.",
                                                        "position.total_trades");
                              return 0;
                          })
            .finish();
}
