"""Model validation against what a competent user writes with hashlib, json and the onnx package.

Peers (each checked to give the same result as velk's call before timing):
- `model_sha256`: `hashlib.file_digest(f, "sha256")` (OpenSSL's SHA-256, as ours);
- `inspect_onnx_model`: `onnx.load(path, load_external_data=False)` and the same report built from
  the ModelProto;
- `validate_controller_model`: the file read once, `hashlib.sha256` of its bytes,
  `onnx.load_model_from_string`, the external-data files checked with `os.path.isfile` and the
  graph contract checked on the ModelProto (one input [batch, 32] "state_vector", one output
  [batch, 8] "control_signals", float);
- `verify_model_manifest`: `json.load` of manifest.json and `hashlib.file_digest` plus `os.fstat`
  per listed file.
Files: a small controller, the same controller with VELK_BENCH_ONNX_MB (default 500) MiB of embedded
weights, a 1 KiB-weight controller whose weights live in an external-data file, and a file of
VELK_BENCH_HASH_MB (default 1024) MiB for the digest. Every measurement runs in a fresh child
interpreter pinned to the first 1 (then 4) allowed cores, velk and the peer alternating child by
child; a child reports its best call and the growth of its peak resident memory over the
interpreter after its imports. Each figure is the median over the rounds; ratio = peer time / velk
time (above 1: velk is faster). All of these calls run on one thread on both sides.

    python bench/bench_model.py [--rounds 5] [--cores-list 1,4]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / "tests" / "python"
HASH_MB = int(os.environ.get("VELK_BENCH_HASH_MB", "1024"))
ONNX_MB = int(os.environ.get("VELK_BENCH_ONNX_MB", "500"))

# The peers; the report of a ModelProto is the tests' own reading of it (test_model.expected_info).
PEERS = r"""
import hashlib, json, os, re, sys
import onnx
sys.path.insert(0, TESTS)
from test_model import expected_info

DIGEST = re.compile("[0-9a-f]{64}")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def inspect(path):
    return expected_info(onnx.load(path, load_external_data=False))


def check_tensor(t, kind, name, width):
    if t["name"] != name:
        raise ValueError(f"ONNX {kind} name mismatch")
    if t["elem_type"] != 1:
        raise ValueError(f"ONNX {kind} element type")
    if len(t["shape"]) != 2:
        raise ValueError(f"ONNX {kind} rank")
    d0, d1 = t["shape"]
    if not (isinstance(d0, str) or (isinstance(d0, int) and d0 > 0)) or d1 != width:
        raise ValueError(f"ONNX {kind} dimension")


def validate(path, expected=None):
    if expected is not None and not DIGEST.fullmatch(expected):
        raise ValueError("invalid SHA-256 digest")
    with open(path, "rb") as f:
        data = f.read()
    digest = hashlib.sha256(data).hexdigest()
    if expected is not None and digest != expected:
        raise ValueError("model SHA-256 mismatch")
    info = expected_info(onnx.load_model_from_string(data))
    folder = os.path.dirname(path) or "."
    external = [os.path.join(folder, loc) for loc in info["external_data_files"]]
    for p in external:
        if not os.path.isfile(p):
            raise ValueError("missing external data")
    if len(info["inputs"]) != 1 or len(info["outputs"]) != 1:
        raise ValueError("ONNX graph arity")
    check_tensor(info["inputs"][0], "input", "state_vector", 32)
    check_tensor(info["outputs"][0], "output", "control_signals", 8)
    return {"path": path, "sha256": digest, "external_data": external, "info": info}


def verify(models_dir):
    with open(os.path.join(models_dir, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    out = []
    for e in manifest["files"]:
        p = os.path.join(models_dir, e["path"])
        if not DIGEST.fullmatch(e["sha256"]):
            raise ValueError("invalid SHA-256 digest")
        with open(p, "rb") as f:
            digest = hashlib.file_digest(f, "sha256").hexdigest()
            size = os.fstat(f.fileno()).st_size
        if digest != e["sha256"]:
            raise ValueError("model SHA-256 mismatch")
        if size != e["bytes"]:
            raise ValueError("model size mismatch")
        out.append({"path": p, "sha256": digest, "bytes": size})
    return out
"""

CASES = {  # name: (velk call, peer call) on the argument
    "model_sha256": ("core.model_sha256", "sha256"),
    "inspect_onnx_model": ("core.inspect_onnx_model", "inspect"),
    "validate_controller_model": ("core.validate_controller_model", "validate"),
    "verify_model_manifest": ("core.verify_model_manifest", "verify"),
}

CHILD = r"""
import json, os, sys, time
cores, side, case, arg, repeat = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cores])


def hwm_kib():
    # VmHWM belongs to the address space made at exec, unlike ru_maxrss, which a child
    # inherits from its parent.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


if side == "velk":
    import velk._velk_core as core
    fn = eval(CASES[case][0])
