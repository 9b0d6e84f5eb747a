"""Plain-Python/NumPy re-implementations of the oscillator models and integrators, used as
oracles by the dynamics tests. Transcendentals through SLEEF's scalar functions (sleef_ref, the
bits of the core's maths layer), in the core's order of operations, so results can be compared to
the last bit. The pair sums are written twice: `pair_sums` in the core's angle-difference form,
`pair_sums_direct` pair by pair as the formulas read (for the accuracy tests)."""
import math

import numpy as np

import pcg_oracle
import sleef_ref

TAU = 6.283185307179586
CLAMP = 10000.0


def guard(x):
    if math.isnan(x):
        return 0.0
    return max(-CLAMP, min(CLAMP, x))


def wrap_diff(d):
    return sleef_ref.atan2(sleef_ref.sin(d), sleef_ref.cos(d))


def trig(phase):
    """sin and cos of every phase, as one fused sincos each."""
    s, c = sleef_ref.sincos(np.asarray(phase, dtype=np.float64))
    return [float(x) for x in s], [float(x) for x in c]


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


def _rotate_back(si, ci, p, q):
    return ci * p - si * q, ci * q + si * p


def _row_sums(w, u, v):
    """Four interleaved partial sums over j, zero weights skipped, combined (0 + 1) + (2 + 3)."""
    a, b = [0.0] * 4, [0.0] * 4
    for j in range(len(w)):
        if w[j] != 0.0:
            a[j % 4] += w[j] * u[j]
            b[j % 4] += w[j] * v[j]
    return (a[0] + a[1]) + (a[2] + a[3]), (b[0] + b[1]) + (b[2] + b[3])


def pair_sums(phase, amp, mode, K):
    """S, C and the sparse k (None for full) of the pairwise modes in the core's order: full
    coupling through the angle-difference identity on phases measured from the mean phase,
    sparse coupling pair by pair with one fused sincos per pair."""
    n = len(phase)
    S, C = [0.0] * n, [0.0] * n
    kind, payload = mode
    if kind == "full":
        s0, c0 = trig(phase)
        x = y = 0.0
        for j in range(n):
            y += amp[j] * s0[j]
        for j in range(n):
            x += amp[j] * c0[j]
        phi = sleef_ref.atan2(y, x)
        if not math.isfinite(phi):
            phi = 0.0
        sn, cs = trig([p - phi for p in phase])
        as_ = [amp[j] * sn[j] for j in range(n)]
        ac = [amp[j] * cs[j] for j in range(n)]
        if payload is not None:
            for i in range(n):
                p, q = _row_sums(payload[i * n:(i + 1) * n], as_, ac)
                S[i], C[i] = _rotate_back(sn[i], cs[i], p, q)
            return S, C, None
        w = (1.0 / n) * K
        if w == 0.0:
            return S, C, None
        p = q = 0.0
        for j in range(n):
            p += as_[j]
        for j in range(n):
            q += ac[j]
        for i in range(n):
            si, ci = _rotate_back(sn[i], cs[i], p, q)
            S[i], C[i] = w * si, w * (ci - amp[i])
        return S, C, None
    k = payload if payload is not None else default_k(n)
    w = K / k
    if w == 0.0:
        return S, C, k
    for i, nb in enumerate(knn(phase, k)):
        ds, dc = trig([phase[j] - phase[i] for j in nb])
        for r, j in enumerate(nb):
            S[i] += amp[j] * (w * ds[r])
            C[i] += amp[j] * (w * dc[r])
    return S, C, k


def pair_sums_direct(phase, amp, mode, K):
    """S, C and the sparse k (None for full) of the pairwise modes, pair by pair."""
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
                S[i] += amp[j] * (w * sleef_ref.sin(d))
                C[i] += amp[j] * (w * sleef_ref.cos(d))
        return S, C, None
    k = payload if payload is not None else default_k(n)
    w = K / k
    for i, nb in enumerate(knn(phase, k)):
        if w == 0.0:
            continue
        for j in nb:
            d = wrap_diff(phase[j] - phase[i])
            S[i] += amp[j] * (w * sleef_ref.sin(d))
            C[i] += amp[j] * (w * sleef_ref.cos(d))
    return S, C, k


def order_parameter(phase, amp):
    """Four interleaved partial sums, combined (0 + 1) + (2 + 3)."""
    n = len(phase)
    sn, cs = trig(phase)
    px, py = [0.0] * 4, [0.0] * 4
    for j in range(n):
        px[j % 4] += amp[j] * cs[j]
        py[j % 4] += amp[j] * sn[j]
    x = (px[0] + px[1]) + (px[2] + px[3])
    y = (py[0] + py[1]) + (py[2] + py[3])
    inv = 1.0 / n
    x, y = x * inv, y * inv
    return sleef_ref.atan2(y, x), math.sqrt(y * y + x * x)


def floor_amp(a):
    return 1e-8 if math.isnan(a) else max(a, 1e-8)


def kuramoto(state, mode, K, lam, gamma, hopf_mu=None, direct=False):
    """Kuramoto derivatives; with `hopf_mu` set, the Hopf model's. `direct` takes the pair sums
    pair by pair."""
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
        off_s, off_c = trig([psi - p for p in phase])
        for i in range(n):
            s, c = off_s[i], off_c[i]
            if hopf:
                dth[i] = (kr * s) / floor_amp(amp[i]) + freq[i]
                da[i] = kr * c + cubic(amp[i])
            else:
                dth[i] = kr * s + freq[i]
                da[i] = kr * c - lam * amp[i]
            dw[i] = inv * (g * s)
    else:
        S, C, k = (pair_sums_direct if direct else pair_sums)(phase, amp, mode, K)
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
    sn, cs = trig(phase)
    x = [amp[i] * cs[i] for i in range(n)]
    y = [amp[i] * sn[i] for i in range(n)]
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
        c, s = cs[i], sn[i]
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
    g = sleef_ref.cos(offset + mean) * depth + 1.0
    out = []
    for a in fast:
        o = g * a
        out.append(1e-6 if math.isnan(o) else min(max(o, 1e-6), 10.0))
    return out
