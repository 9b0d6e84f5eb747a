// The AVX2 with FMA array kernels of the maths layer (compiled with their own instruction-set flags).
// Whole vectors go through SLEEF's 4-wide 1-ULP functions, the tail through the scalar
// FMA-family functions, which return the same bits lane by lane. SLEEF's vector sin and cos pick
// one argument reduction for the whole vector from its largest lane; a vector whose lanes would
// take different reductions goes lane by lane through the scalar form instead, so no result
// depends on its neighbours.
#include <immintrin.h>
#include <sleef.h>

#include "base/arch/maths_kernels.hpp"

namespace velk::maths::arch {
namespace {

constexpr double kDefaultNaN = __builtin_nan("");
constexpr double kTrigSmall = 15.0;
constexpr double kTrigLarge = 1e14;

inline double canonical(double r) { return r != r ? kDefaultNaN : r; }

// Every NaN result becomes the default quiet NaN, whatever its sign or payload.
inline __m256d canonical(__m256d r) {
  const __m256d nan = _mm256_cmp_pd(r, r, _CMP_UNORD_Q);
  return _mm256_blendv_pd(r, _mm256_set1_pd(kDefaultNaN), nan);
}

// Whether SLEEF's vector sin/cos take one argument reduction for all lanes, as the scalar form
// takes it for each lane alone: all lanes below 15, all in [15, 1e14), or all beyond.
inline bool one_reduction(__m256d x) {
  const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  const int small = _mm256_movemask_pd(_mm256_cmp_pd(a, _mm256_set1_pd(kTrigSmall), _CMP_LT_OQ));
  const int mid = _mm256_movemask_pd(_mm256_cmp_pd(a, _mm256_set1_pd(kTrigLarge), _CMP_LT_OQ));
  return small == 0xF || (small == 0 && (mid == 0xF || mid == 0));
}

#define VELK_UNARY(NAME)                                                                   \
  void NAME##_avx2(const double* x, double* out, std::size_t n) {                          \
    std::size_t i = 0;                                                                     \
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, canonical(Sleef_##NAME##d4_u10avx2(_mm256_loadu_pd(x + i)))); \
    for (; i < n; ++i) out[i] = canonical(Sleef_##NAME##d1_u10purecfma(x[i]));             \
  }

#define VELK_TRIG(NAME)                                                                    \
  void NAME##_avx2(const double* x, double* out, std::size_t n) {                          \
    std::size_t i = 0;                                                                     \
    for (; i + 4 <= n; i += 4) {                                                          \
      const __m256d v = _mm256_loadu_pd(x + i);                                                       \
      if (one_reduction(v)) {                                                              \
        _mm256_storeu_pd(out + i, canonical(Sleef_##NAME##d4_u10avx2(v)));                          \
      } else {                                                                             \
        for (std::size_t k = i; k < i + 4; ++k)                                           \
          out[k] = canonical(Sleef_##NAME##d1_u10purecfma(x[k]));                          \
      }                                                                                    \
    }                                                                                      \
    for (; i < n; ++i) out[i] = canonical(Sleef_##NAME##d1_u10purecfma(x[i]));             \
  }

VELK_TRIG(sin)
VELK_TRIG(cos)
VELK_UNARY(exp)
VELK_UNARY(log)
VELK_UNARY(tanh)
VELK_UNARY(erf)
#undef VELK_UNARY
#undef VELK_TRIG

void sincos_avx2(const double* x, double* s, double* c, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    if (one_reduction(v)) {
      const Sleef___m256d_2 r = Sleef_sincosd4_u10avx2(v);
      _mm256_storeu_pd(s + i, canonical(r.x));
      _mm256_storeu_pd(c + i, canonical(r.y));
      continue;
    }
    for (std::size_t k = i; k < i + 4; ++k) {
      const Sleef_double_2 r = Sleef_sincosd1_u10purecfma(x[k]);
      s[k] = canonical(r.x);
      c[k] = canonical(r.y);
    }
  }
  for (; i < n; ++i) {
    const Sleef_double_2 r = Sleef_sincosd1_u10purecfma(x[i]);
    s[i] = canonical(r.x);
    c[i] = canonical(r.y);
  }
}

void atan2_avx2(const double* y, const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(out + i, canonical(Sleef_atan2d4_u10avx2(_mm256_loadu_pd(y + i), _mm256_loadu_pd(x + i))));
  for (; i < n; ++i) out[i] = canonical(Sleef_atan2d1_u10purecfma(y[i], x[i]));
}

}  // namespace

const Kernels kernels_avx2 = {sin_avx2, cos_avx2, sincos_avx2, atan2_avx2,
                            exp_avx2, log_avx2, tanh_avx2, erf_avx2};

}  // namespace velk::maths::arch
