/*
 * Serializes module checkpoint records into the header's byte format and parses them back. Writer
 * emits unsigned integers, length-prefixed texts, parameters and composite layers into a growing
 * buffer, a fixed caller buffer, or only a byte count. Reader walks the same layout with bounds
 * checks, so each composite reader must consume fields in the order the matching writer method
 * emits them. Parameter identities travel as base32hex text through the identity helpers. Both
 * sides tick an InterruptCounter by parameter count and by value bytes, so a long record can be
 * stopped partway.
 */
#include "autodiff/record.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace velk::ad::record {

namespace {

// The index of each symbol is its 5-bit value, so the symbol for value v is kAlphabet[v].
constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";

// The five header texts: float element type, integer element type, recorder, format version,
// precision settings.
constexpr std::string_view kFloatName = "f64";
constexpr std::string_view kIntName = "i64";
constexpr std::string_view kRecorderName =
    "velk::ad::record::BinBytesRecorder<velk::ad::record::DoublePrecisionSettings, std::vector<uint8>>";
constexpr std::string_view kVersion = "0.19.1";
constexpr std::string_view kSettingsName = "DoublePrecisionSettings";
static_assert(kFloatName.size() == 3 && kIntName.size() == 3 && kRecorderName.size() == 97 &&
              kVersion.size() == 6 && kSettingsName.size() == 23);
// Each header text is shorter than 251 bytes, so its length takes one byte: five length bytes plus
// 133 text bytes give the 137-byte header.
static_assert(1 + 3 + 1 + 3 + 1 + 97 + 1 + 6 + 1 + 23 == kHeaderSize);

// The value of each symbol (either case), -1 for any other byte.
constexpr std::array<std::int8_t, 256> kSymbolValues = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int v = 0; v < 32; ++v) {
    t[static_cast<unsigned char>(kAlphabet[static_cast<std::size_t>(v)])] = static_cast<std::int8_t>(v);
    // The upper-case letters 'A' onward get the same values as their lower-case forms (for
    // example, 'A' and 'a' are both 10), so decoding accepts either case.
    if (v >= 10) t[static_cast<unsigned char>('A' + (v - 10))] = static_cast<std::int8_t>(v);
  }
  return t;
}();

// The cast to unsigned char keeps a negative char from indexing below the table.
int symbol_value(char c) { return kSymbolValues[static_cast<unsigned char>(c)]; }

// Element size in bytes of a stored element type (the quantized encoding has none).
std::size_t element_size(ElementType t) {
  switch (t) {
    case ElementType::F64:
    case ElementType::I64:
    case ElementType::U64: return 8;
    case ElementType::F32:
    case ElementType::I32:
    case ElementType::U32: return 4;
    case ElementType::F16:
    case ElementType::BF16:
    case ElementType::I16:
    case ElementType::U16: return 2;
    case ElementType::I8:
    case ElementType::U8:
    case ElementType::Bool: return 1;
    case ElementType::QFloat: return 0;
  }
  return 0;
}

// Assembles the bytes little-endian whatever the host order, then reinterprets the bits as T, so
// signed and floating types come out correctly. Example: bytes 01 02 as uint16 give 0x0201.
template <class T>
T load_le(const std::uint8_t* p) {
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t,
            std::conditional_t<sizeof(T) == 4, std::uint32_t, std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;
  U u = 0;
  for (std::size_t k = 0; k < sizeof(T); ++k) u |= static_cast<U>(static_cast<U>(p[k]) << (8 * k));
  return std::bit_cast<T>(u);
}

// Converts IEEE binary16. Subnormals are frac·2^-24 and normals are (1024+frac)·2^(exp-25).
// Example: 0x3C00 has exp 15 and frac 0, giving 1024·2^-10 = 1.0.
double half_to_double(std::uint16_t h) {
  const int sign = (h >> 15) & 1;
  const int exp = (h >> 10) & 0x1F;
  const int frac = h & 0x3FF;
  double v;
  if (exp == 0)
    v = std::ldexp(static_cast<double>(frac), -24);
  else if (exp == 31)
    v = frac ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  else
    v = std::ldexp(static_cast<double>(frac | 0x400), exp - 25);
  return sign ? -v : v;
}

}  // namespace

