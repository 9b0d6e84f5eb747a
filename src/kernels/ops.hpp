// Element-wise passes of the DLPack functions: sign flips for the demonstration functions, the
// finite clamp of clamp_finite_dlpack.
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

// out[i] = values[i] clamped to [-limit, limit] (max(x, -limit), then min(limit, .): a negative
// value clamped by a zero limit is -0), or 0.0 where values[i] is NaN or infinite; `out` as long
// as `values`, or `values` itself; limit finite and not negative.
void clamp_finite_into(std::span<const double> values, std::span<double> out, double limit);

}  // namespace velk::kernels
