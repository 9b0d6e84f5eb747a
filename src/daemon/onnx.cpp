/*
 * Extracts metadata from ONNX ModelProto bytes using a hand-written protobuf wire-format reader. A
 * Cursor does bounded reads of varints, tags and length-delimited payloads over one byte range.
 * read_message hands back a child Cursor over a nested payload; the child keeps the absolute base
 * offset and the shared interrupt counter. Each per-message reader loops over tags, reads the
 * fields it wants and skips the rest. inspect_onnx_bytes drives the top level and threads one
 * Budget through the graph readers, so the memory kept stays bounded by the input size. The first
 * error, passed up through the VELK_TRY macros, ends the whole read.
 */
#include "daemon/onnx.hpp"

#include <limits>
#include <unordered_set>

#include "base/text.hpp"

namespace velk::daemon {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Clamps instead of wrapping, so offsets and costs never come back smaller than an operand: with a
// = max - 1 and b = 5 the result is max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// 64-bit fields take the 64 bits as signed; 32-bit fields keep the low 32 bits.
std::int64_t as_i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }
// A negative int32 is written as a ten-byte varint of its 64-bit sign extension, for example -1 as
// all ones; keeping the low 32 bits gives -1 back.
std::int32_t as_i32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

// Only the first match counts, so later empty-domain entries are ignored; with no such entry,
// including an empty list, the result is nullopt.
std::optional<std::int64_t> OnnxModelInfo::default_opset() const {
  for (const auto& o : opset_import)
    if (o.domain.empty()) return o.version;
  return std::nullopt;
}

// Saturates, so a child cursor deep in a huge input reports the maximum instead of a wrapped small
// offset.
std::uint64_t Cursor::absolute(std::size_t pos) const { return sat_add(base_, pos); }

DaemonError Cursor::fault(std::size_t pos, const char* reason) const {
  return DaemonError::malformed_protobuf(absolute(pos), reason);
}

// Little-endian base-128: each byte gives its low 7 bits and 0x80 means another byte follows. On
// failure the position is left wherever the read stopped.
std::expected<std::uint64_t, DaemonError> Cursor::read_varint() {
  const std::size_t start = pos_;
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    // A varint that runs off the end of this range is reported at the range's end, not at where it
    // started.
    if (pos_ >= len_) return std::unexpected(fault(len_, "truncated varint"));
    const std::uint8_t b = data_[pos_++];
    if (i < 9) {
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    } else {
      // The tenth byte lands at shift 63, so only its lowest bit fits; bits 1 to 6 are dropped
      // without error.
      value |= static_cast<std::uint64_t>(b & 0x01) << 63;
      // A continuation bit on the tenth byte would make an eleventh byte; the error offset points
      // just past the ten bytes read.
      if (b & 0x80) return std::unexpected(fault(start + 10, "varint longer than 10 bytes"));
    }
    if (!(b & 0x80)) return value;
  }
  // The tenth iteration always returns, either the value or an error.
  return value;  // not reached
}

// Checks that `len` bytes fit after the current position, then moves past them and returns where
// they began.
std::expected<std::size_t, DaemonError> Cursor::take(std::uint64_t len) {
  const std::size_t start = pos_;
  // Guards the addition below: with start = 3 and len = max, start + len would wrap to a small
  // number and pass the bounds check.
  if (len > kU64Max - start) return std::unexpected(fault(start, "length overflow"));
  if (start + len > len_) return std::unexpected(fault(start, "truncated length-delimited field"));
  // The check above bounds len by len_ - start, so the narrowing cast loses nothing.
  pos_ = start + static_cast<std::size_t>(len);
  return start;
}

std::expected<std::string, DaemonError> Cursor::read_string() {
  auto len = read_varint();
  if (!len) return std::unexpected(len.error());
  auto start = take(*len);
  if (!start) return std::unexpected(start.error());
  // Counts the string's length as work before the copy, so a large string costs in proportion to
  // its bytes.
  if (stop_ && stop_->tick(*len)) return std::unexpected(DaemonError::interrupted());
  std::string s(reinterpret_cast<const char*>(data_ + *start), static_cast<std::size_t>(*len));
  // By now pos_ is just past the string, so an invalid string is reported at its end.
  if (!velk::text::valid_utf8(s)) return std::unexpected(fault(pos_, "string field is not valid UTF-8"));
  return s;
}

