// The binding side of the PyTorch-layout linear import (train/linear_weights.hpp): one weight and
// bias pair read from two DLPack objects of a bridge's flat weight list.
#pragma once

#include "py/train_support.hpp"
#include "train/linear_weights.hpp"

namespace velk::py {

// The weight as a rank-2 tensor [out, in], then the bias as a rank-1 tensor, each a copy; the
// importer's ValueError on failure. No shape relation between the two is tested here.
inline velk::train::LinearWeights decode_linear_weights(pyb::handle weight, pyb::handle bias) {
  ad::Tensor w = tensor_from_dlpack(weight, 2);
  ad::Tensor b = tensor_from_dlpack(bias, 1);
  return {std::move(w), std::move(b)};
}

}  // namespace velk::py
