"""Dormand-Prince adaptive integration and the exponential integrator: a plain-Python DOPRI5
loop for the step control (to the bit), SciPy's solve_ivp(RK45) for accuracy, scipy.linalg.expm
and scipy.sparse.linalg.expm_multiply for the dense and Krylov paths, and the closed-form
solution of a linear model."""
import inspect
import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.linalg import expm
from scipy.sparse.linalg import expm_multiply

import velk._velk_core as v
from dynamics_ref import kuramoto, sanitize_amp, stuart_landau, wrap

TAU = 2 * math.pi

# ---------------------------------------------------------------- helpers


def make_state(n, key=1, freq=(0.5, 2.5)):
    s = v.OscillatorState.create_random(n, freq, v.Seed(0, key))
    amp = np.random.default_rng(key).uniform(0.3, 1.8, n)
    return v.OscillatorState(s.phase, amp, s.frequency)


def flat(state):
    return np.concatenate([state.phase, state.amplitude, state.frequency])


def same_bits(a, b):
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


def phase_close(a, b, tol):
    d = np.angle(np.exp(1j * (np.asarray(a) - np.asarray(b))))
    assert np.max(np.abs(d)) < tol, np.max(np.abs(d))


# Dormand-Prince 5(4): stage rows (non-zero coefficients), fifth- and fourth-order weights.
ROWS = {
    2: [(0, 1 / 5)],
    3: [(0, 3 / 40), (1, 9 / 40)],
    4: [(0, 44 / 45), (1, -56 / 15), (2, 32 / 9)],
    5: [(0, 19372 / 6561), (1, -25360 / 2187), (2, 64448 / 6561), (3, -212 / 729)],
    6: [(0, 9017 / 3168), (1, -355 / 33), (2, 46732 / 5247), (3, 49 / 176), (4, -5103 / 18656)],
    7: [(0, 35 / 384), (2, 500 / 1113), (3, 125 / 192), (4, -2187 / 6784), (5, 11 / 84)],
}
B = (35 / 384, 500 / 1113, 125 / 192, -2187 / 6784, 11 / 84)
BH = (5179 / 57600, 7571 / 16695, 393 / 640, -92097 / 339200, 187 / 2100, 1 / 40)


def stage_state(y, ks, row, h, n):
    out = []
    for j in range(3 * n):
        x = y[j]
        for i, a in ROWS[row]:
            x = x + (h * a) * ks[i][j]
        out.append(sanitize_amp(x) if n <= j < 2 * n else x)
    return [out[:n], out[n:2 * n], out[2 * n:]]


def fifth(y, h, k, j):
    return y[j] + h * ((((B[0] * k[0][j] + B[1] * k[2][j]) + B[2] * k[3][j]) + B[3] * k[4][j]) + B[4] * k[5][j])


def ref_dopri_step(f, state, dt):
    n = len(state[0])
    y = [x for part in state for x in part]
    k = [sum(f(state), [])]
    for s in range(2, 7):
        k.append(sum(f(stage_state(y, k, s, dt, n)), []))
    new = [fifth(y, dt, k, j) for j in range(3 * n)]
    return [wrap(p) for p in new[:n]], [sanitize_amp(a) for a in new[n:2 * n]], new[2 * n:]


def ref_dopri_adaptive(f, state, t_span, dt_init, rtol, atol):
    """The adaptive loop, operation by operation; 0/0 error terms count as zero."""
    n = len(state[0])
    cur = [list(map(float, part)) for part in state]
    t, dt, acc, rej, k1 = 0.0, min(dt_init, t_span), 0, 0, None
    while True:
        y = sum(cur, [])
        if k1 is None:
            k1 = sum(f(cur), [])
        h = min(dt, t_span - t)
        k = [k1]
        for s in range(2, 8):
            k.append(sum(f(stage_state(y, k, s, h, n)), []))
        ss = 0.0
        y5 = []
        for j in range(3 * n):
            a = fifth(y, h, k, j)
            kk = [k[0][j], k[2][j], k[3][j], k[4][j], k[5][j], k[6][j]]
            y4 = y[j] + h * (((((BH[0] * kk[0] + BH[1] * kk[1]) + BH[2] * kk[2]) + BH[3] * kk[3]) + BH[4] * kk[4]) + BH[5] * kk[5])
            e = a - y4
            sc = atol + rtol * max(abs(y[j]), abs(a))
            y5.append(a)
            if e == 0.0 and sc == 0.0:
                continue
            ss += (e / sc) * (e / sc)
        err = math.sqrt(ss / (3 * n))
        if err <= 1.0:
            cur = [[wrap(p) for p in y5[:n]], [sanitize_amp(x) for x in y5[n:2 * n]], y5[2 * n:]]
            k1 = k[6]
            factor = 5.0 if err == 0.0 else min(max(0.9 * err ** -0.2, 0.2), 5.0)
            t = t + h
            acc += 1
            dt = max(dt * factor, 1e-14)
            if t >= t_span:
                break
        else:
            k1 = None
            rej += 1
            factor = min(max(0.9 * err ** -0.2, 0.2), 1.0)
            dt = max(dt * factor, 1e-14)
        if not t < t_span:
            break
    return cur, acc, rej, dt


