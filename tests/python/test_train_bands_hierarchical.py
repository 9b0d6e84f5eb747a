"""HierarchicalResonanceLayerBridge and its context against a plain-PyTorch re-implementation."""
import inspect
import math

import numpy as np
import pytest
import torch

import velk._velk_core as core
from bands_ref import scaled_uniform, torch_hierarchical
from pcg_oracle import pcg64
from record_reader import HEADER_SIZE, Reader
from train_layers_ref import TWO_PI, cap, dl
from other_thread import errors_on_another_thread

torch.set_default_dtype(torch.float64)


class HierFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        amp, phase, c = bridge.forward(dl(x))
        ctx.bctx = c
        return cap(amp), cap(phase)

    @staticmethod
    def backward(ctx, ga, gp):
        return None, cap(ctx.bctx.backward(dl(ga), dl(gp)))


def read_checkpoint(blob):
    """The five parameters (layer layout) and the sparse_k flag of a checkpoint."""
    r = Reader(blob)
    r.header()
    params = []
    for _ in range(3):
        (ident, w), bias = r.linear()
        assert bias is None and len(ident) == 13
        params.append(w)
    params += [r.param()[1] for _ in range(2)]
    for _ in range(7):
        r.constant()
    flag = r.option()
    if flag:
        r.constant()
    assert r.at_end()
    return params, flag


def weights_of(bridge):
    """The five parameters in PyTorch layout, read from the bridge's checkpoint."""
    params, _ = read_checkpoint(bridge.state_dict())
    return [torch.tensor(p.T.copy()) for p in params[:3]] + [torch.tensor(p) for p in params[3:]]


def random_weights(sizes, n_dims, seed, depth=(0.4, 0.7)):
    g = torch.Generator().manual_seed(seed)
    return [torch.randn(n, n_dims, generator=g) * 0.8 for n in sizes] + [torch.tensor([depth[0]]),
                                                                         torch.tensor([depth[1]])]


@pytest.mark.parametrize("sizes,n_dims,counter,key", [((2, 3, 4), 5, 0, 0), ((1, 2, 3), 4, 8, 2)])
def test_seeded_weights_match_pcg_oracle(sizes, n_dims, counter, key):
    b = core.HierarchicalResonanceLayerBridge(*sizes, n_dims=n_dims, pac_depth=0.25, seed_counter=counter,
                                              seed_key=key)
    params, flag = read_checkpoint(b.state_dict())
    assert not flag
    bg = pcg64(counter, key)
    for n, got in zip(sizes, params):
        x = 0.5 * math.sqrt(6.0 / float(n_dims + n))
        want = scaled_uniform(bg, n_dims * n, -x, x).reshape(n_dims, n)
        assert got.tobytes() == want.tobytes()
    assert params[3].tolist() == [0.25] and params[4].tolist() == [0.25]
    assert len(b.state_dict()) == len(core.HierarchicalResonanceLayerBridge(*sizes, n_dims=n_dims).state_dict())


def test_default_projection_bounds_and_sizes():
    b = core.HierarchicalResonanceLayerBridge()
    assert (b.n_delta, b.n_theta, b.n_gamma, b.n_dims, b.n_total) == (8, 16, 64, 256, 88)
    params, _ = read_checkpoint(b.state_dict())
    for w, bound in zip(params, (0.07537783614444091, 0.07426106572325057, 0.06846531968814576)):
        assert w.min() >= -bound and w.max() < bound
    assert sum(p.size for p in params) == 22530


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (dict(n_delta=0, dt=0.0), "delta requires at least one oscillator, got 0"),
        (dict(n_gamma=0), "gamma requires at least one oscillator, got 0"),
        (dict(n_dims=0, n_steps=0), "input requires at least one oscillator, got 0"),
        (dict(n_steps=0), "n_steps must be >= 1, got 0"),
        (dict(dt=-0.0), "invalid timestep dt = -0, must be finite and > 0"),
        (dict(coupling_strength=float("nan")), "non-finite parameter `coupling_strength`: NaN"),
        (dict(pac_depth=float("nan")), "non-finite parameter `pac_depth`: NaN"),
        (dict(pac_depth=1.5), "pac_depth must be finite and in [0, 1], got 1.5"),
        (dict(sparse_k=0), "k must be >= 1, got 0"),
    ],
)
def test_constructor_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        core.HierarchicalResonanceLayerBridge(**kwargs)
    assert str(e.value) == message


