"""Adversarial evaluation of the phase tracker and the temporal slot-attention tracker: FGSM and
PGD against the same attacks written in PyTorch over the reference trackers (sequences and PGD
starts from the PCG64 oracle), determinism, argument handling and its error order, the tracker
left untouched, interrupts and impossible sizes."""
import inspect
import math
import signal
import threading

import numpy as np
import pytest
import torch

import sleef_ref
import velk._velk_core as core
from pcg_oracle import pcg64, uniform
from slot_attention_ref import Stream, cosine, oracle_noise, process_frame, temporal_params
from tracker_ref import torch_encode, torch_evolve, torch_params, torch_similarity
from other_thread import errors_on_another_thread

TWO_PI = 6.283185307179586
SIZES = (4, 8, 16)
EVALUATE = {"phase": core.py_adversarial_evaluate_phase_tracker, "slot": core.py_adversarial_evaluate_slot_attention}


def phase_tracker(**kw):
    return core.PhaseTrackerBridge(4, seed_counter=kw.pop("seed_counter", 3), **kw)


def slot_tracker(**kw):
    args = dict(num_slots=4, slot_dim=5, num_iterations=2, seed_counter=6)
    args.update(kw)
    return core.TemporalSlotAttentionMOTBridge(4, **args)


TRACKERS = {"phase": phase_tracker, "slot": slot_tracker}


# ---------------------------------------------------------------- oracles

def oracle_sequence(counter, n, t_frames, d):
    """One unperturbed synthetic sequence from the Seed (counter, 0): T frames [n, d] as tensors."""
    u = iter(uniform(pcg64(counter, 0), 2 * n * d).tolist())
    pos = [[10.0 * next(u), 10.0 * next(u)] for _ in range(n)]
    scale = 1.5
    while 0.5 + scale * (1 - 2.0**-53) >= 2.0:
        scale = float(np.nextafter(scale, 0.0))
    vel = []
    for _ in range(n):
        speed = 0.5 + next(u) * scale
        theta = TWO_PI * next(u)
        vel.append([speed * float(sleef_ref.cos(theta)), speed * float(sleef_ref.sin(theta))])
    app = []
    for _ in range(n):
        row = []
        for _ in range(d - 2):
            u1, u2 = max(next(u), 2.0**-1022), next(u)
            row.append(0.5 * (math.sqrt(-2.0 * float(sleef_ref.log(u1))) * float(sleef_ref.cos(TWO_PI * u2))))
        app.append(row)
    frames = []
    for t in range(t_frames):
        for i in range(n):
            for c in range(2):
                if t > 0:
                    pos[i][c] = pos[i][c] + 0.1 * vel[i][c]
                if pos[i][c] < 0.0:
                    vel[i][c] = abs(vel[i][c])
                elif pos[i][c] > 10.0:
                    vel[i][c] = -abs(vel[i][c])
                pos[i][c] = min(max(pos[i][c], 0.0), 10.0)
        frames.append(torch.tensor([pos[i] + app[i] for i in range(n)], dtype=torch.float64))
    return frames


def torch_loss(sim, n):
    k = min(n, sim.shape[0], sim.shape[1])
    return -torch.log_softmax(sim[:k, :k] / 0.1, dim=1).diagonal().mean()


def phase_gradient(bridge):
    """(candidate, next frame, n, pair seed) -> gradient, the phase tracker's attack loss in PyTorch."""
    lin, net = torch_params(bridge.state_dict())

    def grad(x, nxt, n, _pair):
        x = x.clone().requires_grad_()
        p, a = torch_encode(x, lin)
        e, _ = torch_evolve(p, a, net, SIZES, 5)
        q, _ = torch_encode(nxt, lin)
        torch_loss(torch_similarity(e, q), n).backward()
        return x.grad

    return grad


def slot_gradient(bridge, num_slots=4, slot_dim=5, iterations=2):
    """The slot tracker's attack loss in PyTorch; the pair's noise stream advances per call."""
    v = temporal_params(bridge.state_dict()).values
    per = 2 * math.ceil(num_slots * slot_dim / 2)

    def noise(pair):
        out = torch.tensor(oracle_noise(num_slots * slot_dim, pair["counter"], 1), dtype=torch.float64)
        pair["counter"] += per
        return out.reshape(1, num_slots, slot_dim)

    def grad(x, nxt, n, pair):
        x = x.clone().requires_grad_()
        a = process_frame(v, x, noise(pair), num_slots, iterations)
        b = process_frame(v, nxt, noise(pair), num_slots, iterations, prev=a)
        torch_loss(cosine(a[0], b[0]), n).backward()
        return x.grad

    return grad


