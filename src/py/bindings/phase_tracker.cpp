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
  std::vector<pyb::object> phase_history;  // capsules, made once
  std::vector<std::vector<std::int64_t>> identity_matches;
  double identity_preservation = 0.0;
  std::vector<double> per_frame_similarity;
  std::vector<double> per_frame_phase_correlation;
};

pyb::object result_phase_history(TrackingResultObject& self) {
  pyb::list out;
  for (const pyb::object& c : self.phase_history) out.append(c);
  return out;
}

pyb::object result_identity_matches(TrackingResultObject& self) {
  pyb::list out;
  for (const auto& m : self.identity_matches) out.append(int_list(m));
  return out;
}

pyb::object result_identity_preservation(TrackingResultObject& self) { return pyb::float_(self.identity_preservation); }
pyb::object result_per_frame_similarity(TrackingResultObject& self) { return to_pylist(self.per_frame_similarity); }
pyb::object result_per_frame_phase_correlation(TrackingResultObject& self) {
  return to_pylist(self.per_frame_phase_correlation);
}

// ---------------------------------------------------------------- contexts

struct PhaseTrackerEncodeCtx {
  PhaseTracker tracker;
  Tensor detections;
  Shape phase_shape, amp_shape;
};

struct PhaseTrackerEvolveCtx {
  PhaseTracker tracker;
  Tensor phase, amplitude;
  Shape phase_shape, amp_shape;
};

struct PhaseTrackerSimilarityCtx {
  PhaseTracker tracker;
  Tensor phase_a, phase_b;
  Shape out_shape;
};

pyb::object encode_backward(PhaseTrackerEncodeCtx& self, Args& a) {
  const Tensor gp = plain_tensor_from_dlpack(a["grad_phase"], self.phase_shape);
  const Tensor ga = plain_tensor_from_dlpack(a["grad_amp"], self.amp_shape);
  const Tensor x = self.detections.require_grad();
  const train::PhaseState out = unwrap(self.tracker.encode(x));
  return vjp(ad::add(dot(out.phase, gp), dot(out.amplitude, ga)), Tensor::ones({1}), {&x})[0];
}

pyb::object evolve_backward(PhaseTrackerEvolveCtx& self, Args& a) {
  const Tensor gp = plain_tensor_from_dlpack(a["grad_phase_out"], self.phase_shape);
  const Tensor ga = plain_tensor_from_dlpack(a["grad_amp_out"], self.amp_shape);
  const Tensor phase = self.phase.require_grad();
  const Tensor amplitude = self.amplitude.require_grad();
  const train::PhaseState out = unwrap(self.tracker.evolve(phase, amplitude));
  return vjp(ad::add(dot(out.phase, gp), dot(out.amplitude, ga)), Tensor::ones({1}), {&phase, &amplitude});
}

pyb::object similarity_backward(PhaseTrackerSimilarityCtx& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  const Tensor pa = self.phase_a.require_grad();
  const Tensor pb = self.phase_b.require_grad();
  return vjp(unwrap(self.tracker.phase_similarity(pa, pb)), g, {&pa, &pb});
}

// ---------------------------------------------------------------- bridge

PhaseTrackerBridge bridge_new(Args& a) {
  Seed seed(0, 0);
  const train::PhaseTrackerConfig config = tracker_config(a, seed);
  return {config.init(seed)};
}

pyb::object bridge_encode(PhaseTrackerBridge& self, Args& a) {
  const Tensor x = tensor_from_dlpack(a["detections"], 2);
  train::PhaseState out;
  {
    ad::NoGrad off;
    out = unwrap(self.tracker.encode(x));
  }
  pyb::object phase = export_tensor(out.phase);
  pyb::object amp = export_tensor(out.amplitude);
  return pyb::make_tuple(phase, amp,
                         make(PhaseTrackerEncodeCtx{self.tracker.clone(), x, out.phase.shape(), out.amplitude.shape()}));
}

pyb::object bridge_evolve(PhaseTrackerBridge& self, Args& a) {
  const Tensor phase = tensor_from_dlpack(a["phase"], 2);
  const Tensor amplitude = tensor_from_dlpack(a["amplitude"], 2);
  train::PhaseState out;
  {
    ad::NoGrad off;
    out = unwrap(self.tracker.evolve(phase, amplitude));
  }
  pyb::object p = export_tensor(out.phase);
  pyb::object am = export_tensor(out.amplitude);
  return pyb::make_tuple(
      p, am,
      make(PhaseTrackerEvolveCtx{self.tracker.clone(), phase, amplitude, out.phase.shape(), out.amplitude.shape()}));
}

