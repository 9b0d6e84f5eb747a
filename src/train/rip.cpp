#include "train/rip.hpp"

#include <vector>

#include "base/maths.hpp"
#include "base/panic.hpp"

namespace velk::train::optim {

namespace {

std::expected<void, TrainError> check(const RipState& s) {
  if (s.n_oscillators < 1) return std::unexpected(TrainError::empty_band("oscillators"));
  if (!non_negative(s.lr)) return std::unexpected(TrainError::invalid_learning_rate(s.lr));
  if (!positive(s.target_amplitude)) return std::unexpected(TrainError::invalid_target_amplitude(s.target_amplitude));
  return {};
}

constexpr StateField<RipState> kFields[] = {
    {{"n_oscillators"}, &RipState::n_oscillators},
    {{"lr"}, &RipState::lr},
    {{"target_amplitude"}, &RipState::target_amplitude},
};

// Column means of a [b, n] batch (b >= 1), rows added in order.
std::vector<double> column_means(const ad::Tensor& x) {
  const std::size_t b = x.shape()[0], n = x.shape()[1];
  std::vector<double> m(n, 0.0);
  const double* p = x.data();
  for (std::size_t i = 0; i < b; ++i)
    for (std::size_t j = 0; j < n; ++j) m[j] += p[i * n + j];
  for (double& v : m) v /= static_cast<double>(b);
  return m;
}

}  // namespace

std::expected<Rip, TrainError> Rip::make(RipState s) {
  if (auto c = check(s); !c) return std::unexpected(c.error());
  return Rip(s);
}

std::expected<ad::Tensor, TrainError> Rip::step(const ad::Tensor& coupling, const ad::Tensor* grad,
                                                const StepFeedback& feedback) const {
  velk::invariant(coupling.rank() == 2 && (!grad || grad->rank() == 2), "Rip works on 2-D tensors");
  velk::invariant(feedback.phase.has_value() == feedback.amplitude.has_value(),
                  "phase and amplitude come together");
  std::vector<double> c = coupling.to_vec();
  if (grad) {
    if (grad->shape() != coupling.shape())
      return std::unexpected(TrainError::shape_mismatch("grad", coupling.shape(), grad->shape()));
    const double* g = grad->data();
    for (std::size_t e = 0; e < c.size(); ++e) c[e] = c[e] - s_.lr * g[e];
  }
  if (feedback.phase) {
    const ad::Tensor& phase = *feedback.phase;
    const ad::Tensor& amplitude = *feedback.amplitude;
    velk::invariant(phase.rank() == 2 && amplitude.rank() == 2, "feedback batches are 2-D");
    const std::size_t n = static_cast<std::size_t>(s_.n_oscillators);
    if (coupling.shape() != ad::Shape{n, n})
      return std::unexpected(TrainError::shape_mismatch("coupling", {n, n}, coupling.shape()));
    const std::size_t b = phase.shape()[0];
    if (phase.shape() != ad::Shape{b, n})
      return std::unexpected(TrainError::shape_mismatch("phase", {b, n}, phase.shape()));
    if (amplitude.shape() != phase.shape())
      return std::unexpected(TrainError::shape_mismatch("amplitude", phase.shape(), amplitude.shape()));
    // Means over an empty batch have no value.
    if (b == 0) return std::unexpected(TrainError::insufficient_samples("phase", 1, 0));
    const std::vector<double> pm = column_means(phase), am = column_means(amplitude);
    std::vector<double> diff(n), cosines(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) diff[j] = pm[i] - pm[j];
      maths::cos(diff, cosines);
      const double shortfall = s_.target_amplitude - am[i];
      double* row = c.data() + i * n;
      for (std::size_t j = 0; j < n; ++j) {
        const double h = (cosines[j] * am[j]) * shortfall;
        row[j] = row[j] + s_.lr * h;
      }
      row[i] = 0.0;
    }
  }
  return ad::Tensor::from_vec(coupling.shape(), std::move(c));
}

std::optional<std::string> Rip::state_dict() const { return write_state(kFields, s_); }

std::expected<void, StateError> Rip::load_state_dict(std::string_view text) {
  return load_state(text, kFields, "RipState", check, s_);
}

}  // namespace velk::train::optim
