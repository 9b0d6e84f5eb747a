#include "base/gemm.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <optional>

#include "base/arch/gemm_kernel.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "base/scratch.hpp"

namespace velk {

namespace {

// Blocking. Inner-index blocks of at most kKc steps: the packed tile rows of a (kKc x mr) and
// columns of b (kKc x nr) stay in the first-level cache while a tile is summed. The output is cut into tiles
// of about kTileRows x kTileCols, the unit of work handed to the worker pool. None of these sizes
// changes any bit (each element is one chain in inner-index order), only the speed.
constexpr std::size_t kKc = 256;
// The inner index in blocks of equal length, at most kKc each (300 as 150 + 150, not 256 + 44):
// every block then sums long enough to repay loading and storing its output tile.
std::size_t inner_block(std::size_t k) {
  const std::size_t blocks = (k + kKc - 1) / kKc;
  return blocks == 0 ? kKc : (k + blocks - 1) / blocks;
}
constexpr std::size_t kTileRows = 96;
constexpr std::size_t kTileCols = 128;
// Output panels: the packed operands hold at most kPanelRows (or kPanelCols) x kKc values.
constexpr std::size_t kPanelRows = 3072;
constexpr std::size_t kPanelCols = 4096;
// Products with at most this many row strips read a row-major b in place: packing b would cost
// about as much as the product itself (a batch of a few rows times a weight matrix).
constexpr std::size_t kDirectStrips = 2;
// Largest kernel tile (mr x nr) and widest tile of any form.
constexpr std::size_t kMaxTile = 16 * 16;
constexpr std::size_t kMaxNr = 16;
// Packed operands up to this many doubles live on the stack; up to kKeptPack doubles in a
// buffer each thread keeps between products; larger ones are allocated per product.
constexpr std::size_t kSmallPack = 2048;
constexpr std::size_t kKeptPack = std::size_t{1} << 18;
// A product whose packed a holds at most this many doubles (a megabyte: it stays in the
// second-level cache while every column strip sweeps it) is summed by column strips over the
// whole inner index (run_few_rows).
constexpr std::size_t kFewRowsPack = std::size_t{1} << 17;
// Packing that moves at least this many values is shared among the workers.
constexpr std::size_t kParallelPackWork = std::size_t{1} << 16;

// Baseline kernel for processors without FMA: products and sums rounded separately.
constexpr int kBaseMr = 4;
constexpr std::size_t kBaseNr = 8;

template <int R>
void baseline_tile(std::size_t kc, const double* ap, std::size_t a_step, const double* bp, std::size_t ldb, double* c,
                   std::size_t ldc, int load_c, int cols) {
  double acc[R][kBaseNr];
  const std::size_t nc = static_cast<std::size_t>(cols);
  for (int r = 0; r < R; ++r)
    for (std::size_t j = 0; j < kBaseNr; ++j) acc[r][j] = load_c && j < nc ? c[r * ldc + j] : 0.0;
  for (std::size_t l = 0; l < kc; ++l) {
    for (int r = 0; r < R; ++r) {
      const double a = ap[r];
      for (std::size_t j = 0; j < kBaseNr; ++j) acc[r][j] = acc[r][j] + a * bp[j];
    }
    ap += a_step;
    bp += ldb;
  }
  for (int r = 0; r < R; ++r)
    for (std::size_t j = 0; j < nc; ++j) c[r * ldc + j] = acc[r][j];
}

// The packed operands: on the stack when small, else in the buffer each thread keeps between
// products (KeptScratch), so that the many mid-sized products of a network allocate nothing.
class PackSpace {
 public:
  explicit PackSpace(std::size_t len) {
    if (len <= kSmallPack) {
      ptr_ = small_;
      return;
    }
    kept_.emplace(len, kKeptPack);
    ptr_ = kept_->get();
  }
  PackSpace(const PackSpace&) = delete;
  PackSpace& operator=(const PackSpace&) = delete;
  double* get() { return ptr_; }

