"""The coupling-parameter sweep and the CSR coupling step with Python-list arguments, against what a
user would otherwise run.

1. The default sweep (4 x 4 grid, 63 oscillators in three bands, 100 RK4 steps) end to end. Peer:
   the 16 grid points as one vectorised NumPy RK4 over [16, 63] arrays (per band the phase k-NN
   index by argsort, the pair sums through the identity with gathered sin/cos, the PAC gain),
   checked against our order parameters.
2. csr_coupling_step at N = 10^5 with Python lists as arguments (lists in, list out). Peer: the same
   lists turned into NumPy arrays and a scipy.sparse matrix, then c * (W @ s) - s * (W @ c). Our
   call on lists is also timed against scipy's product on a prebuilt matrix (arrays, no
   conversion), and the bare conversion of the lists is timed alone.

Every case runs in a child process pinned to 1 and to 4 cores; ours and the peer alternate round by
round and each side's median is taken. Ratios are peer time / our time (above 1: we are faster).

    python bench/bench_sweep.py [--rounds 7] [--cores-list 1,4]
"""
import argparse

from _cores import alternate, pin_from_argv, run_pinned_children

CORES = pin_from_argv()

import numpy as np  # noqa: E402
import scipy.sparse  # noqa: E402

from velk import _velk_core as core  # noqa: E402

from bench_dynamics import numpy_rk4  # noqa: E402  (the same RK4 loop)

TAU = 6.283185307179586
K_VALUES = [0.5, 1.0, 2.0, 4.0]
M_VALUES = [0.1, 0.3, 0.5, 0.7]
N_OSC, N_STEPS, DT = 64, 100, 0.01
DECAY, GAMMA = 0.1, 0.01
RANGES = [(1.0, 4.0), (4.0, 8.0), (30.0, 50.0)]


def guard(x):
    return np.clip(np.nan_to_num(x, nan=0.0, posinf=1e4, neginf=-1e4), -1e4, 1e4)


