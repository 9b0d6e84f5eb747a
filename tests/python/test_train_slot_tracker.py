"""Temporal slot-attention tracker bridge: seeded parameters, frame processing, similarity,
matching and sequence tracking against a plain-PyTorch tracker fed the same noise; backward
contexts, Seed handling and checkpoints."""
import math

import numpy as np
import pytest
import torch

import velk._velk_core as core
from record_reader import HEADER_SIZE, param_item
from slot_attention_ref import (ProcessFrameFn, SimilarityFn, Stream, cap, cosine, oracle_noise, process_frame,
                                splice, temporal_params, unit)
from other_thread import errors_on_another_thread


def rand(*shape, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(*shape, generator=g, dtype=torch.float64)


def noise_for(seed, s, d, frame=0):
    """The noise of the frame-th next frame drawn from `seed` ([1, s, d])."""
    per = 2 * math.ceil(s * d / 2)
    return torch.tensor(oracle_noise(s * d, seed.counter + frame * per, seed.key), dtype=torch.float64).reshape(1, s, d)


def greedy(sim, threshold):
    """Rows by descending maximum (ties by row), first maximal column, no second choice."""
    rows, cols = sim.shape
    best = [int(np.argmax(sim[i])) if cols else -1 for i in range(rows)]
    order = sorted(range(rows), key=lambda i: (-sim[i, best[i]], i))
    taken, out = set(), [-1] * rows
    for i in order:
        if best[i] not in taken and sim[i, best[i]] > threshold:
            out[i] = best[i]
            taken.add(best[i])
    return out


def small(**kw):
    args = dict(detection_dim=3, num_slots=4, slot_dim=5, num_iterations=2, seed_counter=6)
    args.update(kw)
    return core.TemporalSlotAttentionMOTBridge(**args)


# ---------------------------------------------------------------- construction

def test_defaults_parameters_and_layout():
    b = core.TemporalSlotAttentionMOTBridge(4)
    assert (b.num_slots, b.slot_dim, b.match_threshold) == (8, 64, 0.3)
    t = small(seed_counter=3, seed_key=2)
    blob = t.state_dict()
    w = temporal_params(blob)  # seven elements, nothing after them
    assert blob.endswith(bytes(4))
    v = w.values
    st = Stream(3, 2)
    want = [("det_encoder[0]", st.linear(3, 5, True)), ("det_encoder[1]", st.linear(5, 5, True))]
    sa = st.slot_attention(4, 5, 5, 128)
    want += [("slot_attention." + k, sa[k]) for k in ("project_k", "project_v", "project_q", "mlp[0]", "mlp[1]")]
    gates = [f"{g}_{p}" for g in ("update", "reset", "new") for p in ("input", "hidden")]
    want += [(f"slot_attention.gru.{g}", x) for g, x in zip(gates, sa["gru"])]
    want += [(f"temporal_gru.{g}", x) for g, x in zip(gates, st.gru(5, 5))]
    for name, (weight, bias) in want:
        assert np.array_equal(v[name + ".weight"].numpy(), weight), name
        assert (bias is None and v[name + ".bias"] is None) or np.array_equal(v[name + ".bias"].numpy(), bias), name
    assert np.array_equal(v["slot_attention.slot_mu"].numpy(), sa["slot_mu"])
    assert np.array_equal(v["layer_norm.gamma"].numpy(), np.ones(5)) and np.array_equal(v["layer_norm.beta"].numpy(), np.zeros(5))
    assert small(seed_counter=3, seed_key=2).state_dict() != blob  # fresh identities
    assert temporal_params(small(seed_counter=3, seed_key=2).state_dict()).values.keys() == v.keys()


@pytest.mark.parametrize("kwargs,message", [
    (dict(detection_dim=0, num_slots=0), "detection_dim requires at least one oscillator, got 0"),
    (dict(detection_dim=4, num_slots=0), "num_slots requires at least one oscillator, got 0"),
    (dict(detection_dim=4, slot_dim=0), "slot_dim requires at least one oscillator, got 0"),
    (dict(detection_dim=4, num_iterations=0), "num_iterations must be >= 1, got 0"),
    (dict(detection_dim=4, match_threshold=math.nan), "match_threshold must be finite, got NaN"),
    (dict(detection_dim=4, match_threshold=-math.inf), "match_threshold must be finite, got -inf"),
])
def test_constructor_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        core.TemporalSlotAttentionMOTBridge(**kwargs)
    assert str(e.value) == message


def test_sizes_beyond_memory_are_refused():
    for kwargs in (dict(num_slots=2**62), dict(slot_dim=2**33), dict(detection_dim=2**62)):
        args = dict(detection_dim=4, slot_dim=4)
        args.update(kwargs)
        with pytest.raises(MemoryError):
            core.TemporalSlotAttentionMOTBridge(**args)
    assert small(match_threshold=-5.0).match_threshold == -5.0


# ---------------------------------------------------------------- frames against PyTorch

@pytest.mark.parametrize("n_det,with_prev", [(4, False), (1, True), (7, True), (0, True)])
def test_process_frame_matches_torch_and_gradients(n_det, with_prev):
    t = small()
    v = temporal_params(t.state_dict()).values
    det = rand(n_det, 3, seed=n_det).requires_grad_()
    prev = rand(1, 4, 5, seed=9).requires_grad_() if with_prev else None
    seed = core.Seed(2, 8)
    noise = noise_for(seed, 4, 5)
    out = ProcessFrameFn.apply(t, det, seed, prev)
    assert seed.counter == 2 + 20
    ref = process_frame(v, det, noise, 4, 2, prev)
    torch.testing.assert_close(out, ref, rtol=1e-12, atol=1e-12)
    g = rand(1, 4, 5, seed=1)
    inputs = (det,) if prev is None else (det, prev)
    got = torch.autograd.grad(out, inputs, g)
    want = torch.autograd.grad(ref, inputs, g)
    for a, b in zip(got, want):
        torch.testing.assert_close(a, b, rtol=1e-10, atol=1e-12)
    if with_prev:  # carried slots are layer-normalised
        y = out.detach()
        torch.testing.assert_close(y.mean(-1), torch.zeros(1, 4, dtype=torch.float64), atol=1e-12, rtol=0)
        assert torch.all(y.var(-1, unbiased=False) < 1) and torch.all(y.var(-1, unbiased=False) > 0.99)


def test_process_frame_context_replays_and_reports_none():
    t = small()
    det, g = rand(3, 3), rand(1, 4, 5, seed=2)
    seed = core.Seed(0, 4)
    out, ctx = t.process_frame(det, seed)
    after = seed.counter
    first, none = ctx.backward(g)
    again, _ = ctx.backward(g)
    assert none is None and torch.equal(cap(first), cap(again)) and seed.counter == after == 20
    # Any rank-3 previous slots with num_slots * slot_dim values; the gradient keeps their shape.
    _, ctx = t.process_frame(det, core.Seed(0, 0), rand(2, 2, 5))
    gd, gp = ctx.backward(g)
    assert cap(gp).shape == (2, 2, 5)
    # The context keeps the tracker of its forward call.
    t.load_state_dict(small(seed_counter=50).state_dict())
    assert torch.equal(cap(ctx.backward(g)[0]), cap(gd))
    with pytest.raises(ValueError) as e:
        ctx.backward(rand(1, 4, 4))
    assert str(e.value) == "grad_output shape [1, 4, 4] does not match the forward output shape [1, 4, 5]"


def test_process_frame_refusals_leave_the_seed():
    t = small()
    seed = core.Seed(5, 5)
    for det, prev, message in [
        (rand(2, 2), None, "detections expected shape [3], got [2]"),
        (rand(2, 4), None, "detections expected shape [3], got [4]"),
        (rand(2, 3), rand(1, 4, 4), "prev_slots expected shape [1, 4, 5], got [1, 4, 4]"),
        (rand(2, 3), rand(1, 5, 5), "prev_slots expected shape [1, 4, 5], got [1, 5, 5]"),
    ]:
        with pytest.raises(ValueError) as e:
            t.process_frame(det, seed, prev)
        assert str(e.value) == message
    with pytest.raises(ValueError, match=r"^expected a 2-D tensor, got shape \[1, 2, 3\]$"):
        t.process_frame(rand(1, 2, 3), seed)
    with pytest.raises(ValueError, match=r"^expected a 3-D tensor, got shape \[4, 5\]$"):
        t.process_frame(rand(2, 3), seed, rand(4, 5))
    assert seed.counter == 5


def test_slot_similarity_and_its_context():
    t = small()
    a = rand(1, 3, 5, seed=1).requires_grad_()
    b = rand(1, 4, 5, seed=2).requires_grad_()
    s = SimilarityFn.apply(t, a, b)
    ar, br = a.detach().clone().requires_grad_(), b.detach().clone().requires_grad_()
    ref = cosine(ar[0], br[0])
    torch.testing.assert_close(s, ref, rtol=1e-13, atol=1e-14)
    g = rand(3, 4, seed=3)
    for got, want in zip(torch.autograd.grad(s, (a, b), g), torch.autograd.grad(ref, (ar, br), g)):
        torch.testing.assert_close(got, want, rtol=1e-12, atol=1e-14)
    assert torch.autograd.gradcheck(lambda x, y: SimilarityFn.apply(t, x, y), (a, b))
    self_sim, ctx = t.slot_similarity(a.detach(), a.detach())
    torch.testing.assert_close(torch.diagonal(cap(self_sim)), torch.ones(3, dtype=torch.float64), rtol=0, atol=1e-15)
    ga, gb = ctx.backward(g[:, :3].contiguous())
    assert cap(ga).shape == cap(gb).shape == (1, 3, 5)
    zero = torch.zeros(1, 2, 5, dtype=torch.float64)
    z, _ = t.slot_similarity(zero, a.detach())
    assert torch.isnan(cap(z)).all()
    for x, y, message in [
        (rand(2, 3, 5), rand(3, 3, 5), "slots_a expected shape [1], got [2]"),
        (rand(1, 3, 5), rand(3, 3, 5), "slots_b expected shape [1], got [3]"),
        (rand(1, 3, 5), rand(1, 3, 4), "slots_b expected shape [5], got [4]"),
    ]:
        with pytest.raises(ValueError) as e:
            t.slot_similarity(x, y)
        assert str(e.value) == message


# ---------------------------------------------------------------- matching and sequences

def reference_sequence(t, frames, seed, threshold=0.3):
    v = temporal_params(t.state_dict()).values
    prev, history, matches, sims, matched = None, [], [], [], 0
    for k, f in enumerate(frames):
        slots = process_frame(v, f, noise_for(seed, 4, 5, k), 4, 2, prev)
        history.append(slots)
        if prev is not None:
            s = cosine(prev[0], slots[0]).numpy()
            m = greedy(s, threshold)
            matched += sum(j >= 0 for j in m)
            sims.append(s.max(1).sum() / 4)
            matches.append(m)
        prev = slots
    return history, matches, matched / max(4 * (len(frames) - 1), 1), sims


def test_match_frames_against_torch():
    t = small()
    d1, d2 = rand(2, 3, seed=1), rand(7, 3, seed=2)
    seed = core.Seed(3, 3)
    hist, matches, _, _ = reference_sequence(t, [d1, d2], core.Seed(3, 3))
    m, sim = t.match_frames(d1, d2, seed)
    assert seed.counter == 3 + 40
    torch.testing.assert_close(cap(sim), cosine(hist[0][0], hist[1][0]), rtol=1e-11, atol=1e-12)
    assert m == matches[0] and len(m) == 4
    seed = core.Seed(3, 3)
    for bad in ((rand(2, 3), rand(2, 2)), (rand(2, 4), rand(2, 3))):
        with pytest.raises(ValueError, match="^detections expected shape"):
            t.match_frames(*bad, seed)
    assert seed.counter == 3
    assert t.match_frames(rand(1, 3), rand(50, 3), seed)[0].__len__() == 4


@pytest.mark.parametrize("threshold", [0.3, 2.0, -2.0])
def test_track_sequence_against_torch(threshold):
    t = small(match_threshold=threshold)
    frames = [rand(n, 3, seed=n) for n in (3, 5, 1, 4)]
    seed = core.Seed(9, 1)
    hist, matches, pres, sims = reference_sequence(t, frames, core.Seed(9, 1), threshold)
    got_hist, got_matches, got_pres, got_sims = t.track_sequence(frames, seed)
    assert seed.counter == 9 + 4 * 20
    for a, b in zip(got_hist, hist):
        torch.testing.assert_close(cap(a), b, rtol=1e-11, atol=1e-12)
    assert got_matches == matches and math.isclose(got_pres, pres, abs_tol=0)
    np.testing.assert_allclose(got_sims, sims, rtol=1e-12)
    if threshold == 2.0:
        assert got_pres == 0.0 and all(j == -1 for m in got_matches for j in m)


def test_track_sequence_edges_and_refusals():
    t = small()
    seed = core.Seed(1, 1)
    assert t.track_sequence([], seed) == ([], [], 0.0, [])
    hist, m, p, s = t.track_sequence((rand(2, 3),), seed)
    assert len(hist) == 1 and m == [] and p == 0.0 and s == [] and seed.counter == 21
    frames = [rand(2, 3), rand(2, 3), rand(4), rand(2, 3)]
    with pytest.raises(ValueError, match=r"^expected a 1-D tensor|^expected a 2-D tensor, got shape \[4\]$"):
        t.track_sequence(frames, seed)
    with pytest.raises(ValueError) as e:
        t.track_sequence([rand(2, 3), rand(2, 3), rand(2, 2)], seed)
    assert str(e.value) == "detections expected shape [3], got [2]"
    with pytest.raises(TypeError, match="frame_detections"):
        t.track_sequence("abc", seed)
    assert seed.counter == 21


# ---------------------------------------------------------------- checkpoints

def test_checkpoint_round_trip_and_other_sizes():
    a, b = small(seed_counter=1), small(seed_counter=2)
    blob = a.state_dict()
    b.load_state_dict(blob)
    assert b.state_dict() == blob
    frames = [rand(3, 3, seed=k) for k in range(3)]
    ra, rb = a.track_sequence(frames, core.Seed(4, 4)), b.track_sequence(frames, core.Seed(4, 4))
    assert all(torch.equal(cap(x), cap(y)) for x, y in zip(ra[0], rb[0])) and ra[1:] == rb[1:]
    b.load_state_dict(blob[:-4] + b"\x09\x08\x07\x06")
    b.load_state_dict(blob[:-3])
    # Another num_slots loads (the slot count stays); another detection width is taken over.
    four = small(num_slots=2)
    four.load_state_dict(small(num_slots=8, detection_dim=6).state_dict())
    assert four.num_slots == 2 and cap(four.process_frame(rand(2, 6), core.Seed(0, 0))[0]).shape == (1, 2, 5)
    with pytest.raises(ValueError, match="detections expected shape \\[6\\], got \\[3\\]"):
        four.process_frame(rand(2, 3), core.Seed(0, 0))


def test_encoder_inner_width_is_free_and_its_bias_follows_it():
    # det_encoder[0] six wide in a tracker of slot_dim 5: det_encoder[1] then takes [6, 5] and
    # det_encoder[0]'s bias [6]. A bias of the slot width used to load and the first frame panicked.
    t = small()
    base = temporal_params(t.state_dict())
    ids = base.ids
    rng = np.random.default_rng(0)

    def encoder(bias0):
        return splice(base, {
            "det_encoder[0].weight": param_item(ids["det_encoder[0].weight"], rng.normal(size=(3, 6))),
            "det_encoder[0].bias": b"\x01" + param_item(ids["det_encoder[0].bias"], rng.normal(size=bias0)),
            "det_encoder[1].weight": param_item(ids["det_encoder[1].weight"], rng.normal(size=(6, 5))),
        })

    before = t.state_dict()
    with pytest.raises(ValueError) as e:
        t.load_state_dict(encoder(5))
    assert str(e.value) == tmismatch("det_encoder[0].bias expected shape [6], got [5]")
    assert t.state_dict() == before
    blob = encoder(6)
    t.load_state_dict(blob)
    assert t.state_dict() == blob
    seed = core.Seed(2, 8)
    noise = noise_for(seed, 4, 5)
    det = rand(2, 3)
    out = cap(t.process_frame(det, seed)[0])
    torch.testing.assert_close(out, process_frame(temporal_params(blob).values, det, noise, 4, 2), rtol=1e-12, atol=1e-12)


def tmismatch(text, s=4, d=5):
    return f"checkpoint shape mismatch: this tracker is configured for num_slots={s}, slot_dim={d} ({text})"


def test_refused_checkpoints_leave_the_tracker():
    t = small(seed_counter=8)
    before = t.state_dict()
    out = cap(t.process_frame(rand(2, 3), core.Seed(0, 0))[0])
    base = temporal_params(before)
    wide = temporal_params(small(slot_dim=6).state_dict())
    one = lambda name: splice(base, {name: unit(wide, name)})
    cases = [
        (core.TemporalSlotAttentionMOTBridge(4, 4, 32).state_dict(),
         tmismatch("det_encoder[1].weight expected shape [32, 64], got [32, 32]", 4, 64), 64),
        (one("det_encoder[1].weight"), tmismatch("det_encoder[1].weight expected shape [5, 5], got [6, 6]"), 5),
        (one("slot_attention.slot_mu"), tmismatch("slot_mu expected shape [1, 1, 5], got [1, 1, 6]"), 5),
        (one("slot_attention.norm_inputs.beta"), tmismatch("norm_inputs.beta expected shape [5], got [6]"), 5),
        (one("det_encoder[0].bias"), tmismatch("det_encoder[0].bias expected shape [5], got [6]"), 5),
        (one("det_encoder[1].bias"), tmismatch("det_encoder[1].bias expected shape [5], got [6]"), 5),
        (one("temporal_gru.reset_input.weight"), tmismatch("temporal_gru.reset_input.weight expected shape [5, 5], got [6, 6]"), 5),
        (one("temporal_gru.new_hidden.bias"), tmismatch("temporal_gru.new_hidden.bias expected shape [5], got [6]"), 5),
        (one("layer_norm.gamma"), tmismatch("layer_norm.gamma expected shape [5], got [6]"), 5),
        (one("layer_norm.beta"), tmismatch("layer_norm.beta expected shape [5], got [6]"), 5),
        # A detection width of 0: no frame could feed the tracker.
        (splice(base, {"det_encoder[0].weight": param_item(base.ids["det_encoder[0].weight"], np.zeros((0, 5)))}),
         tmismatch("det_encoder[0].weight expected shape [1, 5], got [0, 5]"), 5),
    ]
    for blob, message, d in cases:
        target = t if d == 5 else core.TemporalSlotAttentionMOTBridge(4, 4, 64)
        with pytest.raises(ValueError) as e:
            target.load_state_dict(blob)
        assert str(e.value) == message
    for blob in (b"", before[:HEADER_SIZE], before[: len(before) // 3], before[:-5]):
        with pytest.raises(ValueError, match=r"^checkpoint deserialization failed: malformed record bytes$"):
            t.load_state_dict(blob)
    with pytest.raises(TypeError, match="bytes"):
        t.load_state_dict(bytearray(before))
    assert t.state_dict() == before
    assert torch.equal(cap(t.process_frame(rand(2, 3), core.Seed(0, 0))[0]), out)


def test_checkpoint_biases_kept_only_where_both_sides_have_one():
    t = small(seed_counter=8)
    base = temporal_params(t.state_dict())
    absent = unit(base, "slot_attention.project_k.bias")
    dropped = ["det_encoder[0].bias", "slot_attention.gru.new_hidden.bias"] + [
        f"temporal_gru.{g}_{p}.bias" for g in ("update", "reset", "new") for p in ("input", "hidden")]
    t.load_state_dict(splice(base, {**{n: absent for n in dropped},
                                    "slot_attention.project_v.bias": unit(base, "det_encoder[1].bias")}))
    v = temporal_params(t.state_dict()).values
    assert [n for n, x in v.items() if n.endswith(".bias") and x is None] == [
        "det_encoder[0].bias", "slot_attention.project_k.bias", "slot_attention.project_v.bias",
        "slot_attention.project_q.bias", "slot_attention.gru.new_hidden.bias"] + dropped[2:]
    det, prev = rand(3, 3, seed=4), rand(1, 4, 5, seed=9)
    seed = core.Seed(2, 8)
    noise = noise_for(seed, 4, 5)
    out = cap(t.process_frame(det, seed, prev)[0])
    torch.testing.assert_close(out, process_frame(v, det, noise, 4, 2, prev), rtol=1e-12, atol=1e-12)


class DrawingFrame:
    """A frame whose conversion tries to draw from a Seed."""

    def __init__(self, t, seed):
        self.t, self.seed = t, seed

    def __dlpack_device__(self):
        return self.t.__dlpack_device__()

    def __dlpack__(self, **kw):
        self.seed.next_u64()
        return self.t.__dlpack__(**kw)


@pytest.mark.parametrize("make", [small, lambda: core.SlotAttentionNoGRUBridge(3, 4, 5, 2),
                                  lambda: core.SlotAttentionFrozenBridge(3, 4, 5, 2)])
def test_track_sequence_borrows_the_seed_before_any_frame(make):
    t = make()
    # The seed argument is taken before a bad frame is looked at.
    with pytest.raises(TypeError, match="seed"):
        t.track_sequence([rand(4)], "not a seed")
    # A frame's conversion cannot draw from the borrowed Seed; nothing is drawn or tracked.
    seed = core.Seed(5, 1)
    with pytest.raises(RuntimeError, match="borrowed"):
        t.track_sequence([rand(2, 3), DrawingFrame(rand(2, 3), seed)], seed)
    assert seed.counter == 5
    other = core.Seed(5, 1)
    hist = t.track_sequence([rand(2, 3), DrawingFrame(rand(2, 3), other)], seed)[0]
    assert len(hist) == 2 and other.counter == 6 and seed.counter == 5 + 2 * 20


def test_thread_binding_and_borrows():
    t = small()
    _, pctx = t.process_frame(rand(2, 3), core.Seed(0, 0))
    _, sctx = t.slot_similarity(rand(1, 2, 5), rand(1, 2, 5))
    caught = [str(e) for e in errors_on_another_thread(
        lambda: t.slot_dim, lambda: pctx.backward(rand(1, 4, 5)), lambda: sctx.backward(rand(2, 2)))]
    assert len(caught) == 3 and all("unsendable" in c for c in caught)
    seed = core.Seed(0, 0)

    class Loader:
        def __dlpack__(self, *args, **kw):
            t.load_state_dict(t.state_dict())
            return rand(2, 3).__dlpack__()

    for call in (lambda: t.process_frame(Loader(), seed), lambda: t.track_sequence([Loader()], seed),
                 lambda: t.match_frames(Loader(), rand(2, 3), seed)):
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            call()
    assert seed.counter == 0
    for cls in (core.TemporalSlotAttentionMOTProcessFrameCtx, core.TemporalSlotAttentionMOTSimilarityCtx):
        with pytest.raises(TypeError):
            cls()
    # The ablation module's slot-attention baselines are registered later under names of their own.
    names = [n for n in core.__all__ if "SlotAttention" in n and not n.startswith(("SlotAttentionNoGRU",
                                                                                     "SlotAttentionFrozen"))]
    assert names == ["SlotAttentionModuleBridge", "SlotAttentionModuleCtx", "TemporalSlotAttentionMOTBridge",
                     "TemporalSlotAttentionMOTProcessFrameCtx", "TemporalSlotAttentionMOTSimilarityCtx"]
