// The interrupt probe and its counter: when a loop asks, what a stop does to the loop's result,
// and that only the thread that made a group asks for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "autodiff/graph.hpp"
#include "autodiff/tensor.hpp"
#include "base/gemm.hpp"
#include "base/interrupt.hpp"
#include "base/ordering.hpp"
#include "base/memory.hpp"
#include "daemon/assignment.hpp"
#include "daemon/mot.hpp"
#include "dynamics/coupling.hpp"
#include "dynamics/integrate.hpp"
#include "dynamics/matfun.hpp"
#include "metrics/chimera.hpp"
#include "metrics/coherence.hpp"
#include "sim/compat.hpp"
#include "sim/y4q1_stats.hpp"
#include "sim/oscillo_compat.hpp"
#include "dynamics/seed.hpp"
#include "dynamics/temporal.hpp"
#include "interrupt_fixtures.hpp"
#include "tensor/cp.hpp"
#include "train/bands.hpp"
#include "train/stats.hpp"

namespace {

using velk::InterruptCounter;
using velk::kInterruptWork;

TEST(InterruptCounter, AsksOncePerBudgetOfWork) {
  CountingProbe probe;
  InterruptCounter c;
  for (std::uint64_t i = 0; i + 1 < kInterruptWork / 1024; ++i) ASSERT_FALSE(c.tick(1024));
  EXPECT_EQ(CountingProbe::asks, 0);
  EXPECT_FALSE(c.tick(1024));  // the budget is reached: the probe is asked and says go on
  EXPECT_EQ(CountingProbe::asks, 1);
  // A step as large as the budget (or beyond it, up to the largest count) asks every time.
  EXPECT_FALSE(c.tick(kInterruptWork));
  EXPECT_FALSE(c.tick(UINT64_MAX));
  EXPECT_FALSE(c.tick(UINT64_MAX));
  EXPECT_EQ(CountingProbe::asks, 4);
  // Steps of no work never ask.
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(c.tick(0));
  EXPECT_EQ(CountingProbe::asks, 4);
}

TEST(InterruptCounter, StopsWhenTheProbeSaysSo) {
  CountingProbe probe(2);
  InterruptCounter c;
  EXPECT_FALSE(c.tick(kInterruptWork));
  EXPECT_TRUE(c.tick(kInterruptWork));
  EXPECT_TRUE(velk::interrupt_requested());
  // Without a probe nothing is ever interrupted.
  const velk::InterruptProbe mine = velk::set_interrupt_probe(nullptr);
  EXPECT_EQ(mine, &CountingProbe::probe);
  EXPECT_FALSE(velk::interrupt_requested());
  InterruptCounter free;
  EXPECT_FALSE(free.tick(UINT64_MAX));
  velk::set_interrupt_probe(mine);
}

TEST(InterruptCounter, PiecesOfStepsEndExactlyAtTheNextAsk) {
  CountingProbe probe;
  for (std::uint64_t work : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{1000}, kInterruptWork - 1,
                             kInterruptWork, kInterruptWork + 1, UINT64_MAX}) {
    InterruptCounter c;
    ASSERT_FALSE(c.tick(777));
    const std::uint64_t steps = c.steps_before_ask(work);
    ASSERT_GE(steps, 1u);
    const int before = CountingProbe::asks;
    if (steps > 1) {
      InterruptCounter shorter = c;
      EXPECT_FALSE(shorter.tick((steps - 1) * work));
      EXPECT_EQ(CountingProbe::asks, before) << work;
    }
    EXPECT_FALSE(c.tick(velk::interrupt_work({steps, work})));
    EXPECT_EQ(CountingProbe::asks, before + 1) << work;
  }
  EXPECT_EQ(InterruptCounter().steps_before_ask(0), kInterruptWork);
  EXPECT_EQ(velk::interrupt_work({1u << 20, 1u << 20, 1u << 20, 1u << 20}), UINT64_MAX);
  EXPECT_EQ(velk::interrupt_work({3, 5, 7}), 105u);
}

TEST(InterruptGroup, OnlyTheOwningThreadAsks) {
  CountingProbe probe(1);
  const velk::InterruptGroup group;
  std::atomic<bool> worker_stopped{false};
  int worker_asks = -1;
  // Before the owner has asked, a counter on another thread goes on and never calls the probe.
  std::thread([&] {
    group.run([&] {
      InterruptCounter c;
      worker_stopped = c.tick(kInterruptWork) || c.tick(kInterruptWork);
      worker_asks = CountingProbe::asks;
    });
  }).join();
  EXPECT_FALSE(worker_stopped);
  EXPECT_EQ(worker_asks, 0);
  EXPECT_FALSE(group.stopped());
  // The owner's counter asks; its stop stops the group, and the other thread's counters see it.
  EXPECT_TRUE(group.run([] { return InterruptCounter().tick(kInterruptWork); }));
  EXPECT_TRUE(group.stopped());
  std::thread([&] { group.run([&] { worker_stopped = InterruptCounter().tick(kInterruptWork); }); }).join();
  EXPECT_TRUE(worker_stopped);
  EXPECT_EQ(CountingProbe::asks, 1);
  // Outside `run` a counter is on its own again.
  CountingProbe quiet;
  EXPECT_FALSE(InterruptCounter().tick(kInterruptWork));
  EXPECT_EQ(CountingProbe::asks, 1);
}

// A counter made for a group belongs to it wherever it is used; a plain counter belongs to the
// group in whose `run` it is first checked.
TEST(InterruptGroup, ACounterBelongsToTheGroupItIsMadeForOrFirstCheckedIn) {
  CountingProbe probe(1);
  const velk::InterruptGroup group;
  InterruptCounter made_for(group);
  bool worker_stopped = true;
  // On another thread, outside any run: it only sees that the group goes on.
  std::thread([&] { worker_stopped = made_for.tick(kInterruptWork); }).join();
  EXPECT_FALSE(worker_stopped);
  EXPECT_EQ(CountingProbe::asks, 0);
  // Made outside, first checked inside a run on the owning thread: it asks and stops the group.
  InterruptCounter outside;
  EXPECT_TRUE(group.run([&] { return outside.tick(kInterruptWork); }));
  EXPECT_TRUE(group.stopped());
  std::thread([&] { worker_stopped = made_for.tick(kInterruptWork); }).join();
  EXPECT_TRUE(worker_stopped);
  EXPECT_EQ(CountingProbe::asks, 1);
}

