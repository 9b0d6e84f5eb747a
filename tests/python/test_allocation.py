"""estimate_complexity, OscillatorBudget, AdaptiveOscillatorAllocatorBridge and
DynamicPhaseTrackerBridge against NumPy statistics, rint rule splits, a largest-remainder split
of a torch softmax and the PCG oracle."""
import inspect
import math
import threading

import numpy as np
import pytest
import torch

import velk._velk_core as core
from bands_ref import scaled_uniform
from pcg_oracle import pcg64
from record_reader import Reader
from tracker_ref import read_tracker
from train_layers_ref import cap

torch.set_default_dtype(torch.float64)


def budget(b):
    return (b.n_delta, b.n_theta, b.n_gamma)


# ---------------------------------------------------------------- complexity


def numpy_complexity(x, spatial_weight=0.5, count_weight=0.5, max_objects=50):
    n = x.shape[0]
    spatial = 0.0
    if n >= 2 and x.shape[1] >= 2:
        with np.errstate(all="ignore"):
            q = ((np.std(x[:, 0], ddof=1) + np.std(x[:, 1], ddof=1)) / 2) / 0.3
        spatial = 1.0 if math.isnan(q) else min(q, 1.0)
    count = min(n / max(max_objects, 1), 1.0)
    return (count_weight * count + spatial_weight * spatial) / (spatial_weight + count_weight)


@pytest.mark.parametrize("shape, scale, kw", [((10, 4), 0.2, {}), ((60, 2), 1.0, {}), ((1, 4), 1.0, {}),
                                              ((7, 1), 1.0, {}), ((0, 3), 1.0, {}), ((5, 3), 0.05, {"max_objects": 0}),
                                              ((30, 2), 0.1, {"spatial_weight": 2.0, "count_weight": -0.5})])
def test_estimate_complexity_against_numpy(shape, scale, kw):
    x = np.random.default_rng(shape[0]).normal(0, scale, shape)
    got = core.estimate_complexity(torch.zeros(shape).copy_(torch.tensor(x)), **kw)
    assert math.isclose(got, numpy_complexity(x, **kw), rel_tol=1e-14, abs_tol=1e-15)


def test_estimate_complexity_edges():
    assert math.isnan(core.estimate_complexity(torch.zeros(3, 2), 0.0, 0.0))
    x = torch.zeros(4, 2)
    x[0, 1] = math.nan
    assert core.estimate_complexity(x, 1.0, 0.0) == 1.0
    x = torch.zeros(4, 2)
    x[1, 0] = math.inf
    assert core.estimate_complexity(x, 1.0, 0.0) == 1.0
    # Sample standard deviations of 0.3 give spatial 1.
    col = torch.tensor([-0.3, 0.3]) / math.sqrt(2)
    x = torch.stack([col, col], 1)
    assert math.isclose(core.estimate_complexity(x, 1.0, 0.0), 1.0, rel_tol=1e-15)
    assert core.estimate_complexity(torch.zeros(80, 1), max_objects=50) == 0.5
    with pytest.raises(OverflowError):
        core.estimate_complexity(torch.zeros(3), max_objects=-1)  # numbers are converted first
    with pytest.raises(ValueError, match="expected a 2-D tensor, got shape \\[3\\]"):
        core.estimate_complexity(torch.zeros(3))
    assert str(inspect.signature(core.estimate_complexity)) == (
        "(detections, spatial_weight=0.5, count_weight=0.5, max_objects=50)")


# ---------------------------------------------------------------- rule allocator


def rule_split(lo, hi, dr, tr, c):
    c = min(max(c, 0.0), 1.0) if not math.isnan(c) else c
    tf = lo + c * (hi - lo)
    total = 0 if math.isnan(tf) or tf < 0 else int(np.rint(tf))
    d = max(int(np.rint(dr * total)), 1)
    t = max(int(np.rint(tr * total)), 1)
    return d, t, max(total - d - t, 1)


