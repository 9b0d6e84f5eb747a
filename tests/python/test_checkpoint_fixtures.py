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
