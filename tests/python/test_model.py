"""Controller model validation: digests, manifests, the ONNX metadata reader, the controller
contract and execution-backend selection, checked against hashlib, onnx and ONNX Runtime."""
import hashlib
import json
import os
import re
import subprocess
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

import velk._velk_core as core
from build_modules import SANITIZED

FLOAT, FLOAT16, INT64 = TensorProto.FLOAT, TensorProto.FLOAT16, TensorProto.INT64


# ---------------------------------------------------------------------------- model builders

def controller_proto(in_shape=("batch", 32), out_shape=("batch", 8), in_name="state_vector",
                     out_name="control_signals", in_type=FLOAT, out_type=FLOAT, extra_inputs=()):
    rng = np.random.default_rng(7)
    w = numpy_helper.from_array(rng.standard_normal((32, 8)).astype(np.float32), "W")
    b = numpy_helper.from_array(rng.standard_normal(8).astype(np.float32), "B")
    nodes = [helper.make_node("MatMul", [in_name, "W"], ["h"]),
             helper.make_node("Add", ["h", "B"], ["z"]),
             helper.make_node("Tanh", ["z"], [out_name])]
    inputs = [helper.make_tensor_value_info(in_name, in_type, in_shape)]
    inputs += [helper.make_tensor_value_info(n, FLOAT, [1]) for n in extra_inputs]
    graph = helper.make_graph(nodes, "controller", inputs,
                              [helper.make_tensor_value_info(out_name, out_type, out_shape)],
                              initializer=[w, b])
    model = helper.make_model(graph, producer_name="velk-test", producer_version="0.1",
                              opset_imports=[helper.make_opsetid("", 17),
                                             helper.make_opsetid("ai.onnx.ml", 3)])
    model.ir_version = 8
    return model


def save(model, path, external=False):
    onnx.save_model(model, str(path), save_as_external_data=external, all_tensors_to_one_file=True,
                    location="weights.bin", size_threshold=0)
    return str(path)


def expected_info(model):
    """The report `inspect_onnx_model` must give, built from the onnx package's own parse."""
    def tensor(vi):
        t = vi.type
        d = {"name": vi.name, "elem_type": 0, "has_shape": False, "shape": []}
        if t.WhichOneof("value") == "tensor_type":
            d["elem_type"] = t.tensor_type.elem_type
            if t.tensor_type.HasField("shape"):
                d["has_shape"] = True
                for dim in t.tensor_type.shape.dim:
                    which = dim.WhichOneof("value")
                    d["shape"].append(dim.dim_value if which == "dim_value"
                                      else dim.dim_param if which == "dim_param" else None)
        return d

    g = model.graph
    externals = []
    inits = []
    for t in g.initializer:
        ext = t.data_location == TensorProto.EXTERNAL
        loc = [e.value for e in t.external_data if e.key == "location"]
        if ext and loc and loc[-1] not in externals:
            externals.append(loc[-1])
        inits.append({"name": t.name, "data_type": t.data_type, "dims": list(t.dims), "external": ext})
    default = next((o.version for o in model.opset_import if o.domain == ""), None)
    return {
        "ir_version": model.ir_version,
        "producer_name": model.producer_name,
        "producer_version": model.producer_version,
        "graph_name": g.name,
        "default_opset": default,
        "opset_import": [{"domain": o.domain, "version": o.version} for o in model.opset_import],
        "inputs": [tensor(v) for v in g.input],
        "outputs": [tensor(v) for v in g.output],
        "op_types": [n.op_type for n in g.node],
        "external_data_files": externals,
        "initializers": inits,
    }


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# ---------------------------------------------------------------------------- registration

def test_registration_order_and_docs():
    names = core.__all__
    want = ["select_execution_backend", "backend_provider_names", "backend_priority",
            "backend_provider_options", "npu_firmware_candidates", "resolve_npu_firmware",
            "model_sha256", "inspect_onnx_model", "verify_model_manifest", "validate_controller_model"]
    idx = [names.index(n) for n in want]
    assert idx == sorted(idx) and idx == list(range(idx[0], idx[0] + len(want)))
    assert names.index("BackendSelection") < idx[0]
    assert core.model_sha256.__doc__.endswith("SHA-256 hex digest of a file, computed with a streaming reader.")
    assert core.BackendSelection.__module__ == "velk._velk_core"
    with pytest.raises(TypeError):
        core.BackendSelection()


