"""DiscreteDeltaThetaGammaBridge: the discrete delta/theta/gamma band network against a scalar model."""
import inspect
import math

import numpy as np
import pytest
import torch

import sleef_ref
import velk._velk_core as core
from bands_ref import (amplitude_update, circular_gap, model_step, oracle_params, random_params, torch_layout,
                       wrap)
from train_layers_ref import TWO_PI, cap
from other_thread import errors_on_another_thread

torch.set_default_dtype(torch.float64)


def step(bridge, phase, amp, dt):
    p, a = bridge.step(torch.as_tensor(phase), torch.as_tensor(amp), dt)
    return cap(p).numpy(), cap(a).numpy()


def random_state(rows, n, seed, amp_range=(0.2, 2.0)):
    g = np.random.default_rng(seed)
    return g.uniform(0, TWO_PI, (rows, n)), g.uniform(*amp_range, (rows, n))


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "sizes,c,counter,key",
    [((2, 3, 4), 2.0, 0, 0), ((3, 2, 5), 0.7, 11, 5), ((2, 2, 3), 0.0, 3, 0), ((8, 2, 2), -2.0, 1, 2)],
)
def test_seeded_weights_match_pcg_oracle(sizes, c, counter, key):
    seeded = core.DiscreteDeltaThetaGammaBridge(*sizes, coupling_strength=c, pac_depth=-0.4, delta_freq=1.5,
                                                theta_freq=5.0, gamma_freq=33.0, seed_counter=counter, seed_key=key)
    p = oracle_params(*sizes, c=c, pac=-0.4, freqs=(1.5, 5.0, 33.0), counter=counter, key=key)
    if c <= 0:  # constant coupling matrices, nothing drawn: the gates take the first draws
        assert np.all(p["w_delta"] == (-c) / sizes[0])
        assert p["w_pac_dt"].tobytes() == oracle_params(*sizes, c=0.0, counter=counter, key=key)["w_pac_dt"].tobytes()
    loaded = core.DiscreteDeltaThetaGammaBridge(*sizes, seed_counter=999)
    loaded.load_torch_weights(torch_layout(p))
    phase, amp = random_state(3, sum(sizes), seed=counter + 7)
    for dt in (0.01, 0.3):
        a, b = step(seeded, phase, amp, dt), step(loaded, phase, amp, dt)
        assert a[0].tobytes() == b[0].tobytes() and a[1].tobytes() == b[1].tobytes()
    other = core.DiscreteDeltaThetaGammaBridge(*sizes, coupling_strength=c, seed_counter=counter + 1, seed_key=key)
    if c > 0:
        assert not np.array_equal(step(other, phase, amp, 0.3)[0], step(seeded, phase, amp, 0.3)[0])


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (dict(n_delta=0, n_theta=0), "delta requires at least one oscillator, got 0"),
        (dict(n_theta=0, coupling_strength=float("nan")), "theta requires at least one oscillator, got 0"),
        (dict(n_gamma=0), "gamma requires at least one oscillator, got 0"),
        (dict(coupling_strength=float("inf"), pac_depth=float("nan")), "non-finite parameter `coupling_strength`: inf"),
        (dict(pac_depth=float("nan"), delta_freq=float("inf")), "non-finite parameter `pac_depth`: NaN"),
        (dict(delta_freq=float("-inf")), "non-finite parameter `delta_freq`: -inf"),
        (dict(theta_freq=float("nan")), "non-finite parameter `theta_freq`: NaN"),
        (dict(gamma_freq=float("inf")), "non-finite parameter `gamma_freq`: inf"),
    ],
)
def test_constructor_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        core.DiscreteDeltaThetaGammaBridge(**kwargs)
    assert str(e.value) == message


