// The binary record format of module checkpoints at double precision: a fixed 137-byte
// metadata header followed by the module's record item, written with the encodings below
// (all little-endian, nothing aligned or padded):
//   unsigned integer  < 251: one byte; < 2^16: 0xFB + 2 bytes; < 2^32: 0xFC + 4; else 0xFD + 8
//   text / bytes      length, then the raw bytes (texts must be UTF-8)
//   list              element count, then the elements; a fixed-size array has no count
//   optional value    0x00 absent, 0x01 + value present
//   enumeration       variant index, then that variant's fields
//   parameter         identity text (13 base32hex characters), values as a byte string of
//                     float64, shape as a list, element-type index (0 = float64)
//   constant          the single byte 0x00; on reading, the next byte (if any) is skipped
// The reader is bounds-checked and returns errors; it never reads past its input, never
// allocates more than its input can justify, and keeps no state outside itself.
//
// Both ask the interrupt probe as they go, by the parameters' values and by their count
// (base/interrupt.hpp), so a record of any length, or of any number of parameters, can be
// stopped: a writer that was told to stop says so (`stopped()`, its bytes are incomplete) and a
// reader fails with an error marked `interrupted`. A checkpoint call sizes its work first: a
// counting writer gives the record's exact length without writing it, a sizing reader walks a
// record without converting its values and gives the bytes they would take; they ask too (a
// stopped counting writer's size is short).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.hpp"

namespace velk::ad::record {

// Why a record could not be decoded: its offset and a short description for diagnostics.
// Callers report every such error with one text, "malformed record bytes".
struct DecodeError {
  std::size_t offset = 0;
  std::string detail;
  // The interrupt probe said stop while the record was read: not a fault of the bytes.
  bool interrupted = false;
  static constexpr std::string_view kMessage = "malformed record bytes";
  std::string_view message() const { return kMessage; }
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Element-type indices of a stored parameter. Writers always use F64.
enum class ElementType : std::uint8_t {
  F64 = 0, F32, F16, BF16, I64, I32, I16, I8, U64, U32, U16, U8, Bool, QFloat,
};
inline constexpr std::uint64_t kElementTypeCount = 14;

// One parameter: its 64-bit identity, its shape and its values (row-major, float64).
struct ParamRecord {
  std::uint64_t id = 0;
  std::vector<std::size_t> shape;
  std::vector<double> values;
  friend bool operator==(const ParamRecord&, const ParamRecord&) = default;
};

// Composite items of the tensor library's modules.
struct LinearRecord {  // weight [in, out], optional bias [out]
  ParamRecord weight;
  std::optional<ParamRecord> bias;
  friend bool operator==(const LinearRecord&, const LinearRecord&) = default;
};
struct LayerNormRecord {  // scale, shift, then one constant (epsilon)
  ParamRecord gamma;
  ParamRecord beta;
  friend bool operator==(const LayerNormRecord&, const LayerNormRecord&) = default;
};
// Six linear layers in the order update input, update hidden, reset input, reset hidden,
// candidate input, candidate hidden, then one constant (the hidden width).
struct GruRecord {
  std::array<LinearRecord, 6> gates;
  friend bool operator==(const GruRecord&, const GruRecord&) = default;
};

// The metadata header: five fixed ASCII texts of 3, 3, 97, 6 and 23 bytes with their lengths.
inline constexpr std::size_t kHeaderSize = 137;

// Identity text: the identity's 8 little-endian bytes in lower-case base32hex, most
// significant bit first, no fill characters: always 13 characters.
std::string encode_identity(std::uint64_t id);
// Parses an identity text: base32hex (upper-case letters read like lower-case ones), spare
// trailing bits zero, at most 8 bytes, read little-endian with missing high bytes zero.
// Returns nullopt for any text that is not such an encoding.
std::optional<std::uint64_t> decode_identity(std::string_view text);


// Writes a record into a growing buffer of its own (the default), into a caller's buffer of the
// record's exact length, or nowhere, counting its bytes only.
class Writer {
 public:
  Writer() = default;
  // Counts the bytes a record takes, writing nothing (size() gives the count).
  static Writer counting() {
    Writer w;
    w.mode_ = Mode::Count;
    return w;
  }
  // Writes into `out`, which must have the length a counting writer gave for the same record
  // (a caller's invariant: writing past its end panics).
  explicit Writer(std::span<std::uint8_t> out) : mode_(Mode::Fixed), out_(out) {}

