"""DiscreteDeltaThetaGammaLayerBridge and its context against a plain-PyTorch re-implementation."""
import inspect
import math

import numpy as np
import pytest
import torch

import velk._velk_core as core
from bands_ref import NAMES, oracle_params, scaled_uniform, torch_band_layer
from pcg_oracle import pcg64
from record_reader import HEADER_SIZE, Reader
from train_layers_ref import ResonanceFn as LayerFn  # the adapter of every canonical-parameter bridge
from train_layers_ref import cap, dl
from other_thread import errors_on_another_thread

torch.set_default_dtype(torch.float64)

SIZES = (2, 3, 4)
TRANSPOSED = {0, 1, 8, 10}


def values(bridge):
    return [cap(t).clone() for t in bridge.parameter_values()]


def random_weights(sizes, n_dims, seed, gate_bias=0.0):
    nd, nt, ng = sizes
    n = nd + nt + ng
    g = torch.Generator().manual_seed(seed)
    return [
        torch.randn(n, n_dims, generator=g) * 0.6, torch.randn(n, n_dims, generator=g) * 0.6,
        torch.rand(nd, generator=g) * 3, torch.rand(nt, generator=g) * 5 + 3, torch.rand(ng, generator=g) * 20 + 30,
        torch.randn(nd, nd, generator=g), torch.randn(nt, nt, generator=g), torch.randn(ng, ng, generator=g),
        torch.randn(nt, 2 * nd, generator=g) * 0.7, torch.randn(nt, generator=g) * 0.3 + gate_bias,
        torch.randn(ng, 2 * nt, generator=g) * 0.7, torch.randn(ng, generator=g) * 0.3 + gate_bias,
        torch.rand(1, 1, generator=g) + 0.5, torch.rand(1, 1, generator=g) + 0.5, torch.rand(1, 1, generator=g) + 0.5,
    ]


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("sizes,n_dims,c,counter,key", [((2, 3, 4), 5, 2.0, 0, 0), ((3, 2, 2), 4, -1.0, 9, 4)])
def test_seeded_weights_match_pcg_oracle(sizes, n_dims, c, counter, key):
    b = core.DiscreteDeltaThetaGammaLayerBridge(*sizes, n_dims=n_dims, coupling_strength=c, pac_depth=-5.0,
                                                seed_counter=counter, seed_key=key)
    got = [cap(t).numpy() for t in b.parameter_values()]
    n = sum(sizes)
    bg = pcg64(counter, key)
    x = 0.5 * math.sqrt(6.0 / float(n_dims + n))
    phase = scaled_uniform(bg, n_dims * n, -x, x).reshape(n_dims, n)
    amp = scaled_uniform(bg, n_dims * n, -x, x).reshape(n_dims, n)
    net = oracle_params(*sizes, c=c, pac=-5.0, bg=bg)
    assert got[0].tobytes() == np.ascontiguousarray(phase.T).tobytes()
    assert got[1].tobytes() == np.ascontiguousarray(amp.T).tobytes()
    for k, name in enumerate(NAMES):
        want = net[name].T if k + 2 in TRANSPOSED else net[name]
        assert got[k + 2].tobytes() == np.ascontiguousarray(want).tobytes(), name
    again = core.DiscreteDeltaThetaGammaLayerBridge(*sizes, n_dims=n_dims, coupling_strength=c, pac_depth=-5.0,
                                                    seed_counter=counter, seed_key=key)
    assert all(torch.equal(a, b) for a, b in zip(values(again), [torch.tensor(v) for v in got]))