# ---------------------------------------------------------------------------- ONNX reader

@pytest.mark.parametrize("case", ["symbolic", "fixed", "external", "no_shape", "two_inputs", "f16"])
def test_inspect_matches_onnx(tmp_path, case):
    kwargs = {"fixed": dict(in_shape=(1, 32), out_shape=(1, 8)),
              "no_shape": dict(in_shape=None),
              "two_inputs": dict(extra_inputs=("aux",)),
              "f16": dict(out_type=FLOAT16)}.get(case, {})
    path = save(controller_proto(**kwargs), tmp_path / "m.onnx", external=case == "external")
    got = core.inspect_onnx_model(path)
    want = expected_info(onnx.load(path, load_external_data=False))
    assert got == want
    assert list(got) == list(want)  # key order too
    if case == "external":
        assert got["external_data_files"] == ["weights.bin"]
        assert all(i["external"] for i in got["initializers"])
    assert core.inspect_onnx_model(tmp_path / "m.onnx") == got  # path-like


def test_inspect_handmade_fields(tmp_path):
    # Unknown dims, a non-tensor input, a repeated op type and a location without data_location.
    seq = helper.make_tensor_sequence_value_info("seq", FLOAT, None)
    x = helper.make_tensor_value_info("x", INT64, [None, "N", 0])
    t = numpy_helper.from_array(np.zeros((2, 3), np.float32), "t")
    t.external_data.add(key="location", value="ignored.bin")
    g = helper.make_graph([helper.make_node("Relu", ["x"], ["y"]), helper.make_node("Relu", ["y"], ["z"])],
                          "", [x, seq], [], initializer=[t])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("com.x", 1)])
    path = save(m, tmp_path / "h.onnx")
    got = core.inspect_onnx_model(path)
    assert got == expected_info(onnx.load(path, load_external_data=False))
    assert got["default_opset"] is None
    assert got["inputs"][0]["shape"] == [None, "N", 0]
    assert got["inputs"][1] == {"name": "seq", "elem_type": 0, "has_shape": False, "shape": []}
    assert got["external_data_files"] == [] and got["initializers"][0]["external"] is False


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def field(num, wire, payload=b""):
    return varint((num << 3) | wire) + payload


def ld(num, payload):
    return field(num, 2, varint(len(payload)) + payload)


@pytest.mark.parametrize("data, offset, fault", [
    (b"", 0, "ModelProto has no `graph` field"),
    (field(1, 0, varint(8)), 2, "ModelProto has no `graph` field"),
    (field(1, 0, b"\x80" * 10 + b"\x01") + ld(7, b""), 11, "varint longer than 10 bytes"),
    (field(1, 0, b"\x80\x80"), 3, "truncated varint"),
    (field(7, 2, varint(1 << 40)), 7, "truncated length-delimited field"),
    (ld(7, b"") + field(9, 2, varint(2**64 - 1)), 13, "length overflow"),
    (field(9, 3), 1, "unsupported protobuf wire type"),
    (field(9, 4), 1, "unsupported protobuf wire type"),
    (field(9, 6), 1, "unsupported protobuf wire type"),
    (field(9, 7), 1, "unsupported protobuf wire type"),
    (b"\x00", 1, "field number 0 is reserved"),
    (varint(1 << 35), 6, "field number overflow"),
    (ld(7, ld(2, b"\xc3\x28")), 6, "string field is not valid UTF-8"),
])
def test_malformed_faults(tmp_path, data, offset, fault):
    p = tmp_path / "bad.onnx"
    p.write_bytes(data)
    with pytest.raises(ValueError) as e:
        core.inspect_onnx_model(p)
    assert str(e.value) == f"malformed ONNX protobuf at byte {offset}: {fault}"


def test_ten_byte_varint_and_skipped_invalid_text(tmp_path):
    p = tmp_path / "v.onnx"
    # ir_version as a ten-byte varint whose last byte is 0x7F: only bit 63 comes from it.
    p.write_bytes(field(1, 0, b"\xff" * 9 + b"\x7f") + ld(4, b"\xff\xfe") + ld(7, b""))
    assert core.inspect_onnx_model(p)["ir_version"] == (2**63 - 1) - 2**63


