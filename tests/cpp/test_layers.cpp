// Primitive trainable layers: the resonance layer (its fused all-pairs step against the pair loop
// in extended precision and its gradients against the composed step), activations, holomorphic energy,
// equilibrium propagation, feedback inhibition and the sparsity loss.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "base/maths.hpp"
#include "train/activations.hpp"
#include "train/energy.hpp"
#include "train/hep.hpp"
#include "train/support.hpp"
#include "train/inhibition.hpp"
#include "train/layers.hpp"
#include "tensor_fixtures.hpp"

namespace tr = velk::train;
namespace ad = velk::ad;
using ad::Tensor;

namespace {

// The pair sums written with the library's broadcasting operations, in the documented order.
struct Composed {
  // The three pair sums per batch row and oscillator, each [B, N]: s and c weight sine and cosine
  // of the phase differences by the coupling, q weights the sine by the modulation.
  Tensor s, c, q;
};
// Builds the full [B, N, N] difference tensor and reduces over its last axis (j), so row i of each
// result sums over every j. k and m broadcast as [N, N] and are used as given; callers pass a
// coupling that is already masked.
Composed composed_sums(const Tensor& th, const Tensor& a, const Tensor& k, const Tensor& m) {
  const Tensor d = ad::sub(ad::unsqueeze(th, 1), ad::unsqueeze(th, 2));  // [B, N, N]: th[b, j] - th[b, i]
  const Tensor sn = ad::sin(d), cs = ad::cos(d);
  // a becomes [B, 1, N], so every row i of the pair matrix is weighted by a[b, j], not a[b, i].
  const Tensor ar = ad::unsqueeze(a, 1);
  return {ad::sum_dim(ad::mul(ad::mul(k, sn), ar), -1, false), ad::sum_dim(ad::mul(ad::mul(k, cs), ar), -1, false),
          ad::sum_dim(ad::mul(ad::mul(m, sn), ar), -1, false)};
}

}  // namespace

// The fused sums against the pair loop evaluated in extended precision: within n·eps·Σ_j |w_ij a_j|,
// the bound of the pair-by-pair sum, and the same bits for any number of threads.
TEST(ResonancePairSums, WithinThePairLoopBound) {
  // With n = 1 there is no off-diagonal pair, so bound_k is 0 and the fused s and c must be
  // exactly zero. The larger sizes give the long sums where rounding differences would show.
  for (std::size_t n : {1u, 2u, 7u, 33u, 200u}) {
    const std::size_t b = 5;
    Tensor th = random_tensor({b, n}, 0.0, 6.283185307179586, 1 + n);
    std::vector<double> tv = th.to_vec();
    if (n > 2) tv[1] = tv[0];  // equal phases: a zero difference both ways
    // Only n = 33 and 200 reach this. Batch row 1 (flat indices n to 2n−1) gets one shared phase,
    // so every difference in that row is zero.
    if (n > 7)
      for (std::size_t j = 0; j < n; ++j) tv[n + j] = 1.25;  // a fully synchronised batch row
    th = Tensor::from_vec({b, n}, tv);
    // Amplitudes stay positive (1e-6 to 10), as a layer state would hold them.
    const Tensor a = random_tensor({b, n}, 1e-6, 10.0, 2 + n);
    const Tensor coupling = random_tensor({n, n}, -1.0, 1.0, 3 + n);
    // The coupling is masked to a zero diagonal and scaled by 1/sqrt(n), e.g. about 0.0707 for n =
    // 200, the same scaling the layer stores as coupling_norm.
    const Tensor k = ad::mul(ad::mul(coupling, tr::off_diagonal_mask(n)), 1.0 / std::sqrt(double(n)));
    // The modulation is not masked, so q also has a j = i term. Its sine of a zero difference is
    // 0, but |m_ii a_i| still enters bound_m.
    const Tensor m = random_tensor({n, n}, -0.5, 0.5, 4 + n);
    const tr::PairSums fused = tr::resonance_pair_sums(th, a, k, m);
    // sc carries both coupling sums stacked along dimension 0: slice 0 is the sine sum and slice 1
    // the cosine sum, each reshaped to [b, n].
    const Tensor fs = ad::reshape(ad::narrow(fused.sc, 0, 0, 1), {b, n});
    const Tensor fc = ad::reshape(ad::narrow(fused.sc, 0, 1, 1), {b, n});
    const double eps = std::numeric_limits<double>::epsilon();
    for (std::size_t r = 0; r < b; ++r)
      for (std::size_t i = 0; i < n; ++i) {
        // The reference accumulates in long double, so its own rounding is far below the double
        // tolerance it is held to.
        long double s = 0, c = 0, q = 0;
        double bound_k = 0, bound_m = 0;
        for (std::size_t j = 0; j < n; ++j) {
          // The difference is th_j − th_i, the same orientation as composed_sums, and it is formed
          // in long double before the sine and cosine.
          const long double d = static_cast<long double>(tv[r * n + j]) - tv[r * n + i];
          const double aj = a.at({r, j}), kij = k.at({i, j}), mij = m.at({i, j});
          // Skipping j = i mirrors the mask; since k's diagonal is already zero, the skip only
          // keeps those terms out of bound_k.
          if (j != i) {
            s += kij * std::sin(d) * aj;
            c += kij * std::cos(d) * aj;
            bound_k += std::fabs(kij * aj);
          }
          q += mij * std::sin(d) * aj;
          bound_m += std::fabs(mij * aj);
        }
        // Tolerance n·eps·Σ|w·a|. For n = 7 and a bound of 5 that is about 7·2.2e-16·5 ≈ 7.8e-15.
        // The max with 1 keeps the factor nonzero.
        const double nd = static_cast<double>(std::max<std::size_t>(n, 1));
        EXPECT_LE(std::fabs(fs.at({r, i}) - static_cast<double>(s)), nd * eps * bound_k) << n << " " << r << " " << i;
        EXPECT_LE(std::fabs(fc.at({r, i}) - static_cast<double>(c)), nd * eps * bound_k) << n << " " << r << " " << i;
        EXPECT_LE(std::fabs(fused.q.at({r, i}) - static_cast<double>(q)), nd * eps * bound_m) << n << " " << r << " " << i;
      }
    // Results computed under arenas of 1, 3 and 8 threads must match the first run bit for bit,
    // not merely within the bound.
    for (int threads : {1, 3, 8}) {
      tbb::task_arena arena(threads);
      // execute runs the call with the arena's concurrency limit and hands back its PairSums.
      const tr::PairSums again = arena.execute([&] { return tr::resonance_pair_sums(th, a, k, m); });
      EXPECT_TRUE(same_bits(again.sc, fused.sc) && same_bits(again.q, fused.q)) << n << " " << threads;
    }
  }
}

