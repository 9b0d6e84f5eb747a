#include "train/bands.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "autodiff/graph.hpp"
#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/parallel.hpp"
#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train {

std::size_t BandSizes::parameter_count() const {
  const std::size_t d = n_delta, t = n_theta, g = n_gamma;
  // Frequencies, couplings, gate weights with their biases, the three band μ.
  return size_sum({d, t, g, size_product({d, d}), size_product({t, t}), size_product({g, g}), size_product({2, d, t}),
                   t, size_product({2, t, g}), g, 3});
}

std::size_t BandSizes::recorded_step_values() const {
  const std::size_t d = n_delta, t = n_theta, g = n_gamma, n = size_sum({d, t, g});
  const std::size_t widest = std::max({d, t, g});
  // StepRow's block: 9 slices per band, per gate 2 of the input band and 3 of the output band,
  // the phase gradient, and 4 of the widest band's width; then the new state.
  return size_sum({size_product({n, 9}), size_product({size_sum({d, t}), 2}), size_product({size_sum({t, g}), 3}), n,
                   size_product({widest, 4}), size_product({n, 2})});
}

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
  for (std::size_t k = 0; k < nf; ++k) g[k] = acc[k] + bias[k];
  maths::logistic_f32({g, nf}, {g, nf});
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

// ---- the whole step as one operation
//
// One batch row at a time: the same formulas, element by element, as phase_coupling, pac_gate and
// amplitude_update composed by the tensor operations, and so the same bits. When recording, each
// row keeps its intermediate values (sines, sums, gates, pre-clamp amplitudes: a few values per
// oscillator), and the backward rule takes the chain rule back through them.

// The network's values as plain arrays, and the transposed zero-diagonal coupling matrices.
struct StepWeights {
  std::size_t len[3], off[3], n;
  const double* freq[3];
  const double* w[3];
  std::vector<double> wt[3], w0[3];
  const double* gate_w[2];
  const double* gate_b[2];
  double mu[3];
  double dt, s;

  StepWeights(const DiscreteDeltaThetaGamma& net, double dt) : dt(dt), s(dt * ad::kTwoPi) {
    const ad::Param* f[3] = {&net.delta_freq, &net.theta_freq, &net.gamma_freq};
    const ad::Param* c[3] = {&net.w_delta, &net.w_theta, &net.w_gamma};
    const ad::Param* m[3] = {&net.mu_delta, &net.mu_theta, &net.mu_gamma};
    const std::size_t sizes[3] = {net.n_delta, net.n_theta, net.n_gamma};
    n = 0;
    for (int k = 0; k < 3; ++k) {
      len[k] = sizes[k];
      off[k] = n;
      n += sizes[k];
      freq[k] = f[k]->val().data();
      w[k] = c[k]->val().data();
      wt[k] = zero_diagonal_transposed(w[k], len[k]);
      mu[k] = m[k]->val().data()[0];
    }
    gate_w[0] = net.w_pac_dt.val().data();
    gate_w[1] = net.w_pac_tg.val().data();
    gate_b[0] = net.b_pac_dt.val().data();
    gate_b[1] = net.b_pac_tg.val().data();
  }
  // The zero-diagonal matrices in their own layout, for the backward rule.
  void prepare_backward() {
    for (int k = 0; k < 3; ++k) {
      w0[k].assign(w[k], w[k] + len[k] * len[k]);
      for (std::size_t i = 0; i < len[k]; ++i) w0[k][i * len[k] + i] = 0.0;
    }
  }
  std::size_t work() const {
    std::size_t wk = 0;
    for (int k = 0; k < 3; ++k) wk += 2 * len[k] * len[k];
    return wk + 2 * len[0] * len[1] + 2 * len[1] * len[2];
  }
};

inline double clamp_amplitude(double x) { return x < 1e-6 ? 1e-6 : (x > 10.0 ? 10.0 : x); }

// Per-row gradient slots of the 13 parameters, in declaration order.
struct ParamGrads {
  double* p[13];
};

// A slice of a row's one block of values.
struct Slice {
  double* p = nullptr;
  double* data() const { return p; }
  double& operator[](std::size_t i) const { return p[i]; }
};

