"""Slot attention bridge: seeded parameters and slot noise against the PCG64 oracle, values and
gradients against a plain-PyTorch slot attention fed the same noise, Seed replay, checkpoints."""
import math

import numpy as np
import pytest
import torch

import velk._velk_core as core
from build_modules import load_test_module
from record_reader import HEADER_SIZE, param_item
from slot_attention_ref import (SlotAttentionFn, Stream, cap, oracle_noise, slot_attention, slot_params, splice,
                                unit)
from other_thread import errors_on_another_thread

hooks = load_test_module("_velk_testhooks", needs="slot_noise")


def rand(*shape, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(*shape, generator=g, dtype=torch.float64)


def noise_for(seed, n):
    """The noise the next call on `seed` draws, from the oracle."""
    return torch.tensor(oracle_noise(n, seed.counter, seed.key), dtype=torch.float64)


# ---------------------------------------------------------------- seeded construction and noise

@pytest.mark.parametrize("s,d,n_in,hidden,counter,key", [(3, 4, 5, 7, 0, 0), (2, 6, 3, None, 11, 5), (1, 1, 1, 1, 2**64 - 1, 3)])
def test_seeded_parameters_match_pcg_oracle(s, d, n_in, hidden, counter, key):
    b = core.SlotAttentionModuleBridge(s, d, n_in, hidden_dim=hidden, seed_counter=counter, seed_key=key)
    h = hidden if hidden is not None else max(d, 128)
    want = Stream(counter, key).slot_attention(s, d, n_in, h)
    v = slot_params(b.state_dict()).values
    assert np.array_equal(v["slot_mu"].numpy(), want["slot_mu"])
    assert np.array_equal(v["slot_log_sigma"].numpy(), np.zeros((1, 1, d)))
    for name, width in (("norm_inputs", n_in), ("norm_slots", d), ("norm_mlp", d)):
        assert np.array_equal(v[name + ".gamma"].numpy(), np.ones(width))
        assert np.array_equal(v[name + ".beta"].numpy(), np.zeros(width))
    for name in ("project_k", "project_v", "project_q", "mlp[0]", "mlp[1]"):
        w, bias = want[name]
        assert np.array_equal(v[name + ".weight"].numpy(), w), name
        assert (v[name + ".bias"] is None) == (bias is None), name
        if bias is not None:
            assert np.array_equal(v[name + ".bias"].numpy(), bias), name
    gates = [f"gru.{g}_{p}" for g in ("update", "reset", "new") for p in ("input", "hidden")]
    for name, (w, bias) in zip(gates, want["gru"]):
        assert np.array_equal(v[name + ".weight"].numpy(), w) and np.array_equal(v[name + ".bias"].numpy(), bias)


def test_hidden_width_default_and_accepted_eps():
    for slot_dim, hidden in ((64, 128), (200, 200), (4, 128)):
        v = slot_params(core.SlotAttentionModuleBridge(2, slot_dim, 3).state_dict()).values
        assert tuple(v["mlp[0].weight"].shape) == (slot_dim, hidden)
    x = rand(1, 3, 3)
    for eps in (0.0, -1.0, math.inf):
        core.SlotAttentionModuleBridge(2, 4, 3, eps=eps).forward(x, core.Seed(0, 0))


@pytest.mark.parametrize("args,message", [
    ((0, 4, 3), "num_slots requires at least one oscillator, got 0"),
    ((2, 0, 3), "slot_dim requires at least one oscillator, got 0"),
    ((2, 4, 0), "input_dim requires at least one oscillator, got 0"),
    ((2, 4, 3, 3, 0), "hidden_dim requires at least one oscillator, got 0"),
    ((2, 4, 3, 0), "num_iterations must be >= 1, got 0"),
    ((0, 0, 0, 0, 0), "num_slots requires at least one oscillator, got 0"),
])
def test_constructor_refusals(args, message):
    with pytest.raises(ValueError) as e:
        core.SlotAttentionModuleBridge(*args)
    assert str(e.value) == message


def test_constructor_arguments_and_sizes_beyond_memory():
    with pytest.raises(TypeError, match="slot_dim"):
        core.SlotAttentionModuleBridge(2, "4", 3)
    with pytest.raises(OverflowError):
        core.SlotAttentionModuleBridge(2, -1, 3)
    for args in ((2**40, 2**40, 3), (2**62, 4, 3), (2, 4, 3, 3, 2**62)):
        with pytest.raises(MemoryError):
            core.SlotAttentionModuleBridge(*args)
    b = core.SlotAttentionModuleBridge(num_slots=2, slot_dim=4, input_dim=3, num_iterations=1, hidden_dim=5, eps=0.5,
                                       seed_counter=1, seed_key=2)
    assert (b.num_slots, b.slot_dim) == (2, 4)
    assert core.SlotAttentionModuleBridge.__text_signature__ == (
        "(num_slots, slot_dim, input_dim, num_iterations=3, hidden_dim=None, eps=1e-8, seed_counter=0, seed_key=0)")


@pytest.mark.skipif(hooks is None, reason="test hooks module not built")
@pytest.mark.parametrize("n,counter,key", [(1, 0, 0), (2, 5, 1), (7, 3, 9), (64, 2**64 - 10, 7), (0, 4, 4)])
def test_slot_noise_bits_match_box_muller_on_oracle_draws(n, counter, key):
    values, after = hooks.slot_noise(n, counter, key)
    want = oracle_noise(n, counter, key)
    assert np.array_equal(np.array(values, dtype=np.float64).view(np.uint64), np.array(want, dtype=np.float64).view(np.uint64))
    assert after == counter + 2 * ((n + 1) // 2)


# ---------------------------------------------------------------- forward and the Seed

CASES = [  # (num_slots, slot_dim, input_dim, iterations, hidden, B, N)
    (3, 4, 5, 3, 7, 2, 6),
    (1, 3, 2, 2, 5, 1, 4),  # odd B*S*D
    (4, 5, 3, 1, 6, 3, 1),
    (2, 3, 4, 2, 4, 2, 9),
]


@pytest.mark.parametrize("s,d,n_in,iters,hidden,b,n", CASES)
def test_forward_matches_torch_and_advances_the_seed(s, d, n_in, iters, hidden, b, n):
    bridge = core.SlotAttentionModuleBridge(s, d, n_in, iters, hidden, seed_counter=4)
    v = slot_params(bridge.state_dict()).values
    seed = core.Seed(10, 3)
    x = rand(b, n, n_in, seed=1)
    noise = noise_for(seed, b * s * d).reshape(b, s, d)
    out, _ = bridge.forward(x, seed)
    assert seed.counter == 10 + 2 * math.ceil(b * s * d / 2)
    ref = slot_attention(v, x, noise, s, iters)
    torch.testing.assert_close(cap(out), ref, rtol=1e-12, atol=1e-12)


def test_one_slot_takes_the_whole_attention():
    # With one slot every input attends to it: the update is sum(v) / (N + eps).
    bridge = core.SlotAttentionModuleBridge(1, 3, 2, num_iterations=1, seed_counter=2)
    v = slot_params(bridge.state_dict()).values
    x = rand(2, 5, 2, seed=3)
    seed = core.Seed(0, 1)
    noise = noise_for(seed, 6).reshape(2, 1, 3)
    out, _ = bridge.forward(x, seed)
    torch.testing.assert_close(cap(out), slot_attention(v, x, noise, 1, 1), rtol=1e-12, atol=1e-12)


def test_seed_replay_and_failed_calls():
    b1 = core.SlotAttentionModuleBridge(3, 4, 5, seed_counter=1)
    b2 = core.SlotAttentionModuleBridge(3, 4, 5, seed_counter=1)
    x = rand(2, 6, 5)
    s = core.Seed(7, 7)
    first = cap(b1.forward(x, s)[0])
    second = cap(b1.forward(x, s)[0])
    assert not torch.equal(first, second)
    again = cap(b2.forward(x, core.Seed(7, 7))[0])
    assert torch.equal(first, again)
    # A wrong width fails before any draw: the Seed stays where it was.
    s = core.Seed(7, 7)
    with pytest.raises(ValueError) as e:
        b1.forward(rand(2, 6, 4), s)
    assert str(e.value) == "inputs expected shape [5], got [4]"
    assert s.counter == 7
    with pytest.raises(ValueError, match=r"^expected a 3-D tensor, got shape \[6, 5\]$"):
        b1.forward(rand(6, 5), s)
    with pytest.raises(TypeError, match="seed"):
        b1.forward(x, 7)
    assert s.counter == 7
    out, _ = b1.forward(x, s)
    assert torch.equal(cap(out), first)
    # A batch whose slots cannot be held is refused before any draw.
    big = core.SlotAttentionModuleBridge(2**24, 1, 1)
    with pytest.raises(MemoryError):
        big.forward(torch.zeros(2**20, 1, 1, dtype=torch.float64), s)
    assert s.counter == 7 + 2 * 3 * 4


# ---------------------------------------------------------------- backward

def test_gradients_match_autograd_and_backward_replays():
    s, d, n_in, iters, hidden = 3, 4, 5, 3, 6
    bridge = core.SlotAttentionModuleBridge(s, d, n_in, iters, hidden, seed_counter=8)
    v = slot_params(bridge.state_dict()).values
    x = rand(2, 7, n_in, seed=4).requires_grad_()
    seed = core.Seed(1, 2)
    noise = noise_for(seed, 2 * s * d).reshape(2, s, d)
    g = rand(2, s, d, seed=5)
    out = SlotAttentionFn.apply(bridge, x, seed)
    after = seed.counter
    (gx,) = torch.autograd.grad(out, x, g)
    xr = x.detach().clone().requires_grad_()
    (want,) = torch.autograd.grad(slot_attention(v, xr, noise, s, iters), xr, g)
    torch.testing.assert_close(gx, want, rtol=1e-10, atol=1e-12)
    # backward twice: identical gradients, the caller's Seed untouched.
    out2, ctx = bridge.forward(x.detach(), core.Seed(1, 2))
    first, second = cap(ctx.backward(g)), cap(ctx.backward(g))
    assert torch.equal(first, second) and torch.equal(first, gx)
    assert seed.counter == after
    with pytest.raises(ValueError) as e:
        ctx.backward(rand(2, s, d + 1))
    assert str(e.value) == "grad_output shape [2, 3, 5] does not match the forward output shape [2, 3, 4]"


def test_gradcheck_through_the_bridge():
    bridge = core.SlotAttentionModuleBridge(2, 3, 3, 2, 4, seed_counter=3)
    x = rand(1, 4, 3, seed=9).requires_grad_()
    # Each evaluation replays the same noise from a fresh Seed of equal state. The GRU gates'
    # logistic function is single precision, so the difference quotients need a wide step.
    assert torch.autograd.gradcheck(lambda t: SlotAttentionFn.apply(bridge, t, core.Seed(5, 5)), (x,), eps=1e-3,
                                    atol=2e-4, rtol=1e-3)


def test_context_keeps_the_module_of_its_forward_call():
    bridge = core.SlotAttentionModuleBridge(2, 3, 3, seed_counter=1)
    x, g = rand(1, 4, 3), rand(1, 2, 3, seed=2)
    out, ctx = bridge.forward(x, core.Seed(0, 0))
    before = cap(ctx.backward(g))
    bridge.load_state_dict(core.SlotAttentionModuleBridge(2, 3, 3, seed_counter=99).state_dict())
    assert torch.equal(cap(ctx.backward(g)), before)
    out2, _ = bridge.forward(x, core.Seed(0, 0))
    assert not torch.equal(cap(out), cap(out2))


# ---------------------------------------------------------------- checkpoints

def test_state_dict_layout_and_round_trip():
    b = core.SlotAttentionModuleBridge(3, 4, 5, hidden_dim=6, seed_counter=2)
    blob = b.state_dict()
    w = slot_params(blob)  # sixteen elements, nothing after them
    assert blob.endswith(bytes(6)) and len(w.spans) == 2 + 3 * 3 + 3 * 2 + 13 + 2 * 2 + 6
    assert len(set(w.ids.values())) == len(w.ids)
    other = core.SlotAttentionModuleBridge(3, 4, 5, hidden_dim=6, seed_counter=77)
    other.load_state_dict(blob)
    assert other.state_dict() == blob
    x = rand(2, 3, 5)
    assert torch.equal(cap(b.forward(x, core.Seed(1, 1))[0]), cap(other.forward(x, core.Seed(1, 1))[0]))
    # Constant markers: any value is skipped, missing ones at the very end are no error.
    other.load_state_dict(blob[:-6] + b"\x07\xff\x01\x02\x03\x04")
    other.load_state_dict(blob[:-4])
    assert other.state_dict() == blob
    # Another num_slots and another hidden width load; the bridge keeps its own slot count.
    few = core.SlotAttentionModuleBridge(2, 4, 5)
    few.load_state_dict(core.SlotAttentionModuleBridge(8, 4, 5, hidden_dim=9).state_dict())
    assert few.num_slots == 2 and cap(few.forward(x, core.Seed(0, 0))[0]).shape == (2, 2, 4)


def mismatch(text):
    return "checkpoint shape mismatch: this module is configured for num_slots=3, slot_dim=4 (" + text + ")"


def crafted_records():
    """(record, expected error) pairs against a bridge (3 slots, slot_dim 4, input_dim 5, hidden 6)."""
    base = slot_params(core.SlotAttentionModuleBridge(3, 4, 5, hidden_dim=6).state_dict())
    wide_in = slot_params(core.SlotAttentionModuleBridge(3, 4, 6, hidden_dim=6).state_dict())
    wide = slot_params(core.SlotAttentionModuleBridge(3, 5, 5, hidden_dim=6).state_dict())
    hid = slot_params(core.SlotAttentionModuleBridge(3, 4, 5, hidden_dim=7).state_dict())
    one = lambda name, src: splice(base, {name: unit(src, name)})
    return [
        (core.SlotAttentionModuleBridge(3, 32, 5).state_dict(), mismatch("slot_mu expected shape [1, 1, 4], got [1, 1, 32]")),
        (core.SlotAttentionModuleBridge(3, 4, 16).state_dict(), mismatch("project_k.weight expected shape [5, 4], got [16, 4]")),
        (one("slot_log_sigma", wide), mismatch("slot_log_sigma expected shape [1, 1, 4], got [1, 1, 5]")),
        (one("project_v.weight", wide_in), mismatch("project_v.weight expected shape [5, 4], got [6, 4]")),
        (one("project_q.weight", wide), mismatch("project_q.weight expected shape [4, 4], got [5, 5]")),
        (one("mlp[1].weight", hid), mismatch("mlp[1].weight expected shape [6, 4], got [7, 4]")),
        (one("norm_inputs.gamma", wide_in), mismatch("norm_inputs.gamma expected shape [5], got [6]")),
        (one("norm_slots.beta", wide), mismatch("norm_slots.beta expected shape [4], got [5]")),
        (one("norm_mlp.gamma", wide), mismatch("norm_mlp.gamma expected shape [4], got [5]")),
        (one("gru.update_input.weight", wide), mismatch("gru.update_input.weight expected shape [4, 4], got [5, 5]")),
        (one("gru.reset_hidden.bias", wide), mismatch("gru.reset_hidden.bias expected shape [4], got [5]")),
        (one("gru.new_hidden.weight", wide), mismatch("gru.new_hidden.weight expected shape [4, 4], got [5, 5]")),
        (splice(base, {"mlp[0].weight": unit(wide, "mlp[0].weight")}), mismatch("mlp[0].weight expected shape [4, 6], got [5, 6]")),
        (one("mlp[0].bias", hid), mismatch("mlp[0].bias expected shape [6], got [7]")),
        (one("mlp[1].bias", wide), mismatch("mlp[1].bias expected shape [4], got [5]")),
    ]


GRU_BIASES = [f"gru.{g}_{p}.bias" for g in ("update", "reset", "new") for p in ("input", "hidden")]


@pytest.mark.parametrize("dropped", [GRU_BIASES, ["gru.reset_hidden.bias"], ["mlp[0].bias", "gru.new_input.bias"]])
def test_biases_kept_only_where_both_sides_have_one(dropped):
    """A record without some biases loads and the module runs without them; a bias the module does
    not have (the projections') is not taken from the record."""
    b = core.SlotAttentionModuleBridge(3, 4, 5, hidden_dim=6, seed_counter=5)
    base = slot_params(b.state_dict())
    absent = unit(base, "project_k.bias")
    blob = splice(base, {**{name: absent for name in dropped},
                         "project_q.bias": unit(base, "gru.update_hidden.bias")})
    b.load_state_dict(blob)
    v = slot_params(b.state_dict()).values
    assert [name for name, t in v.items() if name.endswith(".bias") and t is None] == \
        ["project_k.bias", "project_v.bias", "project_q.bias"] + [n for n in GRU_BIASES + ["mlp[0].bias"] if n in dropped]
    seed = core.Seed(3, 1)
    x = rand(2, 4, 5, seed=2)
    noise = noise_for(seed, 2 * 3 * 4).reshape(2, 3, 4)
    ref = slot_attention(v, x, noise, 3, 3)
    torch.testing.assert_close(cap(b.forward(x, seed)[0]), ref, rtol=1e-12, atol=1e-12)
    # The same as zero biases, bit for bit.
    zeros = core.SlotAttentionModuleBridge(3, 4, 5, hidden_dim=6)
    zeros.load_state_dict(splice(base, {name: b"\x01" + param_item(base.ids[name], np.zeros(base.values[name].shape))
                                        for name in dropped}))
    assert torch.equal(cap(zeros.forward(x, core.Seed(3, 1))[0]), cap(b.forward(x, core.Seed(3, 1))[0]))


def test_every_refused_record_leaves_the_bridge():
    b = core.SlotAttentionModuleBridge(3, 4, 5, hidden_dim=6, seed_counter=5)
    before = b.state_dict()
    x = rand(1, 3, 5)
    out = cap(b.forward(x, core.Seed(0, 0))[0])
    for blob, message in crafted_records():
        with pytest.raises(ValueError) as e:
            b.load_state_dict(blob)
        assert str(e.value) == message
    for blob in (b"", before[:HEADER_SIZE], before[: len(before) // 2], before[:-7]):
        with pytest.raises(ValueError, match=r"^checkpoint deserialization failed: malformed record bytes$"):
            b.load_state_dict(blob)
    for bad in (bytearray(before), "x", None):
        with pytest.raises(TypeError, match="bytes"):
            b.load_state_dict(bad)
    assert b.state_dict() == before
    assert torch.equal(cap(b.forward(x, core.Seed(0, 0))[0]), out)


def test_thread_binding_and_borrows():
    b = core.SlotAttentionModuleBridge(2, 3, 3)
    _, ctx = b.forward(rand(1, 2, 3), core.Seed(0, 0))
    caught = [str(e) for e in errors_on_another_thread(
        lambda: b.num_slots, lambda: ctx.backward(torch.ones(1, 2, 3, dtype=torch.float64)))]
    assert len(caught) == 2 and "unsendable" in caught[0] and "SlotAttentionModuleCtx" in caught[1]
    seed = core.Seed(0, 0)

    class Sneaky:
        def __dlpack__(self, *args, **kw):
            seed.next_u64()  # the Seed is borrowed exclusively by the running forward
            return rand(1, 2, 3).__dlpack__()

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.forward(Sneaky(), seed)

    class Loader:
        def __dlpack__(self, *args, **kw):
            b.load_state_dict(b.state_dict())  # an exclusive borrow while forward holds a shared one
            return rand(1, 2, 3).__dlpack__()

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.forward(Loader(), seed)
    assert seed.counter == 0
    with pytest.raises(TypeError):
        core.SlotAttentionModuleCtx()