def test_rule_allocator_examples_and_numpy_rint():
    a = core.AdaptiveOscillatorAllocatorBridge(8, 64)
    assert budget(a.allocate(0.5)) == (4, 7, 25)
    assert repr(a.allocate(0.25)) == "OscillatorBudget(n_delta=2, n_theta=4, n_gamma=16, complexity=0.25)"
    assert repr(a.allocate(1.0)).endswith("complexity=1)") and repr(a.allocate(0)).endswith("complexity=0)")
    assert budget(core.AdaptiveOscillatorAllocatorBridge(25, 25).allocate(0.3)) == (2, 5, 18)
    assert budget(a.allocate(-0.5)) == budget(a.allocate(0.0)) and a.allocate(-0.5).complexity == 0.0
    assert budget(a.allocate(2.0)) == budget(a.allocate(1.0)) and a.allocate(2.0).complexity == 1.0
    nan = a.allocate(math.nan)
    assert budget(nan) == (1, 1, 1) and math.isnan(nan.complexity)
    assert budget(core.AdaptiveOscillatorAllocatorBridge(10, 10, 0.6, 0.6).allocate(0.5)) == (6, 6, 1)
    g = np.random.default_rng(0)
    for _ in range(300):
        lo = int(g.integers(3, 60))
        hi = lo + int(g.integers(0, 80))
        dr, tr, c = (float(v) for v in g.uniform(0, 1, 3))
        if g.random() < 0.3:  # ties: totals and products at exact halves
            c = (int(g.integers(0, 2 * (hi - lo) + 1)) / 2) / max(hi - lo, 1)
            dr = 0.5
        b = core.AdaptiveOscillatorAllocatorBridge(lo, hi, dr, tr).allocate(c)
        assert budget(b) == rule_split(lo, hi, dr, tr, c), (lo, hi, dr, tr, c)
        assert b.total() == sum(budget(b))


def test_saturation_and_exact_total():
    big = 2**64 - 1
    a = core.AdaptiveOscillatorAllocatorBridge(3, big, 1.0, 1.0)
    b = a.allocate(1.0)
    assert b.n_delta == big and b.n_theta == big and b.n_gamma == 1
    assert b.total() == 2 * big + 1
    b = core.AdaptiveOscillatorAllocatorBridge(3, big, 0.0, 0.0).allocate(1.0)
    assert (b.n_delta, b.n_theta, b.n_gamma) == (1, 1, big - 2)


def test_sweep_complexity():
    a = core.AdaptiveOscillatorAllocatorBridge(8, 64, strategy="learned")
    assert a.sweep_complexity(0) == []
    assert [b.complexity for b in a.sweep_complexity(1)] == [0.0]
    sweep = a.sweep_complexity(3)
    assert [b.complexity for b in sweep] == [0.0, 0.5, 1.0]
    assert [budget(b) for b in sweep] == [rule_split(8, 64, 0.1, 0.2, c) for c in (0.0, 0.5, 1.0)]
    with pytest.raises(MemoryError):
        a.sweep_complexity(2**62)


@pytest.mark.parametrize("args, kw, text", [
    ((2, 10), {}, "invalid allocator range: min_total=2 (must be >= 3), max_total=10 (must be >= min_total)"),
    ((5, 4), {}, "invalid allocator range: min_total=5 (must be >= 3), max_total=4 (must be >= min_total)"),
    ((5, 9), {"delta_ratio": 1.5}, "delta_ratio must be finite and in [0, 1], got 1.5"),
    ((5, 9), {"delta_ratio": math.nan, "theta_ratio": -1.0}, "delta_ratio must be finite and in [0, 1], got NaN"),
    ((5, 9), {"theta_ratio": -0.25}, "theta_ratio must be finite and in [0, 1], got -0.25"),
    ((2, 1), {"strategy": "Learned"}, 'unknown allocator strategy "Learned", expected "rule" or "learned"'),
    ((5, 9), {"strategy": 'a"b\\\n'}, 'unknown allocator strategy "a\\"b\\\\\\n", expected "rule" or "learned"'),
])
def test_allocator_validation(args, kw, text):
    with pytest.raises(ValueError) as e:
        core.AdaptiveOscillatorAllocatorBridge(*args, **kw)
    assert str(e.value) == text


# ---------------------------------------------------------------- learned allocator


