"""The nearest-neighbour baseline the tracker examples compare against, and what it needs to win:
detections of consecutive frames matched by the distance of their positions alone."""
import numpy as np
import torch


def nearest_neighbour(frames):
    """Greedy one-to-one matching of consecutive frames by the distance of the positions (the first
    two columns): for each transition, row i of frame t goes to row matches[t][i] of frame t + 1."""
    matches = []
    for a, b in zip(frames, frames[1:]):
        d = torch.cdist(a[:, :2], b[:, :2]).numpy()
        row = [-1] * len(d)
        for flat in np.argsort(d, axis=None):
            i, j = divmod(int(flat), d.shape[1])
            if row[i] < 0 and j not in row:
                row[i] = j
        matches.append(row)
    return matches


def sure_transitions(paths):
    """For positions paths[t, object] ([frames, objects, 2]): the transitions in which every object
    moves less than half the distance between the two closest objects of the next frame (then each
    object is nearer its own next detection than any other, and the matching above keeps every
    identity), the number of transitions, the largest step and the smallest distance."""
    steps = np.linalg.norm(np.diff(paths, axis=0), axis=-1).max(axis=1)
    n = paths.shape[1]
    gaps = np.linalg.norm(paths[:, :, None] - paths[:, None, :], axis=-1)[:, ~np.eye(n, dtype=bool)].min(axis=1)
    sure = int(np.sum(steps < gaps[1:] / 2))
    return sure, len(steps), float(steps.max()), float(gaps.min())


def describe_ease(counts, what):
    """One line saying what makes the sequences easy for the nearest-neighbour baseline, from the
    sure_transitions of each sequence."""
    sure, total = sum(c[0] for c in counts), sum(c[1] for c in counts)
    step, gap = max(c[2] for c in counts), min(c[3] for c in counts)
    return (f"easy for nearest neighbour: in {sure} of {total} transitions every {what} moves less than half the "
            f"smallest distance between two {what}s (steps up to {step:.3f} a frame, {gap:.3f} apart at the closest)")