def test_constructor_surface():
    b = core.DiscreteDeltaThetaGammaBridge()
    assert (b.n_delta, b.n_theta, b.n_gamma, b.n_total) == (8, 16, 64, 88)
    b = core.DiscreteDeltaThetaGammaBridge(1, 2, 3, -1.0, 7.5, -2.0, 0.0, -40.0, 5, 6)  # all positional
    assert (b.n_delta, b.n_theta, b.n_gamma, b.n_total) == (1, 2, 3, 6)
    with pytest.raises(OverflowError):
        core.DiscreteDeltaThetaGammaBridge(n_theta=-1)
    with pytest.raises(TypeError, match="pac_depth"):
        core.DiscreteDeltaThetaGammaBridge(pac_depth="x")
    with pytest.raises(TypeError, match="seed_key"):
        core.DiscreteDeltaThetaGammaBridge(seed_key=1.5)
    with pytest.raises(MemoryError):
        core.DiscreteDeltaThetaGammaBridge(1 << 40, 1, 1)
    with pytest.raises(MemoryError):
        core.DiscreteDeltaThetaGammaBridge(1, 1 << 33, 1 << 33)
    cls = core.DiscreteDeltaThetaGammaBridge
    assert str(inspect.signature(cls)) == (
        "(n_delta=8, n_theta=16, n_gamma=64, coupling_strength=2.0, pac_depth=0.3, delta_freq=2.0, "
        "theta_freq=6.0, gamma_freq=40.0, seed_counter=0, seed_key=0)")
    sigs = {"step": "(self, /, phase, amplitude, dt)", "integrate": "(self, /, phase, amplitude, n_steps, dt)",
            "order_parameters": "(self, /, phase)", "pac_index": "(self, /, phase, amplitude)",
            "load_torch_weights": "(self, /, weights)"}
    for name, sig in sigs.items():
        assert str(inspect.signature(getattr(cls, name))) == sig
    assert cls.step.__doc__ == "Advance one macro step. Returns `(new_phase, new_amplitude)` capsules."
    assert cls.integrate.__doc__ == "Advance `n_steps` macro steps. Returns `(final_phase, final_amplitude)`."
    assert cls.order_parameters.__doc__ == "Per-band Kuramoto order parameters `(r_delta, r_theta, r_gamma)`."
    assert cls.pac_index.__doc__ == "PAC modulation indices `(pac_dt, pac_tg)`."
    assert cls.load_torch_weights.__doc__.startswith("Replace the network parameters from the Python `nn.Module` mirrors.")
    assert "w_pac_dt [n_theta, 2*n_delta]" in cls.load_torch_weights.__doc__
    assert "load_torch_weights" in cls.__doc__ and "no checkpoint" in cls.__doc__
    assert not hasattr(cls, "state_dict") and not hasattr(cls, "load_state_dict")
    assert cls.__module__ == "velk._velk_core"


def test_registered_in_the_hierarchical_step():
    names = list(core.__all__)
    assert "DiscreteDeltaThetaGammaBridge" in names
    at = names.index("DiscreteDeltaThetaGammaBridge")
    assert at > names.index("HolomorphicEpTrainer")  # after the train_layers step


# ---------------------------------------------------------------- the step


@pytest.mark.parametrize("sizes,rows,dt,seed", [((2, 3, 4), 3, 0.01, 1), ((4, 5, 6), 2, 0.37, 2), ((3, 7, 2), 4, 1.0, 3)])
def test_step_matches_the_scalar_model(sizes, rows, dt, seed):
    p = random_params(*sizes, seed)
    b = core.DiscreteDeltaThetaGammaBridge(*sizes)
    b.load_torch_weights(torch_layout(p))
    phase, amp = random_state(rows, sum(sizes), seed)
    phase[0, 0] = -0.1  # wraps to the top of the circle
    phase[1, -1] = 9.0
    got_phase, got_amp = step(b, phase, amp, dt)
    want_phase, want_amp, bound = model_step(phase, amp, p, sizes, dt)
    assert np.all((got_phase >= 0) & (got_phase < TWO_PI))
    assert np.all(circular_gap(got_phase, want_phase) <= bound)
    np.testing.assert_allclose(got_amp, want_amp, rtol=1e-12, atol=0)
    # Given the step's phases, the gates and amplitudes have no fast form: the same bits.
    _, exact_amp, _ = model_step(phase, amp, p, sizes, dt, gate_phase=got_phase)
    assert got_amp.tobytes() == exact_amp.tobytes()
    assert np.all((got_amp >= 1e-6) & (got_amp <= 10))


def test_one_oscillator_bands_advance_exactly():
    p = random_params(1, 1, 1, 5)
    b = core.DiscreteDeltaThetaGammaBridge(1, 1, 1)
    b.load_torch_weights(torch_layout(p))
    phase, amp = random_state(6, 3, 9)
    phase[0] = [-0.1, 0.0, TWO_PI - 1e-17]
    dt = 0.013
    got_phase, got_amp = step(b, phase, amp, dt)
    s = dt * TWO_PI
    freqs = np.concatenate([p["delta_freq"], p["theta_freq"], p["gamma_freq"]])
    assert got_phase.tobytes() == wrap(phase + freqs[None, :] * s).tobytes()
    want_phase, want_amp, _ = model_step(phase, amp, p, (1, 1, 1), dt)
    assert got_phase.tobytes() == want_phase.tobytes()
    assert got_amp.tobytes() == want_amp.tobytes()


