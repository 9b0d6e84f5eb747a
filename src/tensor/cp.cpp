#include "tensor/cp.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "base/gemm.hpp"
#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"

namespace velk::tensor {

namespace {

constexpr std::string_view kOp = "cp_als";

// Eight float64 lanes. GCC lowers the operations lane by lane onto whatever vector width the
// target has, so every instruction set computes exactly the same values. Stored with the
// alignment of a double: the default target's allocations do not honour 64-byte alignment. Moved
// in and out with memcpy, never passed or returned by value: a 64-byte vector argument has a
// target-dependent calling convention.
typedef double v8 __attribute__((vector_size(64), aligned(8)));

// M [rows, R] = U [rows, P] · K with K given as Kt [R, P], through the shared dense product
// between asks of the interrupt probe. U's columns come in `runs` runs of `width` columns
// (runs · width = P), run a read as `u` moved on by a · `step` doubles: a mode-n unfolding read
// from X itself, whose columns for one index of the modes before n are a row-major block of X.
// Each run continues the chains the runs before it left in M, so every entry is one chain over
// U's columns in order, as from the unfolding in one piece. False when the probe said stop.
[[nodiscard]] bool unfolded_times(GemmOperand u, std::size_t step, std::size_t runs, std::size_t width,
                                  std::size_t rows, const Matrix& kt, Matrix& m, InterruptCounter& stop) {
  const std::size_t rank = kt.rows, p = kt.cols;
  m = Matrix::zeros(rows, rank);
  for (std::size_t a = 0; a < runs; ++a)
    if (!gemm_asking(stop, rows, rank, width, GemmOperand{u.data + a * step, u.row_stride, u.col_stride},
                     transposed(kt.data.data() + a * width, p), m.data.data(), rank, a > 0))
      return false;
  return true;
}

// The same with Uᵀ packed once for the whole fit: Mᵀ = Kt · Uᵀ, the same chains (each entry of M
// sums U[i, l]·K[l, r] over l in order), then transposed into M. `mt` is scratch.
[[nodiscard]] bool unfolded_times(const GemmPackedB& ut, const Matrix& kt, std::vector<double>& mt, Matrix& m,
                                  InterruptCounter& stop) {
  const std::size_t rank = kt.rows, rows = ut.n;
  mt.resize(rank * rows);
  if (!gemm_asking(stop, rank, rows_of(kt.data.data(), kt.cols), ut, mt.data(), rows)) return false;
  m = Matrix::zeros(rows, rank);
  for (std::size_t r = 0; r < rank; ++r)
    for (std::size_t i = 0; i < rows; ++i) m(i, r) = mt[r * rows + i];
  return true;
}

// Kt [R, P] with Kt[r, ·] the Kronecker product of the columns r of the matrices in order: the
// transpose of the Khatri-Rao product, with the same products. `kt` is reused between calls. A
// row at a time between asks of the interrupt probe when `stop` is given; false when it said stop.
bool khatri_rao_transposed(std::span<const Matrix* const> mats, Matrix& kt, InterruptCounter* stop) {
  invariant(!mats.empty(), "khatri_rao_product requires at least one mode");
  const std::size_t rank = mats[0]->cols;
  for (const Matrix* m : mats) invariant(m->cols == rank, "Khatri-Rao requires matching column counts");
  std::size_t p = 1;
  for (const Matrix* m : mats) p = checked_mul(p, m->rows, "khatri_rao_product");
  kt.data.resize(element_count(std::array<std::size_t, 2>{rank, p}));
  kt.rows = rank;
  kt.cols = p;
  std::vector<double> col;
  for (std::size_t r = 0; r < rank; ++r) {
    double* row = &kt.data[r * p];
    std::size_t len = mats[0]->rows;
    for (std::size_t i = 0; i < len; ++i) row[i] = (*mats[0])(i, r);
    for (std::size_t t = 1; t < mats.size(); ++t) {
      const Matrix& a = *mats[t];
      col.resize(a.rows);
      for (std::size_t j = 0; j < a.rows; ++j) col[j] = a(j, r);
      // Expanded in place from the back: entry q is read before anything at or below q·I_m
      // is written.
      for (std::size_t q = len; q-- > 0;) {
        const double k = row[q];
        double* out = row + q * a.rows;
        for (std::size_t j = 0; j < a.rows; ++j) out[j] = k * col[j];
      }
      len *= a.rows;
    }
    if (stop && stop->tick(p)) return false;
  }
  return true;
}

// G = Aᵀ A, each entry summed over the rows in order. False when the interrupt probe said stop.
[[nodiscard]] bool gram(const Matrix& a, Matrix& g, InterruptCounter& stop) {
  const std::size_t r = a.cols;
  g.data.resize(r * r);
  g.rows = g.cols = r;
  return gemm_asking(stop, r, r, a.rows, transposed(a.data.data(), r), rows_of(a.data.data(), r), g.data.data(), r);
}

// C = A · B, each entry summed over the inner index in order; nullopt when the interrupt probe
// said stop.
std::optional<Matrix> matmul(const Matrix& a, const Matrix& b, InterruptCounter& stop) {
  Matrix c = Matrix::zeros(a.rows, b.cols);
  if (!gemm_asking(stop, a.rows, b.cols, a.cols, rows_of(a.data.data(), a.cols), rows_of(b.data.data(), b.cols),
                   c.data.data(), b.cols))
    return std::nullopt;
  return c;
}

// One row of the reconstruction: the last mode's `last` elements for one multi-index of the other
// modes. `pre` holds λ_r · A_0[i_0, r] · … · A_{N-2}[i_{N-2}, r] per component for the row, `cols`
// the last factor's columns contiguously, each padded with zeros to `stride` (a multiple of 8);
// element i is Σ_r pre[r] · cols[r][i], each product added onto the running element in r order.
// Lanes are independent, so every target gives the same bits; padded lanes are never stored.
template <int NC>
[[gnu::always_inline]] inline void combine_chunks(const double* pre, const double* cols, std::size_t rank,
                                                  std::size_t stride, std::size_t i, v8* acc) {
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) acc[c] = v8{};
  for (std::size_t r = 0; r < rank; ++r) {
    const double* col = cols + r * stride + i;
    const double p = pre[r];
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      v8 x;
      std::memcpy(&x, col + c * 8, sizeof x);
      acc[c] = p * x + acc[c];
    }
  }
}

