#include "train/layers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "autodiff/graph.hpp"
#include "base/gemm.hpp"
#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "train/activations.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

// The stacked weights [kz; m] (kz = k with its diagonal set to zero: the coupling sums skip the
// diagonal whatever it holds) of the steps of one pass, with the packed forms of the products'
// right operands that every step shares: kmᵀ for the sums, km for their backward pass (null when
// not made). Read-only once made.
struct StackedWeights {
  std::shared_ptr<const double[]> km;  // [2N, N]
  std::shared_ptr<const GemmPackedB> sums, sums_backward;
};

namespace {

// The all-pairs sums through the angle-difference identity
//   sin(t_j - t_i) = sin t_j cos t_i - cos t_j sin t_i,  cos(t_j - t_i) = cos t_j cos t_i + sin t_j sin t_i:
// with u = a sin t and v = a cos t per oscillator and P = [u; v] [k | m]^T (one dense product),
//   s_i = cos t_i (u k^T)_i - sin t_i (v k^T)_i,  c_i = cos t_i (v k^T)_i + sin t_i (u k^T)_i,
//   q_i = cos t_i (u m^T)_i - sin t_i (v m^T)_i.
// sin and cos are taken once per oscillator (one sincos pass); the products have a fixed
// blocking, so the bits do not depend on the number of threads.

// Element-wise pieces over the [B, N] arrays of one step.
[[gnu::optimize("tree-vectorize")]] void combine_sums(std::size_t count, const double* sn, const double* cs,
                                                      const double* x, const double* y, const double* z,
                                                      const double* w, double* os, double* oc, double* oq) {
  for (std::size_t i = 0; i < count; ++i) {
    os[i] = cs[i] * x[i] - sn[i] * y[i];
    oc[i] = cs[i] * y[i] + sn[i] * x[i];
    oq[i] = cs[i] * z[i] - sn[i] * w[i];
  }
}


// The state a pair-sum result keeps for its backward pass.
struct PairSumSaved {
  std::size_t b_rows = 0, n = 0;
  std::shared_ptr<const double[]> sn, cs;  // [B, N] sin t, cos t
  std::shared_ptr<const double[]> uv;      // [2B, N]: u = a sin t, then v = a cos t
  std::shared_ptr<const double[]> p;       // [2B, 2N]: rows of u then v, columns k then m
  std::shared_ptr<const StackedWeights> w;  // k with a zero diagonal, then m
  std::shared_ptr<const double[]> amp;
};

// One row of the gradient of the products P with all three sums carrying a gradient: du, dv
// over the coupling columns (0..n-1) and the modulation columns (n..2n-1) of the row, and the
// gradients dc, ds that reach cos t and sin t directly.
[[gnu::optimize("tree-vectorize")]] void product_gradients(std::size_t n, const double* __restrict gs,
                                                           const double* __restrict gc, const double* __restrict gq,
                                                           const double* __restrict sn, const double* __restrict cs,
                                                           const double* __restrict pu, const double* __restrict pv,
                                                           double* __restrict du, double* __restrict dv,
                                                           double* __restrict dc, double* __restrict ds) {
  for (std::size_t i = 0; i < n; ++i) {
    const double x = pu[i], y = pv[i], g1 = gs[i], g2 = gc[i], g3 = gq[i];
    du[i] = g1 * cs[i] + g2 * sn[i];
    dv[i] = g2 * cs[i] - g1 * sn[i];
    du[n + i] = g3 * cs[i];
    dv[n + i] = -(g3 * sn[i]);
    dc[i] = (0.0 + (g1 * x + g2 * y)) + g3 * pu[n + i];
    ds[i] = (0.0 + (g2 * x - g1 * y)) - g3 * pv[n + i];
  }
}

// The gradients of amp and theta from du, dv (the gradients of u = a sin t and v = a cos t) and
// dc, ds (those reaching cos t and sin t directly).
[[gnu::optimize("tree-vectorize")]] void state_gradients(std::size_t count, const double* __restrict du,
                                                         const double* __restrict dv, const double* __restrict sn,
                                                         const double* __restrict cs, const double* __restrict a,
                                                         const double* __restrict dc, const double* __restrict ds,
                                                         double* __restrict ga, double* __restrict gth) {
  for (std::size_t e = 0; e < count; ++e) {
    ga[e] += du[e] * sn[e] + dv[e] * cs[e];
    const double gsn = ds[e] + du[e] * a[e], gcs = dc[e] + dv[e] * a[e];
    gth[e] += gsn * cs[e] - gcs * sn[e];
  }
}

// Backward through the three sums, given the gradients gs and gc of the coupling sums (both or
// neither) and gq of the modulation sum (or null). Adds into the gradients of theta, amp, k
// (whose diagonal gets nothing: it never enters the sums) and m; any of them may be null.
void sums_backward(const PairSumSaved& sv, const double* gs, const double* gc, const double* gq, double* gth,
                   double* ga, double* gk, double* gm) {
  const bool coupling = gs != nullptr, modulation = gq != nullptr;
  if (!gth && !ga && !(coupling && gk) && !(modulation && gm)) return;
  const std::size_t b = sv.b_rows, n = sv.n, bn = b * n, n2 = 2 * n;
  const double* sn = sv.sn.get();
  const double* cs = sv.cs.get();
  const double* p = sv.p.get();
  // d [2B, 2N]: the gradient of the products P = [u; v] [kz^T | m^T], laid out as P (only the
  // columns that carry a gradient are written, and only those are read); dc, ds: the gradients
  // that reach cos t and sin t directly. Scratch, not cleared: every element read is written first.
  auto d = std::make_unique_for_overwrite<double[]>(2 * b * n2);
  auto dc = std::make_unique_for_overwrite<double[]>(bn), ds = std::make_unique_for_overwrite<double[]>(bn);
  // Rows in pieces that ask, as the tensor library's operations do (ad::rows_asking); a stop
  // ends the pass.
  if (!ad::rows_asking(b, n * 16, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) {
          const double* pu = p + r * n2;
          const double* pv = p + (b + r) * n2;
          double* du = d.get() + r * n2;
          double* dv = d.get() + (b + r) * n2;
          if (coupling && modulation) {
            const std::size_t o = r * n;
            product_gradients(n, gs + o, gc + o, gq + o, sn + o, cs + o, pu, pv, du, dv, dc.get() + o, ds.get() + o);
            continue;
          }
          for (std::size_t i = 0; i < n; ++i) {
            const std::size_t e = r * n + i;
            double dce = 0.0, dse = 0.0;
            if (coupling) {
              const double x = pu[i], y = pv[i], g1 = gs[e], g2 = gc[e];
              du[i] = g1 * cs[e] + g2 * sn[e];
              dv[i] = g2 * cs[e] - g1 * sn[e];
              dce += g1 * x + g2 * y;
              dse += g2 * x - g1 * y;
            }
            if (modulation) {
              const double z = pu[n + i], w = pv[n + i], g3 = gq[e];
              du[n + i] = g3 * cs[e];
              dv[n + i] = -(g3 * sn[e]);
              dce += g3 * z;
              dse -= g3 * w;
            }
            dc[e] = dce;
            ds[e] = dse;
          }
        }
      }))
    return;
  // The columns of P (and rows of [kz; m]) that carry a gradient.
  const std::size_t c0 = coupling ? 0 : n, c1 = modulation ? n2 : n, width = c1 - c0;
  const double* km = sv.w->km.get();
  if ((coupling && gk) || (modulation && gm)) {
    // [gk; gm] += d^T [u; v]; the coupling diagonal never enters the sums, so it gets nothing.
    auto gw = std::make_unique_for_overwrite<double[]>(width * n);
    const GemmOperand dt = transposed(d.get() + c0, n2), uv = rows_of(sv.uv.get(), n);
    if (!ad::elements_asking([&](InterruptCounter& stop) { return gemm_asking(stop, width, n, 2 * b, dt, uv, gw.get(), n); },
                             [&] { gemm(width, n, 2 * b, dt, uv, gw.get(), n); }))
      return;
    if (coupling && gk)
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          if (j != i) gk[i * n + j] += gw[i * n + j];
    if (modulation && gm) {
      const double* src = gw.get() + (n - c0) * n;
      for (std::size_t e = 0; e < n * n; ++e) gm[e] += src[e];
    }
  }
  if (!gth && !ga) return;
  // [du; dv] = d [kz; m].
  auto duv = std::make_unique_for_overwrite<double[]>(2 * bn);
  const bool prepacked = c0 == 0 && width == n2 && sv.w->sums_backward;
  const GemmOperand dk{d.get() + c0, n2, 1}, kmc = rows_of(km + c0 * n, n);
  if (!ad::elements_asking(
          [&](InterruptCounter& stop) {
            return prepacked ? gemm_asking(stop, 2 * b, dk, *sv.w->sums_backward, duv.get(), n)
                             : gemm_asking(stop, 2 * b, n, width, dk, kmc, duv.get(), n);
          },
          [&] {
            if (prepacked)
              gemm(2 * b, dk, *sv.w->sums_backward, duv.get(), n);
            else
              gemm(2 * b, n, width, dk, kmc, duv.get(), n);
          }))
    return;
  const double* a = sv.amp.get();
  (void)ad::rows_asking(b, n * 8, [&](std::size_t lo, std::size_t hi) {
    const std::size_t e0 = lo * n, e1 = hi * n;
    if (ga && gth) {
      state_gradients(e1 - e0, duv.get() + e0, duv.get() + bn + e0, sn + e0, cs + e0, a + e0, dc.get() + e0,
                      ds.get() + e0, ga + e0, gth + e0);
      return;
    }
    for (std::size_t e = e0; e < e1; ++e) {
      const double du = duv[e], dv = duv[bn + e];
      if (ga) ga[e] += du * sn[e] + dv * cs[e];
      if (gth) {
        const double gsn = ds[e] + du * a[e], gcs = dc[e] + dv * a[e];
        gth[e] += gsn * cs[e] - gcs * sn[e];
      }
    }
  });
}

}  // namespace

