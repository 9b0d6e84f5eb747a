#include "daemon/assignment.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/maths.hpp"

namespace velk::daemon {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One step of a row's search, over the columns 1..m (1-based, like `row`, `v`, `minv` and `way`):
// every minv first loses the previous step's delta `shift` (a used column's NaN stays NaN), then
// takes the reduced cost (row[j] - ui0) - v[j] when that is strictly smaller, with way[j] = j0.
// Returns the smallest minv and its column, the lowest column among equal minima (column 0 and
// delta infinity when no minv is below infinity). Subtracting the delta here rather than in a
// pass of its own gives every minv the same operations in the same order.
struct Step {
  double delta;
  std::size_t column;
};
using ScanFn = Step (*)(const double* row, double ui0, const double* v, double* minv, std::size_t* way,
                        std::size_t j0, double shift, std::size_t m);

// The scalar body for columns [from, m], continuing a running minimum.
inline Step scan_tail(const double* row, double ui0, const double* v, double* minv, std::size_t* way,
                      std::size_t j0, double shift, std::size_t from, std::size_t m, Step best) {
  for (std::size_t j = from; j <= m; ++j) {
    double mv = minv[j] - shift;
    const double cur = (row[j] - ui0) - v[j];
    if (cur < mv) {
      mv = cur;
      way[j] = j0;
    }
    minv[j] = mv;
    if (mv < best.delta) best = {mv, j};
  }
  return best;
}

Step scan_scalar(const double* row, double ui0, const double* v, double* minv, std::size_t* way, std::size_t j0,
                 double shift, std::size_t m) {
  return scan_tail(row, ui0, v, minv, way, j0, shift, 1, m, {kInf, 0});
}

// The lanes' minima joined: the smallest value, the lowest column among equals; a lane that never
// found a value below infinity holds column 0.
template <std::size_t L>
Step join_lanes(const double (&value)[L], const std::uint64_t (&column)[L]) {
  Step best{kInf, 0};
  for (std::size_t l = 0; l < L; ++l) {
    if (column[l] == 0) continue;
    if (value[l] < best.delta || (value[l] == best.delta && column[l] < best.column))
      best = {value[l], static_cast<std::size_t>(column[l])};
  }
  return best;
}

// The same step four and eight columns at a time: each lane keeps its own first minimum (strict
// comparisons, NaN never below anything), and the lanes are joined before the scalar tail, whose
// columns all come later.
[[gnu::target("avx2")]] Step scan_avx2(const double* row, double ui0, const double* v, double* minv,
                                       std::size_t* way, std::size_t j0, double shift, std::size_t m) {
  const __m256d vs = _mm256_set1_pd(shift), vu = _mm256_set1_pd(ui0);
  const __m256i vj0 = _mm256_set1_epi64x(static_cast<long long>(j0)), four = _mm256_set1_epi64x(4);
  __m256d best = _mm256_set1_pd(kInf);
  __m256i best_col = _mm256_setzero_si256(), col = _mm256_set_epi64x(4, 3, 2, 1);
  std::size_t j = 1;
  for (; j + 3 <= m; j += 4) {
    __m256d mv = _mm256_sub_pd(_mm256_loadu_pd(minv + j), vs);
    const __m256d cur = _mm256_sub_pd(_mm256_sub_pd(_mm256_loadu_pd(row + j), vu), _mm256_loadu_pd(v + j));
    const __m256d lt = _mm256_cmp_pd(cur, mv, _CMP_LT_OQ);
    mv = _mm256_blendv_pd(mv, cur, lt);
    _mm256_storeu_pd(minv + j, mv);
    _mm256_maskstore_epi64(reinterpret_cast<long long*>(way + j), _mm256_castpd_si256(lt), vj0);
    const __m256d better = _mm256_cmp_pd(mv, best, _CMP_LT_OQ);
    best = _mm256_blendv_pd(best, mv, better);
    best_col = _mm256_castpd_si256(
        _mm256_blendv_pd(_mm256_castsi256_pd(best_col), _mm256_castsi256_pd(col), better));
    col = _mm256_add_epi64(col, four);
  }
  alignas(32) double value[4];
  alignas(32) std::uint64_t column[4];
  _mm256_store_pd(value, best);
  _mm256_store_si256(reinterpret_cast<__m256i*>(column), best_col);
  return scan_tail(row, ui0, v, minv, way, j0, shift, j, m, join_lanes(value, column));
}

[[gnu::target("avx512f")]] Step scan_avx512(const double* row, double ui0, const double* v, double* minv,
                                            std::size_t* way, std::size_t j0, double shift, std::size_t m) {
  const __m512d vs = _mm512_set1_pd(shift), vu = _mm512_set1_pd(ui0);
  const __m512i vj0 = _mm512_set1_epi64(static_cast<long long>(j0)), eight = _mm512_set1_epi64(8);
  __m512d best = _mm512_set1_pd(kInf);
  __m512i best_col = _mm512_setzero_si512(), col = _mm512_set_epi64(8, 7, 6, 5, 4, 3, 2, 1);
  std::size_t j = 1;
  for (; j + 7 <= m; j += 8) {
    __m512d mv = _mm512_sub_pd(_mm512_loadu_pd(minv + j), vs);
    const __m512d cur = _mm512_sub_pd(_mm512_sub_pd(_mm512_loadu_pd(row + j), vu), _mm512_loadu_pd(v + j));
    const __mmask8 lt = _mm512_cmp_pd_mask(cur, mv, _CMP_LT_OQ);
    mv = _mm512_mask_blend_pd(lt, mv, cur);
    _mm512_storeu_pd(minv + j, mv);
    _mm512_mask_storeu_epi64(way + j, lt, vj0);
    const __mmask8 better = _mm512_cmp_pd_mask(mv, best, _CMP_LT_OQ);
    best = _mm512_mask_blend_pd(better, best, mv);
    best_col = _mm512_mask_blend_epi64(better, best_col, col);
    col = _mm512_add_epi64(col, eight);
  }
  alignas(64) double value[8];
  alignas(64) std::uint64_t column[8];
  _mm512_store_pd(value, best);
  _mm512_store_si512(column, best_col);
  return scan_tail(row, ui0, v, minv, way, j0, shift, j, m, join_lanes(value, column));
}

// Every tree potential takes the step's delta: rows' up, columns' down.
[[gnu::optimize("tree-vectorize")]] void shift_tree(double* __restrict tu, double* __restrict tv, std::size_t k,
                                                    double delta) {
  for (std::size_t s = 0; s < k; ++s) {
    tu[s] += delta;
    tv[s] -= delta;
  }
}

// The widest form the maths layer runs (every form gives the same steps).
ScanFn scan_for_this_processor() {
  switch (maths::active_form()) {
    case maths::Form::avx512: return scan_avx512;
    case maths::Form::avx2: return scan_avx2;
    case maths::Form::scalar: break;
  }
  return scan_scalar;
}

}  // namespace

