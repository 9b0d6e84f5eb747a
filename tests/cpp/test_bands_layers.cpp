// Layers on the band networks: the continuous hierarchical layer (neighbour tables, derivatives,
// the fused Runge-Kutta step against the composed one), phase-amplitude coupling, the discrete
// band layer, and their records.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "train/hierarchical_layers.hpp"
#include "tensor_fixtures.hpp"

namespace tr = velk::train;
namespace ad = velk::ad;
namespace rec = velk::ad::record;
using ad::Shape;
using ad::Tensor;

namespace {

// Returns the k neighbour indices stored for oscillator i of batch row b in a [batch, n, k] table:
// the flat slice starting at (b·n + i)·k, so b = 0, i = 2, k = 2 gives elements 4 and 5.
std::vector<std::int64_t> row(const ad::IntTensor& t, std::size_t b, std::size_t i) {
  const std::size_t n = t.dim(1), k = t.dim(2);
  const auto v = t.values();
  return {v.begin() + static_cast<std::ptrdiff_t>((b * n + i) * k),
          v.begin() + static_cast<std::ptrdiff_t>((b * n + i + 1) * k)};
}

// The step written with the public derivative and intermediate-state functions.
tr::ContinuousBandState composed_rk4(const tr::ContinuousBandState& st, std::size_t k, double dt, double K) {
  // Slopes in the classic fourth-order pattern: k1 at the state, k2 and k3 half a step along the
  // previous slope, k4 a full step along k3.
  const auto k1 = tr::sparse_derivatives(st, k, K);
  const auto k2 = tr::sparse_derivatives(tr::intermediate_state(st, k1, dt * 0.5), k, K);
  const auto k3 = tr::sparse_derivatives(tr::intermediate_state(st, k2, dt * 0.5), k, K);
  const auto k4 = tr::sparse_derivatives(tr::intermediate_state(st, k3, dt), k, K);
  auto delta = [&](const Tensor& a, const Tensor& b, const Tensor& c, const Tensor& d) {
    // (a + 2b + 2c + d)·dt/6, added left to right, the form the fused step must match bit for bit.
    return ad::mul(ad::add(ad::add(ad::add(a, ad::mul(b, 2.0)), ad::mul(c, 2.0)), d), dt / 6.0);
  };
  const Tensor phase = ad::add(st.phase, delta(k1.phase, k2.phase, k3.phase, k4.phase));
  // The phase is wrapped, shifted by 2π and wrapped again; amplitudes are floored at 0, and
  // frequencies are neither wrapped nor clamped.
  return {ad::wrap_phase(ad::add(ad::wrap_phase(phase), ad::kTwoPi)),
          ad::clamp_min(ad::add(st.amplitude, delta(k1.amplitude, k2.amplitude, k3.amplitude, k4.amplitude)), 0.0),
          ad::add(st.frequency, delta(k1.frequency, k2.frequency, k3.frequency, k4.frequency))};
}

}  // namespace

// ---------------------------------------------------------------- neighbours and derivatives

