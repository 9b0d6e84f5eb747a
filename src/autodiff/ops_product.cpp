// Matrix products of the tensor library, forward and backward, on the shared dense product
// (base/gemm.hpp): every output element is one multiply-add chain in inner-index order, so the
// bits do not depend on the number of worker threads.
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "autodiff/elementwise.hpp"
#include "autodiff/graph.hpp"
#include "autodiff/ops_common.hpp"
#include "autodiff/tensor.hpp"
#include "base/gemm.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"

namespace velk::ad {

using namespace detail;

namespace {

struct ProductDims {
  std::size_t batch, m, k, n, sa, sb, sc;
  bool ta, tb;
};

// Logical [rows, cols] operand over row-major storage, which holds [cols, rows] when `t`.
GemmOperand operand(const double* p, std::size_t rows, std::size_t cols, bool t) {
  return t ? transposed(p, rows) : rows_of(p, cols);
}
// The transpose of an operand (no copy).
GemmOperand flip(GemmOperand x) { return {x.data, x.col_stride, x.row_stride}; }

// Runs f on the worker pool as usual, or on the calling thread alone after set_parallel(false)
// (products below kParallelProductWork multiply-adds stay there anyway).
template <class F>
void with_threads(const ProductDims& d, F&& f) {
  if (d.batch * d.m * d.k * d.n < kParallelProductWork) {
    f();
    return;
  }
  honour_parallel_setting(f);
}

// Products of few rows keep the packed form of their right operand (a weight) for later calls:
// a weight read transposed, as in the input gradient of a linear map, must be packed anyway; one
// read in place, as in the forward map, is read faster packed. Entries are keyed by the storage
// the operand lies in: storage is immutable, and an entry only matches while that very storage
// is alive (the weak owner is compared by identity, so storage freed and replaced at the same
// address never matches). Each thread keeps its own entries, at most kPackedBytes in all: an
// operand that must be packed displaces the least recently used ones, one that can be read in
// place is only packed into free room. A product holds its packed form by a shared reference, so
// dropping an entry never frees one in use.
constexpr std::size_t kFewRows = 32;
constexpr std::size_t kPackedMinValues = 4096;
constexpr std::size_t kPackedBytes = std::size_t{16} << 20;

class PackedOperands {
 public:
  // The packed form of b [k, n]; null when b is not kept and keeping it would displace others
  // (only when `displace` is false).
  std::shared_ptr<const GemmPackedB> get(const std::shared_ptr<const double[]>& owner, std::size_t k, std::size_t n,
                                         GemmOperand b, bool displace) {
    ++clock_;
    for (Entry& e : entries_)
      if (e.data == b.data && e.k == k && e.n == n && e.rs == b.row_stride && e.cs == b.col_stride &&
          !e.owner.owner_before(owner) && !owner.owner_before(e.owner) && !e.owner.expired()) {
        e.used = clock_;
        return e.packed;
      }
    // Entries of storage that is gone go first.
    std::erase_if(entries_, [&](const Entry& e) {
      if (!e.owner.expired()) return false;
      held_ -= e.bytes;
      return true;
    });
    const std::size_t bytes = gemm_packed_values(k, n) * sizeof(double);
    const bool fits = bytes <= kPackedBytes && (displace || held_ + bytes <= kPackedBytes);
    if (!fits) return displace ? std::make_shared<const GemmPackedB>(gemm_pack_b(k, n, b)) : nullptr;
    while (held_ + bytes > kPackedBytes) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& x, const Entry& y) { return x.used < y.used; });
      held_ -= oldest->bytes;
      entries_.erase(oldest);
    }
    auto packed = std::make_shared<const GemmPackedB>(gemm_pack_b(k, n, b));
    entries_.push_back({owner, b.data, k, n, b.row_stride, b.col_stride, packed, bytes, clock_});
    held_ += bytes;
    return packed;
  }

 private:
  struct Entry {
    std::weak_ptr<const double[]> owner;
    const double* data;
    std::size_t k, n, rs, cs;
    std::shared_ptr<const GemmPackedB> packed;
    std::size_t bytes;
    std::uint64_t used;
  };
  std::vector<Entry> entries_;
  std::size_t held_ = 0;
  std::uint64_t clock_ = 0;
};

