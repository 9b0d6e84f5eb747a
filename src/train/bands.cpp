#include "train/bands.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "autodiff/graph.hpp"
#include "base/maths.hpp"
#include "base/parallel.hpp"
#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;
namespace rec = ad::record;

namespace {

// sin and cos of every element, one fused evaluation per element (the forward value and every
// backward rule use these same values).
void sincos_values(const double* x, std::size_t n, double* s, double* c) {
  maths::sincos(std::span<const double>(x, n), std::span<double>(s, n), std::span<double>(c, n));
}

// acc[i] += w[i] * x over [0, n): one term of every receiver's sum, vectorised across i (each
// lane adds its own sum's terms in the caller's order, so every width gives the same bits).
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void axpy(
    double* __restrict acc, const double* __restrict w, double x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += w[i] * x;
}

// Transposed matrix-vector sums ox[i] = Σ_j m[j, i] x[j] (and oy likewise from y, sharing the
// loads of m) for m [nj, ni] row-major: every sum adds its terms in increasing j from 0.0, so the
// block width and the instruction set do not change the bits. Blocks of 16 outputs stay in
// registers across j.
typedef double v8 __attribute__((vector_size(64)));

[[gnu::target_clones("avx512f", "avx2", "default")]] void column_sums(const double* __restrict m,
                                                                       const double* __restrict x,
                                                                       const double* __restrict y, std::size_t nj,
                                                                       std::size_t ni, double* __restrict ox,
                                                                       double* __restrict oy) {
  std::size_t i0 = 0;
  for (; i0 + 16 <= ni; i0 += 16) {
    v8 ax0{}, ax1{}, ay0{}, ay1{};
    for (std::size_t j = 0; j < nj; ++j) {
      const double* r = m + j * ni + i0;
      v8 m0, m1;
      std::memcpy(&m0, r, sizeof m0);
      std::memcpy(&m1, r + 8, sizeof m1);
      const double xj = x[j];
      ax0 += m0 * xj;
      ax1 += m1 * xj;
      if (y) {
        const double yj = y[j];
        ay0 += m0 * yj;
        ay1 += m1 * yj;
      }
    }
    std::memcpy(ox + i0, &ax0, sizeof ax0);
    std::memcpy(ox + i0 + 8, &ax1, sizeof ax1);
    if (y) {
      std::memcpy(oy + i0, &ay0, sizeof ay0);
      std::memcpy(oy + i0 + 8, &ay1, sizeof ay1);
    }
  }
  for (; i0 < ni; ++i0) {
    double ax = 0.0, ay = 0.0;
    for (std::size_t j = 0; j < nj; ++j) {
      ax += m[j * ni + i0] * x[j];
      if (y) ay += m[j * ni + i0] * y[j];
    }
    ox[i0] = ax;
    if (y) oy[i0] = ay;
  }
}

// The tensor library's logistic function in single precision (tensor.hpp): x rounded to
// float32, exp(−ln(exp(−x) + 1)) in float32, widened back.
double sigmoid_f32(double x) {
  const float xf = static_cast<float>(x);
  const float e = ::expf(-xf);
  const float s = e + 1.0f;
  const float l = ::logf(s);
  return static_cast<double>(::expf(-l));
}

}  // namespace

// For |x| < 2π the first remainder is x itself and the second is y or y − 2π for y = x + 2π in
// (0, 4π] (exact by Sterbenz's lemma).
double wrap_phase_value(double x) {
  constexpr double t = ad::kTwoPi;
  if (x > -t && x < t) {
    const double y = x + t;
    if (y < t) return y;
    if (y < 2 * t) return y - t;
  }
  return std::fmod(std::fmod(x, t) + t, t);
}

