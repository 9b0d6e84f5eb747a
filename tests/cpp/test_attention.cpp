// Oscillatory attention and the hybrid classifier: the fused heads against the same computation composed from the tensor
// library's operations (values and the gradients of all five inputs), thread independence, the
// module's shape checks and its record; the classifier's thread independence and checkpoints.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/attention.hpp"
#include "train/hybrid.hpp"
#include "train/support.hpp"
#include "tensor_fixtures.hpp"

namespace tr = velk::train;
namespace ad = velk::ad;
using ad::Tensor;

namespace {

// Compares element by element with a tolerance scaled by the reference's magnitude, tol * (1 +
// |y|), so large values get proportionally more slack. Where the reference is NaN, the candidate
// must also be NaN and the element is skipped. The shape assertion only aborts this helper, not
// the calling test.
void expect_close(const Tensor& a, const Tensor& b, double tol) {
  ASSERT_EQ(a.shape(), b.shape());
  for (std::size_t i = 0; i < a.numel(); ++i) {
    const double x = a.data()[i], y = b.data()[i];
    if (std::isnan(y)) {
      EXPECT_TRUE(std::isnan(x)) << i;
      continue;
    }
    EXPECT_NEAR(x, y, tol * (1.0 + std::fabs(y))) << "element " << i;
  }
}

// The heads written with the library's operations: direct pairwise cosines, the library softmax.
Tensor composed_heads(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& phase, const Tensor& alpha,
                      const std::vector<std::uint8_t>& keep, double scale) {
  // h is taken from alpha's length and dh = d / h is the per-head width, e.g. d 8 and h 4 give dh
  // 2.
  const std::size_t b = q.dim(0), s = q.dim(1), d = q.dim(2), h = alpha.numel(), dh = d / h;
  // Splits [b, s, d] into [b, s, h, dh], then swaps axes 1 and 2 so each head becomes its own [s,
  // dh] matrix: [b, h, s, dh].
  auto heads = [&](const Tensor& t) { return ad::transpose(ad::reshape(t, {b, s, h, dh}), 1, 2); };
  // Per-head score matrix of shape [b, h, s, s], multiplied by the caller's scale.
  Tensor scores = ad::matmul_nt(heads(q), heads(k)) * scale;
  Tensor phi = ad::transpose(phase, 1, 2);
  // Phase goes from [b, s, h] to [b, h, s], then is broadcast as [b, h, s, 1] minus [b, h, 1, s].
  // Entry (i, j) holds phi_i - phi_j, so the cosine term is symmetric in i and j.
  Tensor diff = ad::unsqueeze(phi, 3) - ad::unsqueeze(phi, 2);
  // Each head's cosine bias is weighted by its own alpha, broadcast over batch and both token
  // axes.
  scores = scores + ad::cos(diff) * ad::reshape(alpha, {1, h, 1, 1});
  if (!keep.empty()) {
    // keep marks allowed pairs with nonzero bytes, but masked_fill wants true where it writes, so
    // the bytes are inverted. The filled -inf gives those pairs zero softmax weight. A row with
    // every pair hidden becomes NaN, which the second test relies on.
    std::vector<std::uint8_t> hidden(keep.size());
    for (std::size_t e = 0; e < keep.size(); ++e) hidden[e] = keep[e] ? 0 : 1;
    scores = ad::masked_fill(scores, ad::BoolTensor::from_vec({1, 1, s, s}, hidden), -INFINITY);
  }
  Tensor w = ad::softmax(scores, 3);
  return ad::reshape(ad::transpose(ad::matmul(w, heads(v)), 1, 2), {b, s, d});
}

// One parameter set: batch, tokens, width, heads, and whether a causal mask is applied; d must be
// divisible by h.
struct Case {
  std::size_t b, s, d, h;
  bool masked;
};

class FusedHeads : public ::testing::TestWithParam<Case> {};

TEST_P(FusedHeads, MatchComposedValuesAndGradients) {
  const Case c = GetParam();
  Tensor q = random_tensor({c.b, c.s, c.d}, -1, 1, 1, true);
  Tensor k = random_tensor({c.b, c.s, c.d}, -1, 1, 2, true);
  Tensor v = random_tensor({c.b, c.s, c.d}, -1, 1, 3, true);
  // Phases span -7..7, more than a full turn, so the cosine is exercised across its whole period.
  Tensor phase = random_tensor({c.b, c.s, c.h}, -7, 7, 4, true);
  Tensor alpha = random_tensor({c.h}, -2, 2, 5, true);
  std::vector<std::uint8_t> keep;
  if (c.masked) {
    // Causal keep pattern: pair (i, j) is hidden only when j > i. The diagonal stays, so no row is
    // fully hidden and no NaN reaches the comparison.
    keep.assign(c.s * c.s, 1);
    for (std::size_t i = 0; i < c.s; ++i)
      for (std::size_t j = i + 1; j < c.s; ++j) keep[i * c.s + j] = 0;
  }
  // The integer quotient d / h is the head width, so the scale is 1/sqrt(dh), e.g. d 8, h 4 gives
  // 2^-0.5 ≈ 0.7071.
  const double scale = std::pow(double(c.d / c.h), -0.5);
  Tensor fused = tr::oscillatory_attention_heads(q, k, v, phase, alpha, keep, scale);
  Tensor ref = composed_heads(q, k, v, phase, alpha, keep, scale);
  expect_close(fused, ref, 1e-13);
  Tensor g = random_tensor(fused.shape(), -1, 1, 6);
  ad::Gradients gf = ad::backward(fused, g), gr = ad::backward(ref, g);
  // Gradients get a looser tolerance than values (1e-11 against 1e-13), as each one is accumulated
  // through more operations.
  for (const Tensor* t : {&q, &k, &v, &phase, &alpha}) expect_close(*gf.get(*t), *gr.get(*t), 1e-11);
  // The same bits on one thread.
  ad::set_parallel(false);
  Tensor serial = tr::oscillatory_attention_heads(q, k, v, phase, alpha, keep, scale);
  ad::Gradients gs = ad::backward(serial, g);
  // Parallelism is switched back on before any expectation, so a failure here cannot leave later
  // tests running serially.
  ad::set_parallel(true);
  EXPECT_TRUE(same_bits(serial, fused));
  for (const Tensor* t : {&q, &k, &v, &phase, &alpha}) EXPECT_TRUE(same_bits(*gs.get(*t), *gf.get(*t)));
}

// Covers a single token with a single head and a larger 96-token, 64-wide masked case besides the
// small shapes.
INSTANTIATE_TEST_SUITE_P(Shapes, FusedHeads,
                         ::testing::Values(Case{2, 5, 8, 4, false}, Case{2, 5, 8, 4, true}, Case{1, 1, 3, 1, false},
                                           Case{3, 7, 6, 3, true}, Case{4, 96, 64, 4, true}));

TEST(FusedHeads, PlainInputsRecordNothingAndHiddenRowsAreNan) {
  Tensor q = random_tensor({1, 3, 4}, -1, 1, 1);
  Tensor phase = random_tensor({1, 3, 2}, -1, 1, 2);
  // With s = 3, bytes 3..5 are the whole of row 1 in row-major order. Row 1 is therefore fully
  // hidden and must be NaN, while rows 0 and 2 stay finite.
  std::vector<std::uint8_t> keep(9, 1);
  keep[3] = keep[4] = keep[5] = 0;
  Tensor out = tr::oscillatory_attention_heads(q, q, q, phase, Tensor::ones({2}), keep, 0.5);
  EXPECT_FALSE(out.requires_grad());
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_TRUE(std::isnan(out.at({0, 1, j})));
    EXPECT_TRUE(std::isfinite(out.at({0, 0, j})) && std::isfinite(out.at({0, 2, j})));
  }
}

