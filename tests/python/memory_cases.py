"""One moderate call for every memory check reachable from Python, and the child-process side of
measuring them (test_memory_estimates.py runs `python memory_cases.py peak NAME`, then
`python memory_cases.py requests NAME PHYSICAL`, each in a child with the test-only
physical-memory library preloaded).

A case is `prepare(size)`: it builds the inputs (objects, arrays, a forward pass whose context the
call uses) and returns the call to measure. Each child runs the case once at a small size (so that
one-time costs such as worker threads do not count) and prepares it at its moderate size; then
- the first measures the call's peak resident memory: VmHWM after the call less VmRSS before it,
  with the high-water mark reset just before;
- the second reads what the call's memory checks ask for. The process reads the machine's
  physical memory once, so the child pretends PHYSICAL bytes of it from its start (the parent
  chooses 256 times the peak: every request a check may rightly make fits, and a request is
  measured against what is available from a 1024th of it on). With the available memory (no
  cgroup) set to one page, the first such check refuses and its MemoryError says how many bytes
  it asked for; the available memory is then set to exactly that much and the call repeated, so
  the next larger check refuses, and so on until the call runs. The largest request is the
  call's estimate of its peak.
Each prints its part as JSON."""
import ctypes
import gc
import json
import os
import re
import sys

import numpy as np

import velk._velk_core as core

SIZE = r"(\d+) bytes(?: \([\d.]+ [KMGTPE]iB\))?"
REFUSAL = re.compile(rf"^cannot allocate {SIZE}: this machine has {SIZE} available of {SIZE} of physical memory$")

_rng = np.random.default_rng(0)


def rand(*shape, scale=1.0):
    return _rng.random(shape) * scale


def backward(ctx, *grads):
    return lambda: ctx.backward(*grads)


def fill_block_cache():
    """Fills the calling thread's cache of freed tensor blocks (256 MiB), so that the blocks of a
    forward call made next go back to the system: a backward call that recomputes the forward pass
    would otherwise reuse them, already resident, and its measured peak would miss them. Blocks
    of about halving sizes (2**k + 1 values, a size the measured calls do not ask for) fill
    whatever room is left until less than the smallest cached block remains; each is imported by
    a call that then refuses its shape."""
    values = np.ones((1 << 24) + 1)
    layer = core.OscillatoryAttentionBridge(2, 1)
    for k in range(24, 12, -1):
        try:
            layer.forward(values[:(1 << k) + 1].reshape(1, 1, -1), None, None)
        except ValueError:
            pass


def recomputed(make_forward, *grads):
    """The backward call of a context whose forward call runs (via make_forward) after the block
    cache is filled."""
    fill_block_cache()
    ctx = make_forward()
    return backward(ctx, *grads)


# ---------------------------------------------------------------- the cases


def resonance_backward(size):
    b_rows, n, d, steps = size
    bridge = core.ResonanceLayerBridge(n, d, n_steps=steps)
    _, ctx = bridge.forward(rand(b_rows, d), bridge.parameter_values())
    return backward(ctx, np.ones((b_rows, n)))


def hierarchical_backward(rows):
    bridge = core.HierarchicalResonanceLayerBridge()
    _, _, ctx = bridge.forward(rand(rows, bridge.n_dims))
    g = np.ones((rows, bridge.n_total))
    return backward(ctx, g, g)


def pair_backward(make, size, *extra):
    rows, n = size[:2]
    _, ctx = make(size).forward(rand(rows, n, scale=6.0), rand(rows, n), *extra)
    return backward(ctx, np.ones((rows, n)))


def model_backward(size):
    rows, n, d, layers, steps = size
    _, ctx = core.DERIroModelBridge(n, d, 10, layers, steps).forward(rand(rows, d))
    return backward(ctx, np.ones((rows, 10)))


def attention_backward(size):
    b, s, d, h = size
    bridge, x = core.OscillatoryAttentionBridge(d, h), rand(b, s, d)
    return recomputed(lambda: bridge.forward(x, None, None)[1], np.ones((b, s, d)))


def attention_forward(size):
    b, s, d, h = size
    bridge, x = core.OscillatoryAttentionBridge(d, h), rand(b, s, d)
    return lambda: bridge.forward(x, None, None)


def hybrid(size):
    rows, n_input, d, steps = size
    return core.HybridDERIroV2Bridge(n_input, 10, d_model=d, n_discrete_steps=steps), rand(rows, n_input)


