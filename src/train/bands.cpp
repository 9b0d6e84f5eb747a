#include "train/bands.hpp"

#include <tbb/task_arena.h>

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
  // A recorded step's state (sines, cosines, amplitudes) and step (coupling sums, amplitudes fed
  // to the update and their results, gates).
  return size_sum({size_product({n, 7}), t, g});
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
typedef double v8 __attribute__((vector_size(64), aligned(64)));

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

// ---- the steps as one operation
//
// The batch runs in blocks of kLanes rows side by side: every per-oscillator quantity of a block
// is one vector over its rows (lanes), stored oscillator by oscillator, so each formula is one
// vector operation per oscillator. Every lane evaluates the same formulas, element by element and
// every sum in the same order from 0.0, as phase_coupling, pac_gate and amplitude_update composed
// by the tensor operations, and so gives the same bits as one row at a time; a block short of
// rows fills its spare lanes with zeros and drops them. The sines and cosines of a step's new
// phases serve its gates and the next step's coupling. All steps of a call are one operation:
// when it records a graph, a block keeps per step the few values per oscillator its backward
// rule needs (sines, cosines, sums, gates, amplitudes) instead of one graph node per step.

constexpr std::size_t kLanes = 8;  // the lanes of a v8

// The network's values as plain arrays, with the zero-diagonal coupling matrices.
struct StepWeights {
  std::size_t len[3], off[3], n, slow;  // slow: the delta and theta oscillators, which drive the gates
  std::size_t gate_off[2];              // gate values: theta's, then gamma's
  const double* freq[3];
  std::vector<double> w0[3];  // W with its diagonal set to zero, row-major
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
      const double* w = c[k]->val().data();
      w0[k].assign(w, w + len[k] * len[k]);
      for (std::size_t i = 0; i < len[k]; ++i) w0[k][i * len[k] + i] = 0.0;
      mu[k] = m[k]->val().data()[0];
    }
    slow = len[0] + len[1];
    gate_off[0] = 0;
    gate_off[1] = len[1];
    gate_w[0] = net.w_pac_dt.val().data();
    gate_w[1] = net.w_pac_tg.val().data();
    gate_b[0] = net.b_pac_dt.val().data();
    gate_b[1] = net.b_pac_tg.val().data();
  }
  std::size_t gates() const { return len[1] + len[2]; }
  // Multiply-adds of one row's step.
  std::size_t work() const {
    std::size_t wk = 0;
    for (int k = 0; k < 3; ++k) wk += 2 * len[k] * len[k];
    return wk + 2 * len[0] * len[1] + 2 * len[1] * len[2];
  }
};

// Zeroed storage for `count` lane vectors, aligned for them. With `stop`, a large buffer is zeroed
// in pieces between asks of the interrupt probe, and `stopped()` tells whether it said stop (the
// buffer is then only partly zeroed and must not be used).
class LaneBuffer {
 public:
  explicit LaneBuffer(std::size_t count, InterruptCounter* stop = nullptr)
      : p_(::operator new[](size_product({count, sizeof(v8)}), kAlign)) {
    constexpr std::size_t kPiece = std::size_t{1} << 16;  // 4 MiB of lane vectors
    for (std::size_t first = 0; first < count; first += kPiece) {
      const std::size_t len = std::min(kPiece, count - first);
      std::fill_n(data() + first, len, v8{});
      if (stop && stop->tick(interrupt_work({len, kLanes}))) {
        stopped_ = true;
        return;
      }
    }
  }
  v8* data() const { return static_cast<v8*>(p_.get()); }
  bool stopped() const { return stopped_; }

 private:
  static constexpr std::align_val_t kAlign{64};
  struct Free {
    void operator()(void* p) const { ::operator delete[](p, kAlign); }
  };
  std::unique_ptr<void, Free> p_;
  bool stopped_ = false;
};

inline double clamp_amplitude(double x) { return x < 1e-6 ? 1e-6 : (x > 10.0 ? 10.0 : x); }

