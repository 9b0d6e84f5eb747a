"""PhaseTrackerBridge, its contexts and TrackingResult against the PCG oracle, a plain-PyTorch
re-implementation, a Python greedy matcher and NumPy statistics."""
import inspect
import math
import threading

import mpmath
import numpy as np
import pytest
import torch
from scipy.optimize import linear_sum_assignment

import sleef_ref
import velk._velk_core as core
from bands_ref import NAMES
from record_reader import Reader
from tracker_ref import (EncodeFn, EvolveFn, SimilarityFn, circular_gap, greedy, oracle_tracker, read_tracker,
                         torch_encode, torch_evolve, torch_params, torch_similarity)
from train_layers_ref import TWO_PI, cap, dl
from other_thread import errors_on_another_thread

torch.set_default_dtype(torch.float64)

SIZES = (2, 3, 4)
N_OSC = sum(SIZES)


def bridge(d=3, sizes=SIZES, steps=5, threshold=0.3, counter=0, key=0):
    return core.PhaseTrackerBridge(d, *sizes, n_discrete_steps=steps, match_threshold=threshold,
                                   seed_counter=counter, seed_key=key)


def frames(seed, counts, d=3, drift=0.02):
    """Points that move a little from frame to frame (rows shuffled per frame)."""
    g = np.random.default_rng(seed)
    base = g.normal(0, 1.0, (max(counts), d))
    out = []
    for t, n in enumerate(counts):
        out.append(torch.zeros(n, d).copy_(torch.tensor(base[:n] + drift * t + g.normal(0, 0.01, (n, d)))))
    return out


# ---------------------------------------------------------------- construction and weights


@pytest.mark.parametrize("d, sizes, counter, key", [(3, SIZES, 0, 0), (4, (4, 8, 16), 7, 2**64 - 1), (1, (1, 1, 1), 5, 9)])
def test_seeded_weights_follow_the_draw_order(d, sizes, counter, key):
    b = core.PhaseTrackerBridge(d, *sizes, seed_counter=counter, seed_key=key)
    layers, band, ids = read_tracker(b.state_dict())
    want_layers, want_band = oracle_tracker(d, sizes, counter, key)
    for (w, bias), (ow, ob) in zip(layers, want_layers):
        assert w.tobytes() == ow.tobytes() and bias.tobytes() == ob.tobytes()
    for name in NAMES:
        assert band[name].tobytes() == want_band[name].tobytes(), name
    assert len(set(ids)) == len(ids)
    assert b.n_osc == sum(sizes) and b.match_threshold == 0.3


def test_defaults_and_signatures():
    b = core.PhaseTrackerBridge(4)
    assert (b.n_osc, b.match_threshold) == (28, 0.3)
    assert core.PhaseTrackerBridge(4, 1, 1, 1).n_osc == 3
    assert core.PhaseTrackerBridge(2, match_threshold=1).match_threshold == 1.0
    assert str(inspect.signature(core.PhaseTrackerBridge)) == (
        "(detection_dim, n_delta=4, n_theta=8, n_gamma=16, n_discrete_steps=5, match_threshold=0.3, "
        "seed_counter=0, seed_key=0)")
    for name, sig in [("encode", "(detections)"), ("evolve", "(phase, amplitude)"),
                      ("phase_similarity", "(phase_a, phase_b)"), ("match_frames", "(detections_t, detections_t1)"),
                      ("track_sequence", "(frame_detections)"), ("state_dict", "()"), ("load_state_dict", "(bytes)")]:
        assert str(inspect.signature(getattr(b, name))) == sig
    names = ["PhaseTrackerBridge", "PhaseTrackerEncodeCtx", "PhaseTrackerEvolveCtx", "PhaseTrackerSimilarityCtx",
             "TrackingResult"]
    pos = [core.__all__.index(n) for n in names]
    assert pos == sorted(pos) and pos[-1] - pos[0] == 4
    for cls in names[1:]:
        with pytest.raises(TypeError):
            getattr(core, cls)()


