// kestrix.const: the enumerations and constants shared by every module.
// Member and enumeration names are a stored format (order states, tagged
// JSON): they must not change. CustomEnum and the enumerations are made by
// calling Enum's metaclass, as Python's own class statements would.
#include "common/pyclass.h"

#include <initializer_list>
#include <utility>

namespace {

using Members = std::initializer_list<const char *>;
using Valued = std::initializer_list<std::pair<const char *, const char *>>;

// Builds one enumeration by calling the base enum class with a name and a list of (member, value)
// pairs, which makes a new subclass of it. The order of the list is the definition order, so it is
// also the order of iteration.
py::object make_enum(py::module_ &m, py::object base, const char *name, py::list members) {
    // module and qualname are passed because Enum would otherwise work out the module from the
    // calling Python frame, and this call comes from C++. Pickle finds a member's class by these
    // two names.
    py::object e =
        base(name, members, py::arg("module") = KX_MODULE_PATH, py::arg("qualname") = name);
    // The attribute has to carry the same name as the qualname above, or a pickled member could
    // not be resolved through the module.
    m.attr(name) = e;
    return e;
}

// Gives each member its own name as value, so SIDE("BUY") and SIDE["BUY"] reach the same member.
// Passing bare names to Enum instead would number the values from 1.
py::object named(py::module_ &m, py::object base, const char *name, Members names) {
    py::list members;
    for (const char *n : names)
        members.append(py::make_tuple(n, n));
    return make_enum(m, base, name, members);
}

// For members whose value is a separate text. Values must differ within one enumeration: Enum
// turns a second name with an equal value into an alias of the first, not a member of its own.
py::object valued(py::module_ &m, py::object base, const char *name, Valued pairs) {
    py::list members;
    for (const auto &p : pairs)
        members.append(py::make_tuple(p.first, p.second));
    return make_enum(m, base, name, members);
}

const char *const kAccountTypeDoc =
    "账户类型代表交易账户：STOCK / FUTURE / OPTION 分别表示中国的股票、期货、期权交易账户。\n"
    "账户类型不区分交易所：上交所与深交所的 A 股属于同一个账户，即同一个 STOCK。\n"
    "目前暂不增加其他类型；如需自定义账户及类型，请参考源码。";

} // namespace