def reference_attack(grad, frames, s, seed, eps, steps):
    """The adversarial frames: frame t - 1 perturbed against frame t (FGSM for steps None, else
    PGD from the seeded start), the last frame kept."""
    sign = lambda g: torch.where(g > 0, 1.0, torch.where(g < 0, -1.0, 0.0)).to(torch.float64)
    out = list(frames)
    for t in range(1, len(frames)):
        x, pair = frames[t - 1], {"counter": seed + 100 * s + t + 1}
        n = x.shape[0]
        if steps is None:
            out[t - 1] = x + eps * sign(grad(x, frames[t], n, pair))
            continue
        delta = torch.tensor(Stream(seed + 100 * s + t, 0).uniform(x.numel(), -eps, eps)).reshape(x.shape)
        for _ in range(steps):
            g = grad(x + delta, frames[t], n, pair)
            delta = torch.clamp(delta + 0.25 * eps * sign(g), -eps, eps)
        out[t - 1] = x + delta
    return out


def score(kind, bridge, frames, seed, s, adversarial):
    if kind == "phase":
        return bridge.track_sequence(frames).identity_preservation
    return bridge.track_sequence(frames, core.Seed(seed + 100000 * s + int(adversarial), 0))[2]


def fields(r):
    return (r.clean_ip, r.adv_ip, r.degradation, r.per_seq_clean, r.per_seq_adv)


# ---------------------------------------------------------------- attacks against PyTorch

CASES = [
    # tracker, attack, pgd_steps, epsilon, n_sequences, n_objects, n_frames, seed
    ("phase", "fgsm", 20, 0.3, 4, 4, 8, 5),
    ("phase", "pgd", 6, 0.3, 3, 5, 6, 11),
    ("slot", "fgsm", 20, 1.0, 3, 3, 6, 2),
    ("slot", "pgd", 4, 1.0, 2, 5, 5, 2**64 - 2),
]


@pytest.mark.parametrize("kind, attack, steps, eps, n_seq, n_obj, n_frames, seed", CASES)
def test_attack_matches_pytorch(kind, attack, steps, eps, n_seq, n_obj, n_frames, seed):
    """Sequence s comes from (seed + s, key 0); the perturbed frames computed in PyTorch and scored
    by the tracker's own track_sequence give the per-sequence values exactly."""
    bridge = TRACKERS[kind]()
    grad = (phase_gradient if kind == "phase" else slot_gradient)(bridge)
    r = EVALUATE[kind](bridge, eps, attack=attack, pgd_steps=steps, n_sequences=n_seq, n_objects=n_obj,
                       n_frames=n_frames, detection_dim=4, seed=seed)
    clean, adv, moved = [], [], 0
    for s in range(n_seq):
        frames = oracle_sequence(seed + s, n_obj, n_frames, 4)
        perturbed = reference_attack(grad, frames, s, seed, eps, None if attack == "fgsm" else steps)
        assert torch.equal(perturbed[-1], frames[-1])
        moved += sum(not torch.equal(a, b) for a, b in zip(perturbed[:-1], frames[:-1]))
        clean.append(score(kind, bridge, frames, seed, s, False))
        adv.append(score(kind, bridge, perturbed, seed, s, True))
    assert moved >= n_seq  # (a frame whose gradient is exactly zero everywhere stays as it was)
    assert r.per_seq_clean == clean
    assert r.per_seq_adv == adv
    assert adv != clean  # the attack moves the scores in these cases
    assert r.clean_ip == sum(clean) / n_seq and r.adv_ip == sum(adv) / n_seq
    assert r.degradation == r.clean_ip - r.adv_ip


def test_fgsm_step_is_the_gradient_sign():
    """A single pair: FGSM is x + eps * sign(grad) at x, checked against the score of every frame
    variant that differs from it in one element's sign."""
    bridge = phase_tracker()
    grad = phase_gradient(bridge)
    frames = oracle_sequence(40, 4, 2, 4)
    g = grad(frames[0], frames[1], 4, None)
    assert (g != 0).all()
    r = core.py_adversarial_evaluate_phase_tracker(bridge, 2.0, n_sequences=1, n_frames=2, seed=40)
    adv = [frames[0] + 2.0 * torch.sign(g), frames[1]]
    assert r.per_seq_adv == [bridge.track_sequence(adv).identity_preservation]
    assert r.per_seq_adv != r.per_seq_clean


