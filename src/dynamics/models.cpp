#include "dynamics/models.hpp"

#include "dynamics/asking.hpp"

#include "base/memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "base/maths.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"
#include "dynamics/lanes.hpp"

namespace velk {

// ---------------------------------------------------------------- evaluation scratch

namespace {
// v made n long, fresh; its memory is zeroed in pieces between asks under an evaluation
// (dynamics/asking.hpp). Apart from EvalScratch::f64, whose scratch mostly keeps its size.
[[gnu::noinline]] void regrow(std::vector<double>& v, std::size_t n) {
  v = asking_zeros(n);  // nothing to keep
}
}  // namespace

std::span<double> EvalScratch::f64(std::size_t slot, std::size_t n) {
  invariant(slot < kSlots, "evaluation scratch slot out of range");
  std::vector<double>& v = f64_[slot];
  if (v.size() < n) regrow(v, n);
  return {v.data(), n};
}

EvalScratch& EvalScratch::part(std::size_t i) {
  while (parts_.size() <= i) parts_.push_back(std::make_unique<EvalScratch>());
  return *parts_[i];
}

std::expected<void, StateError> Dynamics::derivatives_into(const OscillatorState& state, DerivativeSpans out,
                                                           EvalScratch&) const {
  auto d = compute_derivatives(state);
  if (!d) return std::unexpected(d.error());
  const std::size_t n = d->n();
  invariant(d->damplitude.size() == n && d->dfrequency.size() == n && out.dphase.size() == n &&
                out.damplitude.size() == n && out.dfrequency.size() == n,
            "model returned derivatives of the wrong length");
  std::copy(d->dphase.begin(), d->dphase.end(), out.dphase.begin());
  std::copy(d->damplitude.begin(), d->damplitude.end(), out.damplitude.begin());
  std::copy(d->dfrequency.begin(), d->dfrequency.end(), out.dfrequency.begin());
  return {};
}

namespace {

// Construction checks shared by the three models (n, then the mode against n).
std::expected<void, StateError> check_common(std::uint64_t n, double coupling_strength) {
  if (n == 0) return std::unexpected(StateError::empty());
  if (!std::isfinite(coupling_strength))
    return std::unexpected(StateError::non_finite("coupling_strength", 0, coupling_strength));
  return {};
}

std::expected<void, StateError> check_mode(const CouplingMode& mode, std::uint64_t n) {
  if (mode.kind == CouplingMode::Kind::Full && mode.matrix) {
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(n, n, &cells)) cells = std::numeric_limits<std::uint64_t>::max();
    const auto& m = *mode.matrix;
    if (m.size() != cells)
      return std::unexpected(StateError::length_mismatch("coupling_matrix", cells, m.size()));
    // In pieces between asks of the interrupt probe: a matrix can hold billions of entries.
    InterruptCounter stop;
    for (std::size_t i = 0; i < m.size();) {
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(m.size() - i, stop.steps_before_ask(1)));
      if (const std::size_t bad = i + first_non_finite(std::span<const double>(m).subspan(i, len)); bad < i + len)
        return std::unexpected(StateError::non_finite("coupling_matrix", bad, m[bad]));
      i += len;
      if (stop.tick(len)) return std::unexpected(StateError::interrupted());
    }
  } else if (mode.kind == CouplingMode::Kind::SparseKnn && mode.k) {
    if (*mode.k == 0 || *mode.k >= n) return std::unexpected(StateError::invalid_k(*mode.k, n));
    // An evaluation's neighbour table of n·k indices, and its sort's keyed pairs and their merge
    // buffer, order and ranks (six words an oscillator).
    require_memory(size_sum({size_product({n, *mode.k}), size_product({n, 6})}), sizeof(std::size_t));
  }
  return {};
}

std::expected<void, StateError> check_state(const OscillatorState& s, std::uint64_t n) {
  if (s.n() != n) return std::unexpected(StateError::length_mismatch("state", n, s.n()));
  return {};
}

// compute_derivatives of a model through its derivatives_into, into vectors of its own.
template <class Model>
std::expected<StateDerivatives, StateError> evaluate_owned(const Model& model, const OscillatorState& st) {
  if (auto ok = check_state(st, model.n_oscillators); !ok) return std::unexpected(ok.error());
  return asking([&]() -> std::expected<StateDerivatives, StateError> {
    const std::size_t n = st.n();
    std::vector<double> dth = asking_zeros(n), da = asking_zeros(n), dw = asking_zeros(n);
    EvalScratch scratch;
    if (auto ok = model.derivatives_into(st, {dth, da, dw}, scratch); !ok) return std::unexpected(ok.error());
    return StateDerivatives{std::move(dth), std::move(da), std::move(dw)};
  });
}

void guard_all(DerivativeSpans out) {
  guard_derivatives_in_place(out.dphase);
  guard_derivatives_in_place(out.damplitude);
  guard_derivatives_in_place(out.dfrequency);
}

// Whether the worker pool has more than this thread to offer.
bool pool_has_workers() { return tbb::this_task_arena::max_concurrency() > 1; }

// The per-oscillator passes work through buffers of this many entries (a multiple of 4, so
// every piece but the last starts on lane 0 of the four-lane sums below).
constexpr std::size_t kPiece = 1024;

// The work of one oscillator in one per-oscillator pass (a sine and cosine, or a few terms), in
// interrupt units: the passes ask the interrupt probe between pieces (dynamics/asking.hpp).
constexpr std::uint64_t kPassWork = 32;

