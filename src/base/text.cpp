/*
 * Converts floating-point numbers to text by splitting the shortest round-trip scientific digits
 * from std::to_chars into sign, digit string and decimal exponent, then laying them out
 * positionally, in short scientific form, or with a debug fraction; a fixed-precision exponent
 * form and 128-bit decimal sit beside them. It also quotes text with escapes and walks strict
 * UTF-8, where utf8_step measures each sequence and utf8_decode and valid_utf8 go by its lengths.
 */
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velk::text {
namespace {

// Splits the shortest scientific form into sign, digits and a decimal exponent so that
// value = 0.d1d2d3... * 10^(exp10 + 1) i.e. d1.d2d3... * 10^exp10.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading zeros except for zero itself
  int exp10 = 0;
};

template <class T>
Digits shortest(T x) {
  char buf[64];
  // Scientific form without a precision gives the shortest round-trip digits: 1234.5 ->
  // "1.2345e+03", so digits "12345" and exp10 3.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  Digits d;
  std::size_t i = 0;
  if (s[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::size_t e = s.find('e');
  for (std::size_t j = i; j < e; ++j)
    if (s[j] != '.') d.digits += s[j];
  // atoi takes the sign and leading zeros of the exponent: "+03" -> 3, "-07" -> -7.
  d.exp10 = std::atoi(s.c_str() + e + 1);
  // Trim trailing zeros of the mantissa ("1e+00" is already minimal, but be safe).
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string positional(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // Zero keeps its sign whatever the exponent, so -0.0 gives "-0".
  if (d.digits == "0") return out + "0";
  if (d.exp10 >= 0) {
    // Digits "12" with exp10 3: n = 2, two zeros appended -> "1200"; digits "12345" with exp10 2
    // split after three -> "123.45".
    if (d.exp10 + 1 >= n) {
      out += d.digits;
      out.append(static_cast<std::size_t>(d.exp10 + 1 - n), '0');
    } else {
      out += d.digits.substr(0, static_cast<std::size_t>(d.exp10 + 1));
      out += '.';
      out += d.digits.substr(static_cast<std::size_t>(d.exp10 + 1));
    }
  } else {
    // Digits "25" with exp10 -3: "0." plus two zeros plus "25" -> "0.0025".
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp10 - 1), '0');
    out += d.digits;
  }
  return out;
}

template <class T>
std::string num_impl(T x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return positional(shortest(x));
}

template <class T>
std::string debug_impl(T x) {
  std::string s = num_impl(x);
  // Only finite values gain ".0", so "NaN" and "inf" stay bare; "1200" -> "1200.0".
  if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string num(double x) { return num_impl(x); }
std::string num(float x) { return num_impl(x); }
std::string debug(double x) { return debug_impl(x); }
std::string debug(float x) { return debug_impl(x); }

std::string debug_opt(std::optional<double> x) {
  return x ? "Some(" + debug(*x) + ")" : std::string("None");
}
std::string debug_opt_usize(std::optional<std::uint64_t> x) {
  return x ? "Some(" + std::to_string(*x) + ")" : std::string("None");
}

std::string sci(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  Digits d = shortest(x);
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  // Zero reports exponent 0; 2.5e-7 gives digits "25", exp10 -7 -> "2.5e-7".
  out += "e" + std::to_string(d.digits == "0" ? 0 : d.exp10);
  return out;
}

std::string sci_fixed(double x, int digits) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, digits);
  std::string s(buf, res.ptr);
  const std::size_t e = s.find('e');
  // The mantissa and 'e' are kept and the exponent is printed again without '+' or leading zeros:
  // "1.00e-02" -> "1.00e-2".
  return s.substr(0, e + 1) + std::to_string(std::atoi(s.c_str() + e + 1));
}

std::string u128(unsigned __int128 x) {
  if (x == 0) return "0";
  std::string s;
  while (x) {
    // Digits come least significant first and each goes to the front: 120 -> "0", "20", "120".
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(x % 10)));
    x /= 10;
  }
  return s;
}

namespace {

void append_hex_escape(std::string& out, std::uint32_t cp) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), digits[cp & 0xF]);
    cp >>= 4;
  } while (cp);
  out += "\\u{" + hex + "}";
}

}  // namespace

// Double-quoted text with backslash escapes for quotes, backslashes and control characters
// (C0, DEL and the C1 range, which arrives as a two-byte UTF-8 sequence).
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The named escapes come first, so tab or NUL never take the hex form.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      append_hex_escape(out, static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\"";
  return out;
}

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char c = p[i];
  if (c < 0x80) return {1, true};
  std::size_t need;
  // Only the second byte's range is narrowed; later bytes need just the 10xxxxxx pattern.
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // 80..C1 and F5..FF never start a sequence: a one-byte ill-formed prefix.
    return {1, false};
  }
  std::size_t k = 1;
  // Stops at the first bad byte or the end of text; E2 82 at the end gives k = 2, not ok, and E2
  // 41 gives k = 1.
  for (; k <= need && i + k < n; ++k) {
    const unsigned char b = p[i + k];
    if (k == 1 ? (b < lo || b > hi) : ((b & 0xC0) != 0x80)) break;
  }
  return {k, k == need + 1};
}

Utf8Scalar utf8_decode(std::string_view s, std::size_t i) {
  const Utf8Step step = utf8_step(s, i);
  if (!step.ok) return {step.len, U'\uFFFD'};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  // Indexed by sequence length: C3 A9 keeps 0x03 from the lead, then (3 << 6) | 0x29 = 0xE9.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = p[0] & kLeadMask[step.len];
  for (std::size_t k = 1; k < step.len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return {step.len, cp};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // ASCII, the whole of most texts: no call a byte
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(s, i);
    if (!step.ok) return false;
    i += step.len;
  }
  return true;
}

}  // namespace velk::text
