"""The oscillator-aware optimizers: steps bit for bit against NumPy forms of their rules, the
constructor tests and texts, and the JSON state (keys, order, round trips, refusals)."""
import inspect
import json
import math
import threading

import numpy as np
import pytest
import torch

import velk._velk_core as core
import sleef_ref

NAN = float("nan")
INF = float("inf")
rng = np.random.default_rng(99)


def t(x):
    return torch.tensor(np.asarray(x, dtype=np.float64))


def run(out):
    return torch.from_dlpack(out).numpy().copy()


def test_registration_and_signatures():
    names = list(core.__all__)
    pos = [names.index(n) for n in ["SyncGdBridge", "ScalrBridge", "RipBridge"]]
    assert pos == sorted(pos) and pos[2] == pos[0] + 2
    assert names.index("TrainingHooks") > pos[2] or "TrainingHooks" not in names
    assert str(inspect.signature(core.ScalrBridge)) == (
        "(lr=0.01, momentum=0.0, weight_decay=0.0, r_min=0.1, alpha=1.0, warmup_steps=0, "
        "oscillation_window=20, oscillation_threshold=0.01, oscillation_decay=0.95, "
        "adaptive_r_min=False, r_min_ema_alpha=0.1)")
    assert str(inspect.signature(core.SyncGdBridge)) == \
        "(lr=0.01, momentum=0.0, weight_decay=0.0, sync_penalty=0.1, critical_order=0.5, dampening=0.0)"
    assert str(inspect.signature(core.RipBridge)) == "(n_oscillators, lr=0.01, target_amplitude=1.0)"
    assert str(inspect.signature(core.RipBridge.step)) == "(self, /, coupling, grad=None, phase=None, amplitude=None)"
    assert str(inspect.signature(core.ScalrBridge.step)) == "(self, /, param, grad=None, order_parameter=None)"
    assert core.RipBridge.n_oscillators.__doc__ == "Number of oscillators the coupling matrix couples."


def test_thread_bound():
    errors = []
    for opt in [core.ScalrBridge(), core.SyncGdBridge(), core.RipBridge(2)]:
        def use():
            try:
                opt.state_dict()
            except BaseException as e:  # noqa: BLE001
                errors.append(str(e))

        th = threading.Thread(target=use)
        th.start()
        th.join()
    assert errors == [n + " is unsendable, but sent to another thread" for n in ["ScalrBridge", "SyncGdBridge", "RipBridge"]]


# ---------------------------------------------------------------- constructors

@pytest.mark.parametrize("cls,kwargs,text", [
    (core.ScalrBridge, dict(lr=-1.0), "Invalid learning rate: -1"),
    (core.ScalrBridge, dict(lr=NAN, momentum=-1), "Invalid learning rate: NaN"),
    (core.ScalrBridge, dict(momentum=INF), "Invalid momentum value: inf"),
    (core.ScalrBridge, dict(weight_decay=-0.5), "Invalid weight_decay value: -0.5"),
    (core.ScalrBridge, dict(r_min=1.5, alpha=0), "r_min must be in [0, 1], got 1.5"),
    (core.ScalrBridge, dict(alpha=0), "alpha must be positive, got 0"),
    (core.ScalrBridge, dict(alpha=-0.0), "alpha must be positive, got -0"),
    (core.ScalrBridge, dict(oscillation_threshold=INF), "non-finite parameter `oscillation_threshold`: inf"),
    (core.ScalrBridge, dict(oscillation_decay=NAN), "non-finite parameter `oscillation_decay`: NaN"),
    (core.ScalrBridge, dict(r_min_ema_alpha=-INF), "non-finite parameter `r_min_ema_alpha`: -inf"),
    (core.SyncGdBridge, dict(lr=-2), "Invalid learning rate: -2"),
    (core.SyncGdBridge, dict(sync_penalty=-0.1), "Invalid sync_penalty value: -0.1"),
    (core.SyncGdBridge, dict(critical_order=1.5), "critical_order must be in [0, 1], got 1.5"),
    (core.SyncGdBridge, dict(dampening=NAN), "non-finite parameter `dampening`: NaN"),
    (core.RipBridge, dict(n_oscillators=0, lr=-1), "oscillators requires at least one oscillator, got 0"),
    (core.RipBridge, dict(n_oscillators=2, lr=-1), "Invalid learning rate: -1"),
    (core.RipBridge, dict(n_oscillators=2, target_amplitude=0.0), "target_amplitude must be positive, got 0"),
])
def test_constructor_refusals(cls, kwargs, text):
    with pytest.raises(ValueError) as e:
        cls(**kwargs)
    assert str(e.value) == text


