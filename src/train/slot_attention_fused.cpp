#include "train/slot_attention_fused.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "autodiff/graph.hpp"
#include "base/gemm.hpp"
#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/parallel.hpp"
#include "base/scratch.hpp"
#include "train/slot_attention.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

namespace {

// ---------------------------------------------------------------- row kernels
//
// Each kernel reproduces, per element, the roundings of the tensor library's unfused operations:
// the same products and quotients, and every sum started from zero and taken in the same order.

// body(r0, r1) over rows of `width` values each, on the pool when the rows are many.
template <class F>
void for_rows(std::size_t rows, std::size_t width, F&& body) {
  parallel_rows(rows, width, body, ad::parallel_min_elements());
}

const double* data_of(const ad::Param& p) { return p.val().data(); }
const double* bias_of(const ad::Linear& l) { return l.bias ? l.bias->val().data() : nullptr; }

// ---------------------------------------------------------------- element kernels
//
// The element steps of the pass, vectorised: each element's operations are those of the unfused
// graph, in its order, so every instruction set gives the same bits.

// out = (a (+ ba)) + (b (+ bb)) over d values: a gate's two transforms with their biases (a bias
// pointer may be null: that transform has none).
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void gate_sum(double* __restrict out, const double* __restrict a, const double* __restrict ba,
                  const double* __restrict b, const double* __restrict bb, std::size_t d) {
  if (ba && bb) {
    for (std::size_t j = 0; j < d; ++j) out[j] = (a[j] + ba[j]) + (b[j] + bb[j]);
  } else if (ba) {
    for (std::size_t j = 0; j < d; ++j) out[j] = (a[j] + ba[j]) + b[j];
  } else if (bb) {
    for (std::size_t j = 0; j < d; ++j) out[j] = a[j] + (b[j] + bb[j]);
  } else {
    for (std::size_t j = 0; j < d; ++j) out[j] = a[j] + b[j];
  }
}

// out = a ⊙ b over count values.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void mul_into(double* __restrict out, const double* __restrict a, const double* __restrict b,
                  std::size_t count) {
  for (std::size_t e = 0; e < count; ++e) out[e] = a[e] * b[e];
}

// out = a + b over count values.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void add_into(double* __restrict out, const double* __restrict a, const double* __restrict b,
                  std::size_t count) {
  for (std::size_t e = 0; e < count; ++e) out[e] = a[e] + b[e];
}

// acc += a ⊙ b over count values.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void add_mul(double* __restrict acc, const double* __restrict a, const double* __restrict b,
                 std::size_t count) {
  for (std::size_t e = 0; e < count; ++e) acc[e] += a[e] * b[e];
}

// Rows of c (ldc apart) + bias per column.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void add_bias(double* __restrict c, std::size_t rows, std::size_t n, std::size_t ldc,
                  const double* __restrict bias) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < n; ++j) c[r * ldc + j] = c[r * ldc + j] + bias[j];
}

// out = relu(x) over count values (a NaN passes).
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void relu_into(double* __restrict out, const double* __restrict x, std::size_t count) {
  for (std::size_t e = 0; e < count; ++e) {
    const double v = x[e];
    out[e] = v > 0.0 ? v : (v != v ? v : 0.0);
  }
}

// g = 0 where the pre-activation x is not positive (relu's gradient).
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void relu_mask(double* __restrict g, const double* __restrict x, std::size_t count) {
  for (std::size_t e = 0; e < count; ++e) g[e] = x[e] > 0.0 ? g[e] : 0.0;
}

// The GRU's output n ⊙ (1 − z) + z ⊙ h over count values.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void gru_mix(double* __restrict out, const double* __restrict n, const double* __restrict z,
                 const double* __restrict h, std::size_t count) {
  for (std::size_t e = 0; e < count; ++e) out[e] = n[e] * (1.0 - z[e]) + z[e] * h[e];
}

// The new and update gates' pre-activation gradients of one row (a: the new gate's at a, the
// update gate's at a + 2D) for the output gradient g.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void gru_gate_grads(double* __restrict a, const double* __restrict z, const double* __restrict n,
                        const double* __restrict h, const double* __restrict g, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) {
    const double gv = g[j], zj = z[j], nj = n[j];
    const double gz = gv * h[j] + -(gv * nj);
    a[j] = gv * (1.0 - zj) * (1.0 - nj * nj);
    a[2 * d + j] = gz * (zj * (1.0 - zj));
  }
}

// The reset gate's pre-activation gradient of one row from the gradient grh of r ⊙ h.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void gru_reset_grad(double* __restrict a, const double* __restrict grh, const double* __restrict h,
                        const double* __restrict r, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) a[j] = grh[j] * h[j] * (r[j] * (1.0 - r[j]));
}


// A frozen weight [k, n] packed once for the products of one pass (forward), or its transpose
// for the input gradients (backward): the same bits as the products with the weight itself.
GemmPackedB packed(const ad::Param& w) {
  const std::size_t k = w.shape()[0], n = w.shape()[1];
  return gemm_pack_b(k, n, rows_of(data_of(w), n));
}
GemmPackedB packed_transpose(const double* w, std::size_t k, std::size_t n) {
  return gemm_pack_b(n, k, transposed(w, n));
}
GemmPackedB packed_transpose(const ad::Param& w) { return packed_transpose(data_of(w), w.shape()[0], w.shape()[1]); }

// c [m, n] = a [m, k] · w [k, n], then + bias per column (the product rounded first, as a linear
// layer's two operations do).
void linear_rows(std::size_t m, const double* a, std::size_t lda, const GemmPackedB& w, const double* bias, double* c,
                 std::size_t ldc) {
  gemm(m, rows_of(a, lda), w, c, ldc);
  if (!bias) return;
  const std::size_t n = w.n;
  for_rows(m, n, [&](std::size_t r0, std::size_t r1) { add_bias(c + r0 * ldc, r1 - r0, n, ldc, bias); });
}

// The input gradient of a linear map y = x · w: gx [m, k] (+)= gy · wᵀ, with wᵀ packed.
void linear_input_grad(std::size_t m, const double* gy, std::size_t ldg, const GemmPackedB& wt, double* gx,
                       std::size_t ldx, bool accumulate) {
  gemm(m, rows_of(gy, ldg), wt, gx, ldx, accumulate);
}

