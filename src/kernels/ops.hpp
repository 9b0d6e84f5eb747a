// Element-wise sign flips used by the DLPack demonstration functions.
#pragma once
#include <span>
#include <vector>

namespace velk::kernels {

// Flips every element's sign bit: 0.0 and -0.0 swap, NaN keeps its payload.
std::vector<float> negate_f32(std::span<const float> values);
std::vector<double> negate_f64(std::span<const double> values);

// The same, written to `out` (as long as `values`; it may be `values` itself).
void negate_into(std::span<const float> values, std::span<float> out);
void negate_into(std::span<const double> values, std::span<double> out);

}  // namespace velk::kernels
