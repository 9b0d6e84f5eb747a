/*
 * Slot attention and a tracker built on it. SlotAttentionModuleConfig::init draws the module's
 * parameters from a Seed in a fixed order, and forward draws Gaussian slot noise, then hands it to
 * attend. attend refines the noisy slots by repeated attention over the inputs, a GRU and a
 * residual perceptron. TemporalSlotAttentionMOT turns each frame's detections into slots through
 * bind_frames or bind_sequence, carries them from frame to frame with a temporal GRU and layer
 * normalisation, and matches slots between frames by cosine similarity. Each pass first checks its
 * estimated value count with require_memory, and the tracker's calls work on a copy of the seed
 * that is written back only on success.
 */
#include "train/slot_attention.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "train/slot_attention_fused.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

namespace {

// 2π, turning a draw into an angle for the Box–Muller pairs of slot_noise.
constexpr double kTwoPi = 6.283185307179586;
// The smallest positive normal double, 2^-1022. Clamping a radius draw to it keeps log finite:
// ln(2^-1022) ≈ -708.4, so the largest noise magnitude is about sqrt(1416.8) ≈ 37.6.
constexpr double kSmallestNormal = 0x1p-1022;

// The first parameter, in the order of the checks, whose shape is not the expected one.
struct ShapeChecks {
  // Only the first mismatch is kept; once it is set, every later check does nothing, so the
  // reported error follows the call order.
  std::optional<TrainError> first;
  void check(std::string_view name, const ad::Param& p, const Shape& expected) {
    if (!first && p.shape() != expected) first = TrainError::shape_mismatch(name, expected, p.shape());
  }
  // An absent optional parameter, such as a layer built without bias, is skipped rather than
  // reported.
  void check(std::string_view name, const std::optional<ad::Param>& p, const Shape& expected) {
    if (p) check(name, *p, expected);
  }
  // Weight [n_in, n_out] and bias [n_out] of a linear layer, named "<prefix>.weight" / ".bias".
  void linear(std::string_view weight_name, std::string_view bias_name, const ad::Linear& l, std::size_t n_in,
              std::size_t n_out) {
    check(weight_name, l.weight, Shape{n_in, n_out});
    check(bias_name, l.bias, Shape{n_out});
  }
  void layer_norm(std::string_view gamma_name, std::string_view beta_name, const ad::LayerNorm& n, std::size_t d) {
    check(gamma_name, n.gamma, Shape{d});
    check(beta_name, n.beta, Shape{d});
  }
  // `names` holds weight and bias names in pairs, in the same order as the six layers below. Every
  // layer is checked as d × d.
  void gru(const char* const (&names)[12], const ad::Gru& g, std::size_t d) {
    const ad::Linear* layers[6] = {&g.update_input, &g.update_hidden, &g.reset_input,
                                   &g.reset_hidden, &g.new_input,     &g.new_hidden};
    for (int k = 0; k < 6; ++k) linear(names[2 * k], names[2 * k + 1], *layers[k], d, d);
  }
  Result<void> result() const {
    if (first) return std::unexpected(*first);
    return {};
  }
};

// The names the module's GRU reports in shape errors, paired weight then bias for each of its six
// linear layers.
constexpr const char* kModuleGruNames[12] = {
    "gru.update_input.weight", "gru.update_input.bias", "gru.update_hidden.weight", "gru.update_hidden.bias",
    "gru.reset_input.weight",  "gru.reset_input.bias",  "gru.reset_hidden.weight",  "gru.reset_hidden.bias",
    "gru.new_input.weight",    "gru.new_input.bias",    "gru.new_hidden.weight",    "gru.new_hidden.bias"};
// The same twelve names for the tracker's temporal GRU, used by
// TemporalSlotAttentionMOT::validate_shapes.
constexpr const char* kTemporalGruNames[12] = {
    "temporal_gru.update_input.weight", "temporal_gru.update_input.bias", "temporal_gru.update_hidden.weight",
    "temporal_gru.update_hidden.bias",  "temporal_gru.reset_input.weight", "temporal_gru.reset_input.bias",
    "temporal_gru.reset_hidden.weight", "temporal_gru.reset_hidden.bias",  "temporal_gru.new_input.weight",
    "temporal_gru.new_input.bias",      "temporal_gru.new_hidden.weight",  "temporal_gru.new_hidden.bias"};

}  // namespace

