"""Plain-PyTorch slot attention and temporal slot-attention tracker, parameters read from the
bridges' checkpoint bytes, and autograd adapters around the bridges."""
import math

import numpy as np
import torch

from pcg_oracle import pcg64, uniform
from record_reader import Reader
import sleef_ref
from train_layers_ref import sigmoid_f32

TWO_PI = 6.283185307179586


# ---------------------------------------------------------------- checkpoint walk

class Walk:
    """Reads a checkpoint item unit by unit: the values of every tensor by name, and the byte span
    of every unit (a parameter, an optional bias with its tag, a constant) for splicing records."""

    def __init__(self, blob):
        self.r = Reader(blob)
        self.r.header()
        self.blob = bytes(blob)
        self.values, self.spans, self.ids = {}, [], {}

    def _span(self, name, start):
        self.spans.append((name, start, self.r.pos))

    def param(self, name):
        s = self.r.pos
        ident, arr = self.r.param()
        self.values[name], self.ids[name] = torch.from_numpy(arr.copy()), ident
        self._span(name, s)

    def linear(self, name):
        self.param(name + ".weight")
        s = self.r.pos
        if self.r.option():
            ident, arr = self.r.param()
            self.values[name + ".bias"], self.ids[name + ".bias"] = torch.from_numpy(arr.copy()), ident
        else:
            self.values[name + ".bias"] = None
        self._span(name + ".bias", s)

    def constant(self, name):
        s = self.r.pos
        self.r.constant()
        self._span(name, s)

    def layer_norm(self, name):
        self.param(name + ".gamma")
        self.param(name + ".beta")
        self.constant(name + ".eps")

    def gru(self, name):
        for gate in ("update", "reset", "new"):
            self.linear(f"{name}.{gate}_input")
            self.linear(f"{name}.{gate}_hidden")
        self.constant(name + ".hidden")

    def slot_attention(self, p=""):
        self.param(p + "slot_mu")
        self.param(p + "slot_log_sigma")
        for n in ("norm_inputs", "norm_slots", "norm_mlp"):
            self.layer_norm(p + n)
        for n in ("project_k", "project_v", "project_q"):
            self.linear(p + n)
        self.gru(p + "gru")
        self.linear(p + "mlp[0]")
        self.linear(p + "mlp[1]")
        for n in ("num_slots", "slot_dim", "input_dim", "num_iterations", "eps", "scale"):
            self.constant(p + n)

    def temporal(self):
        self.linear("det_encoder[0]")
        self.linear("det_encoder[1]")
        self.slot_attention("slot_attention.")
        self.gru("temporal_gru")
        self.layer_norm("layer_norm")
        for n in ("num_slots", "slot_dim", "match_threshold"):
            self.constant(n)


def slot_params(blob):
    w = Walk(blob)
    w.slot_attention()
    assert w.r.at_end()
    return w


def temporal_params(blob):
    w = Walk(blob)
    w.temporal()
    assert w.r.at_end()
    return w


def splice(base, replacements):
    """The checkpoint `base` (a Walk) with the named units replaced by byte strings."""
    out = base.blob[: base.spans[0][1]]
    for name, s, e in base.spans:
        out += replacements.get(name, base.blob[s:e])
    return out


def unit(walk, name):
    for n, s, e in walk.spans:
        if n == name:
            return walk.blob[s:e]
    raise KeyError(name)


# ---------------------------------------------------------------- oracles

