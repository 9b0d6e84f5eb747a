"""Tracking evaluation: the assignment solver and MOT accumulator against SciPy and brute force,
temporal tracking metrics, and the significance statistics against SciPy and NumPy's PCG64."""
import inspect
import itertools
import math
import signal
import struct
import threading
import time

import numpy as np
import pytest
from scipy.optimize import linear_sum_assignment
from scipy import stats

import velk._velk_core as core
from pcg_oracle import pcg64

NAN = float("nan")
INF = float("inf")
rng = np.random.default_rng(2025)


# ---------------------------------------------------------------- registration and surface

def test_registration_order_and_docstrings():
    names = list(core.__all__)
    expected = ["MotSummary", "MotAccumulator", "TemporalMetrics", "BootstrapCi", "WelchTTest",
                "iou_distance_matrix", "py_compute_full_temporal_metrics", "identity_switches",
                "track_fragmentation_rate", "identity_overcount", "mostly_tracked_lost",
                "track_duration_stats", "recovery_speed", "temporal_smoothness",
                "binding_robustness_score", "py_bootstrap_ci", "py_welch_t_test", "cohens_d",
                "compute_p_value"]
    pos = [names.index(n) for n in expected]
    assert pos == sorted(pos)
    assert names.index("DEFAULT_NPU_XCLBIN") < pos[0]
    assert core.MotAccumulator.__module__ == "velk._velk_core"
    assert core.MotAccumulator.update.__doc__.splitlines()[-1] == "Record one frame of object/hypothesis distances."
    sig = inspect.signature(core.py_bootstrap_ci)
    assert [p.name for p in sig.parameters.values()] == ["values", "n_bootstrap", "alpha", "seed_counter", "seed_key"]
    assert str(inspect.signature(core.mostly_tracked_lost)) == \
        "(matches_history, n_objects, tracked_threshold=0.8, lost_threshold=0.2)"
    assert core.mostly_tracked_lost.__doc__ == "Compute mostly-tracked and mostly-lost fractions."
    assert core.iou_distance_matrix.__doc__.splitlines()[-1] == \
        "Compute an IoU distance matrix from `(x, y, width, height)` boxes."
    for cls, doc in [(core.MotSummary, "Python-facing CLEAR-MOT/IDF1 summary."),
                     (core.TemporalMetrics, "Python-facing aggregate of temporal tracking metrics."),
                     (core.BootstrapCi, "Python-facing percentile bootstrap confidence interval."),
                     (core.WelchTTest, "Python-facing Welch unequal-variance t-test result.")]:
        assert cls.__doc__ == doc
        with pytest.raises(TypeError):
            cls()


def test_result_records_are_read_only_and_not_thread_bound():
    r = core.py_welch_t_test([1.0, 2.0], [3.0, 5.0])
    with pytest.raises(AttributeError):
        r.t_stat = 1.0
    acc = core.MotAccumulator()
    out = []

    def work():
        acc.update(0, [1], [2], [[0.25]])
        out.append(acc.summary().motp)
        out.append(r.mean_diff)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert out == [0.25, -2.5]


# ---------------------------------------------------------------- assignment through the accumulator

def with_forbidden(n, m, p_forbid):
    c = rng.uniform(0.0, 1.0, (n, m))
    c[rng.uniform(size=(n, m)) < p_forbid] = NAN
    return c


def scipy_assignment(c):
    """SciPy's optimum with forbidden pairs: a cost above every finite total, pairs dropped."""
    finite = np.isfinite(c)
    if not finite.any():
        return []
    big = 2 * min(c.shape) * (np.abs(c[finite]).max() + 1) + 1
    w = np.where(finite, c, big)
    r, k = linear_sum_assignment(w)
    return [(i, j) for i, j in zip(r, k) if finite[i, j]]


@pytest.mark.parametrize("n,m,p", [(5, 5, 0.0), (6, 9, 0.3), (9, 4, 0.3), (30, 40, 0.5),
                                   (40, 25, 0.2), (60, 60, 0.7), (3, 3, 1.0)])
