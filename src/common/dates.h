// Integer dates as the bundle stores them (YYYYMMDD, YYYYMMDDhhmmss) and their
// Python forms. Inside C++ a date stays an integer; conversion happens only at
// the edge.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace py = pybind11;

namespace kx::dates {

constexpr int64_t date_of(int64_t yyyymmddhhmmss) { return yyyymmddhhmmss / 1000000; }
constexpr int64_t day_key(int64_t yyyymmdd) { return yyyymmdd * 1000000; }
constexpr int year_of(int64_t yyyymmdd) { return static_cast<int>(yyyymmdd / 10000); }
constexpr int month_of(int64_t yyyymmdd) { return static_cast<int>(yyyymmdd / 100 % 100); }
constexpr int day_of(int64_t yyyymmdd) { return static_cast<int>(yyyymmdd % 100); }

// The days of month m (1 to 12) of year y in the proleptic Gregorian calendar.
constexpr int days_in_month(int64_t y, int m) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// True when YYYYMMDD names a real day of the proleptic Gregorian calendar
// between the years 1678 and 2261 (inside numpy's datetime64[ns] range).
constexpr bool is_ns_date(int64_t yyyymmdd) {
    const int64_t y = yyyymmdd / 10000;
    const int m = month_of(yyyymmdd), d = day_of(yyyymmdd);
    if (yyyymmdd < 0 || y < 1678 || y > 2261 || m < 1 || m > 12 || d < 1)
        return false;
    return d <= days_in_month(y, m);
}

// Days from 1970-01-01 to YYYYMMDD (negative before it).
constexpr int64_t days_since_epoch(int64_t yyyymmdd) {
    int64_t y = yyyymmdd / 10000;
    const int64_t m = month_of(yyyymmdd), d = day_of(yyyymmdd);
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Whole days from YYYYMMDD `from` to YYYYMMDD `to` (negative when `to` is earlier).
constexpr int64_t days_between(int64_t from, int64_t to) {
    return days_since_epoch(to) - days_since_epoch(from);
}

// Reading a date given by a caller, `what` naming the argument in errors. An
// exact date, datetime or pandas.Timestamp is read from its fields in place.
// Any other date (a subclass) is read through its year, month and day (and
// hour, minute, second) attributes, which a subclass may override; one that is
// not equal to itself (pandas.NaT, whose fields hold 0001-01-01) is refused
// with ValueError("argument 'what': NaT is not a date"). Attributes must hold
// the fields of a real day and time, as datetime's own do: else TypeError,
// OverflowError or ValueError naming them ("argument 'what.month' ...").

// YYYYMMDD of a date or datetime, or of any object with year, month and day
// attributes.
int64_t to_date_int(py::handle date, const char *what);
// to_date_int for raw C-API code: 1 with `out` set for a datetime.date
// (subclasses included), 0 for any other value (nothing read), -1 with the
// error set.
int date_int(PyObject *date, const char *what, int64_t &out) noexcept;
// False with ValueError set when `value` is a date not equal to itself (NaT),
// or with the comparison's own error; true for anything else. For paths that
// hand a caller's date on without reading it.
bool not_nat(PyObject *value, const char *what) noexcept;
// not_nat for pybind11 code: raises the error (py::error_already_set).
void refuse_nat(py::handle value, const char *what);

// datetime.date of YYYYMMDD.
py::object make_date(int64_t yyyymmdd);
// datetime.datetime of YYYYMMDDhhmmss.
py::object make_datetime(int64_t yyyymmddhhmmss);

// The calendar and clock fields of a datetime, down to the microsecond.
struct Stamp {
    int year, month, day, hour, minute, second, microsecond;
};

// Instance tests of datetime.datetime and datetime.date, subclasses included
// (every datetime is also a date).
bool is_datetime(py::handle obj);
bool is_date(py::handle obj);
// The fields of a datetime.datetime (its time zone, if any, left aside), read
// as to_date_int reads a date.
Stamp stamp_of(py::handle dt, const char *what);
// Naive datetime.datetime of the fields; the interpreter's ValueError when one
// is out of range.
py::object make_datetime(const Stamp &s);
// datetime.date of year, month, day; ValueError when out of range.
py::object make_date(int year, int month, int day);
// datetime.datetime itself (borrowed), for calls that keep the interpreter's own
// argument checks.
PyObject *datetime_type();

} // namespace kx::dates
