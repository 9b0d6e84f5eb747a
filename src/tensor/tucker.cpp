#include "tensor/tucker.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/Householder>
#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/gemm.hpp"
#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"

namespace velk::tensor {

namespace {

constexpr std::string_view kOp = "hosvd";

using Eigen::Index;
using Eigen::MatrixXd;

Matrix transpose(const Matrix& m) {
  Matrix t = Matrix::zeros(m.cols, m.rows);
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = 0; j < m.cols; ++j) t(j, i) = m(i, j);
  return t;
}

// The Gram matrix's eigenvectors stand in for a column of singular vectors only where they are
// about as accurate: within this factor of the singular value decomposition's own error bound.
constexpr double kGramFactor = 2.0;

// Eigenvalue gaps of the Gram matrix below this many times its rounding level (ε·n·λ_max) are
// not resolved by it.
constexpr double kResolvedGap = 64.0;

// The bound on a leading column's Gram error times σ_1/σ_i below which the refinement forms only
// the leading columns of the Gram matrix in the eigenvector basis (see refined_vectors).
constexpr double kRestrictedAngle = 1e-3;

// Columns of the unfolding per piece of the chunked products (each piece about this much work),
// so that the calling thread asks the interrupt probe between pieces.
constexpr std::uint64_t kPieceWork = std::uint64_t{1} << 25;

// Elements a scaled piece of an unfolding holds at most (see Unfolding::pieces).
constexpr std::size_t kScaledPiece = std::size_t{1} << 16;

// How a tensor's unfoldings are scaled: by 2^e (normalising_exponent of the largest magnitude),
// which changes no singular vector and no digit of a normal entry, so the vectors have the same
// bits at every scale of the input.
// Their Gram matrices may be summed from the unscaled entries and multiplied by 2^2e afterwards,
// with the same bits, when every product and partial sum lies in the normal range on both scales:
// each is then a multiple of the product of the smallest nonzero entry's last digit with itself,
// so when that is normal on both scales (the smallest nonzero magnitude, scaled or not, at least
// 2^-459) no step of either sum is subnormal, and sums of at most 2^62 products of entries below
// 2^400 cannot overflow. That spares the scaled copy of each piece.
struct Scaling {
  int e = 0;
  bool raw_gram = true;
};
Scaling scaling_of(const Magnitudes& m) {
  Scaling s;
  s.e = normalising_exponent(m.largest);
  if (s.e == 0 || m.largest == 0) return s;
  constexpr int kLeast = -459;
  s.raw_gram = std::ilogb(m.largest) <= 400 && std::ilogb(m.smallest) >= kLeast && std::ilogb(m.smallest) + s.e >= kLeast;
  return s;
}

// The mode-n unfolding X_(n) [rows, cols] times 2^e as it is read in place: either the tensor
// itself (for the last mode as [before, rows] transposed, for a mode followed by long runs one
// slab [rows, after] of the modes before it at a time) or the unfolding `w` written out row by
// row, already scaled.
constexpr std::size_t kInPlaceRun = 64;

struct Unfolding {
  const ArrayD& x;
  ModeView v;
  PowerOfTwo scale;           // applied to the tensor's entries where they are read in place
  int e = 0;                  // its exponent
  bool raw_gram = true;       // the Gram matrix may be summed unscaled (see Scaling)
  const double* w = nullptr;  // the scaled unfolding row by row [rows, cols], when not read in place
  std::size_t rows() const { return v.size; }
  std::size_t cols() const { return v.before * v.after; }

  // Visits the scaled unfolding's columns in ascending order in pieces X_(n)[:, c0 : c0 + kc],
  // each as a [rows, kc] operand, with at most `most` columns a piece. Where the tensor is read in
  // place and scaled, each piece is a scaled copy of at most kScaledPiece elements (one column at
  // least); the products that take pieces continue their sums from one piece to the next, so the
  // pieces' size does not change their results.
  template <class F>
  bool pieces(std::size_t most, F&& f) const {
    if (w != nullptr || scale.identity()) return unscaled_pieces(most, f);
    const std::size_t r = rows();
    const std::size_t sub = std::max<std::size_t>(1, std::min(most, kScaledPiece / std::max<std::size_t>(1, r)));
    // (written whole by each piece before it is read: never zeroed first)
    const std::unique_ptr<double[]> buf = std::make_unique_for_overwrite<double[]>(r * std::min(sub, cols()));
    // Each piece keeps its layout: columns of r contiguous entries (the last mode) or rows of kc,
    // scaled in one run where they lie next to each other.
    return unscaled_pieces(sub, [&](std::size_t c0, std::size_t kc, GemmOperand a) {
      if (a.row_stride == 1) {
        if (a.col_stride == r) scale.apply(a.data, buf.get(), kc * r);
        else
          for (std::size_t c = 0; c < kc; ++c) scale.apply(a.data + c * a.col_stride, buf.get() + c * r, r);
        return f(c0, kc, transposed(buf.get(), r));
      }
      if (a.row_stride == kc) scale.apply(a.data, buf.get(), r * kc);
      else
        for (std::size_t i = 0; i < r; ++i) scale.apply(a.data + i * a.row_stride, buf.get() + i * kc, kc);
      return f(c0, kc, rows_of(buf.get(), kc));
    });
  }

