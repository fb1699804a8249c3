# velkor — build, test and run. `make run` and `make test` set the machine up first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
PYTHON     := /usr/bin/python3
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: setup configure build test test-cpp test-py run test-asan fuzz bench bench-peers clean

setup:
	@bash scripts/setup.sh

configure:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-py:
	PYTHONPATH=$(CURDIR)/$(BUILD)/py VELKOR_BUILD_DIR=$(CURDIR)/$(BUILD) $(PYTHON) -m pytest -q py/tests tests

test: setup
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory test-cpp
	@$(MAKE) --no-print-directory test-py

run: setup
	@$(MAKE) --no-print-directory build
	PYTHONPATH=$(CURDIR)/$(BUILD)/py $(PYTHON) examples/quickstart.py
	PYTHONPATH=$(CURDIR)/$(BUILD)/py $(PYTHON) examples/cypher.py

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=ON -DVELKOR_BENCH=OFF >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Coverage-guided fuzzing with AFL++ (classic GCC instrumentation: its GCC plugin rejects the
# Debian 12 compiler build) and ASan, for FUZZ_SECONDS per target.
fuzz: setup
	CC=afl-gcc CXX=afl-g++ AFL_USE_ASAN=1 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_FUZZ=ON -DVELKOR_BENCH=OFF >/dev/null
	AFL_USE_ASAN=1 cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: setup
	@$(MAKE) --no-print-directory build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done
	@echo "== bench/python_client.py"; PYTHONPATH=$(CURDIR)/$(BUILD)/py $(PYTHON) bench/python_client.py
	@echo "== bench/python_cypher.py"; PYTHONPATH=$(CURDIR)/$(BUILD)/py $(PYTHON) bench/python_cypher.py

# velkor beside Kùzu on a generated social network (bench/social/run.py); SCALE=10 for the large one.
SCALE ?= 1
bench-peers:
	@bash scripts/setup.sh --bench-peers
	@$(MAKE) --no-print-directory build
	$(PYTHON) bench/social/run.py --scale $(SCALE) --build $(CURDIR)/$(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