def hybrid_backward(size):
    bridge, x = hybrid(size)
    return recomputed(lambda: bridge.forward(x)[1], np.ones((size[0], 10)))


def hybrid_forward(size):
    bridge, x = hybrid(size)
    return lambda: bridge.forward(x)


def band_layer(size):
    rows, n_dims, steps = size
    bridge = core.DiscreteDeltaThetaGammaLayerBridge(n_dims=n_dims, n_steps=steps)
    return bridge, rand(rows, n_dims), bridge.parameter_values()


def band_layer_backward(size):
    bridge, x, w = band_layer(size)
    return recomputed(lambda: bridge.forward(x, w)[1], np.ones((size[0], bridge.n_total)))


def band_layer_forward(size):
    bridge, x, w = band_layer(size)
    return lambda: bridge.forward(x, w)


def slot_backward(size):
    rows, n, slots, d = size
    _, ctx = core.SlotAttentionModuleBridge(slots, d, d).forward(rand(rows, n, d), core.Seed(0, 0))
    return backward(ctx, np.ones((rows, slots, d)))


def slot_forward(size):
    rows, n, slots, d = size
    bridge, x = core.SlotAttentionModuleBridge(slots, d, d), rand(rows, n, d)
    return lambda: bridge.forward(x, core.Seed(0, 0))


def tracker_frame_backward(size):
    n, d = size
    _, ctx = core.TemporalSlotAttentionMOTBridge(d, slot_dim=d).process_frame(rand(n, d), core.Seed(0, 0))
    return backward(ctx, np.ones((1, 8, d)))


def frame(cls):
    def prepare(size):
        n, d = size
        bridge, x = getattr(core, cls)(d, slot_dim=d), rand(n, d)
        return lambda: bridge.process_frame(x, core.Seed(0, 0))
    return prepare


def slot_similarity(backward_pass):
    def prepare(size):
        k, d = size
        bridge, a, b = core.SlotAttentionNoGRUBridge(4, slot_dim=d), rand(1, k, d), rand(1, k, d)
        if not backward_pass:
            return lambda: bridge.slot_similarity(a, b)
        _, ctx = bridge.slot_similarity(a, b)
        return backward(ctx, np.ones((k, k)))
    return prepare


def phase_tracker(cls, steps=5):
    return getattr(core, cls)(4, n_delta=4, n_theta=8, n_gamma=16, n_discrete_steps=steps)


def tracker_encode(backward_pass):
    def prepare(size):
        rows, d = size
        bridge, x = core.PhaseTrackerBridge(d), rand(rows, d)
        if not backward_pass:
            return lambda: bridge.encode(x)
        _, _, ctx = bridge.encode(x)
        g = np.ones((rows, 28))
        return backward(ctx, g, g)
    return prepare


def tracker_evolve_backward(cls):
    def prepare(size):
        rows, steps = size
        _, _, ctx = phase_tracker(cls, steps).evolve(rand(rows, 28, scale=6.0), rand(rows, 28))
        g = np.ones((rows, 28))
        return backward(ctx, g, g)
    return prepare


def tracker_similarity(backward_pass):
    def prepare(size):
        na, nb, k = size
        bridge, a, b = phase_tracker("PhaseTrackerBridge"), rand(na, k, scale=6.0), rand(nb, k, scale=6.0)
        if not backward_pass:
            return lambda: bridge.phase_similarity(a, b)
        _, ctx = bridge.phase_similarity(a, b)
        return backward(ctx, np.ones((na, nb)))
    return prepare


def static_track_sequence(rows):
    bridge, frames = phase_tracker("PhaseTrackerStaticBridge"), [rand(rows, 4) for _ in range(2)]
    return lambda: bridge.track_sequence(frames)


def mot_summary(n):
    # A chain of n objects each seen with two neighbouring hypotheses: one block of pairs.
    acc = core.MotAccumulator()
    for f in range(n):
        acc.update(f, [f], [f, f + 1], [[0.1, 0.2]])
    return acc.summary


def mot_update(n):
    # A gated frame: each object close to its own hypothesis.
    acc, d = core.MotAccumulator(), np.full((n, n), np.nan)
    d[np.arange(n), np.arange(n)] = 0.1
    return lambda: acc.update(0, list(range(n)), list(range(n)), d)


def allocator_sweep(steps):
    bridge = core.AdaptiveOscillatorAllocatorBridge(10, 100)
    return lambda: bridge.sweep_complexity(steps)


