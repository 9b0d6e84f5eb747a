"""What every bridge context promises: it owns copies of its inputs and module, its backward
may be called any number of times with the same result, and a live context holds its inputs, not
the intermediate values of its forward pass."""
import subprocess
import sys

import numpy as np
import pytest
import torch

import velk._velk_core as core
from build_modules import SANITIZED

torch.set_default_dtype(torch.float64)


def cap(x):
    return torch.from_dlpack(x).clone()


def rand(*shape, seed=0):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed))


def as_list(out):
    return [cap(t) for t in out if t is not None] if isinstance(out, (list, tuple)) else [cap(out)]


def resonance_call(inputs):
    b = core.ResonanceLayerBridge(3, 2, n_steps=2)
    w = [cap(t) for t in b.parameter_values()]
    return b.forward(inputs[0], w)


def attention_call(inputs):
    b = core.OscillatoryAttentionBridge(8, 2, seed_counter=1)
    b.set_alpha([0.7, -0.4])
    return b.forward(inputs[0], inputs[1], torch.tril(torch.ones(5, 5)))


def band_layer_inputs():
    w = [cap(t) for t in core.DiscreteDeltaThetaGammaLayerBridge(2, 2, 2, n_dims=6, n_steps=2).parameter_values()]
    return [rand(3, 6)] + [t + 0.1 * rand(*t.shape, seed=k + 3) for k, t in enumerate(w)]


# name, make the inputs, forward (inputs -> (*outputs, ctx)), output gradients
CASES = [
    ("dsilu", lambda: [rand(3, 4)], lambda i: core.DSiLUBridge().forward(*i), [rand(3, 4, seed=1)]),
    ("phase", lambda: [rand(3, 4)], lambda i: core.PhaseActivationBridge().forward(*i), [rand(3, 4, seed=1)]),
    ("gated", lambda: [rand(3, 4)], lambda i: core.GatedPhaseActivationBridge(4).forward(*i), [rand(3, 4, seed=1)]),
    ("inhibition", lambda: [rand(3, 4)], lambda i: core.FeedbackInhibitionBridge(4, k=2).forward(*i),
     [rand(3, 4, seed=1)]),
    ("holomorphic", lambda: [rand(3, 4), rand(3, 4, seed=2)],
     lambda i: core.HolomorphicActivationBridge(2.0).forward(*i), [rand(3, 4, seed=1), rand(3, 4, seed=3)]),
    ("energy", lambda: [rand(3, 4), rand(3, 4, seed=2), rand(4, 4, seed=4), rand(3, 1, seed=5)],
     lambda i: core.HolomorphicEnergyBridge(4).forward(i[0], i[1], i[2], task_loss=i[3], beta=0.5),
     [torch.tensor([1.5])]),
    ("resonance", lambda: [rand(3, 2)], resonance_call, [rand(3, 3, seed=1)]),
    ("attention", lambda: [rand(2, 5, 8), rand(2, 5, 2, seed=2)], attention_call, [rand(2, 5, 8, seed=1)]),
    ("hybrid", lambda: [rand(3, 6)], lambda i: core.HybridDERIroV2Bridge(
        6, 3, d_model=8, n_heads=2, n_layers=1, n_delta=2, n_theta=2, n_gamma=2).forward(*i), [rand(3, 3, seed=1)]),
    ("band layer", band_layer_inputs, lambda i: core.DiscreteDeltaThetaGammaLayerBridge(
        2, 2, 2, n_dims=6, n_steps=2).forward(i[0], i[1:]), [rand(3, 6, seed=1)]),
    ("dense autoencoder", lambda: [rand(3, 10)], lambda i: core.DenseAutoencoderBridge(10, 3, 8, 4).forward(*i),
     [rand(3, 10, seed=1), rand(3, 3, seed=2)]),
    ("phase-to-rate autoencoder", lambda: [rand(3, 10)],
     lambda i: core.PhaseToRateAutoencoderBridge(10, 6, 8, 4).classify(*i), [rand(3, 4, seed=1)]),
    ("slot attention", lambda: [rand(2, 5, 4)],
     lambda i: core.SlotAttentionModuleBridge(3, 4, 4, 2).forward(*i, core.Seed(1, 2)), [rand(2, 3, 4, seed=1)]),
]


