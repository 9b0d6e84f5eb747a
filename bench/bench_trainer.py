"""One training epoch of the phase tracker at the trainer's defaults (50 training and 10 validation
sequences of 20 frames, N = 4 objects, D = 4, bands 4/8/16, 5 steps): `train_phase_tracker`
against the same epoch in plain PyTorch.

Peer (the batched form a competent user writes; float64): per sequence every frame encoded in one
batch, the 19 earlier frames evolved in one batch with the three bands' coupling as one
block-diagonal product through the angle-difference identity, the 19 pair similarities from one
batched product, the loss and its consistency term, autograd, per-tensor gradient clipping by
foreach norms and torch.optim.Adam (the fastest of its for-loop, foreach and fused forms); the
validation set encoded, evolved and compared in one batch under no_grad, greedy matching
vectorised over all transitions; smoothing and the best copy as the trainer keeps them. Phases
alone are evolved: the amplitudes reach none of the returned losses and identity preservations.

The peer starts from the tracker's own initial parameters (read from its checkpoint) on the same
sequences (the tests' generator over NumPy's PCG64), and its losses and identity preservations
of two epochs are checked against velk's before timing. velk's epoch is the difference of runs of
1 and 1 + E epochs divided by E (dataset generation, set-up and the final evaluation cancel out).
At 1 and 4 cores (a child process pinned to that many cores each, torch.set_num_threads equal),
both sides alternate round by round; each figure is the median of the rounds. Ratio = PyTorch
time / velk time (above 1: velk is faster).

    python bench/bench_trainer.py [--rounds 7] [--cores-list 1,4]
"""
import math
import pathlib
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
from _cores import pin_from_argv, rounds_main  # noqa: E402

CORES = pin_from_argv()

import numpy as np  # noqa: E402
import torch  # noqa: E402

import dataset_ref  # noqa: E402
import velk._velk_core as core  # noqa: E402
from tracker_ref import torch_params  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(CORES)
SIZES = (4, 8, 16)
N, T, D, STEPS, DT, THRESHOLD = 4, 20, 4, 5, 0.01, 0.3
TRAIN, VAL, DATASET_SEED = 50, 10, 42
LR, CLIP, WARMUP, WINDOW = 3e-4, 1.0, 5, 5
TWO_PI = 2 * math.pi
SCALE = (math.sqrt(sum(SIZES)) + 1e-6) ** 2


def frames(count, base):
    return torch.tensor(np.array([s["frames"] for s in dataset_ref.dataset(count, N, T, D, base)])).reshape(
        count, T * N, D)


class Peer:
    """The tracker's phase path in plain PyTorch with its optimizer and early-stopping state."""

    def __init__(self, adam):
        bridge = core.PhaseTrackerBridge(D, *SIZES, STEPS, THRESHOLD, seed_counter=0, seed_key=1)
        lin, net = torch_params(bridge.state_dict())
        (w0, b0), (w1, b1) = lin[0], lin[1]  # the amplitude encoder reaches no returned number
        df, tf, gf, wd, wt, wg = net[:6]
        self.params = [x.clone().requires_grad_() for x in (w0, b0, w1, b1, df, tf, gf, wd, wt, wg)]
        self.opt = torch.optim.Adam(self.params, lr=LR, betas=(0.9, 0.999), eps=1e-5, **adam)
        self.train, self.val = frames(TRAIN, DATASET_SEED), frames(VAL, DATASET_SEED + 9000)
        self.epoch, self.best, self.waited, self.past, self.best_params = 0, math.inf, 0, [], None

    def evolve(self, phase):
        w0, b0, w1, b1, df, tf, gf, wd, wt, wg = self.params
        step = torch.cat([df, tf, gf]) * (DT * TWO_PI)
        kt = torch.block_diag(wd, wt, wg).t()
        rows = phase.shape[0]
        for _ in range(STEPS):
            sn, cs = torch.sin(phase), torch.cos(phase)
            pq = torch.cat([sn, cs]) @ kt  # sin @ K^T and cos @ K^T of every band at once
            phase = torch.remainder(phase + step + (cs * pq[:rows] - sn * pq[rows:]) * DT, TWO_PI)
        return phase

    def similarity(self, x, pairs):
        """The pair similarities [pairs, N, N] of one or more sequences' encoded frames x."""
        w0, b0, w1, b1 = self.params[:4]
        phase = torch.remainder(torch.relu(x @ w0 + b0) @ w1 + b1, TWO_PI).reshape(-1, T, N, sum(SIZES))
        e = self.evolve(phase[:, :-1].reshape(-1, sum(SIZES)))
        q = phase[:, 1:].reshape(-1, sum(SIZES))
        fa = torch.cat([torch.cos(e), torch.sin(e)], 1).reshape(pairs, N, -1)
        fb = torch.cat([torch.cos(q), torch.sin(q)], 1).reshape(pairs, N, -1)
        return (fa @ fb.transpose(1, 2)) / SCALE

    @staticmethod
    def pair_losses(sim):
        return -torch.diagonal(torch.log_softmax(sim / 0.1, dim=2), dim1=1, dim2=2).mean(1)

    def lr(self, max_epochs):
        e, span = self.epoch, max(max_epochs - WARMUP, 1)
        if e < WARMUP:
            return (LR * (e + 1)) / WARMUP
        lo = 0.01 * LR
        return lo + (math.cos(math.pi * min(e - WARMUP, span) / span) + 1) * (LR - lo) * 0.5

    def run_epoch(self, max_epochs=100):
        for group in self.opt.param_groups:
            group["lr"] = self.lr(max_epochs)
        total = 0.0
        for x in self.train:
            if not bool((x.reshape(T, -1).abs().sum(1) >= 1e-8).all()):
                raise RuntimeError("the benchmark data has no blank frames")
            sim = self.similarity(x, T - 1)
            loss = self.pair_losses(sim).mean() + 0.1 * ((sim[:-1] - sim[1:]) ** 2).mean((1, 2)).mean()
            total += loss.item()
            self.opt.zero_grad()
            loss.backward()
            grads = [p.grad for p in self.params]
            norms = torch.stack(torch._foreach_norm(grads))
            torch._foreach_mul_(grads, (CLIP / (norms + 1e-6)).clamp(max=1.0).tolist())
            self.opt.step()
        with torch.no_grad():
            sim = self.similarity(self.val.reshape(-1, D), VAL * (T - 1))
            val_loss = self.pair_losses(sim).reshape(VAL, T - 1).mean(1).mean().item()
            matched = greedy_matches(sim.numpy(), THRESHOLD).reshape(VAL, -1).sum(1)
            val_ip = float((matched / ((T - 1) * N)).mean())
        self.past.append(val_loss)
        held = self.past[-WINDOW:]
        smoothed = sum(held) / len(held)
        if smoothed < self.best - 1e-6:
            self.best, self.waited = smoothed, 0
            self.best_params = [p.detach().clone() for p in self.params]
        else:
            self.waited += 1
        self.epoch += 1
        return total / TRAIN, val_loss, val_ip


