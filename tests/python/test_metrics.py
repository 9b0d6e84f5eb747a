import inspect
import math
import threading

import mpmath
import numpy as np
import pytest

import velk._velk_core as core

NAMES = [
    "kuramoto_order_parameter", "kuramoto_order_parameter_complex", "inter_frame_phase_correlation",
    "order_parameter_series", "mean_phase_coherence", "phase_coherence_matrix",
    "sparse_mean_phase_coherence", "power_spectral_density", "extract_concept_probabilities",
    "synchronization_energy", "sparse_synchronization_energy", "local_order_parameter",
    "bimodality_index", "strength_of_incoherence", "discontinuity_measure", "chimera_index",
    "strength_of_incoherence_temporal", "bimodality_chimera_threshold", "default_chimera_threshold",
    "metastability", "build_phase_knn",
]

rng = np.random.default_rng(12345)


def phases(n, scale=2 * math.pi):
    return rng.uniform(-scale / 2, scale / 2, n)


def ring(n, half):
    return [[(i + d) % n for d in range(-half, half + 1) if d != 0] for i in range(n)]


def test_registered_in_order():
    names = list(core.__all__)
    start = names.index(NAMES[0])
    assert names[start:start + len(NAMES)] == NAMES
    assert str(inspect.signature(core.power_spectral_density)) == "(amplitude, phase, n_freq_bins=None)"
    assert str(inspect.signature(core.synchronization_energy)) == "(phase, amplitude, coupling_matrix=None)"
    assert str(inspect.signature(core.default_chimera_threshold)) == "()"


# ---------------------------------------------------------------- argument conventions

P = np.linspace(0.0, 1.0, 6)
CALLS = {
    "kuramoto_order_parameter": lambda x: core.kuramoto_order_parameter(x),
    "inter_frame_phase_correlation": lambda x: core.inter_frame_phase_correlation(P, x),
    "order_parameter_series": lambda x: core.order_parameter_series(x, 2),
    "phase_coherence_matrix": lambda x: core.phase_coherence_matrix(x),
    "synchronization_energy": lambda x: core.synchronization_energy(P, P, x),
    "power_spectral_density": lambda x: core.power_spectral_density(P, x),
    "extract_concept_probabilities": lambda x: core.extract_concept_probabilities(P, P, P, x),
    "bimodality_index": lambda x: core.bimodality_index(x),
    "sparse_mean_phase_coherence": lambda x: core.sparse_mean_phase_coherence(x, ring(6, 1)),
}
ARG = {
    "kuramoto_order_parameter": "phase", "inter_frame_phase_correlation": "phase_t_prev",
    "order_parameter_series": "trajectory", "phase_coherence_matrix": "phase",
    "synchronization_energy": "coupling_matrix", "power_spectral_density": "phase",
    "extract_concept_probabilities": "concept_bandwidths", "bimodality_index": "values",
    "sparse_mean_phase_coherence": "phase",
}


@pytest.mark.parametrize("fn", sorted(CALLS))
def test_array_arguments(fn):
    call = CALLS[fn]
    strided = np.linspace(0.0, 1.0, 12)[::2]
    with pytest.raises(ValueError, match=f"^{ARG[fn]} must be contiguous$"):
        call(strided)
    for bad in ([0.1] * 6, np.arange(6), np.zeros((2, 3)), np.zeros(6, np.float32)):
        with pytest.raises(TypeError, match=ARG[fn]):
            call(bad)


def test_empty_strided_view_reaches_metric():
    empty = np.zeros(4)[::2][:0]
    with pytest.raises(ValueError, match="^metric `kuramoto_order_parameter_complex` requires a non-empty input$"):
        core.kuramoto_order_parameter(empty)


def test_conversion_before_contiguity_and_keywords():
    strided = np.zeros(8)[::2]
    # The count is converted before the array's contiguity is tested.
    with pytest.raises(OverflowError, match="n"):
        core.order_parameter_series(strided, -1)
    with pytest.raises(TypeError, match="neighbors"):
        core.sparse_mean_phase_coherence(strided, 5)
    # A non-contiguous first array is reported before a non-contiguous later one.
    with pytest.raises(ValueError, match="^amplitude must be contiguous$"):
        core.power_spectral_density(strided, strided)
    th = phases(10)
    assert core.order_parameter_series(n=5, trajectory=th).shape == (2,)
    assert core.strength_of_incoherence(window_size=3, phase=th) == core.strength_of_incoherence(th, 3)
    with pytest.raises(TypeError):
        core.kuramoto_order_parameter(th, 1)
    with pytest.raises(TypeError):
        core.kuramoto_order_parameter(theta=th)


