import inspect
import subprocess
import sys

import velk._velk_core as core


def test_version():
    assert core.__version__ == "1.0.0-rc1"
    assert core.core_version() == "1.0.0-rc1"


def test_all_starts_in_registration_order():
    assert core.__all__[:15] == [
        "core_version", "dlpack_negate", "dlpack_negate_batched", "dlpack_round_trip", "__version__",
        "OscillatorState", "StateDerivatives", "Seed", "safe_phase_diffs_dlpack", "clamp_finite_dlpack",
        "TAU", "AMPLITUDE_MIN", "AMPLITUDE_MAX", "DERIV_CLAMP", "SPARSE_EPS",
    ]
    assert len(set(core.__all__)) == len(core.__all__)
    for name in core.__all__:
        assert hasattr(core, name), name


def test_every_class_lives_in_the_module():
    classes = [getattr(core, n) for n in core.__all__ if isinstance(getattr(core, n), type)]
    assert classes
    for cls in classes:
        assert cls.__module__ == "velk._velk_core", cls


def test_docstring_and_constants():
    assert core.__doc__ == "The `velk._velk_core` extension module."
    assert core.TAU == 6.283185307179586
    assert (core.AMPLITUDE_MIN, core.AMPLITUDE_MAX, core.DERIV_CLAMP, core.SPARSE_EPS) == (1e-6, 10.0, 10000.0, 1e-8)


def test_text_signatures():
    sig = lambda f: str(inspect.signature(f))
    assert sig(core.core_version) == "()"
    assert sig(core.dlpack_negate_batched) == "(tensors)"
    assert sig(core.OscillatorState) == "(phase, amplitude, frequency, freq_band=None)"
    assert sig(core.OscillatorState.create_random) == "(n, freq_range, seed)"
    assert sig(core.Seed) == "(counter, key)"
    assert sig(core.Seed.next_f64_range) == "(self, /, lo, hi)"
    assert core.Seed.jump.__text_signature__ == "($self, delta)"
    assert core.clamp_finite_dlpack.__text_signature__ == "(values, limit=...)"


def test_arguments_by_keyword_and_conversion_errors():
    s = core.Seed(counter=1, key=2)
    assert s.next_f64_range(hi=2.0, lo=1.0) < 2.0
    import pytest

    with pytest.raises(TypeError, match="delta"):
        s.jump(delta="x")
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        s.jump(bogus=1)
    with pytest.raises(TypeError, match="missing required argument 'hi'"):
        s.next_f64_range(1.0)
    with pytest.raises(TypeError):
        s.jump(1, 2)


