"""Adaptive integration and the dense matrix exponential against SciPy.

1. RK45Integrator.integrate_adaptive on a mean-field Kuramoto population against
   scipy.integrate.solve_ivp(method="RK45") with a vectorised NumPy right-hand side, same rtol
   and atol, N = 16, 128, 1024, on 1 and on 4 cores (a child process each; median of alternating
   rounds). Prints seconds per run, the accepted steps of both and the speed-up of velk.
2. The dense matrix exponential against scipy.linalg.expm at D = 30, 150, 300, at 1 and 4
   cores. The module exposes no matrix-exponential function to Python, so it is timed by the
   native helper bench_matfun (built by `make bench`) on the same
   matrices, and its result is checked against SciPy's. Each side runs in its own process pinned
   to the same cores, SciPy's BLAS with that many threads or with one, whichever is faster
   (independent of --cores and --blas-threads, which apply to the integrations above): on a busy
   shared machine OpenBLAS's workers can be far slower at 4 threads than at 1.

The NumPy right-hand side is the best form a competent user writes: sin/cos of each phase once,
kR sin(psi - th) = K (y cos th - x sin th) and kR cos(psi - th) = K (x cos th + y sin th).
`--cores N` pins the whole run (velk's pool, SciPy's BLAS) to N cores.

    python bench/bench_adaptive.py [--cores N] [--cores-list 1,4] [--rounds 7] [--blas-threads 1] [--min-time 0.3]
"""
import argparse
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from _cores import alternate, native_helper, pin_from_argv, quiet_pools_env, run_pinned_children

CORES = pin_from_argv()


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--blas-threads", default=None, help="BLAS threads for SciPy (default: the cores in use; 'default' leaves them alone)")
    p.add_argument("--min-time", type=float, default=0.3, help="seconds to spend timing each case")
    p.add_argument("--expm-only", action="store_true", help="time the matrix exponential only")
    p.add_argument("--rounds", type=int, default=7, help="alternating rounds of the adaptive comparison")
    p.add_argument("--cores-list", default="1,4", help="core counts of the adaptive comparison, one child each")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args()


ARGS = parse()
if ARGS.blas_threads is None:
    ARGS.blas_threads = str(CORES)
if ARGS.blas_threads != "default":
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = ARGS.blas_threads

import numpy as np  # noqa: E402
from scipy.integrate import solve_ivp  # noqa: E402

from velk import _velk_core as core  # noqa: E402

K, LAM, GAMMA = 1.2, 1.0, 0.1
RTOL, ATOL, T_END = 1e-6, 1e-8, 2.0


def timed(fn, min_time):
    """Best time of repeated calls, at least three and at least min_time seconds in all."""
    best, total, reps, out = math.inf, 0.0, 0, None
    while reps < 3 or total < min_time:
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        best, total, reps = min(best, dt), total + dt, reps + 1
    return best, out


def numpy_rhs(n):
    def f(_t, y):
        th, a, w = y[:n], y[n:2 * n], y[2 * n:]
        c, s = np.cos(th), np.sin(th)
        x = (a * c).sum() / n
        yy = (a * s).sum() / n
        ks, kc = K * (yy * c - x * s), K * (x * c + yy * s)
        return np.concatenate([ks + w, kc - LAM * a, (GAMMA * ks) / n])

    return f


def bench_adaptive():
    """One line per N on the cores of this process (a child of the main run)."""
    for n in (16, 128, 1024):
        rng = np.random.default_rng(n)
        phase, amp, freq = rng.uniform(0, 1, n), rng.uniform(0.5, 1.5, n), rng.uniform(0.5, 2.5, n)
        state = core.OscillatorState(phase, amp, freq)
        model = core.KuramotoOscillator(n, K, LAM, GAMMA, core.CouplingMode.mean_field())
        rk = core.RK45Integrator(RTOL, ATOL)
        y0 = np.concatenate([phase, amp, freq])
        f = numpy_rhs(n)
        ours = lambda: rk.integrate_adaptive(model, state, T_END, 0.01)  # noqa: E731
        peer = lambda: solve_ivp(f, (0, T_END), y0, method="RK45", rtol=RTOL, atol=ATOL)  # noqa: E731
        res, sol = ours(), peer()
        reps = max(1, int(ARGS.min_time / ARGS.rounds / max(timed(peer, 1)[0], 1e-6)))
        ours(), peer()
        tv, ts = (t / reps for t in alternate(lambda: [ours() for _ in range(reps)], lambda: [peer() for _ in range(reps)],
                                              ARGS.rounds))
        got, ref = res.final_state, sol.y[:, -1]
        diff = max(np.max(np.abs(np.angle(np.exp(1j * (got.phase - ref[:n]))))),
                   np.max(np.abs(got.amplitude - ref[n:2 * n])), np.max(np.abs(got.frequency - ref[2 * n:])))
        # Both end states agree to the tolerances' scale (rtol 1e-6 on values of order one).
        assert diff < 1e-5, (n, diff)
        steps = f"{res.accepted_steps}/{sol.t.size - 1}"
        print(f"{n:>6} {CORES:>6} {tv:>10.2e} {ts:>10.2e} {steps:>12} {diff:>11.1e} {ts / tv:>8.1f}x", flush=True)