def weight_init_projection(size):
    init, p = core.OscillatoryWeightInitBridge(), np.zeros(size)
    return lambda: init.matrix(p, False, 1.0, 1.0, 0, 0)


def oscillo_run(size):
    n, steps = size
    args = (n, 1.0, "mean_field", 0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, "euler", 0, steps, 0.01, True, 1)
    return lambda: core.oscillo_compat_run(*args)


def oscillo_coupled(mode):
    def prepare(size):
        n, k_or_sparsity = size
        k, sparsity = (k_or_sparsity, 0.0) if mode == "sparse_knn" else (0, k_or_sparsity)
        args = (n, 1.0, mode, k, sparsity, 1.0, 1.0, 0.0, 0.0, 0.0, "euler", 0, 1, 0.01, False, 1)
        return lambda: core.oscillo_compat_run(*args)
    return prepare


def adversarial_evaluation(size):
    objects, d, frames = size
    bridge = core.PhaseTrackerBridge(d)
    return lambda: core.py_adversarial_evaluate_phase_tracker(bridge, 0.1, n_sequences=2, n_objects=objects,
                                                              n_frames=frames, detection_dim=d)


def train_phase_tracker(size):
    d, sequences = size
    return lambda: core.train_phase_tracker(d, det_dim=d, n_frames=10, train_seqs=sequences, val_seqs=sequences,
                                            max_epochs=1)


def spectrum(n):
    amplitude, phase = rand(n), rand(n, scale=6.0)
    return lambda: core.power_spectral_density(amplitude, phase)


def coherence_matrix(n):
    phase = rand(n, scale=6.0)
    return lambda: core.phase_coherence_matrix(phase)


def coupling_matrix(n):
    topology = core.Topology.all_to_all()
    return lambda: topology.build_matrix(n, 1.0)


def cp_decomposition(size):
    shape, rank = size
    bridge, x = core.CPDecompositionBridge(list(shape), rank, max_iter=2, tol=1e9), rand(*shape)
    return lambda: bridge.decompose(x)


def tucker_decomposition(size):
    shape, rank = size
    bridge, x = core.PolyadicTensorBridge(list(shape), rank), rand(*shape)
    return lambda: bridge.decompose(x)


def polyfit(size):
    n, degree = size
    x, y = list(rand(n)), list(rand(n))
    return lambda: core.y4q1_polyfit(x, y, degree)


def kuramoto(n):
    return core.KuramotoOscillator(n, 1.0, 0.1, 0.0, core.CouplingMode.mean_field())


def trajectory(steps):
    model, state = kuramoto(8), core.OscillatorState.create_random(8, (0.5, 1.5), core.Seed(0, 1))
    return lambda: core.EulerIntegrator().integrate_fixed(model, state, steps, 0.01, True)


def adaptive_trajectory(t_span):
    model, state = kuramoto(8), core.OscillatorState.create_random(8, (0.5, 1.5), core.Seed(0, 1))
    return lambda: core.RK45Integrator(rtol=1e-10, atol=1e-10, max_steps=10**7).integrate_adaptive(model, state, t_span, 0.01, True)


def adaptive_trajectory_copy(t_span):
    model, state = kuramoto(8), core.OscillatorState.create_random(8, (0.5, 1.5), core.Seed(0, 1))
    result = core.RK45Integrator(rtol=1e-10, atol=1e-10, max_steps=10**7).integrate_adaptive(model, state, t_span, 0.01, True)
    return lambda: result.trajectory


def phase_knn_index(size):
    n, k = size
    state = core.OscillatorState.create_random(n, (0.5, 1.5), core.Seed(0, 1))
    return lambda: state.phase_knn_index(k)


def phase_knn(size):
    n, k = size
    phase = rand(n, scale=6.0)
    return lambda: core.build_phase_knn(phase, k)


def dlpack_import(n):
    x = rand(n)
    return lambda: core.dlpack_round_trip(x)


def exponential_step(size):
    n, stiff = size
    model, state = kuramoto(n), core.OscillatorState.create_random(n, (0.5, 1.5), core.Seed(0, 1))
    integrator = core.ExponentialIntegrator(3 * n, max_direct_dim=10**6, stiff_mode=stiff)
    return lambda: integrator.step(model, state, 0.01)


