// Parameters and the standard modules of the tensor library: Linear, LayerNorm, Dropout, Gru.
//
// A Param is an immutable value: a tensor (a gradient leaf when trainable, a plain value when
// frozen or inner), a 64-bit identity and the trainable flag. Replacing a parameter means building
// a new Param (`with_value`, `loaded`) and assigning it to the module's public field.
// Modules are plain values with public fields in record order; copying a module is `clone`
// (parameters keep identities and share storage and leaves). `inner` gives a copy whose parameters
// are plain values (no graph), for evaluation and export.
//
//   Linear lin(Param(Tensor::from_vec({3, 2}, w)), Param(Tensor::from_vec({2}, b)));
//   Tensor y = lin.forward(x);                  // x [..., 3] -> [..., 2]
//   lin.for_each_param([](const Param& p) { ... p.id(), p.val(), p.shape() ... });
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "autodiff/tensor.hpp"

namespace velk::ad {

// A fresh parameter identity from this thread's OS-seeded generator (never from a Seed).
std::uint64_t new_param_id();

class Param {
 public:
  Param() = default;
  // A new parameter with a fresh identity. Trainable unless `trainable` is false: a gradient leaf
  // passed in is adopted as the parameter's leaf (its gradients are the parameter's); any other
  // tensor becomes a new leaf sharing its storage. Not trainable: the value as a plain tensor.
  explicit Param(const Tensor& value, bool trainable = true);
  // Explicit identity (record loading).
  Param(const Tensor& value, std::uint64_t id, bool trainable);

  const Tensor& val() const { return value_; }
  std::uint64_t id() const { return id_; }
  const Shape& shape() const { return value_.shape(); }
  bool requires_grad() const { return trainable_; }

  // Same identity and value, no gradient (the value becomes a plain tensor).
  Param frozen() const;
  // Same identity, plain value, not trainable: for evaluation copies.
  Param inner() const { return frozen(); }
  // Same identity and trainable setting, new value (a fresh leaf when trainable).
  Param with_value(const Tensor& value) const;
  // Value and identity taken over (from a record), keeping this parameter's trainable setting.
  Param loaded(const Tensor& value, std::uint64_t id) const;

 private:
  Tensor value_;
  std::uint64_t id_ = 0;
  bool trainable_ = false;
};

// y = x . W + b over the last axis; weight held input-major [d_in, d_out], optional bias [d_out].
struct Linear {
  Param weight;
  std::optional<Param> bias;

  Linear() = default;
  Linear(Param weight, std::optional<Param> bias);

  std::size_t d_in() const { return weight.shape().at(0); }
  std::size_t d_out() const { return weight.shape().at(1); }
  Tensor forward(const Tensor& x) const;  // x [..., d_in] -> [..., d_out]

  Linear clone() const { return *this; }
  Linear inner() const;
  Linear frozen() const { return inner(); }
  template <class F> void for_each_param(F&& f) const {
    f(weight);
    if (bias) f(*bias);
  }
  template <class F> void for_each_param(F&& f) {
    f(weight);
    if (bias) f(*bias);
  }
};

// Layer normalisation over the last axis: ((x - mean) / sqrt(var + eps)) * gamma + beta, with
// mean = mean_dim(x), var = population variance (sum of squared deviations / n).
struct LayerNorm {
  Param gamma;
  Param beta;
  double eps = 1e-5;

  LayerNorm() = default;
  LayerNorm(Param gamma, Param beta, double eps);
  static LayerNorm init(std::size_t d, double eps = 1e-5);  // gamma ones, beta zeros, trainable

  Tensor forward(const Tensor& x) const;

  LayerNorm clone() const { return *this; }
  LayerNorm inner() const;
  template <class F> void for_each_param(F&& f) const { f(gamma); f(beta); }
  template <class F> void for_each_param(F&& f) { f(gamma); f(beta); }
};

// Dropout with probability p (constant): identity at p == 0, drawing nothing.
struct Dropout {
  double p = 0.0;
  Tensor forward(const Tensor& x, bool training = true) const { return dropout(x, p, training); }
};

// Gated recurrent unit, one step per call. Gates in record order: update, reset, new; each with an
// input transform Linear(n_in, n_hidden) and a hidden transform Linear(n_hidden, n_hidden).
//   z = sigmoid(in_z(x) + hid_z(h)); r = sigmoid(in_r(x) + hid_r(h));
//   n = tanh(in_n(x) + hid_n(r * h));   (the hidden bias of the new gate is not scaled by r)
//   h' = n * (1 - z) + z * h
struct Gru {
  Linear update_input, update_hidden;
  Linear reset_input, reset_hidden;
  Linear new_input, new_hidden;
  std::size_t d_hidden = 0;

  Gru() = default;
  Gru(Linear update_input, Linear update_hidden, Linear reset_input, Linear reset_hidden,
      Linear new_input, Linear new_hidden, std::size_t d_hidden);

  // x [..., n_in], h [..., n_hidden] (same leading shape) -> [..., n_hidden].
  Tensor forward(const Tensor& x, const Tensor& h) const;

  Gru clone() const { return *this; }
  Gru inner() const;
  // The six linear layers in record order.
  std::array<const Linear*, 6> linears() const {
    return {&update_input, &update_hidden, &reset_input, &reset_hidden, &new_input, &new_hidden};
  }
  std::array<Linear*, 6> linears() {
    return {&update_input, &update_hidden, &reset_input, &reset_hidden, &new_input, &new_hidden};
  }
  template <class F> void for_each_param(F&& f) const {
    for (const Linear* l : linears()) l->for_each_param(f);
  }
  template <class F> void for_each_param(F&& f) {
    for (Linear* l : linears()) l->for_each_param(f);
  }
};

}  // namespace velk::ad
