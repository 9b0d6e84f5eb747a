"""Feed-forward inhibition, dentate-gyrus converter and layer, sparsity loss and weight
initialisation bridges against plain-PyTorch forms of the same computations."""
import inspect
import math
import threading

import numpy as np
import pytest
import torch

import velk._velk_core as core
from pcg_oracle import pcg64, uniform
from record_reader import HEADER_SIZE, Reader
from train_layers_ref import cap, dl, inhibition, sigmoid_f32

torch.set_default_dtype(torch.float64)

TWO_PI = 6.283185307179586
ADVANCE = 0.6283185307179586


def rand(*shape, seed=0, scale=1.0, shift=0.0):
    return torch.rand(*shape, generator=torch.Generator().manual_seed(seed)) * scale + shift


def wrap(x):
    return torch.fmod(torch.fmod(x, TWO_PI) + TWO_PI, TWO_PI)


# ---------------------------------------------------------------- PyTorch forms


def gate(phase, amp, tau, delay_fraction):
    rate = amp * ((torch.cos(phase) + 1) / 2)
    delayed = wrap(phase + delay_fraction * TWO_PI)
    divisor = 1e-8 if math.isnan(tau) else max(tau, 1e-8)
    return rate * torch.exp((torch.cos(delayed - phase) - 1) / divisor)


def integrate(phase, amp, steps, tau, delay_fraction, alpha):
    ema = gate(phase, amp, tau, delay_fraction)
    rest = 1.0 - alpha
    for _ in range(steps - 1):
        phase = wrap(phase + ADVANCE)
        ema = ema * alpha + gate(phase, amp, tau, delay_fraction) * rest
    return ema


def converter_ref(phase, amp, steps, k, temperature=1.0, tau=0.05, alpha=0.95):
    return inhibition(integrate(phase, amp, steps, tau, 0.1, alpha), k, max(temperature, 1e-8))


def dg_layer_ref(phase, amp, steps, k, scale=1.0, temperature=1.0):
    ema = integrate(phase, amp * max(scale, 0.01), steps, 0.05, 0.1, 0.95)
    return inhibition(ema, k, max(temperature, 1e-8))


class PairFn(torch.autograd.Function):
    """Adapter: bridge.forward(phase, amplitude, *extra) -> (out, ctx); ctx.backward -> two gradients."""

    @staticmethod
    def forward(ctx, bridge, phase, amp, *extra):
        out, c = bridge.forward(dl(phase), dl(amp), *extra)
        ctx.bctx, ctx.n_extra = c, len(extra)
        return cap(out)

    @staticmethod
    def backward(ctx, g):
        a, b = ctx.bctx.backward(dl(g))
        return (None, cap(a), cap(b)) + (None,) * ctx.n_extra


def grads_of(fn, phase, amp, cot):
    p = phase.clone().requires_grad_()
    a = amp.clone().requires_grad_()
    out = fn(p, a)
    gp, ga = torch.autograd.grad(out, (p, a), cot)
    return out.detach(), gp, ga


# ---------------------------------------------------------------- registration and texts

NINE = ["FeedforwardInhibitionBridge", "FeedforwardInhibitionCtx", "DentateGyrusConverterBridge",
        "DentateGyrusConverterCtx", "DGLayerBridge", "DGLayerCtx", "SparsityRegularizationLossBridge",
        "SparsityRegularizationLossCtx", "OscillatoryWeightInitBridge"]


