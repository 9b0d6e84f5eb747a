// The phase-based multi-object tracker: each detection (one feature row) becomes one phase and
// one amplitude per oscillator, the oscillators run through the discrete delta/theta/gamma band
// network, and the evolved phases of frame t are scored against the phases of frame t+1 by
// phase coherence; identities are matched greedily.
//
//   PhaseTrackerConfig config = *PhaseTrackerConfig::with_params(4, 4, 8, 16, 5, 0.3);
//   Seed seed(counter, key);
//   PhaseTracker tracker = config.init(seed);          // encoders first, then the band network
//   auto [phase, amp] = *tracker.encode(detections);   // [N, 4] -> [N, 28] twice
//   auto [matches, sim] = *tracker.forward(frame_t, frame_t1);
//
// Every operation exists on the gradient-tracking tensors (parameters are leaves) and on the
// plain copy made by `valid`; both give the same values. Under ad::NoGrad nothing is recorded.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "autodiff/module.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/bands.hpp"
#include "train/error.hpp"
#include "train/support.hpp"

namespace velk::train {

struct PhaseTracker;

// Width of the hidden layer of both encoder pairs.
inline constexpr std::size_t kTrackerHidden = 64;
// Band-network step length of `evolve`.
inline constexpr double kTrackerDt = 0.01;

struct PhaseTrackerConfig {
  std::size_t detection_dim = 0;
  std::size_t n_delta = 4;
  std::size_t n_theta = 8;
  std::size_t n_gamma = 16;
  std::size_t n_discrete_steps = 5;
  double match_threshold = 0.3;

  // EmptyBand "detection_dim", then the first zero band ("delta", "theta", "gamma"), then
  // InvalidStepCount "n_discrete_steps", then InvalidMatchThreshold for a non-finite threshold.
  static Result<PhaseTrackerConfig> with_params(std::size_t detection_dim, std::size_t n_delta, std::size_t n_theta,
                                                std::size_t n_gamma, std::size_t n_discrete_steps,
                                                double match_threshold);

