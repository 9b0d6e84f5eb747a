#include "dynamics/models.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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

// Runs body(i) for every row of a full-matrix evaluation; on the worker pool when the O(N²)
// work is large. Each row is computed entirely by one call, so the split never changes a result.
template <class Body>
void for_full_rows(std::size_t n, const Body& body) {
  if (n * n < FULL_PARALLEL_MIN) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                    });
}

// sin δ and cos δ of δ = wrap(θj − θi) = atan2(sin d, cos d), d = θj − θi: the trigonometric
// part of one pair term. Mostly (|d| < π) atan2 gives back d itself, bit for bit; sin δ and
// cos δ are then the sin d and cos d already at hand.
inline void pair_trig(double theta_i, double theta_j, double& sn, double& cs) {
  const double d = theta_j - theta_i;
  const double sd = std::sin(d), cd = std::cos(d);
  const double delta = std::atan2(sd, cd);
  if (std::bit_cast<std::uint64_t>(delta) == std::bit_cast<std::uint64_t>(d)) {
    sn = sd;
    cs = cd;
    return;
  }
  sn = std::sin(delta);
  cs = std::cos(delta);
}

inline void accumulate(double w, double a_j, double sn, double cs, double& s, double& c) {
  s += a_j * (w * sn);
  c += a_j * (w * cs);
}

inline void add_pair(double w, double theta_i, double theta_j, double a_j, double& s, double& c) {
  double sn, cs;
  pair_trig(theta_i, theta_j, sn, cs);
  accumulate(w, a_j, sn, cs, s, c);
}

// Pair symmetry. θi − θj is exactly −(θj − θi), and glibc's sin and atan2 are odd and cos even
// bit for bit, so the pair (j, i) has exactly the sine −sin δ and the cosine cos δ of the pair
// (i, j): one trigonometric evaluation serves both directions. (For θj = θi both differences are
// +0 and the sine term becomes −0 instead of +0; a sum that starts from +0 cannot tell them
// apart. A non-finite difference gives NaN either way, which the derivative guard maps to 0.)

// Full-mode pair tables hold 2·N² values; above this N the pairs are evaluated row by row.
constexpr std::size_t FULL_PAIR_TABLE_MAX = 1024;

// Pairwise sums S, C of the full and sparse modes (Kuramoto, Hopf). Returns the divisor of the
// frequency-adaptation term: 1/N as a factor (full) or k (sparse), via `sparse_k`.
struct PairSums {
  std::vector<double> s, c;
  std::size_t sparse_k = 0;  // 0: full mode
};

// Full mode through a table of (sin δ, cos δ) for every ordered pair i ≠ j with a non-zero weight
// in either direction; `weight(i, j)` gives the weight of j acting on i.
template <class Weight>
void full_pair_sums_table(const OscillatorState& st, const Weight& weight, PairSums& out) {
  const std::size_t n = st.n();
  const double* th = st.phase.data();
  const double* a = st.amplitude.data();
  // Cells of pairs without weight and of the diagonal are never read, so none is initialised.
  const std::unique_ptr<double[]> table(new double[2 * n * n]);
  for_full_rows(n, [&](std::size_t i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (weight(i, j) == 0.0 && weight(j, i) == 0.0) continue;
      double sn, cs;
      pair_trig(th[i], th[j], sn, cs);
      table[2 * (i * n + j)] = sn;
      table[2 * (i * n + j) + 1] = cs;
      table[2 * (j * n + i)] = -sn;
      table[2 * (j * n + i) + 1] = cs;
    }
  });
  for_full_rows(n, [&](std::size_t i) {
    double s = 0.0, c = 0.0;
    const double* row = table.get() + 2 * i * n;
    for (std::size_t j = 0; j < n; ++j) {
      const double w = weight(i, j);
      if (w == 0.0) continue;
      if (j == i)
        add_pair(w, th[i], th[i], a[i], s, c);
      else
        accumulate(w, a[j], row[2 * j], row[2 * j + 1], s, c);
    }
    out.s[i] = s;
    out.c[i] = c;
  });
}

// Sparse mode over the ring of the neighbour index: the pair of positions (p, p + d) serves
// oscillator sorted[p] as its successor d and oscillator sorted[p + d] as its predecessor d, so
// only offsets 1..k − floor(k/2) are evaluated. Sums run in the neighbour lists' order.
void sparse_pair_sums(const OscillatorState& st, const std::vector<std::size_t>& sorted, std::size_t k,
                      double w, PairSums& out) {
  const std::size_t n = st.n();
  const double* th = st.phase.data();
  const double* a = st.amplitude.data();
  const std::size_t before = k / 2, after = k - before;  // after >= before, after <= k < n
  std::vector<double> pv(2 * n * after);
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t i = sorted[p];
    double* v = pv.data() + 2 * p * after;
    for (std::size_t d = 1; d <= after; ++d) {
      const std::size_t q = p + d < n ? p + d : p + d - n;
      pair_trig(th[i], th[sorted[q]], v[2 * (d - 1)], v[2 * (d - 1) + 1]);
    }
  }
  for (std::size_t p = 0; p < n; ++p) {
    double s = 0.0, c = 0.0;
    for (std::size_t d = 1; d <= before; ++d) {
      const std::size_t q = p >= d ? p - d : p + n - d;
      const double* v = pv.data() + 2 * (q * after + d - 1);
      accumulate(w, a[sorted[q]], -v[0], v[1], s, c);
    }
    const double* v = pv.data() + 2 * p * after;
    for (std::size_t d = 1; d <= after; ++d) {
      const std::size_t q = p + d < n ? p + d : p + d - n;
      accumulate(w, a[sorted[q]], v[2 * (d - 1)], v[2 * (d - 1) + 1], s, c);
    }
    out.s[sorted[p]] = s;
    out.c[sorted[p]] = c;
  }
}

