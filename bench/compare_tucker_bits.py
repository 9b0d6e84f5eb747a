"""Tucker/HOSVD read-outs of two builds, bit for bit: every read-out of PolyadicTensorBridge
(decompose, then factors, core, reconstruct, reconstruction_error against the input, and
mode_n_unfold of the input along every mode) over a table of shapes, ranks, seeds, kinds of values
and scales, hashed in a child process per build and compared.

Run: .venv/bin/python bench/compare_tucker_bits.py --baseline DIR [--current DIR] [--seeds N]
         [--list]
  DIR is the directory holding a build's `velk` package (e.g. the previous release's
  build/test/python); --current defaults to this checkout's build/test/python. --list prints every
  case that differs.

Each case is classed by what a build returns: a failure (a panic or an exception), a read-out that
is not finite, or by how far the factors lie from the unfoldings' singular vectors (NumPy's SVD of
each unfolding scaled to a largest entry near 1) in units of the SVD's own bound ε·σ_1/gap:
accurate within 8 of them (as at ordinary magnitudes), near the bound within 32, otherwise
inaccurate. The current build must be accurate or near the bound in every case.

The cases where the current build takes the baseline's plain path by construction are marked
"plain" (src/tensor/tucker.cpp: plain_mode, plain_products): the tensor's norm is at most 2^510;
for every mode m² >= (rows + cols)·2^-1015, and m >= 2^-450 for a tall unfolding, m the largest
magnitude; m·sqrt(size) <= 2^1000 and m >= 2^-500 for the core and the same for the reconstruction
from the core. Every plain case where the baseline is accurate must be identical, read-out for
read-out. A plain case where it is not may differ: there the eigenvalues of a small Gram matrix's
tridiagonal form lost digits to the eigenvalue routine's deflation, or the form lost tails below
the normal range, and the current build turns to the full eigen-decomposition
(gram_vectors_suffice, deflation_error, tridiagonal_in_range). Elsewhere the script reports how many
cases are identical and how many differ, by the baseline's class.

The script prints one line per scale and exits non-zero when a plain case with an accurate
baseline differs or the current build fails or is inaccurate anywhere."""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Scales of the sweep: ordinary ones; neighbourhoods of the plain path's bounds on both sides (the
# norm at 2^510, the largest entry near 2^-500; a small Gram matrix, whose tridiagonal form's
# eigenvalues the eigenvalue routine deflates at a level that does not shrink with it: 1e-12 to
# 1e-50, 2^-150); and extremes where squares overflow or fall below the normal range.
SCALES = [
    ("1", 1.0), ("1e-3", 1e-3), ("1e3", 1e3), ("1e100", 1e100), ("1e-100", 1e-100),
    ("1e-6", 1e-6), ("1e-9", 1e-9), ("1e-12", 1e-12), ("1e-15", 1e-15), ("1e-18", 1e-18), ("1e-20", 1e-20),
    ("1e-30", 1e-30), ("1e-50", 1e-50),
    ("2^-10", 2.0 ** -10), ("2^-20", 2.0 ** -20), ("2^-30", 2.0 ** -30), ("2^-40", 2.0 ** -40),
    ("2^150", 2.0 ** 150), ("2^-150", 2.0 ** -150), ("1e150", 1e150), ("1e-150", 1e-150),
    ("2^250", 2.0 ** 250), ("2^-250", 2.0 ** -250),
    ("2^490", 2.0 ** 490), ("2^500", 2.0 ** 500), ("2^505", 2.0 ** 505), ("2^510", 2.0 ** 510),
    ("2^520", 2.0 ** 520),
    ("2^-490", 2.0 ** -490), ("2^-496", 2.0 ** -496), ("2^-500", 2.0 ** -500), ("2^-505", 2.0 ** -505),
    ("2^-520", 2.0 ** -520),
    ("1e200", 1e200), ("1e-200", 1e-200),
    ("1e300", 1e300), ("2^1000", 2.0 ** 1000), ("1e-300", 1e-300), ("2^-1060", 2.0 ** -1060),
]