Tensor off_diagonal_mask(std::size_t n) {
  auto v = ad::alloc_values(n * n);
  double* p = v.get();
  // Rows in pieces that ask, as an element-wise operation's do.
  if (!ad::rows_asking(n, n, [&](std::size_t lo, std::size_t hi) {
        std::fill(p + lo * n, p + hi * n, 1.0);
        for (std::size_t i = lo; i < hi; ++i) p[i * n + i] = 0.0;
      }))
    return ad::skipped_result({n, n});
  return Tensor({n, n}, std::move(v));
}

namespace {

// b [k, n] packed for repeated products; inside a stoppable forward scope in pieces that ask
// (null once the scope has stopped).
std::shared_ptr<const GemmPackedB> packed(std::size_t k, std::size_t n, GemmOperand b) {
  ad::StoppableForward* const scope = ad::StoppableForward::current();
  if (!scope) return std::make_shared<const GemmPackedB>(gemm_pack_b(k, n, b));
  if (scope->stopped()) return nullptr;
  auto p = gemm_pack_b_asking(scope->counter(), k, n, b);
  if (!p) {
    scope->stop();
    return nullptr;
  }
  return std::make_shared<const GemmPackedB>(std::move(*p));
}

// The stacked weights of k and m for `steps` steps: the sums' right operand packed once when
// several steps share it, the backward pass's when the steps are recorded. Inside a stoppable
// forward scope the copies and the packing ask; once the scope has stopped the weights are the
// scope's zeros, unpacked (the caller drops what it makes from them).
std::shared_ptr<const StackedWeights> stacked_weights(const Tensor& k, const Tensor& m, std::size_t steps = 1,
                                                      bool recorded = false) {
  const std::size_t n = k.dim(0), nn = n * n;
  auto km = ad::alloc_values(2 * nn);
  double* to = km.get();
  const double* kv = k.data();
  const double* mv = m.data();
  auto w = std::make_shared<StackedWeights>();
  // Rows 0..N-1 from k (diagonal zero), N..2N-1 from m.
  const bool copied = ad::rows_asking(2 * n, n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      double* row = to + r * n;
      if (r < n) {
        std::copy_n(kv + r * n, n, row);
        row[r] = 0.0;
      } else {
        std::copy_n(mv + (r - n) * n, n, row);
      }
    }
  });
  if (!copied) {
    w->km = ad::skipped_result({2 * n, n}).storage();
    return w;
  }
  if (steps > 1) w->sums = packed(n, 2 * n, transposed(to, n));
  if (recorded && steps > 0) w->sums_backward = packed(2 * n, n, rows_of(to, n));
  w->km = std::move(km);
  return w;
}