TEST(FusedHeads, DropoutKeepsOrScalesEveryWeight) {
  // With values of ones every output element is the sum of one row's kept weights / (1 - p):
  // a multiple of 2 times weights that sum to 1 without dropout.
  Tensor q = random_tensor({1, 6, 2}, -1, 1, 1);
  Tensor ones = Tensor::ones({1, 6, 2});
  // Zero phase and zero alpha remove the cosine term. A single head makes both output columns
  // share one weight row, hence the equality check below.
  Tensor out = tr::oscillatory_attention_heads(q, q, ones, Tensor::zeros({1, 6, 1}), Tensor::zeros({1}), {}, 1.0, 0.5);
  Tensor plain = tr::oscillatory_attention_heads(q, q, ones, Tensor::zeros({1, 6, 1}), Tensor::zeros({1}), {}, 1.0);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(plain.at({0, i, 0}), 1.0, 1e-15);
    EXPECT_LE(out.at({0, i, 0}), 2.0 + 1e-12);
    EXPECT_EQ(out.at({0, i, 0}), out.at({0, i, 1}));
  }
}

// Builds a module of width d with h heads from a seed whose first part is counter. The record test
// uses two counters to get a second module to load into.
tr::OscillatoryAttention module(std::size_t d, std::size_t h, std::uint64_t counter) {
  velk::Seed seed(counter, 0);
  return tr::OscillatoryAttentionConfig{d, h, 0.0}.init(seed);
}

