// Graph nodes of the tensor library, for implementers of new operations.
//
// Every operation that has at least one gradient-tracking input (and runs while recording is on)
// attaches a Node to its result. A node knows the nodes of its inputs (null for inputs that track
// no gradient) and a backward function that adds the vector-Jacobian product of the incoming
// gradient into one accumulation buffer per input. Nodes carry a global creation sequence number:
// inputs are always older than their consumers, so descending sequence order is a topological
// order of any graph.
//
// A new operation, inside this folder or outside it (a fused step of a trainable layer):
// - element-wise: `unary(a, value, grad)`, `binary(a, b, name, value, grad_a, grad_b)` with
//   per-element lambdas, or `unary_blocks(a, value_block, grad_block)` when the value comes from
//   an array function (the maths layer's span forms);
// - anything else: compute the values into `alloc_values(n)` (with `parallel_elements` or
//   velk::parallel_rows for large loops) and return `make_result(shape, values, {&inputs...},
//   backward)`, the backward adding its vector-Jacobian products into gin[i] (null: no gradient).
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "autodiff/dropped.hpp"
#include "autodiff/elementwise.hpp"
#include "autodiff/tensor.hpp"

namespace velk::ad {

std::uint64_t next_node_seq();

class Node {
 public:
  Node(std::size_t numel, std::vector<std::shared_ptr<Node>> inputs)
      : seq(next_node_seq()), numel(numel), inputs(std::move(inputs)) {}
  // Releases long input chains iteratively (no recursion proportional to the graph's depth),
  // asking the interrupt probe as it goes: when it says stop, or while an exception unwinds (the
  // call is ending either way), the rest of the teardown goes on on a thread of its own.
  virtual ~Node();
  virtual bool is_leaf() const { return false; }
  // g: the gradient of this node's output (numel values, row-major). gin[i]: the zero-initialised
  // or partially accumulated gradient buffer of input i, or nullptr when inputs[i] is null.
  // Implementations add (+=) into gin; they never overwrite.
  virtual void apply(const double* g, double* const* gin) const = 0;

  const std::uint64_t seq;
  const std::size_t numel;
  std::vector<std::shared_ptr<Node>> inputs;  // never changed after construction
};

class LeafNode final : public Node {
 public:
  explicit LeafNode(Shape shape) : Node(shape_numel(shape), {}), shape(std::move(shape)) {}
  bool is_leaf() const override { return true; }
  void apply(const double*, double* const*) const override {}
  const Shape shape;
};

template <class F>
class FnNode final : public Node {
 public:
  FnNode(std::size_t numel, std::vector<std::shared_ptr<Node>> inputs, F f)
      : Node(numel, std::move(inputs)), f_(std::move(f)) {}
  void apply(const double* g, double* const* gin) const override { f_(g, gin); }

