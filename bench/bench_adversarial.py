"""Adversarial evaluation at the defaults (4 sequences of 20 frames, 4 objects, detection_dim 4,
epsilon 0.1; FGSM, and PGD with 20 steps): the phase tracker (bands 4/8/16, 5 steps) and the
temporal slot-attention tracker (8 slots of 64, 3 iterations) against the same evaluation in plain
PyTorch with the bridge's own weights: the evaluation's sequences and every draw (PGD starts, slot
noise) reproduced through NumPy's PCG64, the 76 frame pairs batched so that every FGSM or PGD step
is one forward and backward pass, gradients for the candidate frames only, the tracking passes
batched over their frames under no_grad. The script checks that both sides score the sequences
alike before timing; both run alternately in one process at equal threads on the same pinned
cores, once at 1 and once at 4 cores. Prints times and ratios (PyTorch time / velk time; above 1
means velk is faster). `python bench_adversarial.py [--quick]` (or `--cores N` for one count)."""
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from _cores import compare_at_cores, interleave, pin_from_argv  # noqa: E402

CORES = pin_from_argv()

import numpy as np  # noqa: E402
import torch  # noqa: E402

import _tracker_torch as st  # noqa: E402
import velk._velk_core as core  # noqa: E402
from bench_tracker import divisor, features, t_encode, t_evolve, t_track, torch_model  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(CORES)
N_SEQ, N_OBJ, T, D, EPS, STEPS = 4, 4, 20, 4, 0.1, 20
K, SD, ITERS = 8, 64, 3
PEER = ("PyTorch with the bridge's weights: the 76 frame pairs batched, one forward and backward pass (input "
        "gradient only) per FGSM or PGD step; tracking passes batched over the frames; the evaluation's "
        "sequences, PGD starts and slot noise drawn through NumPy's PCG64")


def pairs(sequences):
    """(s, t) of every pair and the stacked first and second frames [P, N, D]."""
    ids = [(s, t) for s, frames in enumerate(sequences) for t in range(1, len(frames))]
    x = torch.stack([sequences[s][t - 1] for s, t in ids])
    nxt = torch.stack([sequences[s][t] for s, t in ids])
    return ids, x, nxt


def batch_loss(sim, n):
    """The sum over pairs of -mean_i log_softmax(S[:k, :k] / 0.1)[i, i]."""
    k = min(n, sim.shape[1], sim.shape[2])
    return -torch.log_softmax(sim[:, :k, :k] / 0.1, dim=2).diagonal(dim1=1, dim2=2).mean(1).sum()


def attack(x, grad, pgd, ids, seed=0):
    sign = torch.sign
    if not pgd:
        return x + EPS * sign(grad(x))
    delta = torch.stack([torch.from_numpy(st.uniform_symmetric(st.pcg64(seed + 100 * s + t), x[0].numel(), EPS))
                         for s, t in ids]).view_as(x)
    for _ in range(STEPS):
        delta = torch.clamp(delta + 0.25 * EPS * sign(grad(x + delta)), -EPS, EPS)
    return x + delta


def evaluate(sequences, track, make_grad, pgd, seed=0):
    """Clean and adversarial identity preservation per sequence."""
    ids, x, nxt = pairs(sequences)
    clean = [track(frames, s, 0) for s, frames in enumerate(sequences)]
    adv_x = attack(x, make_grad(ids, nxt), pgd, ids, seed)
    adv = []
    for s, frames in enumerate(sequences):
        frames = list(frames)
        for p, (ps, t) in enumerate(ids):
            if ps == s:
                frames[t - 1] = adv_x[p]
        adv.append(track(frames, s, 1))
    return clean, adv


# ---------------------------------------------------------------- phase tracker

