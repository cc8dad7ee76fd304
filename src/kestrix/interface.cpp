// kestrix.interface: the abstract interfaces through which the host plugs in
// its components. Every class but AbstractDataSource is a real ABCMeta class,
// so instantiation refuses classes that leave an abstract member untouched.
#include "common/pyclass.h"

namespace {

using kx::ClassBuilder;
using py::arg;

// Importing this module builds a set of Python classes and stores each one as a module attribute,
// so that host components can derive from them. Most go through abc_class, which starts a builder
// with ABCMeta as metaclass and object as the only base; the chained calls then add the members,
// and the result of finish() is what the module keeps. No class here refers to another, so their
// order is free, but ABCMeta has to be fetched before the first of them. Persistable also carries
// a subclass hook, which finds the finished class again by its module path and name when Python
// asks about a subclass.
py::handle object_type() { return reinterpret_cast<PyObject *>(&PyBaseObject_Type); }

// The builder comes back unfinished: the caller chains its members on it and must end with
// finish(). Doing the common start here keeps the metaclass, the base and the module path the same
// for the classes that use it.
ClassBuilder abc_class(py::handle abcmeta, const char *name, const char *doc) {
    ClassBuilder b(abcmeta, name, py::make_tuple(object_type()), KX_MODULE_PATH);
    // Three callers pass a null doc (Persistable, AbstractFrontendValidator and
    // AbstractGetDataMethod); for them no docstring is given to the builder.
    if (doc)
        b.doc(doc);
    return b;
}

// Persistable.__subclasshook__: any class whose MRO defines both get_state and
// set_state (in a class's own __dict__) counts; a negative answer is always
// NotImplemented so inheritance and registration still decide.
py::object persistable_subclasshook(py::object cls, py::object C) {
    // The hook is registered as a plain function and so has nothing captured to compare with; the
    // class is looked up by name on each call, when the module attribute already exists.
    py::object persistable = kx::host(KX_MODULE_PATH, "Persistable");
    // Classes derived from Persistable inherit this classmethod, and then cls is the derived
    // class. Without the identity test, any class with the two methods would count as a subclass
    // of every such derived class. With it, issubclass(Other, Derived) falls back to the ordinary
    // rules.
    if (!cls.is(persistable))
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    // The MRO begins with C itself and goes on through its bases, so the two methods need not come
    // from the same class: get_state may be in a mixin and set_state in C.
    py::object mro = C.attr("__mro__");
    for (const char *name : {"get_state", "set_state"}) {
        // The flag starts afresh for each name, since both names must be found. The first one that
        // is missing ends the hook with NotImplemented.
        bool found = false;
        py::str key(name);
        for (auto klass : mro) {
            // Looking into each __dict__ instead of using getattr on C keeps out names that only
            // C's metaclass would supply. The test is for the key alone; the value behind it is
            // not examined.
            if (py::reinterpret_borrow<py::object>(klass).attr("__dict__").contains(key)) {
                found = true;
                break;
            }
        }
        if (!found)
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    // ABCMeta takes True as the final answer and remembers it for this pair of classes, so
    // removing a method from the class later does not change what issubclass says.
    return py::bool_(true);
}

} // namespace

// The body runs once per import and has no partial result to offer: an exception from any lookup
// or finish() leaves the import failed.
KX_MODULE(m) {
    m.doc() = "Abstract interfaces of the replaceable components of a run.";

    py::module_ abc = kx::module("abc");
    // This one object serves as metaclass for the classes built with abc_class below, which makes
    // isinstance, register and the abstract-member check behave as they do for a class written in
    // Python.
    py::object ABCMeta = abc.attr("ABCMeta");
    // The abc module and with_metaclass are published as attributes of this module, so code that
    // reads them from here finds them; of the two, only abc is used in this function.
    m.attr("abc") = abc;
    m.attr("with_metaclass") = kx::module("six").attr("with_metaclass");

    // All ten members are abstract, so a model lacking even one of them raises TypeError when
    // instantiated. Since get_state and set_state are both among them, the hook below also accepts
    // an account class as Persistable without any inheritance from it. The false default of target
    // belongs to this signature only; an override has to declare its own.
    m.attr("AbstractAccount") =
        abc_class(ABCMeta, "AbstractAccount",
                  "Account model: the accounts of one account type. Extension modules inject "
                  "or change the model of an account type in start_up through "
                  "env.set_account_model(account_type, AccountModel) and read it with "
                  "env.get_account_model(account_type).")
            .def_abstract("fast_forward",
                          "Required. Moves the positions straight to the latest state from the "
                          "day's orders and trades (lists).",
                          arg("self"), arg("orders"), arg("trades"))
            .def_abstract("order",
                          "Required. Places an order; target true orders towards a holding of "
                          "quantity. Returns an Order, a list of Order, or None.",
                          arg("self"), arg("order_book_id"), arg("quantity"), arg("style"),
                          arg("target") = false)
            .def_abstract("get_state", "Required. The data to persist for this account.",
                          arg("self"))
            .def_abstract("set_state", "Required. Restores the account from persisted data.",
                          arg("self"), arg("state"))
            .def_abstract_property("type", "Required. The account type identifier, a text.")
            .def_abstract_property("positions",
                                   "Required. The account's positions: a Positions container.")
            .def_abstract_property("frozen_cash", "Required. Frozen funds.")
            .def_abstract_property("cash", "Required. Available funds.")
            .def_abstract_property("market_value", "Required. Market value.")
            .def_abstract_property("transaction_cost",
                                   "Required. Transaction costs of the current day.")
            .finish();

    // Here order_book_id is declared as a method, to be called with parentheses, while type,
    // market_value and transaction_cost are properties. ABCMeta checks only that a name has been
    // overridden, not in which form, so a model that mixes the two up is still instantiated and
    // fails at its reader instead.
    m.attr("AbstractPosition") =
        abc_class(ABCMeta, "AbstractPosition",
                  "Position model: the positions held in an account of one type. Extension "
                  "modules change it in start_up through env.set_position_model(account_type, "
                  "PositionModel) and read it with env.get_position_model(account_type).")
            .def_abstract("get_state", "Required. The data to persist for this position.",
                          arg("self"))
            .def_abstract("set_state", "Required. Restores the position from persisted data.",
                          arg("self"), arg("state"))
            .def_abstract("order_book_id", "Required. The order_book_id of the instrument.",
                          arg("self"))
            .def_abstract_property("type", "Required. The account type identifier, a text.")
            .def_abstract_property("market_value", "Required. Market value.")
            .def_abstract_property("transaction_cost",
                                   "Required. Transaction costs of the current day.")
            .finish();

    // load is the only member a loader must supply. An override replaces the signature as well, so
    // a loader that is to be called without safe_mode has to repeat the default.
    m.attr("AbstractStrategyLoader") =
        abc_class(ABCMeta, "AbstractStrategyLoader",
                  "Loads the strategy and gives its code the scope it runs in. Replaced "
                  "through env.set_scriptfetch.")
            .def_abstract("load",
                          "Required. Joins the strategy code with scope (a dict holding the API "
                          "functions) and returns the executable scope; safe_mode (a truth "
                          "value, or a text listing allowed API functions) asks for the user "
                          "code check.",
                          arg("self"), arg("scope"), arg("safe_mode") = false)
            .finish();

    // Unlike load above, events declares no defaults: a caller gives both dates and the frequency
    // each time.
    m.attr("AbstractEventSource") =
        abc_class(ABCMeta, "AbstractEventSource",
                  "The source of the events that drive the event loop. Replaced through "
                  "env.set_event_source.")
            .def_abstract("events",
                          "Required. A generator of Event objects (each with event_type, "
                          "calendar_dt and trading_dt) from start_date to end_date "
                          "(datetime.date) at frequency ('1d', '1m' or 'tick').",
                          arg("self"), arg("start_date"), arg("end_date"), arg("frequency"))
            .finish();

    // The three price methods are abstract and have to be overridden. get_a1 and get_b1 are added
    // with def_not_implemented instead, so a board that leaves them out can still be instantiated.
    m.attr("AbstractPriceBoard") =
        abc_class(ABCMeta, "AbstractPriceBoard", "Latest prices and price limits of instruments.")
            .def_abstract("get_last_price", "The latest price of the instrument.", arg("self"),
                          arg("order_book_id"))
            .def_abstract("get_limit_up", nullptr, arg("self"), arg("order_book_id"))
            .def_abstract("get_limit_down", nullptr, arg("self"), arg("order_book_id"))
            .def_not_implemented("get_a1", nullptr, arg("self"), arg("order_book_id"))
            .def_not_implemented("get_b1", nullptr, arg("self"), arg("order_book_id"))
            .finish();

    // The metaclass is plain type, so nothing is checked at instantiation: a data source may
    // implement just the methods its run needs, and the class itself can be instantiated too. It
    // also has no register method, and it can be combined with a base of another metaclass without
    // a conflict. Turning a member into an abstract one would have no effect under this metaclass.
    m.attr("AbstractDataSource") =
        ClassBuilder(reinterpret_cast<PyObject *>(&PyType_Type), "AbstractDataSource",
                     py::make_tuple(object_type()), KX_MODULE_PATH)
            .doc("Data source: everything read from stored market data. Replaced through "
                 "env.set_data_source; BaseDataSource is the model to follow.")
            .def_not_implemented("get_all_instruments", "All instruments: a list of Instrument.",
                                 arg("self"))
            .def_not_implemented("get_trading_calendar",
                                 "The trading dates as a list of pandas.Timestamp.", arg("self"))
            .def_not_implemented("get_yield_curve",
                                 "Treasury yield rates from start_date to end_date, both "
                                 "included, as a pandas.DataFrame.",
                                 arg("self"), arg("start_date"), arg("end_date"),
                                 arg("tenor") = py::none())
            .def_not_implemented("get_dividend", "The dividends of a stock or fund.", arg("self"),
                                 arg("order_book_id"))
            .def_not_implemented("get_split", "The splits of an instrument: a pandas.DataFrame.",
                                 arg("self"), arg("order_book_id"))
            .def_not_implemented("get_bar",
                                 "The bar of instrument at dt for frequency ('1d', '1m'): a "
                                 "numpy.ndarray or a dict.",
                                 arg("self"), arg("instrument"), arg("dt"), arg("frequency"))
            .def_not_implemented("get_settle_price",
                                 "The settlement price of a futures contract on date.", arg("self"),
                                 arg("instrument"), arg("date"))
            .def_not_implemented("history_bars", "History bars as a numpy array.", arg("self"),
                                 arg("instrument"), arg("bar_count"), arg("frequency"),
                                 arg("fields"), arg("dt"), arg("skip_suspended") = true,
                                 arg("include_now") = false, arg("adjust_type") = "pre",
                                 arg("adjust_orig") = py::none())
            .def_not_implemented("current_snapshot",
                                 "The market snapshot of instrument at the time of the call.",
                                 arg("self"), arg("instrument"), arg("frequency"), arg("dt"))
            .def_not_implemented("get_trading_minutes_for",
                                 "The trading minutes of instrument on one trading day.",
                                 arg("self"), arg("instrument"), arg("trading_dt"))
            .def_not_implemented("available_data_range",
                                 "The (earliest, latest) range of data of frequency.", arg("self"),
                                 arg("frequency"))
            .def_not_implemented("get_margin_info", "The margin data of a contract.", arg("self"),
                                 arg("instrument"))
            .def_not_implemented("get_commission_info", "The commission information of a contract.",
                                 arg("self"), arg("instrument"))
            .def_not_implemented("get_merge_ticks",
                                 "The merged ticks of the listed instruments on trading_date, "
                                 "after last_dt when given.",
                                 arg("self"), arg("order_book_id_list"), arg("trading_date"),
                                 arg("last_dt") = py::none())
            .finish();

    // get_portfolio is built by hand from a function that answers None and is then marked
    // abstract, while the other three use def_abstract. All four must be overridden before a
    // broker can be instantiated. get_open_orders has None as the default of order_book_id, so
    // implementations have to handle a call that names no instrument.
    m.attr("AbstractBroker") =
        abc_class(ABCMeta, "AbstractBroker",
                  "The broker: receives the orders and feeds their fate back as ORDER_ and "
                  "TRADE events. Replaced through env.set_broker.")
            .attr("get_portfolio",
                  kx::abstract_method(py::cpp_function(
                      [](py::object) { return py::none(); }, py::name("get_portfolio"), arg("self"),
                      "Required. The Portfolio holding accounts, net value and units.")))
            .def_abstract("submit_order", "Required. Submits an Order.", arg("self"), arg("order"))
            .def_abstract("cancel_order", "Required. Cancels an Order.", arg("self"), arg("order"))
            .def_abstract("get_open_orders", "Required. The unfinished orders, a list of Order.",
                          arg("self"), arg("order_book_id") = py::none())
            .finish();

    // Only start_up has to be written. tear_down is not abstract, so a module with nothing to
    // release may omit it; one that defines it should keep the None default of exception, since a
    // caller may pass the code alone.
    m.attr("AbstractMod") =
        abc_class(ABCMeta, "AbstractMod", "Extension module interface.")
            .def_abstract("start_up",
                          "Called at start-up with the Environment, where default components "
                          "may be replaced, and the module's configuration.",
                          arg("self"), arg("env"), arg("mod_config"))
            .def_not_implemented("tear_down",
                                 "Called before the exit with an EXIT_CODE member and the "
                                 "exception raised while the strategy ran, else None.",
                                 arg("self"), arg("code"), arg("exception") = py::none())
            .finish();

    // A provider needs both methods to be instantiated. By the contract of load, None means that
    // nothing is stored under the key, which keeps that case apart from a stored empty byte
    // string.
    m.attr("AbstractPersistProvider") =
        abc_class(ABCMeta, "AbstractPersistProvider",
                  "Persistence service provider: keeps one byte string per key. Replaced "
                  "through env.set_persist_provider.")
            .def_abstract("store", "Stores value (bytes) under key (a text).", arg("self"),
                          arg("key"), arg("value"))
            .def_abstract("load", "The bytes stored under key, or None.", arg("self"), arg("key"))
            .finish();

    // There are two ways to qualify. A class that derives from this one must override both methods
    // before it can be instantiated, while an unrelated class that merely defines them is
    // recognised through the hook. The hook has to be a classmethod, because ABCMeta calls it on
    // the class being asked about.
    m.attr("Persistable") =
        abc_class(ABCMeta, "Persistable", nullptr)
            .def_abstract("get_state", "The object's state, as bytes.", arg("self"))
            .def_abstract("set_state", "Restores the object from state, bytes.", arg("self"),
                          arg("state"))
            .def_classmethod("__subclasshook__", &persistable_subclasshook, arg("cls"), arg("C"))
            .finish();

    // Both checks receive the account together with the order, and both are abstract: a validator
    // that cares about only one of them still has to define the other.
    m.attr("AbstractFrontendValidator") =
        abc_class(ABCMeta, "AbstractFrontendValidator", nullptr)
            .def_abstract("can_submit_order", nullptr, arg("self"), arg("account"), arg("order"))
            .def_abstract("can_cancel_order", nullptr, arg("self"), arg("account"), arg("order"))
            .finish();

    // None of the three parameters has a default, so an implementation may rely on getting the
    // instrument list, the date and the frequency from its caller.
    m.attr("AbstractGetDataMethod") =
        abc_class(ABCMeta, "AbstractGetDataMethod", nullptr)
            .def_abstract("get_data", nullptr, arg("self"), arg("order_book_id_list"),
                          arg("trading_date"), arg("frequency"))
            .finish();
}
