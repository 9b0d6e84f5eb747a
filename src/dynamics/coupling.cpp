#include "dynamics/coupling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include <tbb/parallel_sort.h>

namespace velk {

namespace {

// Maps a double onto an unsigned key whose natural order is the IEEE 754 total order
// (-0.0 before +0.0; negative values reversed).
inline std::uint64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) ? ~bits : (bits | (std::uint64_t{1} << 63));
}

using Keyed = std::pair<std::uint64_t, std::size_t>;  // (phase key, oscillator index)

}  // namespace

std::expected<std::vector<std::vector<std::size_t>>, StateError> build_phase_knn_index_with(
    std::span<const double> phase, std::size_t k, bool parallel) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(StateError::empty());
  if (k >= n) return std::unexpected(StateError::invalid_k(k, n));
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(phase[i])) return std::unexpected(StateError::non_finite("phase", i, phase[i]));

  const std::size_t before = k / 2;
  std::vector<std::ptrdiff_t> offsets;
  offsets.reserve(k);
  for (std::size_t d = 1; d <= before; ++d) offsets.push_back(-static_cast<std::ptrdiff_t>(d));
  for (std::size_t d = 1; d <= k - before; ++d) offsets.push_back(static_cast<std::ptrdiff_t>(d));

  // Every (key, index) pair is distinct, so any sort gives the same order.
  std::vector<Keyed> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = {total_order_key(phase[i]), i};
  if (parallel)
    tbb::parallel_sort(order.begin(), order.end());
  else
    std::sort(order.begin(), order.end());

  std::vector<std::size_t> rank(n), sorted(n);
  for (std::size_t p = 0; p < n; ++p) {
    sorted[p] = order[p].second;
    rank[order[p].second] = p;
  }

  const auto sn = static_cast<std::ptrdiff_t>(n);
  std::vector<std::vector<std::size_t>> lists(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& list = lists[i];
    list.reserve(k);
    const auto p = static_cast<std::ptrdiff_t>(rank[i]);
    for (const std::ptrdiff_t d : offsets) {
      std::ptrdiff_t q = (p + d) % sn;
      if (q < 0) q += sn;
      list.push_back(sorted[static_cast<std::size_t>(q)]);
    }
  }
  return lists;
}

std::expected<std::vector<std::vector<std::size_t>>, StateError> build_phase_knn_index(
    std::span<const double> phase, std::size_t k) {
  return build_phase_knn_index_with(phase, k, phase.size() >= KNN_PARALLEL_MIN);
}

}  // namespace velk
