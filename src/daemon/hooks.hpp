// Per-step training telemetry with constant memory, packaged once per epoch into a
// SubconsciousState for the controller daemon.
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "daemon/error.hpp"
#include "daemon/state.hpp"

namespace velk::daemon {

// A non-negative duration as whole seconds plus nanoseconds (below 1e9).
struct Elapsed {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  // seconds (finite, >= 0) rounded to the nearest nanosecond, ties to even; nullopt when the
  // whole seconds do not fit 64 bits or the input is negative or not finite.
  static std::optional<Elapsed> from_secs_f64(double seconds);
};

struct LatencyStats {
  double p50 = 0, p95 = 0, throughput = 0;
};

class TrainingHooks {
 public:
  static std::expected<TrainingHooks, DaemonError> create(double loss_ema_alpha,
                                                          std::uint64_t latency_window);

  void on_step_end_with_elapsed(Elapsed elapsed, double loss,
                                std::optional<std::span<const double>> grad_norms);
  SubconsciousState on_epoch_end(std::int64_t epoch, std::optional<double> loss,
                                 std::vector<double> r_per_band, std::optional<double> r_global,
                                 double lr_current, double scalr_alpha, CouplingRegime regime,
                                 double timestamp);
  LatencyStats latency_percentiles() const;

  double loss_ema() const { return loss_ema_; }
  double loss_variance() const { return loss_variance_; }
  double grad_norm_ema() const { return grad_norm_ema_; }
  std::uint64_t step_count() const { return step_count_; }
  double loss_ema_alpha() const { return alpha_; }
  std::uint64_t latency_window() const { return window_size_; }
  const std::deque<double>& window() const { return window_; }

 private:
  TrainingHooks(double alpha, std::uint64_t window) : alpha_(alpha), window_size_(window) {}

  // The deque allocates in blocks as it fills, so an enormous window costs nothing up front.
  std::deque<double> window_;
  double alpha_;
  std::uint64_t window_size_;
  double loss_ema_ = 0.0;
  double loss_variance_ = 0.0;
  double grad_norm_ema_ = 0.0;
  std::uint64_t step_count_ = 0;
};

}  // namespace velk::daemon
