/*
 * Tests the sweep layer's compatibility functions by pinning the exact error texts and the order
 * in which inputs are checked, so each call passes later arguments that are also invalid. The k-NN
 * tables and random coupling matrices are compared with reference loops, and the Seed counter is
 * checked to see how many draws each call consumes or that a refused call consumes none. The
 * coupling steps, the K-by-m sweep grid and the rate conversion are compared with the same
 * quantities computed by hand, mostly bit for bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <random>
#include <set>

#include "base/maths.hpp"
#include "dynamics/bands.hpp"
#include "dynamics/integrate.hpp"
#include "dynamics/pac.hpp"
#include "dynamics/seed.hpp"
#include "metrics/error.hpp"
#include "metrics/order.hpp"
#include "sim/compat.hpp"
#include "kernels/sparse_knn.hpp"

using namespace velk;
using namespace velk::sim;

namespace {

// Returns the error text of a call that must fail. A wrongly successful call records a failed
// expectation and yields "<ok>", so the string comparison fails too instead of reading error()
// from a value.
template <class T>
std::string err(const std::expected<T, CompatError>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? std::string("<ok>") : r.error().message();
}

// The k-NN table drawn with the whole candidate list materialised.
std::vector<std::size_t> naive_knn(std::size_t n, std::size_t k, Seed& seed) {
  // Reference table of n rows of k entries. It draws exactly k values per row from seed, n*k in
  // all, which is the counter advance checked in BuildMatchesFullShuffleAndAdvancesSeed.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Every index except i, in ascending order, so L = n - 1 candidates.
    std::vector<std::size_t> cand;
    for (std::size_t q = 0; q < n; ++q)
      if (q != i) cand.push_back(q);
    const std::size_t L = n - 1;
    // Partial Fisher-Yates shuffle: step t swaps a pick from the still-unchosen tail cand[t..L-1]
    // into slot t. For example n = 3, k = 1, i = 0 gives cand = {1, 2}; u = 0.6 gives r =
    // floor(0.6 * 2) = 1, so the row's neighbour is 2.
    for (std::size_t t = 0; t < k; ++t) {
      const double u = seed.next_f64();
      const auto r = static_cast<std::size_t>(u * static_cast<double>(L - t));
      std::swap(cand[t], cand[t + r]);
    }
    out.insert(out.end(), cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return out;
}

}  // namespace

// Exact message formats. A value beyond the float range such as 1e39 is printed with all its
// integer digits, not in exponent form.
TEST(SweepCompatError, Messages) {
  EXPECT_EQ(CompatError::empty("phase").message(), "`phase` must not be empty");
  EXPECT_EQ(CompatError::length_mismatch("amplitude", 3, 2).message(), "length mismatch: `amplitude` expected 3, got 2");
  EXPECT_EQ(CompatError::non_finite("phase", 4, NAN).message(), "non-finite value in `phase` at index 4: NaN");
  EXPECT_EQ(CompatError::invalid_value("m_values", 1.5, "a finite value in [0, 1]").message(),
            "invalid `m_values` value 1.5: expected a finite value in [0, 1]");
  EXPECT_EQ(CompatError::invalid_neighbor_count(1, 8).message(),
            "invalid neighbor count k=8 for n=1; expected 1 <= k < n");
  EXPECT_EQ(CompatError::size_overflow("neighbors").message(), "size overflow while computing `neighbors`");
  EXPECT_EQ(CompatError::outside_f32("phase", 2, 1e39).message(),
            "`phase` value at index 2 is outside the finite f32 range: 1000000000000000000000000000000000000000");
  // A wrapped SimError also keeps its own text, with no prefix.
  EXPECT_EQ(CompatError::wrap(SimError::needs_oscillators(0)).message(),
            "simulation requires n >= 1, got 0");
  // Another library's error keeps its own text, with no prefix.
  EXPECT_EQ(CompatError::wrap(velk::StateError::non_finite("phase", 1, NAN)).message(),
            velk::StateError::non_finite("phase", 1, NAN).message());
  EXPECT_EQ(CompatError::wrap(velk::metrics::MetricError::empty("phases")).message(),
            velk::metrics::MetricError::empty("phases").message());
}

// Count is checked first (1 <= k < n), then the table length n*k, then each entry in row order.
// Each later call is valid in everything before the failing check.
TEST(SweepKnn, FromIndicesChecksInOrder) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(err(KnnNeighbors::from_indices(1, 1, V{0})), "invalid neighbor count k=1 for n=1; expected 1 <= k < n");
  EXPECT_EQ(err(KnnNeighbors::from_indices(3, 0, V{})), "invalid neighbor count k=0 for n=3; expected 1 <= k < n");
  EXPECT_EQ(err(KnnNeighbors::from_indices(3, 1, V{1, 2})), "length mismatch: `neighbors` expected 3, got 2");
  const std::string bad = "invalid `neighbor index` value ";
  const std::string tail = ": expected an in-range, unique, non-self index per row";
  EXPECT_EQ(err(KnnNeighbors::from_indices(3, 1, V{1, 0, 3})), bad + "3" + tail);      // out of range
  // Row 1's single entry is 1, its own index, while row 0's entry 1 is fine.
  EXPECT_EQ(err(KnnNeighbors::from_indices(3, 1, V{1, 1, 1})), bad + "1" + tail);      // self in row 1
  // Row 0 is {1, 1}: a repeat, reported by the value 1 before row 1's self-entry 2 is reached.
  EXPECT_EQ(err(KnnNeighbors::from_indices(3, 2, V{1, 1, 0, 2, 0, 1})), bad + "1" + tail);  // repeat in row 0
  auto ok = KnnNeighbors::from_indices(3, 2, V{1, 2, 2, 0, 0, 1});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->table(), (V{1, 2, 2, 0, 0, 1}));
}

TEST(SweepKnn, BuildMatchesFullShuffleAndAdvancesSeed) {
  for (auto [n, k] : {std::pair<std::size_t, std::size_t>{2, 1}, {9, 8}, {50, 3}, {200, 17}}) {
    // Two seeds with the same arguments, so the built table and the reference consume identical
    // streams.
    Seed a(7, 3), b(7, 3);
    auto table = build_knn_neighbors(n, k, a);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->table(), naive_knn(n, k, b)) << n << " " << k;
    // The seed's counter starts at 7 and the build makes one draw per entry. For example n = 50, k
    // = 3 ends at 7 + 150 = 157.
    EXPECT_EQ(a.counter(), static_cast<u128>(7 + n * k));
    // The invariants hold for what was drawn.
    EXPECT_TRUE(KnnNeighbors::from_indices(n, k, table->table()));
  }
  Seed s;
  // The count check fails before any draw, so the counter stays at 0.
  EXPECT_EQ(err(build_knn_neighbors(1, 8, s)), "invalid neighbor count k=8 for n=1; expected 1 <= k < n");
  EXPECT_EQ(s.counter(), 0u);
  // A huge population with few neighbours still costs O(k) per row, not O(n).
  Seed big(0, 0);
  // With n = 2,000,000 and k = 1 the counter advances by exactly n, one draw per row. Row 0 may
  // not list 0 and the last row may not list itself.
  auto wide = build_knn_neighbors(2'000'000, 1, big);
  ASSERT_TRUE(wide);
  EXPECT_EQ(big.counter(), static_cast<u128>(2'000'000));
  EXPECT_NE(wide->table()[0], 0u);
  EXPECT_NE(wide->table()[1'999'999], 1'999'999u);
}

TEST(SweepCoupling, RandomMatrixShapeAndErrors) {
  Seed s(1, 2);
  auto sym = sparse_coupling_matrix(12, true, s, 0.5, 3.0);
  ASSERT_TRUE(sym);
  // Starting from counter 1, building the symmetric 12x12 matrix consumes 288 draws, twice 12 *
  // 12.
  EXPECT_EQ(s.counter(), static_cast<u128>(1 + 144 + 144));
  const auto d = *coupling_to_dense(*sym);
  for (std::size_t i = 0; i < 12; ++i) {
    // Symmetry is checked over the dense copy, along with a zero diagonal.
    EXPECT_EQ(d[i * 12 + i], 0.0);
    for (std::size_t j = 0; j < 12; ++j) EXPECT_EQ(d[i * 12 + j], d[j * 12 + i]);
  }
  Seed odd(0, 0);
  ASSERT_TRUE(sparse_coupling_matrix(3, false, odd, 0.0, 1.0));
  // Three nodes, non-symmetric: 9 draws, then 10 more because an odd count of 9 is rounded up to a
  // whole pair.
  EXPECT_EQ(odd.counter(), static_cast<u128>(9 + 10));  // magnitudes drawn in pairs
  Seed z;
  // Zero strength stores no entries at all.
  auto zero = sparse_coupling_matrix(5, false, z, 0.0, 0.0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->matrix().data.empty());
  Seed e;
  EXPECT_EQ(err(sparse_coupling_matrix(0, true, e, 0.5, 1.0)), "simulation requires n >= 1, got 0");
  EXPECT_EQ(err(sparse_coupling_matrix(4, true, e, 1.0, 1.0)), "invalid `sparsity` value 1: expected a finite value in [0, 1)");
  EXPECT_EQ(err(sparse_coupling_matrix(4, true, e, -0.1, 1.0)),
            "invalid `sparsity` value -0.1: expected a finite value in [0, 1)");
  EXPECT_EQ(err(sparse_coupling_matrix(4, true, e, 0.5, INFINITY)), "non-finite value in `coupling_strength` at index 0: inf");
  // 2^33 squared is 2^66 entries, which overflows size_t and is reported as an error, not thrown.
  EXPECT_EQ(err(sparse_coupling_matrix(std::size_t{1} << 33, true, e, 0.5, 1.0)),
            "size overflow while computing `coupling matrix`");
  EXPECT_EQ(e.counter(), 0u);
  // A matrix that cannot fit is refused before anything is drawn.
  EXPECT_THROW((void)sparse_coupling_matrix(std::size_t{1} << 30, true, e, 0.5, 1.0), std::bad_alloc);
  EXPECT_EQ(e.counter(), 0u);
}

TEST(SweepCoupling, CsrStepIsTheSineCoupling) {
  Seed s(5, 0);
  auto w = sparse_coupling_matrix(9, false, s, 0.3, 2.0);
  ASSERT_TRUE(w);
  const auto dense = *coupling_to_dense(*w);
  std::vector<double> phase(9);
  for (std::size_t i = 0; i < 9; ++i) phase[i] = 0.7 * static_cast<double>(i) - 1.0;
  auto got = csr_coupling_step(phase, *w);
  ASSERT_TRUE(got);
  for (std::size_t i = 0; i < 9; ++i) {
    double want = 0;
    // The reference is sum over j of W[i][j] * sin(phase[j] - phase[i]) from the dense copy. The
    // CSR sum may differ in rounding, hence the 1e-12 tolerance.
    for (std::size_t j = 0; j < 9; ++j) want += dense[i * 9 + j] * std::sin(phase[j] - phase[i]);
    EXPECT_NEAR((*got)[i], want, 1e-12);
  }
  EXPECT_EQ(err(csr_coupling_step(std::vector<double>(8, 0.0), *w)), "length mismatch: `phase` expected 9, got 8");
  phase[3] = NAN;
  EXPECT_EQ(err(csr_coupling_step(phase, *w)), "non-finite value in `phase` at index 3: NaN");
}

// The reference repeats the single-precision path: float sine and cosine of each phase, and sin(pj
// - pi) formed as ci*sj - si*cj. The weight is coupling_strength / k = 2 / 2 = 1. Terms are summed
// in double and rounded once to float.
TEST(SweepCoupling, SparseKnnStepInFloat32) {
  const std::size_t n = 6, k = 2;
  Seed s(3, 9);
  auto table = build_knn_neighbors(n, k, s);
  ASSERT_TRUE(table);
  std::vector<double> phase{0.1, 1.2, 2.3, 3.4, 4.5, 5.6}, amp(n, 1.0);
  auto got = sparse_knn_coupling_step(phase, amp, *table, 2.0);
  ASSERT_TRUE(got);
  for (std::size_t i = 0; i < n; ++i) {
    float si, ci;
    velk::maths::sincosf(static_cast<float>(phase[i]), &si, &ci);
    const double w = 2.0 / 2.0;
    double acc = 0;
    for (std::size_t m = 0; m < k; ++m) {
      float sj, cj;
      velk::maths::sincosf(static_cast<float>(phase[table->table()[i * k + m]]), &sj, &cj);
      acc += (w * static_cast<double>(ci * sj - si * cj)) * 1.0;
    }
    // Exact comparison, so the expected value goes through the same double-to-float-to-double
    // rounding.
    EXPECT_EQ((*got)[i], static_cast<double>(static_cast<float>(acc) + 0.0f));
  }
  // Amplitudes are validated, not used.
  std::vector<double> other(n, 3.0);
  // Amplitudes of 3 instead of 1 give an identical result.
  EXPECT_EQ(*sparse_knn_coupling_step(phase, other, *table, 2.0), *got);

  EXPECT_EQ(err(sparse_knn_coupling_step({}, {}, *table, 1.0)), "`phase` must not be empty");
  EXPECT_EQ(err(sparse_knn_coupling_step(phase, std::vector<double>(5, 1.0), *table, 1.0)),
            "length mismatch: `amplitude` expected 6, got 5");
  // A population of 7 against a table built for 6 rows is caught by the neighbour table length.
  EXPECT_EQ(err(sparse_knn_coupling_step(std::vector<double>(7, 0.0), std::vector<double>(7, 1.0), *table, 1.0)),
            "length mismatch: `neighbors` expected 7, got 6");
  auto bad = phase;
  bad[2] = INFINITY;
  std::vector<double> nan_amp(n, NAN);
  // Phase finiteness is checked before amplitude: the NaN amplitudes are not reported while phase
  // holds inf.
  EXPECT_EQ(err(sparse_knn_coupling_step(bad, nan_amp, *table, 1.0)), "non-finite value in `phase` at index 2: inf");
  EXPECT_EQ(err(sparse_knn_coupling_step(phase, nan_amp, *table, 1.0)), "non-finite value in `amplitude` at index 0: NaN");
  EXPECT_EQ(err(sparse_knn_coupling_step(phase, amp, *table, NAN)), "non-finite value in `coupling_strength` at index 0: NaN");
  // 1e39 is finite in double but above the largest float, so it fails the f32 range check that
  // runs after the finiteness checks.
  bad[2] = 1e39;
  EXPECT_EQ(err(sparse_knn_coupling_step(bad, amp, *table, 1.0)),
            "`phase` value at index 2 is outside the finite f32 range: 1000000000000000000000000000000000000000");
  // -1e300 likewise fails the f32 range check, printed with all 301 digits.
  EXPECT_EQ(err(sparse_knn_coupling_step(phase, amp, *table, -1e300)),
            "`coupling_strength` value at index 0 is outside the finite f32 range: -1" + std::string(300, '0'));
}

TEST(SweepCoupling, KernelGraphChecks) {
  using U = std::vector<std::uint32_t>;
  auto msg = [](std::size_t n, U p, U i) {
    auto g = kernels::SparseKnnGraph::from_csr(n, std::move(p), std::move(i));
    return g ? std::string("<ok>") : g.error().message();
  };
  // CSR checks, each case failing one step later: empty population, indptr length n + 1, indptr[0]
  // = 0, non-decreasing, indptr[n] equal to the number of indices, then index range.
  EXPECT_EQ(msg(0, {0}, {}), "oscillator population is empty");
  EXPECT_EQ(msg(2, {0, 1}, {1}), "invalid CSR indptr: expected length 3, got 2");
  EXPECT_EQ(msg(2, {1, 1, 1}, {1}), "invalid CSR indptr: indptr[0] must be 0, got 1");
  EXPECT_EQ(msg(2, {0, 2, 1}, {1}), "invalid CSR indptr: indptr must be non-decreasing, got 2 then 1");
  EXPECT_EQ(msg(2, {0, 1, 2}, {1}), "invalid CSR indptr: indptr[n] = 2 does not match indices.len() = 1");
  EXPECT_EQ(msg(2, {0, 1, 2}, {1, 2}), "neighbor index 2 out of range for n = 2");
  // An empty row feels no coupling.
  auto g = kernels::SparseKnnGraph::from_csr(2, U{0, 0, 1}, U{0});
  ASSERT_TRUE(g);
  const std::vector<float> ph{0.5f, 1.0f}, am{1.0f, 2.0f}, fr{3.0f, 4.0f};
  auto d = kernels::sparse_knn_derivatives_cpu(ph, am, fr, *g, {1.0f, 0.5f, 2.0f});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dphase[0], 3.0f);
  EXPECT_EQ(d->damplitude[0], -0.5f);
  EXPECT_EQ(d->dfrequency[0], 0.0f);
  // The first parameter is checked for finiteness and named k in the message.
  auto nk = kernels::sparse_knn_derivatives_cpu(ph, am, fr, *g, {NAN, 0.0f, 0.0f});
  ASSERT_FALSE(nk);
  EXPECT_EQ(nk.error().message(), "non-finite parameter: k = NaN");
}

TEST(SweepGrid, ValidationOrder) {
  const Seed s;
  const std::vector<double> ks{1.0}, ms{0.5};
  // Every argument after the one under test is also invalid (zero steps, NaN dt). A check run out
  // of order would therefore surface a different message.
  auto msg = [&](std::uint64_t n, std::vector<double> k, std::vector<double> m, std::uint64_t steps, double dt) {
    return err(sweep_coupling_params(n, k, m, steps, dt, s));
  };
  EXPECT_EQ(msg(0, {}, {}, 0, NAN), "simulation requires n >= 1, got 0");
  EXPECT_EQ(msg(6, {}, {}, 0, NAN), "`k_values` must not be empty");
  EXPECT_EQ(msg(6, ks, {}, 0, NAN), "`m_values` must not be empty");
  EXPECT_EQ(msg(6, {1.0, -INFINITY}, {2.0}, 0, NAN), "non-finite value in `k_values` at index 1: -inf");
  EXPECT_EQ(msg(6, ks, {0.2, 1.5}, 0, NAN), "invalid `m_values` value 1.5: expected a finite value in [0, 1]");
  EXPECT_EQ(msg(6, ks, ms, 0, NAN), "invalid `n_steps` value 0: expected a positive integer");
  EXPECT_EQ(msg(6, ks, ms, 1, 0.0), "invalid `dt` value 0: expected a finite positive value");
  EXPECT_EQ(msg(6, ks, ms, 1, -INFINITY), "invalid `dt` value -inf: expected a finite positive value");
  // A population too large for this machine is refused before any work.
  EXPECT_THROW((void)sweep_coupling_params(UINT64_MAX, ks, ms, 1, 0.01, s), std::bad_alloc);
}

TEST(SweepGrid, PointMatchesDirectDynamicsAndGridIsKMajor) {
  const Seed seed(11, 4);
  const std::vector<double> ks{-1.0, 0.0, 2.5}, ms{0.0, 0.4};
  auto grid = sweep_coupling_params(17, ks, ms, 7, 0.02, seed);
  ASSERT_TRUE(grid);
  // 3 K values times 2 m values give 6 points, K-major: point p uses ks[p / 2] and ms[p % 2]. For
  // example p = 3 is K = 0.0, m = 0.4.
  ASSERT_EQ(grid->size(), 6u);
  // The seed is taken by const reference and left unchanged. Each point starts from a copy of it,
  // as reproduced below.
  EXPECT_EQ(seed, Seed(11, 4));
  for (std::size_t p = 0; p < 6; ++p) {
    const double K = ks[p / 2], m = ms[p % 2];
    EXPECT_EQ((*grid)[p].K, K);
    EXPECT_EQ((*grid)[p].m, m);
    // The same point by hand: 17 / 3 = 5 oscillators per band.
    const BandParams bp{CouplingMode::sparse_knn(), K, 0.1, 0.01};
    auto pac = PhaseAmplitudeCoupling::make(m);
    auto net = delta_theta_gamma_network(5, 5, 5, bp, bp, bp, *pac, *pac, 0.0, 0.0);
    ASSERT_TRUE(net);
    // Own copy so the by-hand run draws the same initial state the sweep drew for this point.
    Seed own = seed;
    auto state = create_band_state(*net, {{1, 4}, {4, 8}, {30, 50}}, own);
    RK4Integrator rk4;
    auto run = integrate_fixed(rk4, *net, *state, 7, false, 0.02);
    ASSERT_TRUE(run);
    const auto& ph = run->final_state.phase;
    double r[3];
    // Each band's order parameter is taken over its own slice of 5 phases: indices 0-4, 5-9 and
    // 10-14.
    for (int b = 0; b < 3; ++b) r[b] = *velk::metrics::kuramoto_order_parameter(std::span(ph).subspan(b * 5, 5));
    EXPECT_EQ((*grid)[p].r_delta, r[0]);
    EXPECT_EQ((*grid)[p].r_theta, r[1]);
    EXPECT_EQ((*grid)[p].r_gamma, r[2]);
    // A one-point grid (the sequential path) gives the same bits.
    auto single = sweep_coupling_params(17, std::vector<double>{K}, std::vector<double>{m}, 7, 0.02, seed);
    ASSERT_TRUE(single);
    EXPECT_EQ((*single)[0].r_gamma, r[2]);
  }
  // Small populations use two oscillators per band.
  auto tiny = sweep_coupling_params(1, std::vector<double>{1.0}, std::vector<double>{0.1}, 1, 0.01, seed);
  ASSERT_TRUE(tiny);
  for (double x : {(*tiny)[0].r_delta, (*tiny)[0].r_theta, (*tiny)[0].r_gamma}) {
    EXPECT_GE(x, 0.0);
    EXPECT_LE(x, 1.0);
  }
}

TEST(SweepRate, TopkSoftmaxAndModes) {
  using V = std::vector<double>;
  // Keeps the k largest values in place and zeros the rest. On a tie the earlier index wins, so
  // with k = 1 only index 1 of the two 0.9s survives.
  EXPECT_EQ(hard_topk(V{0.5, 0.9, 0.9, 0.1}, 2), (V{0, 0.9, 0.9, 0}));
  EXPECT_EQ(hard_topk(V{0.5, 0.9, 0.9, 0.1}, 1), (V{0, 0.9, 0, 0}));
  // k above the size keeps everything.
  EXPECT_EQ(hard_topk(V{0.5, 0.9}, 5), (V{0.5, 0.9}));
  // +0.0 ranks above -0.0 in the total order.
  const auto z = hard_topk(V{-0.0, 0.0}, 1);
  EXPECT_TRUE(z[0] == 0.0 && !std::signbit(z[1]));
  EXPECT_EQ(hard_topk(V{-0.0, 0.0, -1.0}, 1), (V{0, 0, 0}));
  EXPECT_EQ(hard_topk(V{-2.0, -1.0, -3.0}, 2), (V{-2.0, -1.0, 0}));
  // Against the literal rule on many ties: the first k of a stable sort by descending value.
  std::mt19937_64 gen(5);
  V many(100003);
  // 41 distinct values, multiples of 0.25 from -5 to 5, over 100003 entries, so ties are dense.
  // Two zeros of opposite sign are placed by hand.
  for (double& v : many) v = static_cast<double>(static_cast<int>(gen() % 41) - 20) * 0.25;
  many[17] = -0.0;
  many[4000] = 0.0;
  std::vector<std::size_t> order(many.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Descending by value with +0.0 before -0.0. The stable sort leaves equal values in index order,
  // which is the tie rule hard_topk must match.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return many[a] > many[b] || (many[a] == many[b] && !std::signbit(many[a]) && std::signbit(many[b]));
  });
  for (const std::size_t k : {std::size_t{1}, std::size_t{2500}, std::size_t{50000}, many.size() - 1}) {
    V want(many.size(), 0.0);
    for (std::size_t r = 0; r < k; ++r) want[order[r]] = many[order[r]];
    const V got = hard_topk(many, k);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << k << " " << i;
  }
  EXPECT_TRUE(softmax(V{}, 1.0).empty());
  EXPECT_EQ(softmax(V{3, 3, 3, 3}, 0.5), (V{0.25, 0.25, 0.25, 0.25}));
  // A temperature so small that v / T overflows still selects the maximum, never NaN.
  EXPECT_EQ(softmax(V{1.0, 0.5, 1.0}, 1e-310), (V{0.5, 0.0, 0.5}));
  EXPECT_EQ(softmax(V{-1.0, -2.0}, 1e-310), (V{1.0, 0.0}));

  const V pi(4, M_PI), ones(4, 1.0);
  // Phase pi with unit amplitudes at T = 1 gives four equal inputs, so the soft rate is uniform,
  // 0.25 each.
  EXPECT_EQ(*phase_to_rate(pi, ones, RateMode::Soft, 0.1, 1.0), (V{0.25, 0.25, 0.25, 0.25}));
  const V ph{0.0, 1.0, 2.0, 3.0}, amp{1.0, 2.0, 0.5, -0.0};
  const V hard0 = *phase_to_rate(ph, amp, RateMode::Hard, 0.0, 1.0);
  // Sparsity 0 in hard mode leaves three entries equal to zero (amp[3] is -0.0, which compares
  // equal).
  EXPECT_EQ(std::count(hard0.begin(), hard0.end(), 0.0), 3);
  const V all = *phase_to_rate(ph, amp, RateMode::Hard, 1.0, 1.0);
  // Sparsity 1 keeps every entry at amp * (cos(phase) + 1) * 0.5.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i], (amp[i] * (std::cos(ph[i]) + 1.0)) * 0.5);
  // Near-zero temperature: the blend is the hard selection.
  EXPECT_EQ(*phase_to_rate(ph, amp, RateMode::Annealed, 0.5, 1e-9), *phase_to_rate(ph, amp, RateMode::Hard, 0.5, 1e-9));
  // T = 1: an even blend.
  const V s = *phase_to_rate(ph, amp, RateMode::Soft, 0.5, 1.0), h = *phase_to_rate(ph, amp, RateMode::Hard, 0.5, 1.0);
  const V a = *phase_to_rate(ph, amp, RateMode::Annealed, 0.5, 1.0);
  // At T = 1 the annealed rate equals half the hard rate plus half the soft rate, exactly.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(a[i], h[i] * 0.5 + s[i] * 0.5);
}

TEST(SweepRate, ChecksInOrder) {
  using V = std::vector<double>;
  // The remaining arguments are left invalid (NaN sparsity and temperature, inf amplitudes) so
  // each check shows it runs before them.
  auto msg = [](V p, V a, double sp, double t) { return err(phase_to_rate(p, a, RateMode::Soft, sp, t)); };
  EXPECT_EQ(msg({}, {1}, NAN, NAN), "`phase` must not be empty");
  EXPECT_EQ(msg({1, 2, 3}, {1, 2}, NAN, NAN), "length mismatch: `amplitude` expected 3, got 2");
  EXPECT_EQ(msg({1, NAN}, {INFINITY, 1}, NAN, NAN), "non-finite value in `phase` at index 1: NaN");
  EXPECT_EQ(msg({1, 2}, {-1, INFINITY}, NAN, NAN), "non-finite value in `amplitude` at index 1: inf");
  // A tiny negative amplitude is rejected and printed as a fixed-point decimal with 299 zeros
  // after the point.
  EXPECT_EQ(msg({1, 2}, {1, -1e-300}, NAN, NAN),
            "invalid `amplitude` value -0." + std::string(299, '0') + "1: expected non-negative values");
  EXPECT_EQ(msg({1, 2}, {1, 1}, 1.5, NAN), "invalid `sparsity` value 1.5: expected a finite value in [0, 1]");
  EXPECT_EQ(msg({1, 2}, {1, 1}, 0.5, 0.0), "invalid `temperature` value 0: expected a finite positive value");
  EXPECT_EQ(msg({1, 2}, {1, 1}, 0.5, -1.0), "invalid `temperature` value -1: expected a finite positive value");
}

TEST(SweepMemory, RequireMemory) {
  EXPECT_NO_THROW(require_memory(1000, 8));
  // Both requests exceed any allocation and throw bad_alloc. The first product, max / 2 times 4,
  // overflows size_t; the second, 2^50 times 1024 = 2^60 bytes, does not overflow.
  EXPECT_THROW(require_memory(std::numeric_limits<std::size_t>::max() / 2, 4), std::bad_alloc);
  EXPECT_THROW(require_memory(std::size_t{1} << 50, 1024), std::bad_alloc);
}
