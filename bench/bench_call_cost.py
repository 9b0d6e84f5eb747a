"""The fixed cost of a call: every public callable of the module at its smallest input, MOT
evaluation from lists and from arrays, and the temporal metrics on long histories, against a
baseline build of the module (an earlier release) when one is given.

Run: PYTHONPATH=build/test/python .venv/bin/python bench/bench_call_cost.py [--baseline DIR] [CASE ...]
  DIR (or the environment variable VELK_BASELINE) is the directory that holds the baseline's
  `velk` package, e.g. the build/test/python of an earlier checkout built with `make build-tests`.
  The current build is the `velk` this interpreter imports. Without a baseline (as `make bench`
  runs it) the script prints the current figures alone. CASE selects cases by name prefix.

Each build runs in a child process of its own, both pinned to the same single core (velk's pool,
NumPy's and SciPy's sized to it); the parent asks the two children in turn, case by case and round
by round, so both see the same machine load. A tiny call is timed in batches of about 2 ms (the
same batch for both builds, the garbage collector off), and the figure is the best batch of 15
rounds; a workload (MOT evaluation, temporal metrics) is timed whole, best of 7 rounds. A ratio is
current time / baseline time: above 1, the current build is slower. The sweep ends with the worst
ratios and every case 5 % or more slower. A callable the baseline lacks shows its current time
alone; a class that Python cannot construct is timed through one of its getters, a backward
context (…Ctx) through its backward call, and a call whose smallest input is refused (a missing
model file) through its refusal.

MOT evaluation feeds 500 frames of k x k (k = 20, 50) to a fresh MotAccumulator and takes its
summary, the frame's ids and distances given as Python lists (the common case) or as NumPy
arrays; bench_phase5's NumPy accumulator on SciPy's linear_sum_assignment counts the same events
as a peer (checked), printed beside as peer time / current time."""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Objects shared by the cases of the sweep: the smallest of each kind.
COMMON = """
import os, json, tempfile
import numpy as np
import velk._velk_core as core
g = np.random.default_rng(0)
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


# ---------------------------------------------------------------- the child

def worker(selected):
    """Serves timing requests on stdin: one JSON line in, one out."""
    import timeit
    sys.path.insert(0, HERE)
    shared = {}
    exec(COMMON, shared)
    timers, missing = {}, {}
    for name in selected:
        setup, stmt = CASES[name]
        ns = dict(shared)
        try:
            exec(setup, ns)
            timer = timeit.Timer(stmt, globals=ns)
            timer.timeit(1)
            timers[name] = timer
        except Exception as e:  # a callable or input form the baseline lacks
            missing[name] = f"{type(e).__name__}: {e}"[:200]
    ns = {}
    exec(WORKLOADS, ns)
    for name, fn in ns["W"].items():
        fn()
        timers[name] = timeit.Timer(fn)
    print(json.dumps({"missing": missing}), flush=True)
    for line in sys.stdin:
        name, number = json.loads(line)
        timer = timers.get(name)
        if timer is None:
            print("null", flush=True)
            continue
        print(json.dumps(timer.timeit(number) / number), flush=True)


class Child:
    def __init__(self, pythonpath, cpu, selected):
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
        if pythonpath is not None:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [pythonpath, env.get("PYTHONPATH")]))
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", str(cpu), *selected],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.missing = json.loads(self.proc.stdout.readline())["missing"]

    def time(self, name, number):
        self.proc.stdin.write(json.dumps([name, number]) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def fmt(t):
    if t is None:
        return "       n/a"
    return f"{t * 1e6:8.2f} µs" if t < 1e-3 else f"{t * 1e3:8.2f} ms"


def main():
    args = sys.argv[1:]
    baseline = os.environ.get("VELK_BASELINE")
    if "--baseline" in args:
        i = args.index("--baseline")
        baseline = args[i + 1]
        del args[i:i + 2]
    names = [n for n in CASES if not args or any(n.startswith(a) for a in args)]
    cpu = max(os.sched_getaffinity(0))
    builds = {"current": Child(None, cpu, names)}
    if baseline:
        builds["baseline"] = Child(os.path.abspath(baseline), cpu, names)
    else:
        print("no baseline build given (--baseline DIR or VELK_BASELINE): current figures only")
    for name, why in builds["current"].missing.items():
        print(f"current build cannot run {name}: {why}")
    cur = builds["current"]

    def compare(cases, rounds, batch):
        """Best time of each case on each build, the builds asked in turn."""
        best = {n: {b: None for b in builds} for n in cases}
        numbers = {}
        for n in cases:
            t = cur.time(n, 1)
            numbers[n] = max(1, int(batch / max(t or batch, 1e-9)))
        for r in range(rounds):
            order = list(builds) if r % 2 == 0 else list(reversed(builds))
            for n in cases:
                for b in order:
                    t = builds[b].time(n, numbers[n])
                    if t is not None and (best[n][b] is None or t < best[n][b]):
                        best[n][b] = t
        return best

    def line(name, t, width):
        out = f"{name:{width}s} {fmt(t['current'])}"
        if "baseline" in t:
            out += f"   baseline {fmt(t['baseline'])}"
            if t["baseline"] and t["current"]:
                out += f"   ratio {t['current'] / t['baseline']:5.2f}"
        return out

    sweep = [n for n in names if n not in cur.missing]
    print(f"\n== {len(sweep)} calls at their smallest input, one core, best of 15 batches of about 2 ms")
    times = compare(sweep, 15, 0.002)
    for n in sweep:
        print(line(n, times[n], 56), flush=True)
    if baseline:
        ratios = sorted(((t["current"] / t["baseline"], n) for n, t in times.items() if t["baseline"] and t["current"]),
                        reverse=True)
        print(f"\nworst 10 of {len(ratios)}: " + ", ".join(f"{n} {r:.2f}" for r, n in ratios[:10]))
        slow = [f"{n} {r:.2f}" for r, n in ratios if r >= 1.05]
        print(f"{len(slow)} calls 5 % or more slower than the baseline" + (": " + ", ".join(slow) if slow else ""))

    print("\n== MOT evaluation and temporal metrics, one core, best of 7")
    wt = compare(WORKLOAD_NAMES, 7, 0.0)
    for n in WORKLOAD_NAMES:
        print(line(n, wt[n], 56), flush=True)
    for k in (20, 50):
        peer = wt[f"MOT evaluation, 500 frames of {k} x {k}, NumPy peer"]["current"]
        for form in ("lists", "arrays"):
            ours = wt[f"MOT evaluation, 500 frames of {k} x {k}, {form}"]["current"]
            print(f"MOT evaluation {k} x {k} from {form}: NumPy peer / velk {peer / ours:.2f}")
    for b in builds.values():
        b.close()


WORKLOAD_NAMES = [f"MOT evaluation, 500 frames of {k} x {k}, {form}" for k in (20, 50)
                  for form in ("lists", "arrays", "NumPy peer")] + [
    "identity_switches, 5000 x 10 history", "track_fragmentation_rate, 5000 x 10 history",
    "mostly_tracked_lost, 5000 x 10 history", "py_compute_full_temporal_metrics, 5000 x 10 history",
    "py_compute_full_temporal_metrics, 500 x 200 history"]


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        os.sched_setaffinity(0, {int(sys.argv[2])})
        worker(sys.argv[3:])
    else:
        main()
