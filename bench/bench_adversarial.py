"""Adversarial evaluation at the defaults (4 sequences of 20 frames, 4 objects, detection_dim 4,
PGD with 20 steps, so 1,520 gradient evaluations; FGSM with 76): the phase tracker (bands 4/8/16,
5 steps) and the temporal slot-attention tracker (8 slots of 64, 3 iterations) against the same
evaluation in plain PyTorch written the way a competent user would: parameters without gradients,
the clean frame of a pair encoded once, torch.autograd.grad for the candidate frame only, the
sequences drawn with NumPy and both tracking passes under no_grad. Prints times and ratios
(PyTorch time / velk time; above 1 means velk is faster). Use `--cores N` for equal thread
counts."""
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from _cores import pin_from_argv, timed  # noqa: E402

CORES = pin_from_argv()

import math  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

import velk._velk_core as core  # noqa: E402
from bench_tracker import t_encode, t_evolve, t_greedy, t_similarity, t_track, torch_model  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(CORES)
N_SEQ, N_OBJ, T, D, EPS, STEPS = 4, 4, 20, 4, 0.1, 20
K, SD, ITERS = 8, 64, 3


def sequences(seed):
    """Bouncing objects with fixed appearance vectors, as the evaluation draws them."""
    out = []
    for s in range(N_SEQ):
        rng = np.random.default_rng(seed + s)
        pos = rng.random((N_OBJ, 2)) * 10
        speed = 0.5 + rng.random(N_OBJ) * 1.5
        theta = rng.random(N_OBJ) * 2 * math.pi
        vel = np.stack([speed * np.cos(theta), speed * np.sin(theta)], 1)
        app = 0.5 * rng.standard_normal((N_OBJ, D - 2))
        frames = []
        for t in range(T):
            if t:
                pos = pos + 0.1 * vel
            vel = np.where(pos < 0, np.abs(vel), np.where(pos > 10, -np.abs(vel), vel))
            pos = np.clip(pos, 0, 10)
            frames.append(torch.from_numpy(np.concatenate([pos, app], 1)))
        out.append(frames)
    return out


def loss_of(sim, n):
    k = min(n, *sim.shape)
    return -torch.log_softmax(sim[:k, :k] / 0.1, dim=1).diagonal().mean()


def attack(frames, grad_at, pgd, seed, s):
    adv = list(frames)
    for t in range(1, len(frames)):
        x = frames[t - 1]
        pair = grad_at(frames[t], seed + 100 * s + t + 1)
        if not pgd:
            adv[t - 1] = x + EPS * torch.sign(pair(x))
            continue
        g = torch.Generator().manual_seed(seed + 100 * s + t)
        delta = (torch.rand(x.shape, generator=g) * 2 - 1) * EPS
        for _ in range(STEPS):
            delta = torch.clamp(delta + 0.25 * EPS * torch.sign(pair(x + delta)), -EPS, EPS)
        adv[t - 1] = x + delta
    return adv


def evaluate(track, grad_at, pgd, seed=0):
    clean, adv = [], []
    for s, frames in enumerate(sequences(seed)):
        clean.append(track(frames, seed, s, 0))
        adv.append(track(attack(frames, grad_at, pgd, seed, s), seed, s, 1))
    return sum(clean) / N_SEQ, sum(adv) / N_SEQ


# ---------------------------------------------------------------- phase tracker in PyTorch

def phase_peer():
    enc, w = torch_model()

    def grad_at(nxt, _seed):
        with torch.no_grad():
            q, _ = t_encode(nxt, enc)

        def grad(x):
            x = x.clone().requires_grad_()
            p, a = t_encode(x, enc)
            e, _ = t_evolve(p, a, w)
            return torch.autograd.grad(loss_of(t_similarity(e, q), x.shape[0]), x)[0]

        return grad

    return lambda frames, seed, s, k: t_track(frames, (enc, w)), grad_at


# ---------------------------------------------------------------- slot tracker in PyTorch

