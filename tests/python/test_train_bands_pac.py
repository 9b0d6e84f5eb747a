"""PhaseAmplitudeCouplingLayerBridge and its context against plain PyTorch."""
import inspect
import math

import numpy as np
import pytest
import torch

import sleef_ref
import velk._velk_core as core
from record_reader import HEADER_SIZE, Reader
from train_layers_ref import TWO_PI, cap, clamp_pass, dl
from other_thread import errors_on_another_thread

torch.set_default_dtype(torch.float64)


class PacFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, slow, fast):
        out, c = bridge.forward(dl(slow), dl(fast))
        ctx.bctx = c
        return cap(out)

    @staticmethod
    def backward(ctx, g):
        gs, gf = ctx.bctx.backward(dl(g))
        return None, cap(gs), cap(gf)


def torch_pac(slow, fast, depth):
    d = torch.clamp(torch.tensor(depth), 0.0, 1.0)
    g = torch.cos(slow.mean(dim=1, keepdim=True)) * d + 1
    return clamp_pass(fast * g, 1e-6, 10.0)


def run(bridge, slow, fast):
    out, _ = bridge.forward(torch.as_tensor(slow, dtype=torch.float64), torch.as_tensor(fast, dtype=torch.float64))
    return cap(out)


def test_values():
    b = core.PhaseAmplitudeCouplingLayerBridge()
    assert run(b, [[0.0, 0.0]], [[1.0, 2.0]]).tolist() == [[1.3, 2.6]]
    assert run(b, [[math.pi]], [[1.0]]).tolist() == [[0.7]]
    assert run(b, [[0.0, TWO_PI]], [[1.0]]).tolist() == [[1.0 + 0.3 * sleef_ref.cos(TWO_PI / 2)]]  # mean π, not 0
    assert run(b, [[0.0]], [[2.0, 9.0]]).tolist() == [[2.6, 10.0]]
    flat = core.PhaseAmplitudeCouplingLayerBridge(0.0)
    assert run(flat, [[1.0]], [[20.0, 0.0, 5.0]]).tolist() == [[10.0, 1e-6, 5.0]]
    g = np.random.default_rng(1)
    slow, fast = g.uniform(0, TWO_PI, (4, 3)), g.uniform(0, 8, (4, 5))
    m = slow.sum(axis=1, keepdims=True) / 3
    want = np.clip(fast * (sleef_ref.cos(m) * 0.3 + 1), 1e-6, 10.0)
    assert run(b, slow, fast).numpy().tobytes() == want.tobytes()


@pytest.mark.parametrize("depth,message", [
    (1.5, "initial_depth must be finite and in [0, 1], got 1.5"),
    (-0.25, "initial_depth must be finite and in [0, 1], got -0.25"),
    (float("nan"), "non-finite parameter `initial_depth`: NaN"),
    (float("inf"), "non-finite parameter `initial_depth`: inf"),
])
def test_constructor_refusals(depth, message):
    with pytest.raises(ValueError) as e:
        core.PhaseAmplitudeCouplingLayerBridge(depth)
    assert str(e.value) == message


def test_surface():
    for d in (0.0, 1.0, -0.0):
        core.PhaseAmplitudeCouplingLayerBridge(initial_depth=d)
    with pytest.raises(TypeError, match="initial_depth"):
        core.PhaseAmplitudeCouplingLayerBridge("x")
    cls = core.PhaseAmplitudeCouplingLayerBridge
    assert str(inspect.signature(cls)) == "(initial_depth=0.3)"
    assert str(inspect.signature(cls.forward)) == "(self, /, slow_phase, fast_amplitude)"
    assert str(inspect.signature(cls.state_dict)) == "(self, /)"
    assert str(inspect.signature(cls.load_state_dict)) == "(self, /, bytes)"
    assert str(inspect.signature(core.PhaseAmplitudeCouplingLayerCtx.backward)) == "(self, /, grad_output)"
    with pytest.raises(TypeError):
        core.PhaseAmplitudeCouplingLayerCtx()
    names = [n for n in core.__all__ if n.startswith(("PhaseAmplitudeCouplingLayer", "DiscreteDeltaThetaGamma"))]
    assert names == ["PhaseAmplitudeCouplingLayerBridge", "PhaseAmplitudeCouplingLayerCtx",
                     "DiscreteDeltaThetaGammaLayerBridge", "DiscreteDeltaThetaGammaLayerCtx",
                     "DiscreteDeltaThetaGammaBridge"]


def empty(rows):
    """A [rows, 0] tensor with compact row-major strides (PyTorch's own are (1, 1))."""
    return torch.zeros(rows, 0).as_strided((rows, 0), (0, 1))


