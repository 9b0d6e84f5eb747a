// Element loops of the tensor library, for implementers of new operations (see graph.hpp).
//
// `parallel_elements(n, body)` runs body(begin, end) over [0, n), on the worker pool when n is
// large. A broadcast `Plan` of two shapes walks the output in row-major order in long inner runs
// (`plan_runs`, `plan_runs_par`, `plan_loop`). Every output element is computed by exactly one
// task in the order of the sequential loop, so results never depend on the number of threads.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include <tbb/task_arena.h>

#include "autodiff/tensor.hpp"
#include "base/interrupt.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"

namespace velk::ad {

// Elements below which element-wise work stays on the calling thread: kParallelElements, or
// SIZE_MAX after set_parallel(false).
std::size_t parallel_min_elements();

// Runs f as it comes (its loops and products may use the worker pool), or on the calling thread
// alone after set_parallel(false).
template <class F>
void honour_parallel_setting(F&& f) {
  if (parallel_min_elements() != SIZE_MAX) {
    f();
    return;
  }
  tbb::task_arena one(1);
  one.execute(f);
}

// Rows handed to one task by the element loops.
inline constexpr std::size_t kElementGrain = std::size_t{1} << 14;

// body(begin, end) over the elements [0, n), split over the worker pool when n is large.
template <class F>
void parallel_elements(std::size_t n, F&& body) {
  if (n == 0) {
    body(std::size_t{0}, std::size_t{0});
    return;
  }
  parallel_rows(n, 1, body, parallel_min_elements(), kElementGrain);
}

namespace detail {

constexpr std::size_t kMaxRank = 8;
using Strides = std::array<std::size_t, kMaxRank>;

inline Strides contiguous_strides(const Shape& s) {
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
  Shape out;
  std::size_t rank = 0;
  bool same = false;
  Strides sa{}, sb{};
  std::size_t crank = 0;  // coalesced rank (>= 1 unless the output is empty)
  Strides cdims{}, csa{}, csb{};
};

inline void coalesce(Plan& p) {
  std::size_t r = 0;
  for (std::size_t d = 0; d < p.rank; ++d) {
    if (p.out[d] == 1) continue;
    if (r > 0 && p.csa[r - 1] == p.sa[d] * p.out[d] && p.csb[r - 1] == p.sb[d] * p.out[d]) {
      p.cdims[r - 1] *= p.out[d];
      p.csa[r - 1] = p.sa[d];
      p.csb[r - 1] = p.sb[d];
      continue;
    }
    p.cdims[r] = p.out[d];
    p.csa[r] = p.sa[d];
    p.csb[r] = p.sb[d];
    ++r;
  }
  if (r == 0) {  // a single element
    p.cdims[0] = 1;
    p.csa[0] = p.csb[0] = 0;
    r = 1;
  }
  p.crank = r;
}

inline Plan broadcast_plan(const Shape& a, const Shape& b, const char* op) {
  Plan p;
  p.rank = std::max(a.size(), b.size());
  p.out.assign(p.rank, 0);
  if (a == b) {
    p.out = a;
    p.same = true;
    p.sa = p.sb = contiguous_strides(a);
    coalesce(p);
    return p;
  }
  const Strides ca = contiguous_strides(a), cb = contiguous_strides(b);
  for (std::size_t d = 0; d < p.rank; ++d) {
    const long ia = static_cast<long>(d) - static_cast<long>(p.rank - a.size());
    const long ib = static_cast<long>(d) - static_cast<long>(p.rank - b.size());
    const std::size_t da = ia >= 0 ? a[ia] : 1, db = ib >= 0 ? b[ib] : 1;
    if (da != db && da != 1 && db != 1)
      panic(std::string(op) + ": shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
    p.out[d] = da == 1 ? db : da;
    p.sa[d] = (ia >= 0 && da != 1) ? ca[ia] : 0;
    p.sb[d] = (ib >= 0 && db != 1) ? cb[ib] : 0;
  }
  coalesce(p);
  return p;
}

// Calls f(i, ia, ib, len, sa, sb) for the inner runs [rb, re) of a coalesced plan that is not
// `same`, in row-major order: output elements i .. i+len-1 read a at ia + j*sa and b at ib + j*sb.
template <class F>
void plan_run_range(const Plan& p, std::size_t rb, std::size_t re, F&& f) {
  const std::size_t r = p.crank;
  const std::size_t inner = p.cdims[r - 1], sa = p.csa[r - 1], sb = p.csb[r - 1];
  std::array<std::size_t, kMaxRank> idx{};
  std::size_t rem = rb, oa = 0, ob = 0;
  for (std::size_t d = r - 1; d-- > 0;) {
    idx[d] = rem % p.cdims[d];
    rem /= p.cdims[d];
    oa += idx[d] * p.csa[d];
    ob += idx[d] * p.csb[d];
  }
  for (std::size_t run = rb; run < re; ++run) {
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
}

// Calls f(i, ia, ib, len, sa, sb) for every inner run of the coalesced plan, in row-major order.
template <class F>
void plan_runs(const Plan& p, F&& f) {
  const std::size_t n = shape_numel(p.out);
  if (n == 0) return;
  if (p.same) {
    f(std::size_t{0}, std::size_t{0}, std::size_t{0}, n, std::size_t{1}, std::size_t{1});
    return;
  }
  plan_run_range(p, 0, n / p.cdims[p.crank - 1], f);
}

// plan_runs, split over threads when `parallel` and the plan is large.
template <class F>
void plan_runs_par(const Plan& p, bool parallel, F&& f) {
  const std::size_t n = shape_numel(p.out);
  if (n == 0) return;
  const std::size_t min = parallel_min_elements();
  if (!parallel || n < min) {
    plan_runs(p, f);
    return;
  }
  if (p.same) {
    parallel_elements(n, [&](std::size_t b, std::size_t e) { f(b, b, b, e - b, std::size_t{1}, std::size_t{1}); });
    return;
  }
  const std::size_t inner = p.cdims[p.crank - 1];
  const std::size_t runs = n / inner;
  if (runs < 2) {
    plan_runs(p, f);
    return;
  }
  parallel_rows(runs, inner, [&](std::size_t rb, std::size_t re) { plan_run_range(p, rb, re, f); }, min,
                std::max<std::size_t>(1, kElementGrain / inner));
}

// The interrupt units of one element read or written at a long stride (a cache miss each).
inline constexpr std::uint64_t kStridedWork = 8;

// plan_runs_par in pieces between which `stop` asks the interrupt probe (each output element
// `unit` units of work: kStridedWork for a walk at a long stride); false when it said stop, the later pieces not run. A piece is a range of whole
// runs, or a part of one run when a run alone is longer than an ask's worth; either way every
// element is computed by the same f as in plan_runs_par and a run's parts go in its order, so the
// results (and the order of any sequential accumulation) are those of plan_runs_par.
template <class F>
[[nodiscard]] bool plan_runs_asking(const Plan& p, bool parallel, InterruptCounter& stop, F&& f, std::uint64_t unit = 1) {
  const std::size_t n = shape_numel(p.out);
  if (n == 0) return true;
  const std::size_t min = parallel_min_elements();
  const bool par = parallel && n >= min;
  const std::size_t inner = p.cdims[p.crank - 1];
  const std::size_t runs = n / inner;
  const std::uint64_t run_work = interrupt_work({inner, unit});
  if (runs >= 2 && run_work <= kInterruptWork) {
    for (std::size_t done = 0; done < runs;) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(runs - done, stop.steps_before_ask(run_work)));
      if (par)
        parallel_rows(len, inner, [&](std::size_t rb, std::size_t re) { plan_run_range(p, done + rb, done + re, f); },
                      min, std::max<std::size_t>(1, kElementGrain / inner));
      else
        plan_run_range(p, done, done + len, f);
      done += len;
      if (stop.tick(interrupt_work({len, run_work}))) return false;
    }
    return true;
  }
  bool stopped = false;
  for (std::size_t run = 0; run < runs && !stopped; ++run)
    plan_run_range(p, run, run + 1, [&](std::size_t i, std::size_t ia, std::size_t ib, std::size_t len, std::size_t sa,
                                        std::size_t sb) {
      for (std::size_t off = 0; off < len && !stopped;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(len - off, stop.steps_before_ask(unit)));
        if (par)
          parallel_elements(piece, [&](std::size_t b, std::size_t e) {
            f(i + off + b, ia + (off + b) * sa, ib + (off + b) * sb, e - b, sa, sb);
          });
        else
          f(i + off, ia + off * sa, ib + off * sb, piece, sa, sb);
        off += piece;
        stopped = stop.tick(interrupt_work({piece, unit}));
      }
    });
  return !stopped;
}

// parallel_elements over [0, n) in pieces between which `stop` asks the interrupt probe (each
// element `work` units: more than one for a transcendental function); false when it said stop,
// the later pieces not run.
template <class F>
[[nodiscard]] bool parallel_elements_asking(std::size_t n, InterruptCounter& stop, F&& body, std::uint64_t work = 1) {
  for (std::size_t done = 0; done < n;) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, stop.steps_before_ask(work)));
    parallel_elements(len, [&](std::size_t b, std::size_t e) { body(done + b, done + e); });
    done += len;
    if (stop.tick(interrupt_work({len, work}))) return false;
  }
  return true;
}

