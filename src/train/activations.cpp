#include "train/activations.hpp"

#include <cmath>

namespace velk::train {

using ad::Shape;
using ad::Tensor;
namespace rec = ad::record;

Tensor d_silu(const Tensor& z) {
  const Tensor s = ad::sigmoid(z);
  const Tensor t = ad::sub(Tensor::ones(s.shape()), s);
  const Tensor u = ad::mul(z, t);
  const Tensor v = ad::mul(u, s);
  return ad::add(s, v);
}

Tensor phase_activation(const Tensor& z) {
  const Tensor d = d_silu(z);
  const Tensor w1 = ad::remainder(d, kTau);
  const Tensor w2 = ad::remainder(ad::add(w1, kTau), kTau);
  return ad::clamp(w2, 0.0, kPhaseMax);
}

Result<ComplexTensor> ComplexTensor::make(Tensor re, Tensor im) {
  if (im.shape() != re.shape()) return std::unexpected(TrainError::shape_mismatch("im", re.shape(), im.shape()));
  return ComplexTensor{std::move(re), std::move(im)};
}

Result<HolomorphicActivation> HolomorphicActivation::make(double scale) {
  if (!std::isfinite(scale)) return std::unexpected(TrainError::non_finite_parameter("scale", scale));
  return HolomorphicActivation{scale};
}

ComplexTensor HolomorphicActivation::forward(ComplexTensor z) const {
  return {ad::mul(ad::tanh(z.re), scale), ad::mul(ad::tanh(z.im), scale)};
}

Result<GatedPhaseActivation> GatedPhaseActivation::make(std::size_t n_dims) {
  if (n_dims == 0) return std::unexpected(TrainError::empty_band("dims"));
  GatedPhaseActivation g;
  g.gate_weight = ad::Param(Tensor::zeros({n_dims}));
  g.gate_bias = ad::Param(Tensor::zeros({n_dims}));
  g.n_dims = n_dims;
  if (auto v = g.validate(); !v)
    invariant_failed("zero-initialized parameter shapes are constructed from `self` and always valid", v.error());
  return g;
}

Result<void> GatedPhaseActivation::validate() const {
  if (gate_weight.shape() != Shape{n_dims})
    return std::unexpected(TrainError::shape_mismatch("gate_weight", {n_dims}, gate_weight.shape()));
  if (gate_bias.shape() != Shape{n_dims})
    return std::unexpected(TrainError::shape_mismatch("gate_bias", {n_dims}, gate_bias.shape()));
  return {};
}

Result<Tensor> GatedPhaseActivation::forward(const Tensor& z) const {
  const std::size_t b = z.rank() >= 1 ? z.dim(0) : 0;
  const std::size_t d = z.rank() >= 2 ? z.dim(1) : 0;
  if (z.rank() != 2 || d != n_dims) return std::unexpected(TrainError::shape_mismatch("z", {b, n_dims}, {b, d}));
  const Tensor w = ad::reshape(gate_weight.val(), {1, n_dims});
  const Tensor bias = ad::reshape(gate_bias.val(), {1, n_dims});
  const Tensor g = ad::sigmoid(ad::add(ad::mul(w, z), bias));
  return ad::mul(g, phase_activation(z));
}

GatedPhaseActivationRecordItem GatedPhaseActivation::record() const {
  return {{gate_weight.id(), gate_weight.shape(), gate_weight.val().to_vec()},
          {gate_bias.id(), gate_bias.shape(), gate_bias.val().to_vec()}};
}

GatedPhaseActivation GatedPhaseActivation::load_record(const GatedPhaseActivationRecordItem& item) const {
  GatedPhaseActivation g = *this;
  g.gate_weight = gate_weight.loaded(Tensor::from_vec(item.gate_weight.shape, item.gate_weight.values), item.gate_weight.id);
  g.gate_bias = gate_bias.loaded(Tensor::from_vec(item.gate_bias.shape, item.gate_bias.values), item.gate_bias.id);
  return g;
}

void GatedPhaseActivationRecordItem::write(rec::Writer& w) const {
  w.param(gate_weight);
  w.param(gate_bias);
  w.constant();
}

rec::Decoded<GatedPhaseActivationRecordItem> GatedPhaseActivationRecordItem::read(rec::Reader& r) {
  GatedPhaseActivationRecordItem item;
  auto w = r.param(1);
  if (!w) return std::unexpected(std::move(w.error()));
  auto b = r.param(1);
  if (!b) return std::unexpected(std::move(b.error()));
  item.gate_weight = std::move(*w);
  item.gate_bias = std::move(*b);
  r.constant();
  return item;
}

}  // namespace velk::train
