# Quick start: `make run` and `make test`. Both install what is missing first.
JOBS      ?= $(shell nproc)
RUN_DIR   ?= build/release
TEST_DIR  ?= build/test
CONFIG    ?= examples/skerry.yml

.PHONY: deps run test tsan build-run build-test bench clean

deps:
	@scripts/install-deps

$(RUN_DIR)/build.ninja:
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKERRY_BENCH=OFF

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKERRY_SANITIZE=ON

build-run: deps $(RUN_DIR)/build.ninja
	cmake --build $(RUN_DIR) -j $(JOBS) --target skerry

build-test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

run: build-run
	SKERRY_EXAMPLES=$(CURDIR)/examples $(RUN_DIR)/skerry run -c $(abspath $(CONFIG)) -path.home $(CURDIR)/examples

test: build-test
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

# The concurrency tests under ThreadSanitizer, in a tree of their own.
tsan: deps
	scripts/tsan concurrency

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