def test_amplitude_clamps_and_phase_wrap_edges():
    b = core.DiscreteDeltaThetaGammaBridge(1, 1, 1, delta_freq=0.0, theta_freq=0.0, gamma_freq=0.0)
    amp = np.array([[0.0, 1.0, 1.0], [20.0, 1.0, 1.0], [100.0, 1.0, 1.0]])
    phase = np.array([[-0.1, 0.0, 0.0], [TWO_PI, 0.0, 0.0], [0.5, 0.0, 0.0]])
    got_phase, got_amp = step(b, phase, amp, 1e-6)
    assert got_amp[0, 0] == 1e-6 and got_amp[1, 0] == 10.0
    assert got_phase[1, 0] == 0.0  # a result of exactly 2π becomes 0
    assert got_phase[0, 0] == wrap(np.array(-0.1))
    _, got_amp = step(b, phase, amp, 0.01)
    assert got_amp[2, 0] == 1e-6  # 100 − 9999 overshoots below zero
    # Subnormal steps are accepted.
    step(b, phase, amp, 5e-324)


def test_gate_saturates_in_single_precision():
    p = oracle_params(1, 1, 1)
    for name in ("w_delta", "w_theta", "w_gamma", "w_pac_dt", "w_pac_tg"):
        p[name] = np.zeros_like(p[name])
    b = core.DiscreteDeltaThetaGammaBridge(1, 1, 1)
    for bias, want in ((16.7, 1.0), (-88.8, 0.0)):
        p["b_pac_dt"] = np.array([bias])
        p["b_pac_tg"] = np.array([bias])
        b.load_torch_weights(torch_layout(p))
        _, amp = step(b, np.zeros((1, 3)), np.full((1, 3), 0.5), 1e-9)
        gated = 0.5 * want
        assert amp[0, 1] == amplitude_update(np.array(gated), 1.0, 1e-9)