// A probe the test turns on and off, counting its asks; installed with a period.
struct SwitchProbe {
  static inline std::atomic<bool> stop{false};
  static inline std::atomic<int> asks{0};
  static bool probe() {
    ++asks;
    return stop.load();
  }
  explicit SwitchProbe(std::chrono::nanoseconds period = velk::kInterruptPeriod)
      : previous(velk::set_interrupt_probe(&probe, period)) {
    stop = false;
    asks = 0;
  }
  ~SwitchProbe() { velk::set_interrupt_probe(previous); }
  velk::InterruptProbe previous;
};

// With a period, a counter reads the clock only every kInterruptCheckWork units: a loop of less
// work never asks, the first check asks, and a later check asks once the period has passed since
// the last ask, besides the asks by work.
TEST(InterruptCounter, AsksAtItsFirstCheckAndOnceThePeriodHasPassed) {
  using velk::kInterruptCheckWork;
  {
    // A period no test outlasts: only the first check and the budget of work ask.
    SwitchProbe probe(std::chrono::hours(1));
    InterruptCounter c;
    for (std::uint64_t i = 0; i + 1 < kInterruptCheckWork; ++i) ASSERT_FALSE(c.tick());
    EXPECT_EQ(SwitchProbe::asks, 0);
    EXPECT_FALSE(c.tick());
    EXPECT_EQ(SwitchProbe::asks, 1);
    for (std::uint64_t i = 1; i < kInterruptWork / kInterruptCheckWork; ++i) ASSERT_FALSE(c.tick(kInterruptCheckWork));
    EXPECT_EQ(SwitchProbe::asks, 1);
    EXPECT_FALSE(c.tick(kInterruptCheckWork));
    EXPECT_EQ(SwitchProbe::asks, 2);
  }
  {
    // A period that has passed: the next check asks, and its stop stops the loop; ticks that
    // reach no check do not ask, however long ago the last ask was.
    SwitchProbe probe(std::chrono::milliseconds(1));
    InterruptCounter c;
    EXPECT_FALSE(c.tick(kInterruptCheckWork));
    EXPECT_EQ(SwitchProbe::asks, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(c.tick(kInterruptCheckWork - 1));
    EXPECT_EQ(SwitchProbe::asks, 1);
    SwitchProbe::stop = true;
    EXPECT_TRUE(c.tick(1));
    EXPECT_EQ(SwitchProbe::asks, 2);
  }
}

// With a period, a loop's pieces end at the first check until the counter has measured its rate,
// then where the period will have passed at that rate: never beyond the next ask by work, never
// short of the next check.
TEST(InterruptCounter, PiecesLastAboutAPeriod) {
  using velk::kInterruptCheckWork;
  {
    SwitchProbe probe(std::chrono::hours(1));
    InterruptCounter c;
    EXPECT_EQ(c.steps_before_ask(1), kInterruptCheckWork);
    EXPECT_FALSE(c.tick(kInterruptCheckWork));  // the first check asks: no rate yet
    EXPECT_EQ(c.steps_before_ask(1), kInterruptCheckWork);
    EXPECT_FALSE(c.tick(kInterruptCheckWork));  // a rate at which an hour holds more than the budget
    EXPECT_EQ(c.steps_before_ask(1), kInterruptWork - kInterruptCheckWork);
    EXPECT_EQ(c.steps_before_ask(kInterruptWork), 1u);
    EXPECT_EQ(SwitchProbe::asks, 1);
  }
  {
    // A period always past: every check asks, and every piece ends at the next check.
    SwitchProbe probe(std::chrono::nanoseconds(1));
    InterruptCounter c;
    for (int k = 1; k <= 3; ++k) {
      EXPECT_EQ(c.steps_before_ask(3), kInterruptCheckWork / 3 + 1);
      EXPECT_FALSE(c.tick(velk::interrupt_work({c.steps_before_ask(3), 3})));
      EXPECT_EQ(SwitchProbe::asks, k);
    }
  }
}

// Steps that run until the test opens their gate (globals: an abandoned step outlives its call).
std::atomic<bool> g_gate{false};
std::atomic<int> g_started{0};

int gated_step() {
  ++g_started;
  while (!g_gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

void wait_until_no_step_is_abandoned() {
  while (velk::abandoned_step_bytes() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A step left running by a stop is the only one: the next call that needs a thread waits for it
// (asking the probe meanwhile), and a stop during that wait returns at once without starting
// anything. While it runs, its bytes are counted.
TEST(RunApart, LeavesAtMostOneStepRunning) {
  SwitchProbe probe;
  constexpr std::uint64_t kLong = 16 * kInterruptWork;
  constexpr std::size_t kBytes = std::size_t{3} << 30;
  g_gate = false;
  g_started = 0;
  {
    SwitchProbe::stop = true;
    InterruptCounter stop;
    EXPECT_FALSE(velk::run_apart<int>(kLong, kBytes, stop, gated_step));
    EXPECT_EQ(velk::abandoned_step_bytes(), kBytes);
  }
  // A memory check counts the abandoned step's bytes as taken.
  if (const auto available = velk::available_memory(); available && *available > kBytes) {
    EXPECT_FALSE(velk::fits_in_memory(*available - kBytes / 2, 1));
  }
  {
    // Asked to stop while it waits: nothing starts.
    InterruptCounter stop;
    EXPECT_FALSE(velk::run_apart<int>(kLong, 8, stop, [] { return ++g_started; }));
  }
  while (g_started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(g_started.load(), 1);
  // Not asked to stop: the call waits for the first step, then runs its own.
  SwitchProbe::stop = false;
  SwitchProbe::asks = 0;
  // The gate opens once the call has asked five times while waiting (by a deadline, on a loaded
  // machine: a wait that never asks fails below).
  int started_while_waiting = -1, asks_while_waiting = -1;
  std::thread opener([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (SwitchProbe::asks.load() < 5 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    started_while_waiting = g_started.load();
    asks_while_waiting = SwitchProbe::asks.load();
    g_gate = true;
  });
  InterruptCounter stop;
  const auto second = velk::run_apart<int>(kLong, 8, stop, [] { return 10 + g_started.load(); });
  opener.join();
  EXPECT_EQ(second, 11);
  EXPECT_EQ(started_while_waiting, 1);
  EXPECT_GE(asks_while_waiting, 5);
  EXPECT_EQ(velk::abandoned_step_bytes(), 0u);
  // A step that ends after its call has stopped clears the record.
  g_gate = false;
  SwitchProbe::stop = true;
  EXPECT_FALSE(velk::run_apart<int>(kLong, kBytes, stop, gated_step));
  EXPECT_EQ(velk::abandoned_step_bytes(), kBytes);
  g_gate = true;
  wait_until_no_step_is_abandoned();
}

// A sort or selection that asks leaves its range exactly as the plain algorithm leaves it, short
// (run plain) or long (in pieces; at 64 units a comparison its long partitions go in pieces too):
// elements that compare equal but differ (keys with tags, and −0.0 beside +0.0) come out in the
// same places. A long one asks while it runs, and a stop at its first ask returns at once.
TEST(OrderingAsking, LeavesWhatThePlainAlgorithmLeaves) {
  struct Tagged {
    double key;
    std::uint32_t tag;
    bool operator<(const Tagged& o) const { return key < o.key; }
  };
  auto values = [](std::size_t n, std::uint64_t spread, bool sorted_runs) {
    std::mt19937_64 gen(n + spread);
    std::vector<Tagged> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double key = sorted_runs ? static_cast<double>(i % 4096) : static_cast<double>(gen() % spread) - static_cast<double>(spread / 2);
      v[i] = {key == 0.0 && i % 2 ? -0.0 : key, static_cast<std::uint32_t>(i)};
    }
    return v;
  };
  auto same_bits = [](const std::vector<Tagged>& a, const std::vector<Tagged>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Tagged& x, const Tagged& y) {
             return std::bit_cast<std::uint64_t>(x.key) == std::bit_cast<std::uint64_t>(y.key) && x.tag == y.tag;
           });
  };
  for (const std::size_t n : {std::size_t{1}, std::size_t{17}, std::size_t{1000}, std::size_t{1} << 20}) {
    for (const std::uint64_t spread : {std::uint64_t{3}, std::uint64_t{64}, std::uint64_t{1} << 40}) {
      for (const auto& [runs, per] : {std::pair{false, std::uint64_t{4}}, std::pair{true, std::uint64_t{4}},
                                     std::pair{false, std::uint64_t{64}}, std::pair{true, std::uint64_t{64}}}) {
        const std::vector<Tagged> given = values(n, spread, runs);
        {
          std::vector<Tagged> plain = given, asked = given;
          std::sort(plain.begin(), plain.end());
          CountingProbe probe;
          InterruptCounter stop;
          ASSERT_TRUE(velk::sort_asking(std::span<Tagged>(asked), stop, per));
          EXPECT_TRUE(same_bits(plain, asked)) << n << " " << spread << " " << per;
          if (n > 1000) {
            EXPECT_GT(CountingProbe::asks, 0);
          }
        }
        for (const std::size_t nth : {std::size_t{0}, n / 3, n - 1}) {
          std::vector<Tagged> plain = given, asked = given;
          std::nth_element(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(nth), plain.end());
          CountingProbe probe;
          InterruptCounter stop;
          ASSERT_TRUE(velk::select_asking(std::span<Tagged>(asked), nth, stop, per));
          EXPECT_TRUE(same_bits(plain, asked)) << n << " " << spread << " " << nth << " " << per;
        }
      }
    }
  }
  // An input that drives the partitions to their worst (McIlroy's adversary, played against the
  // plain algorithm): the depth runs out and the heap sort (or heap selection) takes over.
  for (const int select : {0, 1}) {
    const std::size_t n = std::size_t{1} << 18, nth = n / 2;
    std::vector<std::uint32_t> val(n, UINT32_MAX), order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::uint32_t solid = 0;
    std::size_t candidate = n;
    const auto adversary = [&](std::uint32_t x, std::uint32_t y) {
      if (val[x] == UINT32_MAX && val[y] == UINT32_MAX) val[x == candidate ? x : y] = solid++;
      if (val[x] == UINT32_MAX) candidate = x;
      else if (val[y] == UINT32_MAX) candidate = y;
      return val[x] < val[y];
    };
    if (select) std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(nth), order.end(), adversary);
    else std::sort(order.begin(), order.end(), adversary);
    std::vector<Tagged> plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = {static_cast<double>(val[i]), static_cast<std::uint32_t>(i)};
    std::vector<Tagged> asked = plain;
    InterruptCounter stop;
    if (select) {
      std::nth_element(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(nth), plain.end());
      ASSERT_TRUE(velk::select_asking(std::span<Tagged>(asked), nth, stop, 4));
    } else {
      std::sort(plain.begin(), plain.end());
      ASSERT_TRUE(velk::sort_asking(std::span<Tagged>(asked), stop, 4));
    }
    EXPECT_TRUE(same_bits(plain, asked)) << select;
  }
  // Stopped at its first ask, a long sort or selection returns at once.
  std::vector<Tagged> v = values(std::size_t{1} << 22, std::uint64_t{1} << 40, false);
  SwitchProbe probe;
  SwitchProbe::stop = true;
  for (int select = 0; select < 2; ++select) {
    InterruptCounter stop;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(select ? velk::select_asking(std::span<Tagged>(v), v.size() / 2, stop, 4)
                        : velk::sort_asking(std::span<Tagged>(v), stop, 4));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }
  SwitchProbe::stop = false;
}

// Every library's long loop returns its interrupted error, whose text is "interrupted", and
// leaves what it was given as it was.
TEST(InterruptedLoops, ReturnTheirLibrarysInterruptedError) {
  CountingProbe probe(1);

  velk::RK4Integrator rk4;
  const auto model = *velk::KuramotoOscillator::make(8, velk::CouplingMode::mean_field(), 1.0, 0.1, 0.0);
  velk::Seed s(1, 2);
  const auto state = *velk::OscillatorState::create_random(8, s, 0.5, 2.0);
  const auto run = velk::integrate_fixed(rk4, model, state, UINT64_MAX, false, 0.01);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().is_interrupted());
  EXPECT_EQ(run.error().message(), "interrupted");

  velk::Seed init(0, 0);
  const auto net = velk::train::DiscreteDeltaThetaGammaConfig{}.init(init);
  const std::size_t n = net.n_total();
  auto band = net.run(*velk::train::DiscreteBandState::make(velk::ad::Tensor::zeros({2, n}), velk::ad::Tensor::ones({2, n})),
                      0.01, SIZE_MAX);
  ASSERT_FALSE(band);
  EXPECT_EQ(band.error().message(), "interrupted");

  velk::Seed boot(7, 1);
  const std::vector<double> values(1000, 0.5);
  const auto ci = velk::train::bootstrap_ci(values, 1u << 20, boot, 0.05);
  ASSERT_FALSE(ci);
  EXPECT_TRUE(ci.error().is_interrupted());
  EXPECT_EQ(boot.counter(), 7u);  // the seed did not move

  velk::daemon::CostMatrix cost(2000, 2000, 1.0);
  for (std::size_t i = 0; i < cost.data.size(); ++i) cost.data[i] = static_cast<double>((i * 7919) % 1009);
  const auto pairs = velk::daemon::solve_assignment(cost);
  ASSERT_FALSE(pairs);
  EXPECT_EQ(pairs.error().message(), "interrupted");

  // An interrupted update leaves the accumulator as it was.
  velk::daemon::MotAccumulator acc;
  const std::vector<std::uint64_t> one{1};
  ASSERT_TRUE(acc.update(0, one, one, {{0.25}}));
  const auto before = *acc.summary();
  std::vector<std::uint64_t> ids(1500);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i + 2;
  std::vector<std::vector<double>> distances(ids.size(), std::vector<double>(ids.size()));
  for (std::size_t i = 0; i < ids.size(); ++i)
    for (std::size_t j = 0; j < ids.size(); ++j) distances[i][j] = static_cast<double>((i * 31 + j * 17) % 101) / 101.0;
  const auto updated = acc.update(1, ids, ids, distances);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().is_interrupted());
  // Likewise a gated frame (one finite distance per row), read as its finite entries; large
  // enough for its reading to ask.
  std::vector<std::uint64_t> many(3000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i + 2;
  std::vector<std::vector<double>> gated_distances(many.size(), std::vector<double>(many.size(), std::nan("")));
  for (std::size_t i = 0; i < many.size(); ++i) gated_distances[i][i] = 0.25;
  const auto gated = acc.update(1, many, many, gated_distances);
  ASSERT_FALSE(gated);
  EXPECT_TRUE(gated.error().is_interrupted());
  const auto after = *acc.summary();
  EXPECT_EQ(after.num_objects, before.num_objects);
  EXPECT_EQ(after.num_matches, before.num_matches);
  EXPECT_EQ(after.num_misses, before.num_misses);
  EXPECT_EQ(after.motp, before.motp);

  // (Values that keep the fit going: an all-zero tensor fails in its first sweep, before the
  // first ask.)
  velk::Seed rng(0, 0);
  velk::tensor::ArrayD cube = velk::tensor::ArrayD::zeros({64, 64, 64});
  for (double& v : cube.data) v = rng.next_f64();
  const auto cp = velk::tensor::cp_als(cube, 4, rng, 1000, 0.0);
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().message(), "interrupted");
}

// The matrix functions, the metrics and the seeded builders of the dynamics and simulation
// libraries stop inside one call, and a stopped builder leaves its seed where it was.
TEST(InterruptedLoops, StopInsideOneCall) {
  CountingProbe probe(1);
  velk::Matrix a = velk::Matrix::identity(256);
  for (double& v : a.data) v = v * 0.5 + 1e-3;
  const auto e = velk::matrix_exp(a);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is_interrupted());
  const auto solved = velk::lu_solve(a, velk::Matrix::identity(256));
  ASSERT_FALSE(solved);
  EXPECT_TRUE(solved.error().is_interrupted());

  std::vector<double> phase(4096);
  for (std::size_t i = 0; i < phase.size(); ++i) phase[i] = 0.37 * static_cast<double>(i);
  const auto si = velk::metrics::strength_of_incoherence(phase, 4096);
  ASSERT_FALSE(si);
  EXPECT_EQ(si.error().message(), "interrupted");
  const auto knn = velk::metrics::build_phase_knn(phase, 4095);
  ASSERT_FALSE(knn);
  EXPECT_TRUE(knn.error().is_interrupted());

  velk::Seed seed(3, 4);
  const auto st = velk::OscillatorState::create_random(std::size_t{1} << 24, seed, 0.5, 2.0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_interrupted());
  EXPECT_EQ(seed.counter(), 3u);
  const auto table = velk::sim::build_knn_neighbors(1u << 16, 256, seed);
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().is_interrupted());
  EXPECT_EQ(seed.counter(), 3u);
}

