// Element-wise sign flips used by the DLPack demonstration functions.
#pragma once
#include <span>
#include <vector>

namespace velk::kernels {

// Flips every element's sign bit: 0.0 and -0.0 swap, NaN keeps its payload.
std::vector<float> negate_f32(std::span<const float> values);
std::vector<double> negate_f64(std::span<const double> values);

}  // namespace velk::kernels