 private:
  double small_[kSmallPack];
  std::optional<KeptScratch<PackSpace>> kept_;
  double* ptr_ = nullptr;
};

bool cpu_has(GemmIsa isa) {
  switch (isa) {
    case GemmIsa::baseline:
      return true;
#ifdef VELK_GEMM_WIDE
    case GemmIsa::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case GemmIsa::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
#else
    default:
      return false;
#endif
  }
  return false;
}

const VelkGemmKernel& kernel_of(GemmIsa isa) {
#ifdef VELK_GEMM_WIDE
  if (isa == GemmIsa::avx512) {
    static const VelkGemmKernel wide = velk_gemm_kernel_avx512();
    return wide;
  }
  if (isa == GemmIsa::avx2) {
    static const VelkGemmKernel wide = velk_gemm_kernel_avx2();
    return wide;
  }
#endif
  static const VelkGemmKernel base = [] {
    VelkGemmKernel k{};
    k.mr = kBaseMr;
    k.nr = static_cast<int>(kBaseNr);
    k.rows[0] = &baseline_tile<1>;
    k.rows[1] = &baseline_tile<2>;
    k.rows[2] = &baseline_tile<3>;
    k.rows[3] = &baseline_tile<4>;
    return k;
  }();
  return base;
}

// dst[l*W + r] = src[l*stride + r] for l < kc, r < W, W a tile width known here (else false).
template <std::size_t W>
void copy_groups_of(std::size_t kc, const double* src, std::size_t stride, double* dst) {
  for (std::size_t l = 0; l < kc; ++l) __builtin_memcpy(dst + l * W, src + l * stride, W * sizeof(double));
}

bool copy_groups(std::size_t kc, const double* src, std::size_t stride, double* dst, std::size_t width) {
  switch (width) {
    case 4: copy_groups_of<4>(kc, src, stride, dst); return true;
    case 6: copy_groups_of<6>(kc, src, stride, dst); return true;
    case 8: copy_groups_of<8>(kc, src, stride, dst); return true;
    case 12: copy_groups_of<12>(kc, src, stride, dst); return true;
    case 16: copy_groups_of<16>(kc, src, stride, dst); return true;
    default: return false;
  }
}

// Strips s0..s1 of a's columns [pc, pc + kc): strip s holds rows s*mr.. as kc groups of mr
// values, zero past the last row.
void pack_a(const GemmOperand& a, std::size_t m, std::size_t pc, std::size_t kc, std::size_t mr, double* out,
            std::size_t s0, std::size_t s1, VelkGemmPackLines lines) {
  for (std::size_t s = s0; s < s1; ++s) {
    double* dst = out + s * kc * mr;
    const std::size_t i0 = s * mr, rows = std::min(mr, m - i0);
    const double* src = a.data + i0 * a.row_stride + pc * a.col_stride;
    if (rows < mr) std::fill_n(dst, kc * mr, 0.0);
    if (a.row_stride == 1) {
      // Groups of a few values: whole groups as fixed-size copies, part groups value by value.
      if (rows == mr && copy_groups(kc, src, a.col_stride, dst, mr)) continue;
      for (std::size_t l = 0; l < kc; ++l) {
        const double* from = src + l * a.col_stride;
        double* to = dst + l * mr;
        for (std::size_t r = 0; r < rows; ++r) to[r] = from[r];
      }
    } else if (a.col_stride == 1 && lines) {
      lines(kc, rows, src, a.row_stride, dst, mr);
    } else {
      std::size_t r = 0;
      // Four rows at a time: four read streams, each packed group written four values at once.
      for (; r + 4 <= rows; r += 4) {
        const double* r0 = src + r * a.row_stride;
        const double *r1 = r0 + a.row_stride, *r2 = r1 + a.row_stride, *r3 = r2 + a.row_stride;
        for (std::size_t l = 0; l < kc; ++l) {
          double* d = dst + l * mr + r;
          const std::size_t o = l * a.col_stride;
          d[0] = r0[o];
          d[1] = r1[o];
          d[2] = r2[o];
          d[3] = r3[o];
        }
      }
      for (; r < rows; ++r) {
        const double* row = src + r * a.row_stride;
        for (std::size_t l = 0; l < kc; ++l) dst[l * mr + r] = row[l * a.col_stride];
      }
    }
  }
}

// Strips t0..t1 of b's rows [pc, pc + kc): strip t holds columns t*nr.. as kc groups of nr
// values, zero past the last column. Packing b's columns is packing the rows of bᵀ.
GemmOperand flip(const GemmOperand& x) { return {x.data, x.col_stride, x.row_stride}; }

void pack_b(const GemmOperand& b, std::size_t n, std::size_t pc, std::size_t kc, std::size_t nr, double* out,
            std::size_t t0, std::size_t t1, VelkGemmPackLines lines) {
  pack_a(flip(b), n, pc, kc, nr, out, t0, t1, lines);
}

// pack_a over all `strips` strips, shared among the workers when the packing is large.
void pack_strips(const GemmOperand& x, std::size_t rows, std::size_t pc, std::size_t kc, std::size_t width,
                 double* out, std::size_t strips, VelkGemmPackLines lines) {
  parallel_rows(
      strips, width * kc,
      [&](std::size_t s0, std::size_t s1) { pack_a(x, rows, pc, kc, width, out, s0, s1, lines); }, kParallelPackWork);
}

// The tile a product runs: the form's full tile or its tile for few rows.
struct TileForm {
  std::size_t mr, nr;
  const VelkGemmTile* rows;  // rows[r - 1]: the tile of r rows
  VelkGemmPackLines pack_lines;
};

TileForm full_tile(const VelkGemmKernel& kern) {
  return {static_cast<std::size_t>(kern.mr), static_cast<std::size_t>(kern.nr), kern.rows, kern.pack_lines};
}

// b packed ahead of the product: block pc (inner rows pc.. pc + kc) starts at data + pc·npad and
// holds its strips of kc x nr values one after the other (npad = columns padded to nr).
struct PrepackedB {
  const double* data;
  std::size_t npad;
};

// What a panel may be asked beyond the plain product: b's strips read from a packed form, from
// strip `strip0` on.
struct PanelOptions {
  const PrepackedB* pre = nullptr;
  std::size_t strip0 = 0;
};

// One tile of the output: rows = min(mr, m - i0), cols = min(nr, n - j0) at ct (element (r, j) at
// ct[r*ldc + j*cs]), inner block of kc steps. A row-major output is summed in place by the tile
// of that many rows, which leaves the columns past `cols` alone; a transposed one in a full
// scratch tile, then copied back.
inline void sum_tile(const TileForm& kern, std::size_t kc, const double* as, const double* bs, std::size_t ldb,
                     double* ct, std::size_t ldc, std::size_t cs, std::size_t rows, std::size_t cols, int load_c) {
  const std::size_t mr = kern.mr, nr = kern.nr;
  if (cs == 1) {
    kern.rows[rows - 1](kc, as, mr, bs, ldb, ct, ldc, load_c, static_cast<int>(cols));
    return;
  }
  double edge[kMaxTile];
  std::fill_n(edge, mr * nr, 0.0);
  if (load_c)
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t j = 0; j < cols; ++j) edge[r * nr + j] = ct[r * ldc + j * cs];
  kern.rows[mr - 1](kc, as, mr, bs, ldb, edge, nr, load_c, static_cast<int>(nr));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < cols; ++j) ct[r * ldc + j * cs] = edge[r * nr + j];
}

