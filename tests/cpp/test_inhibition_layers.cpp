// The PyTorch-layout linear import, the dentate-gyrus pieces and the full model's core rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/inhibition.hpp"
#include "train/inhibition_layers.hpp"
#include "train/linear_weights.hpp"
#include "train/model.hpp"

namespace tr = velk::train;
namespace ad = velk::ad;
using ad::Tensor;

namespace {

// Fills the shape in row-major order with start, start + 0.5, start + 1, …; shape {3} with start
// −1 gives −1, −0.5, 0.
Tensor seq(ad::Shape shape, double start = 1.0) {
  std::vector<double> v(ad::shape_numel(shape));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = start + 0.5 * static_cast<double>(i);
  return Tensor::from_vec(std::move(shape), std::move(v));
}

// The weight must be [out, in] = [3, 5] and is checked first: `held` has both shapes wrong, yet
// only the weight is named.
TEST(LinearWeights, ValidateReportsTheWeightFirstThenTheBias) {
  tr::LinearWeights ok{seq({3, 5}), seq({3})};
  EXPECT_TRUE(ok.validate("encoder.0", 3, 5));
  tr::LinearWeights held{seq({5, 3}), seq({4})};
  EXPECT_EQ(held.validate("encoder.0", 3, 5).error().message(), "encoder.0 expected shape [3, 5], got [5, 3]");
  tr::LinearWeights bias{seq({3, 5}), seq({4})};
  EXPECT_EQ(bias.validate("dec", 3, 5).error().message(), "dec expected shape [3], got [4]");
}

// The layer stores the weight transposed to [in, out] = [5, 3], while `linear_dims` still reports
// (out, in) = (3, 5).
TEST(LinearWeights, LayerIsTransposedFreshAndDetached) {
  const Tensor w = seq({3, 5}).require_grad();
  const Tensor b = seq({3}, -1.0).require_grad();
  const ad::Linear layer = tr::linear_from_weights({w, b});
  EXPECT_EQ(layer.weight.shape(), (ad::Shape{5, 3}));
  EXPECT_EQ(tr::linear_dims(layer), (std::pair<std::size_t, std::size_t>{3, 5}));
  // The layer holds new tensors, distinct from each other and from the inputs, so a backward pass
  // reaches the layer's weight and never `w` or `b`.
  EXPECT_NE(layer.weight.id(), layer.bias->id());
  EXPECT_NE(layer.weight.val().data(), w.data());
  EXPECT_NE(layer.bias->val().data(), b.data());
  const Tensor x = seq({2, 5}, 0.25);
  const Tensor y = layer.forward(x);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t o = 0; o < 3; ++o) {
      double s = 0.0;
      // The reference uses the untransposed [out, in] weight: y[r][o] = Σᵢ x[r][i]·w[o][i] + b[o].
      for (std::size_t i = 0; i < 5; ++i) s += x.at({r, i}) * w.at({o, i});
      EXPECT_DOUBLE_EQ(y.at({r, o}), s + b.at({o}));
    }
  const ad::Gradients g = ad::backward(ad::sum(y));
  EXPECT_TRUE(g.contains(layer.weight.val()));
  EXPECT_FALSE(g.contains(w));
  EXPECT_FALSE(g.contains(b));
}

// The competition's winners by selection are the tensor library's topk: rows with many equal
// values (taken in index order), signed zeros, infinities and NaN, every k.
TEST(DentateGyrus, WinnersAreTheTopkOfAStableSort) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // The pool has repeated values, both zeros, both infinities and NaN of either sign, so the test
  // covers ties and the ordering of unordered values.
  const std::vector<double> pool = {1.0, 1.0, 2.0, -0.0, 0.0, -1.0, inf, -inf, nan, -nan, 0.5};
  std::mt19937_64 g(5);
  for (std::size_t n : {1, 2, 7, 40}) {
    std::vector<double> v(6 * n);
    for (double& x : v) x = pool[g() % pool.size()];
    const Tensor x = Tensor::from_vec({6, n}, v);
    for (std::size_t k = 1; k <= n; ++k) {
      std::vector<double> want(6 * n, 0.0);
      const auto idx = ad::topk(x, k, -1).second;
      for (std::size_t r = 0; r < 6; ++r)
        for (std::size_t j = 0; j < k; ++j) want[r * n + static_cast<std::size_t>(idx.data()[r * k + j])] = 1.0;
      EXPECT_EQ(tr::winner_mask(x, k), want) << n << " " << k;
    }
  }
}

