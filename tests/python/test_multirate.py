"""MultiRateIntegrator: inner Euler/RK4 sub-steps and the central-difference step VJP, against
plain re-implementations (dynamics_ref), the project's own Euler/RK4 integrators and PyTorch
autograd."""
import math

import numpy as np
import pytest

import velk._velk_core as v
from dynamics_ref import euler_step, kuramoto, rk4_step, stuart_landau, wrap, wrap_diff

NAN, INF = float("nan"), float("inf")
H0 = 6.0554544523933395e-06


def make_state(n, key=1, labels=None):
    s = v.OscillatorState.create_random(n, (0.5, 2.5), v.Seed(0, key))
    amp = np.random.default_rng(key).uniform(0.3, 1.8, n)
    return v.OscillatorState(s.phase, amp, s.frequency, labels)


def arrays(state):
    return state.phase, state.amplitude, state.frequency


def same_bits(got, want):
    np.testing.assert_array_equal(np.asarray(got), np.asarray(want, dtype=np.float64))


def ref_multirate(f, state, dt, sub_steps, method):
    inner_step = euler_step if method == "euler" else rk4_step
    cur = [list(map(float, x)) for x in state]
    inner = dt / sub_steps
    for _ in range(sub_steps):
        cur = inner_step(f, cur, inner)
    return cur


def ref_step_vjp(f, state, dt, sub_steps, method, g):
    """Central differences with h = cbrt(eps)·max(|x|, 1); result phases differenced on the circle."""
    base = [list(map(float, x)) for x in state]
    n = len(base[0])

    def linear(out):
        total = -0.0
        for i in range(n):
            total += g[1][i] * out[1][i]
        for i in range(n):
            total += g[2][i] * out[2][i]
        return total

    grads = []
    for field in range(3):
        row = []
        for k in range(n):
            x = base[field][k]
            h = H0 * max(abs(x), 1.0)
            plus = [list(r) for r in base]
            minus = [list(r) for r in base]
            plus[field][k] = x + h
            minus[field][k] = x - h
            op = ref_multirate(f, plus, dt, sub_steps, method)
            om = ref_multirate(f, minus, dt, sub_steps, method)
            dphase = -0.0
            for i in range(n):
                dphase += g[0][i] * wrap_diff(op[0][i] - om[0][i])
            row.append((dphase + (linear(op) - linear(om))) / (h + h))
        grads.append(row)
    return grads


MODELS = {
    "kuramoto_mean_field": (lambda n: v.KuramotoOscillator(n, 1.4, 0.2, 0.15, v.CouplingMode.mean_field()),
                            lambda s: kuramoto(s, ("mean_field", None), 1.4, 0.2, 0.15)),
    "kuramoto_sparse": (lambda n: v.KuramotoOscillator(n, 1.1, 0.3, 0.2, v.CouplingMode.sparse_knn(2)),
                        lambda s: kuramoto(s, ("sparse", 2), 1.1, 0.3, 0.2)),
    "hopf_full": (lambda n: v.HopfOscillator(n, 0.9, 0.5, 0.1, v.CouplingMode.full()),
                  lambda s: kuramoto(s, ("full", None), 0.9, None, 0.1, hopf_mu=0.5)),
    "stuart_landau": (lambda n: v.StuartLandauOscillator(n, 0.7, 1.0, v.CouplingMode.mean_field()),
                      lambda s: stuart_landau(s, ("mean_field", None), 0.7, 1.0)),
}


def test_h0_is_cube_root_of_epsilon():
    assert math.cbrt(2.0 ** -52) == H0


# ---------------------------------------------------------------- step and integrate

@pytest.mark.parametrize("method", ["rk4", "euler"])
@pytest.mark.parametrize("name", list(MODELS))
def test_step_matches_reference_to_the_bit(method, name):
    n = 5
    make_model, f = MODELS[name]
    st = make_state(n, key=7)
    integ = v.MultiRateIntegrator(3, method)
    out = integ.step(make_model(n), st, 0.2)
    for got, want in zip(arrays(out), ref_multirate(f, arrays(st), 0.2, 3, method)):
        same_bits(got, want)


