"""Arguments that Python code pulls away during a call.

A call that reads one argument in place (an array's buffer, a DLPack tensor) must convert its other
arguments first: converting them runs their `__float__`, `__index__`, `__len__`, `__getitem__` or
`__dlpack__`, which may resize the array (freeing its buffer) or give it another shape. Each case
below wires such a conversion to change an array of the same call; the call must answer for the
arguments' values either as they were passed or as they are afterwards (the same call on copies of
either is the oracle), or refuse with an ordinary Exception: never a panic, never a read of freed
memory (the sanitizer build reports one).
"""
import math
import struct

import numpy as np
import pytest

import velk._velk_core as core

torch = pytest.importorskip("torch")

# Grown past any allocator's in-place growth: resizing moves the buffer and frees the old one.
GROWN = 1 << 16


def grow(a):
    a.resize(GROWN, refcheck=False)


def reshape(a):
    a.shape = (a.size,) if a.ndim > 1 else (a.size, 1)


ACTS = {"resize": grow, "reshape": reshape}


class Pull:
    """A number whose first conversion (float or index) runs `act(target)` before answering."""

    def __init__(self, value):
        self.value = value
        self.target = self.act = None

    def wire(self, target, act):
        self.target, self.act = target, act
        return self

    def _fire(self):
        if self.act is not None:
            act, self.act = self.act, None
            act(self.target)

    def __float__(self):
        self._fire()
        return float(self.value)

    def __index__(self):
        self._fire()
        return int(self.value)


class PullSeq:
    """A plain sequence whose length, when first asked, runs `act(target)`."""

    def __init__(self, items, target, act):
        self.items, self.target, self.act = list(items), target, act

    def __len__(self):
        if self.act is not None:
            act, self.act = self.act, None
            act(self.target)
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class PullDlpack:
    """A DLPack producer whose `__dlpack__` runs `act(target)` before exporting `array`."""

    def __init__(self, array, target, act):
        self.array, self.target, self.act = array, target, act

    def __dlpack__(self, **kw):
        if self.act is not None:
            act, self.act = self.act, None
            act(self.target)
        return self.array.__dlpack__(**kw)


def plain(x):
    """A copy of an argument with every puller replaced by what it stands for."""
    if isinstance(x, Pull):
        return x.value
    if isinstance(x, PullSeq):
        return [plain(i) for i in x.items]
    if isinstance(x, PullDlpack):
        return x.array.copy()
    if isinstance(x, np.ndarray):
        if x.dtype == object:
            return np.array([plain(i) for i in x.ravel()], dtype=object).reshape(x.shape)
        return x.copy()
    if isinstance(x, list):
        return [plain(i) for i in x]
    if isinstance(x, tuple):
        return tuple(plain(i) for i in x)
    return x


def comparable(r):
    """A result as nested plain values (capsules and result objects opened up)."""
    if type(r).__name__ == "PyCapsule":
        return comparable(torch.utils.dlpack.from_dlpack(r).numpy().copy())
    if isinstance(r, core.WelchTTest):
        return tuple(comparable(getattr(r, k)) for k in ("t_stat", "p_value", "cohens_d", "mean_diff"))
    if isinstance(r, np.ndarray):
        return ("array", r.dtype.str, r.shape, r.tobytes())
    if isinstance(r, (list, tuple)):
        return tuple(comparable(i) for i in r)
    if isinstance(r, float):
        return ("float", struct.pack("<d", r))  # the bits, NaN and -0.0 included
    return r


def outcome(call, args):
    try:
        return comparable(call(*args))
    except Exception as e:  # an ordinary refusal of the copies (PanicException is no Exception)
        return ("refused", type(e))


def check(call, args):
    before = plain(args)
    try:
        got = comparable(call(*args))
    except Exception:
        return  # refused, as an ordinary Exception
    after = plain(args)
    assert got in (outcome(call, before), outcome(call, after))


# ---------------------------------------------------------------- the cases
#
# Each builds (call, args) with its puller wired to `act` on an array of the same call.


def two_samples(fn, first_in_place=True):
    def build(act):
        a = np.array([1.0, 1.5, 3.0, 2.0, 0.5, 2.5])
        b = [Pull(1.0).wire(a, act), 2.0, 2.5, 4.0]
        return (fn, (a, b)) if first_in_place else (fn, (b, a))
    return build


def two_samples_by_length(act):
    a = np.array([1.0, 1.5, 3.0, 2.0])
    return core.py_welch_t_test, (a, PullSeq([1.0, 2.0, 2.5, 4.0], a, act))


def detect_by_threshold(act):
    h = np.sin(np.linspace(0.0, 9.0, 40))
    return core.detect_oscillation, (h, 20, Pull(0.01).wire(h, act))


def detect_by_window(act):
    h = np.sin(np.linspace(0.0, 9.0, 40))
    return core.detect_oscillation, (h, Pull(20).wire(h, act), 0.01)