  BandSizes sizes() const { return {n_delta, n_theta, n_gamma}; }
  // The band network the tracker owns (fixed coupling 2.0, PAC depth 0.3, 2/6/40 Hz).
  DiscreteDeltaThetaGammaConfig band_config() const;
  // Draws det_to_phase (layer 0, layer 1), det_to_amp (layer 0, layer 1), then the band network,
  // all from `seed`. Throws std::bad_alloc, before drawing anything, when the parameters cannot
  // be represented or held.
  PhaseTracker init(Seed& seed) const;
};

// What `track_sequence` reports; entry k of the three per-transition lists describes frame k to k+1.
struct TrackingResult {
  std::vector<ad::Tensor> phase_history;                  // encoded phase of every frame [N_t, n_osc]
  std::vector<std::vector<std::int64_t>> identity_matches;  // frame t-1 row -> frame t row, or -1
  double identity_preservation = 0.0;                     // matched / max(matchable, 1)
  std::vector<double> per_frame_similarity;               // mean best similarity of the earlier frame
  std::vector<double> per_frame_phase_correlation;        // mean phasor length of the matched pairs
};

struct PhaseState {
  ad::Tensor phase;
  ad::Tensor amplitude;
};

struct FrameMatch {
  std::vector<std::int64_t> matches;  // one per row of frame t
  ad::Tensor similarity;              // [N_t, N_t1]
};

// ---- the detection encoders and the matching step both phase trackers share (the full tracker
// and the static ablation): det_to_phase and det_to_amp, detection_dim -> 64 -> n_osc each.
using EncoderPair = std::array<ad::Linear, 2>;

// The encoders' part of a field list: the four linear layers (weight, optional bias) in record order.
template <class Pair, class V>
void visit_detection_encoders(Pair& det_to_phase, Pair& det_to_amp, V& v) {
  static constexpr std::string_view names[2][2][2] = {
      {{"det_to_phase[0].weight", "det_to_phase[0].bias"}, {"det_to_phase[1].weight", "det_to_phase[1].bias"}},
      {{"det_to_amp[0].weight", "det_to_amp[0].bias"}, {"det_to_amp[1].weight", "det_to_amp[1].bias"}}};
  for (int e = 0; e < 2; ++e)
    for (int l = 0; l < 2; ++l) {
      auto& lin = e == 0 ? det_to_phase[l] : det_to_amp[l];
      v.param(names[e][l][0], lin.weight, ad::Rank{2});
      v.optional(names[e][l][1], lin.bias, ad::Rank{1});
    }
}

// Element count of both encoders; std::bad_alloc when it overflows.
std::size_t detection_encoder_count(std::size_t detection_dim, std::size_t n_osc);
// Draws det_to_phase (layer 0, layer 1), then det_to_amp (layer 0, layer 1), from `seed`.
void init_detection_encoders(EncoderPair& det_to_phase, EncoderPair& det_to_amp, std::size_t detection_dim,
                             std::size_t n_osc, Seed& seed);
// detections [N, detection_dim] -> (phase in [0, 2π), amplitude = softplus) each [N, width];
// ShapeMismatch "detections" for another width.
Result<PhaseState> encode_detections(const EncoderPair& det_to_phase, const EncoderPair& det_to_amp,
                                     const ad::Tensor& detections, std::size_t width);
// The encoders' tensors after a load: both pairs at [d, 64], [64], [64, n_osc], [n_osc] with one
// d for both (layer 1's weights are checked first by each tracker).
Result<void> validate_detection_encoders(const EncoderPair& det_to_phase, const EncoderPair& det_to_amp,
                                         std::size_t n_osc);
// [N_a, K] x [N_b, K] -> [N_a, N_b] phase coherence by the angle-difference identity;
// ShapeMismatch "phase_b" for unequal widths; Interrupted when the interrupt probe, asked between
// blocks of rows of the product, says stop (a backward pass through the result that may stop
// asks it too).
Result<ad::Tensor> tracker_phase_similarity(const ad::Tensor& phase_a, const ad::Tensor& phase_b);
// Mean over the rows of the row maximum of a similarity [N_a, N_b]; 0.0 when either is empty.
double mean_best_similarity(const ad::Tensor& similarity);
double mean_best_similarity(std::span<const double> similarity, std::size_t n_a, std::size_t n_b);

// The gradient with respect to the detections of Σ phase ⊙ grad_phase + Σ amplitude ⊙ grad_amp for
// encode_detections (the wrap passing gradients unchanged, relu's derivative 0 at 0, softplus's
// e / (e + 1)), computed directly without a graph: per branch the output's gradient through the
// second layer, the first layer's relu and the first layer. The detections' width must be the
// encoders' (the shapes their encode call accepted).
ad::Tensor encode_input_gradient(const EncoderPair& det_to_phase, const EncoderPair& det_to_amp,
                                 const ad::Tensor& detections, const ad::Tensor& grad_phase, const ad::Tensor& grad_amp);

// The phase half of encode_detections (the amplitudes never reach an evolved phase): the same
// check and the same phases.
Result<ad::Tensor> encode_detection_phase(const EncoderPair& det_to_phase, const ad::Tensor& detections);

// Two-frame matching of a tracker: both frames encoded, frame t evolved with its own amplitude,
// scored against frame t+1 and matched greedily. The evolved phase does not depend on the
// amplitude, so only the phases are computed.
template <class T>
Result<FrameMatch> match_frame_pair(const T& tracker, const ad::Tensor& detections_t, const ad::Tensor& detections_t1) {
  auto a = encode_detection_phase(tracker.det_to_phase, detections_t);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = encode_detection_phase(tracker.det_to_phase, detections_t1);
  if (!b) return std::unexpected(std::move(b.error()));
  auto evolved = tracker.evolve_phase(*a);
  if (!evolved) return std::unexpected(std::move(evolved.error()));
  auto similarity = tracker.phase_similarity(*evolved, *b);
  if (!similarity) return std::unexpected(std::move(similarity.error()));
  std::vector<std::int64_t> matches = greedy_match_by_similarity(*similarity, tracker.match_threshold);
  return FrameMatch{std::move(matches), std::move(*similarity)};
}

// The encoded phases of a list of frames as one batch [Σ N_t, n_osc], frame t at rows
// first[t] … first[t + 1] − 1. Every frame's width is checked, in list order, before anything is
// computed (ShapeMismatch "detections", as encode_detections).
struct FramePhases {
  ad::Tensor phase;
  std::vector<std::size_t> first;  // one more than there are frames
};
Result<FramePhases> encode_frame_phases(const EncoderPair& det_to_phase, const std::vector<ad::Tensor>& frames);

// Sequence tracking from the frames' encoded phases and the evolved phases of every frame but the
// last (in frame order): per transition the similarity (the bits of phase_similarity), the greedy
// matches, the mean best similarity and, with `correlation`, the mean phase correlation of the
// matched pairs, all on plain values; then the identity preservation. Interrupted when the
// interrupt probe, asked by the transitions' products, says stop.
Result<TrackingResult> score_transitions(const FramePhases& frames, const ad::Tensor& evolved, double threshold,
                                         bool correlation);

// Sequence tracking of a phase tracker: the frames encoded as one batch, every frame but the last
// evolved (with unit amplitude) in one call, the transitions scored one by one. The results are
// those of the frame-by-frame procedure; a bad frame width is reported before anything runs.
template <class T>
Result<TrackingResult> track_frames(const T& tracker, const std::vector<ad::Tensor>& frames, bool correlation) {
  auto enc = encode_frame_phases(tracker.det_to_phase, frames);
  if (!enc) return std::unexpected(std::move(enc.error()));
  const std::size_t earlier = frames.empty() ? 0 : enc->first[frames.size() - 1];
  auto evolved = tracker.evolve_phase(ad::narrow(enc->phase, 0, 0, earlier));
  if (!evolved) return std::unexpected(std::move(evolved.error()));
  return score_transitions(*enc, *evolved, tracker.match_threshold, correlation);
}

struct PhaseTracker : ad::Module<PhaseTracker> {
  std::array<ad::Linear, 2> det_to_phase;
  std::array<ad::Linear, 2> det_to_amp;
  DiscreteDeltaThetaGamma dynamics;
  std::size_t n_osc = 0;
  std::size_t n_discrete_steps = 0;
  double match_threshold = 0.0;

