"""CP and Tucker decomposition bridges: NumPy oracles for HOSVD (numpy.linalg.svd of the same
unfoldings) and CP-ALS (the same PCG64 start, Khatri-Rao order, Gauss-Jordan inverse and
normalisation), the error texts, and the objects' state rules."""
import inspect
import re

import numpy as np
import pytest
import torch

import velk._velk_core as core
from pcg_oracle import pcg64, uniform

Tucker = core.PolyadicTensorBridge
CP = core.CPDecompositionBridge
NO_MODEL = "no decomposition performed yet; call decompose() first"


def t64(x):
    return torch.from_numpy(np.array(x, dtype=np.float64, order="C"))


def arr(capsule):
    return torch.from_dlpack(capsule).numpy()


# ---------------------------------------------------------------- NumPy oracles


def unfold(x, n):
    return np.moveaxis(x, n, 0).reshape(x.shape[n], -1)


def khatri_rao(mats):
    k = mats[0]
    for a in mats[1:]:
        k = (k[:, None, :] * a[None, :, :]).reshape(-1, k.shape[1])
    return k


def gauss_jordan(v):
    r = v.shape[0]
    aug = np.hstack([v, np.eye(r)])
    for c in range(r):
        piv = c + int(np.argmax(np.abs(aug[c:, c])))  # first maximum: ties keep the upper row
        if abs(aug[piv, c]) < 1e-14:
            raise ValueError(f"singular matrix at column {c}")
        aug[[c, piv]] = aug[[piv, c]]
        aug[c] = aug[c] / aug[c, c]
        for p in range(r):
            if p != c:
                aug[p] = aug[p] - aug[p, c] * aug[c]
    return aug[:, r:]


def cp_reconstruct(lam, factors):
    return ((factors[0] * lam) @ khatri_rao(factors[1:]).T).reshape([f.shape[0] for f in factors])


def cp_als_ref(x, rank, counter, key, max_iter, tol):
    """Returns (weights, factors, sweeps, change); weights is None without convergence."""
    bg = pcg64(counter, key)
    factors = [uniform(bg, rank * i).reshape(rank, i).T.copy() for i in x.shape]
    unf = [unfold(x, n) for n in range(x.ndim)]
    e_prev = np.inf
    settled = 1e-12 * np.sqrt(np.sum(x * x))  # a residual at rounding level counts as converged
    for s in range(max_iter):
        for n in range(x.ndim):
            others = [factors[m] for m in range(x.ndim) if m != n]
            v = np.ones((rank, rank))
            for a in others:
                v = (a.T @ a) * v
            factors[n] = (unf[n] @ khatri_rao(others)) @ gauss_jordan(v)
        lam = np.ones(rank)
        for a in factors:
            nu = np.sqrt(np.sum(a * a, axis=0))
            nu = np.where(nu > 1e-12, nu, 1e-12)
            lam = nu * lam
            a /= nu
        e = np.sqrt(np.sum((x - cp_reconstruct(lam, factors)) ** 2))
        change = abs(e_prev - e) / max(e_prev, 1e-12) if np.isfinite(e_prev) else 1.0
        if s >= 1 and (change < tol or e <= settled):
            return lam, factors, s + 1, change
        e_prev = e
    return None, None, max_iter, change


def low_rank(shape, rank, rng, noise=0.0):
    parts = [rng.standard_normal((i, rank)) for i in shape]
    x = cp_reconstruct(np.ones(rank), parts)
    return x + noise * rng.standard_normal(shape)


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("make,msg", [
    (lambda: Tucker([2, 3], 0), "rank must be a positive integer, got 0"),
    (lambda: Tucker([2, 0, 3], 1), "all shape dimensions must be positive, got [2, 0, 3]"),
    (lambda: CP([2, 0, 3], 0), "rank must be a positive integer, got 0"),
    (lambda: CP([2, 0, 3], 2, max_iter=0), "all shape dimensions must be positive, got [2, 0, 3]"),
    (lambda: CP([2, 3], 2, max_iter=0, tol=float("nan")), "max_iter must be >= 1, got 0"),
    (lambda: CP([2, 3], 2, tol=float("nan")), "tol must be finite and non-negative, got NaN"),
    (lambda: CP([2, 3], 2, tol=float("inf")), "tol must be finite and non-negative, got inf"),
    (lambda: CP([2, 3], 2, tol=-0.5), "tol must be finite and non-negative, got -0.5"),
])
def test_constructor_checks_in_order(make, msg):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value) == msg


@pytest.mark.parametrize("make,exc", [
    (lambda: Tucker("abc", 1), TypeError),
    (lambda: Tucker([2, -1], 1), OverflowError),
    (lambda: CP([2, 3], 2 ** 64), OverflowError),
    (lambda: CP([2, 3], 2, tol="x"), TypeError),
    (lambda: CP([2, 3], 2, seed_key=-1), OverflowError),
])
def test_argument_conversion_names_the_argument(make, exc):
    with pytest.raises(exc):
        make()


