"""The phase-to-rate converter and the two autoencoder bridges against the same computations in plain
PyTorch, the PCG oracle and the shared record reader."""
import inspect
import math
import threading

import numpy as np
import pytest
import torch

import sleef_ref
import velk._velk_core as core
from pcg_oracle import pcg64, uniform
from record_reader import HEADER_SIZE, Reader
from train_layers_ref import cap, dl

torch.set_default_dtype(torch.float64)

MALFORMED = "checkpoint deserialization failed: malformed record bytes"
CLASSES = ["PhaseToRateConverterBridge", "PhaseToRateConverterCtx", "PhaseToRateAutoencoderBridge",
           "PhaseToRateAutoencoderCtx", "PhaseToRateAutoencoderClassifyCtx", "DenseAutoencoderBridge",
           "DenseAutoencoderCtx", "DenseAutoencoderClassifyCtx"]
DENSE_NAMES = ["encoder.0", "encoder.1", "decoder.0", "decoder.1", "classifier"]
PTR_NAMES = ["encoder_phase.0", "encoder_phase.1", "encoder_amp.0", "encoder_amp.1", "decoder.0", "decoder.1",
             "classifier"]


def rand(*shape, seed=0, scale=1.0, shift=0.0):
    return torch.rand(*shape, generator=torch.Generator().manual_seed(seed)) * scale + shift


# ---------------------------------------------------------------- PyTorch forms


def hard_k(sparsity, n):
    return min(n, max(1, int(sparsity * n)))


def annealed_w(t):
    return 1.0 / (float(sleef_ref.exp(1.0 - 1.0 / t)) + 1.0)


def converter_ref(phase, amp, temperature, sparsity, mode):
    rate = amp * ((torch.cos(phase) + 1) / 2)
    t = torch.clamp(temperature, min=1e-6)
    if temperature.item() < 1e-6:
        t = t.detach()

    def soft():
        z = rate / t.reshape(1, 1).expand_as(rate)
        return torch.softmax(z, 1)

    def hard():
        k = hard_k(sparsity, rate.shape[1])
        idx = torch.topk(rate.detach(), k, 1).indices
        mask = torch.zeros_like(rate).scatter(1, idx, 1.0)
        return rate * mask

    if mode == "soft":
        return soft()
    if mode == "hard":
        return hard()
    w = annealed_w(t.item())
    return soft() * (1 - w) + hard() * w


def mlp(x, w0, b0, w1, b1, last=None):
    h = torch.relu(x @ w0.t() + b0) @ w1.t() + b1
    return h if last is None else last(h)


def dense_ref(x, w):
    code = mlp(x, *w[0:4], last=torch.relu)
    return mlp(code, *w[4:8]), code, torch.log_softmax(code @ w[8].t() + w[9], 1)


def ptr_ref(x, w, sparsity, mode):
    phase = mlp(x, *w[0:4])
    amp = torch.nn.functional.softplus(mlp(x, *w[4:8]))
    rates = converter_ref(phase, amp, w[14], sparsity, mode)
    return mlp(rates, *w[8:12]), rates, torch.log_softmax(rates @ w[12].t() + w[13], 1)


class ConverterFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, phase, amp):
        out, c = bridge.forward(dl(phase), dl(amp))
        ctx.bctx = c
        return cap(out)

    @staticmethod
    def backward(ctx, g):
        gp, ga = ctx.bctx.backward(dl(g))
        return None, cap(gp), cap(ga)


class AutoencoderFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        recon, code, c = bridge.forward(dl(x))
        ctx.bctx = c
        return cap(recon), cap(code)

    @staticmethod
    def backward(ctx, g_recon, g_code):
        return None, cap(ctx.bctx.backward(dl(g_recon), dl(g_code)))


class ClassifyFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        out, c = bridge.classify(dl(x))
        ctx.bctx = c
        return cap(out)

    @staticmethod
    def backward(ctx, g):
        return None, cap(ctx.bctx.backward(dl(g)))


# ---------------------------------------------------------------- checkpoint walks


def walk_layers(r, count):
    out = []
    for _ in range(count):
        (_, w), bias = r.linear()
        out.append((w, None if bias is None else bias[1]))
    return out


def dense_walk(blob):
    r = Reader(blob)
    r.header()
    layers = walk_layers(r, 5)
    for _ in range(4):
        r.constant()
    assert r.at_end()
    return layers


def ptr_walk(blob):
    """(seven (weight [in, out], bias) pairs, temperature, offset of the temperature record)."""
    r = Reader(blob)
    r.header()
    layers = walk_layers(r, 7)
    at = r.pos
    temperature = r.param()[1]
    for _ in range(7):
        r.constant()
    assert r.at_end()
    return layers, temperature, at


def compact(t):
    """A copy with the compact row-major strides the DLPack import requires on every axis."""
    return torch.empty(t.shape).copy_(t)


def torch_weights(layers, temperature=None):
    out = []
    for w, b in layers:
        out += [compact(torch.tensor(w).t()), torch.tensor(b)]
    return out if temperature is None else out + [torch.tensor(temperature)]


def scaled_uniform(bg, count, lo, hi):
    scale = hi - lo
    while lo + scale * (1 - 2.0**-53) >= hi:
        scale = np.nextafter(scale, 0.0)
    return lo + uniform(bg, count) * scale


def check_seeded(layers, dims, counter, key):
    bg = pcg64(counter, key)
    for (w, b), (n_in, n_out) in zip(layers, dims):
        bound = math.sqrt(6.0 / (n_in + n_out))
        assert w.shape == (n_in, n_out) and b.shape == (n_out,)
        assert w.tobytes() == scaled_uniform(bg, n_in * n_out, -bound, bound).tobytes()
        assert b.tobytes() == scaled_uniform(bg, n_out, -bound, bound).tobytes()


# ---------------------------------------------------------------- registration and texts


