"""Oscillatory attention bridge: against PyTorch's multi-head attention (alpha = 0), a plain-PyTorch
reference (alpha != 0), gradcheck, the PCG64 oracle for seeded weights, checkpoints and refusals."""
import inspect
import math

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import velk._velk_core as core
from pcg_oracle import pcg64, uniform
from record_reader import HEADER_SIZE, Reader
from attention_ref import reference
from train_layers_ref import cap, dl
from other_thread import errors_on_another_thread

torch.set_default_dtype(torch.float64)


def weights(bridge):
    """The module's tensors from its checkpoint bytes: five (weight, bias) pairs and alpha."""
    r = Reader(bridge.state_dict(), HEADER_SIZE)
    lin = {name: r.linear() for name in ("w_q", "w_k", "w_v", "w_o", "phase_proj")}
    _, alpha = r.param()
    for _ in range(4):
        r.constant()
    assert r.at_end()
    return {k: (torch.from_numpy(w[1].copy()), torch.from_numpy(b[1].copy())) for k, (w, b) in lin.items()}, torch.from_numpy(alpha.copy())


class AttentionFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x, phase, mask):
        out, c = bridge.forward(dl(x), None if phase is None else dl(phase), None if mask is None else dl(mask))
        ctx.bctx = c
        ctx.has_phase = phase is not None
        return cap(out)

    @staticmethod
    def backward(ctx, g):
        gx, gp, gm = ctx.bctx.backward(dl(g))
        assert gm is None and (gp is None) == (not ctx.has_phase)
        return None, cap(gx), None if gp is None else cap(gp), None


def run(bridge, x, phase=None, mask=None):
    out, _ = bridge.forward(dl(x), None if phase is None else dl(phase), None if mask is None else dl(mask))
    return cap(out)


def rand(*shape, seed=0, scale=1.0):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(*shape, generator=g) * scale


