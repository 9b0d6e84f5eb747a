#include "daemon/onnx.hpp"

#include <limits>
#include <unordered_set>

#include "base/text.hpp"

namespace velk::daemon {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// 64-bit fields take the 64 bits as signed; 32-bit fields keep the low 32 bits.
std::int64_t as_i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::int32_t as_i32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

std::optional<std::int64_t> OnnxModelInfo::default_opset() const {
  for (const auto& o : opset_import)
    if (o.domain.empty()) return o.version;
  return std::nullopt;
}

std::uint64_t Cursor::absolute(std::size_t pos) const { return sat_add(base_, pos); }

DaemonError Cursor::fault(std::size_t pos, const char* reason) const {
  return DaemonError::malformed_protobuf(absolute(pos), reason);
}

std::expected<std::uint64_t, DaemonError> Cursor::read_varint() {
  const std::size_t start = pos_;
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= len_) return std::unexpected(fault(len_, "truncated varint"));
    const std::uint8_t b = data_[pos_++];
    if (i < 9) {
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    } else {
      value |= static_cast<std::uint64_t>(b & 0x01) << 63;
      if (b & 0x80) return std::unexpected(fault(start + 10, "varint longer than 10 bytes"));
    }
    if (!(b & 0x80)) return value;
  }
  return value;  // not reached
}

std::expected<std::size_t, DaemonError> Cursor::take(std::uint64_t len) {
  const std::size_t start = pos_;
  if (len > kU64Max - start) return std::unexpected(fault(start, "length overflow"));
  if (start + len > len_) return std::unexpected(fault(start, "truncated length-delimited field"));
  pos_ = start + static_cast<std::size_t>(len);
  return start;
}

std::expected<std::string, DaemonError> Cursor::read_string() {
  auto len = read_varint();
  if (!len) return std::unexpected(len.error());
  auto start = take(*len);
  if (!start) return std::unexpected(start.error());
  std::string s(reinterpret_cast<const char*>(data_ + *start), static_cast<std::size_t>(*len));
  if (!velk::text::valid_utf8(s)) return std::unexpected(fault(pos_, "string field is not valid UTF-8"));
  return s;
}

std::expected<Cursor, DaemonError> Cursor::read_message() {
  auto len = read_varint();
  if (!len) return std::unexpected(len.error());
  auto start = take(*len);
  if (!start) return std::unexpected(start.error());
  return Cursor(data_ + *start, static_cast<std::size_t>(*len), absolute(*start));
}

