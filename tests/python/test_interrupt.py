"""Ctrl-C stops every call whose length the caller sets.

Each case runs in a child process pinned to one core that starts one such call and receives
SIGINT while it runs, the way a terminal's Ctrl-C reaches a program that holds the interpreter
lock. A call of practically endless work (most are sized for minutes or years) is signalled
SIGNAL_AT seconds after its start; a call of finite work is first timed uninterrupted in a child
of its own, then signalled FRACTION of its length after its start (see interrupt_harness.py; a
call that still ends before its signal is signalled earlier, and a case whose call cannot be
signalled inside is skipped, saying why). The call must end within BOUND seconds of the signal
in one of the two documented ways: stopped with KeyboardInterrupt, its objects and seeds as they
were, or completed, with the state an uninterrupted call leaves, and KeyboardInterrupt raised
before the next statement. Afterwards the objects must still work. Every child stays within
MEMORY_CAP: the cases are long by work, not by memory.
"""
import queue
from concurrent.futures import ThreadPoolExecutor

import pytest

from build_modules import SANITIZED
from interrupt_harness import (BOUND, CORES, FRACTION, MEMORY_CAP, PARALLEL, SIGNAL_AT, length, run_child,
                               signalled)


# A case whose call has finite work: the harness measures it, and signals it `fraction` of its
# length after its start (later for a call whose long stretch lies late in it).
def timed(setup, fraction=FRACTION):
    return {"setup": setup, "fraction": fraction}


# Each case: a setup text, when the call's work is practically endless, or timed(setup). The setup
# defines `call()`, `state()` returning what a stopped call must not change (and a completed one
# must leave as an uninterrupted call does; checkpoint bytes are compared without their parameter
# ids there), and `again()`, a short call that shows the objects still work.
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
    # One budget object a step: eight million of them are about a second on one core and 700 MiB.
    "AdaptiveOscillatorAllocatorBridge.sweep_complexity": timed("""
        b = core.AdaptiveOscillatorAllocatorBridge(8, 64)
        call = lambda: b.sweep_complexity(8 * 10**6)
        state = lambda: b.state_dict()
        again = lambda: b.sweep_complexity(3)
    """),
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
    # 25 million distances: 2.7 s on one core and 900 MiB.
    "MotAccumulator.update": timed("""
        acc = core.MotAccumulator()
        acc.update(0, [1, 2], [7, 8], [[0.1, 0.2], [0.3, 0.4]])
        d = np.random.default_rng(2).uniform(0, 1, (5000, 5000))
        call = lambda: acc.update(1, list(range(5000)), list(range(5000)), d)
        s = lambda x: (x.mota, x.motp, x.idf1, x.num_matches, x.num_switches, x.num_misses, x.num_false_positives,
                       x.num_objects)
        state = lambda: s(acc.summary())
        again = lambda: acc.update(2, [1], [7], [[0.1]])
    """),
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
        b = core.PolyadicTensorBridge([2500, 2500, 2], 2500)
        x = np.random.default_rng(1).random((2500, 2500, 2))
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
# window, a lag, a degree, k or N. `one_core` marks a call that would use the pool: on one core
# its work outlasts the signal however many workers the pool would have.
def one_core(setup):
    return setup



KNN_MODEL = """
    n = 10000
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
        model = core.KuramotoOscillator(420, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
        st = core.OscillatorState.create_random(420, (0.5, 2.0), core.Seed(1, 2))
        integ = core.ExponentialIntegrator(1260, max_direct_dim=10**6)
        call = lambda: integ.step(model, st, 0.01)
        state = lambda: (list(st.phase), repr(integ))
        small = core.KuramotoOscillator(8, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
        again = lambda: core.ExponentialIntegrator(24).step(small, core.OscillatorState.create_synchronized(8, 1.0), 0.01)
    """),
    "ExponentialIntegrator.step(stiff)": one_core("""
        model = core.KuramotoOscillator(1400, 1.0, 0.1, 0.05, core.CouplingMode.mean_field())
        st = core.OscillatorState.create_random(1400, (0.5, 2.0), core.Seed(1, 2))
        integ = core.ExponentialIntegrator(4200, stiff_mode=True)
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
    # About 2 s (2.5 s) on one core and 800 MiB (650 MiB).
    "sparse_coupling_matrix": timed("""
        call = lambda: core.sparse_coupling_matrix(4000, sparsity=0.9)
        state = lambda: None
        again = lambda: core.sparse_coupling_matrix(10)
    """),
    "sparse_coupling_matrix_csr": timed("""
        call = lambda: core.sparse_coupling_matrix_csr(6500, sparsity=0.99)
        state = lambda: None
        again = lambda: core.sparse_coupling_matrix_csr(10)
    """),
    # 15 million neighbour indices (720 MiB): 2.5 s and 1.2 s on one core.
    "build_knn_neighbors": timed("""
        call = lambda: core.build_knn_neighbors(100_000, k=150)
        state = lambda: None
        again = lambda: core.build_knn_neighbors(10, k=3)
    """),
    "small_world_topology_indices": timed("""
        call = lambda: core.small_world_topology_indices(100_000, 150, 0.5, 1)
        state = lambda: None
        again = lambda: core.small_world_topology_indices(10, 4, 0.5, 1)
    """),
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
    # The largest matrix within MEMORY_CAP (780 MiB) takes 0.45 s on one core.
    "Topology.build_matrix": timed("""
        topo = core.Topology.ring(4)
        call = lambda: topo.build_matrix(7000, 1.0)
        state = lambda: repr(topo)
        again = lambda: topo.build_matrix(10, 1.0)
    """),
    # 80 neighbours of 500 000 phases: about 1.4 s on one core and 750 MiB.
    "build_phase_knn": timed("""
        p = np.random.default_rng(1).random(500_000) * 6.0
        call = lambda: core.build_phase_knn(p, 80)
        state = lambda: None
        again = lambda: core.build_phase_knn(p[:10], 3)
    """),
    "OscillatorState.phase_knn_index": timed("""
        st = core.OscillatorState.create_random(500_000, (0.5, 2.0), core.Seed(1, 2))
        call = lambda: st.phase_knn_index(80)
        state = lambda: list(st.phase[:100])
        again = lambda: core.OscillatorState.create_random(10, (0.5, 2.0), core.Seed(1, 2)).phase_knn_index(3)
    """),
    # The largest matrix within MEMORY_CAP (880 MiB) takes 0.4 s on one core.
    "phase_coherence_matrix": timed("""
        p = np.random.default_rng(1).random(10500) * 6.0
        call = lambda: core.phase_coherence_matrix(p)
        state = lambda: None
        again = lambda: core.phase_coherence_matrix(p[:10])
    """),
    # 30 million oscillators: about a second on one core and 700 MiB.
    "OscillatorState.create_random": timed("""
        seed = core.Seed(3, 4)
        call = lambda: core.OscillatorState.create_random(30_000_000, (0.5, 2.0), seed)
        state = lambda: (seed.counter, seed.key)
        again = lambda: core.OscillatorState.create_random(10, (0.5, 2.0), seed)
    """),
    # 32 million oscillators: 0.6 s on one core and 760 MiB.
    "OscillatorState.create_synchronized": timed("""
        call = lambda: core.OscillatorState.create_synchronized(32_000_000, 1.0)
        state = lambda: None
        again = lambda: core.OscillatorState.create_synchronized(10, 1.0)
    """),
})
# One neighbour over 4 million phases: the index is its phase sort, 3 s on one core and 800 MiB.
CASES["build_phase_knn(sort)"] = timed("""
    p = np.random.default_rng(1).random(4_000_000) * 6.0
    call = lambda: core.build_phase_knn(p, 1)
    state = lambda: None
    again = lambda: core.build_phase_knn(p[:10], 3)
""")
for model in ("KuramotoOscillator", "StuartLandauOscillator", "HopfOscillator"):
    make = {"KuramotoOscillator": "core.KuramotoOscillator(n, 1.0, 0.1, 0.05, mode)",
            "StuartLandauOscillator": "core.StuartLandauOscillator(n, 1.0, 0.5, mode)",
            "HopfOscillator": "core.HopfOscillator(n, 1.0, 0.5, 0.1, mode)"}[model]
    # The neighbour lists of 10 000 oscillators fill 800 MiB: 1.5 s on one core.
    CASES[f"{model}.compute_derivatives"] = timed(KNN_MODEL + f"""
    mode = core.CouplingMode.sparse_knn(n - 1)
    m = {make}
    call = lambda: m.compute_derivatives(st)
    n, mode = 8, core.CouplingMode.sparse_knn(3)
    again = lambda: {make}.compute_derivatives(small)
""")
    CASES[f"{model}.dynamics_vjp"] = one_core(KNN_MODEL.replace("n = 10000", "n = 20000") + f"""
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
# A list of 16 million floats: about a second on one core and 750 MiB.
for ic, args in (("gaussian_bump_ic", "1.0, 0.1, 0.0, 0.1, 7"), ("half_sync_half_random_ic", "0.0, 0.1, 7"),
                 ("chimera_initial_condition", "7")):
    CASES[ic] = timed(f"""
    call = lambda: core.{ic}(16_000_000, {args})
    state = lambda: None
    again = lambda: core.{ic}(10, {args})
""")

# A single step of an integrator is one to seven evaluations of the model, each of which may be
# long (a sparse coupling over k = N - 1 neighbours).
# (An Euler step is one evaluation, 1.5 s on one core.)
for integ in ("EulerIntegrator", "RK4Integrator", "RK45Integrator"):
    CASES[f"{integ}.step"] = timed(KNN_MODEL + f"""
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
# (2.3 s on one core for 10 million oscillators, 830 MiB.)
CASES["power_spectral_density"] = timed("""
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
# 8 million nodes: a second on one core and 770 MiB.
CASES["ring_topology_indices"] = timed("""
    call = lambda: core.ring_topology_indices(8_000_000, 2)
    state = lambda: None
    again = lambda: core.ring_topology_indices(10, 2)
""")
# 16 million pairs: their distances take a tenth of a second, the lists of them 1.4 s (770 MiB).
CASES["iou_distance_matrix"] = timed("""
    boxes = [(float(i % 100), float(i // 100), 10.0, 10.0) for i in range(4000)]
    call = lambda: core.iou_distance_matrix(boxes, boxes)
    state = lambda: boxes[:3]
    again = lambda: core.iou_distance_matrix(boxes[:3], boxes[:2])
""")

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
        out, ctx = b.forward(np.ones((6, 4096, 32)))
        g = np.ones((6, 4096, 32))
        call = lambda: ctx.backward(g)
        state = lambda: b.state_dict()
        again = lambda: b.forward(np.ones((1, 3, 32)))[1].backward(np.ones((1, 3, 32)))
    """),
    "HybridDERIroV2Bridge.forward(n_layers)": """
        b = core.HybridDERIroV2Bridge(6, 4, d_model=8, n_heads=2, n_layers=5000, n_delta=2, n_theta=2, n_gamma=2)
        x = np.ones((200, 6))
        call = lambda: b.forward(x)
        state = lambda: b.state_dict()
        again = lambda: b.forward(x[:1])
    """,
    # The backward pass holds 2.4 MiB a layer: 300 layers take about a second on one core.
    "HybridDERIroV2Ctx.backward": timed("""
        b = core.HybridDERIroV2Bridge(6, 4, d_model=8, n_heads=2, n_layers=300, n_delta=2, n_theta=2, n_gamma=2)
        out, ctx = b.forward(np.ones((200, 6)))
        call = lambda: ctx.backward(np.ones((200, 4)))
        state = lambda: b.state_dict()
        again = lambda: b.forward(np.ones((1, 6)))
    """),
})
for tracker in ("PhaseTrackerBridge", "PhaseTrackerStaticBridge"):
    CASES[f"{tracker}.phase_similarity"] = f"""
        b = core.{tracker}(4)
        ph = np.full((4000, 2000), 0.5)
        call = lambda: b.phase_similarity(ph, ph)
        state = lambda: b.state_dict()
        again = lambda: b.phase_similarity(np.full((2, 3), 0.5), np.full((4, 3), 0.5))
    """
    CASES[f"{tracker[:-6]}SimilarityCtx.backward"] = f"""
        b = core.{tracker}(4)
        ph = np.full((800, 2000), 0.5)
        sim, ctx = b.phase_similarity(ph, ph)
        g = np.ones((800, 800))
        call = lambda: ctx.backward(g)
        state = lambda: b.state_dict()
        again = lambda: b.phase_similarity(np.full((2, 3), 0.5), np.full((4, 3), 0.5))[1].backward(np.ones((2, 4)))
    """
for tracker in ("PhaseTrackerBridge", "PhaseTrackerStaticBridge", "PhaseTrackerFrozenBridge"):
    key = f"{tracker}.match_frames" + ("(detections)" if f"{tracker}.match_frames" in CASES else "")
    rows = 3000 if tracker == "PhaseTrackerStaticBridge" else 2000  # the static evolution is cheap
    CASES[key] = f"""
        b = core.{tracker}(4, n_delta=1, n_theta=1, n_gamma=1000, n_discrete_steps=1)
        det = np.ones(({rows}, 4))
        call = lambda: b.match_frames(det, det)
        state = lambda: b.state_dict()
        again = lambda: b.match_frames(det[:3], det[:2])
    """
    CASES[f"{tracker}.track_sequence"] = f"""
        b = core.{tracker}(4, n_delta=1, n_theta=1, n_gamma=1000, n_discrete_steps=1)
        det = np.ones((2000, 4))
        call = lambda: b.track_sequence([det, det, det])
        state = lambda: b.state_dict()
        again = lambda: b.track_sequence([det[:3], det[:2]])
    """

# Slot attention over a large batch asks between pieces of the batch within each iteration; frames
# of one size are bound as one batch. (Drawing the slots' noise, linear in the slots, comes first.)
CASES["SlotAttentionModuleBridge.forward(batch)"] = """
    b = core.SlotAttentionModuleBridge(8, 64, 4, num_iterations=50)
    seed = core.Seed(5, 6)
    x = np.ones((8000, 3, 4))
    call = lambda: b.forward(x, seed)
    state = lambda: (seed.counter, seed.key, b.state_dict())
    again = lambda: b.forward(x[:2], seed)
"""
for tracker in ("TemporalSlotAttentionMOTBridge", "SlotAttentionNoGRUBridge"):
    CASES[f"{tracker}.track_sequence(bound)"] = f"""
        b = core.{tracker}(4, num_slots=8, slot_dim=64, num_iterations=50)
        seed = core.Seed(5, 6)
        frames = [np.ones((3, 4))] * 4000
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
    # (The recorded steps hold 750 MiB: 1.9 s on one core.)
    "ResonanceLayerCtx.backward": timed("""
        b = core.ResonanceLayerBridge(8, 3, n_steps=400000)
        ws = [np.from_dlpack(Capsule(w)).copy() for w in b.parameter_values()]
        out, ctx = b.forward(np.ones((2, 3)), ws)
        call = lambda: ctx.backward(np.ones((2, 8)))
        state = lambda: b.state_dict()
        again = lambda: b.state_dict()
    """),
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
    # (The recorded steps hold 600 MiB: 1.2 s on one core.)
    "DiscreteDeltaThetaGammaLayerCtx.backward": timed("""
        b = core.DiscreteDeltaThetaGammaLayerBridge(2, 2, 2, n_dims=3, n_steps=200000)
        ws = [np.from_dlpack(Capsule(w)).copy() for w in b.parameter_values()]
        out, ctx = b.forward(np.ones((2, 3)), ws)
        call = lambda: ctx.backward(np.ones((2, 6)))
        state = lambda: b.state_dict()
        again = lambda: b.state_dict()
    """),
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
    # The recorded steps of the forward call hold 650 MiB: its backward pass takes 2 s on one core.
    "DERIroModelCtx.backward": timed("""
        b = core.DERIroModelBridge(2, 2, 2, 1, 1000000)
        out, ctx = b.forward(np.full((1, 2), 0.5))
        call = lambda: ctx.backward(np.ones((1, 2)))
        state = lambda: b.state_dict()
        again = lambda: b.state_dict()
    """),
    # (The backward pass's memory check asks 8.8 KiB a recorded iteration: 80 000 take 1.2 s.)
    "SlotAttentionModuleCtx.backward": timed("""
        b = core.SlotAttentionModuleBridge(2, 4, 3, num_iterations=80000)
        seed = core.Seed(5, 6)
        out, ctx = b.forward(np.ones((1, 3, 3)), seed)
        call = lambda: ctx.backward(np.ones((1, 2, 4)))
        state = lambda: (seed.counter, seed.key, b.state_dict())
        again = lambda: b.state_dict()
    """),
})
for tracker in ("PhaseTrackerBridge", "PhaseTrackerStaticBridge"):
    # The recorded steps hold 14 KiB each (60 000 of them take 1.1 s on one core); the static
    # steps are cheap (5 million take 2.5 s).
    steps = 60000 if tracker == "PhaseTrackerBridge" else 5000000
    CASES[f"{tracker[:-6]}EvolveCtx.backward"] = timed(f"""
        b = core.{tracker}(4, n_discrete_steps={steps})
        ph = np.full((3, 28), 0.5)
        p, a, ctx = b.evolve(ph, ph)
        call = lambda: ctx.backward(np.ones((3, 28)), np.ones((3, 28)))
        state = lambda: b.state_dict()
        again = lambda: b.encode(np.ones((3, 4)))
    """)