def kuramoto_case(mode, n, K=1.7, lam=0.3, gamma=0.25):
    py = v.CouplingMode.mean_field() if mode == "mean_field" else v.CouplingMode.full()
    return v.KuramotoOscillator(n, K, lam, gamma, py), lambda s: kuramoto(s, (mode, None), K, lam, gamma)


def stuart_landau_case(mode, n, K=0.8, mu=0.6):
    py = v.CouplingMode.mean_field() if mode == "mean_field" else v.CouplingMode.full()
    return v.StuartLandauOscillator(n, K, mu, py), lambda s: stuart_landau(s, (mode, None), K, mu)


def arrays(state):
    return [list(state.phase), list(state.amplitude), list(state.frequency)]


# ---------------------------------------------------------------- RK45: step control to the bit


@pytest.mark.parametrize("case,t_span,dt_init,rtol,atol", [
    (lambda: kuramoto_case("mean_field", 6), 2.0, 0.01, 1e-6, 1e-8),
    (lambda: kuramoto_case("full", 5), 1.5, 0.8, 1e-9, 1e-12),    # starts too large: rejections
    (lambda: stuart_landau_case("full", 4), 3.0, 0.1, 1e-5, 0.0),  # atol 0
    (lambda: kuramoto_case("mean_field", 3, gamma=0.0), 1.0, 5.0, 1e-7, 0.0),  # dt_init > t_span
])
def test_adaptive_run_matches_reference_loop(case, t_span, dt_init, rtol, atol):
    model, ref = case()
    st = make_state(model.n_oscillators if hasattr(model, "n_oscillators") else 4, key=4)
    res = v.RK45Integrator(rtol, atol).integrate_adaptive(model, st, t_span, dt_init, record_trajectory=True)
    want, acc, rej, dt = ref_dopri_adaptive(ref, arrays(st), t_span, dt_init, rtol, atol)
    same_bits(flat(res.final_state), sum(want, []))
    assert (res.accepted_steps, res.rejected_steps, res.final_dt) == (acc, rej, dt)
    assert len(res.trajectory) == acc
    same_bits(flat(res.trajectory[-1]), flat(res.final_state))
    if dt_init > 1.0:
        assert rej > 0 or t_span < dt_init


def test_uncontrolled_step_matches_reference_and_ignores_tolerances():
    model, ref = kuramoto_case("full", 5)
    st = make_state(5, key=9)
    got = v.RK45Integrator().step(model, st, 0.07)
    same_bits(flat(got), sum(ref_dopri_step(ref, arrays(st), 0.07), []))
    a, ta = v.RK45Integrator(1e-2, 1.0, 1).integrate_fixed(model, st, 4, 0.05, True)
    b, tb = v.RK45Integrator().integrate_fixed(model=model, state=st, n_steps=4, dt=0.05, record_trajectory=True)
    same_bits(flat(a), flat(b))
    assert len(ta) == len(tb) == 4


# ---------------------------------------------------------------- RK45: accuracy against SciPy


