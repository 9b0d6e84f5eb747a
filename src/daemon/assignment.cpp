#include "daemon/assignment.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"

namespace velk::daemon {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One step of a row's search, over the columns 1..m (1-based, like `row`, `v`, `minv` and `way`):
// every minv first loses the previous step's delta `shift` (a used column's NaN stays NaN), then
// takes the reduced cost (row[j] - ui0) - v[j] when that is strictly smaller, with way[j] = j0.
// Returns the smallest minv and its column, the lowest column among equal minima (column 0 and
// delta infinity when no minv is below infinity). Subtracting the delta here rather than in a
// pass of its own gives every minv the same operations in the same order. A `Uniform` row holds
// one value throughout (such as a row of forbidden pairs): it is read once instead of per column.
struct Step {
  double delta;
  std::size_t column;
};
using ScanFn = Step (*)(const double* row, double ui0, const double* v, double* minv, std::size_t* way,
                        std::size_t j0, double shift, std::size_t m);

// The scalar body for columns [from, m], continuing a running minimum. Inlined into the vector
// forms, so that no baseline code runs between their wide instructions and the clearing of the
// upper register halves at their return (plain SSE code after wide code without that clearing
// runs far slower).
template <bool Uniform>
[[gnu::always_inline]] inline Step scan_tail(const double* row, double ui0, const double* v, double* minv, std::size_t* way,
                      std::size_t j0, double shift, std::size_t from, std::size_t m, Step best) {
  const double reduced = row[1] - ui0;
  for (std::size_t j = from; j <= m; ++j) {
    double mv = minv[j] - shift;
    const double cur = (Uniform ? reduced : row[j] - ui0) - v[j];
    if (cur < mv) {
      mv = cur;
      way[j] = j0;
    }
    minv[j] = mv;
    if (mv < best.delta) best = {mv, j};
  }
  return best;
}

template <bool Uniform>
Step scan_scalar(const double* row, double ui0, const double* v, double* minv, std::size_t* way, std::size_t j0,
                 double shift, std::size_t m) {
  return scan_tail<Uniform>(row, ui0, v, minv, way, j0, shift, 1, m, {kInf, 0});
}

// The lanes' minima joined: the smallest value, the lowest column among equals; a lane that never
// found a value below infinity holds column 0.
template <std::size_t L>
[[gnu::always_inline]] inline Step join_lanes(const double (&value)[L], const std::uint64_t (&column)[L]) {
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
template <bool Uniform>
[[gnu::target("avx2")]] Step scan_avx2(const double* row, double ui0, const double* v, double* minv,
                                       std::size_t* way, std::size_t j0, double shift, std::size_t m) {
  const __m256d vs = _mm256_set1_pd(shift), vu = _mm256_set1_pd(ui0);
  const __m256d reduced = _mm256_sub_pd(_mm256_set1_pd(row[1]), vu);
  const __m256i vj0 = _mm256_set1_epi64x(static_cast<long long>(j0)), four = _mm256_set1_epi64x(4);
  __m256d best = _mm256_set1_pd(kInf);
  __m256i best_col = _mm256_setzero_si256(), col = _mm256_set_epi64x(4, 3, 2, 1);
  std::size_t j = 1;
  for (; j + 3 <= m; j += 4) {
    __m256d mv = _mm256_sub_pd(_mm256_loadu_pd(minv + j), vs);
    const __m256d c = Uniform ? reduced : _mm256_sub_pd(_mm256_loadu_pd(row + j), vu);
    const __m256d cur = _mm256_sub_pd(c, _mm256_loadu_pd(v + j));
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
  return scan_tail<Uniform>(row, ui0, v, minv, way, j0, shift, j, m, join_lanes(value, column));
}

// Eight columns from j on into the running minimum (best, best_col) of one accumulator.
template <bool Uniform>
[[gnu::target("avx512f"), gnu::always_inline]] inline void block_avx512(
    const double* row, __m512d vu, __m512d reduced, const double* v, double* minv, std::size_t* way, __m512i vj0,
    __m512d vs, std::size_t j, __m512i col, __m512d& best, __m512i& best_col) {
  __m512d mv = _mm512_sub_pd(_mm512_loadu_pd(minv + j), vs);
  const __m512d c = Uniform ? reduced : _mm512_sub_pd(_mm512_loadu_pd(row + j), vu);
  const __m512d cur = _mm512_sub_pd(c, _mm512_loadu_pd(v + j));
  const __mmask8 lt = _mm512_cmp_pd_mask(cur, mv, _CMP_LT_OQ);
  mv = _mm512_mask_blend_pd(lt, mv, cur);
  _mm512_storeu_pd(minv + j, mv);
  _mm512_mask_storeu_epi64(way + j, lt, vj0);
  const __mmask8 better = _mm512_cmp_pd_mask(mv, best, _CMP_LT_OQ);
  best = _mm512_mask_blend_pd(better, best, mv);
  best_col = _mm512_mask_blend_epi64(better, best_col, col);
}

// Of two running minima lane by lane, the lower: the smaller value, the lower column among equal
// values. A lane's column is 0 exactly when its value is infinity, and the lanes' columns differ
// otherwise, so this picks one entry of a total order: joining lanes in any order gives the
// entry join_lanes gives, to the bit.
[[gnu::target("avx512f"), gnu::always_inline]] inline void keep_lower(__m512d& best, __m512i& best_col, __m512d other,
                                                                      __m512i other_col) {
  const __mmask8 take = _mm512_cmp_pd_mask(other, best, _CMP_LT_OQ) |
                        (_mm512_cmp_pd_mask(other, best, _CMP_EQ_OQ) & _mm512_cmplt_epu64_mask(other_col, best_col));
  best = _mm512_mask_blend_pd(take, best, other);
  best_col = _mm512_mask_blend_epi64(take, best_col, other_col);
}

// The lanes of a running minimum joined in registers: halves, pairs of lanes, then neighbours
// (each swapped into place and kept where lower; the masked forms, with every lane written, need
// no undefined source).
[[gnu::target("avx512f"), gnu::always_inline]] inline Step join_lanes_avx512(__m512d best, __m512i best_col) {
  for (int round = 0; round < 3; ++round) {
    const __m512d col = _mm512_castsi512_pd(best_col);
    __m512d other, other_col;
    if (round == 0) {
      other = _mm512_mask_shuffle_f64x2(best, 0xFF, best, best, 0x4E);
      other_col = _mm512_mask_shuffle_f64x2(col, 0xFF, col, col, 0x4E);
    } else if (round == 1) {
      other = _mm512_mask_shuffle_f64x2(best, 0xFF, best, best, 0xB1);
      other_col = _mm512_mask_shuffle_f64x2(col, 0xFF, col, col, 0xB1);
    } else {
      other = _mm512_mask_permute_pd(best, 0xFF, best, 0x55);
      other_col = _mm512_mask_permute_pd(col, 0xFF, col, 0x55);
    }
    keep_lower(best, best_col, other, _mm512_castpd_si512(other_col));
  }
  alignas(64) std::uint64_t column[8];
  _mm512_store_si512(column, best_col);
  return {_mm512_cvtsd_f64(best), static_cast<std::size_t>(column[0])};
}

// Four running minima over interleaved blocks of eight columns, so that no block waits for the
// comparison of the one before.
template <bool Uniform>
[[gnu::target("avx512f")]] Step scan_avx512(const double* row, double ui0, const double* v, double* minv,
                                            std::size_t* way, std::size_t j0, double shift, std::size_t m) {
  const __m512d vs = _mm512_set1_pd(shift), vu = _mm512_set1_pd(ui0);
  const __m512d reduced = _mm512_sub_pd(_mm512_set1_pd(row[1]), vu);
  const __m512i vj0 = _mm512_set1_epi64(static_cast<long long>(j0));
  const __m512i eight = _mm512_set1_epi64(8), step = _mm512_set1_epi64(32);
  const __m512d inf = _mm512_set1_pd(kInf);
  const __m512i none = _mm512_setzero_si512();
  __m512d b0 = inf, b1 = inf, b2 = inf, b3 = inf;
  __m512i c0 = none, c1 = none, c2 = none, c3 = none;
  __m512i col = _mm512_set_epi64(8, 7, 6, 5, 4, 3, 2, 1);
  std::size_t j = 1;
  for (; j + 31 <= m; j += 32) {
    block_avx512<Uniform>(row, vu, reduced, v, minv, way, vj0, vs, j, col, b0, c0);
    block_avx512<Uniform>(row, vu, reduced, v, minv, way, vj0, vs, j + 8, _mm512_add_epi64(col, eight), b1, c1);
    block_avx512<Uniform>(row, vu, reduced, v, minv, way, vj0, vs, j + 16,
                          _mm512_add_epi64(col, _mm512_add_epi64(eight, eight)), b2, c2);
    block_avx512<Uniform>(row, vu, reduced, v, minv, way, vj0, vs, j + 24,
                          _mm512_sub_epi64(_mm512_add_epi64(col, step), eight), b3, c3);
    col = _mm512_add_epi64(col, step);
  }
  for (; j + 7 <= m; j += 8) {
    block_avx512<Uniform>(row, vu, reduced, v, minv, way, vj0, vs, j, col, b0, c0);
    col = _mm512_add_epi64(col, eight);
  }
  keep_lower(b0, c0, b1, c1);
  keep_lower(b2, c2, b3, c3);
  keep_lower(b0, c0, b2, c2);
  return scan_tail<Uniform>(row, ui0, v, minv, way, j0, shift, j, m, join_lanes_avx512(b0, c0));
}

// Every tree potential takes the step's delta: rows' up, columns' down.
using ShiftFn = void (*)(double* tu, double* tv, std::size_t k, double delta);

[[gnu::always_inline]] inline void shift_scalar(double* tu, double* tv, std::size_t k, double delta) {
  for (std::size_t s = 0; s < k; ++s) {
    tu[s] += delta;
    tv[s] -= delta;
  }
}

[[gnu::target("avx2")]] void shift_avx2(double* tu, double* tv, std::size_t k, double delta) {
  const __m256d d = _mm256_set1_pd(delta);
  std::size_t s = 0;
  for (; s + 4 <= k; s += 4) {
    _mm256_storeu_pd(tu + s, _mm256_add_pd(_mm256_loadu_pd(tu + s), d));
    _mm256_storeu_pd(tv + s, _mm256_sub_pd(_mm256_loadu_pd(tv + s), d));
  }
  shift_scalar(tu + s, tv + s, k - s, delta);
}

[[gnu::target("avx512f")]] void shift_avx512(double* tu, double* tv, std::size_t k, double delta) {
  const __m512d d = _mm512_set1_pd(delta);
  std::size_t s = 0;
  for (; s + 8 <= k; s += 8) {
    _mm512_storeu_pd(tu + s, _mm512_add_pd(_mm512_loadu_pd(tu + s), d));
    _mm512_storeu_pd(tv + s, _mm512_sub_pd(_mm512_loadu_pd(tv + s), d));
  }
  shift_scalar(tu + s, tv + s, k - s, delta);
}

// The unused columns (minv not NaN) split into those whose minv is 0 and the others, each list
// ascending, with the largest v among the zeros (NaN when one is NaN). Gives up, returning false,
// as soon as the others number more than `most`. Each list has room for m + 8 entries.
struct Split {
  std::size_t* zeros;
  std::size_t* others;
  std::size_t n_zeros = 0, n_others = 0;
  double max_zero_v = -kInf;
};
using SplitFn = bool (*)(const double* minv, const double* v, std::size_t from, std::size_t m, std::size_t most,
                         Split& out);

[[gnu::always_inline]] inline bool split_scalar(const double* minv, const double* v, std::size_t from,
                                                std::size_t m, std::size_t most, Split& out) {
  for (std::size_t j = from; j <= m; ++j) {
    if (std::isnan(minv[j])) continue;  // used: never relaxed, never chosen
    if (minv[j] == 0.0) {
      out.zeros[out.n_zeros++] = j;
      out.max_zero_v = std::isnan(v[j]) || std::isnan(out.max_zero_v) ? v[j] + out.max_zero_v
                                                                        : std::max(out.max_zero_v, v[j]);
    } else if (++out.n_others > most) {
      return false;
    } else {
      out.others[out.n_others - 1] = j;
    }
  }
  return true;
}

[[gnu::target("avx512f")]] bool split_avx512(const double* minv, const double* v, std::size_t from, std::size_t m,
                                             std::size_t most, Split& out) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512i eight = _mm512_set1_epi64(8);
  __m512i col = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(from)), _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
  __m512d top = _mm512_set1_pd(-kInf);
  __mmask8 nan_v = 0;
  std::size_t* const zeros = out.zeros;
  std::size_t* const others = out.others;
  std::size_t n_zeros = out.n_zeros, n_others = out.n_others;
  std::size_t j = from;
  for (; j + 7 <= m; j += 8) {
    const __m512d mv = _mm512_loadu_pd(minv + j);
    const __mmask8 unused = _mm512_cmp_pd_mask(mv, mv, _CMP_ORD_Q);
    const __mmask8 is_zero = _mm512_cmp_pd_mask(mv, zero, _CMP_EQ_OQ);
    const __mmask8 other = unused & static_cast<__mmask8>(~is_zero);
    // Packed in a register and stored whole (the lists have room for eight more): a compressing
    // store to memory is far slower.
    _mm512_storeu_si512(zeros + n_zeros, _mm512_maskz_compress_epi64(is_zero, col));
    n_zeros += static_cast<std::size_t>(__builtin_popcount(is_zero));
    _mm512_storeu_si512(others + n_others, _mm512_maskz_compress_epi64(other, col));
    n_others += static_cast<std::size_t>(__builtin_popcount(other));
    if (n_others > most) return false;
    const __m512d vv = _mm512_loadu_pd(v + j);
    nan_v |= is_zero & _mm512_cmp_pd_mask(vv, vv, _CMP_UNORD_Q);
    top = _mm512_mask_max_pd(top, is_zero, top, vv);
    col = _mm512_add_epi64(col, eight);
  }
  out.n_zeros = n_zeros;
  out.n_others = n_others;
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, top);
  for (double x : lanes) out.max_zero_v = std::max(out.max_zero_v, x);
  if (nan_v) out.max_zero_v = std::numeric_limits<double>::quiet_NaN();
  return split_scalar(minv, v, j, m, most, out);
}

