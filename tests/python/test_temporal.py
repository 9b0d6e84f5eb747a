"""Temporal blending: ComplexPhasorBlender, EmaAmplitudeBlender and TemporalPropagator against
a scalar re-implementation of their formulas (SLEEF sin/cos/atan2 as in the core, C library fmod, in the same order)."""
import math

import numpy as np
import pytest

import sleef_ref
import velk._velk_core as v
from dynamics_ref import wrap

NAN, INF = float("nan"), float("inf")


def ref_phasor(alpha, new, old):
    beta = 1.0 - alpha
    out = []
    for a, b in zip(new, old):
        y = alpha * sleef_ref.sin(a) + beta * sleef_ref.sin(b)
        x = alpha * sleef_ref.cos(a) + beta * sleef_ref.cos(b)
        out.append(wrap(sleef_ref.atan2(y, x)))
    return out


def ref_ema(alpha, new, old):
    beta = 1.0 - alpha
    return [min(max(alpha * a + beta * b, 1e-6), 10.0) for a, b in zip(new, old)]


def same_bits(got, want):
    np.testing.assert_array_equal(np.asarray(got), np.asarray(want, dtype=np.float64))


# ---------------------------------------------------------------- blenders

@pytest.mark.parametrize("alpha", [1.0, 0.5, 0.3, 0.01])
def test_blenders_match_reference_to_the_bit(alpha):
    rng = np.random.default_rng(int(alpha * 100))
    new = rng.uniform(-10, 20, 64)
    old = rng.uniform(0, 2 * math.pi, 64)
    pb = v.ComplexPhasorBlender(alpha)
    got = pb.blend(new, old)
    same_bits(got, ref_phasor(alpha, new, old))
    assert np.all((got >= 0) & (got <= v.TAU))
    assert pb.blend_scalar(new[3], old[3]) == got[3]
    amps_new, amps_old = rng.uniform(-5, 15, 64), rng.uniform(0, 12, 64)
    same_bits(v.EmaAmplitudeBlender(alpha).blend(amps_new, amps_old), ref_ema(alpha, amps_new, amps_old))


def test_blending_examples():
    # Across the seam the blend lands near it, not at the arithmetic mix.
    got = v.ComplexPhasorBlender(0.25).blend(np.array([0.1]), np.array([6.2]))[0]
    assert abs(got - 6.2457) < 1e-4
    assert v.ComplexPhasorBlender(0.5).blend_scalar(0.0, math.pi) == math.pi / 2
    # alpha 1 returns the new phases, wrapped.
    new = np.array([-1.0, 7.0, 3.0])
    got = v.ComplexPhasorBlender(1.0).blend(new, np.zeros(3))
    np.testing.assert_allclose(got, [wrap(x) for x in new], atol=1e-15)
    ema = v.EmaAmplitudeBlender(0.5)
    same_bits(ema.blend(np.array([30.0, 0.0, 4.0]), np.array([10.0, 0.0, 2.0])), [10.0, 1e-6, 3.0])
    # An overflowing mix lands on the bound of its sign.
    big = np.array([1.7e308, -1.7e308])
    same_bits(v.EmaAmplitudeBlender(0.5).blend(big, big), [10.0, 1e-6])
    assert (ema.alpha, ema.amp_min, ema.amp_max) == (0.5, 1e-6, 10.0)


@pytest.mark.parametrize("cls", [v.ComplexPhasorBlender, v.EmaAmplitudeBlender, v.TemporalPropagator])
def test_alpha_validation(cls):
    for bad, shown in [(0.0, "0"), (-0.5, "-0.5"), (1.5, "1.5"), (NAN, "NaN"), (INF, "inf"), (1.0000000000000002, "1.0000000000000002")]:
        with pytest.raises(ValueError) as e:
            cls(bad)
        assert str(e.value) == f"blending_factor must be in (0, 1], got {shown}"
    # The bounds: the smallest positive subnormal and 1 itself are accepted.
    for ok in (5e-324, 1.0):
        obj = cls(ok)
        assert (obj.phase_alpha if cls is v.TemporalPropagator else obj.alpha) == ok
    with pytest.raises(TypeError, match="alpha"):
        cls("0.5")


@pytest.mark.parametrize("cls", [v.ComplexPhasorBlender, v.EmaAmplitudeBlender])
def test_set_alpha_and_repr(cls):
    b = cls(0.3)
    assert repr(b) == f"{cls.__name__}(alpha=0.3)"
    assert b.set_alpha(1) is None and b.alpha == 1.0 and repr(b) == f"{cls.__name__}(alpha=1)"
    with pytest.raises(ValueError, match=r"^blending_factor must be in \(0, 1\], got 0$"):
        b.set_alpha(0.0)
    assert b.alpha == 1.0
    assert cls.set_alpha.__text_signature__ == "($self, value)"
    assert cls.__text_signature__ == "(alpha)"