// Runs terms(i) for every oscillator, then guards what it wrote to `out`: on the worker pool, piece
// by piece, for large populations (each oscillator's terms are its own).
template <class Terms>
void over_oscillators(std::size_t n, DerivativeSpans out, Terms&& terms) {
  asking_rows(n, kPassWork, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) terms(i);
    guard_all({out.dphase.subspan(lo, hi - lo), out.damplitude.subspan(lo, hi - lo),
               out.dfrequency.subspan(lo, hi - lo)});
  }, MEAN_FIELD_PARALLEL_MIN, kPiece);
}

// Pairwise sums S, C of the full and sparse modes (Kuramoto, Hopf):
//   S_i = Σ_j w_ij a_j sin(θj − θi),  C_i = Σ_j w_ij a_j cos(θj − θi),
// in two scratch slots. `sparse_k` is the divisor of the frequency-adaptation term in the
// sparse mode (0: full mode, whose divisor is N). Every row's sums run in a fixed order, so the
// split among workers never changes a bit.
struct PairSums {
  std::span<double> s, c;
  std::size_t sparse_k = 0;
};

inline void rotate_back(double si, double ci, double p, double q, double& s_out, double& c_out) {
  s_out = ci * p - si * q;
  c_out = ci * q + si * p;
}

// Sum over one matrix row of w_j·u_j and w_j·v_j, skipping zero weights (so a non-finite phase
// reaches only the rows that couple to it), in four interleaved partial sums (lane j mod 4)
// combined as (0 + 1) + (2 + 3).
inline void weighted_row_sums(const double* w, const double* u, const double* v, std::size_t n,
                              double& pu, double& pv) {
  double a[4] = {0.0, 0.0, 0.0, 0.0}, b[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4)
    for (std::size_t l = 0; l < 4; ++l)
      if (w[j + l] != 0.0) {
        a[l] += w[j + l] * u[j + l];
        b[l] += w[j + l] * v[j + l];
      }
  for (std::size_t l = 0; j < n; ++j, ++l)
    if (w[j] != 0.0) {
      a[l] += w[j] * u[j];
      b[l] += w[j] * v[j];
    }
  pu = (a[0] + a[1]) + (a[2] + a[3]);
  pv = (b[0] + b[1]) + (b[2] + b[3]);
}

// weighted_row_sums of two rows at once (w0, w1), without skipping: when every u_j and v_j is
// finite a zero weight adds a signed zero, which leaves a partial sum as it is (a sum that starts
// at +0.0 never becomes −0.0), so the bits are those of weighted_row_sums. The two rows share
// the loads of u and v. out = (p0, q0, p1, q1).
inline void weighted_row_pair_sums(const double* w0, const double* w1, const double* u, const double* v,
                                   std::size_t n, double out[4]) {
  using lanes::F2, lanes::load;
  // Lanes 0-1 and 2-3 of each row's two four-lane sums.
  F2 a0l{}, a0h{}, b0l{}, b0h{}, a1l{}, a1h{}, b1l{}, b1h{};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const F2 ul = load(u + j), uh = load(u + j + 2), vl = load(v + j), vh = load(v + j + 2);
    const F2 x0l = load(w0 + j), x0h = load(w0 + j + 2), x1l = load(w1 + j), x1h = load(w1 + j + 2);
    a0l += x0l * ul;
    a0h += x0h * uh;
    b0l += x0l * vl;
    b0h += x0h * vh;
    a1l += x1l * ul;
    a1h += x1h * uh;
    b1l += x1l * vl;
    b1h += x1h * vh;
  }
  double a0[4] = {a0l[0], a0l[1], a0h[0], a0h[1]}, b0[4] = {b0l[0], b0l[1], b0h[0], b0h[1]};
  double a1[4] = {a1l[0], a1l[1], a1h[0], a1h[1]}, b1[4] = {b1l[0], b1l[1], b1h[0], b1h[1]};
  for (std::size_t l = 0; j < n; ++j, ++l) {
    a0[l] += w0[j] * u[j];
    b0[l] += w0[j] * v[j];
    a1[l] += w1[j] * u[j];
    b1[l] += w1[j] * v[j];
  }
  out[0] = (a0[0] + a0[1]) + (a0[2] + a0[3]);
  out[1] = (b0[0] + b0[1]) + (b0[2] + b0[3]);
  out[2] = (a1[0] + a1[1]) + (a1[2] + a1[3]);
  out[3] = (b1[0] + b1[1]) + (b1[2] + b1[3]);
}

// sin(θj − φ) and cos(θj − φ) of every oscillator into sn and cs, and their products with the
// amplitudes into as and ac; on the worker pool for large populations.
void amplitude_phasors(const OscillatorState& st, double phi, std::span<double> sn, std::span<double> cs,
                       std::span<double> as, std::span<double> ac) {
  const double* th = st.phase.data();
  const double* a = st.amplitude.data();
  asking_rows(st.n(), kPassWork, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i0 = lo; i0 < hi; i0 += kPiece) {
      const std::size_t m = std::min(kPiece, hi - i0), i1 = i0 + m;
      lanes::for_pairs(i0, i1, [&](std::size_t i, auto io) { io.put(as.data() + i, io.get(th + i) - phi); });
      maths::sincos(as.subspan(i0, m), sn.subspan(i0, m), cs.subspan(i0, m));
      lanes::for_pairs(i0, i1, [&](std::size_t i, auto io) {
        const lanes::F2 ai = io.get(a + i);
        io.put(as.data() + i, ai * io.get(sn.data() + i));
        io.put(ac.data() + i, ai * io.get(cs.data() + i));
      });
    }
  }, MEAN_FIELD_PARALLEL_MIN, kPiece);
}

