#include "train/inhibition.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velk::train {

using ad::Shape;
using ad::Tensor;

std::size_t hard_winners(double sparsity, std::size_t n) {
  const double product = sparsity * static_cast<double>(n);
  if (!(product >= 1.0)) return std::min<std::size_t>(n, 1);
  // Truncation toward zero; a product at or past n (up to 2^64 and beyond) is n.
  return product >= static_cast<double>(n) ? n : static_cast<std::size_t>(product);
}

std::size_t effective_k(std::size_t n, std::optional<std::size_t> k, double sparsity) {
  return k ? std::min(*k, n) : hard_winners(sparsity, n);
}

Result<FeedbackInhibition> FeedbackInhibition::make(std::size_t n, std::optional<std::size_t> k, double sparsity,
                                                    double temperature) {
  if (n == 0) return std::unexpected(TrainError::empty_band("oscillators"));
  if (k && *k == 0) return std::unexpected(TrainError::invalid_top_k(0));
  if (!(sparsity > 0.0 && sparsity <= 1.0)) return std::unexpected(TrainError::invalid_sparsity(sparsity));
  if (!std::isfinite(temperature)) return std::unexpected(TrainError::non_finite_parameter("temperature", temperature));
  return FeedbackInhibition{n, effective_k(n, k, sparsity), std::max(temperature, 1e-8)};
}

Result<Tensor> FeedbackInhibition::compete(const Tensor& rates) const {
  return compete_with_temperature(rates, Tensor::scalar(temperature));
}

Result<Tensor> FeedbackInhibition::compete_with_temperature(const Tensor& rates, const Tensor& temperature) const {
  const std::size_t b = rates.dim(0), n = rates.dim(1);
  if (n != n_oscillators) return std::unexpected(TrainError::shape_mismatch("rates", {b, n_oscillators}, {b, n}));
  if (temperature.numel() != 1)
    return std::unexpected(TrainError::shape_mismatch("temperature", {1}, {temperature.numel()}));
  const Tensor weights = ad::softmax(ad::div(rates, ad::reshape(temperature, {1, 1})), -1);
  std::vector<double> mask(b * n, 0.0);
  if (b > 0 && k > 0) {
    const auto idx = ad::topk(rates.detach(), std::min(k, n), -1).second;
    const std::size_t kk = idx.dim(1);
    const std::int64_t* ix = idx.data();
    for (std::size_t r = 0; r < b; ++r)
      for (std::size_t j = 0; j < kk; ++j) mask[r * n + static_cast<std::size_t>(ix[r * kk + j])] = 1.0;
  }
  const Tensor hard = ad::mul(rates, Tensor::from_vec({b, n}, std::move(mask)));
  const Tensor soft = ad::mul(rates, weights);
  return ad::add(hard, ad::sub(soft, soft.detach()));
}

Tensor SparsityRegularizationLoss::forward(const Tensor& activations) const {
  const Tensor m = ad::mean(ad::sigmoid(ad::div(activations, temperature)));
  const Tensor d = ad::sub(ad::add(ad::neg(m), 1.0), target_sparsity);
  return ad::mul(d, d);
}

}  // namespace velk::train
