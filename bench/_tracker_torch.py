"""The trackers' pieces in plain PyTorch for the benchmarks that compare against them: greedy
matching, the draws of velk's Seed through NumPy's PCG64 (Gaussian slot noise, the PGD start, the
evaluation's synthetic sequences), and the slot trackers batched with a bridge's own weights (read
from its state_dict): slot attention in the module's GRU form (the reset gate scales the hidden
state before its product), the temporal tracker's encoder, GRU and layer norm, cosine similarity.
Linear weights are [in, out] (x @ W + b); the three input products of a GRU run as one product,
its two hidden gate products as one."""
import math

import numpy as np
import torch
import torch.nn.functional as F

from _records import params

TWO_PI = 2 * math.pi

# Record layouts ("p" parameter, "o" optional parameter, "c" constant marker).
_LINEAR, _NORM, _GRU = "po", "ppc", "po" * 6 + "c"
SLOT_ATTENTION = "pp" + _NORM * 3 + _LINEAR * 3 + _GRU + _LINEAR * 2 + "c" * 6
TEMPORAL = _LINEAR * 2 + SLOT_ATTENTION + _GRU + _NORM + "ccc"
NO_GRU = _LINEAR * 2 + SLOT_ATTENTION + "cc"


def _gru(it):
    lin = [(next(it), next(it)) for _ in range(6)]
    (zi, bzi), (zh, bzh), (ri, bri), (rh, brh), (ni, bni), (nh, bnh) = lin
    return {"wi": torch.cat([zi, ri, ni], 1), "bi": torch.cat([bzi, bri, bni]), "wh": torch.cat([zh, rh], 1),
            "bh": torch.cat([bzh, brh]), "nh": nh, "bnh": bnh}


def weights(bridge, layout):
    """The tracker's tensors by name (slot-attention ones under "sa")."""
    it = iter(torch.from_numpy(v) if v is not None else None for v in params(bridge.state_dict(), layout))
    w = {"det": [(next(it), next(it)), (next(it), next(it))]}
    sa = {"mu": next(it), "log_sigma": next(it), "ln": [(next(it), next(it)) for _ in range(3)],
          "k": next(it), "kb": next(it), "v": next(it), "vb": next(it), "q": next(it), "qb": next(it)}
    sa["gru"] = _gru(it)
    sa["mlp"] = [(next(it), next(it)), (next(it), next(it))]
    w["sa"] = sa
    if layout == TEMPORAL:
        w["gru"] = _gru(it)
        w["ln"] = (next(it), next(it))
    return w


def gru(x, h, g):
    d = h.shape[-1]
    gi = x @ g["wi"] + g["bi"]
    gh = h @ g["wh"] + g["bh"]
    z = torch.sigmoid(gi[..., :d] + gh[..., :d])
    r = torch.sigmoid(gi[..., d:2 * d] + gh[..., d:])
    n = torch.tanh(gi[..., 2 * d:] + ((r * h) @ g["nh"] + g["bnh"]))
    return n * (1.0 - z) + z * h


def layer_norm(x, gb):
    return F.layer_norm(x, (x.shape[-1],), gb[0], gb[1], 1e-5)


def slot_attention(inputs, noise, sa, iterations, eps=1e-8):
    """inputs [B, N, D], noise [B, S, D] -> slots [B, S, D]."""
    b, s, d = noise.shape
    x = layer_norm(inputs, sa["ln"][0])
    k, v = x @ sa["k"], x @ sa["v"]
    slots = sa["mu"] + torch.exp(sa["log_sigma"]) * noise
    scale = d ** -0.5
    for _ in range(iterations):
        q = layer_norm(slots, sa["ln"][1]) @ sa["q"]
        attn = torch.softmax(torch.bmm(k, q.transpose(1, 2)) * scale, dim=2)
        w = attn / (attn.sum(dim=1, keepdim=True) + eps)
        slots = gru(torch.bmm(w.transpose(1, 2), v), slots, sa["gru"])
        (m0, b0), (m1, b1) = sa["mlp"]
        slots = slots + (torch.relu(layer_norm(slots, sa["ln"][2]) @ m0 + b0) @ m1 + b1)
    return slots


