#include "base/memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "base/interrupt.hpp"
#include "base/text.hpp"

namespace velk {

namespace {

// "26843545600 bytes (25 GiB)": the exact count, then from 1 KiB on the count in the largest
// binary unit that keeps it at 1 or more, to one decimal.
std::string bytes_text(std::size_t bytes) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::string out = std::to_string(bytes) + " bytes";
  if (bytes < 1024) return out;
  auto tenths = [](double x) { return std::round(x * 10.0) / 10.0; };
  double scaled = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  for (; tenths(scaled) >= 1024.0 && unit + 1 < std::size(units); ++unit) scaled /= 1024.0;
  return out + " (" + text::num(tenths(scaled)) + " " + units[unit] + ")";
}

// The whole of a small system file (the kernel's text files under /proc and /sys), or nullopt
// when it cannot be read. Plain open/read: these files are generated on each read.
std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

std::optional<std::size_t> parse_count(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// The value of `key` in a "key value" or "key: value kB" listing (memory.stat, /proc/meminfo).
std::optional<std::size_t> listed(std::string_view text, std::string_view key) {
  for (std::string_view line : split(text, '\n')) {
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    if (line.starts_with(":")) line.remove_prefix(1);
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
    return parse_count(line);
  }
  return std::nullopt;
}

std::optional<std::size_t> meminfo_available() {
  const auto text = read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  const auto kib = listed(*text, "MemAvailable");
  std::size_t bytes;
  if (!kib || __builtin_mul_overflow(*kib, std::size_t{1024}, &bytes)) return std::nullopt;
  return bytes;
}

// One cgroup hierarchy's files for the memory controller.
struct CgroupFiles {
  const char* limit;
  const char* usage;
  const char* inactive_file;  // the key in memory.stat
};
constexpr CgroupFiles kCgroupV2{"memory.max", "memory.current", "inactive_file"};
constexpr CgroupFiles kCgroupV1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

// Whether the cgroup `path` lies in the subtree `root`: equal to it or below it, compared by whole
// path components ("/box" holds "/box/job" but not "/boxer").
bool cgroup_within(std::string_view path, std::string_view root) {
  if (root == "/" || path == root) return true;
  if (root.ends_with('/')) root.remove_suffix(1);
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The directory of the process's cgroup `path` in the hierarchy mounted as `fstype` (with
// `option` among its super options for v1): the mount point joined with the path below the
// mount's root. Only a mount whose root holds the path shows the process's cgroup; of several,
// the one with the shortest root, which shows the most of its ancestors (their limits count too).
std::optional<std::string> cgroup_dir(std::string_view mountinfo, std::string_view fstype, std::string_view option,
                                      std::string_view path, std::string* mount_point) {
  std::optional<std::string_view> best_root, best_point;
  for (std::string_view line : split(mountinfo, '\n')) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto head = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3 || tail[0] != fstype) continue;
    if (!option.empty()) {
      const auto options = split(tail[2], ',');
      if (std::find(options.begin(), options.end(), option) == options.end()) continue;
    }
    const std::string_view root = head[3];
    if (!cgroup_within(path, root)) continue;
    if (!best_root || root.size() < best_root->size()) {
      best_root = root;
      best_point = head[4];
    }
  }
  if (!best_root) return std::nullopt;
  std::string_view below = path;
  if (*best_root != "/") below.remove_prefix(std::min(below.size(), best_root->size()));
  *mount_point = std::string(*best_point);
  std::string dir = *mount_point;
  if (!below.empty() && below != "/") {
    if (below.front() != '/') dir += '/';
    dir += below;
  }
  return dir;
}

// The smallest limit less usage over `dir` and its ancestors up to the mount point, where set.
std::optional<std::size_t> cgroup_headroom(std::string dir, const std::string& mount_point, const CgroupFiles& f) {
  std::optional<std::size_t> best;
  while (true) {
    const auto limit_text = read_file(dir + "/" + f.limit);
    if (const auto limit = limit_text ? parse_count(*limit_text) : std::nullopt) {  // "max": no limit
      std::size_t used = 0;
      if (const auto usage = read_file(dir + "/" + f.usage)) used = parse_count(*usage).value_or(0);
      if (const auto stat = read_file(dir + "/memory.stat"))
        used -= std::min(used, listed(*stat, f.inactive_file).value_or(0));
      const std::size_t room = *limit > used ? *limit - used : 0;
      best = best ? std::min(*best, room) : room;
    }
    if (dir.size() <= mount_point.size()) return best;
    dir.resize(dir.rfind('/'));
    if (dir.size() < mount_point.size()) return best;
  }
}

std::optional<std::size_t> cgroups_available() {
  const auto cgroups = read_file("/proc/self/cgroup");
  if (!cgroups) return std::nullopt;
  std::optional<std::string> mountinfo;
  std::optional<std::size_t> best;
  for (std::string_view line : split(*cgroups, '\n')) {
    const auto fields = split(line, ':');  // "id:controllers:path"
    if (fields.size() < 3) continue;
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    const bool v2 = fields[0] == "0" && fields[1].empty();
    const auto controllers = split(fields[1], ',');
    const bool v1 = std::find(controllers.begin(), controllers.end(), "memory") != controllers.end();
    if (!v2 && !v1) continue;
    if (!mountinfo && !(mountinfo = read_file("/proc/self/mountinfo"))) return std::nullopt;
    std::string mount_point;
    const auto dir = v2 ? cgroup_dir(*mountinfo, "cgroup2", {}, path, &mount_point)
                        : cgroup_dir(*mountinfo, "cgroup", "memory", path, &mount_point);
    if (!dir) continue;
    if (const auto room = cgroup_headroom(*dir, mount_point, v2 ? kCgroupV2 : kCgroupV1))
      best = best ? std::min(*best, *room) : *room;
  }
  return best;
}

}  // namespace

