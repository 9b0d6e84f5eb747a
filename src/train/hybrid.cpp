#include "train/hybrid.hpp"

#include <cmath>
#include <vector>

#include "autodiff/graph.hpp"
#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;
namespace rec = ad::record;

namespace {

constexpr double kBandDt = 0.01;
constexpr double kNormEps = 1e-5;

// Sums and products of counts that report overflow.
struct Count {
  std::size_t v = 0;
  bool overflow = false;
  Count operator*(std::size_t b) const {
    Count out{0, overflow};
    out.overflow = out.overflow || __builtin_mul_overflow(v, b, &out.v);
    return out;
  }
  Count operator+(const Count& b) const {
    Count out{0, overflow || b.overflow};
    out.overflow = out.overflow || __builtin_add_overflow(v, b.v, &out.v);
    return out;
  }
};
Count count(std::size_t v) { return {v, false}; }

Count linear_count(std::size_t n_in, std::size_t n_out) { return count(n_in) * n_out + count(n_out); }

// A copy of a linear layer loaded from its record; a bias present on one side only is
// ShapeMismatch named `bias_name`.
std::expected<ad::Linear, ad::ShapeMismatch> load_linear(const ad::Linear& l, const ad::ModuleRecord& r,
                                                         std::string_view bias_name) {
  auto out = l.load_record(r);
  if (!out) return std::unexpected(ad::ShapeMismatch{bias_name, out.error().expected, out.error().actual});
  return out;
}

// Rows whose sums are taken side by side: each row's sum is its own chain in order along the row
// (the bits of one row after the other), but the chains of kRowGroup rows overlap.
constexpr std::size_t kRowGroup = 8;

// Rows [r0, r1) of the layer normalisation's input gradient: with d = g * gamma,
// a = sum(d) / n, b = sum(d * z) / n (each in order along the row), gx += inv * ((d - a) - z * b).
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]]
void norm_rows_backward(const double* g, const double* z, const double* inv, const double* gamma, std::size_t r0,
                        std::size_t r1, std::size_t n, double* gx) {
  const double count = static_cast<double>(n);
  for (std::size_t r = r0; r < r1; r += kRowGroup) {
    const std::size_t rows = std::min(kRowGroup, r1 - r);
    double a[kRowGroup] = {}, b[kRowGroup] = {};
    const double* gr = g + r * n;
    const double* hr = z + r * n;
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t q = 0; q < rows; ++q) {
        const double d = gr[q * n + j] * gamma[j];
        a[q] += d;
        b[q] += d * hr[q * n + j];
      }
    for (std::size_t q = 0; q < rows; ++q) {
      a[q] /= count;
      b[q] /= count;
      const double* gq = gr + q * n;
      const double* hq = hr + q * n;
      double* o = gx + (r + q) * n;
      const double iv = inv[r + q];
      for (std::size_t j = 0; j < n; ++j) o[j] += iv * ((gq[j] * gamma[j] - a[q]) - hq[j] * b[q]);
    }
  }
}