def test_properties_and_defaults():
    t = Tucker((4, 5), 3)
    assert (t.rank, t.shape, t.is_decomposed) == (3, [4, 5], False)
    t.shape.append(9)  # a new list each time
    assert t.shape == [4, 5]
    c = CP([2, 3], 2, tol=-0.0)
    assert (c.rank, c.shape, c.is_decomposed) == (2, [2, 3], False)
    assert Tucker([], 1).shape == []
    sig = inspect.signature(CP)
    assert list(sig.parameters) == ["shape", "rank", "max_iter", "tol", "seed_counter", "seed_key"]
    assert [p.default for p in list(sig.parameters.values())[2:]] == [100, 1e-6, 0, 0]
    assert str(inspect.signature(Tucker.mode_n_unfold)) == "(tensor, mode)"
    assert CP.weights.__doc__.endswith(
        "The component weights `λ` (length `rank`) as a new `float64` DLPack\ncapsule.\n\n# Errors\n\n"
        "Raises `ValueError` if called before [`Self::decompose`].")
    assert Tucker.reconstruction_error.__doc__.endswith(
        "Compute relative Frobenius reconstruction error against an input tensor.")
    assert Tucker.is_decomposed.__doc__ == "Whether [`Self::decompose`] has been called successfully."
    i = core.__all__.index("PolyadicTensorBridge")
    assert core.__all__[i + 1] == "CPDecompositionBridge"
    assert Tucker.__module__ == CP.__module__ == "velk._velk_core"


# ---------------------------------------------------------------- unfolding


def test_mode_n_unfold_matches_moveaxis_order():
    x = np.arange(24.0).reshape(2, 3, 4)
    for n in range(3):
        got = arr(Tucker.mode_n_unfold(t64(x), n))
        assert np.array_equal(got, unfold(x, n))
    row0 = arr(Tucker.mode_n_unfold(t64(x), mode=1))[0]
    assert row0.tolist() == [x[0, 0, 0], x[0, 0, 1], x[0, 0, 2], x[0, 0, 3], x[1, 0, 0], x[1, 0, 1], x[1, 0, 2], x[1, 0, 3]]
    assert arr(Tucker.mode_n_unfold(t64(np.arange(5.0)), 0)).shape == (5, 1)


@pytest.mark.parametrize("x,mode,ndim", [(np.zeros((2, 3, 4)), 3, 3), (np.array(1.0), 0, 0), (np.zeros(5), 7, 1)])
def test_mode_n_unfold_out_of_range(x, mode, ndim):
    with pytest.raises(ValueError) as e:
        Tucker.mode_n_unfold(t64(x), mode)
    assert str(e.value) == f"tensor operation `mode_unfold` mode {mode} is out of range for tensor with {ndim} modes"


# ---------------------------------------------------------------- Tucker / HOSVD


@pytest.mark.parametrize("shape,rank,core_shape", [
    ([4, 5, 6], 2, (2, 2, 2)), ([4, 5, 6], 10, (4, 5, 6)), ([3, 2], 5, (2, 2)), ([2, 3], 1, (1, 1)),
    ([2, 50], 7, (2, 2)),
])
def test_tucker_per_mode_ranks(shape, rank, core_shape):
    x = np.random.default_rng(1).standard_normal(shape)
    t = Tucker(shape, rank)
    assert t.decompose(t64(x)) is None and t.is_decomposed
    assert arr(t.core()).shape == core_shape
    assert [arr(f).shape for f in t.factors()] == list(zip(shape, core_shape))
    assert arr(t.reconstruct()).shape == tuple(shape)


@pytest.mark.parametrize("shape", [(6, 7, 8), (2, 50), (50, 3), (3, 4, 5, 6), (10, 3, 2), (30, 20, 40)])
def test_hosvd_matches_numpy_svd(shape):
    rng = np.random.default_rng(sum(shape))
    x = rng.standard_normal(shape)
    t = Tucker(list(shape), max(shape))
    t.decompose(t64(x))
    factors = [arr(f) for f in t.factors()]
    for n, u in enumerate(factors):
        u_np, s, _ = np.linalg.svd(unfold(x, n), full_matrices=False)
        assert u.shape == u_np.shape
        np.testing.assert_allclose(u.T @ u, np.eye(u.shape[1]), atol=1e-13)
        # Same singular vectors up to sign (the test tensors have distinct singular values).
        np.testing.assert_allclose(np.abs(u), np.abs(u_np), atol=1e-10)
    g = x
    for n, u in enumerate(factors):
        g = np.moveaxis(np.tensordot(u.T, g, axes=(1, n)), 0, n)
    np.testing.assert_allclose(arr(t.core()), g, atol=1e-12)
    np.testing.assert_allclose(arr(t.reconstruct()), x, atol=1e-12)
    assert t.reconstruction_error(t64(x)) < 1e-14


def tucker_of_spectrum(s, shape, rank, seed):
    """A tensor whose mode-0 unfolding has the singular values s (random singular vectors), its
    left singular vectors, and the Tucker bridge fitted to it at `rank`."""
    rng = np.random.default_rng(seed)
    rows, cols = shape[0], int(np.prod(shape[1:]))
    u = np.linalg.qr(rng.standard_normal((rows, rows)))[0]
    v = np.linalg.qr(rng.standard_normal((cols, rows)))[0]
    x = ((u * s) @ v.T).reshape(shape)
    t = Tucker(list(shape), rank)
    t.decompose(t64(x))
    return x, u, t


