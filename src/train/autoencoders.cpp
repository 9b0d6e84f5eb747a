/*
 * Builds two autoencoders, and the phase-to-rate converter one of them uses to turn oscillator
 * phases and amplitudes into rates, through a tempered softmax, a hard top-k mask, or a
 * temperature-weighted blend of the two. Each configuration validates its sizes in make; init then
 * draws seeded layers, while init_from_params takes given weights after checking their [out, in]
 * shapes. encode, forward_hidden, forward and classify send x through relu hidden layers built by
 * linear_relu, and classify ends in log-probabilities. input_gradient recomputes forward values
 * without a graph and forms the gradient with respect to x mostly by hand, adding in the order the
 * recorded backward pass uses. read_item and load_item read a record in a fixed item order and
 * check every loaded shape before returning the new model.
 */
#include "train/autoencoders.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "autodiff/graph.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

// ---------------------------------------------------------------- converter

Result<PhaseToRateMode> parse_phase_to_rate_mode(std::string_view text) {
  // Only these three exact, case-sensitive spellings are accepted; any other text is rejected as a
  // non-finite "mode" parameter carrying NaN.
  if (text == "soft") return PhaseToRateMode::Soft;
  if (text == "hard") return PhaseToRateMode::Hard;
  if (text == "annealed") return PhaseToRateMode::Annealed;
  return std::unexpected(TrainError::non_finite_parameter("mode", std::nan("")));
}

// The inverse of parse_phase_to_rate_mode for the three modes; a value outside the enumeration
// falls out of the switch into the panic.
std::string_view phase_to_rate_mode_text(PhaseToRateMode mode) {
  switch (mode) {
    case PhaseToRateMode::Soft: return "soft";
    case PhaseToRateMode::Hard: return "hard";
    case PhaseToRateMode::Annealed: return "annealed";
  }
  velk::panic("unknown phase-to-rate mode");
}

// Weight of the hard rule in the annealed blend, falling toward about 0.269 as t grows: t = 1
// gives 1 / (e^0 + 1) = 0.5, t = 0.5 gives 1 / (e^-1 + 1) ≈ 0.731, and t near 0 drives the
// exponential toward 0 and the weight toward 1.
double annealed_weight(double t) { return 1.0 / (velk::maths::exp(1.0 - 1.0 / t) + 1.0); }

namespace {

// A NaN or infinite sparsity is reported as non-finite before the range check, so the negated
// comparison only rejects finite values outside [0, 1].
Result<void> check_sparsity(double sparsity) {
  if (!std::isfinite(sparsity)) return std::unexpected(TrainError::non_finite_parameter("sparsity", sparsity));
  if (!(sparsity >= 0.0 && sparsity <= 1.0)) return std::unexpected(TrainError::invalid_ratio("sparsity", sparsity));
  return {};
}

// rate * mask, the mask holding 1 at the k largest rates of each row (IEEE total order, the
// lower index first among equal rates) and 0 elsewhere; the mask is a constant.
Tensor hard_rule(const Tensor& rate, double sparsity) {
  // Rows are batch items and columns oscillators; hard_winners gives k, the number of rates each
  // row keeps.
  const std::size_t b = rate.dim(0), n = rate.dim(1);
  const std::size_t k = hard_winners(sparsity, n);
  // The multiply still yields a graph node with gradient one, like the masked path, while skipping
  // the selection; with b == 0 there are no rows to select in.
  if (k == n || b == 0) return ad::mul(rate, 1.0);  // every rate kept: the same values as a mask of ones
  // The mask is made in place, each row zeroed in its piece (no separate pass over it).
  auto mask = ad::alloc_values(b * n);
  // Total-order keys: a monotone map of the bits onto signed integers.
  auto key = [](double v) {
    // For a non-negative double the sign bit is clear, the shifted mask is 0 and the bits stay as
    // they are. For a negative one the arithmetic shift gives all ones, shifted right once to
    // every bit but the sign, so the XOR flips those bits and larger magnitudes get smaller keys.
    // Example: +0.0 maps to 0 and -0.0 (sign bit only) maps to -1, so -0.0 ranks below +0.0.
    std::int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  const double* r = rate.data();
  // Rows in pieces that ask the interrupt probe inside a stoppable forward scope (each row's
  // selection its own).
  const bool done = ad::rows_asking(b, 8 * n, [&](std::size_t lo, std::size_t hi) {
    // One index buffer per piece, refilled for each row so nth_element can permute it freely.
    std::vector<std::size_t> order(n);
    for (std::size_t i = lo; i < hi; ++i) {
      const double* row = r + i * n;
      for (std::size_t j = 0; j < n; ++j) order[j] = j;
      // The row starts all zero, so only its k winners end up at 1.
      std::fill_n(mask.get() + i * n, n, 0.0);
      // A strict weak order: the larger key first, and between equal keys the lower index, so the
      // winner set is unique even with ties; e.g. rates [2, 5, 5] with k = 1 keep index 1, not 2.
      auto greater = [&](std::size_t a, std::size_t c) {
        const std::int64_t ka = key(row[a]), kc = key(row[c]);
        return ka != kc ? ka > kc : a < c;
      };
      // Partial selection places the k greatest indices under greater in order[0 .. k-1], in no
      // particular order among themselves, in linear average time instead of a full sort.
      std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end(), greater);
      for (std::size_t j = 0; j < k; ++j) mask[i * n + order[j]] = 1.0;
    }
  });
  // When the pieces were interrupted the mask is incomplete, so a skipped result of the rate's
  // shape is returned instead of a product with it.
  if (!done) return ad::skipped_result(rate.shape());
  // The mask enters as a constant tensor, so gradient reaches only the kept rates, each with
  // factor one.
  return ad::mul(rate, Tensor(rate.shape(), std::move(mask)));
}

// Softmax over each row of rate / t, with the scalar temperature broadcast by reshaping to [1, 1]
// and repeating to [b, n], so the division stays differentiable in t. Example: a row [1, 0] gives
// about [0.731, 0.269] at t = 1 and about [0.881, 0.119] at t = 0.5.
Tensor soft_rule(const Tensor& rate, const Tensor& t) {
  const std::size_t b = rate.dim(0), n = rate.dim(1);
  const Tensor tt = ad::repeat(ad::repeat(ad::reshape(t, {1, 1}), 0, b), 1, n);
  return ad::softmax(ad::div(rate, tt), 1);
}

}  // namespace

