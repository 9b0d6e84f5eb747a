"""The cost of a call: every public callable of the module at its smallest input and at a typical
size, MOT evaluation from lists and from arrays, and the temporal metrics on long histories,
against a baseline build of the module (an earlier release) when one is given.

Run: PYTHONPATH=build/test/python .venv/bin/python bench/bench_call_cost.py [--baseline DIR]
         [--size smallest|typical|both] [CASE ...]
  DIR (or the environment variable VELK_BASELINE) is the directory that holds the baseline's
  `velk` package, e.g. the build/test/python of an earlier checkout built with `make build-tests`.
  The current build is the `velk` this interpreter imports. Without a baseline (as `make bench`
  runs it) the script prints the current figures alone. --size picks the sweeps (default both;
  the MOT and history workloads come with the smallest sweep). CASE selects cases by name prefix.
  Give the script a core of its own if the machine has one (`taskset -c 7 python ...`): both
  builds run on the last core it is allowed.

Each build runs in a child process of its own, both pinned to the same single core (velk's pool,
NumPy's and SciPy's sized to it); the parent asks the two children in turn, case by case and round
by round (the order of the builds alternating), so both see the same machine load. The same case
code runs in both children: a table of cases at the smallest input (CASES) and one at a typical
size (TYPICAL), whose names are the callables' ("Class", "Class.method", "function"; "name(variant)"
adds an input form). The typical sizes are 1 024 oscillators, a 20 x 20 MOT frame (20 detections
for the trackers), batch 8 x sequence 64 x width 64 for layers (rows [512, 64], or [8, 64, 64]
where the layer takes a sequence), 5 000-row histories, 2 000-point series and 20³ tensors; each
case states its size. A callable without a size of its own (a constructor of fixed size, a
scalar getter, the daemon, the model files) keeps its smallest case, named in the output and not
timed twice.

At the smallest input a call is timed in batches of about 2 ms and the figure is the best batch of
15 rounds; at a typical size in batches of about 20 ms (one call where a call takes longer) and the
figure is the median of 7 rounds. Every batch is the same for both builds, sized by a first call on
the current build, the garbage collector off. A ratio is current time / baseline time: above 1, the
current build is slower. Each sweep ends with its ten slowest ratios and every case at 1.05 or
more; each such case is then timed again on its own (41 rounds at the smallest input, 21 at a
typical size, about half a minute a build but 7 rounds at least for a call of seconds,
alternating), and the script prints the ratio of the medians, of the bests and the quartiles of the
round-by-round ratios, and the cases whose median and best ratios both stay at 1.05 or more. A
callable the baseline lacks shows its current time alone; a class that Python cannot construct is
timed through one of its getters, a backward context (…Ctx) through its backward call, and a call
whose smallest input is refused (a missing model file) through its refusal. The workloads (MOT
evaluation, temporal metrics) are timed whole, best of 7 rounds.

MOT evaluation feeds 500 frames of k x k (k = 20, 50) to a fresh MotAccumulator and takes its
summary, the frame's ids and distances given as Python lists (the common case) or as NumPy
arrays; bench_phase5's NumPy accumulator on SciPy's linear_sum_assignment counts the same events
as a peer (checked), printed beside as peer time / current time."""
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# What both sweeps' shared objects start from: the module, a generator, and two helpers.
PRELUDE = """
import os, json, tempfile
import numpy as np
import velk._velk_core as core
g = np.random.default_rng(0)
def ctx_of(out):
    return out[-1] if isinstance(out, tuple) else out
class Capsule:  # a DLPack capsule handed to NumPy, which reads objects with __dlpack__
    def __init__(self, capsule):
        self.capsule = capsule
    def __dlpack__(self, stream=None):
        return self.capsule
    def __dlpack_device__(self):
        return (1, 0)
"""

# Objects shared by the cases of the sweep: the smallest of each kind.
COMMON = PRELUDE + """
p1, p4, p9 = g.random(1) * 6, g.random(4) * 6, g.random(9) * 6
a4 = g.random(4) + 0.5
f4 = p4.astype(np.float32)
x11, x12, x13, x22, x23 = np.ones((1, 1)), np.ones((1, 2)), np.ones((1, 3)), np.ones((2, 2)), np.ones((2, 3))
seed = core.Seed(1, 2)
mf = core.CouplingMode.mean_field()
st = core.OscillatorState.create_random(4, (0.5, 1.5), core.Seed(1, 2))
kur = core.KuramotoOscillator(4, 1.0, 0.1, 0.05, mf)
sl = core.StuartLandauOscillator(4, 1.0, 0.5, mf)
hopf = core.HopfOscillator(4, 1.0, 0.5, 0.05, mf)
band = core.BandParams(1.0, 0.1)
net = core.BandNetwork.theta_gamma(2, 2, band, band, 0.3)
bst = core.create_band_state_py(net, [(4, 8), (30, 50)], core.Seed(1, 2))
ones4 = np.ones(4)
nb4 = [[1], [2], [3], [0]]
hist = [[0, 1], [0, 1], [1, 0]]
"""

