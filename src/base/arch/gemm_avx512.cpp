// The product's inner kernel for AVX-512F: a 12 x 16 tile held in 24 registers and an 8 x 16 tile
// for products of few rows (the shared body in gemm_tile_body.hpp); and the packing of operand
// lines by 8 x 8 and 4 x 4 transposes. Built with -mavx512f -mfma; only the entry point leaves this
// object (cmake/privatize_object.cmake).
#include <immintrin.h>

#include <utility>

#include "base/arch/gemm_kernel.hpp"

// GCC 12's unpack intrinsics pass an unset pass-through operand to their masked builtins.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

constexpr int MR = 12;
constexpr int MR_FEW = 8;
constexpr int NR = 16;

using Vec = __m512d;
constexpr std::size_t kLanes = 8;

inline Vec load(const double* p) { return _mm512_loadu_pd(p); }
inline void store(double* p, Vec v) { _mm512_storeu_pd(p, v); }
inline Vec zero() { return _mm512_setzero_pd(); }
inline Vec broadcast(const double* p) { return _mm512_set1_pd(*p); }
inline Vec fmadd(Vec a, Vec b, Vec c) { return _mm512_fmadd_pd(a, b, c); }
inline __mmask8 first(std::size_t n) { return static_cast<__mmask8>((1u << n) - 1u); }
inline Vec load_part(const double* p, std::size_t n) { return _mm512_maskz_loadu_pd(first(n), p); }
inline void store_part(double* p, Vec v, std::size_t n) { _mm512_mask_storeu_pd(p, first(n), v); }

#include "base/arch/gemm_tile_body.hpp"

// Eight lines of eight values transposed in registers: out[l][j] = in[j][l].
void pack_lines(std::size_t kc, std::size_t count, const double* src, std::size_t stride, double* dst,
                std::size_t width) {
  std::size_t j0 = 0;
  for (; j0 + 8 <= count; j0 += 8) {
    const double* s = src + j0 * stride;
    std::size_t l0 = 0;
    for (; l0 + 8 <= kc; l0 += 8) {
      __m512d r[8], t[8], u[8];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) r[j] = _mm512_loadu_pd(s + j * stride + l0);
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) {
        t[2 * q] = _mm512_unpacklo_pd(r[2 * q], r[2 * q + 1]);
        t[2 * q + 1] = _mm512_unpackhi_pd(r[2 * q], r[2 * q + 1]);
      }
      u[0] = _mm512_shuffle_f64x2(t[0], t[2], 0x88);
      u[1] = _mm512_shuffle_f64x2(t[0], t[2], 0xDD);
      u[2] = _mm512_shuffle_f64x2(t[1], t[3], 0x88);
      u[3] = _mm512_shuffle_f64x2(t[1], t[3], 0xDD);
      u[4] = _mm512_shuffle_f64x2(t[4], t[6], 0x88);
      u[5] = _mm512_shuffle_f64x2(t[4], t[6], 0xDD);
      u[6] = _mm512_shuffle_f64x2(t[5], t[7], 0x88);
      u[7] = _mm512_shuffle_f64x2(t[5], t[7], 0xDD);
      double* d = dst + l0 * width + j0;
      _mm512_storeu_pd(d + 0 * width, _mm512_shuffle_f64x2(u[0], u[4], 0x88));
      _mm512_storeu_pd(d + 1 * width, _mm512_shuffle_f64x2(u[2], u[6], 0x88));
      _mm512_storeu_pd(d + 2 * width, _mm512_shuffle_f64x2(u[1], u[5], 0x88));
      _mm512_storeu_pd(d + 3 * width, _mm512_shuffle_f64x2(u[3], u[7], 0x88));
      _mm512_storeu_pd(d + 4 * width, _mm512_shuffle_f64x2(u[0], u[4], 0xDD));
      _mm512_storeu_pd(d + 5 * width, _mm512_shuffle_f64x2(u[2], u[6], 0xDD));
      _mm512_storeu_pd(d + 6 * width, _mm512_shuffle_f64x2(u[1], u[5], 0xDD));
      _mm512_storeu_pd(d + 7 * width, _mm512_shuffle_f64x2(u[3], u[7], 0xDD));
    }
    for (; l0 < kc; ++l0)
      for (std::size_t j = 0; j < 8; ++j) dst[l0 * width + j0 + j] = s[j * stride + l0];
  }
  // Four lines by 4 x 4 transposes (the last third of a 12-line strip).
  for (; j0 + 4 <= count; j0 += 4) {
    const double* s = src + j0 * stride;
    std::size_t l0 = 0;
    for (; l0 + 4 <= kc; l0 += 4) {
      const __m256d r0 = _mm256_loadu_pd(s + l0), r1 = _mm256_loadu_pd(s + stride + l0);
      const __m256d r2 = _mm256_loadu_pd(s + 2 * stride + l0), r3 = _mm256_loadu_pd(s + 3 * stride + l0);
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
      const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
      double* d = dst + l0 * width + j0;
      _mm256_storeu_pd(d, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(d + width, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(d + 2 * width, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(d + 3 * width, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    for (; l0 < kc; ++l0)
      for (std::size_t j = 0; j < 4; ++j) dst[l0 * width + j0 + j] = s[j * stride + l0];
  }
  for (; j0 < count; ++j0)
    for (std::size_t l = 0; l < kc; ++l) dst[l * width + j0] = src[j0 * stride + l];
}

}  // namespace

extern "C" VelkGemmKernel velk_gemm_kernel_avx512() { return make_kernel(MR_FEW, &pack_lines); }