def test_eight_classes_registered_in_order_with_their_texts():
    i = core.__all__.index(CLASSES[0])
    assert core.__all__[i : i + 8] == CLASSES
    assert i > core.__all__.index("OscillatoryWeightInitBridge")
    assert core.__all__.index("DERIroModelBridge") > i + 7
    assert all(getattr(core, c).__module__ == "velk._velk_core" for c in CLASSES)
    assert core.PhaseToRateConverterBridge.__doc__ == "Trainable phase-to-rate converter bridge."
    assert core.DenseAutoencoderBridge.__doc__ == "Dense-MLP autoencoder baseline bridge."
    assert core.PhaseToRateAutoencoderBridge.__doc__ == "Phase-to-rate autoencoder bridge."
    sigs = {
        core.PhaseToRateConverterBridge: "(n_oscillators, mode='soft', sparsity=0.1, initial_temperature=1.0)",
        core.DenseAutoencoderBridge: "(n_input, n_bottleneck, hidden=256, n_classes=10, seed_counter=0, seed_key=0)",
        core.PhaseToRateAutoencoderBridge: ("(n_input, n_oscillators, hidden=256, n_classes=10, sparsity=0.1, "
                                            "mode='soft', seed_counter=0, seed_key=0)"),
    }
    for cls, sig in sigs.items():
        assert str(inspect.signature(cls)) == sig
    methods = [
        (core.PhaseToRateConverterBridge.forward, "($self, phase, amplitude)"),
        (core.PhaseToRateConverterCtx.backward, "($self, grad_output)"),
        (core.DenseAutoencoderCtx.backward, "($self, grad_recon, grad_codes)"),
        (core.DenseAutoencoderClassifyCtx.backward, "($self, grad_output)"),
        (core.PhaseToRateAutoencoderCtx.backward, "($self, grad_recon, grad_rates)"),
        (core.PhaseToRateAutoencoderClassifyCtx.backward, "($self, grad_output)"),
    ]
    for cls in (core.PhaseToRateConverterBridge, core.DenseAutoencoderBridge, core.PhaseToRateAutoencoderBridge):
        methods += [(cls.state_dict, "($self)"), (cls.load_state_dict, "($self, bytes)")]
    for cls in (core.DenseAutoencoderBridge, core.PhaseToRateAutoencoderBridge):
        methods += [(cls.forward, "($self, x)"), (cls.classify, "($self, x)")]
    for m, sig in methods:
        assert m.__text_signature__ == sig and m.__doc__ is None
    assert core.DenseAutoencoderBridge.load_torch_weights.__doc__ == (
        "Replace every `Linear` weight/bias (PyTorch layout) from a flat list of\n"
        "10 DLPack tensors, in the order `encoder.{0,1}`, `decoder.{0,1}`,\n"
        "`classifier` (each `weight` then `bias`).")
    assert core.PhaseToRateAutoencoderBridge.load_torch_weights.__doc__ == (
        "Replace every `Linear` weight/bias (PyTorch layout) and the bottleneck\n"
        "temperature from a flat list of 15 DLPack tensors, in the order\n"
        "`encoder_phase.{0,1}`, `encoder_amp.{0,1}`, `decoder.{0,1}` (each\n"
        "`weight` then `bias`), `classifier` (`weight` then `bias`), then the\n"
        "converter `temperature` (shape `[1]`).")
    for ctx in CLASSES[1::1]:
        if ctx.endswith("Ctx"):
            with pytest.raises(TypeError):
                getattr(core, ctx)()
    assert not hasattr(core.PhaseToRateConverterBridge, "temperature")
    assert not hasattr(core.DenseAutoencoderBridge, "hidden")
    for name in ("hidden", "sparsity", "mode"):
        assert not hasattr(core.PhaseToRateAutoencoderBridge, name)


# ---------------------------------------------------------------- converter: construction


def test_converter_defaults():
    b = core.PhaseToRateConverterBridge(8)
    assert (b.mode, b.sparsity, b.n_oscillators) == ("soft", 0.1, 8)
    assert ptr_temperature(b.state_dict()) == 1.0
    b = core.PhaseToRateConverterBridge(n_oscillators=3, mode="annealed", sparsity=1, initial_temperature=2)
    assert (b.mode, b.sparsity, b.n_oscillators) == ("annealed", 1.0, 3)


def ptr_temperature(blob):
    r = Reader(blob)
    r.header()
    t = r.param()[1]
    for _ in range(3):
        r.constant()
    assert r.at_end()
    return float(t[0])


MODE_ERROR = "non-finite parameter `mode`: NaN"


@pytest.mark.parametrize("args, kwargs, message", [
    ((8,), dict(mode="HARD"), MODE_ERROR),
    ((0,), dict(mode="Soft"), MODE_ERROR),
    ((0,), dict(mode="soft "), MODE_ERROR),
    ((0,), dict(mode=""), MODE_ERROR),
    ((0,), dict(sparsity=float("nan")), "oscillators requires at least one oscillator, got 0"),
    ((8,), dict(sparsity=1.5, initial_temperature=float("nan")), "non-finite parameter `initial_temperature`: NaN"),
    ((8,), dict(sparsity=float("inf"), initial_temperature=float("nan")), "non-finite parameter `sparsity`: inf"),
    ((8,), dict(sparsity=float("-inf")), "non-finite parameter `sparsity`: -inf"),
    ((8,), dict(initial_temperature=float("-inf")), "non-finite parameter `initial_temperature`: -inf"),
    ((8,), dict(sparsity=1.5, initial_temperature=0.0), "sparsity must be finite and in [0, 1], got 1.5"),
    ((8,), dict(sparsity=-0.1), "sparsity must be finite and in [0, 1], got -0.1"),
    ((8,), dict(initial_temperature=0.0), "initial_temperature must be finite and > 0, got 0"),
    ((8,), dict(initial_temperature=-2.5), "initial_temperature must be finite and > 0, got -2.5"),
])
def test_converter_refusals_in_order(args, kwargs, message):
    with pytest.raises(ValueError) as e:
        core.PhaseToRateConverterBridge(*args, **kwargs)
    assert str(e.value) == message


def test_converter_accepted_edges_and_argument_errors():
    for s in (0.0, -0.0, 1.0):
        core.PhaseToRateConverterBridge(4, sparsity=s)
    core.PhaseToRateConverterBridge(4, initial_temperature=5e-324)
    with pytest.raises(TypeError, match="n_oscillators"):
        core.PhaseToRateConverterBridge()
    with pytest.raises(TypeError, match="mode"):
        core.PhaseToRateConverterBridge(4, mode=1)
    with pytest.raises(TypeError):
        core.PhaseToRateConverterBridge(4, temperature=1.0)
    with pytest.raises(OverflowError):
        core.PhaseToRateConverterBridge(-1)


# ---------------------------------------------------------------- converter: rules


