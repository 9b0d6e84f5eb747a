// The AVX-512F array kernels of the maths layer (compiled with their own instruction-set flags).
// Whole vectors go through SLEEF's 8-wide 1-ULP functions, the tail through the scalar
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
inline __m512d canonical(__m512d r) {
  const __mmask8 nan = _mm512_cmp_pd_mask(r, r, _CMP_UNORD_Q);
  return _mm512_mask_blend_pd(nan, r, _mm512_set1_pd(kDefaultNaN));
}

// Whether SLEEF's vector sin/cos take one argument reduction for all lanes, as the scalar form
// takes it for each lane alone: all lanes below 15, all in [15, 1e14), or all beyond.
inline bool one_reduction(__m512d x) {
  const __m512d a = _mm512_abs_pd(x);
  const __mmask8 small = _mm512_cmp_pd_mask(a, _mm512_set1_pd(kTrigSmall), _CMP_LT_OQ);
  const __mmask8 mid = _mm512_cmp_pd_mask(a, _mm512_set1_pd(kTrigLarge), _CMP_LT_OQ);
  return small == 0xFF || (small == 0 && (mid == 0xFF || mid == 0));
}

#define VELK_UNARY(NAME)                                                                   \
  void NAME##_avx512(const double* x, double* out, std::size_t n) {                          \
    std::size_t i = 0;                                                                     \
    for (; i + 8 <= n; i += 8) _mm512_storeu_pd(out + i, canonical(Sleef_##NAME##d8_u10avx512f(_mm512_loadu_pd(x + i)))); \
    for (; i < n; ++i) out[i] = canonical(Sleef_##NAME##d1_u10purecfma(x[i]));             \
  }

#define VELK_TRIG(NAME)                                                                    \
  void NAME##_avx512(const double* x, double* out, std::size_t n) {                          \
    std::size_t i = 0;                                                                     \
    for (; i + 8 <= n; i += 8) {                                                          \
      const __m512d v = _mm512_loadu_pd(x + i);                                                       \
      if (one_reduction(v)) {                                                              \
        _mm512_storeu_pd(out + i, canonical(Sleef_##NAME##d8_u10avx512f(v)));                          \
      } else {                                                                             \
        for (std::size_t k = i; k < i + 8; ++k)                                           \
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

void sincos_avx512(const double* x, double* s, double* c, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d v = _mm512_loadu_pd(x + i);
    if (one_reduction(v)) {
      const Sleef___m512d_2 r = Sleef_sincosd8_u10avx512f(v);
      _mm512_storeu_pd(s + i, canonical(r.x));
      _mm512_storeu_pd(c + i, canonical(r.y));
      continue;
    }
    for (std::size_t k = i; k < i + 8; ++k) {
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

void atan2_avx512(const double* y, const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm512_storeu_pd(out + i, canonical(Sleef_atan2d8_u10avx512f(_mm512_loadu_pd(y + i), _mm512_loadu_pd(x + i))));
  for (; i < n; ++i) out[i] = canonical(Sleef_atan2d1_u10purecfma(y[i], x[i]));
}

}  // namespace

const Kernels kernels_avx512 = {sin_avx512, cos_avx512, sincos_avx512, atan2_avx512,
                            exp_avx512, log_avx512, tanh_avx512, erf_avx512};

}  // namespace velk::maths::arch