def test_constructor_accepts_edges_and_converts():
    core.ScalrBridge(lr=-0.0, momentum=5e-324, oscillation_threshold=-1, oscillation_decay=7, r_min_ema_alpha=3,
                     warmup_steps=2**64 - 1)
    core.SyncGdBridge(dampening=-1, lr=0)
    core.RipBridge(1, lr=0)
    with pytest.raises(OverflowError):
        core.ScalrBridge(warmup_steps=-1)
    with pytest.raises(OverflowError):
        core.RipBridge(-1)
    with pytest.raises(TypeError, match="lr"):
        core.SyncGdBridge(lr="x")
    with pytest.raises(TypeError, match="adaptive_r_min"):
        core.ScalrBridge(adaptive_r_min=1)


# ---------------------------------------------------------------- NumPy forms of the rules

class NpScalr:
    def __init__(self, lr=0.01, momentum=0.0, weight_decay=0.0, r_min=0.1, alpha=1.0, warmup_steps=0,
                 oscillation_window=20, oscillation_threshold=0.01, oscillation_decay=0.95,
                 adaptive_r_min=False, r_min_ema_alpha=0.1):
        self.__dict__.update(locals())
        del self.__dict__["self"]
        self.step_count, self.lr_decay_factor, self.r_ema = 0, 1.0, None
        self.order_history, self.lr_history, self.buf = [], [], None

    def step(self, p, g, r):
        self.step_count += 1
        if r is not None:
            self.order_history.append(r)
            if self.adaptive_r_min and math.isfinite(r):
                a = self.r_min_ema_alpha
                self.r_ema = r if self.r_ema is None else a * r + (1.0 - a) * self.r_ema
                self.r_min = min(max(0.3 * self.r_ema, 0.01), 0.5)
        w = self.oscillation_window
        if w >= 1 and len(self.order_history) >= w:
            x = np.array(self.order_history[-w:])
            m = np.cumsum(x)[-1] / w
            v = np.cumsum((x - m) ** 2)[-1] / w
            if v > self.oscillation_threshold:
                self.lr_decay_factor = self.oscillation_decay * self.lr_decay_factor
        scale = 1.0
        if r is not None and not math.isnan(r) and self.step_count > self.warmup_steps:
            c = min(max(r, 0.0), 1.0)
            pw = c if self.alpha == 1.0 else sleef_ref.pow(c, self.alpha)
            scale = self.r_min + (1.0 - self.r_min) * pw
        rate = (scale * self.lr) * self.lr_decay_factor
        self.lr_history.append(rate)
        return sgd(self, p, g, rate, 0.0)


class NpSyncGd:
    def __init__(self, lr=0.01, momentum=0.0, weight_decay=0.0, sync_penalty=0.1, critical_order=0.5, dampening=0.0):
        self.__dict__.update(locals())
        del self.__dict__["self"]
        self.order_history, self.penalty_history, self.buf = [], [], None

    def step(self, p, g, r):
        scale = 1.0
        if r is not None:
            self.order_history.append(r)
            diff = self.critical_order - r
            d = diff if diff > 0 else 0.0
            self.penalty_history.append(self.sync_penalty * (d * d))
            k = 2.0 * self.sync_penalty * d
            scale = max(1.0 - k, 0.1) if k > 0 else 1.0
        return sgd(self, p, g, scale * self.lr, self.dampening)


def sgd(o, p, g, rate, dampening):
    if g is None:
        return p.copy()
    if o.weight_decay != 0:
        g = g + p * o.weight_decay
    if o.momentum != 0:
        o.buf = g if o.buf is None else o.buf * o.momentum + g * (1.0 - dampening)
        g = o.buf
    return p - g * rate


def r_values(g, n):
    vals = list(g.uniform(-0.3, 1.3, n))
    for k in g.integers(0, n, 3):
        vals[k] = None
    return vals