// Row kernels with their sums interleaved over a few rows: every sum still adds its own row's
// terms one after the other from zero, so the bits are those of a row at a time; the element
// steps are vectorised (the same operations per element on every instruction set).
constexpr std::size_t kLanes = 8;
typedef double lane_vector __attribute__((vector_size(64)));

// Element k of kLanes rows n values apart, one row per lane.
#define VELK_COLUMN(x, n, k)                                                                                 \
  (lane_vector{(x)[k], (x)[(n) + (k)], (x)[2 * (n) + (k)], (x)[3 * (n) + (k)], (x)[4 * (n) + (k)], (x)[5 * (n) + (k)], \
         (x)[6 * (n) + (k)], (x)[7 * (n) + (k)]})

// Layer normalisation over rows of n values: y = ((x - mean) / sqrt(var + eps)) * gamma + beta,
// keeping each row's mean and sqrt(var + eps).
void norm_rows(const double* x, std::size_t rows, std::size_t n, const ad::LayerNorm& ln, double* y, double* mean,
               double* sd) {
  const double* gamma = data_of(ln.gamma);
  const double* beta = data_of(ln.beta);
  for_rows(rows, n, [&](std::size_t r0, std::size_t r1) {
    ad::layer_norm_rows(x, r0, r1, n, ln.eps, gamma, beta, y, nullptr, nullptr, mean, sd);
  });
}

// norm_rows in pieces of rows between which `stop` asks the interrupt probe (rows are
// independent, so the pieces change no bits); false when it said stop.
bool norm_rows_asking(InterruptCounter& stop, const double* x, std::size_t rows, std::size_t n, const ad::LayerNorm& ln,
                      double* y, double* mean, double* sd) {
  const double* gamma = data_of(ln.gamma);
  const double* beta = data_of(ln.beta);
  return parallel_rows_asking(stop, rows, 4 * n, [&](std::size_t r0, std::size_t r1) {
    ad::layer_norm_rows(x, r0, r1, n, ln.eps, gamma, beta, y, nullptr, nullptr, mean, sd);
  }, ad::parallel_min_elements());
}

// The backward pass of norm_rows over rows [0, rows) (see norm_rows_backward); gc and term hold
// kLanes rows of n values each, all of them set (lanes past the last row read them unused).
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void norm_backward_block(
    const double* __restrict x, const double* __restrict mean, const double* __restrict sd,
    const double* __restrict gamma, const double* __restrict gy, std::size_t rows, std::size_t n,
    double* __restrict gx, double* __restrict gc, double* __restrict term) {
  const double dn = static_cast<double>(n);
  for (std::size_t r0 = 0; r0 < rows; r0 += kLanes) {
    const std::size_t lanes = std::min(kLanes, rows - r0);
    // The centred values' gradient through the quotient, and each row's terms of the square's.
    for (std::size_t i = 0; i < lanes; ++i) {
      const double* xr = x + (r0 + i) * n;
      const double* gr = gy + (r0 + i) * n;
      double* gci = gc + i * n;
      double* ti = term + i * n;
      const double m = mean[r0 + i], s = sd[r0 + i];
      for (std::size_t k = 0; k < n; ++k) {
        const double c = xr[k] - m;
        const double g = gr[k] * gamma[k];
        gci[k] = g / s;
        ti[k] = (-g * c) / (s * s);
      }
    }
    // (Lanes past the last row sum the room's other values and are not used.)
    lane_vector gs = {};
    for (std::size_t k = 0; k < n; ++k) gs += VELK_COLUMN(term, n, k);
    // Twice through the square, then gx takes the centred values' gradient (the subtraction).
    for (std::size_t i = 0; i < lanes; ++i) {
      const double* xr = x + (r0 + i) * n;
      double* out = gx + (r0 + i) * n;
      double* gci = gc + i * n;
      const double m = mean[r0 + i], gsq = gs[i] / (2.0 * sd[r0 + i]) / dn;
      for (std::size_t k = 0; k < n; ++k) {
        const double t = gsq * (xr[k] - m);
        gci[k] = (gci[k] + t) + t;
        out[k] += gci[k];
      }
    }
    // The mean's share.
    lane_vector gm = {};
    for (std::size_t k = 0; k < n; ++k) gm += -VELK_COLUMN(gc, n, k);
    for (std::size_t i = 0; i < lanes; ++i) {
      double* out = gx + (r0 + i) * n;
      const double share = gm[i] / dn;
      for (std::size_t k = 0; k < n; ++k) out[k] += share;
    }
  }
}

#undef VELK_COLUMN

// Adds the gradient that layer normalisation of x passes back for the output gradient gy into gx,
// in the unfused graph's order: per row the centred values' gradient (through the quotient, then
// twice through the square), then gx takes it (the subtraction) and then the mean's share.
void norm_rows_backward(const double* x, const double* mean, const double* sd, const ad::LayerNorm& ln,
                        const double* gy, std::size_t rows, std::size_t n, double* gx) {
  const double* gamma = data_of(ln.gamma);
  for_rows(rows, n, [&](std::size_t r0, std::size_t r1) {
    std::vector<double> room(2 * kLanes * n);
    norm_backward_block(x + r0 * n, mean + r0, sd + r0, gamma, gy + r0 * n, r1 - r0, n, gx + r0 * n, room.data(),
                        room.data() + kLanes * n);
  });
}

// The maximum of a row; a NaN, once met, is the result (the softmax's shift).
double row_max(const double* x, std::size_t n) {
  double m = x[0];
  for (std::size_t k = 1; k < n; ++k) {
    const double v = x[k];
    if (std::isnan(m)) break;
    if (std::isnan(v) || v > m) m = v;
  }
  return m;
}