Result<Tensor> phase_to_rate(const Tensor& phase, const Tensor& amplitude, const Tensor& temperature, double sparsity,
                             PhaseToRateMode mode) {
  if (auto ok = check_sparsity(sparsity); !ok) return std::unexpected(ok.error());
  // The amplitude is scaled by (cos φ + 1) / 2, which lies in [0, 1]: phase 0 passes the full
  // amplitude, phase π gives 0 and phase π/2 gives half.
  const Tensor rate = ad::mul(amplitude, ad::div(ad::add(ad::cos(phase), 1.0), 2.0));
  // The floor keeps the soft rule's division and annealed_weight's 1 / t finite for zero or
  // negative temperatures.
  const Tensor t = ad::clamp_min(temperature, 1e-6);
  switch (mode) {
    case PhaseToRateMode::Soft: return soft_rule(rate, t);
    case PhaseToRateMode::Hard: return hard_rule(rate, sparsity);
    case PhaseToRateMode::Annealed: {
      // The weight is read as a plain double from the first temperature value, so the blend
      // factors are constants and the temperature's gradient arrives only through the soft rule.
      const double w = annealed_weight(t.values()[0]);
      return ad::add(ad::mul(soft_rule(rate, t), 1.0 - w), ad::mul(hard_rule(rate, sparsity), w));
    }
  }
  velk::panic("unknown phase-to-rate mode");
}

Result<PhaseToRateConverterConfig> PhaseToRateConverterConfig::make(std::size_t n_oscillators, double sparsity,
                                                                    double initial_temperature, PhaseToRateMode mode) {
  // Checks run in this order and the first failure is returned: empty count, non-finite sparsity,
  // non-finite temperature, sparsity outside [0, 1], temperature not positive.
  if (n_oscillators == 0) return std::unexpected(TrainError::empty_band("oscillators"));
  if (!std::isfinite(sparsity)) return std::unexpected(TrainError::non_finite_parameter("sparsity", sparsity));
  if (!std::isfinite(initial_temperature))
    return std::unexpected(TrainError::non_finite_parameter("initial_temperature", initial_temperature));
  if (!(sparsity >= 0.0 && sparsity <= 1.0)) return std::unexpected(TrainError::invalid_ratio("sparsity", sparsity));
  if (initial_temperature <= 0.0)
    return std::unexpected(TrainError::invalid_positive_parameter("initial_temperature", initial_temperature));
  return PhaseToRateConverterConfig{n_oscillators, sparsity, initial_temperature, mode};
}

