"""The discrete delta/theta/gamma band network in plain Python: seeded weights from the PCG oracle,
a float64 model of one step with the coupling taken in extended precision (and the forward-error
bound of the library's product form), and a differentiable PyTorch form for gradient checks."""
import math

import mpmath
import numpy as np
import torch

import sleef_ref
from pcg_oracle import pcg64, uniform
from train_layers_ref import TWO_PI, Wrap, clamp_pass, sigmoid_f32, sigmoid_f32_np

EPS = 2.0**-52
NAMES = ["delta_freq", "theta_freq", "gamma_freq", "w_delta", "w_theta", "w_gamma", "w_pac_dt", "b_pac_dt",
         "w_pac_tg", "b_pac_tg", "mu_delta", "mu_theta", "mu_gamma"]


def scaled_uniform(bg, count, lo, hi):
    """The seeded initialiser's draws (constant lo, drawing nothing, for an empty or invalid range)."""
    if not (math.isfinite(lo) and math.isfinite(hi) and math.isfinite(hi - lo)) or hi <= lo or abs(hi - lo) < 2.0**-52:
        return np.full(count, lo)
    scale = hi - lo
    while lo + scale * (1 - 2.0**-53) >= hi:
        scale = np.nextafter(scale, 0.0)
    return lo + uniform(bg, count) * scale


def oracle_params(nd, nt, ng, c=2.0, pac=0.3, freqs=(2.0, 6.0, 40.0), counter=0, key=0, bg=None):
    """The 13 seeded tensors in the network's internal layout (gates [2 n_slow, n_fast]), drawn
    from `bg` when given (continuing its stream), else from a new (counter, key) stream."""
    bg = pcg64(counter, key) if bg is None else bg
    p = {"delta_freq": np.full(nd, freqs[0]), "theta_freq": np.full(nt, freqs[1]), "gamma_freq": np.full(ng, freqs[2])}
    for name, n in (("w_delta", nd), ("w_theta", nt), ("w_gamma", ng)):
        p[name] = scaled_uniform(bg, n * n, (-c) / n, c / n).reshape(n, n)
    hi = math.sqrt(6.0 / (2 * nd + nt)) * 0.5
    p["w_pac_dt"] = scaled_uniform(bg, 2 * nd * nt, -hi, hi).reshape(2 * nd, nt)
    p["b_pac_dt"] = np.full(nt, pac)
    hi = math.sqrt(6.0 / (2 * nt + ng)) * 0.5
    p["w_pac_tg"] = scaled_uniform(bg, 2 * nt * ng, -hi, hi).reshape(2 * nt, ng)
    p["b_pac_tg"] = np.full(ng, pac)
    for name in ("mu_delta", "mu_theta", "mu_gamma"):
        p[name] = np.ones((1, 1))
    return p


def torch_layout(p):
    """The 13 tensors in `load_torch_weights` order and layout (gates as PyTorch Linear weights)."""
    return [torch.tensor(p[n].T.copy() if n in ("w_pac_dt", "w_pac_tg") else p[n]) for n in NAMES]


def random_params(nd, nt, ng, seed):
    g = np.random.default_rng(seed)
    p = {"delta_freq": g.uniform(0.5, 3, nd), "theta_freq": g.uniform(4, 8, nt), "gamma_freq": g.uniform(30, 50, ng)}
    for name, n in (("w_delta", nd), ("w_theta", nt), ("w_gamma", ng)):
        p[name] = g.normal(0, 1.5, (n, n))
    p["w_pac_dt"] = g.normal(0, 0.8, (2 * nd, nt))
    p["b_pac_dt"] = g.normal(0, 0.5, nt)
    p["w_pac_tg"] = g.normal(0, 0.8, (2 * nt, ng))
    p["b_pac_tg"] = g.normal(0, 0.5, ng)
    for name in ("mu_delta", "mu_theta", "mu_gamma"):
        p[name] = g.uniform(0.5, 2.0, (1, 1))
    return p


def wrap(x):
    return np.fmod(np.fmod(x, TWO_PI) + TWO_PI, TWO_PI)


