// Memory checks made before a large allocation, so that an impossible size fails cleanly
// (MemoryError at the binding boundary, with the refusal's text) instead of exhausting memory
// part way through.
//
// A check charges what the operation will actually hold at its peak: the tensors a recorded
// graph keeps, the buffers and the results. Each call site says in a comment how its count is
// made up; a test measures the peak resident memory of every site reachable from Python on a
// moderate case and keeps the estimate within a factor of two of it.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>

namespace velk {

// The failure of a memory check: a std::bad_alloc whose text says how much was asked for and
// how much physical memory the machine has, e.g. "cannot allocate 26843545600 bytes (25 GiB):
// this machine has 25232490496 bytes (23.5 GiB) of physical memory". A size that overflows is
// asked as "more than 18446744073709551615 bytes".
class MemoryRefusal : public std::bad_alloc {
 public:
  // requested: the bytes asked for, or nullopt when the size does not fit in size_t.
  explicit MemoryRefusal(std::optional<std::size_t> requested);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// This machine's physical memory in bytes, or nullopt when the system does not say.
std::optional<std::size_t> physical_memory();

// Whether count items of item_bytes each fit in this machine's physical memory (false when the
// product overflows).
bool fits_in_memory(std::size_t count, std::size_t item_bytes);

// Throws MemoryRefusal unless fits_in_memory(count, item_bytes).
void require_memory(std::size_t count, std::size_t item_bytes);

// Counts of what is about to be allocated, with overflow checks: a product or sum that does not fit
// in size_t throws MemoryRefusal, the same failure as require_memory.
//   require_memory(size_sum({size_product({n, n}), size_product({d, n})}), 4 * sizeof(double));
std::size_t size_product(std::initializer_list<std::size_t> factors);
std::size_t size_sum(std::initializer_list<std::size_t> terms);

}  // namespace velk