def phase_peer(bridge):
    model = torch_model(bridge)
    enc, w = model

    def make_grad(ids, nxt):
        p, n = nxt.shape[0], nxt.shape[1]
        with torch.no_grad():
            fb = features(t_encode(nxt.reshape(-1, D), enc, False)).view(p, n, -1)

        def grad(x):
            x = x.clone().requires_grad_()
            e = t_evolve(t_encode(x.reshape(-1, D), enc, False), None, w)[0]
            sim = torch.bmm(features(e).view(p, n, -1), fb.transpose(1, 2)) / divisor(e.shape[1])
            return torch.autograd.grad(batch_loss(sim, N_OBJ), x)[0]

        return grad

    return lambda frames, s, k: t_track(frames, model)[3], make_grad


# ---------------------------------------------------------------- slot tracker

def slot_peer(bridge):
    w = st.weights(bridge, st.TEMPORAL)
    per = K * SD

    def track(frames, s, k, seed=0):
        bg = st.pcg64(seed + 100000 * s + k)
        noise = torch.from_numpy(np.concatenate([st.noise(bg, per) for _ in frames])).view(len(frames), K, SD)
        with torch.no_grad():
            bound = st.bind(torch.stack(frames), noise, w, ITERS)
            prev, matched = bound[0:1], 0
            for t in range(1, len(frames)):
                cur = st.carry(bound[t:t + 1], prev, w)
                sim = st.cosine(prev, cur)[0].numpy()
                matched += sum(j >= 0 for j in st.greedy(sim, 0.3))
                sim.max(1).mean()
                prev = cur
        return matched / max(K * (len(frames) - 1), 1)

    def make_grad(ids, nxt, seed=0):
        gens = [st.pcg64(seed + 100 * s + t + 1, 1) for s, t in ids]

        def grad(x):
            first, second = [], []
            for bg in gens:
                first.append(st.noise(bg, per))
                second.append(st.noise(bg, per))
            na = torch.from_numpy(np.stack(first)).view(-1, K, SD)
            nb = torch.from_numpy(np.stack(second)).view(-1, K, SD)
            x = x.clone().requires_grad_()
            a = st.bind(x, na, w, ITERS)
            b = st.carry(st.bind(nxt, nb, w, ITERS), a, w)
            return torch.autograd.grad(batch_loss(st.cosine(a, b), N_OBJ), x)[0]

        return grad

    return track, make_grad


def measure():
    sequences = [st.clevr_sequence(s, N_OBJ, T, D) for s in range(N_SEQ)]
    phase = core.PhaseTrackerBridge(D)
    slot = core.TemporalSlotAttentionMOTBridge(D)
    peers = {"phase": phase_peer(phase), "slot": slot_peer(slot)}
    ours = {"phase": lambda **kw: core.py_adversarial_evaluate_phase_tracker(phase, EPS, **kw),
            "slot": lambda **kw: core.py_adversarial_evaluate_slot_attention(slot, EPS, **kw)}
    rows = []
    quick = "--quick" in sys.argv
    for kind in ("phase", "slot"):
        for attack_name in ("fgsm", "pgd"):
            track, make_grad = peers[kind]
            pgd = attack_name == "pgd"
            r = ours[kind](attack=attack_name)
            clean, adv = evaluate(sequences, track, make_grad, pgd)
            assert clean == r.per_seq_clean, f"{kind} clean scores differ: {clean} {r.per_seq_clean}"
            # The slot tracker's gates run in single precision on velk's side, so a gradient sign
            # that is nearly zero may turn: its adversarial scores agree to a match.
            tol = 0.0 if kind == "phase" else 1.5 / (N_OBJ * (T - 1))
            assert np.allclose(adv, r.per_seq_adv, rtol=0, atol=tol), f"{kind} {attack_name}: {adv} {r.per_seq_adv}"
            (tp, tv), spread = interleave([lambda: evaluate(sequences, track, make_grad, pgd),
                                          lambda: ours[kind](attack=attack_name)],
                                         rounds=3 if quick else 7, round_time=0.0)
            rows.append((f"{kind} tracker {attack_name.upper()}", tp, tv, max(spread)))
    return rows


if __name__ == "__main__":
    compare_at_cores(measure, PEER)
