// kestrix.data.termratebank: the treasury yield curve of the bundle. Only the
// date column is held in memory, for searching; the quotes stay in the table
// and are read per request: a window of rows for the curve, values of one
// tenor walking back from the start day for the risk-free rate.
#include "common/argcast.h"
#include "common/bcolz_py.h"
#include "common/dates.h"
#include "common/pyclass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace bz = kx::bcolz;
namespace bp = kx::bcolz_py;

namespace {

// Stored tenor names carry the unit letter first (M3), shown ones last (3M).
std::string shown(const std::string &stored) {
    // Moves the first letter to the end: "M3" becomes "3M" and "Y10" becomes "10Y". The empty test
    // has to come first because stored[0] is read; a one-letter name maps to itself.
    return stored.empty() ? stored : stored.substr(1) + stored[0];
}
// Inverse of shown: the last letter goes to the front, so "3M" becomes "M3". get_risk_free_rate
// needs it to find a column by its shown name.
std::string stored(const std::string &name) {
    return name.empty() ? name : name.back() + name.substr(0, name.size() - 1);
}

class YieldCurveStore {
  public:
    explicit YieldCurveStore(const std::string &f) : table_(std::make_unique<bz::CTable>(f)) {
        const bz::CArray *date = table_->find("date");
        if (!date)
            kx::raise_value(PyExc_KeyError, py::str("date"));
        date_ = date;
        dates_ = bp::read_dates(*date);
    }

    // The array is built over the buffer of dates_ itself. The vector is filled once in the
    // constructor; resizing it later would leave such arrays pointing at released memory.
    py::array dates(py::handle self) const {
        return bp::view(self, py::dtype::of<int64_t>(), dates_.data(),
                        static_cast<int64_t>(dates_.size()), sizeof(int64_t));
    }

    py::object get_yield_curve(py::object start_date, py::object end_date, py::object tenor) const;
    py::object get_risk_free_rate(py::object start_date, py::object end_date) const;

  private:
    // First row dated d or later; equals the row count when every stored day is earlier.
    int64_t lower(int64_t d) const {
        return std::lower_bound(dates_.begin(), dates_.end(), d) - dates_.begin();
    }
    // One past the last row dated d or earlier, so lower and upper together give a half-open range
    // that includes both end days.
    int64_t upper(int64_t d) const {
        return std::upper_bound(dates_.begin(), dates_.end(), d) - dates_.begin();
    }

    std::unique_ptr<bz::CTable> table_;
    const bz::CArray *date_ = nullptr;
    std::vector<int64_t> dates_;
};

py::object YieldCurveStore::get_yield_curve(py::object start_date, py::object end_date,
                                            py::object tenor) const {
    const int64_t d1 = kx::dates::to_date_int(start_date, "start_date");
    const int64_t d2 = kx::dates::to_date_int(end_date, "end_date");
    const int64_t s = lower(d1), e = upper(d2);
    if (e < s)
        return py::none();
    py::module_ pd = kx::module("pandas");
    py::object index = bp::day_index(dates_, s, e, date_->path());
    py::dict data;
    py::list columns;
    int position = 0;
    for (size_t i = 0; i < table_->names().size(); ++i) {
        const bz::CArray &col = table_->column(i);
        if (&col == date_)
            continue;
        data[py::int_(position++)] = bp::read_array(col, s, e);
        columns.append(py::str(shown(table_->names()[i])));
    }
    py::object frame = pd.attr("DataFrame")(data, py::arg("index") = index);
    frame.attr("columns") = pd.attr("Index")(columns, py::arg("dtype") = "object");
    if (tenor.is_none())
        return frame;
    return frame[tenor];
}

py::object YieldCurveStore::get_risk_free_rate(py::object start_date, py::object end_date) const {
    py::object name =
        kx::module("kestrix.data.baserate").attr("get_tenor_for")(start_date, end_date);
    const std::string column = stored(kx::text_arg(name, "tenor"));
    const int64_t d = kx::dates::to_date_int(start_date, "start_date");
    const int64_t n = static_cast<int64_t>(dates_.size());
    int64_t pos = lower(d);
    if (pos > 0 && (pos == n || dates_[static_cast<size_t>(pos)] != d))
        --pos;
    const bz::CArray *col = table_->find(column);
    if (!col)
        kx::raise_value(PyExc_KeyError, py::str(column));
    bp::require_numeric(*col); // quotes are tested for NaN
    // Walk back over missing quotes, a block of rows at a time. No quote down
    // to the first row (or no row at all) means no rate is known: NaN, never
    // a wrap-around to the newest row.
    constexpr int64_t kBlock = 256;
    pos = std::min(pos, n - 1);
    while (pos >= 0) {
        const int64_t from = std::max<int64_t>(0, pos - kBlock + 1);
        py::array block = bp::read_array(*col, from, pos + 1);
        py::object isnan = kx::module("numpy").attr("isnan");
        py::array missing = isnan(block);
        const bool *m = static_cast<const bool *>(missing.data());
        for (int64_t i = pos; i >= from; --i)
            if (!m[i - from])
                return block.attr("item")(i - from);
        pos = from - 1;
    }
    return py::float_(std::numeric_limits<double>::quiet_NaN());
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Treasury yield curve of the bundle and the risk-free rate of a period.";
    kx::bcolz_py::register_errors();
    m.attr("baserate") = kx::module("kestrix.data.baserate");
    py::class_<YieldCurveStore>(m, "YieldCurveStore", "The yield curve table of the bundle.")
        .def(py::init([](py::handle f) {
                 return std::make_unique<YieldCurveStore>(kx::path_arg(f, "f"));
             }),
             py::arg("f"))
        .def_property_readonly(
            "_dates",
            [](py::object self) { return kx::self_arg<YieldCurveStore>(self).dates(self); })
        .def("get_yield_curve", &YieldCurveStore::get_yield_curve, py::arg("start_date"),
             py::arg("end_date"), py::arg("tenor") = py::none(),
             "Every tenor's quotes of the stored days from start_date to end_date, both "
             "included, as a frame indexed by day (one tenor's series when tenor is given); "
             "None when a stored day lies after end_date and before start_date.")
        .def("get_risk_free_rate", &YieldCurveStore::get_risk_free_rate, py::arg("start_date"),
             py::arg("end_date"),
             "The quote of the tenor matching the period on the last day with a quote at or "
             "before start_date; NaN when there is none.");
    kx::place_methods(m.attr("YieldCurveStore"));
}
