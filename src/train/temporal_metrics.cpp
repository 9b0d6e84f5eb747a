/*
 * Computes identity-tracking metrics over a match history whose row t holds, per object index, the
 * matched identity or a negative value for no match. It also computes smoothness over per-frame
 * positions and recovery timing around occlusion-mask transitions. Every metric ticks its
 * InterruptCounter once per row or object column before doing that work, and returns an
 * interrupted TrainError as soon as the counter says stop. compute_full_temporal_metrics runs the
 * metrics in a fixed order against one counter and passes on the first error. Per-object counters
 * live in PerObject, which keeps up to 32 values inline, and wide sums use 128-bit integers;
 * objects past the longest row count as never matched.
 */
#include "train/temporal_metrics.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "base/ordering.hpp"
#include "base/panic.hpp"

namespace velk::train {

namespace {

using u128 = unsigned __int128;

// Row t is read only when it has an entry for object i, so a shorter row counts as unmatched
// there; t itself must be a valid row index.
inline bool matched(const MatchHistory& h, std::size_t t, std::size_t i) {
  return i < h[t].size() && h[t][i] >= 0;
}

// Objects that any row can hold an entry for: the others are never matched.
std::size_t scored_width(const MatchHistory& h, std::uint64_t n_objects) {
  // Example: rows of lengths 3 and 5 with n_objects 4 give a width of 4; objects from the width up
  // to n_objects are then handled by formulas rather than loops.
  std::size_t w = 0;
  for (const auto& row : h) w = std::max(w, row.size());
  return static_cast<std::size_t>(std::min<std::uint64_t>(w, n_objects));
}

inline double to_f64(u128 x) { return static_cast<double>(x); }

// A value per scored object, all `fill` at first: on the stack for the few objects of most calls
// (a call then allocates nothing for them), on the heap beyond.
template <class T>
class PerObject {
 public:
  // Only the first w slots of few_ are filled; the rest stay unset, so indexes are expected to
  // stay below w.
  PerObject(std::size_t w, T fill) {
    if (w > kFew) {
      many_.assign(w, fill);
      data_ = many_.data();
    } else {
      std::fill_n(few_.data(), w, fill);
      data_ = few_.data();
    }
  }
  // Copying is deleted because data_ points into the object's own few_ array, which a copy would
  // still reference; declaring these also leaves the type without implicit moves.
  PerObject(const PerObject&) = delete;
  PerObject& operator=(const PerObject&) = delete;
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  static constexpr std::size_t kFew = 32;
  std::array<T, kFew> few_;
  std::vector<T> many_;
  T* data_;
};

// Sorts the numbers in increasing order, as std::sort does, asking as it goes (two units a
// comparison); false when `stop` said stop.
template <class T>
bool sort_asking(std::vector<T>& xs, InterruptCounter& stop) {
  return velk::sort_asking(std::span<T>(xs), stop, 2);
}

}  // namespace

std::string OcclusionMaskError::message() const {
  return "occlusion_mask row " + std::to_string(row) + " has " + std::to_string(len) +
         " entries, expected at least " + std::to_string(expected);
}

Result<double> identity_preservation(const MatchHistory& h, std::uint64_t n_objects, InterruptCounter& stop) {
  // Example: rows [0, -1, 2] and [1] with n_objects 2 look at 2 and 1 entries, 2 of them matched,
  // giving 2/3; entries past n_objects are ignored, and an all-empty history yields 0 through the
  // divisor of at least 1.
  std::uint64_t hit = 0, total = 0;
  for (const auto& row : h) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n_objects, row.size()));
    // The tick adds one unit per row on top of its entries, so even empty rows advance the
    // counter.
    if (stop.tick(k + 1)) return std::unexpected(TrainError::interrupted());
    for (std::size_t i = 0; i < k; ++i) hit += row[i] >= 0 ? 1 : 0;
    total += k;
  }
  return static_cast<double>(hit) / static_cast<double>(std::max<std::uint64_t>(total, 1));
}

Result<std::int64_t> identity_switches(const MatchHistory& h, std::uint64_t n_objects, InterruptCounter& stop) {
  std::int64_t count = 0;
  for (std::size_t t = 1; t < h.size(); ++t) {
    const auto& a = h[t - 1];
    const auto& b = h[t];
    const std::size_t k =
        static_cast<std::size_t>(std::min<std::uint64_t>(n_objects, std::min(a.size(), b.size())));
    if (stop.tick(k + 1)) return std::unexpected(TrainError::interrupted());
    // A switch needs both frames matched with different identities; losing or gaining a match is
    // not a switch, and objects past the shorter of the two rows are not compared.
    for (std::size_t i = 0; i < k; ++i) count += (a[i] >= 0 && b[i] >= 0 && a[i] != b[i]) ? 1 : 0;
  }
  return count;
}

