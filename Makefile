# Thin front door over CMake presets. `make run` and `make test` work on a fresh
# Debian bookworm machine: they install what is missing, configure, build and go.

JOBS ?= $(shell nproc)
WERROR := $(if $(filter true,$(CI)),ON,OFF)
CMAKE_FLAGS := -DQN_WERROR=$(WERROR)

.PHONY: setup configure build run test test-dev test-tsan bench clean

setup:
	@./scripts/setup.sh

configure: setup
	@cmake --preset dev $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build build/dev -j $(JOBS)

run: build
	./build/dev/cmd/quillnest-desktop/quillnest-desktop

test: test-dev

test-dev: build
	ctest --test-dir build/dev --output-on-failure -j $(JOBS)

bench: setup
	@cmake --preset bench $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@echo "benchmarks built under build/bench/bench"

clean:
	rm -rf build
