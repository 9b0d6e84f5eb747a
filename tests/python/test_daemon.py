"""Telemetry records, training hooks and the controller daemon: behaviour and reliability."""

import gc
import math
import os
import resource
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest

import velk._velk_core as core
from velk._velk_core import ControlSignals, SubconsciousDaemon, SubconsciousState, TrainingHooks
from build_modules import SANITIZED

DEFAULTS = (0.5, 5.0, 1.0, 0.33, 0.33, 0.34, 0.0, 0.0)
FIELDS = (
    "suggested_K_min",
    "suggested_K_max",
    "lr_multiplier",
    "regime_mf_weight",
    "regime_sk_weight",
    "regime_full_weight",
    "alert_level",
    "coupling_mode_suggestion",
)


def values(c):
    return tuple(getattr(c, f) for f in FIELDS)


# How long a wait for what the daemon does within milliseconds may last on a loaded machine
# before it counts as never: only a failing test waits so long.
WAIT = 60.0
# A prompt stop, with room for a loaded machine: far below the intervals and limits it must not wait
# for.
PROMPT = 5.0


def wait_until(pred, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.002)
    return pred()


def const(x):
    out = np.full(8, x, dtype=np.float32)
    return lambda v: out.copy()


def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


# ---------------------------------------------------------------- SubconsciousState


def test_state_defaults_and_vector():
    s = SubconsciousState()
    assert s.r_per_band == [0.0, 0.0, 0.0]
    assert (s.lr_current, s.scalr_alpha, s.regime, s.epoch) == (0.001, 1.0, "mean_field", 0)
    v = s.to_tensor()
    assert v.dtype == np.float32 and v.shape == (32,) and v.flags.c_contiguous
    expected = np.zeros(32, np.float32)
    expected[7], expected[8] = np.float32(0.001), 1.0
    np.testing.assert_array_equal(v, expected)
    assert repr(s) == "SubconsciousState(r_global=0, epoch=0, regime='mean_field', timestamp=0)"


@pytest.mark.parametrize(
    "kwargs, index, want",
    [
        ({"r_per_band": []}, slice(0, 3), [0, 0, 0]),
        ({"r_per_band": [0.1, 0.2, 0.3, 0.4, 0.5]}, slice(0, 3), np.float32([0.1, 0.2, 0.3])),
        ({"regime": "sparse_knn"}, 17, 0.5),
        ({"regime": "full"}, 17, 1.0),
        ({"regime": "FULL"}, 17, 0.0),
        ({"regime": "anything"}, 17, 0.0),
        ({"timestamp": -1.0}, 18, np.float32(86399 / 86400)),
        ({"timestamp": 86400.0}, 18, 0.0),
        ({"epoch": 123456}, 16, np.float32(12.3456)),
        ({"gpu_temp": 75.0}, 9, 0.75),
        ({"throughput": 2500.0}, 15, 0.25),
        ({"loss_ema": 1e300}, 4, np.inf),
        ({"r_global": -0.0}, 3, 0.0),
    ],
)
def test_state_packing(kwargs, index, want):
    v = SubconsciousState(**kwargs).to_tensor()
    np.testing.assert_array_equal(v[index], want)


def test_state_fields_and_regime_names():
    s = SubconsciousState(r_per_band=[0.1] * 5, regime="FULL", timestamp=float("nan"), epoch=-(2**63))
    assert s.r_per_band == [0.1] * 5 and s.regime == "mean_field" and s.epoch == -(2**63)
    assert math.isnan(s.timestamp_fraction) and math.isnan(s.to_tensor()[18])
    assert SubconsciousState(timestamp=-1.0).timestamp_fraction == 86399 / 86400
    s.regime = "sparse_knn"
    s.r_per_band = (0.25, 0.5)
    s.gpu_util = 3  # anything that converts to float
    s.epoch = 7
    assert (s.regime, s.r_per_band, s.gpu_util, s.epoch) == ("sparse_knn", [0.25, 0.5], 3.0, 7)
    assert isinstance(s.epoch, int) and isinstance(s.gpu_util, float)
    # Getters return new objects: changing the list does not reach the state.
    s.r_per_band.append(9.0)
    assert s.r_per_band == [0.25, 0.5]
    c = s.clone_state()
    c.r_per_band = [1.0]
    c.epoch = 99
    assert s.r_per_band == [0.25, 0.5] and s.epoch == 7