def test_inputs_untouched_and_results_owned():
    th = phases(50)
    keep = th.copy()
    m = core.phase_coherence_matrix(th)
    s = core.order_parameter_series(th, 10)
    p = core.power_spectral_density(th, th)
    np.testing.assert_array_equal(th, keep)
    for out in (m, s, p):
        assert out.flags.owndata and out.dtype == np.float64 and out.ndim == 1
        assert not np.shares_memory(out, th)


# ---------------------------------------------------------------- error texts

def err(name, tail):
    return f"^metric `{name}` {tail}$".replace("(", r"\(").replace(")", r"\)")


NAN, INF = float("nan"), float("inf")
A = np.array
ERRORS = [
    (lambda: core.kuramoto_order_parameter(A([0.1, 0.2, NAN])),
     err("kuramoto_order_parameter_complex", "encountered non-finite value at index 2: NaN")),
    (lambda: core.kuramoto_order_parameter_complex(A([])), err("kuramoto_order_parameter_complex", "requires a non-empty input")),
    (lambda: core.inter_frame_phase_correlation(A([0.1, 0.2]), A([0.1])),
     err("inter_frame_phase_correlation", "length mismatch: 1 != 2")),
    (lambda: core.order_parameter_series(np.zeros(10), 3),
     err("order_parameter_series", "trajectory length 10 is not a multiple of n = 3")),
    (lambda: core.order_parameter_series(np.zeros(10), 0), err("order_parameter_series", "requires a non-empty input")),
    (lambda: core.metastability(A([0.0, INF]), 1),
     err("order_parameter_series", "encountered non-finite value at index 1: inf")),
    (lambda: core.mean_phase_coherence(A([])), err("mean_phase_coherence", "requires at least 2 oscillators, got 0")),
    (lambda: core.phase_coherence_matrix(A([])), err("phase_coherence_matrix", "requires a non-empty input")),
    (lambda: core.sparse_mean_phase_coherence(A([0.1, 0.2, 0.3]), [[0, 1, 2]] * 3),
     err("sparse_mean_phase_coherence", "invalid neighbour count k = 3 for n = 3")),
    (lambda: core.sparse_mean_phase_coherence(A([0.1, 0.2, 0.3]), [[1], [0, 2], [1]]),
     err("sparse_mean_phase_coherence", "neighbour row 1 has 2 entries, expected 1")),
    (lambda: core.sparse_mean_phase_coherence(A([0.1]), [[0]]),
     err("sparse_mean_phase_coherence", "requires at least 2 oscillators, got 1")),
    (lambda: core.synchronization_energy(np.zeros(4), np.ones(3)), err("synchronization_energy", "length mismatch: 3 != 4")),
    (lambda: core.synchronization_energy(np.zeros(4), np.ones(4), np.ones(15)),
     err("synchronization_energy", "length mismatch: 15 != 16")),
    # The first non-finite weight is named, wherever it lies and even where its phase's sine is 0.
    (lambda: core.synchronization_energy(np.zeros(3), np.ones(3), A([0, 1, 2, 3, NAN, 5, INF, 7, 8])),
     err("synchronization_energy", "encountered non-finite value at index 4: NaN")),
    (lambda: core.synchronization_energy(np.zeros(3), np.ones(3), A([0, 1, 2, 3, 4, 5, 6, 7, -INF])),
     err("synchronization_energy", "encountered non-finite value at index 8: -inf")),
    (lambda: core.sparse_synchronization_energy(np.zeros(3), np.ones(3), [[1], [2], [0]], INF),
     err("sparse_synchronization_energy", "encountered non-finite value at index 0: inf")),
    (lambda: core.sparse_synchronization_energy(np.zeros(3), np.ones(3), [[], [1, 2], []], 1.0),
     err("sparse_synchronization_energy", "neighbour row 1 has 2 entries, expected 0")),
    (lambda: core.build_phase_knn(np.zeros(3), 0), err("build_phase_knn", "invalid neighbour count k = 0 for n = 3")),
    (lambda: core.build_phase_knn(np.zeros(3), 3), err("build_phase_knn", "invalid neighbour count k = 3 for n = 3")),
    (lambda: core.build_phase_knn(A([0.0, 1.0, NAN, 2.0]), 2), err("build_phase_knn", "encountered non-finite value at index 2: NaN")),
    (lambda: core.build_phase_knn(A([]), 1), err("build_phase_knn", "requires a non-empty input")),
    (lambda: core.local_order_parameter(A([0.5]), [[0]]), err("local_order_parameter", "invalid neighbour count k = 1 for n = 1")),
    (lambda: core.local_order_parameter(A([0.1, 0.2]), [[1], [2]]),
     err("local_order_parameter", "neighbour index 2 out of range for n = 2")),
    (lambda: core.chimera_index(A([0.1, 0.2]), [[1], [0]], NAN), err("chimera_index", "invalid parameter `threshold` = NaN")),
    (lambda: core.chimera_index(A([]), [], 0.5), err("local_order_parameter", "requires a non-empty input")),
    (lambda: core.strength_of_incoherence(A([0.1, 0.2, 0.3]), 0), err("strength_of_incoherence", "invalid window size 0")),
    (lambda: core.strength_of_incoherence_temporal([[0.1, 0.2, 0.3], [0.1, 0.2]], 2, 0),
     err("strength_of_incoherence_temporal", "length mismatch: 2 != 3")),
    (lambda: core.strength_of_incoherence_temporal([[0.1], [0.1, 0.2, 0.3], [0.3, NAN, 0.1]], 2, 1),
     err("strength_of_incoherence", "encountered non-finite value at index 1: NaN")),
    (lambda: core.discontinuity_measure(A([0.1]), INF), err("discontinuity_measure", "invalid parameter `threshold_ratio` = inf")),
    (lambda: core.bimodality_index(A([1.0, NAN])), err("bimodality_index", "encountered non-finite value at index 1: NaN")),
    (lambda: core.power_spectral_density(A([]), A([])), err("power_spectral_density", "requires a non-empty input")),
    (lambda: core.power_spectral_density(A([1.0]), A([0.1]), 0), err("power_spectral_density", "invalid parameter `n_freq_bins` = 0")),
    (lambda: core.power_spectral_density(A([1.0, 2.0]), A([0.1])), err("power_spectral_density", "length mismatch: 1 != 2")),
    (lambda: core.extract_concept_probabilities(A([]), A([]), A([1.0, 2, 3]), A([1.0, 1])),
     err("extract_concept_probabilities", "length mismatch: 2 != 3")),
    (lambda: core.extract_concept_probabilities(A([1.0]), A([0.0]), A([1.0]), A([-0.5])),
     err("extract_concept_probabilities", "invalid parameter `concept_bandwidths` = -0.5")),
    (lambda: core.extract_concept_probabilities(A([]), A([]), A([]), A([])), err("power_spectral_density", "requires a non-empty input")),
]