// The per-object loops below walk the history frame by frame (row-major), each object keeping its
// own count: the same counts as walking object by object, read in memory order.

Result<double> track_fragmentation_rate(const MatchHistory& h, std::uint64_t n_objects, InterruptCounter& stop) {
  // An empty history or zero objects scores 1.0 without dividing.
  if (h.empty() || n_objects == 0) return 1.0;
  const std::size_t w = scored_width(h, n_objects);
  // Per object: the frames where a run of matches starts.
  PerObject<std::uint64_t> runs(w, 0);
  for (std::size_t t = 0; t < h.size(); ++t) {
    if (stop.tick(w + 1)) return std::unexpected(TrainError::interrupted());
    const std::size_t k = std::min(h[t].size(), w);
    for (std::size_t i = 0; i < k; ++i)
      if (h[t][i] >= 0 && (t == 0 || !matched(h, t - 1, i))) ++runs[i];
  }
  // Each object past the width, and each scored object without any match, counts as one fragment;
  // the 128-bit sum cannot wrap however many runs there are. Example: 3 objects with runs 2, 0 and
  // 1 give (2 + 1 + 1) / 3.
  u128 fragments = static_cast<u128>(n_objects - w);  // one (empty) fragment each
  for (std::size_t i = 0; i < w; ++i) fragments += std::max<std::uint64_t>(runs[i], 1);
  return to_f64(fragments) / static_cast<double>(n_objects);
}

Result<double> identity_overcount(const MatchHistory& h, std::uint64_t n_objects, InterruptCounter& stop) {
  if (h.empty() || n_objects == 0) return 1.0;
  // Unlike the other metrics, this gathers every non-negative entry of every row, entries past
  // n_objects included. Distinct identities are then counted by sorting and collapsing neighbours.
  // Example: ids 4, 4 and 7 with n_objects 2 give 2 / 2 = 1.0.
  std::vector<std::int64_t> ids;
  for (const auto& row : h) {
    if (stop.tick(row.size() + 1)) return std::unexpected(TrainError::interrupted());
    for (std::int64_t x : row)
      if (x >= 0) ids.push_back(x);
  }
  if (!sort_asking(ids, stop)) return std::unexpected(TrainError::interrupted());
  const auto distinct = static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
  return static_cast<double>(distinct) / static_cast<double>(n_objects);
}

Result<std::pair<double, double>> mostly_tracked_lost(const MatchHistory& h, std::uint64_t n_objects,
                                                      double tracked_threshold, double lost_threshold,
                                                      InterruptCounter& stop) {
  // NaN thresholds are refused before anything else, even for an empty history; infinite
  // thresholds are accepted.
  if (std::isnan(tracked_threshold))
    return std::unexpected(TrainError::non_finite_parameter("tracked_threshold", tracked_threshold));
  if (std::isnan(lost_threshold))
    return std::unexpected(TrainError::non_finite_parameter("lost_threshold", lost_threshold));
  // Empty input reports nothing tracked and everything lost.
  if (h.empty() || n_objects == 0) return std::pair{0.0, 1.0};
  const double frames = static_cast<double>(h.size());
  const std::size_t w = scored_width(h, n_objects);
  PerObject<std::uint64_t> hits(w, 0);
  for (const auto& row : h) {
    if (stop.tick(w + 1)) return std::unexpected(TrainError::interrupted());
    const std::size_t k = std::min(row.size(), w);
    for (std::size_t j = 0; j < k; ++j) hits[j] += row[j] >= 0 ? 1 : 0;
  }
  u128 tracked = 0, lost = 0;
  for (std::size_t j = 0; j < w; ++j) {
    // The ratio divides by all frames, not by the rows that hold the object, so 8 matches over 10
    // rows is 0.8 and counts as mostly tracked at threshold 0.8. With overlapping thresholds, one
    // object can count in both fractions.
    const double ratio = static_cast<double>(hits[j]) / frames;
    tracked += ratio >= tracked_threshold ? 1 : 0;
    lost += ratio <= lost_threshold ? 1 : 0;
  }
  // The objects no row reaches have ratio 0.
  const u128 rest = n_objects - w;
  if (0.0 >= tracked_threshold) tracked += rest;
  if (0.0 <= lost_threshold) lost += rest;
  const double n = static_cast<double>(n_objects);
  return std::pair{to_f64(tracked) / n, to_f64(lost) / n};
}

