"""The discrete delta/theta/gamma band network and layer (float64, CPU, batch 32, bands 8/16/64):
one training step of the discrete band layer (n_dims 256, 10 steps; forward and backward through
torch.autograd) against the same layer in plain PyTorch, the same for the continuous hierarchical
layer (input gradient only, as its bridge owns its parameters), and `integrate` of 1000 steps through the
bridge against the same loop in plain PyTorch under torch.no_grad,
with the coupling sums written the way a competent PyTorch user would (the angle-difference
identity: one sine and cosine per oscillator and two matrix products). DLPack copies are included
in the bridge timings. Prints times, ratios (PyTorch time / bridge time, above 1 means the bridge is
faster) and the peak resident memory each variant adds. The integrate peer runs the three bands'
coupling as one block-diagonal product and one remainder per step (checked against the bridge)."""
import sys

import torch

import velk._velk_core as core

import _harness

torch.set_default_dtype(torch.float64)
TWO_PI = 6.283185307179586
SIZES = (8, 16, 64)


def wrap(x):
    return torch.fmod(torch.fmod(x, TWO_PI) + TWO_PI, TWO_PI)


def torch_weights(bridge_sizes, seed=0):
    nd, nt, ng = bridge_sizes
    g = torch.Generator().manual_seed(seed)
    return [
        torch.full((nd,), 2.0), torch.full((nt,), 6.0), torch.full((ng,), 40.0),
        (torch.rand(nd, nd, generator=g) - 0.5) * (4.0 / nd),
        (torch.rand(nt, nt, generator=g) - 0.5) * (4.0 / nt),
        (torch.rand(ng, ng, generator=g) - 0.5) * (4.0 / ng),
        (torch.rand(nt, 2 * nd, generator=g) - 0.5) * 0.5, torch.full((nt,), 0.3),
        (torch.rand(ng, 2 * nt, generator=g) - 0.5) * 0.5, torch.full((ng,), 0.3),
        torch.ones(1, 1), torch.ones(1, 1), torch.ones(1, 1),
    ]


def torch_step(phase, amp, w, sizes, dt):
    """One step of the network in plain PyTorch (weights in PyTorch layout)."""
    df, tf, gf, wd, wt, wg, wdt, bdt, wtg, btg, md, mt, mg = w
    nd, nt, ng = sizes
    s = dt * TWO_PI
    cuts = ((0, nd), (nd, nd + nt), (nd + nt, nd + nt + ng))
    new = []
    for (lo, hi), f, k in zip(cuts, (df, tf, gf), (wd, wt, wg)):
        old = phase[:, lo:hi]
        sn, cs = torch.sin(old), torch.cos(old)
        coupling = cs * (sn @ k.t()) - sn * (cs @ k.t())
        new.append(wrap((old + f * s) + coupling * dt))
    g_t = torch.sigmoid(torch.cat([torch.cos(new[0]), torch.sin(new[0])], 1) @ wdt.t() + bdt)
    g_g = torch.sigmoid(torch.cat([torch.cos(new[1]), torch.sin(new[1])], 1) @ wtg.t() + btg)

    def upd(a, mu):
        return torch.clamp(a + (a * (mu - a**2)) * dt, 1e-6, 10.0)

    amps = [upd(amp[:, :nd], md), upd(amp[:, nd : nd + nt] * g_t, mt), upd(amp[:, nd + nt :] * g_g, mg)]
    return torch.cat(new, 1), torch.cat(amps, 1)


def fused_step(phase, amp, fused, w, sizes, dt):
    """One step of the network with the three bands' coupling as one block-diagonal product and one
    remainder for all phases (the strongest plain-PyTorch form for integration without gradients)."""
    freq, wbd_t = fused
    _, _, _, _, _, _, wdt, bdt, wtg, btg, md, mt, mg = w
    nd, nt, ng = sizes
    b = phase.shape[0]
    sn, cs = torch.sin(phase), torch.cos(phase)
    pq = torch.cat([sn, cs], 0) @ wbd_t  # sin @ K^T and cos @ K^T of every band at once
    new = torch.remainder((phase + freq * (dt * TWO_PI)) + (cs * pq[:b] - sn * pq[b:]) * dt, TWO_PI)
    d, t = new[:, :nd], new[:, nd : nd + nt]
    g_t = torch.sigmoid(torch.cat([torch.cos(d), torch.sin(d)], 1) @ wdt.t() + bdt)
    g_g = torch.sigmoid(torch.cat([torch.cos(t), torch.sin(t)], 1) @ wtg.t() + btg)
    gate = torch.cat([torch.ones(b, nd), g_t, g_g], 1)
    mu = torch.cat([md.expand(b, nd), mt.expand(b, nt), mg.expand(b, ng)], 1)
    a = amp * gate
    return new, torch.clamp(a + (a * (mu - a**2)) * dt, 1e-6, 10.0)


