/*
 * Reads model files under size caps, checks the files a manifest lists against their declared
 * sizes and SHA-256 digests, and checks a controller ONNX model against its fixed input and output
 * contract. Every file is opened by open_regular, which refuses anything but a regular file, then
 * read or hashed in bounded pieces with an InterruptCounter tick before each piece, so a long read
 * can be stopped. The path helpers keep manifest entries and external-data locations inside their
 * directory, first by text and then, for paths with "..", by resolving links. Each check returns
 * the first failure as an error.
 */
#include "daemon/model.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "base/interrupt.hpp"
#include "base/json_record.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"

namespace velk::daemon {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// ---- errors of this module's own file rules -------------------------------------------------

// A path that is not a regular file after following links (a FIFO, a device, a socket).
DaemonError os_error(const std::string& path, int code) {
  // Paths in messages go through path_display, so bytes that are not valid UTF-8 show as U+FFFD.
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
  // -1 means no descriptor; open_regular stores the descriptor before its checks, so a rejected
  // file is still closed.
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
  // O_NONBLOCK keeps the open of a FIFO with no writer from hanging; it is cleared again once
  // fstat shows a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(path, errno));
  out.fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(directory_file(path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file(path));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The size is fstat's at open time; the file may still change, which the readers allow for.
  return static_cast<std::uint64_t>(st.st_size);
}

// Wraps an OpenSSL digest context; any OpenSSL failure panics instead of returning an error, and
// hex() finalizes the context.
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
    // Two lowercase digits per byte, high nibble first: byte 0xa3 becomes "a3".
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
  // The output can grow, since one bad byte becomes the three-byte U+FFFD.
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
  // An absolute rel replaces base: ("m", "/x") gives "/x"; an empty base returns rel unchanged,
  // and a separator is added only when base lacks one.
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

// Parent by text alone: "a/b/" gives "a", "a//b" gives "a", "/a" gives "/", "b" gives an empty
// string, and "" or "/" gives nullopt.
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

// Splits on '/', dropping empty and "." parts but keeping "..", so "a//./b" yields a and b;
// leading_dot keeps "./a" distinct from "a" in path_equal.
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

// Text-only check: depth counts components below the base, and a ".." at depth 0 would climb above
// it, so "a/../b" passes and "a/../../b" fails.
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
  // Without "..", the text check already suffices.
  if (!has_dotdot) return true;
  const std::string joined = path_join(dir, rel);
  const auto parent = path_parent(joined);
  // Both realpath results are heap strings freed below; an empty dir or parent stands for ".".
  char* rdir = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
  char* rpar = ::realpath(parent && !parent->empty() ? parent->c_str() : ".", nullptr);
  bool ok = true;  // unresolvable: the open or the metadata query reports it
  if (rdir && rpar) {
    const std::string d(rdir), q(rpar);
    // Prefix match on a separator boundary: with d "/srv/m", "/srv/m/sub" is inside but "/srv/mx"
    // is not; d "/" already ends in one.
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

namespace {

// sha256_hex asking the interrupt probe between pieces of DIGEST_BUFFER_BYTES.
std::optional<std::string> sha256_hex_asking(std::string_view bytes) {
  Sha256 h;
  InterruptCounter stop;
  // Pieces of DIGEST_BUFFER_BYTES, the last one shorter; the probe is asked before each piece is
  // hashed.
  for (std::size_t p = 0; p < bytes.size(); p += DIGEST_BUFFER_BYTES) {
    const std::size_t len = std::min(DIGEST_BUFFER_BYTES, bytes.size() - p);
    if (stop.tick(len)) return std::nullopt;
    h.update(bytes.data() + p, len);
  }
  return h.hex();
}

}  // namespace

// Only lowercase digits are accepted, the form hex() produces, so digests compare as plain
// strings.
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
  // The fstat size, which can differ from the bytes actually read.
  if (file_size) *file_size = *size;
  // Reading stops at limit + 1 bytes, enough to show that a file is longer than declared without
  // reading all of it; e.g. limit 100 stops at 101. kU64Max means no limit, since adding one would
  // wrap to zero.
  const std::uint64_t stop = limit == kU64Max ? kU64Max : limit + 1;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[DIGEST_BUFFER_BYTES]());
  Sha256 h;
  std::uint64_t count = 0;
  InterruptCounter interrupt;
  while (count < stop) {
    const std::uint64_t want = std::min<std::uint64_t>(DIGEST_BUFFER_BYTES, stop - count);
    const ssize_t got = ::read(fd.fd, buf.get(), static_cast<std::size_t>(want));
    if (got < 0) return std::unexpected(os_error(path, errno));
    if (got == 0) break;
    // A byte read and digested is about one interrupt unit.
    if (interrupt.tick(static_cast<std::uint64_t>(got))) return std::unexpected(DaemonError::interrupted());
    h.update(buf.get(), static_cast<std::size_t>(got));
    const auto g = static_cast<std::uint64_t>(got);
    // Saturating add, so count never wraps.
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
  // e.g. size 10: capacity 11, one read of 10, then a read of 0 ends the loop.
  std::size_t capacity = static_cast<std::size_t>(*size) + 1;
  auto grow = [&](std::size_t c) {
    // resize_and_overwrite grows without zero-filling; bytes past len are never exposed because
    // the string is cut to len at the end.
    out.resize_and_overwrite(c, [&](char*, std::size_t) { return c; });
  };
  grow(capacity);
  // Read in pieces, asking the interrupt probe between them (a byte read is about one unit).
  constexpr std::size_t kReadPiece = std::size_t{1} << 22;
  InterruptCounter stop;
  for (;;) {
    if (len == capacity) {
      if (capacity > cap) return std::unexpected(too_large(path, cap));
      // Doubles up to cap + 1, so at most one byte past cap is read before the file is rejected;
      // e.g. cap 100 from capacity 11 goes 22, 44, 88, 101.
      capacity = static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, capacity * 2ull));
      grow(capacity);
    }
    if (stop.tick(std::min(kReadPiece, capacity - len))) return std::unexpected(DaemonError::interrupted());
    const ssize_t got = ::read(fd.fd, out.data() + len, std::min(kReadPiece, capacity - len));
    if (got < 0) return std::unexpected(os_error(path, errno));
    if (got == 0) break;
    len += static_cast<std::size_t>(got);
  }
  if (len > cap) return std::unexpected(too_large(path, cap));
  out.resize(len);
  return out;
}

