// The slot-attention pass and the temporal GRU step over frozen parameters, each as one operation
// of the tensor library.
//
// With every parameter a plain value, the pass's only differentiable input is its inputs (and the
// temporal step's the slots and the previous slots), and its gradient needs none of the parameter
// gradients. The operations here compute the values in fused row passes into buffers of their own
// (no graph nodes, no temporaries per element-wise step) and, when an input tracks a gradient, keep
// what the backward pass reads: the input gradients are then written out row by row, in exactly
// the order of additions the unfused graph makes (each multiply-add chain and each sum in the same
// sequence), so values and gradients carry the bits of the module's own graph.
#pragma once
#include <optional>

#include "autodiff/module.hpp"
#include "autodiff/tensor.hpp"
#include "train/error.hpp"

namespace velk::train {

struct SlotAttentionModule;

// Whether every parameter of the module is a plain value or no graph is recorded: then the fused
// operations below give the module's values (and gradients).
bool runs_fused(const SlotAttentionModule& m);
bool runs_fused(const ad::Gru& gru, const ad::LayerNorm& norm);

// SlotAttentionModule::attend as one operation: inputs [B, N, input_dim], noise [B, S, D] ->
// slots [B, S, D]. Interrupted between iterations as attend is; shapes checked by the caller.
Result<ad::Tensor> attend_fused(const SlotAttentionModule& m, const ad::Tensor& inputs, const ad::Tensor& noise);

// layer_norm(gru(x, h)) as one operation on rows of D values: x [..., D] and h with as many values
// -> x's shape.
ad::Tensor gru_norm_fused(const ad::Gru& gru, const ad::LayerNorm& norm, const ad::Tensor& x, const ad::Tensor& h);

}  // namespace velk::train
