// The assignment solver against brute force, its tie rules and its behaviour on forbidden and
// huge costs; the significance helpers against the standard library.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include <tbb/task_arena.h>

#include "base/maths.hpp"
#include "daemon/assignment.hpp"
#include "daemon/mot.hpp"
#include "interrupt_fixtures.hpp"
#include "train/stats.hpp"

namespace {

using velk::daemon::Assignment;
using velk::daemon::CostMatrix;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The solver's pairs (no interrupt probe is installed here).
Assignment solved(const CostMatrix& c) { return *velk::daemon::solve_assignment(c); }

CostMatrix matrix(std::vector<std::vector<double>> rows) {
  CostMatrix c(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (std::size_t i = 0; i < c.rows; ++i)
    for (std::size_t j = 0; j < c.cols; ++j) c.at(i, j) = rows[i][j];
  return c;
}

// The best (most pairs, then least cost) assignment without forbidden pairs, by enumeration.
std::pair<std::size_t, double> brute_force(const CostMatrix& c) {
  const bool wide = c.cols >= c.rows;
  const std::size_t small = wide ? c.rows : c.cols, big = wide ? c.cols : c.rows;
  std::vector<std::size_t> perm(big);
  std::iota(perm.begin(), perm.end(), 0);
  std::pair<std::size_t, double> best{0, 0.0};
  do {
    std::size_t pairs = 0;
    double total = 0.0;
    for (std::size_t k = 0; k < small; ++k) {
      const double x = wide ? c.at(k, perm[k]) : c.at(perm[k], k);
      if (std::isfinite(x)) {
        ++pairs;
        total += x;
      }
    }
    if (pairs > best.first || (pairs == best.first && total < best.second)) best = {pairs, total};
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

TEST(Assignment, MatchesBruteForceWithForbiddenPairs) {
  std::mt19937_64 g(42);
  std::uniform_real_distribution<double> u(-5.0, 5.0), p(0.0, 1.0);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 1 + g() % 6, m = 1 + g() % 6;
    const double forbid = (trial % 4) * 0.25;
    CostMatrix c(n, m);
    for (double& x : c.data) x = p(g) < forbid ? (g() % 2 ? kNaN : kInf) : u(g);
    const Assignment a = solved(c);
    const auto [pairs, total] = brute_force(c);
    ASSERT_EQ(a.size(), pairs) << "trial " << trial;
    double sum = 0.0;
    std::vector<char> rows(n), cols(m);
    for (const auto& [i, j] : a) {
      ASSERT_TRUE(std::isfinite(c.at(i, j)));
      ASSERT_FALSE(rows[i]++);
      ASSERT_FALSE(cols[j]++);
      sum += c.at(i, j);
    }
    EXPECT_NEAR(sum, total, 1e-9) << "trial " << trial;
  }
}

// A plain transcription of the Hungarian solver, step by step: every step scans all columns, and
// the deltas go into the potentials and the minima in place. The oracle for the pairs, ties
// included. A search that finds no column at a finite reduced cost (where the plain steps would go
// on forever) leaves its row unassigned; `ended` (when given) is cleared then.
Assignment reference_hungarian(const CostMatrix& cost, bool* ended = nullptr) {
  const std::size_t n = cost.rows, m = cost.cols;
  std::vector<double> u(n + 1, 0.0), v(m + 1, 0.0), minv(m + 1);
  std::vector<std::size_t> p(m + 1, 0), way(m + 1, 0);
  std::vector<char> used(m + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    bool found = true;
    do {
      used[j0] = 1;
      const std::size_t i0 = p[j0];
      double delta = kInf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const double cur = (cost.at(i0 - 1, j - 1) - u[i0]) - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      if (j1 == 0) {
        found = false;
        if (ended) *ended = false;
        break;
      }
      for (std::size_t j = 0; j <= m; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    if (!found) continue;
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  Assignment out;
  for (std::size_t j = 1; j <= m; ++j)
    if (p[j] != 0) out.emplace_back(p[j] - 1, j - 1);
  return out;
}

TEST(Assignment, EveryFormReturnsTheReferencePairs) {
  // Matrices shaped like the rest of a tracking frame (whole rows and columns of one large cost,
  // the forbidden pairs of solve_assignment), with heavy ties and signed zeros, on every
  // instruction-set form: the same pairs as the reference, in the same order.
  std::mt19937_64 g(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double values[] = {0.0, -0.0, 1.0, 2.0, 0.5};
  std::vector<std::pair<CostMatrix, Assignment>> cases;
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 1 + g() % (trial % 10 == 0 ? 200 : 24);
    const std::size_t m = n + g() % (trial % 10 == 0 ? 60 : 8);
    const double frac = u(g), big = 2.0 * static_cast<double>(n) * 3.0 + 1.0;
    std::vector<char> row_out(n), col_out(m);
    for (auto& x : row_out) x = u(g) < frac;
    for (auto& x : col_out) x = u(g) < frac;
    CostMatrix c(n, m);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < m; ++j) {
        const double x = trial % 3 == 0 ? u(g) : trial % 3 == 1 ? values[g() % 5] : static_cast<double>(g() % 3);
        c.at(i, j) = row_out[i] || col_out[j] || u(g) < 0.1 ? big : x;
      }
    cases.emplace_back(c, reference_hungarian(c));
  }
  for (auto form : {velk::maths::Form::scalar, velk::maths::Form::avx2, velk::maths::Form::avx512}) {
    if (!velk::maths::force_form(form)) continue;
    for (std::size_t k = 0; k < cases.size(); ++k)
      ASSERT_EQ(*velk::daemon::hungarian(cases[k].first), cases[k].second)
          << velk::maths::form_name(form) << " case " << k;
  }
  velk::maths::reset_form();
}

// A plain transcription of solve_assignment: forbidden entries at 2·min(n, m)·(largest + 1) + 1
// computed in float64 (+infinity when that overflows), the wide form solved (a tall matrix
// through its transpose), forbidden pairs dropped. `ended` as in reference_hungarian.
Assignment reference_solve(const CostMatrix& cost, bool* ended = nullptr) {
  const std::size_t n = cost.rows, m = cost.cols;
  if (n == 0 || m == 0) return {};
  bool any = false;
  double largest = 0.0;
  for (double x : cost.data)
    if (std::isfinite(x)) any = true, largest = std::max(largest, std::fabs(x));
  if (!any) return {};
  const double forbidden = 2.0 * static_cast<double>(std::min(n, m)) * (largest + 1.0) + 1.0;
  const bool wide = m >= n;
  CostMatrix w(wide ? n : m, wide ? m : n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      const double x = std::isfinite(cost.at(i, j)) ? cost.at(i, j) : forbidden;
      (wide ? w.at(i, j) : w.at(j, i)) = x;
    }
  Assignment pairs = reference_hungarian(w, ended), out;
  for (auto [i, j] : pairs) {
    if (!wide) std::swap(i, j);
    if (std::isfinite(cost.at(i, j))) out.emplace_back(i, j);
  }
  return out;
}

// A tracking frame's distances: each object close to one hypothesis and sometimes a neighbour's,
// some objects missed (rows with nothing finite), some hypotheses false (columns with nothing
// finite), now and then a crowd where several objects see several hypotheses. `values` draws one
// finite distance.
template <class Draw>
CostMatrix gated_frame(std::mt19937_64& g, std::size_t n, std::size_t m, Draw values) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  CostMatrix c(n, m, kNaN);
  std::vector<std::size_t> cols(m);
  std::iota(cols.begin(), cols.end(), 0);
  std::shuffle(cols.begin(), cols.end(), g);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t own = cols[i % m];
    if (u(g) < 0.9) c.at(i, own) = values(g);
    if (u(g) < 0.4) c.at(i, cols[(i + 1 + g() % 3) % m]) = values(g);
    if (u(g) < 0.03)  // a crowd
      for (std::size_t a = 0; a < 4; ++a) c.at((i + a) % n, cols[(i + g() % 6) % m]) = values(g);
  }
  return c;
}

TEST(Assignment, GatedAndDenseMatricesGiveTheReferencePairs) {
  // Untied distances, heavily tied ones (a few values, signed zeros) and integer ones; wide, tall
  // and square; sparse gated frames, frames with a few large blocks, and dense matrices: the same
  // pairs in the same order as the plain transcription of the solver.
  std::mt19937_64 g(2024);
  std::uniform_real_distribution<double> u(0.0, 0.5);
  const double tied[] = {0.0, -0.0, 0.25, 0.5, 0.25};
  struct Kind {
    const char* name;
    double (*draw)(std::mt19937_64&, std::uniform_real_distribution<double>&, const double*);
  };
  const Kind kinds[] = {
      {"untied", [](std::mt19937_64& g, std::uniform_real_distribution<double>& u, const double*) { return u(g); }},
      {"tied", [](std::mt19937_64& g, std::uniform_real_distribution<double>&, const double* t) { return t[g() % 5]; }},
      {"integer", [](std::mt19937_64& g, std::uniform_real_distribution<double>&, const double*) {
         return static_cast<double>(g() % 4);
       }},
  };
  for (const Kind& kind : kinds)
    for (int trial = 0; trial < 60; ++trial) {
      const std::size_t n = 1 + g() % (trial % 6 == 0 ? 150 : 40);
      const std::size_t cut = g() % 9;
      const std::size_t m = trial % 3 == 0 ? n : trial % 3 == 1 ? n + cut : n > cut ? n - cut : 1;
      auto draw = [&](std::mt19937_64& gg) { return kind.draw(gg, u, tied); };
      CostMatrix c = gated_frame(g, n, m, draw);
      if (trial % 10 == 9)  // dense
        for (double& x : c.data) x = draw(g);
      else if (trial % 10 == 8)  // dense with some forbidden
        for (double& x : c.data) x = u(g) < 0.3 ? kNaN : draw(g);
      else if (trial % 10 == 7) {  // the rest of a frame whose continued matches forbid their rows and columns
        for (double& x : c.data) x = u(g) < 0.4 ? kNaN : draw(g);
        for (std::size_t i = 0; i < n; ++i)
          if (g() % 2)
            for (std::size_t j = 0; j < m; ++j) c.at(i, j) = kNaN;
        for (std::size_t j = 0; j < m; ++j)
          if (g() % 2)
            for (std::size_t i = 0; i < n; ++i) c.at(i, j) = kNaN;
      }
      ASSERT_EQ(solved(c), reference_solve(c)) << kind.name << " trial " << trial << " " << n << "x" << m;
    }
}

// An IoU frame of `k` boxes on a grid, each moved by up to `jitter`, `missed` of them without a
// detection and `extra` detections placed at random; the detections listed in shuffled order.
CostMatrix iou_frame(std::mt19937_64& g, std::size_t k, double jitter, std::size_t missed, std::size_t extra,
                     double spacing) {
  std::uniform_real_distribution<double> u(-1.0, 1.0), place(0.0, spacing * 20.0);
  std::vector<velk::daemon::Box> objects, detections;
  for (std::size_t i = 0; i < k; ++i) {
    const velk::daemon::Box b{spacing * static_cast<double>(i % 20), spacing * static_cast<double>(i / 20), 10.0, 10.0};
    objects.push_back(b);
    if (i % (k / std::max<std::size_t>(missed, 1) + 1) == 1 && missed) continue;
    detections.push_back({b[0] + jitter * u(g), b[1] + jitter * u(g), 10.0 + jitter * u(g), 10.0 + jitter * u(g)});
  }
  for (std::size_t e = 0; e < extra; ++e) detections.push_back({place(g), place(g), 10.0, 10.0});
  std::shuffle(detections.begin(), detections.end(), g);
  const auto rows = velk::daemon::iou_distance_matrix(objects, detections, 0.5);
  return matrix(*rows);
}

TEST(Assignment, IouFramesGiveTheReferencePairs) {
  std::mt19937_64 g(77);
  for (int trial = 0; trial < 12; ++trial) {
    const std::size_t k = trial % 2 ? 100 : 240;
    // Close spacing lets neighbours overlap: rows with two finite entries and larger blocks.
    const CostMatrix c = iou_frame(g, k, 2.5, k / 20, k / 20, trial % 3 == 0 ? 7.0 : 9.0);
    ASSERT_EQ(solved(c), reference_solve(c)) << "trial " << trial;
  }
}

TEST(Assignment, IouMatrixAsksTheInterruptProbe) {
  // 4096 rows of 2048 pairs: the pairs of the rows before the last come to one ask's work.
  const std::vector<velk::daemon::Box> objects(4096, {0.0, 0.0, 1.0, 1.0}), hypotheses(2048, {0.5, 0.0, 1.0, 1.0});
  {
    CountingProbe probe(1);
    const auto rows = velk::daemon::iou_distance_matrix(objects, hypotheses, 0.5);
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().is_interrupted());
    EXPECT_EQ(CountingProbe::asks, 1);
  }
  CountingProbe probe;
  const auto rows = velk::daemon::iou_distance_matrix(objects, hypotheses, 0.7);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(CountingProbe::asks, 1);
  ASSERT_EQ(rows->size(), 4096u);
  EXPECT_EQ((*rows)[4095][2047], 1.0 - 1.0 / 3.0);
}

// A plain transcription of the accumulator over the plain transcription of the solver, for
// whole-run comparisons.
struct ReferenceAccumulator {
  std::map<std::uint64_t, std::uint64_t> last_match, last_seen, oc, hc;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> pc;
  std::uint64_t matches = 0, switches = 0, misses = 0, fps = 0;
  double total = 0.0;

  void record(std::uint64_t o, std::uint64_t h, double d) {
    auto it = last_match.find(o);
    if (it != last_match.end() && it->second != h)
      ++switches;
    else
      ++matches;
    total += d;
    last_match[o] = h;
  }

  void update(std::uint64_t f, const std::vector<std::uint64_t>& objs, const std::vector<std::uint64_t>& hyps,
              const CostMatrix& d) {
    for (auto o : std::set(objs.begin(), objs.end())) ++oc[o];
    for (auto h : std::set(hyps.begin(), hyps.end())) ++hc[h];
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (std::size_t i = 0; i < objs.size(); ++i)
      for (std::size_t j = 0; j < hyps.size(); ++j)
        if (std::isfinite(d.at(i, j))) seen.emplace(objs[i], hyps[j]);
    for (const auto& pr : seen) ++pc[pr];
    std::vector<char> om(objs.size()), hm(hyps.size());
    for (std::size_t i = 0; i < objs.size(); ++i) {
      auto it = last_match.find(objs[i]);
      if (it == last_match.end()) continue;
      for (std::size_t j = 0; j < hyps.size(); ++j) {
        if (hm[j] || hyps[j] != it->second) continue;
        if (std::isfinite(d.at(i, j))) {
          record(objs[i], hyps[j], d.at(i, j));
          om[i] = hm[j] = 1;
        }
        break;
      }
    }
    CostMatrix rest = d;
    for (std::size_t i = 0; i < objs.size(); ++i)
      for (std::size_t j = 0; j < hyps.size(); ++j)
        if (om[i] || hm[j]) rest.at(i, j) = kNaN;
    for (const auto& [i, j] : reference_solve(rest)) {
      record(objs[i], hyps[j], d.at(i, j));
      om[i] = hm[j] = 1;
    }
    misses += std::count(om.begin(), om.end(), 0);
    fps += std::count(hm.begin(), hm.end(), 0);
    for (auto o : objs) last_seen[o] = f;
  }

  // IDF1 through the (P + Q)-square identity matrix and the reference solver.
  double idf1() const {
    const std::size_t P = oc.size(), Q = hc.size(), S = P + Q;
    std::vector<std::uint64_t> os, hs;
    for (const auto& [o, c] : oc) os.push_back(o);
    for (const auto& [h, c] : hc) hs.push_back(h);
    CostMatrix fp(S, S), fn(S, S);
    for (std::size_t c = 0; c < Q; ++c)
      for (std::size_t j = 0; j < Q; ++j) fp.at(P + c, j) = kNaN;
    for (std::size_t r = 0; r < P; ++r)
      for (std::size_t c = 0; c < Q; ++c) fp.at(r, c) = static_cast<double>(hc.at(hs[c]));
    for (std::size_t c = 0; c < Q; ++c) fp.at(P + c, c) = static_cast<double>(hc.at(hs[c]));
    for (std::size_t r = 0; r < P; ++r)
      for (std::size_t j = 0; j < P; ++j) fn.at(r, Q + j) = kNaN;
    for (std::size_t r = 0; r < P; ++r) {
      for (std::size_t c = 0; c < Q; ++c) fn.at(r, c) = static_cast<double>(oc.at(os[r]));
      fn.at(r, Q + r) = static_cast<double>(oc.at(os[r]));
    }
    for (const auto& [pr, k] : pc) {
      const std::size_t r = std::lower_bound(os.begin(), os.end(), pr.first) - os.begin();
      const std::size_t c = std::lower_bound(hs.begin(), hs.end(), pr.second) - hs.begin();
      fp.at(r, c) -= static_cast<double>(k);
      fn.at(r, c) -= static_cast<double>(k);
    }
    CostMatrix cost(S, S);
    for (std::size_t e = 0; e < cost.data.size(); ++e) cost.data[e] = fp.data[e] + fn.data[e];
    double idfn = 0.0;
    for (const auto& [r, c] : reference_solve(cost)) idfn += fn.at(r, c);
    std::uint64_t n_obj = 0, n_pred = 0;
    for (const auto& [o, c] : oc) n_obj += c;
    for (const auto& [h, c] : hc) n_pred += c;
    return 2.0 * (static_cast<double>(n_obj) - idfn) / static_cast<double>(n_obj + n_pred);
  }
};

std::vector<std::vector<double>> rows_of(const CostMatrix& c) {
  std::vector<std::vector<double>> out(c.rows);
  for (std::size_t i = 0; i < c.rows; ++i) out[i].assign(c.data.begin() + i * c.cols, c.data.begin() + (i + 1) * c.cols);
  return out;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST(MotAccumulator, GatedRunsMatchTheReferenceOnAnyPoolWidth) {
  // Gated frames whose ids continue (with occasional swaps), are fresh each frame, are the same
  // list every frame, or continue the tracks with false detections from a small pool of ghost ids
  // (repeated within a frame now and then); objects sometimes listed twice; now and then a dense
  // frame; distances untied or from a few values (ties in the frames and in the identity counts).
  // After every frame, every count and the distance total have the reference's bits (the stream
  // of events), and so has every figure of the final summary, with the pool at 1, 2 and all
  // threads.
  const int all = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  enum Ids { continuing, fresh, same, ghosts };
  struct Scenario {
    Ids ids;
    bool tie;
    std::size_t k;
  };
  const Scenario scenarios[] = {{continuing, false, 30}, {fresh, false, 30}, {continuing, true, 30},
                                {fresh, true, 30},       {continuing, true, 90}, {fresh, true, 30},
                                {same, false, 60},       {same, true, 30},       {ghosts, false, 60},
                                {ghosts, true, 30}};
  for (int scenario = 0; scenario < static_cast<int>(std::size(scenarios)); ++scenario) {
    const auto [ids, tie, k] = scenarios[scenario];
    std::mt19937_64 g(500 + scenario);
    std::uniform_real_distribution<double> u(0.0, 0.5);
    ReferenceAccumulator ref;
    std::vector<std::vector<std::uint64_t>> frame_objs, frame_hyps;
    std::vector<CostMatrix> frames;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, double>> stream;
    for (std::uint64_t f = 0; f < 25; ++f) {
      const bool fixed = ids == same;
      const std::size_t n = fixed ? k : k - g() % 3, m = fixed ? k : k - g() % 3;
      auto draw = [&](std::mt19937_64& gg) { return tie ? 0.125 * static_cast<double>(gg() % 3) : u(gg); };
      CostMatrix d = gated_frame(g, n, m, draw);
      if (f % 7 == 6)  // dense, with some forbidden pairs
        for (double& x : d.data) x = u(g) < 0.3 ? kNaN : draw(g);
      std::vector<std::uint64_t> objs(n), hyps(m);
      for (std::size_t i = 0; i < n; ++i) objs[i] = fixed ? i : i + (g() % 10 == 0 ? k : 0);
      if (!fixed && g() % 4 == 0) objs[g() % n] = objs[g() % n];  // an object listed twice
      for (std::size_t j = 0; j < m; ++j) {
        switch (ids) {
          case continuing: hyps[j] = 1000 + (j + (g() % 15 == 0)) % m; break;
          case fresh: hyps[j] = 1000 * (f + 1) + j; break;
          case same: hyps[j] = 1000 + (j * 7) % m; break;
          case ghosts: hyps[j] = g() % 10 == 0 ? 5000 + g() % 6 : 1000 + j; break;
        }
      }
      ref.update(f, objs, hyps, d);
      stream.emplace_back(ref.matches, ref.switches, ref.misses, ref.fps, ref.total);
      frame_objs.push_back(objs);
      frame_hyps.push_back(hyps);
      frames.push_back(d);
    }
    std::vector<velk::daemon::MotSummary> got;
    for (int threads : {1, 2, all}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        velk::daemon::MotAccumulator acc;
        for (std::size_t f = 0; f < frames.size(); ++f) {
          ASSERT_TRUE(acc.update(f, frame_objs[f], frame_hyps[f], rows_of(frames[f])).has_value());
          const velk::daemon::MotSummary s = *acc.summary();
          // The distance total through MOTP's bits (it over the matches and switches).
          const auto& [matches, switches, misses, fps, total] = stream[f];
          ASSERT_EQ((std::array{s.num_matches, s.num_switches, s.num_misses, s.num_false_positives}),
                    (std::array{matches, switches, misses, fps}))
              << "scenario " << scenario << " frame " << f << " threads " << threads;
          ASSERT_TRUE(same_bits(s.motp, total / static_cast<double>(matches + switches)))
              << "scenario " << scenario << " frame " << f;
        }
        got.push_back(*acc.summary());
      });
    }
    for (const auto& s : got) {
      EXPECT_TRUE(same_bits(s.idf1, ref.idf1())) << scenario << " " << s.idf1 << " " << ref.idf1();
      EXPECT_TRUE(same_bits(s.mota, got[0].mota));
    }
  }
}

TEST(MotAccumulator, IdentityTiesMatchTheReference) {
  // Small runs where many pairings share the largest pair-count total (objects seen with several
  // hypotheses equally often), and long ones with one clear best: the reference's IDF1 bits.
  for (int seed = 0; seed < 40; ++seed) {
    std::mt19937_64 g(900 + seed);
    const std::size_t objs_n = 2 + g() % 6, hyps_n = 2 + g() % 6;
    ReferenceAccumulator ref;
    velk::daemon::MotAccumulator acc;
    for (std::uint64_t f = 0; f < 6 + g() % 20; ++f) {
      std::vector<std::uint64_t> objs, hyps;
      for (std::size_t o = 0; o < objs_n; ++o)
        if (g() % 3) objs.push_back(o);
      for (std::size_t h = 0; h < hyps_n; ++h)
        if (g() % 3) hyps.push_back(100 + h);
      CostMatrix d(objs.size(), hyps.size(), kNaN);
      for (double& x : d.data)
        if (g() % 2) x = 0.25;
      ref.update(f, objs, hyps, d);
      ASSERT_TRUE(acc.update(f, objs, hyps, rows_of(d)).has_value());
    }
    EXPECT_TRUE(same_bits(acc.summary()->idf1, ref.idf1())) << seed;
  }
}

TEST(MotAccumulator, LongPairRowsMatchTheReference) {
  // A few objects each paired, frame after frame, with one to four of hundreds of hypotheses (new
  // ones, old ones again, any order; now and then from a small pool), and every so often with a
  // hundred at once, dense or gated: rows grow far past the length looked up entry by entry, are
  // looked up through their index, and gain pairs both ways. After every frame the counts and the
  // distance total have the reference's bits; at the end IDF1 too.
  for (int seed = 0; seed < 3; ++seed) {
    std::mt19937_64 g(700 + seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    ReferenceAccumulator ref;
    velk::daemon::MotAccumulator acc;
    for (std::uint64_t f = 0; f < 400; ++f) {
      std::vector<std::uint64_t> objs, hyps;
      for (std::uint64_t o = 0; o < 4; ++o)
        if (u(g) < 0.8) objs.push_back(o);
      const bool wide = f % 40 == 39;
      const std::size_t m = wide ? 100 : 1 + g() % 4;
      std::set<std::uint64_t> chosen;
      while (chosen.size() < m) chosen.insert(f % 3 == 0 && !wide ? 1000 + g() % 8 : 1000 + g() % 600);
      hyps.assign(chosen.begin(), chosen.end());
      std::shuffle(hyps.begin(), hyps.end(), g);
      CostMatrix d(objs.size(), m, kNaN);
      for (double& x : d.data)
        if (u(g) < (wide && f % 80 == 79 ? 0.9 : 0.6)) x = 0.125 * static_cast<double>(g() % 5);
      ref.update(f, objs, hyps, d);
      ASSERT_TRUE(acc.update(f, objs, hyps, rows_of(d)).has_value());
      const velk::daemon::MotSummary s = *acc.summary();
      ASSERT_EQ((std::array{s.num_matches, s.num_switches, s.num_misses, s.num_false_positives}),
                (std::array{ref.matches, ref.switches, ref.misses, ref.fps}))
          << "seed " << seed << " frame " << f;
      ASSERT_TRUE(same_bits(s.motp, ref.total / static_cast<double>(ref.matches + ref.switches)));
    }
    std::size_t longest = 0;
    for (std::uint64_t o = 0; o < 4; ++o) {
      std::size_t row = 0;
      for (const auto& [pair, k] : ref.pc) row += pair.first == o ? 1 : 0;
      longest = std::max(longest, row);
    }
    EXPECT_GT(longest, 400u);
    EXPECT_TRUE(same_bits(acc.summary()->idf1, ref.idf1())) << seed;
  }
}

TEST(Assignment, OrderAndTies) {
  // Wide: ordered by column; tall: ordered by row.
  const Assignment wide = solved(matrix({{3, 1, 9}, {1, 8, 9}}));
  EXPECT_EQ(wide, (Assignment{{1, 0}, {0, 1}}));
  const Assignment tall = solved(matrix({{9, 1}, {1, 9}, {0, 0}}));
  EXPECT_EQ(tall, (Assignment{{0, 1}, {2, 0}}));
  for (std::size_t n : {1, 3, 5})
    for (std::size_t m : {1, 3, 5}) {
      const Assignment a = solved(CostMatrix(n, m, 2.5));
      ASSERT_EQ(a.size(), std::min(n, m));
      for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k], std::make_pair(k, k));
    }
}