  template <class F>
  bool unscaled_pieces(std::size_t most, F&& f) const {
    const std::size_t r = rows();
    if (w != nullptr) {
      for (std::size_t c0 = 0; c0 < cols(); c0 += most)
        if (!f(c0, std::min(most, cols() - c0), rows_of(w + c0, cols()))) return false;
    } else if (v.after == 1) {
      for (std::size_t a0 = 0; a0 < v.before; a0 += most)
        if (!f(a0, std::min(most, v.before - a0), transposed(x.data.data() + a0 * r, r))) return false;
    } else {
      for (std::size_t a = 0; a < v.before; ++a) {
        const double* slab = x.data.data() + a * r * v.after;
        for (std::size_t b0 = 0; b0 < v.after; b0 += most)
          if (!f(a * v.after + b0, std::min(most, v.after - b0), rows_of(slab + b0, v.after))) return false;
      }
    }
    return true;
  }
  std::size_t piece_columns(std::size_t work_per_column) const {
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, kPieceWork / std::max<std::uint64_t>(1, work_per_column)));
  }
};

GemmOperand transpose_of(GemmOperand a) { return {a.data, a.col_stride, a.row_stride}; }

// G = X_(n) X_(n)ᵀ [rows, rows]: each entry one multiply-add chain over the unfolding's columns
// in order (so G is exactly symmetric), summed piece by piece; false when interrupted.
bool gram_of_unfolding(const Unfolding& u, MatrixXd& g, InterruptCounter& stop) {
  const std::size_t rows = u.rows();
  g.resize(static_cast<Index>(rows), static_cast<Index>(rows));
  const std::size_t most = u.piece_columns(rows * (rows + 1) / 2);
  const auto add = [&](std::size_t c0, std::size_t kc, GemmOperand a) {
    gemm_gram(rows, kc, a, g.data(), rows, c0 > 0);
    return !stop.tick(interrupt_work({rows, rows, kc}));
  };
  if (u.w != nullptr || !u.raw_gram) return u.pieces(most, add);
  // Summed from the unscaled entries, then scaled: the same bits (see Scaling).
  if (!u.unscaled_pieces(most, add)) return false;
  const PowerOfTwo twice(2 * u.e);
  if (!twice.identity()) twice.apply(g.data(), g.data(), static_cast<std::size_t>(g.size()));
  return true;
}

// C = (X_(n)ᵀ V)ᵀ (X_(n)ᵀ V) for V [rows, rows]: the Gram matrix of the unfolding in V's basis,
// each entry summed from the products themselves, so that it carries rounding errors relative to
// the sizes of its own row and column rather than to the largest singular value. X_(n)ᵀ V is made
// one piece of rows at a time; false when interrupted.
bool gram_in_basis(const Unfolding& u, const MatrixXd& v, MatrixXd& c, InterruptCounter& stop) {
  const std::size_t rows = u.rows();
  c.resize(static_cast<Index>(rows), static_cast<Index>(rows));
  const std::size_t most = u.piece_columns(rows * rows * 3 / 2);
  std::vector<double> m(std::min(most, u.cols()) * rows);  // X_(n)[:, piece]ᵀ V, row-major
  return u.pieces(most, [&](std::size_t c0, std::size_t kc, GemmOperand a) {
    gemm(kc, rows, rows, transpose_of(a), transposed(v.data(), rows), m.data(), rows);
    gemm_gram(rows, kc, transposed(m.data(), rows), c.data(), rows, c0 > 0);
    return !stop.tick(interrupt_work({rows, rows, kc, 3}));
  });
}

// The same for a basis whose leading kp columns V_1 alone are to be refined: the columns
// C[:, :kp] = Vᵀ X_(n) X_(n)ᵀ V_1, the leading block from the products B = V_1ᵀ X_(n) themselves
// (B Bᵀ) and the rest from P = X_(n) Bᵀ (carrying rounding errors relative to ε·σ_1 times the
// size of its column), made one piece of the unfolding at a time. The trailing block is left to
// the caller. False when interrupted.
bool leading_gram_in_basis(const Unfolding& u, const MatrixXd& v, Index kp, MatrixXd& c, InterruptCounter& stop) {
  const std::size_t rows = u.rows(), k = static_cast<std::size_t>(kp);
  const Index n = static_cast<Index>(rows);
  const std::size_t most = u.piece_columns(rows * k * 3);
  std::vector<double> b(std::min(most, u.cols()) * k);  // V_1ᵀ X_(n)[:, piece] [kp, piece], row-major
  std::vector<double> lead(k * k), pt(k * rows);         // M_1ᵀ M_1 [kp, kp]; Pᵀ [kp, rows], row-major
  const bool done = u.pieces(most, [&](std::size_t c0, std::size_t kc, GemmOperand a) {
    gemm(k, kc, rows, rows_of(v.data(), rows), a, b.data(), kc);
    gemm_gram(k, kc, rows_of(b.data(), kc), lead.data(), k, c0 > 0);
    gemm(k, rows, kc, rows_of(b.data(), kc), transpose_of(a), pt.data(), rows, c0 > 0);
    return !stop.tick(interrupt_work({rows, k, kc, 5}));
  });
  if (!done) return false;
  c = MatrixXd::Zero(n, n);
  for (Index i = 0; i < kp; ++i)
    for (Index j = 0; j < kp; ++j) c(i, j) = lead[static_cast<std::size_t>(i) * k + static_cast<std::size_t>(j)];
  // C[kp:, :kp] = V_2ᵀ P.
  std::vector<double> below((rows - k) * k);
  if (rows > k) gemm(rows - k, k, rows, rows_of(v.data() + k * rows, rows), transposed(pt.data(), rows), below.data(), k);
  for (Index i = kp; i < n; ++i)
    for (Index j = 0; j < kp; ++j) {
      const double e = below[static_cast<std::size_t>(i - kp) * k + static_cast<std::size_t>(j)];
      c(i, j) = e;
      c(j, i) = e;
    }
  return true;
}