// A block's values around one step, each an array of v8 over the oscillators (or gates).
struct LaneState {
  v8 *sn, *cs, *a;  // sin and cos of the phase [n], amplitude [n]
};
struct LaneStep {
  v8 *S, *C, *gate, *ain, *x;  // coupling sums [n] each, gates [gates], amplitude fed to the update and its result [n]
};

// One step of a block: phase p with its state `in` -> phase np with its state `out` (the sines and
// cosines of the first `sincos` oscillators); `sv` receives the step's intermediate values. Without
// `amplitudes` only the phases advance (they never read the gates or amplitudes).
[[gnu::target_clones("avx512f", "avx2", "default")]] void lane_forward(const StepWeights& sw, const v8* p,
                                                                        LaneState in, v8* np, LaneState out,
                                                                        LaneStep sv, std::size_t sincos,
                                                                        bool amplitudes) {
  for (int k = 0; k < 3; ++k) {
    const std::size_t o = sw.off[k], len = sw.len[k];
    const double* w = sw.w0[k].data();
    for (std::size_t i = 0; i < len; ++i) {
      v8 as{}, ac{};
      for (std::size_t j = 0; j < len; ++j) {
        const double wij = w[i * len + j];
        as += wij * in.sn[o + j];
        ac += wij * in.cs[o + j];
      }
      sv.S[o + i] = as;
      sv.C[o + i] = ac;
      const v8 cpl = in.cs[o + i] * as - in.sn[o + i] * ac;
      const v8 pre = (p[o + i] + sw.freq[k][i] * sw.s) + cpl * sw.dt;
      for (std::size_t l = 0; l < kLanes; ++l) np[o + i][l] = wrap_phase_value(pre[l]);
    }
  }
  sincos_values(reinterpret_cast<const double*>(np), sincos * kLanes, reinterpret_cast<double*>(out.sn),
                reinterpret_cast<double*>(out.cs));
  if (!amplitudes) return;
  for (int q = 0; q < 2; ++q) {
    const std::size_t so = sw.off[q], ns = sw.len[q], nf = sw.len[q + 1];
    const double* w = sw.gate_w[q];
    v8* gate = sv.gate + sw.gate_off[q];
    for (std::size_t e = 0; e < nf; ++e) {
      v8 acc{};
      for (std::size_t j = 0; j < ns; ++j) acc += w[j * nf + e] * out.cs[so + j];
      for (std::size_t j = 0; j < ns; ++j) acc += w[(ns + j) * nf + e] * out.sn[so + j];
      gate[e] = acc + sw.gate_b[q][e];
    }
  }
  // Every gate of the block at once (a spare lane's value is dropped with the lane).
  const std::size_t gate_values = sw.gates() * kLanes;
  maths::logistic_f32({reinterpret_cast<const double*>(sv.gate), gate_values}, {reinterpret_cast<double*>(sv.gate), gate_values});
  for (int k = 0; k < 3; ++k) {
    const std::size_t o = sw.off[k], len = sw.len[k];
    const double mu = sw.mu[k];
    for (std::size_t i = 0; i < len; ++i) {
      const v8 ai = k == 0 ? in.a[i] : in.a[o + i] * sv.gate[sw.gate_off[k - 1] + i];
      const v8 x = ai + (ai * (mu - ai * ai)) * sw.dt;
      sv.ain[o + i] = ai;
      sv.x[o + i] = x;
      for (std::size_t l = 0; l < kLanes; ++l) out.a[o + i][l] = clamp_amplitude(x[l]);
    }
  }
}

// Scratch of a block's backward step, and what it leaves for the parameter gradients.
struct LaneBack {
  v8 *gph, *gfeat, *gz, *gc, *gs;  // [n], [2 · widest slow band], [gates], [n], [n]
  // Per-lane parameter gradients of the step (null: none wanted): frequencies [n], gate biases
  // [gates], the three μ.
  v8 *freq, *bias, *mu;
};

