/*
 * Turns a frame of detections into an oscillator budget and keeps one phase tracker per budget.
 * estimate_complexity scores a frame from the spread of its first two columns and its row count.
 * The allocator maps that score linearly onto [min_total, max_total] and splits the total among
 * delta, theta and gamma, either by fixed ratios or, for a learned allocator given features, by a
 * three-layer network's softmax shares. DynamicPhaseTracker::forward chains these steps: it scores
 * frame t, takes a rule split, and looks up or draws the PhaseTracker for that exact (delta,
 * theta, gamma) triple. The record functions write and read the optional network followed by six
 * constant markers, and load_record checks the strategy and the shapes before accepting a
 * checkpoint.
 */
#include "train/allocation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "base/memory.hpp"
#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

namespace {

constexpr std::size_t kLayerWidths[4] = {0, 64, 32, 3};  // [0] is complexity_dim
constexpr std::string_view kWeightNames[3] = {"mlp[0].weight", "mlp[1].weight", "mlp[2].weight"};
constexpr std::string_view kBiasNames[3] = {"mlp[0].bias", "mlp[1].bias", "mlp[2].bias"};

// Layer k's weight shape is [in, out], and layer 0 takes complexity_dim inputs. With
// complexity_dim = 1 the shapes are [1, 64], [64, 32] and [32, 3].
Shape weight_shape(std::size_t complexity_dim, int k) {
  return {k == 0 ? complexity_dim : kLayerWidths[k], kLayerWidths[k + 1]};
}

// The rule split of `total`: delta and theta from their ratios (at least 1 each), gamma the rest
// (at least 1).
OscillatorBudget rule_split(const AdaptiveOscillatorAllocatorConfig& c, std::uint64_t total, double complexity) {
  const double t = static_cast<double>(total);
  const std::uint64_t d = std::max<std::uint64_t>(saturating_count(c.delta_ratio * t), 1);
  const std::uint64_t th = std::max<std::uint64_t>(saturating_count(c.theta_ratio * t), 1);
  // Signed 128-bit arithmetic lets total − d − th go below zero without wrapping; gamma is then
  // forced to 1, so the three counts can sum above total. Example: total 8 with ratios 0.1 and 0.2
  // gives d = round(0.8) = 1, th = round(1.6) = 2 and g = 5.
  const __int128 rest = static_cast<__int128>(total) - d - th;
  const std::uint64_t g = rest < 1 ? 1 : static_cast<std::uint64_t>(rest);
  return {d, th, g, complexity};
}

}  // namespace

std::string_view strategy_name(AllocatorStrategy s) { return s == AllocatorStrategy::Rule ? "Rule" : "Learned"; }

std::uint64_t saturating_count(double x) {
  // nearbyint rounds in the current rounding mode, which by default is to nearest with ties to
  // even: 2.5 gives 2 and 3.5 gives 4.
  const double r = std::nearbyint(x);
  // The negated test also sends NaN to 0, which a plain r <= 0 test would let through.
  if (!(r > 0.0)) return 0;
  // 2^64 is exactly representable as a double, and every double below it converts to uint64
  // without overflow.
  if (r >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

Result<double> estimate_complexity(const Tensor& detections, std::size_t max_objects, double spatial_weight,
                                   double count_weight, InterruptCounter& stop) {
  // A tensor of rank below 1 or 2 reads as zero rows or zero columns, which skips the spatial
  // term.
  const std::size_t n = detections.rank() >= 1 ? detections.dim(0) : 0;
  const std::size_t d = detections.rank() >= 2 ? detections.dim(1) : 0;
  double spatial = 0.0;
  if (n >= 2 && d >= 2) {
    const double* x = detections.data();
    // Each sum runs over the rows in order, in pieces between two asks of the probe (a strided
    // read: a few units a row).
    constexpr std::uint64_t kRowWork = 4;
    // Runs body over the rows in chunks sized by the probe's remaining allowance, then reports
    // each chunk's work. A false return means stop, and the caller turns it into Interrupted.
    auto over_rows = [&](auto&& body) {
      for (std::size_t done = 0; done < n;) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, stop.steps_before_ask(kRowWork)));
        for (std::size_t i = done; i < done + len; ++i) body(i);
        done += len;
        if (stop.tick(interrupt_work({len, kRowWork}))) return false;
      }
      return true;
    };
    double s[2];
    for (std::size_t col = 0; col < 2; ++col) {
      double sum = 0.0;
      if (!over_rows([&](std::size_t i) { sum += x[i * d + col]; })) return std::unexpected(TrainError::interrupted());
      const double mean = sum / static_cast<double>(n);
      double sq = 0.0;
      if (!over_rows([&](std::size_t i) {
            const double dev = x[i * d + col] - mean;
            sq += dev * dev;
          }))
        return std::unexpected(TrainError::interrupted());
      // This is the sample standard deviation (dividing by n − 1), computed in two passes: the
      // mean first, then the squared deviations.
      s[col] = std::sqrt(sq / static_cast<double>(n - 1));
    }
    // The mean of the two deviations is scaled so that 0.3 maps to 1, and capped there; a NaN
    // counts as full spread. Example: deviations 0.15 and 0.15 give 0.5.
    const double q = ((s[0] + s[1]) / 2.0) / 0.3;
    spatial = std::isnan(q) ? 1.0 : std::min(q, 1.0);
  }
  // max(max_objects, 1) keeps the division away from zero. Example: 4 rows with max_objects 50
  // give count 0.08; with spatial 0.5 and both weights 0.5 the result is 0.29.
  const double count =
      std::min(static_cast<double>(n) / static_cast<double>(std::max<std::size_t>(max_objects, 1)), 1.0);
  return (count_weight * count + spatial_weight * spatial) / (spatial_weight + count_weight);
}

