#include "train/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/ordering.hpp"
#include "base/moments.hpp"

namespace velk::train {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// ln Gamma(1/2) as the Lanczos approximation gives it.
constexpr double kLogGammaHalf = 0.5723649429246995;

double mean_of(std::span<const double> xs) {
  double s = 0.0;
  for (double x : xs) s += x;
  return s / static_cast<double>(xs.size());
}

// The largest scale s <= n with s * (1 - 2^-53) < n, so that a draw f * s truncates below n.
double index_scale(std::uint64_t n) {
  const double target = static_cast<double>(n);
  double scale = target;
  while (scale * (1.0 - 0x1p-53) >= target) scale = std::nextafter(scale, 0.0);
  return scale;
}

using u128 = unsigned __int128;

// One resample index: the top 53 bits of the next output as a fraction, times the scale,
// truncated and clamped to n - 1.
inline std::size_t draw_index(Seed& seed, double scale, std::size_t n) {
  const double f = static_cast<double>(seed.next_u64() >> 11) * 0x1p-53;
  // f * scale lies in [0, n): a signed conversion truncates it the same way, more cheaply.
  const auto idx = static_cast<std::size_t>(static_cast<std::int64_t>(f * scale));
  return idx > n - 1 ? n - 1 : idx;
}

// Draws of a resample between two asks, when a resample has more (draws from many values are
// cache misses, each many times a unit of work).
constexpr std::size_t kDrawPiece = std::size_t{1} << 14;

// Adds to s0..s3 the values at the next `count` draws of seeds[0..3], the four side by side.
[[gnu::always_inline]] inline void add_draws(std::span<const double> values, double scale, Seed* seeds, double& s0,
                                             double& s1, double& s2, double& s3, std::size_t count) {
  const std::size_t n = values.size();
  const double* v = values.data();
  for (std::size_t k = 0; k < count; ++k) {
    s0 += v[draw_index(seeds[0], scale, n)];
    s1 += v[draw_index(seeds[1], scale, n)];
    s2 += v[draw_index(seeds[2], scale, n)];
    s3 += v[draw_index(seeds[3], scale, n)];
  }
}

// Adds to s the values at the next `count` draws of seeds[0].
[[gnu::always_inline]] inline void add_draws(std::span<const double> values, double scale, Seed* seeds, double& s,
                                             std::size_t count) {
  const std::size_t n = values.size();
  const double* v = values.data();
  for (std::size_t k = 0; k < count; ++k) s += v[draw_index(seeds[0], scale, n)];
}

// Means of `count` resamples, drawing from `seed`; false when the interrupt probe stops it.
[[nodiscard]] bool resample_run(std::span<const double> values, double scale, Seed& seed, double* means,
                                std::uint64_t count, InterruptCounter& stop) {
  const std::size_t n = values.size();
  const double dn = static_cast<double>(n);
  for (std::uint64_t b = 0; b < count; ++b) {
    double s = 0.0;
    if (n <= kDrawPiece) {
      if (stop.tick(interrupt_work({n, 4}))) return false;
      add_draws(values, scale, &seed, s, n);
    } else {
      for (std::size_t k = 0; k < n;) {
        const std::size_t len = std::min(n - k, kDrawPiece);
        add_draws(values, scale, &seed, s, len);
        k += len;
        if (stop.tick(interrupt_work({len, 4}))) return false;
      }
    }
    means[b] = s / dn;
  }
  return true;
}

// The bootstrap means in resample order. The resamples are split into four contiguous runs,
// each drawing from its own copy of the seed moved ahead to the run's first draw, and the four
// runs advance in step: four independent generator and sum chains, each value exactly as one
// sequential pass gives it. The seed ends where the sequential pass leaves it, and is left as it
// was when the interrupt probe stops the resampling (Interrupted).
Result<void> resample_means(std::span<const double> values, std::uint64_t n_bootstrap, Seed& seed,
                            std::span<double> means, InterruptCounter& stop) {
  const std::size_t n = values.size();
  const double scale = index_scale(n);
  constexpr std::uint64_t kLanes = 4;
  const std::uint64_t run = n_bootstrap / kLanes;
  Seed lane[kLanes] = {seed, seed, seed, seed};
  bool ok = run > 0;
  for (std::uint64_t l = 1; ok && l < kLanes; ++l)
    ok = lane[l].jump(static_cast<u128>(l) * run * n).has_value();
  if (!ok) {
    Seed work = seed;
    if (!resample_run(values, scale, work, means.data(), n_bootstrap, stop))
      return std::unexpected(TrainError::interrupted());
    seed = work;
    return {};
  }
  const double dn = static_cast<double>(n);
  for (std::uint64_t b = 0; b < run; ++b) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    if (n <= kDrawPiece) {
      if (stop.tick(interrupt_work({n, 4 * kLanes}))) return std::unexpected(TrainError::interrupted());
      add_draws(values, scale, lane, s0, s1, s2, s3, n);
    } else {
      for (std::size_t k = 0; k < n;) {
        const std::size_t len = std::min(n - k, kDrawPiece);
        add_draws(values, scale, lane, s0, s1, s2, s3, len);
        k += len;
        if (stop.tick(interrupt_work({len, 4 * kLanes}))) return std::unexpected(TrainError::interrupted());
      }
    }
    means[b] = s0 / dn;
    means[run + b] = s1 / dn;
    means[2 * run + b] = s2 / dn;
    means[3 * run + b] = s3 / dn;
  }
  // The last lane stands at the first draw after the four runs: the rest follow from there.
  if (!resample_run(values, scale, lane[kLanes - 1], means.data() + kLanes * run, n_bootstrap - kLanes * run, stop))
    return std::unexpected(TrainError::interrupted());
  seed = lane[kLanes - 1];
  return {};
}

}  // namespace

