/*
 * Exercises the daemon's model handling end to end: a small hand-written protobuf encoder builds
 * ONNX bytes that inspect_onnx_bytes parses, and the tests check field rules, varint limits, exact
 * error offsets, refusal of memory-heavy inputs and resilience to truncation and bit flips. Later
 * groups check the controller tensor contract and whole-file validation with digests and external
 * data, streaming SHA-256, manifest JSON parsing and directory verification, and backend
 * selection, provider options, firmware lookup and path text helpers. TempDir gives each
 * filesystem test a fresh directory that is removed when the test ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/backend.hpp"
#include "daemon/model.hpp"
#include "daemon/onnx.hpp"

using namespace velk::daemon;
namespace fs = std::filesystem;

namespace {

// ---- a tiny protobuf writer for building models by hand ----

std::string varint(std::uint64_t v) {
  // Emits base-128 groups, low bits first, with the high bit set on every byte but the last; for
  // example 300 becomes 0xAC 0x02.
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  // The final group is below 0x80, so its continuation bit stays clear; zero encodes as a single
  // 0x00 byte.
  s.push_back(static_cast<char>(v));
  return s;
}
// The key packs the field number above a 3-bit wire type; wire 0 is varint and wire 2 is
// length-delimited, so tag(7, 2) is the single byte 0x3A.
std::string tag(std::uint64_t field, int wire) { return varint((field << 3) | wire); }
std::string vfield(std::uint64_t field, std::uint64_t v) { return tag(field, 0) + varint(v); }
// The length prefix is the payload's byte count as a varint, so payloads over 127 bytes get a
// two-byte prefix.
std::string lfield(std::uint64_t field, const std::string& payload) {
  return tag(field, 2) + varint(payload.size()) + payload;
}
// A dimension entry holding a fixed extent in its field 1; a negative value, cast to unsigned,
// becomes a ten-byte varint.
std::string dim_value(std::int64_t v) { return lfield(1, vfield(1, static_cast<std::uint64_t>(v))); }
// A dimension entry holding a symbolic name in its field 2.
std::string dim_param(const std::string& p) { return lfield(1, lfield(2, p)); }
// Name in field 1, type in field 2 wrapping a tensor type with the element type in field 1 and the
// shape in field 2; with shape false the shape is omitted so the reader reports has_shape false.
std::string value_info(const std::string& name, int elem, const std::string& dims, bool shape = true) {
  std::string tensor = vfield(1, elem);
  if (shape) tensor += lfield(2, dims);
  return lfield(1, name) + lfield(2, lfield(1, tensor));
}
// Three nodes with op types in field 4, the graph name in field 2, one input in field 11 shaped
// [batch, 32] and one output in field 12 shaped [batch, 8]; extra is appended inside the graph
// payload, which is how tests add initializers.
std::string controller_graph(const std::string& extra = "") {
  return lfield(1, lfield(4, "Gemm")) + lfield(1, lfield(4, "Relu")) + lfield(1, lfield(4, "Gemm")) +
         lfield(2, "controller") +
         lfield(11, value_info("state_vector", 1, dim_param("batch") + dim_value(32))) +
         lfield(12, value_info("control_signals", 1, dim_param("batch") + dim_value(8))) + extra;
}
// IR version 8, producer name and version, two opset entries in field 8 (one with no domain at
// version 17, one for ai.onnx.ml at version 3) and the graph in field 7; the entry without a
// domain is what default_opset returns.
std::string controller_model(const std::string& graph_extra = "") {
  return vfield(1, 8) + lfield(2, "velk-test") + lfield(3, "1.0") + lfield(8, vfield(2, 17)) +
         lfield(8, lfield(1, "ai.onnx.ml") + vfield(2, 3)) + lfield(7, controller_graph(graph_extra));
}

// Collapses a result to "ok" or its message so table-driven cases compare one string.
std::string err_of(const std::expected<OnnxModelInfo, DaemonError>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Owns a unique directory for one test and deletes it, with its contents, on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/velk_model_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing inside the destructor.
    fs::remove_all(path, ec);
  }
  // Writes content to a path under the directory, creating parent directories so nested names such
  // as "data/w.bin" work.
  std::string file(const std::string& name, const std::string& content) const {
    const auto p = path / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// ONNX reader

TEST(OnnxReader, ReadsControllerModel) {
  auto r = inspect_onnx_bytes(controller_model());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ir_version, 8);
  EXPECT_EQ(r->producer_name, "velk-test");
  EXPECT_EQ(r->producer_version, "1.0");
  EXPECT_EQ(r->graph_name, "controller");
  ASSERT_EQ(r->opset_import.size(), 2u);
  EXPECT_EQ(r->default_opset(), 17);
  EXPECT_EQ(r->opset_import[1].domain, "ai.onnx.ml");
  EXPECT_EQ(r->op_types, (std::vector<std::string>{"Gemm", "Relu", "Gemm"}));
  ASSERT_EQ(r->inputs.size(), 1u);
  EXPECT_EQ(r->inputs[0].name, "state_vector");
  EXPECT_TRUE(r->inputs[0].has_shape);
  EXPECT_EQ(r->inputs[0].shape, (std::vector<Dim>{Dim::symbolic("batch"), Dim::fixed(32)}));
  EXPECT_EQ(r->outputs[0].shape[1], Dim::fixed(8));
  // Passing the expected name and width 32 confirms the symbolic batch axis is accepted as
  // dimension 0.
  EXPECT_TRUE(validate_tensor(r->inputs[0], "input", "state_vector", 32));
}

// Each block below feeds hand-built bytes to the reader and checks one parsing rule per
// expectation.
TEST(OnnxReader, FieldRules) {
  // Dimension with both fields: the later wins; with neither: unknown.
  auto both = lfield(1, vfield(1, 4) + lfield(2, "N"));
  // An empty dimension message sets neither field and is read as an unknown extent.
  auto none = lfield(1, "");
  auto g = lfield(11, value_info("x", 1, both + none)) + lfield(11, value_info("y", 7, "", false));
  // A model holding only a graph is accepted; with no opset entries default_opset is empty.
  auto r = inspect_onnx_bytes(lfield(7, g));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->inputs[0].shape, (std::vector<Dim>{Dim::symbolic("N"), Dim::unknown()}));
  EXPECT_FALSE(r->inputs[1].has_shape);
  EXPECT_EQ(r->inputs[1].elem_type, 7);
  EXPECT_FALSE(r->default_opset());

  // Packed and unpacked dims agree; externals are listed once and only with data_location 1.
  auto loc = [](const std::string& l) { return lfield(13, lfield(1, "location") + lfield(2, l)); };
  // t1 lists dims as two separate varint fields, sets the data type in field 2, the name in field
  // 8, one external-data key/value pair in field 13 and data_location 1 in field 14.
  auto t1 = vfield(1, 2) + vfield(1, 3) + vfield(2, 1) + lfield(8, "w1") + loc("w.bin") + vfield(14, 1);
  // The same dims [2, 3] as one packed length-delimited field must read identically to t1's
  // unpacked form.
  auto t2 = lfield(1, varint(2) + varint(3)) + lfield(8, "w2") + loc("w.bin") + vfield(14, 1);
  auto t3 = lfield(8, "w3") + loc("other.bin");  // data_location absent: no file
  auto t4 = lfield(8, "w4") + vfield(14, 1);    // external without location
  // Two location entries: only the later one, "b", is listed, and the offset key plays no part in
  // the file list.
  auto t5 = lfield(8, "w5") + lfield(13, lfield(1, "offset") + lfield(2, "0")) + loc("a") + loc("b") + vfield(14, 1);
  auto m = lfield(7, lfield(5, t1) + lfield(5, t2) + lfield(5, t3) + lfield(5, t4) + lfield(5, t5));
  r = inspect_onnx_bytes(m);
  ASSERT_TRUE(r) << r.error().message();
  // All five records are kept whether or not they are external.
  ASSERT_EQ(r->initializers.size(), 5u);
  EXPECT_EQ(r->initializers[0].dims, r->initializers[1].dims);
  EXPECT_EQ(r->initializers[0].dims, (std::vector<std::int64_t>{2, 3}));
  EXPECT_TRUE(r->initializers[0].external);
  EXPECT_FALSE(r->initializers[2].external);
  EXPECT_TRUE(r->initializers[3].external);
  // "w.bin" appears in two initializers but is listed once; t3 contributes nothing and t4 has no
  // location to list.
  EXPECT_EQ(r->external_data_files, (std::vector<std::string>{"w.bin", "b"}));

  // A later graph replaces an earlier one whole; known numbers with other wire types are skipped.
  r = inspect_onnx_bytes(lfield(7, lfield(2, "first") + lfield(1, lfield(4, "A"))) + lfield(7, lfield(2, "second")) +
                         tag(1, 2) + varint(0) + tag(2, 0) + varint(5));
  ASSERT_TRUE(r) << r.error().message();
  // The second graph has no nodes, so op_types being empty shows the first graph's nodes were
  // dropped rather than merged; the trailing field 1 sent as wire 2 and field 2 sent as wire 0
  // were ignored, leaving ir_version at 0.
  EXPECT_EQ(r->graph_name, "second");
  EXPECT_TRUE(r->op_types.empty());
  EXPECT_EQ(r->ir_version, 0);

  // Numbers: 64-bit fields reinterpret, 32-bit fields keep the low bits.
  r = inspect_onnx_bytes(vfield(1, 0xFFFFFFFFFFFFFFFFull) + lfield(7, lfield(11, value_info("x", 0, "") )));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ir_version, -1);
  // 0x100000001 truncated to its low 32 bits gives element type 1; this value_info has no name.
  r = inspect_onnx_bytes(lfield(7, lfield(11, lfield(2, lfield(1, vfield(1, 0x100000001ull))))));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inputs[0].elem_type, 1);

  // Invalid UTF-8 in a skipped string is fine; in a read one it fails after the payload.
  EXPECT_EQ(err_of(inspect_onnx_bytes(lfield(4, "\xff\xfe") + lfield(7, ""))), "ok");
  // The producer name field spans bytes 0 to 3 (key, length, two payload bytes), so the offset 4
  // reported is the byte just past the payload.
  EXPECT_EQ(err_of(inspect_onnx_bytes(lfield(2, "a\xff") + lfield(7, ""))),
            "malformed ONNX protobuf at byte 4: string field is not valid UTF-8");
}

// Offsets count from the start of the whole input: the eleven-byte varint starts at byte 1 so the
// limit hits at 11, and in the truncated case the graph payload covers bytes 2 to 7, so the error
// names its end, 8, even though more bytes follow.
TEST(OnnxReader, VarintLimits) {
  // Ten bytes ending in 0x7F: only bit 63 comes from the last byte.
  std::string ten = std::string(9, '\x81') + "\x7f";
  auto r = inspect_onnx_bytes(tag(1, 0) + ten + lfield(7, ""));
  ASSERT_TRUE(r) << r.error().message();
  // Each of the nine 0x81 bytes contributes bit 7*i; the last byte's 0x7F would cover bits 63 to
  // 69, but only bit 63 fits in 64 bits.
  std::uint64_t want = 0;
  for (int i = 0; i < 9; ++i) want |= std::uint64_t{1} << (7 * i);
  want |= std::uint64_t{1} << 63;
  EXPECT_EQ(static_cast<std::uint64_t>(r->ir_version), want);
  // Eleven bytes: fails at the varint's first byte + 10.
  EXPECT_EQ(err_of(inspect_onnx_bytes(tag(1, 0) + std::string(10, '\x80') + "\x01")),
            "malformed ONNX protobuf at byte 11: varint longer than 10 bytes");
  // Truncated varint: the offset is the end of the enclosing range, absolute.
  EXPECT_EQ(err_of(inspect_onnx_bytes(lfield(7, lfield(2, "ab") + tag(1, 0) + "\x80") + lfield(2, "zz"))),
            "malformed ONNX protobuf at byte 8: truncated varint");
}

// Offsets in these cases: a bad wire type, reserved field 0 or short fixed-width field reports the
// byte after its key; a missing graph reports the input length; length overflow reports the end of
// the ten-byte length at byte 13.
TEST(OnnxReader, Faults) {
  struct Case {
    std::string bytes;
    const char* want;
  } cases[] = {
      {"", "malformed ONNX protobuf at byte 0: ModelProto has no `graph` field"},
      {vfield(1, 7), "malformed ONNX protobuf at byte 2: ModelProto has no `graph` field"},
      {tag(9, 3), "malformed ONNX protobuf at byte 1: unsupported protobuf wire type"},
      {tag(7, 4), "malformed ONNX protobuf at byte 1: unsupported protobuf wire type"},
      {lfield(7, lfield(2, "g") + tag(3, 6)), "malformed ONNX protobuf at byte 6: unsupported protobuf wire type"},
      {tag(9, 7), "malformed ONNX protobuf at byte 1: unsupported protobuf wire type"},
      {std::string("\x02\x00", 2), "malformed ONNX protobuf at byte 1: field number 0 is reserved"},
      {varint(std::uint64_t{1} << 35), "malformed ONNX protobuf at byte 6: field number overflow"},
      {tag(7, 2) + varint(100) + "abc", "malformed ONNX protobuf at byte 2: truncated length-delimited field"},
      {tag(9, 1) + "1234567", "malformed ONNX protobuf at byte 1: truncated length-delimited field"},
      {tag(9, 5) + "123", "malformed ONNX protobuf at byte 1: truncated length-delimited field"},
      {lfield(7, "") + tag(9, 2) + varint(~std::uint64_t{0}),
       "malformed ONNX protobuf at byte 13: length overflow"},
      {lfield(7, lfield(5, tag(1, 2) + varint(1) + "\x80")),
       "malformed ONNX protobuf at byte 7: truncated varint"},
  };
  // Field number overflow: the six-byte key 1<<35 gives field number 2^32, reported at byte 6 just
  // past the key.
  for (const auto& c : cases) EXPECT_EQ(err_of(inspect_onnx_bytes(c.bytes)), c.want);
}

TEST(OnnxReader, TinyEntriesByTheMillionAreRefused) {
  // Only the prefix and this suffix are checked; the byte offset in between is left open.
  const std::string refused = "entries would take far more memory than the model's size";
  // Concatenates one encoded entry a given number of times.
  const auto repeat = [](const std::string& entry, std::size_t times) {
    std::string out;
    out.reserve(entry.size() * times);
    for (std::size_t n = 0; n < times; ++n) out += entry;
    return out;
  };
  // Each entry is a handful of bytes in the file and hundreds once kept.
  const std::size_t mib2 = 2 << 20;
  // Ten bytes: an input whose tensor type has a shape with a single empty, hence unknown,
  // dimension.
  const std::string one_unknown_dim = lfield(11, lfield(2, lfield(1, lfield(2, lfield(1, "")))));
  // Each model is about 2 MiB of near-empty records: initializers, nodes, inputs, unknown dims,
  // top-level opset entries, and one initializer with about a million two-byte packed dims.
  for (const std::string& model :
       {lfield(7, repeat(lfield(5, ""), mib2 / 2)), lfield(7, repeat(lfield(1, ""), mib2 / 2)),
        lfield(7, repeat(lfield(1, lfield(4, "Relu")), mib2 / 8)), lfield(7, repeat(lfield(11, ""), mib2 / 2)),
        lfield(7, repeat(one_unknown_dim, mib2 / one_unknown_dim.size())),
        repeat(lfield(8, ""), mib2 / 2) + lfield(7, ""), lfield(7, lfield(5, lfield(1, repeat(varint(300), mib2 / 2))))}) {
    const std::string e = err_of(inspect_onnx_bytes(model));
    EXPECT_TRUE(e.starts_with("malformed ONNX protobuf at byte ") && e.ends_with(refused)) << e;
  }
  // A few thousand of them fit the fixed allowance every model has.
  auto small = inspect_onnx_bytes(lfield(7, repeat(lfield(5, ""), 1000) + repeat(lfield(1, lfield(4, "Relu")), 1000)));
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(small->initializers.size(), 1000u);
  EXPECT_EQ(small->op_types.size(), 1000u);
  // The controller model with ten thousand real initializers (a name, dims and 256 bytes of
  // weights each) is read whole.
  std::string weights;
  // Each record carries 256 weight bytes in field 9, so kept entries stay small relative to the
  // file size and the whole model is accepted.
  for (int i = 0; i < 10000; ++i)
    weights += lfield(5, vfield(1, 8) + vfield(1, 8) + vfield(2, 1) + lfield(8, "layer." + std::to_string(i) + ".weight") +
                             lfield(9, std::string(256, '\x01')));
  auto big = inspect_onnx_bytes(controller_model(weights));
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->initializers.size(), 10000u);
  // Ten thousand initializers whose weights live in an external file: only their records.
  std::string external;
  const auto entry = [](const std::string& k, const std::string& v) { return lfield(13, lfield(1, k) + lfield(2, v)); };
  // Records with no inline weights; accepted, and the shared location is listed once.
  for (int i = 0; i < 10000; ++i)
    external += lfield(5, vfield(1, 64) + vfield(1, 32) + vfield(2, 1) + lfield(8, "layer." + std::to_string(i) + ".w") +
                              entry("location", "weights.bin") + entry("offset", std::to_string(8192 * i)) +
                              entry("length", "8192") + vfield(14, 1));
  auto ext = inspect_onnx_bytes(controller_model(external));
  ASSERT_TRUE(ext.has_value()) << ext.error().message();
  EXPECT_EQ(ext->initializers.size(), 10000u);
  EXPECT_EQ(ext->external_data_files, std::vector<std::string>{"weights.bin"});
}

// Every prefix of a valid model either parses or fails as malformed protobuf, and every single-bit
// flip must not crash.
TEST(OnnxReader, EveryTruncationAndBitFlipIsSafe) {
  // The 300-byte payload pushes the graph length past 127, so its prefix takes two bytes.
  const std::string init = lfield(5, vfield(1, 32) + lfield(8, "w") + lfield(9, std::string(300, 'x')));
  const std::string model = controller_model(init);
  for (std::size_t n = 0; n < model.size(); ++n) {
    // Prefixes that still parse are accepted; only the error kind of the failures is checked.
    auto r = inspect_onnx_bytes(std::string_view(model).substr(0, n));
    if (!r) {
      EXPECT_EQ(r.error().kind, DaemonError::Kind::MalformedProtobuf);
    }
  }
  for (std::size_t i = 0; i < model.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      std::string m = model;
      // Results are discarded; the loop only checks that the reader returns on every flipped
      // input.
      m[i] = static_cast<char>(m[i] ^ (1 << bit));
      (void)inspect_onnx_bytes(m);
    }
  // Truncated inside the graph: offset of the graph's first payload byte.
  const auto graph_at = model.find(tag(7, 2));
  // Byte count of the graph's length prefix.
  const auto len_size = varint(controller_graph(init).size()).size();
  // Dropping the last byte leaves the graph's declared length past the data, so the error points
  // at the graph payload's first byte: key position plus one plus the prefix size.
  auto r = inspect_onnx_bytes(std::string_view(model).substr(0, model.size() - 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "malformed ONNX protobuf at byte " + std::to_string(graph_at + 1 + len_size) +
                                     ": truncated length-delimited field");
}

// ---------------------------------------------------------------------------------------------
// Controller contract

TEST(ControllerContract, TensorChecks) {
  // Builds a TensorSpec in field order: name, element type, has_shape, dims.
  auto spec = [](std::string name, int elem, std::vector<Dim> dims, bool has = true) {
    return TensorSpec{std::move(name), elem, has, std::move(dims)};
  };
  struct Case {
    TensorSpec s;
    const char* want;
  } cases[] = {
      {spec("state_vector", 1, {Dim::fixed(1), Dim::fixed(32)}), "ok"},
      {spec("x", 10, {}), "ONNX input name mismatch: expected `state_vector`, got `x`"},
      {spec("state_vector", 10, {}), "ONNX input `state_vector` has element type 10; expected 1 (tensor(float))"},
      {spec("state_vector", 1, {}, false), "ONNX input `state_vector` has rank 0; expected 2"},
      {spec("state_vector", 1, {Dim::fixed(0), Dim::fixed(32)}),
       "ONNX input `state_vector` dimension 0 is 0; expected a symbolic batch axis or a positive extent"},
      {spec("state_vector", 1, {Dim::unknown(), Dim::fixed(32)}),
       "ONNX input `state_vector` dimension 0 is unknown; expected a symbolic batch axis or a positive extent"},
      {spec("state_vector", 1, {Dim::symbolic("N"), Dim::symbolic("D")}),
       "ONNX input `state_vector` dimension 1 is 'D'; expected 32"},
      {spec("state_vector", 1, {Dim::symbolic("N"), Dim::fixed(-32)}),
       "ONNX input `state_vector` dimension 1 is -32; expected 32"},
  };
  // Checks run name, element type, rank, then each dimension: dimension 0 may be symbolic or a
  // positive extent, while dimension 1 must equal 32 exactly, so a symbolic or negative width
  // fails there.
  for (const auto& c : cases) {
    auto r = validate_tensor(c.s, "input", "state_vector", 32);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.want);
  }
}

// Validates a model written to disk, comparing its digest, graph counts and external data
// references.
TEST(ControllerContract, ValidateFile) {
  TempDir d;
  const auto model = controller_model();
  const auto path = d.file("m.onnx", model);
  auto r = validate_controller_model(path, std::nullopt);
  ASSERT_TRUE(r) << error_message(r.error());
  EXPECT_EQ(r->sha256, sha256_hex(model));
  EXPECT_EQ(r->path, path);
  EXPECT_TRUE(validate_controller_model(path, sha256_hex(model)));
  // The error type is a variant; these cases hold a DaemonError.
  auto kind = [](const auto& r) { return std::get<DaemonError>(r.error()).kind; };
  // Uppercase hex fails the digest format check before any comparison.
  auto bad = validate_controller_model(path, std::string(64, 'A'));
  EXPECT_EQ(kind(bad), DaemonError::Kind::InvalidDigest);
  // Well-formed lowercase hex that differs from the file's digest is a mismatch.
  bad = validate_controller_model(path, std::string(64, 'a'));
  EXPECT_EQ(kind(bad), DaemonError::Kind::DigestMismatch);

  // Two inputs, no outputs: the input count is reported.
  auto two = lfield(7, lfield(11, value_info("a", 1, "")) + lfield(11, value_info("b", 1, "")));
  bad = validate_controller_model(d.file("two.onnx", two), std::nullopt);
  EXPECT_EQ(error_message(bad.error()), "ONNX graph has 2 input(s); expected exactly 1");

  // External data: missing first, then a directory, then a symlink to a file passes.
  auto ext = lfield(5, lfield(8, "w") + lfield(13, lfield(1, "location") + lfield(2, "data/w.bin")) + vfield(14, 1));
  const auto epath = d.file("e.onnx", controller_model(ext));
  bad = validate_controller_model(epath, std::nullopt);
  EXPECT_EQ(kind(bad), DaemonError::Kind::MissingExternalData);
  // A directory at the referenced path does not count as the data file.
  fs::create_directories(d.path / "data" / "w.bin");
  EXPECT_EQ(kind(validate_controller_model(epath, std::nullopt)), DaemonError::Kind::MissingExternalData);
  fs::remove(d.path / "data" / "w.bin");
  d.file("real.bin", "1234");
  // A symlink to a regular file is accepted, and the reported path is the link path, not its
  // target.
  fs::create_symlink(d.path / "real.bin", d.path / "data" / "w.bin");
  r = validate_controller_model(epath, std::nullopt);
  ASSERT_TRUE(r) << error_message(r.error());
  EXPECT_EQ(r->external_data, (std::vector<std::string>{(d.path / "data/w.bin").string()}));

  // Escaping and absolute locations are refused before any lookup.
  for (std::string loc : {"../w.bin", "/etc/passwd", "data/../../w.bin"}) {
    // Parent-escaping and absolute locations fail with the path-rule message, whether or not a
    // file exists there.
    auto e = lfield(5, lfield(13, lfield(1, "location") + lfield(2, loc)) + vfield(14, 1));
    auto res = validate_controller_model(d.file("x.onnx", controller_model(e)), std::nullopt);
    ASSERT_FALSE(res) << loc;
    EXPECT_EQ(error_message(res.error()), "model `" + (d.path / "x.onnx").string() +
                                              "` references external data file `" + loc +
                                              "`, which is not a relative path inside the model's directory");
  }
}

// ---------------------------------------------------------------------------------------------
// Digests and manifests

TEST(ModelDigest, StreamingDigest) {
  TempDir d;
  // An empty file reports zero bytes and the digest of empty input.
  auto r = sha256_file_with_size(d.file("empty", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(r->bytes, 0u);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The two sizes cover exactly 65536 bytes and two such blocks plus 7 extra bytes.
  std::string big(65536 * 2 + 7, '\0');
  // A varying byte pattern so the digest depends on every position.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  for (std::size_t n : {std::size_t{65536}, big.size()}) {
    r = sha256_file_with_size(d.file("big", big.substr(0, n)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sha256, sha256_hex(big.substr(0, n)));
    EXPECT_EQ(r->bytes, n);
  }
  auto missing = sha256_file_with_size((d.path / "nope").string());
  // I/O errors carry the path, the system error text and the errno value.
  EXPECT_EQ(missing.error().message(),
            "i/o error for `" + (d.path / "nope").string() + "`: No such file or directory (os error 2)");
  EXPECT_EQ(sha256_file_with_size(d.path.string()).error().message(),
            "i/o error for `" + d.path.string() + "`: Is a directory (os error 21)");
  // Device files are refused.
  EXPECT_FALSE(sha256_file_with_size("/dev/zero"));
  const auto fifo = d.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(sha256_file_with_size(fifo.string()));  // refused without blocking
}

TEST(ManifestJson, ReaderForms) {
  // The object form accepts keys in any order and skips unknown keys with nested values.
  const std::string h = std::string(64, 'a');
  auto ok = parse_manifest_json(R"({"files": [{"sha256": ")" + h + R"(", "bytes": 3, "path": "m.onnx", "x": [1, {"y": null}]}],
      "description": "d", "extra": {"a": [true, false, -1.5e3]}, "schema_version": 99})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->schema_version, 99u);
  ASSERT_EQ(ok->files.size(), 1u);
  EXPECT_EQ(ok->files[0].path, "m.onnx");
  EXPECT_EQ(ok->files[0].bytes, 3u);
  auto arr = parse_manifest_json(R"([1, "d\u00e9\ud83d\ude00", [["a", 18446744073709551615, "x"]]] )");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->description, "d\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(arr->files[0].bytes, 18446744073709551615ull);

  // Each message names the failure and the line and column where parsing stopped; negative zero
  // and integers below the signed 64-bit range are reported as floating point.
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {R"({"schema_version": 1, "description": "d"})", "missing field `files` at line 1 column 41"},
      {R"({"schema_version": 1, "schema_version": 2})", "duplicate field `schema_version` at line 1 column 38"},
      {R"({"schema_version": "1"})", "invalid type: string \"1\", expected u32 at line 1 column 22"},
      {R"({"schema_version": 1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 22"},
      {R"({"schema_version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"schema_version": -0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 21"},
      {R"({"schema_version": -9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected u32 at line 1 column 39"},
      {R"({"schema_version": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"description": null})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"description": 5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({"files": {}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"files": [3]})", "invalid type: integer `3`, expected struct ManifestEntry at line 1 column 12"},
      {"\"x\"", "invalid type: string \"x\", expected struct ModelManifest at line 1 column 3"},
      {R"([1, "d"])", "invalid length 2, expected struct ModelManifest with 3 elements at line 1 column 8"},
      {R"([1, "d", [], 4])", "trailing characters at line 1 column 14"},
      {R"({"files": [["p", 1]]})", "invalid length 2, expected struct ManifestEntry with 3 elements at line 1 column 19"},
      {"{\"schema_version\": 1, \"description\": \"d\", \"files\": []}\n x", "trailing characters at line 2 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {std::string(200, '[') , "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest_json(c.text);
    ASSERT_FALSE(r) << c.text;
    // That case is matched by substring, and a nested variant is checked too.
    if (std::string(c.want) == "recursion limit exceeded") {
      // The top level wants a manifest; deep unknown values are skipped with a depth bound.
      auto deep = parse_manifest_json("{\"x\": " + std::string(200, '[') + "}");
      ASSERT_FALSE(deep);
      EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos) << deep.error();
      continue;
    }
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
}

TEST(ManifestVerify, DirectoryChecks) {
  TempDir d;
  const std::string content = "model bytes";
  d.file("m.onnx", content);
  const auto digest = sha256_hex(content);
  // Rewrites manifest.json with a single file entry.
  auto manifest = [&](const std::string& path, std::uint64_t bytes, const std::string& sha) {
    d.file("manifest.json", "{\"schema_version\": 1, \"description\": \"\", \"files\": [{\"path\": \"" + path +
                                "\", \"bytes\": " + std::to_string(bytes) + ", \"sha256\": \"" + sha + "\"}]}");
  };
  const std::string dir = d.path.string();
  manifest("m.onnx", content.size(), digest);
  auto r = verify_model_manifest(dir);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  // Entry paths are joined to the directory with a slash.
  EXPECT_EQ((*r)[0].path, dir + "/m.onnx");
  EXPECT_EQ((*r)[0].bytes, content.size());

  // Runs verification and returns "ok" or the error message.
  auto msg = [&] { auto v = verify_model_manifest(dir); return v ? std::string("ok") : v.error().message(); };
  // The digest format is checked before the file is read.
  manifest("m.onnx", content.size(), std::string(64, 'A'));
  EXPECT_EQ(msg(), "invalid SHA-256 digest `" + std::string(64, 'A') + "`: expected 64 lowercase hex characters");
  // A file longer than listed is a size mismatch (read stops one byte past the listed size).
  manifest("m.onnx", 3, std::string(64, 'a'));
  EXPECT_EQ(msg(), "model size mismatch for `" + dir + "/m.onnx`: expected 3 bytes, got 11");
  // Shorter than listed with a wrong digest: the digest is compared first.
  manifest("m.onnx", 50, std::string(64, 'a'));
  EXPECT_EQ(msg(), "model SHA-256 mismatch for `" + dir + "/m.onnx`: expected " + std::string(64, 'a') +
                       ", got " + digest);
  // With the right digest, a short file fails on size.
  manifest("m.onnx", 50, digest);
  EXPECT_EQ(msg(), "model size mismatch for `" + dir + "/m.onnx`: expected 50 bytes, got 11");
  // A listed directory fails when it is opened for reading.
  manifest("sub", 0, digest);
  fs::create_directories(d.path / "sub");
  EXPECT_EQ(msg(), "i/o error for `" + dir + "/sub`: Is a directory (os error 21)");
  // A symlink to a device fails with an I/O error; only the message prefix is checked.
  fs::create_symlink("/dev/zero", d.path / "zero");
  manifest("zero", 10, digest);
  EXPECT_NE(msg().find("i/o error for `" + dir + "/zero`"), std::string::npos);
  // Escaping and absolute paths make the manifest itself invalid.
  for (std::string bad : {"../m.onnx", "/etc/passwd", "sub/../../m.onnx"}) {
    manifest(bad, 10, digest);
    EXPECT_EQ(msg(), "model manifest `" + dir + "/manifest.json` is not valid: file `" + bad +
                         "` is not a relative path inside the model directory");
  }
  // "sub/../m.onnx" stays inside the directory (sub exists), so it verifies.
  manifest("sub/../m.onnx", content.size(), digest);
  EXPECT_EQ(msg(), "ok");
  // An empty file list is rejected.
  d.file("manifest.json", "{\"schema_version\": 1, \"description\": \"\", \"files\": []}");
  EXPECT_EQ(msg(), "model manifest `" + dir + "/manifest.json` lists no files");
  // A missing manifest is an I/O error on its path.
  fs::remove(d.path / "manifest.json");
  EXPECT_EQ(msg(), "i/o error for `" + dir + "/manifest.json`: No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------------------------
// Backends

TEST(Backends, Selection) {
  const std::vector<std::string> all = {"VitisAIExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"};
  // Without a request the NPU provider is chosen and all three backends are in the attempt order.
  auto s = select_backend(all, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->backend, Backend::Npu);
  EXPECT_EQ(s->reason, SelectionReason::AutoDetected);
  EXPECT_EQ(s->attempt_order.size(), 3u);
  // The request is trimmed of Unicode white space and matched regardless of case; the attempt
  // order is the requested backend, then CPU.
  s = select_backend(all, std::string(" \tDirectML\u3000"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->backend, Backend::DirectMl);
  EXPECT_EQ(s->reason, SelectionReason::Requested);
  EXPECT_EQ(s->attempt_order, (std::vector<Backend>{Backend::DirectMl, Backend::Cpu}));
  // DirectML is requested but its provider is absent, so selection falls back to NPU and is marked
  // degraded; unrecognised provider names are kept in available_providers.
  s = select_backend({"VitisAIExecutionProvider", "x", "CPUExecutionProvider"}, std::string("directml"));
  EXPECT_EQ(s->backend, Backend::Npu);
  EXPECT_TRUE(s->is_degraded());
  EXPECT_EQ(s->attempt_order, (std::vector<Backend>{Backend::Npu, Backend::Cpu}));
  EXPECT_EQ(s->available_providers[1], "x");
  EXPECT_EQ(select_backend({}, std::string("gpu")).error().message(),
            "unknown backend `gpu` (expected one of `npu`, `directml`, `cpu`)");
  // Provider names match case-sensitively, so the lowercase CPU name is not recognised.
  EXPECT_EQ(select_backend({"cpuexecutionprovider"}, std::nullopt).error().kind, DaemonError::Kind::NoSupportedProvider);
}

TEST(Backends, TrimsUnicodeWhiteSpaceOnly) {
  // Ideographic space, no-break space, line separator and next line are all trimmed.
  EXPECT_EQ(trim_unicode("\u3000\u00a0 \tnpu\u2028\u0085\n"), "npu");
  EXPECT_EQ(trim_unicode("\u2003cpu\u200a"), "cpu");
  EXPECT_EQ(trim_unicode("\u200b"), "\u200b");  // zero width space is not white space
  // An ill-formed sequence is one replacement character, never white space: the byte after a
  // stray lead byte is read on its own (C2 45 is not U+0085).
  EXPECT_EQ(trim_unicode(" \xc2" "E "), "\xc2" "E");
  // The truncated lead sequence at the front is not white space, so nothing is trimmed and the
  // inner space stays.
  EXPECT_EQ(trim_unicode("\xe2\x80 x"), "\xe2\x80 x");
  // An encoded surrogate is ill-formed and is kept unchanged.
  EXPECT_EQ(trim_unicode("\xed\xa0\x80"), "\xed\xa0\x80");
}

TEST(Backends, OptionsAndFirmware) {
  // CPU needs no firmware and yields one empty option map.
  auto cpu = provider_options(Backend::Cpu, std::nullopt);
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->size(), 1u);
  EXPECT_TRUE((*cpu)[0].empty());
  // With no configuration the search list is empty.
  EXPECT_EQ(provider_options(Backend::Npu, std::nullopt).error().message(), "NPU firmware not found; searched []");
  // The config file path is derived under a fixed subdirectory of the SDK root; NPU yields two
  // option maps and only the first is checked.
  auto npu = provider_options(Backend::Npu, VitisAiConfig::from_sdk_root("/sdk", "/fw/1x4.xclbin", "/cache", "X1"));
  ASSERT_TRUE(npu);
  ASSERT_EQ(npu->size(), 2u);
  EXPECT_EQ((*npu)[0], (OptionMap{{"config_file", "/sdk/voe-4.0-win_amd64/vaip_config.json"},
                                  {"xclbin", "/fw/1x4.xclbin"},
                                  {"target", "X1"},
                                  {"cache_dir", "/cache"},
                                  {"cache_key", "subconscious_v1"}}));

  // A blank override is ignored, leaving only the default path under the SDK root.
  EXPECT_EQ(firmware_candidates(std::string("   "), "/sdk", std::nullopt),
            (std::vector<std::string>{"/sdk/voe-4.0-win_amd64/xclbins/phoenix/1x4.xclbin"}));
  // An override that normalises to the default path is listed once.
  EXPECT_EQ(firmware_candidates(std::string(" /sdk//voe-4.0-win_amd64/./xclbins/phoenix/1x4.xclbin/ "), "/sdk", std::nullopt).size(), 1u);
  // The override comes first, then the third argument's path.
  EXPECT_EQ(firmware_candidates(std::string("/o.xclbin"), "/sdk", std::string("/abs.xclbin")),
            (std::vector<std::string>{"/o.xclbin", "/abs.xclbin"}));
  // Repeated slashes, interior "." components and a trailing slash are ignored, but a leading
  // "./", a leading "/" and ".." components are compared as written.
  EXPECT_TRUE(path_equal("a//b/./c/", "a/b/c"));
  EXPECT_FALSE(path_equal("./a", "a"));
  EXPECT_FALSE(path_equal("/a", "a"));
  EXPECT_FALSE(path_equal("a/../b", "b"));

  TempDir d;
  // A directory at the override path is skipped during resolution.
  fs::create_directories(d.path / "override.xclbin");
  const auto fw = d.path / "voe-4.0-win_amd64/xclbins/phoenix/1x4.xclbin";
  // Both candidates are reported in search order when neither is a file.
  auto r = resolve_firmware((d.path / "override.xclbin").string(), d.path.string(), std::nullopt);
  EXPECT_EQ(r.error().message(), "NPU firmware not found; searched [\"" + (d.path / "override.xclbin").string() +
                                     "\", \"" + fw.string() + "\"]");
  d.file("voe-4.0-win_amd64/xclbins/phoenix/real", "fw");
  // A symlink to a regular file at the default path resolves, and the link path is returned.
  fs::create_symlink(fw.parent_path() / "real", fw);
  r = resolve_firmware((d.path / "override.xclbin").string(), d.path.string(), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fw.string());
}

TEST(PathText, LossyDisplayAndParent) {
  // Each invalid byte becomes one U+FFFD replacement character.
  EXPECT_EQ(path_display("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated multibyte sequence becomes a single replacement character.
  EXPECT_EQ(path_display("\xe2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(path_display("\xe2\x82\xac"), "\xe2\x82\xac");
  // A bare name has an empty parent, the root has none, and a trailing slash is ignored.
  EXPECT_EQ(path_parent("m.onnx"), std::string());
  EXPECT_EQ(path_parent("/m.onnx"), std::string("/"));
  EXPECT_EQ(path_parent("a/b/"), std::string("a"));
  EXPECT_EQ(path_parent("/"), std::nullopt);
  // An empty base returns the name unchanged.
  EXPECT_EQ(path_join("", "x"), "x");
  EXPECT_EQ(path_join("d/", "x"), "d/x");
  // An absolute second part replaces the base.
  EXPECT_EQ(path_join("d", "/x"), "/x");
}