// Layer normalisation over the last axis as one operation, with the tensor library's formula and
// order: mean = sum / n, c = x - mean, var = sum(c * c) / n, y = (c / sqrt(var + eps)) * gamma + beta.
Tensor layer_norm(const ad::LayerNorm& ln, const Tensor& x) {
  const std::size_t n = x.dim(-1), rows = n ? x.numel() / n : 0;
  invariant(ln.gamma.shape() == Shape{n} && ln.beta.shape() == Shape{n}, "layer norm: gamma and beta [n]");
  const Tensor& gamma = ln.gamma.val();
  const Tensor& beta = ln.beta.val();
  const double eps = ln.eps;
  auto out = ad::alloc_values(x.numel());
  const bool graph = ad::needs_graph({&x, &gamma, &beta});
  // Per row: the normalised values (kept for the backward pass) and 1 / sqrt(var + eps).
  std::shared_ptr<double[]> xhat = graph ? ad::alloc_values(x.numel()) : nullptr;
  std::shared_ptr<double[]> inv = graph ? ad::alloc_values(rows) : nullptr;
  const double* xv = x.data();
  const double* gv = gamma.data();
  const double* bv = beta.data();
  parallel_rows(rows, 4 * n, [&](std::size_t r0, std::size_t r1) {
    ad::layer_norm_rows(xv, r0, r1, n, eps, gv, bv, out.get(), xhat.get(), inv.get());
  });
  if (!graph) return Tensor(x.shape(), std::move(out));
  return ad::make_result(x.shape(), std::move(out), {&x, &gamma, &beta},
                         [rows, n, xhat, inv, gs = gamma.storage()](const double* g, double* const* gin) {
                           const double* h = xhat.get();
                           const double* gm = gs.get();
                           if (gin[0])
                             parallel_rows(rows, 6 * n, [&](std::size_t r0, std::size_t r1) {
                               norm_rows_backward(g, h, inv.get(), gm, r0, r1, n, gin[0]);
                             });
                           if (gin[1] || gin[2])
                             for (std::size_t r = 0; r < rows; ++r)
                               for (std::size_t j = 0; j < n; ++j) {
                                 if (gin[1]) gin[1][j] += g[r * n + j] * h[r * n + j];
                                 if (gin[2]) gin[2][j] += g[r * n + j];
                               }
                         });
}

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kInvSqrt2Pi = 0.3989422804014327;  // 1 / sqrt(2 pi)

// One block of GELU: e = erf(x / sqrt(2)) (kept in e), out = (x * 0.5) * (1 + e).
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]]
void gelu_block(const double* __restrict x, double* __restrict e, double* __restrict out, std::size_t len) {
  for (std::size_t j = 0; j < len; ++j) e[j] = x[j] / kSqrt2;
  maths::erf({e, len}, {e, len});
  for (std::size_t j = 0; j < len; ++j) out[j] = (x[j] * 0.5) * (1.0 + e[j]);
}

// One block of GELU's backward from the kept erf values e: gx += g * (0.5 (1 + e) + x pdf(x)).
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]]
void gelu_block_backward(const double* __restrict x, const double* __restrict e, const double* __restrict g,
                         double* __restrict gx, std::size_t len) {
  double pdf[ad::kScratchBlock];
  for (std::size_t j = 0; j < len; ++j) pdf[j] = -0.5 * x[j] * x[j];
  maths::exp({pdf, len}, {pdf, len});
  for (std::size_t j = 0; j < len; ++j) {
    const double c = 0.5 * (1.0 + e[j]);
    gx[j] += g[j] * (c + x[j] * (pdf[j] * kInvSqrt2Pi));
  }
}

// GELU in its exact form (x * 0.5) * (1 + erf(x / sqrt(2))), the tensor library's value; the
// backward pass reuses the forward pass's erf values.
Tensor gelu_saving_erf(const Tensor& x) {
  const std::size_t n = x.numel();
  auto out = ad::alloc_values(n);
  const bool graph = ad::needs_graph({&x});
  std::shared_ptr<double[]> erf = graph ? ad::alloc_values(n) : nullptr;
  const double* xv = x.data();
  parallel_rows((n + ad::kScratchBlock - 1) / ad::kScratchBlock, ad::kScratchBlock * 8, [&](std::size_t b0, std::size_t b1) {
    double scratch[ad::kScratchBlock];
    for (std::size_t blk = b0; blk < b1; ++blk) {
      const std::size_t lo = blk * ad::kScratchBlock, len = std::min(ad::kScratchBlock, n - lo);
      gelu_block(xv + lo, graph ? erf.get() + lo : scratch, out.get() + lo, len);
    }
  });
  if (!graph) return Tensor(x.shape(), std::move(out));
  return ad::make_result(x.shape(), std::move(out), {&x}, [n, erf, xs = x.storage()](const double* g, double* const* gin) {
    const double* xv = xs.get();
    parallel_rows((n + ad::kScratchBlock - 1) / ad::kScratchBlock, ad::kScratchBlock * 8, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t blk = b0; blk < b1; ++blk) {
        const std::size_t lo = blk * ad::kScratchBlock, len = std::min(ad::kScratchBlock, n - lo);
        gelu_block_backward(xv + lo, erf.get() + lo, g + lo, gin[0] + lo, len);
      }
    });
  });
}

