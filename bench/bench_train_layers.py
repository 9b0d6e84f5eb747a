"""One training step (forward + backward through torch.autograd) of the resonance layer bridge
against the same layer written in plain PyTorch (float64, CPU), and the activation bridges on a
[1024, 1024] input against their plain-PyTorch forms.

The PyTorch resonance layer is the form a competent user writes: the pair sums through the
angle-difference identity sin(tj - ti) = sin tj cos ti - cos tj sin ti, so sin and cos are taken
once per oscillator and the all-pairs sums are two matrix products per step; the masked coupling
is formed once per forward pass. Both sides run with the same number of threads (four, one),
pinned to that many cores, alternating in one process; each time is the median of the steps.
DLPack copies are included in the bridge timings. Prints times, ratios (PyTorch time / bridge
time, above 1 means the bridge is faster) and the peak resident memory each variant adds."""
import math
import sys

import torch

import velk._velk_core as core

import _harness

torch.set_default_dtype(torch.float64)
TWO_PI = 6.283185307179586


def dl(t):
    return t.detach().contiguous()


class ResonanceFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x, *weights):
        out, c = bridge.forward(dl(x), [dl(w) for w in weights])
        ctx.bctx = c
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, g):
        return (None, *[torch.from_dlpack(t) for t in ctx.bctx.backward(dl(g))])


class UnaryFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, z):
        out, c = bridge.forward(dl(z))
        ctx.bctx = c
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, g):
        return None, torch.from_dlpack(ctx.bctx.backward(dl(g)))


class HoloFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, re, im):
        a, b, c = bridge.forward(dl(re), dl(im))
        ctx.bctx = c
        return torch.from_dlpack(a), torch.from_dlpack(b)

    @staticmethod
    def backward(ctx, ga, gb):
        a, b = ctx.bctx.backward(dl(ga), dl(gb))
        return None, torch.from_dlpack(a), torch.from_dlpack(b)


def wrap(x):
    return torch.remainder(x, TWO_PI)


def torch_resonance(x, coupling, decay, weight, modulation, base_frequency, n_steps, dt=0.01, mu=0.01):
    n = coupling.shape[0]
    drive = x @ weight.t()
    phase = wrap(drive)
    amp = torch.clamp(drive.abs(), min=1e-6)
    freq = base_frequency.unsqueeze(0).expand(x.shape[0], n)
    k = coupling * (1 - torch.eye(n)) * (1.0 / math.sqrt(n))
    w = torch.cat([k.t(), modulation.t()], dim=1)  # [N, 2N]: one product serves the three sums
    for _ in range(n_steps):
        sn, cs = torch.sin(phase), torch.cos(phase)
        pu = (amp * sn) @ w  # sum_j w[i, j] a_j sin t_j for the coupling, then the modulation
        pv = (amp * cs) @ w
        uk, um = pu[:, :n], pu[:, n:]
        vk, vm = pv[:, :n], pv[:, n:]
        s = cs * uk - sn * vk  # sum_j k_ij a_j sin(t_j - t_i)
        c = cs * vk + sn * uk  # sum_j k_ij a_j cos(t_j - t_i)
        m = cs * um - sn * vm
        phase, amp, freq = (
            wrap(phase + dt * (freq + s)),
            torch.clamp(amp + dt * ((-decay) * amp + c), 1e-6, 10.0),
            freq + (dt * mu) * m,
        )
    return amp


def resonance_case(n, batch=32, d=256, n_steps=10):
    bridge = core.ResonanceLayerBridge(n, d, n_steps=n_steps)
    weights = [torch.from_dlpack(t).clone().requires_grad_() for t in bridge.parameter_values()]
    x = torch.randn(batch, d, generator=torch.Generator().manual_seed(0)).requires_grad_()

    def run_torch():
        out = torch_resonance(x, *weights, n_steps)
        torch.autograd.grad(out.sum(), [x, *weights])

    def run_bridge():
        out = ResonanceFn.apply(bridge, x, *weights)
        torch.autograd.grad(out.sum(), [x, *weights])

    return {"torch": run_torch, "bridge": run_bridge}


def sigmoid(z):
    return torch.sigmoid(z)


def torch_dsilu(z):
    s = sigmoid(z)
    return s + (z * (1 - s)) * s


def torch_phase(z):
    return torch.clamp(wrap(wrap(torch_dsilu(z)) + TWO_PI), 0.0, TWO_PI - 1e-7)


def activation_case(bridge_fn, torch_fn):
    z = torch.randn(1024, 1024, generator=torch.Generator().manual_seed(1)).requires_grad_()
    z2 = torch.randn(1024, 1024, generator=torch.Generator().manual_seed(2)).requires_grad_()

    def run(fn):
        def step():
            outs = fn(z, z2)
            outs = outs if isinstance(outs, tuple) else (outs,)
            torch.autograd.grad(sum(o.sum() for o in outs), [z, z2], allow_unused=True)
        return step

    return {"torch": run(torch_fn), "bridge": run(bridge_fn)}


def make_case(name):
    if name.startswith("resonance"):
        return resonance_case(int(name.split("-")[1]))
    if name == "DSiLUBridge":
        b = core.DSiLUBridge()
        return activation_case(lambda z, _: UnaryFn.apply(b, z), lambda z, _: torch_dsilu(z))
    if name == "PhaseActivationBridge":
        b = core.PhaseActivationBridge()
        return activation_case(lambda z, _: UnaryFn.apply(b, z), lambda z, _: torch_phase(z))
    if name == "GatedPhaseActivationBridge":
        b = core.GatedPhaseActivationBridge(1024)
        w, bias = torch.zeros(1024), torch.zeros(1024)
        return activation_case(lambda z, _: UnaryFn.apply(b, z), lambda z, _: sigmoid(w * z + bias) * torch_phase(z))
    if name == "HolomorphicActivationBridge":
        b = core.HolomorphicActivationBridge(1.5)
        return activation_case(lambda a, c: HoloFn.apply(b, a, c), lambda a, c: (torch.tanh(a) * 1.5, torch.tanh(c) * 1.5))
    raise ValueError(name)


CASES = ["resonance-64", "resonance-256", "DSiLUBridge", "PhaseActivationBridge", "GatedPhaseActivationBridge",
         "HolomorphicActivationBridge"]


PEER = ("peer: plain PyTorch float64 autograd, the resonance pair sums through the identity (two products per "
        "step), the activations as tensor expressions")


def main():
    reps = 7 if "--quick" in sys.argv else 15
    print(PEER)
    print(_harness.interleaved_header(reps, "median"))
    _harness.compare_interleaved(CASES, reps, threads=(4, 1), statistic="median")


if __name__ == "__main__":
    _harness.entry(make_case, main)
