#include "dynamics/matfun.hpp"

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/gemm.hpp"
#include "base/interrupt.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "base/scratch.hpp"

namespace velk {

namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMap = Eigen::Map<RowMat>;
using ConstRowMap = Eigen::Map<const RowMat>;

Eigen::Index idx(std::size_t x) { return static_cast<Eigen::Index>(x); }

// out = a·b for row-major n × n matrices, through the shared dense product, in blocks of rows
// between asks of the interrupt probe (each output row is its own chains, so the blocks change
// no bits); a block has at least kMinProductRows rows, so that packing b stays a small part of
// its work. False when the probe said stop.
constexpr std::size_t kMinProductRows = 64;
[[nodiscard]] bool product(std::size_t n, const double* a, const double* b, double* out, InterruptCounter& stop) {
  const std::uint64_t per_row = interrupt_work({n, n});
  for (std::size_t i0 = 0; i0 < n;) {
    const auto rows = static_cast<std::size_t>(
        std::min<std::uint64_t>(n - i0, std::max<std::uint64_t>(kMinProductRows, stop.steps_before_ask(per_row))));
    gemm(rows, n, n, rows_of(a + i0 * n, n), rows_of(b, n), out + i0 * n, n);
    i0 += rows;
    if (stop.tick(interrupt_work({rows, per_row}))) return false;
  }
  return true;
}

ConstRowMap view(const Matrix& m) { return ConstRowMap(m.data.data(), idx(m.rows), idx(m.cols)); }

// The working matrices of an exponential and of a solve live in scratch memory that each thread
// keeps (KeptScratch) up to this many doubles per kind, so that an integrator's repeated
// exponentials of one size fault in no fresh pages.
constexpr std::size_t kKeptScratch = std::size_t{1} << 22;
struct ExpScratch;
struct SolveScratch;

// y[l] -= f·x[l] for l < len. Element-wise (one product, one subtraction per entry), so every
// clone gives the scalar bits; the widest one the processor has is picked at load time.
typedef double Lanes8 __attribute__((vector_size(64)));

__attribute__((target_clones("avx512f", "avx2", "default"))) void sub_scaled(
    double* __restrict y, const double* __restrict x, double f, std::size_t len) {
  std::size_t l = 0;
  for (; l + 8 <= len; l += 8) {
    Lanes8 yv, xv;
    std::memcpy(&yv, y + l, sizeof yv);
    std::memcpy(&xv, x + l, sizeof xv);
    yv = yv - f * xv;
    std::memcpy(y + l, &yv, sizeof yv);
  }
  for (; l < len; ++l) y[l] = y[l] - f * x[l];
}

// For t = 0..count−1 in order: y[l] -= f[t]·x_t[l], x_t = x + t·stride. Each entry takes the
// subtractions one after the other, exactly as `count` calls of sub_scaled would, but is loaded
// and stored once; four lane groups at a time, so that each x_t is read along its row.
__attribute__((target_clones("avx512f", "avx2", "default"))) void sub_scaled_rows(
    double* __restrict y, const double* __restrict x, std::size_t stride,
    const double* __restrict f, std::size_t count, std::size_t len) {
  std::size_t l = 0;
  for (; l + 32 <= len; l += 32) {
    Lanes8 y0, y1, y2, y3, xv;
    std::memcpy(&y0, y + l, sizeof y0);
    std::memcpy(&y1, y + l + 8, sizeof y1);
    std::memcpy(&y2, y + l + 16, sizeof y2);
    std::memcpy(&y3, y + l + 24, sizeof y3);
    for (std::size_t t = 0; t < count; ++t) {
      const double* xt = x + t * stride + l;
      const double ft = f[t];
      std::memcpy(&xv, xt, sizeof xv);
      y0 = y0 - ft * xv;
      std::memcpy(&xv, xt + 8, sizeof xv);
      y1 = y1 - ft * xv;
      std::memcpy(&xv, xt + 16, sizeof xv);
      y2 = y2 - ft * xv;
      std::memcpy(&xv, xt + 24, sizeof xv);
      y3 = y3 - ft * xv;
    }
    std::memcpy(y + l, &y0, sizeof y0);
    std::memcpy(y + l + 8, &y1, sizeof y1);
    std::memcpy(y + l + 16, &y2, sizeof y2);
    std::memcpy(y + l + 24, &y3, sizeof y3);
  }
  for (; l + 8 <= len; l += 8) {
    Lanes8 yv, xv;
    std::memcpy(&yv, y + l, sizeof yv);
    for (std::size_t t = 0; t < count; ++t) {
      std::memcpy(&xv, x + t * stride + l, sizeof xv);
      yv = yv - f[t] * xv;
    }
    std::memcpy(y + l, &yv, sizeof yv);
  }
  for (; l < len; ++l) {
    double v = y[l];
    for (std::size_t t = 0; t < count; ++t) v = v - f[t] * x[t * stride + l];
    y[l] = v;
  }
}

// Padé [13/13] coefficients b_k = (26−k)!·13! / (26!·k!·(13−k)!), nearest float64.
constexpr double kPade[14] = {
    1.0,
    0.5,
    0.12,
    0.018333333333333333,
    0.0019927536231884057,
    0.00016304347826086958,
    1.0351966873706003e-05,
    5.175983436853002e-07,
    2.0431513566525008e-08,
    6.306022705717595e-10,
    1.48377004840414e-11,
    2.529153491597966e-13,
    2.8101705462199623e-15,
    1.5440497506703088e-17,
};

// Row i of W = b1·I + b3·B2 + b5·B4 + … + b13·B12 and V = b0·I + b2·B2 + … + b12·B12 from the
// powers B2 … B12 (row-major n × n), each entry summed left to right in that order (each term
// rounded, then added); eight entries at a time, the diagonal entry again on its own.
__attribute__((target_clones("avx512f", "avx2", "default"))) void pade_row(
    std::size_t n, std::size_t i, const std::array<const double*, 6>& powers, double* __restrict w,
    double* __restrict v) {
  const std::size_t at = i * n;
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    Lanes8 wv = {}, vv = {}, x;
    for (std::size_t p = 0; p < powers.size(); ++p) {
      std::memcpy(&x, powers[p] + at + j, sizeof x);
      wv = wv + kPade[2 * p + 3] * x;
      vv = vv + kPade[2 * p + 2] * x;
    }
    std::memcpy(w + at + j, &wv, sizeof wv);
    std::memcpy(v + at + j, &vv, sizeof vv);
  }
  for (; j <= n; ++j) {
    // The entries past the last group of eight, then (j == n) the diagonal entry.
    const std::size_t c = j == n ? i : j;
    const double e = c == i ? 1.0 : 0.0;
    double wij = kPade[1] * e, vij = kPade[0] * e;
    for (std::size_t p = 0; p < powers.size(); ++p) {
      const double x = powers[p][at + c];
      wij = wij + kPade[2 * p + 3] * x;
      vij = vij + kPade[2 * p + 2] * x;
    }
    w[at + c] = wij;
    v[at + c] = vij;
  }
}

