import ctypes
import gc

import numpy as np
import pytest
import torch

import velk._velk_core as core

import sleef_ref


def f64(*xs):
    return torch.tensor(xs, dtype=torch.float64)


def test_negate_keeps_dtype_and_flips_sign_bits():
    out = torch.from_dlpack(core.dlpack_negate(f64(0.0, -0.0, 1.5)))
    assert out.dtype == torch.float64
    assert torch.equal(torch.signbit(out), torch.tensor([True, False, True]))
    assert out[2] == -1.5
    out32 = torch.from_dlpack(core.dlpack_negate(torch.ones(2, 3, dtype=torch.float32)))
    assert out32.dtype == torch.float32 and out32.shape == (2, 3) and bool((out32 == -1).all())
    nan = np.frombuffer(np.array([0x7FF8000000000123], dtype=np.uint64).tobytes(), dtype=np.float64)
    got = torch.from_dlpack(core.dlpack_negate(torch.from_numpy(nan.copy()))).numpy().view(np.uint64)
    assert got[0] == 0xFFF8000000000123


@pytest.mark.parametrize("make", [
    lambda: torch.tensor(3.0, dtype=torch.float64),
    lambda: torch.zeros(0, dtype=torch.float64),
    lambda: torch.arange(24, dtype=torch.float64).reshape(2, 3, 4),
])
def test_round_trip_shapes(make):
    t = make()
    out = torch.from_dlpack(core.dlpack_round_trip(t))
    assert out.shape == t.shape and torch.equal(out, t)
    assert out.data_ptr() != t.data_ptr() or t.numel() == 0


@pytest.mark.parametrize("dtype,uint", [(np.float64, np.uint64), (np.float32, np.uint32)])
@pytest.mark.parametrize("n", [1, 7, 9, 32767, 32768, 40001, 300003])
def test_long_copies_and_sign_flips_keep_every_bit(dtype, uint, n):
    # Random bit patterns (NaNs with payloads, signed zeros, infinities, subnormals among the
    # rest) at lengths about the flip's vector blocks and the copy's pieces.
    bits = np.random.default_rng(n).integers(0, np.iinfo(uint).max, n, dtype=uint, endpoint=True)
    x = torch.from_numpy(bits.view(dtype).reshape(n, 1).copy())
    sign = uint(1) << uint(8 * bits.itemsize - 1)
    same = torch.from_dlpack(core.dlpack_round_trip(x))
    flipped = torch.from_dlpack(core.dlpack_negate(x))
    assert same.dtype == flipped.dtype == x.dtype and same.shape == flipped.shape == (n, 1)
    assert np.array_equal(same.numpy().view(uint).ravel(), bits)
    assert np.array_equal(flipped.numpy().view(uint).ravel(), bits ^ sign)
    # Each result owns its storage: writing one changes neither the input nor the other, and
    # both outlive the input.
    same.zero_()
    assert np.array_equal(x.numpy().view(uint).ravel(), bits)
    assert np.array_equal(flipped.numpy().view(uint).ravel(), bits ^ sign)
    del x
    gc.collect()
    assert np.array_equal(flipped.numpy().view(uint).ravel(), bits ^ sign)


def test_readers_accept_dlpack_objects_and_capsules():
    x = np.arange(4.0)
    out = torch.from_dlpack(core.dlpack_round_trip(x))  # numpy's __dlpack__
    assert out.tolist() == [0.0, 1.0, 2.0, 3.0]
    cap = torch.utils.dlpack.to_dlpack(f64(1.0, 2.0))
    a = torch.from_dlpack(core.dlpack_negate(cap))
    b = torch.from_dlpack(core.dlpack_negate(cap))  # still usable, still named "dltensor"
    assert a.tolist() == b.tolist() == [-1.0, -2.0]
    assert 'capsule object "dltensor"' in repr(cap)
    assert torch.from_dlpack(cap).tolist() == [1.0, 2.0]


def test_numpy_consumes_through_torch():
    back = np.from_dlpack(torch.from_dlpack(core.dlpack_round_trip(f64(1.0, 2.0))))
    assert back.tolist() == [1.0, 2.0]


@pytest.mark.parametrize("make,msg", [
    (lambda: torch.ones(2, 3, dtype=torch.float64).t(), "non-contiguous DLPack tensors are not supported by this bridge"),
    (lambda: torch.ones(3, 1, dtype=torch.float64).as_strided((3, 1), (1, 7)), "non-contiguous DLPack tensors are not supported by this bridge"),
    (lambda: torch.ones(6, dtype=torch.float64)[::2], "non-contiguous DLPack tensors are not supported by this bridge"),
    (lambda: torch.ones(3, dtype=torch.int64), "unsupported DLPack dtype: code=0, bits=64, lanes=1"),
    (lambda: torch.ones(3, dtype=torch.complex128), "unsupported DLPack dtype: code=5, bits=128, lanes=1"),
    # torch gives an empty [2, 0, 3] the strides [3, 3, 1]; compact ones are [0, 3, 1]
    (lambda: torch.zeros(2, 0, 3, dtype=torch.float64), "non-contiguous DLPack tensors are not supported by this bridge"),
])
def test_refusals(make, msg):
    with pytest.raises(ValueError) as err:
        core.dlpack_round_trip(make())
    assert str(err.value) == msg


