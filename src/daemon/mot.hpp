// Multi-object-tracking scores: IoU distance matrices from boxes, and an accumulator of
// per-frame matching events that yields CLEAR-MOT (MOTA, MOTP) and IDF1.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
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

// The error of a distance matrix with rows of these lengths for `objects` object ids and
// `hypotheses` hypothesis ids, or nullopt when it has that shape. A matrix of another row count, or
// whose rows share a length other than `hypotheses`, gets the row count and the first row's length
// (0 without rows); a ragged one of the right row count names its first row of another length.
std::optional<DaemonError> mot_shape_error(std::size_t objects, std::size_t hypotheses,
                                           std::span<const std::size_t> row_lengths);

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
  // where the pair may not match. A matrix of another shape (see mot_shape_error), or an
  // interrupted assignment, changes nothing.
  std::expected<void, DaemonError> update(std::uint64_t frame_id,
                                          std::span<const std::uint64_t> object_ids,
                                          std::span<const std::uint64_t> hypothesis_ids,
                                          const std::vector<std::vector<double>>& distances);
  // The same with the matrix given as row pointers, every row `cols` entries long, read in place at
  // the start of the update only (the finite entries of a frame with few, a copy of any other).
  // `rows_held`, when given, is called with `context` before each piece of them is read (after
  // anything that may have run the caller's code since the piece before, such as an ask of the
  // interrupt probe) and throws when the rows are no longer where they were; the update then
  // changes nothing.
  using RowsHeld = void (*)(const void* context);
  std::expected<void, DaemonError> update(std::uint64_t frame_id,
                                          std::span<const std::uint64_t> object_ids,
                                          std::span<const std::uint64_t> hypothesis_ids,
                                          std::span<const double* const> rows, std::size_t cols,
                                          RowsHeld rows_held = nullptr, const void* context = nullptr);

  // The number of bytes `summary` needs for its identity matrices, or nullopt when that
  // overflows.
  std::optional<std::size_t> summary_bytes() const;
  // Interrupted (nothing else fails) when the interrupt probe stops the identity assignment.
  std::expected<MotSummary, DaemonError> summary() const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // An update stages what its frame adds before it commits: the new ids' entries and dense
  // indices, room in every per-id array and in the pair rows it adds to are made while it can
  // still stop, and the commit is a write per listed id and per pair. What a stopped update staged
  // counts for nothing (room made stays, empty); the next update clears it (tidy).

  // A hash map from ids to dense indices: open addressing, linear probing, at most half full (a
  // quarter while small).
  // Entries staged since the last commit count only from the commit on. An id's slot comes from a
  // keyed hash (see slot_of in the source), so that the table's cost does not depend on which ids
  // a caller gives; where an id lands never reaches a result.
  class IdIndex {
   public:
    // The index of a committed `id`, or kNone.
    std::uint32_t find(std::uint64_t id) const;
    // The same looked up from `slot(id)`: a caller that looks up many ids in a large table finds
    // their slots ahead and has them fetched meanwhile (the look-ups are the same).
    std::uint32_t find_at(std::uint64_t id, std::size_t slot) const;
    std::size_t slot(std::uint64_t id) const;
    void fetch(std::size_t slot) const {
      __builtin_prefetch(&values_[slot]);
      __builtin_prefetch(&keys_[slot]);
    }
    // Whether the table is large enough for fetching ahead to pay (beyond the faster caches).
    bool large() const { return keys_.size() >= (std::size_t{1} << 15); }
    // Room for `more` entries to be staged: when the table would be fuller than it may be, a
    // larger one is built in pieces between asks and takes its place. false when stopped.
    bool reserve(std::size_t more, InterruptCounter& stop);
    // The index of `id`: its committed or staged one, else `next`, staged (room reserved); the
    // same looked up from `slot(id)`.
    std::uint32_t stage(std::uint64_t id, std::uint32_t next) { return stage_at(id, slot(id), next); }
    std::uint32_t stage_at(std::uint64_t id, std::size_t slot, std::uint32_t next);
    // The staged entries count: they are the indices below `count`.
    void commit(std::uint32_t count);
    std::uint32_t committed() const { return committed_; }
    // Clears the entries an update staged before it stopped, in pieces between asks; false when
    // stopped (the rest stays for the next call).
    bool tidy(InterruptCounter& stop);

   private:
    static constexpr std::uint32_t kCleared = 0xFFFFFFFEu;  // an id that was staged and never committed
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> values_;  // kNone: empty slot
    std::vector<std::size_t> staged_;    // the slots staged since the last commit
    std::size_t used_ = 0;               // slots not empty
    std::uint32_t committed_ = 0;
    int shift_ = 64;
  };
  // The ids seen so far in order of first appearance (their dense indices), each with the number
  // of updates that listed it; while an update stages, its new ids follow the committed ones.
  struct IdTable {
    IdIndex index;
    std::vector<std::uint64_t> ids, frames;
    std::uint32_t find(std::uint64_t id) const { return index.find(id); }
    // Gives the listed ids whose `dense` entry is kNone (`fresh` of them) their dense indices,
    // staging the new ones in order of first listing; false when stopped.
    bool stage(std::span<const std::uint64_t> listed, std::span<std::uint32_t> dense, std::size_t fresh,
               InterruptCounter& stop);
    void commit() { index.commit(static_cast<std::uint32_t>(ids.size())); }
    void unstage() {
      ids.resize(index.committed());
      frames.resize(index.committed());
    }
    // The (id, frames) entries in ascending id order, and the position of each dense index in it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted(std::vector<std::size_t>& position) const;
  };
  // The hypotheses one object was paired with (dense indices, in the order of their first pairing),
  // each with the number of updates in which the pair had a finite distance. A long row that is
  // looked up for a few hypotheses at a time also has an index of its positions by hypothesis
  // (row_index_), made at the first such look-up and kept up to date from then on.
  struct PairRow {
    std::vector<std::uint32_t> hyps;
    std::vector<std::uint64_t> counts;
  };
  // Rows by object dense index, in blocks that never move (growing never moves a row); rows past
  // the objects' count are empty.
  class PairRows {
   public:
    PairRow& operator[](std::size_t o) { return blocks_[o >> kBlockBits][o & kBlockMask]; }
    const PairRow& operator[](std::size_t o) const { return blocks_[o >> kBlockBits][o & kBlockMask]; }
    // Room for `rows` rows, a block between two asks; false when stopped.
    bool reserve(std::size_t rows, InterruptCounter& stop);

   private:
    static constexpr int kBlockBits = 12;
    static constexpr std::size_t kBlockMask = (std::size_t{1} << kBlockBits) - 1;
    std::vector<std::unique_ptr<PairRow[]>> blocks_;
  };
  // The blocks of the graph of pairs that ever had a finite distance (objects as rows, hypotheses
  // as columns, by dense index).
  Blocks pair_blocks() const;
  // Whether the identity assignment over the frame counts is computed exactly in float64 (every
  // cost, potential and total an integer below 2^53), so that any optimum gives its figures.
  bool identity_costs_exact() const;
  // The largest total of pair counts over one-to-one pairings of objects with hypotheses.
  std::expected<std::uint64_t, DaemonError> best_identity_total() const;
  // Stages the frame once its matches are solved: the ids' dense indices (the new ones staged:
  // `fresh_objects` and `fresh_hyps` listed ids were not found), room in the per-id arrays, the
  // distinct ids it lists and the pair counts it changes. The frame is `finite` (its finite entries)
  // when it was read sparsely, else the rows `dense` (the update's copy). false when stopped.
  bool stage_frame(std::span<const std::uint64_t> object_ids, std::span<const std::uint64_t> hypothesis_ids,
                   std::size_t fresh_objects, std::size_t fresh_hyps, std::span<const double* const> dense,
                   const SparseCostMatrix* finite, InterruptCounter& stop);
  // The frame's pairs, given the dense indices of a staged frame (see Scratch): the ones counted
  // before listed to be counted again, the new ones listed to be appended to their rows, with room
  // made for them; false when stopped.
  bool stage_pairs(std::span<const double* const> dense, const SparseCostMatrix* finite, InterruptCounter& stop);
  // Gives `row` a new `index` with room for `entries` entries, of the entries it has, in pieces
  // between asks; false when stopped (the index then as it was).
  static bool index_rows(const PairRow& row, std::vector<std::uint64_t>& index, std::size_t entries,
                         InterruptCounter& stop);
  // Clears the entries an earlier update staged and never committed, in pieces between asks;
  // false when stopped.
  bool tidy(InterruptCounter& stop);
  // An object's match (by dense indices).
  void record_match(std::uint32_t object, std::uint32_t hypothesis, std::uint64_t frame_id, double distance);

  std::optional<std::uint64_t> max_switch_time_;
  IdTable objects_, hypotheses_;
  // By dense object index: the hypothesis of the latest match or switch (kNone before any), and
  // the frame_id of the latest update that listed the object (set by the end of its first update).
  // Longer than the objects' count after a stopped update, with these defaults past it.
  std::vector<std::uint32_t> last_match_;
  std::vector<std::uint64_t> last_seen_;
  std::vector<char> seen_before_;
  // An update's scratch (no state: an update may leave anything here), made by the first update.
  // Per update a new `epoch` marks which entries of the per-id arrays belong to it.
  struct Scratch {
    std::uint64_t epoch = 0;
    std::vector<std::uint32_t> objects, hypotheses;       // the frame's dense indices, kNone for new
    std::vector<std::uint64_t> object_epoch, hyp_epoch;   // by dense index: counted in this update
    std::vector<std::uint64_t> head_epoch;                // by dense hypothesis: `head` set in this update
    std::vector<std::uint32_t> row_position;              // by dense hypothesis: its position in a pair row
    std::vector<std::uint32_t> head, next_same;           // first column of a hypothesis, next column of the same id
    std::vector<char> object_matched, hypothesis_matched;
    struct Continued {
      std::size_t object, hypothesis;  // the frame's row and column
      double distance;
    };
    std::vector<Continued> continued;
    // A dense frame's columns in ascending hypothesis order, and their dense hypothesis indices.
    std::vector<std::uint32_t> keys, columns, sorted_hyps, order;
    SparseCostMatrix finite, rest;
    std::vector<const double*> frame_rows;  // the rows of a dense frame's copy
    // The distinct ids the frame lists (dense indices, in order of first listing).
    std::vector<std::uint32_t> listed_objects, listed_hyps;
    // The frame's pairs: those counted before at `bumps` (object, position in its row); the new
    // ones, appended to their rows at the commit (in room made while staging), object by object:
    // `append_runs` (object, count) of the hypotheses in `appended`.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bumps, append_runs;
    std::vector<std::uint32_t> appended;
  };
  std::unique_ptr<Scratch> scratch_;
  PairRows pairs_;
  // By dense object index: the index of its pair row (see PairRow), empty for most; as long as the
  // last object with one.
  std::vector<std::vector<std::uint64_t>> row_index_;
  std::uint64_t num_matches_ = 0, num_switches_ = 0, num_misses_ = 0, num_false_positives_ = 0;
  double total_distance_ = 0.0;
};

}  // namespace velk::daemon
