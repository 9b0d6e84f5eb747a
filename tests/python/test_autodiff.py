"""Tensor library gradients against PyTorch autograd, through the test-only `_velk_adtest` module.

A program is a list of (op, [registers], [floats], [ints]); registers are the float inputs, then
the int inputs, then each op's result. The same program runs in the library and in PyTorch.
"""
import math

import numpy as np
import pytest

import sleef_ref
from build_modules import load_test_module

torch = pytest.importorskip("torch")


ad = load_test_module("_velk_adtest")
pytestmark = pytest.mark.skipif(ad is None, reason="_velk_adtest not built (configure with -DVELK_BUILD_TESTS=ON)")

TWO_PI = 6.283185307179586


def _rep(x, axis, times):
    reps = [1] * x.dim()
    reps[axis] = times
    return x.repeat(*reps)


def _scatter(base, idx, src, axis):
    return base.scatter(axis, idx, src)


TORCH = {
    "add": lambda r, f, i: r[0] + r[1],
    "sub": lambda r, f, i: r[0] - r[1],
    "mul": lambda r, f, i: r[0] * r[1],
    "div": lambda r, f, i: r[0] / r[1],
    "add_s": lambda r, f, i: r[0] + f[0],
    "sub_s": lambda r, f, i: r[0] - f[0],
    "rsub_s": lambda r, f, i: f[0] - r[0],
    "mul_s": lambda r, f, i: r[0] * f[0],
    "div_s": lambda r, f, i: r[0] / f[0],
    "rdiv_s": lambda r, f, i: f[0] / r[0],
    "neg": lambda r, f, i: -r[0],
    "sin": lambda r, f, i: torch.sin(r[0]),
    "cos": lambda r, f, i: torch.cos(r[0]),
    "tanh": lambda r, f, i: torch.tanh(r[0]),
    "exp": lambda r, f, i: torch.exp(r[0]),
    "log": lambda r, f, i: torch.log(r[0]),
    "erf": lambda r, f, i: torch.erf(r[0]),
    "sqrt": lambda r, f, i: torch.sqrt(r[0]),
    "abs": lambda r, f, i: torch.abs(r[0]),
    "relu": lambda r, f, i: torch.relu(r[0]),
    "gelu": lambda r, f, i: torch.nn.functional.gelu(r[0]),
    "sigmoid": lambda r, f, i: torch.sigmoid(r[0]),
    "wrap_phase": lambda r, f, i: torch.fmod(torch.fmod(r[0], TWO_PI) + TWO_PI, TWO_PI),
    "remainder": lambda r, f, i: torch.fmod(torch.fmod(r[0], f[0]) + f[0], f[0]),
    "pow": lambda r, f, i: torch.pow(r[0], f[0]),
    "clamp": lambda r, f, i: torch.clamp(r[0], f[0], f[1]),
    "clamp_min": lambda r, f, i: torch.clamp(r[0], min=f[0]),
    "clamp_max": lambda r, f, i: torch.clamp(r[0], max=f[0]),
    "eq": lambda r, f, i: r[0] == f[0],
    "masked_fill": lambda r, f, i: r[0].masked_fill(r[1], f[0]),
    "expand": lambda r, f, i: r[0].expand(*i),
    "sum": lambda r, f, i: r[0].sum().reshape(1),
    "mean": lambda r, f, i: r[0].mean().reshape(1),
    "sum_dim": lambda r, f, i: r[0].sum(i[0], keepdim=bool(i[1])),
    "mean_dim": lambda r, f, i: r[0].mean(i[0], keepdim=bool(i[1])),
    "var_dim": lambda r, f, i: r[0].var(i[0], unbiased=False, keepdim=bool(i[1])),
    "max_dim": lambda r, f, i: r[0].detach().max(i[0], keepdim=bool(i[1])).values,
    "min_dim": lambda r, f, i: r[0].detach().min(i[0], keepdim=bool(i[1])).values,
    "matmul": lambda r, f, i: r[0] @ r[1],
    "matmul_nt": lambda r, f, i: r[0] @ r[1].transpose(-1, -2),
    "matmul_tn": lambda r, f, i: r[0].transpose(-1, -2) @ r[1],
    "reshape": lambda r, f, i: r[0].reshape(*i),
    "unsqueeze": lambda r, f, i: r[0].unsqueeze(i[0]),
    "squeeze": lambda r, f, i: r[0].squeeze(i[0]),
    "transpose": lambda r, f, i: r[0].transpose(i[0], i[1]).contiguous(),
    "repeat": lambda r, f, i: _rep(r[0], i[0], i[1]),
    "narrow": lambda r, f, i: r[0].narrow(i[0], i[1], i[2]),
    "cat": lambda r, f, i: torch.cat(list(r), i[0]),
    "identity": lambda r, f, i: r[0] * 1.0,
    "detach": lambda r, f, i: r[0].detach(),
    "gather": lambda r, f, i: torch.gather(r[0], i[0], r[1]),
    "index_select": lambda r, f, i: torch.index_select(r[0], i[0], r[1]),
    "scatter": lambda r, f, i: _scatter(r[0], r[1], r[2], i[0]),
    "sort": lambda r, f, i: torch.sort(r[0], dim=i[0], descending=bool(i[1]), stable=True).values,
    "topk_values": lambda r, f, i: torch.topk(r[0], i[0], i[1]).values,
    "softmax": lambda r, f, i: torch.softmax(r[0], i[0]),
    "log_softmax": lambda r, f, i: torch.log_softmax(r[0], i[0]),
    "linear": lambda r, f, i: r[0] @ r[1] + (r[2] if len(r) > 2 else 0.0),
    "layernorm": lambda r, f, i: torch.nn.functional.layer_norm(r[0], (r[0].shape[-1],), r[1], r[2], f[0]),
    "gru": lambda r, f, i: _torch_gru(r),
    "rsqrt": lambda r, f, i: torch.rsqrt(r[0]),
    "softplus": lambda r, f, i: torch.nn.functional.softplus(r[0], threshold=1000.0),
    "maximum": lambda r, f, i: torch.maximum(r[0], r[1]),
    "minimum": lambda r, f, i: torch.minimum(r[0], r[1]),
    "where": lambda r, f, i: torch.where(r[0], r[1], r[2]),
    "eq_t": lambda r, f, i: r[0] == r[1],
    "ne": lambda r, f, i: r[0] != r[1],
    "lt": lambda r, f, i: r[0] < r[1],
    "le": lambda r, f, i: r[0] <= r[1],
    "gt": lambda r, f, i: r[0] > r[1],
    "ge": lambda r, f, i: r[0] >= r[1],
    "stack": lambda r, f, i: torch.stack(list(r), i[0]),
    "split": lambda r, f, i: torch.split(r[0], i[0], i[1])[i[2]],
    "split_sizes": lambda r, f, i: torch.split(r[0], list(i[2:]), i[0])[i[1]],
    "norm_dim": lambda r, f, i: torch.linalg.vector_norm(r[0], dim=i[0], keepdim=bool(i[1])),
    "logsumexp": lambda r, f, i: torch.logsumexp(r[0], i[0], keepdim=bool(i[1])),
}