@pytest.mark.parametrize("sparsity, n, k", [(0.0, 5, 1), (0.1, 3, 1), (0.29, 100, 28), (0.25, 8, 2), (1.0, 7, 7),
                                           (0.5, 1, 1), (0.999, 10, 9)])
def test_hard_rule_keeps_k_winners(sparsity, n, k):
    b = core.PhaseToRateConverterBridge(n, mode="hard", sparsity=sparsity)
    phase = rand(4, n, seed=n, scale=2.0, shift=-1.0)
    amp = rand(4, n, seed=n + 1, shift=0.1)
    out = cap(b.forward(dl(phase), dl(amp))[0])
    assert ((out != 0).sum(1) == k).all()
    rate = amp * ((torch.cos(phase) + 1) / 2)
    kept = out != 0
    assert torch.allclose(out[kept], rate[kept], rtol=1e-15, atol=0)
    assert (rate[kept].reshape(4, k).min(1).values >= torch.where(kept, -1.0, rate).max(1).values).all()


def test_hard_rule_ties_total_order_and_row_example():
    b = core.PhaseToRateConverterBridge(4, mode="hard", sparsity=0.5)
    zero = torch.zeros(3, 4)
    amp = torch.tensor([[0.2, 0.9, 0.5, 0.9], [0.7, 0.7, 0.7, 0.7], [-0.0, 0.0, -1.0, -0.0]])
    out = cap(b.forward(dl(zero), dl(amp))[0])
    assert out[0].tolist() == [0.0, 0.9, 0.0, 0.9]
    assert out[1].tolist() == [0.7, 0.7, 0.0, 0.0]  # equal rates: the lower indices win
    assert (out[2] != 0).sum() == 0 and math.copysign(1, out[2, 1]) == 1  # +0.0 above -0.0
    b1 = core.PhaseToRateConverterBridge(3, mode="hard", sparsity=0.0)
    nan_row = cap(b1.forward(dl(torch.zeros(1, 3)), dl(torch.tensor([[1.0, float("nan"), 2.0]])))[0])
    assert math.isnan(nan_row[0, 1]) and nan_row[0, 0] == 0 and nan_row[0, 2] == 0


@pytest.mark.parametrize("mode", ["soft", "hard", "annealed"])
def test_zero_rows_of_any_width(mode):
    """Nothing is allocated per column when there are no rows (2**40 columns of one row would not fit)."""
    n = 2**40
    b = core.PhaseToRateConverterBridge(n, mode=mode, sparsity=0.5)
    x = torch.empty(0, n, dtype=torch.float64)
    out, ctx = b.forward(dl(x), dl(x))
    assert cap(out).shape == (0, n)
    gp, ga = ctx.backward(dl(x))
    assert cap(gp).shape == (0, n) and cap(ga).shape == (0, n)


def test_rate_edges_and_soft_rows():
    b = core.PhaseToRateConverterBridge(3, mode="hard", sparsity=1.0)
    out = cap(b.forward(dl(torch.tensor([[math.pi, 0.0, 4 * math.pi]])), dl(torch.tensor([[5.0, 2.0, -3.0]])))[0])
    assert out.tolist() == [[0.0, 2.0, -3.0]]
    s = core.PhaseToRateConverterBridge(6)
    out = cap(s.forward(dl(torch.zeros(2, 6)), dl(torch.full((2, 6), 0.3)))[0])
    assert torch.equal(out, torch.full((2, 6), 1 / 6))


@pytest.mark.parametrize("t, w", [(1.0, 0.5), (0.5, 0.7310585786300049), (2.0, 0.3775406687981454)])
def test_annealed_weights(t, w):
    assert annealed_w(t) == w
    n = 5
    phase, amp = rand(3, n, seed=2, scale=3.0), rand(3, n, seed=3)
    a = core.PhaseToRateConverterBridge(n, mode="annealed", sparsity=0.4, initial_temperature=t)
    s = core.PhaseToRateConverterBridge(n, mode="soft", initial_temperature=t)
    h = core.PhaseToRateConverterBridge(n, mode="hard", sparsity=0.4)
    got = cap(a.forward(dl(phase), dl(amp))[0])
    soft, hard = (cap(x.forward(dl(phase), dl(amp))[0]) for x in (s, h))
    assert torch.equal(got, soft * (1 - w) + hard * w)


@pytest.mark.parametrize("mode, sparsity, temperature", [
    ("soft", 0.1, 1.0), ("soft", 0.3, 0.25), ("hard", 0.25, 1.0), ("hard", 0.6, 3.0),
    ("annealed", 0.25, 0.5), ("annealed", 0.5, 1e-7), ("annealed", 0.0, 4.0)])
def test_converter_matches_torch_for_cotangents(mode, sparsity, temperature):
    n = 8
    b = core.PhaseToRateConverterBridge(n, mode=mode, sparsity=sparsity, initial_temperature=temperature)
    phase = rand(5, n, seed=4, scale=6.0, shift=-3.0)
    amp = rand(5, n, seed=5, scale=2.0)
    cot = rand(5, n, seed=6, shift=-0.5)
    p1, a1 = phase.clone().requires_grad_(), amp.clone().requires_grad_()
    out = ConverterFn.apply(b, p1, a1)
    g1 = torch.autograd.grad(out, (p1, a1), cot)
    p2, a2 = phase.clone().requires_grad_(), amp.clone().requires_grad_()
    want = converter_ref(p2, a2, torch.tensor([temperature]), sparsity, mode)
    g2 = torch.autograd.grad(want, (p2, a2), cot)
    assert torch.allclose(out, want, rtol=1e-13, atol=1e-15)
    for got, ref in zip(g1, g2):
        assert torch.allclose(got, ref, rtol=1e-11, atol=1e-13)


