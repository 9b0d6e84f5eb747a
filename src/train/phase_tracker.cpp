#include "train/phase_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "autodiff/graph.hpp"
#include "base/gemm.hpp"
#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

namespace {

std::size_t rows_of(const Tensor& t) { return t.rank() >= 1 ? t.dim(0) : 0; }
std::size_t width_of(const Tensor& t) { return t.rank() >= 2 ? t.dim(1) : 0; }

// The tensor library's wrap_phase (gradient 1) with the band network's value, which has its bits
// and skips the remainders below 4π.
Tensor wrap_encoded(const Tensor& z) {
  return ad::unary(z, [](double x) { return wrap_phase_value(x); }, [](double, double, double g) { return g; });
}

// Rows of a product [n_a, n] of inner length k taken at once between two asks of the interrupt
// probe.
std::size_t product_block_rows(std::size_t n, std::size_t k) {
  return std::max<std::size_t>(1, kInterruptWork / std::max<std::size_t>(1, size_product({n, k})));
}

// c [rows, n] = a bᵀ for a [rows, k] and b [n, k] (row-major), in blocks of rows with the
// interrupt probe asked between them; false when it said stop. Each element is the one chain of
// the whole product, so the blocks change no bits.
bool product_nt_rows(const double* a, std::size_t rows, const double* b, std::size_t n, std::size_t k, double* c,
                     InterruptCounter& stop) {
  const std::size_t block = product_block_rows(n, k);
  for (std::size_t r0 = 0; r0 < rows; r0 += block) {
    const std::size_t m = std::min(block, rows - r0);
    if (stop.tick(interrupt_work({m, n, k}))) return false;
    velk::gemm(m, n, k, velk::rows_of(a + r0 * k, k), velk::transposed(b, k), c + r0 * n, n);
  }
  return true;
}

// fa fbᵀ for fa [N_a, k] and fb [N_b, k], with the bits of ad::matmul_nt(fa, fb) in the value and
// both gradients, its rows in blocks that ask the interrupt probe (nullopt when it said stop). The
// backward pass takes the same blocks: each block's rows of fa's gradient, and its terms of fb's
// gradient added on in row order (the chains of the whole product); it stops with a pass that may
// stop (ad::backward_may_stop).
std::optional<Tensor> interruptible_product_nt(const Tensor& fa, const Tensor& fb) {
  const std::size_t na = fa.dim(0), nb = fb.dim(0), k = fa.dim(1);
  auto out = ad::alloc_values(na * nb);
  if (k == 0) std::fill_n(out.get(), na * nb, 0.0);
  InterruptCounter stop;
  if (k != 0 && !product_nt_rows(fa.data(), na, fb.data(), nb, k, out.get(), stop)) return std::nullopt;
  return ad::make_result(Shape{na, nb}, std::move(out), {&fa, &fb},
                         [as = fa.storage(), bs = fb.storage(), na, nb, k](const double* g, double* const* gin) {
                           if (k == 0) return;
                           const bool may_stop = ad::backward_may_stop();
                           const std::size_t block = product_block_rows(nb, k);
                           const std::uint64_t parts = (gin[0] ? 1 : 0) + (gin[1] ? 1 : 0);
                           InterruptCounter stop;
                           for (std::size_t r0 = 0; r0 < na; r0 += block) {
                             const std::size_t m = std::min(block, na - r0);
                             if (may_stop && stop.tick(interrupt_work({m, nb, k, parts}))) {
                               ad::stop_backward();
                               return;
                             }
                             if (gin[0])
                               velk::gemm(m, k, nb, velk::rows_of(g + r0 * nb, nb), velk::rows_of(bs.get(), k),
                                          gin[0] + r0 * k, k, true);
                             if (gin[1])
                               velk::gemm(nb, k, m, velk::transposed(g + r0 * nb, nb),
                                          velk::rows_of(as.get() + r0 * k, k), gin[1], k, true);
                           }
                         });
}

}  // namespace

// ---------------------------------------------------------------- configuration