def _torch_gru(r):
    x, h = r[0], r[1]
    lin = lambda k, v: v @ r[k] + r[k + 1]  # noqa: E731
    z = torch.sigmoid(lin(2, x) + lin(4, h))
    rr = torch.sigmoid(lin(6, x) + lin(8, h))
    n = torch.tanh(lin(10, x) + lin(12, rr * h))
    return n * (1 - z) + z * h


def torch_run(program, inputs, requires, int_inputs=(), grad_output=None):
    regs = [torch.tensor(np.asarray(x, dtype=np.float64), requires_grad=bool(q)) for x, q in zip(inputs, requires)]
    regs += [torch.tensor(np.asarray(x, dtype=np.int64)) for x in int_inputs]
    for op, args, fs, ints in program:
        regs.append(TORCH[op]([regs[a] for a in args], fs, ints))
    out = regs[-1]
    grads = [None] * len(inputs)
    if out.requires_grad:
        leaves = [t for t, q in zip(regs, requires) if q]
        gs = torch.autograd.grad(out, leaves, grad_outputs=None if grad_output is None else torch.tensor(grad_output), allow_unused=True)
        it = iter(gs)
        grads = [next(it) if q else None for q in requires]
    return out.detach().numpy(), [None if g is None else g.numpy() for g in grads]


def both(program, inputs, requires=None, int_inputs=(), rtol=1e-12, atol=1e-12, seed=0):
    inputs = [np.asarray(x, dtype=np.float64) for x in inputs]
    requires = [True] * len(inputs) if requires is None else requires
    tv, _ = torch_run(program, inputs, [False] * len(inputs), int_inputs)
    go = None
    if tv.size != 1 or tv.ndim != 1:
        go = np.random.default_rng(seed + 7).normal(size=tv.shape)
    value, grads = ad.run(program, inputs, requires, list(int_inputs), go)
    tvalue, tgrads = torch_run(program, inputs, requires, int_inputs, go)
    np.testing.assert_allclose(value, tvalue, rtol=rtol, atol=atol)
    assert value.shape == tvalue.shape
    for g, tg in zip(grads, tgrads):
        if tg is None:
            assert g is None
        else:
            assert g is not None and g.shape == tg.shape
            np.testing.assert_allclose(g, tg, rtol=rtol, atol=atol)
    return value, grads


def rnd(*shape, seed=0, lo=-2.0, hi=2.0):
    return np.random.default_rng(seed).uniform(lo, hi, size=shape)


# ---- element-wise ----------------------------------------------------------------------------

BROADCASTS = [((3, 4), (3, 4)), ((3, 4), (4,)), ((3, 1), (1, 4)), ((2, 3, 4), (3, 1)), ((1,), (2, 3)),
              ((0, 3), (3,)), ((2, 1, 4, 1), (3, 1, 5)), ((4,), (2, 3, 4))]


@pytest.mark.parametrize("op", ["add", "sub", "mul", "div", "maximum", "minimum"])
@pytest.mark.parametrize("sa,sb", BROADCASTS)
def test_binary_broadcast(op, sa, sb):
    a = rnd(*sa, seed=1)
    b = rnd(*sb, seed=2, lo=0.5, hi=2.0)
    both([(op, [0, 1], [], [])], [a, b])
    both([(op, [0, 1], [], [])], [a, b], requires=[False, True])


UNARY = [("neg", []), ("sin", []), ("cos", []), ("tanh", []), ("exp", []), ("erf", []), ("abs", []), ("relu", []),
         ("gelu", []), ("wrap_phase", []), ("remainder", [1.5]), ("pow", [3.0]), ("pow", [2.0]), ("pow", [0.0]),
         ("clamp", [-0.5, 0.7]), ("clamp_min", [0.1]), ("clamp_max", [0.3]), ("add_s", [1.5]), ("sub_s", [0.25]),
         ("rsub_s", [2.0]), ("mul_s", [-3.0]), ("div_s", [7.0]), ("identity", []), ("softplus", [])]
POSITIVE = [("log", []), ("sqrt", []), ("pow", [0.5]), ("pow", [-1.5]), ("rdiv_s", [2.0]), ("rsqrt", [])]


@pytest.mark.parametrize("op,fs", UNARY + POSITIVE)
@pytest.mark.parametrize("shape", [(5,), (2, 3, 4), (0, 2)])
def test_unary(op, fs, shape):
    lo = 0.2 if (op, fs) in POSITIVE else -4.0
    x = rnd(*shape, seed=3, lo=lo, hi=4.0)
    both([(op, [0], fs, [])], [x])


def test_sigmoid_gradient_is_float64_s_times_one_minus_s():
    x = rnd(3, 4, seed=4, lo=-6, hi=6)
    value, grads = ad.run([("sigmoid", [0], [], []), ("sum", [1], [], [])], [x], [True])
    s = np.array([[ad.sigmoid_scalar(v) for v in row] for row in x])
    np.testing.assert_array_equal(grads[0], s * (1.0 - s))
    np.testing.assert_allclose(s, 1 / (1 + np.exp(-x)), rtol=1e-6)


