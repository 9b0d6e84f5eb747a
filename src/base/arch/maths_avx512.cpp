// The AVX-512F array kernels of the maths layer (compiled with their own instruction-set flags):
// SLEEF's 8-wide 1-ULP functions over the shared body in maths_kernel_body.hpp.
#include <immintrin.h>
#include <sleef.h>

#include "base/arch/maths_kernels.hpp"

namespace velk::maths::arch {
namespace {

using Vec = __m512d;
using Vec2 = Sleef___m512d_2;
constexpr std::size_t kWidth = 8;
constexpr double kTrigSmall = 15.0;
constexpr double kTrigLarge = 1e14;

inline Vec load(const double* p) { return _mm512_loadu_pd(p); }
inline void store(double* p, Vec v) { _mm512_storeu_pd(p, v); }

// Every NaN lane becomes the default quiet NaN.
inline Vec canonical(Vec r) {
  const __mmask8 nan = _mm512_cmp_pd_mask(r, r, _CMP_UNORD_Q);
  return _mm512_mask_blend_pd(nan, r, _mm512_set1_pd(__builtin_nan("")));
}

// Whether SLEEF's vector sin/cos take one argument reduction for all lanes, as the scalar form
// takes it for each lane alone: all lanes below 15, all in [15, 1e14), or all beyond.
inline bool one_reduction(Vec x) {
  const Vec a = _mm512_abs_pd(x);
  const __mmask8 small = _mm512_cmp_pd_mask(a, _mm512_set1_pd(kTrigSmall), _CMP_LT_OQ);
  const __mmask8 mid = _mm512_cmp_pd_mask(a, _mm512_set1_pd(kTrigLarge), _CMP_LT_OQ);
  return small == 0xFF || (small == 0 && (mid == 0xFF || mid == 0));
}

#define VELK_SLEEF_VEC(NAME) Sleef_##NAME##d8_u10avx512f
#include "base/arch/maths_kernel_body.hpp"
#undef VELK_SLEEF_VEC

}  // namespace

const Kernels kernels_avx512 = kFormKernels;

}  // namespace velk::maths::arch