def sparse_model(size):
    n, k = size
    state = core.OscillatorState.create_random(n, (0.5, 1.5), core.Seed(0, 1))
    return lambda: core.KuramotoOscillator(n, 1.0, 0.1, 0.0, core.CouplingMode.sparse_knn(k)).compute_derivatives(state)


def band_state(n):
    network = core.BandNetwork([n // 2, n - n // 2], [core.BandParams(1.0, 0.1)] * 2, [])
    return lambda: core.create_band_state_py(network, [(1.0, 2.0), (3.0, 4.0)], core.Seed(0, 1))


def iou_matrix(size):
    n_objects, n_hypotheses = size
    boxes = [tuple(b) for b in rand(max(n_objects, n_hypotheses), 4, scale=10.0).tolist()]
    return lambda: core.iou_distance_matrix(boxes[:n_objects], boxes[:n_hypotheses])


def rate_converter(mode, backward_pass):
    def prepare(size):
        rows, n = size
        bridge, phase, amplitude = core.PhaseToRateConverterBridge(n, mode=mode), rand(rows, n, scale=6.0), rand(rows, n)
        if not backward_pass:
            return lambda: bridge.forward(phase, amplitude)
        return recomputed(lambda: bridge.forward(phase, amplitude)[1], np.ones((rows, n)))
    return prepare


def phasor_blend(n):
    blender, fresh, old = core.ComplexPhasorBlender(0.5), rand(n, scale=6.0), rand(n, scale=6.0)
    return lambda: blender.blend(fresh, old)


def propagate(n):
    propagator, phases, amplitudes = core.TemporalPropagator(0.5), rand(n, scale=6.0), rand(n)
    propagator.propagate_init(phases, amplitudes)
    return lambda: propagator.propagate(phases, amplitudes)


def bridge_forward(make, *shapes, extra=()):
    """The forward call of the bridge that make(size) builds, on inputs of the given shapes (each
    a function of the size)."""
    def prepare(size):
        bridge, inputs = make(size), [rand(*shape(size), scale=6.0) for shape in shapes]
        return lambda: bridge.forward(*inputs, *(e(size) for e in extra))
    return prepare


def rows_by_n(size):
    return size[:2]


def autoencoder_call(cls, method):
    def prepare(size):
        rows, n_input, n_middle, hidden = size
        bridge, x = getattr(core, cls)(n_input, n_middle, hidden=hidden), rand(rows, n_input)
        return lambda: getattr(bridge, method)(x)
    return prepare


def checkpoint(make, load):
    """state_dict of the bridge `make(size)` builds, or (load) load_state_dict of its own bytes."""
    def prepare(size):
        bridge = make(size)
        if not load:
            return bridge.state_dict
        data = bridge.state_dict()
        return lambda: bridge.load_state_dict(data)
    return prepare


def optimizer_state(load):
    """state_dict of a Scalr optimizer whose histories hold `size` values each, or (load)
    load_state_dict of that state."""
    def prepare(size):
        opt = core.ScalrBridge()
        state = json.loads(opt.state_dict())
        history = "[" + ",".join(map(repr, rand(size).tolist())) + "]"
        state["order_history"] = state["lr_history"] = "@"
        text = json.dumps(state).replace('"@"', history)
        opt.load_state_dict(text)
        if not load:
            return opt.state_dict
        return lambda: opt.load_state_dict(text)
    return prepare


def new(cls, **fixed):
    def prepare(size):
        return lambda: getattr(core, cls)(*size, **fixed)
    return prepare


def call(fn, **fixed):
    def prepare(size):
        return lambda: getattr(core, fn)(*size, **fixed)
    return prepare


# name: (prepare, moderate size, warm-up size)
CASES = {
    "ResonanceLayerCtx.backward": (resonance_backward, (256, 256, 64, 10), (2, 4, 3, 2)),
    "ResonanceLayerBridge": (new("ResonanceLayerBridge"), (2000, 2000), (2, 2)),
    "HierarchicalResonanceLayerCtx.backward": (hierarchical_backward, 150, 4),
    "HierarchicalResonanceLayerBridge": (new("HierarchicalResonanceLayerBridge", n_dims=100000), (8, 16, 64), (1, 1, 1)),
    "DiscreteDeltaThetaGammaBridge": (new("DiscreteDeltaThetaGammaBridge"), (8, 16, 3000), (1, 1, 1)),
    "DiscreteDeltaThetaGammaLayerBridge": (new("DiscreteDeltaThetaGammaLayerBridge", n_dims=5000), (8, 16, 1000), (1, 1, 1)),
    "DentateGyrusConverterCtx.backward": (
        lambda s: pair_backward(lambda s: core.DentateGyrusConverterBridge(s[1]), s, s[2]), (64, 64, 2000), (2, 4, 3)),
    "DGLayerCtx.backward": (
        lambda s: pair_backward(lambda s: core.DGLayerBridge(s[1], n_integration_steps=s[2]), s), (1000, 1000, 10), (2, 4, 3)),
    "FeedforwardInhibitionCtx.backward": (
        lambda s: pair_backward(lambda s: core.FeedforwardInhibitionBridge(), s), (1000, 1000), (2, 4)),
    "OscillatoryWeightInitBridge.matrix": (weight_init_projection, (2000, 2000), (2, 2)),
    "DERIroModelCtx.backward": (model_backward, (256, 128, 256, 4, 10), (2, 4, 8, 1, 2)),
    "DERIroModelBridge": (new("DERIroModelBridge", n_concepts=10), (1000, 1000), (4, 4)),
    "OscillatoryAttentionCtx.backward": (attention_backward, (64, 256, 64, 4), (1, 2, 4, 2)),
    "OscillatoryAttentionBridge.forward": (attention_forward, (64, 256, 64, 4), (1, 2, 4, 2)),
    "HybridDERIroV2Ctx.backward": (hybrid_backward, (64, 32, 64, 100), (1, 2, 4, 1)),
    "HybridDERIroV2Bridge.forward": (hybrid_forward, (128, 32, 64, 5), (1, 2, 4, 1)),
    "DiscreteDeltaThetaGammaLayerCtx.backward": (band_layer_backward, (1000, 256, 10), (2, 4, 1)),
    "DiscreteDeltaThetaGammaLayerBridge.forward": (band_layer_forward, (4000, 256, 10), (2, 4, 1)),
    "SlotAttentionModuleCtx.backward": (slot_backward, (32, 256, 8, 64), (1, 2, 2, 4)),
    "SlotAttentionModuleBridge.forward": (slot_forward, (32, 256, 8, 64), (1, 2, 2, 4)),
    "SlotAttentionModuleBridge": (new("SlotAttentionModuleBridge", hidden_dim=1000), (8, 1000, 1000), (2, 4, 4)),
    "TemporalSlotAttentionMOTProcessFrameCtx.backward": (tracker_frame_backward, (4096, 64), (2, 4)),
    "TemporalSlotAttentionMOTBridge.process_frame": (frame("TemporalSlotAttentionMOTBridge"), (4096, 64), (2, 4)),
    "TemporalSlotAttentionMOTBridge": (new("TemporalSlotAttentionMOTBridge"), (1000, 8, 1000), (2, 2, 4)),
    "SlotAttentionNoGRUBridge": (new("SlotAttentionNoGRUBridge"), (1000, 8, 1000), (2, 2, 4)),
    "SlotAttentionNoGRUBridge.process_frame": (frame("SlotAttentionNoGRUBridge"), (4096, 64), (2, 4)),
    "SlotAttentionNoGRUBridge.slot_similarity": (slot_similarity(False), (2000, 64), (2, 4)),
    "SlotAttentionNoGRUSimilarityCtx.backward": (slot_similarity(True), (2000, 64), (2, 4)),
    "PhaseTrackerBridge": (new("PhaseTrackerBridge", n_gamma=200), (100000, 4, 8), (4, 4, 8)),
    "PhaseTrackerStaticBridge": (new("PhaseTrackerStaticBridge", n_gamma=200), (100000, 4, 8), (4, 4, 8)),
    "PhaseTrackerBridge.encode": (tracker_encode(False), (50000, 16), (2, 4)),
    "PhaseTrackerEncodeCtx.backward": (tracker_encode(True), (50000, 16), (2, 4)),
    "PhaseTrackerEvolveCtx.backward": (tracker_evolve_backward("PhaseTrackerBridge"), (2000, 10), (2, 2)),
    "PhaseTrackerStaticEvolveCtx.backward": (tracker_evolve_backward("PhaseTrackerStaticBridge"), (50000, 10), (2, 2)),
    "PhaseTrackerBridge.phase_similarity": (tracker_similarity(False), (2000, 2000, 28), (2, 2, 28)),
    "PhaseTrackerSimilarityCtx.backward": (tracker_similarity(True), (100, 100, 20000), (2, 2, 28)),
    "PhaseTrackerStaticBridge.track_sequence": (static_track_sequence, 3000, 2),
    "GatedPhaseActivationBridge": (new("GatedPhaseActivationBridge"), (2000000,), (4,)),
    "AdaptiveOscillatorAllocatorBridge": (
        new("AdaptiveOscillatorAllocatorBridge"), (10, 100, 0.1, 0.2, "learned", 100000), (10, 100, 0.1, 0.2, "learned", 2)),
    "AdaptiveOscillatorAllocatorBridge.sweep_complexity": (allocator_sweep, 200000, 4),
    "MotAccumulator.summary": (mot_summary, 1000, 4),
    "build_knn_neighbors": (call("build_knn_neighbors"), (200000, 16), (10, 2)),
    "sparse_coupling_matrix": (call("sparse_coupling_matrix"), (2000,), (4,)),
    "sparse_coupling_matrix_csr": (call("sparse_coupling_matrix_csr"), (3000,), (4,)),
    "sweep_coupling_params": (call("sweep_coupling_params"), (300000, [1.0], [0.5], 2), (10, [1.0], [0.5], 1)),
    "oscillo_compat_run": (oscillo_run, (100, 20000), (2, 2)),
    "power_spectral_density": (spectrum, 1 << 21, 4),
    "phase_coherence_matrix": (coherence_matrix, 3000, 4),
    "Topology.build_matrix": (coupling_matrix, 3000, 4),
    "CPDecompositionBridge.decompose": (cp_decomposition, ((200, 200, 200), 8), ((2, 2, 2), 1)),
    "y4q1_bootstrap_ci": (lambda n: (lambda v=list(rand(10)): core.y4q1_bootstrap_ci(v, n)), 5000000, 4),
    "y4q1_spatial_correlation": (lambda n: (lambda: core.y4q1_spatial_correlation([1.0] * 10, n)), 2000000, 4),
    "y4q1_polyfit": (polyfit, (800, 600), (10, 2)),
    "ring_topology_indices": (call("ring_topology_indices"), (200000, 10), (10, 2)),
    "small_world_topology_indices": (call("small_world_topology_indices", p_rewire=0.1, seed=0), (200000, 10), (10, 2)),
    "cosine_coupling_kernel_row": (call("cosine_coupling_kernel_row", a=0.5), (100, 2000000), (10, 2)),
    "chimera_initial_condition": (call("chimera_initial_condition", seed=0), (2000000,), (4,)),
    "gaussian_bump_ic": (call("gaussian_bump_ic", a0=1.0, sigma_ratio=0.1, phi0=0.0, noise_amp=0.1, seed=0),
                         (2000000,), (4,)),
    "half_sync_half_random_ic": (call("half_sync_half_random_ic", sync_phase=0.0, noise_amp=0.1, seed=0), (2000000,), (4,)),
    "oscillo_compat_run(sparse_knn)": (oscillo_coupled("sparse_knn"), (20000, 1000), (4, 2)),
    "oscillo_compat_run(csr)": (oscillo_coupled("csr"), (20000, 0.95), (4, 0.5)),
    "py_bootstrap_ci": (lambda n: (lambda v=list(rand(10)): core.py_bootstrap_ci(v, n)), 5000000, 4),
    "GatedPhaseActivationBridge.state_dict": (
        checkpoint(lambda n: core.GatedPhaseActivationBridge(n), False), 4000000, 4),
    "GatedPhaseActivationBridge.load_state_dict": (
        checkpoint(lambda n: core.GatedPhaseActivationBridge(n), True), 4000000, 4),
    "DERIroModelBridge.state_dict": (
        checkpoint(lambda n: core.DERIroModelBridge(n, n, 10, 4, 1), False), 500, 4),
    "DERIroModelBridge.load_state_dict": (
        checkpoint(lambda n: core.DERIroModelBridge(n, n, 10, 4, 1), True), 500, 4),
    "TemporalSlotAttentionMOTBridge.state_dict": (
        checkpoint(lambda n: core.TemporalSlotAttentionMOTBridge(4, num_slots=8, slot_dim=n), False), 1000, 4),
    "TemporalSlotAttentionMOTBridge.load_state_dict": (
        checkpoint(lambda n: core.TemporalSlotAttentionMOTBridge(4, num_slots=8, slot_dim=n), True), 1000, 4),
    "ScalrBridge.state_dict": (optimizer_state(False), 1000000, 4),
    "ScalrBridge.load_state_dict": (optimizer_state(True), 1000000, 4),
    "DenseAutoencoderBridge": (new("DenseAutoencoderBridge", hidden=2000), (3000, 16), (4, 4)),
    "PhaseToRateAutoencoderBridge": (new("PhaseToRateAutoencoderBridge", hidden=2000), (3000, 16), (4, 4)),
    "py_adversarial_evaluate_phase_tracker": (adversarial_evaluation, (150, 200, 40), (2, 4, 2)),
    "train_phase_tracker": (train_phase_tracker, (500, 400), (4, 1)),
    "MotAccumulator.update": (mot_update, 1500, 4),
    "OscillatorState.create_random": (
        lambda n: (lambda: core.OscillatorState.create_random(n, (0.5, 1.5), core.Seed(0, 1))), 2000000, 4),
    "OscillatorState.create_synchronized": (
        lambda n: (lambda: core.OscillatorState.create_synchronized(n, 1.0)), 2000000, 4),
    "EulerIntegrator.integrate_fixed(record_trajectory)": (trajectory, 200000, 2),
    "RK45Integrator.integrate_adaptive(record_trajectory)": (adaptive_trajectory, 20000.0, 0.1),
    "AdaptiveResult.trajectory": (adaptive_trajectory_copy, 20000.0, 0.1),
    "OscillatorState.phase_knn_index": (phase_knn_index, (20000, 200), (10, 2)),
    "build_phase_knn": (phase_knn, (20000, 200), (10, 2)),
    "dlpack_round_trip": (dlpack_import, 4000000, 4),
    "ExponentialIntegrator.step": (exponential_step, (500, False), (2, False)),
    "ExponentialIntegrator.step(stiff_mode)": (exponential_step, (500, True), (2, True)),
    "KuramotoOscillator(sparse_knn)": (sparse_model, (20000, 200), (4, 2)),
    "oscillo_compat_run(n)": (oscillo_run, (2000000, 1), (2, 2)),
    "create_band_state_py": (band_state, 2000000, 4),
    "iou_distance_matrix": (iou_matrix, (1000, 3000), (2, 2)),
    "PhaseToRateConverterBridge.forward": (rate_converter("soft", False), (1000, 2000), (2, 4)),
    "PhaseToRateConverterBridge.forward(annealed)": (rate_converter("annealed", False), (1000, 2000), (2, 4)),
    "PhaseToRateConverterCtx.backward": (rate_converter("soft", True), (1000, 2000), (2, 4)),
    "PhaseToRateConverterCtx.backward(annealed)": (rate_converter("annealed", True), (1000, 2000), (2, 4)),
    "ComplexPhasorBlender.blend": (phasor_blend, 4000000, 4),
    "TemporalPropagator.propagate": (propagate, 4000000, 4),
    "PolyadicTensorBridge.decompose": (tucker_decomposition, ((40, 40, 40, 40), 40), ((2, 2, 2), 1)),
    "PolyadicTensorBridge.decompose(square modes)": (tucker_decomposition, ((700, 700, 3), 700), ((2, 2, 2), 1)),
    "FeedforwardInhibitionBridge.forward": (
        bridge_forward(lambda s: core.FeedforwardInhibitionBridge(), rows_by_n, rows_by_n), (1000, 2000), (2, 4)),
    "DentateGyrusConverterBridge.forward": (
        bridge_forward(lambda s: core.DentateGyrusConverterBridge(s[1]), rows_by_n, rows_by_n, extra=[lambda s: s[2]]),
        (1000, 2000, 20), (2, 4, 2)),
    "DGLayerBridge.forward": (
        bridge_forward(lambda s: core.DGLayerBridge(s[1], n_integration_steps=s[2]), rows_by_n, rows_by_n),
        (1000, 2000, 20), (2, 4, 2)),
    "FeedbackInhibitionBridge.forward": (
        bridge_forward(lambda s: core.FeedbackInhibitionBridge(s[1]), rows_by_n), (1000, 2000), (2, 4)),
    "PhaseAmplitudeCouplingLayerBridge.forward": (
        bridge_forward(lambda s: core.PhaseAmplitudeCouplingLayerBridge(), lambda s: (s[0], s[1]), lambda s: (s[0], s[2])),
        (1000, 500, 2000), (2, 2, 4)),
    "HolomorphicActivationBridge.forward": (
        bridge_forward(lambda s: core.HolomorphicActivationBridge(), rows_by_n, rows_by_n), (1000, 2000), (2, 4)),
    "GatedPhaseActivationBridge.forward": (
        bridge_forward(lambda s: core.GatedPhaseActivationBridge(s[1]), rows_by_n), (1000, 2000), (2, 4)),
    "DSiLUBridge.forward": (bridge_forward(lambda s: core.DSiLUBridge(), rows_by_n), (1000, 2000), (2, 4)),
    "PhaseActivationBridge.forward": (bridge_forward(lambda s: core.PhaseActivationBridge(), rows_by_n), (1000, 2000), (2, 4)),
    "SparsityRegularizationLossBridge.forward": (
        bridge_forward(lambda s: core.SparsityRegularizationLossBridge(), rows_by_n), (1000, 2000), (2, 4)),
    "DenseAutoencoderBridge.forward": (autoencoder_call("DenseAutoencoderBridge", "forward"), (1000, 784, 200, 2000), (2, 4, 2, 4)),
    "DenseAutoencoderBridge.classify": (autoencoder_call("DenseAutoencoderBridge", "classify"), (1000, 784, 200, 2000), (2, 4, 2, 4)),
    "PhaseToRateAutoencoderBridge.forward": (
        autoencoder_call("PhaseToRateAutoencoderBridge", "forward"), (1000, 784, 200, 2000), (2, 4, 2, 4)),
    "PhaseToRateAutoencoderBridge.classify": (
        autoencoder_call("PhaseToRateAutoencoderBridge", "classify"), (1000, 784, 200, 2000), (2, 4, 2, 4)),
}


# ---------------------------------------------------------------- the child's side


def vm_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise LookupError(key)


def set_physical(pages):
    """Makes the process see `pages` pages of physical memory (0: what the system says). The memory
    checks read it once, at the first check of the process: call this before."""
    ctypes.c_long.in_dll(ctypes.CDLL(None), "velk_physical_pages").value = pages


def set_available(pages):
    """Makes the process see `pages` pages of memory available and no cgroup's limit; 0 restores
    what the system says."""
    shim = ctypes.CDLL(None)
    if pages == 0:
        shim.velk_real_files()
        return
    kib = str(pages * os.sysconf("SC_PAGE_SIZE") // 1024).encode()
    shim.velk_fake_file(b"/proc/meminfo", b"MemTotal: " + kib + b" kB\nMemAvailable: " + kib + b" kB\n")
    shim.velk_fake_file(b"/proc/self/cgroup", None)


def set_memory(pages):
    """Makes the process see `pages` pages of memory, all of them physical and available and
    under no cgroup's limit. Before the first memory check of the process (see set_physical)."""
    set_physical(pages)
    set_available(pages)


def prepared(name):
    """The case's call at its moderate size, after a run at its small size."""
    prepare, size, warm = CASES[name]
    prepare(warm)()
    return prepare(size)


def measure_peak(name):
    trim = ctypes.CDLL("libc.so.6").malloc_trim
    run = prepared(name)
    gc.collect()
    trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = vm_bytes("VmRSS")
    result = run()
    peak = vm_bytes("VmHWM") - before
    del result
    return {"peak": peak}


def measure_requests(name, physical):
    page = os.sysconf("SC_PAGE_SIZE")
    set_physical(physical // page)
    run = prepared(name)
    requests, bad = [], []
    pages = 1
    set_available(pages)
    for _ in range(50):
        try:
            run()
            break
        except MemoryError as e:
            m = REFUSAL.match(str(e))
            if not m or int(m.group(2)) != pages * page or int(m.group(3)) != physical // page * page:
                bad.append(str(e))
                break
            requests.append(int(m.group(1)))
            pages = -(-requests[-1] // page)
            set_available(pages)
    set_available(0)
    return {"requests": requests, "bad_messages": bad}


if __name__ == "__main__":
    # Base pages only, whatever the system does with transparent huge pages: a huge page makes the
    # resident memory jump by megabytes at a touch.
    ctypes.CDLL(None).prctl(41, 1, 0, 0, 0)  # PR_SET_THP_DISABLE
    if sys.argv[1] == "peak":
        print(json.dumps(measure_peak(sys.argv[2])))
    else:
        print(json.dumps(measure_requests(sys.argv[2], int(sys.argv[3]))))