def learned_weights(dim, counter, key):
    bg = pcg64(counter, key)
    out = []
    for n_in, n_out in ((dim, 64), (64, 32), (32, 3)):
        b = math.sqrt(6.0 / (n_in + n_out))
        w = scaled_uniform(bg, n_in * n_out, -b, b).reshape(n_in, n_out)
        out.append((w, scaled_uniform(bg, n_out, -b, b)))
    return out


def read_allocator(data):
    r = Reader(data)
    r.header()
    layers = None
    if r.option():
        layers = []
        for _ in range(3):
            (_, w), bias = r.linear()
            layers.append((w, bias[1]))
    for _ in range(6):
        r.constant()
    assert r.at_end()
    return layers


def largest_remainder(features, layers, total):
    z = torch.tensor(features)
    for k, (w, b) in enumerate(layers):
        z = z @ torch.tensor(w) + torch.tensor(b)
        if k < 2:
            z = torch.relu(z)
    p = torch.softmax(z, -1)[0].numpy()
    s = p * total
    f = np.floor(s)
    counts = [int(v) for v in f]
    left = total - sum(counts)
    order = sorted(range(3), key=lambda i: -(s[i] - f[i]))  # stable: lower band first on ties
    for i in order[: max(min(left, 3), 0)]:
        counts[i] += 1
    return tuple(max(n, 1) for n in counts)


def test_learned_allocator_weights_and_split():
    a = core.AdaptiveOscillatorAllocatorBridge(8, 64, strategy="learned", complexity_dim=3, seed_counter=2, seed_key=5)
    layers = read_allocator(a.state_dict())
    for (w, b), (ow, ob) in zip(layers, learned_weights(3, 2, 5)):
        assert w.tobytes() == ow.tobytes() and b.tobytes() == ob.tobytes()
    g = np.random.default_rng(1)
    for _ in range(50):
        feats = g.normal(0, 3, (1, 3))
        c = float(g.uniform(0, 1))
        total = int(np.rint(8 + c * 56))
        got = a.allocate(c, torch.tensor(feats))
        assert budget(got) == largest_remainder(feats, layers, total)
        assert got.complexity == c
    same = core.AdaptiveOscillatorAllocatorBridge(8, 64, strategy="learned", complexity_dim=3, seed_counter=2, seed_key=5)
    f = torch.tensor([[0.1, -0.2, 0.3]])
    assert budget(same.allocate(0.4, f)) == budget(a.allocate(0.4, f))
    # Without features: the rule split.
    assert budget(a.allocate(0.5)) == budget(a.allocate(0.5, None)) == (4, 7, 25)
    assert a.strategy == "learned"


def test_learned_allocator_refuses_bad_features_and_rule_ignores_them():
    a = core.AdaptiveOscillatorAllocatorBridge(8, 64, strategy="learned", complexity_dim=2)
    with pytest.raises(ValueError) as e:
        a.allocate(0.5, torch.zeros(2, 2))
    assert str(e.value) == "features expected shape [1, 2], got [2, 2]"
    with pytest.raises(ValueError) as e:
        a.allocate(0.5, torch.tensor([[math.nan, 0.0]]))
    assert str(e.value) == "non-finite parameter `features`: NaN"
    with pytest.raises(ValueError, match="2-D"):
        a.allocate(0.5, torch.zeros(2))
    r = core.AdaptiveOscillatorAllocatorBridge(8, 64)
    assert budget(r.allocate(0.5, torch.zeros(5, 7))) == (4, 7, 25)
    with pytest.raises(ValueError, match="2-D"):
        r.allocate(0.5, torch.zeros(5))  # imported before it is ignored
    with pytest.raises(MemoryError):
        core.AdaptiveOscillatorAllocatorBridge(8, 64, strategy="learned", complexity_dim=2**60)


# ---------------------------------------------------------------- allocator checkpoints


