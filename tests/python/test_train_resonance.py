"""ResonanceLayerBridge and ResonanceLayerCtx against a plain-PyTorch re-implementation."""
import inspect
import math

import numpy as np
import pytest
import torch

import velk._velk_core as core
from pcg_oracle import pcg64, uniform
from train_layers_ref import ResonanceFn, cap, dl, resonance_forward
from other_thread import errors_on_another_thread

torch.set_default_dtype(torch.float64)


def params(bridge):
    return [cap(t).clone() for t in bridge.parameter_values()]


def random_params(n, d, seed):
    g = torch.Generator().manual_seed(seed)
    return [
        torch.randn(n, n, generator=g) * 0.8,
        torch.rand(n, generator=g) * 0.3,
        torch.randn(n, d, generator=g) * 0.7,
        torch.randn(n, n, generator=g) * 0.5,
        torch.linspace(0.1, 3.0, n),
    ]


def scaled_uniform(bg, count, lo, hi):
    scale = hi - lo
    while lo + scale * (1 - 2.0**-53) >= hi:
        scale = np.nextafter(scale, 0.0)
    return lo + uniform(bg, count) * scale


@pytest.mark.parametrize("n,d,counter,key", [(3, 4, 0, 0), (5, 2, 17, 99), (1, 3, 4, 1)])
def test_seeded_weights_match_pcg_oracle(n, d, counter, key):
    b = core.ResonanceLayerBridge(n, d, decay_rate=0.25, seed_counter=counter, seed_key=key)
    coupling, decay, weight, modulation, freq = [cap(t).numpy() for t in b.parameter_values()]
    bg = pcg64(counter, key)
    root = math.sqrt(6.0 / (2 * n))
    c = scaled_uniform(bg, n * n, -0.5 * root, 0.5 * root).reshape(n, n) * (1 - np.eye(n))
    m = scaled_uniform(bg, n * n, -0.05 * root, 0.05 * root).reshape(n, n)
    half = 0.5 * math.sqrt(6.0 / (d + n))
    w = scaled_uniform(bg, d * n, -half, half).reshape(d, n)
    assert coupling.tobytes() == c.tobytes()  # diagonal zeros keep the sign of the discarded draw
    assert modulation.tobytes() == m.tobytes()
    assert weight.shape == (n, d) and weight.tobytes() == np.ascontiguousarray(w.T).tobytes()
    assert np.all(decay == 0.25)
    expected_freq = [0.1] if n == 1 else [(9.9 / (n - 1)) * i + 0.1 for i in range(n)]
    assert freq.tolist() == expected_freq


def test_base_frequency_three_oscillators_exact():
    freq = cap(core.ResonanceLayerBridge(3, 2).parameter_values()[4])
    assert freq.tolist() == [0.1, 5.05, 10.0]


@pytest.mark.parametrize("n_steps", [0, 1, 2, 3, 10])
def test_forward_and_gradients_match_torch(n_steps):
    n, d, batch = 5, 4, 3
    bridge = core.ResonanceLayerBridge(n, d, n_steps=n_steps, dt=0.05, freq_adaptation_rate=0.3)
    ws = [w.requires_grad_() for w in random_params(n, d, 1)]
    x = torch.randn(batch, d, generator=torch.Generator().manual_seed(2)).requires_grad_()
    out = ResonanceFn.apply(bridge, x, *ws)
    ref = resonance_forward(x, *ws, n_steps, 0.05, 0.3)
    torch.testing.assert_close(out, ref, rtol=1e-11, atol=1e-13)
    g = torch.randn(batch, n, generator=torch.Generator().manual_seed(3))
    got = torch.autograd.grad(out, [x, *ws], g)
    want = torch.autograd.grad(ref, [x, *ws], g, allow_unused=True)
    for a, b in zip(got, want):
        torch.testing.assert_close(a, torch.zeros_like(a) if b is None else b, rtol=1e-9, atol=1e-11)
    # Which parameters reach the output: none but input_proj at 0 steps; coupling and decay from
    # 1 step; base_frequency from 2; modulation from 3.
    reach = {"coupling": 1, "decay": 1, "modulation": 3, "base_frequency": 2}
    for name, idx in [("coupling", 1), ("decay", 2), ("modulation", 4), ("base_frequency", 5)]:
        if n_steps < reach[name]:
            assert torch.count_nonzero(got[idx]) == 0, name
        else:
            assert torch.count_nonzero(got[idx]) > 0, name
    assert torch.all(torch.diagonal(got[1]) == 0)


