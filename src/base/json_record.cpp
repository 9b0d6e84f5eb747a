/*
 * Parses JSON text straight into caller variables and builds JSON text. RecordReader moves a
 * cursor i_ over s_, keeps only the first failure in err_ with its line and column, and counts
 * nesting against kMaxDepth. Callers pass callbacks that read one sequence element or one record
 * field, and whole() runs one read and then allows only whitespace after it. Sequences and skipped
 * containers tick stop_ for each element and record a stop as the message "interrupted".
 * RecordWriter appends to out_, using need_comma_ to put commas between sibling values.
 */
#include "base/json_record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace velk::json {

namespace {

// Picks 1 to 4 bytes by the range of cp and puts the high bits in the lead byte; 0xE9 becomes 0xC3
// 0xA9.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// ---- positions and failures -----------------------------------------------------------------

// " at line L column C" for the first `count` bytes of the input.
std::string RecordReader::where(std::size_t count) const {
  std::size_t line = 1, start = 0;
  for (std::size_t k = 0; k < count && k < s_.size(); ++k)
    if (s_[k] == '\n') {
      ++line;
      start = k + 1;
    }
  return " at line " + std::to_string(line) + " column " + std::to_string(count - start);
}

bool RecordReader::fail_at(std::string msg, std::size_t count) {
  // Failures reported again while nested reads unwind leave the first message in place.
  if (err_.empty()) err_ = std::move(msg) + where(count);
  return false;
}

// The fault lies at the next byte (or the end of the input).
std::string RecordReader::fault_peek(const std::string& msg) const {
  // i_ + 1 counts the byte at i_ itself, so the column names the byte not yet consumed; at the end
  // of input it stops at s_.size().
  return msg + where(std::min(i_ + 1, s_.size()));
}

bool RecordReader::fail_peek(const std::string& msg) {
  if (err_.empty()) err_ = fault_peek(msg);
  return false;
}

bool RecordReader::fail_eof(const char* msg) { return fail_at(msg, s_.size()); }

void RecordReader::skip_ws() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
    ++i_;
}

bool RecordReader::enter() {
  // depth_ grows before the test, so the value that fails is kMaxDepth + 1.
  if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
  return true;
}

std::expected<void, std::string> RecordReader::whole(FnRef<bool(RecordReader&)> read) {
  if (!read(*this)) return std::unexpected(err_);
  skip_ws();
  // After the value only whitespace may remain.
  if (i_ < s_.size()) return std::unexpected(fault_peek("trailing characters"));
  return {};
}

// ---- scalars --------------------------------------------------------------------------------

bool RecordReader::hex4(std::uint32_t& out) {
  out = 0;
  // Digits are read most significant first: "00e9" gives 0xE9. An error is placed at i_, after the
  // bad byte, so the column names that byte.
  for (int k = 0; k < 4; ++k) {
    if (eof()) return fail_eof("EOF while parsing a string");
    const char c = s_[i_++];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return fail_at("invalid escape", i_);
    out = out * 16 + static_cast<std::uint32_t>(v);
  }
  return true;
}

// At the opening quote.
bool RecordReader::quoted_string(std::string& out) {
  // Skips the opening quote, which the caller has already checked.
  ++i_;
  out.clear();
  for (;;) {
    if (eof()) return fail_eof("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(s_[i_++]);
    if (c == '"') return true;
    // Raw bytes below 0x20 must be escaped, while bytes from 0x80 up are copied unchecked.
    if (c < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string", i_);
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (eof()) return fail_eof("EOF while parsing a string");
    const char e = s_[i_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        // A value in the low-surrogate range cannot begin a character on its own.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", i_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            // Distinguishes an input that ends right after the high surrogate from one that goes
            // on with something else.
            if (eof()) return fail_eof("EOF while parsing a string");
            return fail_at("unexpected end of hex escape", i_ + 1);
          }
          i_ += 2;
          std::uint32_t lo;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail_at("lone leading surrogate in hex escape", i_);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        put_utf8(out, cp);
        break;
      }
      default:
        return fail_at("invalid escape", i_);
    }
  }
}

