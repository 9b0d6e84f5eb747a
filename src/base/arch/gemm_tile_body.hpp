// The body of the product's tile kernel, shared by every instruction-set form. Included once by
// each form's file (gemm_avx2.cpp, gemm_avx512.cpp) inside its anonymous namespace, after it
// defines:
//   Vec                 a vector of kLanes doubles
//   MR, NR              the full tile's rows and its columns (NR = 2 * kLanes)
//   load(p), store(p, v), zero(), broadcast(p), fmadd(a, b, c)
//   load_part(p, n), store_part(p, v, n)   the first n <= kLanes lanes only (none for n = 0)
// A tile of R rows is R x NR held in 2 * R registers, one fused multiply-add per element and
// step; every row count gives each element the same chain. The loops over rows unroll fully (no
// form has more than 16 tile rows).

template <int R>
void tile_rows(std::size_t kc, const double* ap, std::size_t a_step, const double* bp, std::size_t ldb, double* c,
               std::size_t ldc, int load_c, int cols) {
  Vec acc[R][2];
  const bool whole = cols == NR;
  const std::size_t lo = cols < static_cast<int>(kLanes) ? static_cast<std::size_t>(cols) : kLanes;
  const std::size_t hi = static_cast<std::size_t>(cols) - lo;
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    if (!load_c) {
      acc[r][0] = zero();
      acc[r][1] = zero();
    } else if (whole) {
      acc[r][0] = load(c + r * ldc);
      acc[r][1] = load(c + r * ldc + kLanes);
    } else {
      acc[r][0] = load_part(c + r * ldc, lo);
      acc[r][1] = load_part(c + r * ldc + kLanes, hi);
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
    ap += a_step;
    bp += ldb;
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    if (whole) {
      store(c + r * ldc, acc[r][0]);
      store(c + r * ldc + kLanes, acc[r][1]);
    } else {
      store_part(c + r * ldc, acc[r][0], lo);
      store_part(c + r * ldc + kLanes, acc[r][1], hi);
    }
  }
}

// The table of tiles by row count, 1 to MR.
template <int... R>
void fill_tiles(VelkGemmTile* out, std::integer_sequence<int, R...>) {
  ((out[R] = &tile_rows<R + 1>), ...);
}

VelkGemmKernel make_kernel(int mr_few, VelkGemmPackLines pack_lines) {
  VelkGemmKernel k{};
  k.mr = MR;
  k.nr = NR;
  k.mr_few = mr_few;
  fill_tiles(k.rows, std::make_integer_sequence<int, MR>{});
  k.pack_lines = pack_lines;
  return k;
}
