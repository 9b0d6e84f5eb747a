#include "base/memory.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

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

}  // namespace

MemoryRefusal::MemoryRefusal(std::optional<std::size_t> requested) {
  message_ = requested ? "cannot allocate " + bytes_text(*requested)
                       : "cannot allocate more than " + std::to_string(std::numeric_limits<std::size_t>::max()) + " bytes";
  if (const auto memory = physical_memory()) message_ += ": this machine has " + bytes_text(*memory) + " of physical memory";
}

std::optional<std::size_t> physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  std::size_t bytes;
  if (__builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page), &bytes))
    return std::numeric_limits<std::size_t>::max();
  return bytes;
}

bool fits_in_memory(std::size_t count, std::size_t item_bytes) {
  std::size_t bytes;
  if (__builtin_mul_overflow(count, item_bytes, &bytes)) return false;
  const auto memory = physical_memory();
  return !memory || bytes <= *memory;  // unknown: leave it to the allocator
}

void require_memory(std::size_t count, std::size_t item_bytes) {
  if (fits_in_memory(count, item_bytes)) return;
  std::size_t bytes;
  if (__builtin_mul_overflow(count, item_bytes, &bytes)) throw MemoryRefusal(std::nullopt);
  throw MemoryRefusal(bytes);
}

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