// Matched bytes are consumed one by one, so "tru" at the end of the input gives an EOF error
// rather than a mismatch.
bool RecordReader::literal(const char* word) {
  for (const char* w = word; *w; ++w) {
    if (eof()) return fail_eof("EOF while parsing a value");
    if (s_[i_] != *w) return fail_peek("expected ident");
    ++i_;
  }
  return true;
}

bool RecordReader::number(Number& n) {
  const std::size_t start = i_;
  // Every caller has checked that i_ is not at the end, so s_[i_] can be read here.
  const bool neg = s_[i_] == '-';
  if (neg) ++i_;
  if (eof()) return fail_eof("EOF while parsing a value");
  if (!digits_at(i_)) return fail_peek("invalid number");
  // A leading zero ends the integer part, so "01" fails while "0.5" goes on.
  if (s_[i_] == '0') {
    ++i_;
    if (digits_at(i_)) return fail_peek("invalid number");
  } else {
    while (digits_at(i_)) ++i_;
  }
  const std::size_t int_end = i_;
  bool is_float = false, neg_exp = false;
  // A fraction and an exponent each need at least one digit: "1." and "1e" fail.
  if (!eof() && s_[i_] == '.') {
    is_float = true;
    ++i_;
    if (eof()) return fail_eof("EOF while parsing a value");
    if (!digits_at(i_)) return fail_peek("invalid number");
    while (digits_at(i_)) ++i_;
  }
  if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) neg_exp = s_[i_++] == '-';
    if (eof()) return fail_eof("EOF while parsing a value");
    if (!digits_at(i_)) return fail_peek("invalid number");
    while (digits_at(i_)) ++i_;
  }
  if (!is_float) {
    // The integer is parsed from its digits alone, without the sign.
    const char* b = s_.data() + start + (neg ? 1 : 0);
    const char* e = s_.data() + int_end;
    std::uint64_t u = 0;
    auto r = std::from_chars(b, e, u);
    if (r.ec == std::errc() && r.ptr == e) {
      if (!neg) {
        n.kind = Number::Kind::Unsigned;
        n.u = u;
        return true;
      }
      if (u == 0) {  // "-0" reads as the float -0.0
        n.kind = Number::Kind::Float;
        n.f = -0.0;
        return true;
      }
      // Magnitudes up to 2^63 fit: 0 - u wraps in unsigned arithmetic, so "-9223372036854775808"
      // becomes INT64_MIN.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::Negative;
        n.i = static_cast<std::int64_t>(0 - u);
        return true;
      }
    }
    // Too large for a 64-bit integer: read as a float.
  }
  double f = 0;
  // The whole text, sign and exponent included, is parsed again as a double; integers beyond 64
  // bits also arrive here, as "18446744073709551616" reads 1.8446744073709552e19.
  auto r = std::from_chars(s_.data() + start, s_.data() + i_, f);
  // An out-of-range result with a negative exponent is taken as underflow and becomes a zero of
  // the number's sign; any other out-of-range result fails.
  if (r.ec == std::errc::result_out_of_range) {
    if (!neg_exp) return fail_at("number out of range", i_);
    f = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return fail_at("invalid number", i_);
  }
  n.kind = Number::Kind::Float;
  n.f = f;
  return true;
}

// Reads any scalar (for a type error) and describes it; compounds are described at the peek.
bool RecordReader::unexpected(std::string& what, bool& compound) {
  compound = false;
  if (eof()) return fail_eof("EOF while parsing a value");
  // Brackets are not consumed, so a compound's error can point at its opening bracket.
  const char c = peek();
  switch (c) {
    case '[': compound = true; what = "sequence"; return true;
    case '{': compound = true; what = "map"; return true;
    case '"': {
      std::string s;
      if (!quoted_string(s)) return false;
      what = "string " + text::quoted(s);
      return true;
    }
    case 't': if (!literal("true")) return false; what = "boolean `true`"; return true;
    case 'f': if (!literal("false")) return false; what = "boolean `false`"; return true;
    case 'n': if (!literal("null")) return false; what = "null"; return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!number(n)) return false;
        if (n.kind == Number::Kind::Unsigned) what = "integer `" + std::to_string(n.u) + "`";
        else if (n.kind == Number::Kind::Negative) what = "integer `" + std::to_string(n.i) + "`";
        else what = "floating point `" + text::debug(n.f) + "`";
        return true;
      }
      return fail_peek("expected value");
  }
}