// A whole layer pass (forward and backward through every step) has the same bits for any number
// of threads: the products have a fixed blocking and the element-wise passes run in order.
TEST(ResonanceLayer, SameBitsForAnyThreadCount) {
  // 150 oscillators, 7 input dims, 4 steps, dt 0.05, decay rate 0.1, frequency adaptation rate
  // 0.3, in the order ConfigurationValidatesItself checks them.
  tr::ResonanceLayerConfig cfg{150, 7, 4, 0.05, 0.1, 0.3};
  velk::Seed seed(3, 1);
  const tr::ResonanceLayer l = cfg.init(seed);
  // x requires a gradient so backward can return d(out)/dx; g is the upstream gradient for the [6,
  // 150] output.
  const Tensor x = random_tensor({6, 7}, -2.0, 2.0, 41, true);
  const Tensor g = random_tensor({6, 150}, -1.0, 1.0, 42);
  // Each run yields the detached output and the input gradient, the two things compared across
  // thread counts.
  auto run = [&] {
    const Tensor out = *l.forward(x);
    return std::pair{out.detach(), *ad::backward(out, g).get(x)};
  };
  // The reference is computed outside any arena, under the default concurrency.
  const auto [out1, gx1] = run();
  for (int threads : {2, 8}) {
    tbb::task_arena arena(threads);
    const auto [out, gx] = arena.execute(run);
    EXPECT_TRUE(same_bits(out, out1) && same_bits(gx, gx1)) << threads;
  }
}

// The forward pass records its steps as one operation; its gradients (input and parameters, the
// amplitude clamp engaged or not, one step or several, trainable or frozen parameters) carry the
// bits of the steps recorded one by one.
TEST(ResonanceLayer, RecordedPassMatchesTheStepsOneByOne) {
  // One case per variation named above: step count, input range and whether the layer's parameters
  // are frozen.
  struct Case {
    std::size_t steps;
    double scale;
    bool frozen;
  };
  // Scale 60 gives drives large enough to engage the amplitude clamp. The single-step case checks
  // the recorded pass with no repetition, and the last case uses frozen parameters.
  for (const Case c : {Case{4, 2.0, false}, Case{1, 2.0, false}, Case{5, 60.0, false}, Case{3, 2.0, true}}) {
    tr::ResonanceLayerConfig cfg{40, 7, c.steps, 0.05, 0.1, 0.3};
    velk::Seed seed(5, 2);
    const tr::ResonanceLayer trained = cfg.init(seed);
    // inner() supplies the frozen variant. The has_value checks below require both paths to agree
    // on which parameters get gradients.
    const tr::ResonanceLayer l = c.frozen ? trained.inner() : trained;
    const Tensor x = random_tensor({6, 7}, -c.scale, c.scale, 43, true);
    const Tensor g = random_tensor({6, 40}, -1.0, 1.0, 44);
    const Tensor fused = *l.forward(x);
    // The reference applies step n_steps times from the initial state by hand and keeps the final
    // amplitude.
    const Tensor stepped = l.run(*l.init_state(x), c.steps)->amplitude;
    // ASSERT stops the case here, since comparing gradients is meaningless once the forward values
    // differ.
    ASSERT_TRUE(same_bits(fused.detach(), stepped.detach())) << c.steps;
    const auto g1 = ad::backward(fused, g), g2 = ad::backward(stepped, g);
    EXPECT_TRUE(same_bits(*g1.get(x), *g2.get(x))) << c.steps << " " << c.scale;
    // Covers all five parameters. A gradient present on one path but absent on the other fails
    // before any values are compared.
    for (const ad::Param* p : {&l.coupling, &l.decay, &l.input_proj, &l.modulation, &l.base_frequency}) {
      ASSERT_EQ(g1.get(p->val()).has_value(), g2.get(p->val()).has_value());
      if (g1.get(p->val())) {
        EXPECT_TRUE(same_bits(*g1.get(p->val()), *g2.get(p->val()))) << c.steps << " " << c.scale;
      }
    }
  }
}