def slot_peer():
    torch.manual_seed(0)
    hidden = max(SD, 128)
    m = {
        "enc": torch.nn.Sequential(torch.nn.Linear(D, SD), torch.nn.ReLU(), torch.nn.Linear(SD, SD)),
        "mu": torch.rand(1, 1, SD) * 0.07 - 0.035,
        "log_sigma": torch.zeros(1, 1, SD),
        "ln": [torch.nn.LayerNorm(SD) for _ in range(4)],
        "k": torch.nn.Linear(SD, SD, bias=False),
        "v": torch.nn.Linear(SD, SD, bias=False),
        "q": torch.nn.Linear(SD, SD, bias=False),
        "gru": torch.nn.GRUCell(SD, SD),
        "temporal": torch.nn.GRUCell(SD, SD),
        "mlp": torch.nn.Sequential(torch.nn.Linear(SD, hidden), torch.nn.ReLU(), torch.nn.Linear(hidden, SD)),
    }
    for v in m.values():
        for mod in v if isinstance(v, list) else [v]:
            if isinstance(mod, torch.nn.Module):
                mod.double().requires_grad_(False)

    def process(det, gen, prev=None):
        x = m["ln"][0](m["enc"](det).unsqueeze(0))
        k, v = m["k"](x), m["v"](x)
        slots = m["mu"] + torch.exp(m["log_sigma"]) * torch.randn(1, K, SD, generator=gen)
        for _ in range(ITERS):
            q = m["q"](m["ln"][1](slots))
            attn = torch.softmax(k @ q.transpose(1, 2) * SD**-0.5, dim=2)
            w = attn / (attn.sum(dim=1, keepdim=True) + 1e-8)
            slots = m["gru"]((w.transpose(1, 2) @ v).reshape(K, SD), slots.reshape(K, SD)).reshape(1, K, SD)
            slots = slots + m["mlp"](m["ln"][2](slots))
        if prev is None:
            return slots
        return m["ln"][3](m["temporal"](slots.reshape(K, SD), prev.reshape(K, SD)).reshape(1, K, SD))

    def cosine(a, b):
        a, b = a / a.norm(dim=1, keepdim=True), b / b.norm(dim=1, keepdim=True)
        return a @ b.t()

    def track(frames, seed, s, k):
        gen = torch.Generator().manual_seed(seed + 100000 * s + k)
        with torch.no_grad():
            prev, matched = None, 0
            for f in frames:
                slots = process(f, gen, prev)
                if prev is not None:
                    sim = cosine(prev[0], slots[0])
                    matched += sum(j >= 0 for j in t_greedy(sim, 0.3))
                    sim.max(1).values.mean().item()
                prev = slots
        return matched / max(K * (len(frames) - 1), 1)

    def grad_at(nxt, pair_seed):
        gen = torch.Generator().manual_seed(pair_seed)

        def grad(x):
            x = x.clone().requires_grad_()
            a = process(x, gen)
            b = process(nxt, gen, a)
            return torch.autograd.grad(loss_of(cosine(a[0], b[0]), x.shape[0]), x)[0]

        return grad

    return track, grad_at


def main():
    print(f"cores: {CORES}")
    phase = core.PhaseTrackerBridge(D)
    slot = core.TemporalSlotAttentionMOTBridge(D)
    p_track, p_grad = phase_peer()
    s_track, s_grad = slot_peer()
    cases = [
        ("phase tracker FGSM", lambda: evaluate(p_track, p_grad, False),
         lambda: core.py_adversarial_evaluate_phase_tracker(phase, EPS), 5),
        ("phase tracker PGD", lambda: evaluate(p_track, p_grad, True),
         lambda: core.py_adversarial_evaluate_phase_tracker(phase, EPS, attack="pgd"), 3),
        ("slot tracker FGSM", lambda: evaluate(s_track, s_grad, False),
         lambda: core.py_adversarial_evaluate_slot_attention(slot, EPS), 5),
        ("slot tracker PGD", lambda: evaluate(s_track, s_grad, True),
         lambda: core.py_adversarial_evaluate_slot_attention(slot, EPS, attack="pgd"), 3),
    ]
    for name, peer, ours, reps in cases:
        tp, tv = timed(peer, reps), timed(ours, reps)
        print(f"{name:22s} torch {tp * 1e3:9.2f} ms  velk {tv * 1e3:9.2f} ms  ratio {tp / tv:6.2f}")


if __name__ == "__main__":
    main()