// sin t, cos t, u, v and the products P of one step, saved for the backward pass. Its rows and
// its product ask the interrupt probe as the tensor library's operations do (ad::rows_asking,
// ad::elements_asking); null when it said stop.
std::shared_ptr<PairSumSaved> pair_products(const Tensor& theta, const Tensor& amp,
                                            const std::shared_ptr<const StackedWeights>& w) {
  const std::size_t b = theta.dim(0), n = theta.dim(1), bn = b * n;
  auto sv = std::make_shared<PairSumSaved>();
  sv->b_rows = b;
  sv->n = n;
  auto sn = ad::alloc_values(bn), cs = ad::alloc_values(bn), uv = ad::alloc_values(2 * bn), p = ad::alloc_values(4 * bn);
  const double* a = amp.data();
  if (!ad::rows_asking(b, n * ad::kArrayFunctionWork, [&](std::size_t lo, std::size_t hi) {
        const std::size_t e0 = lo * n, len = (hi - lo) * n;
        maths::sincos(std::span<const double>(theta.data() + e0, len), std::span<double>(sn.get() + e0, len),
                      std::span<double>(cs.get() + e0, len));
        for (std::size_t e = e0; e < e0 + len; ++e) {
          uv[e] = a[e] * sn[e];
          uv[bn + e] = a[e] * cs[e];
        }
      }))
    return nullptr;
  // P = [u; v] [kz^T | m^T]: columns 0..N-1 the coupling products, N..2N-1 the modulation ones.
  if (!ad::elements_asking(
          [&](InterruptCounter& stop) {
            return w->sums ? gemm_asking(stop, 2 * b, rows_of(uv.get(), n), *w->sums, p.get(), 2 * n)
                           : gemm_asking(stop, 2 * b, 2 * n, n, rows_of(uv.get(), n), transposed(w->km.get(), n),
                                         p.get(), 2 * n);
          },
          [&] {
            if (w->sums)
              gemm(2 * b, rows_of(uv.get(), n), *w->sums, p.get(), 2 * n);
            else
              gemm(2 * b, 2 * n, n, rows_of(uv.get(), n), transposed(w->km.get(), n), p.get(), 2 * n);
          }))
    return nullptr;
  sv->sn = std::move(sn);
  sv->cs = std::move(cs);
  sv->uv = std::move(uv);
  sv->p = std::move(p);
  sv->w = w;
  sv->amp = amp.storage();
  return sv;
}

