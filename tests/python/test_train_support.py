"""The training frame through the test-only hooks module: seeded initialisers against NumPy's
PCG64, error conversion, DLPack conversions, greedy matching and the checkpoint load contract."""
import gc
import math

import numpy as np
import pytest
import torch

from build_modules import load_test_module
from pcg_oracle import pcg64, uniform


hooks = load_test_module("_velk_testhooks", needs="seeded_uniform")
pytestmark = pytest.mark.skipif(hooks is None, reason="test hooks module not built (configure with -DVELK_BUILD_TESTS=ON)")


def oracle_uniform(counter, key, n, lo, hi):
    """The seeded uniform rule on NumPy's PCG64 stream: lo + (u * scale), scale lowered until
    lo + scale * (1 - 2**-53) < hi."""
    scale = hi - lo
    while lo + scale * (1 - 2.0**-53) >= hi:
        scale = np.nextafter(scale, 0.0)
    u = uniform(pcg64(counter, key), n)
    return [lo + float(x) * scale for x in u]


# ---------------------------------------------------------------- seeded initialisers

@pytest.mark.parametrize("counter,key,n,lo,hi", [
    (0, 0, 7, -1.0, 1.0),
    (12345, 2**64 - 1, 50, 0.0, 1.0),
    (2**70, 3, 5, -0.3, 0.9),
    (1, 99, 4, 0.3, 0.7),
    (5, 5, 3, -1e-3, 1e16),
])
def test_seeded_uniform_matches_pcg64(counter, key, n, lo, hi):
    values, after = hooks.seeded_uniform(n, lo, hi, counter, key)
    assert values == oracle_uniform(counter, key, n, lo, hi)
    assert after == counter + n
    assert all(lo <= v < hi for v in values)


@pytest.mark.parametrize("lo,hi", [(0.5, 0.5), (1.0, 0.0), (float("nan"), 1.0), (0.0, float("inf")),
                                   (1.0, 1.0 + 2.0**-53), (-1e308, 1e308)])
def test_seeded_uniform_degenerate_ranges_draw_nothing(lo, hi):
    values, after = hooks.seeded_uniform(3, lo, hi, 9, 4)
    assert after == 9
    assert all((math.isnan(v) and math.isnan(lo)) or v == lo for v in values)


def test_seeded_uniform_narrow_range_is_fast_and_below_hi():
    # hi - lo must come down 2**51 units in the last place; this must not be a step-by-step walk.
    values, _ = hooks.seeded_uniform(1000, 1.0, 1.0 + 2.0**-51, 0, 1)
    assert all(1.0 <= v < 1.0 + 2.0**-51 for v in values)


def test_seeded_linear_draw_order_and_bounds():
    (w, b), after, ids, shape, trainable = hooks.seeded_linear(4, 2, True, 3, 8)
    assert shape == (4, 2) and trainable
    assert w == oracle_uniform(3, 8, 10, -1.0, 1.0)[:8]          # sqrt(6/6) = 1
    assert b == oracle_uniform(3, 8, 10, -1.0, 1.0)[8:]
    assert after == 13
    (w2, b2), after2, ids2, _, _ = hooks.seeded_linear(4, 2, False, 3, 8)
    assert w2 == w and b2 is None and after2 == 11
    # Equal seeds: equal weights, different identities.
    (w3, b3), _, ids3, _, _ = hooks.seeded_linear(4, 2, True, 3, 8)
    assert (w3, b3) == (w, b)
    assert ids3[0] != ids[0] and ids3[1] != ids[1]


def test_seeded_gru_draw_order():
    gates, after, hidden = hooks.seeded_gru(3, 5, 0, 21)
    assert hidden == 5 and after == 150
    bg = pcg64(0, 21)
    for k, (w, b) in enumerate(gates):
        fan_in = 3 if k % 2 == 0 else 5
        bound = math.sqrt(6.0 / (fan_in + 5))
        scale = 2 * bound
        while -bound + scale * (1 - 2.0**-53) >= bound:
            scale = np.nextafter(scale, 0.0)
        u = uniform(bg, fan_in * 5 + 5)
        want = [-bound + float(x) * scale for x in u]
        assert w == want[: fan_in * 5] and b == want[fan_in * 5:]


# ---------------------------------------------------------------- error conversion

@pytest.mark.parametrize("which,value,text", [
    ("shape_mismatch", 0.0, "coupling expected shape [4, 4], got [4, 3]"),
    ("sparsity", float("nan"), "sparsity must be in (0, 1], got NaN"),
    ("budget", 1e-7, "epsilon must be finite and > 0, got 0.0000001"),
    ("timestep", 0.0, "invalid timestep dt = 0, must be finite and > 0"),
])
def test_train_errors_become_value_error(which, value, text):
    with pytest.raises(ValueError) as err:
        hooks.train_error(which, value)
    assert type(err.value) is ValueError
    assert str(err.value) == text


# ---------------------------------------------------------------- DLPack conversions