# ---------------------------------------------------------------- determinism and seeds

@pytest.mark.parametrize("kind", ["phase", "slot"])
def test_repeatable_and_seed_dependent(kind):
    bridge = TRACKERS[kind]()
    f = EVALUATE[kind]
    args = dict(attack="pgd", pgd_steps=3, n_sequences=3, n_frames=6)
    first = fields(f(bridge, 0.5, seed=1, **args))
    assert fields(f(bridge, 0.5, seed=1, **args)) == first
    assert fields(f(tracker=bridge, epsilon=0.5, seed=1, **args)) == first
    assert fields(f(bridge, 1, seed=1, **args)) == fields(f(bridge, np.float64(1.0), seed=1, **args))
    other = fields(f(bridge, 0.5, seed=2, **args))
    assert other[3] != first[3] and other[4] != first[4]
    r = f(bridge, 0.5, n_sequences=5, n_frames=3)
    assert len(r.per_seq_clean) == len(r.per_seq_adv) == 5


def test_sequences_overlap_by_their_seed_counters():
    """Sequence s of seed k is sequence s - 1 of seed k + 1: their clean scores agree."""
    bridge = phase_tracker()
    a = core.py_adversarial_evaluate_phase_tracker(bridge, 0.1, n_sequences=4, n_frames=6, seed=10)
    b = core.py_adversarial_evaluate_phase_tracker(bridge, 0.1, n_sequences=3, n_frames=6, seed=11)
    assert a.per_seq_clean[1:] == b.per_seq_clean


@pytest.mark.parametrize("kind", ["phase", "slot"])
def test_attack_spellings(kind):
    bridge = TRACKERS[kind]()
    f = EVALUATE[kind]
    args = dict(n_sequences=2, n_frames=6, seed=4)
    pgd = fields(f(bridge, 1.0, attack="pgd", pgd_steps=5, **args))
    for spelling in (" PGD ", "\tPgD\n", "\u3000pgd\u2029", "\u00a0pGd\u205f"):
        assert fields(f(bridge, 1.0, attack=spelling, pgd_steps=5, **args)) == pgd
    assert fields(f(bridge, 1.0, attack="pgd", pgd_steps=4, **args)) != pgd
    fgsm = fields(f(bridge, 1.0, **args))
    assert fgsm != pgd
    for spelling in ("fgsm", " FGSM\r\n", "Fgsm\u2003"):
        assert fields(f(bridge, 1.0, attack=spelling, pgd_steps=0, **args)) == fgsm
    for bad in ("", "   ", "fgsm2", "f gsm", "\u200bpgd", "ＰＧＤ", "pgd\x00"):
        with pytest.raises(ValueError, match="^attack must be 'fgsm' or 'pgd'$"):
            f(bridge, 1.0, attack=bad, **args)


# ---------------------------------------------------------------- arguments and errors

ERRORS = [
    # arguments (besides the tracker), exception, message
    (dict(epsilon=0.0, n_sequences=0, n_objects=0, attack="x", detection_dim=9), ValueError,
     "n_sequences must be positive"),
    (dict(epsilon=0.0, n_objects=0, n_frames=0, detection_dim=1, attack="x"), ValueError,
     "n_objects requires at least one oscillator, got 0"),
    (dict(epsilon=0.0, n_frames=0, detection_dim=1, attack="x"), ValueError,
     "n_frames requires at least one oscillator, got 0"),
    (dict(epsilon=0.0, detection_dim=1, attack="x"), ValueError, "det_dim must be >= 1, got 1"),
    (dict(epsilon=0.0, detection_dim=0, attack="pgd", pgd_steps=0), ValueError, "det_dim must be >= 1, got 0"),
    (dict(epsilon=0.0, attack="x", pgd_steps=0, detection_dim=7), ValueError, "attack must be 'fgsm' or 'pgd'"),
    (dict(epsilon=0.0, attack="pgd", pgd_steps=0, detection_dim=7), ValueError, "pgd_steps must be positive"),
    (dict(epsilon=0.0, detection_dim=7), ValueError, "detections expected shape [4], got [7]"),
    (dict(epsilon=0.0, detection_dim=2, n_frames=1), ValueError, "detections expected shape [4], got [2]"),
    (dict(epsilon=0.0), ValueError, "epsilon must be finite and > 0, got 0"),
    (dict(epsilon=-0.0, attack="pgd"), ValueError, "epsilon must be finite and > 0, got -0"),
    (dict(epsilon=-1.5), ValueError, "epsilon must be finite and > 0, got -1.5"),
    (dict(epsilon=math.nan), ValueError, "epsilon must be finite and > 0, got NaN"),
    (dict(epsilon=math.inf, attack="pgd"), ValueError, "epsilon must be finite and > 0, got inf"),
    (dict(epsilon=5e-324, attack="pgd"), ValueError, "alpha must be finite and > 0, got 0"),
    (dict(epsilon=1e-323, attack="pgd"), ValueError, "alpha must be finite and > 0, got 0"),
    (dict(epsilon=0.1, n_sequences=2**64 - 1, attack="x"), MemoryError, None),
    (dict(epsilon=0.1, n_frames=2**63, attack="x"), MemoryError, None),
    (dict(epsilon=0.1, n_objects=2**62, detection_dim=2**62, attack="x"), MemoryError, None),
    (dict(epsilon="0.1"), TypeError, "argument 'epsilon'"),
    (dict(epsilon=0.1, attack=b"pgd"), TypeError, "argument 'attack'"),
    (dict(epsilon=0.1, pgd_steps=-1), OverflowError, "argument 'pgd_steps'"),
    (dict(epsilon=0.1, n_frames=2.0), TypeError, "argument 'n_frames'"),
    (dict(epsilon=0.1, seed=2**64), OverflowError, "argument 'seed'"),
]