# name -> (setup, statement). The name is the callable's ("Class", "Class.method", "function");
# "name(variant)" adds a second input form of the same callable.
CASES = {
    # ---- seeds, states, models and integrators
    "Seed": ("", "core.Seed(1, 2)"),
    "Seed.next_u64": ("", "seed.next_u64()"),
    "Seed.next_f64": ("", "seed.next_f64()"),
    "Seed.next_f64_range": ("", "seed.next_f64_range(0.0, 1.0)"),
    "Seed.jump": ("", "seed.jump(1)"),
    "CouplingMode": ("", "mf.variant"),
    "CouplingMode.mean_field": ("", "core.CouplingMode.mean_field()"),
    "CouplingMode.full": ("", "core.CouplingMode.full(ones4)"),
    "CouplingMode.sparse_knn": ("", "core.CouplingMode.sparse_knn(2)"),
    "CouplingMode.variant": ("", "mf.variant()"),
    "OscillatorState": ("", "core.OscillatorState(p4, a4, ones4)"),
    "OscillatorState.create_random": ("", "core.OscillatorState.create_random(4, (0.5, 1.5), seed)"),
    "OscillatorState.create_synchronized": ("", "core.OscillatorState.create_synchronized(4, 1.0)"),
    "OscillatorState.phase_knn_index": ("", "st.phase_knn_index(2)"),
    "StateDerivatives": ("d = kur.compute_derivatives(st)", "d.dphase"),
    "KuramotoOscillator": ("", "core.KuramotoOscillator(4, 1.0, 0.1, 0.05, mf)"),
    "KuramotoOscillator.compute_derivatives": ("", "kur.compute_derivatives(st)"),
    "KuramotoOscillator.dynamics_vjp": ("", "kur.dynamics_vjp(st, ones4, ones4, ones4)"),
    "StuartLandauOscillator": ("", "core.StuartLandauOscillator(4, 1.0, 0.5, mf)"),
    "StuartLandauOscillator.compute_derivatives": ("", "sl.compute_derivatives(st)"),
    "StuartLandauOscillator.dynamics_vjp": ("", "sl.dynamics_vjp(st, ones4, ones4, ones4)"),
    "HopfOscillator": ("", "core.HopfOscillator(4, 1.0, 0.5, 0.05, mf)"),
    "HopfOscillator.compute_derivatives": ("", "hopf.compute_derivatives(st)"),
    "HopfOscillator.dynamics_vjp": ("", "hopf.dynamics_vjp(st, ones4, ones4, ones4)"),
    "EulerIntegrator": ("", "core.EulerIntegrator()"),
    "EulerIntegrator.step": ("i = core.EulerIntegrator()", "i.step(sl, st, 0.01)"),
    "EulerIntegrator.integrate_fixed": ("i = core.EulerIntegrator()", "i.integrate_fixed(sl, st, 1, 0.01)"),
    "RK4Integrator": ("", "core.RK4Integrator()"),
    "RK4Integrator.step": ("i = core.RK4Integrator()", "i.step(sl, st, 0.01)"),
    "RK4Integrator.step(Kuramoto)": ("i = core.RK4Integrator()", "i.step(kur, st, 0.01)"),
    "RK4Integrator.integrate_fixed": ("i = core.RK4Integrator()", "i.integrate_fixed(sl, st, 1, 0.01)"),
    "RK45Integrator": ("", "core.RK45Integrator()"),
    "RK45Integrator.step": ("i = core.RK45Integrator()", "i.step(sl, st, 0.01)"),
    "RK45Integrator.integrate_fixed": ("i = core.RK45Integrator()", "i.integrate_fixed(sl, st, 1, 0.01)"),
    "RK45Integrator.integrate_adaptive": ("i = core.RK45Integrator()", "i.integrate_adaptive(sl, st, 0.01, 0.01)"),
    "AdaptiveResult": ("r = core.RK45Integrator().integrate_adaptive(sl, st, 0.01, 0.01)", "r.accepted_steps"),
    "MultiRateIntegrator": ("", "core.MultiRateIntegrator(1)"),
    "MultiRateIntegrator.step": ("i = core.MultiRateIntegrator(1)", "i.step(sl, st, 0.01)"),
    "MultiRateIntegrator.step_vjp": ("i = core.MultiRateIntegrator(1)", "i.step_vjp(kur, st, 0.01, ones4, ones4, ones4)"),
    "MultiRateIntegrator.integrate": ("i = core.MultiRateIntegrator(1)", "i.integrate(sl, st, 1, 0.01)"),
    "ExponentialIntegrator": ("", "core.ExponentialIntegrator(12)"),
    "ExponentialIntegrator.step": ("i = core.ExponentialIntegrator(12)", "i.step(kur, st, 0.01)"),
    "ExponentialIntegrator.integrate": ("i = core.ExponentialIntegrator(12)", "i.integrate(kur, st, 1, 0.01)"),
    "BandParams": ("", "core.BandParams(1.0, 0.1)"),
    "PacPair": ("", "core.PacPair(0, 1, 0.3, 0.0)"),
    "BandNetwork": ("pair = core.PacPair(0, 1, 0.3, 0.0)", "core.BandNetwork([2, 2], [band, band], [pair])"),
    "BandNetwork.theta_gamma": ("", "core.BandNetwork.theta_gamma(2, 2, band, band, 0.3)"),
    "BandNetwork.delta_theta_gamma": ("", "core.BandNetwork.delta_theta_gamma(1, 1, 1, band, band, band, 0.3, 0.3)"),
    "BandNetwork.n_bands": ("", "net.n_bands()"),
    "BandNetwork.total_oscillators": ("", "net.total_oscillators()"),
    "BandNetwork.band_size": ("", "net.band_size(0)"),
    "BandNetwork.band_sizes": ("", "net.band_sizes()"),
    "BandNetwork.theoretical_capacity": ("", "net.theoretical_capacity(bst)"),
    "BandNetwork.compute_derivatives": ("", "net.compute_derivatives(bst)"),
    "create_band_state_py": ("", "core.create_band_state_py(net, [(4, 8), (30, 50)], seed)"),
    "Topology": ("t = core.Topology.ring(2)", "repr(t)"),
    "Topology.all_to_all": ("", "core.Topology.all_to_all()"),
    "Topology.ring": ("", "core.Topology.ring(1)"),
    "Topology.small_world": ("", "core.Topology.small_world(1, 0.5, seed)"),
    "Topology.build_matrix": ("t = core.Topology.ring(2)", "t.build_matrix(4, 1.0)"),
    "PhaseAmplitudeCoupling": ("", "core.PhaseAmplitudeCoupling(0.3)"),
    "PhaseAmplitudeCoupling.modulate": ("pac = core.PhaseAmplitudeCoupling(0.3)", "pac.modulate(p4, a4, 0.1)"),
    "ComplexPhasorBlender": ("", "core.ComplexPhasorBlender(0.5)"),
    "ComplexPhasorBlender.set_alpha": ("b = core.ComplexPhasorBlender(0.5)", "b.set_alpha(0.5)"),
    "ComplexPhasorBlender.blend": ("b = core.ComplexPhasorBlender(0.5)", "b.blend(p4, p4)"),
    "ComplexPhasorBlender.blend_scalar": ("b = core.ComplexPhasorBlender(0.5)", "b.blend_scalar(1.0, 2.0)"),
    "EmaAmplitudeBlender": ("", "core.EmaAmplitudeBlender(0.5)"),
    "EmaAmplitudeBlender.set_alpha": ("b = core.EmaAmplitudeBlender(0.5)", "b.set_alpha(0.5)"),
    "EmaAmplitudeBlender.blend": ("b = core.EmaAmplitudeBlender(0.5)", "b.blend(a4, a4)"),
    "TemporalPropagator": ("", "core.TemporalPropagator(0.5)"),
    "TemporalPropagator.with_separate_alpha": ("", "core.TemporalPropagator.with_separate_alpha(0.5, 0.5)"),
    "TemporalPropagator.propagate_init": ("t = core.TemporalPropagator(0.5)", "t.propagate_init(p4, a4)"),
    "TemporalPropagator.propagate": ("t = core.TemporalPropagator(0.5)", "t.propagate(p4, a4)"),
    "TemporalPropagator.reset": ("t = core.TemporalPropagator(0.5)", "t.reset()"),
    "TemporalPropagator.is_initialized": ("t = core.TemporalPropagator(0.5)", "t.is_initialized()"),
    # ---- initial conditions, topologies, simulation kernels
    "chimera_initial_condition": ("", "core.chimera_initial_condition(4, 0)"),
    "gaussian_bump_ic": ("", "core.gaussian_bump_ic(4, 1.0, 0.2, 0.0, 0.1, 0)"),
    "half_sync_half_random_ic": ("", "core.half_sync_half_random_ic(4, 0.0, 0.1, 0)"),
    "ring_topology_indices": ("", "core.ring_topology_indices(4, 2)"),
    "small_world_topology_indices": ("", "core.small_world_topology_indices(4, 2, 0.5, 1)"),
    "cosine_coupling_kernel_row": ("", "core.cosine_coupling_kernel_row(4, 2, 0.5)"),
    "build_knn_neighbors": ("", "core.build_knn_neighbors(4, k=2)"),
    "build_phase_knn": ("", "core.build_phase_knn(p4, 2)"),
    "sparse_coupling_matrix": ("", "core.sparse_coupling_matrix(4)"),
    "sparse_coupling_matrix_csr": ("", "core.sparse_coupling_matrix_csr(4)"),
    "csr_coupling_step": ("", "core.csr_coupling_step(p1.tolist() * 2, [0, 1, 2], [1, 0], [1.0, 1.0])"),
    "sparse_knn_coupling_step": ("", "core.sparse_knn_coupling_step(p4[:3], a4[:3], [1, 2, 0])"),
    "oscillo_compat_run": ("", "core.oscillo_compat_run(4, 1.0, 'mean_field', 0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, "
                               "'euler', 0, 1, 0.01, False, 1)"),
    "sweep_coupling_params": ("", "core.sweep_coupling_params(4, [1.0], [0.1], 1, 0.01, 1, 2)"),
    # ---- metrics
    "kuramoto_order_parameter": ("", "core.kuramoto_order_parameter(p4)"),
    "kuramoto_order_parameter_complex": ("", "core.kuramoto_order_parameter_complex(p4)"),
    "inter_frame_phase_correlation": ("", "core.inter_frame_phase_correlation(p4, p4)"),
    "order_parameter_series": ("", "core.order_parameter_series(p4, 2)"),
    "metastability": ("", "core.metastability(p4, 2)"),
    "mean_phase_coherence": ("", "core.mean_phase_coherence(p4)"),
    "bimodality_index": ("", "core.bimodality_index(p4)"),
    "bimodality_chimera_threshold": ("", "core.bimodality_chimera_threshold()"),
    "default_chimera_threshold": ("", "core.default_chimera_threshold()"),
    "discontinuity_measure": ("", "core.discontinuity_measure(p4, 0.1)"),
    "synchronization_energy": ("", "core.synchronization_energy(p4, a4)"),
    "local_order_parameter": ("", "core.local_order_parameter(p4, nb4)"),
    "chimera_index": ("", "core.chimera_index(p4, nb4, 0.5)"),
    "sparse_mean_phase_coherence": ("", "core.sparse_mean_phase_coherence(p4, nb4)"),
    "sparse_synchronization_energy": ("", "core.sparse_synchronization_energy(p4, a4, nb4, 1.0)"),
    "strength_of_incoherence": ("", "core.strength_of_incoherence(p4, 2)"),
    "strength_of_incoherence_temporal": ("", "core.strength_of_incoherence_temporal([p4, p4], 2, 0)"),
    "phase_coherence_matrix": ("", "core.phase_coherence_matrix(p4)"),
    "power_spectral_density": ("", "core.power_spectral_density(a4, p4)"),
    "extract_concept_probabilities": ("", "core.extract_concept_probabilities(a4, p4, ones4[:1], ones4[:1])"),
    "phase_to_rate": ("", "core.phase_to_rate(p4, a4)"),
    "detect_oscillation": ("r = [0.5] * 20", "core.detect_oscillation(r)"),
    # ---- float32 compatibility kernels and DLPack
    "pytorch_mean_field_rk4_step": ("", "core.pytorch_mean_field_rk4_step(f4, f4, f4, 1.0, 0.1, 0.1, 0.01)"),
    "pytorch_multi_rate_rk4_step": ("", "core.pytorch_multi_rate_rk4_step(f4, f4, f4, 1.0, 0.1, 0.1, 0.05, 1)"),
    "pytorch_fused_sub_step_rk4": ("bands = np.array([0, 1, 2, 0], dtype=np.uint32)",
                                   "core.pytorch_fused_sub_step_rk4(f4, f4, f4, bands, 1.0, 0.1, 0.1, 0.05, [1, 1, 1])"),
    "pytorch_multi_rate_derivatives": ("bands = np.array([0, 1, 2, 0], dtype=np.uint32)",
                                       "core.pytorch_multi_rate_derivatives(f4, f4, f4, bands, 1.0, 0.1, 0.1)"),
    "pytorch_cross_band_coupling": ("parent = np.array([0, 0, 1, 1], dtype=np.uint32)",
                                    "core.pytorch_cross_band_coupling(f4[:2], f4, f4, parent)"),
    "pytorch_pac_modulation": ("", "core.pytorch_pac_modulation(f4, f4, 0.3)"),
    "pytorch_hierarchical_order_param": ("", "core.pytorch_hierarchical_order_param(f4, [2, 2])"),
    "pytorch_sparse_knn_coupling": ("", "core.pytorch_sparse_knn_coupling(f4[:3], f4[:3], f4[:3], [1, 2, 0], 1.0, 0.1, 0.1)"),
    "pytorch_fused_discrete_step": ("one = np.ones(1, np.float32); ph = np.ones(3, np.float32)",
                                    "core.pytorch_fused_discrete_step(ph, ph, one, one, one, one, one, one, 1.0, 1.0, 1.0, "
                                    "1, 1, 1)"),
    "pytorch_fused_discrete_step_full": ("one = np.ones(1, np.float32); ph = np.ones(3, np.float32); "
                                         "two = np.ones(2, np.float32)",
                                         "core.pytorch_fused_discrete_step_full(ph, ph, one, one, one, one, one, one, two, "
                                         "one, two, one, 1.0, 1.0, 1.0, 0.01, 1, 1, 1)"),
    "dlpack_round_trip": ("", "core.dlpack_round_trip(p4)"),
    "dlpack_negate": ("", "core.dlpack_negate(p4)"),
    "dlpack_negate_batched": ("", "core.dlpack_negate_batched([p4])"),
    "clamp_finite_dlpack": ("", "core.clamp_finite_dlpack(p4, limit=10.0)"),
    "safe_phase_diffs_dlpack": ("", "core.safe_phase_diffs_dlpack(p4, p4)"),
    # ---- statistics and tracking evaluation
    "cohens_d": ("", "core.cohens_d(p9, p4)"),
    "cohens_d(lists)": ("l9, l4 = p9.tolist(), p4.tolist()", "core.cohens_d(l9, l4)"),
    "compute_p_value": ("", "core.compute_p_value(p9, p4)"),
    "py_welch_t_test": ("", "core.py_welch_t_test(p9, p4)"),
    "WelchTTest": ("w = core.py_welch_t_test(p9, p4)", "w.t_stat"),
    "py_bootstrap_ci": ("", "core.py_bootstrap_ci(p4, n_bootstrap=1)"),
    "BootstrapCi": ("b = core.py_bootstrap_ci(p4, n_bootstrap=1)", "b.mean"),
    "y4q1_cohens_d": ("", "core.y4q1_cohens_d(p9, p4)"),
    "y4q1_cohens_d(lists)": ("l9, l4 = p9.tolist(), p4.tolist()", "core.y4q1_cohens_d(l9, l4)"),
    "y4q1_welch_t_test": ("", "core.y4q1_welch_t_test(p9, p4)"),
    "y4q1_bootstrap_ci": ("", "core.y4q1_bootstrap_ci(p4, n_bootstrap=1)"),
    "y4q1_polyfit": ("", "core.y4q1_polyfit(p4, p4, 1)"),
    "y4q1_spatial_correlation": ("", "core.y4q1_spatial_correlation(p4, max_lag=1)"),
    "identity_switches": ("", "core.identity_switches(hist, 2)"),
    "identity_overcount": ("", "core.identity_overcount(hist, 2)"),
    "track_fragmentation_rate": ("", "core.track_fragmentation_rate(hist, 2)"),
    "mostly_tracked_lost": ("", "core.mostly_tracked_lost(hist, 2)"),
    "track_duration_stats": ("", "core.track_duration_stats(hist, 2)"),
    "recovery_speed": ("mask = [[True, False]] * 3", "core.recovery_speed(hist, mask, 2)"),
    "temporal_smoothness": ("pos = [[(0.0, 0.0)], [(1.0, 1.0)], [(2.0, 2.0)]]", "core.temporal_smoothness(pos)"),
    "binding_robustness_score": ("", "core.binding_robustness_score(0.5, 0.8)"),
    "py_compute_full_temporal_metrics": ("", "core.py_compute_full_temporal_metrics(hist, 2)"),
    "TemporalMetrics": ("m = core.py_compute_full_temporal_metrics(hist, 2)", "m.ip"),
    "iou_distance_matrix": ("boxes = [(0.0, 0.0, 1.0, 1.0)]", "core.iou_distance_matrix(boxes, boxes)"),
    "MotAccumulator": ("", "core.MotAccumulator()"),
    "MotAccumulator.update": ("acc = core.MotAccumulator(); ids = [1]; d = [[0.1]]",
                              "acc.update(1, ids, ids, d)"),
    "MotAccumulator.update(arrays)": ("acc = core.MotAccumulator(); ids = np.array([1]); d = np.full((1, 1), 0.1)",
                                      "acc.update(1, ids, ids, d)"),
    "MotAccumulator.summary": ("acc = core.MotAccumulator(); acc.update(1, [1], [1], [[0.1]])", "acc.summary()"),
    "MotSummary": ("s = core.MotAccumulator().summary()", "s.mota"),
    "estimate_complexity": ("", "core.estimate_complexity(x12)"),
    # ---- backends, model files
    "backend_priority": ("", "core.backend_priority()"),
    "backend_provider_names": ("", "core.backend_provider_names('cpu')"),
    "backend_provider_options": ("", "core.backend_provider_options('cpu')"),
    "select_execution_backend": ("", "core.select_execution_backend(['CPUExecutionProvider'])"),
    "BackendSelection": ("s = core.select_execution_backend(['CPUExecutionProvider'])", "s.backend"),
    "BackendSelection.provider_names": ("s = core.select_execution_backend(['CPUExecutionProvider'])",
                                        "s.provider_names('cpu')"),
    "npu_firmware_candidates": ("", "core.npu_firmware_candidates(None, '/nonexistent')"),
    "resolve_npu_firmware": ("", "try:\n    core.resolve_npu_firmware(None, '/nonexistent')\nexcept ValueError:\n    pass"),
    "core_version": ("", "core.core_version()"),
    "model_sha256": ("fd = os.memfd_create('m'); path = f'/proc/self/fd/{fd}'", "core.model_sha256(path)"),
    "inspect_onnx_model": ("fd = os.memfd_create('m'); os.write(fd, b'\\x08\\x07'); path = f'/proc/self/fd/{fd}'",
                           "try:\n    core.inspect_onnx_model(path)\nexcept ValueError:\n    pass"),
    "validate_controller_model": ("fd = os.memfd_create('m'); path = f'/proc/self/fd/{fd}'",
                                  "try:\n    core.validate_controller_model(path)\nexcept ValueError:\n    pass"),
    "verify_model_manifest": ("d = tempfile.mkdtemp(); open(os.path.join(d, 'manifest.json'), 'w').write('{\"models\": []}')",
                              "try:\n    core.verify_model_manifest(d)\nexcept (ValueError, OSError):\n    pass"),
    # ---- the controller daemon
    "ControlSignals": ("", "core.ControlSignals()"),
    "ControlSignals.is_finite": ("c = core.ControlSignals()", "c.is_finite()"),
    "ControlSignals.to_tensor": ("c = core.ControlSignals()", "c.to_tensor()"),
    "ControlSignals.from_tensor": ("v = np.zeros(8)", "core.ControlSignals.from_tensor(v)"),
    "SubconsciousState": ("", "core.SubconsciousState()"),
    "SubconsciousState.to_tensor": ("s = core.SubconsciousState()", "s.to_tensor()"),
    "SubconsciousState.clone_state": ("s = core.SubconsciousState()", "s.clone_state()"),
    "SubconsciousDaemon": ("", "core.SubconsciousDaemon(lambda s: [0.0] * 8, warmup=False).stop()"),
    "SubconsciousDaemon.submit_state": ("d = core.SubconsciousDaemon(lambda s: [0.0] * 8, interval_ms=10**9, "
                                        "warmup=False); s = core.SubconsciousState()", "d.submit_state(s)"),
    "SubconsciousDaemon.get_control": ("d = core.SubconsciousDaemon(lambda s: [0.0] * 8, interval_ms=10**9, "
                                       "warmup=False)", "d.get_control()"),
    "SubconsciousDaemon.stop": ("d = core.SubconsciousDaemon(lambda s: [0.0] * 8, warmup=False); d.stop()",
                                "d.stop()"),
    "TrainingHooks": ("", "core.TrainingHooks()"),
    "TrainingHooks.on_step_end": ("h = core.TrainingHooks()", "h.on_step_end(1.0, 0.5)"),
    "TrainingHooks.on_epoch_end": ("h = core.TrainingHooks(); h.on_step_end(1.0, 0.5)", "h.on_epoch_end(0)"),
    # ---- optimizers
    "ScalrBridge": ("", "core.ScalrBridge()"),
    "ScalrBridge.step": ("o = core.ScalrBridge()", "o.step(p4, p4, order_parameter=0.5)"),
    "ScalrBridge.state_dict": ("o = core.ScalrBridge()", "o.state_dict()"),
    "ScalrBridge.load_state_dict": ("o = core.ScalrBridge(); j = o.state_dict()", "o.load_state_dict(j)"),
    "SyncGdBridge": ("", "core.SyncGdBridge()"),
    "SyncGdBridge.step": ("o = core.SyncGdBridge()", "o.step(p4, p4, order_parameter=0.5)"),
    "SyncGdBridge.state_dict": ("o = core.SyncGdBridge()", "o.state_dict()"),
    "SyncGdBridge.load_state_dict": ("o = core.SyncGdBridge(); j = o.state_dict()", "o.load_state_dict(j)"),
    "RipBridge": ("", "core.RipBridge(2)"),
    "RipBridge.step": ("o = core.RipBridge(2)", "o.step(x22)"),
    "RipBridge.state_dict": ("o = core.RipBridge(2)", "o.state_dict()"),
    "RipBridge.load_state_dict": ("o = core.RipBridge(2); j = o.state_dict()", "o.load_state_dict(j)"),
    # ---- allocation
    "AdaptiveOscillatorAllocatorBridge": ("", "core.AdaptiveOscillatorAllocatorBridge(3, 6)"),
    "AdaptiveOscillatorAllocatorBridge.allocate": ("b = core.AdaptiveOscillatorAllocatorBridge(3, 6)", "b.allocate(0.5)"),
    "AdaptiveOscillatorAllocatorBridge.sweep_complexity": ("b = core.AdaptiveOscillatorAllocatorBridge(3, 6)",
                                                           "b.sweep_complexity(1)"),
    "AdaptiveOscillatorAllocatorBridge.state_dict": ("b = core.AdaptiveOscillatorAllocatorBridge(3, 6)", "b.state_dict()"),
    "AdaptiveOscillatorAllocatorBridge.load_state_dict": ("b = core.AdaptiveOscillatorAllocatorBridge(3, 6); "
                                                          "s = b.state_dict()", "b.load_state_dict(s)"),
    "OscillatorBudget": ("o = core.AdaptiveOscillatorAllocatorBridge(3, 6).allocate(0.5)", "o.n_delta"),
    "OscillatorBudget.total": ("o = core.AdaptiveOscillatorAllocatorBridge(3, 6).allocate(0.5)", "o.total()"),
    # ---- tensors
    "CPDecompositionBridge": ("", "core.CPDecompositionBridge([1, 1], 1)"),
    "CPDecompositionBridge.decompose": ("b = core.CPDecompositionBridge([1, 1], 1, max_iter=5, tol=10.0)", "b.decompose(x11)"),
    "CPDecompositionBridge.reconstruct": ("b = core.CPDecompositionBridge([1, 1], 1, max_iter=5, tol=10.0); b.decompose(x11)",
                                          "b.reconstruct()"),
    "CPDecompositionBridge.weights": ("b = core.CPDecompositionBridge([1, 1], 1, max_iter=5, tol=10.0); b.decompose(x11)",
                                      "b.weights()"),
    "CPDecompositionBridge.factors": ("b = core.CPDecompositionBridge([1, 1], 1, max_iter=5, tol=10.0); b.decompose(x11)",
                                      "b.factors()"),
    "PolyadicTensorBridge": ("", "core.PolyadicTensorBridge([1, 1], 1)"),
    "PolyadicTensorBridge.decompose": ("b = core.PolyadicTensorBridge([1, 1], 1)", "b.decompose(x11)"),
    "PolyadicTensorBridge.reconstruct": ("b = core.PolyadicTensorBridge([1, 1], 1); b.decompose(x11)", "b.reconstruct()"),
    "PolyadicTensorBridge.core": ("b = core.PolyadicTensorBridge([1, 1], 1); b.decompose(x11)", "b.core()"),
    "PolyadicTensorBridge.factors": ("b = core.PolyadicTensorBridge([1, 1], 1); b.decompose(x11)", "b.factors()"),
    "PolyadicTensorBridge.reconstruction_error": ("b = core.PolyadicTensorBridge([1, 1], 1); b.decompose(x11)",
                                                  "b.reconstruction_error(x11)"),
    "PolyadicTensorBridge.mode_n_unfold": ("", "core.PolyadicTensorBridge.mode_n_unfold(x22, 1)"),
    # ---- weight initialisation
    "OscillatoryWeightInitBridge": ("", "core.OscillatoryWeightInitBridge()"),
    "OscillatoryWeightInitBridge.matrix": ("w = core.OscillatoryWeightInitBridge(); m = x22.copy()",
                                           "w.matrix(m, True, 1.0, 1.0, 0, 0)"),
    "OscillatoryWeightInitBridge.bias": ("w = core.OscillatoryWeightInitBridge(); v = p4.copy()", "w.bias(v)"),
}