std::expected<void, DaemonError> Cursor::skip(std::uint32_t wire_type) {
  switch (wire_type) {
    case 0: {
      auto v = read_varint();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case 1:
    case 5: {
      auto s = take(wire_type == 1 ? 8 : 4);
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case 2: {
      auto len = read_varint();
      if (!len) return std::unexpected(len.error());
      auto s = take(*len);
      if (!s) return std::unexpected(s.error());
      return {};
    }
    default:
      return std::unexpected(fault(pos_, "unsupported protobuf wire type"));
  }
}

std::expected<std::pair<std::uint64_t, std::uint32_t>, DaemonError> Cursor::read_tag() {
  auto tag = read_varint();
  if (!tag) return std::unexpected(tag.error());
  if (*tag >= (std::uint64_t{1} << 35)) return std::unexpected(fault(pos_, "field number overflow"));
  if (*tag < 8) return std::unexpected(fault(pos_, "field number 0 is reserved"));
  return std::pair{*tag >> 3, static_cast<std::uint32_t>(*tag & 7)};
}

// Each reader below walks one message: fields it reads are listed in its switch, every
// other field (or a known number with another wire type) is skipped by wire type.
#define VELK_TRY(var, expr)                             \
  auto var = (expr);                                    \
  if (!var) return std::unexpected(std::move(var).error())
#define VELK_TRY_VOID(expr)                             \
  do {                                                  \
    auto r_ = (expr);                                   \
    if (!r_) return std::unexpected(std::move(r_).error()); \
  } while (0)

namespace {

using Field = std::pair<std::uint64_t, std::uint32_t>;

std::expected<Dim, DaemonError> read_dimension(Cursor cur) {
  Dim d;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 0) {
      VELK_TRY(v, cur.read_varint());
      d = Dim::fixed(as_i64(*v));
    } else if (field == 2 && wire == 2) {
      VELK_TRY(s, cur.read_string());
      d = Dim::symbolic(std::move(*s));
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  return d;
}

std::expected<std::vector<Dim>, DaemonError> read_shape(Cursor cur) {
  std::vector<Dim> dims;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 2) {
      VELK_TRY(sub, cur.read_message());
      VELK_TRY(d, read_dimension(*sub));
      dims.push_back(std::move(*d));
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  return dims;
}

// TypeProto.Tensor: fills elem_type and the shape of `spec`.
std::expected<void, DaemonError> read_tensor_type(Cursor cur, TensorSpec& spec) {
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 0) {
      VELK_TRY(v, cur.read_varint());
      spec.elem_type = as_i32(*v);
    } else if (field == 2 && wire == 2) {
      VELK_TRY(sub, cur.read_message());
      VELK_TRY(dims, read_shape(*sub));
      spec.has_shape = true;
      spec.shape = std::move(*dims);
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  return {};
}

std::expected<void, DaemonError> read_type(Cursor cur, TensorSpec& spec) {
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 2) {
      VELK_TRY(sub, cur.read_message());
      spec.elem_type = 0;
      spec.has_shape = false;
      spec.shape.clear();
      VELK_TRY_VOID(read_tensor_type(*sub, spec));
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  return {};
}

std::expected<std::string, DaemonError> read_node_op_type(Cursor cur) {
  std::string op;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 4 && wire == 2) {
      VELK_TRY(s, cur.read_string());
      op = std::move(*s);
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  return op;
}

// StringStringEntryProto: returns the value when the key is exactly "location".
std::expected<std::optional<std::string>, DaemonError> read_location_entry(Cursor cur) {
  std::string key, value;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if ((field == 1 || field == 2) && wire == 2) {
      VELK_TRY(s, cur.read_string());
      (field == 1 ? key : value) = std::move(*s);
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  if (key == "location") return std::optional<std::string>(std::move(value));
  return std::optional<std::string>();
}

struct TensorRead {
  InitializerSpec spec;
  std::optional<std::string> location;
};

std::expected<TensorRead, DaemonError> read_tensor(Cursor cur) {
  TensorRead t;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 0) {
      VELK_TRY(v, cur.read_varint());
      t.spec.dims.push_back(as_i64(*v));
    } else if (field == 1 && wire == 2) {
      VELK_TRY(packed, cur.read_message());
      while (!packed->at_end()) {
        VELK_TRY(v, packed->read_varint());
        t.spec.dims.push_back(as_i64(*v));
      }
    } else if (field == 2 && wire == 0) {
      VELK_TRY(v, cur.read_varint());
      t.spec.data_type = as_i32(*v);
    } else if (field == 8 && wire == 2) {
      VELK_TRY(s, cur.read_string());
      t.spec.name = std::move(*s);
    } else if (field == 13 && wire == 2) {
      VELK_TRY(sub, cur.read_message());
      VELK_TRY(loc, read_location_entry(*sub));
      if (*loc) t.location = std::move(**loc);
    } else if (field == 14 && wire == 0) {
      VELK_TRY(v, cur.read_varint());
      t.spec.external = as_i32(*v) == 1;
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  return t;
}

struct GraphParts {
  std::string name;
  std::vector<std::string> op_types;
  std::vector<InitializerSpec> initializers;
  std::vector<TensorSpec> inputs, outputs;
  std::vector<std::string> external_data_files;
};

std::expected<GraphParts, DaemonError> read_graph(Cursor cur) {
  GraphParts g;
  std::unordered_set<std::string> listed;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (wire != 2 || (field != 1 && field != 2 && field != 5 && field != 11 && field != 12)) {
      VELK_TRY_VOID(cur.skip(wire));
      continue;
    }
    if (field == 2) {
      VELK_TRY(s, cur.read_string());
      g.name = std::move(*s);
      continue;
    }
    VELK_TRY(sub, cur.read_message());
    if (field == 1) {
      VELK_TRY(op, read_node_op_type(*sub));
      g.op_types.push_back(std::move(*op));
    } else if (field == 5) {
      VELK_TRY(t, read_tensor(*sub));
      if (t->location && t->spec.external && listed.insert(*t->location).second)
        g.external_data_files.push_back(std::move(*t->location));
      g.initializers.push_back(std::move(t->spec));
    } else {
      VELK_TRY(spec, read_value_info(*sub));
      (field == 11 ? g.inputs : g.outputs).push_back(std::move(*spec));
    }
  }
  return g;
}

std::expected<OpsetId, DaemonError> read_opset(Cursor cur) {
  OpsetId o;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 2) {
      VELK_TRY(s, cur.read_string());
      o.domain = std::move(*s);
    } else if (field == 2 && wire == 0) {
      VELK_TRY(v, cur.read_varint());
      o.version = as_i64(*v);
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  return o;
}

}  // namespace

std::expected<TensorSpec, DaemonError> read_value_info(Cursor cur) {
  TensorSpec spec;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 2) {
      VELK_TRY(s, cur.read_string());
      spec.name = std::move(*s);
    } else if (field == 2 && wire == 2) {
      VELK_TRY(sub, cur.read_message());
      spec.elem_type = 0;
      spec.has_shape = false;
      spec.shape.clear();
      VELK_TRY_VOID(read_type(*sub, spec));
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  return spec;
}

std::expected<OnnxModelInfo, DaemonError> inspect_onnx_bytes(std::string_view bytes) {
  Cursor cur(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0);
  OnnxModelInfo info;
  std::optional<GraphParts> graph;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 0) {
      VELK_TRY(v, cur.read_varint());
      info.ir_version = as_i64(*v);
    } else if ((field == 2 || field == 3) && wire == 2) {
      VELK_TRY(s, cur.read_string());
      (field == 2 ? info.producer_name : info.producer_version) = std::move(*s);
    } else if (field == 7 && wire == 2) {
      VELK_TRY(sub, cur.read_message());
      VELK_TRY(g, read_graph(*sub));
      graph = std::move(*g);
    } else if (field == 8 && wire == 2) {
      VELK_TRY(sub, cur.read_message());
      VELK_TRY(o, read_opset(*sub));
      info.opset_import.push_back(std::move(*o));
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  if (!graph)
    return std::unexpected(
        DaemonError::malformed_protobuf(bytes.size(), "ModelProto has no `graph` field"));
  info.graph_name = std::move(graph->name);
  info.op_types = std::move(graph->op_types);
  info.initializers = std::move(graph->initializers);
  info.inputs = std::move(graph->inputs);
  info.outputs = std::move(graph->outputs);
  info.external_data_files = std::move(graph->external_data_files);
  return info;
}

}  // namespace velk::daemon