@pytest.mark.parametrize("make_model,n", [
    (lambda n: v.KuramotoOscillator(n, 1.2, 1.0, 0.1, v.CouplingMode.mean_field()), 16),
    (lambda n: v.KuramotoOscillator(n, 2.0, 1.5, 0.3, v.CouplingMode.full()), 8),
    (lambda n: v.HopfOscillator(n, 0.9, 0.5, 0.2, v.CouplingMode.mean_field()), 12),
    (lambda n: v.StuartLandauOscillator(n, 0.7, 0.4, v.CouplingMode.full()), 6),
])
def test_adaptive_accuracy_against_solve_ivp(make_model, n):
    model = make_model(n)
    rng = np.random.default_rng(n)  # phases within one radian: couplings keep amplitudes positive
    st = v.OscillatorState(rng.uniform(0, 1, n), rng.uniform(0.3, 1.8, n), rng.uniform(0.5, 2.5, n))

    def rhs(_t, y):
        s = v.OscillatorState(y[:n].copy(), y[n:2 * n].copy(), y[2 * n:].copy())
        d = model.compute_derivatives(s)
        return np.concatenate([d.dphase, d.damplitude, d.dfrequency])

    t_end, rtol, atol = 2.5, 1e-9, 1e-11
    res = v.RK45Integrator(rtol, atol).integrate_adaptive(model, st, t_end, 0.01)
    amp = res.final_state.amplitude
    assert np.all((amp > 1e-3) & (amp < 9))  # the ODE itself: no clamping on the way
    ref = solve_ivp(rhs, (0, t_end), flat(st), method="RK45", rtol=rtol, atol=atol).y[:, -1]
    got = flat(res.final_state)
    phase_close(got[:n], ref[:n], 1e-6)
    np.testing.assert_allclose(got[n:], ref[n:], rtol=1e-6, atol=1e-8)
    assert res.accepted_steps > 5


# ---------------------------------------------------------------- RK45: surface and errors


def test_rk45_surface():
    assert v.RK45Integrator.__text_signature__ == "(rtol=1e-6, atol=1e-8, max_steps=100000)"
    assert v.RK45Integrator.integrate_adaptive.__text_signature__ == (
        "($self, model, state, t_span, dt_init, record_trajectory=False)")
    assert v.RK45Integrator.step.__text_signature__ == "($self, model, state, dt)"
    assert repr(v.RK45Integrator(1e-3, 0.0, 5)) == "RK45Integrator()"
    assert v.AdaptiveResult.__module__ == "velk._velk_core"
    with pytest.raises(TypeError):
        v.AdaptiveResult()
    with pytest.raises(TypeError):
        v.RK45Integrator(1e-6, 1e-8, 10, 4)


@pytest.mark.parametrize("kwargs,msg", [
    (dict(rtol=0.0), "invalid tolerance: rtol=0"),
    (dict(rtol=float("nan")), "invalid tolerance: rtol=NaN"),
    (dict(rtol=-1e-7, atol=-1.0), "invalid tolerance: rtol=-0.0000001"),
    (dict(atol=-1e-9), "invalid tolerance: atol=-0.000000001"),
    (dict(atol=float("inf")), "invalid tolerance: atol=inf"),
    (dict(max_steps=0), "number of steps must be positive, got 0"),
])
def test_rk45_constructor_errors(kwargs, msg):
    with pytest.raises(ValueError, match="^" + msg.replace(".", r"\.") + "$"):
        v.RK45Integrator(**kwargs)


def test_rk45_constructor_accepts_edges():
    v.RK45Integrator(atol=0.0)
    v.RK45Integrator(atol=-0.0)
    with pytest.raises(OverflowError):
        v.RK45Integrator(max_steps=-1)


def zero_model():
    # N = 1, λ = 0, ω = 0: every derivative is zero.
    return v.KuramotoOscillator(1, 1.0, 0.0, 0.0, v.CouplingMode.mean_field())


def zero_state():
    return v.OscillatorState(np.array([1.0]), np.array([0.5]), np.array([0.0]))


@pytest.mark.parametrize("atol", [1e-8, 0.0])
def test_zero_error_finishes_in_one_step(atol):
    # With atol = 0 the zero frequency divides 0 by 0: counted as no error, not as a failure.
    res = v.RK45Integrator(atol=atol).integrate_adaptive(zero_model(), zero_state(), 0.002, 1.0)
    assert (res.accepted_steps, res.rejected_steps, res.final_dt) == (1, 0, 0.01)
    assert repr(res) == "AdaptiveResult(accepted=1, rejected=0, final_dt=1.00e-2)"
    assert res.trajectory is None
    r2 = v.RK45Integrator().integrate_adaptive(zero_model(), zero_state(), 2.0, 3.0, True)
    assert repr(r2) == "AdaptiveResult(accepted=1, rejected=0, final_dt=1.00e1)"
    assert r2.trajectory[0] is not r2.trajectory[0] and r2.final_state is not r2.final_state