PhaseToRateConverter PhaseToRateConverterConfig::init() const {
  // The initial temperature is wrapped into a shape-[1] tensor and takes the same path as a loaded
  // one, which cannot fail for that shape.
  auto c = init_from_params(Tensor::from_vec({1}, {initial_temperature}));
  if (!c) invariant_failed("a shape-[1] temperature tensor constructed here is always valid", c.error());
  return std::move(*c);
}

Result<PhaseToRateConverter> PhaseToRateConverterConfig::init_from_params(const Tensor& temperature) const {
  if (temperature.shape() != Shape{1})
    return std::unexpected(TrainError::shape_mismatch("temperature", {1}, temperature.shape()));
  PhaseToRateConverter c;
  c.temperature = ad::Param(Tensor::from_span({1}, temperature.values()));
  c.n_oscillators = n_oscillators;
  c.sparsity = sparsity;
  c.mode = mode;
  return c;
}

Result<Tensor> PhaseToRateConverter::forward(const Tensor& phase, const Tensor& amplitude) const {
  // phase must have n_oscillators columns, and the error's expected shape reuses phase's own batch
  // size; amplitude must match phase exactly, and the temperature's shape is checked last.
  const std::size_t b = phase.dim(0);
  if (phase.dim(1) != n_oscillators)
    return std::unexpected(TrainError::shape_mismatch("phase", {b, n_oscillators}, phase.shape()));
  if (amplitude.shape() != phase.shape())
    return std::unexpected(TrainError::shape_mismatch("amplitude", phase.shape(), amplitude.shape()));
  if (auto ok = validate_shapes(); !ok) return std::unexpected(ok.error());
  return phase_to_rate(phase, amplitude, temperature.val(), sparsity, mode);
}

Result<void> PhaseToRateConverter::validate_shapes() const {
  if (temperature.shape() != Shape{1})
    return std::unexpected(TrainError::shape_mismatch("temperature", {1}, temperature.shape()));
  return {};
}

// ---------------------------------------------------------------- helpers shared by both autoencoders

namespace {

// Sum of the parameter counts of layers (in, out) with bias, plus `extra`; overflow throws.
template <std::size_t L>
std::size_t require_layers_memory(const std::array<std::pair<std::size_t, std::size_t>, L>& layers, std::size_t extra) {
  // Each layer counts in * out weights plus out biases. Example, dense model with n_input 4,
  // hidden 3, bottleneck 2 and 2 classes: 15 + 8 + 9 + 16 + 6 = 54 parameters, largest weight 12,
  // so room for 66 doubles is required and 54 is returned.
  std::size_t total = extra, largest = 0;
  for (const auto& [in, out] : layers) {
    total = size_sum({total, size_product({in, out}), out});
    largest = std::max(largest, size_product({in, out}));
  }
  // The parameters, and the drawn values of the weight being made until its tensor holds them.
  velk::require_memory(size_sum({total, largest}), sizeof(double));
  return total;
}

// PyTorch-layout weight [out, in] and bias [out] of one layer, named after it.
Result<void> check_weights(const LinearWeights& w, std::string_view name, std::size_t out, std::size_t in) {
  return w.validate(name, out, in);
}

// relu(y + b) over one row (relu's value: x when positive or NaN, else 0).
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]]
void bias_relu_row(double* __restrict o, const double* __restrict y, const double* __restrict b, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    const double v = y[j] + b[j];
    // v != v holds only for NaN, so NaN passes through as relu passes it, while negatives and -0.0
    // become +0.0.
    o[j] = (v > 0.0 || v != v) ? v : 0.0;
  }
}

// relu(layer(x)): the values of the layer's forward followed by relu; without a graph the bias
// and the relu take one pass after the product.
Tensor linear_relu(const ad::Linear& layer, const Tensor& x) {
  const Tensor& w = layer.weight.val();
  // The library's own layer and relu are used whenever there is no bias or any operand needs a
  // graph, so recording is unchanged; the fused pass replaces them only when nothing is tracked.
  if (!layer.bias || ad::needs_graph({&x, &w, &layer.bias->val()})) return ad::relu(layer.forward(x));
  const Tensor y = ad::matmul(x, w);
  // If the forward pass was stopped during the product, y is returned as it came back, with
  // neither bias nor relu applied.
  if (ad::forward_stopped()) return y;
  // n is the layer's output width (w is [in, out]); y is walked one row of n values at a time
  // against the same bias row.
  const std::size_t n = w.dim(1), count = y.numel();
  auto out = ad::alloc_values(count);
  for (std::size_t r = 0; r < count; r += n) bias_relu_row(out.get() + r, y.data() + r, layer.bias->val().data(), n);
  return Tensor(y.shape(), std::move(out));
}

