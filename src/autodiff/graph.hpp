// Graph nodes of the tensor library, for implementers of new operations.
//
// Every operation that has at least one gradient-tracking input (and runs while recording is on)
// attaches a Node to its result. A node knows the nodes of its inputs (null for inputs that track
// no gradient) and a backward function that adds the vector-Jacobian product of the incoming
// gradient into one accumulation buffer per input. Nodes carry a global creation sequence number:
// inputs are always older than their consumers, so descending sequence order is a topological
// order of any graph.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "autodiff/tensor.hpp"

namespace velk::ad {

std::uint64_t next_node_seq();

class Node {
 public:
  Node(std::size_t numel, std::vector<std::shared_ptr<Node>> inputs)
      : seq(next_node_seq()), numel(numel), inputs(std::move(inputs)) {}
  // Releases long input chains iteratively (no recursion proportional to the graph's depth).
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

}  // namespace velk::ad
