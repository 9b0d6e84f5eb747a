#include "train/layers.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "autodiff/graph.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

namespace {

// Work per batch row below which a pair sweep stays on the calling thread.
constexpr std::size_t kParallelPairs = 8192;

// Runs body(lo, hi) over [0, n) rows, on the worker pool when the total work is large. Each row
// is computed by exactly one call, so the result does not depend on the split.
template <class F>
void for_rows(std::size_t n, std::size_t work_per_row, F&& body) {
  if (n <= 1 || n * work_per_row < kParallelPairs) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// sin and cos of d_ij = theta[j] - theta[i] for every pair of one batch row, stored transposed:
// st[j * n + i] = sin d_ij, ct[j * n + i] = cos d_ij, so that row j holds the terms that
// oscillator j sends to every receiver i. The pair (j, i) reuses the evaluation of (i, j): its
// difference is the exact negation, whose sine is the negated sine and whose cosine is the same.
void pair_sincos(const double* th, std::size_t n, double* st, double* ct) {
  for (std::size_t i = 0; i < n; ++i) {
    const double ti = th[i];
    ::sincos(ti - ti, &st[i * n + i], &ct[i * n + i]);
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = th[j] - ti;
      double sv, cv;
      ::sincos(d, &sv, &cv);
      st[j * n + i] = sv;
      ct[j * n + i] = cv;
      if (d != 0.0 && std::isfinite(d)) {
        st[i * n + j] = -sv;
        ct[i * n + j] = cv;
      } else {
        ::sincos(ti - th[j], &st[i * n + j], &ct[i * n + j]);
      }
    }
  }
}

// acc[i] += (w[i] * x[i]) * a over [i0, i1): one term of every receiver's sum, in j order.
[[gnu::optimize("tree-vectorize")]] void accumulate(double* __restrict acc, const double* __restrict w,
                                                     const double* __restrict x, double a, std::size_t i0,
                                                     std::size_t i1) {
  for (std::size_t i = i0; i < i1; ++i) acc[i] += (w[i] * x[i]) * a;
}

// The three sums of one batch row from its transposed sines and cosines; kt and mt are the
// transposed weights (kt[j * n + i] = k[i, j]).
void row_sums(const double* st, const double* ct, const double* kt, const double* mt, const double* ab, std::size_t n,
              double* os, double* oc, double* oq) {
  std::fill_n(os, n, 0.0);
  std::fill_n(oc, n, 0.0);
  std::fill_n(oq, n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const double aj = ab[j];
    const double* stj = st + j * n;
    const double* ctj = ct + j * n;
    const double* ktj = kt + j * n;
    accumulate(os, ktj, stj, aj, 0, j);
    accumulate(os, ktj, stj, aj, j + 1, n);
    accumulate(oc, ktj, ctj, aj, 0, j);
    accumulate(oc, ktj, ctj, aj, j + 1, n);
    accumulate(oq, mt + j * n, stj, aj, 0, n);
  }
}

// Backward of the pair sums u[b, i] = sum_j (w[i, j] * sin d_ij) * amp[b, j] (gradient gu) and
// v[b, i] = sum_j (w[i, j] * cos d_ij) * amp[b, j] (gradient gv, absent for the modulation sum),
// d_ij = theta[b, j] - theta[b, i]; `with_diag` includes j == i. Each oscillator j is one task
// over all batch rows: it gathers its row terms (as i) from row j of s and c and its column terms
// (as j) from the same row through s_ji = -s_ij, c_ji = c_ij, so every write has one owner.
// Two doubles as one value (GCC vector extension: one SSE2 register).
typedef double v2 __attribute__((vector_size(16)));
inline v2 load4(const double* p) {
  v2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(double* p, v2 v) { std::memcpy(p, &v, sizeof v); }
inline v2 splat(double x) { return v2{x, x}; }
inline double hsum(v2 v) { return v[0] + v[1]; }

template <bool kCos>
void pair_backward_impl(const double* s_all, const double* c_all, const double* amp, const double* w, const double* gu,
                        const double* gv, std::size_t b_rows, std::size_t n, bool with_diag, double* gth, double* ga,
                        double* gw) {
  const std::size_t nn = n * n;
  std::vector<double> wt(nn);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) wt[j * n + i] = w[i * n + j];
  std::vector<double> gwt;
  if (gw) gwt.assign(nn, 0.0);
  for_rows(n, b_rows * n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      const double* wj = w + j * n;           // w[j, k]
      const double* wtj = wt.data() + j * n;  // w[k, j] over k
      double* gwj = gw ? gwt.data() + j * n : nullptr;
      for (std::size_t b = 0; b < b_rows; ++b) {
        // Row j of the transposed storage: sin d_kj = -sin d_jk, cos d_kj = cos d_jk.
        const double* sj = s_all + b * nn + j * n;
        const double* cj = c_all + b * nn + j * n;
        const double* ab = amp + b * n;
        const double* gub = gu + b * n;
        const double* gvb = kCos ? gv + b * n : nullptr;
        const double aj = ab[j], guj = gub[j];
        const double gvj = kCos ? gvb[j] : 0.0;
        double row = 0.0, col = 0.0, amp_g = 0.0;
        // Two lanes of partial sums (an explicit, fixed association), then a scalar tail.
        v2 row4{}, col4{}, amp4{};
        auto run = [&](std::size_t k0, std::size_t k1) {
          std::size_t k = k0;
          const v2 guj4 = splat(guj), gvj4 = splat(gvj), aj4 = splat(aj);
          for (; k + 2 <= k1; k += 2) {
            const v2 sv = -load4(sj + k), cv = load4(cj + k), gk = load4(gub + k), wkj = load4(wtj + k);
            const v2 wa = load4(wj + k) * load4(ab + k);
            v2 dw;
            if constexpr (kCos) {
              const v2 gvk = load4(gvb + k);
              row4 += wa * (guj4 * cv - gvj4 * sv);
              col4 += (wkj * aj4) * (gk * cv + gvk * sv);
              dw = gvk * cv - gk * sv;
            } else {
              row4 += wa * (guj4 * cv);
              col4 += (wkj * aj4) * (gk * cv);
              dw = -(gk * sv);
            }
            amp4 += wkj * dw;
            if (gwj) store4(gwj + k, load4(gwj + k) + aj4 * dw);
          }
          for (; k < k1; ++k) {
            const double sv = -sj[k], cv = cj[k], gk = gub[k], wkj = wtj[k];
            double dw;
            if constexpr (kCos) {
              const double gvk = gvb[k];
              row += (wj[k] * ab[k]) * (guj * cv - gvj * sv);
              col += (wkj * aj) * (gk * cv + gvk * sv);
              dw = gvk * cv - gk * sv;
            } else {
              row += (wj[k] * ab[k]) * (guj * cv);
              col += (wkj * aj) * (gk * cv);
              dw = -(gk * sv);
            }
            amp_g += wkj * dw;
            if (gwj) gwj[k] += aj * dw;
          }
        };
        if (with_diag) {
          run(0, n);
        } else {
          run(0, j);
          run(j + 1, n);
        }
        row += hsum(row4);
        col += hsum(col4);
        amp_g += hsum(amp4);
        if (gth) gth[b * n + j] += col - row;
        if (ga) ga[b * n + j] += amp_g;
      }
    }
  });
  if (gw)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) gw[i * n + j] += gwt[j * n + i];
}

