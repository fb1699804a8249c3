# velkor — build, test and run. `make run` and `make test` set the machine up first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
PYTHON     := /usr/bin/python3
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: setup setup-test setup-bench configure build build-bench build-lib test test-cpp test-py run test-asan fuzz bench bench-peers clean

# What a build needs; setup-test adds what the tests need (GoogleTest, pytest, the npm peers),
# setup-bench what the benchmarks need as well (Google Benchmark).
setup:
	@bash scripts/setup.sh

setup-test:
	@bash scripts/setup.sh --test

setup-bench:
	@bash scripts/setup.sh --bench

# The benchmarks are built by `make bench` only: no test runs them.
configure:
	@$(CMAKE_CONFIGURE) -DVELKOR_TESTS=ON -DVELKOR_BENCH=OFF >/dev/null

# What the tests need: libraries, the extension, tests, fuzz-corpus replays and tools.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The build above and the benchmark programs (bench/*.cpp).
build-bench:
	@$(CMAKE_CONFIGURE) -DVELKOR_TESTS=ON -DVELKOR_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Only what `import velkor` needs: the libraries and the extension module.
build-lib:
	@$(CMAKE_CONFIGURE) -DVELKOR_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target velkor_py

# A test still running after ten minutes has hung: ctest stops it and fails it by name. The
# slowest takes about 20 seconds on a loaded 8-core machine.
test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS) --timeout 600
	@bash scripts/ctest_skips.sh $(BUILD)

test-py:
	PYTHONPATH=$(CURDIR)/$(BUILD)/py VELKOR_BUILD_DIR=$(CURDIR)/$(BUILD) $(PYTHON) -m pytest -q -rs py/tests tests

test: setup-test
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory test-cpp
	@$(MAKE) --no-print-directory test-py

run: setup
	@$(MAKE) --no-print-directory build-lib
	PYTHONPATH=$(CURDIR)/$(BUILD)/py $(PYTHON) examples/quickstart.py
	PYTHONPATH=$(CURDIR)/$(BUILD)/py $(PYTHON) examples/cypher.py

test-asan: setup-test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=ON -DVELKOR_BENCH=OFF >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure --timeout 1800 -j $(JOBS)

# Coverage-guided fuzzing with AFL++ (classic GCC instrumentation: its GCC plugin rejects the
# Debian 12 compiler build) and ASan, for FUZZ_SECONDS per target.
fuzz:
	@bash scripts/setup.sh --fuzz
	CC=afl-gcc CXX=afl-g++ AFL_USE_ASAN=1 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_FUZZ=ON -DVELKOR_BENCH=OFF >/dev/null
	AFL_USE_ASAN=1 cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: setup-bench
	@$(MAKE) --no-print-directory build-bench
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done
	@echo "== bench/python_client.py"; PYTHONPATH=$(CURDIR)/$(BUILD)/py $(PYTHON) bench/python_client.py
	@echo "== bench/python_cypher.py"; PYTHONPATH=$(CURDIR)/$(BUILD)/py $(PYTHON) bench/python_cypher.py
	@echo "== bench/path_count.py"; PYTHONPATH=$(CURDIR)/$(BUILD)/py $(PYTHON) bench/path_count.py
	@echo "== bench/fork_pause.py"; PYTHONPATH=$(CURDIR)/$(BUILD)/py $(PYTHON) bench/fork_pause.py

# velkor beside Kùzu on a generated social network (bench/social/run.py); SCALE=10 for the large one.
# It drives the Python extension only.
SCALE ?= 1
bench-peers:
	@bash scripts/setup.sh --bench-peers
	@$(MAKE) --no-print-directory build-lib
	$(PYTHON) bench/social/run.py --scale $(SCALE) --build $(CURDIR)/$(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
