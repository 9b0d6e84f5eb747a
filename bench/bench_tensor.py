"""Tensor decompositions against the NumPy code a user would otherwise write.

Run: PYTHONPATH=build/dev/python .venv/bin/python bench/bench_tensor.py
Prints the best time of each and the ratio NumPy time / velk time (above 1: velk is faster).

- CP-ALS: 100 sweeps on a 50x50x50 tensor of rank 10 (tol=0, so every run sweeps max_iter
  times and ends in the non-convergence error), against a vectorised NumPy CP-ALS with the same
  start, Khatri-Rao order, normalisation and residual per sweep (Gram inverse by np.linalg.inv).
- HOSVD: factors from numpy.linalg.svd(unfolding, full_matrices=False) per mode and the core by
  successive tensordot, against PolyadicTensorBridge.decompose, on 100x100x100 and 30x30x30x30
  at a truncated and at the full rank.
NumPy runs with its BLAS's default threading (OPENBLAS_NUM_THREADS etc. are honoured).
"""
import os
import sys
import time

import numpy as np
import torch

import velk._velk_core as core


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
    return np.moveaxis(x, n, 0).reshape(x.shape[n], -1)


def khatri_rao(mats):
    k = mats[0]
    for a in mats[1:]:
        k = (k[:, None, :] * a[None, :, :]).reshape(-1, k.shape[1])
    return k


def numpy_cp_als(x, rank, sweeps, rng):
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


def velk_cp_als(t, shape, rank, sweeps):
    bridge = core.CPDecompositionBridge(list(shape), rank, max_iter=sweeps, tol=0.0)
    try:
        bridge.decompose(t)
    except ValueError as e:
        assert "did not converge" in str(e)


def numpy_hosvd(x, rank):
    factors = []
    for n in range(x.ndim):
        u = np.linalg.svd(unfold(x, n), full_matrices=False)[0]
        factors.append(u[:, :rank])
    g = x
    for n, u in enumerate(factors):
        g = np.moveaxis(np.tensordot(u.T, g, axes=(1, n)), 0, n)
    return np.ascontiguousarray(g), factors


def velk_hosvd(t, shape, rank):
    bridge = core.PolyadicTensorBridge(list(shape), rank)
    bridge.decompose(t)
    return bridge


def main():
    rng = np.random.default_rng(0)
    threads = os.environ.get("OPENBLAS_NUM_THREADS", "default")
    print(f"NumPy {np.__version__}, OpenBLAS threads: {threads}, CPUs: {len(os.sched_getaffinity(0))}")
    print(f"{'case':44s} {'numpy':>10s} {'velk':>10s} {'ratio':>7s}")

    shape, rank, sweeps = (50, 50, 50), 10, 100
    a = [rng.standard_normal((i, rank)) for i in shape]
    x = np.einsum("ir,jr,kr->ijk", *a) + 0.01 * rng.standard_normal(shape)
    t = torch.from_numpy(x)
    t_np = best(lambda: numpy_cp_als(x, rank, sweeps, np.random.default_rng(1)), 3) / sweeps
    t_v = best(lambda: velk_cp_als(t, shape, rank, sweeps), 5) / sweeps
    print(f"{'CP-ALS 50x50x50 rank 10, per sweep':44s} {t_np * 1e3:8.3f}ms {t_v * 1e3:8.3f}ms {t_np / t_v:7.2f}")

    for shape, ranks in [((100, 100, 100), (10, 100)), ((30, 30, 30, 30), (10, 30))]:
        x = rng.standard_normal(shape)
        t = torch.from_numpy(x)
        for r in ranks:
            t_np = best(lambda: numpy_hosvd(x, r), 5)
            t_v = best(lambda: velk_hosvd(t, shape, r), 5)
            name = f"HOSVD {'x'.join(map(str, shape))} rank {r}"
            print(f"{name:44s} {t_np * 1e3:8.2f}ms {t_v * 1e3:8.2f}ms {t_np / t_v:7.2f}")


if __name__ == "__main__":
    sys.exit(main())
