"""The coupling-parameter sweep and the CSR coupling step against what a user would otherwise run.

1. The default sweep (4 x 4 grid, 64 oscillators, 100 RK4 steps) end to end, against the same
   sweep driven from Python (RK4 written in NumPy over BandNetwork.compute_derivatives), with a
   breakdown of one grid point: network evaluations and the neighbour-index rebuilds inside them.
2. csr_coupling_step at N = 10^5 against scipy.sparse (c * (W @ sin) - s * (W @ cos)).

Ratios are peer time / our time (above 1: we are faster). `--cores N` pins the run (velk's pool
and NumPy's BLAS alike) to N cores.
"""
import math
import time

from _cores import pin_from_argv

CORES = pin_from_argv()

import numpy as np  # noqa: E402
import scipy.sparse  # noqa: E402

from velk import _velk_core as core  # noqa: E402

TAU = 6.283185307179586
K_VALUES = [0.5, 1.0, 2.0, 4.0]
M_VALUES = [0.1, 0.3, 0.5, 0.7]
N_OSC, N_STEPS, DT = 64, 100, 0.01


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def python_sweep(k_values, m_values):
    nb = N_OSC // 3
    out = []
    for K in k_values:
        for m in m_values:
            params = [core.BandParams(K, 0.1, 0.01, core.CouplingMode.sparse_knn()) for _ in range(3)]
            net = core.BandNetwork.delta_theta_gamma(nb, nb, nb, *params, m, m, 0.0, 0.0)
            state = core.create_band_state_py(net, [(1.0, 4.0), (4.0, 8.0), (30.0, 50.0)], core.Seed(0, 0))
            bands, n = state.freq_band, 3 * nb
            y = np.concatenate([state.phase, state.amplitude, state.frequency])

            def f(v):
                s = core.OscillatorState(v[:n].copy(), np.clip(v[n : 2 * n], 1e-6, 10.0), v[2 * n :].copy(), bands)
                return np.concatenate(net.compute_derivatives(s))

            for _ in range(N_STEPS):
                k1 = f(y)
                k2 = f(y + DT / 2 * k1)
                k3 = f(y + DT / 2 * k2)
                k4 = f(y + DT * k3)
                y = y + DT / 6 * (((k1 + 2 * k2) + 2 * k3) + k4)
                y[:n] = np.mod(y[:n], TAU)
                y[n : 2 * n] = np.clip(y[n : 2 * n], 1e-6, 10.0)
            r = [abs(np.exp(1j * y[b * nb : (b + 1) * nb]).mean()) for b in range(3)]
            out.append((K, m, *r))
    return out


def sweep_bench():
    core.sweep_coupling_params(n_steps=1)  # start the worker pool
    ours = best(lambda: core.sweep_coupling_params())
    sequential = best(lambda: [core.sweep_coupling_params(N_OSC, [K], [m]) for K in K_VALUES for m in M_VALUES])
    peer = best(lambda: python_sweep(K_VALUES, M_VALUES), repeat=1)
    print("== default sweep (16 points, 63 oscillators, 100 RK4 steps)")
    print(f"  ours, grid points on the worker pool  {ours * 1e3:9.2f} ms")
    print(f"  ours, 16 one-point calls (sequential)  {sequential * 1e3:9.2f} ms   pool speed-up {sequential / ours:5.2f}x")
    print(f"  Python-driven RK4 over the network    {peer * 1e3:9.2f} ms   ratio {peer / ours:7.1f}x")

    # Where one point's time goes: 400 network evaluations, each rebuilding three band models
    # and their phase k-NN indices.
    point = best(lambda: core.sweep_coupling_params(N_OSC, [2.0], [0.5]), repeat=5)
    evals = 4 * N_STEPS
    phases = np.random.default_rng(0).uniform(0, TAU, 21)
    band_state = core.OscillatorState(phases, np.ones(21), np.ones(21))
    reps = 2000
    t0 = time.perf_counter()
    for _ in range(reps):
        band_state.phase_knn_index(5)
    index = (time.perf_counter() - t0) / reps
    print(f"  one point: {point * 1e3:.2f} ms = {evals} evaluations of {point / evals * 1e6:.1f} us;"
          f" neighbour index of one band (21 phases, k=5, incl. Python call) {index * 1e6:.1f} us,"
          f" 3 per evaluation = at most {min(1.0, 3 * index * evals / point) * 100:.0f}% of the point")


def csr_bench():
    n, per_row = 100_000, 16
    rng = np.random.default_rng(0)
    cols = np.sort(np.array([rng.choice(n, per_row, replace=False) for _ in range(n)]), axis=1).ravel()
    crow = np.arange(0, n * per_row + 1, per_row)
    vals = rng.normal(0.0, 0.1, n * per_row)
    phase = rng.uniform(0, TAU, n)
    W = scipy.sparse.csr_matrix((vals, cols, crow), shape=(n, n))

    def peer():
        s, c = np.sin(phase), np.cos(phase)
        return c * (W @ s) - s * (W @ c)

    def peer_built():  # our call takes the raw arrays every time: compare with building W too
        w = scipy.sparse.csr_matrix((vals, cols, crow), shape=(n, n))
        s, c = np.sin(phase), np.cos(phase)
        return c * (w @ s) - s * (w @ c)

    lists = (phase.tolist(), crow.tolist(), cols.tolist(), vals.tolist())
    ours_lists = best(lambda: core.csr_coupling_step(*lists))
    ours_arrays = best(lambda: core.csr_coupling_step(phase, crow, cols, vals))
    theirs = best(peer)
    theirs_built = best(peer_built)
    err = np.max(np.abs(np.array(core.csr_coupling_step(*lists)) - peer()))
    print(f"== csr_coupling_step, N = {n}, {per_row} entries per row (max |diff| vs scipy {err:.1e})")
    print(f"  scipy.sparse, matrix prebuilt          {theirs * 1e3:9.2f} ms")
    print(f"  scipy.sparse, csr_matrix built per call{theirs_built * 1e3:9.2f} ms")
    print(f"  ours, NumPy array arguments            {ours_arrays * 1e3:9.2f} ms   ratio {theirs / ours_arrays:5.2f}x"
          f" (vs built per call {theirs_built / ours_arrays:5.2f}x)")
    print(f"  ours, list arguments                   {ours_lists * 1e3:9.2f} ms   ratio {theirs / ours_lists:5.2f}x")


def main():
    sweep_bench()
    csr_bench()


if __name__ == "__main__":
    main()
