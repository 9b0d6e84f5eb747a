#include "train/attention.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "autodiff/graph.hpp"
#include "base/gemm.hpp"
#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

namespace {

// ---- the fused heads ----------------------------------------------------------------------------

struct HeadDims {
  std::size_t batch, seq, d_model, n_heads, d_head;
  std::size_t pairs() const { return seq * seq; }
};

// Where the heads find their inputs. Queries, keys and values are column blocks of one tensor
// [B, S, ld] (token row r of the query block starts at r * ld + q); the phases are a tensor
// [B, S, pld] whose head h of token row r is at r * pld + poff + h (possibly the same tensor).
struct Layout {
  std::size_t ld, q, k, v;
  std::size_t pld, poff;
};

// What the backward pass of one call needs besides its inputs.
struct HeadsSaved {
  std::shared_ptr<double[]> weights;  // softmax weights P, [B, H, S, S]
  std::shared_ptr<double[]> cos_sin;  // [B, H, 2, S]: cosines then sines of the phases
  std::shared_ptr<const double[]> drop;  // dropout factors [B, H, S, S] (already scaled), or null
};

// Where heads_backward takes each head's weights when none were saved (no dropout): recomputed
// from the phases and the mask, one head at a time.
struct HeadsRecompute {
  const double* phase = nullptr;
  std::span<const std::uint8_t> keep;
};

// Phase cosines and sines of head h of batch item b: c[i] = cos phase[b, i, h], s[i] = sin.
void head_cos_sin(const double* phase, const HeadDims& d, const Layout& l, std::size_t b, std::size_t h, double* c,
                  double* s) {
  for (std::size_t i = 0; i < d.seq; ++i) maths::sincos(phase[(b * d.seq + i) * l.pld + l.poff + h], &s[i], &c[i]);
}

// Rows summed side by side: each row's sum is its own sequential chain (the bits of summing the
// rows one after the other), but the chains of kRowGroup rows overlap.
constexpr std::size_t kRowGroup = 8;

// The maximum of a row; NaN when a score is NaN (then the whole row is NaN). Eight running maxima
// side by side: the maximum does not depend on the order (only a zero's sign might, and it only
// ever reaches exp(x - m) through x = ±0, where exp gives 1 either way).
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]]
double row_max(const double* row, std::size_t n) {
  const double neg_inf = -std::numeric_limits<double>::infinity();
  double m[kRowGroup], poison[kRowGroup];
  std::fill_n(m, kRowGroup, neg_inf);
  std::fill_n(poison, kRowGroup, 0.0);
  std::size_t j = 0;
  for (; j + kRowGroup <= n; j += kRowGroup)
    for (std::size_t q = 0; q < kRowGroup; ++q) {
      const double v = row[j + q];
      m[q] = v > m[q] ? v : m[q];
      poison[q] += v - v;  // 0, or NaN for a NaN or infinite score
    }
  for (std::size_t q = 0; j < n; ++j, ++q) {
    const double v = row[j];
    m[q] = v > m[q] ? v : m[q];
    poison[q] += v - v;
  }
  double best = neg_inf, bad = 0.0;
  for (std::size_t q = 0; q < kRowGroup; ++q) {
    best = m[q] > best ? m[q] : best;
    bad += poison[q];
  }
  if (std::isnan(bad)) {
    bool nan = false;
    for (std::size_t e = 0; e < n; ++e) nan = nan || std::isnan(row[e]);
    if (nan) best = std::numeric_limits<double>::quiet_NaN();
  }
  return best;
}

// Each row of p (rows x n) divided by its sum, the sums taken in order along the row.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]]
void normalise_rows(double* p, std::size_t rows, std::size_t n) {
  std::size_t i = 0;
  for (; i + kRowGroup <= rows; i += kRowGroup) {
    double sum[kRowGroup] = {};
    const double* base = p + i * n;
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t q = 0; q < kRowGroup; ++q) sum[q] += base[q * n + j];
    for (std::size_t q = 0; q < kRowGroup; ++q) {
      double* row = p + (i + q) * n;
      for (std::size_t j = 0; j < n; ++j) row[j] /= sum[q];
    }
  }
  for (; i < rows; ++i) {
    double* row = p + i * n;
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum += row[j];
    for (std::size_t j = 0; j < n; ++j) row[j] /= sum;
  }
}

