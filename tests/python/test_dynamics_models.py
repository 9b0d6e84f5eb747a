"""Oscillator models, the finite-difference VJP and the fixed-step integrators against plain
re-implementations of their formulas (dynamics_ref)."""
import math

import numpy as np
import pytest

import velk._velk_core as v
from dynamics_ref import euler_step, kuramoto, rk4_step, stuart_landau, wrap

NAN, INF = float("nan"), float("inf")


def make_state(n, key=1, labels=None):
    s = v.OscillatorState.create_random(n, (0.5, 2.5), v.Seed(0, key))
    rng = np.random.default_rng(key)
    amp = rng.uniform(0.2, 2.0, n)
    return v.OscillatorState(s.phase, amp, s.frequency, labels)


def arrays(state):
    return state.phase, state.amplitude, state.frequency


def mode_pair(kind, n, rng):
    """(Python CouplingMode, oracle mode) for one coupling case."""
    if kind == "mean_field":
        return v.CouplingMode.mean_field(), ("mean_field", None)
    if kind == "full":
        return v.CouplingMode.full(), ("full", None)
    if kind == "full_matrix":
        m = rng.uniform(-1, 1, n * n)
        m[rng.random(n * n) < 0.3] = 0.0
        return v.CouplingMode.full(m), ("full", list(m))
    if kind == "sparse":
        return v.CouplingMode.sparse_knn(), ("sparse", None)
    return v.CouplingMode.sparse_knn(3), ("sparse", 3)


MODES = ["mean_field", "full", "full_matrix", "sparse", "sparse_k3"]


def same_bits(got, want):
    np.testing.assert_array_equal(np.asarray(got), np.asarray(want, dtype=np.float64))


@pytest.mark.parametrize("kind,n", [(k, n) for n in (1, 7) for k in MODES if not (k == "sparse_k3" and n == 1)])
def test_models_match_reference_to_the_bit(kind, n):
    rng = np.random.default_rng(n)
    st = make_state(n, key=3)
    mode, ref_mode = mode_pair(kind, n, rng)
    cases = [
        (v.KuramotoOscillator(n, 1.7, 0.3, 0.25, mode), lambda s: kuramoto(s, ref_mode, 1.7, 0.3, 0.25)),
        (v.HopfOscillator(n, 1.7, 0.6, 0.25, mode), lambda s: kuramoto(s, ref_mode, 1.7, None, 0.25, hopf_mu=0.6)),
        (v.StuartLandauOscillator(n, 1.7, 0.6, mode), lambda s: stuart_landau(s, ref_mode, 1.7, 0.6)),
    ]
    for model, ref in cases:
        d = model.compute_derivatives(st)
        want = ref(arrays(st))
        same_bits(d.dphase, want[0])
        same_bits(d.damplitude, want[1])
        same_bits(d.dfrequency, want[2])


def test_large_population_uses_pool_with_same_bits():
    n = 160  # above the pooled-row threshold for full coupling
    st = make_state(n, key=8)
    d = v.KuramotoOscillator(n, 2.0, 0.1, 0.5, v.CouplingMode.full()).compute_derivatives(st)
    want = kuramoto(arrays(st), ("full", None), 2.0, 0.1, 0.5)
    same_bits(d.dphase, want[0])
    same_bits(d.dfrequency, want[2])


@pytest.mark.parametrize("k", [1, 2, 3, 4, 7, 8])
def test_pair_terms_shared_by_both_directions_keep_the_bits(k):
    # Each pair's trigonometry is evaluated once and used for both oscillators: ties, signed
    # zeros, a negative coupling and a matrix with one-sided zeros must still give the bits of
    # the plain per-pair formulas.
    n = 9
    rng = np.random.default_rng(k)
    phase = np.array([0.0, -0.0, 2.5, 2.5, 6.2, 0.3, 2.5, 4.0, -0.0])
    st = v.OscillatorState(phase, rng.uniform(0.2, 2.0, n), rng.uniform(-1, 1, n))
    m = rng.uniform(-1, 1, n * n)
    m[rng.random(n * n) < 0.4] = 0.0
    for mode, ref_mode in [(v.CouplingMode.sparse_knn(k), ("sparse", k)), (v.CouplingMode.full(), ("full", None)),
                           (v.CouplingMode.full(m), ("full", list(m)))]:
        for K in (1.3, -0.8):
            d = v.KuramotoOscillator(n, K, 0.2, 0.4, mode).compute_derivatives(st)
            want = kuramoto(arrays(st), ref_mode, K, 0.2, 0.4)
            for got, w in zip((d.dphase, d.damplitude, d.dfrequency), want):
                same_bits(got, w)
            d = v.HopfOscillator(n, K, 0.5, 0.4, mode).compute_derivatives(st)
            want = kuramoto(arrays(st), ref_mode, K, None, 0.4, hopf_mu=0.5)
            for got, w in zip((d.dphase, d.damplitude, d.dfrequency), want):
                same_bits(got, w)