// su += Σ u_j and sv += Σ v_j, each in index order (one pass for both: the two chains of additions
// are independent). Inlined into its callers: a call would cost a small population more than its
// sums.
[[gnu::always_inline]] inline void index_order_sums(std::span<const double> u, std::span<const double> v, double& su,
                                                   double& sv) {
  double a = su, b = sv;
  asking_sequence(u.size(), 1, 1, [&](std::size_t lo, std::size_t hi) {
    double x = a, y = b;  // locals, so that the chains stay in registers
    for (std::size_t j = lo; j < hi; ++j) {
      x += u[j];
      y += v[j];
    }
    a = x;
    b = y;
  });
  su = a;
  sv = b;
}

// Full mode through the angle-difference identity: with P_i = Σ_j w_ij a_j sin θj and
// Q_i = Σ_j w_ij a_j cos θj,  S_i = cos θi P_i − sin θi Q_i and C_i = cos θi Q_i + sin θi P_i:
// N sin/cos evaluations and weighted sums instead of one per pair. The phases are first measured
// from the population's mean phase φ, so that a synchronised population's P and Q are sums of
// small terms, not differences of large ones; the error then stays within the pair-by-pair
// sum's bound (N·ε·Σ|terms|) in and out of synchrony.
// False when the interrupt probe stopped it (a matrix of more than kInterruptWork entries asks
// between pieces of rows).
bool full_pair_sums(const OscillatorState& st, const CouplingMode& mode, double coupling_strength,
                    EvalScratch& scratch, PairSums& out) {
  const std::size_t n = st.n();
  // sin(θj − φ), cos(θj − φ), a_j sin(θj − φ), a_j cos(θj − φ)
  const std::span<double> sines = scratch.f64(2, n), cosines = scratch.f64(3, n);
  const std::span<double> as = scratch.f64(4, n), ac = scratch.f64(5, n);
  double phi;
  {
    amplitude_phasors(st, 0.0, sines, cosines, as, ac);  // θj − 0 = θj
    double x = 0.0, y = 0.0;
    index_order_sums(as, ac, y, x);
    phi = maths::atan2(y, x);
    if (!std::isfinite(phi)) phi = 0.0;
  }
  amplitude_phasors(st, phi, sines, cosines, as, ac);
  const double* a = st.amplitude.data();
  const double* sn = sines.data();
  const double* cs = cosines.data();
  if (mode.matrix) {
    const double* m = mode.matrix->data();
    const bool finite = first_non_finite(as) == n && first_non_finite(ac) == n;
    auto rows = [&](std::size_t lo, std::size_t hi) {
      std::size_t i = lo;
      if (finite) {
        for (; i + 2 <= hi; i += 2) {
          double r[4];
          weighted_row_pair_sums(m + i * n, m + (i + 1) * n, as.data(), ac.data(), n, r);
          rotate_back(sn[i], cs[i], r[0], r[1], out.s[i], out.c[i]);
          rotate_back(sn[i + 1], cs[i + 1], r[2], r[3], out.s[i + 1], out.c[i + 1]);
        }
      }
      for (; i < hi; ++i) {
        double p, q;
        weighted_row_sums(m + i * n, as.data(), ac.data(), n, p, q);
        rotate_back(sn[i], cs[i], p, q, out.s[i], out.c[i]);
      }
    };
    const std::size_t grain = std::max<std::size_t>(2, kParallelProductWork / 4 / n);
    if (n * n > kInterruptWork) {
      // Larger than any cache: pieces of rows between asks (each row's sums are its own, so the
      // pieces change no result).
      InterruptCounter stop;
      return parallel_rows_asking(stop, n, n, rows, kParallelProductWork, grain);
    }
    if (n * n < kParallelProductWork || !pool_has_workers()) {
      rows(0, n);
      return true;
    }
    // The same rows go to the same workers from one evaluation to the next (an integration
    // evaluates the same matrix again and again), so each worker's share of the matrix can stay
    // in its own cache.
    thread_local tbb::affinity_partitioner affinity;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { rows(r.begin(), r.end()); }, affinity);
    return true;
  }
  // Uniform weight w = K/N on every pair i ≠ j: the sums over all j, less the self term
  // (sin 0 = 0, cos 0 = 1), times w.
  const double w = (1.0 / static_cast<double>(n)) * coupling_strength;
  if (w == 0.0) {
    std::fill(out.s.begin(), out.s.end(), 0.0);
    std::fill(out.c.begin(), out.c.end(), 0.0);
    return true;
  }
  double p = 0.0, q = 0.0;
  index_order_sums(as, ac, p, q);
  asking_rows(n, kPassWork, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      double si, ci;
      rotate_back(sn[i], cs[i], p, q, si, ci);
      out.s[i] = w * si;
      out.c[i] = w * (ci - a[i]);
    }
  }, MEAN_FIELD_PARALLEL_MIN, kPiece);
  return true;
}