// The softmax backward in place of dp (rows x n): dS = P ⊙ (dP - rowsum(dP ⊙ P)), each row's sum
// in order along the row.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]]
void softmax_rows_backward(double* dp, const double* p, std::size_t rows, std::size_t n) {
  std::size_t i = 0;
  for (; i + kRowGroup <= rows; i += kRowGroup) {
    double dot[kRowGroup] = {};
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t q = 0; q < kRowGroup; ++q) dot[q] += dp[(i + q) * n + j] * p[(i + q) * n + j];
    for (std::size_t q = 0; q < kRowGroup; ++q) {
      double* r = dp + (i + q) * n;
      const double* pr = p + (i + q) * n;
      for (std::size_t j = 0; j < n; ++j) r[j] = pr[j] * (r[j] - dot[q]);
    }
  }
  for (; i < rows; ++i) {
    double* r = dp + i * n;
    const double* pr = p + i * n;
    double dot = 0.0;
    for (std::size_t j = 0; j < n; ++j) dot += r[j] * pr[j];
    for (std::size_t j = 0; j < n; ++j) r[j] = pr[j] * (r[j] - dot);
  }
}

// The four sums of the phase bias's gradient from the rows row0 .. row0 + rows - 1 of dS (ds:
// rows x n): uc = dS c and us = dS s (each row in order along it) for those rows, and the rows'
// terms of tc = dSᵀ c and ts = dSᵀ s added on (each column in row order, so that blocks of rows
// taken in order give the sums of the whole).
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]]
void bias_sums(const double* ds, const double* c, const double* s, std::size_t row0, std::size_t rows, std::size_t n,
               double* uc, double* us, double* tc, double* ts) {
  uc += row0;
  us += row0;
  const double* cr = c + row0;
  const double* sr = s + row0;
  std::size_t i = 0;
  for (; i + kRowGroup <= rows; i += kRowGroup) {
    double a[kRowGroup] = {}, e[kRowGroup] = {};
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t q = 0; q < kRowGroup; ++q) {
        a[q] += ds[(i + q) * n + j] * c[j];
        e[q] += ds[(i + q) * n + j] * s[j];
      }
    for (std::size_t q = 0; q < kRowGroup; ++q) {
      uc[i + q] = a[q];
      us[i + q] = e[q];
      const double* r = ds + (i + q) * n;
      const double ci = cr[i + q], si = sr[i + q];
      for (std::size_t j = 0; j < n; ++j) {
        tc[j] += r[j] * ci;
        ts[j] += r[j] * si;
      }
    }
  }
  for (; i < rows; ++i) {
    const double* r = ds + i * n;
    double a = 0.0, e = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      a += r[j] * c[j];
      e += r[j] * s[j];
    }
    uc[i] = a;
    us[i] = e;
    const double ci = cr[i], si = sr[i];
    for (std::size_t j = 0; j < n; ++j) {
      tc[j] += r[j] * ci;
      ts[j] += r[j] * si;
    }
  }
}

// The scores of the rows row0 .. row0 + rows - 1 of one head from their products (p: those rows
// of Q Kᵀ, rows x n, row-major; keep: the mask's same rows), in place: scaled, the phase bias
// added, hidden keys at -inf, then each row shifted by its maximum.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]]
void shift_scores(double* p, std::size_t row0, std::size_t rows, std::size_t n, const double* c, const double* s,
                  double alpha, const std::uint8_t* keep, double scale) {
  const double neg_inf = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < rows; ++i) {
    double* row = p + i * n;
    const double ci = c[row0 + i], si = s[row0 + i];
    for (std::size_t j = 0; j < n; ++j) row[j] = row[j] * scale + alpha * (ci * c[j] + si * s[j]);
    if (keep) {
      const std::uint8_t* kr = keep + i * n;
      for (std::size_t j = 0; j < n; ++j) row[j] = kr[j] ? row[j] : neg_inf;
    }
    const double m = row_max(row, n);
    for (std::size_t j = 0; j < n; ++j) row[j] -= m;
  }
}

// v[0..n) *= s.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]]
void scale_values(double* v, std::size_t n, double s) {
  for (std::size_t e = 0; e < n; ++e) v[e] *= s;
}

