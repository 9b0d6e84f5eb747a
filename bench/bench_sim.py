"""oscillo_compat_run against the same simulation loop in vectorised NumPy / scipy.sparse.

Prints oscillator-steps per second for both and their ratio (ours / NumPy).
"""
import time

import numpy as np
import scipy.sparse

from velk import _velk_core as core

TAU = 2 * np.pi
STEPS = 200


def numpy_mean_field(theta, amp, w, K, dt, mu):
    for _ in range(STEPS):
        z = np.exp(1j * theta).mean()
        R, psi = np.abs(z), np.angle(z)
        theta = np.mod(theta + dt * TAU * w + dt * w + dt * K * R * np.sin(psi - theta), TAU)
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


def main():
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


if __name__ == "__main__":
    main()