// Values one forward pass holds per batch row at its peak (blocks freed earlier in the pass are
// reused by later ones of the same size).
std::size_t forward_values_per_row(const HybridDERIroV2& m, bool graph) {
  const std::size_t t = m.n_tokens, d = m.d_model, h = m.n_heads;
  const std::size_t token_values = size_product({t, d});
  // Around the layers: the input, the initial phases with their wrap and the head phases (3 H
  // per token), the band state and its split (a few values per token).
  const std::size_t around = size_sum({m.n_input, size_product({t, h, 3}), size_product({t, 8})});
  if (!graph) {
    // The input tokens, then in a layer: the tokens' norm, the heads' output and the attention's
    // result (3D), the stacked projections (3D) and the feed-forward block's two 4D products; its
    // later D-wide results reuse freed blocks. With the products' packed operands, about 16D per
    // token.
    return size_sum({size_product({token_values, 16}), around});
  }
  // A recorded pass keeps, per layer: the two norms' normalised values and outputs (4D per
  // token), the stacked projections, the heads' output, the attention's result and the residual
  // sum (6D), the feed-forward products with the saved erf values, its output and residual sum
  // (14D), every head's weights (T·T) with its phases' cosines and sines and the head phases
  // (3 per token), and every band step's values with the amplitude the next step keeps. The
  // backward pass adds the gradient buffers of one layer (two 4D, one 3D and a few D wide: about
  // 16D per token).
  const std::size_t band = size_product({m.n_discrete_steps, size_sum({m.band_network.sizes().recorded_step_values(), t})});
  const std::size_t heads = size_product({h, size_sum({size_product({t, t}), size_product({t, 3})})});
  const std::size_t layer = size_sum({size_product({token_values, 24}), heads, band});
  return size_sum({size_product({m.n_layers, layer}), size_product({token_values, 16}), around});
}

}  // namespace

// ---- configuration -----------------------------------------------------------------------------

Result<HybridDERIroV2Config> HybridDERIroV2Config::with_params(std::size_t n_input, std::size_t n_classes,
                                                               std::size_t d_model, std::size_t n_heads,
                                                               std::size_t n_layers, double dropout, std::size_t n_delta,
                                                               std::size_t n_theta, std::size_t n_gamma,
                                                               double coupling_strength, double pac_depth,
                                                               std::size_t n_discrete_steps) {
  auto fail = [](TrainError e) { return std::unexpected(std::move(e)); };
  if (n_input == 0) return fail(TrainError::empty_band("n_input"));
  if (n_classes == 0) return fail(TrainError::empty_band("n_classes"));
  if (n_layers == 0) return fail(TrainError::empty_band("n_layers"));
  if (d_model == 0) return fail(TrainError::empty_band("d_model"));
  if (n_heads == 0) return fail(TrainError::empty_band("n_heads"));
  if (d_model % n_heads != 0) return fail(TrainError::indivisible_heads(d_model, n_heads));
  if (!(std::isfinite(dropout) && dropout >= 0.0 && dropout < 1.0)) return fail(TrainError::invalid_dropout(dropout));
  if (n_delta == 0) return fail(TrainError::empty_band("delta"));
  if (n_theta == 0) return fail(TrainError::empty_band("theta"));
  if (n_gamma == 0) return fail(TrainError::empty_band("gamma"));
  if (!std::isfinite(coupling_strength)) return fail(TrainError::non_finite_parameter("coupling_strength", coupling_strength));
  if (!std::isfinite(pac_depth)) return fail(TrainError::non_finite_parameter("pac_depth", pac_depth));
  if (n_discrete_steps == 0) return fail(TrainError::invalid_step_count("n_discrete_steps", 0));
  HybridDERIroV2Config c;
  c.n_input = n_input;
  c.n_classes = n_classes;
  c.d_model = d_model;
  c.n_heads = n_heads;
  c.n_layers = n_layers;
  c.n_delta = n_delta;
  c.n_theta = n_theta;
  c.n_gamma = n_gamma;
  c.n_discrete_steps = n_discrete_steps;
  c.coupling_strength = coupling_strength;
  c.pac_depth = pac_depth;
  c.dropout = dropout;
  return c;
}