// The softmax weights of the query rows row0 .. row0 + rows - 1 of one head from its queries and
// keys (p: those rows of the S x S weights, rows x S, row-major).
void head_weights(const double* q, const double* k, std::size_t ld, const double* c, const double* s, double alpha,
                  std::span<const std::uint8_t> keep, double scale, const HeadDims& d, std::size_t row0,
                  std::size_t rows, double* p) {
  const std::size_t n = d.seq;
  gemm(rows, n, d.d_head, rows_of(q + row0 * ld, ld), transposed(k, ld), p, n, false);
  shift_scores(p, row0, rows, n, c, s, alpha, keep.empty() ? nullptr : keep.data() + row0 * n, scale);
  // One pass of exp over the whole block (the maths layer's vector form, whatever the row length).
  maths::exp(std::span<const double>(p, rows * n), std::span<double>(p, rows * n));
  normalise_rows(p, rows, n);
}

// Work of one (batch item, head) task, for the parallel split.
std::size_t head_work(const HeadDims& d) { return d.pairs() * (2 * d.d_head + 8); }

// A head's query rows are taken in blocks of this many (a multiple of kRowGroup, or all of them),
// each about a sixteenth of the interrupt probe's work between asks, so that a long head still
// asks in time. Blocks change no bits: a row's scores, weights and output are its own, and the
// sums over rows in the backward pass (Pᵀ G, dSᵀ Q and the bias's column sums) run through the
// blocks in row order, each continuing the chains of the one before.
std::size_t head_block_rows(const HeadDims& d) {
  const std::size_t per_row = std::max<std::size_t>(1, d.seq * (2 * d.d_head + 8));
  const std::size_t rows = std::max<std::size_t>(kRowGroup, kInterruptWork / 16 / per_row / kRowGroup * kRowGroup);
  return std::min(rows, d.seq);
}

// The (batch item, head) tasks that run at once: one per worker of the pool.
std::size_t head_workers(const HeadDims& d) {
  return std::min<std::size_t>(size_product({d.batch, d.n_heads}), std::max(1, tbb::this_task_arena::max_concurrency()));
}

// Values the fused heads hold besides their inputs: the output [B, S, D]; each head's weights
// (S·S) with its phases' cosines and sines (2·S) for every head when a graph keeps them, else for
// the heads in progress, one block of rows (head_block_rows) per worker; with dropout, every
// head's factors and one weighted block per worker.
std::size_t heads_values(const HeadDims& d, bool graph, bool dropout) {
  const std::size_t tasks = size_product({d.batch, d.n_heads}), workers = head_workers(d);
  const std::size_t block = size_product({head_block_rows(d), d.seq});
  const std::size_t held = graph ? size_product({tasks, size_sum({d.pairs(), size_product({d.seq, 2})})})
                                 : size_product({workers, size_sum({block, size_product({d.seq, 2})})});
  const std::size_t drop = dropout ? size_sum({size_product({tasks, d.pairs()}), size_product({workers, block})}) : 0;
  return size_sum({size_product({d.batch, d.seq, d.d_model}), held, drop});
}