bool RecordReader::invalid_type(const char* expected) {
  std::string what;
  bool compound;
  const std::size_t at = i_;
  if (!unexpected(what, compound)) return false;
  const std::string msg = "invalid type: " + what + ", expected " + expected;
  // A compound's column names its bracket, while a scalar's column names the last byte it
  // consumed.
  return compound ? fail_at(msg, at + 1) : fail_at(msg, i_);
}

bool RecordReader::unsigned_int(std::uint64_t max, const char* expected, std::uint64_t& out) {
  skip_ws();
  if (eof()) return fail_eof("EOF while parsing a value");
  const char c = peek();
  // Anything that cannot begin a number is described as a type error; a number is read whole
  // before its range is checked, so a value error points after it.
  if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(expected);
  Number n;
  if (!number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // max sets the width: for u32 4294967295 passes and 4294967296 fails, and "-1" gives
      // "invalid value: integer `-1`, expected u32".
      if (n.u > max)
        return fail_at("invalid value: integer `" + std::to_string(n.u) + "`, expected " + expected, i_);
      out = n.u;
      return true;
    case Number::Kind::Negative:
      return fail_at("invalid value: integer `" + std::to_string(n.i) + "`, expected " + expected, i_);
    case Number::Kind::Float:
      return fail_at("invalid type: floating point `" + text::debug(n.f) + "`, expected " + expected, i_);
  }
  return false;
}