void pair_backward(const double* s_all, const double* c_all, const double* amp, const double* w, const double* gu,
                   const double* gv, std::size_t b_rows, std::size_t n, bool with_diag, double* gth, double* ga,
                   double* gw) {
  if (!gth && !ga && !gw) return;
  if (gv)
    pair_backward_impl<true>(s_all, c_all, amp, w, gu, gv, b_rows, n, with_diag, gth, ga, gw);
  else
    pair_backward_impl<false>(s_all, c_all, amp, w, gu, gv, b_rows, n, with_diag, gth, ga, gw);
}

}  // namespace

Tensor off_diagonal_mask(std::size_t n) {
  std::vector<double> v(n * n, 1.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 0.0;
  return Tensor::from_vec({n, n}, std::move(v));
}

PairSums resonance_pair_sums(const Tensor& theta, const Tensor& amp, const Tensor& k, const Tensor& m) {
  const std::size_t b_rows = theta.dim(0), n = theta.dim(1);
  invariant(amp.shape() == theta.shape() && k.shape() == Shape{n, n} && m.shape() == Shape{n, n},
            "resonance_pair_sums: operand shapes");
  const bool sc_graph = ad::needs_graph({&theta, &amp, &k});
  const bool q_graph = ad::needs_graph({&theta, &amp, &m});
  const bool keep = sc_graph || q_graph;
  const std::size_t nn = n * n;

  std::shared_ptr<double[]> s_all, c_all;
  if (keep) {
    s_all = ad::alloc_values(b_rows * nn);
    c_all = ad::alloc_values(b_rows * nn);
  }
  auto sc = ad::alloc_values(2 * b_rows * n);
  auto q = ad::alloc_values(b_rows * n);
  const double* th = theta.data();
  const double* a = amp.data();
  const double* kk = k.data();
  const double* mm = m.data();
  double* out_s = sc.get();
  double* out_c = sc.get() + b_rows * n;
  double* out_q = q.get();

  std::vector<double> kt(nn), mt(nn);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      kt[j * n + i] = kk[i * n + j];
      mt[j * n + i] = mm[i * n + j];
    }
  for_rows(b_rows, nn, [&](std::size_t lo, std::size_t hi) {
    std::vector<double> local_s, local_c;
    if (!keep) {
      local_s.resize(nn);
      local_c.resize(nn);
    }
    for (std::size_t b = lo; b < hi; ++b) {
      double* s = keep ? s_all.get() + b * nn : local_s.data();
      double* c = keep ? c_all.get() + b * nn : local_c.data();
      const double* thb = th + b * n;
      const double* ab = a + b * n;
      pair_sincos(thb, n, s, c);
      row_sums(s, c, kt.data(), mt.data(), ab, n, out_s + b * n, out_c + b * n, out_q + b * n);
    }
  });

  PairSums r;
  std::shared_ptr<const double[]> S = s_all, C = c_all;
  const auto th_s = theta.storage();
  (void)th_s;
  const auto a_s = amp.storage(), k_s = k.storage(), m_s = m.storage();

  if (sc_graph) {
    r.sc = ad::make_result(Shape{2, b_rows, n}, std::move(sc), {&theta, &amp, &k},
                           [S, C, a_s, k_s, b_rows, n](const double* g, double* const* gin) {
                             pair_backward(S.get(), C.get(), a_s.get(), k_s.get(), g, g + b_rows * n, b_rows, n, false,
                                           gin[0], gin[1], gin[2]);
                           });
  } else {
    r.sc = Tensor(Shape{2, b_rows, n}, std::shared_ptr<const double[]>(std::move(sc)));
  }
  if (q_graph) {
    r.q = ad::make_result(Shape{b_rows, n}, std::move(q), {&theta, &amp, &m},
                          [S, C, a_s, m_s, b_rows, n](const double* g, double* const* gin) {
                            pair_backward(S.get(), C.get(), a_s.get(), m_s.get(), g, nullptr, b_rows, n, true, gin[0],
                                          gin[1], gin[2]);
                          });
  } else {
    r.q = Tensor(Shape{b_rows, n}, std::shared_ptr<const double[]>(std::move(q)));
  }
  return r;
}