struct StepRow {
  const StepWeights& sw;
  std::vector<double> block;  // every slice below lives here (one allocation per row)
  // Per band: sines, cosines, sums, coupling term, pre-clamp amplitude, amplitude fed to the update.
  Slice s[3], c[3], S[3], C[3], cpl[3], x[3], a_in[3];
  // Per gate: features, product sums, gate values.
  Slice feat[2], acc[2], gate[2];
  Slice gph, ca, cb, gfeat;
  // Backward: the coupling sums' weights per band (g·cos φ, g·sin φ) and the gates' input
  // gradients, from which the matrix gradients are summed over rows afterwards.
  Slice gc[3], gs[3], gz[2];

  explicit StepRow(const StepWeights& sw) : sw(sw) {
    const std::size_t widest = std::max({sw.len[0], sw.len[1], sw.len[2]});
    std::vector<std::pair<Slice*, std::size_t>> parts;
    for (int k = 0; k < 3; ++k)
      for (Slice* v : {&s[k], &c[k], &S[k], &C[k], &cpl[k], &x[k], &a_in[k], &gc[k], &gs[k]}) parts.push_back({v, sw.len[k]});
    for (int q = 0; q < 2; ++q) {
      parts.push_back({&feat[q], 2 * sw.len[q]});
      parts.push_back({&acc[q], sw.len[q + 1]});
      parts.push_back({&gate[q], sw.len[q + 1]});
      parts.push_back({&gz[q], sw.len[q + 1]});
    }
    parts.push_back({&gph, sw.n});
    parts.push_back({&ca, widest});
    parts.push_back({&cb, widest});
    parts.push_back({&gfeat, 2 * widest});
    std::size_t total = 0;
    for (auto& [v, len] : parts) total += len;
    block.resize(total);
    std::size_t at = 0;
    for (auto& [v, len] : parts) {
      v->p = block.data() + at;
      at += len;
    }
  }
  StepRow(const StepRow&) = delete;
  StepRow(StepRow&&) = default;  // the block's storage moves with it

  void forward(const double* p, const double* a, double* op, double* oa) {
    for (int k = 0; k < 3; ++k) {
      const std::size_t o = sw.off[k], len = sw.len[k];
      coupling_row(sw.wt[k].data(), p + o, len, s[k].data(), c[k].data(), S[k].data(), C[k].data(), cpl[k].data());
      for (std::size_t i = 0; i < len; ++i) op[o + i] = wrap_phase_value((p[o + i] + sw.freq[k][i] * sw.s) + cpl[k][i] * sw.dt);
    }
    std::copy_n(a, sw.len[0], a_in[0].data());
    for (int q = 0; q < 2; ++q) {
      const int k = q + 1;
      gate_row(op + sw.off[q], sw.len[q], sw.gate_w[q], sw.gate_b[q], sw.len[k], feat[q].data(), acc[q].data(),
               gate[q].data());
      for (std::size_t i = 0; i < sw.len[k]; ++i) a_in[k][i] = a[sw.off[k] + i] * gate[q][i];
    }
    for (int k = 0; k < 3; ++k)
      for (std::size_t i = 0; i < sw.len[k]; ++i) {
        const double ai = a_in[k][i];
        x[k][i] = ai + (ai * (sw.mu[k] - ai * ai)) * sw.dt;
        oa[sw.off[k] + i] = clamp_amplitude(x[k][i]);
      }
  }

