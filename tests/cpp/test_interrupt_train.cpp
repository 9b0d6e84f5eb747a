// The training library's long single calls ask the interrupt probe inside them: backward passes
// between their operations, attention heads between blocks of query rows, the trackers'
// similarity products between blocks of rows, and a band-network step between groups of rows.
// A stop returns the interrupted error; asking changes no bits. Forward passes inside a stoppable
// scope ask in their matrix products and, once stopped, compute no further product.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "interrupt_fixtures.hpp"
#include "train/attention.hpp"
#include "train/bands.hpp"
#include "train/phase_tracker.hpp"
#include "train/slot_attention.hpp"
#include "train/support.hpp"

namespace {

namespace ad = velk::ad;
namespace tr = velk::train;
using ad::Tensor;

// Values in [0, 1) from a fixed linear congruential sequence.
std::vector<double> values(std::size_t n, std::uint64_t salt) {
  std::vector<double> v(n);
  std::uint64_t s = salt * 0x9E3779B97F4A7C15ull + 1;
  for (double& x : v) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<double>(s >> 11) * 0x1p-53;
  }
  return v;
}

bool same_bits(const Tensor& a, const Tensor& b) {
  if (a.shape() != b.shape()) return false;
  for (std::size_t i = 0; i < a.numel(); ++i)
    if (std::bit_cast<std::uint64_t>(a.data()[i]) != std::bit_cast<std::uint64_t>(b.data()[i])) return false;
  return true;
}

// A long chain of element-wise operations: a backward pass of many nodes.
Tensor long_chain(const Tensor& x) {
  Tensor y = x;
  for (int i = 0; i < 4000; ++i) y = ad::tanh(ad::mul(y, 1.01));
  return ad::sum(y);
}

TEST(InterruptibleBackward, StopsBetweenNodesAndOtherwiseGivesThePlainPass) {
  const Tensor x = Tensor::leaf({4096}, values(4096, 1));
  const Tensor root = long_chain(x);
  const Tensor plain = ad::backward(root).get_or_zeros(x);
  {
    CountingProbe quiet;
    const auto asked = ad::backward_interruptible(root);
    ASSERT_TRUE(asked.has_value());
    EXPECT_GT(CountingProbe::asks, 0);  // 4000 nodes of 4096 values ask on the way
    EXPECT_TRUE(same_bits(asked->get_or_zeros(x), plain));
  }
  {
    CountingProbe stop(1);
    EXPECT_FALSE(ad::backward_interruptible(root).has_value());
    // The plain pass ignores the probe, and a rule asking whether it may stop hears no.
    EXPECT_FALSE(ad::backward_may_stop());
    EXPECT_TRUE(same_bits(ad::backward(root).get_or_zeros(x), plain));
  }
  // The same graph again, after the stop.
  EXPECT_TRUE(same_bits(ad::backward_interruptible(root)->get_or_zeros(x), plain));
}

TEST(InterruptibleAttention, LongHeadsStopBetweenBlocksOfRows) {
  velk::Seed seed(3, 4);
  const tr::OscillatoryAttention m = tr::OscillatoryAttentionConfig{8, 2, 0.0}.init(seed);
  const std::size_t s = 1500;  // a head of several blocks of rows
  const Tensor x = Tensor::from_vec({1, s, 8}, values(s * 8, 2));
  const Tensor g = Tensor::from_vec({1, s, 8}, values(s * 8, 3));
  ad::NoGrad off;
  const auto out = m.forward_masked(x, std::nullopt, std::nullopt);
  const auto grads = m.input_gradients(x, std::nullopt, std::nullopt, g);
  ASSERT_TRUE(out && grads);
  {
    CountingProbe stop(1);
    const auto stopped = m.forward_masked(x, std::nullopt, std::nullopt);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is_interrupted());
    const auto stopped_grads = m.input_gradients(x, std::nullopt, std::nullopt, g);
    ASSERT_FALSE(stopped_grads);
    EXPECT_TRUE(stopped_grads.error().is_interrupted());
  }
  CountingProbe quiet;
  const auto again = m.forward_masked(x, std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_GT(CountingProbe::asks, 0);
  EXPECT_TRUE(same_bits(*again, *out));
  EXPECT_TRUE(same_bits(m.input_gradients(x, std::nullopt, std::nullopt, g)->first, grads->first));
}

