// Element-wise operations of the tensor library (NumPy broadcasting for two operands), the
// library's own random draws and dropout.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "autodiff/graph.hpp"
#include "autodiff/ops_common.hpp"
#include "autodiff/tensor.hpp"
#include "base/maths.hpp"
#include "base/panic.hpp"

namespace velk::ad {

using namespace detail;

namespace {

// Threshold that element loops compare against; set_parallel switches it between kParallelElements
// and SIZE_MAX. Loads and stores are relaxed because only this one value is read or written, and
// no other data is published alongside it.
std::atomic<std::size_t> g_par_min{kParallelElements};  // elements; SIZE_MAX disables threads

// Each thread gets its own 64-bit Mersenne Twister. It is seeded once per thread from eight
// random_device words mixed through seed_seq, so draws need no lock and a run's sequence cannot be
// replayed.
thread_local std::mt19937_64 t_rng{[] {
  std::random_device rd;
  std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
  return std::mt19937_64(seq);
}()};


}  // namespace

// Returns the current threshold, which is SIZE_MAX after set_parallel(false).
std::size_t parallel_min_elements() { return g_par_min.load(std::memory_order_relaxed); }

// Draws from the calling thread's generator, so the values depend on which thread makes the call.
std::uint64_t random_u64() { return t_rng(); }

// true restores the default kParallelElements; false stores SIZE_MAX, the value marked as
// disabling threads.
void set_parallel(bool on) { g_par_min.store(on ? kParallelElements : SIZE_MAX, std::memory_order_relaxed); }

// ---- element-wise ------------------------------------------------------------------------------

Tensor add(const Tensor& a, const Tensor& b) {
  // binary takes the forward lambda and then one gradient lambda per operand. Each gradient lambda
  // receives the operand values x and y and the upstream gradient g, and returns that operand's
  // share. For a sum both shares are g.
  return binary(
      a, b, "add", [](double x, double y) { return x + y; }, [](double, double, double g) { return g; },
      [](double, double, double g) { return g; });
}
Tensor sub(const Tensor& a, const Tensor& b) {
  // The derivative of x - y with respect to y is -1, so the second operand's gradient is -g.
  return binary(
      a, b, "sub", [](double x, double y) { return x - y; }, [](double, double, double g) { return g; },
      [](double, double, double g) { return -g; });
}
Tensor mul(const Tensor& a, const Tensor& b) {
  // Each operand's gradient is g times the other operand. For example, x = 3, y = 4 and g = 1 give
  // 4 for x and 3 for y.
  return binary(
      a, b, "mul", [](double x, double y) { return x * y; }, [](double, double y, double g) { return g * y; },
      [](double x, double, double g) { return g * x; });
}
Tensor div(const Tensor& a, const Tensor& b) {
  // The partials of x / y are 1 / y and -x / y². For example, x = 6, y = 2 and g = 1 give 0.5 for
  // x and -1.5 for y.
  return binary(
      a, b, "div", [](double x, double y) { return x / y; }, [](double, double y, double g) { return g / y; },
      [](double x, double y, double g) { return (-g * x) / (y * y); });
}

// The scalar forms go through unary. Its gradient lambda gets (x, y, g), where y is the forward
// output, and the scalar is captured by value.
Tensor add(const Tensor& a, double s) {
  return unary(a, [s](double x) { return x + s; }, [](double, double, double g) { return g; });
}
Tensor sub(const Tensor& a, double s) {
  return unary(a, [s](double x) { return x - s; }, [](double, double, double g) { return g; });
}
// The derivative of s - x with respect to x is -1 for any s.
Tensor rsub(double s, const Tensor& a) {
  return unary(a, [s](double x) { return s - x; }, [](double, double, double g) { return -g; });
}
Tensor mul(const Tensor& a, double s) {
  // The gradient is scaled by the same s that scaled the value.
  return unary(a, [s](double x) { return x * s; }, [s](double, double, double g) { return g * s; });
}
Tensor div(const Tensor& a, double s) {
  return unary(a, [s](double x) { return x / s; }, [s](double, double, double g) { return g / s; });
}
// The derivative of s / x is -s / x², computed from the input x rather than the output.
Tensor rdiv(double s, const Tensor& a) {
  return unary(a, [s](double x) { return s / x; }, [s](double x, double, double g) { return (-g * s) / (x * x); });
}
Tensor neg(const Tensor& a) {
  return unary(a, [](double x) { return -x; }, [](double, double, double g) { return -g; });
}

namespace {

// sin and cos are computed together (the maths layer's sincos; sin(d) and cos(d) of the tensor
// library always carry its bits). The pair of the latest input on this thread is remembered, so that sin(d) followed by cos(d) (or the
// reverse) evaluates the pair once; each op's backward reads its partner from the pair.
struct SinCosMemo {
  // A weak reference, so the memo never keeps an input buffer alive. Once that buffer is freed,
  // lock() yields null.
  std::weak_ptr<const double[]> input;
  // The element count of the remembered input, checked alongside the storage pointer.
  std::size_t n = 0;
  // These arrays are shared with result tensors and backward closures. The memo holds them alive
  // until this thread next computes sin or cos of a different input.
  std::shared_ptr<const double[]> sin_vals, cos_vals;
};
// The memo is per-thread, so it needs no locking, and a pair computed on one thread is never
// reused on another.
thread_local SinCosMemo t_sincos;

// want_sin selects which array of the pair is returned. The other array serves as the derivative
// factor in backward.
Tensor sin_or_cos(const Tensor& a, bool want_sin) {
  const std::size_t n = a.numel();
  std::shared_ptr<const double[]> sv, cv;
  SinCosMemo& memo = t_sincos;
  // A hit needs a nonempty input, the same count and the very same storage object, compared by
  // pointer rather than by value. For example, sin(t) followed by cos(t) reuses both arrays, while
  // cos of a copy of t recomputes them.
  if (n > 0 && memo.n == n && memo.input.lock() == a.storage()) {
    sv = memo.sin_vals;
    cv = memo.cos_vals;
  } else {
    // This check is reached only on a miss. A memo hit returns the remembered pair even inside a
    // stopped forward scope.
    if (skipped_in_stopped_forward(0)) return skipped_result(a.shape());
    auto s1 = alloc_values(n), c1 = alloc_values(n);
    const double* x = a.data();
    double* ps = s1.get();
    double* pc = c1.get();
    // One sincos call fills both sin and cos for the range [b, e). The guard skips empty ranges.
    auto values = [&](std::size_t b, std::size_t e) {
      if (e > b) maths::sincos({x + b, e - b}, {ps + b, e - b}, {pc + b, e - b});
    };
    // A stopped scope's zeros are not kept in the memo.
    if (!forward_elements([&](InterruptCounter& stop) { return detail::parallel_elements_asking(n, stop, values, kArrayFunctionWork); },
                          [&] { parallel_elements(n, values); }))
      return skipped_result(a.shape());
    // The arrays become pointers to const before they are shared, so no later holder can write
    // into the remembered values.
    sv = std::move(s1);
    cv = std::move(c1);
    // From here the memo refers to this input, and the previous pair is released from the memo.
    memo.input = a.storage();
    memo.n = n;
    memo.sin_vals = sv;
    memo.cos_vals = cv;
  }
  std::shared_ptr<const double[]> result = want_sin ? sv : cv;
  // Without a graph, the memo's own array is handed to the result, so the output shares storage
  // with the memo.
  if (!needs_graph({&a})) return Tensor(a.shape(), std::move(result));
  // The derivative factor is cos for sin and sin for cos, negated in grad for cos. Capturing d by
  // value keeps it alive after the memo moves on.
  std::shared_ptr<const double[]> d = want_sin ? cv : sv;
  std::vector<std::shared_ptr<Node>> in{a.node()};
  // Backward adds into gin[0] rather than assigning, so gradients from several uses of a
  // accumulate.
  auto fn = [d, n, want_sin](const double* g, double* const* gin) {
    const double* dd = d.get();
    double* ga = gin[0];
    auto grad = [&](std::size_t b, std::size_t e) {
      if (want_sin)
        for (std::size_t i = b; i < e; ++i) ga[i] += g[i] * dd[i];  // d sin = cos
      else
        for (std::size_t i = b; i < e; ++i) ga[i] += g[i] * -dd[i];  // d cos = -sin
    };
    // Each index i is written only by the range that contains it, whether the pass runs
    // interruptibly or plainly in parallel.
    backward_elements([&](InterruptCounter& stop) { return detail::parallel_elements_asking(n, stop, grad); },
                      [&] { parallel_elements(n, grad); });
  };
  // The node gets n, the single input node and the closure.
  auto node = std::make_shared<FnNode<decltype(fn)>>(n, std::move(in), std::move(fn));
  return Tensor(a.shape(), std::move(result), std::move(node));
}

}  // namespace

Tensor sin(const Tensor& a) { return sin_or_cos(a, true); }
Tensor cos(const Tensor& a) { return sin_or_cos(a, false); }
// The backward uses the output y: d tanh = 1 - tanh². For example, y = 0.5 gives a factor of 0.75.
Tensor tanh(const Tensor& a) {
  return unary_blocks(
      a, [](const double* x, double* y, std::size_t len) { maths::tanh({x, len}, {y, len}); },
      [](const double*, const double* y, const double* g, double* ga, std::size_t len) {
        for (std::size_t j = 0; j < len; ++j) ga[j] += g[j] * (1.0 - y[j] * y[j]);
      });
}
Tensor exp(const Tensor& a) {
  return unary_blocks(
      a, [](const double* x, double* y, std::size_t len) { maths::exp({x, len}, {y, len}); },
      [](const double*, const double* y, const double* g, double* ga, std::size_t len) {
        // The derivative of exp is its own output, so the input x is not read.
        for (std::size_t j = 0; j < len; ++j) ga[j] += g[j] * y[j];
      });
}
Tensor log(const Tensor& a) {
  return unary_blocks(
      a, [](const double* x, double* y, std::size_t len) { maths::log({x, len}, {y, len}); },
      [](const double* x, const double*, const double* g, double* ga, std::size_t len) {
        // The derivative is g / x, read from the input. At x = 0 it divides by zero.
        for (std::size_t j = 0; j < len; ++j) ga[j] += g[j] / x[j];
      });
}
Tensor erf(const Tensor& a) {
  constexpr double k = 1.1283791670955126;  // 2 / sqrt(pi)
  return unary_blocks(
      a, [](const double* x, double* y, std::size_t len) { maths::erf({x, len}, {y, len}); },
      [](const double* x, const double*, const double* g, double* ga, std::size_t len) {
        // Works in chunks so that exp(-x²) can be evaluated in bulk on a stack buffer. It relies
        // on each chunk length m fitting kScratchBlock.
        for_scratch_blocks(len, [&](std::size_t b, std::size_t m) {
          double e[kScratchBlock];
          for (std::size_t j = 0; j < m; ++j) e[j] = -(x[b + j] * x[b + j]);
          maths::exp({e, m}, {e, m});
          // d erf / dx = k · exp(-x²). At x = 0 the factor is k ≈ 1.128.
          for (std::size_t j = 0; j < m; ++j) ga[b + j] += g[b + j] * (k * e[j]);
        });
      });
}
Tensor sqrt(const Tensor& a) {
  // Uses the output: d √x = 1 / (2√x). For example, x = 4 gives y = 2 and a factor of 0.25.
  return unary(a, [](double x) { return std::sqrt(x); }, [](double, double y, double g) { return g / (2.0 * y); });
}
Tensor rsqrt(const Tensor& a) {
  // d x^(-1/2) = -0.5 · x^(-3/2) = -0.5 · y³. For example, x = 4 gives y = 0.5 and a factor of
  // -0.0625.
  return unary(a, [](double x) { return 1.0 / std::sqrt(x); },
               [](double, double y, double g) { return (-0.5 * g) * ((y * y) * y); });
}
Tensor softplus(const Tensor& a) {
  return unary_blocks(
      a,
      [](const double* x, double* y, std::size_t len) {
        // Computes log(1 + exp(x)) chunk by chunk, reusing y as the buffer for log.
        for_scratch_blocks(len, [&](std::size_t b, std::size_t m) {
          double e[kScratchBlock];
          maths::exp({x + b, m}, {e, m});
          // Where exp overflowed, y is set to 1 so that log gives 0 instead of infinity. That slot
          // is then overwritten with x in the last loop.
          for (std::size_t j = 0; j < m; ++j) y[b + j] = std::isinf(e[j]) ? 1.0 : e[j] + 1.0;
          maths::log({y + b, m}, {y + b, m});
          for (std::size_t j = 0; j < m; ++j)
            if (std::isinf(e[j])) y[b + j] = x[b + j];  // exp overflows: log(exp(x) + 1) is x
        });
      },
      [](const double* x, const double*, const double* g, double* ga, std::size_t len) {
        for_scratch_blocks(len, [&](std::size_t b, std::size_t m) {
          double e[kScratchBlock];
          maths::exp({x + b, m}, {e, m});
          // The derivative is e / (e + 1). When e is infinite that ratio would be NaN, so its
          // limit 1 is used and g passes through.
          for (std::size_t j = 0; j < m; ++j)
            ga[b + j] += std::isinf(e[j]) ? g[b + j] : g[b + j] * (e[j] / (e[j] + 1.0));
        });
      });
}
Tensor pow(const Tensor& a, double e) {
  // With e = 0 the gradient is forced to 0. This avoids 0 · pow(0, -1), which is NaN, at x = 0.
  return unary(a, [e](double x) { return std::pow(x, e); },
               [e](double x, double, double g) { return e == 0.0 ? 0.0 : g * (e * std::pow(x, e - 1.0)); });
}
Tensor abs(const Tensor& a) {
  // The gradient is g times the sign of x. At x = 0 or a NaN x it is g · 0.0, which is zero only
  // for finite g.
  return unary(a, [](double x) { return std::fabs(x); },
               [](double x, double, double g) { return x > 0.0 ? g : (x < 0.0 ? -g : g * 0.0); });
}
Tensor clamp(const Tensor& a, double lo, double hi) {
  // The gradient passes when x lies within [lo, hi], bounds included. For a NaN x the forward
  // returns x unchanged and the gradient is 0.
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
  // x != x detects NaN, which passes through unchanged; any other value that is not positive
  // becomes 0. The gradient at exactly 0 is 0.
  return unary(a, [](double x) { return x > 0.0 ? x : (x != x ? x : 0.0); },
               [](double x, double, double g) { return x > 0.0 ? g : 0.0; });
}
Tensor gelu(const Tensor& a) {
  constexpr double kSqrt2 = 1.4142135623730951;
  constexpr double kInvSqrt2Pi = 0.3989422804014327;  // 1 / sqrt(2 pi)
  return unary_blocks(
      a,
      [](const double* x, double* y, std::size_t len) {
        // Computes x · Φ(x) with Φ(x) = 0.5 · (1 + erf(x / √2)). The erf is evaluated in place in
        // y.
        for (std::size_t j = 0; j < len; ++j) y[j] = x[j] / kSqrt2;
        maths::erf({y, len}, {y, len});
        for (std::size_t j = 0; j < len; ++j) y[j] = (x[j] * 0.5) * (1.0 + y[j]);
      },
      [](const double* x, const double*, const double* g, double* ga, std::size_t len) {
        for_scratch_blocks(len, [&](std::size_t b, std::size_t m) {
          double cdf[kScratchBlock], pdf[kScratchBlock];
          for (std::size_t j = 0; j < m; ++j) {
            cdf[j] = x[b + j] / kSqrt2;
            pdf[j] = -0.5 * x[b + j] * x[b + j];
          }
          maths::erf({cdf, m}, {cdf, m});
          maths::exp({pdf, m}, {pdf, m});
          for (std::size_t j = 0; j < m; ++j) {
            const double c = 0.5 * (1.0 + cdf[j]);
            const double p = pdf[j] * kInvSqrt2Pi;
            // The derivative is Φ(x) + x · φ(x), with φ the normal density. At x = 0 it is 0.5.
            ga[b + j] += g[b + j] * (c + x[b + j] * p);
          }
        });
      });
}
Tensor sigmoid(const Tensor& a) {
  // The backward uses the output: s · (1 - s). At s = 0.5 the factor is 0.25.
  return unary_blocks(
      a, [](const double* x, double* y, std::size_t len) { maths::logistic_f32({x, len}, {y, len}); },
      [](const double*, const double* s, const double* g, double* ga, std::size_t len) {
        for (std::size_t j = 0; j < len; ++j) ga[j] += g[j] * (s[j] * (1.0 - s[j]));
      });
}
Tensor remainder(const Tensor& a, double m) {
  // Adding m and taking fmod again moves negative remainders into [0, m) for positive m. For
  // example, x = -1, m = 3: fmod gives -1, plus 3 is 2, and fmod gives 2. The gradient is g
  // everywhere.
  return unary(a, [m](double x) { return std::fmod(std::fmod(x, m) + m, m); }, [](double, double, double g) { return g; });
}
// Maps angles into [0, 2π).
Tensor wrap_phase(const Tensor& a) { return remainder(a, kTwoPi); }

Tensor maximum(const Tensor& a, const Tensor& b) {
  // A NaN in either operand wins, with x checked first. On a tie the gradient is split in half: x
  // = y = 2 with g = 1 gives 0.5 to each.
  return binary(
      a, b, "maximum", [](double x, double y) { return x != x ? x : (y != y ? y : (x >= y ? x : y)); },
      [](double x, double y, double g) { return x == y ? g * 0.5 : (x < y ? 0.0 : g); },
      [](double x, double y, double g) { return x == y ? g * 0.5 : (x > y ? 0.0 : g); });
}
Tensor minimum(const Tensor& a, const Tensor& b) {
  // This mirrors maximum, with the comparisons reversed.
  return binary(
      a, b, "minimum", [](double x, double y) { return x != x ? x : (y != y ? y : (x <= y ? x : y)); },
      [](double x, double y, double g) { return x == y ? g * 0.5 : (x > y ? 0.0 : g); },
      [](double x, double y, double g) { return x == y ? g * 0.5 : (x < y ? 0.0 : g); });
}

Tensor where(const BoolTensor& condition, const Tensor& a, const Tensor& b) {
  // The output shape broadcasts the condition with a, then the result with b. For example, (3,1),
  // (1,4) and (4) give (3,4).
  const Shape out = broadcast_plan(broadcast_plan(condition.shape(), a.shape(), "where").out, b.shape(), "where").out;
  // Operands broadcast by `expand` (its backward sums the gradient back to the operand's shape).
  const Tensor x = a.shape() == out ? a : expand(a, out);
  // An operand that already has the output shape is used as it is, with no copy and no extra node.
  const Tensor y = b.shape() == out ? b : expand(b, out);
  const std::size_t n = shape_numel(out);
  if (skipped_in_stopped_forward(0)) return skipped_result(out);
  // The mask is held in a shared_ptr so the backward closure can still read it after where
  // returns.
  auto mask = std::make_shared<std::vector<std::uint8_t>>(n);
  // The mask, the values and the gradients in pieces that ask the interrupt probe inside a
  // stoppable forward scope or an interruptible backward pass; each element is its own.
  {
    const std::uint8_t* c = condition.data();
    std::uint8_t* m = mask->data();
    // Maps the condition onto the output shape. The copy reads c at the run stride sc.
    const Plan pc = broadcast_plan(condition.shape(), out, "where");
    auto copy = [&](std::size_t i, std::size_t ic, std::size_t, std::size_t len, std::size_t sc, std::size_t) {
      for (std::size_t j = 0; j < len; ++j) m[i + j] = c[ic + j * sc];
    };
    if (!forward_elements([&](InterruptCounter& stop) { return plan_runs_asking(pc, false, stop, copy); },
                          [&] { plan_runs(pc, copy); }))
      return skipped_result(out);
  }
  auto buf = alloc_values(n);
  const double* xv = x.data();
  const double* yv = y.data();
  const std::uint8_t* m = mask->data();
  double* o = buf.get();
  // x and y both have the output shape, so one flat index i serves all three arrays.
  auto pick = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) o[i] = m[i] ? xv[i] : yv[i];
  };
  if (!forward_elements([&](InterruptCounter& stop) { return detail::parallel_elements_asking(n, stop, pick, kUnaryWork); },
                        [&] { parallel_elements(n, pick); }))
    return skipped_result(out);
  // The backward sends g to x where the mask is set and to y elsewhere. A null gin entry means
  // that operand takes no gradient.
  return make_result(out, std::move(buf), {&x, &y}, [mask, n](const double* g, double* const* gin) {
    const std::uint8_t* m = mask->data();
    auto grad = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        if (m[i]) {
          if (gin[0]) gin[0][i] += g[i];
        } else if (gin[1]) {
          gin[1][i] += g[i];
        }
      }
    };
    backward_elements([&](InterruptCounter& stop) { return detail::parallel_elements_asking(n, stop, grad, kUnaryWork); },
                      [&] { parallel_elements(n, grad); });
  });
}