// Adds the gradients of one call's heads into gqkv, gphase and galpha (each may be null). With
// `interruptible`, the interrupt probe is asked between blocks of rows (see head_block_rows) and
// a stop ends every head early: the result is true and the buffers hold partial sums.
[[gnu::optimize("tree-vectorize")]] bool heads_backward(const HeadDims& d, const Layout& l, const HeadsSaved& sv,
                    const double* qkv, const double* alpha, double scale, const double* g, double* gqkv,
                    double* gphase, double* galpha, bool interruptible, const HeadsRecompute& re = {}) {
  const std::size_t n = d.seq, nn = d.pairs(), tasks = d.batch * d.n_heads, dh = d.d_head, dm = d.d_model, ld = l.ld;
  invariant(sv.weights || (re.phase && !sv.drop), "attention heads backward: saved weights, or a recomputation");
  const std::size_t block = head_block_rows(d), block_work = block * (n * (2 * dh + 8));
  std::vector<double> alpha_parts(galpha ? tasks : 0, 0.0);
  const InterruptGroup group;
  parallel_rows(tasks, head_work(d), [&](std::size_t t0, std::size_t t1) { group.run([&] {
    if (group.stopped()) return;
    InterruptCounter stop;
    std::vector<double> dp(block * n), pd(sv.drop ? block * n : 0), u(4 * n);
    std::vector<double> redone_p(sv.weights ? 0 : block * n), redone_cs(sv.weights ? 0 : 2 * n);
    for (std::size_t t = t0; t < t1 && !group.stopped(); ++t) {
      const std::size_t b = t / d.n_heads, h = t % d.n_heads;
      const std::size_t off = b * n * dm + h * dh;  // of this head's block in g
      const std::size_t base = b * n * ld + h * dh;  // of this head's block in qkv
      const double* q = qkv + base + l.q;
      const double* k = qkv + base + l.k;
      const double* v = qkv + base + l.v;
      double* gq = gqkv ? gqkv + base + l.q : nullptr;
      double* gk = gqkv ? gqkv + base + l.k : nullptr;
      double* gv = gqkv ? gqkv + base + l.v : nullptr;
      const double* c = sv.weights ? sv.cos_sin.get() + t * 2 * n : redone_cs.data();
      const double* s = c + n;
      if (!sv.weights) head_cos_sin(re.phase, d, l, b, h, redone_cs.data(), redone_cs.data() + n);
      // u = dS c, w = dS s, u' = dS^T c, w' = dS^T s, the last two summed over the blocks.
      double* uc = u.data();
      double* us = uc + n;
      double* tc = us + n;
      double* ts = tc + n;
      std::fill_n(tc, 2 * n, 0.0);
      bool stopped = false;
      for (std::size_t r0 = 0; r0 < n; r0 += block) {
        const std::size_t rows = std::min(block, n - r0), m = rows * n;
        if (interruptible && stop.tick(block_work)) {
          stopped = true;
          break;
        }
        const double* p = sv.weights ? sv.weights.get() + t * nn + r0 * n : redone_p.data();
        if (!sv.weights) head_weights(q, k, ld, c, s, alpha[h], re.keep, scale, d, r0, rows, redone_p.data());
        const double* f = sv.drop ? sv.drop.get() + t * nn + r0 * n : nullptr;
        // The weights that multiplied the values (after dropout).
        const double* pw = p;
        if (f) {
          for (std::size_t e = 0; e < m; ++e) pd[e] = p[e] * f[e];
          pw = pd.data();
        }
        const double* gb = g + off + r0 * dm;
        if (gv) gemm(n, dh, rows, transposed(pw, n), rows_of(gb, dm), gv, ld, true);
        // dP = G V^T, through dropout; then the softmax backward in place: dS = P (dP - rowsum(dP P)).
        gemm(rows, n, dh, rows_of(gb, dm), transposed(v, ld), dp.data(), n, false);
        if (f)
          for (std::size_t e = 0; e < m; ++e) dp[e] *= f[e];
        softmax_rows_backward(dp.data(), p, rows, n);
        if (gphase || galpha) bias_sums(dp.data(), c, s, r0, rows, n, uc, us, tc, ts);
        if (gq || gk) scale_values(dp.data(), m, scale);
        if (gq) gemm(rows, dh, n, rows_of(dp.data(), n), rows_of(k, ld), gq + r0 * ld, ld, true);
        if (gk) gemm(n, dh, rows, transposed(dp.data(), n), rows_of(q + r0 * ld, ld), gk, ld, true);
      }
      if (stopped) break;
      if (gphase || galpha) {
        const double al = alpha[h];
        if (galpha) {
          double acc = 0.0;
          for (std::size_t i = 0; i < n; ++i) acc += c[i] * uc[i] + s[i] * us[i];
          alpha_parts[t] = acc;
        }
        if (gphase)
          for (std::size_t i = 0; i < n; ++i)
            gphase[(b * n + i) * l.pld + l.poff + h] += al * (c[i] * (us[i] + ts[i]) - s[i] * (uc[i] + tc[i]));
      }
    }
  }); }, kParallelProductWork);
  if (group.stopped()) return true;
  if (galpha)
    for (std::size_t h = 0; h < d.n_heads; ++h)
      for (std::size_t b = 0; b < d.batch; ++b) galpha[h] += alpha_parts[b * d.n_heads + h];
  return false;
}

}  // namespace