Result<PhaseTrackerConfig> PhaseTrackerConfig::with_params(std::size_t detection_dim, std::size_t n_delta,
                                                           std::size_t n_theta, std::size_t n_gamma,
                                                           std::size_t n_discrete_steps, double match_threshold) {
  if (detection_dim == 0) return std::unexpected(TrainError::empty_band("detection_dim"));
  if (n_delta == 0) return std::unexpected(TrainError::empty_band("delta"));
  if (n_theta == 0) return std::unexpected(TrainError::empty_band("theta"));
  if (n_gamma == 0) return std::unexpected(TrainError::empty_band("gamma"));
  if (n_discrete_steps == 0) return std::unexpected(TrainError::invalid_step_count("n_discrete_steps", 0));
  if (!std::isfinite(match_threshold)) return std::unexpected(TrainError::invalid_match_threshold(match_threshold));
  return PhaseTrackerConfig{detection_dim, n_delta, n_theta, n_gamma, n_discrete_steps, match_threshold};
}

DiscreteDeltaThetaGammaConfig PhaseTrackerConfig::band_config() const {
  return DiscreteDeltaThetaGammaConfig{n_delta, n_theta, n_gamma, 2.0, 0.3, 2.0, 6.0, 40.0};
}

PhaseTracker PhaseTrackerConfig::init(Seed& seed) const {
  invariant(detection_dim > 0 && n_delta > 0 && n_theta > 0 && n_gamma > 0,
            "band sizes already validated by PhaseTrackerConfig::with_params");
  // Every tensor the tracker will hold, counted before the first draw.
  const std::size_t n = size_sum({n_delta, n_theta, n_gamma});
  // Each value is held once, as a parameter (drawn into its tensor's own storage).
  require_memory(size_sum({detection_encoder_count(detection_dim, n), sizes().parameter_count()}), sizeof(double));

  PhaseTracker t;
  init_detection_encoders(t.det_to_phase, t.det_to_amp, detection_dim, n, seed);
  t.dynamics = band_config().init(seed);
  t.n_osc = n;
  t.n_discrete_steps = n_discrete_steps;
  t.match_threshold = match_threshold;
  return t;
}

// ---- the shared encoders and matching step

std::size_t detection_encoder_count(std::size_t detection_dim, std::size_t n_osc) {
  const std::size_t h = kTrackerHidden;
  return size_product({2, size_sum({size_product({detection_dim, h}), h, size_product({h, n_osc}), n_osc})});
}

void init_detection_encoders(EncoderPair& det_to_phase, EncoderPair& det_to_amp, std::size_t detection_dim,
                             std::size_t n_osc, Seed& seed) {
  const std::size_t h = kTrackerHidden;
  det_to_phase[0] = seeded_linear(detection_dim, h, true, seed);
  det_to_phase[1] = seeded_linear(h, n_osc, true, seed);
  det_to_amp[0] = seeded_linear(detection_dim, h, true, seed);
  det_to_amp[1] = seeded_linear(h, n_osc, true, seed);
}

Result<PhaseState> encode_detections(const EncoderPair& det_to_phase, const EncoderPair& det_to_amp,
                                     const Tensor& detections, std::size_t width) {
  const std::size_t d = det_to_phase[0].d_in();
  if (detections.rank() != 2 || detections.dim(1) != d)
    return std::unexpected(TrainError::shape_mismatch("detections", Shape{d}, Shape{width_of(detections)}));
  const std::size_t rows = detections.dim(0);
  // Without a graph, per row: two hidden layers at once, and of both branches the output, its
  // bias sum and wrapped or softplus form, then their exported copies (6 per oscillator). With
  // one: each branch's hidden product, bias sum and relu (6 hidden layers) and its three outputs
  // with the backward's gradient inputs and buffers (8 per oscillator), and the detections'
  // gradient with its exported copy.
  const bool graph = ad::grad_enabled();
  require_memory(size_product({rows, graph ? size_sum({size_product({kTrackerHidden, 6}), size_product({width, 8}),
                                                       size_product({d, 2})})
                                           : size_sum({size_product({kTrackerHidden, 2}), size_product({width, 6})})}),
                 sizeof(double));
  const Tensor zp = det_to_phase[1].forward(ad::relu(det_to_phase[0].forward(detections)));
  const Tensor za = det_to_amp[1].forward(ad::relu(det_to_amp[0].forward(detections)));
  return PhaseState{wrap_encoded(zp), ad::softplus(za)};
}