std::optional<double> percentile(std::span<const double> samples, double p, InterruptCounter& stop) {
  const std::size_t n = samples.size();
  // Each pass over the samples in pieces between asks, and the selection asking as it goes.
  const auto pieces = [&](std::size_t from, auto&& body) {
    for (std::size_t lo = from; lo < n;) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - lo, stop.steps_before_ask(1)));
      body(lo, lo + len);
      lo += len;
      if (stop.tick(len)) return false;
    }
    return true;
  };
  bool nan = false;
  // Each piece scanned by the standard algorithm (a running value kept in a capture would be
  // stored and loaded at every element).
  if (!pieces(0, [&](std::size_t lo, std::size_t hi) {
        nan = nan || std::any_of(samples.begin() + lo, samples.begin() + hi, [](double x) { return std::isnan(x); });
      }))
    return std::nullopt;
  if (nan) return kNaN;
  if (n == 1) return samples[0];
  const double rank = p / 100.0 * static_cast<double>(n - 1);
  const double lo_f = std::floor(rank), hi_f = std::ceil(rank);
  const auto lo = static_cast<std::size_t>(lo_f), hi = static_cast<std::size_t>(hi_f);
  // Only the order statistics at lo and hi are needed: a selection gives exactly the values a
  // full sort would put there.
  std::vector<double> work;
  work.reserve(n);
  if (!pieces(0, [&](std::size_t a, std::size_t b) { work.insert(work.end(), samples.begin() + a, samples.begin() + b); }))
    return std::nullopt;
  if (!select_asking(std::span<double>(work), lo, stop, 4)) return std::nullopt;
  const double at_lo = work[lo];
  if (lo == hi) return at_lo;
  double at_hi = work[lo + 1];
  // The first of equal minima, as std::min_element over the whole tail finds it.
  if (!pieces(lo + 1, [&](std::size_t a, std::size_t b) {
        const double m = *std::min_element(work.begin() + static_cast<std::ptrdiff_t>(a), work.begin() + static_cast<std::ptrdiff_t>(b));
        if (m < at_hi) at_hi = m;
      }))
    return std::nullopt;
  const double frac = rank - lo_f;
  return (1.0 - frac) * at_lo + frac * at_hi;
}

