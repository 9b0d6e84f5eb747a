"""oscillo_compat_run against the same simulation loop in vectorised NumPy / scipy.sparse, and the
CSR coupling product (csr_coupling_step) against the sparse products of SciPy and PyTorch.

Peers (each the strongest form a competent user writes, checked against velk's result in the run):
- mean field (Euler): sin/cos of each phase once, R sin(psi - th) = S cos th - C sin th;
- sparse k-NN (RK4): the identity with gathered sin/cos, sum_j sin(th_j - th_i) =
  cos th_i sum_j sin th_j - sin th_i sum_j cos th_j over each row's neighbours;
- csr (Euler): two products of a prebuilt scipy.sparse matrix with sin th and cos th (PyTorch: one
  product of a sparse CSR tensor with [sin th, cos th]);
each loop in NumPy and in PyTorch, the faster of the two taken;
- csr_coupling_step: c * (W @ s) - s * (W @ c) with a prebuilt matrix, SciPy (one thread) or
  torch.sparse_csr (threaded), whichever is faster, timed against our call on NumPy arrays.
The simulation's neighbour tables, weights and frequencies are rebuilt here from its seed (NumPy's
PCG64 reproduces velk's Seed), so both sides integrate the same system from the same phases.

Every case runs in a child process pinned to 1 and to 4 cores (velk's pool, BLAS, OpenMP and
PyTorch's intra-op pool alike, their workers told not to spin between calls: quiet_pools_env); velk and the peer alternate round by round and each side's median
is taken. Ratios are peer time / velk time (above 1: velk is faster).

    python bench/bench_sim.py [--rounds 7] [--cores-list 1,4] [--skip-run] [--skip-csr]
"""
import argparse
import pathlib
import sys
from types import SimpleNamespace

from _cores import alternate, faster_peer, pin_from_argv, run_pinned_children

CORES = pin_from_argv()

import numpy as np  # noqa: E402
import scipy.sparse  # noqa: E402

from velk import _velk_core as core  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
from pcg_oracle import pcg64, uniform  # noqa: E402  (the tests' reproduction of velk's Seed)

TAU = 2 * np.pi
STEPS = 100
SEED, K, DT, MU = 7, 1.0, 0.01, 1.0
KNN_KEY, CSR_KEY = 0x6B6E6E00, 0x63737200


# ---------------------------------------------------------------- the simulation's own draws

def seed_draws(counter, key, n):
    """n next_f64 draws of velk's Seed(counter, key), through NumPy's PCG64."""
    return uniform(pcg64(counter, key), n)


def gaussians(u1, u2):
    return np.sqrt(-2.0 * np.log(1.0 - u1)) * np.cos(TAU * (1.0 - u2))


def partial_shuffles(u, L):
    """The first u.shape[1] positions of a partial Fisher-Yates shuffle of 0..L-1 per row of draws u,
    as the simulation takes them (every row its own shuffle; only touched positions are kept)."""
    n, count = u.shape
    keys = np.full((n, 2 * count), -1, dtype=np.int64)
    vals = np.zeros((n, 2 * count), dtype=np.int64)
    fill = np.zeros(n, dtype=np.int64)
    rows = np.arange(n)

    def lookup(q):
        hit = keys == q[:, None]
        return hit.any(axis=1), hit.argmax(axis=1)

    def at(q):
        found, idx = lookup(q)
        return np.where(found, vals[rows, idx], q)

    def put(q, v):
        found, idx = lookup(q)
        slot = np.where(found, idx, fill)
        keys[rows, slot], vals[rows, slot] = q, v
        fill[~found] += 1

    out = np.empty((n, count), dtype=np.int64)
    for t in range(count):
        j = np.minimum(t + np.floor(u[:, t] * float(L - t)).astype(np.int64), L - 1)
        tt = np.full(n, t)
        pt, pj = at(tt), at(j)
        put(tt, pj)
        put(j, pt)
        out[:, t] = pj
    return out


def compat_system(n, k, m):
    """Frequencies, k-NN table and CSR matrix of oscillo_compat_run(n, ..., seed=SEED)."""
    u = seed_draws(SEED, 0, 2 * n)
    freqs = 1.0 + 0.1 * gaussians(u[0::2], u[1::2])
    rows = np.arange(n)[:, None]
    pos = partial_shuffles(seed_draws(SEED, KNN_KEY, n * k).reshape(n, k), n - 1)
    nb = np.where(pos < rows, pos, pos + 1)
    draws = seed_draws(SEED, CSR_KEY, n * 3 * m).reshape(n, 3 * m)
    cols = partial_shuffles(draws[:, :m], n - 1)
    cols = np.sort(np.where(cols < rows, cols, cols + 1), axis=1)
    data = K / m + 0.1 * gaussians(draws[:, m::2], draws[:, m + 1::2])
    w = scipy.sparse.csr_matrix((data.ravel(), cols.ravel(), np.arange(0, n * m + 1, m)), shape=(n, n))
    return freqs, nb, w