@pytest.mark.parametrize("B,S,D,H", [(2, 5, 8, 4), (3, 7, 12, 1), (1, 1, 6, 3), (2, 9, 16, 8)])
@pytest.mark.parametrize("causal", [False, True])
def test_zero_alpha_is_torch_multi_head_attention(B, S, D, H, causal):
    bridge = core.OscillatoryAttentionBridge(D, H, seed_counter=B + S)
    w, alpha = weights(bridge)
    assert torch.equal(alpha, torch.zeros(H))
    x = rand(B, S, D, seed=1)
    mask = torch.tril(torch.ones(S, S)) if causal else None
    got = run(bridge, x, rand(B, S, H, seed=2, scale=3.0), mask)
    in_w = torch.cat([w[n][0].t() for n in ("w_q", "w_k", "w_v")])
    in_b = torch.cat([w[n][1] for n in ("w_q", "w_k", "w_v")])
    want, _ = F.multi_head_attention_forward(
        x.transpose(0, 1), x.transpose(0, 1), x.transpose(0, 1), D, H, in_w, in_b, None, None, False, 0.0,
        w["w_o"][0].t(), w["w_o"][1], training=False, need_weights=False,
        attn_mask=torch.triu(torch.ones(S, S, dtype=torch.bool), 1) if causal else None,
    )
    torch.testing.assert_close(got, want.transpose(0, 1), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("with_phase", [False, True])
@pytest.mark.parametrize("masked", [False, True])
def test_nonzero_alpha_matches_reference_values_and_gradients(with_phase, masked):
    B, S, D, H = 3, 6, 12, 3
    bridge = core.OscillatoryAttentionBridge(D, H, seed_counter=7, seed_key=3)
    bridge.set_alpha([0.7, -1.3, 2.5])
    w, alpha = weights(bridge)
    assert alpha.tolist() == [0.7, -1.3, 2.5]
    x = rand(B, S, D, seed=4).requires_grad_()
    phase = rand(B, S, H, seed=5, scale=4.0).requires_grad_() if with_phase else None
    mask = torch.tensor(np.random.default_rng(1).choice([0.0, 1.0, -0.0, 2.5, math.nan], size=(S, S)))
    mask.fill_diagonal_(1.0)
    mask = mask if masked else None
    got = AttentionFn.apply(bridge, x, phase, mask)
    want = reference(x, w, alpha, H, phase, mask)
    torch.testing.assert_close(got, want, rtol=1e-12, atol=1e-12)
    g = rand(B, S, D, seed=6)
    inputs = [x] + ([phase] if with_phase else [])
    got_g = torch.autograd.grad(got, inputs, g)
    want_g = torch.autograd.grad(want, inputs, g)
    for a, b in zip(got_g, want_g):
        torch.testing.assert_close(a, b, rtol=1e-10, atol=1e-11)


def test_gradcheck_through_the_adapter():
    bridge = core.OscillatoryAttentionBridge(6, 2, seed_counter=11)
    bridge.set_alpha([1.5, -0.8])
    x = rand(2, 4, 6, seed=8).requires_grad_()
    phase = rand(2, 4, 2, seed=9, scale=2.0).requires_grad_()
    causal = torch.tril(torch.ones(4, 4))
    assert torch.autograd.gradcheck(lambda a, p: AttentionFn.apply(bridge, a, p, causal), (x, phase))
    assert torch.autograd.gradcheck(lambda a: AttentionFn.apply(bridge, a, None, None), (x,))


def test_phase_symmetries_and_projected_phase():
    B, S, D, H = 2, 5, 8, 4
    bridge = core.OscillatoryAttentionBridge(D, H, seed_counter=2)
    bridge.set_alpha([0.5, 1.0, -2.0, 3.0])
    w, alpha = weights(bridge)
    x = rand(B, S, D, seed=3)
    phase = rand(B, S, H, seed=4, scale=3.0)
    base = run(bridge, x, phase)
    shift = rand(B, 1, H, seed=5, scale=10.0)
    for other in (-phase, phase + shift, phase + 2 * math.pi):
        torch.testing.assert_close(run(bridge, x, other), base, rtol=1e-11, atol=1e-11)
    projected = x @ w["phase_proj"][0] + w["phase_proj"][1]
    torch.testing.assert_close(run(bridge, x), run(bridge, x, projected), rtol=0, atol=1e-14)
    assert not torch.allclose(run(bridge, x, phase), run(bridge, x, phase * 0.3))
    # A mask of ones is no mask; a phase-free bridge with alpha zero ignores the phases entirely.
    assert torch.equal(run(bridge, x, phase, torch.ones(S, S)), base)
    plain = core.OscillatoryAttentionBridge(D, H, seed_counter=2)
    assert torch.equal(run(plain, x, phase), run(plain, x, -phase))


def test_fully_masked_query_row_is_nan():
    bridge = core.OscillatoryAttentionBridge(4, 2)
    mask = torch.ones(3, 3)
    mask[1] = 0.0
    out = run(bridge, rand(2, 3, 4, seed=1), None, mask)
    assert torch.isnan(out[:, 1]).all() and torch.isfinite(out[:, [0, 2]]).all()


@pytest.mark.parametrize("D,H,counter,key", [(8, 4, 0, 0), (6, 3, 5, 9), (4, 1, 2**64 - 1, 7)])
def test_seeded_weights_match_pcg_oracle(D, H, counter, key):
    w, alpha = weights(core.OscillatoryAttentionBridge(D, H, seed_counter=counter, seed_key=key))
    bg = pcg64(counter, key)

    def draw(n_in, n_out):
        bound = math.sqrt(6.0 / (n_in + n_out))
        scale = 2 * bound
        while -bound + scale * (1 - 2**-53) >= bound:
            scale = np.nextafter(scale, 0.0)
        wv = -bound + uniform(bg, n_in * n_out) * scale
        bv = -bound + uniform(bg, n_out) * scale
        return wv.reshape(n_in, n_out), bv

    for name, (n_in, n_out) in [("w_q", (D, D)), ("w_k", (D, D)), ("w_v", (D, D)), ("w_o", (D, D)), ("phase_proj", (D, H))]:
        wv, bv = draw(n_in, n_out)
        assert np.array_equal(w[name][0].numpy(), wv), name
        assert np.array_equal(w[name][1].numpy(), bv), name
    assert torch.equal(alpha, torch.zeros(H))
    # The D x D layers come first: another head count changes only phase_proj and alpha.
    other, _ = weights(core.OscillatoryAttentionBridge(D, D if H != D else 1, seed_counter=counter, seed_key=key))
    for name in ("w_q", "w_k", "w_v", "w_o"):
        assert torch.equal(other[name][0], w[name][0]) and torch.equal(other[name][1], w[name][1])


def test_surface_signatures_and_registration():
    assert inspect.signature(core.OscillatoryAttentionBridge).__str__() == (
        "(d_model, n_heads, dropout=0.0, seed_counter=0, seed_key=0)"
    )
    B = core.OscillatoryAttentionBridge
    assert B.forward.__text_signature__ == "($self, x, phase=None, mask=None)"
    assert B.set_alpha.__text_signature__ == "($self, alpha)"
    assert B.state_dict.__text_signature__ == "($self)"
    assert B.load_state_dict.__text_signature__ == "($self, bytes)"
    assert core.OscillatoryAttentionCtx.backward.__text_signature__ == "($self, grad_output)"
    assert B.d_model.__doc__ == "Model (embedding) dimension."
    assert B.n_heads.__doc__ == "Number of attention heads."
    names = list(core.__all__)
    i = names.index("OscillatoryAttentionBridge")
    assert names[i + 1] == "OscillatoryAttentionCtx"
    assert i > names.index("GatedPhaseActivationCtx")
    with pytest.raises(TypeError):
        core.OscillatoryAttentionCtx()
    b = B(12, 3)
    assert (b.d_model, b.n_heads) == (12, 3)


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((8, 3), {}, r"^d_model \(8\) must be divisible by n_heads \(3\)$"),
        ((8, 0), {}, r"^n_heads requires at least one oscillator, got 0$"),
        ((0, 0), {}, r"^d_model requires at least one oscillator, got 0$"),
        ((8, 0), {"dropout": 0.1}, r"^OscillatoryAttentionBridge requires dropout=0\.0: .*gradcheck.*recompute-on-backward"),
        ((8, 2), {"dropout": math.nan}, r"^OscillatoryAttentionBridge requires dropout=0\.0: "),
    ],
)
def test_constructor_refusals(args, kwargs, message):
    with pytest.raises(ValueError, match=message):
        core.OscillatoryAttentionBridge(*args, **kwargs)


