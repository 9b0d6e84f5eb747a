// CP (CANDECOMP/PARAFAC) decomposition by alternating least squares: X ≈ Σ_r λ_r a_r⁰ ∘ a_r¹ ∘ …
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/interrupt.hpp"
#include "dynamics/seed.hpp"
#include "tensor/error.hpp"
#include "tensor/utils.hpp"

namespace velk::tensor {

struct CPDecomposition {
  std::vector<double> weights;  // λ_r, R >= 1
  std::vector<Matrix> factors;  // factor n is [I_n, R]; column r is a_r⁽ⁿ⁾

  // The model over these weights and factors: InvalidComponents for no weights,
  // InsufficientModes for no factors, ShapeMismatch for a factor without R columns.
  static std::expected<CPDecomposition, TensorError> create(std::vector<double> weights, std::vector<Matrix> factors);

  // Σ_r λ_r a_r⁰ ∘ … over the shape [rows of factor 0, …]; Interrupted as reconstruct_weighted.
  std::expected<ArrayD, TensorError> reconstruct() const;
};

// Σ_r λ_r a_r⁰ ∘ … ∘ a_r^{N-1} into a tensor of `shape`: component by component, each element as
// ((λ_r · A_0[i_0, r]) · A_1[i_1, r]) · … added onto the element. The factors must match the shape.
// Interrupted ("reconstruct_weighted") when the interrupt probe, asked between pieces of the
// output, stops it.
std::expected<ArrayD, TensorError> reconstruct_weighted(std::span<const double> weights,
                                                        const std::vector<Matrix>& factors, const Shape& shape);

// √(Σ (a − b)²) over both tensors in flat order, scaled where that sum leaves the range of a
// double (see frobenius_norm); the shapes must agree.
double frobenius_norm_diff(const ArrayD& a, const ArrayD& b);

// The column-wise Kronecker product of the matrices in order (the last one's rows vary fastest).
Matrix khatri_rao_product(std::span<const Matrix* const> mats);

// V⁻¹ by Gauss–Jordan elimination with partial pivoting; LinearAlgebraFailed ("invert_matrix")
// when a pivot's magnitude is below 1e-14. With `stop`, it is ticked before each column and a
// stop returns Interrupted ("invert_matrix").
std::expected<Matrix, TensorError> invert_matrix(const Matrix& v, InterruptCounter* stop = nullptr);

struct CpAlsResult {
  CPDecomposition model;
  std::uint64_t iterations = 0;  // sweeps run
  double final_change = 0;       // relative change of the residual in the last sweep
};

// Fits a rank-R CP model from factors drawn uniformly in [0, 1) from `rng` (mode by mode,
// column by column), sweeping until the residual's relative change is below `tol` (never in the
// first sweep) or `max_iter` sweeps have run (NonConvergence); Interrupted when the interrupt
// probe, asked between the pieces of every product and pass of a sweep, stops it.
std::expected<CpAlsResult, TensorError> cp_als(const ArrayD& x, std::size_t rank, Seed& rng, std::uint64_t max_iter,
                                               double tol);

}  // namespace velk::tensor
