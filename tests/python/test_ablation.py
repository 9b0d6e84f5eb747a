"""The tracker ablation baselines: the static phase tracker (fixed-frequency phase advance) against
a plain-PyTorch form and the full tracker's encoder, and the frozen phase tracker against the full
tracker built with the same seed."""
import inspect
import math

import numpy as np
import pytest
import torch

import velk._velk_core as core
from record_reader import HEADER_SIZE, Reader, param_item
from tracker_ref import (EncodeFn, EvolveFn, SimilarityFn, circular_gap, greedy, read_tracker, torch_encode,
                         torch_similarity)
from train_layers_ref import TWO_PI, Wrap, cap
from other_thread import errors_on_another_thread

torch.set_default_dtype(torch.float64)

SIZES = (2, 3, 4)
N_OSC = sum(SIZES)
STEP = 0.06283185307179587


def static(d=3, sizes=SIZES, steps=5, threshold=0.3, counter=0, key=0):
    return core.PhaseTrackerStaticBridge(d, *sizes, n_discrete_steps=steps, match_threshold=threshold,
                                         seed_counter=counter, seed_key=key)


def full(d=3, sizes=SIZES, steps=5, threshold=0.3, counter=0, key=0):
    return core.PhaseTrackerBridge(d, *sizes, n_discrete_steps=steps, match_threshold=threshold,
                                   seed_counter=counter, seed_key=key)


def frozen(d=3, sizes=SIZES, steps=5, threshold=0.3, counter=0, key=0):
    return core.PhaseTrackerFrozenBridge(d, *sizes, n_discrete_steps=steps, match_threshold=threshold,
                                         seed_counter=counter, seed_key=key)


def frames(seed, counts, d=3, drift=0.02):
    g = np.random.default_rng(seed)
    base = g.normal(0, 1.0, (max(counts), d))
    return [torch.tensor(base[:n] + drift * t + g.normal(0, 0.01, (n, d))) for t, n in enumerate(counts)]


def read_static(data):
    """(linear layers [(weight, bias)], frequencies, identities) from static state_dict bytes; asserts
    the item layout: four linear items, one parameter, three constant markers, nothing after."""
    r = Reader(data)
    r.header()
    assert r.pos == HEADER_SIZE
    layers, ids = [], []
    for _ in range(4):
        (wid, w), bias = r.linear()
        assert bias is not None
        ids += [wid, bias[0]]
        layers.append((w, bias[1]))
    fid, freq = r.param()
    ids.append(fid)
    for _ in range(3):
        r.constant()
    assert r.at_end()
    return layers, freq, ids


def torch_static_evolve(phase, freq, steps):
    f = torch.tensor(np.array(freq)).reshape(1, -1) * STEP
    for _ in range(steps):
        phase = Wrap.apply(Wrap.apply(phase + f) + 6.283185307179586)
    return phase


def same_result(r1, r2):
    assert [cap(p).numpy().tobytes() for p in r1.phase_history] == [cap(p).numpy().tobytes() for p in r2.phase_history]
    assert r1.identity_matches == r2.identity_matches
    assert r1.per_frame_similarity == r2.per_frame_similarity
    assert r1.per_frame_phase_correlation == r2.per_frame_phase_correlation
    assert r1.identity_preservation == r2.identity_preservation


def outputs(b, f):
    m, s = b.match_frames(f[0], f[1])
    r = b.track_sequence(f)
    return m, cap(s).numpy().tobytes(), [cap(p).numpy().tobytes() for p in r.phase_history], r.identity_matches, \
        r.per_frame_similarity, r.per_frame_phase_correlation, r.identity_preservation


# ---------------------------------------------------------------- construction


def test_registration_order_and_signatures():
    names = ["PhaseTrackerFrozenBridge", "PhaseTrackerStaticBridge", "PhaseTrackerStaticEncodeCtx",
             "PhaseTrackerStaticEvolveCtx", "PhaseTrackerStaticSimilarityCtx"]
    pos = [core.__all__.index(n) for n in names]
    assert pos == list(range(pos[0], pos[0] + len(names)))
    sig = ("(detection_dim, n_delta=4, n_theta=8, n_gamma=16, n_discrete_steps=5, match_threshold=0.3, "
           "seed_counter=0, seed_key=0)")
    assert str(inspect.signature(core.PhaseTrackerStaticBridge)) == sig
    assert str(inspect.signature(core.PhaseTrackerFrozenBridge)) == sig
    s = core.PhaseTrackerStaticBridge(4)
    for name, want in [("encode", "(detections)"), ("evolve", "(phase, amplitude)"),
                       ("phase_similarity", "(phase_a, phase_b)"), ("match_frames", "(detections_t, detections_t1)"),
                       ("track_sequence", "(frame_detections)"), ("state_dict", "()"), ("load_state_dict", "(bytes)")]:
        assert str(inspect.signature(getattr(s, name))) == want
    assert type(s).n_osc.__doc__ == "Total oscillator count."
    fz = core.PhaseTrackerFrozenBridge(4)
    assert not hasattr(fz, "n_osc") and not hasattr(fz, "encode")
    for cls in names[2:]:
        with pytest.raises(TypeError):
            getattr(core, cls)()


