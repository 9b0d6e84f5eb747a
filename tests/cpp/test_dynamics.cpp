/*
 * Checks the oscillator dynamics library: coupling topologies and modes, the Kuramoto, Hopf and
 * Stuart-Landau models, the vector-Jacobian product, the Euler and RK4 integrators,
 * phase–amplitude coupling, band networks and amplitude sanitising. Many tests rebuild the
 * expected arithmetic by hand in the same operation order, so results can be compared bit for bit
 * with EXPECT_EQ rather than within a tolerance. Tests on large states also rerun inside a
 * tbb::task_arena of one or two workers, which shows that how the pool splits the work never
 * changes the result. Constant, Probe and Drift are small Dynamics stubs with fixed derivatives,
 * used to pin down integrator rules apart from any model.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "base/maths.hpp"
#include "base/parallel.hpp"
#include "dynamics/bands.hpp"
#include "dynamics/coupling.hpp"
#include "dynamics/integrate.hpp"
#include "dynamics/models.hpp"
#include "dynamics/pac.hpp"
#include "base/text.hpp"

using namespace velk;

namespace {

// Fed into parameters and states to trigger the non-finite checks; the expected messages print
// these as "NaN", "inf" and "-inf".
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds a state straight from the three vectors with no freq_band labels, so a test controls
// every value exactly.
OscillatorState raw(std::vector<double> p, std::vector<double> a, std::vector<double> f) {
  return OscillatorState{std::move(p), std::move(a), std::move(f), std::nullopt};
}

// Deterministic for a given key because Seed(0, key) is fixed; the result is dereferenced
// unchecked, so each caller relies on creation succeeding for its n.
OscillatorState random_state(std::size_t n, std::uint64_t key) {
  Seed s(0, key);
  return *OscillatorState::create_random(n, s, 0.5, 2.0);
}

// A model with fixed derivatives, for the integrator rules.
class Constant final : public Dynamics {
 public:
  // The phase, amplitude and frequency derivatives handed to every oscillator, whatever the state
  // holds.
  double dp, da, df;
  Constant(double p, double a, double f) : dp(p), da(a), df(f) {}
  std::expected<StateDerivatives, StateError> compute_derivatives(
      const OscillatorState& s) const override {
    // Each vector is sized by s.n(), so the stub fits a state of any length.
    return StateDerivatives::make(std::vector<double>(s.n(), dp), std::vector<double>(s.n(), da),
                                  std::vector<double>(s.n(), df));
  }
  // Returns a copy of the stub with the same three derivative values.
  std::unique_ptr<Dynamics> clone() const override { return std::make_unique<Constant>(*this); }
};

// Records the phases and amplitudes each evaluation sees.
class Probe final : public Dynamics {
 public:
  // Mutable because compute_derivatives is const; each evaluation appends a copy of its input, so
  // after one RK4 step it holds the four stage states in order.
  mutable std::vector<OscillatorState> seen;
  double dp, da;
  Probe(double p, double a) : dp(p), da(a) {}
  std::expected<StateDerivatives, StateError> compute_derivatives(
      const OscillatorState& s) const override {
    // Pushes a copy, so a later stage cannot overwrite an earlier record.
    seen.push_back(s);
    return StateDerivatives::make(std::vector<double>(s.n(), dp), std::vector<double>(s.n(), da),
                                  std::vector<double>(s.n(), 0.0));
  }
  std::unique_ptr<Dynamics> clone() const override { return std::make_unique<Probe>(*this); }
};

}  // namespace

// ------------------------------------------------------------------ coupling

TEST(DynamicsTopology, MatricesAndErrors) {
  // All-to-all with n = 3 and K = 3 gives each off-diagonal weight 3 / 3 = 1 and a zero diagonal.
  EXPECT_EQ(*Topology::all_to_all().build_matrix(3, 3.0),
            (std::vector<double>{0, 1, 1, 1, 0, 1, 1, 1, 0}));
  // Ring with k = 2 on n = 5 and K = 1: row 0 links to its neighbours 1 and 4, each with weight K
  // / k = 0.5.
  auto ring = *Topology::ring(2).build_matrix(5, 1.0);
  EXPECT_EQ(std::vector<double>(ring.begin(), ring.begin() + 5),
            (std::vector<double>{0, 0.5, 0, 0, 0.5}));
  // k_ring = 4 on n = 4: k = 3, two neighbours of weight K/2.
  auto r4 = *Topology::ring(4).build_matrix(4, 2.0);
  EXPECT_EQ(std::vector<double>(r4.begin(), r4.begin() + 4), (std::vector<double>{0, 1, 0, 1}));
  // On n = 2 both ring neighbours of node 0 are node 1, yet the entry stays 0.5 rather than
  // summing to 1.
  EXPECT_EQ(*Topology::ring(2).build_matrix(2, 1.0), (std::vector<double>{0, 0.5, 0.5, 0}));
  // On two nodes a rewire has nowhere new to go, so the small-world matrix equals the plain
  // two-node ring.
  EXPECT_EQ(*Topology::small_world(4, 0.5, Seed(1, 2)).build_matrix(2, 1.0),
            (std::vector<double>{0, 0.5, 0.5, 0}));

  // An odd k_ring is refused, and so is zero on the next line, both with the same message form.
  EXPECT_EQ(Topology::ring(3).build_matrix(5, 1.0).error().message(),
            "invalid topology parameter `k_ring` = 3 for n = 5");
  EXPECT_EQ(Topology::ring(0).build_matrix(5, 1.0).error().message(),
            "invalid topology parameter `k_ring` = 0 for n = 5");
  EXPECT_EQ(Topology::ring(2).build_matrix(0, 1.0).error().message(),
            "coupling topology requires n >= 1, got 0");
  // A NaN coupling strength is refused up front rather than spreading into the matrix.
  EXPECT_EQ(Topology::all_to_all().build_matrix(3, kNaN).error().message(),
            "invalid topology parameter `coupling_strength` = NaN for n = 3");
  // A rewiring probability above 1 is refused.
  EXPECT_EQ(Topology::small_world(2, 1.5, Seed()).build_matrix(6, 1.0).error().message(),
            "invalid topology parameter `rewire_prob` = 1.5 for n = 6");
}

TEST(DynamicsTopology, SmallWorldRewiring) {
  // The same seed must give the same rewired matrix, here checked three ways.
  const Seed seed(7, 11);
  const auto topo = Topology::small_world(4, 1.0, seed);
  auto a = *topo.build_matrix(12, 2.0);
  // Building twice from one topology gives equal matrices, so build_matrix does not advance the
  // seed stored in the topology.
  EXPECT_EQ(a, *topo.build_matrix(12, 2.0));
  EXPECT_EQ(a, *Topology::small_world(4, 1.0, Seed(7, 11)).build_matrix(12, 2.0));
  // With rewiring probability 0 no edge moves and the ring is returned unchanged.
  EXPECT_EQ(*Topology::small_world(4, 0.0, seed).build_matrix(12, 2.0),
            *Topology::ring(4).build_matrix(12, 2.0));
  // Re-implementation of the rewiring walk from a copy of the seed.
  auto w = *Topology::ring(4).build_matrix(12, 2.0);
  // A copy of the seed replays the exact draw sequence the builder uses.
  Seed rng = seed;
  const std::size_t n = 12;
  // Each node i visits its right-hand edges i+1 and i+2, which are k / 2 = 2 edges for k = 4.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 1; j <= 2; ++j) {
      // One draw per edge decides whether it is rewired; with probability 1.0 the draw is always
      // below 1, so every edge is rewired, but the draw is still consumed.
      if (rng.next_f64() >= 1.0) continue;
      // At most n candidate draws are tried before the edge is left in place.
      for (std::size_t t = 0; t < n; ++t) {
        // The draw scales to a node index in 0..11.
        auto c = static_cast<std::size_t>(rng.next_f64() * 12.0);
        // A candidate that is i itself or already a neighbour is rejected, and the draw it used is
        // not returned.
        if (c == i || w[i * n + c] != 0.0) continue;
        // Only row i changes: the old right-hand edge is cleared and the new target gets weight K
        // / k = 2 / 4 = 0.5.
        w[i * n + (i + j) % n] = 0.0;
        w[i * n + c] = 0.5;
        break;
      }
    }
  EXPECT_EQ(a, w);
  // Left-hand entries never change; every row keeps four edges.
  for (std::size_t i = 0; i < n; ++i) {
    // Rewiring only clears entries i+1 and i+2, so the entry for i-1 always keeps its ring weight
    // 0.5.
    EXPECT_EQ(a[i * n + (i + n - 1) % n], 0.5);
    int edges = 0;
    // Each rewire clears one edge and sets one previously empty edge, so the count of nonzero
    // entries stays at the ring's four.
    for (std::size_t j = 0; j < n; ++j) edges += a[i * n + j] != 0.0;
    EXPECT_EQ(edges, 4);
  }
}

TEST(DynamicsCoupling, ModeTextsAndDefaultK) {
  // The default sparse k prints as None; a given k prints as Some(k).
  EXPECT_EQ(CouplingMode::sparse_knn().repr(), "CouplingMode.sparse_knn(k=None)");
  EXPECT_EQ(CouplingMode::sparse_knn(4).repr(), "CouplingMode.sparse_knn(k=Some(4))");
  EXPECT_EQ(CouplingMode::full(std::vector<double>{1}).repr(), "CouplingMode.full(matrix=...)");
  EXPECT_EQ(CouplingMode::full().variant(), "full");
  // Known pairs of n and default k, covering small n, where k must stay below n, and 1000 and
  // 1024, which both give 10.
  const std::pair<std::size_t, std::size_t> ks[] = {{2, 1}, {3, 2}, {4, 2}, {5, 3}, {1000, 10}, {1024, 10}};
  for (auto [n, k] : ks) EXPECT_EQ(default_sparse_k(n), k) << n;
}

// ------------------------------------------------------------------ models

TEST(DynamicsModels, ConstructionErrors) {
  // Pulls the error text out of a failed make so each row below compares one message.
  auto msg = [](auto r) { return r.error().message(); };
  // An empty population is refused before any parameter is checked.
  EXPECT_EQ(msg(KuramotoOscillator::make(0, {}, 1, 1, 0)), "oscillator population is empty");
  EXPECT_EQ(msg(KuramotoOscillator::make(4, {}, kNaN, 1, 0)),
            "non-finite value in `coupling_strength` at index 0: NaN");
  EXPECT_EQ(msg(KuramotoOscillator::make(4, {}, 1, kInf, 0)),
            "non-finite value in `decay_rate` at index 0: inf");
  EXPECT_EQ(msg(HopfOscillator::make(4, {}, 1, 1, kNaN)),
            "non-finite value in `freq_adaptation_rate` at index 0: NaN");
  EXPECT_EQ(msg(StuartLandauOscillator::make(4, {}, 1, -kInf)),
            "non-finite value in `bifurcation_param` at index 0: -inf");
  // k-NN needs k < N: k = 4 with N = 4 fails, and k = 0 below reports the same message.
  EXPECT_EQ(msg(KuramotoOscillator::make(4, CouplingMode::sparse_knn(4), 1, 1, 0)),
            "invalid k-NN count: k=4 must be less than N=4");
  EXPECT_EQ(msg(KuramotoOscillator::make(4, CouplingMode::sparse_knn(0), 1, 1, 0)),
            "invalid k-NN count: k=0 must be less than N=4");
  // An explicit matrix must hold n * n = 16 entries.
  EXPECT_EQ(msg(KuramotoOscillator::make(4, CouplingMode::full(std::vector<double>(15)), 1, 1, 0)),
            "field `coupling_matrix` length 15 does not match expected 16");
  std::vector<double> m(16, 0.0);
  m[5] = kNaN;
  // Matrix entries are checked for finiteness, and the message names the flat index, here 5.
  EXPECT_EQ(msg(HopfOscillator::make(4, CouplingMode::full(m), 1, 1, 0)),
            "non-finite value in `coupling_matrix` at index 5: NaN");
  auto k = *KuramotoOscillator::make(4, {}, 1, 1, 0);
  // A model built for 4 oscillators refuses a state of 3.
  EXPECT_EQ(k.compute_derivatives(random_state(3, 1)).error().message(),
            "field `state` length 3 does not match expected 4");
  // Numbers in repr print without a trailing ".0", so K = 1.0 shows as 1.
  EXPECT_EQ(KuramotoOscillator::make(10, {}, 1.0, 0.5, 0.0)->repr(),
            "KuramotoOscillator(n=10, K=1, λ=0.5, γ=0)");
}

TEST(DynamicsModels, UncoupledSingleOscillator) {
  // One oscillator with phase 1, amplitude 2 and frequency 3.
  const auto s = raw({1.0}, {2.0}, {3.0});
  // With n = 1 there are no other oscillators, so every coupling mode, including a matrix whose
  // only entry is the diagonal 5.0, adds nothing.
  for (auto mode : {CouplingMode::mean_field(), CouplingMode::sparse_knn(),
                    CouplingMode::full(std::vector<double>{5.0})}) {
    auto k = *KuramotoOscillator::make(1, mode, 2.0, 0.5, 1.0)->compute_derivatives(s);
    // With no coupling dphase is just the frequency 3, and damplitude is -λ·a = -0.5 · 2 = -1.
    EXPECT_EQ(k.dphase[0], 3.0);
    EXPECT_EQ(k.damplitude[0], -1.0);
    EXPECT_EQ(k.dfrequency[0], 0.0);
    auto h = *HopfOscillator::make(1, mode, 2.0, 0.5, 1.0)->compute_derivatives(s);
    auto sl = *StuartLandauOscillator::make(1, mode, 2.0, 0.5)->compute_derivatives(s);
    for (const auto& d : {h, sl}) {
      EXPECT_EQ(d.dphase[0], 3.0);
      // Hopf and Stuart-Landau share the uncoupled amplitude term μ·a - a³ = 0.5 · 2 - 8 = -7.
      EXPECT_EQ(d.damplitude[0], 0.5 * 2.0 - 8.0);
      EXPECT_EQ(d.dfrequency[0], 0.0);
    }
  }
}

TEST(DynamicsModels, SynchronisedMeanFieldAndFull) {
  // All phases equal and all amplitudes 1, so the order parameter has magnitude 1 and mean phase
  // 0.7.
  const auto s = raw({0.7, 0.7, 0.7, 0.7}, {1, 1, 1, 1}, {1, 2, 3, 4});
  auto mf = *KuramotoOscillator::make(4, {}, 2.0, 0.5, 0.0)->compute_derivatives(s);
  auto full = *KuramotoOscillator::make(4, CouplingMode::full(), 2.0, 0.5, 0.0)->compute_derivatives(s);
  for (int i = 0; i < 4; ++i) {
    // Mean field: psi - theta_i = 0, so the phase coupling sin 0 vanishes and dphase is just each
    // frequency.
    EXPECT_NEAR(mf.dphase[i], i + 1.0, 1e-12);
    // Mean-field damplitude is K·r·cos 0 - λ·a = 2 - 0.5.
    EXPECT_NEAR(mf.damplitude[i], 2.0 - 0.5, 1e-12);
    // Full coupling without a matrix sums K / n over the three other oscillators: 2 · 3 / 4 - 0.5
    // = 1.
    EXPECT_NEAR(full.damplitude[i], 2.0 * 3 / 4 - 0.5, 1e-12);
    EXPECT_EQ(full.dphase[i], i + 1.0);
  }
  // Saturating coupling is clamped, not an error.
  auto big = *KuramotoOscillator::make(4, {}, 1e12, 0.5, 0.0)->compute_derivatives(s);
  // K = 1e12 pushes damplitude past DERIV_CLAMP, and the value is clamped to it rather than
  // failing.
  EXPECT_EQ(big.damplitude[0], DERIV_CLAMP);
}

TEST(DynamicsModels, DiagonalTermsAndStuartLandauModes) {
  const auto s = random_state(5, 3);
  // m has 0.1 everywhere including the diagonal; md is the same with the diagonal zeroed.
  std::vector<double> m(25, 0.1), md = m;
  for (int i = 0; i < 5; ++i) md[i * 5 + i] = 0.0;
  auto a = *KuramotoOscillator::make(5, CouplingMode::full(m), 1, 0.2, 0.3)->compute_derivatives(s);
  auto b = *KuramotoOscillator::make(5, CouplingMode::full(md), 1, 0.2, 0.3)->compute_derivatives(s);
  for (int i = 0; i < 5; ++i) {
    // A self term contributes sin 0 = 0 to the phase, so the diagonal leaves dphase bit for bit
    // unchanged.
    EXPECT_EQ(a.dphase[i], b.dphase[i]);
    // The diagonal adds w_ii · a_i · cos 0 = 0.1 · a_i to damplitude, which is the whole
    // difference between a and b.
    EXPECT_NEAR(a.damplitude[i] - b.damplitude[i], 0.1 * s.amplitude[i], 1e-12);
  }
  auto sa = *StuartLandauOscillator::make(5, CouplingMode::full(m), 1, 0.2)->compute_derivatives(s);
  auto sb = *StuartLandauOscillator::make(5, CouplingMode::full(md), 1, 0.2)->compute_derivatives(s);
  // In Stuart-Landau the diagonal also leaves dphase unchanged.
  EXPECT_EQ(sa.dphase, sb.dphase);
  auto smf = *StuartLandauOscillator::make(5, {}, 1.5, 0.2)->compute_derivatives(s);
  auto sfull = *StuartLandauOscillator::make(5, CouplingMode::full(), 1.5, 0.2)->compute_derivatives(s);
  // Stuart-Landau gives identical bits for mean field and for full coupling without a matrix.
  EXPECT_EQ(smf.dphase, sfull.dphase);
  EXPECT_EQ(smf.damplitude, sfull.damplitude);
  // Stuart-Landau has no frequency adaptation, so dfrequency is always zero.
  EXPECT_EQ(smf.dfrequency, std::vector<double>(5, 0.0));
}

TEST(DynamicsModels, PooledRowsMatchSequentialSums) {
  // Pair sums large enough for the worker pool, against a plain loop of the same arithmetic.
  // Full coupling: the angle-difference form on phases measured from the mean phase phi,
  // P_i = sum_j w_ij a_j sin(theta_j - phi), Q_i likewise with cos, then
  // S_i = cos(theta_i - phi) P_i - sin(theta_i - phi) Q_i and C_i = cos(.) Q_i + sin(.) P_i.
  const std::size_t n = 600;
  // n = 600 reaches both thresholds: n·n for the dense products and n·k with k = 80 for the sparse
  // pairs.
  static_assert(600 * 600 >= kParallelProductWork && 600 * 80 >= kParallelPairWork);
  const auto s = random_state(n, 5);
  const double K = 1.3, gamma = 0.4;
  std::vector<double> sn(n), cs(n);
  // First pass: phi is the mean phase, the atan2 of the amplitude-weighted sine and cosine sums.
  maths::sincos(s.phase, sn, cs);
  double x = 0, y = 0;
  for (std::size_t j = 0; j < n; ++j) y += s.amplitude[j] * sn[j];
  for (std::size_t j = 0; j < n; ++j) x += s.amplitude[j] * cs[j];
  const double phi = maths::atan2(y, x);
  std::vector<double> rel(n);
  // sn and cs are then reused for the sine and cosine of each phase relative to phi.
  for (std::size_t j = 0; j < n; ++j) rel[j] = s.phase[j] - phi;
  maths::sincos(rel, sn, cs);
  // Uniform full coupling: the sums over all j, less the self term.
  auto d = *KuramotoOscillator::make(n, CouplingMode::full(), K, 0.1, gamma)->compute_derivatives(s);
  // Written as (1 / n) · K to follow the same operation order as the model, since bit equality
  // depends on it.
  const double w = (1.0 / n) * K;
  double P = 0, Q = 0;
  for (std::size_t j = 0; j < n; ++j) P += s.amplitude[j] * sn[j];
  for (std::size_t j = 0; j < n; ++j) Q += s.amplitude[j] * cs[j];
  for (std::size_t i = 0; i < n; ++i) {
    const double S = w * (cs[i] * P - sn[i] * Q);
    // The uniform sum includes j = i, whose term cos 0 · a_i = a_i is taken back out of C.
    const double C = w * ((cs[i] * Q + sn[i] * P) - s.amplitude[i]);
    ASSERT_EQ(d.dphase[i], s.frequency[i] + S) << i;
    ASSERT_EQ(d.damplitude[i], C - 0.1 * s.amplitude[i]) << i;
    // dfrequency divides γ·S by n, not by the number of neighbours.
    ASSERT_EQ(d.dfrequency[i], (1.0 / n) * (gamma * S)) << i;
  }
  // A coupling matrix: rows on the pool, four interleaved partial sums per row, zeros skipped.
  std::vector<double> m(n * n);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  // About 30% of entries are exactly zero (a first draw below -0.4); the rest take a second draw,
  // so the zero-skip branch is exercised.
  for (auto& v : m) v = u(rng) < -0.4 ? 0.0 : u(rng);
  auto dm = *KuramotoOscillator::make(n, CouplingMode::full(m), K, 0.1, gamma)->compute_derivatives(s);
  for (std::size_t i = 0; i < n; ++i) {
    // Four accumulators picked by j % 4 and combined as (p0 + p1) + (p2 + p3), matching the
    // model's summation order.
    double p[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    for (std::size_t j = 0; j < n; ++j) {
      const double wij = m[i * n + j];
      if (wij == 0.0) continue;
      p[j % 4] += wij * (s.amplitude[j] * sn[j]);
      q[j % 4] += wij * (s.amplitude[j] * cs[j]);
    }
    const double Pi = (p[0] + p[1]) + (p[2] + p[3]), Qi = (q[0] + q[1]) + (q[2] + q[3]);
    // No K factor appears here: with an explicit matrix, the entries themselves are the weights.
    const double S = cs[i] * Pi - sn[i] * Qi, C = cs[i] * Qi + sn[i] * Pi;
    ASSERT_EQ(dm.dphase[i], s.frequency[i] + S) << i;
    ASSERT_EQ(dm.damplitude[i], C - 0.1 * s.amplitude[i]) << i;
  }
  // Sparse rows: pair by pair with one sincos per pair, in the neighbour lists' order.
  const std::size_t k = 80;
  auto sp = *HopfOscillator::make(n, CouplingMode::sparse_knn(k), K, 0.3, gamma)->compute_derivatives(s);
  auto lists = *build_phase_knn_index(s.phase, k);
  // Each sparse neighbour has weight K / k.
  const double ws = K / k;
  for (std::size_t i = 0; i < n; ++i) {
    double S = 0, C = 0;
    for (auto j : lists[i]) {
      double sd, cd;
      // The sparse path takes sin and cos of the raw phase difference per pair, not of phases
      // relative to phi.
      maths::sincos(s.phase[j] - s.phase[i], &sd, &cd);
      S += s.amplitude[j] * (ws * sd);
      C += s.amplitude[j] * (ws * cd);
    }
    const double a = s.amplitude[i];
    // Hopf divides the phase coupling by the amplitude, floored at 1e-8 so tiny amplitudes cannot
    // blow it up.
    ASSERT_EQ(sp.dphase[i], s.frequency[i] + S / std::max(a, 1e-8));
    // Hopf amplitude: μ·a - a·a² with μ = 0.3, plus the cosine coupling C.
    ASSERT_EQ(sp.damplitude[i], (0.3 * a - a * (a * a)) + C);
    // Sparse dfrequency divides γ·S by k, where the uniform case divided by n.
    ASSERT_EQ(sp.dfrequency[i], (gamma * S) / static_cast<double>(k));
  }
  // One worker gives the same bits as the whole pool.
  tbb::task_arena one(1);
  // A one-worker arena runs every pooled pass serially; equal bits show the pooled split and the
  // serial order add up the same way.
  one.execute([&] {
    auto d1 = *KuramotoOscillator::make(n, CouplingMode::full(m), K, 0.1, gamma)->compute_derivatives(s);
    EXPECT_EQ(d1.dphase, dm.dphase);
    EXPECT_EQ(d1.damplitude, dm.damplitude);
    auto sp1 = *HopfOscillator::make(n, CouplingMode::sparse_knn(k), K, 0.3, gamma)->compute_derivatives(s);
    EXPECT_EQ(sp1.dphase, sp.dphase);
    EXPECT_EQ(sp1.damplitude, sp.damplitude);
  });
}

TEST(DynamicsModels, PooledMeanFieldMatchesTheFormula) {
  // Large enough for the pooled passes: the documented formula (four-lane order-parameter sums,
  // then sin and cos of psi - theta_i), and one worker gives the pool's bits.
  const std::size_t n = MEAN_FIELD_PARALLEL_MIN + 5;
  auto s = random_state(n, 9);
  Seed amp(1, 9);
  // Amplitudes are redrawn as 0.2 plus a draw, so they differ from the stock random state.
  for (double& a : s.amplitude) a = 0.2 + amp.next_f64();
  const double K = 1.7, lambda = 0.3, gamma = 0.25, mu = 0.6;
  std::vector<double> sn(n), cs(n);
  maths::sincos(s.phase, sn, cs);
  // The order-parameter sums use four lanes by j % 4, combined pairwise and then scaled by 1/n.
  double px[4] = {0, 0, 0, 0}, py[4] = {0, 0, 0, 0};
  for (std::size_t j = 0; j < n; ++j) {
    px[j % 4] += s.amplitude[j] * cs[j];
    py[j % 4] += s.amplitude[j] * sn[j];
  }
  const double inv = 1.0 / static_cast<double>(n);
  const double x = ((px[0] + px[1]) + (px[2] + px[3])) * inv, y = ((py[0] + py[1]) + (py[2] + py[3])) * inv;
  // psi is the mean phase, kr = K·r the coupling scale, and g = kr·γ the frequency-adaptation
  // scale.
  const double psi = maths::atan2(y, x), kr = std::sqrt(y * y + x * x) * K, g = kr * gamma;
  std::vector<double> off(n);
  // sn and cs now hold sin and cos of psi - theta_i: the sine drives the phase and the cosine
  // drives the amplitude.
  for (std::size_t i = 0; i < n; ++i) off[i] = psi - s.phase[i];
  maths::sincos(off, sn, cs);
  const auto kura = *KuramotoOscillator::make(n, CouplingMode::mean_field(), K, lambda, gamma);
  const auto hopf = *HopfOscillator::make(n, CouplingMode::mean_field(), K, mu, gamma);
  const auto dk = *kura.compute_derivatives(s);
  const auto dh = *hopf.compute_derivatives(s);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = s.amplitude[i];
    ASSERT_EQ(dk.dphase[i], kr * sn[i] + s.frequency[i]) << i;
    ASSERT_EQ(dk.damplitude[i], kr * cs[i] - lambda * a) << i;
    // Mean-field dfrequency is (1/n)·(g·sin(psi - theta_i)).
    ASSERT_EQ(dk.dfrequency[i], inv * (g * sn[i])) << i;
    // Hopf shares the mean-field coupling but divides the phase term by the floored amplitude and
    // uses μ·a - a³.
    ASSERT_EQ(dh.dphase[i], (kr * sn[i]) / std::max(a, 1e-8) + s.frequency[i]) << i;
    ASSERT_EQ(dh.damplitude[i], kr * cs[i] + (mu * a - a * (a * a))) << i;
  }
  tbb::task_arena one(1);
  one.execute([&] {
    EXPECT_EQ(kura.compute_derivatives(s)->dphase, dk.dphase);
    EXPECT_EQ(hopf.compute_derivatives(s)->damplitude, dh.damplitude);
  });
}

TEST(DynamicsModels, PooledStuartLandauMatchesTheFormula) {
  // Large enough for the pooled passes: z_i = A_i (cos θi, sin θi), the coupling from the mean of z
  // summed in index order (mean field, and full without a matrix) or pair by pair over the
  // neighbour lists (sparse), then the field in polar form, guarded.
  const std::size_t n = 3 * MEAN_FIELD_PARALLEL_MIN + 5;
  // n·6 also reaches the pair threshold, so the k = 6 sparse rows go on the pool.
  static_assert((3 * MEAN_FIELD_PARALLEL_MIN + 5) * 6 >= kParallelPairWork);  // the sparse rows too (k = 6)
  auto s = random_state(n, 12);
  Seed draw(2, 12);
  for (std::size_t i = 0; i < n; ++i) {
    s.phase[i] = -30.0 + 60.0 * draw.next_f64();  // stage states arrive unwrapped
    // Every 97th amplitude is 1e-9, below the 1e-8 floor, so the max(a, 1e-8) guard is exercised.
    s.amplitude[i] = i % 97 == 0 ? 1e-9 : 0.1 + 2.0 * draw.next_f64();
  }
  const double K = 1.3, mu = 0.7;
  std::vector<double> sn(n), cs(n), x(n), y(n);
  maths::sincos(s.phase, sn, cs);
  // Each oscillator as a point z = (x, y) = a·(cos θ, sin θ).
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = s.amplitude[i] * cs[i];
    y[i] = s.amplitude[i] * sn[i];
  }
  // Builds the Stuart-Landau field in Cartesian form, μ·z + i·ω·z - |z|²·z plus the coupling, then
  // projects it onto the radial and angular directions to get damplitude and dphase, each through
  // guard_derivative.
  auto check = [&](const StateDerivatives& d, auto coupling, const char* what) {
    for (std::size_t i = 0; i < n; ++i) {
      const double a = s.amplitude[i], w = s.frequency[i];
      const auto [cx, cy] = coupling(i);
      const double dx = ((mu * x[i] - w * y[i]) - (a * a) * x[i]) + cx;
      const double dy = ((mu * y[i] + w * x[i]) - (a * a) * y[i]) + cy;
      ASSERT_EQ(d.dphase[i], guard_derivative((cs[i] * dy - sn[i] * dx) / std::max(a, 1e-8))) << what << " " << i;
      ASSERT_EQ(d.damplitude[i], guard_derivative(cs[i] * dx + sn[i] * dy)) << what << " " << i;
      ASSERT_EQ(d.dfrequency[i], 0.0) << what << " " << i;
    }
  };
  // The mean of z uses a single accumulator in index order, not the four lanes of the Kuramoto
  // sums.
  double mx = 0, my = 0;
  for (std::size_t j = 0; j < n; ++j) mx += x[j];
  for (std::size_t j = 0; j < n; ++j) my += y[j];
  const double inv = 1.0 / static_cast<double>(n);
  mx = mx * inv;
  my = my * inv;
  // Mean-field and uniform full coupling both pull z_i toward the mean: K·(mean - z_i).
  auto mean = [&](std::size_t i) { return std::pair{K * (mx - x[i]), K * (my - y[i])}; };
  check(*StuartLandauOscillator::make(n, CouplingMode::mean_field(), K, mu)->compute_derivatives(s), mean, "mean field");
  check(*StuartLandauOscillator::make(n, CouplingMode::full(), K, mu)->compute_derivatives(s), mean, "full");
  const std::size_t k = 6;
  const auto lists = *build_phase_knn_index(s.phase, k);
  // Sparse weight K / k, applied per neighbour to z_j - z_i in list order.
  const double wk = K / static_cast<double>(k);
  check(*StuartLandauOscillator::make(n, CouplingMode::sparse_knn(k), K, mu)->compute_derivatives(s),
        [&](std::size_t i) {
          double sx = 0, sy = 0;
          for (auto j : lists[i]) {
            sx += (x[j] - x[i]) * wk;
            sy += (y[j] - y[i]) * wk;
          }
          return std::pair{sx, sy};
        },
        "sparse");
}

TEST(DynamicsModels, EveryModelAndModeGivesTheSameBitsOnOneTwoAndAllThreads) {
  // Sizes that put every pooled pass of each mode on the pool: the per-oscillator passes and
  // sums of the mean field and of full coupling without a matrix, the matrix rows, the sparse rows.
  // An evaluation and an RK4 step on one worker, on two and on the whole pool agree bit for bit.
  const std::size_t big = 3 * MEAN_FIELD_PARALLEL_MIN + 5, dense = 600;
  // 600·600 reaches both the dense product threshold and the full-coupling pool threshold for the
  // matrix case.
  static_assert(600 * 600 >= kParallelProductWork && 600 * 600 >= FULL_PARALLEL_MIN);
  std::vector<double> matrix(dense * dense);
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> u(-1, 1);
  // About 30% zeros; the rest are scaled into (-1/300, 1/300).
  for (auto& v : matrix) v = u(rng) < -0.4 ? 0.0 : u(rng) / 300.0;
  struct Case {
    const char* name;
    std::size_t n;
    CouplingMode mode;
  };
  // Five mode setups, including the default sparse k and an explicit k = 9.
  const Case cases[] = {{"mean field", big, CouplingMode::mean_field()},
                        {"full", big, CouplingMode::full()},
                        {"full matrix", dense, CouplingMode::full(matrix)},
                        {"sparse", big, CouplingMode::sparse_knn()},
                        {"sparse k=9", big, CouplingMode::sparse_knn(9)}};
  for (const Case& c : cases) {
    auto s = random_state(c.n, 31);
    Seed draw(3, 31);
    for (std::size_t i = 0; i < c.n; ++i) {
      s.phase[i] = -20.0 + 40.0 * draw.next_f64();
      // Every 89th amplitude is 1e-6; phases spread unwrapped over [-20, 20].
      s.amplitude[i] = i % 89 == 0 ? 1e-6 : 0.1 + 2.0 * draw.next_f64();
    }
    const auto kura = *KuramotoOscillator::make(c.n, c.mode, 1.4, 0.2, 0.3);
    const auto sl = *StuartLandauOscillator::make(c.n, c.mode, 1.4, 0.6);
    const auto hopf = *HopfOscillator::make(c.n, c.mode, 1.4, 0.6, 0.3);
    const std::pair<const char*, const Dynamics*> models[] = {{"Kuramoto", &kura}, {"Stuart-Landau", &sl},
                                                              {"Hopf", &hopf}};
    for (const auto& [model_name, model] : models) {
      // A fresh integrator on every call, so nothing from an earlier run carries into the
      // comparison.
      auto run = [&] {
        RK4Integrator rk;
        return std::pair{*model->compute_derivatives(s), *rk.step(*model, s, 0.01)};
      };
      // Reference values come from the default pool.
      const auto [d, step] = run();
      for (int threads : {1, 2}) {
        // One and two workers split the work differently from the full pool; every field of the
        // derivatives and of the stepped state must match bit for bit.
        tbb::task_arena arena(threads);
        arena.execute([&] {
          const auto [d1, step1] = run();
          EXPECT_EQ(d1.dphase, d.dphase) << model_name << ", " << c.name << ", " << threads;
          EXPECT_EQ(d1.damplitude, d.damplitude) << model_name << ", " << c.name << ", " << threads;
          EXPECT_EQ(d1.dfrequency, d.dfrequency) << model_name << ", " << c.name << ", " << threads;
          EXPECT_EQ(step1.phase, step.phase) << model_name << ", " << c.name << ", " << threads;
          EXPECT_EQ(step1.amplitude, step.amplitude) << model_name << ", " << c.name << ", " << threads;
          EXPECT_EQ(step1.frequency, step.frequency) << model_name << ", " << c.name << ", " << threads;
        });
      }
    }
  }
}

TEST(DynamicsModels, SparseErrorsComeFromTheIndex) {
  auto k = *KuramotoOscillator::make(3, CouplingMode::sparse_knn(), 1, 0, 0);
  // The sparse mode builds its phase k-NN index first, so a NaN phase fails there and the message
  // names `phase`.
  EXPECT_EQ(k.compute_derivatives(raw({0.1, kNaN, 0.2}, {1, 1, 1}, {0, 0, 0})).error().message(),
            "non-finite value in `phase` at index 1: NaN");
}

TEST(DynamicsVjp, DecayGradientAndErrors) {
  const auto s = random_state(4, 9);
  // With K = 0 and γ = 0 only the decay term -λ·a = -0.7·a is left.
  auto m = *KuramotoOscillator::make(4, {}, 0.0, 0.7, 0.0);
  std::vector<double> zero(4, 0.0), one(4, 1.0);
  // The cotangents are given in the order phase, amplitude, frequency; a cotangent of one on
  // damplitude alone gives ∂/∂a of -0.7·a = -0.7 for each oscillator.
  auto g = *dynamics_vjp(m, s, zero, one, zero);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(g.gradient_amplitude[i], -0.7, 1e-6);
    EXPECT_EQ(g.gradient_phase[i], 0.0);
    EXPECT_EQ(g.gradient_frequency[i], 0.0);
  }
  std::vector<double> five(5, 0.0);
  EXPECT_EQ(dynamics_vjp(m, s, zero, zero, five).error().message(),
            "field `grad_dfrequency` length 5 does not match expected 4");
  // With both grad_dphase and grad_damplitude the wrong length, grad_dphase is the one reported.
  EXPECT_EQ(dynamics_vjp(m, s, five, five, zero).error().message(),
            "field `grad_dphase` length 5 does not match expected 4");
  std::vector<double> inf{kInf, 0, 0, 0};
  // An infinite cotangent makes a non-finite gradient, which is returned as an error; the message
  // names gradient_phase with value NaN.
  EXPECT_EQ(dynamics_vjp(m, s, zero, inf, zero).error().message(),
            "non-finite value in `gradient_phase` at index 0: NaN");
}

// ------------------------------------------------------------------ integrators

TEST(DynamicsIntegrate, EulerStepAndResultRules) {
  EulerIntegrator e;
  const auto s = raw({0.0}, {1.0}, {2.0});
  // One Euler step: phase 0 + 0.1 · 2 = 0.2, while amplitude and frequency keep their values
  // because their derivatives are zero.
  auto r = *e.step(Constant(2, 0, 0), s, 0.1);
  EXPECT_EQ(r.phase[0], 0.2);
  EXPECT_EQ(r.amplitude[0], 1.0);
  EXPECT_EQ(r.frequency[0], 2.0);
  // Wrap and clamp of the returned state.
  auto w = *e.step(Constant(1, 100, 0), raw({6.2}, {10}, {0}), 0.1);
  EXPECT_NEAR(w.phase[0], 6.3 - TAU, 1e-12);
  EXPECT_EQ(w.amplitude[0], 10.0);
  // -1e-18 + TAU rounds to TAU itself, so this wrap gives TAU and not 0.
  EXPECT_EQ(wrap_phase(-1e-18), TAU);
  // -3 + TAU = 3.2831853071795862.
  EXPECT_EQ(wrap_phase(-3.0), 3.2831853071795862);
  EXPECT_EQ(wrap_phase(TAU), 0.0);
  // Labels pass through.
  OscillatorState lab = raw({0.1, 0.2}, {1, 1}, {0, 0});
  // freq_band labels are copied onto the stepped state by both integrators.
  lab.freq_band = std::vector<std::uint32_t>{3, 1};
  EXPECT_EQ(e.step(Constant(1, 0, 0), lab, 0.1)->freq_band, lab.freq_band);
  RK4Integrator rk;
  EXPECT_EQ(rk.step(Constant(1, 0, 0), lab, 0.1)->freq_band, lab.freq_band);
}

TEST(DynamicsIntegrate, TimestepAndOverflowRefusals) {
  EulerIntegrator e;
  RK4Integrator rk;
  const auto s = raw({0.0}, {1.0}, {2.0});
  // Zero, negative zero, negative, NaN and infinite timesteps are all refused, with dt formatted
  // by text::num.
  for (double dt : {0.0, -0.0, -1.0, kNaN, kInf}) {
    EXPECT_EQ(e.step(Constant(1, 0, 0), s, dt).error().message(), "invalid timestep: dt=" + text::num(dt));
    EXPECT_EQ(rk.step(Constant(1, 0, 0), s, dt).error().message(), "invalid timestep: dt=" + text::num(dt));
  }
  // The smallest positive subnormal is accepted: any positive finite dt passes.
  EXPECT_TRUE(e.step(Constant(1, 0, 0), s, 5e-324));
  // A step that overflows is refused, not stored as a state.
  EXPECT_EQ(e.step(Constant(10000, 0, 0), s, 1e306).error().message(),
            "non-finite value in `phase` at index 0: inf");
  EXPECT_EQ(rk.step(Constant(0, 0, -10000), s, 1e306).error().message(),
            "non-finite value in `frequency` at index 0: -inf");
  auto k = *KuramotoOscillator::make(3, CouplingMode::sparse_knn(), 1, 0, 0);
  // Through RK4 the model's error gains the prefix "dynamics evaluation failed: "; called
  // directly, the same error has no prefix.
  EXPECT_EQ(rk.step(k, raw({0.1, kNaN, 0.2}, {1, 1, 1}, {0, 0, 0}), 0.1).error().message(),
            "dynamics evaluation failed: non-finite value in `phase` at index 1: NaN");
}

TEST(DynamicsIntegrate, Rk4StagesAreRawAndClamped) {
  RK4Integrator rk;
  // Constant derivatives of phase +10 and amplitude -100.
  Probe p(10.0, -100.0);
  auto r = *rk.step(p, raw({6.0}, {0.5}, {0.0}), 0.1);
  // One RK4 step evaluates the model four times; seen[0] is the input state.
  ASSERT_EQ(p.seen.size(), 4u);
  // Stage 2 is state + (dt/2)·k1: phase 6.0 + 0.5 = 6.5, left above 2π.
  EXPECT_EQ(p.seen[1].phase[0], 6.0 + 0.05 * 10.0);  // stage phase above 2π, unwrapped
  // 0.5 + 0.05 · (-100) = -4.5 is clamped up to AMPLITUDE_MIN before the model sees it.
  EXPECT_EQ(p.seen[1].amplitude[0], AMPLITUDE_MIN);  // clamped stage amplitude
  // Stage 4 is state + dt·k3: phase 7.0.
  EXPECT_EQ(p.seen[3].phase[0], 6.0 + 0.1 * 10.0);
  // The final phase is ((k1 + 2k2) + 2k3 + k4) · dt/6 added to 6.0 and then wrapped; the grouping
  // matches the integrator's so the bits agree.
  EXPECT_EQ(r.phase[0], wrap_phase(6.0 + (0.1 / 6) * (((10.0 + 2 * 10.0) + 2 * 10.0) + 10.0)));
  // 0.5 + 0.1 · (-100) = -9.5 is clamped to AMPLITUDE_MIN.
  EXPECT_EQ(r.amplitude[0], AMPLITUDE_MIN);
}

// Phase derivative `d` for every oscillator, zero otherwise.
class Drift final : public Dynamics {
 public:
  // The phase derivative given to every oscillator.
  double d;
  explicit Drift(double v) : d(v) {}
  std::expected<StateDerivatives, StateError> compute_derivatives(const OscillatorState& s) const override {
    // Built as a plain aggregate rather than through StateDerivatives::make.
    return StateDerivatives{std::vector<double>(s.n(), d), std::vector<double>(s.n(), 0.0),
                            std::vector<double>(s.n(), 0.0)};
  }
  std::unique_ptr<Dynamics> clone() const override { return std::make_unique<Drift>(*this); }
};

TEST(DynamicsIntegrate, LongStatesStepOnThePoolWithTheScalarRules) {
  // Long enough for the pooled element-wise passes of a step. Phases spread over [-30, 30] reach
  // both the pairwise fast wrap and wrap_phase's remainder; amplitudes beyond both clamps.
  const std::size_t n = 3 * kParallelElements / 2 + 3;
  OscillatorState s = random_state(n, 4);
  for (std::size_t i = 0; i < n; ++i) {
    s.phase[i] = -30.0 + 60.0 * static_cast<double>(i) / static_cast<double>(n);
    // Every third amplitude is 20 (above the top clamp), every third -1 (below the bottom), the
    // rest 0.5.
    s.amplitude[i] = i % 3 == 0 ? 20.0 : (i % 3 == 1 ? -1.0 : 0.5);
  }
  // A negative zero among the phases.
  s.phase[7] = -0.0;
  EulerIntegrator euler;
  const auto e = *euler.step(Drift(0.5), s, 0.1);
  for (std::size_t i = 0; i < n; ++i) {
    // Bit patterns are compared so that signed zeros and wrap rounding must match wrap_phase
    // exactly, element by element.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(e.phase[i]), std::bit_cast<std::uint64_t>(wrap_phase(s.phase[i] + 0.1 * 0.5))) << i;
    // Drift gives zero amplitude derivatives, so each amplitude is only sanitised.
    ASSERT_EQ(e.amplitude[i], sanitize_amplitude(s.amplitude[i])) << i;
  }
  const auto m = *KuramotoOscillator::make(n, CouplingMode::mean_field(), 1.2, 0.1, 0.3);
  RK4Integrator rk;
  // Three pooled RK4 steps with no trajectory kept, checked against three serial steps on one
  // worker.
  const auto pooled = *integrate_fixed(rk, m, s, 3, false, 0.01);
  tbb::task_arena one(1);
  one.execute([&] {
    RK4Integrator single;
    auto cur = s;
    for (int k = 0; k < 3; ++k) cur = *single.step(m, cur, 0.01);
    EXPECT_EQ(cur.phase, pooled.final_state.phase);
    EXPECT_EQ(cur.amplitude, pooled.final_state.amplitude);
    EXPECT_EQ(cur.frequency, pooled.final_state.frequency);
  });
  // The first non-finite phase or frequency is the one named, wherever the pieces split.
  OscillatorState big = s;
  // Index n-5 ends at 1e308 - 1e308 = 0, which is finite; only index n/2+1 reaches -1e308 - 1e308
  // = -inf.
  big.phase[n - 5] = 1e308;
  big.phase[n / 2 + 1] = -1e308;
  EXPECT_EQ(euler.step(Drift(-1e308), big, 1.0).error().message(),
            "non-finite value in `phase` at index " + std::to_string(n / 2 + 1) + ": -inf");
  big = s;
  // Frequencies pass through with df = 0; two are non-finite, and the lower index n/3 is the one
  // reported.
  big.frequency[n - 2] = kNaN;
  big.frequency[n / 3] = kInf;
  EXPECT_EQ(euler.step(Drift(0.0), big, 1.0).error().message(),
            "non-finite value in `frequency` at index " + std::to_string(n / 3) + ": inf");
}

TEST(DynamicsIntegrate, FixedRuns) {
  RK4Integrator rk;
  const auto s = random_state(6, 2);
  auto m = *KuramotoOscillator::make(6, {}, 1.0, 0.1, 0.05);
  // Zero steps is refused before the invalid dt = -1 is looked at.
  EXPECT_EQ(integrate_fixed(rk, m, s, 0, false, -1).error().message(),
            "number of steps must be positive, got 0");
  EXPECT_EQ(integrate_fixed(rk, m, s, 3, false, kNaN).error().message(), "invalid timestep: dt=NaN");
  // Recording keeps one state per step, five in all, and the input state is not among them.
  const auto result = integrate_fixed(rk, m, s, 5, true, 0.01);
  ASSERT_TRUE(result.has_value());
  const auto& run = *result;
  ASSERT_TRUE(run.trajectory.has_value());
  ASSERT_EQ(run.trajectory->size(), 5u);
  auto cur = s;
  // A fresh integrator stepping by hand matches each recorded state.
  RK4Integrator fresh;
  for (int i = 0; i < 5; ++i) {
    cur = *fresh.step(m, cur, 0.01);
    EXPECT_EQ(cur.phase, (*run.trajectory)[i].phase);
    EXPECT_EQ(cur.amplitude, (*run.trajectory)[i].amplitude);
  }
  EXPECT_EQ(run.final_state.phase, cur.phase);
  // Without recording the trajectory is empty.
  EXPECT_FALSE(integrate_fixed(rk, m, s, 2, false, 0.01)->trajectory.has_value());
}

// ------------------------------------------------------------------ PAC

TEST(DynamicsPac, ModulateRulesAndTexts) {
  // Depth must lie in [0, 1]; just above 1 is refused, and so is NaN.
  EXPECT_EQ(PhaseAmplitudeCoupling::make(1.0000001).error().message(),
            "modulation_depth must be in [0, 1], got 1.0000001");
  EXPECT_EQ(PhaseAmplitudeCoupling::make(kNaN).error().message(),
            "modulation_depth must be in [0, 1], got NaN");
  auto pac = *PhaseAmplitudeCoupling::make(1.0);
  EXPECT_EQ(pac.repr(), "PhaseAmplitudeCoupling(modulation_depth=1)");
  const std::vector<double> none;
  // An empty slow_phase is refused; the message contains an en dash.
  EXPECT_EQ(pac.modulate(none, none, 0).error().message(),
            "phase\u2013amplitude coupling requires non-empty `slow_phase`");
  const std::vector<double> bad{kNaN};
  // The infinite offset is reported even though the slow phase is also NaN, so the offset is
  // checked first.
  EXPECT_EQ(pac.modulate(bad, std::vector<double>{1}, kInf).error().message(),
            "non-finite phase_offset: inf");
  // The fast amplitudes are checked for finiteness, and the index is reported.
  EXPECT_EQ(pac.modulate(std::vector<double>{0}, std::vector<double>{0.5, kInf}, 0).error().message(),
            "non-finite value in `fast_amplitude` at index 1: inf");
  // Arithmetic, not circular, mean: gain ≈ 0, everything clamped to 1e-6.
  auto out = *pac.modulate(std::vector<double>{0.1, TAU - 0.1}, std::vector<double>{1, 2, 3}, 0);
  EXPECT_EQ(out, std::vector<double>(3, AMPLITUDE_MIN));
  // A slow phase of 0 at depth 1: 1e308 is clamped to AMPLITUDE_MAX and 0 to AMPLITUDE_MIN; the
  // fast vector may be longer than the slow one.
  auto hi = *pac.modulate(std::vector<double>{0.0}, std::vector<double>{1e308, 0.0}, 0);
  EXPECT_EQ(hi, (std::vector<double>{AMPLITUDE_MAX, AMPLITUDE_MIN}));
}

// ------------------------------------------------------------------ band network

namespace {
// Per-band parameters: mode, K and λ as given, with the fourth field fixed at 0.1.
BandParams bp(double k, double lambda, CouplingMode m = {}) { return BandParams{std::move(m), k, lambda, 0.1}; }
}  // namespace

TEST(DynamicsBands, ConstructionErrors) {
  auto msg = [](auto r) { return r.error().message(); };
  // There must be exactly one parameter set per band size.
  EXPECT_EQ(msg(BandNetwork::make({4, 4}, {bp(1, 1)}, {})), "expected 2 bands, got 1");
  EXPECT_EQ(msg(BandNetwork::make({}, {}, {})),
            "band network requires at least one band, got an empty band list");
  // A zero-sized band is refused by its index.
  EXPECT_EQ(msg(BandNetwork::make({4, 0}, {bp(1, 1), bp(1, 1)}, {})), "band 1 has zero oscillators");
  // A band model's own construction error is passed up with the prefix "state error: ".
  EXPECT_EQ(msg(BandNetwork::make({4}, {bp(1, 1, CouplingMode::sparse_knn(4))}, {})),
            "state error: invalid k-NN count: k=4 must be less than N=4");
  const auto pac = *PhaseAmplitudeCoupling::make(0.5);
  // The same out-of-range message covers a reversed pair here, a band paired with itself and an
  // index past the last band below.
  EXPECT_EQ(msg(BandNetwork::make({2, 2}, {bp(1, 1), bp(1, 1)}, {PacPair{1, 0, pac, 0}})),
            "PAC pair references band 1 but network has 2 bands");
  EXPECT_EQ(msg(BandNetwork::make({2, 2}, {bp(1, 1), bp(1, 1)}, {PacPair{0, 0, pac, 0}})),
            "PAC pair references band 0 but network has 2 bands");
  EXPECT_EQ(msg(BandNetwork::make({2, 2}, {bp(1, 1), bp(1, 1)}, {PacPair{0, 5, pac, 0}})),
            "PAC pair references band 5 but network has 2 bands");
  // A NaN phase offset is refused by the network builders.
  EXPECT_EQ(msg(theta_gamma_network(2, 2, bp(1, 1), bp(1, 1), pac, kNaN)),
            "non-finite parameter `phase_offset`: NaN");
  EXPECT_EQ(msg(delta_theta_gamma_network(2, 2, 2, bp(1, 1), bp(1, 1), bp(1, 1), pac, pac, 0, -kInf)),
            "non-finite parameter `phase_offset`: -inf");
}

TEST(DynamicsBands, PartitionAndCapacity) {
  auto net = *BandNetwork::make({2, 2}, {bp(1, 1), bp(1, 1)}, {});
  auto s = raw({0.1, 0.2, 0.3, 0.4}, {1, 1, 1, 1}, {40, 2, 40, 3});
  // Without freq_band labels, capacity fails; compute_derivatives then fails with a band_partition
  // message.
  EXPECT_EQ(net.theoretical_capacity(s).error().message(),
            "band network requires freq_band labels on every oscillator");
  EXPECT_EQ(net.compute_derivatives(s).error().message(),
            "non-finite value in `band_partition` at index 0: NaN");
  s.freq_band = std::vector<std::uint32_t>{1, 0, 1, 0};
  // Indices are grouped per band in ascending order: band 0 holds {1, 3} and band 1 holds {0, 2}.
  EXPECT_EQ(*net.partition_state(s), (std::vector<std::vector<std::size_t>>{{1, 3}, {0, 2}}));
  // Band 0's frequencies 2 and 3 average to 2.5, and band 1's frequencies are 40.
  EXPECT_EQ(*net.theoretical_capacity(s), 16u);  // 40 / 2.5
  s.freq_band = std::vector<std::uint32_t>{1, 0, 2, 0};
  // A label past the last band is refused, and the message names the oscillator.
  EXPECT_EQ(net.theoretical_capacity(s).error().message(),
            "oscillator 2 has freq_band 2 but network has 2 bands (0..1)");
  s.freq_band = std::vector<std::uint32_t>{1, 0, 0, 0};
  // Label counts must match the declared band sizes.
  EXPECT_EQ(net.theoretical_capacity(s).error().message(), "band 0 expects 2 oscillators, got 3");
  auto s3 = raw({0.1, 0.2, 0.3}, {1, 1, 1}, {1, 1, 1});
  s3.freq_band = std::vector<std::uint32_t>{0, 0, 1};
  // A state of the wrong total length is refused; compute_derivatives reports it with the expected
  // count 4 as the value.
  EXPECT_EQ(net.theoretical_capacity(s3).error().message(), "band network expects 4 oscillators, got 3");
  EXPECT_EQ(net.compute_derivatives(s3).error().message(),
            "non-finite value in `band_partition` at index 0: 4");
  auto one = *BandNetwork::make({3}, {bp(1, 1)}, {});
  // A single-band network reports capacity 0.
  EXPECT_EQ(*one.theoretical_capacity(s3), 0u);
  s.freq_band = std::vector<std::uint32_t>{1, 0, 1, 0};
  s.frequency = {40, 0, 40, 0};
  // Band 0 now has zero frequency, and capacity comes out as 0 rather than an error.
  EXPECT_EQ(*net.theoretical_capacity(s), 0u);
  EXPECT_EQ(net.repr(), "BandNetwork(n_bands=2, total_oscillators=4, band_sizes=[2, 2])");
}

TEST(DynamicsBands, DerivativesPerBandPlusPac) {
  const auto pac = *PhaseAmplitudeCoupling::make(0.6);
  // Two PAC pairs from band 0 to band 1, with offsets 0.25 and 1.0; band 1 uses sparse coupling.
  auto net = *BandNetwork::make({2, 3}, {bp(1.0, 0.3), bp(2.0, 0.7, CouplingMode::sparse_knn())},
                                {PacPair{0, 1, pac, 0.25}, PacPair{0, 1, pac, 1.0}});
  // Phases are left unwrapped, such as 7.0 and -0.4, and the bands interleave over the indices.
  OscillatorState s = raw({0.3, 7.0, 1.1, -0.4, 2.0}, {1.2, 0.8, 0.5, 2.0, 1.5}, {1, 5, 2, 6, 7});
  s.freq_band = std::vector<std::uint32_t>{0, 1, 0, 1, 1};
  auto d = *net.compute_derivatives(s);
  // Each band's slice, gathered in index order, is evaluated by its own model to give the expected
  // values.
  auto slow = raw({0.3, 1.1}, {1.2, 0.5}, {1, 2});
  auto fast = raw({7.0, -0.4, 2.0}, {0.8, 2.0, 1.5}, {5, 6, 7});
  auto ds = *bp(1.0, 0.3).model(2)->compute_derivatives(slow);
  auto df = *bp(2.0, 0.7, CouplingMode::sparse_knn()).model(3)->compute_derivatives(fast);
  auto m1 = *pac.modulate(slow.phase, fast.amplitude, 0.25);
  auto m2 = *pac.modulate(slow.phase, fast.amplitude, 1.0);
  const std::size_t fi[] = {1, 3, 4}, si[] = {0, 2};
  for (int i = 0; i < 2; ++i) {
    // Slow-band entries are exactly the slow model's derivatives; PAC does not touch them.
    EXPECT_EQ(d.dphase[si[i]], ds.dphase[i]);
    EXPECT_EQ(d.damplitude[si[i]], ds.damplitude[i]);
  }
  for (int i = 0; i < 3; ++i) {
    // Each pair adds the fast band's λ (0.7) times modulated minus current amplitude, applied in
    // pair order.
    double a = df.damplitude[i];
    a += 0.7 * (m1[i] - fast.amplitude[i]);
    a += 0.7 * (m2[i] - fast.amplitude[i]);
    EXPECT_EQ(d.damplitude[fi[i]], a);
    // PAC changes only damplitude; the fast band's dphase and dfrequency pass through.
    EXPECT_EQ(d.dphase[fi[i]], df.dphase[i]);
    EXPECT_EQ(d.dfrequency[fi[i]], df.dfrequency[i]);
  }
}

TEST(DynamicsBands, CreateBandStateDrawOrder) {
  auto net = *BandNetwork::make({2, 2, 1}, {bp(1, 1), bp(1, 1), bp(1, 1)}, {});
  Seed seed(4, 21), ref(4, 21);
  // Ranges per band: {1, 4}, a degenerate {5, 5} and a reversed {4, 1}.
  auto s = *create_band_state(net, {{1, 4}, {5, 5}, {4, 1}}, seed);
  for (int i = 0; i < 2; ++i) {
    // Per oscillator, band by band: one draw for the phase, scaled by TAU, then one for the
    // frequency within the range.
    EXPECT_EQ(s.phase[i], ref.next_f64() * TAU);
    EXPECT_EQ(s.frequency[i], *ref.next_f64_range(1, 4));
  }
  for (int i = 2; i < 4; ++i) {
    EXPECT_EQ(s.phase[i], ref.next_f64() * TAU);
    // The degenerate range gives 5.0 without using a draw; ref draws only the phase.
    EXPECT_EQ(s.frequency[i], 5.0);
  }
  EXPECT_EQ(s.phase[4], ref.next_f64() * TAU);
  // The reversed range {4, 1} gives 2.5 with no draw either.
  EXPECT_EQ(s.frequency[4], 2.5);
  // The seed has advanced by exactly the draws the reference made.
  EXPECT_EQ(seed, ref);
  EXPECT_EQ(*s.freq_band, (std::vector<std::uint32_t>{0, 0, 1, 1, 2}));
  Seed t;
  // A wrong-length range list is refused and leaves the seed unchanged.
  EXPECT_EQ(create_band_state(net, {{1, 4}}, t).error().message(),
            "field `freq_ranges` length 1 does not match expected 3");
  EXPECT_EQ(t, Seed());
  auto inf = *create_band_state(net, {{1, kInf}, {1, 2}, {1, 2}}, t);
  // An infinite upper bound gives frequency 0.0 rather than failing.
  EXPECT_EQ(inf.frequency[0], 0.0);
}

TEST(DynamicsBands, FixedRunOverBandNetwork) {
  const auto pac = *PhaseAmplitudeCoupling::make(0.5);
  auto net = *delta_theta_gamma_network(2, 3, 4, bp(1, 0.2), bp(1.5, 0.3),
                                        bp(2, 0.4, CouplingMode::sparse_knn()), pac, pac, 0.1, 0.2);
  Seed seed(0, 5);
  auto s = *create_band_state(net, {{1, 4}, {4, 8}, {30, 50}}, seed);
  RK4Integrator rk;
  // Fifty recorded RK4 steps over a three-band network, then checked against manual steps.
  auto run = *integrate_fixed(rk, net, s, 50, true, 0.01);
  // Band labels survive every step.
  EXPECT_EQ(run.final_state.freq_band, s.freq_band);
  auto cur = s;
  for (int i = 0; i < 50; ++i) cur = *RK4Integrator().step(net, cur, 0.01);
  EXPECT_EQ(cur.phase, run.final_state.phase);
  EXPECT_EQ(cur.amplitude, run.final_state.amplitude);
  // Wrapped phases lie in [0, TAU).
  for (double p : cur.phase) EXPECT_TRUE(p >= 0.0 && p < TAU);
}

TEST(DynamicsState, ArraySanitizeMatchesScalarRule) {
  // Special inputs: NaN of both signs, infinities, signed zeros, 1e-6 and 10 with their inward and
  // outward neighbours, a subnormal and values out of range on both sides.
  std::vector<double> x = {kNaN, -kNaN, std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 0.0, -0.0, 1e-6,
                           std::nextafter(1e-6, 0.0), 10.0, std::nextafter(10.0, 11.0), 5e-324,
                           3.5, -2.0, 1e300};
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-1.0, 12.0);
  // 1001 extra draws from [-1, 12), covering both sides of each clamp.
  for (int i = 0; i < 1001; ++i) x.push_back(u(rng));
  std::vector<double> y = x;
  // The array form must give the scalar rule's exact bits for every element, including any NaN
  // handling.
  sanitize_amplitudes(y);
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(y[i]), std::bit_cast<std::uint64_t>(sanitize_amplitude(x[i]))) << x[i];
}