@pytest.mark.parametrize("name,inputs,forward,grads", CASES, ids=[c[0] for c in CASES])
def test_context_owns_its_inputs_and_repeats(name, inputs, forward, grads):
    xs = inputs()
    *outs, ctx = forward(xs)
    reference = as_list(ctx.backward(*grads))
    for x in xs:  # the caller's tensors change after the forward call
        x.mul_(-3.0).add_(1.0)
    grads_before = [g.clone() for g in grads]
    first = as_list(ctx.backward(*grads))
    second = as_list(ctx.backward(*grads))
    assert len(first) == len(reference)
    for a, b, c in zip(reference, first, second):
        assert torch.equal(a, b) and torch.equal(b, c)
    # a fresh forward over the changed inputs gives other gradients: the context did not follow them
    *_, fresh = forward(xs)
    changed = as_list(fresh.backward(*grads))
    assert any(not torch.equal(a, b) for a, b in zip(reference, changed))
    # the returned gradients are new memory, not views of the context or of each other
    first[0].add_(1.0)
    assert torch.equal(as_list(ctx.backward(*grads))[0], reference[0])
    assert all(torch.equal(g, h) for g, h in zip(grads, grads_before))



def tensors_of(out):
    """The capsules among a call's results (nested in tuples, lists and tracking results), as
    tensors over the capsules' own memory (no copy)."""
    if hasattr(out, "__dlpack__") or type(out).__name__ == "PyCapsule":
        return [torch.from_dlpack(out)]
    if hasattr(out, "phase_history"):
        return tensors_of(out.phase_history)
    if isinstance(out, (list, tuple)):
        return [t for o in out for t in tensors_of(o)]
    return []


def tracker_frames():
    return [rand(4, 3, seed=7), rand(3, 3, seed=8), rand(4, 3, seed=9)]


def phase_tracker_calls(b):
    f = tracker_frames()
    phase, amp, _ = b.encode(f[0])
    phase, amp = cap(phase), cap(amp)
    return [lambda: b.encode(f[0]), lambda: b.evolve(phase, amp), lambda: b.phase_similarity(phase, phase[:2]),
            lambda: b.match_frames(f[0], f[1]), lambda: b.track_sequence(f)]


def slot_tracker_calls(b, temporal):
    f = tracker_frames()
    calls = [lambda: b.process_frame(f[0], core.Seed(3, 4)), lambda: b.match_frames(f[0], f[1], core.Seed(3, 4))]
    if temporal:
        calls.append(lambda: b.track_sequence(f, core.Seed(3, 4)))
    return calls


# name, the calls (each repeatable, same result every time)
OUTPUT_CALLS = [
    ("phase tracker", lambda: phase_tracker_calls(core.PhaseTrackerBridge(3, 2, 2, 3, n_discrete_steps=2))),
    ("static phase tracker", lambda: phase_tracker_calls(core.PhaseTrackerStaticBridge(3, 2, 2, 3, n_discrete_steps=2))),
    ("temporal slot tracker", lambda: slot_tracker_calls(core.TemporalSlotAttentionMOTBridge(3, 3, 4), True)),
    ("slot tracker without GRU", lambda: slot_tracker_calls(core.SlotAttentionNoGRUBridge(3, 3, 4), False)),
    ("slot attention", lambda: [lambda: core.SlotAttentionModuleBridge(3, 4, 4, 2).forward(rand(2, 5, 4), core.Seed(1, 2))]),
]


