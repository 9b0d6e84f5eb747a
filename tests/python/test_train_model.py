"""The full stacked model bridge against the same model in plain PyTorch, the PCG oracle and the
shared record reader."""
import inspect
import math
import threading

import numpy as np
import pytest
import torch

import velk._velk_core as core
from pcg_oracle import pcg64, uniform
from record_reader import HEADER_SIZE, Reader
from train_layers_ref import cap, clamp_pass, dl, resonance_forward

torch.set_default_dtype(torch.float64)


def rand(*shape, seed=0, scale=1.0, shift=0.0):
    return torch.rand(*shape, generator=torch.Generator().manual_seed(seed)) * scale + shift


# ---------------------------------------------------------------- checkpoint walk and PyTorch form


def walk(blob):
    """The model's parameters from a checkpoint (held layouts) and the offsets of its parts."""
    r = Reader(blob)
    r.header()
    at = {}

    def resonance():
        ps = [r.param()[1] for _ in range(5)]
        for _ in range(6):
            r.constant()
        return ps

    layers = [resonance()]
    at["stacked_count"] = r.pos
    layers += [resonance() for _ in range(r.uint())]
    at["norms_count"] = r.pos
    norms = []
    for _ in range(r.uint()):
        at.setdefault("first_gamma", r.pos)
        norms.append((r.param()[1], r.param()[1]))
        r.constant()
    at["readout"] = r.pos
    weight = r.param()[1]
    at["bias_tag"] = r.pos
    bias = r.param()[1] if r.option() else None
    at["end_of_bias"] = r.pos
    for _ in range(4):
        r.constant()
    assert r.at_end()
    return dict(layers=layers, norms=norms, weight=weight, bias=bias), at


def torch_weights(p):
    """The 7 * L + 2 PyTorch-layout tensors of a walked checkpoint."""
    out = []
    for coupling, decay, proj, modulation, freq in p["layers"]:
        out += [torch.tensor(coupling), torch.tensor(decay), torch.tensor(proj).t().contiguous(),
                torch.tensor(modulation), torch.tensor(freq)]
    for g, b in p["norms"]:
        out += [torch.tensor(g), torch.tensor(b)]
    return out + [torch.tensor(p["weight"]).t().contiguous(), torch.tensor(p["bias"])]


def layer_norm(h, gamma, beta):
    centered = h - h.mean(-1, keepdim=True)
    var = (centered * centered).sum(-1, keepdim=True) / h.shape[-1]
    return centered / torch.sqrt(var + 1e-5) * gamma + beta


def model_ref(x, w, n_layers, n_steps, dt):
    h = x
    for j in range(n_layers):
        h = resonance_forward(h, *w[5 * j : 5 * j + 5], n_steps, dt, 0.01)
        h = layer_norm(h, w[5 * n_layers + 2 * j], w[5 * n_layers + 2 * j + 1])
    z = clamp_pass(h @ w[7 * n_layers].t() + w[7 * n_layers + 1], -50.0, 50.0)
    return torch.log_softmax(z, 1)


class ModelFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        out, c = bridge.forward(dl(x))
        ctx.bctx = c
        return cap(out)

    @staticmethod
    def backward(ctx, g):
        return None, cap(ctx.bctx.backward(dl(g)))


def small(**kw):
    args = dict(n_resonances=4, n_dims=3, n_concepts=5, n_layers=3, n_steps=4, dt=0.05, seed_counter=2, seed_key=9)
    args.update(kw)
    return core.DERIroModelBridge(**args)


def out_of(bridge, x):
    return cap(bridge.forward(dl(x))[0])


# ---------------------------------------------------------------- registration and texts