namespace {

// No graph node is built, so a comparison passes no gradient. The result holds one byte per
// element, 1 or 0.
template <class Pred>
BoolTensor compare(const Tensor& a, const Tensor& b, const char* name, Pred pred) {
  const Plan p = broadcast_plan(a.shape(), b.shape(), name);
  std::vector<std::uint8_t> v(shape_numel(p.out));
  const double* x = a.data();
  const double* y = b.data();
  // plan_loop supplies the output index and each operand's flat index.
  plan_loop(p, [&](std::size_t i, std::size_t ia, std::size_t ib) { v[i] = pred(x[ia], y[ib]) ? 1 : 0; });
  return BoolTensor::from_vec(p.out, std::move(v));
}

}  // namespace

// A NaN compares false in every predicate except ne.
BoolTensor eq(const Tensor& a, const Tensor& b) { return compare(a, b, "eq", [](double x, double y) { return x == y; }); }
BoolTensor ne(const Tensor& a, const Tensor& b) { return compare(a, b, "ne", [](double x, double y) { return x != y; }); }
BoolTensor lt(const Tensor& a, const Tensor& b) { return compare(a, b, "lt", [](double x, double y) { return x < y; }); }
BoolTensor le(const Tensor& a, const Tensor& b) { return compare(a, b, "le", [](double x, double y) { return x <= y; }); }
BoolTensor gt(const Tensor& a, const Tensor& b) { return compare(a, b, "gt", [](double x, double y) { return x > y; }); }
BoolTensor ge(const Tensor& a, const Tensor& b) { return compare(a, b, "ge", [](double x, double y) { return x >= y; }); }

