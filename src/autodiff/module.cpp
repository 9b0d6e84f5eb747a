// Parameters, the record steps of a parameter and the standard modules.
#include "autodiff/module.hpp"

#include "base/panic.hpp"

namespace velk::ad {

std::uint64_t new_param_id() { return random_u64(); }

Param::Param(const Tensor& value, bool trainable) : Param(value, new_param_id(), trainable) {}

Param::Param(const Tensor& value, std::uint64_t id, bool trainable)
    : value_(trainable ? (value.is_leaf() ? value : value.require_grad()) : value.detach()), id_(id), trainable_(trainable) {}

Param Param::frozen() const { return Param(value_, id_, false); }

Param Param::with_value(const Tensor& value) const { return Param(value, id_, trainable_); }

Param Param::loaded(const Tensor& value, std::uint64_t id) const { return Param(value, id, trainable_); }

record::ParamRecord param_record(const Param& p) { return {p.id(), p.shape(), p.val().to_vec()}; }

Param load_param_record(const Param& p, const record::ParamRecord& r) {
  return p.loaded(Tensor::from_vec(r.shape, r.values), r.id);
}

// ---- Linear ------------------------------------------------------------------------------------

Linear::Linear(Param w, std::optional<Param> b) : weight(std::move(w)), bias(std::move(b)) {
  if (weight.shape().size() != 2) panic("Linear: weight must be rank 2, got shape " + shape_text(weight.shape()));
}

Tensor Linear::forward(const Tensor& x) const {
  Tensor y = matmul(x, weight.val());
  if (bias) y = y + bias->val();
  return y;
}


// ---- LayerNorm ---------------------------------------------------------------------------------

LayerNorm::LayerNorm(Param g, Param b, double e) : gamma(std::move(g)), beta(std::move(b)), eps(e) {}

LayerNorm LayerNorm::init(std::size_t d, double eps) {
  return LayerNorm(Param(Tensor::ones({d})), Param(Tensor::zeros({d})), eps);
}

Tensor LayerNorm::forward(const Tensor& x) const {
  const double n = static_cast<double>(x.dim(-1));
  Tensor centered = x - mean_dim(x, -1, true);
  Tensor var = div(sum_dim(centered * centered, -1, true), n);
  Tensor normalized = centered / sqrt(var + eps);
  return normalized * gamma.val() + beta.val();
}


// ---- Gru ---------------------------------------------------------------------------------------

Gru::Gru(Linear ui, Linear uh, Linear ri, Linear rh, Linear ni, Linear nh, std::size_t d)
    : update_input(std::move(ui)), update_hidden(std::move(uh)), reset_input(std::move(ri)),
      reset_hidden(std::move(rh)), new_input(std::move(ni)), new_hidden(std::move(nh)), d_hidden(d) {}

Tensor Gru::forward(const Tensor& x, const Tensor& h) const {
  Tensor z = sigmoid(update_input.forward(x) + update_hidden.forward(h));
  Tensor r = sigmoid(reset_input.forward(x) + reset_hidden.forward(h));
  Tensor n = tanh(new_input.forward(x) + new_hidden.forward(r * h));
  return n * (1.0 - z) + z * h;
}


}  // namespace velk::ad
