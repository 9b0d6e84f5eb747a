"""Checkpoints written by an earlier build (data/make_checkpoints.py) still load and save byte for byte."""
import pathlib

import pytest

import velk._velk_core as core

DATA = pathlib.Path(__file__).resolve().parent / "data" / "checkpoints"

CASES = [
    ("resonance_3x4_seed0", lambda: core.ResonanceLayerBridge(3, 4, seed_counter=5)),
    ("resonance_5x2_seed17_99", lambda: core.ResonanceLayerBridge(5, 2, n_steps=3)),
    ("resonance_1x3_seed4_1", lambda: core.ResonanceLayerBridge(1, 3)),
    ("resonance_4x3_loaded", lambda: core.ResonanceLayerBridge(4, 3, seed_key=2)),
    ("gated_4_initial", lambda: core.GatedPhaseActivationBridge(4)),
    ("gated_4_edited", lambda: core.GatedPhaseActivationBridge(4)),
    ("gated_3_initial", lambda: core.GatedPhaseActivationBridge(3)),
]


@pytest.mark.parametrize("name,make", CASES, ids=[c[0] for c in CASES])
def test_old_checkpoint_loads_and_saves_identically(name, make):
    blob = (DATA / f"{name}.bin").read_bytes()
    bridge = make()
    assert bridge.state_dict() != blob
    bridge.load_state_dict(blob)
    assert bridge.state_dict() == blob
    again = make()
    again.load_state_dict(bridge.state_dict())
    assert again.state_dict() == blob


# Bridges of every record layout (nested modules, lists of layers, optional biases, an allocator's
# optional network, the optimizers' JSON): the bytes a bridge saves load into another bridge of
# the same configuration (other seeds, so other values and identities) and save again unchanged,
# and a record cut short anywhere in its values is refused with the bridge unchanged.
ROUND_TRIPS = {
    "DERIroModelBridge": lambda k: core.DERIroModelBridge(6, 5, 3, 3, 1, seed_key=k),
    "HybridDERIroV2Bridge": lambda k: core.HybridDERIroV2Bridge(6, 4, d_model=8, n_heads=2, n_layers=2, n_delta=2,
                                                                  n_theta=2, n_gamma=2, seed_key=k),
    "TemporalSlotAttentionMOTBridge": lambda k: core.TemporalSlotAttentionMOTBridge(4, num_slots=3, slot_dim=5,
                                                                                      seed_key=k),
    "SlotAttentionModuleBridge": lambda k: core.SlotAttentionModuleBridge(3, 4, 5, seed_key=k),
    "OscillatoryAttentionBridge": lambda k: core.OscillatoryAttentionBridge(8, 2, seed_key=k),
    "DenseAutoencoderBridge": lambda k: core.DenseAutoencoderBridge(6, 4, hidden=5, seed_key=k),
    "AdaptiveOscillatorAllocatorBridge": lambda k: core.AdaptiveOscillatorAllocatorBridge(8, 64, strategy="learned",
                                                                                            complexity_dim=3, seed_key=k),
    "PhaseTrackerBridge": lambda k: core.PhaseTrackerBridge(4, seed_key=k),
}


@pytest.mark.parametrize("name", sorted(ROUND_TRIPS))
def test_saved_bytes_load_and_save_unchanged(name):
    blob = ROUND_TRIPS[name](1).state_dict()
    other = ROUND_TRIPS[name](2)
    before = other.state_dict()
    assert before != blob
    with pytest.raises(ValueError):
        other.load_state_dict(blob[:len(blob) // 2])
    assert other.state_dict() == before
    other.load_state_dict(blob)
    assert other.state_dict() == blob
