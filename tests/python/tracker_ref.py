"""The phase tracker in plain Python: seeded weights from the PCG oracle, the parameters read back
from checkpoint bytes, a differentiable PyTorch form of encode / evolve / similarity, the greedy
matcher and autograd adapters around the bridge's contexts."""
import math

import numpy as np
import torch

from bands_ref import NAMES, oracle_params, scaled_uniform, torch_band_step
from pcg_oracle import pcg64
from record_reader import HEADER_SIZE, Reader
from train_layers_ref import TWO_PI, Wrap, cap, dl

HIDDEN = 64
ENCODERS = ["det_to_phase[0]", "det_to_phase[1]", "det_to_amp[0]", "det_to_amp[1]"]


def oracle_tracker(d, sizes, counter=0, key=0):
    """The seeded parameters in draw order: four linear layers (weight [in, out], bias), then the
    band network's 13 tensors, all from one stream."""
    n = sum(sizes)
    bg = pcg64(counter, key)
    layers = []
    for n_in, n_out in ((d, HIDDEN), (HIDDEN, n), (d, HIDDEN), (HIDDEN, n)):
        b = math.sqrt(6.0 / (n_in + n_out))
        w = scaled_uniform(bg, n_in * n_out, -b, b).reshape(n_in, n_out)
        layers.append((w, scaled_uniform(bg, n_out, -b, b)))
    return layers, oracle_params(*sizes, bg=bg)


def read_tracker(data):
    """(linear layers [(weight, bias)], band tensors by name, identities in order) from state_dict
    bytes; asserts the item layout: four linear items with present biases, 13 parameters, six
    constant markers, nothing after."""
    r = Reader(data)
    r.header()
    assert r.pos == HEADER_SIZE
    layers, ids = [], []
    for _ in range(4):
        (wid, w), bias = r.linear()
        assert bias is not None
        ids += [wid, bias[0]]
        layers.append((w, bias[1]))
    band = {}
    for name in NAMES:
        ident, v = r.param()
        ids.append(ident)
        band[name] = v
    for _ in range(6):
        r.constant()
    assert r.at_end()
    return layers, band, ids


def torch_params(data):
    layers, band, _ = read_tracker(data)
    lin = [(torch.tensor(w), torch.tensor(b)) for w, b in layers]
    net = [torch.tensor(band[n].T.copy() if n in ("w_pac_dt", "w_pac_tg") else band[n]) for n in NAMES]
    return lin, net


def softplus(z):
    return torch.log(torch.exp(z) + 1.0)


def torch_encode(x, lin):
    (w0, b0), (w1, b1), (a0, c0), (a1, c1) = lin
    zp = torch.relu(x @ w0 + b0) @ w1 + b1
    za = torch.relu(x @ a0 + c0) @ a1 + c1
    return Wrap.apply(zp), softplus(za)


def torch_evolve(phase, amp, net, sizes, steps):
    for _ in range(steps):
        phase, amp = torch_band_step(phase, amp, net, sizes, 0.01)
    return phase, amp


def torch_similarity(a, b):
    k = a.shape[1]
    return torch.cos(a.unsqueeze(1) - b.unsqueeze(0)).sum(-1) / (math.sqrt(k) + 1e-6) ** 2


def greedy(sim, threshold):
    """Rows by descending maximum (ties by row), each takes its first best column if free and
    strictly above the threshold."""
    n, m = sim.shape
    out = [-1] * n
    if m == 0:
        return out
    best = sim.max(axis=1)
    taken = set()
    for i in sorted(range(n), key=lambda i: (-best[i], i)):
        j = int(np.argmax(sim[i]))
        if best[i] > threshold and j not in taken:
            out[i] = j
            taken.add(j)
    return out


class EncodeFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, x):
        p, a, c = bridge.encode(dl(x))
        ctx.bctx = c
        return cap(p), cap(a)

    @staticmethod
    def backward(ctx, gp, ga):
        return None, cap(ctx.bctx.backward(dl(gp), dl(ga)))


class EvolveFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, phase, amp):
        p, a, c = bridge.evolve(dl(phase), dl(amp))
        ctx.bctx = c
        return cap(p), cap(a)

    @staticmethod
    def backward(ctx, gp, ga):
        g1, g2 = ctx.bctx.backward(dl(gp), dl(ga))
        return None, cap(g1), cap(g2)


class SimilarityFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, bridge, a, b):
        s, c = bridge.phase_similarity(dl(a), dl(b))
        ctx.bctx = c
        return cap(s)

    @staticmethod
    def backward(ctx, g):
        g1, g2 = ctx.bctx.backward(dl(g))
        return None, cap(g1), cap(g2)


def circular_gap(a, b):
    d = np.abs(np.asarray(a) - np.asarray(b))
    return np.minimum(d, TWO_PI - d)