def test_sigmoid_float32_bit_exact():
    # exp(-log(exp(-x) + 1)) in float32, step by step with SLEEF's float32 functions; arrays of
    # every length (whole vectors and tails) give the same bits as single values.
    rng = np.random.default_rng(5)
    xs = np.concatenate([rng.normal(0, 10, 300), rng.uniform(-110, 40, 300),
                         [0.0, -0.0, 16.63, 16.64, 16.65, 17.0, -88.72, -88.73, -88.74, -100.0, -103.0, -104.0,
                          -87.0, 1e-30, -1e-30, 3.4e38, -3.4e38, 1e300, -1e300, np.inf, -np.inf, np.nan]])
    ours = ad.run([("sigmoid", [0], [], [])], [xs], [False])[0]
    refs = sleef_ref.logistic_f32(xs)
    for x, got, ref in zip(xs, ours, refs):
        assert (np.isnan(ref) and np.isnan(got)) or got.tobytes() == ref.tobytes(), (x, got, ref)
        assert (np.isnan(ref) and np.isnan(got)) or ad.sigmoid_scalar(x) == ref
    # Saturation points and kept subnormals.
    assert ad.sigmoid_scalar(16.64) == 1.0 and ad.sigmoid_scalar(16.0) < 1.0
    assert ad.sigmoid_scalar(-88.8) == 0.0 or ad.sigmoid_scalar(-88.8) < 1.2e-38
    assert 0.0 < ad.sigmoid_scalar(-88.0) < 1e-38 * 10


@pytest.mark.parametrize("op,fs,x,expected", [
    ("clamp", [-1.0, 1.0], [-1.0, 1.0, 0.5, -1.5, 1.5, np.nan], [1, 1, 1, 0, 0, 0]),
    ("clamp_min", [1e-6], [1e-6, 2.0, 0.0, -3.0], [1, 1, 0, 0]),
    ("clamp_max", [10.0], [10.0, 2.0, 11.0], [1, 1, 0]),
    ("abs", [], [0.0, -0.0, 2.0, -3.0], [0, 0, 1, -1]),
    ("relu", [], [0.0, 1.0, -1.0], [0, 1, 0]),
    ("wrap_phase", [], [-0.5, 7.0, -1e-20, 1e6], [1, 1, 1, 1]),
    ("remainder", [2.0], [-3.0, 5.5], [1, 1]),
])
def test_gradient_rules(op, fs, x, expected):
    _, grads = ad.run([(op, [0], fs, []), ("sum", [1], [], [])], [np.array(x)], [True])
    np.testing.assert_array_equal(grads[0], np.array(expected, dtype=float))


def test_wrap_values():
    x = np.array([-0.5, 7.0, -1e-20, -np.pi / 2, -0.0, 0.0, 2 * TWO_PI])
    v = ad.run([("wrap_phase", [0], [], [])], [x], [False])[0]
    ref = np.fmod(np.fmod(x, TWO_PI) + TWO_PI, TWO_PI)
    np.testing.assert_array_equal(v, ref)
    assert v[0] == 5.783185307179586 and v[1] == 0.7168146928204138 and v[2] == 0.0
    assert np.all((v >= 0) & (v < TWO_PI))


def test_eq_and_masked_fill():
    x = rnd(3, 4, seed=6)
    m = np.array([[0.0, 1.0, -0.0, 2.0]])
    prog = [("eq", [1], [0.0], []), ("masked_fill", [0, 2], [-np.inf], []), ("softmax", [3], [], [-1])]
    both(prog, [x, m], requires=[True, False])
    mask = ad.run([("eq", [0], [0.0], [])], [np.array([0.0, -0.0, np.nan, 1.0])], [False])[0]
    assert mask.tolist() == [True, True, False, False]


def test_expand():
    both([("expand", [0], [], [2, 3, 4])], [rnd(3, 1, seed=7)])


# ---- reductions --------------------------------------------------------------------------------

@pytest.mark.filterwarnings("ignore:var\\(\\)")
@pytest.mark.parametrize("op", ["sum_dim", "mean_dim", "var_dim"])
@pytest.mark.parametrize("shape,axis", [((3, 4), 0), ((3, 4), 1), ((2, 3, 4), -1), ((2, 3, 4), 1), ((2, 3, 4, 5), 2), ((0, 4), 1)])
@pytest.mark.parametrize("keep", [0, 1])
def test_axis_reductions(op, shape, axis, keep):
    both([(op, [0], [], [axis, keep])], [rnd(*shape, seed=8)])


@pytest.mark.parametrize("op", ["sum", "mean"])
@pytest.mark.parametrize("shape", [(7,), (2, 3, 4), (0, 3)])
def test_full_reductions(op, shape):
    if op == "mean" and 0 in shape:
        pytest.skip("mean of nothing is NaN on both sides")
    both([(op, [0], [], [])], [rnd(*shape, seed=9)])


def test_sum_order_is_sequential():
    x = np.array([1e16, 1.0, -1e16, 1.0])
    assert ad.run([("sum", [0], [], [])], [x], [False])[0][0] == ((1e16 + 1.0) - 1e16) + 1.0
    y = x.reshape(4, 1)
    assert ad.run([("sum_dim", [0], [], [0, 0])], [y], [False])[0][0] == ((1e16 + 1.0) - 1e16) + 1.0


def test_max_is_detached_and_argmax_first_max_rule():
    x = np.array([[1.0, 3.0, 3.0, 2.0], [np.nan, 5.0, 1.0, 0.0], [1.0, np.nan, 4.0, 4.0], [-0.0, 0.0, -1.0, 0.0]])
    idx = ad.run([("argmax", [0], [], [1, 0])], [x], [False])[0]
    assert idx.tolist() == [1, 0, 2, 0]
    value, grads = ad.run([("max_dim", [0], [], [1, 1]), ("mul", [0, 1], [], []), ("sum", [2], [], [])], [x], [True])
    # the maximum carries no gradient: d/dx (x * max) = max only
    np.testing.assert_array_equal(grads[0], np.broadcast_to(np.array([[3.0], [np.nan], [np.nan], [0.0]]), x.shape))


# ---- products ----------------------------------------------------------------------------------

@pytest.mark.parametrize("op,sa,sb", [
    ("matmul", (4, 3), (3, 5)), ("matmul", (2, 4, 3), (3, 5)), ("matmul", (2, 4, 3), (2, 3, 5)),
    ("matmul", (2, 3, 4, 5), (2, 3, 5, 2)), ("matmul", (0, 3), (3, 2)), ("matmul", (2, 0), (0, 3)),
    ("matmul", (3,), (3, 2)), ("matmul_nt", (4, 3), (5, 3)), ("matmul_nt", (2, 4, 3), (2, 5, 3)),
    ("matmul_nt", (2, 2, 4, 3), (2, 2, 5, 3)), ("matmul_nt", (2, 4, 3), (5, 3)), ("matmul_tn", (3, 4), (3, 5)),
    ("matmul_tn", (2, 3, 4), (2, 3, 5)), ("matmul_tn", (2, 2, 3, 4), (2, 2, 3, 5)),
])
def test_products(op, sa, sb):
    both([(op, [0, 1], [], [])], [rnd(*sa, seed=10), rnd(*sb, seed=11)], rtol=1e-11, atol=1e-12)