def test_adaptive_errors_and_limits():
    m, st = kuramoto_case("mean_field", 4)[0], make_state(4)
    rk = v.RK45Integrator()
    for args, msg in [((0.0, -1.0), "invalid timestep: dt=-1"), ((float("nan"), 0.1), "invalid timestep: dt=NaN"),
                      ((float("inf"), 0.1), "invalid timestep: dt=inf"), ((1e-15, 0.1), "adaptive step size dropped below minimum 0.00000000000001"),
                      ((1.0, 1e-15), "adaptive step size dropped below minimum 0.00000000000001")]:
        with pytest.raises(ValueError, match="^" + msg.replace(".", r"\.") + "$"):
            rk.integrate_adaptive(m, st, *args)
    assert rk.integrate_adaptive(m, st, 1e-14, 1e-14).accepted_steps == 1
    # A first attempt that is rejected uses up a budget of one.
    with pytest.raises(ValueError, match=r"^adaptive integration did not meet tolerance within 1 steps$"):
        v.RK45Integrator(1e-12, 1e-14, 1).integrate_adaptive(m, st, 5.0, 5.0)
    ok = v.RK45Integrator(1e-3, 1e-3, 1).integrate_adaptive(zero_model(), zero_state(), 1.0, 1.0)
    assert ok.accepted_steps == 1
    tight = v.RK45Integrator(1e-10, 1e-12, 40)
    with pytest.raises(ValueError, match="within 40 steps"):
        tight.integrate_adaptive(m, st, 10.0, 0.5)
    budget = v.RK45Integrator(1e-6, 1e-8, 60).integrate_adaptive(m, st, 3.0, 2.0)
    assert budget.accepted_steps + budget.rejected_steps <= 60 and budget.rejected_steps > 0
    # Conversion order: state, t_span, dt_init, record_trajectory, then the model.
    with pytest.raises(TypeError, match="state"):
        rk.integrate_adaptive(m, "x", 1.0, 0.1)
    with pytest.raises(TypeError, match="t_span"):
        rk.integrate_adaptive("not a model", st, "x", 0.1)
    with pytest.raises(ValueError, match="^expected a KuramotoOscillator, StuartLandauOscillator, or HopfOscillator$"):
        rk.integrate_adaptive(v.CouplingMode.mean_field(), st, 1.0, 0.1)


# ---------------------------------------------------------------- exponential integrator


def jacobian_fd(model, state):
    """The finite-difference Jacobian built the same way as the integrator (step 2^-26)."""
    n = len(state.phase)
    y = flat(state)
    d0 = model.compute_derivatives(state)
    f0 = np.concatenate([d0.dphase, d0.damplitude, d0.dfrequency])
    J = np.zeros((3 * n, 3 * n))
    for j in range(3 * n):
        yp = y.copy()
        yp[j] += 2.0 ** -26
        d = model.compute_derivatives(v.OscillatorState(yp[:n], yp[n:2 * n], yp[2 * n:]))
        J[:, j] = (np.concatenate([d.dphase, d.damplitude, d.dfrequency]) - f0) * 2.0 ** 26
    return J, f0


def exp_euler_reference(model, state, dt, krylov):
    J, f = jacobian_fd(model, state)
    y = flat(state)
    g = f - J @ y
    D = y.size
    if krylov:
        a = expm_multiply(dt * J, y)
        aug = np.zeros((D + 1, D + 1))
        aug[:D, :D] = dt * J
        aug[:D, D] = dt * g
        e = np.zeros(D + 1)
        e[D] = 1.0
        b = expm_multiply(aug, e)[:D]
    else:
        a = expm(dt * J) @ y
        big = np.zeros((2 * D, 2 * D))
        big[:D, :D] = dt * J
        big[:D, D:] = np.eye(D)
        b = dt * (expm(big)[:D, D:] @ g)
    return a + b


def check_against(got, want, n, tol):
    phase_close(got.phase, want[:n], tol)
    np.testing.assert_allclose(got.amplitude, np.clip(want[n:2 * n], 1e-6, 10), rtol=tol, atol=tol)
    np.testing.assert_allclose(got.frequency, want[2 * n:], rtol=tol, atol=tol)


@pytest.mark.parametrize("kwargs,krylov", [
    (dict(), False),                                         # dense path
    (dict(max_direct_dim=0, krylov_rank=1000), True),       # Krylov, full space
    (dict(stiff_mode=True, max_krylov_stiff=1000), True),   # stiff Krylov path
])
@pytest.mark.parametrize("make_model", [
    lambda n: v.KuramotoOscillator(n, 2.5, 0.4, 0.3, v.CouplingMode.full()),
    lambda n: v.StuartLandauOscillator(n, 1.1, 0.8, v.CouplingMode.mean_field()),
])
def test_exponential_step_against_scipy(kwargs, krylov, make_model):
    n = 6
    model, st = make_model(n), make_state(n, key=12)
    ei = v.ExponentialIntegrator(3 * n, **kwargs)
    for dt in (0.01, 0.3):
        check_against(ei.step(model, st, dt), exp_euler_reference(model, st, dt, krylov), n, 1e-9)