std::optional<std::size_t> HybridDERIroV2Config::n_tokens() const {
  const Count t = count(n_delta) + count(n_theta) + count(n_gamma);
  if (t.overflow) return std::nullopt;
  return t.v;
}

std::optional<std::size_t> HybridDERIroV2Config::parameter_count() const {
  const auto t = n_tokens();
  if (!t) return std::nullopt;
  const std::size_t d = d_model, h = n_heads, nd = n_delta, nt = n_theta, ng = n_gamma;
  const Count td = count(*t) * d, th = count(*t) * h;
  if (td.overflow || th.overflow) return std::nullopt;
  const Count four_d = count(d) * 4;
  if (four_d.overflow) return std::nullopt;
  const Count band = count(nd) * nd + count(nt) * nt + count(ng) * ng + count(2) * nd * nt + count(2) * nt * ng +
                     count(nd) + count(nt) * 2 + count(ng) * 2 + count(3);
  const Count attention = linear_count(d, d) * 4 + linear_count(d, h) + count(h);
  const Count layer = attention + linear_count(d, four_d.v) + linear_count(four_d.v, d) + count(d) * 4;
  const Count total = linear_count(n_input, td.v) + linear_count(n_input, th.v) + band + layer * n_layers +
                      count(d) * 2 + linear_count(d, d) + linear_count(d, n_classes);
  if (total.overflow) return std::nullopt;
  return total.v;
}

namespace {

// Inside a stoppable forward scope, counts one layer's making, copy or load (the allocations and
// bookkeeping of its modules) on the scope: true when the scope has stopped, and the model being
// made is to be dropped unfinished. A model of many small layers is long in its count of layers
// alone.
bool layer_stopped() { return ad::skipped_in_stopped_forward(kInterruptStepWork); }

// `m` with its per-layer lists empty, for a copy that fills them layer by layer (a copy of the
// whole model first would copy every layer once more).
HybridDERIroV2 without_layers(const HybridDERIroV2& m) {
  HybridDERIroV2 out;
  out.input_proj = m.input_proj;
  out.phase_init = m.phase_init;
  out.band_network = m.band_network;
  out.final_norm = m.final_norm;
  out.classifier = m.classifier;
  out.dropout = m.dropout;
  out.n_input = m.n_input;
  out.n_classes = m.n_classes;
  out.d_model = m.d_model;
  out.n_heads = m.n_heads;
  out.n_layers = m.n_layers;
  out.n_tokens = m.n_tokens;
  out.n_discrete_steps = m.n_discrete_steps;
  return out;
}

}  // namespace