def bridge_cases(cls, make, forward=None, grads=None, checkpoint=True, ctx=None):
    """Cases of a trainable bridge: its constructor (`make`), forward call (statement on `b`), the
    backward call of the context it returns (with `grads`), and its checkpoint pair."""
    CASES[cls] = ("", make)
    if forward:
        method = forward.split("(")[0]
        CASES[f"{cls}.{method}"] = (f"b = {make}", f"b.{forward}")
        if ctx:
            CASES[f"{ctx}.backward"] = (f"b = {make}; c = ctx_of(b.{forward})", f"c.backward({grads})")
    if checkpoint:
        CASES[f"{cls}.state_dict"] = (f"b = {make}", "b.state_dict()")
        CASES[f"{cls}.load_state_dict"] = (f"b = {make}; s = b.state_dict()", "b.load_state_dict(s)")


bridge_cases("GatedPhaseActivationBridge", "core.GatedPhaseActivationBridge(1)", "forward(x11)", "x11",
             ctx="GatedPhaseActivationCtx")
bridge_cases("DSiLUBridge", "core.DSiLUBridge()", "forward(x11)", "x11", checkpoint=False, ctx="DSiLUCtx")
bridge_cases("PhaseActivationBridge", "core.PhaseActivationBridge()", "forward(x11)", "x11", checkpoint=False,
             ctx="PhaseActivationCtx")
bridge_cases("SparsityRegularizationLossBridge", "core.SparsityRegularizationLossBridge()", "forward(x11)",
             "np.ones(1)", checkpoint=False, ctx="SparsityRegularizationLossCtx")
bridge_cases("HolomorphicActivationBridge", "core.HolomorphicActivationBridge()", "forward(x11, x11)", "x11, x11",
             checkpoint=False, ctx="HolomorphicActivationCtx")
bridge_cases("HolomorphicEnergyBridge", "core.HolomorphicEnergyBridge(1)", "forward(x11, x11, x11)", "np.ones(1)",
             checkpoint=False, ctx="HolomorphicEnergyCtx")
bridge_cases("FeedbackInhibitionBridge", "core.FeedbackInhibitionBridge(1)", "forward(x11)", "x11",
             checkpoint=False, ctx="FeedbackInhibitionCtx")
bridge_cases("FeedforwardInhibitionBridge", "core.FeedforwardInhibitionBridge()", "forward(x11, x11)", "x11",
             checkpoint=False, ctx="FeedforwardInhibitionCtx")
bridge_cases("PhaseAmplitudeCouplingLayerBridge", "core.PhaseAmplitudeCouplingLayerBridge()", "forward(x11, x11)",
             "x11", ctx="PhaseAmplitudeCouplingLayerCtx")
bridge_cases("PhaseToRateConverterBridge", "core.PhaseToRateConverterBridge(1)", "forward(x11, x11)", "x11",
             ctx="PhaseToRateConverterCtx")
bridge_cases("DentateGyrusConverterBridge", "core.DentateGyrusConverterBridge(1)", "forward(x11, x11, 1)", "x11",
             checkpoint=False, ctx="DentateGyrusConverterCtx")
bridge_cases("DGLayerBridge", "core.DGLayerBridge(1, top_k=1)", "forward(x11, x11)", "x11", ctx="DGLayerCtx")
bridge_cases("OscillatoryAttentionBridge", "core.OscillatoryAttentionBridge(1, 1)", "forward(np.ones((1, 1, 1)))",
             "np.ones((1, 1, 1))", ctx="OscillatoryAttentionCtx")
CASES["OscillatoryAttentionBridge.set_alpha"] = ("b = core.OscillatoryAttentionBridge(1, 1)", "b.set_alpha([0.5])")
bridge_cases("ResonanceLayerBridge", "core.ResonanceLayerBridge(1, 1, n_steps=1)", "forward(x11, w)", "x11",
             ctx="ResonanceLayerCtx")
for name in ("ResonanceLayerBridge.forward", "ResonanceLayerCtx.backward"):
    CASES[name] = (CASES[name][0].replace("; c", "; w = b.parameter_values(); c") if "ctx_of" in CASES[name][0]
                   else CASES[name][0] + "; w = b.parameter_values()", CASES[name][1])
CASES["ResonanceLayerBridge.order_parameter"] = ("b = core.ResonanceLayerBridge(1, 1, n_steps=1); w = b.parameter_values()",
                                                 "b.order_parameter(x11, w)")
CASES["ResonanceLayerBridge.parameter_values"] = ("b = core.ResonanceLayerBridge(1, 1, n_steps=1)", "b.parameter_values()")
CASES["ResonanceLayerBridge.load_torch_weights"] = (
    "b = core.ResonanceLayerBridge(1, 1, n_steps=1); w = [np.from_dlpack(Capsule(c)).copy() for c in b.parameter_values()]",
    "b.load_torch_weights(w)")
CASES["HolomorphicEpTrainer"] = ("", "core.HolomorphicEpTrainer(1, free_steps=1, nudge_steps=1)")
CASES["HolomorphicEpTrainer.free_energy"] = (
    "t = core.HolomorphicEpTrainer(1, free_steps=1, nudge_steps=1); l = core.ResonanceLayerBridge(1, 1, n_steps=1)",
    "t.free_energy(l, x11, x11)")
CASES["HolomorphicEpTrainer.coupling_gradient"] = (
    "t = core.HolomorphicEpTrainer(1, free_steps=1, nudge_steps=1); l = core.ResonanceLayerBridge(1, 1, n_steps=1)",
    "t.coupling_gradient(l, x11, x11)")
bridge_cases("DenseAutoencoderBridge", "core.DenseAutoencoderBridge(1, 1, hidden=1, n_classes=1)", "forward(x11)",
             "x11, x11", ctx="DenseAutoencoderCtx")
CASES["DenseAutoencoderBridge.classify"] = ("b = core.DenseAutoencoderBridge(1, 1, hidden=1, n_classes=1)", "b.classify(x11)")
CASES["DenseAutoencoderClassifyCtx.backward"] = (
    "b = core.DenseAutoencoderBridge(1, 1, hidden=1, n_classes=1); c = ctx_of(b.classify(x11))", "c.backward(x11)")
bridge_cases("PhaseToRateAutoencoderBridge", "core.PhaseToRateAutoencoderBridge(1, 1, hidden=1, n_classes=1)",
             "forward(x11)", "x11, x11", ctx="PhaseToRateAutoencoderCtx")
CASES["PhaseToRateAutoencoderBridge.classify"] = (
    "b = core.PhaseToRateAutoencoderBridge(1, 1, hidden=1, n_classes=1)", "b.classify(x11)")
CASES["PhaseToRateAutoencoderClassifyCtx.backward"] = (
    "b = core.PhaseToRateAutoencoderBridge(1, 1, hidden=1, n_classes=1); c = ctx_of(b.classify(x11))", "c.backward(x11)")
for cls in ("DenseAutoencoderBridge", "PhaseToRateAutoencoderBridge"):
    CASES[f"{cls}.load_torch_weights"] = (
        f"b = core.{cls}(1, 1, hidden=1, n_classes=1); w = WEIGHTS", "b.load_torch_weights(w)")
bridge_cases("DERIroModelBridge", "core.DERIroModelBridge(1, 1, 1, 1, 1)", "forward(x11)", "x11", ctx="DERIroModelCtx")
CASES["DERIroModelBridge.load_torch_weights"] = ("b = core.DERIroModelBridge(1, 1, 1, 1, 1); w = WEIGHTS",
                                                 "b.load_torch_weights(w)")
