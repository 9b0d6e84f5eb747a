// Float64 tensors with reverse-mode automatic differentiation (CPU, row-major).
//
// Usage:
//   using namespace velk::ad;
//   Tensor w = Tensor::leaf({3, 2}, {...});          // gradient leaf
//   Tensor x = Tensor::from_vec({4, 3}, {...});      // constant (no gradient)
//   Tensor y = sum(tanh(matmul(x, w)) * 2.0);        // graph recorded while building
//   Gradients g = backward(y);                       // y must hold one element
//   std::optional<Tensor> gw = g.get(w);             // nullopt: no gradient recorded
//   Tensor v = y.detach();                           // plain value, no graph
//   { NoGrad off; Tensor z = tanh(w); }              // nothing recorded inside the scope
//
// Model:
// - A Tensor is a cheap handle: shape + shared immutable storage + an optional graph node.
//   Copies share storage and node ("clone"); no operation ever writes into an existing tensor.
// - A tensor that carries a node tracks gradients (the training kind); a tensor without a node
//   is a plain value (the inner kind: exports, gradient read-outs, evaluation copies). `detach`
//   turns the former into the latter; `NoGrad` turns recording off for a scope on this thread.
// - The graph is recorded per forward pass and is never consumed: `backward` may be called any
//   number of times on the same root with equal results. Gradients are returned by `backward`,
//   never stored on the leaves. A leaf used several times accumulates within one pass.
// - A leaf is reported by `Gradients::get` only when it is reachable from the root along
//   differentiable edges; a leaf reached only through a multiplication by zero gets a zero.
// - Ranks 0 to 8 are accepted (the system uses 1 to 4); zero-size dimensions are allowed. A shape
//   whose element count does not fit in size_t throws std::length_error (MemoryError in Python).
// - Element-wise binary ops broadcast as NumPy does; gradients are sum-reduced back to the
//   operand's shape.
// - Summation order: every reduction accumulates sequentially from 0.0 in row-major order of
//   the reduced elements (for an axis reduction: index 0, 1, 2, ... along the axis). Matrix
//   products use Eigen's product kernels (no OpenMP; deterministic for a given build); large
//   products are split over threads by output-row blocks aligned to the kernel's row groups,
//   which gives the bits of the single call. Large element-wise work, axis sums and softmax also
//   run on several threads with bit-identical results (`set_parallel(false)` turns this off).
// - float64 transcendentals (sin, cos, tanh, exp, log, erf, and those inside gelu, softplus,
//   softmax, log_softmax and logsumexp) come from the maths layer (base/maths.hpp): the same bits
//   on every x86-64 processor. sin and cos are evaluated together by its sincos (whose bits may
//   differ from separate sin and cos calls in the last place); the pair of the latest input is
//   kept per thread, so sin(d) and cos(d) of one tensor cost one pass. pow is the C library's.
// - Shape violations are invariant violations: they throw velk::Panic with a message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"

namespace velk::ad {

using Shape = std::vector<std::size_t>;

inline constexpr double kTwoPi = 6.283185307179586;

// The element count; throws std::length_error when the product overflows.
std::size_t shape_numel(const Shape& s);
std::string shape_text(const Shape& s);  // "[2, 3]"

class Node;  // graph node (opaque; see graph.hpp for implementers of new ops)

class Tensor {
 public:
  Tensor();  // an empty constant of shape [0]

  // Constants (no gradient). `values.size()` must equal the product of `shape`.
  static Tensor from_vec(Shape shape, std::vector<double> values);
  static Tensor from_span(Shape shape, std::span<const double> values);
  static Tensor zeros(Shape shape);
  static Tensor ones(Shape shape);
  static Tensor full(Shape shape, double value);
  static Tensor scalar(double value);  // shape [1]
  static Tensor eye(std::size_t n);    // [n, n] identity
  // A fresh gradient leaf.
  static Tensor leaf(Shape shape, std::vector<double> values);

  const Shape& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  std::size_t dim(int axis) const;  // negative axes count from the end
  std::size_t numel() const { return numel_; }

  const double* data() const { return data_.get(); }
  std::span<const double> values() const { return {data_.get(), numel_}; }
  std::vector<double> to_vec() const { return {data_.get(), data_.get() + numel_}; }
  double item() const;                                // exactly one element
  double at(std::initializer_list<std::size_t> index) const;

  // Gradient tracking.
  bool requires_grad() const { return node_ != nullptr; }
  bool is_leaf() const;
  Tensor detach() const;        // same storage, no graph (a plain value)
  Tensor require_grad() const;  // a fresh leaf sharing this tensor's storage

