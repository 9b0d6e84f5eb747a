// The checkpoint byte format: encodings, the resonance-layer example, round trips and every
// kind of malformed input.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

#include "autodiff/record.hpp"

namespace rec = velk::ad::record;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The resonance layer's item: coupling [N, N], decay [N], input_proj [D, N], modulation
// [N, N], base_frequency [N], then six constants.
struct ResonanceItem {
  std::array<rec::ParamRecord, 5> params;
  friend bool operator==(const ResonanceItem&, const ResonanceItem&) = default;
};
constexpr std::array<std::size_t, 5> kRanks = {2, 1, 2, 2, 1};

void write_resonance(rec::Writer& w, const ResonanceItem& item) {
  for (const auto& p : item.params) w.param(p);
  for (int k = 0; k < 6; ++k) w.constant();
}

rec::Decoded<ResonanceItem> read_resonance(rec::Reader& r) {
  ResonanceItem item;
  for (std::size_t k = 0; k < 5; ++k) {
    auto p = r.param(kRanks[k]);
    if (!p) return std::unexpected(p.error());
    item.params[k] = std::move(*p);
  }
  for (int k = 0; k < 6; ++k) r.constant();
  return item;
}

rec::ParamRecord make_param(std::uint64_t id, std::vector<std::size_t> shape, double start) {
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  rec::ParamRecord p{id, std::move(shape), {}};
  for (std::size_t i = 0; i < n; ++i) p.values.push_back(start + 0.25 * static_cast<double>(i) - 1.0 / 3.0);
  return p;
}

ResonanceItem resonance_item(std::size_t n, std::size_t d) {
  return {{make_param(0x0123456789ABCDEFull, {n, n}, 1.0), make_param(42, {n}, -2.0), make_param(~0ull, {d, n}, 0.5),
           make_param(0, {n, n}, 3.0), make_param(0x8000000000000001ull, {n}, 7.0)}};
}

Bytes encode_resonance(const ResonanceItem& item) { return rec::encode(item, write_resonance); }
rec::Decoded<ResonanceItem> decode_resonance(const Bytes& b) { return rec::decode(b, read_resonance); }

std::string id_text_at(const Bytes& b, std::size_t offset) {
  return std::string(b.begin() + static_cast<long>(offset) + 1, b.begin() + static_cast<long>(offset) + 14);
}

}  // namespace

TEST(TrainRecord, UnsignedIntegerForms) {
  struct Case {
    std::uint64_t v;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {0, {0x00}},
      {250, {0xFA}},
      {251, {0xFB, 0xFB, 0x00}},
      {32768, {0xFB, 0x00, 0x80}},
      {65535, {0xFB, 0xFF, 0xFF}},
      {65536, {0xFC, 0x00, 0x00, 0x01, 0x00}},
      {0xFFFFFFFFull, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x100000000ull, {0xFD, 0, 0, 0, 0, 1, 0, 0, 0}},
      {~0ull, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    rec::Writer w;
    w.uint(c.v);
    EXPECT_EQ(w.bytes(), c.bytes) << c.v;
    rec::Reader r(c.bytes);
    auto v = r.uint();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.v);
    EXPECT_EQ(r.remaining(), 0u);
  }
  // A longer form than needed still reads; 0xFE and 0xFF and truncated forms do not.
  Bytes wide = {0xFC, 5, 0, 0, 0};
  EXPECT_EQ(*rec::Reader(wide).uint(), 5u);
  for (Bytes bad : {Bytes{0xFE, 1, 2}, Bytes{0xFF}, Bytes{0xFB, 1}, Bytes{0xFD, 1, 2, 3}, Bytes{}})
    EXPECT_FALSE(rec::Reader(bad).uint().has_value());
}