// The backward rule of one step of a block, after `lane_forward` left `in`, `sv` and `out` (only
// the sines and cosines of `out` are read): the gradients gop, goa of the new phase and amplitude
// give gp, ga (overwritten) of the old ones, and `b` the step's parameter terms. Without
// `amplitudes` (a step that advanced the phases only) goa and ga are not used and the gate and μ
// terms are zero.
[[gnu::target_clones("avx512f", "avx2", "default")]] void lane_backward(const StepWeights& sw, LaneState in,
                                                                         LaneStep sv, LaneState out, const v8* gop,
                                                                         const v8* goa, v8* gp, v8* ga,
                                                                         bool amplitudes, LaneBack b) {
  const double dt = sw.dt;
  for (std::size_t i = 0; i < sw.n; ++i) {
    b.gph[i] = gop[i];
    gp[i] = v8{};
  }
  if (!amplitudes) {
    for (std::size_t i = 0; b.bias && i < sw.gates(); ++i) b.bias[i] = v8{};
    for (int k = 0; b.mu && k < 3; ++k) b.mu[k] = v8{};
    for (std::size_t i = 0; i < sw.gates(); ++i) b.gz[i] = v8{};
  }
  for (std::size_t i = 0; amplitudes && i < sw.n; ++i) ga[i] = v8{};
  // Amplitude updates, then the gates (which feed the new phases of the slower bands).
  for (int k = 2; amplitudes && k >= 0; --k) {
    const std::size_t o = sw.off[k];
    const double mu = sw.mu[k];
    v8 gmu{};
    for (std::size_t i = 0; i < sw.len[k]; ++i) {
      const v8 x = sv.x[o + i];
      v8 gx{};
      for (std::size_t l = 0; l < kLanes; ++l) gx[l] = (x[l] >= 1e-6 && x[l] <= 10.0) ? goa[o + i][l] : 0.0;
      const v8 ai = sv.ain[o + i];
      const v8 gin = gx * (1.0 + ((mu - ai * ai) - 2.0 * (ai * ai)) * dt);
      gmu += gx * ai * dt;
      if (k == 0) {
        ga[i] += gin;
      } else {
        const std::size_t gi = sw.gate_off[k - 1] + i;
        ga[o + i] += gin * sv.gate[gi];
        b.gz[gi] = gin * in.a[o + i];
      }
    }
    if (b.mu) b.mu[k] = v8{} + gmu;
    if (k == 0) continue;
    const int q = k - 1;
    const std::size_t ns = sw.len[q], nf = sw.len[k], so = sw.off[q];
    v8* z = b.gz + sw.gate_off[q];
    for (std::size_t i = 0; i < nf; ++i) {
      const v8 g = sv.gate[sw.gate_off[q] + i];
      z[i] = z[i] * (g * (1.0 - g));
      if (b.bias) b.bias[sw.gate_off[q] + i] = v8{} + z[i];
    }
    const double* w = sw.gate_w[q];
    for (std::size_t j = 0; j < 2 * ns; ++j) {
      v8 d{};
      for (std::size_t i = 0; i < nf; ++i) d += w[j * nf + i] * z[i];
      b.gfeat[j] = d;
    }
    for (std::size_t i = 0; i < ns; ++i)
      b.gph[so + i] += b.gfeat[ns + i] * out.cs[so + i] - b.gfeat[i] * out.sn[so + i];
  }
  // Phases: the wrap passes the gradient; the coupling term enters with the factor dt.
  for (int k = 0; k < 3; ++k) {
    const std::size_t o = sw.off[k], len = sw.len[k];
    for (std::size_t i = 0; i < len; ++i) {
      const v8 g = b.gph[o + i];
      gp[o + i] += g;
      if (b.freq) b.freq[o + i] = v8{} + g * sw.s;
      const v8 gcp = g * dt;
      b.gc[o + i] = gcp * in.cs[o + i];
      b.gs[o + i] = gcp * in.sn[o + i];
    }
    const double* w = sw.w0[k].data();
    for (std::size_t i = 0; i < len; ++i) {
      v8 ca{}, cb{};
      for (std::size_t j = 0; j < len; ++j) {
        const double wji = w[j * len + i];
        ca += wji * b.gc[o + j];
        cb += wji * b.gs[o + j];
      }
      const v8 cv = in.cs[o + i], svv = in.sn[o + i];
      const v8 gcp = b.gph[o + i] * dt;
      gp[o + i] += (cv * ca + svv * cb) - gcp * (cv * sv.C[o + i] + svv * sv.S[o + i]);
    }
  }
}