// Calls f(i, ia, ib) for every output element i in row-major order.
template <class F>
void plan_loop(const Plan& p, F&& f) {
  plan_runs(p, [&](std::size_t i, std::size_t ia, std::size_t ib, std::size_t len, std::size_t sa, std::size_t sb) {
    for (std::size_t j = 0; j < len; ++j) f(i + j, ia + j * sa, ib + j * sb);
  });
}

// Calls f(i, ia) for every element i (row-major) of `shape`, ia = sum idx[d] * strides[d].
template <class F>
void strided_loop(const Shape& shape, const Strides& st, F&& f) {
  Plan p;
  p.out = shape;
  p.rank = shape.size();
  p.sa = st;
  coalesce(p);
  plan_loop(p, [&](std::size_t i, std::size_t ia, std::size_t) { f(i, ia); });
}

// Whether operand a (b) of a plan is read once per output element (no broadcast axis), so that
// its gradient can be accumulated in parallel.
inline bool a_full(const Plan& p, std::size_t n) {
  if (p.same) return true;
  for (std::size_t d = 0; d < p.crank; ++d)
    if (p.csa[d] == 0 && p.cdims[d] > 1) return false;
  return n > 0;
}
inline bool b_full(const Plan& p, std::size_t n) {
  if (p.same) return true;
  for (std::size_t d = 0; d < p.crank; ++d)
    if (p.csb[d] == 0 && p.cdims[d] > 1) return false;
  return n > 0;
}

// Element-wise binary op with broadcasting: y = fwd(a, b); backward ga += da(a, b, g),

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

}  // namespace detail

}  // namespace velk::ad
