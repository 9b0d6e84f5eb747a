"""One training step (forward + backward through torch.autograd, gradient with respect to the input
only) of the full stacked model bridge and of the dentate-gyrus layer bridge, against the same
computations in plain PyTorch with frozen parameters (float64, CPU).

The PyTorch forms are the ones a competent user writes: the resonance layer's pair sums through the
angle-difference identity (two matrix products per step), torch's own layer normalisation, and the
dentate-gyrus gate with its decay factor taken as the one number it is for every element,
exp((cos(2 pi delay_fraction) - 1) / tau). Both sides run with the same number of threads (all cores,
four, one); DLPack copies are included in the bridge timings. Prints times, ratios (PyTorch time /
bridge time, above 1 means the bridge is faster) and the peak resident memory each variant adds.

  python bench/bench_full_model.py [--quick] [full-64 full-256 dg-256]
"""
import math
import os
import statistics
import subprocess
import sys
import time

import torch

import velk._velk_core as core

torch.set_default_dtype(torch.float64)
TWO_PI = 6.283185307179586


def dl(t):
    return t.detach().contiguous()


class ModelFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        out, c = bridge.forward(dl(x))
        ctx.bctx = c
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, g):
        return None, torch.from_dlpack(ctx.bctx.backward(dl(g)))


class PairFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, phase, amp):
        out, c = bridge.forward(dl(phase), dl(amp))
        ctx.bctx = c
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, g):
        a, b = ctx.bctx.backward(dl(g))
        return None, torch.from_dlpack(a), torch.from_dlpack(b)


def wrap(x):
    return torch.remainder(x, TWO_PI)


def torch_resonance(x, coupling, decay, weight, modulation, base_frequency, n_steps, dt=0.01, mu=0.01):
    n = coupling.shape[0]
    drive = x @ weight.t()
    phase = wrap(drive)
    amp = torch.clamp(drive.abs(), min=1e-6)
    freq = base_frequency.unsqueeze(0).expand(x.shape[0], n)
    k = coupling * (1 - torch.eye(n)) * (1.0 / math.sqrt(n))
    w = torch.cat([k.t(), modulation.t()], dim=1)  # [N, 2N]: one product serves the three sums
    for _ in range(n_steps):
        sn, cs = torch.sin(phase), torch.cos(phase)
        pu = (amp * sn) @ w  # sum_j w[i, j] a_j sin t_j for the coupling, then the modulation
        pv = (amp * cs) @ w
        uk, um = pu[:, :n], pu[:, n:]
        vk, vm = pv[:, :n], pv[:, n:]
        s = cs * uk - sn * vk  # sum_j k_ij a_j sin(t_j - t_i)
        c = cs * vk + sn * uk  # sum_j k_ij a_j cos(t_j - t_i)
        m = cs * um - sn * vm
        phase, amp, freq = (
            wrap(phase + dt * (freq + s)),
            torch.clamp(amp + dt * ((-decay) * amp + c), 1e-6, 10.0),
            freq + (dt * mu) * m,
        )
    return amp



def model_weights(bridge, n_layers, n, d, n_concepts):
    """Weights in PyTorch layout, drawn like the bridge's and handed to it, frozen."""
    g = torch.Generator().manual_seed(5)
    w = []
    for j in range(n_layers):
        width = d if j == 0 else n
        w += [torch.randn(n, n, generator=g) * 0.3, torch.full((n,), 0.1), torch.randn(n, width, generator=g) * 0.1,
              torch.randn(n, n, generator=g) * 0.03, torch.linspace(0.1, 10.0, n)]
    for _ in range(n_layers):
        w += [torch.ones(n), torch.zeros(n)]
    w += [torch.randn(n_concepts, n, generator=g) * 0.2, torch.zeros(n_concepts)]
    bridge.load_torch_weights(w)
    return w


def torch_model(x, w, n_layers, n_steps):
    n = w[0].shape[0]
    h = x
    for j in range(n_layers):
        h = torch_resonance(h, *w[5 * j : 5 * j + 5], n_steps)
        h = torch.nn.functional.layer_norm(h, (n,), w[5 * n_layers + 2 * j], w[5 * n_layers + 2 * j + 1], 1e-5)
    z = torch.clamp(h @ w[7 * n_layers].t() + w[7 * n_layers + 1], -50.0, 50.0)
    return torch.log_softmax(z, 1)


def full_case(n, batch=32, d=256, n_layers=4, n_steps=10, n_concepts=10):
    bridge = core.DERIroModelBridge(n, d, n_concepts, n_layers, n_steps)
    w = model_weights(bridge, n_layers, n, d, n_concepts)
    x = torch.randn(batch, d, generator=torch.Generator().manual_seed(0)).requires_grad_()
    g = torch.randn(batch, n_concepts, generator=torch.Generator().manual_seed(1))

    def run_torch():
        torch.autograd.grad(torch_model(x, w, n_layers, n_steps), x, g)

    def run_bridge():
        torch.autograd.grad(ModelFn.apply(bridge, x), x, g)

    return {"torch": run_torch, "bridge": run_bridge}


def torch_dg(phase, amp, steps=5, k=8, tau=0.05, fraction=0.1, alpha=0.95):
    factor = math.exp((math.cos(TWO_PI * fraction) - 1) / tau)

    def gate(p):
        return amp * ((torch.cos(p) + 1) * (0.5 * factor))

    ema = gate(phase)
    for _ in range(steps - 1):
        phase = torch.remainder(phase + 0.6283185307179586, TWO_PI)
        ema = ema * alpha + gate(phase) * (1 - alpha)
    soft = ema * torch.softmax(ema, dim=-1)
    idx = torch.topk(ema.detach(), k, dim=-1).indices
    mask = torch.zeros_like(ema).scatter_(-1, idx, 1.0)
    return ema * mask + (soft - soft.detach())


def dg_case(n, batch=64, steps=5):
    bridge = core.DGLayerBridge(n, top_k=8, n_integration_steps=steps)
    gen = torch.Generator().manual_seed(2)
    phase = (torch.rand(batch, n, generator=gen) * TWO_PI).requires_grad_()
    amp = torch.rand(batch, n, generator=gen).requires_grad_()
    g = torch.randn(batch, n, generator=gen)

    def run_torch():
        torch.autograd.grad(torch_dg(phase, amp, steps), [phase, amp], g)

    def run_bridge():
        torch.autograd.grad(PairFn.apply(bridge, phase, amp), [phase, amp], g)

    return {"torch": run_torch, "bridge": run_bridge}


def make_case(name):
    kind, n = name.split("-")
    return full_case(int(n)) if kind == "full" else dg_case(int(n))


CASES = ["full-64", "full-256", "dg-256"]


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
    reps = 5 if "--quick" in sys.argv else 15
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
