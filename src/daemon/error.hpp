// The one error enumeration of the daemon library: the controller daemon, telemetry records,
// training hooks, model manifests, the ONNX reader, the controller contract, execution
// backends and the MOT accumulator all report failures as a DaemonError value.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::daemon {

// An operating-system error (an errno value), or a failure without an errno described by its
// own text. Rendered as "<description> (os error <n>)" or as that text.
struct OsError {
  int code = 0;
  std::string custom;  // used when code == 0

  static OsError from_errno(int code) { return {code, {}}; }
  static OsError other(std::string text) { return {0, std::move(text)}; }
  std::string text() const;
};

// One dimension of an ONNX tensor shape: a fixed extent, a symbolic name, or unspecified.
struct Dim {
  enum class Kind { Fixed, Symbolic, Unknown };
  Kind kind = Kind::Unknown;
  std::int64_t value = 0;  // Fixed
  std::string param;       // Symbolic

  static Dim fixed(std::int64_t v) { return {Kind::Fixed, v, {}}; }
  static Dim symbolic(std::string p) { return {Kind::Symbolic, 0, std::move(p)}; }
  static Dim unknown() { return {}; }
  // "3", "'batch'" or "unknown".
  std::string text() const;
  friend bool operator==(const Dim& a, const Dim& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::Fixed) return a.value == b.value;
    if (a.kind == Kind::Symbolic) return a.param == b.param;
    return true;
  }
};

// Quoted list of texts: ["a", "b\"c"]; an empty list is "[]".
std::string quoted_list(const std::vector<std::string>& items);

struct DaemonError {
  // The order is the enumeration's order.
  enum class Kind {
    Io,
    ControlLength,
    NonFinite,
    UnknownBackend,
    NoSupportedProvider,
    InvalidDigest,
    DigestMismatch,
    SizeMismatch,
    InvalidManifest,
    EmptyManifest,
    MissingExternalData,
    FirmwareNotFound,
    MalformedProtobuf,
    GraphArity,
    TensorName,
    ElementType,
    TensorRank,
    Spawn,
    Inference,
    TensorDim,
    InvalidValue,
    MotShape,
    Interrupted,
  };
  Kind kind = Kind::Inference;

  // Text fields (which ones are used depends on the kind; see the factories).
  std::string path;      // Io, DigestMismatch, SizeMismatch, InvalidManifest, EmptyManifest;
                         // the model of MissingExternalData
  std::string name;      // NonFinite, UnknownBackend, ElementType, TensorRank, TensorDim, InvalidValue
  std::string detail;    // InvalidDigest digest, InvalidManifest/MalformedProtobuf reason,
                         // MissingExternalData location, Inference message
  std::string tensor_kind;    // "input" / "output" (ONNX variants)
  std::string expected_text;  // DigestMismatch, TensorName, TensorDim
  std::string actual_text;    // DigestMismatch, TensorName
  std::vector<std::string> names;  // NoSupportedProvider available, FirmwareNotFound searched
  // Numeric fields.
  std::uint64_t expected = 0;  // ControlLength, SizeMismatch, GraphArity, TensorRank
  std::uint64_t actual = 0;    // ControlLength got, SizeMismatch, GraphArity count, TensorRank rank,
                               // MalformedProtobuf offset, TensorDim index
  std::int32_t elem_actual = 0, elem_expected = 0;  // ElementType
  double value = 0;                                 // NonFinite, InvalidValue
  std::uint64_t objects = 0, hypotheses = 0, rows = 0, columns = 0;  // MotShape
  std::optional<std::uint64_t> row;  // MotShape of a ragged matrix: its first row of another length (`columns` long)
  OsError os;  // Io, Spawn
  Dim dim;     // TensorDim actual

  static DaemonError io(std::string path, OsError source);
  static DaemonError control_length(std::uint64_t expected, std::uint64_t got);
  static DaemonError non_finite(std::string name, double value);
  static DaemonError unknown_backend(std::string name);
  static DaemonError no_supported_provider(std::vector<std::string> available);
  static DaemonError invalid_digest(std::string digest);
  static DaemonError digest_mismatch(std::string path, std::string expected, std::string actual);
  static DaemonError size_mismatch(std::string path, std::uint64_t expected, std::uint64_t actual);
  static DaemonError invalid_manifest(std::string path, std::string reason);
  static DaemonError empty_manifest(std::string path);
  static DaemonError missing_external_data(std::string model, std::string location);
  static DaemonError firmware_not_found(std::vector<std::string> searched);
  static DaemonError malformed_protobuf(std::uint64_t offset, std::string reason);
  static DaemonError graph_arity(std::uint64_t count, std::string kind, std::uint64_t expected);
  static DaemonError tensor_name(std::string kind, std::string expected, std::string actual);
  static DaemonError element_type(std::string kind, std::string name, std::int32_t actual,
                                  std::int32_t expected);
  static DaemonError tensor_rank(std::string kind, std::string name, std::uint64_t rank,
                                 std::uint64_t expected);
  static DaemonError spawn(OsError source);
  static DaemonError inference(std::string message);
  static DaemonError tensor_dim(std::string kind, std::string name, std::uint64_t index, Dim actual,
                                std::string expected);
  static DaemonError invalid_value(std::string name, double value);
  static DaemonError mot_shape(std::uint64_t objects, std::uint64_t hypotheses, std::uint64_t rows,
                               std::uint64_t columns);
  // A matrix of the right row count whose rows differ in length: `row` is the first one not
  // `hypotheses` long, `length` its length.
  static DaemonError mot_row_length(std::uint64_t objects, std::uint64_t hypotheses, std::uint64_t row,
                                    std::uint64_t length);
  // The interrupt probe stopped a long computation: "interrupted".
  static DaemonError interrupted();

  // The fixed English message with the fields filled in.
  std::string message() const;
  // File errors reach Python as OSError, every other kind as ValueError.
  bool is_io() const { return kind == Kind::Io; }
  bool is_interrupted() const { return kind == Kind::Interrupted; }
};

}  // namespace velk::daemon