// The pair sums with km = stacked_weights(k, m) formed by the caller (once for all steps of a pass).
PairSums pair_sums_with(const Tensor& theta, const Tensor& amp, const Tensor& k,
                        const std::shared_ptr<const StackedWeights>& km, const Tensor& m) {
  const std::size_t b = theta.dim(0), n = theta.dim(1);
  invariant(amp.shape() == theta.shape() && k.shape() == Shape{n, n} && m.shape() == Shape{n, n},
            "resonance_pair_sums: operand shapes");
  const bool sc_graph = ad::needs_graph({&theta, &amp, &k});
  const bool q_graph = ad::needs_graph({&theta, &amp, &m});
  const std::size_t bn = b * n;

  auto sv = pair_products(theta, amp, km);
  if (!sv) return PairSums{ad::skipped_result({2, b, n}), ad::skipped_result({b, n})};
  const double* sn = sv->sn.get();
  const double* cs = sv->cs.get();
  const double* p = sv->p.get();
  auto sc = ad::alloc_values(2 * bn);
  auto q = ad::alloc_values(bn);
  for (std::size_t r = 0; r < b; ++r) {
    const double* x = p + r * 2 * n;            // (u k^T) row r, then (u m^T)
    const double* y = p + (b + r) * 2 * n;      // (v k^T) row r, then (v m^T)
    const std::size_t o = r * n;
    combine_sums(n, sn + o, cs + o, x, y, x + n, y + n, sc.get() + o, sc.get() + bn + o, q.get() + o);
  }

  PairSums r;
  if (sc_graph) {
    r.sc = ad::make_result(Shape{2, b, n}, std::move(sc), {&theta, &amp, &k},
                           [sv](const double* g, double* const* gin) {
                             sums_backward(*sv, g, g + sv->b_rows * sv->n, nullptr, gin[0], gin[1], gin[2], nullptr);
                           });
  } else {
    r.sc = Tensor(Shape{2, b, n}, std::shared_ptr<const double[]>(std::move(sc)));
  }
  if (q_graph) {
    r.q = ad::make_result(Shape{b, n}, std::move(q), {&theta, &amp, &m},
                          [sv](const double* g, double* const* gin) {
                            sums_backward(*sv, nullptr, nullptr, g, gin[0], gin[1], nullptr, gin[2]);
                          });
  } else {
    r.q = Tensor(Shape{b, n}, std::shared_ptr<const double[]>(std::move(q)));
  }
  return r;
}

}  // namespace

PairSums resonance_pair_sums(const Tensor& theta, const Tensor& amp, const Tensor& k, const Tensor& m) {
  invariant(k.rank() == 2 && k.dim(0) == k.dim(1), "resonance_pair_sums: operand shapes");
  return pair_sums_with(theta, amp, k, stacked_weights(k, m), m);
}

// ---------------------------------------------------------------- construction

Result<void> ResonanceLayerConfig::validate() const {
  if (n_oscillators == 0) return std::unexpected(TrainError::empty_band("oscillators"));
  if (n_dims == 0) return std::unexpected(TrainError::empty_band("dims"));
  if (!std::isfinite(dt) || !(dt > 0.0)) return std::unexpected(TrainError::invalid_timestep(dt));
  if (!std::isfinite(decay_rate)) return std::unexpected(TrainError::non_finite_parameter("decay_rate", decay_rate));
  if (!std::isfinite(freq_adaptation_rate))
    return std::unexpected(TrainError::non_finite_parameter("freq_adaptation_rate", freq_adaptation_rate));
  // The parameters, coupling and modulation [N, N] and input_proj [D, N], and while one matrix is
  // drawn two more of its size: the drawn values with their tensor, or the off-diagonal mask with
  // the masked coupling.
  const std::size_t nn = size_product({n_oscillators, n_oscillators});
  velk::require_memory(size_sum({nn, nn, size_product({n_dims, n_oscillators}),
                                 size_product({n_oscillators, std::max(n_oscillators, n_dims), 2})}),
                       sizeof(double));
  return {};
}

