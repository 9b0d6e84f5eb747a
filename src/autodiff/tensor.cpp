// Tensor handles, graph control and the backward pass.
#include "autodiff/tensor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <random>
#include <unordered_set>

#include <sys/mman.h>

#include "autodiff/graph.hpp"
#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"

namespace velk::ad {

namespace {

std::atomic<std::uint64_t> g_seq{1};
thread_local bool t_grad_enabled = true;

constexpr std::size_t kMaxRank = 8;

void check_shape(const Shape& s) {
  if (s.size() > kMaxRank) panic("tensor rank " + std::to_string(s.size()) + " exceeds the supported maximum of 8");
}

std::size_t flat_index(const Shape& shape, std::initializer_list<std::size_t> index) {
  if (index.size() != shape.size())
    panic("index of rank " + std::to_string(index.size()) + " for a tensor of shape " + shape_text(shape));
  std::size_t off = 0, d = 0;
  for (std::size_t i : index) {
    if (i >= shape[d]) panic("index " + std::to_string(i) + " out of range for axis " + std::to_string(d) + " of shape " + shape_text(shape));
    off = off * shape[d] + i;
    ++d;
  }
  return off;
}

std::size_t axis_of(int axis, std::size_t rank) {
  const long r = static_cast<long>(rank);
  const long a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) panic("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return static_cast<std::size_t>(a);
}

}  // namespace

namespace {

constexpr std::size_t kPoolMin = 8192;                 // doubles (64 KiB)
constexpr std::size_t kPoolCapBytes = std::size_t{256} << 20;  // per thread

thread_local bool t_cache_alive = true;

struct BlockCache {
  std::unordered_map<std::size_t, std::vector<double*>> free;
  std::size_t bytes = 0;
  ~BlockCache() {
    t_cache_alive = false;  // blocks freed later on this thread go straight back to the heap
    for (auto& [n, v] : free)
      for (double* p : v) ::operator delete[](p, std::align_val_t(64));
  }
};

BlockCache& cache() {
  thread_local BlockCache c;
  return c;
}
struct BlockDeleter {
  std::size_t n;
  void operator()(double* p) const {
    if (t_cache_alive) {
      BlockCache& c = cache();
      if (c.bytes + n * sizeof(double) <= kPoolCapBytes) {
        c.free[n].push_back(p);
        c.bytes += n * sizeof(double);
        return;
      }
    }
    ::operator delete[](p, std::align_val_t(64));
  }
};

}  // namespace

std::shared_ptr<double[]> alloc_values(std::size_t n) {
  if (n < kPoolMin) return std::make_shared_for_overwrite<double[]>(n == 0 ? 1 : n);
  double* p = nullptr;
  if (t_cache_alive) {
    BlockCache& c = cache();
    auto it = c.free.find(n);
    if (it != c.free.end() && !it->second.empty()) {
      p = it->second.back();
      it->second.pop_back();
      c.bytes -= n * sizeof(double);
    }
  }
  if (!p) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw MemoryRefusal(std::nullopt);
    p = static_cast<double*>(::operator new[](n * sizeof(double), std::align_val_t(64)));
  }
  return std::shared_ptr<double[]>(p, BlockDeleter{n});
}

std::uint64_t next_node_seq() { return g_seq.fetch_add(1, std::memory_order_relaxed); }

Node::~Node() {
  thread_local std::vector<std::shared_ptr<Node>> pending;
  thread_local bool draining = false;
  for (auto& in : inputs)
    if (in && in.use_count() == 1) pending.push_back(std::move(in));
  if (draining) return;
  draining = true;
  while (!pending.empty()) {
    std::shared_ptr<Node> n = std::move(pending.back());
    pending.pop_back();
    n.reset();
  }
  draining = false;
}

std::size_t shape_numel(const Shape& s) {
  for (std::size_t d : s)
    if (d == 0) return 0;
  std::size_t n = 1;
  for (std::size_t d : s)
    if (__builtin_mul_overflow(n, d, &n)) throw std::length_error("tensor of shape " + shape_text(s) + " has too many elements");
  return n;
}

std::string shape_text(const Shape& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(s[i]);
  }
  return out + "]";
}

// ---- Tensor ----------------------------------------------------------------------------------

Tensor::Tensor() : Tensor(Shape{0}, alloc_values(0)) {}

Tensor::Tensor(Shape shape, std::shared_ptr<const double[]> data, std::shared_ptr<Node> node)
    : shape_(std::move(shape)), data_(std::move(data)), node_(std::move(node)) {
  check_shape(shape_);
  numel_ = shape_numel(shape_);
}