def test_converter_gradcheck_soft_and_hard_gradient():
    b = core.PhaseToRateConverterBridge(4, initial_temperature=0.7)
    phase = rand(3, 4, seed=7, scale=2.0).requires_grad_()
    amp = rand(3, 4, seed=8, shift=0.2).requires_grad_()
    assert torch.autograd.gradcheck(lambda p, a: ConverterFn.apply(b, p, a), (phase, amp))
    h = core.PhaseToRateConverterBridge(8, mode="hard", sparsity=0.25)
    phase, amp = rand(2, 8, seed=9, scale=6.0), rand(2, 8, seed=10, shift=0.1)
    out, ctx = h.forward(dl(phase), dl(amp))
    winners = cap(out) != 0
    gp, ga = (cap(g) for g in ctx.backward(dl(torch.ones(2, 8))))
    half = (1 + torch.cos(phase)) / 2
    assert torch.allclose(ga, torch.where(winners, half, 0.0), rtol=1e-15, atol=0)
    assert torch.equal(ga[~winners], torch.zeros(int((~winners).sum())))
    assert torch.equal(gp[~winners], torch.zeros(int((~winners).sum())))
    s = core.PhaseToRateConverterBridge(8)
    _, ctx = s.forward(dl(phase), dl(amp))
    for g in ctx.backward(dl(torch.ones(2, 8))):
        assert cap(g).abs().max() < 1e-15


def test_negative_temperature_is_floored():
    n = 4
    b = core.PhaseToRateConverterBridge(n)
    blob = bytearray(b.state_dict())
    r = Reader(blob)
    r.header()
    r.text()
    r.uint()
    at = r.pos
    blob[at : at + 8] = np.array([-3.0]).tobytes()
    b.load_state_dict(bytes(blob))
    assert ptr_temperature(b.state_dict()) == -3.0
    phase, amp = rand(2, n, seed=11), rand(2, n, seed=12, scale=1e-5)
    out = cap(b.forward(dl(phase), dl(amp))[0])
    want = converter_ref(phase, amp, torch.tensor([-3.0]), 0.1, "soft")
    assert torch.allclose(out, want, rtol=1e-12, atol=0)


def test_converter_call_errors_and_recall():
    b = core.PhaseToRateConverterBridge(16)
    cases = [
        ((torch.zeros(4, 8), torch.zeros(4, 8)), "phase expected shape [4, 16], got [4, 8]"),
        ((torch.zeros(4, 16), torch.zeros(4, 15)), "amplitude expected shape [4, 16], got [4, 15]"),
        ((torch.zeros(4, 16), torch.zeros(3, 16)), "amplitude expected shape [4, 16], got [3, 16]"),
        ((torch.zeros(16), torch.zeros(4, 16)), "expected a 2-D tensor, got shape [16]"),
        ((torch.zeros(4, 16), torch.zeros(4, 16, 1)), "expected a 2-D tensor, got shape [4, 16, 1]"),
    ]
    for (p, a), message in cases:
        with pytest.raises(ValueError) as e:
            b.forward(dl(p), dl(a))
        assert str(e.value) == message
    with pytest.raises(ValueError, match="dtype"):
        b.forward(torch.zeros(2, 16, dtype=torch.float32), dl(torch.zeros(2, 16)))
    phase, amp = rand(2, 16, seed=13), rand(2, 16, seed=14)
    _, ctx = b.forward(dl(phase), dl(amp))
    g = rand(2, 16, seed=15)
    first = [cap(x) for x in ctx.backward(dl(g))]
    assert all(torch.equal(x, y) for x, y in zip(first, (cap(z) for z in ctx.backward(grad_output=dl(g)))))
    with pytest.raises(ValueError, match=r"^grad_output shape \[16, 2\] does not match the forward output shape \[2, 16\]$"):
        ctx.backward(dl(torch.zeros(16, 2)))


# ---------------------------------------------------------------- converter: checkpoints


def test_converter_checkpoints():
    hard = core.PhaseToRateConverterBridge(4, mode="hard", sparsity=0.5, initial_temperature=0.25)
    blob = hard.state_dict()
    assert ptr_temperature(blob) == 0.25 and blob[-3:] == bytes(3)
    soft = core.PhaseToRateConverterBridge(32)
    phase, amp = rand(2, 32, seed=16), rand(2, 32, seed=17)
    before_out, ctx = soft.forward(dl(phase), dl(amp))
    before_grads = [cap(g) for g in ctx.backward(dl(torch.ones(2, 32) * rand(2, 32, seed=18)))]
    soft.load_state_dict(blob)
    assert (soft.mode, soft.n_oscillators, soft.sparsity) == ("soft", 32, 0.1)
    assert ptr_temperature(soft.state_dict()) == 0.25
    want = converter_ref(phase, amp, torch.tensor([0.25]), 0.1, "soft")
    assert torch.allclose(cap(soft.forward(dl(phase), dl(amp))[0]), want, rtol=1e-13, atol=1e-15)
    again = [cap(g) for g in ctx.backward(dl(torch.ones(2, 32) * rand(2, 32, seed=18)))]
    assert all(torch.equal(x, y) for x, y in zip(before_grads, again))  # the context keeps temperature 1
    # A temperature of shape [2], truncated bytes and other refusals leave the bridge as it was.
    r = Reader(blob)
    r.header()
    ident = r.text()
    two = (blob[:HEADER_SIZE] + bytes([len(ident)]) + ident.encode() + bytes([16]) + np.array([1.0, 2.0]).tobytes()
           + bytes([1, 2, 0]) + bytes(3))
    current = soft.state_dict()
    for bad, message in [(two, "temperature expected shape [1], got [2]"), (blob[:-10], MALFORMED),
                         (blob[:HEADER_SIZE], MALFORMED), (b"", MALFORMED)]:
        with pytest.raises(ValueError) as e:
            soft.load_state_dict(bad)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="bytes"):
        soft.load_state_dict(bytearray(blob))
    assert soft.state_dict() == current
    soft.load_state_dict(blob[:-3])  # trailing markers may be missing
    assert soft.state_dict() == current


# ---------------------------------------------------------------- dense autoencoder


@pytest.mark.parametrize("sizes, counter, key", [((6, 3, 5, 4), 0, 0), ((7, 2, 4, 3), 5, 9), ((3, 1, 1, 1), 1 << 40, 3)])
def test_dense_seeded_weights_in_draw_order(sizes, counter, key):
    n_in, n_b, hidden, n_c = sizes
    b = core.DenseAutoencoderBridge(n_in, n_b, hidden, n_c, counter, key)
    assert (b.n_input, b.n_bottleneck, b.n_classes) == (n_in, n_b, n_c)
    layers = dense_walk(b.state_dict())
    check_seeded(layers, [(n_in, hidden), (hidden, n_b), (n_b, hidden), (hidden, n_in), (n_b, n_c)], counter, key)


