"""Train a PyTorch feature layer in front of velk's full stacked concept model.

DERIroModelBridge owns the stacked resonance model (its weights stay fixed here); a
torch.autograd.Function hands the features to the bridge as DLPack tensors and calls the returned
context's backward for the gradient with respect to them. A plain PyTorch linear layer learns
features that the fixed model classifies well: the negative log-likelihood goes down. Writes the
loss curve to velk-examples/train_full_model.png.
"""
import os

# PyTorch's OpenMP workers spin after each operation and slow velk's pool; set before PyTorch loads.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import math

import torch
from torch import nn

import _figures
import velk._velk_core as core


def dl(t):
    # A fresh compact float64 copy for the bridge: it reads only compact row-major strides, and
    # PyTorch may hand over a tensor with a length-1 axis (a batch of one, a [1, n] gradient) whose
    # strides are not those, even when it calls the tensor contiguous.
    return torch.empty(t.shape, dtype=torch.float64).copy_(t.detach())


class FullModelFunction(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        out, bctx = bridge.forward(dl(x))
        ctx.bctx = bctx
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, grad_output):
        return None, torch.from_dlpack(ctx.bctx.backward(dl(grad_output)))


def main():
    torch.manual_seed(0)
    n_in, n_dims, n_concepts = 6, 8, 3
    x = torch.randn(96, n_in, dtype=torch.float64)
    labels = (x[:, 0] > 0).long() + (x[:, 1] > 0.5).long()

    bridge = core.DERIroModelBridge(n_resonances=12, n_dims=n_dims, n_concepts=n_concepts, n_layers=2, n_steps=4,
                                    dt=0.05, seed_counter=1)
    features = nn.Linear(n_in, n_dims).double()
    opt = torch.optim.Adam(features.parameters(), lr=0.03)
    losses = []
    for step in range(60):
        opt.zero_grad()
        log_probs = FullModelFunction.apply(bridge, features(x))
        loss = nn.functional.nll_loss(log_probs, labels)
        loss.backward()
        opt.step()
        losses.append(loss.item())
        if step % 10 == 0 or step == 59:
            print(f"step {step:3d}  loss {loss.item():.5f}")
    uniform = math.log(n_concepts)  # the loss of a uniform guess
    accuracy = (log_probs.argmax(dim=1) == labels).double().mean().item()
    print(f"loss went from {losses[0]:.5f} to {losses[-1]:.5f} (a uniform guess scores {uniform:.5f}); "
          f"training accuracy {accuracy:.3f}")
    assert losses[-1] < losses[0], "training did not reduce the loss"
    _figures.loss_curves("train_full_model.png", "PyTorch features into the fixed concept model",
                         {"negative log-likelihood": losses}, ylabel="negative log-likelihood",
                         baselines={f"uniform guess (ln {n_concepts})": uniform})


if __name__ == "__main__":
    main()