else:
    TESTS = sys.argv[6]
    exec(PEERS)
    fn = globals()[CASES[case][1]]
base = hwm_kib()
best = float("inf")
for _ in range(repeat):
    t = time.perf_counter()
    r = fn(arg)
    best = min(best, time.perf_counter() - t)
    del r
print(json.dumps({"seconds": best, "peak_mib": (hwm_kib() - base) / 1024}))
"""


def measure(cores, side, case, arg, repeat):
    src = f"CASES = {CASES!r}\nPEERS = {PEERS!r}\n" + CHILD
    out = subprocess.run([sys.executable, "-c", src, str(cores), side, case, arg, str(repeat), str(TESTS)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def same_results(files):
    """velk's result and the peer's for every case and file, in this process."""
    import velk._velk_core as core

    ns = {"TESTS": str(TESTS)}
    exec(PEERS, ns)
    for case, arg in files:
        ours = eval(CASES[case][0], {"core": core})(arg)
        peer = ns[CASES[case][1]](arg)
        assert ours == peer, (case, arg, ours, peer)


def controller(path, extra_floats=0, external=False):
    import onnx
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
    model = helper.make_model(g, producer_name="bench", opset_imports=[helper.make_opsetid("", 17)])
    onnx.save_model(model, path, save_as_external_data=external, all_tensors_to_one_file=True,
                    location="weights.bin", size_threshold=0)
    return os.path.getsize(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cores-list", default="1,4")
    args = ap.parse_args()
    cores_list = [int(x) for x in args.cores_list.split(",")]
    import hashlib

    with tempfile.TemporaryDirectory() as d:
        big = os.path.join(d, "big.bin")
        chunk = np.random.default_rng(1).integers(0, 256, 1 << 24, dtype=np.uint8).tobytes()
        with open(big, "wb") as f:
            for _ in range(HASH_MB // 16):
                f.write(chunk)
        small = os.path.join(d, "small.onnx")
        small_size = controller(small)
        large = os.path.join(d, "large.onnx")
        large_size = controller(large, extra_floats=ONNX_MB * (1 << 20) // 4)
        ext_dir = os.path.join(d, "ext")
        os.mkdir(ext_dir)
        ext = os.path.join(ext_dir, "controller.onnx")
        controller(ext, external=True)
        entries = []
        for p in (small, large):
            with open(p, "rb") as f:
                entries.append({"path": os.path.basename(p), "bytes": os.path.getsize(p),
                                "sha256": hashlib.file_digest(f, "sha256").hexdigest()})
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump({"schema_version": 1, "description": "bench", "files": entries}, f)

        rows = [("model_sha256", big, f"{HASH_MB} MiB file", 2),
                ("inspect_onnx_model", small, f"{small_size / 1024:.0f} KiB", 200),
                ("inspect_onnx_model", large, f"{large_size / (1 << 20):.0f} MiB", 3),
                ("validate_controller_model", small, f"{small_size / 1024:.0f} KiB", 200),
                ("validate_controller_model", ext, "external data", 200),
                ("validate_controller_model", large, f"{large_size / (1 << 20):.0f} MiB", 2),
                ("verify_model_manifest", d, f"{(small_size + large_size) / (1 << 20):.0f} MiB in 2 files", 2)]
        same_results([(case, arg) for case, arg, _, _ in rows if case != "model_sha256"] + [("model_sha256", small)])
        measure(1, "peer", "model_sha256", big, 1)  # the page cache holds every file from here on
        print("peers: hashlib.file_digest; onnx.load + the same report; one read, hashlib.sha256, "
              "onnx.load_model_from_string and the contract on the ModelProto; json.load + hashlib per file "
              "(same results checked); each figure the median over "
              f"{args.rounds} rounds of fresh pinned children, each child's best call; ratio = peer time / velk time")
        print(f"{'case':<48s}{'cores':>6s}{'velk ms':>11s}{'peer ms':>11s}{'velk MiB':>10s}{'peer MiB':>10s}"
              f"{'ratio':>8s}")
        for case, arg, label, repeat in rows:
            for cores in cores_list:
                v, p = [], []
                for _ in range(args.rounds):
                    v.append(measure(cores, "velk", case, arg, repeat))
                    p.append(measure(cores, "peer", case, arg, repeat))
                tv = statistics.median(x["seconds"] for x in v)
                tp = statistics.median(x["seconds"] for x in p)
                mv = statistics.median(x["peak_mib"] for x in v)
                mp = statistics.median(x["peak_mib"] for x in p)
                print(f"{case + ' (' + label + ')':<48s}{cores:>6d}{tv * 1e3:>11.3f}{tp * 1e3:>11.3f}{mv:>10.1f}"
                      f"{mp:>10.1f}{tp / tv:>8.2f}", flush=True)


if __name__ == "__main__":
    main()
