// The discrete delta/theta/gamma band network: its fused band coupling against the pair-by-pair
// formula (value in extended precision, gradients through the composed tensor operations), its
// seeded construction, shape checks, records and gradients through steps.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "train/bands.hpp"
#include "tensor_fixtures.hpp"

namespace tr = velk::train;
namespace ad = velk::ad;
namespace rec = velk::ad::record;
using ad::Shape;
using ad::Tensor;

namespace {

// The coupling written pair by pair with the library's broadcasting operations.
Tensor composed_coupling(const Tensor& phi, const Tensor& w) {
  // unsqueeze(phi, 1) is [b, 1, n] and unsqueeze(phi, 2) is [b, n, 1], so broadcasting their
  // difference gives a [b, n, n] tensor with one entry per ordered pair, the diagonal included.
  const Tensor d = ad::sub(ad::unsqueeze(phi, 1), ad::unsqueeze(phi, 2));  // [b, i, j] = φ_j − φ_i
  // w broadcasts as [1, n, n], so summing the last axis gives out[b, i] = Σ_j w_ij·sin(φ_j − φ_i);
  // the diagonal terms are sin 0 = 0 and add nothing to the value.
  return ad::sum_dim(ad::mul(ad::sin(d), ad::unsqueeze(w, 0)), -1, false);
}

// Builds a band config from the three band sizes and a coupling strength, 2.0 unless given; every
// other field keeps its default unless a test sets it, as with pac_depth below.
tr::DiscreteDeltaThetaGammaConfig config(std::size_t d, std::size_t t, std::size_t g, double c = 2.0) {
  tr::DiscreteDeltaThetaGammaConfig cfg;
  cfg.n_delta = d;
  cfg.n_theta = t;
  cfg.n_gamma = g;
  cfg.coupling_strength = c;
  return cfg;
}

}  // namespace

// ---------------------------------------------------------------- band coupling

TEST(BandCoupling, WithinTheForwardErrorBoundOfThePairFormula) {
  // Rows of spread phases, of nearly equal phases and of phases across the wrap.
  const std::size_t n = 24, rows = 3;
  // Seed 1 spreads all three rows over one full turn, but rows 1 and 2 are overwritten below, so
  // only row 0 keeps these draws.
  Tensor phi = random_tensor({rows, n}, 0.0, 6.283185307179586, 1);
  std::vector<double> v = phi.to_vec();
  // Row 1 holds phases 1e-9 apart, so every φ_j − φ_i is tiny and the sum lies near 0, where
  // cancellation is hardest on the result.
  for (std::size_t i = 0; i < n; ++i) v[n + i] = 1.0 + 1e-9 * static_cast<double>(i);
  // Row 2 alternates a value just under 2π with values no larger than 2.3e-11, so each unlike pair
  // differs by almost a full turn across the wrap.
  for (std::size_t i = 0; i < n; ++i) v[2 * n + i] = (i % 2) ? 6.283185307179 : 1e-12 * static_cast<double>(i);
  // The edited vector v also feeds the reference below, so both sides see identical phases.
  phi = Tensor::from_vec({rows, n}, v);
  const Tensor w = random_tensor({n, n}, -3.0, 3.0, 2);
  const Tensor out = tr::phase_coupling(phi, w);
  const double eps = std::numeric_limits<double>::epsilon();
  for (std::size_t b = 0; b < rows; ++b)
    for (std::size_t i = 0; i < n; ++i) {
      // The reference runs in long double and expands sin(φ_j − φ_i) as sin φ_j cos φ_i − cos φ_j
      // sin φ_i, so it never forms the phase difference; terms sums the absolute size of every
      // product, the scale the error bound is measured against.
      long double exact = 0, terms = 0;
      const long double pi = v[b * n + i];
      for (std::size_t j = 0; j < n; ++j) {
        // The self pair adds sin 0 = 0, so it is left out of both the value and the error scale.
        if (j == i) continue;
        const long double pj = v[b * n + j], wij = w.at({i, j});
        exact += wij * (std::sin(pj) * std::cos(pi) - std::cos(pj) * std::sin(pi));
        terms += std::fabs(wij) * (std::fabs(std::sin(pj) * std::cos(pi)) + std::fabs(std::cos(pj) * std::sin(pi)));
      }
      const double err = std::fabs(static_cast<double>(out.at({b, i}) - exact));
      // The allowed error is (n + 4)·eps·terms, 28·eps times the summed magnitudes for n = 24: a
      // bound relative to the terms rather than the result, so it still holds meaning when the
      // result cancels to near 0.
      EXPECT_LE(err, static_cast<double>(n + 4) * eps * static_cast<double>(terms)) << b << "," << i;
    }
}

