// Element-wise maps that switch to the shared worker pool for large inputs.
#pragma once
#include "base/parallel.hpp"
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace velk::sim {

// f(a[i], b[i]) for i over the shorter length, in index order.
template <class A, class B, class F>
auto zip_map_dispatch_with_threshold(std::span<const A> a, std::span<const B> b, F&& f) {
  using R = decltype(f(a[0], b[0]));
  const std::size_t n = std::min(a.size(), b.size());
  std::vector<R> out(n);
  parallel_rows(n, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = f(a[i], b[i]);
  }, kParallelElements, 4096);
  return out;
}

}  // namespace velk::sim