Tensor encode_input_gradient(const EncoderPair& det_to_phase, const EncoderPair& det_to_amp, const Tensor& detections,
                             const Tensor& grad_phase, const Tensor& grad_amp) {
  ad::NoGrad off;
  const std::size_t rows = detections.dim(0), h = kTrackerHidden, k = det_to_phase[1].d_out();
  // Two hidden-sized arrays at once, the amplitude branch's output and its derivative, and the
  // detections' gradient with its exported copy.
  require_memory(size_product({rows, size_sum({size_product({h, 2}), size_product({k, 2}), size_product({detections.dim(1), 2})})}),
                 sizeof(double));
  // One branch: the hidden pre-activation's gradient (zero where relu cut it), then through the
  // first layer's weight.
  auto through = [&](const EncoderPair& pair, const Tensor& pre, const Tensor& g_out) {
    std::vector<double> g(rows * h);
    ad::matmul_into(g_out.data(), rows, pair[1].weight.val(), true, g.data(), false);
    const std::span<const double> z = pre.values();
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = z[i] > 0.0 ? g[i] : 0.0;
    return ad::matmul_nt(Tensor::from_vec({rows, h}, std::move(g)), pair[0].weight.val());
  };
  // The phase branch first, so that only one branch's hidden layers are held at a time.
  const Tensor from_phase = through(det_to_phase, det_to_phase[0].forward(detections), grad_phase);
  // softplus' = e / (e + 1), e = exp(z), and 1 where exp(z) overflows.
  const Tensor pre_amp = det_to_amp[0].forward(detections);
  const Tensor za = det_to_amp[1].forward(ad::relu(pre_amp));
  std::vector<double> e(za.numel());
  maths::exp(za.values(), e);
  const std::span<const double> ga = grad_amp.values();
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = std::isinf(e[i]) ? ga[i] : ga[i] * (e[i] / (e[i] + 1.0));
  return ad::add(from_phase, through(det_to_amp, pre_amp, Tensor::from_vec(za.shape(), std::move(e))));
}

Result<Tensor> encode_detection_phase(const EncoderPair& det_to_phase, const Tensor& detections) {
  const std::size_t d = det_to_phase[0].d_in();
  if (detections.rank() != 2 || detections.dim(1) != d)
    return std::unexpected(TrainError::shape_mismatch("detections", Shape{d}, Shape{width_of(detections)}));
  // The phase branch of encode_detections' count: two hidden layers at once, then the output, its
  // bias sum and the wrapped phase (with a graph, three hidden layers and about 5 per oscillator).
  const bool graph = ad::grad_enabled();
  const std::size_t width = det_to_phase[1].d_out();
  require_memory(size_product({detections.dim(0), graph ? size_sum({size_product({kTrackerHidden, 3}), size_product({width, 5}), d})
                                                        : size_sum({size_product({kTrackerHidden, 2}), size_product({width, 3})})}),
                 sizeof(double));
  return wrap_encoded(det_to_phase[1].forward(ad::relu(det_to_phase[0].forward(detections))));
}

Result<FramePhases> encode_frame_phases(const EncoderPair& det_to_phase, const std::vector<Tensor>& frames) {
  const std::size_t d = det_to_phase[0].d_in();
  FramePhases out;
  out.first.reserve(frames.size() + 1);
  out.first.push_back(0);
  for (const Tensor& f : frames) {
    if (f.rank() != 2 || f.dim(1) != d)
      return std::unexpected(TrainError::shape_mismatch("detections", Shape{d}, Shape{width_of(f)}));
    out.first.push_back(out.first.back() + f.dim(0));
  }
  const Tensor stacked = frames.empty() ? Tensor::zeros({0, d}) : frames.size() == 1 ? frames[0] : ad::cat(frames, 0);
  auto phase = encode_detection_phase(det_to_phase, stacked);
  if (!phase) return std::unexpected(std::move(phase.error()));
  out.phase = std::move(*phase);
  return out;
}