// A product with a small left operand (a batch of few rows against a weight matrix, or a
// moderate square product): a is packed whole, once; then the column strips are shared out among
// the workers, each summing its strips over every inner block in order and packing the pieces of
// b it needs itself. One parallel loop, no pause between inner blocks, and b is packed by all
// workers together.
void run_few_rows(const TileForm& kern, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a,
                  const GemmOperand& b, double* c, std::size_t ldc, std::size_t cs, bool accumulate,
                  const PanelOptions& opt) {
  const PrepackedB* pre = opt.pre;
  const std::size_t mr = kern.mr, nr = kern.nr;
  const std::size_t mstrips = (m + mr - 1) / mr, nstrips = (n + nr - 1) / nr;
  const bool direct_b = !pre && b.col_stride == 1 && mstrips <= kDirectStrips;
  // Strip s, block pc of a at ap + pc·mstrips·mr + s·kc·mr (the blocks' layout of run_panel).
  const std::size_t kb = inner_block(k);
  PackSpace space(mstrips * mr * k);
  double* ap = space.get();
  // Every block's strips in one loop, shared among the workers when the whole packing is large.
  const std::size_t nblocks = (k + kb - 1) / kb;
  parallel_rows(nblocks * mstrips, mr * std::min(k, kb), [&](std::size_t q0, std::size_t q1) {
    for (std::size_t q = q0; q < q1; ++q) {
      const std::size_t pc = q / mstrips * kb, s = q % mstrips;
      pack_a(a, m, pc, std::min(kb, k - pc), mr, ap + pc * mstrips * mr, s, s + 1, kern.pack_lines);
    }
  }, kParallelPackWork);
  parallel_rows(nstrips, mstrips * mr * nr * k, [&](std::size_t t0, std::size_t t1) {
    double strip[kKc * kMaxNr];
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t j0 = t * nr, cols = std::min(nr, n - j0);
      for (std::size_t pc = 0; pc < k; pc += kb) {
        const std::size_t kc = std::min(kb, k - pc);
        const double* bs = strip;
        std::size_t ldb = nr;
        if (pre) {
          bs = pre->data + pc * pre->npad + (opt.strip0 + t) * kc * nr;
        } else if (direct_b && cols == nr) {
          bs = b.data + pc * b.row_stride + j0;
          ldb = b.row_stride;
        } else {
          const GemmOperand piece{b.data + j0 * b.col_stride, b.row_stride, b.col_stride};
          pack_b(piece, cols, pc, kc, nr, strip, 0, 1, kern.pack_lines);
        }
        const double* ablock = ap + pc * mstrips * mr;
        for (std::size_t s = 0; s < mstrips; ++s) {
          const std::size_t i0 = s * mr;
          sum_tile(kern, kc, ablock + s * kc * mr, bs, ldb, c + i0 * ldc + j0 * cs, ldc, cs, std::min(mr, m - i0), cols,
                   accumulate || pc > 0);
        }
      }
    }
  }, kParallelProductWork);
}