// Whether the Gram matrix's leading k eigenvectors are as accurate as the leading left singular
// vectors, column by column, judged from its eigenvalues λ (ascending). An eigenvector of
// X Xᵀ is off by about ε·σ_1² / min_j |σ_i² − σ_j²|, a singular vector by ε·σ_1 / min_j |σ_i − σ_j|;
// the first may exceed the second at most kGramFactor times, and every gap must be resolved by
// the Gram matrix's own rounding.
bool gram_vectors_suffice(const Eigen::VectorXd& lambda, Index k) {
  const Index n = lambda.size();
  const double top = std::max(lambda(n - 1), 0.0);
  if (top == 0) return true;  // a zero unfolding: any orthonormal basis is singular vectors
  const double sigma1 = std::sqrt(top);
  const double noise = std::numeric_limits<double>::epsilon() * static_cast<double>(n) * top;
  const auto sigma = [&](Index i) { return std::sqrt(std::max(lambda(i), 0.0)); };
  for (Index c = 0; c < k; ++c) {
    const Index i = n - 1 - c;
    double gap_l = std::numeric_limits<double>::infinity(), gap_s = gap_l;
    for (Index j : {i - 1, i + 1}) {
      if (j < 0 || j >= n) continue;
      gap_l = std::min(gap_l, std::fabs(lambda(i) - lambda(j)));
      gap_s = std::min(gap_s, std::fabs(sigma(i) - sigma(j)));
    }
    if (!std::isfinite(gap_l)) continue;  // a single row
    if (!(gap_l > kResolvedGap * noise) || !(sigma1 * gap_s <= kGramFactor * gap_l)) return false;
  }
  return true;
}

// x = (T − σI)⁻¹ x for the symmetric tridiagonal T (diagonal d, off-diagonal e), by Gaussian
// elimination with row interchanges; a pivot that vanishes is replaced by `tiny`.
void tridiagonal_solve(const Eigen::VectorXd& d, const Eigen::VectorXd& e, double sigma, double tiny,
                       Eigen::VectorXd& x) {
  const Index n = d.size();
  // Rows of U: diagonal u0, first and second superdiagonal u1, u2; multipliers and swaps.
  Eigen::VectorXd u0(n), u1(n), u2(n), mult(n);
  std::vector<char> swapped(static_cast<std::size_t>(n), 0);
  double a = d(0) - sigma, b = n > 1 ? e(0) : 0.0;  // the current row's leading entries
  for (Index i = 0; i + 1 < n; ++i) {
    const double below = e(i), next_diag = d(i + 1) - sigma, next_off = i + 2 < n ? e(i + 1) : 0.0;
    if (std::fabs(a) >= std::fabs(below)) {
      if (a == 0) a = tiny;
      mult(i) = below / a;
      u0(i) = a;
      u1(i) = b;
      u2(i) = 0.0;
      a = next_diag - mult(i) * b;
      b = next_off;
    } else {
      swapped[static_cast<std::size_t>(i)] = 1;
      mult(i) = a / below;
      u0(i) = below;
      u1(i) = next_diag;
      u2(i) = next_off;
      a = b - mult(i) * next_diag;
      b = -mult(i) * next_off;
    }
  }
  u0(n - 1) = a == 0 ? tiny : a;
  // Forward: apply the interchanges and multipliers to x; then back substitution with U.
  for (Index i = 0; i + 1 < n; ++i) {
    if (swapped[static_cast<std::size_t>(i)]) std::swap(x(i), x(i + 1));
    x(i + 1) -= mult(i) * x(i);
  }
  for (Index i = n; i-- > 0;) {
    double v = x(i);
    if (i + 1 < n) v -= u1(i) * x(i + 1);
    if (i + 2 < n) v -= u2(i) * x(i + 2);
    x(i) = v / u0(i);
  }
}

// Work of a dense n x n eigen- or singular value decomposition, in interrupt units.
std::uint64_t dense_work(Index n) { return interrupt_work({static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n), 8}); }

struct EigenPairs {
  Eigen::VectorXd values;  // ascending
  MatrixXd vectors;        // in the values' order; empty when not asked for
  bool ok = false;
};

EigenPairs eigen_of(MatrixXd g, bool vectors) {
  EigenPairs out;
  Eigen::SelfAdjointEigenSolver<MatrixXd> eig(g, vectors ? Eigen::ComputeEigenvectors : Eigen::EigenvaluesOnly);
  out.ok = eig.info() == Eigen::Success;
  out.values = eig.eigenvalues();
  if (vectors) out.vectors = eig.eigenvectors();
  return out;
}