HybridDERIroV2 HybridDERIroV2Config::init(Seed& seed) const {
  HybridDERIroV2 m;
  const std::size_t t = n_delta + n_theta + n_gamma;
  m.input_proj = seeded_linear(n_input, t * d_model, true, seed);
  m.phase_init = seeded_linear(n_input, t * n_heads, true, seed);
  DiscreteDeltaThetaGammaConfig band;
  band.n_delta = n_delta;
  band.n_theta = n_theta;
  band.n_gamma = n_gamma;
  band.coupling_strength = coupling_strength;
  band.pac_depth = pac_depth;
  band.delta_freq = 2.0;
  band.theta_freq = 6.0;
  band.gamma_freq = 40.0;
  m.band_network = band.init(seed);
  const OscillatoryAttentionConfig attention{d_model, n_heads, dropout};
  m.attention_layers.reserve(n_layers);
  m.ffn_layers.reserve(n_layers);
  m.attention_norms.reserve(n_layers);
  m.ffn_norms.reserve(n_layers);
  for (std::size_t l = 0; l < n_layers; ++l) {
    if (layer_stopped()) return m;
    m.attention_layers.push_back(attention.init(seed));
    ad::Linear up = seeded_linear(d_model, 4 * d_model, true, seed);
    ad::Linear down = seeded_linear(4 * d_model, d_model, true, seed);
    m.ffn_layers.push_back({std::move(up), std::move(down)});
    m.attention_norms.push_back(ad::LayerNorm::init(d_model, kNormEps));
    m.ffn_norms.push_back(ad::LayerNorm::init(d_model, kNormEps));
  }
  m.final_norm = ad::LayerNorm::init(d_model, kNormEps);
  m.classifier[0] = seeded_linear(d_model, d_model, true, seed);
  m.classifier[1] = seeded_linear(d_model, n_classes, true, seed);
  m.dropout = ad::Dropout{dropout};
  m.n_input = n_input;
  m.n_classes = n_classes;
  m.d_model = d_model;
  m.n_heads = n_heads;
  m.n_layers = n_layers;
  m.n_tokens = t;
  m.n_discrete_steps = n_discrete_steps;
  return m;
}

// ---- forward -----------------------------------------------------------------------------------

std::expected<Tensor, TrainError> HybridDERIroV2::forward(const Tensor& x) const {
  invariant(x.rank() == 2, "hybrid input of rank 2");
  if (x.dim(1) != n_input) return std::unexpected(TrainError::shape_mismatch("x", {n_input}, {x.dim(1)}));
  const std::size_t b = x.dim(0), t = n_tokens, d = d_model, h = n_heads;
  require_memory(size_product({b, forward_values_per_row(*this, ad::grad_enabled())}), sizeof(double));
  Tensor tokens = ad::reshape(apply_linear(input_proj, x), {b, t, d});
  Tensor phase = ad::mean_dim(ad::wrap_phase(ad::reshape(apply_linear(phase_init, x), {b, t, h})), 2, false);
  Tensor amplitude = Tensor::ones({b, t});
  // The layers ask the interrupt probe as one loop (each layer's own loops only ask when long):
  // a layer's work is about its products, its heads' pairs and its band steps per token.
  std::uint64_t per_token = 0;
  for (std::uint64_t w : {interrupt_work({d, d, 12}), interrupt_work({t, 2 * d + 8 * h}), interrupt_work({n_discrete_steps, 64})})
    if (__builtin_add_overflow(per_token, w, &per_token)) per_token = UINT64_MAX;
  std::uint64_t layer_work = interrupt_work({b, t, per_token});
  if (__builtin_add_overflow(layer_work, kInterruptStepWork, &layer_work)) layer_work = UINT64_MAX;
  InterruptCounter stop;
  for (std::size_t l = 0; l < n_layers; ++l) {
    if (stop.tick(layer_work)) return std::unexpected(TrainError::interrupted());
    auto state = DiscreteBandState::make(phase, amplitude);
    if (!state) return std::unexpected(std::move(state.error()));
    state = band_network.run(std::move(*state), kBandDt, n_discrete_steps);
    if (!state) return std::unexpected(std::move(state.error()));
    phase = state->phase;
    amplitude = state->amplitude;
    const Tensor head_phases = ad::repeat(ad::unsqueeze(phase, 2), 2, h);
    auto a = attention_layers[l].forward_masked(layer_norm(attention_norms[l], tokens), head_phases, std::nullopt);
    if (!a) return std::unexpected(std::move(a.error()));
    tokens = tokens + *a;
    Tensor f = gelu_saving_erf(apply_linear(ffn_layers[l][0], layer_norm(ffn_norms[l], tokens)));
    f = dropout.forward(f);
    f = dropout.forward(apply_linear(ffn_layers[l][1], f));
    tokens = tokens + f;
  }
  Tensor z = layer_norm(final_norm, ad::mean_dim(tokens, 1, false));
  z = dropout.forward(ad::relu(apply_linear(classifier[0], z)));
  const Tensor logits = apply_linear(classifier[1], z);
  return ad::log_softmax(ad::clamp(logits, -50.0, 50.0), -1);
}