  // Internal: build from parts (used by ops and by graph.hpp).
  Tensor(Shape shape, std::shared_ptr<const double[]> data, std::shared_ptr<Node> node = nullptr);
  const std::shared_ptr<Node>& node() const { return node_; }
  const std::shared_ptr<const double[]>& storage() const { return data_; }

 private:
  Shape shape_;
  std::size_t numel_ = 0;
  std::shared_ptr<const double[]> data_;
  std::shared_ptr<Node> node_;
};

// The two uses of the one tensor type: values that track gradients (parameters, forward passes,
// losses) and plain values (exports, gradient read-outs, evaluation copies). A plain value is a
// Tensor without a graph node: `detach()`, anything computed under NoGrad, or any constant.
using TrainTensor = Tensor;
using InnerTensor = Tensor;

// Signed 64-bit integer tensor (indices); never tracks gradients.
class IntTensor {
 public:
  IntTensor();
  static IntTensor from_vec(Shape shape, std::vector<std::int64_t> values);
  static IntTensor arange(std::size_t n);  // [n]: 0, 1, ..., n-1
  static IntTensor full(Shape shape, std::int64_t value);
  const Shape& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  std::size_t dim(int axis) const;
  std::size_t numel() const { return numel_; }
  const std::int64_t* data() const { return data_.get(); }
  std::span<const std::int64_t> values() const { return {data_.get(), numel_}; }
  std::vector<std::int64_t> to_vec() const { return {data_.get(), data_.get() + numel_}; }
  std::int64_t at(std::initializer_list<std::size_t> index) const;
  IntTensor reshape(Shape shape) const;  // shares storage
  Tensor to_float() const;               // constant float64 copy

 private:
  Shape shape_;
  std::size_t numel_ = 0;
  std::shared_ptr<const std::int64_t[]> data_;
};

// Boolean mask (one byte per element, 0 or 1); never tracks gradients.
class BoolTensor {
 public:
  BoolTensor();
  static BoolTensor from_vec(Shape shape, std::vector<std::uint8_t> values);
  const Shape& shape() const { return shape_; }
  std::size_t numel() const { return numel_; }
  const std::uint8_t* data() const { return data_.get(); }
  std::span<const std::uint8_t> values() const { return {data_.get(), numel_}; }
  BoolTensor reshape(Shape shape) const;  // shares storage

 private:
  Shape shape_;
  std::size_t numel_ = 0;
  std::shared_ptr<const std::uint8_t[]> data_;
};

// ---- graph control -------------------------------------------------------------------------

// While alive, no operation on this thread records a graph (results are plain values).
class NoGrad {
 public:
  NoGrad();
  ~NoGrad();
  NoGrad(const NoGrad&) = delete;
  NoGrad& operator=(const NoGrad&) = delete;

 private:
  bool previous_;
};
bool grad_enabled();

// The result of one backward pass: gradients of the leaves reachable from the root.
class Gradients {
 public:
  // The leaf's gradient (a plain value of the leaf's shape), or nullopt when the backward pass
  // recorded none (the leaf does not reach the root, or `leaf` tracks no gradient).
  std::optional<Tensor> get(const Tensor& leaf) const;
  bool contains(const Tensor& leaf) const;
  // The gradient, or zeros of the leaf's shape when none was recorded.
  Tensor get_or_zeros(const Tensor& leaf) const;
  std::size_t size() const { return grads_.size(); }

  // Internal.
  void put(std::shared_ptr<Node> leaf, Tensor grad);

