"""RK4 integration of Kuramoto, Stuart-Landau and Hopf populations: velk's integrate_fixed against the
same RK4 loop in vectorised NumPy and in PyTorch (the faster of the two), the forms a competent user
writes.

Peers (each the strongest array form of its coupling, checked against velk's result in the run):
- mean field: r e^{i psi} = mean a e^{i theta} from sin/cos of each phase taken once, so that
  kR sin(psi - theta) = K (Y cos theta - X sin theta);
- full matrix: one [N, N] x [N, 2] product per stage (W @ [a sin theta, a cos theta]) and the
  angle-difference rotation;
- full without a matrix and sparse k-NN: O(N) sums, and sin/cos of the neighbours gathered.
Stuart-Landau's coupling c = sum_j w_ij (z_j - z_i) comes from the same sums of z = a e^{i theta}, and
its field is taken straight in polar form: dtheta = omega + (cos theta c_y - sin theta c_x) / a,
dA = (mu - a^2) a + cos theta c_x + sin theta c_y.
Each case runs in a child process pinned to 1 and to 4 cores (velk's pool, NumPy's BLAS,
OpenMP and PyTorch's pools alike, their workers told not to spin between calls: _cores.quiet_pools_env); velk
and the peer alternate round by round and each side's median is taken.
Prints the time per step and peer / velk (above 1: velk is faster).

`--growth` prints instead velk's RK4 mean-field time per step per oscillator from N = 10^3 to 10^6.

    python bench/bench_dynamics.py [--rounds 7] [--cores-list 1,4] [--models kuramoto,stuart_landau,hopf] [--growth]
"""
import argparse
import math
import statistics
import time
from types import SimpleNamespace

from _cores import alternate, faster_peer, pin_from_argv, run_pinned_children

CORES = pin_from_argv()

import numpy as np  # noqa: E402

from velk import _velk_core as core  # noqa: E402

K, LAM, GAMMA, MU, DT = 1.5, 0.1, 0.05, 0.5, 0.01
TAU = 2 * math.pi