def test_constructor_conversions_and_sizes():
    core.OscillatoryAttentionBridge(4, 2, dropout=-0.0)
    with pytest.raises(TypeError, match="d_model"):
        core.OscillatoryAttentionBridge("8", 2)
    with pytest.raises(OverflowError, match="seed_key"):
        core.OscillatoryAttentionBridge(4, 2, seed_key=-1)
    with pytest.raises(MemoryError):
        core.OscillatoryAttentionBridge(1 << 40, 1)
    with pytest.raises(MemoryError):
        core.OscillatoryAttentionBridge(1 << 33, 1 << 32)


def test_forward_refusals_leave_the_bridge_usable():
    b = core.OscillatoryAttentionBridge(8, 4)
    x = rand(2, 5, 8, seed=1)
    cases = [
        ((rand(2, 5, 6),), r"^x expected shape \[8\], got \[6\]$"),
        ((x, rand(2, 5, 3)), r"^phase expected shape \[2, 5, 4\], got \[2, 5, 3\]$"),
        ((x, None, torch.ones(5, 4)), r"^mask expected shape \[5, 5\], got \[5, 4\]$"),
        ((rand(5, 8),), r"^expected a 3-D tensor, got shape \[5, 8\]$"),
        ((x, rand(5, 4)), r"^expected a 3-D tensor, got shape \[5, 4\]$"),
        ((x, None, torch.ones(5)), r"^expected a 2-D tensor, got shape \[5\]$"),
        ((x.float(),), "unsupported DLPack dtype"),
    ]
    before = run(b, x)
    for args, message in cases:
        with pytest.raises(ValueError, match=message):
            b.forward(*[None if a is None else dl(a) for a in args])
    assert torch.equal(run(b, x), before)