// ---------------------------------------------------------------- slot attention

std::vector<double> slot_noise(std::size_t n, Seed& seed) {
  // The draws in order, then the logarithms, cosines and sines as array calls (the same bits as
  // one pair at a time).
  const std::size_t pairs = (n + 1) / 2;
  // Box–Muller over ceil(n/2) pairs, each pair taking two draws. For n = 5 there are 3 pairs and 6
  // draws, and the third sine is never written.
  std::vector<double> out(n), radius(pairs), angle(pairs), trig(pairs);
  for (std::size_t p = 0; p < pairs; ++p) {
    // The radius draw is clamped so that a zero draw cannot reach log(0).
    radius[p] = std::max(seed.next_f64(), kSmallestNormal);
    angle[p] = kTwoPi * seed.next_f64();
  }
  maths::log(radius, radius);
  for (double& r : radius) r = std::sqrt(-2.0 * r);
  maths::cos(angle, trig);
  for (std::size_t p = 0; p < pairs; ++p) out[2 * p] = radius[p] * trig[p];
  maths::sin(angle, trig);
  // This loop stops at n, so an odd n drops the last pair's sine while its draws are still
  // consumed.
  for (std::size_t p = 0; 2 * p + 1 < n; ++p) out[2 * p + 1] = radius[p] * trig[p];
  return out;
}

// Counts the same tensors, in the same order, that init builds: two d-vectors, three layer norms,
// three bias-free projections, the GRU and the two-layer perceptron with biases.
void SlotAttentionModuleConfig::count_parameters(DrawnParameters& p) const {
  const std::size_t d = slot_dim;
  p.tensor(d).tensor(d).layer_norm(input_dim).layer_norm(d).layer_norm(d);
  p.linear(input_dim, d, false).linear(input_dim, d, false).linear(d, d, false).gru(d, d);
  p.linear(d, hidden_dim, true).linear(hidden_dim, d, true);
}

// Layers are drawn from `seed` in a fixed order. Reordering these lines changes every parameter
// value drawn from a given seed.
SlotAttentionModule SlotAttentionModuleConfig::init(Seed& seed) const {
  const std::size_t d = slot_dim;
  // A module that could never hold one batch of slots is refused at once; then the parameters.
  require_memory(size_product({num_slots, d}), sizeof(double));
  // The whole parameter count must fit before any tensor is allocated or any draw is taken.
  DrawnParameters parameters;
  count_parameters(parameters);
  parameters.require();
  SlotAttentionModule m;
  std::vector<double> mu(d);
  // Maps each draw linearly onto a band centred on zero: a draw of 0 gives -0.034641…, a draw of
  // 0.5 gives 0.
  for (double& x : mu) x = seed.next_f64() * 0.06928203230275509 - 0.034641016151377546;
  m.slot_mu = ad::Param(Tensor::from_vec({1, 1, d}, std::move(mu)));
  // A log-spread of zero makes the initial noise scale exp(0) = 1.
  m.slot_log_sigma = ad::Param(Tensor::zeros({1, 1, d}));
  m.norm_inputs = ad::LayerNorm::init(input_dim, 1e-5);
  m.norm_slots = ad::LayerNorm::init(d, 1e-5);
  m.norm_mlp = ad::LayerNorm::init(d, 1e-5);
  m.project_k = seeded_linear(input_dim, d, false, seed);
  m.project_v = seeded_linear(input_dim, d, false, seed);
  m.project_q = seeded_linear(d, d, false, seed);
  m.gru = seeded_gru(d, d, seed);
  m.mlp0 = seeded_linear(d, hidden_dim, true, seed);
  m.mlp1 = seeded_linear(hidden_dim, d, true, seed);
  m.num_slots = num_slots;
  m.slot_dim = d;
  m.input_dim = input_dim;
  m.num_iterations = num_iterations;
  m.eps = eps;
  // Attention logits are scaled by 1/sqrt(d); for d = 64 the scale is 0.125.
  m.scale = std::pow(static_cast<double>(d), -0.5);
  return m;
}