namespace {

// The fused heads over a query/key/value tensor [B, S, ld] and a phase tensor `phase` (which may
// be `qkv` itself, see Layout); d_model = D, the output width. With `interruptible`, the
// interrupt probe is asked between blocks of rows (see head_block_rows), nullopt when it said
// stop; so is a backward pass through the result when it may stop (ad::backward_may_stop).
std::optional<Tensor> heads_op(const Tensor& qkv, const Tensor* phase, const Tensor& alpha, const Layout& l,
                               std::size_t d_model, std::span<const std::uint8_t> keep, double scale, double p_drop,
                               bool interruptible) {
  HeadDims d{qkv.dim(0), qkv.dim(1), d_model, alpha.numel(), 0};
  invariant(d.n_heads >= 1 && d.d_model % d.n_heads == 0, "attention heads: D a multiple of H");
  d.d_head = d.d_model / d.n_heads;
  invariant(keep.empty() || keep.size() == d.pairs(), "attention heads: mask [S, S]");
  const std::size_t tasks = d.batch * d.n_heads, n = d.seq, nn = d.pairs(), dh = d.d_head, dm = d.d_model;
  const Tensor& ph = phase ? *phase : qkv;
  const bool graph = ad::needs_graph({&qkv, &ph, &alpha});
  require_memory(heads_values(d, graph, p_drop != 0.0), sizeof(double));
  const std::size_t kept = tasks * nn;

  HeadsSaved sv;
  if (graph) {
    sv.weights = ad::alloc_values(kept);
    sv.cos_sin = ad::alloc_values(tasks * 2 * n);
  }
  if (p_drop != 0.0) {
    invariant(p_drop > 0.0 && p_drop < 1.0, "attention heads: dropout probability in [0, 1)");
    const double keep_p = 1.0 - p_drop, inv = 1.0 / keep_p;
    auto f = ad::alloc_values(kept);
    for (std::size_t e = 0; e < kept; ++e)
      f[e] = (static_cast<double>(ad::random_u64() >> 11) * 0x1p-53) < keep_p ? inv : 0.0;
    sv.drop = f;
  }
  Shape shape{d.batch, n, dm};
  auto out = ad::alloc_values(d.batch * n * dm);
  const double *qd = qkv.data(), *pd = ph.data(), *al = alpha.data();
  const std::size_t block = head_block_rows(d), block_work = block * (n * (2 * dh + 8));
  const InterruptGroup group;
  parallel_rows(tasks, head_work(d), [&](std::size_t t0, std::size_t t1) { group.run([&] {
    if (group.stopped()) return;
    InterruptCounter stop;
    // Without a graph, a block's weights live only until its values are summed.
    std::vector<double> scratch(graph ? 0 : block * n), cs(graph ? 0 : 2 * n), wd(sv.drop ? block * n : 0);
    for (std::size_t t = t0; t < t1 && !group.stopped(); ++t) {
      const std::size_t b = t / d.n_heads, h = t % d.n_heads;
      const std::size_t off = b * n * dm + h * dh, base = b * n * l.ld + h * dh;
      double* c = graph ? sv.cos_sin.get() + t * 2 * n : cs.data();
      head_cos_sin(pd, d, l, b, h, c, c + n);
      const double* v = qd + base + l.v;
      for (std::size_t r0 = 0; r0 < n; r0 += block) {
        const std::size_t rows = std::min(block, n - r0);
        if (interruptible && stop.tick(block_work)) break;
        double* p = graph ? sv.weights.get() + t * nn + r0 * n : scratch.data();
        head_weights(qd + base + l.q, qd + base + l.k, l.ld, c, c + n, al[h], keep, scale, d, r0, rows, p);
        const double* w = p;
        if (sv.drop) {
          // (w * m) / (1 - p): the factor already holds m / (1 - p) with m in {0, 1}.
          const double* f = sv.drop.get() + t * nn + r0 * n;
          for (std::size_t e = 0; e < rows * n; ++e) wd[e] = p[e] * f[e];
          w = wd.data();
        }
        gemm(rows, dh, n, rows_of(w, n), rows_of(v, l.ld), out.get() + off + r0 * dm, dm, false);
      }
    }
  }); }, kParallelProductWork);
  if (group.stopped()) return std::nullopt;
  if (!graph) return Tensor(std::move(shape), std::move(out));
  auto backward = [d, l, sv, scale, separate = phase != nullptr, qs = qkv.storage(), as = alpha.storage()](
                      const double* g, double* const* gin) {
    double* gphase = separate ? gin[1] : gin[0];
    double* galpha = separate ? gin[2] : gin[1];
    if (heads_backward(d, l, sv, qs.get(), as.get(), scale, g, gin[0], gphase, galpha, ad::backward_may_stop()))
      ad::stop_backward();
  };
  if (phase) return ad::make_result(std::move(shape), std::move(out), {&qkv, phase, &alpha}, std::move(backward));
  return ad::make_result(std::move(shape), std::move(out), {&qkv, &alpha}, std::move(backward));
}

}  // namespace