@pytest.mark.parametrize("call,pattern", ERRORS)
def test_error_texts(call, pattern):
    with pytest.raises(ValueError, match=pattern):
        call()


def test_oversized_requests_raise():
    one = np.ones(1)
    for bins in (2**62, 2**64 - 1):
        with pytest.raises((MemoryError, ValueError)):
            core.power_spectral_density(one, one, bins)
        with pytest.raises((MemoryError, ValueError)):
            core.extract_concept_probabilities(one, one, one, one, bins)
    with pytest.raises(OverflowError):
        core.power_spectral_density(one, one, 2**64)
    # An N·N matrix far beyond memory is refused before anything is computed.
    with pytest.raises(MemoryError):
        core.phase_coherence_matrix(np.zeros(300_000))


# ---------------------------------------------------------------- NumPy oracles

@pytest.mark.parametrize("n", [1, 7, 100, 1000])
def test_order_parameters_match_numpy(n):
    th = phases(n, 40.0)
    z = np.mean(np.exp(1j * th))
    assert core.kuramoto_order_parameter(th) == pytest.approx(min(abs(z), 1.0), abs=1e-14)
    re, im = core.kuramoto_order_parameter_complex(th)
    assert (re, im) == pytest.approx((z.real, z.imag), abs=1e-14)
    prev = phases(n)
    want = min(abs(np.mean(np.exp(1j * (th - prev)))), 1.0)
    assert core.inter_frame_phase_correlation(th, prev) == pytest.approx(want, abs=1e-14)