@pytest.mark.parametrize("kind", ["phase", "slot"])
@pytest.mark.parametrize("kwargs, exc, message", ERRORS)
def test_error_order(kind, kwargs, exc, message):
    bridge = TRACKERS[kind]()
    before = bridge.state_dict()
    with pytest.raises(exc) as info:
        EVALUATE[kind](bridge, **kwargs)
    if message is not None:
        text = str(info.value)
        assert text == message if exc is ValueError else text.startswith(message)
    assert bridge.state_dict() == before


@pytest.mark.parametrize("kind", ["phase", "slot"])
def test_budget_is_checked_only_when_a_pair_is_perturbed(kind):
    bridge = TRACKERS[kind]()
    for eps in (0.0, -1.0, math.nan):
        for attack in ("fgsm", "pgd"):
            r = EVALUATE[kind](bridge, eps, attack=attack, n_sequences=3, n_frames=1)
            assert r.per_seq_adv == r.per_seq_clean == [0.0, 0.0, 0.0]
            assert (r.clean_ip, r.adv_ip, r.degradation) == (0.0, 0.0, 0.0)
    # The smallest budgets that pass: a one-unit FGSM step and a four-unit PGD budget.
    assert len(EVALUATE[kind](bridge, 5e-324, n_sequences=1, n_frames=3).per_seq_adv) == 1
    assert len(EVALUATE[kind](bridge, 2e-323, attack="pgd", pgd_steps=2, n_sequences=1, n_frames=3).per_seq_adv) == 1


@pytest.mark.parametrize("kind", ["phase", "slot"])
def test_huge_budget_keeps_running(kind):
    """With 2 * eps infinite the PGD start is zero; the perturbed frames hold huge values and the
    scores stay defined."""
    bridge = TRACKERS[kind]()
    r = EVALUATE[kind](bridge, 1e308, attack="pgd", pgd_steps=2, n_sequences=2, n_frames=3)
    assert all(0.0 <= v <= 1.0 for v in r.per_seq_adv)
    r = EVALUATE[kind](bridge, 1e308, n_sequences=2, n_frames=3)
    assert all(0.0 <= v <= 1.0 for v in r.per_seq_adv)


def test_wrong_tracker_type_names_the_argument():
    phase, slot = phase_tracker(), slot_tracker()
    for f, wrong in ((core.py_adversarial_evaluate_phase_tracker, slot),
                     (core.py_adversarial_evaluate_slot_attention, phase),
                     (core.py_adversarial_evaluate_phase_tracker, core.PhaseTrackerStaticBridge(4)),
                     (core.py_adversarial_evaluate_slot_attention, None)):
        with pytest.raises(TypeError, match="^argument 'tracker'"):
            f(wrong, 0.1)
        with pytest.raises(TypeError, match="^argument 'tracker'"):
            f(tracker=wrong, epsilon=0.1)
    with pytest.raises(TypeError):
        core.py_adversarial_evaluate_phase_tracker(phase)


# ---------------------------------------------------------------- the tracker is only read