Tensor oscillatory_attention_heads(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& phase,
                                   const Tensor& alpha, std::span<const std::uint8_t> keep, double scale,
                                   double p_drop) {
  invariant(q.rank() == 3 && k.shape() == q.shape() && v.shape() == q.shape(), "attention heads: q, k, v of one shape [B, S, D]");
  const std::size_t dm = q.dim(2), h = alpha.numel();
  invariant(phase.shape() == Shape{q.dim(0), q.dim(1), h}, "attention heads: phase [B, S, H]");
  const Layout l{3 * dm, 0, dm, 2 * dm, h, 0};
  return *heads_op(ad::cat({q, k, v}, 2), &phase, alpha, l, dm, keep, scale, p_drop, false);
}

// ---- linear layers -------------------------------------------------------------------------------

Tensor linear_with_bias(const Tensor& x, const Tensor& w, const Tensor& b) {
  invariant(w.rank() == 2 && x.rank() >= 1 && x.dim(-1) == w.dim(0), "linear: x [..., n_in] and w [n_in, n_out]");
  const std::size_t n_in = w.dim(0), n_out = w.dim(1);
  std::size_t rows = 1;
  for (std::size_t a = 0; a + 1 < x.rank(); ++a) rows *= x.shape()[a];
  invariant(b.shape() == Shape{n_out}, "linear: bias [n_out]");
  Shape shape = x.shape();
  shape.back() = n_out;
  const std::size_t n = ad::shape_numel(shape);
  auto out = ad::alloc_values(n);
  // The rows start from the bias and take the product, asking as the tensor library's
  // operations do (a stop leaves the scope's zeros).
  if (!ad::rows_asking(rows, n_out, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) std::copy_n(b.data(), n_out, out.get() + r * n_out);
      }) ||
      // Products of few rows (a batch against the input projections) read the weight's kept packed form.
      !ad::matmul_into(x.data(), rows, w, false, out.get(), true))
    return ad::skipped_result(std::move(shape));
  return ad::make_result(std::move(shape), std::move(out), {&x, &w, &b},
                         [rows, n_in, n_out, xs = x.storage(), wd = w.detach()](const double* g, double* const* gin) {
                           if (gin[0] && !ad::matmul_into(g, rows, wd, true, gin[0], true)) return;
                           const GemmOperand xt = transposed(xs.get(), n_in), gr = rows_of(g, n_out);
                           if (gin[1] && !ad::elements_asking(
                                             [&](InterruptCounter& stop) {
                                               return gemm_asking(stop, n_in, n_out, rows, xt, gr, gin[1], n_out, true);
                                             },
                                             [&] { gemm(n_in, n_out, rows, xt, gr, gin[1], n_out, true); }))
                             return;
                           // The bias gradient sums the rows in order, in pieces that ask.
                           const auto sum_rows = [&](std::size_t lo, std::size_t hi) {
                             for (std::size_t r = lo; r < hi; ++r)
                               for (std::size_t j = 0; j < n_out; ++j) gin[2][j] += g[r * n_out + j];
                           };
                           if (gin[2])
                             ad::backward_elements(
                                 [&](InterruptCounter& stop) { return sequence_asking(stop, rows, n_out, sum_rows); },
                                 [&] { sum_rows(0, rows); });
                         });
}

Tensor apply_linear(const ad::Linear& l, const Tensor& x) {
  return l.bias ? linear_with_bias(x, l.weight.val(), l.bias->val()) : l.forward(x);
}

// ---- the module ---------------------------------------------------------------------------------

OscillatoryAttention OscillatoryAttentionConfig::init(Seed& seed) const {
  OscillatoryAttention m;
  m.w_q = seeded_linear(d_model, d_model, true, seed);
  m.w_k = seeded_linear(d_model, d_model, true, seed);
  m.w_v = seeded_linear(d_model, d_model, true, seed);
  m.w_o = seeded_linear(d_model, d_model, true, seed);
  m.phase_proj = seeded_linear(d_model, n_heads, true, seed);
  m.alpha = ad::Param(Tensor::zeros({n_heads}));
  m.dropout = ad::Dropout{dropout};
  m.d_model = d_model;
  m.n_heads = n_heads;
  m.d_head = n_heads ? d_model / n_heads : 0;
  return m;
}

