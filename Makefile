# Set-up, build and tests. Everything a fresh machine needs is installed here.
PYTHON ?= python3
VENV := .venv
VENV1 := .venv-pydantic1
PY := $(VENV)/bin/python
PY1 := $(VENV1)/bin/python
WHEELDIR := build/dist
# Record, connector, optimiser-event and record-refusal tests run a second time under pydantic 1.10.
PYDANTIC1_TESTS := tests/models tests/callbacks tests/optimizer tests/components/test_refused_inputs.py
PYTEST_ARGS ?=

.PHONY: all test build system-deps demo bench format clean sanitize

all: build

system-deps:
	@if ! command -v redis-server >/dev/null 2>&1; then \
	  echo "installing redis-server"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq redis-server >/dev/null; \
	fi

build/requirements.txt: pyproject.toml
	@mkdir -p build
	$(PYTHON) -c "import tomllib; p = tomllib.load(open('pyproject.toml', 'rb'))['project']; \
	  print('\n'.join(p['dependencies'] + p['optional-dependencies']['test']))" > $@

$(VENV)/.deps: build/requirements.txt
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3,<4" "cmake>=3.25" ninja
	$(PY) -m pip install -q -r build/requirements.txt
	touch $@

$(VENV1)/.deps: build/requirements.txt
	$(PYTHON) -m venv $(VENV1)
	$(PY1) -m pip install -q --upgrade pip
	grep -v -e '^pydantic' -e '^kfp' build/requirements.txt > build/requirements-pydantic1.txt
	$(PY1) -m pip install -q "pydantic>=1.10,<2" -r build/requirements-pydantic1.txt
	touch $@

# `make` keeps its own CMake build directory (a `pip install .` uses build/pip), so neither
# undoes the other's incremental state. The wheel is rebuilt only when a source changed,
# and each environment reinstalls it only when the wheel is new.
MAKE_BUILD_DIR := build/make/{wheel_tag}
SOURCES := CMakeLists.txt pyproject.toml $(shell find cmake include src -type f \
	-not -path '*/__pycache__/*' -not -name '*.pyc')
WHEEL_STAMP := $(WHEELDIR)/.built

$(WHEEL_STAMP): $(VENV)/.deps $(SOURCES)
	@rm -rf $(WHEELDIR)
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -C build-dir=$(MAKE_BUILD_DIR) \
	  -w $(WHEELDIR) .
	touch $@

$(VENV)/.installed: $(WHEEL_STAMP)
	$(PY) -m pip install -q --no-deps --force-reinstall $(WHEELDIR)/*.whl
	touch $@

$(VENV1)/.installed: $(WHEEL_STAMP) $(VENV1)/.deps
	$(PY1) -m pip install -q --no-deps --force-reinstall $(WHEELDIR)/*.whl
	touch $@

build: $(VENV)/.installed $(VENV1)/.installed

test: system-deps build
	cd tests && ../$(PY) -m pytest -q $(PYTEST_ARGS) .
	cd tests && ../$(PY1) -m pytest -q $(PYTEST_ARGS) $(patsubst tests/%,%,$(wildcard $(PYDANTIC1_TESTS)))

# The demo and the benchmarks use .venv only; the shells and kernels they start keep their
# IPython and Jupyter files under build/ instead of the user's home directory.
RUN_ENV := IPYTHONDIR=$(CURDIR)/build/run/ipython JUPYTER_RUNTIME_DIR=$(CURDIR)/build/run/runtime

demo: system-deps $(VENV)/.installed
	@mkdir -p build/run
	$(RUN_ENV) $(PY) demo/pipeline.py

bench: system-deps $(VENV)/.installed
	@mkdir -p build/run
	$(RUN_ENV) $(PY) bench/run.py

# AddressSanitizer and UndefinedBehaviorSanitizer: the extension modules are built into a
# build directory and an environment of their own (the normal build is left alone) and
# the test suite runs with the sanitizer runtimes preloaded into the interpreter, which is
# not instrumented itself: its leaks are not reported, and PYTHONMALLOC=malloc hands every
# Python object to the sanitizer's allocator, so a freed object read from C++ is caught.
VENV_SAN := .venv-sanitize
SANITIZE_TESTS ?= .
PY_SAN := $(VENV_SAN)/bin/python
SAN_DIST := build/sanitize-dist
# One report is known and harmless (tests/ubsan.supp): a suppression applies only to a check
# that can recover, so the null check is made recoverable; halt_on_error still stops the run
# at any other report.
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize-recover=null \
	-fno-omit-frame-pointer
SAN_ENV = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/tests/ubsan.supp

$(VENV_SAN)/.deps: build/requirements.txt
	$(PYTHON) -m venv $(VENV_SAN)
	$(PY_SAN) -m pip install -q --upgrade pip
	$(PY_SAN) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3,<4" "cmake>=3.25" ninja
	$(PY_SAN) -m pip install -q -r build/requirements.txt
	touch $@

sanitize: system-deps $(VENV_SAN)/.deps
	@rm -rf $(SAN_DIST)
	$(PY_SAN) -m pip wheel -q --no-build-isolation --no-deps -w $(SAN_DIST) \
	  -C build-dir=build/sanitize -C cmake.build-type=RelWithDebInfo \
	  -C "cmake.define.CMAKE_CXX_FLAGS=$(SAN_FLAGS)" \
	  -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined" .
	$(PY_SAN) -m pip install -q --no-deps --force-reinstall $(SAN_DIST)/*.whl
	cd tests && $(SAN_ENV) ../$(PY_SAN) -m pytest -q $(PYTEST_ARGS) $(SANITIZE_TESTS)

# clang-format comes from PyPI into .venv, so every machine formats with the same version.
CLANG_FORMAT := $(VENV)/bin/clang-format

format: $(VENV)/.deps
	@test -x $(CLANG_FORMAT) || $(PY) -m pip install -q clang-format
	$(CLANG_FORMAT) -i $$(find include src -name '*.hpp' -o -name '*.cpp')

# Everything the commands above create inside the clone.
clean:
	rm -rf build $(VENV) $(VENV1) $(VENV_SAN) .pytest_cache
	find . -name __pycache__ -type d -not -path './.git/*' -prune -exec rm -rf {} +
