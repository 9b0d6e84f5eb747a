"""Activation, energy, equilibrium-propagation and inhibition bridges against PyTorch."""
import inspect
import math
import threading

import numpy as np
import pytest
import torch

import velk._velk_core as core
from train_layers_ref import (
    PHASE_MAX,
    EnergyFn,
    HolomorphicFn,
    UnaryFn,
    cap,
    d_silu,
    dl,
    energy,
    inhibition,
    phase_activation,
    sigmoid_f32_np,
)

torch.set_default_dtype(torch.float64)


def rand(*shape, seed=0, scale=1.0):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed)) * scale


# ---------------------------------------------------------------- registration


def test_classes_registered_in_order():
    names = [n for n in core.__all__ if n in {
        "ResonanceLayerBridge", "ResonanceLayerCtx", "GatedPhaseActivationBridge", "GatedPhaseActivationCtx",
        "DSiLUBridge", "DSiLUCtx", "PhaseActivationBridge", "PhaseActivationCtx", "HolomorphicActivationBridge",
        "HolomorphicActivationCtx", "FeedbackInhibitionBridge", "FeedbackInhibitionCtx", "HolomorphicEnergyBridge",
        "HolomorphicEnergyCtx", "HolomorphicEpTrainer"}]
    assert names == [
        "ResonanceLayerBridge", "ResonanceLayerCtx", "GatedPhaseActivationBridge", "GatedPhaseActivationCtx",
        "DSiLUBridge", "DSiLUCtx", "PhaseActivationBridge", "PhaseActivationCtx", "HolomorphicActivationBridge",
        "HolomorphicActivationCtx", "FeedbackInhibitionBridge", "FeedbackInhibitionCtx", "HolomorphicEnergyBridge",
        "HolomorphicEnergyCtx", "HolomorphicEpTrainer"]
    assert str(inspect.signature(core.FeedbackInhibitionBridge)) == "(n_oscillators, k=None, sparsity=0.1, temperature=1.0)"
    assert str(inspect.signature(core.HolomorphicEnergyBridge.forward)) == "(self, /, re, im, coupling, task_loss=None, beta=0.0)"
    assert str(inspect.signature(core.HolomorphicEpTrainer)) == "(n_oscillators, beta=0.1, free_steps=50, nudge_steps=20)"
    with pytest.raises(TypeError):
        core.DSiLUCtx()


# ---------------------------------------------------------------- activations


def test_dsilu_and_phase_values_are_bit_exact():
    z = torch.tensor([[0.0, 2.0, -2.0, 50.0, 1.0, -20.0, -40.0, 0.3]])
    s = sigmoid_f32_np(z.numpy())
    want_d = s + (z.numpy() * (1 - s)) * s
    out = cap(core.DSiLUBridge().forward(dl(z))[0])
    assert out.numpy().tobytes() == want_d.tobytes()
    assert out[0, 0].item() == 0.5 and out[0, 3].item() == 1.0
    ph = cap(core.PhaseActivationBridge().forward(dl(z))[0])[0]
    assert ph[0].item() == 0.5
    assert ph[5].item() == PHASE_MAX  # d about -3.9e-8: clamped
    assert ph[6].item() == 0.0  # d about -1.7e-16: its sum with 2*pi rounds to 2*pi
    assert abs(ph[2].item() - 6.1924011) < 1e-7
    assert torch.all((ph >= 0) & (ph <= PHASE_MAX))


@pytest.mark.parametrize("bridge,ref", [(core.DSiLUBridge, d_silu), (core.PhaseActivationBridge, phase_activation)])
def test_unary_gradients_match_torch(bridge, ref):
    z = rand(4, 5, seed=1, scale=3.0).requires_grad_()
    b = bridge()
    out = UnaryFn.apply(b, z)
    want = ref(z)
    torch.testing.assert_close(out, want, rtol=0, atol=0)
    g = rand(4, 5, seed=2)
    torch.testing.assert_close(torch.autograd.grad(out, z, g)[0], torch.autograd.grad(want, z, g)[0], rtol=1e-12, atol=1e-14)


