"""The core's maths layer against SLEEF's scalar functions called through ctypes: the same bits in
every form the processor runs, and within 1 ULP-ish of mpmath."""
import math

import mpmath
import numpy as np
import pytest

import sleef_ref
from build_modules import load_test_module

mt = load_test_module("_velk_mathstest")
pytestmark = pytest.mark.skipif(mt is None, reason="test-only maths module not built")

FORMS = ["scalar", "avx2", "avx512"]


def arguments(seed, lo, hi, n=20000):
    rng = np.random.default_rng(seed)
    special = [0.0, -0.0, math.inf, -math.inf, math.nan, -math.nan, 5e-324, 1e-300, 1.0, -1.0,
               15.0, np.nextafter(15.0, 0), -15.0, 1e14, np.nextafter(1e14, 0), 1e300, 710.0, -746.0]
    parts = [np.array(special), rng.integers(0, 2**64, n, dtype=np.uint64).view(np.float64),
             rng.uniform(lo, hi, n)]
    x = np.concatenate(parts)
    return np.concatenate([x, rng.permutation(x)])


def arguments_f(seed, lo, hi, n=20000):
    rng = np.random.default_rng(seed)
    special = np.array([0.0, -0.0, math.inf, -math.inf, math.nan, 1e-45, 1e-30, 1.0, -1.0, 125.0,
                        np.nextafter(np.float32(125.0), np.float32(0)), -125.0, 39000.0, 1e30, 88.8, -104.0],
                       dtype=np.float32)
    x = np.concatenate([special, rng.integers(0, 2**32, n, dtype=np.uint32).view(np.float32),
                        rng.uniform(lo, hi, n).astype(np.float32)])
    return np.concatenate([x, rng.permutation(x)])


@pytest.fixture(params=FORMS)
def form(request):
    if not mt.supported(request.param):
        pytest.skip(f"processor lacks {request.param}")
    assert mt.force_form(request.param)
    yield request.param
    mt.reset_form()


# float64 functions on float64 arguments, float32 ones on float32 arguments.
PRECISION = {"double": (arguments, sleef_ref.bits), "single": (arguments_f, sleef_ref.bits32)}


@pytest.mark.parametrize("seed,name,lo,hi,precision", [
    (1, "sin", -100, 100, "double"), (2, "cos", -100, 100, "double"), (3, "exp", -50, 50, "double"),
    (4, "log", 0, 1e3, "double"), (5, "tanh", -20, 20, "double"), (6, "erf", -6, 6, "double"),
    (11, "sinf", -300, 300, "single"), (12, "cosf", -300, 300, "single"), (13, "expf", -110, 90, "single"),
    (14, "logf", 0, 1e4, "single")])
def test_unary_bits_match_sleef(form, seed, name, lo, hi, precision):
    args, bits = PRECISION[precision]
    x = args(seed, lo, hi)
    got = getattr(mt, name)(x)
    assert got.dtype == x.dtype
    np.testing.assert_array_equal(bits(got), bits(getattr(sleef_ref, name)(x)))


@pytest.mark.parametrize("name,precision,lo,hi", [("sincos", "double", -50, 50), ("sincosf", "single", -300, 300)])
def test_sincos_bits_match_sleef(form, name, precision, lo, hi):
    args, bits = PRECISION[precision]
    x = args(7, lo, hi)
    s, c = getattr(mt, name)(x)
    rs, rc = getattr(sleef_ref, name)(x)
    np.testing.assert_array_equal(bits(s), bits(rs))
    np.testing.assert_array_equal(bits(c), bits(rc))


def test_atan2_bits_match_sleef(form):
    x = arguments(7, -50, 50)
    y = arguments(8, -3, 3)
    np.testing.assert_array_equal(sleef_ref.bits(mt.atan2(y, x)), sleef_ref.bits(sleef_ref.atan2(y, x)))


def test_scalar_pow_bits_match_sleef():
    rng = np.random.default_rng(9)
    x = np.concatenate([arguments(9, 0, 10, 5000), rng.uniform(0, 1, 5000), [0.0, 1.0, 2.0, -2.0, 0.5]])
    y = np.concatenate([rng.uniform(-8, 8, x.size - 5), [0.5, math.inf, 0.5, 3.0, -1074.0]])
    np.testing.assert_array_equal(sleef_ref.bits(mt.pow(x, y)), sleef_ref.bits(sleef_ref.pow(x, y)))
    assert mt.pow(np.array([-2.0, 0.0, 4.0]), np.array([3.0, 0.5, 0.5])).tolist() == [-8.0, 0.0, 2.0]
    assert math.isnan(mt.pow(np.array([-2.0]), np.array([0.5]))[0])


def test_logistic_f32_bits_match_sleef(form):
    # exp(-log(exp(-x) + 1)) step by step in float32 with SLEEF's float32 exp and log.
    x = arguments(16, -120, 120)
    want = sleef_ref.logistic_f32(x)
    np.testing.assert_array_equal(sleef_ref.bits(mt.logistic_f32(x)), sleef_ref.bits(want))


def test_float32_reference_is_accurate():
    """The float32 reference: within one float32 unit in the last place of mpmath's value."""
    rng = np.random.default_rng(4)
    mpmath.mp.prec = 80
    cases = [("sinf", mpmath.sin, rng.uniform(-300, 300, 300)), ("cosf", mpmath.cos, rng.uniform(-300, 300, 300)),
             ("expf", mpmath.exp, rng.uniform(-80, 80, 300)), ("logf", mpmath.log, rng.uniform(1e-3, 1e4, 300))]
    for name, exact, x in cases:
        x = x.astype(np.float32)
        got = getattr(sleef_ref, name)(x)
        for xi, gi in zip(x, got):
            want = exact(mpmath.mpf(float(xi)))
            ulp = float(np.spacing(np.float32(abs(float(want)))))
            assert abs(mpmath.mpf(float(gi)) - want) <= ulp, (name, xi)
    s, c = sleef_ref.sincosf(np.float32(0.5))
    assert abs(float(s) - math.sin(0.5)) < 1e-7 and abs(float(c) - math.cos(0.5)) < 1e-7


def test_reference_is_accurate():
    """The reference itself: within one unit in the last place of mpmath's value."""
    rng = np.random.default_rng(3)
    mpmath.mp.prec = 120
    cases = [("sin", mpmath.sin, rng.uniform(-30, 30, 300)), ("cos", mpmath.cos, rng.uniform(-30, 30, 300)),
             ("exp", mpmath.exp, rng.uniform(-30, 30, 300)), ("log", mpmath.log, rng.uniform(1e-3, 1e3, 300)),
             ("tanh", mpmath.tanh, rng.uniform(-5, 5, 300)), ("erf", mpmath.erf, rng.uniform(-4, 4, 300))]
    for name, exact, x in cases:
        got = getattr(sleef_ref, name)(x)
        for xi, gi in zip(x, got):
            want = exact(mpmath.mpf(float(xi)))
            assert abs(mpmath.mpf(float(gi)) - want) <= math.ulp(float(want)) * 1.0, (name, xi)
    c, a = rng.uniform(0, 1, 300), rng.uniform(0.01, 10, 300)
    for ci, ai, gi in zip(c, a, sleef_ref.pow(c, a)):
        want = mpmath.power(mpmath.mpf(float(ci)), mpmath.mpf(float(ai)))
        assert abs(mpmath.mpf(float(gi)) - want) <= math.ulp(float(want)), ("pow", ci, ai)
    assert sleef_ref.atan2(0.0, -1.0) == math.pi
    assert math.isnan(sleef_ref.log(-1.0))
