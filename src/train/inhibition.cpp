#include "train/inhibition.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velk::train {

using ad::Shape;
using ad::Tensor;

Result<FeedbackInhibition> FeedbackInhibition::make(std::size_t n, std::optional<std::size_t> k, double sparsity,
                                                    double temperature) {
  if (n == 0) return std::unexpected(TrainError::empty_band("oscillators"));
  if (k && *k == 0) return std::unexpected(TrainError::invalid_top_k(0));
  if (!(sparsity > 0.0 && sparsity <= 1.0)) return std::unexpected(TrainError::invalid_sparsity(sparsity));
  if (!std::isfinite(temperature)) return std::unexpected(TrainError::non_finite_parameter("temperature", temperature));
  std::size_t eff;
  if (k) {
    eff = *k;
  } else {
    const double f = std::trunc(sparsity * static_cast<double>(n));
    eff = std::max<std::size_t>(1, static_cast<std::size_t>(f));
  }
  eff = std::min(eff, n);
  return FeedbackInhibition{n, eff, std::max(temperature, 1e-8)};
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
