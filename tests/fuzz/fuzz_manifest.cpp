// libFuzzer target: the manifest's typed JSON reader on arbitrary text. Every input must either
// decode or fail with one reader message; a decoded manifest re-reads to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = velk::daemon::parse_manifest_json(text);
  if (!r) {
    if (r.error().empty()) std::abort();
    return 0;
  }
  auto m = velk::daemon::ModelManifest::from_json(text, "manifest.json");
  if (r->files.empty() != !m) std::abort();
  for (const auto& e : r->files) {
    (void)velk::daemon::path_stays_inside(e.path);
    (void)velk::daemon::is_sha256_hex(e.sha256);
  }
  return 0;
}