@pytest.mark.parametrize("top", [10.0, 1e4])
@pytest.mark.parametrize("gap", [1e-1, 1e-3, 1e-4, 1e-6, 1e-9])
def test_hosvd_leading_subspace_with_a_small_spectral_gap(gap, top):
    # Mode 0's unfolding [8, 100] has singular values top, 5, 3, 2 + gap, 2, 1, 0.5, 0.1: the
    # rank-4 factor must span the SVD's leading subspace within the SVD's own sensitivity to
    # rounding, about ε·σ_1 / (σ_4 − σ_5), however small the gap or large σ_1 (the Gram matrix's
    # eigenvectors alone would be off by ε·σ_1² / (σ_4² − σ_5²)).
    s = np.array([top, 5, 3, 2 + gap, 2, 1, 0.5, 0.1])
    x, u, t = tucker_of_spectrum(s, (8, 10, 10), 4, seed=11)
    got = arr(t.factors()[0])
    want = np.linalg.svd(unfold(x, 0), full_matrices=False)[0][:, :4]
    np.testing.assert_allclose(got.T @ got, np.eye(4), atol=1e-13)
    tol = max(1e-13, 100 * np.finfo(float).eps * s[0] / gap)
    assert np.abs(got @ got.T - want @ want.T).max() < tol
    assert np.abs(got @ got.T - u[:, :4] @ u[:, :4].T).max() < tol


@pytest.mark.parametrize("gap", [1e-1, 1e-4])
def test_hosvd_few_leading_vectors_of_a_tall_gram_matrix(gap):
    # Mode 0's unfolding [40, 300], rank 5 of 40: singular values 7, 7, 7 (a repeated one), 5,
    # 3 + gap, then 3 and smaller. The factor is orthonormal, spans the SVD's leading subspace,
    # its first three columns span the repeated singular value's subspace, and the fourth is the
    # singular vector of 5 up to sign.
    s = np.concatenate([[7, 7, 7, 5, 3 + gap, 3], np.linspace(2.5, 0.1, 34)])
    x, u, t = tucker_of_spectrum(s, (40, 20, 15), 5, seed=5)
    got = arr(t.factors()[0])
    np.testing.assert_allclose(got.T @ got, np.eye(5), atol=1e-13)
    tol = max(1e-12, 100 * np.finfo(float).eps * s[0] / gap)
    assert np.abs(got @ got.T - u[:, :5] @ u[:, :5].T).max() < tol
    assert np.abs(got[:, :3] @ got[:, :3].T - u[:, :3] @ u[:, :3].T).max() < 1e-12
    np.testing.assert_allclose(np.abs(got[:, 3]), np.abs(u[:, 3]), atol=1e-12)
    approx = x
    for n, f in enumerate(arr(f) for f in t.factors()):
        approx = np.moveaxis(np.tensordot(f @ f.T, approx, axes=(1, n)), 0, n)
    np.testing.assert_allclose(arr(t.reconstruct()), approx, atol=1e-12)


def with_spectrum(s, shape, seed):
    """A tensor whose mode-0 unfolding has the singular values s and random singular vectors."""
    rng = np.random.default_rng(seed)
    rows, cols = shape[0], int(np.prod(shape[1:]))
    u = np.linalg.qr(rng.standard_normal((rows, rows)))[0]
    v = np.linalg.qr(rng.standard_normal((cols, rows)))[0]
    return ((u * s) @ v.T).reshape(shape)


def reproducer_tensor():
    # Singular values 1 down to 1e-7, evenly spread on a log scale, of a [6, 600] unfolding.
    rng = np.random.default_rng(7)
    s = 1e-7 ** (np.arange(6) / 5)
    q1, _ = np.linalg.qr(rng.standard_normal((6, 6)))
    q2, _ = np.linalg.qr(rng.standard_normal((600, 6)))
    return ((q1 * s) @ q2.T).reshape(6, 20, 30)


def low_rank_with_noise(shape, rank, seed):
    rng = np.random.default_rng(seed)
    x = low_rank(shape, rank, rng)
    return x + 0.01 * np.abs(x).mean() * rng.standard_normal(shape)


EPS = np.finfo(float).eps

