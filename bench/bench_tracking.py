"""Slot attention and the temporal slot-attention tracker against the same computations written in
plain PyTorch (float64, CPU).

Cases: one training step of SlotAttentionModuleBridge (forward + backward through torch.autograd,
B = 16, N = 64, input_dim 64, 8 slots, slot_dim 64, 3 iterations) and
TemporalSlotAttentionMOTBridge.track_sequence (T = 20 frames of N = 16 detections, detection_dim
4, 8 slots, slot_dim 64, 3 iterations). The PyTorch forms are what a competent user writes:
F.layer_norm, F.linear, batched products, the three GRU gates as one input and one hidden product
(torch.sigmoid in double precision), gradients taken only for the input; the tracker under
torch.no_grad with the bridge's own weights and slot noise (drawn through NumPy's PCG64), all
frames encoded and bound in one batch, the temporal GRU then frame by frame, its results checked
against the bridge's before timing. Both sides run with the same number of threads (all cores,
four, one) on the same pinned cores. DLPack copies are included in the bridge timings. Prints
times, ratios (PyTorch time / bridge time, above 1 means the bridge is faster) and the peak
resident memory each variant adds."""
import math
import sys

import torch
import torch.nn.functional as F

import velk._velk_core as core

import numpy as np

import _harness
import _tracker_torch as st

torch.set_default_dtype(torch.float64)
PEER = ("PyTorch slot attention in the module's GRU form (fused gate products), input gradient only; the "
        "tracker batched over its frames with the bridge's weights and noise, the temporal GRU frame by frame")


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


def torch_track(bridge, frames, counter, k=8, d=64, iters=3, threshold=0.3):
    """The bridge's track_sequence in PyTorch: every frame's noise drawn in frame order from
    Seed(counter, 0), all frames bound in one batch, then carried and matched frame by frame."""
    w = st.weights(bridge, st.TEMPORAL)
    bg = st.pcg64(counter)
    noise = torch.from_numpy(np.concatenate([st.noise(bg, k * d) for _ in frames])).view(len(frames), k, d)
    history, matches, sims = [], [], []
    with torch.no_grad():
        bound = st.bind(torch.stack(frames), noise, w, iters)
        prev = bound[0:1]
        history.append(prev)
        for t in range(1, len(frames)):
            cur = st.carry(bound[t:t + 1], prev, w)
            sim = st.cosine(prev, cur)[0].numpy()
            matches.append(st.greedy(sim, threshold))
            sims.append(sim.max(1).mean())
            history.append(cur)
            prev = cur
    matched = sum(j >= 0 for m in matches for j in m)
    return history, matches, matched / max(k * (len(frames) - 1), 1), sims


def track_case():
    t_frames, n, det = 20, 16, 4
    bridge = core.TemporalSlotAttentionMOTBridge(det, 8, 64, 3)
    gen = torch.Generator().manual_seed(0)
    frames = [torch.randn(n, det, generator=gen) for _ in range(t_frames)]
    hist, matches, pres, sims = bridge.track_sequence(frames, core.Seed(0, 0))
    phist, pmatches, ppres, psims = torch_track(bridge, frames, 0)
    assert matches == pmatches and pres == ppres, "track_sequence: the matches differ"
    # velk's GRU gates run in single precision (the module's logistic function): slots agree to ~1e-7.
    for a, b in zip(hist, phist):
        assert (torch.from_dlpack(a) - b).abs().max() <= 1e-5 * b.abs().max(), "track_sequence: the slots differ"
    assert np.allclose(sims, psims, rtol=1e-5, atol=1e-7)
    seed, draws = core.Seed(0, 0), 8 * 64 * t_frames
    state = {"counter": 0}

    def run_torch():
        state["counter"] += draws
        torch_track(bridge, frames, state["counter"])

    return {"torch": run_torch, "bridge": lambda: bridge.track_sequence(frames, seed)}


CASES = {"SlotAttentionModuleBridge": slot_case, "TemporalSlotAttentionMOTBridge.track_sequence": track_case}


def make_case(name):
    return CASES[name]()


def main():
    reps = 5 if "--quick" in sys.argv else 15
    print(f"torch {torch.__version__}; time = best of {reps} steps, PyTorch and bridge alternating in one process; "
          f"peak = resident memory the case adds (own process); ratio = PyTorch time / bridge time")
    print(f"peer: {PEER}")
    _harness.compare_interleaved(CASES, reps, threads=(0, 4, 1), name_width=46, widths=(8, 6, 5))


if __name__ == "__main__":
    _harness.entry(make_case, main)
