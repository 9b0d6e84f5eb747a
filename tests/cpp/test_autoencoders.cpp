// The phase-to-rate converter's rules and the autoencoders' construction and loading rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/autoencoders.hpp"

namespace tr = velk::train;
namespace ad = velk::ad;
using ad::Tensor;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fills the shape with increasing values 0.01 apart from start. The tests mostly use it where only
// the shape matters.
Tensor seq(ad::Shape shape, double start = 0.1) {
  std::vector<double> v(ad::shape_numel(shape));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = start + 0.01 * static_cast<double>(i);
  return Tensor::from_vec(std::move(shape), std::move(v));
}

TEST(PhaseToRateConverter, WinnerCountsAndAnnealedWeights) {
  struct Case {
    double sparsity;
    std::size_t n, k;
  };
  // The cases require floor(sparsity·n) in double, at least 1 and at most n. 0.29·100 evaluates to
  // 28.999999999999996, so the result is 28. 0.5·SIZE_MAX gives exactly 2^63. Sparsity 1 returns n
  // even where n, such as 2^63 + 1, has no exact double.
  for (const Case& c : {Case{0.0, 5, 1}, Case{0.1, 3, 1}, Case{0.29, 100, 28}, Case{1.0, 7, 7}, Case{0.25, 8, 2},
                        Case{1.0, std::size_t{1} << 62, std::size_t{1} << 62}, Case{1.0, SIZE_MAX, SIZE_MAX},
                        Case{0.5, SIZE_MAX, std::size_t{1} << 63}, Case{1.0, (std::size_t{1} << 63) + 1,
                        (std::size_t{1} << 63) + 1}, Case{1e-30, SIZE_MAX, 1}})
    EXPECT_EQ(tr::hard_winners(c.sparsity, c.n), c.k) << c.sparsity << " " << c.n;
  EXPECT_EQ(tr::annealed_weight(1.0), 0.5);
  // These values match sigmoid(1/t − 1): t = 0.5 gives sigmoid(1), t = 2 gives sigmoid(−0.5), and
  // t = 1e-6 saturates to 1.
  EXPECT_EQ(tr::annealed_weight(0.5), 0.7310585786300049);
  EXPECT_EQ(tr::annealed_weight(2.0), 0.3775406687981454);
  EXPECT_EQ(tr::annealed_weight(1e-6), 1.0);
}

TEST(PhaseToRateConverter, ModeTextsAreExact) {
  EXPECT_EQ(*tr::parse_phase_to_rate_mode("soft"), tr::PhaseToRateMode::Soft);
  EXPECT_EQ(*tr::parse_phase_to_rate_mode("hard"), tr::PhaseToRateMode::Hard);
  EXPECT_EQ(*tr::parse_phase_to_rate_mode("annealed"), tr::PhaseToRateMode::Annealed);
  // Case changes, a surrounding space and the empty text are all refused with the same message.
  for (const char* bad : {"Soft", " soft", "hard ", "", "ANNEALED"})
    EXPECT_EQ(tr::parse_phase_to_rate_mode(bad).error().message(), "non-finite parameter `mode`: NaN") << bad;
  EXPECT_EQ(tr::phase_to_rate_mode_text(tr::PhaseToRateMode::Annealed), "annealed");
}