ResonanceLayer ResonanceLayerConfig::init(Seed& seed) const {
  const std::size_t n = n_oscillators, d = n_dims;
  const double root = std::sqrt(6.0 / static_cast<double>(2 * n));
  const double a = 0.5 * root;
  // The diagonal masked out where it is drawn: x * 0 is a zero of x's sign, the product with an
  // off-diagonal mask to the bit, without the mask's pass.
  Tensor coupling = seeded_uniform<2>({n, n}, -a, a, seed, [n](double* v) {
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = std::copysign(0.0, v[i * n + i]);
  });
  const double b = 0.05 * root;
  Tensor modulation = seeded_uniform<2>({n, n}, -b, b, seed);
  const double c = 0.5 * std::sqrt(6.0 / static_cast<double>(d + n));
  Tensor input_proj = seeded_uniform<2>({d, n}, -c, c, seed);
  Tensor decay = seeded_uniform<1>({n}, decay_rate, decay_rate, seed);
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

namespace {

// The masked, scaled coupling of the dynamics: k = (coupling * mask) * 1/sqrt(N).
Tensor masked_coupling(const ResonanceLayer& l) {
  return ad::mul(ad::mul(l.coupling.val(), off_diagonal_mask(l.n_oscillators)), l.coupling_norm);
}

// The masked coupling and stacked weights of `steps` steps: the frozen layer's own when they were
// made from its present values (and the steps share a packed operand), else formed here.
std::pair<Tensor, std::shared_ptr<const StackedWeights>> step_weights(const ResonanceLayer& l, std::size_t steps,
                                                                        bool recorded);

// What one recorded step keeps for its backward pass: the pair products and where the amplitude
// clamp lets the gradient through.
struct StepRecord {
  std::shared_ptr<PairSumSaved> sv;
  std::shared_ptr<std::uint8_t[]> pass;
};

// One row of a step's values from the row's products x = (u k^T, u m^T) and y = (v k^T, v m^T):
// the unwrapped phase, the clamped amplitude (and where the clamp lets the gradient through,
// when `pass` is not null) and the frequency.
[[gnu::optimize("tree-vectorize")]] void step_row(std::size_t n, double dt, double fdt, const double* __restrict sn,
                                                  const double* __restrict cs, const double* __restrict x,
                                                  const double* __restrict y, const double* __restrict t,
                                                  const double* __restrict a, const double* __restrict f,
                                                  const double* __restrict dc, double* __restrict ph,
                                                  double* __restrict amp, double* __restrict fr,
                                                  std::uint8_t* __restrict pass) {
  for (std::size_t i = 0; i < n; ++i) {
    const double s = cs[i] * x[i] - sn[i] * y[i];
    const double c = cs[i] * y[i] + sn[i] * x[i];
    const double q = cs[i] * x[n + i] - sn[i] * y[n + i];
    ph[i] = t[i] + (f[i] + s) * dt;
    const double xa = a[i] + (((dc[i] * -1.0) * a[i]) + c) * dt;
    amp[i] = xa < 1e-6 ? 1e-6 : (xa > 10.0 ? 10.0 : xa);
    fr[i] = f[i] + q * fdt;
  }
  if (pass)
    for (std::size_t i = 0; i < n; ++i) {
      const double xa = a[i] + (((dc[i] * -1.0) * a[i]) + (cs[i] * y[i] + sn[i] * x[i])) * dt;
      pass[i] = (xa >= 1e-6 && xa <= 10.0) ? 1 : 0;
    }
}

// The values of one step, [3, B, N] (phase, amplitude, frequency); `rec` (or null) receives
// what the backward pass needs. Its rows ask as pair_products does; null when stopped.
std::shared_ptr<double[]> step_values(const ResonanceLayer& l, const Tensor& th, const Tensor& amp, const Tensor& fr,
                                      const std::shared_ptr<const StackedWeights>& km, StepRecord* rec) {
  const std::size_t b = th.dim(0), n = th.dim(1), bn = b * n;
  const double dt = l.dt, fdt = l.dt * l.freq_adaptation_rate;
  auto sv = pair_products(th, amp, km);
  if (!sv) return nullptr;
  const double* sn = sv->sn.get();
  const double* cs = sv->cs.get();
  const double* p = sv->p.get();
  const double* t = th.data();
  const double* a = amp.data();
  const double* f = fr.data();
  const double* dc = l.decay.val().data();
  auto out = ad::alloc_values(3 * bn);
  std::shared_ptr<std::uint8_t[]> pass;  // 1 where the clamp lets the gradient through
  if (rec) pass = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[bn]);
  double* o = out.get();
  if (!ad::rows_asking(b, n * ad::kArrayFunctionWork, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) {
          const std::size_t e = r * n;
          step_row(n, dt, fdt, sn + e, cs + e, p + r * 2 * n, p + (b + r) * 2 * n, t + e, a + e, f + e, dc, o + e,
                   o + bn + e, o + 2 * bn + e, pass ? pass.get() + e : nullptr);
          // The bits of fmod(fmod(ph, 2*pi) + 2*pi, 2*pi).
          for (std::size_t i = e; i < e + n; ++i) o[i] = wrap_tau(o[i]);
        }
      }))
    return nullptr;
  if (rec) *rec = StepRecord{std::move(sv), std::move(pass)};
  return out;
}