// What one call of the fused steps keeps: the weights, each block's current phase and, when
// recording a graph, every state and step of every block (else the two states and the one step in
// use). A recorded run keeps its steps in pieces, one per stretch between two asks of the
// interrupt probe, so that it holds only what it has run.
struct LaneRun {
  std::shared_ptr<const StepWeights> sw;
  std::size_t rows = 0, blocks = 0, steps = 0;
  bool graph = false, amplitudes = true;
  std::size_t state_len = 0, step_len = 0, base_len = 0;  // in v8, per block
  std::optional<LaneBuffer> base;  // per block: two phases, then state 0 (and state 1 and a step without a graph)
  struct Piece {
    std::size_t first, last;  // states first + 1 … last and steps first … last − 1 of every block
    LaneBuffer mem;
  };
  std::vector<Piece> pieces;

  LaneRun(std::shared_ptr<const StepWeights> w, std::size_t rows, std::size_t steps, bool graph, bool amplitudes,
          InterruptCounter* stop)
      : sw(std::move(w)),
        rows(rows),
        blocks((rows + kLanes - 1) / kLanes),
        steps(steps),
        graph(graph),
        amplitudes(amplitudes) {
    const std::size_t n = sw->n;
    state_len = 3 * n;
    step_len = 4 * n + sw->gates();
    base_len = 2 * n + (graph ? state_len : 2 * state_len + step_len);
    base.emplace(size_product({blocks, base_len}), stop);
  }
  // Room for steps [first, last) of every block (recorded runs only).
  void extend(std::size_t first, std::size_t last) {
    if (graph) pieces.push_back({first, last, LaneBuffer(size_product({blocks, last - first, state_len + step_len}))});
  }
  const Piece& piece_of_step(std::size_t t) const {
    std::size_t k = pieces.size();
    while (k-- > 0 && pieces[k].first > t) {
    }
    return pieces[k];
  }
  v8* phase(std::size_t b, std::size_t t) { return base->data() + b * base_len + (t % 2) * sw->n; }
  LaneState state(std::size_t b, std::size_t t) {
    const std::size_t n = sw->n;
    v8* at = base->data() + b * base_len + 2 * n;
    if (!graph) {
      at += (t % 2) * state_len;
    } else if (t > 0) {
      const Piece& p = piece_of_step(t - 1);
      at = p.mem.data() + (b * (p.last - p.first) + (t - 1 - p.first)) * (state_len + step_len);
    }
    return {at, at + n, at + 2 * n};
  }
  LaneStep step(std::size_t b, std::size_t t) {
    const std::size_t n = sw->n;
    v8* at = base->data() + b * base_len + 2 * n + 2 * state_len;
    if (graph) {
      const Piece& p = piece_of_step(t);
      at = p.mem.data() + (b * (p.last - p.first) + (t - p.first)) * (state_len + step_len) + state_len;
    }
    return {at, at + n, at + 2 * n, at + 2 * n + sw->gates(), at + 3 * n + sw->gates()};
  }
  std::size_t live(std::size_t b) const { return std::min(kLanes, rows - b * kLanes); }

  // Rows of [rows, n] into block b's lanes (spare lanes stay zero) and back.
  void load(std::size_t b, const double* src, v8* dst) const {
    const std::size_t n = sw->n;
    for (std::size_t l = 0; l < live(b); ++l)
      for (std::size_t i = 0; i < n; ++i) dst[i][l] = src[(b * kLanes + l) * n + i];
  }
  void store(std::size_t b, const v8* src, double* dst) const {
    const std::size_t n = sw->n;
    for (std::size_t l = 0; l < live(b); ++l)
      for (std::size_t i = 0; i < n; ++i) dst[(b * kLanes + l) * n + i] = src[i][l];
  }