TEST(PhaseToRateConverter, ConfigurationChecksFinitenessBeforeRanges) {
  auto err = [](std::size_t n, double s, double t) {
    return tr::PhaseToRateConverterConfig::make(n, s, t, tr::PhaseToRateMode::Soft).error().message();
  };
  // The oscillator count is checked first, even when both other parameters are NaN.
  EXPECT_EQ(err(0, kNaN, kNaN), "oscillators requires at least one oscillator, got 0");
  // Finiteness comes before ranges: the NaN temperature is reported although sparsity 2 is also
  // out of range.
  EXPECT_EQ(err(4, 2.0, kNaN), "non-finite parameter `initial_temperature`: NaN");
  EXPECT_EQ(err(4, -kInf, 1.0), "non-finite parameter `sparsity`: -inf");
  // Among range checks, sparsity is reported before temperature.
  EXPECT_EQ(err(4, 2.0, 0.0), "sparsity must be finite and in [0, 1], got 2");
  EXPECT_EQ(err(4, 0.5, 0.0), "initial_temperature must be finite and > 0, got 0");
  // −0.0 counts as inside [0, 1].
  EXPECT_TRUE(tr::PhaseToRateConverterConfig::make(4, -0.0, 1.0, tr::PhaseToRateMode::Hard));
}

TEST(PhaseToRateConverter, ShapeChecksComeBeforeSparsityChecks) {
  auto config = *tr::PhaseToRateConverterConfig::make(4, 0.5, 1.0, tr::PhaseToRateMode::Hard);
  tr::PhaseToRateConverter c = config.init();
  EXPECT_EQ(c.temperature.val().to_vec(), std::vector<double>{1.0});
  // The field is changed after construction, so forward has to check sparsity again.
  c.sparsity = kNaN;
  EXPECT_EQ(c.forward(seq({2, 3}), seq({2, 3})).error().message(), "phase expected shape [2, 4], got [2, 3]");
  EXPECT_EQ(c.forward(seq({2, 4}), seq({2, 5})).error().message(), "amplitude expected shape [2, 4], got [2, 5]");
  // The shapes are checked first; only valid inputs reach the sparsity error.
  EXPECT_EQ(c.forward(seq({2, 4}), seq({2, 4})).error().message(), "non-finite parameter `sparsity`: NaN");
  c.sparsity = 1.5;
  EXPECT_EQ(c.forward(seq({2, 4}), seq({2, 4})).error().message(), "sparsity must be finite and in [0, 1], got 1.5");
  EXPECT_EQ(config.init_from_params(seq({2})).error().message(), "temperature expected shape [1], got [2]");
  // A negative temperature loaded from parameters is accepted and stays trainable.
  auto neg = config.init_from_params(Tensor::from_vec({1}, {-4.0}));
  ASSERT_TRUE(neg);
  EXPECT_TRUE(neg->temperature.requires_grad());
}

TEST(PhaseToRateConverter, SoftRuleFloorsTheTemperatureWithoutGradient) {
  const Tensor rate_phase = Tensor::zeros({1, 3});
  const Tensor amp = Tensor::from_vec({1, 3}, {1e-7, 2e-7, 0.0});
  for (double t : {-3.0, 2.0}) {
    const Tensor temperature = Tensor::from_vec({1}, {t}).require_grad();
    auto out = tr::phase_to_rate(rate_phase, amp, temperature, 0.1, tr::PhaseToRateMode::Soft);
    ASSERT_TRUE(out);
    // The mask keeps only the first output, so the loss depends on one element.
    const ad::Gradients g = ad::backward(ad::sum(ad::mul(*out, Tensor::from_vec({1, 3}, {1.0, 0.0, 0.0}))));
    if (t < 0) {
      // For a negative temperature the gradient may be absent or zero, but it must not be nonzero.
      EXPECT_FALSE(g.get(temperature).has_value() && g.get(temperature)->item() != 0.0);
    } else {
      ASSERT_TRUE(g.get(temperature));
      EXPECT_NE(g.get(temperature)->item(), 0.0);
    }
  }
}

// ---------------------------------------------------------------- autoencoders