// A frozen layer that keeps its packed weights gives the bits of one that forms them per pass,
// and drops them once its coupling or modulation holds other values.
TEST(ResonanceLayer, KeptWeightsMatchAndFollowTheValues) {
  tr::ResonanceLayerConfig cfg{30, 5, 4, 0.05, 0.1, 0.3};
  velk::Seed seed(7, 1);
  const tr::ResonanceLayer trained = cfg.init(seed);
  // kept holds packed weights made once. trained.inner() below is the frozen layer that forms them
  // on every pass, used as the reference.
  tr::ResonanceLayer kept = trained.frozen_with_weights();
  const Tensor x = random_tensor({4, 5}, -2.0, 2.0, 45, true);
  const Tensor g = random_tensor({4, 30}, -1.0, 1.0, 46);
  auto pass = [&](const tr::ResonanceLayer& l) {
    const Tensor out = *l.forward(x);
    return std::pair{out.detach(), *ad::backward(out, g).get(x)};
  };
  const auto [out1, gx1] = pass(trained.inner());
  const auto [out2, gx2] = pass(kept);
  EXPECT_TRUE(same_bits(out1, out2) && same_bits(gx1, gx2));
  // The modulation is tripled and given to both layers. kept must then use the new values rather
  // than the weights it packed from the old ones.
  tr::ResonanceLayer changed = trained.inner();
  changed.modulation = ad::Param(ad::mul(changed.modulation.val(), 3.0)).inner();
  kept.modulation = changed.modulation;
  const auto [out3, gx3] = pass(changed);
  const auto [out4, gx4] = pass(kept);
  // This proves the change actually alters the output; without it the match below would not show
  // that the stale weights were dropped.
  EXPECT_FALSE(same_bits(out1, out3));
  EXPECT_TRUE(same_bits(out3, out4) && same_bits(gx3, gx4));
}

// Gradients of the fused sums against the broadcast composition. The agreement is within 1e-12,
// not bit-exact, because the two paths sum in different orders.
TEST(ResonancePairSums, GradientsAgreeWithTheComposedStep) {
  const std::size_t b = 3, n = 6;
  const Tensor th = random_tensor({b, n}, 0.0, 6.28, 11, true);
  const Tensor a = random_tensor({b, n}, 0.1, 3.0, 12, true);
  const Tensor kleaf = random_tensor({n, n}, -1.0, 1.0, 13, true);
  // The gradient is taken with respect to kleaf, so the mask's effect on the diagonal shows in its
  // gradient.
  const Tensor k = ad::mul(kleaf, tr::off_diagonal_mask(n));  // the layer's masked coupling
  const Tensor m = random_tensor({n, n}, -1.0, 1.0, 14, true);
  // The scalar Σ(s·gs + c·gc + q·gq) sends gs, gc and gq back as the upstream gradients of the
  // three sums at once.
  const Tensor gs = random_tensor({b, n}, -1, 1, 15), gc = random_tensor({b, n}, -1, 1, 16),
               gq = random_tensor({b, n}, -1, 1, 17);
  const tr::PairSums f = tr::resonance_pair_sums(th, a, k, m);
  const Tensor fs = ad::reshape(ad::narrow(f.sc, 0, 0, 1), {b, n}), fc = ad::reshape(ad::narrow(f.sc, 0, 1, 1), {b, n});
  const auto g1 = ad::backward(ad::sum(ad::add(ad::add(ad::mul(fs, gs), ad::mul(fc, gc)), ad::mul(f.q, gq))));
  const Composed w = composed_sums(th, a, k, m);
  const auto g2 = ad::backward(ad::sum(ad::add(ad::add(ad::mul(w.s, gs), ad::mul(w.c, gc)), ad::mul(w.q, gq))));
  for (const Tensor* leaf : {&th, &a, &kleaf, &m}) {
    const Tensor x = *g1.get(*leaf), y = *g2.get(*leaf);
    for (std::size_t i = 0; i < x.numel(); ++i) {
      // i % (n + 1) == 0 picks the row-major diagonal of the n×n matrix; for n = 6 that is indices
      // 0, 7, 14, 21, 28 and 35.
      if (leaf == &kleaf && i % (n + 1) == 0) {
        EXPECT_EQ(x.data()[i], 0.0);  // the diagonal never enters the coupling sums
        continue;
      }
      EXPECT_NEAR(x.data()[i], y.data()[i], 1e-12);
    }
  }
  // Without the modulation sum in the graph the modulation gets no gradient.
  const auto g3 = ad::backward(ad::sum(fc));
  EXPECT_FALSE(g3.get(m).has_value());
  // The coupling still gets a gradient through the cosine sum alone.
  EXPECT_TRUE(g3.get(kleaf).has_value());
}

