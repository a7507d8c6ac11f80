# The two commands of the README:
#   make test  installs the packages, builds, starts the services the tests need, runs ctest
#   make run   builds and shows the worker against the bundled local orchestrator
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run bench clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Tests labelled engine-exclusive remove containers they did not create (clean-up of whatever is
# not expected), so they run on their own after the others.
test: build
	scripts/start-test-services
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE engine-exclusive
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 600 -L engine-exclusive --no-tests=ignore

run: build
	scripts/run-demo $(BUILD_DIR)

# Benchmarks (not part of `make test`): every program under bench/.
bench: build
	scripts/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