// W and V (pade_row) for every row, rows shared among the workers.
void pade_sums(std::size_t n, const std::array<const double*, 6>& powers, double* w, double* v) {
  parallel_rows(n, 14 * n, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) pade_row(n, i, powers, w, v);
  });
}

struct NormAt {
  double norm = 0;        // NaN-ignoring maximum of the column sums, from 0
  std::size_t column = 0; // first column whose sum is not finite (when norm is not finite)
  double sum = 0;         // that column's sum
};

NormAt one_norm_at(const Matrix& a) {
  std::vector<double> sums(a.cols, 0.0);
  for (std::size_t i = 0; i < a.rows; ++i) {
    const double* row = a.data.data() + i * a.cols;
    for (std::size_t j = 0; j < a.cols; ++j) sums[j] += std::fabs(row[j]);
  }
  NormAt r;
  bool flagged = false;
  for (std::size_t j = 0; j < a.cols; ++j) {
    if (sums[j] > r.norm) r.norm = sums[j];
    if (!flagged && std::isinf(sums[j])) {
      flagged = true;
      r.column = j;
      r.sum = sums[j];
    }
  }
  return r;
}

// Exchanges x[l] and y[l] for l < len.
__attribute__((target_clones("avx512f", "avx2", "default"))) void swap_lanes(double* __restrict x,
                                                                            double* __restrict y, std::size_t len) {
  std::size_t l = 0;
  for (; l + 8 <= len; l += 8) {
    Lanes8 xv, yv;
    std::memcpy(&xv, x + l, sizeof xv);
    std::memcpy(&yv, y + l, sizeof yv);
    std::memcpy(x + l, &yv, sizeof yv);
    std::memcpy(y + l, &xv, sizeof xv);
  }
  for (; l < len; ++l) std::swap(x[l], y[l]);
}