TEST(InterruptibleTrackerSimilarity, StopsBetweenBlocksOfRowsInValueAndGradient) {
  const std::size_t na = 300, nb = 2000, k = 16;
  const Tensor a = Tensor::leaf({na, k}, values(na * k, 4));
  const Tensor b = Tensor::leaf({nb, k}, values(nb * k, 5));
  const auto sim = tr::tracker_phase_similarity(a, b);
  ASSERT_TRUE(sim);
  {
    CountingProbe stop(1);
    const auto stopped = tr::tracker_phase_similarity(a, b);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is_interrupted());
  }
  // The value's blocks asked; its backward pass asks again inside the product's rule.
  const Tensor g = Tensor::from_vec({na, nb}, values(na * nb, 6));
  const ad::Gradients plain = ad::backward(*sim, g);
  {
    CountingProbe quiet;
    const auto asked = ad::backward_interruptible(*sim, g);
    ASSERT_TRUE(asked);
    EXPECT_TRUE(same_bits(asked->get_or_zeros(a), plain.get_or_zeros(a)));
    EXPECT_TRUE(same_bits(asked->get_or_zeros(b), plain.get_or_zeros(b)));
  }
  {
    CountingProbe stop(1);
    EXPECT_FALSE(ad::backward_interruptible(*sim, g).has_value());
  }
  // The product's blocks give the bits of the one product.
  ad::NoGrad off;
  const Tensor fa = ad::cat({ad::cos(a), ad::sin(a)}, 1), fb = ad::cat({ad::cos(b), ad::sin(b)}, 1);
  EXPECT_TRUE(same_bits(*tr::tracker_phase_similarity(a, b), ad::div(ad::matmul_nt(fa, fb), tr::phase_coherence_divisor(k))));
}

TEST(InterruptibleBandStep, GroupsOfRowsAskAndKeepEachRowsValues) {
  velk::Seed seed(0, 0);
  const tr::DiscreteDeltaThetaGamma net = tr::DiscreteDeltaThetaGammaConfig{1, 1, 400}.init(seed);
  const std::size_t n = net.n_total(), rows = 4096;
  const Tensor phase = Tensor::from_vec({rows, n}, values(rows * n, 7));
  const Tensor amp = Tensor::from_vec({rows, n}, values(rows * n, 8));
  const auto whole = net.step(*tr::DiscreteBandState::make(phase, amp), 0.01);
  ASSERT_TRUE(whole);
  // Each row's values do not depend on the rows beside it, so the step of the first rows alone
  // (one group) has the bits of those rows of the whole step (many groups).
  const std::size_t few = 16;
  const auto part = net.step(*tr::DiscreteBandState::make(ad::narrow(phase, 0, 0, few), ad::narrow(amp, 0, 0, few)), 0.01);
  ASSERT_TRUE(part);
  EXPECT_TRUE(same_bits(part->phase, ad::narrow(whole->phase, 0, 0, few)));
  EXPECT_TRUE(same_bits(part->amplitude, ad::narrow(whole->amplitude, 0, 0, few)));
  CountingProbe stop(1);
  const auto stopped = net.step(*tr::DiscreteBandState::make(phase, amp), 0.01);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_interrupted());
}

}  // namespace