@pytest.mark.parametrize("kind", ["phase", "slot"])
def test_tracker_unchanged(kind):
    bridge = TRACKERS[kind]()
    before = bridge.state_dict()
    frames = oracle_sequence(0, 4, 5, 4)
    tracked = score(kind, bridge, frames, 0, 0, False)
    EVALUATE[kind](bridge, 0.5, attack="pgd", pgd_steps=3, n_sequences=2, n_frames=5)
    EVALUATE[kind](bridge, 0.5, n_sequences=2, n_frames=5)
    assert bridge.state_dict() == before
    assert score(kind, bridge, frames, 0, 0, False) == tracked


def test_trained_looking_tracker_loaded_from_a_checkpoint():
    """A tracker whose weights came from a checkpoint evaluates like the one that wrote it."""
    a, b = phase_tracker(seed_counter=8), phase_tracker(seed_counter=1)
    b.load_state_dict(a.state_dict())
    args = dict(attack="pgd", pgd_steps=2, n_sequences=2, n_frames=4)
    assert fields(core.py_adversarial_evaluate_phase_tracker(a, 0.2, **args)) == \
        fields(core.py_adversarial_evaluate_phase_tracker(b, 0.2, **args))


@pytest.mark.parametrize("kind", ["phase", "slot"])
def test_thread_bound_tracker(kind):
    bridge = TRACKERS[kind]()
    errors = errors_on_another_thread(lambda: EVALUATE[kind](bridge, 0.1, n_sequences=1, n_frames=2))
    assert [type(e).__name__ for e in errors] == ["PanicException"]
    assert f"{type(bridge).__name__} is unsendable, but sent to another thread" in str(errors[0])


@pytest.mark.parametrize("kind", ["phase", "slot"])
def test_ctrl_c_interrupts_a_long_evaluation(kind):
    """A pending SIGINT is seen between frame pairs: KeyboardInterrupt, the tracker unchanged and
    usable at once. A signal handler that tries to load weights meanwhile finds it borrowed."""
    bridge = TRACKERS[kind]()
    before = bridge.state_dict()
    other = TRACKERS[kind](seed_counter=99).state_dict()
    refused = []

    def handler(*_):
        try:
            bridge.load_state_dict(other)
        except RuntimeError as e:
            refused.append(str(e))
        signal.raise_signal(signal.SIGINT)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            EVALUATE[kind](bridge, 0.1, attack="pgd", pgd_steps=1000, n_sequences=10**6)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert refused == ["Already borrowed"]
    assert bridge.state_dict() == before
    assert len(EVALUATE[kind](bridge, 0.1, n_sequences=1, n_frames=2).per_seq_adv) == 1


# ---------------------------------------------------------------- the Python surface

def test_registration_and_docstrings():
    names = list(core.__all__)
    assert names.index("WelchTTest") + 1 == names.index("AdversarialEvalResult")
    assert names.index("AdversarialEvalResult") < names.index("iou_distance_matrix")
    assert names[names.index("compute_p_value") + 1:] == [
        "py_adversarial_evaluate_phase_tracker", "py_adversarial_evaluate_slot_attention"]
    for f, doc in ((core.py_adversarial_evaluate_phase_tracker,
                    "Evaluate a PhaseTracker on deterministic synthetic sequences under attack."),
                   (core.py_adversarial_evaluate_slot_attention,
                    "Evaluate a TemporalSlotAttentionMOT on synthetic sequences under attack.")):
        assert f.__doc__ == doc
        assert str(inspect.signature(f)) == ("(tracker, epsilon, attack='fgsm', pgd_steps=20, n_sequences=4, "
                                             "n_objects=4, n_frames=20, detection_dim=4, seed=0)")
    cls = core.AdversarialEvalResult
    assert cls.__doc__ == "Python-facing adversarial evaluation result."
    assert cls.__module__ == "velk._velk_core"
    with pytest.raises(TypeError):
        cls()


def test_result_is_read_only_with_fresh_lists():
    r = core.py_adversarial_evaluate_phase_tracker(phase_tracker(), 0.5, n_sequences=2, n_frames=3)
    for name in ("clean_ip", "adv_ip", "degradation", "per_seq_clean", "per_seq_adv"):
        with pytest.raises(AttributeError):
            setattr(r, name, 1.0)
    lst = r.per_seq_adv
    assert lst is not r.per_seq_adv and all(type(v) is float for v in lst)
    lst.append(5.0)
    lst[0] = -1.0
    assert len(r.per_seq_adv) == 2 and r.per_seq_adv[0] != -1.0
    seen = []
    th = threading.Thread(target=lambda: seen.append((r.clean_ip, r.per_seq_clean)))
    th.start()
    th.join()
    assert seen == [(r.clean_ip, r.per_seq_clean)]