// The competition as one operation: the value of the composed operations to the bit, and their
// gradients for the rates and a trainable temperature.
TEST(DentateGyrus, CompetitionEqualsTheComposedOperations) {
  std::mt19937_64 g(9);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<double> v(5 * 12);
  for (double& x : v) x = u(g);
  // Three equal rates in row 0 make the choice among ties matter.
  v[3] = v[4] = v[5];  // ties
  const Tensor rates = Tensor::leaf({5, 12}, v), t = Tensor::leaf({1}, {0.3});
  // The cotangent is the rates reversed, so every element carries a different weight in the
  // gradients compared below.
  const Tensor cot = Tensor::from_vec({5, 12}, std::vector<double>(v.rbegin(), v.rend()));
  const auto fi = *tr::FeedbackInhibition::make(12, 4, 0.1, 1.0);
  const Tensor fused = *fi.compete_with_temperature(rates, t);
  std::vector<double> mask(60, 0.0);
  const auto idx = ad::topk(rates.detach(), 4, -1).second;
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t j = 0; j < 4; ++j) mask[r * 12 + static_cast<std::size_t>(idx.data()[r * 4 + j])] = 1.0;
  const Tensor soft = ad::mul(rates, ad::softmax(ad::div(rates, ad::reshape(t, {1, 1})), -1));
  // The forward value is rates times the hard mask, because soft − soft.detach() adds zero; the
  // gradient flows only through the softmax path, scaled by the temperature.
  const Tensor composed = ad::add(ad::mul(rates, Tensor::from_vec({5, 12}, mask)), ad::sub(soft, soft.detach()));
  EXPECT_EQ(fused.to_vec(), composed.to_vec());
  const ad::Gradients a = ad::backward(ad::sum(ad::mul(fused, cot)));
  const ad::Gradients b = ad::backward(ad::sum(ad::mul(composed, cot)));
  for (const Tensor* leaf : {&rates, &t}) {
    const std::vector<double> x = a.get(*leaf)->to_vec(), y = b.get(*leaf)->to_vec();
    // Gradients are compared within a relative 1e-13, not bit for bit as the values are.
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], y[i], 1e-13 * (1.0 + std::fabs(y[i])));
  }
}

// The decay factor of an advanced phase is the one constant; a phase outside [0, 2π) (possible only
// before the first advance) keeps its own factor, exp((cos(wrap(φ + shift) − φ) − 1) / τ).
TEST(DentateGyrus, DecayFactorOfPhasesInsideAndOutsideATurn) {
  auto c = tr::DentateGyrusConverterConfig::with_params(3, 3, 0.1, 1, 0.05, 20, 1.0, 0.95);
  const tr::DentateGyrusConverter conv(*c);
  const std::vector<double> phases = {0.5, 1e6 + 0.25, -40.0};
  // 0.5 lies inside a turn; 1e6 + 0.25 and −40 lie outside it and keep their own decay factors.
  const Tensor out = *conv.convert(Tensor::from_vec({1, 3}, phases), Tensor::ones({1, 3}), 1);
  for (std::size_t i = 0; i < 3; ++i) {
    const double p = phases[i], shift = 0.1 * ad::kTwoPi;
    // The inner fmod can be negative for a negative phase; adding 2π and taking fmod again brings
    // it into [0, 2π).
    const double delayed = std::fmod(std::fmod(p + shift, ad::kTwoPi) + ad::kTwoPi, ad::kTwoPi);
    const double want = ((std::cos(p) + 1.0) / 2.0) * std::exp((std::cos(delayed - p) - 1.0) / 0.05);
    EXPECT_NEAR(out.data()[i], want, 1e-13 * want) << p;
  }
  // For φ = 0.5 the decay alone is exp((cos(0.2π) − 1)/0.05) = exp((0.809017 − 1)/0.05) ≈
  // exp(−3.8197) ≈ 0.0219353.
  EXPECT_NEAR(out.data()[0] / ((std::cos(0.5) + 1.0) / 2.0), 0.0219352551463968, 1e-16);
}

