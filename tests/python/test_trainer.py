"""train_phase_tracker and its Adam: the optimizer against a NumPy model of its mixed-precision
formula and against torch.optim.Adam, whole training runs against a PyTorch loop over the
tracker reference, the schedule and early-stopping edges, refusals, and the returned bridge."""
import inspect
import math
import os
import subprocess
import threading
import time

import numpy as np
import pytest
import torch

import dataset_ref
import sleef_ref
import velk._velk_core as core
from build_modules import load_test_module
from tracker_ref import greedy, torch_encode, torch_evolve, torch_params, torch_similarity
from other_thread import errors_on_another_thread

hooks = load_test_module("_velk_testhooks", needs="adam_steps")
F32 = np.float32
B1, B2, EPS = F32(0.9), F32(0.999), F32(1e-5)


# ---------------------------------------------------------------- Adam


def adam_step(p, g, st, lr, clip):
    """One step of the trainer's Adam on one tensor, in its precisions: β, ε and the clipping test
    and factor in float32, 1 − β and 1 − β^t float32, β^t the float32 rounding of the float64
    power. `st` holds the moments and the step count (empty before the first step)."""
    g = np.array(g, dtype=np.float64)
    nf = F32(math.sqrt(sum(x * x for x in g)))
    if nf > F32(clip):
        g = g * float(F32(clip) / nf)
    c1, c2 = float(F32(1) - B1), float(F32(1) - B2)
    if not st:
        st.update(m=c1 * g, v=c2 * (g * g), t=1)
    else:
        st.update(m=float(B1) * st["m"] + c1 * g, v=float(B2) * st["v"] + c2 * (g * g), t=st["t"] + 1)
    bc1 = float(F32(1) - F32(float(B1) ** st["t"]))
    bc2 = float(F32(1) - F32(float(B2) ** st["t"]))
    return p - lr * ((st["m"] / bc1) / (np.sqrt(st["v"] / bc2) + float(EPS)))


def adam_model(p, grads, lrs, clip):
    p, st, out = np.array(p, dtype=np.float64), {}, []
    for g, lr in zip(grads, lrs):
        p = adam_step(p, g, st, lr, clip)
        out.append(p.copy())
    return out


def adam_cases():
    rng = np.random.default_rng(3)
    yield "plain", rng.normal(size=7), [rng.normal(size=7) * 0.1 for _ in range(6)], [1e-2] * 6, 10.0
    yield "clipped", rng.normal(size=5), [rng.normal(size=5) * 5 for _ in range(5)], [3e-3, 1e-2, 2e-2, 1e-2, 5e-3], 1.0
    yield "mixed", rng.normal(size=9), [rng.normal(size=9) * s for s in (0.01, 3.0, 0.2, 8.0, 0.5, 1.0, 2.0)], \
        [1e-3 * k for k in range(1, 8)], 0.7
    yield "zero", rng.normal(size=4), [np.zeros(4), rng.normal(size=4)], [1e-2, 1e-2], 1.0
    yield "long", rng.normal(size=3), [rng.normal(size=3) for _ in range(40)], [1e-2] * 40, 0.25


@pytest.mark.skipif(hooks is None, reason="test-only module not built (VELK_BUILD_TESTS=ON)")
@pytest.mark.parametrize("name,p0,grads,lrs,clip", list(adam_cases()))
def test_adam_is_the_mixed_precision_formula_bit_for_bit(name, p0, grads, lrs, clip):
    got = hooks.adam_steps(list(p0), [list(g) for g in grads], lrs, clip)
    want = adam_model(p0, grads, lrs, clip)
    for g, w in zip(got, want):
        assert np.array_equal(np.array(g).view(np.uint64), w.view(np.uint64))


