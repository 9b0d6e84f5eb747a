// Model files: streaming SHA-256 digests, the model manifest and its verification, and the
// controller model contract. Paths are byte strings (POSIX); messages show them lossily as
// UTF-8. Every file that is hashed or read must be a regular file after following links.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/error.hpp"
#include "daemon/onnx.hpp"
#include "daemon/state.hpp"

namespace velk::daemon {

inline constexpr const char* MODEL_MANIFEST_FILE_NAME = "manifest.json";
inline constexpr const char* CONTROLLER_INPUT_NAME = "state_vector";
inline constexpr const char* CONTROLLER_OUTPUT_NAME = "control_signals";

// A manifest is read whole and refused above this size.
inline constexpr std::uint64_t MANIFEST_SIZE_CAP = 16ull << 20;
// A model file read whole for decoding is refused above the protobuf limit.
inline constexpr std::uint64_t MODEL_SIZE_CAP = 2ull << 30;
// Buffer of the streaming digest.
inline constexpr std::size_t DIGEST_BUFFER_BYTES = 65536;

// ---- path text --------------------------------------------------------------------------

// Display text of a path: invalid UTF-8 sequences become U+FFFD.
std::string path_display(std::string_view path);
// The platform's path join: an absolute `rel` replaces `base`; no normalisation.
std::string path_join(std::string_view base, std::string_view rel);
// The parent of a path ("" for a bare file name), or nullopt for "/" and "".
std::optional<std::string> path_parent(std::string_view path);
// Paths compared component by component (repeated separators, interior "." components and a
// trailing separator make no difference).
bool path_equal(std::string_view a, std::string_view b);
// True when `rel` is a relative path whose components never climb above its directory.
bool path_stays_inside(std::string_view rel);

// ---- digests ------------------------------------------------------------------------------

struct FileDigest {
  std::string sha256;       // 64 lowercase hex characters
  std::uint64_t bytes = 0;  // bytes read (saturating)
};

std::string sha256_hex(std::string_view bytes);
bool is_sha256_hex(std::string_view digest);

// Streams the whole file through one 64 KiB buffer.
std::expected<FileDigest, DaemonError> sha256_file_with_size(const std::string& path);
// As above but stops after `limit` + 1 bytes; `file_size` receives the size that fstat saw.
std::expected<FileDigest, DaemonError> sha256_file_bounded(const std::string& path,
                                                           std::uint64_t limit,
                                                           std::uint64_t* file_size);

// Reads a whole regular file, refusing one above `cap` bytes.
std::expected<std::string, DaemonError> read_file_capped(const std::string& path,
                                                          std::uint64_t cap);

// ---- manifest -----------------------------------------------------------------------------

struct ManifestEntry {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct ModelManifest {
  std::uint32_t schema_version = 0;
  std::string description;
  std::vector<ManifestEntry> files;

  static std::expected<ModelManifest, DaemonError> from_json(std::string_view text,
                                                             const std::string& display_path);
};

// The typed reader alone: the reader's error text ("missing field `files` at line 1 column 2").
std::expected<ModelManifest, std::string> parse_manifest_json(std::string_view text);

struct VerifiedFile {
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;
};

std::expected<std::vector<VerifiedFile>, DaemonError> verify_model_manifest(
    const std::string& models_dir);

// ---- controller contract -----------------------------------------------------------------

struct ControllerModel {
  std::string path;
  std::string sha256;
  std::vector<std::string> external_data;
  OnnxModelInfo info;
};

std::expected<void, DaemonError> validate_tensor(const TensorSpec& spec, const char* kind,
                                                 const char* expected_name,
                                                 std::int64_t expected_width);

// An external-data location that is absolute or leaves the model's directory. The daemon
// error enumeration has no case for it, so the controller check reports it beside that type;
// it reaches Python as ValueError.
struct UnsafeLocation {
  std::string model, location;  // display texts
  std::string message() const;
};
using ControllerError = std::variant<DaemonError, UnsafeLocation>;
std::string error_message(const ControllerError& e);

// Reads the model once: the digest and the decoded graph describe the same bytes.
std::expected<ControllerModel, ControllerError> validate_controller_model(
    const std::string& path, const std::optional<std::string>& expected_sha256);

// Reads a model file (capped) and decodes it.
std::expected<OnnxModelInfo, DaemonError> inspect_onnx_file(const std::string& path);

}  // namespace velk::daemon