TEST(BandCoupling, OneOscillatorAndEmptyBatch) {
  // With one oscillator the only pair is the oscillator with itself, so every output must be
  // exactly 0, whatever the phase drawn in [−10, 10] and whatever the weight 7.5.
  const Tensor phi = random_tensor({5, 1}, -10.0, 10.0, 3);
  const Tensor w = Tensor::from_vec({1, 1}, {7.5});
  const Tensor out = tr::phase_coupling(phi, w);
  for (double x : out.values()) EXPECT_EQ(x, 0.0);
  // A batch of zero rows returns the [0, n] shape rather than failing.
  EXPECT_EQ(tr::phase_coupling(Tensor::zeros({0, 4}), Tensor::ones({4, 4})).shape(), (Shape{0, 4}));
}

TEST(BandCoupling, GradientsMatchThePairFormula) {
  const std::size_t n = 7, rows = 4;
  // The trailing true asks for leaves that record gradients; g is a random upstream gradient, so
  // each output element is weighted differently in the backward pass.
  const Tensor phi = random_tensor({rows, n}, 0.0, 6.0, 4, true);
  const Tensor w = random_tensor({n, n}, -1.0, 1.0, 5, true);
  const Tensor g = random_tensor({rows, n}, -1.0, 1.0, 6);
  const ad::Gradients fused = ad::backward(tr::phase_coupling(phi, w), g);
  // The same upstream gradient runs through the composed broadcast version, so both gradient sets
  // must agree element by element.
  const ad::Gradients pairs = ad::backward(composed_coupling(phi, w), g);
  for (const Tensor* leaf : {&phi, &w}) {
    // get_or_zeros yields zeros where a graph holds no gradient for the leaf, so a leaf missing
    // from one side still compares as zeros.
    const Tensor a = fused.get_or_zeros(*leaf), b = pairs.get_or_zeros(*leaf);
    for (std::size_t k = 0; k < a.numel(); ++k) EXPECT_NEAR(a.data()[k], b.data()[k], 1e-13) << k;
  }
  // Dereferencing get(w) requires that the fused backward records a gradient for w.
  const Tensor gw = *fused.get(w);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(gw.at({i, i}), 0.0);  // sin(φ_i − φ_i) is a constant 0
}

TEST(BandCoupling, SameBitsForAnyNumberOfThreads) {
  const std::size_t n = 48, rows = 64;  // above the threshold of the parallel row loops
  const Tensor phi = random_tensor({rows, n}, 0.0, 6.0, 7, true);
  const Tensor w = random_tensor({n, n}, -1.0, 1.0, 8, true);
  const Tensor g = random_tensor({rows, n}, -1.0, 1.0, 9);
  // Each run returns the forward value and both leaf gradients; detach keeps only the output's
  // values, so the tuple is compared without its graph.
  auto run = [&] {
    const Tensor out = tr::phase_coupling(phi, w);
    const ad::Gradients gr = ad::backward(out, g);
    return std::tuple{out.detach(), *gr.get(phi), *gr.get(w)};
  };
  // The first run uses TBB's default parallelism; the global_control below caps it at one thread
  // for the rest of the test, so the second run is serial.
  const auto many = run();
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const auto single = run();
  // same_bits demands identical bits, so splitting rows between threads must not change any
  // summation order.
  EXPECT_TRUE(same_bits(std::get<0>(many), std::get<0>(single)));
  EXPECT_TRUE(same_bits(std::get<1>(many), std::get<1>(single)));
  EXPECT_TRUE(same_bits(std::get<2>(many), std::get<2>(single)));
}

TEST(PacGate, MatchesTheComposedGateWithGradients) {
  const std::size_t rows = 5, ns = 3, nf = 4;
  // Three slow phases feed a gate with 2·3 weight rows: in the composed form below, the first
  // three feature columns are the cosines of the slow phases and the next three the sines, times
  // w, plus the bias per column, through a sigmoid.
  const Tensor slow = random_tensor({rows, ns}, 0.0, 6.0, 21, true);
  const Tensor w = random_tensor({2 * ns, nf}, -1.0, 1.0, 22, true);
  const Tensor b = random_tensor({nf}, -0.5, 0.5, 23, true);
  const Tensor g = random_tensor({rows, nf}, -1.0, 1.0, 24);
  const Tensor fused = tr::pac_gate(slow, w, b);
  const Tensor features = ad::cat({ad::cos(slow), ad::sin(slow)}, 1);
  const Tensor composed = ad::sigmoid(ad::add(ad::matmul(features, w), ad::reshape(b, {1, nf})));
  // Values are compared within 1e-7 and gradients within 1e-6, both absolute.
  for (std::size_t k = 0; k < fused.numel(); ++k) EXPECT_NEAR(fused.data()[k], composed.data()[k], 1e-7);
  // Both graphs get the same upstream gradient g, and each of slow, w and b must get a gradient
  // from both, since get is dereferenced.
  const ad::Gradients a = ad::backward(fused, g), c = ad::backward(composed, g);
  for (const Tensor* leaf : {&slow, &w, &b}) {
    const Tensor x = *a.get(*leaf), y = *c.get(*leaf);
    for (std::size_t k = 0; k < x.numel(); ++k) EXPECT_NEAR(x.data()[k], y.data()[k], 1e-6) << k;
  }
}

