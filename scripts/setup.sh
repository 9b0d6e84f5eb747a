#!/usr/bin/env bash
# Idempotent setup: Debian C++ libraries and the project virtual environment.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PKGS=(cmake g++ make libeigen3-dev libtbb-dev libfftw3-dev nlohmann-json3-dev libssl-dev
          libdlpack-dev libsleef-dev libgtest-dev libgmock-dev clang python3.11-venv)
missing=()
for p in "${DEB_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# cmake and python may come from outside Debian; only ask apt for what is really absent.
if [ ${#missing[@]} -gt 0 ]; then
  keep=()
  for p in "${missing[@]}"; do
    case "$p" in
      cmake) command -v cmake >/dev/null || keep+=("$p") ;;
      python3.11-venv) python3.11 -c 'import venv, ensurepip' 2>/dev/null || keep+=("$p") ;;
      *) keep+=("$p") ;;
    esac
  done
  missing=("${keep[@]}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing the Debian packages ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi

VENV=${VELK_VENV:-.venv}
PY_PKGS=(scikit-build-core pybind11 numpy scipy pytest onnx onnxruntime matplotlib)
TORCH="torch==2.13.0"
# PyTorch comes from its CPU index where that answers: the default index's Linux wheel brings the
# CUDA libraries (several GB). The index is asked once with a short timeout, so that a machine
# that cannot reach it falls back to the default index at once.
TORCH_CPU_INDEX=https://download.pytorch.org/whl/cpu
stamp="$VENV/.velk-setup-stamp"
want="$(printf '%s\n' "${PY_PKGS[@]}" "$TORCH")"
if [ ! -x "$VENV/bin/python" ]; then
  echo "setup: creating the virtual environment $VENV"
  python3.11 -m venv "$VENV"
fi
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  # pip shows each package and its download.
  echo "setup: installing ${PY_PKGS[*]} into $VENV"
  "$VENV/bin/python" -m pip install --upgrade pip
  "$VENV/bin/python" -m pip install "${PY_PKGS[@]}"
  if "$VENV/bin/python" -c "import urllib.request; urllib.request.urlopen('$TORCH_CPU_INDEX/torch/', timeout=5)" \
       2>/dev/null; then
    echo "setup: installing $TORCH, the CPU build (about 190 MB), from $TORCH_CPU_INDEX"
    "$VENV/bin/python" -m pip install --timeout 30 --retries 1 --index-url "$TORCH_CPU_INDEX" "$TORCH" || {
      echo "setup: $TORCH_CPU_INDEX failed; installing $TORCH from the default index"
      "$VENV/bin/python" -m pip install "$TORCH"
    }
  else
    echo "setup: $TORCH_CPU_INDEX cannot be reached; installing $TORCH from the default index"
    echo "       (on Linux that is the CUDA build, several GB, unless a CPU wheel is at hand)"
    "$VENV/bin/python" -m pip install "$TORCH"
  fi
  printf '%s' "$want" > "$stamp"
fi