// x[l] = x[l] / d for l < len (each entry one correctly rounded division, as the scalar loop).
__attribute__((target_clones("avx512f", "avx2", "default"))) void divide_by(double* __restrict x, double d,
                                                                           std::size_t len) {
  std::size_t l = 0;
  for (; l + 8 <= len; l += 8) {
    Lanes8 v;
    std::memcpy(&v, x + l, sizeof v);
    v = v / d;
    std::memcpy(x + l, &v, sizeof v);
  }
  for (; l < len; ++l) x[l] = x[l] / d;
}

// The elimination of a pivoted LU solve in panels of kPanel steps (see solve_into).
constexpr std::size_t kPanel = 32;
// The columns [begin, end) in about one piece per worker (each at least kMinSolveColumns wide, a
// multiple of 16): body(c0, len) for each piece, the pieces shared among the workers when there
// is enough work (`per_column` operations a column). Every entry's operations are the same
// whatever the pieces, so their number changes no bits; one piece per worker packs each shared
// operand of the products once per worker.
constexpr std::size_t kMinSolveColumns = 32;
template <class Body>
void in_column_pieces(std::size_t begin, std::size_t end, std::size_t per_column, Body&& body) {
  const std::size_t cols = end - begin;
  if (cols == 0) return;
  const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t pieces = cols * per_column < kParallelProductWork ? 1 : workers;
  const std::size_t width = std::max(kMinSolveColumns, (cols + pieces - 1) / pieces + 15) / 16 * 16;
  const std::size_t count = (cols + width - 1) / width;
  parallel_rows(count, per_column * width, [&](std::size_t p0, std::size_t p1) {
    for (std::size_t p = p0; p < p1; ++p) {
      const std::size_t c0 = begin + p * width;
      body(c0, std::min(width, end - c0));
    }
  }, kParallelProductWork);
}

// What one panel of the elimination leaves for the columns right of it: its first step, its
// number of steps, the row exchanges of its steps (step t exchanged rows i0 + t and piv[t]), the
// multipliers of its own rows (f[(q − i0)·kPanel + t] for row q, step t) and the negated
// multipliers of the rows below it (at neg[(q − i1)·kPanel + t]).
struct PanelSteps {
  std::size_t i0 = 0, steps = 0;
  const std::size_t* piv = nullptr;
  const double* f = nullptr;
  const double* neg = nullptr;
};

// The panel's steps on the columns [c0, c0 + len) of the n rows at y (ld doubles a row), in the
// order of the step-by-step elimination for every entry: the row exchanges, then the panel's own
// rows row by row in ascending order (a product rounded on its own, then the subtraction), then
// every row below as one product on the shared dense product, c[q][l] += Σ_t (−f_qt)·a[t][l] over
// the steps in order.
void apply_panel(const PanelSteps& ps, std::size_t n, double* y, std::size_t ld, std::size_t c0, std::size_t len) {
  const std::size_t i0 = ps.i0, i1 = i0 + ps.steps;
  auto row = [&](std::size_t i) { return y + i * ld + c0; };
  for (std::size_t t = 0; t < ps.steps; ++t)
    if (ps.piv[t] != i0 + t) swap_lanes(row(i0 + t), row(ps.piv[t]), len);
  for (std::size_t q = i0 + 1; q < i1; ++q)
    sub_scaled_rows(row(q), row(i0), ld, ps.f + (q - i0) * kPanel, q - i0, len);
  if (i1 < n) gemm(n - i1, len, ps.steps, rows_of(ps.neg, kPanel), rows_of(row(i0), ld), row(i1), ld, true);
}