def bind(det, noise, w, iterations):
    """Detections [B, N, det_dim] -> slots [B, S, D] (encoder, then slot attention)."""
    (w0, b0), (w1, b1) = w["det"]
    return slot_attention(torch.relu(det @ w0 + b0) @ w1 + b1, noise, w["sa"], iterations)


def carry(slots, prev, w):
    return layer_norm(gru(slots, prev, w["gru"]), w["ln"])


def cosine(a, b):
    """[B, K, D] x [B, K, D] -> [B, K, K] (rows normalised without epsilon)."""
    return torch.bmm(a / a.norm(dim=-1, keepdim=True), (b / b.norm(dim=-1, keepdim=True)).transpose(1, 2))


def greedy(s, threshold):
    """Rows by descending best value (ties by row), each takes its best column if free and above."""
    out = [-1] * s.shape[0]
    if s.shape[1] == 0:
        return out
    best, arg = s.max(1), s.argmax(1)
    taken = set()
    for i in np.argsort(-best, kind="stable"):
        j = int(arg[i])
        if best[i] > threshold and j not in taken:
            out[i] = j
            taken.add(j)
    return out


# ---------------------------------------------------------------- velk's Seed through NumPy

_MULT = 0x2360ED051FC65DA44385DF649FCCF645
_MASK = (1 << 128) - 1


def pcg64(counter, key=0):
    """NumPy's PCG64 positioned as Seed(counter, key)."""
    inc = ((key << 1) | 1) & _MASK
    bg = np.random.PCG64()
    bg.state = {"bit_generator": "PCG64", "state": {"state": (inc * (_MULT + 1)) & _MASK, "inc": inc},
                "has_uint32": 0, "uinteger": 0}
    bg.advance(counter)
    return bg


def unit(bg, n):
    return (bg.random_raw(n).astype(np.uint64) >> np.uint64(11)).astype(np.float64) * 2.0**-53


def noise(bg, n):
    """n Gaussian values by Box-Muller on pairs of draws, as the slot noise draws them."""
    u = unit(bg, 2 * ((n + 1) // 2))
    r = np.sqrt(-2.0 * np.log(np.maximum(u[0::2], 2.0**-1022)))
    out = np.empty(u.size)
    out[0::2], out[1::2] = r * np.cos(TWO_PI * u[1::2]), r * np.sin(TWO_PI * u[1::2])
    return out[:n]


def uniform_symmetric(bg, n, eps):
    """n draws in [-eps, eps), as the PGD start draws them."""
    scale = 2 * eps
    while -eps + scale * (1 - 2.0**-53) >= eps:
        scale = float(np.nextafter(scale, 0.0))
    return -eps + unit(bg, n) * scale


def clevr_sequence(counter, n, frames, d):
    """One unperturbed synthetic sequence (the evaluation's generator) from Seed(counter, 0)."""
    u = iter(unit(pcg64(counter), 2 * n * d).tolist())
    pos = np.array([[10.0 * next(u), 10.0 * next(u)] for _ in range(n)])
    scale = 1.5
    while 0.5 + scale * (1 - 2.0**-53) >= 2.0:
        scale = float(np.nextafter(scale, 0.0))
    vel = []
    for _ in range(n):
        speed, theta = 0.5 + next(u) * scale, TWO_PI * next(u)
        vel.append([speed * math.cos(theta), speed * math.sin(theta)])
    vel = np.array(vel)
    app = []
    for _ in range(n):
        row = []
        for _ in range(d - 2):
            u1, u2 = max(next(u), 2.0**-1022), next(u)
            row.append(0.5 * (math.sqrt(-2.0 * math.log(u1)) * math.cos(TWO_PI * u2)))
        app.append(row)
    app = np.array(app).reshape(n, d - 2)
    out = []
    for t in range(frames):
        if t > 0:
            pos = pos + 0.1 * vel
        vel = np.where(pos < 0.0, np.abs(vel), np.where(pos > 10.0, -np.abs(vel), vel))
        pos = np.clip(pos, 0.0, 10.0)
        out.append(torch.from_numpy(np.concatenate([pos, app], 1)))
    return out