namespace {

// A band network run of many steps is one operation of the graph: its backward rule asks the
// probe between steps (with parameter gradients, between steps of all rows; without, between
// each block's steps) in a pass that may stop.
TEST(InterruptibleBandBackward, TheRunsRuleAsksBetweenSteps) {
  velk::Seed seed(0, 0);
  const tr::DiscreteDeltaThetaGamma trainable = tr::DiscreteDeltaThetaGammaConfig{2, 2, 4}.init(seed);
  for (const tr::DiscreteDeltaThetaGamma& net : {trainable, trainable.inner()}) {
    const std::size_t n = net.n_total(), rows = 16;
    const Tensor phase = Tensor::leaf({rows, n}, values(rows * n, 9));
    const Tensor amp = Tensor::from_vec({rows, n}, values(rows * n, 10));
    const auto run = net.run(*tr::DiscreteBandState::make(phase, amp), 0.01, 200000);
    ASSERT_TRUE(run);
    const Tensor root = ad::sum(run->phase);
    const Tensor plain = ad::backward(root).get_or_zeros(phase);
    {
      // The graph's few small nodes never reach an ask between them: the first ask is the rule's.
      CountingProbe stop(1);
      EXPECT_FALSE(ad::backward_interruptible(root).has_value());
    }
    CountingProbe quiet;
    const auto asked = ad::backward_interruptible(root);
    ASSERT_TRUE(asked);
    EXPECT_GT(CountingProbe::asks, 0);
    EXPECT_TRUE(same_bits(asked->get_or_zeros(phase), plain));
  }
}

}  // namespace

