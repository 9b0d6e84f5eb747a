#include "base/memory.hpp"

#include <unistd.h>

#include <new>

namespace velk {

bool fits_in_memory(std::size_t count, std::size_t item_bytes) {
  std::size_t bytes;
  if (__builtin_mul_overflow(count, item_bytes, &bytes)) return false;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return true;  // unknown: leave it to the allocator
  return bytes <= static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page);
}

void require_memory(std::size_t count, std::size_t item_bytes) {
  if (!fits_in_memory(count, item_bytes)) throw std::bad_alloc();
}

std::size_t size_product(std::initializer_list<std::size_t> factors) {
  std::size_t out = 1;
  for (std::size_t f : factors)
    if (__builtin_mul_overflow(out, f, &out)) throw std::bad_alloc();
  return out;
}

std::size_t size_sum(std::initializer_list<std::size_t> terms) {
  std::size_t out = 0;
  for (std::size_t t : terms)
    if (__builtin_add_overflow(out, t, &out)) throw std::bad_alloc();
  return out;
}

}  // namespace velk
