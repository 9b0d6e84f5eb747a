#include "train/ablation.hpp"

#include <algorithm>
#include <utility>

#include <cmath>

#include "autodiff/graph.hpp"
#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

namespace {

std::size_t rows_of(const Tensor& t) { return t.rank() >= 1 ? t.dim(0) : 0; }
std::size_t width_of(const Tensor& t) { return t.rank() >= 2 ? t.dim(1) : 0; }

}  // namespace

// ---------------------------------------------------------------- static tracker

PhaseTrackerStatic PhaseTrackerStatic::init(const PhaseTrackerConfig& config, Seed& seed) {
  invariant(config.detection_dim > 0 && config.n_delta > 0 && config.n_theta > 0 && config.n_gamma > 0,
            "band sizes already validated by PhaseTrackerConfig::with_params");
  const std::size_t n = size_sum({config.n_delta, config.n_theta, config.n_gamma});
  // Each encoder value is held once as a parameter and once more while it is drawn.
  require_memory(size_sum({detection_encoder_count(config.detection_dim, n), n}), 2 * sizeof(double));

  PhaseTrackerStatic t;
  init_detection_encoders(t.det_to_phase, t.det_to_amp, config.detection_dim, n, seed);
  std::vector<double> f;
  f.reserve(n);
  f.insert(f.end(), config.n_delta, 2.0);
  f.insert(f.end(), config.n_theta, 6.0);
  f.insert(f.end(), config.n_gamma, 40.0);
  t.frequencies = ad::Param(Tensor::from_vec({n}, std::move(f)), false);
  t.n_osc = n;
  t.n_discrete_steps = config.n_discrete_steps;
  t.match_threshold = config.match_threshold;
  return t;
}

Result<PhaseState> PhaseTrackerStatic::encode(const Tensor& detections) const {
  return encode_detections(det_to_phase, det_to_amp, detections, det_to_phase[1].weight.shape().at(1));
}

Result<PhaseState> PhaseTrackerStatic::evolve(const Tensor& phase, const Tensor& amplitude) const {
  const std::size_t width = frequencies.shape().empty() ? 0 : frequencies.shape()[0];
  if (phase.rank() != 2 || phase.dim(1) != width)
    return std::unexpected(TrainError::shape_mismatch("phase", Shape{rows_of(phase), width}, phase.shape()));
  const std::uint64_t per_step = interrupt_work({std::max<std::size_t>(phase.numel(), 1), 32});
  // With a graph, each piece of steps below keeps its result (one value per oscillator and row),
  // and the output gradients with their products, the gradient buffer and the two input
  // gradients with their exported copies come to about 8 more.
  if (ad::grad_enabled()) {
    const std::uint64_t pieces =
        std::min<std::uint64_t>(n_discrete_steps, interrupt_work({n_discrete_steps, per_step}) / kInterruptWork + 1);
    require_memory(size_product({rows_of(phase), width, size_sum({pieces, 8})}), sizeof(double));
  }
  const Tensor advance = ad::reshape(ad::mul(frequencies.val(), kStaticPhaseStep), {1, width});
  // All steps as one element-wise operation: per step, wrap(phase + advance), then
  // wrap(phase + 2π), each wrap fmod(fmod(x, 2π) + 2π, 2π); the wraps count as identity for
  // differentiation and the advance is constant. The steps go in pieces, one operation each,
  // with the interrupt probe asked between pieces; each piece continues from the values of the
  // last, so values and gradients are those of one pass.
  auto wrap = [](double x) { return std::fmod(std::fmod(x, ad::kTwoPi) + ad::kTwoPi, ad::kTwoPi); };
  InterruptCounter stop;
  Tensor p = phase;
  std::size_t done = 0;
  do {
    const auto piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(n_discrete_steps - done, stop.steps_before_ask(per_step)));
    p = ad::binary(
        p, advance, "phase",
        [piece, wrap](double x, double a) {
          for (std::size_t k = 0; k < piece; ++k) x = wrap(wrap(x + a) + ad::kTwoPi);
          return x;
        },
        [](double, double, double g) { return g; }, [](double, double, double) { return 0.0; });
    done += piece;
    if (done < n_discrete_steps && stop.tick(interrupt_work({piece, per_step})))
      return std::unexpected(TrainError::interrupted());
  } while (done < n_discrete_steps);
  return PhaseState{std::move(p), amplitude};
}

Result<Tensor> PhaseTrackerStatic::phase_similarity(const Tensor& phase_a, const Tensor& phase_b) const {
  return tracker_phase_similarity(phase_a, phase_b);
}

Result<FrameMatch> PhaseTrackerStatic::match_frames(const Tensor& detections_t, const Tensor& detections_t1) const {
  return match_frame_pair(*this, detections_t, detections_t1);
}