def test_unary_contexts():
    out, ctx = core.DSiLUBridge().forward(dl(torch.zeros(2, 3)))
    assert torch.all(cap(out) == 0.5)
    g1 = cap(ctx.backward(dl(torch.ones(2, 3))))
    assert torch.all(g1 == 0.5)  # second derivative of SiLU at 0
    assert torch.equal(g1, cap(ctx.backward(dl(torch.ones(2, 3)))))
    out, ctx = core.PhaseActivationBridge().forward(dl(torch.tensor([[-20.0]])))
    assert cap(ctx.backward(dl(torch.ones(1, 1)))).item() == 0.0
    with pytest.raises(ValueError, match=r"^grad_output shape \[3, 2\] does not match the forward output shape \[1, 1\]$"):
        ctx.backward(dl(torch.ones(3, 2)))
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor, got shape \[3\]$"):
        core.DSiLUBridge().forward(dl(torch.ones(3)))


def test_gated_phase_activation():
    b = core.GatedPhaseActivationBridge(4)
    z = rand(3, 4, seed=3, scale=2.0)
    out, ctx = b.forward(dl(z))
    want = 0.5 * phase_activation(z)
    torch.testing.assert_close(cap(out), want, rtol=0, atol=0)
    zz = z.clone().requires_grad_()
    g = rand(3, 4, seed=4)
    want_g = torch.autograd.grad(0.5 * phase_activation(zz), zz, g)[0]
    torch.testing.assert_close(cap(ctx.backward(dl(g))), want_g, rtol=1e-12, atol=1e-14)
    with pytest.raises(ValueError, match=r"^expected z shape \[batch, 4\], got \[3, 5\]$"):
        b.forward(dl(torch.zeros(3, 5)))
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor"):
        b.forward(dl(torch.zeros(4)))
    with pytest.raises(ValueError, match=r"^dims requires at least one oscillator, got 0$"):
        core.GatedPhaseActivationBridge(0)
    assert tuple(cap(b.forward(dl(torch.zeros(0, 4)))[0]).shape) == (0, 4)
    assert b.n_dims == 4


def test_gated_checkpoints():
    b = core.GatedPhaseActivationBridge(4)
    blob = b.state_dict()
    assert len(blob) == 137 + 2 * (14 + 1 + 32 + 2 + 1) + 1
    weights = np.array([0.5, -1.0, 2.0, 0.0])
    bias = np.array([0.1, 0.2, -0.3, 0.0])
    edited = bytearray(blob)
    edited[152:184] = weights.astype("<f8").tobytes()
    edited[152 + 50 : 184 + 50] = bias.astype("<f8").tobytes()
    b.load_state_dict(bytes(edited))
    assert b.state_dict() == bytes(edited)
    z = rand(2, 4, seed=5)
    gate = torch.from_numpy(sigmoid_f32_np((torch.from_numpy(weights) * z + torch.from_numpy(bias)).numpy()))
    torch.testing.assert_close(cap(b.forward(dl(z))[0]), gate * phase_activation(z), rtol=0, atol=0)
    with pytest.raises(ValueError) as e:
        b.load_state_dict(core.GatedPhaseActivationBridge(3).state_dict())
    assert str(e.value) == (
        "checkpoint shape mismatch: this layer is configured for n_dims=4 (gate_weight expected shape [4], got [3])")
    with pytest.raises(ValueError, match="malformed record bytes"):
        b.load_state_dict(blob[:150])
    assert b.state_dict() == bytes(edited)


