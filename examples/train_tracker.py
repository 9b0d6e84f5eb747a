"""Train the phase-based tracker on synthetic CLEVR-N sequences.

train_phase_tracker builds a PhaseTracker, generates moving-object sequences (four objects
bouncing in a 10 x 10 box, each detection [x, y, appearance...], row i of every frame being
object i) for training and validation, and trains the tracker end to end with Adam, a warm-up
then cosine learning-rate schedule and early stopping.

Which model comes back: after every epoch the trainer smooths the validation loss (the mean of
the last min(epochs run, `smoothing_window` = 5) epochs' losses) and keeps a copy of the tracker
whenever that smoothed loss improves; at the end it restores the last copy kept. Smoothing keeps
a single lucky epoch from being taken for the best one; while the loss falls every epoch, every
epoch improves.

The trainer's `val_ips` ("identity preservation") counts matched detections, right or wrong: it
is near 1 from the first epoch and cannot show learning. The script therefore rebuilds the
validation sequences from their seeds and counts the identities each tracker keeps (row i of
frame t matched to row i of frame t + 1), for the untrained and the trained tracker, beside a
nearest-neighbour baseline on the positions alone. These sequences are easy for that baseline:
four objects in a 10 x 10 box move at most 0.2 a frame, so the nearest detection in the next
frame is nearly always the object's own; the untrained tracker already keeps most identities.

Writes velk-examples/train_tracker.png: the loss curves with the restored epoch, and the
identities kept per validation sequence by each matcher. The plot smooths the validation loss
with an exponential moving average, so that its curve shows the trend; the trainer's window mean
is in the printed table.

Run with `make demo` (or `python examples/train_tracker.py` once velk is installed).
"""
import os

# PyTorch's OpenMP workers spin after each operation and slow velk's pool; set before PyTorch loads.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import math
import time

import numpy as np
import torch

import _figures
import velk._velk_core as core
from _matching import describe_ease, nearest_neighbour, sure_transitions

# The trainer's defaults for the data (train_phase_tracker's keyword arguments).
N_OBJECTS, N_FRAMES, DET_DIM, VAL_SEQS, DATASET_SEED, WINDOW = 4, 20, 4, 10, 42, 5
EPOCHS = 30


def fresh(t):
    # A new compact float64 tensor: the bridges read only compact row-major strides.
    return torch.empty(t.shape, dtype=torch.float64).copy_(t)


def validation_sequences():
    """The trainer's validation sequences, rebuilt: sequence j draws from Seed(DATASET_SEED + 9000 + j,
    0) the positions, then a speed in [0.5, 2) and a heading per object, then the appearance
    values (0.5 * a normal draw); every frame moves each object by 0.1 * velocity and bounces it
    off the walls."""
    sequences = []
    for j in range(VAL_SEQS):
        seed = core.Seed(DATASET_SEED + 9000 + j, 0)

        def unit():
            return (seed.next_u64() >> 11) * 2.0**-53

        def normal():
            u1, u2 = max(unit(), 2.0**-1022), unit()
            return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)

        pos = np.array([[10.0 * unit(), 10.0 * unit()] for _ in range(N_OBJECTS)])
        vel = []
        for _ in range(N_OBJECTS):
            speed, heading = 0.5 + 1.5 * unit(), 2.0 * math.pi * unit()
            vel.append([speed * math.cos(heading), speed * math.sin(heading)])
        vel = np.array(vel)
        look = np.array([[0.5 * normal() for _ in range(DET_DIM - 2)] for _ in range(N_OBJECTS)])
        frames = []
        for t in range(N_FRAMES):
            if t > 0:
                pos = pos + 0.1 * vel
            vel = np.where(pos < 0.0, np.abs(vel), np.where(pos > 10.0, -np.abs(vel), vel))
            pos = np.clip(pos, 0.0, 10.0)
            frames.append(fresh(torch.from_numpy(np.concatenate([pos, look], axis=1))))
        sequences.append(frames)
    return sequences


def kept_in(matches):
    """The identities kept over all transitions of one sequence: row i of every frame is object i."""
    return sum(m == i for row in matches for i, m in enumerate(row))


def identities_kept(tracker, sequences):
    """Per sequence, the identities kept over all transitions, and the mean matched fraction."""
    kept, matched = [], []
    for frames in sequences:
        result = tracker.track_sequence(frames)
        kept.append(kept_in(result.identity_matches))
        matched.append(result.identity_preservation)
    return kept, float(np.mean(matched))


def smoothed(losses):
    """The trainer's smoothing of the validation losses, epoch by epoch."""
    return [float(np.mean(losses[max(e + 1 - WINDOW, 0):e + 1])) for e in range(len(losses))]


EMA_ALPHA = 2 / (WINDOW + 1)  # the weight whose average age matches a WINDOW-epoch mean's