namespace {

// ---- band coupling rows

// W with its diagonal set to zero, transposed (wt[j * n + i] = W[i, j]): term j of every
// receiver i is one contiguous pass.
std::vector<double> zero_diagonal_transposed(const double* w, std::size_t n) {
  std::vector<double> wt(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) wt[j * n + i] = i == j ? 0.0 : w[i * n + j];
  return wt;
}

// One batch row of the coupling: s, c = sin φ, cos φ; S_i = Σ_j W0[i, j] s_j and
// C_i = Σ_j W0[i, j] c_j, each accumulated in increasing j from 0.0; out_i = c_i S_i − s_i C_i.
void coupling_row(const double* wt, const double* phi, std::size_t n, double* s, double* c, double* S, double* C,
                  double* out) {
  sincos_values(phi, n, s, c);
  column_sums(wt, s, c, n, n, S, C);
  for (std::size_t i = 0; i < n; ++i) out[i] = c[i] * S[i] - s[i] * C[i];
}

// Values of one forward call of the band coupling kept for its backward rule.
struct CouplingSaved {
  std::size_t rows = 0, n = 0;
  std::vector<double> s, c, S, C;
};

// Backward of out[b, i] = c_i S_i − s_i C_i (per batch row b), for the output gradient g:
//   dφ_k = c_k Σ_i (g_i c_i) W0[i, k] + s_k Σ_i (g_i s_i) W0[i, k] − g_k (c_k C_k + s_k S_k)
//   dW[i, j] = Σ_b (g_bi c_bi) s_bj − (g_bi s_bi) c_bj   (i ≠ j; the diagonal gets nothing)
void coupling_backward(const CouplingSaved& sv, const double* w, const double* g, double* gphi, double* gw) {
  const std::size_t rows = sv.rows, n = sv.n;
  if (gphi) {
    std::vector<double> w0(w, w + n * n);
    for (std::size_t i = 0; i < n; ++i) w0[i * n + i] = 0.0;
    parallel_rows(rows, 2 * n * n, [&](std::size_t lo, std::size_t hi) {
      std::vector<double> a(n), b(n), gc(n), gs(n);
      for (std::size_t r = lo; r < hi; ++r) {
        const double* s = sv.s.data() + r * n;
        const double* c = sv.c.data() + r * n;
        const double* S = sv.S.data() + r * n;
        const double* C = sv.C.data() + r * n;
        const double* gr = g + r * n;
        for (std::size_t i = 0; i < n; ++i) {
          gc[i] = gr[i] * c[i];
          gs[i] = gr[i] * s[i];
        }
        column_sums(w0.data(), gc.data(), gs.data(), n, n, a.data(), b.data());
        double* out = gphi + r * n;
        for (std::size_t k = 0; k < n; ++k) out[k] += (c[k] * a[k] + s[k] * b[k]) - gr[k] * (c[k] * C[k] + s[k] * S[k]);
      }
    }, kParallelPairs);
  }
  if (gw) {
    parallel_rows(n, 2 * rows * n, [&](std::size_t lo, std::size_t hi) {
      std::vector<double> acc(n);
      for (std::size_t i = lo; i < hi; ++i) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::size_t r = 0; r < rows; ++r) {
          const double gi = g[r * n + i];
          axpy(acc.data(), sv.s.data() + r * n, gi * sv.c[r * n + i], n);
          axpy(acc.data(), sv.c.data() + r * n, -(gi * sv.s[r * n + i]), n);
        }
        acc[i] = 0.0;
        double* out = gw + i * n;
        for (std::size_t j = 0; j < n; ++j) out[j] += acc[j];
      }
    }, kParallelPairs);
  }
}

// ---- phase-amplitude gate rows

// One batch row of a gate from the slower band's phases (ns of them): features f = [cos φ, sin φ],
// z_k = (Σ_j f_j w[j, k]) + b_k with the sum in increasing j from 0.0, g_k = σ(z_k).
void gate_row(const double* slow, std::size_t ns, const double* w, const double* bias, std::size_t nf, double* feat,
              double* acc, double* g) {
  sincos_values(slow, ns, feat + ns, feat);
  column_sums(w, feat, nullptr, 2 * ns, nf, acc, nullptr);
  for (std::size_t k = 0; k < nf; ++k) g[k] = sigmoid_f32(acc[k] + bias[k]);
}

struct GateSaved {
  std::size_t rows = 0, ns = 0, nf = 0;
  std::vector<double> feat, g;
};