// Sparse mode pair by pair: the neighbours are the nearest phases, so θj − θi is small and its
// sine is best taken directly. Rows of neighbour differences go through one sincos pass each.
// False when the interrupt probe stopped it.
bool sparse_pair_sums(const OscillatorState& st, const std::vector<std::size_t>& table,
                      std::size_t k, double w, PairSums& out) {
  const std::size_t n = st.n();
  const double* th = st.phase.data();
  const double* a = st.amplitude.data();
  // Differences of up to kPassEntries pairs (whole rows) per sincos pass, in a buffer on the
  // stack unless a single row is longer than that.
  constexpr std::size_t kPassEntries = 512;
  const std::size_t rows_per_pass = std::max<std::size_t>(1, kPassEntries / k);
  InterruptCounter stop;
  return parallel_rows_asking(stop, n, k, [&](std::size_t lo, std::size_t hi) {
    double stack[3 * kPassEntries];
    std::vector<double> heap;
    double* d = stack;
    if (k > kPassEntries) {
      heap.resize(3 * k);
      d = heap.data();
    }
    const std::size_t cap = std::max(k, kPassEntries);
    double* sn = d + cap;
    double* cs = sn + cap;
    for (std::size_t i0 = lo; i0 < hi; i0 += rows_per_pass) {
      const std::size_t i1 = std::min(hi, i0 + rows_per_pass);
      const std::size_t m = (i1 - i0) * k;
      for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t* row = table.data() + i * k;
        for (std::size_t r = 0; r < k; ++r) d[(i - i0) * k + r] = th[row[r]] - th[i];
      }
      maths::sincos(std::span<const double>(d, m), std::span<double>(sn, m), std::span<double>(cs, m));
      for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t* row = table.data() + i * k;
        double s = 0.0, c = 0.0;
        for (std::size_t r = 0; r < k; ++r) {
          const double aj = a[row[r]];
          s += aj * (w * sn[(i - i0) * k + r]);
          c += aj * (w * cs[(i - i0) * k + r]);
        }
        out.s[i] = s;
        out.c[i] = c;
      }
    }
  }, kParallelPairWork);
}

std::expected<PairSums, StateError> pair_sums(const OscillatorState& st, const CouplingMode& mode,
                                              double coupling_strength, EvalScratch& scratch) {
  const std::size_t n = st.n();
  PairSums out{scratch.f64(0, n), scratch.f64(1, n), 0};
  if (mode.kind == CouplingMode::Kind::Full) {
    if (!full_pair_sums(st, mode, coupling_strength, scratch, out)) return std::unexpected(StateError::interrupted());
    return out;
  }
  const std::size_t k = mode.k ? *mode.k : default_sparse_k(n);
  KnnScratch& knn = scratch.knn();
  if (auto ok = build_phase_knn_table(st.phase, k, knn); !ok) return std::unexpected(ok.error());
  out.sparse_k = k;
  const double w = coupling_strength / static_cast<double>(k);
  if (w != 0.0 && k != 0) {
    if (!sparse_pair_sums(st, knn.table, k, w, out)) return std::unexpected(StateError::interrupted());
  } else {
    std::fill(out.s.begin(), out.s.end(), 0.0);
    std::fill(out.c.begin(), out.c.end(), 0.0);
  }
  return out;
}

// The order-parameter sums Σ a_j cos θj and Σ a_j sin θj, in four interleaved partial sums each
// (lane j mod 4), combined as (0 + 1) + (2 + 3); fed piece by piece, every piece but the last
// a multiple of 4 long.
struct OrderSums {
  double px[4] = {0.0, 0.0, 0.0, 0.0}, py[4] = {0.0, 0.0, 0.0, 0.0};

  void add(const double* a, const double* s, const double* c, std::size_t m) {
    using lanes::F2, lanes::load;
    F2 xl = {px[0], px[1]}, xh = {px[2], px[3]}, yl = {py[0], py[1]}, yh = {py[2], py[3]};
    std::size_t j = 0;
    for (; j + 4 <= m; j += 4) {
      const F2 al = load(a + j), ah = load(a + j + 2);
      xl += al * load(c + j);
      xh += ah * load(c + j + 2);
      yl += al * load(s + j);
      yh += ah * load(s + j + 2);
    }
    px[0] = xl[0], px[1] = xl[1], px[2] = xh[0], px[3] = xh[1];
    py[0] = yl[0], py[1] = yl[1], py[2] = yh[0], py[3] = yh[1];
    for (std::size_t l = 0; j < m; ++j, ++l) {
      px[l] += a[j] * c[j];
      py[l] += a[j] * s[j];
    }
  }
};

// Kuramoto order parameter of a state: ψ and R.
struct MeanField {
  double psi, r;
};

MeanField finish(const OrderSums& sums, std::size_t n) {
  double x = (sums.px[0] + sums.px[1]) + (sums.px[2] + sums.px[3]);
  double y = (sums.py[0] + sums.py[1]) + (sums.py[2] + sums.py[3]);
  const double inv = 1.0 / static_cast<double>(n);
  x = x * inv;
  y = y * inv;
  return {maths::atan2(y, x), std::sqrt(y * y + x * x)};
}

// One piece of a mean-field evaluation, oscillators i0 .. i0 + m − 1: the pointers start at i0.
struct MeanFieldPiece {
  std::size_t m;
  double kr, g;                  // K·R and K·R·γ
  const double *sn, *cs, *w, *a;  // sin(ψ − θi), cos(ψ − θi), frequencies, amplitudes
  double *dth, *da, *dw;          // the derivatives
};