def test_truncations_and_bit_flips_never_crash(tmp_path):
    m = controller_proto()
    m.graph.initializer[0].raw_data = m.graph.initializer[0].raw_data[:8]  # the payload is skipped whole
    m.graph.initializer[1].external_data.add(key="location", value="w.bin")
    m.graph.initializer[1].data_location = TensorProto.EXTERNAL
    data = m.SerializeToString()
    p = tmp_path / "t.onnx"
    ok = 0
    for n in range(len(data)):
        p.write_bytes(data[:n])
        try:
            core.inspect_onnx_model(p)
            ok += 1
        except ValueError as e:
            msg = str(e)
            assert msg.startswith("malformed ONNX protobuf at byte ")
            assert int(msg.split("byte ")[1].split(":")[0]) <= n
    rng = np.random.default_rng(1)
    for i in range(len(data)):
        flipped = bytearray(data)
        flipped[i] ^= 1 << int(rng.integers(8))
        p.write_bytes(bytes(flipped))
        try:
            core.inspect_onnx_model(p)
        except ValueError as e:
            assert int(str(e).split("byte ")[1].split(":")[0]) <= len(data)


AMPLIFICATION = """
import sys, time
import velk._velk_core as core

def hwm():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))

path = sys.argv[1]
size = len(open(path, "rb").read())
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak so far is forgotten: what follows is measured alone
base = hwm()
t = time.monotonic()
try:
    info = core.inspect_onnx_model(path)
    outcome = "ok %d %d" % (len(info["initializers"]), len(info["op_types"]))
except ValueError as e:
    outcome = str(e)
print((hwm() - base) / size, time.monotonic() - t)
print(outcome)
"""