def test_single_frame_matches_scipy_optimum(n, m, p):
    for _ in range(5):
        c = with_forbidden(n, m, p)
        acc = core.MotAccumulator()
        acc.update(0, list(range(n)), list(range(100, 100 + m)), c.tolist())
        s = acc.summary()
        ref = scipy_assignment(c)
        assert s.num_matches == len(ref)
        assert s.num_misses == n - len(ref)
        assert s.num_false_positives == m - len(ref)
        if ref:
            total = sum(c[i, j] for i, j in ref)
            assert s.motp * s.num_matches == pytest.approx(total, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("rows", [
    [[NAN, NAN], [1e308, 0.0]],
    [[1e308, -1e308], [5e307, -1.7e308]],
    [[INF, -INF], [1e300, 1e-300]],
    [[-1.7e308, 1.7e308, NAN], [1.7e308, -1.7e308, 0.0]],
])
def test_huge_costs_terminate(rows):
    acc = core.MotAccumulator()
    acc.update(0, list(range(len(rows))), list(range(len(rows[0]))), rows)
    s = acc.summary()
    c = np.array(rows)
    ref = scipy_assignment(np.ldexp(c, -1024))
    assert s.num_matches == len(ref)
    assert s.num_misses + s.num_matches == len(rows)


def test_huge_cost_pairs_follow_the_scaled_problem():
    # [[1e308, -1e308], [5e307, -1.7e308]]: the diagonal costs 1e308 - 1.7e308 = -7e307, the
    # anti-diagonal -1e308 + 5e307 = -5e307; the diagonal is cheaper.
    acc = core.MotAccumulator()
    acc.update(0, [0, 1], [10, 11], [[1e308, -1e308], [5e307, -1.7e308]])
    s = acc.summary()
    assert s.num_matches == 2
    assert s.motp == (1e308 + -1.7e308) / 2


# ---------------------------------------------------------------- MOT accumulator

class PyAccumulator:
    """The accumulation rules over SciPy's solver."""

    def __init__(self, max_switch_time=None):
        self.mst = max_switch_time
        self.last_match, self.last_seen = {}, {}
        self.oc, self.hc, self.pc = {}, {}, {}
        self.matches = self.switches = self.misses = self.fps = 0
        self.total = 0.0

    def record(self, o, h, f, d):
        sw = o in self.last_match and self.last_match[o] != h
        if sw and self.mst is not None and o in self.last_seen and max(f - self.last_seen[o], 0) > self.mst:
            sw = False
        if sw:
            self.switches += 1
        else:
            self.matches += 1
        self.total += d
        self.last_match[o] = h

    def update(self, f, objs, hyps, dist):
        d = np.array(dist, dtype=float).reshape(len(objs), len(hyps))
        for o in set(objs):
            self.oc[o] = self.oc.get(o, 0) + 1
        for h in set(hyps):
            self.hc[h] = self.hc.get(h, 0) + 1
        for pr in {(objs[i], hyps[j]) for i in range(len(objs)) for j in range(len(hyps)) if np.isfinite(d[i, j])}:
            self.pc[pr] = self.pc.get(pr, 0) + 1
        om, hm = [False] * len(objs), [False] * len(hyps)
        for i, o in enumerate(objs):
            if o not in self.last_match:
                continue
            for j, h in enumerate(hyps):
                if hm[j] or h != self.last_match[o]:
                    continue
                if np.isfinite(d[i, j]):
                    self.record(o, h, f, d[i, j])
                    om[i] = hm[j] = True
                break
        rest = d.copy()
        for i in range(len(objs)):
            if om[i]:
                rest[i, :] = NAN
        for j in range(len(hyps)):
            if hm[j]:
                rest[:, j] = NAN
        if rest.size:
            for i, j in scipy_assignment(rest):
                self.record(objs[i], hyps[j], f, d[i, j])
                om[i] = hm[j] = True
        self.misses += om.count(False)
        self.fps += hm.count(False)
        for o in objs:
            self.last_seen[o] = f


def random_run(frames, max_id, p_present, seed):
    g = np.random.default_rng(seed)
    for f in range(frames):
        objs = [o for o in range(max_id) if g.uniform() < p_present]
        hyps = [int(h) for h in g.permutation(max_id + 3)[: g.integers(0, max_id + 2)]]
        d = g.uniform(0, 1, (len(objs), len(hyps)))
        d[g.uniform(size=d.shape) < 0.4] = NAN
        yield f, objs, hyps, d.tolist()


@pytest.mark.parametrize("mst", [None, 0, 2])
def test_accumulator_matches_python_reference(mst):
    acc, ref = core.MotAccumulator(max_switch_time=mst), PyAccumulator(mst)
    for f, objs, hyps, d in random_run(60, 8, 0.7, seed=7 + (mst or 0)):
        acc.update(f, objs, hyps, d)
        ref.update(f, objs, hyps, d)
    s = acc.summary()
    assert (s.num_matches, s.num_switches, s.num_misses, s.num_false_positives) == \
        (ref.matches, ref.switches, ref.misses, ref.fps)
    assert s.num_objects == sum(ref.oc.values())
    assert s.mota == 1 - (ref.misses + ref.switches + ref.fps) / sum(ref.oc.values())
    assert s.motp == pytest.approx(ref.total / (ref.matches + ref.switches), rel=1e-12)


def test_distance_forms_and_repeated_ids_agree():
    # A 2-D float64 array is read in one go, any other form row by row: every form gives the same
    # accumulator, also with ids repeated within a frame (each pair counted once per frame).
    g = np.random.default_rng(5)
    forms = [lambda d: d.tolist(), np.ascontiguousarray, np.asfortranarray, lambda d: d[:, ::-1][:, ::-1],
             lambda d: list(d), lambda d: tuple(map(tuple, d.tolist())), lambda d: d.astype(">f8"),
             lambda d: d.astype(object)]
    accs = [core.MotAccumulator(max_switch_time=3) for _ in forms]
    ref = PyAccumulator(3)
    for f in range(40):
        objs = [int(o) for o in g.integers(0, 6, g.integers(0, 7))]
        hyps = [int(h) for h in g.integers(10, 17, g.integers(0, 8))]
        d = np.round(g.uniform(0, 1, (len(objs), len(hyps))), 1)
        d[g.uniform(size=d.shape) < 0.3] = NAN
        for acc, form in zip(accs, forms):
            acc.update(f, objs, hyps, form(d))
        ref.update(f, objs, hyps, d.tolist())
    got = [(s.mota, s.motp, s.idf1, s.num_matches, s.num_switches, s.num_misses, s.num_false_positives,
            s.num_objects) for s in (acc.summary() for acc in accs)]
    assert all(x == got[0] for x in got)
    assert got[0][3:7] == (ref.matches, ref.switches, ref.misses, ref.fps)
    n_obj, n_pred = sum(ref.oc.values()), sum(ref.hc.values())
    assert got[0][7] == n_obj
    assert got[0][2] == pytest.approx(2 * brute_idtp(ref.pc, sorted(ref.oc), sorted(ref.hc)) / (n_obj + n_pred),
                                      rel=1e-14)


def brute_idtp(pc, objs, hyps):
    best = 0
    hyps = list(hyps)
    for k in range(min(len(objs), len(hyps)) + 1):
        for os_ in itertools.combinations(objs, k):
            for hs in itertools.permutations(hyps, k):
                best = max(best, sum(pc.get((o, h), 0) for o, h in zip(os_, hs)))
    return best


@pytest.mark.parametrize("seed", range(6))
def test_idf1_against_brute_force(seed):
    acc, ref = core.MotAccumulator(), PyAccumulator()
    g = np.random.default_rng(100 + seed)
    for f in range(8):
        objs = [o for o in range(4) if g.uniform() < 0.7]
        hyps = [h for h in range(10, 14) if g.uniform() < 0.7]
        d = g.uniform(0, 1, (len(objs), len(hyps)))
        d[g.uniform(size=d.shape) < 0.5] = NAN
        acc.update(f, objs, hyps, d.tolist())
        ref.update(f, objs, hyps, d.tolist())
    s = acc.summary()
    n_obj, n_pred = sum(ref.oc.values()), sum(ref.hc.values())
    idtp = brute_idtp(ref.pc, sorted(ref.oc), sorted(ref.hc))
    assert s.idf1 == pytest.approx(2 * idtp / (n_obj + n_pred), rel=1e-14)


def test_summary_edge_cases():
    s = core.MotAccumulator().summary()
    assert math.isnan(s.mota) and math.isnan(s.motp) and math.isnan(s.idf1)
    assert (s.num_matches, s.num_switches, s.num_misses, s.num_false_positives, s.num_objects) == (0,) * 5
    acc = core.MotAccumulator()
    acc.update(0, [], [1, 2], [])
    s = acc.summary()
    assert s.mota == -INF and math.isnan(s.motp) and s.idf1 == 0.0 and s.num_false_positives == 2
    acc = core.MotAccumulator()
    acc.update(0, [1, 2], [], [[], []])
    assert acc.summary().num_misses == 2


SHAPE = "MOT distance matrix shape mismatch: {} object id(s), {} hypothesis id(s), but "


@pytest.mark.parametrize("objs,hyps,d,tail", [
    # A matrix of another row count, or whose rows share another length: its shape (the first
    # row's length, 0 without rows).
    ([1, 2], [3], [[0.1]], "matrix is 1x1"),
    ([1], [3, 4], [[0.1]], "matrix is 1x1"),
    ([1, 2], [3], [], "matrix is 0x0"),
    ([1, 2], [3, 4], [[0.1, 0.2, 0.3]] * 2, "matrix is 2x3"),
    ([1, 2], [3, 4], np.zeros((2, 3)), "matrix is 2x3"),
    ([1, 2], [3, 4], np.zeros((3, 2), np.float32), "matrix is 3x2"),
    ([1, 2], [3, 4], np.zeros((0, 2)), "matrix is 0x0"),
    # A ragged one of the right row count: its first row of another length.
    ([1, 2], [10, 11], [[.1, .2], [.3]], "row 1 has 1 entry(ies), expected 2"),
    ([1, 2], [3], [[0.1], [0.1, 0.2]], "row 1 has 2 entry(ies), expected 1"),
    ([1, 2, 5], [3, 4], [[0.1], [0.1, 0.2], [0.3]], "row 0 has 1 entry(ies), expected 2"),
    ([1, 2], [3, 4], (np.zeros(2), np.zeros(3)), "row 1 has 3 entry(ies), expected 2"),
    # Shapes are checked before the copy's room is asked for (80 GB here).
    (list(range(10**5)), list(range(10**5)), [[]] * 10**5, "matrix is 100000x0"),
    (list(range(10**5)), list(range(10**5)), [[0.5] * 10**5] + [[]] * (10**5 - 1),
     "row 1 has 0 entry(ies), expected 100000"),
])
def test_shape_mismatch_is_value_error_and_changes_nothing(objs, hyps, d, tail):
    acc = core.MotAccumulator()
    acc.update(0, [1], [2], [[0.5]])
    before = summary_fields(acc.summary())
    with pytest.raises(ValueError) as e:
        acc.update(5, objs, hyps, d)
    assert str(e.value) == SHAPE.format(len(objs), len(hyps)) + tail
    assert summary_fields(acc.summary()) == before


@pytest.mark.parametrize("d", [
    np.zeros((1, 2), complex), np.zeros((1, 2), np.complex64), [np.zeros(2, complex)],
    np.array(0.5), [np.array(0.5), np.array(0.5)], [[0.1, 0.2j]], 0.5, "ab",
], ids=["complex", "complex64", "complex row", "0-d", "0-d rows", "complex item", "float", "str"])
def test_distance_type_errors_name_the_argument(d):
    # A complex array is refused as a complex item is (its imaginary part is never dropped), a
    # zero-dimensional one as no sequence.
    acc = core.MotAccumulator()
    with pytest.raises(TypeError, match="^argument 'distances': "):
        acc.update(0, [1], [2, 3], d)
    assert acc.summary().num_objects == 0


def summary_fields(s):
    return tuple(struct.pack("<d", getattr(s, f)) if isinstance(getattr(s, f), float) else getattr(s, f)
                 for f in ("mota", "motp", "idf1", "num_matches", "num_switches", "num_misses",
                           "num_false_positives", "num_objects"))


@pytest.mark.parametrize("mst,gap_frames,switches", [(None, [], 1), (3, [], 1), (2, [], 0),
                                                     (1, [12], 1), (None, [12], 1)])
def test_switch_time_window(mst, gap_frames, switches):
    acc = core.MotAccumulator(max_switch_time=mst)
    acc.update(10, [1], [7], [[0.1]])
    for f in gap_frames:
        acc.update(f, [1], [], [[]])
    acc.update(13, [1], [8], [[0.1]])
    s = acc.summary()
    assert s.num_switches == switches
    assert s.num_matches == 2 - switches


def test_previous_pair_kept_over_closer_hypothesis():
    acc = core.MotAccumulator()
    acc.update(0, [1], [7], [[0.4]])
    acc.update(1, [1], [8, 7], [[0.0, 0.4]])
    s = acc.summary()
    assert (s.num_matches, s.num_switches, s.num_false_positives) == (2, 0, 1)
    # A forbidden distance to the previous hypothesis lets the solver pick anew.
    acc.update(2, [1], [7, 9], [[NAN, 0.3]])
    assert acc.summary().num_switches == 1


def test_accumulator_argument_errors():
    acc = core.MotAccumulator()
    for args in [(-1, [1], [2], [[0.0]]), (0, [-1], [2], [[0.0]]), (0, [1], [2], [["x"]]), (0, "ab", [2], [[0.0]])]:
        with pytest.raises((TypeError, OverflowError)):
            acc.update(*args)
    with pytest.raises((TypeError, OverflowError)):
        core.MotAccumulator(max_switch_time=-1)
    assert acc.summary().num_objects == 0


def idf1_by_scipy(ref):
    """IDF1 from the pair counts: the largest total of a one-to-one pairing, by SciPy's solver."""
    objs, hyps = sorted(ref.oc), sorted(ref.hc)
    w = np.zeros((len(objs), len(hyps)))
    oi, hi = {o: r for r, o in enumerate(objs)}, {h: c for c, h in enumerate(hyps)}
    for (o, h), k in ref.pc.items():
        w[oi[o], hi[h]] = k
    r, c = linear_sum_assignment(w, maximize=True) if w.size else ([], [])
    idtp = int(round(w[r, c].sum())) if w.size else 0
    return 2 * idtp / (sum(ref.oc.values()) + sum(ref.hc.values()))


@pytest.mark.parametrize("seed", range(3))
def test_long_pair_rows_match_the_reference(seed):
    # A few objects paired over many frames with a few of hundreds of hypotheses each time (fresh
    # ones, old ones again, in any order), now and then with a hundred and fifty at once: each
    # object's pairs grow far past the rows looked up entry by entry, and are counted the same.
    g = np.random.default_rng(300 + seed)
    acc, ref = core.MotAccumulator(max_switch_time=4), PyAccumulator(4)
    for f in range(240):
        objs = [o for o in range(4) if g.uniform() < 0.8]
        if f % 30 == 29:
            hyps = [int(h) for h in g.permutation(500)[:150]]
        else:
            hyps = [int(h) for h in g.choice(500 if f % 2 else 60 + 2 * f, g.integers(1, 5), replace=False)]
        d = np.round(g.uniform(0, 1, (len(objs), len(hyps))), 2)
        d[g.uniform(size=d.shape) < 0.3] = NAN
        acc.update(f, objs, hyps, d if f % 3 else d.tolist())
        ref.update(f, objs, hyps, d.tolist())
    assert max(len([p for p in ref.pc if p[0] == o]) for o in range(4)) > 200
    s = acc.summary()
    assert (s.num_matches, s.num_switches, s.num_misses, s.num_false_positives) == \
        (ref.matches, ref.switches, ref.misses, ref.fps)
    assert s.num_objects == sum(ref.oc.values())
    assert s.motp == pytest.approx(ref.total / (ref.matches + ref.switches), rel=1e-12)
    assert s.idf1 == idf1_by_scipy(ref)


# Ids j·m⁻¹ mod 2⁶⁴ for the golden-ratio multiplier m: multiplied by m they are 1, 2, 3, ..., whose
# top bits are all zero, so a table whose slot is the top bits of id·m puts them all in one slot.
GOLDEN = 0x9E3779B97F4A7C15
GOLDEN_INVERSE = pow(GOLDEN, -1, 1 << 64)


def cpu_seconds(run, rounds=3):
    """The least CPU time of `rounds` runs (CPU time: a loaded machine stretches it less)."""
    best = math.inf
    for _ in range(rounds):
        start = time.process_time()
        run()
        best = min(best, time.process_time() - start)
    return best


def test_id_tables_cost_does_not_depend_on_the_ids():
    # A frame of 2^16 new ids and a second frame of the same ids, as objects and as hypotheses:
    # ids that share a slot under the golden-ratio multiply cost as much as random ones. Were the
    # table's cost quadratic in them, the colliding frames would take about 2^15 probes per id
    # against about 2 (some ten thousand times the work, seconds against milliseconds); the
    # bound leaves a factor of ten for noise and load.
    n = 1 << 16
    colliding = [(j * GOLDEN_INVERSE) % (1 << 64) for j in range(1, n + 1)]
    assert len({(i * GOLDEN) % (1 << 64) >> 47 for i in colliding}) == 1
    random_ids = [int(i) for i in np.random.default_rng(8).integers(0, 1 << 63, n, dtype=np.int64)]
    for as_objects in (True, False):
        def frames(ids):
            d = np.empty((n, 0)) if as_objects else np.empty((0, n))
            args = (ids, []) if as_objects else ([], ids)
            def run():
                acc = core.MotAccumulator()
                acc.update(0, *args, d)
                acc.update(1, *args, d)
                assert acc.summary().num_objects == (2 * n if as_objects else 0)
            return run
        assert cpu_seconds(frames(colliding)) < 10 * cpu_seconds(frames(random_ids)) + 0.05


def test_pair_rows_cost_does_not_depend_on_the_pairs():
    # One object paired with a new hypothesis every frame (a tracker that never keeps an id), or
    # with the hypotheses of a first frame one by one in reverse order: its pairs grow by one a
    # frame. They cost what as many frames of one known pair cost; merged into a sorted row each
    # time, they cost the row's length a frame (about a hundred times the work here).
    frames = 20000
    d = [[0.5]]

    def fresh():
        acc = core.MotAccumulator()
        for f in range(frames):
            acc.update(f, [1], [f], d)
        assert acc.summary().num_switches == frames - 1

    def reversed_known():
        acc = core.MotAccumulator()
        acc.update(0, [1], list(range(frames)), np.full((1, frames), NAN))
        for f in range(frames):
            acc.update(f + 1, [1], [frames - 1 - f], d)
        assert acc.summary().num_switches == frames - 1

    def same():
        acc = core.MotAccumulator()
        for f in range(frames):
            acc.update(f, [1], [7], d)
        assert acc.summary().num_matches == frames

    base = cpu_seconds(same)
    assert cpu_seconds(fresh) < 5 * base + 0.05
    assert cpu_seconds(reversed_known) < 5 * base + 0.05


# ---------------------------------------------------------------- arguments pulled away

GROWN = 1 << 16  # past any allocator's in-place growth: resizing frees the old buffer


class PullIndex:
    """An id whose first conversion runs `act()` before answering."""

    def __init__(self, value, act):
        self.value, self.act = value, act

    def __index__(self):
        if self.act is not None:
            act, self.act = self.act, None
            act()
        return self.value


class PullFloat(PullIndex):
    def __float__(self):
        return float(self.__index__())


def mot_outcome(objs, hyps, d):
    """The summary of a fresh accumulator after one update, or ("refused", type) for an ordinary
    Exception."""
    acc = core.MotAccumulator()
    try:
        acc.update(3, objs, hyps, d)
    except Exception as e:
        return ("refused", type(e))
    return summary_fields(acc.summary())


def plain(x):
    if isinstance(x, PullIndex):
        return x.value
    if isinstance(x, np.ndarray):
        return x.copy()
    if isinstance(x, list):
        return [plain(i) for i in x]
    return x


MOT_ACTS = {
    "grow": lambda a: a.resize(GROWN, refcheck=False),
    "flatten": lambda a: setattr(a, "shape", (a.size,) if a.ndim > 1 else (a.size, 1)),
    "transpose shape": lambda a: setattr(a, "shape", a.shape[::-1] if a.ndim > 1 else (1, a.size)),
    # Its values elsewhere, in the same shape.
    "move": lambda a: [a.resize(s, refcheck=False) for s in (GROWN, a.shape)],
    "overwrite": lambda a: a.fill(0.25),
}


@pytest.mark.parametrize("where", ["object id", "hypothesis id", "row item"])
@pytest.mark.parametrize("act", sorted(MOT_ACTS))
def test_distances_pulled_away_by_another_argument(where, act):
    # Converting an id (its __index__) or a distance of another row (its __float__) runs Python
    # code that resizes, reshapes, moves or rewrites the distances array (or the array that is a
    # row of them): the update answers for the arguments as they were passed or as they are
    # afterwards, or refuses with an ordinary Exception; it never reads freed memory (the
    # sanitizer build reports that) nor panics.
    objs, hyps = [1, 2], [7, 8, 9]
    if where == "row item":
        target = np.array([NAN, 0.2, 0.4])
        pulled = PullFloat(1, lambda: MOT_ACTS[act](target))
        distances = [[pulled, 0.5, NAN], target]
    else:
        distances = target = np.array([[0.1, NAN, 0.3], [NAN, 0.2, 0.4]])
        pulled = PullIndex(2 if where == "object id" else 9, lambda: MOT_ACTS[act](target))
        if where == "object id":
            objs = [1, pulled]
        else:
            hyps = [7, 8, pulled]
    before = (plain(objs), plain(hyps), plain(distances))
    acc = core.MotAccumulator()
    try:
        acc.update(3, objs, hyps, distances)
    except Exception:
        assert acc.summary().num_objects == 0
        return
    got = summary_fields(acc.summary())
    after = (plain(objs), plain(hyps), plain(distances))
    assert got in (mot_outcome(*before), mot_outcome(*after))


def test_distances_changed_by_another_row_are_checked_again():
    # Converting row 0 lengthens row 1 after both lengths were checked: the update refuses the
    # ragged matrix it was given instead of reading past a row.
    row1 = [0.3, 0.4]
    d = [[PullFloat(1, lambda: row1.append(0.5)), 0.2], row1]
    acc = core.MotAccumulator()
    with pytest.raises(ValueError, match=r"but row 1 has 3 entry\(ies\), expected 2$"):
        acc.update(0, [1, 2], [3, 4], d)
    assert acc.summary().num_objects == 0


@pytest.mark.parametrize("form", ["float64", "float32", "fortran"])
@pytest.mark.parametrize("delay", [0.001, 0.004, 0.012])
def test_distances_resized_by_a_signal_handler_during_the_update(delay, form):
    # The update reads the array in pieces (in place when C-ordered float64, else cast a band at a
    # time) while it asks the interrupt probe, which runs the signal handlers: one that resizes the
    # array (freeing its buffer) makes the update refuse the array, never read the freed buffer,
    # when it comes while the rows are read; later, the update answers for the values as passed
    # (it reads only its own copy by then).
    n = 3000
    d = np.full((n, n), NAN, dtype=np.float32 if form == "float32" else np.float64,
                order="F" if form == "fortran" else "C")
    d[np.arange(n), (np.arange(n) * 7) % n] = 0.25
    reference = mot_outcome(list(range(n)), list(range(n)), d.copy())
    ids = list(range(n))
    fired = []

    def handler(signum, frame):
        if not fired:
            fired.append(True)
            d.resize(2 * n * n, refcheck=False)

    previous = signal.signal(signal.SIGALRM, handler)
    acc = core.MotAccumulator()
    try:
        signal.setitimer(signal.ITIMER_REAL, delay, delay)
        try:
            acc.update(0, ids, ids, d)
            refused = None
        except ValueError as e:
            refused = str(e)
        except TypeError as e:  # resized before the call took it: no sequence of rows
            assert fired and str(e).startswith("argument 'distances': ")
            return
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.signal(signal.SIGALRM, previous)
    if refused is None:
        assert summary_fields(acc.summary()) == reference
    else:
        # (Resized before the call took it, it is refused as a one-dimensional array.)
        assert refused == "argument 'distances': the array was resized or reshaped while the call read it"
        assert acc.summary().num_objects == 0


# ---------------------------------------------------------------- IoU distances

def test_iou_distance_cases():
    f = core.iou_distance_matrix
    assert f([(0, 0, 2, 2)], [(0, 0, 2, 2)]) == [[0.0]]
    assert math.isnan(f([(0, 0, 1, 1)], [(1, 0, 1, 1)])[0][0])
    assert f([(0, 0, 1, 1)], [(1, 0, 1, 1)], 1.0) == [[1.0]]
    assert f([(0, 0, 1, 1)], []) == [] and f([], [(0, 0, 1, 1)]) == []
    # IoU 1/3: distance 2/3 stays when the limit equals it.
    d = f([(0, 0, 2, 1)], [(1, 0, 2, 1)], 1.0)[0][0]
    assert d == 1 - 1 / 3
    assert f([(0, 0, 2, 1)], [(1, 0, 2, 1)], d) == [[d]]
    assert f([(0, 0, 2, 1)], [(1, 0, 2, 1)], NAN) == [[d]]
    out = f([(0, 0, 2, 2), (5, 5, 1, 1)], [(1, 1, 2, 2), (0, 0, 2, 2), (9, 9, 1, 1)], 0.9)
    assert len(out) == 2 and all(len(r) == 3 for r in out)
    assert out[0][0] == 1 - 1 / 7 and out[0][1] == 0.0 and math.isnan(out[1][0])
    with pytest.raises(TypeError):
        f([(0, 0, 1)], [(0, 0, 1, 1)])
    with pytest.raises(TypeError):
        f([(0, 0, 1, "a")], [(0, 0, 1, 1)])


def test_iou_against_numpy():
    a = rng.uniform(0, 10, (7, 4))
    b = rng.uniform(0, 10, (5, 4))
    out = np.array(core.iou_distance_matrix([tuple(r) for r in a], [tuple(r) for r in b], 1.0))
    for i in range(7):
        for j in range(5):
            l, r = max(a[i, 0], b[j, 0]), min(a[i, 0] + a[i, 2], b[j, 0] + b[j, 2])
            t, bt = max(a[i, 1], b[j, 1]), min(a[i, 1] + a[i, 3], b[j, 1] + b[j, 3])
            inter = max(r - l, 0) * max(bt - t, 0)
            ao = ((a[i, 0] + a[i, 2]) - a[i, 0]) * ((a[i, 1] + a[i, 3]) - a[i, 1])
            ah = ((b[j, 0] + b[j, 2]) - b[j, 0]) * ((b[j, 1] + b[j, 3]) - b[j, 1])
            iou = 0.0 if inter == 0 else inter / (ao + ah - inter)
            assert out[i, j] == 1 - iou


# ---------------------------------------------------------------- temporal metrics

def test_full_metrics_example():
    t = core.py_compute_full_temporal_metrics([[0, 1], [0, 1], [1, 0]], 2)
    assert (t.ip, t.idsw, t.track_fragmentation_rate, t.identity_overcount) == (1.0, 2, 1.0, 1.0)
    assert (t.mean_track_duration, t.median_track_duration) == (1.5, 1.5)
    assert math.isnan(t.recovery_speed) and t.binding_robustness == 1.0 and t.temporal_smoothness == 0.0
    e = core.py_compute_full_temporal_metrics([], 3)
    assert (e.ip, e.idsw, e.track_fragmentation_rate, e.identity_overcount, e.mostly_tracked,
            e.mostly_lost, e.mean_track_duration, e.median_track_duration, e.temporal_smoothness,
            e.binding_robustness) == (0.0, 0, 1.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
    assert math.isnan(e.recovery_speed)


@pytest.mark.parametrize("fn,history,n,expected", [
    (core.identity_switches, [[3], [-1], [4]], 1, 0),
    (core.track_fragmentation_rate, [[3], [-1], [4]], 1, 2.0),
    (core.track_duration_stats, [[3], [-1], [4]], 1, (1.0, 1.0)),
    (core.identity_switches, [[0, 1, 9], [0, 1, 8]], 2, 0),
    (core.identity_overcount, [[0, 1, 9], [0, 1, 8]], 2, 2.0),
    (core.track_fragmentation_rate, [[0, 1, 9], [0, -1, 8]], 2, 1.0),
    (core.mostly_tracked_lost, [[0, 1], [0, -1], [0, -1], [0, -1], [-1, -1]], 2, (0.5, 0.5)),
    (core.track_duration_stats, [[1], [1], [2], [2], [2]], 1, (2.5, 2.5)),
    (core.track_duration_stats, [[1], [1], [1], [2], [-1], [3]], 1, (5 / 3, 1.0)),
    (core.track_fragmentation_rate, [], 4, 1.0),
    (core.identity_overcount, [[1]], 0, 1.0),
    (core.mostly_tracked_lost, [], 2, (0.0, 1.0)),
    (core.track_duration_stats, [[-1]], 1, (0.0, 0.0)),
])
def test_metric_table(fn, history, n, expected):
    assert fn(history, n) == expected


@pytest.mark.parametrize("history,thresholds,outcome", [
    ([[0]], (NAN, 0.2), "non-finite parameter `tracked_threshold`: NaN"),
    ([[0]], (0.8, NAN), "non-finite parameter `lost_threshold`: NaN"),
    ([], (NAN, NAN), "non-finite parameter `tracked_threshold`: NaN"),  # before the empty-history answer
    ([[0], [-1]], (INF, -INF), (0.0, 0.0)),
    ([[0], [-1]], (-INF, INF), (1.0, 1.0)),
])
def test_mostly_tracked_lost_thresholds(history, thresholds, outcome):
    if isinstance(outcome, str):
        with pytest.raises(ValueError) as e:
            core.mostly_tracked_lost(history, 1, *thresholds)
        assert str(e.value) == outcome
    else:
        assert core.mostly_tracked_lost(history, 1, *thresholds) == outcome


def per_object_metrics(h, n):
    """Fragmentation, mostly tracked/lost and track durations walked object by object."""
    w = min(max((len(r) for r in h), default=0), n)
    at = lambda t, i: h[t][i] if i < len(h[t]) else -1
    fragments, tracked, lost, runs = n - w, 0, n - w, []
    for i in range(w):
        starts = sum(1 for t in range(len(h)) if at(t, i) >= 0 and (t == 0 or at(t - 1, i) < 0))
        fragments += max(starts, 1)
        ratio = sum(1 for t in range(len(h)) if at(t, i) >= 0) / len(h)
        tracked += ratio >= 0.8
        lost += ratio <= 0.2
        prev, cur = -1, 0
        for t in range(len(h)):
            x = at(t, i)
            if x >= 0 and (prev < 0 or prev == x):
                cur += 1
            elif x >= 0:
                runs.append(cur)
                cur = 1
            elif cur:
                runs.append(cur)
                cur = 0
            prev = x
        if cur:
            runs.append(cur)
    runs.sort()
    c = len(runs)
    median = runs[c // 2] if c % 2 else (runs[c // 2 - 1] + runs[c // 2]) / 2
    return fragments / n, (tracked / n, lost / n), (sum(runs) / c, float(median)) if c else (0.0, 0.0)


# Widths about the number of objects whose counts a call keeps on the stack, ragged rows.
@pytest.mark.parametrize("width", [1, 31, 32, 33, 100])
def test_per_object_metrics_match_an_object_by_object_walk(width):
    g = np.random.default_rng(width)
    h = [g.integers(-1, 4, size=g.integers(width // 2, width + 1)).tolist() for _ in range(40)]
    for n in (width, width + 3):
        fragmentation, fractions, durations = per_object_metrics(h, n)
        assert core.track_fragmentation_rate(h, n) == fragmentation
        assert core.mostly_tracked_lost(h, n) == fractions
        assert core.track_duration_stats(h, n) == durations
        t = core.py_compute_full_temporal_metrics(h, n)
        assert (t.track_fragmentation_rate, (t.mostly_tracked, t.mostly_lost),
                (t.mean_track_duration, t.median_track_duration)) == (fragmentation, fractions, durations)


def test_objects_beyond_rows_in_closed_form():
    h = [[0, 1], [0, -1]]
    big = 10**18
    assert core.track_fragmentation_rate(h, big) == (2 + big - 2) / big
    assert core.mostly_tracked_lost(h, big) == (1 / big, (big - 2 + 0) / big)
    assert core.mostly_tracked_lost(h, 5, 0.0, 0.0) == (1.0, 3 / 5)
    assert core.identity_switches(h, big) == 0
    assert core.track_duration_stats(h, big) == (1.5, 1.5)
    assert core.py_compute_full_temporal_metrics(h, 2**64 - 1).ip == 3 / 4
    # The objects the full history does not reach are scored (the loops stay bounded).
    n = 2**64 - 1
    assert core.track_fragmentation_rate(h, n) == float((n - 2) + 2) / n


def test_smoothness_cases():
    assert core.temporal_smoothness([[(0.0, 0.0)], [(1.0, 0.0)]]) == 0.0
    assert core.temporal_smoothness([[(0.0, 0.0)], [(1.0, 1.0)], [(2.0, 2.0)]]) == 0.0
    assert core.temporal_smoothness([[(0.0, 0.0)], [(1.0, 0.0)], [(1.0, 1.0)]]) == math.sqrt(2)
    assert core.temporal_smoothness([[(0.0, 0.0), (5, 5)], [(1.0, 0.0)], [(1.0, 1.0), (3, 3)], [(1.0, 1.0)]]) == \
        (math.sqrt(2) + 1.0) / 2
    with pytest.raises(TypeError):
        core.temporal_smoothness([[(0.0,)]])


@pytest.mark.parametrize("history,expected", [([[-1], [-1], [5]], 3.0), ([[5], [-1], [-1]], 1.0),
                                              ([[-1], [-1], [-1]], 3.0)])
def test_recovery_cases(history, expected):
    mask = [[False], [True], [True]]
    assert core.recovery_speed(history, mask, 1) == expected
    assert core.py_compute_full_temporal_metrics(history, 1, occlusion_mask=mask).recovery_speed == expected


def test_recovery_degenerate_and_short_rows():
    assert math.isnan(core.recovery_speed([[1]], [[True], [True]], 1))
    assert math.isnan(core.recovery_speed([[1]], [[False]], 1))
    assert math.isnan(core.recovery_speed([[1]], [[False], [True]], 0))
    # Events past the history's end have delay 0.
    assert core.recovery_speed([[1]], [[True], [False], [True]], 1) == 0.0
    for fn in [lambda m: core.recovery_speed([[1, 1]], m, 2),
               lambda m: core.py_compute_full_temporal_metrics([[1, 1]], 2, occlusion_mask=m)]:
        with pytest.raises(ValueError, match=r"^occlusion_mask row 2 has 1 entries, expected at least 2$"):
            fn([[False, False], [True, True], [True]])
    assert core.recovery_speed([[1, 1]], [[False], [True, True]], 2) == 1.0


def test_binding_robustness():
    assert core.binding_robustness_score(0.5, 0.0) == 0.0
    assert core.binding_robustness_score(0.5, NAN) == 0.0
    assert core.binding_robustness_score(0.5, 0.25) == 2.0
    h = [[0, -1]]
    assert core.py_compute_full_temporal_metrics(h, 2, ip_baseline=0.0).binding_robustness == 1.0
    assert core.py_compute_full_temporal_metrics(h, 2, ip_baseline=0.25).binding_robustness == 2.0


def test_temporal_argument_errors():
    for bad in [([[0.5]], 1), ([[0]], -1), ("x", 1), ([[0]], 1.5)]:
        with pytest.raises((TypeError, OverflowError)):
            core.identity_switches(*bad)
    with pytest.raises(TypeError):
        core.recovery_speed([[0]], [[1.5]], 1)


def py_metrics(h, n):
    """Direct loops over every object, for random cross-checks."""
    T = len(h)
    m = lambda t, i: i < len(h[t]) and h[t][i] >= 0
    frag = sum(max(sum(1 for t in range(T) if m(t, i) and (t == 0 or not m(t - 1, i))), 1) for i in range(n)) / n
    tracked = sum(1 for j in range(n) if sum(m(t, j) for t in range(T)) / T >= 0.8) / n
    lost = sum(1 for j in range(n) if sum(m(t, j) for t in range(T)) / T <= 0.2) / n
    idsw = sum(1 for t in range(1, T) for i in range(min(n, len(h[t - 1]), len(h[t])))
               if h[t - 1][i] >= 0 and h[t][i] >= 0 and h[t - 1][i] != h[t][i])
    return frag, tracked, lost, idsw


def test_random_histories_against_direct_loops():
    g = np.random.default_rng(5)
    for _ in range(30):
        T, n = int(g.integers(1, 12)), int(g.integers(1, 9))
        h = [[int(x) for x in g.integers(-2, 4, int(g.integers(0, n + 3)))] for _ in range(T)]
        frag, tracked, lost, idsw = py_metrics(h, n)
        t = core.py_compute_full_temporal_metrics(h, n)
        assert (t.track_fragmentation_rate, t.mostly_tracked, t.mostly_lost, t.idsw) == (frag, tracked, lost, idsw)


# ---------------------------------------------------------------- statistics

def seq_sum(x):
    return np.cumsum(x)[-1] if len(x) else 0.0


def spec_percentile(x, p):
    s = np.sort(x)
    if len(s) == 1:
        return s[0]
    rank = p / 100 * (len(s) - 1)
    lo, hi = math.floor(rank), math.ceil(rank)
    if lo == hi:
        return s[lo]
    return (1 - (rank - lo)) * s[lo] + (rank - lo) * s[hi]


def bootstrap_reference(values, nb, alpha, counter, key):
    v = np.asarray(values, dtype=float)
    n = len(v)
    scale = float(n)
    while scale * (1 - 2.0**-53) >= n:
        scale = np.nextafter(scale, 0.0)
    raw = pcg64(counter, key).random_raw(nb * n).astype(np.uint64).reshape(nb, n)
    f = (raw >> np.uint64(11)).astype(np.float64) * 2.0**-53
    idx = np.minimum((f * scale).astype(np.int64), n - 1)
    sums = np.zeros(nb)
    for k in range(n):  # draw order
        sums = sums + v[idx[:, k]]
    means = sums / n
    mbar = seq_sum(means) / nb
    se = math.sqrt(seq_sum((means - mbar) ** 2) / nb)
    lo, hi = spec_percentile(means, alpha * 100 * 0.5), spec_percentile(means, (1 - 0.5 * alpha) * 100)
    return means, seq_sum(v) / n, lo, hi, se


@pytest.mark.parametrize("n,nb,alpha,counter,key", [(2, 50, 0.05, 0, 0), (17, 1000, 0.1, 3, 9),
                                                    (100, 300, 0.05, 2**63, 2**64 - 1), (5, 1, 0.5, 1, 1)])
def test_bootstrap_bit_exact(n, nb, alpha, counter, key):
    values = rng.normal(size=n).tolist()
    r = core.py_bootstrap_ci(values, nb, alpha, counter, key)
    means, mean, lo, hi, se = bootstrap_reference(values, nb, alpha, counter, key)
    assert (r.mean, r.ci_lower, r.ci_upper, r.ci_width, r.se) == (mean, lo, hi, hi - lo, se)
    assert r.ci_lower == pytest.approx(np.percentile(means, alpha * 50), rel=1e-12, abs=1e-15)
    assert r.ci_upper == pytest.approx(np.percentile(means, 100 - alpha * 50), rel=1e-12, abs=1e-15)


def test_bootstrap_seeds_and_single_value():
    v = [1.0, 4.0, 2.0, 8.0]
    a = core.py_bootstrap_ci(v, 200, seed_counter=5, seed_key=6)
    b = core.py_bootstrap_ci(v, 200, seed_counter=5, seed_key=6)
    assert (a.ci_lower, a.ci_upper, a.se) == (b.ci_lower, b.ci_upper, b.se)
    for other in [core.py_bootstrap_ci(v, 200, seed_counter=6, seed_key=6),
                  core.py_bootstrap_ci(v, 200, seed_counter=5, seed_key=7)]:
        assert (other.ci_lower, other.ci_upper, other.se) != (a.ci_lower, a.ci_upper, a.se)
    s = core.py_bootstrap_ci([3.0])
    assert (s.mean, s.ci_lower, s.ci_upper, s.ci_width, s.se) == (3.0, 3.0, 3.0, 0.0, 0.0)


@pytest.mark.parametrize("args,text", [
    (([], 0, 5.0), "values requires at least 1 samples, got 0"),
    (([1.0, 2.0], 0, 5.0), "n_bootstrap must be >= 1, got 0"),
    (([1.0, 2.0], 10, 0.0), "alpha must be finite and in (0, 1), got 0"),
    (([1.0, 2.0], 10, 1.0), "alpha must be finite and in (0, 1), got 1"),
    (([1.0, 2.0], 10, NAN), "alpha must be finite and in (0, 1), got NaN"),
])
def test_bootstrap_errors(args, text):
    with pytest.raises(ValueError) as e:
        core.py_bootstrap_ci(*args)
    assert str(e.value) == text


def test_bootstrap_sizes():
    with pytest.raises(MemoryError):
        core.py_bootstrap_ci([1.0, 2.0], 2**62)
    with pytest.raises(OverflowError):
        core.py_bootstrap_ci([1.0, 2.0], 2**64)
    r = core.py_bootstrap_ci([1.0, NAN, 2.0], 20)
    assert math.isnan(r.ci_lower) and math.isnan(r.ci_upper) and math.isnan(r.mean)


def welch_groups():
    g = np.random.default_rng(11)
    for na, nb in [(2, 2), (3, 7), (10, 4), (30, 50), (200, 3), (5, 5)]:
        yield g.normal(0, 1, na), g.normal(0.5, 2.5, nb)
    yield np.array([1.0, 2.0, 3.0]), np.array([50.0, 51.0, 52.5, 49.0])
    yield np.array([0.0, 1e-3]), np.array([0.0, 1e-3, 2e-3])


@pytest.mark.parametrize("a,b", list(welch_groups()))
def test_welch_against_scipy(a, b):
    r = core.py_welch_t_test(a.tolist(), b.tolist())
    ref = stats.ttest_ind(a, b, equal_var=False)
    assert r.t_stat == pytest.approx(ref.statistic, rel=1e-10)
    assert r.p_value == pytest.approx(ref.pvalue, rel=1e-10, abs=1e-14)
    assert core.compute_p_value(a.tolist(), b.tolist()) == r.p_value
    pooled = math.sqrt(((len(a) - 1) * a.var(ddof=1) + (len(b) - 1) * b.var(ddof=1)) / (len(a) + len(b) - 2))
    assert r.cohens_d == pytest.approx((a.mean() - b.mean()) / pooled, rel=1e-12)
    assert r.cohens_d == core.cohens_d(a.tolist(), b.tolist())
    assert r.mean_diff == pytest.approx(a.mean() - b.mean(), rel=1e-12, abs=1e-15)


def train_welch(a, b):
    r = core.py_welch_t_test(a, b)
    return r.t_stat, r.p_value, r.cohens_d, r.mean_diff


@pytest.mark.parametrize("welch,cohens_d", [(train_welch, core.cohens_d),
                                            (core.y4q1_welch_t_test, core.y4q1_cohens_d)])
@pytest.mark.parametrize("a,b", [([0.5, 1.0, 1.5], [0.25, 0.75, 1.0]), ([1.5, 1.75, 1.25], [-1.0, 0.5, 1.0, 1.5]),
                                 ([1.0, 1.0], [0.5, 0.5]), ([0.0, 1e-3], [0.0, 1e-3, 2e-3]),
                                 list(np.random.default_rng(5).uniform(-1.9, 1.9, (2, 9)).tolist())])
def test_statistics_free_of_the_scale(welch, cohens_d, a, b):
    """Samples times 2^k give the same effect size, t and p to the bit, and the mean difference
    times 2^k, also where squares or sums of the samples overflow (k up to 1023)."""
    t0, p0, d0, diff0 = welch(a, b)
    assert d0 == cohens_d(a, b)
    for k in (300, 520, 700, 1000, 1023):
        ak, bk = [math.ldexp(x, k) for x in a], [math.ldexp(x, k) for x in b]
        t, p, d, diff = welch(ak, bk)
        assert (t, d, cohens_d(ak, bk)) == (t0, d0, d0), k
        assert p == p0 or (math.isnan(p) and math.isnan(p0)), k
        assert diff == math.ldexp(diff0, k), k


def moments_in_order(a, b):
    """The means and sums of squared deviations with every sum taken in sample order (cumsum adds
    one sample at a time), as the statistics take them."""
    ma, mb = np.cumsum(a)[-1] / len(a), np.cumsum(b)[-1] / len(b)
    return ma, mb, np.cumsum((a - ma) * (a - ma))[-1], np.cumsum((b - mb) * (b - mb))[-1]


# Group sizes on either side of where the calls start asking the interrupt probe as they sum (a
# test's passes count about ten units a sample, Cohen's d's five, and a counter first checks at
# 2^18 units): the same sums on both sides.
@pytest.mark.parametrize("total", [2**18 // 10 - 1, 2**18 // 10 + 1, 2**18 // 5 - 1, 2**18 // 5 + 1])
def test_statistics_sum_in_order_at_every_size(total):
    g = np.random.default_rng(total)
    a, b = g.normal(0.2, 1.0, total // 3), g.normal(0.0, 1.5, total - total // 3)
    na, nb = len(a), len(b)
    ma, mb, ssa, ssb = moments_in_order(a, b)
    pooled = math.sqrt(((ssa / (na - 1)) * (na - 1) + (ssb / (nb - 1)) * (nb - 1)) / (na + nb - 2))
    d = (ma - mb) / pooled
    assert core.cohens_d(a, b) == d and core.y4q1_cohens_d(a, b) == d
    sa, sb = (ssa / (na - 1)) / na, (ssb / (nb - 1)) / nb
    r = core.py_welch_t_test(a, b)
    assert (r.t_stat, r.cohens_d, r.mean_diff) == ((ma - mb) / math.sqrt(sa + sb), d, ma - mb)
    assert core.compute_p_value(a, b) == r.p_value
    t, p, d2, diff = core.y4q1_welch_t_test(a, b)
    assert (t, d2, diff) == ((ma - mb) / math.sqrt(sa + sb), d, ma - mb)


def test_welch_cases():
    r = core.py_welch_t_test([1, 1], [2, 2])
    assert (r.t_stat, r.p_value, r.cohens_d, r.mean_diff) == (0.0, 1.0, 0.0, -1.0)
    with pytest.raises(ValueError, match=r"^group_a requires at least 2 samples, got 1$"):
        core.py_welch_t_test([1.0], [1.0, 2.0])
    with pytest.raises(ValueError, match=r"^group_b requires at least 2 samples, got 1$"):
        core.compute_p_value([1.0, 3.0], [2.0])
    assert core.cohens_d([1.0], [1.0, 2.0]) == 0.0
    assert math.isnan(core.py_welch_t_test([1.0, INF], [1.0, 2.0]).p_value)
    p_small = core.compute_p_value([0, 1, 2, 3], [5, 6, 7, 8])
    p_large = core.compute_p_value([0, 1, 2, 3], [2, 3, 4, 5])
    assert 0 <= p_small < p_large <= 1