def test_registration_and_texts():
    i = core.__all__.index("DERIroModelBridge")
    assert core.__all__[i + 1] == "DERIroModelCtx"
    assert i > core.__all__.index("OscillatoryWeightInitBridge")
    assert core.DERIroModelBridge.__doc__ == "Full trainable DERIro model bridge."
    assert str(inspect.signature(core.DERIroModelBridge)) == (
        "(n_resonances=64, n_dims=256, n_concepts=10, n_layers=4, n_steps=10, dt=0.01, seed_counter=0, seed_key=0)")
    for m, sig in [(core.DERIroModelBridge.forward, "($self, x)"), (core.DERIroModelBridge.state_dict, "($self)"),
                   (core.DERIroModelBridge.load_state_dict, "($self, bytes)"),
                   (core.DERIroModelCtx.backward, "($self, grad_output)")]:
        assert m.__text_signature__ == sig and m.__doc__ is None
    load = core.DERIroModelBridge.load_torch_weights
    assert load.__text_signature__ == "($self, weights)"
    for words in ("weight", "bias", "[n_osc, n_dims]", "[n_concepts, n_resonances]"):
        assert words in load.__doc__
    with pytest.raises(TypeError):
        core.DERIroModelCtx()


# ---------------------------------------------------------------- construction


def scaled_uniform(bg, count, lo, hi):
    scale = hi - lo
    while lo + scale * (1 - 2.0**-53) >= hi:
        scale = np.nextafter(scale, 0.0)
    return lo + uniform(bg, count) * scale


@pytest.mark.parametrize("n, d, c, layers, counter, key", [(3, 4, 2, 3, 5, 7), (1, 2, 3, 2, 0, 0), (4, 4, 4, 1, 1 << 40, 3)])
def test_seeded_weights_match_pcg_in_draw_order(n, d, c, layers, counter, key):
    b = core.DERIroModelBridge(n, d, c, layers, 3, 0.02, counter, key)
    assert (b.n_resonances, b.n_dims, b.n_concepts, b.n_layers) == (n, d, c, layers)
    p, _ = walk(b.state_dict())
    bg = pcg64(counter, key)
    root = math.sqrt(6.0 / (2 * n))
    for j, (coupling, decay, proj, modulation, freq) in enumerate(p["layers"]):
        width = d if j == 0 else n
        want_c = scaled_uniform(bg, n * n, -0.5 * root, 0.5 * root).reshape(n, n) * (1 - np.eye(n))
        want_m = scaled_uniform(bg, n * n, -0.05 * root, 0.05 * root).reshape(n, n)
        half = 0.5 * math.sqrt(6.0 / (width + n))
        want_p = scaled_uniform(bg, width * n, -half, half).reshape(width, n)
        assert coupling.tobytes() == want_c.tobytes() and modulation.tobytes() == want_m.tobytes()
        assert proj.tobytes() == want_p.tobytes()
        assert np.all(decay == 0.1)
        assert freq.tolist() == ([0.1] if n == 1 else [(9.9 / (n - 1)) * i + 0.1 for i in range(n)])
    bound = math.sqrt(6.0 / (n + c))
    assert p["weight"].tobytes() == scaled_uniform(bg, n * c, -bound, bound).reshape(n, c).tobytes()
    assert p["bias"].tobytes() == scaled_uniform(bg, c, -bound, bound).tobytes()
    assert len(p["norms"]) == layers
    assert all(np.all(g == 1) and np.all(bb == 0) for g, bb in p["norms"])


def test_default_sizes_and_weight_count():
    b = core.DERIroModelBridge()
    p, _ = walk(b.state_dict())
    assert [x.shape for x in p["layers"][0]] == [(64, 64), (64,), (256, 64), (64, 64), (64,)]
    assert len(p["layers"]) == 4 and p["layers"][1][2].shape == (64, 64)
    assert p["weight"].shape == (64, 10) and p["bias"].shape == (10,)
    with pytest.raises(ValueError) as e:
        b.load_torch_weights(torch_weights(p)[:29])
    assert str(e.value) == "expected 30 weight tensors for n_layers=4, got 29"


@pytest.mark.parametrize("args, message", [
    ((0, 256, 10, 4, 10, 0.0), "resonances requires at least one oscillator, got 0"),
    ((4, 0, 0, 4, 10, 0.01), "dims requires at least one oscillator, got 0"),
    ((4, 2, 0, 0, 10, 0.01), "concepts requires at least one oscillator, got 0"),
    ((4, 2, 3, 0, 0, 0.01), "n_layers must be >= 1, got 0"),
    ((4, 2, 3, 1, 0, float("nan")), "n_steps must be >= 1, got 0"),
    ((4, 2, 3, 1, 1, float("nan")), "invalid timestep dt = NaN, must be finite and > 0"),
    ((4, 2, 3, 1, 1, 0.0), "invalid timestep dt = 0, must be finite and > 0"),
    ((4, 2, 3, 1, 1, -0.5), "invalid timestep dt = -0.5, must be finite and > 0"),
    ((4, 2, 3, 1, 1, float("inf")), "invalid timestep dt = inf, must be finite and > 0"),
])
def test_configuration_refusals(args, message):
    with pytest.raises(ValueError) as e:
        core.DERIroModelBridge(*args)
    assert str(e.value) == message
    core.DERIroModelBridge(2, 2, 2, 1, 1, 5e-324)