def test_holomorphic_activation():
    b = core.HolomorphicActivationBridge(2.0)
    re = torch.tensor([[0.0, 1000.0, -0.5]])
    im = torch.tensor([[1000.0, 0.0, 0.25]])
    ore, oim, ctx = b.forward(dl(re), dl(im))
    assert cap(ore).tolist() == [[math.tanh(v) * 2.0 for v in re[0].tolist()]]
    assert cap(oim).tolist() == [[math.tanh(v) * 2.0 for v in im[0].tolist()]]
    gre, gim = ctx.backward(dl(torch.ones(1, 3)), dl(torch.full((1, 3), 2.0)))
    torch.testing.assert_close(cap(gre), 2.0 * (1 - torch.tanh(re) ** 2))
    torch.testing.assert_close(cap(gim), 4.0 * (1 - torch.tanh(im) ** 2))
    x = rand(2, 3, seed=1).requires_grad_()
    y = rand(2, 3, seed=2).requires_grad_()
    assert torch.autograd.gradcheck(lambda a, c: HolomorphicFn.apply(core.HolomorphicActivationBridge(-0.7), a, c), (x, y))
    assert core.HolomorphicActivationBridge().scale == 1.0
    with pytest.raises(ValueError, match=r"^non-finite parameter `scale`: inf$"):
        core.HolomorphicActivationBridge(float("inf"))
    with pytest.raises(TypeError, match="scale"):
        core.HolomorphicActivationBridge("a")
    with pytest.raises(ValueError, match=r"^im expected shape \[2, 3\], got \[2, 4\]$"):
        b.forward(dl(torch.zeros(2, 3)), dl(torch.zeros(2, 4)))
    _, _, ctx = b.forward(dl(torch.zeros(3, 2)), dl(torch.zeros(3, 2)))
    for args in [(torch.zeros(2, 3), torch.zeros(3, 2)), (torch.zeros(3, 2), torch.zeros(2, 3))]:
        with pytest.raises(ValueError, match=r"^grad_output shape \[2, 3\] does not match the forward output shape \[3, 2\]$"):
            ctx.backward(*[dl(t) for t in args])


# ---------------------------------------------------------------- energy


@pytest.mark.parametrize(
    "k,re,im,want",
    [
        ([[0.0]], [[1.0]], [[0.0]], 0.0),
        ([[0.0]], [[0.0]], [[0.0]], 1.0),
        ([[0.0, 1.0], [1.0, 0.0]], [[1.0, 1.0]], [[0.0, 0.0]], -2.0),
        ([[0.0, 1.0], [0.0, 0.0]], [[1.0, 2.0]], [[0.0, 0.0]], -2.0 + 9.0),
    ],
)
def test_energy_values(k, re, im, want):
    k, re, im = (torch.tensor(v) for v in (k, re, im))
    e, _ = core.HolomorphicEnergyBridge(k.shape[0]).forward(dl(re), dl(im), dl(k))
    assert cap(e).tolist() == [want]


def test_energy_gradients_and_task_term():
    n, batch = 3, 4
    re, im, k = rand(batch, n, seed=1), rand(batch, n, seed=2), rand(n, n, seed=3)
    task = rand(batch, 1, seed=4)
    b = core.HolomorphicEnergyBridge(n)
    for tl, beta in [(None, 0.0), (task, 0.5), (torch.zeros(7, 2), 0.0)]:
        args = [t.clone().requires_grad_() for t in (re, im, k)]
        got = EnergyFn.apply(b, *args, tl, beta)
        want = energy(*args, tl, beta)
        torch.testing.assert_close(got, want, rtol=1e-13, atol=1e-13)
        g_got = torch.autograd.grad(got, args)
        g_want = torch.autograd.grad(want, args)
        for x, y in zip(g_got, g_want):
            torch.testing.assert_close(x, y, rtol=1e-12, atol=1e-12)
    args = [t.clone().requires_grad_() for t in (re, im, k)]
    assert torch.autograd.gradcheck(lambda a, c, d: EnergyFn.apply(b, a, c, d, task, 0.3), args)
    e0 = cap(b.forward(dl(re[:1]), dl(im[:1]), dl(k))[0]).item()
    e1 = cap(b.forward(dl(re[:1]), dl(im[:1]), dl(k), dl(torch.tensor([[2.0]])), 0.5)[0]).item()
    assert e1 == e0 + 1.0
    _, ctx = b.forward(dl(re), dl(im), dl(k))
    one = [cap(t) for t in ctx.backward(dl(torch.tensor([1.0])))]
    two = [cap(t) for t in ctx.backward(dl(torch.tensor([2.0])))]
    for x, y in zip(one, two):
        torch.testing.assert_close(2 * x, y, rtol=1e-15, atol=0)
    for bad in (torch.tensor(1.0), torch.ones(1, 1)):
        with pytest.raises(ValueError, match="does not match the forward output shape \\[1\\]"):
            ctx.backward(dl(bad))


