// Operations of the tensor library: element-wise maps with broadcasting, reductions, matrix
// products, shape operations, sorting, softmax and dropout, each with its backward rule.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "autodiff/graph.hpp"
#include "autodiff/tensor.hpp"
#include "base/panic.hpp"

namespace velk::ad {

namespace {

// Strides is a fixed array of this length, which lets plans and strided loops hold per-axis values
// without allocating.
constexpr std::size_t kMaxRank = 8;
using Strides = std::array<std::size_t, kMaxRank>;

// A negative axis counts from the end: axis -1 of rank 3 becomes 2. Any axis outside [-rank, rank)
// panics with the op's name.
std::size_t norm_axis(int axis, std::size_t rank, const char* op) {
  const long r = static_cast<long>(rank);
  const long a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r)
    panic(std::string(op) + ": axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return static_cast<std::size_t>(a);
}

// Row-major strides with the last axis at 1, so [2, 3, 4] gives [12, 4, 1]. Entries past the rank
// stay 0.
Strides contiguous_strides(const Shape& s) {
  Strides st{};
  std::size_t acc = 1;
  for (std::size_t d = s.size(); d-- > 0;) {
    st[d] = acc;
    acc *= s[d];
  }
  return st;
}

// Broadcast plan of two operands: output shape and per-operand strides (0 on broadcast axes),
// aligned to the output's rank; plus a coalesced form (size-1 axes dropped, adjacent axes merged
// where both operands stay linear) that the loops walk in long inner runs.
struct Plan {
  // The broadcast output shape, aligned right against both operands.
  Shape out;
  std::size_t rank = 0;
  // Set only when the shapes are identical. The loops then treat the whole output as one flat run.
  bool same = false;
  // Per-output-axis element strides into a and b. A stride of 0 re-reads the same element along a
  // broadcast axis.
  Strides sa{}, sb{};
  std::size_t crank = 0;  // coalesced rank (>= 1 unless the output is empty)
  Strides cdims{}, csa{}, csb{};
};

// Walks the axes from outer to inner and folds each one into the previous coalesced axis when both
// operands advance linearly across the boundary. For identical [2, 3] with strides [3, 1], the
// second axis sees csa 3 == 1 * 3, so everything merges into one axis of 6 with stride 1.
void coalesce(Plan& p) {
  std::size_t r = 0;
  for (std::size_t d = 0; d < p.rank; ++d) {
    // A size-1 axis always has index 0, so it adds nothing to any offset.
    if (p.out[d] == 1) continue;
    // The merge test uses the stride the previous axis would need to continue the current one. For
    // a [2, 3] against b [3], csb is 0 against 1 * 3, so both axes stay.
    if (r > 0 && p.csa[r - 1] == p.sa[d] * p.out[d] && p.csb[r - 1] == p.sb[d] * p.out[d]) {
      p.cdims[r - 1] *= p.out[d];
      // After a merge, the axis steps by the inner axis's strides, so the run covers both axes in
      // row-major order.
      p.csa[r - 1] = p.sa[d];
      p.csb[r - 1] = p.sb[d];
      continue;
    }
    p.cdims[r] = p.out[d];
    p.csa[r] = p.sa[d];
    p.csb[r] = p.sb[d];
    ++r;
  }
  // When every axis is 1, or the rank is 0, the single element is given one axis of extent 1 so
  // crank is never 0.
  if (r == 0) {  // a single element
    p.cdims[0] = 1;
    p.csa[0] = p.csb[0] = 0;
    r = 1;
  }
  p.crank = r;
}

// Broadcasts NumPy-style: shapes are aligned at the last axis and each pair of extents must match
// or contain a 1.
Plan broadcast_plan(const Shape& a, const Shape& b, const char* op) {
  Plan p;
  p.rank = std::max(a.size(), b.size());
  p.out.assign(p.rank, 0);
  // Identical shapes skip the per-axis pairing and get unit-run contiguous strides.
  if (a == b) {
    p.out = a;
    p.same = true;
    p.sa = p.sb = contiguous_strides(a);
    coalesce(p);
    return p;
  }
  const Strides ca = contiguous_strides(a), cb = contiguous_strides(b);
  for (std::size_t d = 0; d < p.rank; ++d) {
    // A negative ia means a has no axis at this position and is read as extent 1. For a [3]
    // against b [2, 3], axis 0 has ia = -1.
    const long ia = static_cast<long>(d) - static_cast<long>(p.rank - a.size());
    const long ib = static_cast<long>(d) - static_cast<long>(p.rank - b.size());
    const std::size_t da = ia >= 0 ? a[ia] : 1, db = ib >= 0 ? b[ib] : 1;
    // Extents that differ and neither equal 1 cannot broadcast, and the op panics with both
    // shapes.
    if (da != db && da != 1 && db != 1)
      panic(std::string(op) + ": shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
    p.out[d] = da == 1 ? db : da;
    // A broadcast axis, whether of extent 1 or absent, gets stride 0 so the same element is
    // reused.
    p.sa[d] = (ia >= 0 && da != 1) ? ca[ia] : 0;
    p.sb[d] = (ib >= 0 && db != 1) ? cb[ib] : 0;
  }
  coalesce(p);
  return p;
}

// Calls f(i, ia, ib, len, sa, sb) for every inner run of the coalesced plan, in row-major
// order: output elements i .. i+len-1 read a at ia + j*sa and b at ib + j*sb.
template <class F>
void plan_runs(const Plan& p, F&& f) {
  const std::size_t n = shape_numel(p.out);
  // An empty output makes no calls at all.
  if (n == 0) return;
  if (p.same) {
    // Identical shapes give one call covering every element, with offset 0 and unit strides on
    // both sides.
    f(std::size_t{0}, std::size_t{0}, std::size_t{0}, n, std::size_t{1}, std::size_t{1});
    return;
  }
  const std::size_t r = p.crank;
  // The innermost coalesced axis sets the run length and the in-run strides. The outer axes are
  // stepped like an odometer between runs.
  const std::size_t inner = p.cdims[r - 1], sa = p.csa[r - 1], sb = p.csb[r - 1];
  std::array<std::size_t, kMaxRank> idx{};
  std::size_t oa = 0, ob = 0;
  for (std::size_t i = 0; i < n; i += inner) {
    f(i, oa, ob, inner, sa, sb);
    // Starting at d = r - 1 with a post-decrement visits axes r - 2 down to 0. On wrap, an axis
    // subtracts its full sweep and carries outward. For a [2, 3] plus b [3], the runs start at
    // (oa, ob) = (0, 0) and then (3, 0).
    for (std::size_t d = r - 1; d-- > 0;) {
      ++idx[d];
      oa += p.csa[d];
      ob += p.csb[d];
      if (idx[d] < p.cdims[d]) break;
      oa -= p.csa[d] * p.cdims[d];
      ob -= p.csb[d] * p.cdims[d];
      idx[d] = 0;
    }
  }
}

// Large element-wise work is split over threads. Each output element (and each gradient element of
// an operand that is not broadcast) is computed by exactly one task in the same order as the
// sequential loop, so results are identical to the single-threaded ones.
constexpr std::size_t kGrain = std::size_t{1} << 14;
// The element count from which ops split over threads, 32768 by default. set_parallel swaps in
// SIZE_MAX to keep every op single-threaded.
std::atomic<std::size_t> g_par_min{std::size_t{1} << 15};  // elements; SIZE_MAX disables threads
// Each use reloads the atomic, so a change made by set_parallel applies to the next op that checks
// it. Relaxed order suffices for a plain threshold.
#define kParMin (g_par_min.load(std::memory_order_relaxed))

// Element ranges: f(begin, end) over [0, n), in parallel when n is large.
template <class F>
void par_elems(std::size_t n, F&& f) {
  // Below the threshold, f gets one call over the whole range.
  if (n < kParMin) {
    f(std::size_t{0}, n);
    return;
  }
  // TBB splits [0, n) into chunks of at least kGrain (16384) elements. Each element still lands in
  // exactly one chunk.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
}

// plan_runs, split over threads when `parallel` and the plan is large.
template <class F>
void plan_runs_par(const Plan& p, bool parallel, F&& f) {
  const std::size_t n = shape_numel(p.out);
  if (n == 0) return;
  // Callers pass parallel = false when two runs could write the same gradient element, and those
  // calls stay sequential.
  if (!parallel || n < kParMin) {
    plan_runs(p, f);
    return;
  }
  if (p.same) {
    // With identical shapes, the flat index is also the offset into a and b, so b is passed for
    // all three.
    par_elems(n, [&](std::size_t b, std::size_t e) { f(b, b, b, e - b, std::size_t{1}, std::size_t{1}); });
    return;
  }
  const std::size_t r = p.crank;
  const std::size_t inner = p.cdims[r - 1], sa = p.csa[r - 1], sb = p.csb[r - 1];
  // Every run has exactly `inner` elements, so the output divides evenly into runs.
  const std::size_t runs = n / inner;
  // A single run cannot be split without changing its inner loop, so it runs as one call.
  if (runs < 2) {
    plan_runs(p, f);
    return;
  }
  // The grain is counted in runs, about kGrain / inner and at least 1. An inner of 100 gives 163
  // runs per chunk.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, runs, std::max<std::size_t>(1, kGrain / inner)),
                    [&](const tbb::blocked_range<std::size_t>& rg) {
                      std::array<std::size_t, kMaxRank> idx{};
                      // Each chunk rebuilds its odometer from its first run index by mixed-radix
                      // division, innermost outer axis first. With outer extents [4, 5], run 7
                      // gives indices [1, 2].
                      std::size_t rem = rg.begin(), oa = 0, ob = 0;
                      for (std::size_t d = r - 1; d-- > 0;) {
                        idx[d] = rem % p.cdims[d];
                        rem /= p.cdims[d];
                        oa += idx[d] * p.csa[d];
                        ob += idx[d] * p.csb[d];
                      }
                      // From there the chunk steps exactly as plan_runs does, so each run gets the
                      // same offsets as in the sequential walk.
                      for (std::size_t run = rg.begin(); run < rg.end(); ++run) {
                        f(run * inner, oa, ob, inner, sa, sb);
                        for (std::size_t d = r - 1; d-- > 0;) {
                          ++idx[d];
                          oa += p.csa[d];
                          ob += p.csb[d];
                          if (idx[d] < p.cdims[d]) break;
                          oa -= p.csa[d] * p.cdims[d];
                          ob -= p.csb[d] * p.cdims[d];
                          idx[d] = 0;
                        }
                      }
                    });
}

// Calls f(i, ia, ib) for every output element i in row-major order.
template <class F>
void plan_loop(const Plan& p, F&& f) {
  plan_runs(p, [&](std::size_t i, std::size_t ia, std::size_t ib, std::size_t len, std::size_t sa, std::size_t sb) {
    // Expands each run into per-element calls with explicit offsets, for callers that need the
    // index of every element.
    for (std::size_t j = 0; j < len; ++j) f(i + j, ia + j * sa, ib + j * sb);
  });
}

// Calls f(i, ia) for every element i (row-major) of `shape`, ia = sum idx[d] * strides[d].
template <class F>
void strided_loop(const Shape& shape, const Strides& st, F&& f) {
  // A one-operand plan: sa carries arbitrary strides (transpose, gather) and sb stays all zero.
  // coalesce still merges axes that happen to be linear.
  Plan p;
  p.out = shape;
  p.rank = shape.size();
  p.sa = st;
  coalesce(p);
  plan_loop(p, [&](std::size_t i, std::size_t ia, std::size_t) { f(i, ia); });
}

// outer x n x inner decomposition of an axis.
struct AxisSplit {
  // For [2, 3, 4] split at axis 1: outer 2, n 3, inner 4. Element (o, k, j) sits at (o * n + k) *
  // inner + j.
  std::size_t outer = 1, n = 1, inner = 1;
};
AxisSplit split_axis(const Shape& s, std::size_t axis) {
  AxisSplit a;
  for (std::size_t d = 0; d < axis; ++d) a.outer *= s[d];
  a.n = s[axis];
  for (std::size_t d = axis + 1; d < s.size(); ++d) a.inner *= s[d];
  return a;
}

std::shared_ptr<double[]> zeros_buf(std::size_t n) {
  auto b = alloc_values(n);
  // The explicit zero fill lets reductions add into the buffer.
  std::fill_n(b.get(), n, 0.0);
  return b;
}

// Inner loops over distinct buffers (restrict lets the compiler vectorise them at -O2).
template <class F>
inline void map1(double* __restrict o, const double* __restrict x, std::size_t len, F f) {
  for (std::size_t j = 0; j < len; ++j) o[j] = f(x[j]);
}
template <class F>
inline void map2(double* __restrict o, const double* __restrict x, const double* __restrict y, std::size_t len, F f) {
  for (std::size_t j = 0; j < len; ++j) o[j] = f(x[j], y[j]);
}
template <class F>
inline void acc1(double* __restrict t, const double* __restrict x, const double* __restrict y, const double* __restrict g,
                 std::size_t len, F f) {
  // acc1 and its scalar variants add into t instead of storing, because gradient buffers
  // accumulate contributions from every consumer of a tensor.
  for (std::size_t j = 0; j < len; ++j) t[j] += f(x[j], y[j], g[j]);
}
template <class F>
inline void acc1_scalar_y(double* __restrict t, const double* __restrict x, double y, const double* __restrict g,
                          std::size_t len, F f) {
  for (std::size_t j = 0; j < len; ++j) t[j] += f(x[j], y, g[j]);
}
template <class F>
inline void acc1_scalar_x(double* __restrict t, double x, const double* __restrict y, const double* __restrict g,
                          std::size_t len, F f) {
  for (std::size_t j = 0; j < len; ++j) t[j] += f(x, y[j], g[j]);
}

// Element-wise unary op: y = fwd(x); backward ga += dfn(x, y, g).
template <class Fwd, class Dfn>
Tensor unary(const Tensor& a, Fwd fwd, Dfn dfn) {
  const std::size_t n = a.numel();
  auto out = alloc_values(n);
  const double* x = a.data();
  double* o = out.get();
  // Each output element is written by one task, so the result does not depend on the split.
  par_elems(n, [&](std::size_t b, std::size_t e) { map1(o + b, x + b, e - b, fwd); });
  // Without a graph, the result is a plain tensor and no input storage is kept alive.
  if (!needs_graph({&a})) return Tensor(a.shape(), std::move(out));
  // Backward gets the forward output too, so rules such as tanh, exp, sqrt and sigmoid use y
  // instead of recomputing from x.
  std::shared_ptr<const double[]> y = out;
  // The lambda holds the input storage so x is still readable when backward runs after the caller
  // has dropped a.
  return make_result(a.shape(), std::move(out), {&a}, [xs = a.storage(), y, n, dfn](const double* g, double* const* gin) {
    double* ga = gin[0];
    const double* x = xs.get();
    const double* yy = y.get();
    par_elems(n, [&](std::size_t b, std::size_t e) { acc1(ga + b, x + b, yy + b, g + b, e - b, dfn); });
  });
}

// Whether operand a (b) of a plan is read once per output element (no broadcast axis), so that
// its gradient can be accumulated in parallel.
bool a_full(const Plan& p, std::size_t n) {
  if (p.same) return true;
  // An operand is read more than once per element only along a coalesced axis with stride 0 and
  // extent above 1. For a [2, 3] plus b [3], b fails this test and a passes.
  for (std::size_t d = 0; d < p.crank; ++d)
    if (p.csa[d] == 0 && p.cdims[d] > 1) return false;
  // Returns false for an empty output, as no element is read at all.
  return n > 0;
}
bool b_full(const Plan& p, std::size_t n) {
  if (p.same) return true;
  for (std::size_t d = 0; d < p.crank; ++d)
    if (p.csb[d] == 0 && p.cdims[d] > 1) return false;
  return n > 0;
}

// Element-wise binary op with broadcasting: y = fwd(a, b); backward ga += da(a, b, g),
// gb += db(a, b, g), summed over broadcast axes (sequentially, in row-major output order).
template <class Fwd, class Da, class Db>
Tensor binary(const Tensor& a, const Tensor& b, const char* name, Fwd fwd, Da da, Db db) {
  Plan p = broadcast_plan(a.shape(), b.shape(), name);
  const std::size_t n = shape_numel(p.out);
  auto out = alloc_values(n);
  const double* x = a.data();
  const double* y = b.data();
  double* o = out.get();
  // The forward may always run in parallel, because each output element is written once.
  plan_runs_par(p, true, [&](std::size_t i, std::size_t ia, std::size_t ib, std::size_t len, std::size_t sa, std::size_t sb) {
    double* oo = o + i;
    const double* xx = x + ia;
    const double* yy = y + ib;
    // Four run kinds: both operands contiguous, b fixed along the run, a fixed along the run, or
    // general strides.
    if (sa == 1 && sb == 1) {
      map2(oo, xx, yy, len, fwd);
    } else if (sa == 1 && sb == 0) {
      // With sb == 0 the b value is the same for the whole run, so it is read once before the
      // loop.
      const double v = yy[0];
      map1(oo, xx, len, [&](double u) { return fwd(u, v); });
    } else if (sa == 0 && sb == 1) {
      const double v = xx[0];
      map1(oo, yy, len, [&](double u) { return fwd(v, u); });
    } else {
      for (std::size_t j = 0; j < len; ++j) oo[j] = fwd(xx[j * sa], yy[j * sb]);
    }
  });
  Shape shape = p.out;
  if (!needs_graph({&a, &b})) return Tensor(std::move(shape), std::move(out));
  // The plan and both input storages move into backward. gin[k] is null when input k needs no
  // gradient, which the two branches below test.
  return make_result(std::move(shape), std::move(out), {&a, &b},
                     [p = std::move(p), xa = a.storage(), xb = b.storage(), da, db](const double* g, double* const* gin) {
                       const double* x = xa.get();
                       const double* y = xb.get();
                       double* ga = gin[0];
                       double* gb = gin[1];
                       const std::size_t n = shape_numel(p.out);
                       // a's gradient is built in parallel only when each a element is read once.
                       // Otherwise runs share gradient elements and are added sequentially in
                       // row-major order.
                       if (ga)
                         plan_runs_par(p, a_full(p, n), [&](std::size_t i, std::size_t ia, std::size_t ib, std::size_t len,
                                                            std::size_t sa, std::size_t sb) {
                           const double* gg = g + i;
                           const double* xx = x + ia;
                           const double* yy = y + ib;
                           // t points at a's gradient at this run's a offset and steps with a's
                           // stride, so a broadcast a (sa == 0) adds every term of the run into
                           // t[0].
                           double* t = ga + ia;
                           if (sa == 1 && sb == 1)
                             acc1(t, xx, yy, gg, len, da);
                           else if (sa == 1 && sb == 0)
                             acc1_scalar_y(t, xx, yy[0], gg, len, da);
                           else if (sa == 0)
                             for (std::size_t j = 0; j < len; ++j) t[0] += da(xx[0], yy[j * sb], gg[j]);
                           else
                             for (std::size_t j = 0; j < len; ++j) t[j * sa] += da(xx[j * sa], yy[j * sb], gg[j]);
                         });
                       // b's gradient follows the same rule with b_full deciding whether it may
                       // run in parallel.
                       if (gb)
                         plan_runs_par(p, b_full(p, n), [&](std::size_t i, std::size_t ia, std::size_t ib, std::size_t len,
                                                            std::size_t sa, std::size_t sb) {
                           const double* gg = g + i;
                           const double* xx = x + ia;
                           const double* yy = y + ib;
                           double* t = gb + ib;
                           if (sa == 1 && sb == 1)
                             acc1(t, xx, yy, gg, len, db);
                           else if (sb == 1 && sa == 0)
                             acc1_scalar_x(t, xx[0], yy, gg, len, db);
                           else if (sb == 0)
                             for (std::size_t j = 0; j < len; ++j) t[0] += db(xx[j * sa], yy[0], gg[j]);
                           else
                             for (std::size_t j = 0; j < len; ++j) t[j * sb] += db(xx[j * sa], yy[j * sb], gg[j]);
                         });
                     });
}

// Single-precision logistic function, as documented in tensor.hpp.
double sigmoid_f32(double x) {
  // Computes 1 / (1 + e^-x) in single precision as exp(-log(1 + exp(-x))) and widens the float
  // result. A very negative x gives e = inf, l = inf and 0. A large positive x gives s = 1, l = 0
  // and 1.
  const float xf = static_cast<float>(x);
  const float e = ::expf(-xf);
  const float s = e + 1.0f;
  const float l = ::logf(s);
  const float r = ::expf(-l);
  return static_cast<double>(r);
}

// Key of the IEEE total order for a double.
inline std::int64_t total_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // An arithmetic shift of the sign bit gives all ones for a negative value. After the unsigned
  // shift, the xor flips the 63 low bits of negatives only. Signed comparison of keys then orders
  // negatives by decreasing magnitude, puts -0.0 (key -1) below +0.0 (key 0), and puts NaNs with a
  // clear sign bit above +infinity.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Each thread gets its own generator, seeded on first use from eight std::random_device words
// through seed_seq, so draws never need a lock.
thread_local std::mt19937_64 t_rng{[] {
  std::random_device rd;
  std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
  return std::mt19937_64(seq);
}()};

}  // namespace

// Values come from the calling thread's generator and are not reproducible from one run to the
// next.
std::uint64_t random_u64() { return t_rng(); }

// Turning threads off sets the threshold to SIZE_MAX, which product_rows and product_batches also
// test explicitly.
void set_parallel(bool on) { g_par_min.store(on ? (std::size_t{1} << 15) : SIZE_MAX, std::memory_order_relaxed); }

// ---- element-wise ------------------------------------------------------------------------------

Tensor add(const Tensor& a, const Tensor& b) {
  // Both operands receive g unchanged. binary adds the copies together along broadcast axes.
  return binary(
      a, b, "add", [](double x, double y) { return x + y; }, [](double, double, double g) { return g; },
      [](double, double, double g) { return g; });
}
Tensor sub(const Tensor& a, const Tensor& b) {
  return binary(
      a, b, "sub", [](double x, double y) { return x - y; }, [](double, double, double g) { return g; },
      [](double, double, double g) { return -g; });
}
Tensor mul(const Tensor& a, const Tensor& b) {
  return binary(
      a, b, "mul", [](double x, double y) { return x * y; }, [](double, double y, double g) { return g * y; },
      [](double x, double, double g) { return g * x; });
}
Tensor div(const Tensor& a, const Tensor& b) {
  // The b rule is the quotient derivative, -x / y^2 times g.
  return binary(
      a, b, "div", [](double x, double y) { return x / y; }, [](double, double y, double g) { return g / y; },
      [](double x, double y, double g) { return (-g * x) / (y * y); });
}

Tensor add(const Tensor& a, double s) {
  return unary(a, [s](double x) { return x + s; }, [](double, double, double g) { return g; });
}
Tensor sub(const Tensor& a, double s) {
  return unary(a, [s](double x) { return x - s; }, [](double, double, double g) { return g; });
}
// s - x: the gradient to x is -g.
Tensor rsub(double s, const Tensor& a) {
  return unary(a, [s](double x) { return s - x; }, [](double, double, double g) { return -g; });
}
Tensor mul(const Tensor& a, double s) {
  return unary(a, [s](double x) { return x * s; }, [s](double, double, double g) { return g * s; });
}
Tensor div(const Tensor& a, double s) {
  return unary(a, [s](double x) { return x / s; }, [s](double, double, double g) { return g / s; });
}
Tensor rdiv(double s, const Tensor& a) {
  // s / x: the gradient to x is -s / x^2 times g.
  return unary(a, [s](double x) { return s / x; }, [s](double x, double, double g) { return (-g * s) / (x * x); });
}
Tensor neg(const Tensor& a) {
  return unary(a, [](double x) { return -x; }, [](double, double, double g) { return -g; });
}

namespace {

// sin and cos are computed together (glibc's sincos gives the bits of sin and of cos). The pair
// of the latest input on this thread is remembered, so that sin(d) followed by cos(d) (or the
// reverse) evaluates the pair once; each op's backward reads its partner from the pair.
struct SinCosMemo {
  // The weak_ptr does not keep the input storage alive. Once that storage is freed, lock() returns
  // null and cannot match a later tensor.
  std::weak_ptr<const double[]> input;
  std::size_t n = 0;
  // Both arrays are kept so that either op can serve the other from the cache.
  std::shared_ptr<const double[]> sin_vals, cos_vals;
};
thread_local SinCosMemo t_sincos;

Tensor sin_or_cos(const Tensor& a, bool want_sin) {
  const std::size_t n = a.numel();
  std::shared_ptr<const double[]> sv, cv;
  SinCosMemo& memo = t_sincos;
  // A hit needs the same storage object and the same element count. n > 0 keeps empty tensors out
  // of the cache.
  if (n > 0 && memo.n == n && memo.input.lock() == a.storage()) {
    sv = memo.sin_vals;
    cv = memo.cos_vals;
  } else {
    auto s1 = alloc_values(n), c1 = alloc_values(n);
    const double* x = a.data();
    double* ps = s1.get();
    double* pc = c1.get();
    par_elems(n, [&](std::size_t b, std::size_t e) {
      // ::sincos fills both arrays in one call per element.
      for (std::size_t i = b; i < e; ++i) ::sincos(x[i], ps + i, pc + i);
    });
    sv = std::move(s1);
    cv = std::move(c1);
    // Only the latest input is remembered per thread. Any miss replaces the whole entry.
    memo.input = a.storage();
    memo.n = n;
    memo.sin_vals = sv;
    memo.cos_vals = cv;
  }
  std::shared_ptr<const double[]> result = want_sin ? sv : cv;
  if (!needs_graph({&a})) return Tensor(a.shape(), std::move(result));
  // Backward needs the partner function: cos for sin, and -sin for cos.
  std::shared_ptr<const double[]> d = want_sin ? cv : sv;
  // The node is built directly over the const shared arrays. This lets the same array serve as one
  // op's result and the other op's derivative.
  std::vector<std::shared_ptr<Node>> in{a.node()};
  auto fn = [d, n, want_sin](const double* g, double* const* gin) {
    const double* dd = d.get();
    double* ga = gin[0];
    par_elems(n, [&](std::size_t b, std::size_t e) {
      if (want_sin)
        for (std::size_t i = b; i < e; ++i) ga[i] += g[i] * dd[i];  // d sin = cos
      else
        for (std::size_t i = b; i < e; ++i) ga[i] += g[i] * -dd[i];  // d cos = -sin
    });
  };
  auto node = std::make_shared<FnNode<decltype(fn)>>(n, std::move(in), std::move(fn));
  return Tensor(a.shape(), std::move(result), std::move(node));
}

}  // namespace

Tensor sin(const Tensor& a) { return sin_or_cos(a, true); }
Tensor cos(const Tensor& a) { return sin_or_cos(a, false); }
Tensor tanh(const Tensor& a) {
  // The derivative is taken from the output: 1 - y^2.
  return unary(a, [](double x) { return std::tanh(x); }, [](double, double y, double g) { return g * (1.0 - y * y); });
}
Tensor exp(const Tensor& a) {
  return unary(a, [](double x) { return std::exp(x); }, [](double, double y, double g) { return g * y; });
}
Tensor log(const Tensor& a) {
  return unary(a, [](double x) { return std::log(x); }, [](double x, double, double g) { return g / x; });
}
Tensor erf(const Tensor& a) {
  constexpr double k = 1.1283791670955126;  // 2 / sqrt(pi)
  return unary(a, [](double x) { return std::erf(x); },
               [](double x, double, double g) { return g * (k * std::exp(-(x * x))); });
}
Tensor sqrt(const Tensor& a) {
  // The derivative comes from the output, as g / (2 y).
  return unary(a, [](double x) { return std::sqrt(x); }, [](double, double y, double g) { return g / (2.0 * y); });
}
Tensor pow(const Tensor& a, double e) {
  return unary(a, [e](double x) { return std::pow(x, e); },
               [e](double x, double, double g) { return e == 0.0 ? 0.0 : g * (e * std::pow(x, e - 1.0)); });
}
Tensor abs(const Tensor& a) {
  return unary(a, [](double x) { return std::fabs(x); },
               [](double x, double, double g) { return x > 0.0 ? g : (x < 0.0 ? -g : g * 0.0); });
}
Tensor clamp(const Tensor& a, double lo, double hi) {
  return unary(a, [lo, hi](double x) { return x < lo ? lo : (x > hi ? hi : x); },
               [lo, hi](double x, double, double g) { return (x >= lo && x <= hi) ? g : 0.0; });
}
Tensor clamp_min(const Tensor& a, double lo) {
  return unary(a, [lo](double x) { return x < lo ? lo : x; },
               [lo](double x, double, double g) { return x >= lo ? g : 0.0; });
}
Tensor clamp_max(const Tensor& a, double hi) {
  return unary(a, [hi](double x) { return x > hi ? hi : x; },
               [hi](double x, double, double g) { return x <= hi ? g : 0.0; });
}
Tensor relu(const Tensor& a) {
  // x != x holds only for NaN, so a NaN input stays NaN instead of becoming 0.
  return unary(a, [](double x) { return x > 0.0 ? x : (x != x ? x : 0.0); },
               [](double x, double, double g) { return x > 0.0 ? g : 0.0; });
}
Tensor gelu(const Tensor& a) {
  constexpr double kSqrt2 = 1.4142135623730951;
  constexpr double kInvSqrt2Pi = 0.3989422804014327;  // 1 / sqrt(2 pi)
  // The exact erf form of GELU, x * Phi(x). Its derivative is Phi(x) + x * phi(x), with phi the
  // standard normal density.
  return unary(a, [](double x) { return (x * 0.5) * (1.0 + std::erf(x / kSqrt2)); },
               [](double x, double, double g) {
                 const double cdf = 0.5 * (1.0 + std::erf(x / kSqrt2));
                 const double pdf = std::exp(-0.5 * x * x) * kInvSqrt2Pi;
                 return g * (cdf + x * pdf);
               });
}
Tensor sigmoid(const Tensor& a) {
  return unary(a, [](double x) { return sigmoid_f32(x); }, [](double, double s, double g) { return g * (s * (1.0 - s)); });
}
Tensor remainder(const Tensor& a, double m) {
  // The second fmod brings negative remainders into [0, m) for positive m. With x = -1 and m = 3:
  // fmod gives -1, adding 3 gives 2, and fmod(2, 3) = 2. The gradient passes through unchanged.
  return unary(a, [m](double x) { return std::fmod(std::fmod(x, m) + m, m); }, [](double, double, double g) { return g; });
}
Tensor wrap_phase(const Tensor& a) { return remainder(a, kTwoPi); }

BoolTensor eq(const Tensor& a, double s) {
  std::vector<std::uint8_t> v(a.numel());
  // Exact equality with s, stored as 1 or 0 per element.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = a.data()[i] == s ? 1 : 0;
  return BoolTensor::from_vec(a.shape(), std::move(v));
}

Tensor masked_fill(const Tensor& a, const BoolTensor& mask, double value) {
  Plan p = broadcast_plan(a.shape(), mask.shape(), "masked_fill");
  // The mask may broadcast to a's shape but may not enlarge it, so the output always has a's
  // shape.
  if (p.out != a.shape())
    panic("masked_fill: mask of shape " + shape_text(mask.shape()) + " does not broadcast to " + shape_text(a.shape()));
  const std::size_t n = a.numel();
  auto out = alloc_values(n);
  const double* x = a.data();
  const std::uint8_t* m = mask.data();
  plan_loop(p, [&](std::size_t i, std::size_t ia, std::size_t im) { out[i] = m[im] ? value : x[ia]; });
  return make_result(a.shape(), std::move(out), {&a}, [p = std::move(p), mask](const double* g, double* const* gin) {
    const std::uint8_t* m = mask.data();
    plan_loop(p, [&](std::size_t i, std::size_t ia, std::size_t im) {
      // Filled positions do not depend on a, so only unmasked elements receive gradient.
      if (!m[im]) gin[0][ia] += g[i];
    });
  });
}

Tensor expand(const Tensor& a, const Shape& shape) {
  Plan p = broadcast_plan(a.shape(), shape, "expand");
  // The target shape must be exactly what a broadcasts to.
  if (p.out != shape) panic("expand: shape " + shape_text(a.shape()) + " does not broadcast to " + shape_text(shape));
  auto out = alloc_values(shape_numel(shape));
  const double* x = a.data();
  plan_loop(p, [&](std::size_t i, std::size_t ia, std::size_t) { out[i] = x[ia]; });
  return make_result(shape, std::move(out), {&a}, [p = std::move(p)](const double* g, double* const* gin) {
    // Several outputs share one input offset along broadcast axes, and their gradients add up
    // there in row-major order.
    plan_loop(p, [&](std::size_t i, std::size_t ia, std::size_t) { gin[0][ia] += g[i]; });
  });
}

// ---- reductions --------------------------------------------------------------------------------

Tensor sum(const Tensor& a) {
  const std::size_t n = a.numel();
  double s = 0.0;
  // A single sequential sum in storage order, returned as shape [1].
  for (std::size_t i = 0; i < n; ++i) s += a.data()[i];
  auto out = alloc_values(1);
  out[0] = s;
  return make_result(Shape{1}, std::move(out), {&a}, [n](const double* g, double* const* gin) {
    // Every input element receives the one upstream value.
    for (std::size_t i = 0; i < n; ++i) gin[0][i] += g[0];
  });
}

Tensor mean(const Tensor& a) {
  const std::size_t n = a.numel();
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a.data()[i];
  const double dn = static_cast<double>(n);
  auto out = alloc_values(1);
  out[0] = s / dn;
  return make_result(Shape{1}, std::move(out), {&a}, [n, dn](const double* g, double* const* gin) {
    // The mean's gradient is split evenly: each element receives g / n.
    const double v = g[0] / dn;
    for (std::size_t i = 0; i < n; ++i) gin[0][i] += v;
  });
}

namespace {

Shape reduced_shape(const Shape& s, std::size_t axis, bool keepdim) {
  // [2, 3, 4] reduced at axis 1 gives [2, 1, 4] with keepdim and [2, 4] without.
  Shape r = s;
  if (keepdim) r[axis] = 1;
  else r.erase(r.begin() + static_cast<long>(axis));
  return r;
}

// Sum along an axis, divided by `div` when div != 0 (a mean).
Tensor sum_axis(const Tensor& a, int axis_in, bool keepdim, bool is_mean, const char* name) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), name);
  const AxisSplit sp = split_axis(a.shape(), axis);
  auto out = zeros_buf(sp.outer * sp.inner);
  const double* x = a.data();
  double* res = out.get();
  // The grain is in outer slices, about kGrain elements' worth each. For example, n * inner = 1000
  // gives 16 slices per task.
  const std::size_t grain = std::max<std::size_t>(1, kGrain / std::max<std::size_t>(1, sp.n * sp.inner));
  auto outer_loop = [&](std::size_t ob, std::size_t oe) {
    // With inner == 1, each outer slice is one contiguous row, summed into a register.
    if (sp.inner == 1)
      for (std::size_t o = ob; o < oe; ++o) {
        double acc = 0.0;
        for (std::size_t k = 0; k < sp.n; ++k) acc += x[o * sp.n + k];
        res[o] = acc;
      }
    else
      for (std::size_t o = ob; o < oe; ++o)
        for (std::size_t k = 0; k < sp.n; ++k) {
          const double* row = x + (o * sp.n + k) * sp.inner;
          double* dst = res + o * sp.inner;
          for (std::size_t j = 0; j < sp.inner; ++j) dst[j] += row[j];
        }
  };
  // Threads split only the outer slices, so each output element's additions keep the sequential
  // order and give the same bits.
  if (a.numel() < kParMin || sp.outer < 2) outer_loop(0, sp.outer);
  else
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sp.outer, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { outer_loop(r.begin(), r.end()); });
  const double dn = static_cast<double>(sp.n);
  // A mean divides after the whole sum, not term by term.
  if (is_mean)
    for (std::size_t i = 0; i < sp.outer * sp.inner; ++i) out[i] = out[i] / dn;
  return make_result(reduced_shape(a.shape(), axis, keepdim), std::move(out), {&a},
                     [sp, dn, is_mean, grain](const double* g, double* const* gin) {
                       auto outer_loop = [&](std::size_t ob, std::size_t oe) {
                         // Backward copies each output gradient back over the n positions it
                         // summed, divided by n for a mean.
                         for (std::size_t o = ob; o < oe; ++o)
                           for (std::size_t k = 0; k < sp.n; ++k) {
                             double* dst = gin[0] + (o * sp.n + k) * sp.inner;
                             const double* src = g + o * sp.inner;
                             if (is_mean)
                               for (std::size_t j = 0; j < sp.inner; ++j) dst[j] += src[j] / dn;
                             else
                               for (std::size_t j = 0; j < sp.inner; ++j) dst[j] += src[j];
                           }
                       };
                       if (sp.outer * sp.n * sp.inner < kParMin || sp.outer < 2) outer_loop(0, sp.outer);
                       else
                         tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sp.outer, grain),
                                           [&](const tbb::blocked_range<std::size_t>& r) { outer_loop(r.begin(), r.end()); });
                     });
}