  // After `forward` on the same row: adds the input gradients into gp, ga (the row's slots) and
  // the parameter gradients into g (this row's slots).
  void backward(const double* a, const double* gop, const double* goa, double* gp, double* ga, const ParamGrads& g) {
    std::copy_n(gop, sw.n, gph.data());
    const double dt = sw.dt;
    // Amplitude updates, then the gates (which feed the new phases of the slower bands).
    for (int k = 2; k >= 0; --k) {
      const std::size_t o = sw.off[k];
      double gmu = 0.0;
      for (std::size_t i = 0; i < sw.len[k]; ++i) {
        const double xi = x[k][i];
        const double gx = (xi >= 1e-6 && xi <= 10.0) ? goa[o + i] : 0.0;
        const double ai = a_in[k][i];
        const double gin = gx * (1.0 + ((sw.mu[k] - ai * ai) - 2.0 * (ai * ai)) * dt);
        gmu += gx * ai * dt;
        if (k == 0) {
          ga[i] += gin;
        } else {
          ga[o + i] += gin * gate[k - 1][i];
          gz[k - 1][i] = gin * a[o + i];
        }
      }
      g.p[10 + k][0] += gmu;
      if (k == 0) continue;
      const int q = k - 1;
      const std::size_t ns = sw.len[q], nf = sw.len[k];
      double* gb = g.p[q == 0 ? 7 : 9];
      double* z = gz[q].data();
      for (std::size_t i = 0; i < nf; ++i) {
        const double gi = gate[q][i];
        z[i] = z[i] * (gi * (1.0 - gi));
        gb[i] += z[i];
      }
      for (std::size_t j = 0; j < 2 * ns; ++j) {
        double d = 0.0;
        for (std::size_t i = 0; i < nf; ++i) d += sw.gate_w[q][j * nf + i] * z[i];
        gfeat[j] = d;
      }
      for (std::size_t i = 0; i < ns; ++i) gph[sw.off[q] + i] += gfeat[ns + i] * feat[q][i] - gfeat[i] * feat[q][ns + i];
    }
    // Phases: the wrap passes the gradient; the coupling term enters with the factor dt.
    for (int k = 0; k < 3; ++k) {
      const std::size_t o = sw.off[k], len = sw.len[k];
      double* gf = g.p[k];
      const double *sv = s[k].data(), *cv = c[k].data();
      double *gck = gc[k].data(), *gsk = gs[k].data();
      for (std::size_t i = 0; i < len; ++i) {
        gp[o + i] += gph[o + i];
        gf[i] += gph[o + i] * sw.s;
        const double gcp = gph[o + i] * dt;
        gck[i] = gcp * cv[i];
        gsk[i] = gcp * sv[i];
      }
      column_sums(sw.w0[k].data(), gck, gsk, len, len, ca.data(), cb.data());
      for (std::size_t i = 0; i < len; ++i) {
        const double gcp = gph[o + i] * dt;
        gp[o + i] += (cv[i] * ca[i] + sv[i] * cb[i]) - gcp * (cv[i] * C[k][i] + sv[i] * S[k][i]);
      }
    }
  }
};

