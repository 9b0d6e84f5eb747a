"""One training step (forward + backward through torch.autograd, gradient with respect to the input
only) of the full stacked model bridge and of the dentate-gyrus layer bridge, against the same
computations in plain PyTorch with frozen parameters (float64, CPU).

The PyTorch forms are the ones a competent user writes: the resonance layer's pair sums through the
angle-difference identity (two matrix products per step), torch's own layer normalisation, and the
dentate-gyrus gate with its decay factor taken as the one number it is for every element,
exp((cos(2 pi delay_fraction) - 1) / tau). Both sides run with the same number of threads (all cores,
four, one); DLPack copies are included in the bridge timings. Prints times, ratios (PyTorch time /
bridge time, above 1 means the bridge is faster) and the peak resident memory each variant adds.

  python bench/bench_full_model.py [--quick] [full-64 full-256 dg-256]
"""
import math
import sys

import torch

import velk._velk_core as core

import _harness

torch.set_default_dtype(torch.float64)
TWO_PI = 6.283185307179586


def dl(t):
    return t.detach().contiguous()


class ModelFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        out, c = bridge.forward(dl(x))
        ctx.bctx = c
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, g):
        return None, torch.from_dlpack(ctx.bctx.backward(dl(g)))


class PairFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, phase, amp):
        out, c = bridge.forward(dl(phase), dl(amp))
        ctx.bctx = c
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, g):
        a, b = ctx.bctx.backward(dl(g))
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



def model_weights(bridge, n_layers, n, d, n_concepts):
    """Weights in PyTorch layout, drawn like the bridge's and handed to it, frozen."""
    g = torch.Generator().manual_seed(5)
    w = []
    for j in range(n_layers):
        width = d if j == 0 else n
        w += [torch.randn(n, n, generator=g) * 0.3, torch.full((n,), 0.1), torch.randn(n, width, generator=g) * 0.1,
              torch.randn(n, n, generator=g) * 0.03, torch.linspace(0.1, 10.0, n)]
    for _ in range(n_layers):
        w += [torch.ones(n), torch.zeros(n)]
    w += [torch.randn(n_concepts, n, generator=g) * 0.2, torch.zeros(n_concepts)]
    bridge.load_torch_weights(w)
    return w


def torch_model(x, w, n_layers, n_steps):
    n = w[0].shape[0]
    h = x
    for j in range(n_layers):
        h = torch_resonance(h, *w[5 * j : 5 * j + 5], n_steps)
        h = torch.nn.functional.layer_norm(h, (n,), w[5 * n_layers + 2 * j], w[5 * n_layers + 2 * j + 1], 1e-5)
    z = torch.clamp(h @ w[7 * n_layers].t() + w[7 * n_layers + 1], -50.0, 50.0)
    return torch.log_softmax(z, 1)


def full_case(n, batch=32, d=256, n_layers=4, n_steps=10, n_concepts=10):
    bridge = core.DERIroModelBridge(n, d, n_concepts, n_layers, n_steps)
    w = model_weights(bridge, n_layers, n, d, n_concepts)
    x = torch.randn(batch, d, generator=torch.Generator().manual_seed(0)).requires_grad_()
    g = torch.randn(batch, n_concepts, generator=torch.Generator().manual_seed(1))

    def run_torch():
        torch.autograd.grad(torch_model(x, w, n_layers, n_steps), x, g)

    def run_bridge():
        torch.autograd.grad(ModelFn.apply(bridge, x), x, g)

    return {"torch": run_torch, "bridge": run_bridge}


def torch_dg(phase, amp, steps=5, k=8, tau=0.05, fraction=0.1, alpha=0.95):
    factor = math.exp((math.cos(TWO_PI * fraction) - 1) / tau)

    def gate(p):
        return amp * ((torch.cos(p) + 1) * (0.5 * factor))

    ema = gate(phase)
    for _ in range(steps - 1):
        phase = torch.remainder(phase + 0.6283185307179586, TWO_PI)
        ema = ema * alpha + gate(phase) * (1 - alpha)
    soft = ema * torch.softmax(ema, dim=-1)
    idx = torch.topk(ema.detach(), k, dim=-1).indices
    mask = torch.zeros_like(ema).scatter_(-1, idx, 1.0)
    return ema * mask + (soft - soft.detach())


def dg_case(n, batch=64, steps=5):
    bridge = core.DGLayerBridge(n, top_k=8, n_integration_steps=steps)
    gen = torch.Generator().manual_seed(2)
    phase = (torch.rand(batch, n, generator=gen) * TWO_PI).requires_grad_()
    amp = torch.rand(batch, n, generator=gen).requires_grad_()
    g = torch.randn(batch, n, generator=gen)
    # Both sides give the same output and input gradients before they are timed.
    want = [torch_dg(phase, amp, steps)]
    want += torch.autograd.grad(want[0], [phase, amp], g)
    got = [PairFn.apply(bridge, phase, amp)]
    got += torch.autograd.grad(got[0], [phase, amp], g)
    for u, v in zip(got, want):
        assert torch.allclose(u, v, rtol=1e-9, atol=1e-12), "dentate-gyrus layer: velk and the peer differ"

    def run_torch():
        torch.autograd.grad(torch_dg(phase, amp, steps), [phase, amp], g)

    def run_bridge():
        torch.autograd.grad(PairFn.apply(bridge, phase, amp), [phase, amp], g)

    return {"torch": run_torch, "bridge": run_bridge}


def make_case(name):
    kind, n = name.split("-")
    return full_case(int(n)) if kind == "full" else dg_case(int(n))


CASES = ["full-64", "full-256", "dg-256"]
PEER = ("plain PyTorch with the bridges' parameters frozen, input gradients only: resonance pair sums by the "
        "angle-difference identity, torch's layer norm; the dentate-gyrus gate with its one decay factor, "
        "torch.topk for the winners")


def main():
    reps = 5 if "--quick" in sys.argv else 15
    print(f"peer: {PEER}")
    print(_harness.interleaved_header(reps))
    _harness.compare_interleaved(CASES, reps)


if __name__ == "__main__":
    _harness.entry(make_case, main)
