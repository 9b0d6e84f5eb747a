"""The synchronisation transition: sweep the coupling strength K and watch the order parameter r.

1. A mean-field Kuramoto population with Gaussian natural frequencies: below the critical
   coupling (Kuramoto's K_c = 2 / (pi g(0))) the population is incoherent and r only shows the
   finite-size noise of N oscillators, about 1/sqrt(N); above it r climbs towards 1. Rows just
   above K_c whose r is still swinging at the end of the run are marked "still settling".
2. The delta/theta/gamma band network through `sweep_coupling_params`: its bands couple to their
   nearest neighbours in phase, which evens out the phase gaps instead of pulling the phases
   together, so r per band does not climb as in part 1: at strong coupling every band ends below
   its uncoupled value. On the way a band may rise for a while before it falls (with this seed the
   gamma band peaks near K = 2); the script prints each band's peak and its value at the
   strongest coupling.

Writes velk-examples/sync_transition.png: on the left r against K with the predicted K_c dashed,
on the right r per band against K (symmetric log axis).

Run with `make demo` (or `python examples/sync_transition.py` once velk is installed).
"""
import math

import numpy as np

import _figures
from velk import _velk_core as core

N, STEPS, DT, FREQ_STD = 500, 2000, 0.02, 0.1


def mean_field_sweep(ks):
    rows = []
    for K in ks:
        # n, K, mode, k_neighbors, sparsity, mu, freq_mean, freq_std, phase_lag, p_rewire,
        # integrator, seed, n_steps, dt, record_trajectory, record_interval
        _, _, r_series, _, _, _ = core.oscillo_compat_run(
            N, K, "mean_field", 0, 0.0, 1.0, 1.0, FREQ_STD, 0.0, 0.0, "euler", 7, STEPS, DT, False, 10
        )
        tail = r_series[len(r_series) // 2 :]
        # Is r still swinging at the end (the slow approach just above the critical coupling)?
        swinging = core.detect_oscillation(tail, window=50, threshold=1e-4)
        rows.append((K, float(np.mean(tail)), swinging))
    return rows


def note_for(r, swinging):
    # r of an incoherent population of N oscillators is noise of size about 1/sqrt(N); it always
    # fluctuates, which says nothing about settling.
    if r < 3 / math.sqrt(N):
        return "  (incoherent: finite-size noise)"
    return "  (still settling)" if swinging else ""


def main() -> None:
    # The model's natural frequencies are in cycles per unit time and enter the phase as
    # (2*pi + 1) * w, so the angular spread is (2*pi + 1) * FREQ_STD.
    sigma = (2 * math.pi + 1) * FREQ_STD
    k_c = 2.0 / (math.pi * (1.0 / (math.sqrt(2 * math.pi) * sigma)))
    ks = [round(x, 2) for x in np.linspace(0.0, 3.0, 13)]
    print(f"mean-field Kuramoto, N = {N}, Gaussian frequencies: predicted K_c = {k_c:.2f}")
    print(f"{'K':>6} {'r':>7}  ")
    mf = mean_field_sweep(ks)
    for K, r, swinging in mf:
        bar = "#" * int(round(40 * r))
        note = note_for(r, swinging)
        print(f"{K:6.2f} {r:7.3f}  {bar}{note}")

    band_ks = [0.0, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0]
    print("\ndelta/theta/gamma band network (96 oscillators, sparse phase-kNN coupling, PAC depth 0.3)")
    print(f"{'K':>6} {'r_delta':>8} {'r_theta':>8} {'r_gamma':>8}")
    bands = core.sweep_coupling_params(96, band_ks, [0.3], n_steps=1000, dt=0.002, seed_counter=1)
    for d in bands:
        print(f"{d['K']:6.1f} {d['r_delta']:8.3f} {d['r_theta']:8.3f} {d['r_gamma']:8.3f}")
    for key in ("r_delta", "r_theta", "r_gamma"):
        peak = max(bands, key=lambda d: d[key])
        print(f"{key[2:]:>6}: r = {bands[0][key]:.3f} uncoupled, peak {peak[key]:.3f} at K = {peak['K']:g}, "
              f"{bands[-1][key]:.3f} at K = {bands[-1]['K']:g}")

    plt = _figures.pyplot()
    if plt is None:
        return
    fig, (a, b) = plt.subplots(1, 2, figsize=(10, 4))
    a.plot([row[0] for row in mf], [row[1] for row in mf], "o-")
    a.axvline(k_c, color="grey", linestyle="--", label=f"K_c = {k_c:.2f}")
    a.set(xlabel="coupling strength K", ylabel="order parameter r", title=f"mean-field Kuramoto, N = {N}")
    a.legend()
    for key in ("r_delta", "r_theta", "r_gamma"):
        b.plot([d["K"] for d in bands], [d[key] for d in bands], "o-", label=key[2:])
    b.set(xscale="symlog", xlabel="coupling strength K", ylabel="r per band", title="delta/theta/gamma band network")
    b.legend()
    print()
    _figures.save(fig, "sync_transition.png")


if __name__ == "__main__":
    main()