HybridDERIroV2 HybridDERIroV2::inner() const {
  HybridDERIroV2 m = without_layers(*this);
  m.input_proj = input_proj.inner();
  m.phase_init = phase_init.inner();
  m.band_network = band_network.inner();
  m.attention_layers.reserve(attention_layers.size());
  m.ffn_layers.reserve(ffn_layers.size());
  m.attention_norms.reserve(attention_norms.size());
  m.ffn_norms.reserve(ffn_norms.size());
  for (std::size_t l = 0; l < attention_layers.size(); ++l) {
    if (layer_stopped()) return m;
    m.attention_layers.push_back(attention_layers[l].inner());
  }
  for (std::size_t l = 0; l < ffn_layers.size(); ++l) {
    if (layer_stopped()) return m;
    m.ffn_layers.push_back({ffn_layers[l][0].inner(), ffn_layers[l][1].inner()});
  }
  for (std::size_t l = 0; l < attention_norms.size(); ++l) {
    if (layer_stopped()) return m;
    m.attention_norms.push_back(attention_norms[l].inner());
  }
  for (std::size_t l = 0; l < ffn_norms.size(); ++l) {
    if (layer_stopped()) return m;
    m.ffn_norms.push_back(ffn_norms[l].inner());
  }
  m.final_norm = final_norm.inner();
  m.classifier = {classifier[0].inner(), classifier[1].inner()};
  return m;
}

// ---- record --------------------------------------------------------------------------------------

void HybridDERIroV2::write_record(rec::Writer& w) const {
  input_proj.write_record(w);
  phase_init.write_record(w);
  band_network.write_record(w);
  w.uint(attention_layers.size());
  for (const auto& a : attention_layers) a.write_record(w);
  w.uint(ffn_layers.size());
  for (const auto& f : ffn_layers) {
    f[0].write_record(w);
    f[1].write_record(w);
  }
  w.uint(attention_norms.size());
  for (const auto& n : attention_norms) n.write_record(w);
  w.uint(ffn_norms.size());
  for (const auto& n : ffn_norms) n.write_record(w);
  final_norm.write_record(w);
  classifier[0].write_record(w);
  classifier[1].write_record(w);
  for (int k = 0; k < 8; ++k) w.constant();
}