TEST(ResonanceLayer, SeededConstructionDrawsAndIdentities) {
  tr::ResonanceLayerConfig cfg{3, 4, 2, 0.01, 0.2, 0.01};
  velk::Seed s1(5, 6), s2(5, 6);
  const tr::ResonanceLayer l1 = cfg.init(s1), l2 = cfg.init(s2);
  // 5 + 3·(2·3 + 4) = 35, which is 5 plus 3·3 + 3·3 + 3·4. Pinning the counter exposes any change
  // in how many values init draws.
  EXPECT_EQ(static_cast<std::uint64_t>(s1.counter()), 5u + 3 * (2 * 3 + 4));
  // Equal seeds give equal values, while each init still hands out fresh parameter identities.
  EXPECT_TRUE(same_bits(l1.coupling.val(), l2.coupling.val()));
  EXPECT_TRUE(same_bits(l1.input_proj.val(), l2.input_proj.val()));
  EXPECT_NE(l1.coupling.id(), l2.coupling.id());
  // Base frequencies are spaced evenly from 0.1 to 10.0. With 3 oscillators the step is (10 −
  // 0.1)/2 = 4.95, giving 0.1, 5.05 and 10.0.
  EXPECT_EQ(l1.base_frequency.val().to_vec(), (std::vector<double>{0.1, 5.05, 10.0}));
  // Every decay entry starts at the configured rate 0.2.
  EXPECT_EQ(l1.decay.val().to_vec(), (std::vector<double>{0.2, 0.2, 0.2}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(l1.coupling.val().at({i, i}), 0.0);
  // 1/sqrt(3) for 3 oscillators, the same 1/sqrt(n) scaling the pair-sum test applies by hand.
  EXPECT_EQ(l1.coupling_norm, 1.0 / std::sqrt(3.0));
}

TEST(ResonanceLayer, ShapeChecksInOrder) {
  tr::ResonanceLayerConfig cfg{4, 8, 1, 0.01, 0.1, 0.01};
  // A parameter set whose every shape fits 4 oscillators and 8 dims. Each case copies it and
  // breaks one or two shapes.
  auto p = [] {
    return tr::ResonanceLayerParams{Tensor::zeros({4, 4}), Tensor::zeros({4}), Tensor::zeros({8, 4}),
                                    Tensor::zeros({4, 4}), Tensor::zeros({4})};
  };
  auto bad = p();
  // Both coupling and decay are wrong, but only coupling is reported, so coupling is checked
  // before decay.
  bad.coupling = Tensor::zeros({4, 3});
  bad.decay = Tensor::zeros({5});
  EXPECT_EQ(cfg.init_from_params(bad).error().message(), "coupling expected shape [4, 4], got [4, 3]");
  bad = p();
  bad.input_proj = Tensor::zeros({4, 8});
  EXPECT_EQ(cfg.init_from_params(bad).error().message(), "input_proj expected shape [8, 4], got [4, 8]");
  bad = p();
  bad.base_frequency = Tensor::zeros({3});
  EXPECT_EQ(cfg.init_from_params(bad).error().message(), "base_frequency expected shape [4], got [3]");
  const tr::ResonanceLayer l = *cfg.init_from_params(p());
  // forward checks x against [batch, dims] using the batch size of x itself.
  EXPECT_EQ(l.forward(Tensor::zeros({2, 7})).error().message(), "x expected shape [2, 8], got [2, 7]");
  auto st = *l.init_state(Tensor::zeros({2, 8}));
  // step re-checks the state it is given, so a phase of the wrong width is caught even after
  // init_state succeeded.
  st.phase = Tensor::zeros({2, 3});
  EXPECT_EQ(l.step(st).error().message(), "phase expected shape [2, 4], got [2, 3]");
  // The second argument of make is checked as the amplitude against the shape of the first.
  EXPECT_EQ(tr::ResonanceState::make(Tensor::zeros({2, 4}), Tensor::zeros({2, 5}), Tensor::zeros({2, 4})).error().message(),
            "amplitude expected shape [2, 4], got [2, 5]");
}

TEST(ResonanceLayer, SingleOscillatorAndInitialState) {
  tr::ResonanceLayerConfig cfg{1, 1, 3, 0.1, 0.5, 0.01};
  velk::Seed seed(0, 0);
  const tr::ResonanceLayer l = cfg.init(seed);
  // A −0.0 drive gives a zero product: the phase wraps to exactly 0 and the amplitude rises to its
  // floor 1e-6.
  const Tensor x = Tensor::from_vec({2, 1}, {-0.0, 2.0});
  auto st = *l.init_state(x);
  const double w = l.input_proj.val().item();
  EXPECT_EQ(st.phase.at({0, 0}), 0.0);
  EXPECT_EQ(st.amplitude.at({0, 0}), 1e-6);
  // The reference starts from |x·w| and the phase x·w wrapped into [0, τ). The inner fmod keeps
  // the sign, so adding τ and taking fmod again makes it nonnegative; for x·w = −1 this gives τ −
  // 1 ≈ 5.283.
  double amp = std::fabs(2.0 * w), phase = std::fmod(std::fmod(2.0 * w, 6.283185307179586) + 6.283185307179586, 6.283185307179586);
  for (int i = 0; i < 3; ++i) {
    st = *l.step(st);
    // Each step advances the phase by frequency 0.1 times dt 0.1. The pair terms are zero for a
    // lone oscillator, hence the added 0.0.
    phase = std::fmod(std::fmod(phase + (0.1 + 0.0) * 0.1, 6.283185307179586) + 6.283185307179586, 6.283185307179586);
    // Decay rate 0.5 times dt 0.1 multiplies the amplitude by 0.95 per step (2 → 1.9), clamped to
    // [1e-6, 10].
    amp = std::clamp(amp + ((-0.5 * amp) + 0.0) * 0.1, 1e-6, 10.0);
  }
  EXPECT_DOUBLE_EQ(st.amplitude.at({1, 0}), amp);
  EXPECT_DOUBLE_EQ(st.phase.at({1, 0}), phase);
  // The lone oscillator's frequency is the low end of the spacing, 0.1, and is still 0.1 after
  // three steps.
  EXPECT_EQ(st.frequency.at({1, 0}), 0.1);
  // With a unit weight the drive is −π/2, which wraps to 3π/2 ≈ 4.712389.
  const Tensor drive = Tensor::from_vec({1, 1}, {-1.5707963267948966});
  tr::ResonanceLayer unit = l;
  unit.input_proj = ad::Param(Tensor::from_vec({1, 1}, {1.0}));
  EXPECT_NEAR(unit.init_state(drive)->phase.item(), 4.71238898038469, 1e-15);
  // An empty batch goes through forward and keeps its [0, 1] shape.
  EXPECT_EQ(unit.forward(Tensor::zeros({0, 1}))->shape(), (ad::Shape{0, 1}));
}

TEST(ResonanceLayer, RecordRoundTripKeepsValuesAndIdentities) {
  tr::ResonanceLayerConfig cfg{2, 3, 1, 0.01, 0.1, 0.01};
  velk::Seed seed(1, 2);
  const tr::ResonanceLayer l = cfg.init(seed);
  const auto bytes = ad::record::encode(l, [](ad::record::Writer& w, const auto& m) { m.write_record(w); });
  // The encoded size of this 2-oscillator, 3-dim layer is pinned, so any change to the record
  // layout shows up here.
  EXPECT_EQ(bytes.size(), 380u);
  velk::Seed other(9, 9);
  // The target differs in size and step count, so the checks show which values come from the
  // record and which from the target.
  tr::ResonanceLayerConfig big{3, 3, 5, 0.5, 0.1, 0.01};
  const tr::ResonanceLayer target = big.init(other);
  auto item = ad::record::decode(std::span<const std::uint8_t>(bytes),
                                 [&](ad::record::Reader& r) { return target.read_record(r); });
  ASSERT_TRUE(item.has_value());
  // load_record accepts the 2×2 values into a layer configured for 3 oscillators. check_shapes is
  // what reports the mismatch afterwards.
  const tr::ResonanceLayer loaded = *tr::load_record(target, *item);
  EXPECT_EQ(loaded.coupling.id(), l.coupling.id());
  EXPECT_TRUE(same_bits(loaded.input_proj.val(), l.input_proj.val()));
  EXPECT_EQ(loaded.n_steps, 5u);  // constants stay the layer's own
  EXPECT_EQ(tr::check_shapes(loaded).error().message(), "coupling expected shape [3, 3], got [2, 2]");
  // The loaded coupling stays trainable.
  EXPECT_TRUE(loaded.coupling.requires_grad());
}

TEST(Activations, ValuesAndErrors) {
  const Tensor z = Tensor::from_vec({1, 5}, {0.0, 50.0, -20.0, -40.0, -2.0});
  // By s + z·(1−s)·s, d_silu(0) = 0.5 + 0 = 0.5. At z = 50 the sigmoid rounds to 1, so the result
  // is exactly 1.
  const Tensor d = tr::d_silu(z);
  EXPECT_EQ(d.at({0, 0}), 0.5);
  EXPECT_EQ(d.at({0, 1}), 1.0);
  // At −20 the tiny negative value wraps to just under τ and is clamped to kPhaseMax. At −40 it is
  // so small that adding τ rounds to τ exactly, so the wrap gives 0.
  const Tensor p = tr::phase_activation(z);
  EXPECT_EQ(p.at({0, 0}), 0.5);
  EXPECT_EQ(p.at({0, 2}), tr::kPhaseMax);
  EXPECT_EQ(p.at({0, 3}), 0.0);
  // s(−2) ≈ 0.1192, so d ≈ 0.1192 − 2·0.8808·0.1192 ≈ −0.0908, which wraps to τ − 0.0908 ≈ 6.1924.
  EXPECT_NEAR(p.at({0, 4}), 6.1924011, 1e-7);
  EXPECT_EQ(tr::GatedPhaseActivation::make(0).error().message(), "dims requires at least one oscillator, got 0");
  const auto g = *tr::GatedPhaseActivation::make(8);
  EXPECT_EQ(g.forward(Tensor::zeros({4, 5})).error().message(), "z expected shape [4, 8], got [4, 5]");
  EXPECT_EQ(g.forward(Tensor::zeros({0, 8}))->shape(), (ad::Shape{0, 8}));
  const auto g3 = *tr::GatedPhaseActivation::make(3);
  const Tensor z3 = random_tensor({2, 3}, -3, 3, 1);
  // A freshly made gate scales the phase by exactly 0.5.
  EXPECT_TRUE(same_bits(*g3.forward(z3), ad::mul(tr::phase_activation(z3), 0.5)));
  EXPECT_EQ(tr::HolomorphicActivation::make(std::numeric_limits<double>::infinity()).error().message(),
            "non-finite parameter `scale`: inf");
  const auto h = *tr::HolomorphicActivation::make(2.0);
  // tanh(1000) rounds to 1, so the imaginary part is scale 2 times 1, and tanh(0) makes the real
  // part 0.
  const auto out = h.forward(*tr::ComplexTensor::make(Tensor::from_vec({1, 1}, {0.0}), Tensor::from_vec({1, 1}, {1000.0})));
  EXPECT_EQ(out.re.item(), 0.0);
  EXPECT_EQ(out.im.item(), 2.0);
  EXPECT_EQ(tr::ComplexTensor::make(Tensor::zeros({2, 3}), Tensor::zeros({3, 2})).error().message(),
            "im expected shape [2, 3], got [3, 2]");
}

TEST(HolomorphicEnergy, ValuesAndChecks) {
  const auto e2 = *tr::HolomorphicEnergy::make(2);
  const auto z = *tr::ComplexTensor::make(Tensor::from_vec({1, 2}, {1, 1}), Tensor::zeros({1, 2}));
  // With unit states and the two off-diagonal couplings the energy is −2.
  EXPECT_EQ(e2.forward(z, Tensor::from_vec({2, 2}, {0, 1, 1, 0}), std::nullopt, 0.0)->item(), -2.0);
  // A task loss of 2 at beta 0.5 adds 0.5·2, so −2 + 1 = −1.
  EXPECT_EQ(e2.forward(z, Tensor::from_vec({2, 2}, {0, 1, 1, 0}), Tensor::from_vec({1, 1}, {2.0}), 0.5)->item(), -1.0);
  // At beta 0 the task loss is not even shape-checked; the zero coupling gives 0.
  EXPECT_EQ(e2.forward(z, Tensor::zeros({2, 2}), Tensor::zeros({1, 3}), 0.0)->item(), 0.0);  // ignored at beta 0
  EXPECT_EQ(e2.forward(z, Tensor::zeros({2, 2}), Tensor::zeros({1, 3}), 0.5).error().message(),
            "task_loss expected shape [1, 1], got [1, 3]");
  EXPECT_EQ(e2.forward(z, Tensor::zeros({3, 3}), std::nullopt, 0.0).error().message(),
            "coupling expected shape [2, 2], got [3, 3]");
  EXPECT_EQ(tr::HolomorphicEnergy::make(0).error().message(), "oscillators requires at least one oscillator, got 0");
}

TEST(HolomorphicEp, SettingsAndNudges) {
  EXPECT_EQ(tr::HolomorphicEp::make(0.0, 1, 1).error().message(), "beta must be finite and > 0, got 0");
  // With every argument invalid, only beta is reported, so beta is checked first; NaN prints as
  // "NaN".
  EXPECT_EQ(tr::HolomorphicEp::make(std::nan(""), 0, 0).error().message(), "beta must be finite and > 0, got NaN");
  EXPECT_EQ(tr::HolomorphicEp::make(0.1, 0, 1).error().message(), "free_steps must be >= 1, got 0");
  EXPECT_EQ(tr::HolomorphicEp::make(0.1, 1, 0).error().message(), "nudge_steps must be >= 1, got 0");
  // A subnormal beta is still finite and positive, so it is accepted.
  EXPECT_TRUE(tr::HolomorphicEp::make(1e-310, 1, 1).has_value());
  tr::ResonanceLayerConfig cfg{3, 2, 10, 0.01, 0.1, 0.01};
  velk::Seed seed(0, 0);
  const tr::ResonanceLayer layer = cfg.init(seed);
  const auto ep = *tr::HolomorphicEp::make(0.1, 5, 3);
  const Tensor x = random_tensor({2, 2}, -1, 1, 3);
  // A zero nudge direction gives a coupling gradient that is exactly zero in every entry.
  const auto g0 = *ep.coupling_gradient(layer, x, Tensor::zeros({2, 3}));
  for (double v : g0.values()) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(ep.coupling_gradient(layer, x, Tensor::zeros({2, 4})).error().message(),
            "nudge_direction expected shape [2, 3], got [2, 4]");
  // The nudge lands after every step and is not clamped.
  const auto free = *ep.run_to_equilibrium(layer, x, 1, std::nullopt);
  const auto pushed = *ep.run_to_equilibrium(layer, x, 1, tr::Nudge{1e6, Tensor::ones({2, 3})});
  // A strength of 1e6 times direction 1 times dt 0.01 adds exactly 10000, well beyond the
  // amplitude ceiling of 10.
  EXPECT_EQ(pushed.amplitude.at({0, 0}), free.amplitude.at({0, 0}) + 1.0 * (1e6 * 0.01));
}

TEST(FeedbackInhibition, ConstructionAndCompetition) {
  // With no explicit k, 100 units at sparsity 0.1 give 10, and 5 units give 0.5, raised to 1. An
  // explicit 9 is capped at the 5 units.
  EXPECT_EQ(tr::FeedbackInhibition::make(100, std::nullopt, 0.1, 1.0)->k, 10u);
  EXPECT_EQ(tr::FeedbackInhibition::make(5, std::nullopt, 0.1, 1.0)->k, 1u);
  EXPECT_EQ(tr::FeedbackInhibition::make(5, 9, 0.1, 1.0)->k, 5u);
  // A temperature of 0 is replaced by the floor 1e-8.
  EXPECT_EQ(tr::FeedbackInhibition::make(8, 3, 0.1, 0.0)->temperature, 1e-8);
  EXPECT_EQ(tr::FeedbackInhibition::make(8, 0, 0.1, 1.0).error().message(), "k must be >= 1, got 0");
  EXPECT_EQ(tr::FeedbackInhibition::make(8, 3, 0.0, 1.0).error().message(), "sparsity must be in (0, 1], got 0");
  const auto fi = *tr::FeedbackInhibition::make(4, 2, 0.1, 1.0);
  // With k = 2 the two largest rates (5 and 3) are kept in place and the rest are zeroed.
  EXPECT_EQ(fi.compete(Tensor::from_vec({1, 4}, {3, 1, 2, 5}))->to_vec(), (std::vector<double>{3, 0, 0, 5}));
  // On an all-way tie the first two positions win.
  EXPECT_EQ(fi.compete(Tensor::from_vec({1, 4}, {1, 1, 1, 1}))->to_vec(), (std::vector<double>{1, 1, 0, 0}));
  EXPECT_EQ(fi.compete(Tensor::zeros({2, 6})).error().message(), "rates expected shape [2, 4], got [2, 6]");
  EXPECT_EQ(fi.compete_with_temperature(Tensor::zeros({2, 4}), Tensor::zeros({2})).error().message(),
            "temperature expected shape [1], got [2]");
  // A trainable temperature receives a gradient through the soft path.
  const Tensor t = Tensor::leaf({1}, {0.7});
  const Tensor r = random_tensor({3, 4}, -1, 1, 4);
  // Random weights on the output keep the summed gradient from cancelling to zero.
  const auto g = ad::backward(ad::sum(ad::mul(*fi.compete_with_temperature(r, t), random_tensor({3, 4}, -1, 1, 5))));
  ASSERT_TRUE(g.get(t).has_value());
  EXPECT_NE(g.get(t)->item(), 0.0);
}

TEST(SparsityRegularizationLoss, Values) {
  const tr::SparsityRegularizationLoss loss{0.5, 1.0};
  // With zero input the sigmoid is 0.5 everywhere, so 1 − 0.5 − 0.5 = 0 and the loss is 0.
  EXPECT_EQ(loss.forward(Tensor::zeros({2, 3})).to_vec(), std::vector<double>{0.0});
  const tr::SparsityRegularizationLoss l2{0.1, 2.0};
  const Tensor a = Tensor::from_vec({1, 2}, {1.0, -3.0});
  // The arguments are the activations 1.0 and −3.0 divided by 2.0.
  const double s = (ad::sigmoid(Tensor::from_vec({1, 2}, {0.5, -1.5}))).to_vec()[0];
  const double s2 = (ad::sigmoid(Tensor::from_vec({1, 2}, {0.5, -1.5}))).to_vec()[1];
  // One minus the mean gate, minus 0.1. The loss is its square, and exact equality requires the
  // same operations in the same order.
  const double d = (-((s + s2) / 2.0) + 1.0) - 0.1;
  EXPECT_EQ(l2.forward(a).item(), d * d);
}

TEST(Activations, FusedFormsMatchTheComposedOperations) {
  std::vector<double> zv = random_tensor({64, 300}, -45.0, 45.0, 21).to_vec();  // large enough for the worker pool
  const double specials[] = {0.0, -0.0, -20.0, -40.0, -2.3994, 2.3994, 1e-300, -1e-300,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), 700.0, -700.0, -36.7368005696771};
  // The special values overwrite the first entries, so the edge cases sit among ordinary inputs.
  for (std::size_t i = 0; i < std::size(specials); ++i) zv[i] = specials[i];
  const Tensor z = Tensor::leaf({64, 300}, zv);
  const Tensor s = ad::sigmoid(z);
  // The composed derivative s + z·(1−s)·s, matching the values checked in ValuesAndErrors.
  const Tensor d = ad::add(s, ad::mul(ad::mul(z, ad::sub(Tensor::ones(s.shape()), s)), s));
  // Wraps with two remainders so negative values land in [0, τ), then clamps to kPhaseMax.
  const Tensor p = ad::clamp(ad::remainder(ad::add(ad::remainder(d, tr::kTau), tr::kTau), tr::kTau), 0.0, tr::kPhaseMax);
  const Tensor fd = tr::d_silu(z), fp = tr::phase_activation(z);
  EXPECT_TRUE(same_bits(fd.detach(), d.detach()));
  EXPECT_TRUE(same_bits(fp.detach(), p.detach()));
  const Tensor g = random_tensor({64, 300}, -1, 1, 22);
  for (auto [fused, composed] : {std::pair{fd, d}, std::pair{fp, p}}) {
    const Tensor a = *ad::backward(fused, g).get(z), b = *ad::backward(composed, g).get(z);
    for (std::size_t i = 0; i < a.numel(); ++i) {
      // Where the composed gradient is NaN the fused one must be NaN too; elsewhere they agree
      // within 1e-14.
      if (std::isnan(b.data()[i])) {
        EXPECT_TRUE(std::isnan(a.data()[i]));
        continue;
      }
      EXPECT_NEAR(a.data()[i], b.data()[i], 1e-14) << zv[i];
    }
  }
}

// The bridges' direct forms against the graph: the one-pass gated values and the input gradients
// without a graph give the bits of back-propagating through the operations (signed zeros, NaN,
// clamped phases and saturated gates included), for any number of threads.
TEST(Activations, DirectInputGradientsMatchTheGraph) {
  const std::size_t rows = 64, n = 300;
  std::vector<double> zv = random_tensor({rows, n}, -45.0, 45.0, 41).to_vec();
  const double specials[] = {0.0, -0.0, -20.0, -40.0, -2.3994, 2.3994, 1e-300, -1e-300,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), 700.0, -700.0, -36.7368005696771};
  for (std::size_t i = 0; i < std::size(specials); ++i) zv[i] = specials[i];
  std::vector<double> gv = random_tensor({rows, n}, -1, 1, 42).to_vec();
  // Signed-zero upstream gradients, at index 1 paired with the −0.0 input, check that the sign of
  // zero survives.
  gv[1] = 0.0;
  gv[2] = -0.0;
  gv[20] = -0.0;
  const Tensor z = Tensor::leaf({rows, n}, zv), g = Tensor::from_vec({rows, n}, gv);
  auto gated = *tr::GatedPhaseActivation::make(n);
  std::vector<double> w = random_tensor({n}, -3, 3, 43).to_vec(), b = random_tensor({n}, -2, 2, 44).to_vec();
  // A zero gate weight makes that column's gate depend on its bias alone.
  w[5] = 0.0;
  b[6] = 80.0;   // a saturated gate
  b[7] = -90.0;  // a closed gate
  gated.gate_weight = ad::Param(Tensor::from_vec({n}, w).require_grad());
  gated.gate_bias = ad::Param(Tensor::from_vec({n}, b).require_grad());
  // Compares raw bytes, so 0.0 and −0.0 differ; any two NaNs count as equal whatever their
  // payload. The failure names the first mismatching index.
  auto bits_equal = [](const Tensor& x, const Tensor& y) {
    for (std::size_t i = 0; i < x.numel(); ++i) {
      const bool both_nan = std::isnan(x.data()[i]) && std::isnan(y.data()[i]);
      if (!both_nan && std::memcmp(x.data() + i, y.data() + i, sizeof(double)) != 0) return ::testing::AssertionFailure() << i;
    }
    return ::testing::AssertionSuccess();
  };
  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      // The graph-free gradients take the detached input and must equal back-propagation through
      // the graph at 1 and 4 threads.
      EXPECT_TRUE(bits_equal(tr::d_silu_input_grad(z.detach(), g), *ad::backward(tr::d_silu(z), g).get(z)));
      EXPECT_TRUE(bits_equal(tr::phase_activation_input_grad(z.detach(), g),
                             *ad::backward(tr::phase_activation(z), g).get(z)));
      EXPECT_TRUE(bits_equal(gated.input_grad(z.detach(), g), *ad::backward(*gated.forward(z), g).get(z)));
      // composed is the graph forward's value. The call under NoGrad, on a detached input, must
      // take the one-pass path and give the same bits.
      const Tensor composed = gated.forward(z)->detach();
      ad::NoGrad off;
      EXPECT_TRUE(bits_equal(*gated.forward(z.detach()), composed));
    });
  }
  // The graph path of the gated activation still reaches the gate parameters.
  const auto grads = ad::backward(*gated.forward(z), g);
  EXPECT_TRUE(grads.get(gated.gate_weight.val()).has_value());
  EXPECT_TRUE(grads.get(gated.gate_bias.val()).has_value());
}