def test_gradcheck_through_the_adapter():
    n, d = 3, 2
    bridge = core.ResonanceLayerBridge(n, d, n_steps=4, dt=0.1, freq_adaptation_rate=0.5)
    ws = [w.requires_grad_() for w in random_params(n, d, 5)]
    x = (torch.randn(2, d, generator=torch.Generator().manual_seed(6)) + 1.0).requires_grad_()
    assert torch.autograd.gradcheck(lambda *a: ResonanceFn.apply(bridge, *a), (x, *ws), eps=1e-6, atol=1e-6)


def test_nonzero_coupling_diagonal_is_ignored():
    n, d = 4, 3
    bridge = core.ResonanceLayerBridge(n, d, n_steps=3)
    ws = random_params(n, d, 8)
    x = torch.randn(2, d, generator=torch.Generator().manual_seed(9))
    out0 = cap(bridge.forward(dl(x), ws)[0])
    ws2 = [w.clone() for w in ws]
    ws2[0] = ws2[0] + 50.0 * torch.eye(n)
    out1, ctx = bridge.forward(dl(x), ws2)
    assert torch.equal(out0, cap(out1))
    gc = cap(ctx.backward(dl(torch.ones(2, n)))[1])
    assert torch.all(torch.diagonal(gc) == 0)
    ws2[0] = ws[0].clone().fill_diagonal_(float("inf"))  # even a non-finite diagonal never enters
    out2, ctx2 = bridge.forward(dl(x), ws2)
    assert torch.equal(out0, cap(out2))
    grads = [cap(t) for t in ctx2.backward(dl(torch.ones(2, n)))]
    assert all(torch.isfinite(t).all() for t in grads)


def test_seeded_weights_round_trip_through_forward():
    n, d = 6, 5
    bridge = core.ResonanceLayerBridge(n, d, n_steps=4, seed_counter=3)
    ws = params(bridge)
    x = torch.randn(3, d, generator=torch.Generator().manual_seed(1))
    out, _ = bridge.forward(dl(x), ws)
    ref = resonance_forward(x, *ws, 4, 0.01, 0.01)
    torch.testing.assert_close(cap(out), ref, rtol=1e-12, atol=1e-14)
    bridge.load_torch_weights(tuple(ws))
    for a, b in zip(params(bridge), ws):
        assert torch.equal(a, b)


def test_context_is_a_frozen_snapshot_and_recallable():
    n, d = 4, 3
    bridge = core.ResonanceLayerBridge(n, d, n_steps=5)
    ws = random_params(n, d, 2)
    x = torch.randn(2, d, generator=torch.Generator().manual_seed(4))
    _, ctx = bridge.forward(dl(x), ws)
    g = dl(torch.randn(2, n, generator=torch.Generator().manual_seed(5)))
    first = [cap(t).clone() for t in ctx.backward(g)]
    bridge.forward(dl(x), random_params(n, d, 3))
    second = [cap(t) for t in ctx.backward(g)]
    assert len(first) == 6
    assert [tuple(t.shape) for t in first] == [(2, d), (n, n), (n,), (n, d), (n, n), (n,)]
    for a, b in zip(first, second):
        assert torch.equal(a, b)


def test_empty_batch_gives_empty_output():
    bridge = core.ResonanceLayerBridge(3, 2, n_steps=2)
    out, ctx = bridge.forward(dl(torch.zeros(0, 2)), params(bridge))
    assert tuple(cap(out).shape) == (0, 3)
    grads = ctx.backward(dl(torch.zeros(0, 3)))
    assert tuple(cap(grads[0]).shape) == (0, 2)