bridge_cases("HierarchicalResonanceLayerBridge", "core.HierarchicalResonanceLayerBridge(1, 1, 1, n_dims=1, n_steps=1)",
             "forward(x11)", "x13, x13", ctx="HierarchicalResonanceLayerCtx")
CASES["HierarchicalResonanceLayerBridge.load_torch_weights"] = (
    "b = core.HierarchicalResonanceLayerBridge(1, 1, 1, n_dims=1, n_steps=1); o = np.ones(1)",
    "b.load_torch_weights(x11, x11, x11, o, o)")
CASES["DiscreteDeltaThetaGammaBridge"] = ("", "core.DiscreteDeltaThetaGammaBridge(1, 1, 1)")
for method, args in (("step", "ph, ph, 0.01"), ("integrate", "ph, ph, 1, 0.01"), ("order_parameters", "ph"),
                     ("pac_index", "ph, ph")):
    CASES[f"DiscreteDeltaThetaGammaBridge.{method}"] = ("b = core.DiscreteDeltaThetaGammaBridge(1, 1, 1); ph = np.ones((1, 3))",
                                                        f"b.{method}({args})")
CASES["DiscreteDeltaThetaGammaBridge.load_torch_weights"] = (
    "b = core.DiscreteDeltaThetaGammaBridge(1, 1, 1); w = WEIGHTS", "b.load_torch_weights(w)")
bridge_cases("DiscreteDeltaThetaGammaLayerBridge", "core.DiscreteDeltaThetaGammaLayerBridge(1, 1, 1, n_dims=1, n_steps=1)",
             "forward(x11, w)", "x13", ctx="DiscreteDeltaThetaGammaLayerCtx")
for name in ("DiscreteDeltaThetaGammaLayerBridge.forward", "DiscreteDeltaThetaGammaLayerCtx.backward"):
    CASES[name] = (CASES[name][0].replace("; c", "; w = b.parameter_values(); c") if "ctx_of" in CASES[name][0]
                   else CASES[name][0] + "; w = b.parameter_values()", CASES[name][1])
CASES["DiscreteDeltaThetaGammaLayerBridge.parameter_values"] = (
    "b = core.DiscreteDeltaThetaGammaLayerBridge(1, 1, 1, n_dims=1, n_steps=1)", "b.parameter_values()")
CASES["DiscreteDeltaThetaGammaLayerBridge.load_torch_weights"] = (
    "b = core.DiscreteDeltaThetaGammaLayerBridge(1, 1, 1, n_dims=1, n_steps=1); "
    "w = [np.from_dlpack(Capsule(c)).copy() for c in b.parameter_values()]", "b.load_torch_weights(w)")
bridge_cases("HybridDERIroV2Bridge", "core.HybridDERIroV2Bridge(1, 1, d_model=1, n_heads=1, n_layers=1, n_delta=1, "
             "n_theta=1, n_gamma=1, n_discrete_steps=1)", "forward(x11)", "x11", ctx="HybridDERIroV2Ctx")
bridge_cases("SlotAttentionModuleBridge", "core.SlotAttentionModuleBridge(1, 1, 1, num_iterations=1)",
             "forward(np.ones((1, 1, 1)), seed)", "np.ones((1, 1, 1))", ctx="SlotAttentionModuleCtx")
for cls in ("PhaseTrackerBridge", "PhaseTrackerStaticBridge"):
    ctx = cls.replace("Bridge", "")
    make = f"core.{cls}(1, n_delta=1, n_theta=1, n_gamma=1, n_discrete_steps=1)"
    bridge_cases(cls, make, "encode(x11)", "np.ones((1, 3)), np.ones((1, 3))", ctx=f"{ctx}EncodeCtx")
    CASES[f"{cls}.evolve"] = (f"b = {make}; q = np.ones((1, 3))", "b.evolve(q, q)")
    CASES[f"{ctx}EvolveCtx.backward"] = (f"b = {make}; q = np.ones((1, 3)); c = ctx_of(b.evolve(q, q))", "c.backward(q, q)")
    CASES[f"{cls}.phase_similarity"] = (f"b = {make}; q = np.ones((1, 3))", "b.phase_similarity(q, q)")
    CASES[f"{ctx}SimilarityCtx.backward"] = (f"b = {make}; q = np.ones((1, 3)); c = ctx_of(b.phase_similarity(q, q))",
                                             "c.backward(x11)")
    CASES[f"{cls}.match_frames"] = (f"b = {make}", "b.match_frames(x11, x11)")
    CASES[f"{cls}.track_sequence"] = (f"b = {make}", "b.track_sequence([x11, x11])")
make = "core.PhaseTrackerFrozenBridge(1, n_delta=1, n_theta=1, n_gamma=1, n_discrete_steps=1)"
bridge_cases("PhaseTrackerFrozenBridge", make)
CASES["PhaseTrackerFrozenBridge.match_frames"] = (f"b = {make}", "b.match_frames(x11, x11)")
CASES["PhaseTrackerFrozenBridge.track_sequence"] = (f"b = {make}", "b.track_sequence([x11, x11])")
CASES["TrackingResult"] = (f"r = {make}.track_sequence([x11, x11])", "r.identity_preservation")
SLOTS = "1, num_slots=1, slot_dim=1, num_iterations=1"
for cls in ("SlotAttentionFrozenBridge", "SlotAttentionNoGRUBridge", "TemporalSlotAttentionMOTBridge"):
    make = f"core.{cls}({SLOTS})"
    bridge_cases(cls, make)
    CASES[f"{cls}.match_frames"] = (f"b = {make}", "b.match_frames(x11, x11, seed)")
    CASES[f"{cls}.track_sequence"] = (f"b = {make}", "b.track_sequence([x11, x11], seed)")
for cls, ctx in (("SlotAttentionNoGRUBridge", "SlotAttentionNoGRU"), ("TemporalSlotAttentionMOTBridge", "TemporalSlotAttentionMOT")):
    make = f"core.{cls}({SLOTS})"
    s = "np.ones((1, 1, 1))"
    CASES[f"{cls}.process_frame"] = (f"b = {make}", "b.process_frame(x11, seed)")
    CASES[f"{ctx}ProcessFrameCtx.backward"] = (f"b = {make}; c = ctx_of(b.process_frame(x11, seed))",
                                               f"c.backward({s})")
    CASES[f"{cls}.slot_similarity"] = (f"b = {make}; s = {s}", "b.slot_similarity(s, s)")
    CASES[f"{ctx}SimilarityCtx.backward"] = (f"b = {make}; s = {s}; c = ctx_of(b.slot_similarity(s, s))", "c.backward(x11)")
CASES["DynamicPhaseTrackerBridge"] = ("", "core.DynamicPhaseTrackerBridge(1, 3, 6, n_discrete_steps=1)")
CASES["DynamicPhaseTrackerBridge.forward"] = ("b = core.DynamicPhaseTrackerBridge(1, 3, 6, n_discrete_steps=1)",
                                              "b.forward(x11, x11, seed)")
CASES["estimate_complexity"] = ("", "core.estimate_complexity(x12)")
CASES["py_adversarial_evaluate_phase_tracker"] = (
    "b = core.PhaseTrackerBridge(4, n_delta=1, n_theta=1, n_gamma=1, n_discrete_steps=1)",
    "core.py_adversarial_evaluate_phase_tracker(b, 0.1, n_sequences=1, n_objects=1, n_frames=2)")
CASES["AdversarialEvalResult"] = (
    "r = core.py_adversarial_evaluate_phase_tracker(core.PhaseTrackerBridge(4, n_delta=1, n_theta=1, n_gamma=1, "
    "n_discrete_steps=1), 0.1, n_sequences=1, n_objects=1, n_frames=2)", "r.clean_ip")
CASES["py_adversarial_evaluate_slot_attention"] = (
    f"b = core.TemporalSlotAttentionMOTBridge(4, num_slots=1, slot_dim=1, num_iterations=1)",
    "core.py_adversarial_evaluate_slot_attention(b, 0.1, n_sequences=1, n_objects=1, n_frames=2)")
CASES["train_phase_tracker"] = ("", "core.train_phase_tracker(4, n_delta=1, n_theta=1, n_gamma=1, n_discrete_steps=1, "
                                    "n_objects=1, n_frames=2, train_seqs=1, val_seqs=1, max_epochs=1)")
CASES["TrainingResult"] = ("r = core.train_phase_tracker(4, n_delta=1, n_theta=1, n_gamma=1, n_discrete_steps=1, "
                           "n_objects=1, n_frames=2, train_seqs=1, val_seqs=1, max_epochs=1)[-1]", "r.best_epoch")

# The weights that load_torch_weights takes, in PyTorch's layout, for the bridges above.
WEIGHTS = {
    "DenseAutoencoderBridge": "[x11, np.ones(1)] * 5",
    "PhaseToRateAutoencoderBridge": "[x11, np.ones(1)] * 7 + [np.ones(1)]",
    "DERIroModelBridge": "[x11, np.ones(1), x11, x11, np.ones(1), np.ones(1), np.ones(1), x11, np.ones(1)]",
    "DiscreteDeltaThetaGammaBridge": "[np.ones(1)] * 3 + [x11] * 3 + [x12, np.ones(1)] * 2 + [x11] * 3",
}
for cls, w in WEIGHTS.items():
    name = f"{cls}.load_torch_weights"
    CASES[name] = (CASES[name][0].replace("WEIGHTS", w), CASES[name][1])


# ---------------------------------------------------------------- the typical sizes

# Objects shared by the cases at their typical size: 1 024 oscillators; a frame of 20 detections
# (a 20 x 20 MOT frame); layers at batch 8 x sequence 64 x width 64, as rows [8 * 64, 64] or as
# [8, 64, 64]; histories of 5 000 rows of 10 objects; series of 2 000 points; 20³ tensors.
TYPICAL_COMMON = PRELUDE + """
N = 1024
pN, qN, aN, onesN = g.random(N) * 6, g.random(N) * 6, g.random(N) + 0.5, np.ones(N)
fN, faN, ffN = pN.astype(np.float32), aN.astype(np.float32), (g.random(N) + 0.5).astype(np.float32)
MN = g.random((N, N)) * 0.01
seed = core.Seed(1, 2)
mf = core.CouplingMode.mean_field()
stN = core.OscillatorState.create_random(N, (0.5, 1.5), core.Seed(1, 2))
kurN = core.KuramotoOscillator(N, 1.0, 0.1, 0.05, mf)
slN = core.StuartLandauOscillator(N, 1.0, 0.5, mf)
hopfN = core.HopfOscillator(N, 1.0, 0.5, 0.05, mf)
band = core.BandParams(1.0, 0.1)
netN = core.BandNetwork.theta_gamma(256, 768, band, band, 0.3)
bstN = core.create_band_state_py(netN, [(4, 8), (30, 50)], core.Seed(1, 2))
knn = core.build_knn_neighbors(N, k=8)                  # flat N x 8 neighbour table
nbN = [knn[8 * i:8 * i + 8] for i in range(N)]          # the same as rows
crow, col, vals = core.sparse_coupling_matrix_csr(N)
bandsN = (np.arange(N) % 3).astype(np.uint32)
trajT = g.random((2000, 64)) * 6                          # 2 000 snapshots of 64 phases
# layers: batch 8 x sequence 64 x width 64
xs, ys = g.standard_normal((512, 64)), g.standard_normal((512, 64))
ps, rs = g.random((512, 64)) * 6, g.random((512, 64)) + 0.1
x8 = xs[:8].copy()
x3 = g.standard_normal((8, 64, 64))
W64 = g.standard_normal((64, 64)) * 0.1
g16, g10, g88 = np.ones((512, 16)), np.ones((512, 10)), np.ones((512, 88))
g8_10, gslots = np.ones((8, 10)), np.ones((8, 8, 64))
# a MOT frame: 20 objects, 20 hypotheses, 20 detections of 4 values
ids20, hyps20 = list(range(20)), list(range(100, 120))
d20 = g.uniform(0, 1, (20, 20)); d20[d20 > 0.6] = np.nan
d20l = d20.tolist()
det20, det20b = g.random((20, 4)), g.random((20, 4))
frames20 = [g.random((20, 4)) for _ in range(20)]
# histories of 5 000 rows of 10 objects
hist5k = g.integers(-1, 10, (5000, 10)).tolist()
mask5k = (g.random((5000, 10)) < 0.1).tolist()
pos5k = [[(float(x), float(y)) for x, y in row] for row in g.random((5000, 10, 2))]
# series of 2 000 points
s2k, t2k = g.standard_normal(2000), g.standard_normal(2000) + 0.3
l2k, m2k = s2k.tolist(), t2k.tolist()
x2k = np.linspace(-1, 1, 2000); y2k = np.sin(3 * x2k)
# 20³ tensors: an exact rank-5 CP tensor
t20 = np.einsum('ir,jr,kr->ijk', *(g.standard_normal((20, 5)) for _ in range(3)))
def array(capsule):
    return np.from_dlpack(Capsule(capsule)).copy()
"""

# name -> (size, setup, statement), or (why, None, None) where the call has no size of its own
# and its smallest case stands for it (timed once, in the smallest sweep). Names are those of
# CASES; "name(variant)" adds an input form timed at the typical size only.
TYPICAL = {}