// Two-sided Jacobi rotations on the symmetric positive semi-definite c, for every pair (p, q)
// with p < kp, until each such c_pq is below 4ε times √(c_pp·c_qq) (or rounding noise); the rotations are applied to
// v's columns as well. On a c whose entries carry errors relative to √(c_pp·c_qq) this finds its
// eigenvectors to the same relative accuracy. False when interrupted.
bool jacobi_rotations(MatrixXd& c, MatrixXd& v, Index kp, InterruptCounter& stop) {
  const Index n = c.rows();
  constexpr double kTol = 4 * std::numeric_limits<double>::epsilon();
  constexpr int kMaxSweeps = 60;
  // Entries below (ε·σ_1)²·n are rounding noise of the products: turning by them moves a column by
  // less than the singular vectors' own bound ε·σ_1/gap unless both singular values are at that
  // noise level too, where any basis is as good.
  const double eps = std::numeric_limits<double>::epsilon();
  const double floor = eps * eps * static_cast<double>(n) * std::max(c.diagonal().maxCoeff(), 0.0);
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (Index p = 0; p < kp; ++p) {
      if (stop.tick(interrupt_work({static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n), 8}))) return false;
      for (Index q = p + 1; q < n; ++q) {
        const double a = c(p, q);
        const double app = c(p, p), aqq = c(q, q);
        if (!(std::fabs(a) > kTol * std::sqrt(std::fabs(app)) * std::sqrt(std::fabs(aqq))) || !(std::fabs(a) > floor))
          continue;
        rotated = true;
        const double zeta = (aqq - app) / (2 * a);
        const double t = std::fabs(zeta) > 1e150 ? 1 / (2 * zeta)
                                                 : (zeta >= 0 ? 1.0 : -1.0) / (std::fabs(zeta) + std::sqrt(1 + zeta * zeta));
        const double cs = 1 / std::sqrt(1 + t * t), sn = t * cs;
        c(p, p) = app - t * a;
        c(q, q) = aqq + t * a;
        c(p, q) = 0;
        c(q, p) = 0;
        double* cp = &c(0, p);
        double* cq = &c(0, q);
        for (Index r = 0; r < n; ++r) {
          if (r == p || r == q) continue;
          const double x = cp[r], y = cq[r];
          cp[r] = cs * x - sn * y;
          cq[r] = sn * x + cs * y;
        }
        for (Index r = 0; r < n; ++r) {
          if (r == p || r == q) continue;
          c(p, r) = cp[r];
          c(q, r) = cq[r];
        }
        double* vp = &v(0, p);
        double* vq = &v(0, q);
        for (Index r = 0; r < n; ++r) {
          const double x = vp[r], y = vq[r];
          vp[r] = cs * x - sn * y;
          vq[r] = sn * x + cs * y;
        }
      }
    }
    if (!rotated) break;
  }
  return true;
}

// The leading k left singular vectors of the unfolding from its Gram matrix's eigen-decomposition
// (values ascending, vectors in their order): the eigenvectors, largest first, serve as a basis
// V in which the unfolding's Gram matrix is formed again from the products X_(n)ᵀ V themselves;
// Jacobi rotations finish its diagonalisation to the accuracy of those products, which is that of
// the singular value decomposition. Only the leading columns (with any whose eigenvalue the Gram
// matrix cannot tell from the k-th) are rotated against all others. Empty when interrupted.
std::optional<MatrixXd> refined_vectors(const Unfolding& u, const EigenPairs& eig, Index k, InterruptCounter& stop) {
  const Index n = eig.values.size();
  MatrixXd v(n, n);
  for (Index j = 0; j < n; ++j) v.col(j) = eig.vectors.col(n - 1 - j);
  const double top = std::max(eig.values(n - 1), 0.0);
  const double noise = std::numeric_limits<double>::epsilon() * static_cast<double>(n) * top;
  Index kp = k;
  while (kp < n && eig.values(n - 1 - kp) > eig.values(n - k) - 8 * noise) ++kp;
  // The trailing block may be taken from the Gram matrix's own eigenvalues (its errors, of the
  // order ε·n·λ_max, then reach the leading columns only at second order: times the angle by
  // which the rotations turn them) when every leading column's Gram error, times σ_1/σ_i, is
  // small; and when that is cheaper than forming the whole of C.
  bool restricted = 4 * kp < 3 * n;
  for (Index i = 0; restricted && i < kp; ++i) {
    const Index a = n - 1 - i;
    double gap = std::numeric_limits<double>::infinity();
    if (a > 0) gap = std::min(gap, eig.values(a) - eig.values(a - 1));
    if (a + 1 < n) gap = std::min(gap, eig.values(a + 1) - eig.values(a));
    const double sigma = std::sqrt(std::max(eig.values(a), 0.0));
    restricted = gap > 0 && sigma > 0 && noise / gap * (std::sqrt(top) / sigma) <= kRestrictedAngle;
  }
  MatrixXd c;
  if (restricted) {
    if (!leading_gram_in_basis(u, v, kp, c, stop)) return std::nullopt;
    for (Index i = kp; i < n; ++i) c(i, i) = eig.values(n - 1 - i);
  } else if (!gram_in_basis(u, v, c, stop)) {
    return std::nullopt;
  }
  if (!jacobi_rotations(c, v, kp, stop)) return std::nullopt;
  // The leading block is now decoupled from the rest: its k largest diagonal entries, in
  // non-increasing order (ties keep the earlier column).
  std::vector<Index> order(static_cast<std::size_t>(kp));
  for (Index j = 0; j < kp; ++j) order[static_cast<std::size_t>(j)] = j;
  std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) { return c(a, a) > c(b, b); });
  MatrixXd out(n, k);
  for (Index j = 0; j < k; ++j) out.col(j) = v.col(order[static_cast<std::size_t>(j)]);
  return out;
}