def coupling_exact(phi, w):
    """Σ_j W[i, j] sin(φ_j − φ_i) in 60-digit arithmetic, and the forward-error bound of the
    product form n·ε·Σ_j |W[i, j]| (|sin φ_j cos φ_i| + |cos φ_j sin φ_i|) (plus the sine and
    cosine evaluations' own rounding)."""
    rows, n = phi.shape
    out, bound = np.zeros((rows, n)), np.zeros((rows, n))
    s, c = np.sin(phi), np.cos(phi)
    with mpmath.workdps(60):
        for b in range(rows):
            ph = [mpmath.mpf(float(v)) for v in phi[b]]
            sn = [mpmath.sin(v) for v in ph]
            cs = [mpmath.cos(v) for v in ph]
            for i in range(n):
                acc = mpmath.mpf(0)
                for j in range(n):
                    if j != i:
                        acc += mpmath.mpf(float(w[i, j])) * (sn[j] * cs[i] - cs[j] * sn[i])
                out[b, i] = float(acc)
                terms = np.abs(w[i]) * (np.abs(s[b] * c[b, i]) + np.abs(c[b] * s[b, i]))
                terms[i] = 0.0
                bound[b, i] = (n + 4) * EPS * terms.sum()
    return out, bound


def amplitude_update(a, mu, dt):
    return np.clip(a + (a * (mu - a**2.0)) * dt, 1e-6, 10.0)


def model_step(phase, amp, p, sizes, dt, gate_phase=None):
    """One step of the network in float64 with the coupling term taken exactly; returns the new
    phase, the new amplitude and the per-element bound on the phase difference. The gates read
    `gate_phase` when given (the new phases of the step under test), else the model's own."""
    nd, nt, ng = sizes
    cuts = [(0, nd), (nd, nd + nt), (nd + nt, nd + nt + ng)]
    s = dt * TWO_PI
    new_phase, bound = [], []
    for (lo, hi), f, w in zip(cuts, ("delta_freq", "theta_freq", "gamma_freq"), ("w_delta", "w_theta", "w_gamma")):
        old = phase[:, lo:hi]
        coupling, cb = coupling_exact(old, p[w])
        new_phase.append(wrap((old + p[f][None, :] * s) + coupling * dt))
        bound.append(cb * dt + 4 * EPS * TWO_PI)

    def gate(slow, w, b):
        s, c = sleef_ref.sincos(slow)
        feats = np.concatenate([c, s], axis=1)
        acc = np.zeros((slow.shape[0], w.shape[1]))
        for j in range(feats.shape[1]):  # the product's terms in row order of w
            acc = acc + feats[:, j : j + 1] * w[j][None, :]
        return sigmoid_f32_np(acc + b[None, :])

    gp = new_phase if gate_phase is None else [gate_phase[:, lo:hi] for lo, hi in cuts]
    a_d = amp[:, :nd]
    a_t = amp[:, nd : nd + nt] * gate(gp[0], p["w_pac_dt"], p["b_pac_dt"])
    a_g = amp[:, nd + nt :] * gate(gp[1], p["w_pac_tg"], p["b_pac_tg"])
    new_amp = np.concatenate([amplitude_update(a_d, p["mu_delta"], dt), amplitude_update(a_t, p["mu_theta"], dt),
                              amplitude_update(a_g, p["mu_gamma"], dt)], axis=1)
    return np.concatenate(new_phase, axis=1), new_amp, np.concatenate(bound, axis=1)


def circular_gap(a, b):
    d = np.abs(a - b)
    return np.minimum(d, TWO_PI - d)


def torch_band_step(phase, amp, w, sizes, dt):
    """One differentiable step in plain PyTorch, the coupling pair by pair; `w` holds the 13
    tensors in PyTorch layout (gates as [n_fast, 2 n_slow])."""
    df, tf, gf, wd, wt, wg, wdt, bdt, wtg, btg, md, mt, mg = w
    nd, nt, ng = sizes
    s = dt * TWO_PI
    cuts = ((0, nd), (nd, nd + nt), (nd + nt, nd + nt + ng))
    new = []
    for (lo, hi), f, k in zip(cuts, (df, tf, gf), (wd, wt, wg)):
        old = phase[:, lo:hi]
        d = old.unsqueeze(1) - old.unsqueeze(2)  # [b, i, j] = φ_j − φ_i
        coupling = (torch.sin(d) * k.unsqueeze(0)).sum(-1)
        new.append(Wrap.apply((old + f * s) + coupling * dt))
    g_t = sigmoid_f32(torch.cat([torch.cos(new[0]), torch.sin(new[0])], 1) @ wdt.t() + bdt)
    g_g = sigmoid_f32(torch.cat([torch.cos(new[1]), torch.sin(new[1])], 1) @ wtg.t() + btg)

    def upd(a, mu):
        return clamp_pass(a + (a * (mu - a**2)) * dt, 1e-6, 10.0)

    amps = [upd(amp[:, :nd], md), upd(amp[:, nd : nd + nt] * g_t, mt), upd(amp[:, nd + nt :] * g_g, mg)]
    return torch.cat(new, 1), torch.cat(amps, 1)


