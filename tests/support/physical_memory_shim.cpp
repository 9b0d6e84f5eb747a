// A test-only library, loaded with LD_PRELOAD into a child interpreter, that lets a test choose
// how much physical memory the process reports: while `velk_physical_pages` is positive,
// sysconf(_SC_PHYS_PAGES) returns it; otherwise the C library answers. The memory checks then
// refuse what the chosen size cannot hold, and their messages tell the test what each asked for.
#include <dlfcn.h>
#include <unistd.h>

extern "C" {

__attribute__((visibility("default"))) long velk_physical_pages = 0;

__attribute__((visibility("default"))) long sysconf(int name) noexcept {
  using Sysconf = long (*)(int);
  static const Sysconf next = reinterpret_cast<Sysconf>(dlsym(RTLD_NEXT, "sysconf"));
  if (name == _SC_PHYS_PAGES && velk_physical_pages > 0) return velk_physical_pages;
  return next(name);
}

}  // extern "C"
