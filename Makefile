# make run | make test | make bench — thin wrappers over scripts/ and CMake.
JOBS ?= $(shell nproc)

.PHONY: run test bench deps build-dev build-release clean

deps:
	@bash scripts/deps

build-dev: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: build-release
	./build/release/app/ulvo

test: build-dev
	@bash scripts/test

bench: build-release
	@bash scripts/bench

clean:
	rm -rf build
