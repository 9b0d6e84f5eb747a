#include "train/temporal_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "base/panic.hpp"

namespace velk::train {

namespace {

using u128 = unsigned __int128;

inline bool matched(const MatchHistory& h, std::size_t t, std::size_t i) {
  return i < h[t].size() && h[t][i] >= 0;
}

// Objects that any row can hold an entry for: the others are never matched.
std::size_t scored_width(const MatchHistory& h, std::uint64_t n_objects) {
  std::size_t w = 0;
  for (const auto& row : h) w = std::max(w, row.size());
  return static_cast<std::size_t>(std::min<std::uint64_t>(w, n_objects));
}

inline double to_f64(u128 x) { return static_cast<double>(x); }

}  // namespace

std::string OcclusionMaskError::message() const {
  return "occlusion_mask row " + std::to_string(row) + " has " + std::to_string(len) +
         " entries, expected at least " + std::to_string(expected);
}

double identity_preservation(const MatchHistory& h, std::uint64_t n_objects) {
  std::uint64_t hit = 0, total = 0;
  for (const auto& row : h) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n_objects, row.size()));
    for (std::size_t i = 0; i < k; ++i) hit += row[i] >= 0 ? 1 : 0;
    total += k;
  }
  return static_cast<double>(hit) / static_cast<double>(std::max<std::uint64_t>(total, 1));
}

std::int64_t identity_switches(const MatchHistory& h, std::uint64_t n_objects) {
  std::int64_t count = 0;
  for (std::size_t t = 1; t < h.size(); ++t) {
    const auto& a = h[t - 1];
    const auto& b = h[t];
    const std::size_t k =
        static_cast<std::size_t>(std::min<std::uint64_t>(n_objects, std::min(a.size(), b.size())));
    for (std::size_t i = 0; i < k; ++i) count += (a[i] >= 0 && b[i] >= 0 && a[i] != b[i]) ? 1 : 0;
  }
  return count;
}

double track_fragmentation_rate(const MatchHistory& h, std::uint64_t n_objects) {
  if (h.empty() || n_objects == 0) return 1.0;
  const std::size_t w = scored_width(h, n_objects);
  u128 fragments = static_cast<u128>(n_objects - w);  // one (empty) fragment each
  for (std::size_t i = 0; i < w; ++i) {
    std::uint64_t runs = 0;
    for (std::size_t t = 0; t < h.size(); ++t)
      if (matched(h, t, i) && (t == 0 || !matched(h, t - 1, i))) ++runs;
    fragments += std::max<std::uint64_t>(runs, 1);
  }
  return to_f64(fragments) / static_cast<double>(n_objects);
}

double identity_overcount(const MatchHistory& h, std::uint64_t n_objects) {
  if (h.empty() || n_objects == 0) return 1.0;
  std::vector<std::int64_t> ids;
  for (const auto& row : h)
    for (std::int64_t x : row)
      if (x >= 0) ids.push_back(x);
  std::sort(ids.begin(), ids.end());
  const auto distinct = static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
  return static_cast<double>(distinct) / static_cast<double>(n_objects);
}