@pytest.mark.skipif(hooks is None, reason="test-only module not built (VELK_BUILD_TESTS=ON)")
@pytest.mark.parametrize("name,p0,grads,lrs,clip", list(adam_cases()))
def test_adam_follows_torch_adam_with_per_tensor_clipping(name, p0, grads, lrs, clip):
    got = hooks.adam_steps(list(p0), [list(g) for g in grads], lrs, clip)
    p = torch.tensor(p0, requires_grad=True)
    opt = torch.optim.Adam([p], lr=lrs[0], betas=(float(B1), float(B2)), eps=float(EPS))
    for g, lr, mine in zip(grads, lrs, got):
        p.grad = torch.tensor(g)
        torch.nn.utils.clip_grad_norm_([p], clip)
        for group in opt.param_groups:
            group["lr"] = lr
        opt.step()
        np.testing.assert_allclose(mine, p.detach().numpy(), rtol=1e-6, atol=1e-9)


# ---------------------------------------------------------------- reference training loop

def smoothed_loss(past, window):
    """The early-stopping loss: the mean of the last min(len(past), window) losses, summed oldest
    first as the trainer sums them (NaN for a window of 0)."""
    held = past[len(past) - min(len(past), window):]
    total = 0.0
    for v in held:
        total += v
    return total / len(held) if held else math.nan


def early_stopping(val_losses, window, patience, max_epochs):
    """Early stopping replayed over the validation losses of a run: the smoothed losses, the best
    one and its epoch, and the number of epochs after which the run stops."""
    smoothed, best, best_epoch, waited = [], math.inf, 0, 0
    for e in range(min(len(val_losses), max_epochs)):
        smoothed.append(smoothed_loss(val_losses[:e + 1], window))
        if smoothed[-1] < best - 1e-6:
            best, best_epoch, waited = smoothed[-1], e, 0
        else:
            waited += 1
        if waited >= patience:
            return smoothed, best, best_epoch, e + 1
    return smoothed, best, best_epoch, max_epochs


SIZES = (2, 3, 4)


