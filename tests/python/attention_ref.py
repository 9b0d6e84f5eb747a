"""Oscillatory attention in plain PyTorch, for the attention and hybrid classifier tests."""
import torch


def reference(x, w, alpha, n_heads, phase=None, mask=None):
    """The layer in plain PyTorch, in the order its description gives."""
    B, S, D = x.shape
    dh = D // n_heads

    def lin(name, t):
        W, b = w[name]
        return t @ W + b

    def heads(t):
        return t.reshape(B, S, n_heads, dh).transpose(1, 2)

    q, k, v = heads(lin("w_q", x)), heads(lin("w_k", x)), heads(lin("w_v", x))
    scores = (q @ k.transpose(2, 3)) * float(dh) ** -0.5
    phi = lin("phase_proj", x) if phase is None else phase
    phi = phi.transpose(1, 2)
    bias = torch.cos(phi.unsqueeze(3) - phi.unsqueeze(2)) * alpha.reshape(1, n_heads, 1, 1)
    scores = scores + bias
    if mask is not None:
        scores = scores.masked_fill((mask == 0).reshape(1, 1, S, S), float("-inf"))
    m = scores.detach().amax(dim=3, keepdim=True)
    e = torch.exp(scores - m)
    wts = e / e.sum(dim=3, keepdim=True)
    out = (wts @ v).transpose(1, 2).reshape(B, S, D)
    return lin("w_o", out)
