#include "train/hierarchical_layers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <vector>

#include "autodiff/graph.hpp"
#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/parallel.hpp"
#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;
namespace rec = ad::record;

namespace {

// A [rows, cols] tensor's transpose as a new constant (no gradient link).
// Inside an ad::StoppableForward scope the rows of the source count on its counter (strided
// writes: a unit a byte); once the scope is stopped the result is its zeros, which the caller drops.
Tensor transpose_values(const Tensor& t) {
  const std::size_t r = t.dim(0), c = t.dim(1);
  ad::StoppableForward* const scope = ad::StoppableForward::current();
  if (scope && scope->stopped()) return scope->skipped({c, r});
  std::shared_ptr<double[]> v = ad::alloc_values(r * c);
  const double* x = t.data();
  for (std::size_t i = 0; i < r; ++i) {
    if (scope && scope->counter().tick(interrupt_work({std::max<std::size_t>(c, 1), 8}))) {
      scope->stop();
      return scope->skipped({c, r});
    }
    for (std::size_t j = 0; j < c; ++j) v[j * r + i] = x[i * c + j];
  }
  return Tensor({c, r}, std::move(v));
}

// A projection weight in PyTorch's [out, in] layout as a bias-free linear layer [in, out].
ad::Linear into_linear(const Tensor& weight) { return ad::Linear(ad::Param(transpose_values(weight)), std::nullopt); }

Result<void> check_shape(std::string_view name, const Shape& got, const Shape& expected) {
  if (got == expected) return {};
  return std::unexpected(TrainError::shape_mismatch(name, expected, got));
}

}  // namespace

ad::Linear seeded_projection(std::size_t n_in, std::size_t n_out, Seed& seed) {
  const double x = 0.5 * std::sqrt(6.0 / static_cast<double>(n_in + n_out));
  return ad::Linear(ad::Param(seeded_uniform<2>({n_in, n_out}, -x, x, seed)), std::nullopt);
}

// ---------------------------------------------------------------- construction

Result<void> DiscreteDeltaThetaGammaLayerConfig::validate() const {
  if (n_dims == 0) return std::unexpected(TrainError::empty_band("input"));
  if (n_steps == 0) return std::unexpected(TrainError::invalid_step_count("n_steps", 0));
  if (!std::isfinite(dt) || !(dt > 0.0)) return std::unexpected(TrainError::invalid_timestep(dt));
  return bands.validate();
}

DiscreteDeltaThetaGammaLayer DiscreteDeltaThetaGammaLayerConfig::init(Seed& seed) const {
  DiscreteDeltaThetaGammaLayer layer;
  layer.proj_phase = seeded_projection(n_dims, n_total(), seed);
  layer.proj_amplitude = seeded_projection(n_dims, n_total(), seed);
  layer.network = bands.init(seed);
  layer.n_dims = n_dims;
  layer.n_steps = n_steps;
  layer.dt = dt;
  return layer;
}

Result<DiscreteDeltaThetaGammaLayer> DiscreteDeltaThetaGammaLayerConfig::init_from_params(
    DiscreteDeltaThetaGammaLayerParams p) const {
  const Shape torch_layout{n_total(), n_dims};
  if (auto r = check_shape("proj_phase", p.proj_phase.shape(), torch_layout); !r) return std::unexpected(r.error());
  if (auto r = check_shape("proj_amplitude", p.proj_amplitude.shape(), torch_layout); !r)
    return std::unexpected(r.error());
  DiscreteDeltaThetaGammaLayer layer;
  layer.proj_phase = into_linear(p.proj_phase);
  layer.proj_amplitude = into_linear(p.proj_amplitude);
  auto network = bands.init_from_params(std::move(p.network));
  if (!network) return std::unexpected(std::move(network.error()));
  layer.network = std::move(*network);
  layer.n_dims = n_dims;
  layer.n_steps = n_steps;
  layer.dt = dt;
  return layer;
}

// ---------------------------------------------------------------- forward

