"""Tensor library (forward + backward) against PyTorch eager on the CPU, float64, at 1 and 4 threads.

Needs the test-only module `_velk_adtest` (configure with -DVELK_BUILD_TESTS=ON); the library's
side is timed in C++ by that module. Cases:
  (a) a chain of 50 element-wise ops on [32, 64] (sin and tanh among them), and (a') the same
      chain with only products and sums, which measures the per-op overhead;
  (b) a resonance-layer-like loop: B = 32, N = 64, D = 256, 10 steps ([B, N, N] broadcasts,
      sin/cos, sums, a matrix product), plus peak memory of one pass in separate processes;
  (c) a [512, 512] x [512, 512] product, forward and both gradients.
Peer: the same computation in PyTorch eager autograd (torch.autograd.grad of the summed result).
Each thread count runs in its own process pinned to the first N allowed CPUs: PyTorch with
torch.set_num_threads(N), the library with its worker pool on those N CPUs (N = 1: on the calling
thread only), OpenMP's and OpenBLAS's workers told to sleep between calls (_cores.quiet_pools_env).
Both sides alternate, round after round; times are medians of the rounds.
Ratios > 1 mean the library is faster.

  PYTHONPATH=build/dev/python python bench/bench_autodiff.py [--quick]
"""
import glob
import importlib.util
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from _cores import quiet_pools_env  # noqa: E402


def find_module():
    # The build tree of the imported package, else the tree pip builds in (never another build,
    # such as an instrumented one, by accident).
    import velk._velk_core as core

    tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(core.__file__))))
    cands = glob.glob(os.path.join(tree, "testhooks", "_velk_adtest*.so"))
    cands += sorted(glob.glob(os.path.join(HERE, "..", "build", "cp3*", "testhooks", "_velk_adtest*.so")), key=os.path.getmtime, reverse=True)
    return cands[0] if cands else None


def load(path):
    spec = importlib.util.spec_from_file_location("_velk_adtest", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def det_values(n, scale):
    return scale * np.sin(0.37 * np.arange(n) + 0.1)


def torch_cases(torch):
    def chain(cheap):
        x = torch.tensor(det_values(32 * 64, 0.5).reshape(32, 64), requires_grad=True)
        c = torch.tensor(det_values(64, 0.3).reshape(1, 64))

        def run():
            y = x
            for _ in range(10):
                y = y * 1.01 if cheap else torch.sin(y)
                y = y * 0.9
                y = y + c
                y = y - 0.5 if cheap else torch.tanh(y)
                y = y * x
            return torch.autograd.grad(y.sum(), [x])
        return run

    def resonance(B=32, N=64, D=256, steps=10):
        x = torch.tensor(det_values(B * D, 1.0).reshape(B, D))
        proj = torch.tensor(det_values(D * N, 0.05).reshape(D, N), requires_grad=True)
        coupling = torch.tensor(det_values(N * N, 0.1).reshape(N, N), requires_grad=True)
        modulation = torch.tensor(det_values(N * N, 0.01).reshape(N, N), requires_grad=True)
        decay = torch.full((N,), 0.1, dtype=torch.float64, requires_grad=True)
        base = torch.tensor(det_values(N, 1.0), requires_grad=True)
        tau, dt = 6.283185307179586, 0.01
        norm = 1.0 / np.sqrt(N)

        def run():
            mask = torch.ones(N, N, dtype=torch.float64) - torch.eye(N, dtype=torch.float64)
            drive = x @ proj
            phase = torch.fmod(torch.fmod(drive, tau) + tau, tau)
            amp = torch.clamp(drive.abs(), min=1e-6)
            freq = base.unsqueeze(0).repeat(B, 1)
            for _ in range(steps):
                K = (coupling * mask) * norm
                d = phase.unsqueeze(1) - phase.unsqueeze(2)
                S, C = torch.sin(d), torch.cos(d)
                a = amp.unsqueeze(1)
                sc = ((K * S) * a).sum(2)
                cc = ((K * C) * a).sum(2)
                mc = ((modulation * S) * a).sum(2)
                nphase = phase + (freq + sc) * dt
                nphase = torch.fmod(torch.fmod(nphase, tau) + tau, tau)
                namp = torch.clamp(amp + ((-decay.unsqueeze(0)) * amp + cc) * dt, 1e-6, 10.0)
                freq = freq + mc * (dt * 0.01)
                phase, amp = nphase, namp
            return torch.autograd.grad(amp.sum(), [proj, coupling, modulation, decay, base], allow_unused=True)
        return run

    def product(n=512):
        a = torch.tensor(det_values(n * n, 1.0).reshape(n, n), requires_grad=True)
        b = torch.tensor(det_values(n * n, 0.5).reshape(n, n), requires_grad=True)
        return lambda: torch.autograd.grad((a @ b).sum(), [a, b])

    return chain(False), resonance(), product(), chain(True)


def time_py(fn, reps):
    fn()
    t0 = time.perf_counter()
    for _ in range(reps):
        fn()
    return (time.perf_counter() - t0) / reps


# High-water mark of this process's memory (VmHWM belongs to the address space, so unlike
# ru_maxrss it does not carry over the parent's peak into a child).
HWM = """
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
"""

PEAK_OURS = HWM + """
import importlib.util, sys
spec = importlib.util.spec_from_file_location("_velk_adtest", sys.argv[1])
ad = importlib.util.module_from_spec(spec); spec.loader.exec_module(ad)
base = hwm()
ad.resonance_once(32, 64, 256, 10)
print(hwm() - base)
"""

PEAK_TORCH = HWM + """
import sys, torch
sys.path.insert(0, sys.argv[1])
from bench_autodiff import torch_cases
torch.set_num_threads(1)
_, run, _, _ = torch_cases(torch)
base = hwm()
run()
print(hwm() - base)
"""


NAMES = {"a": "(a) 50 element-wise ops [32,64]", "a2": "(a') 50 cheap ops [32,64] (overhead)",
         "b": "(b) resonance loop B32 N64 D256 x10", "c": "(c) matmul [512,512]x[512,512]"}
KEYS = ("a", "a2", "b", "c")


def child(threads, quick):
    """Prints one line per case: library and PyTorch medians (seconds) at `threads` threads."""
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, set(allowed[:threads]))
    import torch

    torch.set_default_dtype(torch.float64)
    torch.set_num_threads(threads)
    ad = load(find_module())
    ad.set_parallel(threads > 1)
    chain, res, prod, cheap = torch_cases(torch)
    reps = {"a": 50 if quick else 200, "a2": 50 if quick else 200, "b": 1 if quick else 3, "c": 3 if quick else 10}
    rounds = 3 if quick else 9
    ours_fns = {
        "a": lambda: ad.bench_chain(reps["a"], False),
        "a2": lambda: ad.bench_chain(reps["a2"], True),
        "b": lambda: ad.bench_resonance(reps["b"], 32, 64, 256, 10),
        "c": lambda: ad.bench_matmul(reps["c"], 512),
    }
    torch_fns = {"a": chain, "a2": cheap, "b": res, "c": prod}
    for k in KEYS:
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(ours_fns[k]())
            theirs.append(time_py(torch_fns[k], reps[k]))
        print(k, statistics.median(ours), statistics.median(theirs), flush=True)


