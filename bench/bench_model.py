"""Model validation against the peers a user would otherwise call:
- `model_sha256` vs `hashlib.file_digest` (both OpenSSL SHA-256) on a large file;
- `inspect_onnx_model` vs `onnx.load(path, load_external_data=False)` on a small controller and
  on a large model with embedded weights.
Each measurement runs in a fresh child interpreter so that its peak resident memory is its own
(reported as the growth of the peak over the interpreter after its imports).
Sizes: VELK_BENCH_HASH_MB (default 1024) and VELK_BENCH_ONNX_MB (default 500)."""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HASH_MB = int(os.environ.get("VELK_BENCH_HASH_MB", "1024"))
ONNX_MB = int(os.environ.get("VELK_BENCH_ONNX_MB", "500"))
REPEAT = 3

CHILD = r"""
import json, sys, time

def hwm_kib():
    # VmHWM belongs to the address space made at exec, unlike ru_maxrss, which a child
    # inherits from its parent.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0

path, kind = sys.argv[1], sys.argv[2]
if kind == "sha_velk":
    import velk._velk_core as core
    fn = lambda: core.model_sha256(path)
elif kind == "sha_hashlib":
    import hashlib
    def fn():
        with open(path, "rb") as f:
            return hashlib.file_digest(f, "sha256").hexdigest()
elif kind == "onnx_velk":
    import velk._velk_core as core
    fn = lambda: core.inspect_onnx_model(path)
else:
    import onnx
    fn = lambda: onnx.load(path, load_external_data=False)
base = hwm_kib()
best = float("inf")
for _ in range(int(sys.argv[3])):
    t = time.perf_counter()
    r = fn()
    best = min(best, time.perf_counter() - t)
    del r
peak = hwm_kib()
print(json.dumps({"seconds": best, "peak_mib": (peak - base) / 1024}))
"""


def measure(path, kind, repeat=REPEAT):
    out = subprocess.run([sys.executable, "-c", CHILD, path, kind, str(repeat)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def controller(path, extra_floats=0):
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(rng.standard_normal((32, 64)).astype(np.float32), "W1"),
             numpy_helper.from_array(rng.standard_normal((64, 8)).astype(np.float32), "W2")]
    if extra_floats:
        inits.append(numpy_helper.from_array(np.ones(extra_floats, np.float32), "bulk"))
    nodes = [helper.make_node("MatMul", ["state_vector", "W1"], ["h"]), helper.make_node("Relu", ["h"], ["r"]),
             helper.make_node("MatMul", ["r", "W2"], ["control_signals"])]
    g = helper.make_graph(nodes, "controller",
                          [helper.make_tensor_value_info("state_vector", TensorProto.FLOAT, ["N", 32])],
                          [helper.make_tensor_value_info("control_signals", TensorProto.FLOAT, ["N", 8])], inits)
    with open(path, "wb") as f:
        f.write(helper.make_model(g).SerializeToString())
    return os.path.getsize(path)


def report(name, ours, peer, peer_name):
    print(f"{name:34s} velk {ours['seconds'] * 1e3:10.3f} ms  +{ours['peak_mib']:7.1f} MiB | "
          f"{peer_name} {peer['seconds'] * 1e3:10.3f} ms  +{peer['peak_mib']:7.1f} MiB | "
          f"time ratio (peer/velk) {peer['seconds'] / ours['seconds']:6.2f}")


def main():
    with tempfile.TemporaryDirectory() as d:
        big = os.path.join(d, "big.bin")
        chunk = np.random.default_rng(1).integers(0, 256, 1 << 24, dtype=np.uint8).tobytes()
        with open(big, "wb") as f:
            for _ in range(HASH_MB // 16):
                f.write(chunk)
        measure(big, "sha_hashlib", 1)  # warm the page cache
        report(f"model_sha256 ({HASH_MB} MiB)", measure(big, "sha_velk"), measure(big, "sha_hashlib"),
               "hashlib.file_digest")
        os.remove(big)

        small = os.path.join(d, "small.onnx")
        size = controller(small)
        report(f"inspect_onnx_model ({size / 1024:.0f} KiB)", measure(small, "onnx_velk", 50),
               measure(small, "onnx_load", 50), "onnx.load")
        large = os.path.join(d, "large.onnx")
        size = controller(large, extra_floats=ONNX_MB * (1 << 20) // 4)
        measure(large, "onnx_velk", 1)
        report(f"inspect_onnx_model ({size / (1 << 20):.0f} MiB)", measure(large, "onnx_velk"),
               measure(large, "onnx_load"), "onnx.load")


if __name__ == "__main__":
    main()