// X (n × r, row-major, into x) with A·X = B for row-major A (n × n) and B (n × r), by Gaussian
// elimination with partial pivoting; x is written only when the system is solved.
std::expected<void, IntegrateError> solve_into(std::size_t n, std::size_t r, const double* a, const double* b,
                                               double* x, InterruptCounter& stop) {
  const std::size_t panels = (n + kPanel - 1) / kPanel;
  // A's working copy (row-major), the current panel's columns (column by column, rows from its
  // first step down), and every panel's multipliers: those of its own rows, then the negated ones
  // of the rows below it (panel p's at offsets p·kPanel², and Σ over the earlier panels of
  // (n − their end)·kPanel). None is read before written.
  std::size_t neg_len = 0;
  for (std::size_t p = 0; p < panels; ++p) neg_len += (n - std::min(n, (p + 1) * kPanel)) * kPanel;
  KeptScratch<SolveScratch> space(n * n + n * kPanel + panels * kPanel * kPanel + neg_len, kKeptScratch);
  double* const m = space.get();
  double* const pan = m + n * n;
  double* const own = pan + n * kPanel;
  double* const below = own + panels * kPanel * kPanel;
  std::vector<std::size_t> piv(n);
  std::vector<PanelSteps> steps_of(panels);
  for (std::size_t i0 = 0; i0 < n;) {  // into fresh memory, in pieces of rows between asks
    const auto rows = static_cast<std::size_t>(std::min<std::uint64_t>(n - i0, stop.steps_before_ask(n)));
    std::copy_n(a + i0 * n, rows * n, m + i0 * n);
    i0 += rows;
    if (stop.tick(interrupt_work({rows, n}))) return std::unexpected(IntegrateError::interrupted());
  }
  auto row = [&](std::size_t i) { return m + i * n; };
  // Elimination step i subtracts f·(row i) from every row q > i, over columns i..n−1, with
  // f = a[q][i] / a[i][i]. Steps are taken in panels of kPanel: inside a panel they update the
  // panel's own columns at once (the pivot search needs them), on a copy of those columns held
  // column by column; the multipliers are kept there in place of the eliminated entries. The
  // updates of the columns right of the panel, and of B, follow afterwards (apply_panel): every
  // entry receives the subtractions of the steps in the order of the step-by-step elimination.
  // Columns left of a panel are never read again, so their rows are not exchanged.
  // Panel p's steps on its own columns (already updated by every earlier panel); false when a
  // pivot is too small.
  std::size_t neg_at = 0;
  auto factor = [&](std::size_t p) {
    const std::size_t i0 = p * kPanel, i1 = std::min(n, i0 + kPanel), steps = i1 - i0, h = n - i0;
    for (std::size_t q = 0; q < h; ++q)
      for (std::size_t c = 0; c < steps; ++c) pan[c * h + q] = row(i0 + q)[i0 + c];
    for (std::size_t c = 0; c < steps; ++c) {
      double* col = pan + c * h;
      std::size_t best_at = c;
      double best = std::fabs(col[c]);
      for (std::size_t q = c + 1; q < h; ++q) {
        const double v = std::fabs(col[q]);
        if (v > best) {
          best = v;
          best_at = q;
        }
      }
      piv[i0 + c] = i0 + best_at;
      if (best_at != c)
        for (std::size_t l = 0; l < steps; ++l) std::swap(pan[l * h + c], pan[l * h + best_at]);
      const double pivot = col[c];
      if (std::fabs(pivot) < LU_PIVOT_MIN) return false;
      divide_by(col + c + 1, pivot, h - c - 1);
      for (std::size_t l = c + 1; l < steps; ++l) {
        double* cl = pan + l * h;
        sub_scaled(cl + c + 1, col + c + 1, cl[c], h - c - 1);
      }
    }
    double* const f = own + p * kPanel * kPanel;
    double* const neg = below + neg_at;
    for (std::size_t q = 0; q < steps; ++q) {
      for (std::size_t c = 0; c < steps; ++c) row(i0 + q)[i0 + c] = pan[c * h + q];
      for (std::size_t c = 0; c < q; ++c) f[q * kPanel + c] = pan[c * h + q];
    }
    for (std::size_t q = steps; q < h; ++q)
      for (std::size_t c = 0; c < steps; ++c) neg[(q - steps) * kPanel + c] = -pan[c * h + q];
    neg_at += (n - i1) * kPanel;
    steps_of[p] = {i0, steps, piv.data() + i0, f, neg};
    return true;
  };
  // Each panel's steps reach the next panel's columns first, and that panel is factored while the
  // other workers carry the steps to the remaining columns (which the next panel does not read).
  if (panels > 0 && !factor(0)) return std::unexpected(IntegrateError::singular_matrix());
  for (std::size_t p = 0; p + 1 < panels; ++p) {
    if (stop.tick(interrupt_work({2 * (n - p * kPanel), n, kPanel}))) return std::unexpected(IntegrateError::interrupted());
    const std::size_t i1 = (p + 1) * kPanel, next = std::min(n, i1 + kPanel);
    bool factored = false;
    tbb::parallel_invoke(
        [&] {
          apply_panel(steps_of[p], n, m, n, i1, next - i1);
          factored = factor(p + 1);
        },
        [&] {
          in_column_pieces(next, n, 2 * (n - p * kPanel) * kPanel,
                           [&](std::size_t c0, std::size_t len) { apply_panel(steps_of[p], n, m, n, c0, len); });
        });
    if (!factored) return std::unexpected(IntegrateError::singular_matrix());
  }
  for (std::size_t k = n; k-- > 0;)
    if (std::fabs(row(k)[k]) < LU_PIVOT_MIN) return std::unexpected(IntegrateError::singular_matrix());
  if (r == 0) return {};
  // Back substitution in the same panels, from the last: a panel's rows first take the terms of
  // every row below it as one product on the shared dense product (x[k] += Σ_q (−a[k][q])·x[q]
  // over those rows q in ascending order), then the terms of their own panel one by one in
  // ascending q, and are divided by their diagonal. The entries right of each panel's rows are
  // negated in place for that product (nothing else reads them).
  for (std::size_t p = 0; p < panels; ++p) {
    const std::size_t k1 = std::min(n, (p + 1) * kPanel);
    for (std::size_t k = p * kPanel; k < k1; ++k)
      for (std::size_t q = k1; q < n; ++q) row(k)[q] = -row(k)[q];
  }
  // B's columns in pieces, each carried through the whole elimination and back substitution on
  // its own; the piece on the calling thread asks the interrupt probe after each panel, and every
  // piece stops once it has said stop.
  const InterruptGroup group;
  in_column_pieces(0, r, 2 * n * n, [&](std::size_t c0, std::size_t len) { group.run([&] {
      InterruptCounter piece_stop;
      const std::uint64_t panel_work = interrupt_work({2 * n, kPanel, len});
      for (std::size_t i = 0; i < n; ++i) std::copy_n(b + i * r + c0, len, x + i * r + c0);
      for (const PanelSteps& ps : steps_of) {
        if (piece_stop.tick(panel_work)) return;
        apply_panel(ps, n, x, r, c0, len);
      }
      for (std::size_t p = panels; p-- > 0;) {
        if (piece_stop.tick(panel_work)) return;
        const std::size_t k0 = p * kPanel, k1 = std::min(n, k0 + kPanel);
        if (k1 < n)
          gemm(k1 - k0, len, n - k1, rows_of(row(k0) + k1, n), rows_of(x + k1 * r + c0, r), x + k0 * r + c0, r, true);
        for (std::size_t k = k1; k-- > k0;) {
          const double* rk = row(k);
          double* xk = x + k * r + c0;
          if (k + 1 < k1) sub_scaled_rows(xk, x + (k + 1) * r + c0, r, rk + k + 1, k1 - k - 1, len);
          divide_by(xk, rk[k], len);
        }
      }
  }); });
  if (group.stopped() || stop.tick(interrupt_work({2 * n, n, r}))) return std::unexpected(IntegrateError::interrupted());
  return {};
}

}  // namespace

