import math

import numpy as np
import pytest
import scipy.sparse

import velk._velk_core as core
from pcg_oracle import pcg64, uniform
import sleef_ref

TAU = 6.283185307179586
SWEEP_NAMES = [
    "build_knn_neighbors",
    "sparse_coupling_matrix",
    "sparse_coupling_matrix_csr",
    "csr_coupling_step",
    "sparse_knn_coupling_step",
    "sweep_coupling_params",
    "detect_oscillation",
    "phase_to_rate",
]



# ---------------------------------------------------------------- plain-Python oracles


def knn_oracle(n, k, counter=0, key=0):
    u = uniform(pcg64(counter, key), n * k)
    table = []
    for i in range(n):
        cand = [q for q in range(n) if q != i]
        for t in range(k):
            r = int(u[i * k + t] * (n - 1 - t))
            cand[t], cand[t + r] = cand[t + r], cand[t]
        table += cand[:k]
    return table


def matrix_oracle(n, sparsity, K, symmetric, counter=0, key=0):
    nn = n * n
    draws = uniform(pcg64(counter, key), nn + 2 * ((nn + 1) // 2))
    mask, rest = draws[:nn], draws[nn:]
    mag = [0.0] * nn
    for p in range(0, nn, 2):
        u1, u2 = float(rest[p]), float(rest[p + 1])
        rho = math.sqrt(-2.0 * math.log(max(u1, 2.2250738585072014e-308)))
        phi = u2 * TAU
        mag[p] = abs(rho * math.cos(phi))
        if p + 1 < nn:
            mag[p + 1] = abs(rho * math.sin(phi))
    scale = K / n
    w = [0.0] * nn
    for i in range(n):
        for j in range(n):
            if i == j:
                continue
            if symmetric and i < j and mask[i * n + j] > sparsity:
                w[i * n + j] = w[j * n + i] = (scale * (mag[i * n + j] + mag[j * n + i])) * 0.5
            elif not symmetric and mask[i * n + j] > sparsity:
                w[i * n + j] = scale * mag[i * n + j]
    return w


def f32(x):
    return np.float32(x)


def knn_step_oracle(phase, table, K):
    n = len(phase)
    k = len(table) // n
    p32 = np.array([f32(x) for x in phase], dtype=np.float32)
    s, c = (list(v) for v in sleef_ref.sincosf(p32))  # the kernel's float32 sine and cosine
    w = float(f32(K)) / float(k)
    out = []
    for i in range(n):
        acc = 0.0
        for j in table[i * k : (i + 1) * k]:
            acc += (w * float(c[i] * s[j] - s[i] * c[j])) * 1.0
        out.append(float(f32(acc) + f32(0.0)))
    return out


def order_param(phases):
    # The sweep reads each band's order parameter from the metric itself.
    return core.kuramoto_order_parameter(np.array(phases, dtype=np.float64))


def rk4_by_hand(net, state, n_steps, dt):
    """Classical RK4 over BandNetwork.compute_derivatives, stage states built in Python."""
    bands = state.freq_band
    y = np.concatenate([state.phase, state.amplitude, state.frequency])
    n = len(state.phase)

    def deriv(v):
        amp = np.clip(v[n : 2 * n], 1e-6, 10.0)
        d = net.compute_derivatives(core.OscillatorState(v[:n].copy(), amp, v[2 * n :].copy(), bands))
        return np.concatenate(d)

    for _ in range(n_steps):
        k1 = deriv(y)
        k2 = deriv(y + dt / 2 * k1)
        k3 = deriv(y + dt / 2 * k2)
        k4 = deriv(y + dt * k3)
        y = y + dt / 6 * (((k1 + 2 * k2) + 2 * k3) + k4)
        y[:n] = np.mod(y[:n], TAU)
        y[n : 2 * n] = np.clip(y[n : 2 * n], 1e-6, 10.0)
    return y[:n]


def sweep_point_by_hand(n_osc, K, m, n_steps, dt, counter, key):
    nb = max(n_osc // 3, 2)
    params = [core.BandParams(K, 0.1, 0.01, core.CouplingMode.sparse_knn()) for _ in range(3)]
    net = core.BandNetwork.delta_theta_gamma(nb, nb, nb, *params, m, m, 0.0, 0.0)
    state = core.create_band_state_py(net, [(1.0, 4.0), (4.0, 8.0), (30.0, 50.0)], core.Seed(counter, key))
    ph = rk4_by_hand(net, state, n_steps, dt).tolist()
    return {
        "K": K,
        "m": m,
        "r_delta": order_param(ph[:nb]),
        "r_theta": order_param(ph[nb : 2 * nb]),
        "r_gamma": order_param(ph[2 * nb : 3 * nb]),
    }


def assert_points_close(got, want):
    # The integrator's stage states keep unwrapped phases, which the Python state constructor
    # cannot hold; the PAC gain reads their arithmetic mean, so K > 0 with m > 0 drifts slightly
    # (bit-exact agreement with the native RK4 integrator is checked in the C++ tests).
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert (g["K"], g["m"]) == (w["K"], w["m"])
        for key in ("r_delta", "r_theta", "r_gamma"):
            assert g[key] == pytest.approx(w[key], abs=1e-4)


# ---------------------------------------------------------------- registration


def test_names_registered_in_order_with_signatures():
    names = list(core.__all__)
    start = names.index("build_knn_neighbors")
    assert names[start : start + 8] == SWEEP_NAMES
    assert names.index("create_band_state_py") < start
    assert names.index("oscillo_compat_run") > start + 7
    assert core.phase_to_rate.__text_signature__ == '(phase, amplitude, mode="soft", sparsity=0.1, temperature=1.0)'
    assert core.sweep_coupling_params.__text_signature__ == (
        "(n_oscillators=64, k_values=None, m_values=None, n_steps=100, dt=0.01, seed_counter=0, seed_key=0)"
    )


# ---------------------------------------------------------------- k-NN tables and matrices


@pytest.mark.parametrize("n,k,counter,key", [(2, 1, 0, 0), (9, 8, 0, 0), (40, 5, 123, 77), (100, 3, 2**64 - 1, 2**64 - 1)])
def test_build_knn_neighbors_matches_pcg_oracle(n, k, counter, key):
    got = core.build_knn_neighbors(n, k, seed_counter=counter, seed_key=key)
    assert got == knn_oracle(n, k, counter, key)
    rows = np.array(got).reshape(n, k)
    for i, row in enumerate(rows):
        assert len(set(row)) == k and i not in row and row.max() < n
    if n == k + 1:  # every other oscillator, shuffled
        assert all(sorted(r) == [q for q in range(n) if q != i] for i, r in enumerate(rows))


@pytest.mark.parametrize("symmetric", [True, False])
@pytest.mark.parametrize("n,sparsity,K", [(1, 0.9, 1.0), (5, 0.0, 2.0), (8, 0.6, -1.5), (11, 0.9, 3.0)])
def test_sparse_coupling_matrix_matches_pcg_oracle(n, sparsity, K, symmetric):
    got = core.sparse_coupling_matrix(n, sparsity=sparsity, coupling_strength=K, symmetric=symmetric, seed_counter=3, seed_key=9)
    want = matrix_oracle(n, sparsity, K, symmetric, 3, 9)
    assert got == want
    w = np.array(got).reshape(n, n)
    assert np.all(np.diag(w) == 0)
    if symmetric:
        assert np.array_equal(w, w.T)
    crow, col, vals = core.sparse_coupling_matrix_csr(n, sparsity, K, symmetric, 3, 9)
    ref = scipy.sparse.csr_matrix(w)  # drops exact zeros, keeps row-major order
    assert crow == ref.indptr.tolist() and col == ref.indices.tolist() and vals == ref.data.tolist()


def test_matrix_defaults_and_degenerate_cases():
    assert core.sparse_coupling_matrix(1) == [0.0]
    assert core.sparse_coupling_matrix_csr(1) == ([0, 0], [], [])
    assert core.sparse_coupling_matrix(6) == matrix_oracle(6, 0.9, 1.0, True)
    # The CSR default sparsity is 0.95, the dense one's 0.9.
    ref = scipy.sparse.csr_matrix(np.array(core.sparse_coupling_matrix(30, 0.95)).reshape(30, 30))
    assert core.sparse_coupling_matrix_csr(30) == (ref.indptr.tolist(), ref.indices.tolist(), ref.data.tolist())
    assert core.sparse_coupling_matrix(7, coupling_strength=0.0) == [0.0] * 49
    assert core.sparse_coupling_matrix_csr(7, coupling_strength=0.0) == ([0] * 8, [], [])


def test_csr_coupling_step_matches_scipy():
    n = 60
    crow, col, vals = core.sparse_coupling_matrix_csr(n, 0.7, 2.0, False, 5, 1)
    w = scipy.sparse.csr_matrix((vals, col, crow), shape=(n, n))
    phase = np.random.default_rng(0).uniform(-10, 10, n)
    s, c = sleef_ref.sincos(phase)
    want = c * (w @ s) - s * (w @ c)
    got = core.csr_coupling_step(phase, crow, col, vals)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-13)
    # Against the defining sum, too.
    dense = w.toarray()
    direct = [sum(dense[i, j] * math.sin(phase[j] - phase[i]) for j in range(n)) for i in range(n)]
    np.testing.assert_allclose(got, direct, rtol=0, atol=1e-12)
    # A 1x1 self coupling has no phase coupling.
    assert core.csr_coupling_step([1.3], [0, 1], [0], [2.0]) == [0.0]


@pytest.mark.parametrize("n", [32767, 32768])
def test_csr_coupling_step_both_dispatch_paths_bit_exact(n):
    # Below and from 32768 rows the step runs on the calling thread or on the worker pool;
    # both give the sequential row sums bit for bit. NumPy's default int64 index arrays are
    # read in place, lists element by element: the results agree.
    rng = np.random.default_rng(n)
    per_row = rng.integers(0, 4, n)
    crow = np.concatenate([[0], np.cumsum(per_row)])
    col = np.concatenate([np.sort(rng.choice(n, m, replace=False)) for m in per_row[:50]] +
                         [(i + 1 + np.arange(m)) % n for i, m in enumerate(per_row[50:], 50)])
    col = np.concatenate([np.sort(col[crow[i]:crow[i + 1]]) for i in range(n)])
    vals = rng.normal(0.0, 0.5, crow[-1])
    phase = rng.uniform(-7.0, 7.0, n)
    s, c = (list(v) for v in sleef_ref.sincos(phase))
    want = []
    for i in range(n):
        sx = sy = 0.0
        for p in range(crow[i], crow[i + 1]):
            sx += vals[p] * s[col[p]]
            sy += vals[p] * c[col[p]]
        want.append(c[i] * sx - s[i] * sy)
    assert core.csr_coupling_step(phase, crow, col, vals) == want
    assert core.csr_coupling_step(phase.tolist(), crow.tolist(), col.tolist(), vals.tolist()) == want


@pytest.mark.parametrize(
    "crow,col,vals,name",
    [
        ([0, 1, 2], [0, -1], [1.0, 1.0], "col_indices"),
        ([0, 1, 2], [0, -1], "x", "col_indices"),  # ahead of the later argument's type error
        ([0, -1, 2], "x", [1.0, 1.0], "crow_indices"),
        ([0, -1, 2], [1, 0], "x", "crow_indices"),
        ([0, 1, -2], [1, 0], [1.0, 1.0], "crow_indices"),
        ([0, 1, 2], [1, -3], [1.0, float("nan")], "col_indices"),  # ahead of the non-finite value
        ([], [1, -3], [1.0], "col_indices"),  # ahead of the empty crow_indices
    ],
)
def test_csr_coupling_step_negative_int64_index_is_a_conversion_error(crow, col, vals, name):
    # NumPy int64 index arrays: a negative entry is the argument's conversion error, reported
    # before anything that would be checked after converting that argument.
    arr = lambda x: x if isinstance(x, str) else np.array(x, dtype=np.int64)
    text = raises(core.csr_coupling_step, np.zeros(2), arr(crow), arr(col),
                  vals if isinstance(vals, str) else np.array(vals), exc=OverflowError)
    assert name in text
    assert raises(core.csr_coupling_step, np.zeros(2), crow, col, vals, exc=OverflowError) == text
    assert raises(core.csr_coupling_step, [0.0, 0.0], np.array([0, 1, 2]), np.array([1, 2]), [1.0, 1.0]) == (
        "invalid coupling matrix: column index 2 out of range for n=2 in row 1"
    )


def test_sparse_knn_coupling_step_matches_float32_oracle():
    n, k = 25, 4
    table = core.build_knn_neighbors(n, k, 1, 2)
    phase = np.random.default_rng(1).uniform(-7, 7, n).tolist()
    amp = [0.5] * n
    got = core.sparse_knn_coupling_step(phase, amp, table, 1.7)
    assert got == knn_step_oracle(phase, table, 1.7)
    assert core.sparse_knn_coupling_step(phase, [9.0] * n, table) == knn_step_oracle(phase, table, 2.0)


# ---------------------------------------------------------------- refusals


def raises(fn, *args, exc=ValueError, **kw):
    with pytest.raises(exc) as e:
        fn(*args, **kw)
    return str(e.value)


@pytest.mark.parametrize(
    "call,text",
    [
        (lambda: core.build_knn_neighbors(1), "invalid neighbor count k=8 for n=1; expected 1 <= k < n"),
        (lambda: core.build_knn_neighbors(5, 5), "invalid neighbor count k=5 for n=5; expected 1 <= k < n"),
        (lambda: core.build_knn_neighbors(5, 0), "invalid neighbor count k=0 for n=5; expected 1 <= k < n"),
        (lambda: core.sparse_coupling_matrix(0), "simulation requires n >= 1, got 0"),
        (lambda: core.sparse_coupling_matrix(4, 1.0), "invalid `sparsity` value 1: expected a finite value in [0, 1)"),
        (lambda: core.sparse_coupling_matrix_csr(4, float("nan")), "invalid `sparsity` value NaN: expected a finite value in [0, 1)"),
        (lambda: core.sparse_coupling_matrix(4, 0.5, float("-inf")), "non-finite value in `coupling_strength` at index 0: -inf"),
        (lambda: core.sparse_coupling_matrix(2**33), "size overflow while computing `coupling matrix`"),
        (lambda: core.csr_coupling_step([], [], [], []), "crow_indices must be non-empty"),
        (lambda: core.csr_coupling_step([], [0], [], []), "simulation requires n >= 1, got 0"),
        (lambda: core.csr_coupling_step([0.0] * 2, [0, 1, 2], [0], [1.0]), "dimension mismatch: `indices/data vs nnz` expected 2, got 1"),
        (lambda: core.csr_coupling_step([0.0], [0, 1], [0], [float("nan")]), "non-finite value in `coupling data` at index 0: NaN"),
        (lambda: core.csr_coupling_step([0.0, 0.0], [0, 1, 2], [1, 2], [1.0, 1.0]),
         "invalid coupling matrix: column index 2 out of range for n=2 in row 1"),
        (lambda: core.csr_coupling_step([0.0, 1.0], [0, 1], [0], [1.0]), "length mismatch: `phase` expected 1, got 2"),
        (lambda: core.csr_coupling_step([0.0, float("nan")], [0, 1, 1], [1], [1.0]), "non-finite value in `phase` at index 1: NaN"),
        (lambda: core.sparse_knn_coupling_step([0.0] * 3, [1.0] * 3, [1] * 7), "neighbors must be a non-empty flattened (n, k) table"),
        (lambda: core.sparse_knn_coupling_step([], [], [1]), "neighbors must be a non-empty flattened (n, k) table"),
        (lambda: core.sparse_knn_coupling_step([0.0] * 3, [1.0] * 3, []), "neighbors must be a non-empty flattened (n, k) table"),
        (lambda: core.sparse_knn_coupling_step([0.0], [1.0], [0]), "invalid neighbor count k=1 for n=1; expected 1 <= k < n"),
        (lambda: core.sparse_knn_coupling_step([0.0] * 3, [1.0] * 3, [1, 1, 0]),
         "invalid `neighbor index` value 1: expected an in-range, unique, non-self index per row"),
        (lambda: core.sparse_knn_coupling_step([0.0] * 3, [float("nan")] * 3, [1, 2, 0]), "non-finite value in `amplitude` at index 0: NaN"),
        (lambda: core.sparse_knn_coupling_step([0.0] * 3, [1.0] * 2, [1, 2, 0]), "length mismatch: `amplitude` expected 3, got 2"),
        (lambda: core.sparse_knn_coupling_step([0.0, 1e39, 0.0], [1.0] * 3, [1, 2, 0]),
         "`phase` value at index 1 is outside the finite f32 range: 1000000000000000000000000000000000000000"),
        (lambda: core.sparse_knn_coupling_step([0.0] * 3, [1.0] * 3, [1, 2, 0], float("inf")),
         "non-finite value in `coupling_strength` at index 0: inf"),
    ],
)
def test_coupling_refusals(call, text):
    assert raises(call) == text


def test_argument_conversion_errors():
    assert "k_values" in raises(core.sweep_coupling_params, k_values="abc", exc=TypeError)
    assert "phase" in raises(core.phase_to_rate, "abc", [1.0], exc=TypeError)
    raises(core.build_knn_neighbors, -1, exc=OverflowError)
    raises(core.sweep_coupling_params, seed_key=2**64, exc=OverflowError)
    assert "symmetric" in raises(core.sparse_coupling_matrix, 3, symmetric="yes", exc=TypeError)
    assert "neighbors" in raises(core.sparse_knn_coupling_step, [0.0], [1.0], [-1], exc=OverflowError)
    raises(core.detect_oscillation, exc=TypeError)
    raises(core.csr_coupling_step, [0.0], [0, 1], [0], [1.0], bogus=1, exc=TypeError)


@pytest.mark.parametrize(
    "call",
    [
        lambda: core.build_knn_neighbors(2**40, 8),
        lambda: core.sparse_coupling_matrix(10**6),
        lambda: core.sparse_coupling_matrix_csr(2**31),
        lambda: core.sweep_coupling_params(n_oscillators=2**63),
    ],
)
def test_impossible_sizes_raise_memory_error(call):
    with pytest.raises(MemoryError):
        call()


def test_argument_refusals_come_before_the_size_check():
    assert raises(core.sparse_coupling_matrix, 20000, 1.0) == "invalid `sparsity` value 1: expected a finite value in [0, 1)"
    assert raises(core.sweep_coupling_params, 2**63, dt=-1.0) == "invalid `dt` value -1: expected a finite positive value"


# ---------------------------------------------------------------- sweep


def test_sweep_point_matches_direct_dynamics():
    got = core.sweep_coupling_params(20, [1.5], [0.3], 12, 0.02, 7, 3)
    assert_points_close(got, [sweep_point_by_hand(20, 1.5, 0.3, 12, 0.02, 7, 3)])
    # Without phase-amplitude coupling the stage wrapping is immaterial: the same bits.
    assert core.sweep_coupling_params(20, [1.5], [0.0], 12, 0.02, 7, 3) == [sweep_point_by_hand(20, 1.5, 0.0, 12, 0.02, 7, 3)]


def test_sweep_grid_order_determinism_and_defaults():
    ks, ms = [0.0, 3.0], [0.0, 0.5, 1.0]
    grid = core.sweep_coupling_params(9, ks, ms, n_steps=5, dt=0.05, seed_counter=1)
    assert [(d["K"], d["m"]) for d in grid] == [(k, m) for k in ks for m in ms]
    assert grid == core.sweep_coupling_params(9, ks, ms, 5, 0.05, 1)
    for d in grid:
        assert set(d) == {"K", "m", "r_delta", "r_theta", "r_gamma"}
        assert all(0.0 <= d[key] <= 1.0 for key in ("r_delta", "r_theta", "r_gamma"))
    # Every point starts from the same state: a one-point sweep reproduces each grid entry.
    assert grid[4] == core.sweep_coupling_params(9, [3.0], [0.5], 5, 0.05, 1)[0]
    default = core.sweep_coupling_params(n_steps=2)
    assert len(default) == 16
    assert [(d["K"], d["m"]) for d in default[:5]] == [(0.5, 0.1), (0.5, 0.3), (0.5, 0.5), (0.5, 0.7), (1.0, 0.1)]
    assert_points_close(default[5:6], [sweep_point_by_hand(64, 1.0, 0.3, 2, 0.01, 0, 0)])


def test_sweep_small_populations_use_two_per_band():
    for n in (1, 8):
        assert_points_close(core.sweep_coupling_params(n, [1.0], [0.2], 3), [sweep_point_by_hand(n, 1.0, 0.2, 3, 0.01, 0, 0)])


@pytest.mark.parametrize(
    "kwargs,text",
    [
        (dict(n_oscillators=0, k_values=[]), "simulation requires n >= 1, got 0"),
        (dict(k_values=[]), "`k_values` must not be empty"),
        (dict(m_values=()), "`m_values` must not be empty"),
        (dict(k_values=[1.0, float("nan")], m_values=[2.0]), "non-finite value in `k_values` at index 1: NaN"),
        (dict(m_values=[0.5, 1.5]), "invalid `m_values` value 1.5: expected a finite value in [0, 1]"),
        (dict(m_values=[-0.5]), "invalid `m_values` value -0.5: expected a finite value in [0, 1]"),
        (dict(n_steps=0, dt=0.0), "invalid `n_steps` value 0: expected a positive integer"),
        (dict(dt=0.0), "invalid `dt` value 0: expected a finite positive value"),
        (dict(dt=float("nan")), "invalid `dt` value NaN: expected a finite positive value"),
    ],
)
def test_sweep_refusals(kwargs, text):
    assert raises(core.sweep_coupling_params, **kwargs) == text


# ---------------------------------------------------------------- phase to rate


def rate_oracle(phase, amp, mode, sparsity, T):
    r = np.array([(a * (sleef_ref.cos(p) + 1.0)) * 0.5 for p, a in zip(phase, amp)])
    k = max(int(sparsity * len(r)), 1)
    e = np.exp(r / T - r.max() / T)
    soft = e / e.sum()
    hard = np.zeros_like(r)
    order = sorted(range(len(r)), key=lambda i: (-r[i], i))
    hard[order[:k]] = r[order[:k]]
    if mode == "soft":
        return soft
    if mode == "hard":
        return hard
    a = 1.0 / max(T, 1e-6) - 1.0
    b = 1.0 / (math.exp(-a) + 1.0) if a >= 0 else math.exp(a) / (math.exp(a) + 1.0)
    return hard * b + soft * (1 - b)


@pytest.mark.parametrize("mode", ["soft", "hard", "annealed"])
@pytest.mark.parametrize("sparsity,T", [(0.0, 1.0), (0.1, 0.3), (0.5, 4.0), (1.0, 1e-9)])
def test_phase_to_rate_matches_numpy(mode, sparsity, T):
    rng = np.random.default_rng(3)
    phase, amp = rng.uniform(-4, 4, 17), rng.uniform(0, 3, 17)
    got = core.phase_to_rate(phase, amp, mode, sparsity, T)
    assert isinstance(got, list) and len(got) == 17
    np.testing.assert_allclose(got, rate_oracle(phase, amp, mode, sparsity, T), rtol=1e-12, atol=1e-300)


def test_phase_to_rate_edges():
    assert core.phase_to_rate([math.pi] * 4, [1.0] * 4) == [0.25] * 4
    hard = core.phase_to_rate([0.0, 1.0, 2.0], [1.0, 2.0, 1.0], "hard", sparsity=0.0)
    assert sum(x != 0 for x in hard) == 1
    # Tie: the smaller index wins.
    assert core.phase_to_rate([0.0, 0.0, 1.0], [1.0, 1.0, 1.0], "hard", 0.34) == [1.0, 0.0, 0.0]
    assert core.phase_to_rate([0.0], [-0.0], "hard") == [0.0]
    # A temperature at which rate / T overflows: still the one-hot softmax, not NaN.
    assert core.phase_to_rate([0.0, 2.0, 0.0], [1.0, 1.0, 1.0], "soft", 0.1, 1e-310) == [0.5, 0.0, 0.5]
    annealed = core.phase_to_rate([0.0, 2.0], [1.0, 1.0], "annealed", 0.5, 1e-9)
    assert annealed == core.phase_to_rate([0.0, 2.0], [1.0, 1.0], "hard", 0.5, 1e-9)


@pytest.mark.parametrize(
    "args,text",
    [
        (([], [], "Soft"), "Unknown phase_to_rate mode 'Soft'. Use 'soft', 'hard', or 'annealed'."),
        (([], []), "`phase` must not be empty"),
        (([1.0, 2.0, 3.0], [1.0, 1.0]), "length mismatch: `amplitude` expected 3, got 2"),
        (([float("inf")], [1.0]), "non-finite value in `phase` at index 0: inf"),
        (([1.0], [float("nan")]), "non-finite value in `amplitude` at index 0: NaN"),
        (([1.0, 1.0], [1.0, -1e-300]), "invalid `amplitude` value -0." + "0" * 299 + "1: expected non-negative values"),
        (([1.0], [1.0], "soft", 1.5), "invalid `sparsity` value 1.5: expected a finite value in [0, 1]"),
        (([1.0], [1.0], "soft", 0.1, 0.0), "invalid `temperature` value 0: expected a finite positive value"),
        (([1.0], [1.0], "annealed", 0.1, -1.0), "invalid `temperature` value -1: expected a finite positive value"),
    ],
)
def test_phase_to_rate_refusals(args, text):
    assert raises(core.phase_to_rate, *args) == text


# ---------------------------------------------------------------- oscillation detection


@pytest.mark.parametrize(
    "args,want",
    [
        (([],), False),
        (([0.5, 0.5], 2), False),
        (([0.0, 1.0], 2, 0.2), True),
        (([0.0, 1.0], 2, 0.25), False),
        (([0.0, 1.0], 3, 0.0), False),
        (([5.0, -5.0, 0.3, 0.3], 2, 0.0), False),  # only the trailing window counts
        (([0.0, 1.0] * 15, 20), True),
    ],
)
def test_detect_oscillation(args, want):
    assert core.detect_oscillation(*args) is want


@pytest.mark.parametrize(
    "args,text",
    [
        (([0.1, float("nan")], 0), "non-finite value in r_history at index 1: NaN"),
        (([0.1], 0), "window must be positive"),
        (([0.1], 1, -1.0), "threshold must be finite and non-negative, got -1"),
        (([0.1], 1, float("inf")), "threshold must be finite and non-negative, got inf"),
    ],
)
def test_detect_oscillation_refusals(args, text):
    assert raises(core.detect_oscillation, *args) == text
    assert core.detect_oscillation([0.1], 1, -0.0) is False


# ---------------------------------------------------------------- sequence arguments


def test_sequence_kinds_read_alike():
    n = 12
    crow, col, vals = core.sparse_coupling_matrix_csr(n, 0.5, 1.0, False, 2, 2)
    phase = np.linspace(-3.0, 9.0, 2 * n)[::2]  # strided view
    want = core.csr_coupling_step(phase.tolist(), crow, col, vals)
    assert phase[0] == -3.0
    variants = [
        (tuple(phase.tolist()), tuple(crow), tuple(col), tuple(vals)),
        (phase, np.array(crow, dtype=np.int64), np.array(col, dtype=np.uint64), np.array(vals)),
        ([-3] + phase[1:].tolist(), np.array(crow), col, vals),  # an int item: the general path
    ]
    for args in variants:
        assert core.csr_coupling_step(*args) == want
    # Mixed ints and floats, NumPy scalars and bools go through the general conversion.
    assert core.phase_to_rate([0, 1.0, np.float64(2.0), True], [1, 1, 1, 1]) == core.phase_to_rate([0.0, 1.0, 2.0, 1.0], [1.0] * 4)
    assert core.sparse_knn_coupling_step([0.0, 1.0, 2.0], [1.0] * 3, np.array([1, 2, 0], dtype=np.int32)) == core.sparse_knn_coupling_step(
        [0.0, 1.0, 2.0], [1.0] * 3, [1, 2, 0]
    )
    with pytest.raises(OverflowError):
        core.sparse_knn_coupling_step([0.0, 1.0, 2.0], [1.0] * 3, np.array([1, -2, 0]))
    with pytest.raises(TypeError):
        core.phase_to_rate([0.0, "x"], [1.0, 1.0])
