// kestrix.core.runscope: the strategy's `context` (its own namespace plus
// read-only views of the running system, saved and restored as run state) and
// the run summary it hands out. Both are plain classes made by calling `type`
// (the strategy sets its own attributes on the context).
#include "common/capi.h"
#include "common/pyclass.h"

namespace {

// Turns a member name of DEFAULT_ACCOUNT_TYPE into the key that account tables use. The starting
// cash in run_info_init and the lookup in account() both go through here, so the two agree on the
// key.
py::object account_name(const char *kind) {
    return kx::host("kestrix.const", "DEFAULT_ACCOUNT_TYPE").attr(kind).attr("name");
}

py::object user_system_log() { return kx::host("kestrix.utils.logger", "user_system_log"); }

// A name counts as private only if it is a str starting with an underscore: "_config" is, "n" and
// "" are not. The length test comes first so that character 0 is read only when there is one. A
// key that is not a str counts as public.
bool is_private(py::handle name) {
    return PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
           PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
}

py::object base_object() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
}

// ---------------------------------------------------------------------------
// RunInfo: eight settings copied out of config.base when it is built.

void run_info_init(py::object self, py::object config) {
    self.attr("_start_date") = config.attr("base").attr("start_date");
    self.attr("_end_date") = config.attr("base").attr("end_date");
    self.attr("_frequency") = config.attr("base").attr("frequency");
    // The default of 0 lets a run without this kind of account still build its summary; the same
    // holds for the future account below.
    self.attr("_stock_starting_cash") =
        config.attr("base").attr("accounts").attr("get")(account_name("STOCK"), 0);
    self.attr("_future_starting_cash") =
        config.attr("base").attr("accounts").attr("get")(account_name("FUTURE"), 0);
    self.attr("_benchmark") = config.attr("base").attr("benchmark");
    self.attr("_margin_multiplier") = config.attr("base").attr("margin_multiplier");
    self.attr("_run_type") = config.attr("base").attr("run_type");
}

// Each row gives a property name and its doc text. The getter reads the same name with an
// underscore in front, so "start_date" reads `_start_date`, and every row needs a matching
// assignment in run_info_init. A mismatch still compiles and shows up only when the property is
// read.
py::object build_run_info() {
    const char *const fields[][2] = {
        {"start_date", "[datetime.date] 策略的开始日期"},
        {"end_date", "[datetime.date] 策略的结束日期"},
        {"frequency", "[str] 策略的运行频率，'1d' 或 '1m'"},
        {"stock_starting_cash", "[float] 股票账户的初始资金"},
        {"future_starting_cash", "[float] 期货账户的初始资金"},
        {"benchmark", "[str] 基准合约的代码"},
        {"margin_multiplier", "[float] 保证金倍率"},
        {"run_type", "[str] 运行类型"},
    };
    // The type of `object` is `type`, which is passed here as the metaclass.
    kx::ClassBuilder b(py::type::of(base_object()), "RunInfo", py::make_tuple(base_object()),
                       KX_MODULE_PATH);
    b.doc("策略的运行信息").def("__init__", &run_info_init, py::arg("self"), py::arg("config"));
    for (const auto &field : fields) {
        py::str key(std::string("_") + field[0]);
        // The key is captured by value because the getter outlives this pass of the loop.
        b.def_property(
            field[0], [key](py::object self) { return py::object(self.attr(key)); }, field[1]);
    }
    b.attr("__repr__", kx::host("kestrix.utils.repr", "property_repr"));
    return b.finish();
}

// ---------------------------------------------------------------------------
// StrategyContext

void context_init(py::object self) { self.attr("_config") = py::none(); }

// Pickles twice: each public attribute into its own bytes, then the dict of names to bytes. One
// value that fails therefore costs only its own entry. With `_config` = None, `n` = 3 and `f` a
// lambda, the result holds just `n`, and `f` is logged. Two attributes that share an object come
// back from set_state with separate copies.
py::bytes context_get_state(py::object self) {
    py::module_ pickle = kx::module("pickle");
    py::dict saved;
    // The list is a snapshot of the attributes. Pickling can run the strategy's own Python code,
    // and a change it makes to the context must not disturb this loop.
    py::list items(py::dict(self.attr("__dict__")).attr("items")());
    for (auto item : items) {
        auto [name, value] = kx::unpack_pair(item);
        if (is_private(name))
            continue;
        try {
            saved[name] = pickle.attr("dumps")(value);
        } catch (py::error_already_set &e) {
            // Errors outside Exception, such as KeyboardInterrupt, must still stop the run and not
            // be logged as a pickling failure.
            if (!e.matches(PyExc_Exception))
                throw;
            user_system_log().attr("warn")("context.{} can not pickle", name);
        }
    }
    return pickle.attr("dumps")(saved);
}

// Undoes the two layers of get_state. Restored names overwrite those already on the context, and
// other attributes stay as they are. A failure to load the outer layer reaches the caller, while a
// failure on one value is logged and the loop goes on.
void context_set_state(py::object self, py::object state) {
    py::module_ pickle = kx::module("pickle");
    py::object mapping = pickle.attr("loads")(state);
    py::object attrs = self.attr("__dict__");
    for (auto item : mapping.attr("items")()) {
        auto [name, data] = kx::unpack_pair(item);
        try {
            // The right side is evaluated first, so if loading fails the attribute keeps whatever
            // value it had.
            attrs[name] = pickle.attr("loads")(data);
            kx::host("kestrix.utils.logger", "system_log")
                .attr("debug")("restore context.{} {}", name, py::type::of(attrs[name]));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            user_system_log().attr("warn")("context.{} can not restore", name);
        }
    }
}