def test_static_defaults_and_frequencies():
    b = core.PhaseTrackerStaticBridge(4)
    assert b.n_osc == 28
    _, freq, _ = read_static(b.state_dict())
    assert freq.tolist() == [2.0] * 4 + [6.0] * 8 + [40.0] * 16
    _, freq, _ = read_static(core.PhaseTrackerStaticBridge(2, 1, 2, 3).state_dict())
    assert freq.tolist() == [2.0, 6.0, 6.0, 40.0, 40.0, 40.0]


@pytest.mark.parametrize("cls", ["PhaseTrackerStaticBridge", "PhaseTrackerFrozenBridge"])
@pytest.mark.parametrize("args, text", [
    ((0,), "detection_dim requires at least one oscillator, got 0"),
    ((0, 0, 0, 0, 0, math.nan), "detection_dim requires at least one oscillator, got 0"),
    ((4, 0, 0, 0), "delta requires at least one oscillator, got 0"),
    ((4, 1, 0, 0), "theta requires at least one oscillator, got 0"),
    ((4, 1, 1, 0), "gamma requires at least one oscillator, got 0"),
    ((4, 1, 1, 1, 0), "n_discrete_steps must be >= 1, got 0"),
    ((4, 1, 1, 1, 1, math.nan), "match_threshold must be finite, got NaN"),
    ((4, 1, 1, 1, 1, math.inf), "match_threshold must be finite, got inf"),
])
def test_constructor_validation(cls, args, text):
    with pytest.raises(ValueError) as e:
        getattr(core, cls)(*args)
    assert str(e.value) == text


@pytest.mark.parametrize("cls", ["PhaseTrackerStaticBridge", "PhaseTrackerFrozenBridge"])
def test_constructor_argument_errors(cls):
    c = getattr(core, cls)
    with pytest.raises(OverflowError):
        c(-1)
    with pytest.raises(TypeError, match="detection_dim"):
        c("4")
    for kw in ({"n_delta": 2**62, "n_theta": 2**62, "n_gamma": 2**62}, {"detection_dim": 2**50}, {"n_gamma": 2**40}):
        with pytest.raises(MemoryError):
            c(**{"detection_dim": 4, **kw})


# ---------------------------------------------------------------- static tracker numerics


@pytest.mark.parametrize("d, sizes, counter, key", [(3, SIZES, 0, 0), (4, (4, 8, 16), 7, 2**64 - 1)])
def test_static_encoder_equals_the_full_tracker(d, sizes, counter, key):
    s = static(d, sizes, counter=counter, key=key)
    f = full(d, sizes, counter=counter, key=key)
    layers, _, _ = read_static(s.state_dict())
    want, _, _ = read_tracker(f.state_dict())
    for (w, b), (ow, ob) in zip(layers, want):
        assert w.tobytes() == ow.tobytes() and b.tobytes() == ob.tobytes()
    x = torch.tensor(np.random.default_rng(2).normal(0, 2, (7, d)))
    for a, b in zip(s.encode(x)[:2], f.encode(x)[:2]):
        assert cap(a).numpy().tobytes() == cap(b).numpy().tobytes()


def test_static_against_pytorch():
    b = static()
    layers, freq, _ = read_static(b.state_dict())
    lin = [(torch.tensor(w), torch.tensor(bb)) for w, bb in layers]
    x = torch.tensor(np.random.default_rng(1).normal(0, 2, (6, 3)))
    p, a, _ = b.encode(x)
    p, a = cap(p), cap(a)
    tp, ta = torch_encode(x, lin)
    assert circular_gap(p, tp.detach()).max() < 1e-12
    assert torch.allclose(a, ta.detach(), rtol=1e-13, atol=0)

    amp = torch.rand(6, 5, generator=torch.Generator().manual_seed(3))
    ep, ea, _ = b.evolve(p, amp)
    assert torch.equal(cap(ep), torch_static_evolve(p, freq, 5))
    assert torch.equal(cap(ea), amp)  # any rank-2 amplitude, returned as given

    q = torch.tensor(np.random.default_rng(4).uniform(0, TWO_PI, (4, N_OSC)))
    s, _ = b.phase_similarity(p, q)
    assert torch.allclose(cap(s), torch_similarity(p, q), rtol=0, atol=1e-13)


def static_phases(kind, rows, seed):
    g = np.random.default_rng(seed)
    if kind == "within":  # every sum below two turns: the masked wraps
        return g.uniform(0, TWO_PI, (rows, N_OSC))
    if kind == "edges":  # zeros of both signs, the last value below a turn, and wraps to exactly 0
        edges = [0.0, -0.0, np.nextafter(TWO_PI, 0), TWO_PI - 0.06283185307179587, 1e-300, 3.0]
        return np.resize(np.array(edges), (rows, N_OSC))
    return g.normal(0, 20, (rows, N_OSC))  # turns of either sign: the library remainders


@pytest.mark.parametrize("kind", ["within", "edges", "beyond"])
@pytest.mark.parametrize("rows, steps", [(1, 1), (13, 5), (3001, 3), (40, 33)])
def test_static_evolve_bit_exact(kind, rows, steps):
    # Odd counts, several blocks of phases and, at 3 001 rows, the worker pool.
    b = static(steps=steps)
    _, freq, _ = read_static(b.state_dict())
    p = torch.tensor(static_phases(kind, rows, rows + steps))
    got = cap(b.evolve(p, p)[0])
    assert got.numpy().tobytes() == torch_static_evolve(p, freq, steps).numpy().tobytes()