// ---------------------------------------------------------------- construction

Result<void> ResonanceLayerConfig::validate() const {
  if (n_oscillators == 0) return std::unexpected(TrainError::empty_band("oscillators"));
  if (n_dims == 0) return std::unexpected(TrainError::empty_band("dims"));
  if (!std::isfinite(dt) || !(dt > 0.0)) return std::unexpected(TrainError::invalid_timestep(dt));
  if (!std::isfinite(decay_rate)) return std::unexpected(TrainError::non_finite_parameter("decay_rate", decay_rate));
  if (!std::isfinite(freq_adaptation_rate))
    return std::unexpected(TrainError::non_finite_parameter("freq_adaptation_rate", freq_adaptation_rate));
  // Coupling and modulation [N, N] and input_proj [D, N], each with its working copies.
  std::size_t nn = 0, dn = 0, total = 0;
  if (__builtin_mul_overflow(n_oscillators, n_oscillators, &nn) || __builtin_mul_overflow(n_dims, n_oscillators, &dn) ||
      __builtin_add_overflow(nn, nn, &total) || __builtin_add_overflow(total, dn, &total))
    throw std::bad_alloc();
  velk::require_memory(total, 4 * sizeof(double));
  return {};
}

ResonanceLayer ResonanceLayerConfig::init(Seed& seed) const {
  const std::size_t n = n_oscillators, d = n_dims;
  const Tensor mask = off_diagonal_mask(n);
  const double root = std::sqrt(6.0 / static_cast<double>(2 * n));
  const double a = 0.5 * root;
  Tensor coupling = ad::mul(Tensor::from_vec({n, n}, seeded_uniform_values(n * n, -a, a, seed)), mask);
  const double b = 0.05 * root;
  Tensor modulation = Tensor::from_vec({n, n}, seeded_uniform_values(n * n, -b, b, seed));
  const double c = 0.5 * std::sqrt(6.0 / static_cast<double>(d + n));
  Tensor input_proj = Tensor::from_vec({d, n}, seeded_uniform_values(d * n, -c, c, seed));
  Tensor decay = Tensor::from_vec({n}, seeded_uniform_values(n, decay_rate, decay_rate, seed));
  std::vector<double> freq;
  if (n == 1) {
    freq = seeded_uniform_values(1, 0.1, 0.1, seed);
  } else {
    freq.resize(n);
    const double step = 9.9 / static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) freq[i] = step * static_cast<double>(i) + 0.1;
  }
  Tensor base_frequency = Tensor::from_vec({n}, std::move(freq));
  auto layer = init_from_params({coupling, decay, input_proj, modulation, base_frequency});
  if (!layer) invariant_failed("seeded-init parameter shapes are constructed from `self` and always valid", layer.error());
  return std::move(*layer);
}