// The leading k eigenvectors of the Gram matrix g (largest eigenvalue first) from its tridiagonal
// form t, when few of many are wanted: inverse iteration on t, each vector kept orthogonal to
// those before it (twice, so that close eigenvalues give an orthonormal basis), then carried back
// by the tridiagonalisation's reflections. Empty when an iteration breaks down.
MatrixXd tridiagonal_leading_vectors(const Eigen::Tridiagonalization<MatrixXd>& tri, const Eigen::VectorXd& lambda,
                                     Index k) {
  const Index n = lambda.size();
  const Eigen::VectorXd d = tri.diagonal(), e = tri.subDiagonal();
  const double norm = std::max({std::fabs(lambda(0)), std::fabs(lambda(n - 1)), std::numeric_limits<double>::min()});
  const double eps = std::numeric_limits<double>::epsilon();
  MatrixXd x(n, k);
  double previous = 0;
  for (Index j = 0; j < k; ++j) {
    // Shifts kept apart by a few rounding units, so that equal eigenvalues give distinct solves.
    double sigma = lambda(n - 1 - j);
    if (j > 0 && sigma > previous - 10 * eps * norm) sigma = previous - 10 * eps * norm;
    previous = sigma;
    Eigen::VectorXd v(n);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(j + 1);
    for (Index i = 0; i < n; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      v(i) = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
    }
    for (int it = 0; it < 3; ++it) {
      tridiagonal_solve(d, e, sigma, eps * norm, v);
      for (int pass = 0; pass < 2; ++pass)
        for (Index p = 0; p < j; ++p) v -= x.col(p).dot(v) * x.col(p);
      const double len = v.norm();
      if (!(len > 0) || !std::isfinite(len)) return {};
      v /= len;
    }
    x.col(j) = v;
  }
  return tri.matrixQ() * x;
}

struct Tridiagonal {
  Eigen::Tridiagonalization<MatrixXd> tri;
  Eigen::VectorXd values;
  bool ok = false;
};

// A wide unfolding (rows <= cols): the eigenvectors of its Gram matrix where they are as accurate
// as the singular vectors (gram_vectors_suffice), otherwise the same Gram matrix's eigenvectors
// refined (refined_vectors). The route is decided from the eigenvalues alone, before any
// eigenvector is computed.
std::optional<MatrixXd> wide_leading_vectors(const Unfolding& u, Index k, InterruptCounter& stop) {
  MatrixXd g;
  if (!gram_of_unfolding(u, g, stop)) return std::nullopt;
  const Index n = g.rows();
  const std::uint64_t work = dense_work(n);
  if (3 * k <= n) {
    // The step holds its copy of g and the tridiagonal form (n x n each).
    const std::size_t gram_bytes = size_product({static_cast<std::size_t>(n), static_cast<std::size_t>(n), sizeof(double)});
    auto t = run_apart<Tridiagonal>(work / 4, size_product({gram_bytes, 2}), stop, [g]() {
      Tridiagonal out;
      out.tri.compute(g);
      Eigen::SelfAdjointEigenSolver<MatrixXd> values;
      values.computeFromTridiagonal(out.tri.diagonal(), out.tri.subDiagonal(), Eigen::EigenvaluesOnly);
      out.ok = values.info() == Eigen::Success;
      if (out.ok) out.values = values.eigenvalues();
      return out;
    });
    if (!t) return std::nullopt;
    if (t->ok && gram_vectors_suffice(t->values, k)) {
      const auto un = static_cast<std::uint64_t>(n), uk = static_cast<std::uint64_t>(k);
      // The tridiagonal form, its orthogonal factor made explicit, and two n x k blocks.
      const std::size_t bytes = size_sum({size_product({gram_bytes, 2}), size_product({un, uk, 2, sizeof(double)})});
      auto vectors = run_apart<MatrixXd>(interrupt_work({un, uk, un + uk, 4}), bytes, stop, [t = std::move(*t), k]() {
        return tridiagonal_leading_vectors(t.tri, t.values, k);
      });
      if (!vectors) return std::nullopt;
      if (vectors->size() != 0) return vectors;
    }
  }
  // g, the solver's eigenvectors and their copy in the result (n x n each).
  const std::size_t eig_bytes = size_product({static_cast<std::size_t>(n), static_cast<std::size_t>(n), 3, sizeof(double)});
  auto eig = run_apart<EigenPairs>(work, eig_bytes, stop, [g = std::move(g)]() { return eigen_of(std::move(g), true); });
  if (!eig) return std::nullopt;
  invariant(eig->ok, "hosvd: the eigen-decomposition of a finite symmetric matrix converges");
  if (gram_vectors_suffice(eig->values, k)) {
    MatrixXd vectors(n, k);
    for (Index j = 0; j < k; ++j) vectors.col(j) = eig->vectors.col(n - 1 - j);
    return vectors;
  }
  return refined_vectors(u, *eig, k, stop);
}