SHAPES = [
    ((2, 2, 2), [1, 2]),
    ((3, 4), [1, 2, 3]),
    ((4, 5, 6), [1, 2, 3, 6]),
    ((5, 6, 4), [2, 5]),
    ((8, 10, 12), [3, 8, 12]),
    ((12, 3, 2), [2, 6]),
    ((60, 4, 3), [3, 12, 60]),
    ((6, 20, 30), [1, 4, 6]),
    ((20, 300, 2), [3, 20]),
    ((3, 4, 5, 6), [2, 3]),
    ((20, 20, 20), [1, 5, 20]),
    ((2, 3, 2, 3, 2), [1, 2]),
    ((30, 40, 50), [3, 10]),
    ((1, 7, 5), [1, 3]),
]

KINDS = ["normal", "uniform", "low rank", "integers"]

CHILD = r'''
import hashlib, json, math, sys
import numpy as np
import torch
import velk._velk_core as core

SHAPES, SCALES, SEEDS, KINDS = json.loads(sys.argv[1])
EPS = np.finfo(float).eps


def values(kind, shape, seed):
    rng = np.random.default_rng(seed)
    if kind == "normal":
        return rng.standard_normal(shape)
    if kind == "uniform":
        return rng.random(shape)
    if kind == "low rank":  # multilinear rank 2 plus a little noise
        x = rng.standard_normal([min(2, d) for d in shape])
        for n, d in enumerate(shape):
            u = rng.standard_normal((d, x.shape[n]))
            x = np.moveaxis(np.tensordot(u, x, axes=(1, n)), 0, n)
        return x + 1e-3 * rng.standard_normal(shape)
    if kind == "integers":  # many equal magnitudes and exact zeros
        return rng.integers(-3, 4, size=shape).astype(np.float64)
    raise ValueError(kind)


def digest(a):
    a = np.ascontiguousarray(a, dtype=np.float64)
    return [hashlib.sha256(a.tobytes() + str(a.shape).encode()).hexdigest()[:16], bool(np.all(np.isfinite(a)))]


def arr(c):
    return torch.from_dlpack(c).numpy()


def unfold(x, n):
    return np.moveaxis(x, n, 0).reshape(x.shape[n], -1)


def to_one(a):
    m = np.abs(a).max()
    return (np.ldexp(a, 1 - np.frexp(m)[1]), 1 - int(np.frexp(m)[1])) if m > 0 else (a, 0)


def worst(x, factors):
    # The largest distance of a factor column from the unfolding's singular vector (up to sign), in
    # units of the SVD's own error bound ε·σ_1/gap (columns whose bound reaches 1 left out);
    # infinite for factors that are not finite or not orthonormal.
    most = 0.0
    for n, u in enumerate(factors):
        un = to_one(unfold(x, n))[0]
        uo, s, _ = np.linalg.svd(un, full_matrices=False)
        k = u.shape[1]
        if not np.all(np.isfinite(u)) or np.abs(u.T @ u - np.eye(k)).max() > 1e-12:
            return math.inf
        every = np.r_[s, np.zeros(un.shape[0] - len(s))]
        gaps = np.array([np.min(np.abs(np.delete(every, i) - s[i])) if len(every) > 1 else np.inf for i in range(k)])
        bound = EPS * s[0] / gaps
        signs = np.sign(np.sum(u * uo[:, :k], axis=0))
        err = np.abs(u * signs - uo[:, :k]).max(axis=0)
        keep = 32 * bound < 1
        if np.any(keep):
            most = max(most, float(np.max(err[keep] / bound[keep])))
    return most


def plain_products(m, size):
    return m == 0 or (m * math.sqrt(size) <= 2.0 ** 1000 and m >= 2.0 ** -500)


def plain(x, rank, core_largest, core_size):
    # Whether the current build takes the baseline's plain path by construction (the module's
    # docstring).
    m = float(np.abs(x).max())
    if m == 0:
        return True
    xs, e = to_one(x)
    if math.ldexp(float(np.sqrt(np.sum(xs * xs))), -e) > 2.0 ** 510:
        return False
    for n, rows in enumerate(x.shape):
        cols = x.size // rows
        if m * m < (rows + cols) * 2.0 ** -1015 or (rows > cols and m < 2.0 ** -450):
            return False
    return plain_products(m, x.size) and plain_products(core_largest, core_size)


def one(shape, rank, x):
    out = {}
    t = core.PolyadicTensorBridge(list(shape), rank)
    try:
        t.decompose(torch.from_numpy(x))
    except BaseException as e:  # a panic included
        if isinstance(e, KeyboardInterrupt):
            raise
        return {"decompose": ["fails " + type(e).__name__, False]}, math.inf, False
    factors = [arr(f) for f in t.factors()]
    for n, f in enumerate(factors):
        out[f"factor {n}"] = digest(f)
    c = arr(t.core())
    out["core"] = digest(c)
    for name, call in [("reconstruct", lambda: arr(t.reconstruct())),
                       ("reconstruction_error", lambda: np.array([t.reconstruction_error(original=torch.from_numpy(x))])),
                       *[(f"unfold {n}", (lambda n=n: arr(core.PolyadicTensorBridge.mode_n_unfold(torch.from_numpy(x), n))))
                         for n in range(len(shape))]]:
        try:
            out[name] = digest(call())
        except BaseException as e:
            if isinstance(e, KeyboardInterrupt):
                raise
            out[name] = ["fails " + type(e).__name__, False]
    cl = float(np.abs(c).max())
    return out, worst(x, factors), plain(x, rank, cl, c.size) if np.isfinite(cl) else False


res = {}
for shape, ranks in SHAPES:
    for kind in KINDS:
        for seed in SEEDS:
            base = values(kind, shape, seed)
            for sname, s in SCALES:
                x = np.ascontiguousarray(base * s)
                for rank in ranks:
                    res[f"{tuple(shape)} {kind} seed {seed} x{sname} rank {rank}"] = one(shape, rank, x)
json.dump(res, sys.stdout)
'''