// Shows public attributes that are not callable, with values in repr form: `n` = 3 and `s` = "a"
// give Context({n = 3, s = 'a'}). With none to show it gives Context({}).
py::str context_repr(py::object self) {
    py::list parts;
    for (auto item : py::dict(self.attr("__dict__"))) {
        if (PyCallable_Check(item.second.ptr()) || is_private(item.first))
            continue;
        parts.append(py::str(item.first) + py::str(" = ") + py::repr(item.second));
    }
    return py::str("Context({") + py::str(", ").attr("join")(parts) + py::str("})");
}

// Goes through the `portfolio` property, so each call sees the environment's current portfolio.
// Unlike the starting cash there is no default here: a failed lookup raises.
py::object account(py::object self, const char *kind) {
    return py::getattr(self, "portfolio").attr("accounts")[account_name(kind)];
}

// Serves a retired property: logs a warning on each read, then returns the property named by
// `view`. Reading `stock_portfolio` thus gives what `stock_account` gives.
py::object abandoned(py::object self, const char *label, const char *view) {
    // The text goes through gettext with its placeholder still in place, so both labels share one
    // message.
    py::object text = kx::host("kestrix.utils.i18n", "gettext")("[abandon] {} is no longer used.");
    user_system_log().attr("warn")(text.attr("format")(label));
    return py::getattr(self, view);
}

// Declared to return an object so that it fits as a property getter, though it never returns. The
// properties bound to it exist on the class but raise when read.
[[noreturn]] py::object not_implemented(py::object) { kx::raise_not_implemented(); }

const char *const kUniverseDoc =
    "[list] 策略合约池：order_book_id 的列表，由 update_universe、subscribe 与 unsubscribe "
    "改变。handle_bar 依合约池中合约的交易时段触发（持有股票的策略默认在股票交易时段触发）。";

const char *const kPortfolioDoc =
    ":class:`Portfolio` 投资组合\n"
    "\n"
    "=========================   =========================   ==============================\n"
    "属性                         类型                        注释\n"
    "=========================   =========================   ==============================\n"
    "accounts                    dict                        账户字典\n"
    "start_date                  datetime.datetime           策略回测或模拟交易的开始日期\n"
    "units                       float                       份额\n"
    "unit_net_value              float                       单位净值\n"
    "daily_pnl                   float                       当日盈亏，各账户之和\n"
    "daily_returns               float                       当日收益率\n"
    "total_returns               float                       累计收益率\n"
    "annualized_returns          float                       年化收益率\n"
    "total_value                 float                       总权益\n"
    "positions                   dict                        以 order_book_id 为键的持仓\n"
    "cash                        float                       总可用资金\n"
    "market_value                float                       市值，各子组合之和\n"
    "=========================   =========================   ==============================\n";

// The environment views are properties computed on each read, so they leave nothing in the
// instance `__dict__`. That keeps them out of get_state and `__repr__`, which walk only that dict.
py::object build_context() {
    kx::ClassBuilder b(py::type::of(base_object()), "StrategyContext",
                       py::make_tuple(base_object()), KX_MODULE_PATH);
    b.def("__init__", &context_init, py::arg("self"))
        .def("get_state", &context_get_state, py::arg("self"))
        .def("set_state", &context_set_state, py::arg("self"), py::arg("state"))
        .def("__repr__", &context_repr, py::arg("self"))
        .def_property(
            "universe",
            [](py::object) { return py::object(kx::environment().attr("get_universe")()); },
            kUniverseDoc)
        .def_property(
            "now", [](py::object) { return py::object(kx::environment().attr("calendar_dt")); },
            "[datetime.datetime] 当前 bar 的时间")
        .def_property(
            "run_info",
            [](py::object) {
                // Builds a new summary on every read from the config of that moment, so two reads
                // give distinct objects.
                return kx::host(KX_MODULE_PATH, "RunInfo")(kx::environment().attr("config"));
            },
            ":class:`RunInfo` 运行信息")
        .def_property(
            "portfolio", [](py::object) { return py::object(kx::environment().attr("portfolio")); },
            kPortfolioDoc)
        .def_property("stock_account", [](py::object self) { return account(self, "STOCK"); })
        .def_property("future_account", [](py::object self) { return account(self, "FUTURE"); })
        .def_property("config",
                      [](py::object) { return py::object(kx::environment().attr("config")); })
        .def_property("slippage", &not_implemented)
        .def_property("benchmark", &not_implemented)
        .def_property("margin_rate", &not_implemented)
        .def_property("commission", &not_implemented)
        .def_property("stock_portfolio",
                      [](py::object self) {
                          return abandoned(self, "context.stock_portfolio", "stock_account");
                      })
        .def_property("future_portfolio", [](py::object self) {
            return abandoned(self, "context.future_portfolio", "future_account");
        });
    return b.finish();
}

} // namespace

KX_MODULE(m) {
    m.doc() = "The strategy context and the run summary.";
    kx::module("kestrix.const");
    // The `run_info` getter looks the class up in this module by this name when it is read, so the
    // two names must stay the same.
    m.attr("RunInfo") = build_run_info();
    m.attr("StrategyContext") = build_context();
}
