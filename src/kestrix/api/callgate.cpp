// kestrix.api.callgate: the strategy API. Every API function is a C++ body of
// the shared function type (common/pyclass.h), declared at import under the
// host's argument rules and phase gate and exported with a tagging wrapper,
// itself a function of that type, that tells the user's errors from the
// system's. Bodies read the module's names (host classes, helpers, the other
// API functions) from its namespace at call time, as Python functions would,
// and reach the run through Environment.get_instance() at every call.
#include "common/dates.h"
#include "common/hostcache.h"
#include "common/native.h"
#include "common/pyclass.h"

#include "kestrix/api/apidoc.h"

#include <functional>
#include <unordered_set>
#include <vector>

namespace {

using kx::Ref;

// What the module makes at import and keeps for the process. Everything else
// a body needs it reads from the module's namespace when it runs.
struct State {
    // Held as a strong reference from import on. The order of its four names must match the last
    // four values that history_bars puts into its call array, because a vectorcall pairs keyword
    // names and values by position.
    PyObject *history_keywords; // the keywords of the proxy's history_bars
    kx::ClassMethodCall phase;  // ExecutionContext.phase()
};
// Its history_keywords pointer is null until the module body fills it, so history_bars depends on
// the import having run.
State S;

// --- names of the module namespace, read at call time ------------------------

// Names of the module namespace, read at call time.
PyObject *global(PyObject *fn, PyObject *name) { return kx::function_global(fn, name); }
// The owning form of global, for bodies written with pybind11 objects. The raw pointer that global
// gives is used by the bodies here without being released.
py::object g(PyObject *fn, PyObject *name) { return kx::function_global_object(fn, name); }
Ref environment(PyObject *fn) { return Ref(kx::function_environment(fn)); }

// release() hands the reference over to the py::object, so the temporary Ref does not drop it at
// the end of the statement.
py::object env_of(PyObject *fn) { return kx::steal(environment(fn).release()); }

// A null obj passes straight through without touching the pending error, so lookups can be chained
// and tested once at the end. In attr(attr(env, a), b) a failure of the first lookup is still the
// error reported.
Ref attr(PyObject *obj, PyObject *name) { return Ref(obj ? PyObject_GetAttr(obj, name) : nullptr); }

// `env.data_proxy.<method>` as a bound method.
py::object proxy_of(PyObject *fn) { return env_of(fn).attr(KX_ID("data_proxy")); }

// raise KXInvalidArgument(text); text is stolen (nullptr: its error is pending).
std::nullptr_t invalid(PyObject *fn, PyObject *text) {
    // Taking ownership first frees the text on every path below, including the one where the class
    // cannot be read.
    Ref message(text);
    PyObject *cls = message ? global(fn, KX_ID("KXInvalidArgument")) : nullptr;
    if (!cls)
        return nullptr;
    // The instance is built here and raised as an object. If the constructor itself fails, its
    // error stays pending and null is returned all the same, so a caller can write return
    // invalid(...) in either case.
    Ref exc(PyObject_CallOneArg(cls, message.get()));
    return exc ? kx::raise_object(exc.get()) : nullptr;
}

// _(text), the message catalogue's rendering (a new reference).
PyObject *translated(PyObject *fn, const char *text) {
    // The text is the key of the catalogue lookup, so it has to be the fixed template. Values are
    // filled in after translation, as get_dividend does with its two dates.
    PyObject *gettext = global(fn, KX_ID("_"));
    Ref raw(gettext ? PyUnicode_FromString(text) : nullptr);
    return raw ? PyObject_CallOneArg(gettext, raw.get()) : nullptr;
}

// The form for bodies that report errors by C++ exception. invalid leaves an error pending whether
// or not it managed to build the intended one, and error_already_set picks up whichever it is.
[[noreturn]] void throw_invalid(PyObject *fn, py::object text) {
    invalid(fn, text.release().ptr());
    throw py::error_already_set();
}

// Three answers: 1 for yes, 0 for no, -1 with an error pending. A class name missing from the
// namespace also gives -1, so a caller must separate the negative case before reading the result
// as a truth value.
int is_instance(PyObject *obj, PyObject *fn, PyObject *class_name) {
    PyObject *cls = global(fn, class_name);
    return cls ? PyObject_IsInstance(obj, cls) : -1;
}

// Answers 1, 0 or -1 like is_instance. The same object on both sides counts as equal without its
// __eq__ being called.
int equals(PyObject *a, PyObject *b) { return PyObject_RichCompareBool(a, b, Py_EQ); }

// --- export machinery ---------------------------------------------------------

// The tagging wrapper: errors below it come out marked as the user's or the
// system's.
PyObject *tag_error(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);

// A successful call costs one extra vectorcall and nothing else. After a failure the same
// arguments go on to tag_error, which needs them to find out whether the call could have bound at
// all.
PyObject *tag_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *r = PyObject_Vectorcall(kx::function_target(self), args, nargsf, kwnames);
    return r ? r : tag_error(self, args, nargsf, kwnames);
}

// inspect.getcallargs(unwrapper(func), *args, **kwargs): true when the
// arguments bind, false when that test raised TypeError (cleared), -1 with
// any other error of the test pending.
int arguments_bind(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // The names are fetched one after the other and each step is skipped once one has failed, so
    // the first error is the one left pending for the -1 answer.
    PyObject *unwrapper = global(self, KX_ID("unwrapper"));
    PyObject *inspect = unwrapper ? global(self, KX_ID("inspect")) : nullptr;
    Ref getcallargs = attr(inspect, KX_ID("getcallargs"));
    if (!getcallargs)
        return -1;
    // The binding test is made against what unwrapper returns for the target, since the target may
    // itself be a layer around the function whose parameters count.
    Ref inner(PyObject_CallOneArg(unwrapper, kx::function_target(self)));
    if (!inner)
        return -1;
    // nargsf can carry a flag bit beside the count. The macro strips it; using the raw value as a
    // size would ask for an absurdly large tuple.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref positional(PyTuple_New(nargs + 1));
    if (!positional)
        return -1;
    // getcallargs takes the function first, so positional arguments move up by one slot. A call
    // f(1, 2, x=3) becomes the tuple (f, 1, 2) and the dict {x: 3}.
    PyTuple_SET_ITEM(positional.get(), 0, inner.release());
    // The entries of args are borrowed while PyTuple_SET_ITEM steals, hence a new reference for
    // each.
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(positional.get(), i + 1, Py_NewRef(args[i]));
    // Stays null for a call without keywords, which PyObject_Call accepts as no keywords.
    Ref keywords;
    if (kwnames) {
        keywords = Ref(PyDict_New());
        if (!keywords)
            return -1;
        // Keyword values follow the positional ones in args. With two positional arguments and
        // kwnames ("x",), the value of x is args[2].
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
                return -1;
    }
    Ref bound(PyObject_Call(getcallargs.get(), positional.get(), keywords.get()));
    if (bound)
        return 1;
    // TypeError is how getcallargs says that arguments do not fit. Another exception means the
    // test itself broke, and it is passed on instead of being read as an answer.
    if (!PyErr_ExceptionMatches(PyExc_TypeError))
        return -1;
    // The caller still holds the original exception and goes on calling Python, which must not
    // happen with this one pending.
    PyErr_Clear();
    return 0;
}