Result<Tensor> DiscreteDeltaThetaGammaLayer::forward(const Tensor& x) const {
  const std::size_t rows = x.rank() >= 1 ? x.dim(0) : 0;
  if (x.shape() != Shape{rows, n_dims}) return std::unexpected(TrainError::shape_mismatch("x", Shape{rows, n_dims}, x.shape()));
  // Per row: the input (1 per feature); the two projections, the phase's wraps, the amplitude's
  // modulus and floor, a step's state and its split, and the result with its exported copy
  // (11 per oscillator). A recorded pass keeps every step's values (BandSizes::
  // recorded_step_values), and with its backward pass's buffers (the output and state gradients
  // of a step, the vector parameters' row sums) about 28 per oscillator around them and the
  // input's gradient with its exported copy; the projections' gradients, their PyTorch layouts
  // and exported copies come to 6 values per weight.
  const std::size_t n = network.n_total();
  const bool graph = ad::grad_enabled();
  const std::size_t per_row = graph ? size_sum({size_product({n_steps, network.sizes().recorded_step_values()}),
                                                size_product({n, 28}), size_product({n_dims, 2})})
                                    : size_sum({size_product({n, 11}), n_dims});
  require_memory(size_sum({size_product({rows, per_row}), graph ? size_product({n_dims, n, 6}) : 0}), sizeof(double));
  const Tensor phase = ad::wrap_phase(ad::add(ad::wrap_phase(proj_phase.forward(x)), ad::kTwoPi));
  const Tensor amplitude = ad::clamp_min(ad::abs(proj_amplitude.forward(x)), 1e-6);
  auto st = DiscreteBandState::make(phase, amplitude);
  if (!st) return std::unexpected(std::move(st.error()));
  st = network.run(std::move(*st), dt, n_steps);
  if (!st) return std::unexpected(std::move(st.error()));
  return std::move(st->amplitude);
}

// ---------------------------------------------------------------- parameters and records

std::array<Tensor, DiscreteDeltaThetaGammaLayer::kParams> DiscreteDeltaThetaGammaLayer::parameter_tensors() const {
  std::array<Tensor, kParams> out;
  out[0] = proj_phase.weight.val();
  out[1] = proj_amplitude.weight.val();
  std::size_t k = 2;
  network.for_each_param([&](const ad::Param& p) { out[k++] = p.val(); });
  return out;
}

// ---------------------------------------------------------------- continuous hierarchical layer

namespace {

// Key of the IEEE total order (−NaN < −inf < … < −0.0 < +0.0 < … < +inf < +NaN).
inline std::int64_t total_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The neighbour table of one row: nb[i * k + j] for the offsets −h … −1, +1 … +(k − h) on the
// circular ascending order of the phases (equal phases by index). With `presorted`, `order`
// already holds a permutation close to the result (the order of nearby phases), which an
// insertion sort finishes; the comparison is a strict total order, so the result is the same.
void neighbour_row(const double* phase, std::size_t n, std::size_t k, std::int64_t* order, std::int64_t* rank,
                   std::int64_t* keys, std::int64_t* nb, bool presorted = false) {
  for (std::size_t i = 0; i < n; ++i) keys[i] = total_key(phase[i]);
  auto before = [&](std::int64_t a, std::int64_t b) { return keys[a] < keys[b] || (keys[a] == keys[b] && a < b); };
  if (presorted) {
    for (std::size_t p = 1; p < n; ++p) {
      const std::int64_t v = order[p];
      std::size_t q = p;
      for (; q > 0 && before(v, order[q - 1]); --q) order[q] = order[q - 1];
      order[q] = v;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int64_t>(i);
    std::sort(order, order + n, before);
  }
  for (std::size_t p = 0; p < n; ++p) rank[order[p]] = static_cast<std::int64_t>(p);
  const std::size_t h = k / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = static_cast<std::size_t>(rank[i]);
    std::int64_t* out = nb + i * k;
    // Positions below r + n and above r wrap once at most (k < n).
    std::size_t pos = r + n - h;
    for (std::size_t j = 0; j < k; ++j, ++pos) {
      if (j == h) pos = r + 1;
      out[j] = order[pos >= n ? pos - n : pos];
    }
  }
}

// What the backward rule of the neighbour sums keeps: the neighbour table and the sine and cosine
// of every phase.
struct NeighbourSaved {
  std::size_t rows = 0, n = 0, k = 0;
  double w = 0.0;
  std::vector<std::int32_t> nb;
  std::vector<double> s, c;
};

// One row of the sums S_i = Σ_j (w · sin(φ_j − φ_i)) A_j and C_i = Σ_j (w · cos(φ_j − φ_i)) A_j
// over the neighbours j of i, with sin(φ_j − φ_i) = s_j c_i − c_j s_i and
// cos(φ_j − φ_i) = c_j c_i + s_j s_i; terms in neighbour order from 0.0.
void neighbour_sums_row(const std::int32_t* nb, const double* s, const double* c, const double* a, std::size_t n,
                        std::size_t k, double w, double* S, double* C) {
  for (std::size_t i = 0; i < n; ++i) {
    double si = 0.0, ci = 0.0;
    const std::int32_t* ni = nb + i * k;
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t q = static_cast<std::size_t>(ni[j]);
      const double sd = s[q] * c[i] - c[q] * s[i];
      const double cd = c[q] * c[i] + s[q] * s[i];
      si += (w * sd) * a[q];
      ci += (w * cd) * a[q];
    }
    S[i] = si;
    C[i] = ci;
  }
}

