"""The phase tracker (float64, CPU, bands 4/8/16, detection_dim 4, 5 steps), N = 16 and 128
detections per frame: `match_frames`, `track_sequence` over T = 20 frames, and the
encode -> evolve -> similarity chain forward and backward through torch.autograd (DLPack copies and
the contexts' recomputation included), against the same model in plain PyTorch with the bridge's own
weights (read from its state_dict). Every case checks that both sides give the same results before
it is timed; both run alternately in one process at equal threads on the same pinned cores, once at
1 and once at 4 cores. Prints times and ratios (PyTorch time / velk time; above 1 means velk is
faster). `python bench_tracker.py` (or `--cores N` for one count)."""
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from _cores import compare_at_cores, interleave, pin_from_argv  # noqa: E402

CORES = pin_from_argv()

import math  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

import velk._velk_core as core  # noqa: E402
from _records import params  # noqa: E402
from _tracker_torch import greedy  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(CORES)
SIZES = (4, 8, 16)
D = 4
STEPS = 5
TWO_PI = 2 * math.pi
PEER = ("PyTorch with the bridge's weights: encoders as x @ W + b, band coupling and phase coherence by the "
        "angle-difference identity as matrix products; track_sequence batched (all frames encoded in one call, "
        "every earlier frame evolved in one call, phases only, one batched similarity product, greedy matching "
        "per transition in Python); the chain with gradients for the input only")


def torch_model(bridge):
    """The bridge's weights in PyTorch form: four (W, b) encoder layers and the band network."""
    p = params(bridge.state_dict(), "po" * 4 + "p" * 13 + "ccc" + "ccc")
    t = [torch.from_numpy(v) for v in p]
    enc = [(t[0], t[1]), (t[2], t[3]), (t[4], t[5]), (t[6], t[7])]
    df, tf, gf, wd, wt, wg, wdt, bdt, wtg, btg, md, mt, mg = t[8:]
    # The coupling matrices without their diagonal (sin(φ_i − φ_i) = 0), in the (x @ k.t()) layout.
    zero = [w * (1 - torch.eye(w.shape[0])) for w in (wd, wt, wg)]
    return enc, (df, tf, gf, *zero, wdt.t(), bdt, wtg.t(), btg, md, mt, mg)


def t_encode(x, enc, amplitude=True):
    (w0, b0), (w1, b1), (a0, c0), (a1, c1) = enc
    phase = torch.remainder(torch.relu(x @ w0 + b0) @ w1 + b1, TWO_PI)
    if not amplitude:
        return phase
    return phase, torch.nn.functional.softplus(torch.relu(x @ a0 + c0) @ a1 + c1)


def t_step(phase, amp, w, dt=0.01):
    """One band-network step; without `amp` the phases alone (they never read the gates)."""
    df, tf, gf, wd, wt, wg, wdt, bdt, wtg, btg, md, mt, mg = w
    nd, nt, ng = SIZES
    cuts = ((0, nd), (nd, nd + nt), (nd + nt, nd + nt + ng))
    new = []
    for (lo, hi), f, k in zip(cuts, (df, tf, gf), (wd, wt, wg)):
        old = phase[:, lo:hi]
        sn, cs = torch.sin(old), torch.cos(old)
        new.append(torch.remainder((old + f * (dt * TWO_PI)) + (cs * (sn @ k.t()) - sn * (cs @ k.t())) * dt, TWO_PI))
    if amp is None:
        return torch.cat(new, 1), None
    g_t = torch.sigmoid(torch.cat([torch.cos(new[0]), torch.sin(new[0])], 1) @ wdt.t() + bdt)
    g_g = torch.sigmoid(torch.cat([torch.cos(new[1]), torch.sin(new[1])], 1) @ wtg.t() + btg)

    def upd(a, mu):
        return torch.clamp(a + (a * (mu - a * a)) * dt, 1e-6, 10.0)

    amps = [upd(amp[:, :nd], md), upd(amp[:, nd:nd + nt] * g_t, mt), upd(amp[:, nd + nt:] * g_g, mg)]
    return torch.cat(new, 1), torch.cat(amps, 1)


def t_evolve(p, a, w):
    for _ in range(STEPS):
        p, a = t_step(p, a, w)
    return p, a


def features(p):
    return torch.cat([torch.cos(p), torch.sin(p)], -1)


def divisor(k):
    return (math.sqrt(k) + 1e-6) ** 2


