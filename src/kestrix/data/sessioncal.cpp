// kestrix.data.sessioncal: the trading calendar of the bundle, read once into
// a pandas index of midnight timestamps in stored order.
#include "common/argcast.h"
#include "common/bcolz_py.h"
#include "common/dates.h"
#include "common/pyclass.h"

#include <string>

namespace bz = kx::bcolz;
namespace bp = kx::bcolz_py;

namespace {

constexpr int64_t kNsPerDay = 86400LL * 1000000000LL;

struct TradingDatesStore {
    py::object dates;
};

// The calendar of the stored YYYYMMDD values. Days are turned into
// nanoseconds here; a value that is not a plain day in numpy's range goes
// through pandas' own parse of its text, so a bad value fails as pandas fails.
py::object make_calendar(const std::string &f) {
    std::vector<int64_t> values = bp::read_int64(bz::CArray(f));
    py::array_t<int64_t> ns(static_cast<ssize_t>(values.size()));
    int64_t *out = ns.mutable_data();
    for (size_t i = 0; i < values.size(); ++i) {
        const int64_t v = values[i];
        if (kx::dates::is_ns_date(v))
            out[i] = kx::dates::days_since_epoch(v) * kNsPerDay;
        else
            out[i] = kx::module("pandas")
                         .attr("Timestamp")(py::str(std::to_string(v)))
                         .attr("value")
                         .cast<int64_t>();
    }
    return kx::module("pandas").attr("Index")(ns.attr("view")("M8[ns]"));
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
}
