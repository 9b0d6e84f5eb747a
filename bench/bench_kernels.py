"""The ten float32 compatibility kernels against the same computations in PyTorch.

Peer: PyTorch float32 on the same NumPy inputs (torch.from_numpy, no copy), vectorised, pair sums through the angle-difference identity (O(n) all-pairs, two products per band), results returned as the same Python lists (.tolist()).

Both sides run alternately in one process per thread count, pinned to that many cores with
torch.set_num_threads equal (the kernels themselves run on the calling thread); each figure is the
median of the rounds, and a round times enough calls to last a few milliseconds. The results are
compared before timing. Prints peer time, velk time and peer / velk (above 1: velk is faster) at 1
and 4 cores. `python bench_kernels.py [--quick] [NAME ...] [--sizes 1024,16384]`."""
import math
import os
import subprocess
import sys

import numpy as np

import _harness
from _cores import interleave

F = np.float32
TWO_PI = 2 * math.pi
PEER = ("PyTorch float32 on the same NumPy inputs (torch.from_numpy), vectorised, pair sums through the "
        "angle-difference identity (O(n) all-pairs, two products per band), results as the same Python lists")


# ------------------------------------------------------------------ the PyTorch forms

def peer_ops(torch):
    def wrap(x):
        return torch.remainder(x, TWO_PI)

    def relu(x):
        return torch.clamp(x, min=0)

    def mean_field(th, a, om, k=1.2, decay=0.1, gamma=0.2):
        n = th.shape[0]
        c, s = torch.cos(th), torch.sin(th)
        cn, sn = (a * c).sum() / n, (a * s).sum() / n
        l = c * sn - s * cn
        return om + k * l, k * (c * cn + s * sn) - decay * a, (k * gamma * l) / n

    def all_pairs(th, a, om, k=1.2, decay=0.1, gamma=0.2):
        # S_i = sum_j sin(t_j - t_i) = cos t_i sum sin t_j - sin t_i sum cos t_j, C_i likewise
        n = th.shape[0]
        c, s = torch.cos(th), torch.sin(th)
        ps, pc = s.sum(), c.sum()
        S, C = (c * ps - s * pc) / n, (c * pc + s * ps) / n
        return k * S + om, k * C - decay * a, gamma * S / n

    def rk4(x, deriv, h):
        def st(kk, g):
            return wrap(x[0] + g * kk[0]), relu(x[1] + g * kk[1]), x[2] + g * kk[2]

        k1 = deriv(*x)
        k2 = deriv(*st(k1, h / 2))
        k3 = deriv(*st(k2, h / 2))
        k4 = deriv(*st(k3, h))
        out = [x[v] + h / 6 * (k1[v] + 2 * k2[v] + 2 * k3[v] + k4[v]) for v in range(3)]
        return wrap(out[0]), relu(out[1]), out[2]

    def fused_sub_step(th, a, om, band, counts):
        n = th.shape[0]
        h = (0.01 / counts)[band]
        for it in range(int(counts.max())):
            c, s = torch.cos(th), torch.sin(th)
            cn, sn = (a * c).sum() / n, (a * s).sum() / n

            def deriv(p, q, r, cs=None):
                cc, ss = cs if cs is not None else (torch.cos(p), torch.sin(p))
                l = sn * cc - cn * ss
                return 1.2 * l + r, 1.2 * (cn * cc + sn * ss) - 0.1 * q, 1.2 * 0.2 * l / n

            def st(kk, g):
                return wrap(th + g * kk[0]), relu(a + g * kk[1]), om + g * kk[2]

            k1 = deriv(th, a, om, (c, s))
            k2 = deriv(*st(k1, h / 2))
            k3 = deriv(*st(k2, h / 2))
            k4 = deriv(*st(k3, h))
            new = [x + h / 6 * (p + 2 * q + 2 * r + t) for x, p, q, r, t in zip((th, a, om), k1, k2, k3, k4)]
            active = it < counts[band]
            th = torch.where(active, wrap(new[0]), th)
            a = torch.where(active, relu(new[1]), a)
            om = torch.where(active, new[2], om)
        return th, a, om

    def discrete(th, a, freqs, ws, full=None):
        sizes, outs_th, outs_a, o = (4, 8, 32), [], [], 0
        for nb, f, w in zip(sizes, freqs, ws):
            tb, ab = th[:, o:o + nb], a[:, o:o + nb]
            s, c = torch.sin(tb), torch.cos(tb)
            coup = c * (s @ w.T) - s * (c @ w.T)  # sum_j W_ij sin(t_j - t_i), two products per band
            outs_th.append(wrap(tb + 0.01 * (TWO_PI * f) + 0.01 * coup))
            outs_a.append(torch.clamp(ab + 0.01 * ab * (1.0 - ab * ab), 1e-6, 10.0))
            o += nb
        new_th = torch.cat(outs_th, 1)
        if full is None:
            return new_th, torch.cat(outs_a, 1)

        def gated(slow, w, b, a_fast):
            g = torch.sigmoid(torch.nn.functional.linear(torch.cat([torch.cos(slow), torch.sin(slow)], 1), w, b)) * a_fast
            return torch.clamp(g + 0.01 * g * (1.0 - g * g), 1e-6, 10.0)

        theta = gated(new_th[:, :4], full[0], full[1], a[:, 4:12])
        gamma = gated(new_th[:, 4:12], full[2], full[3], a[:, 12:])
        return new_th, torch.cat([outs_a[0], theta, gamma], 1)

    return dict(wrap=wrap, mean_field=mean_field, all_pairs=all_pairs, rk4=rk4, fused_sub_step=fused_sub_step,
                discrete=discrete)


