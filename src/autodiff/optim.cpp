// Adam with per-tensor gradient clipping (see optim.hpp for the arithmetic).
#include "autodiff/optim.hpp"

#include <cmath>
#include <string>

#include "base/panic.hpp"

namespace velk::ad {

Adam::Adam(AdamConfig config) : config_(config) {
  // A positive limit keeps clip / nf positive; +inf passes the check and disables clipping, since
  // no finite norm exceeds it.
  invariant(config_.grad_clip > 0.0, "Adam: the gradient-norm limit must be positive");
  invariant(config_.beta1 >= 0.0f && config_.beta1 < 1.0f && config_.beta2 >= 0.0f && config_.beta2 < 1.0f,
            "Adam: the moment decays must lie in [0, 1)");
}

Param Adam::step(const Param& param, std::span<const double> grad, double lr) {
  const std::size_t n = param.val().numel();
  if (grad.size() != n)
    panic("Adam: a gradient of " + std::to_string(grad.size()) + " values for a parameter of shape " +
          shape_text(param.shape()));
  // operator[] creates a fresh state with t = 0 at a parameter's first step.
  AdamState& s = state_[param.id()];
  // After the first step, the stored moments must have the parameter's element count.
  if (s.t != 0 && s.m.size() != n)
    panic("Adam: parameter " + std::to_string(param.id()) + " changed its size from " + std::to_string(s.m.size()) +
          " to " + std::to_string(n));

  // Per-tensor clipping: the norm compared and the factor formed in single precision.
  double sq = 0.0;
  for (double g : grad) sq += g * g;
  // The squared sum and its root are float64; only the result is rounded to single precision for
  // the test and the factor.
  const float nf = static_cast<float>(std::sqrt(sq));
  const float clip = static_cast<float>(config_.grad_clip);
  const bool clipped = nf > clip;
  const double factor = clipped ? static_cast<double>(clip / nf) : 1.0;

  const double b1 = static_cast<double>(config_.beta1);
  const double b2 = static_cast<double>(config_.beta2);
  const double eps = static_cast<double>(config_.eps);
  // 1 − β is formed in float and then widened, so c1 is the float value of 1 − 0.9f, not the
  // double difference.
  const double c1 = static_cast<double>(1.0f - config_.beta1);
  const double c2 = static_cast<double>(1.0f - config_.beta2);
  const bool first = s.t == 0;
  // The first step zero-fills the moments, and the loop then uses the first-step formulas.
  if (first) {
    s.m.assign(n, 0.0);
    s.v.assign(n, 0.0);
  }
  s.t += 1;
  const double t = static_cast<double>(s.t);
  // β^t is computed in double and then rounded to float; at t = 1, p1 is 0.9f and bc1 is the
  // widened float 1 − 0.9f.
  const float p1 = static_cast<float>(std::pow(b1, t));
  const float p2 = static_cast<float>(std::pow(b2, t));
  const double bc1 = static_cast<double>(1.0f - p1);
  const double bc2 = static_cast<double>(1.0f - p2);

  const double* p = param.val().data();
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double g = clipped ? grad[i] * factor : grad[i];
    const double gg = g * g;
    s.m[i] = first ? c1 * g : b1 * s.m[i] + c1 * g;
    s.v[i] = first ? c2 * gg : b2 * s.v[i] + c2 * gg;
    const double mh = s.m[i] / bc1;
    const double vh = s.v[i] / bc2;
    const double u = mh / (std::sqrt(vh) + eps);
    out[i] = p[i] - lr * u;
  }
  // A new tensor is built for the result, and the input param is left as it is.
  return param.with_value(Tensor::from_vec(param.shape(), std::move(out)));
}

bool Adam::step(Param& param, const Gradients& grads, double lr) {
  if (!param.requires_grad()) return false;
  const std::optional<Tensor> g = grads.get(param.val());
  if (!g) return false;
  // The parameter is replaced by the stepped copy with the same identity.
  param = step(param, g->values(), lr);
  return true;
}

const AdamState* Adam::state(std::uint64_t id) const {
  auto it = state_.find(id);
  return it == state_.end() ? nullptr : &it->second;
}

}  // namespace velk::ad