def test_defaults_and_projection_bound():
    b = core.DiscreteDeltaThetaGammaLayerBridge()
    assert (b.n_dims, b.n_total) == (256, 88)
    v = values(b)
    assert [tuple(t.shape) for t in v] == [(88, 256), (88, 256), (8,), (16,), (64,), (8, 8), (16, 16), (64, 64),
                                           (16, 16), (16,), (64, 32), (64,), (1, 1), (1, 1), (1, 1)]
    bound = 0.06603381797442179
    assert 0.5 * math.sqrt(6.0 / 344.0) == bound
    for t in v[:2]:
        assert t.min() >= -bound and t.max() < bound


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (dict(n_dims=0, n_steps=0), "input requires at least one oscillator, got 0"),
        (dict(n_steps=0, dt=0.0), "n_steps must be >= 1, got 0"),
        (dict(dt=0.0, n_delta=0), "invalid timestep dt = 0, must be finite and > 0"),
        (dict(dt=float("nan")), "invalid timestep dt = NaN, must be finite and > 0"),
        (dict(n_theta=0, coupling_strength=float("inf")), "theta requires at least one oscillator, got 0"),
        (dict(coupling_strength=float("inf"), pac_depth=float("nan")), "non-finite parameter `coupling_strength`: inf"),
        (dict(pac_depth=float("-inf")), "non-finite parameter `pac_depth`: -inf"),
    ],
)
def test_constructor_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        core.DiscreteDeltaThetaGammaLayerBridge(**kwargs)
    assert str(e.value) == message


def test_surface():
    cls = core.DiscreteDeltaThetaGammaLayerBridge
    core.DiscreteDeltaThetaGammaLayerBridge(pac_depth=-5.0, coupling_strength=0.0, dt=5e-324)
    assert str(inspect.signature(cls)) == (
        "(n_delta=8, n_theta=16, n_gamma=64, n_dims=256, n_steps=10, dt=0.01, coupling_strength=2.0, "
        "pac_depth=0.3, seed_counter=0, seed_key=0)")
    assert cls.__doc__.startswith("Discrete three-band layer with canonical optimizer-visible PyTorch values.")
    for name, sig in (("forward", "(self, /, x, weights)"), ("load_torch_weights", "(self, /, weights)"),
                      ("state_dict", "(self, /)"), ("load_state_dict", "(self, /, bytes)"),
                      ("parameter_values", "(self, /)")):
        assert str(inspect.signature(getattr(cls, name))) == sig
    assert "15 canonical PyTorch layouts" in cls.parameter_values.__doc__
    assert str(inspect.signature(core.DiscreteDeltaThetaGammaLayerCtx.backward)) == "(self, /, grad_output)"
    assert "DiscreteDeltaThetaGammaLayerBridge" in core.DiscreteDeltaThetaGammaLayerCtx.__doc__
    with pytest.raises(TypeError):
        core.DiscreteDeltaThetaGammaLayerCtx()
    with pytest.raises(MemoryError):
        core.DiscreteDeltaThetaGammaLayerBridge(n_dims=1 << 60)
    names = [n for n in core.__all__ if n.startswith("DiscreteDeltaThetaGamma")]
    assert names == ["DiscreteDeltaThetaGammaLayerBridge", "DiscreteDeltaThetaGammaLayerCtx",
                     "DiscreteDeltaThetaGammaBridge"]


# ---------------------------------------------------------------- forward and gradients


@pytest.mark.parametrize("n_steps,dt,seed", [(1, 0.05, 1), (4, 0.02, 2)])
def test_values_and_all_sixteen_gradients_match_torch(n_steps, dt, seed):
    b = core.DiscreteDeltaThetaGammaLayerBridge(*SIZES, n_dims=5, n_steps=n_steps, dt=dt)
    w = [t.requires_grad_() for t in random_weights(SIZES, 5, seed)]
    x = (torch.randn(3, 5, generator=torch.Generator().manual_seed(seed)) * 2).requires_grad_()
    g = torch.randn(3, 9, generator=torch.Generator().manual_seed(seed + 50))
    ours = LayerFn.apply(b, x, *w)
    want = torch_band_layer(x, w, SIZES, n_steps, dt)
    torch.testing.assert_close(ours, want, rtol=1e-12, atol=0)
    got = torch.autograd.grad(ours, [x, *w], g)
    ref = torch.autograd.grad(want, [x, *w], g, allow_unused=True)
    for k, (a, r) in enumerate(zip(got, ref)):
        r = torch.zeros_like(a) if r is None else r
        torch.testing.assert_close(a, r, rtol=1e-9, atol=1e-12, msg=f"gradient {k}")
    # The amplitudes never read the gamma phases.
    assert torch.count_nonzero(got[1 + 4]) == 0 and torch.count_nonzero(got[1 + 7]) == 0
    assert torch.count_nonzero(got[1][-4:]) == 0 and torch.count_nonzero(got[1][:-4]) > 0