def t64(*shape):
    return torch.arange(math.prod(shape), dtype=torch.float64).reshape(shape) * 0.5 - 1


@pytest.mark.parametrize("mode", ["constant", "with_data"])
def test_import_ranks(mode):
    for shape in [(5,), (2, 3), (0, 4), (3, 1, 2)]:
        x = t64(*shape)
        got_shape, values, grad = hooks.dlpack_import(x, mode, len(shape))
        assert got_shape == list(shape)
        assert values == x.flatten().tolist()
        assert grad == (mode == "with_data")


@pytest.mark.parametrize("mode", ["constant", "with_data"])
@pytest.mark.parametrize("shape,rank,text", [
    ((2, 3, 4), 2, "expected a 2-D tensor, got shape [2, 3, 4]"),
    ((), 2, "expected a 2-D tensor, got shape []"),
    ((6,), 2, "expected a 2-D tensor, got shape [6]"),
    ((2, 3), 1, "expected a 1-D tensor, got shape [2, 3]"),
])
def test_import_wrong_rank(mode, shape, rank, text):
    with pytest.raises(ValueError, match="^" + text.replace("[", r"\[").replace("]", r"\]") + "$"):
        hooks.dlpack_import(t64(*shape) if shape else torch.tensor(1.0, dtype=torch.float64), mode, rank)


@pytest.mark.parametrize("given,expected,text", [
    ((3, 5), [3, 4], "grad_output shape [3, 5] does not match the forward output shape [3, 4]"),
    ((12,), [3, 4], "grad_output shape [12] does not match the forward output shape [3, 4]"),
    ((), [1], "grad_output shape [] does not match the forward output shape [1]"),
])
def test_grad_output_shape(given, expected, text):
    g = t64(*given) if given else torch.tensor(2.0, dtype=torch.float64)
    with pytest.raises(ValueError) as err:
        hooks.dlpack_import(g, "grad", expected=expected)
    assert str(err.value) == text
    shape, values, grad = hooks.dlpack_import(t64(3, 4), "grad", expected=[3, 4])
    assert shape == [3, 4] and not grad


def test_import_refusals_come_first():
    with pytest.raises(ValueError, match="unsupported DLPack dtype: code=2, bits=32, lanes=1"):
        hooks.dlpack_import(torch.zeros(2, 3, 4, dtype=torch.float32), "constant", 2)
    with pytest.raises(ValueError, match="non-contiguous"):
        hooks.dlpack_import(t64(3, 4).t(), "grad", expected=[3, 4])
    with pytest.raises(AttributeError):  # no __dlpack__: the lookup's own error
        hooks.dlpack_import([1.0, 2.0], "constant", 1)