// Backward of g = σ(f · w + b), f = [cos φ, sin φ]: with gz = gout · (g (1 − g)),
//   db_k = Σ_b gz_bk,  dw[j, k] = Σ_b f_bj gz_bk,  dφ_i = −sin φ_i (Σ_k w[i, k] gz_k) + cos φ_i (Σ_k w[ns + i, k] gz_k).
void gate_backward(const GateSaved& sv, const double* w, const double* gout, double* gphi, double* gw, double* gb) {
  const std::size_t rows = sv.rows, ns = sv.ns, nf = sv.nf, m = 2 * ns;
  std::vector<double> gz(rows * nf);
  for (std::size_t k = 0; k < rows * nf; ++k) gz[k] = gout[k] * (sv.g[k] * (1.0 - sv.g[k]));
  if (gb)
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t k = 0; k < nf; ++k) gb[k] += gz[r * nf + k];
  if (gw) {
    parallel_rows(m, rows * nf, [&](std::size_t lo, std::size_t hi) {
      std::vector<double> acc(nf);
      for (std::size_t j = lo; j < hi; ++j) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::size_t r = 0; r < rows; ++r) axpy(acc.data(), gz.data() + r * nf, sv.feat[r * m + j], nf);
        for (std::size_t k = 0; k < nf; ++k) gw[j * nf + k] += acc[k];
      }
    }, kParallelPairs);
  }
  if (gphi) {
    parallel_rows(rows, m * nf, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r) {
        const double* f = sv.feat.data() + r * m;
        const double* z = gz.data() + r * nf;
        for (std::size_t i = 0; i < ns; ++i) {
          double dc = 0.0, ds = 0.0;
          for (std::size_t k = 0; k < nf; ++k) dc += w[i * nf + k] * z[k];
          for (std::size_t k = 0; k < nf; ++k) ds += w[(ns + i) * nf + k] * z[k];
          gphi[r * ns + i] += ds * f[i] - dc * f[ns + i];
        }
      }
    }, kParallelPairs);
  }
}

// ---- the whole step on plain values (no graph): the same formulas, element by element, as the
// tensor path of DiscreteDeltaThetaGamma::step, so both give the same bits.

struct PlainStep {
  const DiscreteDeltaThetaGamma& net;
  double dt;

  void run(const double* ph, const double* am, std::size_t rows, double* out_ph, double* out_am) const {
    const std::size_t n = net.n_total();
    const std::size_t len[3] = {net.n_delta, net.n_theta, net.n_gamma};
    const std::size_t off[3] = {0, net.n_delta, net.n_delta + net.n_theta};
    const Tensor* freq[3] = {&net.delta_freq.val(), &net.theta_freq.val(), &net.gamma_freq.val()};
    const Tensor* mu[3] = {&net.mu_delta.val(), &net.mu_theta.val(), &net.mu_gamma.val()};
    const std::vector<double> wt[3] = {zero_diagonal_transposed(net.w_delta.val().data(), len[0]),
                                       zero_diagonal_transposed(net.w_theta.val().data(), len[1]),
                                       zero_diagonal_transposed(net.w_gamma.val().data(), len[2])};
    const double s = dt * ad::kTwoPi;
    std::size_t work = 0;
    for (std::size_t k = 0; k < 3; ++k) work += 2 * len[k] * len[k];
    work += 2 * len[0] * len[1] + 2 * len[1] * len[2];
    parallel_rows(rows, work, [&](std::size_t lo, std::size_t hi) {
      const std::size_t widest = std::max({len[0], len[1], len[2]});
      std::vector<double> bs(widest), bc(widest), bS(widest), bC(widest), cpl(widest), feat(2 * widest),
          acc(widest), gate(widest);
      for (std::size_t r = lo; r < hi; ++r) {
        const double* p = ph + r * n;
        const double* a = am + r * n;
        double* op = out_ph + r * n;
        double* oa = out_am + r * n;
        for (std::size_t k = 0; k < 3; ++k) {
          const double* f = freq[k]->data();
          coupling_row(wt[k].data(), p + off[k], len[k], bs.data(), bc.data(), bS.data(), bC.data(), cpl.data());
          for (std::size_t i = 0; i < len[k]; ++i) op[off[k] + i] = wrap_phase_value((p[off[k] + i] + f[i] * s) + cpl[i] * dt);
        }
        for (std::size_t i = 0; i < len[0]; ++i) oa[i] = update(a[i], mu[0]->item());
        const ad::Param* gw[2] = {&net.w_pac_dt, &net.w_pac_tg};
        const ad::Param* gb[2] = {&net.b_pac_dt, &net.b_pac_tg};
        for (std::size_t k = 1; k < 3; ++k) {
          gate_row(op + off[k - 1], len[k - 1], gw[k - 1]->val().data(), gb[k - 1]->val().data(), len[k], feat.data(),
                   acc.data(), gate.data());
          for (std::size_t i = 0; i < len[k]; ++i) oa[off[k] + i] = update(a[off[k] + i] * gate[i], mu[k]->item());
        }
      }
    }, kParallelPairs);
  }