for tracker in ("TemporalSlotAttentionMOTBridge", "SlotAttentionNoGRUBridge", "SlotAttentionFrozenBridge"):
    CASES[f"{tracker}.match_frames"] = f"""
        b = core.{tracker}(4, num_slots=2, slot_dim=4, num_iterations=2**62)
        seed = core.Seed(5, 6)
        call = lambda: b.match_frames(np.ones((3, 4)), np.ones((2, 4)), seed)
        state = lambda: (seed.counter, seed.key, b.state_dict())
        again = lambda: b.state_dict()
    """
# (The backward pass's memory check asks 8.8 KiB a recorded iteration without the GRU, so 80 000
# iterations: 1.1 s on one core; with the GRU, the forward call's asks 21 KiB, so 40 000: 0.5 s.)
for tracker in ("TemporalSlotAttentionMOT", "SlotAttentionNoGRU"):
    iterations = 40000 if tracker == "TemporalSlotAttentionMOT" else 80000
    CASES[f"{tracker}ProcessFrameCtx.backward"] = timed(f"""
        b = core.{tracker}Bridge(4, num_slots=2, slot_dim=4, num_iterations={iterations})
        seed = core.Seed(5, 6)
        out = b.process_frame(np.ones((3, 4)), seed)
        ctx = out[-1]
        call = lambda: ctx.backward(np.ones((1, 2, 4)))
        state = lambda: (seed.counter, seed.key, b.state_dict())
        again = lambda: b.state_dict()
    """)
for attack in ("phase_tracker", "slot_attention"):
    tracker = "PhaseTrackerBridge(4)" if attack == "phase_tracker" else \
        "TemporalSlotAttentionMOTBridge(4, num_slots=2, slot_dim=4)"
    CASES[f"py_adversarial_evaluate_{attack}"] = f"""
        b = core.{tracker}
        call = lambda: core.py_adversarial_evaluate_{attack}(b, 0.1, n_sequences=10**6, n_frames=3)
        state = lambda: b.state_dict()
        again = lambda: core.py_adversarial_evaluate_{attack}(b, 0.1, n_sequences=1, n_frames=2)
    """