def peak_of_inspect(path):
    """(peak memory growth over the file's size, seconds, outcome) of one inspection."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", AMPLIFICATION, str(path)], capture_output=True, text=True,
                       timeout=120, env=env)
    assert r.returncode == 0, r.stderr
    first, outcome = r.stdout.splitlines()
    ratio, seconds = map(float, first.split())
    return ratio, seconds, outcome


@pytest.mark.parametrize("entry", [
    ld(5, b""),                            # empty initializers
    ld(1, b""),                            # empty nodes
    ld(1, ld(4, b"Gemm")),                 # bare nodes with an operator
    ld(11, b""),                           # empty graph inputs
    ld(11, ld(2, ld(1, ld(2, ld(1, b""))))),  # graph inputs with one unknown dimension
    ld(5, ld(8, b"w" * 40)),               # initializers with only a name
    None,                                  # one initializer with a million dimensions
])
@pytest.mark.parametrize("mib", [2, 8])
def test_tiny_entries_do_not_amplify_memory(tmp_path, entry, mib):
    # A few bytes per entry in the file must not become hundreds of bytes in memory: such a
    # model is refused (or read) with peak memory a small multiple of the file's size.
    size = mib << 20
    if entry is None:
        graph = ld(5, ld(1, varint(300) * (size // 2)))
    else:
        graph = entry * (size // len(entry))
    p = tmp_path / "amplify.onnx"
    p.write_bytes(ld(7, graph))
    ratio, seconds, outcome = peak_of_inspect(p)
    assert re.fullmatch(r"malformed ONNX protobuf at byte \d+: entries would take far more memory than "
                        r"the model's size", outcome), outcome
    assert SANITIZED or ratio < 10, f"peak memory {ratio:.1f} times the file"
    assert SANITIZED or seconds < 5


def test_dense_model_within_bound_is_read(tmp_path):
    # Entries just dense enough to be kept: the report is built, and memory still stays within a
    # small multiple of the file.
    entry = ld(5, ld(8, b"w" * 60) + field(2, 0, varint(1)))
    p = tmp_path / "dense.onnx"
    p.write_bytes(ld(7, entry * ((2 << 20) // len(entry))))
    ratio, seconds, outcome = peak_of_inspect(p)
    assert outcome == f"ok {(2 << 20) // len(entry)} 0"
    assert SANITIZED or ratio < 20, f"peak memory {ratio:.1f} times the file"


# ---------------------------------------------------------------------------- controller contract

def test_valid_controller_runs_in_onnxruntime(tmp_path):
    for external in (False, True):
        d = tmp_path / ("ext" if external else "plain")
        d.mkdir()
        path = save(controller_proto(), d / "m.onnx", external=external)
        r = core.validate_controller_model(path, sha(path))
        assert list(r) == ["path", "sha256", "external_data", "info"]
        assert r["path"] == path and r["sha256"] == sha(path)
        assert r["external_data"] == ([str(d / "weights.bin")] if external else [])
        assert r["info"] == core.inspect_onnx_model(path)
        sess = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
        x = np.random.default_rng(0).standard_normal((5, 32)).astype(np.float32)
        (y,) = sess.run(["control_signals"], {"state_vector": x})
        assert y.shape == (5, 8) and y.dtype == np.float32
    sel = core.select_execution_backend(ort.get_available_providers())
    assert sel.backend == "cpu" and sel.attempt_order == ["cpu"]


@pytest.mark.parametrize("kwargs, message", [
    (dict(in_name="x"), "ONNX input name mismatch: expected `state_vector`, got `x`"),
    (dict(out_type=FLOAT16), "ONNX output `control_signals` has element type 10; expected 1 (tensor(float))"),
    (dict(in_shape=None), "ONNX input `state_vector` has rank 0; expected 2"),
    (dict(in_shape=("N", 32, 1)), "ONNX input `state_vector` has rank 3; expected 2"),
    (dict(in_shape=(0, 32)), "ONNX input `state_vector` dimension 0 is 0; expected a symbolic batch axis or a positive extent"),
    (dict(in_shape=(None, 32)), "ONNX input `state_vector` dimension 0 is unknown; expected a symbolic batch axis or a positive extent"),
    (dict(in_shape=("N", "D")), "ONNX input `state_vector` dimension 1 is 'D'; expected 32"),
    (dict(out_shape=("N", 9)), "ONNX output `control_signals` dimension 1 is 9; expected 8"),
    (dict(extra_inputs=("aux",)), "ONNX graph has 2 input(s); expected exactly 1"),
    (dict(out_name="signals"), "ONNX output name mismatch: expected `control_signals`, got `signals`"),
])
def test_contract_violations(tmp_path, kwargs, message):
    path = save(controller_proto(**kwargs), tmp_path / "m.onnx")
    with pytest.raises(ValueError) as e:
        core.validate_controller_model(path)
    assert str(e.value) == message


def test_validate_digest_and_external_checks(tmp_path, monkeypatch):
    path = save(controller_proto(), tmp_path / "m.onnx", external=True)
    upper = sha(path).upper()
    with pytest.raises(ValueError, match="^invalid SHA-256 digest `[0-9A-F]{64}`: expected 64 lowercase hex characters$"):
        core.validate_controller_model(tmp_path / "missing.onnx", upper)  # refused before opening
    with pytest.raises(ValueError) as e:
        core.validate_controller_model(path, "0" * 64)
    assert str(e.value) == f"model SHA-256 mismatch for `{path}`: expected {'0' * 64}, got {sha(path)}"
    with pytest.raises(TypeError, match="expected_sha256"):
        core.validate_controller_model(path, 5)

    # Missing, then a directory, then a symlink to a regular file.
    (tmp_path / "weights.bin").rename(tmp_path / "real.bin")
    missing = f"model `{path}` references external data file `{tmp_path / 'weights.bin'}`, which is missing"
    with pytest.raises(ValueError) as e:
        core.validate_controller_model(path)
    assert str(e.value) == missing
    (tmp_path / "weights.bin").mkdir()
    with pytest.raises(ValueError, match="which is missing"):
        core.validate_controller_model(path)
    (tmp_path / "weights.bin").rmdir()
    os.symlink(tmp_path / "real.bin", tmp_path / "weights.bin")
    assert core.validate_controller_model(path)["external_data"] == [str(tmp_path / "weights.bin")]

    # A bare file name resolves against the current directory.
    monkeypatch.chdir(tmp_path)
    r = core.validate_controller_model("m.onnx")
    assert r["path"] == "m.onnx" and r["external_data"] == ["weights.bin"]


@pytest.mark.parametrize("location", ["../w.bin", "/etc/passwd", "sub/../../w.bin"])
def test_escaping_external_location_refused(tmp_path, location):
    m = controller_proto()
    for t in m.graph.initializer:
        t.external_data.add(key="location", value=location)
        t.data_location = TensorProto.EXTERNAL
        t.ClearField("raw_data")
    d = tmp_path / "models"
    d.mkdir()
    (tmp_path / "w.bin").write_bytes(b"x" * 2048)
    path = str(d / "m.onnx")
    with open(path, "wb") as f:
        f.write(m.SerializeToString())
    with pytest.raises(ValueError) as e:
        core.validate_controller_model(path)
    assert str(e.value) == (f"model `{path}` references external data file `{location}`, "
                            "which is not a relative path inside the model's directory")
    assert core.inspect_onnx_model(path)["external_data_files"] == [location]  # reported, not resolved


SWAPPER = """
import os, sys
first, second, target, staging = sys.argv[1:]
i = 1
while True:
    os.link((first, second)[i % 2], staging)
    os.replace(staging, target)
    i += 1