 private:
  F f_;
};

// n values for what a backward rule saves in bulk (the records of millions of steps): when their
// last holder lets them go they are dropped a part at a time, as graph nodes are.
template <class T>
std::shared_ptr<std::vector<T>> make_saved(std::size_t n) {
  struct Parts final : DroppedInParts {
    explicit Parts(std::size_t n) : values(n) {}
    std::vector<T> values;
    bool drop_part() override {
      values.erase(values.end() - static_cast<std::ptrdiff_t>(std::min(values.size(), kDroppedPart)), values.end());
      return values.empty();
    }
  };
  auto parts = std::make_shared<Parts>(n);
  std::vector<T>* values = &parts->values;
  return std::shared_ptr<std::vector<T>>(values, [parts = std::move(parts)](std::vector<T>*) mutable {
    drop_later(std::move(parts));
  });
}

// Uninitialised storage for n doubles. Large blocks are recycled through a per-thread cache of
// freed blocks of equal size (bounded), which spares page faults in long training loops.
std::shared_ptr<double[]> alloc_values(std::size_t n);

// Whether a result computed from `inputs` records a node.
inline bool needs_graph(std::initializer_list<const Tensor*> inputs) {
  if (!grad_enabled()) return false;
  for (const Tensor* t : inputs)
    if (t->requires_grad()) return true;
  return false;
}

// The result tensor of an operation: attaches a FnNode when any input tracks a gradient.
template <class F>
Tensor make_result(Shape shape, std::shared_ptr<double[]> data, std::initializer_list<const Tensor*> inputs,
                   F&& backward) {
  std::shared_ptr<Node> node;
  if (needs_graph(inputs)) {
    std::vector<std::shared_ptr<Node>> in;
    in.reserve(inputs.size());
    for (const Tensor* t : inputs) in.push_back(grad_enabled() ? t->node() : nullptr);
    const std::size_t n = shape_numel(shape);
    node = std::make_shared<FnNode<std::decay_t<F>>>(n, std::move(in), std::forward<F>(backward));
  }
  return Tensor(std::move(shape), std::shared_ptr<const double[]>(std::move(data)), std::move(node));
}

// Same, for a variable number of inputs.
template <class F>
Tensor make_result_n(Shape shape, std::shared_ptr<double[]> data, const std::vector<Tensor>& inputs, F&& backward) {
  std::shared_ptr<Node> node;
  bool any = false;
  if (grad_enabled())
    for (const Tensor& t : inputs) any = any || t.requires_grad();
  if (any) {
    std::vector<std::shared_ptr<Node>> in;
    in.reserve(inputs.size());
    for (const Tensor& t : inputs) in.push_back(t.node());
    const std::size_t n = shape_numel(shape);
    node = std::make_shared<FnNode<std::decay_t<F>>>(n, std::move(in), std::forward<F>(backward));
  }
  return Tensor(std::move(shape), std::shared_ptr<const double[]>(std::move(data)), std::move(node));
}

// ---- element-wise operations ----------------------------------------------------------------
//
// A new element-wise operation is its value and its backward rule as two lambdas:
//   Tensor softsign(const Tensor& a) {
//     return unary(a, [](double x) { return x / (1.0 + std::fabs(x)); },
//                  [](double x, double, double g) { const double d = 1.0 + std::fabs(x); return g / (d * d); });
//   }
// `unary` and `binary` run the value loop and the backward loop on the worker pool when large
// (same bits for any number of threads) and record the node only when an input tracks a gradient.

// For an operation of `work` units inside a stoppable forward scope (tensor.hpp): true when it
// is to return zeros without computing, because the scope has stopped or its counter, ticked
// with the work, asked the probe and heard stop (the scope is then stopped). Always false
// outside a scope.
inline bool skipped_in_stopped_forward(std::uint64_t work) {
  StoppableForward* const scope = StoppableForward::current();
  if (!scope) return false;
  if (!scope->stopped() && scope->counter().tick(work)) scope->stop();
  return scope->stopped();
}
// The zeros such an operation returns (a plain value).
// (Outside a scope, after an interruptible backward pass stopped: zeros the pass drops.)
inline Tensor skipped_result(Shape shape) {
  if (StoppableForward* const scope = StoppableForward::current()) return scope->skipped(std::move(shape));
  return Tensor::zeros(std::move(shape));
}

// An element loop of an operation: inside a stoppable forward scope, loop(counter) -> bool with
// the scope's counter (false: it said stop, and the scope is then stopped); in an interruptible
// backward pass, the same with a counter of its own (a stop ends the pass); else plain(). The
// asking loop computes what the plain one does, in pieces.
template <class Asking, class Plain>
[[nodiscard]] bool forward_elements(Asking&& loop, Plain&& plain) {
  StoppableForward* const scope = StoppableForward::current();
  if (!scope) {
    plain();
    return true;
  }
  if (loop(scope->counter())) return true;
  scope->stop();
  return false;
}
template <class Asking, class Plain>
void backward_elements(Asking&& loop, Plain&& plain) {
  if (!backward_may_stop()) {
    plain();
    return;
  }
  InterruptCounter stop;
  if (!loop(stop)) stop_backward();
}

// A loop of an operation that may run in either: forward_elements inside a stoppable forward
// scope (false at once when it has stopped), else backward_elements; false when it said stop.
template <class Asking, class Plain>
[[nodiscard]] bool elements_asking(Asking&& loop, Plain&& plain) {
  if (StoppableForward::current()) return !forward_stopped() && forward_elements(loop, plain);
  bool done = true;
  backward_elements([&](InterruptCounter& stop) { return done = loop(stop); }, plain);
  return done;
}

// parallel_rows over rows whose work is independent, asking the interrupt probe between pieces
// of rows as elements_asking does; false when it said stop (the later rows not run, the scope or
// the pass stopped).
template <class Body>
[[nodiscard]] bool rows_asking(std::size_t rows, std::size_t work_per_row, Body&& body,
                               std::size_t min_work = kParallelElements, std::size_t grain = 1) {
  return elements_asking(
      [&](InterruptCounter& stop) { return parallel_rows_asking(stop, rows, work_per_row, body, min_work, grain); },
      [&] { parallel_rows(rows, work_per_row, body, min_work, grain); });
}

// The interrupt units of one element of a scalar unary or binary operation (written into fresh
// pages, the page faults included: up to about 8 ns on one core) and of an array function (an
// exponential, a logarithm, a tangent: tens of nanoseconds).
inline constexpr std::uint64_t kUnaryWork = 8;
inline constexpr std::uint64_t kArrayFunctionWork = 16;

// Element-wise unary op: y = fwd(x); backward ga += dfn(x, y, g).
template <class Fwd, class Dfn>
Tensor unary(const Tensor& a, Fwd fwd, Dfn dfn) {
  const std::size_t n = a.numel();
  if (skipped_in_stopped_forward(0)) return skipped_result(a.shape());
  auto out = alloc_values(n);
  const double* x = a.data();
  double* o = out.get();
  auto value = [&](std::size_t b, std::size_t e) { detail::map1(o + b, x + b, e - b, fwd); };
  if (!forward_elements([&](InterruptCounter& stop) { return detail::parallel_elements_asking(n, stop, value, kUnaryWork); },
                        [&] { parallel_elements(n, value); }))
    return skipped_result(a.shape());
  if (!needs_graph({&a})) return Tensor(a.shape(), std::move(out));
  std::shared_ptr<const double[]> y = out;
  return make_result(a.shape(), std::move(out), {&a}, [xs = a.storage(), y, n, dfn](const double* g, double* const* gin) {
    double* ga = gin[0];
    const double* x = xs.get();
    const double* yy = y.get();
    auto grad = [&](std::size_t b, std::size_t e) { detail::acc1(ga + b, x + b, yy + b, g + b, e - b, dfn); };
    backward_elements([&](InterruptCounter& stop) { return detail::parallel_elements_asking(n, stop, grad, kUnaryWork); },
                      [&] { parallel_elements(n, grad); });
  });
}

// Element-wise unary op in block form, for values that come from array functions (the maths
// layer's span forms): fwd(x, y, len) writes y[0..len) from x[0..len); bwd(x, y, g, ga, len) adds
// the vector-Jacobian product into ga[0..len). Blocks never overlap and each element is computed
// by one call, so results do not depend on the split.
template <class Fwd, class Bwd>
Tensor unary_blocks(const Tensor& a, Fwd fwd, Bwd bwd) {
  const std::size_t n = a.numel();
  if (skipped_in_stopped_forward(0)) return skipped_result(a.shape());
  auto out = alloc_values(n);
  const double* x = a.data();
  double* o = out.get();
  auto value = [&](std::size_t b, std::size_t e) {
    if (e > b) fwd(x + b, o + b, e - b);
  };
  if (!forward_elements([&](InterruptCounter& stop) { return detail::parallel_elements_asking(n, stop, value, kArrayFunctionWork); },
                        [&] { parallel_elements(n, value); }))
    return skipped_result(a.shape());
  if (!needs_graph({&a})) return Tensor(a.shape(), std::move(out));
  std::shared_ptr<const double[]> y = out;
  return make_result(a.shape(), std::move(out), {&a}, [xs = a.storage(), y, n, bwd](const double* g, double* const* gin) {
    double* ga = gin[0];
    const double* x = xs.get();
    const double* yy = y.get();
    auto grad = [&](std::size_t b, std::size_t e) {
      if (e > b) bwd(x + b, yy + b, g + b, ga + b, e - b);
    };
    backward_elements([&](InterruptCounter& stop) { return detail::parallel_elements_asking(n, stop, grad, kArrayFunctionWork); },
                      [&] { parallel_elements(n, grad); });
  });
}

// Runs body(begin, len) over [0, n) in pieces of at most kScratchBlock elements, for loops that
// need a small scratch array (double scratch[kScratchBlock]) per piece.
inline constexpr std::size_t kScratchBlock = 256;
template <class F>
void for_scratch_blocks(std::size_t n, F&& body) {
  for (std::size_t b = 0; b < n; b += kScratchBlock) body(b, std::min(kScratchBlock, n - b));
}

// Element-wise binary op with broadcasting: y = fwd(a, b); backward ga += da(a, b, g),
// gb += db(a, b, g), summed over broadcast axes (sequentially, in row-major output order).
template <class Fwd, class Da, class Db>
Tensor binary(const Tensor& a, const Tensor& b, const char* name, Fwd fwd, Da da, Db db) {
  detail::Plan p = detail::broadcast_plan(a.shape(), b.shape(), name);
  const std::size_t n = shape_numel(p.out);
  if (skipped_in_stopped_forward(0)) return skipped_result(p.out);
  auto out = alloc_values(n);
  const double* x = a.data();
  const double* y = b.data();
  double* o = out.get();
  auto value = [&](std::size_t i, std::size_t ia, std::size_t ib, std::size_t len, std::size_t sa, std::size_t sb) {
    double* oo = o + i;
    const double* xx = x + ia;
    const double* yy = y + ib;
    if (sa == 1 && sb == 1) {
      detail::map2(oo, xx, yy, len, fwd);
    } else if (sa == 1 && sb == 0) {
      const double v = yy[0];
      detail::map1(oo, xx, len, [&](double u) { return fwd(u, v); });
    } else if (sa == 0 && sb == 1) {
      const double v = xx[0];
      detail::map1(oo, yy, len, [&](double u) { return fwd(v, u); });
    } else {
      for (std::size_t j = 0; j < len; ++j) oo[j] = fwd(xx[j * sa], yy[j * sb]);
    }
  };
  if (!forward_elements([&](InterruptCounter& stop) { return detail::plan_runs_asking(p, true, stop, value, kUnaryWork); },
                        [&] { detail::plan_runs_par(p, true, value); }))
    return skipped_result(p.out);
  Shape shape = p.out;
  if (!needs_graph({&a, &b})) return Tensor(std::move(shape), std::move(out));
  return make_result(std::move(shape), std::move(out), {&a, &b},
                     [p = std::move(p), xa = a.storage(), xb = b.storage(), da, db](const double* g, double* const* gin) {
                       const double* x = xa.get();
                       const double* y = xb.get();
                       double* ga = gin[0];
                       double* gb = gin[1];
                       const std::size_t n = shape_numel(p.out);
                       // Each operand's gradient loop, plain or asking the interrupt probe.
                       auto runs = [&](bool parallel, auto&& f) {
                         bool done = true;
                         backward_elements([&](InterruptCounter& stop) { return done = detail::plan_runs_asking(p, parallel, stop, f); },
                                           [&] { detail::plan_runs_par(p, parallel, f); });
                         return done;
                       };
                       if (ga && !runs(detail::a_full(p, n), [&](std::size_t i, std::size_t ia, std::size_t ib, std::size_t len,
                                                            std::size_t sa, std::size_t sb) {
                           const double* gg = g + i;
                           const double* xx = x + ia;
                           const double* yy = y + ib;
                           double* t = ga + ia;
                           if (sa == 1 && sb == 1)
                             detail::acc1(t, xx, yy, gg, len, da);
                           else if (sa == 1 && sb == 0)
                             detail::acc1_scalar_y(t, xx, yy[0], gg, len, da);
                           else if (sa == 0)
                             for (std::size_t j = 0; j < len; ++j) t[0] += da(xx[0], yy[j * sb], gg[j]);
                           else
                             for (std::size_t j = 0; j < len; ++j) t[j * sa] += da(xx[j * sa], yy[j * sb], gg[j]);
                         }))
                         return;
                       if (gb)
                         runs(detail::b_full(p, n), [&](std::size_t i, std::size_t ia, std::size_t ib, std::size_t len,
                                                            std::size_t sa, std::size_t sb) {
                           const double* gg = g + i;
                           const double* xx = x + ia;
                           const double* yy = y + ib;
                           double* t = gb + ib;
                           if (sa == 1 && sb == 1)
                             detail::acc1(t, xx, yy, gg, len, db);
                           else if (sb == 1 && sa == 0)
                             detail::acc1_scalar_x(t, xx[0], yy, gg, len, db);
                           else if (sb == 0)
                             for (std::size_t j = 0; j < len; ++j) t[0] += db(xx[j * sa], yy[0], gg[j]);
                           else
                             for (std::size_t j = 0; j < len; ++j) t[j * sb] += db(xx[j * sa], yy[j * sb], gg[j]);
                         });
                     });
}

}  // namespace velk::ad