TEST(DentateGyrus, GateFactorAndConverterChecks) {
  const Tensor phase = Tensor::zeros({2, 3});
  const Tensor amp = Tensor::ones({2, 3});
  const Tensor g = *tr::FeedforwardInhibition::gate(phase, amp, 0.05, 0.1);
  // At phase 0, (cos 0 + 1)/2 = 1, so with unit amplitude the gate equals the same decay constant.
  EXPECT_NEAR(g.at({0, 0}), 0.0219352551463968, 1e-16);
  EXPECT_EQ(tr::FeedforwardInhibition::gate(phase, Tensor::ones({2, 4}), 0.05, 0.1).error().message(),
            "amplitude expected shape [2, 3], got [2, 4]");
  auto c = tr::DentateGyrusConverterConfig::with_params(5, std::nullopt, 0.1, 1, 0.05, 20, -3.0, 0.95);
  ASSERT_TRUE(c);
  const tr::DentateGyrusConverter conv(*c);
  // With std::nullopt for the count the competition keeps 1 winner, and the temperature −3.0 is
  // raised to the floor 1e-8.
  EXPECT_EQ(conv.fbi.k, 1u);
  EXPECT_EQ(conv.fbi.temperature, 1e-8);
  // The step count is checked before the input shapes.
  EXPECT_EQ(conv.convert(phase, amp, 0).error().message(), "n_integration_steps must be >= 1, got 0");
  EXPECT_EQ(conv.convert(phase, amp, 1).error().message(), "phase expected shape [2, 5], got [2, 3]");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(tr::DentateGyrusConverterConfig::with_params(4, 0, 2.0, 1, nan, 20, 1.0, 0.9).error().message(),
            "non-finite parameter `tau`: NaN");
}

TEST(DentateGyrus, LayerLoadRefusesScalarsOfTwoElements) {
  const tr::DgLayer layer = tr::DgLayer::make(4, 8, 2, 20, 5);
  EXPECT_EQ(layer.top_k, 4u);
  tr::DgLayer bad = layer.clone();
  // `clone` gives an independent copy, so widening its ffi_scale to two elements leaves `layer`
  // loadable.
  bad.ffi_scale = bad.ffi_scale.with_value(Tensor::ones({2}));
  EXPECT_EQ(bad.check_loaded().error().message(), "ffi_scale expected shape [1], got [2]");
  EXPECT_TRUE(layer.check_loaded());
}

TEST(FullModel, ValidationOrderAndReadoutBias) {
  EXPECT_EQ(tr::DERIroModelConfig::make(0, 1, 1, 1, 1, 0.0).error().message(),
            "resonances requires at least one oscillator, got 0");
  const auto config = *tr::DERIroModelConfig::make(3, 2, 4, 2, 2, 0.05);
  velk::Seed seed(1, 2);
  const tr::DERIroModel m = config.init(seed);
  EXPECT_EQ(m.stacked_layers.size(), 1u);
  EXPECT_EQ(m.layer_norms.size(), 2u);
  EXPECT_TRUE(m.validate_loaded());
  tr::DERIroModel no_bias = m.clone();
  // A missing bias is reported as the empty shape [].
  no_bias.concept_proj.bias.reset();
  EXPECT_EQ(no_bias.validate_loaded().error().message(), "concept_proj expected shape [4], got []");
  const auto blob = ad::record::encode(m, [](ad::record::Writer& w, const tr::DERIroModel& x) { x.write_record(w); });
  auto item = ad::record::decode(std::span<const std::uint8_t>(blob),
                                 [&](ad::record::Reader& r) { return m.read_record(r); });
  ASSERT_TRUE(item);
  // Encoding, decoding and loading the record must give a model whose output matches the original
  // bit for bit.
  const auto loaded = m.load_record(*item);
  ASSERT_TRUE(loaded);
  const Tensor x = seq({2, 2}, 0.1);
  EXPECT_EQ((*loaded->forward(x)).to_vec(), (*m.forward(x)).to_vec());
  // The input's column count must match the model's input width, 2 here.
  EXPECT_EQ(m.forward(seq({2, 3})).error().message(), "x expected shape [2, 2], got [2, 3]");
}

}  // namespace