// The softmax over the slots of n rows of s logits: each logit scaled, then shifted by its row's
// maximum into e (whose exponentials the caller takes) ...
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void softmax_shift(double* __restrict logits, double* __restrict e, std::size_t n, std::size_t s,
                       double scale) {
  for (std::size_t l = 0; l < n; ++l) {
    double* row = logits + l * s;
    for (std::size_t j = 0; j < s; ++j) row[j] = row[j] * scale;
    const double mx = row_max(row, s);
    for (std::size_t j = 0; j < s; ++j) e[l * s + j] = row[j] - mx;
  }
}

// ... then each row's exponentials divided by their sum.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void softmax_normalise(double* __restrict attn, const double* __restrict e, std::size_t n, std::size_t s) {
  for (std::size_t l = 0; l < n; ++l) {
    double sum = 0.0;
    for (std::size_t j = 0; j < s; ++j) sum += e[l * s + j];
    for (std::size_t j = 0; j < s; ++j) attn[l * s + j] = e[l * s + j] / sum;
  }
}

// Each slot's attention over the n inputs plus eps (den), and the weights attn / den.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void attention_weights(const double* __restrict attn, double* __restrict w, double* __restrict den,
                           std::size_t n, std::size_t s, double eps) {
  for (std::size_t j = 0; j < s; ++j) den[j] = 0.0;
  for (std::size_t l = 0; l < n; ++l)
    for (std::size_t j = 0; j < s; ++j) den[j] += attn[l * s + j];
  for (std::size_t j = 0; j < s; ++j) den[j] = den[j] + eps;
  for (std::size_t l = 0; l < n; ++l)
    for (std::size_t j = 0; j < s; ++j) w[l * s + j] = attn[l * s + j] / den[j];
}

// The logits' gradient from the weights' gradient gm (in place), through the division by the
// per-slot mass and the softmax; gd holds s values.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void attention_backward(double* __restrict gm, const double* __restrict attn, const double* __restrict den,
                            double* __restrict gd, std::size_t n, std::size_t s, double scale) {
  for (std::size_t j = 0; j < s; ++j) gd[j] = 0.0;
  for (std::size_t l = 0; l < n; ++l)
    for (std::size_t j = 0; j < s; ++j) gd[j] += (-gm[l * s + j] * attn[l * s + j]) / (den[j] * den[j]);
  for (std::size_t l = 0; l < n; ++l) {
    double* row = gm + l * s;
    const double* a = attn + l * s;
    for (std::size_t j = 0; j < s; ++j) row[j] = row[j] / den[j] + gd[j];
    double acc = 0.0;
    for (std::size_t j = 0; j < s; ++j) acc += row[j] * a[j];
    for (std::size_t j = 0; j < s; ++j) row[j] = (row[j] - acc) * a[j] * scale;
  }
}

// ---------------------------------------------------------------- the GRU step

// The GRU's weights stacked for two products: the input transforms as [D_in, 3D] in the gate
// order new, reset, update, the hidden transforms of the reset and update gates as [D, 2D].
// Every element of a stacked product is the multiply-add chain of its own gate's product, and
// the input gradient of the stack is the chain the three (two) separate products make in the
// unfused graph, whose backward visits the gates in this order.
struct GruWeights {
  std::size_t d_in = 0, d = 0;
  std::vector<double> wx, wh;
  const double *wnh = nullptr, *bnh = nullptr;
  const double *bui = nullptr, *buh = nullptr, *bri = nullptr, *brh = nullptr, *bni = nullptr;

  explicit GruWeights(const ad::Gru& g) : d_in(g.update_input.d_in()), d(g.update_input.d_out()) {
    wx.resize(d_in * 3 * d);
    wh.resize(d * 2 * d);
    const ad::Linear* xs[3] = {&g.new_input, &g.reset_input, &g.update_input};
    for (std::size_t i = 0; i < d_in; ++i)
      for (std::size_t q = 0; q < 3; ++q) std::copy_n(data_of(xs[q]->weight) + i * d, d, wx.data() + i * 3 * d + q * d);
    const ad::Linear* hs[2] = {&g.reset_hidden, &g.update_hidden};
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t q = 0; q < 2; ++q) std::copy_n(data_of(hs[q]->weight) + i * d, d, wh.data() + i * 2 * d + q * d);
    wnh = data_of(g.new_hidden.weight);
    bnh = bias_of(g.new_hidden);
    bui = bias_of(g.update_input);
    buh = bias_of(g.update_hidden);
    bri = bias_of(g.reset_input);
    brh = bias_of(g.reset_hidden);
    bni = bias_of(g.new_input);
    px = gemm_pack_b(d_in, 3 * d, rows_of(wx.data(), 3 * d));
    ph = gemm_pack_b(d, 2 * d, rows_of(wh.data(), 2 * d));
    pnh = gemm_pack_b(d, d, rows_of(wnh, d));
  }
  GemmPackedB px, ph, pnh;  // the stacks and the new gate's hidden weight, packed
};

// The transposes of the GRU's stacked weights, packed for the input gradients.
struct GruTransposes {
  GemmPackedB x, h, nh;
  explicit GruTransposes(const GruWeights& w)
      : x(packed_transpose(w.wx.data(), w.d_in, 3 * w.d)),
        h(packed_transpose(w.wh.data(), w.d, 2 * w.d)),
        nh(packed_transpose(w.wnh, w.d, w.d)) {}
};

// What one GRU step keeps for its backward pass: the gates z, r, n [rows, D].
struct GruSaved {
  double *z, *r, *n;
};

