"""The synthetic CLEVR-N generator against a plain re-implementation over NumPy's PCG64: every
value bit for bit, every perturbation branch, the draw counts and the dataset's seed layout."""
import numpy as np
import pytest

import dataset_ref
from build_modules import load_test_module
from sleef_ref import bits

hooks = load_test_module("_velk_testhooks", needs="clevr_sequence")
pytestmark = pytest.mark.skipif(hooks is None, reason="test-only module not built (VELK_BUILD_TESTS=ON)")


def assert_same(got, want):
    assert len(got["frames"]) == len(want["frames"])
    assert np.array_equal(bits(np.array(got["frames"])), bits(np.array(want["frames"])))
    assert np.array_equal(bits(np.array(got["positions"])), bits(np.array(want["positions"])))
    assert np.array_equal(bits(np.array(got["velocities"])), bits(np.array(want["velocities"])))
    assert got["visible"] == want["visible"]


CASES = [
    # (n, T, D, counter, key, perturbations)
    (4, 20, 4, 42, 0, {}),
    (3, 15, 6, 7, 3, {}),
    (5, 12, 4, 1, 0, {"occlusion_prob": 0.3}),
    (5, 12, 4, 2, 0, {"swap_rate": 0.25}),
    (2, 10, 5, 3, 0, {"swap_rate": 0.5}),  # two objects: the pair without a draw
    (6, 12, 4, 4, 0, {"reversal_count": 3}),
    (4, 10, 3, 5, 0, {"noise_std": 0.2}),
    (6, 30, 5, 2**70, 2**65, {"occlusion_prob": 0.5, "swap_rate": 0.2, "reversal_count": 4, "noise_std": 0.05}),
    (4, 40, 4, 9, 1, {"speed_min": 4.0, "speed_max": 30.0}),  # fast objects: many wall bounces
    (3, 1, 4, 11, 0, {"occlusion_prob": 0.9, "swap_rate": 3.0, "reversal_count": 2}),  # T = 1
    (3, 2, 2, 12, 0, {"reversal_count": 2, "swap_rate": 1.0}),  # D = 2, T = 2 (no reversal frame)
    (1, 6, 4, 13, 0, {"swap_rate": 1.0, "noise_std": 0.1}),  # one object: no swap draws
]


@pytest.mark.parametrize("n,t,d,counter,key,extra", CASES)
def test_sequences_match_the_reference_bit_for_bit(n, t, d, counter, key, extra):
    got = hooks.clevr_sequence(n, t, d, counter, key, **extra)
    want = dataset_ref.generate(n, t, d, counter, key, **extra)
    assert_same(got, want)
    assert got["counter"] == counter + want["draws"]
    assert got["object_ids"] == list(range(n))
    assert got["shape"] == (n, t, d)
    pos = np.array(got["positions"])
    assert pos.min() >= 0.0 and pos.max() <= 10.0
    assert all(len(f) == n * d for f in got["frames"])
    assert all(got["visible"][0])


def test_plain_configuration_draws_two_per_object_and_entry():
    for n, t, d in [(4, 20, 4), (3, 5, 2), (1, 1, 7)]:
        got = hooks.clevr_sequence(n, t, d, 100, 0)
        assert got["counter"] == 100 + 2 * n * d


def test_edges_of_short_and_narrow_sequences():
    one = hooks.clevr_sequence(3, 1, 4, 0, 0, occlusion_prob=0.99, swap_rate=5.0, reversal_count=3)
    want = dataset_ref.generate(3, 1, 4, 0, 0)
    # T = 1: one frame, nothing moves, occlusion of frame 0 is undone, no swap or reversal frame.
    assert len(one["frames"]) == 1 and all(one["visible"][0])
    assert one["frames"] == want["frames"]
    narrow = hooks.clevr_sequence(4, 5, 2, 0, 0)
    for t, f in enumerate(narrow["frames"]):
        assert f == [c for p in narrow["positions"][t] for c in p]


