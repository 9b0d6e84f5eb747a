"""The float32 compatibility kernels against two peers:

* bit-exact: a NumPy float32 re-implementation that takes sines, cosines and exponentials from
  SLEEF's scalar 1-ULP functions through ctypes (the maths layer's bits), float64 only where the
  kernels accumulate in float64, sums in index order; the all-pairs sums, which run through the
  angle-difference identity, are held to the pair-by-pair sum's error bound against mpmath instead;
* tolerance: the same network computation written the PyTorch way in float32 tensors.
"""
import math

import mpmath
import numpy as np
import pytest
import torch

import sleef_ref
import velk._velk_core as core
from build_modules import load_test_module

F = np.float32
T = F(6.2831855)
NAN = float("nan")
INF = float("inf")

mt = load_test_module("_velk_mathstest", needs="all_pairs_sums")


def sincosf(x):
    s, c = sleef_ref.sincosf(np.asarray(x, F))
    return np.asarray(s, F), np.asarray(c, F)


def cosf(x):
    return np.asarray(sleef_ref.cosf(np.asarray(x, F)), F)


def expf(x):
    return F(sleef_ref.expf(F(x)))


def f32(xs):
    return np.asarray(xs, dtype=np.float64).astype(F)


def seqsum64(xs):
    """float64 sum in index order (np.sum is pairwise)."""
    xs = np.asarray(xs, np.float64)
    return np.cumsum(xs)[-1] if xs.size else 0.0


def sum4(xs):
    """float64 sum in four interleaved partial sums (element i in sum i % 4), as (0 + 1) + (2 + 3)."""
    p = [seqsum64(xs[k::4]) for k in range(4)]
    return (p[0] + p[1]) + (p[2] + p[3])


def seqsum32(xs):
    xs = np.asarray(xs, F)
    return np.cumsum(xs, dtype=F)[-1] if xs.size else F(0)


def wrap(x):
    r = np.fmod(np.asarray(x, F), T)
    return np.where(r < 0, r + T, r).astype(F)


def floor0(x):
    x = np.asarray(x, F)
    return np.where(x > 0, x, F(0)).astype(F)


def clamp(x, lo, hi):
    x = np.asarray(x, F)
    return np.where(x < lo, F(lo), np.where(x > hi, F(hi), x)).astype(F)


def rk4(x, h6, k1, k2, k3, k4):
    return x + h6 * (k4 + ((k1 + (k2 + k2)) + (k3 + k3)))


# ---------------------------------------------------------------- the NumPy float32 oracle


def order_param(th, a, inv_n):
    s, c = sincosf(th)
    cn = F(seqsum64(a.astype(np.float64) * c.astype(np.float64)) * float(inv_n))
    sn = F(seqsum64(a.astype(np.float64) * s.astype(np.float64)) * float(inv_n))
    return cn, sn


def mean_field_derivs(th, a, om, k, decay, gamma, inv_n):
    cn, sn = order_param(th, a, inv_n)
    return frozen_derivs(th, a, om, k, decay, gamma, cn, sn, inv_n)


def frozen_derivs(th, a, om, k, decay, gamma, cn, sn, inv_n):
    s, c = sincosf(th)
    l = c * sn - s * cn
    return om + k * l, k * (c * cn + s * sn) - decay * a, inv_n * ((k * gamma) * l)


def stage(x, kx, g):
    (th, a, om), (kp, ka, kf) = x, kx
    return wrap(th + g * kp), floor0(a + g * ka), om + g * kf


def rk4_step(x, deriv, h):
    h2, h6 = F(h) * F(0.5), F(h) / F(6)
    k1 = deriv(*x)
    k2 = deriv(*stage(x, k1, h2))
    k3 = deriv(*stage(x, k2, h2))
    k4 = deriv(*stage(x, k3, F(h)))
    th, a, om = (rk4(x[v], h6, k1[v], k2[v], k3[v], k4[v]) for v in range(3))
    return wrap(th), floor0(a), om


def oracle_mean_field_step(th, a, om, k, decay, gamma, dt):
    th, a, om, k, decay, gamma = f32(th), f32(a), f32(om), F(k), F(decay), F(gamma)
    inv_n = F(1) / F(len(th))
    return rk4_step((th, a, om), lambda p, q, r: mean_field_derivs(p, q, r, k, decay, gamma, inv_n), F(dt))


def oracle_sparse_knn(th, a, om, neighbors, k, decay, gamma):
    th, a, om = f32(th), f32(a), f32(om)
    n = len(th)
    table = np.asarray(neighbors).reshape(n, -1)
    s, c = sincosf(th)
    dth, da, dom = np.empty(n, F), np.empty(n, F), np.empty(n, F)
    for i in range(n):
        deg = table.shape[1]
        t = u = F(0)
        if deg:
            w = float(F(k)) / float(deg)
            js = table[i]
            sin_diff = (c[i] * s[js] - s[i] * c[js]).astype(np.float64)  # float32 per pair
            cos_diff = (c[i] * c[js] + s[i] * s[js]).astype(np.float64)
            t = F(seqsum64((w * sin_diff) * a[js].astype(np.float64)))
            u = F(seqsum64((w * cos_diff) * a[js].astype(np.float64)))
        dth[i] = t + om[i]
        da[i] = u - F(decay) * a[i]
        dom[i] = (F(gamma) * t) / F(deg) if deg else F(0)
    return dth, da, dom


def oracle_pac(slow, fast, depth, amp_min=1e-6, amp_max=10.0):
    slow, fast = f32(slow), f32(fast)
    mean = F(seqsum64(slow) / float(len(slow)))
    gain = F(depth) * cosf(F(0) + mean) + F(1)
    return clamp(gain * fast, F(amp_min), F(amp_max))


def oracle_hierarchical(phase, sizes):
    phase = f32(phase)
    out, e = [], 0
    for size in sizes:
        sn, cs = sleef_ref.sincos(phase[e:e + size].astype(np.float64))
        inv = 1.0 / size
        out.append(F(math.hypot(inv * sum4(cs), inv * sum4(sn))))
        e += size
    return np.array(out, F)


def all_pairs_sums(th):
    """S_i = sum_j sin(th_j - th_i), C_i = sum_j cos(th_j - th_i), pair by pair in float32 in index order."""
    n = len(th)
    S, C = np.empty(n, F), np.empty(n, F)
    for i in range(n):
        s, c = sincosf(th - th[i])
        S[i] = seqsum32(s)
        C[i] = seqsum32(c)
    return S, C


def all_pairs_derivs(th, a, om, k, decay, gamma):
    inv_n = F(1) / F(len(th))
    S, C = all_pairs_sums(th)
    return k * (inv_n * S) + om, k * (inv_n * C) - decay * a, inv_n * (gamma * (inv_n * S))