Tensor Tensor::from_vec(Shape shape, std::vector<double> values) {
  return from_span(std::move(shape), values);
}

Tensor Tensor::from_span(Shape shape, std::span<const double> values) {
  check_shape(shape);
  const std::size_t n = shape_numel(shape);
  if (values.size() != n)
    panic("tensor of shape " + shape_text(shape) + " needs " + std::to_string(n) + " values, got " + std::to_string(values.size()));
  auto buf = alloc_values(n);
  if (n) std::memcpy(buf.get(), values.data(), n * sizeof(double));
  return Tensor(std::move(shape), std::move(buf));
}

Tensor Tensor::full(Shape shape, double value) {
  check_shape(shape);
  const std::size_t n = shape_numel(shape);
  auto buf = alloc_values(n);
  std::fill_n(buf.get(), n, value);
  return Tensor(std::move(shape), std::move(buf));
}

Tensor Tensor::zeros(Shape shape) { return full(std::move(shape), 0.0); }
Tensor Tensor::ones(Shape shape) { return full(std::move(shape), 1.0); }
Tensor Tensor::scalar(double value) { return full(Shape{1}, value); }

Tensor Tensor::eye(std::size_t n) {
  auto buf = alloc_values(n * n);
  std::fill_n(buf.get(), n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) buf[i * n + i] = 1.0;
  return Tensor(Shape{n, n}, std::move(buf));
}

Tensor Tensor::leaf(Shape shape, std::vector<double> values) {
  return from_vec(std::move(shape), std::move(values)).require_grad();
}

std::size_t Tensor::dim(int axis) const { return shape_[axis_of(axis, shape_.size())]; }

double Tensor::item() const {
  if (numel_ != 1) panic("item() needs exactly one element, tensor has shape " + shape_text(shape_));
  return data_[0];
}

double Tensor::at(std::initializer_list<std::size_t> index) const { return data_[flat_index(shape_, index)]; }

bool Tensor::is_leaf() const { return node_ && node_->is_leaf(); }

Tensor Tensor::detach() const { return Tensor(shape_, data_); }

Tensor Tensor::require_grad() const { return Tensor(shape_, data_, std::make_shared<LeafNode>(shape_)); }

// ---- IntTensor / BoolTensor --------------------------------------------------------------------

IntTensor::IntTensor() : shape_{0}, numel_(0), data_(std::make_shared<std::int64_t[]>(1)) {}

IntTensor IntTensor::from_vec(Shape shape, std::vector<std::int64_t> values) {
  check_shape(shape);
  const std::size_t n = shape_numel(shape);
  if (values.size() != n)
    panic("int tensor of shape " + shape_text(shape) + " needs " + std::to_string(n) + " values, got " + std::to_string(values.size()));
  IntTensor t;
  auto buf = std::make_shared_for_overwrite<std::int64_t[]>(n == 0 ? 1 : n);
  if (n) std::memcpy(buf.get(), values.data(), n * sizeof(std::int64_t));
  t.shape_ = std::move(shape);
  t.numel_ = n;
  t.data_ = std::move(buf);
  return t;
}

IntTensor IntTensor::arange(std::size_t n) {
  std::vector<std::int64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int64_t>(i);
  return from_vec(Shape{n}, std::move(v));
}

IntTensor IntTensor::full(Shape shape, std::int64_t value) {
  const std::size_t n = shape_numel(shape);
  return from_vec(std::move(shape), std::vector<std::int64_t>(n, value));
}

std::size_t IntTensor::dim(int axis) const { return shape_[axis_of(axis, shape_.size())]; }

std::int64_t IntTensor::at(std::initializer_list<std::size_t> index) const { return data_[flat_index(shape_, index)]; }

