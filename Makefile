# Quick start: `make run` and `make test`. Both install what is missing first:
# `make run` what building and running the agent needs, `make test` that and
# the tests' peers and frameworks.
JOBS      ?= $(shell nproc)
RUN_DIR   ?= build/run
TEST_DIR  ?= build/test
CONFIG    ?= examples/skerry.yml

.PHONY: deps deps-run run test tsan build-run build-test bench clean

deps:
	@scripts/install-deps test

deps-run:
	@scripts/install-deps run

# The agent alone: no tests, no benchmarks, so neither needs installing.
$(RUN_DIR)/build.ninja:
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKERRY_TESTS=OFF -DSKERRY_BENCH=OFF

# The sanitizer suite; benchmarks are built (and compiled with -Werror) by
# the other trees.
$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKERRY_SANITIZE=ON -DSKERRY_BENCH=OFF

build-run: deps-run $(RUN_DIR)/build.ninja
	cmake --build $(RUN_DIR) -j $(JOBS) --target skerry

build-test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

run: build-run
	SKERRY_EXAMPLES=$(CURDIR)/examples $(RUN_DIR)/skerry run -c $(abspath $(CONFIG)) -path.home $(CURDIR)/examples

# A test without a time-out of its own ends after 25 minutes, so nothing
# hangs the suite.
test: build-test
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) --timeout 1500

# The concurrency tests under ThreadSanitizer, in a tree of their own.
tsan: deps
	scripts/tsan concurrency

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