# The peers' loops are written once over an array library `xp` (NumPy, or PyTorch on tensors).
NUMPY = SimpleNamespace(sin=np.sin, cos=np.cos, mod=np.mod, clip=np.clip)


def mean_field_loop(theta, amp, w, xp=NUMPY):
    for _ in range(STEPS):
        s, c = xp.sin(theta), xp.cos(theta)
        S, C = s.mean(), c.mean()  # R sin(psi - th) = S cos th - C sin th
        theta = xp.mod((theta + DT * (TAU * w)) + (DT * w + DT * (K * (S * c - C * s))), TAU)
        amp = xp.clip(amp + (DT * amp) * (MU - amp * amp), 1e-6, 10)
    return theta


def knn_rk4_loop(theta, nb, w, xp=NUMPY):
    scale = K / nb.shape[1]

    def f(t):
        s, c = xp.sin(t), xp.cos(t)
        return scale * (c * s[nb].sum(axis=1) - s * c[nb].sum(axis=1)) + TAU * w

    for _ in range(STEPS):
        k1 = f(theta)
        k2 = f(theta + 0.5 * DT * k1)
        k3 = f(theta + 0.5 * DT * k2)
        k4 = f(theta + DT * k3)
        theta = xp.mod(theta + DT / 6 * (((k1 + 2 * k2) + 2 * k3) + k4), TAU)
    return theta


def csr_loop(theta, coupling, w, xp=NUMPY):
    """coupling(s, c) = c * (W @ s) - s * (W @ c)."""
    for _ in range(STEPS):
        s, c = xp.sin(theta), xp.cos(theta)
        theta = xp.mod(DT * coupling(s, c) + (theta + DT * (TAU * w)), TAU)
    return theta


def run_child(rounds):
    import warnings

    import torch

    warnings.filterwarnings("ignore", category=UserWarning)  # sparse CSR tensors are "beta"
    torch.set_num_threads(CORES)
    tx = SimpleNamespace(sin=torch.sin, cos=torch.cos, mod=torch.remainder, clip=torch.clip)
    k = 8
    for n in (4096, 65536):
        sparsity = 1.0 - 10 / n
        m = max(int(np.floor((1.0 - sparsity) * n)), 1)  # the simulation's entries per row, as it computes them
        freqs, nb, W = compat_system(n, k, m)
        theta0 = np.random.default_rng(n).uniform(0, TAU, n)
        amp0 = np.ones(n)
        t0, a0, tf, tnb = (torch.from_numpy(v) for v in (theta0, amp0, freqs, nb))
        Wt = torch.sparse_csr_tensor(torch.from_numpy(W.indptr.astype(np.int64)),
                                     torch.from_numpy(W.indices.astype(np.int64)), torch.from_numpy(W.data), W.shape)

        def torch_csr_coupling(s, c):
            sc = Wt @ torch.stack([s, c], dim=1)  # one sparse x [n, 2] product
            return c * sc[:, 0] - s * sc[:, 1]

        cases = {
            "mean_field": ("euler", 0, 0.0, {"numpy": lambda: mean_field_loop(theta0, amp0, freqs),
                                              "torch": lambda: mean_field_loop(t0, a0, tf, tx).numpy()}),
            "sparse_knn": ("rk4", k, 0.0, {"numpy": lambda: knn_rk4_loop(theta0, nb, freqs),
                                           "torch": lambda: knn_rk4_loop(t0, tnb, tf, tx).numpy()}),
            "csr": ("euler", 0, sparsity,
                    {"numpy": lambda: csr_loop(theta0, lambda s, c: c * (W @ s) - s * (W @ c), freqs),
                     "torch": lambda: csr_loop(t0, torch_csr_coupling, tf, tx).numpy()}),
        }
        for mode, (integ, kk, sparsity, peers) in cases.items():
            def ours():
                return core.oscillo_compat_run(n, K, mode, kk, sparsity, MU, 1.0, 0.1, 0.0, 0.0, integ, SEED, STEPS,
                                               DT, False, STEPS, initial_phase=theta0)
            got = np.array(ours()[0])
            diff = max(np.abs(np.angle(np.exp(1j * (got - peer())))).max() for peer in peers.values())
            assert diff < 1e-8, (mode, n, diff)
            name, peer = faster_peer(ours, peers)
            to, tp = alternate(ours, peer, rounds)
            print(f"{mode:<12}{n:>8}{CORES:>6}{n * STEPS / to:>14.3e}{n * STEPS / tp:>14.3e} {name:<6}{tp / to:>7.2f}"
                  f"{diff:>11.1e}", flush=True)


