// JSON for typed records: RecordReader and the compact RecordWriter below. A record is read
// from an object whose keys may come in any order (unknown keys skipped, a repeated declared key
// refused, every required key present) or, as an alternative form, from an array of its field
// values in field order. The reader walks the text once; every failure is described with its
// position ("missing field `files` at line 1 column 41").
//
// A reader for a record type is a function over RecordReader:
//
//   bool read_entry(json::RecordReader& r, Entry& e) {
//     static constexpr json::Field fields[] = {{"path"}, {"bytes"}};
//     return r.record(fields, "Entry", [&](std::size_t k) {
//       return k == 0 ? r.string(e.path) : r.u64(e.bytes);
//     });
//   }
//   auto entry = json::read_whole<Entry>(text, read_entry);
//
// Each scalar reader skips leading whitespace, reads one value and returns false after recording
// the first failure (later failures never overwrite it). Input must be valid UTF-8 beforehand:
// strings are copied byte for byte apart from escapes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"

namespace velk::json {

// A non-owning reference to a callable, valid for the duration of the call it is passed to.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
  FnRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// A declared field of a record. An optional field may be absent from the object form (its
// reader is then not called); the array form always holds every field.
struct Field {
  const char* name;
  bool optional = false;
};

class RecordReader {
 public:
  // Nesting deeper than this is refused ("recursion limit exceeded").
  static constexpr int kMaxDepth = 128;

  explicit RecordReader(std::string_view text) : s_(text) {}

  // Reads one value with `read`, then allows only whitespace up to the end.
  std::expected<void, std::string> whole(FnRef<bool(RecordReader&)> read);

  // A record named `name` (messages say "struct {name}"): field(k) reads the value of fields[k].
  bool record(std::span<const Field> fields, std::string_view name, FnRef<bool(std::size_t)> field);
  // An array of any length: element() reads one element per call.
  bool sequence(FnRef<bool()> element);

  // Non-negative integers up to `max`; `expected` names the type in messages ("u32").
  bool unsigned_int(std::uint64_t max, const char* expected, std::uint64_t& out);
  bool u64(std::uint64_t& out);
  bool u32(std::uint32_t& out);
  // Any JSON number (integers are rounded to the nearest double); null and out-of-range numbers
  // are refused.
  bool f64(double& out);
  // null reads as not set; anything else as f64.
  bool optional_f64(std::optional<double>& out);
  bool boolean(bool& out);
  bool string(std::string& out);
  // Any JSON value, discarded.
  bool skip_value();

  // An array of values each read by `one`.
  template <class T, class One>
  bool list(std::vector<T>& out, One&& one) {
    out.clear();
    return sequence([&] {
      T v{};
      if (!one(v)) return false;
      out.push_back(std::move(v));
      return true;
    });
  }
  bool f64_list(std::vector<double>& out) {
    return list(out, [&](double& v) { return f64(v); });
  }

  // The first failure's description, with its position.
  const std::string& error() const { return err_; }
  // True when the first failure was the interrupt probe saying stop.
  bool interrupted() const { return interrupted_; }

 private:
  struct Number {
    enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  std::string where(std::size_t count) const;
  bool fail_at(std::string msg, std::size_t count);
  std::string fault_peek(const std::string& msg) const;
  bool fail_peek(const std::string& msg);
  bool fail_eof(const char* msg);

  void skip_ws();
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  bool enter();
  void leave() { --depth_; }

  bool hex4(std::uint32_t& out);
  bool quoted_string(std::string& out);
  bool literal(const char* word);
  bool digits_at(std::size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }
  bool number(Number& n);
  bool unexpected(std::string& what, bool& compound);
  bool invalid_type(const char* expected);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string err_;
  InterruptCounter stop_;
  bool interrupted_ = false;
};

// Units of interrupt work of one array element read or written (a number's digits converted).
inline constexpr std::uint64_t kJsonElementWork = 64;

// Writes one compact JSON value (no whitespace) field by field, for records that RecordReader
// reads back: doubles in the shortest form that reads back to the same double, a non-finite
// double as null, strings with JSON escapes.
//
//   json::RecordWriter w;
//   w.begin_object();
//   w.key("lr").f64(s.lr);
//   w.key("history").f64_list(s.history);
//   w.end_object();
//   std::string text = std::move(w).take();
class RecordWriter {
 public:
  RecordWriter& begin_object();
  RecordWriter& end_object();
  RecordWriter& begin_array();
  RecordWriter& end_array();
  RecordWriter& key(std::string_view name);
  RecordWriter& f64(double x);
  RecordWriter& optional_f64(const std::optional<double>& x);
  RecordWriter& u64(std::uint64_t x);
  RecordWriter& boolean(bool b);
  RecordWriter& null();
  RecordWriter& string(std::string_view s);
  RecordWriter& f64_list(std::span<const double> xs);

  // Room for `bytes` of text, so that the text grows in place.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // True once the interrupt probe said stop: the lists after that point were cut short.
  bool stopped() const { return stopped_; }
  std::string take() && { return std::move(out_); }

 private:
  void value_start();  // a comma before every value of an array after the first
  std::string out_;
  bool need_comma_ = false;
  InterruptCounter stop_;
  bool stopped_ = false;
};

// Reads a whole text as one T with `read(reader, value)`.
template <class T, class Read>
std::expected<T, std::string> read_whole(std::string_view text, Read&& read) {
  T value{};
  RecordReader r(text);
  auto done = r.whole([&](RecordReader& rr) { return read(rr, value); });
  if (!done) return std::unexpected(std::move(done.error()));
  return value;
}

}  // namespace velk::json