def test_order_parameter_limits():
    for p in (0.1, 1.3, 2.9, 5.5, -7.0):
        r = core.kuramoto_order_parameter(np.full(33, p))
        assert r <= 1.0 and r == pytest.approx(1.0, abs=1e-15)
    assert core.kuramoto_order_parameter(np.array([0.0, math.pi])) == pytest.approx(0.0, abs=1e-15)
    assert core.kuramoto_order_parameter_complex(np.array([0.0])) == (1.0, 0.0)


def test_series_and_metastability_match_numpy():
    traj = phases(7 * 30).reshape(7, 30)
    want = np.minimum(np.abs(np.mean(np.exp(1j * traj), axis=1)), 1.0)
    got = core.order_parameter_series(traj.ravel(), 30)
    np.testing.assert_allclose(got, want, atol=1e-14, rtol=0)
    assert core.metastability(traj.ravel(), 30) == pytest.approx(np.std(got), abs=1e-15)
    assert core.metastability(traj[0], 30) == 0.0


EPS = np.finfo(float).eps


def mp_cos_diff(x, y):
    """cos(x - y) of two doubles with the difference taken exactly (mpmath, 40 digits)."""
    return float(mpmath.cos(mpmath.mpf(x) - mpmath.mpf(y)))


@pytest.mark.parametrize("n", [2, 5, 130, 400])
def test_coherence_matches_mpmath(n):
    th = phases(n, 30.0)
    if n > 2:
        th[1] = th[0]  # equal phases off the diagonal
    m = core.phase_coherence_matrix(th)
    assert m.shape == (n * n,)
    assert np.all(m[:: n + 1] == 1.0)
    m2 = m.reshape(n, n)
    np.testing.assert_array_equal(m2, m2.T)
    assert np.all(np.abs(m) <= 1.0)
    # Entries within 4 eps of the exact cos(θi - θj); the plain form's rounded difference alone
    # may be off by |θi - θj|·eps/2, up to 30·eps here.
    pick = np.random.default_rng(n).integers(0, n, (min(n * n, 3000), 2))
    with mpmath.workdps(40):
        for i, j in pick:
            want = 1.0 if i == j else mp_cos_diff(th[i], th[j])
            assert abs(m2[i, j] - want) <= 4 * EPS, (i, j)
        # The mean over pairs within the pair loop's bound (pairs·eps·Σ|cos|, over the pair count).
        terms = [mpmath.cos(mpmath.mpf(th[i]) - mpmath.mpf(th[j])) for i in range(min(n, 130)) for j in range(i + 1, min(n, 130))]
    sub = th[: min(n, 130)]
    pairs = len(terms)
    want = float(mpmath.fsum(terms) / pairs)
    bound = pairs * EPS * float(mpmath.fsum(abs(t) for t in terms)) / pairs
    assert abs(core.mean_phase_coherence(sub) - want) <= bound
    c = np.cos(sub[:, None] - sub[None, :])
    assert core.mean_phase_coherence(sub) == pytest.approx(c[np.triu_indices(len(sub), 1)].mean(), abs=1e-12)


def test_mean_phase_coherence_extremes():
    assert core.mean_phase_coherence(np.array([1.0, 1.0])) == 1.0
    assert core.mean_phase_coherence(np.array([0.0, math.pi])) == -1.0


def local_numpy(th, table, relative):
    out = []
    for i, row in enumerate(table):
        if relative:
            d = th[row] - th[i]
            d = np.arctan2(np.sin(d), np.cos(d))
            z = np.mean(np.exp(1j * d))
        else:
            z = np.mean(np.exp(1j * th[row]))
        out.append(abs(z))
    return np.array(out)


def test_sparse_coherence_and_local_order_match_numpy():
    n = 300
    th = phases(n, 20.0)
    table = ring(n, 3)
    table[5] = [5, 5, 7, 7, 0, 299]  # own index and repeats count
    want = min(local_numpy(th, table, True).mean(), 1.0)
    assert core.sparse_mean_phase_coherence(th, table) == pytest.approx(want, abs=1e-13)
    np.testing.assert_allclose(core.local_order_parameter(th, table),
                               np.minimum(local_numpy(th, table, False), 1.0), atol=1e-14, rtol=0)
    # Tables may be tuples or NumPy integer arrays.
    as_arrays = [np.array(r, dtype=np.uint64) for r in table]
    assert core.sparse_mean_phase_coherence(th, tuple(as_arrays)) == core.sparse_mean_phase_coherence(th, table)