def greedy_matches(sim, threshold):
    """The number of matched rows of each [n, m] similarity in a stack: rows by descending maximum
    (ties by row), each taking its first best column if free and above the threshold."""
    k, n, _ = sim.shape
    best = sim.max(2)
    col = sim.argmax(2)
    order = np.argsort(-best, axis=1, kind="stable")
    taken = np.zeros(sim.shape[::2], bool)
    matched = np.zeros(k, np.int64)
    rows = np.arange(k)
    for r in range(n):
        i = order[:, r]
        j = col[rows, i]
        ok = (best[rows, i] > threshold) & ~taken[rows, j]
        taken[rows[ok], j[ok]] = True
        matched += ok
    return matched


def velk_run(epochs):
    return core.train_phase_tracker(D, max_epochs=epochs, patience=1000)[1]


def fastest_adam():
    forms = {"for-loop": {"foreach": False}, "foreach": {"foreach": True}, "fused": {"fused": True}}
    times = {}
    for name, kw in forms.items():
        peer = Peer(kw)
        peer.run_epoch()
        t0 = time.perf_counter()
        peer.run_epoch()
        times[name] = time.perf_counter() - t0
    name = min(times, key=times.get)
    return name, forms[name]


def check(adam):
    res = velk_run(2)
    peer = Peer(adam)
    got = [peer.run_epoch(max_epochs=2) for _ in range(2)]
    want = list(zip(res.train_losses, res.val_losses, res.val_ips))
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-6)


def child(rounds, extra=3):
    adam_name, adam = fastest_adam()
    check(adam)
    peer = Peer(adam)
    ours, theirs = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        velk_run(1)
        t1 = time.perf_counter()
        velk_run(1 + extra)
        t2 = time.perf_counter()
        for _ in range(extra):
            peer.run_epoch()
        t3 = time.perf_counter()
        ours.append(((t2 - t1) - (t1 - t0)) / extra)
        theirs.append((t3 - t2) / extra)
    tv, tp = statistics.median(ours), statistics.median(theirs)
    print(f"{'one epoch, Adam ' + adam_name:<28s}{CORES:>6d}{tv * 1e3:>11.2f}{tp * 1e3:>11.2f}{tp / tv:>8.2f}",
          flush=True)


def header(rounds):
    print("peer: batched PyTorch epoch from the tracker's own parameters (losses and identity preservation of two "
          "epochs checked against velk's), phases alone evolved, foreach clipping, the fastest torch Adam; "
          f"medians of {rounds} alternating rounds; ratio = PyTorch time / velk time")
    print(f"{'case':<28s}{'cores':>6s}{'velk ms':>11s}{'torch ms':>11s}{'ratio':>8s}")


if __name__ == "__main__":
    rounds_main(child, header)