def reference_run(d, n, t, train_seqs, val_seqs, dataset_seed, model_seed, lr, max_epochs, patience, window, warmup,
                  clip, threshold=0.3, steps=3, snapshot_epochs=(0, 10, 25, 50, 100)):
    """The training loop in PyTorch, pair by pair, over the tracker reference; returns the three
    histories, the best epoch and the returned parameters."""
    bridge = core.PhaseTrackerBridge(d, *SIZES, steps, threshold, seed_counter=model_seed, seed_key=1)
    lin, net = torch_params(bridge.state_dict())
    params = [x.clone().requires_grad_(True) for pair in lin for x in pair] + [x.clone().requires_grad_(True)
                                                                               for x in net]
    train = dataset_ref.dataset(train_seqs, n, t, d, dataset_seed)
    val = dataset_ref.dataset(val_seqs, n, t, d, dataset_seed + 9000)

    def layers():
        return [(params[2 * k], params[2 * k + 1]) for k in range(4)], params[8:]

    def frames_of(s):
        return [torch.tensor(np.array(f).reshape(n, d)) for f in s["frames"]]

    def usable(f):
        return len(f) > 0 and not (sum(abs(x) for x in f) < 1e-8)

    def pair_loss(sim):
        k = min(sim.shape[0], sim.shape[1], n)
        logits = torch.log_softmax(sim[:k, :k] / 0.1, dim=1)
        return -torch.diagonal(logits).mean()

    def evaluate():
        lin_, net_ = layers()
        loss_sum = ip_sum = 0.0
        with torch.no_grad():
            for s in val:
                fr = frames_of(s)
                enc = [torch_encode(x, lin_) for x in fr]
                matched = 0
                for k in range(1, len(fr)):
                    ev, _ = torch_evolve(enc[k - 1][0], torch.ones_like(enc[k - 1][0]), net_, SIZES, steps)
                    matched += sum(m >= 0 for m in greedy(torch_similarity(ev, enc[k][0]).numpy(), threshold))
                ip_sum += matched / max((len(fr) - 1) * n, 1) if len(fr) >= 2 else 0.0
                losses = []
                for k in range(1, len(fr)):
                    if usable(s["frames"][k - 1]) and usable(s["frames"][k]):
                        ev, _ = torch_evolve(enc[k - 1][0], enc[k - 1][1], net_, SIZES, steps)
                        losses.append(pair_loss(torch_similarity(ev, enc[k][0])).item())
                loss_sum += sum(losses) / max(len(losses), 1)
        if not val:
            return 0.0, 0.0
        return loss_sum / len(val), ip_sum / len(val)

    state = [None] * len(params)
    lr_min = 0.01 * lr
    span = max(max_epochs - warmup, 1)
    hist = {"train": [], "val": [], "ip": []}
    best, best_epoch, best_params, waited, past = math.inf, 0, None, 0, []
    for e in range(max_epochs):
        if e < warmup:
            lr_e = (lr * (e + 1)) / warmup
        else:
            lr_e = lr_min + (sleef_ref.cos(math.pi * min(e - warmup, span) / span) + 1.0) * (lr - lr_min) * 0.5
        total = 0.0
        for s in train:
            lin_, net_ = layers()
            fr = frames_of(s)
            sims, pl = [], []
            for k in range(1, len(fr)):
                if usable(s["frames"][k - 1]) and usable(s["frames"][k]):
                    pa, aa = torch_encode(fr[k - 1], lin_)
                    pb, _ = torch_encode(fr[k], lin_)
                    ev, _ = torch_evolve(pa, aa, net_, SIZES, steps)
                    sim = torch_similarity(ev, pb)
                    sims.append(sim)
                    pl.append(pair_loss(sim))
            if not pl:
                continue
            loss = sum(pl) / len(pl)
            if len(sims) >= 2:
                loss = loss + 0.1 * torch.stack([((a - b) ** 2).mean() for a, b in zip(sims, sims[1:])]).mean()
            total += loss.item()
            grads = torch.autograd.grad(loss, params, allow_unused=True)
            new = []
            for i, (p, g) in enumerate(zip(params, grads)):
                if g is None:
                    new.append(p)
                    continue
                state[i] = state[i] or {}
                stepped = adam_step(p.detach().numpy().ravel(), g.detach().numpy().ravel(), state[i], lr_e, clip)
                new.append(torch.tensor(stepped.reshape(p.shape)).requires_grad_(True))
            params[:] = new
        hist["train"].append(total / max(len(train), 1))
        vl, vip = evaluate()
        hist["val"].append(vl)
        hist["ip"].append(vip)
        past.append(vl)
        smoothed = smoothed_loss(past, window)
        if smoothed < best - 1e-6:
            best, best_epoch, waited = smoothed, e, 0
            best_params = [p.detach().clone() for p in params]
        else:
            waited += 1
        if waited >= patience:
            break
    if best_params is not None:
        params[:] = best_params
    final = evaluate()
    return hist, best, best_epoch, final, [p.detach().numpy() for p in params]


RUNS = [
    # (d, n, T, train, val, dataset_seed, model_seed, lr, epochs, patience, window, warmup, clip)
    (4, 3, 5, 3, 2, 5, 7, 1e-2, 3, 10, 2, 2, 0.5),
    (4, 2, 4, 2, 2, 11, 1, 5e-2, 3, 1, 1, 0, 0.3),   # warm-up 0, patience 1, raw validation losses
    (3, 3, 4, 2, 1, 0, 2, 2e-2, 2, 10, 5, 5, 1.0),   # every epoch inside the warm-up
]