# ---- shape ops -----------------------------------------------------------------------------------

@pytest.mark.parametrize("op,shape,ints", [
    ("reshape", (2, 3, 4), [6, 4]), ("reshape", (2, 6), [2, 1, 3, 2]), ("unsqueeze", (2, 3), [1]), ("unsqueeze", (2, 3), [-1]),
    ("squeeze", (2, 1, 3), [1]), ("transpose", (2, 3, 4), [0, 2]), ("transpose", (2, 3, 4, 5), [1, 2]),
    ("repeat", (1, 4), [0, 3]), ("repeat", (2, 3), [1, 2]), ("repeat", (2, 1, 3), [1, 0]),
    ("narrow", (4, 5), [1, 1, 3]), ("narrow", (2, 6, 3), [1, 0, 0]), ("narrow", (3, 4), [0, 2, 1]),
])
def test_shape_ops(op, shape, ints):
    both([(op, [0], [], ints)], [rnd(*shape, seed=12)])


def test_cat_and_leaf_reuse():
    a, b = rnd(2, 3, seed=13), rnd(2, 1, seed=14)
    both([("cat", [0, 1, 0], [], [1])], [a, b])
    both([("cat", [0, 1], [], [1]), ("mul", [2, 2], [], [])], [a, b], requires=[False, True])
    both([("unsqueeze", [0], [], [0]), ("cat", [1, 1], [], [0])], [a])


def test_gather_index_select_scatter():
    a = rnd(3, 5, seed=15)
    idx = np.array([[0, 4, 4, 1], [2, 2, 3, 0], [1, 0, 0, 0]])
    both([("gather", [0, 1], [], [1])], [a], int_inputs=[idx])
    idx0 = np.array([[2, 0, 1, 1, 0]])
    both([("gather", [0, 1], [], [0])], [a], int_inputs=[idx0])
    both([("index_select", [0, 1], [], [0])], [a], int_inputs=[np.array([2, 0, 2])])
    perm = np.array([[3, 0, 4, 1, 2], [1, 2, 0, 4, 3], [0, 1, 2, 3, 4]])
    both([("scatter", [0, 2, 1], [], [1])], [a, rnd(3, 5, seed=16)], int_inputs=[perm])
    both([("scatter", [0, 2, 1], [], [1])], [a, rnd(3, 2, seed=16)], int_inputs=[np.array([[4, 1], [0, 2], [3, 1]])])


def test_integer_scatter_inverts_permutation():
    perm = np.array([[3, 0, 4, 1, 2]])
    ar = np.arange(5).reshape(1, 5)
    base = np.zeros((1, 5), dtype=np.int64)
    inv = ad.run([("scatter_int", [0, 1, 2], [], [1])], [], [], [base, perm, ar])[0]
    assert inv.tolist() == [np.argsort(perm[0]).tolist()]
    g = ad.run([("gather_int", [0, 1], [], [1])], [], [], [perm, inv])[0]
    assert g.tolist() == [[0, 1, 2, 3, 4]]


def test_index_errors_panic():
    with pytest.raises(ad.Panic, match="out of range"):
        ad.run([("gather", [0, 1], [], [1])], [rnd(2, 3)], [True], [np.array([[0, 3, 1], [0, 0, 0]])])
    with pytest.raises(ad.Panic, match="do not broadcast"):
        ad.run([("add", [0, 1], [], [])], [rnd(2, 3), rnd(4)], [True, True])
    with pytest.raises(ad.Panic, match="inner dimensions"):
        ad.run([("matmul", [0, 1], [], [])], [rnd(2, 3), rnd(4, 2)], [True, True])


# ---- sorting ----------------------------------------------------------------------------------

def test_argsort_total_order_and_stable_ties():
    x = np.array([[1.0, np.nan, -0.0, 0.0, -np.inf, np.inf, 1.0, -np.nan, 0.0]])
    asc = ad.run([("argsort", [0], [], [-1, 0])], [x], [False])[0][0].tolist()
    assert asc == [7, 4, 2, 3, 8, 0, 6, 5, 1]
    desc = ad.run([("argsort", [0], [], [-1, 1])], [x], [False])[0][0].tolist()
    assert desc == [1, 5, 0, 6, 3, 8, 2, 4, 7]
    vals, idx = (ad.run([(op, [0], [], [4, -1])], [x], [False])[0][0] for op in ("topk_values", "topk_indices"))
    assert idx.tolist() == [1, 5, 0, 6]
    assert np.isnan(vals[0]) and vals[1:].tolist() == [np.inf, 1.0, 1.0]


def test_argsort_along_axis0_and_topk_ties():
    x = np.array([[2.0, 1.0], [1.0, 1.0], [2.0, 0.0]])
    assert ad.run([("argsort", [0], [], [0, 0])], [x], [False])[0].tolist() == [[1, 2], [0, 0], [2, 1]]
    assert ad.run([("topk_indices", [0], [], [2, 0])], [x], [False])[0].tolist() == [[0, 0], [2, 1]]


@pytest.mark.parametrize("shape,axis,k", [((3, 6), -1, 3), ((4, 3), 0, 2), ((2, 3, 5), 1, 3)])
def test_sort_topk_gradients(shape, axis, k):
    x = rnd(*shape, seed=17)
    both([("sort", [0], [], [axis, 0])], [x])
    both([("sort", [0], [], [axis, 1])], [x])
    both([("topk_values", [0], [], [k, axis])], [x])


# ---- softmax, modules ---------------------------------------------------------------------------

@pytest.mark.parametrize("op", ["softmax", "log_softmax"])
@pytest.mark.parametrize("shape,axis", [((3, 5), -1), ((2, 3, 4), 1), ((2, 2, 3, 3), 3), ((1, 1), -1)])
def test_softmax(op, shape, axis):
    both([(op, [0], [], [axis])], [rnd(*shape, seed=18, lo=-30, hi=30)])


