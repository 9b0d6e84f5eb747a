#include "dynamics/models.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "base/maths.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"

namespace velk {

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
    for (std::size_t i = 0; i < m.size(); ++i)
      if (!std::isfinite(m[i])) return std::unexpected(StateError::non_finite("coupling_matrix", i, m[i]));
  } else if (mode.kind == CouplingMode::Kind::SparseKnn && mode.k) {
    if (*mode.k == 0 || *mode.k >= n) return std::unexpected(StateError::invalid_k(*mode.k, n));
  }
  return {};
}

std::expected<void, StateError> check_state(const OscillatorState& s, std::uint64_t n) {
  if (s.n() != n) return std::unexpected(StateError::length_mismatch("state", n, s.n()));
  return {};
}

// sin θ and cos θ of every phase (one fused pass; every use below takes both from here).
struct PhaseTrig {
  std::unique_ptr<double[]> buf;  // not zero-filled: every entry is written first
  std::span<double> s, c;
  explicit PhaseTrig(std::span<const double> phase)
      : buf(std::make_unique_for_overwrite<double[]>(2 * phase.size())),
        s(buf.get(), phase.size()),
        c(buf.get() + phase.size(), phase.size()) {
    maths::sincos(phase, s, c);
  }
};

// Pairwise sums S, C of the full and sparse modes (Kuramoto, Hopf):
//   S_i = Σ_j w_ij a_j sin(θj − θi),  C_i = Σ_j w_ij a_j cos(θj − θi).
// Returns the divisor of the frequency-adaptation term: 1/N as a factor (full) or k (sparse), via
// `sparse_k`. Every row's sums run in a fixed order, so the split among workers never changes a
// bit.
struct PairSums {
  std::vector<double> s, c;
  std::size_t sparse_k = 0;  // 0: full mode
};

inline void rotate_back(double si, double ci, double p, double q, double& s_out, double& c_out) {
  s_out = ci * p - si * q;
  c_out = ci * q + si * p;
}

// Sum over one matrix row of w_j·u_j and w_j·v_j, skipping zero weights (so a non-finite phase
// reaches only the rows that couple to it), in four interleaved partial sums combined as
// (0 + 1) + (2 + 3).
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

// Full mode through the angle-difference identity: with P_i = Σ_j w_ij a_j sin θj and
// Q_i = Σ_j w_ij a_j cos θj,  S_i = cos θi P_i − sin θi Q_i and C_i = cos θi Q_i + sin θi P_i:
// N sin/cos evaluations and weighted sums instead of one per pair. The phases are first measured
// from the population's mean phase φ, so that a synchronised population's P and Q are sums of
// small terms, not differences of large ones; the error then stays within the pair-by-pair
// sum's bound (N·ε·Σ|terms|) in and out of synchrony.
void full_pair_sums(const OscillatorState& st, const CouplingMode& mode, double coupling_strength,
                    PairSums& out) {
  const std::size_t n = st.n();
  const double* a = st.amplitude.data();
  double phi;
  {
    const PhaseTrig raw(st.phase);
    double x = 0.0, y = 0.0;
    for (std::size_t j = 0; j < n; ++j) y += a[j] * raw.s[j];
    for (std::size_t j = 0; j < n; ++j) x += a[j] * raw.c[j];
    phi = maths::atan2(y, x);
    if (!std::isfinite(phi)) phi = 0.0;
  }
  std::vector<double> rel(n);
  for (std::size_t j = 0; j < n; ++j) rel[j] = st.phase[j] - phi;
  const PhaseTrig trig(rel);
  const double* sn = trig.s.data();
  const double* cs = trig.c.data();
  std::vector<double> as(n), ac(n);  // a_j sin θj and a_j cos θj
  for (std::size_t j = 0; j < n; ++j) {
    as[j] = a[j] * sn[j];
    ac[j] = a[j] * cs[j];
  }
  if (mode.matrix) {
    const double* m = mode.matrix->data();
    parallel_rows(n, n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        double p, q;
        weighted_row_sums(m + i * n, as.data(), ac.data(), n, p, q);
        rotate_back(sn[i], cs[i], p, q, out.s[i], out.c[i]);
      }
    }, kParallelProductWork);
    return;
  }
  // Uniform weight w = K/N on every pair i ≠ j: the sums over all j, less the self term
  // (sin 0 = 0, cos 0 = 1), times w.
  const double w = (1.0 / static_cast<double>(n)) * coupling_strength;
  if (w == 0.0) return;
  double p = 0.0, q = 0.0;
  for (std::size_t j = 0; j < n; ++j) p += as[j];
  for (std::size_t j = 0; j < n; ++j) q += ac[j];
  for (std::size_t i = 0; i < n; ++i) {
    double si, ci;
    rotate_back(sn[i], cs[i], p, q, si, ci);
    out.s[i] = w * si;
    out.c[i] = w * (ci - a[i]);
  }
}

