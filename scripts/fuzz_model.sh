#!/usr/bin/env bash
# Builds the model-validation and checkpoint-record fuzz targets (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each for a bounded time; a crash fails the script.
#   scripts/fuzz_model.sh [seconds per target, default 60]
#   FUZZ_TARGETS="record" scripts/fuzz_model.sh 20     (a subset of onnx, manifest, record)
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-60}
OUT=${FUZZ_OUT:-build/fuzz}
mkdir -p "$OUT"
LIB=(src/daemon/onnx.cpp src/daemon/model.cpp src/daemon/error.cpp src/base/text.cpp src/base/json_record.cpp)
# Sources of each target beyond its own file.
declare -A SRCS=([onnx]="${LIB[*]}" [manifest]="${LIB[*]}" [record]="src/autodiff/record.cpp src/base/text.cpp")
TARGETS=(${FUZZ_TARGETS:-onnx manifest record})
COMMON=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
        -fno-sanitize-recover=undefined -Isrc)
# A clang whose libstdc++ support includes <expected> (16 and later) builds ordinary libFuzzer
# targets. Otherwise g++ builds them with its comparison tracing, linked against clang's
# libFuzzer runtime, which then steers by comparison values (-use_value_profile=1).
CLANG=${CLANG_FUZZ:-clang++}
RUN_FLAGS=()
if command -v "$CLANG" >/dev/null && "$CLANG" --version | grep -Eq 'clang version (1[6-9]|[2-9][0-9])\.'; then
  for t in "${TARGETS[@]}"; do
    # shellcheck disable=SC2086
    "$CLANG" "${COMMON[@]}" -fsanitize=fuzzer tests/fuzz/fuzz_$t.cpp ${SRCS[$t]} -lcrypto -o "$OUT/fuzz_$t"
  done
else
  RT=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -1)
  [ -n "$RT" ] || { echo "fuzz_model: libFuzzer runtime not found (install clang)" >&2; exit 1; }
  g++ "${COMMON[@]}" -c tests/fuzz/support/gcc_cov_shim.cpp -o "$OUT/gcc_cov_shim.o"
  for t in "${TARGETS[@]}"; do
    # shellcheck disable=SC2086
    g++ "${COMMON[@]}" -fsanitize-coverage=trace-cmp tests/fuzz/fuzz_$t.cpp ${SRCS[$t]} \
      "$OUT/gcc_cov_shim.o" "$RT" -lcrypto -lpthread -o "$OUT/fuzz_$t"
  done
  RUN_FLAGS=(-use_value_profile=1)
fi
# Seed corpora: a controller model written by the onnx package and a few manifests.
mkdir -p "$OUT/corpus_onnx" "$OUT/corpus_manifest" "$OUT/corpus_record"
VENV=${VELK_VENV:-.venv}
if [ -x "$VENV/bin/python" ]; then
  "$VENV/bin/python" - "$OUT/corpus_onnx" <<'PY' || true
import sys, numpy as np
from onnx import helper, numpy_helper, TensorProto
w = numpy_helper.from_array(np.ones((32, 8), np.float32), "W")
w2 = numpy_helper.from_array(np.ones(2, np.float32), "E")
w2.external_data.add(key="location", value="w.bin"); w2.data_location = TensorProto.EXTERNAL; w2.ClearField("raw_data")
g = helper.make_graph([helper.make_node("MatMul", ["state_vector", "W"], ["control_signals"])], "g",
                      [helper.make_tensor_value_info("state_vector", TensorProto.FLOAT, ["N", 32])],
                      [helper.make_tensor_value_info("control_signals", TensorProto.FLOAT, ["N", 8])], [w, w2])
open(sys.argv[1] + "/controller.onnx", "wb").write(helper.make_model(g).SerializeToString())
PY
fi
printf '{"schema_version": 1, "description": "d", "files": [{"path": "m.onnx", "bytes": 3, "sha256": "%s"}]}' \
  "$(printf 'abc' | sha256sum | cut -d' ' -f1)" > "$OUT/corpus_manifest/object.json"
printf '[1, "d\\u00e9", [["a", 18446744073709551615, "x"]]]' > "$OUT/corpus_manifest/array.json"
# Checkpoint seeds: a resonance-layer item (selector byte 0) and a linear + norm + GRU item (1).
python3 - "$OUT/corpus_record" <<'PY'
import base64, struct, sys
def u(v):
    return bytes([v]) if v < 251 else b"\xfb" + struct.pack("<H", v)
def text(s):
    return u(len(s)) + s
def param(i, shape):
    n = 1
    for d in shape:
        n *= d
    ident = base64.b32hexencode(struct.pack("<Q", i)).decode().lower().rstrip("=").encode()
    vals = b"".join(struct.pack("<d", 0.25 * k - 1) for k in range(n))
    return text(ident) + u(len(vals)) + vals + u(len(shape)) + b"".join(u(d) for d in shape) + b"\x00"
hdr = text(b"f64") + text(b"i64") + text(b"r" * 97) + text(b"0.19.1") + text(b"DoublePrecisionSettings")
res = hdr + param(1, [2, 2]) + param(2, [2]) + param(3, [3, 2]) + param(4, [2, 2]) + param(5, [2]) + bytes(6)
lin = lambda i, a, b: param(i, [a, b]) + b"\x01" + param(i + 1, [b])
mods = hdr + lin(1, 3, 2) + param(3, [4]) + param(4, [4]) + b"\x00"
mods += b"".join(lin(10 + 2 * k, 3 if k % 2 == 0 else 2, 2) for k in range(6)) + b"\x00"
open(sys.argv[1] + "/resonance.bin", "wb").write(b"\x00" + res)
open(sys.argv[1] + "/modules.bin", "wb").write(b"\x01" + mods)
PY
for t in "${TARGETS[@]}"; do
  "$OUT/fuzz_$t" "${RUN_FLAGS[@]}" -max_total_time="$SECS" -max_len=4096 -print_final_stats=1 "$OUT/corpus_$t"
done
