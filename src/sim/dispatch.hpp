// Element-wise maps that switch to the shared worker pool for large inputs.
#pragma once
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace velk::sim {

inline constexpr std::size_t kParallelThreshold = 32768;

// Runs body(begin, end) over [0, n): one call below the threshold, pieces on the pool above.
// Each piece writes its own part of a pre-sized output, so results never depend on the split.
template <class Body>
void for_range(std::size_t n, Body&& body) {
  if (n < kParallelThreshold) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// f(a[i], b[i]) for i over the shorter length, in index order.
template <class A, class B, class F>
auto zip_map_dispatch_with_threshold(std::span<const A> a, std::span<const B> b, F&& f) {
  using R = decltype(f(a[0], b[0]));
  const std::size_t n = std::min(a.size(), b.size());
  std::vector<R> out(n);
  for_range(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = f(a[i], b[i]);
  });
  return out;
}

}  // namespace velk::sim
