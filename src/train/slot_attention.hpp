// Slot attention and the temporal slot-attention tracker.
//
// SlotAttentionModule binds a set of input vectors into a fixed number of slot vectors: the slots
// start from a learned Gaussian sampled with fresh Box-Muller noise from the caller's Seed, then
// for num_iterations rounds compete for every input through a softmax over the slot axis, take
// the attention-weighted mean of the values, fold it in through a GRU and refine it with a
// residual two-layer perceptron.
//
// TemporalSlotAttentionMOT encodes each frame's detections with a two-layer perceptron, binds
// them into slots with one SlotAttentionModule and, given the previous frame's slots, carries
// them forward through a GRU and a layer normalisation. Identities are matched greedily on the
// cosine similarity of whole slot sets.
//
// Everything builds the gradient graph; the matching results are read out as plain values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "autodiff/module.hpp"
#include "autodiff/tensor.hpp"
#include "base/memory.hpp"
#include "dynamics/seed.hpp"
#include "train/error.hpp"

namespace velk::train {

struct SlotAttentionModule;
struct TemporalSlotAttentionMOT;
class DrawnParameters;

// The values the two-layer detection encoder of a slot tracker holds for n detections: about 3
// [n, slot_dim] at once without a graph; with one, the 5 it keeps and the detections' gradient
// with its exported copy.
std::size_t detection_encoder_values(std::size_t n, std::size_t detection_dim, std::size_t slot_dim, bool graph);

// n standard normal values from pairs of Seed draws (u1 first, then u2):
// r = sqrt(-2 ln max(u1, 2^-1022)), value j = r cos(2 pi u2), value j + 1 = r sin(2 pi u2).
// An odd n still takes the last pair's two draws, so the Seed advances by 2 * ceil(n / 2).
std::vector<double> slot_noise(std::size_t n, Seed& seed);

struct SlotAttentionModuleConfig {
  std::size_t num_slots = 0;
  std::size_t slot_dim = 0;
  std::size_t input_dim = 0;
  std::size_t num_iterations = 0;
  std::size_t hidden_dim = 0;
  double eps = 1e-8;

  // Seeded parameters: slot_mu (slot_dim draws), the three projections, the GRU, then the
  // perceptron. The sizes are the caller's to validate; throws MemoryRefusal (a std::bad_alloc)
  // when one batch of slots or the parameters cannot fit in memory (before any draw).
  SlotAttentionModule init(Seed& seed) const;
  // Adds the module's parameters to a count of what a model holds while it is drawn.
  void count_parameters(DrawnParameters& p) const;
};

struct SlotAttentionModule : ad::Module<SlotAttentionModule> {
  // A load keeps a linear layer's bias only where both the module and the record have one.
  static constexpr bool kKeepsCommonOptionals = true;
  ad::Param slot_mu;         // [1, 1, slot_dim]
  ad::Param slot_log_sigma;  // [1, 1, slot_dim]
  ad::LayerNorm norm_inputs, norm_slots, norm_mlp;
  ad::Linear project_k, project_v, project_q;  // no bias
  ad::Gru gru;
  ad::Linear mlp0, mlp1;  // mlp[0] [slot_dim, hidden], mlp[1] [hidden, slot_dim]
  std::size_t num_slots = 0;
  std::size_t slot_dim = 0;
  std::size_t input_dim = 0;
  std::size_t num_iterations = 0;
  double eps = 0.0;
  double scale = 0.0;  // slot_dim^-0.5

  // inputs [B, N, input_dim] -> slots [B, num_slots, slot_dim]. A wrong input width is
  // ShapeMismatch "inputs" before any draw; a pass that cannot fit in memory (forward_values)
  // throws MemoryRefusal before any draw.
  Result<ad::Tensor> forward(const ad::Tensor& inputs, Seed& seed) const;
  // The same with the Gaussian noise given: noise [B, num_slots, slot_dim] (forward draws it with
  // slot_noise for the whole batch).
  Result<ad::Tensor> attend(const ad::Tensor& inputs, const ad::Tensor& noise) const;
  // MemoryRefusal when a pass over `batch` rows of `inputs` inputs cannot fit (forward_values).
  void check_batch(std::size_t batch, std::size_t inputs) const;
  // The values a forward pass over [b, n, input_dim] holds at its peak. Without a graph: the
  // normalised inputs with the layer normalisation's temporaries (4 per input feature), the keys
  // and values, three attention maps, and per slot the initial draw with its expansions and an
  // iteration's working set (about 16 slot-sized values and 2 hidden-sized). With a graph: what it
  // keeps for the backward pass, which adds the input's gradient and its exported copy (4 per
  // input feature in all), the keys and values, two attention maps per iteration, and per slot
  // and iteration about 40 slot-sized values (normalisation, queries, GRU gates, perceptron) and
  // 3 hidden-sized ones; measured peaks stay within 25% of this count.
  std::size_t forward_values(std::size_t b, std::size_t n, bool graph) const;
  // The first parameter whose shape does not fit the configured sizes (the perceptron's hidden
  // width is free as long as its two layers agree).
  Result<void> validate_shapes() const;