  // Steps [first, last) of block b (step 0 loads the initial state; a0 is null without amplitudes).
  void forward(std::size_t b, std::size_t first, std::size_t last, const double* p0, const double* a0) {
    const std::size_t n = sw->n;
    if (first == 0) {
      load(b, p0, phase(b, 0));
      const LaneState s0 = state(b, 0);
      if (a0) load(b, a0, s0.a);
      sincos_values(reinterpret_cast<const double*>(phase(b, 0)), n * kLanes, reinterpret_cast<double*>(s0.sn),
                    reinterpret_cast<double*>(s0.cs));
    }
    // The next step's coupling reads every band's sines and cosines, the gates only the slow bands'.
    for (std::size_t t = first; t < last; ++t) {
      const std::size_t sincos = t + 1 < steps ? n : (amplitudes ? sw->slow : 0);
      lane_forward(*sw, phase(b, t), state(b, t), phase(b, t + 1), state(b, t + 1), step(b, t), sincos, amplitudes);
    }
  }
};

// The parameter gradients of one step, summed over the rows in row order (as when every row ran on
// its own) and added into the 13 buffers that want one.
struct StepParamGrads {
  const StepWeights& sw;
  std::size_t rows;
  // Per row: frequency, gate-bias and μ terms, then sin, cos, the coupling weights g·cos and
  // g·sin, the gate features (cos then sin of each slow band's new phases) and the gates' z.
  std::size_t vec_len, row_len;
  std::vector<double> per_row;

  StepParamGrads(const StepWeights& sw, std::size_t rows) : sw(sw), rows(rows) {
    vec_len = sw.n + sw.gates() + 3;
    row_len = vec_len + 4 * sw.n + 2 * sw.slow + sw.gates();
    per_row.assign(size_product({rows, row_len}), 0.0);
  }
  double* row(std::size_t r) { return per_row.data() + r * row_len; }

  // Lane l of block b's step values into row b·kLanes + l.
  void collect(std::size_t b, std::size_t live, LaneState in, LaneState out, const LaneBack& lb) {
    const std::size_t n = sw.n, gates = sw.gates();
    for (std::size_t l = 0; l < live; ++l) {
      double* r = row(b * kLanes + l);
      for (std::size_t i = 0; i < n; ++i) r[i] = lb.freq[i][l];
      for (std::size_t i = 0; i < gates; ++i) r[n + i] = lb.bias[i][l];
      for (int k = 0; k < 3; ++k) r[n + gates + k] = lb.mu[k][l];
      double* m = r + vec_len;
      for (std::size_t i = 0; i < n; ++i) {
        m[i] = in.sn[i][l];
        m[n + i] = in.cs[i][l];
        m[2 * n + i] = lb.gc[i][l];
        m[3 * n + i] = lb.gs[i][l];
      }
      double* f = m + 4 * n;
      for (int q = 0; q < 2; ++q) {
        const std::size_t so = sw.off[q], ns = sw.len[q];
        for (std::size_t j = 0; j < ns; ++j) {
          f[j] = out.cs[so + j][l];
          f[ns + j] = out.sn[so + j][l];
        }
        f += 2 * ns;
      }
      for (std::size_t i = 0; i < gates; ++i) f[i] = lb.gz[i][l];
    }
  }

