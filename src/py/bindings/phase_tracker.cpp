// Binding module "phase_tracker": PhaseTrackerBridge (construction, matching, sequence
// tracking, checkpoints and three differentiable methods), their backward contexts and
// TrackingResult.
//
// Every method runs without recording a graph. A context keeps a copy of the tracker and the
// detached inputs of its forward call; each `backward` rebuilds gradient leaves over them,
// recomputes the operation and returns the gradients of the inputs only (never of the
// tracker's parameters), so it may be called any number of times.
#include "py/bindings/phase_tracker.hpp"

#include <string>
#include <utility>
#include <vector>

#include "autodiff/record.hpp"
#include "dynamics/seed.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"

namespace velk::py {

using ad::Shape;
using ad::Tensor;
using train::PhaseTracker;

namespace {

// ---------------------------------------------------------------- tracking result

struct TrackingResultObject {
  // Each tensor is exported to a DLPack capsule once, in tracking_result_to_py; the getter hands
  // back these same objects rather than exporting again.
  std::vector<pyb::object> phase_history;  // capsules, made once
  // One inner vector per transition from frame t to frame t+1; entry i is the matched column in
  // frame t+1 for row i of frame t, or -1.
  std::vector<std::vector<std::int64_t>> identity_matches;
  double identity_preservation = 0.0;
  std::vector<double> per_frame_similarity;
  std::vector<double> per_frame_phase_correlation;
};

// Builds a new Python list on every access, so appending to or reordering the returned list leaves
// the stored history unchanged, while its elements are the stored capsules themselves.
pyb::object result_phase_history(TrackingResultObject& self) {
  pyb::list out;
  for (const pyb::object& c : self.phase_history) out.append(c);
  return out;
}

// Each inner vector becomes its own Python int list, so the result is a list of lists with one
// list per transition.
pyb::object result_identity_matches(TrackingResultObject& self) {
  pyb::list out;
  for (const auto& m : self.identity_matches) out.append(int_list(m));
  return out;
}

// Copies the scalar into a Python float on each call; the per-frame getters below likewise copy
// their vectors into new lists.
pyb::object result_identity_preservation(TrackingResultObject& self) { return pyb::float_(self.identity_preservation); }
pyb::object result_per_frame_similarity(TrackingResultObject& self) { return to_pylist(self.per_frame_similarity); }
pyb::object result_per_frame_phase_correlation(TrackingResultObject& self) {
  return to_pylist(self.per_frame_phase_correlation);
}

// ---------------------------------------------------------------- bridge

PhaseTrackerBridge bridge_new(Args& a) {
  // Whatever this seed holds is replaced inside tracker_config by seed_counter and seed_key before
  // init reads it, so only those two arguments decide the initial parameters.
  Seed seed(0, 0);
  const train::PhaseTrackerConfig config = tracker_config(a, seed);
  // The lambda captures config and seed by reference; both are locals that outlive the
  // stoppable_forward call, and the tracker it returns is moved into the bridge.
  return {stoppable_forward([&] { return config.init(seed); })};
}

// Both calls forward the whole argument set to shared helpers that read the tracker without
// holding a graph for its parameters.
pyb::object bridge_match_frames(PhaseTrackerBridge& self, Args& a) { return match_frames_call(self.tracker, a); }
pyb::object bridge_track_sequence(PhaseTrackerBridge& self, Args& a) { return track_sequence_call(self.tracker, a); }

// Produces the checkpoint bytes that load_state_dict accepts back through its "bytes" argument.
pyb::object bridge_state_dict(PhaseTrackerBridge& self, Args&) { return state_dict(self.tracker); }

// Registered with Borrow::Exclusive below, because it overwrites the tracker in place while the
// other methods only read it.
pyb::object bridge_load_state_dict(PhaseTrackerBridge& self, Args& a) {
  load_tracker_checkpoint(self.tracker, a["bytes"]);
  return pyb::none();
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

train::PhaseTrackerConfig tracker_config(Args& a, Seed& seed) {
  // detection_dim is the only required argument; every other parameter falls back to the defaults
  // listed in the constructor signature string.
  const std::uint64_t detection_dim = a.get<std::uint64_t>("detection_dim");
  const std::uint64_t n_delta = a.get_or<std::uint64_t>("n_delta", 4);
  const std::uint64_t n_theta = a.get_or<std::uint64_t>("n_theta", 8);
  const std::uint64_t n_gamma = a.get_or<std::uint64_t>("n_gamma", 16);
  const std::uint64_t n_steps = a.get_or<std::uint64_t>("n_discrete_steps", 5);
  const double threshold = a.get_or<double>("match_threshold", 0.3);
  const std::uint64_t counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t key = a.get_or<std::uint64_t>("seed_key", 0);
  // with_params receives every band count and the threshold in one call, and the caller's seed is
  // assigned only after its result has been unwrapped.
  const train::PhaseTrackerConfig config =
      unwrap(train::PhaseTrackerConfig::with_params(detection_dim, n_delta, n_theta, n_gamma, n_steps, threshold));
  seed = Seed(counter, key);
  return config;
}

// Lets other bindings wrap an already built tracker, such as one restored elsewhere, without
// passing through constructor arguments.
pyb::object make_phase_tracker_bridge(train::PhaseTracker tracker) { return make(PhaseTrackerBridge{std::move(tracker)}); }

// Passes "frame_detections", the argument name that track_sequence documents, to the shared frame
// decoder.
std::vector<Tensor> decode_frame_sequence(pyb::handle frames) { return frame_tensors(frames, "frame_detections"); }

// Takes the result by value so its vectors can be moved rather than copied; each phase tensor is
// moved into export_tensor, leaving r.phase_history holding moved-from tensors.
pyb::object tracking_result_to_py(train::TrackingResult r) {
  TrackingResultObject out;
  // Reserving first keeps push_back from reallocating, with one capsule per input frame.
  out.phase_history.reserve(r.phase_history.size());
  for (Tensor& p : r.phase_history) out.phase_history.push_back(export_tensor(std::move(p)));
  out.identity_matches = std::move(r.identity_matches);
  out.identity_preservation = r.identity_preservation;
  out.per_frame_similarity = std::move(r.per_frame_similarity);
  out.per_frame_phase_correlation = std::move(r.per_frame_phase_correlation);
  return make(std::move(out));
}

void register_phase_tracker(pyb::module_& m) {
  // thread_bound is set on the class, so instances are tied to the thread that uses them.
  Class<PhaseTrackerBridge>(
      "PhaseTrackerBridge",
      "PhaseTrackerBridge(detection_dim, n_delta=4, n_theta=8, n_gamma=16, n_discrete_steps=5, match_threshold=0.3, "
      "seed_counter=0, seed_key=0)",
      "Phase-based multi-object tracker: detections are encoded into oscillator phases and amplitudes, evolved "
      "through the delta/theta/gamma band network and matched across frames by phase coherence.")
      .init<bridge_new>()
      .thread_bound()
      .getter<field<&PhaseTrackerBridge::tracker, &PhaseTracker::n_osc>>("n_osc",
                                                                          "Total oscillator count across all three bands.")
      .getter<field<&PhaseTrackerBridge::tracker, &PhaseTracker::match_threshold>>(
          "match_threshold", "Minimum phase similarity for a valid match.")
      .method<tracker_encode_method<&PhaseTrackerBridge::tracker>>("encode($self, detections)",
                             "Encodes detections [N, detection_dim] into (phase, amplitude, PhaseTrackerEncodeCtx), "
                             "each output [N, n_osc].")
      .method<tracker_evolve_method<&PhaseTrackerBridge::tracker>>("evolve($self, phase, amplitude)",
                             "Runs n_discrete_steps band-network steps from (phase, amplitude) [B, n_osc]; returns "
                             "(phase, amplitude, PhaseTrackerEvolveCtx).")
      .method<tracker_similarity_method<&PhaseTrackerBridge::tracker>>("phase_similarity($self, phase_a, phase_b)",
                                       "Phase-coherence similarity [N_a, N_b] of two phase sets of equal width; "
                                       "returns (similarity, PhaseTrackerSimilarityCtx).")
      .method<bridge_match_frames>("match_frames($self, detections_t, detections_t1)",
                                   "Matches the detections of two frames; returns (matched column per row of frame t, "
                                   "-1 for none; similarity [N_t, N_t1]).")
      .method<bridge_track_sequence>("track_sequence($self, frame_detections)",
                                     "Tracks a list of frames [N_t, detection_dim]; returns a TrackingResult.")
      .method<bridge_state_dict>("state_dict($self)", "Checkpoint bytes of the tracker.")
      .method<bridge_load_state_dict, Borrow::Exclusive>(
          "load_state_dict($self, bytes)", "Restores the tracker from checkpoint bytes; on failure nothing changes.")
      .add_to(m);
  // Called after the bridge class is added; the context types named in the encode, evolve and
  // phase_similarity docstrings all carry the PhaseTracker prefix given here.
  add_tracker_contexts<PhaseTracker>(m, "PhaseTracker", "PhaseTrackerBridge");
  // The empty signature and the lack of an init mean TrackingResult is only produced by
  // track_sequence, and Python sees it through read-only getters.
  Class<TrackingResultObject>("TrackingResult", {}, "Result of PhaseTrackerBridge.track_sequence.")
      .getter<result_phase_history>("phase_history", "Per-frame phase tensors (DLPack capsules), one per input frame.")
      .getter<result_identity_matches>(
          "identity_matches", "Per-transition match indices from frame t to frame t+1, -1 if unmatched.")
      .getter<result_identity_preservation>("identity_preservation",
                                            "Fraction of matchable detections successfully matched, in `[0, 1]`.")
      .getter<result_per_frame_similarity>("per_frame_similarity", "Per-transition mean best-match similarity.")
      .getter<result_per_frame_phase_correlation>("per_frame_phase_correlation",
                                                  "Per-transition mean circular phase correlation.")
      .add_to(m);
}

}  // namespace velk::py
