// The AVX-512F array kernels of the maths layer (compiled with their own instruction-set flags):
// SLEEF's 8-wide float64 and 16-wide float32 1-ULP functions over the shared body in
// maths_kernel_body.hpp.
#include <immintrin.h>
#include <sleef.h>

#include "base/arch/maths_kernels.hpp"

namespace velk::maths::arch {
namespace {

template <class T> struct Lanes;

template <> struct Lanes<double> {
  using Vec = __m512d;
  using Vec2 = Sleef___m512d_2;
  static constexpr std::size_t kWidth = 8;

  static Vec load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, Vec v) { _mm512_storeu_pd(p, v); }

  // Every NaN lane becomes the default quiet NaN.
  static Vec canonical(Vec r) {
    const __mmask8 nan = _mm512_cmp_pd_mask(r, r, _CMP_UNORD_Q);
    return _mm512_mask_blend_pd(nan, r, _mm512_set1_pd(__builtin_nan("")));
  }

  // Whether SLEEF's vector sin/cos take one argument reduction for all lanes, as the scalar form
  // takes it for each lane alone: all lanes below 15, all in [15, 1e14), or all beyond.
  static bool one_reduction(Vec x) {
    const Vec a = _mm512_abs_pd(x);
    const __mmask8 small = _mm512_cmp_pd_mask(a, _mm512_set1_pd(kTrigSmallD), _CMP_LT_OQ);
    const __mmask8 mid = _mm512_cmp_pd_mask(a, _mm512_set1_pd(kTrigLargeD), _CMP_LT_OQ);
    return small == 0xFF || (small == 0 && (mid == 0xFF || mid == 0));
  }
};

template <> struct Lanes<float> {
  using Vec = __m512;
  using Vec2 = Sleef___m512_2;
  static constexpr std::size_t kWidth = 16;

  static Vec load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
  static Vec set1(float x) { return _mm512_set1_ps(x); }
  // Through GCC's generic vectors: the intrinsics for 256-bit halves start from an undefined
  // register and warn.
  using Half = float __attribute__((vector_size(32)));
  using Full = float __attribute__((vector_size(64)));
  using Doubles = double __attribute__((vector_size(64)));
  static Vec widen(const double* p) {
    const Half lo = __builtin_convertvector(static_cast<Doubles>(_mm512_loadu_pd(p)), Half);
    const Half hi = __builtin_convertvector(static_cast<Doubles>(_mm512_loadu_pd(p + 8)), Half);
    return static_cast<Vec>(__builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  }
  static void narrow(double* p, Vec v) {
    const Full f = static_cast<Full>(v);
    const Half lo = __builtin_shufflevector(f, f, 0, 1, 2, 3, 4, 5, 6, 7);
    const Half hi = __builtin_shufflevector(f, f, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm512_storeu_pd(p, static_cast<__m512d>(__builtin_convertvector(lo, Doubles)));
    _mm512_storeu_pd(p + 8, static_cast<__m512d>(__builtin_convertvector(hi, Doubles)));
  }

  static Vec canonical(Vec r) {
    const __mmask16 nan = _mm512_cmp_ps_mask(r, r, _CMP_UNORD_Q);
    return _mm512_mask_blend_ps(nan, r, _mm512_set1_ps(__builtin_nanf("")));
  }

  // The float32 functions have two reductions: all lanes below 125, or all beyond (NaN included).
  static bool one_reduction(Vec x) {
    const __mmask16 small = _mm512_cmp_ps_mask(_mm512_abs_ps(x), _mm512_set1_ps(kTrigSmallF), _CMP_LT_OQ);
    return small == 0xFFFF || small == 0;
  }
};

#define VELK_SLEEF_VEC(NAME) Sleef_##NAME##d8_u10avx512f
#define VELK_SLEEF_VECF(NAME) Sleef_##NAME##f16_u10avx512f
#include "base/arch/maths_kernel_body.hpp"
#undef VELK_SLEEF_VECF
#undef VELK_SLEEF_VEC

}  // namespace

const Kernels kernels_avx512 = kFormKernels;

}  // namespace velk::maths::arch
