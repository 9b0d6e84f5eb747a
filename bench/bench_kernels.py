"""The float32 compatibility kernels against the PyTorch and NumPy float32 code they reproduce.

For every kernel and n in (64, 1024, 16384) this prints
  velk(list)   the kernel called with Python lists (conversion in and out included)
  velk(np)     the kernel called with float32 NumPy arrays (cheaper input conversion)
  torch        the PyTorch float32 computation on ready tensors
  torch+conv   the same including torch.tensor(list) in and .tolist() out
  numpy        the NumPy float32 computation on ready arrays
  numpy+conv   the same including np.asarray(list) in and .tolist() out
and the ratios torch+conv / velk(list) and torch / velk(np) (above 1: velk is faster).

PyTorch runs on one thread (the kernels are single-threaded by design). The discrete band
steps use the default band sizes 4, 8, 32 and batch = n // 44 rows; the all-pairs multi-rate
step is the one O(n^2) kernel over the whole population.
"""
import math
import sys
import time

import numpy as np
import torch

import velk._velk_core as core

torch.set_num_threads(1)
F = np.float32
TWO_PI = 2 * math.pi


def timeit(fn, budget=0.5, max_runs=50):
    fn()  # warm-up
    best, spent, runs = float("inf"), 0.0, 0
    while runs < max_runs and (runs < 3 or spent < budget):
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        best, spent, runs = min(best, dt), spent + dt, runs + 1
        if dt > 2.0:
            break
    return best


# ------------------------------------------------------------------ peers (generic over xp)

class Ops:
    def __init__(self, xp):
        self.xp = xp
        self.torch = xp is torch

    def wrap(self, x):
        return torch.remainder(x, TWO_PI) if self.torch else np.mod(x, F(TWO_PI))

    def relu(self, x):
        return torch.clamp(x, min=0) if self.torch else np.maximum(x, F(0))

    def clip(self, x, lo, hi):
        return torch.clamp(x, lo, hi) if self.torch else np.clip(x, F(lo), F(hi))

    def mean_field(self, th, a, om, k, decay, gamma):
        xp = self.xp
        n = th.shape[0]
        c, s = xp.cos(th), xp.sin(th)
        cn, sn = (a * c).sum() / n, (a * s).sum() / n
        l = c * sn - s * cn
        return om + k * l, k * (c * cn + s * sn) - decay * a, (k * gamma * l) / n

    def all_pairs(self, th, a, om, k, decay, gamma, chunk=2048):
        xp = self.xp
        n = th.shape[0]
        S = xp.zeros_like(th)
        C = xp.zeros_like(th)
        for lo in range(0, n, chunk):
            d = th[None, :] - th[lo:lo + chunk, None]
            S[lo:lo + chunk] = xp.sin(d).sum(1)
            C[lo:lo + chunk] = xp.cos(d).sum(1)
        S, C = S / n, C / n
        return k * S + om, k * C - decay * a, gamma * S / n

    def rk4(self, x, deriv, h):
        def st(kk, g):
            return self.wrap(x[0] + g * kk[0]), self.relu(x[1] + g * kk[1]), x[2] + g * kk[2]

        k1 = deriv(*x)
        k2 = deriv(*st(k1, h / 2))
        k3 = deriv(*st(k2, h / 2))
        k4 = deriv(*st(k3, h))
        out = [x[v] + h / 6 * (k1[v] + 2 * k2[v] + 2 * k3[v] + k4[v]) for v in range(3)]
        return self.wrap(out[0]), self.relu(out[1]), out[2]

    # the ten kernels ------------------------------------------------------------------------

    def mean_field_rk4_step(self, th, a, om):
        return self.rk4((th, a, om), lambda p, q, r: self.mean_field(p, q, r, 1.2, 0.1, 0.2), 0.01)

    def sparse_knn(self, th, a, om, idx):
        kk = idx.shape[1]
        d = th[idx] - th[:, None]
        coup = 1.2 / kk * (a[idx] * self.xp.sin(d)).sum(1)
        amp = 1.2 / kk * (a[idx] * self.xp.cos(d)).sum(1)
        return coup + om, amp - 0.1 * a, 0.2 * coup / kk

    def pac(self, slow, fast):
        return self.clip((0.3 * self.xp.cos(slow.mean()) + 1) * fast, 1e-6, 10.0)

    def hierarchical(self, th, sizes):
        out, o = [], 0
        for s in sizes:
            b = th[o:o + s]
            out.append(self.xp.sqrt(self.xp.cos(b).mean() ** 2 + self.xp.sin(b).mean() ** 2))
            o += s
        return out

    def multi_rate_step(self, th, a, om, sub_steps, mean_field):
        deriv = self.mean_field if mean_field else self.all_pairs
        x = (th, a, om)
        for _ in range(sub_steps):
            x = self.rk4(x, lambda p, q, r: deriv(p, q, r, 1.2, 0.1, 0.2), 0.01 / sub_steps)
        return x

    def multi_rate_derivs(self, th, a, band, band_freq):
        return self.mean_field(th, a, band_freq[band], 1.2, 0.1, 0.2)

    def fused_sub_step(self, th, a, om, band, counts):
        xp = self.xp
        n = th.shape[0]
        h = (0.01 / counts)[band]
        for it in range(int(counts.max())):
            c, s = xp.cos(th), xp.sin(th)
            cn, sn = (a * c).sum() / n, (a * s).sum() / n

            def deriv(p, q, r):
                cc, ss = xp.cos(p), xp.sin(p)
                l = sn * cc - cn * ss
                return 1.2 * l + r, 1.2 * (cn * cc + sn * ss) - 0.1 * q, 1.2 * 0.2 * l / n

            new = self.rk4((th, a, om), deriv, h)
            active = it < counts[band]
            th, a, om = (xp.where(active, new[v], old) for v, old in enumerate((th, a, om)))
        return th, a, om

    def cross_band(self, slow, fp, fa, parent):
        return self.clip(fa * (0.3 * self.xp.cos(slow[parent] - fp) + 1), 1e-6, 10.0), fp

    def discrete(self, th, a, freqs, ws, full=None):
        xp = self.xp
        sizes, outs_th, outs_a, o = (4, 8, 32), [], [], 0
        for nb, f, w in zip(sizes, freqs, ws):
            tb, ab = th[:, o:o + nb], a[:, o:o + nb]
            coup = (w * xp.sin(tb[:, None, :] - tb[:, :, None])).sum(-1)
            outs_th.append(self.wrap(tb + 0.01 * (TWO_PI * f) + 0.01 * coup))
            outs_a.append(self.clip(ab + 0.01 * ab * (1.0 - ab * ab), 1e-6, 10.0))
            o += nb
        cat = (lambda xs: torch.cat(xs, 1)) if self.torch else (lambda xs: np.concatenate(xs, 1))
        new_th = cat(outs_th)
        if full is None:
            return new_th, cat(outs_a)
        sig = torch.sigmoid if self.torch else (lambda x: 1 / (1 + np.exp(-x)))

        def gated(slow, w, b, a_fast):
            x = cat([xp.cos(slow), xp.sin(slow)]) @ w.T + b
            g = sig(x) * a_fast
            return self.clip(g + 0.01 * g * (1.0 - g * g), 1e-6, 10.0)

        theta = gated(new_th[:, :4], full[0], full[1], a[:, 4:12])
        gamma = gated(new_th[:, 4:12], full[2], full[3], a[:, 12:])
        return new_th, cat([outs_a[0], theta, gamma])