@pytest.mark.parametrize("args, text", [
    ((0,), "detection_dim requires at least one oscillator, got 0"),
    ((4, 0, 0, 0), "delta requires at least one oscillator, got 0"),
    ((4, 1, 0, 0), "theta requires at least one oscillator, got 0"),
    ((4, 1, 1, 0), "gamma requires at least one oscillator, got 0"),
    ((0, 0, 0, 0, 0, math.nan), "detection_dim requires at least one oscillator, got 0"),
    ((4, 1, 1, 1, 0), "n_discrete_steps must be >= 1, got 0"),
    ((4, 1, 1, 1, 1, math.nan), "match_threshold must be finite, got NaN"),
    ((4, 1, 1, 1, 1, -math.inf), "match_threshold must be finite, got -inf"),
])
def test_constructor_validation(args, text):
    with pytest.raises(ValueError) as e:
        core.PhaseTrackerBridge(*args)
    assert str(e.value) == text


def test_constructor_argument_errors():
    with pytest.raises(OverflowError):
        core.PhaseTrackerBridge(-1)
    with pytest.raises(TypeError, match="detection_dim"):
        core.PhaseTrackerBridge("4")
    with pytest.raises(TypeError):
        core.PhaseTrackerBridge()
    for kw in ({"n_delta": 2**62, "n_theta": 2**62, "n_gamma": 2**62}, {"detection_dim": 2**50},
               {"n_gamma": 2**40}):
        args = {"detection_dim": 4, **kw}
        with pytest.raises(MemoryError):
            core.PhaseTrackerBridge(**args)


# ---------------------------------------------------------------- model operations


def test_encode_evolve_similarity_match_pytorch():
    b = bridge()
    lin, net = torch_params(b.state_dict())
    x = torch.tensor(np.random.default_rng(1).normal(0, 2, (6, 3)))
    p, a, _ = b.encode(x)
    p, a = cap(p), cap(a)
    tp, ta = torch_encode(x, lin)
    assert circular_gap(p, tp).max() < 1e-12
    assert torch.allclose(a, ta, rtol=1e-13, atol=0)
    assert (p >= 0).all() and (p < TWO_PI).all()

    amp = torch.rand(6, N_OSC, generator=torch.Generator().manual_seed(3)) + 0.2
    ep, ea, _ = b.evolve(p, amp)
    ep, ea = cap(ep), cap(ea)
    rp, ra = torch_evolve(p, amp, net, SIZES, 5)
    assert circular_gap(ep, rp.detach()).max() < 1e-11
    assert torch.allclose(ea, ra, rtol=1e-11, atol=1e-13)
    # The evolved phase does not read the amplitude.
    assert torch.equal(cap(b.evolve(p, torch.ones(6, N_OSC))[0]), ep)

    for k in (5, 40):
        y = np.random.default_rng(2).uniform(0, TWO_PI, (4, k))
        z = np.random.default_rng(3).uniform(0, TWO_PI, (3, k))
        got = cap(b.phase_similarity(torch.tensor(y), torch.tensor(z))[0]).numpy()
        div = (math.sqrt(k) + 1e-6) ** 2
        with mpmath.workdps(50):
            want = np.array([[float(mpmath.fsum(mpmath.cos(mpmath.mpf(float(u)) - mpmath.mpf(float(v)))
                                                for u, v in zip(ra, rb)) / div) for rb in z] for ra in y])
        terms = np.abs(np.cos(y)) @ np.abs(np.cos(z)).T + np.abs(np.sin(y)) @ np.abs(np.sin(z)).T
        bound = ((2 * k + 4) * 2.0**-52 * terms + 2.0**-52 * np.abs(want) * div) / div
        assert (np.abs(got - want) <= bound).all()
    d, _ = b.phase_similarity(torch.tensor(y), torch.tensor(y))
    assert np.allclose(np.diag(cap(d).numpy()), 40 / (math.sqrt(40) + 1e-6) ** 2, rtol=0, atol=1e-14)