// ---------------------------------------------------------------- allocator

Result<void> AdaptiveOscillatorAllocatorConfig::check() const {
  // A minimum of at least 3 leaves room for one oscillator per band at the smallest total.
  if (min_total < 3 || max_total < min_total)
    return std::unexpected(TrainError::invalid_allocator_range(min_total, max_total));
  if (!std::isfinite(delta_ratio) || delta_ratio < 0.0 || delta_ratio > 1.0)
    return std::unexpected(TrainError::invalid_ratio("delta_ratio", delta_ratio));
  if (!std::isfinite(theta_ratio) || theta_ratio < 0.0 || theta_ratio > 1.0)
    return std::unexpected(TrainError::invalid_ratio("theta_ratio", theta_ratio));
  return {};
}

AdaptiveOscillatorAllocator AdaptiveOscillatorAllocatorConfig::init(Seed& seed) const {
  AdaptiveOscillatorAllocator a;
  // The allocator keeps a full copy of this configuration. A rule allocator leaves mlp empty and
  // does not touch the seed.
  a.config = *this;
  if (strategy == AllocatorStrategy::Learned) {
    // The three layers' weights and biases, each held once and once more while it is drawn.
    require_memory(size_sum({size_product({complexity_dim, 64}), 64, 64 * 32 + 32, 32 * 3 + 3}), 2 * sizeof(double));
    std::array<ad::Linear, 3> mlp;
    // The layers draw in order from the same seed, so where the seed stands after init depends on
    // complexity_dim.
    mlp[0] = seeded_linear(complexity_dim, 64, true, seed);
    mlp[1] = seeded_linear(64, 32, true, seed);
    mlp[2] = seeded_linear(32, 3, true, seed);
    a.mlp = std::move(mlp);
  }
  return a;
}