@pytest.mark.parametrize("cls,a,b", [(v.ComplexPhasorBlender, "new_phases", "old_phases"),
                                     (v.EmaAmplitudeBlender, "new_amplitudes", "old_amplitudes")])
def test_blend_errors(cls, a, b):
    bl = cls(0.5)
    assert cls.blend.__text_signature__ == f"($self, {a}, {b})"
    cases = [
        ((np.zeros(0), np.zeros(0)), f"temporal propagation requires non-empty `{a}`"),
        ((np.zeros(0), np.zeros(2)), f"temporal propagation requires non-empty `{a}`"),
        ((np.zeros(3), np.zeros(0)), f"length mismatch: `{a}` has 3, `{b}` has 0"),
        ((np.zeros(2), np.zeros(3)), f"length mismatch: `{a}` has 2, `{b}` has 3"),
        # Index by index, the new value before the old one.
        ((np.array([0.0, NAN]), np.array([-INF, 0.0])), f"non-finite value in `{b}` at index 0: -inf"),
        ((np.array([0.0, NAN]), np.array([0.0, INF])), f"non-finite value in `{a}` at index 1: NaN"),
        ((np.zeros(4)[::2], np.zeros(2)), f"{a} must be contiguous"),
        ((np.zeros(2), np.zeros(4)[::2]), f"{b} must be contiguous"),
    ]
    for args, msg in cases:
        with pytest.raises(ValueError) as e:
            bl.blend(*args)
        assert str(e.value) == msg
    with pytest.raises(TypeError, match=b):
        bl.blend(np.zeros(2), np.zeros(2, dtype=np.float32))
    with pytest.raises(TypeError, match=a):
        bl.blend([0.0, 1.0], np.zeros(2))
    with pytest.raises(TypeError, match=a):
        bl.blend(np.zeros((2, 2)), np.zeros(2))
    # Types of both arrays are checked before either one's contiguity.
    with pytest.raises(TypeError, match=b):
        bl.blend(np.zeros(4)[::2], np.zeros(2, dtype=np.int64))
    # A Fortran-ordered or read-only array is fine; the inputs are never changed.
    x = np.asfortranarray(np.full(3, 0.5))
    x.flags.writeable = False
    y = np.full(3, 0.25)
    out = bl.blend(x, y)
    out[:] = 99.0
    assert (x == 0.5).all() and (y == 0.25).all()


def test_blend_scalar_errors():
    b = v.ComplexPhasorBlender(0.5)
    assert v.ComplexPhasorBlender.blend_scalar.__text_signature__ == "($self, new_phase, old_phase)"
    for args, msg in [((INF, 0.0), "non-finite value in `new_phase` at index 0: inf"),
                      ((NAN, INF), "non-finite value in `new_phase` at index 0: NaN"),
                      ((0.0, -INF), "non-finite value in `old_phase` at index 0: -inf")]:
        with pytest.raises(ValueError) as e:
            b.blend_scalar(*args)
        assert str(e.value) == msg
    assert isinstance(b.blend_scalar(1, 2), float)


# ---------------------------------------------------------------- propagator

def test_propagator_matches_reference_over_frames():
    rng = np.random.default_rng(4)
    p = v.TemporalPropagator.with_separate_alpha(0.35, 0.6)
    assert (p.phase_alpha, p.amplitude_alpha) == (0.35, 0.6)
    n = 16
    first_ph, first_amp = rng.uniform(-8, 14, n), rng.uniform(-3, 30, n)
    ph, amp = p.propagate(first_ph, first_amp)
    # The first frame: phases wrapped, amplitudes as given.
    same_bits(ph, [wrap(x) for x in first_ph])
    same_bits(amp, first_amp)
    prior_ph, prior_amp = list(ph), list(amp)
    for _ in range(5):
        new_ph, new_amp = rng.uniform(-8, 14, n), rng.uniform(-3, 30, n)
        ph, amp = p.propagate(new_ph, new_amp)
        prior_ph = ref_phasor(0.35, new_ph, prior_ph)
        prior_amp = ref_ema(0.6, new_amp, prior_amp)
        same_bits(ph, prior_ph)
        same_bits(amp, prior_amp)