// A tall unfolding (rows > cols): X_(n) = Q R (Householder QR), and U = Q · (left singular
// vectors of R [cols, cols]).
std::optional<MatrixXd> tall_leading_vectors(const Unfolding& u, Index k, InterruptCounter& stop) {
  const Index ir = static_cast<Index>(u.rows()), ic = static_cast<Index>(u.cols());
  MatrixXd xn(ir, ic);
  // (scaled as it is copied)
  const bool copied = u.unscaled_pieces(u.piece_columns(u.rows()), [&](std::size_t c0, std::size_t kc, GemmOperand a) {
    for (std::size_t i = 0; i < u.rows(); ++i)
      for (std::size_t c = 0; c < kc; ++c)
        xn(static_cast<Index>(i), static_cast<Index>(c0 + c)) = u.scale(a.data[i * a.row_stride + c * a.col_stride]);
    return !stop.tick(interrupt_work({u.rows(), kc}));
  });
  if (!copied) return std::nullopt;
  const std::uint64_t work = interrupt_work({static_cast<std::uint64_t>(ir), static_cast<std::uint64_t>(ic),
                                             static_cast<std::uint64_t>(ic), 4});
  // The copy of the unfolding and the result (rows x cols, rows x k), the triangular factor and
  // its decomposition (about four cols x cols).
  const std::size_t bytes = size_product(
      {size_sum({size_product({u.rows(), u.cols()}), size_product({u.rows(), static_cast<std::size_t>(k)}),
                 size_product({u.cols(), u.cols(), 4})}),
       sizeof(double)});
  return run_apart<MatrixXd>(work, bytes, stop, [xn = std::move(xn), k, ir, ic]() mutable {
    Eigen::HouseholderQR<Eigen::Ref<MatrixXd>> qr(xn);
    const MatrixXd r = qr.matrixQR().topRows(ic).triangularView<Eigen::Upper>();
    Eigen::BDCSVD<MatrixXd> svd(r, Eigen::ComputeThinU);
    MatrixXd out = MatrixXd::Zero(ir, k);
    out.topRows(ic) = svd.matrixU().leftCols(k);
    out.applyOnTheLeft(qr.householderQ());
    return out;
  });
}

// Y = X ×_n M (M [J, I_n]) written into y as mode_n_product_into does, with the same bits (each
// entry the same chain), in pieces of about kPieceWork multiply-adds; false when interrupted.
bool product_in_pieces(const ArrayD& x, const Matrix& m, std::size_t n, ArrayD& y, InterruptCounter& stop) {
  const ModeView v = mode_view(x.shape, n);
  const std::size_t j = m.rows, in = v.size;
  y.shape = x.shape;
  y.shape[n] = j;
  y.data.resize(element_count(y.shape));
  if (y.data.empty()) return true;
  const std::size_t most = static_cast<std::size_t>(std::max<std::uint64_t>(1, kPieceWork / std::max<std::size_t>(1, j * in)));
  if (v.after == 1) {
    // Y [before, J] = X [before, I] · Mᵀ, by pieces of rows.
    for (std::size_t a0 = 0; a0 < v.before; a0 += most) {
      const std::size_t rows = std::min(most, v.before - a0);
      gemm(rows, j, in, rows_of(x.data.data() + a0 * in, in), transposed(m.data.data(), m.cols), y.data.data() + a0 * j, j);
      if (stop.tick(interrupt_work({rows, j, in}))) return false;
    }
    return true;
  }
  // Y[a] [J, after] = M · X[a] [I, after] for each leading index a, by pieces of columns (a short
  // run in one product per slab, several slabs between two asks).
  if (v.after <= most) {
    const std::size_t slabs = std::max<std::size_t>(1, most / v.after);
    for (std::size_t a0 = 0; a0 < v.before; a0 += slabs) {
      const std::size_t a1 = std::min(v.before, a0 + slabs);
      parallel_rows(a1 - a0, j * in * v.after, [&](std::size_t s0, std::size_t s1) {
        for (std::size_t a = a0 + s0; a < a0 + s1; ++a)
          gemm(j, v.after, in, rows_of(m.data.data(), m.cols), rows_of(&x.data[a * in * v.after], v.after),
               &y.data[a * j * v.after], v.after);
      }, kParallelProductWork);
      if (stop.tick(interrupt_work({a1 - a0, j, in, v.after}))) return false;
    }
    return true;
  }
  for (std::size_t a = 0; a < v.before; ++a)
    for (std::size_t b0 = 0; b0 < v.after; b0 += most) {
      const std::size_t cols = std::min(most, v.after - b0);
      gemm(j, cols, in, rows_of(m.data.data(), m.cols), rows_of(&x.data[a * in * v.after + b0], v.after),
           &y.data[a * j * v.after + b0], v.after);
      if (stop.tick(interrupt_work({cols, j, in}))) return false;
    }
  return true;
}

// The leading `rank` left singular vectors of the mode-n unfolding of 2^e · x (see
// leading_left_singular_vectors, and Scaling for e).
std::expected<Matrix, TensorError> scaled_leading_vectors(const ArrayD& x, std::size_t n, std::size_t rank,
                                                          Scaling scaling, InterruptCounter& stop) {
  const ModeView v = mode_view(x.shape, n);
  const std::size_t rows = v.size, cols = v.before * v.after;
  invariant(rank >= 1 && rank <= std::min(rows, cols), "leading_left_singular_vectors: rank within bounds");
  Unfolding u{x, v, PowerOfTwo(scaling.e), scaling.e, scaling.raw_gram};
  // Short runs: the unfolding written out row by row, so that the products read long rows.
  std::unique_ptr<double[]> w;  // (written whole here: never zeroed first)
  if (rows <= cols && v.after != 1 && v.after < kInPlaceRun) {
    w = std::make_unique_for_overwrite<double[]>(x.size());
    for (std::size_t a = 0; a < v.before; ++a) {
      if (stop.tick(rows * v.after)) return std::unexpected(TensorError::interrupted(kOp));
      for (std::size_t i = 0; i < rows; ++i) {
        double* to = w.get() + i * cols + a * v.after;
        const double* from = &x.data[(a * rows + i) * v.after];
        if (u.scale.identity()) std::memcpy(to, from, v.after * sizeof(double));
        else u.scale.apply(from, to, v.after);
      }
    }
    u.w = w.get();
  }
  const auto k = static_cast<Index>(rank);
  std::optional<MatrixXd> vectors = rows <= cols ? wide_leading_vectors(u, k, stop) : tall_leading_vectors(u, k, stop);
  if (!vectors) return std::unexpected(TensorError::interrupted(kOp));
  Matrix out = Matrix::zeros(rows, rank);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < rank; ++j) out(i, j) = (*vectors)(static_cast<Index>(i), static_cast<Index>(j));
  return out;
}