def test_pooled_coherence_is_deterministic():
    n = 40000
    th = phases(n, 50.0)
    table = core.build_phase_knn(th, 6)
    ref = core.sparse_mean_phase_coherence(th, table)
    ref_mean = core.mean_phase_coherence(th[:3000])
    results = []

    def work():
        results.append((core.sparse_mean_phase_coherence(th, table), core.mean_phase_coherence(th[:3000])))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == (ref, ref_mean) for r in results)


def test_energies_match_numpy():
    n = 60
    th, a = phases(n), rng.uniform(0.1, 2.0, n)
    w = rng.normal(size=(n, n))
    w[rng.random((n, n)) < 0.3] = 0.0
    c = np.cos(th[:, None] - th[None, :])
    pair = a[:, None] * a[None, :] * c
    assert core.synchronization_energy(th, a, w.ravel()) == pytest.approx(-(w * pair).sum(), rel=1e-12)
    mf = -(pair.sum() - np.trace(pair)) / n
    assert core.synchronization_energy(th, a) == pytest.approx(mf, rel=1e-12)
    assert core.synchronization_energy(th, a, None) == core.synchronization_energy(th, a)
    assert core.synchronization_energy(np.zeros(4), np.ones(4)) == pytest.approx(-3.0, abs=1e-15)
    with pytest.raises(TypeError, match="coupling_matrix"):
        core.synchronization_energy(np.zeros(4), np.ones(4), np.ones((4, 4)))

    table = ring(n, 2)
    e = 0.0
    for i, row in enumerate(table):
        d = th[i] - th[row]
        e -= np.sum(a[row] * a[i] * (1.5 / 4) * np.cos(np.arctan2(np.sin(d), np.cos(d))))
    assert core.sparse_synchronization_energy(th, a, table, 1.5) == pytest.approx(e, rel=1e-12)
    assert core.sparse_synchronization_energy(th, a, [[]] * n, 1.5) == 0.0


def test_build_phase_knn():
    out = core.build_phase_knn(np.array([0.5, 0.1, 0.3]), 2)
    assert [r.tolist() for r in out] == [[2, 1], [0, 2], [1, 0]]
    assert all(r.dtype == np.uint64 for r in out)
    th = phases(50)
    out = core.build_phase_knn(th, 5)
    assert len(out) == 50 and all(len(r) == 5 for r in out)
    order = np.argsort(th, kind="stable")
    rank = np.empty(50, int)
    rank[order] = np.arange(50)
    for i, r in enumerate(out):
        assert r.tolist() == [order[(rank[i] + d) % 50] for d in (-1, -2, 1, 2, 3)]


# ---------------------------------------------------------------- chimera metrics

def test_chimera_index_and_local_order():
    th = np.array([0.0, 0.0, math.pi, math.pi])
    table = [[0, 1], [1, 0], [1, 2], [3, 0]]
    ell = core.local_order_parameter(th, table)
    assert ell[0] == 1.0 and ell[2] == pytest.approx(0.0, abs=1e-15)
    assert core.chimera_index(th, table, 0.5) == 0.5
    assert core.chimera_index(th, table, 1.5) == 1.0
    assert core.chimera_index(th, table, 0.0) == 0.0
    assert core.chimera_index(th, table, core.default_chimera_threshold()) == 0.5
    assert core.default_chimera_threshold() == 0.5
    assert core.bimodality_chimera_threshold() == 5 / 9


def si_numpy(th, w):
    n = len(th)
    d = np.mod(th - np.roll(th, -1) + np.pi, 2 * np.pi) - np.pi
    dm = np.mean(np.abs(d))
    if n < 3 or dm < 1e-12:
        return 0.0
    m = min(n, w)
    s = np.concatenate([d[n - m:], d, d[:m]])
    if len(s) < w:
        return 0.0
    nw = min(n, len(s) - w + 1)
    mu = np.array([s[p:p + w].sum() / w for p in range(nw)])
    return float(np.clip(1 - np.mean(np.abs(mu)) / dm, 0, 1))