# name: (tensor, ranks to fit). Spread spectra (the Gram matrix's small eigenvalues lose most of
# their digits), clustered ones (near-repeated singular values, where only the bound ε·σ_1/gap
# holds the vectors), a dominant singular value over a flat bulk (uniform values: the mean), and
# spectra where the Gram matrix's eigenvectors are as good as the singular vectors.
SPECTRA = {
    "reproducer": (reproducer_tensor, [6, 4, 1]),
    "spread 1e-12": (lambda: with_spectrum(1e-12 ** (np.arange(8) / 7), (8, 10, 12), 3), [8, 5, 2]),
    # a leading block well apart from the rest, small and close singular values inside it
    "spread, sharp leading block": (lambda: with_spectrum(np.r_[1, 0.5, 5e-3, 5e-3 * (1 - 1e-4), 1e-8, 1e-9, 1e-10, 1e-11],
                                                         (8, 10, 12), 14), [4, 8]),
    "spread 1e-4": (lambda: with_spectrum(1e-4 ** (np.arange(20) / 19), (20, 9, 11), 4), [20, 12, 3]),
    "clustered 1e-6": (lambda: with_spectrum(np.repeat([5.0, 2.0, 1.0, 0.5], 4) * (1 + 1e-6 * np.arange(16) % 4),
                                            (16, 12, 10), 5), [16, 8, 4]),
    "clustered 1e-10": (lambda: with_spectrum(np.r_[3.0, 3 * (1 - 1e-10), 2, 2 * (1 - 1e-10), np.linspace(1, 0.1, 8)],
                                             (12, 6, 30), 6), [12, 4, 2]),
    "uniform values": (lambda: np.random.default_rng(8).random((30, 40, 50)), [50, 10, 3]),
    "uniform values, long runs": (lambda: np.random.default_rng(9).random((20, 300, 2)), [20, 5]),
    "normal values": (lambda: np.random.default_rng(10).standard_normal((25, 30, 35)), [35, 10, 2]),
    "rank 4 plus noise": (lambda: low_rank_with_noise((30, 30, 30), 4, 11), [30, 4, 2]),
    "rank 3 exactly": (lambda: low_rank((10, 12, 9), 3, np.random.default_rng(12)), [12, 5, 3]),
    "tall unfolding": (lambda: np.random.default_rng(13).standard_normal((60, 4, 3)), [60, 12, 3]),
}


def magnitude_reproducers():
    """Tensors whose squares underflow (a tall and a wide mode-0 unfolding) or overflow, made in
    this order from one generator."""
    rng = np.random.default_rng(0)

    def tensor(shape, s, scale):
        p = int(np.prod(shape[1:]))
        u = np.linalg.qr(rng.standard_normal((shape[0], len(s))))[0]
        v = np.linalg.qr(rng.standard_normal((p, len(s))))[0]
        return ((u * s) @ v.T * scale).reshape(shape)

    return [tensor((6, 2, 2), np.array([1, 1e-3, 1e-6, 1e-7]), 1e-150),
            tensor((3, 4, 4), np.array([1, .5, .25]), 1e-160),
            rng.standard_normal((3, 4)) * 1e154,
            np.full((4, 5, 6), 1e308)]


def quantised(s, shape, seed):
    """A tensor whose mode-0 unfolding has about the singular values s (random singular vectors)
    and whose entries are multiples of 2^-30: times any power of two from 2^-1044 up it is exact."""
    rng = np.random.default_rng(seed)
    u = np.linalg.qr(rng.standard_normal((shape[0], len(s))))[0]
    v = np.linalg.qr(rng.standard_normal((int(np.prod(shape[1:])), len(s))))[0]
    return np.round(((u * s) @ v.T).reshape(shape) * 2.0 ** 30) * 2.0 ** -30


# Bases of the scale sweep: a tall and a wide mode-0 unfolding, with spread singular values.
SCALE_BASES = {
    "tall": (lambda: quantised(1e-6 ** (np.arange(6) / 5), (12, 3, 2), 21) / 4, [6, 2]),
    "wide": (lambda: quantised(1e-6 ** (np.arange(5) / 4), (5, 6, 4), 22) / 4, [5, 2]),
}
POWERS = [-1020, -1000, -700, -300, -60, 0, 1, 60, 300, 700, 1000, 1020]
for i, x in enumerate(magnitude_reproducers()):
    SPECTRA[f"magnitude reproducer {i}"] = ((lambda x=x: x), [6, 2] if x.ndim == 3 else [3, 1])
for kind, (base, ranks) in SCALE_BASES.items():
    for k in POWERS:
        SPECTRA[f"{kind} times 2^{k}"] = ((lambda base=base, k=k: base() * 2.0 ** k), ranks)
    for scale in [3.3e-308, 7e-250, 1e-100, 3.7, 1e100, 2.9e250, 1.7e308]:
        SPECTRA[f"{kind} times {scale:g}"] = ((lambda base=base, scale=scale: base() * scale), ranks)
SPECTRA["subnormal values"] = (lambda: np.random.default_rng(14).standard_normal((5, 4, 3)) * 1e-315, [5, 2])
SPECTRA["huge and tiny values"] = (
    lambda: np.random.default_rng(15).standard_normal((6, 5, 4)) * np.where(np.arange(120) % 2, 1e300, 1e-300).reshape(6, 5, 4),
    [6, 2])


def scaled_to_one(a):
    """a times the power of two that brings its largest magnitude into [1, 2), and that power's
    exponent (0 for zeros)."""
    m = np.abs(a).max()
    e = 0 if m == 0 else 1 - np.frexp(m)[1]
    return np.ldexp(a, e), e


