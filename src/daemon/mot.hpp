// Multi-object-tracking scores: IoU distance matrices from boxes, and an accumulator of
// per-frame matching events that yields CLEAR-MOT (MOTA, MOTP) and IDF1.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "daemon/assignment.hpp"
#include "daemon/error.hpp"

namespace velk::daemon {

using Box = std::array<double, 4>;  // x, y, width, height

// 1 - IoU for every (object, hypothesis) pair, NaN where it exceeds max_iou_distance. Either
// list empty gives no rows at all. Interrupted: "interrupted".
std::expected<std::vector<std::vector<double>>, DaemonError> iou_distance_matrix(std::span<const Box> objects,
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
  // The same with the matrix given as row pointers, every row `cols` entries long (read in place,
  // only during the call).
  std::expected<void, DaemonError> update(std::uint64_t frame_id,
                                          std::span<const std::uint64_t> object_ids,
                                          std::span<const std::uint64_t> hypothesis_ids,
                                          std::span<const double* const> rows, std::size_t cols);

  // The number of bytes `summary` needs for its identity matrices, or nullopt when that
  // overflows.
  std::optional<std::size_t> summary_bytes() const;
  // Interrupted (nothing else fails) when the interrupt probe stops the identity assignment.
  std::expected<MotSummary, DaemonError> summary() const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // A hash map from ids to dense indices: open addressing, linear probing, at most half full.
  class IdIndex {
   public:
    // The index of `id`, or kNone.
    std::uint32_t find(std::uint64_t id) const;
    // The index of `id`, which is given `index` when it is new.
    std::uint32_t insert(std::uint64_t id, std::uint32_t index);

   private:
    std::size_t slot(std::uint64_t id) const { return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_); }
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> values_;  // kNone: empty slot
    std::size_t count_ = 0;
    int shift_ = 64;
  };
  // The ids seen so far in order of first appearance (their dense indices), each with the number
  // of updates that listed it.
  struct IdTable {
    IdIndex index;
    std::vector<std::uint64_t> ids, frames;
    std::uint32_t find(std::uint64_t id) const { return index.find(id); }
    // The dense index of `id`, which joins with no frames when it is new.
    std::uint32_t add(std::uint64_t id);
    // The (id, frames) entries in ascending id order, and the position of each dense index in it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted(std::vector<std::size_t>& position) const;
  };
  // The hypotheses one object was paired with: ascending dense hypothesis indices, each with the
  // number of updates in which the pair had a finite distance.
  struct PairRow {
    std::vector<std::uint32_t> hyps;
    std::vector<std::uint64_t> counts;
    // Adds one update to each of `keys` (ascending, distinct), inserting those not yet present.
    void add(std::span<const std::uint32_t> keys);
    void merge(std::span<const std::uint32_t> keys);
  };
  // The blocks of the graph of pairs that ever had a finite distance (objects as rows, hypotheses
  // as columns, by dense index).
  Blocks pair_blocks() const;
  // Whether the identity assignment over the frame counts is computed exactly in float64 (every
  // cost, potential and total an integer below 2^53), so that any optimum gives its figures.
  bool identity_costs_exact() const;
  // The largest total of pair counts over one-to-one pairings of objects with hypotheses.
  std::expected<std::uint64_t, DaemonError> best_identity_total() const;
  // Steps 2 and 3 of an update, once the ids have their dense indices: the frame counts of the
  // listed ids and the pair counts. `finite` holds each row's finite entries when the frame was
  // read sparsely (else the rows are read).
  void count_frame(std::span<const double* const> rows, const SparseCostMatrix* finite);
  // An object's match (by dense indices).
  void record_match(std::uint32_t object, std::uint32_t hypothesis, std::uint64_t frame_id, double distance);

  std::optional<std::uint64_t> max_switch_time_;
  IdTable objects_, hypotheses_;
  // By dense object index: the hypothesis of the latest match or switch (kNone before any), and
  // the frame_id of the latest update that listed the object (set by the end of its first update).
  std::vector<std::uint32_t> last_match_;
  std::vector<std::uint64_t> last_seen_;
  std::vector<char> seen_before_;
  // An update's scratch (no state: an update may leave anything here). Per update a new `epoch_`
  // marks which entries of the per-id arrays belong to it.
  struct Scratch {
    std::vector<std::uint32_t> objects, hypotheses;       // the frame's dense indices, kNone for new
    std::vector<std::uint64_t> object_epoch, hyp_epoch;   // by dense index: counted in this update
    std::vector<std::uint64_t> head_epoch;                // by dense hypothesis: `head` set in this update
    std::vector<std::uint32_t> head, next_same;           // first column of a hypothesis, next column of the same id
    std::vector<char> object_matched, hypothesis_matched;
    std::vector<std::pair<std::size_t, std::size_t>> continued;
    std::vector<std::uint32_t> keys, columns, order;
    SparseCostMatrix finite, rest;
  };
  Scratch scratch_;
  std::uint64_t epoch_ = 0;
  std::vector<PairRow> pairs_;  // by object dense index
  std::uint64_t num_matches_ = 0, num_switches_ = 0, num_misses_ = 0, num_false_positives_ = 0;
  double total_distance_ = 0.0;
};

}  // namespace velk::daemon
