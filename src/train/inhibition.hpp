// Feedback inhibition (top-k winner-take-all with a straight-through soft path) and the sparsity
// regularisation loss. Neither has learnable parameters.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "autodiff/tensor.hpp"
#include "train/error.hpp"

namespace velk::train {

// The number of winners a sparsity keeps among n: max(1, floor(sparsity * n)) capped at n, the
// float product converted with saturation (a product at or past n gives n, a NaN or one below 1
// gives 1).
std::size_t hard_winners(double sparsity, std::size_t n);

// k when given, else the winners of the sparsity; capped at n either way.
std::size_t effective_k(std::size_t n, std::optional<std::size_t> k, double sparsity);

// 1.0 at the k winners of every row of x [b, n] (k <= n), else 0.0: the row's k largest values in
// the IEEE total order, equal values taken in index order (the first k of a stable descending
// sort, as the tensor library's topk), found by selection rather than sorting. Inside a stoppable
// forward scope it asks the interrupt probe between rows (ad::rows_asking); after a stop the mask
// is incomplete (the pass drops it).
std::vector<double> winner_mask(const ad::Tensor& x, std::size_t k);

struct FeedbackInhibition {
  std::size_t n_oscillators = 0;
  std::size_t k = 1;
  double temperature = 1.0;

  // The validated construction of the bridge: n_oscillators >= 1, k (when given) >= 1,
  // sparsity in (0, 1], finite temperature; k defaults to max(1, floor(sparsity * n)) and is
  // capped at n; the temperature is stored at least 1e-8.
  static Result<FeedbackInhibition> make(std::size_t n_oscillators, std::optional<std::size_t> k, double sparsity,
                                         double temperature);

  // hard + (soft - detach(soft)) with hard = rates * top-k mask, soft = rates * softmax(rates / T).
  Result<ad::Tensor> compete(const ad::Tensor& rates) const;
  Result<ad::Tensor> compete_with_temperature(const ad::Tensor& rates, const ad::Tensor& temperature) const;
};

// ((1 - mean(sigmoid(a / temperature))) - target_sparsity)^2, shape [1].
struct SparsityRegularizationLoss {
  double target_sparsity = 0.1;
  double temperature = 1.0;
  ad::Tensor forward(const ad::Tensor& activations) const;
};

}  // namespace velk::train