// The multiply-adds of a piece of a stoppable product: a product with a short inner index is mostly
// the writing of its outputs (fresh pages), so its pieces hold fewer multiply-adds and stay about
// as long as those of a deep one.
std::uint64_t product_piece_work(std::size_t k) {
  constexpr std::size_t kDeep = 64;
  return std::max<std::uint64_t>(1, kGemmPieceWork / kDeep * std::min(k, kDeep));
}

// c [m, n] (+)= a·b where b [k, n] lies in `owner`'s storage: through the thread's packed form of b
// when the product has few rows; the same bits either way. With `stop`, in pieces that tick it;
// false when the probe said stop (c is then partly written).
bool product_with(std::size_t m, std::size_t n, std::size_t k, GemmOperand a, GemmOperand b,
                  const std::shared_ptr<const double[]>* owner, double* c, std::size_t ldc, bool accumulate,
                  InterruptCounter* stop = nullptr) {
  if (owner && m <= kFewRows && k * n >= kPackedMinValues) {
    static thread_local PackedOperands cache;
    if (const auto packed = cache.get(*owner, k, n, b, b.col_stride != 1)) {
      if (stop) return gemm_asking(*stop, m, a, *packed, c, ldc, accumulate, product_piece_work(k));
      gemm(m, a, *packed, c, ldc, accumulate);
      return true;
    }
  }
  if (stop) return gemm_asking(*stop, m, n, k, a, b, c, ldc, accumulate, product_piece_work(k));
  gemm(m, n, k, a, b, c, ldc, accumulate);
  return true;
}

// f(i) for each batch item; items run side by side only when each is small (a large item
// spreads its own product over the pool).
template <class F>
void product_batches(const ProductDims& d, F&& f, std::size_t first = 0, std::size_t last = SIZE_MAX) {
  last = std::min(last, d.batch);
  const std::size_t work = d.m * d.k * d.n;
  if (work >= kParallelProductWork) {
    for (std::size_t i = first; i < last; ++i) f(i);
    return;
  }
  parallel_rows(last - first, work, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = first + i0; i < first + i1; ++i) f(i);
  }, kParallelProductWork);
}

// The storage of a right operand shared by every batch item (or of the only item), which the
// packed forms are kept against; null otherwise.
const std::shared_ptr<const double[]>* shared_operand(const ProductDims& d, const std::shared_ptr<const double[]>& b) {
  return d.sb == 0 || d.batch == 1 ? &b : nullptr;
}

void product_forward(const ProductDims& d, const std::shared_ptr<const double[]>& bs, const double* a, double* c) {
  const double* b = bs.get();
  product_batches(d, [&](std::size_t i) {
    product_with(d.m, d.n, d.k, operand(a + i * d.sa, d.m, d.k, d.ta), operand(b + i * d.sb, d.k, d.n, d.tb),
                 shared_operand(d, bs), c + i * d.sc, d.n, false);
  });
}

// product_forward in pieces that tick `stop`: batch items whose product fills a piece run one by
// one in pieces of their own, smaller ones in runs of items that fill one; false when the probe
// said stop (c is then partly written). The same bits as product_forward.
bool product_forward_asking(InterruptCounter& stop, const ProductDims& d, const std::shared_ptr<const double[]>& bs,
                            const double* a, double* c) {
  const std::uint64_t item = interrupt_work({d.m, d.k, d.n});
  const std::uint64_t piece = product_piece_work(d.k);
  if (item >= piece) {
    const double* b = bs.get();
    bool done = true;
    with_threads(d, [&] {
      for (std::size_t i = 0; i < d.batch && done; ++i)
        done = product_with(d.m, d.n, d.k, operand(a + i * d.sa, d.m, d.k, d.ta), operand(b + i * d.sb, d.k, d.n, d.tb),
                            shared_operand(d, bs), c + i * d.sc, d.n, false, &stop);
    });
    return done;
  }
  const std::size_t run = static_cast<std::size_t>(std::max<std::uint64_t>(1, piece / std::max<std::uint64_t>(item, 1)));
  for (std::size_t i0 = 0; i0 < d.batch; i0 += run) {
    const std::size_t i1 = d.batch - i0 < run ? d.batch : i0 + run;
    ProductDims part = d;
    part.batch = i1 - i0;
    with_threads(part, [&] {
      const double* b = bs.get();
      product_batches(d, [&](std::size_t i) {
        product_with(d.m, d.n, d.k, operand(a + i * d.sa, d.m, d.k, d.ta), operand(b + i * d.sb, d.k, d.n, d.tb),
                     shared_operand(d, bs), c + i * d.sc, d.n, false);
      }, i0, i1);
    });
    if (stop.tick(interrupt_work({i1 - i0, item}))) return false;
  }
  return true;
}

