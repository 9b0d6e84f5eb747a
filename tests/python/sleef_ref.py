"""Reference transcendentals for the tests: SLEEF's scalar 1-ULP FMA-family functions (the ones
the core's maths layer returns the bits of) called through ctypes, float64 (sin, cos, ...) and
float32 (sinf, cosf, sincosf, expf, logf). Every NaN result is the default quiet NaN, as in the
core.

Each function takes a float or an array-like and returns the same kind. Arrays go through
NumPy's ufunc machinery one element at a time (ctypes offers nothing wider), which is fast enough
for test sizes (about a microsecond per element)."""
import ctypes
import ctypes.util
import math

import numpy as np

__all__ = ["sin", "cos", "sincos", "atan2", "exp", "log", "tanh", "erf", "pow", "sinf", "cosf", "sincosf", "expf",
           "logf", "logistic_f32", "wrap_diff", "LIBRARY"]


def _load():
    names = ["libsleef.so.3", ctypes.util.find_library("sleef"), "libsleef.so"]
    for name in names:
        if not name:
            continue
        try:
            return ctypes.CDLL(name)
        except OSError:
            continue
    raise ImportError("SLEEF (libsleef.so.3) is not installed")


LIBRARY = _load()


class _Pair(ctypes.Structure):
    _fields_ = [("x", ctypes.c_double), ("y", ctypes.c_double)]


def _fn(name, nargs, restype=ctypes.c_double):
    f = getattr(LIBRARY, f"Sleef_{name}_u10purecfma")
    f.argtypes = [ctypes.c_double] * nargs
    f.restype = restype
    return f


_NAN = float("nan")


def _canon(r):
    return _NAN if r != r else r


def _scalar(name):
    f = _fn(f"{name}d1", 1)
    return lambda x: _canon(f(x))


_sin = _scalar("sin")
_cos = _scalar("cos")
_exp = _scalar("exp")
_log = _scalar("log")
_tanh = _scalar("tanh")
_erf = _scalar("erf")
_atan2_raw = _fn("atan2d1", 2)
_pow_raw = _fn("powd1", 2)
_sincos_raw = _fn("sincosd1", 1, _Pair)


def _atan2(y, x):
    return _canon(_atan2_raw(y, x))


def _pow(x, y):
    return _canon(_pow_raw(x, y))


def _sin_of_pair(x):
    return _canon(_sincos_raw(x).x)


def _cos_of_pair(x):
    return _canon(_sincos_raw(x).y)


def _vectorise(f, nin):
    u = np.frompyfunc(f, nin, 1)

    def call(*args):
        if all(isinstance(a, (float, int)) for a in args):
            return f(*(float(a) for a in args))
        arrs = [np.asarray(a, dtype=np.float64) for a in args]
        with np.errstate(all="ignore"):
            return u(*arrs).astype(np.float64)

    call.__name__ = getattr(f, "__name__", "sleef")
    return call


sin = _vectorise(_sin, 1)
cos = _vectorise(_cos, 1)
exp = _vectorise(_exp, 1)
log = _vectorise(_log, 1)
tanh = _vectorise(_tanh, 1)
erf = _vectorise(_erf, 1)
atan2 = _vectorise(_atan2, 2)
pow = _vectorise(_pow, 2)
_sincos_s = _vectorise(_sin_of_pair, 1)
_sincos_c = _vectorise(_cos_of_pair, 1)


def sincos(x):
    """(sin, cos) as the fused sincos computes them (may differ from sin/cos in the last bit)."""
    return _sincos_s(x), _sincos_c(x)


class _PairF(ctypes.Structure):
    _fields_ = [("x", ctypes.c_float), ("y", ctypes.c_float)]


def _fn_f(name, restype=ctypes.c_float):
    f = getattr(LIBRARY, f"Sleef_{name}f1_u10purecfma")
    f.argtypes = [ctypes.c_float]
    f.restype = restype
    return f


def _vectorise_f(f):
    """A float32 function of one argument over a float or an array-like (rounded to float32 first)."""
    u = np.frompyfunc(lambda x: _canon(f(x)), 1, 1)

    def call(x):
        if isinstance(x, (float, int, np.floating)):
            return np.float32(_canon(f(float(np.float32(x)))))
        with np.errstate(all="ignore"):
            return np.asarray(u(np.asarray(x, dtype=np.float32).astype(np.float64)), dtype=np.float32)

    return call


sinf = _vectorise_f(_fn_f("sin"))
cosf = _vectorise_f(_fn_f("cos"))
expf = _vectorise_f(_fn_f("exp"))
logf = _vectorise_f(_fn_f("log"))
_sincosf_raw = _fn_f("sincos", _PairF)
_sincosf_s = _vectorise_f(lambda x: _sincosf_raw(x).x)
_sincosf_c = _vectorise_f(lambda x: _sincosf_raw(x).y)


def sincosf(x):
    """(sin, cos) in float32 as the fused sincosf computes them."""
    return _sincosf_s(x), _sincosf_c(x)


def logistic_f32(x):
    """exp(-log(exp(-x) + 1)) step by step in float32 with the float32 exp and log, as float64
    (the maths layer's logistic_f32)."""
    x = np.asarray(x, dtype=np.float64)
    with np.errstate(over="ignore", invalid="ignore"):
        xf = x.astype(np.float32)
    return expf(-logf(expf(-xf) + np.float32(1.0))).astype(np.float64).reshape(x.shape)


def wrap_diff(d):
    """atan2(sin d, cos d): a phase difference wrapped into [-pi, pi], with separate sin/cos."""
    return atan2(sin(d), cos(d))


def bits(a):
    """The bit patterns of a float64 array, for exact comparisons."""
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).view(np.uint64)


def bits32(a):
    """The bit patterns of a float32 array (float64 values must be exact float32 values)."""
    a = np.asarray(a)
    f = a.astype(np.float32)
    assert a.dtype == np.float32 or np.array_equal(f.astype(a.dtype), a, equal_nan=True)
    return np.ascontiguousarray(f).view(np.uint32)


assert math.isclose(sin(1.0), math.sin(1.0), rel_tol=1e-15)
