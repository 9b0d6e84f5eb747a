// libFuzzer target: the ONNX wire reader on arbitrary bytes. Every input must either decode or
// fail with a protobuf fault whose offset lies within the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/onnx.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = velk::daemon::inspect_onnx_bytes(bytes);
  if (!r) {
    const auto& e = r.error();
    if (e.kind != velk::daemon::DaemonError::Kind::MalformedProtobuf) std::abort();
    if (e.actual > size) std::abort();
    if (e.message().empty()) std::abort();
    return 0;
  }
  // Every text the reader keeps was checked as UTF-8.
  for (const auto& s : r->op_types)
    if (!velk::text::valid_utf8(s)) std::abort();
  for (const auto& t : r->inputs)
    if (!velk::text::valid_utf8(t.name)) std::abort();
  return 0;
}