PyObject *tag_error(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return nullptr; // interrupts and exit requests pass untouched
    // Fetching takes the error out of the interpreter, because the checks below run Python code
    // that needs a clear error state. Normalizing makes sure that value is an exception instance
    // and not a bare message or null.
    PyObject *type_raw, *value_raw, *tb_raw;
    PyErr_Fetch(&type_raw, &value_raw, &tb_raw);
    PyErr_NormalizeException(&type_raw, &value_raw, &tb_raw);
    Ref type(type_raw), value(value_raw), tb(tb_raw);
    // The fetched traceback is separate from the exception object. It is attached here so that
    // code handed only the value can see where the error came from.
    if (tb)
        PyException_SetTraceback(value.get(), tb.get());
    // Moves all three references back into the interpreter, so it can run once per call. On the
    // paths that return without it the original is dropped and the error raised later takes its
    // place.
    auto reraise = [&]() -> PyObject * {
        PyErr_Restore(type.release(), value.release(), tb.release());
        return nullptr;
    };
    // This class already names the user as the cause, so the exception leaves unchanged, without a
    // mark. If the check itself fails, its own error is the one that goes out.
    int user = is_instance(value.get(), self, KX_ID("KXInvalidArgument"));
    if (user != 0)
        return user < 0 ? nullptr : reraise();
    // A TypeError is ambiguous: the caller may have passed the wrong arguments, or the body may
    // have failed inside. Calling history_bars() with no arguments does not bind and is the user's
    // error; a TypeError from a call whose arguments do bind goes on to the mark test below.
    if (PyErr_GivenExceptionMatches(value.get(), PyExc_TypeError)) {
        int binds = arguments_bind(self, args, nargsf, kwnames);
        if (binds < 0)
            return nullptr;
        if (binds == 0) {
            // the arguments do not fit the API function: the user's error, with
            // the traceback it had when caught
            PyObject *patch = global(self, KX_ID("patch_user_exc"));
            if (!patch)
                return nullptr;
            PyException_SetTraceback(value.get(), tb ? tb.get() : Py_None);
            // What the patch function returns is raised, not the fetched triple, so patch_user_exc
            // has to return an exception.
            Ref patched(PyObject_CallOneArg(patch, value.get()));
            return patched ? kx::raise_object(patched.get()) : nullptr;
        }
    }
    // The attribute that carries the mark is named by a value in the namespace, not by a literal
    // here. Both lookups are tested together below.
    PyObject *ext_name = global(self, KX_ID("EXC_EXT_NAME"));
    Ref notset = attr(global(self, KX_ID("EXC_TYPE")), KX_ID("NOTSET"));
    if (!ext_name || !notset)
        return nullptr;
    // An exception without the attribute counts as NOTSET. A plain ValueError therefore reads as
    // unmarked, while an error marked in an inner API call keeps its mark as it passes through the
    // outer ones.
    Ref mark(PyObject_GetAttr(value.get(), ext_name));
    if (!mark) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return nullptr;
        PyErr_Clear();
        mark = Ref::borrow(notset.get());
    }
    int unmarked = equals(mark.get(), notset.get());
    if (unmarked < 0)
        return nullptr;
    if (unmarked) {
        // Called for its effect on the exception object. Its result is tested for failure and then
        // dropped, and the same object is raised again below.
        PyObject *patch = global(self, KX_ID("patch_system_exc"));
        Ref patched(patch ? PyObject_CallOneArg(patch, value.get()) : nullptr);
        if (!patched)
            return nullptr;
    }
    // The original type, value and traceback go out, so the user sees the error where it happened
    // and not at this wrapper.
    return reraise();
}

// api_exc_patch(func): a tagging wrapper, given func's metadata by `wraps`,
// around a plain function; anything else unchanged.
PyObject *api_exc_patch_body(PyObject *fn, PyObject *const *a) {
    // Written in the raw form that returns null on error, which is why the pybind11 part below
    // sits inside guard_py.
    PyObject *func = a[0];
    // Zero and negative are split in the branch below: a class or another callable that is no
    // FunctionType comes back as a new reference to itself, and a failed check returns null.
    int plain = is_instance(func, fn, KX_ID("FunctionType"));
    if (plain <= 0)
        return plain < 0 ? nullptr : Py_NewRef(func);
    return kx::guard_py([&] {
        // func becomes the target that tag_call fetches through function_target. functools.wraps
        // then copies the name and docs and sets __wrapped__, the link that decorate_api_exc
        // follows when it walks the layers.
        py::object wrapper = kx::wrapper_function(kx::function_globals(fn), tag_call, func);
        return g(fn, KX_ID("wraps"))(kx::borrow(func))(wrapper);
    });
}

