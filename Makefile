# `make demo` and `make test` do all set-up: a CPython 3.13 virtual
# environment in .venv, the build tools, the dependencies and this package.

VENV := .venv
PY := $(VENV)/bin/python
BUILD_TOOLS := scikit-build-core "nanobind>=3.1,<3.2" cmake ninja
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

.PHONY: demo test bench install debug-test clean

demo: install
	$(PY) examples/demo.py

test: install
	$(PY) -m pytest -q

bench: install
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b; done

# Rebuilt incrementally from the cached CMake tree in build/.
install: $(VENV)/.ready
	@echo "== building and installing ostrel"
	@$(PY) -m pip install --quiet --no-build-isolation --no-deps . \
	  || { echo "error: building ostrel failed" >&2; exit 1; }

$(VENV)/.ready: pyproject.toml
	@py=$$(.ci/find-python313) || { echo "error: CPython 3.13 not found (python3.13 on PATH or in pyenv's versions folder)" >&2; exit 1; }; \
	  echo "== virtual environment with $$py"; \
	  [ -x $(PY) ] && $(PY) -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null \
	    || $$py -m venv --clear $(VENV) \
	    || { echo "error: cannot create $(VENV)" >&2; exit 1; }
	@echo "== installing build tools and dependencies"
	@$(PY) -m pip install --quiet --upgrade pip \
	  && $(PY) -m pip install --quiet $(BUILD_TOOLS) \
	  && $(PY) -m pip install --quiet --no-build-isolation ".[test]" \
	  || { echo "error: installing dependencies failed" >&2; exit 1; }
	@touch $@

# On demand, not in CI: the package built with -O0 -g and the address and
# undefined-behaviour sanitizers into a second environment, then the tests.
# The interpreter itself is not instrumented, so the runtime is preloaded and
# leak reports (the interpreter frees little at exit) are off.
DEBUG_VENV := .venv-debug
debug-test: $(DEBUG_VENV)/.ready
	@$(DEBUG_VENV)/bin/python -m pip install --quiet --no-build-isolation \
	  -C cmake.build-type=Debug -C cmake.define.OSTREL_SANITIZE=ON -C build-dir=build/debug ".[test]"
	@# Unoptimised, instrumented frames are large: deep-recursion tests need
	@# more than the default stack.
	ulimit -s 262144; \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(DEBUG_VENV)/bin/python -m pytest -q -p no:cacheprovider

$(DEBUG_VENV)/.ready: $(VENV)/.ready
	$(PY) -m venv --clear $(DEBUG_VENV)
	$(DEBUG_VENV)/bin/python -m pip install --quiet $(BUILD_TOOLS)
	@touch $@

clean:
	rm -rf $(VENV) $(DEBUG_VENV) build