def csr_by_value(act):
    phase = np.array([0.3, 1.1, -0.4])
    return core.csr_coupling_step, (phase, [0, 1, 2, 3], [1, 2, 0], [Pull(0.5).wire(phase, act), 1.0, 1.0])


def csr_index_arrays_by_value(which):
    def build(act):
        crow, col = np.array([0, 1, 2, 3], dtype=which[0]), np.array([1, 2, 0], dtype=which[1])
        target = crow if which[2] == "crow" else col
        return core.csr_coupling_step, (np.array([0.3, 1.1, -0.4]), crow, col, [1.0, Pull(2.0).wire(target, act), 1.0])
    return build


def csr_by_index(act):
    phase = np.array([0.3, 1.1, -0.4])
    return core.csr_coupling_step, (phase, [0, Pull(1).wire(phase, act), 2, 3], np.array([1, 2, 0]), [0.5, 1.0, 1.0])


def f32(*xs):
    return np.array(xs, dtype=np.float32)


def mean_field_rk4(act):
    phase = f32(0.1, 0.5, 1.0, 2.0)
    return core.pytorch_mean_field_rk4_step, (phase, f32(1, 1, 1, 1), f32(1, 2, 3, 4), Pull(1.0).wire(phase, act), 0.1, 0.01, 0.01)


def pac_modulation(act):
    fast = f32(1.0, 2.0, 0.5, 1.5)
    return core.pytorch_pac_modulation, (f32(0.1, 0.5, 1.0, 2.0), fast, Pull(0.3).wire(fast, act))


def hierarchical_order(act):
    phase = f32(0.1, 0.5, 1.0, 2.0)
    return core.pytorch_hierarchical_order_param, (phase, [Pull(2).wire(phase, act), 2])


def multi_rate_derivatives(act):
    amplitude = f32(1.0, 1.0, 1.0, 1.0)
    return core.pytorch_multi_rate_derivatives, (
        f32(0.1, 0.5, 1.0, 2.0), amplitude, f32(2, 6, 40, 6), [0, Pull(1).wire(amplitude, act), 2, 1], 1.0, 0.1, 0.01)


def order_parameter_series(act):
    traj = np.linspace(0.0, 3.0, 8)
    return core.order_parameter_series, (traj, Pull(4).wire(traj, act))


def sparse_energy(act):
    phase = np.array([0.1, 0.9, 2.0])
    return core.sparse_synchronization_energy, (phase, np.ones(3), [[1], [2], [0]], Pull(1.5).wire(phase, act))


def chimera_by_neighbor(act):
    phase = np.array([0.1, 0.9, 2.0, 2.2])
    return core.chimera_index, (phase, [[Pull(1).wire(phase, act)], [0], [3], [2]], 0.5)


def spectral_bins(act):
    amplitude = np.array([1.0, 0.5, 2.0, 1.5])
    return core.power_spectral_density, (amplitude, np.array([0.1, 0.2, 0.3, 0.4]), Pull(6).wire(amplitude, act))


def pac_offset(act):
    slow = np.array([0.1, 0.5, 1.0, 2.0])
    return core.PhaseAmplitudeCoupling(0.5).modulate, (slow, np.array([1.0, 2.0, 0.5, 1.5]), Pull(0.2).wire(slow, act))


def clamp_limit(act):
    values = np.array([0.5, -3.0, np.inf, 2.0])
    return core.clamp_finite_dlpack, (values, Pull(1.0).wire(values, act))


def optimizer_order(act):
    param, grad = np.array([0.5, -1.0, 2.0, 0.25]), np.array([0.1, 0.2, -0.3, 0.4])
    return core.SyncGdBridge(lr=0.1).step, (param, grad, Pull(0.7).wire(grad, act))


def phase_diffs_by_dlpack(act):
    a = np.array([0.5, -1.0, 2.0, 3.0])
    return core.safe_phase_diffs_dlpack, (a, PullDlpack(np.array([3.0, 1.0, -2.0, 0.0]), a, act))


def history_rows(act):
    history = np.empty((3, 2), dtype=object)
    history[:] = [[0, 1], [0, 1], [1, 0]]
    history[1, 0] = Pull(0).wire(history, act)
    return core.identity_switches, (history, 2)


