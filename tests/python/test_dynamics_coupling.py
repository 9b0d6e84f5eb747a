"""Phase neighbour index, coupling modes, topologies and phase-amplitude coupling."""
import numpy as np
import pytest

import velk._velk_core as v
from dynamics_ref import TAU, knn, modulate_reference, pcg, uniform

NAN, INF = float("nan"), float("inf")


def state(phases):
    n = len(phases)
    return v.OscillatorState(np.array(phases, dtype=np.float64), np.ones(n), np.zeros(n))


def lists(result):
    return [list(map(int, a)) for a in result]


@pytest.mark.parametrize("phases,k,want", [
    ([0.5, 0.1, 0.3], 2, [[2, 1], [0, 2], [1, 0]]),
    ([0.2, 0.2, 0.2], 1, [[1], [2], [0]]),
    ([0.0, 1.0, 2.0, 3.0], 3, [[3, 1, 2], [0, 2, 3], [1, 3, 0], [2, 0, 1]]),
    ([0.0, 1.0], 0, [[], []]),
    ([1.0], 0, [[]]),
])
def test_knn_examples(phases, k, want):
    got = state(phases).phase_knn_index(k)
    assert isinstance(got, list) and all(a.dtype == np.uint64 and a.ndim == 1 for a in got)
    assert lists(got) == want


def test_knn_tie_order_and_negative_zero():
    # The state constructor keeps -0.0, and -0.0 sorts before +0.0 even at a larger index.
    assert lists(state([0.0, -0.0, 1.0]).phase_knn_index(1)) == [[2], [0], [1]]
    rng = np.random.default_rng(1)
    st = state(np.round(rng.uniform(0, 6.2, 300), 1))  # many ties
    for k in (1, 4, 9):
        assert lists(st.phase_knn_index(k)) == knn(list(st.phase), k)


def test_knn_large_population_matches_reference():
    # Large enough for the pooled sort.
    rng = np.random.default_rng(2)
    phases = list(np.floor(rng.uniform(0, TAU, 6000) * 50) / 50)
    assert lists(state(phases).phase_knn_index(5)) == knn(phases, 5)


def test_knn_errors():
    with pytest.raises(ValueError, match=r"^invalid k-NN count: k=1 must be less than N=1$"):
        state([0.3]).phase_knn_index(1)
    with pytest.raises(OverflowError):
        state([0.3, 0.4]).phase_knn_index(-1)


def test_coupling_mode_surface():
    cases = [
        (v.CouplingMode.mean_field(), "mean_field", "CouplingMode.mean_field()"),
        (v.CouplingMode.full(), "full", "CouplingMode.full()"),
        (v.CouplingMode.full(matrix=np.ones(4)), "full", "CouplingMode.full(matrix=...)"),
        (v.CouplingMode.sparse_knn(), "sparse_knn", "CouplingMode.sparse_knn(k=None)"),
        (v.CouplingMode.sparse_knn(k=4), "sparse_knn", "CouplingMode.sparse_knn(k=Some(4))"),
    ]
    for mode, variant, text in cases:
        assert mode.variant() == variant and repr(mode) == text
        assert type(mode).__module__ == "velk._velk_core"
    with pytest.raises(ValueError, match=r"^matrix must be contiguous$"):
        v.CouplingMode.full(np.ones(8)[::2])
    with pytest.raises(TypeError, match="matrix"):
        v.CouplingMode.full([1.0, 2.0])
    with pytest.raises(TypeError, match="k"):
        v.CouplingMode.sparse_knn(1.5)
    with pytest.raises(TypeError):
        v.CouplingMode()
    # The matrix is copied, not aliased.
    m = np.zeros(4)
    mode = v.CouplingMode.full(m)
    m[1] = NAN
    v.KuramotoOscillator(2, 1, 0, 0, mode)


def test_topology_matrices():
    np.testing.assert_array_equal(v.Topology.all_to_all().build_matrix(3, 3.0), [0, 1, 1, 1, 0, 1, 1, 1, 0])
    ring = v.Topology.ring(2).build_matrix(5, 1.0).reshape(5, 5)
    np.testing.assert_array_equal(ring[0], [0, 0.5, 0, 0, 0.5])
    np.testing.assert_array_equal(v.Topology.ring(4).build_matrix(4, 1.0).reshape(4, 4)[0], [0, 0.5, 0, 0.5])
    for topo in (v.Topology.ring(2), v.Topology.small_world(2, 0.5, v.Seed(0, 0))):
        np.testing.assert_array_equal(topo.build_matrix(2, 3.0), [0, 1.5, 1.5, 0])
    assert repr(v.Topology.all_to_all()) == "Topology.all_to_all()"
    assert repr(v.Topology.ring(4)) == "Topology.ring(k_ring=4)"
    assert repr(v.Topology.small_world(4, 0.25, v.Seed(1, 2))) == "Topology.small_world(k_ring=4, rewire_prob=0.25)"