pyb::object bridge_phase_similarity(PhaseTrackerBridge& self, Args& a) {
  const Tensor pa = tensor_from_dlpack(a["phase_a"], 2);
  const Tensor pb = tensor_from_dlpack(a["phase_b"], 2);
  Tensor out;
  {
    ad::NoGrad off;
    out = unwrap(self.tracker.phase_similarity(pa, pb));
  }
  pyb::object s = export_tensor(out);
  return pyb::make_tuple(s, make(PhaseTrackerSimilarityCtx{self.tracker.clone(), pa, pb, out.shape()}));
}

pyb::object bridge_match_frames(PhaseTrackerBridge& self, Args& a) { return match_frames_call(self.tracker, a); }
pyb::object bridge_track_sequence(PhaseTrackerBridge& self, Args& a) { return track_sequence_call(self.tracker, a); }

pyb::object bridge_state_dict(PhaseTrackerBridge& self, Args&) { return state_dict(self.tracker); }

pyb::object bridge_load_state_dict(PhaseTrackerBridge& self, Args& a) {
  load_tracker_checkpoint(self.tracker, a["bytes"]);
  return pyb::none();
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

train::PhaseTrackerConfig tracker_config(Args& a, Seed& seed) {
  const std::uint64_t detection_dim = a.get<std::uint64_t>("detection_dim");
  const std::uint64_t n_delta = a.get_or<std::uint64_t>("n_delta", 4);
  const std::uint64_t n_theta = a.get_or<std::uint64_t>("n_theta", 8);
  const std::uint64_t n_gamma = a.get_or<std::uint64_t>("n_gamma", 16);
  const std::uint64_t n_steps = a.get_or<std::uint64_t>("n_discrete_steps", 5);
  const double threshold = a.get_or<double>("match_threshold", 0.3);
  const std::uint64_t counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t key = a.get_or<std::uint64_t>("seed_key", 0);
  const train::PhaseTrackerConfig config =
      unwrap(train::PhaseTrackerConfig::with_params(detection_dim, n_delta, n_theta, n_gamma, n_steps, threshold));
  seed = Seed(counter, key);
  return config;
}

pyb::object make_phase_tracker_bridge(train::PhaseTracker tracker) { return make(PhaseTrackerBridge{std::move(tracker)}); }

std::vector<Tensor> decode_frame_sequence(pyb::handle frames) { return frame_tensors(frames, "frame_detections"); }

pyb::object tracking_result_to_py(const train::TrackingResult& r) {
  TrackingResultObject out;
  out.phase_history.reserve(r.phase_history.size());
  for (const Tensor& p : r.phase_history) out.phase_history.push_back(export_tensor(p.detach()));
  out.identity_matches = r.identity_matches;
  out.identity_preservation = r.identity_preservation;
  out.per_frame_similarity = r.per_frame_similarity;
  out.per_frame_phase_correlation = r.per_frame_phase_correlation;
  return make(std::move(out));
}

void register_phase_tracker(pyb::module_& m) {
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
      .method<bridge_encode>("encode($self, detections)",
                             "Encodes detections [N, detection_dim] into (phase, amplitude, PhaseTrackerEncodeCtx), "
                             "each output [N, n_osc].")
      .method<bridge_evolve>("evolve($self, phase, amplitude)",
                             "Runs n_discrete_steps band-network steps from (phase, amplitude) [B, n_osc]; returns "
                             "(phase, amplitude, PhaseTrackerEvolveCtx).")
      .method<bridge_phase_similarity>("phase_similarity($self, phase_a, phase_b)",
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
  Class<PhaseTrackerEncodeCtx>("PhaseTrackerEncodeCtx", {}, "Backward context of one PhaseTrackerBridge.encode call.")
      .thread_bound()
      .method<encode_backward>("backward($self, grad_phase, grad_amp)", "Gradient with respect to the detections.")
      .add_to(m);
  Class<PhaseTrackerEvolveCtx>("PhaseTrackerEvolveCtx", {}, "Backward context of one PhaseTrackerBridge.evolve call.")
      .thread_bound()
      .method<evolve_backward>("backward($self, grad_phase_out, grad_amp_out)",
                               "Gradients with respect to the input phase and amplitude.")
      .add_to(m);
  Class<PhaseTrackerSimilarityCtx>("PhaseTrackerSimilarityCtx", {},
                                   "Backward context of one PhaseTrackerBridge.phase_similarity call.")
      .thread_bound()
      .method<similarity_backward>("backward($self, grad_output)", "Gradients with respect to phase_a and phase_b.")
      .add_to(m);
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