def test_argument_and_size_errors():
    with pytest.raises(TypeError, match="n_dims"):
        core.DERIroModelBridge(n_dims="4")
    with pytest.raises(OverflowError):
        core.DERIroModelBridge(seed_key=-1)
    for args in [(1 << 40,), (2, 1 << 62), (1 << 32, 2, 2), (2, 2, 1 << 63)]:
        with pytest.raises(MemoryError):
            core.DERIroModelBridge(*args)


# ---------------------------------------------------------------- forward and gradients


@pytest.mark.parametrize("layers", [1, 3])
def test_forward_and_input_gradient_match_torch(layers):
    b = small(n_layers=layers)
    p, _ = walk(b.state_dict())
    w = torch_weights(p)
    x = rand(6, 3, seed=1, scale=2.0, shift=-1.0)
    cot = rand(6, 5, seed=2, shift=-0.5)
    xb = x.clone().requires_grad_()
    out = ModelFn.apply(b, xb)
    (gb,) = torch.autograd.grad(out, xb, cot)
    xr = x.clone().requires_grad_()
    want = model_ref(xr, w, layers, 4, 0.05)
    (gr,) = torch.autograd.grad(want, xr, cot)
    assert torch.allclose(out, want, rtol=1e-11, atol=1e-12)
    assert torch.allclose(gb, gr, rtol=1e-8, atol=1e-10)
    assert torch.allclose(out.exp().sum(1), torch.ones(6), atol=1e-14)


def test_gradcheck_through_the_adapter():
    b = small(n_resonances=3, n_dims=2, n_concepts=3, n_layers=2, n_steps=3)
    x = rand(2, 2, seed=3, scale=0.8, shift=0.1).requires_grad_()
    assert torch.autograd.gradcheck(lambda x: ModelFn.apply(b, x), (x,))


def test_context_snapshot_recall_and_errors():
    b = small()
    x = rand(3, 3, seed=4)
    out, ctx = b.forward(dl(x))
    g = rand(3, 5, seed=5)
    first = cap(ctx.backward(dl(g)))
    assert torch.equal(first, cap(ctx.backward(dl(g))))
    assert torch.equal(cap(ctx.backward(dl(torch.zeros(3, 5)))), torch.zeros(3, 3))
    p, _ = walk(core.DERIroModelBridge(4, 3, 5, 3, 4, 0.05, 77, 1).state_dict())
    b.load_torch_weights(torch_weights(p))
    assert torch.equal(first, cap(ctx.backward(dl(g))))
    with pytest.raises(ValueError, match=r"^grad_output shape \[3, 4\] does not match the forward output shape \[3, 5\]$"):
        ctx.backward(dl(torch.zeros(3, 4)))
    with pytest.raises(ValueError, match=r"^x expected shape \[2, 3\], got \[2, 4\]$"):
        b.forward(dl(torch.zeros(2, 4)))
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor, got shape \[3\]$"):
        b.forward(dl(torch.zeros(3)))


def test_single_oscillator_and_clamped_readout():
    b = small(n_resonances=1)
    out = out_of(b, rand(4, 3, seed=6, scale=3.0))
    assert torch.equal(out, out[:1].expand(4, 5))
    b = small(n_layers=1, n_concepts=3)
    p, _ = walk(b.state_dict())
    w = torch_weights(p)
    w[-1] = torch.tensor([1000.0, 2000.0, 0.0])
    b.load_torch_weights(w)
    x = rand(2, 3, seed=7)
    out = out_of(b, x)
    assert torch.equal(out[:, 0], out[:, 1])
    assert torch.allclose(out, model_ref(x, w, 1, 4, 0.05), rtol=1e-12, atol=1e-12)