// The eight lanes of v added pairwise: ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)).
inline double lane_total(const v8& v) {
  double lane[8];
  std::memcpy(lane, &v, sizeof lane);
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// The last part of a row from element i on, `left` < 32 elements: its chunks of eight (the last
// one padded) into acc; returns their count.
[[gnu::always_inline]] inline std::size_t combine_last_chunks(const double* pre, const double* cols, std::size_t rank,
                                                              std::size_t stride, std::size_t i, std::size_t left,
                                                              v8* acc) {
  const std::size_t chunks = (left + 7) / 8;
  if (chunks == 4)
    combine_chunks<4>(pre, cols, rank, stride, i, acc);
  else if (chunks == 3)
    combine_chunks<3>(pre, cols, rank, stride, i, acc);
  else if (chunks == 2)
    combine_chunks<2>(pre, cols, rank, stride, i, acc);
  else
    combine_chunks<1>(pre, cols, rank, stride, i, acc);
  return chunks;
}

[[gnu::target_clones("avx512f", "avx2", "default")]]
void combine_row(const double* pre, const double* cols, std::size_t rank, std::size_t last, std::size_t stride,
                 double* out) {
  std::size_t i = 0;
  v8 acc[4];
  for (; i + 32 <= last; i += 32) {
    combine_chunks<4>(pre, cols, rank, stride, i, acc);
    std::memcpy(out + i, acc, sizeof acc);
  }
  const std::size_t left = last - i;
  if (left == 0) return;
  const std::size_t chunks = combine_last_chunks(pre, cols, rank, stride, i, left, acc);
  // Whole chunks straight to the output; the last part chunk through a scratch chunk.
  const std::size_t whole = left / 8;
  for (std::size_t c = 0; c < whole; ++c) std::memcpy(out + i + c * 8, &acc[c], sizeof(v8));
  if (whole == chunks) return;
  double tail[8];
  std::memcpy(tail, &acc[whole], sizeof(v8));
  for (std::size_t t = 0; t < left - whole * 8; ++t) out[i + whole * 8 + t] = tail[t];
}

// The reconstruction Σ_r λ_r a_r⁰ ∘ … row by row (a row: the last mode's elements for one
// multi-index of the other modes, N >= 1): for each row q, `emit(q, pre, cols, stride)` with the
// row's products pre[r] = λ_r · A_0[i_0, r] · … · A_{N-2}[i_{N-2}, r] and the last factor's
// columns as combine_row takes them. What a row gets does not depend on which rows are run
// together or on which thread. Holds the weights and factors by reference.
class ReconstructionRows {
 public:
  ReconstructionRows(std::span<const double> weights, const std::vector<Matrix>& factors, const Shape& shape,
                     std::size_t count)
      : weights_(weights),
        factors_(factors),
        shape_(shape),
        last_(shape.back()),
        rows_(count / shape.back()),
        stride_(checked_add(last_, 7, "reconstruct_weighted") / 8 * 8),
        cols_(checked_mul(weights.size(), stride_, "reconstruct_weighted"), 0.0) {
    const std::size_t rank = weights.size();
    for (std::size_t i = 0; i < last_; ++i)
      for (std::size_t r = 0; r < rank; ++r) cols_[r * stride_ + i] = factors[shape.size() - 1](i, r);
  }

  std::size_t rows() const { return rows_; }
  std::size_t rank() const { return weights_.size(); }
  // Multiply-adds of one row.
  std::size_t row_work() const { return std::max<std::size_t>(1, last_ * weights_.size()); }
  // Rows per piece of work between two asks of the interrupt probe (as many multiply-adds as a
  // piece of a product).
  std::size_t piece_rows() const {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(kGemmPieceWork / row_work(), 1, std::max<std::size_t>(rows_, 1)));
  }

  // Rows [q0, q1) on the calling thread.
  template <class Emit>
  void run(std::size_t q0, std::size_t q1, Emit&& emit) const {
    if (q0 >= q1) return;
    // pre[k] holds the products λ_r · A_0[i_0, r] · … · A_k[i_k, r] (left to right) of the current
    // multi-index; a level is recomputed from the one before when its index moves.
    const std::size_t rank = weights_.size(), levels = shape_.size() - 1;
    std::vector<std::size_t> idx(levels);
    std::size_t rest = q0;
    for (std::size_t k = levels; k-- > 0;) {
      idx[k] = rest % shape_[k];
      rest /= shape_[k];
    }
    std::vector<double> pre((levels + 1) * rank);
    std::copy(weights_.begin(), weights_.end(), pre.begin());
    const auto refresh = [&](std::size_t from) {
      for (std::size_t k = from; k < levels; ++k) {
        const double* below = &pre[k * rank];
        const double* a = &factors_[k].data[idx[k] * rank];
        double* level = &pre[(k + 1) * rank];
        for (std::size_t r = 0; r < rank; ++r) level[r] = below[r] * a[r];
      }
    };
    refresh(0);
    const double* row_pre = &pre[levels * rank];
    for (std::size_t q = q0; q < q1; ++q) {
      emit(q, row_pre, cols_.data(), stride_);
      std::size_t k = levels;
      while (k-- > 0) {
        if (++idx[k] < shape_[k]) break;
        idx[k] = 0;
      }
      if (q + 1 < q1) refresh(k == static_cast<std::size_t>(-1) ? 0 : k);
    }
  }

  // Rows [q0, q1) split across the worker pool.
  template <class Emit>
  void run_parallel(std::size_t q0, std::size_t q1, Emit&& emit, std::size_t min_work) const {
    parallel_rows(q1 - q0, row_work(), [&](std::size_t lo, std::size_t hi) { run(q0 + lo, q0 + hi, emit); }, min_work);
  }

 private:
  std::span<const double> weights_;
  const std::vector<Matrix>& factors_;
  Shape shape_;
  std::size_t last_, rows_, stride_;
  std::vector<double> cols_;
};

