# `make run` and `make test` do all the set-up on a fresh Debian 12 machine.
BUILD      ?= build
ASAN_BUILD ?= build-asan
RUN_BUILD  ?= build-release
JOBS       ?= $(shell nproc)
# Many tests wait on children, sockets and the disk, so the suite runs two tests a core.
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 2 )))
GENERATOR  := -G Ninja
# Debug information of the test builds: line tables, enough for backtraces (`full` for a debugger).
DEBUG_INFO ?= lines
# Whole builds compile in batches of sources (UNITY=OFF for a build that recompiles one file at
# a time, as a developer editing one file may prefer).
UNITY      ?= ON

.PHONY: run demo test deps build build-asan build-release test-normal test-asan test-program check-format bench clean

deps:
	./scripts/install-deps.sh

# Test builds may be pointed at a loopback fake service; the build that `make run` starts never.
# It compiles in batches too, so that a first `make demo` takes minutes, not a quarter of an hour.
CONFIGURE_BUILD = cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALOMEX_TEST_BUILD=ON \
	  -DPALOMEX_DEBUG_INFO=$(DEBUG_INFO) -DPALOMEX_UNITY=$(UNITY)

build: deps
	$(CONFIGURE_BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# The test build against the project's own fake service on loopback, with a generated card and
# queued work, in a home of its own under $(BUILD)/demo: no network, nothing of the user's.
demo: deps
	$(CONFIGURE_BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target palomex_demo
	exec $(BUILD)/tests/palomex_demo $(BUILD)/demo

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DPALOMEX_SANITIZE=ON -DPALOMEX_TEST_BUILD=ON \
	  -DPALOMEX_DEBUG_INFO=$(DEBUG_INFO) -DPALOMEX_SANITIZE_OPTIMIZE=1 -DPALOMEX_UNITY=$(UNITY) -DPALOMEX_UNITY_BATCH=16
	cmake --build $(ASAN_BUILD) -j $(JOBS)

build-release: deps
	cmake -S . -B $(RUN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DPALOMEX_TEST_BUILD=OFF -DPALOMEX_BUILD_TESTS=OFF \
	  -DPALOMEX_UNITY=$(UNITY)
	cmake --build $(RUN_BUILD) -j $(JOBS) --target palomex

# Installed as the program folder "~/.local/opt/palomex", started through its launcher, which
# takes up an installed update at the next start.
run: build-release
	program="$$(./scripts/install-program.sh $(RUN_BUILD))" && \
	  ./scripts/register-link-handler.sh "$$program" && exec "$$program"

# The suite in the optimised test build, for developers; `make test` runs it under the sanitizers.
test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(TEST_JOBS)

# Every C++ file as the project's .clang-format writes it (a file is formatted with
# `clang-format -i` before it is committed).
check-format: deps
	find src tests bench vistrel \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z | \
	  xargs -0 clang-format --dry-run -Werror

# The program as users get it (optimised, warnings as errors under CI), installed as `make run`
# installs it and started through its launcher: it serves its page, answers a command and quits.
test-program: build-release
	./scripts/check-program.sh $(RUN_BUILD)

# The format check first, then every test under the address and undefined-behaviour sanitizers
# (one compile of the suite, so memory and undefined-behaviour faults fail too), then the
# program as users get it.
test: check-format test-asan test-program

bench: build
	cmake --build $(BUILD) --target bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RUN_BUILD)
