// Integer dates and their Python forms (see dates.h).
#include "common/dates.h"
#include "common/argcast.h"
#include "common/capi.h"

#include <datetime.h>

#include <string>

namespace kx::dates {

namespace {

// PyDateTimeAPI is a per-file static in datetime.h: import it here, once.
bool api() noexcept {
    if (!PyDateTimeAPI)
        PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}
void ensure_api() {
    if (!api())
        throw py::error_already_set();
}

// pandas.Timestamp, once pandas is loaded (never imported from here): a
// strong reference kept for the process. Its instances keep their calendar
// and clock in datetime's own fields.
PyTypeObject *timestamp_type = nullptr;

bool is_timestamp(PyTypeObject *type) noexcept {
    if (!timestamp_type) {
        Ref pandas(PyImport_GetModule(KX_ID("pandas")));
        Ref found(pandas ? PyObject_GetAttr(pandas.get(), KX_ID("Timestamp")) : nullptr);
        if (found && PyType_Check(found.get()) &&
            PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(found.get()),
                             PyDateTimeAPI->DateTimeType))
            timestamp_type = reinterpret_cast<PyTypeObject *>(found.release());
        PyErr_Clear(); // pandas not loaded, or still loading: asked again next time
    }
    return type == timestamp_type;
}

bool is_exact(PyTypeObject *type) noexcept {
    return type == PyDateTimeAPI->DateType || type == PyDateTimeAPI->DateTimeType;
}

// True for a date whose fields are read in place: an exact date, datetime or
// pandas.Timestamp (whose attributes are those fields).
bool in_place(PyObject *date) noexcept {
    PyTypeObject *type = Py_TYPE(date);
    return is_exact(type) || is_timestamp(type);
}

// A date that is equal to itself; ValueError naming the argument for one that
// is not (NaT). False with the error set.
bool real(PyObject *date, const char *what) noexcept {
    Ref same(PyObject_RichCompare(date, date, Py_EQ));
    const int truth = same ? PyObject_IsTrue(same.get()) : -1;
    if (truth == 0)
        PyErr_Format(PyExc_ValueError, "argument '%s': %R is not a date", what, date);
    return truth > 0;
}

// A field of a date-like object read through its attribute `name`: an int
// from lo to hi, else the conversion's own error or ValueError, naming it as
// `what.name`. Out-of-range fields would make another day (or overflow) once
// packed into YYYYMMDD.
int attr_int(py::handle obj, const char *what, const char *name, int lo, int hi) {
    const std::string field = std::string(what) + "." + name;
    const int v = small_int_arg(obj.attr(name), field.c_str());
    if (v < lo || v > hi) {
        PyErr_Format(PyExc_ValueError, "argument '%s' is out of range: %d", field.c_str(), v);
        throw py::error_already_set();
    }
    return v;
}

// Read in this order, so that the first bad attribute is the one reported.
struct AttrDate {
    int year, month, day;
    AttrDate(py::handle date, const char *what)
        : year(attr_int(date, what, "year", 1, 9999)), month(attr_int(date, what, "month", 1, 12)),
          day(attr_int(date, what, "day", 1, days_in_month(year, month))) {}
    int64_t packed() const { return int64_t(year) * 10000 + month * 100 + day; }
};

struct AttrTime {
    int hour, minute, second;
    AttrTime(py::handle dt, const char *what)
        : hour(attr_int(dt, what, "hour", 0, 23)), minute(attr_int(dt, what, "minute", 0, 59)),
          second(attr_int(dt, what, "second", 0, 59)) {}
    int64_t packed() const { return int64_t(hour) * 10000 + minute * 100 + second; }
};

} // namespace

int date_int(PyObject *date, const char *what, int64_t &out) noexcept {
    if (!api())
        return -1;
    // the exact types first: no walk of the type's bases for them
    PyTypeObject *type = Py_TYPE(date);
    const bool exact = is_exact(type);
    if (!exact && !PyDate_Check(date))
        return 0;
    if (exact || is_timestamp(type)) {
        out = int64_t(PyDateTime_GET_YEAR(date)) * 10000 + PyDateTime_GET_MONTH(date) * 100 +
              PyDateTime_GET_DAY(date);
        return 1;
    }
    if (!real(date, what))
        return -1;
    return guarded<int>(-1, [&] {
        out = AttrDate(date, what).packed();
        return 1;
    });
}

bool not_nat(PyObject *value, const char *what) noexcept {
    if (!api())
        return false;
    return is_exact(Py_TYPE(value)) || !PyDate_Check(value) || is_timestamp(Py_TYPE(value)) ||
           real(value, what);
}

void refuse_nat(py::handle value, const char *what) {
    if (!not_nat(value.ptr(), what))
        throw py::error_already_set();
}

int64_t to_date_int(py::handle date, const char *what) {
    int64_t out = 0;
    const int read = date_int(date.ptr(), what, out);
    if (read < 0)
        throw py::error_already_set();
    return read ? out : AttrDate(date, what).packed();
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

Stamp stamp_of(py::handle dt, const char *what) {
    ensure_api();
    PyObject *o = dt.ptr();
    if (PyDateTime_Check(o) && in_place(o))
        return {PyDateTime_GET_YEAR(o),
                PyDateTime_GET_MONTH(o),
                PyDateTime_GET_DAY(o),
                PyDateTime_DATE_GET_HOUR(o),
                PyDateTime_DATE_GET_MINUTE(o),
                PyDateTime_DATE_GET_SECOND(o),
                PyDateTime_DATE_GET_MICROSECOND(o)};
    if (!real(o, what))
        throw py::error_already_set();
    const AttrDate day(dt, what);
    const AttrTime time(dt, what);
    return {day.year,
            day.month,
            day.day,
            time.hour,
            time.minute,
            time.second,
            attr_int(dt, what, "microsecond", 0, 999999)};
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
