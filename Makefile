# make demo: install the package from this clone into an environment of its own (.venv-demo, with
# the pandas, polars and plot extras, as a user would: pip install ".[pandas,polars,plot]"), run
# the example, then the command line on the example's city. Everything it writes goes under
# build/demo/: the city, its picture city.png, its map city.html and, where Chromium is
# installed, the map's screenshot city-map.png. It changes no tracked file.
# make readme-images: the demo, then the README's two pictures (docs/images/) from its outputs.
# make test: every test: the core's GoogleTest suite (plain, with ASan+UBSan+LSan, and under
# valgrind; its tests of parallel reads and writes also under ThreadSanitizer), a short run of
# each fuzz target, pytest (NumPy 2 with the newest optional libraries, NumPy 1.26 without any,
# NumPy 1.23 with every optional library at its declared minimum, pandas 2.3 for the conversions
# and the exports, and once more against the module built with ASan+UBSan; it also runs the code
# of the guide and the README) and mypy --strict against the type stubs.
# make bench: the benchmark suite in its own environment (.venv-bench); not part of make test.
# make bench-core: the core's own timing program, without Python (for profilers).
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= 2

.PHONY: demo readme-images test test-core test-core-sanitized test-core-tsan test-core-valgrind test-fuzz \
	test-python test-python-sanitized test-typing module module-sanitized gtest clang valgrind \
	chromium venv bench bench-core

DEMO_DIR := build/demo
VENV_DEMO := .venv-demo
PY_DEMO := $(VENV_DEMO)/bin/python

$(VENV_DEMO)/.ready:
	$(PYTHON) -m venv $(VENV_DEMO)
	$(PY_DEMO) -m pip install -q --upgrade pip
	touch $@

# The build folder is kept, so that a second run compiles only what changed.
demo: $(VENV_DEMO)/.ready
	$(PY_DEMO) -m pip install -q -Cbuild-dir=build/py-demo ".[pandas,polars,plot]"
	mkdir -p $(DEMO_DIR)
	$(PY_DEMO) examples/demo.py --output $(DEMO_DIR)/city.net
	examples/cli_demo.sh $(VENV_DEMO)/bin/korvante $(DEMO_DIR)/city.net $(DEMO_DIR)/city.png
	@if command -v chromium >/dev/null; then \
		$(PY_DEMO) tests/python/browser.py $(DEMO_DIR)/city.html $(DEMO_DIR)/city-map.png; \
	else echo "(no chromium: open $(DEMO_DIR)/city.html in a browser to see the map)"; fi

readme-images: demo chromium
	$(PY_DEMO) tests/python/browser.py $(DEMO_DIR)/city.html $(DEMO_DIR)/city-map.png
	cp $(DEMO_DIR)/city.png docs/images/demo-city.png
	cp $(DEMO_DIR)/city-map.png docs/images/demo-city-map.png

test: test-core test-core-sanitized test-core-tsan test-core-valgrind test-fuzz test-python \
	test-python-sanitized test-typing

gtest:
	@dpkg -s libgtest-dev >/dev/null 2>&1 || (apt-get update -qq && apt-get install -y -qq libgtest-dev)

clang:
	@dpkg -s clang-14 libclang-rt-14-dev >/dev/null 2>&1 || \
		(apt-get update -qq && apt-get install -y -qq clang-14 libclang-rt-14-dev)

valgrind:
	@dpkg -s valgrind >/dev/null 2>&1 || (apt-get update -qq && apt-get install -y -qq valgrind)

# The browser the map tests draw pages in (headless, offline).
chromium:
	@dpkg -s chromium >/dev/null 2>&1 || (apt-get update -qq && apt-get install -y -qq chromium)

test-core: gtest
	cmake -S . -B build/core -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/core -j $(JOBS)
	ctest --test-dir build/core --output-on-failure -j $(JOBS)

test-core-sanitized: gtest
	cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANTE_SANITIZE=ON
	cmake --build build/sanitize -j $(JOBS)
	ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

