import numpy as np
import pytest

import velk._velk_core as core
from pcg_oracle import pcg64, uniform

TAU = 6.283185307179586
F = np.float64


def state(phase, amplitude=None, frequency=None, bands=None):
    n = len(phase)
    amp = np.ones(n) if amplitude is None else np.array(amplitude, F)
    freq = np.zeros(n) if frequency is None else np.array(frequency, F)
    return core.OscillatorState(np.array(phase, F), amp, freq, bands)


def test_sanitising_table():
    s = state([-0.5, 7.0, np.nan, -1e-20, -0.0], [np.nan, np.inf, -np.inf, 0.0, 20.0], [np.inf, -np.inf, np.nan, 1.5, -2.0])
    ph = s.phase
    assert list(ph[:4]) == [5.783185307179586, 0.7168146928204138, 0.0, TAU]
    assert ph[4] == 0 and np.signbit(ph[4])
    assert list(s.amplitude) == [1e-6, 10.0, 1e-6, 1e-6, 10.0]
    assert list(s.frequency) == [0.0, 0.0, 0.0, 1.5, -2.0]
    assert s.freq_band is None and s.n_bands == 0 and s.n_oscillators == 5
    assert repr(s) == "OscillatorState(n_oscillators=5, n_bands=0)"


def test_getters_are_copies_and_inputs_untouched():
    phase = np.array([7.0, 1.0])
    s = core.OscillatorState(phase, np.ones(2), np.ones(2))
    assert phase[0] == 7.0
    got = s.phase
    got[:] = 99
    assert s.phase[1] == 1.0
    assert got.flags.owndata or got.base is not None and not np.shares_memory(got, s.phase)


def test_band_labels():
    s = state([0.1, 0.2, 0.3], bands=np.array([0, 2, 2], dtype=np.uint32))
    assert s.n_bands == 2
    assert s.freq_band.dtype == np.uint32 and list(s.freq_band) == [0, 2, 2]


@pytest.mark.parametrize("args,err,text", [
    ((np.ones(3), np.ones(4), np.ones(3)), ValueError, "field `amplitude` length 4 does not match expected 3"),
    ((np.ones(3), np.ones(3), np.ones(2)), ValueError, "field `frequency` length 2 does not match expected 3"),
    ((np.ones(2), np.ones(2), np.ones(2), np.zeros(3, np.uint32)), ValueError, "field `freq_band` length 3 does not match expected 2"),
    ((np.ones(0), np.ones(5), np.ones(3)), ValueError, "oscillator population is empty"),
    ((np.ones(6)[::2], np.ones(3), np.ones(3)), TypeError, "phase must be contiguous"),
    ((np.ones(3), np.ones(6)[::2], np.ones(3)), TypeError, "amplitude must be contiguous"),
    ((np.ones(0)[::2], np.ones(5), np.ones(3)), ValueError, "oscillator population is empty"),
    (([1.0], np.ones(1), np.ones(1)), TypeError, "phase"),
    ((np.ones(1, np.float32), np.ones(1), np.ones(1)), TypeError, "phase"),
    ((np.ones((1, 1)), np.ones(1), np.ones(1)), TypeError, "phase"),
    ((np.ones(1), np.ones(1), np.ones(1), np.zeros(1, np.int64)), TypeError, "freq_band"),
    # types of every argument are checked before contiguity
    ((np.ones(6)[::2], [1.0], np.ones(3)), TypeError, "amplitude"),
])
def test_constructor_refusals(args, err, text):
    with pytest.raises(err, match=text if err is TypeError else "^" + text.replace("`", ".") + "$"):
        core.OscillatorState(*args)


def test_create_random_against_oracle():
    seed = core.Seed(3, 17)
    s = core.OscillatorState.create_random(5, (1.0, 2.0), seed)
    assert seed.counter == 13
    u = uniform(pcg64(3, 17), 10)
    assert np.array_equal(s.phase, u[:5] * TAU)
    # 1 + 1 * (1 - 2**-53) rounds to 2, so the scale is lowered to the double below 1
    assert np.array_equal(s.frequency, 1.0 + u[5:] * np.nextafter(1.0, 0.0))
    assert list(s.amplitude) == [1.0] * 5
    again = core.OscillatorState.create_random(5, (1.0, 2.0), core.Seed(3, 17))
    assert np.array_equal(again.phase, s.phase)


def test_create_random_refusals_and_seed_advance():
    seed = core.Seed(0, 0)
    with pytest.raises(ValueError, match=r"^invalid frequency range: \[1, 1\]$"):
        core.OscillatorState.create_random(3, (1.0, 1.0), seed)
    assert seed.counter == 0
    with pytest.raises(ValueError, match="^invalid frequency range: \\[-1" + "0" * 308 + ", 1" + "0" * 308 + "\\]$"):
        core.OscillatorState.create_random(3, (-1e308, 1e308), seed)
    assert seed.counter == 3
    with pytest.raises(ValueError, match="^oscillator population is empty$"):
        core.OscillatorState.create_random(0, (0.0, 1.0), seed)
    with pytest.raises(OverflowError):
        core.OscillatorState.create_random(-1, (0.0, 1.0), seed)
    with pytest.raises(TypeError, match="seed"):
        core.OscillatorState.create_random(2, (0.0, 1.0), 5)


def test_create_synchronized():
    s = core.OscillatorState.create_synchronized(4, 2.5)
    assert list(s.phase) == [0.0] * 4 and list(s.frequency) == [2.5] * 4
    with pytest.raises(ValueError, match="^non-finite value in `base_frequency` at index 0: inf$"):
        core.OscillatorState.create_synchronized(5, float("inf"))
    with pytest.raises(ValueError, match="NaN$"):
        core.OscillatorState.create_synchronized(5, float("nan"))


def test_state_derivatives_not_constructible():
    with pytest.raises(TypeError):
        core.StateDerivatives()