TEST(TrainRecord, IdentityText) {
  struct Case {
    std::uint64_t id;
    const char* text;
  };
  // Base32hex of the identity's little-endian bytes.
  for (const Case& c : {Case{0, "0000000000000"}, Case{1, "0400000000000"}, Case{~0ull, "vvvvvvvvvvvvu"},
                        Case{0x0123456789ABCDEFull, "tv6qn2b78khg2"}}) {
    EXPECT_EQ(rec::encode_identity(c.id), c.text);
    EXPECT_EQ(rec::decode_identity(c.text), c.id);
  }
  std::mt19937_64 gen(7);
  for (int k = 0; k < 1000; ++k) {
    const std::uint64_t id = gen();
    const std::string t = rec::encode_identity(id);
    ASSERT_EQ(t.size(), 13u);
    EXPECT_EQ(rec::decode_identity(t), id);
    std::string upper = t;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(rec::decode_identity(upper), id);
  }
  // Shorter texts fill the low bytes; missing high bytes are zero.
  EXPECT_EQ(rec::decode_identity(""), 0u);
  EXPECT_EQ(rec::decode_identity("04"), 1u);
  EXPECT_EQ(rec::decode_identity("vvvvvvvv"), 0xFFFFFFFFFFull);
  // Outside the alphabet, spare bits set, impossible lengths, more than eight bytes.
  for (const char* bad : {"w400000000000", "=400000000000", "vvvvvvvvvvvvv", "0", "000", "000000",
                          "000000000000000", "0000000000000000", "05", "04 "})
    EXPECT_FALSE(rec::decode_identity(bad).has_value()) << bad;
}

TEST(TrainRecord, ResonanceExampleIs380Bytes) {
  const ResonanceItem item = resonance_item(2, 3);
  const Bytes b = encode_resonance(item);
  ASSERT_EQ(b.size(), 380u);
  // Header: five texts of 3, 3, 97, 6 and 23 bytes.
  EXPECT_EQ(b[0], 0x03);
  EXPECT_EQ(b[4], 0x03);
  EXPECT_EQ(b[8], 0x61);
  EXPECT_EQ(b[106], 0x06);
  EXPECT_EQ(b[113], 0x17);
  for (std::size_t i = 0; i < rec::kHeaderSize; ++i) EXPECT_LT(b[i], 0x80);
  // coupling at 137: identity, 32 value bytes, shape [2, 2], element type 0.
  EXPECT_EQ(b[137], 0x0D);
  EXPECT_EQ(id_text_at(b, 137), rec::encode_identity(0x0123456789ABCDEFull));
  EXPECT_EQ(b[151], 0x20);
  double first;
  std::memcpy(&first, &b[152], 8);
  EXPECT_EQ(first, item.params[0].values[0]);
  EXPECT_EQ(Bytes(b.begin() + 184, b.begin() + 188), (Bytes{0x02, 0x02, 0x02, 0x00}));
  // decay at 188, input_proj at 222, modulation at 289, base_frequency at 340.
  EXPECT_EQ(b[188], 0x0D);
  EXPECT_EQ(b[202], 0x10);
  EXPECT_EQ(Bytes(b.begin() + 219, b.begin() + 222), (Bytes{0x01, 0x02, 0x00}));
  EXPECT_EQ(b[222], 0x0D);
  EXPECT_EQ(b[236], 0x30);
  EXPECT_EQ(Bytes(b.begin() + 285, b.begin() + 289), (Bytes{0x02, 0x03, 0x02, 0x00}));
  EXPECT_EQ(b[289], 0x0D);
  EXPECT_EQ(b[303], 0x20);
  EXPECT_EQ(b[340], 0x0D);
  EXPECT_EQ(b[354], 0x10);
  EXPECT_EQ(Bytes(b.begin() + 374, b.end()), Bytes(6, 0x00));

  // Decoding gives the item back, and encoding that again gives the same bytes.
  auto back = decode_resonance(b);
  ASSERT_TRUE(back.has_value()) << back.error().detail;
  EXPECT_EQ(*back, item);
  EXPECT_EQ(encode_resonance(*back), b);
}