def knn_lists(th, k_nn):
    n = th.size
    order = np.lexsort((np.arange(n), th))
    rank = np.empty(n, dtype=np.int64)
    rank[order] = np.arange(n)
    offs = np.r_[-np.arange(1, k_nn // 2 + 1), np.arange(1, k_nn - k_nn // 2 + 1)]
    return order[(rank[:, None] + offs[None, :]) % n]


# The peers are written once over an array library `xp`: NumPy, or PyTorch on tensors (torch_lib).
NUMPY = SimpleNamespace(cos=np.cos, sin=np.sin, clip=np.clip, mod=np.mod, asarray=np.asarray, knn=knn_lists,
                        pair=lambda u, v: np.stack([u, v], axis=1), floor=lambda a: np.maximum(a, 1e-8))


def torch_lib():
    import torch

    torch.set_num_threads(CORES)
    return SimpleNamespace(cos=torch.cos, sin=torch.sin, clip=torch.clip, mod=torch.remainder,
                           asarray=torch.from_numpy, knn=lambda th, k: torch.from_numpy(knn_lists(th.numpy(), k)),
                           pair=lambda u, v: torch.stack([u, v], dim=1), floor=lambda a: torch.clamp(a, min=1e-8))


def numpy_derivs(model, mode, n, matrix, xp=NUMPY):
    """The model's right-hand side in its strongest array form."""
    k_nn = min(max(math.ceil(math.log2(n)), 1), n - 1)
    if matrix is not None:
        matrix = xp.asarray(matrix)
        row_sums = matrix.sum(axis=1)

    # Each coupling gives, from the sines and cosines of the phases, S = sum_j w_ij a_j sin(theta_j -
    # theta_i), C likewise with cos, and the divisor of the frequency adaptation.
    def mean_field(c, s, a, th):
        x = (a * c).sum() / n
        y = (a * s).sum() / n
        return K * (y * c - x * s), K * (x * c + y * s), n  # kR sin(psi - th), kR cos(psi - th)

    def full(c, s, a, th):
        p, q = (a * s).sum(), (a * c).sum()
        wk = K / n
        return wk * (c * p - s * q), wk * ((c * q + s * p) - a), n

    def full_matrix(c, s, a, th):
        pq = matrix @ xp.pair(a * s, a * c)  # one [N, N] x [N, 2] product
        p, q = pq[:, 0], pq[:, 1]
        return c * p - s * q, c * q + s * p, n

    def sparse(c, s, a, th):
        nb = xp.knn(th, k_nn)
        wk = K / k_nn
        an = a[nb]
        p, q = (an * s[nb]).sum(axis=1), (an * c[nb]).sum(axis=1)
        return wk * (c * p - s * q), wk * (c * q + s * p), k_nn

    couplings = {"mean_field": mean_field, "full": full, "full_matrix": full_matrix, "sparse_knn": sparse}
    if model == "stuart_landau":
        # c_i = sum_j w_ij (z_j - z_i) in polar form: (S, C - a_i sum_j w_ij); full without a matrix is
        # the mean field (the self term is zero).
        coupling = couplings["mean_field" if mode == "full" else mode]
        row_weight = row_sums if mode == "full_matrix" else K

        def f(th, a, w):
            c, s = xp.cos(th), xp.sin(th)
            S, C, _ = coupling(c, s, a, th)
            return w + S / xp.floor(a), (MU - a * a) * a + (C - row_weight * a), None  # no frequency adaptation

        return f
    coupling = couplings[mode]

    def f(th, a, w):
        c, s = xp.cos(th), xp.sin(th)
        S, C, d = coupling(c, s, a, th)
        if model == "hopf":
            return w + S / xp.floor(a), (MU * a - a * (a * a)) + C, (GAMMA * S) / d
        return w + S, C - LAM * a, (GAMMA * S) / d

    return f


def numpy_rk4(f, th, a, w, steps, dt=DT, xp=NUMPY):
    """RK4 steps of f; a model whose frequency derivative is None keeps its frequencies."""
    def at(scale, k):
        return th + scale * k[0], xp.clip(a + scale * k[1], 1e-6, 10), w if k[2] is None else w + scale * k[2]

    for _ in range(steps):
        k1 = f(th, a, w)
        k2 = f(*at(dt / 2, k1))
        k3 = f(*at(dt / 2, k2))
        k4 = f(*at(dt, k3))
        th = xp.mod(th + dt / 6 * (k1[0] + 2 * k2[0] + 2 * k3[0] + k4[0]), TAU)
        a = xp.clip(a + dt / 6 * (k1[1] + 2 * k2[1] + 2 * k3[1] + k4[1]), 1e-6, 10)
        if k1[2] is not None:
            w = w + dt / 6 * (k1[2] + 2 * k2[2] + 2 * k3[2] + k4[2])
    return th, a, w


MODELS = {"kuramoto": lambda n, cm: core.KuramotoOscillator(n, K, LAM, GAMMA, cm),
          "stuart_landau": lambda n, cm: core.StuartLandauOscillator(n, K, MU, cm),
          "hopf": lambda n, cm: core.HopfOscillator(n, K, MU, GAMMA, cm)}

# (model, mode, N, steps per timed call)
CASES = [("kuramoto", "mean_field", 1024, 400), ("kuramoto", "mean_field", 8192, 60),
         ("kuramoto", "full_matrix", 1024, 20), ("kuramoto", "full", 1024, 400), ("kuramoto", "sparse_knn", 1024, 40)]
CASES += [(model, mode, n, steps) for model in MODELS
          for mode, n, steps in (("mean_field", 100_000, 6), ("mean_field", 1_000_000, 2), ("full", 100_000, 6))]
CASES += [(model, mode, n, steps) for model in ("stuart_landau", "hopf")
          for mode, n, steps in (("full_matrix", 1024, 20), ("sparse_knn", 1024, 40))]


def setup(model_name, mode, n):
    matrix = None
    if mode == "full_matrix":
        matrix = np.random.default_rng(1).uniform(-1.0, 1.0, (n, n)) * (K / n)
        cm = core.CouplingMode.full(matrix.ravel())
    else:
        cm = {"mean_field": core.CouplingMode.mean_field(), "full": core.CouplingMode.full(),
              "sparse_knn": core.CouplingMode.sparse_knn()}[mode]
    model = MODELS[model_name](n, cm)
    state = core.OscillatorState.create_random(n, (0.5, 1.5), core.Seed(0, n))
    state = core.OscillatorState(state.phase, np.random.default_rng(n).uniform(0.5, 1.5, n), state.frequency)
    return model, state, matrix


def child(rounds, only):
    integ = core.RK4Integrator()
    libs = {"numpy": NUMPY, "torch": torch_lib()}
    cases = [c for c in CASES if not only or c[0] in only]
    for model_name, mode, n, steps in cases:
        model, state, matrix = setup(model_name, mode, n)
        y0 = [np.array(v) for v in (state.phase, state.amplitude, state.frequency)]
        ours = lambda: integ.integrate_fixed(model, state, steps, DT)  # noqa: E731

        def peer_of(xp):
            f, y = numpy_derivs(model_name, mode, n, matrix, xp), [xp.asarray(v) for v in y0]
            return lambda: [np.asarray(v) for v in numpy_rk4(f, *y, steps, DT, xp)]

        peers = {name: peer_of(xp) for name, xp in libs.items()}
        final, _ = ours()
        diff = 0.0
        for peer in peers.values():
            th, a, _ = peer()
            diff = max(diff, np.abs(np.angle(np.exp(1j * (np.array(final.phase) - th)))).max(),
                       np.abs(np.array(final.amplitude) - a).max())
        assert diff < 1e-9, (model_name, mode, n, diff)
        name, peer = faster_peer(ours, peers)
        mo, mp = (t / steps for t in alternate(ours, peer, rounds))
        print(f"{model_name:<14}{mode:<12}{n:>8}{CORES:>6}{mo * 1e6:>12.1f}{mp * 1e6:>12.1f} {name:<6}{mp / mo:>7.2f}{diff:>11.1e}",
              flush=True)


def growth(rounds):
    integ = core.RK4Integrator()
    for n in (1000, 3000, 10_000, 14_000, 20_000, 30_000, 100_000, 300_000, 1_000_000):
        model = core.KuramotoOscillator(n, K, LAM, GAMMA, core.CouplingMode.mean_field())
        state = core.OscillatorState.create_random(n, (0.5, 1.5), core.Seed(0, n))
        steps = max(2, 2_000_000 // n)
        integ.integrate_fixed(model, state, 1, DT)
        times = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            integ.integrate_fixed(model, state, steps, DT)
            times.append(time.perf_counter() - t0)
        per = statistics.median(times) / steps
        print(f"{n:>9}{CORES:>6}{per * 1e6:>14.1f}{per / n * 1e9:>16.2f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cores-list", default="1,4")
    ap.add_argument("--growth", action="store_true")
    ap.add_argument("--models", default="", help="comma-separated models to time (default: all)")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return growth(args.rounds) if args.growth else child(args.rounds, [m for m in args.models.split(",") if m])
    print("peer = RK4 of the same model in NumPy and in PyTorch, the faster of the two: mean field through "
          "r e^{i psi} = mean a e^{i theta}; full matrix through one [N, N] x [N, 2] product per stage; full and "
          "sparse through O(N) sums and gathered sin/cos")
    if args.growth:
        print(f"{'N':>9}{'cores':>6}{'us/step':>14}{'ns/osc/step':>16}")
    else:
        print(f"{'model':<14}{'mode':<12}{'N':>8}{'cores':>6}{'velk us':>12}{'peer us':>12} {'peer':<6}{'ratio':>7}{'max|diff|':>11}")
    run_pinned_children(["--child", "--rounds", str(args.rounds), "--models", args.models]
                        + (["--growth"] if args.growth else []),
                        [int(x) for x in args.cores_list.split(",")])
    if not args.growth:
        print("ratio = peer time / velk time (median of alternating rounds)")


if __name__ == "__main__":
    main()