// Sparse mode pair by pair: the neighbours are the nearest phases, so θj − θi is small and its
// sine is best taken directly. Rows of neighbour differences go through one sincos pass each.
void sparse_pair_sums(const OscillatorState& st, const std::vector<std::size_t>& table,
                      std::size_t k, double w, PairSums& out) {
  const std::size_t n = st.n();
  const double* th = st.phase.data();
  const double* a = st.amplitude.data();
  constexpr std::size_t kRowsPerPass = 64;
  parallel_rows(n, k, [&](std::size_t lo, std::size_t hi) {
    std::vector<double> d(kRowsPerPass * k), sn(d.size()), cs(d.size());
    for (std::size_t i0 = lo; i0 < hi; i0 += kRowsPerPass) {
      const std::size_t i1 = std::min(hi, i0 + kRowsPerPass);
      const std::size_t m = (i1 - i0) * k;
      for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t* row = table.data() + i * k;
        for (std::size_t r = 0; r < k; ++r) d[(i - i0) * k + r] = th[row[r]] - th[i];
      }
      maths::sincos(std::span<const double>(d.data(), m), std::span<double>(sn.data(), m),
                    std::span<double>(cs.data(), m));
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
                                              double coupling_strength) {
  const std::size_t n = st.n();
  PairSums out;
  out.s.assign(n, 0.0);
  out.c.assign(n, 0.0);
  if (mode.kind == CouplingMode::Kind::Full) {
    full_pair_sums(st, mode, coupling_strength, out);
    return out;
  }
  const std::size_t k = mode.k ? *mode.k : default_sparse_k(n);
  auto table = build_phase_knn_flat(st.phase, k);
  if (!table) return std::unexpected(table.error());
  out.sparse_k = k;
  const double w = coupling_strength / static_cast<double>(k);
  if (w != 0.0 && k != 0) sparse_pair_sums(st, *table, k, w, out);
  return out;
}

// Kuramoto order parameter of a state: ψ and R.
struct MeanField {
  double psi, r;
};
// The sums Σ a_j cos θj and Σ a_j sin θj run in four interleaved partial sums each, combined
// as (0 + 1) + (2 + 3).
MeanField order_parameter(const OscillatorState& st, const PhaseTrig& trig) {
  const std::size_t n = st.n();
  const double* a = st.amplitude.data();
  double px[4] = {0.0, 0.0, 0.0, 0.0}, py[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4)
    for (std::size_t l = 0; l < 4; ++l) {
      px[l] += a[j + l] * trig.c[j + l];
      py[l] += a[j + l] * trig.s[j + l];
    }
  for (std::size_t l = 0; j < n; ++j, ++l) {
    px[l] += a[j] * trig.c[j];
    py[l] += a[j] * trig.s[j];
  }
  double x = (px[0] + px[1]) + (px[2] + px[3]);
  double y = (py[0] + py[1]) + (py[2] + py[3]);
  const double inv = 1.0 / static_cast<double>(n);
  x = x * inv;
  y = y * inv;
  return {maths::atan2(y, x), std::sqrt(y * y + x * x)};
}

// sin(ψ − θi) and cos(ψ − θi) of every oscillator, into the buffers of `trig`; `tmp` (N entries)
// holds the differences on the way.
void offsets_from(double psi, std::span<const double> phase, std::span<double> tmp, PhaseTrig& trig) {
  for (std::size_t i = 0; i < phase.size(); ++i) tmp[i] = psi - phase[i];
  maths::sincos(tmp, trig.s, trig.c);
}

inline double amplitude_floor(double a) { return std::isnan(a) ? 1e-8 : std::max(a, 1e-8); }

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
  if (auto ok = check_state(st, n_oscillators); !ok) return std::unexpected(ok.error());
  const std::size_t n = st.n();
  std::vector<double> dth(n), da(n), dw(n, 0.0);
  const double lambda = decay_rate, gamma = freq_adaptation_rate;
  if (n < 2) {
    dth = st.frequency;
    for (std::size_t i = 0; i < n; ++i) da[i] = st.amplitude[i] * (-lambda);
  } else if (coupling_mode.kind == CouplingMode::Kind::MeanField) {
    PhaseTrig off(st.phase);
    const auto [psi, r] = order_parameter(st, off);
    const double kr = r * coupling_strength;
    const double g = kr * gamma;
    const double inv = 1.0 / static_cast<double>(n);
    offsets_from(psi, st.phase, dth, off);
    for (std::size_t i = 0; i < n; ++i) {
      const double sn = off.s[i], cs = off.c[i];
      dth[i] = kr * sn + st.frequency[i];
      da[i] = kr * cs - lambda * st.amplitude[i];
      dw[i] = inv * (g * sn);
    }
  } else {
    auto sums = pair_sums(st, coupling_mode, coupling_strength);
    if (!sums) return std::unexpected(sums.error());
    const double inv = 1.0 / static_cast<double>(n);
    const auto kd = static_cast<double>(sums->sparse_k);
    for (std::size_t i = 0; i < n; ++i) {
      dth[i] = st.frequency[i] + sums->s[i];
      da[i] = sums->c[i] - lambda * st.amplitude[i];
      dw[i] = sums->sparse_k ? (gamma * sums->s[i]) / kd : inv * (gamma * sums->s[i]);
    }
  }
  return StateDerivatives::make(std::move(dth), std::move(da), std::move(dw));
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
  if (auto ok = check_state(st, n_oscillators); !ok) return std::unexpected(ok.error());
  const std::size_t n = st.n();
  std::vector<double> dth(n), da(n), dw(n, 0.0);
  const double mu = bifurcation_param, gamma = freq_adaptation_rate;
  auto cubic = [&](double a) { return mu * a - a * (a * a); };
  if (n < 2) {
    dth = st.frequency;
    for (std::size_t i = 0; i < n; ++i) da[i] = cubic(st.amplitude[i]);
  } else if (coupling_mode.kind == CouplingMode::Kind::MeanField) {
    PhaseTrig off(st.phase);
    const auto [psi, r] = order_parameter(st, off);
    const double kr = r * coupling_strength;
    const double g = kr * gamma;
    const double inv = 1.0 / static_cast<double>(n);
    offsets_from(psi, st.phase, dth, off);
    for (std::size_t i = 0; i < n; ++i) {
      const double a = st.amplitude[i];
      const double sn = off.s[i], cs = off.c[i];
      dth[i] = (kr * sn) / amplitude_floor(a) + st.frequency[i];
      da[i] = kr * cs + cubic(a);
      dw[i] = inv * (g * sn);
    }
  } else {
    auto sums = pair_sums(st, coupling_mode, coupling_strength);
    if (!sums) return std::unexpected(sums.error());
    const double inv = 1.0 / static_cast<double>(n);
    const auto kd = static_cast<double>(sums->sparse_k);
    for (std::size_t i = 0; i < n; ++i) {
      const double a = st.amplitude[i];
      dth[i] = st.frequency[i] + sums->s[i] / amplitude_floor(a);
      da[i] = cubic(a) + sums->c[i];
      dw[i] = sums->sparse_k ? (gamma * sums->s[i]) / kd : inv * (gamma * sums->s[i]);
    }
  }
  return StateDerivatives::make(std::move(dth), std::move(da), std::move(dw));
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

// (μ + iω - A²)·z + c, returned in polar form (dθ, dA); dω = 0.
std::expected<StateDerivatives, StateError> stuart_landau_polar(const OscillatorState& st,
                                                                const PhaseTrig& trig, double mu,
                                                                const std::vector<double>& x,
                                                                const std::vector<double>& y,
                                                                const std::vector<double>& cx,
                                                                const std::vector<double>& cy) {
  const std::size_t n = st.n();
  std::vector<double> dth(n), da(n), dw(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = st.amplitude[i], w = st.frequency[i];
    const double a2 = a * a;
    const double dx = ((mu * x[i] - w * y[i]) - a2 * x[i]) + cx[i];
    const double dy = ((mu * y[i] + w * x[i]) - a2 * y[i]) + cy[i];
    const double cs = trig.c[i], sn = trig.s[i];
    dth[i] = (cs * dy - sn * dx) / amplitude_floor(a);
    da[i] = cs * dx + sn * dy;
  }
  return StateDerivatives::make(std::move(dth), std::move(da), std::move(dw));
}

void cartesian(const OscillatorState& st, const PhaseTrig& trig, std::vector<double>& x,
               std::vector<double>& y) {
  const std::size_t n = st.n();
  x.resize(n);
  y.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = st.amplitude[i] * trig.c[i];
    y[i] = st.amplitude[i] * trig.s[i];
  }
}

}  // namespace