TEST(HierarchicalNeighbours, TablesFollowTheCircularPhaseOrder) {
  // Sorted by phase the order is 1, 3, 0, 4, 2, read as a circle.
  const Tensor ph = Tensor::from_vec({1, 5}, {0.3, 0.1, 0.5, 0.2, 0.4});
  // With k = 2 each oscillator takes the one before and the one after in that order: oscillator 0
  // sits between 3 and 4, and oscillator 2, last in the order, wraps round to 1.
  const auto t2 = tr::sparse_neighbor_indices(ph, 2);
  const std::vector<std::vector<std::int64_t>> want2 = {{3, 4}, {2, 3}, {4, 1}, {1, 0}, {0, 2}};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(row(t2, 0, i), want2[i]) << i;
  // An odd k puts the extra neighbour ahead: k = 3 gives offsets −1, +1, +2, so oscillator 0 gets
  // 3, 4, then 2.
  EXPECT_EQ(row(tr::sparse_neighbor_indices(ph, 3), 0, 0), (std::vector<std::int64_t>{3, 4, 2}));
  // Eight oscillators in phase order 0..7 with k = 7: offsets −3, −2, −1, +1, +2, +3, +4.
  std::vector<double> v(8);
  for (std::size_t i = 0; i < 8; ++i) v[i] = 0.1 * static_cast<double>(i);
  EXPECT_EQ(row(tr::sparse_neighbor_indices(Tensor::from_vec({1, 8}, v), 7), 0, 0),
            (std::vector<std::int64_t>{5, 6, 7, 1, 2, 3, 4}));
  // Two oscillators, k = 1: each sees the other.
  const auto two = tr::sparse_neighbor_indices(Tensor::from_vec({1, 2}, {2.0, 1.0}), 1);
  EXPECT_EQ(row(two, 0, 0), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(row(two, 0, 1), (std::vector<std::int64_t>{0}));
  // −0.0 sorts before +0.0; equal values by index.
  const auto z = tr::sparse_neighbor_indices(Tensor::from_vec({1, 3}, {0.0, -0.0, 0.0}), 1);
  EXPECT_EQ(row(z, 0, 1), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(row(z, 0, 0), (std::vector<std::int64_t>{2}));
}

TEST(HierarchicalNeighbours, DefaultCounts) {
  // For each power of two shown, the default is log2 n: 3, 4, 6, 1 and 0 for 8, 16, 64, 2 and 1.
  EXPECT_EQ(tr::band_neighbour_count(8, std::nullopt), 3u);
  EXPECT_EQ(tr::band_neighbour_count(16, std::nullopt), 4u);
  EXPECT_EQ(tr::band_neighbour_count(64, std::nullopt), 6u);
  EXPECT_EQ(tr::band_neighbour_count(2, std::nullopt), 1u);
  EXPECT_EQ(tr::band_neighbour_count(1, std::nullopt), 0u);
  EXPECT_EQ(tr::band_neighbour_count(64, 100), 100u);  // reduced to n − 1 where used
}

TEST(HierarchicalDerivatives, TwoOscillatorExample) {
  const double half_pi = std::numbers::pi / 2;
  // Two oscillators a quarter turn apart, with amplitudes 1 and 2 and frequency 2 each, each the
  // other's single neighbour.
  const tr::ContinuousBandState st{Tensor::from_vec({1, 2}, {0.0, half_pi}), Tensor::from_vec({1, 2}, {1.0, 2.0}),
                                   Tensor::from_vec({1, 2}, {2.0, 2.0})};
  const auto d = tr::sparse_derivatives(st, 1, 2.0);
  // The expected phase rates fit ω_i + K·A_j·sin(φ_j − φ_i): 2 + 2·2·1 = 6 and 2 + 2·1·(−1) = 0.
  EXPECT_NEAR(d.phase.at({0, 0}), 6.0, 1e-15);
  EXPECT_NEAR(d.phase.at({0, 1}), 0.0, 1e-15);
  // Each amplitude changes at −0.1 times itself, and the frequency rates are 0.01 times the
  // coupling terms above, 4 and −2.
  EXPECT_NEAR(d.amplitude.at({0, 0}), -0.1, 1e-15);
  EXPECT_NEAR(d.amplitude.at({0, 1}), -0.2, 1e-15);
  EXPECT_NEAR(d.frequency.at({0, 0}), 0.04, 1e-17);
  EXPECT_NEAR(d.frequency.at({0, 1}), -0.02, 1e-17);
  // One oscillator: no coupling, decay only, constant frequency.
  const tr::ContinuousBandState one{Tensor::from_vec({1, 1}, {1.0}), Tensor::from_vec({1, 1}, {3.0}),
                                    Tensor::from_vec({1, 1}, {5.0})};
  // Even with k = 3 a single oscillator has no neighbour: its phase moves at its frequency 5, its
  // amplitude changes at −0.1·3, and its frequency stays fixed.
  const auto d1 = tr::sparse_derivatives(one, 3, 2.0);
  EXPECT_EQ(d1.phase.item(), 5.0);
  EXPECT_EQ(d1.amplitude.item(), 3.0 * -0.1);
  EXPECT_EQ(d1.frequency.item(), 0.0);
}

TEST(HierarchicalRk4, FusedStepEqualsTheComposedStep) {
  for (std::size_t n : {1, 2, 7}) {
    // Phases over [−0.5, 6.8] cross both ends of a turn, and each n gets its own seeds.
    const Tensor ph = random_tensor({3, n}, -0.5, 6.8, 10 + n, true);
    const Tensor am = random_tensor({3, n}, 0.0, 2.0, 20 + n, true);
    const Tensor fr = random_tensor({3, n}, 1.0, 40.0, 30 + n, true);
    const tr::ContinuousBandState st{ph, am, fr};
    // n = 1 uses k = 0 directly; larger n use the default count.
    const std::size_t k = n == 1 ? 0 : tr::band_neighbour_count(n, std::nullopt);
    // A large step drives some amplitudes through the floor at 0.
    for (double dt : {0.01, 0.9}) {
      // Both steps use coupling 3.
      const auto fused = tr::rk4_step(st, k, dt, 3.0);
      const auto ref = composed_rk4(st, k, dt, 3.0);
      // All three fields must match bit for bit.
      EXPECT_TRUE(same_bits(fused.phase.detach(), ref.phase.detach())) << n;
      EXPECT_TRUE(same_bits(fused.amplitude.detach(), ref.amplitude.detach())) << n;
      EXPECT_TRUE(same_bits(fused.frequency.detach(), ref.frequency.detach())) << n;
      const Tensor gp = random_tensor({3, n}, -1, 1, 40), ga = random_tensor({3, n}, -1, 1, 41),
                   gf = random_tensor({3, n}, -1, 1, 42);
      auto loss = [&](const tr::ContinuousBandState& s) {
        return ad::add(ad::add(ad::sum(ad::mul(s.phase, gp)), ad::sum(ad::mul(s.amplitude, ga))),
                       ad::sum(ad::mul(s.frequency, gf)));
      };
      // Gradients of a random weighted sum reach all three starting leaves and must agree within
      // 1e-12 relative to 1 + |reference|.
      const ad::Gradients a = ad::backward(loss(fused)), b = ad::backward(loss(ref));
      for (const Tensor* leaf : {&ph, &am, &fr}) {
        const Tensor x = a.get_or_zeros(*leaf), y = b.get_or_zeros(*leaf);
        for (std::size_t q = 0; q < x.numel(); ++q)
          EXPECT_NEAR(x.data()[q], y.data()[q], 1e-12 * (1 + std::fabs(y.data()[q]))) << n << " " << dt << " " << q;
      }
    }
  }
}

TEST(HierarchicalConfig, ChecksInOrder) {
  using C = tr::HierarchicalResonanceLayerConfig;
  // The checks run in a fixed order: a zero oscillator count first, then a NaN depth, then a depth
  // outside [0, 1], then a k of 0.
  EXPECT_EQ(C::with_params(0, 1, 1, 1, 1, 0.0, 1, 0.3, {}).error().message(),
            "delta requires at least one oscillator, got 0");
  EXPECT_EQ(C::with_params(1, 1, 1, 1, 1, 0.1, 1, NAN, {}).error().message(), "non-finite parameter `pac_depth`: NaN");
  EXPECT_EQ(C::with_params(1, 1, 1, 1, 1, 0.1, 1, -0.1, {}).error().message(),
            "pac_depth must be finite and in [0, 1], got -0.1");
  EXPECT_EQ(C::with_params(1, 1, 1, 1, 1, 0.1, 1, 1.0, 0).error().message(), "k must be >= 1, got 0");
  // Arguments that fail none of these pass, a k of 100 included.
  EXPECT_TRUE(C::with_params(1, 1, 1, 1, 1, 0.1, -4, 1.0, 100));
}

// ---------------------------------------------------------------- phase-amplitude coupling

TEST(PhaseAmplitudeCoupling, ValuesClampsAndChecks) {
  // Builds one batch row from the slow phases, the fast amplitudes and a one-element depth.
  auto pac = [](std::vector<double> slow, std::vector<double> fast, double depth) {
    return *tr::phase_amplitude_coupling(Tensor::from_vec({1, slow.size()}, slow), Tensor::from_vec({1, fast.size()}, fast),
                                         Tensor::from_vec({1}, {depth}));
  };
  // At slow phase 0 the cosine is 1, so each fast amplitude is scaled by 1 + depth: 2·1.3 = 2.6,
  // while 9·1.3 = 11.7 is clamped to 10.
  const Tensor a = pac({0.0}, {2.0, 9.0}, 0.3);
  EXPECT_EQ(a.at({0, 0}), 2.6);
  EXPECT_EQ(a.at({0, 1}), 10.0);
  EXPECT_EQ(pac({0.0}, {2.0}, -0.5).item(), 2.0);  // a negative depth acts as 0
  EXPECT_EQ(pac({0.0}, {2.0}, 2.0).item(), 4.0);   // above 1 acts as 1
  // The factor 1 + 1·(−1) is 0, so the result sits at the floor of 1e-6.
  EXPECT_NEAR(pac({0.1, 6.283185307179586 - 0.1}, {1.0}, 1.0).item(), 1e-6, 1e-12);  // mean π: cos −1
  auto err = [](Shape slow, Shape fast, Shape depth) {
    return tr::phase_amplitude_coupling(Tensor::zeros(slow), Tensor::zeros(fast), Tensor::zeros(depth)).error().message();
  };
  // Checks in order: the fast batch must match the slow one, the depth must hold one value, and
  // neither band may be empty.
  EXPECT_EQ(err({2, 3}, {4, 5}, {2}), "fast_amplitude expected shape [2, 5], got [4, 5]");
  EXPECT_EQ(err({2, 3}, {2, 5}, {2}), "modulation_depth expected shape [1], got [2]");
  EXPECT_EQ(err({2, 0}, {2, 0}, {1}), "slow requires at least one oscillator, got 0");
  EXPECT_EQ(err({2, 1}, {2, 0}, {1}), "fast requires at least one oscillator, got 0");
}

// ---------------------------------------------------------------- layers and records

TEST(DiscreteBandLayer, ConstructionForwardAndRecords) {
  tr::DiscreteDeltaThetaGammaLayerConfig cfg;
  // Bands 2, 3, 4 make 9 oscillators, driven from 5 input dimensions over 2 steps.
  cfg.bands.n_delta = 2;
  cfg.bands.n_theta = 3;
  cfg.bands.n_gamma = 4;
  cfg.n_dims = 5;
  cfg.n_steps = 2;
  velk::Seed seed(3, 1);
  const auto layer = cfg.init(seed);
  // The projection weight is stored as [5, 9] with no bias, and forward rejects any other input
  // width.
  EXPECT_EQ(layer.proj_phase.weight.shape(), (Shape{5, 9}));
  EXPECT_FALSE(layer.proj_phase.bias.has_value());
  EXPECT_EQ(layer.forward(Tensor::zeros({4, 6})).error().message(), "x expected shape [4, 5], got [4, 6]");
  const Tensor out = *layer.forward(Tensor::zeros({4, 5}));
  EXPECT_EQ(out.shape(), (Shape{4, 9}));

  tr::DiscreteDeltaThetaGammaLayerParams p;
  p.proj_phase = Tensor::zeros({5, 9});
  p.proj_amplitude = Tensor::zeros({5, 9});
  p.network = layer.network.parameter_tensors();
  // The params give each projection as [9, 5] and are checked in order: proj_phase, then
  // proj_amplitude, then the network's fields.
  EXPECT_EQ(cfg.init_from_params(p).error().message(), "proj_phase expected shape [9, 5], got [5, 9]");
  p.proj_phase = Tensor::zeros({9, 5});
  EXPECT_EQ(cfg.init_from_params(p).error().message(), "proj_amplitude expected shape [9, 5], got [5, 9]");
  p.proj_amplitude = random_tensor({9, 5}, -1, 1, 3);
  p.network.w_gamma = Tensor::zeros({3, 3});
  EXPECT_EQ(cfg.init_from_params(p).error().message(), "w_gamma expected shape [4, 4], got [3, 3]");
  p.network.w_gamma = Tensor::zeros({4, 4});
  const auto built = *cfg.init_from_params(p);
  // Built weights are the given ones transposed: entry (7, 1) of the params lands at (1, 7).
  EXPECT_EQ(built.proj_amplitude.weight.val().at({1, 7}), p.proj_amplitude.at({7, 1}));  // transposed

  rec::Writer w;
  layer.write_record(w);
  rec::Reader r(w.bytes());
  const auto item = layer.read_record(r);
  ASSERT_TRUE(item);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(item->params.size(), 17u);  // two weights, two absent biases, the network's 13
  // Loading layer's record into built takes layer's ids and values, so both forward passes agree
  // bit for bit.
  const auto loaded = *built.load_record(*item);
  EXPECT_EQ(loaded.proj_phase.weight.id(), layer.proj_phase.weight.id());
  EXPECT_TRUE(same_bits(*loaded.forward(Tensor::ones({2, 5})), *layer.forward(Tensor::ones({2, 5}))));
}

TEST(HierarchicalLayer, RecordsKeepTheLoadingLayersConstants) {
  // The last argument, sparse_k, is 2 here.
  auto c = *tr::HierarchicalResonanceLayerConfig::with_params(2, 3, 4, 5, 1, 0.01, 2.0, 0.3, 2);
  velk::Seed seed(1, 1);
  const auto a = c.init(seed);
  rec::Writer w;
  a.write_record(w);
  const std::vector<std::uint8_t> bytes = w.take();
  EXPECT_EQ(bytes.back(), 0);
  EXPECT_EQ(bytes[bytes.size() - 2], 1);  // the sparse_k option present
  rec::Reader r(bytes);
  const auto item = a.read_record(r);
  ASSERT_TRUE(item);
  EXPECT_EQ(r.remaining(), 0u);
  // This config differs in n_steps and constants and has no sparse_k; the loaded layer keeps those
  // while taking the record's ids and weights.
  auto c2 = *tr::HierarchicalResonanceLayerConfig::with_params(2, 3, 4, 5, 3, 0.02, 1.0, 0.3, std::nullopt);
  velk::Seed other(9, 9);
  const auto fresh = c2.init(other);
  const auto b = *fresh.load_record(*item);
  EXPECT_EQ(b.n_steps, 3u);
  EXPECT_FALSE(b.sparse_k.has_value());
  EXPECT_EQ(b.pac_depth_tg.id(), a.pac_depth_tg.id());
  EXPECT_TRUE(same_bits(b.proj_gamma.weight.val(), a.proj_gamma.weight.val()));
  rec::Writer w2;
  b.write_record(w2);
  EXPECT_EQ(w2.bytes().back(), 0);  // b's own sparse_k: absent
  // The option byte must be there and be 0 or 1.
  std::vector<std::uint8_t> bad(bytes.begin(), bytes.end() - 2);
  rec::Reader short_reader(bad);
  EXPECT_FALSE(fresh.read_record(short_reader));
  bad.push_back(2);
  rec::Reader two(bad);
  EXPECT_FALSE(fresh.read_record(two));
  // Shapes against the layer's own sizes, in record order.
  const auto c3 = *tr::HierarchicalResonanceLayerConfig::with_params(3, 3, 4, 5, 1, 0.01, 1.0, 0.3, 2);
  const auto wrong = *c3.init(other).load_record(*item);
  ASSERT_TRUE(wrong.shape_mismatch());
  EXPECT_EQ(wrong.shape_mismatch()->name, "proj_delta");
}