template <class Better>
Tensor extreme_axis(const Tensor& a, int axis_in, bool keepdim, const char* name, Better better) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), name);
  const AxisSplit sp = split_axis(a.shape(), axis);
  // An empty axis has no extreme to return and panics, unless the output is empty too.
  if (sp.n == 0 && sp.outer * sp.inner != 0) panic(std::string(name) + ": reduction over an empty axis of shape " + shape_text(a.shape()));
  auto out = alloc_values(sp.outer * sp.inner);
  const double* x = a.data();
  for (std::size_t o = 0; o < sp.outer; ++o)
    for (std::size_t j = 0; j < sp.inner; ++j) {
      double best = x[o * sp.n * sp.inner + j];
      for (std::size_t k = 1; k < sp.n; ++k) {
        const double v = x[(o * sp.n + k) * sp.inner + j];
        // Once best is NaN it stays NaN, and any NaN met replaces best, so a NaN anywhere along
        // the axis is the result.
        if (std::isnan(best)) break;
        if (std::isnan(v) || better(v, best)) best = v;
      }
      out[o * sp.inner + j] = best;
    }
  // The result is built as a plain tensor, without a backward node.
  return Tensor(reduced_shape(a.shape(), axis, keepdim), std::move(out));
}

}  // namespace

Tensor sum_dim(const Tensor& a, int axis, bool keepdim) { return sum_axis(a, axis, keepdim, false, "sum_dim"); }
Tensor mean_dim(const Tensor& a, int axis, bool keepdim) { return sum_axis(a, axis, keepdim, true, "mean_dim"); }

