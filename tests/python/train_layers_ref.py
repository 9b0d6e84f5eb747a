"""Plain-PyTorch re-implementations of the primitive trainable layers, and autograd adapters
around their bridges (each adapter's backward calls the bridge context's backward)."""
import math

import torch

import sleef_ref

TWO_PI = 6.283185307179586
PHASE_MAX = 6.283185207179586


def sigmoid_f32_np(x):
    """The library's single-precision logistic function exp(-log(exp(-x) + 1)) in float32, with SLEEF's
    float32 exp and log (the maths layer's bits)."""
    return sleef_ref.logistic_f32(x)


class SigmoidF32(torch.autograd.Function):
    """Forward: the float32 sigmoid; backward: s * (1 - s) in float64 (as the library does)."""

    @staticmethod
    def forward(ctx, x):
        s = torch.from_numpy(sigmoid_f32_np(x.detach().numpy()))
        ctx.save_for_backward(s)
        return s

    @staticmethod
    def backward(ctx, g):
        (s,) = ctx.saved_tensors
        return g * (s * (1 - s))


def sigmoid_f32(x):
    return SigmoidF32.apply(x)


def wrap(x):
    return torch.fmod(torch.fmod(x, TWO_PI) + TWO_PI, TWO_PI)


class Wrap(torch.autograd.Function):
    """Phase wrap with gradient 1."""

    @staticmethod
    def forward(ctx, x):
        return wrap(x)

    @staticmethod
    def backward(ctx, g):
        return g


def clamp_pass(x, lo, hi):
    """Clamp whose gradient passes where lo <= x <= hi (bounds included)."""
    y = torch.clamp(x, lo, hi)
    mask = ((x >= lo) & (x <= hi)).to(x.dtype)
    return y.detach() + (x - x.detach()) * mask


def resonance_forward(x, coupling, decay, weight, modulation, base_frequency, n_steps, dt, mu):
    """The resonance layer in plain PyTorch; weight is input_proj.weight [N, D]."""
    n = coupling.shape[0]
    drive = x @ weight.t()
    phase = Wrap.apply(drive)
    amp = clamp_pass(drive.abs(), 1e-6, math.inf)
    freq = base_frequency.unsqueeze(0).expand(x.shape[0], n)
    mask = 1 - torch.eye(n, dtype=x.dtype)
    norm = 1.0 / math.sqrt(n)
    for _ in range(n_steps):
        k = coupling * mask * norm
        d = phase.unsqueeze(1) - phase.unsqueeze(2)
        s_, c_ = torch.sin(d), torch.cos(d)
        s = ((k * s_) * amp.unsqueeze(1)).sum(-1)
        c = ((k * c_) * amp.unsqueeze(1)).sum(-1)
        m = ((modulation * s_) * amp.unsqueeze(1)).sum(-1)
        new_phase = Wrap.apply(phase + dt * (freq + s))
        new_amp = clamp_pass(amp + dt * ((-decay) * amp + c), 1e-6, 10.0)
        freq = freq + (dt * mu) * m
        phase, amp = new_phase, new_amp
    return amp


def cap(t):
    return torch.from_dlpack(t)


def dl(t):
    return t.detach().contiguous()


class ResonanceFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x, *weights):
        out, c = bridge.forward(dl(x), [dl(w) for w in weights])
        ctx.bctx = c
        return cap(out)

    @staticmethod
    def backward(ctx, g):
        grads = ctx.bctx.backward(dl(g))
        return (None, *[cap(t) for t in grads])


class UnaryFn(torch.autograd.Function):
    """Adapter for bridges whose forward takes one tensor and whose context returns one."""

    @staticmethod
    def forward(ctx, bridge, z):
        out, c = bridge.forward(dl(z))
        ctx.bctx = c
        return cap(out)

    @staticmethod
    def backward(ctx, g):
        return None, cap(ctx.bctx.backward(dl(g)))


class HolomorphicFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, re, im):
        ore, oim, c = bridge.forward(dl(re), dl(im))
        ctx.bctx = c
        return cap(ore), cap(oim)

    @staticmethod
    def backward(ctx, gre, gim):
        a, b = ctx.bctx.backward(dl(gre), dl(gim))
        return None, cap(a), cap(b)


class EnergyFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, re, im, coupling, task_loss, beta):
        e, c = bridge.forward(dl(re), dl(im), dl(coupling), None if task_loss is None else dl(task_loss), beta)
        ctx.bctx = c
        return cap(e)

    @staticmethod
    def backward(ctx, g):
        a, b, k = ctx.bctx.backward(dl(g))
        return None, cap(a), cap(b), cap(k), None, None


def d_silu(z):
    s = sigmoid_f32(z)
    return s + (z * (1 - s)) * s


def phase_activation(z):
    d = d_silu(z)
    w2 = Wrap.apply(Wrap.apply(d) + TWO_PI)
    return clamp_pass(w2, 0.0, PHASE_MAX)


def energy(re, im, k, task_loss=None, beta=0.0):
    a = re @ k.t()
    b = im @ k.t()
    c = -1 * (re * a + im * b).sum(1, keepdim=True)
    m = (((re**2 + im**2) - 1) ** 2).sum(1, keepdim=True)
    e = c + m
    if beta != 0 and task_loss is not None:
        e = e + task_loss * beta
    return e.mean().reshape(1)


def inhibition(rates, k, temperature):
    soft_w = torch.softmax(rates / temperature, dim=-1)
    n = rates.shape[1]
    vals = rates.detach()
    mask = torch.zeros_like(rates)
    for b in range(rates.shape[0]):
        order = sorted(range(n), key=lambda j: (-float(vals[b, j]), j))
        mask[b, order[:k]] = 1.0
    hard = rates * mask
    soft = rates * soft_w
    return hard + (soft - soft.detach())