// The interrupt units of a parameter's bookkeeping besides its values (its identity, its shape
// and, when read, the allocations of its record): a record of many small parameters is long in
// its count of parameters alone.
constexpr std::uint64_t kParamWork = 128;

// ---------------------------------------------------------------- identities

namespace {

// The 13 symbols of an identity: 64 bits of the little-endian bytes, most significant bit of the
// first byte first, then one zero bit to fill the thirteenth symbol.
std::array<char, 13> identity_symbols(std::uint64_t id) {
  // Example: id 1 swaps to 2^56. The symbols then read bits 63..59 (value 0) and bits 58..54
  // (value 4), giving "0400000000000".
  const std::uint64_t bits = __builtin_bswap64(id);  // the first byte's bits on top
  std::array<char, 13> out;
  // The first 12 symbols cover the top 60 bits, five bits each, starting at bit 59.
  for (int i = 0; i < 12; ++i) out[static_cast<std::size_t>(i)] = kAlphabet[(bits >> (59 - 5 * i)) & 31];
  // The low 4 bits are shifted up one place, so the thirteenth symbol ends in the zero fill bit.
  out[12] = kAlphabet[(bits << 1) & 31];  // the last 4 bits and the filling zero
  return out;
}

}  // namespace

std::string encode_identity(std::uint64_t id) {
  const std::array<char, 13> symbols = identity_symbols(id);
  return {symbols.begin(), symbols.end()};
}

std::optional<std::uint64_t> decode_identity(std::string_view text) {
  // Unpadded base32: a final group of 1, 3 or 6 symbols cannot come from whole bytes.
  const std::size_t rem = text.size() % 8;
  // A full group of 8 symbols holds 5 bytes. Partial groups of 2, 4, 5 and 7 symbols hold 1 to 4
  // whole bytes.
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  // Whole bytes only: 13 symbols give 65 bits, which is 8 bytes plus 1 spare bit.
  const std::size_t n_bytes = text.size() * 5 / 8;
  // This caps accepted texts at 13 symbols, so the 65 bits always fit the 128-bit stream.
  if (n_bytes > 8) return std::nullopt;
  // The symbols' bits in order (at most 13 symbols, 65 bits): the bytes, first byte on top, then
  // the spare bits, which must be zero.
  unsigned __int128 stream = 0;
  for (char c : text) {
    const int v = symbol_value(c);
    if (v < 0) return std::nullopt;
    stream = (stream << 5) | static_cast<unsigned>(v);
  }
  const std::size_t spare = text.size() * 5 - n_bytes * 8;
  // The spare bit count is always below 5, so the mask never overflows the shift.
  if ((stream & ((1u << spare) - 1)) != 0) return std::nullopt;
  // An empty text decodes to identity 0.
  if (n_bytes == 0) return 0;
  // The first byte is the identity's least significant.
  return __builtin_bswap64(static_cast<std::uint64_t>(stream >> spare) << (64 - 8 * n_bytes));
}


// ---------------------------------------------------------------- writer

void Writer::overrun() { velk::panic("a record written into a buffer of its counted length fits it"); }

// Example: 300 (0x12C) is written as FB 2C 01. A value below 251 is a single byte.
void Writer::uint(std::uint64_t v) {
  std::uint8_t b[9];
  auto put_le = [&](std::uint8_t marker, int n) {
    b[0] = marker;
    for (int k = 0; k < n; ++k) b[1 + k] = static_cast<std::uint8_t>(v >> (8 * k));
    append(b, static_cast<std::size_t>(1 + n));
  };
  if (v < 251) put(static_cast<std::uint8_t>(v));
  else if (v < 65536) put_le(0xFB, 2);
  else if (v < (std::uint64_t{1} << 32)) put_le(0xFC, 4);
  else put_le(0xFD, 8);
}