# ------------------------------------------------------------------ cases

KERNELS = ["mean_field_rk4_step", "sparse_knn_coupling", "pac_modulation", "hierarchical_order_param",
           "multi_rate_rk4_step(mean_field, 4)", "multi_rate_rk4_step(all_pairs, 1)", "multi_rate_derivatives",
           "fused_sub_step_rk4", "cross_band_coupling", "fused_discrete_step", "fused_discrete_step_full"]


def make_case(name, n, core, torch):
    """(velk call, peer call, tolerance); both take no arguments and return lists (or tuples of lists)."""
    P = peer_ops(torch)
    rng = np.random.default_rng(0)
    th = rng.uniform(0, TWO_PI, n).astype(F)
    a = rng.uniform(0.5, 1.5, n).astype(F)
    om = rng.uniform(-3, 3, n).astype(F)
    band = (np.arange(n) % 3).astype(np.int64)
    T = torch.from_numpy
    tt = (T(th), T(a), T(om))
    lists = lambda xs: tuple(x.tolist() for x in xs)  # noqa: E731
    if name == "mean_field_rk4_step":
        return (lambda: core.pytorch_mean_field_rk4_step(th, a, om, 1.2, 0.1, 0.2, 0.01),
                lambda: lists(P["rk4"](tt, P["mean_field"], 0.01)), 1e-4)
    if name == "sparse_knn_coupling":
        idx = rng.integers(0, n, (n, 8))
        flat, ti = idx.ravel(), torch.from_numpy(idx)

        def peer():
            t, amp, w = tt
            s, c = torch.sin(t), torch.cos(t)
            sj, cj, aj = s[ti], c[ti], amp[ti]
            ci, si = c[:, None], s[:, None]
            coup = 1.2 / 8 * (aj * (ci * sj - si * cj)).sum(1)
            am = 1.2 / 8 * (aj * (ci * cj + si * sj)).sum(1)
            return lists((coup + w, am - 0.1 * amp, 0.2 * coup / 8))

        return lambda: core.pytorch_sparse_knn_coupling(th, a, om, flat, 1.2, 0.1, 0.2), peer, 1e-4
    if name == "pac_modulation":
        slow = th[: max(1, n // 8)]
        ts = T(slow)
        return (lambda: core.pytorch_pac_modulation(slow, a, 0.3),
                lambda: torch.clamp((0.3 * torch.cos(ts.double().mean().float()) + 1) * tt[1], 1e-6, 10.0).tolist(), 1e-5)
    if name == "hierarchical_order_param":
        sizes = [n // 4, n // 4, n - n // 2]
        t64 = T(th).double()

        def peer():
            z = torch.stack([torch.cos(t64), torch.sin(t64)])
            return [float(torch.linalg.vector_norm(p.mean(1))) for p in torch.split(z, sizes, 1)]

        return lambda: core.pytorch_hierarchical_order_param(th, sizes), peer, 1e-6
    if name.startswith("multi_rate_rk4_step"):
        mf = "mean_field" in name
        steps = 4 if mf else 1

        def peer():
            x = tt
            for _ in range(steps):
                x = P["rk4"](x, P["mean_field"] if mf else P["all_pairs"], 0.01 / steps)
            return lists(x)

        return lambda: core.pytorch_multi_rate_rk4_step(th, a, om, 1.2, 0.1, 0.2, 0.01, steps, mf), peer, 1e-4
    if name == "multi_rate_derivatives":
        bf = torch.tensor([2.0, 6.0, 40.0])
        tb = torch.from_numpy(band)
        return (lambda: core.pytorch_multi_rate_derivatives(th, a, om, band, 1.2, 0.1, 0.2),
                lambda: lists(P["mean_field"](tt[0], tt[1], bf[tb])), 1e-4)
    if name == "fused_sub_step_rk4":
        counts = torch.tensor([1.0, 3.0, 20.0])
        tb = torch.from_numpy(band)
        return (lambda: core.pytorch_fused_sub_step_rk4(th, a, om, band, 1.2, 0.1, 0.2, 0.01),
                lambda: lists(P["fused_sub_step"](*tt, tb, counts)), 1e-4)
    if name == "cross_band_coupling":
        m = max(1, n // 8)
        parent = rng.integers(0, m, n)
        slow, tp = th[:m], torch.from_numpy(parent)
        ts = T(slow)
        return (lambda: core.pytorch_cross_band_coupling(slow, om, a, parent),
                lambda: lists((torch.clamp(tt[1] * (0.3 * torch.cos(ts[tp] - tt[2]) + 1), 1e-6, 10.0), tt[2])), 1e-5)
    if name.startswith("fused_discrete_step"):
        batch = max(1, n // 44)
        full = name.endswith("full")
        ph = rng.uniform(0, TWO_PI, batch * 44).astype(F)
        am = rng.uniform(0.5, 1.5, batch * 44).astype(F)
        fr = [rng.uniform(1, 40, s).astype(F) for s in (4, 8, 32)]
        ws = [rng.normal(0, 0.3, (s, s)).astype(F) for s in (4, 8, 32)]
        pac = [rng.normal(0, 1, (8, 8)).astype(F), rng.normal(0, 1, 8).astype(F),
               rng.normal(0, 1, (32, 16)).astype(F), rng.normal(0, 1, 32).astype(F)]
        flat_w = [w.ravel() for w in ws]
        flat_p = [p.ravel() for p in pac]
        t_ph, t_am = T(ph).reshape(batch, 44), T(am).reshape(batch, 44)
        t_fr, t_ws, t_pac = [T(f) for f in fr], [T(w) for w in ws], [T(p) for p in pac]

        def velk():
            if full:
                return core.pytorch_fused_discrete_step_full(ph, am, *fr, *flat_w, *flat_p, 1.0, 1.0, 1.0)
            return core.pytorch_fused_discrete_step(ph, am, *fr, *flat_w, 1.0, 1.0, 1.0, 4, 8, 32)

        def peer():
            return lists(x.reshape(-1) for x in P["discrete"](t_ph, t_am, t_fr, t_ws, t_pac if full else None))

        return velk, peer, 1e-4
    raise KeyError(name)


def flat(out):
    if isinstance(out, tuple):
        return [x for part in out for x in part]
    return list(out)


def agree(a, b, tol):
    x, y = np.asarray(flat(a), np.float64), np.asarray(flat(b), np.float64)
    if x.shape != y.shape:
        return False
    d = np.abs(x - y)
    d = np.minimum(d, np.abs(d - TWO_PI))  # phases near 0 and 2*pi
    return bool(np.all(d <= tol * np.maximum(1.0, np.abs(y))))


def child(name, n, threads, rounds):
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, set(allowed[:threads]))
    import torch

    import velk._velk_core as core

    torch.set_num_threads(threads)
    velk, peer, tol = make_case(name, n, core, torch)
    if not agree(velk(), peer(), tol):
        print("nan nan mismatch")
        return
    (tv, tp), _ = interleave([velk, peer], rounds, round_time=0.01)  # about 10 ms of calls per round
    print(f"{tp!r} {tv!r} ok")


def main():
    quick = "--quick" in sys.argv
    sizes = (1024, 16384)
    if "--sizes" in sys.argv:
        sizes = tuple(int(s) for s in sys.argv[sys.argv.index("--sizes") + 1].split(","))
    only = [x for x in sys.argv[1:] if not x.startswith("--") and not x.replace(",", "").isdigit()]
    rounds = 7 if quick else 15
    env = _harness.child_env()
    print(f"peer: {PEER}")
    print(f"median of {rounds} alternating rounds; ratio = peer / velk; OMP_WAIT_POLICY={env['OMP_WAIT_POLICY']}")
    for name in KERNELS:
        if only and name not in only:
            continue
        for n in sizes:
            parts = []
            for threads in (1, 4):
                out = subprocess.run([sys.executable, __file__, "--child", name, str(n), str(threads), str(rounds)],
                                     capture_output=True, text=True, env=env)
                if out.returncode != 0:
                    parts.append(f"{threads} core(s): failed: {out.stderr.strip().splitlines()[-1:]}")
                    continue
                tp, tv, status = out.stdout.split()
                if status != "ok":
                    parts.append(f"{threads} core(s): results differ")
                    continue
                tp, tv = float(tp), float(tv)
                parts.append(f"{threads} core{'s' if threads > 1 else ''}: peer {tp * 1e3:8.3f} ms, velk {tv * 1e3:8.3f} ms,"
                             f" ratio {tp / tv:6.2f}")
            print(f"{name:36s} n={n:<6d} " + " | ".join(parts), flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    else:
        main()
