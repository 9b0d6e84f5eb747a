// Matrix products of the tensor library (Eigen's product kernels, split over threads by
// output-row blocks that keep the single call's bits).
#include <algorithm>
#include <cstdint>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "autodiff/graph.hpp"
#include "autodiff/ops_common.hpp"
#include "autodiff/tensor.hpp"
#include "base/panic.hpp"

namespace velk::ad {

using namespace detail;

namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMap = Eigen::Map<const RowMat>;
using MMap = Eigen::Map<RowMat>;

// Logical [r, c] view of row-major storage, transposed when T (storage then holds [c, r]).
template <bool T>
auto mat(const double* p, Eigen::Index r, Eigen::Index c) {
  if constexpr (T) return CMap(p, c, r).transpose();
  else return CMap(p, r, c);
}

struct ProductDims {
  std::size_t batch, m, k, n, sa, sb, sc;
};

template <class F>
void dispatch(bool ta, bool tb, F&& f) {
  if (!ta && !tb) f.template operator()<false, false>();
  else if (!ta && tb) f.template operator()<false, true>();
  else if (ta && !tb) f.template operator()<true, false>();
  else f.template operator()<true, true>();
}

// Runs f(r0, rows) over row blocks of a product with `rows` output rows and `inner` summed terms.
// Every block starts at a multiple of 48 rows, a multiple of the row-group height of Eigen's
// product kernel for any vector width, and each output row sees the full inner dimension in one
// call; the kernel then sums every element exactly as the single call does, so the split gives
// the single call's bits (checked by the tests).
template <class F>
void product_rows(std::size_t rows, std::size_t cols, std::size_t inner, F&& f) {
  const double work = static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(inner);
  if (rows < 64 || work < 2.0e6 || parallel_min_elements() == SIZE_MAX) {
    f(std::size_t{0}, rows);
    return;
  }
  constexpr std::size_t unit = 48;
  const std::size_t blocks = std::min<std::size_t>(rows / unit, 64);
  if (blocks < 2) {
    f(std::size_t{0}, rows);
    return;
  }
  auto bound = [&](std::size_t bi) { return bi == blocks ? rows : (rows * bi / blocks) / unit * unit; };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t bi = r.begin(); bi < r.end(); ++bi) {
      const std::size_t r0 = bound(bi), r1 = bound(bi + 1);
      if (r1 > r0) f(r0, r1 - r0);
    }
  });
}

template <class F>
void product_batches(std::size_t batch, std::size_t per_item_work, F&& f) {
  if (batch < 2 || static_cast<double>(batch) * static_cast<double>(per_item_work) < 2.0e6 || parallel_min_elements() == SIZE_MAX) {
    for (std::size_t i = 0; i < batch; ++i) f(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, batch, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) f(i);
  });
}

template <bool TA, bool TB>
void product_forward(const ProductDims& d, const double* a, const double* b, double* c) {
  const auto m = static_cast<Eigen::Index>(d.m), k = static_cast<Eigen::Index>(d.k), n = static_cast<Eigen::Index>(d.n);
  product_batches(d.batch, d.m * d.k * d.n, [&](std::size_t i) {
    const double* pa = a + i * d.sa;
    const double* pb = b + i * d.sb;
    MMap C(c + i * d.sc, m, n);
    product_rows(d.m, d.n, d.k, [&](std::size_t r0, std::size_t nr) {
      const auto R0 = static_cast<Eigen::Index>(r0), NR = static_cast<Eigen::Index>(nr);
      C.middleRows(R0, NR).noalias() = mat<TA>(pa, m, k).middleRows(R0, NR) * mat<TB>(pb, k, n);
    });
  });
}

