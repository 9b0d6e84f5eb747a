"""RK4 integration of Kuramoto populations: velk's integrate_fixed against the same RK4 loop
written with vectorised NumPy (what a user would otherwise write).

Mean-field, sparse k-NN and full coupling at N = 64, 256, 1024. Every mode has the best NumPy
form a competent user writes as its peer: the angle-difference identity with sin/cos of each phase
taken once (mean field: kR sin(psi - th) = K (y cos th - x sin th); sparse: gathered sin/cos of
the neighbours; full coupling with equal weights: O(N) sums over all oscillators). The
pair-by-pair forms (sin/cos of every difference) are timed too, as `direct` peers. Full coupling
in its pair-by-pair peer is O(N^2), so its larger populations run fewer steps (the time per step is
compared). Prints seconds per step and the speed-up of velk over each peer.

    python bench/bench_dynamics.py [--cores N] [--steps 1000] [--full-steps 1000,200,20]
"""
import argparse
import math
import time

from _cores import pin_from_argv

CORES = pin_from_argv()

import numpy as np  # noqa: E402

from velk import _velk_core as core  # noqa: E402

K, LAM, GAMMA, DT = 1.5, 0.1, 0.05, 0.01


def wrap_diff(d):
    return np.arctan2(np.sin(d), np.cos(d))


def knn_lists(th, k_nn):
    n = th.size
    order = np.lexsort((np.arange(n), th))
    rank = np.empty(n, dtype=np.int64)
    rank[order] = np.arange(n)
    offs = np.r_[-np.arange(1, k_nn // 2 + 1), np.arange(1, k_nn - k_nn // 2 + 1)]
    return order[(rank[:, None] + offs[None, :]) % n]


def numpy_derivs(mode, k_nn, direct):
    """The model's right-hand side, vectorised with NumPy: the identity forms, or (direct) sin and
    cos of every phase difference."""

    def mean_field(th, a, w):
        n = th.size
        c, s = np.cos(th), np.sin(th)
        x = (a * c).sum() / n
        y = (a * s).sum() / n
        ks, kc = K * (y * c - x * s), K * (x * c + y * s)  # kR sin(psi - th), kR cos(psi - th)
        return ks + w, kc - LAM * a, (GAMMA * ks) / n

    def mean_field_direct(th, a, w):
        n = th.size
        x = (a * np.cos(th)).sum() / n
        y = (a * np.sin(th)).sum() / n
        psi, r = math.atan2(y, x), math.hypot(x, y)
        kr = r * K
        s, c = np.sin(psi - th), np.cos(psi - th)
        return kr * s + w, kr * c - LAM * a, (kr * GAMMA * s) / n

    def full(th, a, w):
        n = th.size
        c, s = np.cos(th), np.sin(th)
        p, q = (a * s).sum(), (a * c).sum()
        wk = K / n
        S = wk * (c * p - s * q)
        C = wk * ((c * q + s * p) - a)
        return w + S, C - LAM * a, (GAMMA * S) / n

    def full_direct(th, a, w):
        n = th.size
        d = wrap_diff(th[None, :] - th[:, None])
        wgt = np.repeat(a[None, :] * (K / n), n, axis=0)
        np.fill_diagonal(wgt, 0.0)
        s = (wgt * np.sin(d)).sum(axis=1)
        c = (wgt * np.cos(d)).sum(axis=1)
        return w + s, c - LAM * a, (GAMMA * s) / n

    def sparse(th, a, w):
        nb = knn_lists(th, k_nn)
        c, s = np.cos(th), np.sin(th)
        wk = K / k_nn
        p, q = (a[nb] * s[nb]).sum(axis=1), (a[nb] * c[nb]).sum(axis=1)
        S, C = wk * (c * p - s * q), wk * (c * q + s * p)
        return w + S, C - LAM * a, (GAMMA * S) / k_nn

    def sparse_direct(th, a, w):
        nb = knn_lists(th, k_nn)
        d = wrap_diff(th[nb] - th[:, None])
        wk = K / k_nn
        s = (a[nb] * (wk * np.sin(d))).sum(axis=1)
        c = (a[nb] * (wk * np.cos(d))).sum(axis=1)
        return w + s, c - LAM * a, (GAMMA * s) / k_nn

    table = {"mean_field": (mean_field, mean_field_direct), "full": (full, full_direct),
             "sparse_knn": (sparse, sparse_direct)}
    return table[mode][1 if direct else 0]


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

    print(f"cores: {CORES} (velk's pool and NumPy's BLAS alike)")
    print(f"{'mode':<11} {'N':>5} {'steps':>6} {'velk s/step':>12} {'identity s/step':>16} {'speed-up':>9}"
          f" {'direct s/step':>14} {'speed-up':>9} {'max |dphase|':>13}")
    for mode in ("mean_field", "sparse_knn", "full"):
        for n in sizes:
            k_nn = min(max(math.ceil(math.log2(n)), 1), n - 1)
            cm = {"mean_field": core.CouplingMode.mean_field(), "full": core.CouplingMode.full(),
                  "sparse_knn": core.CouplingMode.sparse_knn()}[mode]
            model = core.KuramotoOscillator(n, K, LAM, GAMMA, cm)
            state = core.OscillatorState.create_random(n, (0.5, 1.5), core.Seed(0, n))
            integ = core.RK4Integrator()
            steps = args.steps
            t_velk, (final, _) = best_of(lambda: integ.integrate_fixed(model, state, steps, DT), args.repeats)
            peers = []
            for direct in (False, True):
                st = full_steps[n] if (mode == "full" and direct) else steps
                f = numpy_derivs(mode, k_nn, direct)
                reps = args.repeats if st * n <= 256 * 1000 else 1
                t_np, (th, _, _) = best_of(lambda: numpy_rk4(f, state.phase, state.amplitude, state.frequency, DT, st), reps)
                peers.append(t_np / st)
                if not direct:
                    diff = np.abs(np.angle(np.exp(1j * (final.phase - th)))).max()
            per = t_velk / steps
            print(f"{mode:<11} {n:>5} {steps:>6} {per:>12.3e} {peers[0]:>16.3e} {peers[0] / per:>8.1f}x"
                  f" {peers[1]:>14.3e} {peers[1] / per:>8.1f}x {diff:>13.1e}")


if __name__ == "__main__":
    main()
