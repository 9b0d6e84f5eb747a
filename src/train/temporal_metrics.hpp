// Temporal tracking metrics over a match history: per frame, per ground-truth object, the
// identity a tracker assigned (negative: none). Rows may be shorter than the number of objects
// scored; a missing entry counts as unmatched. Objects beyond the widest row are never matched
// and enter every metric in closed form, so `n_objects` may be any size.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
#include "train/error.hpp"

namespace velk::train {

using MatchHistory = std::vector<std::vector<std::int64_t>>;
using OcclusionMask = std::vector<std::vector<bool>>;
using PositionFrames = std::vector<std::vector<std::pair<double, double>>>;

struct TemporalMetrics {
  double ip = 0;
  std::int64_t idsw = 0;
  double temporal_smoothness = 0, track_fragmentation_rate = 0, identity_overcount = 0,
         mostly_tracked = 0, mostly_lost = 0, mean_track_duration = 0, median_track_duration = 0,
         recovery_speed = 0, binding_robustness = 0;
};

// An occlusion-mask row shorter than the objects that recovery is scored over.
struct OcclusionMaskError {
  std::size_t row = 0, len = 0, expected = 0;
  std::string message() const;
};

// Each function below asks the interrupt probe through `stop` as it goes (base/interrupt.hpp) and
// returns TrainError::interrupted() when it says stop.
Result<double> identity_preservation(const MatchHistory& h, std::uint64_t n_objects, InterruptCounter& stop);
Result<std::int64_t> identity_switches(const MatchHistory& h, std::uint64_t n_objects, InterruptCounter& stop);
Result<double> track_fragmentation_rate(const MatchHistory& h, std::uint64_t n_objects, InterruptCounter& stop);
Result<double> identity_overcount(const MatchHistory& h, std::uint64_t n_objects, InterruptCounter& stop);
// A NaN threshold is refused (NonFiniteParameter naming it); infinite ones compare as numbers.
Result<std::pair<double, double>> mostly_tracked_lost(const MatchHistory& h, std::uint64_t n_objects,
                                                      double tracked_threshold, double lost_threshold,
                                                      InterruptCounter& stop);
Result<std::pair<double, double>> track_duration_stats(const MatchHistory& h, std::uint64_t n_objects,
                                                       InterruptCounter& stop);
Result<double> temporal_smoothness(const PositionFrames& positions, InterruptCounter& stop);
// The first mask row that is shorter than the objects scored, if any.
std::optional<OcclusionMaskError> check_occlusion_mask(const OcclusionMask& mask, std::uint64_t n_objects);
// Requires check_occlusion_mask to have passed.
Result<double> recovery_speed(const MatchHistory& h, const OcclusionMask& mask, std::uint64_t n_objects,
                              InterruptCounter& stop);
double binding_robustness_score(double ip_perturbed, double ip_baseline);

// Requires check_occlusion_mask to have passed for a given mask.
Result<TemporalMetrics> compute_full_temporal_metrics(const MatchHistory& h, std::uint64_t n_objects,
                                                      const PositionFrames* positions,
                                                      const OcclusionMask* occlusion_mask,
                                                      std::optional<double> ip_baseline, InterruptCounter& stop);

}  // namespace velk::train
