"""Track synthetic moving points with the phase-based tracker.

Eight points drift across a plane with small noise; every frame lists their positions and
velocities in a shuffled order. PhaseTrackerBridge encodes each detection into oscillator phases,
evolves them through the delta/theta/gamma band network, and matches identities between
consecutive frames by phase coherence. The tracker here is untrained (seeded weights); the script
prints how many matches keep the true identity.
"""
import numpy as np
import torch

import velk._velk_core as core


def make_frames(n_points=8, n_frames=12, seed=0):
    g = np.random.default_rng(seed)
    pos = g.uniform(-1.0, 1.0, (n_points, 2))
    vel = g.normal(0.0, 0.02, (n_points, 2))
    frames, orders = [], []
    for _ in range(n_frames):
        order = g.permutation(n_points)
        det = np.concatenate([pos, vel * 10.0], axis=1)[order]
        frames.append(torch.tensor(det, dtype=torch.float64).contiguous())
        orders.append(order)
        pos = pos + vel + g.normal(0.0, 0.003, pos.shape)
    return frames, orders


def main():
    frames, orders = make_frames()
    tracker = core.PhaseTrackerBridge(4, match_threshold=0.3, seed_counter=1, seed_key=7)
    result = tracker.track_sequence(frames)

    correct = total = 0
    for t, matches in enumerate(result.identity_matches):
        for i, j in enumerate(matches):
            if j >= 0:
                total += 1
                correct += int(orders[t][i] == orders[t + 1][j])
    print(f"frames: {len(frames)}, points per frame: {len(orders[0])}, oscillators: {tracker.n_osc}")
    print(f"matched fraction (identity_preservation): {result.identity_preservation:.3f}")
    print(f"matches that keep the true identity: {correct} of {total}")
    print("mean best similarity per transition:", " ".join(f"{s:.3f}" for s in result.per_frame_similarity))
    print("phase correlation per transition:  ", " ".join(f"{c:.3f}" for c in result.per_frame_phase_correlation))


if __name__ == "__main__":
    main()
