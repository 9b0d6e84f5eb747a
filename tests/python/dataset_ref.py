"""The synthetic CLEVR-N sequence generator in plain Python over NumPy's PCG64 (the PCG oracle),
draw for draw: positions, velocities, appearance, then the optional reversal, occlusion and
swap draws, and per frame the noise and swap draws. Transcendentals are SLEEF's (sleef_ref)."""
import math

import numpy as np

import sleef_ref
from pcg_oracle import pcg64

ARENA = 10.0
TWO_PI = 2.0 * math.pi


class Draws:
    """One seed's stream: unit, uniform-in-range and normal draws, counting every 64-bit draw."""

    def __init__(self, counter, key=0):
        self.bg = pcg64(counter, key)
        self.count = 0

    def unit(self):
        self.count += 1
        raw = int(self.bg.random_raw())
        return (raw >> 11) * 2.0**-53

    def uniform(self, lo, hi):
        s = hi - lo
        while lo + s * (1.0 - 2.0**-53) >= hi:
            s = float(np.nextafter(s, 0.0))
        u = self.unit()
        return lo + u * s

    def normal(self):
        u1 = max(self.unit(), 2.0**-1022)
        u2 = self.unit()
        return math.sqrt(-2.0 * sleef_ref.log(u1)) * sleef_ref.cos(TWO_PI * u2)


def frame_set(d, count, hi, top):
    return {min(top, math.floor(d.uniform(1.0, float(hi)))) for _ in range(count)}


def bounce(x, v):
    if x < 0.0:
        v = abs(v)
    elif x > ARENA:
        v = -abs(v)
    return min(max(x, 0.0), ARENA), v


def generate(n, t_frames, dim, counter, key=0, occlusion_prob=0.0, swap_rate=0.0, reversal_count=0, noise_std=0.0,
             speed_min=0.5, speed_max=2.0):
    """A dict with frames, positions, velocities, visible and the number of draws made."""
    d = Draws(counter, key)
    pos = []
    for _ in range(n):
        x = ARENA * d.unit()
        y = ARENA * d.unit()
        pos.append([x, y])
    vel = []
    for _ in range(n):
        speed = d.uniform(speed_min, speed_max)
        theta = TWO_PI * d.unit()
        vel.append([speed * sleef_ref.cos(theta), speed * sleef_ref.sin(theta)])
    appearance = [[0.5 * d.normal() for _ in range(dim - 2)] for _ in range(n)]
    reversals = set()
    if t_frames >= 3 and reversal_count > 0:
        reversals = frame_set(d, reversal_count, t_frames - 1, t_frames - 2)
    visible = [[True] * n for _ in range(t_frames)]
    if occlusion_prob > 0.0:
        for t in range(t_frames):
            for i in range(n):
                visible[t][i] = d.unit() > occlusion_prob
        visible[0] = [True] * n
    swaps = set()
    if t_frames >= 2 and n >= 2 and swap_rate > 0.0:
        swaps = frame_set(d, max(1, math.floor(swap_rate * t_frames)), t_frames, t_frames - 1)

    frames, positions, velocities = [], [], []
    for t in range(t_frames):
        if t in reversals:
            vel = [[-vx, -vy] for vx, vy in vel]
        for i in range(n):
            if t > 0:
                pos[i][0] = pos[i][0] + 0.1 * vel[i][0]
                pos[i][1] = pos[i][1] + 0.1 * vel[i][1]
            pos[i][0], vel[i][0] = bounce(pos[i][0], vel[i][0])
            pos[i][1], vel[i][1] = bounce(pos[i][1], vel[i][1])
        positions.append([tuple(p) for p in pos])
        velocities.append([tuple(v) for v in vel])
        dets = [[pos[i][0], pos[i][1]] + list(appearance[i]) for i in range(n)]
        if noise_std > 0.0:
            for i in range(n):
                for k in range(dim):
                    dets[i][k] = dets[i][k] + noise_std * d.normal()
        if t in swaps:
            a, b = 0, 1
            if n > 2:
                perm = list(range(n))
                j = min(n - 1, math.floor(d.uniform(0.0, float(n))))
                perm[0], perm[j] = perm[j], perm[0]
                j2 = 1 + min(n - 2, math.floor(d.uniform(0.0, float(n - 1))))
                perm[1], perm[j2] = perm[j2], perm[1]
                a, b = perm[0], perm[1]
            dets[a][2:], dets[b][2:] = dets[b][2:], dets[a][2:]
        for i in range(n):
            if not visible[t][i]:
                dets[i] = [0.0] * dim
        frames.append([x for row in dets for x in row])
    return {"frames": frames, "positions": positions, "velocities": velocities, "visible": visible,
            "draws": d.count}


def dataset(count, n, t_frames, dim, base):
    return [generate(n, t_frames, dim, base + i) for i in range(count)]