def typical(name, size, setup, stmt):
    TYPICAL[name] = (size, setup, stmt)


def smallest(why, *names):
    for name in names:
        TYPICAL[name] = (why, None, None)


NO_SIZE = "no size (smallest)"
CONSTANT = "constant size (smallest)"
GETTER = "scalar getter (smallest)"
OSC = "N = 1 024"
ROWS = "[512, 64]"  # batch 8 x sequence 64 rows of width 64

# ---- seeds, states, models and integrators
smallest(CONSTANT, "Seed", "Seed.next_u64", "Seed.next_f64", "Seed.next_f64_range", "Seed.jump", "CouplingMode",
         "CouplingMode.mean_field", "CouplingMode.sparse_knn", "CouplingMode.variant")
typical("CouplingMode.full", f"{OSC}, N x N matrix", "m = MN.ravel()", "core.CouplingMode.full(m)")
typical("OscillatorState", OSC, "", "core.OscillatorState(pN, aN, onesN)")
typical("OscillatorState.create_random", OSC, "", "core.OscillatorState.create_random(N, (0.5, 1.5), seed)")
typical("OscillatorState.create_synchronized", OSC, "", "core.OscillatorState.create_synchronized(N, 1.0)")
typical("OscillatorState.phase_knn_index", f"{OSC}, k = 8", "", "stN.phase_knn_index(8)")
typical("StateDerivatives", OSC, "d = kurN.compute_derivatives(stN)", "d.dphase")
for cls, var, args in (("KuramotoOscillator", "kurN", "1.0, 0.1, 0.05"), ("StuartLandauOscillator", "slN", "1.0, 0.5"),
                       ("HopfOscillator", "hopfN", "1.0, 0.5, 0.05")):
    typical(cls, OSC, "", f"core.{cls}(N, {args}, mf)")
    typical(f"{cls}.compute_derivatives", OSC, "", f"{var}.compute_derivatives(stN)")
    typical(f"{cls}.dynamics_vjp", OSC, "", f"{var}.dynamics_vjp(stN, onesN, onesN, onesN)")
smallest(NO_SIZE, "EulerIntegrator", "RK4Integrator", "RK45Integrator", "MultiRateIntegrator")
for cls in ("EulerIntegrator", "RK4Integrator", "RK45Integrator"):
    typical(f"{cls}.step", f"{OSC}, Stuart-Landau", f"i = core.{cls}()", "i.step(slN, stN, 0.01)")
    typical(f"{cls}.step(Kuramoto)", f"{OSC}, Kuramoto", f"i = core.{cls}()", "i.step(kurN, stN, 0.01)")
    typical(f"{cls}.integrate_fixed", f"{OSC}, 10 steps", f"i = core.{cls}()", "i.integrate_fixed(slN, stN, 10, 0.01)")
typical("RK45Integrator.integrate_adaptive", f"{OSC}, t = 0.1", "i = core.RK45Integrator()",
        "i.integrate_adaptive(slN, stN, 0.1, 0.01)")
smallest(GETTER, "AdaptiveResult")
typical("MultiRateIntegrator.step", f"{OSC}, 10 sub-steps", "i = core.MultiRateIntegrator(10)", "i.step(slN, stN, 0.01)")
typical("MultiRateIntegrator.step_vjp", f"{OSC}, 10 sub-steps", "i = core.MultiRateIntegrator(10)",
        "i.step_vjp(kurN, stN, 0.01, onesN, onesN, onesN)")
typical("MultiRateIntegrator.integrate", f"{OSC}, 10 x 10 sub-steps", "i = core.MultiRateIntegrator(10)",
        "i.integrate(slN, stN, 10, 0.01)")
typical("ExponentialIntegrator", "dim 3 072", "", "core.ExponentialIntegrator(3 * N)")
typical("ExponentialIntegrator.step", f"{OSC} (Krylov)", "i = core.ExponentialIntegrator(3 * N)", "i.step(kurN, stN, 0.01)")
typical("ExponentialIntegrator.integrate", f"{OSC} (Krylov), 2 steps", "i = core.ExponentialIntegrator(3 * N)",
        "i.integrate(kurN, stN, 2, 0.01)")
smallest(CONSTANT, "BandParams", "PacPair")
typical("BandNetwork", "256 + 768", "pair = core.PacPair(0, 1, 0.3, 0.0)",
        "core.BandNetwork([256, 768], [band, band], [pair])")
typical("BandNetwork.theta_gamma", "256 + 768", "", "core.BandNetwork.theta_gamma(256, 768, band, band, 0.3)")
typical("BandNetwork.delta_theta_gamma", "128 + 256 + 640", "",
        "core.BandNetwork.delta_theta_gamma(128, 256, 640, band, band, band, 0.3, 0.3)")
smallest(GETTER, "BandNetwork.n_bands", "BandNetwork.total_oscillators", "BandNetwork.band_size")
smallest(CONSTANT, "BandNetwork.band_sizes")
typical("BandNetwork.theoretical_capacity", "256 + 768", "", "netN.theoretical_capacity(bstN)")
typical("BandNetwork.compute_derivatives", "256 + 768", "", "netN.compute_derivatives(bstN)")
typical("create_band_state_py", "256 + 768", "", "core.create_band_state_py(netN, [(4, 8), (30, 50)], seed)")
smallest(CONSTANT, "Topology", "Topology.all_to_all", "Topology.ring", "Topology.small_world")
typical("Topology.build_matrix", f"{OSC}, ring of 8", "t = core.Topology.ring(4)", "t.build_matrix(N, 1.0)")
typical("Topology.build_matrix(small world)", f"{OSC}, k = 8", "t = core.Topology.small_world(4, 0.1, seed)",
        "t.build_matrix(N, 1.0)")
smallest(CONSTANT, "PhaseAmplitudeCoupling", "ComplexPhasorBlender", "ComplexPhasorBlender.set_alpha",
         "ComplexPhasorBlender.blend_scalar", "EmaAmplitudeBlender", "EmaAmplitudeBlender.set_alpha",
         "TemporalPropagator", "TemporalPropagator.with_separate_alpha", "TemporalPropagator.reset",
         "TemporalPropagator.is_initialized")
typical("PhaseAmplitudeCoupling.modulate", OSC, "pac = core.PhaseAmplitudeCoupling(0.3)", "pac.modulate(pN, aN, 0.1)")
typical("ComplexPhasorBlender.blend", OSC, "b = core.ComplexPhasorBlender(0.5)", "b.blend(pN, qN)")
typical("EmaAmplitudeBlender.blend", OSC, "b = core.EmaAmplitudeBlender(0.5)", "b.blend(aN, aN)")
typical("TemporalPropagator.propagate_init", OSC, "t = core.TemporalPropagator(0.5)", "t.propagate_init(pN, aN)")
typical("TemporalPropagator.propagate", OSC, "t = core.TemporalPropagator(0.5)", "t.propagate(pN, aN)")
# ---- initial conditions, topologies, simulation kernels
typical("chimera_initial_condition", OSC, "", "core.chimera_initial_condition(N, 0)")
typical("gaussian_bump_ic", OSC, "", "core.gaussian_bump_ic(N, 1.0, 0.2, 0.0, 0.1, 0)")
typical("half_sync_half_random_ic", OSC, "", "core.half_sync_half_random_ic(N, 0.0, 0.1, 0)")
typical("ring_topology_indices", f"{OSC}, k = 8", "", "core.ring_topology_indices(N, 8)")
typical("small_world_topology_indices", f"{OSC}, k = 8", "", "core.small_world_topology_indices(N, 8, 0.1, 1)")
typical("cosine_coupling_kernel_row", f"{OSC}, k = 8", "", "core.cosine_coupling_kernel_row(N, 8, 0.5)")
typical("build_knn_neighbors", f"{OSC}, k = 8", "", "core.build_knn_neighbors(N, k=8)")
typical("build_phase_knn", f"{OSC}, k = 8", "", "core.build_phase_knn(pN, 8)")
typical("sparse_coupling_matrix", OSC, "", "core.sparse_coupling_matrix(N)")
typical("sparse_coupling_matrix_csr", OSC, "", "core.sparse_coupling_matrix_csr(N)")
typical("csr_coupling_step", f"{OSC}, 5 % dense", "", "core.csr_coupling_step(pN, crow, col, vals)")
typical("sparse_knn_coupling_step", f"{OSC}, k = 8", "", "core.sparse_knn_coupling_step(pN, aN, knn)")
typical("oscillo_compat_run", f"{OSC}, 100 steps", "",
        "core.oscillo_compat_run(N, 1.0, 'mean_field', 0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, 'euler', 0, 100, 0.01, False, 1)")
typical("sweep_coupling_params", f"{OSC}, 2 x 2 points, 100 steps", "",
        "core.sweep_coupling_params(N, [0.5, 1.0], [0.1, 0.5], 100, 0.01, 1, 2)")
# ---- metrics
for name in ("kuramoto_order_parameter", "kuramoto_order_parameter_complex", "mean_phase_coherence",
             "bimodality_index", "phase_coherence_matrix"):
    typical(name, OSC, "", f"core.{name}(pN)")
typical("inter_frame_phase_correlation", OSC, "", "core.inter_frame_phase_correlation(pN, qN)")
typical("order_parameter_series", "2 000 x 64", "tr = trajT.ravel()", "core.order_parameter_series(tr, 64)")
typical("metastability", "2 000 x 64", "tr = trajT.ravel()", "core.metastability(tr, 64)")
smallest(CONSTANT, "bimodality_chimera_threshold", "default_chimera_threshold", "binding_robustness_score")
typical("discontinuity_measure", OSC, "", "core.discontinuity_measure(pN, 0.1)")
typical("synchronization_energy", f"{OSC}, mean field", "", "core.synchronization_energy(pN, aN)")
typical("synchronization_energy(dense)", f"{OSC}, N x N coupling", "c = MN.ravel()", "core.synchronization_energy(pN, aN, c)")
typical("local_order_parameter", f"{OSC}, k = 8", "", "core.local_order_parameter(pN, nbN)")
typical("chimera_index", f"{OSC}, k = 8", "", "core.chimera_index(pN, nbN, 0.5)")
typical("sparse_mean_phase_coherence", f"{OSC}, k = 8", "", "core.sparse_mean_phase_coherence(pN, nbN)")
typical("sparse_synchronization_energy", f"{OSC}, k = 8", "", "core.sparse_synchronization_energy(pN, aN, nbN, 1.0)")
typical("strength_of_incoherence", f"{OSC}, window 32", "", "core.strength_of_incoherence(pN, 32)")
typical("strength_of_incoherence_temporal", "2 000 x 64", "tr = list(trajT)",
        "core.strength_of_incoherence_temporal(tr, 8, 100)")
typical("power_spectral_density", OSC, "", "core.power_spectral_density(aN, pN)")
typical("extract_concept_probabilities", f"{OSC}, 10 concepts", "cf = np.linspace(1, 40, 10); bw = np.full(10, 2.0)",
        "core.extract_concept_probabilities(aN, pN, cf, bw)")
typical("phase_to_rate", OSC, "", "core.phase_to_rate(pN, aN)")
typical("detect_oscillation", "5 000-value history", "r = (0.5 + 0.1 * np.sin(np.arange(5000) / 7)).tolist()",
        "core.detect_oscillation(r)")
typical("detect_oscillation(array)", "5 000-value history", "r = 0.5 + 0.1 * np.sin(np.arange(5000) / 7)",
        "core.detect_oscillation(r)")
# ---- float32 compatibility kernels and DLPack
typical("pytorch_mean_field_rk4_step", OSC, "", "core.pytorch_mean_field_rk4_step(fN, faN, ffN, 1.0, 0.1, 0.1, 0.01)")
typical("pytorch_multi_rate_rk4_step", OSC, "", "core.pytorch_multi_rate_rk4_step(fN, faN, ffN, 1.0, 0.1, 0.1, 0.05, 1)")
typical("pytorch_fused_sub_step_rk4", f"{OSC}, sub-steps 1/3/20", "",
        "core.pytorch_fused_sub_step_rk4(fN, faN, ffN, bandsN, 1.0, 0.1, 0.1, 0.01)")
typical("pytorch_multi_rate_derivatives", OSC, "", "core.pytorch_multi_rate_derivatives(fN, faN, ffN, bandsN, 1.0, 0.1, 0.1)")
typical("pytorch_cross_band_coupling", "256 slow, 1 024 fast",
        "slow = fN[:256].copy(); parent = (np.arange(N) // 4).astype(np.uint32)",
        "core.pytorch_cross_band_coupling(slow, fN, faN, parent)")
typical("pytorch_pac_modulation", OSC, "", "core.pytorch_pac_modulation(fN, faN, 0.3)")
typical("pytorch_hierarchical_order_param", "256 + 768", "", "core.pytorch_hierarchical_order_param(fN, [256, 768])")
typical("pytorch_sparse_knn_coupling", f"{OSC}, k = 8", "",
        "core.pytorch_sparse_knn_coupling(fN, faN, ffN, knn, 1.0, 0.1, 0.1)")
