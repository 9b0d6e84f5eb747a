// Tucker decomposition by truncated higher-order SVD: X ≈ G ×_0 U_0 ×_1 U_1 … ×_{N-1} U_{N-1}.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tensor/error.hpp"
#include "tensor/utils.hpp"

namespace velk::tensor {

struct PolyadicTensor {
  ArrayD core;                  // G [r_0, …, r_{N-1}]
  std::vector<Matrix> factors;  // U_j [I_j, r_j]

  // ShapeMismatch ("PolyadicTensor::new") unless there is one factor per core mode and factor j
  // has as many columns as the core's mode j.
  static std::expected<PolyadicTensor, TensorError> create(ArrayD core, std::vector<Matrix> factors);

  // G ×_0 U_0 ×_1 U_1 …, of shape [rows of U_0, …], formed on the core scaled to a largest entry
  // near 1 and brought back once (a core holding an infinity is taken as it is); asks the interrupt
  // probe between pieces of the products (Interrupted, "PolyadicTensor::reconstruct") and checks
  // its two buffers against the machine's memory first (MemoryRefusal).
  std::expected<ArrayD, TensorError> reconstruct() const;
  // The same with the core's largest magnitude given (`magnitudes(core.data, ...)->largest`, kept
  // by a caller that holds the model unchanged), sparing the pass that finds it.
  std::expected<ArrayD, TensorError> reconstruct(double core_largest) const;
};

// The leading `rank` left singular vectors of the mode-n unfolding of `x` (`rank` at most the
// smaller side of the unfolding), as an [I_n, rank] matrix with orthonormal columns, each within
// the singular value decomposition's own error bound of the exact singular vector (up to sign),
// for entries of any finite magnitude: the unfolding is read scaled by the power of two that brings
// its largest entry near 1, so scaling the input by a power of two leaves the vectors' bits as they
// are. Interrupted ("hosvd") when the interrupt probe stops it.
std::expected<Matrix, TensorError> leading_left_singular_vectors(const ArrayD& x, std::size_t n, std::size_t rank);

// HOSVD with one rank per mode (without ranks: the full multilinear rank), for entries of any
// finite magnitude; the core is formed on the scaled input and brought back to the input's scale
// once, so its entries overflow only where their value exceeds the float64 range. Small inputs have
// their modes on the worker pool; each factor depends only on its own unfolding, and the result
// does not depend on the number of threads. Long runs ask the interrupt probe (Interrupted, and
// nothing is returned); the buffers are checked against the machine's memory first
// (MemoryRefusal).
std::expected<PolyadicTensor, TensorError> hosvd(const ArrayD& x,
                                                 std::optional<std::span<const std::size_t>> ranks = std::nullopt);

}  // namespace velk::tensor
