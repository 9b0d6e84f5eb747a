// Ablation baselines of the phase tracker.
//
// PhaseTrackerStatic keeps the tracker's detection encoder, its phase-coherence similarity and its
// greedy matching, and replaces the band network by an independent fixed-frequency phase advance:
// every oscillator turns at its band's frequency (2, 6 or 40 cycles per unit of time), with no
// coupling, no phase-amplitude coupling and no amplitude dynamics.
//
//   PhaseTrackerConfig config = *PhaseTrackerConfig::with_params(4, 4, 8, 16, 5, 0.3);
//   Seed seed(counter, key);
//   PhaseTrackerStatic tracker = PhaseTrackerStatic::init(config, seed);  // the same encoders as
//                                                                         // config.init(seed)
//   auto [matches, sim] = *tracker.match_frames(frame_t, frame_t1);
//
// The frozen tracker is a full PhaseTracker whose band network tracks no gradients: its 13
// tensors keep their identities and values, shape every forward computation and are saved in
// checkpoints, but never receive a gradient. Copies and loads keep that setting.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "autodiff/module.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/error.hpp"
#include "train/phase_tracker.hpp"
#include "train/slot_attention.hpp"

namespace velk::train {

// Phase advance of one step of 0.01 per unit of frequency (2π · 0.01).
inline constexpr double kStaticPhaseStep = 0.06283185307179587;

struct PhaseTrackerStatic : ad::Module<PhaseTrackerStatic> {
  std::array<ad::Linear, 2> det_to_phase;
  std::array<ad::Linear, 2> det_to_amp;
  ad::Param frequencies;  // [n_osc], never tracked
  std::size_t n_osc = 0;
  std::size_t n_discrete_steps = 0;
  double match_threshold = 0.0;

  // Record order: the four linear layers (weight, optional bias), frequencies, three constants.
  template <class Self, class V>
  static void fields(Self& m, V& v) {
    visit_detection_encoders(m.det_to_phase, m.det_to_amp, v);
    v.param("frequencies", m.frequencies, ad::Rank{1});
    for (int k = 0; k < 3; ++k) v.constant();
  }

  // Draws det_to_phase (layer 0, layer 1) then det_to_amp (layer 0, layer 1) exactly as
  // PhaseTrackerConfig::init does, and fills the frequencies by band without drawing. Throws
  // std::bad_alloc, before drawing anything, when the parameters cannot be represented or held.
  static PhaseTrackerStatic init(const PhaseTrackerConfig& config, Seed& seed);

  std::size_t detection_dim() const { return det_to_phase[0].d_in(); }

  // detections [N, detection_dim] -> (phase in [0, 2π), amplitude = softplus) each [N, n_osc];
  // the same values as PhaseTracker::encode with the same layers.
  Result<PhaseState> encode(const ad::Tensor& detections) const;
  // n_discrete_steps fixed-frequency advances of phase [B, n_osc]; the amplitude is returned as
  // given. ShapeMismatch "phase" when the phase is not [rows, n_osc].
  Result<PhaseState> evolve(const ad::Tensor& phase, const ad::Tensor& amplitude) const;
  // The phase of `evolve`.
  Result<ad::Tensor> evolve_phase(const ad::Tensor& phase) const;
  // [N_a, K] x [N_b, K] -> [N_a, N_b] phase coherence; ShapeMismatch "phase_b" for unequal widths.
  Result<ad::Tensor> phase_similarity(const ad::Tensor& phase_a, const ad::Tensor& phase_b) const;
  // Frame t evolved with its own amplitude, scored against frame t+1, matched greedily.
  Result<FrameMatch> match_frames(const ad::Tensor& detections_t, const ad::Tensor& detections_t1) const;
  // Every consecutive pair matched; per_frame_phase_correlation stays empty.
  Result<TrackingResult> track_sequence(const std::vector<ad::Tensor>& frames) const;