// The phase order of the neighbour index is sorted in pieces that ask the probe: a stop at any
// of its asks ends the call, and otherwise the order is the stable sort's (IEEE total order, ties
// by index) whatever the size, the ties and the number of workers.
TEST(InterruptedLoops, PhaseOrderSortStopsAtEveryAskAndKeepsTheStableOrder) {
  auto before = [](double x, double y) { return x < y || (x == y && std::signbit(x) && !std::signbit(y)); };
  std::mt19937_64 gen(11);
  for (const std::size_t n : {std::size_t{4096}, std::size_t{5000}, std::size_t{70001}, std::size_t{1} << 21}) {
    SCOPED_TRACE(n);
    std::vector<double> phase(n);
    // Few distinct values, both zeros and negative phases: long runs of ties.
    for (double& p : phase) p = static_cast<double>(static_cast<int>(gen() % 2001) - 1000) * 0.003;
    phase[n / 3] = -0.0;
    phase[n / 2] = 0.0;
    std::vector<std::size_t> want(n);
    std::iota(want.begin(), want.end(), std::size_t{0});
    std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) { return before(phase[a], phase[b]); });

    int asks = 0;
    {
      CountingProbe never;
      const auto got = velk::build_phase_knn_order(phase, 1);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
      asks = CountingProbe::asks;
    }
    std::vector<std::size_t> one_worker;
    tbb::task_arena(1).execute([&] { one_worker = *velk::build_phase_knn_order(phase, 1); });
    EXPECT_EQ(one_worker, want);
    if (n < (std::size_t{1} << 21)) continue;
    // The large case asks while its runs are sorted and while they are merged; each ask stops it.
    ASSERT_GT(asks, 3);
    for (int fire = 1; fire <= asks; ++fire) {
      CountingProbe probe(fire);
      const auto stopped = velk::build_phase_knn_order(phase, 1);
      ASSERT_FALSE(stopped) << fire;
      EXPECT_TRUE(stopped.error().is_interrupted());
    }
    // A scratch whose sort was stopped serves the next build unchanged.
    velk::KnnScratch scratch;
    {
      CountingProbe probe(asks);
      ASSERT_FALSE(velk::build_phase_knn_table(phase, 1, scratch));
    }
    ASSERT_TRUE(velk::build_phase_knn_table(phase, 1, scratch));
    EXPECT_EQ(scratch.sorted, want);
  }
}