IntTensor IntTensor::reshape(Shape shape) const {
  check_shape(shape);
  if (shape_numel(shape) != numel_) panic("cannot reshape int tensor of shape " + shape_text(shape_) + " to " + shape_text(shape));
  IntTensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

Tensor IntTensor::to_float() const {
  auto buf = alloc_values(numel_);
  for (std::size_t i = 0; i < numel_; ++i) buf[i] = static_cast<double>(data_[i]);
  return Tensor(shape_, std::move(buf));
}

BoolTensor::BoolTensor() : shape_{0}, numel_(0), data_(std::make_shared<std::uint8_t[]>(1)) {}

BoolTensor BoolTensor::from_vec(Shape shape, std::vector<std::uint8_t> values) {
  check_shape(shape);
  const std::size_t n = shape_numel(shape);
  if (values.size() != n)
    panic("bool tensor of shape " + shape_text(shape) + " needs " + std::to_string(n) + " values, got " + std::to_string(values.size()));
  BoolTensor t;
  auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(n == 0 ? 1 : n);
  for (std::size_t i = 0; i < n; ++i) buf[i] = values[i] ? 1 : 0;
  t.shape_ = std::move(shape);
  t.numel_ = n;
  t.data_ = std::move(buf);
  return t;
}

BoolTensor BoolTensor::reshape(Shape shape) const {
  check_shape(shape);
  if (shape_numel(shape) != numel_) panic("cannot reshape bool tensor of shape " + shape_text(shape_) + " to " + shape_text(shape));
  BoolTensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

// ---- graph control -----------------------------------------------------------------------------

NoGrad::NoGrad() : previous_(t_grad_enabled) { t_grad_enabled = false; }
NoGrad::~NoGrad() { t_grad_enabled = previous_; }
bool grad_enabled() { return t_grad_enabled; }

std::optional<Tensor> Gradients::get(const Tensor& leaf) const {
  if (!leaf.node()) return std::nullopt;
  auto it = grads_.find(leaf.node().get());
  if (it == grads_.end()) return std::nullopt;
  return it->second.second;
}

bool Gradients::contains(const Tensor& leaf) const { return leaf.node() && grads_.contains(leaf.node().get()); }

Tensor Gradients::get_or_zeros(const Tensor& leaf) const {
  if (auto g = get(leaf)) return *g;
  return Tensor::zeros(leaf.shape());
}

void Gradients::put(std::shared_ptr<Node> leaf, Tensor grad) {
  const Node* key = leaf.get();
  grads_.insert_or_assign(key, std::make_pair(std::move(leaf), std::move(grad)));
}

namespace {

// The interruptible pass running on this thread, if any.
struct StoppablePass {
  bool active = false;
  bool stopped = false;
};
thread_local StoppablePass t_pass;

// The innermost stoppable forward scope on this thread, if any.
thread_local StoppableForward* t_forward = nullptr;

// With `stop`, the probe is asked between nodes (each node's work taken as its size) and the
// backward rules may stop the pass (nullopt); without, the pass always completes.
std::optional<Gradients> run_backward(const Tensor& root, const double* seed, InterruptCounter* stop) {
  Gradients out;
  if (!root.node()) return out;
  // The backward rules run outside any stoppable forward scope: their products always complete
  // (an interruptible pass stops between them and through backward_may_stop).
  struct Scope {
    StoppablePass previous = t_pass;
    StoppableForward* forward = std::exchange(t_forward, nullptr);
    explicit Scope(bool active) { t_pass = {active, false}; }
    ~Scope() {
      t_pass = previous;
      t_forward = forward;
    }
  } scope(stop != nullptr);
  // Reachable nodes (every edge stored in a node is differentiable). Each entry points at an
  // owning slot (the root's handle or an input slot of a consumer), which outlives this call.
  // A graph of many small nodes takes a while to walk, sort and index: an interruptible pass asks
  // the probe as it goes (a visit or a comparison of two nodes, a cache miss or two, as 32 units).
  constexpr std::uint64_t kVisitWork = 32;
  std::vector<const std::shared_ptr<Node>*> order;
  {
    std::unordered_set<const Node*> seen;
    std::vector<const std::shared_ptr<Node>*> stack{&root.node()};
    seen.insert(root.node().get());
    while (!stack.empty()) {
      const std::shared_ptr<Node>* n = stack.back();
      stack.pop_back();
      order.push_back(n);
      if (stop && stop->tick(kVisitWork * (1 + (*n)->inputs.size()))) return std::nullopt;
      for (const auto& in : (*n)->inputs)
        if (in && seen.insert(in.get()).second) stack.push_back(&in);
    }
  }
  struct Stopped {};
  try {
    std::sort(order.begin(), order.end(), [stop](auto a, auto b) {
      if (stop && stop->tick(kVisitWork)) throw Stopped{};
      return (*a)->seq > (*b)->seq;
    });
  } catch (const Stopped&) {
    return std::nullopt;
  }
  std::unordered_map<const Node*, std::size_t> pos;
  pos.reserve(order.size() * 2);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (stop && stop->tick(kVisitWork)) return std::nullopt;
    pos.emplace(order[i]->get(), i);
  }
  std::vector<std::shared_ptr<double[]>> bufs(order.size());
  // Fills [0, n) of `to` by fill(lo, hi), in pieces between which an interruptible pass asks the
  // probe (a unit an element); false when it said stop.
  auto fill_asking = [&](std::size_t n, auto&& fill) {
    if (!stop) {
      fill(std::size_t{0}, n);
      return true;
    }
    for (std::size_t done = 0; done < n;) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, stop->steps_before_ask(1)));
      fill(done, done + len);
      done += len;
      if (stop->tick(len)) return false;
    }
    return true;
  };
  // The gradient buffer of a node, zeroed when it is first needed; null when the pass stopped.
  auto buffer_of = [&](const Node* n) -> double* {
    auto& b = bufs[pos.at(n)];
    if (!b) {
      b = alloc_values(n->numel);
      double* z = b.get();
      if (!fill_asking(n->numel, [&](std::size_t lo, std::size_t hi) { std::fill(z + lo, z + hi, 0.0); })) return nullptr;
    }
    return b.get();
  };
  {
    const std::size_t n = root.numel();
    auto& b = bufs[pos.at(root.node().get())];
    b = alloc_values(n);
    double* to = b.get();
    if (!fill_asking(n, [&](std::size_t lo, std::size_t hi) { std::copy(seed + lo, seed + hi, to + lo); })) return std::nullopt;
  }
  std::vector<double*> gin;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Node* n = order[i]->get();
    if (!bufs[i]) continue;  // every collected node has a consumer on the path; kept defensive
    if (n->is_leaf()) {
      const auto* leaf = static_cast<const LeafNode*>(n);
      out.put(*order[i], Tensor(leaf->shape, std::shared_ptr<const double[]>(std::move(bufs[i]))));
      continue;
    }
    if (stop && stop->tick(interrupt_work({n->numel, 4}) + 64)) return std::nullopt;
    gin.assign(n->inputs.size(), nullptr);
    for (std::size_t k = 0; k < n->inputs.size(); ++k)
      if (n->inputs[k] && !(gin[k] = buffer_of(n->inputs[k].get()))) return std::nullopt;
    n->apply(bufs[i].get(), gin.data());
    if (t_pass.stopped) return std::nullopt;
    bufs[i].reset();
  }
  return out;
}

