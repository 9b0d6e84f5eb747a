"""Train the phase-based tracker on synthetic CLEVR-N sequences.

train_phase_tracker builds a PhaseTracker, generates moving-object sequences (four objects
bouncing in a 10 x 10 box, each detection [x, y, appearance...]) for training and validation, and
trains the tracker end to end with Adam, a warm-up then cosine learning-rate schedule and early
stopping. The script prints the training loss and the validation identity preservation of every
epoch, then tracks a new sequence with the returned tracker.
"""
import numpy as np
import torch

import velk._velk_core as core


def moving_objects(n=4, frames=12, seed=7):
    """Objects at constant speed with a fixed appearance, as [x, y, a1, a2] rows per frame."""
    g = np.random.default_rng(seed)
    pos = g.uniform(0.0, 10.0, (n, 2))
    vel = g.uniform(-2.0, 2.0, (n, 2))
    look = g.normal(0.0, 0.5, (n, 2))
    out = []
    for _ in range(frames):
        out.append(torch.tensor(np.concatenate([pos, look], axis=1)))
        pos = np.clip(pos + 0.1 * vel, 0.0, 10.0)
    return out


def main():
    bridge, result = core.train_phase_tracker(
        4, n_objects=4, n_frames=12, det_dim=4, train_seqs=24, val_seqs=6, lr=3e-3, max_epochs=6, warmup_epochs=1)
    print("epoch  train loss  val loss  identity preservation")
    for e, (tl, vl, ip) in enumerate(zip(result.train_losses, result.val_losses, result.val_ips)):
        print(f"{e:5d}  {tl:10.4f}  {vl:8.4f}  {ip:21.3f}")
    print(f"best epoch {result.best_epoch}, restored validation loss {result.final_val_loss:.4f}, "
          f"identity preservation {result.final_val_ip:.3f}")

    tracked = bridge.track_sequence(moving_objects())
    kept = sum(all(m == i for i, m in enumerate(row)) for row in tracked.identity_matches)
    print(f"new sequence: identity preservation {tracked.identity_preservation:.3f}, "
          f"{kept} of {len(tracked.identity_matches)} transitions keep every identity")


if __name__ == "__main__":
    main()