Tensor var_dim(const Tensor& a, int axis, bool keepdim) {
  const std::size_t ax = norm_axis(axis, a.rank(), "var_dim");
  const double n = static_cast<double>(a.shape()[ax]);
  // A two-pass population variance: deviations from the mean, squared and summed, then divided by
  // n (not n - 1).
  Tensor d = a - mean_dim(a, axis, true);
  return div(sum_dim(d * d, axis, keepdim), n);
}

Tensor max_dim(const Tensor& a, int axis, bool keepdim) {
  return extreme_axis(a, axis, keepdim, "max_dim", [](double v, double best) { return v > best; });
}
Tensor min_dim(const Tensor& a, int axis, bool keepdim) {
  return extreme_axis(a, axis, keepdim, "min_dim", [](double v, double best) { return v < best; });
}

IntTensor argmax(const Tensor& a, int axis_in, bool keepdim) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "argmax");
  const AxisSplit sp = split_axis(a.shape(), axis);
  if (sp.n == 0 && sp.outer * sp.inner != 0) panic("argmax: empty axis in shape " + shape_text(a.shape()));
  std::vector<std::int64_t> out(sp.outer * sp.inner);
  const double* x = a.data();
  for (std::size_t o = 0; o < sp.outer; ++o)
    for (std::size_t j = 0; j < sp.inner; ++j) {
      double best = x[o * sp.n * sp.inner + j];
      std::int64_t bi = 0;
      for (std::size_t k = 1; k < sp.n; ++k) {
        const double v = x[(o * sp.n + k) * sp.inner + j];
        // The strict comparison keeps the first position among equal maxima.
        if (v > best) {
          best = v;
          bi = static_cast<std::int64_t>(k);
        }
      }
      out[o * sp.inner + j] = bi;
    }
  return IntTensor::from_vec(reduced_shape(a.shape(), axis, keepdim), std::move(out));
}