// Backward of the sums for their output gradients gS, gC (per row):
//   dφ_i += C_i·(−gS_i) + S_i·gC_i,
//   dφ_q += w A_q (gS_i cos d − gC_i sin d),  dA_q += w (gS_i sin d + gC_i cos d)  for neighbour q of i.
void neighbour_backward(const NeighbourSaved& sv, const double* amp, const double* out, const double* g, double* gphi,
                        double* gamp) {
  const std::size_t rows = sv.rows, n = sv.n, k = sv.k;
  const double w = sv.w;
  parallel_rows(rows, n * k, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      const std::int32_t* nb = sv.nb.data() + b * n * k;
      const double* s = sv.s.data() + b * n;
      const double* c = sv.c.data() + b * n;
      const double* a = amp + b * n;
      const double* S = out + b * n;
      const double* C = out + rows * n + b * n;
      const double* gS = g + b * n;
      const double* gC = g + rows * n + b * n;
      double* gp = gphi ? gphi + b * n : nullptr;
      double* ga = gamp ? gamp + b * n : nullptr;
      for (std::size_t i = 0; i < n; ++i) {
        if (gp) gp[i] += C[i] * (-gS[i]) + S[i] * gC[i];
        for (std::size_t j = 0; j < k; ++j) {
          const std::size_t q = static_cast<std::size_t>(nb[i * k + j]);
          const double sd = s[q] * c[i] - c[q] * s[i];
          const double cd = c[q] * c[i] + s[q] * s[i];
          if (gp) gp[q] += (w * a[q]) * (gS[i] * cd - gC[i] * sd);
          if (ga) ga[q] += w * (gS[i] * sd + gC[i] * cd);
        }
      }
    }
  }, kParallelPairs);
}

// [2, B, n]: the sums S then C of every row, differentiable in the phases and amplitudes (the
// neighbour table itself carries no gradient).
Tensor neighbour_sums(const Tensor& phase, const Tensor& amp, std::size_t k, double w) {
  const std::size_t rows = phase.dim(0), n = phase.dim(1);
  const bool graph = ad::needs_graph({&phase, &amp});
  auto sv = std::make_shared<NeighbourSaved>();
  sv->rows = rows;
  sv->n = n;
  sv->k = k;
  sv->w = w;
  sv->nb.resize(rows * n * k);
  sv->s.resize(rows * n);
  sv->c.resize(rows * n);
  maths::sincos(std::span<const double>(phase.data(), rows * n), std::span<double>(sv->s), std::span<double>(sv->c));
  auto out = ad::alloc_values(2 * rows * n);
  const double* ph = phase.data();
  const double* a = amp.data();
  parallel_rows(rows, n * (k + 8), [&](std::size_t lo, std::size_t hi) {
    std::vector<std::int64_t> order(n), rank(n), keys(n), nb64(n * k);
    for (std::size_t b = lo; b < hi; ++b) {
      neighbour_row(ph + b * n, n, k, order.data(), rank.data(), keys.data(), nb64.data());
      std::int32_t* nb = sv->nb.data() + b * n * k;
      for (std::size_t q = 0; q < n * k; ++q) nb[q] = static_cast<std::int32_t>(nb64[q]);
      neighbour_sums_row(nb, sv->s.data() + b * n, sv->c.data() + b * n, a + b * n, n, k, w, out.get() + b * n,
                         out.get() + rows * n + b * n);
    }
  }, kParallelPairs);
  if (!graph) return Tensor(Shape{2, rows, n}, std::shared_ptr<const double[]>(std::move(out)));
  const auto a_s = amp.storage();
  const std::shared_ptr<const double[]> o_s = out;
  auto result = ad::make_result(Shape{2, rows, n}, std::move(out), {&phase, &amp},
                                [sv, a_s, o_s](const double* g, double* const* gin) {
                                  neighbour_backward(*sv, a_s.get(), o_s.get(), g, gin[0], gin[1]);
                                });
  return result;
}