  double update(double a, double mu) const {
    const double x = a + (a * (mu - std::pow(a, 2.0))) * dt;
    return x < 1e-6 ? 1e-6 : (x > 10.0 ? 10.0 : x);
  }
};

Result<void> check_shape(std::string_view name, const Shape& got, const Shape& expected) {
  if (got == expected) return {};
  return std::unexpected(TrainError::shape_mismatch(name, expected, got));
}

// The first tensor, in declaration order, whose shape differs from the sizes' shape.
template <class T, class ShapeOf>
Result<void> check_tensors(const DiscreteDeltaThetaGammaTensors<T>& t, const BandSizes& z, ShapeOf&& shape_of) {
  Result<void> out;
  t.for_each(z, [&](std::string_view name, const T& v, const Shape& expected) {
    if (out) out = check_shape(name, shape_of(v), expected);
  });
  return out;
}

}  // namespace

// ---------------------------------------------------------------- operations

Tensor phase_coupling(const Tensor& phase, const Tensor& w) {
  invariant(phase.rank() == 2, "phase_coupling: phases are [batch, n]");
  const std::size_t rows = phase.dim(0), n = phase.dim(1);
  invariant(w.shape() == Shape{n, n}, "phase_coupling: the coupling matrix is [n, n]");
  const bool graph = ad::needs_graph({&phase, &w});
  auto sv = std::make_shared<CouplingSaved>();
  sv->rows = rows;
  sv->n = n;
  if (graph) {
    for (auto* v : {&sv->s, &sv->c, &sv->S, &sv->C}) v->resize(rows * n);
  }
  const std::vector<double> wt = zero_diagonal_transposed(w.data(), n);
  auto out = ad::alloc_values(rows * n);
  const double* ph = phase.data();
  double* o = out.get();
  parallel_rows(rows, 2 * n * n, [&](std::size_t lo, std::size_t hi) {
    std::vector<double> local(graph ? 0 : 4 * n);
    for (std::size_t r = lo; r < hi; ++r) {
      double* s = graph ? sv->s.data() + r * n : local.data();
      double* c = graph ? sv->c.data() + r * n : local.data() + n;
      double* S = graph ? sv->S.data() + r * n : local.data() + 2 * n;
      double* C = graph ? sv->C.data() + r * n : local.data() + 3 * n;
      coupling_row(wt.data(), ph + r * n, n, s, c, S, C, o + r * n);
    }
  }, kParallelPairs);
  if (!graph) return Tensor(Shape{rows, n}, std::shared_ptr<const double[]>(std::move(out)));
  const auto w_s = w.storage();
  return ad::make_result(Shape{rows, n}, std::move(out), {&phase, &w},
                         [sv, w_s](const double* g, double* const* gin) {
                           coupling_backward(*sv, w_s.get(), g, gin[0], gin[1]);
                         });
}

Tensor pac_gate(const Tensor& slow, const Tensor& w, const Tensor& bias) {
  invariant(slow.rank() == 2, "pac_gate: phases are [batch, n_slow]");
  const std::size_t rows = slow.dim(0), ns = slow.dim(1);
  invariant(w.rank() == 2 && w.dim(0) == 2 * ns, "pac_gate: weights are [2 n_slow, n_fast]");
  const std::size_t nf = w.dim(1);
  invariant(bias.shape() == Shape{nf}, "pac_gate: the bias is [n_fast]");
  const bool graph = ad::needs_graph({&slow, &w, &bias});
  auto sv = std::make_shared<GateSaved>();
  sv->rows = rows;
  sv->ns = ns;
  sv->nf = nf;
  sv->feat.resize(rows * 2 * ns);
  auto out = ad::alloc_values(rows * nf);
  const double* ph = slow.data();
  parallel_rows(rows, 2 * ns * nf, [&](std::size_t lo, std::size_t hi) {
    std::vector<double> acc(nf);
    for (std::size_t r = lo; r < hi; ++r)
      gate_row(ph + r * ns, ns, w.data(), bias.data(), nf, sv->feat.data() + r * 2 * ns, acc.data(), out.get() + r * nf);
  }, kParallelPairs);
  if (!graph) return Tensor(Shape{rows, nf}, std::shared_ptr<const double[]>(std::move(out)));
  sv->g.assign(out.get(), out.get() + rows * nf);
  const auto w_s = w.storage();
  return ad::make_result(Shape{rows, nf}, std::move(out), {&slow, &w, &bias},
                         [sv, w_s](const double* g, double* const* gin) {
                           gate_backward(*sv, w_s.get(), g, gin[0], gin[1], gin[2]);
                         });
}