@pytest.mark.parametrize("name,rank", [(name, r) for name in sorted(SPECTRA) for r in SPECTRA[name][1]])
def test_hosvd_factors_within_the_svd_bound(name, rank):
    # Every factor column is the unfolding's singular vector (NumPy's SVD) up to sign, within the
    # SVD's own error bound ε·σ_1 / gap_i (gap_i: the distance to the nearest other singular value,
    # counting the zeros of a wide unfolding's missing columns); a few times that covers the
    # rounding of both sides. The factors are orthonormal, the core is the input projected onto
    # them and the reconstruction the input projected onto their spans. At every magnitude NumPy
    # takes each unfolding, and the projections the input, scaled by a power of two to a largest
    # entry near 1 (which changes no vector), so that its own squares and sums neither overflow nor
    # leave the normal range; the core's and the reconstruction's entries are compared relative to
    # the input's largest. An input whose norm exceeds the float64 range has a core entry that
    # does too (infinite) and no finite reconstruction.
    x = SPECTRA[name][0]()
    t = Tucker(list(x.shape), rank)
    t.decompose(t64(x))
    factors = [arr(f) for f in t.factors()]
    for n, u in enumerate(factors):
        un = unfold(x, n)
        uo, s, _ = np.linalg.svd(scaled_to_one(un)[0], full_matrices=False)
        k = u.shape[1]
        assert k == min(rank, *un.shape)
        np.testing.assert_allclose(u.T @ u, np.eye(k), atol=1e-13)
        every = np.r_[s, np.zeros(un.shape[0] - len(s))]
        gaps = np.array([np.min(np.abs(np.delete(every, i) - s[i])) if len(every) > 1 else np.inf for i in range(k)])
        bound = 32 * EPS * s[0] / gaps
        signs = np.sign(np.sum(u * uo[:, :k], axis=0))
        err = np.abs(u * signs - uo[:, :k]).max(axis=0)
        assert np.all((err <= bound) | (bound >= 1)), (n, err, bound)
    xs, e = scaled_to_one(x)
    g, approx = xs, xs
    for n, u in enumerate(factors):
        g = np.moveaxis(np.tensordot(u.T, g, axes=(1, n)), 0, n)
        approx = np.moveaxis(np.tensordot(u @ u.T, approx, axes=(1, n)), 0, n)
    with np.errstate(over="ignore"):
        g = np.ldexp(g, -e)
    np.testing.assert_allclose(np.ldexp(arr(t.core()), e), np.ldexp(g, e), atol=1e-12, rtol=0)
    if np.all(np.isfinite(g)):
        # (a core of subnormal entries holds them to the nearest multiple of the smallest one)
        atol = 1e-12 + x.size * np.ldexp(np.finfo(float).smallest_subnormal, e)
        np.testing.assert_allclose(np.ldexp(arr(t.reconstruct()), e), approx, atol=atol, rtol=0)


@pytest.mark.parametrize("kind", sorted(SCALE_BASES))
def test_hosvd_vectors_keep_their_bits_under_power_of_two_scaling(kind):
    # The bases' entries are exact at every power of two of the sweep (subnormal ones included):
    # each factor has the same bits as the unscaled input's, and the core is scaled by the same
    # power (exactly where its entries stay normal).
    x = SCALE_BASES[kind][0]()

    def fit(y, rank):
        t = Tucker(list(y.shape), rank)
        t.decompose(t64(y))
        return [arr(f) for f in t.factors()], arr(t.core())

    for rank in SCALE_BASES[kind][1]:
        factors, core0 = fit(x, rank)
        for k in POWERS:
            y = x * 2.0 ** k
            assert np.array_equal(y * 2.0 ** -k, x)
            got, c = fit(y, rank)
            assert all(np.array_equal(a, b) for a, b in zip(got, factors)), (rank, k)
            want = np.ldexp(core0, k)
            normal = np.abs(want) >= np.finfo(float).tiny
            assert np.array_equal(c[normal], want[normal]), (rank, k)
            assert np.all(np.abs(c - want)[~normal] <= np.finfo(float).tiny), (rank, k)


@pytest.mark.parametrize("noise", [0.1, 0.0])
def test_truncated_hosvd_error_matches_numpy(noise):
    rng = np.random.default_rng(7)
    x = low_rank((12, 10, 9), 3, rng, noise=noise)
    t = Tucker([12, 10, 9], 4)
    t.decompose(t64(x))
    us = [np.linalg.svd(unfold(x, n), full_matrices=False)[0][:, :4] for n in range(3)]
    approx = x
    for n, u in enumerate(us):
        approx = np.moveaxis(np.tensordot(u @ u.T, approx, axes=(1, n)), 0, n)
    want = np.linalg.norm(x - approx) / np.linalg.norm(x)
    got = t.reconstruction_error(original=t64(x))
    if noise:
        assert got == pytest.approx(want, rel=1e-10)
    else:
        assert got < 1e-14 and want < 1e-14  # multilinear rank 3 is recovered exactly
    np.testing.assert_allclose(arr(t.reconstruct()), approx, atol=1e-12)


@pytest.mark.parametrize("cls,op", [(Tucker, "hosvd"), (CP, "cp_als")])
@pytest.mark.parametrize("shape,x,tail", [
    ([], np.array(2.0), "requires at least 2 modes, got 0"),
    ([5], np.ones(5), "requires at least 2 modes, got 1"),
    ([5], np.r_[0, 1, 2, np.nan, 4], "encountered non-finite value at flat index 3: NaN"),
    ([2, 4], np.r_[0, 1, 2, 3, 4, 5, 6, -np.inf].reshape(2, 4), "encountered non-finite value at flat index 7: -inf"),
])
def test_decomposition_input_checks(cls, op, shape, x, tail):
    b = cls(shape, 1)
    with pytest.raises(ValueError) as e:
        b.decompose(t64(x))
    assert str(e.value) == f"tensor operation `{op}` {tail}"
    assert not b.is_decomposed