// One panel of the output (at most kPanelRows x kPanelCols), every inner block in order.
// The output element (i, j) is c[i*ldc + j*cs]: cs is 1, or ldc is 1 when the product is summed
// as its transpose. With `pre`, b's strips are read from there, starting at strip `strip0`.
void run_panel(const TileForm& kern, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a,
               const GemmOperand& b, double* c, std::size_t ldc, std::size_t cs, bool accumulate,
               const PanelOptions& opt = {}) {
  const PrepackedB* pre = opt.pre;
  const std::size_t mr = kern.mr, nr = kern.nr;
  invariant(mr * nr <= kMaxTile, "gemm: kernel tile larger than the scratch tile");
  const std::size_t mstrips = (m + mr - 1) / mr, nstrips = (n + nr - 1) / nr;
  if (mstrips * mr * k <= kFewRowsPack) {
    run_few_rows(kern, m, n, k, a, b, c, ldc, cs, accumulate, opt);
    return;
  }
  const std::size_t kb = inner_block(k), kc_max = std::min(k, kb);
  // Packed operands (every value is written by the packing, padding included, before it is read).
  const bool direct_b = !pre && b.col_stride == 1 && mstrips <= kDirectStrips;
  const std::size_t a_len = mstrips * mr * kc_max, b_len = pre ? 0 : nstrips * nr * kc_max;
  PackSpace space(a_len + b_len);
  double* ap = space.get();
  double* bp = ap + a_len;
  // Worker tiles: at most kTileRows x kTileCols; a product of few row tiles cuts its columns
  // finer, so that every worker gets a share (each element still lies in one tile).
  const std::size_t tile_ms = std::max<std::size_t>(1, kTileRows / mr);
  const std::size_t tiles_m = (mstrips + tile_ms - 1) / tile_ms;
  const std::size_t pieces = 4 * static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t tile_ns = std::clamp<std::size_t>(nstrips * tiles_m / pieces, 1, std::max<std::size_t>(1, kTileCols / nr));
  const std::size_t tiles_n = (nstrips + tile_ns - 1) / tile_ns;
  for (std::size_t pc = 0; pc < k; pc += kb) {
    const std::size_t kc = std::min(kb, k - pc);
    const int load_c = accumulate || pc > 0;
    pack_strips(a, m, pc, kc, mr, ap, mstrips, kern.pack_lines);
    const double* bblock = bp;
    if (pre)
      bblock = pre->data + pc * pre->npad + opt.strip0 * kc * nr;
    else if (!direct_b)
      pack_strips(flip(b), n, pc, kc, nr, bp, nstrips, kern.pack_lines);
    else if (n % nr != 0)
      pack_b(b, n, pc, kc, nr, bp, nstrips - 1, nstrips, kern.pack_lines);  // the part strip only
    const std::size_t tile_work = tile_ms * mr * tile_ns * nr * kc;
    parallel_rows(tiles_m * tiles_n, tile_work, [&](std::size_t q0, std::size_t q1) {
      for (std::size_t q = q0; q < q1; ++q) {
        const std::size_t ti = q / tiles_n, tj = q % tiles_n;
        const std::size_t s_end = std::min(mstrips, (ti + 1) * tile_ms), t_end = std::min(nstrips, (tj + 1) * tile_ns);
        for (std::size_t t = tj * tile_ns; t < t_end; ++t) {
          const std::size_t j0 = t * nr, cols = std::min(nr, n - j0);
          const bool in_place = direct_b && cols == nr;
          const double* bs = in_place ? b.data + pc * b.row_stride + j0 : bblock + t * kc * nr;
          const std::size_t ldb = in_place ? b.row_stride : nr;
          for (std::size_t s = ti * tile_ms; s < s_end; ++s) {
            const std::size_t i0 = s * mr;
            sum_tile(kern, kc, ap + s * kc * mr, bs, ldb, c + i0 * ldc + j0 * cs, ldc, cs, std::min(mr, m - i0), cols,
                     load_c);
          }
        }
      }
    }, kParallelProductWork);
  }
}

