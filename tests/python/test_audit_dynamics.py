"""Conformance checks of the dynamics core found by review: validation order, unsafe sizes and
other corners that the feature tests do not reach."""
import pytest

import velk._velk_core as v

HUGE = 2**33  # n*n does not fit 64 bits


@pytest.mark.parametrize("topo,msg", [
    (lambda: v.Topology.ring(3), "invalid topology parameter `k_ring` = 3 for n = 8589934592"),
    (lambda: v.Topology.ring(0), "invalid topology parameter `k_ring` = 0 for n = 8589934592"),
    (lambda: v.Topology.small_world(2, 1.5, v.Seed(0, 0)),
     "invalid topology parameter `rewire_prob` = 1.5 for n = 8589934592"),
    (lambda: v.Topology.small_world(5, 0.5, v.Seed(0, 0)),
     "invalid topology parameter `k_ring` = 5 for n = 8589934592"),
])
def test_topology_parameters_are_checked_before_the_matrix_size(topo, msg):
    with pytest.raises(ValueError) as e:
        topo().build_matrix(HUGE, 1.0)
    assert str(e.value) == msg


@pytest.mark.parametrize("topo", [
    lambda: v.Topology.all_to_all(),
    lambda: v.Topology.ring(2),
    lambda: v.Topology.small_world(2, 0.5, v.Seed(0, 0)),
])
def test_topology_matrix_too_large_is_a_memory_error(topo):
    with pytest.raises(MemoryError):
        topo().build_matrix(HUGE, 1.0)
