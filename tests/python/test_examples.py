"""The autograd wrappers of the scripts in examples/ on a batch of one.

A batch of one is where PyTorch hands over tensors whose length-1 axis carries a stride that is
not the compact one (a [1, n] view of a column has strides (1, 1) and still counts as contiguous
in PyTorch), which the bridges refuse. Each wrapper must copy such tensors into compact ones on
the way in (forward inputs) and on the way back (output gradients), and its gradients must agree
with PyTorch's finite differences."""
import sys
from pathlib import Path

import pytest
import torch

import velk._velk_core as core

sys.path.append(str(Path(__file__).resolve().parents[2] / "examples"))

import train_full_model  # noqa: E402
import train_phase_to_rate  # noqa: E402
import train_resonance  # noqa: E402


def column_view(t):
    """The same values as [1, n] t, through a view with strides (1, 1)."""
    v = t.detach().reshape(t.shape[1], 1).t()
    assert v.shape == t.shape and v.stride() == (1, 1) and v.is_contiguous()
    return v


def resonance_case():
    layer = train_resonance.Resonance(6, 3, n_steps=3, seed=2)
    weights = [getattr(layer, n).detach().clone() for n in layer.names]
    return (lambda x, *w: train_resonance.ResonanceFunction.apply(layer.bridge, x, *w)), [torch.randn(1, 3)] + weights


def full_model_case():
    bridge = core.DERIroModelBridge(n_resonances=5, n_dims=4, n_concepts=3, n_layers=2, n_steps=2, dt=0.05,
                                    seed_counter=3)
    return (lambda x: train_full_model.FullModelFunction.apply(bridge, x)), [torch.randn(1, 4)]


def phase_to_rate_case():
    bridge = core.PhaseToRateConverterBridge(5, mode="soft", initial_temperature=0.5)
    return (lambda p, a: train_phase_to_rate.PhaseToRate.apply(bridge, p, a)), [torch.randn(1, 5), torch.rand(1, 5) + 0.5]


def sparsity_case():
    bridge = core.SparsityRegularizationLossBridge(target_sparsity=0.8, temperature=0.1)
    return (lambda r: train_phase_to_rate.SparsityLoss.apply(bridge, r)), [torch.softmax(torch.randn(1, 5), dim=1)]


# name: (case, gradcheck tolerances). The sparsity loss takes its sigmoid in float32, so its finite
# differences need a wider step and a looser tolerance.
CASES = {
    "resonance": (resonance_case, {}),
    "full_model": (full_model_case, {}),
    "phase_to_rate": (phase_to_rate_case, {}),
    "sparsity": (sparsity_case, {"eps": 1e-4, "atol": 1e-3, "rtol": 1e-2}),
}


@pytest.mark.parametrize("name", CASES)
def test_wrapper_on_a_batch_of_one(name):
    make, tolerances = CASES[name]
    torch.manual_seed(0)
    fn, inputs = make()
    inputs = [t.double().requires_grad_() for t in inputs]
    assert torch.autograd.gradcheck(fn, inputs, **tolerances)

    # The same call with the batch-of-one tensors seen through (1, 1)-strided views, and an output
    # gradient of that kind: same values, same gradients.
    out = fn(*inputs)
    g = torch.linspace(-1.0, 1.0, out.numel(), dtype=torch.float64).reshape(out.shape)
    expected = torch.autograd.grad(out, inputs, g)
    viewed = [column_view(t).requires_grad_() if t.dim() == 2 and t.shape[0] == 1 else t for t in inputs]
    out_viewed = fn(*viewed)
    torch.testing.assert_close(out_viewed, out, rtol=0, atol=0)
    g_viewed = column_view(g) if g.dim() == 2 and g.shape[0] == 1 else g
    got = torch.autograd.grad(out_viewed, viewed, g_viewed)
    for a, b in zip(got, expected):
        torch.testing.assert_close(a, b, rtol=0, atol=0)
