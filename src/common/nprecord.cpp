// Field reads of numpy records in place (see nprecord.h).
#include "common/nprecord.h"

#include "common/capi.h"

#include <cstdint>
#include <cstring>

// One API table per extension module (this static library is linked into each).
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kx_numpy_api
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#if NPY_ABI_VERSION >= 0x02000000
#error "nprecord.cpp reads numpy 1.x descriptors: review it for numpy 2"
#endif

namespace kx::nprecord {

namespace {

// numpy.void once numpy is loaded (no record of it exists before), else
// nullptr; numpy's C API is taken at the first read that finds it loaded.
PyTypeObject *void_type() {
    static PyTypeObject *type;
    if (__builtin_expect(type != nullptr, 1))
        return type;
    Ref numpy(PyImport_GetModule(KX_ID("numpy")));
    if (!numpy || _import_array() < 0) {
        PyErr_Clear();
        return nullptr;
    }
    type = &PyVoidArrType_Type;
    return type;
}

// A field of a built-in number type: its scalar is its bytes, copied (and
// byte-swapped when the field is not in native order) without the array.
bool plain_number(const PyArray_Descr *field) {
    int t = field->type_num;
    return (t >= NPY_BOOL && t <= NPY_CLONGDOUBLE) || t == NPY_HALF;
}

// Where a field lies in one record type: what its entry in the type's fields
// mapping says. Kept per (type, name) in a small table, which holds both, and
// the mapping it was read from: renaming a type's fields in place
// (dtype.names = ...) gives the type a new mapping, so the entry is found
// again rather than read at the old name's place.
struct Slot {
    PyArray_Descr *descr = nullptr; // the record type (owned)
    PyObject *key = nullptr;        // the field name (owned)
    PyObject *fields = nullptr;     // the type's fields mapping it was read from (owned)
    PyArray_Descr *field = nullptr; // its type (owned)
    Py_ssize_t offset = 0;
};
constexpr size_t kSlots = 64;
Slot slots[kSlots];

// The field `key` of `descr` when it holds a plain number, else nullptr.
const Slot *locate(PyArray_Descr *descr, PyObject *key) {
    Slot &slot = slots[((reinterpret_cast<uintptr_t>(descr) >> 4) ^
                        (reinterpret_cast<uintptr_t>(key) >> 4)) %
                       kSlots];
    if (slot.descr == descr && slot.key == key && slot.fields == descr->fields)
        return &slot;
    if (!descr->names || !descr->fields || !PyDict_CheckExact(descr->fields))
        return nullptr;
    // name (or title) -> (field type, offset[, title]); an exact text key runs no code
    PyObject *info = PyDict_GetItemWithError(descr->fields, key);
    if (!info || !PyTuple_Check(info) || PyTuple_GET_SIZE(info) < 2) {
        PyErr_Clear();
        return nullptr; // numpy answers a field it lacks with its own error
    }
    PyObject *field = PyTuple_GET_ITEM(info, 0), *at = PyTuple_GET_ITEM(info, 1);
    if (!PyArray_DescrCheck(field) || !PyLong_CheckExact(at))
        return nullptr;
    auto *field_descr = reinterpret_cast<PyArray_Descr *>(field);
    Py_ssize_t offset = PyLong_AsSsize_t(at);
    if (!plain_number(field_descr) || offset < 0 || offset + field_descr->elsize > descr->elsize) {
        PyErr_Clear();
        return nullptr;
    }
    // The entry it replaces is released once the slot is whole again.
    Slot old = slot;
    Py_INCREF(descr);
    Py_INCREF(key);
    Py_INCREF(descr->fields);
    Py_INCREF(field_descr);
    slot = Slot{descr, key, descr->fields, field_descr, offset};
    Ref old_descr(reinterpret_cast<PyObject *>(old.descr)), old_key(old.key),
        old_fields(old.fields), old_field(reinterpret_cast<PyObject *>(old.field));
    return &slot;
}

} // namespace

bool try_field(PyObject *record, PyObject *key, PyObject **out) {
    PyTypeObject *type = void_type();
    if (!type || Py_TYPE(record) != type || !PyUnicode_CheckExact(key))
        return false;
    auto *rec = reinterpret_cast<PyVoidScalarObject *>(record);
    const Slot *slot = locate(rec->descr, key);
    if (!slot)
        return false;
    const char *at = rec->obval + slot->offset;
    PyArray_Descr *field = slot->field;
    if (field->typeobj == &PyDoubleArrType_Type && PyArray_ISNBO(field->byteorder)) {
        // The commonest field, made as numpy makes it: its type's own allocation
        // and the value's bytes (which may lie unaligned in a packed record).
        PyObject *scalar = PyDoubleArrType_Type.tp_alloc(&PyDoubleArrType_Type, 0);
        if (scalar)
            std::memcpy(&PyArrayScalar_VAL(scalar, Double), at, sizeof(double));
        *out = scalar;
        return true;
    }
    // What the field view's conversion to a scalar does, from the same bytes.
    *out = PyArray_Scalar(const_cast<char *>(at), field, record);
    return true;
}

} // namespace kx::nprecord