def csr_arrays(n, per_row, seed=0):
    """n rows of `per_row` distinct sorted columns spread over the whole range, normal weights."""
    rng = np.random.default_rng(seed)
    stride = n // per_row
    base = rng.integers(0, stride, n)
    jitter = rng.integers(0, stride // 2, (n, per_row))
    cols = np.sort((base[:, None] + jitter + np.arange(per_row)[None, :] * stride) % n, axis=1)
    crow = np.arange(0, n * per_row + 1, per_row)
    return crow, cols.ravel(), rng.normal(0.0, 0.1, n * per_row), rng.uniform(0, TAU, n)


def csr_child(rounds):
    import warnings

    import torch

    warnings.filterwarnings("ignore", category=UserWarning)  # sparse CSR tensors are "beta"
    torch.set_num_threads(CORES)
    per_row = 10
    for n in (100_000, 1_000_000):
        crow, cols, vals, phase = csr_arrays(n, per_row)
        W = scipy.sparse.csr_matrix((vals, cols, crow), shape=(n, n))
        Wt = torch.sparse_csr_tensor(torch.from_numpy(crow), torch.from_numpy(cols), torch.from_numpy(vals), (n, n))
        ph = torch.from_numpy(phase)

        def scipy_peer():
            s, c = np.sin(phase), np.cos(phase)
            return c * (W @ s) - s * (W @ c)

        def torch_peer():
            s, c = torch.sin(ph), torch.cos(ph)
            sc = Wt @ torch.stack([s, c], dim=1)  # one threaded sparse x [n, 2] product
            return (c * sc[:, 0] - s * sc[:, 1]).numpy()

        def ours():
            return core.csr_coupling_step(phase, crow, cols, vals)

        want = scipy_peer()
        diff = max(np.abs(np.array(ours()) - want).max(), np.abs(torch_peer() - want).max())
        assert diff < 1e-12, diff
        name, peer = faster_peer(ours, {"scipy": scipy_peer, "torch": torch_peer})
        to, tp = alternate(ours, peer, rounds)
        # The Python list of n floats that the call returns, built alone: part of our time.
        result = np.asarray(want)
        _, tl = alternate(lambda: None, result.tolist, rounds)
        print(f"{n:>9}{CORES:>6}{to * 1e3:>10.2f}{tp * 1e3:>10.2f} {name:<6}{tp / to:>7.2f}{tl * 1e3:>9.2f}{diff:>11.1e}",
              flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cores-list", default="1,4")
    ap.add_argument("--skip-run", action="store_true")
    ap.add_argument("--skip-csr", action="store_true")
    ap.add_argument("--child", choices=["run", "csr"], help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child == "run":
        return run_child(args.rounds)
    if args.child == "csr":
        return csr_child(args.rounds)
    cores = [int(x) for x in args.cores_list.split(",")]

    def children(kind):
        run_pinned_children(["--child", kind, "--rounds", str(args.rounds)], cores)

    if not args.skip_run:
        print(f"oscillo_compat_run, {STEPS} steps; peers, the faster of NumPy and PyTorch: mean field through "
              "S cos th - C sin th, sparse k-NN (RK4) through gathered sin/cos, csr through a prebuilt sparse matrix's "
              "products")
        print(f"{'mode':<12}{'N':>8}{'cores':>6}{'velk osc-st/s':>14}{'peer osc-st/s':>14} {'peer':<6}{'ratio':>7}"
              f"{'max|diff|':>11}")
        children("run")
    if not args.skip_csr:
        print("\ncsr_coupling_step (NumPy arrays in, list out), 10 entries per row; peer: c * (W @ s) - s * (W @ c) "
              "with a prebuilt matrix, the faster of scipy.sparse and torch.sparse_csr")
        print(f"{'N':>9}{'cores':>6}{'ours ms':>10}{'peer ms':>10} {'peer':<6}{'ratio':>7}{'list ms':>9}{'max|diff|':>11}")
        children("csr")
    print("ratio = peer time / velk time (median of alternating rounds); list ms = building the returned list of n "
          "floats alone (ndarray.tolist), included in ours")


if __name__ == "__main__":
    main()
