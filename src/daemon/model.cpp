#include "daemon/model.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace velk::daemon {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// ---- errors of this module's own file rules -------------------------------------------------

// A path that is not a regular file after following links (a FIFO, a device, a socket).
DaemonError os_error(const std::string& path, int code) {
  return DaemonError::io(path_display(path), OsError::from_errno(code));
}
DaemonError not_regular_file(const std::string& path) {
  return DaemonError::io(path_display(path), OsError::other("not a regular file"));
}
// A directory opens but cannot be read: the read's own error.
DaemonError directory_file(const std::string& path) { return os_error(path, EISDIR); }
DaemonError too_large(const std::string& path, std::uint64_t cap) {
  return DaemonError::io(path_display(path),
                         OsError::other("file is larger than " + std::to_string(cap) + " bytes"));
}
DaemonError not_utf8(const std::string& path) {
  return DaemonError::io(path_display(path), OsError::other("stream did not contain valid UTF-8"));
}

// Closes the descriptor on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading without ever blocking on a FIFO; returns its size.
std::expected<std::uint64_t, DaemonError> open_regular(const std::string& path, Fd& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(path, errno));
  out.fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(directory_file(path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file(path));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return static_cast<std::uint64_t>(st.st_size);
}

struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) velk::panic("SHA-256 init failed");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* p, std::size_t n) {
    if (n && EVP_DigestUpdate(ctx, p, n) != 1) velk::panic("SHA-256 update failed");
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1 || len != 32) velk::panic("SHA-256 final failed");
    static const char* digits = "0123456789abcdef";
    std::string out(64, '0');
    for (unsigned i = 0; i < 32; ++i) {
      out[2 * i] = digits[md[i] >> 4];
      out[2 * i + 1] = digits[md[i] & 15];
    }
    return out;
  }
};

}  // namespace

// ---- path text --------------------------------------------------------------------------

std::string path_display(std::string_view s) {
  // Each maximal ill-formed subsequence becomes one U+FFFD.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const velk::text::Utf8Step step = velk::text::utf8_step(s, i);
    if (step.ok)
      out.append(s.substr(i, step.len));
    else
      out += "\xEF\xBF\xBD";
    i += step.len;
  }
  return out;
}