// ---- matrix products ---------------------------------------------------------------------------

namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMap = Eigen::Map<const RowMat>;
using MMap = Eigen::Map<RowMat>;

// Logical [r, c] view of row-major storage, transposed when T (storage then holds [c, r]).
template <bool T>
auto mat(const double* p, Eigen::Index r, Eigen::Index c) {
  // The transposed case maps storage as [c, r] and returns a transposed view, without copying.
  if constexpr (T) return CMap(p, c, r).transpose();
  else return CMap(p, r, c);
}

struct ProductDims {
  // sa, sb and sc are the per-batch-item element strides of A, B and C. sb is 0 when every item
  // shares one B.
  std::size_t batch, m, k, n, sa, sb, sc;
};

template <class F>
void dispatch(bool ta, bool tb, F&& f) {
  // Turns the two runtime flags into template arguments, so each of the four cases builds its own
  // Eigen product expression.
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
  // Small products run as one call: fewer than 64 rows, under 2e6 multiply-adds, or threads turned
  // off.
  if (rows < 64 || work < 2.0e6 || kParMin == SIZE_MAX) {
    f(std::size_t{0}, rows);
    return;
  }
  constexpr std::size_t unit = 48;
  // There are at most 64 blocks, and each has at least 48 rows.
  const std::size_t blocks = std::min<std::size_t>(rows / unit, 64);
  if (blocks < 2) {
    f(std::size_t{0}, rows);
    return;
  }
  // Boundaries are rounded down to multiples of 48, and the last one is rows. For rows = 200 and 4
  // blocks, the bounds are 0, 48, 96, 144 and 200, so the last block takes 56 rows.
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
  // Batch items split under the same work threshold, each item handled entirely by one task.
  if (batch < 2 || static_cast<double>(batch) * static_cast<double>(per_item_work) < 2.0e6 || kParMin == SIZE_MAX) {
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
      // noalias lets Eigen write the product straight into C without a temporary, since C never
      // overlaps A or B.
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
        // When A is stored as is, its gradient rows line up with G's m rows and split along them.
        MMap A(t, m, k);
        product_rows(d.m, d.k, d.n, [&](std::size_t r0, std::size_t nr) {
          const auto R0 = static_cast<Eigen::Index>(r0), NR = static_cast<Eigen::Index>(nr);
          A.middleRows(R0, NR).noalias() += G.middleRows(R0, NR) * mat<TB>(pb, k, n).transpose();
        });
      } else {
        // When A is stored transposed ([k, m]), the stored gradient is op(B) G^T and splits along
        // k rows.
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
    // When B is shared (sb == 0), every batch item adds into the same gb. These items run in batch
    // order, and only per-item B gradients run in parallel.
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
  // A rank-2, untransposed B acts on a's last axis with every leading axis flattened. a [4, 5, 3]
  // with b [3, 2] gives m = 20 and output [4, 5, 2].
  if (b.rank() == 2 && !ta) {
    // A linear map over the last axis of a: a flattened to [M, k].
    k = a.shape().back();
    if (k != bk)
      panic(std::string(name) + ": inner dimensions differ for shapes " + shape_text(a.shape()) + " and " + shape_text(b.shape()));
    // k == 0 would divide by zero, so m is taken from the leading extents instead.
    m = k == 0 ? shape_numel(Shape(a.shape().begin(), a.shape().end() - 1)) : a.numel() / k;
    out = Shape(a.shape().begin(), a.shape().end() - 1);
    out.push_back(n);
  } else {
    // Otherwise both operands need the same rank and identical leading axes, which are multiplied
    // into batch.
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
  // An empty inner dimension leaves empty sums, so the output is all zeros. An empty output needs
  // no product.
  if (k == 0) std::fill_n(c.get(), batch * sc, 0.0);
  else if (sc != 0) dispatch(ta, tb, [&]<bool TA, bool TB>() { product_forward<TA, TB>(dims, a.data(), b.data(), c.get()); });
  if (!needs_graph({&a, &b})) return Tensor(std::move(out), std::move(c));
  return make_result(std::move(out), std::move(c), {&a, &b},
                     [xa = a.storage(), xb = b.storage(), dims, ta, tb](const double* g, double* const* gin) {
                       // Either empty case contributes no gradient, and backward returns at once.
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

// ---- shape -------------------------------------------------------------------------------------

Tensor reshape(const Tensor& a, Shape shape) {
  if (shape_numel(shape) != a.numel())
    panic("reshape: cannot reshape shape " + shape_text(a.shape()) + " to " + shape_text(shape));
  // Reshaping shares storage and only changes the shape. The flat order is unchanged.
  if (!needs_graph({&a})) return Tensor(std::move(shape), a.storage());
  const std::size_t n = a.numel();
  std::vector<std::shared_ptr<Node>> in{a.node()};
  auto fn = [n](const double* g, double* const* gin) {
    // The flat order is unchanged, so the gradient passes straight through element by element.
    for (std::size_t i = 0; i < n; ++i) gin[0][i] += g[i];
  };
  auto node = std::make_shared<FnNode<decltype(fn)>>(n, std::move(in), fn);
  return Tensor(std::move(shape), a.storage(), std::move(node));
}

// The result shares storage but has a node of its own when a graph is recorded.
Tensor identity(const Tensor& a) { return reshape(a, a.shape()); }

Tensor unsqueeze(const Tensor& a, int axis) {
  const long r = static_cast<long>(a.rank()) + 1;
  // The valid range is one wider than a's rank, so -1 appends a new last axis.
  const long ax = axis < 0 ? axis + r : axis;
  if (ax < 0 || ax >= r) panic("unsqueeze: axis " + std::to_string(axis) + " out of range for rank " + std::to_string(a.rank()));
  Shape s = a.shape();
  s.insert(s.begin() + ax, 1);
  return reshape(a, std::move(s));
}

Tensor squeeze(const Tensor& a, int axis) {
  const std::size_t ax = norm_axis(axis, a.rank(), "squeeze");
  // Only an axis of extent 1 can be removed.
  if (a.shape()[ax] != 1) panic("squeeze: axis " + std::to_string(axis) + " of shape " + shape_text(a.shape()) + " is not 1");
  Shape s = a.shape();
  s.erase(s.begin() + static_cast<long>(ax));
  return reshape(a, std::move(s));
}

Tensor transpose(const Tensor& a, int axis0, int axis1) {
  const std::size_t i0 = norm_axis(axis0, a.rank(), "transpose"), i1 = norm_axis(axis1, a.rank(), "transpose");
  Shape out = a.shape();
  std::swap(out[i0], out[i1]);
  Strides st = contiguous_strides(a.shape());
  // The output is read through swapped strides. For [2, 3] swapping axes 0 and 1, out [3, 2] reads
  // a at i + 3 j.
  std::swap(st[i0], st[i1]);
  auto buf = alloc_values(a.numel());
  const double* x = a.data();
  strided_loop(out, st, [&](std::size_t i, std::size_t ia) { buf[i] = x[ia]; });
  return make_result(out, std::move(buf), {&a}, [out, st](const double* g, double* const* gin) {
    // Backward sends each gradient element back through the same offsets.
    strided_loop(out, st, [&](std::size_t i, std::size_t ia) { gin[0][ia] += g[i]; });
  });
}

Tensor repeat(const Tensor& a, int axis_in, std::size_t times) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "repeat");
  const AxisSplit sp = split_axis(a.shape(), axis);
  // Each outer slice (n * inner values) is tiled `times` times in a row. [2, 3] repeated twice on
  // axis 1 gives rows a0 a1 a2 a0 a1 a2.
  const std::size_t block = sp.n * sp.inner;
  Shape out = a.shape();
  out[axis] *= times;
  auto buf = alloc_values(shape_numel(out));
  const double* x = a.data();
  for (std::size_t o = 0; o < sp.outer; ++o)
    for (std::size_t t = 0; t < times; ++t)
      std::copy_n(x + o * block, block, buf.get() + (o * times + t) * block);
  return make_result(std::move(out), std::move(buf), {&a}, [sp, block, times](const double* g, double* const* gin) {
    // Every copy's gradient is added back into the one source block.
    for (std::size_t o = 0; o < sp.outer; ++o)
      for (std::size_t t = 0; t < times; ++t) {
        const double* src = g + (o * times + t) * block;
        double* dst = gin[0] + o * block;
        for (std::size_t j = 0; j < block; ++j) dst[j] += src[j];
      }
  });
}

Tensor narrow(const Tensor& a, int axis_in, std::size_t start, std::size_t length) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "narrow");
  const AxisSplit sp = split_axis(a.shape(), axis);
  // Testing start first and then length against n - start avoids computing start + length, which
  // could wrap around.
  if (start > sp.n || length > sp.n - start)
    panic("narrow: range [" + std::to_string(start) + ", " + std::to_string(start + length) + ") out of bounds for axis " +
          std::to_string(axis) + " of shape " + shape_text(a.shape()));
  Shape out = a.shape();
  out[axis] = length;
  // Within each outer slice, the narrowed range is one contiguous chunk.
  const std::size_t chunk = length * sp.inner;
  auto buf = alloc_values(sp.outer * chunk);
  for (std::size_t o = 0; o < sp.outer; ++o)
    std::copy_n(a.data() + (o * sp.n + start) * sp.inner, chunk, buf.get() + o * chunk);
  return make_result(std::move(out), std::move(buf), {&a}, [sp, start, chunk](const double* g, double* const* gin) {
    for (std::size_t o = 0; o < sp.outer; ++o) {
      double* dst = gin[0] + (o * sp.n + start) * sp.inner;
      const double* src = g + o * chunk;
      for (std::size_t j = 0; j < chunk; ++j) dst[j] += src[j];
    }
  });
}

Tensor cat(const std::vector<Tensor>& parts, int axis_in) {
  if (parts.empty()) panic("cat: no tensors given");
  const Shape& s0 = parts[0].shape();
  const std::size_t axis = norm_axis(axis_in, s0.size(), "cat");
  Shape out = s0;
  out[axis] = 0;
  for (const Tensor& t : parts) {
    bool ok = t.rank() == s0.size();
    // Every part needs s0's rank and s0's extents on all axes except the joined one.
    for (std::size_t d = 0; ok && d < s0.size(); ++d) ok = d == axis || t.shape()[d] == s0[d];
    if (!ok) panic("cat: shape " + shape_text(t.shape()) + " does not match " + shape_text(s0) + " outside axis " + std::to_string(axis));
    out[axis] += t.shape()[axis];
  }
  const AxisSplit sp = split_axis(out, axis);
  const std::size_t row = sp.n * sp.inner;
  auto buf = alloc_values(shape_numel(out));
  std::vector<std::size_t> chunks, offsets;
  std::size_t off = 0;
  for (const Tensor& t : parts) {
    const std::size_t chunk = t.shape()[axis] * sp.inner;
    // Each outer row of the output is the parts' chunks laid end to end at their running offsets.
    for (std::size_t o = 0; o < sp.outer; ++o) std::copy_n(t.data() + o * chunk, chunk, buf.get() + o * row + off);
    chunks.push_back(chunk);
    offsets.push_back(off);
    off += chunk;
  }
  return make_result_n(std::move(out), std::move(buf), parts,
                       [sp, row, chunks = std::move(chunks), offsets = std::move(offsets)](const double* g, double* const* gin) {
                         for (std::size_t p = 0; p < chunks.size(); ++p) {
                           // A part that needs no gradient has a null gin entry and is skipped.
                           if (!gin[p]) continue;
                           for (std::size_t o = 0; o < sp.outer; ++o) {
                             const double* src = g + o * row + offsets[p];
                             double* dst = gin[p] + o * chunks[p];
                             for (std::size_t j = 0; j < chunks[p]; ++j) dst[j] += src[j];
                           }
                         }
                       });
}

namespace {

// Offsets into `a` (of shape `ashape`) addressed by `index` along `axis` (gather layout): for
// every index element in row-major order, the offset of a[..., index[...], ...].
std::vector<std::size_t> gather_offsets(const Shape& ashape, std::size_t axis, const IntTensor& index, const char* name) {
  if (index.rank() != ashape.size())
    panic(std::string(name) + ": index of shape " + shape_text(index.shape()) + " for a tensor of shape " + shape_text(ashape));
  for (std::size_t d = 0; d < ashape.size(); ++d)
    if (d != axis && index.shape()[d] > ashape[d])
      panic(std::string(name) + ": index of shape " + shape_text(index.shape()) + " exceeds shape " + shape_text(ashape) +
            " outside axis " + std::to_string(axis));
  Strides st = contiguous_strides(ashape);
  const std::size_t astride = st[axis];
  // With the axis stride zeroed, strided_loop's base offset covers only the other axes. The index
  // value times the real stride is added to it. For a [3, 4] on axis 1, element (i, j) reads a[i *
  // 4 + index(i, j)].
  st[axis] = 0;
  std::vector<std::size_t> offs(index.numel());
  const std::int64_t* ix = index.data();
  const auto lim = static_cast<std::int64_t>(ashape[axis]);
  strided_loop(index.shape(), st, [&](std::size_t i, std::size_t base) {
    const std::int64_t v = ix[i];
    // Every index value is checked before use, and any value outside [0, extent) panics.
    if (v < 0 || v >= lim)
      panic(std::string(name) + ": index " + std::to_string(v) + " out of range for axis " + std::to_string(axis) +
            " of size " + std::to_string(lim));
    offs[i] = base + static_cast<std::size_t>(v) * astride;
  });
  return offs;
}

}  // namespace

Tensor gather(const Tensor& a, int axis_in, const IntTensor& index) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "gather");
  auto offs = gather_offsets(a.shape(), axis, index, "gather");
  auto buf = alloc_values(offs.size());
  for (std::size_t i = 0; i < offs.size(); ++i) buf[i] = a.data()[offs[i]];
  return make_result(index.shape(), std::move(buf), {&a}, [offs = std::move(offs)](const double* g, double* const* gin) {
    // Repeated offsets add their gradients together.
    for (std::size_t i = 0; i < offs.size(); ++i) gin[0][offs[i]] += g[i];
  });
}