// out = gru(x, h) over rows; scratch holds rows·6D values.
void gru_forward(const GruWeights& w, std::size_t rows, const double* x, const double* h, double* out, GruSaved s,
                 double* scratch) {
  const std::size_t d = w.d;
  double* gi = scratch;                  // [rows, 3D]: new, reset, update
  double* gh = gi + rows * 3 * d;        // [rows, 2D]: reset, update
  double* rh = gh + rows * 2 * d;        // [rows, D]: r ⊙ h, then its product
  gemm(rows, rows_of(x, w.d_in), w.px, gi, 3 * d);
  gemm(rows, rows_of(h, d), w.ph, gh, 2 * d);
  for_rows(rows, 8 * d, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t i = r0; i < r1; ++i) {
      const double* gir = gi + i * 3 * d;
      const double* ghr = gh + i * 2 * d;
      gate_sum(s.z + i * d, gir + 2 * d, w.bui, ghr + d, w.buh, d);
      gate_sum(s.r + i * d, gir + d, w.bri, ghr, w.brh, d);
    }
    const std::size_t e0 = r0 * d, count = (r1 - r0) * d;
    maths::logistic_f32({s.z + e0, count}, {s.z + e0, count});
    maths::logistic_f32({s.r + e0, count}, {s.r + e0, count});
    mul_into(rh + e0, s.r + e0, h + e0, count);
  });
  double* nh = gh;  // the hidden products are read; reuse their room
  gemm(rows, rows_of(rh, d), w.pnh, nh, d);
  for_rows(rows, 8 * d, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t i = r0; i < r1; ++i) gate_sum(s.n + i * d, gi + i * 3 * d, w.bni, nh + i * d, w.bnh, d);
    const std::size_t e0 = r0 * d, count = (r1 - r0) * d;
    maths::tanh({s.n + e0, count}, {s.n + e0, count});
    gru_mix(out + e0, s.n + e0, s.z + e0, h + e0, count);
  });
}

// The GRU step's input gradients for the output gradient g: gx = the input's (when gx is given),
// gh = the state's (when given), each a fresh sum in the unfused graph's order. scratch holds
// rows·4D values.
void gru_backward(const GruWeights& w, const GruTransposes& t, std::size_t rows, const double* h, GruSaved s, const double* g, double* gx,
                  double* gh, double* scratch) {
  const std::size_t d = w.d;
  double* a = scratch;              // [rows, 3D]: the new, reset and update gates' pre-activation gradients
  double* grh = a + rows * 3 * d;   // [rows, D]: the gradient of r ⊙ h
  for_rows(rows, 8 * d, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t i = r0; i < r1; ++i) gru_gate_grads(a + i * 3 * d, s.z + i * d, s.n + i * d, h + i * d, g + i * d, d);
    if (gh) mul_into(gh + r0 * d, g + r0 * d, s.z + r0 * d, (r1 - r0) * d);
  });
  gemm(rows, rows_of(a, 3 * d), t.nh, grh, d);
  for_rows(rows, 8 * d, [&](std::size_t r0, std::size_t r1) {
    if (gh) add_mul(gh + r0 * d, grh + r0 * d, s.r + r0 * d, (r1 - r0) * d);
    for (std::size_t i = r0; i < r1; ++i) gru_reset_grad(a + i * 3 * d + d, grh + i * d, h + i * d, s.r + i * d, d);
  });
  if (gx) gemm(rows, rows_of(a, 3 * d), t.x, gx, w.d_in);
  if (gh) gemm(rows, rows_of(a + d, 3 * d), t.h, gh, d, true);
}

// ---------------------------------------------------------------- the slot-attention pass

struct PassDims {
  std::size_t b, n, din, s, d, hidden, iters;
  std::size_t inputs() const { return b * n; }
  std::size_t slots() const { return b * s; }
};

// One iteration's kept values: the slots it started from, the slot normalisation's statistics,
// the queries, the attention and its normalised weights with their per-slot divisors, the GRU's
// gates and output, the perceptron's normalisation statistics and its hidden pre-activation.
struct IterValues {
  double *prev, *mean_s, *sd_s, *q, *attn, *den, *w, *z, *r, *n, *y, *mean_m, *sd_m, *h0;

  static std::size_t size(const PassDims& p) {
    const std::size_t rows = p.slots(), map = p.b * p.n * p.s;
    return rows * (p.d * 6 + p.hidden + 5) + map * 2;
  }
  static IterValues at(double* base, const PassDims& p) {
    const std::size_t rows = p.slots(), map = p.b * p.n * p.s, rd = rows * p.d;
    IterValues v;
    double* at = base;
    auto take = [&](std::size_t k) {
      double* out = at;
      at += k;
      return out;
    };
    for (double** f : {&v.prev, &v.q, &v.z, &v.r, &v.n, &v.y}) *f = take(rd);
    v.h0 = take(rows * p.hidden);
    for (double** f : {&v.mean_s, &v.sd_s, &v.den, &v.mean_m, &v.sd_m}) *f = take(rows);
    v.attn = take(map);
    v.w = take(map);
    return v;
  }
  // The values of batch elements b0.. (the layout is batch-major throughout).
  IterValues from(std::size_t b0, const PassDims& p) const {
    const std::size_t rows = b0 * p.s, rd = rows * p.d, map = b0 * p.n * p.s;
    return {prev + rd, mean_s + rows, sd_s + rows, q + rd, attn + map, den + rows, w + map, z + rd, r + rd, n + rd,
            y + rd, mean_m + rows, sd_m + rows, h0 + rows * p.hidden};
  }
};

// The module's frozen weights and everything the backward pass reads.
struct Pass {
  SlotAttentionModule m;  // shares the parameters' storage
  GruWeights gru;
  PassDims p;
  Tensor inputs;
  // The value and key projections side by side, [input_dim, 2D]: one product gives both (each
  // element its own layer's chain), and the input gradient of both is one product whose chains
  // take the values' terms and then the keys', as the unfused graph adds them.
  std::vector<double> wvk;
  std::vector<GemmPackedB> keys_t;  // every batch element's keys, transposed and packed
  GemmPackedB q, mlp0, mlp1;        // the slots' weights, packed
  struct Transposes {
    GemmPackedB q, mlp0, mlp1, vk;
    GruTransposes gru;
  };
  std::optional<Transposes> back;  // their transposes, packed by the backward pass
  std::shared_ptr<double[]> own;  // the kept values when a backward pass will read them
  double* kept = nullptr;  // mean and sd of the inputs' rows, [v | k], then every iteration's values
  explicit Pass(const SlotAttentionModule& module, PassDims dims, Tensor in)
      : m(module), gru(module.gru), p(dims), inputs(std::move(in)), wvk(dims.din * 2 * dims.d),
        q(packed(module.project_q.weight)), mlp0(packed(module.mlp0.weight)), mlp1(packed(module.mlp1.weight)) {
    const double* wv = data_of(m.project_v.weight);
    const double* wk = data_of(m.project_k.weight);
    for (std::size_t i = 0; i < p.din; ++i) {
      std::copy_n(wv + i * p.d, p.d, wvk.data() + i * 2 * p.d);
      std::copy_n(wk + i * p.d, p.d, wvk.data() + i * 2 * p.d + p.d);
    }
  }

