# Front door: `make demo` and `make test` work on a fresh machine.
VENV      ?= .venv
PY        := $(VENV)/bin/python
JOBS      ?= $(shell nproc)
SAN_DIR   := build/sanitize

.PHONY: setup build install test test-cpp test-python demo sanitize fuzz bench clean

setup:
	@bash scripts/setup.sh

# Builds the extension and the C++ tests in one tree and installs the package into the venv.
install: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation \
	  -C cmake.define.VELK_BUILD_TESTS=ON .

build: install

test-cpp: install
	@# The build tree pip used (pyproject's build-dir) holds the C++ tests too.
	ctest --test-dir "$$(ls -d build/cp3*/ | head -n 1)" --output-on-failure -j$(JOBS)

test-python: install
	cd tests/python && ../../$(PY) -m pytest -q -p no:cacheprovider . ; rc=$$?; \
	  if [ $$rc -eq 5 ]; then echo "pytest collected no tests"; exit 1; fi; exit $$rc

test: test-cpp test-python

demo: install
	$(PY) examples/quickstart.py
	$(PY) examples/sync_transition.py
	$(PY) examples/train_resonance.py
	$(PY) examples/train_full_model.py

# ASan+UBSan build of the extension and C++ tests; the tests of the DLPack exchange, the binding
# layer, the daemon, model validation, the tensor library, the trainable layers and the tensor
# decompositions run against it.
sanitize: setup
	cmake -S . -B $(SAN_DIR) -DVELK_SANITIZE=ON -DVELK_BUILD_TESTS=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	cmake --build $(SAN_DIR) -j$(JOBS)
	$(SAN_DIR)/velk_tests
	cd tests/python && ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  PYTHONPATH=$(CURDIR)/$(SAN_DIR)/python ../../$(PY) -m pytest -q -p no:cacheprovider test_dlpack.py test_binding_layer.py test_daemon.py test_model.py \
	  test_autodiff.py test_train_support.py test_train_resonance.py test_train_layers.py test_tensor.py

# Bounded libFuzzer runs (ASan+UBSan) of the ONNX wire reader, the manifest reader and the
# checkpoint record decoder.
FUZZ_SECONDS ?= 60
fuzz: setup
	bash scripts/fuzz_model.sh $(FUZZ_SECONDS)

bench: install
	@for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

clean:
	rm -rf build