def moving_average(losses):
    """The exponential moving average of the losses: the first loss, then each epoch moved
    EMA_ALPHA of the way towards that epoch's loss."""
    out = [losses[0]]
    for v in losses[1:]:
        out.append(out[-1] + EMA_ALPHA * (v - out[-1]))
    return out


def main():
    start = time.perf_counter()
    bridge, result = core.train_phase_tracker(DET_DIM, lr=1e-3, max_epochs=EPOCHS, warmup_epochs=3)
    print(f"{result.total_epochs} epochs in {time.perf_counter() - start:.1f} s "
          f"(50 training and {VAL_SEQS} validation sequences of {N_FRAMES} frames)")
    smooth = smoothed(result.val_losses)
    print("epoch  train loss  val loss  smoothed  matched detections (val_ips)")
    best, skipped = math.inf, []
    for e, (tl, vl, sl, ip) in enumerate(zip(result.train_losses, result.val_losses, smooth, result.val_ips)):
        kept_copy = sl < best - 1e-6
        if kept_copy:
            best = sl
        else:
            skipped.append(e)
        if e < 10 or e % 5 == 4 or e == result.total_epochs - 1:
            print(f"{e:5d}  {tl:10.4f}  {vl:8.4f}  {sl:8.4f}  {ip:9.3f}{'   copy kept' if kept_copy else ''}")
    e = result.best_epoch
    raw_best = int(np.argmin(result.val_losses))
    if skipped:
        print(f"no copy kept at epochs {skipped}: the smoothed loss did not improve")
    print(f"restored epoch {e}: the restore follows the smoothed validation loss, so that one lucky epoch is not")
    print(f"  taken for the best; epoch {e} had the lowest, {result.best_val_loss:.4f} (mean of epochs "
          f"{max(e + 1 - WINDOW, 0)}..{e}); its own validation loss, {result.final_val_loss:.4f}, is final_val_loss")
    print(f"the lowest raw validation loss, {result.val_losses[raw_best]:.4f}, came at epoch {raw_best}")

    sequences = validation_sequences()
    transitions = VAL_SEQS * (N_FRAMES - 1) * N_OBJECTS
    chance = transitions / N_OBJECTS
    untrained = core.PhaseTrackerBridge(DET_DIM, seed_counter=0, seed_key=1)  # the run's starting weights
    print(f"\non the {VAL_SEQS} validation sequences: {transitions} identities to keep, "
          f"{chance:.0f} kept by a random one-to-one matching on average")
    print(f"{'matcher':<18} {'identities kept':>16} {'vs chance':>10} {'matched detections':>19}")
    kept, matched = {}, {}
    for name, tracker in (("untrained", untrained), ("trained", bridge)):
        kept[name], matched[name] = identities_kept(tracker, sequences)
    kept["nearest neighbour"] = [kept_in(nearest_neighbour(frames)) for frames in sequences]
    matched["nearest neighbour"] = 1.0
    for name, per_seq in kept.items():
        total = sum(per_seq)
        print(f"{name:<18} {total:>8d} of {transitions:<4d} {total - chance:>+10.0f} {matched[name]:>19.3f}")
    print(describe_ease([sure_transitions(np.stack([f[:, :2].numpy() for f in frames])) for frames in sequences],
                        "object"))
    print(f"(the trainer reported final_val_ip {result.final_val_ip:.3f} for the trained tracker)")

    plt = _figures.pyplot()
    if plt is None:
        return
    fig, (a, b) = plt.subplots(1, 2, figsize=(11, 4.5))
    epochs = np.arange(result.total_epochs)
    a.plot(epochs, result.train_losses, label="training loss")
    a.plot(epochs, result.val_losses, label="validation loss")
    a.plot(epochs, moving_average(result.val_losses), "--",
           label=f"validation loss, exponential moving average (α = {EMA_ALPHA:.2g})")
    a.axvline(e, color="grey", linestyle=":", label=f"restored epoch {e}")
    a.set(xlabel="epoch", ylabel="loss", yscale="log", title="phase tracker training")
    a.legend(fontsize=8)
    seq = np.arange(VAL_SEQS)
    per_seq = (N_FRAMES - 1) * N_OBJECTS
    b.bar(seq - 0.27, kept["untrained"], width=0.27, label="untrained")
    b.bar(seq, kept["trained"], width=0.27, label="trained")
    b.bar(seq + 0.27, kept["nearest neighbour"], width=0.27, label="nearest neighbour")
    b.axhline(per_seq / N_OBJECTS, color="grey", linestyle="--", label="chance")
    b.set(xlabel="validation sequence", ylabel=f"identities kept (of {per_seq})", xticks=seq,
          ylim=(0, 1.25 * per_seq), title="identities kept on the validation sequences")
    b.legend(fontsize=8, loc="upper center", ncol=4)
    _figures.save(fig, "train_tracker.png")


if __name__ == "__main__":
    main()
