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

test: test-dev test-tsan

test-dev: build
	ctest --test-dir build/dev --output-on-failure -j $(JOBS)

# The actor runtime's tests again, under ThreadSanitizer.
test-tsan: setup
	@cmake --preset tsan $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target runtime_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L runtime

# The benchmarks also need the libraries they compare against (CAF for the
# cell engine; RapidJSON and simdjson for the JSON codec); only this target
# installs them: `make run` and `make test` never do.
bench:
	@./scripts/setup.sh libcaf-dev rapidjson-dev libsimdjson-dev
	@cmake --preset bench $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@echo "benchmarks built under build/bench/bench (e.g. build/bench/bench/cell/bench_cell)"

clean:
	rm -rf build