@pytest.mark.parametrize("dt,text", [(0.0, "0"), (-0.01, "-0.01"), (float("nan"), "NaN"), (float("inf"), "inf")])
def test_invalid_timestep_is_reported_before_the_width(dt, text):
    b = core.DiscreteDeltaThetaGammaBridge()
    bad = torch.zeros(4, 89)
    for call in (lambda: b.step(bad, bad, dt), lambda: b.integrate(bad, bad, 2, dt)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == f"invalid timestep dt = {text}, must be finite and > 0"


def test_step_shape_and_argument_errors():
    b = core.DiscreteDeltaThetaGammaBridge()
    with pytest.raises(ValueError) as e:
        b.step(torch.zeros(4, 89), torch.zeros(4, 89), 0.01)
    assert str(e.value) == "phase expected shape [4, 88], got [4, 89]"
    with pytest.raises(ValueError) as e:
        b.step(torch.zeros(4, 88), torch.zeros(4, 87), 0.01)
    assert str(e.value) == "amplitude expected shape [4, 88], got [4, 87]"
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor, got shape \[88\]$"):
        b.step(torch.zeros(88), torch.zeros(88), 0.01)
    with pytest.raises(ValueError, match="float64|dtype"):
        b.step(torch.zeros(4, 88, dtype=torch.float32), torch.zeros(4, 88), 0.01)
    with pytest.raises(TypeError, match="dt"):
        b.step(torch.zeros(4, 88), torch.zeros(4, 88), "x")
    with pytest.raises(TypeError, match="n_steps"):
        b.integrate(torch.zeros(4, 88), torch.zeros(4, 88), -1.5, 0.01)
    p, a = b.step(torch.zeros(0, 88), torch.zeros(0, 88), 0.01)  # an empty batch steps to an empty state
    assert cap(p).shape == (0, 88) and cap(a).shape == (0, 88)


def test_integrate_equals_repeated_steps_and_zero_steps_copy():
    b = core.DiscreteDeltaThetaGammaBridge(3, 4, 5, seed_counter=2)
    phase, amp = random_state(2, 12, 4)
    p, a = phase, amp
    for _ in range(3):
        p, a = step(b, p, a, 0.02)
    ip, ia = b.integrate(torch.as_tensor(phase), torch.as_tensor(amp), 3, 0.02)
    assert cap(ip).numpy().tobytes() == p.tobytes() and cap(ia).numpy().tobytes() == a.tobytes()
    odd = torch.rand(2, 5)
    zp, za = b.integrate(odd, odd * 2, 0, float("nan"))
    assert torch.equal(cap(zp), odd) and torch.equal(cap(za), odd * 2)
    with pytest.raises(ValueError, match=r"^amplitude expected shape \[2, 5\], got \[2, 4\]$"):
        b.integrate(odd, odd[:, :4].contiguous(), 0, 0.01)
    src = torch.as_tensor(phase)
    out, _ = b.integrate(src, torch.as_tensor(amp), 0, 0.01)
    out = cap(out)
    out[0, 0] = 123.0  # the result never aliases the input
    assert src[0, 0] != 123.0


def test_long_integration_runs_without_a_graph():
    b = core.DiscreteDeltaThetaGammaBridge(8, 16, 64)
    phase, amp = random_state(32, 88, 1)
    p, a = b.integrate(torch.as_tensor(phase), torch.as_tensor(amp), 1000, 0.001)
    p, a = cap(p), cap(a)
    assert not p.requires_grad and torch.all((p >= 0) & (p < TWO_PI)) and torch.all((a >= 1e-6) & (a <= 10))


# ---------------------------------------------------------------- diagnostics


def test_order_parameters():
    b = core.DiscreteDeltaThetaGammaBridge(2, 3, 4)
    phase = torch.cat([torch.full((1, 9), math.pi / 2), torch.full((1, 9), 3 * math.pi / 2)])
    assert b.order_parameters(phase) == (1.0, 1.0, 1.0)  # the batch mean (π) comes first
    g = np.random.default_rng(3).uniform(0, TWO_PI, (5, 9))
    m = g.sum(axis=0) / 5
    want = []
    for lo, hi in ((0, 2), (2, 5), (5, 9)):
        c, s = sum(sleef_ref.cos(float(v)) for v in m[lo:hi]), sum(sleef_ref.sin(float(v)) for v in m[lo:hi])
        n = hi - lo
        want.append(min(math.hypot(c / n, s / n), 1.0))
    got = b.order_parameters(torch.as_tensor(g))
    np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-15)
    bad = torch.as_tensor(g).clone()
    bad[1, 3] = float("nan")
    r = b.order_parameters(bad)
    assert r[1] == 0.0 and r[0] == got[0] and r[2] == got[2]
    assert b.order_parameters(torch.zeros(0, 9)) == (0.0, 0.0, 0.0)
    with pytest.raises(ValueError, match=r"^phase expected shape \[5, 9\], got \[5, 8\]$"):
        b.order_parameters(torch.zeros(5, 8))


def test_pac_index():
    b = core.DiscreteDeltaThetaGammaBridge(2, 3, 4)
    phase = torch.zeros(2, 9)
    amp = torch.ones(2, 9)
    pdt, ptg = b.pac_index(phase, amp)
    assert pdt == 1.0 / (1.0 + 1e-8) and ptg == 1.0 / (1.0 + 1e-8)
    assert b.pac_index(phase, torch.zeros(2, 9)) == (0.0, 0.0)
    e = b.pac_index(torch.zeros(0, 9), torch.zeros(0, 9))
    assert math.isnan(e[0]) and math.isnan(e[1])
    g = np.random.default_rng(5)
    ph, am = g.uniform(0, TWO_PI, (3, 9)), g.uniform(0, 2, (3, 9))
    want_dt = want_tg = 0.0
    for r in range(3):
        mu_d, mu_t = sum(ph[r, :2]) / 2, sum(ph[r, 2:5]) / 3
        num = sum(sleef_ref.cos(mu_d) * v for v in am[r, 2:5]) / 3
        want_dt += abs(num / (sum(am[r, 2:5]) / 3 + 1e-8))
        num = sum(sleef_ref.cos(mu_t) * v for v in am[r, 5:]) / 4
        want_tg += abs(num / (sum(am[r, 5:]) / 4 + 1e-8))
    np.testing.assert_allclose(b.pac_index(torch.as_tensor(ph), torch.as_tensor(am)), (want_dt / 3, want_tg / 3),
                               rtol=1e-14)


