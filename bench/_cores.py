"""Equal thread counts for a benchmark and its peers: `--cores N` (taken out of sys.argv before
NumPy, SciPy or velk load) pins the process to its first N allowed cores and limits the BLAS and
OpenMP pools to N threads, so NumPy's, SciPy's and velk's worker pools all size themselves to the
same N. Without it everything runs on every allowed core."""
import os
import pathlib
import json
import statistics
import subprocess
import sys
import time


PINNED = False  # whether `--cores N` was given


def pin_from_argv():
    """Applies and removes `--cores N` from sys.argv; returns the number of cores in use."""
    global PINNED
    allowed = sorted(os.sched_getaffinity(0))
    n = len(allowed)
    if "--cores" in sys.argv:
        i = sys.argv.index("--cores")
        n = max(1, min(int(sys.argv[i + 1]), len(allowed)))
        del sys.argv[i:i + 2]
        os.sched_setaffinity(0, set(allowed[:n]))
        PINNED = True
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(n)
    return n


def timed(f, reps):
    """Median wall time of `reps` calls of f, after one warm-up call."""
    f()
    out = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        out.append(time.perf_counter() - t0)
    return statistics.median(out)


def native_helper(name):
    """The native timing program `name` (CMake target bench_tools, excluded from the default build;
    `make bench` builds it in pip's build tree): the first build tree of this checkout that has it,
    or None."""
    root = pathlib.Path(__file__).resolve().parent.parent
    return next((p for p in sorted(root.glob(f"build/*/{name}")) if p.is_file()), None)


def quiet_pools_env():
    """The environment for a child process that times velk against NumPy, SciPy or PyTorch on the same
    cores: OpenBLAS's and OpenMP's workers sleep soon after a call instead of spinning (on a busy
    machine their spinning takes the cores from the other side's threads and from their own caller;
    the peers run faster with it too)."""
    return dict(os.environ, OPENBLAS_THREAD_TIMEOUT="4", OMP_WAIT_POLICY="PASSIVE")


def alternate(ours, peer, rounds):
    """Median times of two callables run alternately, `rounds` calls each, so that both see the same
    machine load."""
    t_ours, t_peer = [], []
    for _ in range(rounds):
        for fn, times in ((ours, t_ours), (peer, t_peer)):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
    return statistics.median(t_ours), statistics.median(t_peer)


def faster_peer(ours, peers):
    """The (name, callable) of the fastest of `peers` (a dict of the same computation written in
    several libraries), each timed alternately with ours for two rounds."""
    times = {name: alternate(ours, fn, 2)[1] for name, fn in peers.items()}
    name = min(times, key=times.get)
    return name, peers[name]


def run_pinned_children(args, cores_list):
    """Runs the calling script once per core count as `script --cores C *args` in the
    quiet_pools_env environment (its output goes straight to ours)."""
    script = os.path.abspath(sys.modules["__main__"].__file__)
    for c in cores_list:
        subprocess.run([sys.executable, script, "--cores", str(c), *args], check=True, env=quiet_pools_env())


def rounds_main(child, header, rounds=7):
    """The entry of a script that times itself at several core counts: with --child, child(rounds)
    in this process (pinned by its parent); else header(rounds) here and then the script once per
    core count of --cores-list (default 1,4) as a pinned child (run_pinned_children)."""
    import argparse

    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=rounds)
    ap.add_argument("--cores-list", default="1,4")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.rounds)
        return
    header(args.rounds)
    run_pinned_children(["--child", "--rounds", str(args.rounds)], [int(x) for x in args.cores_list.split(",")])


def interleave(steps, rounds=9, round_time=0.003):
    """Per-call times of the steps run alternately: in every round each step in turn runs enough
    calls to last about `round_time` seconds. Returns (medians, spreads) per step, the spread being
    the interquartile range of the rounds over their median (the noise of the figure)."""
    counts = []
    for s in steps:
        s()  # warm-up
        t0 = time.perf_counter()
        s()
        counts.append(max(1, int(round_time / max(time.perf_counter() - t0, 1e-7))))
    times = [[] for _ in steps]
    for _ in range(rounds):
        for k, s in enumerate(steps):
            t0 = time.perf_counter()
            for _ in range(counts[k]):
                s()
            times[k].append((time.perf_counter() - t0) / counts[k])
    medians = [statistics.median(t) for t in times]
    spreads = []
    for t, m in zip(times, medians):
        q = statistics.quantiles(t, n=4) if len(t) > 1 else [m, m, m]
        spreads.append((q[2] - q[0]) / m)
    return medians, spreads


def compare_at_cores(measure, peer_form, counts=(1, 4)):
    """Runs `measure()` once per core count, each in a child process of this script pinned to that
    many cores (`--cores N`, which also sets the BLAS/OpenMP thread variables; the script sets
    torch.set_num_threads(CORES)) in the quiet_pools_env environment. `measure()` returns (case, peer seconds, our seconds, spread)
    tuples from `interleave`. The parent prints the peer's form and one line per case: both times,
    peer / ours and the larger spread of the two, at every core count."""
    if PINNED:
        print("JSON " + json.dumps(measure()), flush=True)
        return
    print(f"peer: {peer_form}")
    print("ratio = peer time / our time (above 1: velk is faster); medians of alternating rounds; "
          "noise = interquartile range over median of the rounds; OpenBLAS/OpenMP workers do not spin",
          flush=True)
    script = sys.modules["__main__"].__file__
    results = {}
    for n in counts:
        out = subprocess.run([sys.executable, script, "--cores", str(n)] + sys.argv[1:], capture_output=True,
                             text=True, check=True, env=quiet_pools_env())
        line = [x for x in out.stdout.splitlines() if x.startswith("JSON ")][-1]
        results[n] = json.loads(line[5:])
    width = max(len(r[0]) for r in results[counts[0]])
    for k, row in enumerate(results[counts[0]]):
        parts = []
        for n in counts:
            name, tp, tv, spread = results[n][k]
            parts.append(f"{n} core{'s' if n > 1 else ''}: peer {tp * 1e3:8.3f} ms, velk {tv * 1e3:8.3f} ms, "
                         f"ratio {tp / tv:6.2f} (noise {spread:4.0%})")
        print(f"{row[0]:<{width}s}  " + " | ".join(parts), flush=True)