@pytest.mark.parametrize(
    "attr, value, exc",
    [
        ("r_per_band", None, TypeError),
        ("r_per_band", "abc", TypeError),
        ("r_global", "x", TypeError),
        ("epoch", 1.5, TypeError),
        ("epoch", 2**63, OverflowError),
        ("regime", 3, TypeError),
    ],
)
def test_state_setter_refusals_change_nothing(attr, value, exc):
    s = SubconsciousState(r_per_band=[0.5], epoch=4, regime="full")
    before = (s.r_per_band, s.r_global, s.epoch, s.regime)
    with pytest.raises(exc):
        setattr(s, attr, value)
    assert (s.r_per_band, s.r_global, s.epoch, s.regime) == before


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"epoch": 1.0}, TypeError, "epoch"),
        ({"epoch": -(2**63) - 1}, OverflowError, "epoch"),
        ({"loss_ema": "1"}, TypeError, "loss_ema"),
        ({"r_per_band": [1, "a"]}, TypeError, "r_per_band"),
        ({"regime": None}, TypeError, "regime"),
    ],
)
def test_state_constructor_refusals(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        SubconsciousState(**kwargs)


# ---------------------------------------------------------------- ControlSignals


def test_control_constructor_stores_unchanged():
    c = ControlSignals(alert_level=5.0, lr_multiplier=0.0)
    assert (c.alert_level, c.lr_multiplier) == (5.0, 0.0)
    assert values(ControlSignals()) == DEFAULTS
    assert ControlSignals().preferred_regime == "full"
    assert not ControlSignals(suggested_K_max=1e39).is_finite()
    assert ControlSignals().is_finite()
    t = ControlSignals(suggested_K_min=0.1).to_tensor()
    assert t.dtype == np.float32 and t.shape == (8,) and t[0] == np.float32(0.1)
    assert repr(ControlSignals()) == (
        "ControlSignals(suggested_K_min=0.5, suggested_K_max=5, lr_multiplier=1, alert_level=0)"
    )
    with pytest.raises(AttributeError):
        ControlSignals().alert_level = 0.5


def test_control_from_tensor_decoding():
    c = ControlSignals.from_tensor(np.array([0.5, 5, 50, 0.2, 0.3, 0.5, 2, -1]))
    assert (c.lr_multiplier, c.alert_level, c.coupling_mode_suggestion) == (10.0, 1.0, -1.0)
    assert c.regime_sk_weight == float(np.float32(0.3))
    nine = ControlSignals.from_tensor(np.arange(1.0, 10.0))
    assert values(nine) == (1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 1.0, 8.0)
    low = ControlSignals.from_tensor(np.array([0, 0, -np.inf, 0, 0, 0, -5, 0], np.float64))
    assert low.lr_multiplier == 0.10000000149011612 and low.alert_level == 0.0
    nan = ControlSignals.from_tensor(np.array([0, 0, np.nan, 0, 0, 0, 0, 0], np.float64))
    assert math.isnan(nan.lr_multiplier) and not nan.is_finite()
    inf = ControlSignals.from_tensor(np.array([0, 0, np.inf, 0, 0, 0, 0, 0], np.float64))
    assert inf.lr_multiplier == 10.0 and inf.is_finite()


@pytest.mark.parametrize(
    "arg, exc, text",
    [
        (np.zeros(8, np.float32), TypeError, "values"),
        ([0.0] * 8, TypeError, "values"),
        (np.zeros((2, 8)), TypeError, "values"),
        (np.zeros(16)[::2], TypeError, "^control tensor must be contiguous$"),
        (np.zeros(0), ValueError, "^control tensor must have at least 8 elements, got 0$"),
        (np.zeros(3), ValueError, "^control tensor must have at least 8 elements, got 3$"),
    ],
)
def test_control_from_tensor_refusals(arg, exc, text):
    with pytest.raises(exc, match=text):
        ControlSignals.from_tensor(arg)


@pytest.mark.parametrize(
    "weights, want",
    [
        ((0.4, 0.4, 0.2), "mean_field"),
        ((0.2, 0.4, 0.4), "sparse_knn"),
        ((0.2, 0.3, 0.5), "full"),
        ((0.33, 0.33, 0.34), "full"),
        ((float("nan"), 0.5, 0.4), "mean_field"),
        ((0.1, 0.2, float("nan")), "sparse_knn"),
    ],
)
def test_preferred_regime(weights, want):
    mf, sk, full = weights
    c = ControlSignals(regime_mf_weight=mf, regime_sk_weight=sk, regime_full_weight=full)
    assert c.preferred_regime == want


# ---------------------------------------------------------------- TrainingHooks


def test_hooks_averages():
    h = TrainingHooks(loss_ema_alpha=0.1)
    h.on_step_end(1.0, 1.0)
    assert h.loss_ema == 0.1 and h.step_count == 1
    assert h.on_epoch_end(0).loss_variance == pytest.approx(0.081, abs=1e-15)
    h.on_step_end(1.0, 1.0)
    assert h.loss_ema == pytest.approx(0.19, abs=1e-15)

    one = TrainingHooks(loss_ema_alpha=1.0)
    for loss in (3.0, -2.0):
        one.on_step_end(1.0, loss)
        assert one.loss_ema == loss and one.on_epoch_end(0).loss_variance == 0.0

    g = TrainingHooks(loss_ema_alpha=0.5)
    g.on_step_end(1.0, 0.0, grad_norms=[3.0, 4.0])
    assert g.grad_norm_ema == 2.5
    g.on_step_end(1.0, 0.0)
    assert g.grad_norm_ema == 2.5
    g.on_step_end(1.0, 0.0, grad_norms=[])
    assert g.grad_norm_ema == 1.25
    g.on_step_end(1.0, float("nan"))
    assert math.isnan(g.loss_ema)


def test_hooks_latency_window():
    h = TrainingHooks()
    for ms in (30.0, 10.0, 20.0):
        h.on_step_end(ms, 0.0)
    s = h.on_epoch_end(1)
    assert (s.step_latency_p50, s.step_latency_p95, s.throughput) == (20.0, 30.0, 50.0)

    hundred = TrainingHooks(latency_window=100)
    for ms in range(100, 0, -1):
        hundred.on_step_end(float(ms), 0.0)
    s = hundred.on_epoch_end(1)
    assert (s.step_latency_p50, s.step_latency_p95) == (51.0, 96.0)

    w = TrainingHooks(latency_window=3)
    for ms in (1.0, 2.0, 3.0, 4.0):
        w.on_step_end(ms, 0.0)
    s = w.on_epoch_end(1)
    assert (s.step_latency_p50, s.step_latency_p95) == (3.0, 4.0)
    assert s.throughput == 1000 / 3.0

    z = TrainingHooks()
    for ms in (-0.0, 0.0000001):
        z.on_step_end(ms, 0.0)
    assert z.on_epoch_end(1).throughput == 0.0  # both recorded as 0 ms


@pytest.mark.parametrize("elapsed", [-1.0, float("nan"), float("inf"), -float("inf")])
def test_hooks_refuse_bad_elapsed(elapsed):
    h = TrainingHooks()
    h.on_step_end(5.0, 1.0)
    with pytest.raises(ValueError, match="^elapsed_ms must be finite and non-negative$"):
        h.on_step_end(elapsed, 2.0)
    assert (h.step_count, h.loss_ema) == (1, 0.1)


def test_hooks_refuse_huge_elapsed_unchanged():
    h = TrainingHooks()
    with pytest.raises(ValueError):
        h.on_step_end(1e300, 2.0)
    assert h.step_count == 0 and h.loss_ema == 0.0


def test_hooks_epoch_end():
    h = TrainingHooks()
    s = h.on_epoch_end(3)
    assert s.r_per_band == [] and s.r_global == 0.0 and s.epoch == 3
    assert (s.step_latency_p50, s.step_latency_p95, s.throughput) == (0.0, 0.0, 0.0)
    assert (s.lr_current, s.scalr_alpha, s.regime, h.step_count) == (0.001, 1.0, "mean_field", 0)
    s = h.on_epoch_end(4, loss=2.5, r_per_band=[0.2, 0.4], regime="full", timestamp=5.0)
    assert s.r_global == 0.30000000000000004 and s.regime == "full" and s.timestamp == 5.0
    assert s.loss_ema == 2.5 and h.loss_ema == 2.5
    assert h.on_epoch_end(4, r_per_band=[0.2, 0.4], r_global=0.9).r_global == 0.9


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"loss_ema_alpha": 0.0}, "invalid value for `loss_ema_alpha`: 0"),
        ({"loss_ema_alpha": -0.0}, "invalid value for `loss_ema_alpha`: -0"),
        ({"loss_ema_alpha": 1.5}, "invalid value for `loss_ema_alpha`: 1.5"),
        ({"loss_ema_alpha": 2.0}, "invalid value for `loss_ema_alpha`: 2"),
        ({"loss_ema_alpha": float("nan")}, "invalid value for `loss_ema_alpha`: NaN"),
        ({"loss_ema_alpha": 2.0, "latency_window": 0}, "invalid value for `loss_ema_alpha`: 2"),
        ({"latency_window": 0}, "invalid value for `latency_window`: 0"),
    ],
)
def test_hooks_constructor_refusals(kwargs, text):
    with pytest.raises(ValueError) as info:
        TrainingHooks(**kwargs)
    assert str(info.value) == text