std::size_t padded(std::size_t x, std::size_t unit) { return (x + unit - 1) / unit * unit; }

// The tile for a product of m rows: the tile for few rows when it pads m much less than the full
// one (its summing costs about a tenth more per element). Either gives every element the same chain.
TileForm tile_for(const VelkGemmKernel& kern, std::size_t m) {
  TileForm form = full_tile(kern);
  if (kern.mr_few && padded(m, static_cast<std::size_t>(kern.mr_few)) * 11 < padded(m, form.mr) * 10)
    form.mr = static_cast<std::size_t>(kern.mr_few);
  return form;
}

bool empty_product(std::size_t m, std::size_t n, std::size_t k, double* c, std::size_t ldc, bool accumulate) {
  if (m == 0 || n == 0) return true;
  invariant(c != nullptr && ldc >= n, "gemm: output rows shorter than the product's");
  if (k != 0) return false;
  if (!accumulate)
    for (std::size_t i = 0; i < m; ++i) std::fill_n(c + i * ldc, n, 0.0);
  return true;
}

// A narrow product (few columns) is summed as its transpose when that fills the tiles much
// better (a transposed output goes through a scratch tile, which costs a quarter or so):
// (a·b)ᵀ = bᵀ·aᵀ multiplies the same pairs in the same order, so the bits are the same. Swaps m
// and n when it chooses the transpose.
struct Oriented {
  TileForm form;
  GemmOperand x, y;
  std::size_t rs, cs;
};

Oriented orient(const VelkGemmKernel& kern, std::size_t& m, std::size_t& n, const GemmOperand& a,
                const GemmOperand& b, std::size_t ldc) {
  const std::size_t nr = static_cast<std::size_t>(kern.nr);
  const TileForm plain = tile_for(kern, m), swapped = tile_for(kern, n);
  if (padded(n, swapped.mr) * padded(m, nr) * 5 < padded(m, plain.mr) * padded(n, nr) * 4) {
    std::swap(m, n);
    return {swapped, flip(b), flip(a), 1, ldc};
  }
  return {plain, a, b, ldc, 1};
}

// The output in panels, so that the packed operands stay a bounded size however tall or wide the
// product is. Each element lies in one panel, so the panels change no bits.
void run(const VelkGemmKernel& kern, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a,
         const GemmOperand& b, double* c, std::size_t ldc, bool accumulate) {
  if (empty_product(m, n, k, c, ldc, accumulate)) return;
  const auto [form, x, y, rs, cs] = orient(kern, m, n, a, b, ldc);
  for (std::size_t i0 = 0; i0 < m; i0 += kPanelRows)
    for (std::size_t j0 = 0; j0 < n; j0 += kPanelCols) {
      const GemmOperand xp{x.data + i0 * x.row_stride, x.row_stride, x.col_stride};
      const GemmOperand yp{y.data + j0 * y.col_stride, y.row_stride, y.col_stride};
      run_panel(form, std::min(kPanelRows, m - i0), std::min(kPanelCols, n - j0), k, xp, yp, c + i0 * rs + j0 * cs, rs,
                cs, accumulate);
    }
}