// The transpose of m (transposed) or m itself, times 2^e.
Matrix scaled_factor(const Matrix& m, bool transposed, int e) {
  Matrix out = transposed ? transpose(m) : m;
  const PowerOfTwo scale(e);
  if (!scale.identity())
    for (double& d : out.data) d = scale(d);
  return out;
}

// A model's values are computed from a scaled operand whose largest entry is near 1, so that no
// partial sum of a product overflows or loses digits below the normal range: with 2^e the
// operand's scale, the first two products take their factors times 2^e0 and 2^e1 (e0 + e1 = e,
// each small enough that no factor entry of ordinary size overflows or turns subnormal) and the
// result is multiplied by 2^-e, once. Every step is exact at ordinary magnitudes, so the values
// have the bits the products of the unscaled operand would give there.
int split_exponent(int e, std::size_t mode) { return mode == 0 ? e / 2 : mode == 1 ? e - e / 2 : 0; }

// y times 2^-e, asking the interrupt probe between pieces; false when stopped.
bool unscale(ArrayD& y, int e, InterruptCounter& stop) {
  const PowerOfTwo back(-e);
  if (back.identity()) return true;
  constexpr std::size_t kRun = std::size_t{1} << 20;
  for (std::size_t i0 = 0; i0 < y.data.size(); i0 += kRun) {
    const std::size_t i1 = std::min(y.data.size(), i0 + kRun);
    back.apply(y.data.data() + i0, y.data.data() + i0, i1 - i0);
    if (stop.tick(i1 - i0)) return false;
  }
  return true;
}

}  // namespace

std::expected<Matrix, TensorError> leading_left_singular_vectors(const ArrayD& x, std::size_t n, std::size_t rank) {
  InterruptCounter stop;
  const std::optional<Magnitudes> m = magnitudes(x.data, &stop);
  if (!m) return std::unexpected(TensorError::interrupted(kOp));
  return scaled_leading_vectors(x, n, rank, scaling_of(*m), stop);
}

std::expected<PolyadicTensor, TensorError> PolyadicTensor::create(ArrayD core, std::vector<Matrix> factors) {
  constexpr std::string_view op = "PolyadicTensor::new";
  const std::size_t n_modes = core.ndim();
  if (factors.size() != n_modes)
    return std::unexpected(TensorError::shape_mismatch(op, std::to_string(n_modes) + " factors (matching core ndim)",
                                                       std::to_string(factors.size()) + " factors"));
  for (std::size_t j = 0; j < n_modes; ++j)
    if (factors[j].cols != core.shape[j])
      return std::unexpected(TensorError::shape_mismatch(
          op,
          "factor " + std::to_string(j) + " with " + std::to_string(core.shape[j]) + " columns (core dim " +
              std::to_string(j) + ")",
          std::to_string(factors[j].cols) + " columns"));
  PolyadicTensor out;
  out.core = std::move(core);
  out.factors = std::move(factors);
  return out;
}

std::expected<ArrayD, TensorError> PolyadicTensor::reconstruct() const {
  InterruptCounter stop;
  const std::optional<Magnitudes> m = magnitudes(core.data, &stop);
  if (!m) return std::unexpected(TensorError::interrupted("PolyadicTensor::reconstruct"));
  return reconstruct(m->largest);
}

std::expected<ArrayD, TensorError> PolyadicTensor::reconstruct(double core_largest) const {
  // Memory: the two buffers the products alternate between, each as large as the widest
  // intermediate (the last is the result).
  std::vector<std::size_t> shape = core.shape;
  std::size_t widest = core.size();
  for (std::size_t j = 0; j < factors.size(); ++j) {
    shape[j] = factors[j].rows;
    std::size_t size = 1;
    for (std::size_t d : shape) size = size_product({size, d});
    widest = std::max(widest, size);
  }
  std::size_t largest_factor = 0;
  for (const Matrix& f : factors) largest_factor = std::max(largest_factor, f.data.size());
  require_memory(size_sum({size_product({widest, 2}), largest_factor}), sizeof(double));
  constexpr std::string_view op = "PolyadicTensor::reconstruct";
  InterruptCounter stop;
  // From the core scaled to a largest entry near 1 (see split_exponent); a core that holds an
  // infinity is taken as it is.
  const int e = factors.size() >= 2 ? normalising_exponent(core_largest) : 0;
  ArrayD current, next;
  for (std::size_t j = 0; j < factors.size(); ++j) {
    const int ej = split_exponent(e, j);
    const Matrix scaled = ej == 0 ? Matrix() : scaled_factor(factors[j], false, ej);
    if (!product_in_pieces(j == 0 ? core : current, ej == 0 ? factors[j] : scaled, j, next, stop))
      return std::unexpected(TensorError::interrupted(op));
    std::swap(current, next);
  }
  if (factors.empty()) current = core;
  if (!unscale(current, e, stop)) return std::unexpected(TensorError::interrupted(op));
  return current;
}

