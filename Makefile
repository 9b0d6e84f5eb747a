# Front door: `make demo` and `make test` work on a fresh machine.
#
# Build trees: `make install`/`make demo` install the package with pip, without the C++ tests, in a
# tree of their own, build/install; `make test` builds the extension and the C++ tests in
# build/test and tests the package from there. A plain `pip install .` builds in pip's tree
# (build/cp3*/, pyproject's build-dir). None of them rebuilds another's files: pip's isolated
# builds clear their tree whenever the isolated environment changes, which is every time, and
# `make install` builds without isolation, so its tree keeps what is up to date.
SHELL     := /bin/bash
MAKEFLAGS += --no-print-directory
VENV      ?= .venv
PY        := $(abspath $(VENV))/bin/python
JOBS      ?= $(shell nproc)
TEST_DIR  := build/test
INSTALL_DIR := build/install
SAN_DIR   := build/sanitize

# cmake's progress lines ("[ 42%] Building ..." or "[17/180] ..."); the full log is kept beside.
PROGRESS  := grep --line-buffered -E '^[[:space:]]*\[ *[0-9]+(%|/[0-9]+)\]'
# The same without the lines of targets that were already up to date.
BUILD_PROGRESS := $(PROGRESS) | grep --line-buffered -v ' Built target '
# ctest's output with its per-test start and pass lines turned into progress: on a terminal one
# line rewritten in place, elsewhere a line at every tenth of the tests. Failures, their output and
# the summary remain. (`tty` is set by the recipe: awk's output is the terminal, not the test's.)
CTEST_PROGRESS := awk -v tty="$$tty" ' \
  /^[[:space:]]+Start +[0-9]+: / { next } \
  /^ *[0-9]+\/[0-9]+ Test +\#[0-9]+: .* Passed / { \
    split($$1, n, "/"); line = sprintf("  C++ tests: %d of %d done", n[1], n[2]); \
    if (tty) { printf "\r%s", line; open = 1 } \
    else if (int(10 * n[1] / n[2]) > shown) { shown = int(10 * n[1] / n[2]); print line } \
    fflush(); next } \
  { if (open) { print ""; open = 0 } print; fflush() } \
  END { if (open) print "" }'

.PHONY: setup build install test build-tests test-cpp test-python demo sanitize fuzz bench clean

setup:
	@VELK_VENV=$(VENV) bash scripts/setup.sh

# Installs the package into the venv, showing the build's progress.
install: setup
	@mkdir -p build
	@echo "building and installing velk (full log: build/install.log)"
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -v --no-build-isolation -C build-dir=$(INSTALL_DIR) . 2>&1 \
	  | tee build/install.log | $(PROGRESS); rc=$${PIPESTATUS[0]}; \
	  if [ $$rc -ne 0 ]; then tail -n 60 build/install.log; echo "install failed (build/install.log)"; fi; exit $$rc

build: install

# The extension, the test-only modules and the C++ tests, in build/test, showing the build's
# progress (full log: build/test.log).
build-tests: setup
	@mkdir -p build
	@echo "building the extension and the C++ tests in $(TEST_DIR) (full log: build/test.log)"
	@{ cmake -S . -B $(TEST_DIR) -DVELK_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(PY) \
	  && cmake --build $(TEST_DIR) -j$(JOBS); } 2>&1 | tee build/test.log | $(BUILD_PROGRESS); rc=$${PIPESTATUS[0]}; \
	  if [ $$rc -ne 0 ]; then tail -n 60 build/test.log; echo "build failed (build/test.log)"; fi; exit $$rc

test-cpp: build-tests
	@echo "C++ tests (GoogleTest through ctest, $(JOBS) at a time)"
	@tty=0; [ -t 1 ] && tty=1; \
	  ctest --test-dir $(TEST_DIR) --output-on-failure -j$(JOBS) 2>&1 | $(CTEST_PROGRESS); exit $${PIPESTATUS[0]}

# pytest prints a dot per passed test and, at the end, the failures and the reasons of the skips.
test-python: build-tests
	@echo "Python tests (pytest, one at a time)"
	@cd tests/python && PYTHONPATH=$(CURDIR)/$(TEST_DIR)/python $(PY) -m pytest -q -rfEs -p no:cacheprovider . ; \
	  rc=$$?; if [ $$rc -eq 5 ]; then echo "pytest collected no tests"; exit 1; fi; exit $$rc

test: test-cpp test-python

# The examples write their plots into ./velk-examples/; the demo ends by listing those it wrote.
EXAMPLES := quickstart sync_transition train_resonance track_points train_full_model train_phase_to_rate train_tracker
demo: install
	@touch build/.demo-start
	@for e in $(EXAMPLES); do echo; echo "== examples/$$e.py"; $(PY) examples/$$e.py || exit 1; done
	@echo; echo "plots written by the examples:"; \
	  find velk-examples -maxdepth 1 -name '*.png' -newer build/.demo-start 2>/dev/null | sort | sed 's|^|  $(CURDIR)/|'

# ASan+UBSan build of the extension and the C++ tests; the C++ suite and the whole Python suite run
# against it. Sanitizer reports go to files under $(SAN_DIR)/reports (pytest's capture would hide
# them): any report is printed and fails the target. A report aborts the process, so a Python run
# also shows the traceback of the test that was running. An allocation the machine cannot serve
# returns null (MemoryError) instead of ending the run.
SAN_REPORTS := $(CURDIR)/$(SAN_DIR)/reports
SAN_ENV := ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:log_path=$(SAN_REPORTS)/asan \
  UBSAN_OPTIONS=print_stacktrace=1:abort_on_error=1:log_path=$(SAN_REPORTS)/ubsan
sanitize: setup
	cmake -S . -B $(SAN_DIR) -DVELK_SANITIZE=ON -DVELK_BUILD_TESTS=ON -DPython_EXECUTABLE=$(PY) >/dev/null
	cmake --build $(SAN_DIR) -j$(JOBS)
	@rm -rf $(SAN_REPORTS); mkdir -p $(SAN_REPORTS); rc=0; \
	  $(SAN_ENV) $(SAN_DIR)/velk_tests --gtest_brief=1 || rc=1; \
	  cd tests/python && $(SAN_ENV) LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	    PYTHONPATH=$(CURDIR)/$(SAN_DIR)/python $(PY) -m pytest -q -p no:cacheprovider . || rc=1; \
	  for f in $(SAN_REPORTS)/*; do [ -e "$$f" ] || continue; echo "== sanitizer report $$f"; cat "$$f"; rc=1; done; \
	  if [ $$rc -ne 0 ]; then echo "sanitize: failed"; else echo "sanitize: clean"; fi; exit $$rc

# Bounded libFuzzer runs (ASan+UBSan) of the ONNX wire reader, the manifest reader and every
# checkpoint loader with the optimizers' JSON state readers.
FUZZ_SECONDS ?= 60
fuzz: setup
	VELK_VENV=$(VENV) JOBS=$(JOBS) bash scripts/fuzz_model.sh $(FUZZ_SECONDS)

# The native timing programs (CMake target bench_tools) are built in make install's tree, next to
# the installed extension's objects; neither `pip install .` nor `make test` builds them.
bench: install
	@echo "building the native timing programs in $(INSTALL_DIR)"
	@cmake --build $(INSTALL_DIR) --target bench_tools -j$(JOBS)
	@for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

clean:
	rm -rf build