def test_static_evolve_advances_by_band():
    b = static(sizes=(1, 1, 1), steps=5)
    phase = torch.tensor([[1.0, 1.0, 1.0]])
    out = cap(b.evolve(phase, torch.ones(1, 3))[0])[0]
    want = [1.0 + 0.6283185307179586, 1.0 + 1.8849555921538759, 1.0]
    assert circular_gap(out, want).max() < 1e-13
    assert 0.0 <= out.min() and out.max() < TWO_PI


def test_static_evolve_phase_width_is_checked():
    b = static()
    with pytest.raises(ValueError) as e:
        b.evolve(torch.zeros(2, N_OSC + 1), torch.zeros(2, N_OSC + 1))
    assert str(e.value) == f"phase expected shape [2, {N_OSC}], got [2, {N_OSC + 1}]"
    # The amplitude is not checked.
    p, a, _ = b.evolve(torch.zeros(2, N_OSC), torch.ones(5, 1))
    assert cap(a).shape == (5, 1)


def test_static_texts_and_shapes():
    b = static(d=4)
    with pytest.raises(ValueError) as e:
        b.encode(torch.zeros(2, 5))
    assert str(e.value) == "detections expected shape [4], got [5]"
    with pytest.raises(ValueError) as e:
        b.phase_similarity(torch.zeros(2, 3), torch.zeros(2, 4))
    assert str(e.value) == "phase_b expected shape [3], got [4]"
    with pytest.raises(ValueError) as e:
        b.encode(torch.zeros(4))
    assert str(e.value) == "expected a 2-D tensor, got shape [4]"
    for bad in (b.match_frames, lambda x, y: b.track_sequence([x, y])):
        with pytest.raises(ValueError, match=r"^detections expected shape \[4\], got \[3\]$"):
            bad(torch.zeros(2, 4), torch.zeros(2, 3))


def test_static_softplus_stays_finite():
    # Large pre-activations give a large finite amplitude, as the full tracker's encoder does.
    b = static(d=1)
    f = full(d=1)
    x = torch.tensor([[1e6], [-1e6], [1e300]])
    sa = cap(b.encode(x)[1])
    assert torch.isfinite(sa).all()
    assert sa.numpy().tobytes() == cap(f.encode(x)[1]).numpy().tobytes()


# ---------------------------------------------------------------- static contexts


def test_static_context_gradients():
    b = static(steps=3)
    layers, freq, _ = read_static(b.state_dict())
    lin = [(torch.tensor(w), torch.tensor(bb)) for w, bb in layers]
    x = torch.randn(4, 3, generator=torch.Generator().manual_seed(1), requires_grad=True)
    gp, ga = torch.randn(4, N_OSC), torch.randn(4, N_OSC)
    p, a = EncodeFn.apply(b, x)
    (p * gp + a * ga).sum().backward()
    x2 = x.detach().clone().requires_grad_(True)
    tp, ta = torch_encode(x2, lin)
    (tp * gp + ta * ga).sum().backward()
    assert torch.allclose(x.grad, x2.grad, rtol=1e-12, atol=1e-13)

    torch.autograd.gradcheck(lambda t: EncodeFn.apply(b, t)[1], (x.detach().clone().requires_grad_(True),))
    phase = torch.rand(3, N_OSC, generator=torch.Generator().manual_seed(2), requires_grad=True)
    amp = torch.rand(3, N_OSC, generator=torch.Generator().manual_seed(5), requires_grad=True)
    torch.autograd.gradcheck(lambda u, v: EvolveFn.apply(b, u, v), (phase, amp))
    qa = torch.rand(3, 4, generator=torch.Generator().manual_seed(6), requires_grad=True)
    qb = torch.rand(2, 4, generator=torch.Generator().manual_seed(7), requires_grad=True)
    torch.autograd.gradcheck(lambda u, v: SimilarityFn.apply(b, u, v), (qa, qb))


def test_static_evolve_backward_passes_cotangents():
    b = static()
    _, _, ctx = b.evolve(torch.zeros(2, N_OSC), torch.ones(3, 2))
    gp, ga = torch.randn(2, N_OSC), torch.randn(3, 2)
    g1, g2 = ctx.backward(gp, ga)
    assert torch.equal(cap(g1), gp) and torch.equal(cap(g2), ga)


def test_static_context_contract():
    b = static()
    x = torch.randn(3, 3, generator=torch.Generator().manual_seed(1))
    _, _, ctx = b.encode(x)
    ones = torch.ones(3, N_OSC)
    g1 = cap(ctx.backward(ones, ones))
    assert torch.equal(cap(ctx.backward(ones, ones)), g1)
    with pytest.raises(ValueError) as e:
        ctx.backward(torch.ones(N_OSC, 3), ones)
    assert str(e.value) == f"grad_output shape [{N_OSC}, 3] does not match the forward output shape [3, {N_OSC}]"
    b.load_state_dict(static(counter=9).state_dict())
    assert torch.equal(cap(ctx.backward(ones, ones)), g1)
    assert not torch.equal(cap(b.encode(x)[2].backward(ones, ones)), g1)
    _, sctx = b.phase_similarity(torch.zeros(2, 2), torch.zeros(3, 2))
    grads = sctx.backward(torch.ones(2, 3))
    assert isinstance(grads, tuple) and [tuple(cap(t).shape) for t in grads] == [(2, 2), (3, 2)]
    # Empty inputs: empty gradients, not an error.
    _, _, ectx = b.encode(torch.zeros(0, 3))
    assert cap(ectx.backward(torch.zeros(0, N_OSC), torch.zeros(0, N_OSC))).shape == (0, 3)