# ------------------------------------------------------------------ cases

def make_case(name, n, rng):
    th = rng.uniform(0, TWO_PI, n).astype(F)
    a = rng.uniform(0.5, 1.5, n).astype(F)
    om = rng.uniform(-3, 3, n).astype(F)
    band = (np.arange(n) % 3).astype(np.int64)
    if name == "mean_field_rk4_step":
        return dict(velk=lambda L: core.pytorch_mean_field_rk4_step(*L, 1.2, 0.1, 0.2, 0.01),
                    arrays=[th, a, om], peer=lambda o, X: o.mean_field_rk4_step(*X))
    if name == "sparse_knn_coupling":
        idx = rng.integers(0, n, (n, 8))
        return dict(velk=lambda L: core.pytorch_sparse_knn_coupling(*L[:3], L[3], 1.2, 0.1, 0.2),
                    arrays=[th, a, om, idx.ravel()],
                    peer=lambda o, X: o.sparse_knn(*X[:3], X[3].reshape(n, 8)))
    if name == "pac_modulation":
        slow = th[: max(1, n // 8)]
        return dict(velk=lambda L: core.pytorch_pac_modulation(*L, 0.3), arrays=[slow, a],
                    peer=lambda o, X: o.pac(*X))
    if name == "hierarchical_order_param":
        sizes = [n // 4, n // 4, n - n // 2]
        return dict(velk=lambda L: core.pytorch_hierarchical_order_param(L[0], sizes), arrays=[th],
                    peer=lambda o, X: o.hierarchical(X[0], sizes))
    if name == "multi_rate_rk4_step(mean_field, 4)":
        return dict(velk=lambda L: core.pytorch_multi_rate_rk4_step(*L, 1.2, 0.1, 0.2, 0.01, 4, True),
                    arrays=[th, a, om], peer=lambda o, X: o.multi_rate_step(*X, 4, True))
    if name == "multi_rate_rk4_step(all_pairs, 1)":
        return dict(velk=lambda L: core.pytorch_multi_rate_rk4_step(*L, 1.2, 0.1, 0.2, 0.01, 1, False),
                    arrays=[th, a, om], peer=lambda o, X: o.multi_rate_step(*X, 1, False))
    if name == "multi_rate_derivatives":
        bf = np.array([2.0, 6.0, 40.0], F)
        return dict(velk=lambda L: core.pytorch_multi_rate_derivatives(*L, 1.2, 0.1, 0.2),
                    arrays=[th, a, om, band],
                    peer=lambda o, X: o.multi_rate_derivs(X[0], X[1], X[3], o.xp.asarray(bf) if not o.torch
                                                          else torch.from_numpy(bf)))
    if name == "fused_sub_step_rk4":
        counts = np.array([1, 3, 20], F)
        return dict(velk=lambda L: core.pytorch_fused_sub_step_rk4(*L, 1.2, 0.1, 0.2, 0.01),
                    arrays=[th, a, om, band],
                    peer=lambda o, X: o.fused_sub_step(*X[:3], X[3], torch.from_numpy(counts) if o.torch else counts))
    if name == "cross_band_coupling":
        m = max(1, n // 8)
        parent = rng.integers(0, m, n)
        return dict(velk=lambda L: core.pytorch_cross_band_coupling(*L),
                    arrays=[th[:m], om, a, parent], peer=lambda o, X: o.cross_band(*X))
    if name.startswith("fused_discrete_step"):
        batch = max(1, n // 44)
        full = name.endswith("full")
        ph = rng.uniform(0, TWO_PI, batch * 44).astype(F)
        am = rng.uniform(0.5, 1.5, batch * 44).astype(F)
        fr = [rng.uniform(1, 40, s).astype(F) for s in (4, 8, 32)]
        ws = [rng.normal(0, 0.3, (s, s)).astype(F) for s in (4, 8, 32)]
        pac = [rng.normal(0, 1, (8, 8)).astype(F), rng.normal(0, 1, 8).astype(F),
               rng.normal(0, 1, (32, 16)).astype(F), rng.normal(0, 1, 32).astype(F)]
        arrays = [ph, am, *fr, *(w.ravel() for w in ws)] + ([p.ravel() for p in pac] if full else [])

        def velk(L):
            if full:
                return core.pytorch_fused_discrete_step_full(*L, 1.0, 1.0, 1.0)
            return core.pytorch_fused_discrete_step(*L, 1.0, 1.0, 1.0, 4, 8, 32)

        def peer(o, X):
            th2, a2 = X[0].reshape(batch, 44), X[1].reshape(batch, 44)
            W = [X[5].reshape(4, 4), X[6].reshape(8, 8), X[7].reshape(32, 32)]
            P = None
            if full:
                P = [X[8].reshape(8, 8), X[9], X[10].reshape(32, 16), X[11]]
            return o.discrete(th2, a2, X[2:5], W, P)

        return dict(velk=velk, arrays=arrays, peer=peer)
    raise KeyError(name)


KERNELS = ["mean_field_rk4_step", "sparse_knn_coupling", "pac_modulation", "hierarchical_order_param",
           "multi_rate_rk4_step(mean_field, 4)", "multi_rate_rk4_step(all_pairs, 1)", "multi_rate_derivatives",
           "fused_sub_step_rk4", "cross_band_coupling", "fused_discrete_step", "fused_discrete_step_full"]


def tolist_all(out):
    if isinstance(out, (tuple, list)):
        return [tolist_all(o) for o in out]
    return out.tolist()


def main(sizes=(64, 1024, 16384)):
    rng = np.random.default_rng(0)
    tops, nps = Ops(torch), Ops(np)
    print(f"{'kernel':38s} {'n':>6s} {'velk(list)':>11s} {'velk(np)':>10s} {'torch':>10s} {'torch+conv':>11s}"
          f" {'numpy':>10s} {'numpy+conv':>11s} {'t+c/v(l)':>9s} {'t/v(np)':>8s}")
    for name in KERNELS:
        for n in sizes:
            case = make_case(name, n, rng)
            arrays = case["arrays"]
            lists = [x.tolist() for x in arrays]
            tensors = [torch.from_numpy(np.ascontiguousarray(x)) for x in arrays]
            big = "all_pairs" in name and n > 4096
            budget = 0.0 if big else 0.5
            v_list = timeit(lambda: case["velk"](lists), budget)
            v_np = timeit(lambda: case["velk"](arrays), budget)
            t_only = timeit(lambda: case["peer"](tops, tensors), budget)
            t_conv = timeit(lambda: tolist_all(case["peer"](tops, [torch.tensor(x, dtype=torch.float32)
                                                                   if isinstance(x[0], float)
                                                                   else torch.tensor(x) for x in lists])), budget)
            n_only = timeit(lambda: case["peer"](nps, arrays), budget)
            n_conv = timeit(lambda: tolist_all(case["peer"](nps, [np.asarray(x, F) if isinstance(x[0], float)
                                                                  else np.asarray(x) for x in lists])), budget)
            print(f"{name:38s} {n:6d} {v_list * 1e3:9.3f}ms {v_np * 1e3:8.3f}ms {t_only * 1e3:8.3f}ms "
                  f"{t_conv * 1e3:9.3f}ms {n_only * 1e3:8.3f}ms {n_conv * 1e3:9.3f}ms "
                  f"{t_conv / v_list:9.2f} {t_only / v_np:8.2f}", flush=True)


if __name__ == "__main__":
    main(tuple(int(a) for a in sys.argv[1:]) or (64, 1024, 16384))
