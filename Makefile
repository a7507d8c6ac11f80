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

test: build
	scripts/start-test-services
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	scripts/run-demo $(BUILD_DIR)

# Benchmarks (not part of `make test`): every program under bench/.
bench: build
	scripts/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