Tensor amplitude_update(const Tensor& amplitude, const Tensor& mu, double dt) {
  const Tensor drift = ad::mul(amplitude, ad::sub(mu, ad::pow(amplitude, 2.0)));
  return ad::clamp(ad::add(amplitude, ad::mul(drift, dt)), 1e-6, 10.0);
}

// ---------------------------------------------------------------- construction

Result<void> DiscreteDeltaThetaGammaConfig::validate() const {
  if (n_delta == 0) return std::unexpected(TrainError::empty_band("delta"));
  if (n_theta == 0) return std::unexpected(TrainError::empty_band("theta"));
  if (n_gamma == 0) return std::unexpected(TrainError::empty_band("gamma"));
  const std::pair<std::string_view, double> reals[] = {{"coupling_strength", coupling_strength},
                                                       {"pac_depth", pac_depth},
                                                       {"delta_freq", delta_freq},
                                                       {"theta_freq", theta_freq},
                                                       {"gamma_freq", gamma_freq}};
  for (auto [name, v] : reals)
    if (!std::isfinite(v)) return std::unexpected(TrainError::non_finite_parameter(name, v));
  return {};
}

DiscreteDeltaThetaGamma DiscreteDeltaThetaGammaConfig::init(Seed& seed) const {
  const std::size_t d = n_delta, t = n_theta, g = n_gamma;
  const double c = coupling_strength;
  auto filled = [&](std::size_t n, double v) { return seeded_uniform<1>({n}, v, v, seed); };
  auto coupling = [&](std::size_t n) {
    const double nb = static_cast<double>(n);
    return seeded_uniform<2>({n, n}, (-c) / nb, c / nb, seed);
  };
  auto gate = [&](std::size_t slow, std::size_t fast) {
    const double hi = std::sqrt(6.0 / static_cast<double>(2 * slow + fast)) * 0.5;
    return seeded_uniform<2>({2 * slow, fast}, -hi, hi, seed);
  };
  DiscreteDeltaThetaGammaParams p;
  p.delta_freq = filled(d, delta_freq);
  p.theta_freq = filled(t, theta_freq);
  p.gamma_freq = filled(g, gamma_freq);
  p.w_delta = coupling(d);
  p.w_theta = coupling(t);
  p.w_gamma = coupling(g);
  p.w_pac_dt = gate(d, t);
  p.b_pac_dt = filled(t, pac_depth);
  p.w_pac_tg = gate(t, g);
  p.b_pac_tg = filled(g, pac_depth);
  p.mu_delta = seeded_uniform<2>({1, 1}, 1.0, 1.0, seed);
  p.mu_theta = seeded_uniform<2>({1, 1}, 1.0, 1.0, seed);
  p.mu_gamma = seeded_uniform<2>({1, 1}, 1.0, 1.0, seed);
  auto net = init_from_params(std::move(p));
  if (!net) invariant_failed("seeded-init parameter shapes are constructed from `self` and always valid", net.error());
  return std::move(*net);
}

Result<DiscreteDeltaThetaGamma> DiscreteDeltaThetaGammaConfig::init_from_params(DiscreteDeltaThetaGammaParams p) const {
  if (auto r = check_tensors(p, sizes(), [](const Tensor& v) -> const Shape& { return v.shape(); }); !r)
    return std::unexpected(std::move(r.error()));
  DiscreteDeltaThetaGamma net;
  net.n_delta = n_delta;
  net.n_theta = n_theta;
  net.n_gamma = n_gamma;
  // Fields are visited in declaration order, so the fresh identities are drawn in that order.
  auto* dst = static_cast<DiscreteDeltaThetaGammaTensors<ad::Param>*>(&net);
  std::vector<const Tensor*> src;
  p.for_each(sizes(), [&](std::string_view, const Tensor& v, const Shape&) { src.push_back(&v); });
  std::size_t k = 0;
  dst->for_each(sizes(), [&](std::string_view, ad::Param& q, const Shape&) { q = ad::Param(*src[k++]); });
  return net;
}