// Adds the gradients onto ga and gb (either may be null): dA = G op(B)ᵀ, dB = op(A)ᵀ G, each
// stored transposed when its operand is. A shared B (sb == 0) takes the batch items in order.
void product_backward(const ProductDims& d, const double* a, const std::shared_ptr<const double[]>& bs, const double* g,
                      double* ga, double* gb) {
  const double* b = bs.get();
  if (ga)
    product_batches(d, [&](std::size_t i) {
      const GemmOperand B = operand(b + i * d.sb, d.k, d.n, d.tb), G = rows_of(g + i * d.sc, d.n);
      if (!d.ta) product_with(d.m, d.k, d.n, G, flip(B), shared_operand(d, bs), ga + i * d.sa, d.k, true);
      else gemm(d.k, d.m, d.n, B, flip(G), ga + i * d.sa, d.m, true);
    });
  if (gb) {
    auto one = [&](std::size_t i) {
      const GemmOperand A = operand(a + i * d.sa, d.m, d.k, d.ta), G = rows_of(g + i * d.sc, d.n);
      if (!d.tb) gemm(d.k, d.n, d.m, flip(A), G, gb + i * d.sb, d.n, true);
      else gemm(d.n, d.k, d.m, flip(G), A, gb + i * d.sb, d.k, true);
    };
    if (d.sb == 0)
      for (std::size_t i = 0; i < d.batch; ++i) one(i);
    else
      product_batches(d, one);
  }
}

