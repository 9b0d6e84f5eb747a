"""RK4 integration of Kuramoto populations: velk's integrate_fixed against the same RK4 loop
written with vectorised NumPy (what a user would otherwise write).

Mean-field, sparse k-NN and full coupling at N = 64, 256, 1024. Mean-field and sparse runs take
1000 steps; full coupling is O(N^2) per evaluation in both implementations, so its larger
populations run fewer steps (the time per step is what is compared). Prints seconds per step
and the speed-up of velk over NumPy.

    python bench/bench_dynamics.py [--steps 1000] [--full-steps 1000,200,20]
"""
import argparse
import math
import time

import numpy as np

from velk import _velk_core as core

K, LAM, GAMMA, DT = 1.5, 0.1, 0.05, 0.01


def wrap_diff(d):
    return np.arctan2(np.sin(d), np.cos(d))


def numpy_derivs(mode, k_nn):
    """The model's right-hand side, vectorised with NumPy."""

    def mean_field(th, a, w):
        n = th.size
        x = (a * np.cos(th)).sum() / n
        y = (a * np.sin(th)).sum() / n
        psi, r = math.atan2(y, x), math.hypot(x, y)
        kr = r * K
        s, c = np.sin(psi - th), np.cos(psi - th)
        return kr * s + w, kr * c - LAM * a, (kr * GAMMA * s) / n

    def full(th, a, w):
        n = th.size
        d = wrap_diff(th[None, :] - th[:, None])
        wgt = np.repeat(a[None, :] * (K / n), n, axis=0)
        np.fill_diagonal(wgt, 0.0)
        s = (wgt * np.sin(d)).sum(axis=1)
        c = (wgt * np.cos(d)).sum(axis=1)
        return w + s, c - LAM * a, (GAMMA * s) / n

    def sparse(th, a, w):
        n = th.size
        order = np.lexsort((np.arange(n), th))
        rank = np.empty(n, dtype=np.int64)
        rank[order] = np.arange(n)
        offs = np.r_[-np.arange(1, k_nn // 2 + 1), np.arange(1, k_nn - k_nn // 2 + 1)]
        nb = order[(rank[:, None] + offs[None, :]) % n]
        d = wrap_diff(th[nb] - th[:, None])
        wk = K / k_nn
        s = (a[nb] * (wk * np.sin(d))).sum(axis=1)
        c = (a[nb] * (wk * np.cos(d))).sum(axis=1)
        return w + s, c - LAM * a, (GAMMA * s) / k_nn

    return {"mean_field": mean_field, "full": full, "sparse_knn": sparse}[mode]


def numpy_rk4(f, th, a, w, dt, steps):
    tau = 2 * math.pi
    for _ in range(steps):
        k1 = f(th, a, w)
        k2 = f(th + dt / 2 * k1[0], np.clip(a + dt / 2 * k1[1], 1e-6, 10), w + dt / 2 * k1[2])
        k3 = f(th + dt / 2 * k2[0], np.clip(a + dt / 2 * k2[1], 1e-6, 10), w + dt / 2 * k2[2])
        k4 = f(th + dt * k3[0], np.clip(a + dt * k3[1], 1e-6, 10), w + dt * k3[2])
        th = np.mod(th + dt / 6 * (k1[0] + 2 * k2[0] + 2 * k3[0] + k4[0]), tau)
        a = np.clip(a + dt / 6 * (k1[1] + 2 * k2[1] + 2 * k3[1] + k4[1]), 1e-6, 10)
        w = w + dt / 6 * (k1[2] + 2 * k2[2] + 2 * k3[2] + k4[2])
    return th, a, w


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=1000)
    ap.add_argument("--full-steps", default="1000,200,20", help="steps of full coupling at N=64,256,1024")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    sizes = [64, 256, 1024]
    full_steps = dict(zip(sizes, map(int, args.full_steps.split(","))))

    print(f"{'mode':<11} {'N':>5} {'steps':>6} {'velk s/step':>12} {'numpy s/step':>13} {'speed-up':>9} {'max |dphase|':>13}")
    for mode in ("mean_field", "sparse_knn", "full"):
        for n in sizes:
            steps = full_steps[n] if mode == "full" else args.steps
            k_nn = min(max(math.ceil(math.log2(n)), 1), n - 1)
            cm = {"mean_field": core.CouplingMode.mean_field(), "full": core.CouplingMode.full(),
                  "sparse_knn": core.CouplingMode.sparse_knn()}[mode]
            model = core.KuramotoOscillator(n, K, LAM, GAMMA, cm)
            state = core.OscillatorState.create_random(n, (0.5, 1.5), core.Seed(0, n))
            integ = core.RK4Integrator()
            t_velk, (final, _) = best_of(lambda: integ.integrate_fixed(model, state, steps, DT), args.repeats)
            f = numpy_derivs(mode, k_nn)
            reps = args.repeats if steps * n <= 256 * 1000 else 1
            t_np, (th, _, _) = best_of(lambda: numpy_rk4(f, state.phase, state.amplitude, state.frequency, DT, steps), reps)
            diff = np.abs(np.angle(np.exp(1j * (final.phase - th)))).max()
            print(f"{mode:<11} {n:>5} {steps:>6} {t_velk / steps:>12.3e} {t_np / steps:>13.3e} "
                  f"{t_np / t_velk:>8.1f}x {diff:>13.1e}")


if __name__ == "__main__":
    main()
