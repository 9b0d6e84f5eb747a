// Losses of the training library shared by the trackers and their trainer.
#pragma once
#include <cstddef>

#include "autodiff/tensor.hpp"

namespace velk::train {

// Contrastive loss over a similarity matrix [N, M]: with k = min(N, M, n), the top-left k x k
// block divided by the temperature 0.1, log-softmax along each row, and the negative mean of
// the diagonal (row i matches column i). Returns [1]; a constant 0 without gradient when k = 0.
ad::Tensor hungarian_similarity_loss(const ad::Tensor& similarity, std::size_t n);

}  // namespace velk::train