rec::Decoded<HybridDERIroV2Record> HybridDERIroV2::read_record(rec::Reader& r) const {
  HybridDERIroV2Record out;
  auto take = [](auto decoded, auto& into) -> std::optional<rec::DecodeError> {
    if (!decoded) return std::move(decoded.error());
    into = std::move(*decoded);
    return std::nullopt;
  };
  // Lists are read entry by entry: a length the input cannot hold fails when the bytes run out. A
  // sizing reader's walk keeps no entry (its item is dropped unused).
  auto list = [&](auto& into, auto read_one) -> std::optional<rec::DecodeError> {
    auto n = r.list_count();
    if (!n) return std::move(n.error());
    for (std::uint64_t k = 0; k < *n; ++k) {
      if (r.sizing()) {
        typename std::remove_cvref_t<decltype(into)>::value_type walked;
        if (auto e = read_one(walked)) return e;
        continue;
      }
      into.emplace_back();
      if (auto e = read_one(into.back())) return e;
    }
    return std::nullopt;
  };
  const OscillatoryAttention& attention = attention_layers.front();
  const ad::LayerNorm& norm = final_norm;
  std::optional<rec::DecodeError> e;
  if (!e) e = take(input_proj.read_record(r), out.input_proj);
  if (!e) e = take(phase_init.read_record(r), out.phase_init);
  if (!e) e = take(band_network.read_record(r), out.band_network);
  if (!e) e = list(out.attention_layers, [&](ad::ModuleRecord& m) { return take(attention.read_record(r), m); });
  if (!e)
    e = list(out.ffn_layers, [&](std::array<ad::ModuleRecord, 2>& f) {
      auto first = take(ffn_layers.front()[0].read_record(r), f[0]);
      return first ? first : take(ffn_layers.front()[1].read_record(r), f[1]);
    });
  if (!e) e = list(out.attention_norms, [&](ad::ModuleRecord& m) { return take(norm.read_record(r), m); });
  if (!e) e = list(out.ffn_norms, [&](ad::ModuleRecord& m) { return take(norm.read_record(r), m); });
  if (!e) e = take(norm.read_record(r), out.final_norm);
  if (!e) e = take(classifier[0].read_record(r), out.classifier[0]);
  if (!e) e = take(classifier[1].read_record(r), out.classifier[1]);
  if (e) {
    if (r.remaining() == 0) e->detail += " (struct HybridDERIroV2RecordItem with 17 elements)";
    return std::unexpected(std::move(*e));
  }
  for (int k = 0; k < 8; ++k) r.constant();
  return out;
}

std::expected<HybridDERIroV2, ad::ShapeMismatch> HybridDERIroV2::load_record(const HybridDERIroV2Record& item) const {
  using Fail = std::unexpected<ad::ShapeMismatch>;
  const Shape layers{n_layers};
  if (item.attention_layers.size() != n_layers) return Fail(ad::ShapeMismatch{"attention_layers", layers, {item.attention_layers.size()}});
  if (item.ffn_layers.size() != n_layers) return Fail(ad::ShapeMismatch{"ffn_layers", layers, {item.ffn_layers.size()}});
  if (item.attention_norms.size() != n_layers) return Fail(ad::ShapeMismatch{"attention_norms", layers, {item.attention_norms.size()}});
  if (item.ffn_norms.size() != n_layers) return Fail(ad::ShapeMismatch{"ffn_norms", layers, {item.ffn_norms.size()}});
  HybridDERIroV2 out = without_layers(*this);
  auto set_linear = [](ad::Linear& l, const ad::ModuleRecord& r, std::string_view bias) -> std::optional<ad::ShapeMismatch> {
    auto loaded = load_linear(l, r, bias);
    if (!loaded) return loaded.error();
    l = std::move(*loaded);
    return std::nullopt;
  };
  if (auto e = set_linear(out.input_proj, item.input_proj, "input_proj.bias")) return Fail(*e);
  if (auto e = set_linear(out.phase_init, item.phase_init, "phase_init.bias")) return Fail(*e);
  auto band = band_network.load_record(item.band_network);
  if (!band) return Fail(band.error());
  out.band_network = std::move(*band);
  out.attention_layers.reserve(n_layers);
  out.ffn_layers.reserve(n_layers);
  out.attention_norms.reserve(n_layers);
  out.ffn_norms.reserve(n_layers);
  for (std::size_t l = 0; l < n_layers; ++l) {
    if (layer_stopped()) return out;
    auto a = attention_layers[l].load_record(item.attention_layers[l]);
    if (!a) return Fail(a.error());
    out.attention_layers.push_back(std::move(*a));
    out.ffn_layers.push_back(ffn_layers[l]);
    if (auto e = set_linear(out.ffn_layers[l][0], item.ffn_layers[l][0], "ffn_layers[i][0].bias")) return Fail(*e);
    if (auto e = set_linear(out.ffn_layers[l][1], item.ffn_layers[l][1], "ffn_layers[i][1].bias")) return Fail(*e);
    out.attention_norms.push_back(*attention_norms[l].load_record(item.attention_norms[l]));
    out.ffn_norms.push_back(*ffn_norms[l].load_record(item.ffn_norms[l]));
  }
  out.final_norm = *final_norm.load_record(item.final_norm);
  if (auto e = set_linear(out.classifier[0], item.classifier[0], "classifier[0].bias")) return Fail(*e);
  if (auto e = set_linear(out.classifier[1], item.classifier[1], "classifier[1].bias")) return Fail(*e);
  return out;
}