// getattr(obj, name, None): only a missing attribute reads as None.
py::object attr_or_none(const py::object &obj, PyObject *name) {
    // The raw call lets a missing attribute be tested and cleared here without a C++ exception,
    // which matters in a walk where most lookups may miss.
    PyObject *v = PyObject_GetAttr(obj.ptr(), name);
    if (v)
        return kx::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// decorate_api_exc(func): func itself when it or a layer under it (through
// __wrapped__) carries a true _kx_exception_checked, else api_exc_patch(func).
// The walk refuses a wrapper loop as inspect.unwrap does (no layer twice, at
// most sys.getrecursionlimit() of them) and answers signals at every layer,
// since reading a layer may run no Python code that would.
py::object decorate_api_exc(PyObject *fn, PyObject *const *a) {
    // func stays the outermost object throughout and is what both exits work on; layer is the one
    // that moves inward.
    py::object func = kx::borrow(a[0]);
    py::object layer = func;
    // the layers met, held so that no address is reused while the walk runs
    std::vector<py::object> held{func};
    // Compares by address, which is right for finding a loop: two wrappers that are equal but
    // distinct are two layers.
    std::unordered_set<PyObject *> met{func.ptr()};
    // Read once, so the bound stays the same for the whole walk even if code run by an attribute
    // lookup changes the limit.
    const size_t limit = static_cast<size_t>(Py_GetRecursionLimit());
    while (true) {
        if (PyErr_CheckSignals() < 0)
            throw py::error_already_set();
        // A mark on an inner layer is enough. If f wraps h and h is marked, f is returned as it
        // is, because another tagging wrapper on top would handle the same error twice.
        if (kx::truth(attr_or_none(layer, KX_ID("_kx_exception_checked")).ptr()))
            return func;
        py::object inner = attr_or_none(layer, KX_ID("__wrapped__"));
        if (inner.is_none())
            break;
        // Tested before the layer is added, and func itself counts as the first. With a limit of
        // 1000, a chain of 1000 layers is walked to its end and the 1001st is refused.
        if (met.count(inner.ptr()) || met.size() >= limit) {
            kx::fail(PyExc_ValueError, "wrapper loop when unwrapping %R", func.ptr());
            throw py::error_already_set();
        }
        met.insert(inner.ptr());
        held.push_back(inner);
        layer = inner;
    }
    // Reached when no layer carried the mark. The patcher is looked up by name, so a replacement
    // bound in the namespace takes effect.
    return g(fn, KX_ID("api_exc_patch"))(func);
}

// export_as_api(func): appends the name to __all__, tags a plain function and
// binds the result under its own name.
py::object export_as_api(PyObject *fn, PyObject *const *a) {
    // The Declarer reads this function from the module and passes it the fully gated function as
    // the last step of a declaration.
    py::object func = kx::borrow(a[0]);
    g(fn, KX_ID("__all__")).attr("append")(kx::getattr(func.ptr(), KX_ID("__name__")));
    // The instance check has three outcomes: 1 goes through decorate_api_exc, 0 leaves func alone,
    // and -1 is told from 0 by the pending error in the next branch.
    if (PyObject_IsInstance(func.ptr(), g(fn, KX_ID("FunctionType")).ptr()) == 1)
        func = g(fn, KX_ID("decorate_api_exc"))(func);
    else if (PyErr_Occurred())
        throw py::error_already_set();
    // The name is read again because func may now be the wrapper, and the binding follows the name
    // of what is actually bound.
    py::object name = kx::getattr(func.ptr(), KX_ID("__name__"));
    if (PyDict_SetItem(kx::function_globals(fn), name.ptr(), func.ptr()) < 0)
        throw py::error_already_set();
    return func;
}

// Binds any object under a given name, with no rules, gate or tagging. The binding comes first, so
// a failure there leaves __all__ as it was. Registering a name twice replaces the binding and
// appends the name a second time.
py::object register_api(PyObject *fn, PyObject *const *a) {
    if (PyDict_SetItem(kx::function_globals(fn), a[0], a[1]) < 0)
        throw py::error_already_set();
    g(fn, KX_ID("__all__")).attr("append")(kx::borrow(a[0]));
    return py::none();
}

// --- argument helpers -----------------------------------------------------------

PyObject *assure_impl(PyObject *fn, PyObject *id_or_ins) {
    // Turns either accepted form into a code: an Instrument answers from its own attribute without
    // a lookup, and a text is resolved through the data proxy. Anything else raises
    // KXInvalidArgument.
    int inst = is_instance(id_or_ins, fn, KX_ID("Instrument"));
    if (inst < 0)
        return nullptr;
    if (inst)
        return PyObject_GetAttr(id_or_ins, KX_ID("order_book_id"));
    if (PyUnicode_Check(id_or_ins)) {
        // The answer is the order_book_id of the instrument found, not the text that was passed
        // in. Each step is skipped once an earlier one has failed.
        Ref proxy = attr(environment(fn).get(), KX_ID("data_proxy"));
        Ref found(proxy ? PyObject_CallMethodOneArg(proxy.get(), KX_ID("instruments"), id_or_ins)
                        : nullptr);
        // a code that names no instrument fails here, on None
        return found ? PyObject_GetAttr(found.get(), KX_ID("order_book_id")) : nullptr;
    }
    // If the translation fails, a null text goes in and invalid keeps that error pending.
    return invalid(fn, translated(fn, "unsupported order_book_id type"));
}

PyObject *assure_body(PyObject *fn, PyObject *const *a) { return assure_impl(fn, a[0]); }

// assure_order_book_id as the module binds it now.
PyObject *assure(PyObject *fn, PyObject *id_or_ins) {
    // While the name is still bound to this module's own body, the C++ function is called directly
    // and the Python call is saved. If it has been rebound, the replacement is called. The direct
    // path passes f and not fn, so names are read from the globals of the function that is bound.
    PyObject *f = global(fn, KX_ID("assure_order_book_id"));
    if (!f)
        return nullptr;
    return kx::is_body(f, assure_body) ? assure_impl(f, id_or_ins)
                                       : PyObject_CallOneArg(f, id_or_ins);
}

// assure for bodies that work with py::object; the new reference it returns is taken over by the
// result.
py::object assure_py(PyObject *fn, py::handle id_or_ins) {
    return kx::steal(assure(fn, id_or_ins.ptr()));
}

// Style wins over price. (None, None) gives MarketOrder(), (10.5, None) gives LimitOrder(10.5),
// and 10.5 with a market style gives that style with the price ignored. place in the order module
// passes price and style in this order.
PyObject *cal_style_body(PyObject *fn, PyObject *const *a) {
    PyObject *price = a[0], *style = a[1];
    if (price == Py_None && style == Py_None) {
        PyObject *market = global(fn, KX_ID("MarketOrder"));
        return market ? PyObject_CallNoArgs(market) : nullptr;
    }
    if (style != Py_None) {
        // A style that is no OrderStyle raises a bare RuntimeError. A failed check returns -1 and
        // keeps its own error, so the RuntimeError is set for 0 alone.
        int ok = is_instance(style, fn, KX_ID("OrderStyle"));
        if (ok <= 0) {
            if (ok == 0)
                PyErr_SetNone(PyExc_RuntimeError);
            return nullptr;
        }
        return Py_NewRef(style);
    }
    // The price slot may hold a style as well, which is then used as it stands.
    int given = is_instance(price, fn, KX_ID("OrderStyle"));
    if (given)
        return given < 0 ? nullptr : Py_NewRef(price);
    // Whatever is left becomes the limit price without a check here. A price of 0 is not None, so
    // it gives LimitOrder(0) and not a market order.
    PyObject *limit = global(fn, KX_ID("LimitOrder"));
    return limit ? PyObject_CallOneArg(limit, price) : nullptr;
}

// to_date(date): a text through the date parser, a date or datetime to its date.
py::object to_date(PyObject *fn, PyObject *const *a) {
    // Text is tested first and goes through the parser, which drops any time of day: "2016-01-04
    // 09:30" gives 4 January 2016. What comes out can be compared with other plain dates, as
    // get_dividend needs.
    py::handle date(a[0]);
    if (PyUnicode_Check(date.ptr()))
        return g(fn, KX_ID("parse"))(date).attr(KX_ID("date"))();
    kx::dates::refuse_nat(date, "date"); // NaT's date() is NaT
    py::object date_type = g(fn, KX_ID("datetime")).attr(KX_ID("date"));
    // datetime is a subclass of date, so this one check accepts both, and pandas Timestamps too.
    int is_date = PyObject_IsInstance(date.ptr(), date_type.ptr());
    if (is_date < 0)
        throw py::error_already_set();
    if (is_date) {
        // The two are told apart by asking for a date() method: a datetime has one, a plain date
        // does not.
        PyObject *method = PyObject_GetAttr(date.ptr(), KX_ID("date"));
        if (method)
            return kx::steal(PyObject_CallNoArgs(kx::steal(method).ptr()));
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw py::error_already_set();
        PyErr_Clear(); // a plain date is its own date
        return kx::borrow(date.ptr());
    }
    // Numbers and other objects that are neither text nor a date end here as the user's error.
    throw_invalid(fn, kx::steal(PyUnicode_FromFormat("unknown date value: %S", date.ptr())));
}

// --- order functions --------------------------------------------------------------

PyObject *get_order(PyObject *, PyObject *const *a) { return Py_NewRef(a[0]); }

// Hands back what the broker returns, with no copy or filter of its own.
PyObject *get_open_orders(PyObject *fn, PyObject *const *) {
    Ref broker = attr(environment(fn).get(), KX_ID("broker"));
    return broker ? PyObject_CallMethodNoArgs(broker.get(), KX_ID("get_open_orders")) : nullptr;
}

py::object cancel_order(PyObject *fn, PyObject *const *a) {
    py::handle order(a[0]);
    if (order.is_none()) {
        // Raised already patched as the user's error. An unmarked KeyError would be treated by
        // tag_error as the system's.
        py::object text = kx::steal(translated(fn, "Cancel order fail: invalid order id"));
        py::object error = kx::steal(PyObject_CallOneArg(PyExc_KeyError, text.ptr()));
        py::object patched = g(fn, KX_ID("patch_user_exc"))(error);
        kx::raise_object(patched.ptr());
        throw py::error_already_set();
    }
    py::object env = env_of(fn);
    // The broker is asked only if the environment allows it. The order is returned in both cases,
    // so the return value does not tell whether a cancel request went out.
    if (kx::truth(env.attr(KX_ID("can_cancel_order"))(order).ptr()))
        env.attr(KX_ID("broker")).attr(KX_ID("cancel_order"))(order);
    return kx::borrow(order.ptr());
}

// --- universe -----------------------------------------------------------------------

py::object update_universe(PyObject *fn, PyObject *const *a) {
    py::object items = kx::borrow(a[0]);
    // A text is iterable too. Without being put into a list it would be walked character by
    // character in the loop below. A single Instrument is boxed in the same way.
    if (PyUnicode_Check(items.ptr()) || is_instance(items.ptr(), fn, KX_ID("Instrument")) == 1) {
        py::list one;
        one.append(items);
        items = one;
    } else if (PyErr_Occurred()) {
        // Separates a failed instance check, which also lands outside the first branch, from a
        // plain no.
        throw py::error_already_set();
    }
    // A set, so repeated items collapse into one code and order does not matter. All items are
    // resolved before the environment's universe is read, so an item that fails leaves it
    // untouched.
    py::object codes = kx::steal(PySet_New(nullptr));
    for (py::handle item : items)
        if (PySet_Add(codes.ptr(), assure_py(fn, item).ptr()) < 0)
            throw py::error_already_set();
    // The environment is updated only for a real change; passing the codes that are already in the
    // universe makes no update call.
    py::object universe = env_of(fn).attr(KX_ID("get_universe"))();
    if (codes.not_equal(universe))
        env_of(fn).attr(KX_ID("update_universe"))(codes);
    return py::none();
}

// subscribe / unsubscribe: the codes added to (or discarded from) the set
// that get_universe handed out, which then replaces the universe.
py::object change_universe(PyObject *fn, py::handle items, bool add) {
    py::object current = env_of(fn).attr(KX_ID("get_universe"))();
    // discard ignores a code that is not in the set, so unsubscribing something never subscribed
    // raises nothing, where remove would raise KeyError.
    py::object apply = current.attr(add ? KX_ID("add") : KX_ID("discard"));
    // Text is tested before Iterable because a str is also iterable and would otherwise be split
    // into characters.
    if (PyUnicode_Check(items.ptr())) {
        py::object instrument = g(fn, KX_ID("instruments"))(items);
        apply(kx::getattr(instrument.ptr(), KX_ID("order_book_id")));
    } else if (is_instance(items.ptr(), fn, KX_ID("Instrument")) == 1) {
        apply(kx::getattr(items.ptr(), KX_ID("order_book_id")));
    } else if (!PyErr_Occurred() && is_instance(items.ptr(), fn, KX_ID("Iterable")) == 1) {
        // Items may be codes and Instruments mixed, since each goes through assure_order_book_id
        // on its own.
        for (py::handle item : items)
            apply(assure_py(fn, item));
    } else if (!PyErr_Occurred()) {
        // Reached when items is no text, no Instrument and not iterable, and every check really
        // answered no.
        throw_invalid(fn, kx::steal(translated(fn, "unsupported order_book_id type")));
    }
    // Catches a failed instance check. The branches above test for a pending error before going
    // on, so such a failure falls through to here without more Python code running on top of it.
    if (PyErr_Occurred())
        throw py::error_already_set();
    // Subscribing has this further check, which runs before update_universe; if it raises, the
    // update call below is not made. Unsubscribing skips it.
    if (add)
        g(fn, KX_ID("verify_that"))("id_or_symbols")
            .attr(KX_ID("_are_valid_instruments"))("subscribe", items);
    // The whole set is handed back, so the environment receives the complete new universe and not
    // the difference.
    env_of(fn).attr(KX_ID("update_universe"))(current);
    return py::none();
}

py::object subscribe(PyObject *fn, PyObject *const *a) { return change_universe(fn, a[0], true); }

py::object unsubscribe(PyObject *fn, PyObject *const *a) {
    return change_universe(fn, a[0], false);
}

// --- market data ----------------------------------------------------------------------

// env.config.base.frequency
Ref run_frequency(PyObject *env) {
    // Accepts a null env and returns null with the first error still pending, so a caller needs
    // one test on the result.
    Ref base = attr(attr(env, KX_ID("config")).get(), KX_ID("base"));
    return attr(base.get(), KX_ID("frequency"));
}

// order_book_id, bar_count, frequency, fields, skip_suspended, include_now, adjust_type
PyObject *history_bars(PyObject *fn, PyObject *const *a) {
    // Resolved before anything else, so an unknown code is reported ahead of a frequency or
    // adjust_type problem. The Ref keeps the code alive until the proxy call at the end.
    Ref code(assure(fn, a[0]));
    if (!code)
        return nullptr;
    PyObject *frequency = a[2];
    Ref env = environment(fn);
    // The default end of the history. The branch for daily bars may replace it with the previous
    // trading date.
    Ref dt = attr(env.get(), KX_ID("calendar_dt"));
    if (!dt)
        return nullptr;
    // Minute bars are recognised by a final 'm', as in "1m" or "5m". The length test comes first
    // because an empty text would be read at index -1.
    if (PyUnicode_Check(frequency) && PyUnicode_GET_LENGTH(frequency) > 0 &&
        PyUnicode_READ_CHAR(frequency, PyUnicode_GET_LENGTH(frequency) - 1) == 'm') {
        // A run on "1d" data has no minute bars to offer, so "5m" raises KXInvalidArgument there,
        // while the same request in a "1m" or "tick" run goes on.
        Ref run = run_frequency(env.get());
        int daily = run ? equals(run.get(), KX_ID("1d")) : -1;
        if (daily)
            return daily < 0 ? nullptr
                             : invalid(fn, PyUnicode_FromString(
                                               "can not get minute history in day back test"));
    }
    PyObject *adjust_type = a[6];
    // The loop stops at the first non-zero answer, be it a match or a failed comparison. After it,
    // 1 means found, 0 means that none of the three names matched, and -1 means an error is
    // pending.
    int known = 0;
    for (PyObject *adjust : {KX_ID("pre"), KX_ID("post"), KX_ID("none")}) {
        known = equals(adjust_type, adjust);
        if (known)
            break;
    }
    if (known <= 0)
        return known < 0 ? nullptr : kx::fail(PyExc_RuntimeError, "invalid adjust_type");
    // A local borrowed pointer, so it can be overruled below with Py_False without any reference
    // counting.
    PyObject *include_now = a[5];
    // For daily bars the question is whether the current day may be part of the answer. Other
    // frequencies skip this block and keep calendar_dt and the caller's include_now.
    int day = equals(frequency, KX_ID("1d"));
    if (day < 0)
        return nullptr;
    if (day) {
        Ref sys_frequency = run_frequency(environment(fn).get());
        if (!sys_frequency)
            return nullptr;
        // Ends non-zero for a "1m" or "tick" run. A failed first comparison is also non-zero, so
        // the second is skipped and the error is caught right after.
        int intraday = equals(sys_frequency.get(), KX_ID("1m"));
        if (intraday == 0)
            intraday = equals(sys_frequency.get(), KX_ID("tick"));
        if (intraday < 0)
            return nullptr;
        // Set when the history has to end on the previous trading date. In a "1m" run
        // include_now=False sets it at once; with include_now=True the phase test below decides.
        int previous = 0;
        if (intraday) {
            int now = PyObject_IsTrue(include_now);
            if (now < 0)
                return nullptr;
            previous = !now;
        }
        if (!previous) {
            // Before trading starts, the current day has no bar yet, so the history ends a day
            // earlier whatever include_now says. The phase is not asked for when the previous day
            // has already been chosen.
            PyObject *context = global(fn, KX_ID("ExecutionContext"));
            Ref phase(context ? S.phase.call(context, KX_ID("phase")) : nullptr);
            PyObject *phases = phase ? global(fn, KX_ID("EXECUTION_PHASE")) : nullptr;
            Ref before(phases ? kx::class_member(phases, KX_ID("BEFORE_TRADING")) : nullptr);
            // If either side could not be read, its error is pending and -1 stands for it, so
            // equals does not run on a null.
            previous = phase && before ? equals(phase.get(), before.get()) : -1;
            if (previous < 0)
                return nullptr;
        }
        if (previous) {
            Ref proxy = attr(env.get(), KX_ID("data_proxy"));
            Ref trading_dt = attr(env.get(), KX_ID("trading_dt"));
            Ref date(trading_dt ? PyObject_CallMethodNoArgs(trading_dt.get(), KX_ID("date"))
                                : nullptr);
            if (!proxy || !date)
                return nullptr;
            // The proxy is asked with a plain date, without the time of day. The result takes the
            // place of calendar_dt as the end of the history.
            dt = Ref(PyObject_CallMethodOneArg(proxy.get(), KX_ID("get_previous_trading_date"),
                                               date.get()));
            if (!dt)
                return nullptr;
            include_now = Py_False;
        }
        // A daily run turns include_now off in every phase. With "1d" data during ON_BAR and
        // include_now=True, previous stays 0, the end stays calendar_dt, and the proxy still
        // receives False.
        int daily_run = equals(sys_frequency.get(), KX_ID("1d"));
        if (daily_run < 0)
            return nullptr;
        if (daily_run)
            include_now = Py_False;
    }
    Ref fields = Ref::borrow(a[3]);
    // With no fields given, six default ones are asked for. The size of the list must equal the
    // number of names in the loop, because a slot left unfilled would be a null inside a live
    // list. SET_ITEM steals, hence the new references.
    if (a[3] == Py_None) {
        fields = Ref(PyList_New(6));
        if (!fields)
            return nullptr;
        int i = 0;
        for (PyObject *name : {KX_ID("datetime"), KX_ID("open"), KX_ID("high"), KX_ID("low"),
                               KX_ID("close"), KX_ID("volume")})
            PyList_SET_ITEM(fields.get(), i++, Py_NewRef(name));
    }
    Ref proxy = attr(env.get(), KX_ID("data_proxy"));
    // The current trading time goes along as adjust_orig, separate from dt, which may have been
    // moved back a day.
    Ref origin = attr(env.get(), KX_ID("trading_dt"));
    if (!proxy || !origin)
        return nullptr;
    // The first six entries are the proxy as self and five positional arguments; the last four are
    // the keyword values in the order of S.history_keywords. The array holds borrowed pointers
    // that the Refs above and the caller's arguments keep alive.
    PyObject *call[] = {proxy.get(), code.get(), a[1],        frequency,   fields.get(),
                        dt.get(),    a[4],       include_now, adjust_type, origin.get()};
    return PyObject_VectorcallMethod(KX_ID("history_bars"), call, 6, S.history_keywords);
}

PyObject *current_snapshot(PyObject *fn, PyObject *const *a) {
    // A null environment is tolerated by run_frequency, so the single test on frequency covers
    // both.
    Ref env = environment(fn);
    Ref frequency = run_frequency(env.get());
    if (!frequency)
        return nullptr;
    Ref code(assure(fn, a[0]));
    // A null is passed on when the step before failed, so no attribute lookup runs with an error
    // pending and one test on dt covers the code, the proxy and the time.
    Ref proxy = attr(code ? env.get() : nullptr, KX_ID("data_proxy"));
    Ref dt = attr(proxy ? env.get() : nullptr, KX_ID("calendar_dt"));
    if (!dt)
        return nullptr;
    // The count of 4 includes the proxy in slot 0. The offset flag allows that slot to be changed
    // for the time of the call, which a local array permits.
    PyObject *call[] = {proxy.get(), code.get(), frequency.get(), dt.get()};
    return PyObject_VectorcallMethod(KX_ID("current_snapshot"), call,
                                     4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

py::object get_yield_curve(PyObject *fn, PyObject *const *a) {
    py::object env = env_of(fn);
    // The latest day a strategy may ask for is the trading day before the current one, so the
    // current day's curve is not handed out early.
    py::object trading_date = env.attr(KX_ID("trading_dt")).attr(KX_ID("date"))();
    py::object proxy = env.attr(KX_ID("data_proxy"));
    py::object yesterday = proxy.attr(KX_ID("get_previous_trading_date"))(trading_date);
    py::object date = kx::borrow(a[0]);
    if (date.is_none()) {
        // Without a date the latest allowed day is used. On the calendar's first day that is None,
        // and None then goes to the proxy as both ends.
        date = yesterday;
    } else {
        py::object timestamp = g(fn, KX_ID("pd")).attr(KX_ID("Timestamp"));
        // Text, date and datetime all become a Timestamp, so one comparison serves them all.
        date = timestamp(date);
        // NaT itself, or a text pandas reads as NaT ("", "NaT", "nan")
        kx::dates::refuse_nat(date, "date");
        // On the calendar's first day no trading day lies before the current
        // one: a date is then too late from the current trading date on.
        py::object bound = yesterday;
        // Normally the bound itself is allowed: with 4 January as the previous trading date, 4
        // January passes and 5 January is refused. On a first day of 4 January the bound is that
        // day and the test is >=, so 3 January passes and 4 January is refused.
        int op = Py_GT;
        if (yesterday.is_none()) {
            bound = timestamp(trading_date);
            op = Py_GE;
        }
        int later = PyObject_RichCompareBool(date.ptr(), bound.ptr(), op);
        if (later < 0)
            throw py::error_already_set();
        if (later)
            throw_invalid(fn, kx::steal(PyUnicode_FromFormat("get_yield_curve: %S >= now(%S)",
                                                             date.ptr(), bound.ptr())));
    }
    // The same day is used as start and end, so the request covers that one day.
    return proxy.attr(KX_ID("get_yield_curve"))(py::arg("start_date") = date,
                                                py::arg("end_date") = date,
                                                py::arg("tenor") = kx::borrow(a[1]));
}

// --- reference data -----------------------------------------------------------------

py::object all_instruments(PyObject *fn, PyObject *const *a) {
    py::handle type(a[0]), date(a[1]);
    py::object env = env_of(fn);
    py::object dt;
    if (date.is_none()) {
        dt = env.attr(KX_ID("trading_dt"));
    } else {
        // Converted to a plain datetime before it is compared with trading_dt and passed to the
        // proxy.
        dt = g(fn, KX_ID("pd")).attr(KX_ID("Timestamp"))(date).attr(KX_ID("to_pydatetime"))();
        // NaT itself, or a text pandas reads as NaT ("", "NaT", "nan")
        kx::dates::refuse_nat(dt, "date");
        py::object now = env.attr(KX_ID("trading_dt"));
        // A date later than the current trading time is pulled back to it and not refused, so a
        // strategy gets the list as of now and learns nothing of later listings.
        int earlier = PyObject_RichCompareBool(now.ptr(), dt.ptr(), Py_LT);
        if (earlier < 0)
            throw py::error_already_set();
        if (earlier)
            dt = env.attr(KX_ID("trading_dt"));
    }
    // None means no filter by type and stays None for the proxy. An empty list gives an empty set,
    // which is a different request.
    py::object types = py::none();
    if (!type.is_none()) {
        py::object asked = kx::borrow(type.ptr());
        // A single type name is boxed first, since iterating the text would yield its characters.
        if (PyUnicode_Check(asked.ptr())) {
            py::list one;
            one.append(asked);
            asked = one;
        }
        // "Stock" and "Fund" are group names that expand to concrete types, and other values go in
        // unchanged. ["Stock", "Fund"] becomes a set of seven: CS and the six fund types. Overlaps
        // such as ["Stock", "CS"] collapse to one.
        types = kx::steal(PySet_New(nullptr));
        for (py::handle t : asked) {
            std::vector<const char *> add;
            int stock = equals(t.ptr(), KX_ID("Stock"));
            // Compared with "Fund" only after a clean no for "Stock", so a pending error is not
            // run over by a second comparison.
            int fund = stock == 0 ? equals(t.ptr(), KX_ID("Fund")) : 0;
            if (stock < 0 || fund < 0)
                throw py::error_already_set();
            if (stock)
                add = {"CS"};
            else if (fund)
                add = {"ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"};
            if (add.empty()) {
                if (PySet_Add(types.ptr(), t.ptr()) < 0)
                    throw py::error_already_set();
            }
            for (const char *name : add)
                if (PySet_Add(types.ptr(), py::str(name).ptr()) < 0)
                    throw py::error_already_set();
        }
    }
    py::list kept;
    py::object listed = env.attr(KX_ID("data_proxy")).attr(KX_ID("all_instruments"))(types, dt);
    for (py::handle instrument : listed) {
        py::object kind = kx::getattr(instrument.ptr(), KX_ID("type"));
        // Instruments of type CS are dropped when suspended at dt; the other types are kept
        // without asking.
        int stock = equals(kind.ptr(), KX_ID("CS"));
        if (stock < 0)
            throw py::error_already_set();
        bool keep = !stock;
        if (!keep)
            keep = !kx::truth(env.attr(KX_ID("data_proxy"))
                                  .attr(KX_ID("is_suspended"))(
                                      kx::getattr(instrument.ptr(), KX_ID("order_book_id")), dt)
                                  .ptr());
        if (keep)
            kept.append(instrument);
    }
    py::object frame = g(fn, KX_ID("pd")).attr(KX_ID("DataFrame"));
    // The size is taken after expansion. "Stock" gives one type and so a frame with each
    // instrument's full __dict__; "Fund" gives six types and so the five common columns. With
    // types None the five columns are used as well.
    if (!types.is_none() && PySet_GET_SIZE(types.ptr()) == 1) {
        py::list records;
        for (py::handle instrument : kept)
            records.append(kx::getattr(instrument.ptr(), KX_ID("__dict__")));
        return frame(records);
    }
    // These serve both as the attributes read from every instrument and as the column headings, so
    // each must exist on every type of instrument that can be listed.
    static const char *const columns[] = {"order_book_id", "symbol", "type", "listed_date",
                                          "de_listed_date"};
    py::list rows, names;
    for (const char *column : columns)
        names.append(py::str(column));
    for (py::handle instrument : kept) {
        py::list row;
        for (py::handle column : names)
            row.append(kx::getattr(instrument.ptr(), column.ptr()));
        rows.append(row);
    }
    // With the columns named, an empty result still has its five headings. The single-type frame
    // above has no columns when nothing was kept.
    return frame(rows, py::arg("columns") = names);
}

// Texts and iterables go to the proxy as they are, and the shape of the answer is the proxy's.
PyObject *instruments(PyObject *fn, PyObject *const *a) {
    Ref proxy = attr(environment(fn).get(), KX_ID("data_proxy"));
    return proxy ? PyObject_CallMethodOneArg(proxy.get(), KX_ID("instruments"), a[0]) : nullptr;
}

// sector / industry: a code item by its own field, a text through the host's
// helper, then the proxy's lookup of that name.
py::object by_code(PyObject *fn, py::handle code, PyObject *field, PyObject *helper,
                   PyObject *method) {
    // A text is first translated to the proxy's name by the helper; an item object already carries
    // it in the given field. The declared rule limits code to these two kinds.
    py::object name =
        PyUnicode_Check(code.ptr()) ? g(fn, helper)(code) : kx::getattr(code.ptr(), field);
    return proxy_of(fn).attr(method)(name);
}

// Sectors are looked up by name and industries, below, by code, so the field, helper and method
// must be changed together.
py::object sector(PyObject *fn, PyObject *const *a) {
    return by_code(fn, a[0], KX_ID("name"), KX_ID("to_sector_name"), KX_ID("sector"));
}

py::object industry(PyObject *fn, PyObject *const *a) {
    return by_code(fn, a[0], KX_ID("code"), KX_ID("to_industry_code"), KX_ID("industry"));
}

// Both ends are tested under their own parameter names before the proxy is asked, so the error can
// say which one was NaT.
py::object get_trading_dates(PyObject *fn, PyObject *const *a) {
    kx::dates::refuse_nat(a[0], "start_date");
    kx::dates::refuse_nat(a[1], "end_date");
    return proxy_of(fn).attr(KX_ID("get_trading_dates"))(kx::borrow(a[0]), kx::borrow(a[1]));
}

// a[1] is n, the number of trading days to step back. Its declaration gives it a default of 1 and
// a rule that it be an int of at least 1.
py::object get_previous_trading_date(PyObject *fn, PyObject *const *a) {
    kx::dates::refuse_nat(a[0], "date");
    return proxy_of(fn).attr(KX_ID("get_previous_trading_date"))(kx::borrow(a[0]),
                                                                 kx::borrow(a[1]));
}

// The forward counterpart of get_previous_trading_date, with the same declared default and rules
// for n.
py::object get_next_trading_date(PyObject *fn, PyObject *const *a) {
    kx::dates::refuse_nat(a[0], "date");
    return proxy_of(fn).attr(KX_ID("get_next_trading_date"))(kx::borrow(a[0]), kx::borrow(a[1]));
}

// get_dividend(order_book_id, start_date, *args, **kwargs): the records
// announced from start_date up to the day before the current trading date.
py::object get_dividend(PyObject *fn, PyObject *const *a) {
    kx::dates::refuse_nat(a[1], "start_date");
    py::object env = env_of(fn);
    py::object timedelta = g(fn, KX_ID("datetime")).attr(KX_ID("timedelta"));
    // One calendar day back, not one trading day: on Monday 11 January 2016 this is Sunday the
    // 10th. Records announced over a weekend are therefore included on the Monday.
    py::object dt =
        env.attr(KX_ID("trading_dt")).attr(KX_ID("date"))() - timedelta(py::arg("days") = 1);
    // Brought to a plain date so that it compares with dt, which is one too. The helper is read by
    // name at call time, so it may be bound after this function is declared.
    py::object start_date = g(fn, KX_ID("to_date"))(kx::borrow(a[1]));
    // A start_date equal to dt is accepted and gives a range of one day.
    int later = PyObject_RichCompareBool(start_date.ptr(), dt.ptr(), Py_GT);
    if (later < 0)
        throw py::error_already_set();
    if (later) {
        // The template is translated with its braces in place and filled afterwards; a text
        // already filled in would not be found in the catalogue.
        py::object text = kx::steal(translated(
            fn, "in get_dividend, start_date {} is later than the previous test day {}"));
        throw_invalid(fn, text.attr(KX_ID("format"))(start_date, dt));
    }
    py::object code = assure_py(fn, a[0]);
    // None from the proxy is passed on as None, and the caller then gets no empty array.
    py::object array = env.attr(KX_ID("data_proxy")).attr(KX_ID("get_dividend"))(code);
    if (array.is_none())
        return array;
    // Both ends become integers for the comparison with the announcement_date column.
    py::int_ sd(kx::dates::to_date_int(start_date, "start_date")),
        ed(kx::dates::to_date_int(dt, "trading_dt"));
    py::object announced = array[py::handle(KX_ID("announcement_date"))];
    // Each comparison gives one truth value per record, and & joins them element by element with
    // both ends included. The indexing below keeps the matching records, possibly none.
    py::object mask = kx::steal(
        PyNumber_And(kx::steal(PyObject_RichCompare(announced.ptr(), sd.ptr(), Py_GE)).ptr(),
                     kx::steal(PyObject_RichCompare(announced.ptr(), ed.ptr(), Py_LE)).ptr()));
    return array[mask];
}

// --- plotting ---------------------------------------------------------------------------

PyObject *plot(PyObject *fn, PyObject *const *a) {
    Ref env = environment(fn);
    if (!env)
        return nullptr;
    // The environment sits in slot 0 as self and is counted in the 3. The result of add_plot is
    // dropped and the strategy gets None.
    PyObject *call[] = {env.get(), a[0], a[1]};
    Ref done(PyObject_VectorcallMethod(KX_ID("add_plot"), call, 3, nullptr));
    return done ? Py_NewRef(Py_None) : nullptr;
}

// --- declarations ---------------------------------------------------------------------

using kx::Param;

// Declares one exported function: its rules, phase gate and export, in the
// order the module body makes them.
struct Declarer {
    // Held by reference, so a Declarer must not outlive the module body that made it.
    py::module_ &m;
    py::handle globals;

    // Layers are built from the inside out: body, argument rules, phase gate, export. A call
    // enters the other way round, so the gate is met before the rules, and the body can rely on
    // both having passed.
    void operator()(const kx::FunctionSpec &decl, kx::Body body,
                    std::initializer_list<Param> params, const py::tuple &phases,
                    const std::function<py::tuple()> &rules = nullptr) const {
        py::object exporter = m.attr("export_as_api");
        // The phases are spread as separate arguments, and what comes back is a decorator that is
        // applied further down.
        py::object gate = kx::steal(PyObject_CallObject(
            py::object(m.attr("ExecutionContext").attr("enforce_phase")).ptr(), phases.ptr()));
        py::object apply;
        // rules is a callable and not a ready tuple, so the rule objects are made here, once per
        // declared function. Without one, apply stays null and the rules layer is left out.
        if (rules)
            apply = kx::steal(
                PyObject_CallObject(py::object(m.attr("apply_rules")).ptr(), rules().ptr()));
        py::object f = kx::function(globals, decl, body, params);
        if (apply)
            f = apply(f);
        f = exporter(gate(f));
        // Binds the finished function under its declared name; the exporter has already put the
        // name into __all__.
        m.attr(decl.name) = f;
    }
};

// Names are resolved to members of EXECUTION_PHASE while the module is imported, so a misspelled
// phase fails the import and not a later call.
py::tuple phases(py::module_ &m, std::initializer_list<const char *> names) {
    py::object phase = m.attr("EXECUTION_PHASE");
    py::tuple out(names.size());
    size_t i = 0;
    for (const char *name : names)
        out[i++] = phase.attr(name);
    return out;
}

// Takes a reference of its own to a static type object, so the result can be handled like any
// other py::object.
py::object builtin_type(PyTypeObject *type) {
    return kx::borrow(reinterpret_cast<PyObject *>(type));
}

} // namespace

KX_MODULE_BODY(m) {
    m.doc() = "The strategy API: the functions strategies call and the names they are offered.";
    // release() gives the tuple up to S for good; without it the temporary would free it and leave
    // a dangling pointer.
    S.history_keywords = kx::steal(PyTuple_Pack(4, KX_ID("skip_suspended"), KX_ID("include_now"),
                                                KX_ID("adjust_type"), KX_ID("adjust_orig")))
                             .release()
                             .ptr();

    // the namespace, in the order the module binds it
    m.attr("datetime") = kx::module("datetime");
    m.attr("inspect") = kx::module("inspect");
    m.attr("sys") = kx::module("sys");
    m.attr("Iterable") = kx::host("collections.abc", "Iterable");
    // wraps and FunctionType are read by api_exc_patch and export_as_api while functions are being
    // declared, so they must be bound before the first declaration.
    m.attr("wraps") = kx::host("functools", "wraps");
    m.attr("FunctionType") = kx::host("types", "FunctionType");
    m.attr("pd") = kx::module("pandas");
    m.attr("six") = kx::module("six");
    m.attr("parse") = kx::host("dateutil.parser", "parse");
    m.attr("names") = kx::module("kestrix.api.names");
    m.attr("Environment") = kx::host("kestrix.environment", "Environment");
    m.attr("ExecutionContext") = kx::host("kestrix.execution_context", "ExecutionContext");
    // unwrapper is what arguments_bind uses to get at the function behind the layers.
    for (const char *name : {"to_industry_code", "to_sector_name", "unwrapper"})
        m.attr(name) = kx::host("kestrix.utils", name);
    // tag_error and invalid look these up by exactly these names. Dropping one would not stop the
    // import, but would replace the user's error by a lookup failure when an error is handled.
    for (const char *name :
         {"patch_user_exc", "patch_system_exc", "EXC_EXT_NAME", "KXInvalidArgument"})
        m.attr(name) = kx::host("kestrix.utils.exception", name);
    m.attr("_") = kx::host("kestrix.utils.i18n", "gettext");
    m.attr("logger") = kx::host("kestrix.utils.logger", "user_log");
    py::object instrument = kx::module("kestrix.model.instrument");
    m.attr("SectorCodeItem") = instrument.attr("SectorCodeItem");
    m.attr("IndustryCodeItem") = instrument.attr("IndustryCodeItem");
    m.attr("apply_rules") = kx::host("kestrix.utils.arg_checker", "apply_rules");
    m.attr("verify_that") = kx::host("kestrix.utils.arg_checker", "verify_that");
    m.attr("Instrument") = instrument.attr("Instrument");
    m.attr("sector_code") = instrument.attr("SectorCode");
    m.attr("industry_code") = instrument.attr("IndustryCode");
    for (const char *name : {"EXECUTION_PHASE", "EXC_TYPE", "ORDER_STATUS", "SIDE",
                             "POSITION_EFFECT", "ORDER_TYPE", "MATCHING_TYPE", "RUN_TYPE"})
        m.attr(name) = kx::host("kestrix.const", name);
    for (const char *name : {"MarketOrder", "LimitOrder", "OrderStyle"})
        m.attr(name) = kx::host("kestrix.model.order", name);
    m.attr("EVENT") = kx::host("kestrix.events", "EVENT");

    // Starts with the constants and classes that strategies are offered. The functions add their
    // own names as they are exported.
    py::list all;
    for (const char *name :
         {"logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder", "ORDER_STATUS",
          "SIDE", "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE", "MATCHING_TYPE", "EVENT"})
        all.append(py::str(name));
    // Must be bound before the first declaration, because export_as_api appends to this list
    // through the namespace.
    m.attr("__all__") = all;

    // The module's own dict, which the functions declared below use as their globals. A name
    // rebound in the module is therefore seen by the next call.
    py::handle globals = PyModule_GetDict(m.ptr());
    // For helpers: bound in the module without rules, gate or tagging, and not added to __all__.
    auto def = [&](const kx::FunctionSpec &decl, kx::Body body,
                   std::initializer_list<Param> params) {
        m.attr(decl.name) = kx::function(globals, decl, body, params);
    };
    // The export helpers come first because the Declarer runs them during import, and they in turn
    // find each other by name.
    def({"decorate_api_exc"}, kx::pybody<decorate_api_exc>, {{"func"}});
    def({"api_exc_patch"}, api_exc_patch_body, {{"func"}});
    def({"register_api"}, kx::pybody<register_api>, {{"name"}, {"func"}});
    def({"export_as_api"}, kx::pybody<export_as_api>, {{"func"}});
    def({"assure_order_book_id"}, assure_body, {{"id_or_ins"}});
    def({"cal_style"}, cal_style_body, {{"price"}, {"style"}});

    const py::object none = py::none();
    // Leaves out ON_INIT and GLOBAL, so functions that need a running market, such as
    // history_bars, are refused while a strategy is still being set up.
    const py::tuple trading = phases(
        m, {"BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR", "ON_TICK", "AFTER_TRADING", "SCHEDULED"});
    // The same phases plus ON_INIT, for functions that make sense during setup as well, such as
    // subscribe and the reference data lookups.
    const py::tuple init_and_trading =
        phases(m, {"ON_INIT", "BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR", "ON_TICK",
                   "AFTER_TRADING", "SCHEDULED"});
    auto rule = [&m](const char *arg) { return m.attr("verify_that")(arg); };
    auto names = [&m](const char *set) { return m.attr("names").attr(set); };
    // Tells a date or membership rule whether None may pass, which has to be true wherever the
    // parameter defaults to None.
    auto ignore_none = [](bool value) { return py::arg("ignore_none") = value; };
    const py::object int_type = builtin_type(&PyLong_Type);
    const py::object bool_type = builtin_type(&PyBool_Type);
    const py::object str_type = builtin_type(&PyUnicode_Type);
    const Declarer declare{m, globals};

    declare({"get_order"}, get_order, {{"order"}}, trading);
    declare({"get_open_orders", kx::apidoc::get_open_orders}, get_open_orders, {}, trading);
    // The one declaration here that also allows the GLOBAL phase.
    declare({"cancel_order", kx::apidoc::cancel_order}, kx::pybody<cancel_order>, {{"order"}},
            phases(m, {"BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR", "ON_TICK", "AFTER_TRADING",
                       "SCHEDULED", "GLOBAL"}));
    // Shared by the three universe functions; each declaration calls it again and gets a rule
    // object of its own.
    const auto instruments_rule = [&] {
        return py::make_tuple(rule("id_or_symbols").attr("are_valid_instruments")());
    };
    declare({"update_universe", kx::apidoc::update_universe}, kx::pybody<update_universe>,
            {{"id_or_symbols"}}, init_and_trading, instruments_rule);
    declare({"subscribe", kx::apidoc::subscribe}, kx::pybody<subscribe>, {{"id_or_symbols"}},
            init_and_trading, instruments_rule);
    declare({"unsubscribe", kx::apidoc::unsubscribe}, kx::pybody<unsubscribe>, {{"id_or_symbols"}},
            init_and_trading, instruments_rule);
    // Both parameters default to None, so both rules have to let None through; the body gives each
    // its meaning.
    declare({"get_yield_curve", kx::apidoc::get_yield_curve}, kx::pybody<get_yield_curve>,
            {{"date", none}, {"tenor", none}}, init_and_trading, [&] {
                return py::make_tuple(
                    rule("date").attr("is_valid_date")(ignore_none(true)),
                    rule("tenor").attr("is_in")(names("VALID_TENORS"), ignore_none(true)));
            });
    // The order of these parameters is the order of the slots a[0] to a[6] that history_bars
    // reads, so the two have to be changed together.
    declare({"history_bars", kx::apidoc::history_bars}, history_bars,
            {{"order_book_id"},
             {"bar_count"},
             {"frequency"},
             {"fields", none},
             {"skip_suspended", py::bool_(true)},
             {"include_now", py::bool_(false)},
             {"adjust_type", py::str("pre")}},
            trading, [&] {
                // The same three names that the body compares against; a new adjust type has to be
                // added in both places.
                py::object adjust_types = kx::steal(PySet_New(nullptr));
                for (const char *t : {"pre", "none", "post"})
                    PySet_Add(adjust_types.ptr(), py::str(t).ptr());
                // bar_count has to be an int and greater than 0, so 0 and negative counts are
                // refused before the body runs.
                return py::make_tuple(
                    rule("order_book_id").attr("is_valid_instrument")(),
                    rule("bar_count").attr("is_instance_of")(int_type).attr("is_greater_than")(0),
                    rule("frequency").attr("is_valid_frequency")(),
                    rule("fields").attr("are_valid_fields")(names("VALID_HISTORY_FIELDS"),
                                                            ignore_none(true)),
                    rule("skip_suspended").attr("is_instance_of")(bool_type),
                    rule("include_now").attr("is_instance_of")(bool_type),
                    rule("adjust_type").attr("is_in")(adjust_types));
            });
    declare({"all_instruments", kx::apidoc::all_instruments}, kx::pybody<all_instruments>,
            {{"type", none}, {"date", none}}, init_and_trading, [&] {
                return py::make_tuple(rule("type").attr("are_valid_fields")(
                                          names("VALID_INSTRUMENT_TYPES"), ignore_none(true)),
                                      rule("date").attr("is_valid_date")(ignore_none(true)));
            });
    // A str already is an Iterable; the pair spells out the two accepted forms.
    declare({"instruments", kx::apidoc::instruments}, instruments, {{"id_or_symbols"}},
            init_and_trading, [&] {
                return py::make_tuple(
                    rule("id_or_symbols")
                        .attr("is_instance_of")(py::make_tuple(str_type, m.attr("Iterable"))));
            });
    declare({"sector"}, kx::pybody<sector>, {{"code"}}, init_and_trading, [&] {
        return py::make_tuple(rule("code").attr("is_instance_of")(
            py::make_tuple(str_type, m.attr("SectorCodeItem"))));
    });
    declare({"industry"}, kx::pybody<industry>, {{"code"}}, init_and_trading, [&] {
        return py::make_tuple(rule("code").attr("is_instance_of")(
            py::make_tuple(str_type, m.attr("IndustryCodeItem"))));
    });
    // Neither end has a default, and ignore_none(false) makes the rules apply to None too.
    declare({"get_trading_dates", kx::apidoc::get_trading_dates}, kx::pybody<get_trading_dates>,
            {{"start_date"}, {"end_date"}}, init_and_trading, [&] {
                return py::make_tuple(rule("start_date").attr("is_valid_date")(ignore_none(false)),
                                      rule("end_date").attr("is_valid_date")(ignore_none(false)));
            });
    // One set of rules for the two date-stepping functions. n starts at 1, so n=0 is refused and
    // cannot be used to ask for the date itself.
    const auto date_and_n = [&] {
        return py::make_tuple(
            rule("date").attr("is_valid_date")(ignore_none(false)),
            rule("n").attr("is_instance_of")(int_type).attr("is_greater_or_equal_than")(1));
    };
    declare({"get_previous_trading_date", kx::apidoc::get_previous_trading_date},
            kx::pybody<get_previous_trading_date>, {{"date"}, {"n", py::int_(1)}}, init_and_trading,
            date_and_n);
    declare({"get_next_trading_date", kx::apidoc::get_next_trading_date},
            kx::pybody<get_next_trading_date>, {{"date"}, {"n", py::int_(1)}}, init_and_trading,
            date_and_n);
    // A helper without export or gate. get_dividend finds it by name when called, so being bound
    // next to it is enough.
    def({"to_date"}, kx::pybody<to_date>, {{"date"}});
    declare({"get_dividend", nullptr, true}, kx::pybody<get_dividend>,
            {{"order_book_id"}, {"start_date"}}, init_and_trading, [&] {
                return py::make_tuple(rule("order_book_id").attr("is_valid_instrument")(),
                                      rule("start_date").attr("is_valid_date")(ignore_none(false)));
            });
    // Allowed in three phases only, those in which a strategy handles data or a scheduled call.
    declare({"plot", kx::apidoc::plot}, plot, {{"series_name"}, {"value"}},
            phases(m, {"ON_BAR", "ON_TICK", "SCHEDULED"}), [&] {
                return py::make_tuple(rule("series_name").attr("is_instance_of")(str_type),
                                      rule("value").attr("is_number")());
            });
    // The body reads the run's own frequency, so the caller passes nothing but the instrument.
    declare({"current_snapshot", kx::apidoc::current_snapshot}, current_snapshot,
            {{"id_or_symbol"}}, trading,
            [&] { return py::make_tuple(rule("id_or_symbol").attr("is_valid_instrument")()); });
}