namespace {

// The phase half of `encode` (the amplitude branch is not needed to track).
Result<Tensor> encode_phase(const PhaseTrackerStatic& t, const Tensor& detections) {
  const std::size_t d = t.detection_dim();
  if (detections.rank() != 2 || detections.dim(1) != d)
    return std::unexpected(TrainError::shape_mismatch("detections", Shape{d}, Shape{width_of(detections)}));
  // Two hidden layers at once, then the output, its bias sum and the wrapped phase.
  require_memory(size_product({detections.dim(0), size_sum({size_product({kTrackerHidden, 2}), size_product({t.n_osc, 3})})}),
                 sizeof(double));
  return ad::wrap_phase(t.det_to_phase[1].forward(ad::relu(t.det_to_phase[0].forward(detections))));
}

}  // namespace

Result<TrackingResult> PhaseTrackerStatic::track_sequence(const std::vector<Tensor>& frames) const {
  TrackingResult out;
  std::size_t matched_total = 0, matchable_total = 0;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    auto enc = encode_phase(*this, frames[t]);
    if (!enc) return std::unexpected(std::move(enc.error()));
    Tensor phase_t = std::move(*enc);
    if (t > 0) {
      const Tensor& prev = out.phase_history.back();
      // The amplitude (ones) does not reach the phase advance.
      auto evolved = evolve(prev, Tensor{});
      if (!evolved) return std::unexpected(std::move(evolved.error()));
      auto sim = phase_similarity(evolved->phase, phase_t);
      if (!sim) return std::unexpected(std::move(sim.error()));
      const std::size_t n_prev = rows_of(prev), n_cur = rows_of(phase_t);
      // A frame without detections after one with detections: every row unmatched, similarity 0.
      std::vector<std::int64_t> matches =
          n_cur == 0 ? std::vector<std::int64_t>(n_prev, -1) : greedy_match_by_similarity(*sim, match_threshold);
      const double mean_best = mean_best_similarity(*sim);
      matched_total += static_cast<std::size_t>(std::count_if(matches.begin(), matches.end(),
                                                              [](std::int64_t m) { return m >= 0; }));
      matchable_total += std::min(n_prev, n_cur);
      out.per_frame_similarity.push_back(mean_best);
      out.identity_matches.push_back(std::move(matches));
    }
    out.phase_history.push_back(std::move(phase_t));
  }
  out.identity_preservation =
      static_cast<double>(matched_total) / static_cast<double>(std::max<std::size_t>(matchable_total, 1));
  return out;
}

Result<void> PhaseTrackerStatic::validate_shapes() const {
  auto check = [](std::string_view name, const ad::Param& p, const Shape& expected) -> Result<void> {
    if (p.shape() != expected) return std::unexpected(TrainError::shape_mismatch(name, expected, p.shape()));
    return {};
  };
  const std::size_t h = kTrackerHidden;
  if (auto r = check("det_to_phase[1].weight", det_to_phase[1].weight, {h, n_osc}); !r) return r;
  if (auto r = check("det_to_amp[1].weight", det_to_amp[1].weight, {h, n_osc}); !r) return r;
  if (auto r = check("frequencies", frequencies, {n_osc}); !r) return r;
  return validate_detection_encoders(det_to_phase, det_to_amp, n_osc);
}

// ---------------------------------------------------------------- frozen tracker

PhaseTrackerFrozen freeze_dynamics(const PhaseTracker& tracker) {
  PhaseTracker out = tracker.clone();
  out.dynamics.for_each_param([](ad::Param& p) { p = p.frozen(); });
  return out;
}

PhaseTrackerFrozen init_frozen_phase_tracker(const PhaseTrackerConfig& config, Seed& seed) {
  return freeze_dynamics(config.init(seed));
}

// ---------------------------------------------------------------- slot attention without GRU

SlotAttentionNoGRU SlotAttentionNoGRU::init(const TemporalSlotAttentionMOTConfig& config, Seed& seed) {
  invariant(config.detection_dim > 0 && config.num_slots > 0 && config.slot_dim > 0 && config.num_iterations > 0,
            "tracker configuration validated by with_params");
  const std::size_t d = config.slot_dim;
  const SlotAttentionModuleConfig sa{config.num_slots, d, d, config.num_iterations, std::max<std::size_t>(d, 128),
                                     1e-8};
  DrawnParameters parameters;
  parameters.linear(config.detection_dim, d, true).linear(d, d, true);
  sa.count_parameters(parameters);
  parameters.require();
  SlotAttentionNoGRU t;
  t.det0 = seeded_linear(config.detection_dim, d, true, seed);
  t.det1 = seeded_linear(d, d, true, seed);
  t.slot_attention = sa.init(seed);
  t.num_slots = config.num_slots;
  t.match_threshold = config.match_threshold;
  return t;
}

namespace {

Result<void> check_width(const SlotAttentionNoGRU& t, const Tensor& detections) {
  const std::size_t w = t.detection_dim(), c = width_of(detections);
  if (detections.rank() != 2 || c != w)
    return std::unexpected(TrainError::shape_mismatch("detections", Shape{w}, Shape{c}));
  return {};
}

}  // namespace