KX_MODULE(m) {
    m.doc() = "Enumerations and constants of a run.";

    py::object enum_cls = kx::module("enum").attr("Enum");
    // The metaclass is read from Enum itself, since a class derived from Enum must be made by it
    // and not by type.
    py::object meta = py::type::of(enum_cls);

    // CustomEnum: repr is "ENUM_NAME.MEMBER", like the display text.
    py::object CustomEnum =
        kx::ClassBuilder(meta, "CustomEnum", py::make_tuple(enum_cls), KX_MODULE_PATH)
            .def("__repr__",
                 [](py::object self) -> py::str {
                     // Uses the class of the member, so the one definition serves each derived
                     // enumeration: the member BUY of SIDE prints as "SIDE.BUY".
                     return py::str("{}.{}").format(py::type::of(self).attr("__name__"),
                                                    self.attr("_name_"));
                 })
            .finish();
    // CustomEnum has no members, and must stay that way: Enum refuses to subclass an enumeration
    // that has some.
    m.attr("CustomEnum") = CustomEnum;

    valued(m, CustomEnum, "EXECUTION_PHASE",
           {{"GLOBAL", "[全局]"},
            {"ON_INIT", "[程序初始化]"},
            {"BEFORE_TRADING", "[日内交易前]"},
            {"OPEN_AUCTION", "[集合竞价]"},
            {"ON_BAR", "[盘中 handle_bar 函数]"},
            {"ON_TICK", "[盘中 handle_tick 函数]"},
            {"AFTER_TRADING", "[日内交易后]"},
            {"FINALIZED", "[程序结束]"},
            {"SCHEDULED", "[scheduler函数内]"}});
    named(m, CustomEnum, "RUN_TYPE", {"BACKTEST", "PAPER_TRADING", "LIVE_TRADING"});

    {
        py::list members;
        const char *names[] = {"TOTAL", "BENCHMARK", "STOCK", "FUTURE", "OPTION"};
        // Values are integers here, from TOTAL = 0 to OPTION = 4, so inserting a name in the
        // middle renumbers those after it. The bound must match the length of names.
        for (int i = 0; i < 5; ++i)
            members.append(py::make_tuple(names[i], i));
        py::object e = make_enum(m, CustomEnum, "DEFAULT_ACCOUNT_TYPE", members);
        // The docstring is set afterwards because Enum's call form takes no such argument.
        e.attr("__doc__") = py::str(kAccountTypeDoc);
    }

    named(m, CustomEnum, "BAR_STATUS", {"LIMIT_UP", "LIMIT_DOWN", "NORMAL", "ERROR"});
    named(m, CustomEnum, "MATCHING_TYPE",
          {"CURRENT_BAR_CLOSE", "NEXT_BAR_OPEN", "NEXT_TICK_LAST", "NEXT_TICK_BEST_OWN",
           "NEXT_TICK_BEST_COUNTERPARTY"});
    named(m, CustomEnum, "ORDER_TYPE", {"MARKET", "LIMIT"});
    named(m, CustomEnum, "ORDER_STATUS",
          {"PENDING_NEW", "ACTIVE", "FILLED", "REJECTED", "PENDING_CANCEL", "CANCELLED"});
    named(m, CustomEnum, "SIDE", {"BUY", "SELL"});
    named(m, CustomEnum, "POSITION_EFFECT", {"OPEN", "CLOSE", "CLOSE_TODAY"});
    named(m, CustomEnum, "EXC_TYPE", {"USER_EXC", "SYSTEM_EXC", "NOTSET"});
    // Value and name agree except for PUBLIC_FUND: lookup by name takes "PUBLIC_FUND", lookup by
    // value takes "PublicFund".
    valued(m, CustomEnum, "INSTRUMENT_TYPE",
           {{"CS", "CS"},
            {"FUTURE", "FUTURE"},
            {"OPTION", "OPTION"},
            {"ETF", "ETF"},
            {"LOF", "LOF"},
            {"INDX", "INDX"},
            {"FENJI_MU", "FENJI_MU"},
            {"FENJI_A", "FENJI_A"},
            {"FENJI_B", "FENJI_B"},
            {"PUBLIC_FUND", "PublicFund"}});
    named(m, CustomEnum, "PERSIST_MODE", {"ON_CRASH", "REAL_TIME", "ON_NORMAL_EXIT"});
    named(m, CustomEnum, "MARGIN_TYPE", {"BY_MONEY", "BY_VOLUME"});
    // Same member names and values as MARGIN_TYPE, yet members of the two never compare equal,
    // because Enum compares by identity.
    named(m, CustomEnum, "COMMISSION_TYPE", {"BY_MONEY", "BY_VOLUME"});
    named(m, CustomEnum, "EXIT_CODE", {"EXIT_SUCCESS", "EXIT_USER_ERROR", "EXIT_INTERNAL_ERROR"});
    valued(m, CustomEnum, "HEDGE_TYPE",
           {{"HEDGE", "hedge"}, {"SPECULATION", "speculation"}, {"ARBITRAGE", "arbitrage"}});

    // A plain class rather than an enumeration, so DAYS_CNT.DAYS_A_YEAR is the integer 365 itself
    // and can go straight into arithmetic.
    m.attr("DAYS_CNT") =
        kx::ClassBuilder(
            reinterpret_cast<PyObject *>(&PyType_Type), "DAYS_CNT",
            py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))),
            KX_MODULE_PATH)
            .attr("DAYS_A_YEAR", py::int_(365))
            .attr("TRADING_DAYS_A_YEAR", py::int_(252))
            .finish();

    valued(m, CustomEnum, "CURRENCY",
           {{"CNY", "CNY"},
            {"USD", "USD"},
            {"EUR", "EUR"},
            {"HKD", "HKD"},
            {"GBP", "GBP"},
            {"JPY", "JPY"},
            {"KRW", "KWR"},
            {"CAD", "CAD"},
            {"AUD", "AUD"},
            {"CHF", "CHF"},
            {"SGD", "SGD"},
            {"MYR", "MYR"},
            {"IDR", "IDR"},
            {"NZD", "NZD"},
            {"VND", "VND"},
            {"THB", "THB"},
            {"PHP", "PHP"}});

    // Group 1 is the run of letters before the digits: "RB1901" gives "RB". At least one digit is
    // required, and letter case is kept.
    m.attr("UNDERLYING_SYMBOL_PATTERN") = py::str("([a-zA-Z]+)\\d+");

    // Bare symbols in upper case, the form that group 1 of the pattern above yields for an
    // upper-case contract code. "rb" would not be found in this list.
    py::list night;
    for (const char *s :
         {"CU", "AL", "ZN", "PB", "SN", "NI", "RB", "HC", "BU", "RU", "AU", "AG", "Y",  "M", "A",
          "B",  "P",  "J",  "JM", "I",  "CF", "SR", "OI", "MA", "ZC", "FG", "RM", "CY", "TA"})
        night.append(py::str(s));
    m.attr("NIGHT_TRADING_NS") = night;
}