Result<ResonanceLayer> ResonanceLayerConfig::init_from_params(ResonanceLayerParams p) const {
  ResonanceLayer l;
  l.coupling = ad::Param(p.coupling);
  l.decay = ad::Param(p.decay);
  l.input_proj = ad::Param(p.input_proj);
  l.modulation = ad::Param(p.modulation);
  l.base_frequency = ad::Param(p.base_frequency);
  l.n_oscillators = n_oscillators;
  l.n_dims = n_dims;
  l.n_steps = n_steps;
  l.dt = dt;
  l.coupling_norm = 1.0 / std::sqrt(static_cast<double>(n_oscillators));
  l.freq_adaptation_rate = freq_adaptation_rate;
  if (auto r = check_shapes(l); !r) return std::unexpected(std::move(r.error()));
  return l;
}

Result<ResonanceState> ResonanceState::make(Tensor phase, Tensor amplitude, Tensor frequency) {
  if (amplitude.shape() != phase.shape())
    return std::unexpected(TrainError::shape_mismatch("amplitude", phase.shape(), amplitude.shape()));
  if (frequency.shape() != phase.shape())
    return std::unexpected(TrainError::shape_mismatch("frequency", phase.shape(), frequency.shape()));
  return ResonanceState{std::move(phase), std::move(amplitude), std::move(frequency)};
}

// ---------------------------------------------------------------- dynamics

Result<ResonanceState> ResonanceLayer::init_state(const Tensor& x) const {
  const std::size_t b = x.rank() >= 1 ? x.dim(0) : 0;
  if (x.shape() != Shape{b, n_dims})
    return std::unexpected(TrainError::shape_mismatch("x", Shape{b, n_dims}, x.shape()));
  const Tensor drive = ad::matmul(x, input_proj.val());
  Tensor phase = ad::wrap_phase(drive);
  Tensor amplitude = ad::clamp_min(ad::abs(drive), 1e-6);
  Tensor frequency = ad::repeat(ad::reshape(base_frequency.val(), {1, n_oscillators}), 0, b);
  return ResonanceState::make(std::move(phase), std::move(amplitude), std::move(frequency));
}

Result<ResonanceState> ResonanceLayer::step(ResonanceState st) const {
  const Tensor& th = st.phase;
  const std::size_t b = th.rank() >= 1 ? th.dim(0) : 0;
  if (th.shape() != Shape{b, n_oscillators})
    return std::unexpected(TrainError::shape_mismatch("phase", Shape{b, n_oscillators}, th.shape()));
  const std::size_t n = n_oscillators;
  const Tensor k = ad::mul(ad::mul(coupling.val(), off_diagonal_mask(n)), coupling_norm);
  const PairSums ps = resonance_pair_sums(th, st.amplitude, k, modulation.val());
  const Tensor s = ad::reshape(ad::narrow(ps.sc, 0, 0, 1), {b, n});
  const Tensor c = ad::reshape(ad::narrow(ps.sc, 0, 1, 1), {b, n});

  Tensor phase = ad::wrap_phase(ad::add(th, ad::mul(ad::add(st.frequency, s), dt)));
  const Tensor neg_decay = ad::mul(ad::reshape(decay.val(), {1, n}), -1.0);
  Tensor amplitude =
      ad::clamp(ad::add(st.amplitude, ad::mul(ad::add(ad::mul(neg_decay, st.amplitude), c), dt)), 1e-6, 10.0);
  Tensor frequency = ad::add(st.frequency, ad::mul(ps.q, dt * freq_adaptation_rate));
  return ResonanceState::make(std::move(phase), std::move(amplitude), std::move(frequency));
}

Result<Tensor> ResonanceLayer::forward(const Tensor& x) const {
  auto st = init_state(x);
  if (!st) return std::unexpected(std::move(st.error()));
  for (std::size_t i = 0; i < n_steps; ++i) {
    st = step(std::move(*st));
    if (!st) return std::unexpected(std::move(st.error()));
  }
  return std::move(st->amplitude);
}

}  // namespace velk::train
