// The one owner of a reference in raw C-API code, and the one way such code
// raises. Raw code (C slots, vectorcall bodies, hot walks) returns nullptr or
// -1 with a Python error set; a Ref never throws, so an early return on any
// path releases what it holds, and a null Ref means "the error is pending".
// pybind11 code keeps py::object and throws py::error_already_set; kx::steal
// (capi.h) is the bridge from a raw result into that world.
#pragma once

#include <Python.h>

#include <cstdarg>
#include <cstddef>
#include <utility>

namespace kx {

class Ref {
  public:
    Ref() noexcept = default;
    // Takes over a new reference (a C-API result; nullptr when it failed).
    explicit Ref(PyObject *stolen) noexcept : p_(stolen) {}
    // A new reference to a borrowed object (may be nullptr).
    static Ref borrow(PyObject *borrowed) noexcept {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }
    // A new reference to an object known to be there (no null test).
    static Ref hold(PyObject *present) noexcept {
        Py_INCREF(present);
        return Ref(present);
    }
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller (a C slot's result, a stolen argument).
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    // Drops the held reference and takes over `stolen`. The old object is
    // released after the slot is updated, since its destructor may run Python.
    void reset(PyObject *stolen = nullptr) noexcept {
        PyObject *old = std::exchange(p_, stolen);
        Py_XDECREF(old);
    }
    // A new reference for the caller, the Ref keeping its own.
    PyObject *give() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }

  private:
    PyObject *p_ = nullptr;
};

// Owning slots of a native object (struct members holding a reference).
// The slot is updated before the old object is released, since releasing it
// may run Python code that reads the slot again.
inline void set_ref(PyObject *&slot, PyObject *value) noexcept {
    Py_XINCREF(value);
    Ref old(std::exchange(slot, value));
}
inline void clear_ref(PyObject *&slot) noexcept { Ref old(std::exchange(slot, nullptr)); }

// Sets `type` with a printf-style message (PyUnicode_FromFormat codes) and
// returns nullptr, so raw code raises with `return kx::fail(...)`.
inline std::nullptr_t fail(PyObject *type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    return nullptr;
}
// The same for slots that report failure as -1.
inline int fail_int(PyObject *type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    return -1;
}

} // namespace kx