std::expected<BootstrapCi, TrainError> bootstrap_ci(std::span<const double> values,
                                                    std::uint64_t n_bootstrap, Seed& seed,
                                                    double alpha) {
  if (values.empty()) return std::unexpected(TrainError::insufficient_samples("values", 1, 0));
  if (n_bootstrap == 0) return std::unexpected(TrainError::invalid_bootstrap_count(0));
  if (!std::isfinite(alpha) || !(alpha > 0.0) || !(alpha < 1.0))
    return std::unexpected(TrainError::invalid_significance_level(alpha));
  velk::require_memory(n_bootstrap, 2 * sizeof(double));  // the resampled means and a working copy
  const std::size_t n = values.size();
  // Every mean is written before it is read: the pages are first touched by the asking loops. The
  // seed moves only once the whole call is through.
  const auto means_store = std::make_unique_for_overwrite<double[]>(n_bootstrap);
  const std::span<double> means(means_store.get(), n_bootstrap);
  InterruptCounter stop;
  Seed moved = seed;
  if (n == 1) {
    for (std::uint64_t b = 0; b < n_bootstrap;) {
      const std::uint64_t len = std::min(n_bootstrap - b, stop.steps_before_ask(1));
      std::fill_n(means.begin() + static_cast<std::ptrdiff_t>(b), len, values[0]);
      b += len;
      if (stop.tick(len)) return std::unexpected(TrainError::interrupted());
    }
  } else if (auto r = resample_means(values, n_bootstrap, moved, means, stop); !r) {
    return std::unexpected(std::move(r.error()));
  }
  BootstrapCi r;
  r.mean = mean_of(values);
  const auto lower = percentile(means, (alpha * 100.0) * 0.5, stop);
  const auto upper = lower ? percentile(means, (1.0 - 0.5 * alpha) * 100.0, stop) : std::nullopt;
  if (!upper) return std::unexpected(TrainError::interrupted());
  r.ci_lower = *lower;
  r.ci_upper = *upper;
  r.ci_width = r.ci_upper - r.ci_lower;
  const double mbar = mean_of(means);
  double ss = 0.0;
  for (double m : means) {
    const double d = m - mbar;
    ss += d * d;
  }
  r.se = std::sqrt(ss / static_cast<double>(n_bootstrap));
  seed = moved;
  return r;
}

double log_gamma(double x) {
  static constexpr double c[9] = {0.99999999999980993,  676.5203681218851,     -1259.1392167224028,
                                  771.32342877765313,   -176.61502916214059,   12.507343278686905,
                                  -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7};
  constexpr double pi = 3.141592653589793;
  if (x < 0.5) return maths::log(pi / maths::sin(pi * x)) - log_gamma(1.0 - x);
  const double y = x - 1.0;
  const double t = y + 7.5;
  double s = c[0];
  for (int i = 1; i < 9; ++i) s += c[i] / (y + static_cast<double>(i));
  return (y + 0.5) * maths::log(t) + 0.9189385332046727 - t + maths::log(s);
}

double betacf(double a, double b, double x) {
  constexpr double tiny = 1e-300;
  auto guard = [](double v) { return std::fabs(v) < tiny ? tiny : v; };
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double cc = 1.0;
  double d = guard(1.0 - qab * x / qap);
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m <= 200; ++m) {
    const double dm = static_cast<double>(m), m2 = 2.0 * dm;
    double aa = dm * (b - dm) * x / ((qam + m2) * (a + m2));
    d = guard(1.0 + aa * d);
    cc = guard(1.0 + aa / cc);
    d = 1.0 / d;
    h *= d * cc;
    aa = -(a + dm) * (qab + dm) * x / ((a + m2) * (qap + m2));
    d = guard(1.0 + aa * d);
    cc = guard(1.0 + aa / cc);
    d = 1.0 / d;
    const double del = d * cc;
    h *= del;
    if (std::fabs(del - 1.0) < 3e-16) break;
  }
  return h;
}

double cohens_d(std::span<const double> a, std::span<const double> b) { return moments::cohens_d(a, b); }

namespace {

// Welch's squared standard errors (sample variance over n), their sum and the degrees of freedom.
struct WelchSpread {
  double sa, sb, s, df;
};

WelchSpread welch_spread(const moments::TwoSample& m, double na, double nb) {
  const double sa = (m.ss_a / (na - 1.0)) / na, sb = (m.ss_b / (nb - 1.0)) / nb, s = sa + sb;
  const double df = (sa > 0.0 || sb > 0.0) ? s * s / (sa * sa / (na - 1.0) + sb * sb / (nb - 1.0)) : na + nb - 2.0;
  return {sa, sb, s, df};
}

}  // namespace