TEST(TrainRecord, LargeLayerLengthsUseWideForms) {
  const Bytes b = encode_resonance(resonance_item(64, 256));
  // coupling's values: 64 * 64 * 8 = 32768 bytes, written 0xFB 0x00 0x80 after the identity.
  EXPECT_EQ(Bytes(b.begin() + 151, b.begin() + 154), (Bytes{0xFB, 0x00, 0x80}));
  // input_proj's shape [256, 64]: 0x02 0xFB 0x00 0x01 0x40.
  const std::size_t coupling = 14 + 3 + 32768 + 3 + 1;
  const std::size_t decay = 14 + 3 + 512 + 2 + 1;
  const std::size_t proj = 137 + coupling + decay;
  const std::size_t shape_at = proj + 14 + 5 + 256 * 64 * 8;
  EXPECT_EQ(Bytes(b.begin() + static_cast<long>(shape_at), b.begin() + static_cast<long>(shape_at) + 6),
            (Bytes{0x02, 0xFB, 0x00, 0x01, 0x40, 0x00}));
  auto back = decode_resonance(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(encode_resonance(*back), b);
}

TEST(TrainRecord, TolerantInputsStillLoad) {
  const ResonanceItem item = resonance_item(2, 3);
  const Bytes b = encode_resonance(item);
  // Any number of the trailing constants cut off.
  for (std::size_t cut = 1; cut <= 6; ++cut) {
    Bytes t(b.begin(), b.end() - static_cast<long>(cut));
    auto r = decode_resonance(t);
    ASSERT_TRUE(r.has_value()) << cut;
    EXPECT_EQ(*r, item);
  }
  // Bytes after the item, and constants with other values.
  Bytes extra = b;
  extra.insert(extra.end(), {0xFF, 0xFE, 0x01, 0x02});
  EXPECT_EQ(*decode_resonance(extra), item);
  Bytes changed = b;
  changed[376] = 0x07;
  EXPECT_EQ(*decode_resonance(changed), item);
  // Upper-case identity letters read like lower-case ones.
  Bytes upper = b;
  for (std::size_t i = 138; i < 151; ++i) upper[i] = static_cast<std::uint8_t>(std::toupper(upper[i]));
  ASSERT_NE(upper, b);
  EXPECT_EQ(*decode_resonance(upper), item);
  // The header's contents are ignored (any UTF-8 text of any length).
  rec::Writer w;
  for (const char* t : {"", "x", "anything", "é", "f32"}) w.text(t);
  write_resonance(w, item);
  auto odd = rec::Reader(w.bytes());
  ASSERT_TRUE(odd.header().has_value());
  EXPECT_EQ(*read_resonance(odd), item);
}

TEST(TrainRecord, MalformedInputsAreRefused) {
  const Bytes good = encode_resonance(resonance_item(2, 3));
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"empty input", {}},
      {"truncated header", Bytes(good.begin(), good.begin() + 100)},
      {"header only", Bytes(good.begin(), good.begin() + 137)},
      {"truncated inside values", Bytes(good.begin(), good.begin() + 170)},
      {"truncated inside a shape", Bytes(good.begin(), good.begin() + 185)},
      {"truncated before the element type", Bytes(good.begin(), good.begin() + 373)},
      {"element type 14", with(187, 14)},
      {"element type 13 (quantized)", with(187, 13)},
      {"element type marker 0xFE", with(187, 0xFE)},
      {"identity character w", with(140, 'w')},
      {"identity character =", with(140, '=')},
      {"identity spare bit set", with(150, 'v')},
      {"identity not UTF-8", with(140, 0xC3)},
      {"identity length 0xFF", with(137, 0xFF)},
      {"header text not UTF-8", with(1, 0xFF)},
      {"values length off by one", with(151, 0x1F)},
      {"values length too long", with(151, 0x28)},
      {"shape rank 1 for a matrix", with(184, 0x01)},
      {"shape rank 3 for a matrix", with(184, 0x03)},
      {"shape disagrees with the values", with(185, 0x03)},
      {"length runs past the end", with(0, 0xFA)},
  };
  for (const auto& c : cases) {
    auto r = decode_resonance(c.bytes);
    EXPECT_FALSE(r.has_value()) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().message(), "malformed record bytes");
    }
  }
}