@pytest.mark.parametrize("kwargs", [
    dict(), dict(momentum=0.9, weight_decay=0.01), dict(warmup_steps=3, alpha=2.5, oscillation_window=4),
    dict(adaptive_r_min=True, r_min_ema_alpha=0.3, oscillation_window=1, oscillation_threshold=-1.0,
         oscillation_decay=0.5, momentum=0.5),
    dict(r_min=1.0, alpha=0.5, lr=0.3, oscillation_threshold=0.0, oscillation_window=3),
])
def test_scalr_steps_bit_exact(kwargs):
    g = np.random.default_rng(len(str(kwargs)))
    opt, ref = core.ScalrBridge(**kwargs), NpScalr(**kwargs)
    p = g.normal(size=50)
    for k, r in enumerate(r_values(g, 25)):
        grad = None if k % 7 == 3 else g.normal(size=50)
        out = run(opt.step(t(p), None if grad is None else t(grad), r))
        exp = ref.step(p, grad, r)
        assert np.array_equal(out.view(np.uint64), exp.view(np.uint64)), k
        p = out
    s = json.loads(opt.state_dict())
    assert s["lr_history"] == ref.lr_history
    assert s["order_history"] == [x for x in ref.order_history]
    assert s["lr_decay_factor"] == ref.lr_decay_factor and s["r_min"] == ref.r_min
    assert s["r_ema"] == ref.r_ema and s["step_count"] == 25


@pytest.mark.parametrize("kwargs", [dict(), dict(momentum=0.8, dampening=0.3, weight_decay=0.1),
                                    dict(sync_penalty=10.0, critical_order=0.9), dict(sync_penalty=0.0, momentum=1.0),
                                    dict(dampening=-1.0, momentum=0.5)])
def test_sync_gd_steps_bit_exact(kwargs):
    g = np.random.default_rng(len(str(kwargs)) + 1)
    opt, ref = core.SyncGdBridge(**kwargs), NpSyncGd(**kwargs)
    p = g.normal(size=40)
    for k, r in enumerate(r_values(g, 20)):
        grad = None if k % 5 == 2 else g.normal(size=40)
        out = run(opt.step(t(p), None if grad is None else t(grad), order_parameter=r))
        exp = ref.step(p, grad, r)
        assert np.array_equal(out.view(np.uint64), exp.view(np.uint64)), k
        p = out
    s = json.loads(opt.state_dict())
    assert s["order_history"] == ref.order_history and s["penalty_history"] == ref.penalty_history


def lr_of(opt, r=None):
    """The rate of one step: the update of a zero parameter by a unit gradient is -rate."""
    return -run(opt.step(t([0.0]), t([1.0]), r))[0]


def test_scalr_cases():
    o = core.ScalrBridge(lr=1.0, warmup_steps=2)
    assert [lr_of(o, r=0.5) for _ in range(3)] == [1.0, 1.0, 0.1 + 0.9 * 0.5]
    o = core.ScalrBridge(lr=1.0)
    assert lr_of(o, r=1.5) == 1.0 and lr_of(o, r=-0.2) == 0.1
    assert lr_of(o, r=NAN) == 1.0   # a NaN r leaves the rate unscaled
    o = core.ScalrBridge(lr=1.0, r_min=1.0)
    assert {lr_of(o, r=r) for r in [0.0, 0.3, 1.0]} == {1.0}
    o = core.ScalrBridge(lr=1.0, oscillation_window=0, oscillation_threshold=-1)
    for r in [0.0, 1.0, 0.0, 1.0]:
        lr_of(o, r=r)
    assert json.loads(o.state_dict())["lr_decay_factor"] == 1.0
    # Window 1: variance 0, decays only with a negative threshold, also on steps without r.
    o = core.ScalrBridge(oscillation_window=1, oscillation_threshold=-1e-9, oscillation_decay=0.5)
    o.step(t([1.0]), None, None)
    o.step(t([1.0]), None, 0.7)
    o.step(t([1.0]), None, None)
    assert json.loads(o.state_dict())["lr_decay_factor"] == 0.25
    # lr 0: parameter unchanged, momentum buffer still advancing.
    o = core.ScalrBridge(lr=0.0, momentum=0.5)
    assert np.array_equal(run(o.step(t([2.0]), t([1.0]))), [2.0])
    o.load_state_dict(o.state_dict().replace('"lr":0', '"lr":1'))
    assert run(o.step(t([2.0]), t([1.0])))[0] == 2.0 - (0.5 * 1.0 + 1.0)