# ---------------------------------------------------------------- static matching and tracking


def test_static_match_and_track():
    for seed in range(12):
        g = np.random.default_rng(seed)
        th = float(g.uniform(-0.2, 0.6))
        b = static(steps=2, threshold=th, counter=seed)
        f = [torch.tensor(g.normal(0, 1, (int(g.integers(1, 6)), 3))) for _ in range(4)]
        matches, sim = b.match_frames(f[0], f[1])
        assert matches == greedy(cap(sim).numpy(), th)
        r = b.track_sequence(f)
        assert r.identity_matches[0] == matches
        assert r.per_frame_phase_correlation == []
        matched = possible = 0
        history = [cap(p) for p in r.phase_history]
        for t in range(1, 4):
            p0 = history[t - 1]
            ev = cap(b.evolve(p0, torch.ones_like(p0))[0])
            s = cap(b.phase_similarity(ev, history[t])[0]).numpy()
            assert r.identity_matches[t - 1] == greedy(s, th)
            assert r.per_frame_similarity[t - 1] == pytest.approx(s.max(axis=1).mean(), rel=1e-15)
            matched += sum(m >= 0 for m in r.identity_matches[t - 1])
            possible += min(s.shape)
        assert r.identity_preservation == matched / max(possible, 1)


def test_static_threshold_is_strict_and_edges():
    b = static()
    f = frames(1, [3, 3])
    _, sim = b.match_frames(f[0], f[1])
    sim = cap(sim)
    top = float(sim.max())
    assert static(threshold=top).match_frames(*f)[0] == [-1, -1, -1]
    row = int(sim.max(axis=1).values.argmax())
    assert static(threshold=math.nextafter(top, -1.0)).match_frames(*f)[0][row] >= 0
    for seq in ([], [f[0]]):
        r = b.track_sequence(seq)
        assert (r.identity_matches, r.per_frame_similarity, r.per_frame_phase_correlation,
                r.identity_preservation) == ([], [], [], 0.0)
    r = b.track_sequence([f[0], torch.zeros(0, 3), f[1], torch.zeros(0, 3)])
    assert r.identity_matches[0] == [-1, -1, -1] and r.identity_matches[1] == []
    assert r.per_frame_similarity[0] == 0.0 and r.per_frame_similarity[1] == 0.0
    assert r.identity_preservation == 0.0
    with pytest.raises(TypeError):
        b.track_sequence("abc")
    assert b.track_sequence(tuple(f)).identity_matches == b.track_sequence(f).identity_matches


def test_static_equal_arguments_equal_results():
    f = frames(5, [4, 4, 3])
    assert outputs(static(), f) == outputs(static(), f)


# ---------------------------------------------------------------- static checkpoints


def test_static_checkpoint_round_trip():
    a, b = static(counter=1), static(counter=2, key=5)
    f = frames(2, [4, 5])
    assert outputs(a, f) != outputs(b, f)
    b.load_state_dict(a.state_dict())
    assert outputs(a, f) == outputs(b, f)
    assert a.state_dict() == b.state_dict()
    # Other band sizes, same n_osc: loads, and evolve then runs the checkpoint's frequencies.
    c = static(sizes=(4, 3, 2))
    c.load_state_dict(a.state_dict())
    p = torch.zeros(1, N_OSC)
    assert torch.equal(cap(c.evolve(p, p)[0]), cap(a.evolve(p, p)[0]))
    # Another detection width, same n_osc: loads; encode then expects the checkpoint's width.
    d = static(d=5)
    d.load_state_dict(a.state_dict())
    assert cap(d.encode(torch.zeros(2, 3))[0]).shape == (2, N_OSC)


def bad_static_checkpoints():
    good = static().state_dict()
    other = static(sizes=(1, 1, 1)).state_dict()
    return [
        (b"", "checkpoint deserialization failed: malformed record bytes"),
        (good[:-5], "checkpoint deserialization failed: malformed record bytes"),
        (good[:HEADER_SIZE] + b"\xff" * 40, "checkpoint deserialization failed: malformed record bytes"),
        (full().state_dict(), f"checkpoint shape mismatch: this tracker is configured for n_osc={N_OSC} "
                              f"(frequencies expected shape [{N_OSC}], got [2])"),
        (other, f"checkpoint shape mismatch: this tracker is configured for n_osc={N_OSC} "
                f"(det_to_phase[1].weight expected shape [64, {N_OSC}], got [64, 3])"),
    ]


def test_static_bad_checkpoints_change_nothing():
    b = static()
    f = frames(3, [3, 4])
    before = outputs(b, f)
    for data, text in bad_static_checkpoints():
        with pytest.raises(ValueError) as e:
            b.load_state_dict(data)
        assert str(e.value) == text
        assert outputs(b, f) == before
    with pytest.raises(TypeError, match="bytes"):
        b.load_state_dict(bytearray(b.state_dict()))


# ---------------------------------------------------------------- frozen tracker