# ---------------------------------------------------------------- CP-ALS


@pytest.mark.parametrize("shape,rank,seed,noise", [
    ((6, 7, 8), 3, (5, 9), 0.05), ((4, 5, 3, 2), 2, (0, 0), 0.1), ((9, 12), 4, (17, 1), 0.2),
    ((20, 3, 30), 5, (2 ** 64 - 1, 2 ** 63), 0.01),
    # more components than the last mode's size (every product from X); rows of the last mode
    # longer than 32 elements that are not a whole number of 8; X too small to be worth packing
    ((5, 4, 3), 4, (3, 3), 0.05), ((3, 5, 41), 3, (1, 6), 0.05), ((2, 2, 6), 2, (1, 6), 0.05),
])
def test_cp_als_matches_numpy_oracle(shape, rank, seed, noise):
    x = low_rank(shape, rank, np.random.default_rng(len(shape) * rank), noise)
    lam, factors, _, _ = cp_als_ref(x, rank, *seed, 500, 1e-6)
    assert lam is not None
    sweeps = cp_als_ref(x, rank, *seed, 500, 1e-6)[2]
    c = CP(list(shape), rank, max_iter=500, tol=1e-6, seed_counter=seed[0], seed_key=seed[1])
    c.decompose(t64(x))
    np.testing.assert_allclose(arr(c.weights()), lam, rtol=1e-9)
    for got, want in zip(c.factors(), factors):
        np.testing.assert_allclose(arr(got), want, rtol=1e-9, atol=1e-11)
    # The same number of sweeps: enough with exactly that many allowed, not with one fewer.
    CP(list(shape), rank, max_iter=sweeps, tol=1e-6, seed_counter=seed[0], seed_key=seed[1]).decompose(t64(x))
    with pytest.raises(ValueError, match="did not converge"):
        CP(list(shape), rank, max_iter=sweeps - 1, tol=1e-6, seed_counter=seed[0],
           seed_key=seed[1]).decompose(t64(x))


@pytest.mark.parametrize("shape,rank,tol", [
    ((4, 5, 6), 1, 1e-6), ((4, 5, 6), 1, 0.0), ((4, 5, 6), 2, 0.0), ((3, 4, 2, 5), 2, 1e-6), ((7, 3), 1, 1e-6),
])
def test_cp_exact_fit_converges_at_rounding_level(shape, rank, tol):
    # The residual of an exact fit sits at rounding level, where its relative change between
    # sweeps is noise; such a fit is the answer, not a failure to converge.
    x = low_rank(shape, rank, np.random.default_rng(5))
    lam, _, sweeps, _ = cp_als_ref(x, rank, 0, 0, 2000, tol)
    assert lam is not None
    c = CP(list(shape), rank, max_iter=2000, tol=tol)
    c.decompose(t64(x))
    assert np.linalg.norm(arr(c.reconstruct()) - x) / np.linalg.norm(x) < 1e-12
    np.testing.assert_allclose(arr(c.weights()), lam, rtol=1e-8)
    with pytest.raises(ValueError, match="did not converge"):
        CP(list(shape), rank, max_iter=sweeps - 1, tol=tol).decompose(t64(x))
    if rank == 1 and tol:  # the defaults fit a rank-1 tensor
        d = CP(list(shape), 1)
        d.decompose(t64(x))
        assert np.linalg.norm(arr(d.reconstruct()) - x) / np.linalg.norm(x) < 1e-12


@pytest.mark.parametrize("sweeps", [1, 2, 5, 30])
def test_cp_nonconvergence_reports_last_change(sweeps):
    x = low_rank((5, 6, 7), 3, np.random.default_rng(2), 0.1)
    c = CP([5, 6, 7], 3, max_iter=sweeps, tol=0.0, seed_counter=1, seed_key=2)
    with pytest.raises(ValueError) as e:
        c.decompose(t64(x))
    m = re.fullmatch(r"tensor operation `cp_als` did not converge after (\d+) iterations "
                     r"\(final relative change (\S+)\)", str(e.value))
    assert m and int(m[1]) == sweeps
    want = cp_als_ref(x, 3, 1, 2, sweeps, 0.0)[3]
    if sweeps == 1:
        assert m[2] == "1e0"
    assert re.fullmatch(r"-?\d(\.\d+)?e-?\d+", m[2]) and float(m[2]) == pytest.approx(want, rel=1e-8)
    assert not c.is_decomposed


def test_cp_recovers_low_rank_tensor():
    x = low_rank((8, 9, 10), 3, np.random.default_rng(11))
    c = CP([8, 9, 10], 3, max_iter=2000, tol=1e-3, seed_key=4)
    c.decompose(t64(x))
    lam, factors = arr(c.weights()), [arr(f) for f in c.factors()]
    for f in factors:
        np.testing.assert_allclose(np.linalg.norm(f, axis=0), 1.0, rtol=1e-14)
    recon = arr(c.reconstruct())
    np.testing.assert_allclose(recon, cp_reconstruct(lam, factors), rtol=1e-13, atol=1e-13)
    assert np.linalg.norm(recon - x) / np.linalg.norm(x) < 1e-12


