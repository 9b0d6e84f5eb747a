"""Synchronisation metrics against the best NumPy form a user would otherwise write.

Run: PYTHONPATH=build/dev/python .venv/bin/python bench/bench_metrics.py [N ...]
Peer: the fastest of the NumPy forms listed for each metric: the O(N) one-liners where an
identity gives one (|sum e^{i theta}|^2 for the pair sums over cos(theta_i - theta_j), BLAS X X^T
with X = [cos sin] for the coherence matrix, fancy indexing c[nb], s[nb] with the rotation-free
modulus for the k-NN local coherences), the plain broadcasting form otherwise. Each thread count
runs in its own child process pinned to that many CPUs (1 and 4; NumPy's BLAS and velk's worker
pool sized alike, the BLAS workers told to sleep soon after a call); within it the forms and velk alternate in rounds and each time is the median
over the rounds. Prints those times and the ratio NumPy time / velk time (above 1: velk is
faster).
With --scaling, times the coherence matrix at N = 4000 in child processes pinned to 1, 2, 4 and
all CPUs (the worker pool sizes itself from the process's CPU affinity).
"""
import os
import statistics
import subprocess
import sys
import timeit

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _cores import quiet_pools_env  # noqa: E402

BLAS_ENV = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


# ---------------------------------------------------------------- NumPy forms

def np_order(th):
    return np.hypot(np.cos(th).mean(), np.sin(th).mean())


def np_order_exp(th):
    return np.abs(np.mean(np.exp(1j * th)))


def np_series(traj):
    return np.hypot(np.cos(traj).mean(axis=1), np.sin(traj).mean(axis=1))


def np_series_exp(traj):
    return np.abs(np.mean(np.exp(1j * traj), axis=1))


def np_matrix_direct(th):
    return np.cos(th[:, None] - th[None, :]).ravel()


def np_matrix_products(th):
    c, s = np.cos(th), np.sin(th)
    return (np.multiply.outer(c, c) + np.multiply.outer(s, s)).ravel()


def np_matrix_blas(th):
    x = np.stack((np.cos(th), np.sin(th)), axis=1)
    return (x @ x.T).ravel()


def np_mean_coherence(th):
    n = len(th)
    c, s = np.cos(th).sum(), np.sin(th).sum()
    return (c * c + s * s - n) / (n * (n - 1))


def np_energy_mean_field(th, a):
    u, v = a * np.sin(th), a * np.cos(th)
    su, sv = u.sum(), v.sum()
    return -(su * su + sv * sv - a @ a) / len(th)


def np_energy_matrix(th, a, w):
    u, v = a * np.sin(th), a * np.cos(th)
    return -(u @ (w @ u) + v @ (w @ v))


def np_local_order(th, nb):
    k = nb.shape[1]
    c, s = np.cos(th), np.sin(th)
    return np.minimum(np.hypot(c[nb].sum(axis=1) / k, s[nb].sum(axis=1) / k), 1.0)


def np_sparse_coherence(th, nb):
    return min(np_local_order(th, nb).mean(), 1.0)


def np_sparse_energy(th, a, nb, kc):
    g = kc / nb.shape[1]
    u, v = a * np.sin(th), a * np.cos(th)
    return -g * (u @ u[nb].sum(axis=1) + v @ v[nb].sum(axis=1))


def np_chimera(th, nb, thr):
    return np.count_nonzero(np_local_order(th, nb) < thr) / len(th)


def np_psd(a, th):
    return np.abs(np.fft.fft(a * np.exp(1j * th), 2 * len(th))) ** 2


def np_psd_real(a, th):
    z = np.fft.fft(a * np.exp(1j * th), 2 * len(th))
    return z.real ** 2 + z.imag ** 2


def ring_neighbors(n, k):
    half = k // 2
    offs = [o for o in range(-half, half + 1) if o != 0][:k]
    return (np.arange(n)[:, None] + np.array(offs)[None, :]) % n


