#include "sim/y4q1_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/moments.hpp"
#include "dynamics/seed.hpp"

namespace velk::sim {
namespace {

// The blocks of rows of a Gram matrix's sums: about this many values (a share of the first-level
// cache), and at least this many rows.
constexpr std::size_t kGramBlockValues = 4096;
constexpr std::size_t kGramBlockRows = 8;

using F64x2 = double __attribute__((vector_size(16)));

inline F64x2 load2(const double* p) {
  F64x2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store2(double* p, F64x2 v) { std::memcpy(p, &v, sizeof v); }

// g[c0, c0 + T) continues (or, kFresh, starts from zero) the sums of w(i, r)·w(i, c) over the rows
// i < rows of w, ld doubles apart, in row order: each sum one chain of products rounded and added
// one at a time, as a plain loop over the rows forms it, T of them side by side.
template <std::size_t T, bool kFresh>
[[gnu::always_inline]] inline void gram_tile(double* g, const double* w, std::size_t ld, std::size_t rows,
                                             std::size_t r, std::size_t c0) {
  if constexpr (T == 1) {
    double acc = kFresh ? 0.0 : g[c0];
    for (std::size_t i = 0; i < rows; ++i) acc += w[i * ld + r] * w[i * ld + c0];
    g[c0] = acc;
  } else {
    F64x2 acc[T / 2];
#pragma GCC unroll 8
    for (std::size_t t = 0; t < T / 2; ++t) acc[t] = kFresh ? F64x2{0.0, 0.0} : load2(g + c0 + 2 * t);
    for (std::size_t i = 0; i < rows; ++i) {
      const double* const row = w + i * ld;
      const F64x2 a = {row[r], row[r]};
#pragma GCC unroll 8
      for (std::size_t t = 0; t < T / 2; ++t) acc[t] = acc[t] + a * load2(row + c0 + 2 * t);
    }
#pragma GCC unroll 8
    for (std::size_t t = 0; t < T / 2; ++t) store2(g + c0 + 2 * t, acc[t]);
  }
}

// Row r of a Gram matrix's sums on and above the diagonal (g: its entries, from column 0), over a
// block of rows of w.
template <bool kFresh>
void gram_row(double* g, const double* w, std::size_t ld, std::size_t rows, std::size_t r) {
  std::size_t c = r;
  for (; c + 8 <= ld; c += 8) gram_tile<8, kFresh>(g, w, ld, rows, r, c);
  if (c + 4 <= ld) {
    gram_tile<4, kFresh>(g, w, ld, rows, r, c);
    c += 4;
  }
  if (c + 2 <= ld) {
    gram_tile<2, kFresh>(g, w, ld, rows, r, c);
    c += 2;
  }
  if (c < ld) gram_tile<1, kFresh>(g, w, ld, rows, r, c);
}

double sum(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

double sum_sq_dev(std::span<const double> v, double m) {
  double s = 0.0;
  for (double x : v) {
    const double d = x - m;
    s += d * d;
  }
  return s;
}

std::size_t to_index(double p) {
  // Negative values and NaN become 0, like a saturating float-to-unsigned conversion.
  if (!(p > 0)) return 0;
  if (p >= 18446744073709551615.0) return SIZE_MAX;
  return static_cast<std::size_t>(p);
}

double percentile(std::span<const double> sorted, double p) {
  const std::size_t lo = to_index(std::floor(p));
  const std::size_t hi = to_index(std::ceil(p));
  if (lo == hi) return sorted[lo];
  const double frac = p - static_cast<double>(lo);
  return (1.0 - frac) * sorted[lo] + frac * sorted[hi];
}

// One resample index: min(n - 1, ⌊u·n⌋) for the stream's next u in [0, 1). The product lies in
// [0, n], far below 2^63, where a signed conversion truncates it as to_index does, more cheaply.
[[gnu::always_inline]] inline std::size_t draw_index(Seed& stream, double nd, std::size_t n) {
  const auto idx = static_cast<std::size_t>(static_cast<std::int64_t>(stream.next_f64() * nd));
  return std::min(n - 1, idx);
}

// Draws of a resample between two asks, when a resample has more (draws from many values are
// cache misses, each many times a unit of work).
constexpr std::size_t kDrawPiece = std::size_t{1} << 14;

// Adds to s0..s3 the values at the next `count` draws of streams[0..3], the four side by side.
[[gnu::always_inline]] inline void add_draws(std::span<const double> values, double nd, Seed* streams, double& s0,
                                             double& s1, double& s2, double& s3, std::size_t count) {
  const std::size_t n = values.size();
  for (std::size_t k = 0; k < count; ++k) {
    s0 += values[draw_index(streams[0], nd, n)];
    s1 += values[draw_index(streams[1], nd, n)];
    s2 += values[draw_index(streams[2], nd, n)];
    s3 += values[draw_index(streams[3], nd, n)];
  }
}

// Adds to s the values at the next `count` draws of streams[0].
[[gnu::always_inline]] inline void add_draws(std::span<const double> values, double nd, Seed* streams, double& s,
                                             std::size_t count) {
  const std::size_t n = values.size();
  for (std::size_t k = 0; k < count; ++k) s += values[draw_index(streams[0], nd, n)];
}

// The bootstrap means in resample order, each from the next values.size() draws of one stream.
// The resamples are split into four contiguous runs, each drawing from its own copy of the stream
// moved ahead to the run's first draw, and the four runs advance in step: four independent
// generator and sum chains, each mean exactly as one sequential pass gives it. False when the
// interrupt probe said stop.
bool resample_means(std::span<const double> values, Seed stream, std::span<double> means, InterruptCounter& stop) {
  const std::size_t n = values.size();
  const double nd = static_cast<double>(n);
  const std::uint64_t count = means.size();
  constexpr std::uint64_t kLanes = 4;
  const std::uint64_t run = count / kLanes;
  Seed lane[kLanes] = {stream, stream, stream, stream};
  bool apart = run > 0;
  for (std::uint64_t l = 1; apart && l < kLanes; ++l)
    apart = lane[l].jump(static_cast<u128>(l) * run * n).has_value();
  std::uint64_t b = 0;
  if (apart) {
    for (; b < run; ++b) {
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      if (n <= kDrawPiece) {
        if (stop.tick(interrupt_work({n, 4 * kLanes}))) return false;
        add_draws(values, nd, lane, s0, s1, s2, s3, n);
      } else {
        for (std::size_t k = 0; k < n;) {
          const std::size_t len = std::min(n - k, kDrawPiece);
          add_draws(values, nd, lane, s0, s1, s2, s3, len);
          k += len;
          if (stop.tick(interrupt_work({len, 4 * kLanes}))) return false;
        }
      }
      means[b] = s0 / nd;
      means[run + b] = s1 / nd;
      means[2 * run + b] = s2 / nd;
      means[3 * run + b] = s3 / nd;
    }
    // The last lane stands at the first draw after the four runs: the rest follow from there.
    b = kLanes * run;
    stream = lane[kLanes - 1];
  }
  for (; b < count; ++b) {
    double s = 0.0;
    if (n <= kDrawPiece) {
      if (stop.tick(interrupt_work({n, 4}))) return false;
      add_draws(values, nd, &stream, s, n);
    } else {
      for (std::size_t k = 0; k < n;) {
        const std::size_t len = std::min(n - k, kDrawPiece);
        add_draws(values, nd, &stream, s, len);
        k += len;
        if (stop.tick(interrupt_work({len, 4}))) return false;
      }
    }
    means[b] = s / nd;
  }
  return true;
}

// Values sorted per run of the ascending sort below, and merged per piece: a few tens of
// thousands of comparisons between two asks.
constexpr std::size_t kSortRun = 4096;
constexpr std::size_t kSortPiece = std::size_t{1} << 15;
// The work of one comparison, in interrupt units.
constexpr std::uint64_t kCompareWork = 4;

// Sorts v ascending as std::stable_sort does, asking `stop` between pieces: runs of kSortRun
// values sorted one after the other, then merged pairwise, pass after pass, each merge a piece of
// kSortPiece values at a time. The shorter run of a merge is moved aside to a buffer (half of v at
// most) and merged back with the other, from the front when it is the left one and from the back
// when it is the right one. False when stopped (v then holds its values in some order).
bool stable_sort_asking(std::span<double> v, InterruptCounter& stop) {
  const std::size_t n = v.size();
  for (std::size_t lo = 0; lo < n; lo += kSortRun) {
    const std::size_t hi = std::min(n, lo + kSortRun);
    std::stable_sort(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(hi));
    if (stop.tick(interrupt_work({hi - lo, 12, kCompareWork}))) return false;
  }
  if (n <= kSortRun) return true;
  // Its pages are first touched by the first merges, which ask.
  const auto buf = std::make_unique_for_overwrite<double[]>(n / 2);
  double* const aside = buf.get();
  double* const x = v.data();
  for (std::size_t width = kSortRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo + width < n; lo += 2 * width) {
      const std::size_t mid = lo + width, hi = std::min(n, lo + 2 * width);
      const bool left_aside = mid - lo <= hi - mid;
      const std::size_t from = left_aside ? lo : mid, count = left_aside ? mid - lo : hi - mid;
      for (std::size_t a = 0; a < count; a += kSortPiece) {
        const std::size_t b = std::min(count, a + kSortPiece);
        std::copy(x + from + a, x + from + b, aside + a);
        if (stop.tick(b - a)) return false;
      }
      // Until the values moved aside are all back: the written end never passes the unread end of
      // the run left in place, and of an equal pair the left value goes first.
      std::size_t k = 0;
      if (left_aside) {
        std::size_t j = mid, o = lo;
        while (k < count) {
          const std::size_t end = std::min(hi, o + kSortPiece), from_o = o;
          for (; k < count && o < end; ++o) x[o] = j < hi && x[j] < aside[k] ? x[j++] : aside[k++];
          if (stop.tick((o - from_o) * kCompareWork)) return false;
        }
      } else {
        // From the back: the left run's first i values and the right one's first count - k are left.
        std::size_t i = mid - lo, o = hi;
        while (k < count) {
          const std::size_t end = o - std::min(o - lo, kSortPiece), from_o = o;
          for (; k < count && o > end; --o) {
            const double right = aside[count - 1 - k];
            if (i > 0 && right < x[lo + i - 1]) {
              x[o - 1] = x[lo + --i];
            } else {
              x[o - 1] = right;
              ++k;
            }
          }
          if (stop.tick((from_o - o) * kCompareWork)) return false;
        }
      }
    }
  }
  return true;
}
}  // namespace

std::expected<std::array<double, 5>, SimError> bootstrap_ci(std::span<const double> values, std::uint64_t n_bootstrap,
                                                            double alpha, std::uint64_t seed) {
  const std::size_t n = values.size();
  if (n == 0 || n_bootstrap == 0)
    return std::unexpected(SimError::invalid_input("bootstrap_ci requires non-empty values and n_bootstrap >= 1"));
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(values[i]))
      return std::unexpected(SimError::invalid_input("bootstrap_ci requires finite values"));
  if (!(alpha >= 0.0 && alpha <= 2.0))
    return std::unexpected(SimError::invalid_input("bootstrap_ci requires alpha in [0, 2]"));
  // The resampled means, and the sort's buffer of half as many. Every mean is written before it
  // is read: their pages are first touched by the resampling, which asks.
  require_memory(n_bootstrap, sizeof(double) + sizeof(double) / 2);
  const auto means_store = std::make_unique_for_overwrite<double[]>(n_bootstrap);
  const std::span<double> means(means_store.get(), n_bootstrap);
  InterruptCounter stop;
  if (!resample_means(values, Seed(seed, kBootstrapKey), means, stop)) return std::unexpected(SimError::interrupted());
  if (!stable_sort_asking(means, stop)) return std::unexpected(SimError::interrupted());
  const double last = static_cast<double>(n_bootstrap - 1);
  const double pos_lo = ((alpha * 100.0) * 0.5 / 100.0) * last;
  const double pos_hi = (((1.0 - 0.5 * alpha) * 100.0) / 100.0) * last;
  const double lower = percentile(means, pos_lo);
  const double upper = percentile(means, pos_hi);
  const double m = sum(values) / static_cast<double>(n);
  const double bm = sum(means) / static_cast<double>(n_bootstrap);
  const double se = std::sqrt(sum_sq_dev(means, bm) / static_cast<double>(n_bootstrap));
  return std::array<double, 5>{m, lower, upper, upper - lower, se};
}

std::expected<double, SimError> cohens_d(std::span<const double> a, std::span<const double> b) {
  if (!moments::fresh_counter_may_ask(a.size() + b.size(), moments::kCohensDWork)) return moments::cohens_d(a, b);
  InterruptCounter stop;
  const auto d = moments::cohens_d(a, b, stop);
  if (!d) return std::unexpected(SimError::interrupted());
  return *d;
}

double ln_gamma(double x) {
  static constexpr double coef[9] = {0.9999999999998099,    676.5203681218851,     -1259.1392167224028,
                                     771.3234287776531,     -176.6150291621406,    12.507343278686905,
                                     -0.13857109526572012,  9.984369578019572e-6,  1.5056327351493116e-7};
  if (x < 0.5) {
    const double pi = 3.141592653589793;
    return 1.1447298858494002 - std::log(std::sin(pi * x)) - ln_gamma(1.0 - x);
  }
  const double z = x - 1.0;
  const double t = z + 7.5;
  double series = coef[0];
  for (int i = 1; i < 9; ++i) series += coef[i] / (z + static_cast<double>(i));
  return (z + 0.5) * std::log(t) + 0.9189385332046727 - t + std::log(series);
}

double betacf(double a, double b, double x) {
  const double tiny = 1e-30;
  const double big = 9.999999999999999e29;
  double c = 1.0;
  double d = 1.0 - (a + b) * x / (a + 1.0);
  d = std::fabs(d) < tiny ? big : 1.0 / d;
  double h = d;
  for (int m = 1; m < 200; ++m) {
    const double md = static_cast<double>(m);
    const double m2 = 2.0 * md;
    double aa = md * (b - md) * x / ((a - 1.0 + m2) * (a + m2));
    d = 1.0 + aa * d;
    d = std::fabs(d) < tiny ? big : 1.0 / d;
    c = 1.0 + aa / c;
    if (std::fabs(c) < tiny) c = tiny;
    h = h * (d * c);
    aa = -(a + md) * (a + b + md) * x / ((a + m2) * (a + 1.0 + m2));
    d = 1.0 + aa * d;
    d = std::fabs(d) < tiny ? big : 1.0 / d;
    c = 1.0 + aa / c;
    if (std::fabs(c) < tiny) c = tiny;
    const double del = d * c;
    h = h * del;
    if (std::fabs(del - 1.0) < 3e-12) break;
  }
  return h;
}

namespace {

// Welch's test on the passes as given (moments::PlainPasses or AskingPasses); interrupted when one
// of them says stop.
template <class Passes>
std::expected<std::array<double, 4>, SimError> welch_with(std::span<const double> a, std::span<const double> b,
                                                          Passes& mo) {
  const std::size_t na = a.size(), nb = b.size();
  const double fa = static_cast<double>(na), fb = static_cast<double>(nb);
  // The squared standard errors, the standard error of the difference and the degrees of freedom.
  auto spread = [&](const moments::TwoSample& m, double& se, double& df) {
    const double va = (m.ss_a / (fa - 1.0)) / fa;
    const double vb = (m.ss_b / (fb - 1.0)) / fb;
    se = std::sqrt(va + vb);
    df = (va + vb) * (va + vb) / (va * va / (fa - 1.0) + vb * vb / (fb - 1.0));
  };
  const auto m_asked = mo.two_sample(a, b, 1.0);
  if (!m_asked) return std::unexpected(SimError::interrupted());
  const moments::TwoSample m = *m_asked;
  double mean_diff = m.mean_a - m.mean_b;
  double se, df;
  spread(m, se, df);
  double t = mean_diff / se;
  if (!std::isfinite(se) || !std::isfinite(df)) {
    // A sum of squares (or the square of the variance) overflowed: t and df are free of the
    // scale, so they come from the samples scaled down by 2^shift; what did not overflow keeps
    // its value.
    const auto shift = mo.overflow_shift(a, b);
    if (!shift) return std::unexpected(SimError::interrupted());
    if (*shift > 0) {
      const auto ms = mo.two_sample(a, b, std::ldexp(1.0, -*shift));
      if (!ms) return std::unexpected(SimError::interrupted());
      const double diff = ms->mean_a - ms->mean_b;
      double se_s, df_s;
      spread(*ms, se_s, df_s);
      if (!std::isfinite(m.mean_a) || !std::isfinite(m.mean_b)) mean_diff = std::ldexp(diff, *shift);
      if (!std::isfinite(se)) {
        se = std::ldexp(se_s, *shift);
        t = diff / se_s;
      }
      df = df_s;
    }
  }
  const auto d_asked = mo.cohens_d(a, b);
  if (!d_asked) return std::unexpected(SimError::interrupted());
  const double d = *d_asked;
  if (se < 1e-300) {
    const double p = std::fabs(mean_diff) < 1e-300 ? 1.0 : 0.0;
    return std::array<double, 4>{0.0, p, d, mean_diff};
  }
  const double x = df / (df + t * t);
  double p;
  if (x <= 0.0) {
    p = 0.0;
  } else if (x >= 1.0) {
    p = 1.0;
  } else {
    const double aa = df / 2.0, bb = 0.5;
    const double front =
        std::exp(aa * std::log(x) + 0.5 * std::log(1.0 - x) + (ln_gamma(aa + 0.5) - ln_gamma(aa) - 0.5723649429246995));
    if (x < (aa + 1.0) / (aa + 0.5 + 2.0))
      p = front * betacf(aa, bb, x) / aa;
    else
      p = 1.0 - 2.0 * front * betacf(0.5, aa, 1.0 - x);
    if (p < 0.0) p = 0.0;
    if (p > 1.0) p = 1.0;
  }
  return std::array<double, 4>{t, p, d, mean_diff};
}

}  // namespace

std::expected<std::array<double, 4>, SimError> welch_t_test(std::span<const double> a, std::span<const double> b) {
  if (a.size() < 2 || b.size() < 2)
    return std::unexpected(SimError::invalid_input("welch_t_test requires >= 2 samples per group"));
  if (!moments::fresh_counter_may_ask(a.size() + b.size(), moments::kTwoSampleTestWork)) {
    moments::PlainPasses mo;
    return welch_with(a, b, mo);
  }
  InterruptCounter stop;
  moments::AskingPasses mo{stop};
  return welch_with(a, b, mo);
}

std::expected<std::vector<double>, SimError> polyfit(std::span<const double> x, std::span<const double> y,
                                                     std::uint64_t degree) {
  if (x.size() != y.size()) return std::unexpected(SimError::invalid_input("polyfit: x and y length mismatch"));
  const std::size_t n = x.size();
  if (degree >= n) return std::unexpected(SimError::invalid_input("polyfit: not enough points for the requested degree"));
  const std::size_t D = static_cast<std::size_t>(degree) + 1;
  // The normal equations [A | rhs] as one matrix of D rows and D + 1 columns: entry (r, c) is
  // Σ_i v_ir·w_ic over the points in order, from zero, where row i of w is the powers
  // v_i0..v_i(D-1) of x_i (each the one before times x_i, from 1) and then y_i. Only the sums on
  // and above the diagonal are formed: the one below it is the same sum of the same products in
  // the same order (each product commutes), and is copied. The points go in blocks of rows whose
  // powers stay in the cache, each block continuing every sum the blocks before it left.
  const std::size_t ld = D + 1;
  const std::size_t block = std::min(n, std::max(kGramBlockRows, kGramBlockValues / ld));
  // The equations, a block of rows of w, its running powers and the solution. Every entry is
  // written before it is read, so their pages are first touched by the loops below, which ask.
  require_memory(size_sum({size_product({D, ld}), size_product({block, ld}), block, D}), sizeof(double));
  const auto G = std::make_unique_for_overwrite<double[]>(D * ld);
  const auto W = std::make_unique_for_overwrite<double[]>(block * ld);
  const auto P = std::make_unique_for_overwrite<double[]>(block);
  InterruptCounter stop;
  for (std::size_t i0 = 0; i0 < n; i0 += block) {
    const std::size_t rows = std::min(block, n - i0);
    double* const w = W.get();
    double* const p = P.get();
    for (std::size_t i = 0; i < rows; ++i) p[i] = 1.0;
    for (std::size_t j = 0; j < D; ++j)
      for (std::size_t i = 0; i < rows; ++i) {
        w[i * ld + j] = p[i];
        p[i] = p[i] * x[i0 + i];
      }
    for (std::size_t i = 0; i < rows; ++i) w[i * ld + D] = y[i0 + i];
    if (stop.tick(interrupt_work({rows, ld}))) return std::unexpected(SimError::interrupted());
    for (std::size_t r = 0; r < D; ++r) {
      if (i0 == 0)
        gram_row<true>(G.get() + r * ld, w, ld, rows, r);
      else
        gram_row<false>(G.get() + r * ld, w, ld, rows, r);
      if (stop.tick(interrupt_work({rows, ld - r}))) return std::unexpected(SimError::interrupted());
    }
  }
  // The sums below the diagonal, copied from above it a strip of columns at a time, so that the
  // rows read stay in the cache.
  constexpr std::size_t kStrip = 64;
  for (std::size_t c0 = 0; c0 < D; c0 += kStrip) {
    const std::size_t c1 = std::min(D, c0 + kStrip);
    for (std::size_t r = c0 + 1; r < D; ++r) {
      const std::size_t end = std::min(c1, r);
      for (std::size_t c = c0; c < end; ++c) G[r * ld + c] = G[c * ld + r];
      if (stop.tick(end - c0)) return std::unexpected(SimError::interrupted());
    }
  }
  for (std::size_t k = 0; k < D; ++k) {
    // The pivot's search and row swap, then each row's elimination, ticked row by row.
    if (stop.tick(2 * D)) return std::unexpected(SimError::interrupted());
    std::size_t piv = k;
    double best = std::fabs(G[k * ld + k]);
    for (std::size_t r = k + 1; r < D; ++r)
      if (std::fabs(G[r * ld + k]) > best) {
        best = std::fabs(G[r * ld + k]);
        piv = r;
      }
    if (!(best >= 1e-300)) return std::unexpected(SimError::invalid_input("polyfit: singular system"));
    if (piv != k)
      for (std::size_t m = 0; m < ld; ++m) std::swap(G[k * ld + m], G[piv * ld + m]);
    const double* const pivot_row = G.get() + k * ld;
    for (std::size_t l = k + 1; l < D; ++l) {
      if (stop.tick(ld - k)) return std::unexpected(SimError::interrupted());
      double* const row = G.get() + l * ld;
      const double f = row[k] / pivot_row[k];
      const F64x2 f2 = {f, f};
      std::size_t m = k;
      for (; m + 2 <= ld; m += 2) store2(row + m, load2(row + m) - f2 * load2(pivot_row + m));
      if (m < ld) row[m] -= f * pivot_row[m];
    }
  }
  std::vector<double> c(D);
  for (std::size_t s = D; s-- > 0;) {
    if (stop.tick(D - s)) return std::unexpected(SimError::interrupted());
    const double* const row = G.get() + s * ld;
    double acc = 0.0;
    for (std::size_t m = s + 1; m < D; ++m) acc += row[m] * c[m];
    c[s] = (row[D] - acc) / row[s];
  }
  std::reverse(c.begin(), c.end());
  return c;
}

std::expected<std::vector<double>, SimError> spatial_correlation(std::span<const double> values, std::uint64_t max_lag,
                                                                 std::size_t value_copy_bytes) {
  const std::size_t n = values.size();
  const double m = sum(values) / static_cast<double>(n);
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = values[i] - m;
  double ss = 0.0;
  for (double v : d) ss += v * v;
  const double var = ss / static_cast<double>(std::max<std::size_t>(n, 1));
  if (n == 0 || var < 1e-12) {
    // The correlations, each with the caller's copy of it.
    require_memory(size_sum({max_lag, 1}), size_sum({sizeof(double), value_copy_bytes}));
    const std::size_t len = static_cast<std::size_t>(max_lag) + 1;
    std::vector<double> out;
    out.reserve(len);
    InterruptCounter stop;
    while (out.size() < len) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(len - out.size(), stop.steps_before_ask(1)));
      out.insert(out.end(), piece, 0.0);
      if (stop.tick(piece)) return std::unexpected(SimError::interrupted());
    }
    out[0] = 1.0;
    return out;
  }
  const std::size_t L = static_cast<std::size_t>(std::min<std::uint64_t>(n / 2, max_lag));
  std::vector<double> out(L + 1);
  // Each lag's sum runs over i in order; four lags go side by side in one pass, as four chains.
  // d[(i - tau) mod n] is d[i - tau], or d[i + n - tau] while i < tau.
  InterruptCounter stop;
  const double* const dv = d.data();
  auto back = [&](std::size_t i, std::size_t tau) { return dv[i >= tau ? i - tau : i + n - tau]; };
  std::size_t tau = 0;
  for (; tau + 4 <= L + 1; tau += 4) {
    if (stop.tick(interrupt_work({n, 4}))) return std::unexpected(SimError::interrupted());
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double di = dv[i];
      s0 += di * back(i, tau);
      s1 += di * back(i, tau + 1);
      s2 += di * back(i, tau + 2);
      s3 += di * back(i, tau + 3);
    }
    out[tau] = (s0 / static_cast<double>(n)) / var;
    out[tau + 1] = (s1 / static_cast<double>(n)) / var;
    out[tau + 2] = (s2 / static_cast<double>(n)) / var;
    out[tau + 3] = (s3 / static_cast<double>(n)) / var;
  }
  for (; tau <= L; ++tau) {
    if (stop.tick(n)) return std::unexpected(SimError::interrupted());
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += dv[i] * back(i, tau);
    out[tau] = (s / static_cast<double>(n)) / var;
  }
  return out;
}

}  // namespace velk::sim
