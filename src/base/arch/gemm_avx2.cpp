// The product's inner kernel for AVX2 with FMA: a 6 x 8 tile held in 12 registers, and a 4 x 8
// tile for products of few rows (the shared body in gemm_tile_body.hpp). Built with -mavx2
// -mfma; only the entry point leaves this object (cmake/privatize_object.cmake).
#include <immintrin.h>

#include <utility>

#include "base/arch/gemm_kernel.hpp"

namespace {

constexpr int MR = 6;
constexpr int MR_FEW = 4;
constexpr int NR = 8;

using Vec = __m256d;
constexpr std::size_t kLanes = 4;

inline Vec load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
inline Vec zero() { return _mm256_setzero_pd(); }
inline Vec broadcast(const double* p) { return _mm256_broadcast_sd(p); }
inline Vec fmadd(Vec a, Vec b, Vec c) { return _mm256_fmadd_pd(a, b, c); }
inline __m256i first(std::size_t n) {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(n)), _mm256_setr_epi64x(0, 1, 2, 3));
}
inline Vec load_part(const double* p, std::size_t n) { return _mm256_maskload_pd(p, first(n)); }
inline void store_part(double* p, Vec v, std::size_t n) { _mm256_maskstore_pd(p, first(n), v); }

#include "base/arch/gemm_tile_body.hpp"

}  // namespace

extern "C" VelkGemmKernel velk_gemm_kernel_avx2() { return make_kernel(MR_FEW, nullptr); }