def oracle_noise(n, counter, key):
    """Box-Muller on the PCG64 oracle's draws with the SLEEF maths functions."""
    u = uniform(pcg64(counter, key), 2 * ((n + 1) // 2))
    out = []
    for j in range(0, n, 2):
        u1, u2 = float(u[j]), float(u[j + 1])
        radius = math.sqrt(-2.0 * float(sleef_ref.log(max(u1, 2.0**-1022))))
        angle = TWO_PI * u2
        out.append(radius * float(sleef_ref.cos(angle)))
        if j + 1 < n:
            out.append(radius * float(sleef_ref.sin(angle)))
    return out


class Stream:
    """Consumes the PCG64 oracle's draws in order."""

    def __init__(self, counter, key):
        self.bg = pcg64(counter, key)

    def uniform(self, n, lo, hi):
        scale = hi - lo
        while lo + scale * (1 - 2.0**-53) >= hi:
            scale = np.nextafter(scale, 0.0)
        return np.array([lo + float(x) * scale for x in uniform(self.bg, n)])

    def linear(self, n_in, n_out, bias):
        b = math.sqrt(6.0 / (n_in + n_out))
        w = self.uniform(n_in * n_out, -b, b).reshape(n_in, n_out)
        return w, (self.uniform(n_out, -b, b) if bias else None)

    def gru(self, n_in, d):
        out = []
        for _ in range(3):
            out.append(self.linear(n_in, d, True))
            out.append(self.linear(d, d, True))
        return out

    def slot_attention(self, s, d, n_in, hidden):
        mu = np.array([float(x) * 0.06928203230275509 - 0.034641016151377546 for x in uniform(self.bg, d)])
        return {
            "slot_mu": mu.reshape(1, 1, d),
            "project_k": self.linear(n_in, d, False),
            "project_v": self.linear(n_in, d, False),
            "project_q": self.linear(d, d, False),
            "gru": self.gru(d, d),
            "mlp[0]": self.linear(d, hidden, True),
            "mlp[1]": self.linear(hidden, d, True),
        }


# ---------------------------------------------------------------- PyTorch re-implementations

def layer_norm(x, v, name, eps=1e-5):
    c = x - x.mean(-1, keepdim=True)
    var = (c * c).sum(-1, keepdim=True) / x.shape[-1]
    return c / torch.sqrt(var + eps) * v[name + ".gamma"] + v[name + ".beta"]


def linear(x, v, name):
    y = x @ v[name + ".weight"]
    b = v.get(name + ".bias")
    return y if b is None else y + b


def gru(x, h, v, name):
    g = lambda gate, a, part: linear(a, v, f"{name}.{gate}_{part}")
    z = sigmoid_f32(g("update", x, "input") + g("update", h, "hidden"))
    r = sigmoid_f32(g("reset", x, "input") + g("reset", h, "hidden"))
    n = torch.tanh(g("new", x, "input") + g("new", r * h, "hidden"))
    return n * (1 - z) + z * h


def slot_attention(v, inputs, noise, num_slots, iterations, eps=1e-8, p=""):
    """inputs [B, N, input_dim], noise [B, S, D] -> slots [B, S, D]."""
    b = inputs.shape[0]
    d = v[p + "slot_mu"].shape[-1]
    x = layer_norm(inputs, v, p + "norm_inputs")
    k, val = linear(x, v, p + "project_k"), linear(x, v, p + "project_v")
    slots = v[p + "slot_mu"].expand(b, num_slots, d) + torch.exp(v[p + "slot_log_sigma"]).expand(b, num_slots, d) * noise
    scale = float(d) ** -0.5
    for _ in range(iterations):
        prev = slots
        q = linear(layer_norm(slots, v, p + "norm_slots"), v, p + "project_q")
        logits = (k @ q.transpose(1, 2)) * scale
        e = torch.exp(logits - logits.max(dim=2, keepdim=True).values.detach())
        attn = e / e.sum(dim=2, keepdim=True)
        w = attn / (attn.sum(dim=1, keepdim=True) + eps)
        updates = w.transpose(1, 2) @ val
        slots = gru(updates.reshape(-1, 1, d), prev.reshape(-1, 1, d), v, p + "gru").reshape(b, num_slots, d)
        h = torch.relu(linear(layer_norm(slots, v, p + "norm_mlp"), v, p + "mlp[0]"))
        slots = slots + linear(h, v, p + "mlp[1]")
    return slots


def process_frame(v, det, noise, num_slots, iterations, prev=None):
    d = v["det_encoder[1].weight"].shape[1]
    h = linear(torch.relu(linear(det, v, "det_encoder[0]")), v, "det_encoder[1]")
    slots = slot_attention(v, h.unsqueeze(0), noise, num_slots, iterations, p="slot_attention.")
    if prev is None:
        return slots
    y = gru(slots.reshape(num_slots, 1, d), prev.reshape(num_slots, 1, d), v, "temporal_gru")
    return layer_norm(y.reshape(1, num_slots, d), v, "layer_norm")


def cosine(a, b):
    na = a / torch.sqrt((a**2).sum(1, keepdim=True))
    nb = b / torch.sqrt((b**2).sum(1, keepdim=True))
    return na @ nb.t()


# ---------------------------------------------------------------- autograd adapters

def cap(t):
    return torch.from_dlpack(t)


def dl(t):
    return t.detach().contiguous()


class SlotAttentionFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, inputs, seed):
        out, c = bridge.forward(dl(inputs), seed)
        ctx.bctx = c
        return cap(out)

    @staticmethod
    def backward(ctx, g):
        return None, cap(ctx.bctx.backward(dl(g))), None


class ProcessFrameFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, det, seed, prev):
        out, c = bridge.process_frame(dl(det), seed, None if prev is None else dl(prev))
        ctx.bctx = c
        return cap(out)

    @staticmethod
    def backward(ctx, g):
        gd, gp = ctx.bctx.backward(dl(g))
        return None, cap(gd), None, (None if gp is None else cap(gp))


class SimilarityFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, a, b):
        out, c = bridge.slot_similarity(dl(a), dl(b))
        ctx.bctx = c
        return cap(out)

    @staticmethod
    def backward(ctx, g):
        ga, gb = ctx.bctx.backward(dl(g))
        return None, cap(ga), cap(gb)