  template <class Self, class V> static void fields(Self& m, V& v) {
    v.param("slot_mu", m.slot_mu, ad::Rank{3});
    v.param("slot_log_sigma", m.slot_log_sigma, ad::Rank{3});
    v.module("norm_inputs", m.norm_inputs);
    v.module("norm_slots", m.norm_slots);
    v.module("norm_mlp", m.norm_mlp);
    v.module("project_k", m.project_k);
    v.module("project_v", m.project_v);
    v.module("project_q", m.project_q);
    v.module("gru", m.gru);
    v.module("mlp[0]", m.mlp0);
    v.module("mlp[1]", m.mlp1);
    for (int i = 0; i < 6; ++i) v.constant();
  }
};

// slot_noise of `frames` frames of `per_frame` values each, drawn frame after frame (each frame's
// draw rounded up to pairs on its own, as when every frame draws for itself), concatenated.
std::vector<double> frame_noise(std::size_t per_frame, std::size_t frames, Seed& seed);

// The detection encoder (det0, det1) and slot attention of a slot tracker over B frames of N
// detections each: detections [B, N, detection_dim] -> slots [B, num_slots, slot_dim], the same
// values as binding every frame on its own. `noise()` gives the B frames' noise (num_slots·slot_dim
// values per frame); it is called only once the batch is known to fit in memory.
template <class T, class Noise>
Result<ad::Tensor> bind_frames(const T& tracker, const ad::Tensor& detections, Noise&& noise) {
  const SlotAttentionModule& sa = tracker.slot_attention;
  const std::size_t b = detections.dim(0), n = detections.dim(1), d = sa.slot_dim;
  const bool graph = ad::grad_enabled();
  require_memory(size_sum({detection_encoder_values(size_product({b, n}), detections.dim(2), d, graph),
                           sa.forward_values(b, n, graph)}),
                 sizeof(double));
  const ad::Tensor h = tracker.det1.forward(ad::relu(tracker.det0.forward(ad::reshape(detections, {b * n, detections.dim(2)}))));
  return sa.attend(ad::reshape(h, {b, n, d}), ad::Tensor::from_vec({b, sa.num_slots, d}, noise()));
}

// Every frame bound with its own noise, drawn in frame order, when there are frames and they all
// have one size; otherwise an empty list and nothing drawn. The widths are the caller's to check.
template <class T>
Result<std::vector<ad::Tensor>> bind_sequence(const T& tracker, const std::vector<ad::Tensor>& frames, Seed& seed) {
  std::vector<ad::Tensor> out;
  if (frames.empty()) return out;
  for (const ad::Tensor& f : frames)
    if (f.dim(0) != frames[0].dim(0)) return out;
  const std::size_t per = size_product({tracker.slot_attention.num_slots, tracker.slot_attention.slot_dim});
  auto slots = bind_frames(tracker, ad::stack(frames, 0), [&] { return frame_noise(per, frames.size(), seed); });
  if (!slots) return std::unexpected(std::move(slots.error()));
  out.reserve(frames.size());
  for (std::size_t t = 0; t < frames.size(); ++t) out.push_back(ad::narrow(*slots, 0, t, 1));
  return out;
}

// ---------------------------------------------------------------- temporal tracker

struct TemporalSlotAttentionMOTConfig {
  std::size_t detection_dim = 0;
  std::size_t num_slots = 0;
  std::size_t slot_dim = 0;
  std::size_t num_iterations = 0;
  double match_threshold = 0.0;

