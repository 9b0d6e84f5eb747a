// Dense linear layers handed over in PyTorch layout: weight [out, in] (row o holds the weights
// into output o) and bias [out]. The models of the training library hold the weight transposed,
// [in, out], and compute x . W + b; this is the one place that crosses between the two layouts.
//
//   LinearWeights w{weight_out_in, bias_out};
//   if (auto ok = w.validate("encoder.0", out, in); !ok) return std::unexpected(ok.error());
//   ad::Linear layer = linear_from_weights(std::move(w));   // weight held [in, out]
//   auto [o, i] = linear_dims(layer);                         // (out, in) again
#pragma once
#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

#include "autodiff/module.hpp"
#include "autodiff/tensor.hpp"
#include "train/error.hpp"

namespace velk::train {

struct LinearWeights {
  ad::Tensor weight;  // [out, in]
  ad::Tensor bias;    // [out]

  // ShapeMismatch{name, [out, in], weight shape} when the weight is not [out, in] (the bias is
  // then not looked at), else ShapeMismatch{name, [out], [bias length]} when the bias is not [out].
  std::expected<void, TrainError> validate(std::string_view name, std::size_t out, std::size_t in) const {
    const ad::Shape& w = weight.shape();
    if (w.size() != 2 || w[0] != out || w[1] != in) return std::unexpected(TrainError::shape_mismatch(name, {out, in}, w));
    if (bias.numel() != out || bias.rank() != 1)
      return std::unexpected(TrainError::shape_mismatch(name, {out}, {bias.numel()}));
    return {};
  }
};

// A fresh trainable layer: the weight transposed to [in, out] and the bias, each copied into new
// storage and made a parameter with its own new identity. Trusts its input (see validate).
inline ad::Linear linear_from_weights(LinearWeights w) {
  ad::Tensor held = ad::transpose(w.weight.detach(), 0, 1);                          // new storage
  ad::Tensor bias = ad::Tensor::from_span(w.bias.shape(), w.bias.values());          // a copy
  return ad::Linear(ad::Param(held), ad::Param(bias));
}

// The widths of a layer in PyTorch order, (out, in); the bias is not consulted.
inline std::pair<std::size_t, std::size_t> linear_dims(const ad::Linear& layer) {
  return {layer.d_out(), layer.d_in()};
}

}  // namespace velk::train