// The reconstruction written into `out` (the shape's element count, N >= 1), in pieces of rows
// between asks of the interrupt probe; false when it said stop.
[[nodiscard]] bool reconstruct_into(std::span<const double> weights, const std::vector<Matrix>& factors,
                                    const Shape& shape, double* out, std::size_t count, InterruptCounter& stop) {
  const std::size_t last = shape.back();
  const ReconstructionRows rows(weights, factors, shape, count);
  const std::size_t per = rows.piece_rows();
  for (std::size_t q0 = 0; q0 < rows.rows(); q0 += per) {
    const std::size_t q1 = std::min(rows.rows(), q0 + per);
    rows.run_parallel(q0, q1, [&](std::size_t q, const double* pre, const double* cols, std::size_t stride) {
      combine_row(pre, cols, weights.size(), last, stride, out + q * last);
    }, kParallelProductWork);
    if (stop.tick(interrupt_work({q1 - q0, rows.row_work()}))) return false;
  }
  return true;
}

// One group of NC chunks of eight elements from element i of a row: the reconstruction's values
// as combine_chunks computes them (each element summed over r in order), then (x − y)² added onto
// the group's running sums, chunk c onto sum[c]. X's chunk c is read at x + 8c, the last one at
// x_last, and multiplied by `scale` when kScaled. NC independent chains through the components.
template <int NC, bool kScaled>
[[gnu::always_inline]] inline void squared_diff_group(const double* pre, const double* cols, std::size_t rank,
                                                      std::size_t stride, std::size_t i, const double* x,
                                                      const double* x_last, const PowerOfTwo& scale, v8* sum) {
  v8 acc[NC];
  combine_chunks<NC>(pre, cols, rank, stride, i, acc);
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
    v8 a;
    std::memcpy(&a, c + 1 == NC ? x_last : x + c * 8, sizeof a);
    if constexpr (kScaled) a = a * scale.first * scale.second;
    const v8 d = a - acc[c];
    sum[c] = d * d + sum[c];
  }
}

// Σ_i (x_i − y_i)² over one row, y the row combine_row would write (the same values, never
// stored), X's values times `scale` when kScaled: eight groups of eight running sums, group c
// taking the c-th eight elements of each stretch of 64 in order; the groups added lane by lane in
// a fixed tree, then the lanes. Lanes are independent, so every target gives the same bits.
template <bool kScaled>
[[gnu::always_inline]] inline double row_squared_diff(const double* pre, const double* cols, std::size_t rank,
                                                      std::size_t last, std::size_t stride, const double* x,
                                                      const PowerOfTwo& scale) {
  v8 sum[8] = {};
  std::size_t i = 0;
  for (; i + 64 <= last; i += 64)
    squared_diff_group<8, kScaled>(pre, cols, rank, stride, i, x + i, x + i + 56, scale, sum);
  const std::size_t left = last - i;
  if (left > 0) {
    // The last chunk's padded lanes: the reconstruction's are zero (zero columns), X's are set to
    // zero here.
    const std::size_t chunks = (left + 7) / 8, whole = (chunks - 1) * 8;
    double tail[8] = {};
    for (std::size_t t = whole; t < left; ++t) tail[t - whole] = x[i + t];
    const double* xs = x + i;
    switch (chunks) {
      case 8: squared_diff_group<8, kScaled>(pre, cols, rank, stride, i, xs, tail, scale, sum); break;
      case 7: squared_diff_group<7, kScaled>(pre, cols, rank, stride, i, xs, tail, scale, sum); break;
      case 6: squared_diff_group<6, kScaled>(pre, cols, rank, stride, i, xs, tail, scale, sum); break;
      case 5: squared_diff_group<5, kScaled>(pre, cols, rank, stride, i, xs, tail, scale, sum); break;
      case 4: squared_diff_group<4, kScaled>(pre, cols, rank, stride, i, xs, tail, scale, sum); break;
      case 3: squared_diff_group<3, kScaled>(pre, cols, rank, stride, i, xs, tail, scale, sum); break;
      case 2: squared_diff_group<2, kScaled>(pre, cols, rank, stride, i, xs, tail, scale, sum); break;
      default: squared_diff_group<1, kScaled>(pre, cols, rank, stride, i, xs, tail, scale, sum); break;
    }
  }
  return lane_total(((sum[0] + sum[1]) + (sum[2] + sum[3])) + ((sum[4] + sum[5]) + (sum[6] + sum[7])));
}