def test_krylov_with_small_rank_converges():
    n = 40
    model, st = v.KuramotoOscillator(n, 1.0, 0.2, 0.1, v.CouplingMode.mean_field()), make_state(n, key=3)
    want = exp_euler_reference(model, st, 0.01, True)
    got = v.ExponentialIntegrator(3 * n, krylov_rank=16).step(model, st, 0.01)  # 120 < 150: dense
    check_against(got, want, n, 1e-9)
    kry = v.ExponentialIntegrator(3 * n, krylov_rank=12, max_direct_dim=100).step(model, st, 0.01)
    check_against(kry, want, n, 1e-7)


def test_linear_model_closed_form():
    # K = 0: dθ = ω, dA = −λA, dω = 0, so θ(t) = θ0 + ωt and A(t) = A0·e^{−λt}.
    n, lam, dt, steps = 5, 0.7, 0.05, 40
    model = v.KuramotoOscillator(n, 0.0, lam, 0.5, v.CouplingMode.mean_field())
    st = make_state(n, key=21)
    t = dt * steps
    for kwargs in (dict(), dict(max_direct_dim=3, krylov_rank=4), dict(stiff_mode=True)):
        ei = v.ExponentialIntegrator(3 * n, **kwargs)
        final, traj = ei.integrate(model, st, steps, dt, record_trajectory=True, recompute_jacobian_every=7)
        assert len(traj) == steps
        same_bits(flat(traj[-1]), flat(final))
        phase_close(final.phase, st.phase + st.frequency * t, 1e-9)
        np.testing.assert_allclose(final.amplitude, st.amplitude * np.exp(-lam * t), rtol=1e-9)
        np.testing.assert_allclose(final.frequency, st.frequency, rtol=1e-12)


def test_stiff_krylov_dimension_follows_the_condition_number():
    n = 6
    model, st = v.KuramotoOscillator(n, 2.0, 0.4, 0.3, v.CouplingMode.full()), make_state(n, key=2)
    # A huge threshold adds nothing to the rank; a tiny one raises it to the cap.
    low = v.ExponentialIntegrator(3 * n, krylov_rank=4, stiff_mode=True, stiff_cond_threshold=1e300)
    same_bits(flat(low.step(model, st, 0.2)), flat(v.ExponentialIntegrator(3 * n, krylov_rank=4, max_direct_dim=0).step(model, st, 0.2)))
    high = v.ExponentialIntegrator(3 * n, krylov_rank=4, stiff_mode=True, stiff_cond_threshold=1e-300, max_krylov_stiff=7)
    same_bits(flat(high.step(model, st, 0.2)), flat(v.ExponentialIntegrator(3 * n, krylov_rank=7, max_direct_dim=0).step(model, st, 0.2)))


def test_zero_derivatives_leave_the_state_unchanged():
    st = zero_state()
    for kwargs in (dict(), dict(max_direct_dim=0), dict(stiff_mode=True)):
        out = v.ExponentialIntegrator(3, **kwargs).step(zero_model(), st, 0.5)
        same_bits(flat(out), flat(st))


def test_recompute_every_zero_is_every_step():
    n = 4
    model, st = v.HopfOscillator(n, 1.5, 0.3, 0.2, v.CouplingMode.full()), make_state(n, key=5)
    ei = v.ExponentialIntegrator(3 * n)
    a, ta = ei.integrate(model, st, 3, 0.1, recompute_jacobian_every=0)
    b, _ = ei.integrate(model, st, 3, 0.1)
    c, _ = ei.integrate(model, st, 3, 0.1, recompute_jacobian_every=3)
    same_bits(flat(a), flat(b))
    assert ta is None
    assert not np.array_equal(flat(a), flat(c))
    first = ei.step(model, st, 0.1)
    same_bits(flat(ei.integrate(model, st, 1, 0.1, True)[1][0]), flat(first))


