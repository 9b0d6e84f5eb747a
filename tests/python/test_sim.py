import gc
import math
import warnings

import numpy as np
import pytest
import scipy.stats

import velk._velk_core as core
from pcg_oracle import pcg64
import sleef_ref

TAU = 6.283185307179586
KNN, CSR, SW, GB, HS, IC, BOOT = 0x6B6E6E00, 0x63737200, 0x73770000, 0x67620000, 0x68730000, 0x69630000, 0x626F6F74


class Stream:
    """The single-integer seed streams, draw by draw, in plain Python floats."""

    def __init__(self, counter, key):
        self.bg = pcg64(counter, key)

    def u(self):
        return (int(self.bg.random_raw()) >> 11) * 2.0**-53

    def gauss(self):
        u1, u2 = self.u(), self.u()
        return math.sqrt(-2.0 * math.log(1.0 - u1)) * math.cos(TAU * (1.0 - u2))


def wrap(x):
    r = math.fmod(x, TAU)
    return r + TAU if r < 0 else r


def shuffle(stream, L, count):
    p = list(range(L))
    for t in range(count):
        r = int(stream.u() * (L - t))
        j = min(t + r, L - 1)
        p[t], p[j] = p[j], p[t]
    return p[:count]


def ring(n, k):
    h = k // 2
    return [[(i - d) % n for d in range(h, 0, -1)] + [(i + d) % n for d in range(1, h + 1)] for i in range(n)]


def reference_run(n, K, mode, k_neighbors, sparsity, mu, fmean, fstd, alpha, p_rewire, integrator, seed, n_steps, dt, interval):
    gs = Stream(seed, 0)
    freqs = [fmean + fstd * gs.gauss() for _ in range(n)]
    table, csr, k = None, None, 0
    if mode == "sparse_knn":
        k = max(min(k_neighbors, n - 1), 1)
        st = Stream(seed, KNN)
        table = []
        for i in range(n):
            cand = [q for q in range(n) if q != i]
            table.append([cand[q] for q in shuffle(st, n - 1, min(k, n - 1))])
    elif mode == "csr":
        m = max(int(math.floor((1 - sparsity) * n)), 1)
        st = Stream(seed, CSR)
        csr = []
        for i in range(n):
            cand = [q for q in range(n) if q != i]
            cols = sorted(cand[q] for q in shuffle(st, n - 1, min(m, n - 1)))
            csr.append([(c, K / m + 0.1 * st.gauss()) for c in cols])
    elif mode in ("ring", "small_world"):
        k = min(k_neighbors, n - 1)
        k = max(k - (k % 2), 2)
        table = ring(n, k)
        if mode == "small_world":
            st = Stream(seed, SW)
            for i in range(n):
                for m in range(k):
                    u1, u2 = st.u(), st.u()
                    if u1 < p_rewire:
                        table[i][m] = int(u2 * n) % n
                table[i] = [(i + 1) % n if e == i else e for e in table[i]]
    ps = Stream(seed + 1, 0)
    th = [ps.u() * TAU for _ in range(n)]
    amp = [1.0] * n

    def deriv(t):
        out = []
        for i in range(n):
            s = 0.0
            for j in table[i]:
                s += sleef_ref.sin((t[j] - t[i]) - alpha)
            out.append((K / k) * s + TAU * freqs[i])
        return out

    order = []
    c = 0
    for s in range(n_steps):
        if mode == "mean_field":
            sn, cs = sleef_ref.sincos(th)
            C = sum_in_order(cs) / n
            S = sum_in_order(sn) / n
            psi, R = sleef_ref.atan2(S, C), math.sqrt(S * S + C * C)
            new = [wrap((th[i] + dt * (TAU * freqs[i])) + (dt * freqs[i] + dt * (K * R * sleef_ref.sin((psi - th[i]) - alpha)))) for i in range(n)]
        elif mode == "csr":
            new = []
            sn, cs = sleef_ref.sincos(th)
            for i in range(n):
                Si = sum_in_order(w * sn[j] for j, w in csr[i])
                Ci = sum_in_order(w * cs[j] for j, w in csr[i])
                new.append(wrap(dt * (cs[i] * Si - sn[i] * Ci) + (th[i] + dt * (TAU * freqs[i]))))
        elif integrator == "euler":
            f = deriv(th)
            new = [wrap(th[i] + dt * f[i]) for i in range(n)]
        else:
            k1 = deriv(th)
            k2 = deriv([th[i] + (dt * 0.5) * k1[i] for i in range(n)])
            k3 = deriv([th[i] + (dt * 0.5) * k2[i] for i in range(n)])
            k4 = deriv([th[i] + dt * k3[i] for i in range(n)])
            new = [wrap(th[i] + (dt / 6) * (((k1[i] + 2 * k2[i]) + 2 * k3[i]) + k4[i])) for i in range(n)]
        th = new
        amp = [min(max(a + (dt * a) * (mu - a * a), 1e-6), 10.0) for a in amp]
        if c == 0 or s == n_steps - 1:
            sn, cs = sleef_ref.sincos(th)
            sm = sum_in_order(sn) / n
            cm = sum_in_order(cs) / n
            order.append(math.sqrt(sm * sm + cm * cm))
        c = 0 if c + 1 == interval else c + 1
    return th, amp, order


