// kestrix.api.calladdons: the order functions of the strategy API, exported
// with this module's own export (an argument rule and the tagging wrapper of
// callgate, no phase gate), and two text helpers for strategies. Functions
// of the shared function type (common/pyclass.h) whose bodies read the
// module's names at call time.
#include "common/native.h"
#include "common/pyclass.h"

#include "kestrix/api/apidoc.h"

namespace {

using kx::Ref;

// What the module makes at import and keeps for the process. Everything else
// a body needs it reads from the module's namespace when it runs.
struct State {
    PyObject *target_keyword; // ("target",), the keyword of order_to's portfolio call
};
State S;

// Names of the module namespace, read at call time.
PyObject *global(PyObject *fn, PyObject *name) { return kx::function_global(fn, name); }
py::object g(PyObject *fn, PyObject *name) { return kx::function_global_object(fn, name); }
Ref environment(PyObject *fn) { return Ref(kx::function_environment(fn)); }

// export_as_api(func): appends the name to __all__ and hands back what
// decorate_api_exc makes of func; the declaration binds it.
py::object export_as_api(PyObject *fn, PyObject *const *a) {
    py::object func = kx::borrow(a[0]);
    g(fn, KX_ID("__all__")).attr("append")(kx::getattr(func.ptr(), KX_ID("__name__")));
    return g(fn, KX_ID("decorate_api_exc"))(func);
}

// symbol(order_book_id, split=", "): "code[symbol]" of a code, the renderings
// of an iterable's items (each with the default separator) joined by split.
py::object symbol(PyObject *fn, PyObject *const *a) {
    py::handle code(a[0]);
    if (PyUnicode_Check(code.ptr())) {
        py::object instrument = g(fn, KX_ID("instruments"))(code);
        py::object name = kx::getattr(instrument.ptr(), KX_ID("symbol"));
        return kx::steal(PyUnicode_FromFormat("%S[%S]", code.ptr(), name.ptr()));
    }
    py::list parts;
    for (py::handle item : code)
        parts.append(g(fn, KX_ID("symbol"))(item));
    return kx::borrow(a[1]).attr(KX_ID("join"))(parts);
}

PyObject *now_time_str(PyObject *fn, PyObject *const *a) {
    Ref env = environment(fn);
    Ref trading_dt(env ? PyObject_GetAttr(env.get(), KX_ID("trading_dt")) : nullptr);
    return trading_dt ? PyObject_CallMethodOneArg(trading_dt.get(), KX_ID("strftime"), a[0])
                      : nullptr;
}

// order / order_to: the style made of price and style, the portfolio's
// order, a single Order answered as a list of it.
PyObject *place(PyObject *fn, PyObject *const *a, bool target) {
    PyObject *cal_style = global(fn, KX_ID("cal_style"));
    Ref style(cal_style ? PyObject_Vectorcall(cal_style, a + 2, 2, nullptr) : nullptr);
    Ref env = style ? environment(fn) : Ref();
    Ref portfolio(env ? PyObject_GetAttr(env.get(), KX_ID("portfolio")) : nullptr);
    if (!portfolio)
        return nullptr;
    PyObject *call[] = {portfolio.get(), a[0], a[1], style.get(), Py_True};
    Ref result(
        PyObject_VectorcallMethod(KX_ID("order"), call, 4, target ? S.target_keyword : nullptr));
    if (!result)
        return nullptr;
    PyObject *order_type = global(fn, KX_ID("Order"));
    int single = order_type ? PyObject_IsInstance(result.get(), order_type) : -1;
    if (single < 0)
        return nullptr;
    if (!single)
        return result.release();
    PyObject *list = PyList_New(1);
    if (list)
        PyList_SET_ITEM(list, 0, result.release());
    return list;
}

PyObject *order(PyObject *fn, PyObject *const *a) { return place(fn, a, false); }

PyObject *order_to(PyObject *fn, PyObject *const *a) { return place(fn, a, true); }

} // namespace

KX_MODULE_BODY(m) {
    m.doc() = "The order functions of the strategy API and two text helpers.";
    S.target_keyword = kx::steal(PyTuple_Pack(1, KX_ID("target"))).release().ptr();
    m.attr("six") = kx::module("six");
    py::object callgate = kx::module("kestrix.api.callgate");
    for (const char *name : {"decorate_api_exc", "instruments", "cal_style"})
        m.attr(name) = callgate.attr(name);
    m.attr("Environment") = kx::host("kestrix.environment", "Environment");
    m.attr("apply_rules") = kx::host("kestrix.utils.arg_checker", "apply_rules");
    m.attr("verify_that") = kx::host("kestrix.utils.arg_checker", "verify_that");
    m.attr("Order") = kx::host("kestrix.model.order", "Order");
    py::list all;
    all.append(py::str("order"));
    all.append(py::str("order_to"));
    m.attr("__all__") = all;

    py::handle globals = PyModule_GetDict(m.ptr());
    m.attr("export_as_api") =
        kx::function(globals, {"export_as_api"}, kx::pybody<export_as_api>, {{"func"}});
    m.attr("symbol") = kx::function(globals, {"symbol"}, kx::pybody<symbol>,
                                    {{"order_book_id"}, {"split", py::str(", ")}});
    m.attr("now_time_str") = kx::function(globals, {"now_time_str"}, now_time_str,
                                          {{"str_format", py::str("%H:%M:%S")}});

    const std::initializer_list<kx::Param> params = {
        {"order_book_id"}, {"quantity"}, {"price", py::none()}, {"style", py::none()}};
    auto declare = [&](const kx::FunctionSpec &decl, kx::Body body) {
        py::object exporter = m.attr("export_as_api");
        py::object rule = m.attr("verify_that")("quantity").attr("is_number")();
        py::object apply = m.attr("apply_rules")(rule);
        m.attr(decl.name) = exporter(apply(kx::function(globals, decl, body, params)));
    };
    declare({"order", kx::apidoc::order}, order);
    declare({"order_to", kx::apidoc::order_to}, order_to);
}