  double* mean_in() { return kept; }
  double* sd_in() { return mean_in() + p.inputs(); }
  // Row l of the values at vk() + l·2D, of the keys D further on.
  double* vk() { return sd_in() + p.inputs(); }
  IterValues iteration(std::size_t it) {
    return IterValues::at(vk() + p.inputs() * 2 * p.d + it * IterValues::size(p), p);
  }
  static std::size_t kept_size(const PassDims& p, bool all) {
    return p.inputs() * (2 + 2 * p.d) + (all ? p.iters : 1) * IterValues::size(p);
  }
};

// Every batch element's [n, D] block of the values or keys (rows ld apart) transposed and packed
// as the right operand of products with it: the logits of every iteration are qᵀ-rows times kᵀ,
// and the weights' gradient gu · vᵀ (each the transpose of the graph's k · qᵀ and v · guᵀ, whose
// elements are the same chains: the products commute), with the block packed once per pass.
std::vector<GemmPackedB> packed_transposes(const double* x, std::size_t ld, const PassDims& p) {
  std::vector<GemmPackedB> out(p.b);
  parallel_rows(p.b, p.n * p.d, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t bi = b0; bi < b1; ++bi) out[bi] = gemm_pack_b(p.d, p.n, transposed(x + bi * p.n * ld, ld));
  }, kParallelElements);
  return out;
}

// out [n, s] = the transpose of x [s, n].
void transpose_into(const double* x, std::size_t s, std::size_t n, double* out) {
  for (std::size_t j = 0; j < s; ++j)
    for (std::size_t l = 0; l < n; ++l) out[l * s + j] = x[j * n + l];
}

// body(b0, b1) over the batch elements, in about one share per worker: every batch element's
// slots, attention and gradients are its own, so each share runs the whole of a step for its
// elements (one pause per step instead of one per operation), with the same bits.
// The work of one batch element's step, in the interrupt counter's units.
std::size_t batch_step_work(const PassDims& p) {
  return p.n * p.d * (p.din + p.s) + p.s * p.d * (8 * p.d + 2 * p.hidden);
}

// The same over the batch elements lo .. hi - 1.
template <class F>
void for_batch_range(const PassDims& p, std::size_t lo, std::size_t hi, F&& body) {
  const std::size_t workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (workers == 1) {
    if (hi > lo) body(lo, hi);
    return;
  }
  parallel_rows(hi - lo, batch_step_work(p), [&](std::size_t a, std::size_t b) { body(lo + a, lo + b); },
                ad::parallel_min_elements(), (hi - lo + workers - 1) / workers);
}

template <class F>
void for_batches(const PassDims& p, F&& body) {
  for_batch_range(p, 0, p.b, std::forward<F>(body));
}

// A step over the whole batch in pieces of batch elements, each about what the pool runs between
// two asks of the interrupt probe (at least an element per worker), asking between them; false
// when the probe said stop. Every element's values are its own, so the pieces change no bits.
template <class F>
bool for_batches_asking(const PassDims& p, InterruptCounter& stop, F&& body) {
  const std::size_t workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::uint64_t per = std::max<std::uint64_t>(1, batch_step_work(p));
  const std::size_t piece =
      std::max<std::size_t>(workers, static_cast<std::size_t>(std::min<std::uint64_t>(p.b, interrupt_work({kInterruptWork, workers}) / per)));
  for (std::size_t lo = 0; lo < p.b; lo += piece) {
    const std::size_t hi = std::min(p.b, lo + piece);
    if (lo > 0 && stop.tick(interrupt_work({piece, per}))) return false;
    for_batch_range(p, lo, hi, body);
  }
  return true;
}

// Working room of one pass beside what it keeps: the normalised inputs (then the slots' and the
// perceptron's normalisations), the logits, the updates, the GRU's products, the perceptron.
std::size_t scratch_size(const PassDims& p) {
  const std::size_t rows = p.slots();
  return std::max(p.inputs() * p.din, rows * (p.d * 9 + p.hidden * 2));
}

// One attention iteration over the slots `v.prev` into `next` (the kept values into v).
// Batch elements [b0, b1) only: v, next and scratch are the whole pass's.
void iterate(Pass& ps, IterValues v_all, double* next, double* scratch, std::size_t b0, std::size_t b1) {
  PassDims p = ps.p;
  const IterValues v = v_all.from(b0, p);
  next += b0 * p.s * p.d;
  scratch += b0 * p.s * (p.d * 9 + p.hidden * 2);
  p.b = b1 - b0;
  const GemmPackedB* keys_t = ps.keys_t.data() + b0;
  const SlotAttentionModule& m = ps.m;
  const std::size_t rows = p.slots(), d = p.d, n = p.n, s = p.s, hid = p.hidden;
  double* lns = scratch;             // [rows, D]
  double* upd = lns + rows * d;      // [rows, D]
  double* gru_scratch = upd + rows * d;  // rows·6D
  norm_rows(v.prev, rows, d, m.norm_slots, lns, v.mean_s, v.sd_s);
  linear_rows(rows, lns, d, ps.q, bias_of(m.project_q), v.q, d);
  const std::size_t ldk = 2 * d;
  const double* vals = ps.vk() + b0 * n * ldk;
  const double scale = m.scale, eps = m.eps;
  parallel_rows(p.b, n * s * d * 2, [&](std::size_t b0, std::size_t b1) {
    std::vector<double> e(n * s);
    for (std::size_t bi = b0; bi < b1; ++bi) {
      double* attn = v.attn + bi * n * s;
      double* w = v.w + bi * n * s;
      double* den = v.den + bi * s;
      gemm(s, rows_of(v.q + bi * s * d, d), keys_t[bi], e.data(), n);
      transpose_into(e.data(), s, n, attn);
      softmax_shift(attn, e.data(), n, s, scale);
      maths::exp({e.data(), n * s}, {e.data(), n * s});
      softmax_normalise(attn, e.data(), n, s);
      attention_weights(attn, w, den, n, s, eps);
      gemm(s, d, n, transposed(w, s), rows_of(vals + bi * n * ldk, ldk), upd + bi * s * d, d);
    }
  }, kParallelProductWork);
  gru_forward(ps.gru, rows, upd, v.prev, v.y, {v.z, v.r, v.n}, gru_scratch);
  double* lnm = lns;
  double* hidden = upd + rows * d;  // [rows, hidden] beside the GRU's room
  norm_rows(v.y, rows, d, m.norm_mlp, lnm, v.mean_m, v.sd_m);
  linear_rows(rows, lnm, d, ps.mlp0, bias_of(m.mlp0), v.h0, hid);
  for_rows(rows, hid, [&](std::size_t r0, std::size_t r1) {
    relu_into(hidden + r0 * hid, v.h0 + r0 * hid, (r1 - r0) * hid);
  });
  double* out = hidden + rows * hid;  // [rows, D]
  linear_rows(rows, hidden, hid, ps.mlp1, bias_of(m.mlp1), out, d);
  for_rows(rows, d, [&](std::size_t r0, std::size_t r1) {
    add_into(next + r0 * d, v.y + r0 * d, out + r0 * d, (r1 - r0) * d);
  });
}

