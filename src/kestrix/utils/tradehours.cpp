// kestrix.utils.tradehours: the default trading hours of the stock market and
// of the futures products, as module data built once at load: lists of the
// host's TimeRange periods, and the table from product code to its list.
// Every code of one group shares its group's list object.
#include "common/pyclass.h"

#include <initializer_list>

namespace {

struct Period {
    int start_hour, start_minute, end_hour, end_minute;
};

py::list periods(const py::object &time, const py::object &time_range,
                 std::initializer_list<Period> bounds) {
    py::list out;
    for (const Period &p : bounds)
        out.append(time_range(py::arg("start") = time(p.start_hour, p.start_minute),
                              py::arg("end") = time(p.end_hour, p.end_minute)));
    return out;
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Default trading periods of stocks and futures products.";
    py::object time = kx::module("datetime").attr("time");
    py::object time_range = kx::host("kestrix.utils.datetime_func", "TimeRange");
    m.attr("time") = time;
    m.attr("TimeRange") = time_range;

    py::dict table;
    m.attr("TRADING_PERIOD_DICT") = table;
    m.attr("STOCK_TRADING_PERIOD") = periods(time, time_range, {{9, 31, 11, 30}, {13, 1, 15, 0}});

    // night sessions first (the part before midnight, then after), then the day
    const Period day[] = {{9, 1, 10, 15}, {10, 31, 11, 30}, {13, 31, 15, 0}};
    struct Group {
        const char *name;
        std::initializer_list<Period> bounds;
        std::initializer_list<const char *> codes;
    };
    const Group groups[] = {
        {"time_period1",
         {day[0], day[1], day[2]},
         {"WR", "FU", "CS", "C", "L", "V", "PP", "BB", "FB", "JD", "WH", "PM", "RI", "SF", "SM",
          "RS", "JR", "LR", "AP"}},
        {"time_period2",
         {{21, 1, 23, 30}, day[0], day[1], day[2]},
         {"Y", "M", "A", "B", "P", "J", "JM", "I", "CF", "SR", "OI", "TA", "MA", "ZC", "FG", "RM"}},
        {"time_period3",
         {{21, 1, 23, 59}, {0, 0, 1, 0}, day[0], day[1], day[2]},
         {"CU", "AL", "ZN", "PB", "SN", "NI"}},
        {"time_period4", {{21, 1, 23, 0}, day[0], day[1], day[2]}, {"RB", "HC", "BU", "RU"}},
        {"time_period5",
         {{21, 1, 23, 59}, {0, 0, 2, 30}, day[0], day[1], day[2]},
         {"AU", "AG", "SC"}},
        {"time_period6", {{9, 31, 11, 30}, {13, 1, 15, 0}}, {"IF", "IH", "IC"}},
        {"time_period7", {{9, 16, 11, 30}, {13, 1, 15, 15}}, {"T", "TF"}},
    };
    for (const Group &g : groups) {
        py::list list = periods(time, time_range, g.bounds);
        m.attr(g.name) = list;
        for (const char *code : g.codes)
            table[py::str(code)] = list;
    }
}