@pytest.mark.parametrize("run", RUNS)
def test_training_matches_a_pytorch_loop_over_the_reference(run):
    d, n, t, ntr, nva, ds, ms, lr, epochs, patience, window, warmup, clip = run
    bridge, r = core.train_phase_tracker(d, *SIZES, 3, 0.3, n, t, d, ntr, nva, ds, lr, 0.0, epochs, patience, window,
                                         warmup, clip, ms)
    hist, best, best_epoch, final, params = reference_run(d, n, t, ntr, nva, ds, ms, lr, epochs, patience, window,
                                                          warmup, clip)
    np.testing.assert_allclose(r.train_losses, hist["train"], rtol=1e-9)
    np.testing.assert_allclose(r.val_losses, hist["val"], rtol=1e-9)
    np.testing.assert_allclose(r.val_ips, hist["ip"], rtol=1e-9)
    assert r.total_epochs == len(hist["train"])
    assert r.best_epoch == best_epoch
    assert math.isclose(r.best_val_loss, best, rel_tol=1e-9)
    assert math.isclose(r.final_val_loss, final[0], rel_tol=1e-9)
    assert r.final_val_ip == pytest.approx(final[1], rel=1e-12)
    assert r.final_train_loss == r.train_losses[-1]
    # The returned tracker is the best-restored one: its validation is the one of its epoch.
    assert r.final_val_loss == r.val_losses[r.best_epoch]
    lin, net = torch_params(bridge.state_dict())
    got = [x.numpy() for pair in lin for x in pair] + [x.numpy() for x in net]
    for g, w in zip(got, params):
        np.testing.assert_allclose(g, w, rtol=1e-9, atol=1e-12)


# ---------------------------------------------------------------- schedule and early stopping

TINY = dict(detection_dim=4, n_delta=2, n_theta=2, n_gamma=2, n_discrete_steps=2, n_objects=3, n_frames=4, det_dim=4,
            train_seqs=2, val_seqs=2, lr=1e-2)


@pytest.mark.parametrize("kw,check", [
    # patience 0: stop after epoch 0
    (dict(patience=0, max_epochs=5), lambda r: r.total_epochs == 1 and r.best_epoch == 0),
    # smoothing window 0: nothing improves; the last tracker is returned after max(patience, 1) epochs
    (dict(smoothing_window=0, patience=3, max_epochs=10),
     lambda r: r.total_epochs == 3 and r.best_val_loss == math.inf and r.best_epoch == 0
     and r.final_val_loss == r.val_losses[-1]),
    (dict(smoothing_window=0, patience=0, max_epochs=10), lambda r: r.total_epochs == 1 and r.best_val_loss == math.inf),
    (dict(smoothing_window=0, patience=20, max_epochs=4), lambda r: r.total_epochs == 4),
    # smoothing window 1: the raw validation losses
    (dict(smoothing_window=1, patience=50, max_epochs=4),
     lambda r: r.best_val_loss == min(r.val_losses) and r.val_losses[r.best_epoch] == r.best_val_loss),
    # no training steps: training losses 0.0, validation unchanged, so only epoch 0 improves
    (dict(train_seqs=0, patience=2, max_epochs=10),
     lambda r: r.train_losses == [0.0] * 3 and len(set(r.val_losses)) == 1 and r.best_epoch == 0),
    (dict(n_frames=1, patience=2, max_epochs=10),
     lambda r: r.train_losses == [0.0] * 3 and r.val_losses == [0.0] * 3 and r.val_ips == [0.0] * 3),
    # no validation sequences: 0.0 throughout, epoch 0 improves, stop after epoch `patience`
    (dict(val_seqs=0, patience=2, max_epochs=10),
     lambda r: r.val_losses == [0.0] * 3 and r.val_ips == [0.0] * 3 and r.best_epoch == 0 and r.best_val_loss == 0.0),
    (dict(val_seqs=0, patience=20, max_epochs=3), lambda r: r.total_epochs == 3),
    # warm-up longer than the run, and no warm-up
    (dict(warmup_epochs=10, max_epochs=3, patience=10), lambda r: r.total_epochs == 3),
    (dict(warmup_epochs=0, max_epochs=2, patience=10), lambda r: r.total_epochs == 2),
])
def test_schedule_and_early_stopping_edges(kw, check):
    _, r = core.train_phase_tracker(**{**TINY, **kw})
    assert check(r)
    assert r.total_epochs == len(r.train_losses) == len(r.val_losses) == len(r.val_ips)
    assert r.final_train_loss == (r.train_losses[-1] if r.train_losses else 0.0)