// One row of a step's element-wise backward pass with the state's three gradients wanted and
// none for decay: the gradients gs, gc, gq of the pair sums, and what reaches phase, amplitude
// and frequency directly.
[[gnu::optimize("tree-vectorize")]] void step_gradients(std::size_t n, double dt, double fdt,
                                                        const double* __restrict dc, const double* __restrict g0,
                                                        const double* __restrict g1, const double* __restrict g2,
                                                        const std::uint8_t* __restrict pass, double* __restrict gs,
                                                        double* __restrict gc, double* __restrict gq,
                                                        double* __restrict gth, double* __restrict ga,
                                                        double* __restrict gf) {
  for (std::size_t i = 0; i < n; ++i) {
    const double p0 = g0[i], gx = pass[i] ? g1[i] : 0.0, p2 = g2[i];
    gs[i] = p0 * dt;
    gc[i] = gx * dt;
    gq[i] = p2 * fdt;
    gth[i] += p0;
    ga[i] += gx + gc[i] * (dc[i] * -1.0);
    gf[i] += gs[i] + p2;
  }
}

// Backward through one step, given the gradients g0, g1, g2 of its phase, amplitude and
// frequency: adds into the gradients of its phase, amplitude, frequency, k, m and decay (any may
// be null).
void step_backward(const StepRecord& rec, double dt, double fdt, const double* dc, const double* g0, const double* g1,
                   const double* g2, double* gth, double* ga, double* gf, double* gk, double* gm, double* gd) {
  const PairSumSaved& sv = *rec.sv;
  const std::size_t n = sv.n, bn = sv.b_rows * n;
  const double* a = sv.amp.get();
  const std::uint8_t* pass = rec.pass.get();
  auto gs = std::make_unique_for_overwrite<double[]>(bn), gc = std::make_unique_for_overwrite<double[]>(bn),
       gq = std::make_unique_for_overwrite<double[]>(bn);
  if (gth && ga && gf && !gd) {
    for (std::size_t r = 0; r < sv.b_rows; ++r) {
      const std::size_t o = r * n;
      step_gradients(n, dt, fdt, dc, g0 + o, g1 + o, g2 + o, pass + o, gs.get() + o, gc.get() + o, gq.get() + o,
                     gth + o, ga + o, gf + o);
    }
  } else {
    for (std::size_t e = 0; e < bn; ++e) {
      const std::size_t i = e % n;
      const double p0 = g0[e], gx = pass[e] ? g1[e] : 0.0, p2 = g2[e];
      gs[e] = p0 * dt;
      gc[e] = gx * dt;
      gq[e] = p2 * fdt;
      if (gth) gth[e] += p0;
      if (ga) ga[e] += gx + gc[e] * (dc[i] * -1.0);
      if (gf) gf[e] += gs[e] + p2;
      if (gd) gd[i] += (gc[e] * a[e]) * -1.0;
    }
  }
  sums_backward(sv, gs.get(), gc.get(), gq.get(), gth, ga, gk, gm);
}