// The mean-field frame of Kuramoto and Hopf: the order parameter (ψ, R), then for every
// oscillator sin(ψ − θi) and cos(ψ − θi); `terms(piece)` writes the guarded derivatives of a
// piece. Large populations run the per-oscillator passes on the worker pool.
template <class Terms>
void mean_field_pass(const OscillatorState& st, EvalScratch& scratch, DerivativeSpans out, double K, double gamma,
                     Terms&& terms) {
  const std::size_t n = st.n();
  const double* a = st.amplitude.data();
  const std::span<const double> phase(st.phase);
  // One piece of the second pass: the offsets ψ − θi, their sines and cosines, the terms.
  auto offsets = [&](const MeanField& mf, std::size_t lo, std::size_t hi) {
    double tb[kPiece], sb[kPiece], cb[kPiece];
    const double kr = mf.r * K;
    for (std::size_t i0 = lo; i0 < hi; i0 += kPiece) {
      const std::size_t m = std::min(kPiece, hi - i0);
      const double* th = phase.data() + i0;
      lanes::for_pairs(m, [&](std::size_t t, auto io) { io.put(tb + t, mf.psi - io.get(th + t)); });
      maths::sincos(std::span<const double>(tb, m), std::span<double>(sb, m), std::span<double>(cb, m));
      terms(MeanFieldPiece{m, kr, kr * gamma, sb, cb, st.frequency.data() + i0, a + i0, out.dphase.data() + i0,
                           out.damplitude.data() + i0, out.dfrequency.data() + i0});
    }
  };
  OrderSums sums;
  if (n < MEAN_FIELD_PARALLEL_MIN || !pool_has_workers()) {
    // Pieces of whole kPiece blocks between asks, so the sums see the same blocks.
    asking_sequence(n, kPassWork, kPiece, [&](std::size_t lo, std::size_t hi) {
      double sb[kPiece], cb[kPiece];
      for (std::size_t j0 = lo; j0 < hi; j0 += kPiece) {
        const std::size_t m = std::min(kPiece, hi - j0);
        maths::sincos(phase.subspan(j0, m), std::span<double>(sb, m), std::span<double>(cb, m));
        sums.add(a + j0, sb, cb, m);
      }
    });
    const MeanField mf = finish(sums, n);
    asking_sequence(n, kPassWork, kPiece, [&](std::size_t lo, std::size_t hi) { offsets(mf, lo, hi); });
    return;
  }
  const std::span<double> s = scratch.f64(0, n), c = scratch.f64(1, n);
  asking_rows(n, kPassWork, [&](std::size_t lo, std::size_t hi) {
    maths::sincos(phase.subspan(lo, hi - lo), s.subspan(lo, hi - lo), c.subspan(lo, hi - lo));
  }, MEAN_FIELD_PARALLEL_MIN, kPiece);
  // One sequence of four-lane sums, in pieces of a multiple of four entries (every piece but the
  // last ends on lane 3).
  asking_sequence(n, 1, 4, [&](std::size_t lo, std::size_t hi) { sums.add(a + lo, s.data() + lo, c.data() + lo, hi - lo); });
  const MeanField mf = finish(sums, n);
  asking_rows(n, kPassWork, [&](std::size_t lo, std::size_t hi) { offsets(mf, lo, hi); }, MEAN_FIELD_PARALLEL_MIN, kPiece);
}

std::string debug_u64(std::uint64_t n) { return std::to_string(n); }

}  // namespace

// ---------------------------------------------------------------- Kuramoto

std::expected<KuramotoOscillator, StateError> KuramotoOscillator::make(
    std::uint64_t n_oscillators, CouplingMode coupling_mode, double coupling_strength,
    double decay_rate, double freq_adaptation_rate) {
  if (auto ok = check_common(n_oscillators, coupling_strength); !ok)
    return std::unexpected(ok.error());
  if (!std::isfinite(decay_rate))
    return std::unexpected(StateError::non_finite("decay_rate", 0, decay_rate));
  if (!std::isfinite(freq_adaptation_rate))
    return std::unexpected(StateError::non_finite("freq_adaptation_rate", 0, freq_adaptation_rate));
  if (auto ok = check_mode(coupling_mode, n_oscillators); !ok) return std::unexpected(ok.error());
  KuramotoOscillator m;
  m.coupling_mode = std::move(coupling_mode);
  m.n_oscillators = n_oscillators;
  m.coupling_strength = coupling_strength;
  m.decay_rate = decay_rate;
  m.freq_adaptation_rate = freq_adaptation_rate;
  return m;
}

std::expected<StateDerivatives, StateError> KuramotoOscillator::compute_derivatives(
    const OscillatorState& st) const {
  return evaluate_owned(*this, st);
}

std::expected<void, StateError> KuramotoOscillator::derivatives_into(const OscillatorState& st,
                                                                     DerivativeSpans out,
                                                                     EvalScratch& scratch) const {
  if (auto ok = check_state(st, n_oscillators); !ok) return std::unexpected(ok.error());
  const std::size_t n = st.n();
  const double lambda = decay_rate, gamma = freq_adaptation_rate;
  const double* w = st.frequency.data();
  const double* amp = st.amplitude.data();
  if (n < 2) {
    for (std::size_t i = 0; i < n; ++i) {
      out.dphase[i] = w[i];
      out.damplitude[i] = amp[i] * (-lambda);
      out.dfrequency[i] = 0.0;
    }
  } else if (coupling_mode.kind == CouplingMode::Kind::MeanField) {
    const double inv = 1.0 / static_cast<double>(n);
    mean_field_pass(st, scratch, out, coupling_strength, gamma, [&](const MeanFieldPiece& p) {
      lanes::for_pairs(p.m, [&](std::size_t t, auto io) {
        const lanes::F2 s = io.get(p.sn + t);
        io.put(p.dth + t, lanes::guard(p.kr * s + io.get(p.w + t)));
        io.put(p.da + t, lanes::guard(p.kr * io.get(p.cs + t) - lambda * io.get(p.a + t)));
        io.put(p.dw + t, lanes::guard(inv * (p.g * s)));
      });
    });
    return {};
  } else {
    auto sums = pair_sums(st, coupling_mode, coupling_strength, scratch);
    if (!sums) return std::unexpected(sums.error());
    const double inv = 1.0 / static_cast<double>(n);
    const auto kd = static_cast<double>(sums->sparse_k);
    over_oscillators(n, out, [&](std::size_t i) {
      const double s = sums->s[i];
      out.dphase[i] = w[i] + s;
      out.damplitude[i] = sums->c[i] - lambda * amp[i];
      out.dfrequency[i] = sums->sparse_k ? (gamma * s) / kd : inv * (gamma * s);
    });
    return {};
  }
  guard_all(out);
  return {};
}