std::optional<ad::ShapeMismatch> HybridDERIroV2::shape_mismatch() const {
  const std::size_t d = d_model, h = n_heads, t = n_tokens, d4 = 4 * d_model;
  std::optional<ad::ShapeMismatch> found;
  auto check = [&](std::string_view name, const Shape& actual, Shape expected) {
    if (!found && actual != expected) found = ad::ShapeMismatch{name, std::move(expected), actual};
  };
  static const Shape kNone{};
  auto bias = [](const ad::Linear& l) -> const Shape& { return l.bias ? l.bias->shape() : kNone; };
  check("input_proj.weight", input_proj.weight.shape(), {n_input, d * t});
  check("phase_init.weight", phase_init.weight.shape(), {n_input, h * t});
  check("classifier[0].weight", classifier[0].weight.shape(), {d, d});
  check("classifier[1].weight", classifier[1].weight.shape(), {d, n_classes});
  // Each pass over the layers counts them on a stoppable forward scope, a few units a layer; once
  // it has stopped there is no finding (the caller drops the model).
  constexpr std::uint64_t kLayerCheckWork = 64;
  const auto stopped = [] { return ad::skipped_in_stopped_forward(kLayerCheckWork); };
  for (const auto& f : ffn_layers) {
    if (stopped()) return std::nullopt;
    check("ffn_layers[i][0].weight", f[0].weight.shape(), {d, d4});
  }
  for (const auto& a : attention_layers) {
    if (stopped()) return std::nullopt;
    if (!found) found = a.shape_mismatch();
  }
  if (found) return found;
  // Every other tensor, so that no loaded model can fail inside a later forward pass.
  check("input_proj.bias", bias(input_proj), {d * t});
  check("phase_init.bias", bias(phase_init), {h * t});
  if (found) return found;
  DiscreteDeltaThetaGammaConfig bands;
  bands.n_delta = band_network.n_delta;
  bands.n_theta = band_network.n_theta;
  bands.n_gamma = band_network.n_gamma;
  if (auto r = band_network.validate_shapes(bands); !r)
    return ad::ShapeMismatch{r.error().name, r.error().expected, r.error().got};
  for (const auto& f : ffn_layers) {
    if (stopped()) return std::nullopt;
    check("ffn_layers[i][0].bias", bias(f[0]), {d4});
    check("ffn_layers[i][1].weight", f[1].weight.shape(), {d4, d});
    check("ffn_layers[i][1].bias", bias(f[1]), {d});
  }
  for (const auto& n : attention_norms) {
    if (stopped()) return std::nullopt;
    check("attention_norms[i].gamma", n.gamma.shape(), {d});
    check("attention_norms[i].beta", n.beta.shape(), {d});
  }
  for (const auto& n : ffn_norms) {
    if (stopped()) return std::nullopt;
    check("ffn_norms[i].gamma", n.gamma.shape(), {d});
    check("ffn_norms[i].beta", n.beta.shape(), {d});
  }
  check("final_norm.gamma", final_norm.gamma.shape(), {d});
  check("final_norm.beta", final_norm.beta.shape(), {d});
  check("classifier[0].bias", bias(classifier[0]), {d});
  check("classifier[1].bias", bias(classifier[1]), {n_classes});
  return found;
}

}  // namespace velk::train