"""


def test_validate_reports_the_digest_of_the_bytes_it_checked(tmp_path):
    # Another process keeps replacing the model file, atomically, by one of two valid controllers.
    # Every report's digest must belong to the same file as the graph it decoded.
    paths, producer_of = [], {}
    for name in ("first", "second"):
        m = controller_proto()
        m.producer_name = name
        m.graph.initializer.append(numpy_helper.from_array(np.zeros(1 << 18, np.float32), "pad"))
        paths.append(save(m, tmp_path / f"{name}.onnx"))
        producer_of[sha(paths[-1])] = name
    target = str(tmp_path / "m.onnx")
    os.link(paths[0], target)
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, *paths, target, str(tmp_path / "next.onnx")])
    try:
        for _ in range(150):
            r = core.validate_controller_model(target)
            assert producer_of[r["sha256"]] == r["info"]["producer_name"]
    finally:
        swapper.kill()
        swapper.wait()


# ---------------------------------------------------------------------------- digests and manifests

def test_model_sha256_matches_hashlib(tmp_path):
    for n in (0, 1, 65535, 65536, 65537, 300001):
        p = tmp_path / f"f{n}"
        p.write_bytes(np.random.default_rng(n).integers(0, 256, n, dtype=np.uint8).tobytes())
        assert core.model_sha256(p) == sha(p)
        assert core.model_sha256(str(p).encode()) == sha(p)


def write_dir(tmp_path, files, manifest=None, raw=None):
    for name, content in files.items():
        p = tmp_path / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(content)
    if raw is not None:
        (tmp_path / "manifest.json").write_text(raw)
    else:
        entries = manifest if manifest is not None else [
            {"path": n, "bytes": len(c), "sha256": hashlib.sha256(c).hexdigest()} for n, c in files.items()]
        (tmp_path / "manifest.json").write_text(json.dumps(
            {"schema_version": 1, "description": "controller", "files": entries}, indent=2))
    return str(tmp_path)


def test_verify_manifest_round_trip(tmp_path):
    files = {"m.onnx": b"model", "sub/w.bin": b"w" * 70000}
    d = write_dir(tmp_path, files)
    got = core.verify_model_manifest(d)
    assert got == [{"path": os.path.join(d, n), "sha256": hashlib.sha256(c).hexdigest(), "bytes": len(c)}
                   for n, c in files.items()]
    assert [list(x) for x in got] == [["path", "sha256", "bytes"]] * 2
    # Extra keys, key order, the array form and a schema version of 99 all verify.
    h = hashlib.sha256(b"model").hexdigest()
    raw = '{"extra": [1, {"a": null}], "files": [["m.onnx", 5, "%s"], {"sha256": "%s", "x": 1, "bytes": 5, "path": "m.onnx"}], "description": "", "schema_version": 99}' % (h, h)
    d = write_dir(tmp_path, {}, raw=raw)
    assert len(core.verify_model_manifest(d)) == 2


@pytest.mark.parametrize("raw, reason", [
    ('{"schema_version": 1, "description": "d"}', "missing field `files` at line 1 column 41"),
    ('{"schema_version": 1, "description": "d", "files": [], "description": "e"}',
     "duplicate field `description` at line 1 column 68"),
    ('{"schema_version": -1, "description": "d", "files": []}', "invalid value: integer `-1`, expected u32 at line 1 column 21"),
    ('{"schema_version": 4294967296, "description": "d", "files": []}',
     "invalid value: integer `4294967296`, expected u32 at line 1 column 29"),
    ('{"schema_version": 1.5}', "invalid type: floating point `1.5`, expected u32 at line 1 column 22"),
    ('{"schema_version": 1, "description": null}', "invalid type: null, expected a string at line 1 column 41"),
    ('{"schema_version": 1, "description": "", "files": [{"path": 3}]}',
     "invalid type: integer `3`, expected a string at line 1 column 61"),
    ('[1, "d"]', "invalid length 2, expected struct ModelManifest with 3 elements at line 1 column 8"),
    ('[1, "d", [["p", 1]]]', "invalid length 2, expected struct ManifestEntry with 3 elements at line 1 column 18"),
    ('[1, "d", [], 4]', "trailing characters at line 1 column 14"),
    ('{"schema_version": 1, "description": "", "files": []}\nx', "trailing characters at line 2 column 1"),
    ('', "EOF while parsing a value at line 1 column 0"),
])
def test_manifest_reader_errors(tmp_path, raw, reason):
    d = write_dir(tmp_path, {}, raw=raw)
    with pytest.raises(ValueError) as e:
        core.verify_model_manifest(d)
    assert str(e.value) == f"model manifest `{d}/manifest.json` is not valid: {reason}"


def test_manifest_entry_failures(tmp_path):
    c = b"model bytes"
    h = hashlib.sha256(c).hexdigest()
    d = str(tmp_path)

    def check(entries, exc, message):
        write_dir(tmp_path, {"m.onnx": c}, manifest=entries)
        with pytest.raises(exc) as e:
            core.verify_model_manifest(d)
        assert str(e.value) == message

    check([], ValueError, f"model manifest `{d}/manifest.json` lists no files")
    check([{"path": "nope.onnx", "bytes": 1, "sha256": h.upper()}], ValueError,
          f"invalid SHA-256 digest `{h.upper()}`: expected 64 lowercase hex characters")
    check([{"path": "m.onnx", "bytes": 50, "sha256": "0" * 64}], ValueError,
          f"model SHA-256 mismatch for `{d}/m.onnx`: expected {'0' * 64}, got {h}")
    check([{"path": "m.onnx", "bytes": 50, "sha256": h}], ValueError,
          f"model size mismatch for `{d}/m.onnx`: expected 50 bytes, got {len(c)}")
    # Longer than listed: a size mismatch, whatever the digest.
    check([{"path": "m.onnx", "bytes": 3, "sha256": "0" * 64}], ValueError,
          f"model size mismatch for `{d}/m.onnx`: expected 3 bytes, got {len(c)}")
    check([{"path": "gone.onnx", "bytes": 1, "sha256": h}], OSError,
          f"{d}/gone.onnx: i/o error for `{d}/gone.onnx`: No such file or directory (os error 2)")
    os.remove(tmp_path / "manifest.json")
    with pytest.raises(OSError) as e:
        core.verify_model_manifest(d)
    assert str(e.value).startswith(f"{d}/manifest.json: i/o error for `{d}/manifest.json`: No such file")


# ---------------------------------------------------------------------------- fault decisions

@pytest.mark.parametrize("entry", ["../outside.bin", "/etc/hostname", "a/../../outside.bin"])
def test_manifest_escaping_entries(tmp_path, entry):
    (tmp_path / "outside.bin").write_bytes(b"x")
    d = tmp_path / "models"
    d.mkdir()
    write_dir(d, {}, manifest=[{"path": entry, "bytes": 1, "sha256": "0" * 64}])
    with pytest.raises(ValueError) as e:
        core.verify_model_manifest(d)
    assert str(e.value) == (f"model manifest `{d}/manifest.json` is not valid: file `{entry}` "
                            "is not a relative path inside the model directory")


def test_symlinked_parent_cannot_climb_out(tmp_path):
    (tmp_path / "outside").mkdir()
    (tmp_path / "secret.bin").write_bytes(b"s")
    d = tmp_path / "models"
    d.mkdir()
    os.symlink(tmp_path / "outside", d / "link")
    write_dir(d, {}, manifest=[{"path": "link/../secret.bin", "bytes": 1, "sha256": "0" * 64}])
    with pytest.raises(ValueError, match="is not a relative path inside the model directory"):
        core.verify_model_manifest(d)


def run_isolated(code, timeout=60):
    """Runs `code` in a child interpreter so that a hang fails the test instead of stalling it."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.mark.parametrize("func", ["model_sha256", "inspect_onnx_model", "validate_controller_model"])