def run(build, cfg, child=None):
    """The results of `child` (this script's CHILD by default) run on `build` with `cfg`."""
    env = dict(os.environ, PYTHONPATH=build, OMP_NUM_THREADS="1")
    p = subprocess.run([sys.executable, "-c", child or CHILD, json.dumps(cfg)], env=env, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"the child for {build} failed:\n{p.stderr[-3000:]}")
    return json.loads(p.stdout)


def status(r, worst):
    if "decompose" in r:
        return "fails"
    if any(v[0].startswith("fails") for v in r.values()):
        return "a read-out fails"
    if not all(v[1] for k, v in r.items() if not k.startswith("unfold")):
        return "not finite"
    return "accurate" if worst <= 8 else "near the bound" if worst <= 32 else "inaccurate"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--current", default=os.path.join(HERE, "..", "build", "test", "python"))
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    cfg = [SHAPES, SCALES, list(range(a.seeds)), KINDS]
    base, cur = run(a.baseline, cfg), run(a.current, cfg)
    rows, bad, listed = {}, [], []
    totals = {}
    for name, (b, b_worst, _) in base.items():
        c, c_worst, c_plain = cur[name]
        scale = name.split(" x")[1].split(" rank")[0]
        sb, sc = status(b, b_worst), status(c, c_worst)
        same = b == c
        if sc not in ("accurate", "near the bound"):
            bad.append(f"current build {sc}: {name}")
        if c_plain and not same and sb == "accurate":
            bad.append(f"plain case differs: {name}: " + ", ".join(k for k in b if b[k] != c.get(k)))
        if not same and a.list:
            listed.append(f"differs (baseline {sb}{', plain' if c_plain else ''}): {name}: "
                          + ", ".join(k for k in b if b[k] != c.get(k)))
        key = ("plain " if c_plain else "") + f"baseline {sb}, " + ("identical" if same else "differs")
        rows.setdefault(scale, {})
        rows[scale][key] = rows[scale].get(key, 0) + 1
        totals[key] = totals.get(key, 0) + 1
    for line in listed:
        print(line)
    for scale, row in rows.items():
        print(f"x{scale}: " + "; ".join(f"{v} {k}" for k, v in sorted(row.items())))
    print(f"all {len(base)} cases: " + "; ".join(f"{v} {k}" for k, v in sorted(totals.items())))
    for line in bad:
        print("FAULT " + line)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