const VelkGemmKernel& default_kernel() {
  static const VelkGemmKernel& kern = kernel_of(gemm_isa());
  return kern;
}

void gram(const VelkGemmKernel& kern, std::size_t m, std::size_t k, GemmOperand a, double* c, std::size_t ldc,
          bool accumulate) {
  if (empty_product(m, m, k, c, ldc, accumulate)) return;
  if (m > kPanelCols) {
    run(kern, m, m, k, a, flip(a), c, ldc, accumulate);
    return;
  }
  // a's rows are packed once, as the strips of nr rows the tiles read as b; the tiles read their
  // own rows from the same strips, half a strip at a time (a step of nr per inner index), so a
  // is packed once instead of twice. Only tiles that reach the diagonal or below it are summed.
  const std::size_t nr = static_cast<std::size_t>(kern.nr), half = nr / 2;
  invariant(half >= 1 && half <= static_cast<std::size_t>(kern.mr), "gemm: half strips fit the tiles");
  const std::size_t nstrips = (m + nr - 1) / nr, hstrips = (m + half - 1) / half;
  const std::size_t kb = inner_block(k);
  PackSpace space(nstrips * nr * std::min(k, kb));
  double* bp = space.get();
  for (std::size_t pc = 0; pc < k; pc += kb) {
    const std::size_t kc = std::min(kb, k - pc);
    const int load_c = accumulate || pc > 0;
    pack_strips(a, m, pc, kc, nr, bp, nstrips, kern.pack_lines);
    parallel_rows(hstrips, half * kc * (m + 1) / 2, [&](std::size_t s0, std::size_t s1) {
      for (std::size_t s = s0; s < s1; ++s) {
        const std::size_t i0 = s * half, rows = std::min(half, m - i0);
        const double* as = bp + (i0 / nr) * kc * nr + i0 % nr;
        for (std::size_t j0 = 0; j0 < i0 + rows; j0 += nr)
          kern.rows[rows - 1](kc, as, nr, bp + (j0 / nr) * kc * nr, nr, c + i0 * ldc + j0, ldc, load_c,
                              static_cast<int>(std::min(nr, m - j0)));
      }
    }, kParallelProductWork);
  }
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j) c[i * ldc + j] = c[j * ldc + i];
}

}  // namespace

GemmIsa gemm_isa() {
  static const GemmIsa isa = cpu_has(GemmIsa::avx512) ? GemmIsa::avx512
                             : cpu_has(GemmIsa::avx2) ? GemmIsa::avx2
                                                      : GemmIsa::baseline;
  return isa;
}

bool gemm_isa_available(GemmIsa isa) { return cpu_has(isa); }

const char* gemm_isa_name(GemmIsa isa) {
  switch (isa) {
    case GemmIsa::avx512: return "avx512";
    case GemmIsa::avx2: return "avx2";
    default: return "baseline";
  }
}

void gemm(std::size_t m, std::size_t n, std::size_t k, GemmOperand a, GemmOperand b, double* c, std::size_t ldc,
          bool accumulate) {
  run(default_kernel(), m, n, k, a, b, c, ldc, accumulate);
}

void gemm_with(GemmIsa isa, std::size_t m, std::size_t n, std::size_t k, GemmOperand a, GemmOperand b, double* c,
               std::size_t ldc, bool accumulate) {
  invariant(cpu_has(isa), "gemm: this processor cannot run the requested form");
  run(kernel_of(isa), m, n, k, a, b, c, ldc, accumulate);
}

void gemm_gram(std::size_t m, std::size_t k, GemmOperand a, double* c, std::size_t ldc, bool accumulate) {
  gram(default_kernel(), m, k, a, c, ldc, accumulate);
}