def test_softmax_fully_masked_row_is_nan():
    x = np.array([[-np.inf, -np.inf], [0.0, -np.inf]])
    v = ad.run([("softmax", [0], [], [-1])], [x], [False])[0]
    assert np.isnan(v[0]).all() and v[1].tolist() == [1.0, 0.0]


def test_linear_layernorm():
    x, w, b = rnd(2, 3, 4, seed=19), rnd(4, 5, seed=20), rnd(5, seed=21)
    both([("linear", [0, 1, 2], [], [])], [x, w, b])
    both([("linear", [0, 1], [], [])], [x, w])
    g, be = rnd(4, seed=22), rnd(4, seed=23)
    both([("layernorm", [0, 1, 2], [1e-5], [])], [x, g, be], rtol=1e-10, atol=1e-10)


def test_gru_step():
    rng = np.random.default_rng(24)
    m, n_in, n_h = 5, 3, 4
    params = []
    for _ in range(3):
        params += [rng.uniform(-0.6, 0.6, (n_in, n_h)), rng.uniform(-0.6, 0.6, n_h),
                   rng.uniform(-0.6, 0.6, (n_h, n_h)), rng.uniform(-0.6, 0.6, n_h)]
    x, h = rng.normal(size=(m, 1, n_in)), rng.normal(size=(m, 1, n_h))
    # float32 sigmoid against torch's float64 one: agreement to single precision.
    both([("gru", list(range(14)), [], [])], [x, h] + params, rtol=2e-6, atol=2e-7)


# ---- reachability, empties, composites -----------------------------------------------------------

def test_reachability():
    a, b, c = rnd(3, seed=25), rnd(3, seed=26), rnd(3, seed=27)
    prog = [("mul_s", [0], [0.0], []), ("add", [3, 2], [], []), ("detach", [1], [], []), ("mul", [4, 5], [], []),
            ("sum", [6], [], [])]
    _, grads = ad.run(prog, [a, b, c], [True, True, True])
    np.testing.assert_array_equal(grads[0], np.zeros(3))  # through a multiplication by zero: a recorded zero
    assert grads[1] is None  # only through a detached copy
    np.testing.assert_array_equal(grads[2], b)
    _, grads = ad.run([("max_dim", [0], [], [0, 1]), ("add", [2, 1], [], []), ("sum", [3], [], [])], [a, b], [True, True])
    assert grads[0] is None and grads[1].tolist() == [1.0, 1.0, 1.0]
    # a constant root records nothing
    _, grads = ad.run([("sum", [0], [], [])], [a], [False])
    assert grads == [None]


def test_empty_dimensions():
    x = np.zeros((0, 4))
    value, grads = ad.run([("sin", [0], [], []), ("sum", [1], [], [])], [x], [True])
    assert value.tolist() == [0.0] and grads[0].shape == (0, 4)
    value, grads = both([("matmul", [0, 1], [], [])], [np.zeros((2, 0)), np.zeros((0, 3))])
    assert value.shape == (2, 3) and not value.any()
    both([("sum_dim", [0], [], [0, 0])], [np.zeros((0, 3))])
    both([("softmax", [0], [], [-1])], [np.zeros((0, 3))])
    both([("cat", [0, 1], [], [0])], [np.zeros((0, 3)), rnd(2, 3)])


def test_repeated_backward_equal():
    x = rnd(3, 4, seed=28)
    prog = [("sin", [0], [], []), ("mul", [1, 0], [], []), ("sum", [2], [], [])]
    once = ad.run(prog, [x], [True], [], None, 1)[1][0]
    thrice = ad.run(prog, [x], [True], [], None, 3)[1][0]
    np.testing.assert_array_equal(once, thrice)


def _resonance_program(n_steps):
    # inputs: x [B, D], proj [D, N], coupling [N, N], decay [N], mask [N, N]
    p = [("matmul", [0, 1], [], []),            # 5 drive
         ("wrap_phase", [5], [], []),            # 6 phase
         ("abs", [5], [], []), ("clamp_min", [7], [1e-6], []),  # 8 amp
         ("mul", [2, 4], [], []), ("mul_s", [9], [0.5], [])]    # 10 K
    phase, amp = 6, 8
    for _ in range(n_steps):
        k = len(p) + 5
        p += [("unsqueeze", [phase], [], [1]), ("unsqueeze", [phase], [], [2]), ("sub", [k, k + 1], [], []),
              ("sin", [k + 2], [], []), ("cos", [k + 2], [], []), ("unsqueeze", [amp], [], [1]),
              ("mul", [10, k + 3], [], []), ("mul", [k + 6, k + 5], [], []), ("sum_dim", [k + 7], [], [2, 0]),
              ("mul", [10, k + 4], [], []), ("mul", [k + 9, k + 5], [], []), ("sum_dim", [k + 10], [], [2, 0]),
              ("mul_s", [k + 8], [0.01], []), ("add", [phase, k + 12], [], []), ("wrap_phase", [k + 13], [], []),
              ("unsqueeze", [3], [], [0]), ("neg", [k + 15], [], []), ("mul", [k + 16, amp], [], []),
              ("add", [k + 17, k + 11], [], []), ("mul_s", [k + 18], [0.01], []), ("add", [amp, k + 19], [], []),
              ("clamp", [k + 20], [1e-6, 10.0], [])]
        phase, amp = k + 14, k + 21
    p += [("sum", [amp], [], [])]
    return p


def test_resonance_like_program_against_torch_and_finite_differences():
    rng = np.random.default_rng(29)
    B, D, N = 3, 4, 5
    x, proj = rng.normal(size=(B, D)), rng.uniform(-0.5, 0.5, (D, N))
    coupling, decay = rng.uniform(-0.5, 0.5, (N, N)), np.full(N, 0.1)
    mask = np.ones((N, N)) - np.eye(N)
    prog = _resonance_program(3)
    inputs = [x, proj, coupling, decay, mask]
    req = [True, True, True, True, False]
    _, grads = both(prog, inputs, req, rtol=1e-9, atol=1e-12)
    # central differences on the coupling
    h = 1e-6
    f = lambda c: ad.run(prog, [x, proj, c, decay, mask], [False] * 5)[0][0]  # noqa: E731
    fd = np.zeros_like(coupling)
    for i in range(N):
        for j in range(N):
            e = np.zeros_like(coupling)
            e[i, j] = h
            fd[i, j] = (f(coupling + e) - f(coupling - e)) / (2 * h)
    np.testing.assert_allclose(grads[2], fd, rtol=1e-5, atol=1e-7)
    assert np.all(np.diag(grads[2]) == 0.0)