namespace {

// One slot-attention iteration over a large batch runs in pieces of the batch, asking between
// them; each element's slots are those it gets alone.
TEST(InterruptibleSlotAttention, AnIterationOverALargeBatchAsksBetweenPieces) {
  velk::Seed init(1, 2);
  const tr::SlotAttentionModule m = tr::SlotAttentionModuleConfig{8, 64, 4, 1, 64, 1e-8}.init(init);
  const std::size_t batch = 4000;
  const Tensor x = Tensor::from_vec({batch, 3, 4}, values(batch * 12, 11));
  ad::NoGrad off;
  velk::Seed seed(5, 6);
  const auto whole = m.forward(x, seed);
  ASSERT_TRUE(whole);
  // The same draws for the first elements alone give those elements' slots.
  velk::Seed again(5, 6);
  const auto noise = tr::slot_noise(batch * 8 * 64, again);
  const auto first = m.attend(ad::narrow(x, 0, 0, 3), Tensor::from_vec({3, 8, 64}, {noise.begin(), noise.begin() + 3 * 8 * 64}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(same_bits(*first, ad::narrow(*whole, 0, 0, 3)));
  CountingProbe stop(1);
  velk::Seed other(5, 6);
  const auto stopped = m.forward(x, other);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_interrupted());
}

// The products of a stoppable forward scope, by shape: one large product (several pieces), a
// product of few rows through the packed right operand, products with a transposed operand, and
// many small batch items taken in runs.
struct ScopedProduct {
  const char* name;
  ad::Shape a, b;
  Tensor (*op)(const Tensor&, const Tensor&);
};
const ScopedProduct kScopedProducts[] = {
    {"large", {1024, 1024}, {1024, 1024}, ad::matmul},
    {"few rows", {16, 2048}, {2048, 16384}, ad::matmul},
    {"few rows, right transposed", {16, 2048}, {16384, 2048}, ad::matmul_nt},
    {"left transposed", {1024, 768}, {1024, 1024}, ad::matmul_tn},
    {"batched small items", {300, 128, 128}, {300, 128, 128}, ad::matmul},
    {"batched, right shared", {300, 128, 128}, {128, 128}, ad::matmul},
};

TEST(StoppableForward, ProductsAskInPiecesAndOtherwiseKeepTheirBits) {
  for (const ScopedProduct& c : kScopedProducts) {
    SCOPED_TRACE(c.name);
    const Tensor a = Tensor::from_vec(c.a, values(ad::shape_numel(c.a), 21));
    const Tensor b = Tensor::from_vec(c.b, values(ad::shape_numel(c.b), 22));
    const Tensor plain = c.op(a, b);
    {
      // Outside a scope products never ask.
      CountingProbe stop(1);
      EXPECT_TRUE(same_bits(c.op(a, b), plain));
      EXPECT_EQ(CountingProbe::asks, 0);
    }
    {
      CountingProbe quiet;
      ad::StoppableForward scope;
      EXPECT_TRUE(same_bits(c.op(a, b), plain));
      EXPECT_GT(CountingProbe::asks, 0);  // each product is more than one piece
      EXPECT_FALSE(scope.stopped());
    }
    {
      CountingProbe stop(1);
      ad::StoppableForward scope;
      const Tensor stopped = c.op(a, b);
      EXPECT_TRUE(scope.stopped());
      EXPECT_EQ(CountingProbe::asks, 1);
      EXPECT_TRUE(same_bits(stopped, Tensor::zeros(plain.shape())));
      // Later products and element-wise operations of the scope compute nothing and ask no more.
      EXPECT_TRUE(same_bits(c.op(a, b), Tensor::zeros(plain.shape())));
      EXPECT_TRUE(same_bits(ad::tanh(b), Tensor::zeros(b.shape())));
      EXPECT_TRUE(same_bits(ad::add(a, 1.0), Tensor::zeros(a.shape())));
      EXPECT_TRUE(same_bits(ad::mul(plain, plain), Tensor::zeros(plain.shape())));
      EXPECT_EQ(CountingProbe::asks, 1);
    }
  }
}

TEST(StoppableForward, ElementWiseOperationsCountTheirElements) {
  const Tensor x = Tensor::from_vec({1 << 20}, values(1 << 20, 26));
  const Tensor plain = long_chain(x);  // 4000 operations on 2^20 values: many asks' worth
  {
    CountingProbe quiet;
    ad::StoppableForward scope;
    EXPECT_TRUE(same_bits(long_chain(x), plain));
    EXPECT_GT(CountingProbe::asks, 0);
  }
  CountingProbe stop(1);
  ad::StoppableForward scope;
  (void)long_chain(x);
  EXPECT_TRUE(scope.stopped());
  EXPECT_EQ(CountingProbe::asks, 1);
}

TEST(StoppableForward, SmallProductsShareOneCounter) {
  // Each product is far below one piece; together they make the scope ask.
  const Tensor a = Tensor::from_vec({64, 64}, values(64 * 64, 23));
  const auto chain = [&](int n) {
    Tensor t = a;
    for (int i = 0; i < n; ++i) t = ad::tanh(ad::matmul(t, a));
    return t;
  };
  const Tensor plain = chain(200);  // 200 · 64³ multiply-adds: several asks' worth
  CountingProbe quiet;
  ad::StoppableForward scope;
  EXPECT_TRUE(same_bits(chain(200), plain));
  EXPECT_GT(CountingProbe::asks, 0);
}

TEST(StoppableForward, NestedScopesAndBackwardPasses) {
  const Tensor big = Tensor::from_vec({1024, 1024}, values(1024 * 1024, 24));
  const Tensor x = Tensor::leaf({4, 1024}, values(4 * 1024, 25));
  const Tensor root = ad::sum(ad::tanh(ad::matmul(x, big)));  // recorded outside any scope
  const Tensor plain_grad = ad::backward(root).get_or_zeros(x);
  {
    // An inner scope that completes leaves the outer one running.
    CountingProbe quiet;
    ad::StoppableForward outer;
    { ad::StoppableForward inner; (void)ad::matmul(big, big); EXPECT_FALSE(inner.stopped()); }
    EXPECT_FALSE(outer.stopped());
    EXPECT_EQ(ad::StoppableForward::current(), &outer);
  }
  EXPECT_EQ(ad::StoppableForward::current(), nullptr);
  EXPECT_FALSE(ad::forward_stopped());
  {
    // A stop inside the inner scope stops the outer one too.
    CountingProbe stop(1);
    ad::StoppableForward outer;
    { ad::StoppableForward inner; (void)ad::matmul(big, big); EXPECT_TRUE(inner.stopped()); }
    EXPECT_TRUE(outer.stopped());
    EXPECT_TRUE(ad::forward_stopped());
    // A backward pass in a stopped scope runs outside it: full products, the plain gradient, and
    // the scope is current again afterwards.
    EXPECT_TRUE(same_bits(ad::backward(root).get_or_zeros(x), plain_grad));
    EXPECT_EQ(ad::StoppableForward::current(), &outer);
    EXPECT_TRUE(same_bits(ad::matmul(big, big), Tensor::zeros({1024, 1024})));
  }
  {
    // Recorded inside a scope that never stops: the same graph, the same gradient.
    CountingProbe quiet;
    ad::StoppableForward scope;
    const Tensor again = ad::sum(ad::tanh(ad::matmul(x, big)));
    EXPECT_TRUE(same_bits(again, root));
    const auto asked = ad::backward_interruptible(again);
    ASSERT_TRUE(asked.has_value());
    EXPECT_TRUE(same_bits(asked->get_or_zeros(x), plain_grad));
  }
}


// The shape and selection operations, each on 2^23 values (an ask's worth or more): inside a stoppable forward
// scope they give the plain values and ask, a stop at the first ask stops the scope, and an
// interruptible backward pass gives the plain gradient.
TEST(StoppableForward, ShapeOperationsAskInPiecesAndKeepTheirBits) {
  constexpr std::size_t R = 2048, C = 4096, N = R * C;
  const Tensor x = Tensor::leaf({R, C}, values(N, 30));
  const Tensor y = Tensor::leaf({R, C}, values(N, 31));
  const Tensor row = Tensor::leaf({1, C}, values(C, 32));
  const std::vector<double> noise = values(N, 33);
  std::vector<std::int64_t> cols(N), picks(C);
  std::vector<std::uint8_t> flags(N);
  for (std::size_t i = 0; i < N; ++i) {
    cols[i] = static_cast<std::int64_t>(noise[i] * C);
    flags[i] = noise[i] < 0.5 ? 1 : 0;
  }
  for (std::size_t j = 0; j < C; ++j) picks[j] = static_cast<std::int64_t>(noise[j] * C);
  const ad::IntTensor index = ad::IntTensor::from_vec({R, C}, cols);
  const ad::IntTensor chosen = ad::IntTensor::from_vec({C}, picks);
  const ad::BoolTensor cond = ad::BoolTensor::from_vec({R, C}, flags);
  const std::vector<std::pair<const char*, std::function<Tensor()>>> ops = {
      {"cat", [&] { return ad::cat({x, y}, 1); }},
      {"stack", [&] { return ad::stack({x, y}, 0); }},
      {"gather", [&] { return ad::gather(x, 1, index); }},
      {"index_select", [&] { return ad::index_select(x, 1, chosen); }},
      {"scatter", [&] { return ad::scatter(x, 1, index, y); }},
      {"where", [&] { return ad::where(cond, x, y); }},
      {"masked_fill", [&] { return ad::masked_fill(x, cond, 0.5); }},
      {"max_dim", [&] { return ad::max_dim(x, 0); }},
      {"min_dim", [&] { return ad::min_dim(x, 1); }},
      {"expand", [&] { return ad::expand(row, {2 * R, C}); }},
      {"transpose", [&] { return ad::transpose(x, 0, 1); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    const Tensor plain = op();
    const Tensor w = Tensor::from_vec(plain.shape(), values(plain.numel(), 34));
    const auto loss = [&](const Tensor& out) { return ad::sum(ad::mul(out, w)); };
    const Tensor root = loss(plain);
    const ad::Gradients grads = ad::backward(root);
    {
      CountingProbe quiet;
      ad::StoppableForward scope;
      EXPECT_TRUE(same_bits(op(), plain));
      EXPECT_GT(CountingProbe::asks, 0);
    }
    {
      CountingProbe stop(1);
      ad::StoppableForward scope;
      (void)op();
      EXPECT_TRUE(scope.stopped());
      EXPECT_EQ(CountingProbe::asks, 1);
    }
    CountingProbe quiet;
    const auto asked = ad::backward_interruptible(root);
    ASSERT_TRUE(asked.has_value());
    for (const Tensor* leaf : {&x, &y, &row})
      EXPECT_TRUE(same_bits(asked->get_or_zeros(*leaf), grads.get_or_zeros(*leaf)));
  }
}

}  // namespace