template <bool TA, bool TB>
void product_backward(const ProductDims& d, const double* a, const double* b, const double* g, double* ga, double* gb) {
  const auto m = static_cast<Eigen::Index>(d.m), k = static_cast<Eigen::Index>(d.k), n = static_cast<Eigen::Index>(d.n);
  // dA = G op(B)^T, stored transposed when A is.
  if (ga)
    product_batches(d.batch, d.m * d.k * d.n, [&](std::size_t i) {
      CMap G(g + i * d.sc, m, n);
      const double* pb = b + i * d.sb;
      double* t = ga + i * d.sa;
      if constexpr (!TA) {
        MMap A(t, m, k);
        product_rows(d.m, d.k, d.n, [&](std::size_t r0, std::size_t nr) {
          const auto R0 = static_cast<Eigen::Index>(r0), NR = static_cast<Eigen::Index>(nr);
          A.middleRows(R0, NR).noalias() += G.middleRows(R0, NR) * mat<TB>(pb, k, n).transpose();
        });
      } else {
        MMap A(t, k, m);
        product_rows(d.k, d.m, d.n, [&](std::size_t r0, std::size_t nr) {
          const auto R0 = static_cast<Eigen::Index>(r0), NR = static_cast<Eigen::Index>(nr);
          A.middleRows(R0, NR).noalias() += mat<TB>(pb, k, n).middleRows(R0, NR) * G.transpose();
        });
      }
    });
  // dB = op(A)^T G, stored transposed when B is. A shared B (sb == 0) sums over the batch in order.
  if (gb) {
    auto one = [&](std::size_t i) {
      CMap G(g + i * d.sc, m, n);
      const double* pa = a + i * d.sa;
      double* t = gb + i * d.sb;
      if constexpr (!TB) {
        MMap B(t, k, n);
        product_rows(d.k, d.n, d.m, [&](std::size_t r0, std::size_t nr) {
          const auto R0 = static_cast<Eigen::Index>(r0), NR = static_cast<Eigen::Index>(nr);
          B.middleRows(R0, NR).noalias() += mat<TA>(pa, m, k).transpose().middleRows(R0, NR) * G;
        });
      } else {
        MMap B(t, n, k);
        product_rows(d.n, d.k, d.m, [&](std::size_t r0, std::size_t nr) {
          const auto R0 = static_cast<Eigen::Index>(r0), NR = static_cast<Eigen::Index>(nr);
          B.middleRows(R0, NR).noalias() += G.transpose().middleRows(R0, NR) * mat<TA>(pa, m, k);
        });
      }
    };
    if (d.sb == 0)
      for (std::size_t i = 0; i < d.batch; ++i) one(i);
    else
      product_batches(d.batch, d.m * d.k * d.n, one);
  }
}

// C = op(A) op(B) with op = transpose when the flag is set, batched over leading axes.
Tensor product(const Tensor& a, const Tensor& b, bool ta, bool tb, const char* name) {
  if (a.rank() < 1 || b.rank() < 2)
    panic(std::string(name) + ": unsupported operand shapes " + shape_text(a.shape()) + " and " + shape_text(b.shape()));
  std::size_t batch = 1, m = 0, k = 0, n = 0;
  Shape out;
  const std::size_t bk = tb ? b.shape()[b.rank() - 1] : b.shape()[b.rank() - 2];
  n = tb ? b.shape()[b.rank() - 2] : b.shape()[b.rank() - 1];
  if (b.rank() == 2 && !ta) {
    // A linear map over the last axis of a: a flattened to [M, k].
    k = a.shape().back();
    if (k != bk)
      panic(std::string(name) + ": inner dimensions differ for shapes " + shape_text(a.shape()) + " and " + shape_text(b.shape()));
    m = k == 0 ? shape_numel(Shape(a.shape().begin(), a.shape().end() - 1)) : a.numel() / k;
    out = Shape(a.shape().begin(), a.shape().end() - 1);
    out.push_back(n);
  } else {
    if (a.rank() != b.rank() || a.rank() < 2 ||
        !std::equal(a.shape().begin(), a.shape().end() - 2, b.shape().begin()))
      panic(std::string(name) + ": batch dimensions differ for shapes " + shape_text(a.shape()) + " and " + shape_text(b.shape()));
    const std::size_t r = a.rank();
    m = ta ? a.shape()[r - 1] : a.shape()[r - 2];
    k = ta ? a.shape()[r - 2] : a.shape()[r - 1];
    if (k != bk)
      panic(std::string(name) + ": inner dimensions differ for shapes " + shape_text(a.shape()) + " and " + shape_text(b.shape()));
    for (std::size_t d = 0; d + 2 < r; ++d) batch *= a.shape()[d];
    out = Shape(a.shape().begin(), a.shape().end() - 2);
    out.push_back(m);
    out.push_back(n);
  }
  const bool shared_b = b.rank() == 2 && !ta;
  const std::size_t sa = m * k, sb = shared_b ? 0 : k * n, sc = m * n;
  auto c = alloc_values(batch * sc);
  const ProductDims dims{batch, m, k, n, sa, sb, sc};
  if (k == 0) std::fill_n(c.get(), batch * sc, 0.0);
  else if (sc != 0) dispatch(ta, tb, [&]<bool TA, bool TB>() { product_forward<TA, TB>(dims, a.data(), b.data(), c.get()); });
  if (!needs_graph({&a, &b})) return Tensor(std::move(out), std::move(c));
  return make_result(std::move(out), std::move(c), {&a, &b},
                     [xa = a.storage(), xb = b.storage(), dims, ta, tb](const double* g, double* const* gin) {
                       if (dims.k == 0 || dims.sc == 0) return;
                       dispatch(ta, tb, [&]<bool TA, bool TB>() {
                         product_backward<TA, TB>(dims, xa.get(), xb.get(), g, gin[0], gin[1]);
                       });
                     });
}

}  // namespace

Tensor matmul(const Tensor& a, const Tensor& b) { return product(a, b, false, false, "matmul"); }
Tensor matmul_nt(const Tensor& a, const Tensor& b) { return product(a, b, false, true, "matmul_nt"); }
Tensor matmul_tn(const Tensor& a, const Tensor& b) { return product(a, b, true, false, "matmul_tn"); }

}  // namespace velk::ad