# ---- operations added for the trainable subsystems --------------------------------------------------

def test_maximum_minimum_ties_and_nan():
    # ties share the gradient as PyTorch does; a NaN operand gives NaN and passes g to both sides
    a = np.array([1.0, 2.0, 3.0, np.nan, 0.5])
    b = np.array([1.0, 1.0, 4.0, 2.0, np.nan])
    for op in ("maximum", "minimum"):
        _, g = ad.run([(op, [0, 1], [], []), ("sum", [2], [], [])], [a, b], [True, True])
        t = [torch.tensor(a, requires_grad=True), torch.tensor(b, requires_grad=True)]
        TORCH[op](t, [], []).sum().backward()
        np.testing.assert_array_equal(g[0], t[0].grad.numpy())
        np.testing.assert_array_equal(g[1], t[1].grad.numpy())
        full = ad.run([(op, [0, 1], [], [])], [a, b], [False])[0]
        np.testing.assert_array_equal(full, TORCH[op]([torch.tensor(a), torch.tensor(b)], [], []).numpy())


@pytest.mark.parametrize("cmp", ["eq_t", "ne", "lt", "le", "gt", "ge"])
@pytest.mark.parametrize("sa,sb", [((5,), (5,)), ((3, 1), (1, 4)), ((2, 3, 4), (4,)), ((0, 3), (3,))])
def test_comparisons_and_where(cmp, sa, sb):
    rng = np.random.default_rng(40)
    a = rng.integers(-2, 3, size=sa).astype(float)  # small integers: many ties
    b = rng.integers(-2, 3, size=sb).astype(float)
    mask = ad.run([(cmp, [0, 1], [], [])], [a, b], [False])[0]
    ref = TORCH[cmp]([torch.tensor(a), torch.tensor(b)], [], []).numpy()
    assert mask.dtype == bool and mask.shape == ref.shape and (mask == ref).all()
    # where(cond, x, y) with x, y broadcast against the condition; gradients summed back
    x, y = rnd(*sa, seed=41), rnd(*sb, seed=42)
    both([(cmp, [0, 1], [], []), ("where", [4, 2, 3], [], [])], [a, b, x, y], requires=[False, False, True, True])


def test_comparisons_ieee_special_values():
    a = np.array([np.nan, np.nan, -0.0, np.inf, -np.inf, 1.0])
    b = np.array([np.nan, 1.0, 0.0, np.inf, np.inf, np.nan])
    got = {cmp: ad.run([(cmp, [0, 1], [], [])], [a, b], [False])[0].tolist() for cmp in ("eq_t", "ne", "lt", "le", "gt", "ge")}
    assert got["eq_t"] == [False, False, True, True, False, False]
    assert got["ne"] == [True, True, False, False, True, True]
    assert got["lt"] == [False, False, False, False, True, False]
    assert got["le"] == [False, False, True, True, True, False]
    assert got["gt"] == [False] * 6
    assert got["ge"] == [False, False, True, True, False, False]


def test_where_broadcasts_condition_beyond_operands():
    c = np.array([[1.0], [-1.0], [2.0]])  # condition [3, 1] from c > 0
    z = np.zeros(1)
    x, y = rnd(4, seed=43), rnd(1, seed=44)
    value, _ = both([("gt", [0, 1], [], []), ("where", [4, 2, 3], [], [])], [c, z, x, y], requires=[False, False, True, True])
    assert value.shape == (3, 4)
    with pytest.raises(ad.Panic, match="where: shapes"):
        ad.run([("gt", [0, 1], [], []), ("where", [4, 2, 3], [], [])], [c, z, rnd(3, 2), rnd(4)], [False, False, True, True])


@pytest.mark.parametrize("shape,axis", [((3,), 0), ((2, 3), 0), ((2, 3), 2), ((2, 3), -1), ((2, 0, 3), 1), ((2, 3, 4), -2)])
def test_stack(shape, axis):
    parts = [rnd(*shape, seed=s) for s in (45, 46, 47)]
    both([("stack", [0, 1, 2], [], [axis])], parts)
    both([("stack", [0, 1, 0], [], [axis])], parts[:2], requires=[True, False])


def test_stack_refuses_mismatch_and_bad_axis():
    with pytest.raises(ad.Panic, match="stack: shape"):
        ad.run([("stack", [0, 1], [], [0])], [rnd(2, 3), rnd(3, 2)], [False, False])
    with pytest.raises(ad.Panic, match="stack: axis"):
        ad.run([("stack", [0, 1], [], [3])], [rnd(2, 3), rnd(2, 3)], [False, False])