std::string memory_situation() {
  const auto memory = physical_memory();
  const auto available = available_memory();
  if (available && memory) return ": this machine has " + bytes_text(*available) + " available of " + bytes_text(*memory) + " of physical memory";
  if (memory) return ": this machine has " + bytes_text(*memory) + " of physical memory";
  if (available) return ": this machine has " + bytes_text(*available) + " available";
  return {};
}

MemoryRefusal::MemoryRefusal(std::optional<std::size_t> requested) {
  message_ = requested ? "cannot allocate " + bytes_text(*requested)
                       : "cannot allocate more than " + std::to_string(std::numeric_limits<std::size_t>::max()) + " bytes";
  message_ += memory_situation();
}

std::optional<std::size_t> physical_memory() {
  // Asking costs a system call (sysinfo), and the answer does not change while the process runs.
  static const std::optional<std::size_t> memory = []() -> std::optional<std::size_t> {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::nullopt;
    std::size_t bytes;
    if (__builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page), &bytes))
      return std::numeric_limits<std::size_t>::max();
    return bytes;
  }();
  return memory;
}

std::optional<std::size_t> available_memory() {
  const auto meminfo = meminfo_available();
  const auto cgroups = cgroups_available();
  if (meminfo && cgroups) return std::min(*meminfo, *cgroups);
  return meminfo ? meminfo : cgroups;
}

namespace memory_detail {

std::atomic<std::size_t> small_request_bytes{0};

bool fits_in_memory(std::size_t bytes) {
  const auto memory = physical_memory();
  if (memory && bytes > *memory) return false;
  const std::size_t small = memory ? std::min(*memory / 1024, std::size_t{16} << 20) : 0;
  small_request_bytes.store(small, std::memory_order_relaxed);
  if (bytes <= small) return true;
  const auto available = available_memory();
  if (!available) return true;  // unknown: leave it to the allocator
  // A step an interrupted call left running (base/interrupt.hpp) may still take what it was
  // counted for: that part of what is available now is not this request's.
  const std::size_t held = abandoned_step_bytes();
  return held <= *available && bytes <= *available - held;
}

void refuse(std::size_t count, std::size_t item_bytes) {
  std::size_t bytes;
  if (__builtin_mul_overflow(count, item_bytes, &bytes)) throw MemoryRefusal(std::nullopt);
  throw MemoryRefusal(bytes);
}

}  // namespace memory_detail

std::size_t size_product(std::initializer_list<std::size_t> factors) {
  std::size_t out = 1;
  for (std::size_t f : factors)
    if (__builtin_mul_overflow(out, f, &out)) throw MemoryRefusal(std::nullopt);
  return out;
}

std::size_t size_sum(std::initializer_list<std::size_t> terms) {
  std::size_t out = 0;
  for (std::size_t t : terms)
    if (__builtin_add_overflow(out, t, &out)) throw MemoryRefusal(std::nullopt);
  return out;
}

}  // namespace velk