def test_dense_defaults_and_refusals():
    layers = dense_walk(core.DenseAutoencoderBridge(784, 32).state_dict())
    assert [w.shape for w, _ in layers] == [(784, 256), (256, 32), (32, 256), (256, 784), (32, 10)]
    assert np.abs(layers[0][0]).max() < math.sqrt(6 / 1040) and np.abs(layers[4][0]).max() < math.sqrt(6 / 42)
    for args, name in [((784, 0), "n_bottleneck"), ((0, 0), "n_input"), ((0, 1, 1, 0), "n_input"),
                       ((3, 2, 0, 0), "hidden"), ((3, 2, 1, 0), "n_classes")]:
        with pytest.raises(ValueError) as e:
            core.DenseAutoencoderBridge(*args)
        assert str(e.value) == f"{name} requires at least one oscillator, got 0"
    with pytest.raises(TypeError, match="n_bottleneck"):
        core.DenseAutoencoderBridge(3)
    with pytest.raises(OverflowError):
        core.DenseAutoencoderBridge(3, 2, seed_key=-1)
    for args in [(1 << 40, 1 << 40), (1 << 62, 4, 4), (2, 2, 1 << 63, 2)]:
        with pytest.raises(MemoryError):
            core.DenseAutoencoderBridge(*args)


def dense_small(**kw):
    args = dict(n_input=6, n_bottleneck=3, hidden=5, n_classes=4, seed_counter=2, seed_key=7)
    args.update(kw)
    return core.DenseAutoencoderBridge(**args)


@pytest.mark.parametrize("which", ["both", "recon", "code"])
def test_dense_matches_torch_for_cotangents(which):
    b = dense_small()
    w = torch_weights(dense_walk(b.state_dict()))
    x = rand(5, 6, seed=20, scale=2.0, shift=-1.0)
    g_recon = rand(5, 6, seed=21, shift=-0.5) * (which != "code")
    g_code = rand(5, 3, seed=22, shift=-0.5) * (which != "recon")
    xb = x.clone().requires_grad_()
    recon, code = AutoencoderFn.apply(b, xb)
    (gb,) = torch.autograd.grad((recon, code), xb, (g_recon, g_code))
    xr = x.clone().requires_grad_()
    r_recon, r_code, _ = dense_ref(xr, w)
    (gr,) = torch.autograd.grad((r_recon, r_code), xr, (g_recon, g_code))
    assert torch.allclose(recon, r_recon, rtol=1e-13, atol=1e-14) and torch.allclose(code, r_code, rtol=1e-13, atol=1e-14)
    assert (code >= 0).all()
    assert torch.allclose(gb, gr, rtol=1e-12, atol=1e-14)


def test_dense_classify_and_gradcheck():
    b = dense_small()
    w = torch_weights(dense_walk(b.state_dict()))
    x = rand(5, 6, seed=23, scale=2.0, shift=-1.0)
    out, ctx = b.classify(dl(x))
    out = cap(out)
    assert torch.allclose(out, dense_ref(x, w)[2], rtol=1e-13, atol=1e-14)
    assert torch.allclose(out.exp().sum(1), torch.ones(5), atol=1e-14)
    assert cap(ctx.backward(dl(out.exp()))).abs().max() < 1e-14
    onehot = torch.zeros(5, 4)
    onehot[:, 2] = 1
    xr = x.clone().requires_grad_()
    (want,) = torch.autograd.grad(dense_ref(xr, w)[2][:, 2].sum(), xr)
    assert torch.allclose(cap(ctx.backward(dl(onehot))), want, rtol=1e-12, atol=1e-14)
    xg = rand(2, 6, seed=24, scale=2.0, shift=-1.0).requires_grad_()
    assert torch.autograd.gradcheck(lambda x: AutoencoderFn.apply(b, x), (xg,))
    assert torch.autograd.gradcheck(lambda x: ClassifyFn.apply(b, x), (xg,))


def test_dense_load_torch_weights_from_linear_layers():
    torch.manual_seed(0)
    enc = [torch.nn.Linear(6, 5), torch.nn.Linear(5, 3)]
    dec = [torch.nn.Linear(3, 5), torch.nn.Linear(5, 6)]
    cls = torch.nn.Linear(3, 4)
    weights = []
    for layer in enc + dec + [cls]:
        weights += [layer.weight.detach(), layer.bias.detach()]
    b = dense_small()
    b.load_torch_weights(weights)
    x = rand(4, 6, seed=25)
    code = torch.relu(enc[1](torch.relu(enc[0](x))))
    recon = dec[1](torch.relu(dec[0](code)))
    got_recon, got_code, _ = b.forward(dl(x))
    assert torch.allclose(cap(got_recon), recon.detach(), rtol=1e-13, atol=1e-14)
    assert torch.allclose(cap(got_code), code.detach(), rtol=1e-13, atol=1e-14)
    assert torch.allclose(cap(b.classify(dl(x))[0]), torch.log_softmax(cls(code), 1).detach(), rtol=1e-13, atol=1e-14)
    layers = dense_walk(b.state_dict())
    assert all(np.array_equal(lw, w.t().numpy()) and np.array_equal(lb, bb.numpy())
               for (lw, lb), w, bb in zip(layers, weights[0::2], weights[1::2]))


def test_dense_load_torch_weights_refusals_change_nothing():
    b = dense_small()
    x = rand(2, 6, seed=26)
    before, blob = cap(b.forward(dl(x))[0]), b.state_dict()
    w = torch_weights(dense_walk(blob))
    expected = [[5, 6], [3, 5], [5, 3], [6, 5], [4, 3]]
    cases = [(w[:9], "expected 10 weight tensors, got 9"), (w + w[:1], "expected 10 weight tensors, got 11")]
    for l, name in enumerate(DENSE_NAMES):
        bad = list(w)
        bad[2 * l] = compact(w[2 * l].t())
        got = list(reversed(expected[l]))
        cases.append((bad, f"{name} expected shape {expected[l]}, got {got}"))
        bad = list(w)
        bad[2 * l + 1] = torch.zeros(expected[l][0] + 1)
        cases.append((bad, f"{name} expected shape [{expected[l][0]}], got [{expected[l][0] + 1}]"))
    both = list(w)
    both[9] = torch.zeros(1, 4)  # an import failure comes before any shape check
    both[0] = torch.zeros(1, 1)
    cases.append((both, "expected a 1-D tensor, got shape [1, 4]"))
    for weights, message in cases:
        with pytest.raises(ValueError) as e:
            b.load_torch_weights(weights)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="weights"):
        b.load_torch_weights("abcdefghij")
    assert torch.equal(cap(b.forward(dl(x))[0]), before) and b.state_dict() == blob