def test_model_surface_and_errors():
    k = v.KuramotoOscillator(10, 1.0, 0.5, 0.0, v.CouplingMode.mean_field())
    assert repr(k) == "KuramotoOscillator(n=10, K=1, λ=0.5, γ=0)"
    assert (k.n_oscillators, k.coupling_strength, k.decay_rate, k.freq_adaptation_rate) == (10, 1.0, 0.5, 0.0)
    assert repr(v.StuartLandauOscillator(3, 0.5, 1.0, v.CouplingMode.full())) == "StuartLandauOscillator(n=3, K=0.5, μ=1)"
    assert repr(v.HopfOscillator(2, 2.0, -0.25, 0.1, v.CouplingMode.mean_field())) == "HopfOscillator(n=2, K=2, μ=-0.25, γ=0.1)"
    with pytest.raises(ValueError, match=r"^field `state` length 3 does not match expected 4$"):
        v.KuramotoOscillator(4, 1, 1, 0, v.CouplingMode.mean_field()).compute_derivatives(make_state(3))
    errors = [
        (lambda: v.KuramotoOscillator(4, 1, 1, 0, v.CouplingMode.sparse_knn(4)), "invalid k-NN count: k=4 must be less than N=4"),
        (lambda: v.HopfOscillator(4, 1, 1, 0, v.CouplingMode.sparse_knn(0)), "invalid k-NN count: k=0 must be less than N=4"),
        (lambda: v.KuramotoOscillator(4, 1, 1, 0, v.CouplingMode.full(np.zeros(15))),
         "field `coupling_matrix` length 15 does not match expected 16"),
        (lambda: v.KuramotoOscillator(4, NAN, 1, 0, v.CouplingMode.mean_field()),
         "non-finite value in `coupling_strength` at index 0: NaN"),
        (lambda: v.StuartLandauOscillator(0, 1, 1, v.CouplingMode.mean_field()), "oscillator population is empty"),
    ]
    bad = np.zeros(16)
    bad[5] = NAN
    errors.append((lambda: v.StuartLandauOscillator(4, 1, 1, v.CouplingMode.full(bad)),
                   "non-finite value in `coupling_matrix` at index 5: NaN"))
    for fn, msg in errors:
        with pytest.raises(ValueError) as e:
            fn()
        assert str(e.value) == msg
    with pytest.raises(TypeError, match="coupling_mode"):
        v.KuramotoOscillator(4, 1, 1, 0, "mean_field")
    with pytest.raises(OverflowError):
        v.KuramotoOscillator(-1, 1, 1, 0, v.CouplingMode.mean_field())
    with pytest.raises(TypeError, match="state"):
        k.compute_derivatives(None)


def test_saturating_coupling_is_clamped_not_refused():
    st = v.OscillatorState(np.zeros(4), np.ones(4), np.ones(4))
    d = v.KuramotoOscillator(4, 1e12, 0.5, 0.0, v.CouplingMode.mean_field()).compute_derivatives(st)
    assert list(d.damplitude) == [10000.0] * 4


# ---------------------------------------------------------------- finite-difference VJP

def test_vjp_matches_central_difference_of_reference():
    n = 5
    st = make_state(n, key=4)
    rng = np.random.default_rng(0)
    g = [rng.normal(size=n) for _ in range(3)]
    model = v.HopfOscillator(n, 1.2, 0.4, 0.3, v.CouplingMode.sparse_knn(2))
    got = model.dynamics_vjp(st, *g)
    base = [list(x) for x in arrays(st)]
    for f in range(3):
        want = []
        for i in range(n):
            ls = []
            for h in (1e-6, -1e-6):
                probe = [list(x) for x in base]
                probe[f][i] += h
                d = kuramoto(probe, ("sparse", 2), 1.2, None, 0.3, hopf_mu=0.4)
                total = -0.0
                for q in range(3):
                    for kk in range(n):
                        total += d[q][kk] * g[q][kk]
                ls.append(total)
            want.append((ls[0] - ls[1]) / 2e-6)
        same_bits(got[f], want)


