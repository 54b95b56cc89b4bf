# make run | make test | make bench | make demo | make package — thin wrappers over scripts/ and CMake.
# `make run` builds the program alone; `make test` the dev build with every test; `make bench`
# the release build with the benchmarks; `make demo` the dev build against the fake service;
# `make package MANIFEST_KEY=<base64 key>` the Debian package in build/package/ (the key is kept
# in that tree for later runs). JOBS bounds the build and ctest's parallel tests.
JOBS ?= $(shell nproc)

.PHONY: run test bench demo package build-dev build-release build-bench clean

build-dev:
	@bash scripts/deps test
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

build-release:
	@bash scripts/deps run
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

build-bench:
	@bash scripts/deps bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)

run: build-release
	./build/release/app/ulvo

test: build-dev
	@JOBS=$(JOBS) bash scripts/test

# Only the program and the fake service, not every test.
demo:
	@bash scripts/deps test
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS) --target ulvo ulvo-fake-service
	@bash scripts/demo

bench: build-bench
	@bash scripts/bench

package:
	@bash scripts/deps package
	@cmake --preset package $(if $(MANIFEST_KEY),-DULVO_MANIFEST_PUBLIC_KEY=$(MANIFEST_KEY)) >/dev/null
	@cmake --build --preset package -j $(JOBS) --target package

clean:
	rm -rf build
