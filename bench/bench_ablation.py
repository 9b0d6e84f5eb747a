"""The tracker ablation baselines (float64, CPU) against the same trackers in plain PyTorch written
the way a competent user would: the static phase tracker at the defaults (detection_dim 4, bands
4/8/16, 5 steps) - encode + backward through torch.autograd (DLPack copies and the context's
recomputation included) and `track_sequence` over T = 20 frames of N = 8 detections (phase
coherence by the angle-difference identity as one product, greedy matching in Python) - and
slot attention without the frame-to-frame GRU (num_slots 8, slot_dim 64, 3 iterations, N = 16):
`process_frame` + backward. Prints times and ratios (PyTorch time / bridge time; above 1 means the
bridge is faster). Use `--cores N` for equal thread counts."""
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from _cores import pin_from_argv, timed  # noqa: E402

CORES = pin_from_argv()

import math  # noqa: E402

import torch  # noqa: E402

import velk._velk_core as core  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(CORES)
SIZES = (4, 8, 16)
N_OSC = sum(SIZES)
D = 4
STEPS = 5
TWO_PI = 2 * math.pi


def lin(g, i, o):
    b = math.sqrt(6.0 / (i + o))
    return ((torch.rand(i, o, generator=g) * 2 - 1) * b).requires_grad_(), \
        ((torch.rand(o, generator=g) * 2 - 1) * b).requires_grad_()


# ---------------------------------------------------------------- static phase tracker in PyTorch

def static_model(seed=0):
    g = torch.Generator().manual_seed(seed)
    enc = [lin(g, D, 64), lin(g, 64, N_OSC), lin(g, D, 64), lin(g, 64, N_OSC)]
    freq = torch.tensor([2.0] * SIZES[0] + [6.0] * SIZES[1] + [40.0] * SIZES[2])
    return enc, freq


class Wrap(torch.autograd.Function):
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
        p = Wrap.apply(Wrap.apply(p + step) + TWO_PI)
    return p


def t_similarity(a, b):
    fa = torch.cat([torch.cos(a), torch.sin(a)], 1)
    fb = torch.cat([torch.cos(b), torch.sin(b)], 1)
    return fa @ fb.t() / (math.sqrt(a.shape[1]) + 1e-6) ** 2


def t_greedy(sim, threshold):
    n, m = sim.shape
    out = [-1] * n
    if m == 0:
        return out
    best, arg = sim.max(dim=1)
    taken = set()
    for i in torch.argsort(-best, stable=True).tolist():
        j = int(arg[i])
        if best[i] > threshold and j not in taken:
            out[i] = j
            taken.add(j)
    return out


def t_encode_backward(x, model):
    enc, _ = model
    x = x.clone().requires_grad_()
    p, a = t_encode(x, enc)
    (p.sum() + a.sum()).backward()
    return x.grad


def t_track(frames, model):
    enc, freq = model
    with torch.no_grad():
        matched = possible = 0
        prev = None
        sims = []
        for f in frames:
            p, _ = t_encode(f, enc)
            if prev is not None:
                s = t_similarity(t_evolve(prev, freq), p)
                m = t_greedy(s, 0.3)
                matched += sum(j >= 0 for j in m)
                possible += min(prev.shape[0], p.shape[0])
                sims.append(float(s.max(dim=1).values.mean()))
            prev = p
    return matched / max(possible, 1), sims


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
    (p.sum() + a.sum()).backward()
    return x.grad


# ---------------------------------------------------------------- slot attention without GRU in PyTorch

K, SD, ITERS, N_DET = 8, 64, 3, 16


def slot_model(seed=0):
    g = torch.Generator().manual_seed(seed)
    hidden = max(SD, 128)
    m = {
        "enc": [lin(g, D, SD), lin(g, SD, SD)],
        "mu": torch.rand(1, 1, SD, generator=g).requires_grad_(),
        "log_sigma": torch.zeros(1, 1, SD, requires_grad=True),
        "ln": [torch.nn.LayerNorm(SD).double() for _ in range(3)],
        "k": torch.nn.Linear(SD, SD, bias=False).double(),
        "v": torch.nn.Linear(SD, SD, bias=False).double(),
        "q": torch.nn.Linear(SD, SD, bias=False).double(),
        "gru": torch.nn.GRUCell(SD, SD).double(),
        "mlp": torch.nn.Sequential(torch.nn.Linear(SD, hidden), torch.nn.ReLU(), torch.nn.Linear(hidden, SD)).double(),
    }
    return m


def t_process_frame(det, m, noise):
    (w0, b0), (w1, b1) = m["enc"]
    h = (torch.relu(det @ w0 + b0) @ w1 + b1).unsqueeze(0)
    x = m["ln"][0](h)
    k, v = m["k"](x), m["v"](x)
    slots = m["mu"] + torch.exp(m["log_sigma"]) * noise
    scale = SD ** -0.5
    for _ in range(ITERS):
        prev = slots
        q = m["q"](m["ln"][1](slots))
        attn = torch.softmax(k @ q.transpose(1, 2) * scale, dim=2)
        w = attn / (attn.sum(dim=1, keepdim=True) + 1e-8)
        updates = w.transpose(1, 2) @ v
        slots = m["gru"](updates.reshape(-1, SD), prev.reshape(-1, SD)).reshape(1, K, SD)
        slots = slots + m["mlp"](m["ln"][2](slots))
    return slots


def t_process_backward(det, m, g):
    det = det.clone().requires_grad_()
    noise = torch.randn(1, K, SD, generator=g)
    t_process_frame(det, m, noise).sum().backward()
    return det.grad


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
    ProcessFrame.apply(bridge, det, seed).sum().backward()
    return det.grad


def main():
    print(f"cores: {CORES}")
    static = core.PhaseTrackerStaticBridge(D, *SIZES, n_discrete_steps=STEPS)
    model = static_model()
    g = torch.Generator().manual_seed(1)
    x = torch.randn(8, D, generator=g)
    frames = [torch.randn(8, D, generator=g) for _ in range(20)]
    nogru = core.SlotAttentionNoGRUBridge(D, K, SD, ITERS)
    sm = slot_model()
    det = torch.randn(N_DET, D, generator=g)
    seed = core.Seed(0, 0)
    cases = [
        ("static encode+backward N=8", lambda: t_encode_backward(x, model), lambda: b_encode_backward(static, x)),
        ("static track_sequence T=20 N=8", lambda: t_track(frames, model), lambda: static.track_sequence(frames)),
        ("SA-no-GRU process_frame+backward N=16", lambda: t_process_backward(det, sm, g),
         lambda: b_process_backward(nogru, det, seed)),
    ]
    for name, peer, ours in cases:
        tp, tb = timed(peer, 50), timed(ours, 50)
        print(f"{name:40s} torch {tp * 1e3:8.3f} ms  bridge {tb * 1e3:8.3f} ms  ratio {tp / tb:6.2f}")


if __name__ == "__main__":
    main()