@pytest.mark.parametrize("alpha", [2.7, 0.37, 7.5])
def test_scalr_power_within_one_ulp_of_exact(alpha):
    """With r_min 0 the rate is c^alpha itself: within one unit in the last place of the exact
    power for every rate (exp(alpha ln c) strays by up to 14)."""
    import mpmath
    mpmath.mp.prec = 120
    o = core.ScalrBridge(lr=1.0, r_min=0.0, alpha=alpha, oscillation_window=0)
    cs = np.random.default_rng(int(alpha * 100)).uniform(0, 1, 2000)
    for c in cs:
        o.step(t([0.0]), None, float(c))
    rates = json.loads(o.state_dict())["lr_history"]
    for c, rate in zip(cs, rates):
        want = mpmath.power(mpmath.mpf(float(c)), mpmath.mpf(alpha))
        assert abs(mpmath.mpf(rate) - want) <= math.ulp(float(want)), (c, rate)


def test_adaptive_floor_ignores_non_finite_r():
    o = core.ScalrBridge(adaptive_r_min=True, r_min_ema_alpha=0.5)
    o.step(t([0.0]), None, 1.0)
    for r in [INF, NAN, -INF]:
        o.step(t([0.0]), None, r)
    s = json.loads(o.state_dict())
    assert s["r_ema"] == 1.0 and s["r_min"] == 0.3
    assert s["order_history"] == [1.0, None, None, None]
    o2 = core.ScalrBridge()
    o2.load_state_dict(o.state_dict())
    assert o2.state_dict() == o.state_dict()


def test_step_without_grad_and_bad_grad_keep_bookkeeping():
    for opt in [core.ScalrBridge(), core.SyncGdBridge()]:
        p = t([1.0, 2.0, 3.0, 4.0])
        assert np.array_equal(run(opt.step(p, None, 0.2)), [1.0, 2.0, 3.0, 4.0])
        with pytest.raises(ValueError, match=r"^grad expected shape \[4\], got \[3\]$"):
            opt.step(p, t([1.0, 2.0, 3.0]), 0.3)
        s = json.loads(opt.state_dict())
        assert s["order_history"] == [0.2, 0.3]
        if "step_count" in s:
            assert s["step_count"] == 2 and len(s["lr_history"]) == 2
        else:
            assert len(s["penalty_history"]) == 2
        before = opt.state_dict()
        for bad in [(t([[1.0]]), None), (p, t([[1.0]])), ("x", None)]:
            with pytest.raises((ValueError, TypeError, AttributeError)):
                opt.step(*bad, 0.5)
        with pytest.raises(TypeError, match="order_parameter"):
            opt.step(p, None, "r")
        assert opt.state_dict() == before
        assert p.tolist() == [1.0, 2.0, 3.0, 4.0]


def test_momentum_buffer_of_another_length():
    for opt in [core.ScalrBridge(momentum=0.9), core.SyncGdBridge(momentum=0.9)]:
        opt.step(t([1.0, 2.0]), t([1.0, 1.0]))
        with pytest.raises(ValueError, match=r"^param expected shape \[2\], got \[3\]$"):
            opt.step(t([1.0, 2.0, 3.0]), t([1.0, 1.0, 1.0]))
        # The buffer is intact: the next step of the first length continues it.
        out = run(opt.step(t([0.0, 0.0]), t([1.0, 1.0])))
        assert out[0] == -((0.9 * 1.0 + 1.0 * 1.0) * 0.01)


def test_sync_gd_cases():
    o = core.SyncGdBridge(lr=1.0)
    assert lr_of(o, r=0.0) == 0.9
    assert lr_of(o, r=0.7) == 1.0
    assert lr_of(o, r=NAN) == 1.0
    s = json.loads(o.state_dict())
    assert s["penalty_history"] == [0.1 * 0.25, 0.0, 0.0] and s["order_history"][2] is None
    assert lr_of(core.SyncGdBridge(lr=1.0, sync_penalty=10.0), r=0.0) == 0.1
    o = core.SyncGdBridge(lr=1.0, sync_penalty=0.0)
    assert lr_of(o, r=0.0) == 1.0 and json.loads(o.state_dict())["penalty_history"] == [0.0]


