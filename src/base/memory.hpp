// Memory checks made before a large allocation, so that an impossible size fails cleanly
// (MemoryError at the binding boundary) instead of exhausting memory part way through.
#pragma once
#include <cstddef>
#include <initializer_list>

namespace velk {

// Whether count items of item_bytes each fit in this machine's physical memory (false when the
// product overflows).
bool fits_in_memory(std::size_t count, std::size_t item_bytes);

// Throws std::bad_alloc unless fits_in_memory(count, item_bytes).
void require_memory(std::size_t count, std::size_t item_bytes);

// Counts of what is about to be allocated, with overflow checks: a product or sum that does not fit
// in size_t throws std::bad_alloc, the same failure as require_memory.
//   require_memory(size_sum({size_product({n, n}), size_product({d, n})}), 4 * sizeof(double));
std::size_t size_product(std::initializer_list<std::size_t> factors);
std::size_t size_sum(std::initializer_list<std::size_t> terms);

}  // namespace velk