  void add_into(double* const* gin) {
    const std::size_t n = sw.n, gates = sw.gates();
    // Vector parameters: delta/theta/gamma frequencies, the two gate biases, the three μ.
    struct Vec {
      int slot;
      std::size_t at, len;
    };
    const Vec vecs[] = {{0, sw.off[0], sw.len[0]}, {1, sw.off[1], sw.len[1]}, {2, sw.off[2], sw.len[2]},
                        {7, n, sw.len[1]},         {9, n + sw.len[1], sw.len[2]}, {10, n + gates, 1},
                        {11, n + gates + 1, 1},    {12, n + gates + 2, 1}};
    for (const Vec& v : vecs) {
      double* dst = gin[2 + v.slot];
      if (!dst) continue;
      std::vector<double> sum(v.len, 0.0);
      for (std::size_t r = 0; r < rows; ++r) axpy(sum.data(), row(r) + v.at, 1.0, v.len);
      for (std::size_t e = 0; e < v.len; ++e) dst[e] += sum[e];
    }
    // dW[i, j] = Σ_r (g c)_ri s_rj − (g s)_ri c_rj (i ≠ j), rows of W on the worker pool.
    for (int k = 0; k < 3; ++k) {
      double* dst = gin[5 + k];
      const std::size_t len = sw.len[k], o = sw.off[k];
      if (!dst || len == 0) continue;
      parallel_rows(len, 2 * rows * len, [&](std::size_t lo, std::size_t hi) {
        std::vector<double> acc(len);
        for (std::size_t i = lo; i < hi; ++i) {
          std::fill(acc.begin(), acc.end(), 0.0);
          for (std::size_t r = 0; r < rows; ++r) {
            const double* m = row(r) + vec_len;
            axpy(acc.data(), m + o, m[2 * n + o + i], len);
            axpy(acc.data(), m + n + o, -m[3 * n + o + i], len);
          }
          acc[i] = 0.0;
          for (std::size_t j = 0; j < len; ++j) dst[i * len + j] += acc[j];
        }
      }, kParallelPairs);
    }
    // dw_gate[j, :] = Σ_r feat_rj gz_r.
    std::size_t feat_at = vec_len + 4 * n;
    for (int q = 0; q < 2; ++q) {
      double* dst = gin[q == 0 ? 8 : 10];
      const std::size_t m = 2 * sw.len[q], nf = sw.len[q + 1];
      const std::size_t z_at = vec_len + 4 * n + 2 * sw.slow + sw.gate_off[q];
      if (dst) {
        parallel_rows(m, rows * nf, [&](std::size_t lo, std::size_t hi) {
          std::vector<double> acc(nf);
          for (std::size_t j = lo; j < hi; ++j) {
            std::fill(acc.begin(), acc.end(), 0.0);
            for (std::size_t r = 0; r < rows; ++r) axpy(acc.data(), row(r) + z_at, row(r)[feat_at + j], nf);
            for (std::size_t e = 0; e < nf; ++e) dst[j * nf + e] += acc[e];
          }
        }, kParallelPairs);
      }
      feat_at += m;
    }
  }
};

