"""One training step (forward + backward through torch.autograd, DLPack copies included) of the
oscillatory attention bridge and the hybrid classifier bridge against the same models written in
plain PyTorch (float64, CPU), at 1 and 4 threads. The PyTorch attention is the form a competent
user writes: one fused input projection, the phase bias through cos(a - b) = cos a cos b + sin a sin b
as a product, and scaled_dot_product_attention with the bias as its additive mask. Prints times,
ratios (PyTorch time / bridge time, above 1 means the bridge is faster) and the peak resident
memory each variant adds."""
import math
import sys

import torch
import torch.nn.functional as F

import velk._velk_core as core

import _harness

torch.set_default_dtype(torch.float64)
TWO_PI = 6.283185307179586


def dl(t):
    return t.detach().contiguous()


class AttentionFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x, phase):
        out, c = bridge.forward(dl(x), dl(phase))
        ctx.bctx = c
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, g):
        gx, gp, _ = ctx.bctx.backward(dl(g))
        return None, torch.from_dlpack(gx), torch.from_dlpack(gp)


class HybridFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        out, c = bridge.forward(dl(x))
        ctx.bctx = c
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, g):
        return None, torch.from_dlpack(ctx.bctx.backward(dl(g)))


def torch_attention(x, phase, w_qkv, b_qkv, w_o, b_o, alpha, n_heads):
    B, S, D = x.shape
    q, k, v = (x @ w_qkv + b_qkv).reshape(B, S, 3, n_heads, D // n_heads).permute(2, 0, 3, 1, 4)
    phi = phase.transpose(1, 2)  # [B, H, S]
    cs = torch.stack([torch.cos(phi), torch.sin(phi)], dim=-1)  # [B, H, S, 2]
    bias = (cs @ cs.transpose(-1, -2)) * alpha.reshape(1, n_heads, 1, 1)
    out = F.scaled_dot_product_attention(q, k, v, attn_mask=bias)
    return out.transpose(1, 2).reshape(B, S, D) @ w_o + b_o


def attention_case(B, S, D, H):
    bridge = core.OscillatoryAttentionBridge(D, H, seed_counter=1)
    alpha = torch.linspace(-1.0, 1.0, H)
    bridge.set_alpha(alpha.tolist())
    g = torch.Generator().manual_seed(0)
    w_qkv, b_qkv = torch.randn(D, 3 * D, generator=g) / math.sqrt(D), torch.randn(3 * D, generator=g)
    w_o, b_o = torch.randn(D, D, generator=g) / math.sqrt(D), torch.randn(D, generator=g)
    x = torch.randn(B, S, D, generator=g).requires_grad_()
    phase = (torch.rand(B, S, H, generator=g) * 6.28).requires_grad_()

    def run_torch():
        out = torch_attention(x, phase, w_qkv, b_qkv, w_o, b_o, alpha, H)
        torch.autograd.grad(out.sum(), [x, phase])

    def run_bridge():
        out = AttentionFn.apply(bridge, x, phase)
        torch.autograd.grad(out.sum(), [x, phase])

    return {"torch": run_torch, "bridge": run_bridge}


def torch_hybrid_model(n_input, n_classes, D=64, H=4, L=2, sizes=(4, 8, 32), n_steps=5, dt=0.01):
    """The hybrid classifier as a competent PyTorch user writes it: fused layer norms, GELU and
    attention kernels, the band coupling through the angle-difference identity as products; the
    band amplitudes, which never reach the output, are left out."""
    g = torch.Generator().manual_seed(1)
    T = sum(sizes)

    def lin(i, o):
        return torch.randn(i, o, generator=g) / math.sqrt(i), torch.randn(o, generator=g) * 0.1

    p = {"in": lin(n_input, T * D), "ph": lin(n_input, T * H), "cls0": lin(D, D), "cls1": lin(D, n_classes)}
    p["freq"] = torch.cat([torch.full((n,), f) for n, f in zip(sizes, (2.0, 6.0, 40.0))])
    p["w"] = [torch.randn(n, n, generator=g) / n for n in sizes]
    p["layers"] = [
        dict(qkv=lin(D, 3 * D), o=lin(D, D), f0=lin(D, 4 * D), f1=lin(4 * D, D), alpha=torch.linspace(-1, 1, H))
        for _ in range(L)
    ]
    ones, zeros = torch.ones(D), torch.zeros(D)

    def forward(x):
        B = x.shape[0]
        tokens = torch.addmm(p["in"][1], x, p["in"][0]).reshape(B, T, D)
        phase = torch.remainder(torch.addmm(p["ph"][1], x, p["ph"][0]).reshape(B, T, H), TWO_PI).mean(2)
        for layer in p["layers"]:
            for _ in range(n_steps):
                parts, lo = [], 0
                for n, w in zip(sizes, p["w"]):
                    ph = phase[:, lo : lo + n]
                    s, c = torch.sin(ph), torch.cos(ph)
                    coupling = torch.cos(ph) * (s @ w.t()) - torch.sin(ph) * (c @ w.t())
                    parts.append(torch.remainder(ph + p["freq"][lo : lo + n] * (dt * TWO_PI) + coupling * dt, TWO_PI))
                    lo += n
                phase = torch.cat(parts, 1)
            heads = phase.unsqueeze(2).expand(B, T, H)
            tokens = tokens + torch_attention(F.layer_norm(tokens, (D,), ones, zeros), heads, *layer["qkv"],
                                              *layer["o"], layer["alpha"], H)
            f = F.gelu(torch.addmm(layer["f0"][1], F.layer_norm(tokens, (D,), ones, zeros).reshape(-1, D), layer["f0"][0]))
            tokens = tokens + torch.addmm(layer["f1"][1], f, layer["f1"][0]).reshape(B, T, D)
        z = F.layer_norm(tokens.mean(1), (D,), ones, zeros)
        logits = torch.addmm(p["cls1"][1], torch.relu(torch.addmm(p["cls0"][1], z, p["cls0"][0])), p["cls1"][0])
        return torch.log_softmax(torch.clamp(logits, -50, 50), -1)

    return forward


def hybrid_case(B=32, n_input=128, n_classes=10):
    bridge = core.HybridDERIroV2Bridge(n_input, n_classes, seed_counter=1)
    model = torch_hybrid_model(n_input, n_classes)
    x = torch.randn(B, n_input, generator=torch.Generator().manual_seed(0)).requires_grad_()

    def run_torch():
        torch.autograd.grad(model(x).sum(), [x])

    def run_bridge():
        torch.autograd.grad(HybridFn.apply(bridge, x).sum(), [x])

    return {"torch": run_torch, "bridge": run_bridge}


def make_case(name):
    if name == "attention-B8-S128-D256-H8":
        return attention_case(8, 128, 256, 8)
    if name == "attention-B32-S44-D64-H4":
        return attention_case(32, 44, 64, 4)
    if name == "hybrid-B32-in128-cls10":
        return hybrid_case()
    raise ValueError(name)


CASES = ["attention-B8-S128-D256-H8", "attention-B32-S44-D64-H4", "hybrid-B32-in128-cls10"]


PEER = ("plain PyTorch float64 autograd with the parameters as constants, input gradients only: one fused QKV "
        "projection, the phase bias as a rank-2 product passed as scaled_dot_product_attention's additive mask; "
        "the hybrid with torch's layer norm and GELU and the band coupling by the angle-difference identity")


def main():
    reps = 3 if "--quick" in sys.argv else 9
    print(f"peer: {PEER}")
    print(f"torch {torch.__version__}; median of {reps} steps; peak = resident memory the case adds (own "
          f"process); ratio = PyTorch time / bridge time")
    _harness.compare_medians(CASES, reps, (1, 4), name_width=28, widths=(8, 6, 5),
                             label=lambda n: f"{n} thread{'s' if n > 1 else ' '}", one_line=False)


if __name__ == "__main__":
    _harness.entry(make_case, main)
