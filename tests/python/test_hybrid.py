"""Hybrid classifier bridge: against a plain-PyTorch model whose weights are read from the bridge's
checkpoint bytes (which checks the layout too), gradcheck, the PCG64 oracle for seeded weights,
configuration refusals, checkpoint loads and the object rules."""
import inspect
import math
import struct

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import velk._velk_core as core
from attention_ref import reference as attention_reference
from bands_ref import NAMES as BAND_NAMES
from bands_ref import oracle_params, scaled_uniform, torch_band_step
from pcg_oracle import pcg64
from record_reader import HEADER_SIZE, Reader
from train_layers_ref import TWO_PI, cap, dl
from other_thread import errors_on_another_thread

torch.set_default_dtype(torch.float64)
ATTN = ("w_q", "w_k", "w_v", "w_o", "phase_proj")


def read_model(blob):
    """Every tensor of a checkpoint, by name, and the byte offsets of each attention alpha's values."""
    r = Reader(blob, HEADER_SIZE)
    m = {"alpha_at": []}

    def lin():
        (_, w), b = r.linear()
        assert b is not None
        return torch.tensor(w), torch.tensor(b[1])

    def norm():
        g, b = r.param()[1], r.param()[1]
        r.constant()
        return torch.tensor(g), torch.tensor(b)

    m["input_proj"], m["phase_init"] = lin(), lin()
    m["band"] = [torch.tensor(r.param()[1]) for _ in BAND_NAMES]
    for _ in range(3):
        r.constant()
    m["attention"] = []
    for _ in range(r.uint()):
        w = {name: lin() for name in ATTN}
        r.text()
        raw = r.raw()
        m["alpha_at"].append((r.pos - len(raw), len(raw)))
        alpha = np.frombuffer(raw, dtype="<f8")
        assert r.uint() == 1 and r.uint() == len(alpha) and r.uint() == 0
        for _ in range(4):
            r.constant()
        m["attention"].append((w, torch.tensor(alpha.copy())))
    m["ffn"] = [(lin(), lin()) for _ in range(r.uint())]
    m["attention_norms"] = [norm() for _ in range(r.uint())]
    m["ffn_norms"] = [norm() for _ in range(r.uint())]
    m["final_norm"] = norm()
    m["classifier"] = (lin(), lin())
    for _ in range(8):
        r.constant()
    assert r.at_end()
    return m


def with_alphas(blob, alphas):
    """The checkpoint with every attention module's alpha replaced (same lengths)."""
    out = bytearray(blob)
    for (pos, n), values in zip(read_model(blob)["alpha_at"], alphas):
        assert n == 8 * len(values)
        out[pos : pos + n] = struct.pack(f"<{len(values)}d", *values)
    return bytes(out)


def torch_hybrid(x, m, sizes, n_heads, n_steps):
    """The classifier in plain PyTorch, in the order its description gives."""
    B = x.shape[0]
    T = sum(sizes)
    D = m["input_proj"][0].shape[1] // T
    tokens = (x @ m["input_proj"][0] + m["input_proj"][1]).reshape(B, T, D)
    q = (x @ m["phase_init"][0] + m["phase_init"][1]).reshape(B, T, n_heads)
    q = q - (q.detach() - torch.fmod(torch.fmod(q.detach(), TWO_PI) + TWO_PI, TWO_PI))  # wrap, gradient 1
    phase = q.mean(dim=2)
    amp = torch.ones(B, T)
    band = [t.t() if name in ("w_pac_dt", "w_pac_tg") else t for t, name in zip(m["band"], BAND_NAMES)]

    def norm(t, gb):
        c = t - t.mean(-1, keepdim=True)
        var = (c * c).sum(-1, keepdim=True) / t.shape[-1]
        return c / torch.sqrt(var + 1e-5) * gb[0] + gb[1]

    for layer, (w, alpha) in enumerate(m["attention"]):
        for _ in range(n_steps):
            phase, amp = torch_band_step(phase, amp, band, sizes, 0.01)
        heads = phase.unsqueeze(2).repeat(1, 1, n_heads)
        tokens = tokens + attention_reference(norm(tokens, m["attention_norms"][layer]), w, alpha, n_heads, heads)
        (w0, b0), (w1, b1) = m["ffn"][layer]
        f = norm(tokens, m["ffn_norms"][layer]) @ w0 + b0
        f = f * 0.5 * (1 + torch.erf(f / math.sqrt(2)))
        tokens = tokens + (f @ w1 + b1)
    z = norm(tokens.mean(dim=1), m["final_norm"])
    (c0, d0), (c1, d1) = m["classifier"]
    logits = torch.relu(z @ c0 + d0) @ c1 + d1
    return torch.log_softmax(torch.clamp(logits, -50, 50), dim=-1)


class HybridFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        out, c = bridge.forward(dl(x))
        ctx.bctx = c
        return cap(out)

    @staticmethod
    def backward(ctx, g):
        return None, cap(ctx.bctx.backward(dl(g)))


def run(bridge, x):
    return cap(bridge.forward(dl(x))[0])


def rand(*shape, seed=0, scale=1.0):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed)) * scale


SMALL = dict(d_model=8, n_heads=2, n_layers=2, n_delta=2, n_theta=3, n_gamma=4, n_discrete_steps=3)


@pytest.mark.parametrize("alphas", [None, [[0.9, -1.7], [2.2, 0.4]]])
def test_matches_plain_pytorch_values_and_input_gradient(alphas):
    bridge = core.HybridDERIroV2Bridge(6, 5, seed_counter=3, **SMALL)
    if alphas:
        bridge.load_state_dict(with_alphas(bridge.state_dict(), alphas))
    m = read_model(bridge.state_dict())
    if alphas:
        assert [a.tolist() for _, a in m["attention"]] == alphas
    x = rand(7, 6, seed=1, scale=2.0).requires_grad_()
    got = HybridFn.apply(bridge, x)
    want = torch_hybrid(x, m, (2, 3, 4), 2, 3)
    torch.testing.assert_close(got, want, rtol=1e-9, atol=1e-10)
    torch.testing.assert_close(torch.logsumexp(got, 1), torch.zeros(7), rtol=0, atol=1e-12)
    g = rand(7, 5, seed=2)
    (gx,) = torch.autograd.grad(got, x, g)
    (wx,) = torch.autograd.grad(want, x, g)
    torch.testing.assert_close(gx, wx, rtol=1e-8, atol=1e-10)


def test_phases_reach_the_output_only_through_alpha():
    a = core.HybridDERIroV2Bridge(6, 4, seed_counter=5, **SMALL)
    b = core.HybridDERIroV2Bridge(6, 4, seed_counter=5, **{**SMALL, "n_discrete_steps": 7})
    c = core.HybridDERIroV2Bridge(6, 4, seed_counter=5, coupling_strength=1.0, pac_depth=-3.0, **SMALL)
    x = rand(3, 6, seed=4)
    assert torch.equal(run(a, x), run(b, x)) and torch.equal(run(a, x), run(c, x))
    blob = with_alphas(a.state_dict(), [[1.0, 1.0], [1.0, 1.0]])
    a.load_state_dict(blob)
    b.load_state_dict(blob)  # identical tensors, other step count
    assert not torch.equal(run(a, x), run(b, x))


def test_gradcheck_tiny():
    bridge = core.HybridDERIroV2Bridge(3, 2, d_model=4, n_heads=2, n_layers=1, n_delta=1, n_theta=2, n_gamma=2,
                                       n_discrete_steps=2, seed_counter=9)
    bridge.load_state_dict(with_alphas(bridge.state_dict(), [[1.3, -0.6]]))
    x = rand(2, 3, seed=3).requires_grad_()
    assert torch.autograd.gradcheck(lambda t: HybridFn.apply(bridge, t), (x,))