def test_frozen_equals_full():
    for kw in ({}, {"counter": 4, "key": 9, "steps": 2, "threshold": 0.0}):
        fz, fu = frozen(**kw), full(**kw)
        (lz, bz, _), (lu, bu, _) = read_tracker(fz.state_dict()), read_tracker(fu.state_dict())
        assert [w.tobytes() + b.tobytes() for w, b in lz] == [w.tobytes() + b.tobytes() for w, b in lu]
        assert all(bz[n].tobytes() == bu[n].tobytes() for n in bz)
        f = frames(7, [4, 4, 5, 3])
        assert outputs(fz, f) == outputs(fu, f)
    r = frozen().track_sequence([])
    assert (r.identity_matches, r.per_frame_similarity, r.identity_preservation) == ([], [], 0.0)


def test_frozen_checkpoints_both_ways():
    f = frames(8, [4, 5])
    fz, fu = frozen(counter=1), full(counter=2)
    fu.load_state_dict(fz.state_dict())
    assert outputs(fz, f) == outputs(fu, f)
    fz2 = frozen(counter=3)
    fz2.load_state_dict(full(counter=5).state_dict())
    assert outputs(fz2, f) == outputs(full(counter=5), f)


def test_frozen_inner_is_a_fresh_copy():
    fz = frozen()
    f = frames(9, [3, 3])
    i1, i2 = fz.inner, fz.inner
    assert i1 is not i2 and type(i1) is core.PhaseTrackerBridge
    before = outputs(fz, f)
    i1.load_state_dict(full(counter=7).state_dict())
    assert outputs(fz, f) == before and outputs(i2, f) == before
    assert outputs(i1, f) != before
    fz.load_state_dict(full(counter=11).state_dict())
    assert outputs(i2, f) == before
    # The copy differentiates its encoder; its band network stays frozen (no parameter gradients
    # are part of the bridge's contract, so the detections' gradient equals the full tracker's).
    x = torch.randn(2, 3, generator=torch.Generator().manual_seed(0))
    ones = torch.ones(2, N_OSC)
    g_in = cap(fz.inner.encode(x)[2].backward(ones, ones))
    g_full = cap(full(counter=11).encode(x)[2].backward(ones, ones))
    assert torch.equal(g_in, g_full)


def test_frozen_bad_checkpoints_change_nothing():
    fz = frozen()
    f = frames(4, [3, 4])
    before = outputs(fz, f)
    cases = [
        (b"\x00", "checkpoint deserialization failed: malformed record bytes"),
        (static().state_dict(), "checkpoint deserialization failed: malformed record bytes"),
        (full(sizes=(1, 1, 1)).state_dict(),
         f"checkpoint shape mismatch: this tracker is configured for n_osc={N_OSC} "
         f"(det_to_phase[1].weight expected shape [64, {N_OSC}], got [64, 3])"),
    ]
    for data, text in cases:
        with pytest.raises(ValueError) as e:
            fz.load_state_dict(data)
        assert str(e.value) == text
        assert outputs(fz, f) == before
    # Same n_osc, other band sizes: the band tensors do not fit this tracker's bands.
    with pytest.raises(ValueError, match=r"^checkpoint shape mismatch: this tracker is configured for n_osc=9 "
                                         r"\(dynamics\."):
        fz.load_state_dict(full(sizes=(4, 3, 2)).state_dict())
    assert outputs(fz, f) == before


# ---------------------------------------------------------------- slot attention without GRU

from slot_attention_ref import Walk, cosine, oracle_noise, process_frame, splice  # noqa: E402

SLOT_SIG = ("(detection_dim, num_slots=8, slot_dim=64, num_iterations=3, match_threshold=0.3, seed_counter=0, "
            "seed_key=0)")


def nogru(**kw):
    args = dict(detection_dim=3, num_slots=4, slot_dim=5, num_iterations=2, seed_counter=6)
    args.update(kw)
    return core.SlotAttentionNoGRUBridge(**args)


def slot_frozen(**kw):
    args = dict(detection_dim=3, num_slots=4, slot_dim=5, num_iterations=2, seed_counter=6)
    args.update(kw)
    return core.SlotAttentionFrozenBridge(**args)


def temporal(**kw):
    args = dict(detection_dim=3, num_slots=4, slot_dim=5, num_iterations=2, seed_counter=6)
    args.update(kw)
    return core.TemporalSlotAttentionMOTBridge(**args)


def nogru_params(blob):
    w = Walk(blob)
    w.linear("det_encoder[0]")
    w.linear("det_encoder[1]")
    w.slot_attention("slot_attention.")
    w.constant("num_slots")
    w.constant("match_threshold")
    assert w.r.at_end()
    return w


def frame_noise(seed_counter, seed_key, s, d, frame=0):
    per = 2 * math.ceil(s * d / 2)
    return torch.tensor(oracle_noise(s * d, seed_counter + frame * per, seed_key)).reshape(1, s, d)


def rand(*shape, seed=0):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed), dtype=torch.float64)


def slot_outputs(b, f, counter=11, key=3):
    s1 = core.Seed(counter, key)
    m, sim = b.match_frames(f[0], f[1], s1)
    s2 = core.Seed(counter, key)
    hist, matches, pres, per = b.track_sequence(f, s2)
    return (m, cap(sim).numpy().tobytes(), [cap(h).numpy().tobytes() for h in hist], matches, pres, per,
            s1.counter, s2.counter)