# ---------------------------------------------------------------- phase-to-rate autoencoder


@pytest.mark.parametrize("sizes, counter, key", [((6, 3, 5, 4), 0, 0), ((5, 4, 2, 3), 3, 11)])
def test_ptr_seeded_weights_in_draw_order(sizes, counter, key):
    n_in, n_osc, hidden, n_c = sizes
    b = core.PhaseToRateAutoencoderBridge(n_in, n_osc, hidden, n_c, 0.5, "hard", counter, key)
    assert (b.n_input, b.n_oscillators, b.n_classes) == (n_in, n_osc, n_c)
    layers, temperature, _ = ptr_walk(b.state_dict())
    dims = [(n_in, hidden), (hidden, n_osc), (n_in, hidden), (hidden, n_osc), (n_osc, hidden), (hidden, n_in),
            (n_osc, n_c)]
    check_seeded(layers, dims, counter, key)
    assert temperature.tolist() == [1.0]


def test_ptr_defaults_and_refusals():
    layers, t, _ = ptr_walk(core.PhaseToRateAutoencoderBridge(784, 64).state_dict())
    assert [w.shape for w, _ in layers][::3] == [(784, 256), (256, 64), (64, 10)] and layers[5][0].shape == (256, 784)
    assert t.tolist() == [1.0]
    cases = [
        ((0, 0), dict(mode="Soft"), MODE_ERROR),
        ((0, 4), dict(mode="soft "), MODE_ERROR),
        ((0, 0, 1, 0), {}, "n_input requires at least one oscillator, got 0"),
        ((3, 0, 0), {}, "n_oscillators requires at least one oscillator, got 0"),
        ((3, 2, 0, 0), dict(sparsity=float("nan")), "hidden requires at least one oscillator, got 0"),
        ((3, 2, 1, 0), {}, "n_classes requires at least one oscillator, got 0"),
        ((3, 2), dict(sparsity=float("inf")), "non-finite parameter `sparsity`: inf"),
        ((3, 2), dict(sparsity=-0.1), "sparsity must be finite and in [0, 1], got -0.1"),
        ((3, 2), dict(sparsity=1.0000001), "sparsity must be finite and in [0, 1], got 1.0000001"),
    ]
    for args, kw, message in cases:
        with pytest.raises(ValueError) as e:
            core.PhaseToRateAutoencoderBridge(*args, **kw)
        assert str(e.value) == message
    for s in (0.0, 1.0, 0):
        core.PhaseToRateAutoencoderBridge(3, 2, 2, 2, sparsity=s)
    with pytest.raises(TypeError, match="mode"):
        core.PhaseToRateAutoencoderBridge(3, 2, mode=None)
    with pytest.raises(OverflowError):
        core.PhaseToRateAutoencoderBridge(3, -2)
    with pytest.raises(MemoryError):
        core.PhaseToRateAutoencoderBridge(1 << 40, 1 << 40)


def ptr_small(**kw):
    args = dict(n_input=6, n_oscillators=4, hidden=5, n_classes=3, sparsity=0.5, mode="soft", seed_counter=1,
                seed_key=4)
    args.update(kw)
    return core.PhaseToRateAutoencoderBridge(**args)


@pytest.mark.parametrize("mode, which", [("soft", "both"), ("hard", "both"), ("annealed", "both"),
                                         ("soft", "recon"), ("soft", "rates"), ("hard", "rates")])
def test_ptr_matches_torch_for_cotangents(mode, which):
    b = ptr_small(mode=mode)
    layers, t, _ = ptr_walk(b.state_dict())
    w = torch_weights(layers, t)
    x = rand(5, 6, seed=30, scale=2.0, shift=-1.0)
    g_recon = rand(5, 6, seed=31, shift=-0.5) * (which != "rates")
    g_rates = rand(5, 4, seed=32, shift=-0.5) * (which != "recon")
    xb = x.clone().requires_grad_()
    recon, rates = AutoencoderFn.apply(b, xb)
    (gb,) = torch.autograd.grad((recon, rates), xb, (g_recon, g_rates))
    xr = x.clone().requires_grad_()
    r_recon, r_rates, _ = ptr_ref(xr, w, 0.5, mode)
    (gr,) = torch.autograd.grad((r_recon, r_rates), xr, (g_recon, g_rates))
    assert torch.allclose(recon, r_recon, rtol=1e-12, atol=1e-14)
    assert torch.allclose(rates, r_rates, rtol=1e-12, atol=1e-14)
    assert torch.allclose(gb, gr, rtol=1e-10, atol=1e-13)


def test_ptr_classify_and_sum_of_terms():
    b = ptr_small(mode="annealed")
    layers, t, _ = ptr_walk(b.state_dict())
    w = torch_weights(layers, t)
    x = rand(4, 6, seed=33)
    out, ctx = b.classify(dl(x))
    out = cap(out)
    assert torch.allclose(out, ptr_ref(x, w, 0.5, "annealed")[2], rtol=1e-12, atol=1e-14)
    assert torch.allclose(out.exp().sum(1), torch.ones(4), atol=1e-14)
    onehot = torch.zeros(4, 3)
    onehot[:, 1] = 1
    xr = x.clone().requires_grad_()
    (want,) = torch.autograd.grad(ptr_ref(xr, w, 0.5, "annealed")[2][:, 1].sum(), xr)
    assert torch.allclose(cap(ctx.backward(dl(onehot))), want, rtol=1e-10, atol=1e-13)
    recon, rates, fctx = b.forward(dl(x))
    gr, gc = rand(4, 6, seed=34), rand(4, 4, seed=35)
    both = cap(fctx.backward(dl(gr), dl(gc)))
    parts = cap(fctx.backward(dl(gr), dl(torch.zeros(4, 4)))) + cap(fctx.backward(dl(torch.zeros(4, 6)), dl(gc)))
    assert torch.allclose(both, parts, rtol=1e-12, atol=1e-15)
    assert torch.equal(both, cap(fctx.backward(grad_recon=dl(gr), grad_rates=dl(gc))))
    assert torch.equal(cap(fctx.backward(dl(torch.zeros(4, 6)), dl(torch.zeros(4, 4)))), torch.zeros(4, 6))
    for bad, message in [((torch.zeros(6, 4), gc), "grad_output shape [6, 4] does not match the forward output shape [4, 6]"),
                         ((gr, torch.zeros(4, 4, 1)), "grad_output shape [4, 4, 1] does not match the forward output shape [4, 4]")]:
        with pytest.raises(ValueError) as e:
            fctx.backward(*(dl(t) for t in bad))
        assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        b.forward(dl(torch.zeros(2, 7)))
    assert str(e.value) == "x expected shape [2, 6], got [2, 7]"
    with pytest.raises(ValueError) as e:
        b.classify(dl(torch.zeros(6)))
    assert str(e.value) == "expected a 2-D tensor, got shape [6]"