Result<TrackingResult> score_transitions(const FramePhases& frames, const Tensor& evolved, double threshold,
                                         bool correlation) {
  TrackingResult out;
  const std::size_t T = frames.first.size() - 1, k = width_of(frames.phase);
  const std::vector<std::size_t>& first = frames.first;
  for (std::size_t t = 0; t < T; ++t)
    out.phase_history.push_back(ad::narrow(frames.phase, 0, first[t], first[t + 1] - first[t]));
  std::size_t matched_total = 0, matchable_total = 0;
  if (T >= 2) {
    // The largest transition's similarity, and the features below with their cosines and sines.
    std::size_t widest = 0;
    for (std::size_t t = 1; t < T; ++t) widest = std::max(widest, size_product({first[t] - first[t - 1], first[t + 1] - first[t]}));
    require_memory(size_sum({widest, size_product({first[T - 1] + (first[T] - first[1]), std::max<std::size_t>(k, 1), 4})}),
                   sizeof(double));
    // [cos φ, sin φ] of the evolved earlier frames and of the later frames, as phase_similarity
    // forms them; each transition's similarity is one product of their rows.
    ad::NoGrad off;
    const Tensor later = ad::narrow(frames.phase, 0, first[1], first[T] - first[1]);
    const Tensor fa = ad::cat({ad::cos(evolved), ad::sin(evolved)}, 1);
    const Tensor fb = ad::cat({ad::cos(later), ad::sin(later)}, 1);
    const double divisor = phase_coherence_divisor(k);
    const std::span<const double> ev = evolved.values(), cur = frames.phase.values();
    std::vector<double> sim;
    // The probe is asked by each transition's product and matching.
    InterruptCounter stop;
    for (std::size_t t = 1; t < T; ++t) {
      const std::size_t n_prev = first[t] - first[t - 1], n_cur = first[t + 1] - first[t];
      sim.assign(n_prev * n_cur, 0.0);
      if (!product_nt_rows(fa.data() + first[t - 1] * 2 * k, n_prev, fb.data() + (first[t] - first[1]) * 2 * k, n_cur,
                           2 * k, sim.data(), stop) ||
          stop.tick(interrupt_work({n_prev, n_cur, 4}) + kInterruptStepWork))
        return std::unexpected(TrainError::interrupted());
      for (double& v : sim) v = v / divisor;
      std::vector<std::int64_t> matches = greedy_match(sim, n_prev, n_cur, threshold);
      const double best = mean_best_similarity(sim, n_prev, n_cur);
      // Phase correlation of the matched pairs, on plain copies.
      std::size_t matched = 0;
      double corr_sum = 0.0;
      for (std::size_t i = 0; i < matches.size(); ++i) {
        if (matches[i] < 0) continue;
        const auto j = static_cast<std::size_t>(matches[i]);
        if (correlation) corr_sum += phase_correlation(ev.data() + (first[t - 1] + i) * k, cur.data() + (first[t] + j) * k, k);
        ++matched;
      }
      out.per_frame_similarity.push_back(best);
      if (correlation)
        out.per_frame_phase_correlation.push_back(matched == 0 ? 0.0 : corr_sum / static_cast<double>(matched));
      out.identity_matches.push_back(std::move(matches));
      matched_total += matched;
      matchable_total += std::min(n_prev, n_cur);
    }
  }
  out.identity_preservation =
      static_cast<double>(matched_total) / static_cast<double>(std::max<std::size_t>(matchable_total, 1));
  return out;
}

