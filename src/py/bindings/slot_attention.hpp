// Native state of the temporal slot-attention tracker bridge, shared with the binding modules that
// build one around a tracker of their own (the frozen slot-attention baseline).
#pragma once

#include <span>

#include "autodiff/tensor.hpp"
#include "py/core.hpp"
#include "train/slot_attention.hpp"

namespace velk::py {

struct TemporalSlotAttentionMOTBridge {
  velk::train::TemporalSlotAttentionMOT tracker;
};

// A new Python TemporalSlotAttentionMOTBridge owning `tracker` (the class must be registered).
pyb::object make_temporal_slot_attention_bridge(velk::train::TemporalSlotAttentionMOT tracker);

// A saved rank-3 input rebuilt as a fresh gradient leaf: from a kept (detached) tensor, sharing its
// immutable values, or from a shape of three sizes and a copy of the row-major values.
ad::Tensor leaf3(const ad::Tensor& saved);
ad::Tensor leaf3(const ad::Shape& shape, std::span<const double> data);

}  // namespace velk::py