Result<std::pair<double, double>> track_duration_stats(const MatchHistory& h, std::uint64_t n_objects,
                                                       InterruptCounter& stop) {
  if (h.empty() || n_objects == 0) return std::pair{0.0, 0.0};
  const std::size_t w = scored_width(h, n_objects);
  // Per object: the identity of the previous frame and the length of the run in progress. The
  // runs are collected in another order than object by object, which their sum and their sorted
  // order do not see.
  PerObject<std::int64_t> prev(w, -1);
  PerObject<std::uint64_t> cur(w, 0);
  std::vector<std::uint64_t> runs;
  for (const auto& row : h) {
    if (stop.tick(w + 1)) return std::unexpected(TrainError::interrupted());
    for (std::size_t j = 0; j < w; ++j) {
      // A missing entry is treated like an unmatched one and ends any run in progress.
      const std::int64_t x = j < row.size() ? row[j] : -1;
      if (x >= 0) {
        // A run continues while the identity stays the same, and a change closes the run and opens
        // one of length 1. After an unmatched frame cur is already 0, so the increment starts a
        // fresh run. Example: ids 3, 3, 5, -1, 5 give runs 2, 1, 1, a mean of 4/3 and a median of
        // 1.
        if (prev[j] < 0 || prev[j] == x) {
          ++cur[j];
        } else {
          if (cur[j] > 0) runs.push_back(cur[j]);
          cur[j] = 1;
        }
      } else if (cur[j] > 0) {
        runs.push_back(cur[j]);
        cur[j] = 0;
      }
      prev[j] = x;
    }
  }
  // Runs still open after the last row are closed here.
  for (std::size_t j = 0; j < w; ++j)
    if (cur[j] > 0) runs.push_back(cur[j]);
  if (runs.empty()) return std::pair{0.0, 0.0};
  std::uint64_t sum = 0;
  for (auto r : runs) sum += r;
  // The mean is taken before sorting; the sort serves only the median, which averages the two
  // middle runs for an even count, so runs 1, 2, 4, 5 give 3.
  const double mean = static_cast<double>(sum) / static_cast<double>(runs.size());
  if (!sort_asking(runs, stop)) return std::unexpected(TrainError::interrupted());
  const std::size_t c = runs.size();
  const double median = c % 2 == 1 ? static_cast<double>(runs[c / 2])
                                   : static_cast<double>(runs[c / 2 - 1] + runs[c / 2]) / 2.0;
  return std::pair{mean, median};
}

Result<double> temporal_smoothness(const PositionFrames& p, InterruptCounter& stop) {
  const std::size_t frames = p.size();
  // Fewer than three frames leave no second difference, so the result is 0.
  if (frames < 3) return 0.0;
  double sum = 0.0;
  std::uint64_t terms = 0;
  for (std::size_t i = 0; i + 2 < frames; ++i) {
    const std::size_t k_end = std::min({p[i].size(), p[i + 1].size(), p[i + 2].size()});
    if (stop.tick(interrupt_work({k_end + 1, 4}))) return std::unexpected(TrainError::interrupted());
    for (std::size_t k = 0; k < k_end; ++k) {
      // Second difference along x: positions 0, 1, 3 give (3 - 1) - (1 - 0) = 1. Each term adds
      // the Euclidean length of the x and y differences, and only objects present in all three
      // frames contribute.
      const double dx = (p[i + 2][k].first - p[i + 1][k].first) - (p[i + 1][k].first - p[i][k].first);
      const double dy =
          (p[i + 2][k].second - p[i + 1][k].second) - (p[i + 1][k].second - p[i][k].second);
      sum += std::sqrt(dx * dx + dy * dy);
      ++terms;
    }
  }
  return terms == 0 ? 0.0 : sum / static_cast<double>(terms);
}

std::optional<OcclusionMaskError> check_occlusion_mask(const OcclusionMask& mask,
                                                       std::uint64_t n_objects) {
  // With fewer than two rows no transition can be read, so any mask passes. Otherwise every later
  // row must hold at least as many entries as are scored from the first row, and the first short
  // row is reported.
  if (mask.size() < 2) return std::nullopt;
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(mask[0].size(), n_objects));
  for (std::size_t k = 1; k < mask.size(); ++k)
    if (mask[k].size() < m) return OcclusionMaskError{k, mask[k].size(), m};
  return std::nullopt;
}