DISCRETE = """
nd, nt, ng = 4, 8, 32
ph = (g.random(512 * 44) * 6).astype(np.float32); am = (g.random(512 * 44) + 0.5).astype(np.float32)
fd, ft, fg = (np.full(n, f, np.float32) for n, f in ((nd, 2.0), (nt, 6.0), (ng, 40.0)))
wd, wt, wg = ((g.standard_normal((n, n)) * 0.1).astype(np.float32).ravel() for n in (nd, nt, ng))
pdw = (g.standard_normal((nt, 2 * nd)) * 0.1).astype(np.float32).ravel(); pdb = np.full(nt, 0.3, np.float32)
ptw = (g.standard_normal((ng, 2 * nt)) * 0.1).astype(np.float32).ravel(); ptb = np.full(ng, 0.3, np.float32)
"""
typical("pytorch_fused_discrete_step", "512 rows of 4 + 8 + 32", DISCRETE,
        "core.pytorch_fused_discrete_step(ph, am, fd, ft, fg, wd, wt, wg, 1.0, 1.0, 1.0, nd, nt, ng)")
typical("pytorch_fused_discrete_step_full", "512 rows of 4 + 8 + 32", DISCRETE,
        "core.pytorch_fused_discrete_step_full(ph, am, fd, ft, fg, wd, wt, wg, pdw, pdb, ptw, ptb, 1.0, 1.0, 1.0, 0.01, "
        "nd, nt, ng)")
typical("dlpack_round_trip", "512 x 64", "", "core.dlpack_round_trip(xs)")
typical("dlpack_negate", "512 x 64", "", "core.dlpack_negate(xs)")
typical("dlpack_negate_batched", "8 x [64, 64]", "xb = list(x3)", "core.dlpack_negate_batched(xb)")
typical("clamp_finite_dlpack", "512 x 64", "", "core.clamp_finite_dlpack(xs, limit=10.0)")
typical("safe_phase_diffs_dlpack", "512 x 64", "", "core.safe_phase_diffs_dlpack(ps, xs)")
# ---- statistics and tracking evaluation
SERIES = "2 000 points"
for name in ("cohens_d", "compute_p_value", "py_welch_t_test", "y4q1_cohens_d", "y4q1_welch_t_test"):
    typical(name, SERIES, "", f"core.{name}(s2k, t2k)")
typical("cohens_d(lists)", SERIES, "", "core.cohens_d(l2k, m2k)")
typical("y4q1_cohens_d(lists)", SERIES, "", "core.y4q1_cohens_d(l2k, m2k)")
smallest(GETTER, "WelchTTest", "BootstrapCi", "TemporalMetrics", "MotSummary", "TrackingResult", "AdversarialEvalResult",
         "TrainingResult", "OscillatorBudget", "OscillatorBudget.total")
typical("py_bootstrap_ci", f"{SERIES}, 1 000 resamples", "", "core.py_bootstrap_ci(s2k, n_bootstrap=1000)")
typical("y4q1_bootstrap_ci", f"{SERIES}, 1 000 resamples", "", "core.y4q1_bootstrap_ci(s2k, n_bootstrap=1000)")
typical("y4q1_polyfit", f"{SERIES}, degree 10", "", "core.y4q1_polyfit(x2k, y2k, 10)")
typical("y4q1_polyfit(degree 3)", f"{SERIES}, degree 3", "", "core.y4q1_polyfit(x2k, y2k, 3)")
typical("y4q1_polyfit(degree 40)", f"{SERIES}, degree 40", "", "core.y4q1_polyfit(x2k, y2k, 40)")
typical("y4q1_spatial_correlation", f"{SERIES}, 50 lags", "", "core.y4q1_spatial_correlation(s2k, max_lag=50)")
HIST = "5 000 x 10 history"
for name in ("identity_switches", "identity_overcount", "track_fragmentation_rate", "mostly_tracked_lost",
             "track_duration_stats", "py_compute_full_temporal_metrics"):
    typical(name, HIST, "", f"core.{name}(hist5k, 10)")
typical("recovery_speed", HIST, "", "core.recovery_speed(hist5k, mask5k, 10)")
typical("temporal_smoothness", "5 000 x 10 positions", "", "core.temporal_smoothness(pos5k)")
FRAME = "20 x 20 frame"
typical("iou_distance_matrix", FRAME, "bo = [tuple(r) for r in det20]; bh = [tuple(r) for r in det20b]",
        "core.iou_distance_matrix(bo, bh)")
smallest(NO_SIZE, "MotAccumulator")
typical("MotAccumulator.update", FRAME, "acc = core.MotAccumulator()", "acc.update(1, ids20, hyps20, d20l)")
typical("MotAccumulator.update(arrays)", FRAME,
        "acc = core.MotAccumulator(); io = np.array(ids20); ih = np.array(hyps20)", "acc.update(1, io, ih, d20)")
typical("MotAccumulator.summary", f"100 frames of 20 x 20",
        "acc = core.MotAccumulator()\nfor f in range(100):\n    acc.update(f, ids20, hyps20, d20l)", "acc.summary()")
typical("estimate_complexity", "20 detections", "", "core.estimate_complexity(det20)")
# ---- backends, model files, the controller daemon
smallest(CONSTANT, "backend_priority", "backend_provider_names", "backend_provider_options", "select_execution_backend",
         "BackendSelection", "BackendSelection.provider_names", "npu_firmware_candidates", "resolve_npu_firmware",
         "core_version", "model_sha256", "inspect_onnx_model", "validate_controller_model", "verify_model_manifest",
         "ControlSignals", "ControlSignals.is_finite", "ControlSignals.to_tensor", "ControlSignals.from_tensor",
         "SubconsciousState", "SubconsciousState.to_tensor", "SubconsciousState.clone_state", "SubconsciousDaemon",
         "SubconsciousDaemon.submit_state", "SubconsciousDaemon.get_control", "SubconsciousDaemon.stop",
         "TrainingHooks", "TrainingHooks.on_step_end", "TrainingHooks.on_epoch_end")
# ---- optimizers
for cls in ("ScalrBridge", "SyncGdBridge"):
    smallest(CONSTANT, cls, f"{cls}.state_dict", f"{cls}.load_state_dict")
    typical(f"{cls}.step", OSC, f"o = core.{cls}()", "o.step(pN, qN, order_parameter=0.5)")
typical("RipBridge", OSC, "", "core.RipBridge(N)")
typical("RipBridge.step", f"{OSC}, N x N coupling", "o = core.RipBridge(N)", "o.step(MN)")
typical("RipBridge.state_dict", OSC, "o = core.RipBridge(N)", "o.state_dict()")
typical("RipBridge.load_state_dict", OSC, "o = core.RipBridge(N); j = o.state_dict()", "o.load_state_dict(j)")
# ---- allocation
smallest(CONSTANT, "AdaptiveOscillatorAllocatorBridge", "AdaptiveOscillatorAllocatorBridge.allocate",
         "AdaptiveOscillatorAllocatorBridge.state_dict", "AdaptiveOscillatorAllocatorBridge.load_state_dict")
typical("AdaptiveOscillatorAllocatorBridge.sweep_complexity", "2 000 steps",
        "b = core.AdaptiveOscillatorAllocatorBridge(16, 1024)", "b.sweep_complexity(2000)")
# ---- tensors
CUBE = "20³, rank 5"
CP = "core.CPDecompositionBridge([20, 20, 20], 5, tol=1e-4)"
typical("CPDecompositionBridge", CUBE, "", CP)
typical("CPDecompositionBridge.decompose", CUBE, f"b = {CP}", "b.decompose(t20)")
for m in ("reconstruct", "weights", "factors"):
    typical(f"CPDecompositionBridge.{m}", CUBE, f"b = {CP}; b.decompose(t20)", f"b.{m}()")
HOSVD = "core.PolyadicTensorBridge([20, 20, 20], 5)"
typical("PolyadicTensorBridge", CUBE, "", HOSVD)
typical("PolyadicTensorBridge.decompose", CUBE, f"b = {HOSVD}", "b.decompose(t20)")
for m in ("reconstruct", "core", "factors"):
    typical(f"PolyadicTensorBridge.{m}", CUBE, f"b = {HOSVD}; b.decompose(t20)", f"b.{m}()")
typical("PolyadicTensorBridge.reconstruction_error", CUBE, f"b = {HOSVD}; b.decompose(t20)", "b.reconstruction_error(t20)")
typical("PolyadicTensorBridge.mode_n_unfold", "20³", "", "core.PolyadicTensorBridge.mode_n_unfold(t20, 1)")
# ---- weight initialisation
smallest(NO_SIZE, "OscillatoryWeightInitBridge")
typical("OscillatoryWeightInitBridge.matrix", "64 x 64", "w = core.OscillatoryWeightInitBridge(); m = W64.copy()",
        "w.matrix(m, True, 1.0, 1.0, 0, 0)")
typical("OscillatoryWeightInitBridge.bias", "64", "w = core.OscillatoryWeightInitBridge(); v = W64[0].copy()", "w.bias(v)")


def typical_bridge(cls, size, make, forward=None, grads=None, checkpoint=True, ctx=None, made=None):
    """The typical cases of a trainable bridge, as bridge_cases makes the smallest: its
    constructor, forward call, the backward call of its context and its checkpoint pair; `made`
    says why the constructor has no size of its own."""
    if made:
        smallest(made, cls)
    else:
        typical(cls, size, "", make)
    if forward:
        method = forward.split("(")[0]
        typical(f"{cls}.{method}", size, f"b = {make}", f"b.{forward}")
        if ctx:
            typical(f"{ctx}.backward", size, f"b = {make}; c = ctx_of(b.{forward})", f"c.backward({grads})")
    if checkpoint:
        typical(f"{cls}.state_dict", size, f"b = {make}", "b.state_dict()")
        typical(f"{cls}.load_state_dict", size, f"b = {make}; s = b.state_dict()", "b.load_state_dict(s)")


typical_bridge("GatedPhaseActivationBridge", ROWS, "core.GatedPhaseActivationBridge(64)", "forward(xs)", "ys",
               ctx="GatedPhaseActivationCtx")
for cls in ("DSiLU", "PhaseActivation"):
    typical_bridge(f"{cls}Bridge", ROWS, f"core.{cls}Bridge()", "forward(xs)", "ys", checkpoint=False, ctx=f"{cls}Ctx",
                   made=NO_SIZE)
typical_bridge("SparsityRegularizationLossBridge", ROWS, "core.SparsityRegularizationLossBridge()", "forward(xs)",
               "np.ones(1)", checkpoint=False, ctx="SparsityRegularizationLossCtx", made=NO_SIZE)
typical_bridge("HolomorphicActivationBridge", ROWS, "core.HolomorphicActivationBridge()", "forward(xs, ys)", "ys, xs",
               checkpoint=False, ctx="HolomorphicActivationCtx", made=NO_SIZE)
typical_bridge("HolomorphicEnergyBridge", ROWS, "core.HolomorphicEnergyBridge(64)", "forward(xs, ys, W64)", "np.ones(1)",
               checkpoint=False, ctx="HolomorphicEnergyCtx")
typical_bridge("FeedbackInhibitionBridge", ROWS, "core.FeedbackInhibitionBridge(64)", "forward(rs)", "ys",
               checkpoint=False, ctx="FeedbackInhibitionCtx")
typical_bridge("FeedforwardInhibitionBridge", ROWS, "core.FeedforwardInhibitionBridge()", "forward(ps, rs)", "ys",
               checkpoint=False, ctx="FeedforwardInhibitionCtx", made=NO_SIZE)
typical_bridge("PhaseAmplitudeCouplingLayerBridge", ROWS, "core.PhaseAmplitudeCouplingLayerBridge()", "forward(ps, rs)",
               "ys", checkpoint=False, ctx="PhaseAmplitudeCouplingLayerCtx", made=NO_SIZE)
smallest(CONSTANT, "PhaseAmplitudeCouplingLayerBridge.state_dict", "PhaseAmplitudeCouplingLayerBridge.load_state_dict")
typical_bridge("PhaseToRateConverterBridge", ROWS, "core.PhaseToRateConverterBridge(64)", "forward(ps, rs)", "ys",
               ctx="PhaseToRateConverterCtx")
typical_bridge("DentateGyrusConverterBridge", f"{ROWS}, 5 steps", "core.DentateGyrusConverterBridge(64)",
               "forward(ps, rs, 5)", "ys", checkpoint=False, ctx="DentateGyrusConverterCtx")
typical_bridge("DGLayerBridge", ROWS, "core.DGLayerBridge(64, top_k=8)", "forward(ps, rs)", "ys", ctx="DGLayerCtx")
typical_bridge("OscillatoryAttentionBridge", "[8, 64, 64], 4 heads", "core.OscillatoryAttentionBridge(64, 4)",
               "forward(x3)", "x3", ctx="OscillatoryAttentionCtx")