def test_all_nine_classes_in_order():
    names = ["PhaseTrackerFrozenBridge", "PhaseTrackerStaticBridge", "PhaseTrackerStaticEncodeCtx",
             "PhaseTrackerStaticEvolveCtx", "PhaseTrackerStaticSimilarityCtx", "SlotAttentionNoGRUBridge",
             "SlotAttentionNoGRUProcessFrameCtx", "SlotAttentionNoGRUSimilarityCtx", "SlotAttentionFrozenBridge"]
    pos = [core.__all__.index(n) for n in names]
    assert pos == list(range(pos[0], pos[0] + len(names)))
    assert str(inspect.signature(core.SlotAttentionNoGRUBridge)) == SLOT_SIG
    assert str(inspect.signature(core.SlotAttentionFrozenBridge)) == SLOT_SIG
    b = core.SlotAttentionNoGRUBridge(4)
    for name, want in [("process_frame", "(detections, seed)"), ("slot_similarity", "(slots_a, slots_b)"),
                       ("match_frames", "(detections_t, detections_t1, seed)"),
                       ("track_sequence", "(frame_detections, seed)"), ("state_dict", "()"),
                       ("load_state_dict", "(bytes)")]:
        assert str(inspect.signature(getattr(b, name))) == want
    assert core.SlotAttentionFrozenBridge.inner.__doc__ == (
        "A fresh [`PyTemporalSlotAttentionMOTBridge`] over a clone of the\nwrapped, fully-frozen tracker \u2014 "
        "use for `process_frame`/\n`slot_similarity`.")
    fz = core.SlotAttentionFrozenBridge(4)
    assert not hasattr(fz, "process_frame") and not hasattr(fz, "slot_similarity")
    for cls in ("SlotAttentionNoGRUProcessFrameCtx", "SlotAttentionNoGRUSimilarityCtx"):
        with pytest.raises(TypeError):
            getattr(core, cls)()


@pytest.mark.parametrize("cls", ["SlotAttentionNoGRUBridge", "SlotAttentionFrozenBridge"])
@pytest.mark.parametrize("args, text", [
    ((0,), "detection_dim requires at least one oscillator, got 0"),
    ((0, 0, 0, 0, math.nan), "detection_dim requires at least one oscillator, got 0"),
    ((3, 0), "num_slots requires at least one oscillator, got 0"),
    ((3, 1, 0), "slot_dim requires at least one oscillator, got 0"),
    ((3, 1, 1, 0), "num_iterations must be >= 1, got 0"),
    ((3, 1, 1, 1, math.nan), "match_threshold must be finite, got NaN"),
    ((3, 1, 1, 1, -math.inf), "match_threshold must be finite, got -inf"),
])
def test_slot_constructor_validation(cls, args, text):
    with pytest.raises(ValueError) as e:
        getattr(core, cls)(*args)
    assert str(e.value) == text


@pytest.mark.parametrize("cls", ["SlotAttentionNoGRUBridge", "SlotAttentionFrozenBridge"])
def test_slot_constructor_argument_errors(cls):
    c = getattr(core, cls)
    with pytest.raises(OverflowError):
        c(-1)
    with pytest.raises(TypeError, match="num_slots"):
        c(3, num_slots="4")
    for kw in ({"slot_dim": 2**40}, {"detection_dim": 2**60}, {"num_slots": 2**62}):
        with pytest.raises(MemoryError):
            c(**{"detection_dim": 3, **kw})


def test_nogru_weights_follow_the_temporal_tracker_draws():
    w = nogru_params(nogru(seed_key=4).state_dict())
    t = Walk(temporal(seed_key=4).state_dict())
    t.temporal()
    for name, v in w.values.items():
        if v is None:
            assert t.values[name] is None
        else:
            assert v.numpy().tobytes() == t.values[name].numpy().tobytes(), name
    blob = nogru().state_dict()
    assert blob.endswith(bytes(2))


@pytest.mark.parametrize("s, d, step", [(8, 64, 512), (3, 5, 16), (1, 1, 2)])
def test_nogru_process_frame_against_pytorch(s, d, step):
    b = nogru(num_slots=s, slot_dim=d, seed_key=1)
    v = nogru_params(b.state_dict()).values
    det = rand(6, 3, seed=2)
    seed = core.Seed(40, 9)
    out, _ = b.process_frame(det, seed)
    assert seed.counter == 40 + step
    want = process_frame(v, det, frame_noise(40, 9, s, d), s, 2)
    assert torch.allclose(cap(out), want.detach(), rtol=1e-11, atol=1e-12)
    again, _ = b.process_frame(det, seed)
    assert not torch.equal(cap(again), want)
    out2, _ = b.process_frame(det, core.Seed(40, 9))
    assert torch.allclose(cap(out2), want.detach(), rtol=1e-11, atol=1e-12)


def test_nogru_failures_leave_the_seed():
    b = nogru()
    seed = core.Seed(5, 5)
    with pytest.raises(ValueError) as e:
        b.process_frame(torch.zeros(2, 4), seed)
    assert str(e.value) == "detections expected shape [3], got [4]"
    assert seed.counter == 5
    with pytest.raises(ValueError, match=r"^detections expected shape \[3\], got \[4\]$"):
        b.match_frames(torch.zeros(2, 3), torch.zeros(2, 4), seed)
    with pytest.raises(ValueError, match=r"^detections expected shape \[3\], got \[4\]$"):
        b.track_sequence([torch.zeros(2, 3), torch.zeros(2, 4)], seed)
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor"):
        b.track_sequence([torch.zeros(2, 3), torch.zeros(3)], seed)
    with pytest.raises(TypeError):
        b.track_sequence("abc", seed)
    with pytest.raises(TypeError, match="seed"):
        b.process_frame(torch.zeros(2, 3), 5)
    assert seed.counter == 5
    assert b.track_sequence([], seed) == ([], [], 0.0, []) and seed.counter == 5
    hist, m, p, per = b.track_sequence((torch.zeros(2, 3),), seed)
    assert len(hist) == 1 and (m, p, per) == ([], 0.0, []) and seed.counter == 5 + 20


