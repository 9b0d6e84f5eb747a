"""The continuous band network: construction, partitions, PAC accumulation, capacity and the
seeded band state."""
import numpy as np
import pytest

import velk._velk_core as v
from dynamics_ref import TAU, kuramoto, modulate_reference, pcg, uniform

NAN, INF = float("nan"), float("inf")
MF = v.CouplingMode.mean_field


def params(k=1.0, lam=0.5, gamma=0.1, mode=None):
    return v.BandParams(k, lam, gamma, mode)


def labelled(phases, amps, freqs, labels):
    return v.OscillatorState(np.array(phases, float), np.array(amps, float), np.array(freqs, float),
                             np.array(labels, dtype=np.uint32))


def raises(fn, msg):
    with pytest.raises(ValueError) as e:
        fn()
    assert str(e.value) == msg


def test_records_surface():
    p = v.BandParams(2.0, 0.5)
    assert (p.coupling_strength, p.decay_rate, p.freq_adaptation_rate) == (2.0, 0.5, 0.0)
    assert p.coupling_mode.variant() == "mean_field"
    assert repr(v.BandParams(1.0, 0.25, 0.5, v.CouplingMode.sparse_knn(3))) == \
        "BandParams(coupling_strength=1, decay_rate=0.25, freq_adaptation_rate=0.5, coupling_mode=sparse_knn)"
    pair = v.PacPair(0, 2, 0.5, 1.25)
    assert (pair.slow_band, pair.fast_band, pair.modulation_depth, pair.phase_offset) == (0, 2, 0.5, 1.25)
    assert repr(pair) == "PacPair(slow_band=0, fast_band=2, modulation_depth=0.5, phase_offset=1.25)"
    v.PacPair(1, 0, 0.5, 0.0)  # the band relation is checked by the network
    raises(lambda: v.BandParams(NAN, 0.5), "non-finite parameter `coupling_strength`: NaN")
    raises(lambda: v.BandParams(1.0, 0.5, -INF), "non-finite parameter `freq_adaptation_rate`: -inf")
    raises(lambda: v.PacPair(0, 1, 1.5, NAN), "modulation_depth must be in [0, 1], got 1.5")
    raises(lambda: v.PacPair(0, 1, 0.5, NAN), "non-finite parameter `phase_offset`: NaN")
    with pytest.raises(TypeError, match="coupling_mode"):
        v.BandParams(1.0, 0.5, 0.0, "full")