def main():
    quick = "--quick" in sys.argv
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), quick)
        return
    path = find_module()
    if path is None:
        print("bench_autodiff: _velk_adtest not built (configure with -DVELK_BUILD_TESTS=ON)")
        return
    import torch

    results = {}
    for threads in (1, 4):
        out = subprocess.run([sys.executable, __file__, "--child", str(threads)] + (["--quick"] if quick else []),
                             capture_output=True, text=True, check=True, env=quiet_pools_env()).stdout
        for line in out.split("\n"):
            if line.strip():
                k, o, t = line.split()
                results[(k, threads)] = (float(o), float(t))
    print(f"torch {torch.__version__} (OMP_WAIT_POLICY={quiet_pools_env()['OMP_WAIT_POLICY']}); peer: PyTorch "
          f"eager autograd; times in ms per forward+backward, medians of alternating rounds; ratio = torch time / "
          f"library time")
    print(f"{'case':40s} {'lib 1thr':>9s} {'torch 1thr':>10s} {'ratio':>6s} | {'lib 4thr':>9s} {'torch 4thr':>10s} {'ratio':>6s}")
    for k in KEYS:
        o1, t1 = (v * 1e3 for v in results[(k, 1)])
        o4, t4 = (v * 1e3 for v in results[(k, 4)])
        print(f"{NAMES[k]:40s} {o1:9.3f} {t1:10.3f} {t1 / o1:6.2f} | {o4:9.3f} {t4:10.3f} {t4 / o4:6.2f}")
    # Peak memory of one pass of (b), each in its own process (growth of the high-water mark over the pass).
    try:
        ours_kib = int(subprocess.check_output([sys.executable, "-c", PEAK_OURS, path], text=True).strip())
        torch_kib = int(subprocess.check_output([sys.executable, "-c", PEAK_TORCH, HERE], text=True).strip())
        print(f"(b) peak memory of one pass: library {ours_kib / 1024:.1f} MiB, torch {torch_kib / 1024:.1f} MiB, "
              f"ratio {torch_kib / max(ours_kib, 1):.2f}")
    except (subprocess.CalledProcessError, ValueError) as e:
        print(f"(b) peak memory: not measured ({e})")


if __name__ == "__main__":
    main()