TEST(Assignment, DegenerateMatrices) {
  EXPECT_TRUE(solved(CostMatrix(0, 0)).empty());
  EXPECT_TRUE(solved(CostMatrix(3, 0)).empty());
  EXPECT_TRUE(solved(matrix({{kNaN, kInf}, {-kInf, kNaN}})).empty());
  // A forbidden entry is never returned, even if a row then stays unassigned.
  EXPECT_EQ(solved(matrix({{1, kNaN}, {2, kNaN}})), (Assignment{{0, 0}}));
}

TEST(Assignment, HugeCostsKeepTheirArithmeticWhereverTheSearchEnds) {
  // Two rows with no finite entry and a near-tie [a, a - 3 ulp]; the forbidden cost is finite up to
  // a ≈ 4.5e307. The tie resolves by the rounding of the forbidden cost's sums, as the plain
  // transcription has it: at 4e150, for one, the cheaper column.
  std::vector<double> sweep;
  for (int e = -300; e <= 307; ++e)
    for (double mantissa : {1.0, 2.0, 3.0, 4.0, 7.0})
      if (const double a = mantissa * std::pow(10.0, e); a < 4.4e307) sweep.push_back(a);
  for (double a : sweep) {
    double b = a;
    for (int k = 0; k < 3; ++k) b = std::nextafter(b, 0.0);
    const CostMatrix c = matrix({{kNaN, kNaN}, {kNaN, kNaN}, {a, b}});
    bool ended = true;
    const Assignment want = reference_solve(c, &ended);
    ASSERT_TRUE(ended) << a;
    if (a == 4e150) {
      EXPECT_EQ(want, (Assignment{{2, 1}}));
    }
    EXPECT_EQ(solved(c), want) << a;
  }
  // Random near-tied matrices with forbidden pairs, and without, at magnitudes up to the largest
  // finite one: the pairs of the plain transcription wherever its search ends.
  std::mt19937_64 g(31);
  std::uniform_real_distribution<double> u(0.5, 1.0);
  int compared = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const std::size_t n = 1 + g() % 5, m = 1 + g() % 5;
    const int exponent = 400 + static_cast<int>(g() % 624);
    CostMatrix c(n, m);
    for (double& x : c.data) {
      x = std::ldexp(u(g), exponent);
      for (int k = static_cast<int>(g() % 4); k > 0; --k) x = std::nextafter(x, 0.0);
      if (trial % 3 != 0 && g() % 3 == 0) x = kNaN;
    }
    bool ended = true;
    const Assignment want = reference_solve(c, &ended);
    if (!ended) continue;
    ++compared;
    ASSERT_EQ(solved(c), want) << "trial " << trial;
  }
  EXPECT_GT(compared, 100);
}