  // Record order: the four linear layers (weight, optional bias), the band network's 13
  // tensors and its three constants, then the tracker's three constants.
  template <class Self, class V>
  static void fields(Self& m, V& v) {
    visit_detection_encoders(m.det_to_phase, m.det_to_amp, v);
    v.module("dynamics", m.dynamics);
    for (int k = 0; k < 3; ++k) v.constant();
  }

  // The width of one detection row (the input width of det_to_phase[0]).
  std::size_t detection_dim() const { return det_to_phase[0].d_in(); }

  // detections [N, detection_dim] -> (phase in [0, 2π), amplitude = softplus) each [N, n_osc].
  Result<PhaseState> encode(const ad::Tensor& detections) const;
  // n_discrete_steps band-network steps of dt 0.01 from (phase, amplitude) [B, n_osc].
  Result<PhaseState> evolve(const ad::Tensor& phase, const ad::Tensor& amplitude) const;
  // The phase of `evolve` alone (it does not depend on the amplitude); ShapeMismatch "phase"
  // unless [B, n_osc].
  Result<ad::Tensor> evolve_phase(const ad::Tensor& phase) const;
  // [N_a, K] x [N_b, K] -> [N_a, N_b] phase coherence; ShapeMismatch "phase_b" for unequal widths.
  Result<ad::Tensor> phase_similarity(const ad::Tensor& phase_a, const ad::Tensor& phase_b) const;
  // Two-frame matching: frame t evolved with its own amplitude, scored against frame t+1.
  Result<FrameMatch> forward(const ad::Tensor& detections_t, const ad::Tensor& detections_t1) const;
  // Every consecutive pair matched; see TrackingResult.
  Result<TrackingResult> track_sequence(const std::vector<ad::Tensor>& frames) const;

  // The same tracker with plain (untracked) parameters, for evaluation.
  PhaseTracker valid() const { return inner(); }

  // After a load: det_to_phase[1].weight and det_to_amp[1].weight against [64, n_osc] first;
  // then every tensor: both encoder pairs at [d, 64], [64], [64, n_osc], [n_osc] with one d
  // for both, and the band network's 13 tensors for this tracker's band sizes ("dynamics.*").
  Result<void> validate_shapes() const;
};

// The circular phase correlation of two rows of n phases: |mean of e^{i(b - a)}|.
double phase_correlation(const double* a, const double* b, std::size_t n);

}  // namespace velk::train
