"""Writes the checkpoint fixtures of every bridge that has a state_dict.

Run once with a build of the package on the path:
    PYTHONPATH=<build>/python python tests/python/data/make_checkpoints.py
The files let later builds prove that old checkpoints still load and save byte for byte.
"""
import pathlib

import numpy as np
import torch

import velk._velk_core as core

OUT = pathlib.Path(__file__).resolve().parent / "checkpoints"


def dl(a):
    return torch.as_tensor(np.asarray(a, dtype=np.float64)).contiguous()


def resonance_bridges():
    yield "resonance_3x4_seed0", (3, 4), {}, None
    yield "resonance_5x2_seed17_99", (5, 2), {"n_steps": 3, "seed_counter": 17, "seed_key": 99}, None
    yield "resonance_1x3_seed4_1", (1, 3), {"seed_counter": 4, "seed_key": 1}, None
    rng = np.random.default_rng(7)
    n, d = 4, 3
    weights = [rng.normal(size=(n, n)), rng.uniform(0, 0.3, n), rng.normal(size=(n, d)),
               rng.normal(size=(n, n)) * 0.5, np.linspace(0.1, 3.0, n)]
    yield "resonance_4x3_loaded", (n, d), {}, weights


def main():
    OUT.mkdir(exist_ok=True)
    for name, args, kwargs, weights in resonance_bridges():
        b = core.ResonanceLayerBridge(*args, **kwargs)
        if weights is not None:
            b.load_torch_weights([dl(w) for w in weights])
        (OUT / f"{name}.bin").write_bytes(b.state_dict())
    g = core.GatedPhaseActivationBridge(4)
    (OUT / "gated_4_initial.bin").write_bytes(g.state_dict())
    blob = bytearray(g.state_dict())
    blob[152:184] = np.array([0.5, -1.0, 2.0, 0.0], "<f8").tobytes()
    blob[202:234] = np.array([0.1, 0.2, -0.3, 0.0], "<f8").tobytes()
    g.load_state_dict(bytes(blob))
    (OUT / "gated_4_edited.bin").write_bytes(g.state_dict())
    g3 = core.GatedPhaseActivationBridge(3)
    (OUT / "gated_3_initial.bin").write_bytes(g3.state_dict())


if __name__ == "__main__":
    main()