[[gnu::target_clones("avx512f", "avx2", "default")]]
double combined_row_squared_diff(const double* pre, const double* cols, std::size_t rank, std::size_t last,
                                 std::size_t stride, const double* x) {
  return row_squared_diff<false>(pre, cols, rank, last, stride, x, PowerOfTwo());
}

[[gnu::target_clones("avx512f", "avx2", "default")]]
double scaled_row_squared_diff(const double* pre, const double* cols, std::size_t rank, std::size_t last,
                               std::size_t stride, const double* x, const PowerOfTwo& scale) {
  return row_squared_diff<true>(pre, cols, rank, last, stride, x, scale);
}

// ‖X − Σ_r λ_r a_r⁰ ∘ …‖_F: each row of the reconstruction (as reconstruct_weighted computes it)
// is compared with X's row as it is made, never stored; the rows' sums of squared differences
// are then added in row order. The grouping only reorders a sum of non-negative terms, whose rounding
// error stays within that of the element-by-element sum; it is the same for any thread count.
//
// The residual of a sweep runs beside the next sweep's updates, whose products use the worker
// pool: a background task and, once its updates are done, the calling thread take its pieces of
// rows in turn (each piece split across the pool in parts of about a quarter of kResidualWork
// rows times components, coarser than a product's), so the calling thread asks the interrupt
// probe between pieces however long the residual is. Who computes a row changes none of its bits.
constexpr std::size_t kResidualWork = std::size_t{1} << 20;

class Residual {
 public:
  // The residual of these weights and factors (held by reference) against X.
  Residual(const ArrayD& x, std::span<const double> weights, const std::vector<Matrix>& factors,
           std::vector<double>& sums)
      : x_(x), weights_(weights), factors_(factors), rows_(weights, factors, x.shape, x.size()), sums_(sums),
        per_(rows_.piece_rows()), pieces_((rows_.rows() + per_ - 1) / per_) {
    sums_.resize(rows_.rows());
  }

  // Takes pieces until none is left; false when `stop` said stop (some rows are then missing).
  bool take(InterruptCounter& stop) {
    const std::size_t last = x_.shape.back(), rank = rows_.rank();
    for (;;) {
      const std::size_t p = next_.fetch_add(1, std::memory_order_relaxed);
      if (p >= pieces_) return true;
      const std::size_t q0 = p * per_, q1 = std::min(rows_.rows(), q0 + per_);
      rows_.run_parallel(q0, q1, [&](std::size_t q, const double* pre, const double* cols, std::size_t stride) {
        sums_[q] = combined_row_squared_diff(pre, cols, rank, last, stride, x_.data.data() + q * last);
      }, kResidualWork);
      if (stop.tick(interrupt_work({q1 - q0, rows_.row_work()}))) return false;
    }
  }

  // The norm, once every piece is done: the square root of the rows' sums added in order. Where
  // that sum overflowed or fell below the normal range on finite values, the pass is made again on
  // X and the weights times 2^e, e the normalising_exponent of the largest of |X| (`largest_x`,
  // found when first needed) and |λ_r|: every factor entry is at most 1 in magnitude, so no scaled
  // value exceeds 2R, and the norm is that of the plain sum with an unbounded exponent range (see
  // frobenius_norm), short of a residual below about 2^-500 times that largest value, which is
  // settled either way. On the calling thread only; empty when `stop` said stop.
  std::optional<double> value(std::optional<double>& largest_x, InterruptCounter& stop) {
    const double plain = total();
    if (!needs_scaling(plain)) return std::sqrt(plain);
    if (!largest_x) {
      const std::optional<Magnitudes> m = magnitudes(x_.data, &stop);
      if (!m) return std::nullopt;
      largest_x = m->largest;
    }
    double largest = *largest_x;
    for (const double w : weights_) largest = std::max(largest, std::fabs(w));
    const int e = normalising_exponent(largest);
    if (e == 0) return std::sqrt(plain);
    const PowerOfTwo scale(e);
    std::vector<double> weights(weights_.size());
    scale.apply(weights_.data(), weights.data(), weights.size());
    const ReconstructionRows rows(weights, factors_, x_.shape, x_.size());
    const std::size_t last = x_.shape.back(), rank = rows.rank();
    for (std::size_t q0 = 0; q0 < rows.rows(); q0 += per_) {
      const std::size_t q1 = std::min(rows.rows(), q0 + per_);
      rows.run_parallel(q0, q1, [&](std::size_t q, const double* pre, const double* cols, std::size_t stride) {
        sums_[q] = scaled_row_squared_diff(pre, cols, rank, last, stride, x_.data.data() + q * last, scale);
      }, kResidualWork);
      if (stop.tick(interrupt_work({q1 - q0, rows.row_work()}))) return std::nullopt;
    }
    return std::ldexp(std::sqrt(total()), -e);
  }

 private:
  double total() const {
    double sq = 0.0;
    for (const double r : sums_) sq += r;
    return sq;
  }

  const ArrayD& x_;
  std::span<const double> weights_;
  const std::vector<Matrix>& factors_;
  ReconstructionRows rows_;
  std::vector<double>& sums_;
  std::size_t per_, pieces_;
  std::atomic<std::size_t> next_{0};
};