Result<OscillatorBudget> AdaptiveOscillatorAllocator::allocate(double complexity,
                                                               const std::optional<Tensor>& features) const {
  double c = complexity;
  // The clamp is to [0, 1]. NaN fails both tests and stays NaN, so total becomes
  // saturating_count(NaN) = 0 and the rule split returns 1, 1, 1.
  if (c < 0.0) c = 0.0;
  if (c > 1.0) c = 1.0;
  const double span = static_cast<double>(config.max_total - config.min_total);
  // The complexity maps linearly onto [min_total, max_total]. With 8 and 64, c = 0.5 gives 36,
  // which the default ratios split into 4, 7 and 25.
  const std::uint64_t total = saturating_count(static_cast<double>(config.min_total) + c * span);
  // The network is used only when the strategy is learned, the network exists and features are
  // given; in every other case the rule split applies.
  if (!(config.strategy == AllocatorStrategy::Learned && mlp && features)) return rule_split(config, total, c);

  const Tensor& x = *features;
  const Shape want{1, config.complexity_dim};
  if (x.shape() != want) return std::unexpected(TrainError::shape_mismatch("features", want, x.shape()));
  Tensor z;
  {
    // No graph is recorded, because the shares are only read and never differentiated.
    ad::NoGrad off;
    z = ad::relu((*mlp)[0].forward(x));
    z = ad::relu((*mlp)[1].forward(z));
    // Softmax over the last axis turns the three outputs into shares that sum to 1.
    z = ad::softmax((*mlp)[2].forward(z), -1);
  }
  const std::span<const double> p = z.values();
  for (double v : p)
    if (!std::isfinite(v)) return std::unexpected(TrainError::non_finite_parameter("features", v));
  std::uint64_t counts[3];
  double rem[3];
  // This is largest-remainder apportionment: each share of total is floored, and the units still
  // missing go to the largest fractional parts.
  __int128 left = total;
  for (int i = 0; i < 3; ++i) {
    const double s = p[static_cast<std::size_t>(i)] * static_cast<double>(total);
    const double f = std::floor(s);
    counts[i] = saturating_count(f);
    rem[i] = s - f;
    left -= counts[i];
  }
  if (left >= 1) {
    int order[3] = {0, 1, 2};
    // The stable sort keeps delta before theta before gamma on equal remainders. Example: total 10
    // with shares 0.25, 0.35 and 0.4 gives floors 2, 3, 4 and remainders 0.5, 0.5, 0, so delta
    // takes the one unit left, giving 3, 3, 4.
    std::stable_sort(order, order + 3, [&](int a, int b) { return rem[a] > rem[b]; });
    // Each floor drops less than one unit, so at most three units are missing.
    const int extra = left >= 3 ? 3 : static_cast<int>(left);
    for (int k = 0; k < extra; ++k) ++counts[order[k]];
  }
  // Raising a zero count to 1 can make the counts sum above total.
  for (std::uint64_t& n : counts) n = std::max<std::uint64_t>(n, 1);
  return OscillatorBudget{counts[0], counts[1], counts[2], c};
}

void AdaptiveOscillatorAllocator::write_record(ad::record::Writer& w) const {
  // The layout is a presence tag, then the three layers in order when present, then six constant
  // markers; read_record reads them back in the same order.
  w.option_tag(mlp.has_value());
  if (mlp)
    for (const ad::Linear& l : *mlp) l.write_record(w);
  for (int k = 0; k < 6; ++k) w.constant();
}

ad::record::Decoded<AdaptiveOscillatorAllocatorRecordItem> AdaptiveOscillatorAllocator::read_record(
    ad::record::Reader& r) {
  AdaptiveOscillatorAllocatorRecordItem item;
  auto present = r.option_tag();
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) {
    std::array<ad::ModuleRecord, 3> layers;
    for (auto& layer : layers) {
      auto got = ad::Linear{}.read_record(r);
      if (!got) return std::unexpected(std::move(got.error()));
      layer = std::move(*got);
    }
    item.mlp = std::move(layers);
  }
  // Reading the six markers that write_record wrote keeps the reader aligned with the writer.
  for (int k = 0; k < 6; ++k) r.constant();
  return item;
}

Result<AdaptiveOscillatorAllocator> AdaptiveOscillatorAllocator::load_record(
    const AdaptiveOscillatorAllocatorRecordItem& item) const {
  // The checkpoint's strategy is inferred from whether it carries a network.
  const AllocatorStrategy checkpoint = item.mlp ? AllocatorStrategy::Learned : AllocatorStrategy::Rule;
  if (checkpoint != config.strategy)
    return std::unexpected(TrainError::strategy_mismatch(strategy_name(config.strategy), strategy_name(checkpoint)));
  AdaptiveOscillatorAllocator out = *this;
  // A rule allocator has nothing to load, so its copy is returned as it is.
  if (!item.mlp) return out;
  invariant(out.mlp.has_value(), "a learned allocator always holds its network");
  for (int k = 0; k < 3; ++k) {
    const ad::ModuleRecord& rec = (*item.mlp)[static_cast<std::size_t>(k)];
    // Bias presence is checked before the load, because the layer's load_record is relied on to
    // succeed once the bias is there.
    if (!rec.params.at(1))
      return std::unexpected(TrainError::shape_mismatch(kBiasNames[k], Shape{kLayerWidths[k + 1]}, Shape{}));
    auto layer = (*out.mlp)[static_cast<std::size_t>(k)].load_record(rec);
    invariant(layer.has_value(), "bias presence checked before the load");
    (*out.mlp)[static_cast<std::size_t>(k)] = std::move(*layer);
  }
  // Shapes are checked only after all three layers have loaded, weights first and then biases, so
  // errors come in that order. Any failure returns before out is handed back.
  for (int k = 0; k < 3; ++k) {
    const Shape want = weight_shape(config.complexity_dim, k);
    const ad::Param& w = (*out.mlp)[static_cast<std::size_t>(k)].weight;
    if (w.shape() != want) return std::unexpected(TrainError::shape_mismatch(kWeightNames[k], want, w.shape()));
  }
  for (int k = 0; k < 3; ++k) {
    const Shape want{kLayerWidths[k + 1]};
    const ad::Param& b = *(*out.mlp)[static_cast<std::size_t>(k)].bias;
    if (b.shape() != want) return std::unexpected(TrainError::shape_mismatch(kBiasNames[k], want, b.shape()));
  }
  return out;
}