def test_network_surface_and_errors():
    net = v.BandNetwork([4, 4, 8], [params(), params(), params()], [v.PacPair(0, 1, 0.3, 0.0)])
    assert (net.n_bands(), net.total_oscillators(), net.band_sizes(), net.band_size(2)) == (3, 16, [4, 4, 8], 8)
    assert repr(net) == "BandNetwork(n_bands=3, total_oscillators=16, band_sizes=[4, 4, 8])"
    raises(lambda: net.band_size(3), "band index 3 out of range (network has 3 bands)")
    raises(lambda: v.BandNetwork([4, 4], [params()], []), "expected 2 bands, got 1")
    raises(lambda: v.BandNetwork([], [], []), "band network requires at least one band, got an empty band list")
    raises(lambda: v.BandNetwork([4, 0], [params(), params()], []), "band 1 has zero oscillators")
    raises(lambda: v.BandNetwork([4], [params(mode=v.CouplingMode.sparse_knn(4))], []),
           "state error: invalid k-NN count: k=4 must be less than N=4")
    raises(lambda: v.BandNetwork([4], [params(mode=v.CouplingMode.full(np.zeros(3)))], []),
           "state error: field `coupling_matrix` length 3 does not match expected 16")
    two = [params(), params()]
    raises(lambda: v.BandNetwork([2, 2], two, [v.PacPair(1, 0, 0.5, 0.0)]), "PAC pair references band 1 but network has 2 bands")
    raises(lambda: v.BandNetwork([2, 2], two, [v.PacPair(0, 0, 0.5, 0.0)]), "PAC pair references band 0 but network has 2 bands")
    raises(lambda: v.BandNetwork([2, 2], two, [v.PacPair(0, 7, 0.5, 0.0)]), "PAC pair references band 7 but network has 2 bands")
    raises(lambda: v.BandNetwork.theta_gamma(2, 2, params(), params(), 0.5, INF), "non-finite parameter `phase_offset`: inf")
    raises(lambda: v.BandNetwork.theta_gamma(2, 2, params(), params(), 2.0), "modulation_depth must be in [0, 1], got 2")
    raises(lambda: v.BandNetwork.delta_theta_gamma(2, 2, 2, params(), params(), params(), 0.5, -1.0),
           "modulation_depth must be in [0, 1], got -1")
    raises(lambda: v.BandNetwork.delta_theta_gamma(2, 2, 2, params(), params(), params(), 0.5, 0.5, 0.0, NAN),
           "non-finite parameter `phase_offset`: NaN")
    with pytest.raises(TypeError):
        v.BandNetwork("ab", [params()], [])
    with pytest.raises(TypeError, match="band_params"):
        v.BandNetwork([2], [v.PacPair(0, 1, 0.5, 0.0)], [])
    tg = v.BandNetwork.theta_gamma(3, 5, params(), params(), 0.5, phase_offset=0.25)
    assert tg.band_sizes() == [3, 5]


def test_partition_errors_through_both_paths():
    net = v.BandNetwork([2, 2], [params(), params()], [])
    unlabelled = v.OscillatorState(np.zeros(4), np.ones(4), np.ones(4))
    raises(lambda: net.theoretical_capacity(unlabelled), "band network requires freq_band labels on every oscillator")
    raises(lambda: net.compute_derivatives(unlabelled), "non-finite value in `band_partition` at index 0: NaN")
    short = labelled([0, 0, 0], [1, 1, 1], [1, 1, 1], [0, 0, 1])
    raises(lambda: net.theoretical_capacity(short), "band network expects 4 oscillators, got 3")
    raises(lambda: net.compute_derivatives(short), "non-finite value in `band_partition` at index 0: 4")
    out_of_range = labelled([0] * 4, [1] * 4, [1] * 4, [0, 1, 5, 1])
    raises(lambda: net.theoretical_capacity(out_of_range), "oscillator 2 has freq_band 5 but network has 2 bands (0..1)")
    uneven = labelled([0] * 4, [1] * 4, [1] * 4, [0, 1, 1, 1])
    raises(lambda: net.theoretical_capacity(uneven), "band 0 expects 2 oscillators, got 1")
    # A one-band network has capacity 0 for any state.
    assert v.BandNetwork([4], [params()], []).theoretical_capacity(unlabelled) == 0


@pytest.mark.parametrize("freqs,want", [([40, 2, 40, 3], 16), ([40, 0, 40, 0], 0), ([-8, 2, -8, 2], 0), ([7, 2, 7, 2], 3)])
def test_capacity(freqs, want):
    net = v.BandNetwork([2, 2], [params(), params()], [])
    assert net.theoretical_capacity(labelled([0] * 4, [1] * 4, freqs, [1, 0, 1, 0])) == want


def band_reference(sizes, band_params, pairs, st):
    """Per-band Kuramoto derivatives plus the PAC relaxation terms, in pair order."""
    phase, amp, freq, labels = st.phase, st.amplitude, st.frequency, st.freq_band
    n = len(phase)
    parts = [[j for j in range(n) if labels[j] == b] for b in range(len(sizes))]
    out = [[0.0] * n for _ in range(3)]
    for b, idx in enumerate(parts):
        K, lam, gamma, mode = band_params[b]
        d = kuramoto(([phase[j] for j in idx], [amp[j] for j in idx], [freq[j] for j in idx]), mode, K, lam, gamma)
        for q in range(3):
            for i, j in enumerate(idx):
                out[q][j] = d[q][i]
    for slow, fast, depth, offset in pairs:
        mod = modulate_reference(depth, [phase[j] for j in parts[slow]], [amp[j] for j in parts[fast]], offset)
        lam = band_params[fast][1]
        for i, j in enumerate(parts[fast]):
            out[1][j] += lam * (mod[i] - amp[j])
    return [[max(-1e4, min(1e4, x)) for x in q] for q in out]


