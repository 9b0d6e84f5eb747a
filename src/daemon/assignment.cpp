#include "daemon/assignment.hpp"

#include <cmath>
#include <limits>

#include "base/interrupt.hpp"

namespace velk::daemon {

std::expected<Assignment, DaemonError> hungarian(const CostMatrix& cost) {
  const std::size_t n = cost.rows, m = cost.cols;
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // 1-based inside; index 0 stands for "none". A column joins the search tree ("used") by
  // having its minv set to NaN: no reduced cost compares below NaN and NaN is never below
  // delta, so the scan needs no test of its own for used columns, and subtracting delta from
  // every minv leaves them NaN.
  // Scratch kept per thread: small problems solved one after another allocate nothing.
  thread_local std::vector<double> u, v, minv;
  thread_local std::vector<std::size_t> p, way, tree;
  u.assign(n + 1, 0.0);
  v.assign(m + 1, 0.0);
  minv.resize(m + 1);
  p.assign(m + 1, 0);
  way.assign(m + 1, 0);
  tree.clear();
  tree.reserve(m + 1);
  const double* c = cost.data.data();
  InterruptCounter stop;
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), inf);
    tree.clear();
    bool found = true;
    do {
      if (stop.tick(4 * m + tree.size())) return std::unexpected(DaemonError::interrupted());
      minv[j0] = nan;
      tree.push_back(j0);
      const std::size_t i0 = p[j0];
      const double ui0 = u[i0];
      const double* row = c + (i0 - 1) * m - 1;  // row[j] is column j
      double delta = inf;
      std::size_t j1 = 0;
      double* mv = minv.data();
      std::size_t* wy = way.data();
      const double* vv = v.data();
      for (std::size_t j = 1; j <= m; ++j) {
        const double cur = (row[j] - ui0) - vv[j];
        if (cur < mv[j]) {
          mv[j] = cur;
          wy[j] = j0;
        }
        if (mv[j] < delta) {
          delta = mv[j];
          j1 = j;
        }
      }
      if (j1 == 0) {
        // No column is reachable at a finite reduced cost: leave this row unassigned.
        found = false;
        break;
      }
      for (std::size_t j : tree) {
        u[p[j]] += delta;
        v[j] -= delta;
      }
      for (std::size_t j = 0; j <= m; ++j) mv[j] -= delta;
      j0 = j1;
    } while (p[j0] != 0);
    if (!found) continue;
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  Assignment out;
  out.reserve(n);
  for (std::size_t j = 1; j <= m; ++j)
    if (p[j] != 0) out.emplace_back(p[j] - 1, j - 1);
  return out;
}

std::expected<Assignment, DaemonError> solve_assignment(const CostMatrix& cost) {
  const std::size_t n = cost.rows, m = cost.cols;
  if (n == 0 || m == 0) return Assignment{};
  bool all_finite = true, any_finite = false;
  double largest = 0.0;
  for (double x : cost.data) {
    if (std::isfinite(x)) {
      any_finite = true;
      largest = std::max(largest, std::fabs(x));
    } else {
      all_finite = false;
    }
  }
  // Costs this large overflow the potentials' differences; a power of two brings them below 1
  // without changing their order (only entries that underflow lose bits).
  int shift = 0;
  if (largest > 0x1p500) {
    std::frexp(largest, &shift);
    largest = std::ldexp(largest, -shift);
  }
  const std::size_t k = std::min(n, m);
  const double forbidden_cost = 2.0 * static_cast<double>(k) * (largest + 1.0) + 1.0;
  // Without a finite entry every pair would be dropped.
  if (!any_finite) return Assignment{};
  auto working = [&](double x) {
    if (!std::isfinite(x)) return forbidden_cost;
    return shift ? std::ldexp(x, -shift) : x;
  };
  std::expected<Assignment, DaemonError> solved;
  if (m >= n) {
    if (all_finite && shift == 0) {
      solved = hungarian(cost);
    } else {
      CostMatrix w(n, m);
      for (std::size_t e = 0; e < cost.data.size(); ++e) w.data[e] = working(cost.data[e]);
      solved = hungarian(w);
    }
  } else {
    CostMatrix w(m, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < m; ++j) w.at(j, i) = working(cost.at(i, j));
    solved = hungarian(w);
    if (solved)
      for (auto& pr : *solved) std::swap(pr.first, pr.second);
  }
  if (!solved || all_finite) return solved;
  const Assignment& pairs = *solved;
  Assignment kept;
  kept.reserve(pairs.size());
  for (const auto& pr : pairs)
    if (std::isfinite(cost.at(pr.first, pr.second))) kept.push_back(pr);
  return kept;
}

}  // namespace velk::daemon