EARLY_STOPPING = [
    # a validation loss that falls every epoch: the run goes on and keeps its last epoch (a window
    # that started as the raw loss and then jumped to the mean of a full window stopped these at
    # epoch 14 restoring epoch 8, and after 6 epochs restoring epoch 3)
    (dict(detection_dim=4, lr=1e-3, warmup_epochs=3, max_epochs=40, smoothing_window=10, patience=5), True),
    (dict(detection_dim=4, patience=2), True),
    # a loss that turns up: the stop and the restored epoch follow the mean of the filling window
    ({**TINY, "lr": 0.3, "patience": 2, "smoothing_window": 3, "max_epochs": 30}, False),
    ({**TINY, "lr": 1.0, "patience": 3, "smoothing_window": 4, "max_epochs": 30}, False),
    ({**TINY, "lr": 0.05, "patience": 2, "smoothing_window": 3, "max_epochs": 30, "warmup_epochs": 0}, False),
    ({**TINY, "patience": 3, "smoothing_window": 3, "max_epochs": 30}, False),
    # a window longer than the run: the mean of every epoch so far
    ({**TINY, "lr": 1.0, "patience": 3, "smoothing_window": 50, "max_epochs": 12}, False),
    # a window of 1: the raw loss; a window of 0: NaN, nothing improves
    ({**TINY, "lr": 0.1, "patience": 2, "smoothing_window": 1, "max_epochs": 30}, False),
    ({**TINY, "patience": 4, "smoothing_window": 0, "max_epochs": 30}, False),
]


@pytest.mark.parametrize("kw,falls", EARLY_STOPPING, ids=[
    "falling-window-10", "falling-defaults", "turning-window-3", "turning-window-4", "no-warm-up", "slow-turn",
    "window-longer-than-run", "window-1", "window-0"])
def test_early_stopping_follows_the_mean_of_the_filling_window(kw, falls):
    _, r = core.train_phase_tracker(**kw)
    window, patience, max_epochs = kw.get("smoothing_window", 5), kw.get("patience", 10), kw.get("max_epochs", 100)
    smoothed, best, best_epoch, epochs = early_stopping(r.val_losses, window, patience, max_epochs)
    assert r.total_epochs == epochs == len(r.val_losses)
    assert r.best_epoch == best_epoch
    assert r.best_val_loss == best or (math.isinf(best) and math.isinf(r.best_val_loss))
    if window == 0:
        assert all(math.isnan(x) for x in smoothed) and r.final_val_loss == r.val_losses[-1]
    else:
        assert r.final_val_loss == r.val_losses[best_epoch]
    if window == 1:
        assert smoothed == r.val_losses
    if falls:
        v = r.val_losses
        assert all(b < a for a, b in zip(v, v[1:]))
        assert r.total_epochs == max_epochs and r.best_epoch == max_epochs - 1
    else:
        assert r.total_epochs < max_epochs  # each of these stops early