def test_derivatives_match_reference_with_interleaved_labels():
    sizes = [3, 4]
    bp = [(1.2, 0.3, 0.2, ("mean_field", None)), (2.0, 0.7, 0.1, ("sparse", 2))]
    net = v.BandNetwork(sizes, [v.BandParams(1.2, 0.3, 0.2), v.BandParams(2.0, 0.7, 0.1, v.CouplingMode.sparse_knn(2))],
                        [v.PacPair(0, 1, 0.6, 0.25), v.PacPair(0, 1, 0.9, 2.0)])
    rng = np.random.default_rng(7)
    st = labelled(rng.uniform(0, TAU, 7), rng.uniform(0.1, 3, 7), rng.uniform(1, 9, 7), [1, 0, 1, 1, 0, 1, 0])
    got = net.compute_derivatives(st)
    assert isinstance(got, tuple) and len(got) == 3
    want = band_reference(sizes, bp, [(0, 1, 0.6, 0.25), (0, 1, 0.9, 2.0)], st)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def test_zero_depth_pac_leaves_kuramoto_amplitudes():
    with_pac = v.BandNetwork.theta_gamma(3, 3, params(), params(lam=0.8), 0.0)
    without = v.BandNetwork([3, 3], [params(), params(lam=0.8)], [])
    st = v.create_band_state_py(without, [(4, 8), (30, 50)], v.Seed(0, 3))
    np.testing.assert_array_equal(with_pac.compute_derivatives(st)[1], without.compute_derivatives(st)[1])


def test_create_band_state_draw_interleaving():
    net = v.BandNetwork([2, 3, 2, 1], [params()] * 4, [])
    seed = v.Seed(3, 99)
    ranges = [(1.0, 4.0), (5.0, 5.0), (4.0, 1.0), (1.0, INF)]
    a = v.create_band_state_py(net, ranges, seed)
    b = v.create_band_state_py(net, ranges, seed)
    assert seed.counter == 3  # the caller's seed is copied
    np.testing.assert_array_equal(a.phase, b.phase)
    np.testing.assert_array_equal(a.frequency, b.frequency)
    np.testing.assert_array_equal(a.freq_band, [0, 0, 1, 1, 1, 2, 2, 3])
    np.testing.assert_array_equal(a.amplitude, np.ones(8))
    bg = pcg(3, 99)
    want_phase, want_freq = [], []
    for band, (lo, hi) in zip([0, 0, 1, 1, 1, 2, 2, 3], [ranges[i] for i in [0, 0, 1, 1, 1, 2, 2, 3]]):
        want_phase.append(uniform(bg) * 6.283185307179586)
        if band == 0:
            want_freq.append(1.0 + uniform(bg) * 3.0)
        else:
            want_freq.append({1: 5.0, 2: 2.5, 3: 0.0}[band])
    np.testing.assert_array_equal(a.phase, want_phase)
    np.testing.assert_array_equal(a.frequency, want_freq)
    raises(lambda: v.create_band_state_py(net, [(1.0, 2.0)], seed), "field `freq_ranges` length 1 does not match expected 4")
    with pytest.raises(TypeError, match="freq_ranges"):
        v.create_band_state_py(net, [(1.0, 2.0, 3.0)] * 4, seed)
    with pytest.raises(TypeError, match="seed"):
        v.create_band_state_py(net, ranges, 5)
