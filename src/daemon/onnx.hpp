// ONNX model metadata reader: a small protobuf wire-format reader that walks only the fields
// of a ModelProto that the controller contract and the model report need, and skips the rest
// (weights included) by length. No protobuf or ONNX library is involved.
#pragma once
#include "base/interrupt.hpp"
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/error.hpp"

namespace velk::daemon {

// `Dim` (one dimension of a tensor shape) lives with the error type, which displays it.

struct TensorSpec {
  std::string name;
  std::int32_t elem_type = 0;
  bool has_shape = false;
  std::vector<Dim> shape;
};

struct InitializerSpec {
  std::string name;
  std::int32_t data_type = 0;
  std::vector<std::int64_t> dims;
  bool external = false;
};

struct OpsetId {
  std::string domain;
  std::int64_t version = 0;
};

struct OnnxModelInfo {
  std::int64_t ir_version = 0;
  std::string producer_name, producer_version;
  std::string graph_name;
  std::vector<OpsetId> opset_import;
  std::vector<TensorSpec> inputs, outputs;
  std::vector<std::string> op_types;
  std::vector<std::string> external_data_files;
  std::vector<InitializerSpec> initializers;

  // Version of the first opset entry with an empty domain.
  std::optional<std::int64_t> default_opset() const;
};

// A read position over one byte range of the model; `base` is the absolute offset of the
// range's first byte so every error names an offset within the whole input.
class Cursor {
 public:
  // With `stop`, every tag read ticks it, and the cursors of nested messages share it: a read
  // fails with the interrupted error when it says stop.
  Cursor(const std::uint8_t* data, std::size_t len, std::uint64_t base = 0, InterruptCounter* stop = nullptr)
      : data_(data), len_(len), base_(base), stop_(stop) {}

  bool at_end() const { return pos_ >= len_; }
  std::size_t position() const { return pos_; }
  std::uint64_t base() const { return base_; }
  std::uint64_t absolute(std::size_t pos) const;

  std::expected<std::uint64_t, DaemonError> read_varint();
  std::expected<std::string, DaemonError> read_string();
  std::expected<void, DaemonError> skip(std::uint32_t wire_type);
  // Reads a length prefix and returns a cursor over exactly that payload, moving past it.
  std::expected<Cursor, DaemonError> read_message();
  // Reads a tag; returns (field number, wire type).
  std::expected<std::pair<std::uint64_t, std::uint32_t>, DaemonError> read_tag();
  // Counts `work` units of a read that reads no tag (the interrupted error when it says stop).
  std::expected<void, DaemonError> tick(std::uint64_t work = 4);

 private:
  // Checks a payload of `len` bytes at the current position; returns its start.
  std::expected<std::size_t, DaemonError> take(std::uint64_t len);
  DaemonError fault(std::size_t pos, const char* reason) const;

  const std::uint8_t* data_;
  std::size_t len_;
  std::size_t pos_ = 0;
  std::uint64_t base_;
  InterruptCounter* stop_;
};

std::expected<TensorSpec, DaemonError> read_value_info(Cursor cur);
std::expected<OnnxModelInfo, DaemonError> inspect_onnx_bytes(std::string_view bytes);

}  // namespace velk::daemon