// The step for a row, the tree's shift and the split, on the widest form the maths layer runs
// (every form gives the same bits).
struct Kernels {
  ScanFn varying, uniform;
  ShiftFn shift;
  SplitFn split;
};
Kernels kernels_for_this_processor() {
  switch (maths::active_form()) {
    case maths::Form::avx512: return {scan_avx512<false>, scan_avx512<true>, shift_avx512, split_avx512};
    case maths::Form::avx2: return {scan_avx2<false>, scan_avx2<true>, shift_avx2, split_scalar};
    case maths::Form::scalar: break;
  }
  return {scan_scalar<false>, scan_scalar<true>, shift_scalar, split_scalar};
}

// Whether every entry of the row x[0..m) has the bits of the first.
bool uniform_row(const double* x, std::size_t m) {
  std::uint64_t first, e;
  std::memcpy(&first, x, sizeof first);
  for (std::size_t j = 1; j < m; ++j) {
    std::memcpy(&e, x + j, sizeof e);
    if (e != first) return false;
  }
  return true;
}

// The solver's scratch, kept per thread: small problems solved one after another allocate
// nothing. Fetched through a call of its own, so that the solver's loops hold a plain reference
// instead of looking the thread's block up again at every use.
struct Scratch {
  std::vector<double> u, v, minv, tu, tv;
  std::vector<std::size_t> p, way, tree, zeros, late_zeros, others;
  std::vector<signed char> uniform;  // per row: unknown (-1), no (0), yes (1)
};
[[gnu::noinline]] Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace

std::expected<Assignment, DaemonError> hungarian(const CostMatrix& cost) {
  InterruptCounter stop;
  return hungarian(cost, stop);
}

std::expected<Assignment, DaemonError> hungarian(const CostMatrix& cost, InterruptCounter& stop) {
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
  // A step whose delta is +0 leaves every minv as it is (x - +0 is x), and a delta of either
  // zero leaves the potentials as they are (none is ever -0: they start at +0, and a sum is -0
  // only when both terms are). After such a step the unused columns split into `zeros` (minv
  // equal to the minimum 0) and `others` (minv above it). When the next row is uniform with value
  // c and (c - ui0) - v >= 0 for the largest v among the zeros, no zero column's reduced cost is
  // below its minv (rounding is monotone); so that step only has to relax the other columns, and
  // picks the lowest column among the zeros unless a relaxed column went below 0. A chain of rows
  // whose other entries are forbidden walks from zero to zero this way instead of scanning.
  Scratch& sc = thread_scratch();
  std::vector<double>&u = sc.u, &v = sc.v, &minv = sc.minv, &tu = sc.tu, &tv = sc.tv;
  std::vector<std::size_t>&p = sc.p, &way = sc.way, &tree = sc.tree, &zeros = sc.zeros, &late_zeros = sc.late_zeros,
                          &others = sc.others;
  std::vector<signed char>& uniform = sc.uniform;
  u.assign(n + 1, 0.0);
  v.assign(m + 1, 0.0);
  minv.resize(m + 1);
  p.assign(m + 1, 0);
  way.assign(m + 1, 0);
  tree.reserve(m + 1);
  tu.resize(m + 1);
  tv.resize(m + 1);
  uniform.assign(n + 1, -1);
  const double* c = cost.data.data();
  const Kernels kernels = kernels_for_this_processor();
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), inf);
    tree.clear();
    bool found = true;
    double shift = 0.0;  // the previous step's delta, not yet taken off the minv (x - 0 is x)
    // The split of the unused columns after the latest scan: not made yet, made, or not worth it
    // (then not tried again in this search).
    enum class State { none, made, refused } state = State::none;
    double max_zero_v = 0.0;
    // Since the split: the smallest (c - ui0) that relaxed the others (a larger one relaxes none
    // of them, rounding being monotone), and their smallest minv, lowest column first (column 0:
    // to be found again).
    double relaxed_by = inf;
    Step low{inf, 0};
    std::size_t next_zero = 0;
    do {
      if (stop.tick(4 * m + tree.size())) return std::unexpected(DaemonError::interrupted());
      minv[j0] = nan;
      const std::size_t i0 = p[j0], k = tree.size();
      tree.push_back(j0);
      tu[k] = u[i0];
      tv[k] = v[j0];
      const double* row = c + (i0 - 1) * m - 1;  // row[j] is column j
      if (uniform[i0] < 0) uniform[i0] = uniform_row(row + 1, m);
      Step step{inf, 0};
      if (k > 0 && uniform[i0] && std::bit_cast<std::uint64_t>(shift) == 0 && state != State::refused) {
        if (state == State::none) {
          zeros.resize(m + 8);
          others.resize(m + 8);
          Split split{zeros.data(), others.data()};
          if (kernels.split(minv.data(), v.data(), 1, m, m / 8, split)) {
            zeros.resize(split.n_zeros);  // ascending: taken in order from next_zero
            others.resize(split.n_others);
            next_zero = 0;
            late_zeros.clear();
            max_zero_v = split.max_zero_v;
            relaxed_by = inf;
            low = {inf, 0};
            state = State::made;
          } else {
            state = State::refused;
          }
        }
        const double reduced = row[1] - tu[k];
        if (state == State::made && reduced - max_zero_v >= 0.0) {
          const bool relax = !(reduced >= relaxed_by);
          if (relax || low.column == 0) {
            if (relax) relaxed_by = std::min(relaxed_by, reduced);
            low = {inf, 0};
            std::size_t kept = 0;
            for (std::size_t j : others) {
              if (relax) {
                const double cur = reduced - v[j];
                if (cur < minv[j]) {
                  minv[j] = cur;
                  way[j] = j0;
                }
                if (minv[j] == 0.0) {
                  late_zeros.push_back(j);
                  std::push_heap(late_zeros.begin(), late_zeros.end(), std::greater<>());
                  max_zero_v = std::max(max_zero_v, v[j]);
                  continue;
                }
              }
              others[kept++] = j;
              if (minv[j] < low.delta) low = {minv[j], j};
            }
            others.resize(kept);
          }
          // The lowest zero column: the next of the split's, or one that reached 0 since.
          const bool early = next_zero < zeros.size(), late = !late_zeros.empty();
          const bool any_zero = early || late;
          if (low.column != 0 && (low.delta < 0.0 || !any_zero)) {
            step = low;
            others.erase(std::find(others.begin(), others.end(), low.column));
            low = {inf, 0};
          } else if (late && (!early || late_zeros.front() < zeros[next_zero])) {
            std::pop_heap(late_zeros.begin(), late_zeros.end(), std::greater<>());
            step = {minv[late_zeros.back()], late_zeros.back()};
            late_zeros.pop_back();
          } else if (early) {
            step = {minv[zeros[next_zero]], zeros[next_zero]};
            ++next_zero;
          }
          if (step.column == 0) state = State::refused;  // nothing left below infinity: scan
        }
      }
      if (step.column == 0) {
        const ScanFn scan = uniform[i0] ? kernels.uniform : kernels.varying;
        step = scan(row, tu[k], v.data(), minv.data(), way.data(), j0, shift, m);
        if (state == State::made) state = State::none;
      }
      if (step.column == 0) {
        // No column is reachable at a finite reduced cost: leave this row unassigned.
        found = false;
        break;
      }
      if (step.delta != 0.0) kernels.shift(tu.data(), tv.data(), k + 1, step.delta);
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

DisjointSets::DisjointSets(std::size_t n) : parent_(n), size_(n, 1) {
  for (std::size_t x = 0; x < n; ++x) parent_[x] = static_cast<std::uint32_t>(x);
}

std::uint32_t DisjointSets::find(std::uint32_t x) {
  while (parent_[x] != x) {
    parent_[x] = parent_[parent_[x]];
    x = parent_[x];
  }
  return x;
}

std::uint32_t DisjointSets::join(std::uint32_t a, std::uint32_t b) {
  a = find(a);
  b = find(b);
  if (a == b) return size_[a];
  if (size_[a] < size_[b]) std::swap(a, b);
  parent_[b] = a;
  return size_[a] += size_[b];
}

Blocks bipartite_blocks(DisjointSets& sets, std::size_t rows, std::size_t cols, const std::vector<char>& touched) {
  constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> block_of_root(rows + cols, none), block(rows + cols, none);
  std::vector<std::size_t> n_rows, n_cols;
  for (std::size_t x = 0; x < rows + cols; ++x) {
    if (!touched[x]) continue;
    const std::uint32_t root = sets.find(static_cast<std::uint32_t>(x));
    if (block_of_root[root] == none) {
      block_of_root[root] = static_cast<std::uint32_t>(n_rows.size());
      n_rows.push_back(0);
      n_cols.push_back(0);
    }
    block[x] = block_of_root[root];
    ++(x < rows ? n_rows : n_cols)[block[x]];
  }
  Blocks out;
  out.row_start.assign(n_rows.size() + 1, 0);
  out.col_start.assign(n_rows.size() + 1, 0);
  for (std::size_t b = 0; b < n_rows.size(); ++b) {
    out.row_start[b + 1] = out.row_start[b] + n_rows[b];
    out.col_start[b + 1] = out.col_start[b] + n_cols[b];
  }
  out.rows.resize(out.row_start.back());
  out.cols.resize(out.col_start.back());
  std::vector<std::size_t> row_at(out.row_start.begin(), out.row_start.end() - 1),
      col_at(out.col_start.begin(), out.col_start.end() - 1);
  for (std::size_t x = 0; x < rows + cols; ++x) {
    if (block[x] == none) continue;
    if (x < rows)
      out.rows[row_at[block[x]]++] = static_cast<std::uint32_t>(x);
    else
      out.cols[col_at[block[x]]++] = static_cast<std::uint32_t>(x - rows);
  }
  return out;
}

namespace {

// What one pass over a cost matrix finds: whether every entry is finite, whether any is, and the
// largest finite magnitude.
struct FiniteScan {
  bool all_finite = true, any_finite = false;
  double largest = 0.0;
};

// Row by row, ticking `stop`; nullopt when the probe said stop.
std::optional<FiniteScan> scan_finite(const CostMatrix& cost, InterruptCounter& stop) {
  // Without a branch on the entries (finite and forbidden ones mix at random in a frame).
  FiniteScan out;
  std::size_t finite = 0;
  for (std::size_t i = 0; i < cost.rows; ++i) {
    if (stop.tick(cost.cols)) return std::nullopt;
    const double* row = &cost.data[i * cost.cols];
    for (std::size_t j = 0; j < cost.cols; ++j) {
      const bool is_finite = std::isfinite(row[j]);
      finite += is_finite ? 1 : 0;
      out.largest = std::max(out.largest, is_finite ? std::fabs(row[j]) : 0.0);
    }
  }
  out.any_finite = finite > 0;
  out.all_finite = finite == cost.data.size();
  return out;
}

// The wide working matrix of `cost` (its transpose when it has more rows than columns): finite
// entries divided by 2^shift, the others at `forbidden_cost`, solved; pairs back in `cost`'s
// (row, column) order. Sets `complete` when every row of the working matrix found its column.
std::expected<Assignment, DaemonError> solve_working(const CostMatrix& cost, bool all_finite, int shift,
                                                     double forbidden_cost, bool& complete, InterruptCounter& stop) {
  const std::size_t n = cost.rows, m = cost.cols;
  auto working = [&](double x) {
    if (!std::isfinite(x)) return forbidden_cost;
    return shift ? std::ldexp(x, -shift) : x;
  };
  std::expected<Assignment, DaemonError> solved;
  CostMatrix w;
  if (m >= n) {
    if (all_finite && shift == 0) {
      solved = hungarian(cost, stop);
    } else if (shift == 0) {
      // Forbidden entries at forbidden_cost, without a branch on the entries.
      if (!make_cost_rows(w, n, m, 1, stop, [&](std::size_t i, std::size_t) {
            const double* row = &cost.data[i * m];
            double* out = &w.data[i * m];
            for (std::size_t j = 0; j < m; ++j) out[j] = std::isfinite(row[j]) ? row[j] : forbidden_cost;
          }))
        return std::unexpected(DaemonError::interrupted());
      solved = hungarian(w, stop);
    } else {
      if (!make_cost_rows(w, n, m, 1, stop, [&](std::size_t i, std::size_t) {
            for (std::size_t j = 0; j < m; ++j) w.at(i, j) = working(cost.at(i, j));
          }))
        return std::unexpected(DaemonError::interrupted());
      solved = hungarian(w, stop);
    }
  } else {
    // The transpose in bands of its rows (columns of `cost`), each read of a row of `cost` taking a
    // run of the band's entries rather than one.
    if (!make_cost_rows(w, m, n, 64, stop, [&](std::size_t j0, std::size_t j1) {
          for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = j0; j < j1; ++j) w.at(j, i) = working(cost.at(i, j));
        }))
      return std::unexpected(DaemonError::interrupted());
    solved = hungarian(w, stop);
    if (solved)
      for (auto& pr : *solved) std::swap(pr.first, pr.second);
  }
  complete = solved && solved->size() == std::min(n, m);
  return solved;
}

std::expected<Assignment, DaemonError> solve_whole(const CostMatrix& cost, const FiniteScan& scan,
                                                   InterruptCounter& stop) {
  const std::size_t n = cost.rows, m = cost.cols;
  if (n == 0 || m == 0) return Assignment{};
  // Without a finite entry every pair would be dropped.
  if (!scan.any_finite) return Assignment{};
  const double k = static_cast<double>(std::min(n, m));
  // First the costs as they are, forbidden pairs at F = 2k(L + 1) + 1 (L the largest finite
  // magnitude; F is +infinity when that overflows). Only where that solve leaves a row without a
  // column is the matrix solved again, its finite costs divided by a power of two that brings
  // them below 1 (their order kept; only entries that underflow lose bits). A row is left so only
  // when its search finds no column at a finite reduced cost (the potentials overflowed, or only
  // forbidden pairs at an infinite F remain), where the Hungarian steps taken literally would
  // repeat for ever; so the scaled costs stand in only where the costs as they are give no
  // pairing. They are not used any earlier: the scaled F' = 2k(L' + 1) + 1 stands in another
  // proportion to the costs than F, so near-ties could resolve otherwise.
  bool complete = false;
  auto solved = solve_working(cost, scan.all_finite, 0, 2.0 * k * (scan.largest + 1.0) + 1.0, complete, stop);
  if (solved && !complete) {
    int shift = 0;
    const double scaled = std::frexp(scan.largest, &shift);
    solved = solve_working(cost, scan.all_finite, shift, 2.0 * k * (scaled + 1.0) + 1.0, complete, stop);
  }
  if (!solved || scan.all_finite) return solved;
  const Assignment& pairs = *solved;
  Assignment kept;
  kept.reserve(pairs.size());
  for (const auto& pr : pairs)
    if (std::isfinite(cost.at(pr.first, pr.second))) kept.push_back(pr);
  return kept;
}


// Blocks larger than this on either side are not split off: checking one costs a solve per pair.
constexpr std::size_t kMostBlockSide = 32;

// The finite pairs of `pairs` in `c`, and their total in pair order.
std::pair<std::size_t, double> finite_total(const CostMatrix& c, const Assignment& pairs) {
  double total = 0.0;
  for (const auto& [i, j] : pairs) total += c.at(i, j);
  return {pairs.size(), total};
}

// The pairs of the whole matrix, found block by block, or nullopt when that might not give them.
//
// Why the blocks may be solved alone. Let W be the matrix solved whole (forbidden entries at
// F = 2k(L + 1) + 1, k = min(n, m), L the largest finite |cost|). A pairing of all k rows (or
// columns) with f finite pairs costs f·(finite) + (k − f)·F, and one more finite pair always
// lowers that by more than 2kL; so every optimum of W has the most finite pairs, and among those
// the least finite total. Pairs within one block never meet another block's, so the finite part of
// an optimum is, block by block, a largest pairing of least total. Where each block's is unique
// by a clear margin, the whole solve returns exactly it, ties or rounding anywhere else
// notwithstanding:
// - Rounding. The whole solve keeps its potentials and minima within Pmax = 4(F + L) in magnitude
//   (while a free column remains, u ≤ max cost and v ≥ −(max − min cost); a search moves them by
//   at most one more such span), and each of its at most k² search steps rounds each potential
//   and minimum once. So at the end every reduced cost c − u − v is at least −E and every chosen
//   pair's within E of 0, with E = 64·k²·2⁻⁵³·Pmax (a fourfold margin over the tally of
//   rounding in the potentials, in the minima and in the steps' choice of their smallest).
// - Exchange. If the whole solve's pairs within block B differed from B's best largest pairing
//   B*, replacing them by B*'s (the rows of B left over, and any forbidden pairs that sat in B's
//   columns, taking the columns so freed) would change at most 2(rows + columns of B) pairs and
//   keep the same columns, so the cost would drop by at least the margin while the reduced costs
//   allow a drop of at most 2(rows + columns)·E. With a fewer-pair alternative the drop is at
//   least 1 (F − 2kL > 2k).
// - The block's own solve uses the same steps on a smaller problem (its own k and L, at most
//   those of W), so its pairing is within 2(rows + columns)·E of B's best too, and its runner-up
//   (the best largest pairing without one of its pairs, the cheapest over its pairs) as well.
// So a block is taken when runner-up − best exceeds 4(rows + columns)·E plus the rounding of the
// two totals; otherwise, as with a block too large to check, the matrix is solved whole.
//
// `source` gives the matrix row by row: rows(), cols(), and each_finite(i, f), which calls
// f(j, x) for the finite entries x of row i in ascending column order until f returns false.
template <class Source>
std::expected<std::optional<Assignment>, DaemonError> solve_by_blocks(const Source& source, double largest,
                                                                      InterruptCounter& stop) {
  const std::size_t n = source.rows(), m = source.cols(), k = std::min(n, m);
  const double forbidden_cost = 2.0 * static_cast<double>(k) * (largest + 1.0) + 1.0;
  const double unit = std::ldexp(1.0, -53);
  const double rounding = 64.0 * static_cast<double>(k) * static_cast<double>(k) * unit * 4.0 *
                          (forbidden_cost + largest);
  // Beyond this the rounding could hide even a pair fewer; and block indices are 32-bit.
  if (16.0 * kMostBlockSide * rounding >= 1.0 || n + m > std::numeric_limits<std::uint32_t>::max())
    return std::optional<Assignment>{};
  DisjointSets sets(n + m);
  std::vector<char> touched(n + m, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (stop.tick(source.row_work(i))) return std::unexpected(DaemonError::interrupted());
    bool small = true;
    source.each_finite(i, [&](std::size_t j, double) {
      // A block this large is solved whole anyway: stop looking (a dense matrix stops at once).
      small = sets.join(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(n + j)) <= 2 * kMostBlockSide;
      touched[i] = touched[n + j] = 1;
      return small;
    });
    if (!small) return std::optional<Assignment>{};
  }
  const Blocks blocks = bipartite_blocks(sets, n, m, touched);
  // A block of r rows and c columns (q the smaller side) costs a solve, and one more per pair of
  // its pairing, each up to q searches over r·c entries; the whole matrix one solve of k searches
  // over n·m. Blocks that would take more than that are not worth their checks.
  double block_work = 0.0;
  for (std::size_t b = 0; b < blocks.count(); ++b) {
    const std::size_t r = blocks.row_start[b + 1] - blocks.row_start[b], c = blocks.col_start[b + 1] - blocks.col_start[b];
    if (r > kMostBlockSide || c > kMostBlockSide) return std::optional<Assignment>{};
    if (r == 1 && c == 1) continue;
    const auto q = static_cast<double>(std::min(r, c));
    block_work += (q + 1.0) * q * static_cast<double>(r * c);
  }
  if (block_work > static_cast<double>(k) * static_cast<double>(n) * static_cast<double>(m))
    return std::optional<Assignment>{};
  Assignment out;
  CostMatrix sub;
  // A block's own column of each of its columns (every finite entry of a block's row lies in one
  // of the block's columns).
  std::vector<std::uint32_t> position(m);
  for (std::size_t b = 0; b < blocks.count(); ++b) {
    if (stop.tick(64)) return std::unexpected(DaemonError::interrupted());
    const std::uint32_t* rows = &blocks.rows[blocks.row_start[b]];
    const std::uint32_t* cols = &blocks.cols[blocks.col_start[b]];
    const std::size_t r = blocks.row_start[b + 1] - blocks.row_start[b], c = blocks.col_start[b + 1] - blocks.col_start[b];
    if (r == 1 && c == 1) {
      out.emplace_back(rows[0], cols[0]);
      continue;
    }
    // The block's entries, the forbidden ones NaN (every non-finite entry is alike to the solve).
    sub = CostMatrix(r, c, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t q = 0; q < c; ++q) position[cols[q]] = static_cast<std::uint32_t>(q);
    for (std::size_t i = 0; i < r; ++i)
      source.each_finite(rows[i], [&](std::size_t j, double x) {
        sub.at(i, position[j]) = x;
        return true;
      });
    const std::optional<FiniteScan> sub_scan = scan_finite(sub, stop);
    if (!sub_scan) return std::unexpected(DaemonError::interrupted());
    auto best = solve_whole(sub, *sub_scan, stop);
    if (!best) return std::unexpected(std::move(best.error()));
    const auto [size, total] = finite_total(sub, *best);
    double runner_up = kInf;
    for (const auto& [i, j] : *best) {
      const double kept = sub.at(i, j);
      sub.at(i, j) = std::numeric_limits<double>::quiet_NaN();
      const std::optional<FiniteScan> other_scan = scan_finite(sub, stop);
      if (!other_scan) return std::unexpected(DaemonError::interrupted());
      auto other = solve_whole(sub, *other_scan, stop);
      sub.at(i, j) = kept;
      if (!other) return std::unexpected(std::move(other.error()));
      const auto [other_size, other_total] = finite_total(sub, *other);
      if (other_size == size) runner_up = std::min(runner_up, other_total);
    }
    const double sides = static_cast<double>(r + c);
    const double margin = sides * (4.0 * rounding + 2.0 * static_cast<double>(r) * unit * (largest + 1.0));
    if (!(runner_up - total > margin)) return std::optional<Assignment>{};
    for (const auto& [i, j] : *best) out.emplace_back(rows[i], cols[j]);
  }
  if (m >= n)
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  else
    std::sort(out.begin(), out.end());
  return std::optional<Assignment>{std::move(out)};
}

// A dense matrix as a row source of solve_by_blocks.
struct DenseRows {
  const CostMatrix& cost;
  std::size_t rows() const { return cost.rows; }
  std::size_t cols() const { return cost.cols; }
  std::size_t row_work(std::size_t) const { return cost.cols; }
  template <class F>
  void each_finite(std::size_t i, F f) const {
    const double* row = &cost.data[i * cost.cols];
    for (std::size_t j = 0; j < cost.cols; ++j)
      if (std::isfinite(row[j]) && !f(j, row[j])) return;
  }
};

// A matrix given by its finite entries as a row source of solve_by_blocks.
struct SparseRows {
  const SparseCostMatrix& cost;
  std::size_t rows() const { return cost.rows; }
  std::size_t cols() const { return cost.cols; }
  std::size_t row_work(std::size_t i) const { return 1 + cost.start[i + 1] - cost.start[i]; }
  template <class F>
  void each_finite(std::size_t i, F f) const {
    for (std::size_t e = cost.start[i]; e < cost.start[i + 1]; ++e)
      if (!f(cost.col[e], cost.value[e])) return;
  }
};

// Blocks are tried where the matrix has forbidden pairs (without, it is one block) and its costs
// are far from overflow (near it, the rounding bound of solve_by_blocks refuses every block).
bool worth_blocks(const FiniteScan& scan) { return scan.any_finite && !scan.all_finite && scan.largest <= 0x1p500; }

}  // namespace