TEST(DenseAutoencoder, SizesInOrderAndSeededDrawsRepeat) {
  // The input size is reported before the hidden size.
  EXPECT_EQ(tr::DenseAutoencoderConfig::make(0, 3, 4, 0).error().message(),
            "n_input requires at least one oscillator, got 0");
  EXPECT_EQ(tr::DenseAutoencoderConfig::make(2, 3, 0, 0).error().message(),
            "hidden requires at least one oscillator, got 0");
  const auto config = *tr::DenseAutoencoderConfig::make(5, 2, 3, 4);
  // Two seeds made from the same pair produce identical weight draws.
  velk::Seed s1(3, 4), s2(3, 4);
  const tr::DenseAutoencoder a = config.init(s1), b = config.init(s2);
  EXPECT_EQ(a.classifier.weight.val().to_vec(), b.classifier.weight.val().to_vec());
  EXPECT_EQ(a.decoder1.bias->val().to_vec(), b.decoder1.bias->val().to_vec());
  EXPECT_EQ(a.encode(seq({2, 6})).error().message(), "x expected shape [2, 5], got [2, 6]");
}

TEST(PhaseToRateAutoencoder, FifteenChecksBeforeBuilding) {
  const auto config = *tr::PhaseToRateAutoencoderConfig::make(5, 3, 4, 2, 0.5, tr::PhaseToRateMode::Annealed);
  // Seven layers with a weight and a bias each, plus the temperature, make the fifteen checked
  // shapes.
  const std::array<std::pair<std::size_t, std::size_t>, 7> dims{{{4, 5}, {3, 4}, {4, 5}, {3, 4}, {4, 3}, {5, 4}, {2, 3}}};
  auto weights = [&] {
    std::array<tr::LinearWeights, 7> w;
    for (std::size_t l = 0; l < 7; ++l) w[l] = {seq({dims[l].first, dims[l].second}), seq({dims[l].first})};
    return w;
  };
  const Tensor t = Tensor::from_vec({1}, {0.5});
  ASSERT_TRUE(config.init_from_params(weights(), t));
  auto w = weights();
  w[6].weight = seq({3, 2});
  // The temperature is also wrong here, yet the classifier error is reported: layer shapes are
  // checked before it.
  EXPECT_EQ(config.init_from_params(w, seq({2})).error().message(), "classifier expected shape [2, 3], got [3, 2]");
  w = weights();
  w[4].bias = seq({5});
  EXPECT_EQ(config.init_from_params(w, seq({2})).error().message(), "decoder.0 expected shape [4], got [5]");
  // With every layer valid, the temperature shape is what gets reported.
  EXPECT_EQ(config.init_from_params(weights(), seq({2})).error().message(), "temperature expected shape [1], got [2]");
  EXPECT_EQ(tr::PhaseToRateAutoencoderConfig::make(1, 1, 1, 1, 1.0000001, tr::PhaseToRateMode::Soft).error().message(),
            "sparsity must be finite and in [0, 1], got 1.0000001");
}

TEST(PhaseToRateAutoencoder, RecordRoundTripAndBiasChecks) {
  const auto config = *tr::PhaseToRateAutoencoderConfig::make(4, 3, 2, 2, 0.3, tr::PhaseToRateMode::Hard);
  velk::Seed seed(1, 2);
  const tr::PhaseToRateAutoencoder m = config.init(seed);
  const auto bytes = ad::record::encode(m, [](ad::record::Writer& w, const auto& x) { x.write_record(w); });
  auto item = ad::record::decode(std::span<const std::uint8_t>(bytes), [&](auto& r) { return m.read_item(r); });
  ASSERT_TRUE(item);
  auto loaded = m.load_item(*item);
  ASSERT_TRUE(loaded);
  // Re-encoding the loaded model must reproduce the original bytes exactly.
  EXPECT_EQ(ad::record::encode(*loaded, [](ad::record::Writer& w, const auto& x) { x.write_record(w); }), bytes);
  auto no_bias = *item;
  no_bias.layers[3].bias.reset();
  // A missing bias is reported as shape [].
  EXPECT_EQ(m.load_item(no_bias).error().message(), "encoder_amp.1 expected shape [3], got []");
  auto short_bias = *item;
  short_bias.layers[0].bias->shape = {1};
  short_bias.layers[0].bias->values = {100.0};
  EXPECT_EQ(m.load_item(short_bias).error().message(), "encoder_phase.0 expected shape [2], got [1]");
  short_bias.temperature.shape = {2};
  short_bias.temperature.values = {1.0, 2.0};
  // The encoder_phase.0 bias is still wrong, yet load_item reports the temperature first.
  EXPECT_EQ(m.load_item(short_bias).error().message(), "temperature expected shape [1], got [2]");
}