void check_root(const Tensor& root) {
  if (root.numel() != 1) panic("backward needs a one-element root, got shape " + shape_text(root.shape()));
}

void check_output_gradient(const Tensor& root, const Tensor& grad_output) {
  if (root.shape() != grad_output.shape())
    panic("backward: output gradient of shape " + shape_text(grad_output.shape()) + " for a root of shape " + shape_text(root.shape()));
}

}  // namespace

Gradients backward(const Tensor& root) {
  check_root(root);
  const double one = 1.0;
  return *run_backward(root, &one, nullptr);
}

Gradients backward(const Tensor& root, const Tensor& grad_output) {
  check_output_gradient(root, grad_output);
  return *run_backward(root, grad_output.data(), nullptr);
}

std::optional<Gradients> backward_interruptible(const Tensor& root) {
  check_root(root);
  const double one = 1.0;
  InterruptCounter stop;
  return run_backward(root, &one, &stop);
}

std::optional<Gradients> backward_interruptible(const Tensor& root, const Tensor& grad_output) {
  check_output_gradient(root, grad_output);
  InterruptCounter stop;
  return run_backward(root, grad_output.data(), &stop);
}

StoppableForward::StoppableForward() : previous_(std::exchange(t_forward, this)) {}
StoppableForward::~StoppableForward() {
  t_forward = previous_;
  if (stopped_ && previous_) previous_->stopped_ = true;
}
StoppableForward* StoppableForward::current() { return t_forward; }
bool forward_stopped() { return t_forward && t_forward->stopped(); }

Tensor StoppableForward::skipped(Shape shape) {
  const std::size_t n = std::max<std::size_t>(shape_numel(shape), 1);
  if (n > zeros_size_) {
    // Read-only and unreserved: the pages stay the system's shared zero page, and need no commit
    // charge. The call has already stopped: where even the mapping is refused (an address-space
    // limit), it ends as interrupted all the same.
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw InterruptedUnwind{};
    const std::size_t bytes = n * sizeof(double);
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw InterruptedUnwind{};
    zeros_ = std::shared_ptr<const double[]>(static_cast<const double*>(p),
                                             [bytes](const double* q) { ::munmap(const_cast<double*>(q), bytes); });
    zeros_size_ = n;
  }
  return Tensor(std::move(shape), zeros_);
}

bool backward_may_stop() { return t_pass.active; }
void stop_backward() {
  if (t_pass.active) t_pass.stopped = true;
}

}  // namespace velk::ad