Result<void> validate_detection_encoders(const EncoderPair& det_to_phase, const EncoderPair& det_to_amp,
                                         std::size_t n_osc) {
  const std::size_t h = kTrackerHidden;
  const std::size_t d = det_to_phase[0].weight.shape().empty() ? 0 : det_to_phase[0].weight.shape()[0];
  auto bias = [](const ad::Linear& l) { return l.bias ? &*l.bias : nullptr; };
  struct Expect {
    std::string_view name;
    const ad::Param* p;
    Shape shape;
  };
  const Expect encoder[] = {
      {"det_to_phase[0].weight", &det_to_phase[0].weight, {d, h}},
      {"det_to_phase[0].bias", bias(det_to_phase[0]), {h}},
      {"det_to_phase[1].bias", bias(det_to_phase[1]), {n_osc}},
      {"det_to_amp[0].weight", &det_to_amp[0].weight, {d, h}},
      {"det_to_amp[0].bias", bias(det_to_amp[0]), {h}},
      {"det_to_amp[1].bias", bias(det_to_amp[1]), {n_osc}},
  };
  for (const Expect& e : encoder) {
    if (!e.p) return std::unexpected(TrainError::shape_mismatch(e.name, e.shape, Shape{}));
    if (e.p->shape() != e.shape) return std::unexpected(TrainError::shape_mismatch(e.name, e.shape, e.p->shape()));
  }
  return {};
}

Result<Tensor> tracker_phase_similarity(const Tensor& phase_a, const Tensor& phase_b) {
  const std::size_t k = width_of(phase_a);
  if (width_of(phase_b) != k)
    return std::unexpected(TrainError::shape_mismatch("phase_b", Shape{k}, Shape{width_of(phase_b)}));
  // Σ_k cos(a_k − b_k) by the angle-difference identity: [cos a, sin a] · [cos b, sin b]ᵀ, one
  // sine and cosine per phase and one product, without the [N_a, N_b, K] differences.
  // The [N_a, N_b] product, its scaled form and the exported copy, and per phase its cosine,
  // sine and their join with one more at the peak; with a graph, grad_output and the gradient
  // buffer join the similarity, and the phases' gradients with their exported copies the rest.
  const std::size_t na = rows_of(phase_a), nb = rows_of(phase_b);
  const bool graph = ad::grad_enabled();
  const std::size_t per_pair = graph ? 4 : 3, per_value = graph ? 6 : 4;
  require_memory(size_sum({size_product({na, nb, per_pair}), size_product({size_sum({na, nb}), std::max<std::size_t>(k, 1), per_value})}),
                 sizeof(double));
  const Tensor fa = ad::cat({ad::cos(phase_a), ad::sin(phase_a)}, 1);
  const Tensor fb = ad::cat({ad::cos(phase_b), ad::sin(phase_b)}, 1);
  auto product = interruptible_product_nt(fa, fb);
  if (!product) return std::unexpected(TrainError::interrupted());
  return ad::div(*product, phase_coherence_divisor(k));
}

double mean_best_similarity(std::span<const double> s, std::size_t n_prev, std::size_t n_cur) {
  if (n_prev == 0 || n_cur == 0) return 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < n_prev; ++i)
    total += *std::max_element(s.begin() + static_cast<std::ptrdiff_t>(i * n_cur),
                               s.begin() + static_cast<std::ptrdiff_t>((i + 1) * n_cur));
  return total / static_cast<double>(n_prev);
}

double mean_best_similarity(const Tensor& similarity) {
  return mean_best_similarity(similarity.values(), rows_of(similarity), width_of(similarity));
}

// ---------------------------------------------------------------- model operations

Result<PhaseState> PhaseTracker::encode(const Tensor& detections) const {
  return encode_detections(det_to_phase, det_to_amp, detections, n_osc);
}

