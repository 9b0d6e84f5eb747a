// The AVX2 with FMA array kernels of the maths layer (compiled with their own instruction-set
// flags): SLEEF's 4-wide 1-ULP functions over the shared body in maths_kernel_body.hpp.
#include <immintrin.h>
#include <sleef.h>

#include "base/arch/maths_kernels.hpp"

namespace velk::maths::arch {
namespace {

using Vec = __m256d;
using Vec2 = Sleef___m256d_2;
constexpr std::size_t kWidth = 4;
constexpr double kTrigSmall = 15.0;
constexpr double kTrigLarge = 1e14;

inline Vec load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }

// Every NaN lane becomes the default quiet NaN.
inline Vec canonical(Vec r) {
  const Vec nan = _mm256_cmp_pd(r, r, _CMP_UNORD_Q);
  return _mm256_blendv_pd(r, _mm256_set1_pd(__builtin_nan("")), nan);
}

// Whether SLEEF's vector sin/cos take one argument reduction for all lanes, as the scalar form
// takes it for each lane alone: all lanes below 15, all in [15, 1e14), or all beyond.
inline bool one_reduction(Vec x) {
  const Vec a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  const int small = _mm256_movemask_pd(_mm256_cmp_pd(a, _mm256_set1_pd(kTrigSmall), _CMP_LT_OQ));
  const int mid = _mm256_movemask_pd(_mm256_cmp_pd(a, _mm256_set1_pd(kTrigLarge), _CMP_LT_OQ));
  return small == 0xF || (small == 0 && (mid == 0xF || mid == 0));
}

#define VELK_SLEEF_VEC(NAME) Sleef_##NAME##d4_u10avx2
#include "base/arch/maths_kernel_body.hpp"
#undef VELK_SLEEF_VEC

}  // namespace

const Kernels kernels_avx2 = kFormKernels;

}  // namespace velk::maths::arch
