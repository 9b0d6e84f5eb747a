#!/usr/bin/env bash
# Builds the model-validation fuzz targets (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each for a bounded time; a crash fails the script.
#   scripts/fuzz_model.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-60}
OUT=${FUZZ_OUT:-build/fuzz}
mkdir -p "$OUT"
LIB=(src/daemon/onnx.cpp src/daemon/model.cpp src/daemon/error.cpp src/dynamics/text.cpp)
COMMON=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
        -fno-sanitize-recover=undefined -Isrc)
# A clang whose libstdc++ support includes <expected> (16 and later) builds ordinary libFuzzer
# targets. Otherwise g++ builds them with its comparison tracing, linked against clang's
# libFuzzer runtime, which then steers by comparison values (-use_value_profile=1).
CLANG=${CLANG_FUZZ:-clang++}
RUN_FLAGS=()
if command -v "$CLANG" >/dev/null && "$CLANG" --version | grep -Eq 'clang version (1[6-9]|[2-9][0-9])\.'; then
  for t in onnx manifest; do
    "$CLANG" "${COMMON[@]}" -fsanitize=fuzzer tests/fuzz/fuzz_$t.cpp "${LIB[@]}" -lcrypto -o "$OUT/fuzz_$t"
  done
else
  RT=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -1)
  [ -n "$RT" ] || { echo "fuzz_model: libFuzzer runtime not found (install clang)" >&2; exit 1; }
  g++ "${COMMON[@]}" -c tests/fuzz/support/gcc_cov_shim.cpp -o "$OUT/gcc_cov_shim.o"
  for t in onnx manifest; do
    g++ "${COMMON[@]}" -fsanitize-coverage=trace-cmp tests/fuzz/fuzz_$t.cpp "${LIB[@]}" \
      "$OUT/gcc_cov_shim.o" "$RT" -lcrypto -lpthread -o "$OUT/fuzz_$t"
  done
  RUN_FLAGS=(-use_value_profile=1)
fi
# Seed corpora: a controller model written by the onnx package and a few manifests.
mkdir -p "$OUT/corpus_onnx" "$OUT/corpus_manifest"
if [ -x .venv/bin/python ]; then
  .venv/bin/python - "$OUT/corpus_onnx" <<'PY' || true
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
for t in onnx manifest; do
  "$OUT/fuzz_$t" "${RUN_FLAGS[@]}" -max_total_time="$SECS" -max_len=4096 -print_final_stats=1 "$OUT/corpus_$t"
done
