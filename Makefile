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

# The module is built once, against NumPy 2 headers (it then runs on NumPy 1.23 and later too),
# and the one abi3 wheel is installed into two environments: NumPy 2.x and NumPy 1.26.
VENV_NP1 := .venv-np1
PY_NP1 := $(VENV_NP1)/bin/python
WHEEL_DIR := build/wheel

venv: $(VENV)/.ready $(VENV_NP1)/.ready

$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" pytest hypothesis
	touch $@

$(VENV_NP1)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV_NP1)
	$(PY_NP1) -m pip install -q --upgrade pip
	$(PY_NP1) -m pip install -q "numpy==1.26.*" pytest hypothesis
	touch $@

module: venv
	rm -rf $(WHEEL_DIR)
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -Cbuild-dir=build/py -w $(WHEEL_DIR) .
	$(PY) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/*.whl
	$(PY_NP1) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/*.whl

# pytest exits 5 when it collects nothing; any non-zero status fails the target.
test-python: module
	$(PY) -c "import numpy; assert int(numpy.__version__.split('.')[0]) >= 2, numpy.__version__"
	$(PY) -m pytest -q tests/python
	$(PY_NP1) -c "import numpy; assert numpy.__version__.startswith('1.26'), numpy.__version__"
	$(PY_NP1) -m pytest -q tests/python