def test_frame_zero_is_never_perturbed():
    clean = hooks.clevr_sequence(5, 8, 4, 21, 0)
    for extra in ({"occlusion_prob": 0.8}, {"swap_rate": 1.0}, {"reversal_count": 5}):
        got = hooks.clevr_sequence(5, 8, 4, 21, 0, **extra)
        assert got["frames"][0] == clean["frames"][0]
        assert got["velocities"][0] == clean["velocities"][0]


def test_hidden_objects_are_zero_rows():
    got = hooks.clevr_sequence(4, 10, 3, 8, 0, occlusion_prob=0.5)
    hidden = 0
    for t, f in enumerate(got["frames"]):
        for i in range(4):
            row = f[i * 3:(i + 1) * 3]
            if not got["visible"][t][i]:
                hidden += 1
                assert row == [0.0, 0.0, 0.0]
            else:
                assert row[:2] == list(got["positions"][t][i])
    assert hidden > 0


def test_swaps_exchange_appearance_and_keep_coordinates():
    clean = hooks.clevr_sequence(3, 12, 5, 30, 0)
    got = hooks.clevr_sequence(3, 12, 5, 30, 0, swap_rate=0.3)
    changed = 0
    for fc, fg in zip(clean["frames"], got["frames"]):
        rows_c = [fc[i * 5:(i + 1) * 5] for i in range(3)]
        rows_g = [fg[i * 5:(i + 1) * 5] for i in range(3)]
        assert [r[:2] for r in rows_c] == [r[:2] for r in rows_g]
        assert sorted(r[2:] for r in rows_c) == sorted(r[2:] for r in rows_g)
        changed += rows_c != rows_g
    assert changed >= 1


def test_dataset_seeds_and_the_shifted_stream():
    seqs = hooks.clevr_dataset(4, 3, 6, 4, 2**64 - 2)  # the counters cross 2^64
    for i, s in enumerate(seqs):
        assert_same(s, dataset_ref.generate(3, 6, 4, 2**64 - 2 + i))
    for i in range(3):
        direct = hooks.clevr_sequence(3, 6, 4, 2**64 - 2 + i, 0)
        direct.pop("counter")
        assert seqs[i] == direct
        # Sequence i + 1 reads the stream one draw later: its x0 is sequence i's y0.
        assert seqs[i + 1]["positions"][0][0][0] == seqs[i]["positions"][0][0][1]
    assert hooks.clevr_dataset(0, 3, 6, 4, 0) == []


def test_repeatable():
    a = hooks.clevr_sequence(5, 9, 4, 77, 5, occlusion_prob=0.2, swap_rate=0.3, reversal_count=1, noise_std=0.1)
    b = hooks.clevr_sequence(5, 9, 4, 77, 5, occlusion_prob=0.2, swap_rate=0.3, reversal_count=1, noise_std=0.1)
    assert a == b


@pytest.mark.parametrize("args,text", [
    ((0, 5, 4), "n_objects requires at least one oscillator, got 0"),
    ((3, 0, 4), "n_frames requires at least one oscillator, got 0"),
    ((3, 5, 1), "det_dim must be >= 1, got 1"),
    ((0, 0, 0), "n_objects requires at least one oscillator, got 0"),
])
def test_configuration_refusals(args, text):
    with pytest.raises(ValueError) as e:
        hooks.clevr_sequence(*args, 0, 0)
    assert str(e.value) == text


@pytest.mark.parametrize("extra", [
    {"speed_min": 2.0, "speed_max": 2.0},
    {"speed_min": float("nan")},
    {"speed_max": float("inf")},
    {"occlusion_prob": 1.5},
    {"noise_std": -1.0},
    {"swap_rate": float("inf")},
])
def test_configurations_outside_the_data_model_are_refused(extra):
    with pytest.raises(ValueError):
        hooks.clevr_sequence(3, 5, 4, 0, 0, **extra)