Result<double> recovery_speed(const MatchHistory& h, const OcclusionMask& mask, std::uint64_t n_objects,
                              InterruptCounter& stop) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // NaN means there are no transitions to time: fewer than two mask rows, no scored objects, or no
  // events below.
  if (mask.size() < 2) return kNaN;
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(mask[0].size(), n_objects));
  if (m == 0) return kNaN;
  // A short mask row is treated as a broken precondition here and panics rather than returning an
  // error.
  if (check_occlusion_mask(mask, n_objects)) velk::panic("recovery_speed: occlusion mask row too short");
  // Only frames present in both the mask and the history are searched for a recovery.
  const std::size_t L = std::min(mask.size(), h.size());
  std::uint64_t total = 0, events = 0;
  // Per object, the first matched frame at or after each frame (L: none), found backwards once:
  // an occlusion ending at t0 is recovered after next[t0] - t0 + 1 frames, or L - t0 without one.
  std::vector<std::size_t> next(L);
  for (std::size_t i = 0; i < m; ++i) {
    // Reads down a column of the history and of the mask: a cache line each.
    if (stop.tick(interrupt_work({L + mask.size(), 16}))) return std::unexpected(TrainError::interrupted());
    std::size_t nx = L;
    // Walking backwards keeps next[s] as the earliest matched frame at or after s, so the vector
    // is rebuilt in one pass per object and reused across objects.
    for (std::size_t s = L; s-- > 0;) {
      if (matched(h, s, i)) nx = s;
      next[s] = nx;
    }
    for (std::size_t k = 1; k < mask.size(); ++k) {
      // An event is a row where the mask turns from false to true for the object; t0 is the frame
      // just before it.
      if (mask[k - 1][i] || !mask[k][i]) continue;
      const std::size_t t0 = k - 1;
      ++events;
      if (t0 >= L) continue;  // delay 0
      // Example: t0 = 2 with the next match at frame 4 gives a delay of 3. A match at t0 itself
      // gives 1, and no match within the L searched frames charges L - t0.
      total += next[t0] < L ? next[t0] - t0 + 1 : L - t0;
    }
  }
  if (events == 0) return kNaN;
  return static_cast<double>(total) / static_cast<double>(events);
}

double binding_robustness_score(double ip_perturbed, double ip_baseline) {
  // A baseline of zero, a negative baseline or a NaN baseline gives 0.
  return ip_baseline > 0.0 ? ip_perturbed / ip_baseline : 0.0;
}

Result<TemporalMetrics> compute_full_temporal_metrics(const MatchHistory& h, std::uint64_t n_objects,
                                                      const PositionFrames* positions,
                                                      const OcclusionMask* occlusion_mask,
                                                      std::optional<double> ip_baseline, InterruptCounter& stop) {
  TemporalMetrics r;
  // The metrics run in this order against one counter, and the first interruption or error is
  // returned without the later metrics being computed.
  auto ip = identity_preservation(h, n_objects, stop);
  if (!ip) return std::unexpected(ip.error());
  r.ip = *ip;
  auto idsw = identity_switches(h, n_objects, stop);
  if (!idsw) return std::unexpected(idsw.error());
  r.idsw = *idsw;
  if (positions) {
    auto smooth = temporal_smoothness(*positions, stop);
    if (!smooth) return std::unexpected(smooth.error());
    r.temporal_smoothness = *smooth;
  }
  auto fragmentation = track_fragmentation_rate(h, n_objects, stop);
  if (!fragmentation) return std::unexpected(fragmentation.error());
  r.track_fragmentation_rate = *fragmentation;
  auto overcount = identity_overcount(h, n_objects, stop);
  if (!overcount) return std::unexpected(overcount.error());
  r.identity_overcount = *overcount;
  // The thresholds are fixed numbers, so the only expected error here is an interruption; any
  // other error panics.
  const auto fractions = mostly_tracked_lost(h, n_objects, 0.8, 0.2, stop);
  if (!fractions) {
    if (fractions.error().is_interrupted()) return std::unexpected(fractions.error());
    velk::panic("mostly_tracked_lost: the fixed thresholds are numbers");
  }
  std::tie(r.mostly_tracked, r.mostly_lost) = *fractions;
  auto durations = track_duration_stats(h, n_objects, stop);
  if (!durations) return std::unexpected(durations.error());
  std::tie(r.mean_track_duration, r.median_track_duration) = *durations;
  // Recovery speed stays NaN when no mask is given; smoothness keeps whatever TemporalMetrics
  // initialises it to when no positions are given.
  r.recovery_speed = std::numeric_limits<double>::quiet_NaN();
  if (occlusion_mask) {
    auto recovery = recovery_speed(h, *occlusion_mask, n_objects, stop);
    if (!recovery) return std::unexpected(recovery.error());
    r.recovery_speed = *recovery;
  }
  // Unlike binding_robustness_score, a missing or non-positive baseline gives 1.0 here; otherwise
  // this history's ip is divided by the baseline.
  r.binding_robustness = ip_baseline && *ip_baseline > 0.0 ? r.ip / *ip_baseline : 1.0;
  return r;
}

}  // namespace velk::train