def test_special_files_refused(tmp_path, func):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    loop_a, loop_b = tmp_path / "a", tmp_path / "b"
    os.symlink(loop_b, loop_a)
    os.symlink(loop_a, loop_b)
    out = run_isolated(f"""
import velk._velk_core as core
for p in ["/dev/zero", {str(fifo)!r}, {str(loop_a)!r}, {str(tmp_path)!r}]:
    try:
        core.{func}(p)
        print("accepted", p)
    except OSError as e:
        print(e)
""")
    lines = out.splitlines()
    assert lines[0] == "/dev/zero: i/o error for `/dev/zero`: not a regular file"
    assert lines[1] == f"{fifo}: i/o error for `{fifo}`: not a regular file"
    assert lines[2] == f"{loop_a}: i/o error for `{loop_a}`: Too many levels of symbolic links (os error 40)"
    assert lines[3] == f"{tmp_path}: i/o error for `{tmp_path}`: Is a directory (os error 21)"


def test_manifest_entries_special_and_huge(tmp_path):
    os.symlink("/dev/zero", tmp_path / "zero")
    os.mkfifo(tmp_path / "fifo")
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(1 << 30)  # sparse: read only up to the listed size plus one byte
    out = run_isolated(f"""
import json, velk._velk_core as core
d = {str(tmp_path)!r}
for name, size in [("zero", 10), ("fifo", 10), ("big.bin", 10)]:
    json.dump({{"schema_version": 1, "description": "", "files": [{{"path": name, "bytes": size, "sha256": "0" * 64}}]}},
              open(d + "/manifest.json", "w"))
    try:
        core.verify_model_manifest(d)
    except (OSError, ValueError) as e:
        print(type(e).__name__, e)
""")
    lines = out.splitlines()
    assert lines[0] == f"OSError {tmp_path}/zero: i/o error for `{tmp_path}/zero`: not a regular file"
    assert lines[1] == f"OSError {tmp_path}/fifo: i/o error for `{tmp_path}/fifo`: not a regular file"
    assert lines[2] == f"ValueError model size mismatch for `{big}`: expected 10 bytes, got {1 << 30}"