// Σ_j a[j]·b[j] for j < len: eight running sums (element j onto lane j mod 8) in order, then the
// lanes pairwise. Lanes are independent, so every target gives the same bits.
[[gnu::always_inline]] inline double lanes_dot(const double* a, const double* b, std::size_t len) {
  v8 acc{};
  std::size_t j = 0;
  for (; j + 8 <= len; j += 8) {
    v8 u, v;
    std::memcpy(&u, a + j, sizeof u);
    std::memcpy(&v, b + j, sizeof v);
    acc = u * v + acc;
  }
  double lane[8];
  std::memcpy(lane, &acc, sizeof lane);
  for (std::size_t t = 0; j < len; ++j, ++t) lane[t] = a[j] * b[j] + lane[t];
  std::memcpy(&acc, lane, sizeof lane);
  return lane_total(acc);
}

// y[j] = a[j]·s + y[j] for j < len.
[[gnu::always_inline]] inline void lanes_axpy(const double* a, double s, double* y, std::size_t len) {
  std::size_t j = 0;
  for (; j + 8 <= len; j += 8) {
    v8 u, w;
    std::memcpy(&u, a + j, sizeof u);
    std::memcpy(&w, y + j, sizeof w);
    w = u * s + w;
    std::memcpy(y + j, &w, sizeof w);
  }
  for (; j < len; ++j) y[j] = a[j] * s + y[j];
}

// The product of a mode n < N − 1 from Tᵀ, T = X ×_{N−1} A_{N−1} [P, R] with P the product of the
// modes before the last (p the row-major index of their multi-index), given as Tt [R, P]:
//   M[i_n, r] = Σ_p T[p, r] · Π_{m < N−1, m ≠ n} A_m[i_m, r],
// X_(n) times the Khatri-Rao product of the other factors, summed over the last mode first. T's
// rows come in blocks over the fastest mode f = N − 2, one block per multi-index of the modes
// before it; s_r is the product of those modes' entries other than n (increasing mode order, 1
// when there are none). For n = f each block adds T[·, r]·s_r onto M's column r; for n < f it adds
// s_r · Σ_j T[block + j, r] · A_f[j, r] onto M[i_n, r], blocks in order. False when the
// interrupt probe, asked between blocks, said stop.
[[gnu::target_clones("avx512f", "avx2", "default")]]
bool contracted_times(const std::vector<double>& tt, const std::vector<Matrix>& factors, const Shape& shape,
                      std::size_t n, std::size_t rank, Matrix& m, InterruptCounter& stop) {
  const std::size_t fast = shape.size() - 2, inner = shape[fast], rows = tt.size() / rank, blocks = rows / inner;
  const std::size_t out = shape[n];
  std::vector<double> fast_t(rank * inner), mt(rank * out, 0.0), s(rank);
  for (std::size_t j = 0; j < inner; ++j)
    for (std::size_t r = 0; r < rank; ++r) fast_t[r * inner + j] = factors[fast](j, r);
  std::vector<std::size_t> idx(fast, 0);
  const std::uint64_t block_work = interrupt_work({rank, inner + fast});
  for (std::size_t q = 0; q < blocks; ++q) {
    if (stop.tick(block_work)) return false;
    std::fill(s.begin(), s.end(), 1.0);
    for (std::size_t k = 0; k < fast; ++k) {
      if (k == n) continue;
      const double* a = &factors[k].data[idx[k] * rank];
      for (std::size_t r = 0; r < rank; ++r) s[r] = s[r] * a[r];
    }
    const double* block = &tt[q * inner];
    if (n == fast) {
      for (std::size_t r = 0; r < rank; ++r) lanes_axpy(block + r * rows, s[r], &mt[r * out], inner);
    } else {
      for (std::size_t r = 0; r < rank; ++r) {
        double& y = mt[r * out + idx[n]];
        y = s[r] * lanes_dot(block + r * rows, &fast_t[r * inner], inner) + y;
      }
    }
    for (std::size_t k = fast; k-- > 0;) {
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
  }
  m = Matrix::zeros(out, rank);
  for (std::size_t i = 0; i < out; ++i)
    for (std::size_t r = 0; r < rank; ++r) m(i, r) = mt[r * out + i];
  return true;
}

// Every buffer a fit of this size allocates must have a representable size, and together they
// must fit the machine's physical memory: checked before the first draw, so that an impossible
// rank fails at once (as an allocation failure) instead of after long work or by exhausting memory.
void check_sizes(const Shape& shape, std::size_t rank, bool keep_unfoldings) {
  const char* what = "cp_als buffers";
  const std::size_t count = element_count(shape);
  std::size_t factors = 0, widest = 0;
  for (std::size_t d : shape) {
    factors = checked_add(factors, checked_mul(d, rank, what), what);
    widest = std::max(widest, checked_mul(count / d, rank, what));  // d > 0: the input is not empty
  }
  // Factors with their snapshot, the product and the updated factor, and the product's lane
  // scratch (8 per entry); Gram, Hadamard product, augmented and inverse matrices; the Khatri-Rao
  // product with its scratch row, or the contraction with the last factor and its transpose (each
  // no larger than X); the unfoldings (kept, or one at a time; kept ones may be packed, a third
  // larger at most, beside the one being packed), X packed for the contraction among them.
  const std::size_t gram = checked_mul(rank, rank, what);
  std::size_t total = checked_mul(factors, 12, what);
  total = checked_add(total, checked_mul(gram, 5, what), what);
  total = checked_add(total, checked_mul(widest, 2, what), what);
  total = checked_add(total, checked_mul(count, keep_unfoldings ? 2 * shape.size() : 2, what), what);
  element_count(std::array<std::size_t, 1>{total});
  require_memory(total, sizeof(double));
}

}  // namespace

