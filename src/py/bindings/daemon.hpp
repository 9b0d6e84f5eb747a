// Shared by the daemon binding module's files: the register helpers of the model-validation
// bindings. (A DaemonError reaches Python through the binding layer's raise_error overload.)
#pragma once
#include "daemon/error.hpp"
#include "py/core.hpp"

namespace velk::py {

// Added by the model-validation bindings (BackendSelection and the ten model and backend
// functions), called by register_daemon between the classes and the constants.
void add_backend_selection_class(pyb::module_& m);
void add_model_functions(pyb::module_& m);

}  // namespace velk::py