// product_backward in pieces that tick `stop` (the backward rule of an interruptible pass): an
// item whose product fills a piece runs alone in pieces of its own, smaller items in runs; the
// items of a shared B's gradient in order. The same bits as product_backward; false when the probe
// said stop (the gradients are then partly added).
bool product_backward_asking(InterruptCounter& stop, const ProductDims& d, const double* a,
                             const std::shared_ptr<const double[]>& bs, const double* g, double* ga, double* gb) {
  const double* b = bs.get();
  const std::uint64_t item = interrupt_work({d.m, d.k, d.n});
  auto grad_a = [&](std::size_t i, InterruptCounter* s) {
    const GemmOperand B = operand(b + i * d.sb, d.k, d.n, d.tb), G = rows_of(g + i * d.sc, d.n);
    if (!d.ta) return product_with(d.m, d.k, d.n, G, flip(B), shared_operand(d, bs), ga + i * d.sa, d.k, true, s);
    if (s) return gemm_asking(*s, d.k, d.m, d.n, B, flip(G), ga + i * d.sa, d.m, true, product_piece_work(d.n));
    gemm(d.k, d.m, d.n, B, flip(G), ga + i * d.sa, d.m, true);
    return true;
  };
  auto grad_b = [&](std::size_t i, InterruptCounter* s) {
    const GemmOperand A = operand(a + i * d.sa, d.m, d.k, d.ta), G = rows_of(g + i * d.sc, d.n);
    if (!d.tb) {
      if (s) return gemm_asking(*s, d.k, d.n, d.m, flip(A), G, gb + i * d.sb, d.n, true, product_piece_work(d.m));
      gemm(d.k, d.n, d.m, flip(A), G, gb + i * d.sb, d.n, true);
    } else {
      if (s) return gemm_asking(*s, d.n, d.k, d.m, flip(G), A, gb + i * d.sb, d.k, true, product_piece_work(d.m));
      gemm(d.n, d.k, d.m, flip(G), A, gb + i * d.sb, d.k, true);
    }
    return true;
  };
  auto items = [&](auto&& one, std::uint64_t piece, bool in_order) {
    if (item >= piece) {
      for (std::size_t i = 0; i < d.batch; ++i)
        if (!one(i, &stop)) return false;
      return true;
    }
    const std::size_t run = static_cast<std::size_t>(std::max<std::uint64_t>(1, piece / std::max<std::uint64_t>(item, 1)));
    for (std::size_t i0 = 0; i0 < d.batch; i0 += run) {
      const std::size_t i1 = d.batch - i0 < run ? d.batch : i0 + run;
      if (in_order)
        for (std::size_t i = i0; i < i1; ++i) one(i, nullptr);
      else
        product_batches(d, [&](std::size_t i) { one(i, nullptr); }, i0, i1);
      if (stop.tick(interrupt_work({i1 - i0, item}))) return false;
    }
    return true;
  };
  if (ga && !items(grad_a, product_piece_work(d.n), false)) return false;
  return !gb || items(grad_b, product_piece_work(d.m), d.sb == 0);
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
  StoppableForward* const scope = StoppableForward::current();
  if (scope && scope->stopped()) return scope->skipped(std::move(out));
  auto c = alloc_values(batch * sc);
  const ProductDims dims{batch, m, k, n, sa, sb, sc, ta, tb};
  if (k == 0) std::fill_n(c.get(), batch * sc, 0.0);
  else if (sc != 0 && scope) {
    if (!product_forward_asking(scope->counter(), dims, b.storage(), a.data(), c.get())) {
      scope->stop();
      return scope->skipped(std::move(out));
    }
  } else if (sc != 0) with_threads(dims, [&] { product_forward(dims, b.storage(), a.data(), c.get()); });
  if (!needs_graph({&a, &b})) return Tensor(std::move(out), std::move(c));
  return make_result(std::move(out), std::move(c), {&a, &b},
                     [xa = a.storage(), xb = b.storage(), dims](const double* g, double* const* gin) {
                       if (dims.k == 0 || dims.sc == 0) return;
                       if (backward_may_stop()) {
                         InterruptCounter stop;
                         bool done = true;
                         with_threads(dims, [&] { done = product_backward_asking(stop, dims, xa.get(), xb, g, gin[0], gin[1]); });
                         if (!done) stop_backward();
                         return;
                       }
                       with_threads(dims, [&] { product_backward(dims, xa.get(), xb, g, gin[0], gin[1]); });
                     });
}

}  // namespace

bool matmul_into(const double* a, std::size_t m, const Tensor& w, bool w_transposed, double* c, bool accumulate) {
  if (w.rank() != 2) panic("matmul_into: unsupported weight shape " + shape_text(w.shape()));
  const std::size_t k = w_transposed ? w.dim(1) : w.dim(0), n = w_transposed ? w.dim(0) : w.dim(1);
  if (m == 0 || n == 0) return true;
  if (k == 0) {
    if (!accumulate) std::fill_n(c, m * n, 0.0);
    return true;
  }
  const ProductDims dims{1, m, k, n, m * k, 0, m * n, false, w_transposed};
  const GemmOperand b = operand(w.data(), k, n, w_transposed);
  bool done = true;
  with_threads(dims, [&] {
    done = elements_asking(
        [&](InterruptCounter& stop) {
          return product_with(m, n, k, rows_of(a, k), b, &w.storage(), c, n, accumulate, &stop);
        },
        [&] { product_with(m, n, k, rows_of(a, k), b, &w.storage(), c, n, accumulate); });
  });
  return done;
}

Tensor matmul(const Tensor& a, const Tensor& b) { return product(a, b, false, false, "matmul"); }
Tensor matmul_nt(const Tensor& a, const Tensor& b) { return product(a, b, false, true, "matmul_nt"); }
Tensor matmul_tn(const Tensor& a, const Tensor& b) { return product(a, b, true, false, "matmul_tn"); }

}  // namespace velk::ad
