/*
 * Implements Rip's validation, serialization and step. The step builds a new coupling matrix: it
 * copies the input, or subtracts lr times the gradient, in parallel pieces that ask `stop`. Then,
 * when the feedback carries phase and amplitude, it adds the Hebbian term row by row from the
 * batch's column means and zeroes the diagonal. A stop at any point returns an empty optional with
 * no result tensor. The same check guards make and load_state_dict, so a loaded state obeys the
 * same rules as a made one.
 */
#include "train/rip.hpp"

#include <vector>

#include "autodiff/elementwise.hpp"
#include "autodiff/graph.hpp"
#include "base/maths.hpp"
#include "base/panic.hpp"

namespace velk::train::optim {

namespace {

// Shared by make and load_state_dict; the fields are tested in this order and only the first
// failure is reported.
std::expected<void, TrainError> check(const RipState& s) {
  if (s.n_oscillators < 1) return std::unexpected(TrainError::empty_band("oscillators"));
  if (!non_negative(s.lr)) return std::unexpected(TrainError::invalid_learning_rate(s.lr));
  if (!positive(s.target_amplitude)) return std::unexpected(TrainError::invalid_target_amplitude(s.target_amplitude));
  return {};
}

// One field list serves both writing and loading the state, so the two always use the same names.
constexpr StateField<RipState> kFields[] = {
    {{"n_oscillators"}, &RipState::n_oscillators},
    {{"lr"}, &RipState::lr},
    {{"target_amplitude"}, &RipState::target_amplitude},
};

// Column means of a [b, n] batch (b >= 1), rows added in order, asking `stop` between rows;
// nothing when it said stop.
std::optional<std::vector<double>> column_means(const ad::Tensor& x, InterruptCounter& stop) {
  const std::size_t b = x.shape()[0], n = x.shape()[1];
  std::vector<double> m(n, 0.0);
  const double* p = x.data();
  for (std::size_t i = 0; i < b; ++i) {
    // Each row counts its width as work, so the probe sees work in proportion to the elements
    // added.
    if (stop.tick(n)) return std::nullopt;
    for (std::size_t j = 0; j < n; ++j) m[j] += p[i * n + j];
  }
  for (double& v : m) v /= static_cast<double>(b);
  return m;
}

// The work of one cosine of the maths layer, in interrupt units.
constexpr std::uint64_t kCosineWork = 16;

}  // namespace

std::expected<Rip, TrainError> Rip::make(RipState s) {
  if (auto c = check(s); !c) return std::unexpected(c.error());
  return Rip(s);
}

std::expected<std::optional<ad::Tensor>, TrainError> Rip::step(const ad::Tensor& coupling, const ad::Tensor* grad,
                                                               const StepFeedback& feedback, InterruptCounter& stop) const {
  velk::invariant(coupling.rank() == 2 && (!grad || grad->rank() == 2), "Rip works on 2-D tensors");
  velk::invariant(feedback.phase.has_value() == feedback.amplitude.has_value(),
                  "phase and amplitude come together");
  if (grad && grad->shape() != coupling.shape())
    return std::unexpected(TrainError::shape_mismatch("grad", coupling.shape(), grad->shape()));
  // Without feedback b stays 0, and neither the coupling's shape nor n is checked against the
  // state; only the gradient's shape against the coupling is.
  const std::size_t b = feedback.phase ? feedback.phase->shape()[0] : 0;
  const std::size_t n = static_cast<std::size_t>(s_.n_oscillators);
  if (feedback.phase) {
    const ad::Tensor& phase = *feedback.phase;
    const ad::Tensor& amplitude = *feedback.amplitude;
    velk::invariant(phase.rank() == 2 && amplitude.rank() == 2, "feedback batches are 2-D");
    if (coupling.shape() != ad::Shape{n, n})
      return std::unexpected(TrainError::shape_mismatch("coupling", {n, n}, coupling.shape()));
    if (phase.shape() != ad::Shape{b, n})
      return std::unexpected(TrainError::shape_mismatch("phase", {b, n}, phase.shape()));
    if (amplitude.shape() != phase.shape())
      return std::unexpected(TrainError::shape_mismatch("amplitude", phase.shape(), amplitude.shape()));
    // Means over an empty batch have no value.
    if (b == 0) return std::unexpected(TrainError::insufficient_samples("phase", 1, 0));
  }
  // The result always gets fresh storage, so the caller's coupling is never written, even when the
  // Hebbian pass runs.
  const std::size_t total = coupling.numel();
  auto out = ad::alloc_values(total);
  double* c = out.get();
  const double* from = coupling.data();
  const double* g = grad ? grad->data() : nullptr;
  const double lr = s_.lr;
  // A stop here is not an error: the step succeeds with nothing in the result's place.
  if (!ad::detail::parallel_elements_asking(total, stop, [&](std::size_t lo, std::size_t hi) {
        if (g)
          for (std::size_t e = lo; e < hi; ++e) c[e] = from[e] - lr * g[e];
        else
          std::copy(from + lo, from + hi, c + lo);
      }))
    return std::optional<ad::Tensor>();
  if (feedback.phase) {
    const auto pm = column_means(*feedback.phase, stop);
    if (!pm) return std::optional<ad::Tensor>();
    const auto am = column_means(*feedback.amplitude, stop);
    if (!am) return std::optional<ad::Tensor>();
    std::vector<double> diff(n), cosines(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Each row's tick charges n cosines at kCosineWork units apiece before that row's cosines
      // are computed.
      if (stop.tick(interrupt_work({n, kCosineWork}))) return std::optional<ad::Tensor>();
      for (std::size_t j = 0; j < n; ++j) diff[j] = (*pm)[i] - (*pm)[j];
      maths::cos(diff, cosines);
      // With target 1.0, am[i] = 0.6, am[j] = 0.5 and equal mean phases, h = 1 · 0.5 · 0.4 = 0.2,
      // and lr 0.01 adds 0.002 to entry (i, j); opposed phases subtract 0.002. When am[i] lies
      // above the target the shortfall is negative and both signs flip.
      const double shortfall = s_.target_amplitude - (*am)[i];
      double* row = c + i * n;
      for (std::size_t j = 0; j < n; ++j) {
        const double h = (cosines[j] * (*am)[j]) * shortfall;
        row[j] = row[j] + s_.lr * h;
      }
      // Self-coupling is cleared after the row's update, and only on steps with feedback.
      row[i] = 0.0;
    }
  }
  return std::optional<ad::Tensor>(ad::Tensor(coupling.shape(), std::move(out)));
}

std::optional<std::string> Rip::state_dict() const { return write_state(kFields, s_); }

std::expected<void, StateError> Rip::load_state_dict(std::string_view text) {
  return load_state(text, kFields, "RipState", check, s_);
}

}  // namespace velk::train::optim