// The three failing calls each fix the earlier inputs, so the messages show the order: x's width,
// then phase [b, s, h], then mask [s, s]. A nonzero alpha makes the phase actually affect the
// output.
TEST(OscillatoryAttention, ForwardChecksInOrderAndPhaseDefaultsToProjection) {
  const tr::OscillatoryAttention m = module(8, 4, 1);
  Tensor x = random_tensor({2, 5, 8}, -1, 1, 1);
  EXPECT_EQ(m.forward_masked(random_tensor({2, 5, 6}, -1, 1, 2), Tensor::zeros({1}), Tensor::zeros({1})).error().message(),
            "x expected shape [8], got [6]");
  EXPECT_EQ(m.forward_masked(x, Tensor::zeros({2, 5, 3}), Tensor::zeros({1})).error().message(),
            "phase expected shape [2, 5, 4], got [2, 5, 3]");
  EXPECT_EQ(m.forward_masked(x, std::nullopt, Tensor::zeros({5, 4})).error().message(),
            "mask expected shape [5, 5], got [5, 4]");
  tr::OscillatoryAttention with_alpha = m.clone();
  with_alpha.alpha = ad::Param(Tensor::from_vec({4}, {0.5, -1, 2, 0.25}));
  Tensor projected = tr::apply_linear(m.phase_proj, x);
  EXPECT_TRUE(same_bits(*with_alpha.forward_masked(x, std::nullopt, std::nullopt),
                        *with_alpha.forward_masked(x, projected, std::nullopt)));
}

// The expected messages show every weight, alpha included, is checked before any bias. With both
// w_q's bias and alpha wrong, alpha is reported; only after alpha is restored does the bias error
// surface. A removed bias reports shape [].
TEST(OscillatoryAttention, ShapeChecksNameWeightsThenBiases) {
  const tr::OscillatoryAttention m = module(8, 4, 1);
  EXPECT_TRUE(m.validate_shapes().has_value());
  auto err = [](const tr::OscillatoryAttention& x) { return x.validate_shapes().error().message(); };
  tr::OscillatoryAttention other = module(4, 2, 1);
  tr::OscillatoryAttention a = m.clone();
  a.w_q = other.w_q;
  EXPECT_EQ(err(a), "w_q.weight expected shape [8, 8], got [4, 4]");
  a = m.clone();
  a.w_q.bias = other.w_q.bias;
  a.alpha = other.alpha;
  EXPECT_EQ(err(a), "alpha expected shape [4], got [2]");
  a.alpha = m.alpha;
  EXPECT_EQ(err(a), "w_q.bias expected shape [8], got [4]");
  a = m.clone();
  a.phase_proj.bias.reset();
  EXPECT_EQ(err(a), "phase_proj.bias expected shape [4], got []");
}

