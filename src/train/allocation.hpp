// Scene complexity and the oscillator allocator: how many delta, theta and gamma oscillators a
// phase tracker gets for a scene, and the dynamic tracker that keeps one phase tracker per budget.
//
//   double c = *estimate_complexity(detections, 50, 0.5, 0.5, stop); // in [0, 1] for sane weights
//   AdaptiveOscillatorAllocator a = *config.check().and_then(...);  // see AdaptiveOscillatorAllocatorConfig
//   OscillatorBudget b = *a.allocate(c, std::nullopt);              // rule split of the total
//
// Every float-to-count conversion rounds to nearest (ties to even) and saturates: NaN and
// negative values give 0, values beyond the count range its largest value.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "autodiff/module.hpp"
#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "base/interrupt.hpp"
#include "dynamics/seed.hpp"
#include "train/bands.hpp"
#include "train/error.hpp"
#include "train/phase_tracker.hpp"

namespace velk::train {

struct OscillatorBudget {
  std::size_t n_delta = 0;
  std::size_t n_theta = 0;
  std::size_t n_gamma = 0;
  double complexity = 0.0;
  // Exact: the sum of three 64-bit counts.
  unsigned __int128 total() const {
    return static_cast<unsigned __int128>(n_delta) + n_theta + n_gamma;
  }
  friend bool operator==(const OscillatorBudget&, const OscillatorBudget&) = default;
};

enum class AllocatorStrategy { Rule, Learned };
// "Rule" or "Learned" (the form of messages).
std::string_view strategy_name(AllocatorStrategy s);

// (count_weight · count + spatial_weight · spatial) / (spatial_weight + count_weight) for
// detections [N, D]: spatial from the sample standard deviations of columns 0 and 1 (N ≥ 2,
// D ≥ 2), count = min(N / max(max_objects, 1), 1). The weights are used as given.
// Its passes over the detections ask the interrupt probe through `stop` (Interrupted when it says
// stop).
Result<double> estimate_complexity(const ad::Tensor& detections, std::size_t max_objects, double spatial_weight,
                                   double count_weight, InterruptCounter& stop);

// The nearest count to x (ties to even), saturating; NaN and negatives give 0.
std::uint64_t saturating_count(double x);

struct AdaptiveOscillatorAllocator;

struct AdaptiveOscillatorAllocatorConfig {
  std::size_t min_total = 8;
  std::size_t max_total = 64;
  double delta_ratio = 0.1;
  double theta_ratio = 0.2;
  std::size_t complexity_dim = 1;
  AllocatorStrategy strategy = AllocatorStrategy::Rule;

  // InvalidAllocatorRange, then InvalidRatio "delta_ratio", then InvalidRatio "theta_ratio".
  Result<void> check() const;
  // A learned allocator draws mlp[0], mlp[1], mlp[2] (each weight, then bias); a rule one draws
  // nothing. Throws std::bad_alloc before drawing when the layers cannot be held.
  AdaptiveOscillatorAllocator init(Seed& seed) const;
};

// The checkpoint item: the mlp presence tag and, when present, three linear items; then six
// constant markers.
struct AdaptiveOscillatorAllocatorRecordItem {
  std::optional<std::array<ad::ModuleRecord, 3>> mlp;
};

struct AdaptiveOscillatorAllocator {
  std::optional<std::array<ad::Linear, 3>> mlp;  // present exactly for the learned strategy
  AdaptiveOscillatorAllocatorConfig config;

  // The budget for a complexity (clamped to [0, 1]; NaN stays). A learned allocator given
  // features splits by its network and refuses features that are not [1, complexity_dim]
  // (ShapeMismatch "features") or whose shares are not finite (NonFiniteParameter "features");
  // otherwise the rule split, features ignored.
  Result<OscillatorBudget> allocate(double complexity, const std::optional<ad::Tensor>& features) const;
  AdaptiveOscillatorAllocator clone() const { return *this; }

  void write_record(ad::record::Writer& w) const;
  static ad::record::Decoded<AdaptiveOscillatorAllocatorRecordItem> read_record(ad::record::Reader& r);
  // A copy with the item's layers: StrategyMismatch when the item's mlp presence is not this
  // allocator's strategy; then every layer's bias present, the weights [complexity_dim, 64],
  // [64, 32], [32, 3] and the biases [64], [32], [3] in that order (ShapeMismatch "mlp[k].weight"
  // or "mlp[k].bias"). The configuration stays this allocator's.
  Result<AdaptiveOscillatorAllocator> load_record(const AdaptiveOscillatorAllocatorRecordItem& item) const;
};

// A phase tracker per oscillator budget, the budget chosen by the complexity of frame t.
struct DynamicPhaseTracker {
  AdaptiveOscillatorAllocator allocator;
  std::size_t detection_dim = 0;
  std::size_t n_discrete_steps = 5;
  double match_threshold = 0.3;
  std::size_t max_objects = 50;
  std::map<std::tuple<std::size_t, std::size_t, std::size_t>, PhaseTracker> trackers;

  // EmptyBand "detection_dim", InvalidStepCount "n_discrete_steps", InvalidMatchThreshold, then
  // the allocator's range; the allocator is drawn from `seed`.
  static Result<DynamicPhaseTracker> make(std::size_t detection_dim, std::size_t min_total, std::size_t max_total,
                                          std::size_t n_discrete_steps, double match_threshold,
                                          AllocatorStrategy strategy, std::size_t max_objects, Seed& seed);

  struct Output {
    FrameMatch match;
    OscillatorBudget budget;
  };
  // Both frames' widths are checked first (ShapeMismatch "detections"); a new budget's tracker
  // is drawn from `seed`. On any failure the seed and the cache are as they were.
  Result<Output> forward(const ad::Tensor& detections_t, const ad::Tensor& detections_t1, Seed& seed);
};

}  // namespace velk::train