CASES = {
    **{f"two_samples/{fn.__name__}": two_samples(fn) for fn in (
        core.y4q1_welch_t_test, core.y4q1_cohens_d, core.py_welch_t_test, core.cohens_d, core.compute_p_value)},
    "two_samples/second_in_place": two_samples(core.cohens_d, first_in_place=False),
    "two_samples/by_length": two_samples_by_length,
    "sweep/detect_oscillation_threshold": detect_by_threshold,
    "sweep/detect_oscillation_window": detect_by_window,
    "sweep/csr_phase_by_value": csr_by_value,
    "sweep/csr_int64_crow_by_value": csr_index_arrays_by_value((np.int64, np.int64, "crow")),
    "sweep/csr_uint64_col_by_value": csr_index_arrays_by_value((np.uint64, np.uint64, "col")),
    "sweep/csr_phase_by_index": csr_by_index,
    "kernels/mean_field_rk4_step": mean_field_rk4,
    "kernels/pac_modulation": pac_modulation,
    "kernels/hierarchical_order_param": hierarchical_order,
    "kernels/multi_rate_derivatives": multi_rate_derivatives,
    "metrics/order_parameter_series": order_parameter_series,
    "metrics/sparse_synchronization_energy": sparse_energy,
    "metrics/chimera_index_neighbors": chimera_by_neighbor,
    "metrics/power_spectral_density_bins": spectral_bins,
    "coupling/pac_modulate": pac_offset,
    "dlpack/clamp_finite": clamp_limit,
    "dlpack/optimizer_step": optimizer_order,
    "dlpack/safe_phase_diffs": phase_diffs_by_dlpack,
    "sequences/object_array_rows": history_rows,
}


@pytest.mark.parametrize("act", sorted(ACTS))
@pytest.mark.parametrize("case", sorted(CASES))
def test_pulled_argument_is_read_as_it_is(case, act):
    call, args = CASES[case](ACTS[act])
    check(call, args)


def test_issue_reproducers_answer():
    # The three calls as first reported: the sample calls answer for the samples as they are when
    # read (the reshaped one is refused), the others for the values as passed or a clear refusal.
    a = np.array([1.0, 1.5, 3.0, 2.0])
    with pytest.raises(TypeError, match="^argument 'group_a'"):
        core.y4q1_welch_t_test(a, [Pull(1.0).wire(a, reshape), 2.0, 2.5, 4.0])
    a = np.array([1.0, 1.5, 3.0, 2.0])
    got = core.y4q1_cohens_d(a, [Pull(1.0).wire(a, grow), 2.0, 2.5, 4.0])
    assert got == core.y4q1_cohens_d(a.copy(), [1.0, 2.0, 2.5, 4.0])
    h = np.sin(np.linspace(0.0, 9.0, 40))
    h_before = h.copy()
    got = core.detect_oscillation(h, 20, Pull(0.01).wire(h, grow))
    assert got == core.detect_oscillation(h.copy(), 20, 0.01) and h.size == GROWN
    assert core.detect_oscillation(h_before, 20, 0.01) is True and got is False  # the zeros that the resize appended
    phase = np.array([0.3, 1.1, -0.4])
    with pytest.raises(ValueError):
        core.csr_coupling_step(phase, [0, 1, 2, 3], [1, 2, 0], [Pull(0.5).wire(phase, grow), 1.0, 1.0])
    assert math.isclose(core.csr_coupling_step(phase[:3].copy(), [0, 1, 2, 3], [1, 2, 0], [0.5, 1.0, 1.0])[0],
                        0.5 * math.sin(1.1 - 0.3), rel_tol=1e-15)


# ---------------------------------------------------------------- signal handlers
#
# A long conversion asks the interrupt probe, which runs the interpreter's signal handlers; one
# that resizes the array being copied must not leave the copy reading the freed buffer: the copy
# looks at the array again after each ask and reads what is there then.


def shrink_during(call, arrays):
    """call()'s outcome with a SIGALRM handler that shrinks every array in `arrays` at its first run."""
    import signal

    state = {"armed": False, "fired": False}

    def handler(signum, frame):
        if state["armed"] and not state["fired"]:
            state["fired"] = True
            for a in arrays:
                a.resize(1000, refcheck=False)

    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    try:
        state["armed"] = True
        try:
            return comparable(call())
        except Exception as e:  # an ordinary refusal
            return ("refused", type(e))
        finally:
            state["armed"] = False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, old)


@pytest.mark.parametrize("kind", ["sequence", "state"])
def test_signal_handler_resizing_an_array_being_copied(kind):
    n = 1 << 23
    if kind == "sequence":  # a float32 array converted to float64 values
        values = np.arange(n, dtype=np.float32)
        before = values.copy()
        got = shrink_during(lambda: core.y4q1_spatial_correlation(values, 1), [values])
        after = values.copy()
        oracles = [core.y4q1_spatial_correlation(v, 1) for v in (before, after)]
    else:  # three float64 arrays copied
        arrays = [np.linspace(0.0, 1.0, n).copy() for _ in range(3)]  # arrays owning their data
        before = [a.copy() for a in arrays]
        got = shrink_during(lambda: core.OscillatorState(*arrays).phase, arrays)
        oracles = [core.OscillatorState(*[a.copy() for a in arrays]).phase, core.OscillatorState(*before).phase]
    assert got[0] == "refused" or got in [comparable(o) for o in oracles]
