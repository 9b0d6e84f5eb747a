"""What every bridge context promises: it owns copies of its inputs and module, and its backward
may be called any number of times with the same result."""
import numpy as np
import pytest
import torch

import velk._velk_core as core

torch.set_default_dtype(torch.float64)


def cap(x):
    return torch.from_dlpack(x).clone()


def rand(*shape, seed=0):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed))


def as_list(out):
    return [cap(t) for t in out] if isinstance(out, (list, tuple)) else [cap(out)]


def resonance_call(inputs):
    b = core.ResonanceLayerBridge(3, 2, n_steps=2)
    w = [cap(t) for t in b.parameter_values()]
    return b.forward(inputs[0], w)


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
