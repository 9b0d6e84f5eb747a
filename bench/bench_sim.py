"""oscillo_compat_run against the same simulation loop in vectorised NumPy / scipy.sparse, and
the CSR coupling product (csr_coupling_step) against scipy.sparse at N = 10^5 and 10^6.

Prints oscillator-steps per second for both and their ratio (ours / NumPy); for the CSR product
the time per call on 1, 2, 4, ... cores (each size in a child process pinned to that many cores,
so the worker pool sizes itself to them; scipy's product is single-threaded either way).

The NumPy peers take sin/cos of each phase once where the model allows it (the mean field's
R sin(psi - th) = S cos th - C sin th). `--cores N` pins the simulation runs (velk's pool and
NumPy's BLAS alike) to N cores.

    python bench/bench_sim.py [--cores N] [--skip-run] [--skip-csr]
"""
import argparse
import os
import subprocess
import sys
import time

from _cores import pin_from_argv

CORES = pin_from_argv()

import numpy as np  # noqa: E402
import scipy.sparse  # noqa: E402

from velk import _velk_core as core  # noqa: E402

TAU = 2 * np.pi
STEPS = 200


def numpy_mean_field(theta, amp, w, K, dt, mu):
    for _ in range(STEPS):
        s, c = np.sin(theta), np.cos(theta)
        S, C = s.mean(), c.mean()  # R sin(psi - th) = S cos th - C sin th
        theta = np.mod(theta + dt * TAU * w + dt * w + dt * K * (S * c - C * s), TAU)
        amp = np.clip(amp + dt * amp * (mu - amp * amp), 1e-6, 10)
    return theta


def numpy_knn_rk4(theta, nb, w, K, dt):
    k = nb.shape[1]

    def f(t):
        return (K / k) * np.sin(t[nb] - t[:, None]).sum(axis=1) + TAU * w

    for _ in range(STEPS):
        k1 = f(theta)
        k2 = f(theta + 0.5 * dt * k1)
        k3 = f(theta + 0.5 * dt * k2)
        k4 = f(theta + dt * k3)
        theta = np.mod(theta + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4), TAU)
    return theta


def numpy_csr(theta, W, w, dt):
    for _ in range(STEPS):
        s, c = np.sin(theta), np.cos(theta)
        S, C = W @ s, W @ c
        theta = np.mod(theta + dt * (TAU * w + c * S - s * C), TAU)
    return theta


def best(fn, repeat=3):
    t = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def csr_arrays(n, per_row, seed=0):
    """n rows of `per_row` distinct sorted columns spread over the whole range, normal weights."""
    rng = np.random.default_rng(seed)
    stride = n // per_row
    base = rng.integers(0, stride, n)
    jitter = rng.integers(0, stride // 2, (n, per_row))
    cols = np.sort((base[:, None] + jitter + np.arange(per_row)[None, :] * stride) % n, axis=1)
    crow = np.arange(0, n * per_row + 1, per_row)
    return crow, cols.ravel(), rng.normal(0.0, 0.1, n * per_row), rng.uniform(0, TAU, n)


def csr_child(n, per_row):
    """One size on the cores this process may use: prints 'ours scipy scipy_built' in ms."""
    crow, cols, vals, phase = csr_arrays(n, per_row)
    W = scipy.sparse.csr_matrix((vals, cols, crow), shape=(n, n))

    def peer():
        s, c = np.sin(phase), np.cos(phase)
        return c * (W @ s) - s * (W @ c)

    def peer_built():
        w = scipy.sparse.csr_matrix((vals, cols, crow), shape=(n, n))
        s, c = np.sin(phase), np.cos(phase)
        return c * (w @ s) - s * (w @ c)

    core.csr_coupling_step(phase, crow, cols, vals)  # start the worker pool
    err = np.max(np.abs(np.array(core.csr_coupling_step(phase, crow, cols, vals)) - peer()))
    ours = best(lambda: core.csr_coupling_step(phase, crow, cols, vals), 5)
    print(ours * 1e3, best(peer, 5) * 1e3, best(peer_built, 5) * 1e3, err)


def csr_bench():
    per_row = 10
    cpus = sorted(os.sched_getaffinity(0))
    counts = [c for c in (1, 2, 4, 8, 16, 32, 64) if c <= len(cpus)]
    print(f"\nCSR coupling product (csr_coupling_step: sin/cos, W@sin, W@cos, rotation; NumPy arrays in,"
          f" list out), {per_row} non-zeros per row; ratio = scipy prebuilt / ours")
    print(f"{'N':>9}{'cores':>7}{'ours ms':>10}{'scipy ms':>10}{'scipy+build':>13}{'ratio':>8}{'max |diff|':>12}")
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    for n in (100_000, 1_000_000):
        for c in counts:
            mask = set(cpus[:c])
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--csr-child", str(n), str(per_row)],
                                 env=env, capture_output=True, text=True, check=True,
                                 preexec_fn=lambda m=mask: os.sched_setaffinity(0, m))
            ours, peer, built, err = map(float, out.stdout.split())
            print(f"{n:>9}{c:>7}{ours:>10.2f}{peer:>10.2f}{built:>13.2f}{peer / ours:>8.2f}{err:>12.1e}")