def test_vjp_decay_and_errors():
    st = make_state(4, key=2)
    m = v.KuramotoOscillator(4, 0.0, 0.7, 0.0, v.CouplingMode.mean_field())
    z, one = np.zeros(4), np.ones(4)
    gp, ga, gf = m.dynamics_vjp(st, z, one, z)
    np.testing.assert_allclose(ga, -0.7, atol=1e-6)
    assert not gp.any() and not gf.any()
    with pytest.raises(ValueError, match=r"^field `grad_dfrequency` length 5 does not match expected 4$"):
        m.dynamics_vjp(st, z, z, np.zeros(5))
    with pytest.raises(ValueError, match=r"^field `grad_dphase` length 3"):
        m.dynamics_vjp(st, np.zeros(3), np.zeros(5), z)
    with pytest.raises(ValueError, match=r"^grad_damplitude must be contiguous$"):
        m.dynamics_vjp(st, z, np.zeros(8)[::2], z)
    with pytest.raises(TypeError, match="grad_damplitude"):
        m.dynamics_vjp(st, z, one.astype(np.float32), z)
    with pytest.raises(ValueError, match=r"^non-finite value in `gradient_\w+` at index \d+: "):
        m.dynamics_vjp(st, z, np.array([INF, 0, 0, 0]), z)


# ---------------------------------------------------------------- integrators

@pytest.mark.parametrize("kind", ["mean_field", "sparse", "full_matrix"])
def test_euler_and_rk4_match_reference_loops(kind):
    n = 6
    rng = np.random.default_rng(5)
    mode, ref_mode = mode_pair(kind, n, rng)
    model = v.KuramotoOscillator(n, 1.5, 0.2, 0.1, mode)
    f = lambda s: kuramoto(s, ref_mode, 1.5, 0.2, 0.1)
    st = make_state(n, key=6)
    for integ, ref_step in ((v.EulerIntegrator(), euler_step), (v.RK4Integrator(), rk4_step)):
        final, traj = integ.integrate_fixed(model, st, 20, 0.05, record_trajectory=True)
        cur = arrays(st)
        for s in traj:
            cur = ref_step(f, cur, 0.05)
            for got, want in zip(arrays(s), cur):
                same_bits(got, want)
        same_bits(final.phase, cur[0])
        assert traj[-1] is not final


def test_stuart_landau_rk4_reference():
    st = make_state(4, key=9)
    model = v.StuartLandauOscillator(4, 0.8, 1.0, v.CouplingMode.mean_field())
    got = v.RK4Integrator().step(model, st, 0.1)
    want = rk4_step(lambda s: stuart_landau(s, ("mean_field", None), 0.8, 1.0), arrays(st), 0.1)
    for g, w in zip(arrays(got), want):
        same_bits(g, w)


def test_result_wrap_clamp_and_labels():
    labels = np.array([2, 0, 1], dtype=np.uint32)
    st = v.OscillatorState(np.array([6.2, 0.0, 1.0]), np.array([10.0, 1e-6, 1.0]), np.array([1.0, -1.0, 0.0]), labels)
    model = v.KuramotoOscillator(3, 0.0, -5.0, 0.0, v.CouplingMode.mean_field())
    for integ in (v.EulerIntegrator(), v.RK4Integrator()):
        out = integ.step(model, st, 0.1)
        assert out.amplitude[0] == 10.0
        assert 0.0 <= out.phase[0] < 0.1
        np.testing.assert_array_equal(out.freq_band, labels)
    assert v.EulerIntegrator().step(model, st, 0.1).phase[1] == wrap(-0.1)
    plain = v.OscillatorState(np.zeros(2), np.ones(2), np.ones(2))
    assert v.RK4Integrator().step(v.KuramotoOscillator(2, 1, 0, 0, v.CouplingMode.mean_field()), plain, 0.1).freq_band is None


def test_integrator_errors():
    st = make_state(3)
    m = v.KuramotoOscillator(3, 1, 0, 0, v.CouplingMode.mean_field())
    rk = v.RK4Integrator()
    with pytest.raises(ValueError, match=r"^number of steps must be positive, got 0$"):
        rk.integrate_fixed(m, st, 0, -1)
    for dt, shown in [(0.0, "0"), (-0.0, "-0"), (NAN, "NaN"), (INF, "inf"), (-2.5, "-2.5")]:
        with pytest.raises(ValueError) as e:
            v.EulerIntegrator().step(m, st, dt)
        assert str(e.value) == f"invalid timestep: dt={shown}"
    rk.step(m, st, 5e-324)
    with pytest.raises(OverflowError):
        rk.integrate_fixed(m, st, -1, 0.1)
    for bad in (v.BandNetwork([3], [v.BandParams(1, 0)], []), "model", None):
        with pytest.raises(ValueError, match=r"^expected a KuramotoOscillator, StuartLandauOscillator, or HopfOscillator$"):
            rk.step(bad, st, 0.1)
    # The state is converted before the model.
    with pytest.raises(TypeError, match="state"):
        rk.step("model", None, 0.1)
    # An overflowing step is refused instead of returning a state with infinite phases.
    big = v.KuramotoOscillator(3, 0, 0, 0, v.CouplingMode.mean_field())
    fast = v.OscillatorState(np.zeros(3), np.ones(3), np.full(3, 5000.0))
    with pytest.raises(ValueError, match=r"^non-finite value in `phase` at index 0: inf$"):
        v.EulerIntegrator().step(big, fast, 1e306)
    sparse = v.KuramotoOscillator(3, 1, 0, 0, v.CouplingMode.sparse_knn())
    with pytest.raises(ValueError, match=r"^dynamics evaluation failed: field `state` length 3 does not match expected 4$"):
        rk.step(v.KuramotoOscillator(4, 1, 0, 0, v.CouplingMode.mean_field()), st, 0.1)
    assert sparse  # sparse models integrate like the others
    out, traj = rk.integrate_fixed(sparse, st, 1, 0.1)
    assert traj is None
    with pytest.raises(TypeError):
        v.EulerIntegrator(1)
    assert repr(v.EulerIntegrator()) == "EulerIntegrator()" and repr(rk) == "RK4Integrator()"