// One Euler step as one operation of the tensor library, [3, B, N] (phase, amplitude, frequency):
//   phase     = wrap(t + (f + s) * dt)
//   amplitude = clamp(a + (((decay * -1) * a) + c) * dt, 1e-6, 10)
//   frequency = f + q * (dt * mu)
// with the pair sums s, c, q above; each value rounded as the element-wise operations would round
// it. The gradient passes the wrap unchanged and the clamp where 1e-6 <= x <= 10.
Tensor fused_step(const ResonanceLayer& l, const ResonanceState& st, const Tensor& k,
                  const std::shared_ptr<const StackedWeights>& km) {
  const Tensor& th = st.phase;
  const Tensor& amp = st.amplitude;
  const Tensor& fr = st.frequency;
  const Tensor& m = l.modulation.val();
  const Tensor& decay = l.decay.val();
  const std::size_t b = th.dim(0), n = th.dim(1), bn = b * n;
  const bool graph = ad::needs_graph({&th, &amp, &fr, &k, &m, &decay});
  StepRecord rec;
  auto out = step_values(l, th, amp, fr, km, graph ? &rec : nullptr);
  if (!out) return ad::skipped_result({3, b, n});
  if (!graph) return Tensor(Shape{3, b, n}, std::shared_ptr<const double[]>(std::move(out)));
  return ad::make_result(Shape{3, b, n}, std::move(out), {&th, &amp, &fr, &k, &m, &decay},
                         [rec, bn, dt = l.dt, fdt = l.dt * l.freq_adaptation_rate,
                          dcs = decay.storage()](const double* g, double* const* gin) {
                           step_backward(rec, dt, fdt, dcs.get(), g, g + bn, g + 2 * bn, gin[0], gin[1], gin[2],
                                         gin[3], gin[4], gin[5]);
                         });
}

// The final amplitude after `n_steps` steps as one operation of the tensor library: the values
// and gradients of the steps recorded one by one, without the per-step bookkeeping of the graph
// (each step's gradients start from zero and are added in the same order, so the bits agree).
Result<Tensor> run_to_amplitude(const ResonanceLayer& l, const ResonanceState& st0, const Tensor& k,
                                const std::shared_ptr<const StackedWeights>& km, std::size_t n_steps,
                                std::uint64_t work) {
  const Tensor& m = l.modulation.val();
  const Tensor& decay = l.decay.val();
  const std::size_t b = st0.phase.dim(0), n = st0.phase.dim(1), bn = b * n;
  auto records = ad::make_saved<StepRecord>(n_steps);
  ResonanceState st = st0;
  std::shared_ptr<double[]> out;
  InterruptCounter stop;
  for (std::size_t s = 0; s < n_steps; ++s) {
    if (stop.tick(work)) return std::unexpected(TrainError::interrupted());
    out = step_values(l, st.phase, st.amplitude, st.frequency, km, &(*records)[s]);
    if (!out) return std::unexpected(TrainError::interrupted());
    const std::shared_ptr<const double[]> shared = out;
    auto part = [&](std::size_t i) {
      return Tensor(Shape{b, n}, std::shared_ptr<const double[]>(shared, shared.get() + i * bn));
    };
    st = ResonanceState{part(0), part(1), part(2)};
  }
  auto amp = ad::alloc_values(bn);
  std::copy_n(out.get() + bn, bn, amp.get());
  return ad::make_result(
      Shape{b, n}, std::move(amp), {&st0.phase, &st0.amplitude, &st0.frequency, &k, &m, &decay},
      [records, bn, dt = l.dt, fdt = l.dt * l.freq_adaptation_rate, dcs = decay.storage(), work](const double* g,
                                                                                                double* const* gin) {
        const std::size_t steps = records->size();
        // An interruptible pass asks the probe before each step's backward pass (as long as its
        // forward step) and ends without a result when it says stop.
        const bool may_stop = ad::backward_may_stop();
        InterruptCounter stop;
        // The gradients reaching the current step's phase, amplitude and frequency results.
        auto zero = [bn] { return std::make_unique<double[]>(bn); };  // zeroed, as the graph's buffers
        std::unique_ptr<double[]> gp = zero(), gf = zero();
        std::unique_ptr<double[]> ga;
        const double* g1 = g;
        for (std::size_t s = steps; s-- > 0;) {
          if (may_stop && stop.tick(work)) {
            ad::stop_backward();
            return;
          }
          if (s == 0) {
            step_backward((*records)[0], dt, fdt, dcs.get(), gp.get(), g1, gf.get(), gin[0], gin[1], gin[2], gin[3],
                          gin[4], gin[5]);
            break;
          }
          auto np = zero(), na = zero(), nf = zero();
          step_backward((*records)[s], dt, fdt, dcs.get(), gp.get(), g1, gf.get(), np.get(), na.get(), nf.get(),
                        gin[3], gin[4], gin[5]);
          gp = std::move(np);
          ga = std::move(na);
          gf = std::move(nf);
          g1 = ga.get();
        }
      });
}