@pytest.mark.parametrize("method,inner", [("euler", v.EulerIntegrator), ("rk4", v.RK4Integrator)])
def test_reduces_to_the_inner_integrator(method, inner):
    labels = np.array([3, 1, 4, 1], dtype=np.uint32)
    st = make_state(4, key=11, labels=labels)
    model = v.KuramotoOscillator(4, 2.0, 0.1, 0.3, v.CouplingMode.full())
    # One sub-step is one inner step of the full dt.
    one = v.MultiRateIntegrator(1, method).step(model, st, 0.3)
    for got, want in zip(arrays(one), arrays(inner().step(model, st, 0.3))):
        same_bits(got, want)
    # n sub-steps are n inner steps of dt / n.
    many = v.MultiRateIntegrator(7, method).step(model, st, 0.3)
    final, _ = inner().integrate_fixed(model, st, 7, 0.3 / 7)
    for got, want in zip(arrays(many), arrays(final)):
        same_bits(got, want)
    np.testing.assert_array_equal(many.freq_band, labels)
    assert v.MultiRateIntegrator(2, method).step(model, v.OscillatorState(st.phase, st.amplitude, st.frequency),
                                                  0.1).freq_band is None


def test_integrate_runs_outer_steps():
    st = make_state(4, key=2)
    before = [a.copy() for a in arrays(st)]
    model = v.HopfOscillator(4, 1.0, 0.3, 0.2, v.CouplingMode.sparse_knn())
    integ = v.MultiRateIntegrator(4, "Euler")
    final, traj = integ.integrate(model, st, 3, 0.05, record_trajectory=True)
    assert len(traj) == 3 and traj[-1] is not final
    cur = st
    for s in traj:
        cur = integ.step(model, cur, 0.05)
        for got, want in zip(arrays(s), arrays(cur)):
            same_bits(got, want)
    for got, want in zip(arrays(final), arrays(cur)):
        same_bits(got, want)
    again, none = integ.integrate(model, st, 3, 0.05)
    assert none is None
    same_bits(again.phase, final.phase)
    for a, b in zip(arrays(st), before):
        same_bits(a, b)


def test_surface_and_construction_errors():
    d = v.MultiRateIntegrator()
    assert (d.sub_steps, d.method, repr(d)) == (10, "rk4", "MultiRateIntegrator(sub_steps=10, method=RK4)")
    e = v.MultiRateIntegrator(method="Euler", sub_steps=3)
    assert (e.sub_steps, e.method, repr(e)) == (3, "euler", "MultiRateIntegrator(sub_steps=3, method=Euler)")
    assert v.MultiRateIntegrator(2, "RK4").method == "rk4"
    # Lower-casing is Unicode's: the Kelvin sign reads as k.
    assert v.MultiRateIntegrator(2, "r\u212a4").method == "rk4"
    assert v.MultiRateIntegrator.__text_signature__ == '(sub_steps=10, method="rk4")'
    assert v.MultiRateIntegrator.step.__text_signature__ == "($self, model, state, dt)"
    assert v.MultiRateIntegrator.step_vjp.__text_signature__ == (
        "($self, model, state, dt, grad_phase, grad_amplitude, grad_frequency)")
    assert v.MultiRateIntegrator.integrate.__text_signature__ == (
        "($self, model, state, n_steps, dt, record_trajectory=False)")
    assert v.MultiRateIntegrator.__module__ == "velk._velk_core"
    for args, msg in [((0,), "number of steps must be positive, got 0"),
                      ((4, "rk2"), "method must be 'rk4' or 'euler', got 'rk2'"),
                      ((0, "Heun "), "method must be 'rk4' or 'euler', got 'Heun '")]:
        with pytest.raises(ValueError) as err:
            v.MultiRateIntegrator(*args)
        assert str(err.value) == msg
    with pytest.raises(OverflowError):
        v.MultiRateIntegrator(-1)
    with pytest.raises(TypeError, match="method"):
        v.MultiRateIntegrator(2, 4)
    with pytest.raises(TypeError, match="sub_steps"):
        v.MultiRateIntegrator("2")
    names = v.__all__
    i = names.index("MultiRateIntegrator")
    for other in ("EulerIntegrator", "RK4Integrator", "RK45Integrator", "AdaptiveResult", "ExponentialIntegrator"):
        if other in names:
            assert names.index(other) < i
    assert names.index("BandParams") > i