def test_one_euler_step_example():
    st = v.OscillatorState(np.array([0.0]), np.array([1.0]), np.array([2.0]))
    out = v.EulerIntegrator().step(v.KuramotoOscillator(1, 0, 0, 0, v.CouplingMode.mean_field()), st, 0.1)
    assert (out.phase[0], out.amplitude[0], out.frequency[0]) == (0.2, 1.0, 2.0)
    # The caller's state is never modified.
    assert st.phase[0] == 0.0


# ---------------------------------------------------------------- accuracy of the pair sums

def _exact_pair_sums(phase, amp, weight, pairs):
    """S_i, C_i and sum of |terms| of sum_j w_ij a_j sin/cos(theta_j - theta_i) in 60 digits."""
    import mpmath

    mpmath.mp.dps = 60
    out = []
    for i, js in enumerate(pairs):
        S = C = absS = absC = mpmath.mpf(0)
        for j in js:
            w = weight(i, j)
            if w == 0.0:
                continue
            d = mpmath.mpf(float(phase[j])) - mpmath.mpf(float(phase[i]))
            ts = mpmath.mpf(w) * mpmath.mpf(float(amp[j])) * mpmath.sin(d)
            tc = mpmath.mpf(w) * mpmath.mpf(float(amp[j])) * mpmath.cos(d)
            S, C, absS, absC = S + ts, C + tc, absS + abs(ts), absC + abs(tc)
        out.append((S, C, absS, absC, len(js)))
    return out


@pytest.mark.parametrize("kind", ["full", "full_matrix", "sparse"])
@pytest.mark.parametrize("spread", [2 * math.pi, 0.05, 1e-4, 1e-9, "cluster"])
def test_pair_sums_within_the_per_pair_error_bound(kind, spread):
    # The angle-difference form against the pair-by-pair formula evaluated in extended precision:
    # the error stays within n * eps * sum|terms|, the bound of the pair-by-pair sum itself.
    n = 48
    rng = np.random.default_rng(17)
    amp = rng.uniform(0.2, 2.0, n)
    K = 1.7
    if spread == "cluster":  # a tight cluster away from the mean phase, and stragglers
        raw = np.concatenate([rng.uniform(0, 1e-7, n - 8) + 5.5, rng.uniform(0, 2 * math.pi, 8)])
    else:
        raw = rng.uniform(0, spread, n) + 1.0
    st = v.OscillatorState(raw, amp, np.zeros(n))
    phase = np.array(st.phase)  # as the state holds them, in [0, 2*pi)
    if kind == "full":
        mode = v.CouplingMode.full()
        pairs = [[j for j in range(n) if j != i] for i in range(n)]
        weight = lambda i, j: (1.0 / n) * K
    elif kind == "full_matrix":
        m = rng.uniform(-1, 1, n * n)
        m[rng.random(n * n) < 0.3] = 0.0
        mode = v.CouplingMode.full(m)
        pairs = [list(range(n)) for _ in range(n)]
        weight = lambda i, j: m[i * n + j]
        K = 1.0  # the matrix carries the weights
    else:
        k = 9
        mode = v.CouplingMode.sparse_knn(k)
        from dynamics_ref import knn
        pairs = knn(list(phase), k)
        weight = lambda i, j: K / k
    d = v.KuramotoOscillator(n, K, 0.0, 0.0, mode).compute_derivatives(st)
    eps = np.finfo(float).eps
    for i, (S, C, absS, absC, terms) in enumerate(_exact_pair_sums(phase, amp, weight, pairs)):
        assert abs(d.dphase[i] - S) <= terms * eps * absS, (i, float(d.dphase[i] - S), float(absS))
        assert abs(d.damplitude[i] - C) <= terms * eps * absC, (i, float(d.damplitude[i] - C), float(absC))