def test_runs_are_repeatable_and_seeded():
    a = core.train_phase_tracker(**TINY, max_epochs=2)
    b = core.train_phase_tracker(**TINY, max_epochs=2)
    assert a[1].train_losses == b[1].train_losses and a[1].val_losses == b[1].val_losses
    c = core.train_phase_tracker(**TINY, max_epochs=2, model_seed=1)
    d = core.train_phase_tracker(**TINY, max_epochs=2, dataset_seed=43)
    assert c[1].train_losses != a[1].train_losses
    assert d[1].train_losses != a[1].train_losses


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("kw,text", [
    (dict(detection_dim=0), "detection_dim requires at least one oscillator, got 0"),
    (dict(n_delta=0, n_objects=0, lr=0.0), "delta requires at least one oscillator, got 0"),
    (dict(n_theta=0), "theta requires at least one oscillator, got 0"),
    (dict(n_gamma=0), "gamma requires at least one oscillator, got 0"),
    (dict(n_discrete_steps=0), "n_discrete_steps must be >= 1, got 0"),
    (dict(match_threshold=math.nan), "match_threshold must be finite, got NaN"),
    (dict(match_threshold=math.inf, n_objects=0), "match_threshold must be finite, got inf"),
    (dict(n_objects=0, n_frames=0), "n_objects requires at least one oscillator, got 0"),
    (dict(n_frames=0, lr=-1.0), "n_frames requires at least one oscillator, got 0"),
    (dict(det_dim=1, detection_dim=1), "det_dim must be >= 1, got 1"),
    (dict(det_dim=5), "detections expected shape [4], got [5]"),
    (dict(detection_dim=2, det_dim=3, lr=0.0), "detections expected shape [2], got [3]"),
    (dict(lr=0.0, weight_decay=-1.0), "Invalid learning rate: 0"),
    (dict(lr=math.nan), "Invalid learning rate: NaN"),
    (dict(lr=-3e-4), "Invalid learning rate: -0.0003"),
    (dict(lr=math.inf), "Invalid learning rate: inf"),
    (dict(weight_decay=-0.5, max_epochs=0), "non-finite parameter `weight_decay`: -0.5"),
    (dict(weight_decay=math.nan), "non-finite parameter `weight_decay`: NaN"),
    (dict(max_epochs=0, grad_clip=0.0), "max_epochs must be >= 1, got 0"),
    (dict(grad_clip=0.0), "non-finite parameter `grad_clip`: 0"),
    (dict(grad_clip=-1.0), "non-finite parameter `grad_clip`: -1"),
    (dict(grad_clip=math.inf), "non-finite parameter `grad_clip`: inf"),
])
def test_refusals_and_their_order(kw, text):
    with pytest.raises(ValueError) as e:
        core.train_phase_tracker(**{**TINY, **kw})
    assert str(e.value) == text


def test_accepted_edges_of_the_hyper_parameters():
    _, r = core.train_phase_tracker(**TINY, weight_decay=-0.0, max_epochs=1)
    assert r.total_epochs == 1
    # weight_decay is validated but not applied
    _, r2 = core.train_phase_tracker(**TINY, weight_decay=0.5, max_epochs=1)
    assert r2.train_losses == r.train_losses and r2.val_losses == r.val_losses


@pytest.mark.parametrize("name,value", [
    ("detection_dim", "4"), ("n_delta", -1), ("match_threshold", "x"), ("train_seqs", 1.5), ("dataset_seed", 2**64),
    ("lr", None), ("grad_clip", "1"), ("model_seed", -1),
])
def test_argument_types_name_the_argument(name, value):
    kw = {**TINY, name: value}
    with pytest.raises((TypeError, OverflowError)) as e:
        core.train_phase_tracker(**kw)
    assert name in str(e.value)


def test_first_bad_argument_in_signature_order_is_reported():
    with pytest.raises(TypeError) as e:
        core.train_phase_tracker(4, n_gamma="a", lr="b")
    assert "n_gamma" in str(e.value)


@pytest.mark.parametrize("kw", [
    dict(train_seqs=2**63),
    dict(val_seqs=2**62),
    dict(n_frames=2**62),
    dict(n_objects=2**61, train_seqs=1),
    dict(detection_dim=2**60, det_dim=2**60),
])
def test_impossible_sizes_raise_memory_error(kw):
    with pytest.raises(MemoryError):
        core.train_phase_tracker(**{**TINY, **kw})


def test_ctrl_c_interrupts_a_long_run():
    # The call keeps the interpreter lock, so the signal comes from another process, as a
    # terminal's Ctrl-C would.
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            core.train_phase_tracker(**{**TINY, "train_seqs": 20, "max_epochs": 100000, "patience": 100000})
    finally:
        killer.wait()
    assert time.monotonic() - start < 30.0


# ---------------------------------------------------------------- the result and the bridge

