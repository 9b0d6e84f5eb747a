// Number text shared by every message and repr of the system.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::text {

// Shortest round-trip digits, laid out positionally: 1e-7 -> "0.0000001", 1e23 ->
// "100000000000000000000000", 1.0 -> "1", -0.0 -> "-0", NaN -> "NaN", inf -> "inf".
std::string num(double x);
std::string num(float x);  // float32 shortest digits: 0.1f -> "0.1"

// Debug forms: floats always carry a fraction part ("1.0", "0.5", "NaN", "inf").
std::string debug(double x);
std::string debug(float x);
std::string debug_opt(std::optional<double> x);      // "Some(1.0)" / "None"
std::string debug_opt_usize(std::optional<std::uint64_t> x);  // "Some(3)" / "None"

// Integer lists and shapes: "[1, 2]", "[]"
template <class Int>
std::string list(std::span<const Int> xs) {
  std::string s = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(xs[i]);
  }
  s += "]";
  return s;
}
template <class Int>
std::string list(const std::vector<Int>& xs) {
  return list(std::span<const Int>(xs));
}

// A text in debug form: double-quoted, with backslash escapes for quotes, backslashes and
// control characters (C0, DEL and the C1 range, which arrives as a two-byte UTF-8 sequence):
// "a\"b" -> "\"a\\\"b\"", a tab -> "\\t", U+0001 -> "\\u{1}".
std::string quoted(std::string_view s);

// One step through UTF-8 text at byte i: the length of the well-formed sequence starting there
// (ok), or the length of its maximal ill-formed prefix, at least 1 (not ok). Well-formed means
// strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
struct Utf8Step {
  std::size_t len;
  bool ok;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);
bool valid_utf8(std::string_view s);

// The scalar value at byte i and its length: a well-formed sequence decoded, a maximal
// ill-formed prefix read as one U+FFFD (as utf8_step measures it).
struct Utf8Scalar {
  std::size_t len;
  char32_t cp;
};
Utf8Scalar utf8_decode(std::string_view s, std::size_t i);

// Short scientific form "1e0", "2.5e-7" (shortest digits, no '+', no leading zeros in the exponent).
std::string sci(double x);

// Exponent form with a fixed number of digits after the point, rounded from the exact value:
// sci_fixed(0.01, 2) -> "1.00e-2", sci_fixed(2, 2) -> "2.00e0" (no '+', no leading zeros in the
// exponent); NaN -> "NaN", infinities -> "inf" / "-inf".
std::string sci_fixed(double x, int digits);

// Unsigned 128-bit integer in decimal.
std::string u128(unsigned __int128 x);

}  // namespace velk::text