def test_nine_classes_registered_in_order_with_their_texts():
    start = core.__all__.index(NINE[0])
    assert core.__all__[start : start + 9] == NINE
    assert core.__all__.index("FeedbackInhibitionBridge") < start
    docs = {
        core.FeedforwardInhibitionBridge: ("(delay_steps=1, tau=0.05, delay_fraction=0.1)",
                                           "Parameter-free phase-delay / exponential-decay FFI bridge."),
        core.DentateGyrusConverterBridge: (
            "(n_oscillators, k=None, target_sparsity=0.1, ffi_delay=1, ffi_tau=0.05, fbi_delay=20, "
            "fbi_temperature=1.0, integration_alpha=0.95)", "Dentate-gyrus FFI \u2192 EMA \u2192 FBI conversion bridge."),
        core.DGLayerBridge: ("(n_input, top_k=8, ffi_delay=2, fbi_delay=20, n_integration_steps=5)",
                             "Trainable dentate-gyrus layer bridge."),
        core.SparsityRegularizationLossBridge: ("(target_sparsity=0.9, temperature=0.1)",
                                                "Sigmoid-surrogate L0 density-penalty bridge."),
        core.OscillatoryWeightInitBridge: ("()", "Thin bridge for oscillator-aware parameter initialization."),
    }
    for cls, (sig, doc) in docs.items():
        assert cls.__text_signature__ == sig and cls.__doc__ == doc, cls
    methods = {
        core.FeedforwardInhibitionBridge.forward: "($self, phase, amplitude)",
        core.DentateGyrusConverterBridge.forward: "($self, phase, amplitude, n_integration_steps)",
        core.DGLayerBridge.forward: "($self, phase, amplitude)",
        core.DGLayerBridge.state_dict: "($self)",
        core.DGLayerBridge.load_state_dict: "($self, bytes)",
        core.SparsityRegularizationLossBridge.forward: "($self, activations)",
        core.OscillatoryWeightInitBridge.matrix:
            "($self, parameter, coupling, coupling_scale, proj_gain, seed_counter, seed_key)",
        core.OscillatoryWeightInitBridge.bias: "($self, parameter)",
    }
    for ctx in ("FeedforwardInhibitionCtx", "DentateGyrusConverterCtx", "DGLayerCtx", "SparsityRegularizationLossCtx"):
        methods[getattr(core, ctx).backward] = "($self, grad_output)"
        with pytest.raises(TypeError):
            getattr(core, ctx)()
    for m, sig in methods.items():
        assert m.__text_signature__ == sig and m.__doc__ is None, m


# ---------------------------------------------------------------- feed-forward gate


@pytest.mark.parametrize("tau, fraction, factor", [
    (0.05, 0.1, 0.0219352551463968),
    (0.05, 0.0, 1.0),
    (0.05, 1.1, 0.0219352551463968),  # whole turns drop out
    (1.0, 0.25, math.exp(-1.0)),
    (2.0, 0.5, math.exp(-1.0)),
])
def test_gate_factor_table(tau, fraction, factor):
    phase = rand(3, 5, seed=1, scale=TWO_PI)
    amp = rand(3, 5, seed=2, shift=0.5)
    out = cap(core.FeedforwardInhibitionBridge(tau=tau, delay_fraction=fraction).forward(dl(phase), dl(amp))[0])
    assert torch.allclose(out, amp * (1 + torch.cos(phase)) / 2 * factor, rtol=1e-12, atol=0)


def test_gate_values_gradients_and_gradcheck():
    phase = rand(4, 6, seed=3, scale=3 * TWO_PI, shift=-TWO_PI)  # outside [0, 2pi) too
    amp = rand(4, 6, seed=4, scale=2.0)
    cot = rand(4, 6, seed=5, shift=-0.5)
    bridge = core.FeedforwardInhibitionBridge(3, tau=0.3, delay_fraction=2.5)
    assert bridge.tau == 0.3 and bridge.delay_steps == 3
    out, gp, ga = grads_of(lambda p, a: PairFn.apply(bridge, p, a), phase, amp, cot)
    want, wp, wa = grads_of(lambda p, a: gate(p, a, 0.3, 2.5), phase, amp, cot)
    assert torch.allclose(out, want, rtol=1e-13, atol=1e-15)
    assert torch.allclose(gp, wp, rtol=1e-12, atol=1e-14) and torch.allclose(ga, wa, rtol=1e-12, atol=1e-14)
    p = phase[:2, :3].clone().requires_grad_()
    a = amp[:2, :3].clone().requires_grad_()
    assert torch.autograd.gradcheck(lambda p, a: PairFn.apply(bridge, p, a), (p, a))