TEST(Activations, HolomorphicMatchesTheComposedOperations) {
  const Tensor re = random_tensor({70, 300}, -4.0, 4.0, 31, true), im = random_tensor({70, 300}, -4.0, 4.0, 32, true);
  // A negative scale checks that the sign carries through both parts.
  const auto h = *tr::HolomorphicActivation::make(-1.7);
  const auto out = h.forward(*tr::ComplexTensor::make(re, im));
  // Values: the maths layer's tanh, times the scale.
  for (std::size_t i = 0; i < re.numel(); ++i) {
    // Exact equality pins the output to the maths layer's tanh followed by one multiply.
    ASSERT_EQ(out.re.data()[i], velk::maths::tanh(re.data()[i]) * -1.7) << i;
    ASSERT_EQ(out.im.data()[i], velk::maths::tanh(im.data()[i]) * -1.7) << i;
  }
  const Tensor g = random_tensor({70, 300}, -1, 1, 33);
  // The gradient matches the composed tanh times scale within 1e-15.
  const Tensor a = *ad::backward(out.re, g).get(re), b = *ad::backward(ad::mul(ad::tanh(re), -1.7), g).get(re);
  for (std::size_t i = 0; i < a.numel(); ++i) EXPECT_NEAR(a.data()[i], b.data()[i], 1e-15);
  // The real output does not depend on the imaginary input at all.
  EXPECT_FALSE(ad::backward(out.re, g).get(im).has_value());
  // Without a graph: a part's output, and its gradient from the tanh it keeps, to the bit.
  const auto part = h.forward_part(re);
  EXPECT_TRUE(same_bits(part.out, out.re));
  // input_grad reuses the stored tanh and reproduces the graph gradient a bit for bit.
  EXPECT_TRUE(same_bits(h.input_grad(part.tanh, std::span<const double>(g.data(), g.numel())), a));
}