# ---------------------------------------------------------------- Rip

def np_rip(c, grad, phase, amp, lr, target, n):
    c = c.copy()
    if grad is not None:
        c = c - lr * grad
    if phase is not None:
        b = phase.shape[0]
        pm = np.cumsum(phase, axis=0)[-1] / b
        am = np.cumsum(amp, axis=0)[-1] / b
        cosd = sleef_ref.cos(pm[:, None] - pm[None, :])
        h = (cosd * am[None, :]) * (target - am)[:, None]
        c = c + lr * h
        c[np.arange(n), np.arange(n)] = 0.0
    return c


@pytest.mark.parametrize("n,b,with_grad,with_fb", [(5, 3, True, True), (6, 1, False, True), (4, 7, True, False),
                                                    (1, 2, False, True), (3, 2, False, False)])
def test_rip_bit_exact(n, b, with_grad, with_fb):
    lr, target = 0.07, 1.3
    opt = core.RipBridge(n, lr=lr, target_amplitude=target)
    c = rng.normal(size=(n, n))
    grad = rng.normal(size=(n, n)) if with_grad else None
    phase = rng.uniform(-4, 4, (b, n)) if with_fb else None
    amp = rng.uniform(0, 2, (b, n)) if with_fb else None
    out = run(opt.step(t(c), None if grad is None else t(grad), None if phase is None else t(phase),
                       None if amp is None else t(amp)))
    exp = np_rip(c, grad, phase, amp, lr, target, n)
    assert np.array_equal(out.view(np.uint64), exp.view(np.uint64))


def test_rip_cases():
    o = core.RipBridge(3, lr=0.1)
    c = np.full((3, 3), 2.0)
    out = run(o.step(t(c), None, t(np.zeros((2, 3))), t(np.full((2, 3), 0.5))))
    assert np.array_equal(out, np.where(np.eye(3, dtype=bool), 0.0, 2.0 + 0.1 * 0.25))
    out = run(o.step(t(c), None, t(np.zeros((2, 3))), t(np.ones((2, 3)))))
    assert np.array_equal(out, np.where(np.eye(3, dtype=bool), 0.0, 2.0))
    # Arithmetic phase means: 0.1 and 2pi - 0.1 average to pi.
    o2 = core.RipBridge(2, lr=1.0)
    ph = np.array([[0.1, 0.0], [2 * np.pi - 0.1, 0.0]])
    out = run(o2.step(t(np.zeros((2, 2))), None, t(ph), t(np.full((2, 2), 0.5))))
    assert out[0, 1] == pytest.approx(-0.25) and out[1, 0] == pytest.approx(-0.25)
    # A gradient alone: any 2-D shape, diagonal untouched.
    c = rng.normal(size=(2, 5))
    gr = rng.normal(size=(2, 5))
    assert np.array_equal(run(o.step(t(c), t(gr))), c - 0.1 * gr)
    assert np.array_equal(run(o.step(t(c))), c)
    assert json.loads(core.RipBridge(4).state_dict()) == {"n_oscillators": 4, "lr": 0.01, "target_amplitude": 1}
    assert core.RipBridge(4).state_dict() == '{"n_oscillators":4,"lr":0.01,"target_amplitude":1}'


