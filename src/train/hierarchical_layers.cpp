#include "train/hierarchical_layers.hpp"

#include <cmath>
#include <vector>

#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;
namespace rec = ad::record;

namespace {

// A [rows, cols] tensor's transpose as a new constant (no gradient link).
Tensor transpose_values(const Tensor& t) {
  const std::size_t r = t.dim(0), c = t.dim(1);
  std::vector<double> v(r * c);
  const double* x = t.data();
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c; ++j) v[j * r + i] = x[i * c + j];
  return Tensor::from_vec({c, r}, std::move(v));
}

// A projection weight in PyTorch's [out, in] layout as a bias-free linear layer [in, out].
ad::Linear into_linear(const Tensor& weight) { return ad::Linear(ad::Param(transpose_values(weight)), std::nullopt); }

Result<void> check_shape(std::string_view name, const Shape& got, const Shape& expected) {
  if (got == expected) return {};
  return std::unexpected(TrainError::shape_mismatch(name, expected, got));
}

}  // namespace

ad::Linear seeded_projection(std::size_t n_in, std::size_t n_out, Seed& seed) {
  const double x = 0.5 * std::sqrt(6.0 / static_cast<double>(n_in + n_out));
  return ad::Linear(ad::Param(seeded_uniform<2>({n_in, n_out}, -x, x, seed)), std::nullopt);
}

// ---------------------------------------------------------------- construction

Result<void> DiscreteDeltaThetaGammaLayerConfig::validate() const {
  if (n_dims == 0) return std::unexpected(TrainError::empty_band("input"));
  if (n_steps == 0) return std::unexpected(TrainError::invalid_step_count("n_steps", 0));
  if (!std::isfinite(dt) || !(dt > 0.0)) return std::unexpected(TrainError::invalid_timestep(dt));
  return bands.validate();
}

DiscreteDeltaThetaGammaLayer DiscreteDeltaThetaGammaLayerConfig::init(Seed& seed) const {
  DiscreteDeltaThetaGammaLayer layer;
  layer.proj_phase = seeded_projection(n_dims, n_total(), seed);
  layer.proj_amplitude = seeded_projection(n_dims, n_total(), seed);
  layer.network = bands.init(seed);
  layer.n_dims = n_dims;
  layer.n_steps = n_steps;
  layer.dt = dt;
  return layer;
}

Result<DiscreteDeltaThetaGammaLayer> DiscreteDeltaThetaGammaLayerConfig::init_from_params(
    DiscreteDeltaThetaGammaLayerParams p) const {
  const Shape torch_layout{n_total(), n_dims};
  if (auto r = check_shape("proj_phase", p.proj_phase.shape(), torch_layout); !r) return std::unexpected(r.error());
  if (auto r = check_shape("proj_amplitude", p.proj_amplitude.shape(), torch_layout); !r)
    return std::unexpected(r.error());
  DiscreteDeltaThetaGammaLayer layer;
  layer.proj_phase = into_linear(p.proj_phase);
  layer.proj_amplitude = into_linear(p.proj_amplitude);
  auto network = bands.init_from_params(std::move(p.network));
  if (!network) return std::unexpected(std::move(network.error()));
  layer.network = std::move(*network);
  layer.n_dims = n_dims;
  layer.n_steps = n_steps;
  layer.dt = dt;
  return layer;
}

// ---------------------------------------------------------------- forward

Result<Tensor> DiscreteDeltaThetaGammaLayer::forward(const Tensor& x) const {
  const std::size_t rows = x.rank() >= 1 ? x.dim(0) : 0;
  if (x.shape() != Shape{rows, n_dims}) return std::unexpected(TrainError::shape_mismatch("x", Shape{rows, n_dims}, x.shape()));
  const Tensor phase = ad::wrap_phase(ad::add(ad::wrap_phase(proj_phase.forward(x)), ad::kTwoPi));
  const Tensor amplitude = ad::clamp_min(ad::abs(proj_amplitude.forward(x)), 1e-6);
  auto st = DiscreteBandState::make(phase, amplitude);
  if (!st) return std::unexpected(std::move(st.error()));
  for (std::size_t k = 0; k < n_steps; ++k) {
    st = network.step(std::move(*st), dt);
    if (!st) return std::unexpected(std::move(st.error()));
  }
  return std::move(st->amplitude);
}

// ---------------------------------------------------------------- parameters and records

std::array<Tensor, DiscreteDeltaThetaGammaLayer::kParams> DiscreteDeltaThetaGammaLayer::parameter_tensors() const {
  std::array<Tensor, kParams> out;
  out[0] = proj_phase.weight.val();
  out[1] = proj_amplitude.weight.val();
  std::size_t k = 2;
  network.for_each_param([&](const ad::Param& p) { out[k++] = p.val(); });
  return out;
}

Result<void> DiscreteDeltaThetaGammaLayer::validate_shapes(const DiscreteDeltaThetaGammaLayerConfig& config) const {
  const Shape internal{config.n_dims, config.n_total()};
  if (auto r = check_shape("proj_phase", proj_phase.weight.shape(), internal); !r) return r;
  if (auto r = check_shape("proj_amplitude", proj_amplitude.weight.shape(), internal); !r) return r;
  return network.validate_shapes(config.bands);
}