Matrix Matrix::identity(std::size_t n) {
  Matrix m(n, n);
  for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0;
  return m;
}

double one_norm(const Matrix& a) { return one_norm_at(a).norm; }

std::expected<Matrix, IntegrateError> matrix_exp(const Matrix& a) {
  invariant(a.rows == a.cols, "matrix_exp of a non-square matrix");
  const std::size_t n = a.rows, nn = n * n;
  const NormAt nu = one_norm_at(a);
  if (!std::isfinite(nu.norm))
    return std::unexpected(IntegrateError::non_finite("matrix", nu.column, nu.sum));
  unsigned s = 0;
  if (nu.norm > PADE13_THETA) {
    const double e = std::ceil(std::log2(nu.norm / PADE13_THETA));
    s = e > 0 ? static_cast<unsigned>(e) : 0u;
  }
  const double factor = std::pow(2.0, -static_cast<double>(s));
  // B, B2, B4, B6, B8, B10, B12, W, V, U one after the other.
  KeptScratch<ExpScratch> space(10 * nn, kKeptScratch);
  double* const m = space.get();
  double *b = m, *b2 = m + nn, *b4 = m + 2 * nn, *b6 = m + 3 * nn, *b8 = m + 4 * nn, *b10 = m + 5 * nn,
         *b12 = m + 6 * nn, *w = m + 7 * nn, *v = m + 8 * nn, *u = m + 9 * nn;
  const Eigen::Index ni = idx(n);
  RowMap(b, ni, ni) = factor * view(a);
  InterruptCounter stop;
  const auto interrupted = [] { return std::unexpected(IntegrateError::interrupted()); };
  if (!product(n, b, b, b2, stop) || !product(n, b2, b2, b4, stop) || !product(n, b2, b4, b6, stop) ||
      !product(n, b4, b4, b8, stop) || !product(n, b4, b6, b10, stop) || !product(n, b6, b6, b12, stop))
    return interrupted();
  pade_sums(n, {b2, b4, b6, b8, b10, b12}, w, v);
  if (!product(n, b, w, u, stop)) return interrupted();
  // V − U (into U) and V + U (into V): the system of the solve.
  parallel_rows(n, n, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t k = i0 * n; k < i1 * n; ++k) {
      const double lhs = v[k] - u[k], rhs = v[k] + u[k];
      u[k] = lhs;
      v[k] = rhs;
    }
  });
  Matrix out(n, n);
  // The solve's result, then s squarings alternating between two scratch matrices, the last into
  // `out`.
  double* r = s == 0 ? out.data.data() : b;
  if (auto solved = solve_into(n, n, u, v, r, stop); !solved) return std::unexpected(solved.error());
  for (unsigned q = 0; q < s; ++q) {
    double* next = q + 1 == s ? out.data.data() : (r == b ? b2 : b);
    if (!product(n, r, r, next, stop)) return interrupted();
    r = next;
  }
  return out;
}

