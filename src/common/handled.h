// Making a caught Python error the one "being handled", as inside an
// `except` block, so that code reading sys.exc_info() (logger.exception)
// sees it with its traceback.
#pragma once

#include <pybind11/pybind11.h>

#include "common/ref.h"

namespace py = pybind11;

namespace kx {

// For the life of the scope, `error` is the exception being handled; the one
// handled before is put back afterwards.
class HandledScope {
  public:
    explicit HandledScope(const py::error_already_set &error);
    ~HandledScope();
    HandledScope(const HandledScope &) = delete;
    HandledScope &operator=(const HandledScope &) = delete;

  private:
    Ref previous_;
};

} // namespace kx