def test_gradcheck_of_the_amplitude_path():
    # Saturated gates (exactly 1.0 in single precision) make the output smooth in every input.
    b = core.DiscreteDeltaThetaGammaLayerBridge(1, 2, 2, n_dims=3, n_steps=2, dt=0.1)
    w = random_weights((1, 2, 2), 3, 7, gate_bias=40.0)
    x = (torch.rand(2, 3, generator=torch.Generator().manual_seed(3)) + 0.5).requires_grad_()
    proj_amp, mu = w[1].requires_grad_(), w[13].requires_grad_()

    def f(x, proj_amp, mu):
        ws = list(w)
        ws[1], ws[13] = proj_amp, mu
        return LayerFn.apply(b, x, *ws)

    assert torch.autograd.gradcheck(f, (x, proj_amp, mu), eps=1e-6, atol=1e-8)


def test_phase_and_amplitude_mapping_edges():
    # n_dims 1 and unit projections: the input value is both the projected phase and amplitude.
    b = core.DiscreteDeltaThetaGammaLayerBridge(1, 1, 1, n_dims=1, n_steps=1, dt=1e-300)
    w = random_weights((1, 1, 1), 1, 4)
    w[0] = torch.ones(3, 1)
    w[1] = torch.ones(3, 1)
    for v in (0.0, 7.0, -0.5, -3.0, 1e-6, 5e-7):
        x = torch.tensor([[v]], requires_grad=True)
        out = LayerFn.apply(b, x, *w)
        want = torch_band_layer(x, w, (1, 1, 1), 1, 1e-300)
        assert torch.equal(out, want)
        (gx,) = torch.autograd.grad(out[0, 0], x)
        assert gx.item() == (0.0 if abs(v) < 1e-6 else math.copysign(1.0, v) if v != 0 else 0.0)


def test_forward_refusals_and_installed_weights():
    b = core.DiscreteDeltaThetaGammaLayerBridge()
    before = values(b)
    x = torch.randn(4, 256)
    with pytest.raises(ValueError, match=r"^expected 15 weight tensors, got 14$"):
        b.forward(x, before[:14])
    bad = list(before)
    bad[0] = before[0].t().contiguous()
    with pytest.raises(ValueError) as e:
        b.forward(x, bad)
    assert str(e.value) == "proj_phase expected shape [88, 256], got [256, 88]"
    bad[1] = bad[0]
    with pytest.raises(ValueError, match=r"^proj_phase expected"):
        b.load_torch_weights(bad)
    bad = list(before)
    bad[8] = torch.zeros(16, 17)
    with pytest.raises(ValueError) as e:
        b.forward(x, bad)
    assert str(e.value) == "w_pac_dt expected shape [16, 16], got [17, 16]"
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor, got shape \[256\]$"):
        b.forward(torch.zeros(256), before)
    with pytest.raises(TypeError, match="weights"):
        b.forward(x, "not weights")
    assert all(torch.equal(a, c) for a, c in zip(before, values(b)))
    # A wrong width fails after the weights are installed, and they stay.
    new = random_weights((8, 16, 64), 256, 3)
    with pytest.raises(ValueError) as e:
        b.forward(torch.zeros(4, 128), new)
    assert str(e.value) == "x expected shape [4, 256], got [4, 128]"
    assert all(torch.equal(a, c) for a, c in zip(new, values(b)))
    # Handing parameter_values back leaves them unchanged.
    cur = values(b)
    b.forward(x, cur)
    b.load_torch_weights(tuple(cur))
    assert all(torch.equal(a, c) for a, c in zip(cur, values(b)))


def test_context_is_a_recallable_snapshot():
    b = core.DiscreteDeltaThetaGammaLayerBridge(*SIZES, n_dims=5, n_steps=2)
    w = random_weights(SIZES, 5, 11)
    x = torch.randn(4, 5)
    out, ctx = b.forward(x, w)
    assert cap(out).shape == (4, 9)
    g = torch.randn(4, 9)
    first = [cap(t).clone() for t in ctx.backward(g)]
    b.load_torch_weights(random_weights(SIZES, 5, 12))
    x.add_(1.0)  # the context copied the input
    second = [cap(t) for t in ctx.backward(g)]
    assert len(first) == 16 and all(torch.equal(a, c) for a, c in zip(first, second))
    assert [tuple(t.shape) for t in first] == [(4, 5)] + [tuple(t.shape) for t in w]
    with pytest.raises(ValueError) as e:
        ctx.backward(torch.zeros(4, 8))
    assert str(e.value) == "grad_output shape [4, 8] does not match the forward output shape [4, 9]"
    empty_out, empty_ctx = b.forward(torch.zeros(0, 5), w)
    assert cap(empty_out).shape == (0, 9)
    grads = [cap(t) for t in empty_ctx.backward(torch.zeros(0, 9))]
    assert grads[0].shape == (0, 5) and all(torch.count_nonzero(t) == 0 for t in grads)