// The exponential's products run in blocks of rows between asks of the probe: a block of rows
// of the shared product gives the bits of the same rows of the whole product.
TEST(InterruptedLoops, RowBlocksOfAProductChangeNoBits) {
  const std::size_t n = 300;
  std::vector<double> a(n * n), b(n * n), whole(n * n), blocks(n * n);
  velk::Seed s(1, 1);
  for (double& v : a) v = s.next_f64() - 0.5;
  for (double& v : b) v = s.next_f64() - 0.5;
  velk::gemm(n, n, n, velk::rows_of(a.data(), n), velk::rows_of(b.data(), n), whole.data(), n);
  for (std::size_t i0 = 0; i0 < n; i0 += 93) {
    const std::size_t rows = std::min<std::size_t>(93, n - i0);
    velk::gemm(rows, n, n, velk::rows_of(a.data() + i0 * n, n), velk::rows_of(b.data(), n), blocks.data() + i0 * n, n);
  }
  EXPECT_EQ(whole, blocks);
}

// A product cut into pieces between asks (rows, then columns, then runs of the inner index that
// continue the chains in the output) keeps the bits of the whole product, with a plain or a
// packed right operand; an unfolding read in place, one block of the tensor per run of columns,
// keeps them too.
TEST(InterruptedLoops, PiecesOfAProductChangeNoBits) {
  struct Case {
    std::size_t m, n, k;
    std::uint64_t piece;
  };
  velk::Seed s(2, 3);
  // (The last two: more columns than a panel holds, more rows than one block of a piece.)
  const std::vector<Case> cases = {{300, 40, 50, 30000},  {3, 700, 90, 5000},  {7, 3, 5000, 9000},
                                   {130, 150, 600, 200000}, {1, 1, 4000, 300}, {65, 70, 257, 1},
                                   {20, 4500, 300, 100000}, {3100, 64, 300, 30000000}};
  for (const Case& c : cases) {
    std::vector<double> a(c.m * c.k), b(c.k * c.n), whole(c.m * c.n, 0.5), pieces(c.m * c.n, 0.5);
    for (double& v : a) v = s.next_f64() - 0.5;
    for (double& v : b) v = s.next_f64() - 0.5;
    CountingProbe probe;
    for (bool accumulate : {false, true}) {
      velk::gemm(c.m, c.n, c.k, velk::rows_of(a.data(), c.k), velk::transposed(b.data(), c.k), whole.data(), c.n,
                 accumulate);
      InterruptCounter stop;
      ASSERT_TRUE(velk::gemm_asking(stop, c.m, c.n, c.k, velk::rows_of(a.data(), c.k), velk::transposed(b.data(), c.k),
                                    pieces.data(), c.n, accumulate, c.piece));
      EXPECT_EQ(whole, pieces) << c.m << "x" << c.n << "x" << c.k;
      const velk::GemmPackedB packed = velk::gemm_pack_b(c.k, c.n, velk::transposed(b.data(), c.k));
      std::fill(pieces.begin(), pieces.end(), 0.5);
      if (accumulate) velk::gemm(c.m, c.n, c.k, velk::rows_of(a.data(), c.k), velk::transposed(b.data(), c.k),
                                 pieces.data(), c.n, false);
      ASSERT_TRUE(velk::gemm_asking(stop, c.m, velk::rows_of(a.data(), c.k), packed, pieces.data(), c.n, accumulate,
                                    c.piece));
      EXPECT_EQ(whole, pieces) << "packed " << c.m << "x" << c.n << "x" << c.k;
    }
  }

  // The mode-1 unfolding of a [5, 6, 7] tensor times a [35, 3] matrix: from the unfolding, and
  // as five runs of seven columns read from the tensor.
  const std::size_t before = 5, size = 6, after = 7, rank = 3;
  std::vector<double> x(before * size * after), k(before * after * rank), unfolded(size * before * after);
  for (double& v : x) v = s.next_f64() - 0.5;
  for (double& v : k) v = s.next_f64() - 0.5;
  for (std::size_t a = 0; a < before; ++a)
    for (std::size_t i = 0; i < size; ++i)
      for (std::size_t b = 0; b < after; ++b) unfolded[i * before * after + a * after + b] = x[(a * size + i) * after + b];
  std::vector<double> whole(size * rank), runs(size * rank);
  velk::gemm(size, rank, before * after, velk::rows_of(unfolded.data(), before * after), velk::rows_of(k.data(), rank),
             whole.data(), rank);
  for (std::size_t a = 0; a < before; ++a)
    velk::gemm(size, rank, after, velk::rows_of(x.data() + a * size * after, after),
               velk::rows_of(k.data() + a * after * rank, rank), runs.data(), rank, a > 0);
  EXPECT_EQ(whole, runs);
}

