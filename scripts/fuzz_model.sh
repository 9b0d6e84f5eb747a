#!/usr/bin/env bash
# Builds the model-validation and checkpoint fuzz targets (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each for a bounded time; a crash fails the script. The
# record target drives every checkpoint loader of the training library and the optimizers' JSON
# state readers.
#   scripts/fuzz_model.sh [seconds per target, default 60]
#   FUZZ_TARGETS="record" scripts/fuzz_model.sh 20     (a subset of onnx, manifest, record)
#   JOBS=4 scripts/fuzz_model.sh                          (build jobs, default: all processors)
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-60}
OUT=${FUZZ_OUT:-build/fuzz}
mkdir -p "$OUT"
LIB=(src/daemon/onnx.cpp src/daemon/model.cpp src/daemon/error.cpp src/base/text.cpp src/base/json_record.cpp
     src/base/interrupt.cpp)
VENV=${VELK_VENV:-.venv}
TARGETS=(${FUZZ_TARGETS:-onnx manifest record})
# The record target reads every module's item through its field list, so it links the training
# libraries, built with the same sanitizers in a tree of its own.
RECORD_LIBS=""
if [[ " ${TARGETS[*]} " == *" record "* ]]; then
  PYBIN=$(cd "$(dirname "$VENV/bin/python")" 2>/dev/null && pwd)/python
  [ -x "$PYBIN" ] || PYBIN=$(command -v python3)
  cmake -S . -B "$OUT/libs" -DVELK_SANITIZE=ON -DPython_EXECUTABLE="$PYBIN" >/dev/null
  cmake --build "$OUT/libs" -j"${JOBS:-$(nproc)}" --target velk_train velk_autodiff velk_metrics velk_dynamics velk_base
  RECORD_LIBS="$OUT/libs/libvelk_train.a $OUT/libs/libvelk_autodiff.a $OUT/libs/libvelk_metrics.a \
    $OUT/libs/libvelk_dynamics.a $OUT/libs/libvelk_base.a -ltbb -lsleef -lfftw3"
fi
# Sources and libraries of each target beyond its own file.
declare -A SRCS=([onnx]="${LIB[*]}" [manifest]="${LIB[*]}" [record]="$RECORD_LIBS")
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
# Checkpoint seeds: every receiver's own checkpoint or JSON state, written by the target itself.
# The largest of them (the learned allocator's, ≈ 19 kB) sets the record target's input length.
declare -A MAX_LEN=([onnx]=4096 [manifest]=4096 [record]=32768)
for t in "${TARGETS[@]}"; do
  VELK_FUZZ_SEEDS="$OUT/corpus_record" "$OUT/fuzz_$t" "${RUN_FLAGS[@]}" -max_total_time="$SECS" \
    -max_len="${MAX_LEN[$t]}" -print_final_stats=1 "$OUT/corpus_$t"
done