std::expected<Cursor, DaemonError> Cursor::read_message() {
  auto len = read_varint();
  if (!len) return std::unexpected(len.error());
  auto start = take(*len);
  if (!start) return std::unexpected(start.error());
  // The child views the same buffer with no copy. Its base is this cursor's absolute start of the
  // payload, and it shares the stop counter. The parent has already moved past the payload, so its
  // own loop resumes after the nested message.
  return Cursor(data_ + *start, static_cast<std::size_t>(*len), absolute(*start), stop_);
}

// Handles wire type 0 (varint), 1 (8 bytes), 2 (length prefix) and 5 (4 bytes).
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
      // Group wire types 3 and 4, and the unassigned types 6 and 7, have no length the reader can
      // skip, so they end the read.
      return std::unexpected(fault(pos_, "unsupported protobuf wire type"));
  }
}

// For loops that read no tags, such as packed varints, which would otherwise never count toward an
// interrupt.
std::expected<void, DaemonError> Cursor::tick(std::uint64_t work) {
  if (stop_ && stop_->tick(work)) return std::unexpected(DaemonError::interrupted());
  return {};
}

std::expected<std::pair<std::uint64_t, std::uint32_t>, DaemonError> Cursor::read_tag() {
  // A field costs a few varint reads and a switch: about four interrupt units.
  if (stop_ && stop_->tick(4)) return std::unexpected(DaemonError::interrupted());
  auto tag = read_varint();
  if (!tag) return std::unexpected(tag.error());
  // A tag of 2^35 or more holds a field number of 2^32 or more, which does not fit the protobuf
  // field-number range.
  if (*tag >= (std::uint64_t{1} << 35)) return std::unexpected(fault(pos_, "field number overflow"));
  // Any tag below 8 has field number 0.
  if (*tag < 8) return std::unexpected(fault(pos_, "field number 0 is reserved"));
  // The field number is the tag shifted right by 3 and the wire type is its low 3 bits; a tag of
  // 0x3A gives field 7 with wire type 2.
  return std::pair{*tag >> 3, static_cast<std::uint32_t>(*tag & 7)};
}

// Each reader below walks one message: fields it reads are listed in its switch, every
// other field (or a known number with another wire type) is skipped by wire type.
#define VELK_TRY(var, expr)                             \
  auto var = (expr);                                    \
  if (!var) return std::unexpected(std::move(var).error())
// The do-while wrapper lets this expand to one statement, so it is safe inside an unbraced
// if/else.
#define VELK_TRY_VOID(expr)                             \
  do {                                                  \
    auto r_ = (expr);                                   \
    if (!r_) return std::unexpected(std::move(r_).error()); \
  } while (0)

namespace {

using Field = std::pair<std::uint64_t, std::uint32_t>;

// What the reader may keep for a model, measured against the model's size. Every decoded entry
// that is kept (and later reported to Python) is charged what it costs to hold: a fixed amount
// per entry, covering the native record and its Python counterpart (measured, with room for a
// growing list), plus four bytes per byte of its text. A model whose entries would cost more than
// a small multiple of its own size (tiny entries repeated by the million, say) is refused as
// malformed instead of amplifying memory; real models, whose weights or external-data records
// dwarf their entries, stay far below the bound.
constexpr std::uint64_t kKeptPerModelByte = 16;
// Gives even a tiny model a fixed 1 MiB allowance on top of the per-byte share; a 1000-byte model
// gets 1000 * 16 + 1048576 = 1064576 units.
constexpr std::uint64_t kKeptSlack = std::uint64_t{1} << 20;
constexpr std::uint64_t kChargePerTextByte = 4;
constexpr std::uint64_t kChargeInitializer = 640;
constexpr std::uint64_t kChargeValueInfo = 640;
constexpr std::uint64_t kChargeOpset = 416;
constexpr std::uint64_t kChargeOpType = 192;
constexpr std::uint64_t kChargeDim = 96;
constexpr std::uint64_t kChargeDimValue = 64;
constexpr std::uint64_t kChargeFileName = 160;

class Budget {
 public:
  // If model_size * 16 + slack would overflow, the budget saturates at the maximum.
  explicit Budget(std::uint64_t model_size)
      : left_(model_size > (kU64Max - kKeptSlack) / kKeptPerModelByte ? kU64Max
                                                                      : model_size * kKeptPerModelByte + kKeptSlack) {}
  // Passing the maximum size trips the overflow branch, so the budget becomes the maximum.
  static Budget unlimited() { return Budget(kU64Max); }