// A product in pieces stops at the ask that says stop, and the tensor decomposition, its
// reconstruction, the inversion, the cosine kernel and the state's sanitising stop inside one
// call: a single sweep or pass, which asked only once before.
TEST(InterruptedLoops, StopInsideOneSweepOrPass) {
  {
    CountingProbe probe(2);
    std::vector<double> a(64 * 4096, 0.25), b(4096 * 64, 0.5), c(64 * 64);
    InterruptCounter stop;
    EXPECT_FALSE(velk::gemm_asking(stop, 64, 64, 4096, velk::rows_of(a.data(), 4096), velk::rows_of(b.data(), 64),
                                   c.data(), 64, false, 1 << 16));
    EXPECT_EQ(CountingProbe::asks, 2);
  }
  namespace t = velk::tensor;
  t::ArrayD x = t::ArrayD::zeros({64, 64, 64});
  velk::Seed fill(5, 5);
  for (double& v : x.data) v = fill.next_f64();
  {
    CountingProbe probe(3);
    velk::Seed rng(0, 0);
    const auto one_sweep = t::cp_als(x, 40, rng, 1, 0.0);
    ASSERT_FALSE(one_sweep);
    EXPECT_TRUE(one_sweep.error().is_interrupted());
    EXPECT_EQ(CountingProbe::asks, 3);
  }
  std::vector<t::Matrix> factors;
  for (std::size_t n = 0; n < 3; ++n) {
    t::Matrix f = t::Matrix::zeros(200, 64);
    for (double& v : f.data) v = fill.next_f64();
    factors.push_back(std::move(f));
  }
  const std::vector<double> weights(64, 1.0);
  {
    CountingProbe probe(2);
    const auto rebuilt = t::reconstruct_weighted(weights, factors, {200, 200, 200});
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().message(), "interrupted");
  }
  {
    CountingProbe probe(1);
    t::Matrix v = t::Matrix::zeros(300, 300);
    for (std::size_t i = 0; i < 300; ++i) v(i, i) = 2.0;
    InterruptCounter stop;
    const auto inverse = t::invert_matrix(v, &stop);
    ASSERT_FALSE(inverse);
    EXPECT_TRUE(inverse.error().is_interrupted());
    EXPECT_TRUE(t::invert_matrix(v).has_value());  // without a counter it never asks
  }
  {
    CountingProbe probe(1);
    const auto row = velk::sim::cosine_coupling_kernel(1000, std::size_t{1} << 21, 0.5);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message(), "interrupted");
    const std::size_t n = std::size_t{1} << 23;
    const auto st = velk::OscillatorState::make(std::vector<double>(n, 7.0), std::vector<double>(n, 1.0),
                                                std::vector<double>(n, 1.0));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is_interrupted());
    const std::vector<double> phases(std::size_t{1} << 17, 0.5);
    const auto blended = velk::ComplexPhasorBlender::make(0.5)->blend(phases, phases);
    ASSERT_FALSE(blended);
    EXPECT_EQ(blended.error().message(), "interrupted");
  }
}