def integrate_case(batch=32, n_steps=1000, dt=0.001):
    bridge = core.DiscreteDeltaThetaGammaBridge(*SIZES)
    w = torch_weights(SIZES)
    bridge.load_torch_weights(w)
    g = torch.Generator().manual_seed(1)
    phase = torch.rand(batch, sum(SIZES), generator=g) * TWO_PI
    amp = torch.rand(batch, sum(SIZES), generator=g) + 0.5
    fused = (torch.cat(w[:3]), torch.block_diag(*w[3:6]).t().contiguous())

    def run_torch():
        with torch.no_grad():
            p, a = phase, amp
            for _ in range(n_steps):
                p, a = fused_step(p, a, fused, w, SIZES, dt)
        return p

    # The fused form integrates the same network as the band-by-band one and the bridge.
    with torch.no_grad():
        p1, p2 = phase, phase
        a1, a2 = amp, amp
        for _ in range(20):
            p1, a1 = fused_step(p1, a1, fused, w, SIZES, dt)
            p2, a2 = torch_step(p2, a2, w, SIZES, dt)
    pb, ab = bridge.integrate(phase, amp, 20, dt)
    for x, y in ((p1, p2), (p1, torch.from_dlpack(pb))):
        d = torch.remainder(x - y + TWO_PI / 2, TWO_PI) - TWO_PI / 2
        assert d.abs().max() < 1e-9, d.abs().max()
    assert (a1 - a2).abs().max() < 1e-9
    assert (a1 - torch.from_dlpack(ab)).abs().max() < 1e-5  # the bridge's gate is the float32 sigmoid

    def run_bridge():
        p, a = bridge.integrate(phase, amp, n_steps, dt)
        return torch.from_dlpack(p)

    return {"torch": run_torch, "bridge": run_bridge}


class LayerFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x, *weights):
        out, c = bridge.forward(x.detach(), [w.detach() for w in weights])
        ctx.bctx = c
        return torch.from_dlpack(out)

    @staticmethod
    def backward(ctx, g):
        return (None, *[torch.from_dlpack(t) for t in ctx.bctx.backward(g.contiguous())])


def torch_layer(x, w, sizes, n_steps, dt):
    proj_phase, proj_amp, *net = w
    phase = wrap(wrap(x @ proj_phase.t()) + TWO_PI)
    amp = torch.clamp((x @ proj_amp.t()).abs(), min=1e-6)
    for _ in range(n_steps):
        phase, amp = torch_step(phase, amp, net, sizes, dt)
    return amp


def layer_case(batch=32, n_dims=256, n_steps=10, dt=0.01):
    bridge = core.DiscreteDeltaThetaGammaLayerBridge(*SIZES, n_dims=n_dims, n_steps=n_steps, dt=dt)
    w = [torch.from_dlpack(t).clone().requires_grad_() for t in bridge.parameter_values()]
    x = torch.randn(batch, n_dims, generator=torch.Generator().manual_seed(0)).requires_grad_()

    def run_torch():
        out = torch_layer(x, w, SIZES, n_steps, dt)
        torch.autograd.grad(out.sum(), [x, *w])

    def run_bridge():
        out = LayerFn.apply(bridge, x, *w)
        torch.autograd.grad(out.sum(), [x, *w])

    return {"torch": run_torch, "bridge": run_bridge}


class HierFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        amp, phase, c = bridge.forward(x.detach())
        ctx.bctx = c
        return torch.from_dlpack(amp), torch.from_dlpack(phase)

    @staticmethod
    def backward(ctx, ga, gp):
        return None, torch.from_dlpack(ctx.bctx.backward(ga.contiguous(), gp.contiguous()))


def torch_neighbours(phase, k):
    b, n = phase.shape
    order = torch.argsort(phase, dim=1)
    rank = torch.empty_like(order)
    rank.scatter_(1, order, torch.arange(n).expand(b, n).contiguous())
    h = k // 2
    offsets = torch.tensor([n - h + j for j in range(h)] + [1 + j for j in range(k - h)])
    return order.gather(1, ((rank.unsqueeze(2) + offsets) % n).reshape(b, n * k))


def torch_derivatives(phase, amp, freq, k, coupling):
    b, n = phase.shape
    if n == 1:
        return freq, -0.1 * amp, torch.zeros(b, 1)
    kk = max(1, min(k, n - 1))
    idx = torch_neighbours(phase.detach(), kk)
    # The pair terms through the angle-difference identity: one sine and cosine per oscillator.
    s, c = torch.sin(phase), torch.cos(phase)
    sj, cj, aj = (t.gather(1, idx).reshape(b, n, kk) for t in (s, c, amp))
    w = coupling / kk
    si, ci = s.unsqueeze(2), c.unsqueeze(2)
    sd, cd = sj * ci - cj * si, cj * ci + sj * si
    ss = (w * sd * aj).sum(-1)
    cc = (w * cd * aj).sum(-1)
    return (torch.clamp(freq + ss, -1e4, 1e4), torch.clamp(amp * -0.1 + cc, -1e4, 1e4),
            torch.clamp(ss * (0.01 / kk), -1e4, 1e4))