# ---------------------------------------------------------------- checkpoints


def read_layer_checkpoint(blob):
    r = Reader(blob)
    r.header()
    items = []
    for _ in range(2):
        weight, bias = r.linear()
        assert bias is None
        items.append(weight)
    items += [r.param() for _ in range(13)]
    for _ in range(6):  # the network's three counts, then n_dims, n_steps and dt
        r.constant()
    assert r.at_end()
    return items


def test_state_dict_layout_and_round_trip():
    b = core.DiscreteDeltaThetaGammaLayerBridge(*SIZES, n_dims=5, seed_counter=3)
    blob = b.state_dict()
    items = read_layer_checkpoint(blob)
    v = values(b)
    for k, (ident, arr) in enumerate(items):
        assert len(ident) == 13 and set(ident) <= set("0123456789abcdefghijklmnopqrstuv")
        want = v[k].t() if k in TRANSPOSED else v[k]
        assert np.array_equal(arr, want.numpy()), k
    assert len({ident for ident, _ in items}) == 15
    fresh = core.DiscreteDeltaThetaGammaLayerBridge(*SIZES, n_dims=5, seed_counter=44)
    fresh.load_state_dict(blob)
    assert fresh.state_dict() == blob
    assert all(torch.equal(a, c) for a, c in zip(v, values(fresh)))
    # New weights from PyTorch carry new identities; the values are written as they are.
    w = random_weights(SIZES, 5, 1)
    fresh.load_torch_weights(w)
    after = read_layer_checkpoint(fresh.state_dict())
    assert all(a[0] != c[0] for a, c in zip(items, after))
    assert np.array_equal(after[10][1], w[10].t().numpy())


def test_load_state_dict_failures_leave_the_bridge():
    b = core.DiscreteDeltaThetaGammaLayerBridge(seed_counter=1)
    before = b.state_dict()
    with pytest.raises(ValueError) as e:
        b.load_state_dict(core.DiscreteDeltaThetaGammaLayerBridge(n_dims=128).state_dict())
    assert str(e.value) == "proj_phase expected shape [256, 88], got [128, 88]"
    with pytest.raises(ValueError) as e:
        b.load_state_dict(core.DiscreteDeltaThetaGammaLayerBridge(n_gamma=63).state_dict())
    assert str(e.value) == "proj_phase expected shape [256, 88], got [256, 87]"
    for blob in (b"", before[:HEADER_SIZE], before[: len(before) // 2]):
        with pytest.raises(ValueError, match=r"^checkpoint deserialization failed: malformed record bytes$"):
            b.load_state_dict(blob)
    with pytest.raises(TypeError, match="bytes"):
        b.load_state_dict("state")
    assert b.state_dict() == before
    b.load_state_dict(before[:-6])  # trailing constant markers may be missing
    assert b.state_dict() == before


def test_thread_binding_and_borrows():
    b = core.DiscreteDeltaThetaGammaLayerBridge(1, 1, 1, n_dims=2, n_steps=1)
    w = values(b)
    _, ctx = b.forward(torch.ones(1, 2), w)
    caught = [str(e) for e in errors_on_another_thread(lambda: b.n_total, lambda: ctx.backward(torch.ones(1, 3)))]
    assert len(caught) == 2 and "unsendable" in caught[0] and "DiscreteDeltaThetaGammaLayerCtx" in caught[1]

    class Sneaky:
        def __dlpack__(self, *args, **kw):
            b.parameter_values()  # a shared borrow while forward holds the exclusive one
            return torch.ones(1, 2).__dlpack__()

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.forward(Sneaky(), w)
    b.parameter_values()