def test_encode_phase_wrap_and_softplus_guard():
    # One detection feature and a single-oscillator tracker whose weights are set through a
    # checkpoint: pre-activations are then chosen exactly.
    b = core.PhaseTrackerBridge(1, 1, 1, 1)
    data = bytearray(b.state_dict())
    r = Reader(data)
    r.header()
    spans = []
    for _ in range(4):  # weight [1, 64] or [64, 3], bias
        for has_bias in (False, True):
            if has_bias:
                assert r.option()
            r.text()
            n = r.uint()
            spans.append((r.pos, n))
            r.pos += n
            for _ in range(r.uint()):
                r.uint()
            r.uint()
    def put(k, values):
        pos, n = spans[k]
        data[pos:pos + n] = np.asarray(values, dtype="<f8").tobytes()
    # Layer 0: h = relu(x * 1 + 0) in column 0 only; layer 1: z = h * 1 + bias.
    w0 = np.zeros(64); w0[0] = 1.0
    w1 = np.zeros((64, 3)); w1[0, :] = 1.0
    for k0 in (0, 4):
        put(k0, w0); put(k0 + 1, np.zeros(64)); put(k0 + 2, w1)
    put(3, [0.0, 0.0, 0.0])
    put(7, [0.0, 0.0, 0.0])
    b.load_state_dict(bytes(data))
    x = torch.tensor([[0.0], [math.pi], [2 * math.pi], [1000.0], [1e300], [-5.0]])
    p, a, _ = b.encode(x)
    p, a = cap(p)[:, 0], cap(a)[:, 0]
    assert p[0] == 0.0 and p[1] == math.pi and p[2] == 0.0 and (p < TWO_PI).all()
    assert a[0] == math.log(2.0) and a[3] == 1000.0 and a[4] == 1e300 and torch.isfinite(a).all()
    # Pre-activation -1e-20 wraps to 0 and -pi to pi.
    put(3, [-1e-20, -math.pi, 0.0])
    b.load_state_dict(bytes(data))
    q = cap(b.encode(torch.zeros(1, 1))[0])[0]
    assert q[0] == 0.0 and q[1] == math.pi
    # Amplitudes below the overflow point keep ln(exp(z) + 1) bit for bit.
    z = np.array([0.0, -5.0, 3.5, 700.0])
    got = cap(b.encode(torch.tensor(z).reshape(4, 1))[1])[:, 0].numpy()
    want = sleef_ref.log(sleef_ref.exp(np.maximum(z, 0.0)) + 1.0)
    assert sleef_ref.bits(got).tolist() == sleef_ref.bits(want).tolist()