  // After a load: det_to_phase[1].weight, det_to_amp[1].weight against [64, n_osc], frequencies
  // against [n_osc]; then every other tensor (both encoder pairs at [d, 64], [64], [n_osc] with
  // one d for both).
  Result<void> validate_shapes() const;
};

// The frozen tracker: a PhaseTracker whose band-network parameters track no gradients.
using PhaseTrackerFrozen = PhaseTracker;

// The tracker with every band-network parameter rebuilt untracked under its own identity.
PhaseTrackerFrozen freeze_dynamics(const PhaseTracker& tracker);

// config.init(seed) (the same draws), then the band network frozen.
PhaseTrackerFrozen init_frozen_phase_tracker(const PhaseTrackerConfig& config, Seed& seed);

// Slot attention without the frame-to-frame GRU: the temporal tracker's detection encoder and
// slot-attention module, with slots drawn afresh from the caller's Seed for every frame and
// nothing carried between frames.
//
//   auto config = *TemporalSlotAttentionMOTConfig::with_params(4, 8, 64, 3, 0.3);
//   SlotAttentionNoGRU tracker = SlotAttentionNoGRU::init(config, seed);
//   Tensor slots = *tracker.process_frame(detections, seed);   // [1, 8, 64], 512 draws
struct SlotAttentionNoGRU : ad::Module<SlotAttentionNoGRU> {
  // As in the slot-attention module it nests, a load keeps a bias only where both sides have one
  // (the encoder's two biases are then required by validate_shapes).
  static constexpr bool kKeepsCommonOptionals = true;
  ad::Linear det0, det1;  // det_encoder[0] [detection_dim, slot_dim], det_encoder[1] [slot_dim, slot_dim]
  SlotAttentionModule slot_attention;
  std::size_t num_slots = 0;
  double match_threshold = 0.0;

  template <class Self, class V> static void fields(Self& m, V& v) {
    v.module("det_encoder[0]", m.det0);
    v.module("det_encoder[1]", m.det1);
    v.module("slot_attention", m.slot_attention);
    for (int i = 0; i < 2; ++i) v.constant();
  }

  // Encoder layers, then the slot-attention module (hidden width max(slot_dim, 128), eps 1e-8),
  // all from one Seed; the configuration is validated by with_params. Throws std::bad_alloc
  // before any draw when the parameters cannot fit in memory.
  static SlotAttentionNoGRU init(const TemporalSlotAttentionMOTConfig& config, Seed& seed);

  std::size_t detection_dim() const { return det0.d_in(); }
  std::size_t slot_dim() const { return slot_attention.slot_dim; }

  // detections [N, detection_dim] -> slots [1, num_slots, slot_dim], drawing num_slots * slot_dim
  // normals (rounded up to pairs). ShapeMismatch "detections" before any draw.
  Result<ad::Tensor> process_frame(const ad::Tensor& detections, Seed& seed) const;
  // Cosine similarity of slots_a [1, K_a, D] and slots_b [1, K_b, D] -> [K_a, K_b]; a leading axis
  // other than 1 is ShapeMismatch "slots_a" / "slots_b", unequal widths "slots_b".
  Result<ad::Tensor> slot_similarity(const ad::Tensor& slots_a, const ad::Tensor& slots_b) const;
  // Both frames with fresh slots from the one Seed stream; both widths are checked before the
  // first draw.
  Result<std::pair<std::vector<std::int64_t>, ad::Tensor>> match_frames(const ad::Tensor& detections_t,
                                                                        const ad::Tensor& detections_t1,
                                                                        Seed& seed) const;
  // Every frame's width is checked before the first draw; then frame by frame.
  Result<SequenceTracking> track_sequence(const std::vector<ad::Tensor>& frames, Seed& seed) const;
  // After a load: det_encoder[1].weight against [loaded layer-0 width, slot_dim], the
  // slot-attention module's checks, then the encoder biases.
  Result<void> validate_shapes() const;
};

// The temporal slot-attention tracker with every parameter untracked under its own identity.
TemporalSlotAttentionMOT freeze_all(const TemporalSlotAttentionMOT& tracker);

}  // namespace velk::train
