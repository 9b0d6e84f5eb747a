#include "train/ablation.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <cmath>

#include "autodiff/graph.hpp"
#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "dynamics/lanes.hpp"
#include "train/bands.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

namespace {

std::size_t rows_of(const Tensor& t) { return t.rank() >= 1 ? t.dim(0) : 0; }
std::size_t width_of(const Tensor& t) { return t.rank() >= 2 ? t.dim(1) : 0; }

// wrap_phase_value of both lanes in [0, 4π), as masks without a branch (a branch mispredicts
// where phases wrap at random): the first remainder is x − 2π or x − (+0), which is x (−0 too),
// the second y − 2π for y below 4π, else +0; the same bits as wrap_phase_value on each lane.
lanes::F2 wrap_below_two_turns(lanes::F2 x) {
  using Mask = std::int64_t __attribute__((vector_size(16)));
  const lanes::F2 t = lanes::splat(ad::kTwoPi);
  const lanes::F2 y = (x - reinterpret_cast<lanes::F2>(reinterpret_cast<Mask>(t) & (x >= t))) + t;
  return reinterpret_cast<lanes::F2>(reinterpret_cast<Mask>(y - t) & (y < t + t));
}

// `steps` fixed-frequency advances of the m phases v[0..m) by a[0..m): each phase steps to
// wrap(wrap(v + a) + 2π), step after step. The step runs over the whole block, two phases at a
// time, so the phases' chains of steps are independent work side by side.
void advance_static_block(double* v, const double* a, std::size_t m, std::size_t steps, bool short_turns) {
  const lanes::F2 t = lanes::splat(ad::kTwoPi);
  for (std::size_t k = 0; k < steps; ++k) {
    if (short_turns)
      lanes::for_pairs(m, [&](std::size_t j, auto io) {
        io.put(v + j, wrap_below_two_turns(wrap_below_two_turns(io.get(v + j) + io.get(a + j)) + t));
      });
    else
      for (std::size_t j = 0; j < m; ++j) v[j] = wrap_phase_value(wrap_phase_value(v[j] + a[j]) + ad::kTwoPi);
  }
}

}  // namespace

// ---------------------------------------------------------------- static tracker

PhaseTrackerStatic PhaseTrackerStatic::init(const PhaseTrackerConfig& config, Seed& seed) {
  invariant(config.detection_dim > 0 && config.n_delta > 0 && config.n_theta > 0 && config.n_gamma > 0,
            "band sizes already validated by PhaseTrackerConfig::with_params");
  const std::size_t n = size_sum({config.n_delta, config.n_theta, config.n_gamma});
  // Each encoder value is held once, as a parameter (drawn into its tensor's own storage).
  require_memory(size_sum({detection_encoder_count(config.detection_dim, n), n}), sizeof(double));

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
  const Tensor advance = ad::mul(frequencies.val(), kStaticPhaseStep);
  // All steps as one element-wise operation: per step, wrap(phase + advance), then
  // wrap(phase + 2π), each wrap fmod(fmod(x, 2π) + 2π, 2π); the wraps count as identity for
  // differentiation and the advance is constant. The steps go in pieces, one operation each,
  // with the interrupt probe asked between pieces; each piece continues from the values of the
  // last, so values and gradients are those of one pass.
  // Phases and advances within a turn keep every sum below two turns, where the wrap is two
  // masks (the same bits), so the steps run without a branch.
  const auto within = [](const Tensor& t) {
    for (double v : t.values())
      if (!(v >= 0.0 && v < ad::kTwoPi)) return false;
    return true;
  };
  const bool short_turns = within(phase) && within(advance);
  const double* adv = advance.data();
  InterruptCounter stop;
  Tensor p = phase;
  std::size_t done = 0;
  do {
    const auto piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(n_discrete_steps - done, stop.steps_before_ask(per_step)));
    // A block of p's row-major values (at its offset in p) goes a scratch block at a time: the
    // block's advances, then every step of the piece over the whole block.
    const double* base = p.data();
    p = ad::unary_blocks(
        p,
        [base, adv, width, piece, short_turns](const double* x, double* y, std::size_t len) {
          std::size_t col = static_cast<std::size_t>(x - base) % width;
          double a[ad::kScratchBlock];
          for (std::size_t b = 0; b < len; b += ad::kScratchBlock) {
            const std::size_t m = std::min(ad::kScratchBlock, len - b);
            for (std::size_t j = 0; j < m; ++j) {
              a[j] = adv[col];
              col = col + 1 == width ? 0 : col + 1;
            }
            std::copy_n(x + b, m, y + b);
            advance_static_block(y + b, a, m, piece, short_turns);
          }
        },
        [](const double*, const double*, const double* g, double* ga, std::size_t len) {
          for (std::size_t j = 0; j < len; ++j) ga[j] += g[j];
        });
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

Result<Tensor> PhaseTrackerStatic::evolve_phase(const Tensor& phase) const {
  auto evolved = evolve(phase, Tensor{});
  if (!evolved) return std::unexpected(std::move(evolved.error()));
  return std::move(evolved->phase);
}

Result<TrackingResult> PhaseTrackerStatic::track_sequence(const std::vector<Tensor>& frames) const {
  return track_frames(*this, frames, false);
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
  const std::size_t per = size_product({num_slots, slot_dim()});
  return bind_frames(*this, ad::unsqueeze(detections, 0), [&] { return frame_noise(per, 1, seed); });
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
  // The seed moves only when both frames are processed (a failed or interrupted call keeps it).
  Seed work = seed;
  auto a = process_frame(detections_t, work);
  if (!a) return std::unexpected(a.error());
  auto b = process_frame(detections_t1, work);
  if (!b) return std::unexpected(b.error());
  auto sim = slot_similarity(*a, *b);
  if (!sim) return std::unexpected(sim.error());
  std::vector<std::int64_t> matches = greedy_match_by_similarity(*sim, match_threshold);
  seed = work;
  return std::pair{std::move(matches), std::move(*sim)};
}

Result<SequenceTracking> SlotAttentionNoGRU::track_sequence(const std::vector<Tensor>& frames, Seed& seed) const {
  for (const Tensor& f : frames)
    if (auto r = check_width(*this, f); !r) return std::unexpected(r.error());
  // Frames of one size bind all at once (each with its own noise, drawn in frame order).
  Seed work = seed;
  std::vector<Tensor> bound;
  if (auto b = bind_sequence(*this, frames, work); !b) return std::unexpected(b.error());
  else bound = std::move(*b);
  SequenceTracking out;
  std::size_t matched = 0, compared = 0;
  // Per frame: the slots' similarity and matching.
  const std::uint64_t frame_work = interrupt_work({num_slots, slot_dim(), num_slots + 16}) + kInterruptStepWork;
  InterruptCounter stop;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    if (stop.tick(frame_work)) return std::unexpected(TrainError::interrupted());
    auto slots = bound.empty() ? process_frame(frames[t], work) : Result<Tensor>(bound[t]);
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
  seed = work;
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