Result<Tensor> SlotAttentionModule::forward(const Tensor& inputs, Seed& seed) const {
  invariant(inputs.rank() == 3, "slot attention inputs are [batch, inputs, input_dim]");
  if (inputs.dim(2) != input_dim)
    return std::unexpected(TrainError::shape_mismatch("inputs", Shape{input_dim}, Shape{inputs.dim(2)}));
  const std::size_t b = inputs.dim(0), s = num_slots, d = slot_dim;
  check_batch(b, inputs.dim(1));  // the pass must fit before anything is drawn
  // The noise holds b·s·d values, drawn only after the memory check, so a refused pass leaves the
  // seed unmoved.
  return attend(inputs, Tensor::from_vec(Shape{b, s, d}, slot_noise(size_product({b, s, d}), seed)));
}

void SlotAttentionModule::check_batch(std::size_t batch, std::size_t inputs) const {
  require_memory(forward_values(batch, inputs, ad::grad_enabled()), sizeof(double));
}

// Takes its noise from the caller, so a pass can be repeated with the same slots. It checks shapes
// and memory again because it can be called without forward.
Result<Tensor> SlotAttentionModule::attend(const Tensor& inputs, const Tensor& noise) const {
  invariant(inputs.rank() == 3, "slot attention inputs are [batch, inputs, input_dim]");
  if (inputs.dim(2) != input_dim)
    return std::unexpected(TrainError::shape_mismatch("inputs", Shape{input_dim}, Shape{inputs.dim(2)}));
  const std::size_t b = inputs.dim(0), n = inputs.dim(1), s = num_slots, d = slot_dim;
  invariant(noise.shape() == Shape{b, s, d}, "slot noise is [batch, num_slots, slot_dim]");
  check_batch(b, n);
  // When runs_fused accepts the module, the fused kernel does the whole pass and the code below is
  // skipped.
  if (runs_fused(*this)) return attend_fused(*this, inputs, noise);

  const Tensor x = norm_inputs.forward(inputs);
  const Tensor k = project_k.forward(x);  // [B, N, D]
  const Tensor v = project_v.forward(x);
  const Shape slots_shape{b, s, d};
  const Tensor mean = ad::expand(slot_mu.val(), slots_shape);
  const Tensor spread = ad::expand(ad::exp(slot_log_sigma.val()), slots_shape);
  // Initial slots are mu + exp(log_sigma) · noise, broadcast from [1, 1, d] to [b, s, d].
  Tensor slots = mean + spread * noise;
  // Each slot becomes its own row of length 1, so the GRU updates all b·s slots independently.
  const Shape rows{b * s, 1, d};
  // One iteration: the attention products over inputs and slots, the slots' query, GRU and
  // perceptron products.
  const std::uint64_t per_slot = interrupt_work({n, d, 2}) + interrupt_work({d, d, 4}) + interrupt_work({mlp0.d_out(), d, 2});
  // The estimated work of one iteration, reported to the interrupt probe before that iteration
  // starts. With num_iterations = 0 the initial slots are returned unchanged.
  const std::uint64_t work = interrupt_work({b, s, per_slot}) + kInterruptStepWork;
  InterruptCounter stop;
  for (std::size_t it = 0; it < num_iterations; ++it) {
    if (stop.tick(work)) return std::unexpected(TrainError::interrupted());
    const Tensor prev = slots;
    const Tensor q = project_q.forward(norm_slots.forward(slots));      // [B, S, D]
    // Softmax runs over dim 2, so for each input the slots compete and each input's weights over
    // the slots sum to 1.
    const Tensor attn = ad::softmax(ad::matmul_nt(k, q) * scale, 2);    // [B, N, S]
    // Renormalising over the inputs turns each slot's column into weights for a weighted mean of
    // v. eps keeps a slot with near-zero total attention from dividing by zero.
    const Tensor w = attn / (ad::sum_dim(attn, 1, true) + eps);         // [B, N, S]
    const Tensor updates = ad::matmul_tn(w, v);                         // [B, S, D]
    // The GRU takes the attention update as its input and the previous slots as its hidden state.
    slots = ad::reshape(gru.forward(ad::reshape(updates, rows), ad::reshape(prev, rows)), slots_shape);
    // The perceptron is added as a residual on the GRU output.
    slots = slots + mlp1.forward(ad::relu(mlp0.forward(norm_mlp.forward(slots))));
  }
  return slots;
}