@pytest.mark.parametrize("kwargs, message", [
    (dict(tau=0.0), "tau must be finite and > 0, got 0"),
    (dict(tau=-1.5), "tau must be finite and > 0, got -1.5"),
    (dict(tau=float("nan"), delay_fraction=float("inf")), "non-finite parameter `tau`: NaN"),
    (dict(delay_fraction=float("inf"), tau=0.0), "non-finite parameter `delay_fraction`: inf"),
])
def test_gate_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        core.FeedforwardInhibitionBridge(**kwargs)
    assert str(e.value) == message


def test_gate_shape_and_grad_errors():
    b = core.FeedforwardInhibitionBridge()
    with pytest.raises(ValueError, match=r"^amplitude expected shape \[2, 3\], got \[2, 4\]$"):
        b.forward(dl(torch.zeros(2, 3)), dl(torch.zeros(2, 4)))
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor, got shape \[3\]$"):
        b.forward(dl(torch.zeros(3)), dl(torch.zeros(2, 4)))
    _, ctx = b.forward(dl(torch.zeros(2, 3)), dl(torch.ones(2, 3)))
    with pytest.raises(ValueError, match=r"^grad_output shape \[3, 2\] does not match the forward output shape \[2, 3\]$"):
        ctx.backward(dl(torch.zeros(3, 2)))


# ---------------------------------------------------------------- dentate-gyrus converter


@pytest.mark.parametrize("n, kwargs, k", [
    (16, {}, 1),
    (16, dict(k=None), 1),
    (16, dict(k=4), 4),
    (16, dict(k=100), 16),
    (5, dict(target_sparsity=0.1), 1),
    (5, dict(target_sparsity=1.0), 5),
    (10, dict(target_sparsity=0.35), 3),
])
def test_converter_effective_k(n, kwargs, k):
    b = core.DentateGyrusConverterBridge(n, **kwargs)
    assert b.n_oscillators == n
    rates = torch.arange(1.0, n + 1.0).repeat(2, 1) * 0.1 + 0.01
    phase = torch.zeros(2, n)
    out = cap(b.forward(dl(phase), dl(rates), 1)[0])
    assert int((out != 0).sum(1)[0]) == k and int((out != 0).sum(1)[1]) == k
    assert torch.all(out[:, n - k :] != 0)