def test_energy_errors():
    b = core.HolomorphicEnergyBridge(2)
    z = dl(torch.zeros(3, 2))
    with pytest.raises(ValueError, match=r"^oscillators requires at least one oscillator, got 0$"):
        core.HolomorphicEnergyBridge(0)
    with pytest.raises(ValueError, match=r"^coupling expected shape \[2, 2\], got \[2, 3\]$"):
        b.forward(z, z, dl(torch.zeros(2, 3)))
    with pytest.raises(ValueError, match=r"^re expected shape \[3, 2\], got \[3, 4\]$"):
        b.forward(dl(torch.zeros(3, 4)), dl(torch.zeros(3, 4)), dl(torch.zeros(2, 2)))
    with pytest.raises(ValueError, match=r"^im expected shape \[3, 2\], got \[4, 2\]$"):
        b.forward(z, dl(torch.zeros(4, 2)), dl(torch.zeros(2, 2)))
    with pytest.raises(ValueError, match=r"^task_loss expected shape \[3, 1\], got \[3, 2\]$"):
        b.forward(z, z, dl(torch.zeros(2, 2)), dl(torch.zeros(3, 2)), 0.5)
    with pytest.raises(ValueError, match=r"^batch requires at least one row, got 0$"):
        b.forward(dl(torch.zeros(0, 2)), dl(torch.zeros(0, 2)), dl(torch.zeros(2, 2)))
    with pytest.raises(TypeError, match="beta"):
        b.forward(z, z, dl(torch.zeros(2, 2)), None, "x")


# ---------------------------------------------------------------- equilibrium propagation


def test_hep_trainer_settings():
    t = core.HolomorphicEpTrainer(4)
    assert t.beta == 0.1
    for bad, text in [(0.0, "0"), (float("nan"), "NaN")]:
        with pytest.raises(ValueError, match=rf"^beta must be finite and > 0, got {text}$"):
            t.beta = bad
        assert t.beta == 0.1
    t.beta = 1e-300
    assert t.beta == 1e-300
    with pytest.raises(ValueError, match=r"^free_steps must be >= 1, got 0$"):
        core.HolomorphicEpTrainer(4, free_steps=0)
    with pytest.raises(ValueError, match=r"^nudge_steps must be >= 1, got 0$"):
        core.HolomorphicEpTrainer(4, nudge_steps=0)
    with pytest.raises(ValueError, match=r"^oscillators requires at least one oscillator, got 0$"):
        core.HolomorphicEpTrainer(0)
    with pytest.raises(ValueError, match=r"^beta must be finite and > 0, got -1$"):
        core.HolomorphicEpTrainer(0, beta=-1.0)


def layer_amplitudes(bridge, x, steps, nudge=None):
    """Free or nudged equilibrium amplitude of a bridge's layer, in PyTorch."""
    from train_layers_ref import Wrap, clamp_pass

    coupling, decay, weight, modulation, freq0 = [cap(t) for t in bridge.parameter_values()]
    n = coupling.shape[0]
    drive = x @ weight.t()
    phase, amp = Wrap.apply(drive), clamp_pass(drive.abs(), 1e-6, math.inf)
    freq = freq0.unsqueeze(0).expand(x.shape[0], n)
    mask, norm, dt = 1 - torch.eye(n), 1.0 / math.sqrt(n), 0.01
    for _ in range(steps):
        k = coupling * mask * norm
        d = phase.unsqueeze(1) - phase.unsqueeze(2)
        s = ((k * torch.sin(d)) * amp.unsqueeze(1)).sum(-1)
        c = ((k * torch.cos(d)) * amp.unsqueeze(1)).sum(-1)
        m = ((modulation * torch.sin(d)) * amp.unsqueeze(1)).sum(-1)
        phase, amp, freq = (
            Wrap.apply(phase + dt * (freq + s)),
            torch.clamp(amp + dt * ((-decay) * amp + c), 1e-6, 10.0),
            freq + (dt * 0.01) * m,
        )
        if nudge is not None:
            amp = amp + nudge[1] * (nudge[0] * dt)
    return amp


