// Tensor handles, graph control and the backward pass.
#include "autodiff/tensor.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <random>
#include <system_error>
#include <thread>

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

DroppedInParts::~DroppedInParts() = default;

namespace {

// Set on a thread that drops what a stopped teardown handed over: it asks nothing.
thread_local bool t_dropping_apart = false;

// What a teardown has still to drop: the nodes that nothing else holds, dropped whole, and bulks
// of saved values, dropped a part at a time.
struct Dropped {
  std::shared_ptr<const void> owned;
  DroppedInParts* parts;  // null: dropped whole
};
thread_local std::vector<Dropped> t_pending;
thread_local bool t_draining = false;

// The interrupt units of dropping a node or a saved value (a few frees, a cache miss or two).
constexpr std::uint64_t kDropWork = 64;

void drain();

// Drops `rest` on a thread of its own, which finishes alone: dropping takes no memory, so the
// memory checks need not count it. false when no thread could be started (`rest` is then
// dropped here, what it held alone added to this thread's list).
bool drop_apart(std::vector<Dropped>& rest) {
  try {
    std::thread([owned = std::move(rest)]() mutable {
      t_dropping_apart = true;
      t_cache_alive = false;  // the blocks go straight back to the heap
      t_pending = std::move(owned);
      if (!t_draining) drain();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Drops this thread's list, last in first out (what each thing held alone joins the list),
// asking the interrupt probe as it goes. When the probe says stop, or an exception is unwinding
// (checked now and then: the call is ending either way), the rest goes to a thread of its own.
void drain() {
  t_draining = true;
  InterruptCounter stop;
  bool asking = !t_dropping_apart;
  for (std::size_t dropped = 0; !t_pending.empty(); ++dropped) {
    const std::uint64_t work = t_pending.back().parts ? kDropWork * kDroppedPart : kDropWork;
    if (asking && ((dropped % 1024 == 1023 && std::uncaught_exceptions() > 0) || stop.tick(work))) {
      std::vector<Dropped> rest;
      rest.swap(t_pending);
      if (drop_apart(rest)) break;
      asking = false;
      continue;
    }
    Dropped& last = t_pending.back();
    if (last.parts) {
      // A part; what it held alone goes on top, and the bulk stays below it until it is empty.
      DroppedInParts* parts = last.parts;
      const std::size_t at = t_pending.size() - 1;
      if (!parts->drop_part()) continue;
      t_pending.erase(t_pending.begin() + static_cast<std::ptrdiff_t>(at));
      continue;
    }
    Dropped d = std::move(last);
    t_pending.pop_back();
    d.owned.reset();
  }
  t_draining = false;
}

}  // namespace

void drop_on_thread(std::shared_ptr<DroppedInParts> bulk) {
  std::vector<Dropped> rest;
  DroppedInParts* parts = bulk.get();
  rest.push_back({std::move(bulk), parts});
  (void)drop_apart(rest);  // without a thread, dropped here
}

void drop_later(std::shared_ptr<DroppedInParts> bulk) {
  DroppedInParts* parts = bulk.get();
  t_pending.push_back({std::move(bulk), parts});
  if (!t_draining) drain();
}

Node::~Node() {
  // Outside a drain the list is empty: a node that leaves nothing on it has nothing to drain.
  bool left = false;
  for (auto& in : inputs)
    if (in && in.use_count() == 1) {
      t_pending.push_back({std::move(in), nullptr});
      left = true;
    }
  if (left && !t_draining) drain();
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

// Node addresses, each with a number: open addressing, linear probing, at most half full. Flat,
// so that a graph of millions of nodes is walked and indexed without an allocation (and a free)
// per node, and grown in pieces between asks.
class NodeTable {
 public:
  std::size_t size() const { return size_; }
  // Room for `count` entries: when there is too little, a table at least twice as large, filled
  // from this one in pieces that tick `stop` (when there is one); false when it said stop.
  bool reserve(std::size_t count, InterruptCounter* stop) {
    if (2 * count <= keys_.size()) return true;
    std::size_t capacity = std::max<std::size_t>(16, 2 * keys_.size());
    while (capacity < 2 * count) capacity *= 2;
    std::vector<const Node*> keys;
    std::vector<std::size_t> values;
    keys.reserve(capacity);
    values.reserve(capacity);
    auto pieces = [&](std::size_t n, std::uint64_t work, auto&& body) {
      if (stop) return sequence_asking(*stop, n, work, body);
      body(std::size_t{0}, n);
      return true;
    };
    if (!pieces(capacity, 1, [&](std::size_t lo, std::size_t hi) {
          keys.insert(keys.end(), hi - lo, nullptr);
          values.insert(values.end(), hi - lo, 0);
        }))
      return false;
    const int shift = 64 - std::countr_zero(capacity);
    if (!pieces(keys_.size(), 8, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t e = lo; e < hi; ++e) {
            if (!keys_[e]) continue;
            std::size_t at = slot(keys_[e], shift);
            while (keys[at]) at = (at + 1) & (capacity - 1);
            keys[at] = keys_[e];
            values[at] = values_[e];
          }
        }))
      return false;
    keys_.swap(keys);
    values_.swap(values);
    shift_ = shift;
    return true;
  }
  // Adds `node` with `value` unless it is there; true when added. Room must have been made.
  bool insert(const Node* node, std::size_t value) {
    std::size_t at = slot(node, shift_);
    for (; keys_[at]; at = (at + 1) & (keys_.size() - 1))
      if (keys_[at] == node) return false;
    keys_[at] = node;
    values_[at] = value;
    ++size_;
    return true;
  }
  // The number of a node in the table.
  std::size_t& at(const Node* node) {
    std::size_t at = slot(node, shift_);
    while (keys_[at] != node) at = (at + 1) & (keys_.size() - 1);
    return values_[at];
  }

 private:
  static std::size_t slot(const Node* node, int shift) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(node) * 0x9E3779B97F4A7C15ull) >> shift);
  }
  std::vector<const Node*> keys_;  // null: empty
  std::vector<std::size_t> values_;
  std::size_t size_ = 0;
  int shift_ = 64;
};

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
  // The table of the nodes seen, later of their positions in `order`.
  std::vector<const std::shared_ptr<Node>*> order;
  NodeTable pos;
  {
    std::vector<const std::shared_ptr<Node>*> stack{&root.node()};
    if (!pos.reserve(1, stop)) return std::nullopt;
    pos.insert(root.node().get(), 0);
    while (!stack.empty()) {
      const std::shared_ptr<Node>* n = stack.back();
      stack.pop_back();
      order.push_back(n);
      if (stop && stop->tick(kVisitWork * (1 + (*n)->inputs.size()))) return std::nullopt;
      for (const auto& in : (*n)->inputs) {
        if (!in) continue;
        if (!pos.reserve(pos.size() + 1, stop)) return std::nullopt;
        if (pos.insert(in.get(), 0)) stack.push_back(&in);
      }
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
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (stop && stop->tick(kVisitWork)) return std::nullopt;
    pos.at(order[i]->get()) = i;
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
