/*
 * Scores how strongly each of the first k similarity rows prefers its own column, as a
 * temperature-scaled contrastive loss.
 */
#include "train/losses.hpp"

#include <algorithm>

#include "base/panic.hpp"

namespace velk::train {

ad::Tensor hungarian_similarity_loss(const ad::Tensor& similarity, std::size_t n) {
  velk::invariant(similarity.rank() == 2, "similarity matrix has rank 2");
  const std::size_t k = std::min({similarity.shape()[0], similarity.shape()[1], n});
  if (k == 0) return ad::Tensor::from_vec({1}, {0.0});
  const ad::Tensor block = ad::narrow(ad::narrow(similarity, 0, 0, k), 1, 0, k);
  const ad::Tensor logits = ad::log_softmax(block / 0.1, 1);
  // Multiplying by the identity zeroes the off-diagonal terms, so each row's sum is its own
  // log-probability.
  const ad::Tensor diagonal = ad::sum_dim(logits * ad::Tensor::eye(k), 1, false);  // [k]
  return -ad::mean(diagonal);
}

}  // namespace velk::train