Result<Tensor> SlotAttentionNoGRU::process_frame(const Tensor& detections, Seed& seed) const {
  if (auto r = check_width(*this, detections); !r) return std::unexpected(r.error());
  const bool graph = ad::grad_enabled();
  const std::size_t n = rows_of(detections);
  require_memory(size_sum({detection_encoder_values(n, detection_dim(), slot_dim(), graph),
                           slot_attention.forward_values(1, n, graph)}),
                 sizeof(double));
  const Tensor h = det1.forward(ad::relu(det0.forward(detections)));
  return slot_attention.forward(ad::unsqueeze(h, 0), seed);
}

Result<Tensor> SlotAttentionNoGRU::slot_similarity(const Tensor& slots_a, const Tensor& slots_b) const {
  if (slots_a.rank() != 3 || slots_a.dim(0) != 1)
    return std::unexpected(TrainError::shape_mismatch("slots_a", Shape{1}, Shape{rows_of(slots_a)}));
  if (slots_b.rank() != 3 || slots_b.dim(0) != 1)
    return std::unexpected(TrainError::shape_mismatch("slots_b", Shape{1}, Shape{rows_of(slots_b)}));
  if (slots_b.dim(2) != slots_a.dim(2))
    return std::unexpected(TrainError::shape_mismatch("slots_b", Shape{slots_a.dim(2)}, Shape{slots_b.dim(2)}));
  return cosine_similarity(ad::squeeze(slots_a, 0), ad::squeeze(slots_b, 0));
}

Result<std::pair<std::vector<std::int64_t>, Tensor>> SlotAttentionNoGRU::match_frames(const Tensor& detections_t,
                                                                                      const Tensor& detections_t1,
                                                                                      Seed& seed) const {
  if (auto r = check_width(*this, detections_t); !r) return std::unexpected(r.error());
  if (auto r = check_width(*this, detections_t1); !r) return std::unexpected(r.error());
  auto a = process_frame(detections_t, seed);
  if (!a) return std::unexpected(a.error());
  auto b = process_frame(detections_t1, seed);
  if (!b) return std::unexpected(b.error());
  auto sim = slot_similarity(*a, *b);
  if (!sim) return std::unexpected(sim.error());
  std::vector<std::int64_t> matches = greedy_match_by_similarity(*sim, match_threshold);
  return std::pair{std::move(matches), std::move(*sim)};
}

Result<SequenceTracking> SlotAttentionNoGRU::track_sequence(const std::vector<Tensor>& frames, Seed& seed) const {
  for (const Tensor& f : frames)
    if (auto r = check_width(*this, f); !r) return std::unexpected(r.error());
  SequenceTracking out;
  std::size_t matched = 0, compared = 0;
  for (const Tensor& frame : frames) {
    auto slots = process_frame(frame, seed);
    if (!slots) return std::unexpected(slots.error());
    if (!out.slot_history.empty()) {
      auto sim = slot_similarity(out.slot_history.back(), *slots);
      if (!sim) return std::unexpected(sim.error());
      std::vector<std::int64_t> m = greedy_match_by_similarity(*sim, match_threshold);
      for (std::int64_t j : m) matched += j >= 0 ? 1 : 0;
      // Mean over the num_slots rows of each row's best value, in row order.
      out.per_frame_similarity.push_back(mean_best_similarity(*sim));
      out.identity_matches.push_back(std::move(m));
      compared += num_slots;
    }
    out.slot_history.push_back(std::move(*slots));
  }
  out.identity_preservation = static_cast<double>(matched) / static_cast<double>(std::max<std::size_t>(compared, 1));
  return out;
}

Result<void> SlotAttentionNoGRU::validate_shapes() const {
  const Shape& w0 = det0.weight.shape();
  const Shape& w1 = det1.weight.shape();
  const std::size_t c = w0.size() == 2 ? w0[1] : 0, d = slot_dim();
  if (w1 != Shape{c, d}) return std::unexpected(TrainError::shape_mismatch("det_encoder[1].weight", Shape{c, d}, w1));
  if (auto r = slot_attention.validate_shapes(); !r) return r;
  // Beyond the checks above: the encoder's layer-0 width and both biases against the slot width,
  // and a detection width of at least 1 (free otherwise; no frame could feed a width of 0).
  if (c != d || w0[0] == 0)
    return std::unexpected(
        TrainError::shape_mismatch("det_encoder[0].weight", Shape{std::max<std::size_t>(w0[0], 1), d}, w0));
  auto bias = [&](std::string_view name, const ad::Linear& l) -> Result<void> {
    const Shape got = l.bias ? l.bias->shape() : Shape{};
    if (got != Shape{d}) return std::unexpected(TrainError::shape_mismatch(name, Shape{d}, got));
    return {};
  };
  if (auto r = bias("det_encoder[0].bias", det0); !r) return r;
  return bias("det_encoder[1].bias", det1);
}

TemporalSlotAttentionMOT freeze_all(const TemporalSlotAttentionMOT& tracker) {
  TemporalSlotAttentionMOT out = tracker.clone();
  out.for_each_param([](ad::Param& p) { p = p.frozen(); });
  return out;
}

}  // namespace velk::train