def test_nogru_slot_similarity_texts():
    b = nogru()
    out, _ = b.slot_similarity(rand(1, 3, 5), rand(1, 2, 5, seed=1))
    assert torch.allclose(cap(out), cosine(rand(1, 3, 5)[0], rand(1, 2, 5, seed=1)[0]), rtol=1e-13, atol=1e-15)
    for a, bb, text in [((2, 3, 5), (1, 3, 5), "slots_a expected shape [1], got [2]"),
                        ((1, 3, 5), (3, 3, 5), "slots_b expected shape [1], got [3]"),
                        ((1, 3, 5), (1, 3, 4), "slots_b expected shape [5], got [4]")]:
        with pytest.raises(ValueError) as e:
            b.slot_similarity(torch.ones(a), torch.ones(bb))
        assert str(e.value) == text


def test_nogru_contexts():
    b = nogru()
    v = nogru_params(b.state_dict()).values
    det = rand(4, 3, seed=3)
    seed = core.Seed(7, 1)
    out, ctx = b.process_frame(det, seed)
    g = rand(1, 4, 5, seed=4)
    g1 = cap(ctx.backward(g))
    assert torch.equal(cap(ctx.backward(g)), g1)
    x = det.clone().requires_grad_(True)
    (process_frame(v, x, frame_noise(7, 1, 4, 5), 4, 2) * g).sum().backward()
    assert torch.allclose(g1, x.grad, rtol=1e-9, atol=1e-11)
    # Later draws and loads do not reach the context.
    b.process_frame(det, seed)
    b.load_state_dict(nogru(seed_counter=99).state_dict())
    assert torch.equal(cap(ctx.backward(g)), g1)
    with pytest.raises(ValueError) as e:
        ctx.backward(torch.ones(1, 5, 4))
    assert str(e.value) == "grad_output shape [1, 5, 4] does not match the forward output shape [1, 4, 5]"

    a, bb = rand(1, 3, 5, seed=5).requires_grad_(True), rand(1, 2, 5, seed=6).requires_grad_(True)
    _, sctx = b.slot_similarity(a.detach(), bb.detach())
    gs = rand(3, 2, seed=7)
    ga, gb = sctx.backward(gs)
    (cosine(a[0], bb[0]) * gs).sum().backward()
    assert torch.allclose(cap(ga), a.grad, rtol=1e-12, atol=1e-14)
    assert torch.allclose(cap(gb), bb.grad, rtol=1e-12, atol=1e-14)


def test_nogru_match_and_track():
    b = nogru(match_threshold=0.1)
    v = nogru_params(b.state_dict()).values
    f = [rand(3, 3, seed=10), rand(5, 3, seed=11), rand(2, 3, seed=12)]
    seed = core.Seed(20, 2)
    hist, matches, pres, per = b.track_sequence(f, seed)
    assert seed.counter == 20 + 3 * 20
    ref = [process_frame(v, x, frame_noise(20, 2, 4, 5, t), 4, 2).detach() for t, x in enumerate(f)]
    hist = [cap(h) for h in hist]
    for h, r in zip(hist, ref):
        assert torch.allclose(h, r, rtol=1e-11, atol=1e-12)
    matched = 0
    for t in range(2):
        s = cap(b.slot_similarity(hist[t], hist[t + 1])[0]).numpy()
        assert matches[t] == greedy(s, 0.1)
        assert per[t] == pytest.approx(s.max(axis=1).mean(), rel=1e-14)
        matched += sum(m >= 0 for m in matches[t])
    assert pres == matched / 8
    seed = core.Seed(20, 2)
    m, sim = b.match_frames(f[0], f[0], seed)
    assert seed.counter == 60 and len(m) == 4
    assert m == greedy(cap(sim).numpy(), 0.1)
    s2 = core.Seed(20, 2)
    a, _ = b.process_frame(f[0], s2)
    c, _ = b.process_frame(f[0], s2)
    assert not torch.equal(cap(a), cap(c))  # the second frame continues the stream