// input_gradients against differentiating forward_masked of the trainable module (which also forms
// every parameter gradient): the same bits for x and the phase, with and without a given phase and
// a mask, on the fused path and, with a projection stripped of its bias, through the heads' graph.
TEST(OscillatoryAttention, InputGradientsHaveTheBitsOfTheGraph) {
  // The forward path takes its mask as a [5, 5] tensor of 1.0/0.0, unlike the byte vector the
  // heads take.
  std::vector<double> causal(5 * 5, 1.0);
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = i + 1; j < 5; ++j) causal[i * 5 + j] = 0.0;
  const Tensor mask = Tensor::from_vec({5, 5}, causal);
  for (const bool with_phase : {false, true})
    for (const bool masked : {false, true})
      for (const bool stripped : {false, true}) {
        SCOPED_TRACE(testing::Message() << "phase " << with_phase << " mask " << masked << " stripped " << stripped);
        // Rebuilt from the same counter in each of the eight combinations, so every run starts
        // from identical weights.
        tr::OscillatoryAttention m = module(8, 4, 2);
        m.alpha = ad::Param(Tensor::from_vec({4}, {0.5, -1, 2, 0.25}));
        if (stripped) m.w_k.bias.reset();
        const Tensor x = random_tensor({3, 5, 8}, -1, 1, 6);
        std::optional<Tensor> phase;
        if (with_phase) phase = random_tensor({3, 5, 4}, -7, 7, 7);
        std::optional<Tensor> keep;
        if (masked) keep = mask;
        const Tensor g = random_tensor({3, 5, 8}, -1, 1, 8);
        // Only the reference pass uses grad-tracking copies; input_gradients receives the plain x
        // and phase.
        const Tensor xl = x.require_grad();
        std::optional<Tensor> pl;
        if (phase) pl = phase->require_grad();
        const ad::Gradients ref = ad::backward(*m.forward_masked(xl, pl, keep), g);
        auto got = m.inner().input_gradients(x, phase, keep, g);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(same_bits(got->first, *ref.get(xl)));
        // A phase gradient is returned exactly when a phase was passed in.
        ASSERT_EQ(got->second.has_value(), with_phase);
        if (with_phase) {
          EXPECT_TRUE(same_bits(*got->second, *ref.get(*pl)));
        }
      }
  // input_gradients refuses a wrong input width with the same message as forward_masked.
  EXPECT_EQ(module(8, 4, 2).input_gradients(random_tensor({1, 5, 6}, 1), std::nullopt, std::nullopt, Tensor::zeros({1}))
                .error()
                .message(),
            "x expected shape [8], got [6]");
}

TEST(OscillatoryAttention, RecordRoundTripKeepsValuesAndIdentities) {
  const tr::OscillatoryAttention m = module(6, 3, 4);
  const tr::OscillatoryAttention blank = module(6, 3, 9);
  // Decoding uses blank, built from another counter, as the template, so a match below proves the
  // values came from the bytes.
  auto bytes = ad::record::encode(m, [](ad::record::Writer& w, const tr::OscillatoryAttention& x) { x.write_record(w); });
  auto item = ad::record::decode(std::span<const std::uint8_t>(bytes),
                                 [&](ad::record::Reader& r) { return blank.read_record(r); });
  ASSERT_TRUE(item.has_value());
  auto loaded = tr::load_record(blank, *item);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->record(), m.record());
  // The encoding ends in four zero bytes.
  EXPECT_TRUE(std::equal(bytes.end() - 4, bytes.end(), std::vector<std::uint8_t>(4, 0).begin()));
  // The loaded alpha still requires gradients.
  EXPECT_TRUE(loaded->alpha.requires_grad());
}

}  // namespace

// ---- hybrid classifier ----------------------------------------------------------------------------