def sum_in_order(xs):
    s = 0.0
    for x in xs:
        s += x
    return s


@pytest.mark.parametrize("mode,integrator", [
    ("mean_field", "euler"), ("sparse_knn", "euler"), ("sparse_knn", "rk4"), ("csr", "euler"),
    ("ring", "rk4"), ("small_world", "euler"), ("small_world", "rk4"),
])
def test_run_matches_reference_to_the_bit(mode, integrator):
    args = (13, 1.7, mode, 5, 0.6, 0.8, 1.0, 0.3, 0.2, 0.4, integrator, 7, 6, 0.05)
    fp, fa, order, wall, thr, traj = core.oscillo_compat_run(*args, False, 2)
    th, amp, ref_order = reference_run(*args, 2)
    assert fp == th and fa == amp and order == ref_order
    assert traj is None and wall >= 0 and thr >= 0


def test_uncoupled_single_step_and_amplitudes():
    fp, fa, order, *_ = core.oscillo_compat_run(1, 0.0, "mean_field", 0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, "euler", 0, 1, 0.1, False, 1, initial_phase=[0.0], initial_amplitude=[0.0])
    assert fp == [0.7283185307179586]
    assert fa == [1e-6]


@pytest.mark.parametrize("mode", ["mean_field", "csr"])
def test_rk4_ignored_by_euler_only_modes(mode):
    common = (10, 1.0, mode, 3, 0.5, 1.0, 1.0, 0.2, 0.1, 0.0)
    a = core.oscillo_compat_run(*common, "euler", 3, 5, 0.02, True, 1)
    b = core.oscillo_compat_run(*common, "rk4", 3, 5, 0.02, True, 1)
    assert a[0] == b[0] and a[2] == b[2] and a[5] == b[5]


@pytest.mark.parametrize("n_steps,interval,count", [(10, 3, 4), (10, 4, 4), (10, 1, 10), (0, 1, 0)])
def test_recording(n_steps, interval, count):
    run = lambda steps: core.oscillo_compat_run(6, 1.0, "ring", 2, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, "rk4", 1, steps, 0.01,
                                                True, interval)
    fp, fa, order, wall, thr, traj = run(n_steps)
    assert len(order) == len(traj) == count
    if count:
        assert traj[-1] == fp
    else:
        assert thr == 0.0 and traj == []
    # Each row is the phases after its step (the first step, every interval-th after it, the last),
    # a list of its own that the garbage collector sees, as any list made in Python.
    steps = sorted({s + 1 for s in range(0, n_steps, interval)} | ({n_steps} if n_steps else set()))
    assert traj == [run(s)[0] for s in steps]
    assert len({id(row) for row in traj}) == count
    assert gc.is_tracked(traj) and all(gc.is_tracked(row) for row in traj)


@pytest.mark.parametrize("n,n_steps,record", [(4, 2**40, True), (4, 2**62, False), (2**20, 2**30, True)])
def test_recordings_that_cannot_be_held_are_refused_before_running(n, n_steps, record):
    with pytest.raises(MemoryError):
        core.oscillo_compat_run(n, 1.0, "mean_field", 2, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, "euler", 0, n_steps, 0.01, record, 1)


def test_initial_phases_use_seed_plus_one():
    st = Stream(2**64, 0)  # seed 2**64 - 1 plus one, as a 128-bit counter
    fp, *_ = core.oscillo_compat_run(3, 0.0, "mean_field", 0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, "euler", 2**64 - 1, 0, 0.1, False, 1)
    assert fp == [st.u() * TAU for _ in range(3)]


def test_sparse_knn_single_oscillator_feels_no_coupling():
    fp, *_ = core.oscillo_compat_run(1, 5.0, "sparse_knn", 3, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, "rk4", 0, 1, 0.1, False, 1, initial_phase=[0.0])
    f = 1.0 + 0.0 * Stream(0, 0).gauss()
    k = TAU * f
    assert fp == [wrap(0.0 + (0.1 / 6) * (((k + 2 * k) + 2 * k) + k))]


