"""Tensor decompositions against the NumPy code a user would otherwise write.

Run: PYTHONPATH=build/dev/python .venv/bin/python bench/bench_tensor.py [--blas-threads N]
Prints the best time of each and the ratio NumPy time / velk time (above 1: velk is faster).

- CP-ALS: 100 sweeps on a 50x50x50 tensor of rank 10 (tol=0, so every run sweeps max_iter
  times and ends in the non-convergence error), against a vectorised NumPy CP-ALS with the same
  start, Khatri-Rao order, normalisation and residual per sweep (Gram inverse by np.linalg.inv).
- HOSVD: factors from numpy.linalg.svd(unfolding, full_matrices=False) per mode and the core by
  successive tensordot, against PolyadicTensorBridge.decompose, on 100x100x100 and 30x30x30x30
  at a truncated and at the full rank.

Two runs at equal thread counts, each in a child process: "all CPUs" (velk's worker pool and
NumPy's BLAS both on every CPU of the affinity mask; --blas-threads N gives the BLAS fewer, since
OpenBLAS's own threads degrade badly on a busy machine) and "1 CPU" (both pinned to one CPU).
"""
import argparse
import os
import subprocess
import sys
import time

CHILD = "--child"


def best(fn, repeat, budget=3.0):
    """Best of `repeat` timed calls, stopping early once `budget` seconds are spent."""
    times = []
    start = time.perf_counter()
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if t0 - start > budget:
            break
    return min(times)


def unfold(x, n):
    import numpy as np
    return np.moveaxis(x, n, 0).reshape(x.shape[n], -1)


def khatri_rao(mats):
    k = mats[0]
    for a in mats[1:]:
        k = (k[:, None, :] * a[None, :, :]).reshape(-1, k.shape[1])
    return k


def numpy_cp_als(x, rank, sweeps, rng):
    import numpy as np
    n_modes = x.ndim
    factors = [rng.random((rank, i)).T.copy() for i in x.shape]
    unf = [unfold(x, n) for n in range(n_modes)]
    lam = np.ones(rank)
    e_prev = np.inf
    for _ in range(sweeps):
        for n in range(n_modes):
            others = [factors[m] for m in range(n_modes) if m != n]
            v = np.ones((rank, rank))
            for a in others:
                v = (a.T @ a) * v
            factors[n] = unf[n] @ khatri_rao(others) @ np.linalg.inv(v)
        lam = np.ones(rank)
        for a in factors:
            nu = np.sqrt(np.sum(a * a, axis=0))
            nu = np.where(nu > 1e-12, nu, 1e-12)
            lam = nu * lam
            a /= nu
        recon = ((factors[0] * lam) @ khatri_rao(factors[1:]).T).reshape(x.shape)
        e = np.sqrt(np.sum((x - recon) ** 2))
        _change = abs(e_prev - e) / max(e_prev, 1e-12) if np.isfinite(e_prev) else 1.0
        e_prev = e
    return lam, factors


def numpy_hosvd(x, rank):
    import numpy as np
    factors = []
    for n in range(x.ndim):
        u = np.linalg.svd(unfold(x, n), full_matrices=False)[0]
        factors.append(u[:, :rank])
    g = x
    for n, u in enumerate(factors):
        g = np.moveaxis(np.tensordot(u.T, g, axes=(1, n)), 0, n)
    return np.ascontiguousarray(g), factors


def child(cpus):
    if cpus == 1:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import numpy as np
    import torch
    import velk._velk_core as core

    def velk_cp_als(t, shape, rank, sweeps):
        bridge = core.CPDecompositionBridge(list(shape), rank, max_iter=sweeps, tol=0.0)
        try:
            bridge.decompose(t)
        except ValueError as e:
            assert "did not converge" in str(e)

    def velk_hosvd(t, shape, rank):
        core.PolyadicTensorBridge(list(shape), rank).decompose(t)

    rng = np.random.default_rng(0)
    shape, rank, sweeps = (50, 50, 50), 10, 100
    a = [rng.standard_normal((i, rank)) for i in shape]
    x = np.einsum("ir,jr,kr->ijk", *a) + 0.01 * rng.standard_normal(shape)
    t = torch.from_numpy(x)
    t_np = best(lambda: numpy_cp_als(x, rank, sweeps, np.random.default_rng(1)), 5) / sweeps
    t_v = best(lambda: velk_cp_als(t, shape, rank, sweeps), 10) / sweeps
    print(f"{'CP-ALS 50x50x50 rank 10, per sweep':40s} {t_np * 1e3:8.3f}ms {t_v * 1e3:8.3f}ms {t_np / t_v:7.2f}",
          flush=True)
    for shape, ranks in [((100, 100, 100), (10, 100)), ((30, 30, 30, 30), (10, 30))]:
        x = rng.standard_normal(shape)
        t = torch.from_numpy(x)
        for r in ranks:
            t_np = best(lambda: numpy_hosvd(x, r), 5)
            t_v = best(lambda: velk_hosvd(t, shape, r), 5)
            name = f"HOSVD {'x'.join(map(str, shape))} rank {r}"
            print(f"{name:40s} {t_np * 1e3:8.2f}ms {t_v * 1e3:8.2f}ms {t_np / t_v:7.2f}", flush=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == CHILD:
        child(int(sys.argv[2]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--blas-threads", default=None, help="NumPy BLAS threads in the all-CPU run (default: all CPUs)")
    args = ap.parse_args()
    cpus = len(os.sched_getaffinity(0))
    if args.blas_threads is None:
        args.blas_threads = str(cpus)
    for label, n, blas in [(f"all CPUs ({cpus}), NumPy BLAS threads {args.blas_threads}", 0, args.blas_threads),
                           ("1 CPU, both", 1, "1")]:
        env = dict(os.environ, OPENBLAS_NUM_THREADS=blas, OMP_NUM_THREADS=blas, MKL_NUM_THREADS=blas)
        print(f"--- {label}")
        print(f"{'case':40s} {'numpy':>10s} {'velk':>10s} {'ratio':>7s}", flush=True)
        subprocess.run([sys.executable, __file__, CHILD, str(n)], env=env, check=True)


if __name__ == "__main__":
    main()
