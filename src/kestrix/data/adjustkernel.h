// Price adjustment over decoded ex-cum factors, shared by kestrix.data.adjust
// (which decodes the factor rows it is given at every call) and the data
// source (which keeps them decoded per instrument). Raw C-API code: nullptr
// (or false) means a Python error is set.
#pragma once

#include "kestrix/data/feedkit.h"
#include "kestrix/data/ndrows.h"

#include <cstdint>
#include <vector>

namespace kx::adjust {

// The start datetimes (YYYYMMDDhhmmss, ascending) and cumulative factors of
// one instrument's ex-cum factor rows.
struct Factors {
    std::vector<int64_t> starts;
    std::vector<double> values;

    bool empty() const { return starts.empty(); }
    // The factor in force at key: 1 before the first start, the last factor
    // after the last start, else the factor of the last start not after key.
    double at(int64_t key) const;
};

// Reads the start_date and ex_cum_factor fields of `rows` (numpy raises for
// a field they lack). A table without rows decodes to no factors.
bool decode(PyObject *rows, Factors &out);

// adjust_bars over decoded factors, for `bars` of at least one row:
// `price` is the set of price field names to multiply (PRICE_FIELDS), `dates`
// the host whose convert_date_to_int keys the "pre" origin. What comes back
// unscaled is the window's own selection (Window::select).
PyObject *adjust(nd::Window &bars, const Factors &factors, PyObject *fields, PyObject *adjust_type,
                 PyObject *adjust_orig, PyObject *price, feed::DayKeyHost &dates);

} // namespace kx::adjust
