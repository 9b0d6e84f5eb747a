// A test-only library, loaded with LD_PRELOAD into a child interpreter, that lets a test choose
// how much memory the process sees:
// - while `velk_physical_pages` is positive, sysconf(_SC_PHYS_PAGES) returns it; otherwise the C
//   library answers;
// - velk_fake_file(path, text) makes an open() of exactly `path` read `text` (a null `text`: the
//   file does not exist), for the files the memory checks read to learn what is available
//   (/proc/meminfo, /proc/self/cgroup, /proc/self/mountinfo and the cgroup's files);
//   velk_real_files() drops every fake.
// The memory checks then refuse what the chosen sizes cannot hold, and their messages tell the
// test what each asked for.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Fake {
  std::string path;
  std::optional<std::string> text;
};

std::mutex g_mutex;
std::vector<Fake>* g_fakes = nullptr;  // created on first use, never freed

// A descriptor reading `text`, or -1 with errno set.
int memory_file(const std::string& text) {
  const int fd = memfd_create("velk-fake-file", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(put);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The descriptor of a faked path (-1 with errno for a missing one); nullopt when not faked.
std::optional<int> open_fake(const char* path) {
  std::lock_guard lock(g_mutex);
  if (!g_fakes || !path) return std::nullopt;
  for (const Fake& f : *g_fakes) {
    if (f.path != path) continue;
    if (!f.text) {
      errno = ENOENT;
      return -1;
    }
    return memory_file(*f.text);
  }
  return std::nullopt;
}

using OpenFn = int (*)(const char*, int, ...);

int forward(OpenFn next, const char* path, int flags, va_list ap) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(ap, mode_t);
  if (const auto fd = open_fake(path)) return *fd;
  return next(path, flags, mode);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) long velk_physical_pages = 0;

__attribute__((visibility("default"))) long sysconf(int name) noexcept {
  using Sysconf = long (*)(int);
  static const Sysconf next = reinterpret_cast<Sysconf>(dlsym(RTLD_NEXT, "sysconf"));
  if (name == _SC_PHYS_PAGES && velk_physical_pages > 0) return velk_physical_pages;
  return next(name);
}

__attribute__((visibility("default"))) void velk_fake_file(const char* path, const char* text) {
  std::lock_guard lock(g_mutex);
  if (!g_fakes) g_fakes = new std::vector<Fake>();
  std::optional<std::string> value;
  if (text) value = text;
  for (Fake& f : *g_fakes)
    if (f.path == path) {
      f.text = std::move(value);
      return;
    }
  g_fakes->push_back({path, std::move(value)});
}

__attribute__((visibility("default"))) void velk_real_files() {
  std::lock_guard lock(g_mutex);
  if (g_fakes) g_fakes->clear();
}

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  static const OpenFn next = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
  const int fd = forward(next, path, flags, ap);
  va_end(ap);
  return fd;
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  static const OpenFn next = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
  const int fd = forward(next, path, flags, ap);
  va_end(ap);
  return fd;
}

}  // extern "C"