# A hand-made producer for the fields torch never sets.
class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32), ("dtype", DLDataType),
                ("shape", ctypes.POINTER(ctypes.c_int64)), ("strides", ctypes.POINTER(ctypes.c_int64)),
                ("byte_offset", ctypes.c_uint64)]


class DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


_keep = []


def capsule(shape, data=None, strides=None, device=(1, 0), dtype=(2, 64, 1), byte_offset=0, ndim=None, null_shape=False):
    shape_arr = (ctypes.c_int64 * max(1, len(shape)))(*shape)
    strides_arr = None if strides is None else (ctypes.c_int64 * len(strides))(*strides)
    buf = None if data is None else np.ascontiguousarray(data, dtype=np.float64)
    m = DLManagedTensor()
    m.dl_tensor.data = None if buf is None else buf.ctypes.data
    m.dl_tensor.device = DLDevice(*device)
    m.dl_tensor.ndim = len(shape) if ndim is None else ndim
    m.dl_tensor.dtype = DLDataType(*dtype)
    m.dl_tensor.shape = None if null_shape else ctypes.cast(shape_arr, ctypes.POINTER(ctypes.c_int64))
    m.dl_tensor.strides = None if strides_arr is None else ctypes.cast(strides_arr, ctypes.POINTER(ctypes.c_int64))
    m.dl_tensor.byte_offset = byte_offset
    _keep.append((shape_arr, strides_arr, buf, m))
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.addressof(m), b"dltensor", None)


@pytest.mark.parametrize("kwargs,msg", [
    (dict(shape=[2], data=[1.0, 2.0], device=(2, 3)), "the DLPack tensor is not on CPU (device_type=2, device_id=3)"),
    # Device types outside the header's list are read as plain integers (the sanitizer build
    # checks that no out-of-range enum value is ever loaded).
    (dict(shape=[2], data=[1.0, 2.0], device=(16, 0)), "the DLPack tensor is not on CPU (device_type=16, device_id=0)"),
    (dict(shape=[2], data=[1.0, 2.0], device=(255, 1)), "the DLPack tensor is not on CPU (device_type=255, device_id=1)"),
    (dict(shape=[2], data=[1.0, 2.0], device=(-1, 0)), "the DLPack tensor is not on CPU (device_type=-1, device_id=0)"),
    (dict(shape=[2], data=[1.0, 2.0], device=(2 ** 31 - 1, 0)),
     "the DLPack tensor is not on CPU (device_type=2147483647, device_id=0)"),
    (dict(shape=[2], data=[1.0, 2.0], dtype=(2, 64, 2)), "unsupported DLPack dtype: code=2, bits=64, lanes=2"),
    (dict(shape=[2], data=[1.0, 2.0], ndim=-1), "negative ndim (-1) is not a valid DLPack tensor"),
    (dict(shape=[2, -3], data=[1.0]), "negative shape dimension -3 at index 1"),
    (dict(shape=[2], data=[1.0, 2.0], byte_offset=8), "non-zero byte_offset (8) is not supported by this bridge"),
    (dict(shape=[3], data=None), "DLPack data pointer is null but the tensor has 3 elements"),
    (dict(shape=[1 << 40, 1 << 40], data=[1.0]), None),
    (dict(shape=[2], data=[1.0, 2.0], null_shape=True), None),
])
def test_refusals_of_hand_made_tensors(kwargs, msg):
    cap = capsule(**kwargs)
    with pytest.raises(ValueError) as err:
        core.dlpack_round_trip(cap)
    if msg:
        assert str(err.value) == msg
    assert 'capsule object "dltensor"' in repr(cap)  # never renamed


def test_hand_made_edge_cases():
    empty = torch.from_dlpack(core.dlpack_round_trip(capsule([0], data=None)))
    assert empty.shape == (0,)
    ok = torch.from_dlpack(core.dlpack_round_trip(capsule([2, 1], data=[1.0, 2.0], strides=[1, 1])))
    assert ok.tolist() == [[1.0], [2.0]]


def test_f64_reader_refuses_float32():
    with pytest.raises(ValueError, match="^unsupported DLPack dtype: code=2, bits=32, lanes=1$"):
        core.clamp_finite_dlpack(torch.ones(2, dtype=torch.float32))