DiscreteDeltaThetaGammaLayerRecordItem DiscreteDeltaThetaGammaLayer::record() const {
  return {linear_record(proj_phase), linear_record(proj_amplitude), network.record()};
}

Result<DiscreteDeltaThetaGammaLayer> DiscreteDeltaThetaGammaLayer::load_record(
    const DiscreteDeltaThetaGammaLayerRecordItem& item) const {
  DiscreteDeltaThetaGammaLayer out = *this;
  auto phase = load_linear_record(proj_phase, item.proj_phase, "proj_phase");
  if (!phase) return std::unexpected(std::move(phase.error()));
  auto amplitude = load_linear_record(proj_amplitude, item.proj_amplitude, "proj_amplitude");
  if (!amplitude) return std::unexpected(std::move(amplitude.error()));
  out.proj_phase = std::move(*phase);
  out.proj_amplitude = std::move(*amplitude);
  out.network = network.load_record(item.network);
  return out;
}

void DiscreteDeltaThetaGammaLayerRecordItem::write(rec::Writer& w) const {
  w.linear(proj_phase);
  w.linear(proj_amplitude);
  network.write(w);
  for (int k = 0; k < 3; ++k) w.constant();
}

rec::Decoded<DiscreteDeltaThetaGammaLayerRecordItem> DiscreteDeltaThetaGammaLayerRecordItem::read(rec::Reader& r) {
  DiscreteDeltaThetaGammaLayerRecordItem item;
  auto phase = r.linear();
  if (!phase) return std::unexpected(std::move(phase.error()));
  auto amplitude = r.linear();
  if (!amplitude) return std::unexpected(std::move(amplitude.error()));
  auto network = DiscreteDeltaThetaGammaRecordItem::read(r);
  if (!network) return std::unexpected(std::move(network.error()));
  item.proj_phase = std::move(*phase);
  item.proj_amplitude = std::move(*amplitude);
  item.network = std::move(*network);
  for (int k = 0; k < 3; ++k) r.constant();
  return item;
}

// ---------------------------------------------------------------- phase-amplitude coupling

Result<Tensor> phase_amplitude_coupling(const Tensor& slow_phase, const Tensor& fast_amplitude,
                                        const Tensor& modulation_depth) {
  invariant(slow_phase.rank() == 2 && fast_amplitude.rank() == 2, "phase_amplitude_coupling: rank-2 inputs");
  const std::size_t rows = slow_phase.dim(0), n_slow = slow_phase.dim(1), n_fast = fast_amplitude.dim(1);
  if (fast_amplitude.dim(0) != rows)
    return std::unexpected(TrainError::shape_mismatch("fast_amplitude", Shape{rows, n_fast}, fast_amplitude.shape()));
  if (modulation_depth.numel() != 1)
    return std::unexpected(TrainError::shape_mismatch("modulation_depth", Shape{1}, Shape{modulation_depth.numel()}));
  if (n_slow == 0) return std::unexpected(TrainError::empty_band("slow"));
  if (n_fast == 0) return std::unexpected(TrainError::empty_band("fast"));
  const Tensor m = ad::mean_dim(slow_phase, 1, true);
  const Tensor d = ad::reshape(ad::clamp(modulation_depth, 0.0, 1.0), {1, 1});
  const Tensor g = ad::add(ad::mul(ad::cos(m), d), 1.0);
  return ad::clamp(ad::mul(fast_amplitude, g), 1e-6, 10.0);
}

Result<PhaseAmplitudeCouplingLayer> PhaseAmplitudeCouplingLayer::make(double initial_depth) {
  if (!std::isfinite(initial_depth)) return std::unexpected(TrainError::non_finite_parameter("initial_depth", initial_depth));
  if (initial_depth < 0.0 || initial_depth > 1.0) return std::unexpected(TrainError::invalid_ratio("initial_depth", initial_depth));
  return PhaseAmplitudeCouplingLayer{ad::Param(Tensor::from_vec({1}, {initial_depth}))};
}

Result<Tensor> PhaseAmplitudeCouplingLayer::forward(const Tensor& slow_phase, const Tensor& fast_amplitude) const {
  return phase_amplitude_coupling(slow_phase, fast_amplitude, modulation_depth.val());
}

Result<void> PhaseAmplitudeCouplingLayer::validate_shapes() const {
  return check_shape("modulation_depth", modulation_depth.shape(), Shape{1});
}

PhaseAmplitudeCouplingLayerRecordItem PhaseAmplitudeCouplingLayer::record() const { return {param_record(modulation_depth)}; }

PhaseAmplitudeCouplingLayer PhaseAmplitudeCouplingLayer::load_record(const PhaseAmplitudeCouplingLayerRecordItem& item) const {
  return {load_param_record(modulation_depth, item.modulation_depth)};
}

void PhaseAmplitudeCouplingLayerRecordItem::write(rec::Writer& w) const { w.param(modulation_depth); }

rec::Decoded<PhaseAmplitudeCouplingLayerRecordItem> PhaseAmplitudeCouplingLayerRecordItem::read(rec::Reader& r) {
  auto p = r.param(1);
  if (!p) return std::unexpected(std::move(p.error()));
  return PhaseAmplitudeCouplingLayerRecordItem{std::move(*p)};
}

}  // namespace velk::train