def oracle_multi_rate_step(th, a, om, k, decay, gamma, dt, sub_steps, mean_field=True):
    x = (f32(th), f32(a), f32(om))
    k, decay, gamma = F(k), F(decay), F(gamma)
    h = F(dt) / F(sub_steps)
    inv_n = F(1) / F(len(x[0]))
    if mean_field:
        deriv = lambda p, q, r: mean_field_derivs(p, q, r, k, decay, gamma, inv_n)  # noqa: E731
    else:
        deriv = lambda p, q, r: all_pairs_derivs(p, q, r, k, decay, gamma)  # noqa: E731
    for _ in range(sub_steps):
        x = rk4_step(x, deriv, h)
    return x


def oracle_fused_sub_step(th, a, om, bands, k, decay, gamma, dt, counts=(1, 3, 20)):
    th, a, om = f32(th), f32(a), f32(om)
    k, decay, gamma, dt = F(k), F(decay), F(gamma), F(dt)
    bands = np.asarray(bands)
    counts = np.asarray(counts)
    n = len(th)
    inv_n = F(1) / F(n)
    h = (dt / counts.astype(F))[bands].astype(F)
    for it in range(int(counts.max())):
        cn, sn = order_param(th, a, inv_n)

        def deriv(p, q, r):
            return frozen_derivs(p, q, r, k, decay, gamma, cn, sn, inv_n)

        x = (th, a, om)
        k1 = deriv(*x)
        k2 = deriv(*stage(x, k1, F(0.5) * h))
        k3 = deriv(*stage(x, k2, F(0.5) * h))
        k4 = deriv(*stage(x, k3, F(1.0) * h))
        h6 = h / F(6)
        new = [rk4(x[v], h6, k1[v], k2[v], k3[v], k4[v]) for v in range(3)]
        new[0], new[1] = wrap(new[0]), floor0(new[1])
        active = it < counts[bands]
        th, a, om = (np.where(active, new[v], x[v]).astype(F) for v in range(3))
    return th, a, om


def oracle_multi_rate_derivs(th, a, om, bands, k, decay, gamma, band_freq=(2.0, 6.0, 40.0)):
    th, a = f32(th), f32(a)
    omega = f32(band_freq)[np.asarray(bands)]
    return mean_field_derivs(th, a, omega, F(k), F(decay), F(gamma), F(1) / F(len(th)))


def oracle_cross_band(slow, fast_phase, fast_amp, parent, depth=0.3, epsilon=1e-6):
    slow, fp, fa = f32(slow), f32(fast_phase), f32(fast_amp)
    gain = F(depth) * cosf(slow[np.asarray(parent)] - fp) + F(1)
    return clamp(fa * gain, F(epsilon), F(10.0)), fp


def oracle_discrete(phase, amp, freqs, weights, mus, sizes, dt, pac=None, gate_phase=None):
    """The pair-by-pair float32 step; with `gate_phase` the coupling gates read those new phases
    instead of the oracle's own (the kernel's sums differ from these in the last bits)."""
    phase, amp, dt = f32(phase), f32(amp), F(dt)
    n = sum(sizes)
    batch = len(phase) // n
    th = phase.reshape(batch, n)
    a = amp.reshape(batch, n)
    new_th, new_a = np.empty_like(th), np.empty_like(a)
    offs = [0, sizes[0], sizes[0] + sizes[1]]
    lo, hi = F(1e-6), F(10.0)

    def amp_step(x, mu):
        return clamp(x + (dt * x) * (F(mu) - x * x), lo, hi)

    for r in range(batch):
        for b in range(3):
            nb, o = sizes[b], offs[b]
            w = f32(weights[b]).reshape(nb, nb)
            f = f32(freqs[b])
            tb = th[r, o:o + nb]
            for i in range(nb):
                s = seqsum32(w[i] * sleef_ref.sinf(tb - tb[i]))
                new_th[r, o + i] = wrap((dt * s) + (tb[i] + dt * (f[i] * T)))
            new_a[r, o:o + nb] = amp_step(a[r, o:o + nb], mus[b])
    if pac is not None:
        gated_th = new_th if gate_phase is None else f32(gate_phase).reshape(batch, n)
        for r in range(batch):
            for (slow_b, fast_b, wkey, bkey) in ((0, 1, 0, 1), (1, 2, 2, 3)):
                ns, nf = sizes[slow_b], sizes[fast_b]
                os_, of = offs[slow_b], offs[fast_b]
                w = f32(pac[wkey]).reshape(nf, 2 * ns)
                bias = f32(pac[bkey])
                s, c = sincosf(gated_th[r, os_:os_ + ns])
                for i in range(nf):
                    x = bias[i]
                    for kk in range(ns):
                        x = w[i, ns + kk] * s[kk] + (x + w[i, kk] * c[kk])
                    if x >= 0:
                        g = F(1) / (expf(-x) + F(1))
                    else:
                        e = expf(x)
                        g = e / (e + F(1))
                    new_a[r, of + i] = amp_step(np.array([g * a[r, of + i]], F), mus[fast_b])[0]
    return new_th.ravel(), new_a.ravel()


# ---------------------------------------------------------------- the PyTorch peer

def tt(xs):
    return torch.tensor(np.asarray(xs, np.float64), dtype=torch.float32)


def torch_wrap(x):
    return torch.remainder(x, 2 * math.pi)


def torch_mean_field_derivs(th, a, om, k, decay, gamma):
    n = th.numel()
    c, s = torch.cos(th), torch.sin(th)
    cn, sn = (a * c).sum() / n, (a * s).sum() / n
    l = c * sn - s * cn
    return om + k * l, k * (c * cn + s * sn) - decay * a, (k * gamma * l) / n


def torch_rk4(x, deriv, h):
    def st(k, g):
        return torch_wrap(x[0] + g * k[0]), torch.clamp(x[1] + g * k[1], min=0), x[2] + g * k[2]

    k1 = deriv(*x)
    k2 = deriv(*st(k1, h / 2))
    k3 = deriv(*st(k2, h / 2))
    k4 = deriv(*st(k3, h))
    out = [x[v] + h / 6 * (k1[v] + 2 * k2[v] + 2 * k3[v] + k4[v]) for v in range(3)]
    return torch_wrap(out[0]), torch.clamp(out[1], min=0), out[2]


def torch_all_pairs(th, a, om, k, decay, gamma):
    n = th.numel()
    diff = th[None, :] - th[:, None]
    S, C = torch.sin(diff).sum(1) / n, torch.cos(diff).sum(1) / n
    return k * S + om, k * C - decay * a, gamma * S / n


def circular_close(got, want, atol):
    """Phases compared on the circle (a value near 0 may land near 2π)."""
    d = np.abs(np.asarray(got, np.float64) - np.asarray(want, np.float64))
    d = np.minimum(d, 2 * math.pi - d)
    assert d.max() <= atol, d.max()