def test_propagator_lifecycle_and_examples():
    p = v.TemporalPropagator(0.3)
    assert repr(p) == "TemporalPropagator(phase_alpha=0.3, amplitude_alpha=0.3, initialized=false)"
    assert p.is_initialized() is False
    ph, amp = p.propagate(np.array([-1.0, 7.0]), np.array([50.0, 0.0]))
    same_bits(ph, [2 * math.pi - 1, 7 - 2 * math.pi])
    same_bits(amp, [50.0, 0.0])
    assert repr(p) == "TemporalPropagator(phase_alpha=0.3, amplitude_alpha=0.3, initialized=true)"
    ph2, amp2 = p.propagate(np.array([-1.0, 7.0]), np.array([50.0, 0.0]))
    np.testing.assert_allclose(ph2, ph, atol=1e-12)
    same_bits(amp2, [10.0, 1e-6])
    # A frame of another size is refused and leaves the prior frame alone.
    with pytest.raises(ValueError, match=r"^state size changed: propagator expects 2 oscillators, got 5$"):
        p.propagate(np.zeros(5), np.ones(5))
    _, amp3 = p.propagate(np.array([0.0, 0.0]), np.array([10.0, 10.0]))
    same_bits(amp3, ref_ema(0.3, [10.0, 10.0], [10.0, 1e-6]))
    assert p.reset() is None and not p.is_initialized()
    ph, amp = p.propagate(np.zeros(5), np.full(5, 20.0))
    same_bits(amp, np.full(5, 20.0))
    # propagate_init replaces the prior frame, unclamped.
    assert p.propagate_init(np.array([7.0, -0.5]), np.array([-3.0, 42.0])) is None
    ph, amp = p.propagate(np.array([7.0, -0.5]), np.array([-3.0, 42.0]))
    np.testing.assert_allclose(ph, [wrap(7.0), wrap(-0.5)], atol=1e-12)
    same_bits(amp, [1e-6, 10.0])
    # The arrays returned are copies: changing them does not reach the prior frame.
    ph[:] = 0.0
    amp[:] = 0.0
    _, again = p.propagate(np.array([7.0, -0.5]), np.array([-3.0, 42.0]))
    same_bits(again, ref_ema(0.3, [-3.0, 42.0], [1e-6, 10.0]))


@pytest.mark.parametrize("method", ["propagate", "propagate_init"])
def test_propagator_errors_change_nothing(method):
    p = v.TemporalPropagator(0.5)
    p.propagate_init(np.array([1.0, 2.0, 3.0]), np.ones(3))
    call = getattr(p, method)
    assert getattr(v.TemporalPropagator, method).__text_signature__ == "($self, phases, amplitudes)"
    cases = [
        ((np.zeros(0), np.zeros(0)), "temporal propagation requires non-empty `phases`"),
        ((np.zeros(0), np.zeros(3)), "temporal propagation requires non-empty `phases`"),
        ((np.zeros(3), np.zeros(0)), "length mismatch: `phases` has 3, `amplitudes` has 0"),
        ((np.zeros(3), np.zeros(4)), "length mismatch: `phases` has 3, `amplitudes` has 4"),
        # All phases are checked before any amplitude.
        ((np.array([0.0, 0.0, NAN]), np.array([INF, 0.0, 0.0])), "non-finite value in `phases` at index 2: NaN"),
        ((np.zeros(3), np.array([1.0, -INF, 0.0])), "non-finite value in `amplitudes` at index 1: -inf"),
        ((np.zeros(6)[::2], np.zeros(3)), "phases must be contiguous"),
        ((np.zeros(3), np.zeros(6)[::2]), "amplitudes must be contiguous"),
    ]
    for args, msg in cases:
        with pytest.raises(ValueError) as e:
            call(*args)
        assert str(e.value) == msg
    with pytest.raises(TypeError, match="amplitudes"):
        call(np.zeros(3), np.ones(3, dtype=np.float32))
    assert p.is_initialized()
    ph, amp = p.propagate(np.array([1.0, 2.0, 3.0]), np.full(3, 3.0))
    np.testing.assert_allclose(ph, [1.0, 2.0, 3.0], atol=1e-12)
    same_bits(amp, [2.0, 2.0, 2.0])


def test_separate_alpha_and_registration():
    with pytest.raises(ValueError, match=r"^blending_factor must be in \(0, 1\], got 0$"):
        v.TemporalPropagator.with_separate_alpha(0.0, 2.0)
    with pytest.raises(ValueError, match=r"^blending_factor must be in \(0, 1\], got 2$"):
        v.TemporalPropagator.with_separate_alpha(1.0, 2.0)
    p = v.TemporalPropagator.with_separate_alpha(amplitude_alpha=0.25, phase_alpha=1)
    assert repr(p) == "TemporalPropagator(phase_alpha=1, amplitude_alpha=0.25, initialized=false)"
    assert v.TemporalPropagator.with_separate_alpha.__text_signature__ == "(phase_alpha, amplitude_alpha)"
    names = v.__all__
    i = names.index("ComplexPhasorBlender")
    assert names[i:i + 3] == ["ComplexPhasorBlender", "EmaAmplitudeBlender", "TemporalPropagator"]
    assert names.index("BandNetwork") < i
    for cls in (v.ComplexPhasorBlender, v.EmaAmplitudeBlender, v.TemporalPropagator):
        assert cls.__module__ == "velk._velk_core"