def torch_band_layer(x, weights, sizes, n_steps, dt):
    """The discrete band layer in plain PyTorch: 15 tensors in PyTorch layout."""
    proj_phase, proj_amp, *net = weights
    phase = Wrap.apply(Wrap.apply(x @ proj_phase.t()) + TWO_PI)
    amp = clamp_pass((x @ proj_amp.t()).abs(), 1e-6, math.inf)
    for _ in range(n_steps):
        phase, amp = torch_band_step(phase, amp, net, sizes, dt)
    return amp


# ---------------------------------------------------------------- continuous hierarchical layer


def neighbour_table(phase, k):
    """[B, n, k] neighbours in circular ascending phase order (ties by index): the k // 2 below
    each oscillator (farthest first), then the k − k // 2 above it (nearest first)."""
    b, n = phase.shape
    order = torch.argsort(phase, dim=1, stable=True)
    rank = torch.empty_like(order)
    rank.scatter_(1, order, torch.arange(n).expand(b, n).contiguous())
    h = k // 2
    offsets = [n - h + j for j in range(h)] + [1 + j for j in range(k - h)]
    return torch.stack([order.gather(1, (rank + o) % n) for o in offsets], dim=2)


def default_k(n, sparse_k=None):
    if sparse_k is not None:
        return sparse_k
    return 0 if n < 2 else min((n - 1).bit_length(), n - 1)


def torch_derivatives(phase, amp, freq, k, coupling):
    b, n = phase.shape
    if n == 1:
        return freq, -0.1 * amp, torch.zeros(b, 1)
    kk = max(1, min(k, n - 1))
    idx = neighbour_table(phase.detach(), kk).reshape(b, n * kk)
    pj = phase.gather(1, idx).reshape(b, n, kk)
    aj = amp.gather(1, idx).reshape(b, n, kk)
    d = pj - phase.unsqueeze(2)
    w = coupling / kk
    s = ((w * torch.sin(d)) * aj).sum(-1)
    c = ((w * torch.cos(d)) * aj).sum(-1)
    return (clamp_pass(freq + s, -1e4, 1e4), clamp_pass(amp * -0.1 + c, -1e4, 1e4),
            clamp_pass(s * (0.01 / kk), -1e4, 1e4))


def wrap_twice(a):
    return Wrap.apply(Wrap.apply(a) + TWO_PI)


def torch_rk4(state, k, dt, coupling):
    phase, amp, freq = state

    def inter(d, h):
        return phase + d[0] * h, clamp_pass(amp + d[1] * h, 0.0, math.inf), freq + d[2] * h

    k1 = torch_derivatives(phase, amp, freq, k, coupling)
    k2 = torch_derivatives(*inter(k1, dt * 0.5), k, coupling)
    k3 = torch_derivatives(*inter(k2, dt * 0.5), k, coupling)
    k4 = torch_derivatives(*inter(k3, dt), k, coupling)
    delta = [(((a + b * 2.0) + c * 2.0) + d) * (dt / 6.0) for a, b, c, d in zip(k1, k2, k3, k4)]
    return wrap_twice(phase + delta[0]), clamp_pass(amp + delta[1], 0.0, math.inf), freq + delta[2]


def torch_pac(slow, fast, depth):
    d = torch.clamp(depth, 0.0, 1.0).reshape(1, 1)
    g = torch.cos(slow.mean(dim=1, keepdim=True)) * d + 1
    return clamp_pass(fast * g, 1e-6, 10.0)


def torch_hierarchical(x, weights, sizes, n_steps, dt, coupling, sparse_k=None):
    """The continuous hierarchical layer in plain PyTorch; weights in PyTorch layout: proj_delta,
    proj_theta, proj_gamma ([n_band, n_dims]), pac_depth_dt, pac_depth_tg ([1])."""
    pd, pt, pg, depth_dt, depth_tg = weights
    bands = []
    for w, f in ((pd, 2.0), (pt, 6.0), (pg, 40.0)):
        z = x @ w.t()
        bands.append([wrap_twice(z), clamp_pass(z.abs(), 1e-6, math.inf), torch.ones_like(z) * f])
    ks = [default_k(n, sparse_k) for n in sizes]
    delta, theta, gamma = bands
    for _ in range(n_steps):
        delta = list(torch_rk4(delta, ks[0], dt, coupling))
        theta[1] = torch_pac(delta[0], theta[1], depth_dt)
        for _ in range(3):
            theta = list(torch_rk4(theta, ks[1], dt / 3, coupling))
        gamma[1] = torch_pac(theta[0], gamma[1], depth_tg)
        for _ in range(20):
            gamma = list(torch_rk4(gamma, ks[2], dt / 20, coupling))
    amp = torch.cat([delta[1], theta[1], gamma[1]], 1)
    phase = wrap_twice(torch.cat([delta[0], theta[0], gamma[0]], 1))
    return amp, phase