Result<DiscreteBandState> DiscreteBandState::make(Tensor phase, Tensor amplitude) {
  if (amplitude.shape() != phase.shape())
    return std::unexpected(TrainError::shape_mismatch("amplitude", phase.shape(), amplitude.shape()));
  return DiscreteBandState{std::move(phase), std::move(amplitude)};
}

// ---------------------------------------------------------------- dynamics

Result<DiscreteBandState> DiscreteDeltaThetaGamma::step(DiscreteBandState st, double dt) const {
  if (!std::isfinite(dt) || !(dt > 0.0)) return std::unexpected(TrainError::invalid_timestep(dt));
  const Tensor& ph = st.phase;
  const std::size_t rows = ph.rank() >= 1 ? ph.dim(0) : 0;
  const std::size_t n = n_total();
  if (ph.shape() != Shape{rows, n}) return std::unexpected(TrainError::shape_mismatch("phase", Shape{rows, n}, ph.shape()));

  // Without a graph to record, the whole step runs row by row on plain values.
  bool graph = ad::needs_graph({&st.phase, &st.amplitude});
  for_each_param([&](const ad::Param& p) { graph = graph || ad::needs_graph({&p.val()}); });
  if (!graph) {
    auto out_ph = ad::alloc_values(rows * n), out_am = ad::alloc_values(rows * n);
    PlainStep{*this, dt}.run(ph.data(), st.amplitude.data(), rows, out_ph.get(), out_am.get());
    return DiscreteBandState{Tensor(Shape{rows, n}, std::shared_ptr<const double[]>(std::move(out_ph))),
                             Tensor(Shape{rows, n}, std::shared_ptr<const double[]>(std::move(out_am)))};
  }

  const double s = dt * ad::kTwoPi;
  const std::size_t off[3] = {0, n_delta, n_delta + n_theta};
  const std::size_t len[3] = {n_delta, n_theta, n_gamma};
  const ad::Param* freq[3] = {&delta_freq, &theta_freq, &gamma_freq};
  const ad::Param* w[3] = {&w_delta, &w_theta, &w_gamma};
  Tensor phase[3], amp[3];
  for (int k = 0; k < 3; ++k) {
    const Tensor old = ad::narrow(ph, 1, off[k], len[k]);
    const Tensor f = ad::reshape(freq[k]->val(), {1, len[k]});
    phase[k] = ad::wrap_phase(ad::add(ad::add(old, ad::mul(f, s)), ad::mul(phase_coupling(old, w[k]->val()), dt)));
    amp[k] = ad::narrow(st.amplitude, 1, off[k], len[k]);
  }
  const Tensor gated_theta = ad::mul(amp[1], pac_gate(phase[0], w_pac_dt.val(), b_pac_dt.val()));
  const Tensor gated_gamma = ad::mul(amp[2], pac_gate(phase[1], w_pac_tg.val(), b_pac_tg.val()));
  Tensor amplitude = ad::cat({amplitude_update(amp[0], mu_delta.val(), dt), amplitude_update(gated_theta, mu_theta.val(), dt),
                              amplitude_update(gated_gamma, mu_gamma.val(), dt)},
                             1);
  auto next = DiscreteBandState::make(ad::cat({phase[0], phase[1], phase[2]}, 1), std::move(amplitude));
  if (!next) invariant_failed("the new phase and amplitude are built with one shape", next.error());
  return next;
}

// ---------------------------------------------------------------- parameters and records

DiscreteDeltaThetaGammaParams DiscreteDeltaThetaGamma::parameter_tensors() const {
  DiscreteDeltaThetaGammaParams p;
  std::vector<Tensor*> dst;
  p.for_each(sizes(), [&](std::string_view, Tensor& v, const Shape&) { dst.push_back(&v); });
  std::size_t k = 0;
  for_each_param([&](const ad::Param& q) { *dst[k++] = q.val(); });
  return p;
}

Result<void> DiscreteDeltaThetaGamma::validate_shapes(const DiscreteDeltaThetaGammaConfig& config) const {
  return check_tensors(static_cast<const DiscreteDeltaThetaGammaTensors<ad::Param>&>(*this), config.sizes(),
                       [](const ad::Param& p) -> const Shape& { return p.shape(); });
}

}  // namespace velk::train