// No broadcasting: the mask takes a's shape and tests exact equality with s.
BoolTensor eq(const Tensor& a, double s) {
  std::vector<std::uint8_t> v(a.numel());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = a.data()[i] == s ? 1 : 0;
  return BoolTensor::from_vec(a.shape(), std::move(v));
}

Tensor masked_fill(const Tensor& a, const BoolTensor& mask, double value) {
  // The mask may broadcast up to a's shape but must not grow it. For example, a of shape (2,3)
  // accepts a mask of (3) but panics on (4,2,3).
  Plan p = broadcast_plan(a.shape(), mask.shape(), "masked_fill");
  if (p.out != a.shape())
    panic("masked_fill: mask of shape " + shape_text(mask.shape()) + " does not broadcast to " + shape_text(a.shape()));
  const std::size_t n = a.numel();
  if (skipped_in_stopped_forward(0)) return skipped_result(a.shape());
  auto out = alloc_values(n);
  const double* x = a.data();
  const std::uint8_t* m = mask.data();
  // In order, in runs that ask the interrupt probe inside a stoppable forward scope or an
  // interruptible backward pass.
  auto fill = [&](std::size_t i, std::size_t ia, std::size_t im, std::size_t len, std::size_t sa, std::size_t sm) {
    for (std::size_t j = 0; j < len; ++j) out[i + j] = m[im + j * sm] ? value : x[ia + j * sa];
  };
  if (!forward_elements([&](InterruptCounter& stop) { return plan_runs_asking(p, false, stop, fill); },
                        [&] { plan_runs(p, fill); }))
    return skipped_result(a.shape());
  // The closure keeps the plan and the mask tensor.
  return make_result(a.shape(), std::move(out), {&a}, [p = std::move(p), mask](const double* g, double* const* gin) {
    const std::uint8_t* m = mask.data();
    auto add = [&](std::size_t i, std::size_t ia, std::size_t im, std::size_t len, std::size_t sa, std::size_t sm) {
      for (std::size_t j = 0; j < len; ++j)
        if (!m[im + j * sm]) gin[0][ia + j * sa] += g[i + j];
    };
    backward_elements([&](InterruptCounter& stop) { return plan_runs_asking(p, false, stop, add); },
                      [&] { plan_runs(p, add); });
  });
}