// [2, rows, n]: the phases, then the amplitudes, after `steps` steps of `net` (at least one),
// differentiable in the state and the 13 parameters; with `amp` null, the phases alone [rows, n]
// (no gate or amplitude is computed, and the gate and μ parameters get zero gradients). With
// `stop`, the interrupt probe is asked between pieces of steps (Interrupted when it says stop);
// every block carries its state from one piece to the next, so the values are those of one pass.
Result<Tensor> network_run(const DiscreteDeltaThetaGamma& net, const Tensor& phase, const Tensor* amp, double dt,
                           std::size_t steps, InterruptCounter* stop) {
  const std::size_t rows = phase.dim(0);
  auto sw = std::make_shared<const StepWeights>(net, dt);
  const std::size_t n = sw->n;
  const bool amplitudes = amp != nullptr;
  std::vector<Tensor> inputs{phase, amplitudes ? *amp : Tensor()};
  net.for_each_param([&](const ad::Param& q) { inputs.push_back(q.val()); });
  bool graph = false;
  if (ad::grad_enabled())
    for (const Tensor& t : inputs) graph = graph || t.requires_grad();
  auto run = std::make_shared<LaneRun>(sw, rows, steps, graph, amplitudes, stop);
  if (run->base->stopped()) return std::unexpected(TrainError::interrupted());
  const double *p = phase.data(), *a = amplitudes ? amp->data() : nullptr;
  // Per row: the coupling and gate sums and a few dozen element-wise operations per oscillator.
  const std::uint64_t per_step = interrupt_work({std::max<std::size_t>(rows, 1), sw->work() / 2 + 32 * n});
  for (std::size_t first = 0; first < steps;) {
    const std::size_t last =
        first + static_cast<std::size_t>(std::min<std::uint64_t>(
                    steps - first, stop ? stop->steps_before_ask(per_step) : std::uint64_t{steps}));
    run->extend(first, last);
    // A piece longer than the pool runs between two asks (many rows, wide bands) takes its blocks
    // in groups and asks between them; the blocks are independent, so the values are the same.
    const std::uint64_t piece_work = interrupt_work({last - first, per_step});
    const std::size_t workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::uint64_t pool_work = interrupt_work({kInterruptWork, workers});
    std::size_t group = run->blocks;
    if (stop && piece_work > pool_work)  // at least a block per worker
      group = std::max(workers, run->blocks / std::min<std::uint64_t>(run->blocks, piece_work / pool_work + 1));
    for (std::size_t g0 = 0; g0 < run->blocks; g0 += group) {
      const std::size_t g1 = std::min(run->blocks, g0 + group);
      parallel_rows(g1 - g0, kLanes * sw->work() * (last - first), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t b = g0 + lo; b < g0 + hi; ++b) run->forward(b, first, last, p, a);
      }, kParallelPairs);
      const std::uint64_t done = group == run->blocks ? piece_work : interrupt_work({piece_work / run->blocks + 1, g1 - g0});
      if (stop && (last < steps || g1 < run->blocks) && stop->tick(done)) return std::unexpected(TrainError::interrupted());
    }
    first = last;
  }
  const std::size_t parts = amplitudes ? 2 : 1;
  auto out = ad::alloc_values(parts * rows * n);
  // The result is written to fresh pages, a unit a byte; a stop drops it.
  const std::uint64_t per_block = interrupt_work({kLanes, n, parts, sizeof(double)});
  for (std::size_t b = 0; b < run->blocks; ++b) {
    run->store(b, run->phase(b, steps), out.get());
    if (amplitudes) run->store(b, run->state(b, steps).a, out.get() + rows * n);
    if (stop && stop->tick(per_block)) return std::unexpected(TrainError::interrupted());
  }
  Shape shape = amplitudes ? Shape{2, rows, n} : Shape{rows, n};
  if (!graph) return Tensor(std::move(shape), std::shared_ptr<const double[]>(std::move(out)));
  return ad::make_result_n(std::move(shape), std::move(out), inputs, [run](const double* g, double* const* gin) {
    const StepWeights& sw = *run->sw;
    const std::size_t n = sw.n, rows = run->rows, steps = run->steps, gates = sw.gates();
    bool params = false;
    for (std::size_t k = 0; k < 13; ++k) params = params || gin[2 + k] != nullptr;
    const std::size_t widest = std::max({sw.len[0], sw.len[1], sw.len[2]});
    // Per block: the gradients of the current state (phase, amplitude) and of the state before,
    // and the scratch of a backward step.
    const std::size_t scratch = 7 * n + 2 * widest + gates + (params ? n + gates + 3 : 0);
    const LaneBuffer mem(size_product({run->blocks, scratch}));
    auto back = [&](std::size_t b, std::size_t t, StepParamGrads* pg) {
      v8* m = mem.data() + b * scratch;
      v8 *gP = m, *gA = m + n, *gp = m + 2 * n, *ga = m + 3 * n;
      LaneBack lb{m + 4 * n, m + 5 * n, m + 5 * n + 2 * widest, m + 5 * n + 2 * widest + gates,
                  m + 6 * n + 2 * widest + gates, nullptr, nullptr, nullptr};
      lb.gs = lb.gc + n;
      if (params) {
        lb.freq = lb.gs + n;
        lb.bias = lb.freq + n;
        lb.mu = lb.bias + gates;
      }
      if (t + 1 == steps) {
        run->load(b, g, gP);
        if (run->amplitudes) run->load(b, g + rows * n, gA);
      }
      const LaneState in = run->state(b, t), out = run->state(b, t + 1);
      lane_backward(sw, in, run->step(b, t), out, gP, gA, gp, ga, run->amplitudes, lb);
      if (pg) pg->collect(b, run->live(b), in, out, lb);
      // The gradient reaching the state before passes through that state's accumulation buffer.
      for (std::size_t i = 0; i < n; ++i) {
        gP[i] = v8{} + gp[i];
        gA[i] = v8{} + ga[i];
      }
    };
    const std::size_t work = kLanes * 2 * sw.work();
    // In a pass that may stop, the interrupt probe is asked between steps (of each block, or of
    // all blocks), and a stop ends the pass.
    const bool may_stop = ad::backward_may_stop();
    if (!params) {
      const InterruptGroup group;
      parallel_rows(run->blocks, work * steps, [&](std::size_t lo, std::size_t hi) {
        group.run([&] {
          InterruptCounter stop;
          for (std::size_t b = lo; b < hi; ++b)
            for (std::size_t t = steps; t-- > 0;) {
              if (may_stop && stop.tick(work)) return;
              back(b, t, nullptr);
            }
        });
      }, kParallelPairs);
      if (group.stopped()) {
        ad::stop_backward();
        return;
      }
    } else {
      // Step by step, last first, so that each step's parameter terms are summed over the rows
      // before the next step's.
      StepParamGrads pg(sw, rows);
      InterruptCounter stop;
      for (std::size_t t = steps; t-- > 0;) {
        if (may_stop && stop.tick(interrupt_work({run->blocks, work}))) {
          ad::stop_backward();
          return;
        }
        parallel_rows(run->blocks, work, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t b = lo; b < hi; ++b) back(b, t, &pg);
        }, kParallelPairs);
        pg.add_into(gin);
      }
    }
    for (std::size_t b = 0; b < run->blocks; ++b) {
      const v8* m = mem.data() + b * scratch;
      for (std::size_t l = 0; l < run->live(b); ++l)
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t at = (b * kLanes + l) * n + i;
          if (gin[0]) gin[0][at] += m[2 * n + i][l];
          if (gin[1] && run->amplitudes) gin[1][at] += m[3 * n + i][l];
        }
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