std::expected<CPDecomposition, TensorError> CPDecomposition::create(std::vector<double> weights,
                                                                    std::vector<Matrix> factors) {
  constexpr std::string_view op = "CPDecomposition::new";
  if (weights.empty()) return std::unexpected(TensorError::invalid_components(op, 0));
  if (factors.empty()) return std::unexpected(TensorError::insufficient_modes(op, 2, 0));
  const std::size_t r = weights.size();
  for (std::size_t n = 0; n < factors.size(); ++n)
    if (factors[n].cols != r)
      return std::unexpected(TensorError::shape_mismatch(
          op, "factor " + std::to_string(n) + " with " + std::to_string(r) + " columns (matching weights)",
          std::to_string(factors[n].cols) + " columns"));
  CPDecomposition out;
  out.weights = std::move(weights);
  out.factors = std::move(factors);
  return out;
}

std::expected<ArrayD, TensorError> CPDecomposition::reconstruct() const {
  Shape shape;
  for (const Matrix& f : factors) shape.push_back(f.rows);
  return reconstruct_weighted(weights, factors, shape);
}

std::expected<ArrayD, TensorError> reconstruct_weighted(std::span<const double> weights,
                                                        const std::vector<Matrix>& factors, const Shape& shape) {
  const std::size_t n_modes = shape.size(), rank = weights.size();
  invariant(factors.size() == n_modes, "reconstruct_weighted: one factor per mode");
  for (std::size_t n = 0; n < n_modes; ++n)
    invariant(factors[n].rows == shape[n] && factors[n].cols == rank, "reconstruct_weighted: factor shape");
  if (n_modes == 0) {
    ArrayD out = ArrayD::zeros(shape);
    for (std::size_t r = 0; r < rank; ++r) out.data[0] = weights[r] + out.data[0];
    return out;
  }
  // The output's zeros and then its rows, each in pieces between asks of the interrupt probe.
  constexpr std::string_view op = "reconstruct_weighted";
  InterruptCounter stop;
  ArrayD out;
  out.shape = shape;
  const std::size_t count = element_count(shape);
  out.data.clear();
  out.data.reserve(count);
  while (out.data.size() < count) {
    const auto len = static_cast<std::size_t>(
        std::min<std::uint64_t>(count - out.data.size(), stop.steps_before_ask(1)));
    out.data.resize(out.data.size() + len);
    if (stop.tick(len)) return std::unexpected(TensorError::interrupted(op));
  }
  if (count != 0 && !reconstruct_into(weights, factors, shape, out.data.data(), count, stop))
    return std::unexpected(TensorError::interrupted(op));
  return out;
}

double frobenius_norm_diff(const ArrayD& a, const ArrayD& b) {
  invariant(a.size() == b.size(), "frobenius_norm_diff: sizes differ");
  return frobenius_norm(a.data, b.data, nullptr)->value();
}

Matrix khatri_rao_product(std::span<const Matrix* const> mats) {
  Matrix kt;
  khatri_rao_transposed(mats, kt, nullptr);
  Matrix k = Matrix::zeros(kt.cols, kt.rows);
  for (std::size_t r = 0; r < kt.rows; ++r)
    for (std::size_t p = 0; p < kt.cols; ++p) k(p, r) = kt(r, p);
  return k;
}

std::expected<Matrix, TensorError> invert_matrix(const Matrix& v, InterruptCounter* stop) {
  invariant(v.rows == v.cols, "invert_matrix: square matrix");
  const std::size_t n = v.rows, w = checked_mul(n, 2, "invert_matrix");
  // The augmented matrix [V | I].
  Matrix aug = Matrix::zeros(n, w);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) aug(i, j) = v(i, j);
    aug(i, n + i) = 1.0;
  }
  for (std::size_t c = 0; c < n; ++c) {
    if (stop && stop->tick(interrupt_work({n, w}))) return std::unexpected(TensorError::interrupted("invert_matrix"));
    std::size_t piv = c;
    double best = std::fabs(aug(c, c));
    for (std::size_t row = c + 1; row < n; ++row) {
      const double m = std::fabs(aug(row, c));
      if (m > best) {
        best = m;
        piv = row;
      }
    }
    if (best < 1e-14)
      return std::unexpected(
          TensorError::linear_algebra_failed("invert_matrix", "singular matrix at column " + std::to_string(c)));
    if (piv != c)
      std::swap_ranges(aug.data.begin() + static_cast<std::ptrdiff_t>(c * w),
                       aug.data.begin() + static_cast<std::ptrdiff_t>((c + 1) * w),
                       aug.data.begin() + static_cast<std::ptrdiff_t>(piv * w));
    double* rc = &aug.data[c * w];
    const double pivot = rc[c];
    for (std::size_t j = 0; j < w; ++j) rc[j] = rc[j] / pivot;
    for (std::size_t p = 0; p < n; ++p) {
      if (p == c) continue;
      double* rp = &aug.data[p * w];
      const double f = rp[c];
      for (std::size_t j = 0; j < w; ++j) rp[j] = rp[j] - f * rc[j];
    }
  }
  Matrix inv = Matrix::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) inv(i, j) = aug(i, n + j);
  return inv;
}