def test_set_alpha():
    b = core.OscillatoryAttentionBridge(8, 4, seed_counter=1)
    x, phase = rand(2, 5, 8, seed=1), rand(2, 5, 4, seed=2, scale=3.0)
    base = run(b, x, phase)
    with pytest.raises(ValueError, match=r"^alpha length 3 does not match n_heads 4$"):
        b.set_alpha([1.0, 2.0, 3.0])
    with pytest.raises(TypeError):
        b.set_alpha("abcd")
    with pytest.raises(TypeError, match="^argument 'alpha': a zero-dimensional"):
        b.set_alpha(np.array(1.0))
    assert torch.equal(run(b, x, phase), base)
    b.set_alpha((0.5, 0, -1, math.inf))  # any values, any sequence
    b.set_alpha(np.array([0.5, 1.0, -1.0, 2.0]))
    assert not torch.allclose(run(b, x, phase), base)
    assert weights(b)[1].tolist() == [0.5, 1.0, -1.0, 2.0]


def test_backward_shapes_repeats_and_snapshot():
    b = core.OscillatoryAttentionBridge(8, 4, seed_counter=3)
    b.set_alpha([1.0, -1.0, 0.5, 2.0])
    x, phase, g = rand(2, 5, 8, seed=1), rand(2, 5, 4, seed=2), rand(2, 5, 8, seed=3)
    _, ctx = b.forward(dl(x), dl(phase), dl(torch.tril(torch.ones(5, 5))))
    first = ctx.backward(dl(g))
    assert len(first) == 3 and first[2] is None
    first = [cap(first[0]), cap(first[1])]
    assert first[0].shape == (2, 5, 8) and first[1].shape == (2, 5, 4)
    b.set_alpha([0.0, 0.0, 0.0, 0.0])
    b.load_state_dict(core.OscillatoryAttentionBridge(8, 4, seed_counter=99).state_dict())
    again = ctx.backward(dl(g))
    assert torch.equal(first[0], cap(again[0])) and torch.equal(first[1], cap(again[1]))
    _, ctx2 = b.forward(dl(x))
    gx, gp, gm = ctx2.backward(dl(g))
    assert gp is None and gm is None and cap(gx).shape == (2, 5, 8)
    with pytest.raises(ValueError, match=r"^grad_output shape \[2, 5, 4\] does not match the forward output shape \[2, 5, 8\]$"):
        ctx.backward(dl(rand(2, 5, 4)))


def test_inputs_are_copied():
    b = core.OscillatoryAttentionBridge(4, 2)
    b.set_alpha([1.0, 2.0])
    x, phase = rand(1, 3, 4, seed=1), rand(1, 3, 2, seed=2)
    out, ctx = b.forward(dl(x), dl(phase))
    ref = cap(ctx.backward(dl(torch.ones(1, 3, 4)))[0]).clone()
    x.zero_()
    phase.zero_()
    assert torch.equal(cap(ctx.backward(dl(torch.ones(1, 3, 4)))[0]), ref)


def test_state_dict_layout_and_round_trip():
    D, H = 8, 4
    b = core.OscillatoryAttentionBridge(D, H, seed_counter=1)
    b.set_alpha([0.1, 0.2, 0.3, 0.4])
    blob = b.state_dict()
    assert blob[-4:] == b"\x00" * 4
    w, alpha = weights(b)
    assert [tuple(w[n][0].shape) for n in w] == [(8, 8)] * 4 + [(8, 4)]
    x, phase = rand(2, 3, D, seed=1), rand(2, 3, H, seed=2)
    other = core.OscillatoryAttentionBridge(D, H, seed_counter=2)
    assert not torch.equal(run(other, x, phase), run(b, x, phase))
    other.load_state_dict(blob)
    assert other.state_dict() == blob
    assert torch.equal(run(other, x, phase), run(b, x, phase))
    other.load_state_dict(blob[:-4])  # the constant markers may be missing
    assert other.state_dict() == blob