// The gradient that reaches a linear layer's product through h = relu(layer(x)) from g, the
// gradient of h, as the recorded backward pass forms it: relu's (g where h is positive, else 0),
// then the bias's, each added onto a zero buffer.
[[gnu::optimize("tree-vectorize")]] std::shared_ptr<double[]> through_relu(const Tensor& h, const double* g) {
  const std::size_t count = h.numel();
  auto out = ad::alloc_values(count);
  const double* __restrict hv = h.data();
  double* __restrict o = out.get();
  // The two additions onto 0.0 reproduce the recorded accumulation into zero buffers: 0.0 + -0.0
  // is +0.0, so a -0.0 gradient comes out as +0.0 just as recorded. h > 0 is false for zero and
  // NaN outputs, which then pass no gradient.
  for (std::size_t e = 0; e < count; ++e) o[e] = 0.0 + (0.0 + (hv[e] > 0.0 ? g[e] : 0.0));
  return out;
}

Tensor log_probs(const ad::Linear& classifier, const Tensor& code) {
  // Log-softmax runs over axis 1, the class axis of the classifier's [B, n_classes] output.
  return ad::log_softmax(classifier.forward(code), 1);
}

ad::record::Decoded<LinearItem> read_linear(ad::record::Reader& r) {
  // One linear item, weight and optional bias, from the reader; a read failure is passed on
  // unchanged.
  auto l = r.linear();
  if (!l) return std::unexpected(std::move(l.error()));
  return LinearItem{std::move(l->weight), std::move(l->bias)};
}

// The layer with the item's weight and bias (an absent bias leaves the layer without one).
ad::Linear load_linear(const ad::Linear& layer, const LinearItem& item) {
  // Starting from a copy of the layer keeps whatever the item does not carry.
  ad::Linear out = layer;
  out.weight = ad::load_param_record(layer.weight, item.weight);
  if (item.bias)
    out.bias = ad::load_param_record(layer.bias.value_or(ad::Param(Tensor::zeros({0}))), *item.bias);
  else
    out.bias.reset();
  return out;
}

Result<void> check_weight(const ad::Linear& layer, std::string_view name, std::size_t out, std::size_t in) {
  // linear_dims gives (out, in), the order of the expected pair, and the error shows both as
  // two-element shapes.
  const auto [o, i] = linear_dims(layer);
  if (o != out || i != in) return std::unexpected(TrainError::shape_mismatch(name, {out, in}, {o, i}));
  return {};
}