// An estimate of the doubles one pass holds, checked by check_batch. A graph keeps per-iteration
// attention maps and per-slot intermediates, which inference does not.
std::size_t SlotAttentionModule::forward_values(std::size_t b, std::size_t n, bool graph) const {
  // Counting at least one iteration keeps the estimate above zero even when num_iterations is 0.
  const std::size_t iterations = std::max<std::size_t>(num_iterations, 1);
  const std::size_t maps = graph ? size_product({num_slots, iterations, 2}) : size_product({num_slots, 3});
  const std::size_t per_input = size_sum({size_product({input_dim, 4}), size_product({slot_dim, 2}), maps});
  const std::size_t per_slot =
      graph ? size_product({iterations, size_sum({size_product({slot_dim, 40}), size_product({mlp0.d_out(), 3})})})
            : size_sum({size_product({slot_dim, 16}), size_product({mlp0.d_out(), 2})});
  // Example with a graph, num_slots = 4, 3 iterations, input_dim = 8 and slot_dim = 16: maps = 24,
  // so per_input = 32 + 32 + 24 = 88 doubles for each of the b·n inputs.
  return size_sum({size_product({b, n, per_input}), size_product({b, num_slots, per_slot})});
}

// The weights are checked first, one after another, and the first mismatch is returned. The
// perceptron's hidden width is read from mlp0 and is otherwise free.
Result<void> SlotAttentionModule::validate_shapes() const {
  const std::size_t d = slot_dim;
  if (auto r = check_dims("slot_mu", dims<3>(slot_mu.val()), {1, 1, d}); !r) return r;
  if (auto r = check_dims("slot_log_sigma", dims<3>(slot_log_sigma.val()), {1, 1, d}); !r) return r;
  if (auto r = check_dims("project_k.weight", dims<2>(project_k.weight.val()), {input_dim, d}); !r) return r;
  if (auto r = check_dims("project_v.weight", dims<2>(project_v.weight.val()), {input_dim, d}); !r) return r;
  if (auto r = check_dims("project_q.weight", dims<2>(project_q.weight.val()), {d, d}); !r) return r;
  const std::size_t hidden = mlp0.d_out();
  // mlp1 must map the hidden width taken from mlp0 back to d.
  if (auto r = check_dims("mlp[1].weight", dims<2>(mlp1.weight.val()), {hidden, d}); !r) return r;
  // Beyond the weights above: every other tensor against the configured sizes.
  ShapeChecks c;
  c.layer_norm("norm_inputs.gamma", "norm_inputs.beta", norm_inputs, input_dim);
  c.layer_norm("norm_slots.gamma", "norm_slots.beta", norm_slots, d);
  c.layer_norm("norm_mlp.gamma", "norm_mlp.beta", norm_mlp, d);
  c.gru(kModuleGruNames, gru, d);
  c.linear("mlp[0].weight", "mlp[0].bias", mlp0, d, hidden);
  c.check("mlp[1].bias", mlp1.bias, Shape{d});
  return c.result();
}