SCIPY_EXPM = """
import sys, time, numpy as np
from scipy.linalg import expm
a = np.fromfile(sys.argv[1], dtype="<f8")
a = a.reshape(int(round(a.size ** 0.5)), -1)
best, total, reps = float("inf"), 0.0, 0
while reps < 3 or total < float(sys.argv[3]):
    t0 = time.perf_counter()
    e = expm(a)
    dt = time.perf_counter() - t0
    best, total, reps = min(best, dt), total + dt, reps + 1
e.astype("<f8").tofile(sys.argv[2])
print(best)
"""


def pinned(n):
    """A child's start-up hook: run on the first n cores of this process's allowed set."""
    cores = set(sorted(os.sched_getaffinity(0))[:n])
    return lambda: os.sched_setaffinity(0, cores)


def bench_expm():
    """scipy.linalg.expm against velk's matrix_exp at 1 and 4 threads, each side in its own
    process pinned to the same cores, SciPy's BLAS limited to that many threads or to one (the
    faster counts); the sides alternate, and each figure is the best of its calls (at least three,
    at least --min-time)."""
    exe = native_helper("bench_matfun")
    print()
    print("matrix exponential vs scipy.linalg.expm (peer: SciPy's scaling-and-squaring Pade expm, the faster of BLAS "
          "threads = cores and one BLAS thread, same result checked); ratio = SciPy time / velk time")
    if exe is None:
        print("  bench_matfun not built (make bench, or cmake --build <tree> --target bench_tools); skipped")
        return {}
    print(f"{'D':>6} {'norm1':>7} {'cores':>5} {'velk s':>10} {'scipy s':>10} {'rel err':>9} {'scipy/velk':>11}")
    ratios = {}
    with tempfile.TemporaryDirectory() as tmp:
        src, dst, ref = pathlib.Path(tmp, "a.bin"), pathlib.Path(tmp, "e.bin"), pathlib.Path(tmp, "r.bin")
        for d in (30, 150, 300):
            for norm in (1.0, 20.0):
                rng = np.random.default_rng(d)
                a = rng.standard_normal((d, d))
                a *= norm / np.abs(a).sum(axis=0).max()
                a.astype("<f8").tofile(src)
                for cores in (1, 4):
                    tv, ts = math.inf, math.inf
                    for _ in range(3):
                        out = subprocess.run([str(exe), str(src), str(dst), str(ARGS.min_time)], capture_output=True,
                                             text=True, check=True, preexec_fn=pinned(cores))
                        tv = min(tv, float(out.stdout))
                        for blas in sorted({cores, 1}):
                            env = dict(quiet_pools_env(), OPENBLAS_NUM_THREADS=str(blas), OMP_NUM_THREADS=str(blas),
                                       MKL_NUM_THREADS=str(blas))
                            out = subprocess.run([sys.executable, "-c", SCIPY_EXPM, str(src), str(ref),
                                                  str(ARGS.min_time)], capture_output=True, text=True, check=True,
                                                 env=env, preexec_fn=pinned(cores))
                            ts = min(ts, float(out.stdout))
                    got = np.fromfile(dst, dtype="<f8").reshape(d, d)
                    want = np.fromfile(ref, dtype="<f8").reshape(d, d)
                    err = np.linalg.norm(got - want) / np.linalg.norm(want)
                    assert err < 1e-13, (d, norm, err)
                    ratios[(d, norm, cores)] = ts / tv
                    print(f"{d:>6} {norm:>7g} {cores:>5} {tv:>10.2e} {ts:>10.2e} {err:>9.1e} {ts / tv:>10.2f}x")
    return ratios


if __name__ == "__main__":
    if ARGS.child:
        bench_adaptive()
        sys.exit(0)
    t0 = time.perf_counter()
    if not ARGS.expm_only:
        print(f"integrate_adaptive vs solve_ivp(RK45) with a vectorised NumPy right-hand side: mean-field Kuramoto, "
              f"t = {T_END}, rtol = {RTOL}, atol = {ATOL}, end states checked within 1e-5; median of {ARGS.rounds} "
              "alternating rounds")
        print(f"{'N':>6} {'cores':>6} {'velk s':>10} {'scipy s':>10} {'steps v/s':>12} {'max |diff|':>11} {'speed-up':>9}")
        run_pinned_children(["--child", "--rounds", str(ARGS.rounds), "--min-time", str(ARGS.min_time)],
                            [int(x) for x in ARGS.cores_list.split(",")])
    expm_ratios = bench_expm()
    print()
    if expm_ratios:
        print("scipy expm time / velk matrix_exp time: " +
              ", ".join(f"D={d} (norm {nm:g}, {c} core{'s' if c > 1 else ''}): {r:.2f}"
                        for (d, nm, c), r in expm_ratios.items()))
    print(f"total {time.perf_counter() - t0:.1f} s")
    sys.exit(0)