void gemm_gram_with(GemmIsa isa, std::size_t m, std::size_t k, GemmOperand a, double* c, std::size_t ldc,
                    bool accumulate) {
  invariant(cpu_has(isa), "gemm: this processor cannot run the requested form");
  gram(kernel_of(isa), m, k, a, c, ldc, accumulate);
}

std::size_t gemm_packed_values(std::size_t k, std::size_t n) {
  return padded(n, static_cast<std::size_t>(default_kernel().nr)) * k;
}

namespace {

// b packed for `isa`, one block of inner rows [pc, pc + kc) after the other:
// pack_block(block, pc, kc, nr, nstrips, lines) writes the block's strips and returns false to
// give up (nullopt).
template <class PackBlock>
std::optional<GemmPackedB> packed_b(GemmIsa isa, std::size_t k, std::size_t n, PackBlock&& pack_block) {
  invariant(cpu_has(isa), "gemm: this processor cannot run the requested form");
  const VelkGemmKernel& kern = kernel_of(isa);
  const std::size_t nr = static_cast<std::size_t>(kern.nr), nstrips = (n + nr - 1) / nr;
  GemmPackedB out;
  out.isa = isa;
  out.k = k;
  out.n = n;
  out.values = padded(n, nr) * k;
  if (out.values == 0) return out;
  out.data.reset(new double[out.values]);
  const std::size_t kb = inner_block(k);
  for (std::size_t pc = 0; pc < k; pc += kb) {
    const std::size_t kc = std::min(kb, k - pc);
    if (!pack_block(out.data.get() + pc * nstrips * nr, pc, kc, nr, nstrips, kern.pack_lines)) return std::nullopt;
  }
  return out;
}

}  // namespace

GemmPackedB gemm_pack_b(std::size_t k, std::size_t n, GemmOperand b) { return gemm_pack_b_with(gemm_isa(), k, n, b); }

GemmPackedB gemm_pack_b_with(GemmIsa isa, std::size_t k, std::size_t n, GemmOperand b) {
  return *packed_b(isa, k, n,
                   [&](double* block, std::size_t pc, std::size_t kc, std::size_t nr, std::size_t nstrips,
                       VelkGemmPackLines lines) {
                     pack_strips(flip(b), n, pc, kc, nr, block, nstrips, lines);
                     return true;
                   });
}

std::optional<GemmPackedB> gemm_pack_b_asking(InterruptCounter& stop, std::size_t k, std::size_t n, GemmOperand b) {
  return packed_b(gemm_isa(), k, n,
                  [&](double* block, std::size_t pc, std::size_t kc, std::size_t nr, std::size_t nstrips,
                      VelkGemmPackLines lines) {
                    return parallel_rows_asking(
                        stop, nstrips, nr * kc,
                        [&](std::size_t s0, std::size_t s1) { pack_a(flip(b), n, pc, kc, nr, block, s0, s1, lines); },
                        kParallelPackWork);
                  });
}

void gemm(std::size_t m, GemmOperand a, const GemmPackedB& b, double* c, std::size_t ldc, bool accumulate) {
  const std::size_t n = b.n, k = b.k;
  if (empty_product(m, n, k, c, ldc, accumulate)) return;
  const VelkGemmKernel& kern = kernel_of(b.isa);
  const TileForm form = tile_for(kern, m);
  const PrepackedB pre{b.data.get(), padded(n, form.nr)};
  for (std::size_t i0 = 0; i0 < m; i0 += kPanelRows)
    for (std::size_t j0 = 0; j0 < n; j0 += kPanelCols) {
      const GemmOperand ap{a.data + i0 * a.row_stride, a.row_stride, a.col_stride};
      run_panel(form, std::min(kPanelRows, m - i0), std::min(kPanelCols, n - j0), k, ap, GemmOperand{}, c + i0 * ldc + j0,
                ldc, 1, accumulate, {&pre, j0 / form.nr});
    }
}