Result<void> check_bias(const ad::Linear& layer, std::string_view name) {
  const std::size_t out = layer.d_out();
  // A missing bias is reported against an empty shape, and a wrongly shaped one by its element
  // count as a rank-1 shape, e.g. a [2, 3] bias shows as {6}.
  if (!layer.bias) return std::unexpected(TrainError::shape_mismatch(name, {out}, {}));
  if (layer.bias->shape() != Shape{out})
    return std::unexpected(TrainError::shape_mismatch(name, {out}, {ad::shape_numel(layer.bias->shape())}));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- dense autoencoder

Result<DenseAutoencoderConfig> DenseAutoencoderConfig::make(std::size_t n_input, std::size_t n_bottleneck,
                                                            std::size_t hidden, std::size_t n_classes) {
  // Sizes are checked in argument order, and the first zero is reported by name.
  if (n_input == 0) return std::unexpected(TrainError::empty_band("n_input"));
  if (n_bottleneck == 0) return std::unexpected(TrainError::empty_band("n_bottleneck"));
  if (hidden == 0) return std::unexpected(TrainError::empty_band("hidden"));
  if (n_classes == 0) return std::unexpected(TrainError::empty_band("n_classes"));
  return DenseAutoencoderConfig{n_input, n_bottleneck, hidden, n_classes};
}

std::size_t DenseAutoencoderConfig::require_parameter_memory() const {
  return require_layers_memory<5>(
      {{{n_input, hidden}, {hidden, n_bottleneck}, {n_bottleneck, hidden}, {hidden, n_input}, {n_bottleneck, n_classes}}},
      0);
}

DenseAutoencoder DenseAutoencoderConfig::init(Seed& seed) const {
  DenseAutoencoder m;
  // The five layers draw from seed in this fixed order, so a seed reproduces the same weights only
  // while this order stays.
  m.encoder0 = seeded_linear(n_input, hidden, true, seed);
  m.encoder1 = seeded_linear(hidden, n_bottleneck, true, seed);
  m.decoder0 = seeded_linear(n_bottleneck, hidden, true, seed);
  m.decoder1 = seeded_linear(hidden, n_input, true, seed);
  m.classifier = seeded_linear(n_bottleneck, n_classes, true, seed);
  m.n_input = n_input;
  m.n_bottleneck = n_bottleneck;
  m.hidden = hidden;
  m.n_classes = n_classes;
  return m;
}

Result<DenseAutoencoder> DenseAutoencoderConfig::init_from_params(std::array<LinearWeights, 5> layers) const {
  // Expected (out, in) pairs in the layout check_weights takes, in kLayerNames order: encoder
  // input→hidden→bottleneck, decoder bottleneck→hidden→input, classifier bottleneck→classes.
  const std::array<std::pair<std::size_t, std::size_t>, 5> dims{
      {{hidden, n_input}, {n_bottleneck, hidden}, {hidden, n_bottleneck}, {n_input, hidden}, {n_classes, n_bottleneck}}};
  for (std::size_t l = 0; l < 5; ++l)
    if (auto ok = check_weights(layers[l], DenseAutoencoder::kLayerNames[l], dims[l].first, dims[l].second); !ok)
      return std::unexpected(ok.error());
  DenseAutoencoder m;
  m.encoder0 = linear_from_weights(std::move(layers[0]));
  m.encoder1 = linear_from_weights(std::move(layers[1]));
  m.decoder0 = linear_from_weights(std::move(layers[2]));
  m.decoder1 = linear_from_weights(std::move(layers[3]));
  m.classifier = linear_from_weights(std::move(layers[4]));
  m.n_input = n_input;
  m.n_bottleneck = n_bottleneck;
  m.hidden = hidden;
  m.n_classes = n_classes;
  return m;
}

Result<Tensor> DenseAutoencoder::encode(const Tensor& x) const {
  // Only the feature width is checked; the code comes out of two relu layers, so its entries are
  // non-negative or NaN.
  if (x.dim(1) != n_input) return std::unexpected(TrainError::shape_mismatch("x", {x.dim(0), n_input}, x.shape()));
  return linear_relu(encoder1, linear_relu(encoder0, x));
}

Result<std::pair<Tensor, Tensor>> DenseAutoencoder::forward_hidden(const Tensor& x) const {
  auto code = encode(x);
  if (!code) return std::unexpected(code.error());
  // The decoder's hidden layer is returned with the code so forward can finish the reconstruction
  // without encoding again.
  Tensor h = linear_relu(decoder0, *code);
  return std::pair{std::move(h), std::move(*code)};
}

Result<Tensor> DenseAutoencoder::input_gradient(const Tensor& x, const Tensor& g_recon, const Tensor& g_code) const {
  if (x.dim(1) != n_input) return std::unexpected(TrainError::shape_mismatch("x", {x.dim(0), n_input}, x.shape()));
  // No graph is recorded from here on; the gradient comes from the explicit steps below, not from
  // backward().
  ad::NoGrad off;
  const std::size_t b = x.dim(0), nb = n_bottleneck;
  // The forward values are recomputed only for their relu masks; the classifier and the
  // reconstruction's output are not needed.
  const Tensor h1 = linear_relu(encoder0, x);
  const Tensor code = linear_relu(encoder1, h1);
  const Tensor h3 = linear_relu(decoder0, code);
  // The recorded pass, node by node from the objective: the decoder's hidden layer takes
  // g_recon·W_d1ᵀ; the code first g_code (its own term), then the decoder's product on top of it.
  const Tensor g3 = ad::matmul_nt(g_recon, decoder1.weight.val());
  const Tensor d3({b, hidden}, through_relu(h3, g3.data()));
  auto g2 = ad::alloc_values(b * nb);
  const double* gc = g_code.data();
  // The code's gradient starts as 0.0 + 1.0 * g_code, the recorded accumulation's arithmetic,
  // before the decoder path is added onto the same buffer.
  for (std::size_t e = 0; e < b * nb; ++e) g2[e] = 0.0 + 1.0 * gc[e];
  // d3 · W_d0ᵀ is added into g2 rather than written over it, so g2 ends as g_code plus the decoder
  // path.
  ad::matmul_into(d3.data(), b, decoder0.weight.val(), true, g2.get(), true);
  const Tensor d2({b, nb}, through_relu(code, g2.get()));
  // Back through the encoder: relu of code, W_e1ᵀ, relu of h1, then W_e0ᵀ, which gives [b,
  // n_input].
  const Tensor g1 = ad::matmul_nt(d2, encoder1.weight.val());
  const Tensor d1({b, hidden}, through_relu(h1, g1.data()));
  return ad::matmul_nt(d1, encoder0.weight.val());
}

Result<std::pair<Tensor, Tensor>> DenseAutoencoder::forward(const Tensor& x) const {
  auto out = forward_hidden(x);
  if (!out) return out;
  // decoder1 has no relu: the reconstruction is the layer's plain output.
  return std::pair{decoder1.forward(out->first), std::move(out->second)};
}

Result<Tensor> DenseAutoencoder::classify(const Tensor& x) const {
  auto code = encode(x);
  if (!code) return code;
  // The classifier reads the code, not the reconstruction.
  return log_probs(classifier, *code);
}

ad::record::Decoded<DenseAutoencoderRecordItem> DenseAutoencoder::read_item(ad::record::Reader& r) const {
  DenseAutoencoderRecordItem item;
  // The layers are read in record order, and the first failure ends the read.
  for (auto& layer : item.layers) {
    auto l = read_linear(r);
    if (!l) return std::unexpected(std::move(l.error()));
    layer = std::move(*l);
  }
  // Four constants follow the layers; they are read past and not kept.
  for (int i = 0; i < 4; ++i) r.constant();
  return item;
}

Result<DenseAutoencoder> DenseAutoencoder::load_item(const DenseAutoencoderRecordItem& item) const {
  // Working on a clone leaves this model unchanged, even when a check below fails.
  DenseAutoencoder m = clone();
  std::array<ad::Linear*, 5> layers{&m.encoder0, &m.encoder1, &m.decoder0, &m.decoder1, &m.classifier};
  // Everything is loaded first and checked afterwards, because the record decides the shapes: all
  // weights first, then all biases, with the first mismatch returned.
  for (std::size_t l = 0; l < 5; ++l) *layers[l] = load_linear(*layers[l], item.layers[l]);
  const std::array<std::pair<std::size_t, std::size_t>, 5> dims{
      {{hidden, n_input}, {n_bottleneck, hidden}, {hidden, n_bottleneck}, {n_input, hidden}, {n_classes, n_bottleneck}}};
  for (std::size_t l = 0; l < 5; ++l)
    if (auto ok = check_weight(*layers[l], kLayerNames[l], dims[l].first, dims[l].second); !ok)
      return std::unexpected(ok.error());
  for (std::size_t l = 0; l < 5; ++l)
    if (auto ok = check_bias(*layers[l], kLayerNames[l]); !ok) return std::unexpected(ok.error());
  return m;
}

// ---------------------------------------------------------------- phase-to-rate autoencoder

Result<PhaseToRateAutoencoderConfig> PhaseToRateAutoencoderConfig::make(std::size_t n_input,
                                                                        std::size_t n_oscillators, std::size_t hidden,
                                                                        std::size_t n_classes, double sparsity,
                                                                        PhaseToRateMode mode) {
  if (n_input == 0) return std::unexpected(TrainError::empty_band("n_input"));
  if (n_oscillators == 0) return std::unexpected(TrainError::empty_band("n_oscillators"));
  if (hidden == 0) return std::unexpected(TrainError::empty_band("hidden"));
  if (n_classes == 0) return std::unexpected(TrainError::empty_band("n_classes"));
  if (auto ok = check_sparsity(sparsity); !ok) return std::unexpected(ok.error());
  return PhaseToRateAutoencoderConfig{n_input, n_oscillators, hidden, n_classes, sparsity, mode};
}

// Seven layers, plus one extra parameter for the converter's temperature.
std::size_t PhaseToRateAutoencoderConfig::require_parameter_memory() const {
  return require_layers_memory<7>({{{n_input, hidden},
                                    {hidden, n_oscillators},
                                    {n_input, hidden},
                                    {hidden, n_oscillators},
                                    {n_oscillators, hidden},
                                    {hidden, n_input},
                                    {n_oscillators, n_classes}}},
                                  1);
}

namespace {

PhaseToRateConverter converter_for(const PhaseToRateAutoencoderConfig& c, const Tensor* temperature) {
  // The 1.0 passes make's positive-temperature check and becomes a fresh converter's temperature,
  // where annealed_weight is 0.5; a given temperature replaces it.
  auto config = PhaseToRateConverterConfig::make(c.n_oscillators, c.sparsity, 1.0, c.mode);
  if (!config) invariant_failed("converter settings are validated by the autoencoder configuration", config.error());
  if (!temperature) return config->init();
  auto conv = config->init_from_params(*temperature);
  if (!conv) invariant_failed("the temperature's shape was checked before", conv.error());
  return std::move(*conv);
}

}  // namespace

PhaseToRateAutoencoder PhaseToRateAutoencoderConfig::init(Seed& seed) const {
  PhaseToRateAutoencoder m;
  m.encoder_phase0 = seeded_linear(n_input, hidden, true, seed);
  m.encoder_phase1 = seeded_linear(hidden, n_oscillators, true, seed);
  m.encoder_amp0 = seeded_linear(n_input, hidden, true, seed);
  m.encoder_amp1 = seeded_linear(hidden, n_oscillators, true, seed);
  m.decoder0 = seeded_linear(n_oscillators, hidden, true, seed);
  m.decoder1 = seeded_linear(hidden, n_input, true, seed);
  m.classifier = seeded_linear(n_oscillators, n_classes, true, seed);
  // The converter draws nothing from the seed, so it leaves the seven layers' draws unchanged.
  m.converter = converter_for(*this, nullptr);
  m.n_input = n_input;
  m.n_oscillators = n_oscillators;
  m.hidden = hidden;
  m.n_classes = n_classes;
  return m;
}

Result<PhaseToRateAutoencoder> PhaseToRateAutoencoderConfig::init_from_params(std::array<LinearWeights, 7> layers,
                                                                              const Tensor& temperature) const {
  const std::array<std::pair<std::size_t, std::size_t>, 7> dims{{{hidden, n_input},
                                                                 {n_oscillators, hidden},
                                                                 {hidden, n_input},
                                                                 {n_oscillators, hidden},
                                                                 {hidden, n_oscillators},
                                                                 {n_input, hidden},
                                                                 {n_classes, n_oscillators}}};
  for (std::size_t l = 0; l < 7; ++l)
    if (auto ok = check_weights(layers[l], PhaseToRateAutoencoder::kLayerNames[l], dims[l].first, dims[l].second); !ok)
      return std::unexpected(ok.error());
  // The temperature is checked after the layers, so a bad layer is reported first.
  if (temperature.shape() != Shape{1})
    return std::unexpected(TrainError::shape_mismatch("temperature", {1}, temperature.shape()));
  PhaseToRateAutoencoder m;
  m.encoder_phase0 = linear_from_weights(std::move(layers[0]));
  m.encoder_phase1 = linear_from_weights(std::move(layers[1]));
  m.encoder_amp0 = linear_from_weights(std::move(layers[2]));
  m.encoder_amp1 = linear_from_weights(std::move(layers[3]));
  m.decoder0 = linear_from_weights(std::move(layers[4]));
  m.decoder1 = linear_from_weights(std::move(layers[5]));
  m.classifier = linear_from_weights(std::move(layers[6]));
  m.converter = converter_for(*this, &temperature);
  m.n_input = n_input;
  m.n_oscillators = n_oscillators;
  m.hidden = hidden;
  m.n_classes = n_classes;
  return m;
}

namespace {

// The rates from the two encoders' hidden layers (relu outputs).
Result<Tensor> rates_from_hidden(const PhaseToRateAutoencoder& m, const Tensor& h_phase, const Tensor& h_amp) {
  // The phase is the plain linear output, while softplus keeps every amplitude positive; the
  // converter then checks both shapes.
  const Tensor phase = m.encoder_phase1.forward(h_phase);
  const Tensor amplitude = ad::softplus(m.encoder_amp1.forward(h_amp));
  return m.converter.forward(phase, amplitude);
}

}  // namespace

Result<Tensor> PhaseToRateAutoencoder::encode(const Tensor& x) const {
  if (x.dim(1) != n_input) return std::unexpected(TrainError::shape_mismatch("x", {x.dim(0), n_input}, x.shape()));
  const Tensor h_phase = linear_relu(encoder_phase0, x);
  // The phase and amplitude branches share the input but not their hidden layers.
  return rates_from_hidden(*this, h_phase, linear_relu(encoder_amp0, x));
}

Result<std::pair<Tensor, Tensor>> PhaseToRateAutoencoder::forward_hidden(const Tensor& x) const {
  auto rates = encode(x);
  if (!rates) return std::unexpected(rates.error());
  Tensor h = linear_relu(decoder0, *rates);
  return std::pair{std::move(h), std::move(*rates)};
}

Result<Tensor> PhaseToRateAutoencoder::input_gradient(const Tensor& x, const Tensor& g_recon,
                                                      const Tensor& g_rates) const {
  if (x.dim(1) != n_input) return std::unexpected(TrainError::shape_mismatch("x", {x.dim(0), n_input}, x.shape()));
  Tensor h_phase, h_amp, g_dec;
  {
    ad::NoGrad off;
    h_phase = linear_relu(encoder_phase0, x);
    h_amp = linear_relu(encoder_amp0, x);
    // g_dec needs only decoder1's weight, and forming it here keeps it out of the recorded graph.
    g_dec = ad::matmul_nt(g_recon, decoder1.weight.val());  // the reconstruction's layer: its weight only
  }
  // The layers after the hidden ones, recorded over leaves at the hidden layers.
  const Tensor leaf_phase = h_phase.require_grad(), leaf_amp = h_amp.require_grad();
  Tensor g_phase, g_amp;
  {
    auto rates = rates_from_hidden(*this, leaf_phase, leaf_amp);
    if (!rates) return std::unexpected(rates.error());
    const Tensor h_dec = linear_relu(decoder0, *rates);
    const ad::Gradients grads =
        ad::backward(ad::add(ad::sum(ad::mul(h_dec, g_dec)), ad::sum(ad::mul(*rates, g_rates))));
    // A leaf the objective does not reach gets zeros of its shape.
    g_phase = grads.get_or_zeros(leaf_phase);
    g_amp = grads.get_or_zeros(leaf_amp);
  }
  // The two first layers' products, the amplitude's (recorded later) first.
  ad::NoGrad off;
  const std::size_t b = x.dim(0);
  const Tensor d_amp({b, hidden}, through_relu(h_amp, g_amp.data()));
  const Tensor d_phase({b, hidden}, through_relu(h_phase, g_phase.data()));
  auto gx = ad::alloc_values(b * n_input);
  // The amplitude's product writes gx and the phase's is added onto it; floating-point sums depend
  // on order, so swapping the two calls can change the last bits of the result.
  ad::matmul_into(d_amp.data(), b, encoder_amp0.weight.val(), true, gx.get(), false);
  ad::matmul_into(d_phase.data(), b, encoder_phase0.weight.val(), true, gx.get(), true);
  return Tensor({b, n_input}, std::move(gx));
}

Result<std::pair<Tensor, Tensor>> PhaseToRateAutoencoder::forward(const Tensor& x) const {
  auto out = forward_hidden(x);
  if (!out) return out;
  return std::pair{decoder1.forward(out->first), std::move(out->second)};
}

Result<Tensor> PhaseToRateAutoencoder::classify(const Tensor& x) const {
  auto rates = encode(x);
  if (!rates) return rates;
  return log_probs(classifier, *rates);
}

ad::record::Decoded<PhaseToRateAutoencoderRecordItem> PhaseToRateAutoencoder::read_item(ad::record::Reader& r) const {
  PhaseToRateAutoencoderRecordItem item;
  for (auto& layer : item.layers) {
    auto l = read_linear(r);
    if (!l) return std::unexpected(std::move(l.error()));
    layer = std::move(*l);
  }
  // The temperature is read as one parameter item after the seven layers.
  auto t = r.param(1);
  if (!t) return std::unexpected(std::move(t.error()));
  item.temperature = std::move(*t);
  // Seven constants follow the temperature and are read past.
  for (int i = 0; i < 3 + 4; ++i) r.constant();
  return item;
}

Result<PhaseToRateAutoencoder> PhaseToRateAutoencoder::load_item(const PhaseToRateAutoencoderRecordItem& item) const {
  PhaseToRateAutoencoder m = clone();
  std::array<ad::Linear*, 7> layers{&m.encoder_phase0, &m.encoder_phase1, &m.encoder_amp0, &m.encoder_amp1,
                                    &m.decoder0,       &m.decoder1,       &m.classifier};
  for (std::size_t l = 0; l < 7; ++l) *layers[l] = load_linear(*layers[l], item.layers[l]);
  m.converter.temperature = ad::load_param_record(converter.temperature, item.temperature);
  const std::array<std::pair<std::size_t, std::size_t>, 7> dims{{{hidden, n_input},
                                                                 {n_oscillators, hidden},
                                                                 {hidden, n_input},
                                                                 {n_oscillators, hidden},
                                                                 {hidden, n_oscillators},
                                                                 {n_input, hidden},
                                                                 {n_classes, n_oscillators}}};
  // Checks run as weights, then the temperature's shape, then the biases, and the first failure is
  // returned.
  for (std::size_t l = 0; l < 7; ++l)
    if (auto ok = check_weight(*layers[l], kLayerNames[l], dims[l].first, dims[l].second); !ok)
      return std::unexpected(ok.error());
  if (auto ok = m.converter.validate_shapes(); !ok) return std::unexpected(ok.error());
  for (std::size_t l = 0; l < 7; ++l)
    if (auto ok = check_bias(*layers[l], kLayerNames[l]); !ok) return std::unexpected(ok.error());
  return m;
}

}  // namespace velk::train