 private:
  std::unordered_map<const Node*, std::pair<std::shared_ptr<Node>, Tensor>> grads_;
};

// Backward pass from a one-element root (seed gradient 1.0).
Gradients backward(const Tensor& root);
// Backward pass with an explicit output gradient of the root's shape (a vector-Jacobian product).
Gradients backward(const Tensor& root, const Tensor& grad_output);

// The same passes asking the interrupt probe (base/interrupt.hpp) as they go: between nodes, by
// each node's size, and inside the long backward rules that ask backward_may_stop. nullopt when
// the probe said stop (whatever was computed is dropped); otherwise the bits of `backward`.
std::optional<Gradients> backward_interruptible(const Tensor& root);
std::optional<Gradients> backward_interruptible(const Tensor& root, const Tensor& grad_output);

// For the backward rule of a long operation: whether the pass running it on this thread is an
// interruptible one. Only then may the rule ask the probe itself and, when it says stop, return
// early after calling stop_backward (the pass then ends without a result).
bool backward_may_stop();
void stop_backward();

// While alive, the matrix products on this thread ask the interrupt probe as they go, through
// the scope's one counter (by their multiply-adds, in pieces; see base/gemm.hpp), and the
// element-wise operations count their elements on it before they run. Once the probe says stop
// the scope is stopped: the product in progress ends early and it and every later product or
// element-wise operation in the scope return zeros of their shape without computing, so the rest
// of the pass costs little; the caller checks `stopped()` at the end and drops what the pass
// made. While not
// stopped, every result has the bits it has outside the scope. A backward pass run inside the
// scope runs outside it (an interruptible one asks on its own). A nested scope that stops stops
// the enclosing one too.
//
//   { StoppableForward stop; Tensor y = model(x); if (stop.stopped()) return interrupted; }
class StoppableForward {
 public:
  StoppableForward();
  ~StoppableForward();
  StoppableForward(const StoppableForward&) = delete;
  StoppableForward& operator=(const StoppableForward&) = delete;

  bool stopped() const { return stopped_; }

  // Internal (for the operations): the scope active on this thread, if any; its counter; marks
  // it stopped.
  static StoppableForward* current();
  InterruptCounter& counter() { return counter_; }
  void stop() { stopped_ = true; }
  // Zeros of the shape for an operation skipped after the stop: views of one read-only zero block
  // the scope keeps, grown as needed from pages the system hands out zeroed and untouched, so a
  // skipped operation of any size costs almost nothing. Throws InterruptedUnwind
  // (base/interrupt.hpp) when the system refuses the block.
  Tensor skipped(Shape shape);