// [2, rows, n]: the new phases, then the new amplitudes, of one step of `net`, differentiable in
// the state and the 13 parameters.
Tensor network_step(const DiscreteDeltaThetaGamma& net, const Tensor& phase, const Tensor& amp, double dt) {
  const std::size_t rows = phase.dim(0);
  auto sw = std::make_shared<StepWeights>(net, dt);
  const std::size_t n = sw->n;
  auto out = ad::alloc_values(2 * rows * n);
  const double *p = phase.data(), *a = amp.data();
  double* o = out.get();
  std::vector<Tensor> inputs{phase, amp};
  net.for_each_param([&](const ad::Param& q) { inputs.push_back(q.val()); });
  bool graph = false;
  if (ad::grad_enabled())
    for (const Tensor& t : inputs) graph = graph || t.requires_grad();
  // When recording, every row keeps its intermediate values for the backward rule.
  auto kept = std::make_shared<std::vector<StepRow>>();
  if (graph) {
    sw->prepare_backward();
    kept->reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) kept->emplace_back(*sw);
  }
  parallel_rows(rows, sw->work(), [&](std::size_t lo, std::size_t hi) {
    std::optional<StepRow> local;
    if (!graph) local.emplace(*sw);
    for (std::size_t r = lo; r < hi; ++r) {
      StepRow& row = graph ? (*kept)[r] : *local;
      row.forward(p + r * n, a + r * n, o + r * n, o + (rows + r) * n);
    }
  }, kParallelPairs, 4);
  if (!graph) return Tensor(Shape{2, rows, n}, std::shared_ptr<const double[]>(std::move(out)));
  std::vector<std::size_t> sizes;
  for (std::size_t k = 2; k < inputs.size(); ++k) sizes.push_back(inputs[k].numel());
  const auto as = amp.storage();
  return ad::make_result_n(
      Shape{2, rows, n}, std::move(out), inputs, [sw, kept, as, rows, sizes](const double* g, double* const* gin) {
        const std::size_t n = sw->n;
        // Row slots for the vector parameters; the matrices (coupling and gate weights) are summed
        // over rows afterwards from what every row kept.
        const bool matrix[13] = {false, false, false, true, true, true, true, false, true, false, false, false, false};
        std::size_t per_row = 0;
        for (std::size_t k = 0; k < 13; ++k)
          if (!matrix[k]) per_row += sizes[k];
        std::vector<double> partial(rows * per_row, 0.0);
        std::vector<double> gp(rows * n, 0.0), ga(rows * n, 0.0);
        parallel_rows(rows, 2 * sw->work(), [&](std::size_t lo, std::size_t hi) {
          for (std::size_t r = lo; r < hi; ++r) {
            StepRow& row = (*kept)[r];
            ParamGrads pg;
            double* base = partial.data() + r * per_row;
            for (std::size_t k = 0; k < 13; ++k) {
              pg.p[k] = matrix[k] ? nullptr : base;
              if (!matrix[k]) base += sizes[k];
            }
            row.backward(as.get() + r * n, g + r * n, g + (rows + r) * n, gp.data() + r * n, ga.data() + r * n, pg);
          }
        }, kParallelPairs);
        for (std::size_t i = 0; i < rows * n; ++i) {
          if (gin[0]) gin[0][i] += gp[i];
          if (gin[1]) gin[1][i] += ga[i];
        }
        std::size_t at = 0;
        for (std::size_t k = 0; k < 13; ++k) {
          if (matrix[k]) continue;
          if (double* dst = gin[2 + k]) {
            std::vector<double> sum(sizes[k], 0.0);
            for (std::size_t r = 0; r < rows; ++r) axpy(sum.data(), partial.data() + r * per_row + at, 1.0, sizes[k]);
            for (std::size_t e = 0; e < sizes[k]; ++e) dst[e] += sum[e];
          }
          at += sizes[k];
        }
        // dW[i, j] = Σ_r (g c)_ri s_rj − (g s)_ri c_rj (i ≠ j), rows of W on the worker pool.
        for (int b = 0; b < 3; ++b) {
          double* dst = gin[5 + b];
          const std::size_t len = sw->len[b];
          if (!dst || len == 0) continue;
          parallel_rows(len, 2 * rows * len, [&](std::size_t lo, std::size_t hi) {
            std::vector<double> acc(len);
            for (std::size_t i = lo; i < hi; ++i) {
              std::fill(acc.begin(), acc.end(), 0.0);
              for (std::size_t r = 0; r < rows; ++r) {
                const StepRow& row = (*kept)[r];
                axpy(acc.data(), row.s[b].data(), row.gc[b][i], len);
                axpy(acc.data(), row.c[b].data(), -row.gs[b][i], len);
              }
              acc[i] = 0.0;
              for (std::size_t j = 0; j < len; ++j) dst[i * len + j] += acc[j];
            }
          }, kParallelPairs);
        }
        // dw_gate[j, :] = Σ_r feat_rj gz_r.
        for (int q = 0; q < 2; ++q) {
          double* dst = gin[q == 0 ? 8 : 10];
          const std::size_t m = 2 * sw->len[q], nf = sw->len[q + 1];
          if (!dst) continue;
          parallel_rows(m, rows * nf, [&](std::size_t lo, std::size_t hi) {
            std::vector<double> acc(nf);
            for (std::size_t j = lo; j < hi; ++j) {
              std::fill(acc.begin(), acc.end(), 0.0);
              for (std::size_t r = 0; r < rows; ++r) axpy(acc.data(), (*kept)[r].gz[q].data(), (*kept)[r].feat[q][j], nf);
              for (std::size_t e = 0; e < nf; ++e) dst[j * nf + e] += acc[e];
            }
          }, kParallelPairs);
        }
      });
}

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
  const Tensor drift = ad::mul(amplitude, ad::sub(mu, ad::mul(amplitude, amplitude)));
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

  const Tensor out = network_step(*this, ph, st.amplitude, dt);
  auto next = DiscreteBandState::make(ad::reshape(ad::narrow(out, 0, 0, 1), {rows, n}),
                                      ad::reshape(ad::narrow(out, 0, 1, 1), {rows, n}));
  if (!next) invariant_failed("the new phase and amplitude are built with one shape", next.error());
  return next;
}

Result<DiscreteBandState> DiscreteDeltaThetaGamma::run(DiscreteBandState st, double dt, std::size_t n_steps) const {
  // Per row: the three dense coupling sums, the two gate products and a few dozen element-wise
  // operations per oscillator; recording a graph costs about four times as much.
  const std::uint64_t d = n_delta, t = n_theta, g = n_gamma;
  const std::uint64_t per_row = d * d + t * t + g * g + 2 * d * t + 2 * t * g + 32 * (d + t + g);
  const std::uint64_t work = interrupt_work({st.phase.rank() >= 1 ? st.phase.dim(0) : 1, per_row,
                                             ad::grad_enabled() ? 4u : 1u}) + kInterruptStepWork;
  InterruptCounter stop;
  for (std::size_t k = 0; k < n_steps; ++k) {
    if (stop.tick(work)) return std::unexpected(TrainError::interrupted());
    auto next = step(std::move(st), dt);
    if (!next) return next;
    st = std::move(*next);
  }
  return st;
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
