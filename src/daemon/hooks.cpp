/*
 * Turns each training step's duration, loss and optional gradient norms into constant-memory
 * telemetry: step times go into a bounded window of milliseconds, while loss, loss variance and
 * gradient norm are folded into exponential moving averages weighted by alpha. create checks the
 * settings, on_step_end_with_elapsed runs once per step, and on_epoch_end sorts the window into
 * percentiles and copies the running values into a SubconsciousState. The window and the averages
 * carry over from one epoch to the next.
 */
#include "daemon/hooks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace velk::daemon {

std::optional<Elapsed> Elapsed::from_secs_f64(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  if (seconds >= 0x1p64) return std::nullopt;
  const double whole = std::floor(seconds);
  const double frac = seconds - whole;  // exact
  std::uint64_t secs = static_cast<std::uint64_t>(whole);
  std::uint64_t nanos = 0;
  if (frac > 0) {
    // frac = m * 2^e exactly; nanos = round_half_even(m * 1e9 * 2^e) in 128-bit arithmetic.
    int exp = 0;
    const double f = std::frexp(frac, &exp);  // f in [0.5, 1)
    const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    const int shift = 53 - exp;  // > 0 since frac < 1
    const unsigned __int128 p = static_cast<unsigned __int128>(m) * 1000000000u;
    // shift is at least 53 and m * 1e9 stays below 2^83; at a shift of 128 or more the result
    // rounds to zero, so nanos stays 0.
    if (shift < 128) {
      unsigned __int128 q = p >> shift;
      const unsigned __int128 rem = p - (q << shift);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      // Ties go to the even quotient; e.g. 1.5 s gives m = 2^52, shift 53, q = 500000000 and rem
      // 0.
      if (rem > half || (rem == half && (q & 1))) ++q;
      nanos = static_cast<std::uint64_t>(q);
    }
  }
  // A fraction just below one can round up to 1e9 nanoseconds, which is carried into the seconds.
  if (nanos >= 1000000000u) {
    nanos -= 1000000000u;
    if (secs == UINT64_MAX) return std::nullopt;
    ++secs;
  }
  return Elapsed{secs, static_cast<std::uint32_t>(nanos)};
}

std::expected<TrainingHooks, DaemonError> TrainingHooks::create(double alpha,
                                                                std::uint64_t latency_window) {
  // alpha must lie in (0, 1].
  if (!std::isfinite(alpha) || !(alpha > 0.0) || alpha > 1.0)
    return std::unexpected(DaemonError::invalid_value("loss_ema_alpha", alpha));
  if (latency_window == 0) return std::unexpected(DaemonError::invalid_value("latency_window", 0.0));
  return TrainingHooks(alpha, latency_window);
}

void TrainingHooks::on_step_end_with_elapsed(Elapsed elapsed, double loss,
                                             std::optional<std::span<const double>> grad_norms) {
  if (window_.size() >= window_size_) window_.pop_front();
  const double ms =
      (static_cast<double>(elapsed.nanos) / 1e9 + static_cast<double>(elapsed.secs)) * 1000.0;
  window_.push_back(ms);

  // ema = a*loss + (1-a)*ema, then variance = (1-a)*variance + a*d^2 with d taken from the new
  // average; e.g. a = 0.5 and a first loss of 2 give ema 1 and variance 0.5.
  const double a = alpha_;
  const double keep = 1.0 - a;
  const double t1 = loss * a;
  const double t2 = keep * loss_ema_;
  loss_ema_ = t1 + t2;
  const double d = loss - loss_ema_;
  const double ad = a * d;
  const double v1 = keep * loss_variance_;
  const double v2 = d * ad;
  loss_variance_ = v1 + v2;

  if (grad_norms) {
    // L2 norm of the values ({3, 4} gives 5); without a span the average is left alone, but the
    // step still counts.
    double sum = -0.0;
    for (double g : *grad_norms) {
      const double sq = g * g;
      sum = sum + sq;
    }
    const double norm = grad_norms->empty() ? sum : std::sqrt(sum);
    const double g1 = a * norm;
    const double g2 = keep * grad_norm_ema_;
    grad_norm_ema_ = g1 + g2;
  }
  step_count_ += 1;
}

namespace {
// Integer key that orders like IEEE total order: for negatives the XOR flips every bit except the
// sign, so -0.0 sorts before +0.0.
std::int64_t total_order_key(double x) {
  auto k = std::bit_cast<std::int64_t>(x);
  k ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
  return k;
}
}  // namespace

LatencyStats TrainingHooks::latency_percentiles() const {
  LatencyStats s;
  const std::size_t n = window_.size();
  if (n == 0) return s;
  std::vector<double> sorted(window_.begin(), window_.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) {
    return total_order_key(a) < total_order_key(b);
  });
  // Upper median: n = 4 picks index 2; p95 takes index floor(0.95 n), 9 for n = 10.
  s.p50 = sorted[n / 2];
  const auto k = static_cast<std::size_t>(static_cast<double>(n) * 0.95);
  s.p95 = sorted[std::min(n - 1, k)];
  double sum = -0.0;
  for (double x : sorted) sum = sum + x;
  const double mean = sum / static_cast<double>(n);
  // Steps per second from the mean step time in milliseconds.
  s.throughput = mean > 0 ? 1000.0 / mean : 0.0;
  return s;
}

SubconsciousState TrainingHooks::on_epoch_end(std::int64_t epoch, std::optional<double> loss,
                                              std::vector<double> r_per_band,
                                              std::optional<double> r_global, double lr_current,
                                              double scalr_alpha, CouplingRegime regime,
                                              double timestamp) {
  // A supplied epoch loss replaces the running average; the variance is kept.
  if (loss) loss_ema_ = *loss;
  double rg = 0.0;
  // r_global wins, else the mean of r_per_band, else 0.
  if (r_global) {
    rg = *r_global;
  } else if (!r_per_band.empty()) {
    double sum = -0.0;
    for (double r : r_per_band) sum = sum + r;
    rg = sum / static_cast<double>(r_per_band.size());
  }
  const LatencyStats lat = latency_percentiles();
  SubconsciousState s;
  s.r_per_band = std::move(r_per_band);
  s.r_global = rg;
  s.loss_ema = loss_ema_;
  s.loss_variance = loss_variance_;
  s.grad_norm_ema = grad_norm_ema_;
  s.lr_current = lr_current;
  s.scalr_alpha = scalr_alpha;
  s.gpu_temp = s.gpu_util = s.vram_pct = s.cpu_util = 0.0;
  s.step_latency_p50 = lat.p50;
  s.step_latency_p95 = lat.p95;
  s.throughput = lat.throughput;
  s.epoch = epoch;
  s.timestamp = timestamp;
  s.regime = regime;
  return s;
}

}  // namespace velk::daemon
