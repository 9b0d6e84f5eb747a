// The AVX2 with FMA array kernels of the maths layer (compiled with their own instruction-set
// flags): SLEEF's 4-wide float64 and 8-wide float32 1-ULP functions over the shared body in
// maths_kernel_body.hpp.
#include <immintrin.h>
#include <sleef.h>

#include "base/arch/maths_kernels.hpp"

namespace velk::maths::arch {
namespace {

template <class T> struct Lanes;

template <> struct Lanes<double> {
  using Vec = __m256d;
  using Vec2 = Sleef___m256d_2;
  static constexpr std::size_t kWidth = 4;

  static Vec load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }

  // Every NaN lane becomes the default quiet NaN.
  static Vec canonical(Vec r) {
    const Vec nan = _mm256_cmp_pd(r, r, _CMP_UNORD_Q);
    return _mm256_blendv_pd(r, _mm256_set1_pd(__builtin_nan("")), nan);
  }

  // Whether SLEEF's vector sin/cos take one argument reduction for all lanes, as the scalar form
  // takes it for each lane alone: all lanes below 15, all in [15, 1e14), or all beyond.
  static bool one_reduction(Vec x) {
    const Vec a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
    const int small = _mm256_movemask_pd(_mm256_cmp_pd(a, _mm256_set1_pd(kTrigSmallD), _CMP_LT_OQ));
    const int mid = _mm256_movemask_pd(_mm256_cmp_pd(a, _mm256_set1_pd(kTrigLargeD), _CMP_LT_OQ));
    return small == 0xF || (small == 0 && (mid == 0xF || mid == 0));
  }
};

template <> struct Lanes<float> {
  using Vec = __m256;
  using Vec2 = Sleef___m256_2;
  static constexpr std::size_t kWidth = 8;

  static Vec load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
  static Vec set1(float x) { return _mm256_set1_ps(x); }
  static Vec widen(const double* p) {
    return _mm256_set_m128(_mm256_cvtpd_ps(_mm256_loadu_pd(p + 4)), _mm256_cvtpd_ps(_mm256_loadu_pd(p)));
  }
  static void narrow(double* p, Vec v) {
    _mm256_storeu_pd(p, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
    _mm256_storeu_pd(p + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
  }

  static Vec canonical(Vec r) {
    const Vec nan = _mm256_cmp_ps(r, r, _CMP_UNORD_Q);
    return _mm256_blendv_ps(r, _mm256_set1_ps(__builtin_nanf("")), nan);
  }

  // The float32 functions have two reductions: all lanes below 125, or all beyond (NaN included).
  static bool one_reduction(Vec x) {
    const Vec a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    const int small = _mm256_movemask_ps(_mm256_cmp_ps(a, _mm256_set1_ps(kTrigSmallF), _CMP_LT_OQ));
    return small == 0xFF || small == 0;
  }
};

#define VELK_SLEEF_VEC(NAME) Sleef_##NAME##d4_u10avx2
#define VELK_SLEEF_VECF(NAME) Sleef_##NAME##f8_u10avx2
#include "base/arch/maths_kernel_body.hpp"
#undef VELK_SLEEF_VECF
#undef VELK_SLEEF_VEC

}  // namespace

const Kernels kernels_avx2 = kFormKernels;

}  // namespace velk::maths::arch