  void uint(std::uint64_t v);
  void text(std::string_view s);
  void byte_string(std::span<const std::uint8_t> bytes);
  void option_tag(bool present) { put(present ? 1 : 0); }
  void constant() { put(0); }
  void header();
  // Panics when the values do not match the shape (a caller's invariant).
  void param(const ParamRecord& p);
  // The same record from a parameter's values where they lie.
  void param(std::uint64_t id, std::span<const double> values, std::span<const std::size_t> shape);
  void linear(const LinearRecord& l);
  void layer_norm(const LayerNormRecord& l);
  void gru(const GruRecord& g);

  // The bytes written (or counted) so far.
  std::size_t size() const { return size_; }
  // True once the interrupt probe said stop: the values after that point were not written (the
  // parameters after it not even counted), and the bytes must be dropped.
  bool stopped() const { return stopped_; }
  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

 private:
  enum class Mode { Grow, Count, Fixed };
  void put(std::uint8_t b) { append(&b, 1); }
  // (Inline: a record is written a few bytes at a time, twice per checkpoint.)
  void append(const std::uint8_t* p, std::size_t n) {
    switch (mode_) {
      case Mode::Grow: buf_.insert(buf_.end(), p, p + n); break;
      case Mode::Count: break;
      case Mode::Fixed:
        if (n > out_.size() - size_) overrun();
        if (n) std::memcpy(out_.data() + size_, p, n);
        break;
    }
    size_ += n;
  }
  [[noreturn]] static void overrun();

  Mode mode_ = Mode::Grow;
  std::vector<std::uint8_t> buf_;
  std::span<std::uint8_t> out_;
  std::size_t size_ = 0;
  InterruptCounter stop_;
  bool stopped_ = false;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : in_(bytes) {}
  // A reader that checks the record's layout as usual but converts no values: every parameter
  // it reads has its shape and no values, and value_bytes() counts the bytes their values take.
  struct Sizing {};
  Reader(std::span<const std::uint8_t> bytes, Sizing) : in_(bytes), sizing_(true) {}

  Decoded<std::uint64_t> uint() {
    // A value below 251 is its own byte (inline: a record is read a few bytes at a time).
    if (pos_ < in_.size() && in_[pos_] < 0xFB) return std::uint64_t{in_[pos_++]};
    return marked_uint();
  }
  // A view into the record's bytes (checked to be UTF-8).
  Decoded<std::string_view> text();
  Decoded<std::vector<std::uint8_t>> byte_string();
  // A list's element count (the elements follow and are read by the caller).
  Decoded<std::uint64_t> list_count() { return uint(); }
  // An optional value's tag: 0 or 1; anything else, or the end of input, is an error.
  Decoded<bool> option_tag();
  // Skips the next byte if there is one; a constant never fails.
  void constant() {
    if (remaining() > 0) ++pos_;
  }
  // Reads the five header texts, whatever their contents.
  Decoded<void> header();
  // A parameter of the given rank; element types other than float64 (bar the quantized
  // encoding, which is refused) are converted element by element.
  Decoded<ParamRecord> param(std::size_t rank);
  Decoded<std::optional<ParamRecord>> optional_param(std::size_t rank);
  Decoded<LinearRecord> linear();
  Decoded<LayerNormRecord> layer_norm();
  Decoded<GruRecord> gru();

  // A sizing reader: what a caller reads is only walked (a list's entries need not be kept).
  bool sizing() const { return sizing_; }
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  // The bytes of the float64 values of the parameters read so far (what they hold once converted;
  // saturating).
  std::size_t value_bytes() const { return value_bytes_; }

 private:
  std::unexpected<DecodeError> fail(std::string detail) const { return std::unexpected(DecodeError{pos_, std::move(detail)}); }
  Decoded<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > remaining()) return fail("unexpected end of input");
    const auto s = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }
  // An integer at a marker byte (or the end of input): uint() but for its one-byte values.
  Decoded<std::uint64_t> marked_uint();

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool sizing_ = false;
  std::size_t value_bytes_ = 0;
  InterruptCounter stop_;
};

// A whole checkpoint: the header and then the item written by `write_item`.
template <class Item, class WriteItem>
std::vector<std::uint8_t> encode(const Item& item, WriteItem&& write_item) {
  Writer w;
  w.header();
  write_item(w, item);
  return w.take();
}

// Decodes a whole checkpoint: the header, then the item read by `read_item`
// (a callable Reader& -> Decoded<Item>). Bytes after the item are ignored.
template <class ReadItem>
auto decode(std::span<const std::uint8_t> bytes, ReadItem&& read_item) -> decltype(read_item(std::declval<Reader&>())) {
  Reader r(bytes);
  if (auto h = r.header(); !h) return std::unexpected(std::move(h.error()));
  return read_item(r);
}

}  // namespace velk::ad::record
