// Execution backends: ranking of the providers ONNX Runtime reports, provider chains and
// option maps per backend, and the NPU firmware search.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/error.hpp"

namespace velk::daemon {

inline constexpr const char* DEFAULT_NPU_TARGET = "X1";
inline constexpr const char* DEFAULT_NPU_CACHE_KEY = "subconscious_v1";
inline constexpr const char* DEFAULT_NPU_XCLBIN = "1x4.xclbin";

inline constexpr const char* VITISAI_PROVIDER = "VitisAIExecutionProvider";
inline constexpr const char* DML_PROVIDER = "DmlExecutionProvider";
inline constexpr const char* CPU_PROVIDER = "CPUExecutionProvider";

// In descending preference; the order is the priority everywhere.
enum class Backend : std::uint8_t { Npu = 0, DirectMl = 1, Cpu = 2 };
inline constexpr Backend ALL_BACKENDS[] = {Backend::Npu, Backend::DirectMl, Backend::Cpu};

const char* backend_name(Backend b);
// The backend's own provider (VitisAI, DirectML, CPU).
const char* backend_provider(Backend b);
// Trimmed (Unicode white space) and ASCII-lower-cased; the error quotes `text` as given.
std::expected<Backend, DaemonError> parse_backend(std::string_view text);
// The providers of one session attempt, in order.
std::vector<std::string> provider_chain(Backend b);

enum class SelectionReason { Requested, RequestedUnavailable, AutoDetected };
const char* reason_text(SelectionReason r);

struct BackendSelection {
  Backend backend = Backend::Cpu;
  SelectionReason reason = SelectionReason::AutoDetected;
  std::optional<Backend> requested;
  std::vector<Backend> attempt_order;
  std::vector<std::string> available_providers;

  bool is_degraded() const { return reason == SelectionReason::RequestedUnavailable; }
};

std::expected<BackendSelection, DaemonError> select_backend(
    const std::vector<std::string>& available, const std::optional<std::string>& requested);

using OptionMap = std::vector<std::pair<std::string, std::string>>;

struct VitisAiConfig {
  std::string config_file, xclbin, target, cache_dir, cache_key;

  static VitisAiConfig from_sdk_root(std::string_view sdk_root, std::string_view xclbin,
                                     std::string_view cache_dir, std::string_view target);
  OptionMap options() const;
};

std::expected<std::vector<OptionMap>, DaemonError> provider_options(
    Backend b, const std::optional<VitisAiConfig>& config);

std::vector<std::string> firmware_candidates(const std::optional<std::string>& override_text,
                                             std::string_view sdk_root,
                                             const std::optional<std::string>& xclbin);
std::expected<std::string, DaemonError> resolve_firmware(
    const std::optional<std::string>& override_text, std::string_view sdk_root,
    const std::optional<std::string>& xclbin);

// Leading and trailing Unicode white space removed.
std::string_view trim_unicode(std::string_view s);

}  // namespace velk::daemon