def test_exponential_surface():
    assert str(inspect.signature(v.ExponentialIntegrator)) == (
        "(dim, krylov_rank=16, max_direct_dim=150, stiff_mode=False, stiff_cond_threshold=20.0, max_krylov_stiff=48)")
    assert v.ExponentialIntegrator.integrate.__text_signature__ == (
        "($self, model, state, n_steps, dt, record_trajectory=False, recompute_jacobian_every=1)")
    e = v.ExponentialIntegrator(9)
    assert repr(e) == "ExponentialIntegrator(dim=9, krylov_rank=9, use_krylov=false, stiff_mode=false)"
    assert (e.dim, e.krylov_rank, e.use_krylov, e.stiff_mode) == (9, 9, False, False)
    assert v.ExponentialIntegrator(1).krylov_rank == 1
    assert v.ExponentialIntegrator(151).use_krylov and not v.ExponentialIntegrator(150).use_krylov
    s = v.ExponentialIntegrator(151, stiff_mode=True)
    assert s.use_krylov and s.stiff_mode
    assert repr(s) == "ExponentialIntegrator(dim=151, krylov_rank=16, use_krylov=true, stiff_mode=true)"
    v.ExponentialIntegrator(6, max_direct_dim=0, stiff_cond_threshold=float("nan"), max_krylov_stiff=0)


@pytest.mark.parametrize("args,kwargs,msg", [
    ((0,), {}, "system dimension must be positive, got 0"),
    ((6, 1), {}, "krylov_rank must be >= 2, got 1"),
    ((0, 1), {}, "system dimension must be positive, got 0"),
    ((6,), dict(stiff_mode=True, max_krylov_stiff=0), "max_krylov_stiff must be >= 1 in stiff mode, got 0"),
])
def test_exponential_constructor_errors(args, kwargs, msg):
    with pytest.raises(ValueError, match="^" + msg + "$"):
        v.ExponentialIntegrator(*args, **kwargs)


def test_exponential_call_errors():
    n = 4
    model, st = kuramoto_case("mean_field", n)[0], make_state(n)
    e = v.ExponentialIntegrator(9)
    with pytest.raises(ValueError, match="^system dimension must be positive, got 12$"):
        e.step(model, st, 0.1)
    with pytest.raises(ValueError, match="^system dimension must be positive, got 12$"):
        e.integrate(model, st, 2, 0.1)
    with pytest.raises(ValueError, match="^invalid timestep: dt=0$"):
        e.step(model, st, 0.0)  # dt is checked before the dimension
    with pytest.raises(ValueError, match="^number of steps must be positive, got 0$"):
        e.integrate(model, st, 0, float("nan"))
    with pytest.raises(OverflowError):
        e.integrate(model, st, 2, 0.1, recompute_jacobian_every=-1)
    with pytest.raises(ValueError, match="^expected a KuramotoOscillator"):
        v.ExponentialIntegrator(12).step(object(), st, 0.1)
    # A step so large that dt·J overflows is refused instead of looping or converting inf.
    ok = v.ExponentialIntegrator(12)
    with pytest.raises(ValueError, match=r"^non-finite value in `matrix` at index \d+: inf$"):
        ok.step(model, st, 1e308)
    with pytest.raises(ValueError, match=r"^non-finite value in `\w+` at index \d+: "):
        ok.step(model, st, 1e300)


def test_one_integrator_serves_many_sizes_and_labels():
    # Scratch storage carries nothing between calls: sizes and band labels change freely.
    rk = v.RK45Integrator(1e-7, 1e-9)
    m5, _ = kuramoto_case("full", 5)
    m3, _ = kuramoto_case("mean_field", 3)
    s5 = make_state(5, key=31)
    labelled = v.OscillatorState(s5.phase, s5.amplitude, s5.frequency, np.array([0, 1, 2, 1, 0], dtype=np.uint32))
    s3 = make_state(3, key=32)
    first = rk.integrate_adaptive(m5, labelled, 1.0, 0.1, True)
    second = rk.integrate_adaptive(m3, s3, 1.0, 0.1)
    rk.step(m5, labelled, 0.3)
    third = rk.integrate_adaptive(m5, labelled, 1.0, 0.1)
    same_bits(flat(second.final_state), flat(v.RK45Integrator(1e-7, 1e-9).integrate_adaptive(m3, s3, 1.0, 0.1).final_state))
    same_bits(flat(first.final_state), flat(third.final_state))
    same_bits(first.final_state.freq_band, [0, 1, 2, 1, 0])
    assert all(s.freq_band is not None for s in first.trajectory)
    assert second.final_state.freq_band is None