def test_nogru_checkpoints():
    a, b = nogru(seed_counter=1), nogru(seed_counter=2, seed_key=3)
    f = [rand(3, 3, seed=1), rand(4, 3, seed=2)]
    assert slot_outputs(a, f) != slot_outputs(b, f)
    b.load_state_dict(a.state_dict())
    assert slot_outputs(a, f) == slot_outputs(b, f)
    before = slot_outputs(b, f)
    good = a.state_dict()
    w = nogru_params(good)
    cases = [
        (b"", "checkpoint deserialization failed: malformed record bytes"),
        (good[:-20], "checkpoint deserialization failed: malformed record bytes"),
        (good[:HEADER_SIZE] + b"\x07" * 30, "checkpoint deserialization failed: malformed record bytes"),
        (nogru(slot_dim=6).state_dict(),
         "checkpoint shape mismatch: det_encoder[1].weight expected shape [6, 5], got [6, 6]"),
        # A detection width of 0, which no frame could feed.
        (splice(w, {"det_encoder[0].weight": param_item(w.ids["det_encoder[0].weight"], np.zeros((0, 5)))}),
         "checkpoint shape mismatch: det_encoder[0].weight expected shape [1, 5], got [0, 5]"),
        # A bias is kept only where both sides have one; the encoder's two are required.
        (splice(w, {"det_encoder[1].bias": b"\x00"}),
         "checkpoint shape mismatch: det_encoder[1].bias expected shape [5], got []"),
    ]
    for data, text in cases:
        with pytest.raises(ValueError) as e:
            b.load_state_dict(data)
        assert str(e.value) == text
        assert slot_outputs(b, f) == before
    # Another detection width loads; the frames then take the checkpoint's width.
    c = nogru(detection_dim=7)
    c.load_state_dict(a.state_dict())
    assert slot_outputs(c, f) == before
    # A slot-attention GRU without biases loads and runs without them.
    c.load_state_dict(splice(w, {"slot_attention.gru.update_input.bias": b"\x00"}))
    assert nogru_params(c.state_dict()).values["slot_attention.gru.update_input.bias"] is None
    v = nogru_params(c.state_dict()).values
    seed = core.Seed(20, 2)
    out = cap(c.process_frame(f[0], seed)[0])
    assert torch.allclose(out, process_frame(v, f[0], frame_noise(20, 2, 4, 5), 4, 2), rtol=1e-11, atol=1e-12)
    with pytest.raises(TypeError, match="bytes"):
        b.load_state_dict("x")


# ---------------------------------------------------------------- frozen slot-attention tracker


def test_slot_frozen_equals_full():
    f = [rand(3, 3, seed=1), rand(4, 3, seed=2), rand(2, 3, seed=3)]
    for kw in ({}, {"seed_key": 5, "match_threshold": -1.0}):
        fz, fu = slot_frozen(**kw), temporal(**kw)
        assert slot_outputs(fz, f) == slot_outputs(fu, f)
    seed = core.Seed(1, 1)
    assert slot_frozen().track_sequence([], seed) == ([], [], 0.0, []) and seed.counter == 1


def test_slot_frozen_checkpoints_and_inner():
    f = [rand(3, 3, seed=4), rand(4, 3, seed=5)]
    fz, fu = slot_frozen(seed_counter=1), temporal(seed_counter=2)
    fu.load_state_dict(fz.state_dict())
    assert slot_outputs(fz, f) == slot_outputs(fu, f)
    assert fz.state_dict() == fu.state_dict()
    fz.load_state_dict(temporal(seed_counter=8).state_dict())
    assert slot_outputs(fz, f) == slot_outputs(temporal(seed_counter=8), f)
    before = slot_outputs(fz, f)
    i1, i2 = fz.inner, fz.inner
    assert i1 is not i2 and type(i1) is core.TemporalSlotAttentionMOTBridge
    i1.load_state_dict(temporal(seed_counter=3).state_dict())
    assert slot_outputs(fz, f) == before and slot_outputs(i2, f) == before
    # The copy still differentiates its inputs.
    out, ctx = i2.process_frame(f[0], core.Seed(0, 0))
    assert cap(ctx.backward(torch.ones(1, 4, 5))[0]).shape == (3, 3)
    for data, text in [
        (b"\x01\x02", "checkpoint deserialization failed: malformed record bytes"),
        (temporal(slot_dim=6).state_dict(),
         "checkpoint shape mismatch: det_encoder[1].weight expected shape [6, 5], got [6, 6]"),
    ]:
        with pytest.raises(ValueError) as e:
            fz.load_state_dict(data)
        assert str(e.value) == text
        assert slot_outputs(fz, f) == before


def test_every_class_is_bound_to_its_thread():
    st, fz, ng, sf = static(), frozen(), nogru(), slot_frozen()
    _, _, ectx = st.encode(torch.zeros(2, 3))
    _, _, vctx = st.evolve(torch.zeros(2, N_OSC), torch.zeros(2, N_OSC))
    _, sctx = st.phase_similarity(torch.zeros(2, 3), torch.zeros(2, 3))
    _, pctx = ng.process_frame(rand(2, 3), core.Seed(0, 0))
    _, nsctx = ng.slot_similarity(rand(1, 2, 5), rand(1, 2, 5))
    calls = [lambda: st.n_osc, lambda: fz.inner, lambda: ng.state_dict(), lambda: sf.inner,
             lambda: ectx.backward(torch.zeros(2, N_OSC), torch.zeros(2, N_OSC)),
             lambda: vctx.backward(torch.zeros(2, N_OSC), torch.zeros(2, N_OSC)),
             lambda: sctx.backward(torch.zeros(2, 2)), lambda: pctx.backward(rand(1, 4, 5)),
             lambda: nsctx.backward(rand(2, 2))]
    caught = [str(e) for e in errors_on_another_thread(*calls)]
    assert len(caught) == len(calls) and all("unsendable" in c for c in caught)


def test_seed_is_borrowed_exclusively_and_kept_on_reentry():
    b = nogru()
    seed = core.Seed(0, 0)

    class Loader:
        def __dlpack__(self, *args, **kw):
            b.load_state_dict(b.state_dict())
            return rand(2, 3).__dlpack__()

    for call in (lambda: b.process_frame(Loader(), seed), lambda: b.track_sequence([Loader()], seed),
                 lambda: b.match_frames(Loader(), rand(2, 3), seed)):
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            call()
    assert seed.counter == 0
