// The contract between the product's driver (gemm.cpp, baseline build) and its per-processor
// inner kernels (gemm_avx2.cpp, gemm_avx512.cpp, each built with its own instruction set). Plain
// C types only: nothing here may instantiate a template in the wide builds.
#pragma once
#include <cstddef>

// The tiles of a form can hold at most this many rows.
inline constexpr int kVelkGemmMaxRows = 16;

// c[r*ldc + j] for r < the tile's rows, j < cols (cols <= nr) = chain of fused multiply-adds over
// l < kc in order of ap[l*a_step + r] * bp[l*ldb + j], started from c's value when load_c, else
// from zero. Columns j >= cols of c are neither read nor written (bp holds nr values per step
// all the same). a_step is the packed strip's height, at least the tile's rows; ldb is nr for a
// packed strip of b, or the row stride of a row-major b read in place.
using VelkGemmTile = void (*)(std::size_t kc, const double* ap, std::size_t a_step, const double* bp, std::size_t ldb,
                              double* c, std::size_t ldc, int load_c, int cols);

// dst[l*width + j] = src[j*stride + l] for j < count, l < kc: packs `count` operand lines that
// run along the inner index (copies only).
using VelkGemmPackLines = void (*)(std::size_t kc, std::size_t count, const double* src, std::size_t stride,
                                   double* dst, std::size_t width);

struct VelkGemmKernel {
  int mr;      // rows of the full tile
  int nr;      // tile columns
  int mr_few;  // rows of the tile for products of few rows (0: none)
  VelkGemmTile rows[kVelkGemmMaxRows];  // rows[r - 1]: the tile of r rows, for r <= mr (null beyond)
  VelkGemmPackLines pack_lines;         // null: the driver's own loop
};

extern "C" VelkGemmKernel velk_gemm_kernel_avx2();
extern "C" VelkGemmKernel velk_gemm_kernel_avx512();