std::expected<std::pair<double, double>, TrainError> mostly_tracked_lost(const MatchHistory& h,
                                                                         std::uint64_t n_objects,
                                                                         double tracked_threshold,
                                                                         double lost_threshold) {
  if (std::isnan(tracked_threshold))
    return std::unexpected(TrainError::non_finite_parameter("tracked_threshold", tracked_threshold));
  if (std::isnan(lost_threshold))
    return std::unexpected(TrainError::non_finite_parameter("lost_threshold", lost_threshold));
  if (h.empty() || n_objects == 0) return std::pair{0.0, 1.0};
  const double frames = static_cast<double>(h.size());
  const std::size_t w = scored_width(h, n_objects);
  u128 tracked = 0, lost = 0;
  for (std::size_t j = 0; j < w; ++j) {
    std::uint64_t hits = 0;
    for (std::size_t t = 0; t < h.size(); ++t) hits += matched(h, t, j) ? 1 : 0;
    const double ratio = static_cast<double>(hits) / frames;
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

std::pair<double, double> track_duration_stats(const MatchHistory& h, std::uint64_t n_objects) {
  if (h.empty() || n_objects == 0) return {0.0, 0.0};
  const std::size_t w = scored_width(h, n_objects);
  std::vector<std::uint64_t> runs;
  for (std::size_t j = 0; j < w; ++j) {
    std::int64_t prev = -1;
    std::uint64_t cur = 0;
    for (std::size_t t = 0; t < h.size(); ++t) {
      const std::int64_t x = j < h[t].size() ? h[t][j] : -1;
      if (x >= 0) {
        if (prev < 0 || prev == x) {
          ++cur;
        } else {
          if (cur > 0) runs.push_back(cur);
          cur = 1;
        }
      } else if (cur > 0) {
        runs.push_back(cur);
        cur = 0;
      }
      prev = x;
    }
    if (cur > 0) runs.push_back(cur);
  }
  if (runs.empty()) return {0.0, 0.0};
  std::uint64_t sum = 0;
  for (auto r : runs) sum += r;
  const double mean = static_cast<double>(sum) / static_cast<double>(runs.size());
  std::sort(runs.begin(), runs.end());
  const std::size_t c = runs.size();
  const double median = c % 2 == 1 ? static_cast<double>(runs[c / 2])
                                   : static_cast<double>(runs[c / 2 - 1] + runs[c / 2]) / 2.0;
  return {mean, median};
}

double temporal_smoothness(const PositionFrames& p) {
  const std::size_t frames = p.size();
  if (frames < 3) return 0.0;
  double sum = 0.0;
  std::uint64_t terms = 0;
  for (std::size_t i = 0; i + 2 < frames; ++i) {
    const std::size_t k_end = std::min({p[i].size(), p[i + 1].size(), p[i + 2].size()});
    for (std::size_t k = 0; k < k_end; ++k) {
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
  if (mask.size() < 2) return std::nullopt;
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(mask[0].size(), n_objects));
  for (std::size_t k = 1; k < mask.size(); ++k)
    if (mask[k].size() < m) return OcclusionMaskError{k, mask[k].size(), m};
  return std::nullopt;
}

double recovery_speed(const MatchHistory& h, const OcclusionMask& mask, std::uint64_t n_objects) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (mask.size() < 2) return kNaN;
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(mask[0].size(), n_objects));
  if (m == 0) return kNaN;
  if (check_occlusion_mask(mask, n_objects)) velk::panic("recovery_speed: occlusion mask row too short");
  const std::size_t L = std::min(mask.size(), h.size());
  std::uint64_t total = 0, events = 0;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t k = 1; k < mask.size(); ++k) {
      if (mask[k - 1][i] || !mask[k][i]) continue;
      const std::size_t t0 = k - 1;
      ++events;
      if (t0 >= L) continue;  // delay 0
      std::size_t delay = L - t0;
      for (std::size_t s = t0; s < L; ++s) {
        if (matched(h, s, i)) {
          delay = s - t0 + 1;
          break;
        }
      }
      total += delay;
    }
  }
  if (events == 0) return kNaN;
  return static_cast<double>(total) / static_cast<double>(events);
}

double binding_robustness_score(double ip_perturbed, double ip_baseline) {
  return ip_baseline > 0.0 ? ip_perturbed / ip_baseline : 0.0;
}

TemporalMetrics compute_full_temporal_metrics(const MatchHistory& h, std::uint64_t n_objects,
                                              const PositionFrames* positions,
                                              const OcclusionMask* occlusion_mask,
                                              std::optional<double> ip_baseline) {
  TemporalMetrics r;
  r.ip = identity_preservation(h, n_objects);
  r.idsw = identity_switches(h, n_objects);
  r.temporal_smoothness = positions ? temporal_smoothness(*positions) : 0.0;
  r.track_fragmentation_rate = track_fragmentation_rate(h, n_objects);
  r.identity_overcount = identity_overcount(h, n_objects);
  const auto fractions = mostly_tracked_lost(h, n_objects, 0.8, 0.2);
  if (!fractions) velk::panic("mostly_tracked_lost: the fixed thresholds are numbers");
  std::tie(r.mostly_tracked, r.mostly_lost) = *fractions;
  std::tie(r.mean_track_duration, r.median_track_duration) = track_duration_stats(h, n_objects);
  r.recovery_speed = occlusion_mask ? recovery_speed(h, *occlusion_mask, n_objects)
                                    : std::numeric_limits<double>::quiet_NaN();
  r.binding_robustness = ip_baseline && *ip_baseline > 0.0 ? r.ip / *ip_baseline : 1.0;
  return r;
}

}  // namespace velk::train