namespace {

// One call's inputs to the fused heads: the mask as bytes, queries, keys and values (and the
// projected phases when no phase is given) as one tensor, where the heads find them, and the
// stacked weight of that projection (absent when some projection has no bias: then each is its
// own product).
struct Projected {
  std::vector<std::uint8_t> keep;
  Tensor qkv;
  std::optional<Tensor> stacked_weight;
  Layout layout;
  double scale;
};

Projected project(const OscillatoryAttention& m, const Tensor& x, bool with_phase, const std::optional<Tensor>& mask) {
  Projected out;
  // The bias, the masked scores and every head's weights are only ever read through the fused heads.
  if (mask) {
    const std::size_t pairs = mask->numel();
    out.keep.resize(pairs);
    const double* mv = mask->data();
    for (std::size_t e = 0; e < pairs; ++e) out.keep[e] = mv[e] == 0.0 ? 0 : 1;
  }
  // Queries, keys, values (and the projected phases) as one product over the stacked weights.
  std::vector<const ad::Linear*> stacked{&m.w_q, &m.w_k, &m.w_v};
  if (!with_phase) stacked.push_back(&m.phase_proj);
  std::vector<Tensor> weights, biases;
  bool all_biases = true;
  for (const ad::Linear* l : stacked) {
    weights.push_back(l->weight.val());
    if (l->bias) biases.push_back(l->bias->val());
    all_biases = all_biases && l->bias.has_value();
  }
  if (all_biases) {
    out.stacked_weight = ad::cat(weights, 1);
    out.qkv = linear_with_bias(x, *out.stacked_weight, ad::cat(biases, 0));
  } else {
    std::vector<Tensor> parts;
    for (const ad::Linear* l : stacked) parts.push_back(apply_linear(*l, x));
    out.qkv = ad::cat(parts, 2);
  }
  const std::size_t ld = out.qkv.dim(2), d = m.d_model;
  out.layout = Layout{ld, 0, d, 2 * d, with_phase ? m.n_heads : ld, with_phase ? 0 : 3 * d};
  out.scale = std::pow(static_cast<double>(m.d_head), -0.5);
  return out;
}

}  // namespace

std::expected<Tensor, TrainError> OscillatoryAttention::forward_masked(const Tensor& x, const std::optional<Tensor>& phase,
                                                                       const std::optional<Tensor>& mask) const {
  auto heads = attend(x, phase, mask);
  if (!heads) return heads;
  return apply_linear(w_o, *heads);
}

std::optional<TrainError> OscillatoryAttention::check_inputs(const Tensor& x, const std::optional<Tensor>& phase,
                                                             const std::optional<Tensor>& mask) const {
  invariant(x.rank() == 3, "attention input of rank 3");
  const std::size_t b = x.dim(0), s = x.dim(1);
  if (x.dim(2) != d_model) return TrainError::shape_mismatch("x", {d_model}, {x.dim(2)});
  if (phase && phase->shape() != Shape{b, s, n_heads}) return TrainError::shape_mismatch("phase", {b, s, n_heads}, phase->shape());
  if (mask && mask->shape() != Shape{s, s}) return TrainError::shape_mismatch("mask", {s, s}, mask->shape());
  return std::nullopt;
}

std::expected<Tensor, TrainError> OscillatoryAttention::attend(const Tensor& x, const std::optional<Tensor>& phase,
                                                               const std::optional<Tensor>& mask) const {
  if (auto e = check_inputs(x, phase, mask)) return std::unexpected(std::move(*e));
  // The stacked projections [B, S, 3D (+ H)], the heads, and three more [B, S, D]: the input,
  // and the output projection's result with its exported copy (or, recorded, the gradients that
  // reach the heads and the input).
  const HeadDims d{x.dim(0), x.dim(1), d_model, n_heads, d_head};
  const std::size_t rows = size_product({d.batch, d.seq}), ld = 3 * d_model + (phase ? 0 : n_heads);
  require_memory(size_sum({size_product({rows, size_sum({ld, size_product({d_model, 3})})}),
                           heads_values(d, ad::grad_enabled(), dropout.p != 0.0)}),
                 sizeof(double));
  const Projected p = project(*this, x, phase.has_value(), mask);
  auto heads = heads_op(p.qkv, phase ? &*phase : nullptr, alpha.val(), p.layout, d_model, p.keep, p.scale, dropout.p, true);
  if (!heads) return std::unexpected(TrainError::interrupted());
  return std::move(*heads);
}