TEST(TrainRecord, EveryTruncationInsideTheParametersFails) {
  const Bytes good = encode_resonance(resonance_item(2, 3));
  for (std::size_t n = 0; n < 374; ++n)
    EXPECT_FALSE(decode_resonance(Bytes(good.begin(), good.begin() + static_cast<long>(n))).has_value()) << n;
}

TEST(TrainRecord, OptionalAndCompositeItems) {
  rec::LinearRecord with_bias{make_param(5, {3, 2}, 0.0), make_param(6, {2}, 1.0)};
  rec::LinearRecord no_bias{make_param(7, {2, 2}, 0.0), std::nullopt};
  rec::LayerNormRecord ln{make_param(8, {4}, 1.0), make_param(9, {4}, 0.0)};
  rec::GruRecord gru;
  for (std::size_t k = 0; k < 6; ++k)
    gru.gates[k] = {make_param(10 + k, {k % 2 ? 5u : 3u, 5}, static_cast<double>(k)), make_param(20 + k, {5}, 0.0)};

  rec::Writer w;
  w.header();
  w.linear(with_bias);
  w.linear(no_bias);
  w.layer_norm(ln);
  w.gru(gru);
  const Bytes b = w.bytes();
  // An absent bias is the single byte 0x00 after the weight.
  rec::Reader r(b);
  ASSERT_TRUE(r.header().has_value());
  EXPECT_EQ(*r.linear(), with_bias);
  EXPECT_EQ(*r.linear(), no_bias);
  EXPECT_EQ(*r.layer_norm(), ln);
  EXPECT_EQ(*r.gru(), gru);
  EXPECT_EQ(r.remaining(), 0u);

  // An option tag other than 0 or 1, or missing at the end, is malformed.
  rec::Writer w2;
  w2.param(no_bias.weight);
  Bytes tagless = w2.bytes();
  EXPECT_FALSE(rec::Reader(tagless).linear().has_value());
  tagless.push_back(2);
  EXPECT_FALSE(rec::Reader(tagless).linear().has_value());
  tagless.back() = 0;
  EXPECT_EQ(*rec::Reader(tagless).linear(), no_bias);
}

TEST(TrainRecord, OtherElementTypesConvertToFloat64) {
  // A [3] parameter stored as float32, int16, bool and bfloat16.
  auto stored = [](std::uint8_t type, Bytes raw) {
    rec::Writer w;
    w.text(rec::encode_identity(3));
    w.byte_string(raw);
    w.uint(1);
    w.uint(3);
    w.uint(type);
    return w.take();
  };
  auto f32 = [](float x) {
    Bytes b(4);
    std::memcpy(b.data(), &x, 4);
    return b;
  };
  Bytes raw32;
  for (float x : {1.5f, -0.1f, 3e38f}) {
    auto b = f32(x);
    raw32.insert(raw32.end(), b.begin(), b.end());
  }
  auto p = rec::Reader(stored(1, raw32)).param(1);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->values, (std::vector<double>{1.5, static_cast<double>(-0.1f), static_cast<double>(3e38f)}));
  p = rec::Reader(stored(6, {0xFF, 0xFF, 0x02, 0x00, 0x00, 0x80})).param(1);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->values, (std::vector<double>{-1, 2, -32768}));
  p = rec::Reader(stored(12, {0, 1, 1})).param(1);
  EXPECT_EQ(p->values, (std::vector<double>{0, 1, 1}));
  EXPECT_FALSE(rec::Reader(stored(12, {0, 2, 1})).param(1).has_value());
  p = rec::Reader(stored(3, {0x80, 0x3F, 0x00, 0xC0, 0x80, 0x7F})).param(1);
  EXPECT_EQ(p->values, (std::vector<double>{1.0, -2.0, INFINITY}));
  p = rec::Reader(stored(2, {0x00, 0x3C, 0x01, 0x00, 0x00, 0xFC})).param(1);
  EXPECT_EQ(p->values, (std::vector<double>{1.0, std::ldexp(1.0, -24), -INFINITY}));
  // A float32 store whose length is that of float64 values is malformed.
  EXPECT_FALSE(rec::Reader(stored(1, Bytes(24, 0))).param(1).has_value());
}