@pytest.mark.parametrize("overrides,text", [
    (dict(mode="auto"), 'invalid coupling matrix: unknown coupling mode "auto"'),
    (dict(integrator="Euler"), 'invalid coupling matrix: unknown integrator "Euler"'),
    (dict(mode='a"b\\'), 'invalid coupling matrix: unknown coupling mode "a\\"b\\\\"'),
    (dict(n=0), "simulation requires n >= 1, got 0"),
    (dict(dt=0.0), "non-finite value in `dt` at index 0: 0"),
    (dict(dt=-0.01), "non-finite value in `dt` at index 0: -0.01"),
    (dict(dt=float("nan")), "non-finite value in `dt` at index 0: NaN"),
    (dict(record_interval=0), "dimension mismatch: `record_interval` expected 1, got 0"),
    (dict(coupling_weights=[]), "dimension mismatch: `coupling_weights` expected 0, got 0"),
    (dict(mode="csr", coupling_weights=[1.0]), "dimension mismatch: `coupling_weights` expected 0, got 1"),
    (dict(mode="ring", coupling_weights=[1.0]), "dimension mismatch: `coupling_weights` expected 16, got 1"),
    (dict(mode="ring", n=2), "invalid coupling matrix: k must be < N, got k=2, N=2"),
    (dict(initial_phase=[0.0]), "dimension mismatch: `initial_phase` expected 8, got 1"),
    (dict(initial_amplitude=[0.0] * 9), "dimension mismatch: `initial_amplitude` expected 8, got 9"),
])
def test_run_errors(overrides, text):
    kw = dict(n=8, coupling_strength=1.0, mode="mean_field", k_neighbors=2, sparsity=0.5, mu=1.0, freq_mean=1.0,
              freq_std=0.1, phase_lag=0.0, p_rewire=0.1, integrator="euler", seed=0, n_steps=3, dt=0.1,
              record_trajectory=False, record_interval=1)
    kw.update(overrides)
    with pytest.raises(ValueError) as err:
        core.oscillo_compat_run(**kw)
    assert str(err.value) == text


def test_run_argument_types():
    with pytest.raises(TypeError, match="record_trajectory"):
        core.oscillo_compat_run(4, 1.0, "ring", 2, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, "euler", 0, 1, 0.1, 1, 1)
    with pytest.raises(TypeError, match="coupling_weights"):
        core.oscillo_compat_run(4, 1.0, "ring", 2, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, "euler", 0, 1, 0.1, False, 1, coupling_weights="ab")
    with pytest.raises(OverflowError):
        core.oscillo_compat_run(-4, 1.0, "ring", 2, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, "euler", 0, 1, 0.1, False, 1)


def test_weighted_neighbour_modes():
    w = [0.5, 0.25] * 6
    fp, *_ = core.oscillo_compat_run(6, 2.0, "ring", 2, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, "euler", 4, 1, 0.1, False, 1, coupling_weights=w, initial_phase=[0.1 * i for i in range(6)])
    th = [0.1 * i for i in range(6)]
    tab = ring(6, 2)
    want = [wrap(th[i] + 0.1 * (2.0 * (0.5 * sleef_ref.sin(th[tab[i][0]] - th[i]) + 0.25 * sleef_ref.sin(th[tab[i][1]] - th[i])) + TAU * 0.0)) for i in range(6)]
    assert np.allclose(fp, want, rtol=0, atol=1e-15)


# ---- topologies and initial conditions

def test_ring_tables_and_errors():
    assert core.ring_topology_indices(5, 2) == [4, 1, 0, 2, 1, 3, 2, 4, 3, 0]
    for k, text in [(4, "k must be < N, got k=4, N=4"), (3, "k must be even for ring lattice, got 3"), (0, "k must be >= 2, got 0"), (1, "k must be >= 2, got 1")]:
        with pytest.raises(ValueError, match="^invalid coupling matrix: " + text + "$"):
            core.ring_topology_indices(4, k)


def test_small_world():
    assert core.small_world_topology_indices(8, 4, 0.0, 3) == core.ring_topology_indices(8, 4)
    table = core.small_world_topology_indices(9, 2, 1.0, 5)
    st = Stream(5, SW)
    want = []
    for i in range(9):
        row = []
        for _ in range(2):
            st.u()
            row.append(int(st.u() * 9) % 9)
        want += [(i + 1) % 9 if e == i else e for e in row]
    assert table == want
    assert all(table[i * 2 + m] != i for i in range(9) for m in range(2))


