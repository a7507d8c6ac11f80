# The two commands of the README:
#   make test  installs the packages, builds, starts the services the tests need, runs ctest
#   make run   builds and shows the worker against the bundled local orchestrator
# a second demonstration:
#   make run-server  builds and shows the server role against the bundled fakes
# and the checks around them:
#   make test-asan  the suite built with AddressSanitizer and UndefinedBehaviorSanitizer (run by CI)
#   make test-tsan  the concurrency tests built with ThreadSanitizer
#   make bench      builds and runs the benchmark programs
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
JOBS ?= $(shell nproc)
# Extra cmake arguments for the configure step (CI passes -DKESTOVAN_WERROR=ON to make test;
# sanitizer builds keep warnings as warnings whatever it says).
CMAKE_ARGS ?=

# The package installation runs again only when its script (the package list) changed.
DEPS_STAMP := .cache/install-deps.stamp

# Tests labelled engine-exclusive remove containers they did not create (clean-up of whatever
# is not expected), so they run on their own after the others.
# $(call run_tests,<build dir>,<extra ctest arguments>)
define run_tests
	scripts/start-test-services
	cd $(1) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE engine-exclusive $(2)
	cd $(1) && ctest --output-on-failure --timeout 600 -L engine-exclusive --no-tests=ignore $(2)
endef

# Every sanitizer report fails the test program that made it (leaks included).
test-asan: export ASAN_OPTIONS = detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
test-asan: export UBSAN_OPTIONS = print_stacktrace=1:halt_on_error=1
# The suppressions leave out what ThreadSanitizer cannot judge in the system's gRPC and abseil
# libraries, which are not built with it (the file says why).
TSAN_SUPPRESSIONS := $(CURDIR)/tests/sanitizer/tsan-suppressions.txt
test-tsan: export TSAN_OPTIONS = halt_on_error=1:second_deadlock_stack=1:suppressions=$(TSAN_SUPPRESSIONS)

.PHONY: all deps configure build test run run-server bench clean test-asan test-tsan format-check

all: build

deps: $(DEPS_STAMP)

$(DEPS_STAMP): scripts/install-deps
	scripts/install-deps
	@mkdir -p $(dir $@)
	@touch $@

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	$(call run_tests,$(BUILD_DIR))

run: build
	scripts/run-demo $(BUILD_DIR)

run-server: build
	scripts/run-server-demo $(BUILD_DIR)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	scripts/run-benchmarks $(BUILD_DIR)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DKESTOVAN_SANITIZE=address,undefined $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	$(call run_tests,$(ASAN_BUILD_DIR))

# ThreadSanitizer runs the tests labelled "concurrency": the tasks, streams, role workers and
# start-up, where the races would be.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DKESTOVAN_SANITIZE=thread $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	$(call run_tests,$(TSAN_BUILD_DIR),-L concurrency)

# Files that differ from what clang-format makes of them (checked by CI).
format-check:
	scripts/check-format

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(DEPS_STAMP)