// r(r(a) + 2π), r the floor-modulo by 2π.
Tensor wrap_twice(const Tensor& a) { return ad::wrap_phase(ad::add(ad::wrap_phase(a), ad::kTwoPi)); }

ContinuousBandState initial_band(const Tensor& x, const ad::Linear& proj, double base_frequency) {
  const Tensor z = proj.forward(x);
  return {wrap_twice(z), ad::clamp_min(ad::abs(z), 1e-6), Tensor::full(z.shape(), base_frequency)};
}

// ---- one Runge-Kutta step of one band as a single operation

inline double clamp_deriv(double x) { return x < -1e4 ? -1e4 : (x > 1e4 ? 1e4 : x); }
inline bool inside_deriv(double x) { return x >= -1e4 && x <= 1e4; }
inline double floor0(double x) { return x < 0.0 ? 0.0 : x; }
inline double wrap_once(double x) { return wrap_phase_value(x); }

// The per-row work of a step: the state, the four stages and their neighbour sums, with the same
// element-wise formulas (and so the same bits) as sparse_derivatives, intermediate_state and the
// composed step.
struct RowStep {
  std::size_t n, k;  // k: the reduced neighbour count (0 for a band of one)
  double coupling, dt;
  // Stage states y[0..3] (y[0] the input) and derivatives d[0..3], each phase/amp/freq of length n.
  std::vector<double> ph[4], am[4], fr[4], dph[4], dam[4], dfr[4], S[4], C[4], s[4], c[4];
  std::vector<std::int32_t> nb[4];
  std::vector<std::int64_t> order, rank, keys, nb64;
  // Backward buffers: derivative gradients of every stage, a stage state's gradient, and the
  // gradients of the neighbour sums.
  mutable std::vector<double> gd[4][3], gy[3], gS_, gC_;

  RowStep(std::size_t n, std::size_t k, double coupling, double dt) : n(n), k(k), coupling(coupling), dt(dt) {
    for (int q = 0; q < 4; ++q) {
      for (auto* v : {&ph[q], &am[q], &fr[q], &dph[q], &dam[q], &dfr[q], &S[q], &C[q], &s[q], &c[q]}) v->resize(n);
      nb[q].resize(n * k);
    }
    order.resize(n);
    rank.resize(n);
    keys.resize(n);
    nb64.resize(n * k);
    for (auto& stage : gd)
      for (auto& v : stage) v.resize(n);
    for (auto& v : gy) v.resize(n);
    gS_.resize(n);
    gC_.resize(n);
  }

  double w() const { return coupling / static_cast<double>(k); }
  double cs() const { return 0.01 / static_cast<double>(k); }

  void derivatives(int q) {
    if (k == 0) {
      for (std::size_t i = 0; i < n; ++i) {
        dph[q][i] = fr[q][i];
        dam[q][i] = am[q][i] * -0.1;
        dfr[q][i] = 0.0;
      }
      return;
    }
    neighbour_row(ph[q].data(), n, k, order.data(), rank.data(), keys.data(), nb64.data(), q > 0);
    for (std::size_t j = 0; j < n * k; ++j) nb[q][j] = static_cast<std::int32_t>(nb64[j]);
    maths::sincos(std::span<const double>(ph[q]), std::span<double>(s[q]), std::span<double>(c[q]));
    neighbour_sums_row(nb[q].data(), s[q].data(), c[q].data(), am[q].data(), n, k, w(), S[q].data(), C[q].data());
    const double f = cs();
    for (std::size_t i = 0; i < n; ++i) {
      dph[q][i] = clamp_deriv(fr[q][i] + S[q][i]);
      dam[q][i] = clamp_deriv(am[q][i] * -0.1 + C[q][i]);
      dfr[q][i] = clamp_deriv(S[q][i] * f);
    }
  }

  void stage(int from, int to, double h) {
    for (std::size_t i = 0; i < n; ++i) {
      ph[to][i] = ph[0][i] + dph[from][i] * h;
      am[to][i] = floor0(am[0][i] + dam[from][i] * h);
      fr[to][i] = fr[0][i] + dfr[from][i] * h;
    }
  }

  // Loads the input row and runs the four stages.
  void run(const double* p, const double* a, const double* f) {
    std::copy_n(p, n, ph[0].data());
    std::copy_n(a, n, am[0].data());
    std::copy_n(f, n, fr[0].data());
    derivatives(0);
    stage(0, 1, dt * 0.5);
    derivatives(1);
    stage(1, 2, dt * 0.5);
    derivatives(2);
    stage(2, 3, dt);
    derivatives(3);
  }