IntTensor gather(const IntTensor& a, int axis_in, const IntTensor& index) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "gather");
  auto offs = gather_offsets(a.shape(), axis, index, "gather");
  std::vector<std::int64_t> v(offs.size());
  for (std::size_t i = 0; i < offs.size(); ++i) v[i] = a.data()[offs[i]];
  return IntTensor::from_vec(index.shape(), std::move(v));
}

Tensor index_select(const Tensor& a, int axis_in, const IntTensor& index) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "index_select");
  if (index.rank() != 1) panic("index_select: index must be rank 1, got shape " + shape_text(index.shape()));
  const AxisSplit sp = split_axis(a.shape(), axis);
  std::vector<std::size_t> rows(index.numel());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t v = index.data()[i];
    // Each index picks a whole slice along the axis. Repeats are allowed, and their gradients add
    // up in backward.
    if (v < 0 || static_cast<std::size_t>(v) >= sp.n)
      panic("index_select: index " + std::to_string(v) + " out of range for axis " + std::to_string(axis) + " of size " + std::to_string(sp.n));
    rows[i] = static_cast<std::size_t>(v);
  }
  Shape out = a.shape();
  out[axis] = rows.size();
  const std::size_t m = rows.size();
  auto buf = alloc_values(shape_numel(out));
  for (std::size_t o = 0; o < sp.outer; ++o)
    for (std::size_t r = 0; r < m; ++r)
      std::copy_n(a.data() + (o * sp.n + rows[r]) * sp.inner, sp.inner, buf.get() + (o * m + r) * sp.inner);
  return make_result(std::move(out), std::move(buf), {&a}, [sp, rows = std::move(rows)](const double* g, double* const* gin) {
    const std::size_t m = rows.size();
    for (std::size_t o = 0; o < sp.outer; ++o)
      for (std::size_t r = 0; r < m; ++r) {
        const double* src = g + (o * m + r) * sp.inner;
        double* dst = gin[0] + (o * sp.n + rows[r]) * sp.inner;
        for (std::size_t j = 0; j < sp.inner; ++j) dst[j] += src[j];
      }
  });
}

