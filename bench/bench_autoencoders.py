"""One training step (forward + backward through torch.autograd, gradient with respect to the input
only) of the phase-to-rate autoencoder bridge (soft and hard rules) and of the dense autoencoder
bridge, against the same models in plain PyTorch with frozen parameters and x requiring grad
(float64, CPU).

The PyTorch forms are what a competent user writes: nn.functional.linear for every layer, softplus,
softmax over the oscillators, and the hard rule's mask from topk. The objective is
sum(recon * g_recon) + sum(code * g_code) on both sides. Both sides run with the same number of
threads (all cores, four, one); DLPack copies are included in the bridge timings. Prints times,
ratios (PyTorch time / bridge time, above 1 means the bridge is faster) and the peak resident memory
each variant adds.

  python bench/bench_autoencoders.py [--quick] [ptr-soft-8 ptr-soft-128 ptr-hard-8 ptr-hard-128 dense-8 dense-128]
"""
import math
import os
import statistics
import subprocess
import sys
import time

import torch
from torch.nn import functional as F

import velk._velk_core as core

torch.set_default_dtype(torch.float64)


def dl(t):
    return t.detach().contiguous()


class AutoencoderFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        recon, code, c = bridge.forward(dl(x))
        ctx.bctx = c
        return torch.from_dlpack(recon), torch.from_dlpack(code)

    @staticmethod
    def backward(ctx, g_recon, g_code):
        return None, torch.from_dlpack(ctx.bctx.backward(dl(g_recon), dl(g_code)))


def frozen_weights(bridge, shapes, temperature=None):
    """PyTorch-layout weights drawn once, handed to the bridge and kept frozen on the PyTorch side."""
    g = torch.Generator().manual_seed(5)
    w = []
    for n_out, n_in in shapes:
        bound = 1 / math.sqrt(n_in)
        w += [(torch.rand(n_out, n_in, generator=g) * 2 - 1) * bound, (torch.rand(n_out, generator=g) * 2 - 1) * bound]
    if temperature is not None:
        w.append(torch.tensor([temperature]))
    bridge.load_torch_weights(w)
    return w


def torch_ptr(x, w, mode, sparsity):
    phase = F.linear(F.relu(F.linear(x, w[0], w[1])), w[2], w[3])
    amp = F.softplus(F.linear(F.relu(F.linear(x, w[4], w[5])), w[6], w[7]))
    rate = amp * ((torch.cos(phase) + 1) * 0.5)
    if mode == "soft":
        rates = torch.softmax(rate / torch.clamp(w[14], min=1e-6), 1)
    else:
        k = min(rate.shape[1], max(1, int(sparsity * rate.shape[1])))
        idx = torch.topk(rate.detach(), k, 1).indices
        rates = rate * torch.zeros_like(rate).scatter_(1, idx, 1.0)
    return F.linear(F.relu(F.linear(rates, w[8], w[9])), w[10], w[11]), rates


def torch_dense(x, w):
    code = F.relu(F.linear(F.relu(F.linear(x, w[0], w[1])), w[2], w[3]))
    return F.linear(F.relu(F.linear(code, w[4], w[5])), w[6], w[7]), code


def make_case(name):
    parts = name.split("-")
    batch = int(parts[-1])
    n_in, hidden = 784, 256
    gen = torch.Generator().manual_seed(0)
    x = torch.rand(batch, n_in, generator=gen).requires_grad_()
    if parts[0] == "ptr":
        mode, n_osc = parts[1], 64
        bridge = core.PhaseToRateAutoencoderBridge(n_in, n_osc, hidden, 10, 0.1, mode)
        w = frozen_weights(bridge, [(hidden, n_in), (n_osc, hidden), (hidden, n_in), (n_osc, hidden),
                                    (hidden, n_osc), (n_in, hidden), (10, n_osc)], 1.0)
        model = lambda x: torch_ptr(x, w, mode, 0.1)  # noqa: E731
        width = n_osc
    else:
        n_b = 32
        bridge = core.DenseAutoencoderBridge(n_in, n_b, hidden, 10)
        w = frozen_weights(bridge, [(hidden, n_in), (n_b, hidden), (hidden, n_b), (n_in, hidden), (10, n_b)])
        model = lambda x: torch_dense(x, w)  # noqa: E731
        width = n_b
    g_recon = torch.randn(batch, n_in, generator=gen)
    g_code = torch.randn(batch, width, generator=gen)

    def run_torch():
        torch.autograd.grad(model(x), x, (g_recon, g_code))

    def run_bridge():
        torch.autograd.grad(AutoencoderFn.apply(bridge, x), x, (g_recon, g_code))

    return {"torch": run_torch, "bridge": run_bridge}