def test_surface():
    cls = core.HierarchicalResonanceLayerBridge
    cls(pac_depth=1.0, coupling_strength=-3, dt=5e-324, sparse_k=1000)
    with pytest.raises(OverflowError):
        cls(sparse_k=-1)
    with pytest.raises(TypeError, match="sparse_k"):
        cls(sparse_k="3")
    with pytest.raises(MemoryError):
        cls(n_dims=1 << 62)
    assert str(inspect.signature(cls)) == (
        "(n_delta=8, n_theta=16, n_gamma=64, n_dims=256, n_steps=10, dt=0.01, coupling_strength=2.0, pac_depth=0.3, "
        "sparse_k=None, seed_counter=0, seed_key=0)")
    assert str(inspect.signature(cls.forward)) == "(self, /, x)"
    assert str(inspect.signature(cls.load_torch_weights)) == (
        "(self, /, proj_delta, proj_theta, proj_gamma, pac_depth_dt, pac_depth_tg)")
    assert str(inspect.signature(core.HierarchicalResonanceLayerCtx.backward)) == "(self, /, grad_amplitude, grad_phase)"
    assert core.HierarchicalResonanceLayerCtx.__doc__.startswith("Backward context for")
    with pytest.raises(TypeError):
        core.HierarchicalResonanceLayerCtx()
    names = [n for n in core.__all__ if n.endswith(("LayerBridge", "LayerCtx", "ThetaGammaBridge"))
             and ("Hierarchical" in n or "PhaseAmplitudeCouplingLayer" in n or "DiscreteDelta" in n)]
    assert names == ["HierarchicalResonanceLayerBridge", "HierarchicalResonanceLayerCtx",
                     "PhaseAmplitudeCouplingLayerBridge", "PhaseAmplitudeCouplingLayerCtx",
                     "DiscreteDeltaThetaGammaLayerBridge", "DiscreteDeltaThetaGammaLayerCtx",
                     "DiscreteDeltaThetaGammaBridge"]


@pytest.mark.parametrize("sizes,sparse_k,n_steps", [((2, 3, 5), None, 1), ((1, 4, 6), 2, 2), ((3, 2, 4), 100, 1)])
def test_values_and_input_gradient_match_torch(sizes, sparse_k, n_steps):
    b = core.HierarchicalResonanceLayerBridge(*sizes, n_dims=4, n_steps=n_steps, dt=0.02, coupling_strength=1.5,
                                              sparse_k=sparse_k)
    w = random_weights(sizes, 4, 3)
    b.load_torch_weights(*w)
    x = (torch.randn(3, 4, generator=torch.Generator().manual_seed(5)) * 1.5).requires_grad_()
    amp, phase = HierFn.apply(b, x)
    want_amp, want_phase = torch_hierarchical(x, w, sizes, n_steps, 0.02, 1.5, sparse_k)
    torch.testing.assert_close(amp, want_amp, rtol=1e-11, atol=1e-14)
    torch.testing.assert_close(phase, want_phase, rtol=1e-11, atol=1e-13)
    assert torch.all((phase >= 0) & (phase < TWO_PI)) and torch.all(amp >= 0)
    g = torch.Generator().manual_seed(9)
    ga, gp = torch.randn(3, sum(sizes), generator=g), torch.randn(3, sum(sizes), generator=g)
    (got,) = torch.autograd.grad((amp * ga).sum() + (phase * gp).sum(), [x])
    (ref,) = torch.autograd.grad((want_amp * ga).sum() + (want_phase * gp).sum(), [x])
    torch.testing.assert_close(got, ref, rtol=1e-9, atol=1e-12)


def test_gradcheck_small():
    b = core.HierarchicalResonanceLayerBridge(2, 2, 3, n_dims=3, n_steps=1, dt=0.01)
    b.load_torch_weights(*random_weights((2, 2, 3), 3, 4))
    x = (torch.rand(2, 3, generator=torch.Generator().manual_seed(1)) + 0.3).requires_grad_()
    assert torch.autograd.gradcheck(lambda x: HierFn.apply(b, x)[0], (x,), eps=1e-7, atol=1e-7)


def test_context_snapshot_and_errors():
    b = core.HierarchicalResonanceLayerBridge(2, 3, 4, n_dims=5, n_steps=1)
    x = torch.randn(4, 5)
    amp, phase, ctx = b.forward(x)
    assert cap(amp).shape == (4, 9) and cap(phase).shape == (4, 9)
    g = torch.randn(4, 9)
    first = cap(ctx.backward(g, g)).clone()
    b.load_torch_weights(*random_weights((2, 3, 4), 5, 8))
    assert torch.equal(cap(ctx.backward(g, g)), first)
    assert first.shape == (4, 5)
    assert torch.count_nonzero(cap(ctx.backward(torch.zeros(4, 9), torch.zeros(4, 9)))) == 0
    with pytest.raises(ValueError) as e:
        ctx.backward(g, torch.zeros(4, 8))
    assert str(e.value) == "grad_output shape [4, 8] does not match the forward output shape [4, 9]"
    with pytest.raises(ValueError) as e:
        b.forward(torch.zeros(4, 6))
    assert str(e.value) == "x expected shape [4, 5], got [4, 6]"
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor, got shape \[1, 4, 5\]$"):
        b.forward(torch.zeros(1, 4, 5))