def test_cp_is_deterministic_per_seed():
    x = low_rank((5, 4, 6), 2, np.random.default_rng(3), 0.1)
    c = CP([5, 4, 6], 2, seed_counter=3, seed_key=8)
    c.decompose(t64(x))
    first = [arr(c.weights()).copy()] + [arr(f).copy() for f in c.factors()]
    c.decompose(t64(x))
    again = [arr(c.weights())] + [arr(f) for f in c.factors()]
    assert all(np.array_equal(a, b) for a, b in zip(first, again))
    other = CP([5, 4, 6], 2, seed_counter=3, seed_key=9)
    other.decompose(t64(x))
    assert not np.array_equal(arr(other.factors()[0]), first[1])


def test_cp_zero_tensor_hits_singular_gram():
    c = CP([2, 3, 4], 2)
    with pytest.raises(ValueError) as e:
        c.decompose(t64(np.zeros((2, 3, 4))))
    assert str(e.value) == "tensor operation `invert_matrix` linear algebra failure: singular matrix at column 0"


@pytest.mark.parametrize("rank", [2 ** 62, 2 ** 40, 2 ** 33, 2 ** 26])
def test_cp_impossible_rank_is_memory_error(rank):
    c = CP([2, 2], rank)
    with pytest.raises(MemoryError):
        c.decompose(t64(np.ones((2, 2))))
    assert not c.is_decomposed


# ---------------------------------------------------------------- state and read-outs


@pytest.mark.parametrize("make,readouts", [
    (lambda: Tucker([2, 3], 1), ["reconstruct", "core", "factors"]),
    (lambda: CP([2, 3], 1), ["reconstruct", "weights", "factors"]),
])
def test_readouts_need_a_model(make, readouts):
    b = make()
    for name in readouts:
        with pytest.raises(ValueError, match=re.escape(NO_MODEL)):
            getattr(b, name)()
    if isinstance(b, Tucker):
        with pytest.raises(ValueError, match=re.escape(NO_MODEL)):
            b.reconstruction_error("not even a tensor")  # refused before the argument is read


@pytest.mark.parametrize("make", [lambda: Tucker([3, 4], 2), lambda: CP([3, 4], 2)])
def test_failed_decompose_keeps_the_model(make):
    b = make()
    x = np.random.default_rng(0).standard_normal((3, 4))
    b.decompose(t64(x))
    before = arr(b.reconstruct()).copy()
    with pytest.raises(ValueError) as e:
        b.decompose(t64(x.T))
    assert str(e.value) == "tensor shape [4, 3] does not match the configured shape [3, 4]"
    with pytest.raises(ValueError, match="unsupported DLPack dtype: code=2, bits=32, lanes=1"):
        b.decompose(torch.ones(3, 4, dtype=torch.float32))
    assert b.is_decomposed and np.array_equal(arr(b.reconstruct()), before)


def test_reconstruction_error_edge_values():
    t = Tucker([3, 4], 1)
    x = np.random.default_rng(5).standard_normal((3, 4))
    t.decompose(t64(x))
    assert t.reconstruction_error(t64(np.zeros((3, 4)))) == 0.0
    assert np.isnan(t.reconstruction_error(t64(np.full((3, 4), np.nan))))
    recon = arr(t.reconstruct())
    assert t.reconstruction_error(t64(x)) == pytest.approx(np.linalg.norm(x - recon) / np.linalg.norm(x), rel=1e-12)
    with pytest.raises(ValueError, match=re.escape("tensor shape [12] does not match the configured shape [3, 4]")):
        t.reconstruction_error(t64(x.ravel()))


def flat_sum(v):
    """Σ v, one addition after another in flat order."""
    return np.cumsum(v)[-1]


@pytest.mark.parametrize("shape,rank", [((4, 5, 6), 2), ((12, 10, 9), 3), ((3, 7), 1), ((5, 4, 3, 2), 2)])
def test_reconstruction_error_is_the_flat_order_formula(shape, rank):
    x = np.random.default_rng(sum(shape)).standard_normal(shape)
    t = Tucker(list(shape), rank)
    t.decompose(t64(x))
    d = x - arr(t.reconstruct())
    assert t.reconstruction_error(t64(x)) == np.sqrt(flat_sum(d * d)) / np.sqrt(flat_sum(x * x))


def test_reconstruction_error_is_free_of_the_scale():
    # A power-of-two scale keeps every element's bits (all magnitudes lie in [0.5, 1)), so the error
    # is the same at every scale where the original's norm is at least 1e-12, and 0.0 below; from
    # 2^509 the plain sums of squares overflow, from 2^1021 the norm itself is beyond a double.
    rng = np.random.default_rng(3)
    x = rng.choice([-1.0, 1.0], (4, 5, 6)) * rng.uniform(0.5, 1.0, (4, 5, 6))
    t = Tucker([4, 5, 6], 2)
    t.decompose(t64(x))
    want = t.reconstruction_error(t64(x))
    assert 0.1 < want < 1
    norm = np.sqrt(flat_sum(x * x))
    for k in list(range(-1000, 1001, 40)) + [-44, -43, 508, 509, 1021, 1022]:
        y = np.ldexp(x, k)
        assert np.array_equal(np.ldexp(y, -k), x)
        t.decompose(t64(y))
        assert t.reconstruction_error(t64(y)) == (0.0 if norm < np.ldexp(1e-12, -k) else want), k
    # Differences whose squares fall below the smallest double still count.
    t = Tucker([2, 2], 1)
    x = np.diag([1.0, 2.0 ** -600])
    t.decompose(t64(x))
    assert t.reconstruction_error(t64(x)) == 2.0 ** -600
    assert not np.isfinite(t.reconstruction_error(t64(np.diag([np.inf, 1.0]))))