def run_bench():
    print(f"cores: {CORES}")
    print(f"{'mode':<12}{'N':>8}{'ours (osc-steps/s)':>22}{'numpy (osc-steps/s)':>22}{'ratio':>8}")
    for n in (256, 4096, 65536):
        rng = np.random.default_rng(0)
        theta = rng.uniform(0, TAU, n)
        w = rng.normal(1, 0.1, n)
        amp = np.ones(n)
        k = 8
        nb = np.array([rng.choice(n, k, replace=False) for _ in range(min(n, 4096))])
        if nb.shape[0] < n:
            nb = np.resize(nb, (n, k))
        m = 10
        rows = np.repeat(np.arange(n), m)
        cols = rng.integers(0, n, n * m)
        W = scipy.sparse.csr_matrix((rng.normal(0.1, 0.1, n * m), (rows, cols)), shape=(n, n))
        cases = {
            "mean_field": (lambda: core.oscillo_compat_run(n, 1.0, "mean_field", 0, 0.0, 1.0, 1.0, 0.1, 0.0, 0.0, "euler", 0, STEPS, 0.01, False, STEPS),
                           lambda: numpy_mean_field(theta, amp, w, 1.0, 0.01, 1.0)),
            "sparse_knn": (lambda: core.oscillo_compat_run(n, 1.0, "sparse_knn", k, 0.0, 1.0, 1.0, 0.1, 0.0, 0.0, "rk4", 0, STEPS, 0.01, False, STEPS),
                           lambda: numpy_knn_rk4(theta, nb, w, 1.0, 0.01)),
            "csr": (lambda: core.oscillo_compat_run(n, 1.0, "csr", 0, 1.0 - m / n, 1.0, 1.0, 0.1, 0.0, 0.0, "euler", 0, STEPS, 0.01, False, STEPS),
                    lambda: numpy_csr(theta, W, w, 0.01)),
        }
        for mode, (ours, ref) in cases.items():
            t_ours, t_ref = best(ours), best(ref)
            work = n * STEPS
            print(f"{mode:<12}{n:>8}{work / t_ours:>22.3e}{work / t_ref:>22.3e}{t_ref / t_ours:>8.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--skip-run", action="store_true")
    ap.add_argument("--skip-csr", action="store_true")
    ap.add_argument("--csr-child", nargs=2, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.csr_child:
        return csr_child(*args.csr_child)
    if not args.skip_run:
        run_bench()
    if not args.skip_csr:
        csr_bench()


if __name__ == "__main__":
    main()
