# `make demo` and `make test` do all set-up: a CPython 3.13 virtual
# environment in .venv, the build tools, the dependencies and this package.

VENV := .venv
PY := $(VENV)/bin/python
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

.PHONY: demo test bench install clean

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
	  && $(PY) -m pip install --quiet scikit-build-core "nanobind>=3.1,<3.2" cmake ninja \
	  && $(PY) -m pip install --quiet --no-build-isolation ".[test]" \
	  || { echo "error: installing dependencies failed" >&2; exit 1; }
	@touch $@

clean:
	rm -rf $(VENV) build