def test_bad_producers():
    class NoCapsule:
        def __dlpack__(self):
            return 5

    class Raises:
        def __dlpack__(self):
            raise KeyError("boom")

    with pytest.raises(TypeError):
        core.dlpack_negate(NoCapsule())
    with pytest.raises(KeyError):
        core.dlpack_negate(Raises())
    with pytest.raises(AttributeError):
        core.dlpack_negate(object())
    cap = torch.utils.dlpack.to_dlpack(f64(1.0))
    torch.from_dlpack(cap)  # consumed: renamed "used_dltensor"
    with pytest.raises(ValueError):
        core.dlpack_negate(cap)


def test_batched():
    out = core.dlpack_negate_batched([f64(1.0), torch.zeros(2, dtype=torch.float32)])
    assert isinstance(out, list) and len(out) == 2
    assert torch.from_dlpack(out[0]).tolist() == [-1.0]
    with pytest.raises(ValueError):
        core.dlpack_negate_batched([f64(1.0), torch.ones(2, dtype=torch.int32)])
    with pytest.raises(TypeError, match="tensors"):
        core.dlpack_negate_batched("ab")
    assert core.dlpack_negate_batched(()) == []


def test_exported_capsules_free_exactly_once():
    # Dropped unconsumed, consumed by torch, consumed then dropped: no double free or leak
    # (run under the sanitizer build to see it).
    for _ in range(200):
        cap = core.dlpack_round_trip(f64(1.0, 2.0, 3.0))
        del cap
        t = torch.from_dlpack(core.dlpack_round_trip(f64(4.0)))
        del t
        cap = core.dlpack_round_trip(f64(5.0))
        t = torch.from_dlpack(cap)
        del cap
        assert t.tolist() == [5.0]
        del t
    gc.collect()


def test_clamp_finite():
    out = torch.from_dlpack(core.clamp_finite_dlpack(f64(float("nan"), float("inf"), -20.0, 3.0), 10))
    assert out.tolist() == [0.0, 0.0, -10.0, 3.0]
    zero = torch.from_dlpack(core.clamp_finite_dlpack(f64(-2.0, 2.0), limit=0.0))
    assert zero.tolist() == [0.0, 0.0] and torch.signbit(zero).tolist() == [True, False]
    assert torch.from_dlpack(core.clamp_finite_dlpack(f64(2e4))).tolist() == [1e4]
    with pytest.raises(ValueError) as err:
        core.clamp_finite_dlpack(f64(1.0), -1)
    assert str(err.value) == "out-of-range value in `limit` at index 0: -1 (allowed [0, 17976931348623157" + "0" * 292 + "])"
    with pytest.raises(TypeError, match="limit"):
        core.clamp_finite_dlpack(object(), "x")  # limit is converted before values is read