TEST(PacGate, SigmoidIsTheLibrarysSinglePrecisionOne) {
  // Zero weights: the gate is σ(b) for every bias b.
  std::vector<double> xs;
  // Seed 3 draws 4000 biases over [−100, 100], far into both saturated tails of the sigmoid.
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  for (int k = 0; k < 4000; ++k) xs.push_back(u(gen));
  // Fixed points, both signed zeros among them, are appended to the random ones.
  for (double x : {16.63, 16.64, 16.7, -88.7, -88.8, 0.0, -0.0}) xs.push_back(x);
  const std::size_t n = xs.size();
  std::vector<double> bias(n), w(2 * n, 0.0);
  for (std::size_t k = 0; k < n; ++k) bias[k] = xs[k];
  // A [1, 1] zero phase makes the slow band a single oscillator, so the weight matrix is [2, n], a
  // cos row and a sin row, all zeros: each gate column reduces to σ(bias[k]).
  const Tensor gate = tr::pac_gate(Tensor::zeros({1, 1}), Tensor::from_vec({2, n}, w), Tensor::from_vec({n}, bias));
  const Tensor want = ad::sigmoid(Tensor::from_vec({1, n}, xs));
  // The gate must equal ad::sigmoid on the same inputs, shaped [1, n] like the gate, bit for bit.
  EXPECT_TRUE(same_bits(gate, want));
}

// ---------------------------------------------------------------- construction

