"""Quickstart: a seeded population of phase oscillators, coupled and integrated.

1. A seeded random population: the same (counter, key) seed always gives the same population.
2. Values are made safe on construction: phases wrapped into [0, 2*pi), amplitudes clamped.
3. KuramotoOscillator (mean field) below and above the critical coupling: the phases lock above
   it. Its amplitude equation, dA_i = K*R*cos(psi - theta_i) - lambda*A_i, is linear in A: it has
   no resting amplitude, so every amplitude grows until it reaches the clamp AMPLITUDE_MAX = 10
   when the coupling outweighs the decay rate lambda, and shrinks to the floor AMPLITUDE_MIN =
   1e-6 otherwise. R, the mean field, is weighted by the amplitudes, so they also scale the
   effective coupling: tenfold at the clamp, to nothing at the floor. The script prints the
   amplitudes so that this is seen, not hidden behind r.
4. StuartLandauOscillator with mu = 1, whose -A^3 term gives every oscillator a resting amplitude
   near sqrt(mu) = 1: the amplitudes stay meaningful while the phases lock (or do not).

Writes velk-examples/quickstart.png: r(t) and the mean amplitude (log axis) for both models.

Run with `make demo` (or `python examples/quickstart.py` once velk is installed).
"""
import numpy as np

import _figures
from velk import _velk_core as core

N, STEPS, DT = 16, 400, 0.05
COUPLINGS = (0.3, 2.5)  # below and above the locking threshold of these frequencies


def order_parameter(state):
    """Kuramoto order parameter r = |mean(exp(i*theta))|: near 0 for spread phases, 1 in synchrony."""
    return abs(np.exp(1j * state.phase).mean())


def population():
    # Every random draw comes from an explicit (counter, key) seed: same seed, same population.
    return core.OscillatorState.create_random(N, (0.5, 1.5), core.Seed(0, 2024))


def run(model):
    """Prints r and the amplitude range every 4 time units; returns the series for the plot."""
    _, trajectory = core.RK4Integrator().integrate_fixed(model, population(), STEPS, DT, record_trajectory=True)
    print(f"  {model}")
    for step in range(79, STEPS, 80):
        s = trajectory[step]
        print(f"    t = {(step + 1) * DT:5.1f}  r = {order_parameter(s):.3f}  "
              f"amplitude {s.amplitude.min():.3g} .. {s.amplitude.max():.3g}")
    return [order_parameter(s) for s in trajectory], [s.amplitude.mean() for s in trajectory]


def main() -> None:
    print(f"velk core {core.core_version()}")

    seed = core.Seed(0, 2024)
    state = core.OscillatorState.create_random(N, (0.5, 1.5), seed)
    print(state, "seed after drawing:", seed)
    print("phases      ", np.round(state.phase, 3))
    print("frequencies ", np.round(state.frequency, 3))
    print(f"order parameter of the random population: {order_parameter(state):.3f}")

    raw = core.OscillatorState(np.array([-0.5, 7.0, np.nan]), np.array([0.0, 20.0, 1.0]), np.array([1.0, 1.0, 1.0]))
    print("sanitised phases    ", raw.phase)
    print("sanitised amplitudes", raw.amplitude, f"(clamped into [{core.AMPLITUDE_MIN:g}, {core.AMPLITUDE_MAX:g}])")

    print("\nKuramoto, mean field, decay rate lambda = 1: the amplitude equation is linear, so amplitudes")
    print("run to the clamp (10) where coupling wins and to the floor (1e-6) where decay wins; the mean")
    print("field is amplitude-weighted, so they scale the effective coupling as well")
    series = {}
    for k in COUPLINGS:
        series[("Kuramoto", k)] = run(core.KuramotoOscillator(N, k, 1.0, 0.0, core.CouplingMode.mean_field()))

    print("\nStuart-Landau, mean field, mu = 1: amplitudes rest near sqrt(mu) = 1 at any coupling")
    for k in COUPLINGS:
        series[("Stuart-Landau", k)] = run(core.StuartLandauOscillator(N, k, 1.0, core.CouplingMode.mean_field()))
    print("\nAbove the threshold both models lock their phases (r near 1); below it r wanders. Only the")
    print("Stuart-Landau amplitudes keep a meaning; use KuramotoOscillator for phases alone.")

    plt = _figures.pyplot()
    if plt is None:
        return
    t = DT * np.arange(1, STEPS + 1)
    fig, (a, b) = plt.subplots(1, 2, figsize=(10, 4))
    for (name, k), (r, amp) in series.items():
        style = "-" if name == "Kuramoto" else "--"
        a.plot(t, r, style, label=f"{name}, K = {k}")
        b.plot(t, amp, style, label=f"{name}, K = {k}")
    a.set(xlabel="time", ylabel="order parameter r", title=f"phase synchrony, N = {N}", ylim=(0, 1.05))
    b.set(xlabel="time", ylabel="mean amplitude", yscale="log", title="amplitudes (clamped to [1e-6, 10])")
    a.legend(fontsize=8)
    b.legend(fontsize=8)
    _figures.save(fig, "quickstart.png")


if __name__ == "__main__":
    main()