def torch_rk4(state, k, dt, coupling):
    phase, amp, freq = state

    def inter(d, h):
        return phase + d[0] * h, torch.clamp(amp + d[1] * h, min=0.0), freq + d[2] * h

    k1 = torch_derivatives(phase, amp, freq, k, coupling)
    k2 = torch_derivatives(*inter(k1, dt * 0.5), k, coupling)
    k3 = torch_derivatives(*inter(k2, dt * 0.5), k, coupling)
    k4 = torch_derivatives(*inter(k3, dt), k, coupling)
    delta = [(a + 2 * b + 2 * c + d) * (dt / 6.0) for a, b, c, d in zip(k1, k2, k3, k4)]
    return wrap(wrap(phase + delta[0]) + TWO_PI), torch.clamp(amp + delta[1], min=0.0), freq + delta[2]


def torch_hierarchical(x, weights, n_steps, dt, coupling):
    pd, pt, pg, depth_dt, depth_tg = weights
    bands = []
    for w, f in ((pd, 2.0), (pt, 6.0), (pg, 40.0)):
        z = x @ w.t()
        bands.append([wrap(wrap(z) + TWO_PI), torch.clamp(z.abs(), min=1e-6), torch.full_like(z, f)])
    ks = [min((n - 1).bit_length(), n - 1) for n in SIZES]
    delta, theta, gamma = bands

    def pac(slow, fast, depth):
        g = torch.cos(slow.mean(dim=1, keepdim=True)) * torch.clamp(depth, 0, 1) + 1
        return torch.clamp(fast * g, 1e-6, 10.0)

    for _ in range(n_steps):
        delta = list(torch_rk4(delta, ks[0], dt, coupling))
        theta[1] = pac(delta[0], theta[1], depth_dt)
        for _ in range(3):
            theta = list(torch_rk4(theta, ks[1], dt / 3, coupling))
        gamma[1] = pac(theta[0], gamma[1], depth_tg)
        for _ in range(20):
            gamma = list(torch_rk4(gamma, ks[2], dt / 20, coupling))
    return torch.cat([delta[1], theta[1], gamma[1]], 1), wrap(wrap(torch.cat([delta[0], theta[0], gamma[0]], 1)) + TWO_PI)


def hierarchical_case(batch=32, n_dims=256, n_steps=10, dt=0.01):
    bridge = core.HierarchicalResonanceLayerBridge(*SIZES, n_dims=n_dims, n_steps=n_steps, dt=dt)
    g = torch.Generator().manual_seed(2)
    weights = [torch.randn(n, n_dims, generator=g) * 0.07 for n in SIZES] + [torch.tensor([0.3]), torch.tensor([0.3])]
    bridge.load_torch_weights(*weights)
    x = torch.randn(batch, n_dims, generator=torch.Generator().manual_seed(0)).requires_grad_()

    # The bridge owns its parameters and returns the input gradient only; so does the peer here.
    def run_torch():
        amp, phase = torch_hierarchical(x, weights, n_steps, dt, 2.0)
        torch.autograd.grad(amp.sum() + phase.sum(), [x])

    def run_bridge():
        amp, phase = HierFn.apply(bridge, x)
        torch.autograd.grad(amp.sum() + phase.sum(), [x])

    return {"torch": run_torch, "bridge": run_bridge}


def make_case(name):
    if name == "integrate-1000":
        return integrate_case()
    if name == "layer-train-step":
        return layer_case()
    if name == "hierarchical-step":
        return hierarchical_case()
    raise ValueError(name)


CASES = ["layer-train-step", "hierarchical-step", "integrate-1000"]


def main():
    reps = 3 if "--quick" in sys.argv else 5
    print(f"torch {torch.__version__}, {torch.get_num_threads()} intra-op threads by default; median of {reps}; "
          f"peak = resident memory the case adds (own process); ratio = PyTorch time / bridge time")
    # --threads=1,4 limits the runs to those thread counts (0: PyTorch's and the pool's defaults).
    threads = [0, 4, 1]
    for a in sys.argv[1:]:
        if a.startswith("--threads="):
            threads = [int(t) for t in a.split("=", 1)[1].split(",")]
    _harness.compare_medians(CASES, reps, threads, name_width=16, widths=(9, 6, 6))


if __name__ == "__main__":
    _harness.entry(make_case, main)
