# Front door: every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
# The port check in run uses bash's /dev/tcp.
SHELL := /bin/bash
# make run PORT=6390 BIND=127.0.0.2: where the server listens (a non-loopback address needs TLS,
# which the server's own options give; see README.md).
PORT ?= 6379
BIND ?= 127.0.0.1
PROGRAMS := skelda-core skelda-core-auth

.PHONY: deps configure programs build run test bench clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

# The two programs alone: what make run needs, a fraction of the whole tree (tests, fuzzing).
programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# A port that something already answers on is named plainly, before the server's own bind error.
run: programs
	@if (exec 3<>/dev/tcp/$(BIND)/$(PORT)) 2>/dev/null; then \
	  echo "make run: $(BIND):$(PORT) is already in use by another program (see: ss -ltnp 'sport = :$(PORT)');"; \
	  echo "make run: choose another port, for example: make run PORT=6390"; \
	  exit 1; \
	fi; \
	exec $(BUILD)/bin/skelda-core --bind $(BIND) --port $(PORT)

test: deps
	@scripts/run-tests

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKELDA_BUILD_BENCH=ON -DSKELDA_BUILD_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@scripts/run-bench

clean:
	rm -rf build build-asan build-arm build-bench