@pytest.mark.parametrize("args,text", [
    ((np.zeros((3, 3)), None, np.zeros((1, 3)), None), "phase and amplitude must be supplied together"),
    ((np.zeros((3, 3)), None, None, np.zeros((1, 3))), "phase and amplitude must be supplied together"),
    ((np.zeros((3, 3)), np.zeros((3, 2)), np.zeros((1, 3)), None), "phase and amplitude must be supplied together"),
    ((np.zeros((3, 3)), np.zeros((3, 2)), np.zeros((1, 4)), np.zeros((2, 3))), "grad expected shape [3, 3], got [3, 2]"),
    ((np.zeros((2, 3)), None, np.zeros((1, 3)), np.zeros((1, 3))), "coupling expected shape [3, 3], got [2, 3]"),
    ((np.zeros((3, 3)), None, np.zeros((2, 4)), np.zeros((2, 4))), "phase expected shape [2, 3], got [2, 4]"),
    ((np.zeros((3, 3)), None, np.zeros((2, 3)), np.zeros((1, 3))), "amplitude expected shape [2, 3], got [1, 3]"),
    ((np.zeros((3, 3)), None, np.zeros((0, 3)), np.zeros((0, 3))), "phase requires at least 1 samples, got 0"),
    ((np.zeros(3), None, None, None), "expected a 2-D tensor, got shape [3]"),
])
def test_rip_refusals(args, text):
    o = core.RipBridge(3)
    with pytest.raises(ValueError) as e:
        o.step(*[None if a is None else torch.zeros(a.shape, dtype=torch.float64) + t(a.reshape(-1)).reshape(a.shape)
                 for a in args])
    assert str(e.value) == text


def test_rip_loaded_count_is_in_force():
    o = core.RipBridge(3)
    o.load_state_dict('{"n_oscillators":2,"lr":0.5,"target_amplitude":2}')
    assert o.n_oscillators == 2
    out = run(o.step(t(np.zeros((2, 2))), None, t(np.zeros((1, 2))), t(np.ones((1, 2)))))
    assert out[0, 1] == 0.5 * 1.0 * 1.0
    with pytest.raises(ValueError, match="oscillators requires at least one oscillator, got 0"):
        o.load_state_dict('{"n_oscillators":0,"lr":0.5,"target_amplitude":2}')
    assert o.n_oscillators == 2


# ---------------------------------------------------------------- JSON state

def test_fresh_states_serialise_in_field_order():
    s = core.ScalrBridge().state_dict()
    assert " " not in s
    d = json.loads(s)
    assert list(d) == ["lr", "momentum", "weight_decay", "alpha", "warmup_steps", "oscillation_window",
                       "oscillation_threshold", "oscillation_decay", "adaptive_r_min", "r_min_ema_alpha", "r_min",
                       "step_count", "lr_decay_factor", "r_ema", "order_history", "lr_history"]
    assert d == {"lr": 0.01, "momentum": 0, "weight_decay": 0, "alpha": 1, "warmup_steps": 0,
                 "oscillation_window": 20, "oscillation_threshold": 0.01, "oscillation_decay": 0.95,
                 "adaptive_r_min": False, "r_min_ema_alpha": 0.1, "r_min": 0.1, "step_count": 0,
                 "lr_decay_factor": 1, "r_ema": None, "order_history": [], "lr_history": []}
    other = core.ScalrBridge(lr=0.5)
    other.load_state_dict(s)
    assert other.state_dict() == s
    assert list(json.loads(core.SyncGdBridge().state_dict())) == [
        "lr", "momentum", "weight_decay", "sync_penalty", "critical_order", "dampening", "order_history",
        "penalty_history"]


@pytest.mark.parametrize("make", [lambda: core.ScalrBridge(momentum=0.3, adaptive_r_min=True, oscillation_window=3),
                                  lambda: core.SyncGdBridge(momentum=0.3)])
def test_round_trip_over_random_steps(make):
    g = np.random.default_rng(3)
    for trial in range(5):
        opt = make()
        p = g.normal(size=6)
        for k in range(int(g.integers(0, 12))):
            r = [None, NAN, INF, -INF, float(g.uniform(-1, 2))][int(g.integers(0, 5))]
            opt.step(t(p), t(g.normal(size=6)), r)
        text = opt.state_dict()
        fresh = make()
        fresh.load_state_dict(text)
        assert fresh.state_dict() == text


