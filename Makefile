# Thin front door over CMake presets. `make run` and `make test` work on a fresh
# Debian bookworm machine: they install what is missing, configure, build and go.

JOBS ?= $(shell nproc)
# Most tests spend their time waiting (on servers, timers, other threads),
# not computing: with one test per core a 2-core machine sat a third idle in
# the dev and ThreadSanitizer passes. Three per core, up to 16 at once, cut
# those passes by 30-40% there. The sanitizer pass is CPU-bound (fuzzing) and
# keeps one per core.
TEST_JOBS ?= $(shell j=$$(( $(JOBS) * 3 )); [ $$j -gt 16 ] && j=$$(( $(JOBS) > 16 ? $(JOBS) : 16 )); echo $$j)
# Warnings are errors here as in CI (the presets say so): CI's compiles then
# match a local `make test` flag for flag and hit the compiler cache it filled.
# `make test WERROR=OFF` lets warnings through while experimenting.
CMAKE_FLAGS := $(if $(WERROR),-DQN_WERROR=$(WERROR))
# `make test` runs each program marked threaded once, under ThreadSanitizer
# (test-tsan): its dev pass leaves those programs out, which spares a cold
# build a quarter of its dev compiles. `make test-dev` and `make build` on
# their own still build every program.
SKIP_THREADED ?= OFF
DEV_FLAGS := $(CMAKE_FLAGS) -DQN_SKIP_THREADED_TESTS=$(SKIP_THREADED)

.PHONY: setup configure build run test test-dev test-tsan test-asan bench clean

setup:
	@./scripts/setup.sh

configure: setup
	@cmake --preset dev $(DEV_FLAGS) >/dev/null

build: configure
	@cmake --build build/dev -j $(JOBS)

# The program and the page it embeds, not the test programs: a first run
# should not wait for the whole test suite to compile.
run: configure
	@cmake --build build/dev -j $(JOBS) --target quillnest-desktop
	./build/dev/cmd/quillnest-desktop/quillnest-desktop

test:
	@$(MAKE) --no-print-directory test-dev SKIP_THREADED=ON
	@$(MAKE) --no-print-directory test-tsan test-asan

# Each pass runs its tests through scripts/run-tests: a test that already
# passed on this machine for the very same tree, build, packages and
# environment is not run again (a second run of one commit, or the run after
# a failure, which then repeats only what failed). QN_TEST_CACHE=off runs
# them all.
test-dev: build
	./scripts/run-tests build/dev -j $(TEST_JOBS)

# The test programs that run code on several threads (label "threaded"),
# again under ThreadSanitizer. By default the sanitizer sleeps a whole second
# before every process exit, to catch threads that still run while statics are
# destroyed; with one process per test that second was most of this pass's
# wall time. Our programs end their work before exit (the container waits for
# every cell, the gateway for its calls), so a tenth of a second still gives
# a stray thread time to show itself.
# Stacks through libraries built without the sanitizer are passed over as the
# suppressions file names them. The preset compiles without debug information,
# which spares this pass 7% of its compiling and a quarter of its linking: a
# report still names every frame's function, but not its line. To see the
# lines, configure build/tsan with -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1".
TSAN_OPTIONS := halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=100 \
  suppressions=$(CURDIR)/scripts/tsan-suppressions.txt

test-tsan: setup
	@cmake --preset tsan $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target threaded_tests
	TSAN_OPTIONS="$(TSAN_OPTIONS)" ./scripts/run-tests build/tsan -j $(TEST_JOBS) -L threaded

# The tests of the code that reads untrusted input (label "parser"), again
# under the address and undefined-behaviour sanitizers. The whole suite runs
# there with `cmake --preset asan` and a full build.
test-asan: setup
	@cmake --preset asan $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/asan -j $(JOBS) --target parser_tests
	./scripts/run-tests build/asan -j $(JOBS) -L parser

# The benchmarks also need the libraries they compare against (CAF for the
# cell engine; RapidJSON and simdjson for the JSON codec; Lua 5.4 and LuaJIT
# for the script interpreter; ripgrep and fd for the project file search; jq for the
# usage statistics reads); only this target
# installs them: `make run` and `make test` never do.
bench:
	@./scripts/setup.sh libcaf-dev rapidjson-dev libsimdjson-dev lua5.4 luajit ripgrep fd-find jq
	@cmake --preset bench $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@echo "benchmarks built under build/bench/bench (e.g. build/bench/bench/cell/bench_cell)"

clean:
	rm -rf build