// ---- the manifest's typed records ----------------------------------------------------------

namespace {

bool read_entry(json::RecordReader& r, ManifestEntry& e) {
  static constexpr json::Field fields[] = {{"path"}, {"bytes"}, {"sha256"}};
  // The callback gets the index into fields: 0 path, 1 bytes, 2 sha256.
  return r.record(fields, "ManifestEntry", [&](std::size_t k) {
    switch (k) {
      case 0: return r.string(e.path);
      case 1: return r.u64(e.bytes);
      default: return r.string(e.sha256);
    }
  });
}

bool read_manifest(json::RecordReader& r, ModelManifest& m) {
  static constexpr json::Field fields[] = {{"schema_version"}, {"description"}, {"files"}};
  return r.record(fields, "ModelManifest", [&](std::size_t k) {
    switch (k) {
      case 0: return r.u32(m.schema_version);
      case 1: return r.string(m.description);
      default: return r.list(m.files, [&](ManifestEntry& e) { return read_entry(r, e); });
    }
  });
}

}  // namespace

std::expected<ModelManifest, std::string> parse_manifest_json(std::string_view text) {
  return json::read_whole<ModelManifest>(text, read_manifest);
}

std::expected<ModelManifest, DaemonError> ModelManifest::from_json(std::string_view text,
                                                                   const std::string& display_path) {
  auto m = parse_manifest_json(text);
  if (!m) return std::unexpected(DaemonError::invalid_manifest(display_path, m.error()));
  // A manifest that parses but lists no files is its own error.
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
  // UTF-8 is checked before parsing, so invalid bytes get a file error rather than a manifest
  // error.
  if (!velk::text::valid_utf8(*text)) return std::unexpected(not_utf8(manifest_path));
  const std::string manifest_display = path_display(manifest_path);
  auto manifest = ModelManifest::from_json(*text, manifest_display);
  if (!manifest) return std::unexpected(manifest.error());

  std::vector<VerifiedFile> out;
  out.reserve(manifest->files.size());
  for (const auto& e : manifest->files) {
    // Each entry's path is checked before any file is opened, by text and then through links.
    if (!path_stays_inside(e.path) || !resolves_inside(models_dir, e.path))
      return std::unexpected(escaping_entry(manifest_display, e.path));
    const std::string file = path_join(models_dir, e.path);
    // The digest's form is checked before reading, so a malformed entry costs no I/O.
    if (!is_sha256_hex(e.sha256)) return std::unexpected(DaemonError::invalid_digest(e.sha256));
    std::uint64_t file_size = 0;
    auto digest = sha256_file_bounded(file, e.bytes, &file_size);
    if (!digest) return std::unexpected(digest.error());
    // Reading stopped one byte past the declared size: the file is longer than listed.
    if (digest->bytes > e.bytes)
      return std::unexpected(DaemonError::size_mismatch(path_display(file), e.bytes,
                                                        std::max(file_size, digest->bytes)));
    // A file shorter than declared reaches this digest comparison before the size check below.
    if (digest->sha256 != e.sha256)
      return std::unexpected(DaemonError::digest_mismatch(path_display(file), e.sha256, digest->sha256));
    if (digest->bytes != e.bytes)
      return std::unexpected(DaemonError::size_mismatch(path_display(file), e.bytes, digest->bytes));
    // The first failing entry ends verification; results come back only when every entry passes.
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
  // Checks run name, element type, rank, batch axis, then width; only element type 1 is accepted.
  if (spec.elem_type != 1) return std::unexpected(DaemonError::element_type(kind, spec.name, spec.elem_type, 1));
  // A tensor without a shape counts as rank 0.
  const std::uint64_t rank = spec.has_shape ? spec.shape.size() : 0;
  if (rank != 2) return std::unexpected(DaemonError::tensor_rank(kind, spec.name, rank, 2));
  const Dim& d0 = spec.shape[0];
  // An unknown batch extent, or a zero or negative fixed one, is rejected.
  const bool batch_ok = d0.kind == Dim::Kind::Symbolic || (d0.kind == Dim::Kind::Fixed && d0.value > 0);
  if (!batch_ok)
    return std::unexpected(DaemonError::tensor_dim(kind, spec.name, 0, d0,
                                                   "a symbolic batch axis or a positive extent"));
  const Dim& d1 = spec.shape[1];
  // The width must be fixed and equal: symbolic or unknown widths fail too.
  if (!(d1.kind == Dim::Kind::Fixed && d1.value == expected_width))
    return std::unexpected(
        DaemonError::tensor_dim(kind, spec.name, 1, d1, std::to_string(expected_width)));
  return {};
}

std::string UnsafeLocation::message() const {
  return "model `" + model + "` references external data file `" + location +
         "`, which is not a relative path inside the model's directory";
}

std::string error_message(const ControllerError& e) {
  // Calls the message() of whichever alternative the error holds.
  return std::visit([](const auto& x) { return x.message(); }, e);
}

std::expected<OnnxModelInfo, DaemonError> inspect_onnx_file(const std::string& path) {
  // The whole file is read under MODEL_SIZE_CAP and parsed from memory.
  auto bytes = read_file_capped(path, MODEL_SIZE_CAP);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_onnx_bytes(*bytes);
}

std::expected<ControllerModel, ControllerError> validate_controller_model(
    const std::string& path, const std::optional<std::string>& expected_sha256) {
  // The expected digest's form is checked before any read.
  if (expected_sha256 && !is_sha256_hex(*expected_sha256))
    return std::unexpected(DaemonError::invalid_digest(*expected_sha256));
  auto bytes = read_file_capped(path, MODEL_SIZE_CAP);
  if (!bytes) return std::unexpected(bytes.error());
  // Hashing the same bytes that are parsed below means the digest and the inspected content come
  // from one read of the file.
  auto digested = sha256_hex_asking(*bytes);
  if (!digested) return std::unexpected(DaemonError::interrupted());
  std::string digest = std::move(*digested);
  if (expected_sha256 && *expected_sha256 != digest)
    return std::unexpected(DaemonError::digest_mismatch(path_display(path), *expected_sha256, digest));
  auto info = inspect_onnx_bytes(*bytes);
  if (!info) return std::unexpected(info.error());
  // The buffer is released before the external-data checks.
  bytes->clear();
  bytes->shrink_to_fit();

  // nullopt, for a path of "" or "/", falls back to "."; a bare file name gives an empty dir, so
  // locations join as given.
  const std::string dir = path_parent(path).value_or(".");
  std::vector<std::string> external;
  for (const auto& loc : info->external_data_files) {
    if (!path_stays_inside(loc) || !resolves_inside(dir, loc))
      return std::unexpected(UnsafeLocation{path_display(path), path_display(loc)});
    std::string joined = path_join(dir, loc);
    struct stat st {};
    // stat follows links; the target must exist and be a regular file, but its contents are not
    // checked.
    if (::stat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(DaemonError::missing_external_data(path_display(path), path_display(joined)));
    external.push_back(std::move(joined));
  }
  if (info->inputs.size() != 1) return std::unexpected(DaemonError::graph_arity(info->inputs.size(), "input", 1));
  if (info->outputs.size() != 1)
    return std::unexpected(DaemonError::graph_arity(info->outputs.size(), "output", 1));
  // The input must have width STATE_DIM and the output CONTROL_DIM, each with its own fixed name.
  if (auto r = validate_tensor(info->inputs[0], "input", CONTROLLER_INPUT_NAME,
                              static_cast<std::int64_t>(STATE_DIM));
      !r)
    return std::unexpected(r.error());
  if (auto r = validate_tensor(info->outputs[0], "output", CONTROLLER_OUTPUT_NAME,
                              static_cast<std::int64_t>(CONTROL_DIM));
      !r)
    return std::unexpected(r.error());
  // Carries the path, digest, joined external-data paths and the inspected graph.
  return ControllerModel{path, std::move(digest), std::move(external), std::move(*info)};
}

}  // namespace velk::daemon