std::string KuramotoOscillator::repr() const {
  return "KuramotoOscillator(n=" + debug_u64(n_oscillators) + ", K=" +
         text::num(coupling_strength) + ", λ=" + text::num(decay_rate) +
         ", γ=" + text::num(freq_adaptation_rate) + ")";
}

// ---------------------------------------------------------------- Hopf

std::expected<HopfOscillator, StateError> HopfOscillator::make(
    std::uint64_t n_oscillators, CouplingMode coupling_mode, double coupling_strength,
    double bifurcation_param, double freq_adaptation_rate) {
  if (auto ok = check_common(n_oscillators, coupling_strength); !ok)
    return std::unexpected(ok.error());
  if (!std::isfinite(bifurcation_param))
    return std::unexpected(StateError::non_finite("bifurcation_param", 0, bifurcation_param));
  if (!std::isfinite(freq_adaptation_rate))
    return std::unexpected(StateError::non_finite("freq_adaptation_rate", 0, freq_adaptation_rate));
  if (auto ok = check_mode(coupling_mode, n_oscillators); !ok) return std::unexpected(ok.error());
  HopfOscillator m;
  m.coupling_mode = std::move(coupling_mode);
  m.n_oscillators = n_oscillators;
  m.coupling_strength = coupling_strength;
  m.bifurcation_param = bifurcation_param;
  m.freq_adaptation_rate = freq_adaptation_rate;
  return m;
}

std::expected<StateDerivatives, StateError> HopfOscillator::compute_derivatives(
    const OscillatorState& st) const {
  return evaluate_owned(*this, st);
}

std::expected<void, StateError> HopfOscillator::derivatives_into(const OscillatorState& st,
                                                                 DerivativeSpans out,
                                                                 EvalScratch& scratch) const {
  if (auto ok = check_state(st, n_oscillators); !ok) return std::unexpected(ok.error());
  const std::size_t n = st.n();
  const double mu = bifurcation_param, gamma = freq_adaptation_rate;
  const double* w = st.frequency.data();
  const double* amp = st.amplitude.data();
  auto cubic = [&](auto a) { return mu * a - a * (a * a); };  // on a double or on two lanes
  if (n < 2) {
    for (std::size_t i = 0; i < n; ++i) {
      out.dphase[i] = w[i];
      out.damplitude[i] = cubic(amp[i]);
      out.dfrequency[i] = 0.0;
    }
  } else if (coupling_mode.kind == CouplingMode::Kind::MeanField) {
    const double inv = 1.0 / static_cast<double>(n);
    mean_field_pass(st, scratch, out, coupling_strength, gamma, [&](const MeanFieldPiece& p) {
      lanes::for_pairs(p.m, [&](std::size_t t, auto io) {
        const lanes::F2 s = io.get(p.sn + t), a = io.get(p.a + t);
        io.put(p.dth + t, lanes::guard((p.kr * s) / lanes::amplitude_floor(a) + io.get(p.w + t)));
        io.put(p.da + t, lanes::guard(p.kr * io.get(p.cs + t) + cubic(a)));
        io.put(p.dw + t, lanes::guard(inv * (p.g * s)));
      });
    });
    return {};
  } else {
    auto sums = pair_sums(st, coupling_mode, coupling_strength, scratch);
    if (!sums) return std::unexpected(sums.error());
    const double inv = 1.0 / static_cast<double>(n);
    const auto kd = static_cast<double>(sums->sparse_k);
    over_oscillators(n, out, [&](std::size_t i) {
      const double a = amp[i], s = sums->s[i];
      out.dphase[i] = w[i] + s / lanes::amplitude_floor(a);
      out.damplitude[i] = cubic(a) + sums->c[i];
      out.dfrequency[i] = sums->sparse_k ? (gamma * s) / kd : inv * (gamma * s);
    });
    return {};
  }
  guard_all(out);
  return {};
}

std::string HopfOscillator::repr() const {
  return "HopfOscillator(n=" + debug_u64(n_oscillators) + ", K=" + text::num(coupling_strength) +
         ", μ=" + text::num(bifurcation_param) + ", γ=" + text::num(freq_adaptation_rate) + ")";
}

// ---------------------------------------------------------------- Stuart-Landau