@pytest.mark.parametrize("name,calls", OUTPUT_CALLS, ids=[c[0] for c in OUTPUT_CALLS])
def test_returned_tensors_are_the_callers_own_memory(name, calls):
    # Writing into every tensor a call returned changes neither the next call's results nor the
    # gradients of the first call's context: no result shares memory with the bridge, its context or
    # another result.
    for call in calls():
        first = call()
        held = tensors_of(first)
        assert held, name
        before = [t.clone() for t in held]
        ctx = next((o for o in first if hasattr(o, "backward")), None) if isinstance(first, tuple) else None
        grads = [rand(*t.shape, seed=5) for t in before]  # a context's backward takes one per output
        reference = as_list(ctx.backward(*grads)) if ctx is not None else []
        for t in held:
            t.fill_(123.0)
        again = [t.clone() for t in tensors_of(call())]
        assert len(again) == len(before) and all(torch.equal(a, b) for a, b in zip(again, before)), name
        if ctx is not None:
            assert all(torch.equal(a, b) for a, b in zip(as_list(ctx.backward(*grads)), reference)), name


def test_gated_context_keeps_the_module_of_its_forward_call():
    b = core.GatedPhaseActivationBridge(4)
    z = rand(2, 4)
    _, ctx = b.forward(z)
    g = rand(2, 4, seed=1)
    before = cap(ctx.backward(g))
    blob = bytearray(b.state_dict())
    blob[152:184] = np.array([0.5, -1.0, 2.0, 0.0], "<f8").tobytes()
    b.load_state_dict(bytes(blob))
    assert torch.equal(cap(ctx.backward(g)), before)
    _, fresh = b.forward(z)
    assert not torch.equal(cap(fresh.backward(g)), before)


# A child process keeps 30 contexts of one bridge alive and reports the resident memory they add, per
# context, and the bytes of the inputs (and imported weights) each one copied.
LIVE_CONTEXTS = """
import gc, sys
import numpy as np
import velk._velk_core as core
def rss():
    return next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmRSS:"))
r = np.random.default_rng(0).standard_normal
{setup}
for _ in range(2):
    ctx = forward()
    ctx.backward(*grads)
    del ctx
gc.collect()
before = rss()
live = [forward() for _ in range(30)]
print((rss() - before) / 30, inputs)
"""

LIVE_CASES = {
    # defaults, B = 64: the recorded graph of the 10 steps was about 9 MB
    "band layer": """
b = core.DiscreteDeltaThetaGammaLayerBridge()
w = [np.ascontiguousarray(r(t.shape)) * 0.05 for t in (np.zeros((88, 256)),) * 2] + [
    np.abs(r(n)) for n in (8, 16, 64)] + [r((n, n)) / n for n in (8, 16, 64)] + [
    r((16, 16)) * 0.1, r(16) * 0.1, r((64, 32)) * 0.1, r(64) * 0.1] + [np.ones((1, 1))] * 3
x = r((64, 256))
forward = lambda: b.forward(x, w)[1]
grads = [r((64, 88))]
inputs = x.nbytes + sum(t.nbytes for t in w)""",
    # D = 64, H = 4, B = 8, S = 256: the graph held every head's weights, about 22 MB
    "attention": """
b = core.OscillatoryAttentionBridge(64, 4)
b.set_alpha([0.1, 0.2, 0.3, 0.4])
x, p = r((8, 256, 64)), r((8, 256, 4))
forward = lambda: b.forward(x, p)[1]
grads = [r((8, 256, 64))]
inputs = x.nbytes + p.nbytes""",
    # B = 16: the graph of both layers was about 20 MB against 4 kB of input
    "hybrid": """
b = core.HybridDERIroV2Bridge(32, 10)
x = r((16, 32))
forward = lambda: b.forward(x)[1]
grads = [r((16, 10))]
inputs = x.nbytes""",
    "phase-to-rate autoencoder": """
b = core.PhaseToRateAutoencoderBridge(784, 64, 256, 10)
x = r((128, 784))
forward = lambda: b.forward(x)[2]
grads = [r((128, 784)), r((128, 64))]
inputs = x.nbytes""",
}


@pytest.mark.parametrize("name", list(LIVE_CASES))
def test_live_context_holds_its_inputs_not_its_graph(name):
    code = LIVE_CONTEXTS.format(setup=LIVE_CASES[name])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    per_context, inputs = (float(v) for v in out.stdout.split())
    assert SANITIZED or per_context < 2 * inputs + 256 * 1024, (per_context, inputs)