@pytest.mark.parametrize("counter,key", [(0, 0), (17, 5)])
def test_seeded_weights_match_pcg_oracle(counter, key):
    n_in, n_cls, D, H, L, sizes = 5, 3, 8, 2, 2, (2, 3, 4)
    T = sum(sizes)
    bridge = core.HybridDERIroV2Bridge(n_in, n_cls, d_model=D, n_heads=H, n_layers=L, n_delta=2, n_theta=3,
                                       n_gamma=4, coupling_strength=1.5, pac_depth=0.2, seed_counter=counter,
                                       seed_key=key)
    m = read_model(bridge.state_dict())
    bg = pcg64(counter, key)

    def linear(n_i, n_o):
        bound = math.sqrt(6.0 / (n_i + n_o))
        return scaled_uniform(bg, n_i * n_o, -bound, bound).reshape(n_i, n_o), scaled_uniform(bg, n_o, -bound, bound)

    def same(got, want):
        assert np.array_equal(got[0].numpy(), want[0]) and np.array_equal(got[1].numpy(), want[1])

    same(m["input_proj"], linear(n_in, T * D))
    same(m["phase_init"], linear(n_in, T * H))
    band = oracle_params(*sizes, c=1.5, pac=0.2, bg=bg)
    for t, name in zip(m["band"], BAND_NAMES):
        assert np.array_equal(t.numpy(), band[name]), name
    for layer in range(L):
        w, alpha = m["attention"][layer]
        for name, (n_i, n_o) in zip(ATTN, [(D, D)] * 4 + [(D, H)]):
            same(w[name], linear(n_i, n_o))
        assert torch.equal(alpha, torch.zeros(H))
        same(m["ffn"][layer][0], linear(D, 4 * D))
        same(m["ffn"][layer][1], linear(4 * D, D))
        for g, b in (m["attention_norms"][layer], m["ffn_norms"][layer]):
            assert torch.equal(g, torch.ones(D)) and torch.equal(b, torch.zeros(D))
    same(m["classifier"][0], linear(D, D))
    same(m["classifier"][1], linear(D, n_cls))


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (dict(d_model=10), r"^d_model \(10\) must be divisible by n_heads \(4\)$"),
        (dict(n_input=0, n_classes=0), r"^n_input requires at least one oscillator, got 0$"),
        (dict(n_classes=0, n_layers=0), r"^n_classes requires at least one oscillator, got 0$"),
        (dict(n_layers=0, d_model=0), r"^n_layers requires at least one oscillator, got 0$"),
        (dict(d_model=0, n_heads=0), r"^d_model requires at least one oscillator, got 0$"),
        (dict(n_heads=0), r"^n_heads requires at least one oscillator, got 0$"),
        (dict(n_delta=0, n_gamma=0), r"^delta requires at least one oscillator, got 0$"),
        (dict(n_theta=0), r"^theta requires at least one oscillator, got 0$"),
        (dict(n_gamma=0, coupling_strength=math.inf), r"^gamma requires at least one oscillator, got 0$"),
        (dict(coupling_strength=math.inf, pac_depth=math.nan), r"^non-finite parameter `coupling_strength`: inf$"),
        (dict(pac_depth=math.nan), r"^non-finite parameter `pac_depth`: NaN$"),
        (dict(n_discrete_steps=0), r"^n_discrete_steps must be >= 1, got 0$"),
        (dict(dropout=0.1, n_input=0), r"^HybridDERIroV2Bridge requires dropout=0\.0 \(see attention's module docs: "),
        (dict(dropout=math.nan), r"^HybridDERIroV2Bridge requires dropout=0\.0 "),
    ],
)
def test_constructor_refusals(kwargs, message):
    args = {"n_input": 16, "n_classes": 3, **kwargs}
    with pytest.raises(ValueError, match=message):
        core.HybridDERIroV2Bridge(**args)


def test_surface_and_sizes():
    B = core.HybridDERIroV2Bridge
    assert B.__text_signature__ == (
        "(n_input, n_classes, d_model=64, n_heads=4, n_layers=2, n_delta=4, n_theta=8, n_gamma=32, "
        "n_discrete_steps=5, coupling_strength=2.0, pac_depth=0.3, dropout=0.0, seed_counter=0, seed_key=0)"
    )
    assert B.forward.__text_signature__ == "($self, x)"
    assert B.state_dict.__doc__.endswith("Serialize parameters to checkpoint bytes.")
    assert B.load_state_dict.__text_signature__ == "($self, bytes)"
    assert core.HybridDERIroV2Ctx.backward.__text_signature__ == "($self, grad_output)"
    assert (B.n_input.__doc__, B.n_classes.__doc__, B.n_tokens.__doc__) == (
        "Input feature dimension.", "Number of output classes.", "Total oscillator/token count.")
    names = list(core.__all__)
    i = names.index("HybridDERIroV2Bridge")
    assert names[i + 1] == "HybridDERIroV2Ctx" and i > names.index("OscillatoryAttentionCtx")
    b = B(16, 3)
    assert (b.n_input, b.n_classes, b.n_tokens) == (16, 3, 44)
    assert B(16, 3, n_delta=2, n_theta=2, n_gamma=2).n_tokens == 6
    B(4, 2, dropout=-0.0, pac_depth=-5.0, **SMALL)
    m = read_model(b.state_dict())
    assert tuple(m["input_proj"][0].shape) == (16, 2816) and tuple(m["phase_init"][0].shape) == (16, 176)
    assert tuple(m["ffn"][0][0][0].shape) == (64, 256)
    with pytest.raises(TypeError):
        core.HybridDERIroV2Ctx()
    with pytest.raises(MemoryError):
        B(1 << 40, 3)
    with pytest.raises(MemoryError):
        B(4, 3, n_delta=2**64 - 1)
    with pytest.raises(MemoryError):
        B(2**62, 3, d_model=2**40, n_heads=1)