def cases(n, rng):
    import velk._velk_core as core

    th = rng.uniform(0, 2 * np.pi, n)
    th2 = th + rng.normal(0, 0.3, n)
    a = rng.uniform(0.5, 1.5, n)
    w = rng.uniform(-1, 1, (n, n))
    wf = w.ravel().copy()
    t = 100
    traj = rng.uniform(0, 2 * np.pi, (t, n))
    flat = traj.ravel()
    k = 8
    nb = ring_neighbors(n, k)
    nbl = [row.astype(np.uint64) for row in nb]
    yield ("order parameter", [lambda: np_order(th), lambda: np_order_exp(th)],
           lambda: core.kuramoto_order_parameter(th))
    yield ("inter-frame correlation", [lambda: np_order(th - th2), lambda: np_order_exp(th - th2)],
           lambda: core.inter_frame_phase_correlation(th, th2))
    yield (f"order-parameter series (T={t})", [lambda: np_series(traj), lambda: np_series_exp(traj)],
           lambda: core.order_parameter_series(flat, n))
    yield (f"metastability (T={t})", [lambda: np_series(traj).std(), lambda: np_series_exp(traj).std()],
           lambda: core.metastability(flat, n))
    yield ("coherence matrix", [lambda: np_matrix_direct(th), lambda: np_matrix_products(th),
                                lambda: np_matrix_blas(th)],
           lambda: core.phase_coherence_matrix(th))
    yield ("mean phase coherence", [lambda: np_mean_coherence(th)], lambda: core.mean_phase_coherence(th))
    yield ("energy (mean field)", [lambda: np_energy_mean_field(th, a)], lambda: core.synchronization_energy(th, a))
    yield ("energy (dense matrix)", [lambda: np_energy_matrix(th, a, w)],
           lambda: core.synchronization_energy(th, a, wf))
    yield (f"local order parameter (k={k})", [lambda: np_local_order(th, nb)],
           lambda: core.local_order_parameter(th, nbl))
    yield (f"chimera index (k={k})", [lambda: np_chimera(th, nb, 0.5)], lambda: core.chimera_index(th, nbl, 0.5))
    yield (f"sparse mean coherence (k={k})", [lambda: np_sparse_coherence(th, nb)],
           lambda: core.sparse_mean_phase_coherence(th, nbl))
    yield (f"sparse energy (k={k})", [lambda: np_sparse_energy(th, a, nb, 1.5)],
           lambda: core.sparse_synchronization_energy(th, a, nbl, 1.5))
    yield ("power spectral density (L=2N)", [lambda: np_psd(a, th), lambda: np_psd_real(a, th)],
           lambda: core.power_spectral_density(a, th))


def alternating(fns, rounds=9, sample=0.01):
    """Median time per call of each function over `rounds` rounds, each round running a batch of
    every function in turn (a batch lasts about `sample` seconds)."""
    numbers = []
    for fn in fns:
        number, t = timeit.Timer(fn).autorange()
        numbers.append(max(1, int(number * sample / max(t, 1e-9))))
    times = [[] for _ in fns]
    for _ in range(rounds):
        for k, fn in enumerate(fns):
            times[k].append(timeit.Timer(fn).timeit(numbers[k]) / numbers[k])
    return [statistics.median(t) for t in times]


def child(threads, sizes):
    """Times every case in this process (already pinned) and prints name, N, NumPy, velk lines."""
    rng = np.random.default_rng(0)
    for n in sizes:
        for name, forms, ours in cases(n, rng):
            *t_forms, t_v = alternating([*forms, ours], sample=0.01 if n <= 1000 else 0.05)
            print(f"{name}\t{n}\t{min(t_forms)!r}\t{t_v!r}", flush=True)


def run_child(threads, sizes):
    env = quiet_pools_env()
    for var in BLAS_ENV:
        env[var] = str(threads)
    cpus = sorted(os.sched_getaffinity(0))
    pin = ",".join(str(c) for c in cpus[:threads])
    out = subprocess.run([sys.executable, __file__, "--child", pin, *map(str, sizes)], capture_output=True,
                         text=True, check=True, env=env)
    rows = {}
    for line in out.stdout.splitlines():
        name, n, t_np, t_v = line.split("\t")
        rows[(name, int(n))] = (float(t_np), float(t_v))
    return rows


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
    one = run_child(1, sizes)
    every = run_child(4, sizes)
    print("peer: the fastest NumPy form per metric (identity one-liners, BLAS X X^T, fancy indexing c[nb], s[nb]); "
          "velk gets the neighbour lists as build_phase_knn returns them")
    print("ratio = best NumPy form time / velk time (medians of alternating rounds); 1c / 4c: both pinned to "
          "1 / 4 CPUs")
    print(f"{'metric':34s} {'N':>6s} | {'numpy 1c':>10s} {'velk 1c':>10s} {'ratio':>7s} | "
          f"{'numpy 4c':>10s} {'velk 4c':>10s} {'ratio':>7s}")
    for (name, n), (t_np1, t_v1) in one.items():
        t_npa, t_va = every[(name, n)]
        print(f"{name:34s} {n:6d} | {t_np1 * 1e6:8.1f}us {t_v1 * 1e6:8.1f}us {t_np1 / t_v1:7.2f} | "
              f"{t_npa * 1e6:8.1f}us {t_va * 1e6:8.1f}us {t_npa / t_va:7.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        os.sched_setaffinity(0, {int(c) for c in sys.argv[2].split(",")})
        child(len(sys.argv[2].split(",")), [int(x) for x in sys.argv[3:]])
    else:
        main()
