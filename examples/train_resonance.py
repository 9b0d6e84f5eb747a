"""Train a small model containing a resonance layer with torch.optim.

The resonance layer runs inside velk's native core: a torch.autograd.Function hands the input
and the layer's five parameters to ResonanceLayerBridge.forward as DLPack tensors and calls the
returned context's backward for the gradients. The task: regress a smooth function of the input
from the final oscillator amplitudes through a linear readout. Writes the loss curve to
velk-examples/train_resonance.png.
"""
import os

# PyTorch's OpenMP workers spin after each operation and slow velk's pool; set before PyTorch loads.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import torch
from torch import nn

import _figures
import velk._velk_core as core


def dl(t):
    # A fresh compact float64 copy for the bridge: it reads only compact row-major strides, and
    # PyTorch may hand over a tensor with a length-1 axis (a batch of one, a [1, n] gradient) whose
    # strides are not those, even when it calls the tensor contiguous.
    return torch.empty(t.shape, dtype=torch.float64).copy_(t.detach())


class ResonanceFunction(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x, *weights):
        out, bctx = bridge.forward(dl(x), [dl(w) for w in weights])
        ctx.bctx = bctx
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, grad_output):
        grads = ctx.bctx.backward(dl(grad_output))
        return (None, *[torch.from_dlpack(g) for g in grads])


class Resonance(nn.Module):
    def __init__(self, n_oscillators, n_dims, n_steps=5, seed=0):
        super().__init__()
        self.bridge = core.ResonanceLayerBridge(n_oscillators, n_dims, n_steps=n_steps, dt=0.05, seed_counter=seed)
        names = ["coupling", "decay", "input_proj_weight", "modulation", "base_frequency"]
        for name, value in zip(names, self.bridge.parameter_values()):
            self.register_parameter(name, nn.Parameter(torch.from_dlpack(value).clone()))
        self.names = names

    def forward(self, x):
        return ResonanceFunction.apply(self.bridge, x, *[getattr(self, n) for n in self.names])


def main():
    torch.manual_seed(0)
    n_dims, n_osc = 4, 16
    x = torch.randn(64, n_dims, dtype=torch.float64)
    y = torch.sin(x.sum(dim=1, keepdim=True)) + 0.5 * x[:, :1] ** 2

    model = nn.Sequential(Resonance(n_osc, n_dims), nn.Linear(n_osc, 1).double())
    opt = torch.optim.Adam(model.parameters(), lr=0.02)
    losses = []
    for step in range(60):
        opt.zero_grad()
        loss = nn.functional.mse_loss(model(x), y)
        loss.backward()
        opt.step()
        losses.append(loss.item())
        if step % 10 == 0 or step == 59:
            print(f"step {step:3d}  loss {loss.item():.5f}")
    constant = y.var(unbiased=False).item()  # the error of always predicting the mean
    print(f"loss went from {losses[0]:.5f} to {losses[-1]:.5f} (predicting the mean of y scores {constant:.5f})")
    assert losses[-1] < losses[0], "training did not reduce the loss"
    _figures.loss_curves("train_resonance.png", "resonance layer + linear readout", {"mean squared error": losses},
                         ylabel="mean squared error", baselines={"predicting the mean": constant})


if __name__ == "__main__":
    main()