def test_allocator_checkpoints():
    rule = core.AdaptiveOscillatorAllocatorBridge(8, 64)
    data = rule.state_dict()
    assert data[-7:] == bytes(7) and read_allocator(data) is None
    core.AdaptiveOscillatorAllocatorBridge(3, 5, 0.5, 0.5).load_state_dict(data)
    learned = core.AdaptiveOscillatorAllocatorBridge(8, 64, strategy="learned", seed_counter=1)
    before = learned.state_dict()
    other = core.AdaptiveOscillatorAllocatorBridge(8, 64, strategy="learned", seed_counter=2)
    learned.load_state_dict(other.state_dict())
    assert learned.state_dict() == other.state_dict()
    learned.load_state_dict(before)
    assert learned.state_dict() == before
    cases = [
        (learned, data, "checkpoint shape mismatch: allocator strategy mismatch: module is Learned but checkpoint is Rule"),
        (rule, before, "checkpoint shape mismatch: allocator strategy mismatch: module is Rule but checkpoint is Learned"),
        (core.AdaptiveOscillatorAllocatorBridge(8, 64, strategy="learned", complexity_dim=2), before,
         "checkpoint shape mismatch: mlp[0].weight expected shape [2, 64], got [1, 64]"),
        (learned, before[:-60], "checkpoint deserialization failed: malformed record bytes"),
        (learned, data[:130], "checkpoint deserialization failed: malformed record bytes"),
    ]
    for bridge, payload, text in cases:
        kept = bridge.state_dict()
        with pytest.raises(ValueError) as e:
            bridge.load_state_dict(payload)
        assert str(e.value) == text
        assert bridge.state_dict() == kept
    with pytest.raises(TypeError, match="bytes"):
        rule.load_state_dict(bytearray(data))


def craft(data, layer, drop_bias=False, bias_len=None):
    """Learned allocator bytes with one layer's bias dropped or resized."""
    r = Reader(data)
    r.header()
    assert r.option()
    spans = []
    for _ in range(3):
        r.param()
        opt = r.pos
        assert r.option()
        start = r.pos
        r.param()
        spans.append((opt, start, r.pos))
    opt, start, end = spans[layer]
    if drop_bias:
        return data[:opt] + b"\x00" + data[end:]
    r2 = Reader(data, start)
    ident = r2.text()
    t = ident.encode()
    vals = np.zeros(bias_len)
    body = bytes([len(t)]) + t + bytes([vals.nbytes]) + vals.tobytes() + b"\x01" + bytes([bias_len]) + b"\x00"
    return data[:start] + body + data[end:]


@pytest.mark.parametrize("layer, drop, length, text", [
    (0, True, None, "mlp[0].bias expected shape [64], got []"),
    (2, True, None, "mlp[2].bias expected shape [3], got []"),
    (1, False, 31, "mlp[1].bias expected shape [32], got [31]"),
    (2, False, 4, "mlp[2].bias expected shape [3], got [4]"),
])
def test_allocator_crafted_biases_are_refused(layer, drop, length, text):
    a = core.AdaptiveOscillatorAllocatorBridge(8, 64, strategy="learned")
    before = a.state_dict()
    with pytest.raises(ValueError) as e:
        a.load_state_dict(craft(before, layer, drop, length))
    assert str(e.value) == "checkpoint shape mismatch: " + text
    assert a.state_dict() == before


# ---------------------------------------------------------------- dynamic tracker


def test_dynamic_tracker_builds_one_tracker_per_budget():
    d = core.DynamicPhaseTrackerBridge(2, 8, 64, max_objects=10, seed_counter=3)
    g = np.random.default_rng(0)
    x = torch.tensor(g.normal(0, 0.05, (4, 2)))
    y = x + 0.01
    s = core.Seed(7, 9)
    matches, sim, b = d.forward(x, y, s)
    c = numpy_complexity(x.numpy(), max_objects=10)
    assert b.complexity == min(max(c, 0.0), 1.0)
    assert budget(b) == rule_split(8, 64, 0.1, 0.2, b.complexity)
    # The new tracker was drawn from the seed: a PhaseTrackerBridge from the same stream agrees.
    ref = core.PhaseTrackerBridge(2, *budget(b), seed_counter=7, seed_key=9)
    m2, sim2 = ref.match_frames(x, y)
    assert matches == m2 and torch.equal(cap(sim), cap(sim2))
    assert s.counter != 7 and s.key == 9
    # Same budget again: the seed stays where it is.
    snap = repr(s)
    d.forward(x, y, s)
    assert repr(s) == snap
    # Empty frame t: complexity 0, the budget of min_total.
    _, sim3, b0 = d.forward(torch.zeros(0, 2), y, s)
    assert b0.complexity == 0.0 and budget(b0) == rule_split(8, 64, 0.1, 0.2, 0.0) and cap(sim3).shape == (0, 4)