Tensor scatter(const Tensor& base, int axis_in, const IntTensor& index, const Tensor& src) {
  const std::size_t axis = norm_axis(axis_in, base.rank(), "scatter");
  if (src.shape() != index.shape())
    panic("scatter: source of shape " + shape_text(src.shape()) + " for an index of shape " + shape_text(index.shape()));
  auto offs = gather_offsets(base.shape(), axis, index, "scatter");
  const std::size_t n = base.numel();
  auto buf = alloc_values(n);
  // The output starts as a copy of base, and src is written over it.
  std::copy_n(base.data(), n, buf.get());
  // Later writes win; `winner[off]` remembers which source element landed at a place.
  std::vector<std::int64_t> winner(n, -1);
  // Writes happen in index order, so the last source element aimed at a place wins and is recorded
  // in winner.
  for (std::size_t i = 0; i < offs.size(); ++i) {
    buf[offs[i]] = src.data()[i];
    winner[offs[i]] = static_cast<std::int64_t>(i);
  }
  return make_result(base.shape(), std::move(buf), {&base, &src},
                     [offs = std::move(offs), winner = std::move(winner), n](const double* g, double* const* gin) {
                       if (gin[0])
                         for (std::size_t j = 0; j < n; ++j)
                           if (winner[j] < 0) gin[0][j] += g[j];
                       if (gin[1])
                         for (std::size_t i = 0; i < offs.size(); ++i)
                           if (winner[offs[i]] == static_cast<std::int64_t>(i)) gin[1][i] += g[offs[i]];
                     });
}

