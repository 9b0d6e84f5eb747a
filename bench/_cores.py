"""Equal thread counts for a benchmark and its peers: `--cores N` (taken out of sys.argv before
NumPy, SciPy or velk load) pins the process to its first N allowed cores and limits the BLAS and
OpenMP pools to N threads, so NumPy's, SciPy's and velk's worker pools all size themselves to the
same N. Without it everything runs on every allowed core."""
import os
import pathlib
import statistics
import sys
import time


def pin_from_argv():
    """Applies and removes `--cores N` from sys.argv; returns the number of cores in use."""
    allowed = sorted(os.sched_getaffinity(0))
    n = len(allowed)
    if "--cores" in sys.argv:
        i = sys.argv.index("--cores")
        n = max(1, min(int(sys.argv[i + 1]), len(allowed)))
        del sys.argv[i:i + 2]
        os.sched_setaffinity(0, set(allowed[:n]))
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


def run_pinned_children(args, cores_list):
    """Runs the calling script once per core count as `script --cores C *args` in the
    quiet_pools_env environment (its output goes straight to ours)."""
    import subprocess

    script = os.path.abspath(sys.modules["__main__"].__file__)
    for c in cores_list:
        subprocess.run([sys.executable, script, "--cores", str(c), *args], check=True, env=quiet_pools_env())