std::expected<Matrix, IntegrateError> phi1_matrix(const Matrix& a) {
  invariant(a.rows == a.cols, "phi1_matrix of a non-square matrix");
  const std::size_t n = a.rows;
  Matrix m(2 * n, 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(a.data.data() + i * n, n, m.data.data() + i * 2 * n);
    m(i, n + i) = 1.0;
  }
  auto e = matrix_exp(m);
  if (!e) return std::unexpected(e.error());
  Matrix out(n, n);
  for (std::size_t i = 0; i < n; ++i)
    std::copy_n(e->data.data() + i * 2 * n + n, n, out.data.data() + i * n);
  return out;
}

std::expected<Matrix, IntegrateError> lu_solve(const Matrix& a, const Matrix& b) {
  invariant(a.rows == a.cols && b.rows == a.rows, "lu_solve: sizes do not agree");
  InterruptCounter stop;
  std::optional<Matrix> x = zero_matrix(a.rows, b.cols, stop);
  if (!x) return std::unexpected(IntegrateError::interrupted());
  if (auto solved = solve_into(a.rows, b.cols, a.data.data(), b.data.data(), x->data.data(), stop); !solved)
    return std::unexpected(solved.error());
  return std::move(*x);
}

std::optional<Matrix> zero_matrix(std::size_t r, std::size_t c, InterruptCounter& stop) {
  Matrix m;
  m.rows = r;
  m.cols = c;
  m.data.reserve(r * c);
  for (std::size_t i0 = 0; i0 < r;) {
    const auto rows = static_cast<std::size_t>(std::min<std::uint64_t>(r - i0, stop.steps_before_ask(std::max<std::size_t>(c, 1))));
    i0 += rows;
    m.data.resize(i0 * c);
    if (stop.tick(interrupt_work({rows, c}))) return std::nullopt;
  }
  return m;
}

