// kestrix.data.baserate: the standard tenors of the yield curve and the choice,
// for a holding period, of the longest tenor not longer than it (the tenor
// whose quote serves as the risk-free rate).
#include "common/capi.h"
#include "common/dates.h"
#include "common/pyclass.h"

#include <array>
#include <cstdint>
#include <utility>

namespace {

// Day counts in ascending order; a month counts 30 days and a year 365.
constexpr std::array<std::pair<int64_t, const char *>, 21> kTenors{{
    {0, "0S"},      {30, "1M"},     {60, "2M"},     {90, "3M"},    {180, "6M"},   {270, "9M"},
    {365, "1Y"},    {730, "2Y"},    {1095, "3Y"},   {1460, "4Y"},  {1825, "5Y"},  {2190, "6Y"},
    {2555, "7Y"},   {2920, "8Y"},   {3285, "9Y"},   {3650, "10Y"}, {5475, "15Y"}, {7300, "20Y"},
    {10950, "30Y"}, {14600, "40Y"}, {18250, "50Y"},
}};

py::str get_tenor_for(py::object start_date, py::object end_date) {
    // NaT's difference has no days to count
    kx::dates::refuse_nat(start_date, "start_date");
    kx::dates::refuse_nat(end_date, "end_date");
    py::object days = kx::steal(PyNumber_Subtract(end_date.ptr(), start_date.ptr())).attr("days");
    int overflow = 0;
    long long duration = PyLong_AsLongLongAndOverflow(days.ptr(), &overflow);
    if (duration == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow)
        duration = overflow > 0 ? INT64_MAX : INT64_MIN;
    const char *chosen = kTenors[0].second;
    for (const auto &t : kTenors) {
        if (duration < t.first)
            break;
        chosen = t.second;
    }
    return py::str(chosen);
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Standard yield-curve tenors and the tenor choice for the risk-free rate.";
    py::dict tenors;
    py::list durations;
    for (const auto &t : kTenors) {
        tenors[py::int_(t.first)] = py::str(t.second);
        durations.append(py::int_(t.first));
    }
    m.attr("YIELD_CURVE_TENORS") = tenors;
    m.attr("YIELD_CURVE_DURATION") = durations;
    m.def("get_tenor_for", &get_tenor_for, py::arg("start_date"), py::arg("end_date"),
          "The name of the longest standard tenor whose day count does not exceed the whole "
          "days from start_date to end_date (\"0S\" for shorter or reversed periods).");
}