IntTensor scatter(const IntTensor& base, int axis_in, const IntTensor& index, const IntTensor& src) {
  const std::size_t axis = norm_axis(axis_in, base.rank(), "scatter");
  if (src.shape() != index.shape())
    panic("scatter: source of shape " + shape_text(src.shape()) + " for an index of shape " + shape_text(index.shape()));
  auto offs = gather_offsets(base.shape(), axis, index, "scatter");
  std::vector<std::int64_t> v = base.to_vec();
  // Integer scatter uses the same last-write-wins order and keeps no graph.
  for (std::size_t i = 0; i < offs.size(); ++i) v[offs[i]] = src.data()[i];
  return IntTensor::from_vec(base.shape(), std::move(v));
}

// ---- sorting -----------------------------------------------------------------------------------

IntTensor argsort(const Tensor& a, int axis_in, bool descending) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "argsort");
  const AxisSplit sp = split_axis(a.shape(), axis);
  std::vector<std::int64_t> out(a.numel());
  std::vector<std::int64_t> keys(sp.n);
  std::vector<std::int64_t> order(sp.n);
  for (std::size_t o = 0; o < sp.outer; ++o)
    for (std::size_t j = 0; j < sp.inner; ++j) {
      for (std::size_t k = 0; k < sp.n; ++k) {
        // Each line along the axis is keyed by total_key, so NaNs and signed zeros get a fixed
        // place in the order.
        keys[k] = total_key(a.data()[(o * sp.n + k) * sp.inner + j]);
        order[k] = static_cast<std::int64_t>(k);
      }
      if (descending)
        std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) { return keys[x] > keys[y]; });
      else
        std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) { return keys[x] < keys[y]; });
      // The permutation goes back in the input's layout, one index per element along the axis.
      for (std::size_t k = 0; k < sp.n; ++k) out[(o * sp.n + k) * sp.inner + j] = order[k];
    }
  return IntTensor::from_vec(a.shape(), std::move(out));
}