std::expected<StateDerivatives, StateError> StuartLandauOscillator::compute_mean_field(
    const OscillatorState& st, double coupling_strength, double mu) {
  const std::size_t n = st.n();
  const PhaseTrig trig(st.phase);
  std::vector<double> x, y;
  cartesian(st, trig, x, y);
  double mx = 0.0, my = 0.0;
  for (std::size_t j = 0; j < n; ++j) mx += x[j];
  for (std::size_t j = 0; j < n; ++j) my += y[j];
  const double inv = 1.0 / static_cast<double>(n);
  mx = mx * inv;
  my = my * inv;
  std::vector<double> cx(n), cy(n);
  for (std::size_t i = 0; i < n; ++i) {
    cx[i] = coupling_strength * (mx - x[i]);
    cy[i] = coupling_strength * (my - y[i]);
  }
  return stuart_landau_polar(st, trig, mu, x, y, cx, cy);
}

std::expected<StateDerivatives, StateError> StuartLandauOscillator::compute_derivatives(
    const OscillatorState& st) const {
  if (auto ok = check_state(st, n_oscillators); !ok) return std::unexpected(ok.error());
  const std::size_t n = st.n();
  const double mu = bifurcation_param;
  if (n < 2) {
    std::vector<double> da(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double a = st.amplitude[i];
      da[i] = mu * a - a * (a * a);
    }
    return StateDerivatives::make(st.frequency, std::move(da), std::vector<double>(n, 0.0));
  }
  const auto kind = coupling_mode.kind;
  if (kind == CouplingMode::Kind::MeanField ||
      (kind == CouplingMode::Kind::Full && !coupling_mode.matrix))
    return compute_mean_field(st, coupling_strength, mu);
  const PhaseTrig trig(st.phase);
  std::vector<double> x, y;
  cartesian(st, trig, x, y);
  std::vector<double> cx(n, 0.0), cy(n, 0.0);
  if (kind == CouplingMode::Kind::Full) {
    const double* m = coupling_mode.matrix->data();
    parallel_rows(n, n, [&](std::size_t lo, std::size_t hi) {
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
  } else {
    const std::size_t k = coupling_mode.k ? *coupling_mode.k : default_sparse_k(n);
    auto table = build_phase_knn_flat(st.phase, k);
    if (!table) return std::unexpected(table.error());
    const double w = coupling_strength / static_cast<double>(k);
    for (std::size_t i = 0; i < n; ++i) {
      double sx = 0.0, sy = 0.0;
      const std::size_t* row = table->data() + i * k;
      for (std::size_t q = 0; q < k; ++q) {
        const std::size_t j = row[q];
        sx += (x[j] - x[i]) * w;
        sy += (y[j] - y[i]) * w;
      }
      cx[i] = sx;
      cy[i] = sy;
    }
  }
  return stuart_landau_polar(st, trig, mu, x, y, cx, cy);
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
  for (int f = 0; f < 3; ++f) {
    for (std::size_t i = 0; i < n; ++i) {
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
