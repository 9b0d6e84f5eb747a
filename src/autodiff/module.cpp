// Parameters, the record steps of a parameter and the standard modules.
#include "autodiff/module.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "autodiff/graph.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"

namespace velk::ad {

// Identities come from random_u64, the calling thread's generator seeded from std::random_device,
// so two parameters built separately get unrelated ids and a Seed never fixes them.
std::uint64_t new_param_id() { return random_u64(); }

// Draws a fresh identity and delegates. frozen, with_value and loaded below pass an existing id
// through instead.
Param::Param(const Tensor& value, bool trainable) : Param(value, new_param_id(), trainable) {}

Param::Param(const Tensor& value, std::uint64_t id, bool trainable)
    : value_(trainable ? (value.is_leaf() ? value : value.require_grad()) : value.detach()), id_(id), trainable_(trainable) {}

// Goes through the full constructor with trainable false, so the stored value is detached and no
// longer reaches the graph.
Param Param::frozen() const { return Param(value_, id_, false); }

// Because this also runs the constructor, a trainable copy turns the new tensor into a leaf of its
// own, not one shared with this parameter.
Param Param::with_value(const Tensor& value) const { return Param(value, id_, trainable_); }

Param Param::loaded(const Tensor& value, std::uint64_t id) const { return Param(value, id, trainable_); }

// The record's values are a flat copy in storage order from to_vec, tied to the parameter only by
// its id.
record::ParamRecord param_record(const Param& p) { return {p.id(), p.shape(), p.val().to_vec()}; }

Param load_param_record(const Param& p, const record::ParamRecord& r) {
  StoppableForward* const scope = StoppableForward::current();
  // Outside any StoppableForward scope, the record is copied in one from_span call and nothing is
  // counted.
  if (!scope) return p.loaded(Tensor::from_span(r.shape, r.values), r.id);
  // A scope that is already stopped gets the parameter back unchanged and the record is ignored.
  if (scope->stopped()) return p;
  // The shape check runs only on the counted path, before any buffer is sized from the record.
  invariant(shape_numel(r.shape) == r.values.size(), "a parameter record's values match its shape");
  // In pieces that count on the scope, a unit a byte (the copy runs at the speed of fresh pages).
  constexpr std::size_t kPiece = std::size_t{1} << 17;
  std::shared_ptr<double[]> values = alloc_values(r.values.size());
  for (std::size_t i = 0; i < r.values.size(); i += kPiece) {
    // The last piece is shorter. For example, 300000 values copy as 131072, 131072 and then 37856.
    const std::size_t m = std::min(kPiece, r.values.size() - i);
    // The tick comes before its piece is copied. If the counter reports the budget used up, the
    // scope is stopped and the partly filled buffer is dropped with the early return.
    if (scope->counter().tick(8 * m)) {
      scope->stop();
      return p;
    }
    std::memcpy(values.get() + i, r.values.data() + i, m * sizeof(double));
  }
  // The filled buffer moves into the tensor, so the values are copied only once.
  return p.loaded(Tensor(r.shape, std::move(values)), r.id);
}

// ---- Linear ------------------------------------------------------------------------------------

Linear::Linear(Param w, std::optional<Param> b) : weight(std::move(w)), bias(std::move(b)) {
  // Only the rank is checked here. d_in and d_out are then read from the two extents.
  if (weight.shape().size() != 2) panic("Linear: weight must be rank 2, got shape " + shape_text(weight.shape()));
}

Tensor Linear::forward(const Tensor& x) const {
  // With a rank-2 weight, matmul treats x of any rank as rows of d_in, so a [4, 5, 3] input with a
  // [3, 2] weight gives [4, 5, 2].
  Tensor y = matmul(x, weight.val());
  // The bias of shape [d_out] broadcasts over every leading axis through the add operator.
  if (bias) y = y + bias->val();
  return y;
}


// ---- LayerNorm ---------------------------------------------------------------------------------

LayerNorm::LayerNorm(Param g, Param b, double e) : gamma(std::move(g)), beta(std::move(b)), eps(e) {}

LayerNorm LayerNorm::init(std::size_t d, double eps) {
  // Ones and zeros make the first output the plain normalised z. Both parameters use the default
  // trainable setting.
  return LayerNorm(Param(Tensor::ones({d})), Param(Tensor::zeros({d})), eps);
}

namespace {
// Rows whose sums are taken side by side: each row's sum is its own chain in order along the row
// (the bits of one row after the other), but the chains of kNormRowGroup rows overlap.
constexpr std::size_t kNormRowGroup = 8;
}  // namespace

[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]]
void layer_norm_rows(const double* x, std::size_t r0, std::size_t r1, std::size_t n, double eps, const double* gamma,
                     const double* beta, double* out, double* xhat, double* inv, double* mean_out,
                     double* sd_out) {
  const double count = static_cast<double>(n);
  // Rows are taken in groups of kNormRowGroup, and the last group may be shorter. Rows 0 to 19 run
  // as groups of 8, 8 and 4.
  for (std::size_t r = r0; r < r1; r += kNormRowGroup) {
    const std::size_t rows = std::min(kNormRowGroup, r1 - r);
    // The accumulators are reset for each group. Only the first `rows` entries are used.
    double mean[kNormRowGroup] = {}, sd[kNormRowGroup] = {};
    const double* xr = x + r * n;
    // With j outside and q inside, each row's sum still adds its elements in order along the row,
    // while the chains of up to 8 rows run interleaved.
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t q = 0; q < rows; ++q) mean[q] += xr[q * n + j];
    for (std::size_t q = 0; q < rows; ++q) mean[q] /= count;
    // The second pass sums squared deviations from the mean just found (a two-pass variance), not
    // the raw squares.
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t q = 0; q < rows; ++q) {
        const double c = xr[q * n + j] - mean[q];
        sd[q] += c * c;
      }
    for (std::size_t q = 0; q < rows; ++q) {
      // sd[q] is overwritten with sqrt(var + eps), which both the normalisation and the optional
      // outputs read.
      sd[q] = std::sqrt(sd[q] / count + eps);
      const double* xq = xr + q * n;
      double* o = out + (r + q) * n;
      // xhat is optional. A null pointer skips storing z and keeps only the output.
      double* h = xhat ? xhat + (r + q) * n : nullptr;
      for (std::size_t j = 0; j < n; ++j) {
        // This divides by sd, as the graph path divides by sqrt(var + eps), instead of multiplying
        // by a reciprocal.
        const double z = (xq[j] - mean[q]) / sd[q];
        if (h) h[j] = z;
        o[j] = z * gamma[j] + beta[j];
      }
      if (inv) inv[r + q] = 1.0 / sd[q];
      if (mean_out) mean_out[r + q] = mean[q];
      if (sd_out) sd_out[r + q] = sd[q];
    }
  }
}