// Values are gathered through the permutation, so the gradient reaches a through gather's
// backward.
Tensor sort(const Tensor& a, int axis, bool descending) { return gather(a, axis, argsort(a, axis, descending)); }

std::pair<Tensor, IntTensor> topk(const Tensor& a, std::size_t k, int axis_in) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "topk");
  // k may equal the axis extent but not exceed it.
  if (k > a.shape()[axis])
    panic("topk: k = " + std::to_string(k) + " exceeds axis " + std::to_string(axis) + " of shape " + shape_text(a.shape()));
  const AxisSplit sp = split_axis(a.shape(), axis);
  // A full descending argsort. Its first k indices per line are the top k, earlier positions first
  // among ties.
  IntTensor full = argsort(a, static_cast<int>(axis), true);
  std::vector<std::int64_t> idx(sp.outer * k * sp.inner);
  for (std::size_t o = 0; o < sp.outer; ++o)
    for (std::size_t r = 0; r < k; ++r)
      std::copy_n(full.data() + (o * sp.n + r) * sp.inner, sp.inner, idx.data() + (o * k + r) * sp.inner);
  Shape s = a.shape();
  s[axis] = k;
  IntTensor index = IntTensor::from_vec(std::move(s), std::move(idx));
  // The returned index is the one used for the gather, so values and positions agree.
  return {gather(a, static_cast<int>(axis), index), index};
}

// ---- softmax -----------------------------------------------------------------------------------

namespace {

Tensor softmax_impl(const Tensor& a, int axis_in, bool log_form) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), log_form ? "log_softmax" : "softmax");
  const AxisSplit sp = split_axis(a.shape(), axis);
  auto out = alloc_values(a.numel());
  const double* x = a.data();
  double* y = out.get();
  const std::size_t grain = std::max<std::size_t>(1, kGrain / std::max<std::size_t>(1, sp.n * sp.inner));
  // outer slices are split over threads the same way as in sum_axis.
  auto outer_range = [&](auto&& body) {
    if (a.numel() < kParMin || sp.outer < 2) body(std::size_t{0}, sp.outer);
    else
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sp.outer, grain),
                        [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  };
  outer_range([&](std::size_t ob, std::size_t oe) {
  for (std::size_t o = ob; o < oe; ++o)
    for (std::size_t j = 0; j < sp.inner; ++j) {
      const std::size_t base = o * sp.n * sp.inner + j;
      if (sp.n == 0) continue;
      // The maximum is found with NaN carried through, as in max_dim. Subtracting it keeps every
      // exponent at or below 0, so [1000, 1000] gives exp(0) for each and 0.5 each.
      double m = x[base];
      for (std::size_t k = 1; k < sp.n; ++k) {
        const double v = x[base + k * sp.inner];
        if (std::isnan(m)) break;
        if (std::isnan(v) || v > m) m = v;
      }
      double s = 0.0;
      if (log_form) {
        for (std::size_t k = 0; k < sp.n; ++k) s += std::exp(x[base + k * sp.inner] - m);
        // log_softmax is (x - m) - log(sum), which avoids taking the log of a tiny quotient.
        const double ls = std::log(s);
        for (std::size_t k = 0; k < sp.n; ++k) y[base + k * sp.inner] = (x[base + k * sp.inner] - m) - ls;
      } else {
        for (std::size_t k = 0; k < sp.n; ++k) {
          const double e = std::exp(x[base + k * sp.inner] - m);
          y[base + k * sp.inner] = e;
          s += e;
        }
        // The exponentials are stored first and then divided by their sum, which is known only
        // after the whole line.
        for (std::size_t k = 0; k < sp.n; ++k) y[base + k * sp.inner] = y[base + k * sp.inner] / s;
      }
    }
  });
  if (!needs_graph({&a})) return Tensor(a.shape(), std::move(out));
  std::shared_ptr<const double[]> ys = out;
  return make_result(a.shape(), std::move(out), {&a}, [ys, sp, log_form, grain](const double* g, double* const* gin) {
    const double* y = ys.get();
    auto body = [&](std::size_t ob, std::size_t oe) {
    for (std::size_t o = ob; o < oe; ++o)
      for (std::size_t j = 0; j < sp.inner; ++j) {
        const std::size_t base = o * sp.n * sp.inner + j;
        double acc = 0.0;
        if (log_form) {
          // log_softmax backward: g - softmax * sum(g), with softmax recovered as exp(y).
          for (std::size_t k = 0; k < sp.n; ++k) acc += g[base + k * sp.inner];
          for (std::size_t k = 0; k < sp.n; ++k) {
            const std::size_t i = base + k * sp.inner;
            gin[0][i] += g[i] - std::exp(y[i]) * acc;
          }
        } else {
          // softmax backward: (g - sum(g * y)) * y.
          for (std::size_t k = 0; k < sp.n; ++k) acc += g[base + k * sp.inner] * y[base + k * sp.inner];
          for (std::size_t k = 0; k < sp.n; ++k) {
            const std::size_t i = base + k * sp.inner;
            gin[0][i] += (g[i] - acc) * y[i];
          }
        }
      }
    };
    if (sp.outer * sp.n * sp.inner < kParMin || sp.outer < 2) body(0, sp.outer);
    else
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sp.outer, grain),
                        [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

}  // namespace

Tensor softmax(const Tensor& a, int axis) { return softmax_impl(a, axis, false); }
Tensor log_softmax(const Tensor& a, int axis) { return softmax_impl(a, axis, true); }

// ---- dropout -----------------------------------------------------------------------------------

Tensor dropout(const Tensor& a, double p, bool training) {
  // A probability of 0, or evaluation mode, returns the input tensor itself with no new node.
  if (p == 0.0 || !training) return a;
  // The test is negated, so a NaN probability panics as well.
  if (!(p > 0.0 && p < 1.0)) panic("dropout: probability must lie in [0, 1)");
  const double keep = 1.0 - p;
  std::vector<double> mask(a.numel());
  // The top 53 bits of a draw, scaled by 2^-53, give a uniform value in [0, 1). An element is kept
  // when that value is below keep.
  for (double& m : mask) m = (static_cast<double>(random_u64() >> 11) * 0x1p-53) < keep ? 1.0 : 0.0;
  // Kept elements are scaled by 1 / keep so the expected value is unchanged: p = 0.2 multiplies
  // them by 1.25. The mask is a plain tensor, so the gradient reaches only a.
  return mul(mul(a, Tensor::from_vec(a.shape(), std::move(mask))), 1.0 / keep);
}

}  // namespace velk::ad