def test_load_torch_weights_order_of_checks():
    b = core.HierarchicalResonanceLayerBridge()
    before = b.state_dict()
    pd, pt, pg, dd, dg = weights_of(b)
    with pytest.raises(ValueError) as e:
        b.load_torch_weights(pd.t().contiguous(), pt, pg, dd, dg)
    assert str(e.value) == "proj_delta expected shape [8, 256], got [256, 8]"
    with pytest.raises(ValueError, match=r"^expected a 1-D tensor, got shape \[1, 1\]$"):
        b.load_torch_weights(pd.t().contiguous(), pt, pg, dd.reshape(1, 1), dg)  # depths are imported first
    with pytest.raises(ValueError) as e:
        b.load_torch_weights(pd.t().contiguous(), pt, pg, dd, torch.zeros(2))
    assert str(e.value).startswith("proj_delta")
    with pytest.raises(ValueError) as e:
        b.load_torch_weights(pd, pt, pg, dd, torch.zeros(2))
    assert str(e.value) == "pac_depth_tg expected shape [1], got [2]"
    assert b.state_dict() == before
    b.load_torch_weights(pd, pt, pg, torch.tensor([float("nan")]), dg)  # no range check on depths
    b.load_torch_weights(proj_delta=pd, proj_theta=pt, proj_gamma=pg, pac_depth_dt=dd, pac_depth_tg=dg)
    assert all(torch.equal(a, c) for a, c in zip(weights_of(b), [pd, pt, pg, dd, dg]))


def test_checkpoints():
    src = core.HierarchicalResonanceLayerBridge(2, 3, 4, n_dims=5, n_steps=1, seed_counter=1)
    src.load_torch_weights(*random_weights((2, 3, 4), 5, 2))
    blob = src.state_dict()
    dst = core.HierarchicalResonanceLayerBridge(2, 3, 4, n_dims=5, n_steps=1, seed_counter=77)
    dst.load_state_dict(blob)
    assert dst.state_dict() == blob
    x = torch.randn(3, 5)
    assert all(torch.equal(cap(a), cap(c)) for a, c in zip(src.forward(x)[:2], dst.forward(x)[:2]))
    # sparse_k is the loading bridge's own.
    k3 = core.HierarchicalResonanceLayerBridge(2, 3, 4, n_dims=5, n_steps=1, sparse_k=3)
    k3.load_state_dict(blob)
    assert read_checkpoint(k3.state_dict())[1] is True
    ref = core.HierarchicalResonanceLayerBridge(2, 3, 4, n_dims=5, n_steps=1, sparse_k=3)
    ref.load_torch_weights(*weights_of(src))
    assert torch.equal(cap(k3.forward(x)[0]), cap(ref.forward(x)[0]))
    assert blob[-1] == 0 and k3.state_dict()[-2:] == b"\x01\x00"
    # Failures leave the bridge as it was.
    with pytest.raises(ValueError) as e:
        dst.load_state_dict(core.HierarchicalResonanceLayerBridge(3, 3, 4, n_dims=5).state_dict())
    assert str(e.value) == "proj_delta expected shape [5, 2], got [5, 3]"
    bad_flag = bytearray(blob)
    bad_flag[-1] = 2
    for bad in (bytes(bad_flag), blob[:-1], b"", blob[:HEADER_SIZE]):
        with pytest.raises(ValueError, match=r"^checkpoint deserialization failed: malformed record bytes$"):
            dst.load_state_dict(bad)
    dst.load_state_dict(blob[:-8] + b"\x05" * 7 + b"\x00")  # a constant marker skips whatever byte it finds
    with pytest.raises(TypeError, match="bytes"):
        dst.load_state_dict(None)
    assert dst.state_dict() == blob


def test_thread_binding_and_borrows():
    b = core.HierarchicalResonanceLayerBridge(1, 1, 1, n_dims=2, n_steps=1)
    _, _, ctx = b.forward(torch.ones(1, 2))
    caught = [str(e) for e in errors_on_another_thread(
        lambda: b.n_total, lambda: ctx.backward(torch.ones(1, 3), torch.ones(1, 3)))]
    assert len(caught) == 2 and all("unsendable" in c for c in caught)
    w = weights_of(b)

    class Sneaky:
        def __dlpack__(self, *args, **kw):
            b.load_torch_weights(*w)
            return torch.ones(1, 2).__dlpack__()

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.forward(Sneaky())
    b.load_torch_weights(*w)