  double delta(const std::vector<double>* d, std::size_t i) const {
    return (((d[0][i] + d[1][i] * 2.0) + d[2][i] * 2.0) + d[3][i]) * (dt / 6.0);
  }

  void outputs(double* op, double* oa, double* of) const {
    for (std::size_t i = 0; i < n; ++i) {
      op[i] = wrap_once(wrap_once(ph[0][i] + delta(dph, i)) + ad::kTwoPi);
      oa[i] = floor0(am[0][i] + delta(dam, i));
      of[i] = fr[0][i] + delta(dfr, i);
    }
  }

  // Adds the gradient of stage q's derivatives (gdp, gda, gdf) into that stage's state gradient
  // (gp, ga, gf).
  void derivatives_backward(int q, const double* gdp, const double* gda, const double* gdf, double* gp, double* ga,
                            double* gf) const {
    if (k == 0) {
      for (std::size_t i = 0; i < n; ++i) {
        gf[i] += gdp[i];
        ga[i] += gda[i] * -0.1;
      }
      return;
    }
    const double f = cs(), wk = w();
    double* gS = gS_.data();
    double* gC = gC_.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double m1 = inside_deriv(fr[q][i] + S[q][i]) ? gdp[i] : 0.0;
      const double m2 = inside_deriv(am[q][i] * -0.1 + C[q][i]) ? gda[i] : 0.0;
      const double m3 = inside_deriv(S[q][i] * f) ? gdf[i] : 0.0;
      gf[i] += m1;
      ga[i] += m2 * -0.1;
      gS[i] = m1 + m3 * f;
      gC[i] = m2;
    }
    const std::int32_t* table = nb[q].data();
    const double *sv = s[q].data(), *cv = c[q].data(), *av = am[q].data();
    for (std::size_t i = 0; i < n; ++i) {
      gp[i] += C[q][i] * (-gS[i]) + S[q][i] * gC[i];
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t r = static_cast<std::size_t>(table[i * k + j]);
        const double sd = sv[r] * cv[i] - cv[r] * sv[i];
        const double cd = cv[r] * cv[i] + sv[r] * sv[i];
        gp[r] += (wk * av[r]) * (gS[i] * cd - gC[i] * sd);
        ga[r] += wk * (gS[i] * sd + gC[i] * cd);
      }
    }
  }

  // Gradients of the input row from those of the outputs (after `run`).
  void backward(const double* gop, const double* goa, const double* gof, double* gp0, double* ga0, double* gf0) const {
    const double sixth = dt / 6.0;
    for (int q = 0; q < 4; ++q)
      for (auto& v : gd[q]) std::fill(v.begin(), v.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double ma = (am[0][i] + delta(dam, i)) >= 0.0 ? goa[i] : 0.0;
      gp0[i] += gop[i];
      ga0[i] += ma;
      gf0[i] += gof[i];
      const double g[3] = {gop[i] * sixth, ma * sixth, gof[i] * sixth};
      for (int c3 = 0; c3 < 3; ++c3) {
        gd[0][c3][i] = g[c3];
        gd[1][c3][i] = g[c3] * 2.0;
        gd[2][c3][i] = g[c3] * 2.0;
        gd[3][c3][i] = g[c3];
      }
    }
    // Stages 3, 2, 1 feed from the input state through y_q = y_0 + h · d_{q−1}.
    const double h[4] = {0.0, dt * 0.5, dt * 0.5, dt};
    for (int q = 3; q >= 1; --q) {
      for (auto& v : gy) std::fill(v.begin(), v.end(), 0.0);
      derivatives_backward(q, gd[q][0].data(), gd[q][1].data(), gd[q][2].data(), gy[0].data(), gy[1].data(),
                           gy[2].data());
      for (std::size_t i = 0; i < n; ++i) {
        const double ga = (am[0][i] + dam[q - 1][i] * h[q]) >= 0.0 ? gy[1][i] : 0.0;
        gp0[i] += gy[0][i];
        ga0[i] += ga;
        gf0[i] += gy[2][i];
        gd[q - 1][0][i] += gy[0][i] * h[q];
        gd[q - 1][1][i] += ga * h[q];
        gd[q - 1][2][i] += gy[2][i] * h[q];
      }
    }
    derivatives_backward(0, gd[0][0].data(), gd[0][1].data(), gd[0][2].data(), gp0, ga0, gf0);
  }
};