// The hand-written input gradient against differentiating the recorded forward pass: bit for bit,
// also where a pre-activation is exactly zero (a zero input row against zero biases) and where a
// cotangent is -0.0.
template <class Model>
void expect_recorded_gradient(const Model& model, std::size_t n_input, std::size_t width, const char* what) {
  SCOPED_TRACE(what);
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  auto draw = [&](ad::Shape shape) {
    std::vector<double> v(ad::shape_numel(shape));
    for (double& e : v) e = normal(rng);
    return v;
  };
  const std::size_t b = 5;
  std::vector<double> xv = draw({b, n_input});
  // Row 2 is all zeros, which against zero biases puts first-layer pre-activations at exactly 0.
  std::fill_n(xv.begin() + 2 * n_input, n_input, 0.0);
  std::vector<double> g1 = draw({b, n_input}), g2 = draw({b, width});
  // A −0.0 cotangent in each output checks that signed zeros take the same path in both
  // computations.
  g1[3] = -0.0;
  g2[1] = -0.0;
  const Tensor x = Tensor::from_vec({b, n_input}, xv);
  const Tensor gr = Tensor::from_vec({b, n_input}, g1), gc = Tensor::from_vec({b, width}, g2);
  // inner freezes the parameters, so only the input leaf collects a gradient.
  const Model frozen = model.inner();
  const Tensor leaf = x.require_grad();
  const auto out = frozen.forward(leaf);
  ASSERT_TRUE(out);
  const ad::Gradients grads =
      ad::backward(ad::add(ad::sum(ad::mul(out->first, gr)), ad::sum(ad::mul(out->second, gc))));
  const Tensor expected = grads.get_or_zeros(leaf);
  const auto got = frozen.input_gradient(x, gr, gc);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->shape(), expected.shape());
  EXPECT_EQ(std::memcmp(got->data(), expected.data(), expected.numel() * sizeof(double)), 0);
  // input_gradient checks x's shape and reports the expected and the given shape.
  EXPECT_EQ(frozen.input_gradient(seq({2, n_input + 1}), gr, gc).error().message(),
            "x expected shape [2, " + std::to_string(n_input) + "], got [2, " + std::to_string(n_input + 1) + "]");
}

TEST(Autoencoders, InputGradientIsTheRecordedOnesBits) {
  const std::size_t n_in = 12, hidden = 9;
  velk::Seed seed(5, 6);
  // Passing 4 as the width matches the second make argument of the dense configuration.
  auto dense = tr::DenseAutoencoderConfig::make(n_in, 4, hidden, 3)->init(seed);
  // Zero biases: the zero input row meets every first-layer unit at exactly 0.
  dense.encoder0.bias = ad::Param(Tensor::zeros({hidden}));
  expect_recorded_gradient(dense, n_in, 4, "dense");
  for (const auto mode : {tr::PhaseToRateMode::Soft, tr::PhaseToRateMode::Hard, tr::PhaseToRateMode::Annealed}) {
    auto ptr = tr::PhaseToRateAutoencoderConfig::make(n_in, 6, hidden, 3, 0.4, mode)->init(seed);
    ptr.encoder_phase0.bias = ad::Param(Tensor::zeros({hidden}));
    ptr.encoder_amp0.bias = ad::Param(Tensor::zeros({hidden}));
    expect_recorded_gradient(ptr, n_in, 6, tr::phase_to_rate_mode_text(mode).data());
  }
}

}  // namespace
