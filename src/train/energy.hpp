// The holomorphic energy of a batch of complex oscillator states under a real coupling matrix:
//   E = mean over rows of ( -sum_ij K[i, j] Re(conj(z_i) z_j) + sum_i (|z_i|^2 - 1)^2 + beta * task )
// It has no learnable parameters; every input may receive a gradient.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>

#include "autodiff/tensor.hpp"
#include "train/activations.hpp"
#include "train/error.hpp"

namespace velk::train {

struct HolomorphicEnergy {
  std::size_t n_oscillators = 0;

  // n_oscillators 0 is EmptyBand("oscillators").
  static Result<HolomorphicEnergy> make(std::size_t n_oscillators);
  // z [B, n], coupling [n, n], task_loss [B, 1] (used only when beta != 0); returns [1].
  // An empty batch has no mean: callers refuse it before (the result would be NaN).
  Result<ad::Tensor> forward(const ComplexTensor& z, const ad::Tensor& coupling,
                             const std::optional<ad::Tensor>& task_loss, double beta) const;
};

}  // namespace velk::train