def test_size_caps(tmp_path):
    model = tmp_path / "huge.onnx"
    with open(model, "wb") as f:
        f.truncate((2 << 30) + 1)
    for fn in (core.inspect_onnx_model, core.validate_controller_model):
        with pytest.raises(OSError) as e:
            fn(model)
        assert str(e.value) == f"{model}: i/o error for `{model}`: file is larger than 2147483648 bytes"
    with open(tmp_path / "manifest.json", "wb") as f:
        f.truncate((16 << 20) + 1)
    with pytest.raises(OSError, match="file is larger than 16777216 bytes$"):
        core.verify_model_manifest(tmp_path)
    (tmp_path / "manifest.json").write_bytes(b'{"description": "\xff"}')
    with pytest.raises(OSError, match="stream did not contain valid UTF-8$"):
        core.verify_model_manifest(tmp_path)


def test_path_arguments():
    with pytest.raises(TypeError, match="argument 'models_dir'"):
        core.verify_model_manifest(None)
    with pytest.raises(TypeError, match="argument 'path'"):
        core.inspect_onnx_model(3.5)
    with pytest.raises(ValueError, match="embedded null byte"):
        core.model_sha256("a\0b")


# ---------------------------------------------------------------------------- backends

ALL = ["VitisAIExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"]