smallest(CONSTANT, "OscillatoryAttentionBridge.set_alpha")
RES = "core.ResonanceLayerBridge(64, 64)"
RES_SIZE = f"{ROWS}, 64 oscillators, 10 steps"
typical_bridge("ResonanceLayerBridge", RES_SIZE, RES, "forward(xs, w)", "ys", ctx="ResonanceLayerCtx")
for name in ("ResonanceLayerBridge.forward", "ResonanceLayerCtx.backward"):
    size, setup, stmt = TYPICAL[name]
    TYPICAL[name] = (size, setup.replace(f"b = {RES}", f"b = {RES}; w = b.parameter_values()"), stmt)
typical("ResonanceLayerBridge.order_parameter", RES_SIZE, f"b = {RES}; w = b.parameter_values()", "b.order_parameter(xs, w)")
typical("ResonanceLayerBridge.parameter_values", "64 oscillators, 64 inputs", f"b = {RES}", "b.parameter_values()")
typical("ResonanceLayerBridge.load_torch_weights", "64 oscillators, 64 inputs",
        f"b = {RES}; w = [array(c) for c in b.parameter_values()]", "b.load_torch_weights(w)")
HEP = "t = core.HolomorphicEpTrainer(64); l = core.ResonanceLayerBridge(64, 64)"
typical("HolomorphicEpTrainer", "64 oscillators", "", "core.HolomorphicEpTrainer(64)")
typical("HolomorphicEpTrainer.free_energy", f"{ROWS}, 64 oscillators, 50 steps", HEP, "t.free_energy(l, xs, W64)")
typical("HolomorphicEpTrainer.coupling_gradient", f"{ROWS}, 64 oscillators, 50 + 2 x 20 steps", HEP,
        "t.coupling_gradient(l, xs, ys)")
AE = f"{ROWS}, hidden 64, bottleneck 16, 10 classes"
DENSE = "core.DenseAutoencoderBridge(64, 16, hidden=64, n_classes=10)"
typical_bridge("DenseAutoencoderBridge", AE, DENSE, "forward(xs)", "ys, g16", ctx="DenseAutoencoderCtx")
typical("DenseAutoencoderBridge.classify", AE, f"b = {DENSE}", "b.classify(xs)")
typical("DenseAutoencoderClassifyCtx.backward", AE, f"b = {DENSE}; c = ctx_of(b.classify(xs))", "c.backward(g10)")
typical("DenseAutoencoderBridge.load_torch_weights", AE,
        f"b = {DENSE}; w = [a for s in [(64, 64), (16, 64), (64, 16), (64, 64), (10, 16)] "
        "for a in (np.full(s, 0.01), np.zeros(s[0]))]", "b.load_torch_weights(w)")
AE = f"{ROWS}, hidden 64, 64 oscillators, 10 classes"
PTR = "core.PhaseToRateAutoencoderBridge(64, 64, hidden=64, n_classes=10)"
typical_bridge("PhaseToRateAutoencoderBridge", AE, PTR, "forward(xs)", "ys, xs", ctx="PhaseToRateAutoencoderCtx")
typical("PhaseToRateAutoencoderBridge.classify", AE, f"b = {PTR}", "b.classify(xs)")
typical("PhaseToRateAutoencoderClassifyCtx.backward", AE, f"b = {PTR}; c = ctx_of(b.classify(xs))", "c.backward(g10)")
typical("PhaseToRateAutoencoderBridge.load_torch_weights", AE,
        f"b = {PTR}; w = [a for s in [(64, 64)] * 6 + [(10, 64)] for a in (np.full(s, 0.01), np.zeros(s[0]))] "
        "+ [np.array([0.1])]", "b.load_torch_weights(w)")
DERI = "core.DERIroModelBridge(64, 64, 10, 4, 10)"
DERI_SIZE = f"{ROWS}, 4 layers of 64, 10 steps"
typical_bridge("DERIroModelBridge", DERI_SIZE, DERI, "forward(xs)", "g10", ctx="DERIroModelCtx")
typical("DERIroModelBridge.load_torch_weights", DERI_SIZE,
        f"b = {DERI}; w = [np.full((64, 64), 0.01), np.full(64, 0.5), np.full((64, 64), 0.02), np.full((64, 64), 0.01), "
        "np.ones(64)] * 4 + [np.ones(64), np.zeros(64)] * 4 + [np.full((10, 64), 0.1), np.zeros(10)]",
        "b.load_torch_weights(w)")
HIER = "core.HierarchicalResonanceLayerBridge(n_dims=64)"
HIER_SIZE = f"{ROWS}, 8 + 16 + 64 oscillators"
typical_bridge("HierarchicalResonanceLayerBridge", HIER_SIZE, HIER, "forward(xs)", "g88, g88",
               ctx="HierarchicalResonanceLayerCtx")
typical("HierarchicalResonanceLayerBridge.load_torch_weights", HIER_SIZE,
        f"b = {HIER}; pd, pt, pg = np.full((8, 64), 0.01), np.full((16, 64), 0.01), np.full((64, 64), 0.01); "
        "o = np.array([0.3])", "b.load_torch_weights(pd, pt, pg, o, o)")
DDTG = "core.DiscreteDeltaThetaGammaBridge()"
DDTG_SIZE = "512 rows of 8 + 16 + 64"
typical("DiscreteDeltaThetaGammaBridge", DDTG_SIZE, "", DDTG)
for method, args in (("step", "ph, am, 0.01"), ("integrate", "ph, am, 10, 0.01"), ("order_parameters", "ph"),
                     ("pac_index", "ph, am")):
    typical(f"DiscreteDeltaThetaGammaBridge.{method}", DDTG_SIZE + (", 10 steps" if method == "integrate" else ""),
            f"b = {DDTG}; ph = g.random((512, 88)) * 6; am = g.random((512, 88)) + 0.5", f"b.{method}({args})")
typical("DiscreteDeltaThetaGammaBridge.load_torch_weights", DDTG_SIZE,
        f"b = {DDTG}; w = [array(c) for c in core.DiscreteDeltaThetaGammaLayerBridge(n_dims=1).parameter_values()][2:]",
        "b.load_torch_weights(w)")
DDTGL = "core.DiscreteDeltaThetaGammaLayerBridge(n_dims=64)"
DDTGL_SIZE = f"{ROWS}, 8 + 16 + 64, 10 steps"
typical_bridge("DiscreteDeltaThetaGammaLayerBridge", DDTGL_SIZE, DDTGL, "forward(xs, w)", "g88",
               ctx="DiscreteDeltaThetaGammaLayerCtx")
for name in ("DiscreteDeltaThetaGammaLayerBridge.forward", "DiscreteDeltaThetaGammaLayerCtx.backward"):
    size, setup, stmt = TYPICAL[name]
    TYPICAL[name] = (size, setup.replace(f"b = {DDTGL}", f"b = {DDTGL}; w = b.parameter_values()"), stmt)
typical("DiscreteDeltaThetaGammaLayerBridge.parameter_values", DDTGL_SIZE, f"b = {DDTGL}", "b.parameter_values()")
typical("DiscreteDeltaThetaGammaLayerBridge.load_torch_weights", DDTGL_SIZE,
        f"b = {DDTGL}; w = [array(c) for c in b.parameter_values()]", "b.load_torch_weights(w)")
typical_bridge("HybridDERIroV2Bridge", "batch 8 x 64 tokens x d_model 64, 64 inputs",
               "core.HybridDERIroV2Bridge(64, 10, n_delta=8, n_theta=16, n_gamma=40)", "forward(x8)", "g8_10",
               ctx="HybridDERIroV2Ctx")
typical_bridge("SlotAttentionModuleBridge", "[8, 64, 64] into 8 slots of 64", "core.SlotAttentionModuleBridge(8, 64, 64)",
               "forward(x3, seed)", "gslots", ctx="SlotAttentionModuleCtx")
TRACK = "20 detections of 4"
SEQ = "20 frames of 20 detections"
for cls in ("PhaseTrackerBridge", "PhaseTrackerStaticBridge"):
    ctx = cls.replace("Bridge", "")
    make = f"core.{cls}(4)"
    q = "q = g.random((20, b.n_osc)) * 6; r = g.random((20, b.n_osc)) + 0.5"
    typical_bridge(cls, TRACK, make, "encode(det20)", "gq, gq", ctx=f"{ctx}EncodeCtx")
    TYPICAL[f"{ctx}EncodeCtx.backward"] = (TRACK, f"b = {make}; c = ctx_of(b.encode(det20)); gq = np.ones((20, b.n_osc))",
                                           "c.backward(gq, gq)")
    typical(f"{cls}.evolve", TRACK, f"b = {make}; {q}", "b.evolve(q, r)")
    typical(f"{ctx}EvolveCtx.backward", TRACK, f"b = {make}; {q}; c = ctx_of(b.evolve(q, r))", "c.backward(q, r)")
    typical(f"{cls}.phase_similarity", TRACK, f"b = {make}; {q}", "b.phase_similarity(q, q)")
    typical(f"{ctx}SimilarityCtx.backward", TRACK, f"b = {make}; {q}; c = ctx_of(b.phase_similarity(q, q))",
            "c.backward(np.ones((20, 20)))")
    typical(f"{cls}.match_frames", FRAME, f"b = {make}", "b.match_frames(det20, det20b)")
    typical(f"{cls}.track_sequence", SEQ, f"b = {make}", "b.track_sequence(frames20)")
make = "core.PhaseTrackerFrozenBridge(4)"
typical_bridge("PhaseTrackerFrozenBridge", TRACK, make)
typical("PhaseTrackerFrozenBridge.match_frames", FRAME, f"b = {make}", "b.match_frames(det20, det20b)")
typical("PhaseTrackerFrozenBridge.track_sequence", SEQ, f"b = {make}", "b.track_sequence(frames20)")
SLOT_SIZE = "20 detections of 4, 8 slots of 64"
for cls in ("SlotAttentionFrozenBridge", "SlotAttentionNoGRUBridge", "TemporalSlotAttentionMOTBridge"):
    make = f"core.{cls}(4)"
    typical_bridge(cls, SLOT_SIZE, make)
    typical(f"{cls}.match_frames", f"{FRAME}, 8 slots of 64", f"b = {make}", "b.match_frames(det20, det20b, seed)")
    typical(f"{cls}.track_sequence", f"{SEQ}, 8 slots of 64", f"b = {make}", "b.track_sequence(frames20, seed)")
for cls, ctx in (("SlotAttentionNoGRUBridge", "SlotAttentionNoGRU"), ("TemporalSlotAttentionMOTBridge", "TemporalSlotAttentionMOT")):
    make = f"core.{cls}(4)"
    s = "s = g.random((1, 8, 64))"
    typical(f"{cls}.process_frame", SLOT_SIZE, f"b = {make}", "b.process_frame(det20, seed)")
    typical(f"{ctx}ProcessFrameCtx.backward", SLOT_SIZE, f"b = {make}; {s}; c = ctx_of(b.process_frame(det20, seed))",
            "c.backward(s)")
    typical(f"{cls}.slot_similarity", "8 slots of 64", f"b = {make}; {s}", "b.slot_similarity(s, s)")
    typical(f"{ctx}SimilarityCtx.backward", "8 slots of 64", f"b = {make}; {s}; c = ctx_of(b.slot_similarity(s, s))",
            "c.backward(np.ones((8, 8)))")
typical("DynamicPhaseTrackerBridge", "16 to 64 oscillators", "", "core.DynamicPhaseTrackerBridge(4, 16, 64)")
typical("DynamicPhaseTrackerBridge.forward", FRAME, "b = core.DynamicPhaseTrackerBridge(4, 16, 64)",
        "b.forward(det20, det20b, seed)")
typical("py_adversarial_evaluate_phase_tracker", "4 sequences of 20 frames of 20 objects", "b = core.PhaseTrackerBridge(4)",
        "core.py_adversarial_evaluate_phase_tracker(b, 0.1, n_sequences=4, n_objects=20, n_frames=20)")
typical("py_adversarial_evaluate_slot_attention", "4 sequences of 20 frames of 20 objects",
        "b = core.TemporalSlotAttentionMOTBridge(4)",
        "core.py_adversarial_evaluate_slot_attention(b, 0.1, n_sequences=4, n_objects=20, n_frames=20)")
typical("train_phase_tracker", "one epoch, 50 + 10 sequences of 20 frames of 4 objects", "",
        "core.train_phase_tracker(4, max_epochs=1)")

assert not set(CASES) - set(TYPICAL), f"cases without a typical size: {sorted(set(CASES) - set(TYPICAL))}"
assert all(n in CASES or "(" in n for n in TYPICAL), f"typical cases of no callable: {sorted(set(TYPICAL) - set(CASES))}"

# ---------------------------------------------------------------- workloads