std::vector<double> mat_vec(const Matrix& a, std::span<const double> x) {
  invariant(x.size() >= a.cols, "mat_vec: vector shorter than the matrix width");
  std::vector<double> y(a.rows);
  for (std::size_t i = 0; i < a.rows; ++i) {
    const double* row = a.data.data() + i * a.cols;
    double acc = 0.0;
    for (std::size_t j = 0; j < a.cols; ++j) acc += row[j] * x[j];
    y[i] = acc;
  }
  return y;
}

ArnoldiResult arnoldi(const Matrix& a, std::span<const double> v, std::size_t m) {
  invariant(a.rows == a.cols && v.size() >= a.rows, "arnoldi: sizes do not agree");
  const std::size_t n = a.rows, mp = std::min(n, m);
  ArnoldiResult r;
  r.v = Matrix(n, mp + 1);
  r.h = Matrix(mp + 1, mp);
  double ss = 0.0;
  for (double x : v) ss += x * x;
  r.beta = std::sqrt(ss);
  if (r.beta < LU_PIVOT_MIN) return r;
  const std::size_t vc = mp + 1;
  for (std::size_t i = 0; i < n; ++i) r.v.data[i * vc] = v[i] / r.beta;
  std::vector<double> col(n);
  InterruptCounter stop;
  for (std::size_t j = 0; j < mp; ++j) {
    if (stop.tick(interrupt_work({n, n + 2 * (j + 1)}))) {
      r.stopped = true;
      return r;
    }
    for (std::size_t i = 0; i < n; ++i) col[i] = r.v.data[i * vc + j];
    std::vector<double> wv = mat_vec(a, col);
    for (std::size_t c = 0; c <= j; ++c) {
      double h = 0.0;
      for (std::size_t i = 0; i < n; ++i) h += r.v.data[i * vc + c] * wv[i];
      r.h(c, j) = h;
      for (std::size_t i = 0; i < n; ++i) wv[i] -= h * r.v.data[i * vc + c];
    }
    double nn = 0.0;
    for (double x : wv) nn += x * x;
    const double eta = std::sqrt(nn);
    r.h(j + 1, j) = eta;
    if (j + 1 < mp) {
      if (eta < ARNOLDI_BREAKDOWN) {
        r.k = j + 1;
        return r;
      }
      for (std::size_t i = 0; i < n; ++i) r.v.data[i * vc + j + 1] = wv[i] / eta;
    }
    r.k = j + 1;
  }
  return r;
}