def test_argument_and_shape_errors_leave_the_layer_unchanged():
    n, d = 3, 4
    bridge = core.ResonanceLayerBridge(n, d)
    before = params(bridge)
    x = dl(torch.zeros(2, d))
    with pytest.raises(ValueError, match=r"^expected 5 weight tensors, got 4$"):
        bridge.forward(x, before[:4])
    bad = [w.clone() for w in before]
    bad[2] = bad[2].t().contiguous()
    with pytest.raises(ValueError, match=r"^input_proj expected shape \[4, 3\], got \[3, 4\]$"):
        bridge.load_torch_weights(bad)
    bad = [w.clone() for w in before]
    bad[3] = torch.zeros(n, n + 1)
    with pytest.raises(ValueError, match=r"^modulation expected shape \[3, 3\], got \[3, 4\]$"):
        bridge.forward(x, bad)
    with pytest.raises(ValueError, match=r"^expected x shape \[batch, 4\], got \[2, 5\]$"):
        bridge.forward(dl(torch.zeros(2, 5)), before)
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor, got shape \[4\]$"):
        bridge.forward(dl(torch.zeros(4)), before)
    with pytest.raises(ValueError, match=r"^expected a 1-D tensor, got shape \[3, 1\]$"):
        bridge.forward(x, before[:1] + [torch.zeros(3, 1)] + before[2:])
    for a, b in zip(params(bridge), before):
        assert torch.equal(a, b)
    _, ctx = bridge.forward(x, before)
    with pytest.raises(ValueError, match=r"^grad_output shape \[2, 4\] does not match the forward output shape \[2, 3\]$"):
        ctx.backward(dl(torch.zeros(2, 4)))


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (dict(n_oscillators=0, n_dims=2), "oscillators requires at least one oscillator, got 0"),
        (dict(n_oscillators=2, n_dims=0), "dims requires at least one oscillator, got 0"),
        (dict(n_oscillators=2, n_dims=2, dt=0.0), "invalid timestep dt = 0, must be finite and > 0"),
        (dict(n_oscillators=2, n_dims=2, dt=float("nan")), "invalid timestep dt = NaN, must be finite and > 0"),
        (dict(n_oscillators=2, n_dims=2, decay_rate=float("inf")), "non-finite parameter `decay_rate`: inf"),
        (dict(n_oscillators=2, n_dims=2, freq_adaptation_rate=float("nan")),
         "non-finite parameter `freq_adaptation_rate`: NaN"),
    ],
)
def test_constructor_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        core.ResonanceLayerBridge(**kwargs)
    assert str(e.value) == message


def test_constructor_accepts_zero_steps_and_reports_sizes():
    b = core.ResonanceLayerBridge(4, 7, n_steps=0, decay_rate=-1.0)
    assert (b.n_oscillators, b.n_dims) == (4, 7)
    with pytest.raises(OverflowError):
        core.ResonanceLayerBridge(-1, 2)
    with pytest.raises(TypeError, match="dt"):
        core.ResonanceLayerBridge(2, 2, dt="x")
    assert str(inspect.signature(core.ResonanceLayerBridge)) == (
        "(n_oscillators, n_dims, n_steps=10, dt=0.01, decay_rate=0.1, "
        "freq_adaptation_rate=0.01, seed_counter=0, seed_key=0)"
    )
    assert str(inspect.signature(core.ResonanceLayerBridge.forward)) == "(self, /, x, weights)"
    assert str(inspect.signature(core.ResonanceLayerCtx.backward)) == "(self, /, grad_output)"


def test_order_parameter():
    n, d = 4, 3
    bridge = core.ResonanceLayerBridge(n, d, n_steps=0)
    ws = random_params(n, d, 1)
    x = torch.cat([torch.zeros(1, d), torch.randn(2, d, generator=torch.Generator().manual_seed(2))])
    r = cap(bridge.order_parameter(dl(x), ws))
    assert r.shape == (3,) and r[0].item() == 1.0
    phase = torch.fmod(torch.fmod(x @ ws[2].t(), 2 * math.pi) + 2 * math.pi, 2 * math.pi)
    want = torch.sqrt(torch.cos(phase).mean(1) ** 2 + torch.sin(phase).mean(1) ** 2)
    torch.testing.assert_close(r, want, rtol=1e-12, atol=1e-14)
    for a, b in zip(params(bridge), ws):
        assert torch.equal(a, b)
    bad = [w.clone() for w in ws]
    bad[2][0, :] = float("nan")
    with pytest.raises(ValueError, match=r"^metric `kuramoto_order_parameter_complex` encountered non-finite value at index 0: NaN$"):
        bridge.order_parameter(dl(x), bad)
    assert torch.isnan(params(bridge)[2][0, 0])  # the imported weights stay in place