// The polynomial fit asks through its sums, its elimination and its back substitution: a stop at
// its last asks (in the elimination) ends it, and otherwise the coefficients are those of a fit
// that never asks.
TEST(InterruptedLoops, PolyfitStopsAtItsLastAsks) {
  const std::size_t n = 400;
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = -1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(n - 1);
    y[i] = std::cos(3.0 * x[i]);
  }
  const auto unasked = velk::sim::polyfit(x, y, n - 1);
  ASSERT_TRUE(unasked);
  int asks = 0;
  {
    CountingProbe never;
    const auto asked = velk::sim::polyfit(x, y, n - 1);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, *unasked);
    asks = CountingProbe::asks;
  }
  ASSERT_GT(asks, 2);
  for (int fire : {1, asks - 1, asks}) {
    CountingProbe probe(fire);
    const auto stopped = velk::sim::polyfit(x, y, n - 1);
    ASSERT_FALSE(stopped) << fire;
    EXPECT_EQ(stopped.error().message(), "interrupted");
  }
}

// The identity assignment of a summary asks by the work of all its blocks' solves together: many
// blocks, each far below a budget of work, still stop it.
TEST(InterruptedLoops, SummaryOfManySmallBlocksStops) {
  velk::daemon::MotAccumulator acc;
  std::mt19937_64 gen(5);
  const std::size_t k = 60;
  std::uint64_t frame = 0;
  for (std::size_t b = 0; b < 300; ++b) {
    std::vector<std::uint64_t> ids(k);
    for (std::size_t i = 0; i < k; ++i) ids[i] = b * k + i;
    for (int r = 0; r < 4; ++r) {
      std::vector<std::vector<double>> d(k, std::vector<double>(k, std::nan("")));
      for (auto& row : d)
        for (double& v : row)
          if (gen() % 2) v = static_cast<double>(gen() % 1000) / 1000.0;
      ASSERT_TRUE(acc.update(frame++, ids, ids, d));
    }
  }
  const auto unasked = acc.summary();
  ASSERT_TRUE(unasked);
  int asks = 0;
  {
    CountingProbe never;
    const auto asked = acc.summary();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->idf1, unasked->idf1);
    asks = CountingProbe::asks;
  }
  ASSERT_GT(asks, 0);
  CountingProbe probe(asks);
  const auto stopped = acc.summary();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_interrupted());
}

// The bootstraps ask while they order their means (a sort, a selection) as well as while they
// resample: a stop at the last ask, in the ordering, ends the call, and the seed stays put. One
// value needs no resampling (the means are all that value), only the ordering.
TEST(InterruptedLoops, BootstrapsStopWhileOrderingTheirMeans) {
  const std::uint64_t resamples = std::uint64_t{1} << 21;
  for (const std::vector<double>& values : {std::vector<double>{2.5}, std::vector<double>{1.0, 2.0, 3.5}}) {
    auto train_ci = [&](velk::Seed& s) { return velk::train::bootstrap_ci(values, resamples, s, 0.05); };
    auto sim_ci = [&] { return velk::sim::bootstrap_ci(values, resamples, 0.05, 7); };
    int train_asks = 0, sim_asks = 0;
    {
      CountingProbe never;
      velk::Seed s(7, 1);
      ASSERT_TRUE(train_ci(s));
      train_asks = std::exchange(CountingProbe::asks, 0);
      ASSERT_TRUE(sim_ci());
      sim_asks = CountingProbe::asks;
    }
    ASSERT_GT(train_asks, 1);
    ASSERT_GT(sim_asks, 1);
    {
      CountingProbe probe(train_asks);
      velk::Seed s(7, 1);
      const auto ci = train_ci(s);
      ASSERT_FALSE(ci);
      EXPECT_TRUE(ci.error().is_interrupted());
      EXPECT_EQ(s.counter(), 7u);
    }
    CountingProbe probe(sim_asks);
    const auto ci = sim_ci();
    ASSERT_FALSE(ci);
    EXPECT_EQ(ci.error().message(), "interrupted");
  }
}