def test_forward_refusals_and_backward():
    b = core.HybridDERIroV2Bridge(16, 3, **SMALL)
    x = rand(5, 16, seed=1)
    out, ctx = b.forward(dl(x))
    out = cap(out)
    assert out.shape == (5, 3) and (out <= 0).all() and (out >= -100 - math.log(3)).all()
    with pytest.raises(ValueError, match=r"^x expected shape \[16\], got \[12\]$"):
        b.forward(dl(rand(5, 12)))
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor, got shape \[16\]$"):
        b.forward(dl(rand(16)))
    with pytest.raises(ValueError, match=r"^x expected shape \[16\], got \[17\]$"):
        b.forward(dl(rand(5, 17)))
    g = rand(5, 3, seed=2)
    first = cap(ctx.backward(dl(g)))
    assert first.shape == (5, 16)
    b.load_state_dict(with_alphas(core.HybridDERIroV2Bridge(16, 3, seed_counter=8, **SMALL).state_dict(),
                                  [[1.0, 2.0], [3.0, 4.0]]))
    assert torch.equal(cap(ctx.backward(dl(g))), first)
    with pytest.raises(ValueError, match=r"^grad_output shape \[5, 4\] does not match the forward output shape \[5, 3\]$"):
        ctx.backward(dl(rand(5, 4)))


def test_state_dict_round_trip():
    a = core.HybridDERIroV2Bridge(6, 3, seed_counter=1, **SMALL)
    b = core.HybridDERIroV2Bridge(6, 3, seed_counter=2, **SMALL)
    x = rand(4, 6, seed=3)
    assert not torch.equal(run(a, x), run(b, x))
    blob = a.state_dict()
    assert blob[-8:] == b"\x00" * 8
    b.load_state_dict(blob)
    assert b.state_dict() == blob and torch.equal(run(a, x), run(b, x))


def test_load_refusals_leave_the_bridge_unchanged():
    b = core.HybridDERIroV2Bridge(16, 3)
    x = rand(2, 16, seed=1)
    before, out = b.state_dict(), run(b, x)

    def refused(blob, message):
        with pytest.raises(ValueError, match=message):
            b.load_state_dict(blob)
        assert b.state_dict() == before and torch.equal(run(b, x), out)

    prefix = r"^checkpoint shape mismatch: this network is configured for n_input=16, n_classes=3, n_tokens=44 "
    refused(core.HybridDERIroV2Bridge(8, 3).state_dict(),
            prefix + r"\(input_proj\.weight expected shape \[16, 2816\], got \[8, 2816\]\)$")
    refused(core.HybridDERIroV2Bridge(16, 5).state_dict(),
            prefix + r"\(classifier\[1\]\.weight expected shape \[64, 3\], got \[64, 5\]\)$")
    refused(core.HybridDERIroV2Bridge(16, 3, n_layers=3).state_dict(),
            prefix + r"\(attention_layers expected shape \[2\], got \[3\]\)$")
    # Another split of the same token count passes the weight checks and is refused at the band network.
    refused(core.HybridDERIroV2Bridge(16, 3, n_delta=8, n_theta=4).state_dict(),
            prefix + r"\(delta_freq expected shape \[4\], got \[8\]\)$")
    refused(core.HybridDERIroV2Bridge(16, 3, d_model=32, n_heads=2).state_dict(), prefix + r"\(input_proj\.weight ")
    for blob in (b"", before[:500], before[:137], before[:-9]):
        with pytest.raises(ValueError, match=r"^checkpoint deserialization failed: malformed record bytes$"):
            b.load_state_dict(blob)
    with pytest.raises(TypeError, match="bytes"):
        b.load_state_dict("text")
    assert b.state_dict() == before and torch.equal(run(b, x), out)


def test_thread_binding_and_borrow_flag():
    b = core.HybridDERIroV2Bridge(4, 2, **SMALL)
    _, ctx = b.forward(dl(rand(1, 4)))
    caught = errors_on_another_thread(lambda: b.n_tokens, lambda: ctx.backward(dl(torch.zeros(1, 2))))
    assert [type(e).__name__ for e in caught] == ["PanicException"] * 2
    assert "HybridDERIroV2Bridge is unsendable, but sent to another thread" in str(caught[0])

    blob = b.state_dict()

    class Sneaky:
        def __dlpack__(self, *args, **kw):
            b.load_state_dict(blob)  # an exclusive borrow while forward holds a shared one
            return torch.zeros(1, 4).__dlpack__()

    with pytest.raises(RuntimeError, match="borrowed"):
        b.forward(Sneaky())
    b.load_state_dict(blob)  # the borrow was released