def test_state_dict_layout_and_round_trip():
    b = core.ResonanceLayerBridge(2, 3, seed_counter=1)
    blob = b.state_dict()
    assert isinstance(blob, bytes) and len(blob) == 380
    assert blob[:1] == b"\x03" and blob[-6:] == b"\x00" * 6
    assert blob[137] == 0x0D and blob[151] == 0x20 and blob[184:188] == b"\x02\x02\x02\x00"
    c = np.frombuffer(blob[152:184], dtype="<f8").reshape(2, 2)
    assert np.array_equal(c, cap(b.parameter_values()[0]).numpy())
    fresh = core.ResonanceLayerBridge(2, 3, seed_counter=42)
    fresh.load_state_dict(blob)
    assert fresh.state_dict() == blob
    other = core.ResonanceLayerBridge(2, 3, seed_counter=1).state_dict()
    diff = [i for i in range(380) if blob[i] != other[i]]
    assert diff and all(any(s <= i < s + 14 for s in (137, 188, 222, 289, 340)) for i in diff)


def test_big_layer_lengths_are_prefixed():
    blob = core.ResonanceLayerBridge(64, 256, n_steps=0).state_dict()
    assert blob[151:154] == b"\xfb\x00\x80"
    off = 137 + 14 + 3 + 32768 + 4 + 14 + 3 + 512 + 3 + 14
    assert blob[off : off + 3] == b"\xfc\x00\x00" or blob[off : off + 3] == b"\xfb\x00\x00"


def test_load_state_dict_failures_leave_bridge_unchanged():
    b = core.ResonanceLayerBridge(2, 3, seed_counter=5)
    before = b.state_dict()
    with pytest.raises(ValueError) as e:
        b.load_state_dict(core.ResonanceLayerBridge(3, 3).state_dict())
    assert str(e.value) == (
        "checkpoint shape mismatch: this layer is configured for n_oscillators=2, n_dims=3 "
        "(coupling expected shape [2, 2], got [3, 3])"
    )
    for blob in (b"", before[:300], before[:140]):
        with pytest.raises(ValueError, match=r"^checkpoint deserialization failed: malformed record bytes$"):
            b.load_state_dict(blob)
    bad = bytearray(before)
    bad[187] = 14  # element type index out of range
    with pytest.raises(ValueError, match="malformed"):
        b.load_state_dict(bytes(bad))
    with pytest.raises(TypeError, match="bytes"):
        b.load_state_dict(bytearray(before))
    assert b.state_dict() == before
    b.load_state_dict(before[:-6])  # trailing constants may be missing
    b.load_state_dict(before + b"junk")
    tweaked = bytearray(before)
    tweaked[-1] = 7
    b.load_state_dict(bytes(tweaked))
    assert b.state_dict() == before


def test_thread_binding_and_borrow_flag():
    b = core.ResonanceLayerBridge(2, 2)
    caught = errors_on_another_thread(lambda: b.parameter_values())
    assert len(caught) == 1 and type(caught[0]).__name__ == "PanicException"
    assert "ResonanceLayerBridge is unsendable, but sent to another thread" in str(caught[0])

    class Sneaky:
        def __dlpack__(self, *args, **kw):
            b.parameter_values()  # re-entrant use while forward holds the exclusive borrow
            return torch.zeros(1, 2).__dlpack__()

    with pytest.raises(RuntimeError, match="borrowed"):
        b.forward(Sneaky(), params(b))
    b.parameter_values()  # the borrow was released


def test_impossible_sizes_raise_memory_error():
    with pytest.raises(MemoryError):
        core.ResonanceLayerBridge(1 << 40, 2)
    with pytest.raises(MemoryError):
        core.ResonanceLayerBridge(1 << 33, 1 << 33)
    with pytest.raises(MemoryError):
        core.GatedPhaseActivationBridge(1 << 60)