  // cost = fixed + 4 * text_bytes, saturating; a 10-byte initializer name costs 640 + 40 = 680. A
  // refused charge leaves the remaining budget as it was.
  std::expected<void, DaemonError> charge(const Cursor& at, std::uint64_t fixed, std::size_t text_bytes = 0) {
    const std::uint64_t cost =
        text_bytes > kU64Max / kChargePerTextByte ? kU64Max : sat_add(fixed, text_bytes * kChargePerTextByte);
    if (cost > left_)
      return std::unexpected(DaemonError::malformed_protobuf(
          at.absolute(at.position()), "entries would take far more memory than the model's size"));
    left_ -= cost;
    return {};
  }

 private:
  std::uint64_t left_;
};

std::expected<Dim, DaemonError> read_dimension(Cursor cur) {
  Dim d;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 0) {
      VELK_TRY(v, cur.read_varint());
      // Each dimension field replaces `d`, so the last fixed or symbolic field in the message
      // wins.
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

std::expected<std::vector<Dim>, DaemonError> read_shape(Cursor cur, Budget& budget) {
  std::vector<Dim> dims;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 2) {
      VELK_TRY(sub, cur.read_message());
      VELK_TRY(d, read_dimension(*sub));
      // Charged only after the dimension has been fully read, so one entry is decoded before it
      // can be refused.
      VELK_TRY_VOID(budget.charge(cur, kChargeDim, d->param.size()));
      dims.push_back(std::move(*d));
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  return dims;
}

// TypeProto.Tensor: fills elem_type and the shape of `spec`.
std::expected<void, DaemonError> read_tensor_type(Cursor cur, TensorSpec& spec, Budget& budget) {
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 0) {
      VELK_TRY(v, cur.read_varint());
      spec.elem_type = as_i32(*v);
    } else if (field == 2 && wire == 2) {
      VELK_TRY(sub, cur.read_message());
      VELK_TRY(dims, read_shape(*sub, budget));
      // An empty shape message still sets has_shape, which keeps a zero-dimension shape distinct
      // from a missing one. A repeated shape field replaces the earlier dims, but each one was
      // already charged.
      spec.has_shape = true;
      spec.shape = std::move(*dims);
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  return {};
}

std::expected<void, DaemonError> read_type(Cursor cur, TensorSpec& spec, Budget& budget) {
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 2) {
      VELK_TRY(sub, cur.read_message());
      // Resets before each tensor_type so a repeated field replaces the earlier one instead of
      // merging into it; other type kinds are skipped and leave the spec at 0 with no shape.
      spec.elem_type = 0;
      spec.has_shape = false;
      spec.shape.clear();
      VELK_TRY_VOID(read_tensor_type(*sub, spec, budget));
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  return {};
}

// ValueInfoProto: the name, element type and shape of a graph input or output.
std::expected<TensorSpec, DaemonError> read_spec(Cursor cur, Budget& budget) {
  TensorSpec spec;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 2) {
      VELK_TRY(s, cur.read_string());
      spec.name = std::move(*s);
    } else if (field == 2 && wire == 2) {
      VELK_TRY(sub, cur.read_message());
      // Same reset one level up, so a repeated type field starts from a clean spec.
      spec.elem_type = 0;
      spec.has_shape = false;
      spec.shape.clear();
      VELK_TRY_VOID(read_type(*sub, spec, budget));
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  return spec;
}

std::expected<std::string, DaemonError> read_node_op_type(Cursor cur) {
  std::string op;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    // Field 4 of a node is op_type; the last one wins, and a node without one yields an empty
    // string.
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
  // Key and value may arrive in either order, so the decision waits until the whole entry has been
  // read.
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

// The location travels apart from the spec because only read_graph uses it, for the external file
// list.
struct TensorRead {
  InitializerSpec spec;
  std::optional<std::string> location;
};

std::expected<TensorRead, DaemonError> read_tensor(Cursor cur, Budget& budget) {
  TensorRead t;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    if (field == 1 && wire == 0) {
      VELK_TRY(v, cur.read_varint());
      VELK_TRY_VOID(budget.charge(cur, kChargeDimValue));
      t.spec.dims.push_back(as_i64(*v));
    } else if (field == 1 && wire == 2) {
      VELK_TRY(packed, cur.read_message());
      while (!packed->at_end()) {
        VELK_TRY(v, packed->read_varint());
        // The packed loop reads no tags, so it ticks explicitly to keep a long packed run
        // interruptible.
        VELK_TRY_VOID(packed->tick());
        VELK_TRY_VOID(budget.charge(*packed, kChargeDimValue));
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
      // When several entries have the key "location", the last one wins.
      if (*loc) t.location = std::move(**loc);
    } else if (field == 14 && wire == 0) {
      VELK_TRY(v, cur.read_varint());
      // Only the value 1 marks the tensor as external; any other value leaves it false.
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

std::expected<GraphParts, DaemonError> read_graph(Cursor cur, Budget& budget) {
  GraphParts g;
  // Removes duplicate external file names across initializers while keeping the order in which
  // each first appears.
  std::unordered_set<std::string> listed;
  while (!cur.at_end()) {
    VELK_TRY(tag, cur.read_tag());
    const auto [field, wire] = *tag;
    // Only node (1), name (2), initializer (5), input (11) and output (12) are read, and only as
    // length-delimited fields; anything else is skipped.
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
      VELK_TRY_VOID(budget.charge(cur, kChargeOpType, op->size()));
      g.op_types.push_back(std::move(*op));
    } else if (field == 5) {
      VELK_TRY(t, read_tensor(*sub, budget));
      VELK_TRY_VOID(budget.charge(cur, kChargeInitializer, t->spec.name.size()));
      // A file is listed only when the initializer has a location entry and is also flagged
      // external.
      if (t->location && t->spec.external && !listed.contains(*t->location)) {
        // Kept twice: in the list and in the set of names already listed.
        VELK_TRY_VOID(budget.charge(cur, 2 * kChargeFileName, 2 * t->location->size()));
        listed.insert(*t->location);
        g.external_data_files.push_back(std::move(*t->location));
      }
      g.initializers.push_back(std::move(t->spec));
    } else {
      VELK_TRY(spec, read_spec(*sub, budget));
      VELK_TRY_VOID(budget.charge(cur, kChargeValueInfo, spec->name.size()));
      (field == 11 ? g.inputs : g.outputs).push_back(std::move(*spec));
    }
  }
  return g;
}

// Charges nothing itself; the caller charges the opset entry once it is complete.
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

// A standalone ValueInfoProto has no model size to measure against, so its budget is unlimited.
std::expected<TensorSpec, DaemonError> read_value_info(Cursor cur) {
  Budget budget = Budget::unlimited();
  return read_spec(cur, budget);
}

std::expected<OnnxModelInfo, DaemonError> inspect_onnx_bytes(std::string_view bytes) {
  InterruptCounter stop;
  // A fresh counter per call, shared by every nested cursor; base 0 makes every reported offset
  // absolute within `bytes`.
  Cursor cur(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0, &stop);
  OnnxModelInfo info;
  Budget budget(bytes.size());
  // A repeated graph field replaces the earlier graph, though the earlier graph's entries stay
  // charged.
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
      VELK_TRY(g, read_graph(*sub, budget));
      graph = std::move(*g);
    } else if (field == 8 && wire == 2) {
      VELK_TRY(sub, cur.read_message());
      VELK_TRY(o, read_opset(*sub));
      VELK_TRY_VOID(budget.charge(cur, kChargeOpset, o->domain.size()));
      info.opset_import.push_back(std::move(*o));
    } else {
      VELK_TRY_VOID(cur.skip(wire));
    }
  }
  // A missing graph is reported at the end of the input.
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
