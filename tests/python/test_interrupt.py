"""Ctrl-C stops every call whose length the caller sets.

Each case runs in a child process that starts one such call (sized to run for minutes or years)
and receives SIGINT half a second in, the way a terminal's Ctrl-C reaches a program that holds
the interpreter lock. The call must end with KeyboardInterrupt, leave its objects and seeds as
they were, and the objects must still work. The child reports how long the call took to stop
after the signal; the limit here only keeps a broken build from hanging the suite.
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
        acc = core.MotAccumulator()
        for f in range(2100):
            acc.update(f, [f], [f + 10**6], [[0.5]])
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
    "OscillatoryAttentionCtx.backward": """
        b = core.OscillatoryAttentionBridge(32, 2)
        out, ctx = b.forward(np.ones((4, 4096, 32)))
        g = np.ones((4, 4096, 32))
        call = lambda: ctx.backward(g)
        state = lambda: b.state_dict()
        again = lambda: b.forward(np.ones((1, 3, 32)))[1].backward(np.ones((1, 3, 32)))
    """,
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

CHILD = """
import json, sys, time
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
    print(json.dumps({{"outcome": "KeyboardInterrupt", "stopped": stopped, "unchanged": unchanged}}), flush=True)
except BaseException as e:
    print(json.dumps({{"outcome": type(e).__name__ + ": " + str(e)[:200]}}), flush=True)
else:
    print(json.dumps({{"outcome": "finished"}}), flush=True)
"""

# Far above the real stop time (well under half a second; see the report printed with -s):
# only a call that ignores Ctrl-C gets near it.
HANG_GUARD = 60.0


def run_case(setup):
    script = CHILD.format(setup=textwrap.dedent(setup))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        ready = child.stdout.readline()
        assert ready == "ready\n", ready + child.stderr.read()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=HANG_GUARD)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    if "stopped" in report:
        report["latency"] = report["stopped"] - sent
    return report


@pytest.mark.parametrize("name", sorted(CASES))
def test_ctrl_c_stops_the_call_and_changes_nothing(name):
    report = run_case(CASES[name])
    assert report["outcome"] == "KeyboardInterrupt"
    assert report["unchanged"]
    print(f"{name}: stopped {report['latency'] * 1000:.0f} ms after SIGINT")