def test_dynamic_tracker_strategies_and_failures():
    x = torch.tensor(np.random.default_rng(2).normal(0, 1, (6, 3)))
    rule = core.DynamicPhaseTrackerBridge(3, 8, 64)
    learned = core.DynamicPhaseTrackerBridge(3, 8, 64, allocator_strategy="learned")
    r1, s1, b1 = rule.forward(x, x, core.Seed(1, 1))
    r2, s2, b2 = learned.forward(x, x, core.Seed(1, 1))
    assert budget(b1) == budget(b2) and r1 == r2 and torch.equal(cap(s1), cap(s2))

    d = core.DynamicPhaseTrackerBridge(3, 8, 64)
    s = core.Seed(4, 4)
    snap = repr(s)
    for t0, t1 in ((torch.zeros(2, 4), torch.zeros(2, 3)), (torch.zeros(2, 3), torch.zeros(2, 5))):
        with pytest.raises(ValueError, match=r"^detections expected shape \[3\], got \[\d\]$"):
            d.forward(t0, t1, s)
        assert repr(s) == snap
    # Nothing was cached by the failures: the next call draws its tracker from the seed.
    d.forward(x, x, s)
    assert repr(s) != snap
    with pytest.raises(TypeError, match="seed"):
        d.forward(x, x, 5)
    with pytest.raises(MemoryError):
        core.DynamicPhaseTrackerBridge(3, 2**40, 2**40).forward(x, x, core.Seed(0, 0))


@pytest.mark.parametrize("args, kw, text", [
    ((0, 2, 1), {"n_discrete_steps": 0}, "detection_dim requires at least one oscillator, got 0"),
    ((1, 2, 1), {"n_discrete_steps": 0}, "n_discrete_steps must be >= 1, got 0"),
    ((1, 2, 1), {"match_threshold": math.inf}, "match_threshold must be finite, got inf"),
    ((1, 2, 1), {}, "invalid allocator range: min_total=2 (must be >= 3), max_total=1 (must be >= min_total)"),
    ((0, 2, 1), {"allocator_strategy": "x"}, 'unknown allocator strategy "x", expected "rule" or "learned"'),
])
def test_dynamic_tracker_validation(args, kw, text):
    with pytest.raises(ValueError) as e:
        core.DynamicPhaseTrackerBridge(*args, **kw)
    assert str(e.value) == text


def test_registration_and_threads():
    names = ["estimate_complexity", "OscillatorBudget", "AdaptiveOscillatorAllocatorBridge", "DynamicPhaseTrackerBridge"]
    pos = [core.__all__.index(n) for n in names]
    assert pos == sorted(pos) and pos[-1] - pos[0] == 3
    with pytest.raises(TypeError):
        core.OscillatorBudget()
    a = core.AdaptiveOscillatorAllocatorBridge(8, 64)
    d = core.DynamicPhaseTrackerBridge(2, 8, 64)
    b = a.allocate(0.5)
    caught, ok = [], []

    def other():
        ok.append(b.total())
        for call in (lambda: a.allocate(0.5), lambda: d.forward(torch.zeros(1, 2), torch.zeros(1, 2), core.Seed(0, 0))):
            try:
                call()
            except BaseException as e:
                caught.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert ok == [36] and len(caught) == 2 and all("unsendable" in c for c in caught)
    s = core.Seed(0, 0)

    class Sneaky:
        def __dlpack__(self, *args, **kw):
            s.next_u64()  # the seed is borrowed by the running forward
            return torch.zeros(1, 2).__dlpack__()

    with pytest.raises(RuntimeError, match="borrow"):
        d.forward(Sneaky(), torch.zeros(1, 2), s)