std::expected<StuartLandauOscillator, StateError> StuartLandauOscillator::make(
    std::uint64_t n_oscillators, CouplingMode coupling_mode, double coupling_strength,
    double bifurcation_param) {
  if (auto ok = check_common(n_oscillators, coupling_strength); !ok)
    return std::unexpected(ok.error());
  if (!std::isfinite(bifurcation_param))
    return std::unexpected(StateError::non_finite("bifurcation_param", 0, bifurcation_param));
  if (auto ok = check_mode(coupling_mode, n_oscillators); !ok) return std::unexpected(ok.error());
  StuartLandauOscillator m;
  m.coupling_mode = std::move(coupling_mode);
  m.n_oscillators = n_oscillators;
  m.coupling_strength = coupling_strength;
  m.bifurcation_param = bifurcation_param;
  return m;
}

namespace {

// The Cartesian coordinates z_i = (x_i, y_i) = (A_i cos θi, A_i sin θi) with the sines and cosines
// they came from (scratch slots 0-3); slots 4 and 5 are left for the coupling. Large populations
// compute them on the worker pool, piece by piece.
struct Cartesian {
  std::span<double> s, c, x, y;
  Cartesian(const OscillatorState& st, EvalScratch& scratch)
      : s(scratch.f64(0, st.n())), c(scratch.f64(1, st.n())), x(scratch.f64(2, st.n())), y(scratch.f64(3, st.n())) {
    const std::span<const double> phase(st.phase);
    const double* a = st.amplitude.data();
    asking_rows(st.n(), kPassWork, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i0 = lo; i0 < hi; i0 += kPiece) {
        const std::size_t m = std::min(kPiece, hi - i0);
        maths::sincos(phase.subspan(i0, m), s.subspan(i0, m), c.subspan(i0, m));
        lanes::for_pairs(i0, i0 + m, [&](std::size_t i, auto io) {
          const lanes::F2 ai = io.get(a + i);
          io.put(x.data() + i, ai * io.get(c.data() + i));
          io.put(y.data() + i, ai * io.get(s.data() + i));
        });
      }
    }, MEAN_FIELD_PARALLEL_MIN, kPiece);
  }
};

// (μ + iω - A²)·z + c, written in polar form (dθ, dA) and guarded; dω = 0. coupling(i, io, cx, cy)
// gives the coupling c of the oscillators at i (two at a time, lanes::for_pairs). Large
// populations run on the worker pool; every oscillator's terms are its own, so the split changes
// nothing.
template <class Coupling>
void stuart_landau_polar(const OscillatorState& st, const Cartesian& z, double mu, DerivativeSpans out,
                         Coupling&& coupling) {
  using lanes::F2;
  const double* amp = st.amplitude.data();
  const double* freq = st.frequency.data();
  asking_rows(st.n(), kPassWork, [&](std::size_t lo, std::size_t hi) {
    lanes::for_pairs(lo, hi, [&](std::size_t i, auto io) {
      const F2 a = io.get(amp + i), w = io.get(freq + i);
      const F2 x = io.get(z.x.data() + i), y = io.get(z.y.data() + i);
      F2 cx, cy;
      coupling(i, io, cx, cy);
      const F2 a2 = a * a;
      const F2 dx = ((mu * x - w * y) - a2 * x) + cx;
      const F2 dy = ((mu * y + w * x) - a2 * y) + cy;
      const F2 cs = io.get(z.c.data() + i), sn = io.get(z.s.data() + i);
      io.put(out.dphase.data() + i, lanes::guard((cs * dy - sn * dx) / lanes::amplitude_floor(a)));
      io.put(out.damplitude.data() + i, lanes::guard(cs * dx + sn * dy));
      io.put(out.dfrequency.data() + i, F2{});
    });
  }, MEAN_FIELD_PARALLEL_MIN, kPiece);
}

// stuart_landau_polar with the coupling read from two arrays.
void stuart_landau_polar(const OscillatorState& st, const Cartesian& z, double mu, std::span<const double> cx,
                         std::span<const double> cy, DerivativeSpans out) {
  stuart_landau_polar(st, z, mu, out, [&](std::size_t i, auto io, lanes::F2& px, lanes::F2& py) {
    px = io.get(cx.data() + i);
    py = io.get(cy.data() + i);
  });
}

}  // namespace

void StuartLandauOscillator::mean_field_into(const OscillatorState& st, double coupling_strength, double mu,
                                             DerivativeSpans out, EvalScratch& scratch) {
  const std::size_t n = st.n();
  const Cartesian z(st, scratch);
  double mx = 0.0, my = 0.0;
  index_order_sums(z.x, z.y, mx, my);
  const double* x = z.x.data();
  const double* y = z.y.data();
  const double inv = 1.0 / static_cast<double>(n);
  mx = mx * inv;
  my = my * inv;
  const double k = coupling_strength;
  stuart_landau_polar(st, z, mu, out, [&](std::size_t i, auto io, lanes::F2& cx, lanes::F2& cy) {
    cx = k * (mx - io.get(x + i));
    cy = k * (my - io.get(y + i));
  });
}

std::expected<StateDerivatives, StateError> StuartLandauOscillator::compute_derivatives(
    const OscillatorState& st) const {
  return evaluate_owned(*this, st);
}