# ---------------------------------------------------------------- fixtures

def population(n, seed):
    rng = np.random.default_rng(seed)
    th = rng.uniform(0, 2 * math.pi, n)
    th[0] = 0.0  # a stage from 0 with a negative derivative wraps from below
    a = rng.uniform(0.5, 1.5, n)
    om = rng.uniform(-3, 3, n)
    om[0] = -40.0
    return list(th), list(a), list(om)


def bits(xs):
    return np.asarray(xs, dtype=F).view(np.uint32)


def assert_bits(got, want):
    np.testing.assert_array_equal(bits(got), bits(want))


# ---------------------------------------------------------------- mean-field RK4

@pytest.mark.parametrize("n,k,decay,gamma,dt", [(1, 0.7, 0.2, 0.3, 0.01), (7, 1.3, 0.1, 0.2, 0.05),
                                                 (300, -2.0, -0.3, 0.5, 0.2)])
def test_mean_field_rk4_step_bit_exact_and_close_to_torch(n, k, decay, gamma, dt):
    th, a, om = population(n, n)
    got = core.pytorch_mean_field_rk4_step(th, a, om, k, decay, gamma, dt)
    want = oracle_mean_field_step(th, a, om, k, decay, gamma, dt)
    for g, w in zip(got, want):
        assert_bits(g, w)
    ref = torch_rk4((tt(th), tt(a), tt(om)),
                    lambda p, q, r: torch_mean_field_derivs(p, q, r, k, decay, gamma), dt)
    circular_close(got[0], ref[0].numpy(), 1e-4)
    np.testing.assert_allclose(got[1], ref[1].numpy(), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(got[2], ref[2].numpy(), rtol=1e-5, atol=1e-5)


def test_mean_field_one_oscillator_and_inputs():
    # θ = 0, a = 1: C = 1, S = 0, so dθ = ω, da = K − decay, dω = 0 in every stage.
    th, a, om = core.pytorch_mean_field_rk4_step([0.0], [1.0], [2.5], 0.7, 0.2, 0.3, 0.01)
    assert om == [2.5]
    # tuples and NumPy arrays of any float dtype give the same bits as lists
    pop = population(5, 1)
    want = core.pytorch_mean_field_rk4_step(*pop, 1.0, 0.1, 0.1, 0.1)
    for conv in (tuple, lambda x: np.array(x), lambda x: np.array(x, np.float32),
                 lambda x: np.array(x)[::-1][::-1]):
        assert core.pytorch_mean_field_rk4_step(*map(conv, pop), 1.0, 0.1, 0.1, 0.1) == want


# ---------------------------------------------------------------- sparse k-NN

def test_sparse_knn_coupling_bit_exact_and_close_to_torch():
    n, kk = 40, 5
    th, a, om = population(n, 3)
    rng = np.random.default_rng(4)
    table = rng.integers(0, n, size=(n, kk))
    table[0, 0] = 0  # a self-neighbour
    got = core.pytorch_sparse_knn_coupling(th, a, om, table.ravel().tolist(), 1.7, 0.2, 0.4)
    want = oracle_sparse_knn(th, a, om, table.ravel(), 1.7, 0.2, 0.4)
    for g, w in zip(got, want):
        assert_bits(g, w)
    # the same table as a NumPy int64 array
    assert core.pytorch_sparse_knn_coupling(th, a, om, table.ravel(), 1.7, 0.2, 0.4) == got
    t_th, t_a, t_om = tt(th), tt(a), tt(om)
    idx = torch.tensor(table)
    diff = t_th[idx] - t_th[:, None]
    coup = 1.7 / kk * (t_a[idx] * torch.sin(diff)).sum(1)
    amp = 1.7 / kk * (t_a[idx] * torch.cos(diff)).sum(1)
    np.testing.assert_allclose(got[0], (coup + t_om).numpy(), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(got[1], (amp - 0.2 * t_a).numpy(), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(got[2], (0.4 * coup / kk).numpy(), rtol=1e-5, atol=1e-6)


def test_sparse_knn_non_finite_values_propagate():
    got = core.pytorch_sparse_knn_coupling([0.0, NAN], [1.0, 1.0], [0.0, 0.0], [1, 0], 1.0, 0.0, 0.0)
    assert all(math.isnan(x) for x in got[0])


# ---------------------------------------------------------------- PAC

@pytest.mark.parametrize("slow,depth,amp_min,amp_max", [
    ([0.0, 6.2831855], 0.5, 1e-6, 10.0),      # arithmetic mean π: gain 1 − depth
    ([0.3, 1.1, 2.9, 5.0], 1.7, 0.25, 3.0),   # depth above 1 is accepted
    ([1.0], -0.4, 1e-6, 10.0),
])
def test_pac_modulation_bit_exact(slow, depth, amp_min, amp_max):
    fast = list(np.linspace(0.0, 8.0, 33))
    got = core.pytorch_pac_modulation(slow, fast, depth, amp_min, amp_max)
    assert_bits(got, oracle_pac(slow, fast, depth, amp_min, amp_max))
    ref = torch.clamp((depth * torch.cos(tt(slow).mean()) + 1) * tt(fast), amp_min, amp_max)
    np.testing.assert_allclose(got, ref.numpy(), rtol=1e-5, atol=1e-6)


def test_pac_modulation_defaults_clamp_to_float32_bounds():
    got = core.pytorch_pac_modulation([0.0], [0.0, 100.0], 0.0)
    assert got == [float(F(1e-6)), 10.0]


# ---------------------------------------------------------------- multi-rate band kernels

@pytest.mark.parametrize("n,sub_steps,mean_field", [(12, 1, True), (12, 3, True), (12, 1, False), (12, 2, False),
                                                    (70, 1, False)])
def test_multi_rate_rk4_step(n, sub_steps, mean_field):
    # Mean field: the bits of the float32 formula. All pairs: the sums run through the identity, so
    # the step agrees with the pair-by-pair one to float32 rounding (the sums' bound is tested below).
    th, a, om = population(n, 5)
    got = core.pytorch_multi_rate_rk4_step(th, a, om, 1.1, 0.1, 0.3, 0.05, sub_steps, mean_field=mean_field)
    want = oracle_multi_rate_step(th, a, om, 1.1, 0.1, 0.3, 0.05, sub_steps, mean_field)
    if mean_field:
        for g, w in zip(got, want):
            assert_bits(g, w)
    else:
        circular_close(got[0], want[0], 2e-6)
        np.testing.assert_allclose(got[1], want[1], rtol=2e-6, atol=1e-7)
        np.testing.assert_allclose(got[2], want[2], rtol=2e-6, atol=1e-9)
        x = (tt(th), tt(a), tt(om))
        for _ in range(sub_steps):
            x = torch_rk4(x, lambda p, q, r: torch_all_pairs(p, q, r, 1.1, 0.1, 0.3), 0.05 / sub_steps)
        circular_close(got[0], x[0].numpy(), 1e-4)
        np.testing.assert_allclose(got[1], x[1].numpy(), rtol=1e-5, atol=1e-5)


def wide_population(n, seed):
    """Phases over several turns of either sign among phases within a turn (so that some groups of
    neighbours need the library remainder and others not), amplitudes on both sides of zero."""
    rng = np.random.default_rng(seed)
    th = rng.uniform(-30, 30, n)
    th[::5] = rng.uniform(0, 2 * math.pi, len(th[::5]))
    th[1] = -0.0
    a = rng.uniform(-0.5, 1.5, n)
    a[2], a[3] = -0.0, 0.0
    om = rng.uniform(-3, 3, n)
    return list(th), list(a), list(om)


@pytest.mark.parametrize("counts,make,n", [(None, population, 15), ([1, 3, 20], population, 15),
                                           ([2, 1, 4], population, 15), ([3, 2, 5], wide_population, 37)])
def test_fused_sub_step_rk4_bit_exact(counts, make, n):
    th, a, om = make(n, 6)
    bands = [i % 3 for i in range(n)]
    got = core.pytorch_fused_sub_step_rk4(th, a, om, bands, 1.4, 0.2, 0.1, 0.05, sub_steps_per_band=counts)
    want = oracle_fused_sub_step(th, a, om, bands, 1.4, 0.2, 0.1, 0.05, counts or (1, 3, 20))
    for g, w in zip(got, want):
        assert_bits(g, w)


def test_fused_sub_step_bands_update_their_count_of_times():
    # Band 0 takes one step: doubling band 2's count does not change band-0 oscillators' own
    # step sizes, but the order parameter they see in iteration 0 is the same, so they agree.
    th, a, om = population(9, 7)
    bands = [0, 1, 2] * 3
    r1 = core.pytorch_fused_sub_step_rk4(th, a, om, bands, 1.0, 0.1, 0.1, 0.05, [1, 3, 20])
    r2 = core.pytorch_fused_sub_step_rk4(th, a, om, bands, 1.0, 0.1, 0.1, 0.05, [1, 3, 40])
    for v in range(3):
        assert [r1[v][i] for i in range(0, 9, 3)] == [r2[v][i] for i in range(0, 9, 3)]
        assert [r1[v][i] for i in range(2, 9, 3)] != [r2[v][i] for i in range(2, 9, 3)]
    # all labels 0: only iteration 0 changes anything
    zeros = [0] * 9
    assert core.pytorch_fused_sub_step_rk4(th, a, om, zeros, 1.0, 0.1, 0.1, 0.05) == \
        core.pytorch_fused_sub_step_rk4(th, a, om, zeros, 1.0, 0.1, 0.1, 0.05, [1, 1, 1])


def test_multi_rate_derivatives_bit_exact_and_ignore_frequency():
    th, a, om = population(20, 8)
    bands = [(3 * i) % 3 if i < 5 else i % 3 for i in range(20)]
    got = core.pytorch_multi_rate_derivatives(th, a, om, bands, 0.9, 0.1, 0.2)
    for g, w in zip(got, oracle_multi_rate_derivs(th, a, om, bands, 0.9, 0.1, 0.2)):
        assert_bits(g, w)
    other = core.pytorch_multi_rate_derivatives(th, a, [7.0] * 20, bands, 0.9, 0.1, 0.2)
    assert other == got
    custom = core.pytorch_multi_rate_derivatives(th, a, om, bands, 0.9, 0.1, 0.2, band_frequencies=(1.0, 2.0, 3.0))
    for g, w in zip(custom, oracle_multi_rate_derivs(th, a, om, bands, 0.9, 0.1, 0.2, (1.0, 2.0, 3.0))):
        assert_bits(g, w)
    t_om = tt([2.0, 6.0, 40.0])[torch.tensor(bands)]
    ref = torch_mean_field_derivs(tt(th), tt(a), t_om, 0.9, 0.1, 0.2)
    for g, r in zip(got, ref):
        np.testing.assert_allclose(g, r.numpy(), rtol=1e-5, atol=1e-5)


def test_cross_band_coupling_bit_exact():
    rng = np.random.default_rng(9)
    slow = list(rng.uniform(0, 6.28, 4))
    fp = list(rng.uniform(0, 6.28, 30))
    fa = list(rng.uniform(0, 12, 30))
    parent = list(rng.integers(0, 4, 30))
    for depth, eps in ((0.3, 1e-6), (1.0, 0.5), (0.0, 1e-6)):
        amp, phase = core.pytorch_cross_band_coupling(slow, fp, fa, parent, depth, eps)
        want_amp, want_phase = oracle_cross_band(slow, fp, fa, parent, depth, eps)
        assert_bits(amp, want_amp)
        assert_bits(phase, want_phase)
    # depth 0: the fast amplitudes clamped to [epsilon, 10]
    amp, _ = core.pytorch_cross_band_coupling(slow, fp, fa, parent, 0.0)
    assert amp == list(np.clip(f32(fa), F(1e-6), F(10)).astype(np.float64))
    ref = torch.clamp(tt(fa) * (0.3 * torch.cos(tt(slow)[torch.tensor(parent)] - tt(fp)) + 1), 1e-6, 10.0)
    np.testing.assert_allclose(core.pytorch_cross_band_coupling(slow, fp, fa, parent)[0], ref.numpy(), rtol=1e-6)


def test_hierarchical_order_param_bit_exact():
    th, _, _ = population(30, 10)
    sizes = [4, 16, 10]
    got = core.pytorch_hierarchical_order_param(th, sizes)
    assert_bits(got, oracle_hierarchical(th, sizes))
    for g, (lo, hi) in zip(got, ((0, 4), (4, 20), (20, 30))):
        z = torch.exp(1j * torch.tensor(th[lo:hi], dtype=torch.float64)).mean().abs()
        assert abs(g - float(z)) < 1e-6
    # a band of equal phases has order parameter 1
    assert core.pytorch_hierarchical_order_param([1.3] * 5, [5]) == pytest.approx([1.0], abs=1e-7)


# ---------------------------------------------------------------- discrete band step

def discrete_inputs(sizes, batch, seed, with_pac=False):
    rng = np.random.default_rng(seed)
    n = sum(sizes)
    d = dict(
        phase=list(rng.uniform(0, 6.28, batch * n)),
        amplitude=list(rng.uniform(0.2, 2.5, batch * n)),
        freq_delta=list(rng.uniform(1, 4, sizes[0])),
        freq_theta=list(rng.uniform(4, 8, sizes[1])),
        freq_gamma=list(rng.uniform(30, 80, sizes[2])),
        w_delta=list(rng.normal(0, 0.5, sizes[0] ** 2)),
        w_theta=list(rng.normal(0, 0.5, sizes[1] ** 2)),
        w_gamma=list(rng.normal(0, 0.5, sizes[2] ** 2)),
    )
    pac = None
    if with_pac:
        pac = [list(rng.normal(0, 3, 2 * sizes[1] * sizes[0])), list(rng.normal(0, 1, sizes[1])),
               list(rng.normal(0, 3, 2 * sizes[2] * sizes[1])), list(rng.normal(0, 1, sizes[2]))]
        pac[1][0] = 200.0   # saturated gates, both directions
        pac[1][1] = -200.0
    return d, pac


@pytest.mark.parametrize("sizes", [(3, 4, 6), (5, 2, 70)])
def test_fused_discrete_step(sizes):
    # Amplitudes: the bits of the float32 formula; phases: the pair sums run through the identity,
    # so they agree with the pair-by-pair step to float32 rounding.
    d, _ = discrete_inputs(sizes, 3, 11)
    mus = (1.0, 0.5, 2.0)
    got = core.pytorch_fused_discrete_step(**d, mu_delta=mus[0], mu_theta=mus[1], mu_gamma=mus[2],
                                           n_delta=sizes[0], n_theta=sizes[1], n_gamma=sizes[2], dt=0.02)
    freqs = (d["freq_delta"], d["freq_theta"], d["freq_gamma"])
    weights = (d["w_delta"], d["w_theta"], d["w_gamma"])
    want = oracle_discrete(d["phase"], d["amplitude"], freqs, weights, mus, sizes, 0.02)
    circular_close(got[0], want[0], 2e-6)
    assert_bits(got[1], want[1])
    # PyTorch: per band, sum_j W_ij sin(θ_j − θ_i)
    th = tt(d["phase"]).reshape(3, -1)
    a = tt(d["amplitude"]).reshape(3, -1)
    outs_th, outs_a, o = [], [], 0
    for nb, f, w, mu in zip(sizes, freqs, weights, mus):
        tb, ab = th[:, o:o + nb], a[:, o:o + nb]
        coup = (tt(w).reshape(nb, nb) * torch.sin(tb[:, None, :] - tb[:, :, None])).sum(-1)
        outs_th.append(torch_wrap(tb + 0.02 * (2 * math.pi * tt(f)) + 0.02 * coup))
        outs_a.append(torch.clamp(ab + 0.02 * ab * (mu - ab * ab), 1e-6, 10.0))
        o += nb
    circular_close(got[0], torch.cat(outs_th, 1).ravel().numpy(), 1e-4)
    np.testing.assert_allclose(got[1], torch.cat(outs_a, 1).ravel().numpy(), rtol=1e-5, atol=1e-6)


def test_fused_discrete_step_full():
    sizes = (2, 3, 5)
    d, pac = discrete_inputs(sizes, 2, 12, with_pac=True)
    mus = (1.0, 1.5, 0.7)
    got = core.pytorch_fused_discrete_step_full(
        **d, w_pac_dt_weight=pac[0], w_pac_dt_bias=pac[1], w_pac_tg_weight=pac[2], w_pac_tg_bias=pac[3],
        mu_delta=mus[0], mu_theta=mus[1], mu_gamma=mus[2], dt=0.03,
        n_delta=sizes[0], n_theta=sizes[1], n_gamma=sizes[2])
    freqs = (d["freq_delta"], d["freq_theta"], d["freq_gamma"])
    weights = (d["w_delta"], d["w_theta"], d["w_gamma"])
    want = oracle_discrete(d["phase"], d["amplitude"], freqs, weights, mus, sizes, 0.03, pac, gate_phase=got[0])
    circular_close(got[0], want[0], 2e-6)
    assert_bits(got[1], want[1])  # the gates of the kernel's own new phases, to the bit
    # PyTorch: the gates as a linear layer over [cos, sin] of the new slower phases and a sigmoid
    th_new = tt(got[0]).reshape(2, -1)
    a_old = tt(d["amplitude"]).reshape(2, -1)
    nd, nt, ng = sizes

    def gated(slow, w, b, a_fast, mu):
        x = torch.nn.functional.linear(torch.cat([torch.cos(slow), torch.sin(slow)], -1),
                                       tt(w).reshape(len(b), -1), tt(b))
        g = torch.sigmoid(x) * a_fast
        return torch.clamp(g + 0.03 * g * (mu - g * g), 1e-6, 10.0)

    theta = gated(th_new[:, :nd], pac[0], pac[1], a_old[:, nd:nd + nt], mus[1])
    gamma = gated(th_new[:, nd:nd + nt], pac[2], pac[3], a_old[:, nd + nt:], mus[2])
    got_a = np.asarray(got[1], F).reshape(2, -1)
    np.testing.assert_allclose(got_a[:, nd:nd + nt], theta.numpy(), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(got_a[:, nd + nt:], gamma.numpy(), rtol=1e-5, atol=1e-6)


def test_fused_discrete_step_full_defaults_and_edge_values():
    # default sizes 4, 8, 32; zero coupling, amplitude 1, μ 1: phase advances by dt·f·T, amplitude
    # of delta stays 1; zero PAC weights and biases give gate 0.5 for theta and gamma.
    n = 44
    phase = [0.1 * i for i in range(2 * n)]
    args = dict(phase=phase, amplitude=[1.0] * (2 * n), freq_delta=[1.0] * 4, freq_theta=[5.0] * 8,
                freq_gamma=[40.0] * 32, w_delta=[0.0] * 16, w_theta=[0.0] * 64, w_gamma=[0.0] * 1024,
                w_pac_dt_weight=[0.0] * 64, w_pac_dt_bias=[0.0] * 8, w_pac_tg_weight=[0.0] * 512,
                w_pac_tg_bias=[0.0] * 32, mu_delta=1.0, mu_theta=1.0, mu_gamma=1.0)
    th, amp = core.pytorch_fused_discrete_step_full(**args)
    dt = F(0.01)
    f = np.array(([1.0] * 4 + [5.0] * 8 + [40.0] * 32) * 2, F)
    assert_bits(th, wrap(F(0) + (f32(phase) + dt * (f * T))))
    half = F(0.5)
    assert amp[:4] == [1.0] * 4
    assert amp[4:44] == [float(half + (dt * half) * (F(1) - half * half))] * 40
    assert amp[44:48] == [1.0] * 4


def test_discrete_rows_are_independent():
    sizes = (2, 2, 3)
    d, _ = discrete_inputs(sizes, 2, 13)
    kw = dict(mu_delta=1.0, mu_theta=1.0, mu_gamma=1.0, n_delta=2, n_theta=2, n_gamma=3)
    base = core.pytorch_fused_discrete_step(**d, **kw)
    d2 = dict(d, phase=d["phase"][:7] + [x + 1.0 for x in d["phase"][7:]])
    changed = core.pytorch_fused_discrete_step(**d2, **kw)
    assert base[0][:7] == changed[0][:7] and base[0][7:] != changed[0][7:]
    same = dict(d, phase=d["phase"][:7] * 2, amplitude=d["amplitude"][:7] * 2)
    out = core.pytorch_fused_discrete_step(**same, **kw)
    assert out[0][:7] == out[0][7:] and out[1][:7] == out[1][7:]


# ---------------------------------------------------------------- identity forms against mpmath

def _exact_sums(th, weight):
    """S_i = sum_j w_ij sin(th_j - th_i), C_i likewise with cos, and the sums of |terms|, in 50 digits
    from the float32 phases (the pair-by-pair formula the identity replaces)."""
    mpmath.mp.dps = 50
    n = len(th)
    x = [mpmath.mpf(float(t)) for t in th]
    out = []
    for i in range(n):
        S = C = aS = aC = mpmath.mpf(0)
        for j in range(n):
            w = mpmath.mpf(float(weight[i][j])) if weight is not None else 1
            ts, tc = w * mpmath.sin(x[j] - x[i]), w * mpmath.cos(x[j] - x[i])
            S, C, aS, aC = S + ts, C + tc, aS + abs(ts), aC + abs(tc)
        out.append((S, C, aS, aC))
    return out


def spread_phases(spread, n, seed):
    rng = np.random.default_rng(seed)
    if spread == "cluster":  # a tight cluster and stragglers
        raw = np.concatenate([rng.uniform(0, 1e-5, n - 5) + 5.5, rng.uniform(0, 2 * math.pi, 5)])
    elif spread == "two":  # two tight groups half a turn apart
        raw = np.concatenate([rng.uniform(0, 1e-4, n // 2) + 0.3, rng.uniform(0, 1e-4, n - n // 2) + 0.3 + math.pi])
    else:
        raw = rng.uniform(0, spread, n) + 1.0
    return raw.astype(F)


@pytest.mark.skipif(mt is None, reason="test-only maths module not built")
@pytest.mark.parametrize("spread", [2 * math.pi, 0.05, 1e-4, "cluster", "two"])
def test_identity_sums_within_the_pair_by_pair_bound(spread):
    # The identity forms against the pair-by-pair float32 sums evaluated in extended precision:
    # the error stays within n * eps32 * sum|terms|, the bound of the float32 pair-by-pair sum.
    n = 40
    eps = float(np.finfo(F).eps)
    th = spread_phases(spread, n, 21)
    s, c = mt.all_pairs_sums(th)
    for i, (S, C, aS, aC) in enumerate(_exact_sums(th, None)):
        assert abs(mpmath.mpf(float(s[i])) - S) <= n * eps * aS, (i, float(s[i] - S), float(aS))
        assert abs(mpmath.mpf(float(c[i])) - C) <= n * eps * aC, (i, float(c[i] - C), float(aC))
    w = np.random.default_rng(22).normal(0, 1, (n, n)).astype(F)
    w[np.random.default_rng(23).random((n, n)) < 0.2] = 0
    got = mt.band_sine_sums(th, w.ravel())
    for i, (S, _, aS, _) in enumerate(_exact_sums(th, w)):
        assert abs(mpmath.mpf(float(got[i])) - S) <= n * eps * aS, (i, float(got[i] - S), float(aS))


@pytest.mark.skipif(mt is None, reason="test-only maths module not built")
def test_identity_sums_one_oscillator_and_equal_phases():
    # One oscillator: S = sin 0 = 0 and C = cos 0 = 1 exactly, as the pair-by-pair sums give them.
    for t in (0.0, 1.0, 3.7, 6.2831855):
        s, c = mt.all_pairs_sums(np.array([t], F))
        assert (float(s[0]), float(c[0])) == (0.0, 1.0)
    # The identity's sums match the float32 pair-by-pair sums the steps used before to float32 rounding.
    th = spread_phases(2 * math.pi, 30, 24)
    s, c = mt.all_pairs_sums(th)
    want_s, want_c = all_pairs_sums(th)
    np.testing.assert_allclose(s, want_s, atol=30 * 30 * float(np.finfo(F).eps))
    np.testing.assert_allclose(c, want_c, atol=30 * 30 * float(np.finfo(F).eps))


# ---------------------------------------------------------------- errors

POP = ([0.1, 0.2, 0.3], [1.0, 1.0, 1.0], [0.0, 1.0, 2.0])
SIZES44 = dict(n_delta=4, n_theta=8, n_gamma=32)


def dense_args(**over):
    d = dict(phase=[0.0] * 44, amplitude=[1.0] * 44, freq_delta=[1.0] * 4, freq_theta=[1.0] * 8,
             freq_gamma=[1.0] * 32, w_delta=[0.0] * 16, w_theta=[0.0] * 64, w_gamma=[0.0] * 1024,
             mu_delta=1.0, mu_theta=1.0, mu_gamma=1.0)
    d.update(over)
    return d


def full_args(**over):
    d = dense_args(w_pac_dt_weight=[0.0] * 64, w_pac_dt_bias=[0.0] * 8, w_pac_tg_weight=[0.0] * 512,
                   w_pac_tg_bias=[0.0] * 32)
    d.update(over)
    return d


ERRORS = [
    # mean-field RK4: the finite scan comes before the length check
    (lambda: core.pytorch_mean_field_rk4_step([NAN, 0.0], [1.0], [1.0], 1, 0, 0, 0.1), ValueError,
     "non-finite value in phase at index 0: NaN"),
    (lambda: core.pytorch_mean_field_rk4_step([0.0, 1.0], [1.0], [1.0, 2.0], 1, 0, 0, 0.1), ValueError,
     "input length mismatch: phase=2, amplitude=1, frequency=2"),
    (lambda: core.pytorch_mean_field_rk4_step([], [], [], 1, 0, 0, 0.1), ValueError,
     "oscillator population is empty"),
    (lambda: core.pytorch_mean_field_rk4_step(*POP, 1, 0, 0, 0.0), ValueError, "invalid parameter: dt = 0"),
    (lambda: core.pytorch_mean_field_rk4_step(*POP, 1, 0, 0, NAN), ValueError, "non-finite parameter: dt = NaN"),
    (lambda: core.pytorch_mean_field_rk4_step(*POP, 1, INF, 0, 0.1), ValueError,
     "non-finite parameter: decay = inf"),
    (lambda: core.pytorch_mean_field_rk4_step(*POP, 1, 0, 0, 1e-50), ValueError, "invalid parameter: dt = 0"),
    (lambda: core.pytorch_mean_field_rk4_step(*POP, 1, 0, 0, 1e39), ValueError,
     "non-finite parameter: dt = inf"),
    # sparse k-NN
    (lambda: core.pytorch_sparse_knn_coupling([0.0] * 4, [1.0] * 4, [0.0] * 4, [0] * 6, 1, 0, 0), ValueError,
     "neighbors must be a non-empty flattened (n, k) table for n=4, got 6 values"),
    (lambda: core.pytorch_sparse_knn_coupling([], [], [], [], 1, 0, 0), ValueError,
     "neighbors must be a non-empty flattened (n, k) table for n=0, got 0 values"),
    (lambda: core.pytorch_sparse_knn_coupling([0.0] * 4, [1.0] * 4, [0.0] * 4, [0, 1, 2, 4], 1, 0, 0), ValueError,
     "neighbor index 4 out of range for n = 4"),
    (lambda: core.pytorch_sparse_knn_coupling([0.0] * 2, [1.0], [0.0] * 2, [0, 1], 1, 0, 0), ValueError,
     "input length mismatch: phase=2, amplitude=1, frequency=2"),
    (lambda: core.pytorch_sparse_knn_coupling([0.0] * 2, [1.0] * 2, [0.0] * 2, [0, 1], 1, 0, NAN), ValueError,
     "non-finite parameter: gamma = NaN"),
    (lambda: core.pytorch_sparse_knn_coupling([0.0] * 2, [1.0] * 2, [0.0] * 2, [0, -1], 1, 0, 0), OverflowError,
     "neighbors"),
    (lambda: core.pytorch_sparse_knn_coupling([0.0] * 2, [1.0] * 2, [0.0] * 2, [0, 2**32], 1, 0, 0),
     OverflowError, "neighbors"),
    (lambda: core.pytorch_sparse_knn_coupling([0.0] * 2, [1.0] * 2, [0.0] * 2, [0, 1.0], 1, 0, 0), TypeError,
     "neighbors"),
    # PAC
    (lambda: core.pytorch_pac_modulation([], [], 0.3), ValueError, "PAC modulation requires non-empty slow_phase"),
    (lambda: core.pytorch_pac_modulation([0.0], [], 0.3), ValueError,
     "PAC modulation requires non-empty fast_amplitude"),
    (lambda: core.pytorch_pac_modulation([0.0, INF], [1.0], 0.3), ValueError,
     "non-finite value in slow_phase at index 1: inf"),
    (lambda: core.pytorch_pac_modulation([0.0], [1.0, NAN], 0.3), ValueError,
     "non-finite value in fast_amplitude at index 1: NaN"),
    (lambda: core.pytorch_pac_modulation([0.0], [1.0], NAN), ValueError,
     "non-finite parameter: modulation_depth = NaN"),
    (lambda: core.pytorch_pac_modulation([0.0], [1.0], 0.3, 2.0, 1.0), ValueError,
     "invalid clamp range: amp_min=2, amp_max=1 (require amp_min <= amp_max)"),
    (lambda: core.pytorch_pac_modulation([0.0], [1.0], 0.3, amp_max=INF), ValueError,
     "invalid clamp range: amp_min=0.000001, amp_max=inf (require amp_min <= amp_max)"),
    # fused sub-step and multi-rate
    (lambda: core.pytorch_fused_sub_step_rk4(*POP, [0, 3, 1], 1, 0, 0, 0.1), ValueError,
     "invalid band label at index 1: 3 (expected 0, 1, or 2)"),
    (lambda: core.pytorch_fused_sub_step_rk4(*POP, [0, 256, 1], 1, 0, 0, 0.1), OverflowError, "freq_band"),
    (lambda: core.pytorch_fused_sub_step_rk4(*POP, [0, 1, 1], 1, 0, 0, 0.1, [1, 0, 5]), ValueError,
     "sub-step count for band 1 must be positive"),
    (lambda: core.pytorch_fused_sub_step_rk4(*POP, [0, 1, 1], 1, 0, 0, 0.1, [1, 3]), ValueError,
     "sub_steps_per_band must contain exactly 3 values, got 2"),
    (lambda: core.pytorch_fused_sub_step_rk4(*POP, [0, 1, 1], 1, 0, 0, 0.0), ValueError, "invalid parameter dt: 0"),
    (lambda: core.pytorch_fused_sub_step_rk4(*POP, [0, 1], 1, 0, 0, 0.1), ValueError,
     "length mismatch for freq_band: expected 3, got 2"),
    (lambda: core.pytorch_fused_sub_step_rk4([], [], [], [], 1, 0, 0, 0.1), ValueError, "phase must be non-empty"),
    (lambda: core.pytorch_multi_rate_rk4_step(POP[0], [1.0], POP[2], 1, 0, 0, 0.1, 1), ValueError,
     "length mismatch for amplitude: expected 3, got 1"),
    (lambda: core.pytorch_multi_rate_rk4_step(*POP, NAN, 0, 0, 0.1, 1), ValueError,
     "non-finite value in k at index 0: NaN"),
    (lambda: core.pytorch_multi_rate_rk4_step(*POP, 1, 0, 0, 0.1, 0), ValueError,
     "sub-step count for band 0 must be positive"),
    (lambda: core.pytorch_multi_rate_rk4_step(*POP, 1, 0, 0, 0.1, -1), OverflowError, "sub_steps"),
    (lambda: core.pytorch_multi_rate_rk4_step(*POP, 1, 0, 0, 1e-40, 2**40), ValueError,
     "mean-field compatibility step failed: invalid parameter: dt = 0"),
    (lambda: core.pytorch_multi_rate_rk4_step(*POP, 1, 0, 0, 0.1, 1, mean_field=1), TypeError, "mean_field"),
    (lambda: core.pytorch_multi_rate_derivatives(*POP, [0, 1, 2], 1, 0, 0, [1.0, 2.0]), ValueError,
     "band_frequencies must contain exactly 3 values, got 2"),
    (lambda: core.pytorch_multi_rate_derivatives(*POP, [0, 1, 2], 1, 0, 0, [1.0, INF, 2.0]), ValueError,
     "non-finite value in band_frequencies at index 1: inf"),
    (lambda: core.pytorch_multi_rate_derivatives(POP[0], POP[1], [0.0, NAN, 1.0], [0, 1, 2], 1, 0, 0), ValueError,
     "non-finite value in frequency at index 1: NaN"),
    # cross-band
    (lambda: core.pytorch_cross_band_coupling([0.0, 1.0], [0.0], [1.0], [2]), ValueError,
     "parent index at position 0 is 2, but slow length is 2"),
    (lambda: core.pytorch_cross_band_coupling([0.0], [0.0], [1.0], [0], 1.5), ValueError,
     "invalid parameter modulation_depth: 1.5"),
    (lambda: core.pytorch_cross_band_coupling([0.0], [0.0], [1.0], [0], -0.1), ValueError,
     "invalid parameter modulation_depth: -0.1"),
    (lambda: core.pytorch_cross_band_coupling([0.0], [0.0], [1.0], [0], 0.3, 20.0), ValueError,
     "invalid amplitude clamp [20, 10]"),
    (lambda: core.pytorch_cross_band_coupling([0.0], [0.0, 1.0], [1.0], [0, 0]), ValueError,
     "length mismatch for fast_amplitude: expected 2, got 1"),
    (lambda: core.pytorch_cross_band_coupling([], [0.0], [1.0], [0]), ValueError, "slow_phase must be non-empty"),
    # hierarchical order parameter
    (lambda: core.pytorch_hierarchical_order_param([0.0] * 3, [2, 2]), ValueError,
     "dimension mismatch for band_sizes: expected 4, got 3"),
    (lambda: core.pytorch_hierarchical_order_param([0.0] * 4, [1, 2]), ValueError,
     "dimension mismatch for band_sizes: expected 3, got 4"),
    (lambda: core.pytorch_hierarchical_order_param([0.0] * 4, [1, 0, 3]), ValueError,
     "sub-step count for band 1 must be positive"),
    (lambda: core.pytorch_hierarchical_order_param([0.0] * 4, [1, 2**64 - 1]), ValueError,
     "dimension overflow while validating band_sizes"),
    (lambda: core.pytorch_hierarchical_order_param([0.0, NAN], [2]), ValueError,
     "non-finite value in phase at index 1: NaN"),
    # discrete steps
    (lambda: core.pytorch_fused_discrete_step_full(**full_args(phase=[0.0] * 45, amplitude=[1.0] * 45)),
     ValueError, "phase length must be divisible by the total band size"),
    (lambda: core.pytorch_fused_discrete_step(**dense_args(), n_delta=2**64 - 1, n_theta=1, n_gamma=1), ValueError,
     "band-size sum overflow"),
    (lambda: core.pytorch_fused_discrete_step(**dense_args(), n_delta=0, n_theta=0, n_gamma=0), ValueError,
     "phase length must be divisible by the total band size"),
    (lambda: core.pytorch_fused_discrete_step(**dense_args(phase=[], amplitude=[]), **SIZES44), ValueError,
     "batch must be non-empty"),
    (lambda: core.pytorch_fused_discrete_step(**dense_args(), n_delta=4, n_theta=0, n_gamma=40), ValueError,
     "sub-step count for band 1 must be positive"),
    (lambda: core.pytorch_fused_discrete_step(**dense_args(w_theta=[0.0] * 63), **SIZES44), ValueError,
     "dimension mismatch for weight: expected 64, got 63"),
    (lambda: core.pytorch_fused_discrete_step(**dense_args(amplitude=[1.0] * 43), **SIZES44), ValueError,
     "dimension mismatch for amplitude: expected 44, got 43"),
    (lambda: core.pytorch_fused_discrete_step(**dense_args(freq_gamma=[1.0] * 31), **SIZES44), ValueError,
     "dimension mismatch for frequency: expected 32, got 31"),
    (lambda: core.pytorch_fused_discrete_step(**dense_args(mu_theta=NAN), **SIZES44), ValueError,
     "non-finite value in mu at index 0: NaN"),
    (lambda: core.pytorch_fused_discrete_step(**dense_args(), **SIZES44, dt=0.0), ValueError,
     "invalid parameter dt: 0"),
    (lambda: core.pytorch_fused_discrete_step(**dense_args(), **SIZES44, dt=INF), ValueError,
     "non-finite value in dt at index 0: inf"),
    (lambda: core.pytorch_fused_discrete_step_full(**full_args(w_pac_dt_weight=[0.0] * 63)), ValueError,
     "dimension mismatch for pac_weight: expected 64, got 63"),
    (lambda: core.pytorch_fused_discrete_step_full(**full_args(w_pac_tg_bias=[0.0] * 31)), ValueError,
     "dimension mismatch for pac_bias: expected 32, got 31"),
    (lambda: core.pytorch_fused_discrete_step_full(**full_args(w_pac_dt_bias=[0.0] * 7 + [NAN])), ValueError,
     "non-finite value in pac_bias at index 7: NaN"),
    # argument conversion
    (lambda: core.pytorch_pac_modulation("0.1", [1.0], 0.3), TypeError, "slow_phase"),
    (lambda: core.pytorch_pac_modulation([0.0, "x"], [1.0], 0.3), TypeError, "slow_phase"),
    (lambda: core.pytorch_pac_modulation(5, [1.0], 0.3), TypeError, "slow_phase"),
    (lambda: core.pytorch_pac_modulation([0.0], [1.0], "0.3"), TypeError, "modulation_depth"),
    (lambda: core.pytorch_pac_modulation([0.0], [1.0]), TypeError, "modulation_depth"),
    (lambda: core.pytorch_pac_modulation([0.0], [1.0], 0.3, bogus=1), TypeError, "bogus"),
    (lambda: core.pytorch_hierarchical_order_param([0.0], [1.5]), TypeError, "band_sizes"),
    (lambda: core.pytorch_pac_modulation([[0.0, 1.0]], [1.0], 0.3), TypeError, "slow_phase"),
]


@pytest.mark.parametrize("call,exc,text", ERRORS)
def test_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if exc is ValueError:
        assert str(info.value) == text
    else:
        assert text in str(info.value)


def test_registration_order_and_signatures():
    names = [n for n in core.__all__ if n.startswith("pytorch_")]
    assert names == ["pytorch_mean_field_rk4_step", "pytorch_sparse_knn_coupling", "pytorch_pac_modulation",
                     "pytorch_hierarchical_order_param", "pytorch_multi_rate_rk4_step",
                     "pytorch_multi_rate_derivatives", "pytorch_fused_sub_step_rk4", "pytorch_cross_band_coupling",
                     "pytorch_fused_discrete_step", "pytorch_fused_discrete_step_full"]
    i = core.__all__.index("pytorch_mean_field_rk4_step")
    assert core.__all__[i:i + 10] == names  # one register step adds all ten in a row
    assert core.pytorch_cross_band_coupling.__text_signature__ == \
        "(slow_phase, fast_phase, fast_amplitude, parent_idx, modulation_depth=0.3, epsilon=1e-6)"


def test_inputs_are_not_changed_and_results_are_new():
    phase = np.array([0.1, 0.2, 6.0])
    before = phase.copy()
    out = core.pytorch_mean_field_rk4_step(phase, [1.0] * 3, [0.0] * 3, 1.0, 0.1, 0.1, 0.5)
    np.testing.assert_array_equal(phase, before)
    assert isinstance(out, tuple) and all(isinstance(v, list) for v in out)
