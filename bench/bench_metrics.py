"""Synchronisation metrics against the NumPy one-liners a user would otherwise write.

Run: PYTHONPATH=build/dev/python .venv/bin/python bench/bench_metrics.py [N ...]
Prints the best time of each and the ratio NumPy time / velk time (above 1: velk is faster).
With --scaling, times the coherence matrix at N = 4000 in child processes pinned to 1, 2, 4 and
all CPUs (the worker pool sizes itself from the process's CPU affinity).
"""
import os
import subprocess
import sys
import timeit

import numpy as np

import velk._velk_core as core


def best(fn, budget=0.5):
    """Best time per call: calls are batched so that one sample lasts at least ~20 ms."""
    timer = timeit.Timer(fn)
    number, t = timer.autorange()
    number = max(1, int(number * 0.02 / max(t, 1e-9)))
    reps = max(3, min(20, int(budget / max(t / number * number, 1e-9))))
    return min(timer.repeat(repeat=reps, number=number)) / number


def numpy_mean_coherence(th):
    c = np.cos(th[:, None] - th[None, :])
    n = len(th)
    return (c.sum() - n) / (n * (n - 1))


def numpy_energy(th, a):
    pair = np.outer(a, a) * np.cos(th[:, None] - th[None, :])
    return -(pair.sum() - np.trace(pair)) / len(th)


def cases(n, rng):
    th = rng.uniform(0, 2 * np.pi, n)
    a = rng.uniform(0.5, 1.5, n)
    t = 100
    traj = rng.uniform(0, 2 * np.pi, (t, n))
    flat = traj.ravel()
    yield ("order parameter", lambda: np.abs(np.mean(np.exp(1j * th))), lambda: core.kuramoto_order_parameter(th))
    yield (f"order-parameter series (T={t})", lambda: np.abs(np.mean(np.exp(1j * traj), axis=1)),
           lambda: core.order_parameter_series(flat, n))
    yield ("coherence matrix", lambda: np.cos(th[:, None] - th[None, :]).ravel(), lambda: core.phase_coherence_matrix(th))
    yield ("mean phase coherence", lambda: numpy_mean_coherence(th), lambda: core.mean_phase_coherence(th))
    yield ("synchronisation energy (mean field)", lambda: numpy_energy(th, a), lambda: core.synchronization_energy(th, a))
    yield ("power spectral density (L=2N)", lambda: np.abs(np.fft.fft(a * np.exp(1j * th), 2 * n)) ** 2,
           lambda: core.power_spectral_density(a, th))


SCALING_CHILD = """
import os, sys, timeit
os.sched_setaffinity(0, set(range(int(sys.argv[1]))))
import numpy as np
import velk._velk_core as core
th = np.random.default_rng(0).uniform(0, 2 * np.pi, 4000)
print(min(timeit.repeat(lambda: core.phase_coherence_matrix(th), number=3, repeat=5)) / 3)
"""


def scaling():
    cpus = len(os.sched_getaffinity(0))
    counts = sorted({1, 2, 4, cpus} & set(range(1, cpus + 1)))
    base = None
    print(f"{'coherence matrix N=4000':28s} {'cpus':>5s} {'time':>10s} {'speed-up':>9s}")
    for c in counts:
        out = subprocess.run([sys.executable, "-c", SCALING_CHILD, str(c)], capture_output=True, text=True,
                             check=True, env=os.environ)
        t = float(out.stdout.strip())
        base = base or t
        print(f"{'':28s} {c:5d} {t * 1e3:8.1f}ms {base / t:9.2f}")


def main():
    if "--scaling" in sys.argv[1:]:
        scaling()
        return
    sizes = [int(x) for x in sys.argv[1:]] or [100, 1000, 10000]
    rng = np.random.default_rng(0)
    print(f"{'metric':40s} {'N':>6s} {'numpy':>11s} {'velk':>11s} {'ratio':>7s}")
    for n in sizes:
        for name, ref, ours in cases(n, rng):
            budget = 0.4 if n <= 1000 else 1.5
            t_np = best(ref, budget)
            t_v = best(ours, budget)
            print(f"{name:40s} {n:6d} {t_np * 1e6:9.1f}us {t_v * 1e6:9.1f}us {t_np / t_v:7.2f}")


if __name__ == "__main__":
    main()