  // EmptyBand for a zero detection_dim, num_slots or slot_dim (in this order), InvalidStepCount
  // for no iterations, InvalidMatchThreshold for a threshold that is not finite.
  static Result<TemporalSlotAttentionMOTConfig> with_params(std::size_t detection_dim, std::size_t num_slots,
                                                            std::size_t slot_dim, std::size_t num_iterations,
                                                            double match_threshold);
  // Encoder layers, the slot-attention module, then the temporal GRU, all from one Seed; throws
  // MemoryRefusal (a std::bad_alloc) when the parameters cannot fit in memory (before any draw).
  TemporalSlotAttentionMOT init(Seed& seed) const;
};

struct SequenceTracking {
  std::vector<ad::Tensor> slot_history;                    // one [1, num_slots, slot_dim] per frame
  std::vector<std::vector<std::int64_t>> identity_matches;  // one per transition
  double identity_preservation = 0.0;
  std::vector<double> per_frame_similarity;  // one per transition
};

struct TemporalSlotAttentionMOT : ad::Module<TemporalSlotAttentionMOT> {
  // A load keeps a linear layer's bias only where both the tracker and the record have one.
  static constexpr bool kKeepsCommonOptionals = true;
  ad::Linear det0, det1;  // det_encoder[0] [detection_dim, slot_dim], det_encoder[1] [slot_dim, slot_dim]
  SlotAttentionModule slot_attention;
  ad::Gru temporal_gru;
  ad::LayerNorm layer_norm;
  std::size_t num_slots = 0;
  std::size_t slot_dim = 0;
  double match_threshold = 0.0;

  // The detection width the encoder takes (its first layer's input width).
  std::size_t detection_dim() const { return det0.d_in(); }

  // detections [N, detection_dim], optional previous slots (num_slots * slot_dim values) ->
  // slots [1, num_slots, slot_dim]. Width and slot-count errors come before any draw, then
  // MemoryRefusal for a frame that cannot fit (frame_values).
  Result<ad::Tensor> process_frame(const ad::Tensor& detections, const std::optional<ad::Tensor>& prev_slots,
                                   Seed& seed) const;
  // The temporal step of process_frame: slots [B, num_slots, slot_dim] carried from the previous
  // frame's slots (num_slots·slot_dim values per row of B) through the GRU and the layer norm.
  ad::Tensor carry(const ad::Tensor& slots, const ad::Tensor& prev_slots) const;
  // The values process_frame holds at its peak for n detections: the encoder's
  // (detection_encoder_values), the slot attention's and the temporal GRU with its layer
  // normalisation (about 10 slot-sized values at once, 30 kept with a graph).
  std::size_t frame_values(std::size_t n, bool graph) const;
  // Cosine similarity of slots_a [1, K_a, D] and slots_b [1, K_b, D] -> [K_a, K_b].
  Result<ad::Tensor> slot_similarity(const ad::Tensor& slots_a, const ad::Tensor& slots_b) const;
  // Two-frame matching: (matches of frame t's slots, similarity [num_slots, num_slots]). Both
  // frames' widths are checked before the first draw.
  Result<std::pair<std::vector<std::int64_t>, ad::Tensor>> forward(const ad::Tensor& detections_t,
                                                                   const ad::Tensor& detections_t1, Seed& seed) const;
  // Every frame's width is checked before the first draw.
  Result<SequenceTracking> track_sequence(const std::vector<ad::Tensor>& frames, Seed& seed) const;
  // After a load: det_encoder[1].weight against [loaded layer-0 width, slot_dim], the
  // slot-attention module's checks, a detection width of at least 1, then the encoder biases
  // against their layers' widths, the temporal GRU and the layer normalisation against slot_dim.
  Result<void> validate_shapes() const;

  template <class Self, class V> static void fields(Self& m, V& v) {
    v.module("det_encoder[0]", m.det0);
    v.module("det_encoder[1]", m.det1);
    v.module("slot_attention", m.slot_attention);
    v.module("temporal_gru", m.temporal_gru);
    v.module("layer_norm", m.layer_norm);
    for (int i = 0; i < 3; ++i) v.constant();
  }
};

// Every row of x [K, D] divided by its Euclidean norm (no epsilon: a zero row becomes NaN).
ad::Tensor l2_normalize(const ad::Tensor& x);
// l2_normalize(a) . l2_normalize(b)^T: [K_a, D], [K_b, D] -> [K_a, K_b]; throws MemoryRefusal
// first when the similarity cannot fit.
ad::Tensor cosine_similarity(const ad::Tensor& a, const ad::Tensor& b);

}  // namespace velk::train