F32 = "unsupported DLPack dtype: code=2, bits=32, lanes=1"


@pytest.mark.parametrize("phase,amplitude,message", [
    ((2, 10), (2, 10), "phase expected shape [2, 9], got [2, 10]"),
    ((2, 9), (3, 9), "amplitude expected shape [2, 9], got [3, 9]"),
    # Both tensors are imported before either shape is checked.
    ((2, 8), ((2, 9), torch.float32), F32),
    (((2, 9), torch.float32), (3, 9), F32),
    ((9,), ((2, 9), torch.float32), "expected a 2-D tensor, got shape [9]"),
])
def test_pac_index_refusals_in_order(phase, amplitude, message):
    def tensor(form):
        shape, dtype = form if isinstance(form[0], tuple) else (form, torch.float64)
        return torch.zeros(*shape, dtype=dtype)
    with pytest.raises(ValueError) as e:
        core.DiscreteDeltaThetaGammaBridge(2, 3, 4).pac_index(tensor(phase), tensor(amplitude))
    assert str(e.value) == message


# ---------------------------------------------------------------- weights


def test_load_torch_weights_refusals_leave_the_network():
    b = core.DiscreteDeltaThetaGammaBridge(8, 16, 4, seed_counter=3)
    phase, amp = random_state(2, 28, 8)
    before = step(b, phase, amp, 0.05)
    good = torch_layout(oracle_params(8, 16, 4, counter=3))
    with pytest.raises(ValueError, match=r"^expected 13 weight tensors, got 12$"):
        b.load_torch_weights(good[:12])
    bad = list(good)
    bad[6] = torch.zeros(16, 17)
    with pytest.raises(ValueError) as e:
        b.load_torch_weights(bad)
    assert str(e.value) == "w_pac_dt expected shape [16, 16], got [17, 16]"
    bad = list(good)
    bad[4] = torch.zeros(16, 15)
    bad[9] = torch.zeros(3)
    with pytest.raises(ValueError) as e:
        b.load_torch_weights(bad)
    assert str(e.value) == "w_theta expected shape [16, 16], got [16, 15]"  # the earlier field only
    bad = list(good)
    bad[10] = torch.zeros(1)
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor, got shape \[1\]$"):
        b.load_torch_weights(bad)
    with pytest.raises(TypeError, match="weights"):
        b.load_torch_weights("abcdefghijklm")
    after = step(b, phase, amp, 0.05)
    assert before[0].tobytes() == after[0].tobytes() and before[1].tobytes() == after[1].tobytes()
    # The square delta-to-theta gate is transposed like any other.
    p = oracle_params(8, 16, 4, counter=3)
    p["w_pac_dt"] = np.random.default_rng(0).normal(size=(16, 16))
    b.load_torch_weights(tuple(torch_layout(p)))
    ref = core.DiscreteDeltaThetaGammaBridge(8, 16, 4)
    ref.load_torch_weights(torch_layout(p))
    assert step(b, phase, amp, 0.05)[1].tobytes() == step(ref, phase, amp, 0.05)[1].tobytes()
    want = model_step(phase, amp, p, (8, 16, 4), 0.05)[1]
    np.testing.assert_allclose(step(b, phase, amp, 0.05)[1], want, rtol=1e-12)


def test_thread_binding_and_borrows():
    b = core.DiscreteDeltaThetaGammaBridge(1, 1, 1)
    caught = errors_on_another_thread(lambda: b.n_total)
    assert len(caught) == 1 and "DiscreteDeltaThetaGammaBridge is unsendable, but sent to another thread" in str(caught[0])
    weights = torch_layout(oracle_params(1, 1, 1))

    class LoadsWhileStepping:
        def __dlpack__(self, *args, **kw):
            b.load_torch_weights(weights)  # needs the exclusive borrow that step's shared one blocks
            return torch.zeros(1, 3).__dlpack__()

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.step(LoadsWhileStepping(), torch.zeros(1, 3), 0.01)

    class StepsWhileLoading:
        def __dlpack__(self, *args, **kw):
            b.step(torch.zeros(1, 3), torch.zeros(1, 3), 0.01)
            return torch.zeros(1).__dlpack__()

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.load_torch_weights([StepsWhileLoading()] + weights[1:])
    b.load_torch_weights(weights)  # both borrows were released