WORKLOADS = """
import numpy as np
from scipy.optimize import linear_sum_assignment
import velk._velk_core as core
from bench_phase5 import NumpyAccumulator, assert_same_counts


def mot_frames(k, frames=500, seed=0):
    g = np.random.default_rng(seed)
    out = []
    for f in range(frames):
        objs = list(range(k))
        hyps = [int(h) for h in 1000 + g.permutation(k + k // 4)[:k]]
        d = g.uniform(0, 1, (k, k))
        d[d > 0.6] = np.nan
        out.append((f, objs, hyps, d))
    return out


def mot(frames, form):
    if form == "lists":
        frames = [(f, o, h, d.tolist()) for f, o, h, d in frames]
    elif form == "arrays":
        frames = [(f, np.array(o), np.array(h), d) for f, o, h, d in frames]
    def run():
        acc = core.MotAccumulator()
        for f in frames:
            acc.update(*f)
        return acc.summary()
    return run


def numpy_mot(frames):
    def run():
        acc = NumpyAccumulator()
        for f in frames:
            acc.update(*f)
        return acc
    return run


def history(n, k, ids, seed=1):
    g = np.random.default_rng(seed)
    return g.integers(-1, ids, (n, k)).tolist()


W = {}
for k in (20, 50):
    frames = mot_frames(k)
    assert_same_counts(mot(frames, "lists")(), numpy_mot(frames)())
    W[f"MOT evaluation, 500 frames of {k} x {k}, lists"] = mot(frames, "lists")
    W[f"MOT evaluation, 500 frames of {k} x {k}, arrays"] = mot(frames, "arrays")
    W[f"MOT evaluation, 500 frames of {k} x {k}, NumPy peer"] = numpy_mot(frames)
h = history(5000, 10, 10)
W["identity_switches, 5000 x 10 history"] = lambda: core.identity_switches(h, 10)
W["track_fragmentation_rate, 5000 x 10 history"] = lambda: core.track_fragmentation_rate(h, 10)
W["mostly_tracked_lost, 5000 x 10 history"] = lambda: core.mostly_tracked_lost(h, 10)
W["py_compute_full_temporal_metrics, 5000 x 10 history"] = lambda: core.py_compute_full_temporal_metrics(h, 10)
h2 = history(500, 200, 200)
W["py_compute_full_temporal_metrics, 500 x 200 history"] = lambda: core.py_compute_full_temporal_metrics(h2, 200)
"""


WORKLOAD_NAMES = [f"MOT evaluation, 500 frames of {k} x {k}, {form}" for k in (20, 50)
                  for form in ("lists", "arrays", "NumPy peer")] + [
    "identity_switches, 5000 x 10 history", "track_fragmentation_rate, 5000 x 10 history",
    "mostly_tracked_lost, 5000 x 10 history", "py_compute_full_temporal_metrics, 5000 x 10 history",
    "py_compute_full_temporal_metrics, 500 x 200 history"]

SMALLEST, TYPICAL_SIZE, WORKLOAD = "smallest", "typical", "workload"


# ---------------------------------------------------------------- the child

def worker():
    """Serves timing requests on stdin: one JSON line in, one out. The first line names the cases
    ([size, name] pairs); the answer lists those this build cannot run."""
    import timeit
    sys.path.insert(0, HERE)
    selected = json.loads(sys.stdin.readline())
    shared = {SMALLEST: {}, TYPICAL_SIZE: {}}
    exec(COMMON, shared[SMALLEST])
    if any(size == TYPICAL_SIZE for size, _ in selected):
        exec(TYPICAL_COMMON, shared[TYPICAL_SIZE])
    timers, missing = {}, {}
    for size, name in selected:
        if size == WORKLOAD:
            continue
        setup, stmt = CASES[name] if size == SMALLEST else TYPICAL[name][1:]
        ns = dict(shared[size])
        try:
            exec(setup, ns)
            timer = timeit.Timer(stmt, globals=ns)
            timer.timeit(1)
            timers[size, name] = timer
        except Exception as e:  # a callable or input form the baseline lacks
            missing[f"{size} {name}"] = f"{type(e).__name__}: {e}"[:200]
    if any(size == WORKLOAD for size, _ in selected):
        ns = {}
        exec(WORKLOADS, ns)
        for name, fn in ns["W"].items():
            fn()
            timers[WORKLOAD, name] = timeit.Timer(fn)
    print(json.dumps({"missing": missing}), flush=True)
    for line in sys.stdin:
        size, name, number = json.loads(line)
        timer = timers.get((size, name))
        if timer is None:
            print("null", flush=True)
            continue
        print(json.dumps(timer.timeit(number) / number), flush=True)


class Child:
    """One build's timing process, pinned to `cpu` with every pool sized to one thread."""

    def __init__(self, pythonpath, cpu, selected):
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
        if pythonpath is not None:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [pythonpath, env.get("PYTHONPATH")]))
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", str(cpu)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.proc.stdin.write(json.dumps(selected) + "\n")
        self.proc.stdin.flush()
        self.missing = json.loads(self.proc.stdout.readline())["missing"]

    def time(self, size, name, number):
        self.proc.stdin.write(json.dumps([size, name, number]) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# ---------------------------------------------------------------- the parent

def fmt(t):
    if t is None:
        return "       n/a"
    return f"{t * 1e6:8.2f} µs" if t < 1e-3 else f"{t * 1e3:8.2f} ms"


def quartiles(xs):
    xs = sorted(xs)
    if len(xs) < 2:
        return xs[0], xs[0], xs[0]
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q[0], q[1], q[2]


class Figures:
    """The times of one case on each build, round by round."""

    def __init__(self, builds):
        self.times = {b: [] for b in builds}

    def best(self, b):
        ts = self.times.get(b)
        return min(ts) if ts else None

    def median(self, b):
        ts = self.times.get(b)
        return statistics.median(ts) if ts else None

    def ratio(self, stat):
        """current / baseline of the statistic (min or median), None without both."""
        if "baseline" not in self.times:
            return None
        c, b = (stat(self.times[x]) if self.times[x] else None for x in ("current", "baseline"))
        return c / b if c and b else None

    def round_ratios(self):
        return [c / b for c, b in zip(self.times["current"], self.times.get("baseline", [])) if c and b]


def compare(builds, size, cases, rounds, batch):
    """Times of each case on each build, `rounds` rounds in which the builds are asked in turn (the
    order alternating from round to round), so both see the same machine load. A round runs a batch
    of calls lasting about `batch` seconds, sized by a first call on the current build (the same
    batch for both builds)."""
    cur = builds["current"]
    figs = {n: Figures(builds) for n in cases}
    numbers = {}
    for n in cases:
        t = cur.time(size, n, 1)
        numbers[n] = max(1, int(batch / max(t or batch, 1e-9)))
    for r in range(rounds):
        order = list(builds) if r % 2 == 0 else list(reversed(builds))
        for n in cases:
            for b in order:
                t = builds[b].time(size, n, numbers[n])
                if t is not None:
                    figs[n].times[b].append(t)
    return figs


def line(name, f, width, stat):
    out = f"{name:{width}s} {fmt(stat(f, 'current'))}"
    if "baseline" in f.times:
        out += f"   baseline {fmt(stat(f, 'baseline'))}"
        r = f.ratio(min if stat is Figures.best else statistics.median)
        if r is not None:
            out += f"   ratio {r:5.2f}"
    return out


# How each size is timed: (heading, rounds, batch seconds, statistic, rounds when re-measured).
PLANS = {
    SMALLEST: ("calls at their smallest input, one core, best of 15 batches of about 2 ms", 15, 0.002, min, 41),
    TYPICAL_SIZE: ("calls at a typical size, one core, median of 7 rounds of about 20 ms (a longer call: one call)",
                   7, 0.02, statistics.median, 21),
}


def sweep(builds, size, names, width=64):
    """Times the cases of one size, prints them, their worst ratios and every case 5 % or more
    slower, and re-measures each such case on its own."""
    heading, rounds, batch, stat, again = PLANS[size]
    print(f"\n== {len(names)} {heading}", flush=True)
    figs = compare(builds, size, names, rounds, batch)
    by = Figures.best if stat is min else Figures.median
    shown = {n: f"{n}  [{TYPICAL[n][0]}]" if size == TYPICAL_SIZE else n for n in names}
    width = max(width, *(len(s) for s in shown.values()))
    for n in names:
        print(line(shown[n], figs[n], width, by), flush=True)
    if "baseline" not in builds:
        return []
    ratios = sorted(((f.ratio(stat), n) for n, f in figs.items() if f.ratio(stat)), reverse=True)
    stat_name = "best" if stat is min else "median"
    print(f"\n{size}: the 10 slowest of {len(ratios)} (current / baseline, {stat_name}): "
          + ", ".join(f"{n} {r:.2f}" for r, n in ratios[:10]))
    slow = [n for r, n in ratios if r >= 1.05]
    print(f"{size}: {len(slow)} calls at 1.05 or more" + (": " + ", ".join(f"{n} {figs[n].ratio(stat):.2f}" for n in slow)
                                                          if slow else ""), flush=True)
    results = []
    if slow:
        print(f"\n{size}: re-measured on their own, {again} rounds alternating (fewer for a call of seconds) "
              f"(ratio of medians, of bests, and the quartiles of the round-by-round ratios):")
        for n in slow:
            # a call of seconds gets fewer rounds: about half a minute a build, 7 rounds at least
            rounds_n = max(rounds, min(again, int(30 / max(figs[n].median("current"), batch))))
            f = compare(builds, size, [n], rounds_n, batch)[n]
            q1, q2, q3 = quartiles(f.round_ratios())
            rm, rb = f.ratio(statistics.median), f.ratio(min)
            where = f"  [{TYPICAL[n][0]}]" if size == TYPICAL_SIZE else ""
            print(f"  {n}{where}: median {rm:.2f}, best {rb:.2f}, {len(f.round_ratios())} rounds {q1:.2f}-{q3:.2f} "
                  f"(current {fmt(f.median('current')).strip()}, baseline {fmt(f.median('baseline')).strip()})",
                  flush=True)
            results.append((n, rm, rb, q1, q3))
        still = [r for r in results if min(r[1], r[2]) >= 1.05]
        print(f"{size}: {len(still)} of {len(slow)} stay at 1.05 or more (median and best)"
              + (": " + ", ".join(f"{n} {rm:.2f}" for n, rm, *_ in still) if still else ""), flush=True)
    return results


def main():
    args = sys.argv[1:]
    baseline = os.environ.get("VELK_BASELINE")
    size = "both"
    for opt in ("--baseline", "--size"):
        if opt in args:
            i = args.index(opt)
            if opt == "--baseline":
                baseline = args[i + 1]
            else:
                size = args[i + 1]
            del args[i:i + 2]
    if size not in ("smallest", "typical", "both") or any(a.startswith("--") for a in args):
        raise SystemExit(__doc__.split("\n\n")[1].split("\n  DIR")[0])
    pick = lambda names: [n for n in names if not args or any(n.startswith(a) for a in args)]
    sizes = [SMALLEST, TYPICAL_SIZE] if size == "both" else [size]
    chosen = {SMALLEST: pick(CASES) if SMALLEST in sizes else [],
              TYPICAL_SIZE: [n for n in pick(TYPICAL) if TYPICAL[n][1] is not None] if TYPICAL_SIZE in sizes else [],
              WORKLOAD: pick(WORKLOAD_NAMES) if SMALLEST in sizes else []}
    selected = [[s, n] for s, names in chosen.items() for n in names]
    cpu = max(os.sched_getaffinity(0))
    start = time.perf_counter()
    builds = {"current": Child(None, cpu, selected)}
    if baseline:
        builds["baseline"] = Child(os.path.abspath(baseline), cpu, selected)
    else:
        print("no baseline build given (--baseline DIR or VELK_BASELINE): current figures only")
    for name, why in builds["current"].missing.items():
        print(f"current build cannot run {name}: {why}")
    if baseline:
        for name, why in builds["baseline"].missing.items():
            if name not in builds["current"].missing:
                print(f"baseline cannot run {name} (current time alone): {why.splitlines()[0][:100]}")
    print(f"one core (cpu {cpu}) for both builds; setup took {time.perf_counter() - start:.0f} s", flush=True)
    missing = set(builds["current"].missing)

    for s in sizes:
        names = [n for n in chosen[s] if f"{s} {n}" not in missing]
        if s == TYPICAL_SIZE:
            same = [n for n in pick(TYPICAL) if TYPICAL[n][1] is None]
            print(f"\n{len(same)} callables have no typical size of their own; their smallest case stands for them: "
                  + ", ".join(f"{n} ({TYPICAL[n][0].split(' (')[0]})" for n in same))
        if names:
            sweep(builds, s, names)

    if chosen[WORKLOAD]:
        print("\n== MOT evaluation and temporal metrics, one core, best of 7", flush=True)
        wt = compare(builds, WORKLOAD, chosen[WORKLOAD], 7, 0.0)
        for n in chosen[WORKLOAD]:
            print(line(n, wt[n], 56, Figures.best), flush=True)
        for k in (20, 50):
            peer = wt.get(f"MOT evaluation, 500 frames of {k} x {k}, NumPy peer")
            for form in ("lists", "arrays"):
                ours = wt.get(f"MOT evaluation, 500 frames of {k} x {k}, {form}")
                if peer and ours:
                    print(f"MOT evaluation {k} x {k} from {form}: NumPy peer / velk "
                          f"{peer.best('current') / ours.best('current'):.2f}")
    for b in builds.values():
        b.close()
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        os.sched_setaffinity(0, {int(sys.argv[2])})
        worker()
    else:
        main()