std::expected<std::pair<Tensor, std::optional<Tensor>>, TrainError> OscillatoryAttention::input_gradients(
    const Tensor& x, const std::optional<Tensor>& phase, const std::optional<Tensor>& mask, const Tensor& g) const {
  if (auto e = check_inputs(x, phase, mask)) return std::unexpected(std::move(*e));
  invariant(dropout.p == 0.0, "attention input gradients: no dropout");
  const Tensor gh = [&] {  // the heads' outputs take g·W_oᵀ, the output projection's input gradient
    ad::NoGrad off;
    return ad::matmul_nt(g, w_o.weight.val());
  }();
  if (!(w_q.bias && w_k.bias && w_v.bias && (phase || phase_proj.bias))) {
    // A projection without a bias is its own product: differentiate the recomputed heads.
    const Tensor xl = x.require_grad();
    std::optional<Tensor> pl;
    if (phase) pl = phase->require_grad();
    auto heads = attend(xl, pl, mask);
    if (!heads) return std::unexpected(std::move(heads.error()));
    const std::optional<ad::Gradients> grads = ad::backward_interruptible(*heads, gh);
    if (!grads) return std::unexpected(TrainError::interrupted());
    std::optional<Tensor> gp;
    if (pl) gp = grads->get_or_zeros(*pl);
    return std::pair{grads->get_or_zeros(xl), gp};
  }
  ad::NoGrad off;
  const HeadDims d{x.dim(0), x.dim(1), d_model, n_heads, d_head};
  const std::size_t rows = d.batch * d.seq, ld = 3 * d_model + (phase ? 0 : n_heads);
  // What this call holds at its peak besides x: the stacked projections and their gradient
  // (B·S·(3D + H) each); g, g·W_oᵀ, the input gradient and the caller's exported copy of it
  // (B·S·D each); a given phase's gradient with its exported copy (B·S·H each); and per worker,
  // two S·S blocks (a head's weights and their gradient) with six S-long rows (the phases'
  // cosines and sines, and the four bias sums).
  require_memory(size_sum({size_product({rows, ld, 2}), size_product({rows, d_model, 4}),
                           size_product({rows, phase ? n_heads : 0, 2}),
                           size_product({head_workers(d), size_sum({size_product({d.pairs(), 2}), size_product({d.seq, 6})})})}),
                 sizeof(double));
  const Projected p = project(*this, x, phase.has_value(), mask);
  auto gqkv = ad::alloc_values(rows * ld);
  std::fill_n(gqkv.get(), rows * ld, 0.0);
  std::shared_ptr<double[]> gphase;
  if (phase) {
    gphase = ad::alloc_values(phase->numel());
    std::fill_n(gphase.get(), phase->numel(), 0.0);
  }
  // Each head's weights are recomputed where its gradient is taken.
  if (heads_backward(d, p.layout, HeadsSaved{}, p.qkv.data(), alpha.val().data(), p.scale, gh.data(), gqkv.get(),
                     phase ? gphase.get() : gqkv.get(), nullptr, true,
                     HeadsRecompute{phase ? phase->data() : p.qkv.data(), p.keep}))
    return std::unexpected(TrainError::interrupted());
  const Tensor gx = ad::matmul_nt(Tensor(Shape{d.batch, d.seq, ld}, std::move(gqkv)), *p.stacked_weight);
  std::optional<Tensor> gp;
  if (phase) gp = Tensor(phase->shape(), std::move(gphase));
  return std::pair{gx, gp};
}

std::optional<ad::ShapeMismatch> OscillatoryAttention::shape_mismatch() const {
  const std::size_t d = d_model, h = n_heads;
  struct Check {
    std::string_view name;
    const Shape* actual;
    Shape expected;
  };
  static const Shape kNone{};
  auto bias = [](const ad::Linear& l) { return l.bias ? &l.bias->shape() : &kNone; };
  const Check checks[] = {
      {"w_q.weight", &w_q.weight.shape(), {d, d}},
      {"w_k.weight", &w_k.weight.shape(), {d, d}},
      {"w_v.weight", &w_v.weight.shape(), {d, d}},
      {"w_o.weight", &w_o.weight.shape(), {d, d}},
      {"phase_proj.weight", &phase_proj.weight.shape(), {d, h}},
      {"alpha", &alpha.shape(), {h}},
      {"w_q.bias", bias(w_q), {d}},
      {"w_k.bias", bias(w_k), {d}},
      {"w_v.bias", bias(w_v), {d}},
      {"w_o.bias", bias(w_o), {d}},
      {"phase_proj.bias", bias(phase_proj), {h}},
  };
  for (const Check& c : checks)
    if (*c.actual != c.expected) return ad::ShapeMismatch{c.name, c.expected, *c.actual};
  return std::nullopt;
}

std::expected<void, TrainError> OscillatoryAttention::validate_shapes() const { return check_shapes(*this); }

}  // namespace velk::train
