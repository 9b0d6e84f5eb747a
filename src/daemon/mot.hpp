// Multi-object-tracking scores: IoU distance matrices from boxes, and an accumulator of
// per-frame matching events that yields CLEAR-MOT (MOTA, MOTP) and IDF1.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "daemon/assignment.hpp"
#include "daemon/error.hpp"

namespace velk::daemon {

using Box = std::array<double, 4>;  // x, y, width, height

// 1 - IoU for every (object, hypothesis) pair, NaN where it exceeds max_iou_distance. Either
// list empty gives no rows at all.
std::vector<std::vector<double>> iou_distance_matrix(std::span<const Box> objects,
                                                     std::span<const Box> hypotheses,
                                                     double max_iou_distance);

struct MotSummary {
  double mota = 0, motp = 0, idf1 = 0;
  std::uint64_t num_matches = 0, num_switches = 0, num_misses = 0, num_false_positives = 0,
                num_objects = 0;
};

class MotAccumulator {
 public:
  explicit MotAccumulator(std::optional<std::uint64_t> max_switch_time = std::nullopt)
      : max_switch_time_(max_switch_time) {}

  // Records one frame: distances[i][j] between object_ids[i] and hypothesis_ids[j], non-finite
  // where the pair may not match. A matrix of another shape, or an interrupted assignment,
  // changes nothing.
  std::expected<void, DaemonError> update(std::uint64_t frame_id,
                                          std::span<const std::uint64_t> object_ids,
                                          std::span<const std::uint64_t> hypothesis_ids,
                                          const std::vector<std::vector<double>>& distances);

  // The number of bytes `summary` needs for its identity matrices, or nullopt when that
  // overflows.
  std::optional<std::size_t> summary_bytes() const;
  // Interrupted (nothing else fails) when the interrupt probe stops the identity assignment.
  std::expected<MotSummary, DaemonError> summary() const;

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
      std::uint64_t h = (p.first * 0x9E3779B97F4A7C15ULL) ^ p.second;
      h ^= h >> 29;
      return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ULL);
    }
  };
  void record_match(std::uint64_t object_id, std::uint64_t hypothesis_id, std::uint64_t frame_id,
                    double distance);

  std::optional<std::uint64_t> max_switch_time_;
  std::unordered_map<std::uint64_t, std::uint64_t> last_match_;
  std::unordered_map<std::uint64_t, std::uint64_t> last_seen_;
  std::unordered_map<std::uint64_t, std::uint64_t> object_frame_counts_;
  std::unordered_map<std::uint64_t, std::uint64_t> hypothesis_frame_counts_;
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t, PairHash> pair_frame_counts_;
  std::uint64_t num_matches_ = 0, num_switches_ = 0, num_misses_ = 0, num_false_positives_ = 0;
  double total_distance_ = 0.0;
};

}  // namespace velk::daemon
