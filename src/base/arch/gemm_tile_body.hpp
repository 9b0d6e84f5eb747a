// The body of the product's tile kernel, shared by every instruction-set form. Included once by
// each form's file (gemm_avx2.cpp, gemm_avx512.cpp) inside its anonymous namespace, after it
// defines:
//   Vec                 a vector of kLanes doubles
//   NR                  the tile's columns (NR = 2 * kLanes)
//   load(p), store(p, v), zero(), broadcast(p), fmadd(a, b, c)
// A tile of R rows is R x NR held in 2 * R registers, one fused multiply-add per element and
// step; every row count gives each element the same chain. The loops over rows unroll fully (no
// form has more than 16 tile rows).

template <int R>
void tile_rows(std::size_t kc, const double* ap, const double* bp, std::size_t ldb, double* c, std::size_t ldc,
               int load_c) {
  Vec acc[R][2];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    if (load_c) {
      acc[r][0] = load(c + r * ldc);
      acc[r][1] = load(c + r * ldc + kLanes);
    } else {
      acc[r][0] = zero();
      acc[r][1] = zero();
    }
  }
  for (std::size_t l = 0; l < kc; ++l) {
    const Vec b0 = load(bp);
    const Vec b1 = load(bp + kLanes);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const Vec a = broadcast(ap + r);
      acc[r][0] = fmadd(a, b0, acc[r][0]);
      acc[r][1] = fmadd(a, b1, acc[r][1]);
    }
    ap += R;
    bp += ldb;
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    store(c + r * ldc, acc[r][0]);
    store(c + r * ldc + kLanes, acc[r][1]);
  }
}