def test_shapes_and_texts():
    b = bridge()
    cases = [
        (lambda: b.encode(torch.zeros(2, 4)), "detections expected shape [3], got [4]"),
        (lambda: b.encode(torch.zeros(3)), "expected a 2-D tensor, got shape [3]"),
        (lambda: b.evolve(torch.zeros(2, N_OSC), torch.zeros(2, N_OSC + 1)),
         f"amplitude expected shape [2, {N_OSC}], got [2, {N_OSC + 1}]"),
        (lambda: b.evolve(torch.zeros(2, N_OSC + 1), torch.zeros(2, N_OSC + 1)),
         f"phase expected shape [2, {N_OSC}], got [2, {N_OSC + 1}]"),
        (lambda: b.phase_similarity(torch.zeros(2, 4), torch.zeros(2, 5)), "phase_b expected shape [4], got [5]"),
        (lambda: b.match_frames(torch.zeros(2, 3), torch.zeros(2, 2)), "detections expected shape [3], got [2]"),
        (lambda: b.match_frames(torch.zeros(2, 2), torch.zeros(2, 2, 1)), "expected a 2-D tensor, got shape [2, 2, 1]"),
        (lambda: b.match_frames(torch.zeros(2, 3), torch.zeros(2, 2, 1)), "expected a 2-D tensor, got shape [2, 2, 1]"),
        (lambda: b.track_sequence([torch.zeros(1, 3), torch.zeros(3)]), "expected a 2-D tensor, got shape [3]"),
        (lambda: b.track_sequence([torch.zeros(1, 3), torch.zeros(1, 3), torch.zeros(1, 4)]),
         "detections expected shape [3], got [4]"),
        (lambda: b.encode(torch.zeros(2, 3, dtype=torch.float32)), None),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as e:
            call()
        if text is not None:
            assert str(e.value) == text
    with pytest.raises(TypeError, match="frame_detections"):
        b.track_sequence("abc")
    with pytest.raises(TypeError, match="frame_detections"):
        b.track_sequence(5)
    # Zero rows and widths other than n_osc.
    p, a, _ = b.encode(torch.zeros(0, 3))
    assert cap(p).shape == (0, N_OSC) and cap(a).shape == (0, N_OSC)
    s, _ = b.phase_similarity(torch.zeros(2, 1), torch.zeros(0, 1))
    assert cap(s).shape == (2, 0)


def test_later_frames_are_not_read_after_a_failure():
    b = bridge()
    seen = []

    class Frame:
        def __init__(self, t, name):
            self.t, self.name = t, name

        def __dlpack__(self, *args, **kw):
            seen.append(self.name)
            return self.t.__dlpack__(*args, **kw)

    with pytest.raises(ValueError, match="2-D"):
        b.track_sequence([Frame(torch.zeros(1, 3), "a"), Frame(torch.zeros(3), "b"), Frame(torch.zeros(1, 3), "c")])
    assert seen == ["a", "b"]
    seen.clear()
    with pytest.raises(ValueError, match="2-D"):
        b.match_frames(Frame(torch.zeros(3), "a"), Frame(torch.zeros(1, 3), "b"))
    assert seen == ["a"]


# ---------------------------------------------------------------- gradients


def test_context_gradients_match_autograd():
    b = bridge(steps=3)
    lin, net = torch_params(b.state_dict())
    g = torch.Generator().manual_seed(5)
    x = torch.randn(4, 3, generator=g, requires_grad=True)
    gp, ga = torch.randn(4, N_OSC, generator=g), torch.randn(4, N_OSC, generator=g)
    p, a = EncodeFn.apply(b, x)
    (gx,) = torch.autograd.grad((p * gp).sum() + (a * ga).sum(), x)
    x2 = x.detach().clone().requires_grad_()
    rp, ra = torch_encode(x2, lin)
    (rx,) = torch.autograd.grad((rp * gp).sum() + (ra * ga).sum(), x2)
    assert torch.allclose(gx, rx, rtol=1e-11, atol=1e-12)

    ph = torch.rand(4, N_OSC, generator=g) * TWO_PI
    am = torch.rand(4, N_OSC, generator=g) + 0.5
    ph.requires_grad_(); am.requires_grad_()
    p, a = EvolveFn.apply(b, ph, am)
    got = torch.autograd.grad((p * gp).sum() + (a * ga).sum(), (ph, am))
    ph2, am2 = ph.detach().clone().requires_grad_(), am.detach().clone().requires_grad_()
    rp, ra = torch_evolve(ph2, am2, net, SIZES, 3)
    want = torch.autograd.grad((rp * gp).sum() + (ra * ga).sum(), (ph2, am2))
    for u, v in zip(got, want):
        assert torch.allclose(u, v, rtol=1e-9, atol=1e-11)
    # Only the phase used (the amplitude's cotangent is zero): the same gradients, a zero one for
    # the amplitude; with a NaN amplitude the recomputation carries the NaN into the phase's.
    got = torch.autograd.grad((EvolveFn.apply(b, ph, am)[0] * gp).sum(), (ph, am))
    want = torch.autograd.grad((torch_evolve(ph2, am2, net, SIZES, 3)[0] * gp).sum(), (ph2, am2), allow_unused=True)
    assert torch.allclose(got[0], want[0], rtol=1e-9, atol=1e-11) and torch.equal(got[1], torch.zeros(4, N_OSC))
    nan_am = am.detach().clone()
    nan_am[1, N_OSC - 1] = math.nan
    _, _, ctx = b.evolve(ph.detach(), nan_am)
    u, v = ctx.backward(gp, torch.zeros(4, N_OSC))
    assert torch.isnan(cap(u)).any() and torch.isnan(cap(v)).any()

    pa = (torch.rand(3, 5, generator=g) * TWO_PI).requires_grad_()
    pb = (torch.rand(4, 5, generator=g) * TWO_PI).requires_grad_()
    gs = torch.randn(3, 4, generator=g)
    got = torch.autograd.grad((SimilarityFn.apply(b, pa, pb) * gs).sum(), (pa, pb))
    want = torch.autograd.grad((torch_similarity(pa, pb) * gs).sum(), (pa, pb))
    for u, v in zip(got, want):
        assert torch.allclose(u, v, rtol=1e-12, atol=1e-14)
    assert torch.autograd.gradcheck(lambda u, v: SimilarityFn.apply(b, u, v), (pa, pb))


def test_context_backward_contract():
    b = bridge(steps=2)
    x = torch.randn(3, 3, generator=torch.Generator().manual_seed(1))
    _, _, ctx = b.encode(x)
    ones = torch.ones(3, N_OSC)
    g1 = cap(ctx.backward(ones, ones))
    assert torch.equal(cap(ctx.backward(ones, ones)), g1)
    assert torch.equal(cap(ctx.backward(torch.zeros(3, N_OSC), torch.zeros(3, N_OSC))), torch.zeros(3, 3))
    assert not torch.equal(cap(ctx.backward(ones, 2 * ones)), g1)
    with pytest.raises(ValueError) as e:
        ctx.backward(torch.ones(N_OSC, 3), ones)
    assert str(e.value) == f"grad_output shape [{N_OSC}, 3] does not match the forward output shape [3, {N_OSC}]"
    with pytest.raises(ValueError, match=r"^grad_output shape \[3\] does not match"):
        ctx.backward(ones, torch.ones(3))

    # A context made before a load still differentiates the tracker of its forward call.
    other = bridge(counter=9)
    b.load_state_dict(other.state_dict())
    assert torch.equal(cap(ctx.backward(ones, ones)), g1)
    assert not torch.equal(cap(b.encode(x)[2].backward(ones, ones)), g1)

    _, _, ectx = b.evolve(torch.zeros(2, N_OSC), torch.ones(2, N_OSC))
    grads = ectx.backward(torch.ones(2, N_OSC), torch.ones(2, N_OSC))
    assert isinstance(grads, tuple) and len(grads) == 2
    _, sctx = b.phase_similarity(torch.zeros(2, 2), torch.zeros(3, 2))
    grads = sctx.backward(torch.ones(2, 3))
    assert isinstance(grads, tuple) and [tuple(cap(t).shape) for t in grads] == [(2, 2), (3, 2)]


# ---------------------------------------------------------------- matching and tracking


def test_match_frames_is_greedy_over_its_similarity():
    differs = 0
    for seed in range(40):
        g = np.random.default_rng(seed)
        n, m = int(g.integers(1, 7)), int(g.integers(1, 7))
        th = float(g.uniform(-0.2, 0.6))
        b = core.PhaseTrackerBridge(3, 2, 2, 2, n_discrete_steps=2, match_threshold=th, seed_counter=seed)
        matches, sim = b.match_frames(torch.tensor(g.normal(0, 1, (n, 3))), torch.tensor(g.normal(0, 1, (m, 3))))
        s = cap(sim).numpy()
        assert matches == greedy(s, th)
        rows, cols = linear_sum_assignment(-s)
        if sum(s[rows, cols]) > sum(s[i, j] for i, j in enumerate(matches) if j >= 0) + 1e-9 and min(n, m) > 1:
            differs += 1
    assert differs > 0  # cases where the greedy choice is not the optimal assignment were covered


def test_match_frames_equals_the_first_transition():
    b = bridge()
    f = frames(3, [5, 4])
    matches, sim = b.match_frames(f[0], f[1])
    r = b.track_sequence(f)
    assert r.identity_matches == [matches]
    assert cap(sim).shape == (5, 4)
    m, s = b.match_frames(torch.zeros(3, 3), torch.zeros(0, 3))
    assert m == [-1, -1, -1] and cap(s).shape == (3, 0)
    m, s = b.match_frames(torch.zeros(0, 3), torch.zeros(2, 3))
    assert m == [] and cap(s).shape == (0, 2)


def tt(a):
    """A compact torch tensor of a NumPy array (zero-row arrays included)."""
    return torch.zeros(a.shape).copy_(torch.from_numpy(np.asarray(a)))


def numpy_statistics(b, fs, threshold):
    """The tracking statistics recomputed from the bridge's own encode / evolve / similarity."""
    phases = [cap(b.encode(f)[0]).numpy() for f in fs]
    sims, corrs, matches_all = [], [], []
    matched = matchable = 0
    for t in range(1, len(fs)):
        prev = phases[t - 1]
        ev = cap(b.evolve(tt(prev), torch.ones(prev.shape))[0]).numpy()
        s = cap(b.phase_similarity(tt(ev), tt(phases[t]))[0]).numpy()
        m = greedy(s, threshold)
        sims.append(float(s.max(axis=1).mean()) if s.size else 0.0)
        pairs = [(i, j) for i, j in enumerate(m) if j >= 0]
        lengths = [abs(np.exp(1j * (phases[t][j] - ev[i])).mean()) for i, j in pairs]
        corrs.append(float(np.mean(lengths)) if lengths else 0.0)
        matches_all.append(m)
        matched += len(pairs)
        matchable += min(len(prev), len(phases[t]))
    return phases, matches_all, sims, corrs, matched / max(matchable, 1)


@pytest.mark.parametrize("counts, threshold", [([5, 5, 5, 5], 0.3), ([4, 6, 3, 0, 2], 0.1), ([0, 3, 3], 0.3),
                                               ([3, 3], 1.0), ([6, 6, 6], -0.5)])
def test_track_sequence_statistics(counts, threshold):
    b = bridge(threshold=threshold)
    fs = frames(11, counts)
    r = b.track_sequence(fs)
    phases, matches, sims, corrs, pres = numpy_statistics(b, fs, threshold)
    assert r.identity_matches == matches
    assert [cap(p).numpy().tobytes() for p in r.phase_history] == [p.tobytes() for p in phases]
    np.testing.assert_allclose(r.per_frame_similarity, sims, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(r.per_frame_phase_correlation, corrs, rtol=1e-13, atol=1e-15)
    assert r.identity_preservation == pres
    if threshold >= 1.0:
        assert all(j == -1 for m in r.identity_matches for j in m) and r.identity_preservation == 0.0
        assert r.per_frame_phase_correlation == [0.0]
    # A frame without detections after one with detections: no matches, similarity 0.0.
    if 0 in counts[1:]:
        k = counts.index(0, 1) - 1
        assert r.per_frame_similarity[k] == 0.0 and r.identity_matches[k] == [-1] * counts[k]


def test_track_sequence_edges():
    b = bridge()
    r = b.track_sequence([])
    assert (r.phase_history, r.identity_matches, r.per_frame_similarity, r.per_frame_phase_correlation) == ([], [], [], [])
    assert r.identity_preservation == 0.0
    r = b.track_sequence((torch.zeros(2, 3),))
    assert len(r.phase_history) == 1 and r.identity_matches == [] and r.identity_preservation == 0.0
    f = frames(4, [4])[0]
    r = b.track_sequence([f, f, f])
    assert r.per_frame_similarity[0] == r.per_frame_similarity[1]
    assert r.per_frame_phase_correlation[0] == r.per_frame_phase_correlation[1]
    assert r.identity_matches[0] == r.identity_matches[1]
    # The capsules are made once.
    h1, h2 = r.phase_history, r.phase_history
    assert all(x is y for x, y in zip(h1, h2)) and h1 is not h2
    torch.from_dlpack(h1[0])
    with pytest.raises(Exception):
        torch.from_dlpack(h1[0])
    # Results are readable from any thread.
    out = []
    t = threading.Thread(target=lambda: out.append(r.identity_preservation))
    t.start(); t.join()
    assert out == [r.identity_preservation]


# ---------------------------------------------------------------- checkpoints


def test_checkpoint_round_trip_and_receiver_constants():
    a = bridge(threshold=0.7, steps=2, counter=3)
    b = bridge(threshold=0.2, counter=4)
    data = a.state_dict()
    assert data[-3:] == b"\x00\x00\x00"
    b.load_state_dict(data)
    assert b.state_dict() == data
    assert b.match_threshold == 0.2
    x = frames(1, [3])[0]
    assert cap(b.encode(x)[0]).numpy().tobytes() == cap(a.encode(x)[0]).numpy().tobytes()
    # steps stay the receiver's: the evolved phases differ from the writer's (2 vs 5 steps).
    p = torch.zeros(1, N_OSC)
    assert not torch.equal(cap(a.evolve(p, p + 1)[0]), cap(b.evolve(p, p + 1)[0]))
    b.load_state_dict(data[:-3])  # trailing constant markers may be missing
    assert b.state_dict() == data
    # Another detection width loads; encode then expects the writer's width.
    c = core.PhaseTrackerBridge(5, *SIZES)
    c.load_state_dict(data)
    c.encode(torch.zeros(1, 3))
    with pytest.raises(ValueError, match=r"detections expected shape \[3\], got \[5\]"):
        c.encode(torch.zeros(1, 5))


def test_checkpoint_refusals_leave_the_bridge_unchanged():
    b = bridge()
    before = b.state_dict()
    cases = [
        (bridge(sizes=(2, 2, 2)).state_dict(),
         f"checkpoint shape mismatch: this tracker is configured for n_osc={N_OSC} "
         f"(det_to_phase[1].weight expected shape [64, {N_OSC}], got [64, 6])"),
        (bridge(sizes=(3, 2, 4)).state_dict(),
         f"checkpoint shape mismatch: this tracker is configured for n_osc={N_OSC} "
         "(dynamics.delta_freq expected shape [2], got [3])"),
        (before[:-40], "checkpoint deserialization failed: malformed record bytes"),
        (before[:200], "checkpoint deserialization failed: malformed record bytes"),
        (b"", "checkpoint deserialization failed: malformed record bytes"),
    ]
    for data, text in cases:
        with pytest.raises(ValueError) as e:
            b.load_state_dict(data)
        assert str(e.value) == text
        assert b.state_dict() == before
    for bad in (bytearray(before), memoryview(before), "x", None):
        with pytest.raises(TypeError, match="bytes"):
            b.load_state_dict(bad)
    assert b.state_dict() == before


def splice(data, edits):
    """Rebuilds checkpoint bytes with parameters replaced: edits maps a parameter index (in item
    order, biases counted) to a new array, or to None to drop a bias."""
    r = Reader(data)
    r.header()
    out = bytearray(data[: r.pos])

    def uint(v):
        return bytes([v]) if v < 251 else b"\xfb" + v.to_bytes(2, "little")

    def param(ident, values):
        raw = np.asarray(values, dtype="<f8")
        t = ident.encode()
        return uint(len(t)) + t + uint(raw.nbytes) + raw.tobytes() + uint(raw.ndim) + b"".join(
            uint(s) for s in raw.shape) + b"\x00"

    k = 0
    for _ in range(4):
        (wid, w), (bid, bias) = r.linear()
        out += param(wid, edits.get(k, w))
        if k + 1 in edits and edits[k + 1] is None:
            out += b"\x00"
        else:
            out += b"\x01" + param(bid, edits.get(k + 1, bias))
        k += 2
    for _ in NAMES:
        ident, v = r.param()
        out += param(ident, edits.get(k, v))
        k += 1
    out += data[r.pos:]
    return bytes(out)


@pytest.mark.parametrize("edits, name, expected, got", [
    ({1: None}, "det_to_phase[0].bias", "[64]", "[]"),
    ({7: None}, "det_to_amp[1].bias", f"[{N_OSC}]", "[]"),
    ({2: np.zeros((64, 5))}, "det_to_phase[1].weight", f"[64, {N_OSC}]", "[64, 5]"),
    ({0: np.zeros((3, 32))}, "det_to_phase[0].weight", "[3, 64]", "[3, 32]"),
    ({1: np.zeros(63)}, "det_to_phase[0].bias", "[64]", "[63]"),
    ({4: np.zeros((5, 64))}, "det_to_amp[0].weight", "[3, 64]", "[5, 64]"),
    ({7: np.zeros(N_OSC + 1)}, "det_to_amp[1].bias", f"[{N_OSC}]", f"[{N_OSC + 1}]"),
    ({8 + 4: np.zeros((3, 3))}, "dynamics.w_theta", "[3, 3]", "[3, 3]"),
    ({8 + 6: np.zeros((3, 3))}, "dynamics.w_pac_dt", "[4, 3]", "[3, 3]"),
    ({8 + 12: np.zeros((1, 2))}, "dynamics.mu_gamma", "[1, 1]", "[1, 2]"),
])
def test_crafted_records_are_refused(edits, name, expected, got):
    b = bridge()
    before = b.state_dict()
    data = splice(before, edits)
    if expected == got:  # a record that only reshuffles values loads
        b.load_state_dict(data)
        return
    with pytest.raises(ValueError) as e:
        b.load_state_dict(data)
    assert str(e.value) == (f"checkpoint shape mismatch: this tracker is configured for n_osc={N_OSC} "
                            f"({name} expected shape {expected}, got {got})")
    assert b.state_dict() == before


# ---------------------------------------------------------------- threads and borrows


def test_thread_binding_and_borrows():
    b = bridge()
    _, _, ctx = b.encode(torch.zeros(1, 3))
    caught = [str(e) for e in errors_on_another_thread(
        lambda: b.n_osc, lambda: b.match_frames(torch.zeros(1, 3), torch.zeros(1, 3)),
        lambda: ctx.backward(torch.ones(1, N_OSC), torch.ones(1, N_OSC)))]
    assert len(caught) == 3 and all("unsendable" in c for c in caught)
    assert "PhaseTrackerBridge" in caught[0] and "PhaseTrackerEncodeCtx" in caught[2]

    before = b.state_dict()

    class Sneaky:
        def __dlpack__(self, *args, **kw):
            b.load_state_dict(before)  # an exclusive borrow while match_frames holds a shared one
            return torch.zeros(1, 3).__dlpack__()

    with pytest.raises(RuntimeError, match="borrow"):
        b.match_frames(Sneaky(), torch.zeros(1, 3))
    assert b.state_dict() == before