// [3, B, n]: the new phase, amplitude and frequency of one band after one Runge-Kutta step,
// differentiable in the three state tensors. The backward rule reruns the row's stages from the
// saved inputs instead of keeping them.
Tensor rk4_band_step(const Tensor& phase, const Tensor& amp, const Tensor& freq, std::size_t k, double dt,
                     double coupling) {
  const std::size_t rows = phase.dim(0), n = phase.dim(1);
  auto out = ad::alloc_values(3 * rows * n);
  const double *p = phase.data(), *a = amp.data(), *f = freq.data();
  double* o = out.get();
  parallel_rows(rows, 4 * n * (k + 8), [&](std::size_t lo, std::size_t hi) {
    RowStep row(n, k, coupling, dt);
    for (std::size_t b = lo; b < hi; ++b) {
      row.run(p + b * n, a + b * n, f + b * n);
      row.outputs(o + b * n, o + (rows + b) * n, o + (2 * rows + b) * n);
    }
  }, kParallelPairs);
  if (!ad::needs_graph({&phase, &amp, &freq})) return Tensor(Shape{3, rows, n}, std::shared_ptr<const double[]>(std::move(out)));
  const auto ps = phase.storage(), as = amp.storage(), fs = freq.storage();
  return ad::make_result(Shape{3, rows, n}, std::move(out), {&phase, &amp, &freq},
                         [ps, as, fs, rows, n, k, dt, coupling](const double* g, double* const* gin) {
                           parallel_rows(rows, 8 * n * (k + 8), [&](std::size_t lo, std::size_t hi) {
                             RowStep row(n, k, coupling, dt);
                             std::vector<double> gp(n), ga(n), gf(n);
                             for (std::size_t b = lo; b < hi; ++b) {
                               row.run(ps.get() + b * n, as.get() + b * n, fs.get() + b * n);
                               std::fill(gp.begin(), gp.end(), 0.0);
                               std::fill(ga.begin(), ga.end(), 0.0);
                               std::fill(gf.begin(), gf.end(), 0.0);
                               row.backward(g + b * n, g + (rows + b) * n, g + (2 * rows + b) * n, gp.data(), ga.data(),
                                            gf.data());
                               for (std::size_t i = 0; i < n; ++i) {
                                 if (gin[0]) gin[0][b * n + i] += gp[i];
                                 if (gin[1]) gin[1][b * n + i] += ga[i];
                                 if (gin[2]) gin[2][b * n + i] += gf[i];
                               }
                             }
                           }, kParallelPairs);
                         });
}

}  // namespace

std::size_t band_neighbour_count(std::size_t n, std::optional<std::size_t> sparse_k) {
  if (sparse_k) return *sparse_k;
  if (n < 2) return 0;
  return std::min<std::size_t>(std::bit_width(n - 1), n - 1);
}

ad::IntTensor sparse_neighbor_indices(const Tensor& phase, std::size_t k) {
  invariant(phase.rank() == 2, "sparse_neighbor_indices: phases are [batch, n]");
  const std::size_t rows = phase.dim(0), n = phase.dim(1);
  invariant(k >= 1 && k < n, "sparse_neighbor_indices: 1 <= k <= n - 1");
  std::vector<std::int64_t> out(rows * n * k), order(n), rank(n), keys(n);
  for (std::size_t b = 0; b < rows; ++b)
    neighbour_row(phase.data() + b * n, n, k, order.data(), rank.data(), keys.data(), out.data() + b * n * k);
  return ad::IntTensor::from_vec({rows, n, k}, std::move(out));
}

BandDerivatives sparse_derivatives(const ContinuousBandState& st, std::size_t k, double coupling_strength) {
  const std::size_t rows = st.phase.dim(0), n = st.phase.dim(1);
  if (n == 1) return {st.frequency, ad::mul(st.amplitude, -0.1), Tensor::zeros({rows, 1})};
  const std::size_t kk = std::max<std::size_t>(1, std::min(k, n - 1));
  const double kd = static_cast<double>(kk);
  const Tensor sc = neighbour_sums(st.phase, st.amplitude, kk, coupling_strength / kd);
  const Tensor S = ad::reshape(ad::narrow(sc, 0, 0, 1), {rows, n});
  const Tensor C = ad::reshape(ad::narrow(sc, 0, 1, 1), {rows, n});
  return {ad::clamp(ad::add(st.frequency, S), -1e4, 1e4), ad::clamp(ad::add(ad::mul(st.amplitude, -0.1), C), -1e4, 1e4),
          ad::clamp(ad::mul(S, 0.01 / kd), -1e4, 1e4)};
}