std::expected<Assignment, DaemonError> solve_assignment(const CostMatrix& cost) {
  InterruptCounter stop;
  return solve_assignment(cost, stop);
}

std::expected<Assignment, DaemonError> solve_assignment(const CostMatrix& cost, InterruptCounter& stop) {
  const std::size_t n = cost.rows, m = cost.cols;
  if (n == 0 || m == 0) return Assignment{};
  const std::optional<FiniteScan> scan = scan_finite(cost, stop);
  if (!scan) return std::unexpected(DaemonError::interrupted());
  if (worth_blocks(*scan)) {
    auto blocks = solve_by_blocks(DenseRows{cost}, scan->largest, stop);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    if (*blocks) return std::move(**blocks);
  }
  return solve_whole(cost, *scan, stop);
}

std::expected<Assignment, DaemonError> solve_assignment(const SparseCostMatrix& cost) {
  InterruptCounter stop;
  return solve_assignment(cost, stop);
}

std::expected<Assignment, DaemonError> solve_assignment(const SparseCostMatrix& cost, InterruptCounter& stop) {
  const std::size_t n = cost.rows, m = cost.cols;
  if (n == 0 || m == 0) return Assignment{};
  FiniteScan scan;
  scan.any_finite = !cost.value.empty();
  scan.all_finite = cost.value.size() == n * m;
  for (double x : cost.value) scan.largest = std::max(scan.largest, std::fabs(x));
  if (worth_blocks(scan)) {
    auto blocks = solve_by_blocks(SparseRows{cost}, scan.largest, stop);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    if (*blocks) return std::move(**blocks);
  }
  if (!scan.any_finite) return Assignment{};
  // The whole matrix, as solve_assignment of the dense form would solve it.
  require_memory(size_product({n, m}), 2 * sizeof(double));  // it and the solve's working copy
  CostMatrix dense;
  if (!make_cost_rows(dense, n, m, 1, stop, [&](std::size_t i, std::size_t) {
        double* row = &dense.at(i, 0);
        std::fill(row, row + m, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t e = cost.start[i]; e < cost.start[i + 1]; ++e) row[cost.col[e]] = cost.value[e];
      }))
    return std::unexpected(DaemonError::interrupted());
  return solve_whole(dense, scan, stop);
}

}  // namespace velk::daemon