def test_wrong_types_name_what_to_pass():
    import numpy as np
    import pytest

    one = np.ones(3)
    cases = [
        (lambda: core.OscillatorState([0.0] * 3, one, one),
         "argument 'phase': 'list' object cannot be converted to a one-dimensional float64 NumPy array"),
        (lambda: core.OscillatorState(np.ones((3, 1)), one, one),
         "argument 'phase': 'numpy.ndarray' object cannot be converted to a one-dimensional float64 NumPy array"),
        (lambda: core.OscillatorState(one, one, one, freq_band=np.zeros(3, np.int64)),
         "argument 'freq_band': 'numpy.ndarray' object cannot be converted to a one-dimensional uint32 NumPy array"),
        (lambda: core.OscillatorState.create_random(3, [0.1, 1.0], core.Seed(0, 0)),
         "argument 'freq_range': 'list' object cannot be converted to a tuple"),
        (lambda: core.iou_distance_matrix(5, []), "argument 'objects': 'int' object cannot be converted to a sequence"),
        (lambda: core.iou_distance_matrix("abcd", []), "argument 'objects': a str is not taken as a sequence of values"),
        (lambda: core.y4q1_spatial_correlation(np.array(3.0), 2),
         "argument 'values': a zero-dimensional 'numpy.ndarray' object cannot be converted to a sequence"),
        (lambda: core.cohens_d([1.0, 2.0], np.array([1.0, 2.0])[0, ...]),
         "argument 'group_b': a zero-dimensional 'numpy.ndarray' object cannot be converted to a sequence"),
        (lambda: core.strength_of_incoherence_temporal([np.array(0.5)], 1, 0),
         "argument 'trajectory': a zero-dimensional 'numpy.ndarray' object cannot be converted to a sequence"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text


def test_complex_numbers_are_refused_where_floats_are_read():
    # A Python complex is refused by the float conversion; NumPy's complex scalars and arrays would
    # otherwise lose their imaginary parts, so they are refused alike, empty arrays included.
    import numpy as np
    import pytest

    acc = core.MotAccumulator()
    cases = [
        (lambda: core.cohens_d([1.0, 1 + 2j, 3.0], [1.0, 2.0]), "group_a", "complex"),
        (lambda: core.cohens_d([1.0, 2.0], np.array([1.0, 2 + 0j])), "group_b", "numpy.complex128"),
        (lambda: core.y4q1_welch_t_test(np.array([], np.complex64), [1.0, 2.0]), "group_a", "numpy.complex64"),
        (lambda: core.y4q1_polyfit([0.0, 1.0], [np.complex64(1), 2.0], 1), "y", "numpy.complex64"),
        (lambda: core.y4q1_spatial_correlation(np.array([1, 2, 3], np.clongdouble), 1), "values", "numpy.clongdouble"),
        (lambda: core.y4q1_spatial_correlation(np.array([1.0, 2j, 3.0], dtype=object), 1), "values", "complex"),
        (lambda: acc.update(0, [1], [2], np.array([[0.5 + 1j]])), "distances", "numpy.complex128"),
        (lambda: acc.update(0, [1], [2], [[np.complex128(0.5)]]), "distances", "numpy.complex128"),
        (lambda: core.pytorch_pac_modulation(np.array([1j, 0.5]), [1.0, 1.0], 0.3), "slow_phase", "numpy.complex128"),
        (lambda: core.csr_coupling_step(np.zeros(1, complex), [0, 1], [0], [1.0]), "phase", "numpy.complex128"),
        (lambda: core.Seed(0, 0).next_f64_range(np.complex128(1.0), 2.0), "lo", "numpy.complex128"),
        (lambda: core.Seed(0, 0).next_f64_range(1.0, np.array(2 + 0j)), "hi", "numpy.complex128"),
    ]
    for call, name, kind in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == f"argument '{name}': must be real number, not {kind}"
    assert acc.summary().num_objects == 0
    # Real NumPy scalars still convert as the interpreter converts them.
    assert core.cohens_d([np.float32(1.0), np.int8(2), 3.0], np.array([1.0, 2.5])) == core.cohens_d([1.0, 2.0, 3.0], [1.0, 2.5])


def test_import_in_fresh_interpreter_sets_up_nothing():
    code = "import threading, velk._velk_core as c; print(threading.active_count())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "1"


class _Seq:
    """A plain sequence: the conversion's generic item-by-item path."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def test_sequence_inputs_read_alike():
    import numpy as np

    values = [0.5, 2, -3.25, 7, 1e10, -0.0]
    want = core.y4q1_spatial_correlation(_Seq(values), 2)
    for given in (values, tuple(values), np.array(values), np.array(values)[::-1][::-1]):
        assert core.y4q1_spatial_correlation(given, 2) == want
    ints = [3, 1, 4, 1, 5]
    want = core.y4q1_spatial_correlation(_Seq(ints), 2)
    for dtype in (np.int32, np.int64, np.uint32, np.uint64, np.float32):
        assert core.y4q1_spatial_correlation(np.array(ints, dtype=dtype), 2) == want
    import pytest

    with pytest.raises(TypeError, match="values"):
        core.y4q1_spatial_correlation(["a"], 2)
    with pytest.raises(TypeError, match="values"):
        core.y4q1_spatial_correlation("abc", 2)
