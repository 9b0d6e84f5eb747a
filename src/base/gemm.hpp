// The dense matrix product every library uses: c = a·b (or c += a·b) for float64 matrices given
// by pointer and strides, on the widest instruction set the processor has (AVX-512F, AVX2 with
// FMA, or a baseline build), picked once at run time.
//
// Every element of c is one multiply-add chain over the inner index in ascending order, started
// from zero (or from c's own value when accumulating): c_ij = fma(a_i,k-1, b_k-1,j, ... fma(a_i0,
// b_0j, c_ij)). The AVX-512 and AVX2 forms both round each step as one fused multiply-add, so they
// give the same bits; the baseline form (processors without FMA) rounds the product and the sum
// separately. Blocking is fixed and each element's chain runs in one piece of work, so the result
// never depends on the number of worker threads. Large products run on the shared worker pool;
// the call still returns only when c is complete.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/interrupt.hpp"

namespace velk {

// A dense operand: element (i, j) at data[i * row_stride + j * col_stride].
struct GemmOperand {
  const double* data;
  std::size_t row_stride;
  std::size_t col_stride;
};

// A row-major matrix with `ld` doubles per row.
inline GemmOperand rows_of(const double* data, std::size_t ld) { return {data, ld, 1}; }
// The transpose of a row-major matrix with `ld` doubles per row: element (i, j) = data[j*ld + i].
inline GemmOperand transposed(const double* data, std::size_t ld) { return {data, 1, ld}; }

enum class GemmIsa { baseline, avx2, avx512 };

// The form this processor runs.
GemmIsa gemm_isa();
// Whether the processor can run the given form.
bool gemm_isa_available(GemmIsa isa);
// "baseline", "avx2" or "avx512".
const char* gemm_isa_name(GemmIsa isa);

// c[i*ldc + j] = (accumulate ? c[i*ldc + j] : 0) + Σ_l a(i, l)·b(l, j) for i < m, j < n, l < k.
// c must not overlap a or b. With k == 0 c becomes zero (or stays as it is when accumulating).
void gemm(std::size_t m, std::size_t n, std::size_t k, GemmOperand a, GemmOperand b, double* c,
          std::size_t ldc, bool accumulate = false);

// The same with a chosen form, which the processor must support (tests and benchmarks).
void gemm_with(GemmIsa isa, std::size_t m, std::size_t n, std::size_t k, GemmOperand a, GemmOperand b,
               double* c, std::size_t ldc, bool accumulate = false);

// c[i*ldc + j] = (accumulate ? c[i*ldc + j] : 0) + Σ_l a(i, l)·a(j, l) for i, j < m: a product with
// its own transpose (a Gram matrix), with the bits of gemm(m, m, k, a, aᵀ, ...) at half the work:
// the chains on and below the diagonal are summed and the entries above it copied from below
// (the same value, since each pair of products commutes). When accumulating, c must be
// symmetric on entry.
void gemm_gram(std::size_t m, std::size_t k, GemmOperand a, double* c, std::size_t ldc, bool accumulate = false);
void gemm_gram_with(GemmIsa isa, std::size_t m, std::size_t k, GemmOperand a, double* c, std::size_t ldc,
                    bool accumulate = false);

// A right operand b [k, n] packed once in the layout a form's tiles read, for repeated products
// with it (a weight that several products of few rows share): a product with the packed form
// gives the bits of the product with b itself, without packing b again. Read-only once made, so
// any number of threads may multiply with it at the same time.
struct GemmPackedB {
  GemmIsa isa = GemmIsa::baseline;
  std::size_t k = 0, n = 0;
  std::size_t values = 0;  // doubles held (n padded to the form's tile columns, times k)
  std::unique_ptr<double[]> data;
};

// The doubles the packed form of a [k, n] operand holds in the form this processor runs.
std::size_t gemm_packed_values(std::size_t k, std::size_t n);

// b packed for the form this processor runs, or for a chosen one it supports.
GemmPackedB gemm_pack_b(std::size_t k, std::size_t n, GemmOperand b);
GemmPackedB gemm_pack_b_with(GemmIsa isa, std::size_t k, std::size_t n, GemmOperand b);
// gemm_pack_b in pieces of strips (a unit a value), ticking `stop` after each: nullopt when the
// probe said stop. The values are written into fresh pages, which a large operand takes long to
// fault in.
std::optional<GemmPackedB> gemm_pack_b_asking(InterruptCounter& stop, std::size_t k, std::size_t n, GemmOperand b);

// c[i*ldc + j] = (accumulate ? c[i*ldc + j] : 0) + Σ_l a(i, l)·b(l, j) for i < m, j < b.n,
// l < b.k, in the packed b's form.
void gemm(std::size_t m, GemmOperand a, const GemmPackedB& b, double* c, std::size_t ldc, bool accumulate = false);

// Multiply-adds of one piece of a product that asks the interrupt probe (a few milliseconds on one
// core): products up to this size run as one piece.
inline constexpr std::uint64_t kGemmPieceWork = 32 * kInterruptWork;

// gemm in pieces of at most about `piece_work` multiply-adds, ticking `stop` with each piece's
// multiply-adds after it; false when the probe said stop (c is then partly written). The panels
// of gemm go one inner block of b after the other, each packed once and summed into blocks of
// rows, a piece each, that continue the chains the block before left in c: every element is
// still one chain in inner-index order, so the pieces give the bits of gemm.
[[nodiscard]] bool gemm_asking(InterruptCounter& stop, std::size_t m, std::size_t n, std::size_t k, GemmOperand a,
                               GemmOperand b, double* c, std::size_t ldc, bool accumulate = false,
                               std::uint64_t piece_work = kGemmPieceWork);

// The product with a packed b in pieces of about `piece_work` multiply-adds, ticking `stop` after
// each: b's inner blocks one after the other, each over blocks of rows (and of columns when a row
// is too long), every element still one chain in inner-index order.
[[nodiscard]] bool gemm_asking(InterruptCounter& stop, std::size_t m, GemmOperand a, const GemmPackedB& b, double* c,
                               std::size_t ldc, bool accumulate = false, std::uint64_t piece_work = kGemmPieceWork);

}  // namespace velk
