// Shared by the daemon binding module's files: the error conversion used by every binding that
// can fail with a DaemonError.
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

}  // namespace velk::py