Tensor LayerNorm::forward(const Tensor& x) const {
  const Tensor& g = gamma.val();
  const Tensor& b = beta.val();
  const std::size_t d = x.rank() ? x.dim(-1) : 0;
  // The fused path needs a non-zero last axis, gamma and beta of exactly [d], and no operand that
  // records a graph. Anything else takes the op-based path below.
  if (d > 0 && g.shape() == Shape{d} && b.shape() == Shape{d} && !needs_graph({&x, &g, &b})) {
    auto out = alloc_values(x.numel());
    const double *xv = x.data(), *gv = g.data(), *bv = b.data();
    // x.numel() / d is the number of rows of length d that parallel_rows splits into [r0, r1)
    // ranges.
    parallel_rows(x.numel() / d, 4 * d, [&](std::size_t r0, std::size_t r1) {
      // No xhat or inv is requested here, and mean_out and sd_out take their null defaults, so
      // only out is written.
      layer_norm_rows(xv, r0, r1, d, eps, gv, bv, out.get(), nullptr, nullptr);
    });
    return Tensor(x.shape(), std::move(out));
  }
  // The op-based path computes the same formula but records backward rules. It also serves any
  // gamma or beta that only broadcasts to [d].
  const double n = static_cast<double>(x.dim(-1));
  Tensor centered = x - mean_dim(x, -1, true);
  Tensor var = div(sum_dim(centered * centered, -1, true), n);
  Tensor normalized = centered / sqrt(var + eps);
  return normalized * gamma.val() + beta.val();
}


// ---- Gru ---------------------------------------------------------------------------------------

Gru::Gru(Linear ui, Linear uh, Linear ri, Linear rh, Linear ni, Linear nh, std::size_t d)
    : update_input(std::move(ui)), update_hidden(std::move(uh)), reset_input(std::move(ri)),
      reset_hidden(std::move(rh)), new_input(std::move(ni)), new_hidden(std::move(nh)), d_hidden(d) {}

Tensor Gru::forward(const Tensor& x, const Tensor& h) const {
  // The update gate z blends old and new state: z = 1 keeps h unchanged, z = 0 takes the candidate
  // n.
  Tensor z = sigmoid(update_input.forward(x) + update_hidden.forward(h));
  Tensor r = sigmoid(reset_input.forward(x) + reset_hidden.forward(h));
  // r scales h before new_hidden is applied, so new_hidden's bias is added unscaled by the reset
  // gate.
  Tensor n = tanh(new_input.forward(x) + new_hidden.forward(r * h));
  return n * (1.0 - z) + z * h;
}


}  // namespace velk::ad