def test_hep_estimates_match_torch():
    n, d, batch = 4, 3, 2
    layer = core.ResonanceLayerBridge(n, d, seed_counter=7)
    x = rand(batch, d, seed=1)
    target = rand(batch, n, seed=2)
    k = rand(n, n, seed=3)
    t = core.HolomorphicEpTrainer(n, beta=0.2, free_steps=6, nudge_steps=5)
    amp = layer_amplitudes(layer, x, 6)
    want_e = energy(amp, torch.zeros_like(amp), k)
    torch.testing.assert_close(cap(t.free_energy(layer, dl(x), dl(k))), want_e, rtol=1e-12, atol=1e-12)
    ap = layer_amplitudes(layer, x, 5, (0.2, target))
    am = layer_amplitudes(layer, x, 5, (-0.2, target))
    want_g = ((am.t() @ am) / batch - (ap.t() @ ap) / batch) / 0.4
    torch.testing.assert_close(cap(t.coupling_gradient(layer, dl(x), dl(target))), want_g, rtol=1e-10, atol=1e-12)
    zero = cap(t.coupling_gradient(layer, dl(x), dl(torch.zeros(batch, n))))
    assert torch.all(zero == 0)
    # Results depend only on the settings they use.
    t2 = core.HolomorphicEpTrainer(n, beta=0.2, free_steps=9, nudge_steps=5)
    assert torch.equal(cap(t2.coupling_gradient(layer, dl(x), dl(target))), cap(t.coupling_gradient(layer, dl(x), dl(target))))
    t3 = core.HolomorphicEpTrainer(n, beta=0.7, free_steps=6, nudge_steps=2)
    assert torch.equal(cap(t3.free_energy(layer, dl(x), dl(k))), cap(t.free_energy(layer, dl(x), dl(k))))


def test_hep_one_oscillator_closed_form():
    layer = core.ResonanceLayerBridge(1, 1)
    t = core.HolomorphicEpTrainer(1, beta=0.1, nudge_steps=1)
    x = torch.tensor([[0.5]])
    a = layer_amplitudes(layer, x, 1)[0, 0].item()
    g = cap(t.coupling_gradient(layer, dl(x), dl(torch.ones(1, 1)))).item()
    assert g == pytest.approx(-0.02 * a, rel=1e-9)


def test_hep_errors():
    layer = core.ResonanceLayerBridge(3, 2)
    t = core.HolomorphicEpTrainer(3, free_steps=2, nudge_steps=2)
    x = dl(torch.ones(2, 2))
    with pytest.raises(TypeError, match="layer"):
        t.free_energy(object(), x, dl(torch.zeros(3, 3)))
    with pytest.raises(ValueError, match=r"^nudge_direction expected shape \[2, 3\], got \[2, 4\]$"):
        t.coupling_gradient(layer, x, dl(torch.zeros(2, 4)))
    with pytest.raises(ValueError, match=r"^x expected shape \[2, 2\], got \[2, 5\]$"):
        t.free_energy(layer, dl(torch.ones(2, 5)), dl(torch.zeros(3, 3)))
    with pytest.raises(ValueError, match=r"^coupling expected shape \[3, 3\], got \[2, 2\]$"):
        t.free_energy(layer, x, dl(torch.zeros(2, 2)))
    with pytest.raises(ValueError, match=r"^re expected shape \[2, 4\], got \[2, 3\]$"):
        core.HolomorphicEpTrainer(4, free_steps=1).free_energy(layer, x, dl(torch.zeros(4, 4)))
    with pytest.raises(ValueError, match=r"^batch requires at least one row, got 0$"):
        t.free_energy(layer, dl(torch.zeros(0, 2)), dl(torch.zeros(3, 3)))
    with pytest.raises(ValueError, match=r"^batch requires at least one row, got 0$"):
        t.coupling_gradient(layer, dl(torch.zeros(0, 2)), dl(torch.zeros(0, 3)))


# ---------------------------------------------------------------- feedback inhibition


