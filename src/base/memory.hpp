// Memory checks made before a large allocation, so that an impossible size fails cleanly
// (MemoryError at the binding boundary) instead of exhausting memory part way through.
#pragma once
#include <cstddef>

namespace velk {

// Whether count items of item_bytes each fit in this machine's physical memory (false when the
// product overflows).
bool fits_in_memory(std::size_t count, std::size_t item_bytes);

// Throws std::bad_alloc unless fits_in_memory(count, item_bytes).
void require_memory(std::size_t count, std::size_t item_bytes);

}  // namespace velk