def test_cp_fit_is_free_of_the_scale():
    # At a power-of-two scale every product, residual and threshold of the fit is the same number
    # times a power of two, as long as none leaves the range of a double: the same factors and
    # scaled weights, also at 2^505 and 2^506, where ‖X‖_F² is beyond a double while the fit's own
    # sums (of the order of λ², about 2^5 times smaller) are not.
    shape = (8, 8, 400)
    rng = np.random.default_rng(1)
    parts = [rng.standard_normal((i, 1)) for i in shape]
    x = 2 * np.prod(shape) ** 0.25 * cp_reconstruct(np.ones(1), [p / np.linalg.norm(p) for p in parts])
    x = x + rng.standard_normal(shape)

    def fit(y):
        c = CP(list(shape), 1, max_iter=500, tol=1e-6)
        c.decompose(t64(y))
        return arr(c.weights()), [arr(f) for f in c.factors()]

    weights, factors = fit(x)
    for k in [-20, 100, 300, 500, 505, 506]:
        y = np.ldexp(x, k)
        assert np.array_equal(np.ldexp(y, -k), x)
        w, f = fit(y)
        assert np.array_equal(np.ldexp(w, -k), weights), k
        assert all(np.array_equal(a, b) for a, b in zip(f, factors)), k
    with np.errstate(over="ignore"):
        assert np.isinf(flat_sum(np.ldexp(x, 505) ** 2))


def test_capsules_are_fresh_copies():
    c = CP([3, 4], 2)
    c.decompose(t64(np.random.default_rng(1).standard_normal((3, 4))))
    w = torch.from_dlpack(c.weights())
    keep = w.clone()
    w.zero_()
    assert torch.equal(torch.from_dlpack(c.weights()), keep)
    cap = c.reconstruct()
    assert 'capsule object "dltensor"' in repr(cap)


@pytest.mark.parametrize("shape,rank", [((3, 4, 5), 2), ((40, 40, 40), 40)])
def test_read_outs_own_their_storage(shape, rank):
    # Small and long read-outs (a long copy is made in pieces): each capsule holds values of its
    # own, which its consumer may write, and which outlive the bridge.
    x = np.random.default_rng(3).standard_normal(shape)
    t = Tucker(list(shape), rank)
    t.decompose(t64(x))
    reads = {"core": t.core, "factors": lambda: t.factors()[0], "reconstruct": t.reconstruct,
             "unfold": lambda: Tucker.mode_n_unfold(t64(x), 1)}
    first = {k: torch.from_dlpack(f()) for k, f in reads.items()}
    kept = {k: v.clone() for k, v in first.items()}
    for v in first.values():
        v.fill_(7.0)
    for k, f in reads.items():
        assert torch.equal(torch.from_dlpack(f()), kept[k]), k
    assert np.array_equal(arr(Tucker.mode_n_unfold(t64(x), 1)), np.moveaxis(x, 1, 0).reshape(shape[1], -1))
    late = torch.from_dlpack(t.core())
    del t
    assert torch.equal(late, kept["core"])


class CallsBack:
    """A tensor whose __dlpack__ first calls back into the bridge that is importing it."""

    def __init__(self, x, callback):
        self.x, self.callback = torch.from_numpy(x), callback

    def __dlpack__(self, *args, **kwargs):
        self.callback()
        return self.x.__dlpack__()


def test_reentrant_calls_are_refused():
    x = np.random.default_rng(2).standard_normal((3, 4))
    t = Tucker([3, 4], 2)
    with pytest.raises(RuntimeError, match="Already borrowed"):
        t.decompose(CallsBack(x, lambda: t.decompose(t64(x))))
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        t.decompose(CallsBack(x, lambda: t.shape))
    t.decompose(t64(x))
    with pytest.raises(RuntimeError, match="Already borrowed"):
        t.reconstruction_error(CallsBack(x, lambda: t.decompose(t64(x))))
    assert 0 < t.reconstruction_error(CallsBack(x, lambda: t.core())) < 1  # shared borrows nest
    c = CP([3, 4], 2)
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        c.decompose(CallsBack(x, lambda: c.weights()))
    assert not c.is_decomposed


def test_objects_move_between_threads():
    import threading
    x = np.random.default_rng(4).standard_normal((4, 5, 6))
    bridges = [Tucker([4, 5, 6], 2), CP([4, 5, 6], 2, max_iter=500, tol=1e-4)]
    errors = []

    def work():
        try:
            for b in bridges:
                b.decompose(t64(x))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    th = threading.Thread(target=work)
    th.start()
    th.join()
    assert not errors
    assert all(b.is_decomposed for b in bridges)
    assert arr(bridges[0].core()).shape == (2, 2, 2) and arr(bridges[1].weights()).shape == (2,)