TEST(Assignment, HugeCostsTerminateWithTheScaledPairs) {
  EXPECT_EQ(solved(matrix({{kNaN, kNaN}, {1e308, 0}})), (Assignment{{1, 1}}));
  EXPECT_EQ(solved(matrix({{1e308, -1e308}, {5e307, -1.7e308}})), (Assignment{{0, 0}, {1, 1}}));
  // Scaling by a power of two keeps the pairs of a problem that needs none.
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 50; ++trial) {
    CostMatrix c(5, 7), big(5, 7);
    for (std::size_t e = 0; e < c.data.size(); ++e) {
      c.data[e] = u(g);
      big.data[e] = std::ldexp(c.data[e], 1020);
    }
    EXPECT_EQ(solved(c), solved(big));
  }
  // The plain solver leaves a row with no finite reduced cost unassigned instead of looping.
  EXPECT_EQ(*velk::daemon::hungarian(matrix({{kNaN, kNaN}, {1, 0}})), (Assignment{{1, 1}}));
}

TEST(MotAccumulator, ShapeErrorLeavesStateUnchanged) {
  velk::daemon::MotAccumulator acc;
  const std::vector<std::uint64_t> objs{1, 2}, hyps{5};
  auto r = acc.update(0, objs, hyps, {{0.5}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "MOT distance matrix shape mismatch: 2 object id(s), 1 hypothesis id(s), but matrix is 1x1");
  EXPECT_EQ(acc.summary()->num_objects, 0u);
  // A ragged matrix: its first row of another length.
  const std::vector<std::uint64_t> two{5, 6};
  r = acc.update(0, objs, two, {{0.5, 0.5}, {0.5}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "MOT distance matrix shape mismatch: 2 object id(s), 2 hypothesis id(s), but row 1 has 1 entry(ies), "
            "expected 2");
  EXPECT_EQ(acc.summary()->num_objects, 0u);
  ASSERT_TRUE(acc.update(0, objs, hyps, {{kNaN}, {1e308}}).has_value());
  EXPECT_EQ(acc.summary()->num_matches, 1u);
}

TEST(Stats, LogGammaAndBeta) {
  for (double x : {0.1, 0.5, 1.0, 1.5, 2.5, 7.0, 33.3, 250.0, 1e4})
    EXPECT_NEAR(velk::train::log_gamma(x), std::lgamma(x), 1e-12 * std::max(1.0, std::fabs(std::lgamma(x))));
  EXPECT_NEAR(velk::train::log_gamma(0.5), 0.5723649429246995, 1e-15);
  // I_x(a, b) for b = 1/2 against a reference integral: I_x(1, 1) = x.
  const double x = 0.3, a = 1.0, b = 1.0;
  const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
                                b * std::log(1 - x));
  EXPECT_NEAR(front * velk::train::betacf(a, b, x) / a, x, 1e-14);
}

TEST(Stats, PercentileAndErrors) {
  const std::vector<double> v{4, 1, 3, 2};
  velk::InterruptCounter stop;
  EXPECT_EQ(*velk::train::percentile(v, 50, stop), 2.5);
  EXPECT_EQ(*velk::train::percentile(v, 0, stop), 1.0);
  EXPECT_EQ(*velk::train::percentile(v, 100, stop), 4.0);
  EXPECT_EQ(*velk::train::percentile(std::vector<double>{7.0}, 30, stop), 7.0);
  EXPECT_TRUE(std::isnan(*velk::train::percentile(std::vector<double>{1.0, kNaN, 2.0}, 50, stop)));
  velk::Seed seed(3, 4);
  const velk::Seed before = seed;
  const std::vector<double> two{1.0, 2.0};
  auto e = velk::train::bootstrap_ci(two, 0, seed, kNaN);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "n_bootstrap must be >= 1, got 0");
  EXPECT_EQ(seed, before);
  // One value: no draw is made.
  ASSERT_TRUE(velk::train::bootstrap_ci(std::vector<double>{3.0}, 10, seed, 0.05).has_value());
  EXPECT_EQ(seed, before);
  ASSERT_TRUE(velk::train::bootstrap_ci(two, 10, seed, 0.05).has_value());
  EXPECT_EQ(seed.counter(), before.counter() + 20);
}

}  // namespace
