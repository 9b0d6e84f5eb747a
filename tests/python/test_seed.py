import numpy as np
import pytest

import velk._velk_core as core
from pcg_oracle import pcg64, uniform

U128 = (1 << 128) - 1
PAIRS = [(0, 0), (5, 9), (0, 9), (123456789, 42), (1 << 64, 3), (U128 - 10, U128), (1 << 100, 1 << 127)]


@pytest.mark.parametrize("counter,key", PAIRS)
def test_next_u64_matches_pcg64(counter, key):
    seed = core.Seed(counter, key)
    bg = pcg64(counter, key)
    assert [seed.next_u64() for _ in range(50)] == [int(x) for x in bg.random_raw(50)]
    assert seed.counter == (counter + 50) & U128
    assert seed.key == key


def test_next_f64_is_top_53_bits():
    seed = core.Seed(7, 11)
    want = uniform(pcg64(7, 11), 100)
    got = np.array([seed.next_f64() for _ in range(100)])
    assert np.array_equal(got, want)


def test_counter_and_jump_agree():
    a, b, c = core.Seed(0, 9), core.Seed(5, 9), core.Seed(0, 9)
    for _ in range(5):
        a.next_u64()
    c.jump(5)
    assert a.counter == b.counter == c.counter == 5
    assert [a.next_u64() for _ in range(5)] == [b.next_u64() for _ in range(5)] == [c.next_u64() for _ in range(5)]
    d = core.Seed(3, 4)
    d.jump(0)
    assert repr(d) == "Seed(counter=3, key=4)"


def test_jump_overflow_and_silent_wrap():
    s = core.Seed(U128, 1)
    with pytest.raises(ValueError, match="^seed counter overflow$"):
        s.jump(1)
    assert s.counter == U128
    s.next_u64()
    assert s.counter == 0


def test_top_key_bit_selects_the_same_stream():
    a, b = core.Seed(0, 5), core.Seed(0, 5 | (1 << 127))
    assert a.next_u64() == b.next_u64()
    assert b.key == 5 | (1 << 127)
    assert core.Seed(0, 6).next_u64() != core.Seed(0, 5).next_u64()


@pytest.mark.parametrize("lo,hi,text", [
    (1.0, 1.0, "[1, 1]"), (2.0, 1.0, "[2, 1]"), (float("nan"), 1.0, "[NaN, 1]"),
    (0.0, float("inf"), "[0, inf]"), (-1e308, 1e308, None),
])
def test_next_f64_range_refusals(lo, hi, text):
    s = core.Seed(0, 0)
    with pytest.raises(ValueError) as err:
        s.next_f64_range(lo, hi)
    assert str(err.value).startswith("invalid range for f64 draw: [")
    if text:
        assert str(err.value) == "invalid range for f64 draw: " + text
    else:
        assert "e" not in str(err.value).split(":")[1]  # positional, no exponent
    assert s.counter == 0


def test_next_f64_range_scale():
    a, b = core.Seed(1, 2), core.Seed(1, 2)
    assert a.next_f64_range(0.0, 1.0) == b.next_f64()
    scale = np.nextafter(10.0, 0.0)
    u = uniform(pcg64(0, 3), 200)
    s = core.Seed(0, 3)
    got = np.array([s.next_f64_range(10.0, 20.0) for _ in range(200)])
    assert np.array_equal(got, 10.0 + u * scale)
    assert got.max() < 20.0
    # A range one ulp wide finishes promptly and stays inside.
    hi = np.nextafter(1.0, 2.0)
    assert 1.0 <= core.Seed(0, 0).next_f64_range(1.0, hi) < hi


def test_exclusive_borrow_during_draw():
    s = core.Seed(0, 0)

    class Sneaky:
        def __float__(self):
            s.next_u64()
            return 1.0

    with pytest.raises(RuntimeError, match="Already borrowed"):
        s.next_f64_range(Sneaky(), 2.0)
    assert s.counter == 0


# Shortest round-trip digits laid out without an exponent, checked through a message.
def positional(x: float) -> str:
    r = repr(x)
    if r in ("nan", "inf", "-inf"):
        return {"nan": "NaN"}.get(r, r)
    from decimal import Decimal
    s = format(Decimal(r), "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


@pytest.mark.parametrize("x", [1e-7, 1e23, 1e308, 5e-324, -0.0, 0.1, 123.456, 2.5e-7, 1.0, -3.0, 1.7976931348623157e308, 0.30000000000000004])
def test_number_text(x):
    with pytest.raises(ValueError) as err:
        core.Seed(0, 0).next_f64_range(x, x)
    assert str(err.value) == f"invalid range for f64 draw: [{positional(x)}, {positional(x)}]"
