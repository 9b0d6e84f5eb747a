/*
 * Maps each backend to its name and its execution-provider string, parses a backend from user
 * text, and picks one from the providers reported as available. select_backend drives this: it
 * parses any request, keeps the backends whose provider is listed, and records which of them to
 * try and in what order. provider_options builds one option map per provider in a backend's chain,
 * and the NPU map needs a VitisAiConfig. firmware_candidates lists an override path and then the
 * SDK's default firmware path, and resolve_firmware returns the first one that is a regular file.
 */
#include "daemon/backend.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/text.hpp"
#include "daemon/model.hpp"

namespace velk::daemon {

const char* backend_name(Backend b) {
  switch (b) {
    case Backend::Npu: return "npu";
    case Backend::DirectMl: return "directml";
    case Backend::Cpu: break;
  }
  // Reached for Cpu and for any value outside the listed enumerators, so every input gets a name.
  return "cpu";
}

const char* backend_provider(Backend b) {
  switch (b) {
    case Backend::Npu: return VITISAI_PROVIDER;
    case Backend::DirectMl: return DML_PROVIDER;
    case Backend::Cpu: break;
  }
  return CPU_PROVIDER;
}

const char* reason_text(SelectionReason r) {
  switch (r) {
    case SelectionReason::Requested: return "requested";
    case SelectionReason::RequestedUnavailable: return "requested_unavailable";
    case SelectionReason::AutoDetected: break;
  }
  return "auto_detected";
}

namespace {

// The Unicode White_Space property.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

// Decodes scalar by scalar and keeps end just past the last non-white scalar, so trailing space is
// dropped without decoding backwards. For bytes C2 A0 'a' 'b' ' ', begin is 2 and end is 4, giving
// "ab". An all-white input gives an empty view.
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const text::Utf8Scalar u = text::utf8_decode(s, begin);
    if (!is_white(u.cp)) break;
    begin += u.len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const text::Utf8Scalar u = text::utf8_decode(s, i);
    i += u.len;
    if (!is_white(u.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::expected<Backend, DaemonError> parse_backend(std::string_view text) {
  std::string t(trim_unicode(text));
  // Only ASCII letters are folded, and the error below carries the original untrimmed text.
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (Backend b : ALL_BACKENDS)
    if (t == backend_name(b)) return b;
  return std::unexpected(DaemonError::unknown_backend(std::string(text)));
}

std::vector<std::string> provider_chain(Backend b) {
  switch (b) {
    case Backend::Npu: return {VITISAI_PROVIDER, CPU_PROVIDER};
    case Backend::DirectMl: return {DML_PROVIDER, CPU_PROVIDER};
    case Backend::Cpu: break;
  }
  return {CPU_PROVIDER};
}

std::expected<BackendSelection, DaemonError> select_backend(
    const std::vector<std::string>& available, const std::optional<std::string>& requested) {
  std::optional<Backend> want;
  if (requested) {
    auto b = parse_backend(*requested);
    if (!b) return std::unexpected(b.error());
    want = *b;
  }
  std::vector<Backend> present;
  // present follows ALL_BACKENDS order, and the break adds each backend at most once even if its
  // provider is listed twice.
  for (Backend b : ALL_BACKENDS)
    for (const auto& p : available)
      if (p == backend_provider(b)) {
        present.push_back(b);
        break;
      }
  // Having no known provider is an error even when nothing was requested.
  if (present.empty()) return std::unexpected(DaemonError::no_supported_provider(available));

  BackendSelection sel;
  sel.requested = want;
  sel.available_providers = available;
  if (!want) {
    sel.backend = present.front();
    sel.reason = SelectionReason::AutoDetected;
  } else if (std::find(present.begin(), present.end(), *want) != present.end()) {
    sel.backend = *want;
    sel.reason = SelectionReason::Requested;
  } else {
    sel.backend = present.front();
    sel.reason = SelectionReason::RequestedUnavailable;
  }
  // Keeps the chosen backend and the present ones whose enum value is not lower, in present order.
  for (Backend b : present)
    if (static_cast<int>(b) >= static_cast<int>(sel.backend)) sel.attempt_order.push_back(b);
  return sel;
}

VitisAiConfig VitisAiConfig::from_sdk_root(std::string_view sdk_root, std::string_view xclbin,
                                           std::string_view cache_dir, std::string_view target) {
  VitisAiConfig c;
  c.config_file = path_join(path_join(sdk_root, "voe-4.0-win_amd64"), "vaip_config.json");
  c.xclbin = std::string(xclbin);
  c.target = std::string(target);
  c.cache_dir = std::string(cache_dir);
  c.cache_key = DEFAULT_NPU_CACHE_KEY;
  return c;
}

OptionMap VitisAiConfig::options() const {
  return {{"config_file", path_display(config_file)},
          {"xclbin", path_display(xclbin)},
          {"target", target},
          {"cache_dir", path_display(cache_dir)},
          {"cache_key", cache_key}};
}

std::expected<std::vector<OptionMap>, DaemonError> provider_options(
    Backend b, const std::optional<VitisAiConfig>& config) {
  std::vector<OptionMap> out;
  for (const auto& p : provider_chain(b)) {
    // The NPU entry requires a config; without one the call fails with an empty candidate list.
    if (p == VITISAI_PROVIDER) {
      if (!config) return std::unexpected(DaemonError::firmware_not_found({}));
      out.push_back(config->options());
    } else {
      // Providers other than VitisAI get an empty map, so the result stays index-aligned with
      // provider_chain.
      out.emplace_back();
    }
  }
  return out;
}

std::vector<std::string> firmware_candidates(const std::optional<std::string>& override_text,
                                             std::string_view sdk_root,
                                             const std::optional<std::string>& xclbin) {
  std::vector<std::string> out;
  if (override_text) {
    // A blank or whitespace-only override is ignored.
    const auto t = trim_unicode(*override_text);
    if (!t.empty()) out.emplace_back(t);
  }
  std::string sdk = path_join(sdk_root, "voe-4.0-win_amd64");
  sdk = path_join(sdk, "xclbins");
  sdk = path_join(sdk, "phoenix");
  sdk = path_join(sdk, xclbin ? std::string_view(*xclbin) : std::string_view(DEFAULT_NPU_XCLBIN));
  // The SDK path is skipped when it is the same path as the override, so no candidate is checked
  // twice.
  if (out.empty() || !path_equal(out.front(), sdk)) out.push_back(std::move(sdk));
  return out;
}

std::expected<std::string, DaemonError> resolve_firmware(
    const std::optional<std::string>& override_text, std::string_view sdk_root,
    const std::optional<std::string>& xclbin) {
  auto candidates = firmware_candidates(override_text, sdk_root, xclbin);
  for (const auto& c : candidates) {
    struct stat st {};
    // Paths with an embedded NUL are skipped because c_str would cut them short, and a directory
    // at a candidate path does not count.
    if (c.find('\0') == std::string::npos && ::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return c;
  }
  std::vector<std::string> shown;
  // The error lists every candidate in display form.
  for (const auto& c : candidates) shown.push_back(path_display(c));
  return std::unexpected(DaemonError::firmware_not_found(std::move(shown)));
}

}  // namespace velk::daemon
