"""The phase tracker (float64, CPU, bands 4/8/16, detection_dim 4, 5 steps), N = 16 and 128
detections per frame: `match_frames`, `track_sequence` over T = 20 frames, and the
encode -> evolve -> similarity chain forward and backward through torch.autograd (DLPack copies and
the contexts' recomputation included), against the same model in plain PyTorch written the way a
competent user would (band coupling and phase coherence by the angle-difference identity as
matrix products, greedy matching over the similarity in Python). Prints times and ratios
(PyTorch time / bridge time; above 1 means the bridge is faster). Use `--cores N` for equal
thread counts."""
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from _cores import pin_from_argv, timed  # noqa: E402

CORES = pin_from_argv()

import math  # noqa: E402

import torch  # noqa: E402

import velk._velk_core as core  # noqa: E402
from bench_bands import torch_step  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(CORES)
SIZES = (4, 8, 16)
D = 4
STEPS = 5


def torch_model(seed=0):
    g = torch.Generator().manual_seed(seed)
    n = sum(SIZES)

    def lin(i, o):
        b = math.sqrt(6.0 / (i + o))
        return ((torch.rand(i, o, generator=g) * 2 - 1) * b, (torch.rand(o, generator=g) * 2 - 1) * b)

    enc = [lin(D, 64), lin(64, n), lin(D, 64), lin(64, n)]
    nd, nt, ng = SIZES
    w = [torch.full((nd,), 2.0), torch.full((nt,), 6.0), torch.full((ng,), 40.0),
         (torch.rand(nd, nd, generator=g) - 0.5) * (4.0 / nd), (torch.rand(nt, nt, generator=g) - 0.5) * (4.0 / nt),
         (torch.rand(ng, ng, generator=g) - 0.5) * (4.0 / ng), (torch.rand(nt, 2 * nd, generator=g) - 0.5) * 0.5,
         torch.full((nt,), 0.3), (torch.rand(ng, 2 * nt, generator=g) - 0.5) * 0.5, torch.full((ng,), 0.3),
         torch.ones(1, 1), torch.ones(1, 1), torch.ones(1, 1)]
    return enc, w


def t_encode(x, enc):
    (w0, b0), (w1, b1), (a0, c0), (a1, c1) = enc
    z = torch.relu(x @ w0 + b0) @ w1 + b1
    phase = torch.remainder(z, 2 * math.pi)
    amp = torch.nn.functional.softplus(torch.relu(x @ a0 + c0) @ a1 + c1)
    return phase, amp


def t_evolve(p, a, w):
    for _ in range(STEPS):
        p, a = torch_step(p, a, w, SIZES, 0.01)
    return p, a


def t_similarity(a, b):
    k = a.shape[1]
    return (torch.cos(a) @ torch.cos(b).t() + torch.sin(a) @ torch.sin(b).t()) / (math.sqrt(k) + 1e-6) ** 2


def t_greedy(sim, threshold):
    s = sim.numpy()
    n, m = s.shape
    out = [-1] * n
    if m == 0:
        return out
    best = s.argmax(1)
    taken = set()
    for i in sorted(range(n), key=lambda i: -s[i, best[i]]):
        j = int(best[i])
        if s[i, j] > threshold and j not in taken:
            out[i] = j
            taken.add(j)
    return out


def t_match(x, y, model):
    enc, w = model
    with torch.no_grad():
        p, a = t_encode(x, enc)
        q, _ = t_encode(y, enc)
        e, _ = t_evolve(p, a, w)
        s = t_similarity(e, q)
        return t_greedy(s, 0.3), s


def t_track(frames, model):
    enc, w = model
    with torch.no_grad():
        phases = [t_encode(f, enc)[0] for f in frames]
        matched = matchable = 0
        for t in range(1, len(frames)):
            e, _ = t_evolve(phases[t - 1], torch.ones_like(phases[t - 1]), w)
            s = t_similarity(e, phases[t])
            m = t_greedy(s, 0.3)
            s.max(1).values.mean().item()
            pairs = [(i, j) for i, j in enumerate(m) if j >= 0]
            if pairs:
                ii, jj = zip(*pairs)
                d = phases[t][list(jj)] - e[list(ii)]
                torch.sqrt(torch.cos(d).mean(1) ** 2 + torch.sin(d).mean(1) ** 2).mean().item()
            matched += len(pairs)
            matchable += min(len(phases[t - 1]), len(phases[t]))
        return matched / max(matchable, 1)


def t_chain(x, y, model):
    enc, w = model
    x = x.clone().requires_grad_()
    p, a = t_encode(x, enc)
    e, _ = t_evolve(p, a, w)
    s = t_similarity(e, y)
    s.sum().backward()
    return x.grad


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


class Evolve(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, p, a):
        q, b, c = bridge.evolve(dl(p), dl(a))
        ctx.c = c
        return torch.from_dlpack(q), torch.from_dlpack(b)

    @staticmethod
    def backward(ctx, gp, ga):
        u, v = ctx.c.backward(dl(gp), dl(ga))
        return None, torch.from_dlpack(u), torch.from_dlpack(v)


class Similarity(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, a, b):
        s, c = bridge.phase_similarity(dl(a), dl(b))
        ctx.c = c
        return torch.from_dlpack(s)

    @staticmethod
    def backward(ctx, g):
        u, v = ctx.c.backward(dl(g))
        return None, torch.from_dlpack(u), torch.from_dlpack(v)


def b_chain(bridge, x, y):
    x = x.clone().requires_grad_()
    p, a = Encode.apply(bridge, x)
    e, _ = Evolve.apply(bridge, p, a)
    s = Similarity.apply(bridge, e, y)
    s.sum().backward()
    return x.grad


def main():
    bridge = core.PhaseTrackerBridge(D, *SIZES, n_discrete_steps=STEPS)
    model = torch_model()
    print(f"cores: {CORES}")
    for n in (16, 128):
        g = torch.Generator().manual_seed(n)
        frames = [torch.randn(n, D, generator=g) for _ in range(20)]
        y = torch.rand(n, sum(SIZES), generator=g) * 2 * math.pi
        reps = 30 if n == 16 else 10
        cases = [
            ("match_frames", lambda: t_match(frames[0], frames[1], model),
             lambda: bridge.match_frames(frames[0], frames[1])),
            ("track_sequence T=20", lambda: t_track(frames, model), lambda: bridge.track_sequence(frames)),
            ("chain fwd+bwd", lambda: t_chain(frames[0], y, model), lambda: b_chain(bridge, frames[0], y)),
        ]
        for name, peer, ours in cases:
            tp, tb = timed(peer, reps), timed(ours, reps)
            print(f"N={n:4d} {name:22s} torch {tp * 1e3:8.3f} ms  bridge {tb * 1e3:8.3f} ms  ratio {tp / tb:6.2f}")


if __name__ == "__main__":
    main()