# ---------------------------------------------------------------- PyTorch weight import


def test_load_torch_weights_replaces_the_model():
    b = small()
    x = rand(3, 3, seed=8, scale=2.0)
    g = torch.Generator().manual_seed(3)
    w = [t + 0.1 * torch.randn(t.shape, generator=g) for t in torch_weights(walk(b.state_dict())[0])]
    b.load_torch_weights(tuple(w))
    assert torch.allclose(out_of(b, x), model_ref(x, w, 3, 4, 0.05), rtol=1e-11, atol=1e-12)
    p, _ = walk(b.state_dict())
    assert np.array_equal(p["layers"][0][2], w[2].t().numpy())  # only input_proj is transposed
    assert np.array_equal(p["layers"][1][0], w[5].numpy()) and np.array_equal(p["weight"], w[-2].t().numpy())
    assert core.DERIroModelBridge(2, 2, 2, 1).n_layers == 1
    nine = torch_weights(walk(core.DERIroModelBridge(2, 2, 2, 1).state_dict())[0])
    assert len(nine) == 9
    core.DERIroModelBridge(2, 2, 2, 1).load_torch_weights(nine)


def test_load_torch_weights_refusals_change_nothing():
    b = small()
    x = rand(2, 3, seed=9)
    before, blob = out_of(b, x), b.state_dict()
    w = torch_weights(walk(blob)[0])
    n, d, c = 4, 3, 5
    cases = []
    held = list(w); held[-2] = w[-2].t().contiguous()
    cases.append((held, f"concept_proj expected shape [{c}, {n}], got [{n}, {c}]"))
    bias = list(w); bias[-1] = torch.zeros(c + 1)
    cases.append((bias, f"concept_proj expected shape [{c}], got [{c + 1}]"))
    proj = list(w); proj[2] = w[2].t().contiguous()
    cases.append((proj, f"input_proj expected shape [{d}, {n}], got [{n}, {d}]"))
    gamma = list(w); gamma[5 * 3 + 2] = torch.ones(n + 1)
    cases.append((gamma, f"layer_norm.gamma expected shape [{n}], got [{n + 1}]"))
    beta = list(w); beta[5 * 3 + 5] = torch.ones(n - 1)
    cases.append((beta, f"layer_norm.beta expected shape [{n}], got [{n - 1}]"))
    coupling = list(w); coupling[5] = torch.zeros(n, n + 1)
    cases.append((coupling, f"coupling expected shape [{n}, {n}], got [{n}, {n + 1}]"))
    rank = list(w); rank[1] = torch.zeros(n, 1)
    cases.append((rank, "expected a 1-D tensor, got shape [4, 1]"))
    rank2 = list(w); rank2[-2] = torch.zeros(c * n)
    cases.append((rank2, "expected a 2-D tensor, got shape [20]"))
    cases.append((w[:-1], "expected 23 weight tensors for n_layers=3, got 22"))
    for weights, message in cases:
        with pytest.raises(ValueError) as e:
            b.load_torch_weights(weights)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="weights"):
        b.load_torch_weights("abc")
    assert torch.equal(out_of(b, x), before) and b.state_dict() == blob


# ---------------------------------------------------------------- checkpoints


def test_checkpoint_round_trip_and_layout():
    a = small()
    blob = a.state_dict()
    p, at = walk(blob)
    assert len(p["layers"]) == 3 and blob[at["stacked_count"]] == 2 and blob[at["norms_count"]] == 3
    assert blob[at["bias_tag"]] == 1 and blob[-4:] == bytes(4)
    b = small(seed_counter=99)
    x = rand(3, 3, seed=10)
    assert not torch.equal(out_of(a, x), out_of(b, x))
    b.load_state_dict(blob)
    assert b.state_dict() == blob and torch.equal(out_of(a, x), out_of(b, x))
    c = small(n_steps=2, dt=0.1, seed_key=1)
    c.load_state_dict(blob)
    assert c.state_dict() == blob
    assert not torch.equal(out_of(c, x), out_of(a, x))  # its own step count and dt stay


def splice(blob, start, end, new):
    return blob[:start] + new + blob[end:]