namespace {

// The moments' passes as given (`Moments::two_sample`, `overflow_shift`, `cohens_d`: the plain
// ones, or ones that ask the interrupt probe); interrupted when one of them says stop.
template <class Moments>
std::expected<WelchTTest, TrainError> welch(std::span<const double> a, std::span<const double> b, Moments& mo) {
  if (a.size() < 2) return std::unexpected(TrainError::insufficient_samples("group_a", 2, a.size()));
  if (b.size() < 2) return std::unexpected(TrainError::insufficient_samples("group_b", 2, b.size()));
  const double na = static_cast<double>(a.size()), nb = static_cast<double>(b.size());
  const auto m0 = mo.two_sample(a, b, 1.0);
  if (!m0) return std::unexpected(TrainError::interrupted());
  const moments::TwoSample m = *m0;
  const WelchSpread w = welch_spread(m, na, nb);
  WelchTTest r;
  r.mean_diff = m.mean_a - m.mean_b;
  r.t_stat = w.s > 0.0 ? r.mean_diff / std::sqrt(w.s) : 0.0;
  double df = w.df;
  if (!std::isfinite(w.s) || !std::isfinite(w.df)) {
    // A sum of squares (or the square of s) overflowed: t and df are free of the scale, so they
    // come from the samples scaled down by 2^shift; what did not overflow keeps its value.
    const auto shift0 = mo.overflow_shift(a, b);
    if (!shift0) return std::unexpected(TrainError::interrupted());
    if (const int shift = *shift0; shift > 0) {
      const auto ms0 = mo.two_sample(a, b, std::ldexp(1.0, -shift));
      if (!ms0) return std::unexpected(TrainError::interrupted());
      const moments::TwoSample ms = *ms0;
      const WelchSpread ws = welch_spread(ms, na, nb);
      const double diff = ms.mean_a - ms.mean_b;
      if (!std::isfinite(m.mean_a) || !std::isfinite(m.mean_b)) r.mean_diff = std::ldexp(diff, shift);
      if (!std::isfinite(w.s)) r.t_stat = ws.s > 0.0 ? diff / std::sqrt(ws.s) : 0.0;
      df = ws.df;
    }
  }
  r.p_value = kNaN;
  if (std::isfinite(r.t_stat) && std::isfinite(df) && df > 0.0) {
    const double x = df / (r.t_stat * r.t_stat + df);
    const double pa = df / 2.0;
    double p;
    if (x <= 0.0) {
      p = 0.0;
    } else if (x >= 1.0) {
      p = 1.0;
    } else {
      const double front = maths::exp(log_gamma(pa + 0.5) - log_gamma(pa) - kLogGammaHalf +
                                       pa * maths::log(x) + 0.5 * maths::log(1.0 - x));
      if (x < (pa + 1.0) / (pa + 0.5 + 2.0))
        p = front * betacf(pa, 0.5, x) / pa;
      else
        p = 1.0 - front * betacf(0.5, pa, 1.0 - x) / 0.5;
    }
    r.p_value = std::clamp(p, 0.0, 1.0);
  }
  const auto d = mo.cohens_d(a, b);
  if (!d) return std::unexpected(TrainError::interrupted());
  r.cohens_d = *d;
  return r;
}

}  // namespace

std::expected<WelchTTest, TrainError> welch_t_test(std::span<const double> a, std::span<const double> b) {
  moments::PlainPasses mo;
  return welch(a, b, mo);
}

std::expected<WelchTTest, TrainError> welch_t_test(std::span<const double> a, std::span<const double> b,
                                                   InterruptCounter& stop) {
  moments::AskingPasses mo{stop};
  return welch(a, b, mo);
}

std::optional<double> cohens_d(std::span<const double> a, std::span<const double> b, InterruptCounter& stop) {
  return moments::cohens_d(a, b, stop);
}

}  // namespace velk::train