def test_step_and_integrate_errors():
    st = make_state(3)
    m = v.KuramotoOscillator(3, 1, 0, 0, v.CouplingMode.mean_field())
    integ = v.MultiRateIntegrator(2)
    for dt, shown in [(0.0, "0"), (-0.0, "-0"), (NAN, "NaN"), (INF, "inf"), (-1.5, "-1.5")]:
        with pytest.raises(ValueError) as e:
            integ.step(m, st, dt)
        assert str(e.value) == f"invalid timestep: dt={shown}"
    with pytest.raises(ValueError, match=r"^number of steps must be positive, got 0$"):
        integ.integrate(m, st, 0, -1.0)
    with pytest.raises(ValueError, match=r"^invalid timestep: dt=NaN$"):
        integ.integrate(m, st, 2, NAN)
    with pytest.raises(ValueError, match=r"^dynamics evaluation failed: field `state` length 3 does not match expected 4$"):
        integ.step(v.KuramotoOscillator(4, 1, 0, 0, v.CouplingMode.mean_field()), st, 0.1)
    with pytest.raises(ValueError, match=r"^expected a KuramotoOscillator, StuartLandauOscillator, or HopfOscillator$"):
        integ.integrate("model", st, 1, 0.1)
    with pytest.raises(TypeError, match="state"):
        integ.step("model", None, 0.1)
    with pytest.raises(OverflowError):
        integ.integrate(m, st, -1, 0.1)


# ---------------------------------------------------------------- step_vjp

@pytest.mark.parametrize("method,name", [("rk4", "kuramoto_mean_field"), ("euler", "kuramoto_sparse"),
                                         ("rk4", "stuart_landau")])
def test_step_vjp_matches_reference_to_the_bit(method, name):
    n = 4
    make_model, f = MODELS[name]
    # A large frequency gives a perturbation scaled by |x|.
    st = v.OscillatorState(make_state(n, key=5).phase, np.array([0.5, 1.5, 0.9, 1.2]),
                           np.array([0.3, -40.0, 1.7, 2.2]))
    rng = np.random.default_rng(9)
    g = [rng.normal(size=n) for _ in range(3)]
    got = v.MultiRateIntegrator(2, method).step_vjp(make_model(n), st, 0.1, *g)
    assert isinstance(got, v.StateDerivatives)
    want = ref_step_vjp(f, arrays(st), 0.1, 2, method, g)
    same_bits(got.dphase, want[0])
    same_bits(got.damplitude, want[1])
    same_bits(got.dfrequency, want[2])


def test_step_vjp_matches_autograd():
    torch = pytest.importorskip("torch")
    n, K, lam, gamma, dt, sub = 5, 1.3, 0.25, 0.4, 0.2, 3
    st = make_state(n, key=13)
    rng = np.random.default_rng(3)
    g = [rng.normal(size=n) for _ in range(3)]

    def f(p, a, w):
        x = (a * torch.cos(p)).sum() * (1.0 / n)
        y = (a * torch.sin(p)).sum() * (1.0 / n)
        psi, kr = torch.atan2(y, x), torch.sqrt(y * y + x * x) * K
        s, c = torch.sin(psi - p), torch.cos(psi - p)
        return kr * s + w, kr * c - lam * a, (kr * gamma * s) / n

    leaves = [torch.tensor(np.asarray(x), dtype=torch.float64, requires_grad=True) for x in arrays(st)]
    y = list(leaves)
    h = dt / sub
    for _ in range(sub):
        k1 = f(*y)
        k2 = f(*[y[i] + h / 2 * k1[i] for i in range(3)])
        k3 = f(*[y[i] + h / 2 * k2[i] for i in range(3)])
        k4 = f(*[y[i] + h * k3[i] for i in range(3)])
        y = [y[i] + h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]) for i in range(3)]
    loss = sum((torch.tensor(g[i]) * y[i]).sum() for i in range(3))
    loss.backward()
    model = v.KuramotoOscillator(n, K, lam, gamma, v.CouplingMode.mean_field())
    got = v.MultiRateIntegrator(sub, "rk4").step_vjp(model, st, dt, *g)
    for mine, leaf in zip((got.dphase, got.damplitude, got.dfrequency), leaves):
        np.testing.assert_allclose(mine, leaf.grad.numpy(), rtol=1e-7, atol=1e-8)