@pytest.mark.parametrize("args, kwargs, message", [
    ((0,), dict(ffi_tau=float("nan")), "oscillators requires at least one oscillator, got 0"),
    ((4,), dict(ffi_tau=float("nan"), k=0), "non-finite parameter `tau`: NaN"),
    ((4,), dict(ffi_tau=0.0, k=0), "tau must be finite and > 0, got 0"),
    ((4,), dict(k=0, target_sparsity=2.0), "k must be >= 1, got 0"),
    ((4,), dict(target_sparsity=0.0), "sparsity must be in (0, 1], got 0"),
    ((4,), dict(k=2, target_sparsity=float("nan")), "sparsity must be in (0, 1], got NaN"),
    ((4,), dict(fbi_temperature=float("-inf"), integration_alpha=2.0), "non-finite parameter `temperature`: -inf"),
    ((4,), dict(integration_alpha=float("nan")), "non-finite parameter `integration_alpha`: NaN"),
    ((4,), dict(integration_alpha=1.5), "integration_alpha must be finite and in [0, 1], got 1.5"),
    ((4,), dict(integration_alpha=-0.25), "integration_alpha must be finite and in [0, 1], got -0.25"),
])
def test_converter_refusals_in_order(args, kwargs, message):
    with pytest.raises(ValueError) as e:
        core.DentateGyrusConverterBridge(*args, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("steps, alpha, temperature", [(1, 0.95, 1.0), (3, 0.95, 1.0), (5, 0.0, 0.5), (4, 1.0, 2.0),
                                                       (3, 0.5, 0.0), (2, 0.3, -3.0)])
def test_converter_matches_torch(steps, alpha, temperature):
    n, k = 7, 3
    phase = rand(5, n, seed=10 + steps, scale=TWO_PI)
    amp = rand(5, n, seed=20 + steps, shift=0.2)
    cot = rand(5, n, seed=30 + steps, shift=-0.5)
    b = core.DentateGyrusConverterBridge(n, k=k, integration_alpha=alpha, fbi_temperature=temperature, ffi_tau=0.4)
    out, gp, ga = grads_of(lambda p, a: PairFn.apply(b, p, a, steps), phase, amp, cot)
    want, wp, wa = grads_of(lambda p, a: converter_ref(p, a, steps, k, temperature, 0.4, alpha), phase, amp, cot)
    assert torch.allclose(out, want, rtol=1e-12, atol=1e-15)
    assert torch.equal(out != 0, want != 0)
    assert torch.allclose(gp, wp, rtol=1e-9, atol=1e-12) and torch.allclose(ga, wa, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("steps", [5, 60, 300])
def test_converter_bits_do_not_depend_on_the_batch(steps):
    # A wide batch runs its elements in blocks and pieces (on the worker pool, with many steps in
    # pieces of the steps): each row's values and gradients are those of the row alone.
    rows, n = 300, 64
    phase = rand(rows, n, seed=1, scale=3 * TWO_PI, shift=-TWO_PI)
    amp = rand(rows, n, seed=2, shift=0.2)
    cot = rand(rows, n, seed=3, shift=-0.5)
    b = core.DentateGyrusConverterBridge(n, k=5)
    batch = grads_of(lambda p, a: PairFn.apply(b, p, a, steps), phase, amp, cot)
    for r in (0, 77, rows - 1):
        one = grads_of(lambda p, a: PairFn.apply(b, p, a, steps), phase[r:r + 1], amp[r:r + 1], cot[r:r + 1])
        for x, y in zip(batch, one):
            assert x[r:r + 1].numpy().tobytes() == y.numpy().tobytes()


def test_converter_edge_values():
    b = core.DentateGyrusConverterBridge(4, k=4)
    pi = torch.full((2, 4), math.pi)
    amp = rand(2, 4, seed=1, shift=1.0)
    assert torch.all(cap(b.forward(dl(pi), dl(amp), 1)[0]) == 0)
    assert torch.any(cap(b.forward(dl(pi), dl(amp), 3)[0]) != 0)
    # alpha 1 keeps the first gate output however many steps run
    phase = rand(2, 4, seed=2, scale=TWO_PI)
    one = core.DentateGyrusConverterBridge(4, k=4, integration_alpha=1.0)
    first = cap(one.forward(dl(phase), dl(amp), 1)[0])
    assert torch.equal(cap(one.forward(dl(phase), dl(amp), 6)[0]), first)


def test_converter_call_errors_in_order():
    b = core.DentateGyrusConverterBridge(16)
    with pytest.raises(ValueError, match=r"^n_integration_steps must be >= 1, got 0$"):
        b.forward(dl(torch.zeros(4, 8)), dl(torch.zeros(3, 2)), 0)
    with pytest.raises(ValueError, match=r"^phase expected shape \[4, 16\], got \[4, 8\]$"):
        b.forward(dl(torch.zeros(4, 8)), dl(torch.zeros(3, 2)), 2)
    with pytest.raises(ValueError, match=r"^amplitude expected shape \[4, 16\], got \[4, 15\]$"):
        b.forward(dl(torch.zeros(4, 16)), dl(torch.zeros(4, 15)), 2)
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor"):
        b.forward(dl(torch.zeros(16)), dl(torch.zeros(4, 16)), 0)
    with pytest.raises(OverflowError):
        b.forward(dl(torch.zeros(16)), dl(torch.zeros(4, 16)), -1)


def test_converter_context_recalls_and_scales():
    b = core.DentateGyrusConverterBridge(6, k=2)
    phase, amp = rand(3, 6, seed=7, scale=TWO_PI), rand(3, 6, seed=8, shift=0.1)
    _, ctx = b.forward(dl(phase), dl(amp), 4)
    g = rand(3, 6, seed=9)
    one = [cap(t) for t in ctx.backward(dl(g))]
    two = [cap(t) for t in ctx.backward(dl(2 * g))]
    assert all(torch.equal(2 * x, y) for x, y in zip(one, two))
    del b
    assert all(torch.equal(x, cap(y)) for x, y in zip(one, ctx.backward(dl(g))))


# ---------------------------------------------------------------- trainable dentate-gyrus layer


def test_dg_layer_construction():
    assert core.DGLayerBridge(4).top_k == 4 and core.DGLayerBridge(4).n_input == 4
    assert core.DGLayerBridge(20, top_k=3).top_k == 3
    for kwargs, message in [(dict(n_input=0, top_k=0), "input requires at least one oscillator, got 0"),
                            (dict(n_input=3, top_k=0, n_integration_steps=0), "k must be >= 1, got 0"),
                            (dict(n_input=3, n_integration_steps=0), "n_integration_steps must be >= 1, got 0")]:
        with pytest.raises(ValueError) as e:
            core.DGLayerBridge(**kwargs)
        assert str(e.value) == message
    with pytest.raises(TypeError):
        core.DGLayerBridge()


@pytest.mark.parametrize("n, top_k, steps", [(6, 2, 1), (6, 3, 5), (4, 8, 3)])
def test_dg_layer_matches_torch(n, top_k, steps):
    b = core.DGLayerBridge(n, top_k=top_k, n_integration_steps=steps)
    phase = rand(3, n, seed=40 + n, scale=TWO_PI)
    amp = rand(3, n, seed=41 + n, shift=0.3)
    cot = rand(3, n, seed=42 + n, shift=-0.5)
    out, gp, ga = grads_of(lambda p, a: PairFn.apply(b, p, a), phase, amp, cot)
    want, wp, wa = grads_of(lambda p, a: dg_layer_ref(p, a, steps, min(n, top_k)), phase, amp, cot)
    assert torch.allclose(out, want, rtol=1e-12, atol=1e-15)
    assert torch.allclose(gp, wp, rtol=1e-9, atol=1e-12) and torch.allclose(ga, wa, rtol=1e-9, atol=1e-12)
    if top_k >= n:
        assert torch.all(out != 0)


def with_scalars(blob, scale, temperature):
    """The checkpoint with its two one-element parameters replaced (their layout read from the bytes)."""
    r = Reader(blob, HEADER_SIZE)
    out = bytearray(blob)
    for value in (scale, temperature):
        r.text()
        n = r.uint()
        assert n == 8
        out[r.pos : r.pos + 8] = np.float64(value).tobytes()
        r.pos += 8
        assert [r.uint() for _ in range(r.uint())] == [1] and r.uint() == 0
    return bytes(out)


def two_element_scale(blob):
    """ffi_scale stored with two elements, fbi_temperature left valid."""
    r = Reader(blob, HEADER_SIZE)
    r.text()
    values_at = r.pos
    r.raw()
    assert [r.uint() for _ in range(r.uint())] == [1] and r.uint() == 0
    values = np.array([1.0, 2.0]).tobytes()
    return blob[:values_at] + bytes([16]) + values + bytes([1, 2, 0]) + blob[r.pos :]


def test_dg_layer_checkpoints():
    b = core.DGLayerBridge(5, top_k=2, n_integration_steps=3)
    blob = b.state_dict()
    r = Reader(blob)
    r.header()
    (_, scale), (_, temp) = r.param(), r.param()
    assert scale.tolist() == [1.0] and temp.tolist() == [1.0]
    for _ in range(6):
        r.constant()
    assert r.at_end()
    phase, amp = rand(2, 5, seed=50, scale=TWO_PI), rand(2, 5, seed=51, shift=0.2)
    before = cap(b.forward(dl(phase), dl(amp))[0])
    _, old_ctx = b.forward(dl(phase), dl(amp))
    old_grads = [cap(t) for t in old_ctx.backward(dl(torch.ones(2, 5)))]

    b.load_state_dict(with_scalars(blob, 2.0, 1.0))
    assert torch.allclose(cap(b.forward(dl(phase), dl(amp))[0]), 2 * before, rtol=1e-14, atol=0)
    b.load_state_dict(with_scalars(blob, -4.0, 0.0))
    want = dg_layer_ref(phase, amp, 3, 2, scale=-4.0, temperature=0.0)
    assert torch.allclose(cap(b.forward(dl(phase), dl(amp))[0]), want, rtol=1e-12, atol=1e-15)
    # the older context keeps the parameters it saw
    assert all(torch.equal(x, cap(y)) for x, y in zip(old_grads, old_ctx.backward(dl(torch.ones(2, 5)))))

    b.load_state_dict(blob)
    assert b.state_dict() == blob
    other = core.DGLayerBridge(9, top_k=7)
    other.load_state_dict(blob)
    assert other.state_dict() == blob and other.n_input == 9 and other.top_k == 7


def test_dg_layer_bad_checkpoints_change_nothing():
    b = core.DGLayerBridge(5)
    blob = with_scalars(b.state_dict(), 3.0, 0.5)
    b.load_state_dict(blob)
    bad = two_element_scale(blob)
    assert Reader(bad, HEADER_SIZE).param()[1].shape == (2,)
    with pytest.raises(ValueError, match=r"^ffi_scale expected shape \[1\], got \[2\]$"):
        b.load_state_dict(bad)
    for cut in (b"", blob[:100], blob[:HEADER_SIZE + 20], blob[:-30]):
        with pytest.raises(ValueError, match=r"^checkpoint deserialization failed: malformed record bytes$"):
            b.load_state_dict(cut)
    with pytest.raises(TypeError, match="bytes"):
        b.load_state_dict(bytearray(blob))
    assert b.state_dict() == blob
    b.load_state_dict(blob[:-6])  # trailing constants may be missing


# ---------------------------------------------------------------- sparsity loss


def test_sparsity_loss_value_and_gradients():
    b = core.SparsityRegularizationLossBridge()
    assert b.target_sparsity == 0.9 and b.temperature == 0.1
    loss = cap(b.forward(dl(torch.zeros(3, 4)))[0])
    assert abs(loss.item() - 0.16) < 1e-15 and loss.shape == (1,)
    x = rand(4, 5, seed=60, scale=2.0, shift=-1.0)
    b = core.SparsityRegularizationLossBridge(0.3, 0.7)
    out, ctx = b.forward(dl(x))
    xr = x.clone().requires_grad_()
    d = (1 - sigmoid_f32(xr / 0.7).mean()) - 0.3
    want = (d * d).reshape(1)
    assert torch.allclose(cap(out), want.detach(), rtol=1e-14, atol=0)
    (gx,) = torch.autograd.grad(want, xr, torch.tensor([1.5]))
    assert torch.allclose(cap(ctx.backward(dl(torch.tensor([1.5])))), gx, rtol=1e-12, atol=1e-16)
    with pytest.raises(ValueError, match=r"^grad_output shape \[1, 1\] does not match the forward output shape \[1\]$"):
        ctx.backward(dl(torch.zeros(1, 1)))


@pytest.mark.parametrize("args, message", [
    ((float("nan"), 0.0), "non-finite parameter `target_sparsity`: NaN"),
    ((0.5, float("inf")), "non-finite parameter `temperature`: inf"),
    ((1.5, 0.0), "target_sparsity must be finite and in [0, 1], got 1.5"),
    ((0.5, 0.0), "temperature must be finite and > 0, got 0"),
    ((0.5, -2.0), "temperature must be finite and > 0, got -2"),
])
def test_sparsity_refusals(args, message):
    with pytest.raises(ValueError) as e:
        core.SparsityRegularizationLossBridge(*args)
    assert str(e.value) == message
    core.SparsityRegularizationLossBridge(0.0)
    core.SparsityRegularizationLossBridge(1.0)


def test_sparsity_refuses_empty_activations():
    b = core.SparsityRegularizationLossBridge()
    for shape in ((0, 8), (0, 1)):
        with pytest.raises(ValueError) as e:
            b.forward(dl(torch.zeros(*shape)))
        assert str(e.value) == f"activations requires at least one element, got shape [{shape[0]}, {shape[1]}]"


# ---------------------------------------------------------------- weight initialisation


def test_coupling_matrix_is_symmetric_with_zero_diagonal():
    p = rand(3, 3, seed=70, shift=-0.5)
    c = cap(core.OscillatoryWeightInitBridge().matrix(dl(p), True, 1.7, 1.0, 0, 0))
    for i in range(3):
        assert c[i, i] == 0
        for j in range(3):
            if i != j:
                assert c[i, j] == c[j, i] == ((p[i, j] + p[j, i]) / 2) * 1.7
    with pytest.raises(ValueError, match=r"^coupling expected shape \[3, 3\], got \[3, 4\]$"):
        core.OscillatoryWeightInitBridge().matrix(dl(torch.zeros(3, 4)), True, 1.0, 1.0, 0, 0)


@pytest.mark.parametrize("rows, cols, gain, counter, key", [(3, 4, 1.0, 0, 0), (5, 2, 0.3, 7, 11), (1, 1, 2.0, 1 << 63, 3)])
def test_projection_draws_match_pcg(rows, cols, gain, counter, key):
    init = core.OscillatoryWeightInitBridge()
    out = cap(init.matrix(dl(rand(rows, cols, seed=1)), False, 1.0, gain, counter, key))
    again = cap(init.matrix(dl(torch.zeros(rows, cols)), False, 5.0, gain, counter, key))
    assert torch.equal(out, again)
    bound = gain * math.sqrt(6 / (rows + cols))
    lo, hi = -bound, bound
    scale = hi - lo
    while lo + scale * (1 - 2.0**-53) >= hi:
        scale = np.nextafter(scale, 0)
    want = lo + uniform(pcg64(counter, key), rows * cols) * scale
    assert np.array_equal(out.numpy().reshape(-1), want)
    assert not torch.equal(out, cap(init.matrix(dl(torch.zeros(rows, cols)), False, 1.0, gain, counter, key + 1)))


def test_projection_edge_values_and_refusals():
    init = core.OscillatoryWeightInitBridge()
    p = dl(torch.zeros(2, 4))
    assert torch.all(cap(init.matrix(p, False, 1.0, 0.0, 0, 0)) == 0)
    neg = cap(init.matrix(p, False, 1.0, -2.0, 0, 0))
    assert torch.all(neg == 2.0 * math.sqrt(1.0))
    for args, message in [((p, False, float("nan"), 1.0, 0, 0), "non-finite parameter `coupling_scale`: NaN"),
                          ((p, True, 1.0, float("inf"), 0, 0), "non-finite parameter `proj_gain`: inf")]:
        with pytest.raises(ValueError) as e:
            init.matrix(*args)
        assert str(e.value) == message
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError, match="coupling"):
            init.matrix(p, bad, 1.0, 1.0, 0, 0)
    with pytest.raises(OverflowError):
        init.matrix(p, False, 1.0, 1.0, -1, 0)
    assert torch.equal(cap(init.bias(dl(torch.ones(5)))), torch.zeros(5))
    with pytest.raises(ValueError, match=r"^expected a 1-D tensor, got shape \[5, 1\]$"):
        init.bias(dl(torch.ones(5, 1)))


# ---------------------------------------------------------------- threads and borrows


@pytest.mark.parametrize("make, call", [
    (core.FeedforwardInhibitionBridge, lambda b: b.tau),
    (lambda: core.DentateGyrusConverterBridge(2), lambda b: b.n_oscillators),
    (lambda: core.DGLayerBridge(2), lambda b: b.state_dict()),
    (core.SparsityRegularizationLossBridge, lambda b: b.temperature),
    (core.OscillatoryWeightInitBridge, lambda b: b.bias(dl(torch.ones(2)))),
    (lambda: core.DGLayerBridge(2).forward(dl(torch.ones(1, 2)), dl(torch.ones(1, 2)))[1],
     lambda c: c.backward(dl(torch.ones(1, 2)))),
])
def test_objects_are_bound_to_their_thread(make, call):
    obj = make()
    caught = []

    def use():
        try:
            call(obj)
        except BaseException as e:
            caught.append(e)

    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert len(caught) == 1 and type(caught[0]).__name__ == "PanicException"
    assert "is unsendable, but sent to another thread" in str(caught[0])
    call(obj)


def test_load_during_forward_is_a_borrow_error():
    b = core.DGLayerBridge(2)
    blob = b.state_dict()

    class Sneaky:
        def __dlpack__(self, *args, **kw):
            b.load_state_dict(blob)
            return torch.zeros(1, 2).__dlpack__()

    with pytest.raises(RuntimeError, match="borrowed"):
        b.forward(Sneaky(), dl(torch.ones(1, 2)))
    b.load_state_dict(blob)
