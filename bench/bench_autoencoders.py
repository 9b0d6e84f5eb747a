"""One training step (forward + backward through torch.autograd, gradient with respect to the input
only) of the phase-to-rate autoencoder bridge (soft and hard rules) and of the dense autoencoder
bridge, against the same models in plain PyTorch with frozen parameters and x requiring grad
(float64, CPU).

The PyTorch forms are what a competent user writes: nn.functional.linear for every layer, softplus,
softmax over the oscillators, and the hard rule's mask from topk. The objective is
sum(recon * g_recon) + sum(code * g_code) on both sides. Both sides run with the same number of
threads (all cores, four, one); DLPack copies are included in the bridge timings. Prints times,
ratios (PyTorch time / bridge time, above 1 means the bridge is faster) and the peak resident memory
each variant adds.

  python bench/bench_autoencoders.py [--quick] [ptr-soft-8 ptr-soft-128 ptr-hard-8 ptr-hard-128 dense-8 dense-128]
"""
import math
import sys

import torch
from torch.nn import functional as F

import velk._velk_core as core

import _harness

torch.set_default_dtype(torch.float64)


def dl(t):
    return t.detach().contiguous()


class AutoencoderFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        recon, code, c = bridge.forward(dl(x))
        ctx.bctx = c
        return torch.from_dlpack(recon), torch.from_dlpack(code)

    @staticmethod
    def backward(ctx, g_recon, g_code):
        return None, torch.from_dlpack(ctx.bctx.backward(dl(g_recon), dl(g_code)))


def frozen_weights(bridge, shapes, temperature=None):
    """PyTorch-layout weights drawn once, handed to the bridge and kept frozen on the PyTorch side."""
    g = torch.Generator().manual_seed(5)
    w = []
    for n_out, n_in in shapes:
        bound = 1 / math.sqrt(n_in)
        w += [(torch.rand(n_out, n_in, generator=g) * 2 - 1) * bound, (torch.rand(n_out, generator=g) * 2 - 1) * bound]
    if temperature is not None:
        w.append(torch.tensor([temperature]))
    bridge.load_torch_weights(w)
    return w


def torch_ptr(x, w, mode, sparsity):
    phase = F.linear(F.relu(F.linear(x, w[0], w[1])), w[2], w[3])
    amp = F.softplus(F.linear(F.relu(F.linear(x, w[4], w[5])), w[6], w[7]))
    rate = amp * ((torch.cos(phase) + 1) * 0.5)
    if mode == "soft":
        rates = torch.softmax(rate / torch.clamp(w[14], min=1e-6), 1)
    else:
        k = min(rate.shape[1], max(1, int(sparsity * rate.shape[1])))
        idx = torch.topk(rate.detach(), k, 1).indices
        rates = rate * torch.zeros_like(rate).scatter_(1, idx, 1.0)
    return F.linear(F.relu(F.linear(rates, w[8], w[9])), w[10], w[11]), rates


def torch_dense(x, w):
    code = F.relu(F.linear(F.relu(F.linear(x, w[0], w[1])), w[2], w[3]))
    return F.linear(F.relu(F.linear(code, w[4], w[5])), w[6], w[7]), code


def make_case(name):
    parts = name.split("-")
    batch = int(parts[-1])
    n_in, hidden = 784, 256
    gen = torch.Generator().manual_seed(0)
    x = torch.rand(batch, n_in, generator=gen).requires_grad_()
    if parts[0] == "ptr":
        mode, n_osc = parts[1], 64
        bridge = core.PhaseToRateAutoencoderBridge(n_in, n_osc, hidden, 10, 0.1, mode)
        w = frozen_weights(bridge, [(hidden, n_in), (n_osc, hidden), (hidden, n_in), (n_osc, hidden),
                                    (hidden, n_osc), (n_in, hidden), (10, n_osc)], 1.0)
        model = lambda x: torch_ptr(x, w, mode, 0.1)  # noqa: E731
        width = n_osc
    else:
        n_b = 32
        bridge = core.DenseAutoencoderBridge(n_in, n_b, hidden, 10)
        w = frozen_weights(bridge, [(hidden, n_in), (n_b, hidden), (hidden, n_b), (n_in, hidden), (10, n_b)])
        model = lambda x: torch_dense(x, w)  # noqa: E731
        width = n_b
    g_recon = torch.randn(batch, n_in, generator=gen)
    g_code = torch.randn(batch, width, generator=gen)

    def run_torch():
        torch.autograd.grad(model(x), x, (g_recon, g_code))

    def run_bridge():
        torch.autograd.grad(AutoencoderFn.apply(bridge, x), x, (g_recon, g_code))

    return {"torch": run_torch, "bridge": run_bridge}


CASES = ["ptr-soft-8", "ptr-soft-128", "ptr-hard-8", "ptr-hard-128", "dense-8", "dense-128"]


PEER = ("plain PyTorch with the bridges' parameters frozen, input gradients only: nn.functional.linear for "
        "every layer, softplus, softmax over the oscillators, the hard rule's mask from torch.topk")


def main():
    reps = 10 if "--quick" in sys.argv else 40
    print(f"peer: {PEER}")
    print(_harness.interleaved_header(reps))
    _harness.compare_interleaved(CASES, reps)


if __name__ == "__main__":
    _harness.entry(make_case, main)
