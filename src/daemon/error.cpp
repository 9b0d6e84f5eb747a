/*
 * Builds DaemonError values and renders them as text. Each named constructor starts from a blank
 * error of one kind via make and fills only the fields that kind's message reads. message()
 * switches on the kind to assemble the text. A shared field therefore means different things per
 * kind: actual is a byte offset for MalformedProtobuf, a dimension index for TensorDim, and a
 * count elsewhere. OsError::text and Dim::text render nested parts, and quoted_list renders name
 * lists such as providers and firmware paths.
 */
#include "daemon/error.hpp"

#include <cstring>

#include "base/text.hpp"

namespace velk::daemon {

// Code 0 means a custom text with no OS code and returns custom as is. Any other code gives the
// system description followed by the code, e.g. code 5 ends in "(os error 5)".
std::string OsError::text() const {
  if (code == 0) return custom;
  char buf[256];
  // GNU strerror_r returns the description (possibly a static string, not buf).
  const char* desc = strerror_r(code, buf, sizeof buf);
  return std::string(desc) + " (os error " + std::to_string(code) + ")";
}

// Fixed prints the number and Symbolic prints the parameter in single quotes, e.g. 'batch'.
// Unknown, and any value outside the enumerators, falls through to "unknown".
std::string Dim::text() const {
  switch (kind) {
    case Kind::Fixed:
      return std::to_string(value);
    case Kind::Symbolic:
      return "'" + param + "'";
    case Kind::Unknown:
      break;
  }
  return "unknown";
}

namespace {

// The remaining fields keep their defaults, and message() reads only the ones its kind's
// constructor set, so unused fields never reach the text.
DaemonError make(DaemonError::Kind kind) {
  DaemonError e;
  e.kind = kind;
  return e;
}

}  // namespace

// Items are joined with ", " inside brackets, each quoted by text::quoted. An empty list gives
// "[]", and a single item has no separator.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text::quoted(items[i]);
  }
  return out + "]";
}

using K = DaemonError::Kind;