def test_cosine_kernel():
    assert core.cosine_coupling_kernel_row(7, 1, 0.3) == [1.0]
    row = core.cosine_coupling_kernel_row(10, 4, 0.0)
    assert row == [0.25] * 4
    row = core.cosine_coupling_kernel_row(10, 3, 0.5)
    v = [(0.5 * math.cos((d * TAU) / 10) + 1) / TAU for d in (-1, 1, 2)]
    assert row == [x / sum_in_order(v) for x in v]
    with pytest.raises(ValueError, match="^invalid coupling matrix: k must be >= 1 for a cosine kernel$"):
        core.cosine_coupling_kernel_row(5, 0, 1.0)


def test_initial_conditions_against_streams():
    n = 9
    st = Stream(11, GB)
    c = 0.2 * n
    want = []
    for i in range(n):
        u = st.u()
        g = math.exp(-((i - n * 0.5) ** 2) / (c * (c + c)))
        want.append(wrap((0.5 + 2.0 * g) + 0.1 * ((u - 0.5) + (u - 0.5))))
    assert core.gaussian_bump_ic(n, 2.0, 0.2, 0.5, 0.1, 11) == want

    st = Stream(4, HS)
    want = [wrap(1.0 + 0.2 * ((u - 0.5) + (u - 0.5))) if i < 4 else math.fmod(u * TAU, TAU) for i, u in enumerate(st.u() for _ in range(9))]
    assert core.half_sync_half_random_ic(9, 1.0, 0.2, 4) == want

    st = Stream(6, IC)
    want = [(6 * math.exp(-30 * ((i / 8 - 0.5) ** 2))) * (st.u() - 0.5) for i in range(9)]
    assert core.chimera_initial_condition(9, 6) == want
    assert core.chimera_initial_condition(1, 6) == [(Stream(6, IC).u() - 0.5) * 0.003318506220887002]
    assert core.chimera_initial_condition(0, 6) == [] and core.gaussian_bump_ic(0, 1, 1, 1, 1, 1) == []


# ---- statistics

def test_welch_against_scipy():
    rng = np.random.default_rng(3)
    for na, nb in [(5, 7), (30, 12), (200, 150)]:
        a, b = rng.normal(0, 1, na), rng.normal(0.4, 2, nb)
        t, p, d, diff = core.y4q1_welch_t_test(list(a), list(b))
        ref = scipy.stats.ttest_ind(a, b, equal_var=False)
        assert t == pytest.approx(ref.statistic, rel=1e-12)
        assert p == pytest.approx(ref.pvalue, rel=1e-8, abs=1e-12)
        pooled = math.sqrt(((na - 1) * a.var(ddof=1) + (nb - 1) * b.var(ddof=1)) / (na + nb - 2))
        assert d == pytest.approx((a.mean() - b.mean()) / pooled, rel=1e-12)
        assert diff == pytest.approx(a.mean() - b.mean(), rel=1e-12)


def test_statistics_edge_cases():
    assert core.y4q1_welch_t_test([1, 1], [1, 1]) == (0.0, 1.0, 0.0, 0.0)
    assert core.y4q1_welch_t_test([1, 1], [2, 2]) == (0.0, 0.0, 0.0, -1.0)
    with pytest.raises(ValueError, match=r"^invalid input: welch_t_test requires >= 2 samples per group$"):
        core.y4q1_welch_t_test([1.0], [1.0, 2.0])
    assert core.y4q1_cohens_d([1.0], [1.0, 2.0]) == 0.0
    assert core.y4q1_cohens_d([2.0, 2.0], [3.0, 3.0]) == 0.0


def test_polyfit():
    assert core.y4q1_polyfit([0, 1, 2], [1, 3, 5], 1) == pytest.approx([2.0, 1.0], abs=1e-12)
    x = np.linspace(-1, 2, 20)
    y = 0.5 * x**3 - x + 0.25
    assert core.y4q1_polyfit(list(x), list(y), 3) == pytest.approx(list(np.polyfit(x, y, 3)), abs=1e-9)
    for args, text in [(([0, 1], [1, 2, 3], 1), "x and y length mismatch"), (([0, 1], [1, 2], 2), "not enough points for the requested degree"), (([1, 1, 1], [1, 2, 3], 1), "singular system")]:
        with pytest.raises(ValueError, match="^invalid input: polyfit: " + text + "$"):
            core.y4q1_polyfit(*args)