# A single sweep of the CP fit on a large tensor (seconds on one core), and the reconstruction of
# a large model from factor columns too large for the caches. Its fit costs about twice the
# reconstruction, so the reconstruction is short.
CASES["CPDecompositionBridge.decompose(sweep)"] = one_core("""
    b = core.CPDecompositionBridge([100, 100, 1000], 300, max_iter=2, tol=10.0)
    x = np.random.default_rng(1).random((100, 100, 1000))
    call = lambda: b.decompose(x)
    state = lambda: b.is_decomposed
    again = lambda: core.CPDecompositionBridge([30, 30, 30], 3, max_iter=100, tol=0.5).decompose(
        np.ascontiguousarray(x[:30, :30, :30]))
""")
CASES["CPDecompositionBridge.reconstruct"] = timed("""
    import hashlib
    b = core.CPDecompositionBridge([500, 20000], 250, max_iter=2, tol=10.0)
    b.decompose(np.random.default_rng(1).random((500, 20000)))
    call = lambda: b.reconstruct()
    state = lambda: hashlib.sha256(b"".join(np.from_dlpack(Capsule(w)).tobytes()
                                            for w in [b.weights()] + b.factors())).hexdigest()
    again = lambda: core.CPDecompositionBridge([2, 3], 1, max_iter=5, tol=10.0).decompose(np.ones((2, 3)))
""")
# The Tucker reconstruction: the mode products of a full-rank core of 272³ entries, fitted first.
# The fit costs about three times the reconstruction, which is therefore short (about a second).
for method, args in (("reconstruct", ""), ("reconstruction_error", "x")):
    CASES[f"PolyadicTensorBridge.{method}"] = timed(f"""
    import hashlib
    b = core.PolyadicTensorBridge([272, 272, 272], 100000)
    x = np.random.default_rng(1).random((272, 272, 272))
    b.decompose(x)
    call = lambda: b.{method}({args})
    state = lambda: hashlib.sha256(b"".join(np.from_dlpack(Capsule(w)).tobytes()
                                            for w in [b.core()] + b.factors())).hexdigest()
    again = lambda: b.{method}({args})
""")
# A band network evaluates each band's model: over sparse coupling with k = band size − 1, each
# band is a long k-NN coupling (its neighbour lists fill 750 MiB within 1.5 s on one core).
CASES["BandNetwork.compute_derivatives"] = timed("""
    n = 14000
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
# of making its input (3 s on one core for 16 million entries, 670 MiB).
CASES["ComplexPhasorBlender.blend"] = timed("""
    p = np.random.default_rng(1).random(16 * 10**6) * 6.0
    blender = core.ComplexPhasorBlender(0.5)
    call = lambda: blender.blend(p, p)
    state = lambda: repr(blender)
    again = lambda: blender.blend(p[:10], p[:10])
""")
# (2.2 s on one core for 10 million entries, 800 MiB.)
CASES["TemporalPropagator.propagate"] = timed("""
    p = np.random.default_rng(1).random(10**7) * 6.0
    a = np.ones(10**7)
    prop = core.TemporalPropagator(0.5)
    prop.propagate_init(p, a)
    call = lambda: prop.propagate(p, a)
    state = lambda: (repr(prop), prop.is_initialized())
    again = lambda: core.TemporalPropagator(0.5).propagate(p[:10], a[:10])
""")
CASES["cosine_coupling_kernel_row"] = timed("""
    call = lambda: core.cosine_coupling_kernel_row(1000, 16 * 10**6, 0.5)
    state = lambda: None
    again = lambda: core.cosine_coupling_kernel_row(10, 4, 0.5)
""")

# Forward passes of the training bridges made of one large product or a few, sized by the batch
# and the layers' widths: the products ask the interrupt probe between pieces, and after a stop
# the rest of the pass computes no product.
AUTOENCODER = """
    b = core.{bridge}(3000, 64, 2000, 10)
    x = np.random.default_rng(1).random(({rows}, 3000))
    call = lambda: b.{method}(x)
    state = lambda: b.state_dict()
    again = lambda: b.{method}(x[:2])
"""
for bridge in ("DenseAutoencoderBridge", "PhaseToRateAutoencoderBridge"):
    CASES[f"{bridge}.forward"] = one_core(AUTOENCODER.format(bridge=bridge, rows=3600, method="forward"))
    CASES[f"{bridge}.classify"] = one_core(AUTOENCODER.format(bridge=bridge, rows=6000, method="classify"))
# (3.8 s on one core, 750 MiB.)
CASES["HolomorphicEnergyBridge.forward"] = timed("""
    g = np.random.default_rng(1)
    re, im, k = g.random((2000, 3000)), g.random((2000, 3000)), g.random((3000, 3000))
    b = core.HolomorphicEnergyBridge(3000)
    call = lambda: b.forward(re, im, k)
    state = lambda: b.n_oscillators
    again = lambda: b.forward(re[:3], im[:3], k)
""")
for tracker in ("TemporalSlotAttentionMOTBridge", "SlotAttentionNoGRUBridge"):
    # (3 s on one core, 650 MiB.)
    CASES[f"{tracker}.slot_similarity"] = timed(f"""
        g = np.random.default_rng(1)
        a, c = g.random((1, 4000, 2500)), g.random((1, 4000, 2500))
        b = core.{tracker}(4)
        call = lambda: b.slot_similarity(a, c)
        state = lambda: b.state_dict()
        again = lambda: b.slot_similarity(a[:, :3].copy(), c[:, :2].copy())
    """)

# The tensor read-outs that copy without bound: unfolding a tensor copies it in another order,
# asking the probe between runs. Within MEMORY_CAP the call runs about 0.8 s on one core (runs of
# two entries: many short copies), of which the import of its argument, which does not ask, takes
# about 0.3 s: a signal during the import stops the call at the unfolding's first ask.
CASES.update({
    "PolyadicTensorBridge.mode_n_unfold": timed("""
        x = np.random.default_rng(1).random((25, 500000, 2))
        call = lambda: core.PolyadicTensorBridge.mode_n_unfold(x, 1)
        state = lambda: None
        again = lambda: core.PolyadicTensorBridge.mode_n_unfold(x[:2, :3].copy(), 1)
    """),
})

# Oscillator dynamics: copies of full matrices, steps of large populations and linear passes over
# arrays as long as fit under the memory cap. A call that cannot be made long within the cap (a
# pass over its input, a step over a 7000 × 7000 matrix) lasts a fraction of a second on one core.
DYNAMICS_MODEL_FULL = """
    n = 7000
    mode = core.CouplingMode.full(np.full(n * n, 1.0 / n))
    call = lambda: core.{make}
    state = lambda: repr(mode)
    small = core.CouplingMode.full(np.full(16, 0.25))
    again = lambda: core.{small}
"""
DYNAMICS_BAND_FULL = """
    m = 3000
    band = core.BandParams(1.0, 0.5, 0.0, core.CouplingMode.full(np.full(m * m, 1.0 / m)))
    small = core.BandParams(1.0, 0.5, 0.0, core.CouplingMode.mean_field())
    call = lambda: {call}
    state = lambda: repr(band)
    again = lambda: {again}
"""
CASES.update({
    # One step over a full matrix: four evaluations of n² pair terms, which ask between pieces of
    # rows (and the step reads the model's matrix where it lies).
    "RK4Integrator.step(full)": timed("""
        n = 7000
        mode = core.CouplingMode.full(np.full(n * n, 1.0 / n))
        m = core.KuramotoOscillator(n, 1.0, 0.1, 0.05, mode)
        del mode
        st = core.OscillatorState.create_random(n, (0.5, 2.0), core.Seed(1, 2))
        integ = core.RK4Integrator()
        call = lambda: integ.step(m, st, 0.01)
        state = lambda: (list(st.phase), repr(integ))
        again = lambda: integ.step(core.KuramotoOscillator(4, 1.0, 0.1, 0.05, core.CouplingMode.full()),
                                   core.OscillatorState.create_synchronized(4, 1.0), 0.01)
    """),
    "CouplingMode.full": timed("""
        w = np.full(7000 * 7000, 1e-4)
        call = lambda: core.CouplingMode.full(w)
        state = lambda: None
        again = lambda: core.CouplingMode.full(w[:16])
    """),
    "BandParams(full)": timed("""
        n = 7000
        mode = core.CouplingMode.full(np.full(n * n, 1.0 / n))
        call = lambda: core.BandParams(1.0, 0.5, 0.0, mode)
        state = lambda: repr(mode)
        again = lambda: core.BandParams(1.0, 0.5, 0.0, core.CouplingMode.full(np.ones(4)))
    """),
    "OscillatorState": timed("""
        n = 15_000_000
        p, a, w = np.random.default_rng(1).random(n) * 20.0, np.ones(n), np.ones(n)
        labels = np.zeros(n, np.uint32)
        call = lambda: core.OscillatorState(p, a, w, labels)
        state = lambda: None
        again = lambda: core.OscillatorState(p[:4], a[:4], w[:4])
    """),
    "PhaseAmplitudeCoupling.modulate": timed("""
        p = np.random.default_rng(1).random(30_000_000)
        pac = core.PhaseAmplitudeCoupling(0.5)
        call = lambda: pac.modulate(p, p, 0.1)
        state = lambda: repr(pac)
        again = lambda: pac.modulate(p[:4], p[:4], 0.1)
    """),
    "EmaAmplitudeBlender.blend": timed("""
        a = np.random.default_rng(1).random(20_000_000)
        blender = core.EmaAmplitudeBlender(0.5)
        call = lambda: blender.blend(a, a)
        state = lambda: repr(blender)
        again = lambda: blender.blend(a[:4], a[:4])
    """),
    "TemporalPropagator.propagate_init": timed("""
        p = np.random.default_rng(1).random(20_000_000) * 20.0
        a = np.ones(20_000_000)
        prop = core.TemporalPropagator(0.5)
        prop.propagate_init(p[:4] + 1.0, a[:4])
        call = lambda: prop.propagate_init(p, a)
        state = lambda: prop.is_initialized()
        again = lambda: prop.propagate_init(p[:4], a[:4])
    """),
    # Two draws per oscillator: long by work.
    "create_band_state_py": """
        band = core.BandParams(1.0, 0.5, 0.0, core.CouplingMode.mean_field())
        net = core.BandNetwork.theta_gamma(5_000_000, 5_000_000, band, band, 0.3)
        seed = core.Seed(3, 4)
        call = lambda: core.create_band_state_py(net, [(4, 8), (30, 50)], seed)
        state = lambda: (seed.counter, seed.key)
        again = lambda: core.create_band_state_py(core.BandNetwork.theta_gamma(2, 2, band, band, 0.3),
                                                  [(4, 8), (30, 50)], seed)
    """,
    "BandNetwork.theoretical_capacity": timed("""
        n = 12_000_000
        band = core.BandParams(1.0, 0.5, 0.0, core.CouplingMode.mean_field())
        net = core.BandNetwork.theta_gamma(n // 2, n // 2, band, band, 0.3)
        labels = (np.arange(n) % 2).astype(np.uint32)
        st = core.OscillatorState(np.zeros(n), np.ones(n), 1.0 + labels * 5.0, labels)
        call = lambda: net.theoretical_capacity(st)
        state = lambda: None
        again = lambda: core.BandNetwork.theta_gamma(2, 2, band, band, 0.3).theoretical_capacity(
            core.OscillatorState(np.zeros(4), np.ones(4), np.ones(4), np.array([0, 1, 0, 1], np.uint32)))
    """),
    "clamp_finite_dlpack": timed("""
        x = np.random.default_rng(1).standard_normal(40_000_000) * 1e3
        call = lambda: core.clamp_finite_dlpack(x, limit=10.0)
        state = lambda: None
        again = lambda: core.clamp_finite_dlpack(x[:4], limit=10.0)
    """),
    "safe_phase_diffs_dlpack": timed("""
        x = np.random.default_rng(1).random(25_000_000) * 20.0
        y = x[::-1].copy()
        call = lambda: core.safe_phase_diffs_dlpack(x, y)
        state = lambda: None
        again = lambda: core.safe_phase_diffs_dlpack(x[:4], y[:4])
    """),
})
for model, make in (("KuramotoOscillator", "KuramotoOscillator({n}, 1.0, 0.1, 0.05, {m})"),
                    ("StuartLandauOscillator", "StuartLandauOscillator({n}, 1.0, 0.5, {m})"),
                    ("HopfOscillator", "HopfOscillator({n}, 1.0, 0.5, 0.1, {m})")):
    CASES[f"{model}(full)"] = timed(DYNAMICS_MODEL_FULL.format(make=make.format(n="n", m="mode"),
                                                               small=make.format(n=4, m="small")))
for name, call, again in (
        ("BandNetwork", "core.BandNetwork([m, m], [band, band], [])", "core.BandNetwork([2], [small], [])"),
        ("BandNetwork.theta_gamma", "core.BandNetwork.theta_gamma(m, m, band, band, 0.3)",
         "core.BandNetwork.theta_gamma(2, 2, small, small, 0.3)"),
        ("BandNetwork.delta_theta_gamma", "core.BandNetwork.delta_theta_gamma(m, m, m, band, band, band, 0.3, 0.3)",
         "core.BandNetwork.delta_theta_gamma(2, 2, 2, small, small, small, 0.3, 0.3)")):
    CASES[f"{name}(full)"] = timed(DYNAMICS_BAND_FULL.format(call=call, again=again))
for fn, arg, small in (("dlpack_negate", "x", "x[:4]"), ("dlpack_negate_batched", "[x, x[:10]]", "[x[:4]]"),
                       ("dlpack_round_trip", "x", "x[:4]")):
    CASES[fn] = timed(f"""
        x = np.random.default_rng(1).random(50_000_000)
        call = lambda: core.{fn}({arg})
        state = lambda: None
        again = lambda: core.{fn}({small})
    """)
# A band network of mean-field bands: the partition, each band's gather, evaluation and scatter,
# the modulation and the guards ask between pieces.
CASES["BandNetwork.compute_derivatives(mean_field)"] = timed("""
    n = 4_000_000
    band = core.BandParams(1.0, 0.5, 0.0, core.CouplingMode.mean_field())
    net = core.BandNetwork.theta_gamma(n // 2, n // 2, band, band, 0.3)
    labels = (np.arange(n) % 2).astype(np.uint32)
    st = core.OscillatorState(np.random.default_rng(1).random(n) * 6.0, np.ones(n), 1.0 + labels * 5.0, labels)
    call = lambda: net.compute_derivatives(st)
    state = lambda: list(st.phase[:100])
    small = core.BandNetwork.theta_gamma(2, 2, band, band, 0.3)
    again = lambda: small.compute_derivatives(core.create_band_state_py(small, [(4, 8), (30, 50)], core.Seed(1, 2)))
""")
# Steps of a mean-field population: every pass over the oscillators, the sums and the fresh storage
# ask between pieces. (The adaptive integration to t = 10¹² is practically endless.)
for name, n, make, kind in (
        ("RK4Integrator.step", 3_000_000, "core.RK4Integrator().step(m, st, 0.01)", timed),
        ("RK45Integrator.step", 3_000_000, "core.RK45Integrator().step(m, st, 0.01)", timed),
        ("RK45Integrator.integrate_adaptive", 2_000_000,
         "core.RK45Integrator(1e-6, 1e-8, 2**62).integrate_adaptive(m, st, 1e12, 0.01)", str),
        ("MultiRateIntegrator.step", 3_000_000, "core.MultiRateIntegrator(2).step(m, st, 0.01)", timed)):
    CASES[f"{name}(mean_field)"] = kind(f"""
        n = {n}
        m = core.StuartLandauOscillator(n, 1.0, 0.5, core.CouplingMode.mean_field())
        st = core.OscillatorState.create_random(n, (0.5, 2.0), core.Seed(1, 2))
        call = lambda: {make}
        state = lambda: list(st.phase[:100])
        small = core.StuartLandauOscillator(4, 1.0, 0.5, core.CouplingMode.mean_field())
        again = lambda: core.RK4Integrator().step(small, core.OscillatorState.create_synchronized(4, 1.0), 0.01)
    """)

# Checkpoints, seeded constructors and weight copies. Their work is one pass over the parameters
# (a draw, a copy or a conversion per value, at the speed of fresh pages), so within MEMORY_CAP a
# call lasts a few tenths of a second on one core. Per class: the sizes of the constructor's row
# (about 0.25-1.0 s, 300-900 MiB), of the save's row (0.15-0.3 s) and of the load's row (0.15-0.35 s:
# the model, the bytes, the parsed values and the new parameters), then a small size. A load
# reads the bytes of another bridge of the same configuration (fresh identities), so a load that
# commits before it stops changes the bytes the bridge saves.
CHECKPOINTED = {
    "DERIroModelBridge": ("1400, 1400, 10, 4, 1", "1200, 1200, 10, 4, 1", "1024, 1024, 10, 4, 1", "2, 2, 2, 1, 2"),
    "ResonanceLayerBridge": ("4000, 4000", "3500, 3500", "2800, 2800", "3, 2"),
    "TemporalSlotAttentionMOTBridge": ("4, num_slots=8, slot_dim=2000", "4, num_slots=8, slot_dim=1600",
                                       "4, num_slots=8, slot_dim=1200", "4"),
    "DenseAutoencoderBridge": ("10000, 16, hidden=4000", "8000, 16, hidden=3000", "6000, 16, hidden=2000",
                               "4, 2, hidden=4"),
    "PhaseToRateAutoencoderBridge": ("8000, 16, hidden=4000", "6000, 16, hidden=3000", "4000, 16, hidden=2400",
                                     "4, 2, hidden=4"),
    "SlotAttentionModuleBridge": ("8, 2500, 2500, hidden_dim=2500", "8, 2000, 2000, hidden_dim=2000",
                                  "8, 1500, 1500, hidden_dim=1500", "2, 4, 3"),
    "SlotAttentionNoGRUBridge": ("2400, 8, 2400", "2000, 8, 2000", "1400, 8, 1400", "4"),
    "DiscreteDeltaThetaGammaLayerBridge": ("8, 16, 1000, n_dims=40000", "8, 16, 1000, n_dims=20000",
                                           "8, 16, 1000, n_dims=10000", "1, 1, 2, n_dims=3"),
    "HierarchicalResonanceLayerBridge": ("8, 16, 64, n_dims=800000", "8, 16, 64, n_dims=500000",
                                         "8, 16, 64, n_dims=300000", "1, 1, 2, n_dims=3"),
    "HybridDERIroV2Bridge": ("4000, 4, d_model=500, n_heads=2, n_layers=2", "1500, 4, d_model=500, n_heads=2, n_layers=2",
                             "1000, 4, d_model=500, n_heads=2, n_layers=2", "6, 4, d_model=8, n_heads=2, n_layers=1"),
    "OscillatoryAttentionBridge": ("4000, 2", "3500, 2", "2500, 2", "8, 2"),
    "PhaseTrackerBridge": ("400000, n_gamma=200", "300000, n_gamma=200", "200000, n_gamma=200", "4"),
    "PhaseTrackerStaticBridge": ("400000, n_gamma=200", "300000, n_gamma=200", "200000, n_gamma=200", "4"),
    "PhaseTrackerFrozenBridge": ("400000, n_gamma=200", "300000, n_gamma=200", "200000, n_gamma=200", "4"),
    "SlotAttentionFrozenBridge": ("4, num_slots=8, slot_dim=2000", "4, num_slots=8, slot_dim=1600",
                                  "4, num_slots=8, slot_dim=1200", "4"),
}
for cls, (made, saved, loaded, small) in CHECKPOINTED.items():
    CASES[cls] = timed(f"""
        call = lambda: core.{cls}({made})
        state = lambda: None
        again = lambda: core.{cls}({small}).state_dict()
    """)
    CASES[f"{cls}.state_dict"] = timed(f"""
        b = core.{cls}({saved})
        call = b.state_dict
        state = lambda: None
        again = lambda: core.{cls}({small}).state_dict()
    """)
    CASES[f"{cls}.load_state_dict"] = timed(f"""
        b = core.{cls}({loaded})
        data = core.{cls}({loaded}).state_dict()
        state = lambda: b.state_dict()
        call = lambda: b.load_state_dict(data)
        again = lambda: core.{cls}({small}).load_state_dict(core.{cls}({small}).state_dict())
    """)

CASES["GatedPhaseActivationBridge.state_dict"] = timed("""
    b = core.GatedPhaseActivationBridge(15_000_000)
    call = b.state_dict
    state = lambda: None
    again = lambda: core.GatedPhaseActivationBridge(3).state_dict()
""")
CASES["GatedPhaseActivationBridge.load_state_dict"] = timed("""
    b = core.GatedPhaseActivationBridge(8_000_000)
    data = core.GatedPhaseActivationBridge(8_000_000).state_dict()
    state = lambda: b.state_dict()
    call = lambda: b.load_state_dict(data)
    again = lambda: core.GatedPhaseActivationBridge(3).load_state_dict(core.GatedPhaseActivationBridge(3).state_dict())
""")

OPTIMIZER_STATE = """
    opt = core.{cls}()
    fields = json.loads(opt.state_dict())
    fields["{history}"] = [0.123456789] * 10_000_000
    text = json.dumps(fields)
    state = lambda: opt.state_dict()
"""
for cls, history in (("ScalrBridge", "lr_history"), ("SyncGdBridge", "penalty_history")):
    CASES[f"{cls}.load_state_dict"] = timed(OPTIMIZER_STATE.format(cls=cls, history=history) + f"""
    call = lambda: opt.load_state_dict(text)
    again = lambda: core.{cls}().load_state_dict(core.{cls}().state_dict())
""")
    CASES[f"{cls}.state_dict"] = timed(OPTIMIZER_STATE.format(cls=cls, history=history) + f"""
    opt.load_state_dict(text)
    state = lambda: None
    call = opt.state_dict
    again = lambda: core.{cls}().state_dict()
""")

CASES.update({
    # An unknown key's value is read through and skipped.
    "RipBridge.load_state_dict": """
        opt = core.RipBridge(2)
        fields = json.loads(opt.state_dict())
        fields["notes"] = [0.5] * 40_000_000
        text = json.dumps(fields)
        state = lambda: opt.state_dict()
        call = lambda: opt.load_state_dict(text)
        again = lambda: opt.load_state_dict(opt.state_dict())
    """,
    "ResonanceLayerBridge.parameter_values": timed("""
        b = core.ResonanceLayerBridge(3000, 3000)
        call = b.parameter_values
        state = lambda: None
        again = lambda: core.ResonanceLayerBridge(3, 2).parameter_values()
    """),
    "ResonanceLayerBridge.load_torch_weights": timed("""
        b = core.ResonanceLayerBridge(2500, 2500)
        weights = [np.from_dlpack(Capsule(c)).copy() for c in core.ResonanceLayerBridge(2500, 2500).parameter_values()]
        state = lambda: b.state_dict()
        call = lambda: b.load_torch_weights(weights)
        again = lambda: core.ResonanceLayerBridge(3, 2).parameter_values()
    """),
    "OscillatoryWeightInitBridge.matrix": timed("""
        w = core.OscillatoryWeightInitBridge()
        p = np.zeros((5000, 5000))
        call = lambda: w.matrix(p, False, 1.0, 1.0, 0, 0)
        state = lambda: None
        again = lambda: w.matrix(p[:3, :3].copy(), True, 1.0, 1.0, 0, 0)
    """),
})

# The training, tracking and evaluation calls whose length is their input's size, at the largest
# sizes a case may hold (MEMORY_CAP): element-wise bridges and their contexts, the feedback
# inhibition's selection, the rate converters, the trackers' passes over many detections and the
# temporal metrics over long match histories. Most are a few linear passes that last about a
# second within the cap; the element-wise operations, reductions and products of a pass ask the
# probe between pieces.
Z = "z = np.random.default_rng(1).standard_normal((1600, 10000))"
PAIR = "ph = np.random.default_rng(1).random((800, 10000)) * 6.0; amp = np.random.default_rng(2).random((800, 10000))"
PAIR_SMALL = PAIR.replace("800", "500")
TRAIN_PASSES = {
    "DSiLUBridge.forward": (Z, "b = core.DSiLUBridge()", "b.forward(z)", "b.forward(z[:2])"),
    "DSiLUCtx.backward": (Z, "b = core.DSiLUBridge(); ctx = b.forward(z)[1]", "ctx.backward(z)",
                          "b.forward(z[:2])[1].backward(z[:2])"),
    "PhaseActivationBridge.forward": (Z, "b = core.PhaseActivationBridge()", "b.forward(z)", "b.forward(z[:2])"),
    "PhaseActivationCtx.backward": (Z, "b = core.PhaseActivationBridge(); ctx = b.forward(z)[1]", "ctx.backward(z)",
                                    "b.forward(z[:2])[1].backward(z[:2])"),
    "HolomorphicActivationBridge.forward": (Z, "b = core.HolomorphicActivationBridge()", "b.forward(z, z)",
                                            "b.forward(z[:2], z[:2])"),
    "HolomorphicActivationCtx.backward": (Z, "b = core.HolomorphicActivationBridge(); ctx = b.forward(z, z)[2]",
                                          "ctx.backward(z, z)", "b.forward(z[:2], z[:2])[2].backward(z[:2], z[:2])"),
    "GatedPhaseActivationBridge.forward": (Z, "b = core.GatedPhaseActivationBridge(10000)", "b.forward(z)",
                                           "b.forward(z[:2])"),
    "GatedPhaseActivationCtx.backward": (Z, "b = core.GatedPhaseActivationBridge(10000); ctx = b.forward(z)[1]",
                                         "ctx.backward(z)", "b.forward(z[:2])[1].backward(z[:2])"),
    "SparsityRegularizationLossBridge.forward": (Z, "b = core.SparsityRegularizationLossBridge()", "b.forward(z)",
                                                 "b.forward(z[:2])"),
    "SparsityRegularizationLossCtx.backward": (Z, "b = core.SparsityRegularizationLossBridge(); ctx = b.forward(z)[1]",
                                               "ctx.backward(np.ones(1))", "b.forward(z[:2])[1].backward(np.ones(1))"),
    "FeedforwardInhibitionBridge.forward": (PAIR, "b = core.FeedforwardInhibitionBridge()", "b.forward(ph, amp)",
                                            "b.forward(ph[:2], amp[:2])"),
    "FeedforwardInhibitionCtx.backward": (PAIR, "b = core.FeedforwardInhibitionBridge(); ctx = b.forward(ph, amp)[1]",
                                          "ctx.backward(amp)", "b.forward(ph[:2], amp[:2])[1].backward(amp[:2])"),
    "PhaseAmplitudeCouplingLayerBridge.forward": (PAIR.replace("800", "1200"), "b = core.PhaseAmplitudeCouplingLayerBridge()",
                                                  "b.forward(ph, amp)", "b.forward(ph[:2], amp[:2])"),
    "PhaseAmplitudeCouplingLayerCtx.backward": (
        PAIR, "b = core.PhaseAmplitudeCouplingLayerBridge(); ctx = b.forward(ph, amp)[1]", "ctx.backward(amp)",
        "b.forward(ph[:2], amp[:2])[1].backward(amp[:2])"),
    "PhaseToRateConverterBridge.forward": (PAIR, "b = core.PhaseToRateConverterBridge(10000)", "b.forward(ph, amp)",
                                           "b.forward(ph[:2], amp[:2])"),
    "PhaseToRateConverterBridge.forward(hard)": (PAIR, "b = core.PhaseToRateConverterBridge(10000, mode='hard')",
                                                 "b.forward(ph, amp)", "b.forward(ph[:2], amp[:2])"),
    "PhaseToRateConverterCtx.backward": (
        PAIR_SMALL, "b = core.PhaseToRateConverterBridge(10000, mode='annealed'); ctx = b.forward(ph, amp)[1]",
        "ctx.backward(amp)", "b.forward(ph[:2], amp[:2])[1].backward(amp[:2])"),
    # The selection of the 2000 largest of 20 000 rates per row.
    "FeedbackInhibitionBridge.forward": ("x = np.random.default_rng(1).random((600, 20000))",
                                         "b = core.FeedbackInhibitionBridge(20000, k=2000)", "b.forward(x)",
                                         "b.forward(x[:2])"),
    "FeedbackInhibitionCtx.backward": ("x = np.random.default_rng(1).random((600, 20000))",
                                       "b = core.FeedbackInhibitionBridge(20000, k=2000); ctx = b.forward(x)[1]",
                                       "ctx.backward(x)", "b.forward(x[:2])[1].backward(x[:2])"),
    "OscillatoryWeightInitBridge.matrix": ("p = np.ones((4000, 4000))", "b = core.OscillatoryWeightInitBridge()",
                                           "b.matrix(p, False, 1.0, 1.0, 1, 2)",
                                           "b.matrix(np.ones((2, 2)), False, 1.0, 1.0, 1, 2)"),
    "OscillatoryWeightInitBridge.matrix(coupling)": ("p = np.ones((4000, 4000))", "b = core.OscillatoryWeightInitBridge()",
                                                     "b.matrix(p, True, 1.0, 1.0, 1, 2)",
                                                     "b.matrix(np.ones((2, 2)), True, 1.0, 1.0, 1, 2)"),
    "estimate_complexity": ("x = np.random.default_rng(1).random((20000000, 2))", "b = None", "core.estimate_complexity(x)",
                            "core.estimate_complexity(x[:3])"),
    # Slot attention over 16 × 1024 inputs of width 256: the inputs' projections come first.
    "SlotAttentionModuleBridge.forward(inputs)": (
        "x = np.random.default_rng(1).random((16, 1024, 256)); seed = core.Seed(5, 6)",
        "b = core.SlotAttentionModuleBridge(16, 256, 256, num_iterations=10)", "b.forward(x, seed)",
        "b.forward(np.ones((1, 3, 256)), core.Seed(1, 2))"),
    "DynamicPhaseTrackerBridge.forward(detections)": (
        "g = np.random.default_rng(1); d1, d2 = g.random((3000, 4)), g.random((3000, 4)); seed = core.Seed(5, 6)",
        "b = core.DynamicPhaseTrackerBridge(4, 8, 64, n_discrete_steps=100)", "b.forward(d1, d2, seed)",
        "b.forward(d1[:3], d2[:3], core.Seed(1, 2))"),
}
for name, (data, make, call, again) in TRAIN_PASSES.items():
    # A seeded call keeps its Seed; a bridge with parameters keeps them.
    kept = "(seed.counter, seed.key)" if "seed" in call else "None"
    CASES[name] = timed(f"""
{data}
{make}
call = lambda: {call}
state = lambda: ({kept}, b.state_dict() if hasattr(b, "state_dict") else None)
again = lambda: {again}
""")

# The slot trackers over sequences of many detections (400 frames of 2000 in the issue; 50 here
# within the cap): the frames are bound as one batch, whose encoder, projections and attention ask.
for tracker in ("TemporalSlotAttentionMOTBridge", "SlotAttentionNoGRUBridge"):
    CASES[f"{tracker}.track_sequence(detections)"] = timed(f"""
        b = core.{tracker}(4, num_slots=16, slot_dim=128)
        g = np.random.default_rng(1)
        frames = [g.random((2000, 4)) for _ in range(50)]
        seed = core.Seed(5, 6)
        call = lambda: b.track_sequence(frames, seed)
        state = lambda: (seed.counter, seed.key, b.state_dict())
        again = lambda: b.track_sequence(frames[:2], core.Seed(5, 6))
    """)

# The resonance layer's backward pass through 80 steps of 512 oscillators and 128 rows: the
# recomputed steps are taken back one by one, each asking.
CASES["ResonanceLayerCtx.backward(oscillators)"] = timed("""
    b = core.ResonanceLayerBridge(512, 16, n_steps=80)
    ws = [np.from_dlpack(Capsule(w)).copy() for w in b.parameter_values()]
    out, ctx = b.forward(np.random.default_rng(1).random((128, 16)), ws)
    call = lambda: ctx.backward(np.ones((128, 512)))
    state = lambda: b.state_dict()
    again = lambda: b.state_dict()
""")

# The temporal metrics over long match histories: reading the nested lists and each metric's
# pass ask the probe. Identities from a wide range (3000 frames × 3000 objects) make the distinct
# count a long sort; small ones (5000 × 5000, Python's shared small integers) fit more entries.
TEMPORAL = """
    g = np.random.default_rng(1)
    n = {n}
    h = g.integers(-1, {ids}, (n, n)).tolist()
    small = h[:3]
"""
for metric, n, ids, extra in (
        ("py_compute_full_temporal_metrics", 3000, 10**9, ""),
        ("identity_overcount", 3000, 10**9, ""),
        ("identity_switches", 5000, 200, ""),
        ("track_fragmentation_rate", 5000, 200, ""),
        ("mostly_tracked_lost", 5000, 200, ""),
        ("track_duration_stats", 5000, 200, ""),
        ("recovery_speed", 4000, 200, "mask, "),
):
    CASES[metric] = timed(TEMPORAL.format(n=n, ids=ids) + f"""
    {"mask = (g.random((n, n)) < 0.5).tolist()" if extra else ""}
    call = lambda: core.{metric}(h, {extra}n)
    state = lambda: None
    again = lambda: core.{metric}(small, {"[[True, False]] * 3, " if extra else ""}2)
""")
CASES["temporal_smoothness"] = timed("""
    g = np.random.default_rng(1)
    positions = [[(float(x), float(y)) for x, y in frame] for frame in g.random((1500, 2000, 2))]
    call = lambda: core.temporal_smoothness(positions)
    state = lambda: None
    again = lambda: core.temporal_smoothness(positions[:3])
""")

# Metrics, float32 compatibility kernels, one-shot simulation steps, statistics and the model file
# readers. Most are single passes over their input: within MEMORY_CAP their work runs for about a
# second on one core (0.8 to 6 s measured uninterrupted, on a busy development machine), as does
# the walk over a model of a hundred million fields. The others are long by work: the products of
# a dense discrete step, the digest of a large sparse file.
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
    """),
    "kuramoto_order_parameter_complex": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.kuramoto_order_parameter_complex(p)
        state = lambda: None
        again = lambda: core.kuramoto_order_parameter_complex(p[:10])
    """),
    "inter_frame_phase_correlation": timed(LONG_METRIC.format(n=50_000_000) + """
        q = g.random(p.size)
        call = lambda: core.inter_frame_phase_correlation(p, q)
        state = lambda: None
        again = lambda: core.inter_frame_phase_correlation(p[:10], q[:10])
    """),
    "order_parameter_series": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.order_parameter_series(p, 10_000)
        state = lambda: None
        again = lambda: core.order_parameter_series(p[:20], 10)
    """),
    "order_parameter_series(large snapshots)": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.order_parameter_series(p, 25_000_000)
        state = lambda: None
        again = lambda: core.order_parameter_series(p[:20], 10)
    """),
    "metastability": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.metastability(p, 10_000)
        state = lambda: None
        again = lambda: core.metastability(p[:20], 10)
    """),
    "mean_phase_coherence": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.mean_phase_coherence(p)
        state = lambda: None
        again = lambda: core.mean_phase_coherence(p[:10])
    """),
    "bimodality_index": timed(LONG_METRIC.format(n=100_000_000) + """
        call = lambda: core.bimodality_index(p)
        state = lambda: None
        again = lambda: core.bimodality_index(p[:10])
    """),
    "discontinuity_measure": timed(LONG_METRIC.format(n=20_000_000) + """
        call = lambda: core.discontinuity_measure(p, 0.1)
        state = lambda: None
        again = lambda: core.discontinuity_measure(p[:10], 0.1)
    """),
    "synchronization_energy": timed(LONG_METRIC.format(n=50_000_000) + """
        a = g.random(p.size)
        call = lambda: core.synchronization_energy(p, a)
        state = lambda: None
        again = lambda: core.synchronization_energy(p[:10], a[:10])
    """),
    # The dense form: one pass over an N·N matrix, read in place.
    "synchronization_energy(dense)": timed(LONG_METRIC.format(n=10_000) + """
        a = g.random(p.size)
        w = g.random(p.size * p.size)
        call = lambda: core.synchronization_energy(p, a, w)
        state = lambda: None
        again = lambda: core.synchronization_energy(p[:3], a[:3], w[:9])
    """),
    "local_order_parameter": timed(KNN_TABLE.format(n=1_500_000, k=40) + """
        call = lambda: core.local_order_parameter(p, table)
        state = lambda: None
        again = lambda: core.local_order_parameter(p[:4], [[1], [2], [3], [0]])
    """),
    "chimera_index": timed(KNN_TABLE.format(n=1_500_000, k=40) + """
        call = lambda: core.chimera_index(p, table, 0.5)
        state = lambda: None
        again = lambda: core.chimera_index(p[:4], [[1], [2], [3], [0]], 0.5)
    """),
    "sparse_mean_phase_coherence": timed(KNN_TABLE.format(n=1_500_000, k=40) + """
        call = lambda: core.sparse_mean_phase_coherence(p, table)
        state = lambda: None
        again = lambda: core.sparse_mean_phase_coherence(p[:4], [[1], [2], [3], [0]])
    """),
    "sparse_synchronization_energy": timed(KNN_TABLE.format(n=1_500_000, k=40) + """
        call = lambda: core.sparse_synchronization_energy(p, p, table, 1.0)
        state = lambda: None
        again = lambda: core.sparse_synchronization_energy(p[:4], p[:4], [[1], [2], [3], [0]], 1.0)
    """),
    # The table is read row by row from a list of arrays (the form build_phase_knn returns).
    "chimera_index(rows)": timed(KNN_TABLE.format(n=1_500_000, k=30) + """
        rows = list(table)
        call = lambda: core.chimera_index(p, rows, 0.5)
        state = lambda: None
        again = lambda: core.chimera_index(p[:4], [[1], [2], [3], [0]], 0.5)
    """),
    "pytorch_mean_field_rk4_step": timed(F32.format(n=4_000_000) + """
        call = lambda: core.pytorch_mean_field_rk4_step(f, f, f, 1.0, 0.1, 0.1, 0.01)
        state = lambda: None
        again = lambda: core.pytorch_mean_field_rk4_step(f[:8], f[:8], f[:8], 1.0, 0.1, 0.1, 0.01)
    """),
    "pytorch_multi_rate_rk4_step(one step)": timed(F32.format(n=4_000_000) + """
        call = lambda: core.pytorch_multi_rate_rk4_step(f, f, f, 1.0, 0.1, 0.1, 0.05, 1)
        state = lambda: None
        again = lambda: core.pytorch_multi_rate_rk4_step(f[:8], f[:8], f[:8], 1.0, 0.1, 0.1, 0.05, 2)
    """),
    "pytorch_multi_rate_rk4_step(one all-pairs step)": timed(F32.format(n=3_000_000) + """
        call = lambda: core.pytorch_multi_rate_rk4_step(f, f, f, 1.0, 0.1, 0.1, 0.05, 1, mean_field=False)
        state = lambda: None
        again = lambda: core.pytorch_multi_rate_rk4_step(f[:8], f[:8], f[:8], 1.0, 0.1, 0.1, 0.05, 2, mean_field=False)
    """),
    "pytorch_fused_sub_step_rk4(one iteration)": timed(F32.format(n=4_000_000) + """
        bands = np.zeros(n, dtype=np.uint64)
        call = lambda: core.pytorch_fused_sub_step_rk4(f, f, f, bands, 1.0, 0.1, 0.1, 0.05, [1, 1, 1])
        state = lambda: None
        again = lambda: core.pytorch_fused_sub_step_rk4(f[:8], f[:8], f[:8], bands[:8], 1.0, 0.1, 0.1, 0.05, [1, 2, 3])
    """),
    "pytorch_multi_rate_derivatives": timed(F32.format(n=4_000_000) + """
        bands = (np.arange(n) % 3).astype(np.uint64)
        call = lambda: core.pytorch_multi_rate_derivatives(f, f, f, bands, 1.0, 0.1, 0.1)
        state = lambda: None
        again = lambda: core.pytorch_multi_rate_derivatives(f[:9], f[:9], f[:9], bands[:9], 1.0, 0.1, 0.1)
    """),
    "pytorch_cross_band_coupling": timed(F32.format(n=6_000_000) + """
        parent = (np.arange(n) % 1000).astype(np.uint64)
        call = lambda: core.pytorch_cross_band_coupling(f[:1000], f, f, parent)
        state = lambda: None
        again = lambda: core.pytorch_cross_band_coupling(f[:3], f[:9], f[:9], parent[:9] % 3)
    """),
    "pytorch_pac_modulation": timed(F32.format(n=10_000_000) + """
        call = lambda: core.pytorch_pac_modulation(f, f, 0.3)
        state = lambda: None
        again = lambda: core.pytorch_pac_modulation(f[:9], f[:9], 0.3)
    """),
    "pytorch_hierarchical_order_param": timed(F32.format(n=70_000_000) + """
        call = lambda: core.pytorch_hierarchical_order_param(f, [n // 2, n - n // 2])
        state = lambda: None
        again = lambda: core.pytorch_hierarchical_order_param(f[:9], [4, 5])
    """),
    "pytorch_sparse_knn_coupling": timed(F32.format(n=1_500_000) + """
        nb = g.integers(0, n, size=n * 24).astype(np.uint64)
        call = lambda: core.pytorch_sparse_knn_coupling(f, f, f, nb, 1.0, 0.1, 0.1)
        state = lambda: None
        again = lambda: core.pytorch_sparse_knn_coupling(f[:3], f[:3], f[:3], [1, 2, 0], 1.0, 0.1, 0.1)
    """),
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
    """),
    "sparse_knn_coupling_step": timed("""
        g = np.random.default_rng(1)
        n, k = 1_200_000, 24
        p = g.random(n) * 6.0
        ring = ((np.arange(n)[:, None] + 1 + np.arange(k)[None, :]) % n).reshape(-1)
        call = lambda: core.sparse_knn_coupling_step(p, p, ring)
        state = lambda: None
        again = lambda: core.sparse_knn_coupling_step(p[:3], p[:3], [1, 2, 0])
    """),
    "phase_to_rate": timed(LONG_METRIC.format(n=10_000_000) + """
        a = g.random(p.size)
        call = lambda: core.phase_to_rate(p, a, "soft")
        state = lambda: None
        again = lambda: core.phase_to_rate(p[:9], a[:9])
    """),
    # The selection of the k largest runs apart while the call asks the probe.
    "phase_to_rate(hard)": timed(LONG_METRIC.format(n=10_000_000) + """
        a = g.random(p.size)
        call = lambda: core.phase_to_rate(p, a, "hard", 0.5)
        state = lambda: None
        again = lambda: core.phase_to_rate(p[:9], a[:9], "hard")
    """),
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
    """),
    "y4q1_cohens_d": timed(LONG_METRIC.format(n=25_000_000) + """
        q = p[::-1].copy()
        call = lambda: core.y4q1_cohens_d(p, q)
        state = lambda: None
        again = lambda: core.y4q1_cohens_d(p[:9], p[:7])
    """),
    "y4q1_welch_t_test": timed(LONG_METRIC.format(n=25_000_000) + """
        q = p[::-1].copy()
        call = lambda: core.y4q1_welch_t_test(p, q)
        state = lambda: None
        again = lambda: core.y4q1_welch_t_test(p[:9], p[:7])
    """),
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
    "inspect_onnx_model": timed(FIELDS_FILE.format(chunks=50) + """
        call = lambda: core.inspect_onnx_model(path)
        state = lambda: None
        def again():
            try:
                core.inspect_onnx_model("/proc/self/exe")
            except ValueError:
                pass
    """),
    "validate_controller_model": timed(FIELDS_FILE.format(chunks=50) + """
        call = lambda: core.validate_controller_model(path)
        state = lambda: None
        def again():
            try:
                core.validate_controller_model("/proc/self/exe")
            except ValueError:
                pass
    """),
})

# Optimizer steps, the two-sample statistics and the argument conversions they share. Each is a
# linear pass (or a few) over its input: within MEMORY_CAP it runs for a fraction of a second to
# about a second on one core. An optimizer step commits its bookkeeping and momentum buffer after
# its last ask, so a stopped step leaves the state dict as it was.
OPTIMIZER_STEP = """
        g = np.random.default_rng(1)
        n = 10_000_000
        opt = core.{cls}(lr=0.1, momentum=0.9, weight_decay=0.01)
        p, dp = g.random(n), g.random(n)
        opt.step(p[:n], dp, order_parameter=0.3)
        call = lambda: opt.step(p, dp, order_parameter=0.5)
        state = lambda: opt.state_dict()
        again = lambda: {cls_call}
"""
TWO_GROUPS = """
        g = np.random.default_rng(1)
        a = g.random(25_000_000)
        b = a[::-1].copy()
"""
CASES.update({
    "ScalrBridge.step": timed(OPTIMIZER_STEP.format(
        cls="ScalrBridge", cls_call="core.ScalrBridge(lr=0.1).step(p[:9], dp[:9], order_parameter=0.5)")),
    "SyncGdBridge.step": timed(OPTIMIZER_STEP.format(
        cls="SyncGdBridge", cls_call="core.SyncGdBridge(lr=0.1).step(p[:9], dp[:9], order_parameter=0.5)")),
    "RipBridge.step": timed("""
        g = np.random.default_rng(1)
        n = 4000
        opt = core.RipBridge(n, lr=0.05)
        k, dk = g.random((n, n)), g.random((n, n))
        ph, amp = g.random((8, n)), g.random((8, n))
        call = lambda: opt.step(k, dk, ph, amp)
        state = lambda: opt.state_dict()
        again = lambda: core.RipBridge(3).step(k[:3, :3].copy(), None, ph[:, :3].copy(), amp[:, :3].copy())
    """),
    "cohens_d": timed(TWO_GROUPS + """
        call = lambda: core.cohens_d(a, b)
        state = lambda: None
        again = lambda: core.cohens_d(a[:9], b[:7])
    """),
    "py_welch_t_test": timed(TWO_GROUPS + """
        call = lambda: core.py_welch_t_test(a, b)
        state = lambda: None
        again = lambda: core.py_welch_t_test(a[:9], b[:7])
    """),
    "compute_p_value": timed(TWO_GROUPS + """
        call = lambda: core.compute_p_value(a, b)
        state = lambda: None
        again = lambda: core.compute_p_value(a[:9], b[:7])
    """),
    # Sequences of other number objects than float and int go item by item through their own
    # conversion (tens of nanoseconds an item).
    "cohens_d(sequence)": timed("""
        a = [np.float64(0.25), np.float64(0.5)] * 8_000_000
        call = lambda: core.cohens_d(a, a)
        state = lambda: None
        again = lambda: core.cohens_d(a[:9], a[:7])
    """),
})

# Weight imports, parameter copies, small checkpoints and constructors whose sizes a caller sets.
# Each is a few passes over the values it is given or makes (imports, transposes, draws and fills,
# record writes and reads), a few tenths of a second within MEMORY_CAP; every pass asks the probe
# between pieces, and the bridge is replaced only once the new parameters are whole.
WEIGHT_STATE = """
        state = lambda: b.state_dict()
"""
CASES.update({
    "DERIroModelBridge.load_torch_weights": timed(WEIGHT_STATE + """
        N = 1400
        b = core.DERIroModelBridge(N, N, 2, 2, 1)
        layer = lambda: [np.full((N, N), 0.01), np.full(N, 0.5), np.full((N, N), 0.02), np.full((N, N), 0.01), np.ones(N)]
        weights = layer() + layer() + [np.ones(N), np.zeros(N)] * 2 + [np.full((2, N), 0.1), np.zeros(2)]
        call = lambda: b.load_torch_weights(weights)
        again = lambda: core.DERIroModelBridge(3, 2, 2, 1, 1).state_dict()
    """),
    "DenseAutoencoderBridge.load_torch_weights": timed(WEIGHT_STATE + """
        n, h = 100_000, 100
        b = core.DenseAutoencoderBridge(n, 2, hidden=h, n_classes=2)
        shapes = [(h, n), (2, h), (h, 2), (n, h), (2, 2)]
        weights = [w for s in shapes for w in (np.full(s, 0.01), np.zeros(s[0]))]
        call = lambda: b.load_torch_weights(weights)
        again = lambda: core.DenseAutoencoderBridge(3, 2, hidden=2, n_classes=2).state_dict()
    """),
    "PhaseToRateAutoencoderBridge.load_torch_weights": timed(WEIGHT_STATE + """
        n, h = 100_000, 64
        b = core.PhaseToRateAutoencoderBridge(n, 2, hidden=h, n_classes=2)
        shapes = [(h, n), (2, h), (h, n), (2, h), (h, 2), (n, h), (2, 2)]
        weights = [w for s in shapes for w in (np.full(s, 0.01), np.zeros(s[0]))] + [np.array([0.75])]
        call = lambda: b.load_torch_weights(weights)
        again = lambda: core.PhaseToRateAutoencoderBridge(3, 2, hidden=2, n_classes=2).state_dict()
    """),
    # No checkpoint: a step of two rows shows the parameters.
    "DiscreteDeltaThetaGammaBridge.load_torch_weights": timed("""
        d, t, g = 8, 1500, 3000
        b = core.DiscreteDeltaThetaGammaBridge(d, t, g)
        ph = np.full((2, d + t + g), 0.5)
        state = lambda: [np.from_dlpack(Capsule(c)).tolist() for c in b.step(ph, ph, 0.01)]
        weights = [np.full(d, 2.0), np.full(t, 6.0), np.full(g, 40.0), np.full((d, d), 0.1), np.full((t, t), 0.001),
                   np.full((g, g), 0.0005), np.full((t, 2 * d), 0.01), np.full(t, 0.3), np.full((g, 2 * t), 0.001),
                   np.full(g, 0.3), np.ones((1, 1)), np.ones((1, 1)), np.ones((1, 1))]
        call = lambda: b.load_torch_weights(weights)
        again = lambda: core.DiscreteDeltaThetaGammaBridge(2, 2, 2).load_torch_weights(
            [np.from_dlpack(Capsule(c)).copy() for c in core.DiscreteDeltaThetaGammaLayerBridge(2, 2, 2, n_dims=2).parameter_values()][2:])
    """),
    "DiscreteDeltaThetaGammaLayerBridge.load_torch_weights": timed(WEIGHT_STATE + """
        b = core.DiscreteDeltaThetaGammaLayerBridge(8, 16, 64, n_dims=100_000)
        weights = [np.from_dlpack(Capsule(c)) + 0.25 for c in b.parameter_values()]
        call = lambda: b.load_torch_weights(weights)
        small = core.DiscreteDeltaThetaGammaLayerBridge(2, 2, 2, n_dims=2)
        again = lambda: small.load_torch_weights([np.from_dlpack(Capsule(c)).copy() for c in small.parameter_values()])
    """),
    "DiscreteDeltaThetaGammaLayerBridge.parameter_values": timed("""
        b = core.DiscreteDeltaThetaGammaLayerBridge(8, 16, 64, n_dims=200_000)
        call = b.parameter_values
        state = lambda: None
        again = lambda: core.DiscreteDeltaThetaGammaLayerBridge(2, 2, 2, n_dims=2).parameter_values()
    """),
    "HierarchicalResonanceLayerBridge.load_torch_weights": timed(WEIGHT_STATE + """
        D = 200_000
        b = core.HierarchicalResonanceLayerBridge(8, 16, 64, n_dims=D)
        proj = {k: np.full((m, D), 0.001) for k, m in (("proj_delta", 8), ("proj_theta", 16), ("proj_gamma", 64))}
        call = lambda: b.load_torch_weights(**proj, pac_depth_dt=np.array([0.2]), pac_depth_tg=np.array([0.4]))
        small = core.HierarchicalResonanceLayerBridge(1, 1, 2, n_dims=3)
        again = lambda: small.load_torch_weights(np.ones((1, 3)), np.ones((1, 3)), np.ones((2, 3)), np.ones(1), np.ones(1))
    """),
    # The constructors fill or draw their parameters in pieces that ask.
    "GatedPhaseActivationBridge": timed("""
        call = lambda: core.GatedPhaseActivationBridge(40_000_000)
        state = lambda: None
        again = lambda: core.GatedPhaseActivationBridge(3).state_dict()
    """),
    "DiscreteDeltaThetaGammaBridge": timed("""
        call = lambda: core.DiscreteDeltaThetaGammaBridge(8, 16, 7000)
        state = lambda: None
        again = lambda: core.DiscreteDeltaThetaGammaBridge(2, 2, 2).n_total
    """),
    # One step over wide bands: its groups of rows ask.
    "DiscreteDeltaThetaGammaBridge.step": """
        b = core.DiscreteDeltaThetaGammaBridge(8, 16, 2000)
        ph = np.full((2000, b.n_total), 0.5)
        call = lambda: b.step(ph, ph, 0.01)
        state = lambda: [np.from_dlpack(Capsule(c)).tolist() for c in b.step(ph[:2], ph[:2], 0.01)]
        again = lambda: b.step(ph[:2], ph[:2], 0.01)
    """,
    # Many rows of the default bands: the step's buffers are zeroed in pieces that ask.
    "DiscreteDeltaThetaGammaBridge.step(rows)": timed("""
        b = core.DiscreteDeltaThetaGammaBridge()
        ph = np.full((60_000, b.n_total), 0.5)
        call = lambda: b.step(ph, ph, 0.01)
        state = lambda: [np.from_dlpack(Capsule(c)).tolist() for c in b.step(ph[:2], ph[:2], 0.01)]
        again = lambda: b.step(ph[:2], ph[:2], 0.01)
    """),
    "DiscreteDeltaThetaGammaBridge.integrate(rows)": timed("""
        b = core.DiscreteDeltaThetaGammaBridge()
        ph = np.full((60_000, b.n_total), 0.5)
        call = lambda: b.integrate(ph, ph, 3, 0.01)
        state = lambda: [np.from_dlpack(Capsule(c)).tolist() for c in b.integrate(ph[:2], ph[:2], 1, 0.01)]
        again = lambda: b.integrate(ph[:2], ph[:2], 2, 0.01)
    """),
})

# Checkpoints of a learned allocator: its first layer is complexity_dim x 64.
LEARNED = "8, 64, strategy='learned', complexity_dim={dim}"
CASES.update({
    "AdaptiveOscillatorAllocatorBridge": timed(f"""
        call = lambda: core.AdaptiveOscillatorAllocatorBridge({LEARNED.format(dim=1_500_000)})
        state = lambda: None
        again = lambda: core.AdaptiveOscillatorAllocatorBridge(8, 64).state_dict()
    """),
    "AdaptiveOscillatorAllocatorBridge.state_dict": timed(f"""
        b = core.AdaptiveOscillatorAllocatorBridge({LEARNED.format(dim=600_000)})
        call = b.state_dict
        state = lambda: None
        again = lambda: core.AdaptiveOscillatorAllocatorBridge(8, 64).state_dict()
    """),
    "AdaptiveOscillatorAllocatorBridge.load_state_dict": timed(WEIGHT_STATE + f"""
        b = core.AdaptiveOscillatorAllocatorBridge({LEARNED.format(dim=400_000)})
        data = core.AdaptiveOscillatorAllocatorBridge({LEARNED.format(dim=400_000)}, seed_counter=1).state_dict()
        call = lambda: b.load_state_dict(data)
        again = lambda: core.AdaptiveOscillatorAllocatorBridge(8, 64).load_state_dict(core.AdaptiveOscillatorAllocatorBridge(8, 64).state_dict())
    """),
})
# The converter and the dentate layer hold parameters of one value each; a record whose
# parameters are long (the gated activation's two) is read whole, asking as it goes, before the
# load refuses its shapes.
for cls, values in (("PhaseToRateConverterBridge", 20_000_000), ("DGLayerBridge", 15_000_000)):
    CASES[f"{cls}.load_state_dict"] = timed(WEIGHT_STATE + f"""
        b = core.{cls}(16)
        data = core.GatedPhaseActivationBridge({values}).state_dict()
        call = lambda: b.load_state_dict(data)
        again = lambda: b.load_state_dict(b.state_dict())
    """)

# Stretches that ran whole inside calls that otherwise ask: the holomorphic energy's backward pass
# (its gradient buffers are zeroed in pieces that ask), the zero bias (written in pieces that
# ask; its parameter only gives the shape) and the hard rate converter's mask (each row zeroed in
# its piece). Within MEMORY_CAP each runs well under a second on one core.
CASES.update({
    # (3 s on one core, 400 MiB.)
    "HolomorphicEnergyCtx.backward": timed("""
        g = np.random.default_rng(1)
        re, im, k = g.random((1000, 2000)), g.random((1000, 2000)), g.random((2000, 2000))
        b = core.HolomorphicEnergyBridge(2000)
        ctx = b.forward(re, im, k)[1]
        call = lambda: ctx.backward(np.ones(1))
        state = lambda: b.n_oscillators
        again = lambda: b.forward(re[:3], im[:3], k)[1].backward(np.ones(1))
    """),
    # (0.4 s on one core, 400 MiB; the parameter's zeros are never touched, so hold no memory.)
    "OscillatoryWeightInitBridge.bias": timed("""
        w = core.OscillatoryWeightInitBridge()
        p = np.zeros(50_000_000)
        call = lambda: w.bias(p)
        state = lambda: None
        again = lambda: w.bias(p[:3].copy())
    """),
})

# Calls whose units of work cost far more than their count on some shapes: strided sums whose
# terms each take a cache line or a page walk, large matrices whose pages are first touched inside
# the call, solves.
CASES.update({
    # Many points at a moderate degree: 45 000 sums over 280 000 points each.
    "y4q1_polyfit(280000 points, degree 300)": """
        x = list(np.linspace(-1.0, 1.0, 280_000))
        call = lambda: core.y4q1_polyfit(x, x, 300)
        state = lambda: None
        again = lambda: core.y4q1_polyfit(x[:10], x[:10], 2)
    """,
    # As many points as coefficients: normal equations of 49 million entries (390 MiB), summed,
    # copied below the diagonal and eliminated.
    "y4q1_polyfit(7000 points, degree 6999)": """
        x = list(np.linspace(-1.0, 1.0, 7000))
        call = lambda: core.y4q1_polyfit(x, x, 6999)
        state = lambda: None
        again = lambda: core.y4q1_polyfit(x[:10], x[:10], 2)
    """,
    "y4q1_polyfit(10000 points, degree 4999)": """
        x = list(np.linspace(-1.0, 1.0, 10_000))
        call = lambda: core.y4q1_polyfit(x, x, 4999)
        state = lambda: None
        again = lambda: core.y4q1_polyfit(x[:10], x[:10], 2)
    """,
    # A gated frame of more objects than hypotheses, two finite distances per object: too large to
    # solve by blocks, it is solved whole, as a dense matrix and its transpose (720 MiB at most).
    "MotAccumulator.update(gated frame)": timed("""
        acc = core.MotAccumulator()
        acc.update(0, [1, 2], [7, 8], [[0.1, 0.2], [0.3, 0.4]])
        n, m = 6000, 5000
        g = np.random.default_rng(3)
        d = np.full((n, m), np.nan)
        rows = np.repeat(np.arange(n), 2)
        d[rows, np.minimum((rows * m // n) // 16 * 16 + g.integers(0, 16, rows.size), m - 1)] = g.uniform(0, 1, rows.size)
        call = lambda: acc.update(1, list(range(n)), list(range(m)), d)
        s = lambda x: (x.mota, x.motp, x.idf1, x.num_matches, x.num_switches, x.num_misses, x.num_false_positives,
                       x.num_objects)
        state = lambda: s(acc.summary())
        again = lambda: acc.update(2, [1], [7], [[0.1]])
    """),
    # Few values, many resamples: most of the call orders the means (a sort, a selection).
    "y4q1_bootstrap_ci(many resamples)": timed("""
        call = lambda: core.y4q1_bootstrap_ci([1.0, 2.0, 3.5], n_bootstrap=20_000_000)
        state = lambda: None
        again = lambda: core.y4q1_bootstrap_ci([1.0, 2.0], n_bootstrap=10)
    """),
    # The integration's backward rule over 5 million recorded steps (the last half of the call).
    "DGLayerCtx.backward(integration)": timed("""
        b = core.DGLayerBridge(2, n_integration_steps=5_000_000)
        out, ctx = b.forward(np.full((1, 2), 0.5), np.full((1, 2), 0.5))
        call = lambda: ctx.backward(np.ones((1, 2)))
        state = lambda: b.state_dict()
        again = lambda: b.state_dict()
    """),
    # (A property: 15 million labels, sorted.)
    "OscillatorState.n_bands": timed("""
        n = 15_000_000
        st = core.OscillatorState(np.zeros(n), np.ones(n), np.ones(n),
                                  np.random.default_rng(1).integers(0, 2**32 - 1, n, dtype=np.uint32))
        call = lambda: st.n_bands
        state = lambda: None
        again = lambda: repr(core.OscillatorState(np.zeros(2), np.ones(2), np.ones(2), np.ones(2, np.uint32)))
    """),
    "py_bootstrap_ci(many resamples)": timed("""
        call = lambda: core.py_bootstrap_ci([1.0, 2.0, 3.5], n_bootstrap=20_000_000)
        state = lambda: None
        again = lambda: core.py_bootstrap_ci([1.0, 2.0], n_bootstrap=10)
    """),
    # Many values, few resamples: a resample of 30 million draws, each from anywhere in 240 MiB (a
    # cache miss), takes about a second.
    "y4q1_bootstrap_ci(few resamples of many values)": """
        values = np.random.default_rng(1).random(30_000_000)
        call = lambda: core.y4q1_bootstrap_ci(values, n_bootstrap=7)
        state = lambda: None
        again = lambda: core.y4q1_bootstrap_ci(values[:10], n_bootstrap=10)
    """,
    "py_bootstrap_ci(few resamples of many values)": """
        values = np.random.default_rng(1).random(30_000_000)
        call = lambda: core.py_bootstrap_ci(values, n_bootstrap=7)
        state = lambda: None
        again = lambda: core.py_bootstrap_ci(values[:10], n_bootstrap=10)
    """,
})


# Calls whose last stretches once grew with their input without an ask: the frozen form of wide
# resonance layers (the off-diagonal mask, the stacked weights and their packed forms), the
# commit of a frame of millions of new ids (now staged between asks before a commit of a write
# per id) and of a dense frame of known pairs (each counted in place at the commit).
CASES.update({
    # (0.45 s on one core, 750 MiB.)
    "DERIroModelBridge(wide layers)": timed("""
        call = lambda: core.DERIroModelBridge(2800, 2800, 10, 1, 1)
        state = lambda: None
        again = lambda: core.DERIroModelBridge(3, 2, 2, 1, 1).state_dict()
    """),
    # (0.7 s on one core, 600 MiB.)
    "MotAccumulator.update(new ids)": timed("""
        acc = core.MotAccumulator()
        acc.update(0, [1, 2], [7, 8], [[0.1, 0.2], [0.3, 0.4]])
        n = 3_000_000
        d = np.zeros((n, 0))
        call = lambda: acc.update(1, range(10, 10 + n), [], d)
        s = lambda x: (x.mota, x.motp, x.idf1, x.num_matches, x.num_switches, x.num_misses, x.num_false_positives,
                       x.num_objects)
        state = lambda: s(acc.summary())
        again = lambda: acc.update(2, [1], [7], [[0.1]])
    """),
    # (20 million known pairs: 0.5 s on one core, 700 MiB.)
    "MotAccumulator.update(known pairs)": timed("""
        acc = core.MotAccumulator()
        d = np.random.default_rng(2).uniform(0, 1, (4500, 4500))
        acc.update(0, list(range(4500)), list(range(4500)), d)
        call = lambda: acc.update(1, list(range(4500)), list(range(4500)), d)
        s = lambda x: (x.mota, x.motp, x.idf1, x.num_matches, x.num_switches, x.num_misses, x.num_false_positives,
                       x.num_objects)
        state = lambda: s(acc.summary())
        again = lambda: acc.update(2, [1], [7], [[0.1]])
    """),
})

# Calls whose work hid behind a small count that the caller sets: a trajectory recorded over many
# steps of a few oscillators (rows too short to ask, converted one after another), a step of a wide
# layer over many rows run outside a pass that asks (batch × n² a step), and the checkpoints
# and construction of a model of many tiny layers (bookkeeping per layer and per parameter, and
# the teardown of what a stopped call made). Signalled late where the stretch lies late.
ONE_PHASE = '"mean_field", 0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, "euler", 0'
TINY_LAYERS = "2, 2, 2, {layers}, 1"
CASES.update({
    # (0.55 s on one core, 520 MiB: the conversion of its 600 000 rows is the later half.)
    "oscillo_compat_run(trajectory)": timed(f"""
        call = lambda: core.oscillo_compat_run(16, 1.0, {ONE_PHASE}, 600_000, 0.01, True, 1)
        state = lambda: None
        again = lambda: core.oscillo_compat_run(16, 1.0, {ONE_PHASE}, 3, 0.01, True, 1)
    """, fraction=0.75),
    # (1.3 s, 760 MiB: 4.5 million rows of one phase, the conversion the last third.)
    "oscillo_compat_run(trajectory of one)": timed(f"""
        call = lambda: core.oscillo_compat_run(1, 1.0, {ONE_PHASE}, 4_500_000, 0.01, True, 1)
        state = lambda: None
        again = lambda: core.oscillo_compat_run(1, 1.0, {ONE_PHASE}, 3, 0.01, True, 1)
    """, fraction=0.8),
    # (3 s on one core, 700 MiB: two runs of one step over 800 rows of 2500 oscillators.)
    "HolomorphicEpTrainer.coupling_gradient(wide)": timed("""
        layer = core.ResonanceLayerBridge(2500, 3)
        t = core.HolomorphicEpTrainer(2500, free_steps=1, nudge_steps=1)
        x, d = np.ones((800, 3)), np.ones((800, 2500))
        call = lambda: t.coupling_gradient(layer, x, d)
        state = lambda: layer.state_dict()
        again = lambda: t.coupling_gradient(layer, x[:2], d[:2])
    """),
    # (1.5 s, 700 MiB: one step, then the energy's products.)
    "HolomorphicEpTrainer.free_energy(wide)": timed("""
        layer = core.ResonanceLayerBridge(2500, 3)
        t = core.HolomorphicEpTrainer(2500, free_steps=1)
        x, k = np.ones((800, 3)), np.full((2500, 2500), 0.01)
        call = lambda: t.free_energy(layer, x, k)
        state = lambda: layer.state_dict()
        again = lambda: t.free_energy(layer, x[:2], k)
    """, fraction=0.8),
    # (1 s, 690 MiB: one step over 800 rows of 2500 oscillators.)
    "ResonanceLayerBridge.order_parameter(wide)": timed("""
        b = core.ResonanceLayerBridge(2500, 3, n_steps=1)
        ws = [np.from_dlpack(Capsule(w)).copy() for w in b.parameter_values()]
        x = np.ones((800, 3))
        call = lambda: b.order_parameter(x, ws)
        state = lambda: b.state_dict()
        again = lambda: b.order_parameter(x[:2], ws)
    """),
    # (1.5 s, 760 MiB: the projections of 1500 rows of 2000 features onto 1800 oscillators, then a
    # step.)
    "DiscreteDeltaThetaGammaLayerBridge.forward(wide)": timed("""
        b = core.DiscreteDeltaThetaGammaLayerBridge(600, 600, 600, n_dims=2000, n_steps=1)
        ws = [np.from_dlpack(Capsule(w)).copy() for w in b.parameter_values()]
        x = np.ones((1500, 2000))
        call = lambda: b.forward(x, ws)
        state = lambda: b.state_dict()
        again = lambda: b.forward(x[:2], ws)
    """),
    # (0.7 s, 680 MiB.)
    "DERIroModelBridge(many layers)": timed(f"""
        call = lambda: core.DERIroModelBridge({TINY_LAYERS.format(layers=150_000)})
        state = lambda: None
        again = lambda: core.DERIroModelBridge({TINY_LAYERS.format(layers=3)}).state_dict()
    """),
    # (0.15 s, 720 MiB.)
    "DERIroModelBridge.state_dict(many layers)": timed(f"""
        b = core.DERIroModelBridge({TINY_LAYERS.format(layers=150_000)})
        call = b.state_dict
        state = lambda: None
        again = lambda: core.DERIroModelBridge({TINY_LAYERS.format(layers=3)}).state_dict()
    """),
})
# (0.85 s, 780 MiB: the decode first, then the load, the checks and the frozen form; the commit
# replaces 80 000 layers.)
for name, fraction in (("", FRACTION), (", late", 0.8)):
    CASES[f"DERIroModelBridge.load_state_dict(many layers{name})"] = timed(f"""
        data = core.DERIroModelBridge({TINY_LAYERS.format(layers=80_000)}).state_dict()
        b = core.DERIroModelBridge({TINY_LAYERS.format(layers=80_000)})
        state = lambda: b.state_dict()
        call = lambda: b.load_state_dict(data)
        again = lambda: core.DERIroModelBridge({TINY_LAYERS.format(layers=3)}).load_state_dict(
            core.DERIroModelBridge({TINY_LAYERS.format(layers=3)}).state_dict())
    """, fraction=fraction)

# The hybrid classifier of 16 000 tiny layers: its construction (0.2 s), checkpoint (0.2 s), load
# (0.6 s, 780 MiB, signalled early and late) and a forward call's context (a copy of every layer
# after the pass).
HYBRID_LAYERS = "6, 4, d_model=8, n_heads=2, n_layers={layers}, n_delta=2, n_theta=2, n_gamma=2"
HYBRID = HYBRID_LAYERS.format(layers=16_000)
HYBRID_SMALL = HYBRID_LAYERS.format(layers=2)
CASES.update({
    "HybridDERIroV2Bridge(many layers)": timed(f"""
        call = lambda: core.HybridDERIroV2Bridge({HYBRID})
        state = lambda: None
        again = lambda: core.HybridDERIroV2Bridge({HYBRID_SMALL}).state_dict()
    """),
    "HybridDERIroV2Bridge.state_dict(many layers)": timed(f"""
        b = core.HybridDERIroV2Bridge({HYBRID})
        call = b.state_dict
        state = lambda: None
        again = lambda: core.HybridDERIroV2Bridge({HYBRID_SMALL}).state_dict()
    """),
    "HybridDERIroV2Bridge.forward(many layers)": timed(f"""
        b = core.HybridDERIroV2Bridge({HYBRID})
        x = np.ones((1, 6))
        call = lambda: b.forward(x)
        state = lambda: None
        again = lambda: core.HybridDERIroV2Bridge({HYBRID_SMALL}).forward(x)
    """, fraction=0.8),
})
for name, fraction in (("", FRACTION), (", late", 0.8)):
    CASES[f"HybridDERIroV2Bridge.load_state_dict(many layers{name})"] = timed(f"""
        data = core.HybridDERIroV2Bridge({HYBRID}, seed_counter=3).state_dict()
        b = core.HybridDERIroV2Bridge({HYBRID})
        state = lambda: b.state_dict()
        call = lambda: b.load_state_dict(data)
        again = lambda: core.HybridDERIroV2Bridge({HYBRID_SMALL}).load_state_dict(
            core.HybridDERIroV2Bridge({HYBRID_SMALL}).state_dict())
    """, fraction=fraction)


def run_case(name, case, core):
    """(faults, reason to skip, line to print) of one case whose children run on `core`."""
    setup = case if isinstance(case, str) else case["setup"]
    measured = []

    def complete():
        if not measured:
            measured.append(run_child(setup, "measure", core))
        return measured[0]

    if isinstance(case, str):
        signal_at = SIGNAL_AT
    else:
        whole = complete()
        if "failure" in whole or length(whole) is None:
            return [f"uninterrupted, the call gave no length: {whole.get('failure') or whole['outcome']}"], None, ""
        signal_at = case["fraction"] * length(whole)
    kind, text, reports, signal_at = signalled(setup, "raise", core, signal_at, complete)
    report = reports[-1]
    faults = [text] if kind == "fault" else []
    # Under the address sanitizer every call is several times slower and its shadow memory counts
    # in the peak: there the case checks what it can, that the call stops and changes nothing.
    if not SANITIZED:
        faults += [f"a child's peak was {r['peak_bytes'] >> 20} MiB" for r in measured + reports
                   if r.get("peak_bytes", 0) > MEMORY_CAP]
        if kind in ("stopped", "completed", "failed") and report["own_delay"] > BOUND:
            faults.append(f"{kind} {report['delay']:.3f} s after SIGINT, {report['own_delay']:.3f} s of them on its core")
    if kind == "early" and not faults:
        return [], (f"{name}: the call ended before its signal in {len(reports)} runs ({text}; the last "
                    f"signal was due {signal_at:.3f} s after its start): too short to interrupt here"), ""
    whole = f" into a call of {length(measured[0]):.3f} s" if measured and "end" in measured[0] else ""
    line = (f"{name}: {kind} {report.get('delay', 0) * 1000:.0f} ms after SIGINT ({report.get('own_delay', 0) * 1000:.0f} "
            f"ms on its core), signalled {signal_at:.3f} s"
            f"{whole}; peak {max(r.get('peak_bytes', 0) for r in measured + reports) >> 20} MiB")
    return faults, None, line


# The cases are read once the whole module has run, so that blocks of cases (and of SHORT below)
# may be added anywhere in it, the end included.
def pytest_generate_tests(metafunc):
    if "name" in metafunc.fixturenames:
        metafunc.parametrize("name", sorted(CASES))


@pytest.fixture(scope="module")
def verdicts(request):
    """The verdicts of the cases selected in this session, PARALLEL cases at a time, each on a core
    of its own: a future per case."""
    names = sorted({item.callspec.params["name"] for item in request.session.items
                    if getattr(item, "originalname", None) == "test_ctrl_c_stops_the_call_and_changes_nothing"})
    cores = queue.SimpleQueue()
    for core in CORES[:PARALLEL]:
        cores.put(core)

    def verdict(name):
        core = cores.get()
        try:
            return run_case(name, CASES[name], core)
        finally:
            cores.put(core)

    pool = ThreadPoolExecutor(PARALLEL)
    try:
        yield {name: pool.submit(verdict, name) for name in names}
    finally:
        pool.shutdown(cancel_futures=True)


def test_ctrl_c_stops_the_call_and_changes_nothing(verdicts, name):
    faults, skip, line = verdicts[name].result()
    if skip:
        pytest.skip(skip)
    print(line)
    assert not faults, f"{name}: " + "; ".join(faults)


# Every other public callable of the module, with the reason it cannot run long: its work is
# linear in the arrays it is given (or reads), fixed, or bounded by a small constant. A call whose
# work a caller can make large in any other way belongs in CASES instead. Keys as in CASES:
# "function" or "Class.method" ("Class" for the constructor).
SHORT = {}

# Oscillator dynamics.
SHORT.update({
    "StateDerivatives": "builds a record",
    "Seed": "builds a record",
    "Seed.next_u64": "constant work",
    "Seed.next_f64": "constant work",
    "Seed.next_f64_range": "constant work",
    "Seed.jump": "logarithmic in the distance (jump-ahead by squaring)",
    "CouplingMode": "builds a record",
    "CouplingMode.mean_field": "builds a record",
    "CouplingMode.sparse_knn": "builds a record",
    "CouplingMode.variant": "constant work",
    "Topology": "builds a record",
    "Topology.all_to_all": "builds a record",
    "Topology.ring": "builds a record",
    "Topology.small_world": "builds a record",
    "PhaseAmplitudeCoupling": "builds a record",
    "EulerIntegrator": "builds a record",
    "RK4Integrator": "builds a record",
    "RK45Integrator": "builds a record",
    "AdaptiveResult": "builds a record",
    "ExponentialIntegrator": "builds a record",
    "MultiRateIntegrator": "builds a record",
    "PacPair": "builds a record",
    "BandNetwork.n_bands": "constant work",
    "BandNetwork.total_oscillators": "constant work",
    "BandNetwork.band_size": "constant work",
    "BandNetwork.band_sizes": "linear in the number of bands",
    "ComplexPhasorBlender": "builds a record",
    "ComplexPhasorBlender.set_alpha": "constant work",
    "ComplexPhasorBlender.blend_scalar": "constant work",
    "EmaAmplitudeBlender": "builds a record",
    "EmaAmplitudeBlender.set_alpha": "constant work",
    "TemporalPropagator": "builds a record",
    "TemporalPropagator.with_separate_alpha": "builds a record",
    "TemporalPropagator.reset": "constant work",
    "TemporalPropagator.is_initialized": "constant work",
    "core_version": "constant work",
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
    # (Both constructors convert the shape list, about 12 ns an entry: a list of 10^8 entries takes
    # over a second, and the conversion does not ask the probe.)
    "CPDecompositionBridge": "stores its configuration after converting the shape list",
    "CPDecompositionBridge.weights":
        "copies at most as many weights as the rank, whose R x R Gram matrices the fit holds: microseconds",
    # The copies of a model's values ask the probe between pieces of 2^20 values; within
    # MEMORY_CAP a model's values copy in about 0.1 s, too short for a case.
    "CPDecompositionBridge.factors": "copies its factors, asking the probe",
    "PolyadicTensorBridge": "stores its configuration after converting the shape list",
    "PolyadicTensorBridge.core": "copies its core, asking the probe",
    "PolyadicTensorBridge.factors": "copies its factors, asking the probe",
})


# Short public callables of the training, tracking and evaluation bindings, with the reason.
SHORT.update({
    "PhaseTrackerStaticBridge.encode":
        "two layers of a fixed hidden width (64) per branch: a fixed number of multiply-adds per value of its input and output (its products ask the interrupt probe)",
    "PhaseTrackerStaticEncodeCtx": "a backward context: made by its bridge's forward call only",
    "PhaseTrackerStaticEncodeCtx.backward": "the encode's chain rule written out: one pass of products",
    "PhaseTrackerStaticEvolveCtx": "a backward context: made by its bridge's forward call only",
    "PhaseTrackerStaticSimilarityCtx": "a backward context: made by its bridge's forward call only",
    "SlotAttentionNoGRUProcessFrameCtx": "a backward context: made by its bridge's forward call only",
    "SlotAttentionNoGRUSimilarityCtx": "a backward context: made by its bridge's forward call only",
    "SlotAttentionNoGRUSimilarityCtx.backward": "one product of two slot sets and its two gradients",
    "AdaptiveOscillatorAllocatorBridge.allocate": "constant work: one budget from one complexity",
    "DynamicPhaseTrackerBridge": "constructor: a rule allocator, or a learned one of fixed widths (1, 64, 32, 3)",
    "OscillatorBudget": "a result record: reads its fields",
    "OscillatorBudget.total": "constant work",
    "OscillatoryAttentionBridge.set_alpha":
        "n_heads values (the heads' D x D weights keep n_heads small); another length is refused before reading",
    "OscillatoryAttentionCtx": "a backward context: made by its bridge's forward call only",
    "HybridDERIroV2Ctx": "a backward context: made by its bridge's forward call only",
    "RipBridge": "constructor: a record of its settings",
    "RipBridge.state_dict": "a state of three numbers",
    "ScalrBridge": "constructor: a record of its settings",
    "SyncGdBridge": "constructor: a record of its settings",
    "AdversarialEvalResult": "a result record: reads its fields",
    "BootstrapCi": "a result record: reads its fields",
    "MotAccumulator": "constructor: an empty accumulator",
    "MotSummary": "a result record: reads its fields",
    "TemporalMetrics": "a result record: reads its fields",
    "WelchTTest": "a result record: reads its fields",
    "binding_robustness_score": "constant work: a ratio of two numbers",
    "iou_distance_matrix": "linear in its output (one value per object and hypothesis)",
    "PhaseTrackerBridge.encode":
        "two layers of a fixed hidden width (64) per branch: a fixed number of multiply-adds per value of its input and output (its products ask the interrupt probe)",
    "PhaseTrackerEncodeCtx": "a backward context: made by its bridge's forward call only",
    "PhaseTrackerEncodeCtx.backward": "the encode's chain rule written out: one pass of products",
    "PhaseTrackerEvolveCtx": "a backward context: made by its bridge's forward call only",
    "PhaseTrackerSimilarityCtx": "a backward context: made by its bridge's forward call only",
    "TrackingResult": "a result record: reads its fields",
    "SlotAttentionModuleCtx": "a backward context: made by its bridge's forward call only",
    "TemporalSlotAttentionMOTProcessFrameCtx": "a backward context: made by its bridge's forward call only",
    "TemporalSlotAttentionMOTSimilarityCtx": "a backward context: made by its bridge's forward call only",
    "TemporalSlotAttentionMOTSimilarityCtx.backward": "one product of two slot sets and its two gradients",
    "GatedPhaseActivationCtx": "a backward context: made by its bridge's forward call only",
    "ResonanceLayerCtx": "a backward context: made by its bridge's forward call only",
    "DenseAutoencoderClassifyCtx": "a backward context: made by its bridge's forward call only",
    "DenseAutoencoderClassifyCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "DenseAutoencoderCtx": "a backward context: made by its bridge's forward call only",
    "DenseAutoencoderCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "PhaseToRateAutoencoderClassifyCtx": "a backward context: made by its bridge's forward call only",
    "PhaseToRateAutoencoderClassifyCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "PhaseToRateAutoencoderCtx": "a backward context: made by its bridge's forward call only",
    "PhaseToRateAutoencoderCtx.backward":
        "recomputes its forward call's one pass and differentiates it (the pass asks the probe between operations)",
    "PhaseToRateConverterBridge": "constructor: draws or sets its parameters once, linear in their number",
    "PhaseToRateConverterBridge.state_dict": "one parameter of one value",
    "PhaseToRateConverterCtx": "a backward context: made by its bridge's forward call only",
    "DiscreteDeltaThetaGammaBridge.order_parameters": "linear in its input",
    "DiscreteDeltaThetaGammaBridge.pac_index": "linear in its input",
    "DiscreteDeltaThetaGammaLayerCtx": "a backward context: made by its bridge's forward call only",
    "HierarchicalResonanceLayerCtx": "a backward context: made by its bridge's forward call only",
    "PhaseAmplitudeCouplingLayerBridge": "constructor: one parameter of one value",
    "PhaseAmplitudeCouplingLayerBridge.load_state_dict": "one parameter of one value (bytes after the item are not read)",
    "PhaseAmplitudeCouplingLayerBridge.state_dict": "one parameter of one value",
    "PhaseAmplitudeCouplingLayerCtx": "a backward context: made by its bridge's forward call only",
    "DGLayerBridge": "constructor: draws or sets its parameters once, linear in their number",
    "DGLayerBridge.state_dict": "two parameters of one value each",
    "DGLayerCtx": "a backward context: made by its bridge's forward call only",
    "DentateGyrusConverterBridge": "constructor: no parameters, a record of its settings",
    "DentateGyrusConverterCtx": "a backward context: made by its bridge's forward call only",
    "FeedforwardInhibitionBridge": "constructor: no parameters, a record of its settings",
    "FeedforwardInhibitionCtx": "a backward context: made by its bridge's forward call only",
    "OscillatoryWeightInitBridge": "constructor: no parameters",
    "SparsityRegularizationLossBridge": "constructor: no parameters, a record of its settings",
    "SparsityRegularizationLossCtx": "a backward context: made by its bridge's forward call only",
    "DSiLUBridge": "constructor: no parameters, a record of its settings",
    "DSiLUCtx": "a backward context: made by its bridge's forward call only",
    "FeedbackInhibitionBridge": "constructor: no parameters, a record of its settings",
    "FeedbackInhibitionCtx": "a backward context: made by its bridge's forward call only",
    "HolomorphicActivationBridge": "constructor: no parameters, a record of its settings",
    "HolomorphicActivationCtx": "a backward context: made by its bridge's forward call only",
    "HolomorphicEnergyBridge": "constructor: no parameters, a record of its settings",
    "HolomorphicEnergyCtx": "a backward context: made by its bridge's forward call only",
    "HolomorphicEpTrainer": "constructor: no parameters, a record of its settings",
    "PhaseActivationBridge": "constructor: no parameters, a record of its settings",
    "PhaseActivationCtx": "a backward context: made by its bridge's forward call only",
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
