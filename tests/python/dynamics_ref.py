"""Plain-Python/NumPy re-implementations of the oscillator models and integrators, used as
oracles by the dynamics tests. Scalar `math` calls (the C library's) in the documented order of
operations, so results can be compared to the last bit."""
import math

import numpy as np

import pcg_oracle

TAU = 6.283185307179586
CLAMP = 10000.0


def guard(x):
    if math.isnan(x):
        return 0.0
    return max(-CLAMP, min(CLAMP, x))


def wrap_diff(d):
    return math.atan2(math.sin(d), math.cos(d))


def default_k(n):
    return min(max(math.ceil(math.log2(n)), 1), n - 1)


def total_order_key(x):
    bits = np.array([x], dtype=np.float64).view(np.uint64)[0].item()
    return (~bits) & (2**64 - 1) if bits >> 63 else bits | (1 << 63)


def knn(phase, k):
    n = len(phase)
    order = sorted(range(n), key=lambda i: (total_order_key(phase[i]), i))
    rank = {j: p for p, j in enumerate(order)}
    offs = [-d for d in range(1, k // 2 + 1)] + list(range(1, k - k // 2 + 1))
    return [[order[(rank[i] + d) % n] for d in offs] for i in range(n)]


def pair_sums(phase, amp, mode, K):
    """S, C and the sparse k (None for full) of the pairwise modes."""
    n = len(phase)
    S, C = [0.0] * n, [0.0] * n
    kind, payload = mode
    if kind == "full":
        for i in range(n):
            for j in range(n):
                if payload is None:
                    if j == i:
                        continue
                    w = (1.0 / n) * K
                else:
                    w = payload[i * n + j]
                if w == 0.0:
                    continue
                d = wrap_diff(phase[j] - phase[i])
                S[i] += amp[j] * (w * math.sin(d))
                C[i] += amp[j] * (w * math.cos(d))
        return S, C, None
    k = payload if payload is not None else default_k(n)
    w = K / k
    for i, nb in enumerate(knn(phase, k)):
        if w == 0.0:
            continue
        for j in nb:
            d = wrap_diff(phase[j] - phase[i])
            S[i] += amp[j] * (w * math.sin(d))
            C[i] += amp[j] * (w * math.cos(d))
    return S, C, k


def order_parameter(phase, amp):
    n = len(phase)
    x = y = 0.0
    for j in range(n):
        x += amp[j] * math.cos(phase[j])
        y += amp[j] * math.sin(phase[j])
    inv = 1.0 / n
    x, y = x * inv, y * inv
    return math.atan2(y, x), math.sqrt(y * y + x * x)


def floor_amp(a):
    return 1e-8 if math.isnan(a) else max(a, 1e-8)


def kuramoto(state, mode, K, lam, gamma, hopf_mu=None):
    """Kuramoto derivatives; with `hopf_mu` set, the Hopf model's."""
    phase, amp, freq = (list(map(float, x)) for x in state)
    n = len(phase)
    hopf = hopf_mu is not None
    cubic = (lambda a: hopf_mu * a - a * (a * a)) if hopf else None
    if n < 2:
        da = [cubic(a) for a in amp] if hopf else [a * (-lam) for a in amp]
        return freq, da, [0.0] * n
    dth, da, dw = [0.0] * n, [0.0] * n, [0.0] * n
    inv = 1.0 / n
    if mode[0] == "mean_field":
        psi, r = order_parameter(phase, amp)
        kr = r * K
        g = kr * gamma
        for i in range(n):
            s, c = math.sin(psi - phase[i]), math.cos(psi - phase[i])
            if hopf:
                dth[i] = (kr * s) / floor_amp(amp[i]) + freq[i]
                da[i] = kr * c + cubic(amp[i])
            else:
                dth[i] = kr * s + freq[i]
                da[i] = kr * c - lam * amp[i]
            dw[i] = inv * (g * s)
    else:
        S, C, k = pair_sums(phase, amp, mode, K)
        for i in range(n):
            if hopf:
                dth[i] = freq[i] + S[i] / floor_amp(amp[i])
                da[i] = cubic(amp[i]) + C[i]
            else:
                dth[i] = freq[i] + S[i]
                da[i] = C[i] - lam * amp[i]
            dw[i] = (gamma * S[i]) / k if k is not None else inv * (gamma * S[i])
    return [guard(x) for x in dth], [guard(x) for x in da], [guard(x) for x in dw]


def stuart_landau(state, mode, K, mu):
    phase, amp, freq = (list(map(float, x)) for x in state)
    n = len(phase)
    if n < 2:
        return freq, [mu * a - a * (a * a) for a in amp], [0.0] * n
    x = [amp[i] * math.cos(phase[i]) for i in range(n)]
    y = [amp[i] * math.sin(phase[i]) for i in range(n)]
    cx, cy = [0.0] * n, [0.0] * n
    kind, payload = mode
    if kind == "mean_field" or (kind == "full" and payload is None):
        mx = my = 0.0
        for j in range(n):
            mx += x[j]
        for j in range(n):
            my += y[j]
        inv = 1.0 / n
        mx, my = mx * inv, my * inv
        cx = [K * (mx - x[i]) for i in range(n)]
        cy = [K * (my - y[i]) for i in range(n)]
    elif kind == "full":
        for i in range(n):
            for j in range(n):
                w = payload[i * n + j]
                if w != 0.0:
                    cx[i] += (x[j] - x[i]) * w
                    cy[i] += (y[j] - y[i]) * w
    else:
        k = payload if payload is not None else default_k(n)
        w = K / k
        for i, nb in enumerate(knn(phase, k)):
            for j in nb:
                cx[i] += (x[j] - x[i]) * w
                cy[i] += (y[j] - y[i]) * w
    dth, da = [0.0] * n, [0.0] * n
    for i in range(n):
        a2 = amp[i] * amp[i]
        dx = ((mu * x[i] - freq[i] * y[i]) - a2 * x[i]) + cx[i]
        dy = ((mu * y[i] + freq[i] * x[i]) - a2 * y[i]) + cy[i]
        c, s = math.cos(phase[i]), math.sin(phase[i])
        dth[i] = (c * dy - s * dx) / floor_amp(amp[i])
        da[i] = c * dx + s * dy
    return [guard(v) for v in dth], [guard(v) for v in da], [0.0] * n


def sanitize_amp(a):
    if math.isnan(a):
        return 1e-6
    return min(max(a, 1e-6), 10.0)


def wrap(p):
    r = math.fmod(p, TAU)
    return r + TAU if r < 0 else r


def euler_step(f, state, dt):
    p, a, w = (list(map(float, x)) for x in state)
    dp, da, dw = f((p, a, w))
    n = len(p)
    return ([wrap(p[i] + dt * dp[i]) for i in range(n)],
            [sanitize_amp(a[i] + dt * da[i]) for i in range(n)],
            [w[i] + dt * dw[i] for i in range(n)])


def rk4_step(f, state, dt):
    y = [list(map(float, x)) for x in state]
    n = len(y[0])

    def stage(k, scale):
        return ([y[0][i] + scale * k[0][i] for i in range(n)],
                [sanitize_amp(y[1][i] + scale * k[1][i]) for i in range(n)],
                [y[2][i] + scale * k[2][i] for i in range(n)])

    k1 = f(y)
    k2 = f(stage(k1, dt / 2))
    k3 = f(stage(k2, dt / 2))
    k4 = f(stage(k3, dt))
    sixth = dt / 6
    new = [[y[f_][i] + sixth * (((k1[f_][i] + 2 * k2[f_][i]) + 2 * k3[f_][i]) + k4[f_][i])
            for i in range(n)] for f_ in range(3)]
    return [wrap(p) for p in new[0]], [sanitize_amp(a) for a in new[1]], new[2]


def pcg(counter, key):
    """NumPy's PCG64 positioned like Seed(counter, key)."""
    return pcg_oracle.pcg64(counter, key)


def uniform(bg):
    """One next_f64 draw."""
    return float(pcg_oracle.uniform(bg, 1)[0])


def modulate_reference(depth, slow, fast, offset):
    mean = 0.0
    for x in slow:
        mean += x
    mean /= len(slow)
    g = math.cos(offset + mean) * depth + 1.0
    out = []
    for a in fast:
        o = g * a
        out.append(1e-6 if math.isnan(o) else min(max(o, 1e-6), 10.0))
    return out
