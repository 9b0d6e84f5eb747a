"""The tracker ablation baselines (float64, CPU) against the same trackers in plain PyTorch with the
bridges' own weights (read from their state_dict): the static phase tracker at the defaults
(detection_dim 4, bands 4/8/16, 5 steps) - encode + backward through torch.autograd (DLPack copies
and the context's recomputation included; input gradient only) and `track_sequence` over T = 20
frames of N = 8 detections (all frames encoded in one call, every earlier frame advanced in one
call, one batched similarity product, greedy matching per transition) - and slot attention without
the frame-to-frame GRU (num_slots 8, slot_dim 64, 3 iterations, N = 16): `process_frame` + backward
with the bridge's slot noise drawn through NumPy's PCG64. Every case checks that both sides give
the same results before it is timed; both run alternately in one process at equal threads on the
same pinned cores, once at 1 and once at 4 cores. Prints times and ratios (PyTorch time / velk
time; above 1 means velk is faster). `python bench_ablation.py` (or `--cores N` for one count)."""
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from _cores import compare_at_cores, interleave, pin_from_argv  # noqa: E402

CORES = pin_from_argv()

import math  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

import _tracker_torch as st  # noqa: E402
import velk._velk_core as core  # noqa: E402
from _records import params  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(CORES)
SIZES = (4, 8, 16)
N_OSC = sum(SIZES)
D = 4
STEPS = 5
TWO_PI = 2 * math.pi
K, SD, ITERS, N_DET = 8, 64, 3, 16
PEER = ("PyTorch with the bridges' weights, input gradients only; the static track_sequence batched (all frames "
        "encoded in one call, every earlier frame advanced in one call, one batched similarity product, greedy "
        "matching per transition); slot attention in the module's GRU form with the bridge's slot noise")


# ---------------------------------------------------------------- static phase tracker in PyTorch

def static_model(bridge):
    p = [torch.from_numpy(v) for v in params(bridge.state_dict(), "po" * 4 + "p" + "ccc")]
    return [(p[0], p[1]), (p[2], p[3]), (p[4], p[5]), (p[6], p[7])], p[8]


class Wrap(torch.autograd.Function):
    """The phase wrap, differentiated as the identity."""

    @staticmethod
    def forward(ctx, x):
        return torch.remainder(x, TWO_PI)

    @staticmethod
    def backward(ctx, g):
        return g


def t_encode(x, enc):
    (w0, b0), (w1, b1), (a0, c0), (a1, c1) = enc
    return Wrap.apply(torch.relu(x @ w0 + b0) @ w1 + b1), torch.nn.functional.softplus(torch.relu(x @ a0 + c0) @ a1 + c1)


def t_evolve(p, freq):
    step = 0.06283185307179587 * freq
    for _ in range(STEPS):
        p = torch.remainder(torch.remainder(p + step, TWO_PI) + TWO_PI, TWO_PI)
    return p


def features(p):
    return torch.cat([torch.cos(p), torch.sin(p)], -1)


def t_encode_backward(x, model):
    enc, _ = model
    x = x.clone().requires_grad_()
    p, a = t_encode(x, enc)
    return torch.autograd.grad(p.sum() + a.sum(), x)[0]


def t_track(frames, model):
    enc, freq = model
    (w0, b0), (w1, b1) = enc[:2]
    n, t = frames[0].shape[0], len(frames)
    with torch.no_grad():
        phase = torch.remainder(torch.relu(torch.cat(frames) @ w0 + b0) @ w1 + b1, TWO_PI)
        ev = t_evolve(phase[:-n], freq)
        sim = torch.bmm(features(ev).view(t - 1, n, -1), features(phase[n:]).view(t - 1, n, -1).transpose(1, 2))
        sim = (sim / (math.sqrt(N_OSC) + 1e-6) ** 2).numpy()
        matches = [st.greedy(sim[r], 0.3) for r in range(t - 1)]
        matched = sum(j >= 0 for m in matches for j in m)
        return matches, [sim[r].max(1).mean() for r in range(t - 1)], matched / max(n * (t - 1), 1)


def dl(t):
    return t.detach().contiguous()


class Encode(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        p, a, c = bridge.encode(dl(x))
        ctx.c = c
        return torch.from_dlpack(p), torch.from_dlpack(a)

    @staticmethod
    def backward(ctx, gp, ga):
        return None, torch.from_dlpack(ctx.c.backward(dl(gp), dl(ga)))


def b_encode_backward(bridge, x):
    x = x.clone().requires_grad_()
    p, a = Encode.apply(bridge, x)
    return torch.autograd.grad(p.sum() + a.sum(), x)[0]


# ---------------------------------------------------------------- slot attention without GRU

def t_process_backward(det, w, counter):
    noise = torch.from_numpy(st.noise(st.pcg64(counter), K * SD)).view(1, K, SD)
    det = det.clone().requires_grad_()
    return torch.autograd.grad(st.bind(det.unsqueeze(0), noise, w, ITERS).sum(), det)[0]


class ProcessFrame(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, det, seed):
        out, c = bridge.process_frame(dl(det), seed)
        ctx.c = c
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, g):
        return None, torch.from_dlpack(ctx.c.backward(dl(g))), None


def b_process_backward(bridge, det, seed):
    det = det.clone().requires_grad_()
    return torch.autograd.grad(ProcessFrame.apply(bridge, det, seed).sum(), det)[0]


def close(a, b, tol):
    return float((a - b).abs().max()) <= tol * (1.0 + float(b.abs().max()))


def measure():
    static = core.PhaseTrackerStaticBridge(D, *SIZES, n_discrete_steps=STEPS)
    model = static_model(static)
    g = torch.Generator().manual_seed(1)
    x = torch.randn(8, D, generator=g)
    base = torch.randn(8, D, generator=g)
    frames = [base + 0.05 * k + 0.01 * torch.randn(8, D, generator=g) for k in range(20)]
    nogru = core.SlotAttentionNoGRUBridge(D, K, SD, ITERS)
    w = st.weights(nogru, st.NO_GRU)
    det = torch.randn(N_DET, D, generator=g)

    assert close(b_encode_backward(static, x), t_encode_backward(x, model), 1e-12), "encode gradients differ"
    r = static.track_sequence(frames)
    matches, sims, pres = t_track(frames, model)
    assert r.identity_matches == matches and r.identity_preservation == pres, "track_sequence: the matches differ"
    assert np.allclose(r.per_frame_similarity, sims, rtol=1e-12, atol=1e-14)
    # velk's GRU gates run in single precision (the module's logistic function).
    assert close(b_process_backward(nogru, det, core.Seed(0, 0)), t_process_backward(det, w, 0), 1e-5)

    seed, state = core.Seed(0, 0), {"counter": 0}

    def peer_process():
        state["counter"] += K * SD
        t_process_backward(det, w, state["counter"])

    cases = [
        ("static encode+backward N=8", lambda: t_encode_backward(x, model), lambda: b_encode_backward(static, x)),
        ("static track_sequence T=20 N=8", lambda: t_track(frames, model), lambda: static.track_sequence(frames)),
        ("SA-no-GRU process_frame+backward N=16", peer_process, lambda: b_process_backward(nogru, det, seed)),
    ]
    rows = []
    for name, peer, ours in cases:
        (tp, tv), spread = interleave([peer, ours])
        rows.append((name, tp, tv, max(spread)))
    return rows


if __name__ == "__main__":
    compare_at_cores(measure, PEER)
