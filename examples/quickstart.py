"""Quickstart: a seeded random population of phase oscillators.

Run with `make demo` (or `python examples/quickstart.py` once velk is installed).
"""
import numpy as np

import velk
from velk import _velk_core as core


def main() -> None:
    print(f"velk core {core.core_version()}")

    # Every random draw comes from an explicit (counter, key) seed: same seed, same population.
    seed = core.Seed(0, 2024)
    state = core.OscillatorState.create_random(16, (0.5, 1.5), seed)
    print(state, "seed after drawing:", seed)
    print("phases      ", np.round(state.phase, 3))
    print("frequencies ", np.round(state.frequency, 3))

    # Kuramoto order parameter r = |mean(exp(i*theta))|: 0 for spread phases, 1 for synchrony.
    r = abs(np.exp(1j * state.phase).mean())
    print(f"order parameter of the random population: {r:.3f}")

    # Raw values are made safe on construction: phases wrapped, amplitudes clamped.
    raw = core.OscillatorState(np.array([-0.5, 7.0, np.nan]), np.array([0.0, 20.0, 1.0]), np.array([1.0, 1.0, 1.0]))
    print("sanitised phases    ", raw.phase)
    print("sanitised amplitudes", raw.amplitude)

    # Couple the population (Kuramoto, mean field) and integrate it with RK4: above the critical
    # coupling the phases lock and the order parameter climbs towards 1.
    model = core.KuramotoOscillator(16, 2.5, 1.0, 0.0, core.CouplingMode.mean_field())
    final, trajectory = core.RK4Integrator().integrate_fixed(model, state, 400, 0.05, record_trajectory=True)
    print(model)
    for step in range(0, 400, 40):
        s = trajectory[step]
        print(f"  t = {(step + 1) * 0.05:5.2f}  r = {abs(np.exp(1j * s.phase).mean()):.3f}")
    print(f"  final r = {abs(np.exp(1j * final.phase).mean()):.3f}")


if __name__ == "__main__":
    main()