std::string path_join(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

std::optional<std::string> path_parent(std::string_view p) {
  std::size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  p = p.substr(0, end);
  if (p.empty() || p == "/") return std::nullopt;
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::size_t cut = slash;
  while (cut > 0 && p[cut - 1] == '/') --cut;
  if (cut == 0) return std::string("/");
  std::string_view parent = p.substr(0, cut);
  // A trailing "." component is not part of the parent ("a/./b" -> "a").
  while (parent.size() >= 2 && parent.substr(parent.size() - 2) == "/.") {
    parent.remove_suffix(2);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  }
  return std::string(parent);
}

namespace {

struct Components {
  bool absolute = false;
  bool leading_dot = false;
  std::vector<std::string_view> parts;
};

Components components(std::string_view p) {
  Components c;
  c.absolute = !p.empty() && p.front() == '/';
  c.leading_dot = !c.absolute && (p == "." || p.starts_with("./"));
  std::size_t i = 0;
  while (i < p.size()) {
    const auto j = p.find('/', i);
    const auto part = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!part.empty() && part != ".") c.parts.push_back(part);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return c;
}

}  // namespace

bool path_equal(std::string_view a, std::string_view b) {
  const auto ca = components(a), cb = components(b);
  return ca.absolute == cb.absolute && ca.leading_dot == cb.leading_dot && ca.parts == cb.parts;
}

bool path_stays_inside(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return false;  // would name a different file
  const auto c = components(rel);
  if (c.absolute) return false;
  std::size_t depth = 0;
  for (auto part : c.parts) {
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

namespace {

// A ".." component may climb out through a symbolic link that lies inside the directory, so
// such a path must also resolve (its parent, following links) to a place inside `dir`.
bool resolves_inside(const std::string& dir, std::string_view rel) {
  bool has_dotdot = false;
  for (auto part : components(rel).parts) has_dotdot = has_dotdot || part == "..";
  if (!has_dotdot) return true;
  const std::string joined = path_join(dir, rel);
  const auto parent = path_parent(joined);
  char* rdir = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
  char* rpar = ::realpath(parent && !parent->empty() ? parent->c_str() : ".", nullptr);
  bool ok = true;  // unresolvable: the open or the metadata query reports it
  if (rdir && rpar) {
    const std::string d(rdir), q(rpar);
    ok = q == d || (q.size() > d.size() && q.starts_with(d) && (d == "/" || q[d.size()] == '/'));
  }
  std::free(rdir);
  std::free(rpar);
  return ok;
}

}  // namespace

// ---- digests ------------------------------------------------------------------------------

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

bool is_sha256_hex(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<FileDigest, DaemonError> sha256_file_bounded(const std::string& path,
                                                           std::uint64_t limit,
                                                           std::uint64_t* file_size) {
  Fd fd(-1);
  auto size = open_regular(path, fd);
  if (!size) return std::unexpected(size.error());
  if (file_size) *file_size = *size;
  const std::uint64_t stop = limit == kU64Max ? kU64Max : limit + 1;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[DIGEST_BUFFER_BYTES]());
  Sha256 h;
  std::uint64_t count = 0;
  while (count < stop) {
    const std::uint64_t want = std::min<std::uint64_t>(DIGEST_BUFFER_BYTES, stop - count);
    const ssize_t got = ::read(fd.fd, buf.get(), static_cast<std::size_t>(want));
    if (got < 0) return std::unexpected(os_error(path, errno));
    if (got == 0) break;
    h.update(buf.get(), static_cast<std::size_t>(got));
    const auto g = static_cast<std::uint64_t>(got);
    count = count > kU64Max - g ? kU64Max : count + g;
  }
  return FileDigest{h.hex(), count};
}

std::expected<FileDigest, DaemonError> sha256_file_with_size(const std::string& path) {
  return sha256_file_bounded(path, kU64Max, nullptr);
}

std::expected<std::string, DaemonError> read_file_capped(const std::string& path,
                                                          std::uint64_t cap) {
  Fd fd(-1);
  auto size = open_regular(path, fd);
  if (!size) return std::unexpected(size.error());
  if (*size > cap) return std::unexpected(too_large(path, cap));
  // Sized from fstat plus one byte, so a file that grew meanwhile is noticed and grown into.
  std::string out;
  std::size_t len = 0;
  std::size_t capacity = static_cast<std::size_t>(*size) + 1;
  auto grow = [&](std::size_t c) {
    out.resize_and_overwrite(c, [&](char*, std::size_t) { return c; });
  };
  grow(capacity);
  for (;;) {
    if (len == capacity) {
      if (capacity > cap) return std::unexpected(too_large(path, cap));
      capacity = static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, capacity * 2ull));
      grow(capacity);
    }
    const ssize_t got = ::read(fd.fd, out.data() + len, capacity - len);
    if (got < 0) return std::unexpected(os_error(path, errno));
    if (got == 0) break;
    len += static_cast<std::size_t>(got);
  }
  if (len > cap) return std::unexpected(too_large(path, cap));
  out.resize(len);
  return out;
}

// ---- the manifest's typed JSON reader -----------------------------------------------------

namespace {

// Debug form of a string inside reader messages: quoted, with backslash escapes.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* digits = "0123456789abcdef";
          out += "\\u{";
          if (c >= 16) out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 15]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

class ManifestReader {
 public:
  explicit ManifestReader(std::string_view s) : s_(s) {}

  std::expected<ModelManifest, std::string> run() {
    ModelManifest m;
    if (!manifest(m)) return std::unexpected(err_);
    skip_ws();
    if (i_ < s_.size()) return std::unexpected(fault_peek("trailing characters"));
    return m;
  }

 private:
  static constexpr int kMaxDepth = 128;

  struct Number {
    enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  // " at line L column C" for the first `count` bytes of the input.
  std::string where(std::size_t count) const {
    std::size_t line = 1, start = 0;
    for (std::size_t k = 0; k < count && k < s_.size(); ++k)
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    return " at line " + std::to_string(line) + " column " + std::to_string(count - start);
  }
  bool fail_at(std::string msg, std::size_t count) {
    if (err_.empty()) err_ = std::move(msg) + where(count);
    return false;
  }
  // The fault lies at the next byte (or the end of the input).
  std::string fault_peek(const std::string& msg) const {
    return msg + where(std::min(i_ + 1, s_.size()));
  }
  bool fail_peek(const std::string& msg) {
    if (err_.empty()) err_ = fault_peek(msg);
    return false;
  }
  bool fail_eof(const char* msg) { return fail_at(msg, s_.size()); }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  bool enter() {
    if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
    return true;
  }
  void leave() { --depth_; }

  // ---- scalars ----

  bool hex4(std::uint32_t& out) {
    out = 0;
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
  static void put_utf8(std::string& out, std::uint32_t cp) {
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

  // At the opening quote.
  bool string(std::string& out) {
    ++i_;
    out.clear();
    for (;;) {
      if (eof()) return fail_eof("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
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
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", i_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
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

  bool literal(const char* word) {
    for (const char* w = word; *w; ++w) {
      if (eof()) return fail_eof("EOF while parsing a value");
      if (s_[i_] != *w) return fail_peek("expected ident");
      ++i_;
    }
    return true;
  }

  bool digits_at(std::size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  bool number(Number& n) {
    const std::size_t start = i_;
    const bool neg = s_[i_] == '-';
    if (neg) ++i_;
    if (eof()) return fail_eof("EOF while parsing a value");
    if (!digits_at(i_)) return fail_peek("invalid number");
    if (s_[i_] == '0') {
      ++i_;
      if (digits_at(i_)) return fail_peek("invalid number");
    } else {
      while (digits_at(i_)) ++i_;
    }
    const std::size_t int_end = i_;
    bool is_float = false, neg_exp = false;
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
        if (u == 0) {  // "-0" reads as the float -0.0, as the reader does
          n.kind = Number::Kind::Float;
          n.f = -0.0;
          return true;
        }
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          n.kind = Number::Kind::Negative;
          n.i = static_cast<std::int64_t>(0 - u);
          return true;
        }
      }
      // Too large for a 64-bit integer: read as a float, as the reader does.
    }
    double f = 0;
    auto r = std::from_chars(s_.data() + start, s_.data() + i_, f);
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
  bool unexpected(std::string& what, bool& compound) {
    compound = false;
    if (eof()) return fail_eof("EOF while parsing a value");
    const char c = peek();
    switch (c) {
      case '[': compound = true; what = "sequence"; return true;
      case '{': compound = true; what = "map"; return true;
      case '"': {
        std::string s;
        if (!string(s)) return false;
        what = "string " + debug_string(s);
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
  bool invalid_type(const char* expected) {
    std::string what;
    bool compound;
    const std::size_t at = i_;
    if (!unexpected(what, compound)) return false;
    const std::string msg = "invalid type: " + what + ", expected " + expected;
    return compound ? fail_at(msg, at + 1) : fail_at(msg, i_);
  }

  bool unsigned_field(std::uint64_t max, const char* expected, std::uint64_t& out) {
    skip_ws();
    if (eof()) return fail_eof("EOF while parsing a value");
    const char c = peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(expected);
    Number n;
    if (!number(n)) return false;
    switch (n.kind) {
      case Number::Kind::Unsigned:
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

  bool string_field(std::string& out) {
    skip_ws();
    if (eof()) return fail_eof("EOF while parsing a value");
    if (peek() != '"') return invalid_type("a string");
    return string(out);
  }

  // Any JSON value, discarded.
  bool skip_value() {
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
      if (peek() == close) {
        ++i_;
        leave();
        return true;
      }
      for (;;) {
        skip_ws();
        if (eof()) return fail_eof(eof_msg);
        if (c == '{') {
          if (peek() != '"') return fail_peek("key must be a string");
          std::string key;
          if (!string(key)) return false;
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

  // ---- records ----

  // Runs `field(k)` for each declared field of a record given as an object or an array.
  // `names` lists the declared keys in order.
  template <std::size_t N, class F>
  bool record(const char* const (&names)[N], const char* expected, const char* struct_name,
              F&& field) {
    skip_ws();
    if (eof()) return fail_eof("EOF while parsing a value");
    const char c = peek();
    if (c == '{') {
      if (!enter()) return false;
      ++i_;
      bool seen[N] = {};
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
        if (!string(key)) return false;
        std::size_t k = N;
        for (std::size_t j = 0; j < N; ++j)
          if (key == names[j]) k = j;
        if (k < N && seen[k]) return fail_at(std::string("duplicate field `") + names[k] + "`", i_);
        skip_ws();
        if (eof()) return fail_eof("EOF while parsing an object");
        if (peek() != ':') return fail_peek("expected `:`");
        ++i_;
        if (k < N) {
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
      ++i_;  // the closing brace
      for (std::size_t j = 0; j < N; ++j)
        if (!seen[j]) return fail_at(std::string("missing field `") + names[j] + "`", i_);
      leave();
      return true;
    }
    if (c == '[') {
      if (!enter()) return false;
      ++i_;
      for (std::size_t k = 0; k < N; ++k) {
        skip_ws();
        if (eof()) return fail_eof("EOF while parsing a list");
        if (k > 0) {
          if (peek() == ']') {
            ++i_;
            return fail_at("invalid length " + std::to_string(k) + ", expected " + struct_name +
                               " with " + std::to_string(N) + " elements",
                           i_);
          }
          if (peek() != ',') return fail_peek("expected `,` or `]`");
          ++i_;
          skip_ws();
          if (eof()) return fail_eof("EOF while parsing a value");
        }
        if (peek() == ']') {
          if (k > 0) return fail_peek("trailing comma");
          ++i_;
          return fail_at("invalid length 0, expected " + std::string(struct_name) + " with " +
                             std::to_string(N) + " elements",
                         i_);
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
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (!eof() && peek() == ']') return fail_peek("trailing comma");
      }
      return fail_peek("trailing characters");
    }
    return invalid_type(expected);
  }

  bool entry(ManifestEntry& e) {
    static const char* const names[] = {"path", "bytes", "sha256"};
    return record(names, "struct ManifestEntry", "struct ManifestEntry", [&](std::size_t k) {
      switch (k) {
        case 0: return string_field(e.path);
        case 1: return unsigned_field(kU64Max, "u64", e.bytes);
        default: return string_field(e.sha256);
      }
    });
  }

  bool files(std::vector<ManifestEntry>& out) {
    out.clear();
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
        if (!first) return fail_peek("trailing comma");
        ++i_;
        break;
      }
      ManifestEntry e;
      if (!entry(e)) return false;
      out.push_back(std::move(e));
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

  bool manifest(ModelManifest& m) {
    static const char* const names[] = {"schema_version", "description", "files"};
    return record(names, "struct ModelManifest", "struct ModelManifest", [&](std::size_t k) {
      switch (k) {
        case 0: {
          std::uint64_t v = 0;
          if (!unsigned_field(std::numeric_limits<std::uint32_t>::max(), "u32", v)) return false;
          m.schema_version = static_cast<std::uint32_t>(v);
          return true;
        }
        case 1: return string_field(m.description);
        default: return files(m.files);
      }
    });
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string err_;
};

}  // namespace

std::expected<ModelManifest, std::string> parse_manifest_json(std::string_view text) {
  return ManifestReader(text).run();
}

std::expected<ModelManifest, DaemonError> ModelManifest::from_json(std::string_view text,
                                                                   const std::string& display_path) {
  auto m = parse_manifest_json(text);
  if (!m) return std::unexpected(DaemonError::invalid_manifest(display_path, m.error()));
  if (m->files.empty()) return std::unexpected(DaemonError::empty_manifest(display_path));
  return std::move(*m);
}

// ---- directory verification -------------------------------------------------------------

namespace {

DaemonError escaping_entry(const std::string& manifest_display, const std::string& entry) {
  return DaemonError::invalid_manifest(
      manifest_display,
      "file `" + path_display(entry) + "` is not a relative path inside the model directory");
}

}  // namespace

std::expected<std::vector<VerifiedFile>, DaemonError> verify_model_manifest(
    const std::string& models_dir) {
  const std::string manifest_path = path_join(models_dir, MODEL_MANIFEST_FILE_NAME);
  auto text = read_file_capped(manifest_path, MANIFEST_SIZE_CAP);
  if (!text) return std::unexpected(text.error());
  if (!velk::text::valid_utf8(*text)) return std::unexpected(not_utf8(manifest_path));
  const std::string manifest_display = path_display(manifest_path);
  auto manifest = ModelManifest::from_json(*text, manifest_display);
  if (!manifest) return std::unexpected(manifest.error());

  std::vector<VerifiedFile> out;
  out.reserve(manifest->files.size());
  for (const auto& e : manifest->files) {
    if (!path_stays_inside(e.path) || !resolves_inside(models_dir, e.path))
      return std::unexpected(escaping_entry(manifest_display, e.path));
    const std::string file = path_join(models_dir, e.path);
    if (!is_sha256_hex(e.sha256)) return std::unexpected(DaemonError::invalid_digest(e.sha256));
    std::uint64_t file_size = 0;
    auto digest = sha256_file_bounded(file, e.bytes, &file_size);
    if (!digest) return std::unexpected(digest.error());
    // Reading stopped one byte past the declared size: the file is longer than listed.
    if (digest->bytes > e.bytes)
      return std::unexpected(DaemonError::size_mismatch(path_display(file), e.bytes,
                                                        std::max(file_size, digest->bytes)));
    if (digest->sha256 != e.sha256)
      return std::unexpected(DaemonError::digest_mismatch(path_display(file), e.sha256, digest->sha256));
    if (digest->bytes != e.bytes)
      return std::unexpected(DaemonError::size_mismatch(path_display(file), e.bytes, digest->bytes));
    out.push_back({file, digest->sha256, digest->bytes});
  }
  return out;
}

// ---- controller contract -----------------------------------------------------------------

std::expected<void, DaemonError> validate_tensor(const TensorSpec& spec, const char* kind,
                                                 const char* expected_name,
                                                 std::int64_t expected_width) {
  if (spec.name != expected_name)
    return std::unexpected(DaemonError::tensor_name(kind, expected_name, spec.name));
  if (spec.elem_type != 1) return std::unexpected(DaemonError::element_type(kind, spec.name, spec.elem_type, 1));
  const std::uint64_t rank = spec.has_shape ? spec.shape.size() : 0;
  if (rank != 2) return std::unexpected(DaemonError::tensor_rank(kind, spec.name, rank, 2));
  const Dim& d0 = spec.shape[0];
  const bool batch_ok = d0.kind == Dim::Kind::Symbolic || (d0.kind == Dim::Kind::Fixed && d0.value > 0);
  if (!batch_ok)
    return std::unexpected(DaemonError::tensor_dim(kind, spec.name, 0, d0,
                                                   "a symbolic batch axis or a positive extent"));
  const Dim& d1 = spec.shape[1];
  if (!(d1.kind == Dim::Kind::Fixed && d1.value == expected_width))
    return std::unexpected(
        DaemonError::tensor_dim(kind, spec.name, 1, d1, std::to_string(expected_width)));
  return {};
}

namespace {

}  // namespace

std::string UnsafeLocation::message() const {
  return "model `" + model + "` references external data file `" + location +
         "`, which is not a relative path inside the model's directory";
}

std::string error_message(const ControllerError& e) {
  return std::visit([](const auto& x) { return x.message(); }, e);
}

std::expected<OnnxModelInfo, DaemonError> inspect_onnx_file(const std::string& path) {
  auto bytes = read_file_capped(path, MODEL_SIZE_CAP);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_onnx_bytes(*bytes);
}

std::expected<ControllerModel, ControllerError> validate_controller_model(
    const std::string& path, const std::optional<std::string>& expected_sha256) {
  if (expected_sha256 && !is_sha256_hex(*expected_sha256))
    return std::unexpected(DaemonError::invalid_digest(*expected_sha256));
  auto bytes = read_file_capped(path, MODEL_SIZE_CAP);
  if (!bytes) return std::unexpected(bytes.error());
  std::string digest = sha256_hex(*bytes);
  if (expected_sha256 && *expected_sha256 != digest)
    return std::unexpected(DaemonError::digest_mismatch(path_display(path), *expected_sha256, digest));
  auto info = inspect_onnx_bytes(*bytes);
  if (!info) return std::unexpected(info.error());
  bytes->clear();
  bytes->shrink_to_fit();

  const std::string dir = path_parent(path).value_or(".");
  std::vector<std::string> external;
  for (const auto& loc : info->external_data_files) {
    if (!path_stays_inside(loc) || !resolves_inside(dir, loc))
      return std::unexpected(UnsafeLocation{path_display(path), path_display(loc)});
    std::string joined = path_join(dir, loc);
    struct stat st {};
    if (::stat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(DaemonError::missing_external_data(path_display(path), path_display(joined)));
    external.push_back(std::move(joined));
  }
  if (info->inputs.size() != 1) return std::unexpected(DaemonError::graph_arity(info->inputs.size(), "input", 1));
  if (info->outputs.size() != 1)
    return std::unexpected(DaemonError::graph_arity(info->outputs.size(), "output", 1));
  if (auto r = validate_tensor(info->inputs[0], "input", CONTROLLER_INPUT_NAME, CONTROLLER_STATE_DIM); !r)
    return std::unexpected(r.error());
  if (auto r = validate_tensor(info->outputs[0], "output", CONTROLLER_OUTPUT_NAME, CONTROLLER_CONTROL_DIM); !r)
    return std::unexpected(r.error());
  return ControllerModel{path, std::move(digest), std::move(external), std::move(*info)};
}

}  // namespace velk::daemon
