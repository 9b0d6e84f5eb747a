// Helpers shared by the operation files of the tensor library (not part of its interface).
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "autodiff/graph.hpp"
#include "base/panic.hpp"

namespace velk::ad::detail {

inline std::size_t norm_axis(int axis, std::size_t rank, const char* op) {
  const long r = static_cast<long>(rank);
  const long a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r)
    panic(std::string(op) + ": axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return static_cast<std::size_t>(a);
}

// outer x n x inner decomposition of an axis.
struct AxisSplit {
  std::size_t outer = 1, n = 1, inner = 1;
};
inline AxisSplit split_axis(const Shape& s, std::size_t axis) {
  AxisSplit a;
  for (std::size_t d = 0; d < axis; ++d) a.outer *= s[d];
  a.n = s[axis];
  for (std::size_t d = axis + 1; d < s.size(); ++d) a.inner *= s[d];
  return a;
}

inline std::shared_ptr<double[]> zeros_buf(std::size_t n) {
  auto b = alloc_values(n);
  std::fill_n(b.get(), n, 0.0);
  return b;
}

// The shape of a reduction along `axis`: the axis kept with size 1, or dropped.
inline Shape reduced_shape(const Shape& s, std::size_t axis, bool keepdim) {
  Shape r = s;
  if (keepdim) r[axis] = 1;
  else r.erase(r.begin() + static_cast<long>(axis));
  return r;
}

// Key of the IEEE total order for a double.
inline std::int64_t total_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace velk::ad::detail
