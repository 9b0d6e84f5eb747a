// The training library's long single calls ask the interrupt probe inside them: backward passes
// between their operations, attention heads between blocks of query rows, the trackers'
// similarity products between blocks of rows, and a band-network step between groups of rows.
// A stop returns the interrupted error; asking changes no bits.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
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

}  // namespace