// The slots' starting values: slot_mu + exp(slot_log_sigma) ⊙ noise.
void initial_slots(const SlotAttentionModule& m, const PassDims& p, const double* noise, double* out) {
  std::vector<double> spread(p.d);
  maths::exp({data_of(m.slot_log_sigma), p.d}, {spread.data(), p.d});
  const double* mu = data_of(m.slot_mu);
  for (std::size_t r = 0; r < p.slots(); ++r)
    for (std::size_t j = 0; j < p.d; ++j) out[r * p.d + j] = mu[j] + spread[j] * noise[r * p.d + j];
}

// The input gradient of batch elements [b0, b1) of the pass for the output gradient g, added
// into gin; room holds the whole pass's working values (see pass_backward), values_t every batch
// element's values, transposed and packed. With `stop`, asks it before each iteration: false when
// it said stop (gin then holds part of the gradient).
bool pass_backward_batches(Pass& ps, const double* g, double* gin, double* room, const GemmPackedB* values_t,
                           std::size_t b0, std::size_t b1, InterruptCounter* stop) {
  const PassDims& all = ps.p;
  PassDims p = all;
  p.b = b1 - b0;
  const SlotAttentionModule& m = ps.m;
  const std::size_t rows = p.slots(), d = p.d, n = p.n, s = p.s, hid = p.hidden, ni = p.inputs(), rd = rows * d;
  const std::size_t first_row = b0 * s, first_input = b0 * n;
  // Each of the whole pass's arrays, from the first row of these batch elements on.
  double* at = room;
  auto take = [&](std::size_t per_row, std::size_t first, std::size_t count) {
    double* out = at + first * per_row;
    at += count * per_row;
    return out;
  };
  const std::size_t all_inputs = all.inputs(), all_rows = all.slots();
  double* gvk = take(2 * d, first_input, all_inputs);  // [gv | gk] per input row
  double* gv = gvk;
  double* gk = gvk + d;
  const std::size_t ldk = 2 * d;
  double* gx = take(p.din, first_input, all_inputs);
  double* gnew = take(d, first_row, all_rows);
  double* gy = take(d, first_row, all_rows);
  // Every iteration's updates' gradient and weights' gradient, kept for the values' and keys'
  // gradients at the end.
  std::vector<double*> gupds(p.iters), gmaps(p.iters);
  for (double*& x : gupds) x = take(d, first_row, all_rows);
  double* gprev = take(d, first_row, all_rows);
  double* gq = take(d, first_row, all_rows);
  double* glns = take(d, first_row, all_rows);
  double* scratch = take(4 * d, first_row, all_rows);
  double* grl = take(hid, first_row, all_rows);
  for (double*& x : gmaps) x = take(n * s, b0, all.b);
  std::copy_n(g + first_row * d, rd, gnew);
  const double* vals = ps.vk() + first_input * ldk;
  const double* k = vals + d;
  values_t += b0;
  const double scale = m.scale;
  const Pass::Transposes& back = *ps.back;
  const std::uint64_t iteration_work = interrupt_work({p.b, batch_step_work(p)});
  for (std::size_t it = p.iters; it-- > 0;) {
    if (stop && stop->tick(iteration_work)) return false;
    const IterValues v = ps.iteration(it).from(b0, all);
    double* gupd = gupds[it];
    double* gmap = gmaps[it];
    // The residual perceptron: the slots take the output's gradient, then the normalisation's.
    std::copy_n(gnew, rd, gy);
    linear_input_grad(rows, gnew, d, back.mlp1, grl, hid, false);
    for_rows(rows, hid, [&](std::size_t r0, std::size_t r1) {
      relu_mask(grl + r0 * hid, v.h0 + r0 * hid, (r1 - r0) * hid);
    });
    linear_input_grad(rows, grl, hid, back.mlp0, glns, d, false);
    norm_rows_backward(v.y, v.mean_m, v.sd_m, m.norm_mlp, glns, rows, d, gy);
    // The GRU step: the updates' gradient, and (after the first iteration) the previous slots'.
    const bool carried = it > 0;
    gru_backward(ps.gru, back.gru, rows, v.prev, {v.z, v.r, v.n}, gy, gupd, carried ? gprev : nullptr, scratch);
    // The attention: the weights' and logits' gradients; the queries' after the first iteration.
    parallel_rows(p.b, n * s * d * 2, [&](std::size_t c0, std::size_t c1) {
      std::vector<double> gd(s), gmt(n * s);
      for (std::size_t bi = c0; bi < c1; ++bi) {
        const double* attn = v.attn + bi * n * s;
        const double* den = v.den + bi * s;
        double* gm = gmap + bi * n * s;
        gemm(s, rows_of(gupd + bi * s * d, d), values_t[bi], gmt.data(), n);
        transpose_into(gmt.data(), s, n, gm);
        attention_backward(gm, attn, den, gd.data(), n, s, scale);
        if (carried) gemm(s, d, n, transposed(gm, s), rows_of(k + bi * n * ldk, ldk), gq + bi * s * d, d);
      }
    }, kParallelProductWork);
    if (!carried) break;
    // The queries' normalisation adds the previous slots' remaining share.
    linear_input_grad(rows, gq, d, back.q, glns, d, false);
    norm_rows_backward(v.prev, v.mean_s, v.sd_s, m.norm_slots, glns, rows, d, gprev);
    std::swap(gnew, gprev);
  }
  // The values' and keys' gradients: each iteration's products, the last iteration's first, as one
  // product whose inner index runs over the iterations in that order (the chains the graph
  // accumulates, iteration after iteration, into one gradient).
  const std::size_t inner = p.iters * s;
  parallel_rows(p.b, n * d * inner * 2, [&](std::size_t c0, std::size_t c1) {
    std::vector<double> a(n * inner), bv(inner * d), ak(n * inner), bk(inner * d);
    for (std::size_t bi = c0; bi < c1; ++bi) {
      for (std::size_t t = 0; t < p.iters; ++t) {
        const std::size_t it = p.iters - 1 - t;
        const IterValues v = ps.iteration(it).from(b0, all);
        const double* w = v.w + bi * n * s;
        const double* gm = gmaps[it] + bi * n * s;
        for (std::size_t l = 0; l < n; ++l) {
          std::copy_n(w + l * s, s, a.data() + l * inner + t * s);
          std::copy_n(gm + l * s, s, ak.data() + l * inner + t * s);
        }
        std::copy_n(gupds[it] + bi * s * d, s * d, bv.data() + t * s * d);
        std::copy_n(v.q + bi * s * d, s * d, bk.data() + t * s * d);
      }
      gemm(n, d, inner, rows_of(a.data(), inner), rows_of(bv.data(), d), gv + bi * n * ldk, ldk);
      gemm(n, d, inner, rows_of(ak.data(), inner), rows_of(bk.data(), d), gk + bi * n * ldk, ldk);
    }
  }, kParallelProductWork);
  // Values, then keys, then the inputs' normalisation.
  linear_input_grad(ni, gvk, 2 * d, back.vk, gx, p.din, false);
  norm_rows_backward(ps.inputs.data() + first_input * p.din, ps.mean_in() + first_input, ps.sd_in() + first_input,
                     m.norm_inputs, gx, ni, p.din, gin + first_input * p.din);
  return true;
}