@pytest.mark.parametrize("n", [1, 3, 4, 5, 9, 1001, 70001])
def test_clamp_finite_keeps_the_branches_bits(n):
    # Random bit patterns and the edge values, at lengths about the clamp's vector blocks: the
    # result of the element-wise rule (non-finite to 0.0, then max(x, -limit), min(limit, .)).
    g = np.random.default_rng(n)
    x = g.integers(0, np.iinfo(np.uint64).max, n, dtype=np.uint64, endpoint=True).view(np.float64).copy()
    x[g.integers(0, n, n // 2)] = g.standard_normal(n // 2) * 3
    edges = [0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, -5e-324, 1.0, -1.0, 2.5, -2.5]
    x[: min(n, len(edges))] = edges[: min(n, len(edges))]
    for limit in (0.0, 1.0, 2.5, 1e300):
        with np.errstate(invalid="ignore"):
            want = np.where(x < -limit, -limit, x)
            want = np.where(want > limit, limit, want)
        want = np.where(np.isfinite(x), want, 0.0)
        got = torch.from_dlpack(core.clamp_finite_dlpack(torch.from_numpy(x), limit)).numpy()
        assert np.array_equal(got.view(np.uint64), want.view(np.uint64)), limit


def test_safe_phase_diffs():
    out = torch.from_dlpack(core.safe_phase_diffs_dlpack(f64(0.1), f64(6.2)))
    d = 0.1 - 6.2
    assert out.tolist() == [sleef_ref.wrap_diff(d)]
    a = np.random.default_rng(3).uniform(-50.0, 50.0, 1000)
    b = np.random.default_rng(4).uniform(-50.0, 50.0, 1000)
    out = torch.from_dlpack(core.safe_phase_diffs_dlpack(torch.from_numpy(a), torch.from_numpy(b))).numpy()
    assert np.array_equal(sleef_ref.bits(out), sleef_ref.bits(sleef_ref.wrap_diff(a - b)))
    with pytest.raises(ValueError, match=r"^phase shapes differ: \[3\] and \[1, 3\]$"):
        core.safe_phase_diffs_dlpack(torch.ones(3, dtype=torch.float64), torch.ones(1, 3, dtype=torch.float64))


# ---------------------------------------------------------------- import order

class Overwrites:
    """A tensor whose __dlpack__ first writes 99 into every tensor of the same call that the call
    has converted before it (`handed`, shared by the call's arguments, in conversion order)."""

    def __init__(self, tensor, handed):
        self.tensor, self.handed = tensor, handed

    def __dlpack__(self, stream=None):
        for t in self.handed:
            t.fill_(99.0)
        self.handed.append(self.tensor)
        return self.tensor.__dlpack__()


def _holo_backward(re, im, gre, gim):
    ctx = core.HolomorphicActivationBridge(1.5).forward(re, im)[2]
    return ctx.backward(gre, gim)


def _resonance_forward(x, *ws):
    return core.ResonanceLayerBridge(4, 3, n_steps=3).forward(x, list(ws))


def _resonance_weights():
    b = core.ResonanceLayerBridge(4, 3, n_steps=3)
    return [torch.from_dlpack(w).clone() for w in b.parameter_values()]


# Calls that take several tensors: (a function making the tensor arguments, the call).
IMPORT_ORDER_CASES = {
    "ScalrBridge.step": (lambda: [f64(0.0, 0.5, 1.0), f64(1.0, 1.5, 2.0)],
                         lambda p, g: core.ScalrBridge(lr=1.0).step(p, g)),
    "SyncGdBridge.step": (lambda: [f64(0.0, 0.5, 1.0), f64(1.0, 1.5, 2.0)],
                          lambda p, g: core.SyncGdBridge(lr=1.0, sync_penalty=0.0).step(p, g)),
    "ScalrBridge.step(momentum, weight_decay)": (
        lambda: [f64(0.0, 0.5, 1.0), f64(1.0, 1.5, 2.0)],
        lambda p, g: core.ScalrBridge(lr=1.0, momentum=0.9, weight_decay=0.1).step(p, g)),
    "RipBridge.step": (
        lambda: [torch.eye(2, dtype=torch.float64), torch.ones(2, 2, dtype=torch.float64),
                 torch.full((1, 2), 0.3, dtype=torch.float64), torch.full((1, 2), 0.7, dtype=torch.float64)],
        lambda c, g, ph, amp: core.RipBridge(2).step(c, g, ph, amp)),
    "HolomorphicActivationBridge.forward": (
        lambda: [torch.full((2, 3), 0.25, dtype=torch.float64), torch.full((2, 3), -0.5, dtype=torch.float64)],
        lambda re, im: core.HolomorphicActivationBridge(1.5).forward(re, im)[:2]),
    "HolomorphicActivationCtx.backward": (
        lambda: [torch.full((2, 3), 0.25, dtype=torch.float64), torch.full((2, 3), -0.5, dtype=torch.float64),
                 torch.full((2, 3), -1.0, dtype=torch.float64), torch.full((2, 3), 2.0, dtype=torch.float64)],
        _holo_backward),
    "ResonanceLayerBridge.forward": (
        lambda: [torch.full((2, 3), 0.5, dtype=torch.float64)] + _resonance_weights(),
        _resonance_forward),
    "safe_phase_diffs_dlpack": (lambda: [f64(0.1, 2.0), f64(6.2, -1.0)],
                                lambda a, b: core.safe_phase_diffs_dlpack(a, b)),
}


def _outputs(out):
    """The tensors of a result, as NumPy arrays in order (other objects are skipped)."""
    if isinstance(out, (tuple, list)):
        return [v for item in out for v in _outputs(item)]
    try:
        return [np.from_dlpack(_Capsule(out)).copy()]
    except (TypeError, AttributeError):
        return []


class _Capsule:
    def __init__(self, capsule):
        self.capsule = capsule

    def __dlpack__(self, stream=None):
        if type(self.capsule).__name__ != "PyCapsule":
            raise TypeError("not a capsule")
        return self.capsule

    def __dlpack_device__(self):
        return (1, 0)


@pytest.mark.parametrize("name", list(IMPORT_ORDER_CASES))
def test_each_tensor_is_copied_before_the_next_is_converted(name):
    make, call = IMPORT_ORDER_CASES[name]
    want = _outputs(call(*make()))
    assert want
    # Each tensor's __dlpack__ overwrites the tensors converted before it; each of those must
    # have been copied by then, so the result is the one of the values as given.
    handed = []
    args = [Overwrites(t, handed) for t in make()]
    got = _outputs(call(*args))
    assert len(handed) == len(args)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert np.array_equal(g, w, equal_nan=True), (g, w)
