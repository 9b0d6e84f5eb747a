"""The harness of the scripts that time a bridge against the same computation in plain PyTorch.

Every measurement runs in a fresh process of the calling script (`--child NAME VARIANT THREADS
REPS`), so that the peak resident memory it reports belongs to one case alone. With THREADS > 0
that process is pinned to its first THREADS allowed cores and PyTorch's intra-op pool is set to
THREADS threads, so PyTorch and the native worker pool run on the same cores; THREADS = 0 leaves
every allowed core and PyTorch's defaults. A script supplies `make_case(name)`, returning
{"torch": step, "bridge": step}, and ends with `entry(make_case, main)`."""
import os
import statistics
import subprocess
import sys
import time

import torch

from _cores import timed


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def measure(step, reps):
    """Median time of `step` and the peak resident memory it added (this process runs one case)."""
    base = rss_kib("VmRSS:")
    t = timed(step, reps)
    return t, max(0, rss_kib("VmHWM:") - base) / 1024.0


def interleaved(steps, reps, statistic=min):
    """Best time of each step (or another statistic of its times), the steps run alternately so
    that both see the same machine load."""
    for step in steps:
        step()  # warm-up
    times = [[] for _ in steps]
    for _ in range(reps):
        for k, step in enumerate(steps):
            t = time.perf_counter()
            step()
            times[k].append(time.perf_counter() - t)
    return [statistic(ts) for ts in times]


def child(make_case, name, variant, threads, reps):
    """Prints two numbers: for "torch" or "bridge" the median time and the peak MiB of that variant;
    for "both" ("both-median") the best (median) times of the PyTorch and the bridge steps run
    alternately."""
    if threads > 0:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
        torch.set_num_threads(threads)
    case = make_case(name)
    if variant in ("both", "both-median"):
        stat = statistics.median if variant == "both-median" else min
        print(" ".join(repr(t) for t in interleaved([case["torch"], case["bridge"]], reps, stat)))
        return
    t, peak = measure(case[variant], reps)
    print(f"{t!r} {peak!r}")


def child_env():
    """The environment of a measuring process: OMP_WAIT_POLICY=PASSIVE unless the caller set a policy.
    PyTorch and velk share the cores there, and PyTorch's OpenMP workers spin after every operation
    by default, on the cores velk's pool is about to use (and, on a busy machine, on each other);
    velk's pool spins only briefly, then yields and sleeps."""
    env = dict(os.environ)
    env.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    return env


def run_child(name, variant, threads, reps):
    """The two numbers `child` prints, measured in a fresh process of the running script."""
    script = sys.modules["__main__"].__file__
    out = subprocess.run([sys.executable, script, "--child", name, variant, str(threads), str(reps)],
                         capture_output=True, text=True, env=child_env())
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        raise SystemExit(f"{name} ({variant}, {threads} threads): the measuring process failed "
                         f"with exit status {out.returncode}")
    a, b = out.stdout.split()
    return float(a), float(b)


def entry(make_case, main):
    """A script's entry point: one measurement in this process under `--child`, else main()."""
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(make_case, sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        main()


def selected(cases):
    """The cases named on the command line, in the scripts' order; all of them when none is named."""
    only = [a for a in sys.argv[1:] if not a.startswith("--")]
    return [c for c in cases if not only or c in only]


def cores_label(threads):
    return "all cores" if threads == 0 else f"{threads} core{'s' if threads > 1 else ''}"


def column(label, tt, tb, widths, mt=None, mb=None):
    """`label: torch T ms (+M MiB), bridge T ms (+M MiB), ratio Rx` from times in seconds; widths are
    those of the time, memory and ratio fields; the memory only where it is given."""
    wt, wm, wr = widths

    def mem(m):
        return "" if m is None else f" (+{m:{wm}.1f} MiB)"

    return f"{label}: torch {tt * 1e3:{wt}.2f} ms{mem(mt)}, bridge {tb * 1e3:{wt}.2f} ms{mem(mb)}, ratio {tt / tb:{wr}.2f}x"


def interleaved_header(reps, statistic="best"):
    return (f"torch {torch.__version__}, {torch.get_num_threads()} intra-op threads by default; time = {statistic} of "
            f"{reps} steps, PyTorch and bridge steps alternating in one process (both see the same machine load); "
            f"peak = resident memory the case adds (own process, median timing); ratio = PyTorch time / bridge time; "
            f"OMP_WAIT_POLICY={child_env()['OMP_WAIT_POLICY']}")


def compare_interleaved(cases, reps, threads=(0, 4, 1), name_width=28, widths=(9, 7, 6), statistic="best"):
    """One line per case: for each thread count the best (statistic="median": the median) of `reps`
    PyTorch and bridge steps run alternately in one process; the first column also carries the
    peak memory each variant adds (its own process, median of 3 steps) and has `widths`, the others
    (8, -, 5)."""
    variant = "both-median" if statistic == "median" else "both"
    for name in selected(cases):
        _, mt = run_child(name, "torch", threads[0], 3)
        _, mb = run_child(name, "bridge", threads[0], 3)
        parts = []
        for n in threads:
            tt, tb = run_child(name, variant, n, reps)
            if parts:
                parts.append(column(cores_label(n), tt, tb, (8, 0, 5)))
            else:
                parts.append(column(cores_label(n), tt, tb, widths, mt, mb))
        print(f"{name:<{name_width}s} " + " | ".join(parts), flush=True)


def compare_medians(cases, reps, threads, name_width, widths, label=cores_label, one_line=True):
    """For each case and thread count the median of `reps` steps of PyTorch and of the bridge, each in
    its own process, and the peak memory each adds: one line per case, or per thread count."""
    for name in selected(cases):
        parts = []
        for n in threads:
            tt, mt = run_child(name, "torch", n, reps)
            tb, mb = run_child(name, "bridge", n, reps)
            part = column(label(n), tt, tb, widths, mt, mb)
            if one_line:
                parts.append(part)
            else:
                print(f"{name:<{name_width}s} {part}", flush=True)
        if parts:
            print(f"{name:<{name_width}s} " + " | ".join(parts), flush=True)
