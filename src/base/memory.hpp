// Memory checks made before a large allocation, so that an impossible size fails cleanly
// (MemoryError at the binding boundary, with the refusal's text) instead of exhausting memory
// part way through.
//
// A check charges what the operation will actually hold at its peak: the tensors a recorded
// graph keeps, the buffers and the results. Each call site says in a comment how its count is
// made up; a test measures the peak resident memory of every site reachable from Python on a
// moderate case and keeps the estimate within a factor of two of it.
#pragma once
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>

namespace velk {

// The failure of a memory check: a std::bad_alloc whose text says how much was asked for, how
// much memory is available now and how much physical memory the machine has, e.g. "cannot
// allocate 26843545600 bytes (25 GiB): this machine has 8589934592 bytes (8 GiB) available of
// 25232490496 bytes (23.5 GiB) of physical memory". A size that overflows is asked as "more than
// 18446744073709551615 bytes". Where the system does not say what is available, the text names
// the physical memory alone ("this machine has ... of physical memory").
class MemoryRefusal : public std::bad_alloc {
 public:
  // requested: the bytes asked for, or nullopt when the size does not fit in size_t.
  explicit MemoryRefusal(std::optional<std::size_t> requested);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// This machine's physical memory in bytes, or nullopt when the system does not say: asked once,
// at the first use in the process.
std::optional<std::size_t> physical_memory();

// The memory this process can take now, in bytes: the smaller of the kernel's estimate of the
// memory available without swapping (MemAvailable in /proc/meminfo) and, for every cgroup
// containing the process that sets a memory limit (v2 memory.max, v1 memory.limit_in_bytes), that
// limit less the cgroup's usage (memory.current or memory.usage_in_bytes, less the inactive file
// cache that the kernel reclaims first). nullopt when none of these can be read.
std::optional<std::size_t> available_memory();

// The text that a refusal puts after the size: ": this machine has A bytes (..) available of
// T bytes (..) of physical memory", with what the system does not say left out (empty when it
// says neither).
std::string memory_situation();

namespace memory_detail {
// min(physical memory / 1024, 16 MiB), set by the first check that reads the physical memory (0
// until then, or when the system does not say).
extern std::atomic<std::size_t> small_request_bytes;
bool fits_in_memory(std::size_t bytes);
[[noreturn]] void refuse(std::size_t count, std::size_t item_bytes);
}  // namespace memory_detail

// Whether count items of item_bytes each fit in memory (false when the product overflows): no
// more than the physical memory and no more than the memory available now, less what a step left
// running by an interrupted call may still take (abandoned_step_bytes, base/interrupt.hpp). A request of at most
// min(physical memory / 1024, 16 MiB) is measured against the physical memory only and makes no
// system call: it is no larger than what any other allocation of the process may take unasked,
// and reading what is available costs system calls that such small calls would notice. (Such a
// request is decided here, inline: the checks sit on the path of every small call.)
inline bool fits_in_memory(std::size_t count, std::size_t item_bytes) {
  std::size_t bytes;
  if (__builtin_mul_overflow(count, item_bytes, &bytes)) return false;
  return bytes <= memory_detail::small_request_bytes.load(std::memory_order_relaxed) ||
         memory_detail::fits_in_memory(bytes);
}

// Throws MemoryRefusal unless fits_in_memory(count, item_bytes).
inline void require_memory(std::size_t count, std::size_t item_bytes) {
  if (!fits_in_memory(count, item_bytes)) memory_detail::refuse(count, item_bytes);
}

// Counts of what is about to be allocated, with overflow checks: a product or sum that does not fit
// in size_t throws MemoryRefusal, the same failure as require_memory.
//   require_memory(size_sum({size_product({n, n}), size_product({d, n})}), 4 * sizeof(double));
std::size_t size_product(std::initializer_list<std::size_t> factors);
std::size_t size_sum(std::initializer_list<std::size_t> terms);

}  // namespace velk