std::expected<PolyadicTensor, TensorError> hosvd(const ArrayD& x, std::optional<std::span<const std::size_t>> ranks) {
  if (auto ok = check_input_tensor(x, kOp); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n_modes = x.ndim();
  if (n_modes < 2) return std::unexpected(TensorError::insufficient_modes(kOp, 2, n_modes));
  if (ranks && ranks->size() != n_modes)
    return std::unexpected(TensorError::shape_mismatch(kOp, std::to_string(n_modes) + " ranks (matching tensor ndim)",
                                                       std::to_string(ranks->size()) + " ranks"));
  std::vector<std::size_t> r(n_modes);
  for (std::size_t j = 0; j < n_modes; ++j) {
    const std::size_t bound = std::min(x.shape[j], x.size() / x.shape[j]);
    r[j] = ranks ? (*ranks)[j] : bound;
    if (r[j] == 0 || r[j] > bound) return std::unexpected(TensorError::invalid_rank(kOp, j, r[j], bound));
  }
  // Memory, counted from what the call holds: the input, the factors, and the larger of each
  // mode's working set (those of all modes when they run side by side) and the core's two buffers
  // with a transposed factor. A mode's working set: the unfolding written out (short runs) or a
  // scaled piece of it, or its tall copy, and its dense rows x rows matrices (Gram matrix and its
  // copy, eigenvectors, basis, Gram matrix in that basis and the solver's own) with one piece of
  // the products, or for a tall unfolding the triangular factor with its decomposition.
  const auto mode_doubles = [&](std::size_t j) {
    const ModeView v = mode_view(x.shape, j);
    const std::size_t rows = v.size, cols = v.before * v.after;
    if (rows > cols)
      return size_sum({x.size(), kScaledPiece, size_product({rows, r[j]}), size_product({cols, cols, 5})});
    const std::size_t piece = std::min(x.size(), static_cast<std::size_t>(kPieceWork) / std::max<std::size_t>(1, rows));
    const bool unfolded = v.after != 1 && v.after < kInPlaceRun;
    return size_sum({unfolded ? x.size() : kScaledPiece, size_product({rows, rows, 8}), piece});
  };
  std::size_t modes_sum = 0, modes_max = 0, factor_doubles = 0, widest = 0, largest_factor = 0;
  std::uint64_t work = 0;
  {
    std::size_t current = x.size();
    for (std::size_t j = 0; j < n_modes; ++j) {
      const std::size_t m = mode_doubles(j);
      modes_sum = size_sum({modes_sum, m});
      modes_max = std::max(modes_max, m);
      factor_doubles = size_sum({factor_doubles, size_product({x.shape[j], r[j]})});
      largest_factor = std::max(largest_factor, size_product({x.shape[j], r[j]}));
      current = current / x.shape[j] * r[j];
      widest = std::max(widest, current);
      const std::uint64_t rows = std::min(x.shape[j], x.size() / x.shape[j]);
      work = std::max<std::uint64_t>(work, interrupt_work({x.size(), rows, 4}));
    }
  }
  // Modes side by side on the worker pool when each is short (the calling thread then need not
  // ask the interrupt probe while another thread's mode runs on) and their copies are small.
  constexpr std::size_t kParallelBytes = std::size_t{1} << 30;
  const bool parallel = work <= std::uint64_t{64} * kInterruptWork && modes_sum <= kParallelBytes / sizeof(double);
  // The modes' working sets are gone before the core's buffers are made.
  require_memory(size_sum({x.size(), factor_doubles,
                           std::max(parallel ? modes_sum : modes_max, size_sum({size_product({widest, 2}), largest_factor}))}),
                 sizeof(double));

  // Each factor from the input's own unfolding, all scaled by one power of two 2^e that brings the
  // largest entry near 1; the modes are independent.
  InterruptCounter stop;
  const std::optional<Magnitudes> m = magnitudes(x.data, &stop);
  if (!m) return std::unexpected(TensorError::interrupted(kOp));
  const Scaling scaling = scaling_of(*m);
  const int e = scaling.e;
  std::vector<Matrix> factors(n_modes);
  std::vector<std::optional<TensorError>> failed(n_modes);
  const auto one = [&](std::size_t j) {
    InterruptCounter mode_stop;
    auto f = scaled_leading_vectors(x, j, r[j], scaling, mode_stop);
    if (f) factors[j] = std::move(*f);
    else failed[j] = std::move(f.error());
  };
  if (parallel) {
    // Each mode isolated: a thread waiting inside its mode's own parallel loops helps only them,
    // rather than taking up another whole mode and holding its own back.
    InterruptGroup group;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_modes, 1), [&](const tbb::blocked_range<std::size_t>& b) {
      for (std::size_t j = b.begin(); j < b.end(); ++j) group.run([&] { tbb::this_task_arena::isolate([&] { one(j); }); });
    });
  } else {
    for (std::size_t j = 0; j < n_modes; ++j) {
      one(j);
      if (failed[j]) break;
    }
  }
  for (auto& f : failed)
    if (f) return std::unexpected(std::move(*f));
  // The core by one product per mode, from the input itself, between two buffers that are reused;
  // each product in pieces, asking the interrupt probe between them. The products run on the
  // input's scale 2^e (see split_exponent), and the core is brought back to the input's scale at
  // the end: an entry too large for a double becomes infinite there and only there.
  ArrayD core, next;
  for (std::size_t j = 0; j < n_modes; ++j) {
    if (!product_in_pieces(j == 0 ? x : core, scaled_factor(factors[j], true, split_exponent(e, j)), j, next, stop))
      return std::unexpected(TensorError::interrupted(kOp));
    std::swap(core, next);
  }
  if (!unscale(core, e, stop)) return std::unexpected(TensorError::interrupted(kOp));
  return PolyadicTensor::create(std::move(core), std::move(factors));
}

}  // namespace velk::tensor