// Counting a state's bands sorts a copy of its labels, asking as it compares.
TEST(InterruptedLoops, BandCountStops) {
  const std::size_t n = std::size_t{1} << 21;
  std::vector<std::uint32_t> labels(n);
  std::mt19937 gen(3);
  for (auto& l : labels) l = static_cast<std::uint32_t>(gen() % 1000);
  const auto st = velk::OscillatorState::make(std::vector<double>(n, 0.5), std::vector<double>(n, 1.0),
                                              std::vector<double>(n, 1.0), labels);
  ASSERT_TRUE(st);
  {
    CountingProbe never;
    EXPECT_EQ(st->n_bands(), 1000u);
    ASSERT_GT(CountingProbe::asks, 0);
  }
  CountingProbe probe(1);
  const auto bands = st->n_bands();
  ASSERT_FALSE(bands);
  EXPECT_TRUE(bands.error().is_interrupted());
}

// An update stages what its frame adds (new ids' entries and indices, room in its arrays, merged
// pair rows) between asks and then commits: stopped at any ask it either changes nothing or, at
// the asks after its commit, completes; and the updates that follow give the figures of a stream
// that was never stopped. The tries alternate between the frame and the frame with its rows in
// another order (the new ids staged in another order), so that a retry does not stage as the
// stopped try did. Frames of many new objects, then of many new hypotheses, then old objects in
// reverse order with new ones (some listed twice), then a small dense frame, then long pair rows
// and a frame that looks them up.
TEST(InterruptedLoops, MotUpdatesStoppedAtAnyAskLeaveNoTrace) {
  const double nan = std::nan("");
  const std::size_t many = 150000, few = 16;
  struct Frame {
    std::vector<std::uint64_t> objs, hyps;
    std::vector<double> d;  // row-major
  };
  // Row i finite at column (i * 7) % m, and every third row at column i % m too.
  auto gated = [&](std::vector<std::uint64_t> objs, std::vector<std::uint64_t> hyps) {
    Frame f{std::move(objs), std::move(hyps), {}};
    const std::size_t n = f.objs.size(), m = f.hyps.size();
    f.d.assign(n * m, nan);
    for (std::size_t i = 0; i < n; ++i) {
      f.d[i * m + (i * 7) % m] = static_cast<double>(i % 13) / 16.0;
      if (i % 3 == 0) f.d[i * m + i % m] = static_cast<double>(i % 5) / 8.0;
    }
    return f;
  };
  auto range = [](std::uint64_t from, std::size_t count) {
    std::vector<std::uint64_t> v(count);
    std::iota(v.begin(), v.end(), from);
    return v;
  };
  // The frame with its rows (objects) or, when it has few, its columns (hypotheses) rotated.
  auto rotated = [](const Frame& f) {
    Frame r = f;
    const std::size_t n = f.objs.size(), m = f.hyps.size();
    if (n >= m) {
      std::rotate(r.objs.begin(), r.objs.begin() + n / 3, r.objs.end());
      std::rotate(r.d.begin(), r.d.begin() + (n / 3) * m, r.d.end());
    } else {
      std::rotate(r.hyps.begin(), r.hyps.begin() + m / 3, r.hyps.end());
      for (std::size_t i = 0; i < n; ++i)
        std::rotate(r.d.begin() + i * m, r.d.begin() + i * m + m / 3, r.d.begin() + (i + 1) * m);
    }
    return r;
  };
  std::vector<Frame> frames;
  frames.push_back(gated(range(1, many), range(1, few)));
  frames.push_back(gated(range(1, few), range(100, many)));
  std::vector<std::uint64_t> back = range(1, many);
  std::reverse(back.begin(), back.end());
  const std::vector<std::uint64_t> more = range(10 * many, many / 3);
  back.insert(back.end(), more.begin(), more.end());
  for (std::size_t i = 0; i < back.size(); i += 997) back[i] = back[i / 2];  // listed twice
  frames.push_back(gated(back, range(100, few)));
  Frame dense{range(1, 40), range(100, 40), std::vector<double>(1600)};
  for (std::size_t e = 0; e < dense.d.size(); ++e) dense.d[e] = static_cast<double>((e * 31) % 17) / 17.0;
  frames.push_back(dense);
  // Two new objects paired with a million new hypotheses each (a block of pairs of their own), then
  // with a few of them and two new ones: their long rows get an index, built between asks, and new
  // pairs.
  const std::size_t wide = 1000000;
  Frame long_rows{range(30 * many, 2), range(10 * many, wide), std::vector<double>(2 * wide)};
  for (std::size_t e = 0; e < long_rows.d.size(); ++e) long_rows.d[e] = static_cast<double>(e % 7) / 8.0;
  frames.push_back(long_rows);
  Frame looked_up{range(30 * many, 2), {10 * many + 5, 10 * many + wide - 1, 20 * many, 20 * many + 1},
                  std::vector<double>(8, nan)};
  for (std::size_t e : {0, 2, 5, 7}) looked_up.d[e] = 0.25;
  frames.push_back(looked_up);

  auto figures = [](const velk::daemon::MotAccumulator& acc) {
    const auto s = *acc.summary();
    return std::make_tuple(std::bit_cast<std::uint64_t>(s.mota), std::bit_cast<std::uint64_t>(s.motp),
                           std::bit_cast<std::uint64_t>(s.idf1), s.num_matches, s.num_switches, s.num_misses,
                           s.num_false_positives, s.num_objects);
  };
  auto update = [](velk::daemon::MotAccumulator& acc, std::uint64_t id, const Frame& fr) {
    std::vector<const double*> rows(fr.objs.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = fr.d.data() + i * fr.hyps.size();
    return acc.update(id, fr.objs, fr.hyps, rows, fr.hyps.size());
  };
  velk::daemon::MotAccumulator never_stopped, stopped;
  // (The frame of long rows only leads up to the frame that looks them up: it is taken whole.)
  const std::size_t taken_whole = frames.size() - 2;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const Frame variants[] = {frames[f], rotated(frames[f])};
    const auto before = figures(stopped);
    int tries = 0;
    for (int fire = f == taken_whole ? 0 : 1;; ++fire) {
      const Frame& fr = variants[fire % 2];
      const auto r = [&] {
        CountingProbe probe(fire);
        return update(stopped, f, fr);
      }();
      if (r) {
        ASSERT_TRUE(update(never_stopped, f, fr));
        break;
      }
      ASSERT_TRUE(r.error().is_interrupted());
      ASSERT_EQ(figures(stopped), before) << "frame " << f << " stopped at ask " << fire;
      ++tries;
    }
    // The large frames stop more than once, the first and third many times.
    EXPECT_GE(tries, (std::array{4, 1, 4, 0, 0, 1})[f]) << "frame " << f;
    ASSERT_EQ(figures(stopped), figures(never_stopped)) << "frame " << f;
  }
}

