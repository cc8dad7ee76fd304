// Host objects read on every call, looked up again only when they may have
// changed: a module attribute through its module dict's version tag, and a hit
// in an unbounded lru_cache memo table read from the table's own dict without
// calling the wrapper. Raw C-API code: nullptr means a Python error is set.
#pragma once

#include "common/capi.h"
#include "common/cpython.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace kx {

// A module attribute as reading it would give it now: while no global of the
// module is assigned, the value read last is still the one the module holds.
// For the names read at every call that a test or the host may replace. Kept
// for the process (a module state struct's member).
class ModuleAttr {
  public:
    void bind(PyObject *module, const char *name) {
        dict_ = PyModule_GetDict(module);
        name_ = PyUnicode_InternFromString(name);
        if (!dict_ || !name_)
            throw py::error_already_set();
        Py_INCREF(dict_);
    }
    // Borrowed; nullptr with AttributeError set when the module lacks it.
    PyObject *get() {
        const uint64_t version = cpython::dict_version(dict_);
        if (value_ && version == version_)
            return value_;
        PyObject *found = PyDict_GetItemWithError(dict_, name_);
        if (!found)
            return PyErr_Occurred()
                       ? nullptr
                       : fail(PyExc_AttributeError, "module has no attribute %R", name_);
        Ref old(value_); // released once the new value is in place
        value_ = Py_NewRef(found);
        version_ = version;
        return value_;
    }

  private:
    PyObject *dict_ = nullptr, *name_ = nullptr, *value_ = nullptr;
    uint64_t version_ = 0;
};

// A memo table of legacyshim.lru_cache(None) whose calls take two or three
// positional arguments: wrapper(a, b) or wrapper(a, b, c) (a method's call,
// self first), with a hit read straight from the table's dict (the wrapper's
// own key, the argument tuple) instead of through a call. The table is
// trusted only after a call through the wrapper has been seen to store its
// result there; until then, and for a wrapper of any other kind, every
// lookup is the wrapper's call. Hits found in the dict for keys that compare
// by identity are remembered per argument pointers with the dict's version
// tag: while the dict is unchanged, the entry, and so the arguments and the
// result it holds, are still there. A hit found here is not counted in the
// wrapper's cache_info().hits. Kept for the process.
class MemoTable {
  public:
    void bind(py::handle wrapper) {
        wrapper_ = wrapper.inc_ref().ptr();
        py::dict params = py::reinterpret_borrow<py::object>(wrapper).attr("cache_parameters")();
        const bool unbounded = params.contains("maxsize") && params["maxsize"].is_none() &&
                               params.contains("typed") && !truth(params["typed"].ptr());
        table_ = unbounded ? cpython::lru_cache_dict(wrapper_) : nullptr;
    }
    PyObject *wrapper() const { return wrapper_; }
    // wrapper(a, b) or wrapper(a, b, c), a new reference.
    PyObject *call(PyObject *a, PyObject *b) {
        PyObject *args[kMost] = {a, b, nullptr};
        return lookup(args, 2);
    }
    PyObject *call(PyObject *a, PyObject *b, PyObject *c) {
        PyObject *args[kMost] = {a, b, c};
        return lookup(args, 3);
    }

  private:
    static constexpr Py_ssize_t kMost = 3;
    // args[n..kMost) are nullptr.
    PyObject *lookup(PyObject *const *args, Py_ssize_t n) {
        if (trusted_) {
            const Seen &seen = seen_[slot(args)];
            if (same(seen.args, args) && seen.version == cpython::dict_version(table_))
                return Py_NewRef(seen.result);
        }
        Ref key;
        if (table_) {
            key.reset(n == 2 ? PyTuple_Pack(2, args[0], args[1])
                             : PyTuple_Pack(3, args[0], args[1], args[2]));
            if (!key)
                return nullptr;
            if (trusted_) {
                PyObject *hit = PyDict_GetItemWithError(table_, key.get());
                if (hit) {
                    // the tag read after the lookup, which may have run a key's __eq__
                    if (std::all_of(args, args + n, by_identity)) {
                        Seen &seen = seen_[slot(args)];
                        std::copy(args, args + kMost, seen.args);
                        seen.result = hit;
                        seen.version = cpython::dict_version(table_);
                    }
                    return Py_NewRef(hit);
                }
                if (PyErr_Occurred())
                    return nullptr;
            }
        }
        Ref result(PyObject_Vectorcall(wrapper_, args, static_cast<size_t>(n), nullptr));
        if (result && table_ && !trusted_) {
            PyObject *stored = PyDict_GetItemWithError(table_, key.get());
            if (stored == result.get()) {
                trusted_ = true;
                seen_.assign(kSlots, Seen{});
            } else if (PyErr_Occurred()) {
                return nullptr;
            } else {
                table_ = nullptr; // not the table the wrapper fills: always call it
            }
        }
        return result.release();
    }