 private:
  InterruptCounter counter_;
  bool stopped_ = false;
  StoppableForward* previous_;
  std::shared_ptr<const double[]> zeros_;
  std::size_t zeros_size_ = 0;
};
// Whether a stoppable forward scope on this thread has stopped: a hand-written loop over the
// values of a pass then skips its work (its result is dropped).
bool forward_stopped();

// ---- element-wise (NumPy broadcasting for binary ops) ----------------------------------------

Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor div(const Tensor& a, const Tensor& b);
Tensor add(const Tensor& a, double s);   // a + s
Tensor sub(const Tensor& a, double s);   // a - s
Tensor rsub(double s, const Tensor& a);  // s - a
Tensor mul(const Tensor& a, double s);   // a * s
Tensor div(const Tensor& a, double s);   // a / s (a true division)
Tensor rdiv(double s, const Tensor& a);  // s / a
Tensor neg(const Tensor& a);

inline Tensor operator+(const Tensor& a, const Tensor& b) { return add(a, b); }
inline Tensor operator-(const Tensor& a, const Tensor& b) { return sub(a, b); }
inline Tensor operator*(const Tensor& a, const Tensor& b) { return mul(a, b); }
inline Tensor operator/(const Tensor& a, const Tensor& b) { return div(a, b); }
inline Tensor operator+(const Tensor& a, double s) { return add(a, s); }
inline Tensor operator-(const Tensor& a, double s) { return sub(a, s); }
inline Tensor operator*(const Tensor& a, double s) { return mul(a, s); }
inline Tensor operator/(const Tensor& a, double s) { return div(a, s); }
inline Tensor operator+(double s, const Tensor& a) { return add(a, s); }  // computed as a + s
inline Tensor operator-(double s, const Tensor& a) { return rsub(s, a); }
inline Tensor operator*(double s, const Tensor& a) { return mul(a, s); }  // computed as a * s
inline Tensor operator/(double s, const Tensor& a) { return rdiv(s, a); }
inline Tensor operator-(const Tensor& a) { return neg(a); }

Tensor sin(const Tensor& a);
Tensor cos(const Tensor& a);
Tensor tanh(const Tensor& a);
Tensor exp(const Tensor& a);
Tensor log(const Tensor& a);
Tensor erf(const Tensor& a);
Tensor sqrt(const Tensor& a);
Tensor rsqrt(const Tensor& a);                    // 1 / sqrt(x); gradient -0.5 * y^3
// log(exp(x) + 1) wherever exp(x) is finite (those very bits), x beyond; gradient
// e / (e + 1) with e = exp(x), and 1 where exp(x) overflows.
Tensor softplus(const Tensor& a);
Tensor pow(const Tensor& a, double exponent);     // std::pow per element
Tensor abs(const Tensor& a);                      // gradient sign(x), 0 at 0
Tensor clamp(const Tensor& a, double lo, double hi);  // gradient passes for lo <= x <= hi
Tensor clamp_min(const Tensor& a, double lo);         // gradient passes for x >= lo
Tensor clamp_max(const Tensor& a, double hi);         // gradient passes for x <= hi
Tensor relu(const Tensor& a);                     // max(x, 0); gradient 0 at 0
Tensor gelu(const Tensor& a);                     // (x * 0.5) * (1 + erf(x / sqrt(2)))
// Logistic function in single precision (maths::logistic_f32): x rounded to float32,
// expf(-logf(expf(-x) + 1)) in float32 with the maths layer's float32 exp and log, widened back.
// Gradient s * (1 - s) in float64 from the widened s.
Tensor sigmoid(const Tensor& a);
// Floor-modulo by m: fmod(fmod(x, m) + m, m) (fmod keeps the dividend's sign); gradient 1.
Tensor remainder(const Tensor& a, double m);
// Phase wrap into [0, 2pi): remainder(a, kTwoPi).
Tensor wrap_phase(const Tensor& a);

// Element-wise maximum and minimum of two tensors (broadcast). NaN in either operand gives NaN.
// Gradient as PyTorch's: the larger (smaller) operand takes g, equal operands take g / 2 each.
Tensor maximum(const Tensor& a, const Tensor& b);
Tensor minimum(const Tensor& a, const Tensor& b);
// a where the condition is set, b elsewhere; all three broadcast together. Gradients flow to the
// operand that was picked.
Tensor where(const BoolTensor& condition, const Tensor& a, const Tensor& b);

// Comparisons (IEEE: -0.0 == 0.0; NaN compares unequal to everything, also to itself).
BoolTensor eq(const Tensor& a, double s);  // a == s element-wise
BoolTensor eq(const Tensor& a, const Tensor& b);  // broadcast
BoolTensor ne(const Tensor& a, const Tensor& b);
BoolTensor lt(const Tensor& a, const Tensor& b);
BoolTensor le(const Tensor& a, const Tensor& b);
BoolTensor gt(const Tensor& a, const Tensor& b);
BoolTensor ge(const Tensor& a, const Tensor& b);
// `value` where mask is set (mask broadcast to a's shape), a elsewhere; gradient flows to a only
// where the mask is clear.
Tensor masked_fill(const Tensor& a, const BoolTensor& mask, double value);
// Materialise the broadcast of `a` to `shape` (gradient summed back).
Tensor expand(const Tensor& a, const Shape& shape);

// ---- reductions ------------------------------------------------------------------------------

Tensor sum(const Tensor& a);   // all elements -> [1]
Tensor mean(const Tensor& a);  // sum / numel -> [1]
Tensor sum_dim(const Tensor& a, int axis, bool keepdim = true);
Tensor mean_dim(const Tensor& a, int axis, bool keepdim = true);  // sum_dim / n
// Population variance along an axis: sum((x - mean)^2) / n, mean = mean_dim(x).
Tensor var_dim(const Tensor& a, int axis, bool keepdim = true);
// Maximum along an axis, as a plain value (no graph). NaN propagates.
Tensor max_dim(const Tensor& a, int axis, bool keepdim = true);
Tensor min_dim(const Tensor& a, int axis, bool keepdim = true);
// Index of the first maximum along an axis: a later value replaces the best only when strictly
// greater; a NaN never replaces it and a NaN at index 0 stays.
IntTensor argmax(const Tensor& a, int axis, bool keepdim = false);
// Euclidean norm along an axis: sqrt of the sequential sum of x * x. Gradient x * (g / norm), and 0
// where the norm is 0.
Tensor norm_dim(const Tensor& a, int axis, bool keepdim = true);
// log(sum(exp(x - m))) + m along an axis, m the (detached) maximum, taken as 0 when infinite.
// Gradient g * exp(x - result).
Tensor logsumexp(const Tensor& a, int axis, bool keepdim = true);

// ---- matrix products -------------------------------------------------------------------------

// a [..., m, k] x b [k, n] -> [..., m, n]  (a linear map over the last axis of a), or
// a [..., m, k] x b [..., k, n] with equal leading (batch) dimensions (ranks 3 and 4).
Tensor matmul(const Tensor& a, const Tensor& b);
// a x b^T on the last two axes of b: a [..., m, k], b [n, k] or [..., n, k].
Tensor matmul_nt(const Tensor& a, const Tensor& b);
// a^T x b on the last two axes of a: a [..., k, m], b [..., k, n] (equal batch dimensions).
Tensor matmul_tn(const Tensor& a, const Tensor& b);
// The value of matmul(a, w) (or of matmul_nt(a, w) when `w_transposed`) for a row-major a [rows, k]
// and a rank-2 w, written into c (rows·n values, row-major) without a graph; with `accumulate`
// each element's chain starts from c's own value, as a gradient buffer of the backward pass
// receives the product. Products of few rows keep w's packed form for later calls, as matmul
// does. A hand-written forward or backward pass uses it to give the bits of the recorded one.
// Inside a stoppable forward scope or an interruptible backward pass the product asks the
// interrupt probe as matmul's does; false when it said stop (c is then part-written, and the
// scope or the pass stopped).
bool matmul_into(const double* a, std::size_t rows, const Tensor& w, bool w_transposed, double* c, bool accumulate);

// ---- shape -----------------------------------------------------------------------------------

Tensor reshape(const Tensor& a, Shape shape);  // shares storage
Tensor unsqueeze(const Tensor& a, int axis);
Tensor squeeze(const Tensor& a, int axis);     // the axis must have size 1
Tensor transpose(const Tensor& a, int axis0, int axis1);  // swap two axes (materialised)
// Tile along an axis: [a, b] repeated 2 along axis 0 gives [a, b, a, b].
Tensor repeat(const Tensor& a, int axis, std::size_t times);
Tensor narrow(const Tensor& a, int axis, std::size_t start, std::size_t length);
Tensor cat(const std::vector<Tensor>& parts, int axis);
// Tensors of one shape joined along a new axis (in [-(rank + 1), rank]).
Tensor stack(const std::vector<Tensor>& parts, int axis);
// Consecutive pieces along an axis: of `size` each (the last one shorter when the axis does not
// divide; one empty piece for an empty axis), or of the given sizes (which must add up to the
// axis's length).
std::vector<Tensor> split(const Tensor& a, std::size_t size, int axis);
std::vector<Tensor> split(const Tensor& a, const std::vector<std::size_t>& sizes, int axis);
Tensor identity(const Tensor& a);  // a new node with gradient 1 (and the same storage)
// out[..i.., j, ..k..] = a[..i.., index[..i.., j, ..k..], ..k..] (index has a's rank; its
// other dimensions must not exceed a's). Gradient: scatter-add into a's shape.
Tensor gather(const Tensor& a, int axis, const IntTensor& index);
// Rows (entries along `axis`) picked by a rank-1 index; gradient added back.
Tensor index_select(const Tensor& a, int axis, const IntTensor& index);
// Copy of `base` with base[.., index[..], ..] = src[..] along `axis` (index and src of equal
// shape). Gradient: base gets g with the written places zeroed, src gets gather(g, index).
Tensor scatter(const Tensor& base, int axis, const IntTensor& index, const Tensor& src);
// Integer scatter: copy of `base` with base[.., index[..], ..] = src[..] (inverse permutations).
IntTensor scatter(const IntTensor& base, int axis, const IntTensor& index, const IntTensor& src);
IntTensor gather(const IntTensor& a, int axis, const IntTensor& index);

// ---- sorting (IEEE total order: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN) ---------

// Stable: equal values keep increasing index order, in both directions.
IntTensor argsort(const Tensor& a, int axis = -1, bool descending = false);
Tensor sort(const Tensor& a, int axis = -1, bool descending = false);  // differentiable
// The k largest along an axis, largest first, ties to the lower index.
// Values are differentiable (a gather of a).
std::pair<Tensor, IntTensor> topk(const Tensor& a, std::size_t k, int axis = -1);

// ---- softmax ---------------------------------------------------------------------------------

// m = max along axis (detached); e = exp(x - m); e / sum(e).
Tensor softmax(const Tensor& a, int axis = -1);
// (x - m) - log(sum(exp(x - m))), m detached.
Tensor log_softmax(const Tensor& a, int axis = -1);

// Large element-wise ops, reductions and softmax split their work over threads (results are
// identical to the sequential ones: every output element is computed by one task in the same
// order). `set_parallel(false)` keeps all work on the calling thread (process-wide).
void set_parallel(bool on);

// ---- randomness of the library itself (not seeded by the caller) ------------------------------

// A fresh random 64-bit value from this thread's generator, seeded by the operating system.
std::uint64_t random_u64();
// Dropout: identity (and no draw) when p == 0 or !training; else x * mask / (1 - p) with
// Bernoulli(1 - p) draws from this thread's generator.
Tensor dropout(const Tensor& a, double p, bool training = true);

}  // namespace velk::ad
