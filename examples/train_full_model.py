"""Train a PyTorch feature layer in front of velk's full stacked concept model.

DERIroModelBridge owns the stacked resonance model (its weights stay fixed here); a
torch.autograd.Function hands the features to the bridge as DLPack tensors and calls the returned
context's backward for the gradient with respect to them. A plain PyTorch linear layer learns
features that the fixed model classifies well: the negative log-likelihood goes down.
"""
import torch
from torch import nn

import velk._velk_core as core


def dl(t):
    return t.detach().contiguous()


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
    print(f"loss went from {losses[0]:.5f} to {losses[-1]:.5f}")
    assert losses[-1] < losses[0], "training did not reduce the loss"


if __name__ == "__main__":
    main()