namespace {

// Shared frame of the two Krylov functions: f maps T = t·H_k to the dense function of it, and
// the result is scale·V_k·f(T)·e1.
template <class F>
std::expected<std::vector<double>, IntegrateError> krylov_apply(const Matrix& a,
                                                                std::span<const double> v,
                                                                std::size_t m, double t,
                                                                bool times_t, F&& fn) {
  const ArnoldiResult ar = arnoldi(a, v, m);
  if (ar.stopped) return std::unexpected(IntegrateError::interrupted());
  const std::size_t n = a.rows, k = ar.k;
  std::vector<double> y(n, 0.0);
  if (k == 0) return y;
  Matrix tk(k, k);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) tk(i, j) = t * ar.h(i, j);
  auto e = fn(tk);
  if (!e) return std::unexpected(e.error());
  const double scale = times_t ? t * ar.beta : ar.beta;
  const std::size_t vc = ar.v.cols;
  for (std::size_t i = 0; i < n; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < k; ++j) acc += ar.v.data[i * vc + j] * (*e)(j, 0);
    y[i] = scale * acc;
  }
  return y;
}

}  // namespace

std::expected<std::vector<double>, IntegrateError> krylov_exp_vec(const Matrix& a,
                                                                  std::span<const double> v,
                                                                  std::size_t m, double t) {
  return krylov_apply(a, v, m, t, false, [](const Matrix& x) { return matrix_exp(x); });
}

std::expected<std::vector<double>, IntegrateError> krylov_phi1_vec(const Matrix& a,
                                                                   std::span<const double> v,
                                                                   std::size_t m, double t) {
  return krylov_apply(a, v, m, t, true, [](const Matrix& x) { return phi1_matrix(x); });
}

std::expected<Matrix, StateError> build_jacobian_fd(const Dynamics& model,
                                                    const OscillatorState& state,
                                                    std::span<const double> f0) {
  const std::size_t n = state.n(), d = 3 * n;
  invariant(f0.size() >= d, "build_jacobian_fd: f0 shorter than the state vector");
  const std::vector<double> y = state_to_vec(state);
  InterruptCounter stop;
  std::optional<Matrix> made = zero_matrix(d, d, stop);
  if (!made) return std::unexpected(StateError::interrupted());
  Matrix& jac = *made;
  constexpr double inv_step = 67108864.0;  // 2^26, the exact reciprocal of the step
  OscillatorState probe{state.phase, state.amplitude, state.frequency, state.freq_band};
  const std::uint64_t column_work = model.evaluation_work(n) + 3 * static_cast<std::uint64_t>(n);
  for (std::size_t j = 0; j < d; ++j) {
    if (stop.tick(column_work)) return std::unexpected(StateError::interrupted());
    const double moved = y[j] + JACOBIAN_FD_STEP;
    // Only component j differs from the start state; the others keep their (sanitised) values.
    double* slot;
    double saved;
    if (j < n) {
      slot = &probe.phase[j];
      saved = *slot;
      *slot = moved;
    } else if (j < 2 * n) {
      slot = &probe.amplitude[j - n];
      saved = *slot;
      *slot = sanitize_amplitude(moved);
    } else {
      slot = &probe.frequency[j - 2 * n];
      saved = *slot;
      *slot = moved;
    }
    auto f = model.compute_derivatives(probe);
    *slot = saved;
    if (!f) return std::unexpected(f.error());
    invariant(f->dphase.size() == n, "model returned derivatives of the wrong length");
    for (std::size_t i = 0; i < n; ++i) {
      jac(i, j) = (f->dphase[i] - f0[i]) * inv_step;
      jac(n + i, j) = (f->damplitude[i] - f0[n + i]) * inv_step;
      jac(2 * n + i, j) = (f->dfrequency[i] - f0[2 * n + i]) * inv_step;
    }
  }
  return std::move(jac);
}

}  // namespace velk
