// Array kernels of the maths layer, one set per instruction-set form. Each file that defines
// them is compiled with its own instruction-set flags and includes nothing beyond the intrinsics
// and SLEEF headers and the kernel body (maths_kernel_body.hpp), which it takes into its own
// anonymous namespace, so no shared inline code is built with wider instructions than the baseline.
#pragma once
#include <cstddef>

namespace velk::maths::arch {

// Where SLEEF's sin/cos change argument reduction: float64 below kTrigSmallD, in
// [kTrigSmallD, kTrigLargeD) or beyond; float32 below kTrigSmallF or beyond. Every vector form
// takes its fast path only when all lanes share one reduction, so all forms use these values.
inline constexpr double kTrigSmallD = 15.0;
inline constexpr double kTrigLargeD = 1e14;
inline constexpr float kTrigSmallF = 125.0f;

struct Kernels {
  void (*sin)(const double*, double*, std::size_t);
  void (*cos)(const double*, double*, std::size_t);
  void (*sincos)(const double*, double*, double*, std::size_t);
  void (*atan2)(const double*, const double*, double*, std::size_t);
  void (*exp)(const double*, double*, std::size_t);
  void (*log)(const double*, double*, std::size_t);
  void (*tanh)(const double*, double*, std::size_t);
  void (*erf)(const double*, double*, std::size_t);
  void (*sinf)(const float*, float*, std::size_t);
  void (*cosf)(const float*, float*, std::size_t);
  void (*sincosf)(const float*, float*, float*, std::size_t);
  void (*expf)(const float*, float*, std::size_t);
  void (*logf)(const float*, float*, std::size_t);
  void (*logistic_f32)(const double*, double*, std::size_t);
};

extern const Kernels kernels_scalar;
extern const Kernels kernels_avx2;
extern const Kernels kernels_avx512;

}  // namespace velk::maths::arch