Result<PhaseState> PhaseTracker::evolve(const Tensor& phase, const Tensor& amplitude) const {
  auto state = DiscreteBandState::make(phase, amplitude);
  if (!state) return std::unexpected(std::move(state.error()));
  // A recorded graph keeps every step's values (BandSizes::recorded_step_values per row), and its
  // backward pass about 10 values per oscillator and row: the output gradients, their products
  // with the outputs, the gradient buffers and the two input gradients with their exported
  // copies. Without one, each step only replaces the state.
  const std::size_t recorded = dynamics.sizes().recorded_step_values();
  if (ad::grad_enabled())
    require_memory(size_product({rows_of(phase), size_sum({size_product({n_discrete_steps, recorded}), size_product({n_osc, 10})})}),
                   sizeof(double));
  state = dynamics.run(std::move(*state), kTrackerDt, n_discrete_steps);
  if (!state) return std::unexpected(std::move(state.error()));
  return PhaseState{std::move(state->phase), std::move(state->amplitude)};
}

Result<Tensor> PhaseTracker::evolve_phase(const Tensor& phase) const {
  // As evolve's: the phases alone keep the same record.
  const std::size_t recorded = dynamics.sizes().recorded_step_values();
  if (ad::grad_enabled())
    require_memory(size_product({rows_of(phase), size_sum({size_product({n_discrete_steps, recorded}), size_product({n_osc, 10})})}),
                   sizeof(double));
  return dynamics.run_phases(phase, kTrackerDt, n_discrete_steps);
}

Result<Tensor> PhaseTracker::phase_similarity(const Tensor& phase_a, const Tensor& phase_b) const {
  return tracker_phase_similarity(phase_a, phase_b);
}

Result<FrameMatch> PhaseTracker::forward(const Tensor& detections_t, const Tensor& detections_t1) const {
  return match_frame_pair(*this, detections_t, detections_t1);
}

double phase_correlation(const double* a, const double* b, std::size_t n) {
  double c = 0.0, s = 0.0;
  for (std::size_t d = 0; d < n; ++d) {
    const double delta = b[d] - a[d];
    c += maths::cos(delta);
    s += maths::sin(delta);
  }
  const double inv = 1.0 / static_cast<double>(n);
  c *= inv;
  s *= inv;
  return std::sqrt(c * c + s * s);
}

Result<TrackingResult> PhaseTracker::track_sequence(const std::vector<Tensor>& frames) const {
  return track_frames(*this, frames, true);
}

// ---------------------------------------------------------------- checkpoints

Result<void> PhaseTracker::validate_shapes() const {
  auto check = [](std::string_view name, const ad::Param& p, const Shape& expected) -> Result<void> {
    if (p.shape() != expected) return std::unexpected(TrainError::shape_mismatch(name, expected, p.shape()));
    return {};
  };
  const std::size_t h = kTrackerHidden;
  if (auto r = check("det_to_phase[1].weight", det_to_phase[1].weight, Shape{h, n_osc}); !r) return r;
  if (auto r = check("det_to_amp[1].weight", det_to_amp[1].weight, Shape{h, n_osc}); !r) return r;

  // Every tensor. The detection width is free but shared by both encoders.
  if (auto r = validate_detection_encoders(det_to_phase, det_to_amp, n_osc); !r) return r;
  static constexpr std::string_view band_names[DiscreteDeltaThetaGammaTensors<ad::Param>::kCount] = {
      "dynamics.delta_freq", "dynamics.theta_freq", "dynamics.gamma_freq", "dynamics.w_delta",
      "dynamics.w_theta",    "dynamics.w_gamma",    "dynamics.w_pac_dt",   "dynamics.b_pac_dt",
      "dynamics.w_pac_tg",   "dynamics.b_pac_tg",   "dynamics.mu_delta",   "dynamics.mu_theta",
      "dynamics.mu_gamma"};
  Result<void> out;
  std::size_t k = 0;
  dynamics.for_each(dynamics.sizes(), [&](std::string_view, const ad::Param& p, const Shape& expected) {
    const std::string_view name = band_names[k++];
    if (out && p.shape() != expected) out = std::unexpected(TrainError::shape_mismatch(name, expected, p.shape()));
  });
  return out;
}

}  // namespace velk::train