# The normal equations square the conditioning of the Vandermonde matrix that np.polyfit factors:
# the fitted curves agree to a bound that grows with the degree.
@pytest.mark.parametrize("n,degree,bound", [
    (2000, 3, 1e-12), (2000, 10, 1e-9), (20000, 10, 1e-9), (200000, 5, 1e-10), (3000, 20, 1e-4), (50, 17, 1e-5),
])
def test_polyfit_fits_as_numpy_does(n, degree, bound):
    rng = np.random.default_rng(n + degree)
    x = np.linspace(-1, 1, n)
    y = np.sin(3 * x) + 0.01 * rng.normal(size=n)
    got = core.y4q1_polyfit(x, y, degree)
    assert len(got) == degree + 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.RankWarning)
        want = np.polyfit(x, y, degree)
    assert np.max(np.abs(np.polyval(got, x) - np.polyval(want, x))) < bound
    assert core.y4q1_polyfit(list(x), list(y), degree) == got


def test_polyfit_of_non_finite_points():
    x = np.linspace(-1, 1, 30)
    y = x**2
    for bad in [math.nan, math.inf, -math.inf]:
        y_bad = y.copy()
        y_bad[11] = bad
        assert all(math.isnan(c) or math.isinf(c) for c in core.y4q1_polyfit(x, y_bad, 2))
        # A point with no finite position spoils every sum but the count's: no pivot after the first.
        x_bad = x.copy()
        x_bad[11] = bad
        with pytest.raises(ValueError, match="^invalid input: polyfit: singular system$"):
            core.y4q1_polyfit(x_bad, y, 2)
        assert core.y4q1_polyfit(x_bad, y, 0) == [sum(y) / 30]


def test_spatial_correlation():
    assert core.y4q1_spatial_correlation([1, 1, 1], 3) == [1.0, 0.0, 0.0, 0.0]
    v = np.sin(np.arange(10.0)) + np.arange(10.0) * 0.1
    got = core.y4q1_spatial_correlation(list(v))
    d = v - v.mean()
    want = [np.dot(d, np.roll(d, tau)) / 10 / (np.dot(d, d) / 10) for tau in range(6)]
    assert len(got) == 6 and got[0] == 1.0 and got == pytest.approx(want, abs=1e-12)
    with pytest.raises(MemoryError):
        core.y4q1_spatial_correlation([1.0, 1.0], 2**64 - 1)


def test_bootstrap_against_stream():
    values = [0.3, 1.7, -0.4, 2.2, 0.9]
    st = Stream(42, BOOT)
    means = []
    for _ in range(50):
        s = 0.0
        for _ in range(5):
            s += values[min(4, int(st.u() * 5))]
        means.append(s / 5)
    means.sort()
    mean, lo, hi, width, se = core.y4q1_bootstrap_ci(values, 50, 0.1)
    pos_lo = ((0.1 * 100) * 0.5 / 100) * 49
    f = pos_lo - math.floor(pos_lo)
    assert lo == (1 - f) * means[int(pos_lo)] + f * means[int(pos_lo) + 1]
    assert mean == sum_in_order(values) / 5 and width == hi - lo
    assert se == pytest.approx(np.std(means), rel=1e-12)
    assert core.y4q1_bootstrap_ci([2.5], 20, seed=9) == (2.5, 2.5, 2.5, 0.0, 0.0)
    a0 = core.y4q1_bootstrap_ci(values, 50, alpha=0.1 * 0)
    assert (a0[1], a0[2]) == (means[0], means[-1])  # alpha 0 spans the smallest to the largest mean
    assert core.y4q1_bootstrap_ci(values, 30) == core.y4q1_bootstrap_ci(values, 30)


@pytest.mark.parametrize("args,text", [
    (([], 10), "bootstrap_ci requires non-empty values and n_bootstrap >= 1"),
    (([1.0], 0), "bootstrap_ci requires non-empty values and n_bootstrap >= 1"),
    (([1.0, float("nan")], 10), "bootstrap_ci requires finite values"),
    (([1.0, 2.0], 10, 2.5), "bootstrap_ci requires alpha in [0, 2]"),
    (([1.0, 2.0], 10, float("nan")), "bootstrap_ci requires alpha in [0, 2]"),
])
def test_bootstrap_refusals(args, text):
    with pytest.raises(ValueError) as err:
        core.y4q1_bootstrap_ci(*args)
    assert str(err.value) == "invalid input: " + text


def test_bootstrap_count_that_cannot_be_held():
    with pytest.raises(MemoryError):
        core.y4q1_bootstrap_ci([1.0, 2.0], 2**64 - 1)