// Each frame gets its own slot_noise call, so an odd per_frame drops one sine per frame. The
// result therefore differs from a single slot_noise(per_frame · frames) call.
std::vector<double> frame_noise(std::size_t per_frame, std::size_t frames, Seed& seed) {
  std::vector<double> out;
  out.reserve(size_product({per_frame, frames}));
  for (std::size_t f = 0; f < frames; ++f) {
    const std::vector<double> one = slot_noise(per_frame, seed);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// ---------------------------------------------------------------- temporal tracker

Result<TemporalSlotAttentionMOTConfig> TemporalSlotAttentionMOTConfig::with_params(std::size_t detection_dim,
                                                                                   std::size_t num_slots,
                                                                                   std::size_t slot_dim,
                                                                                   std::size_t num_iterations,
                                                                                   double match_threshold) {
  // Zero sizes are refused. Any finite threshold passes, negative ones included.
  if (detection_dim == 0) return std::unexpected(TrainError::empty_band("detection_dim"));
  if (num_slots == 0) return std::unexpected(TrainError::empty_band("num_slots"));
  if (slot_dim == 0) return std::unexpected(TrainError::empty_band("slot_dim"));
  if (num_iterations == 0) return std::unexpected(TrainError::invalid_step_count("num_iterations", 0));
  if (!std::isfinite(match_threshold)) return std::unexpected(TrainError::invalid_match_threshold(match_threshold));
  return TemporalSlotAttentionMOTConfig{detection_dim, num_slots, slot_dim, num_iterations, match_threshold};
}

// The invariant holds only for configs made through with_params. A config built another way with a
// zero size stops here.
TemporalSlotAttentionMOT TemporalSlotAttentionMOTConfig::init(Seed& seed) const {
  invariant(num_slots > 0 && slot_dim > 0 && num_iterations > 0, "tracker configuration validated by with_params");
  const std::size_t d = slot_dim;
  // The inner module is sized from d alone: both widths are d, with max(d, 128) as the fifth size
  // (128 for d = 64, 256 for d = 256) and eps 1e-8.
  const SlotAttentionModuleConfig sa{num_slots, d, d, num_iterations, std::max<std::size_t>(d, 128), 1e-8};
  DrawnParameters parameters;
  // The tracker's own layers and the inner module are counted together, so require() sees the
  // total before anything is drawn.
  parameters.linear(detection_dim, d, true).linear(d, d, true).gru(d, d).layer_norm(d);
  sa.count_parameters(parameters);
  parameters.require();
  TemporalSlotAttentionMOT t;
  t.det0 = seeded_linear(detection_dim, d, true, seed);
  t.det1 = seeded_linear(d, d, true, seed);
  // The inner module draws from the same seed between the detection layers and the temporal GRU,
  // which fixes where its draws fall in the stream.
  t.slot_attention = sa.init(seed);
  t.temporal_gru = seeded_gru(d, d, seed);
  t.layer_norm = ad::LayerNorm::init(d, 1e-5);
  t.num_slots = num_slots;
  t.slot_dim = d;
  t.match_threshold = match_threshold;
  return t;
}

namespace {

// The rank is an invariant, but a width other than detection_dim is a returned error.
Result<void> check_detections(const TemporalSlotAttentionMOT& t, const Tensor& detections) {
  invariant(detections.rank() == 2, "detections are [N, detection_dim]");
  const std::size_t w = t.detection_dim(), c = detections.dim(1);
  if (c != w) return std::unexpected(TrainError::shape_mismatch("detections", Shape{w}, Shape{c}));
  return {};
}

}  // namespace

// With prev_slots, the frame's slots are carried through the temporal GRU. Without it, they come
// back as bound.
Result<Tensor> TemporalSlotAttentionMOT::process_frame(const Tensor& detections, const std::optional<Tensor>& prev_slots,
                                                       Seed& seed) const {
  if (auto r = check_detections(*this, detections); !r) return std::unexpected(r.error());
  const std::size_t s = num_slots, d = slot_dim;
  // prev_slots is checked only by element count, so any shape holding s·d values passes.
  if (prev_slots && prev_slots->numel() != s * d)
    return std::unexpected(TrainError::shape_mismatch("prev_slots", Shape{1, s, d}, prev_slots->shape()));
  require_memory(frame_values(detections.dim(0), ad::grad_enabled()), sizeof(double));
  // Noise for a single frame of s·d values is drawn through the callback.
  auto slots = bind_frames(*this, ad::unsqueeze(detections, 0), [&] { return frame_noise(s * d, 1, seed); });
  // A failed bind and a first frame without earlier slots both return here without the carry.
  if (!slots || !prev_slots) return slots;
  return carry(*slots, *prev_slots);
}

// The new slots are the GRU's input and the previous slots its hidden state, followed by layer
// normalisation. Both tensors must hold b·s·d values.
Tensor TemporalSlotAttentionMOT::carry(const Tensor& slots, const Tensor& prev_slots) const {
  const std::size_t b = slots.dim(0), s = num_slots, d = slot_dim;
  if (runs_fused(temporal_gru, layer_norm)) return gru_norm_fused(temporal_gru, layer_norm, slots, prev_slots);
  const Shape rows{b * s, 1, d};
  const Tensor y = temporal_gru.forward(ad::reshape(slots, rows), ad::reshape(prev_slots, rows));
  return layer_norm.forward(ad::reshape(y, Shape{b, s, d}));
}

// An estimate of the encoder's doubles for n detections. Without a graph it is 3 per slot value;
// with one it is 5 per slot value plus 2 per input value.
std::size_t detection_encoder_values(std::size_t n, std::size_t detection_dim, std::size_t slot_dim, bool graph) {
  if (!graph) return size_product({n, slot_dim, 3});
  return size_product({n, size_sum({size_product({slot_dim, 5}), size_product({detection_dim, 2})})});
}

// The sum of three estimates: the encoder, one batch of slot attention over n detections, and the
// carry's per-slot values.
std::size_t TemporalSlotAttentionMOT::frame_values(std::size_t n, bool graph) const {
  const std::size_t carried = graph ? 30 : 10;  // the temporal GRU and layer normalisation, per slot value
  return size_sum({detection_encoder_values(n, detection_dim(), slot_dim, graph),
                   slot_attention.forward_values(1, n, graph), size_product({num_slots, slot_dim, carried})});
}

// Each row is divided by its Euclidean norm over dim 1.
Tensor l2_normalize(const Tensor& x) {
  const Tensor n = ad::sqrt(ad::sum_dim(ad::mul(x, x), 1, true));
  return x / n;
}

// Returns the [K_a, K_b] cosine similarities of the rows of a and b. Example with a graph, ka = 4,
// kb = 5, d = 16: 60 + 9 · 16 · 8 = 1212 doubles are required.
Tensor cosine_similarity(const Tensor& a, const Tensor& b) {
  // The [K_a, K_b] similarity and its exported copy (with a graph: the similarity, grad_output
  // and the gradient buffer), and the normalised sets with their temporaries (with a graph, the
  // kept ones and the sets' gradients with their exported copies).
  const std::size_t ka = a.dim(0), kb = b.dim(0), d = a.dim(1);
  const bool graph = ad::grad_enabled();
  const std::size_t per_pair = graph ? 3 : 2, per_value = graph ? 8 : 4;
  require_memory(size_sum({size_product({ka, kb, per_pair}), size_product({size_sum({ka, kb}), d, per_value})}),
                 sizeof(double));
  return ad::matmul_nt(l2_normalize(a), l2_normalize(b));
}

// Both sets must have batch 1 and the same width. The slot counts may differ, giving an [S_a, S_b]
// result.
Result<Tensor> TemporalSlotAttentionMOT::slot_similarity(const Tensor& slots_a, const Tensor& slots_b) const {
  invariant(slots_a.rank() == 3 && slots_b.rank() == 3, "slot sets are rank 3");
  if (slots_a.dim(0) != 1)
    return std::unexpected(TrainError::shape_mismatch("slots_a", Shape{1}, Shape{slots_a.dim(0)}));
  if (slots_b.dim(0) != 1)
    return std::unexpected(TrainError::shape_mismatch("slots_b", Shape{1}, Shape{slots_b.dim(0)}));
  if (slots_b.dim(2) != slots_a.dim(2))
    return std::unexpected(TrainError::shape_mismatch("slots_b", Shape{slots_a.dim(2)}, Shape{slots_b.dim(2)}));
  return cosine_similarity(ad::squeeze(slots_a, 0), ad::squeeze(slots_b, 0));
}

// Processes frame t alone, then frame t+1 carried from t, and matches their slots.
Result<std::pair<std::vector<std::int64_t>, Tensor>> TemporalSlotAttentionMOT::forward(const Tensor& detections_t,
                                                                                       const Tensor& detections_t1,
                                                                                       Seed& seed) const {
  if (auto r = check_detections(*this, detections_t); !r) return std::unexpected(r.error());
  if (auto r = check_detections(*this, detections_t1); !r) return std::unexpected(r.error());
  // The seed moves only when both frames are processed (a failed or interrupted call keeps it).
  Seed work = seed;
  auto slots_t = process_frame(detections_t, std::nullopt, work);
  if (!slots_t) return std::unexpected(slots_t.error());
  auto slots_t1 = process_frame(detections_t1, *slots_t, work);
  if (!slots_t1) return std::unexpected(slots_t1.error());
  auto sim = slot_similarity(*slots_t, *slots_t1);
  if (!sim) return std::unexpected(sim.error());
  // Matches are found by a greedy pass over the similarity, and pairs below match_threshold are
  // governed by greedy_match_by_similarity.
  std::vector<std::int64_t> matches = greedy_match_by_similarity(*sim, match_threshold);
  seed = work;
  return std::pair{std::move(matches), std::move(*sim)};
}

// Every frame's width is checked before any work, so a bad frame fails the call without moving the
// seed.
Result<SequenceTracking> TemporalSlotAttentionMOT::track_sequence(const std::vector<Tensor>& frames, Seed& seed) const {
  for (const Tensor& f : frames)
    if (auto r = check_detections(*this, f); !r) return std::unexpected(r.error());
  // Frames of one size bind all at once (each with its own noise, drawn in frame order); the
  // temporal GRU then carries the slots from frame to frame.
  Seed work = seed;
  std::vector<Tensor> bound;
  // An empty result from bind_sequence sends each frame through process_frame one at a time below.
  if (auto b = bind_sequence(*this, frames, work); !b) return std::unexpected(b.error());
  else bound = std::move(*b);
  SequenceTracking out;
  std::optional<Tensor> prev;
  std::size_t matched = 0, compared = 0;
  // Per frame: the slots' similarity and matching and the carry through the temporal GRU.
  const std::size_t d = slot_attention.slot_dim;
  // The estimated work per frame for similarity, matching and carry, reported to the probe at the
  // start of each frame.
  const std::uint64_t frame_work = interrupt_work({num_slots, d, num_slots + 6 * d + 16}) + kInterruptStepWork;
  InterruptCounter stop;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    if (stop.tick(frame_work)) return std::unexpected(TrainError::interrupted());
    // When bound is empty, process_frame already carries from prev. Only pre-bound slots still
    // need the carry on the next line.
    auto slots = bound.empty() ? process_frame(frames[t], prev, work) : Result<Tensor>(bound[t]);
    if (!slots) return std::unexpected(slots.error());
    if (!bound.empty() && prev) slots = carry(*slots, *prev);
    out.slot_history.push_back(*slots);
    if (prev) {
      auto sim = slot_similarity(*prev, *slots);
      if (!sim) return std::unexpected(sim.error());
      std::vector<std::int64_t> m = greedy_match_by_similarity(*sim, match_threshold);
      // Only non-negative entries of m count as matched.
      for (std::int64_t j : m) matched += j >= 0 ? 1 : 0;
      // The mean over slots of each earlier slot's best similarity, read from a detached copy so
      // no graph is built.
      const Tensor row_max = ad::max_dim(sim->detach(), 1, false);
      double total = 0.0;
      for (double x : row_max.values()) total += x;
      out.per_frame_similarity.push_back(total / static_cast<double>(num_slots));
      out.identity_matches.push_back(std::move(m));
      compared += num_slots;
    }
    prev = std::move(*slots);
  }
  // The share of slot comparisons that found a match. For 3 frames of 4 slots with 3 and then 4
  // matches, it is 7/8 = 0.875. With fewer than two frames, compared is 0 and the result is 0.
  out.identity_preservation = static_cast<double>(matched) / static_cast<double>(std::max<std::size_t>(compared, 1));
  seed = work;
  return out;
}

// det1's weight must be [e, slot_dim], where e is det0's output width; e itself is not
// constrained. The inner module's checks run next.
Result<void> TemporalSlotAttentionMOT::validate_shapes() const {
  const auto w1 = dims<2>(det1.weight.val());
  const std::size_t e = det0.d_out();
  if (w1[1] != slot_dim || w1[0] != e)
    return std::unexpected(TrainError::shape_mismatch("det_encoder[1].weight", Shape{e, slot_dim}, Shape{w1[0], w1[1]}));
  if (auto r = slot_attention.validate_shapes(); !r) return r;
  // Beyond the checks above: a detection width of at least 1 (free otherwise; no frame could
  // feed a tracker of width 0), then the encoder's biases against their layers' widths (the
  // encoder's inner width stays free), the temporal GRU and the layer normalisation against the
  // slot width.
  if (det0.d_in() == 0)
    return std::unexpected(TrainError::shape_mismatch("det_encoder[0].weight", Shape{1, e}, det0.weight.shape()));
  // Only the first mismatch among the biases, the GRU and the layer norm is reported.
  ShapeChecks c;
  c.check("det_encoder[0].bias", det0.bias, Shape{e});
  c.check("det_encoder[1].bias", det1.bias, Shape{slot_dim});
  c.gru(kTemporalGruNames, temporal_gru, slot_dim);
  c.layer_norm("layer_norm.gamma", "layer_norm.beta", layer_norm, slot_dim);
  return c.result();
}

}  // namespace velk::train