DaemonError DaemonError::io(std::string path, OsError source) {
  auto e = make(K::Io);
  e.path = std::move(path);
  e.os = std::move(source);
  return e;
}
// The message says "at least", so expected is a minimum length. For example, expected 8 and got 5
// read "control tensor must have at least 8 elements, got 5".
DaemonError DaemonError::control_length(std::uint64_t expected, std::uint64_t got) {
  auto e = make(K::ControlLength);
  e.expected = expected;
  e.actual = got;
  return e;
}
DaemonError DaemonError::non_finite(std::string name, double value) {
  auto e = make(K::NonFinite);
  e.name = std::move(name);
  e.value = value;
  return e;
}
DaemonError DaemonError::unknown_backend(std::string name) {
  auto e = make(K::UnknownBackend);
  e.name = std::move(name);
  return e;
}
// The available names go into names, the same field firmware_not_found uses for searched paths.
// Both render through quoted_list.
DaemonError DaemonError::no_supported_provider(std::vector<std::string> available) {
  auto e = make(K::NoSupportedProvider);
  e.names = std::move(available);
  return e;
}
DaemonError DaemonError::invalid_digest(std::string digest) {
  auto e = make(K::InvalidDigest);
  e.detail = std::move(digest);
  return e;
}
DaemonError DaemonError::digest_mismatch(std::string path, std::string expected,
                                         std::string actual) {
  auto e = make(K::DigestMismatch);
  e.path = std::move(path);
  e.expected_text = std::move(expected);
  e.actual_text = std::move(actual);
  return e;
}
DaemonError DaemonError::size_mismatch(std::string path, std::uint64_t expected,
                                       std::uint64_t actual) {
  auto e = make(K::SizeMismatch);
  e.path = std::move(path);
  e.expected = expected;
  e.actual = actual;
  return e;
}
DaemonError DaemonError::invalid_manifest(std::string path, std::string reason) {
  auto e = make(K::InvalidManifest);
  e.path = std::move(path);
  e.detail = std::move(reason);
  return e;
}
DaemonError DaemonError::empty_manifest(std::string path) {
  auto e = make(K::EmptyManifest);
  e.path = std::move(path);
  return e;
}
DaemonError DaemonError::missing_external_data(std::string model, std::string location) {
  auto e = make(K::MissingExternalData);
  e.path = std::move(model);
  e.detail = std::move(location);
  return e;
}
DaemonError DaemonError::firmware_not_found(std::vector<std::string> searched) {
  auto e = make(K::FirmwareNotFound);
  e.names = std::move(searched);
  return e;
}
// The byte offset is kept in actual and printed after "at byte". The reason text goes into detail.
DaemonError DaemonError::malformed_protobuf(std::uint64_t offset, std::string reason) {
  auto e = make(K::MalformedProtobuf);
  e.actual = offset;
  e.detail = std::move(reason);
  return e;
}
// Count 2, kind "input", expected 1 renders as "ONNX graph has 2 input(s); expected exactly 1".
DaemonError DaemonError::graph_arity(std::uint64_t count, std::string kind,
                                     std::uint64_t expected) {
  auto e = make(K::GraphArity);
  e.actual = count;
  e.tensor_kind = std::move(kind);
  e.expected = expected;
  return e;
}
DaemonError DaemonError::tensor_name(std::string kind, std::string expected, std::string actual) {
  auto e = make(K::TensorName);
  e.tensor_kind = std::move(kind);
  e.expected_text = std::move(expected);
  e.actual_text = std::move(actual);
  return e;
}
// Element types are carried as int32 codes and printed as numbers. The message always labels the
// expected one tensor(float).
DaemonError DaemonError::element_type(std::string kind, std::string name, std::int32_t actual,
                                      std::int32_t expected) {
  auto e = make(K::ElementType);
  e.tensor_kind = std::move(kind);
  e.name = std::move(name);
  e.elem_actual = actual;
  e.elem_expected = expected;
  return e;
}
DaemonError DaemonError::tensor_rank(std::string kind, std::string name, std::uint64_t rank,
                                     std::uint64_t expected) {
  auto e = make(K::TensorRank);
  e.tensor_kind = std::move(kind);
  e.name = std::move(name);
  e.actual = rank;
  e.expected = expected;
  return e;
}
DaemonError DaemonError::spawn(OsError source) {
  auto e = make(K::Spawn);
  e.os = std::move(source);
  return e;
}
DaemonError DaemonError::inference(std::string message) {
  auto e = make(K::Inference);
  e.detail = std::move(message);
  return e;
}
// The index goes into actual and the dimension stays a Dim, so fixed, symbolic and unknown sizes
// each render their own way. For example, kind "input", name "x", index 1, Fixed 16 and expected
// "32" give "ONNX input `x` dimension 1 is 16; expected 32".
DaemonError DaemonError::tensor_dim(std::string kind, std::string name, std::uint64_t index,
                                    Dim actual, std::string expected) {
  auto e = make(K::TensorDim);
  e.tensor_kind = std::move(kind);
  e.name = std::move(name);
  e.actual = index;
  e.dim = std::move(actual);
  e.expected_text = std::move(expected);
  return e;
}
DaemonError DaemonError::invalid_value(std::string name, double value) {
  auto e = make(K::InvalidValue);
  e.name = std::move(name);
  e.value = value;
  return e;
}
DaemonError DaemonError::mot_shape(std::uint64_t objects, std::uint64_t hypotheses,
                                   std::uint64_t rows, std::uint64_t columns) {
  auto e = make(K::MotShape);
  e.objects = objects;
  e.hypotheses = hypotheses;
  e.rows = rows;
  e.columns = columns;
  return e;
}
// This reuses mot_shape with rows set to objects and columns set to the row's length, then records
// row. That makes message() pick the row-specific text. For example, 3 objects, 4 hypotheses, row
// 1 of length 2 report "row 1 has 2 entry(ies), expected 4".
DaemonError DaemonError::mot_row_length(std::uint64_t objects, std::uint64_t hypotheses, std::uint64_t row,
                                        std::uint64_t length) {
  auto e = mot_shape(objects, hypotheses, objects, length);
  e.row = row;
  return e;
}