@pytest.mark.parametrize("n,w", [(3, 1), (10, 3), (25, 7), (12, 12), (12, 30), (5, 16)])
def test_strength_of_incoherence_matches_numpy(n, w):
    th = phases(n)
    assert core.strength_of_incoherence(th, w) == pytest.approx(si_numpy(th, w), abs=1e-12)


def si_in_order(th, w):
    """The strength of incoherence with every sum taken term by term in index order, as the
    definition states it (so the same bits as the module's)."""
    n = len(th)
    d = []
    for i in range(n):
        r = math.fmod((th[i] - th[(i + 1) % n]) + math.pi, 2 * math.pi)
        d.append((r + 2 * math.pi if r < 0 else r) - math.pi)
    dsum = 0.0
    for x in d:
        dsum += abs(x)
    dm = dsum / n
    if n < 3 or dm < 1e-12:
        return 0.0
    m = min(n, w)
    s = d[n - m:] + d + d[:m]
    if len(s) < w:
        return 0.0
    nw = min(n, len(s) - w + 1)
    a = 0.0
    for p in range(nw):
        total = 0.0
        for x in s[p:p + w]:
            total += x
        a += abs(total / w)
    return min(max(1.0 - (a / nw) / dm, 0.0), 1.0)


# Window counts below, at and past a multiple of eight, windows that wrap around the ring, and
# windows longer than it.
@pytest.mark.parametrize("n,w", [(3, 1), (7, 2), (8, 3), (9, 4), (17, 5), (64, 32), (100, 1), (100, 99),
                                 (33, 40), (20, 59), (20, 60), (20, 61), (1030, 32)])
def test_strength_of_incoherence_sums_in_order(n, w):
    th = phases(n, 12.0)
    assert core.strength_of_incoherence(th, w) == si_in_order(list(th), w)
    traj = [phases(n, 12.0) for _ in range(3)]
    mean = (si_in_order(list(traj[1]), w) + si_in_order(list(traj[2]), w)) / 2
    assert core.strength_of_incoherence_temporal(traj, w, 1) == mean


def test_strength_of_incoherence_cases():
    assert core.strength_of_incoherence(np.array([0.0, 1.0]), 2) == 0.0
    assert core.strength_of_incoherence(np.full(8, 0.3), 3) == 0.0
    twist = 2 * np.pi * 2 * np.arange(12) / 12
    assert core.strength_of_incoherence(twist, 3) == pytest.approx(0.0, abs=1e-12)
    alt = np.where(np.arange(8) % 2 == 1, np.pi / 2, 0.0)
    assert core.strength_of_incoherence(alt, 2) == 1.0
    assert core.strength_of_incoherence(alt, 25) == 0.0
    traj = [[0.1], alt, tuple(alt)]
    assert core.strength_of_incoherence_temporal(traj, 0, 3) == 0.0
    assert core.strength_of_incoherence_temporal(traj, 2, 1) == 1.0


def test_discontinuity_measure():
    assert core.discontinuity_measure(np.array([0.1, 3.0]), 0.1) == ([True, True], 0)
    assert core.discontinuity_measure(np.full(6, 1.0), 0.01) == ([True] * 6, 0)
    assert core.discontinuity_measure(np.full(6, 1.0), 0.0) == ([False] * 6, 0)
    th = np.zeros(10)
    th[3] = 1.0
    mask, eta = core.discontinuity_measure(th, 0.05)
    assert mask == [True, True, False, False, False, True, True, True, True, True] and eta == 1
    th[7] = 1.0
    assert core.discontinuity_measure(th, 0.05)[1] == 2
    assert isinstance(eta, int) and all(isinstance(b, bool) for b in mask)


def test_bimodality_index():
    assert core.bimodality_index(np.array([1.0, 5.0, 9.0])) == 0.0
    assert core.bimodality_index(np.full(5, 2.0)) == 0.0
    assert core.bimodality_index(np.array([-1.0, -1.0, 1.0, 1.0])) == 1.0
    x = rng.normal(size=200)
    d = x - x.mean()
    m2, m3, m4 = (d**2).mean(), (d**3).mean(), (d**4).mean()
    assert core.bimodality_index(x) == pytest.approx((m3**2 / m2**3 + 1) / (m4 / m2**2), rel=1e-12)