  private:
    // Borrowed pointers, valid while the dict's tag is `version`.
    struct Seen {
        PyObject *args[kMost] = {};
        PyObject *result = nullptr;
        uint64_t version = 0;
    };
    static bool same(PyObject *const *x, PyObject *const *y) {
        return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
    }
    // Keys equal only to themselves: a hit for them is the entry of these very
    // objects, which the dict then keeps alive.
    static bool by_identity(PyObject *o) {
        return Py_TYPE(o)->tp_hash == PyBaseObject_Type.tp_hash &&
               Py_TYPE(o)->tp_richcompare == PyBaseObject_Type.tp_richcompare;
    }
    static constexpr size_t kSlots = 8192; // a run's instruments, few collisions
    static size_t slot(PyObject *const *args) {
        const auto h = reinterpret_cast<uintptr_t>(args[1]) ^
                       (reinterpret_cast<uintptr_t>(args[0]) >> 3) ^
                       (reinterpret_cast<uintptr_t>(args[2]) << 5);
        return static_cast<size_t>((h >> 4) ^ (h >> 17)) & (kSlots - 1);
    }
    PyObject *wrapper_ = nullptr;
    PyObject *table_ = nullptr; // borrowed from the wrapper, which lives as long
    bool trusted_ = false;
    std::vector<Seen> seen_;
};

// cls.<name>() of a class whose metaclass is `type` and whose member is a
// classmethod over a Python function: that function called with cls,
// without the bound method, while the class keeps the version tag it had
// when the member was read (any change of it or of a base gives it a new
// one); any other class or member: the attribute's own call. Kept for the
// process.
class ClassMethodCall {
  public:
    // A new reference, nullptr with the error set.
    PyObject *call(PyObject *cls, PyObject *name) {
        if (PyType_CheckExact(cls)) {
            auto *type = reinterpret_cast<PyTypeObject *>(cls);
            unsigned version = cpython::type_version(type);
            if (cls == cls_ && version != 0 && version == version_)
                return PyObject_Vectorcall(fn_, &cls, 1, nullptr);
            PyObject *member = cpython::type_lookup(type, name);
            if (member && Py_TYPE(member) == &PyClassMethod_Type) {
                Ref fn(PyObject_GetAttr(member, KX_ID("__func__")));
                if (!fn)
                    return nullptr;
                version = cpython::type_version(type); // the lookup gave it one if it can
                if (PyFunction_Check(fn.get()) && version != 0) {
                    Ref old_cls(std::exchange(cls_, Py_NewRef(cls)));
                    Ref old_fn(std::exchange(fn_, fn.release()));
                    version_ = version;
                    return PyObject_Vectorcall(fn_, &cls, 1, nullptr);
                }
            }
        }
        return PyObject_CallMethodNoArgs(cls, name);
    }

  private:
    PyObject *cls_ = nullptr, *fn_ = nullptr;
    unsigned version_ = 0;
};

// cls.<name> (a new reference) read from the class's own dicts when that is
// what the attribute lookup finds: the metaclass looks attributes up as
// `type` does (a __getattr__ of its own runs only for names not found) and
// holds nothing under the name, and the class (or a base) holds a plain
// value there, no descriptor. An Enum's member, say, without EnumType's
// __getattr__ hook. Anything else: the attribute lookup itself.
inline PyObject *class_member(PyObject *cls, PyObject *name) {
    if (PyType_Check(cls)) {
        PyTypeObject *meta = Py_TYPE(cls);
        PyObject *lookup = KX_ID("__getattribute__");
        const bool plain_lookup =
            meta == &PyType_Type ||
            cpython::type_lookup(meta, lookup) == cpython::type_lookup(&PyType_Type, lookup);
        if (plain_lookup && !cpython::type_lookup(meta, name)) {
            PyObject *found = cpython::type_lookup(reinterpret_cast<PyTypeObject *>(cls), name);
            if (found && !Py_TYPE(found)->tp_descr_get)
                return Py_NewRef(found);
        }
    }
    return PyObject_GetAttr(cls, name);
}

} // namespace kx