def test_hooks_accepts_extremes():
    TrainingHooks(loss_ema_alpha=1e-300, latency_window=2**64 - 1).on_step_end(1.0, 1.0)
    with pytest.raises(OverflowError):
        TrainingHooks(latency_window=-1)


def test_hooks_reentrant_conversion_is_a_borrow_error():
    h = TrainingHooks()

    class Sneaky:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i == 0:
                return h.loss_ema
            raise IndexError

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        h.on_step_end(1.0, 1.0, grad_norms=Sneaky())
    assert h.step_count == 0


# ---------------------------------------------------------------- module surface


def test_constants_and_registration_order():
    assert core.STATE_DIM == 32 and type(core.STATE_DIM) is int
    assert core.CONTROL_DIM == 8 and type(core.CONTROL_DIM) is int
    assert core.CONTROLLER_INPUT_NAME == "state_vector"
    assert core.CONTROLLER_OUTPUT_NAME == "control_signals"
    assert core.MODEL_MANIFEST_FILE_NAME == "manifest.json"
    assert (core.DEFAULT_NPU_TARGET, core.DEFAULT_NPU_CACHE_KEY, core.DEFAULT_NPU_XCLBIN) == (
        "X1",
        "subconscious_v1",
        "1x4.xclbin",
    )
    names = core.__all__
    order = ["SubconsciousState", "ControlSignals", "SubconsciousDaemon", "TrainingHooks"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert names.index("TrainingHooks") < names.index("STATE_DIM") < names.index("DEFAULT_NPU_XCLBIN")
    for cls in (SubconsciousState, ControlSignals, SubconsciousDaemon, TrainingHooks):
        assert cls.__module__ == "velk._velk_core"


# ---------------------------------------------------------------- SubconsciousDaemon: behaviour


@pytest.fixture
def daemons():
    """Daemons made by a test are stopped at its end, whatever happens."""
    made = []

    def make(*args, **kwargs):
        d = SubconsciousDaemon(*args, **kwargs)
        made.append(d)
        return d

    yield make
    for d in made:
        d.stop()


def test_publishes_after_one_state(daemons):
    d = daemons(const(0.5), interval_ms=20)
    assert values(d.get_control()) == DEFAULTS
    assert (d.inference_count, d.error_count, d.pending_states) == (0, 0, 0)
    d.submit_state(SubconsciousState())
    assert wait_until(lambda: d.inference_count == 1)
    assert values(d.get_control()) == (0.5,) * 8
    assert d.error_count == 0


def test_state_is_copied_on_submit(daemons):
    seen = []
    gate = threading.Event()

    def cb(v):
        seen.append(v.copy())
        gate.wait(WAIT)
        return np.full(8, 0.5, np.float32)

    d = daemons(cb, interval_ms=10, warmup=False)
    s = SubconsciousState(epoch=10000)
    d.submit_state(s)
    assert wait_until(lambda: len(seen) == 1)
    d.submit_state(s)
    s.epoch = 20000  # after the submit: must not reach the queue
    gate.set()
    assert wait_until(lambda: d.inference_count == 2)
    assert [v[16] for v in seen] == [1.0, 1.0]
    assert seen[0].dtype == np.float32 and seen[0].shape == (32,)


@pytest.mark.parametrize(
    "index, value, want",
    [
        (0, np.nan, DEFAULTS),
        (5, np.nan, DEFAULTS),
        (7, np.inf, DEFAULTS),
        (2, np.inf, (0.5, 0.5, 10.0, 0.5, 0.5, 0.5, 0.5, 0.5)),
        (6, -3.0, (0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.0, 0.5)),
    ],
)
def test_output_decoding(daemons, index, value, want):
    out = np.full(8, 0.5, np.float32)
    out[index] = value
    calls = []

    def cb(v):
        calls.append(1)
        return np.full(8, 0.25, np.float32) if len(calls) == 1 else out.copy()

    d = daemons(cb, interval_ms=10, warmup=False)
    d.submit_state(SubconsciousState())
    assert wait_until(lambda: d.inference_count == 1)
    d.submit_state(SubconsciousState())
    assert wait_until(lambda: d.inference_count == 2)
    assert values(d.get_control()) == want
    assert d.error_count == 0


class StrRaises(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def _raise(exc):
    def cb(v):
        raise exc

    return cb


BAD_CALLBACKS = {
    "Exception": _raise(ValueError("boom")),
    "KeyboardInterrupt": _raise(KeyboardInterrupt()),
    "SystemExit": _raise(SystemExit(3)),
    "str raises": _raise(StrRaises()),
    "list": lambda v: [0.5] * 8,
    "None": lambda v: None,
    "float64": lambda v: np.full(8, 0.5),
    "2-D": lambda v: np.full((2, 4), 0.5, np.float32),
    "empty": lambda v: np.zeros(0, np.float32),
    "7 values": lambda v: np.full(7, 0.5, np.float32),
    "9 values": lambda v: np.full(9, 0.5, np.float32),
    "strided": lambda v: np.full(16, 0.5, np.float32)[::2],
    "misaligned": lambda v: np.frombuffer(b"\0" + np.full(8, 0.5, np.float32).tobytes(), np.float32, 8, 1),
    "big-endian": lambda v: np.full(8, 0.5, ">f4"),
    "not callable": 42,
}


@pytest.mark.parametrize("name", list(BAD_CALLBACKS))
def test_bad_callback_is_counted_and_changes_nothing(daemons, name):
    bad = BAD_CALLBACKS[name]
    calls = []

    def cb(v):
        calls.append(1)
        if len(calls) == 1:
            return np.full(8, 0.75, np.float32)  # the first state publishes good values
        return bad(v) if callable(bad) else bad()

    d = daemons(cb if name != "not callable" else bad, interval_ms=10, warmup=False)
    d.submit_state(SubconsciousState())
    if name != "not callable":
        assert wait_until(lambda: d.inference_count == 1)
    before = values(d.get_control())
    for k in range(1, 4):
        d.submit_state(SubconsciousState())
        assert wait_until(lambda: d.error_count >= k + (name == "not callable"))
    assert values(d.get_control()) == before
    assert d.inference_count == (0 if name == "not callable" else 1)
    assert d.stop() is True


def test_warmup_failure_is_not_counted(daemons):
    calls = []

    def cb(v):
        calls.append(v.copy())
        raise RuntimeError("not ready")

    d = daemons(cb, interval_ms=10)
    assert wait_until(lambda: len(calls) == 1)
    np.testing.assert_array_equal(calls[0], np.zeros(32, np.float32))
    time.sleep(0.03)
    assert (d.error_count, d.inference_count) == (0, 0)
    d.submit_state(SubconsciousState())
    assert wait_until(lambda: d.error_count == 1)


def test_full_queue_keeps_newest(daemons):
    gate = threading.Event()
    seen = []

    def cb(v):
        seen.append(v[16])
        gate.wait(WAIT)
        return np.full(8, 0.5, np.float32)

    d = daemons(cb, interval_ms=10, queue_size=2, warmup=False)
    d.submit_state(SubconsciousState(epoch=0))
    assert wait_until(lambda: len(seen) == 1)
    for e in range(1, 6):
        d.submit_state(SubconsciousState(epoch=e * 10000))
    assert d.pending_states == 2
    gate.set()
    assert wait_until(lambda: d.inference_count == 3)
    assert seen == [0.0, 4.0, 5.0]


def test_idle_interval_makes_no_inference(daemons):
    calls = []
    d = daemons(lambda v: calls.append(1) or np.full(8, 0.5, np.float32), interval_ms=5)
    assert wait_until(lambda: len(calls) == 1)  # the warm-up
    time.sleep(0.1)  # twenty idle intervals
    assert d.inference_count == 0 and len(calls) == 1


def test_stop_and_stopped_object():
    d = SubconsciousDaemon(const(0.5), interval_ms=3_600_000)
    time.sleep(0.02)
    t0 = time.monotonic()
    assert d.stop() is True
    assert time.monotonic() - t0 < PROMPT  # the wake-up ends the wait, not the interval (an hour)
    for call in (d.get_control, lambda: d.submit_state(SubconsciousState())):
        with pytest.raises(ValueError, match="^daemon has already stopped$"):
            call()
    with pytest.raises(TypeError, match="state"):
        d.submit_state("not a state")  # the type check comes first
    assert (d.inference_count, d.error_count, d.pending_states) == (0, 0, 0)
    assert d.stop() is True and d.stop(timeout_ms=0) is True


def test_stop_timeout_while_busy_then_stop():
    gate = threading.Event()
    entered = threading.Event()

    def cb(v):
        entered.set()
        gate.wait(WAIT)
        return np.full(8, 0.5, np.float32)

    d = SubconsciousDaemon(cb, interval_ms=10, warmup=False)
    d.submit_state(SubconsciousState())
    assert entered.wait(WAIT)
    assert d.stop(timeout_ms=0) is False
    assert d.pending_states == 0  # still live
    gate.set()
    assert d.stop(timeout_ms=2**64 - 1) is True  # saturates: waits without limit
    with pytest.raises(ValueError):
        d.get_control()


def test_stop_holds_the_object_while_waiting():
    gate = threading.Event()
    entered = threading.Event()

    def cb(v):
        entered.set()
        gate.wait(WAIT)
        return np.full(8, 0.5, np.float32)

    d = SubconsciousDaemon(cb, interval_ms=10, warmup=False)
    d.submit_state(SubconsciousState())
    assert entered.wait(WAIT)
    result = []
    t = threading.Thread(target=lambda: result.append(d.stop(timeout_ms=int(WAIT * 1000))))
    t.start()

    def stopping():
        try:
            d.get_control()
            return False
        except RuntimeError:
            return True

    # The stopping thread now waits with the interpreter lock released.
    assert wait_until(stopping)
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        d.get_control()
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        d.pending_states
    with pytest.raises(RuntimeError, match="Already borrowed"):
        d.stop()
    gate.set()
    t.join(WAIT)
    assert result == [True]


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"queue_size": 0}, ValueError, "^queue_size must be positive$"),
        ({"interval_ms": -1}, OverflowError, "interval_ms"),
        ({"queue_size": 2**64}, OverflowError, "queue_size"),
        ({"dlq_maxlen": 1.0}, TypeError, "dlq_maxlen"),
        ({"max_errors_before_escalation": "3"}, TypeError, "max_errors_before_escalation"),
        ({"warmup": 1}, TypeError, "warmup"),
    ],
)
def test_constructor_refusals(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        SubconsciousDaemon(const(0.5), **kwargs)


def test_thread_names_and_release_on_drop():
    gate = threading.Event()
    entered = threading.Event()
    returned = threading.Event()

    class Callback:
        def __call__(self, v):
            entered.set()
            gate.wait(30)
            returned.set()
            return np.full(8, 0.5, np.float32)

    cb = Callback()
    ref = weakref.ref(cb)
    d = SubconsciousDaemon(cb, interval_ms=10, warmup=False)
    del cb
    assert wait_until(lambda: "velk-subconscio" in thread_names())
    d.submit_state(SubconsciousState())
    assert entered.wait(WAIT)
    del d
    gc.collect()
    # The releasing thread does not wait: the callback is still held at the gate.
    assert not returned.is_set()
    assert "velk-python-dae" in thread_names()
    gate.set()
    assert wait_until(lambda: "velk-python-dae" not in thread_names() and "velk-subconscio" not in thread_names())
    assert wait_until(lambda: ref() is None)  # the worker's reference to the callback is released


class Held:
    """A callback whose release can be observed through a weak reference."""

    def __call__(self, v):
        return np.full(8, 0.5, np.float32)


@pytest.mark.parametrize("batch", [1, 200])
def test_every_callback_is_released_when_daemons_drop(batch):
    # 1000 daemons dropped without stop, one at a time or 200 at once: the workers let go of
    # their callbacks without the interpreter lock, far more than the interpreter's pending-call
    # queue holds at once. Every callback, and whatever it holds, must still be freed.
    refs = []
    for _ in range(1000 // batch):
        daemons = []
        for _ in range(batch):
            cb = Held()
            refs.append(weakref.ref(cb))
            daemons.append(SubconsciousDaemon(cb, interval_ms=10, warmup=True))
        del cb, daemons
    assert wait_until(lambda: all(r() is None for r in refs), timeout=60), \
        sum(r() is not None for r in refs)
    assert wait_until(lambda: not {"velk-subconscio", "velk-python-dae"} & set(thread_names()))


class Owner:
    """Holds a daemon whose callback is one of its own bound methods: a reference cycle that runs
    through the daemon's worker."""

    def __init__(self, gate=None, **kwargs):
        self.gate = gate
        self.calls = 0
        self.daemon = SubconsciousDaemon(self.controller, **kwargs)

    def controller(self, v):
        self.calls += 1
        if self.gate is not None:
            self.gate.wait(30)
        return np.zeros(8, np.float32)


def workers():
    return thread_names().count("velk-subconscio")


def collected(refs):
    gc.collect()
    return all(r() is None for r in refs)


def test_owners_in_cycles_are_collected_and_their_workers_end():
    assert wait_until(lambda: workers() == 0)
    # Each worker names itself once it runs, and a collection may already take an owner while
    # the others are made: hold them until all 50 workers are seen.
    owners = [Owner(interval_ms=5) for _ in range(50)]
    refs = [weakref.ref(o) for o in owners]
    assert wait_until(lambda: workers() == 50, timeout=30), workers()
    del owners
    assert wait_until(lambda: collected(refs), timeout=30)
    assert wait_until(lambda: workers() == 0 and "velk-python-dae" not in thread_names(), timeout=30)


def test_collection_releases_the_callback_of_a_cleared_daemon():
    # The callback object, not its owner, holds the daemon: clearing the daemon must drop it.
    class Callback:
        def __call__(self, v):
            return np.zeros(8, np.float32)

    cb = Callback()
    cb.daemon = SubconsciousDaemon(cb, interval_ms=5, warmup=False)
    cb.daemon.submit_state(SubconsciousState())
    assert wait_until(lambda: cb.daemon.inference_count == 1)
    ref = weakref.ref(cb)
    del cb
    assert ref() is not None  # only the collector can see the cycle
    assert wait_until(lambda: collected([ref]))
    assert wait_until(lambda: workers() == 0)


def test_a_callback_in_progress_keeps_its_owner():
    gate = threading.Event()
    owner = Owner(gate=gate, interval_ms=5, warmup=False)
    owner.daemon.submit_state(SubconsciousState())
    assert wait_until(lambda: owner.calls == 1)
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    owner = ref()
    assert owner is not None  # the running call refers to it
    assert owner.daemon.pending_states == 0
    del owner
    gate.set()
    assert wait_until(lambda: collected([ref]))  # after the call the cycle goes
    assert wait_until(lambda: workers() == 0)


def test_stop_still_ends_the_cycle_without_the_collector():
    owner = Owner(interval_ms=5)
    owner.daemon.submit_state(SubconsciousState())
    assert wait_until(lambda: owner.daemon.inference_count == 1)
    assert owner.daemon.stop() is True
    ref = weakref.ref(owner)
    gc.disable()
    try:
        del owner  # the stopped daemon no longer holds the bound method
        assert ref() is None
    finally:
        gc.enable()
    assert workers() == 0


RELEASE_WITHOUT_CLEANUP_THREAD = """
import os, resource, threading, time
import numpy as np
from velk._velk_core import SubconsciousDaemon, SubconsciousState

entered, finished = threading.Event(), threading.Event()

def slow(v):
    entered.set()
    time.sleep(0.3)  # then needs the interpreter lock to return
    finished.set()
    return np.full(8, 0.5, np.float32)

def vm_size():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

d = SubconsciousDaemon(slow, interval_ms=10, warmup=False)
d.submit_state(SubconsciousState())
entered.wait(20)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
# No room for another thread's stack: the cleanup thread cannot start.
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (2 << 20), hard))
try:
    t0 = time.monotonic()
    del d
    took = time.monotonic() - t0
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(finished.is_set(), took, len(os.listdir("/proc/self/task")))
"""


def test_release_without_cleanup_thread_waits_with_the_lock_released():
    # The releasing thread drops the daemon itself; the worker must be able to take the
    # interpreter lock meanwhile to finish its callback, so the wait ends with the callback, not
    # at the five-second limit.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    r = subprocess.run([sys.executable, "-c", RELEASE_WITHOUT_CLEANUP_THREAD], capture_output=True,
                       text=True, timeout=60, env=env)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    finished, took, threads = r.stdout.split()
    assert finished == "True"  # the release waited for the callback
    assert 0.1 < float(took) < 4.0
    assert threads == "1"  # worker joined, no cleanup thread


# ---------------------------------------------------------------- reliability


def test_snapshot_consistency(daemons):
    k = [0]

    def cb(v):
        k[0] += 1
        return np.full(8, 0.1 + (k[0] % 9000) * 1e-4, np.float32)

    d = daemons(cb, interval_ms=0, queue_size=8, warmup=False)
    stop = threading.Event()

    def feed():
        while not stop.is_set():
            d.submit_state(SubconsciousState())

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        assert wait_until(lambda: d.inference_count > 0)
        seen = set()
        # At least half a second, and until the snapshot has changed (a loaded machine may take
        # longer to publish another).
        least, deadline = time.monotonic() + 0.5, time.monotonic() + WAIT
        while time.monotonic() < least or len(seen) < 2 and time.monotonic() < deadline:
            c = values(d.get_control())
            assert len(set(c)) == 1, c
            seen.add(c[0])
    finally:
        stop.set()
        feeder.join()
    assert len(seen) > 1


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_load_many_threads_bounded_and_exact(daemons):
    # A million submissions from 16 threads against a queue of 16 and a slow callback.
    n_threads, per_thread, queue_size = 16, 62_500, 16
    calls = [0]

    def slow(v):
        calls[0] += 1
        time.sleep(0.0005)
        if calls[0] % 7 == 0:
            raise ValueError("every seventh fails")
        return np.full(8, 0.5, np.float32)

    d = daemons(slow, interval_ms=1, queue_size=queue_size, warmup=False, dlq_maxlen=8)
    state = SubconsciousState(r_per_band=[0.5] * 64)
    rss_before = _rss_bytes()
    over = []
    done = threading.Event()

    def sampler():
        while not done.is_set():
            p = d.pending_states
            if p > queue_size:
                over.append(p)
            time.sleep(0.0005)

    def submitter():
        for _ in range(per_thread):
            d.submit_state(state)

    watch = threading.Thread(target=sampler)
    watch.start()
    workers = [threading.Thread(target=submitter) for _ in range(n_threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    done.set()
    watch.join()
    assert over == []
    assert SANITIZED or _rss_bytes() - rss_before < 64 * 2**20
    # Every callback that ran is counted exactly once, as a success or as a failure.
    assert wait_until(lambda: d.pending_states == 0)
    assert wait_until(lambda: d.inference_count + d.error_count == calls[0])
    assert d.error_count == calls[0] // 7
    assert 0 < calls[0] <= n_threads * per_thread
    # Stop is prompt with a full queue and a callback in progress.
    for _ in range(2 * queue_size):
        d.submit_state(state)
    t0 = time.monotonic()
    assert d.stop() is True
    assert time.monotonic() - t0 < PROMPT


def test_callback_reenters_its_daemon():
    holder = {}
    log = []

    def cb(v):
        d = holder["d"]
        log.append((d.pending_states, d.inference_count, values(d.get_control())))
        if len(log) == 1:
            d.submit_state(SubconsciousState())  # submit to itself
        elif len(log) == 2:
            log.append(d.stop(timeout_ms=2**64 - 1))  # cannot finish from inside: False at once
        return np.full(8, 0.5, np.float32)

    holder["d"] = SubconsciousDaemon(cb, interval_ms=10, warmup=False)
    holder["d"].submit_state(SubconsciousState())
    assert wait_until(lambda: len(log) >= 3)
    assert log[2] is False
    assert holder["d"].stop() is True


def test_callback_drops_last_reference():
    holder = {}
    done = threading.Event()

    def cb(v):
        holder.clear()  # the daemon's last reference goes away on its own worker
        done.set()
        return np.full(8, 0.5, np.float32)

    holder["d"] = SubconsciousDaemon(cb, interval_ms=10, warmup=False)
    holder["d"].submit_state(SubconsciousState())
    assert done.wait(WAIT)
    assert wait_until(lambda: "velk-subconscio" not in thread_names())


EXIT_SCRIPTS = {
    "slow callback with pending states": """
        d = SubconsciousDaemon(slow, interval_ms=10, warmup=False, queue_size=8)
        for _ in range(8):
            d.submit_state(SubconsciousState())
        entered.wait(20)
    """,
    "a thread waiting in stop": """
        d = SubconsciousDaemon(slow, interval_ms=10, warmup=False)
        d.submit_state(SubconsciousState())
        entered.wait(20)
        threading.Thread(target=lambda: d.stop(timeout_ms=2**64 - 1), daemon=True).start()
        def stopping():
            try:
                d.get_control()
                return False
            except RuntimeError:
                return True
        deadline = time.monotonic() + 20
        while not stopping() and time.monotonic() < deadline:
            time.sleep(0.002)
    """,
    "a released daemon being cleaned up": """
        d = SubconsciousDaemon(slow, interval_ms=10, warmup=False)
        d.submit_state(SubconsciousState())
        entered.wait(20)
        del d
    """,
    "callback raising SystemExit": """
        def cb(v):
            entered.set()
            raise SystemExit(5)
        d = SubconsciousDaemon(cb, interval_ms=1, warmup=True)
        entered.wait(20)
        for _ in range(50):
            d.submit_state(SubconsciousState())
    """,
    "owners in cycles with their daemons": """
        class Owner:
            def __init__(self):
                self.daemon = SubconsciousDaemon(self.controller, interval_ms=1, warmup=False)
            def controller(self, v):
                return slow(v)
        owners = [Owner() for _ in range(10)]
        for o in owners:
            o.daemon.submit_state(SubconsciousState())
        entered.wait(20)
        del owners, o
    """,
    "a daemon thread submitting at exit": """
        d = SubconsciousDaemon(slow, interval_ms=1, warmup=False, queue_size=2)
        def spam():
            while True:
                d.submit_state(SubconsciousState())
                d.get_control()
        threading.Thread(target=spam, daemon=True).start()
        entered.wait(20)
    """,
}


@pytest.mark.parametrize("name", list(EXIT_SCRIPTS))
def test_interpreter_exit_is_orderly(name):
    prelude = """
        import threading, time
        import numpy as np
        from velk._velk_core import SubconsciousDaemon, SubconsciousState
        entered = threading.Event()
        def slow(v):
            entered.set()
            time.sleep(0.3)
            return np.full(8, 0.5, np.float32)
    """
    code = textwrap.dedent(prelude) + textwrap.dedent(EXIT_SCRIPTS[name]) + "\nprint('bye')\n"
    t0 = time.monotonic()
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "bye\n", "")
    assert time.monotonic() - t0 < 10