std::expected<void, StateError> StuartLandauOscillator::derivatives_into(const OscillatorState& st,
                                                                         DerivativeSpans out,
                                                                         EvalScratch& scratch) const {
  if (auto ok = check_state(st, n_oscillators); !ok) return std::unexpected(ok.error());
  const std::size_t n = st.n();
  const double mu = bifurcation_param;
  if (n < 2) {
    for (std::size_t i = 0; i < n; ++i) {
      const double a = st.amplitude[i];
      out.dphase[i] = st.frequency[i];
      out.damplitude[i] = mu * a - a * (a * a);
      out.dfrequency[i] = 0.0;
    }
    guard_all(out);
    return {};
  }
  const auto kind = coupling_mode.kind;
  if (kind == CouplingMode::Kind::MeanField ||
      (kind == CouplingMode::Kind::Full && !coupling_mode.matrix)) {
    mean_field_into(st, coupling_strength, mu, out, scratch);
    return {};
  }
  const std::size_t k = coupling_mode.k ? *coupling_mode.k : default_sparse_k(n);  // sparse mode only
  if (kind == CouplingMode::Kind::SparseKnn) {
    // The index first: its error leaves nothing half done.
    if (auto ok = build_phase_knn_table(st.phase, k, scratch.knn()); !ok) return std::unexpected(ok.error());
  }
  const Cartesian z(st, scratch);
  const std::span<double> cx = scratch.f64(4, n), cy = scratch.f64(5, n);
  const std::span<const double> x = z.x, y = z.y;
  if (kind == CouplingMode::Kind::Full) {
    const double* m = coupling_mode.matrix->data();
    InterruptCounter stop;
    const bool done = parallel_rows_asking(stop, n, n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        double sx = 0.0, sy = 0.0;
        const double* row = m + i * n;
        for (std::size_t j = 0; j < n; ++j)
          if (row[j] != 0.0) {
            sx += (x[j] - x[i]) * row[j];
            sy += (y[j] - y[i]) * row[j];
          }
        cx[i] = sx;
        cy[i] = sy;
      }
    }, FULL_PARALLEL_MIN);
    if (!done) return std::unexpected(StateError::interrupted());
  } else {
    const std::vector<std::size_t>& table = scratch.knn().table;
    const double w = coupling_strength / static_cast<double>(k);
    InterruptCounter stop;
    const bool done = parallel_rows_asking(stop, n, k, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        double sx = 0.0, sy = 0.0;
        const std::size_t* row = table.data() + i * k;
        for (std::size_t q = 0; q < k; ++q) {
          const std::size_t j = row[q];
          sx += (x[j] - x[i]) * w;
          sy += (y[j] - y[i]) * w;
        }
        cx[i] = sx;
        cy[i] = sy;
      }
    }, kParallelPairWork);
    if (!done) return std::unexpected(StateError::interrupted());
  }
  stuart_landau_polar(st, z, mu, cx, cy, out);
  return {};
}

std::string StuartLandauOscillator::repr() const {
  return "StuartLandauOscillator(n=" + debug_u64(n_oscillators) + ", K=" +
         text::num(coupling_strength) + ", μ=" + text::num(bifurcation_param) + ")";
}

// ---------------------------------------------------------------- finite-difference VJP

std::expected<VjpResult, StateError> dynamics_vjp(const Dynamics& model,
                                                  const OscillatorState& state,
                                                  std::span<const double> g_phase,
                                                  std::span<const double> g_amp,
                                                  std::span<const double> g_freq) {
  const std::size_t n = state.phase.size();
  if (g_phase.size() != n)
    return std::unexpected(StateError::length_mismatch("grad_dphase", n, g_phase.size()));
  if (g_amp.size() != n)
    return std::unexpected(StateError::length_mismatch("grad_damplitude", n, g_amp.size()));
  if (g_freq.size() != n)
    return std::unexpected(StateError::length_mismatch("grad_dfrequency", n, g_freq.size()));

  constexpr double h = 1e-6;
  auto loss = [&](const StateDerivatives& d) {
    double l = -0.0;
    const std::size_t m0 = std::min(n, d.dphase.size());
    for (std::size_t k = 0; k < m0; ++k) l += d.dphase[k] * g_phase[k];
    const std::size_t m1 = std::min(n, d.damplitude.size());
    for (std::size_t k = 0; k < m1; ++k) l += d.damplitude[k] * g_amp[k];
    const std::size_t m2 = std::min(n, d.dfrequency.size());
    for (std::size_t k = 0; k < m2; ++k) l += d.dfrequency[k] * g_freq[k];
    return l;
  };

  VjpResult out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
                std::vector<double>(n, 0.0)};
  std::vector<double> OscillatorState::*fields[3] = {
      &OscillatorState::phase, &OscillatorState::amplitude, &OscillatorState::frequency};
  std::vector<double>* results[3] = {&out.gradient_phase, &out.gradient_amplitude,
                                     &out.gradient_frequency};
  // Each component costs two evaluations and two copies of the state.
  const std::uint64_t work = interrupt_work({2, model.evaluation_work(n) + 3 * static_cast<std::uint64_t>(n)});
  InterruptCounter stop;
  for (int f = 0; f < 3; ++f) {
    for (std::size_t i = 0; i < n; ++i) {
      if (stop.tick(work)) return std::unexpected(StateError::interrupted());
      OscillatorState plus = state, minus = state;
      (plus.*fields[f])[i] += h;
      (minus.*fields[f])[i] += -h;
      auto dp = model.compute_derivatives(plus);
      if (!dp) return std::unexpected(dp.error());
      auto dm = model.compute_derivatives(minus);
      if (!dm) return std::unexpected(dm.error());
      (*results[f])[i] = (loss(*dp) - loss(*dm)) / 2e-6;
    }
  }
  const char* names[3] = {"gradient_phase", "gradient_amplitude", "gradient_frequency"};
  for (int f = 0; f < 3; ++f)
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite((*results[f])[i]))
        return std::unexpected(StateError::non_finite(names[f], i, (*results[f])[i]));
  return out;
}

}  // namespace velk