TEST(TrainRecord, EmptyTensorsAndHugeShapes) {
  rec::ParamRecord empty{11, {0, 4}, {}};
  rec::Writer w;
  w.param(empty);
  EXPECT_EQ(*rec::Reader(w.bytes()).param(2), empty);
  // A shape whose element count overflows never matches any values.
  rec::Writer h;
  h.text(rec::encode_identity(1));
  h.byte_string({});
  h.uint(2);
  h.uint(~0ull);
  h.uint(~0ull);
  h.uint(0);
  EXPECT_FALSE(rec::Reader(h.bytes()).param(2).has_value());
}

TEST(TrainRecord, RandomBytesNeverCrash) {
  const Bytes good = encode_resonance(resonance_item(2, 3));
  std::mt19937 gen(11);
  for (int k = 0; k < 3000; ++k) {
    Bytes b = good;
    const int flips = 1 + static_cast<int>(gen() % 4);
    for (int f = 0; f < flips; ++f) b[gen() % b.size()] = static_cast<std::uint8_t>(gen());
    b.resize(gen() % (b.size() + 1));
    (void)decode_resonance(b);
  }
}

// The three ways of writing one record give the same bytes: a counting writer counts exactly the
// bytes a growing writer writes, and a writer into a buffer of that length fills it with them
// (values of more than one piece, composite items, options, constants). A sizing reader walks the
// record like a reader and counts the bytes of the values it would make without making them,
// element types narrower than float64 included.
TEST(TrainRecord, CountingFixedAndSizingPassesAgree) {
  const rec::LinearRecord big{make_param(5, {300, 700}, 0.5), make_param(6, {700}, 1.0)};
  const rec::LayerNormRecord ln{make_param(8, {4}, 1.0), make_param(9, {4}, 0.0)};
  auto write = [&](rec::Writer& w) {
    w.header();
    w.linear(big);
    w.option_tag(false);
    w.layer_norm(ln);
    w.uint(70000);
    w.constant();
  };
  rec::Writer grown;
  write(grown);
  rec::Writer counting = rec::Writer::counting();
  write(counting);
  ASSERT_EQ(counting.size(), grown.bytes().size());
  Bytes fixed(counting.size(), 0xEE);
  rec::Writer into{std::span<std::uint8_t>(fixed)};
  write(into);
  EXPECT_EQ(into.size(), fixed.size());
  EXPECT_FALSE(into.stopped());
  EXPECT_EQ(fixed, grown.bytes());

  rec::Reader sizing(grown.bytes(), rec::Reader::Sizing{});
  ASSERT_TRUE(sizing.header().has_value());
  const auto shapes = sizing.linear();
  ASSERT_TRUE(shapes.has_value());
  EXPECT_EQ(shapes->weight.shape, big.weight.shape);
  EXPECT_TRUE(shapes->weight.values.empty());
  EXPECT_EQ(sizing.value_bytes(), (300 * 700 + 700) * 8u);
  rec::Reader reader(grown.bytes());
  ASSERT_TRUE(reader.header().has_value());
  EXPECT_EQ(*reader.linear(), big);
  EXPECT_EQ(reader.offset(), sizing.offset());
  EXPECT_EQ(reader.value_bytes(), sizing.value_bytes());

  // Three bool values: three bytes in the record, 24 once read.
  rec::Writer w;
  w.text(rec::encode_identity(3));
  w.byte_string(Bytes{1, 0, 1});
  w.uint(1);
  w.uint(3);
  w.uint(12);  // bool
  rec::Reader narrow(w.bytes(), rec::Reader::Sizing{});
  ASSERT_TRUE(narrow.param(1).has_value());
  EXPECT_EQ(narrow.value_bytes(), 24u);
}