// The input gradient of the whole pass for the output gradient g, added into gin. In a backward
// pass that may stop, the interrupt probe is asked between pieces of the batch; false when it
// said stop (gin then holds part of the gradient).
bool pass_backward(Pass& ps, const double* g, double* gin) {
  const PassDims& p = ps.p;
  const std::size_t rows = p.slots(), d = p.d, ni = p.inputs();
  const std::size_t total = ni * (2 * d + p.din) + rows * ((9 + p.iters) * d + p.hidden) + p.b * p.n * p.s * p.iters;
  const auto room = ad::alloc_values(total);
  const std::vector<GemmPackedB> values_t = packed_transposes(ps.vk(), 2 * d, p);
  if (!ps.back) {
    const SlotAttentionModule& m = ps.m;
    ps.back.emplace(Pass::Transposes{packed_transpose(m.project_q.weight), packed_transpose(m.mlp0.weight),
                                     packed_transpose(m.mlp1.weight), packed_transpose(ps.wvk.data(), p.din, 2 * d),
                                     GruTransposes(ps.gru)});
  }
  if (!ad::backward_may_stop()) {
    for_batches(p, [&](std::size_t b0, std::size_t b1) {
      (void)pass_backward_batches(ps, g, gin, room.get(), values_t.data(), b0, b1, nullptr);
    });
    return true;
  }
  // A backward step costs about the work of the forward pass's iterations. Each piece of batch
  // elements asks before each of its iterations as well, through the group on the pool's threads.
  PassDims whole = p;
  whole.n *= std::max<std::size_t>(1, p.iters);
  InterruptCounter stop;
  const InterruptGroup group;
  return for_batches_asking(whole, stop, [&](std::size_t b0, std::size_t b1) {
           if (group.stopped()) return;
           group.run([&] {
             InterruptCounter piece_stop;
             (void)pass_backward_batches(ps, g, gin, room.get(), values_t.data(), b0, b1, &piece_stop);
           });
         }) &&
         !group.stopped();
}

// The most working room (doubles) a thread keeps between passes; a larger pass takes its own.
constexpr std::size_t kKeptRoom = std::size_t{1} << 19;

// Whether no parameter of the modules would take a gradient.
template <class... M>
bool parameters_frozen(const M&... modules) {
  if (!ad::grad_enabled()) return true;
  bool trainable = false;
  auto check = [&](const ad::Param& q) { trainable = trainable || q.val().requires_grad(); };
  (modules.for_each_param(check), ...);
  return !trainable;
}
}  // namespace

bool runs_fused(const SlotAttentionModule& m) { return parameters_frozen(m); }

bool runs_fused(const ad::Gru& gru, const ad::LayerNorm& norm) { return parameters_frozen(gru, norm); }