ContinuousBandState intermediate_state(const ContinuousBandState& st, const BandDerivatives& d, double h) {
  return {ad::add(st.phase, ad::mul(d.phase, h)), ad::clamp_min(ad::add(st.amplitude, ad::mul(d.amplitude, h)), 0.0),
          ad::add(st.frequency, ad::mul(d.frequency, h))};
}

ContinuousBandState rk4_step(const ContinuousBandState& st, std::size_t k, double dt, double coupling_strength) {
  const std::size_t rows = st.phase.dim(0), n = st.phase.dim(1);
  const std::size_t kk = n == 1 ? 0 : std::max<std::size_t>(1, std::min(k, n - 1));
  const Tensor out = rk4_band_step(st.phase, st.amplitude, st.frequency, kk, dt, coupling_strength);
  auto part = [&](std::size_t q) { return ad::reshape(ad::narrow(out, 0, q, 1), {rows, n}); };
  return {part(0), part(1), part(2)};
}

Result<HierarchicalResonanceLayerConfig> HierarchicalResonanceLayerConfig::with_params(
    std::size_t n_delta, std::size_t n_theta, std::size_t n_gamma, std::size_t n_dims, std::size_t n_steps, double dt,
    double coupling_strength, double pac_depth, std::optional<std::size_t> sparse_k) {
  if (n_delta == 0) return std::unexpected(TrainError::empty_band("delta"));
  if (n_theta == 0) return std::unexpected(TrainError::empty_band("theta"));
  if (n_gamma == 0) return std::unexpected(TrainError::empty_band("gamma"));
  if (n_dims == 0) return std::unexpected(TrainError::empty_band("input"));
  if (n_steps == 0) return std::unexpected(TrainError::invalid_step_count("n_steps", 0));
  if (!std::isfinite(dt) || !(dt > 0.0)) return std::unexpected(TrainError::invalid_timestep(dt));
  if (!std::isfinite(coupling_strength))
    return std::unexpected(TrainError::non_finite_parameter("coupling_strength", coupling_strength));
  if (!std::isfinite(pac_depth)) return std::unexpected(TrainError::non_finite_parameter("pac_depth", pac_depth));
  if (pac_depth < 0.0 || pac_depth > 1.0) return std::unexpected(TrainError::invalid_ratio("pac_depth", pac_depth));
  if (sparse_k && *sparse_k == 0) return std::unexpected(TrainError::invalid_top_k(0));
  return HierarchicalResonanceLayerConfig{n_delta, n_theta, n_gamma, n_dims, n_steps, dt, coupling_strength, pac_depth,
                                          sparse_k};
}

HierarchicalResonanceLayer HierarchicalResonanceLayerConfig::init(Seed& seed) const {
  HierarchicalResonanceLayer l;
  l.proj_delta = seeded_projection(n_dims, n_delta, seed);
  l.proj_theta = seeded_projection(n_dims, n_theta, seed);
  l.proj_gamma = seeded_projection(n_dims, n_gamma, seed);
  l.pac_depth_dt = ad::Param(Tensor::from_vec({1}, {pac_depth}));
  l.pac_depth_tg = ad::Param(Tensor::from_vec({1}, {pac_depth}));
  l.n_delta = n_delta;
  l.n_theta = n_theta;
  l.n_gamma = n_gamma;
  l.n_dims = n_dims;
  l.n_steps = n_steps;
  l.dt = dt;
  l.coupling_strength = coupling_strength;
  l.sparse_k = sparse_k;
  return l;
}