bool gemm_asking(InterruptCounter& stop, std::size_t m, std::size_t n, std::size_t k, GemmOperand a, GemmOperand b,
                 double* c, std::size_t ldc, bool accumulate, std::uint64_t piece_work) {
  if (m == 0 || n == 0 || k == 0 || interrupt_work({m, n, k}) <= piece_work) {
    gemm(m, n, k, a, b, c, ldc, accumulate);
    return !stop.tick(interrupt_work({m, n, k}));
  }
  // The panels of gemm (a narrow product summed as its transpose likewise), and in each, one
  // inner block of b after the other, packed once and read by every block of rows (each block
  // continues the chains the one before left in c).
  const VelkGemmKernel& kern = default_kernel();
  const auto nr = static_cast<std::size_t>(kern.nr);
  const auto [form, x, y, rs, cs] = orient(kern, m, n, a, b, ldc);
  const std::size_t kb = inner_block(k);
  const auto block = std::make_unique_for_overwrite<double[]>(kb * padded(std::min(n, kPanelCols), nr));
  for (std::size_t j0 = 0; j0 < n; j0 += kPanelCols) {
    const std::size_t cols = std::min(kPanelCols, n - j0), nstrips = (cols + nr - 1) / nr;
    const GemmOperand yp{y.data + j0 * y.col_stride, y.row_stride, y.col_stride};
    const PrepackedB pre{block.get(), nstrips * nr};
    for (std::size_t pc = 0; pc < k; pc += kb) {
      const std::size_t kc = std::min(kb, k - pc);
      pack_strips(flip(yp), cols, pc, kc, nr, block.get(), nstrips, form.pack_lines);
      const auto rows =
          static_cast<std::size_t>(std::clamp<std::uint64_t>(piece_work / interrupt_work({kc, cols}), 1, kPanelRows));
      for (std::size_t i0 = 0; i0 < m; i0 += rows) {
        const std::size_t r = std::min(rows, m - i0);
        const GemmOperand xp{x.data + i0 * x.row_stride + pc * x.col_stride, x.row_stride, x.col_stride};
        run_panel(form, r, cols, kc, xp, GemmOperand{}, c + i0 * rs + j0 * cs, rs, cs, accumulate || pc > 0, {&pre, 0});
        if (stop.tick(interrupt_work({r, cols, kc}))) return false;
      }
    }
  }
  return true;
}

bool gemm_asking(InterruptCounter& stop, std::size_t m, GemmOperand a, const GemmPackedB& b, double* c,
                 std::size_t ldc, bool accumulate, std::uint64_t piece_work) {
  const std::size_t n = b.n, k = b.k;
  if (m == 0 || n == 0 || k == 0 || interrupt_work({m, n, k}) <= piece_work) {
    gemm(m, a, b, c, ldc, accumulate);
    return !stop.tick(interrupt_work({m, n, k}));
  }
  // One inner block of b after the other (each continues the chains the one before left in c),
  // and in each, blocks of rows (then of columns, whole strips of the packed form, when a row is
  // too long): the block of b, read by every block of rows, stays in the cache as it does in
  // one product.
  const VelkGemmKernel& kern = kernel_of(b.isa);
  const TileForm form = tile_for(kern, m);
  const std::size_t nr = form.nr, npad = padded(n, nr), kb = inner_block(k);
  for (std::size_t pc = 0; pc < k; pc += kb) {
    const std::size_t kc = std::min(kb, k - pc);
    const PrepackedB pre{b.data.get() + pc * npad, npad};
    const auto rows = static_cast<std::size_t>(std::clamp<std::uint64_t>(piece_work / interrupt_work({kc, n}), 1, m));
    const std::size_t cols = interrupt_work({rows, kc, n}) <= piece_work
                                 ? n
                                 : padded(static_cast<std::size_t>(std::max<std::uint64_t>(piece_work / kc, nr)), nr);
    for (std::size_t i0 = 0; i0 < m; i0 += rows)
      for (std::size_t j0 = 0; j0 < n; j0 += cols) {
        const std::size_t r = std::min(rows, m - i0), j1 = std::min(n, j0 + cols);
        const GemmOperand ap{a.data + i0 * a.row_stride + pc * a.col_stride, a.row_stride, a.col_stride};
        for (std::size_t jj = j0; jj < j1; jj += kPanelCols)
          run_panel(form, r, std::min(kPanelCols, j1 - jj), kc, ap, GemmOperand{}, c + i0 * ldc + jj, ldc, 1,
                    accumulate || pc > 0, {&pre, jj / nr});
        if (stop.tick(interrupt_work({r, j1 - j0, kc}))) return false;
      }
  }
  return true;
}

}  // namespace velk