namespace {

// The checks of `step`, then n_steps >= 1 steps as one operation.
Result<DiscreteBandState> run_steps(const DiscreteDeltaThetaGamma& net, DiscreteBandState st, double dt,
                                    std::size_t n_steps, InterruptCounter* stop) {
  if (!std::isfinite(dt) || !(dt > 0.0)) return std::unexpected(TrainError::invalid_timestep(dt));
  const Tensor& ph = st.phase;
  const std::size_t rows = ph.rank() >= 1 ? ph.dim(0) : 0;
  const std::size_t n = net.n_total();
  if (ph.shape() != Shape{rows, n}) return std::unexpected(TrainError::shape_mismatch("phase", Shape{rows, n}, ph.shape()));

  auto out = network_run(net, ph, &st.amplitude, dt, n_steps, stop);
  if (!out) return std::unexpected(std::move(out.error()));
  auto next = DiscreteBandState::make(ad::reshape(ad::narrow(*out, 0, 0, 1), {rows, n}),
                                      ad::reshape(ad::narrow(*out, 0, 1, 1), {rows, n}));
  if (!next) invariant_failed("the new phase and amplitude are built with one shape", next.error());
  return next;
}

}  // namespace

Result<DiscreteBandState> DiscreteDeltaThetaGamma::step(DiscreteBandState st, double dt) const {
  // One step of many rows over wide bands still asks between groups of rows.
  InterruptCounter stop;
  return run_steps(*this, std::move(st), dt, 1, &stop);
}

Result<DiscreteBandState> DiscreteDeltaThetaGamma::run(DiscreteBandState st, double dt, std::size_t n_steps) const {
  if (n_steps == 0) return st;
  InterruptCounter stop;
  return run_steps(*this, std::move(st), dt, n_steps, &stop);
}

Result<Tensor> DiscreteDeltaThetaGamma::run_phases(const Tensor& phase, double dt, std::size_t n_steps) const {
  if (!std::isfinite(dt) || !(dt > 0.0)) return std::unexpected(TrainError::invalid_timestep(dt));
  const std::size_t rows = phase.rank() >= 1 ? phase.dim(0) : 0;
  const std::size_t n = n_total();
  if (phase.shape() != Shape{rows, n})
    return std::unexpected(TrainError::shape_mismatch("phase", Shape{rows, n}, phase.shape()));
  if (n_steps == 0) return phase;
  InterruptCounter stop;
  return network_run(*this, phase, nullptr, dt, n_steps, &stop);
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
