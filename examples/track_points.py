"""Track synthetic moving points with the phase-based tracker, untrained and trained.

Eight points drift across a plane with small noise; every frame lists their detections
[x, y, 10*vx, 10*vy] in a shuffled order. PhaseTrackerBridge encodes each detection into
oscillator phases, evolves them through the delta/theta/gamma band network and matches the
detections of consecutive frames by phase coherence.

What counts is how many matches keep the true identity: with 8 points and 11 transitions there
are 88 identities to keep, and a one-to-one matching drawn at random keeps 88 / 8 = 11 of them
on average. The tracker's own `identity_preservation` is the fraction of detections that were
matched at all, right or wrong, so it cannot show this.

Three matchers on the same frames:
- the untrained tracker (its seeded initial weights), whose phases barely depend on the
  detections: it matches few of them and keeps no more identities than chance;
- the same tracker after a short `train_phase_tracker` run (about a second) on its own synthetic
  sequences (objects bouncing in a 10 x 10 box with random appearance vectors), applied here to
  data it never saw;
- a nearest-neighbour baseline on the positions alone, which on slow, well-separated points like
  these is hard to beat.

Writes velk-examples/track_points.png: the trained tracker's links (wrong ones in red) and the
identities kept per transition by each matcher.

Run with `make demo` (or `python examples/track_points.py` once velk is installed).
"""
import os
import time

# PyTorch's OpenMP workers spin after each operation and slow velk's pool; set before PyTorch loads.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np
import torch

import _figures
import velk._velk_core as core
from _matching import describe_ease, nearest_neighbour, sure_transitions

N_POINTS, N_FRAMES = 8, 12


def fresh(t):
    # A new compact float64 tensor: the bridges read only compact row-major strides, which a view or
    # a tensor with a length-1 axis does not always have.
    return torch.empty(t.shape, dtype=torch.float64).copy_(t)


def make_frames(n_points=N_POINTS, n_frames=N_FRAMES, seed=0):
    """Shuffled detections per frame, the true point behind each row, and the true positions."""
    g = np.random.default_rng(seed)
    pos = g.uniform(-1.0, 1.0, (n_points, 2))
    vel = g.normal(0.0, 0.02, (n_points, 2))
    frames, orders, paths = [], [], []
    for _ in range(n_frames):
        order = g.permutation(n_points)
        det = np.concatenate([pos, vel * 10.0], axis=1)[order]
        frames.append(fresh(torch.from_numpy(det)))
        orders.append(order)
        paths.append(pos.copy())
        pos = pos + vel + g.normal(0.0, 0.003, pos.shape)
    return frames, orders, np.array(paths)


def kept_per_transition(matches, orders):
    """For each transition, the rows of frame t matched to the detection of the same point in t + 1."""
    return [sum(j >= 0 and orders[t][i] == orders[t + 1][j] for i, j in enumerate(row))
            for t, row in enumerate(matches)]


def main():
    frames, orders, paths = make_frames()
    possible = (N_FRAMES - 1) * N_POINTS
    chance = possible / N_POINTS
    print(f"{N_POINTS} points, {N_FRAMES} frames: {possible} identities to keep, "
          f"{chance:.0f} kept by a random one-to-one matching on average")

    # The untrained tracker starts from the same seeded weights as the training run below
    # (train_phase_tracker initialises from seed counter model_seed = 0, key 1).
    untrained = core.PhaseTrackerBridge(4, seed_counter=0, seed_key=1)
    start = time.perf_counter()
    trained, history = core.train_phase_tracker(4, train_seqs=50, max_epochs=10, warmup_epochs=1, lr=3e-3)
    print(f"trained for {history.total_epochs} epochs on 50 synthetic sequences in "
          f"{time.perf_counter() - start:.1f} s (validation loss after epoch 0: {history.val_losses[0]:.3f}, "
          f"restored: {history.final_val_loss:.3f})")

    rows = {}
    print(f"\n{'matcher':<18} {'identities kept':>16} {'vs chance':>10} {'matched (identity_preservation)':>32}")
    for name, tracker in (("untrained tracker", untrained), ("trained tracker", trained)):
        result = tracker.track_sequence(frames)
        rows[name] = (result.identity_matches, result.identity_preservation)
    rows["nearest neighbour"] = (nearest_neighbour(frames), 1.0)
    per_transition = {}
    for name, (matches, matched) in rows.items():
        per_transition[name] = kept_per_transition(matches, orders)
        kept = sum(per_transition[name])
        print(f"{name:<18} {kept:>9d} of {possible:<3d} {kept - chance:>+10.0f} {matched:>32.3f}")
    print(describe_ease([sure_transitions(paths)], "point"))

    plt = _figures.pyplot()
    if plt is None:
        return
    fig, (a, b) = plt.subplots(1, 2, figsize=(11, 4.5))
    matches = rows["trained tracker"][0]
    for t, row in enumerate(matches):
        for i, j in enumerate(row):
            if j < 0:
                continue
            p, q = orders[t][i], orders[t + 1][j]
            ok = p == q
            a.plot([paths[t, p, 0], paths[t + 1, q, 0]], [paths[t, p, 1], paths[t + 1, q, 1]],
                   color="tab:blue" if ok else "red", linewidth=1 if ok else 2)
    a.scatter(paths[0, :, 0], paths[0, :, 1], s=20, color="black", label="first frame")
    a.plot([], [], color="tab:blue", label="link keeps identity")
    a.plot([], [], color="red", linewidth=2, label="link swaps identity")
    a.set(xlabel="x", ylabel="y", title="trained tracker's links between frames")
    a.legend(fontsize=8)
    steps = np.arange(1, N_FRAMES)
    for name, kept in per_transition.items():
        b.plot(steps, kept, "o-", label=f"{name} ({sum(kept)} of {possible})")
    b.axhline(1, color="grey", linestyle="--", label="chance (1 per transition)")
    b.set(xlabel="transition (frame t to t + 1)", ylabel=f"identities kept (of {N_POINTS})",
          title="identities kept per transition", ylim=(-0.3, N_POINTS + 0.3))
    b.legend(fontsize=8)
    _figures.save(fig, "track_points.png")


if __name__ == "__main__":
    main()
