"""Slot attention and the temporal slot-attention tracker against the same computations written in
plain PyTorch (float64, CPU).

Cases: one training step of SlotAttentionModuleBridge (forward + backward through torch.autograd,
B = 16, N = 64, input_dim 64, 8 slots, slot_dim 64, 3 iterations) and
TemporalSlotAttentionMOTBridge.track_sequence (T = 20 frames of N = 16 detections, detection_dim
4, 8 slots, slot_dim 64, 3 iterations). The PyTorch forms are what a competent user writes:
F.layer_norm, F.linear, batched products, the three GRU gates as one input and one hidden product
(torch.sigmoid in double precision), gradients taken only for the input; the tracker under
torch.no_grad. Both sides run with the same number of threads (all cores, one). DLPack copies are
included in the bridge timings. Prints times, ratios (PyTorch time / bridge time, above 1 means the
bridge is faster) and the peak resident memory each variant adds."""
import math
import sys

import torch
import torch.nn.functional as F

import velk._velk_core as core

import _harness

torch.set_default_dtype(torch.float64)


def dl(t):
    return t.detach().contiguous()


class SlotAttentionFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x, seed):
        out, c = bridge.forward(dl(x), seed)
        ctx.bctx = c
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, g):
        return None, torch.from_dlpack(ctx.bctx.backward(dl(g))), None


def torch_params(d, n_in, hidden, gen):
    u = lambda *s, fan: (torch.rand(*s, generator=gen) * 2 - 1) * math.sqrt(6.0 / fan)
    p = {
        "mu": torch.zeros(1, 1, d), "log_sigma": torch.zeros(1, 1, d),
        "k": u(d, n_in, fan=n_in + d), "v": u(d, n_in, fan=n_in + d), "q": u(d, d, fan=2 * d),
        "w_ih": u(3 * d, d, fan=2 * d), "b_ih": u(3 * d, fan=2 * d), "w_hh": u(3 * d, d, fan=2 * d),
        "b_hh": u(3 * d, fan=2 * d), "m0": u(hidden, d, fan=d + hidden), "b0": u(hidden, fan=d + hidden),
        "m1": u(d, hidden, fan=d + hidden), "b1": u(d, fan=d + hidden),
    }
    return p


def gru_cell(x, h, p, pre=""):
    gi = F.linear(x, p[pre + "w_ih"], p[pre + "b_ih"])
    gh = F.linear(h, p[pre + "w_hh"], p[pre + "b_hh"])
    d = h.shape[-1]
    z = torch.sigmoid(gi[..., :d] + gh[..., :d])
    r = torch.sigmoid(gi[..., d:2 * d] + gh[..., d:2 * d])
    n = torch.tanh(gi[..., 2 * d:] + r * gh[..., 2 * d:])
    return n * (1 - z) + z * h


def torch_slot_attention(x, p, s, iters, gen, eps=1e-8):
    b, _, n_in = x.shape
    d = p["mu"].shape[-1]
    x = F.layer_norm(x, (n_in,))
    k, v = F.linear(x, p["k"]), F.linear(x, p["v"])
    slots = p["mu"] + torch.exp(p["log_sigma"]) * torch.randn(b, s, d, generator=gen)
    scale = d ** -0.5
    for _ in range(iters):
        prev = slots
        q = F.linear(F.layer_norm(slots, (d,)), p["q"])
        attn = torch.softmax(torch.bmm(k, q.transpose(1, 2)) * scale, dim=2)
        w = attn / (attn.sum(dim=1, keepdim=True) + eps)
        slots = gru_cell(torch.bmm(w.transpose(1, 2), v).reshape(-1, d), prev.reshape(-1, d), p).reshape(b, s, d)
        slots = slots + F.linear(torch.relu(F.linear(F.layer_norm(slots, (d,)), p["m0"], p["b0"])), p["m1"], p["b1"])
    return slots


def slot_case():
    b, n, n_in, s, d, iters = 16, 64, 64, 8, 64, 3
    bridge = core.SlotAttentionModuleBridge(s, d, n_in, iters)
    gen = torch.Generator().manual_seed(0)
    p = torch_params(d, n_in, 128, gen)
    x = torch.randn(b, n, n_in, generator=gen).requires_grad_()
    seed = core.Seed(0, 0)

    def run_torch():
        out = torch_slot_attention(x, p, s, iters, gen)
        torch.autograd.grad(out.sum(), [x])

    def run_bridge():
        out = SlotAttentionFn.apply(bridge, x, seed)
        torch.autograd.grad(out.sum(), [x])

    return {"torch": run_torch, "bridge": run_bridge}


def torch_track(frames, p, s, iters, gen, threshold=0.3):
    d = p["mu"].shape[-1]
    prev, matched, compared, sims, history = None, 0, 0, [], []
    with torch.no_grad():
        for f in frames:
            h = F.linear(torch.relu(F.linear(f, p["e0"], p["eb0"])), p["e1"], p["eb1"])
            slots = torch_slot_attention(h.unsqueeze(0), p, s, iters, gen)
            if prev is not None:
                slots = F.layer_norm(gru_cell(slots.reshape(s, d), prev.reshape(s, d), p, "t_").reshape(1, s, d), (d,))
                sim = F.normalize(prev[0], dim=1, eps=0.0) @ F.normalize(slots[0], dim=1, eps=0.0).t()
                best, col = sim.max(dim=1)
                taken, m = set(), []
                for i in torch.argsort(best, descending=True, stable=True).tolist():
                    c = int(col[i])
                    ok = c not in taken and float(best[i]) > threshold
                    if ok:
                        taken.add(c)
                    m.append(c if ok else -1)
                matched += sum(j >= 0 for j in m)
                compared += s
                sims.append(float(best.sum()) / s)
            history.append(slots)
            prev = slots
    return history, matched / max(compared, 1), sims


def track_case():
    t_frames, n, det, s, d, iters = 20, 16, 4, 8, 64, 3
    bridge = core.TemporalSlotAttentionMOTBridge(det, s, d, iters)
    gen = torch.Generator().manual_seed(0)
    p = torch_params(d, d, 128, gen)
    u = lambda *sh, fan: (torch.rand(*sh, generator=gen) * 2 - 1) * math.sqrt(6.0 / fan)
    p.update({"e0": u(d, det, fan=det + d), "eb0": u(d, fan=det + d), "e1": u(d, d, fan=2 * d), "eb1": u(d, fan=2 * d)})
    for key in ("w_ih", "b_ih", "w_hh", "b_hh"):
        p["t_" + key] = p[key].clone()
    frames = [torch.randn(n, det, generator=gen) for _ in range(t_frames)]
    seed = core.Seed(0, 0)
    return {"torch": lambda: torch_track(frames, p, s, iters, gen), "bridge": lambda: bridge.track_sequence(frames, seed)}


CASES = {"SlotAttentionModuleBridge": slot_case, "TemporalSlotAttentionMOTBridge.track_sequence": track_case}


def make_case(name):
    return CASES[name]()


def main():
    reps = 5 if "--quick" in sys.argv else 15
    print(f"torch {torch.__version__}; time = best of {reps} steps, PyTorch and bridge alternating in one process; "
          f"peak = resident memory the case adds (own process); ratio = PyTorch time / bridge time")
    _harness.compare_interleaved(CASES, reps, threads=(0, 1), name_width=46, widths=(8, 6, 5))


if __name__ == "__main__":
    _harness.entry(make_case, main)