TEST(DiscreteBands, SeededInitDrawsOnlyTheWeightMatrices) {
  const auto cfg = config(2, 3, 4, 1.5);
  velk::Seed seed(5, 9);
  const tr::DiscreteDeltaThetaGamma net = cfg.init(seed);
  // The counter rises by one per drawn value: 4 + 9 + 16 for the 2×2, 3×3 and 4×4 coupling
  // matrices and 2·6 + 2·12 for the [4, 3] and [6, 4] gate matrices, 70 with the leading 5.
  EXPECT_EQ(seed.counter(), static_cast<velk::u128>(5 + 4 + 9 + 16 + 2 * 6 + 2 * 12));
  velk::Seed ref(5, 9);
  // The coupling bounds are ±strength/2, here ±0.75.
  const double lo = -1.5 / 2, hi = 1.5 / 2;
  const double scale = velk::Seed::range_scale(lo, hi);
  // A fresh seed built from the same two values reproduces w_delta's first element on its first
  // draw, so w_delta is drawn before any other matrix.
  EXPECT_EQ(net.w_delta.val().at({0, 0}), ref.next_scaled(lo, scale));
  // mu_gamma, b_pac_tg and theta_freq are not drawn: each checked entry holds a set value, and
  // mu_gamma is a [1, 1].
  EXPECT_EQ(net.mu_gamma.val().shape(), (Shape{1, 1}));
  EXPECT_EQ(net.mu_gamma.val().item(), 1.0);
  EXPECT_EQ(net.b_pac_tg.val().at({3}), 0.3);
  EXPECT_EQ(net.theta_freq.val().at({2}), 6.0);
  // Zero and negative strengths draw nothing for the coupling matrices.
  for (double c : {0.0, -2.0}) {
    velk::Seed s(0, 0), r(0, 0);
    const auto z = config(8, 2, 2, c).init(s);
    // Only the two gate matrices are drawn, [16, 2] and [4, 2] for bands 8, 2, 2, giving 32 + 8 =
    // 40 draws.
    EXPECT_EQ(s.counter(), static_cast<velk::u128>(2 * 8 * 2 + 2 * 2 * 2));
    // Every entry of the coupling matrix holds one constant: 0 for zero strength and 0.25 for the
    // negative one.
    for (double x : z.w_delta.val().values()) EXPECT_EQ(x, c == 0.0 ? 0.0 : 0.25);
    // 18 is 16 + 2, the rows plus the columns of the [16, 2] matrix w_pac_dt, so its bound is half
    // of sqrt(6/18); with no coupling draws before it, its first element is the seed's first draw.
    const double h = std::sqrt(6.0 / 18.0) * 0.5;
    EXPECT_EQ(z.w_pac_dt.val().at({0, 0}), r.next_scaled(-h, velk::Seed::range_scale(-h, h)));
  }
  // Every parameter is a trainable leaf with its own identity.
  std::vector<std::uint64_t> ids;
  // Each parameter must be a trainable Param whose value also records gradients; its id is
  // collected.
  net.for_each_param([&](const ad::Param& p) {
    EXPECT_TRUE(p.requires_grad() && p.val().requires_grad());
    ids.push_back(p.id());
  });
  // Exactly 13 parameters, and no id repeats after sorting.
  ASSERT_EQ(ids.size(), 13u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(DiscreteBands, ShapeChecksReportTheFirstFieldInDeclarationOrder) {
  const auto cfg = config(2, 3, 4);
  velk::Seed seed;
  tr::DiscreteDeltaThetaGammaParams p = cfg.init(seed).parameter_tensors();
  // Two fields are wrong at once, and only the first in declaration order is reported, so w_theta
  // precedes b_pac_tg.
  p.w_theta = Tensor::zeros({3, 2});
  p.b_pac_tg = Tensor::zeros({5});
  // init_from_params returns an error value, not an exception, whose message gives the expected
  // shape and then the given one.
  auto r = cfg.init_from_params(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "w_theta expected shape [3, 3], got [3, 2]");
  // Fixing w_theta exposes the next mismatch, b_pac_tg.
  p.w_theta = Tensor::zeros({3, 3});
  EXPECT_EQ(cfg.init_from_params(p).error().message(), "b_pac_tg expected shape [4], got [5]");
  p.b_pac_tg = Tensor::zeros({4});
  // mu_delta must be [1, 1]; a [1] holding the same single value still fails.
  p.mu_delta = Tensor::zeros({1});
  EXPECT_EQ(cfg.init_from_params(p).error().message(), "mu_delta expected shape [1, 1], got [1]");

  velk::Seed s2;
  const auto net = cfg.init(s2);
  // A net built from cfg passes validate_shapes for cfg itself.
  EXPECT_TRUE(net.validate_shapes(cfg));
  // With four theta oscillators both theta_freq and w_theta mismatch, and theta_freq is the one
  // named, so it is checked first; five gamma oscillators likewise name gamma_freq.
  EXPECT_EQ(net.validate_shapes(config(2, 4, 4)).error().message(), "theta_freq expected shape [4], got [3]");
  EXPECT_EQ(net.validate_shapes(config(2, 3, 5)).error().message(), "gamma_freq expected shape [5], got [4]");

  tr::DiscreteDeltaThetaGammaConfig bad = cfg;
  EXPECT_TRUE(bad.validate());
  // Two faults at once: the zero gamma count is reported before the NaN depth, and once the count
  // is fixed the depth is named.
  bad.n_gamma = 0;
  bad.pac_depth = NAN;
  EXPECT_EQ(bad.validate().error().message(), "gamma requires at least one oscillator, got 0");
  bad.n_gamma = 1;
  EXPECT_EQ(bad.validate().error().message(), "non-finite parameter `pac_depth`: NaN");
}

// ---------------------------------------------------------------- step

TEST(DiscreteBands, StepChecksTimestepFirstThenWidth) {
  // Bands 8, 16, 64 make 88 oscillators, so the 89-column state below also has the wrong width.
  velk::Seed seed;
  const auto net = config(8, 16, 64).init(seed);
  auto st = [] { return *tr::DiscreteBandState::make(Tensor::zeros({4, 89}), Tensor::zeros({4, 89})); };
  // Zero, negative, NaN and infinite steps fail with InvalidTimestep even though the width is also
  // wrong, so the step size is checked first.
  for (double dt : {0.0, -0.01, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(net.step(st(), dt).error().kind, tr::TrainError::Kind::InvalidTimestep);
  EXPECT_EQ(net.step(st(), 0.01).error().message(), "phase expected shape [4, 88], got [4, 89]");
  // The smallest positive subnormal double is accepted as a step.
  EXPECT_TRUE(net.step(*tr::DiscreteBandState::make(Tensor::zeros({4, 88}), Tensor::ones({4, 88})), 4.9e-324));
  // make itself requires the amplitude to match the phase's shape and names the phase's shape as
  // the expected one.
  EXPECT_EQ(tr::DiscreteBandState::make(Tensor::zeros({4, 88}), Tensor::zeros({4, 87})).error().message(),
            "amplitude expected shape [4, 88], got [4, 87]");
}

TEST(DiscreteBands, GradientsReachEveryParameterThroughSteps) {
  velk::Seed seed(1, 1);
  const auto net = config(2, 3, 4).init(seed);
  // Bands 2, 3, 4 give 9 columns, and both starting tensors are leaves, so gradients to them can
  // be checked.
  const Tensor phase = random_tensor({3, 9}, 0.0, 6.0, 11, true);
  const Tensor amp = random_tensor({3, 9}, 0.5, 1.5, 12, true);
  auto st = *tr::DiscreteBandState::make(phase, amp);
  for (int k = 0; k < 3; ++k) st = *net.step(std::move(st), 0.05);
  // Amplitudes never read the gamma phases, so w_gamma and gamma_freq get zeros through them.
  const ad::Gradients by_amp = ad::backward(ad::sum(st.amplitude));
  for (const ad::Param* p : {&net.w_gamma, &net.gamma_freq})
    for (double x : by_amp.get_or_zeros(p->val()).values()) EXPECT_EQ(x, 0.0);
  // w_pac_tg, w_delta and mu_theta each reach the amplitudes: the summed absolute gradient of each
  // must be above 0.
  for (const ad::Param* p : {&net.w_pac_tg, &net.w_delta, &net.mu_theta}) {
    double norm = 0.0;
    for (double x : by_amp.get_or_zeros(p->val()).values()) norm += std::fabs(x);
    EXPECT_GT(norm, 0.0);
  }
  // Adding the sine of the final phases brings in the gamma parameters too, so every parameter and
  // both starting leaves must appear in the gradients.
  const ad::Gradients all = ad::backward(ad::add(ad::sum(st.amplitude), ad::sum(ad::sin(st.phase))));
  net.for_each_param([&](const ad::Param& p) { EXPECT_TRUE(all.contains(p.val())); });
  EXPECT_TRUE(all.contains(phase) && all.contains(amp));
  // Without recording, the same values.
  auto plain = *tr::DiscreteBandState::make(phase.detach(), amp.detach());
  {
    // NoGrad turns recording off inside the block; inner() has the same parameters without
    // gradients, and the detached start carries no graph.
    ad::NoGrad off;
    for (int k = 0; k < 3; ++k) plain = *net.inner().step(std::move(plain), 0.05);
  }
  // The plain run records nothing, and its values must match the recorded run's bit for bit, so
  // recording leaves the arithmetic unchanged.
  EXPECT_FALSE(plain.phase.requires_grad());
  EXPECT_TRUE(same_bits(plain.phase, st.phase.detach()) && same_bits(plain.amplitude, st.amplitude.detach()));
}

TEST(DiscreteBands, PlainAndRecordedStepsGiveTheSameBitsOnAnyThreadCount) {
  velk::Seed seed(4, 4);
  const auto net = config(8, 16, 64).init(seed);
  // 48 rows by 88 columns, with phases drawn over [−1, 7], so some start outside one turn.
  const Tensor phase = random_tensor({48, 88}, -1.0, 7.0, 31, true);
  const Tensor amp = random_tensor({48, 88}, 0.0, 3.0, 32, true);
  auto run = [&](bool recorded) {
    auto st = *tr::DiscreteBandState::make(recorded ? phase : phase.detach(), recorded ? amp : amp.detach());
    // The optional holds a NoGrad only for the plain run, and it ends when the lambda returns.
    std::optional<ad::NoGrad> off;
    if (!recorded) off.emplace();
    // The recorded run steps the trainable net and the plain run its inner copy.
    for (int k = 0; k < 4; ++k) st = *(recorded ? net : net.inner()).step(std::move(st), 0.01);
    EXPECT_EQ(st.phase.requires_grad(), recorded);
    return st;
  };
  // The recorded values must equal the plain ones bitwise once detached; the plain run is then
  // repeated on one thread.
  const auto recorded = run(true), plain = run(false);
  EXPECT_TRUE(same_bits(recorded.phase.detach(), plain.phase));
  EXPECT_TRUE(same_bits(recorded.amplitude.detach(), plain.amplitude));
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const auto single = run(false);
  EXPECT_TRUE(same_bits(single.phase, plain.phase) && same_bits(single.amplitude, plain.amplitude));
}

// `run` takes all its steps as one operation (in pieces between asks of the interrupt probe when
// the batch is large): its values and every gradient are those of the steps taken one by one, and
// `run_phases` gives its phases without the amplitudes.
TEST(DiscreteBands, RunEqualsItsStepsOneByOne) {
  struct Case {
    // Each case holds a band layout, a batch size, a step count, and whether the net is the inner
    // copy, which records no parameter gradients.
    std::size_t d, t, g, rows, steps;
    bool frozen;
  };
  // 3000 rows make a step of about half the probe's interval: the run goes in pieces of two steps.
  const Case cases[] = {{4, 8, 16, 13, 5, false}, {1, 1, 1, 3, 2, false}, {2, 3, 4, 1, 3, false},
                        {4, 8, 16, 3000, 5, false}, {3, 4, 5, 20, 4, true}};
  for (const Case& c : cases) {
    auto cfg = config(c.d, c.t, c.g);
    // 0.9 replaces the default modulation depth.
    cfg.pac_depth = 0.9;
    velk::Seed seed(c.rows, 5);
    const auto trained = cfg.init(seed);
    // A frozen case uses the inner copy, so its parameter gradients come out as zeros from both
    // routes and must still match.
    const auto net = c.frozen ? trained.inner() : trained;
    const std::size_t n = c.d + c.t + c.g;
    const Tensor phase = random_tensor({c.rows, n}, -1.0, 7.5, 51, true);
    std::vector<double> a = random_tensor({c.rows, n}, 0.0, 4.0, 52).to_vec();
    a[0] = 0.0, a[a.size() / 2] = 40.0, a.back() = 1e-7;  // clamped: no gradient passes there
    // amp is rebuilt as a leaf from the edited values, so gradients to it can be read.
    const Tensor amp = Tensor::leaf({c.rows, n}, a);
    const Tensor gp = random_tensor({c.rows, n}, -1, 1, 53), ga = random_tensor({c.rows, n}, -1, 1, 54);
    auto once = [&](bool fused) {
      auto st = *tr::DiscreteBandState::make(phase, amp);
      // One route runs all steps in one call and the other calls step c.steps times, from the same
      // start with dt = 0.02.
      if (fused) st = *net.run(std::move(st), 0.02, c.steps);
      for (std::size_t k = 0; !fused && k < c.steps; ++k) st = *net.step(std::move(st), 0.02);
      // Each output element is weighted by its own random number, so each element's gradient path
      // counts separately in the loss.
      const ad::Gradients gr = ad::backward(ad::add(ad::sum(ad::mul(st.phase, gp)), ad::sum(ad::mul(st.amplitude, ga))));
      // The compared list holds the final phase and amplitude, the gradients to both starting
      // tensors, then one gradient per parameter in for_each_param order.
      std::vector<Tensor> out{st.phase.detach(), st.amplitude.detach(), gr.get_or_zeros(phase), gr.get_or_zeros(amp)};
      net.for_each_param([&](const ad::Param& p) { out.push_back(gr.get_or_zeros(p.val())); });
      return out;
    };
    const auto fused = once(true), stepped = once(false);
    // Every entry, gradients included, must match bit for bit in each case.
    for (std::size_t k = 0; k < fused.size(); ++k) EXPECT_TRUE(same_bits(fused[k], stepped[k])) << c.rows << " " << k;
    // The phases alone: the same values, and through them the same gradients (equal as numbers:
    // a term the amplitudes add as zero may turn a zero's sign).
    auto phases = [&](bool alone) {
      Tensor out;
      // run_phases takes only the starting phases, while the other route runs the full state and
      // keeps its phase.
      if (alone) out = *net.run_phases(phase, 0.02, c.steps);
      else out = net.run(*tr::DiscreteBandState::make(phase, amp), 0.02, c.steps)->phase;
      const ad::Gradients gr = ad::backward(ad::sum(ad::mul(out, gp)));
      std::vector<Tensor> got{out.detach(), gr.get_or_zeros(phase)};
      net.for_each_param([&](const ad::Param& p) { got.push_back(gr.get_or_zeros(p.val())); });
      return got;
    };
    const auto alone = phases(true), full = phases(false);
    // The phases alone equal the full run's phases bitwise.
    EXPECT_TRUE(same_bits(alone[0], fused[0]));
    for (std::size_t k = 0; k < alone.size(); ++k)
      for (std::size_t e = 0; e < alone[k].numel(); ++e) ASSERT_EQ(alone[k].data()[e], full[k].data()[e]) << k;
    // The fused run repeated on one thread must give the same bits in each case, the 3000-row one
    // included.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const auto single = once(true);
    for (std::size_t k = 0; k < fused.size(); ++k) EXPECT_TRUE(same_bits(fused[k], single[k])) << c.rows << " " << k;
  }
}

// The wrap's shortcuts give the bits of ((x fmod 2π) + 2π) fmod 2π.
TEST(DiscreteBands, PhaseWrapShortcutsKeepTheRemainderBits) {
  const double t = ad::kTwoPi;
  // Fixed inputs: signed zeros, whole turns of either sign, and extreme tiny and huge values.
  std::vector<double> xs = {0.0, -0.0, t, -t, 2 * t, -2 * t, 3 * t, 1e-300, -1e-300, 1e300, -1e300};
  // For each edge the eight doubles just below and the eight just above are added, stepped one at
  // a time with nextafter.
  for (double edge : {t, 2 * t, -t, 0.0})
    for (double dir : {-10.0, 10.0}) {
      double x = edge;
      for (int k = 0; k < 8; ++k) xs.push_back(x = std::nextafter(x, dir * 1e9));
    }
  std::mt19937_64 g(3);
  std::uniform_real_distribution<double> u(-3 * t, 3 * t);
  // Then 100000 values uniform over three turns either side of 0.
  for (int k = 0; k < 100000; ++k) xs.push_back(u(g));
  for (double x : xs) {
    // In the reference the inner fmod keeps the sign of x, adding t lifts a negative remainder
    // into range, and the outer fmod maps a result of exactly t to 0: for x = −0.0 that gives
    // −0.0, then t, then +0.0.
    const double want = std::fmod(std::fmod(x, t) + t, t), got = tr::wrap_phase_value(x);
    // memcmp compares bytes, so a zero of the wrong sign fails.
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << x;
    // wrap_below_two_turns is checked only for x in [0, 2t).
    if (x >= 0.0 && x < 2 * t) {
      const double below = tr::wrap_below_two_turns(x);
      EXPECT_EQ(std::memcmp(&want, &below, sizeof want), 0) << x;
    }
  }
}

TEST(DiscreteBands, StepEqualsTheComposedOperations) {
  velk::Seed seed(6, 1);
  // Bands 3, 4, 5 put delta in columns 0–2, theta in 3–6 and gamma in 7–11, the offsets used
  // below.
  auto cfg = config(3, 4, 5);
  cfg.pac_depth = 0.9;
  const auto net = cfg.init(seed);
  const Tensor phase = random_tensor({6, 12}, -1.0, 7.5, 41, true);
  const Tensor amp = random_tensor({6, 12}, 0.0, 4.0, 42, true);
  // Some amplitudes end outside [1e-6, 10] after the update: no gradient passes there.
  std::vector<double> a = amp.to_vec();
  a[0] = 0.0, a[13] = 40.0, a[25] = 1e-7;
  const Tensor amp2 = Tensor::leaf({6, 12}, a);
  const double dt = 0.07;
  const auto fused = *net.step(*tr::DiscreteBandState::make(phase, amp2), dt);
  auto band = [](const Tensor& t, std::size_t off, std::size_t len) { return ad::narrow(t, 1, off, len); };
  Tensor ph[3];
  const std::size_t off[3] = {0, 3, 7}, len[3] = {3, 4, 5};
  const ad::Param* f[3] = {&net.delta_freq, &net.theta_freq, &net.gamma_freq};
  const ad::Param* w[3] = {&net.w_delta, &net.w_theta, &net.w_gamma};
  // Each band's new phase wraps the sum of its old phase, its frequency times dt·2π, and dt times
  // the coupling within that band alone; no band's phases read another band's.
  for (int k = 0; k < 3; ++k) {
    const Tensor old = band(phase, off[k], len[k]);
    ph[k] = ad::wrap_phase(ad::add(ad::add(old, ad::mul(ad::reshape(f[k]->val(), {1, len[k]}), dt * ad::kTwoPi)),
                                   ad::mul(tr::phase_coupling(old, w[k]->val()), dt)));
  }
  // Theta amplitudes are gated through pac_gate on the new delta phases ph[0], gamma amplitudes on
  // the new theta phases ph[1]; delta amplitudes go ungated.
  const Tensor at = ad::mul(band(amp2, 3, 4), tr::pac_gate(ph[0], net.w_pac_dt.val(), net.b_pac_dt.val()));
  const Tensor ag = ad::mul(band(amp2, 7, 5), tr::pac_gate(ph[1], net.w_pac_tg.val(), net.b_pac_tg.val()));
  const Tensor composed_phase = ad::cat({ph[0], ph[1], ph[2]}, 1);
  // Each band's amplitudes then pass through amplitude_update with that band's mu.
  const Tensor composed_amp =
      ad::cat({tr::amplitude_update(band(amp2, 0, 3), net.mu_delta.val(), dt),
               tr::amplitude_update(at, net.mu_theta.val(), dt), tr::amplitude_update(ag, net.mu_gamma.val(), dt)},
              1);
  // Values must match bit for bit.
  EXPECT_TRUE(same_bits(fused.phase.detach(), composed_phase.detach()));
  EXPECT_TRUE(same_bits(fused.amplitude.detach(), composed_amp.detach()));
  const Tensor gp = random_tensor({6, 12}, -1, 1, 43), ga = random_tensor({6, 12}, -1, 1, 44);
  auto loss = [&](const Tensor& p, const Tensor& q) { return ad::add(ad::sum(ad::mul(p, gp)), ad::sum(ad::mul(q, ga))); };
  const ad::Gradients x = ad::backward(loss(fused.phase, fused.amplitude));
  const ad::Gradients y = ad::backward(loss(composed_phase, composed_amp));
  std::vector<const Tensor*> leaves{&phase, &amp2};
  net.for_each_param([&](const ad::Param& p) { leaves.push_back(&p.val()); });
  for (const Tensor* leaf : leaves) {
    const Tensor u = x.get_or_zeros(*leaf), v = y.get_or_zeros(*leaf);
    for (std::size_t q = 0; q < u.numel(); ++q)
      EXPECT_NEAR(u.data()[q], v.data()[q], 1e-12 * (1 + std::fabs(v.data()[q]))) << leaf->shape().size() << " " << q;
  }
}

// ---------------------------------------------------------------- copies and records

TEST(DiscreteBands, CloneInnerAndRecordsKeepIdentities) {
  velk::Seed seed(2, 3);
  const auto net = config(2, 1, 3).init(seed);
  // clone and inner must keep every parameter id, and inner's parameters record no gradients.
  const auto copy = net.clone();
  const auto inner = net.inner();
  std::vector<std::uint64_t> a, b, c;
  net.for_each_param([&](const ad::Param& p) { a.push_back(p.id()); });
  copy.for_each_param([&](const ad::Param& p) { b.push_back(p.id()); });
  inner.for_each_param([&](const ad::Param& p) {
    c.push_back(p.id());
    EXPECT_FALSE(p.requires_grad() || p.val().requires_grad());
  });
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);

  rec::Writer w;
  net.write_record(w);
  const std::vector<std::uint8_t> bytes = w.take();
  // The record ends in three zero bytes, the trailing markers dropped at the end of the test.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 3, bytes.end()), (std::vector<std::uint8_t>{0, 0, 0}));
  rec::Reader r(bytes);
  // read_record must parse the bytes into an item equal to net.record(), with 13 parameters, using
  // every byte.
  auto back = net.read_record(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, net.record());
  EXPECT_EQ(back->params.size(), 13u);
  EXPECT_EQ(r.remaining(), 0u);

  // Loading into other sizes keeps those sizes; loading into the plain copy keeps it plain.
  velk::Seed other(7, 7);
  const auto big = config(4, 4, 4).init(other);
  // Loading keeps the loading net's n_delta of 4 but takes the record's [2, 2] weights and ids,
  // and the result stays trainable.
  const auto loaded = *big.load_record(*back);
  EXPECT_EQ(loaded.n_delta, 4u);
  EXPECT_EQ(loaded.w_delta.shape(), (Shape{2, 2}));
  EXPECT_EQ(loaded.w_delta.id(), net.w_delta.id());
  EXPECT_TRUE(loaded.w_delta.requires_grad() && loaded.w_delta.val().requires_grad());
  // validate_shapes then fails at delta_freq, and shape_mismatch names the same field.
  EXPECT_EQ(loaded.validate_shapes(config(4, 4, 4)).error().message(), "delta_freq expected shape [4], got [2]");
  ASSERT_TRUE(loaded.shape_mismatch());
  EXPECT_EQ(loaded.shape_mismatch()->name, "delta_freq");
  // Loading into the inner copy keeps its parameters without gradients, with values matching the
  // recorded ones bit for bit.
  const auto plain = *inner.load_record(*back);
  plain.for_each_param([](const ad::Param& p) { EXPECT_FALSE(p.requires_grad()); });
  EXPECT_TRUE(same_bits(plain.w_pac_tg.val(), net.w_pac_tg.val()));

  // A cut inside a parameter is a decoding error; missing trailing markers are tolerated.
  rec::Reader cut_reader(std::span<const std::uint8_t>(bytes.data(), bytes.size() - 8));
  EXPECT_FALSE(net.read_record(cut_reader));
  rec::Reader no_markers(std::span<const std::uint8_t>(bytes.data(), bytes.size() - 3));
  EXPECT_TRUE(net.read_record(no_markers));
}
