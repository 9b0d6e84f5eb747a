// The product's inner kernel for AVX2 with FMA: a 6 x 8 tile held in 12 registers, one fused
// multiply-add per element and step. Built with -mavx2 -mfma; only the entry point leaves this
// object (cmake/privatize_object.cmake).
#include <immintrin.h>

#include "base/arch/gemm_kernel.hpp"

namespace {

constexpr int MR = 6;
constexpr int NR = 8;

void tile(std::size_t kc, const double* ap, const double* bp, double* c, std::size_t ldc, int load_c) {
  __m256d acc[MR][2];
#pragma GCC unroll 6
  for (int r = 0; r < MR; ++r) {
    if (load_c) {
      acc[r][0] = _mm256_loadu_pd(c + r * ldc);
      acc[r][1] = _mm256_loadu_pd(c + r * ldc + 4);
    } else {
      acc[r][0] = _mm256_setzero_pd();
      acc[r][1] = _mm256_setzero_pd();
    }
  }
  for (std::size_t l = 0; l < kc; ++l) {
    const __m256d b0 = _mm256_loadu_pd(bp);
    const __m256d b1 = _mm256_loadu_pd(bp + 4);
#pragma GCC unroll 6
    for (int r = 0; r < MR; ++r) {
      const __m256d a = _mm256_broadcast_sd(ap + r);
      acc[r][0] = _mm256_fmadd_pd(a, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_pd(a, b1, acc[r][1]);
    }
    ap += MR;
    bp += NR;
  }
#pragma GCC unroll 6
  for (int r = 0; r < MR; ++r) {
    _mm256_storeu_pd(c + r * ldc, acc[r][0]);
    _mm256_storeu_pd(c + r * ldc + 4, acc[r][1]);
  }
}

}  // namespace

extern "C" VelkGemmKernel velk_gemm_kernel_avx2() { return {MR, NR, &tile, nullptr}; }
