// Dense matrix functions for the exponential integrator: the matrix exponential (scaling and
// squaring with the degree-13 Padé approximant), φ1(A) = (e^A − I)/A, a pivoted LU solve, the
// Arnoldi process with Krylov approximations of exp(tA)·v and t·φ1(tA)·v, a matrix-vector
// product and the finite-difference Jacobian of a model's derivatives. All keep no state between
// calls (only scratch memory that a thread reuses) and return on the calling thread; the
// exponential's dense products (base/gemm.hpp) use the worker pool for large matrices, with the
// same bits for any number of workers.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/interrupt.hpp"
#include "dynamics/integrate.hpp"
#include "dynamics/models.hpp"
#include "dynamics/state.hpp"

namespace velk {

// Dense float64 matrix, row-major: entry (i, j) at data[i·cols + j].
struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<double> data;

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c, 0.0) {}
  static Matrix identity(std::size_t n);
  double& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
  double operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
};

// Padé [13/13] threshold on the 1-norm below which no scaling is needed.
inline constexpr double PADE13_THETA = 5.371920351148152;
// Pivots (and reduced diagonal entries) below this magnitude make a system singular.
inline constexpr double LU_PIVOT_MIN = 1e-30;
// Arnoldi: a residual norm below this before the last step is a breakdown (invariant subspace).
inline constexpr double ARNOLDI_BREAKDOWN = 1e-14;
// Absolute perturbation of the finite-difference Jacobian, 2^-26.
inline constexpr double JACOBIAN_FD_STEP = 1.4901161193847656e-8;

// The largest column sum of absolute values, NaN sums ignored (0 for an empty matrix).
double one_norm(const Matrix& a);

// e^A. A matrix whose 1-norm is infinite (an infinite entry, or column sums that overflow) is
// refused with the non-finite error naming `matrix`, the column and its sum: it has no finite
// scaling exponent.
std::expected<Matrix, IntegrateError> matrix_exp(const Matrix& a);
// φ1(A), the top-right block of the exponential of [[A, I], [0, 0]].
std::expected<Matrix, IntegrateError> phi1_matrix(const Matrix& a);
// X with A·X = B by Gaussian elimination with partial pivoting on [A | B].
std::expected<Matrix, IntegrateError> lu_solve(const Matrix& a, const Matrix& b);

// An r × c matrix of zeros whose pages are first touched in pieces of rows between asks of
// `stop` (a large matrix takes a while to come into memory); nullopt when it said stop.
std::optional<Matrix> zero_matrix(std::size_t r, std::size_t c, InterruptCounter& stop);

struct ArnoldiResult {
  Matrix v;          // n × (m'+1) orthonormal basis, by columns
  Matrix h;          // (m'+1) × m' Hessenberg matrix
  double beta = 0;   // Euclidean norm of the start vector
  std::size_t k = 0; // Arnoldi steps completed
  bool stopped = false;  // the interrupt probe stopped the process (the rest is incomplete)
};

ArnoldiResult arnoldi(const Matrix& a, std::span<const double> v, std::size_t m);
// ≈ exp(t·A)·v from an m-dimensional Krylov space.
std::expected<std::vector<double>, IntegrateError> krylov_exp_vec(const Matrix& a,
                                                                  std::span<const double> v,
                                                                  std::size_t m, double t);
// ≈ t·φ1(t·A)·v from an m-dimensional Krylov space.
std::expected<std::vector<double>, IntegrateError> krylov_phi1_vec(const Matrix& a,
                                                                   std::span<const double> v,
                                                                   std::size_t m, double t);
// A·x, each row summed in column order.
std::vector<double> mat_vec(const Matrix& a, std::span<const double> x);

// J[i][j] ≈ ∂f_i/∂y_j over the 3N state vector by forward differences of step 2^-26; f0 is the
// flattened derivative vector at `state`. Evaluates the model 3N times.
std::expected<Matrix, StateError> build_jacobian_fd(const Dynamics& model,
                                                    const OscillatorState& state,
                                                    std::span<const double> f0);

}  // namespace velk