def test_step_vjp_result_phase_crossing_the_seam():
    # Oscillator 0 lands on 2π after the step: one probe wraps to just above 0, the other stays
    # just below 2π. The gradient is the circle's, not a jump of 2π over 2h.
    dt, omega = 0.1, 5.0
    st = v.OscillatorState(np.array([v.TAU - dt * omega, 1.0]), np.ones(2), np.array([omega, 1.0]))
    model = v.KuramotoOscillator(2, 0.0, 0.0, 0.0, v.CouplingMode.mean_field())
    out = v.MultiRateIntegrator(4, "euler").step(model, st, dt)
    assert min(out.phase[0], v.TAU - out.phase[0]) < 1e-9
    for method in ("euler", "rk4"):
        d = v.MultiRateIntegrator(4, method).step_vjp(model, st, dt, np.array([1.0, 0.0]), np.zeros(2), np.zeros(2))
        np.testing.assert_allclose(d.dphase, [1.0, 0.0], atol=1e-9)
        np.testing.assert_allclose(d.dfrequency, [dt, 0.0], atol=1e-9)
        np.testing.assert_array_equal(d.damplitude, [0.0, 0.0])


def test_step_vjp_zero_cotangents_and_unguarded_values():
    st = make_state(3, key=4)
    model = v.KuramotoOscillator(3, 0.0, 0.0, 0.0, v.CouplingMode.mean_field())
    integ = v.MultiRateIntegrator(2, "euler")
    z = np.zeros(3)
    d = integ.step_vjp(model, st, 0.1, z, z, z)
    for x in (d.dphase, d.damplitude, d.dfrequency):
        np.testing.assert_array_equal(x, z)
    # The amplitude map is the identity here: a cotangent of 1e6 comes back unclamped.
    d = integ.step_vjp(model, st, 0.1, z, np.full(3, 1e6), z)
    np.testing.assert_allclose(d.damplitude, 1e6, rtol=1e-8)


def test_step_vjp_errors():
    n = 4
    st = make_state(n)
    m = v.KuramotoOscillator(n, 1, 0, 0, v.CouplingMode.mean_field())
    integ = v.MultiRateIntegrator(2)
    z = np.zeros(n)
    cases = [
        ((m, st, NAN, np.zeros(1), z, z), "invalid timestep: dt=NaN"),
        ((m, st, 0.1, z, np.zeros(n + 1), z),
         "dynamics evaluation failed: field `grad_amplitude` length 5 does not match expected 4"),
        ((m, st, 0.1, np.zeros(2), np.zeros(n + 1), np.zeros(0)),
         "dynamics evaluation failed: field `grad_phase` length 2 does not match expected 4"),
        ((m, st, 0.1, z, z, np.zeros(2 * n)[::2]), "grad_frequency must be contiguous"),
        ((m, st, 0.1, z, np.array([0.0, INF, 0.0, 0.0]), z),
         "dynamics evaluation failed: non-finite value in `gradient_phase` at index 0: NaN"),
        # The model is converted before the arrays' contiguity is checked.
        (("model", st, 0.1, np.zeros(2 * n)[::2], z, z),
         "expected a KuramotoOscillator, StuartLandauOscillator, or HopfOscillator"),
        ((v.KuramotoOscillator(3, 1, 0, 0, v.CouplingMode.mean_field()), st, 0.1, z, z, z),
         "dynamics evaluation failed: field `state` length 4 does not match expected 3"),
    ]
    for args, msg in cases:
        with pytest.raises(ValueError) as e:
            integ.step_vjp(*args)
        assert str(e.value) == msg
    # Array types are checked before the model.
    with pytest.raises(TypeError, match="grad_amplitude"):
        integ.step_vjp("model", st, 0.1, z, z.astype(np.float32), z)
    with pytest.raises(TypeError, match="grad_phase"):
        integ.step_vjp(m, st, 0.1, [0.0] * n, z, z)
    with pytest.raises(TypeError, match="state"):
        integ.step_vjp(m, None, 0.1, z, z, z)
    empty = np.zeros(0)
    with pytest.raises(ValueError, match="grad_phase` length 0"):
        integ.step_vjp(m, st, 0.1, empty, z, z)