std::expected<CpAlsResult, TensorError> cp_als(const ArrayD& x, std::size_t rank, Seed& rng, std::uint64_t max_iter,
                                               double tol) {
  if (auto ok = check_input_tensor(x, kOp); !ok) return std::unexpected(std::move(ok.error()));
  if (rank == 0) return std::unexpected(TensorError::invalid_components(kOp, 0));
  const std::size_t n_modes = x.ndim();
  if (n_modes < 2) return std::unexpected(TensorError::insufficient_modes(kOp, 2, n_modes));
  if (!(tol >= 0.0) || std::isinf(tol)) return std::unexpected(TensorError::invalid_tolerance(kOp, "tol", tol));
  if (max_iter == 0) return std::unexpected(TensorError::invalid_max_iter(kOp, 0));

  // The unfoldings of modes 1.. are built once when they fit a modest budget.
  constexpr std::size_t kUnfoldingBudget = std::size_t{1} << 30;
  const bool keep_unfoldings = x.size() <= kUnfoldingBudget / sizeof(double) / (n_modes - 1);
  check_sizes(x.shape, rank, keep_unfoldings);

  // Every loop of the fit asks the interrupt probe through `stop`, the calling thread's counter
  // of `group` (the passes over X before the first sweep between each other); the background
  // residual's counters only see whether it has said stop.
  const InterruptGroup group;
  InterruptCounter stop(group);
  const auto interrupted = [] { return std::unexpected(TensorError::interrupted(kOp)); };
  if (stop.tick(x.size())) return interrupted();

  // Initial factors: mode by mode, column by column, uniform draws in [0, 1).
  std::vector<Matrix> factors;
  factors.reserve(n_modes);
  for (std::size_t n = 0; n < n_modes; ++n) {
    Matrix a = Matrix::zeros(x.shape[n], rank);
    for (std::size_t r = 0; r < rank; ++r)
      for (std::size_t i = 0; i < a.rows; ++i) a(i, r) = rng.next_f64();
    factors.push_back(std::move(a));
    if (stop.tick(interrupt_work({x.shape[n], rank, 4}))) return interrupted();
  }
  std::vector<double> weights(rank, 1.0);
  double e_prev = std::numeric_limits<double>::infinity();
  // A residual at rounding level (relative to ‖X‖_F) counts as settled: its relative change
  // between sweeps is rounding noise and would otherwise never fall below `tol`. Scaled where
  // ‖X‖_F² leaves the range of a double, like the residuals (`largest_x`: max |X|, found when a
  // residual first needs it).
  const std::optional<ScaledNorm> norm_x = frobenius_norm(x.data, {}, &stop);
  if (!norm_x) return interrupted();
  const double settled_residual = std::ldexp(1e-12 * norm_x->root, norm_x->exponent);
  std::optional<double> largest_x;

  // Kept unfoldings are packed once as the right operand of their product, unless the packing's
  // padding (rows up to the tile width) would make them more than a third larger.
  // With three modes or more, the modes before the last share one product per sweep with the
  // last factor as it stands at the sweep's start, T = X ×_{N−1} A_{N−1} [P, R], and each takes
  // its own from T (P·R work instead of a pass over X): used when T is no larger than X (R at most
  // the last mode's size). Only the last mode's product then needs its unfolding.
  const std::size_t last = x.shape[n_modes - 1], contracted_rows = x.size() / last;
  const bool contract_last = n_modes >= 3 && rank <= last;
  std::vector<double> contracted;  // Tt [R, P]
  GemmPackedB packed_x;  // Xᵀ [L, P] packed for Tᵀ = A_{N−1}ᵀ · Xᵀ, unless its padding would make it a third larger
  if (contract_last && keep_unfoldings) {
    packed_x = gemm_pack_b(last, contracted_rows, transposed(x.data.data(), last));
    if (packed_x.values * 3 > x.size() * 4) packed_x = GemmPackedB();
    if (stop.tick(x.size())) return interrupted();
  }
  std::vector<Matrix> unfoldings(n_modes);
  std::vector<GemmPackedB> packed(n_modes);
  if (keep_unfoldings)
    for (std::size_t n = contract_last ? n_modes - 1 : 0; n < n_modes; ++n) {
      if (n > 0) {
        auto unfolded = mode_unfold(x, n);
        if (!unfolded || stop.tick(x.size())) return interrupted();
        unfoldings[n] = std::move(*unfolded);
      }
      const double* u = n > 0 ? unfoldings[n].data.data() : x.data.data();
      const std::size_t p = x.size() / x.shape[n];
      GemmPackedB ut = gemm_pack_b(p, x.shape[n], transposed(u, p));
      if (stop.tick(x.size())) return interrupted();
      if (ut.values * 3 > x.size() * 4) continue;
      packed[n] = std::move(ut);
      unfoldings[n] = Matrix();
    }
  std::vector<double> mt;

  std::vector<const Matrix*> others;
  Matrix g = Matrix::zeros(rank, rank), m, kt;
  // One sweep's factor updates in mode order; the first failing inversion ends it.
  const auto update = [&]() -> std::expected<void, TensorError> {
    if (contract_last) {
      // Tt = A_{N−1}ᵀ · Xᵀ, [R, P].
      const double* c = factors[n_modes - 1].data.data();
      contracted.resize(rank * contracted_rows);
      const bool done =
          packed_x.data
              ? gemm_asking(stop, rank, transposed(c, rank), packed_x, contracted.data(), contracted_rows)
              : gemm_asking(stop, rank, contracted_rows, last, transposed(c, rank), transposed(x.data.data(), last),
                            contracted.data(), contracted_rows);
      if (!done) return interrupted();
    }
    for (std::size_t n = 0; n < n_modes; ++n) {
      others.clear();
      for (std::size_t o = 0; o < n_modes; ++o)
        if (o != n) others.push_back(&factors[o]);
      const bool from_contracted = contract_last && n + 1 < n_modes;
      if (!from_contracted && !khatri_rao_transposed(others, kt, &stop)) return interrupted();
      // Hadamard product of the other factors' Gram matrices, in increasing mode order.
      Matrix v = Matrix::zeros(rank, rank);
      std::fill(v.data.begin(), v.data.end(), 1.0);
      for (const Matrix* a : others) {
        if (!gram(*a, g, stop)) return interrupted();
        for (std::size_t i = 0; i < v.data.size(); ++i) v.data[i] = g.data[i] * v.data[i];
      }
      // The mode-0 unfolding is X itself; the others are kept (perhaps packed) or read from X in
      // place: the last mode's is Xᵀ seen as [I_{N−1}, P], a middle mode's is one row-major block
      // of X per index of the modes before it.
      bool done;
      if (from_contracted) {
        done = contracted_times(contracted, factors, x.shape, n, rank, m, stop);
      } else if (packed[n].data) {
        done = unfolded_times(packed[n], kt, mt, m, stop);
      } else {
        const std::size_t size = x.shape[n], p = x.size() / size;
        if (n == 0 || keep_unfoldings) {
          const double* u = n == 0 ? x.data.data() : unfoldings[n].data.data();
          done = unfolded_times(rows_of(u, p), 0, 1, p, size, kt, m, stop);
        } else if (n + 1 == n_modes) {
          done = unfolded_times(transposed(x.data.data(), size), 0, 1, p, size, kt, m, stop);
        } else {
          const ModeView mv = mode_view(x.shape, n);
          done = unfolded_times(rows_of(x.data.data(), mv.after), size * mv.after, mv.before, mv.after, size, kt, m,
                                stop);
        }
      }
      if (!done) return interrupted();
      auto v_inv = invert_matrix(v, &stop);
      if (!v_inv) return std::unexpected(std::move(v_inv.error()));
      auto updated = matmul(m, *v_inv, stop);
      if (!updated) return interrupted();
      factors[n] = std::move(*updated);
    }
    // Normalisation: unit columns, the scale of component r collected in λ_r.
    std::fill(weights.begin(), weights.end(), 1.0);
    for (Matrix& a : factors) {
      for (std::size_t r = 0; r < rank; ++r) {
        double sq = 0.0;
        for (std::size_t i = 0; i < a.rows; ++i) sq += a(i, r) * a(i, r);
        double nu = std::sqrt(sq);
        if (!(nu > 1e-12)) nu = 1e-12;
        weights[r] = nu * weights[r];
        for (std::size_t i = 0; i < a.rows; ++i) a(i, r) = a(i, r) / nu;
      }
      if (stop.tick(interrupt_work({a.rows, rank, 2}))) return interrupted();
    }
    return {};
  };

  // The residual of a sweep (a pass over X) is computed beside the next sweep's
  // updates, which do not depend on it. The next sweep is only started when the current one is
  // not the last allowed; if the pending residual shows convergence, its snapshot is the result
  // and the speculative sweep is dropped, so the outcome is exactly that of sweeping in turn.
  struct Pending {
    std::vector<double> weights;
    std::vector<Matrix> factors;
    std::vector<double> rows;  // the residual's per-row sums
    std::optional<Residual> residual;
  } pending;
  tbb::task_group background;
  struct Join {
    tbb::task_group& g;
    ~Join() {
      try {
        g.wait();
      } catch (...) {
      }
    }
  } join{background};
  bool has_pending = false;

  // Decides sweep s from its residual e: the result on convergence, otherwise nothing.
  const auto decide = [&](std::uint64_t s, double e, std::vector<double>& w, std::vector<Matrix>& f,
                          double& change) -> std::optional<CpAlsResult> {
    change = std::isfinite(e_prev) ? std::fabs(e_prev - e) / std::max(e_prev, 1e-12) : 1.0;
    if (s >= 1 && (change < tol || e <= settled_residual)) {
      auto model = CPDecomposition::create(std::move(w), std::move(f));
      invariant(model.has_value(), "cp_als: the fitted model is consistent by construction");
      return CpAlsResult{std::move(*model), s + 1, change};
    }
    e_prev = e;
    return std::nullopt;
  };

  for (std::uint64_t s = 0;; ++s) {
    // The fixed cost of a sweep; its products and passes tick their own work.
    if (stop.tick(kInterruptStepWork)) return interrupted();
    auto updated = update();
    if (!updated && updated.error().is_interrupted()) return interrupted();
    double change = 0;
    if (has_pending) {
      // The rest of the pending residual's pieces, then the background task's last one.
      const bool taken = pending.residual->take(stop);
      background.wait();
      has_pending = false;
      if (!taken || group.stopped()) return interrupted();
      const std::optional<double> e = pending.residual->value(largest_x, stop);
      if (!e) return interrupted();
      if (auto done = decide(s - 1, *e, pending.weights, pending.factors, change)) return std::move(*done);
    }
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (s + 1 == max_iter) {
      std::vector<double> sums;
      Residual last_residual(x, weights, factors, sums);
      if (!last_residual.take(stop)) return interrupted();
      const std::optional<double> e = last_residual.value(largest_x, stop);
      if (!e) return interrupted();
      if (auto done = decide(s, *e, weights, factors, change)) return std::move(*done);
      return std::unexpected(TensorError::non_convergence(kOp, max_iter, change));
    }
    pending.residual.reset();
    pending.weights = weights;
    pending.factors = factors;
    pending.residual.emplace(x, pending.weights, pending.factors, pending.rows);
    has_pending = true;
    background.run([&pending, &group] {
      group.run([&] {
        InterruptCounter mine;
        (void)pending.residual->take(mine);
      });
    });
  }
}

}  // namespace velk::tensor