@pytest.mark.parametrize(
    "args,k,temperature",
    [((100,), 10, 1.0), ((5,), 1, 1.0), ((5, 9), 5, 1.0), ((8,), 1, 1.0), ((8, None, 0.5, 0.0), 4, 1e-8),
     ((8, None, 0.5, -3.0), 4, 1e-8),
     # The float product sparsity * n converts with saturation: at or past n it is n.
     ((2**64 - 1, None, 1.0), 2**64 - 1, 1.0), ((2**64 - 1, None, 0.5), 2**63, 1.0),
     ((2**63 + 1, None, 1.0), 2**63 + 1, 1.0), ((2**64 - 1, 2**64 - 2), 2**64 - 2, 1.0),
     ((2**64 - 1, None, 2.0**-70), 1, 1.0)],
)
def test_inhibition_construction(args, k, temperature):
    b = core.FeedbackInhibitionBridge(*args)
    assert (b.k, b.temperature, b.n_oscillators) == (k, temperature, args[0])


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (dict(n_oscillators=0), "oscillators requires at least one oscillator, got 0"),
        (dict(n_oscillators=8, k=0), "k must be >= 1, got 0"),
        (dict(n_oscillators=8, k=3, sparsity=0.0), "sparsity must be in (0, 1], got 0"),
        (dict(n_oscillators=8, sparsity=float("nan")), "sparsity must be in (0, 1], got NaN"),
        (dict(n_oscillators=8, temperature=float("inf")), "non-finite parameter `temperature`: inf"),
    ],
)
def test_inhibition_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        core.FeedbackInhibitionBridge(**kwargs)
    assert str(e.value) == message


def test_inhibition_forward_and_gradients():
    b = core.FeedbackInhibitionBridge(4, k=2)
    assert cap(b.forward(dl(torch.tensor([[3.0, 1.0, 2.0, 5.0]])))[0]).tolist() == [[3.0, 0.0, 0.0, 5.0]]
    assert cap(b.forward(dl(torch.ones(1, 4)))[0]).tolist() == [[1.0, 1.0, 0.0, 0.0]]
    for k, temp in [(2, 0.7), (4, 1.0), (1, 3.0)]:
        b = core.FeedbackInhibitionBridge(4, k=k, temperature=temp)
        r = rand(3, 4, seed=k).requires_grad_()
        got = UnaryFn.apply(b, r)
        want = inhibition(r, k, temp)
        torch.testing.assert_close(got, want, rtol=0, atol=0)
        g = rand(3, 4, seed=9)
        torch.testing.assert_close(torch.autograd.grad(got, r, g)[0], torch.autograd.grad(want, r, g)[0], rtol=1e-12, atol=1e-14)
    b = core.FeedbackInhibitionBridge(4, k=4)
    r = rand(2, 4, seed=3)
    out, ctx = b.forward(dl(r))
    assert torch.equal(cap(out), r)
    grad = cap(ctx.backward(dl(torch.ones(2, 4))))
    assert not torch.equal(grad, torch.ones(2, 4))  # the soft path adds to the identity
    assert torch.equal(grad, cap(ctx.backward(dl(torch.ones(2, 4)))))
    with pytest.raises(ValueError, match=r"^rates expected shape \[2, 4\], got \[2, 6\]$"):
        b.forward(dl(torch.zeros(2, 6)))


# ---------------------------------------------------------------- thread binding


@pytest.mark.parametrize(
    "make",
    [core.DSiLUBridge, core.PhaseActivationBridge, lambda: core.GatedPhaseActivationBridge(2),
     core.HolomorphicActivationBridge, lambda: core.FeedbackInhibitionBridge(2), lambda: core.HolomorphicEnergyBridge(2),
     lambda: core.HolomorphicEpTrainer(2)],
)
def test_objects_are_bound_to_their_thread(make):
    obj = make()
    caught = []

    def use():
        try:
            repr(obj.__class__)
            getattr(obj, "forward", None) and obj.forward(dl(torch.zeros(1, 2)))
            obj.beta  # only the trainer gets here
        except BaseException as e:
            caught.append(e)

    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert len(caught) == 1 and type(caught[0]).__name__ == "PanicException"
    assert "is unsendable, but sent to another thread" in str(caught[0])