def test_softplus_overflow_is_guarded():
    b = ptr_small(n_input=1, n_oscillators=2, hidden=1, mode="soft")
    layers, t, _ = ptr_walk(b.state_dict())
    w = torch_weights(layers, t)
    for i in range(8):
        w[i] = torch.zeros(w[i].shape)
    w[0][:] = 1.0  # encoder_phase.0 and encoder_amp.0 pass x through
    w[4][:] = 1.0
    w[6][:] = torch.tensor([[1.0], [0.0]])
    b.load_torch_weights(w)
    x = torch.tensor([[709.79], [5.0]])
    recon, rates, ctx = b.forward(dl(x))
    rates = cap(rates)
    assert torch.isfinite(rates).all()
    assert rates[0].tolist() == pytest.approx([1.0, 0.0])  # the amplitude is 709.79 itself
    g = cap(ctx.backward(dl(torch.zeros(2, 6 - 5)), dl(torch.ones(2, 2))))
    assert torch.isfinite(g).all()
    want = converter_ref(torch.zeros(1, 2), torch.nn.functional.softplus(torch.tensor([[5.0, 0.0]])),
                         torch.tensor([1.0]), 0.5, "soft")
    assert torch.allclose(rates[1:], want, rtol=1e-14, atol=0)


def test_ptr_load_torch_weights_from_linear_layers():
    torch.manual_seed(1)
    shapes = [(6, 5), (5, 4), (6, 5), (5, 4), (4, 5), (5, 6), (4, 3)]
    mods = [torch.nn.Linear(i, o) for i, o in shapes]
    weights = []
    for m in mods:
        weights += [m.weight.detach(), m.bias.detach()]
    weights.append(torch.tensor([0.75]))
    b = ptr_small(mode="annealed", sparsity=0.25)
    b.load_torch_weights(weights)
    assert (b.n_input, b.n_oscillators, b.n_classes) == (6, 4, 3)
    x = rand(3, 6, seed=36)
    recon, rates, _ = ptr_ref(x, weights, 0.25, "annealed")
    got = b.forward(dl(x))
    assert torch.allclose(cap(got[0]), recon, rtol=1e-12, atol=1e-14)
    assert torch.allclose(cap(got[1]), rates, rtol=1e-12, atol=1e-14)
    layers, t, _ = ptr_walk(b.state_dict())
    assert t.tolist() == [0.75]
    assert all(np.array_equal(lw, w.t().numpy()) and np.array_equal(lb, bb.numpy())
               for (lw, lb), w, bb in zip(layers, weights[0:14:2], weights[1:14:2]))


def test_ptr_fifteen_checks_in_order_change_nothing():
    b = ptr_small()
    x = rand(2, 6, seed=37)
    before, blob = cap(b.forward(dl(x))[0]), b.state_dict()
    layers, t, _ = ptr_walk(blob)
    w = torch_weights(layers, t)
    expected = [[5, 6], [4, 5], [5, 6], [4, 5], [5, 4], [6, 5], [3, 4]]
    cases = [(w[:14], "expected 15 weight tensors, got 14"), (w + w[:1], "expected 15 weight tensors, got 16")]
    for l, name in enumerate(PTR_NAMES):
        bad = list(w)
        bad[2 * l] = compact(w[2 * l].t())
        cases.append((bad, f"{name} expected shape {expected[l]}, got {list(reversed(expected[l]))}"))
        bad = list(w)
        bad[2 * l + 1] = torch.zeros(expected[l][0] + 2)
        bad[14] = torch.zeros(2)  # the temperature is checked after every layer
        cases.append((bad, f"{name} expected shape [{expected[l][0]}], got [{expected[l][0] + 2}]"))
    two = list(w)
    two[14] = torch.ones(2)
    cases.append((two, "temperature expected shape [1], got [2]"))
    first = list(w)
    first[14] = torch.ones(1, 1)  # the temperature is imported first
    first[0] = torch.zeros(3)
    cases.append((first, "expected a 1-D tensor, got shape [1, 1]"))
    rank = list(w)
    rank[3] = torch.zeros(4, 1)
    cases.append((rank, "expected a 1-D tensor, got shape [4, 1]"))
    for weights, message in cases:
        with pytest.raises(ValueError) as e:
            b.load_torch_weights(weights)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="weights"):
        b.load_torch_weights("a" * 15)
    assert torch.equal(cap(b.forward(dl(x))[0]), before) and b.state_dict() == blob
    zero = list(w)
    zero[14] = torch.tensor([-2.0])  # any temperature value is taken
    b.load_torch_weights(zero)
    assert ptr_walk(b.state_dict())[1].tolist() == [-2.0]


# ---------------------------------------------------------------- autoencoder checkpoints


def splice(blob, start, end, new):
    return blob[:start] + new + blob[end:]


def bias_spans(blob, count):
    """(tag offset, end offset) of each layer's optional bias."""
    r = Reader(blob)
    r.header()
    out = []
    for _ in range(count):
        r.param()
        at = r.pos
        if r.option():
            r.param()
        out.append((at, r.pos))
    return out


def with_bias(blob, span, values):
    r = Reader(blob, span[0] + 1)
    ident = r.text()
    new = b"\x01" + bytes([len(ident)]) + ident.encode() + bytes([8 * len(values)]) + np.array(values, "<f8").tobytes()
    return splice(blob, span[0], span[1], new + bytes([1, len(values), 0]))


