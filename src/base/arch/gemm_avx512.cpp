// The product's inner kernel for AVX-512F: a 12 x 16 tile held in 24 registers, one fused
// multiply-add per element and step. Built with -mavx512f -mfma; only the entry point leaves
// this object (cmake/privatize_object.cmake).
#include <immintrin.h>

#include "base/arch/gemm_kernel.hpp"

namespace {

constexpr int MR = 12;
constexpr int NR = 16;

void tile(std::size_t kc, const double* ap, const double* bp, double* c, std::size_t ldc, int load_c) {
  __m512d acc[MR][2];
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) {
    if (load_c) {
      acc[r][0] = _mm512_loadu_pd(c + r * ldc);
      acc[r][1] = _mm512_loadu_pd(c + r * ldc + 8);
    } else {
      acc[r][0] = _mm512_setzero_pd();
      acc[r][1] = _mm512_setzero_pd();
    }
  }
  for (std::size_t l = 0; l < kc; ++l) {
    const __m512d b0 = _mm512_loadu_pd(bp);
    const __m512d b1 = _mm512_loadu_pd(bp + 8);
#pragma GCC unroll 12
    for (int r = 0; r < MR; ++r) {
      const __m512d a = _mm512_set1_pd(ap[r]);
      acc[r][0] = _mm512_fmadd_pd(a, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_pd(a, b1, acc[r][1]);
    }
    ap += MR;
    bp += NR;
  }
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) {
    _mm512_storeu_pd(c + r * ldc, acc[r][0]);
    _mm512_storeu_pd(c + r * ldc + 8, acc[r][1]);
  }
}

}  // namespace

extern "C" VelkGemmKernel velk_gemm_kernel_avx512() { return {MR, NR, &tile}; }