namespace {

// Only the layer count, n_delta and n_theta vary between calls; the seed's first part is counter.
tr::HybridDERIroV2 hybrid(std::size_t n_layers, std::size_t n_delta, std::size_t n_theta, std::uint64_t counter) {
  auto config = tr::HybridDERIroV2Config::with_params(6, 3, 8, 2, n_layers, 0.0, n_delta, n_theta, 3, 2.0, 0.3, 2);
  EXPECT_TRUE(config.has_value());
  velk::Seed seed(counter, 1);
  return config->init(seed);
}

std::vector<std::uint8_t> hybrid_bytes(const tr::HybridDERIroV2& m) {
  return ad::record::encode(m, [](ad::record::Writer& w, const tr::HybridDERIroV2& x) { x.write_record(w); });
}

// Loading succeeds only if both load_record and the later shape_mismatch check pass; the latter
// turns a loaded but mismatched model into an error.
std::expected<tr::HybridDERIroV2, ad::ShapeMismatch> hybrid_load(const tr::HybridDERIroV2& into,
                                                                 const std::vector<std::uint8_t>& bytes) {
  auto item = ad::record::decode(std::span<const std::uint8_t>(bytes),
                                 [&](ad::record::Reader& r) { return into.read_record(r); });
  EXPECT_TRUE(item.has_value());
  auto loaded = into.load_record(*item);
  if (!loaded) return loaded;
  if (auto e = loaded->shape_mismatch()) return std::unexpected(*e);
  return loaded;
}

TEST(Hybrid, ForwardAndGradientHaveTheSameBitsOnOneThread) {
  tr::HybridDERIroV2 m = hybrid(2, 2, 2, 4);
  // A nonzero alpha on the first attention layer makes the phase path contribute to the compared
  // output.
  m.attention_layers[0].alpha = ad::Param(Tensor::from_vec({2}, {0.7, -1.2}));
  m = m.inner();
  Tensor x = random_tensor({5, 6}, -2, 2, 1, true);
  Tensor g = random_tensor({5, 3}, -1, 1, 2);
  Tensor out = *m.forward(x);
  // The input gradient from the parallel run is compared bit for bit with the single-thread run
  // below.
  Tensor gx = *ad::backward(out, g).get(x);
  ad::set_parallel(false);
  Tensor out1 = *m.forward(x);
  Tensor gx1 = *ad::backward(out1, g).get(x);
  ad::set_parallel(true);
  EXPECT_TRUE(same_bits(out, out1));
  EXPECT_TRUE(same_bits(gx, gx1));
  // Feature width 7 against the configured 6 is refused with a message.
  EXPECT_EQ(m.forward(random_tensor({5, 7}, -1, 1, 3)).error().message(), "x expected shape [6], got [7]");
}

TEST(Hybrid, RecordRoundTripAndRefusals) {
  const tr::HybridDERIroV2 a = hybrid(2, 2, 2, 4), b = hybrid(2, 2, 2, 5);
  const auto bytes = hybrid_bytes(a);
  auto loaded = hybrid_load(b, bytes);
  ASSERT_TRUE(loaded.has_value());
  // Re-encoding the loaded model reproduces the source bytes exactly.
  EXPECT_EQ(hybrid_bytes(*loaded), bytes);
  auto text = [](const std::expected<tr::HybridDERIroV2, ad::ShapeMismatch>& r) {
    return tr::shape_error(r.error()).message();
  };
  // A model with three attention layers is refused when loaded into a two-layer one, and the error
  // names attention_layers.
  EXPECT_EQ(text(hybrid_load(b, hybrid_bytes(hybrid(3, 2, 2, 4)))), "attention_layers expected shape [2], got [3]");
  // The same token count split another way: only the band network tells them apart.
  EXPECT_EQ(text(hybrid_load(b, hybrid_bytes(hybrid(2, 1, 3, 4)))), "delta_freq expected shape [2], got [1]");
}

}  // namespace