Tensor expand(const Tensor& a, const Shape& shape) {
  // For example, (3,1) can expand to (3,4), while (3,2) cannot.
  Plan p = broadcast_plan(a.shape(), shape, "expand");
  if (p.out != shape) panic("expand: shape " + shape_text(a.shape()) + " does not broadcast to " + shape_text(shape));
  if (skipped_in_stopped_forward(0)) return skipped_result(shape);
  auto out = alloc_values(shape_numel(shape));
  const double* x = a.data();
  // In order, in runs that ask the interrupt probe inside a stoppable forward scope or an
  // interruptible backward pass.
  auto copy = [&](std::size_t i, std::size_t ia, std::size_t, std::size_t len, std::size_t sa, std::size_t) {
    for (std::size_t j = 0; j < len; ++j) out[i + j] = x[ia + j * sa];
  };
  if (!forward_elements([&](InterruptCounter& stop) { return plan_runs_asking(p, false, stop, copy); },
                        [&] { plan_runs(p, copy); }))
    return skipped_result(shape);
  // Every output position copied from the same source element adds its gradient there. Expanding
  // (3,1) to (3,4) gives each source element the sum of its row's four gradients.
  return make_result(shape, std::move(out), {&a}, [p = std::move(p)](const double* g, double* const* gin) {
    auto add = [&](std::size_t i, std::size_t ia, std::size_t, std::size_t len, std::size_t sa, std::size_t) {
      for (std::size_t j = 0; j < len; ++j) gin[0][ia + j * sa] += g[i + j];
    };
    backward_elements([&](InterruptCounter& stop) { return plan_runs_asking(p, false, stop, add); },
                      [&] { plan_runs(p, add); });
  });
}
// ---- dropout -----------------------------------------------------------------------------------

Tensor dropout(const Tensor& a, double p, bool training) {
  // Returns a itself, with no copy and no node, outside training or when p is 0.
  if (p == 0.0 || !training) return a;
  // Rejects p ≥ 1 and NaN. At p = 1, keep would be 0 and the scale 1 / keep infinite.
  if (!(p > 0.0 && p < 1.0)) panic("dropout: probability must lie in [0, 1)");
  const double keep = 1.0 - p;
  std::vector<double> mask(a.numel());
  // The top 53 bits times 2^-53 give a uniform double in [0, 1). An element is kept below keep, so
  // p = 0.25 keeps about three quarters of the elements.
  for (double& m : mask) m = (static_cast<double>(random_u64() >> 11) * 0x1p-53) < keep ? 1.0 : 0.0;
  // Kept values are scaled by 1 / keep so the mean is unchanged. The gradient reaches a through
  // both muls: zero where dropped, scaled by 1 / keep elsewhere.
  return mul(mul(a, Tensor::from_vec(a.shape(), std::move(mask))), 1.0 / keep);
}

}  // namespace velk::ad