DaemonError DaemonError::interrupted() { return make(K::Interrupted); }

// Paths and names are set off in backticks and lists go through quoted_list. Numbers use
// to_string, except doubles, which use text::num.
std::string DaemonError::message() const {
  using std::to_string;
  switch (kind) {
    case K::Io:
      return "i/o error for `" + path + "`: " + os.text();
    case K::ControlLength:
      return "control tensor must have at least " + to_string(expected) + " elements, got " +
             to_string(actual);
    case K::NonFinite:
      return "non-finite value in `" + name + "`: " + text::num(value);
    case K::UnknownBackend:
      return "unknown backend `" + name + "` (expected one of `npu`, `directml`, `cpu`)";
    case K::NoSupportedProvider:
      return "no supported execution provider found in " + quoted_list(names);
    case K::InvalidDigest:
      return "invalid SHA-256 digest `" + detail + "`: expected 64 lowercase hex characters";
    case K::DigestMismatch:
      return "model SHA-256 mismatch for `" + path + "`: expected " + expected_text + ", got " +
             actual_text;
    case K::SizeMismatch:
      return "model size mismatch for `" + path + "`: expected " + to_string(expected) +
             " bytes, got " + to_string(actual);
    case K::InvalidManifest:
      return "model manifest `" + path + "` is not valid: " + detail;
    case K::EmptyManifest:
      return "model manifest `" + path + "` lists no files";
    case K::MissingExternalData:
      return "model `" + path + "` references external data file `" + detail +
             "`, which is missing";
    case K::FirmwareNotFound:
      return "NPU firmware not found; searched " + quoted_list(names);
    case K::MalformedProtobuf:
      return "malformed ONNX protobuf at byte " + to_string(actual) + ": " + detail;
    case K::GraphArity:
      return "ONNX graph has " + to_string(actual) + " " + tensor_kind + "(s); expected exactly " +
             to_string(expected);
    case K::TensorName:
      return "ONNX " + tensor_kind + " name mismatch: expected `" + expected_text + "`, got `" +
             actual_text + "`";
    case K::ElementType:
      return "ONNX " + tensor_kind + " `" + name + "` has element type " + to_string(elem_actual) +
             "; expected " + to_string(elem_expected) + " (tensor(float))";
    case K::TensorRank:
      return "ONNX " + tensor_kind + " `" + name + "` has rank " + to_string(actual) +
             "; expected " + to_string(expected);
    case K::Spawn:
      return "failed to spawn the subconscious-daemon thread: " + os.text();
    case K::Inference:
      return "controller inference failed: " + detail;
    case K::TensorDim:
      return "ONNX " + tensor_kind + " `" + name + "` dimension " + to_string(actual) + " is " +
             dim.text() + "; expected " + expected_text;
    case K::InvalidValue:
      return "invalid value for `" + name + "`: " + text::num(value);
    case K::MotShape: {
      std::string out = "MOT distance matrix shape mismatch: " + to_string(objects) + " object id(s), " +
                        to_string(hypotheses) + " hypothesis id(s), but ";
      // row is set only by mot_row_length. Without it the text gives the whole shape instead, e.g.
      // "matrix is 3x5".
      if (row)
        return out + "row " + to_string(*row) + " has " + to_string(columns) + " entry(ies), expected " +
               to_string(hypotheses);
      return out + "matrix is " + to_string(rows) + "x" + to_string(columns);
    }
    case K::Interrupted:
      return "interrupted";
  }
  // Reached only for a kind value outside the enumerators, which yields an empty message.
  return {};
}

}  // namespace velk::daemon
