// Field reads of numpy records (one element of a structured array) in place:
// a bar's, tick's or snapshot's record is read one field at every property
// read, and numpy's own subscript builds a 0-d array and a field view to get
// there. Only numpy's C API is needed, and only this file's source uses it.
#pragma once

#include <Python.h>

namespace kx::nprecord {

// record[key] for an exact numpy.void whose field `key` (an exact text) holds
// a plain number: *out := the scalar that numpy's subscript gives (nullptr
// with its error set when making it failed), and true. False, with nothing
// set, for every other record, key or field: the caller asks the record.
bool try_field(PyObject *record, PyObject *key, PyObject **out);

} // namespace kx::nprecord