def test_training_result_surface():
    assert "TrainingResult" in core.__all__ and "train_phase_tracker" in core.__all__
    assert core.__all__.index("train_phase_tracker") == core.__all__.index("TrainingResult") + 1
    assert core.TrainingResult.__doc__ == "Python-facing mirror of [`velk_train::trainer::TrainingResult`]."
    docs = {
        "final_train_loss": "Final epoch's mean training loss.",
        "final_val_loss": "Final (best-restored) validation loss.",
        "final_val_ip": "Final (best-restored) validation identity preservation, `[0, 1]`.",
        "best_val_loss": "Best smoothed validation loss observed.",
        "best_epoch": "Epoch at which the best smoothed validation loss was observed.",
        "total_epochs": "Total epochs actually run (may be less than `max_epochs` on early\nstop).",
        "train_losses": "Per-epoch mean training loss.",
        "val_losses": "Per-epoch validation loss.",
        "val_ips": "Per-epoch validation identity preservation.",
    }
    attrs = [k for k, v in vars(core.TrainingResult).items() if isinstance(v, type(core.TrainingResult.val_ips))]
    assert attrs == list(docs)
    for name, doc in docs.items():
        assert getattr(core.TrainingResult, name).__doc__ == doc
    with pytest.raises(TypeError):
        core.TrainingResult()
    _, r = core.train_phase_tracker(**TINY, max_epochs=2)
    for name in docs:
        with pytest.raises(AttributeError):
            setattr(r, name, 1)
    assert isinstance(r.best_epoch, int) and isinstance(r.total_epochs, int)
    lst = r.train_losses
    lst.append(1.0)
    assert len(r.train_losses) == 2 and r.train_losses is not r.train_losses
    # Not bound to a thread.
    out = []
    th = threading.Thread(target=lambda: out.append(r.val_losses))
    th.start()
    th.join()
    assert out == [r.val_losses]


def test_signature_and_docstring():
    assert str(inspect.signature(core.train_phase_tracker)) == (
        "(detection_dim, n_delta=4, n_theta=8, n_gamma=16, n_discrete_steps=5, match_threshold=0.3, n_objects=4, "
        "n_frames=20, det_dim=4, train_seqs=50, val_seqs=10, dataset_seed=42, lr=0.0003, weight_decay=0.0, "
        "max_epochs=100, patience=10, smoothing_window=5, warmup_epochs=5, grad_clip=1.0, model_seed=0)")
    doc = core.train_phase_tracker.__doc__
    for phrase in ["PhaseTracker", "CLEVR-N", "(trained_bridge, result)", "PhaseTrackerBridge", "occlusion",
                   "ValueError", "PhaseTrackerConfig::with_params", "TemporalClevrNConfig::with_params",
                   "TemporalTrainerConfig::validate", "min(epochs run, `smoothing_window`)"]:
        assert phrase in doc


def test_defaults_train_the_documented_configuration():
    bridge, r = core.train_phase_tracker(4, max_epochs=1)
    assert bridge.n_osc == 28 and bridge.match_threshold == 0.3
    assert r.total_epochs == 1 and 0.0 <= r.val_ips[0] <= 1.0
    fresh = core.PhaseTrackerBridge(4, seed_counter=0, seed_key=1)
    assert len(fresh.state_dict()) == len(bridge.state_dict())


def test_returned_bridge_behaves_like_a_new_one():
    bridge, r = core.train_phase_tracker(**TINY, max_epochs=3)
    assert type(bridge) is core.PhaseTrackerBridge
    frames = [torch.tensor(np.array(f).reshape(3, 4)) for f in dataset_ref.generate(3, 5, 4, 123)["frames"]]
    res = bridge.track_sequence(frames)
    assert len(res.identity_matches) == 4
    data = bridge.state_dict()
    other = core.PhaseTrackerBridge(4, 2, 2, 2, 2)
    other.load_state_dict(data)
    assert other.state_dict() == data
    res2 = other.track_sequence(frames)
    assert res2.identity_matches == res.identity_matches
    assert res2.per_frame_similarity == res.per_frame_similarity
    bridge.load_state_dict(core.PhaseTrackerBridge(4, 2, 2, 2, 2).state_dict())
    # Bound to the creating thread like any bridge.
    errors = [str(e) for e in errors_on_another_thread(lambda: bridge.state_dict())]
    assert errors == ["PhaseTrackerBridge is unsendable, but sent to another thread"]
