// Shared pieces of the daemon binding module: the error conversion used by every binding that
// can fail with a DaemonError, and the register helpers of the model-validation bindings.
#pragma once
#include "daemon/error.hpp"
#include "py/core.hpp"

namespace velk::py {

// File errors become OSError("<path>: <message>"), every other kind ValueError(<message>).
[[noreturn]] void daemon_err_to_py(daemon::DaemonError e);

template <class T>
T unwrap_daemon(std::expected<T, daemon::DaemonError>&& r) {
  if (!r) daemon_err_to_py(std::move(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Added by the model-validation bindings (BackendSelection and the ten model and backend
// functions), called by register_daemon between the classes and the constants.
void add_backend_selection_class(pyb::module_& m);
void add_model_functions(pyb::module_& m);

}  // namespace velk::py