def test_forward_refusals():
    b = core.PhaseAmplitudeCouplingLayerBridge()
    with pytest.raises(ValueError) as e:
        b.forward(torch.zeros(2, 3), torch.zeros(4, 5))
    assert str(e.value) == "fast_amplitude expected shape [2, 5], got [4, 5]"
    with pytest.raises(ValueError) as e:
        b.forward(empty(2), torch.zeros(2, 5))
    assert str(e.value) == "slow requires at least one oscillator, got 0"
    with pytest.raises(ValueError) as e:
        b.forward(torch.zeros(2, 1), empty(2))
    assert str(e.value) == "fast requires at least one oscillator, got 0"
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor, got shape \[3\]$"):
        b.forward(torch.zeros(3), torch.zeros(2, 5))


def test_gradients_match_torch_and_the_context_is_a_snapshot():
    b = core.PhaseAmplitudeCouplingLayerBridge(0.45)
    g = torch.Generator().manual_seed(2)
    slow = (torch.rand(5, 3, generator=g) * TWO_PI).requires_grad_()
    fast = (torch.rand(5, 4, generator=g) * 6).requires_grad_()
    fast.data[0, 0] = 9.9  # above the ceiling after modulation: no gradient there
    cot = torch.randn(5, 4, generator=g)
    ours = PacFn.apply(b, slow, fast)
    want = torch_pac(slow, fast, 0.45)
    torch.testing.assert_close(ours, want, rtol=1e-15, atol=0)
    got = torch.autograd.grad(ours, [slow, fast], cot)
    ref = torch.autograd.grad(want, [slow, fast], cot)
    for a, r in zip(got, ref):
        torch.testing.assert_close(a, r, rtol=1e-14, atol=1e-15)
    assert torch.autograd.gradcheck(lambda s, f: PacFn.apply(b, s, f),
                                    (slow.detach()[1:].clone().requires_grad_(),
                                     fast.detach()[1:].clone().requires_grad_()))
    out, ctx = b.forward(dl(slow), dl(fast))
    first = [cap(t).clone() for t in ctx.backward(cot)]
    b.load_state_dict(core.PhaseAmplitudeCouplingLayerBridge(0.9).state_dict())
    second = [cap(t) for t in ctx.backward(cot)]
    assert len(second) == 2 and all(torch.equal(a, c) for a, c in zip(first, second))
    assert second[0].shape == (5, 3) and second[1].shape == (5, 4)
    with pytest.raises(ValueError) as e:
        ctx.backward(torch.zeros(5, 3))
    assert str(e.value) == "grad_output shape [5, 3] does not match the forward output shape [5, 4]"


def test_checkpoints():
    src = core.PhaseAmplitudeCouplingLayerBridge(0.8)
    blob = src.state_dict()
    r = Reader(blob)
    r.header()
    ident, depth = r.param()
    assert r.at_end() and len(ident) == 13 and depth.tolist() == [0.8]
    dst = core.PhaseAmplitudeCouplingLayerBridge()
    dst.load_state_dict(blob)
    assert dst.state_dict() == blob
    assert run(dst, [[0.0]], [[1.0]]).tolist() == [[1.8]]
    # A depth of two elements decodes but does not fit.
    two = bytearray(blob[: HEADER_SIZE + 14])
    two += bytes([16]) + np.array([0.1, 0.2], dtype="<f8").tobytes() + bytes([1, 2, 0])
    with pytest.raises(ValueError) as e:
        dst.load_state_dict(bytes(two))
    assert str(e.value) == "modulation_depth expected shape [1], got [2]"
    for bad in (b"", blob[:-3], blob[:HEADER_SIZE]):
        with pytest.raises(ValueError, match=r"^checkpoint deserialization failed: malformed record bytes$"):
            dst.load_state_dict(bad)
    with pytest.raises(TypeError, match="bytes"):
        dst.load_state_dict(bytearray(blob))
    assert dst.state_dict() == blob
    # An out-of-range depth from a checkpoint acts clamped.
    wide = bytearray(blob)
    wide[HEADER_SIZE + 15 : HEADER_SIZE + 23] = np.array([2.0], dtype="<f8").tobytes()
    dst.load_state_dict(bytes(wide))
    assert run(dst, [[0.0]], [[1.0]]).tolist() == [[2.0]]


def test_thread_binding_and_borrows():
    b = core.PhaseAmplitudeCouplingLayerBridge()
    _, ctx = b.forward(torch.zeros(1, 1), torch.ones(1, 1))
    caught = [str(e) for e in errors_on_another_thread(b.state_dict, lambda: ctx.backward(torch.ones(1, 1)))]
    assert len(caught) == 2 and all("unsendable" in c for c in caught)

    blob = b.state_dict()

    class Sneaky:
        def __dlpack__(self, *args, **kw):
            b.load_state_dict(blob)  # exclusive, while forward holds a shared borrow
            return torch.zeros(1, 1).__dlpack__()

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.forward(Sneaky(), torch.ones(1, 1))
    b.load_state_dict(blob)
