"""The tensor calls other than the Tucker fit, bit for bit on two builds: CPDecompositionBridge
(decompose, then weights, factors and reconstruct; or the refusal of a fit that does not converge,
whose text carries its last relative change) over a table of shapes, ranks, seeds, fit
settings, kinds of values and ordinary scales; PolyadicTensorBridge.mode_n_unfold along every mode;
and the error texts both bridges give for a value that is not finite (the first one named, among
several) and for other refusals. Each build runs in a child process that hashes its read-outs.

Run: .venv/bin/python bench/compare_tensor_bits.py --baseline DIR [--current DIR] [--list]
  DIR is the directory holding a build's `velk` package (e.g. the previous release's
  build/test/python); --current defaults to this checkout's build/test/python. --list prints every
  case that differs.

Prints the count of cases compared and identical per group, and exits non-zero when any differs."""
import argparse
import json
import os
import sys

import compare_tucker_bits

HERE = os.path.dirname(os.path.abspath(__file__))

SCALES = [1.0, 1e-3, 1e3, 1e-12, 1e12, 1e-100, 1e100]
SHAPES = [((2, 2, 2), [1, 2]), ((3, 4), [1, 3]), ((4, 5, 6), [1, 3, 6]), ((10, 8, 6), [2, 5]),
          ((20, 20, 20), [1, 5]), ((3, 4, 5, 6), [2, 4]), ((60, 4, 3), [3])]
FITS = [(100, 1e-6), (50, 1e-2), (2000, 1e-8)]
KINDS = ["normal", "uniform", "integers"]

CHILD = r'''
import hashlib, json, sys
import numpy as np
import torch
import velk._velk_core as core

SHAPES, SCALES, FITS, KINDS = json.loads(sys.argv[1])


def values(kind, shape, seed):
    rng = np.random.default_rng(seed)
    if kind == "normal":
        return rng.standard_normal(shape)
    if kind == "uniform":
        return rng.random(shape)
    return rng.integers(-3, 4, size=shape).astype(np.float64)


def digest(a):
    a = np.ascontiguousarray(a, dtype=np.float64)
    return hashlib.sha256(a.tobytes() + str(a.shape).encode()).hexdigest()[:16]


def arr(c):
    return torch.from_dlpack(c).numpy()


def guarded(call):
    try:
        return call()
    except BaseException as e:
        if isinstance(e, KeyboardInterrupt):
            raise
        return f"{type(e).__name__}: {e}"


res = {}
for shape, ranks in SHAPES:
    for kind in KINDS:
        for seed in range(2):
            base = values(kind, shape, seed)
            for s in SCALES:
                x = np.ascontiguousarray(base * s)
                for n in range(len(shape)):
                    res[f"unfold {tuple(shape)} {kind} seed {seed} x{s:g} mode {n}"] = guarded(
                        lambda: digest(arr(core.PolyadicTensorBridge.mode_n_unfold(torch.from_numpy(x), n))))
                for rank in ranks:
                    for max_iter, tol in FITS:
                        def fit():
                            b = core.CPDecompositionBridge(list(shape), rank, max_iter=max_iter, tol=tol,
                                                           seed_counter=seed, seed_key=7)
                            b.decompose(torch.from_numpy(x))
                            return [digest(arr(b.weights()))] + [digest(arr(f)) for f in b.factors()] + [
                                digest(arr(b.reconstruct()))]
                        res[f"cp {tuple(shape)} {kind} seed {seed} x{s:g} rank {rank} fit {max_iter} {tol:g}"] = guarded(fit)

# Refusals: values that are not finite (the first named among several, at the edges of runs the
# check may take at once), an empty shape, a mismatched shape, bad ranks.
for size in [7, 255, 256, 257, 1000, 4099]:
    for at in [0, 1, 255, 256, 511, size - 1]:
        if at >= size:
            continue
        for bad in [float("nan"), float("inf"), -float("inf")]:
            for later in [None, at + 3, at + 300]:
                x = np.random.default_rng(size).standard_normal(size)
                x[at] = bad
                if later is not None and later < size:
                    x[later] = float("nan")
                y = np.ascontiguousarray(x.reshape(1, size))
                for name, make in [("tucker", lambda: core.PolyadicTensorBridge([1, size], 1)),
                                   ("cp", lambda: core.CPDecompositionBridge([1, size], 1))]:
                    res[f"refusal {name} size {size} at {at} {bad} later {later}"] = guarded(
                        lambda: make().decompose(torch.from_numpy(y)))
for name, make in [("tucker", lambda sh, r: core.PolyadicTensorBridge(sh, r)),
                   ("cp", lambda sh, r: core.CPDecompositionBridge(sh, r))]:
    res[f"refusal {name} one mode"] = guarded(lambda: make([5], 1).decompose(torch.zeros(5, dtype=torch.float64)))
    res[f"refusal {name} shape"] = guarded(lambda: make([2, 3], 1).decompose(torch.zeros(3, 2, dtype=torch.float64)))
    res[f"refusal {name} rank 0"] = guarded(lambda: make([2, 3], 0).decompose(torch.zeros(2, 3, dtype=torch.float64)))
    res[f"refusal {name} float32"] = guarded(lambda: make([2, 3], 1).decompose(torch.zeros(2, 3)))
json.dump(res, sys.stdout)
'''


def run(build, cfg):
    return compare_tucker_bits.run(build, cfg, CHILD)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--current", default=os.path.join(HERE, "..", "build", "test", "python"))
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    cfg = [SHAPES, SCALES, FITS, KINDS]
    base, cur = run(a.baseline, cfg), run(a.current, cfg)
    groups, differ = {}, []
    for name, b in base.items():
        group = name.split(" ")[0]
        same = cur.get(name) == b
        g = groups.setdefault(group, [0, 0])
        g[0] += 1
        g[1] += same
        if not same:
            differ.append(f"differs: {name}: {b!r} against {cur.get(name)!r}")
    if a.list:
        for line in differ:
            print(line)
    for group, (n, same) in groups.items():
        print(f"{group}: {n} cases, {same} identical")
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