def test_import_copies_and_export_owns():
    x = t64(2, 3)
    _, values, _ = hooks.dlpack_import(x, "constant", 2)
    x.fill_(7.0)
    assert values == (t64(2, 3)).flatten().tolist()
    cap = hooks.dlpack_export([2, 3], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    y = torch.from_dlpack(cap)
    assert y.dtype == torch.float64 and list(y.shape) == [2, 3]
    assert y.flatten().tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    e = torch.from_dlpack(hooks.dlpack_export([0, 4], []))
    assert list(e.shape) == [0, 4]


@pytest.mark.parametrize("keep,handed_over", [("none", True), ("tensor", False), ("graph", False)])
def test_export_hands_over_only_unshared_plain_storage(keep, handed_over):
    values = [1.0, 2.0, 3.0]
    cap, address = hooks.dlpack_export_probe(values, keep)
    y = torch.from_dlpack(cap)
    assert (y.data_ptr() == address) == handed_over
    y.add_(10.0)  # the consumer owns what it got: writing it changes nothing of ours
    if keep == "tensor":
        assert hooks.kept_values() == values
    del y, cap
    gc.collect()


# ---------------------------------------------------------------- matching

@pytest.mark.parametrize("sim,cols,threshold,want", [
    ([[0.9, 0.8], [0.95, 0.1]], 2, 0.5, [-1, 0]),
    ([[0.6, 0.6]], 2, 0.5, [0]),
    ([[0.5, 0.1]], 2, 0.5, [-1]),
    ([[0.7, 0.1], [0.7, 0.2]], 2, 0.0, [0, -1]),
    ([], 5, 0.0, []),
    ([[], [], []], 0, 0.0, [-1, -1, -1]),
    ([[float("nan"), 0.9], [0.1, 0.8]], 2, 0.0, [-1, 1]),
])
def test_greedy_match(sim, cols, threshold, want):
    assert hooks.greedy_match(sim, cols, threshold) == want


# ---------------------------------------------------------------- checkpoints

def test_checkpoint_layout_and_round_trip():
    a = hooks.MiniResonance(2, 3, 4, 5)
    data = a.state_dict()
    assert isinstance(data, bytes) and len(data) == 380
    assert data[137] == 0x0D and data[374:] == bytes(6)
    b = hooks.MiniResonance(2, 3, 9, 9)
    b.load_state_dict(data)
    assert b.values() == a.values() and b.ids() == a.ids() and b.trainable()
    assert b.state_dict() == data
    # Two fresh modules from equal seeds differ only inside the identity texts.
    c = hooks.MiniResonance(2, 3, 4, 5).state_dict()
    diff = [i for i in range(380) if c[i] != data[i]]
    spans = [(138, 151), (189, 202), (223, 236), (290, 303), (341, 354)]
    assert diff and all(any(lo <= i < hi for lo, hi in spans) for i in diff)


def test_checkpoint_tolerant_inputs():
    a = hooks.MiniResonance(2, 3, 1, 1)
    data = a.state_dict()
    for variant in [data[:-6], data[:-1], data + b"\xff\x00junk", data[:376] + b"\x07" + data[377:]]:
        b = hooks.MiniResonance(2, 3)
        b.load_state_dict(variant)
        assert b.values() == a.values()
    upper = data[:138] + data[138:151].upper() + data[151:]
    b = hooks.MiniResonance(2, 3)
    b.load_state_dict(upper)
    assert b.ids() == a.ids()


@pytest.mark.parametrize("edit", [
    lambda d: d[:170],                         # inside coupling's values
    lambda d: d[:373],                         # before the last element type
    lambda d: b"",
    lambda d: d[:187] + b"\x0e" + d[188:],     # element type 14
    lambda d: d[:140] + b"w" + d[141:],        # outside the alphabet
    lambda d: d[:140] + b"=" + d[141:],
    lambda d: d[:151] + b"\x1f" + d[152:],     # values length off by one
    lambda d: d[:184] + b"\x03" + d[185:],     # rank 3 for a matrix
])
def test_checkpoint_malformed_changes_nothing(edit):
    m = hooks.MiniResonance(2, 3, 7, 7)
    before = (m.values(), m.ids())
    with pytest.raises(ValueError) as err:
        m.load_state_dict(edit(hooks.MiniResonance(2, 3).state_dict()))
    assert str(err.value) == "checkpoint deserialization failed: malformed record bytes"
    assert (m.values(), m.ids()) == before


def test_checkpoint_shape_mismatch_and_argument_type():
    m = hooks.MiniResonance(2, 3, 7, 7)
    before = (m.values(), m.ids())
    with pytest.raises(ValueError) as err:
        m.load_state_dict(hooks.MiniResonance(3, 3).state_dict())
    assert str(err.value) == ("checkpoint shape mismatch: this layer is configured for n_oscillators=2, n_dims=3 "
                              "(coupling expected shape [2, 2], got [3, 3])")
    with pytest.raises(ValueError, match=r"input_proj expected shape \[3, 2\], got \[4, 2\]"):
        m.load_state_dict(hooks.MiniResonance(2, 4).state_dict())
    for bad in [bytearray(m.state_dict()), memoryview(m.state_dict()), "text", None]:
        with pytest.raises(TypeError, match="'bytes'"):
            m.load_state_dict(bad)
    assert (m.values(), m.ids()) == before

    class Sub(bytes):
        pass

    m.load_state_dict(Sub(hooks.MiniResonance(2, 3, 1, 2).state_dict()))
    assert m.values() == hooks.MiniResonance(2, 3, 1, 2).values()


# ---------------------------------------------------------------- similarity and loss against PyTorch

@pytest.mark.parametrize("n_a,n_b,k,n", [(3, 4, 5, 10), (4, 3, 2, 2), (2, 2, 1, 5), (3, 5, 4, 0)])
def test_similarity_and_loss_match_torch(n_a, n_b, k, n):
    gen = torch.Generator().manual_seed(n_a * 10 + n_b)
    a = (torch.rand(n_a, k, generator=gen, dtype=torch.float64) * 6.28).requires_grad_()
    b = (torch.rand(n_b, k, generator=gen, dtype=torch.float64) * 6.28).requires_grad_()
    sim_c, loss_c, ga_c, gb_c = (torch.from_dlpack(c) for c in hooks.similarity_loss(a.detach(), b.detach(), k, n))
    sim = torch.cos(a[:, None, :] - b[None, :, :]).sum(-1) / (math.sqrt(k) + 1e-6) ** 2
    torch.testing.assert_close(sim_c, sim.detach(), rtol=1e-14, atol=1e-14)
    m = min(n_a, n_b, n)
    if m == 0:
        assert loss_c.tolist() == [0.0] and not ga_c.any() and not gb_c.any()
        return
    loss = -torch.log_softmax(sim[:m, :m] / 0.1, dim=1).diagonal().mean()
    loss.backward()
    torch.testing.assert_close(loss_c, loss.detach().reshape(1), rtol=1e-13, atol=1e-14)
    torch.testing.assert_close(ga_c, a.grad, rtol=1e-11, atol=1e-13)
    torch.testing.assert_close(gb_c, b.grad, rtol=1e-11, atol=1e-13)