def test_load_forms_and_refusals():
    o = core.SyncGdBridge()
    base = json.loads(o.state_dict())
    # Key order free, extra keys ignored, array form.
    o.load_state_dict(json.dumps(dict(reversed(list({**base, "lr": 0.5, "extra": [1, {"a": 2}]}.items())))))
    assert json.loads(o.state_dict())["lr"] == 0.5
    o.load_state_dict(json.dumps([0.25, 0, 0, 0.1, 0.5, 0, [0.1], [0.0]]) + "  \n")
    assert json.loads(o.state_dict())["order_history"] == [0.1]
    good = o.state_dict()
    bad = [
        json.dumps({k: v for k, v in base.items() if k != "penalty_history"}),
        '{"lr":0.1,"lr":0.2}',
        good + "x",
        "",
        '{"lr":"0.1"}',
        json.dumps({**base, "order_history": [1, "a"]}),
    ]
    for text in bad:
        with pytest.raises(ValueError, match=r"^optimizer state deserialization failed: "):
            o.load_state_dict(text)
        assert o.state_dict() == good
    with pytest.raises(ValueError, match=r"^Invalid learning rate: -1$"):
        o.load_state_dict(json.dumps({**base, "lr": -1}))
    with pytest.raises(ValueError, match=r"^Invalid learning rate: NaN$"):
        o.load_state_dict(json.dumps({**base, "lr": None}))
    with pytest.raises(TypeError, match="json"):
        o.load_state_dict(b"{}")
    assert o.state_dict() == good
    s = core.ScalrBridge()
    msg = None
    try:
        s.load_state_dict('{"lr":1}')
    except ValueError as e:
        msg = str(e)
    assert msg.startswith("optimizer state deserialization failed: missing field `")
    sd = json.loads(s.state_dict())
    del sd["r_ema"]
    s.load_state_dict(json.dumps(sd))
    for field in ["warmup_steps", "step_count"]:
        with pytest.raises(ValueError, match="deserialization failed"):
            s.load_state_dict(json.dumps({**sd, field: -1}))
        with pytest.raises(ValueError, match="deserialization failed"):
            s.load_state_dict(json.dumps({**sd, field: 1.5}))


def test_load_keeps_momentum_buffer():
    o = core.ScalrBridge(momentum=0.5, lr=1.0, oscillation_window=0)
    o.step(t([0.0]), t([1.0]))
    o.load_state_dict(core.ScalrBridge(momentum=0.5, lr=1.0, oscillation_window=0).state_dict())
    assert run(o.step(t([0.0]), t([1.0])))[0] == -(0.5 * 1.0 + 1.0)


@pytest.mark.parametrize("make", [lambda: core.ScalrBridge(), lambda: core.SyncGdBridge(),
                                  lambda: core.SyncGdBridge(momentum=0.5, weight_decay=0.1)])
@pytest.mark.parametrize("n", [3, 100_000])
def test_results_own_their_storage(make, n):
    # Every result is a buffer of its own: never the caller's, never another result's, and the
    # consumer may write it without changing the inputs, the next step or the momentum buffer.
    o, ref = make(), make()
    p = torch.linspace(-1.0, 1.0, n, dtype=torch.float64)
    g = torch.linspace(2.0, 3.0, n, dtype=torch.float64)
    p0, g0 = p.clone(), g.clone()
    a = torch.from_dlpack(o.step(p, g, 0.3))
    b = torch.from_dlpack(o.step(p, g, 0.3))
    c = torch.from_dlpack(o.step(p))
    assert len({a.data_ptr(), b.data_ptr(), c.data_ptr(), p.data_ptr(), g.data_ptr()}) == 5
    for r in (a, b, c):
        r.fill_(123.0)
    assert torch.equal(p, p0) and torch.equal(g, g0)
    ra = torch.from_dlpack(ref.step(p, g, 0.3))
    rb = torch.from_dlpack(ref.step(p, g, 0.3))
    ref.step(p)
    assert torch.equal(torch.from_dlpack(o.step(p, g, 0.3)), torch.from_dlpack(ref.step(p, g, 0.3)))
    assert not torch.equal(ra, a) and not torch.equal(rb, b)


def test_inputs_are_not_written():
    p = t([1.0, 2.0])
    g = t([3.0, 4.0])
    core.SyncGdBridge(momentum=0.5, weight_decay=0.1).step(p, g, 0.0)
    assert p.tolist() == [1.0, 2.0] and g.tolist() == [3.0, 4.0]
    c = t(np.ones((2, 2)))
    core.RipBridge(2).step(c, c, t(np.ones((1, 2))), t(np.ones((1, 2))))
    assert c.tolist() == [[1.0, 1.0], [1.0, 1.0]]