std::expected<PairSums, StateError> pair_sums(const OscillatorState& st, const CouplingMode& mode,
                                              double coupling_strength) {
  const std::size_t n = st.n();
  PairSums out;
  out.s.assign(n, 0.0);
  out.c.assign(n, 0.0);
  const double* th = st.phase.data();
  const double* a = st.amplitude.data();
  if (mode.kind == CouplingMode::Kind::Full) {
    if (mode.matrix) {
      const double* m = mode.matrix->data();
      if (n <= FULL_PAIR_TABLE_MAX) {
        full_pair_sums_table(st, [m, n](std::size_t i, std::size_t j) { return m[i * n + j]; }, out);
        return out;
      }
      for_full_rows(n, [&](std::size_t i) {
        double s = 0.0, c = 0.0;
        const double* row = m + i * n;
        for (std::size_t j = 0; j < n; ++j)
          if (row[j] != 0.0) add_pair(row[j], th[i], th[j], a[j], s, c);
        out.s[i] = s;
        out.c[i] = c;
      });
    } else {
      const double w = (1.0 / static_cast<double>(n)) * coupling_strength;
      if (w == 0.0) return out;
      if (n <= FULL_PAIR_TABLE_MAX) {
        full_pair_sums_table(st, [w](std::size_t i, std::size_t j) { return i == j ? 0.0 : w; }, out);
        return out;
      }
      for_full_rows(n, [&](std::size_t i) {
        double s = 0.0, c = 0.0;
        for (std::size_t j = 0; j < n; ++j)
          if (j != i) add_pair(w, th[i], th[j], a[j], s, c);
        out.s[i] = s;
        out.c[i] = c;
      });
    }
    return out;
  }
  const std::size_t k = mode.k ? *mode.k : default_sparse_k(n);
  auto sorted = build_phase_knn_order(st.phase, k);
  if (!sorted) return std::unexpected(sorted.error());
  out.sparse_k = k;
  const double w = coupling_strength / static_cast<double>(k);
  if (w != 0.0 && k != 0) sparse_pair_sums(st, *sorted, k, w, out);
  return out;
}

// Kuramoto order parameter of a state: ψ and R.
struct MeanField {
  double psi, r;
};
MeanField order_parameter(const OscillatorState& st) {
  const std::size_t n = st.n();
  double x = 0.0, y = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    x += st.amplitude[j] * std::cos(st.phase[j]);
    y += st.amplitude[j] * std::sin(st.phase[j]);
  }
  const double inv = 1.0 / static_cast<double>(n);
  x = x * inv;
  y = y * inv;
  return {std::atan2(y, x), std::sqrt(y * y + x * x)};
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
    const auto [psi, r] = order_parameter(st);
    const double kr = r * coupling_strength;
    const double g = kr * gamma;
    const double inv = 1.0 / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double d = psi - st.phase[i];
      const double sn = std::sin(d), cs = std::cos(d);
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
    const auto [psi, r] = order_parameter(st);
    const double kr = r * coupling_strength;
    const double g = kr * gamma;
    const double inv = 1.0 / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double a = st.amplitude[i];
      const double d = psi - st.phase[i];
      const double sn = std::sin(d), cs = std::cos(d);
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
                                                                double mu,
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
    const double cs = std::cos(st.phase[i]), sn = std::sin(st.phase[i]);
    dth[i] = (cs * dy - sn * dx) / amplitude_floor(a);
    da[i] = cs * dx + sn * dy;
  }
  return StateDerivatives::make(std::move(dth), std::move(da), std::move(dw));
}

void cartesian(const OscillatorState& st, std::vector<double>& x, std::vector<double>& y) {
  const std::size_t n = st.n();
  x.resize(n);
  y.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = st.amplitude[i] * std::cos(st.phase[i]);
    y[i] = st.amplitude[i] * std::sin(st.phase[i]);
  }
}

}  // namespace

std::expected<StateDerivatives, StateError> StuartLandauOscillator::compute_mean_field(
    const OscillatorState& st, double coupling_strength, double mu) {
  const std::size_t n = st.n();
  std::vector<double> x, y;
  cartesian(st, x, y);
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
  return stuart_landau_polar(st, mu, x, y, cx, cy);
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
  std::vector<double> x, y;
  cartesian(st, x, y);
  std::vector<double> cx(n, 0.0), cy(n, 0.0);
  if (kind == CouplingMode::Kind::Full) {
    const double* m = coupling_mode.matrix->data();
    for_full_rows(n, [&](std::size_t i) {
      double sx = 0.0, sy = 0.0;
      const double* row = m + i * n;
      for (std::size_t j = 0; j < n; ++j)
        if (row[j] != 0.0) {
          sx += (x[j] - x[i]) * row[j];
          sy += (y[j] - y[i]) * row[j];
        }
      cx[i] = sx;
      cy[i] = sy;
    });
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
  return stuart_landau_polar(st, mu, x, y, cx, cy);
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
