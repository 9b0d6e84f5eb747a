// Binding module "allocation": the scene-complexity estimate, oscillator budgets, the allocator
// bridge with its checkpoints and the dynamic phase tracker, which keeps one phase tracker per
// budget. Nothing here is differentiable.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "autodiff/record.hpp"
#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/text.hpp"
#include "dynamics/seed.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/allocation.hpp"

namespace velk::py {

using ad::Tensor;
using train::AdaptiveOscillatorAllocator;
using train::AllocatorStrategy;
using train::OscillatorBudget;

// "rule" or "learned", exactly; anything else is ValueError.
AllocatorStrategy parse_strategy(const std::string& text) {
  if (text == "rule") return AllocatorStrategy::Rule;
  if (text == "learned") return AllocatorStrategy::Learned;
  // The message quotes the rejected text, so a difference in case or whitespace such as "Rule" or
  // "rule " shows up in the error.
  raise_value("unknown allocator strategy " + text::quoted(text) + ", expected \"rule\" or \"learned\"");
}

namespace {

// ---------------------------------------------------------------- budgets and complexity

pyb::object budget_total(OscillatorBudget& self, Args&) { return to_pyint(self.total()); }

std::string budget_repr(OscillatorBudget& self) {
  return "OscillatorBudget(n_delta=" + std::to_string(self.n_delta) + ", n_theta=" + std::to_string(self.n_theta) +
         ", n_gamma=" + std::to_string(self.n_gamma) + ", complexity=" + text::num(self.complexity) + ")";
}

// Reads the two weights and max_objects with their Python defaults and takes detections as a
// rank-2 tensor. The core call takes max_objects before the two weights, unlike the Python
// signature.
pyb::object py_estimate_complexity(Args& a) {
  const double spatial = a.get_or<double>("spatial_weight", 0.5);
  const double count = a.get_or<double>("count_weight", 0.5);
  const std::uint64_t max_objects = a.get_or<std::uint64_t>("max_objects", 50);
  const Tensor detections = tensor_from_dlpack(a["detections"], 2);
  InterruptCounter stop;
  return pyb::float_(unwrap(train::estimate_complexity(detections, max_objects, spatial, count, stop)));
}

// ---------------------------------------------------------------- allocator bridge

struct AdaptiveOscillatorAllocatorBridge {
  AdaptiveOscillatorAllocator allocator;
};

// Builds the allocator config from keyword arguments. min_total and max_total are required and the
// rest have defaults; the config is validated before any initialisation.
AdaptiveOscillatorAllocatorBridge allocator_new(Args& a) {
  train::AdaptiveOscillatorAllocatorConfig c;
  c.min_total = a.get<std::uint64_t>("min_total");
  c.max_total = a.get<std::uint64_t>("max_total");
  c.delta_ratio = a.get_or<double>("delta_ratio", 0.1);
  c.theta_ratio = a.get_or<double>("theta_ratio", 0.2);
  const std::string strategy = a.get_or<std::string>("strategy", "rule");
  c.complexity_dim = a.get_or<std::uint64_t>("complexity_dim", 1);
  const std::uint64_t counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t key = a.get_or<std::uint64_t>("seed_key", 0);
  // The strategy is parsed before the config check, so an unknown strategy raises ValueError even
  // when the totals or ratios are also invalid.
  c.strategy = parse_strategy(strategy);
  // Validation comes before the seed is built and init runs, so an invalid config never reaches
  // init.
  unwrap(c.check());
  Seed seed(counter, key);
  // The seed lives only in this call. init runs inside stoppable_forward with the config and seed
  // captured by reference, and its allocator becomes the bridge's only field.
  return {stoppable_forward([&] { return c.init(seed); })};
}

pyb::object allocator_allocate(AdaptiveOscillatorAllocatorBridge& self, Args& a) {
  const double complexity = a.get<double>("complexity");
  std::optional<Tensor> features;
  // features is optional: None leaves it empty, and anything else must convert to a rank-2 tensor,
  // which the docstring gives as [1, complexity_dim].
  if (!a.is_none("features")) features = tensor_from_dlpack(a["features"], 2);
  return make(unwrap(self.allocator.allocate(complexity, features)));
}

pyb::object allocator_sweep(AdaptiveOscillatorAllocatorBridge& self, Args& a) {
  // The memory check for all steps budgets runs before the loop, so a huge steps is refused up
  // front rather than partway through.
  const std::uint64_t steps = a.get<std::uint64_t>("steps");
  // One budget object and one list slot per step.
  velk::require_memory(steps, sizeof(OscillatorBudget) + 64);
  // Divisor for even spacing. steps=5 gives d=4 and complexities 0, 0.25, 0.5, 0.75, 1. steps=1
  // gives d=1 and the single complexity 0. steps=0 gives an empty list. The max with 2 keeps the
  // divisor from reaching zero.
  const double d = static_cast<double>(std::max<std::uint64_t>(steps, 2) - 1);
  pyb::list out;
  velk::InterruptCounter stop;
  for (std::uint64_t i = 0; i < steps; ++i) {
    if (stop.tick(512)) raise_interrupted();  // one allocation and one new object per step
    // std::nullopt passes no features, so even a learned allocator gives its rule split here.
    out.append(make(unwrap(self.allocator.allocate(static_cast<double>(i) / d, std::nullopt))));
  }
  return out;
}

pyb::object allocator_strategy(AdaptiveOscillatorAllocatorBridge& self) {
  // Any strategy other than Rule is reported as "learned", matching the two values parse_strategy
  // accepts.
  return pyb::str(self.allocator.config.strategy == AllocatorStrategy::Rule ? "rule" : "learned");
}

pyb::object allocator_state_dict(AdaptiveOscillatorAllocatorBridge& self, Args&) {
  return state_dict(self.allocator);
}

pyb::object allocator_load_state_dict(AdaptiveOscillatorAllocatorBridge& self, Args& a) {
  // The load checks the strategy and every shape itself.
  load_checkpoint(self.allocator, a["bytes"], "", no_further_check);
  return pyb::none();
}

// ---------------------------------------------------------------- dynamic tracker bridge

struct DynamicPhaseTrackerBridge {
  train::DynamicPhaseTracker tracker;
};

// Reads detection_dim and both totals as required arguments and defaults the rest. It passes them,
// with the parsed strategy and a seed, to DynamicPhaseTracker::make, and unwrap reports a failed
// make.
DynamicPhaseTrackerBridge dynamic_new(Args& a) {
  const std::uint64_t detection_dim = a.get<std::uint64_t>("detection_dim");
  const std::uint64_t min_total = a.get<std::uint64_t>("min_total");
  const std::uint64_t max_total = a.get<std::uint64_t>("max_total");
  const std::uint64_t steps = a.get_or<std::uint64_t>("n_discrete_steps", 5);
  const double threshold = a.get_or<double>("match_threshold", 0.3);
  const std::string strategy = a.get_or<std::string>("allocator_strategy", "rule");
  const std::uint64_t max_objects = a.get_or<std::uint64_t>("max_objects", 50);
  const std::uint64_t counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t key = a.get_or<std::uint64_t>("seed_key", 0);
  // An unknown allocator_strategy raises ValueError here, before make sees any of the other
  // values.
  const AllocatorStrategy s = parse_strategy(strategy);
  Seed seed(counter, key);
  return {unwrap(train::DynamicPhaseTracker::make(detection_dim, min_total, max_total, steps, threshold, s,
                                                  max_objects, seed))};
}

pyb::object dynamic_forward(DynamicPhaseTrackerBridge& self, Args& a) {
  // The caller's seed is borrowed exclusively because this call writes the advanced state back
  // into it.
  auto seed = borrow<Seed>(a, "seed", Borrow::Exclusive);
  const Tensor t0 = tensor_from_dlpack(a["detections_t"], 2);
  const Tensor t1 = tensor_from_dlpack(a["detections_t1"], 2);
  train::DynamicPhaseTracker::Output out;
  // The tracker draws from a copy that is written back only after unwrap returns. If unwrap
  // raises, the caller's seed stays as it was.
  Seed work = *seed;
  out = unwrap(stoppable_forward([&] { return self.tracker.forward(t0, t1, work); }));
  *seed = work;
  pyb::list matches;
  // Each int64 match index becomes a Python int, in the order forward produced them.
  for (std::int64_t j : out.match.matches) matches.append(pyb::int_(j));
  // The similarity tensor is moved into the export, so out.match.similarity is not used after
  // this.
  pyb::object sim = export_tensor(std::move(out.match.similarity));
  return pyb::make_tuple(matches, sim, make(out.budget));
}

}  // namespace

void register_allocation(pyb::module_& m) {
  def<py_estimate_complexity>(
      m, "estimate_complexity(detections, spatial_weight=0.5, count_weight=0.5, max_objects=50)",
      "Scene complexity of one frame's detections [N, D]: the weighted mean of the spatial spread of the first two "
      "columns and the detection count relative to max_objects.");
  // Only getters, a total and a repr are registered, so Python reads budgets without changing
  // them. Budgets come from allocate, sweep_complexity and the tracker's forward.
  Class<OscillatorBudget>("OscillatorBudget", {}, "Oscillator counts of the three bands for one scene.")
      .getter<field<&OscillatorBudget::n_delta>>("n_delta", "Delta-band (1-4 Hz) oscillators.")
      .getter<field<&OscillatorBudget::n_theta>>("n_theta", "Theta-band (4-8 Hz) oscillators.")
      .getter<field<&OscillatorBudget::n_gamma>>("n_gamma", "Gamma-band (30-100 Hz) oscillators.")
      .getter<field<&OscillatorBudget::complexity>>("complexity", "Estimated scene complexity in `[0, 1]`.")
      .method<budget_total>("total($self)", "Total oscillator count, n_delta + n_theta + n_gamma.")
      .repr<budget_repr>()
      .add_to(m);
  // The names in each signature string must match the keys that allocator_new and the methods
  // read. Of these methods, only load_state_dict asks for an exclusive borrow.
  Class<AdaptiveOscillatorAllocatorBridge>(
      "AdaptiveOscillatorAllocatorBridge",
      "AdaptiveOscillatorAllocatorBridge(min_total, max_total, delta_ratio=0.1, theta_ratio=0.2, strategy=\"rule\", "
      "complexity_dim=1, seed_counter=0, seed_key=0)",
      "Splits an oscillator total between the delta, theta and gamma bands by fixed ratios (\"rule\") or by a "
      "small seeded network (\"learned\").")
      .init<allocator_new>()
      .thread_bound()
      .method<allocator_allocate>("allocate($self, complexity, features=None)",
                                  "The budget for a complexity in [0, 1] (clamped); a learned allocator splits by "
                                  "its network when features [1, complexity_dim] are given.")
      .method<allocator_sweep>("sweep_complexity($self, steps)",
                               "Budgets for steps complexities evenly spaced over [0, 1], rule split.")
      .getter<allocator_strategy>("strategy", "The allocation strategy, \"rule\" or \"learned\".")
      .method<allocator_state_dict>("state_dict($self)", "Checkpoint bytes of the allocator.")
      .method<allocator_load_state_dict, Borrow::Exclusive>(
          "load_state_dict($self, bytes)", "Restores the allocator from checkpoint bytes; on failure nothing changes.")
      .add_to(m);
  // Only construction and forward are exposed. The tracker's state reaches Python only through
  // what forward returns.
  Class<DynamicPhaseTrackerBridge>(
      "DynamicPhaseTrackerBridge",
      "DynamicPhaseTrackerBridge(detection_dim, min_total, max_total, n_discrete_steps=5, match_threshold=0.3, "
      "allocator_strategy=\"rule\", max_objects=50, seed_counter=0, seed_key=0)",
      "Phase tracker whose band sizes follow the scene complexity of frame t; one tracker is kept per budget.")
      .init<dynamic_new>()
      .thread_bound()
      .method<dynamic_forward>("forward($self, detections_t, detections_t1, seed)",
                               "Matches two frames with the tracker of frame t's budget; returns (matches, "
                               "similarity [N_t, N_t1], OscillatorBudget). A new budget's tracker is drawn from seed.")
      .add_to(m);
}

}  // namespace velk::py