CASES = ["ptr-soft-8", "ptr-soft-128", "ptr-hard-8", "ptr-hard-128", "dense-8", "dense-128"]


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def measure(step, reps):
    """Median time of `step` and the peak resident memory it added (this process runs one case)."""
    base = rss_kib("VmRSS:")
    step()  # warm-up
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        step()
        times.append(time.perf_counter() - t)
    return statistics.median(times), max(0, rss_kib("VmHWM:") - base) / 1024.0


def interleaved(steps, reps):
    """Best time of each step, the steps run alternately so that both see the same machine load."""
    for step in steps:
        step()  # warm-up
    best = [math.inf] * len(steps)
    for _ in range(reps):
        for k, step in enumerate(steps):
            t = time.perf_counter()
            step()
            best[k] = min(best[k], time.perf_counter() - t)
    return best


def child(name, variant, threads, reps):
    if threads > 0:  # pin to that many cores (both PyTorch's pool and the native worker pool see them)
        cpus = sorted(os.sched_getaffinity(0))[:threads]
        os.sched_setaffinity(0, cpus)
        torch.set_num_threads(threads)
    case = make_case(name)
    if variant == "both":
        print(" ".join(repr(t) for t in interleaved([case["torch"], case["bridge"]], reps)))
        return
    t, peak = measure(case[variant], reps)
    print(f"{t!r} {peak!r}")


def run_child(name, variant, threads, reps):
    # PyTorch runs with its own defaults. On a machine shared with other busy processes its
    # OpenMP workers' spin-waiting can cost seconds per step; OMP_WAIT_POLICY=PASSIVE in the
    # environment avoids that there (and slows PyTorch down on an idle machine).
    out = subprocess.run([sys.executable, __file__, "--child", name, variant, str(threads), str(reps)],
                         capture_output=True, text=True, check=True)
    t, peak = out.stdout.split()
    return float(t), float(peak)


def run_both(name, threads, reps):
    out = subprocess.run([sys.executable, __file__, "--child", name, "both", str(threads), str(reps)],
                         capture_output=True, text=True, check=True)
    t, b = out.stdout.split()
    return float(t), float(b)


def main():
    reps = 10 if "--quick" in sys.argv else 40
    print(f"torch {torch.__version__}, {torch.get_num_threads()} intra-op threads by default; time = best of "
          f"{reps} steps, PyTorch and bridge steps alternating in one process (both see the same machine load); "
          f"peak = resident memory the case adds (own process, median timing); ratio = PyTorch time / bridge time; "
          f"OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', '(default)')}")
    only = [a for a in sys.argv[1:] if not a.startswith("--")]
    for name in [c for c in CASES if not only or c in only]:
        _, mt = run_child(name, "torch", 0, 3)
        _, mb = run_child(name, "bridge", 0, 3)
        tt, tb = run_both(name, 0, reps)
        t4, b4 = run_both(name, 4, reps)
        t1, b1 = run_both(name, 1, reps)
        print(f"{name:<28s} all cores: torch {tt * 1e3:9.2f} ms (+{mt:7.1f} MiB), bridge {tb * 1e3:9.2f} ms "
              f"(+{mb:7.1f} MiB), ratio {tt / tb:6.2f}x | 4 cores: torch {t4 * 1e3:8.2f} ms, bridge "
              f"{b4 * 1e3:8.2f} ms, ratio {t4 / b4:5.2f}x | 1 core: torch {t1 * 1e3:8.2f} ms, "
              f"bridge {b1 * 1e3:8.2f} ms, ratio {t1 / b1:5.2f}x", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        main()