# ---------------------------------------------------------------- spectral metrics

@pytest.mark.parametrize("n,bins", [(1, None), (11, None), (11, 5), (11, 13), (16, 16), (9, 97), (20, 1)])
def test_psd_matches_numpy_fft(n, bins):
    a, th = rng.uniform(0.1, 2.0, n), phases(n)
    z = a * np.exp(1j * th)
    length = 2 * n if bins is None else bins
    want = np.abs(np.fft.fft(z, n=length)) ** 2
    got = core.power_spectral_density(a, th, bins)
    assert got.shape == (length,)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * want.max())


def test_psd_cases():
    np.testing.assert_allclose(core.power_spectral_density(np.array([3.0]), np.array([1.0])), [9.0, 9.0])
    n, q = 32, 5
    twist = 2 * np.pi * q * np.arange(n) / n
    p = core.power_spectral_density(np.ones(n), twist, n_freq_bins=n)
    assert p[q] == pytest.approx(n * n)
    assert np.argmax(p) == q
    p0 = core.power_spectral_density(np.ones(n), np.full(n, 0.4), n)
    assert p0[0] == pytest.approx(n * n) and np.all(p0[1:] < 1e-20)


def test_concept_probabilities():
    n, q = 32, 5
    a, th = np.ones(n), 2 * np.pi * q * np.arange(n) / n
    p = core.power_spectral_density(a, th, n)
    got = core.extract_concept_probabilities(a, th, np.array([5.0, 5.0, 42.0, 9.5]), np.array([0.5, 0.0, 10.0, 0.5]), n)
    assert got.tolist() == [p[q] / (p[q] + 1e-10), 0.0, 0.0, 0.0]
    assert core.extract_concept_probabilities(a, th, np.array([]), np.array([]), n).shape == (0,)
    # Against NumPy on a random signal with overlapping bands.
    a, th = rng.uniform(0.5, 1.5, 20), phases(20)
    c, w = np.array([0.0, 3.3, 10.0, 39.5]), np.array([2.5, 4.0, 6.0, 1.0])
    p = np.abs(np.fft.fft(a * np.exp(1j * th), n=40)) ** 2
    f = np.arange(40)
    s = np.array([p[np.abs(f - cj) < wj].sum() for cj, wj in zip(c, w)])
    np.testing.assert_allclose(core.extract_concept_probabilities(a, th, c, w), s / (s.sum() + 1e-10), rtol=1e-12)


@pytest.mark.parametrize("table", [
    [[1, -1], [0, 1], [0, 1]],
    [np.array([1, -1]), np.array([0, 1]), np.array([0, 1])],
    [np.array([0, 1], dtype=np.int8), np.array([1, -1], dtype=np.int8), np.array([0, 1], dtype=np.int8)],
    np.array([[1, 0], [0, 1], [-1, 1]]),
    np.array([[1, 0], [0, 1], [-1, 1]], dtype=np.int16)[:, ::-1],
])
def test_negative_neighbour_entries_refused(table):
    with pytest.raises(OverflowError, match="neighbors"):
        core.local_order_parameter(np.zeros(3), table)


def test_neighbour_tables_in_any_integer_form():
    th = phases(9)
    table = ring(9, 2)
    want = core.local_order_parameter(th, table)
    wide = np.zeros((9, 8), dtype=np.int64)
    wide[:, ::2] = table
    forms = [np.array(table, dtype=t) for t in (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
                                                 np.int64, np.uint64, np.longlong, np.ulonglong, ">i8", ">u4")]
    forms += [np.asfortranarray(np.array(table)), wide[:, ::2], tuple(np.array(table, dtype=np.uint64)),
              [tuple(r) for r in table], [np.array(r)[::-1][::-1] for r in table],
              [np.array(r, dtype=np.uint64) for r in table[:4]] + [list(r) for r in table[4:]],
              core.build_phase_knn(th, 4)]
    want_knn = core.local_order_parameter(th, [list(map(int, r)) for r in forms[-1]])
    for form in forms:
        np.testing.assert_array_equal(core.local_order_parameter(th, form), want_knn if form is forms[-1] else want)
        np.testing.assert_array_equal(core.sparse_mean_phase_coherence(th, form),
                                      core.sparse_mean_phase_coherence(th, forms[-1] if form is forms[-1] else table))
    with pytest.raises(TypeError, match="neighbors"):
        core.local_order_parameter(th, [[1.0, 2.0]] * 9)