// ---------------------------------------------------------------- dynamic tracker

Result<DynamicPhaseTracker> DynamicPhaseTracker::make(std::size_t detection_dim, std::size_t min_total,
                                                      std::size_t max_total, std::size_t n_discrete_steps,
                                                      double match_threshold, AllocatorStrategy strategy,
                                                      std::size_t max_objects, Seed& seed) {
  if (detection_dim == 0) return std::unexpected(TrainError::empty_band("detection_dim"));
  if (n_discrete_steps == 0) return std::unexpected(TrainError::invalid_step_count("n_discrete_steps", 0));
  if (!std::isfinite(match_threshold)) return std::unexpected(TrainError::invalid_match_threshold(match_threshold));
  // The dynamic tracker fixes the ratios at 0.1 and 0.2 and complexity_dim at 1; only the range
  // and the strategy come from the caller, and check then rejects a bad range.
  const AdaptiveOscillatorAllocatorConfig config{min_total, max_total, 0.1, 0.2, 1, strategy};
  if (auto c = config.check(); !c) return std::unexpected(std::move(c.error()));
  DynamicPhaseTracker t;
  t.allocator = config.init(seed);
  t.detection_dim = detection_dim;
  t.n_discrete_steps = n_discrete_steps;
  t.match_threshold = match_threshold;
  t.max_objects = max_objects;
  return t;
}

Result<DynamicPhaseTracker::Output> DynamicPhaseTracker::forward(const Tensor& detections_t,
                                                                 const Tensor& detections_t1, Seed& seed) {
  for (const Tensor* f : {&detections_t, &detections_t1}) {
    // A frame of rank below 2 has width 0, which never matches, because make rejects a
    // detection_dim of 0.
    const std::size_t width = f->rank() >= 2 ? f->dim(1) : 0;
    if (width != detection_dim)
      return std::unexpected(TrainError::shape_mismatch("detections", Shape{detection_dim}, Shape{width}));
  }
  InterruptCounter stop;
  // With weights 0.5 and 0.5, the complexity is the plain mean of the count and spatial terms.
  const auto estimate = estimate_complexity(detections_t, max_objects, 0.5, 0.5, stop);
  if (!estimate) return std::unexpected(estimate.error());
  const double complexity = *estimate;
  // No features are passed, so even a learned allocator takes the rule split here.
  auto budget = allocator.allocate(complexity, std::nullopt);
  if (!budget) return std::unexpected(std::move(budget.error()));
  // Trackers are cached by the exact triple rather than by the complexity, so different
  // complexities that yield the same counts share one tracker.
  const auto key = std::make_tuple(budget->n_delta, budget->n_theta, budget->n_gamma);

  auto found = trackers.find(key);
  if (found != trackers.end()) {
    // A cached tracker draws nothing, and the seed is left as it was.
    auto m = found->second.forward(detections_t, detections_t1);
    if (!m) return std::unexpected(std::move(m.error()));
    return Output{std::move(*m), *budget};
  }
  // A new budget: draw from a copy of the seed, match, and only then keep the tracker and the
  // advanced seed.
  auto config = PhaseTrackerConfig::with_params(detection_dim, budget->n_delta, budget->n_theta, budget->n_gamma,
                                                n_discrete_steps, match_threshold);
  if (!config) invariant_failed("budget counts are at least 1 and the settings were validated", config.error());
  Seed working = seed;
  PhaseTracker tracker = config->init(working);
  auto m = tracker.forward(detections_t, detections_t1);
  if (!m) return std::unexpected(std::move(m.error()));
  // A stoppable forward scope that stopped made no match: nothing is kept.
  if (ad::forward_stopped()) return std::unexpected(TrainError::interrupted());
  trackers.emplace(key, std::move(tracker));
  seed = working;
  return Output{std::move(*m), *budget};
}

}  // namespace velk::train
