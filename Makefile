# make run: set up, build and start the program.  make test: set up, build and run every test,
# once plain and once under AddressSanitizer + UndefinedBehaviorSanitizer.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan run test test-plain test-asan node

all: build

deps:
	@scripts/install-deps

node: deps
	@scripts/install-node-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLARKSPAN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)

run: build
	@if [ -x $(BUILD_DIR)/gui/larkspan-gui ]; then exec $(BUILD_DIR)/gui/larkspan-gui; \
	else echo "make run: no larkspan-gui executable is built yet" >&2; fi

test-plain: build node
	scripts/run-tests $(BUILD_DIR) $(JOBS)

test-asan: build-asan
	scripts/run-tests $(ASAN_DIR) $(JOBS) sanitize

test: test-plain test-asan
