# make demo: build the module into a virtual environment and run the example.
# make test: every test: the core's GoogleTest suite (plain and with ASan+UBSan) and pytest.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= 2

.PHONY: demo test test-core test-core-sanitized test-python module gtest venv

demo: module
	$(PY) examples/demo.py

test: test-core test-core-sanitized test-python

gtest:
	@dpkg -s libgtest-dev >/dev/null 2>&1 || (apt-get update -qq && apt-get install -y -qq libgtest-dev)

test-core: gtest
	cmake -S . -B build/core -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/core -j $(JOBS)
	ctest --test-dir build/core --output-on-failure -j $(JOBS)

test-core-sanitized: gtest
	cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANTE_SANITIZE=ON
	cmake --build build/sanitize -j $(JOBS)
	ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

venv: $(VENV)/.ready

$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" pytest hypothesis
	touch $@

module: venv
	$(PY) -m pip install -q --no-build-isolation -Cbuild-dir=build/py .

test-python: module
	$(PY) -m pytest -q tests/python