Result<Tensor> attend_fused(const SlotAttentionModule& m, const Tensor& inputs, const Tensor& noise) {
  const PassDims p{inputs.dim(0), inputs.dim(1), inputs.dim(2), m.num_slots, m.slot_dim, m.mlp0.d_out(), m.num_iterations};
  const std::size_t rows = p.slots(), d = p.d;
  auto out = ad::alloc_values(rows * d);
  if (p.iters == 0) {
    initial_slots(m, p, noise.data(), out.get());
    return Tensor(Shape{p.b, p.s, d}, std::move(out));
  }
  const bool graph = ad::needs_graph({&inputs});
  auto ps = std::make_shared<Pass>(m, p, graph ? inputs.detach() : Tensor{});
  // Without a graph the kept values of one iteration share this thread's room with the working
  // values; with one, they are the operation's own.
  const std::size_t work_size = scratch_size(p) + 2 * rows * d, own_size = graph ? 0 : Pass::kept_size(p, false);
  // (Every value of the room is written before it is read.)
  const KeptScratch<Pass> room(work_size + own_size, kKeptRoom);
  double* const base = room.get();
  if (graph) {
    ps->own = ad::alloc_values(Pass::kept_size(p, true));
    ps->kept = ps->own.get();
  } else {
    ps->kept = base + work_size;
  }
  double* slots = base + scratch_size(p);
  double* next = slots + rows * d;

  const std::uint64_t per_slot =
      interrupt_work({p.n, d, 2}) + interrupt_work({d, d, 4}) + interrupt_work({m.mlp0.d_out(), d, 2});
  const std::uint64_t work = interrupt_work({p.b, p.s, per_slot}) + kInterruptStepWork;
  InterruptCounter stop;
  bool interrupted = false;
  ad::honour_parallel_setting([&] {
    double* xln = base;
    const std::size_t ni = p.inputs();
    if (!norm_rows_asking(stop, inputs.data(), ni, p.din, m.norm_inputs, xln, ps->mean_in(), ps->sd_in())) {
      interrupted = true;
      return;
    }
    double* vk = ps->vk();
    // The projections of every input: a product as long as several iterations, in pieces that
    // ask the probe.
    if (!gemm_asking(stop, ni, 2 * d, p.din, rows_of(xln, p.din), rows_of(ps->wvk.data(), 2 * d), vk, 2 * d)) {
      interrupted = true;
      return;
    }
    if (const double* bv = bias_of(m.project_v)) add_bias(vk, ni, d, 2 * d, bv);
    if (const double* bk = bias_of(m.project_k)) add_bias(vk + d, ni, d, 2 * d, bk);
    initial_slots(m, p, noise.data(), graph ? ps->iteration(0).prev : slots);
    ps->keys_t = packed_transposes(ps->vk() + d, 2 * d, p);
    for (std::size_t it = 0; it < p.iters; ++it) {
      if (stop.tick(work)) {
        interrupted = true;
        return;
      }
      IterValues v = ps->iteration(graph ? it : 0);
      if (!graph) v.prev = slots;
      double* dst = it + 1 == p.iters ? out.get() : graph ? ps->iteration(it + 1).prev : next;
      if (!for_batches_asking(p, stop, [&](std::size_t b0, std::size_t b1) { iterate(*ps, v, dst, base, b0, b1); })) {
        interrupted = true;
        return;
      }
      if (!graph && it + 1 < p.iters) std::swap(slots, next);
    }
  });
  if (interrupted) return std::unexpected(TrainError::interrupted());
  if (!graph) return Tensor(Shape{p.b, p.s, d}, std::move(out));
  return ad::make_result(Shape{p.b, p.s, d}, std::move(out), {&inputs}, [ps](const double* g, double* const* gin) {
    bool done = true;
    if (gin[0]) ad::honour_parallel_setting([&] { done = pass_backward(*ps, g, gin[0]); });
    if (!done) ad::stop_backward();
  });
}

// ---------------------------------------------------------------- the temporal step

namespace {

struct CarrySaved {
  ad::Gru gru;
  ad::LayerNorm norm;
  GruWeights w;
  std::size_t rows = 0;
  std::unique_ptr<double[]> kept;  // h, z, r, n, y [rows, D], then the normalisation's mean and sd
  CarrySaved(const ad::Gru& g, const ad::LayerNorm& ln, std::size_t r)
      : gru(g), norm(ln), w(g), rows(r), kept(std::make_unique_for_overwrite<double[]>(r * (5 * w.d + 2))) {}
  double* at(std::size_t i) { return kept.get() + i * rows * w.d; }
};

}  // namespace

Tensor gru_norm_fused(const ad::Gru& gru, const ad::LayerNorm& norm, const Tensor& x, const Tensor& h) {
  const std::size_t d = gru.update_input.d_out(), rows = d == 0 ? 0 : h.numel() / d;
  const bool graph = ad::needs_graph({&x, &h});
  auto saved = std::make_shared<CarrySaved>(gru, norm, rows);
  auto out = ad::alloc_values(rows * d);
  ad::honour_parallel_setting([&] {
    const auto scratch = std::make_unique_for_overwrite<double[]>(rows * 6 * d);
    std::copy_n(h.data(), rows * d, saved->at(0));
    gru_forward(saved->w, rows, x.data(), h.data(), saved->at(4), {saved->at(1), saved->at(2), saved->at(3)},
                scratch.get());
    double* stats = saved->at(5);
    norm_rows(saved->at(4), rows, d, norm, out.get(), stats, stats + rows);
  });
  if (!graph) return Tensor(x.shape(), std::move(out));
  return ad::make_result(x.shape(), std::move(out), {&x, &h}, [saved](const double* g, double* const* gin) {
    CarrySaved& c = *saved;
    const std::size_t rows = c.rows, d = c.w.d;
    ad::honour_parallel_setting([&] {
      // gy is summed into; the others are written before they are read.
      std::vector<double> gy(rows * d, 0.0);
      const std::size_t nx = gin[0] ? rows * c.w.d_in : 0, nh = gin[1] ? rows * d : 0;
      const auto gx = std::make_unique_for_overwrite<double[]>(nx), gh = std::make_unique_for_overwrite<double[]>(nh),
                 scratch = std::make_unique_for_overwrite<double[]>(rows * 4 * d);
      const double* stats = c.at(5);
      norm_rows_backward(c.at(4), stats, stats + rows, c.norm, g, rows, d, gy.data());
      gru_backward(c.w, GruTransposes(c.w), rows, c.at(0), {c.at(1), c.at(2), c.at(3)}, gy.data(),
                   gin[0] ? gx.get() : nullptr, gin[1] ? gh.get() : nullptr, scratch.get());
      for (std::size_t e = 0; e < nx; ++e) gin[0][e] += gx[e];
      for (std::size_t e = 0; e < nh; ++e) gin[1][e] += gh[e];
    });
  });
}

}  // namespace velk::train