def t_similarity(a, b):
    return features(a) @ features(b).t() / divisor(a.shape[1])


def t_greedy(s, threshold=0.3):
    return greedy(s, threshold)


def t_match(x, y, model):
    enc, w = model
    with torch.no_grad():
        p, q = t_encode(x, enc, False), t_encode(y, enc, False)
        s = t_similarity(t_evolve(p, None, w)[0], q)
        return t_greedy(s.numpy()), s


def t_track(frames, model):
    """All frames of equal size N encoded in one call, frames 0 … T − 2 evolved in one call, the T − 1
    similarity matrices as one batched product; greedy matching and statistics per transition."""
    enc, w = model
    n, t = frames[0].shape[0], len(frames)
    with torch.no_grad():
        phase = t_encode(torch.cat(frames), enc, False)
        ev = t_evolve(phase[:-n], None, w)[0]
        k = phase.shape[1]
        sim = torch.bmm(features(ev).view(t - 1, n, 2 * k), features(phase[n:]).view(t - 1, n, 2 * k).transpose(1, 2))
        sim = (sim / divisor(k)).numpy()
        ev, later = ev.view(t - 1, n, k).numpy(), phase[n:].view(t - 1, n, k).numpy()
        matches, sims, corrs, matched = [], [], [], 0
        for r in range(t - 1):
            m = t_greedy(sim[r])
            i = np.flatnonzero(np.array(m) >= 0)
            d = later[r][np.array(m)[i]] - ev[r][i]
            corr = np.sqrt(np.cos(d).mean(1) ** 2 + np.sin(d).mean(1) ** 2).mean() if len(i) else 0.0
            matches.append(m)
            sims.append(sim[r].max(1).mean())
            corrs.append(corr)
            matched += len(i)
        return matches, sims, corrs, matched / max(n * (t - 1), 1)


def t_chain(x, y, model):
    enc, w = model
    x = x.clone().requires_grad_()
    p, a = t_encode(x, enc)
    e, _ = t_evolve(p, a, w)
    s = t_similarity(e, y)
    return torch.autograd.grad(s.sum(), x)[0]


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
    return torch.autograd.grad(s.sum(), x)[0]


def check(name, got, want, tol):
    err = float(np.max(np.abs(np.asarray(got) - np.asarray(want)) / (1 + np.abs(np.asarray(want))), initial=0.0))
    assert err <= tol, f"{name}: velk and the peer differ by {err:.3g}"


def measure():
    bridge = core.PhaseTrackerBridge(D, *SIZES, n_discrete_steps=STEPS)
    model = torch_model(bridge)
    rows = []
    for n in (16, 128):
        g = torch.Generator().manual_seed(n)
        # Objects drifting slowly from frame to frame, so that identities carry over.
        base = torch.randn(n, D, generator=g)
        frames = [base + 0.05 * k + 0.01 * torch.randn(n, D, generator=g) for k in range(20)]
        y = torch.rand(n, sum(SIZES), generator=g) * TWO_PI

        m, s = bridge.match_frames(frames[0], frames[1])
        pm, ps = t_match(frames[0], frames[1], model)
        assert m == pm, "match_frames: the matches differ"
        check("match_frames similarity", torch.from_dlpack(s), ps, 1e-12)
        r = bridge.track_sequence(frames)
        pm, psim, pcorr, pip = t_track(frames, model)
        assert r.identity_matches == pm and r.identity_preservation == pip, "track_sequence: the matches differ"
        check("per-frame similarity", r.per_frame_similarity, psim, 1e-12)
        check("phase correlation", r.per_frame_phase_correlation, pcorr, 1e-12)
        check("chain gradient", b_chain(bridge, frames[0], y), t_chain(frames[0], y, model), 1e-10)

        cases = [
            ("match_frames", lambda: t_match(frames[0], frames[1], model),
             lambda: bridge.match_frames(frames[0], frames[1])),
            ("track_sequence T=20", lambda: t_track(frames, model), lambda: bridge.track_sequence(frames)),
            ("chain fwd+bwd", lambda: t_chain(frames[0], y, model), lambda: b_chain(bridge, frames[0], y)),
        ]
        for name, peer, ours in cases:
            (tp, tv), spread = interleave([peer, ours])
            rows.append((f"N={n:<4d}{name}", tp, tv, max(spread)))
    return rows


if __name__ == "__main__":
    compare_at_cores(measure, PEER)
