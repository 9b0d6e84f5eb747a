"""NumPy's PCG64 set up to reproduce velk's Seed stream draw for draw."""
import numpy as np

MULT = 0x2360ED051FC65DA44385DF649FCCF645
MASK = (1 << 128) - 1


def pcg64(counter: int, key: int) -> np.random.PCG64:
    inc = ((key << 1) | 1) & MASK
    bg = np.random.PCG64()
    bg.state = {
        "bit_generator": "PCG64",
        "state": {"state": (inc * (MULT + 1)) & MASK, "inc": inc},
        "has_uint32": 0,
        "uinteger": 0,
    }
    bg.advance(counter)
    return bg


def uniform(bg: np.random.PCG64, n: int) -> np.ndarray:
    """The Seed's next_f64 draws: (x >> 11) * 2**-53."""
    raw = bg.random_raw(n).astype(np.uint64)
    return (raw >> np.uint64(11)).astype(np.float64) * 2.0**-53