@pytest.mark.parametrize("kind", ["dense", "ptr"])
def test_checkpoint_round_trip_and_mode_kept(kind):
    if kind == "dense":
        a, b = dense_small(), dense_small(seed_counter=50)
    else:
        a, b = ptr_small(mode="hard"), ptr_small(mode="soft", sparsity=0.75, seed_counter=50)
    blob = a.state_dict()
    assert blob[-4:] == bytes(4)
    x = rand(3, 6, seed=40)
    assert not torch.equal(cap(a.forward(dl(x))[0]), cap(b.forward(dl(x))[0]))
    a.load_state_dict(blob)
    assert a.state_dict() == blob
    b.load_state_dict(blob)
    assert b.state_dict() == blob
    if kind == "dense":
        assert torch.equal(cap(a.forward(dl(x))[1]), cap(b.forward(dl(x))[1]))
    else:  # the receiver keeps its own mode and sparsity
        layers, t, _ = ptr_walk(blob)
        w = torch_weights(layers, t)
        assert torch.allclose(cap(b.forward(dl(x))[1]), ptr_ref(x, w, 0.75, "soft")[1], rtol=1e-12, atol=1e-14)
        assert torch.allclose(cap(a.forward(dl(x))[1]), ptr_ref(x, w, 0.5, "hard")[1], rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("kind", ["dense", "ptr"])
def test_bad_checkpoints_refused_and_contexts_keep_their_model(kind):
    make = dense_small if kind == "dense" else ptr_small
    names = DENSE_NAMES if kind == "dense" else PTR_NAMES
    count = len(names)
    b = make()
    x = rand(2, 6, seed=41)
    out_before, blob = cap(b.forward(dl(x))[0]), b.state_dict()
    recon, code, ctx = b.forward(dl(x))
    g1, g2 = torch.ones(2, 6), torch.ones(2, cap(code).shape[1])
    grad_before = cap(ctx.backward(dl(g1), dl(g2)))
    good = make(seed_counter=5).state_dict()
    spans = bias_spans(good, count)
    outs = [5, 3, 5, 6, 4] if kind == "dense" else [5, 4, 5, 4, 5, 6, 3]
    if kind == "dense":
        other = [(dense_small(hidden=7).state_dict(), "encoder.0 expected shape [5, 6], got [7, 6]"),
                 (dense_small(n_bottleneck=2).state_dict(), "encoder.1 expected shape [3, 5], got [2, 5]"),
                 (dense_small(n_classes=2).state_dict(), "classifier expected shape [4, 3], got [2, 3]"),
                 (dense_small(n_input=5).state_dict(), "encoder.0 expected shape [5, 6], got [5, 5]")]
    else:
        other = [(ptr_small(hidden=7).state_dict(), "encoder_phase.0 expected shape [5, 6], got [7, 6]"),
                 (ptr_small(n_classes=2).state_dict(), "classifier expected shape [3, 4], got [2, 4]"),
                 (ptr_small(n_oscillators=3).state_dict(), "encoder_phase.1 expected shape [4, 5], got [3, 5]")]
        _, _, t_at = ptr_walk(good)
        r = Reader(good, t_at)
        ident = r.text()
        t_end = r.pos
        r.raw(); r.uint(); r.uint(); r.uint()
        two = splice(good, t_end, r.pos, bytes([16]) + np.array([1.0, 2.0]).tobytes() + bytes([1, 2, 0]))
        other.append((two, "temperature expected shape [1], got [2]"))
        # the temperature is checked after the weights, the biases after the temperature
        both = with_bias(two, bias_spans(two, count)[0], [0.0] * 9)
        other.append((both, "temperature expected shape [1], got [2]"))
    cases = list(other)
    for l, name in enumerate(names):
        cases.append((with_bias(good, spans[l], [100.0]), f"{name} expected shape [{outs[l]}], got [1]"))
        cases.append((splice(good, spans[l][0], spans[l][1], b"\x00"), f"{name} expected shape [{outs[l]}], got []"))
    late = with_bias(good, spans[-1], [1.0] * (outs[-1] + 1))
    cases.append((with_bias(late, bias_spans(late, count)[1], [1.0]), f"{names[1]} expected shape [{outs[1]}], got [1]"))
    cases += [(good[:-40], MALFORMED), (good[: HEADER_SIZE + 3], MALFORMED), (b"", MALFORMED),
              (splice(good, spans[0][0], spans[0][0] + 1, b"\x02"), MALFORMED)]
    for bad, message in cases:
        with pytest.raises(ValueError) as e:
            b.load_state_dict(bad)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="bytes"):
        b.load_state_dict(bytearray(good))
    assert b.state_dict() == blob and torch.equal(cap(b.forward(dl(x))[0]), out_before)
    b.load_state_dict(good)
    assert b.state_dict() == good
    assert torch.equal(cap(ctx.backward(dl(g1), dl(g2))), grad_before)
    b.load_state_dict(good[:-2])  # trailing markers may be missing


# ---------------------------------------------------------------- threads and borrows


@pytest.mark.parametrize("kind", ["converter", "dense", "ptr"])
def test_thread_binding_and_borrows(kind):
    if kind == "converter":
        b = core.PhaseToRateConverterBridge(3)
        _, ctx = b.forward(dl(torch.ones(1, 3)), dl(torch.ones(1, 3)))
        uses = [lambda: b.mode, lambda: ctx.backward(dl(torch.ones(1, 3)))]
        names = ["PhaseToRateConverterBridge", "PhaseToRateConverterCtx"]
    else:
        b = dense_small() if kind == "dense" else ptr_small()
        _, ctx = b.classify(dl(torch.ones(1, 6)))
        uses = [lambda: b.n_input, lambda: ctx.backward(dl(torch.ones(1, 4 if kind == "dense" else 3)))]
        names = [type(b).__name__, type(ctx).__name__]
    caught = []

    def use():
        for f in uses:
            try:
                f()
            except BaseException as e:
                caught.append(e)

    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert len(caught) == 2 and all(type(e).__name__ == "PanicException" for e in caught)
    assert all(f"{n} is unsendable" in str(e) for n, e in zip(names, caught))
    blob = b.state_dict()

    class Sneaky:
        def __init__(self, shape):
            self.shape = shape

        def __dlpack__(self, *args, **kw):
            b.load_state_dict(blob)
            return torch.zeros(*self.shape).__dlpack__()

    with pytest.raises(RuntimeError, match="borrowed"):
        if kind == "converter":
            b.forward(Sneaky((1, 3)), dl(torch.ones(1, 3)))
        else:
            b.forward(Sneaky((1, 6)))
    b.load_state_dict(blob)
