// kestrix.data.sessioncal: the trading calendar of the bundle, read once into
// a pandas index of midnight timestamps in stored order.
#include "common/argcast.h"
#include "common/bcolz_py.h"
#include "common/pyclass.h"

#include <string>

namespace bz = kx::bcolz;
namespace bp = kx::bcolz_py;

namespace {

struct TradingDatesStore {
    py::object dates;
};

// The calendar of the stored YYYYMMDD values: a bad value fails as pandas
// fails, naming the table.
py::object make_calendar(const std::string &f) {
    bz::CArray dates(f);
    std::vector<int64_t> values = bp::read_dates(dates);
    return bp::day_index(values, 0, static_cast<int64_t>(values.size()), dates.path());
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Trading calendar of the bundle.";
    kx::bcolz_py::register_errors();
    py::class_<TradingDatesStore>(m, "TradingDatesStore", "The trading calendar of the bundle.")
        .def(py::init([](py::handle f) {
                 return TradingDatesStore{make_calendar(kx::path_arg(f, "f"))};
             }),
             py::arg("f"))
        .def_readonly("_dates", &TradingDatesStore::dates)
        .def(
            "get_trading_calendar", [](const TradingDatesStore &s) { return s.dates; },
            "The calendar: a pandas index of timestamps, the same object on every call.");
    kx::place_methods(m.attr("TradingDatesStore"));
}