bool RecordReader::u64(std::uint64_t& out) {
  return unsigned_int(std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

bool RecordReader::u32(std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!unsigned_int(std::numeric_limits<std::uint32_t>::max(), "u32", v)) return false;
  // The cast cannot lose bits because unsigned_int has checked the u32 maximum.
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool RecordReader::f64(double& out) {
  skip_ws();
  if (eof()) return fail_eof("EOF while parsing a value");
  const char c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type("f64");
  Number n;
  if (!number(n)) return false;
  switch (n.kind) {
    // Integers are converted to the nearest double, and those above 2^53 may round.
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Negative: out = static_cast<double>(n.i); break;
    case Number::Kind::Float: out = n.f; break;
  }
  return true;
}

bool RecordReader::optional_f64(std::optional<double>& out) {
  skip_ws();
  // Only "null" begins with 'n'; everything else goes to f64, which reports any type error.
  if (!eof() && peek() == 'n') {
    if (!literal("null")) return false;
    out.reset();
    return true;
  }
  double v = 0;
  if (!f64(v)) return false;
  out = v;
  return true;
}

bool RecordReader::boolean(bool& out) {
  skip_ws();
  if (eof()) return fail_eof("EOF while parsing a value");
  if (peek() == 't') {
    if (!literal("true")) return false;
    out = true;
    return true;
  }
  if (peek() == 'f') {
    if (!literal("false")) return false;
    out = false;
    return true;
  }
  return invalid_type("a boolean");
}

bool RecordReader::string(std::string& out) {
  skip_ws();
  if (eof()) return fail_eof("EOF while parsing a value");
  if (peek() != '"') return invalid_type("a string");
  return quoted_string(out);
}

// Consumes one value of any kind and checks its syntax, reading and discarding object keys;
// scalars are read through unexpected, whose description is dropped.
bool RecordReader::skip_value() {
  skip_ws();
  if (eof()) return fail_eof("EOF while parsing a value");
  const char c = peek();
  if (c == '[' || c == '{') {
    const char close = c == '[' ? ']' : '}';
    if (!enter()) return false;
    ++i_;
    const char* eof_msg = c == '[' ? "EOF while parsing a list" : "EOF while parsing an object";
    skip_ws();
    if (eof()) return fail_eof(eof_msg);
    // An empty container closes at once, with no element ticked.
    if (peek() == close) {
      ++i_;
      leave();
      return true;
    }
    for (;;) {
      // The counter is ticked before each element, and interrupted_ is set only when the stop is
      // the first failure.
      if (stop_.tick(kJsonElementWork)) {
        if (err_.empty()) {
          err_ = "interrupted";
          interrupted_ = true;
        }
        return false;
      }
      skip_ws();
      if (eof()) return fail_eof(eof_msg);
      // In an object each value must be preceded by a string key and a colon.
      if (c == '{') {
        if (peek() != '"') return fail_peek("key must be a string");
        std::string key;
        if (!quoted_string(key)) return false;
        skip_ws();
        if (eof()) return fail_eof(eof_msg);
        if (peek() != ':') return fail_peek("expected `:`");
        ++i_;
      }
      if (!skip_value()) return false;
      skip_ws();
      if (eof()) return fail_eof(eof_msg);
      if (peek() == ',') {
        ++i_;
        skip_ws();
        // A comma followed by the closing bracket is a trailing comma.
        if (!eof() && peek() == close) return fail_peek("trailing comma");
        continue;
      }
      if (peek() == close) {
        ++i_;
        break;
      }
      return fail_peek(c == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
    }
    leave();
    return true;
  }
  std::string what;
  bool compound;
  return unexpected(what, compound);
}

// ---- compounds ------------------------------------------------------------------------------

bool RecordReader::sequence(FnRef<bool()> element) {
  // element() reads one element at the cursor; first stays true until a comma has been read, which
  // tells an empty list apart from one ending in a comma.
  skip_ws();
  if (eof()) return fail_eof("EOF while parsing a value");
  if (peek() != '[') return invalid_type("a sequence");
  if (!enter()) return false;
  ++i_;
  bool first = true;
  for (;;) {
    skip_ws();
    if (eof()) return fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      // With first false, "]" follows a comma directly, as in "[1,]".
      if (!first) return fail_peek("trailing comma");
      ++i_;
      break;
    }
    if (stop_.tick(kJsonElementWork)) {
      if (err_.empty()) {
        err_ = "interrupted";
        interrupted_ = true;
      }
      return false;
    }
    if (!element()) return false;
    skip_ws();
    if (eof()) return fail_eof("EOF while parsing a list");
    if (peek() == ',') {
      ++i_;
      first = false;
      continue;
    }
    if (peek() != ']') return fail_peek("expected `,` or `]`");
    ++i_;
    break;
  }
  leave();
  return true;
}

// Accepts an object with named fields in any order, or an array holding the fields by position;
// field(k) reads the value of fields[k] at the cursor.
bool RecordReader::record(std::span<const Field> fields, std::string_view name,
                          FnRef<bool(std::size_t)> field) {
  const std::size_t n = fields.size();
  const std::string expected = "struct " + std::string(name);
  skip_ws();
  if (eof()) return fail_eof("EOF while parsing a value");
  const char c = peek();
  if (c == '{') {
    if (!enter()) return false;
    ++i_;
    std::vector<bool> seen(n, false);
    bool first = true;
    for (;;) {
      skip_ws();
      if (eof()) return fail_eof("EOF while parsing an object");
      if (peek() == '}') {
        if (!first) return fail_peek("trailing comma");
        break;
      }
      if (peek() != '"') return fail_peek("key must be a string");
      std::string key;
      if (!quoted_string(key)) return false;
      std::size_t k = n;
      // The last field with a matching name wins, and an unknown key leaves k == n so that its
      // value is skipped.
      for (std::size_t j = 0; j < n; ++j)
        if (key == fields[j].name) k = j;
      // The duplicate is reported at the end of the repeated key, before its colon.
      if (k < n && seen[k]) return fail_at(std::string("duplicate field `") + fields[k].name + "`", i_);
      skip_ws();
      if (eof()) return fail_eof("EOF while parsing an object");
      if (peek() != ':') return fail_peek("expected `:`");
      ++i_;
      if (k < n) {
        seen[k] = true;
        if (!field(k)) return false;
      } else if (!skip_value()) {
        return false;
      }
      skip_ws();
      if (eof()) return fail_eof("EOF while parsing an object");
      if (peek() == ',') {
        ++i_;
        first = false;
        continue;
      }
      if (peek() != '}') return fail_peek("expected `,` or `}`");
      break;
    }
    // Both ways out of the loop stand at the closing brace.
    ++i_;  // the closing brace
    // Absent fields are allowed only when marked optional; the first required field missing in
    // field order is reported.
    for (std::size_t j = 0; j < n; ++j)
      if (!seen[j] && !fields[j].optional)
        return fail_at(std::string("missing field `") + fields[j].name + "`", i_);
    leave();
    return true;
  }
  if (c == '[') {
    if (!enter()) return false;
    ++i_;
    auto short_by = [&](std::size_t got) {
      return fail_at("invalid length " + std::to_string(got) + ", expected " + expected + " with " +
                         std::to_string(n) + " elements",
                     i_);
    };
    // The array form needs exactly n elements: with n = 3, "[1,2]" ends at k = 2 and reports
    // invalid length 2. With n = 0 the loop is skipped and "[]" succeeds.
    for (std::size_t k = 0; k < n; ++k) {
      skip_ws();
      if (eof()) return fail_eof("EOF while parsing a list");
      if (k > 0) {
        if (peek() == ']') {
          ++i_;
          return short_by(k);
        }
        if (peek() != ',') return fail_peek("expected `,` or `]`");
        ++i_;
        skip_ws();
        if (eof()) return fail_eof("EOF while parsing a value");
      }
      // An empty array reports length 0, while "]" right after a comma is a trailing comma.
      if (peek() == ']') {
        if (k > 0) return fail_peek("trailing comma");
        ++i_;
        return short_by(0);
      }
      if (!field(k)) return false;
    }
    skip_ws();
    if (eof()) return fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
      leave();
      return true;
    }
    // An array longer than n fails: with n = 3, "[1,2,3,4]" gives trailing characters and
    // "[1,2,3,]" gives trailing comma.
    if (peek() == ',') {
      ++i_;
      skip_ws();
      if (!eof() && peek() == ']') return fail_peek("trailing comma");
    }
    return fail_peek("trailing characters");
  }
  // Any other value is a type error naming "struct " and the record's name.
  return invalid_type(expected.c_str());
}

// ---- writer ---------------------------------------------------------------------------------

void RecordWriter::value_start() {
  // Writes a comma before every value except the first in a container and the value right after a
  // key.
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

RecordWriter& RecordWriter::begin_object() {
  value_start();
  out_.push_back('{');
  // Cleared after the opening bracket so that the first member gets no comma.
  need_comma_ = false;
  return *this;
}

RecordWriter& RecordWriter::end_object() {
  out_.push_back('}');
  // A closed container counts as a value, so a sibling after it gets a comma.
  need_comma_ = true;
  return *this;
}

RecordWriter& RecordWriter::begin_array() {
  value_start();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

RecordWriter& RecordWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

RecordWriter& RecordWriter::key(std::string_view name) {
  // The key is written as a string value, which places the comma, and need_comma_ is then cleared
  // so its value follows the colon directly.
  string(name);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

RecordWriter& RecordWriter::f64(double x) {
  // NaN and the infinities have no JSON form and are written as null.
  if (!std::isfinite(x)) return null();
  value_start();
  char buf[32];
  // 32 bytes hold the shortest form of any double.
  const auto r = std::to_chars(buf, buf + sizeof buf, x);  // shortest round-trip form
  out_.append(buf, r.ptr);
  return *this;
}

RecordWriter& RecordWriter::optional_f64(const std::optional<double>& x) {
  return x ? f64(*x) : null();
}

RecordWriter& RecordWriter::u64(std::uint64_t x) {
  value_start();
  out_ += std::to_string(x);
  return *this;
}

RecordWriter& RecordWriter::boolean(bool b) {
  value_start();
  out_ += b ? "true" : "false";
  return *this;
}

RecordWriter& RecordWriter::null() {
  value_start();
  out_ += "null";
  return *this;
}

// Bytes from 0x80 up are copied unchanged, so UTF-8 text passes through.
RecordWriter& RecordWriter::string(std::string_view s) {
  value_start();
  out_.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        if (c < 0x20) {
          static const char* digits = "0123456789abcdef";
          out_ += "\\u00";
          out_.push_back(digits[c >> 4]);
          out_.push_back(digits[c & 15]);
        } else {
          out_.push_back(ch);
        }
    }
  }
  out_.push_back('"');
  return *this;
}

RecordWriter& RecordWriter::f64_list(std::span<const double> xs) {
  begin_array();
  for (const double x : xs) {
    // Once a stop is seen, stopped_ stays set and stop_ is no longer ticked, so this list and any
    // later list write no further elements. The array is still closed, so the text stays well
    // formed.
    if (stopped_ || (stopped_ = stop_.tick(kJsonElementWork))) break;
    f64(x);
  }
  return end_array();
}

}  // namespace velk::json