@pytest.mark.parametrize("shape,size,axis", [((7, 3), 3, 0), ((2, 6), 2, 1), ((2, 5, 3), 5, 1), ((4, 2), 10, 0), ((2, 3, 4), 3, -1)])
def test_split(shape, size, axis):
    x = rnd(*shape, seed=48)
    n = shape[axis]
    pieces = -(-n // size)
    count = ad.run([("split_count", [0], [], [size, axis])], [x], [False])[0][0]
    assert count == pieces == len(torch.split(torch.tensor(x), size, axis))
    for k in range(pieces):
        both([("split", [0], [], [size, axis, k])], [x])


def test_split_by_sizes_and_empty_axis():
    x = rnd(2, 6, seed=49)
    for k in range(3):
        both([("split_sizes", [0], [], [1, k, 1, 0, 5][:2] + [1, 0, 5])], [x])
    # one empty piece for an empty axis, as PyTorch gives
    e = np.zeros((0, 3))
    assert ad.run([("split_count", [0], [], [2, 0])], [e], [False])[0][0] == len(torch.split(torch.tensor(e), 2, 0)) == 1
    with pytest.raises(ad.Panic, match="sizes add up to 5"):
        ad.run([("split_sizes", [0], [], [1, 0, 2, 3])], [x], [False])
    with pytest.raises(ad.Panic, match="piece size 0"):
        ad.run([("split", [0], [], [0, 1, 0])], [x], [False])


@pytest.mark.parametrize("op", ["norm_dim", "logsumexp"])
@pytest.mark.parametrize("shape,axis", [((3, 4), 0), ((3, 4), 1), ((2, 3, 4), 1), ((2, 3, 4, 5), -1), ((0, 4), 1), ((1, 1), 0)])
@pytest.mark.parametrize("keep", [0, 1])
def test_norm_and_logsumexp(op, shape, axis, keep):
    both([(op, [0], [], [axis, keep])], [rnd(*shape, seed=50, lo=-30, hi=30)], rtol=1e-12, atol=1e-12)


def test_norm_of_zero_row_has_zero_gradient_and_logsumexp_edges():
    x = np.array([[0.0, 0.0, 0.0], [3.0, 0.0, -4.0]])
    value, grads = both([("norm_dim", [0], [], [1, 0])], [x])
    assert value.tolist() == [0.0, 5.0] and np.all(grads[0][0] == 0.0)
    # all -inf rows give -inf with gradient 0 from exp(-inf); large values do not overflow
    y = np.array([[-np.inf, -np.inf], [1000.0, 1000.0], [-1000.0, 0.0]])
    v = ad.run([("logsumexp", [0], [], [1, 0])], [y], [False])[0]
    ref = torch.logsumexp(torch.tensor(y), 1).numpy()
    assert v[0] == -np.inf and v[1] == 1000.0 + math.log(2.0)
    np.testing.assert_allclose(v[1:], ref[1:], rtol=1e-15)
    # empty axis: -inf, as PyTorch
    assert ad.run([("logsumexp", [0], [], [1, 0])], [np.zeros((2, 0))], [False])[0].tolist() == [-np.inf, -np.inf]


def test_softplus_overflow_guard_and_bits():
    # bits of log(exp(z) + 1) wherever exp(z) is finite; z with gradient 1 beyond
    xs = np.array([-800.0, -745.2, -40.0, -1.0, -1e-300, 0.0, 0.5, 20.0, 36.0, 709.0, 709.78, 709.79, 710.0, 800.0, 1e300,
                   np.inf, -np.inf])
    value, grads = ad.run([("softplus", [0], [], []), ("sum", [1], [], [])], [xs], [True])
    ours = ad.run([("softplus", [0], [], [])], [xs], [False])[0]
    for x, got, g in zip(xs, ours, grads[0]):
        e = sleef_ref.exp(float(x))
        if math.isinf(e):
            assert got == x and g == 1.0, x
        else:
            assert got.tobytes() == np.float64(sleef_ref.log(e + 1.0)).tobytes(), x
            assert g == e / (e + 1.0), x
    assert ours[0] == 0.0 and grads[0][0] == 0.0  # softplus(-800)
    assert ours[13] == 800.0 and grads[0][13] == 1.0  # softplus(800)
    assert ours[5] == math.log(2.0)
    # values against PyTorch's stable form; gradients against its unguarded one where exp(z) is
    # finite (beyond, it gives NaN: inf / inf)
    np.testing.assert_allclose(ours[:-2], torch.nn.functional.softplus(torch.tensor(xs[:-2])).numpy(), rtol=1e-14, atol=1e-15)
    finite = xs < 709.78
    t = torch.tensor(xs[finite], requires_grad=True)
    torch.nn.functional.softplus(t, threshold=1000.0).sum().backward()
    np.testing.assert_allclose(grads[0][finite], t.grad.numpy(), rtol=1e-14, atol=1e-300)


@pytest.mark.parametrize("shape", [(), (3,), (2, 1, 3), (1, 2, 1, 2, 1, 2, 1, 2)])
def test_gradient_leaf_of_any_rank(shape):
    x = rnd(*shape, seed=51) if shape else np.array(0.7)
    value, grads = both([("mul", [0, 0], [], []), ("sum", [1], [], [])], [x])
    assert grads[0].shape == x.shape
    np.testing.assert_array_equal(grads[0], 2.0 * x)


def test_element_count_overflow_is_a_memory_error():
    with pytest.raises(MemoryError, match="too many elements"):
        ad.from_vec([2**32, 2**32], [])
    with pytest.raises(MemoryError):
        ad.from_vec([2**62, 4, 3], [])
    # a zero dimension makes the count 0 whatever the others
    assert ad.from_vec([0, 2**40, 2**40], []) == ([0, 2**40, 2**40], 0)
    assert ad.from_vec([2**31, 0], []) == ([2**31, 0], 0)
    assert ad.from_vec([2, 3], [1.0] * 6) == ([2, 3], 6)


# ---- Adam with per-tensor clipping ---------------------------------------------------------------

F32 = np.float32


def adam_model(params, rounds, lr, clip):
    """The optimizer's arithmetic in NumPy: single-precision constants, clipping test and factor
    and bias-correction factors; float64 moments and update."""
    b1, b2, eps = F32(0.9), F32(0.999), F32(1e-5)
    c1, c2 = float(F32(1) - b1), float(F32(1) - b2)
    params = [np.array(p, dtype=np.float64) for p in params]
    m, v, t = [None] * len(params), [None] * len(params), [0] * len(params)
    for grads in rounds:
        for k, g in enumerate(grads):
            if g is None:
                continue
            g = np.asarray(g, dtype=np.float64)
            sq = 0.0
            for x in g.ravel():
                sq += x * x
            nf, cf = F32(math.sqrt(sq)), F32(clip)
            if nf > cf:
                g = g * float(cf / nf)
            gg = g * g
            if t[k] == 0:
                m[k], v[k] = c1 * g, c2 * gg
            else:
                m[k], v[k] = float(b1) * m[k] + c1 * g, float(b2) * v[k] + c2 * gg
            t[k] += 1
            bc1 = float(F32(1) - F32(float(b1) ** t[k]))
            bc2 = float(F32(1) - F32(float(b2) ** t[k]))
            u = (m[k] / bc1) / (np.sqrt(v[k] / bc2) + float(eps))
            params[k] = params[k] - lr * u
    return params, t


def _adam_case(scale, seed=60, steps=30):
    rng = np.random.default_rng(seed)
    shapes = [(3, 4), (5,), (2, 2, 2)]
    params = [rng.normal(size=s) for s in shapes]
    rounds = []
    for step in range(steps):
        grads = [rng.normal(scale=scale, size=s) for s in shapes]
        if step % 7 == 3:
            grads[1] = None  # no gradient this round: no step, state untouched
        rounds.append(grads)
    return params, rounds


@pytest.mark.parametrize("scale,clip", [(3.0, 1.0), (0.05, 1.0), (3.0, 1e6), (1.0, 2.5)])
def test_adam_bit_exact_against_the_formula(scale, clip):
    params, rounds = _adam_case(scale)
    got, counts = ad.adam_run(params, rounds, 1e-2, clip)
    want, wcounts = adam_model(params, rounds, 1e-2, clip)
    assert counts == wcounts == [30, 30 - sum(1 for r in rounds if r[1] is None), 30]
    for g, w in zip(got, want):
        assert g.tobytes() == w.tobytes()
    # clipping was active (or not) as the case says
    norms = [np.linalg.norm(r[0]) for r in rounds]
    assert (max(norms) > clip) == (scale * 3.5 > clip)


@pytest.mark.parametrize("scale,clip", [(3.0, 1.0), (0.05, 1.0), (1.0, 2.5)])
def test_adam_close_to_torch_with_per_tensor_clipping(scale, clip):
    params, rounds = _adam_case(scale, seed=61)
    got, _ = ad.adam_run(params, rounds, 1e-2, clip)
    tp = [torch.tensor(p, requires_grad=True) for p in params]
    opt = torch.optim.Adam(tp, lr=1e-2, betas=(float(F32(0.9)), float(F32(0.999))), eps=float(F32(1e-5)))
    for grads in rounds:
        opt.zero_grad(set_to_none=True)
        for p, g in zip(tp, grads):
            if g is not None:
                p.grad = torch.tensor(g)
                torch.nn.utils.clip_grad_norm_([p], clip)
        opt.step()
    for g, p in zip(got, tp):
        np.testing.assert_allclose(g, p.detach().numpy(), rtol=1e-6, atol=0)


def test_adam_steps_only_parameters_with_a_gradient():
    w, b = rnd(2, 3, seed=62), rnd(3, seed=63)
    stepped_w, stepped_b, nw, nb = ad.adam_module_step(w, b, False, 0.1)
    assert stepped_w and not stepped_b
    np.testing.assert_array_equal(nb, b)
    assert not np.array_equal(nw, w)
    # first step with g = 1 everywhere: m̂ = g, v̂ = g², so p - lr * 1 / (1 + eps)
    np.testing.assert_allclose(nw, w - 0.1 / (1.0 + float(F32(1e-5))), rtol=1e-15)
    stepped_w, stepped_b, nw, nb = ad.adam_module_step(w, b, True, 0.1)
    assert stepped_w and stepped_b and not np.array_equal(nb, b)


# ---- float64 transcendentals: the maths layer's bits ------------------------------------------------

def _bits_equal(a, b):
    return np.array_equal(sleef_ref.bits(a), sleef_ref.bits(b))


def _maths_args():
    rng = np.random.default_rng(70)
    special = [0.0, -0.0, 1e-300, -1e-300, 0.5, -0.5, 20.0, -20.0, 700.0, -745.0, 710.0, np.inf, -np.inf]
    return np.concatenate([special, rng.normal(0, 3, 1500), rng.uniform(-40, 40, 1500)])


def test_transcendental_values_carry_the_maths_layer_bits():
    # long enough to take the threaded, vectorised paths (blocks, tails) as well as the short ones
    x = np.concatenate([_maths_args()] * 12)
    run = lambda op, v: ad.run([(op, [0], [], [])], [v], [False])[0]  # noqa: E731
    s, c = sleef_ref.sincos(x)
    assert _bits_equal(run("sin", x), s) and _bits_equal(run("cos", x), c)
    for op in ("tanh", "exp", "erf"):
        assert _bits_equal(run(op, x), getattr(sleef_ref, op)(x)), op
    pos = np.abs(x) + 1e-3
    assert _bits_equal(run("log", pos), sleef_ref.log(pos))
    t = sleef_ref.erf(x / 1.4142135623730951)
    with np.errstate(invalid="ignore"):
        assert _bits_equal(run("gelu", x), (x * 0.5) * (1.0 + t))
    e = sleef_ref.exp(x)
    with np.errstate(over="ignore"):
        want = np.where(np.isinf(e), x, sleef_ref.log(np.where(np.isinf(e), 1.0, e + 1.0)))
    assert _bits_equal(run("softplus", x), want)


def _grad_bits_equal(got, want):
    # gradients are added into zero-initialised buffers: 0.0 + (-0.0) is +0.0
    return _bits_equal(got, 0.0 + want)


def test_transcendental_gradients_carry_the_maths_layer_bits():
    x = _maths_args()[:13].copy()
    x = np.concatenate([x[np.isfinite(x)], _maths_args()[13:400]])
    g = np.random.default_rng(71).normal(size=x.shape)
    grad = lambda op: ad.run([(op, [0], [], [])], [x], [True], [], g)[1][0]  # noqa: E731
    s, c = sleef_ref.sincos(x)
    assert _grad_bits_equal(grad("sin"), g * c) and _grad_bits_equal(grad("cos"), g * -s)
    y = sleef_ref.tanh(x)
    assert _grad_bits_equal(grad("tanh"), g * (1.0 - y * y))
    assert _grad_bits_equal(grad("erf"), g * (1.1283791670955126 * sleef_ref.exp(-(x * x))))
    cdf = 0.5 * (1.0 + sleef_ref.erf(x / 1.4142135623730951))
    pdf = sleef_ref.exp(-0.5 * x * x) * 0.3989422804014327
    assert _grad_bits_equal(grad("gelu"), g * (cdf + x * pdf))


@pytest.mark.parametrize("axis", [0, 1])
def test_softmax_family_carries_the_maths_layer_bits(axis):
    x = rnd(6, 7, seed=72, lo=-20, hi=20)
    xm = np.moveaxis(x, axis, -1)
    m = xm.max(-1, keepdims=True)
    e = sleef_ref.exp(xm - m)
    s = np.zeros(m.shape)
    for k in range(xm.shape[-1]):  # sequential sum from 0.0
        s = s + e[..., k:k + 1]
    want_sm = np.moveaxis(e / s, -1, axis)
    want_lsm = np.moveaxis((xm - m) - sleef_ref.log(s), -1, axis)
    want_lse = np.moveaxis(sleef_ref.log(s) + m, -1, axis)
    run = lambda prog: ad.run(prog, [x], [False])[0]  # noqa: E731
    assert _bits_equal(run([("softmax", [0], [], [axis])]), want_sm)
    assert _bits_equal(run([("log_softmax", [0], [], [axis])]), want_lsm)
    assert _bits_equal(run([("logsumexp", [0], [], [axis, 1])]), want_lse)