# The tests of the worker pool and of parallel reads and writes under ThreadSanitizer, kept to a
# minute or two: the sweep of damage at every byte runs in the other builds only.
TSAN_TESTS := ThreadPool*:SourcesAndSlices/ParallelReadTest.ReadsEvery*:ParallelWindow*:FrameOnly*:Slices/*:WindowedReadTest.Parallel*
test-core-tsan: gtest
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANTE_TSAN=ON
	cmake --build build/tsan -j $(JOBS) --target korvante_tests
	TSAN_OPTIONS=halt_on_error=1 build/tsan/korvante_tests --gtest_brief=1 --gtest_filter='$(TSAN_TESTS)'

# The plain build's suite in one process under valgrind: no leak and no memory error. The sweeps
# of damage over large files (the plain and the ASan+UBSan builds run them) would take most of ten
# minutes here; the damaged files of the other tests still run.
VALGRIND_SKIPPED := SourcesAndSlices/ParallelDamageTest.*:ParallelWindowTest.*:WindowedReadTest.DamagedLargeFiles*
test-core-valgrind: test-core valgrind
	valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect,possible \
		--errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 \
		--suppressions=tests/sanitizer/valgrind.supp build/core/korvante_tests --gtest_brief=1 \
		--gtest_filter='-$(VALGRIND_SKIPPED)'


# Each libFuzzer target for 20 seconds, $(JOBS) at a time; fuzz/run.sh SECONDS runs them longer.
test-fuzz: clang
	FUZZ_JOBS=$(JOBS) fuzz/run.sh 20

# The module is built once, against NumPy 2 headers (it then runs on NumPy 1.23 and later too),
# and the one abi3 wheel is installed into four environments: NumPy 2.x with the newest optional
# libraries, NumPy 1.26 without any (a base install), the declared minimums of NumPy and of
# every optional library (tests/requirements-minimum.txt), and pandas 2.3 (the pandas of Python
# 3.10, between the minimum and pandas 3; only the tests of conversions and exports run there).
VENV_NP1 := .venv-np1
PY_NP1 := $(VENV_NP1)/bin/python
VENV_MIN := .venv-min
PY_MIN := $(VENV_MIN)/bin/python
VENV_PD23 := .venv-pd23
PY_PD23 := $(VENV_PD23)/bin/python
WHEEL_DIR := build/wheel

venv: $(VENV)/.ready $(VENV_NP1)/.ready $(VENV_MIN)/.ready $(VENV_PD23)/.ready

$(VENV)/.ready: pyproject.toml tests/requirements.txt tests/requirements-optional.txt
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" -r tests/requirements.txt \
		-r tests/requirements-optional.txt
	touch $@

$(VENV_NP1)/.ready: pyproject.toml tests/requirements.txt
	$(PYTHON) -m venv $(VENV_NP1)
	$(PY_NP1) -m pip install -q --upgrade pip
	$(PY_NP1) -m pip install -q "numpy==1.26.*" -r tests/requirements.txt
	touch $@

$(VENV_MIN)/.ready: pyproject.toml tests/requirements.txt tests/requirements-minimum.txt
	$(PYTHON) -m venv $(VENV_MIN)
	$(PY_MIN) -m pip install -q --upgrade pip
	$(PY_MIN) -m pip install -q -r tests/requirements.txt -r tests/requirements-minimum.txt
	touch $@

$(VENV_PD23)/.ready: pyproject.toml tests/requirements.txt tests/requirements-pandas23.txt
	$(PYTHON) -m venv $(VENV_PD23)
	$(PY_PD23) -m pip install -q --upgrade pip
	$(PY_PD23) -m pip install -q -r tests/requirements.txt -r tests/requirements-pandas23.txt
	touch $@

module: venv
	rm -rf $(WHEEL_DIR)
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -Cbuild-dir=build/py -w $(WHEEL_DIR) .
	$(PY) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/*.whl
	$(PY_NP1) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/*.whl
	$(PY_MIN) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/*.whl
	$(PY_PD23) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/*.whl

# pytest exits 5 when it collects nothing; any non-zero status fails the target. Each run spreads
# its tests over $(JOBS) processes (pytest-xdist).
PYTEST := -m pytest -q -n $(JOBS)
test-python: module chromium
	$(PY) -c "import numpy; assert int(numpy.__version__.split('.')[0]) >= 2, numpy.__version__"
	$(PY) $(PYTEST) tests/python
	$(PY_NP1) -c "import numpy; assert numpy.__version__.startswith('1.26'), numpy.__version__"
	$(PY_NP1) $(PYTEST) tests/python
	$(PY_MIN) $(PYTEST) tests/python --docs-code-only
	$(PY_PD23) -c "import pandas; assert pandas.__version__.startswith('2.3'), pandas.__version__"
	$(PY_PD23) $(PYTEST) tests/python/package/tables tests/python/package/io \
		tests/python/cli/test_cli_convert.py

# The examples and the typed usage file, checked against the stubs installed with the module
# (so this also proves that mypy finds them in an installed environment); then stubtest holds the
# stubs to the module as it runs.
$(VENV)/.mypy-ready: $(VENV)/.ready
	$(PY) -m pip install -q mypy
	touch $@

test-typing: module $(VENV)/.mypy-ready
	$(PY) -m mypy --strict --cache-dir build/mypy-cache examples tests/typing src/korvante
	$(PY) -m mypy.stubtest _korvante

# The benchmark builds its own wheel with its own interpreter, and measures against pandas and
# pyarrow installed only there. BENCH_ARGS passes options on (for example --sizes 100000).
VENV_BENCH := .venv-bench
PY_BENCH := $(VENV_BENCH)/bin/python
BENCH_WHEEL_DIR := build/wheel-bench
BENCH_ARGS ?=
PACKAGE_BENCH_ARGS ?=

$(VENV_BENCH)/.ready: benchmarks/requirements.txt
	$(PYTHON) -m venv $(VENV_BENCH)
	$(PY_BENCH) -m pip install -q --upgrade pip
	$(PY_BENCH) -m pip install -q -r benchmarks/requirements.txt
	touch $@

bench: $(VENV_BENCH)/.ready chromium
	rm -rf $(BENCH_WHEEL_DIR)
	$(PY_BENCH) -m pip wheel -q --no-build-isolation --no-deps -Cbuild-dir=build/py-bench -w $(BENCH_WHEEL_DIR) .
	$(PY_BENCH) -m pip install -q --force-reinstall --no-deps $(BENCH_WHEEL_DIR)/*.whl
	$(PY_BENCH) benchmarks/run.py $(BENCH_ARGS)
	$(PY_BENCH) benchmarks/package.py $(PACKAGE_BENCH_ARGS)

bench-core:
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANTE_BENCHMARKS=ON -DBUILD_TESTING=OFF
	cmake --build build/bench -j $(JOBS) --target core_bench
	build/bench/core_bench

# The module built with ASan+UBSan in an environment of its own, and pytest run against it.
VENV_ASAN := .venv-asan
PY_ASAN := $(VENV_ASAN)/bin/python

$(VENV_ASAN)/.ready: pyproject.toml tests/requirements.txt
	$(PYTHON) -m venv $(VENV_ASAN)
	$(PY_ASAN) -m pip install -q --upgrade pip
	$(PY_ASAN) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" -r tests/requirements.txt
	touch $@

module-sanitized: $(VENV_ASAN)/.ready
	$(PY_ASAN) -m pip install -q --no-build-isolation --no-deps --force-reinstall \
		-Cbuild-dir=build/py-asan -Ccmake.build-type=Debug -Ccmake.define.KORVANTE_SANITIZE=ON .

# The layers that reach native code; the command and the guide's pages are Python over the same
# calls, run in new processes that the sanitizers' leak check makes slow to start and end. Tests
# marked heavy_python (pure Python over large inputs) are left out too.
test-python-sanitized: module-sanitized chromium
	tests/sanitizer/pytest_sanitized.sh $(PY_ASAN) -n $(JOBS) -m "not heavy_python" \
		tests/python/engine tests/python/package