Result<std::pair<Tensor, Tensor>> HierarchicalResonanceLayer::forward(const Tensor& x) const {
  const std::size_t rows = x.rank() >= 1 ? x.dim(0) : 0;
  if (x.shape() != Shape{rows, n_dims}) return std::unexpected(TrainError::shape_mismatch("x", Shape{rows, n_dims}, x.shape()));
  ContinuousBandState delta = initial_band(x, proj_delta, 2.0);
  ContinuousBandState theta = initial_band(x, proj_theta, 6.0);
  ContinuousBandState gamma = initial_band(x, proj_gamma, 40.0);
  const std::size_t kd = band_neighbour_count(n_delta, sparse_k), kt = band_neighbour_count(n_theta, sparse_k),
                    kg = band_neighbour_count(n_gamma, sparse_k);
  const double dt_theta = dt / 3.0, dt_gamma = dt / 20.0;
  // One step: 1 + 3 + 20 Runge-Kutta steps of four stages over each band's neighbour sums.
  const std::uint64_t per_row = interrupt_work({4, n_delta, kd + 16}) + interrupt_work({12, n_theta, kt + 16}) +
                                interrupt_work({80, n_gamma, kg + 16});
  const std::uint64_t work = interrupt_work({rows, per_row}) + interrupt_work({24, kInterruptStepWork});
  InterruptCounter stop;
  for (std::size_t step = 0; step < n_steps; ++step) {
    if (stop.tick(work)) return std::unexpected(TrainError::interrupted());
    delta = rk4_step(delta, kd, dt, coupling_strength);
    auto ta = phase_amplitude_coupling(delta.phase, theta.amplitude, pac_depth_dt.val());
    if (!ta) return std::unexpected(std::move(ta.error()));
    theta.amplitude = std::move(*ta);
    for (int k = 0; k < 3; ++k) theta = rk4_step(theta, kt, dt_theta, coupling_strength);
    auto ga = phase_amplitude_coupling(theta.phase, gamma.amplitude, pac_depth_tg.val());
    if (!ga) return std::unexpected(std::move(ga.error()));
    gamma.amplitude = std::move(*ga);
    for (int k = 0; k < 20; ++k) gamma = rk4_step(gamma, kg, dt_gamma, coupling_strength);
  }
  Tensor amplitude = ad::cat({delta.amplitude, theta.amplitude, gamma.amplitude}, 1);
  Tensor phase = wrap_twice(ad::cat({delta.phase, theta.phase, gamma.phase}, 1));
  return std::pair{std::move(amplitude), std::move(phase)};
}

void HierarchicalResonanceLayer::write_record(rec::Writer& w) const {
  Module::write_record(w);
  w.option_tag(sparse_k.has_value());
  if (sparse_k) w.constant();
}

rec::Decoded<ad::ModuleRecord> HierarchicalResonanceLayer::read_record(rec::Reader& r) const {
  auto item = Module::read_record(r);
  if (!item) return item;
  auto tag = r.option_tag();
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag) r.constant();
  return item;
}

// ---------------------------------------------------------------- phase-amplitude coupling

Result<Tensor> phase_amplitude_coupling(const Tensor& slow_phase, const Tensor& fast_amplitude,
                                        const Tensor& modulation_depth) {
  invariant(slow_phase.rank() == 2 && fast_amplitude.rank() == 2, "phase_amplitude_coupling: rank-2 inputs");
  const std::size_t rows = slow_phase.dim(0), n_slow = slow_phase.dim(1), n_fast = fast_amplitude.dim(1);
  if (fast_amplitude.dim(0) != rows)
    return std::unexpected(TrainError::shape_mismatch("fast_amplitude", Shape{rows, n_fast}, fast_amplitude.shape()));
  if (modulation_depth.numel() != 1)
    return std::unexpected(TrainError::shape_mismatch("modulation_depth", Shape{1}, Shape{modulation_depth.numel()}));
  if (n_slow == 0) return std::unexpected(TrainError::empty_band("slow"));
  if (n_fast == 0) return std::unexpected(TrainError::empty_band("fast"));
  const Tensor m = ad::mean_dim(slow_phase, 1, true);
  const Tensor d = ad::reshape(ad::clamp(modulation_depth, 0.0, 1.0), {1, 1});
  const Tensor g = ad::add(ad::mul(ad::cos(m), d), 1.0);
  return ad::clamp(ad::mul(fast_amplitude, g), 1e-6, 10.0);
}

Result<PhaseAmplitudeCouplingLayer> PhaseAmplitudeCouplingLayer::make(double initial_depth) {
  if (!std::isfinite(initial_depth)) return std::unexpected(TrainError::non_finite_parameter("initial_depth", initial_depth));
  if (initial_depth < 0.0 || initial_depth > 1.0) return std::unexpected(TrainError::invalid_ratio("initial_depth", initial_depth));
  PhaseAmplitudeCouplingLayer layer;
  layer.modulation_depth = ad::Param(Tensor::from_vec({1}, {initial_depth}));
  return layer;
}

Result<Tensor> PhaseAmplitudeCouplingLayer::forward(const Tensor& slow_phase, const Tensor& fast_amplitude) const {
  return phase_amplitude_coupling(slow_phase, fast_amplitude, modulation_depth.val());
}

}  // namespace velk::train
