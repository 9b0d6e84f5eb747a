/*
 * Builds the holomorphic energy as an autodiff graph. Shapes are checked first. Then the coupling
 * term, the amplitude penalty and an optional weighted task loss are summed per row and averaged
 * over the batch.
 */
#include "train/energy.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

Result<HolomorphicEnergy> HolomorphicEnergy::make(std::size_t n) {
  if (n == 0) return std::unexpected(TrainError::empty_band("oscillators"));
  return HolomorphicEnergy{n};
}

Result<Tensor> HolomorphicEnergy::forward(const ComplexTensor& z, const Tensor& k, const std::optional<Tensor>& task_loss,
                                          double beta) const {
  const std::size_t n = n_oscillators;
  if (k.shape() != Shape{n, n}) return std::unexpected(TrainError::shape_mismatch("coupling", {n, n}, k.shape()));
  const std::size_t b = z.re.dim(0), d = z.re.dim(1);
  if (d != n) return std::unexpected(TrainError::shape_mismatch("re", {b, n}, {b, d}));
  if (z.im.shape() != Shape{b, n}) return std::unexpected(TrainError::shape_mismatch("im", {b, n}, z.im.shape()));
  const Tensor kt = ad::transpose(k, 0, 1);
  const Tensor a = ad::matmul(z.re, kt);
  const Tensor bb = ad::matmul(z.im, kt);
  // Row b of z·Kᵀ holds sum_j K[i, j] z_j, so multiplying by z_i and summing over i gives the
  // coupling sum, which is then negated.
  const Tensor c = ad::mul(ad::sum_dim(ad::add(ad::mul(z.re, a), ad::mul(z.im, bb)), 1, true), -1.0);
  const Tensor m = ad::sum_dim(ad::pow(ad::sub(ad::add(ad::pow(z.re, 2.0), ad::pow(z.im, 2.0)), 1.0), 2.0), 1, true);
  Tensor e = ad::add(c, m);
  // With beta 0 or no task loss, the task loss's shape is not checked.
  if (beta != 0.0 && task_loss) {
    if (task_loss->shape() != Shape{b, 1})
      return std::unexpected(TrainError::shape_mismatch("task_loss", {b, 1}, task_loss->shape()));
    e = ad::add(e, ad::mul(*task_loss, beta));
  }
  return ad::mean(e);
}

}  // namespace velk::train