// One Euler step with the masked coupling k (and the stacked weights km) already formed.
Result<ResonanceState> step_with(const ResonanceLayer& l, ResonanceState st, const Tensor& k,
                                 const std::shared_ptr<const StackedWeights>& km) {
  const Tensor& th = st.phase;
  const std::size_t b = th.rank() >= 1 ? th.dim(0) : 0;
  const std::size_t n = l.n_oscillators;
  if (th.shape() != Shape{b, n}) return std::unexpected(TrainError::shape_mismatch("phase", Shape{b, n}, th.shape()));
  const Tensor out = fused_step(l, st, k, km);
  if (!out.requires_grad()) {
    // Plain values: the three parts are read where they lie in the step's result.
    auto part = [&](std::size_t i) {
      return Tensor(Shape{b, n}, std::shared_ptr<const double[]>(out.storage(), out.data() + i * b * n));
    };
    return ResonanceState::make(part(0), part(1), part(2));
  }
  return ResonanceState::make(ad::reshape(ad::narrow(out, 0, 0, 1), {b, n}), ad::reshape(ad::narrow(out, 0, 1, 1), {b, n}),
                              ad::reshape(ad::narrow(out, 0, 2, 1), {b, n}));
}

}  // namespace

Result<ResonanceState> ResonanceLayer::step(ResonanceState st) const {
  const Tensor k = masked_coupling(*this);
  return step_with(*this, std::move(st), k, stacked_weights(k, modulation.val()));
}

std::uint64_t ResonanceLayer::step_work(std::size_t rows) const {
  // One fused operation: the pair sums as products, a few dozen element-wise updates.
  return interrupt_work({rows, n_oscillators, n_oscillators + 16}) + kInterruptStepWork / 8;
}

namespace {
// Whether steps from `st` are recorded for a backward pass.
bool steps_recorded(const ResonanceLayer& l, const ResonanceState& st) {
  return ad::needs_graph(
      {&st.phase, &st.amplitude, &st.frequency, &l.coupling.val(), &l.modulation.val(), &l.decay.val()});
}
}  // namespace

Result<ResonanceState> ResonanceLayer::run(ResonanceState st, std::size_t n_steps) const {
  if (n_steps == 0) return st;
  const bool recorded = steps_recorded(*this, st);
  const auto [k, km] = step_weights(*this, n_steps, recorded);  // the same for every step
  const std::uint64_t work = step_work(st.phase.rank() >= 1 ? st.phase.dim(0) : 1);
  InterruptCounter stop;
  for (std::size_t i = 0; i < n_steps; ++i) {
    if (stop.tick(work)) return std::unexpected(TrainError::interrupted());
    auto next = step_with(*this, std::move(st), k, km);
    if (!next) return next;
    st = std::move(*next);
  }
  return st;
}

Result<Tensor> ResonanceLayer::forward(const Tensor& x) const {
  auto st = init_state(x);
  if (!st) return std::unexpected(std::move(st.error()));
  if (n_steps > 0 && steps_recorded(*this, *st)) {
    // Only the amplitude leaves: the steps are recorded as one operation.
    const auto [k, km] = step_weights(*this, n_steps, true);
    return run_to_amplitude(*this, *st, k, km, n_steps, step_work(x.dim(0)));
  }
  st = run(std::move(*st), n_steps);
  if (!st) return std::unexpected(std::move(st.error()));
  return std::move(st->amplitude);
}

struct FrozenResonanceWeights {
  ad::Tensor k;  // masked, scaled coupling
  std::shared_ptr<const StackedWeights> km;
  std::shared_ptr<const double[]> coupling, modulation;  // the values they were made from
};

namespace {

std::pair<Tensor, std::shared_ptr<const StackedWeights>> step_weights(const ResonanceLayer& l, std::size_t steps,
                                                                        bool recorded) {
  const FrozenResonanceWeights* f = l.frozen_weights.get();
  if (f && steps > 1 && f->coupling == l.coupling.val().storage() && f->modulation == l.modulation.val().storage() &&
      !l.coupling.val().requires_grad() && !l.modulation.val().requires_grad())
    return {f->k, f->km};
  Tensor k = masked_coupling(l);
  auto km = stacked_weights(k, l.modulation.val(), steps, recorded);
  return {std::move(k), std::move(km)};
}

}  // namespace

ResonanceLayer ResonanceLayer::frozen_with_weights() const {
  ResonanceLayer l = inner();
  Tensor k;
  {
    ad::NoGrad off;
    k = masked_coupling(l);
  }
  auto km = stacked_weights(k, l.modulation.val(), 2, true);
  l.frozen_weights = std::make_shared<const FrozenResonanceWeights>(
      FrozenResonanceWeights{std::move(k), std::move(km), l.coupling.val().storage(), l.modulation.val().storage()});
  return l;
}

}  // namespace velk::train