// The length comes first, and the bytes are not checked to be UTF-8 on writing.
void Writer::text(std::string_view s) {
  uint(s.size());
  append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void Writer::byte_string(std::span<const std::uint8_t> bytes) {
  uint(bytes.size());
  append(bytes.data(), bytes.size());
}

// The five fixed texts, which together always take kHeaderSize bytes.
void Writer::header() {
  text(kFloatName);
  text(kIntName);
  text(kRecorderName);
  text(kVersion);
  text(kSettingsName);
}

void Writer::param(const ParamRecord& p) { param(p.id, p.values, p.shape); }

void Writer::param(std::uint64_t id, std::span<const double> values, std::span<const std::size_t> shape) {
  // The writer is already stopped; the byte count stays short from here on.
  if (stopped_) return;  // its bytes are dropped: the rest of the record is not even counted
  // An empty shape gives one element (a scalar), so it needs one value.
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  velk::invariant(n == values.size(), "parameter record values match its shape");
  const std::array<char, 13> symbols = identity_symbols(id);
  text({symbols.data(), symbols.size()});
  // This is the byte-string length of the values, at 8 bytes per double.
  uint(static_cast<std::uint64_t>(values.size()) * 8);
  if (stop_.tick(kParamWork)) stopped_ = true;
  // When counting, or when stopped by the tick above, the values' length is added to size_ without
  // writing them; append would otherwise advance it.
  if (mode_ == Mode::Count || stopped_) {
    size_ += values.size() * 8;
  } else {
    // In pieces, asking the probe after each: a piece is a plain copy of 8 bytes a value.
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    for (std::size_t i = 0; i < values.size(); i += kPiece) {
      const std::size_t m = std::min(kPiece, values.size() - i);
      if constexpr (std::endian::native == std::endian::little) {
        append(reinterpret_cast<const std::uint8_t*>(values.data() + i), m * 8);
      } else {
        for (std::size_t k = 0; k < m; ++k) {
          std::uint8_t le[8];
          const auto u = std::bit_cast<std::uint64_t>(values[i + k]);
          for (int j = 0; j < 8; ++j) le[j] = static_cast<std::uint8_t>(u >> (8 * j));
          append(le, 8);
        }
      }
      if (stop_.tick(m * 8)) {  // a unit a byte: the copy runs at the speed of fresh pages
        stopped_ = true;
        // The values not yet copied are counted but not written. The shape and type below are
        // still emitted after them.
        size_ += (values.size() - i - m) * 8;
        break;
      }
    }
  }
  uint(shape.size());
  for (std::size_t d : shape) uint(d);
  // Written values are always float64, element-type index 0.
  uint(static_cast<std::uint64_t>(ElementType::F64));
}

// Reader::linear expects this exact order: weight, option tag, then bias.
void Writer::linear(const LinearRecord& l) {
  param(l.weight);
  option_tag(l.bias.has_value());
  if (l.bias) param(*l.bias);
}

void Writer::layer_norm(const LayerNormRecord& l) {
  param(l.gamma);
  param(l.beta);
  // The constant is a single zero byte.
  constant();
}

void Writer::gru(const GruRecord& g) {
  for (const LinearRecord& l : g.gates) linear(l);
  constant();
}

// ---------------------------------------------------------------- reader

Decoded<std::uint64_t> Reader::marked_uint() {
  // Reached when uint()'s one-byte fast path does not apply, either at the end of input or at a
  // marker byte. A value written wider than it needs, such as FB 05 00, is still accepted.
  auto first = take(1);
  if (!first) return std::unexpected(first.error());
  const std::uint8_t b = (*first)[0];
  int width;
  switch (b) {
    case 0xFB: width = 2; break;
    case 0xFC: width = 4; break;
    case 0xFD: width = 8; break;
    case 0xFE:
    // The position is stepped back so the error offset points at the bad marker.
    case 0xFF: --pos_; return fail("invalid integer marker");
    default: return std::uint64_t{b};
  }
  auto body = take(static_cast<std::uint64_t>(width));
  if (!body) return std::unexpected(body.error());
  std::uint64_t v = 0;
  for (int k = 0; k < width; ++k) v |= static_cast<std::uint64_t>((*body)[k]) << (8 * k);
  return v;
}

// The view points into the input span, so it is valid only while the caller's bytes live.
Decoded<std::string_view> Reader::text() {
  auto len = uint();
  if (!len) return std::unexpected(len.error());
  auto bytes = take(*len);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view s(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!velk::text::valid_utf8(s)) return fail("text is not UTF-8");
  return s;
}

// Unlike text(), this copies the bytes out of the input.
Decoded<std::vector<std::uint8_t>> Reader::byte_string() {
  auto len = uint();
  if (!len) return std::unexpected(len.error());
  auto bytes = take(*len);
  if (!bytes) return std::unexpected(bytes.error());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

Decoded<bool> Reader::option_tag() {
  auto b = take(1);
  if (!b) return std::unexpected(b.error());
  if ((*b)[0] > 1) {
    // The position is stepped back so the offset points at the bad tag.
    --pos_;
    return fail("invalid option tag");
  }
  return (*b)[0] == 1;
}

// Only the framing of the five texts is checked: each needs a valid length and UTF-8 content.
Decoded<void> Reader::header() {
  for (int k = 0; k < 5; ++k)
    if (auto t = text(); !t) return std::unexpected(t.error());
  return {};
}

Decoded<ParamRecord> Reader::param(std::size_t rank) {
  ParamRecord p;
  auto id_text = text();
  if (!id_text) return std::unexpected(id_text.error());
  auto id = decode_identity(*id_text);
  if (!id) return fail("invalid parameter identity");
  p.id = *id;

  auto len = uint();
  if (!len) return std::unexpected(len.error());
  // The value bytes are taken before the shape is known; the check at the mismatch failure below
  // ties their length to shape and type.
  auto raw = take(*len);
  if (!raw) return std::unexpected(raw.error());

  auto count = list_count();
  if (!count) return std::unexpected(count.error());
  // The caller fixes the rank: 2 for a linear weight, 1 for biases and norms.
  if (*count != rank) return fail("shape rank differs from the parameter's rank");
  std::uint64_t n = 1;
  bool overflow = false, has_zero = false;
  p.shape.reserve(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    auto d = uint();
    if (!d) return std::unexpected(d.error());
    p.shape.push_back(static_cast<std::size_t>(*d));
    has_zero = has_zero || *d == 0;
    overflow = overflow || __builtin_mul_overflow(n, *d, &n);
  }
  // Any zero dimension empties the tensor even if the other dimensions overflowed. Example: shape
  // [2^40, 2^40, 0] gives n = 0, which expects no value bytes.
  if (has_zero) {
    n = 0;
    overflow = false;
  }

  auto index = uint();
  if (!index) return std::unexpected(index.error());
  if (*index >= kElementTypeCount) return fail("invalid element type");
  const auto type = static_cast<ElementType>(*index);
  if (type == ElementType::QFloat) return fail("quantized element type is not supported");
  const std::size_t size = element_size(type);
  std::uint64_t expected_len = 0;
  // Example: shape [3, 4] stored as F32 must carry exactly 48 value bytes.
  if (overflow || __builtin_mul_overflow(n, size, &expected_len) || expected_len != raw->size())
    return fail("values do not match the shape");

  // This counts 8 bytes per element whatever the stored type (F16 [3, 4] adds 96) and saturates at
  // SIZE_MAX instead of wrapping.
  const std::size_t bytes = static_cast<std::size_t>(n) > SIZE_MAX / 8 ? SIZE_MAX : static_cast<std::size_t>(n) * 8;
  value_bytes_ = bytes > SIZE_MAX - value_bytes_ ? SIZE_MAX : value_bytes_ + bytes;
  if (stop_.tick(kParamWork)) {
    DecodeError e{pos_, "interrupted"};
    e.interrupted = true;
    return std::unexpected(std::move(e));
  }
  // A sizing reader keeps the shape, leaves values empty, and leaves the position past the record.
  if (sizing_) return p;

  // In pieces, asking the probe between them (a unit a byte of the values made); the values grow
  // piece by piece, so that no stretch between two asks touches more than a piece of new memory.
  const std::uint8_t* q = raw->data();
  const auto total = static_cast<std::size_t>(n);
  p.values.reserve(total);
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  // Only little-endian float64 can be copied whole; every other case is converted element by
  // element.
  const bool plain = type == ElementType::F64 && std::endian::native == std::endian::little;
  for (std::size_t i = 0; i < total; i += kPiece) {
    // Each tick here pays for the piece just converted, before the next piece is started.
    if (i > 0 && stop_.tick(kPiece * 8)) {
      DecodeError e{pos_, "interrupted"};
      e.interrupted = true;
      return std::unexpected(std::move(e));
    }
    const std::size_t m = std::min(kPiece, total - i);
    // The values grow one piece at a time, so memory is touched only as far as the pieces done so
    // far.
    p.values.resize(i + m);
    double* out = p.values.data() + i;
    if (plain) {
      std::memcpy(out, q, m * 8);
      q += m * 8;
      continue;
    }
    for (std::size_t k = 0; k < m; ++k, q += size) {
      double v = 0;
      switch (type) {
        case ElementType::F64: v = load_le<double>(q); break;
        case ElementType::F32: v = load_le<float>(q); break;
        case ElementType::F16: v = half_to_double(load_le<std::uint16_t>(q)); break;
        // A bfloat16 value is the upper 16 bits of a float32.
        case ElementType::BF16: v = std::bit_cast<float>(static_cast<std::uint32_t>(load_le<std::uint16_t>(q)) << 16); break;
        // Integers of 64 bits beyond 2^53 are rounded to the nearest double.
        case ElementType::I64: v = static_cast<double>(load_le<std::int64_t>(q)); break;
        case ElementType::I32: v = load_le<std::int32_t>(q); break;
        case ElementType::I16: v = load_le<std::int16_t>(q); break;
        case ElementType::I8: v = static_cast<std::int8_t>(*q); break;
        case ElementType::U64: v = static_cast<double>(load_le<std::uint64_t>(q)); break;
        case ElementType::U32: v = load_le<std::uint32_t>(q); break;
        case ElementType::U16: v = load_le<std::uint16_t>(q); break;
        case ElementType::U8: v = *q; break;
        case ElementType::Bool:
          // A boolean element must be stored as 0 or 1.
          if (*q > 1) return fail("invalid boolean element");
          v = *q;
          break;
        case ElementType::QFloat: break;
      }
      out[k] = v;
    }
  }
  // This ticks the remainder beyond whole pieces. Example: 70000 values leave 4464, which is 35712
  // units.
  if (stop_.tick(total % kPiece * 8)) {
    DecodeError e{pos_, "interrupted"};
    e.interrupted = true;
    return std::unexpected(std::move(e));
  }
  return p;
}

Decoded<std::optional<ParamRecord>> Reader::optional_param(std::size_t rank) {
  auto tag = option_tag();
  if (!tag) return std::unexpected(tag.error());
  // A zero tag yields an absent bias and consumes no further bytes.
  if (!*tag) return std::optional<ParamRecord>{};
  auto p = param(rank);
  if (!p) return std::unexpected(p.error());
  return std::optional<ParamRecord>(std::move(*p));
}

// The shapes are not cross-checked here, so a bias of any length is accepted with any weight.
Decoded<LinearRecord> Reader::linear() {
  auto w = param(2);
  if (!w) return std::unexpected(w.error());
  auto b = optional_param(1);
  if (!b) return std::unexpected(b.error());
  return LinearRecord{std::move(*w), std::move(*b)};
}

Decoded<LayerNormRecord> Reader::layer_norm() {
  auto g = param(1);
  if (!g) return std::unexpected(g.error());
  auto b = param(1);
  if (!b) return std::unexpected(b.error());
  // constant() never fails, so a record ending right after beta still decodes.
  constant();
  return LayerNormRecord{std::move(*g), std::move(*b)};
}

// All six gates are read in turn, and the first failure ends the read with that gate's error.
Decoded<GruRecord> Reader::gru() {
  GruRecord g;
  for (LinearRecord& l : g.gates) {
    auto r = linear();
    if (!r) return std::unexpected(r.error());
    l = std::move(*r);
  }
  constant();
  return g;
}

}  // namespace velk::ad::record