def bias_slots(blob):
    """Byte ranges of the five bias parameters (each after its option tag)."""
    r = Reader(blob, HEADER_SIZE)
    slots = []
    for _ in range(5):
        r.param()
        assert r.option()
        start = r.pos
        r.param()
        slots.append((start - 1, r.pos))
    return slots


def test_load_state_dict_refusals_leave_the_bridge_unchanged():
    b = core.OscillatoryAttentionBridge(16, 4, seed_counter=5)
    x = rand(2, 3, 16, seed=1)
    before, out = b.state_dict(), run(b, x)
    small = core.OscillatoryAttentionBridge(8, 4).state_dict()
    with pytest.raises(ValueError) as e:
        b.load_state_dict(small)
    assert str(e.value) == (
        "checkpoint shape mismatch: this layer is configured for d_model=16, n_heads=4 "
        "(w_q.weight expected shape [16, 16], got [8, 8])"
    )
    with pytest.raises(ValueError, match=r"\(phase_proj\.weight expected shape \[16, 4\], got \[16, 2\]\)$"):
        b.load_state_dict(core.OscillatoryAttentionBridge(16, 2).state_dict())
    # Biases of other lengths, or missing ones, are refused after the weights and alpha.
    h8 = core.OscillatoryAttentionBridge(16, 8).state_dict()
    with pytest.raises(ValueError, match=r"\(phase_proj\.weight expected shape \[16, 4\], got \[16, 8\]\)$"):
        b.load_state_dict(h8)
    mine = core.OscillatoryAttentionBridge(16, 4, seed_counter=6).state_dict()
    names = ["w_q.bias", "w_k.bias", "w_v.bias", "w_o.bias", "phase_proj.bias"]
    for k, (lo, hi) in enumerate(bias_slots(mine)):
        swapped = mine[:lo] + bias_slots_source(k) + mine[hi:]
        want = "[16]" if k < 4 else "[4]"
        with pytest.raises(ValueError, match=rf"\({names[k]} expected shape {re_escape(want)}, got \[3\]\)$"):
            b.load_state_dict(swapped)
        dropped = mine[:lo] + b"\x00" + mine[hi:]
        with pytest.raises(ValueError, match=rf"\({names[k]} expected shape {re_escape(want)}, got \[\]\)$"):
            b.load_state_dict(dropped)
    for blob in (b"", before[:200], before[:137]):
        with pytest.raises(ValueError, match=r"^checkpoint deserialization failed: malformed record bytes$"):
            b.load_state_dict(blob)
    with pytest.raises(TypeError, match="bytes"):
        b.load_state_dict("not bytes")
    with pytest.raises(TypeError, match="bytes"):
        b.load_state_dict(bytearray(before))
    assert b.state_dict() == before and torch.equal(run(b, x), out)

    class Blob(bytes):
        pass

    b.load_state_dict(Blob(mine))
    assert b.state_dict() == mine


def re_escape(s):
    import re

    return re.escape(s)


def bias_slots_source(k):
    """An option tag and a bias parameter of length 3, taken from a 3-wide layer's record."""
    blob = core.OscillatoryAttentionBridge(3, 3).state_dict()
    lo, hi = bias_slots(blob)[0]
    return blob[lo:hi]


def test_thread_binding_and_borrow_flag():
    b = core.OscillatoryAttentionBridge(4, 2)
    _, ctx = b.forward(dl(rand(1, 2, 4)))
    caught = errors_on_another_thread(b.state_dict, lambda: ctx.backward(dl(torch.zeros(1, 2, 4))))
    assert [type(e).__name__ for e in caught] == ["PanicException"] * 2
    assert "OscillatoryAttentionBridge is unsendable, but sent to another thread" in str(caught[0])
    assert "OscillatoryAttentionCtx is unsendable" in str(caught[1])

    class Sneaky:
        def __dlpack__(self, *args, **kw):
            b.set_alpha([1.0, 1.0])  # an exclusive borrow while forward holds a shared one
            return torch.zeros(1, 2, 4).__dlpack__()

    with pytest.raises(RuntimeError, match="borrowed"):
        b.forward(Sneaky())
    b.set_alpha([0.0, 0.0])  # the borrow was released
