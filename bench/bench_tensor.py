"""Tensor decompositions against the NumPy code a user would otherwise write, at 1 and 4 threads.

Run: PYTHONPATH=build/dev/python .venv/bin/python bench/bench_tensor.py [--rounds 7]
Prints the median of alternating rounds of each side and the ratio NumPy time / velk time (above
1: velk is faster), for each thread count.

Peers (the strongest plain forms, checked against velk's results in the script):
- CP-ALS: vectorised NumPy CP-ALS, 100 sweeps on a 50x50x50 tensor of rank 10 (tol=0, so every
  run sweeps max_iter times and ends in the non-convergence error), with the same start,
  Khatri-Rao order, normalisation and residual per sweep (Gram inverse by np.linalg.inv).
- HOSVD: the eigen-decomposition (numpy.linalg.eigh) of the small Gram matrix X_(n) X_(n)ᵀ of each
  unfolding (the fastest form, though its vectors are less accurate than singular vectors where
  σ_1/σ_i is large), and numpy.linalg.svd of each unfolding (the literal form); the core by
  successive tensordot. On 100x100x100 at rank 10: a rank-10 tensor plus 1 % noise (velk takes the
  Gram matrix's eigenvectors, as accurate there) and uniform values in [0, 1) (a dominant singular
  value: velk refines them); standard normal values on 100x100x100 and 30x30x30x30 at a truncated
  and at the full rank.

Each thread count runs in its own child process pinned to the first N allowed CPUs, with NumPy's
BLAS (OPENBLAS/OMP/MKL_NUM_THREADS) and velk's worker pool both sized to N, the BLAS workers told
to sleep soon after a call (_cores.quiet_pools_env). On a machine shared with other busy processes
OpenBLAS can still be far slower at 4 threads than at 1, so the 4 cores are also run with one BLAS
thread: the peer at 4 cores is the faster of the two.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _cores import quiet_pools_env  # noqa: E402

CHILD = "--child"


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
        change = abs(e_prev - e) / max(e_prev, 1e-12) if np.isfinite(e_prev) else 1.0
        e_prev = e
    return lam, factors, change


def numpy_hosvd(x, rank):
    """Factors from the Gram matrix of each unfolding (eigenvalues ascending: the last `rank`
    eigenvectors, largest first), the core by successive tensordot."""
    import numpy as np
    factors = []
    for n in range(x.ndim):
        u = unfold(x, n)
        _, vecs = np.linalg.eigh(u @ u.T)
        factors.append(vecs[:, ::-1][:, :rank])
    g = x
    for n, u in enumerate(factors):
        g = np.moveaxis(np.tensordot(u.T, g, axes=(1, n)), 0, n)
    return np.ascontiguousarray(g), factors


def numpy_hosvd_svd(x, rank):
    """Factors from the singular value decomposition of each unfolding, the core by tensordot."""
    import numpy as np
    factors = [np.linalg.svd(unfold(x, n), full_matrices=False)[0][:, :rank] for n in range(x.ndim)]
    g = x
    for n, u in enumerate(factors):
        g = np.moveaxis(np.tensordot(u.T, g, axes=(1, n)), 0, n)
    return np.ascontiguousarray(g), factors


def alternating(fns, rounds):
    """Median time of each function, the functions called in turn `rounds` times after a warm-up."""
    for f in fns:
        f()
    times = [[] for _ in fns]
    for _ in range(rounds):
        for k, f in enumerate(fns):
            t0 = time.perf_counter()
            f()
            times[k].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def child(rounds):
    import numpy as np
    import torch
    import velk._velk_core as core

    def velk_cp_als(t, shape, rank, sweeps):
        """The relative change of the last sweep, from the non-convergence error."""
        bridge = core.CPDecompositionBridge(list(shape), rank, max_iter=sweeps, tol=0.0)
        try:
            bridge.decompose(t)
        except ValueError as e:
            assert "did not converge" in str(e)
            return float(str(e).rsplit(" ", 1)[1].rstrip(")"))

    def velk_hosvd(t, shape, rank):
        bridge = core.PolyadicTensorBridge(list(shape), rank)
        bridge.decompose(t)
        return bridge

    rng = np.random.default_rng(0)
    shape, rank, sweeps = (50, 50, 50), 10, 100
    a = [rng.standard_normal((i, rank)) for i in shape]
    x = np.einsum("ir,jr,kr->ijk", *a) + 0.01 * rng.standard_normal(shape)
    t = torch.from_numpy(x)
    # Same fit: velk's start is its own seeded draw, NumPy's another one; both reach the same
    # relative residual (velk's model from a converged run).
    lam, fs, _ = numpy_cp_als(x, rank, sweeps, np.random.default_rng(1))
    want = np.linalg.norm(x - np.einsum("r,ir,jr,kr->ijk", lam, *fs)) / np.linalg.norm(x)
    fit = core.CPDecompositionBridge(list(shape), rank, max_iter=1000, tol=1e-12)
    fit.decompose(t)
    got = np.linalg.norm(x - torch.from_dlpack(fit.reconstruct()).numpy()) / np.linalg.norm(x)
    assert abs(got - want) < 1e-6 * want, (got, want)
    t_np, t_v = alternating([lambda: numpy_cp_als(x, rank, sweeps, np.random.default_rng(1)),
                             lambda: velk_cp_als(t, shape, rank, sweeps)], rounds)
    print(f"{'CP-ALS 50x50x50 rank 10, per sweep':40s} {t_np / sweeps * 1e3:9.3f}ms {t_v / sweeps * 1e3:9.3f}ms "
          f"{t_np / t_v:7.2f}", flush=True)
    print(f"{'HOSVD case':40s} {'gram':>9s} {'svd':>9s} {'velk':>9s} {'gram/velk':>9s} {'svd/velk':>9s}", flush=True)
    low = np.einsum("ir,jr,kr->ijk", *[rng.standard_normal((100, 10)) for _ in range(3)])
    low = low + 0.01 * np.abs(low).mean() * rng.standard_normal(low.shape)
    cases = [("100^3 rank 10, rank 10 + 1% noise", low, 10),
             ("100^3 rank 10, uniform values", rng.random((100, 100, 100)), 10)]
    for shape, ranks in [((100, 100, 100), (10, 100)), ((30, 30, 30, 30), (10, 30))]:
        x = rng.standard_normal(shape)
        cases += [(f"{'x'.join(map(str, shape))} rank {r}, normal values", x, r) for r in ranks]
    for name, x, r in cases:
        shape, t = x.shape, torch.from_numpy(x)
        # Same model as the singular value decomposition's: the reconstructions agree.
        g, fs = numpy_hosvd_svd(x, r)
        want = g
        for n, u in enumerate(fs):
            want = np.moveaxis(np.tensordot(u, want, axes=(1, n)), 0, n)
        got = torch.from_dlpack(velk_hosvd(t, shape, r).reconstruct()).numpy()
        assert np.abs(got - want).max() < 1e-9 * np.abs(x).max()
        t_gram, t_svd, t_v = alternating([lambda: numpy_hosvd(x, r), lambda: numpy_hosvd_svd(x, r),
                                          lambda: velk_hosvd(t, shape, r)], rounds)
        print(f"{name:40s} {t_gram * 1e3:7.2f}ms {t_svd * 1e3:7.2f}ms {t_v * 1e3:7.2f}ms {t_gram / t_v:9.2f} "
              f"{t_svd / t_v:9.2f}", flush=True)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == CHILD:
        allowed = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, set(allowed[:int(sys.argv[2])]))
        child(int(sys.argv[3]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7, help="alternating rounds per case (median)")
    args = ap.parse_args()
    print("peers: vectorised NumPy CP-ALS; HOSVD by numpy.linalg.eigh of each unfolding's Gram matrix (gram) "
          "or numpy.linalg.svd of each unfolding (svd), core by tensordot; ratio = NumPy time / velk time")
    for n, blas in ((1, "1"), (4, "4"), (4, "1")):
        env = dict(quiet_pools_env(), OPENBLAS_NUM_THREADS=blas, OMP_NUM_THREADS=blas, MKL_NUM_THREADS=blas)
        print(f"--- {n} thread{'s' if n > 1 else ''} (pinned to {n} CPU{'s' if n > 1 else ''}, NumPy BLAS threads {blas})")
        print(f"{'case':40s} {'numpy':>11s} {'velk':>11s} {'ratio':>7s}", flush=True)
        subprocess.run([sys.executable, __file__, CHILD, str(n), str(args.rounds)], env=env, check=True)


if __name__ == "__main__":
    main()
