"""Ctrl-C stops every call whose length the caller sets.

Each case runs in a child process pinned to one core that starts one such call (sized to run for
several times its stop bound, most for minutes or years) and receives SIGINT shortly after, the
way a terminal's Ctrl-C reaches a program that holds the interpreter lock. The call must end with
KeyboardInterrupt within its bound, leave its objects and seeds as they were, and the objects must
still work. Every child stays within MEMORY_CAP: the cases are long by work, not by memory.
"""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Each case: setup (defines `call()`, `state()` returning what must not change, and `again()`, a
# short call that shows the objects still work).
CASES = {
    "RK4Integrator.integrate_fixed": """
        model = core.KuramotoOscillator(64, 1.0, 0.1, 0.05, core.CouplingMode.full())
        st = core.OscillatorState.create_random(64, (0.5, 2.0), core.Seed(1, 2))
        integ = core.RK4Integrator()
        call = lambda: integ.integrate_fixed(model, st, 2**62, 0.01)
        state = lambda: (list(st.phase), list(st.amplitude))
        again = lambda: integ.integrate_fixed(model, st, 2, 0.01)
    """,
    "RK45Integrator.integrate_adaptive": """
        model = core.KuramotoOscillator(32, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
        st = core.OscillatorState.create_random(32, (0.5, 2.0), core.Seed(1, 2))
        integ = core.RK45Integrator(1e-6, 1e-8, 2**62)
        call = lambda: integ.integrate_adaptive(model, st, 1e12, 0.01)
        state = lambda: (list(st.phase), repr(integ))
        again = lambda: integ.integrate_adaptive(model, st, 0.05, 0.01)
    """,
    "ExponentialIntegrator.integrate": """
        model = core.KuramotoOscillator(8, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
        st = core.OscillatorState.create_random(8, (0.5, 2.0), core.Seed(1, 2))
        integ = core.ExponentialIntegrator(24)
        call = lambda: integ.integrate(model, st, 2**62, 0.01)
        state = lambda: list(st.phase)
        again = lambda: integ.integrate(model, st, 2, 0.01)
    """,
    "MultiRateIntegrator.step": """
        model = core.KuramotoOscillator(16, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
        st = core.OscillatorState.create_random(16, (0.5, 2.0), core.Seed(1, 2))
        integ = core.MultiRateIntegrator(2**62)
        call = lambda: integ.step(model, st, 0.01)
        state = lambda: (list(st.phase), integ.sub_steps)
        again = lambda: core.MultiRateIntegrator(3).integrate(model, st, 2, 0.01)
    """,
    "DentateGyrusConverterBridge.forward": """
        b = core.DentateGyrusConverterBridge(2)
        x = np.full((1, 2), 0.5)
        call = lambda: b.forward(x, x, 2**62)
        state = lambda: b.n_oscillators
        again = lambda: b.forward(x, x, 3)
    """,
    "DGLayerBridge.forward": """
        b = core.DGLayerBridge(2, n_integration_steps=2**62)
        x = np.full((1, 2), 0.5)
        call = lambda: b.forward(x, x)
        state = lambda: b.state_dict()
        again = lambda: b.state_dict()
    """,
    "DERIroModelBridge.forward": """
        b = core.DERIroModelBridge(2, 2, 2, 1, 2**62)
        x = np.full((1, 2), 0.5)
        call = lambda: b.forward(x)
        state = lambda: b.state_dict()
        again = lambda: core.DERIroModelBridge(2, 2, 2, 1, 2).load_state_dict(b.state_dict())
    """,
    "DiscreteDeltaThetaGammaBridge.integrate": """
        b = core.DiscreteDeltaThetaGammaBridge()
        ph = np.full((2, 88), 0.5)
        call = lambda: b.integrate(ph, ph, 10**12, 0.01)
        state = lambda: [np.from_dlpack(Capsule(t)).tolist() for t in b.integrate(ph, ph, 1, 0.01)]
        again = lambda: b.integrate(ph, ph, 2, 0.01)
    """,
    "PhaseTrackerBridge.match_frames": """
        b = core.PhaseTrackerBridge(4, n_discrete_steps=2**62)
        det = np.ones((3, 4))
        call = lambda: b.match_frames(det, det)
        state = lambda: b.state_dict()
        again = lambda: b.encode(det)
    """,
    "DynamicPhaseTrackerBridge.forward": """
        b = core.DynamicPhaseTrackerBridge(2, 8, 64, n_discrete_steps=2**62)
        seed = core.Seed(5, 6)
        det = np.ones((3, 2))
        call = lambda: b.forward(det, det, seed)
        state = lambda: (seed.counter, seed.key)
        again = lambda: core.DynamicPhaseTrackerBridge(2, 8, 64).forward(det, det, seed)
    """,
    "SlotAttentionModuleBridge.forward": """
        b = core.SlotAttentionModuleBridge(2, 4, 3, num_iterations=2**62)
        seed = core.Seed(5, 6)
        x = np.ones((1, 3, 3))
        call = lambda: b.forward(x, seed)
        state = lambda: (seed.counter, seed.key, b.state_dict())
        again = lambda: b.state_dict()
    """,
    "py_adversarial_evaluate_phase_tracker(pgd)": """
        b = core.PhaseTrackerBridge(4)
        call = lambda: core.py_adversarial_evaluate_phase_tracker(b, 0.1, attack="pgd", pgd_steps=2**62, n_sequences=1)
        state = lambda: b.state_dict()
        again = lambda: core.py_adversarial_evaluate_phase_tracker(b, 0.1, n_sequences=1, n_frames=2)
    """,
    "py_adversarial_evaluate_slot_attention(pgd)": """
        b = core.TemporalSlotAttentionMOTBridge(4, num_slots=2, slot_dim=4)
        call = lambda: core.py_adversarial_evaluate_slot_attention(b, 0.1, attack="pgd", pgd_steps=2**62, n_sequences=1)
        state = lambda: b.state_dict()
        again = lambda: core.py_adversarial_evaluate_slot_attention(b, 0.1, n_sequences=1, n_frames=2)
    """,
    "py_bootstrap_ci": """
        values = [float(i % 7) for i in range(10**6)]
        call = lambda: core.py_bootstrap_ci(values, n_bootstrap=10**6)
        state = lambda: None
        again = lambda: core.py_bootstrap_ci(values[:10], n_bootstrap=10)
    """,
    "y4q1_bootstrap_ci": """
        values = [float(i % 7) for i in range(10**6)]
        call = lambda: core.y4q1_bootstrap_ci(values, n_bootstrap=10**6)
        state = lambda: None
        again = lambda: core.y4q1_bootstrap_ci(values[:10], n_bootstrap=10)
    """,
    "AdaptiveOscillatorAllocatorBridge.sweep_complexity": """
        b = core.AdaptiveOscillatorAllocatorBridge(8, 64)
        call = lambda: b.sweep_complexity(10**8)
        state = lambda: b.state_dict()
        again = lambda: b.sweep_complexity(3)
    """,
    "MotAccumulator.summary": """
        # Objects each seen with a random half of 3000 hypotheses: one large block of pairs.
        acc = core.MotAccumulator()
        g = np.random.default_rng(1)
        hyps = list(range(10**6, 10**6 + 3000))
        for f in range(6000):
            d = g.uniform(0, 1, (1, 3000))
            d[d > 0.5] = np.nan
            acc.update(f, [f % 3000], hyps, d)
        call = lambda: acc.summary()
        state = lambda: None
        again = lambda: acc.update(2100, [1], [1], [[0.1]])
    """,
    "oscillo_compat_run": """
        call = lambda: core.oscillo_compat_run(64, 1.0, "mean_field", 0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, "euler", 0,
                                               2**62, 0.01, False, 2**62)
        state = lambda: None
        again = lambda: core.oscillo_compat_run(64, 1.0, "mean_field", 0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, "euler", 0,
                                                 3, 0.01, False, 1)
    """,
    "sweep_coupling_params": """
        call = lambda: core.sweep_coupling_params(30, [1.0, 2.0, 3.0], [0.1, 0.2], 2**62, 0.01, 1, 2)
        state = lambda: None
        again = lambda: core.sweep_coupling_params(30, [1.0], [0.1], 3, 0.01, 1, 2)
    """,
    "pytorch_multi_rate_rk4_step": """
        th = [0.1 * i for i in range(32)]
        call = lambda: core.pytorch_multi_rate_rk4_step(th, [1.0] * 32, [1.0] * 32, 1.0, 0.1, 0.1, 0.05, 2**62,
                                                        mean_field=False)
        state = lambda: None
        again = lambda: core.pytorch_multi_rate_rk4_step(th, [1.0] * 32, [1.0] * 32, 1.0, 0.1, 0.1, 0.05, 2)
    """,
    "pytorch_fused_sub_step_rk4": """
        th = [0.1 * i for i in range(30)]
        bands = [i % 3 for i in range(30)]
        call = lambda: core.pytorch_fused_sub_step_rk4(th, [1.0] * 30, [1.0] * 30, bands, 1.0, 0.1, 0.1, 0.05,
                                                       [1, 2, 2**62])
        state = lambda: None
        again = lambda: core.pytorch_fused_sub_step_rk4(th, [1.0] * 30, [1.0] * 30, bands, 1.0, 0.1, 0.1, 0.05,
                                                        [1, 2, 3])
    """,
    # These two layers install the weights a forward call is given before they run (a forward that
    # then fails keeps them): the call is handed the current ones.
    "ResonanceLayerBridge.forward": """
        b = core.ResonanceLayerBridge(8, 3, n_steps=2**62)
        values = lambda: [np.from_dlpack(Capsule(w)).copy() for w in b.parameter_values()]
        ws = values()
        call = lambda: b.forward(np.ones((2, 3)), ws)
        state = lambda: [w.tolist() for w in values()]
        again = lambda: b.state_dict()
    """,
    "HolomorphicEpTrainer.free_energy": """
        layer = core.ResonanceLayerBridge(8, 3)
        t = core.HolomorphicEpTrainer(8, free_steps=2**62)
        call = lambda: t.free_energy(layer, np.ones((2, 3)), np.zeros((8, 8)))
        state = lambda: layer.state_dict()
        again = lambda: core.HolomorphicEpTrainer(8, free_steps=2).free_energy(layer, np.ones((2, 3)), np.zeros((8, 8)))
    """,
    "DiscreteDeltaThetaGammaLayerBridge.forward": """
        b = core.DiscreteDeltaThetaGammaLayerBridge(2, 2, 2, n_dims=3, n_steps=10**7)
        values = lambda: [np.from_dlpack(Capsule(w)).copy() for w in b.parameter_values()]
        ws = values()
        call = lambda: b.forward(np.ones((2, 3)), ws)
        state = lambda: [w.tolist() for w in values()]
        again = lambda: b.state_dict()
    """,
    "HierarchicalResonanceLayerBridge.forward": """
        b = core.HierarchicalResonanceLayerBridge(2, 2, 2, n_dims=3, n_steps=2**62)
        call = lambda: b.forward(np.ones((2, 3)))
        state = lambda: b.state_dict()
        again = lambda: b.state_dict()
    """,
    "HybridDERIroV2Bridge.forward": """
        b = core.HybridDERIroV2Bridge(6, 4, d_model=8, n_heads=2, n_layers=1, n_delta=2, n_theta=2, n_gamma=2,
                                      n_discrete_steps=2**62)
        call = lambda: b.forward(np.ones((2, 6)))
        state = lambda: b.state_dict()
        again = lambda: b.state_dict()
    """,
    "CPDecompositionBridge.decompose": """
        b = core.CPDecompositionBridge([30, 30, 30], 3, max_iter=2**62, tol=0.0)
        x = np.random.default_rng(1).random((30, 30, 30))
        call = lambda: b.decompose(x)
        state = lambda: b.is_decomposed
        again = lambda: core.CPDecompositionBridge([30, 30, 30], 3, max_iter=100, tol=0.5).decompose(x)
    """,
    "train_phase_tracker": """
        call = lambda: core.train_phase_tracker(4, train_seqs=2, val_seqs=1, n_frames=3, max_epochs=10**9,
                                                patience=10**9)
        state = lambda: None
        again = lambda: core.train_phase_tracker(4, train_seqs=1, val_seqs=1, n_frames=2, max_epochs=1)
    """,
    "MotAccumulator.update": """
        acc = core.MotAccumulator()
        acc.update(0, [1, 2], [7, 8], [[0.1, 0.2], [0.3, 0.4]])
        d = np.random.default_rng(2).uniform(0, 1, (5000, 5000))
        call = lambda: acc.update(1, list(range(5000)), list(range(5000)), d)
        s = lambda x: (x.mota, x.motp, x.idf1, x.num_matches, x.num_switches, x.num_misses, x.num_false_positives,
                       x.num_objects)
        state = lambda: s(acc.summary())
        again = lambda: acc.update(2, [1], [7], [[0.1]])
    """,
    # A stop that waits for a callback still at work; afterwards the daemon stops once it returns.
    "SubconsciousDaemon.stop": """
        import threading
        entered, release = threading.Event(), threading.Event()
        def blocking(v):
            entered.set()
            release.wait(600)
            return np.zeros(8, np.float32)
        d = core.SubconsciousDaemon(blocking, interval_ms=10, warmup=False)
        d.submit_state(core.SubconsciousState())
        assert entered.wait(60)
        call = lambda: d.stop(timeout_ms=600_000)
        state = lambda: (d.inference_count, d.error_count, d.pending_states)
        def again():
            release.set()
            assert d.stop(timeout_ms=60_000) is True
    """,
    "PolyadicTensorBridge.decompose": """
        b = core.PolyadicTensorBridge([4000, 4000, 2], 4000)
        x = np.random.default_rng(1).random((4000, 4000, 2))
        call = lambda: b.decompose(x)
        state = lambda: b.is_decomposed
        again = lambda: core.PolyadicTensorBridge([30, 30, 30], 5).decompose(x[:30, :30, :1].repeat(30, 2).copy())
    """,
}

for tracker in ("PhaseTrackerBridge", "PhaseTrackerStaticBridge"):
    CASES[f"{tracker}.evolve"] = f"""
        b = core.{tracker}(4, n_discrete_steps=2**62)
        ph = np.full((3, 28), 0.5)
        call = lambda: b.evolve(ph, ph)
        state = lambda: b.state_dict()
        again = lambda: b.encode(np.ones((3, 4)))
    """
for tracker in ("TemporalSlotAttentionMOTBridge", "SlotAttentionNoGRUBridge"):
    CASES[f"{tracker}.process_frame"] = f"""
        b = core.{tracker}(4, num_slots=2, slot_dim=4, num_iterations=2**62)
        seed = core.Seed(5, 6)
        call = lambda: b.process_frame(np.ones((3, 4)), seed)
        state = lambda: (seed.counter, seed.key, b.state_dict())
        again = lambda: core.{tracker}(4, num_slots=2, slot_dim=4).load_state_dict(b.state_dict())
    """

# Long single calls of the dynamics, simulation and metrics functions: sized by a count, a grid, a
# window, a lag, a degree, k or N. `one_core` keeps the call on one core, so that its work
# outlasts the half second before the signal however many workers the pool would have.
def one_core(setup):
    return setup


# A case whose signal comes at another time than SIGNAL_AT, or whose stop has another bound than
# BOUND: a call that cannot be made long within MEMORY_CAP (a linear pass over its input) is
# signalled early and held to a bound well under its uninterrupted length.
def timed(setup, signal_at=None, bound=None):
    return {"setup": setup, "signal_at": signal_at, "bound": bound}


KNN_MODEL = """
    n = 20000
    st = core.OscillatorState.create_random(n, (0.5, 2.0), core.Seed(1, 2))
    small = core.OscillatorState.create_random(8, (0.5, 2.0), core.Seed(1, 2))
    state = lambda: list(st.phase)
"""
CASES.update({
    "strength_of_incoherence": """
        p = np.random.default_rng(1).random(10**6) * 6.0
        call = lambda: core.strength_of_incoherence(p, 500_000)
        state = lambda: None
        again = lambda: core.strength_of_incoherence(p[:100], 10)
    """,
    "strength_of_incoherence_temporal": """
        p = list(np.random.default_rng(1).random(10**5) * 6.0)
        call = lambda: core.strength_of_incoherence_temporal([p] * 20, 50_000, 0)
        state = lambda: None
        again = lambda: core.strength_of_incoherence_temporal([p[:100]] * 2, 10, 0)
    """,
    "sweep_coupling_params(grid)": """
        call = lambda: core.sweep_coupling_params(64, [0.5 + i / 1000 for i in range(1000)],
                                                  [i / 1000 for i in range(1000)], 10, 0.01, 1, 2)
        state = lambda: None
        again = lambda: core.sweep_coupling_params(30, [1.0], [0.1], 3, 0.01, 1, 2)
    """,
    "ExponentialIntegrator.step": one_core("""
        model = core.KuramotoOscillator(1000, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
        st = core.OscillatorState.create_random(1000, (0.5, 2.0), core.Seed(1, 2))
        integ = core.ExponentialIntegrator(3000, max_direct_dim=10**6)
        call = lambda: integ.step(model, st, 0.01)
        state = lambda: (list(st.phase), repr(integ))
        small = core.KuramotoOscillator(8, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
        again = lambda: core.ExponentialIntegrator(24).step(small, core.OscillatorState.create_synchronized(8, 1.0), 0.01)
    """),
    "ExponentialIntegrator.step(stiff)": one_core("""
        model = core.KuramotoOscillator(2000, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
        st = core.OscillatorState.create_random(2000, (0.5, 2.0), core.Seed(1, 2))
        integ = core.ExponentialIntegrator(6000, stiff_mode=True)
        call = lambda: integ.step(model, st, 0.01)
        state = lambda: (list(st.phase), repr(integ))
        small = core.KuramotoOscillator(8, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
        again = lambda: core.ExponentialIntegrator(24, stiff_mode=True).step(
            small, core.OscillatorState.create_synchronized(8, 1.0), 0.01)
    """),
    "ExponentialIntegrator.integrate(dense)": one_core("""
        model = core.KuramotoOscillator(300, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
        st = core.OscillatorState.create_random(300, (0.5, 2.0), core.Seed(1, 2))
        integ = core.ExponentialIntegrator(900, max_direct_dim=10**6)
        call = lambda: integ.integrate(model, st, 2**62, 0.01)
        state = lambda: list(st.phase)
        again = lambda: core.ExponentialIntegrator(900).integrate(model, st, 1, 0.01)
    """),
    "MultiRateIntegrator.step_vjp": one_core("""
        model = core.KuramotoOscillator(3000, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
        st = core.OscillatorState.create_random(3000, (0.5, 2.0), core.Seed(1, 2))
        integ = core.MultiRateIntegrator(4)
        g = np.ones(3000)
        call = lambda: integ.step_vjp(model, st, 0.01, g, g, g)
        state = lambda: (list(st.phase), integ.sub_steps)
        small = core.OscillatorState.create_random(4, (0.5, 2.0), core.Seed(1, 2))
        again = lambda: integ.step_vjp(core.KuramotoOscillator(4, 1.0, 0.1, 0.05, core.CouplingMode.mean_field()),
                                       small, 0.01, np.ones(4), np.ones(4), np.ones(4))
    """),
    "sparse_coupling_matrix": one_core("""
        call = lambda: core.sparse_coupling_matrix(8000, sparsity=0.9)
        state = lambda: None
        again = lambda: core.sparse_coupling_matrix(10)
    """),
    "sparse_coupling_matrix_csr": one_core("""
        call = lambda: core.sparse_coupling_matrix_csr(8000, sparsity=0.99)
        state = lambda: None
        again = lambda: core.sparse_coupling_matrix_csr(10)
    """),
    "build_knn_neighbors": """
        call = lambda: core.build_knn_neighbors(100_000, k=500)
        state = lambda: None
        again = lambda: core.build_knn_neighbors(10, k=3)
    """,
    "small_world_topology_indices": """
        call = lambda: core.small_world_topology_indices(100_000, 500, 0.5, 1)
        state = lambda: None
        again = lambda: core.small_world_topology_indices(10, 4, 0.5, 1)
    """,
    "y4q1_spatial_correlation": """
        v = list(np.random.default_rng(1).random(2 * 10**6))
        call = lambda: core.y4q1_spatial_correlation(v, max_lag=2_000_000)
        state = lambda: None
        again = lambda: core.y4q1_spatial_correlation(v[:100], max_lag=5)
    """,
    "y4q1_polyfit": """
        x = list(np.linspace(-1.0, 1.0, 5000))
        call = lambda: core.y4q1_polyfit(x, x, 4999)
        state = lambda: None
        again = lambda: core.y4q1_polyfit(x[:10], x[:10], 2)
    """,
    "Topology.build_matrix": one_core("""
        topo = core.Topology.ring(4)
        call = lambda: topo.build_matrix(16000, 1.0)
        state = lambda: repr(topo)
        again = lambda: topo.build_matrix(10, 1.0)
    """),
    "build_phase_knn": """
        p = np.random.default_rng(1).random(500_000) * 6.0
        call = lambda: core.build_phase_knn(p, 200)
        state = lambda: None
        again = lambda: core.build_phase_knn(p[:10], 3)
    """,
    "OscillatorState.phase_knn_index": """
        st = core.OscillatorState.create_random(500_000, (0.5, 2.0), core.Seed(1, 2))
        call = lambda: st.phase_knn_index(200)
        state = lambda: list(st.phase[:100])
        again = lambda: core.OscillatorState.create_random(10, (0.5, 2.0), core.Seed(1, 2)).phase_knn_index(3)
    """,
    # The matrix's pages are taken as its rows are written, at a few GB/s: the signal comes early
    # enough that the part written stays well inside MEMORY_CAP.
    "phase_coherence_matrix": timed("""
        p = np.random.default_rng(1).random(20000) * 6.0
        call = lambda: core.phase_coherence_matrix(p)
        state = lambda: None
        again = lambda: core.phase_coherence_matrix(p[:10])
    """, signal_at=0.1, bound=0.2),
    "OscillatorState.create_random": one_core("""
        seed = core.Seed(3, 4)
        call = lambda: core.OscillatorState.create_random(150_000_000, (0.5, 2.0), seed)
        state = lambda: (seed.counter, seed.key)
        again = lambda: core.OscillatorState.create_random(10, (0.5, 2.0), seed)
    """),
    "OscillatorState.create_synchronized": one_core("""
        call = lambda: core.OscillatorState.create_synchronized(200_000_000, 1.0)
        state = lambda: None
        again = lambda: core.OscillatorState.create_synchronized(10, 1.0)
    """),
})
# One neighbour over 30 million phases: the index is its phase sort, seconds long on one core.
CASES["build_phase_knn(sort)"] = one_core("""
    p = np.random.default_rng(1).random(30_000_000) * 6.0
    call = lambda: core.build_phase_knn(p, 1)
    state = lambda: None
    again = lambda: core.build_phase_knn(p[:10], 3)
""")
for model in ("KuramotoOscillator", "StuartLandauOscillator", "HopfOscillator"):
    make = {"KuramotoOscillator": "core.KuramotoOscillator(n, 1.0, 0.1, 0.05, mode)",
            "StuartLandauOscillator": "core.StuartLandauOscillator(n, 1.0, 0.5, mode)",
            "HopfOscillator": "core.HopfOscillator(n, 1.0, 0.5, 0.1, mode)"}[model]
    CASES[f"{model}.compute_derivatives"] = one_core(KNN_MODEL + f"""
    mode = core.CouplingMode.sparse_knn(n - 1)
    m = {make}
    call = lambda: m.compute_derivatives(st)
    n, mode = 8, core.CouplingMode.sparse_knn(3)
    again = lambda: {make}.compute_derivatives(small)
""")
    CASES[f"{model}.dynamics_vjp"] = one_core(KNN_MODEL + f"""
    mode = core.CouplingMode.mean_field()
    m = {make}
    g = np.ones(n)
    call = lambda: m.dynamics_vjp(st, g, g, g)
    n = 8
    again = lambda: {make}.dynamics_vjp(small, np.ones(n), np.ones(n), np.ones(n))
""")
CASES["KuramotoOscillator.dynamics_vjp(full)"] = one_core("""
    n = 3000
    w = np.full(n * n, 1.0 / n)
    m = core.KuramotoOscillator(n, 1.0, 0.1, 0.05, core.CouplingMode.full(w))
    st = core.OscillatorState.create_random(n, (0.5, 2.0), core.Seed(1, 2))
    g = np.ones(n)
    call = lambda: m.dynamics_vjp(st, g, g, g)
    state = lambda: list(st.phase)
    again = lambda: core.KuramotoOscillator(4, 1.0, 0.1, 0.05, core.CouplingMode.full()).dynamics_vjp(
        core.OscillatorState.create_synchronized(4, 1.0), np.ones(4), np.ones(4), np.ones(4))
""")
for ic, args in (("gaussian_bump_ic", "1.0, 0.1, 0.0, 0.1, 7"), ("half_sync_half_random_ic", "0.0, 0.1, 7"),
                 ("chimera_initial_condition", "7")):
    CASES[ic] = one_core(f"""
    call = lambda: core.{ic}(100_000_000, {args})
    state = lambda: None
    again = lambda: core.{ic}(10, {args})
""")

# A single step of an integrator is one to seven evaluations of the model, each of which may be
# long (a sparse coupling over k = N - 1 neighbours).
for integ in ("EulerIntegrator", "RK4Integrator", "RK45Integrator"):
    CASES[f"{integ}.step"] = one_core(KNN_MODEL + f"""
    m = core.KuramotoOscillator(n, 1.0, 0.1, 0.05, core.CouplingMode.sparse_knn(n - 1))
    integ = core.{integ}()
    call = lambda: integ.step(m, st, 0.01)
    state = lambda: (list(st.phase), repr(integ))
    again = lambda: integ.step(core.KuramotoOscillator(8, 1.0, 0.1, 0.05, core.CouplingMode.mean_field()), small, 0.01)
""")
for integ in ("EulerIntegrator", "RK45Integrator"):
    CASES[f"{integ}.integrate_fixed"] = f"""
    model = core.KuramotoOscillator(64, 1.0, 0.1, 0.05, core.CouplingMode.full())
    st = core.OscillatorState.create_random(64, (0.5, 2.0), core.Seed(1, 2))
    integ = core.{integ}()
    call = lambda: integ.integrate_fixed(model, st, 2**62, 0.01)
    state = lambda: (list(st.phase), repr(integ))
    again = lambda: integ.integrate_fixed(model, st, 2, 0.01)
"""
CASES["MultiRateIntegrator.integrate"] = """
    model = core.KuramotoOscillator(16, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
    st = core.OscillatorState.create_random(16, (0.5, 2.0), core.Seed(1, 2))
    integ = core.MultiRateIntegrator(3)
    call = lambda: integ.integrate(model, st, 2**62, 0.01)
    state = lambda: (list(st.phase), integ.sub_steps)
    again = lambda: integ.integrate(model, st, 2, 0.01)
"""
# A long result list: the table is made in a tenth of a second, its 50 million Python ints take
# seconds.
# One long transform, which runs on a thread of its own while the call asks the probe; and the
# concepts' sums over every bin.
CASES["power_spectral_density"] = one_core("""
    rng = np.random.default_rng(3)
    a, p = np.ones(10**7), rng.random(10**7) * 6.0
    call = lambda: core.power_spectral_density(a, p)
    state = lambda: None
    again = lambda: core.power_spectral_density(a[:64], p[:64])
""")
CASES["extract_concept_probabilities"] = one_core("""
    rng = np.random.default_rng(3)
    a, p = np.ones(10**5), rng.random(10**5) * 6.0
    freqs, widths = np.arange(10**5, dtype=float), np.full(10**5, 3.0)
    call = lambda: core.extract_concept_probabilities(a, p, freqs, widths)
    state = lambda: None
    again = lambda: core.extract_concept_probabilities(a[:64], p[:64], freqs[:4], widths[:4])
""")
CASES["ring_topology_indices"] = one_core("""
    call = lambda: core.ring_topology_indices(25_000_000, 2)
    state = lambda: None
    again = lambda: core.ring_topology_indices(10, 2)
""")
# 36 million pairs: their distances take a few tenths of a second, the lists of them seconds.
CASES["iou_distance_matrix"] = """
    boxes = [(float(i % 100), float(i // 100), 10.0, 10.0) for i in range(6000)]
    call = lambda: core.iou_distance_matrix(boxes, boxes)
    state = lambda: boxes[:3]
    again = lambda: core.iou_distance_matrix(boxes[:3], boxes[:2])
"""

# Single calls whose length is their input's size: attention over long sequences, and the phase
# trackers' similarity products over many detections or wide phases.
CASES.update({
    "OscillatoryAttentionBridge.forward": """
        b = core.OscillatoryAttentionBridge(32, 2)
        x = np.ones((64, 4096, 32))
        call = lambda: b.forward(x)
        state = lambda: b.state_dict()
        again = lambda: b.forward(np.ones((1, 3, 32)))
    """,
    "OscillatoryAttentionCtx.backward": one_core("""
        b = core.OscillatoryAttentionBridge(32, 2)
        out, ctx = b.forward(np.ones((4, 4096, 32)))
        g = np.ones((4, 4096, 32))
        call = lambda: ctx.backward(g)
        state = lambda: b.state_dict()
        again = lambda: b.forward(np.ones((1, 3, 32)))[1].backward(np.ones((1, 3, 32)))
    """),
    "HybridDERIroV2Bridge.forward(n_layers)": """
        b = core.HybridDERIroV2Bridge(6, 4, d_model=8, n_heads=2, n_layers=20000, n_delta=2, n_theta=2, n_gamma=2)
        x = np.ones((200, 6))
        call = lambda: b.forward(x)
        state = lambda: b.state_dict()
        again = lambda: b.forward(x[:1])
    """,
    "HybridDERIroV2Ctx.backward": """
        b = core.HybridDERIroV2Bridge(6, 4, d_model=8, n_heads=2, n_layers=1000, n_delta=2, n_theta=2, n_gamma=2)
        out, ctx = b.forward(np.ones((200, 6)))
        call = lambda: ctx.backward(np.ones((200, 4)))
        state = lambda: b.state_dict()
        again = lambda: b.forward(np.ones((1, 6)))
    """,
})
for tracker in ("PhaseTrackerBridge", "PhaseTrackerStaticBridge"):
    CASES[f"{tracker}.phase_similarity"] = f"""
        b = core.{tracker}(4)
        ph = np.full((6000, 2000), 0.5)
        call = lambda: b.phase_similarity(ph, ph)
        state = lambda: b.state_dict()
        again = lambda: b.phase_similarity(np.full((2, 3), 0.5), np.full((4, 3), 0.5))
    """
    CASES[f"{tracker[:-6]}SimilarityCtx.backward"] = f"""
        b = core.{tracker}(4)
        ph = np.full((1500, 2000), 0.5)
        sim, ctx = b.phase_similarity(ph, ph)
        g = np.ones((1500, 1500))
        call = lambda: ctx.backward(g)
        state = lambda: b.state_dict()
        again = lambda: b.phase_similarity(np.full((2, 3), 0.5), np.full((4, 3), 0.5))[1].backward(np.ones((2, 4)))
    """
for tracker in ("PhaseTrackerBridge", "PhaseTrackerStaticBridge", "PhaseTrackerFrozenBridge"):
    key = f"{tracker}.match_frames" + ("(detections)" if f"{tracker}.match_frames" in CASES else "")
    CASES[key] = f"""
        b = core.{tracker}(4, n_delta=1, n_theta=1, n_gamma=2000, n_discrete_steps=1)
        det = np.ones((3000, 4))
        call = lambda: b.match_frames(det, det)
        state = lambda: b.state_dict()
        again = lambda: b.match_frames(det[:3], det[:2])
    """
    CASES[f"{tracker}.track_sequence"] = f"""
        b = core.{tracker}(4, n_delta=1, n_theta=1, n_gamma=2000, n_discrete_steps=1)
        det = np.ones((3000, 4))
        call = lambda: b.track_sequence([det, det, det])
        state = lambda: b.state_dict()
        again = lambda: b.track_sequence([det[:3], det[:2]])
    """

# Slot attention over a large batch asks between pieces of the batch within each iteration; frames
# of one size are bound as one batch. (Drawing the slots' noise, linear in the slots, comes first.)
CASES["SlotAttentionModuleBridge.forward(batch)"] = """
    b = core.SlotAttentionModuleBridge(8, 64, 4, num_iterations=50)
    seed = core.Seed(5, 6)
    x = np.ones((10000, 3, 4))
    call = lambda: b.forward(x, seed)
    state = lambda: (seed.counter, seed.key, b.state_dict())
    again = lambda: b.forward(x[:2], seed)
"""
for tracker in ("TemporalSlotAttentionMOTBridge", "SlotAttentionNoGRUBridge"):
    CASES[f"{tracker}.track_sequence(bound)"] = f"""
        b = core.{tracker}(4, num_slots=8, slot_dim=64, num_iterations=50)
        seed = core.Seed(5, 6)
        frames = [np.ones((3, 4))] * 10000
        call = lambda: b.track_sequence(frames, seed)
        state = lambda: (seed.counter, seed.key, b.state_dict())
        again = lambda: b.track_sequence(frames[:3], core.Seed(5, 6))
    """

# Loops over layers or frames whose own inner loops are short: the probe is asked across them.
CASES.update({
    "DERIroModelBridge.forward(n_layers)": """
        b = core.DERIroModelBridge(2, 2, 2, 20000, 3)
        x = np.ones((20000, 2))
        call = lambda: b.forward(x)
        state = lambda: b.state_dict()
        again = lambda: b.forward(x[:1])
    """,
    "HolomorphicEpTrainer.coupling_gradient": """
        layer = core.ResonanceLayerBridge(8, 3)
        t = core.HolomorphicEpTrainer(8, nudge_steps=2**62)
        call = lambda: t.coupling_gradient(layer, np.ones((2, 3)), np.ones((2, 8)))
        state = lambda: layer.state_dict()
        again = lambda: core.HolomorphicEpTrainer(8, nudge_steps=2).coupling_gradient(layer, np.ones((2, 3)),
                                                                                       np.ones((2, 8)))
    """,
})
for tracker in ("TemporalSlotAttentionMOTBridge", "SlotAttentionNoGRUBridge", "SlotAttentionFrozenBridge"):
    # Frames of alternating sizes are processed one by one.
    CASES[f"{tracker}.track_sequence"] = f"""
        b = core.{tracker}(4, num_slots=64, slot_dim=64)
        seed = core.Seed(5, 6)
        frames = [np.ones((3, 4)), np.ones((2, 4))] * 100000
        call = lambda: b.track_sequence(frames, seed)
        state = lambda: (seed.counter, seed.key, b.state_dict())
        again = lambda: b.track_sequence(frames[:3], core.Seed(5, 6))
    """

# The backward contexts recompute their forward call's loop (asking the probe) and then run the
# backward pass over it (asking between its operations); each context comes from a forward call
# sized to take about a second.
CASES.update({
    "ResonanceLayerCtx.backward": """
        b = core.ResonanceLayerBridge(8, 3, n_steps=400000)
        ws = [np.from_dlpack(Capsule(w)).copy() for w in b.parameter_values()]
        out, ctx = b.forward(np.ones((2, 3)), ws)
        call = lambda: ctx.backward(np.ones((2, 8)))
        state = lambda: b.state_dict()
        again = lambda: b.state_dict()
    """,
    "ResonanceLayerBridge.order_parameter": """
        b = core.ResonanceLayerBridge(8, 3, n_steps=2**62)
        values = lambda: [np.from_dlpack(Capsule(w)).copy() for w in b.parameter_values()]
        ws = values()
        call = lambda: b.order_parameter(np.ones((2, 3)), ws)
        state = lambda: [w.tolist() for w in values()]
        again = lambda: core.ResonanceLayerBridge(8, 3, n_steps=2).order_parameter(np.ones((2, 3)), ws)
    """,
    "HierarchicalResonanceLayerCtx.backward": """
        b = core.HierarchicalResonanceLayerBridge(2, 2, 2, n_dims=3, n_steps=8000)
        out = b.forward(np.ones((2, 3)))
        ctx = out[-1]
        call = lambda: ctx.backward(np.ones((2, 6)), np.ones((2, 6)))
        state = lambda: b.state_dict()
        again = lambda: b.state_dict()
    """,
    "DiscreteDeltaThetaGammaLayerCtx.backward": """
        b = core.DiscreteDeltaThetaGammaLayerBridge(2, 2, 2, n_dims=3, n_steps=200000)
        ws = [np.from_dlpack(Capsule(w)).copy() for w in b.parameter_values()]
        out, ctx = b.forward(np.ones((2, 3)), ws)
        call = lambda: ctx.backward(np.ones((2, 6)))
        state = lambda: b.state_dict()
        again = lambda: b.state_dict()
    """,
    "DGLayerCtx.backward": """
        b = core.DGLayerBridge(2, n_integration_steps=20000000)
        out, ctx = b.forward(np.full((1, 2), 0.5), np.full((1, 2), 0.5))
        call = lambda: ctx.backward(np.ones((1, 2)))
        state = lambda: b.state_dict()
        again = lambda: b.state_dict()
    """,
    "DentateGyrusConverterCtx.backward": """
        b = core.DentateGyrusConverterBridge(2)
        out, ctx = b.forward(np.full((1, 2), 0.5), np.full((1, 2), 0.5), 20000000)
        call = lambda: ctx.backward(np.ones((1, 2)))
        state = lambda: b.n_oscillators
        again = lambda: b.forward(np.full((1, 2), 0.5), np.full((1, 2), 0.5), 3)
    """,
    "DERIroModelCtx.backward": """
        b = core.DERIroModelBridge(2, 2, 2, 1, 1000000)
        out, ctx = b.forward(np.full((1, 2), 0.5))
        call = lambda: ctx.backward(np.ones((1, 2)))
        state = lambda: b.state_dict()
        again = lambda: b.state_dict()
    """,
    "SlotAttentionModuleCtx.backward": """
        b = core.SlotAttentionModuleBridge(2, 4, 3, num_iterations=200000)
        seed = core.Seed(5, 6)
        out, ctx = b.forward(np.ones((1, 3, 3)), seed)
        call = lambda: ctx.backward(np.ones((1, 2, 4)))
        state = lambda: (seed.counter, seed.key, b.state_dict())
        again = lambda: b.state_dict()
    """,
})
for tracker in ("PhaseTrackerBridge", "PhaseTrackerStaticBridge"):
    steps = 100000 if tracker == "PhaseTrackerBridge" else 5000000  # the static steps are cheap
    CASES[f"{tracker[:-6]}EvolveCtx.backward"] = f"""
        b = core.{tracker}(4, n_discrete_steps={steps})
        ph = np.full((3, 28), 0.5)
        p, a, ctx = b.evolve(ph, ph)
        call = lambda: ctx.backward(np.ones((3, 28)), np.ones((3, 28)))
        state = lambda: b.state_dict()
        again = lambda: b.encode(np.ones((3, 4)))
    """
for tracker in ("TemporalSlotAttentionMOTBridge", "SlotAttentionNoGRUBridge", "SlotAttentionFrozenBridge"):
    CASES[f"{tracker}.match_frames"] = f"""
        b = core.{tracker}(4, num_slots=2, slot_dim=4, num_iterations=2**62)
        seed = core.Seed(5, 6)
        call = lambda: b.match_frames(np.ones((3, 4)), np.ones((2, 4)), seed)
        state = lambda: (seed.counter, seed.key, b.state_dict())
        again = lambda: b.state_dict()
    """
for tracker in ("TemporalSlotAttentionMOT", "SlotAttentionNoGRU"):
    CASES[f"{tracker}ProcessFrameCtx.backward"] = f"""
        b = core.{tracker}Bridge(4, num_slots=2, slot_dim=4, num_iterations=200000)
        seed = core.Seed(5, 6)
        out = b.process_frame(np.ones((3, 4)), seed)
        ctx = out[-1]
        call = lambda: ctx.backward(np.ones((1, 2, 4)))
        state = lambda: (seed.counter, seed.key, b.state_dict())
        again = lambda: b.state_dict()
    """
for attack in ("phase_tracker", "slot_attention"):
    tracker = "PhaseTrackerBridge(4)" if attack == "phase_tracker" else \
        "TemporalSlotAttentionMOTBridge(4, num_slots=2, slot_dim=4)"
    CASES[f"py_adversarial_evaluate_{attack}"] = f"""
        b = core.{tracker}
        call = lambda: core.py_adversarial_evaluate_{attack}(b, 0.1, n_sequences=10**9, n_frames=3)
        state = lambda: b.state_dict()
        again = lambda: core.py_adversarial_evaluate_{attack}(b, 0.1, n_sequences=1, n_frames=2)
    """

# A single sweep of the CP fit on a large tensor (one product of the sweep is minutes on one
# core), and the reconstruction of a large model: fitted on every core first, then rebuilt on one,
# from factor columns too large for the caches.
CASES["CPDecompositionBridge.decompose(sweep)"] = one_core("""
    b = core.CPDecompositionBridge([100, 100, 2000], 2000, max_iter=2, tol=10.0)
    x = np.random.default_rng(1).random((100, 100, 2000))
    call = lambda: b.decompose(x)
    state = lambda: b.is_decomposed
    again = lambda: core.CPDecompositionBridge([30, 30, 30], 3, max_iter=100, tol=0.5).decompose(
        np.ascontiguousarray(x[:30, :30, :30]))
""")
CASES["CPDecompositionBridge.reconstruct"] = """
    import hashlib, os
    b = core.CPDecompositionBridge([500, 40000], 250, max_iter=2, tol=10.0)
    b.decompose(np.random.default_rng(1).random((500, 40000)))
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    call = lambda: b.reconstruct()
    state = lambda: hashlib.sha256(b"".join(np.from_dlpack(Capsule(w)).tobytes()
                                            for w in [b.weights()] + b.factors())).hexdigest()
    again = lambda: core.CPDecompositionBridge([2, 3], 1, max_iter=5, tol=10.0).decompose(np.ones((2, 3)))
"""
# The Tucker reconstruction: the mode products of a full-rank core of 80⁴ entries, fitted first.
for method, args in (("reconstruct", ""), ("reconstruction_error", "x")):
    CASES[f"PolyadicTensorBridge.{method}"] = one_core(f"""
    import hashlib
    b = core.PolyadicTensorBridge([80, 80, 80, 80], 100000)
    x = np.random.default_rng(1).random((80, 80, 80, 80))
    b.decompose(x)
    call = lambda: b.{method}({args})
    state = lambda: hashlib.sha256(b"".join(np.from_dlpack(Capsule(w)).tobytes()
                                            for w in [b.core()] + b.factors())).hexdigest()
    again = lambda: b.{method}({args})
""")
# A band network evaluates each band's model: over sparse coupling with k = band size − 1, each
# band is a long k-NN coupling.
CASES["BandNetwork.compute_derivatives"] = one_core("""
    n = 20000
    band = core.BandParams(1.0, 0.5, 0.0, core.CouplingMode.sparse_knn(n // 2 - 1))
    net = core.BandNetwork.theta_gamma(n // 2, n // 2, band, band, 0.3)
    st = core.create_band_state_py(net, [(4, 8), (30, 50)], core.Seed(1, 2))
    call = lambda: net.compute_derivatives(st)
    state = lambda: list(st.phase)
    small_band = core.BandParams(1.0, 0.5, 0.0, core.CouplingMode.sparse_knn(3))
    small_net = core.BandNetwork.theta_gamma(4, 4, small_band, small_band, 0.3)
    again = lambda: small_net.compute_derivatives(core.create_band_state_py(small_net, [(4, 8), (30, 50)], core.Seed(1, 2)))
""")
# The phase blend takes two sines, two cosines and an arctangent per entry: many times the cost
# of making its input.
CASES["ComplexPhasorBlender.blend"] = one_core("""
    p = np.random.default_rng(1).random(10**7) * 6.0
    blender = core.ComplexPhasorBlender(0.5)
    call = lambda: blender.blend(p, p)
    state = lambda: repr(blender)
    again = lambda: blender.blend(p[:10], p[:10])
""")
CASES["TemporalPropagator.propagate"] = one_core("""
    p = np.random.default_rng(1).random(10**7) * 6.0
    a = np.ones(10**7)
    prop = core.TemporalPropagator(0.5)
    prop.propagate_init(p, a)
    call = lambda: prop.propagate(p, a)
    state = lambda: (repr(prop), prop.is_initialized())
    again = lambda: core.TemporalPropagator(0.5).propagate(p[:10], a[:10])
""")
CASES["cosine_coupling_kernel_row"] = one_core("""
    call = lambda: core.cosine_coupling_kernel_row(1000, 10**8, 0.5)
    state = lambda: None
    again = lambda: core.cosine_coupling_kernel_row(10, 4, 0.5)
""")

# Forward passes of the training bridges made of one large product or a few, sized by the batch
# and the layers' widths: the products ask the interrupt probe between pieces, and after a stop
# the rest of the pass computes no product.
AUTOENCODER = """
    import hashlib
    b = core.{bridge}(3000, 64, 6000, 10)
    x = np.random.default_rng(1).random(({rows}, 3000))
    call = lambda: b.{method}(x)
    state = lambda: hashlib.sha256(b.state_dict()).hexdigest()
    again = lambda: b.{method}(x[:2])
"""
for bridge in ("DenseAutoencoderBridge", "PhaseToRateAutoencoderBridge"):
    CASES[f"{bridge}.forward"] = one_core(AUTOENCODER.format(bridge=bridge, rows=3000, method="forward"))
    CASES[f"{bridge}.classify"] = one_core(AUTOENCODER.format(bridge=bridge, rows=6000, method="classify"))
CASES["HolomorphicEnergyBridge.forward"] = one_core("""
    g = np.random.default_rng(1)
    re, im, k = g.random((8000, 3000)), g.random((8000, 3000)), g.random((3000, 3000))
    b = core.HolomorphicEnergyBridge(3000)
    call = lambda: b.forward(re, im, k)
    state = lambda: b.n_oscillators
    again = lambda: b.forward(re[:3], im[:3], k)
""")
for tracker in ("TemporalSlotAttentionMOTBridge", "SlotAttentionNoGRUBridge"):
    CASES[f"{tracker}.slot_similarity"] = one_core(f"""
        g = np.random.default_rng(1)
        a, c = g.random((1, 6000, 3000)), g.random((1, 6000, 3000))
        b = core.{tracker}(4)
        call = lambda: b.slot_similarity(a, c)
        state = lambda: b.state_dict()
        again = lambda: b.slot_similarity(a[:, :3].copy(), c[:, :2].copy())
    """)

# Metrics, float32 compatibility kernels, one-shot simulation steps, statistics and the model file
# readers. Most are single passes over their input: within MEMORY_CAP their work runs for about a
# second on one core (0.8 to 6 s measured uninterrupted, on a busy development machine), so these
# cases send the signal early and hold the stop to a tight bound, well under the call's
# uninterrupted length. The others are long by work: the products of a dense discrete step, the
# digest of a large sparse file, the walk over a model of a hundred million fields.
LONG_METRIC = """
        g = np.random.default_rng(1)
        p = g.random({n}) * 6.0
"""
KNN_TABLE = """
        g = np.random.default_rng(1)
        n, k = {n}, {k}
        p = g.random(n) * 6.0
        table = g.integers(0, n, size=(n, k), dtype=np.uint32)
"""
F32 = """
        g = np.random.default_rng(1)
        n = {n}
        f = (g.random(n) * 6.0).astype(np.float32)
"""
# A file of `size` bytes of which none is stored (a sparse memory file): reading it costs nothing,
# digesting it costs the digest.
SPARSE_FILE = """
        fd = os.memfd_create("model")
        os.ftruncate(fd, {size})
        path = f"/proc/self/fd/{{fd}}"
"""
# A model of nothing but repeated two-byte fields (ir_version = 0): the reader walks every field.
FIELDS_FILE = """
        fd = os.memfd_create("model")
        chunk = b"\\x08\\x00" * (1 << 21)
        for _ in range({chunks}):
            os.write(fd, chunk)
        del chunk
        path = f"/proc/self/fd/{{fd}}"
"""
CASES.update({
    "kuramoto_order_parameter": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.kuramoto_order_parameter(p)
        state = lambda: None
        again = lambda: core.kuramoto_order_parameter(p[:10])
    """, signal_at=0.1, bound=0.2),
    "kuramoto_order_parameter_complex": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.kuramoto_order_parameter_complex(p)
        state = lambda: None
        again = lambda: core.kuramoto_order_parameter_complex(p[:10])
    """, signal_at=0.1, bound=0.2),
    "inter_frame_phase_correlation": timed(LONG_METRIC.format(n=50_000_000) + """
        q = g.random(p.size)
        call = lambda: core.inter_frame_phase_correlation(p, q)
        state = lambda: None
        again = lambda: core.inter_frame_phase_correlation(p[:10], q[:10])
    """, signal_at=0.1, bound=0.2),
    "order_parameter_series": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.order_parameter_series(p, 10_000)
        state = lambda: None
        again = lambda: core.order_parameter_series(p[:20], 10)
    """, signal_at=0.1, bound=0.2),
    "order_parameter_series(large snapshots)": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.order_parameter_series(p, 25_000_000)
        state = lambda: None
        again = lambda: core.order_parameter_series(p[:20], 10)
    """, signal_at=0.1, bound=0.2),
    "metastability": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.metastability(p, 10_000)
        state = lambda: None
        again = lambda: core.metastability(p[:20], 10)
    """, signal_at=0.1, bound=0.2),
    "mean_phase_coherence": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.mean_phase_coherence(p)
        state = lambda: None
        again = lambda: core.mean_phase_coherence(p[:10])
    """, signal_at=0.1, bound=0.2),
    "bimodality_index": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.bimodality_index(p)
        state = lambda: None
        again = lambda: core.bimodality_index(p[:10])
    """, signal_at=0.1, bound=0.2),
    "discontinuity_measure": timed(LONG_METRIC.format(n=20_000_000) + """
        call = lambda: core.discontinuity_measure(p, 0.1)
        state = lambda: None
        again = lambda: core.discontinuity_measure(p[:10], 0.1)
    """, signal_at=0.2, bound=0.3),
    "synchronization_energy": timed(LONG_METRIC.format(n=50_000_000) + """
        a = g.random(p.size)
        call = lambda: core.synchronization_energy(p, a)
        state = lambda: None
        again = lambda: core.synchronization_energy(p[:10], a[:10])
    """, signal_at=0.1, bound=0.2),
    # The dense form: one pass over an N·N matrix, read in place.
    "synchronization_energy(dense)": timed(LONG_METRIC.format(n=10_000) + """
        a = g.random(p.size)
        w = g.random(p.size * p.size)
        call = lambda: core.synchronization_energy(p, a, w)
        state = lambda: None
        again = lambda: core.synchronization_energy(p[:3], a[:3], w[:9])
    """, signal_at=0.05, bound=0.1),
    "local_order_parameter": timed(KNN_TABLE.format(n=1_500_000, k=40) + """
        call = lambda: core.local_order_parameter(p, table)
        state = lambda: None
        again = lambda: core.local_order_parameter(p[:4], [[1], [2], [3], [0]])
    """, signal_at=0.2, bound=0.3),
    "chimera_index": timed(KNN_TABLE.format(n=1_500_000, k=40) + """
        call = lambda: core.chimera_index(p, table, 0.5)
        state = lambda: None
        again = lambda: core.chimera_index(p[:4], [[1], [2], [3], [0]], 0.5)
    """, signal_at=0.2, bound=0.3),
    "sparse_mean_phase_coherence": timed(KNN_TABLE.format(n=1_500_000, k=40) + """
        call = lambda: core.sparse_mean_phase_coherence(p, table)
        state = lambda: None
        again = lambda: core.sparse_mean_phase_coherence(p[:4], [[1], [2], [3], [0]])
    """, signal_at=0.2, bound=0.3),
    "sparse_synchronization_energy": timed(KNN_TABLE.format(n=1_500_000, k=40) + """
        call = lambda: core.sparse_synchronization_energy(p, p, table, 1.0)
        state = lambda: None
        again = lambda: core.sparse_synchronization_energy(p[:4], p[:4], [[1], [2], [3], [0]], 1.0)
    """, signal_at=0.2, bound=0.3),
    # The table is read row by row from a list of arrays (the form build_phase_knn returns).
    "chimera_index(rows)": timed(KNN_TABLE.format(n=1_500_000, k=30) + """
        rows = list(table)
        call = lambda: core.chimera_index(p, rows, 0.5)
        state = lambda: None
        again = lambda: core.chimera_index(p[:4], [[1], [2], [3], [0]], 0.5)
    """, signal_at=0.2, bound=0.3),
    "pytorch_mean_field_rk4_step": timed(F32.format(n=4_000_000) + """
        call = lambda: core.pytorch_mean_field_rk4_step(f, f, f, 1.0, 0.1, 0.1, 0.01)
        state = lambda: None
        again = lambda: core.pytorch_mean_field_rk4_step(f[:8], f[:8], f[:8], 1.0, 0.1, 0.1, 0.01)
    """, signal_at=0.2, bound=0.3),
    "pytorch_multi_rate_rk4_step(one step)": timed(F32.format(n=4_000_000) + """
        call = lambda: core.pytorch_multi_rate_rk4_step(f, f, f, 1.0, 0.1, 0.1, 0.05, 1)
        state = lambda: None
        again = lambda: core.pytorch_multi_rate_rk4_step(f[:8], f[:8], f[:8], 1.0, 0.1, 0.1, 0.05, 2)
    """, signal_at=0.2, bound=0.3),
    "pytorch_multi_rate_rk4_step(one all-pairs step)": timed(F32.format(n=3_000_000) + """
        call = lambda: core.pytorch_multi_rate_rk4_step(f, f, f, 1.0, 0.1, 0.1, 0.05, 1, mean_field=False)
        state = lambda: None
        again = lambda: core.pytorch_multi_rate_rk4_step(f[:8], f[:8], f[:8], 1.0, 0.1, 0.1, 0.05, 2, mean_field=False)
    """, signal_at=0.2, bound=0.3),
    "pytorch_fused_sub_step_rk4(one iteration)": timed(F32.format(n=4_000_000) + """
        bands = np.zeros(n, dtype=np.uint64)
        call = lambda: core.pytorch_fused_sub_step_rk4(f, f, f, bands, 1.0, 0.1, 0.1, 0.05, [1, 1, 1])
        state = lambda: None
        again = lambda: core.pytorch_fused_sub_step_rk4(f[:8], f[:8], f[:8], bands[:8], 1.0, 0.1, 0.1, 0.05, [1, 2, 3])
    """, signal_at=0.2, bound=0.3),
    "pytorch_multi_rate_derivatives": timed(F32.format(n=4_000_000) + """
        bands = (np.arange(n) % 3).astype(np.uint64)
        call = lambda: core.pytorch_multi_rate_derivatives(f, f, f, bands, 1.0, 0.1, 0.1)
        state = lambda: None
        again = lambda: core.pytorch_multi_rate_derivatives(f[:9], f[:9], f[:9], bands[:9], 1.0, 0.1, 0.1)
    """, signal_at=0.2, bound=0.3),
    "pytorch_cross_band_coupling": timed(F32.format(n=6_000_000) + """
        parent = (np.arange(n) % 1000).astype(np.uint64)
        call = lambda: core.pytorch_cross_band_coupling(f[:1000], f, f, parent)
        state = lambda: None
        again = lambda: core.pytorch_cross_band_coupling(f[:3], f[:9], f[:9], parent[:9] % 3)
    """, signal_at=0.2, bound=0.3),
    "pytorch_pac_modulation": timed(F32.format(n=10_000_000) + """
        call = lambda: core.pytorch_pac_modulation(f, f, 0.3)
        state = lambda: None
        again = lambda: core.pytorch_pac_modulation(f[:9], f[:9], 0.3)
    """, signal_at=0.1, bound=0.2),
    "pytorch_hierarchical_order_param": timed(F32.format(n=70_000_000) + """
        call = lambda: core.pytorch_hierarchical_order_param(f, [n // 2, n - n // 2])
        state = lambda: None
        again = lambda: core.pytorch_hierarchical_order_param(f[:9], [4, 5])
    """, signal_at=0.2, bound=0.3),
    "pytorch_sparse_knn_coupling": timed(F32.format(n=1_500_000) + """
        nb = g.integers(0, n, size=n * 24).astype(np.uint64)
        call = lambda: core.pytorch_sparse_knn_coupling(f, f, f, nb, 1.0, 0.1, 0.1)
        state = lambda: None
        again = lambda: core.pytorch_sparse_knn_coupling(f[:3], f[:3], f[:3], [1, 2, 0], 1.0, 0.1, 0.1)
    """, signal_at=0.5, bound=0.3),
    # The products of the bands' phases with their coupling matrices (weights of 3000 × 3000).
    "pytorch_fused_discrete_step": one_core("""
        g = np.random.default_rng(1)
        nd, nt, ng, batch = 3000, 8, 32, 2000
        n = nd + nt + ng
        ph = g.random(batch * n).astype(np.float32)
        args = (ph, ph, np.ones(nd, np.float32), np.ones(nt, np.float32), np.ones(ng, np.float32),
                g.random(nd * nd).astype(np.float32), np.ones(nt * nt, np.float32), np.ones(ng * ng, np.float32),
                1.0, 1.0, 1.0)
        call = lambda: core.pytorch_fused_discrete_step(*args, nd, nt, ng)
        state = lambda: None
        again = lambda: core.pytorch_fused_discrete_step(ph[:n], ph[:n], *args[2:], nd, nt, ng)
    """),
    "pytorch_fused_discrete_step_full": one_core("""
        g = np.random.default_rng(1)
        nd, nt, ng, batch = 3000, 8, 32, 2000
        n = nd + nt + ng
        ph = g.random(batch * n).astype(np.float32)
        args = (ph, ph, np.ones(nd, np.float32), np.ones(nt, np.float32), np.ones(ng, np.float32),
                g.random(nd * nd).astype(np.float32), np.ones(nt * nt, np.float32), np.ones(ng * ng, np.float32),
                np.ones(nt * 2 * nd, np.float32), np.ones(nt, np.float32), np.ones(ng * 2 * nt, np.float32),
                np.ones(ng, np.float32), 1.0, 1.0, 1.0, 0.01, nd, nt, ng)
        call = lambda: core.pytorch_fused_discrete_step_full(*args)
        state = lambda: None
        again = lambda: core.pytorch_fused_discrete_step_full(ph[:n], ph[:n], *args[2:])
    """),
    "csr_coupling_step": timed("""
        g = np.random.default_rng(1)
        n, k = 2_000_000, 24
        p = g.random(n) * 6.0
        cols = np.sort((np.arange(n)[:, None] * 7919 + np.arange(k)[None, :] * (n // k)) % n, axis=1).reshape(-1)
        crow = np.arange(0, n * k + 1, k, dtype=np.int64)
        w = g.random(n * k)
        call = lambda: core.csr_coupling_step(p, crow, cols, w)
        state = lambda: None
        again = lambda: core.csr_coupling_step(p[:2], [0, 1, 2], [1, 0], [1.0, 1.0])
    """, signal_at=0.1, bound=0.2),
    "sparse_knn_coupling_step": timed("""
        g = np.random.default_rng(1)
        n, k = 1_200_000, 24
        p = g.random(n) * 6.0
        ring = ((np.arange(n)[:, None] + 1 + np.arange(k)[None, :]) % n).reshape(-1)
        call = lambda: core.sparse_knn_coupling_step(p, p, ring)
        state = lambda: None
        again = lambda: core.sparse_knn_coupling_step(p[:3], p[:3], [1, 2, 0])
    """, signal_at=0.5, bound=0.3),
    "phase_to_rate": timed(LONG_METRIC.format(n=10_000_000) + """
        a = g.random(p.size)
        call = lambda: core.phase_to_rate(p, a, "soft")
        state = lambda: None
        again = lambda: core.phase_to_rate(p[:9], a[:9])
    """, signal_at=0.2, bound=0.3),
    # The selection of the k largest runs apart while the call asks the probe.
    "phase_to_rate(hard)": timed(LONG_METRIC.format(n=10_000_000) + """
        a = g.random(p.size)
        call = lambda: core.phase_to_rate(p, a, "hard", 0.5)
        state = lambda: None
        again = lambda: core.phase_to_rate(p[:9], a[:9], "hard")
    """, signal_at=0.3, bound=0.3),
    # A prime number of bins: the transform goes by Rader's method, several times the work of a
    # composite length (6 s on one core), on a thread of its own while the call asks.
    "power_spectral_density(prime length)": """
        a, p = np.ones(1000), np.random.default_rng(1).random(1000)
        call = lambda: core.power_spectral_density(a, p, n_freq_bins=6_000_011)
        state = lambda: None
        again = lambda: core.power_spectral_density(a[:8], p[:8], n_freq_bins=11)
    """,
    "detect_oscillation": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.detect_oscillation(p, window=p.size)
        state = lambda: None
        again = lambda: core.detect_oscillation(p[:30])
    """, signal_at=0.05, bound=0.1),
    "y4q1_cohens_d": timed(LONG_METRIC.format(n=25_000_000) + """
        q = p[::-1].copy()
        call = lambda: core.y4q1_cohens_d(p, q)
        state = lambda: None
        again = lambda: core.y4q1_cohens_d(p[:9], p[:7])
    """, signal_at=0.1, bound=0.2),
    "y4q1_welch_t_test": timed(LONG_METRIC.format(n=25_000_000) + """
        q = p[::-1].copy()
        call = lambda: core.y4q1_welch_t_test(p, q)
        state = lambda: None
        again = lambda: core.y4q1_welch_t_test(p[:9], p[:7])
    """, signal_at=0.1, bound=0.2),
    "model_sha256": SPARSE_FILE.format(size=2 << 30) + """
        call = lambda: core.model_sha256(path)
        state = lambda: None
        again = lambda: core.model_sha256("/proc/self/exe")
    """,
    "verify_model_manifest": """
        import atexit, hashlib, json, shutil, tempfile
        d = tempfile.mkdtemp()
        atexit.register(shutil.rmtree, d, True)
        with open(os.path.join(d, "m.bin"), "wb") as fh:
            fh.truncate(2 << 30)
        entry = {"path": "m.bin", "bytes": 2 << 30, "sha256": "0" * 64}
        with open(os.path.join(d, "manifest.json"), "w") as fh:
            json.dump({"schema_version": 1, "description": "", "files": [entry]}, fh)
        call = lambda: core.verify_model_manifest(d)
        state = lambda: None
        small = tempfile.mkdtemp()
        atexit.register(shutil.rmtree, small, True)
        with open(os.path.join(small, "m.bin"), "wb") as fh:
            fh.write(b"abc")
        entry = {"path": "m.bin", "bytes": 3, "sha256": hashlib.sha256(b"abc").hexdigest()}
        with open(os.path.join(small, "manifest.json"), "w") as fh:
            json.dump({"schema_version": 1, "description": "", "files": [entry]}, fh)
        again = lambda: core.verify_model_manifest(small)
    """,
    "inspect_onnx_model": FIELDS_FILE.format(chunks=50) + """
        call = lambda: core.inspect_onnx_model(path)
        state = lambda: None
        def again():
            try:
                core.inspect_onnx_model("/proc/self/exe")
            except ValueError:
                pass
    """,
    "validate_controller_model": FIELDS_FILE.format(chunks=50) + """
        call = lambda: core.validate_controller_model(path)
        state = lambda: None
        def again():
            try:
                core.validate_controller_model("/proc/self/exe")
            except ValueError:
                pass
    """,
})

CHILD = """
import os
os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
import json, resource, sys, time
import numpy as np
import velk._velk_core as core


class Capsule:
    # A DLPack capsule handed to NumPy, which reads objects with __dlpack__.
    def __init__(self, capsule):
        self.capsule = capsule

    def __dlpack__(self, stream=None):
        return self.capsule

    def __dlpack_device__(self):
        return (1, 0)


{setup}
before = state()
print("ready", flush=True)
try:
    call()
except KeyboardInterrupt:
    stopped = time.monotonic()
    unchanged = repr(state()) == repr(before)
    again()
    report = {{"outcome": "KeyboardInterrupt", "stopped": stopped, "unchanged": unchanged}}
except BaseException as e:
    report = {{"outcome": type(e).__name__ + ": " + str(e)[:200]}}
else:
    report = {{"outcome": "finished"}}
report["peak_bytes"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps(report), flush=True)
"""

# Defaults of a case: the signal comes SIGNAL_AT seconds after the call starts, and the call must
# have stopped BOUND seconds after it. A case's call runs for several times BOUND on one core of
# a fast machine, so a call that ignores the signal and finishes by itself fails its case.
SIGNAL_AT = 0.5
BOUND = 1.0
# The most memory a case's child may hold at its peak (the interpreter and NumPy included).
MEMORY_CAP = 1 << 30
# Only keeps a broken build from hanging the suite.
HANG_GUARD = 60.0


def run_case(case):
    if isinstance(case, str):
        case = timed(case)
    script = CHILD.format(setup=textwrap.dedent(case["setup"]))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        ready = child.stdout.readline()
        if ready != "ready\n":
            out, err = child.communicate(timeout=HANG_GUARD)
            pytest.fail(f"the child never got ready (exit status {child.returncode}):\n{ready}{out}{err}")
        time.sleep(case["signal_at"] if case["signal_at"] is not None else SIGNAL_AT)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=HANG_GUARD)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = out.strip().splitlines()
    if child.returncode != 0 or not lines or not lines[-1].startswith("{"):
        pytest.fail(f"the child gave no report (exit status {child.returncode}):\n{out}{err}")
    report = json.loads(lines[-1])
    if "stopped" in report:
        report["latency"] = report["stopped"] - sent
    report["bound"] = case["bound"] if case["bound"] is not None else BOUND
    return report


# The cases are read once the whole module has run, so that blocks of cases (and of SHORT below)
# may be added anywhere in it, the end included.
def pytest_generate_tests(metafunc):
    if "name" in metafunc.fixturenames:
        metafunc.parametrize("name", sorted(CASES))


def test_ctrl_c_stops_the_call_and_changes_nothing(name):
    report = run_case(CASES[name])
    assert report["outcome"] == "KeyboardInterrupt"
    assert report["unchanged"]
    print(f"{name}: stopped {report['latency'] * 1000:.0f} ms after SIGINT, peak {report['peak_bytes'] >> 20} MiB")
    assert report["latency"] <= report["bound"], f"stopped {report['latency']:.3f} s after SIGINT"
    assert report["peak_bytes"] <= MEMORY_CAP, f"peak {report['peak_bytes'] >> 20} MiB"


# Every other public callable of the module, with the reason it cannot run long: its work is
# linear in the arrays it is given (or reads), fixed, or bounded by a small constant. A call whose
# work a caller can make large in any other way belongs in CASES instead. Keys as in CASES:
# "function" or "Class.method" ("Class" for the constructor).
SHORT = {}

# Oscillator dynamics.
SHORT.update({
    "OscillatorState": "copies and sanitises the arrays it is given",
    "StateDerivatives": "builds a record",
    "Seed": "builds a record",
    "Seed.next_u64": "constant work",
    "Seed.next_f64": "constant work",
    "Seed.next_f64_range": "constant work",
    "Seed.jump": "logarithmic in the distance (jump-ahead by squaring)",
    "CouplingMode": "builds a record",
    "CouplingMode.mean_field": "builds a record",
    "CouplingMode.full": "copies the matrix it is given",
    "CouplingMode.sparse_knn": "builds a record",
    "CouplingMode.variant": "constant work",
    "Topology": "builds a record",
    "Topology.all_to_all": "builds a record",
    "Topology.ring": "builds a record",
    "Topology.small_world": "builds a record",
    "PhaseAmplitudeCoupling": "builds a record",
    "PhaseAmplitudeCoupling.modulate": "linear in its input",
    "KuramotoOscillator": "builds a record (a full matrix is copied)",
    "StuartLandauOscillator": "builds a record (a full matrix is copied)",
    "HopfOscillator": "builds a record (a full matrix is copied)",
    "EulerIntegrator": "builds a record",
    "RK4Integrator": "builds a record",
    "RK45Integrator": "builds a record",
    "AdaptiveResult": "builds a record",
    "ExponentialIntegrator": "builds a record",
    "MultiRateIntegrator": "builds a record",
    "BandParams": "builds a record",
    "PacPair": "builds a record",
    "BandNetwork": "builds a record",
    "BandNetwork.theta_gamma": "builds a record",
    "BandNetwork.delta_theta_gamma": "builds a record",
    "BandNetwork.n_bands": "constant work",
    "BandNetwork.total_oscillators": "constant work",
    "BandNetwork.band_size": "constant work",
    "BandNetwork.band_sizes": "linear in the number of bands",
    "BandNetwork.theoretical_capacity": "linear in its input",
    "ComplexPhasorBlender": "builds a record",
    "ComplexPhasorBlender.set_alpha": "constant work",
    "ComplexPhasorBlender.blend_scalar": "constant work",
    "EmaAmplitudeBlender": "builds a record",
    "EmaAmplitudeBlender.set_alpha": "constant work",
    "EmaAmplitudeBlender.blend": "linear in its input",
    "TemporalPropagator": "builds a record",
    "TemporalPropagator.with_separate_alpha": "builds a record",
    "TemporalPropagator.propagate_init": "linear in its input",
    "TemporalPropagator.reset": "constant work",
    "TemporalPropagator.is_initialized": "constant work",
    "core_version": "constant work",
    "dlpack_negate": "linear in its input",
    "dlpack_negate_batched": "linear in its input",
    "dlpack_round_trip": "linear in its input",
    "safe_phase_diffs_dlpack": "linear in its input",
    "clamp_finite_dlpack": "linear in its input",
    "create_band_state_py": "linear in the network's oscillators, which the network already holds",
})

# Simulation, compatibility kernels and metrics.
SHORT.update({
    "bimodality_chimera_threshold": "constant work",
    "default_chimera_threshold": "constant work",
})

# Controller daemon and model validation.
SHORT.update({
    "SubconsciousState": "builds a record",
    "SubconsciousState.to_tensor": "constant work (32 values)",
    "SubconsciousState.clone_state": "constant work",
    "ControlSignals": "builds a record",
    "ControlSignals.is_finite": "constant work",
    "ControlSignals.to_tensor": "constant work (8 values)",
    "ControlSignals.from_tensor": "constant work (8 values)",
    "SubconsciousDaemon": "starts a thread",
    "SubconsciousDaemon.submit_state": "constant work (a bounded queue)",
    "SubconsciousDaemon.get_control": "constant work",
    "TrainingHooks": "builds a record",
    "TrainingHooks.on_step_end": "constant work",
    "TrainingHooks.on_epoch_end": "builds a record",
    "BackendSelection": "builds a record",
    "BackendSelection.provider_names": "constant work",
    "select_execution_backend": "linear in the provider names it is given",
    "backend_provider_names": "constant work",
    "backend_priority": "constant work",
    "backend_provider_options": "constant work",
    "npu_firmware_candidates": "constant work",
    "resolve_npu_firmware": "a few file probes",
})

# Tensor decompositions.
SHORT.update({
    "CPDecompositionBridge": "random factors, linear in the shape's sides times the rank",
    "CPDecompositionBridge.weights": "copies its weights",
    "CPDecompositionBridge.factors": "copies its factors",
    "PolyadicTensorBridge": "builds a record",
    "PolyadicTensorBridge.core": "copies its core",
    "PolyadicTensorBridge.factors": "copies its factors",
    "PolyadicTensorBridge.mode_n_unfold": "linear in its input (a copy in another order)",
})


# Short public callables of the training, tracking and evaluation bindings, with the reason.
SHORT.update({
    "PhaseTrackerFrozenBridge": "constructor: draws or sets its parameters once, linear in their number",
    "PhaseTrackerFrozenBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "PhaseTrackerFrozenBridge.state_dict": "writes its parameters once: linear in their number",
    "PhaseTrackerStaticBridge": "constructor: draws or sets its parameters once, linear in their number",
    "PhaseTrackerStaticBridge.encode":
        "two layers of a fixed hidden width (64) per branch: a fixed number of multiply-adds per value of its input and output (its products ask the interrupt probe)",
    "PhaseTrackerStaticBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "PhaseTrackerStaticBridge.state_dict": "writes its parameters once: linear in their number",
    "PhaseTrackerStaticEncodeCtx": "a backward context: made by its bridge's forward call only",
    "PhaseTrackerStaticEncodeCtx.backward": "the encode's chain rule written out: one pass of products",
    "PhaseTrackerStaticEvolveCtx": "a backward context: made by its bridge's forward call only",
    "PhaseTrackerStaticSimilarityCtx": "a backward context: made by its bridge's forward call only",
    "SlotAttentionFrozenBridge": "constructor: draws or sets its parameters once, linear in their number",
    "SlotAttentionFrozenBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "SlotAttentionFrozenBridge.state_dict": "writes its parameters once: linear in their number",
    "SlotAttentionNoGRUBridge": "constructor: draws or sets its parameters once, linear in their number",
    "SlotAttentionNoGRUBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "SlotAttentionNoGRUBridge.state_dict": "writes its parameters once: linear in their number",
    "SlotAttentionNoGRUProcessFrameCtx": "a backward context: made by its bridge's forward call only",
    "SlotAttentionNoGRUSimilarityCtx": "a backward context: made by its bridge's forward call only",
    "SlotAttentionNoGRUSimilarityCtx.backward": "one product of two slot sets and its two gradients",
    "AdaptiveOscillatorAllocatorBridge": "constructor: draws or sets its parameters once, linear in their number",
    "AdaptiveOscillatorAllocatorBridge.allocate": "constant work: one budget from one complexity",
    "AdaptiveOscillatorAllocatorBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "AdaptiveOscillatorAllocatorBridge.state_dict": "writes its parameters once: linear in their number",
    "DynamicPhaseTrackerBridge": "constructor: draws or sets its parameters once, linear in their number",
    "OscillatorBudget": "a result record: reads its fields",
    "OscillatorBudget.total": "constant work",
    "estimate_complexity": "linear in its input",
    "OscillatoryAttentionBridge": "constructor: draws or sets its parameters once, linear in their number",
    "OscillatoryAttentionBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "OscillatoryAttentionBridge.set_alpha": "linear in its input",
    "OscillatoryAttentionBridge.state_dict": "writes its parameters once: linear in their number",
    "OscillatoryAttentionCtx": "a backward context: made by its bridge's forward call only",
    "HybridDERIroV2Bridge": "constructor: draws or sets its parameters once, linear in their number",
    "HybridDERIroV2Bridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "HybridDERIroV2Bridge.state_dict": "writes its parameters once: linear in their number",
    "HybridDERIroV2Ctx": "a backward context: made by its bridge's forward call only",
    "RipBridge": "constructor: draws or sets its parameters once, linear in their number",
    "RipBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "RipBridge.state_dict": "writes its parameters once: linear in their number",
    "RipBridge.step": "one update: linear in the parameters and gradients given",
    "ScalrBridge": "constructor: draws or sets its parameters once, linear in their number",
    "ScalrBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "ScalrBridge.state_dict": "writes its parameters once: linear in their number",
    "ScalrBridge.step": "one update: linear in the parameters and gradients given",
    "SyncGdBridge": "constructor: draws or sets its parameters once, linear in their number",
    "SyncGdBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "SyncGdBridge.state_dict": "writes its parameters once: linear in their number",
    "SyncGdBridge.step": "one update: linear in the parameters and gradients given",
    "AdversarialEvalResult": "a result record: reads its fields",
    "BootstrapCi": "a result record: reads its fields",
    "MotAccumulator": "constructor: an empty accumulator",
    "MotSummary": "a result record: reads its fields",
    "TemporalMetrics": "a result record: reads its fields",
    "WelchTTest": "a result record: reads its fields",
    "binding_robustness_score": "linear in its input",
    "cohens_d": "linear in its input",
    "compute_p_value": "linear in its input",
    "identity_overcount": "linear in the match history",
    "identity_switches": "linear in the match history",
    "iou_distance_matrix": "linear in its output (one value per object and hypothesis)",
    "mostly_tracked_lost": "linear in the match history",
    "py_compute_full_temporal_metrics": "linear in the match history",
    "py_welch_t_test": "linear in its input",
    "recovery_speed": "linear in the match history",
    "temporal_smoothness": "linear in its input",
    "track_duration_stats": "linear in the match history",
    "track_fragmentation_rate": "linear in the match history",
    "PhaseTrackerBridge": "constructor: draws or sets its parameters once, linear in their number",
    "PhaseTrackerBridge.encode":
        "two layers of a fixed hidden width (64) per branch: a fixed number of multiply-adds per value of its input and output (its products ask the interrupt probe)",
    "PhaseTrackerBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "PhaseTrackerBridge.state_dict": "writes its parameters once: linear in their number",
    "PhaseTrackerEncodeCtx": "a backward context: made by its bridge's forward call only",
    "PhaseTrackerEncodeCtx.backward": "the encode's chain rule written out: one pass of products",
    "PhaseTrackerEvolveCtx": "a backward context: made by its bridge's forward call only",
    "PhaseTrackerSimilarityCtx": "a backward context: made by its bridge's forward call only",
    "TrackingResult": "a result record: reads its fields",
    "SlotAttentionModuleBridge": "constructor: draws or sets its parameters once, linear in their number",
    "SlotAttentionModuleBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "SlotAttentionModuleBridge.state_dict": "writes its parameters once: linear in their number",
    "SlotAttentionModuleCtx": "a backward context: made by its bridge's forward call only",
    "TemporalSlotAttentionMOTBridge": "constructor: draws or sets its parameters once, linear in their number",
    "TemporalSlotAttentionMOTBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "TemporalSlotAttentionMOTBridge.state_dict": "writes its parameters once: linear in their number",
    "TemporalSlotAttentionMOTProcessFrameCtx": "a backward context: made by its bridge's forward call only",
    "TemporalSlotAttentionMOTSimilarityCtx": "a backward context: made by its bridge's forward call only",
    "TemporalSlotAttentionMOTSimilarityCtx.backward": "one product of two slot sets and its two gradients",
    "GatedPhaseActivationBridge": "constructor: draws or sets its parameters once, linear in their number",
    "GatedPhaseActivationBridge.forward":
        "element-wise operations over its input and per-column weights: linear in its input",
    "GatedPhaseActivationBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "GatedPhaseActivationBridge.state_dict": "writes its parameters once: linear in their number",
    "GatedPhaseActivationCtx": "a backward context: made by its bridge's forward call only",
    "GatedPhaseActivationCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "ResonanceLayerBridge": "constructor: draws or sets its parameters once, linear in their number",
    "ResonanceLayerBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "ResonanceLayerBridge.load_torch_weights": "copies the given tensors: linear in their size",
    "ResonanceLayerBridge.parameter_values": "copies its parameters: linear in their number",
    "ResonanceLayerBridge.state_dict": "writes its parameters once: linear in their number",
    "ResonanceLayerCtx": "a backward context: made by its bridge's forward call only",
    "DenseAutoencoderBridge": "constructor: draws or sets its parameters once, linear in their number",
    "DenseAutoencoderBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "DenseAutoencoderBridge.load_torch_weights": "copies the given tensors: linear in their size",
    "DenseAutoencoderBridge.state_dict": "writes its parameters once: linear in their number",
    "DenseAutoencoderClassifyCtx": "a backward context: made by its bridge's forward call only",
    "DenseAutoencoderClassifyCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "DenseAutoencoderCtx": "a backward context: made by its bridge's forward call only",
    "DenseAutoencoderCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "PhaseToRateAutoencoderBridge": "constructor: draws or sets its parameters once, linear in their number",
    "PhaseToRateAutoencoderBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "PhaseToRateAutoencoderBridge.load_torch_weights": "copies the given tensors: linear in their size",
    "PhaseToRateAutoencoderBridge.state_dict": "writes its parameters once: linear in their number",
    "PhaseToRateAutoencoderClassifyCtx": "a backward context: made by its bridge's forward call only",
    "PhaseToRateAutoencoderClassifyCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "PhaseToRateAutoencoderCtx": "a backward context: made by its bridge's forward call only",
    "PhaseToRateAutoencoderCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "PhaseToRateConverterBridge": "constructor: draws or sets its parameters once, linear in their number",
    "PhaseToRateConverterBridge.forward":
        "element-wise operations and, in the hard and annealed modes, one selection per row: linear in its input",
    "PhaseToRateConverterBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "PhaseToRateConverterBridge.state_dict": "writes its parameters once: linear in their number",
    "PhaseToRateConverterCtx": "a backward context: made by its bridge's forward call only",
    "PhaseToRateConverterCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "DiscreteDeltaThetaGammaBridge": "constructor: draws or sets its parameters once, linear in their number",
    "DiscreteDeltaThetaGammaBridge.load_torch_weights": "copies the given tensors: linear in their size",
    "DiscreteDeltaThetaGammaBridge.order_parameters": "linear in its input",
    "DiscreteDeltaThetaGammaBridge.pac_index": "linear in its input",
    "DiscreteDeltaThetaGammaBridge.step": "one step (it asks the probe between groups of rows when that step is long)",
    "DiscreteDeltaThetaGammaLayerBridge": "constructor: draws or sets its parameters once, linear in their number",
    "DiscreteDeltaThetaGammaLayerBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "DiscreteDeltaThetaGammaLayerBridge.load_torch_weights": "copies the given tensors: linear in their size",
    "DiscreteDeltaThetaGammaLayerBridge.parameter_values": "copies its parameters: linear in their number",
    "DiscreteDeltaThetaGammaLayerBridge.state_dict": "writes its parameters once: linear in their number",
    "DiscreteDeltaThetaGammaLayerCtx": "a backward context: made by its bridge's forward call only",
    "HierarchicalResonanceLayerBridge": "constructor: draws or sets its parameters once, linear in their number",
    "HierarchicalResonanceLayerBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "HierarchicalResonanceLayerBridge.load_torch_weights": "copies the given tensors: linear in their size",
    "HierarchicalResonanceLayerBridge.state_dict": "writes its parameters once: linear in their number",
    "HierarchicalResonanceLayerCtx": "a backward context: made by its bridge's forward call only",
    "PhaseAmplitudeCouplingLayerBridge": "constructor: draws or sets its parameters once, linear in their number",
    "PhaseAmplitudeCouplingLayerBridge.forward":
        "element-wise operations and per-row means: linear in its input",
    "PhaseAmplitudeCouplingLayerBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "PhaseAmplitudeCouplingLayerBridge.state_dict": "writes its parameters once: linear in their number",
    "PhaseAmplitudeCouplingLayerCtx": "a backward context: made by its bridge's forward call only",
    "PhaseAmplitudeCouplingLayerCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "DGLayerBridge": "constructor: draws or sets its parameters once, linear in their number",
    "DGLayerBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "DGLayerBridge.state_dict": "writes its parameters once: linear in their number",
    "DGLayerCtx": "a backward context: made by its bridge's forward call only",
    "DentateGyrusConverterBridge": "constructor: draws or sets its parameters once, linear in their number",
    "DentateGyrusConverterCtx": "a backward context: made by its bridge's forward call only",
    "FeedforwardInhibitionBridge": "constructor: draws or sets its parameters once, linear in their number",
    "FeedforwardInhibitionBridge.forward":
        "element-wise operations: linear in its input",
    "FeedforwardInhibitionCtx": "a backward context: made by its bridge's forward call only",
    "FeedforwardInhibitionCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "OscillatoryWeightInitBridge": "constructor: draws or sets its parameters once, linear in their number",
    "OscillatoryWeightInitBridge.bias": "linear in the vector it makes",
    "OscillatoryWeightInitBridge.matrix": "linear in the matrix it makes",
    "SparsityRegularizationLossBridge": "constructor: draws or sets its parameters once, linear in their number",
    "SparsityRegularizationLossBridge.forward":
        "element-wise operations and one mean: linear in its input",
    "SparsityRegularizationLossCtx": "a backward context: made by its bridge's forward call only",
    "SparsityRegularizationLossCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "DSiLUBridge": "constructor: draws or sets its parameters once, linear in their number",
    "DSiLUBridge.forward":
        "element-wise operations: linear in its input",
    "DSiLUCtx": "a backward context: made by its bridge's forward call only",
    "DSiLUCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "FeedbackInhibitionBridge": "constructor: draws or sets its parameters once, linear in their number",
    "FeedbackInhibitionBridge.forward":
        "a selection of the k largest per row and element-wise operations: at most n log n in its input",
    "FeedbackInhibitionCtx": "a backward context: made by its bridge's forward call only",
    "FeedbackInhibitionCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "HolomorphicActivationBridge": "constructor: draws or sets its parameters once, linear in their number",
    "HolomorphicActivationBridge.forward":
        "element-wise operations: linear in its input",
    "HolomorphicActivationCtx": "a backward context: made by its bridge's forward call only",
    "HolomorphicActivationCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "HolomorphicEnergyBridge": "constructor: draws or sets its parameters once, linear in their number",
    "HolomorphicEnergyCtx": "a backward context: made by its bridge's forward call only",
    "HolomorphicEnergyCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "HolomorphicEpTrainer": "constructor: draws or sets its parameters once, linear in their number",
    "PhaseActivationBridge": "constructor: draws or sets its parameters once, linear in their number",
    "PhaseActivationBridge.forward":
        "element-wise operations: linear in its input",
    "PhaseActivationCtx": "a backward context: made by its bridge's forward call only",
    "PhaseActivationCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "DERIroModelBridge": "constructor: draws or sets its parameters once, linear in their number",
    "DERIroModelBridge.load_state_dict": "reads the checkpoint once: linear in its length",
    "DERIroModelBridge.load_torch_weights": "copies the given tensors: linear in their size",
    "DERIroModelBridge.state_dict": "writes its parameters once: linear in their number",
    "DERIroModelCtx": "a backward context: made by its bridge's forward call only",
    "TrainingResult": "a result record: reads its fields",
})


def public_callables():
    import velk._velk_core as core
    names = []
    for name in dir(core):
        if name.startswith("_"):
            continue
        obj = getattr(core, name)
        if isinstance(obj, type):
            names.append(name)
            for attr, value in vars(obj).items():
                if not attr.startswith("_") and (callable(value) or isinstance(value, staticmethod)):
                    names.append(f"{name}.{attr}")
        elif callable(obj):
            names.append(name)
    return names


def test_every_public_callable_is_a_case_or_short():
    covered = {key.split("(")[0] for key in CASES}
    missing = [name for name in public_callables() if name not in covered and name not in SHORT]
    assert not missing, f"{len(missing)} callables neither in CASES nor in SHORT: {missing}"
    stale = [name for name in SHORT if name not in set(public_callables())]
    assert not stale, f"SHORT names no public callable: {stale}"