def numpy_sweep(k_values, m_values):
    """All grid points at once: arrays [G, n] with G = len(k_values) * len(m_values), K-major."""
    nb = max(N_OSC // 3, 2)
    n = 3 * nb
    kk = min(max(int(np.ceil(np.log2(nb))), 1), nb - 1)  # the sparse mode's default k
    offs = np.r_[-np.arange(1, kk // 2 + 1), np.arange(1, kk - kk // 2 + 1)]
    K = np.repeat(np.asarray(k_values, dtype=float), len(m_values))[:, None, None]
    M = np.tile(np.asarray(m_values, dtype=float), len(k_values))[:, None]
    G = K.shape[0]
    params = [core.BandParams(1.0, DECAY, GAMMA, core.CouplingMode.sparse_knn()) for _ in range(3)]
    net = core.BandNetwork.delta_theta_gamma(nb, nb, nb, *params, 0.0, 0.0, 0.0, 0.0)
    st = core.create_band_state_py(net, RANGES, core.Seed(0, 0))
    y0 = [np.tile(np.asarray(x, dtype=float), (G, 1)) for x in (st.phase, st.amplitude, st.frequency)]
    rows = np.arange(G)[:, None, None]

    def band(th, a, w):
        order = np.argsort(th, axis=1, kind="stable")
        rank = np.empty_like(order)
        np.put_along_axis(rank, order, np.arange(nb)[None, :].repeat(G, 0), axis=1)
        nbr = order[rows, (rank[:, :, None] + offs) % nb]  # [G, nb, k]
        s, c = np.sin(th), np.cos(th)
        sa, ca = (a * s)[rows, nbr].sum(-1), (a * c)[rows, nbr].sum(-1)
        wk = K[:, :, 0] / kk
        S, C = wk * (c * sa - s * ca), wk * (c * ca + s * sa)
        return w + S, C - DECAY * a, (GAMMA * S) / kk

    def f(th, a, w):
        parts = [band(th[:, b * nb:(b + 1) * nb], a[:, b * nb:(b + 1) * nb], w[:, b * nb:(b + 1) * nb]) for b in range(3)]
        dth, da, dw = (np.concatenate([p[i] for p in parts], axis=1) for i in range(3))
        for slow, fast in ((0, 1), (1, 2)):
            gain = np.cos(th[:, slow * nb:(slow + 1) * nb].mean(axis=1, keepdims=True)) * M + 1.0
            af = a[:, fast * nb:(fast + 1) * nb]
            da[:, fast * nb:(fast + 1) * nb] += DECAY * (np.clip(gain * af, 1e-6, 10.0) - af)
        return guard(dth), guard(da), guard(dw)

    th, _, _ = numpy_rk4(f, *y0, N_STEPS, DT)
    return np.stack([np.abs(np.exp(1j * th[:, b * nb:(b + 1) * nb]).mean(axis=1)) for b in range(3)], axis=1)


def sweep_child(rounds):
    ours = lambda: core.sweep_coupling_params(N_OSC, K_VALUES, M_VALUES, N_STEPS, DT)  # noqa: E731
    peer = lambda: numpy_sweep(K_VALUES, M_VALUES)  # noqa: E731
    got = np.array([[r["r_delta"], r["r_theta"], r["r_gamma"]] for r in ours()])
    diff = np.abs(got - peer()).max()
    assert diff < 1e-8, diff
    to, tp = alternate(ours, peer, rounds)
    print(f"{'sweep 4x4':<26}{CORES:>6}{to * 1e3:>10.2f}{tp * 1e3:>10.2f}{tp / to:>8.2f}{diff:>11.1e}", flush=True)


def csr_child(rounds):
    n, per_row = 100_000, 16
    rng = np.random.default_rng(0)
    cols = np.sort(np.array([rng.choice(n, per_row, replace=False) for _ in range(n)]), axis=1).ravel()
    crow = np.arange(0, n * per_row + 1, per_row)
    vals = rng.normal(0.0, 0.1, n * per_row)
    phase = rng.uniform(0, TAU, n)
    lists = (phase.tolist(), crow.tolist(), cols.tolist(), vals.tolist())
    W = scipy.sparse.csr_matrix((vals, cols, crow), shape=(n, n))

    def ours():
        return core.csr_coupling_step(*lists)

    def peer_from_lists():  # what a user holding the lists runs
        ph, ip, ix, v = (np.asarray(x) for x in lists)
        w = scipy.sparse.csr_matrix((v, ix, ip), shape=(n, n))
        s, c = np.sin(ph), np.cos(ph)
        return c * (w @ s) - s * (w @ c)

    def peer_prebuilt():
        s, c = np.sin(phase), np.cos(phase)
        return c * (W @ s) - s * (W @ c)

    diff = np.abs(np.array(ours()) - peer_prebuilt()).max()
    assert diff < 1e-12, diff
    to, tp = alternate(ours, peer_from_lists, rounds)
    print(f"{'csr step, lists':<26}{CORES:>6}{to * 1e3:>10.2f}{tp * 1e3:>10.2f}{tp / to:>8.2f}{diff:>11.1e}", flush=True)
    to, tp = alternate(ours, peer_prebuilt, rounds)
    print(f"{'  vs scipy prebuilt':<26}{CORES:>6}{to * 1e3:>10.2f}{tp * 1e3:>10.2f}{tp / to:>8.2f}", flush=True)
    _, tc = alternate(lambda: None, lambda: [np.asarray(x) for x in lists], rounds)
    print(f"{'  lists -> arrays alone':<26}{CORES:>6}{'':>10}{tc * 1e3:>10.2f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cores-list", default="1,4")
    ap.add_argument("--child", choices=["sweep", "csr"], help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child == "sweep":
        return sweep_child(args.rounds)
    if args.child == "csr":
        return csr_child(args.rounds)
    print("peers: the sweep as one vectorised NumPy RK4 over all 16 grid points; the CSR step on lists as "
          "np.asarray + scipy.sparse.csr_matrix + two products")
    print(f"{'case':<26}{'cores':>6}{'ours ms':>10}{'peer ms':>10}{'ratio':>8}{'max|diff|':>11}")
    for kind in ("sweep", "csr"):
        run_pinned_children(["--child", kind, "--rounds", str(args.rounds)], [int(x) for x in args.cores_list.split(",")])
    print("ratio = peer time / our time (median of alternating rounds)")


if __name__ == "__main__":
    main()