Assignment hungarian(const CostMatrix& cost) {
  const std::size_t n = cost.rows, m = cost.cols;
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // 1-based inside; index 0 stands for "none". A column joins the search tree ("used") by
  // having its minv set to NaN: no reduced cost compares below NaN and NaN is never below
  // delta, so the scan needs no test of its own for used columns, and subtracting delta from
  // every minv leaves them NaN.
  // During a row's search the potentials of the tree's rows and columns live side by side in
  // tu and tv, in the order the columns joined, and go back into u and v when the search ends:
  // each takes the same deltas in the same order as in place, and the scan never reads them (a
  // tree row's u is read once, as it joins; a used column's reduced cost is never kept).
  // Scratch kept per thread: small problems solved one after another allocate nothing.
  thread_local std::vector<double> u, v, minv, tu, tv;
  thread_local std::vector<std::size_t> p, way, tree;
  u.assign(n + 1, 0.0);
  v.assign(m + 1, 0.0);
  minv.resize(m + 1);
  p.assign(m + 1, 0);
  way.assign(m + 1, 0);
  tree.reserve(m + 1);
  tu.resize(m + 1);
  tv.resize(m + 1);
  const double* c = cost.data.data();
  const ScanFn scan = scan_for_this_processor();
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), inf);
    tree.clear();
    bool found = true;
    double shift = 0.0;  // the previous step's delta, not yet taken off the minv (x - 0 is x)
    do {
      minv[j0] = nan;
      const std::size_t i0 = p[j0], k = tree.size();
      tree.push_back(j0);
      tu[k] = u[i0];
      tv[k] = v[j0];
      const double* row = c + (i0 - 1) * m - 1;  // row[j] is column j
      const Step step = scan(row, tu[k], v.data(), minv.data(), way.data(), j0, shift, m);
      if (step.column == 0) {
        // No column is reachable at a finite reduced cost: leave this row unassigned.
        found = false;
        break;
      }
      shift_tree(tu.data(), tv.data(), k + 1, step.delta);
      shift = step.delta;
      j0 = step.column;
    } while (p[j0] != 0);
    for (std::size_t k = 0; k < tree.size(); ++k) {
      u[p[tree[k]]] = tu[k];
      v[tree[k]] = tv[k];
    }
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

Assignment solve_assignment(const CostMatrix& cost) {
  const std::size_t n = cost.rows, m = cost.cols;
  if (n == 0 || m == 0) return {};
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
  if (!any_finite) return {};
  auto working = [&](double x) {
    if (!std::isfinite(x)) return forbidden_cost;
    return shift ? std::ldexp(x, -shift) : x;
  };
  Assignment pairs;
  if (m >= n) {
    if (all_finite && shift == 0) {
      pairs = hungarian(cost);
    } else {
      CostMatrix w(n, m);
      for (std::size_t e = 0; e < cost.data.size(); ++e) w.data[e] = working(cost.data[e]);
      pairs = hungarian(w);
    }
  } else {
    CostMatrix w(m, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < m; ++j) w.at(j, i) = working(cost.at(i, j));
    pairs = hungarian(w);
    for (auto& pr : pairs) std::swap(pr.first, pr.second);
  }
  if (all_finite) return pairs;
  Assignment kept;
  kept.reserve(pairs.size());
  for (const auto& pr : pairs)
    if (std::isfinite(cost.at(pr.first, pr.second))) kept.push_back(pr);
  return kept;
}

}  // namespace velk::daemon