@pytest.mark.parametrize("topo,n,K,msg", [
    (v.Topology.ring(3), 5, 1.0, "invalid topology parameter `k_ring` = 3 for n = 5"),
    (v.Topology.ring(1), 5, 1.0, "invalid topology parameter `k_ring` = 1 for n = 5"),
    (v.Topology.ring(2), 0, 1.0, "coupling topology requires n >= 1, got 0"),
    (v.Topology.all_to_all(), 4, INF, "invalid topology parameter `coupling_strength` = inf for n = 4"),
    (v.Topology.small_world(2, 1.5, v.Seed(0, 0)), 6, 1.0, "invalid topology parameter `rewire_prob` = 1.5 for n = 6"),
    (v.Topology.small_world(2, NAN, v.Seed(0, 0)), 6, 1.0, "invalid topology parameter `rewire_prob` = NaN for n = 6"),
])
def test_topology_errors(topo, n, K, msg):
    with pytest.raises(ValueError) as e:
        topo.build_matrix(n, K)
    assert str(e.value) == msg


def small_world_reference(n, k_ring, p, K, counter, key):
    k = min(k_ring, n - 1)
    w = K / (k & ~1)
    h = k // 2
    W = np.zeros((n, n))
    for i in range(n):
        for j in range(1, h + 1):
            W[i, (i - j) % n] = w
            W[i, (i + j) % n] = w
    bg = pcg(counter, key)
    for i in range(n):
        for j in range(1, h + 1):
            if uniform(bg) >= p:
                continue
            for _ in range(n):
                c = int(uniform(bg) * n)
                if c == i or W[i, c] != 0.0:
                    continue
                W[i, (i + j) % n] = 0.0
                W[i, c] = w
                break
    return W.ravel()


@pytest.mark.parametrize("p", [0.0, 0.3, 1.0])
def test_small_world_matches_pcg64_oracle(p):
    seed = v.Seed(5, 0xDEADBEEF)
    topo = v.Topology.small_world(4, p, seed)
    got = topo.build_matrix(15, 2.0)
    np.testing.assert_array_equal(got, small_world_reference(15, 4, p, 2.0, 5, 0xDEADBEEF))
    np.testing.assert_array_equal(got, topo.build_matrix(15, 2.0))
    assert seed.counter == 5  # the caller's seed is copied, not advanced
    if p == 0.0:
        np.testing.assert_array_equal(got, v.Topology.ring(4).build_matrix(15, 2.0))


# ---------------------------------------------------------------- phase-amplitude coupling

def test_pac_modulate_matches_reference():
    rng = np.random.default_rng(3)
    slow, fast = rng.uniform(0, TAU, 7), rng.uniform(0, 6, 11)
    pac = v.PhaseAmplitudeCoupling(0.7)
    np.testing.assert_array_equal(pac.modulate(slow, fast, 0.4), modulate_reference(0.7, slow, fast, 0.4))
    # Arithmetic mean of phases, not circular: gain near 0, clamped to 1e-6.
    out = v.PhaseAmplitudeCoupling(1.0).modulate(np.array([0.1, TAU - 0.1]), np.array([1.0, 2.0]), offset=0.0)
    assert list(out) == [1e-6, 1e-6]
    out = v.PhaseAmplitudeCoupling(1.0).modulate(np.array([0.0]), np.array([1e308, 0.0]), 0.0)
    assert list(out) == [10.0, 1e-6]
    assert pac.modulation_depth == 0.7
    assert repr(pac) == "PhaseAmplitudeCoupling(modulation_depth=0.7)"
    assert repr(v.PhaseAmplitudeCoupling(1.0)) == "PhaseAmplitudeCoupling(modulation_depth=1)"


@pytest.mark.parametrize("args,msg", [
    ((np.array([]), np.array([])), "phase\u2013amplitude coupling requires non-empty `slow_phase`"),
    ((np.array([0.1]), np.array([])), "phase\u2013amplitude coupling requires non-empty `fast_amplitude`"),
    ((np.array([NAN]), np.array([1.0]), INF), "non-finite phase_offset: inf"),
    ((np.array([0.1, NAN]), np.array([1.0])), "non-finite value in `slow_phase` at index 1: NaN"),
    ((np.array([0.1]), np.array([0.5, INF])), "non-finite value in `fast_amplitude` at index 1: inf"),
    ((np.ones(4)[::2], np.array([1.0])), "slow_phase must be contiguous"),
    ((np.ones(2), np.ones(4)[::2]), "fast_amplitude must be contiguous"),
])
def test_pac_modulate_errors(args, msg):
    slow, fast = args[0], args[1]
    offset = args[2] if len(args) > 2 else 0.0
    with pytest.raises(ValueError) as e:
        v.PhaseAmplitudeCoupling(0.5).modulate(slow, fast, offset)
    assert str(e.value) == msg


def test_pac_depth_validation():
    for ok in (0.0, 1.0):
        v.PhaseAmplitudeCoupling(ok)
    for bad, shown in [(1.0000001, "1.0000001"), (-0.1, "-0.1"), (NAN, "NaN"), (INF, "inf")]:
        with pytest.raises(ValueError) as e:
            v.PhaseAmplitudeCoupling(bad)
        assert str(e.value) == f"modulation_depth must be in [0, 1], got {shown}"
    with pytest.raises(TypeError, match="fast_amplitude"):
        v.PhaseAmplitudeCoupling(0.5).modulate(np.ones(2), [1.0], 0.0)