def test_bad_checkpoints_refused_and_nothing_changes():
    b = small()
    x = rand(2, 3, seed=11)
    out_before, blob = out_of(b, x), b.state_dict()
    _, ctx = b.forward(dl(x))
    grad_before = cap(ctx.backward(dl(torch.ones(2, 5))))
    good = small(seed_counter=5).state_dict()
    p, at = walk(good)
    gamma = Reader(good, at["first_gamma"])
    gamma.text()
    values_at = gamma.pos
    gamma.raw(); gamma.uint(); gamma.uint(); gamma.uint()
    wrong_gamma = splice(good, values_at, gamma.pos, bytes([40]) + np.ones(5).tobytes() + bytes([1, 5, 0]))
    no_bias = splice(good, at["bias_tag"], at["end_of_bias"], b"\x00")
    r = Reader(good, at["bias_tag"] + 1)
    r.text()
    bias_values = r.pos
    long_bias = splice(good, bias_values, at["end_of_bias"], bytes([48]) + np.zeros(6).tobytes() + bytes([1, 6, 0]))
    huge_count = splice(good, at["stacked_count"], at["stacked_count"] + 1, b"\xfd" + (1 << 62).to_bytes(8, "little"))
    cases = [
        (core.DERIroModelBridge(4, 3, 5, 2, 4, 0.05).state_dict(), "stacked_layers expected shape [2], got [1]"),
        (core.DERIroModelBridge(5, 3, 5, 3, 4, 0.05).state_dict(), "coupling expected shape [4, 4], got [5, 5]"),
        (core.DERIroModelBridge(4, 2, 5, 3, 4, 0.05).state_dict(), "input_proj expected shape [3, 4], got [2, 4]"),
        (core.DERIroModelBridge(4, 3, 6, 3, 4, 0.05).state_dict(), "concept_proj expected shape [5, 4], got [6, 4]"),
        (wrong_gamma, "layer_norm.gamma expected shape [4], got [5]"),
        (no_bias, "concept_proj expected shape [5], got []"),
        (long_bias, "concept_proj expected shape [5], got [6]"),
        (huge_count, "checkpoint deserialization failed: malformed record bytes"),
        (good[:-40], "checkpoint deserialization failed: malformed record bytes"),
        (good[:HEADER_SIZE + 3], "checkpoint deserialization failed: malformed record bytes"),
        (b"", "checkpoint deserialization failed: malformed record bytes"),
    ]
    for bad, message in cases:
        with pytest.raises(ValueError) as e:
            b.load_state_dict(bad)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="bytes"):
        b.load_state_dict(bytearray(good))
    assert b.state_dict() == blob and torch.equal(out_of(b, x), out_before)
    b.load_state_dict(good)
    assert torch.equal(cap(ctx.backward(dl(torch.ones(2, 5)))), grad_before)  # older context keeps its model
    b.load_state_dict(good[:-4])  # trailing constants may be missing


def test_four_layer_checkpoint_into_three_layers():
    with pytest.raises(ValueError) as e:
        core.DERIroModelBridge(4, 3, 5, 4).load_state_dict(core.DERIroModelBridge(4, 3, 5, 3).state_dict())
    assert str(e.value) == "stacked_layers expected shape [3], got [2]"


# ---------------------------------------------------------------- threads and borrows


def test_thread_binding_and_borrows():
    b = small()
    _, ctx = b.forward(dl(torch.ones(1, 3)))
    caught = []

    def use():
        for f in (lambda: b.n_layers, lambda: ctx.backward(dl(torch.ones(1, 5)))):
            try:
                f()
            except BaseException as e:
                caught.append(e)

    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert len(caught) == 2 and all(type(e).__name__ == "PanicException" for e in caught)
    assert "DERIroModelBridge is unsendable" in str(caught[0]) and "DERIroModelCtx is unsendable" in str(caught[1])
    weights = torch_weights(walk(b.state_dict())[0])

    class Sneaky:
        def __dlpack__(self, *args, **kw):
            b.load_torch_weights(weights)
            return torch.zeros(1, 3).__dlpack__()

    with pytest.raises(RuntimeError, match="borrowed"):
        b.forward(Sneaky())
    b.load_torch_weights(weights)