@pytest.mark.parametrize("available, requested, backend, reason, order", [
    (ALL, None, "npu", "auto_detected", ["npu", "directml", "cpu"]),
    (ALL, "  DirectML ", "directml", "requested", ["directml", "cpu"]),
    (["CPUExecutionProvider"], "npu", "cpu", "requested_unavailable", ["cpu"]),
    (["VitisAIExecutionProvider", "CPUExecutionProvider"], "directml", "npu", "requested_unavailable", ["npu", "cpu"]),
    (("x", "DmlExecutionProvider", "cpuexecutionprovider"), "CPU", "directml", "requested_unavailable", ["directml"]),
])
def test_select_execution_backend(available, requested, backend, reason, order):
    s = core.select_execution_backend(available, requested)
    assert (s.backend, s.reason, s.attempt_order) == (backend, reason, order)
    assert s.requested == (None if requested is None else requested.strip().lower())
    assert s.is_degraded == (reason == "requested_unavailable")
    assert s.available_providers == list(available)
    assert s.available_providers is not s.available_providers
    assert repr(s) == f"BackendSelection(backend='{backend}', reason='{reason}')"
    assert s.provider_names("cpu") == ["CPUExecutionProvider"]
    with pytest.raises(AttributeError):
        s.backend = "cpu"


def test_backend_errors_and_maps(tmp_path):
    with pytest.raises(ValueError) as e:
        core.select_execution_backend([], " Gpu")
    assert str(e.value) == "unknown backend ` Gpu` (expected one of `npu`, `directml`, `cpu`)"
    with pytest.raises(ValueError) as e:
        core.select_execution_backend(["cpu", 'q"\\'])
    assert str(e.value) == 'no supported execution provider found in ["cpu", "q\\"\\\\"]'
    with pytest.raises(TypeError, match="available"):
        core.select_execution_backend("CPUExecutionProvider")
    assert core.backend_priority() == ["npu", "directml", "cpu"]
    assert core.backend_provider_names("NPU") == ["VitisAIExecutionProvider", "CPUExecutionProvider"]
    assert core.backend_provider_options("cpu") == [{}]
    assert core.backend_provider_options("directml", target="X2") == [{}, {}]
    with pytest.raises(ValueError) as e:
        core.backend_provider_options("npu", sdk_root="/sdk", firmware="/fw")
    assert str(e.value) == "NPU firmware not found; searched []"
    maps = core.backend_provider_options("npu", "/sdk", tmp_path / "fw.xclbin", "/cache")
    assert maps == [{"config_file": "/sdk/voe-4.0-win_amd64/vaip_config.json", "xclbin": f"{tmp_path}/fw.xclbin",
                     "target": "X1", "cache_dir": "/cache", "cache_key": "subconscious_v1"}, {}]
    assert list(maps[0]) == ["config_file", "xclbin", "target", "cache_dir", "cache_key"]


def test_firmware_search(tmp_path):
    sdk_fw = f"{tmp_path}/voe-4.0-win_amd64/xclbins/phoenix/1x4.xclbin"
    assert core.npu_firmware_candidates("   ", tmp_path) == [sdk_fw]
    assert core.npu_firmware_candidates(None, tmp_path) == [sdk_fw]
    doubled = sdk_fw.replace("/xclbins/", "//xclbins/./")
    assert core.npu_firmware_candidates(f" {doubled}/ ", tmp_path) == [f"{doubled}/"]
    assert core.npu_firmware_candidates("/o.xclbin", "/sdk", "4x4.xclbin") == [
        "/o.xclbin", "/sdk/voe-4.0-win_amd64/xclbins/phoenix/4x4.xclbin"]
    override = tmp_path / "override"
    override.mkdir()  # a directory is skipped
    with pytest.raises(ValueError) as e:
        core.resolve_npu_firmware(str(override), tmp_path)
    assert str(e.value) == f'NPU firmware not found; searched ["{override}", "{sdk_fw}"]'
    os.makedirs(os.path.dirname(sdk_fw))
    (tmp_path / "real.xclbin").write_bytes(b"fw")
    os.symlink(tmp_path / "real.xclbin", sdk_fw)
    assert core.resolve_npu_firmware(str(override), tmp_path) == sdk_fw
    with pytest.raises(TypeError, match="env_override"):
        core.resolve_npu_firmware(3, tmp_path)