TEST(ResonanceLayer, ConfigurationValidatesItself) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    tr::ResonanceLayerConfig cfg;
    const char* message;
  };
  // In the third case every field is invalid but only the oscillator count is reported, so checks
  // run in field order and stop at the first failure.
  const Case cases[] = {
      {{0, 3, 1, 0.01, 0.1, 0.01}, "oscillators requires at least one oscillator, got 0"},
      {{2, 0, 1, 0.01, 0.1, 0.01}, "dims requires at least one oscillator, got 0"},
      {{0, 0, 1, -1.0, nan, nan}, "oscillators requires at least one oscillator, got 0"},
      {{2, 3, 1, 0.0, 0.1, 0.01}, "invalid timestep dt = 0, must be finite and > 0"},
      {{2, 3, 1, nan, 0.1, 0.01}, "invalid timestep dt = NaN, must be finite and > 0"},
      {{2, 3, 1, 0.01, inf, 0.01}, "non-finite parameter `decay_rate`: inf"},
      {{2, 3, 1, 0.01, 0.1, -inf}, "non-finite parameter `freq_adaptation_rate`: -inf"},
  };
  for (const Case& c : cases) {
    auto r = c.cfg.validate();
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Zero steps, a negative decay rate and a zero adaptation rate are accepted; those fields are
  // checked only for being finite.
  EXPECT_TRUE((tr::ResonanceLayerConfig{2, 3, 0, 0.01, -5.0, 0.0}.validate().has_value()));
  // Sizes whose parameters cannot fit in memory are refused before anything is drawn.
  EXPECT_THROW((void)(tr::ResonanceLayerConfig{std::size_t{1} << 40, 1, 1, 0.01, 0.1, 0.01}.validate()),
               std::bad_alloc);
  // Here n·n = 2^40 entries of 8 bytes is 8 TiB for one n×n matrix, and validate refuses it with
  // bad_alloc.
  EXPECT_THROW((void)(tr::ResonanceLayerConfig{std::size_t{1} << 20, 1, 1, 0.01, 0.1, 0.01}.validate()),
               std::bad_alloc);
}
