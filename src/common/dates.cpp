// Integer dates and their Python forms (see dates.h).
#include "common/dates.h"
#include "common/argcast.h"
#include "common/capi.h"

#include <datetime.h>

namespace kx::dates {

namespace {

// PyDateTimeAPI is a per-file static in datetime.h: import it here, once.
void ensure_api() {
    // The datetime macros read through this pointer, so each function here that uses them calls
    // ensure_api() first. A failed import leaves it null and is tried again next time.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI)
            throw py::error_already_set();
    }
}

// A date field of a date-like object: an int, else the conversion's own error.
int attr_int(py::handle obj, const char *name) { return small_int_arg(obj.attr(name), name); }

} // namespace

// Packs the date as decimal yyyymmdd: 5 March 2024 gives 20240000 + 300 + 5 = 20240305. A datetime
// is also a date, so it takes the fast branch and loses its time.
int64_t to_date_int(py::handle date) {
    ensure_api();
    if (PyDate_Check(date.ptr()))
        return int64_t(PyDateTime_GET_YEAR(date.ptr())) * 10000 +
               PyDateTime_GET_MONTH(date.ptr()) * 100 + PyDateTime_GET_DAY(date.ptr());
    return int64_t(attr_int(date, "year")) * 10000 + attr_int(date, "month") * 100 +
           attr_int(date, "day");
}

int64_t to_datetime_int(py::handle dt) {
    ensure_api();
    int64_t day = to_date_int(dt);
    int64_t tod = 0;
    // A plain date, or an object without `hour`, keeps time 0, which is midnight.
    if (PyDateTime_Check(dt.ptr()))
        tod = PyDateTime_DATE_GET_HOUR(dt.ptr()) * 10000 +
              PyDateTime_DATE_GET_MINUTE(dt.ptr()) * 100 + PyDateTime_DATE_GET_SECOND(dt.ptr());
    else if (!PyDate_Check(dt.ptr()) && py::hasattr(dt, "hour"))
        tod = attr_int(dt, "hour") * 10000 + attr_int(dt, "minute") * 100 + attr_int(dt, "second");
    // 20240305 at 09:30:15 gives 20240305093015; microseconds are dropped.
    return day * 1000000 + tod;
}

// An impossible date such as 20240230 raises Python's ValueError.
py::object make_date(int64_t yyyymmdd) {
    ensure_api();
    return steal(PyDate_FromDate(year_of(yyyymmdd), month_of(yyyymmdd), day_of(yyyymmdd)));
}

py::object make_datetime(int64_t v) {
    ensure_api();
    // For 20240305093015 `tod` is 93015, which splits into 9, 930 % 100 = 30 and 15.
    int64_t day = date_of(v), tod = v % 1000000;
    return steal(PyDateTime_FromDateAndTime(
        year_of(day), month_of(day), day_of(day), static_cast<int>(tod / 10000),
        static_cast<int>(tod / 100 % 100), static_cast<int>(tod % 100), 0));
}

bool is_datetime(py::handle obj) {
    ensure_api();
    return PyDateTime_Check(obj.ptr());
}

// True for datetimes as well, so test is_datetime() first where the two differ.
bool is_date(py::handle obj) {
    ensure_api();
    return PyDate_Check(obj.ptr());
}

// The macros read the object's memory without a type check: `dt` must be a real datetime.
// Microseconds are kept, a time zone is not.
Stamp stamp_of(py::handle dt) {
    ensure_api();
    PyObject *o = dt.ptr();
    return {PyDateTime_GET_YEAR(o),
            PyDateTime_GET_MONTH(o),
            PyDateTime_GET_DAY(o),
            PyDateTime_DATE_GET_HOUR(o),
            PyDateTime_DATE_GET_MINUTE(o),
            PyDateTime_DATE_GET_SECOND(o),
            PyDateTime_DATE_GET_MICROSECOND(o)};
}

py::object make_datetime(const Stamp &s) {
    ensure_api();
    return steal(PyDateTime_FromDateAndTime(s.year, s.month, s.day, s.hour, s.minute, s.second,
                                            s.microsecond));
}

py::object make_date(int year, int month, int day) {
    ensure_api();
    return steal(PyDate_FromDate(year, month, day));
}

// Borrowed reference; the caller must not release it.
PyObject *datetime_type() {
    ensure_api();
    return reinterpret_cast<PyObject *>(PyDateTimeAPI->DateTimeType);
}

} // namespace kx::dates