# ---------------------------------------------------------------- fast forms against mpmath

def mp_energy(th, a, w=None, table=None, k_strength=None):
    """The energies as their pair loops define them, exactly (mpmath, 40 digits); returns the value
    and Σ|terms| with the cosine counted as 1."""
    n = len(th)
    with mpmath.workdps(40):
        t = [mpmath.mpf(x) for x in th]
        e, mag = mpmath.mpf(0), mpmath.mpf(0)
        if table is not None:
            g = mpmath.mpf(k_strength) / len(table[0])
            pairs = [(i, j, g) for i in range(n) for j in table[i]]
        elif w is not None:
            pairs = [(i, j, mpmath.mpf(w[i, j])) for i in range(n) for j in range(n) if w[i, j] != 0]
        else:
            g = mpmath.mpf(1.0 / n)
            pairs = [(i, j, g) for i in range(n) for j in range(n) if i != j]
        for i, j, wij in pairs:
            aa = mpmath.mpf(a[i]) * mpmath.mpf(a[j]) * wij
            e -= aa * mpmath.cos(t[i] - t[j])
            mag += abs(aa)
        return float(e), float(mag), len(pairs)


ENERGY_CASES = [
    ("random", lambda n: (phases(n), rng.uniform(0.1, 2.0, n))),
    ("synchronised", lambda n: (np.full(n, 1.7), rng.uniform(0.1, 2.0, n))),
    ("two clusters", lambda n: (np.where(np.arange(n) % 2 == 0, 0.4, 0.4 + math.pi), np.ones(n))),
    ("unwrapped", lambda n: (phases(n, 2e4), rng.uniform(0.1, 2.0, n))),
]


@pytest.mark.parametrize("name,make", ENERGY_CASES, ids=[c[0] for c in ENERGY_CASES])
def test_energies_within_pair_loop_bound(name, make):
    n = 40
    th, a = make(n)
    w = rng.normal(size=(n, n))
    w[rng.random((n, n)) < 0.3] = 0.0
    table = ring(n, 3)
    table[3] = [3, 3, 5, 5, 0, 39]
    for args, got in [
        ({}, core.synchronization_energy(th, a)),
        ({"w": w}, core.synchronization_energy(th, a, w.ravel())),
        ({"table": table, "k_strength": 1.3}, core.sparse_synchronization_energy(th, a, table, 1.3)),
    ]:
        want, mag, terms = mp_energy(th, a, **args)
        assert abs(got - want) <= terms * EPS * mag, (name, list(args))


@pytest.mark.parametrize("name,make", ENERGY_CASES, ids=[c[0] for c in ENERGY_CASES])
def test_coherences_within_pair_loop_bound(name, make):
    n = 60
    th, _ = make(n)
    table = ring(n, 2)
    table[7] = [7, 7, 8, 50]
    with mpmath.workdps(40):
        t = [mpmath.mpf(x) for x in th]
        terms = [mpmath.cos(t[i] - t[j]) for i in range(n) for j in range(i + 1, n)]
        pairs = len(terms)
        want = float(mpmath.fsum(terms) / pairs)
        bound = pairs * EPS * float(mpmath.fsum(abs(x) for x in terms)) / pairs
        got = core.mean_phase_coherence(th)
        assert abs(got - want) <= bound and -1.0 <= got <= 1.0
        # Local coherence: wrapped differences, their mean phasor's modulus, averaged.
        ell = []
        for i, row in enumerate(table):
            c = mpmath.fsum(mpmath.cos(t[j] - t[i]) for j in row) / len(row)
            s_ = mpmath.fsum(mpmath.sin(t[j] - t[i]) for j in row) / len(row)
            ell.append(mpmath.sqrt(c * c + s_ * s_))
        want = float(min(mpmath.fsum(ell) / n, 1))
    assert abs(core.sparse_mean_phase_coherence(th, table) - want) <= n * EPS + 4 * 4 * EPS
    order = core.kuramoto_order_parameter(th)
    assert order <= 1.0
    if name == "synchronised":
        assert order == pytest.approx(1.0, abs=2 * EPS)
        assert 1.0 - 4 * EPS <= core.mean_phase_coherence(th) <= 1.0