// The caller's code may run at an ask (a signal handler) and move a frame's rows away (resize
// the array they lie in, freeing them). The update checks the rows before each piece it reads, so
// it either fails on that check, changing nothing, or, moved after its last read, completes with
// the figures of the frame as given. Moved at each ask in turn; moving overwrites the rows (and
// poisons them for the address sanitizer), so a read after the move would change the figures or
// be reported. A gated frame (read for its finite entries) and a dense one (copied), each read
// across an ask.
TEST(InterruptedLoops, MotRowsMovedAtAnAskAreNotReadAgain) {
  struct Moved {};
  static std::vector<double>* buffer = nullptr;
  static int asks = 0, move_at = 0;
  static bool moved = false;
  struct MovingProbe {
    static bool probe() {
      if (++asks == move_at) {
        moved = true;
        std::fill(buffer->begin(), buffer->end(), 0.75);
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(buffer->data(), buffer->size() * sizeof(double));
#endif
      }
      return false;
    }
    static void check(const void*) {
      if (moved) throw Moved{};
    }
  };
  const double nan = std::nan("");
  struct Frame {
    std::size_t n, m;
    std::vector<double> d;
  };
  std::vector<Frame> frames;
  {
    Frame gated{1500, 1500, std::vector<double>(1500 * 1500, nan)};
    for (std::size_t i = 0; i < gated.n; ++i) gated.d[i * gated.m + (i * 7) % gated.m] = static_cast<double>(i % 9) / 8.0;
    frames.push_back(std::move(gated));
    Frame dense{20000, 50, std::vector<double>(20000 * 50)};
    for (std::size_t e = 0; e < dense.d.size(); ++e) dense.d[e] = static_cast<double>((e * 31) % 17) / 17.0;
    frames.push_back(std::move(dense));
  }
  auto figures = [](const velk::daemon::MotAccumulator& acc) {
    const auto s = *acc.summary();
    return std::make_tuple(std::bit_cast<std::uint64_t>(s.mota), std::bit_cast<std::uint64_t>(s.motp),
                           std::bit_cast<std::uint64_t>(s.idf1), s.num_matches, s.num_switches, s.num_misses,
                           s.num_false_positives, s.num_objects);
  };
  for (Frame& fr : frames) {
    std::vector<std::uint64_t> objs(fr.n), hyps(fr.m);
    std::iota(objs.begin(), objs.end(), 0);
    std::iota(hyps.begin(), hyps.end(), 1000000);
    const std::vector<double> original = fr.d;
    std::vector<const double*> rows(fr.n);
    for (std::size_t i = 0; i < fr.n; ++i) rows[i] = fr.d.data() + i * fr.m;
    velk::daemon::MotAccumulator reference, empty;
    ASSERT_TRUE(reference.update(0, objs, hyps, rows, fr.m));
    int refused = 0, completed = 0;
    for (move_at = 1;; ++move_at) {
      velk::daemon::MotAccumulator acc;
      buffer = &fr.d;
      asks = 0;
      moved = false;
      bool threw = false;
      {
        // Asked at every check of the counters (every velk::kInterruptCheckWork units).
        const auto previous = velk::set_interrupt_probe(&MovingProbe::probe, std::chrono::nanoseconds(1));
        try {
          ASSERT_TRUE(acc.update(0, objs, hyps, rows, fr.m, &MovingProbe::check, nullptr));
        } catch (const Moved&) {
          threw = true;
        }
        velk::set_interrupt_probe(previous, std::chrono::nanoseconds::zero());
      }
#if defined(__SANITIZE_ADDRESS__)
      ASAN_UNPOISON_MEMORY_REGION(fr.d.data(), fr.d.size() * sizeof(double));
#endif
      fr.d = original;
      moved = false;
      if (threw) {
        ++refused;
        ASSERT_EQ(figures(acc), figures(empty)) << "moved at ask " << move_at;
        // And the accumulator takes the frame afterwards as it would have.
        ASSERT_TRUE(acc.update(0, objs, hyps, rows, fr.m, &MovingProbe::check, nullptr));
      } else {
        ++completed;
      }
      ASSERT_EQ(figures(acc), figures(reference)) << "moved at ask " << move_at;
      // The asks after the first two that came after the last read are alike; with fewer asks
      // the rows were never moved.
      if (completed == 2 || asks < move_at) break;
    }
    EXPECT_GE(refused, 1);
    EXPECT_GE(completed, 2);
  }
}

// A teardown asks the probe as it drops: when it says stop, or while an exception unwinds, the
// rest goes on on a thread of its own and the destructor returns; else everything is dropped in
// place. Bulks of saved values of a million items, each item noting the thread that drops it.
struct DroppedItem {
  static inline std::atomic<std::size_t> here{0}, apart{0};
  static inline std::thread::id caller;
  ~DroppedItem() { (std::this_thread::get_id() == caller ? here : apart).fetch_add(1); }
};

TEST(InterruptedLoops, TeardownHandsTheRestOnWhenStoppedOrUnwinding) {
  const std::size_t n = std::size_t{1} << 20;
  DroppedItem::caller = std::this_thread::get_id();
  auto dropped = [&] { return DroppedItem::here.load() + DroppedItem::apart.load(); };
  auto reset = [] { DroppedItem::here = DroppedItem::apart = 0; };
  {
    CountingProbe never;
    { auto saved = velk::ad::make_saved<DroppedItem>(n); }
    EXPECT_EQ(DroppedItem::here.load(), n);
    EXPECT_GT(CountingProbe::asks, 1);
  }
  reset();
  {
    CountingProbe probe(1);
    { auto saved = velk::ad::make_saved<DroppedItem>(n); }
    EXPECT_EQ(CountingProbe::asks, 1);
    EXPECT_LT(DroppedItem::here.load(), n / 4);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (dropped() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(dropped(), n);
  EXPECT_GT(DroppedItem::apart.load(), n / 2);
  reset();
  try {
    auto saved = velk::ad::make_saved<DroppedItem>(n);
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_LT(DroppedItem::here.load(), n / 4);
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (dropped() < n && std::chrono::steady_clock::now() < again) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(dropped(), n);
}

}  // namespace
