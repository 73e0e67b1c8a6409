# Front door: every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/bin/skelda-core ]; then \
	  exec $(BUILD)/bin/skelda-core --bind 127.0.0.1 --port 6379; \
	else echo "skelda-core: the server is not built yet"; fi

test: deps
	@scripts/run-tests

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKELDA_BUILD_BENCH=ON -DSKELDA_BUILD_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@scripts/run-bench

clean:
	rm -rf build build-asan build-arm build-bench
