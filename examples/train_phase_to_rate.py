"""Train a PyTorch encoder in front of velk's phase-to-rate converter.

A small PyTorch encoder maps each input to a phase and an amplitude per oscillator;
PhaseToRateConverterBridge turns them into sparse firing rates (a softmax over the oscillators),
and a PyTorch decoder reconstructs the input from the rates. The loss is the reconstruction error
plus velk's sparsity regularisation loss on the rates (SparsityRegularizationLossBridge). Both
bridges are wrapped in torch.autograd.Function adapters that exchange DLPack tensors and call the
returned contexts' backward for the input gradients: the total loss goes down. Writes the loss
curves to velk-examples/train_phase_to_rate.png.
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


class PhaseToRate(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, phase, amplitude):
        rates, bctx = bridge.forward(dl(phase), dl(amplitude))
        ctx.bctx = bctx
        return torch.from_dlpack(rates)

    @staticmethod
    def backward(ctx, grad_rates):
        g_phase, g_amp = ctx.bctx.backward(dl(grad_rates))
        return None, torch.from_dlpack(g_phase), torch.from_dlpack(g_amp)


class SparsityLoss(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, activations):
        loss, bctx = bridge.forward(dl(activations))
        ctx.bctx = bctx
        return torch.from_dlpack(loss)

    @staticmethod
    def backward(ctx, grad_loss):
        return None, torch.from_dlpack(ctx.bctx.backward(dl(grad_loss)))


def main():
    torch.manual_seed(0)
    n_in, n_osc = 12, 16
    basis = torch.randn(4, n_in, dtype=torch.float64)
    x = torch.rand(128, 4, dtype=torch.float64) @ basis  # inputs on a 4-dimensional subspace

    converter = core.PhaseToRateConverterBridge(n_osc, mode="soft", initial_temperature=0.5)
    sparsity = core.SparsityRegularizationLossBridge(target_sparsity=0.8, temperature=0.1)
    phase_net = nn.Linear(n_in, n_osc).double()
    amp_net = nn.Sequential(nn.Linear(n_in, n_osc), nn.Softplus()).double()
    decoder = nn.Linear(n_osc, n_in).double()
    params = [*phase_net.parameters(), *amp_net.parameters(), *decoder.parameters()]
    opt = torch.optim.Adam(params, lr=0.02)
    losses, recon_losses = [], []
    for step in range(80):
        opt.zero_grad()
        rates = PhaseToRate.apply(converter, phase_net(x), amp_net(x))
        recon_loss = nn.functional.mse_loss(decoder(rates * n_osc), x)
        loss = recon_loss + 0.1 * SparsityLoss.apply(sparsity, rates).sum()
        loss.backward()
        opt.step()
        losses.append(loss.item())
        recon_losses.append(recon_loss.item())
        if step % 10 == 0 or step == 79:
            print(f"step {step:3d}  loss {loss.item():.5f}  reconstruction {recon_loss.item():.5f}")
    print(f"loss went from {losses[0]:.5f} to {losses[-1]:.5f}")
    assert losses[-1] < losses[0], "training did not reduce the loss"
    _figures.loss_curves("train_phase_to_rate.png", "encoder, phase-to-rate converter, decoder",
                         {"total loss": losses, "reconstruction error": recon_losses})


if __name__ == "__main__":
    main()
